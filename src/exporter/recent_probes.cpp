/*
 * Keeps a bounded, newest-first list of finished probes behind a mutex, and builds the /probe
 * request that repeats one of them with debug on. add formats the time before it takes the lock,
 * so the clock and the formatting stay outside the lock. newestFirst copies the deque under the
 * lock, so callers get a snapshot that later adds do not change.
 */
#include "exporter/recent_probes.h"

#include <ctype.h>
#include <time.h>

namespace vzexp {

namespace {

// urlArg: raw as a query argument's value (every byte but the unreserved
// ones percent-encoded).
std::string urlArg(const std::string& raw) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : raw) {
        // Letters, digits and -._~ pass as they are, and every other byte becomes %XX in
        // upper-case hex. Example: "a b/c" becomes "a%20b%2Fc".
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::string nowUtc() {
    time_t t = time(nullptr);
    struct tm tm;
    // When gmtime_r fails, buf stays empty and the probe's time is "".
    char buf[32] = "";
    if (gmtime_r(&t, &tm) != nullptr) strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

}  // namespace

void RecentProbes::add(RecentProbe p) {
    p.when = nowUtc();
    std::lock_guard<std::mutex> g(lock_);
    probes_.push_front(std::move(p));
    while (probes_.size() > keep_) probes_.pop_back();
}

std::vector<RecentProbe> RecentProbes::newestFirst() const {
    std::lock_guard<std::mutex> g(lock_);
    return {probes_.begin(), probes_.end()};
}

std::string debugPath(const RecentProbe& p) {
    // modules goes out as one module= value, commas included (as %2C), for the query reader to
    // split again.
    std::string path = "/probe?target=" + urlArg(p.target) + "&module=" + urlArg(p.modules);
    // auth is added only when set, so a repeat of a default-credentials probe also uses the
    // defaults.
    if (!p.auth.empty()) path += "&auth=" + urlArg(p.auth);
    return path + "&debug=true";
}

}  // namespace vzexp
