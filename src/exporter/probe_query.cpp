/*
 * Checks the decoded query of a /probe request and fills a ProbeQuery. Arguments are sorted by key
 * in one pass. The checks then run in a fixed order (NUL byte, target count, target syntax,
 * brackets, host name, auth count, debug count and value), and the first that fails sets why and
 * returns false. out is written only after every check passes, so a refused query leaves it
 * untouched. shown makes any value echoed back printable on the one line a 400 answer holds.
 */
#include "exporter/probe_query.h"

#include <string.h>

#include "exporter/allowed_targets.h"
#include "exporter/exposition.h"
#include "sock/socklib.h"

namespace vzexp {

namespace {

// A target in a message: valid UTF-8, and control bytes shown as '?' so that
// the answer stays one line.
std::string shown(const std::string& raw) {
    // validUtf8 runs first; bytes of 0x80 and above are not control bytes once cast to unsigned
    // char, so multi-byte characters survive the loop.
    std::string out = validUtf8(raw);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return out;
}

}  // namespace

bool readProbeQuery(const std::vector<std::pair<std::string, std::string>>& query, bool hasNul,
                    ProbeQuery& out, std::string& why) {
    if (hasNul) {
        why = "a query argument holds a NUL byte";
        return false;
    }
    std::vector<std::string> targets, names, auths, debugs;
    // Every occurrence is collected rather than the first taken, so that a repeated target, auth
    // or debug can be refused below.
    for (const auto& [k, v] : query) {
        if (k == "debug") {
            debugs.push_back(v);
        } else if (k == "auth") {
            auths.push_back(v);
        } else if (k == "target") {
            targets.push_back(v);
        } else if (k == "module") {
            // module=a&module=b and module=a,b alike.
            size_t start = 0;
            for (;;) {
                size_t comma = v.find(',', start);
                // When no comma is left, comma - start is huge and substr takes the rest of the
                // value. Example: "a,,b" yields a and b, and "module=" alone adds nothing.
                std::string name = v.substr(start, comma - start);
                if (!name.empty()) names.push_back(name);
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
        }
    }
    // The empty-target check also makes targets[0][0] below safe to read.
    if (targets.empty() || targets[0].empty()) {
        why = "no target given (target=HOST[:PORT])";
        return false;
    }
    if (targets.size() > 1) {
        why = "more than one target given";
        return false;
    }
    vzHostArg_t host;
    if (int problem = parseHostArgument(targets[0].c_str(), &host); problem != vzHostOk) {
        why = "bad target: " + std::string(hostArgumentProblem(problem)) + " " + shown(targets[0]);
        return false;
    }
    // "[agent]" would otherwise reach the resolver as the name agent.
    if (targets[0][0] == '[' && strchr(host.host, ':') == nullptr) {
        why = "bad target: brackets are for IPv6 addresses in " + shown(targets[0]);
        return false;
    }
    if (const char* problem = targetHostProblem(host.host)) {
        why = "bad target: " + std::string(problem) + " in " + shown(targets[0]);
        return false;
    }
    if (auths.size() > 1) {
        why = "more than one auth given";
        return false;
    }
    if (debugs.size() > 1) {
        why = "more than one debug given";
        return false;
    }
    if (!debugs.empty() && debugs[0] != "true" && debugs[0] != "false" && debugs[0] != "1" &&
        debugs[0] != "0") {
        why = "bad debug '" + shown(debugs[0]) + "' (true or false)";
        return false;
    }
    // An absent debug, "false" and "0" all give false.
    out.debug = !debugs.empty() && (debugs[0] == "true" || debugs[0] == "1");
    out.auth = auths.empty() ? "" : auths[0];
    out.target = targets[0];
    out.host = host.host;
    out.port = host.port;
    out.modules = std::move(names);
    return true;
}

}  // namespace vzexp
