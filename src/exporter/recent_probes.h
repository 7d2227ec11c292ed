// The most recent probes, for the landing page: what was probed, how it
// went, and the way back to its story (/probe?...&debug=true).
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace vzexp {

struct RecentProbe {
    std::string when;                   // UTC, to the second
    std::string target, modules, auth;  // as asked; auth empty: the default credentials
    bool up = false;
    double seconds = 0;
    std::string error;  // the first, if any
};

class RecentProbes {
public:
    explicit RecentProbes(size_t keep) : keep_(keep) {}
    // add: p, stamped with the time now, becomes the newest; the oldest
    // beyond the number kept is forgotten.
    void add(RecentProbe p);
    std::vector<RecentProbe> newestFirst() const;

private:
    const size_t keep_;
    mutable std::mutex lock_;  // guards probes_
    std::deque<RecentProbe> probes_;
};

// debugPath: the request that probes p's target with its modules (and
// auth) again and tells the story: /probe?target=...&module=...&debug=true,
// every value percent-encoded.
std::string debugPath(const RecentProbe& p);

}  // namespace vzexp
