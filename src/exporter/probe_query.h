// The query of a /probe request: one target and the module names.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vzexp {

struct ProbeQuery {
    std::string target;  // as given
    std::string host;    // taken apart: an address without brackets, or a name
    int port = 0;
    std::vector<std::string> modules;  // in the order given, empty names left out
    std::string auth;                  // auth=NAME; empty: the default credentials
    bool debug = false;                // debug=true: the probe's story before its metrics
};

// readProbeQuery: reads the decoded query arguments (in order; hasNul when
// any held a NUL) into out: target=HOST[:PORT] exactly once, module=NAME any
// number of times, several names also as module=a,b; debug=true|false (or
// 1|0) at most once; other arguments are ignored. True, or false with why
// holding the one line a 400 answer gives. A host that is no host name, IPv4
// or IPv6 address (shell characters, blanks, control bytes) is refused here,
// before anything resolves it.
bool readProbeQuery(const std::vector<std::pair<std::string, std::string>>& query, bool hasNul,
                    ProbeQuery& out, std::string& why);

}  // namespace vzexp
