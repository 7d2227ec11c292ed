// The targets a probe may name (the configuration's optional "targets:"
// list): host names, IPv4 and IPv6 addresses and CIDR ranges, each with an
// optional port.
//
//   targets:
//     - agent1.example.net          # this name, any port
//     - agent2.example.net:5270     # this name, this port
//     - 192.0.2.7                   # this address
//     - 10.20.0.0/16                # any address in the range
//     - 10.30.0.0/16:5270           # ... on this port
//     - "[2001:db8::/32]:5270"      # IPv6 in brackets when a port follows
//
// How a probe's target is matched:
// - a target written as an address is allowed when an address or range
//   covers it (IPv4-mapped IPv6 addresses count as their IPv4 address); name
//   entries never match an address (no reverse lookup);
// - a target written as a name is allowed when a name entry is that name
//   (letters' case and a final dot aside); the exporter then connects by
//   that name, as the operator wrote it;
// - otherwise a name is resolved before connecting, and allowed only when
//   every address it resolves to is covered by an address or range: one
//   address outside is enough to refuse it. The exporter then connects to
//   the first of the addresses it checked, not to the name again, so that a
//   second, different answer of the resolver cannot take it elsewhere;
// - a port in an entry must be the target's port; an entry without one
//   allows any port.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <string>
#include <vector>

namespace vzexp {

struct AllowedTarget {
    std::string text;     // as written, for messages
    bool isName = false;  // a host name; else an address range
    std::string name;     // lowercase, without a final dot
    int family = 0;       // AF_INET or AF_INET6
    unsigned char addr[16] = {};
    int prefix = 0;  // bits of addr that must match
    int port = 0;    // 0: any port
};

// parseAllowedTarget: one entry of the list. True, or false with why set
// (the words for what is wrong, without the entry).
bool parseAllowedTarget(const std::string& text, AllowedTarget& out, std::string& why);

// targetHostProblem: nullptr when host (as taken out of target=HOST[:PORT])
// is spelt as a host name, an IPv4 address or an IPv6 address; otherwise the
// words for what is wrong. Shell and URL characters, blanks, control bytes
// and a NUL never get as far as the resolver.
const char* targetHostProblem(const std::string& host);

// A resolver: the addresses of host (AF_INET / AF_INET6 sockaddrs), or false
// with why set.
using Resolver = std::function<bool(const std::string& host, std::vector<sockaddr_storage>& out,
                                    std::string& why)>;
// resolveHost: the system's resolver, asked by deadlineMs (vz::monotonicMs()
// time base; lookup_tcp_addresses_by): a lookup that has not ended by then
// fails, why saying so, and so does one refused because too many are still
// running.
bool resolveHost(const std::string& host, long long deadlineMs, std::vector<sockaddr_storage>& out,
                 std::string& why);

struct TargetDecision {
    bool allowed = false;
    // Where to connect: host itself, or the checked address (numeric text)
    // when the name was allowed by its addresses.
    std::string connectHost;
    std::string why;  // when refused: one line, naming the target
};

// allowTarget: whether a probe of host and port may go ahead under list (an
// empty list allows everything, connecting to host). Resolves host only when
// the list holds address entries and host is a name no name entry allows:
// with resolve, or with resolveHost by deadlineMs.
TargetDecision allowTarget(const std::vector<AllowedTarget>& list, const std::string& host,
                           int port, const Resolver& resolve);
TargetDecision allowTarget(const std::vector<AllowedTarget>& list, const std::string& host,
                           int port, long long deadlineMs);

}  // namespace vzexp
