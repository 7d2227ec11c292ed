/*
 * Sizes the process's use of file descriptors. raiseOpenFileLimit lifts the soft RLIMIT_NOFILE as
 * far as the hard limit, or as far as fs.nr_open when the hard limit is unlimited, and returns the
 * limit then in force. requestsAllowed turns that limit into a default count of probes in flight.
 * planOpenFiles checks that sessions, requests and connections fit beside the fixed spare, and
 * shrinks the values not given explicitly when they do not. The limit the first returns is the
 * input of the other two, which share nothing but the header's constants.
 */
#include "exporter/open_files.h"

#include <stdio.h>
#include <sys/resource.h>

#include <algorithm>

namespace vzexp {

long long raiseOpenFileLimit() {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
    // The target starts at the hard limit; only an unlimited hard limit needs another ceiling.
    rlim_t want = rl.rlim_max;
    if (want == RLIM_INFINITY) {
        // The kernel refuses more than fs.nr_open, whatever the hard limit.
        want = 1024 * 1024;
        if (FILE* f = fopen("/proc/sys/fs/nr_open", "re")) {
            unsigned long long n = 0;
            if (fscanf(f, "%llu", &n) == 1 && n > 0) want = static_cast<rlim_t>(n);
            fclose(f);
        }
    }
    // An unlimited soft limit is left alone, and one already at or above the target is never
    // lowered.
    if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < want) {
        struct rlimit raised = rl;
        raised.rlim_cur = want;
        // rl.rlim_cur changes only when setrlimit succeeded, so the return is the limit actually
        // in force.
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) rl.rlim_cur = want;
    }
    // An unlimited soft limit is reported as the finite target, so callers can always do
    // arithmetic with the result.
    if (rl.rlim_cur == RLIM_INFINITY) return want;
    return static_cast<long long>(rl.rlim_cur);
}

long long requestsAllowed(long long limit, int sessionMax, long long memoryBytes,
                          long long perScrapeBytes) {
    // Two descriptors per probe in flight. Example: limit 1024 with sessionMax 100 gives (1024 -
    // 64 - 100 - 64) / 2 = 398; 1 GiB of memory at 1 MiB per scrape then caps it at 1073741824 / 4
    // / 1048576 = 256.
    long long n = (limit - kSpareOpenFiles - sessionMax - kOtherConnections) / 2;
    // A quarter of the memory for scrapes in flight at most.
    if (memoryBytes > 0 && perScrapeBytes > 0) n = std::min(n, memoryBytes / 4 / perScrapeBytes);
    // A limit too small for the spare, the sessions and the other connections gives a negative
    // count, clamped here to 0.
    return n > 0 ? n : 0;
}

bool planOpenFiles(long long limit, int sessionMax, bool sessionsGiven, int maxRequests,
                   bool requestsGiven, unsigned connections, OpenFilePlan& out,
                   std::string& error) {
    const long long room = limit - kSpareOpenFiles;
    long long sessions = sessionMax, requests = maxRequests, conns = connections;
    OpenFilePlan plan;
    if (sessions + requests + conns > room) {
        // What was given stays; the rest share what is left in proportion,
        // above their least.
        const long long fixed = (sessionsGiven ? sessions : 0) + (requestsGiven ? requests : 0);
        const long long least =
            kLeastConnections + (sessionsGiven ? 0 : 1) + (requestsGiven ? 0 : 1);
        const long long above = (sessionsGiven ? 0 : sessions - 1) +
                                (requestsGiven ? 0 : requests - 1) + conns - kLeastConnections;
        const long long spare = room - fixed - least;
        auto scaled = [&](long long v, long long lowest) {
            // Continuing the example: requests become 1 + 499*819/1483 = 276, conns 16 +
            // 984*819/1483 = 559, a total of 935 within 936; integer division rounds down and
            // keeps the total within room.
            return lowest + (spare > 0 && above > 0 ? (v - lowest) * spare / above : 0);
        };
        if (!sessionsGiven) sessions = scaled(sessions, 1);
        if (!requestsGiven) requests = scaled(requests, 1);
        conns = scaled(conns, kLeastConnections);
        // After scaling, this can only still fail when the fixed values and the floors alone
        // exceed room.
        if (sessions + requests + conns > room) {
            const std::string limitText = std::to_string(limit);
            if (!sessionsGiven && !requestsGiven) {
                error = "the open-file limit of " + limitText + " is too low: at least " +
                        std::to_string(kSpareOpenFiles + 2 + kLeastConnections) +
                        " are needed (raise it, LimitNOFILE= under systemd)";
            } else {
                const bool both = sessionsGiven && requestsGiven;
                const std::string flag =
                    both ? "--session.max " + std::to_string(sessionMax) +
                               " with --web.max-requests " + std::to_string(maxRequests)
                    : sessionsGiven ? "--session.max " + std::to_string(sessionMax)
                                    : "--web.max-requests " + std::to_string(maxRequests);
                // What an explicit value may take: the room less the floors of the values that are
                // not given, never below 0.
                const long long allows = std::max(0LL, room - least);
                error = flag + " asks for more open files than the limit of " + limitText +
                        " allows (" + std::to_string(allows) + (both ? " together" : "") +
                        " at most beside " + std::to_string(kLeastConnections) +
                        " HTTP connections; raise the limit, LimitNOFILE= under systemd)";
            }
            return false;
        }
        // Set only when the first check failed and the scaled values fit; an unchanged plan leaves
        // lowered false.
        plan.lowered = true;
    }
    plan.sessionMax = static_cast<int>(sessions);
    plan.maxRequests = static_cast<int>(requests);
    plan.connections = static_cast<unsigned>(conns);
    // out is written only on success, so a failed plan leaves the caller's plan as it was.
    out = plan;
    return true;
}

}  // namespace vzexp
