/*
 * Turns entries of the targets list into AllowedTarget values and decides whether a probe of a
 * given host and port may go ahead under that list. A numeric host is matched only against address
 * and range entries, through byte-and-mask comparison. A name is first compared with the name
 * entries. When no name entry allows it and some address entry fits the port, the name is resolved
 * through the Resolver, and every address it resolves to must be covered. The address-only path of
 * allowTarget does not resolve, so it can be tested with a resolver that fails. The default
 * resolver is resolveHost, bounded by a deadline.
 */
#include "exporter/allowed_targets.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>

#include <charconv>

#include "sock/socklib.h"

namespace vzexp {

namespace {

// family stays 0 when fromSockaddr meets neither AF_INET nor AF_INET6, and covers then matches no
// entry, since parsed entries carry AF_INET or AF_INET6.
struct Address {
    int family = 0;
    unsigned char bytes[16] = {};
};

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is the IPv4 address: the
// same host, whichever way the target or the resolver spells it.
Address fromSockaddr(const sockaddr_storage& sa) {
    Address a;
    if (sa.ss_family == AF_INET) {
        a.family = AF_INET;
        memcpy(a.bytes, &reinterpret_cast<const sockaddr_in&>(sa).sin_addr, 4);
    } else if (sa.ss_family == AF_INET6) {
        const in6_addr& in6 = reinterpret_cast<const sockaddr_in6&>(sa).sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&in6)) {
            a.family = AF_INET;
            memcpy(a.bytes, in6.s6_addr + 12, 4);
        } else {
            a.family = AF_INET6;
            memcpy(a.bytes, in6.s6_addr, 16);
        }
    }
    return a;
}

// parseAddress: an IPv4 address in dotted quad or an IPv6 address (a zone
// "%eth0" after it is left out of the comparison), as inet_pton reads them.
bool parseAddress(const std::string& text, Address& out) {
    sockaddr_storage sa;
    memset(&sa, 0, sizeof sa);
    // IPv4 is tried first. Only on failure is the text up to '%' read as IPv6, so "fe80::1%eth0"
    // is read as "fe80::1".
    if (inet_pton(AF_INET, text.c_str(), &reinterpret_cast<sockaddr_in&>(sa).sin_addr) == 1) {
        sa.ss_family = AF_INET;
    } else {
        std::string bare = text.substr(0, text.find('%'));
        if (inet_pton(AF_INET6, bare.c_str(), &reinterpret_cast<sockaddr_in6&>(sa).sin6_addr) != 1)
            return false;
        sa.ss_family = AF_INET6;
    }
    out = fromSockaddr(sa);
    return true;
}

bool readNumber(const std::string& text, int low, int high, int& out) {
    // Five characters hold any port or prefix length. Longer text such as "000080" is refused
    // before parsing. A trailing character, as in "80x", stops from_chars short of the end and is
    // refused too.
    if (text.empty() || text.size() > 5) return false;
    int n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size() || n < low || n > high) return false;
    out = n;
    return true;
}

// "Agent1.Example.NET." becomes "agent1.example.net". Only one final dot and only ASCII capitals
// are changed.
std::string canonicalName(std::string name) {
    if (!name.empty() && name.back() == '.') name.pop_back();
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return name;
}

// Whole bytes are compared first, then the masked partial byte. For /20, whole=2 and rest=4, so
// the mask is 0xF0 on byte 2. A /0 entry compares nothing and covers every address of its family.
bool covers(const AllowedTarget& t, const Address& a) {
    if (t.isName || t.family != a.family) return false;
    int whole = t.prefix / 8, rest = t.prefix % 8;
    if (memcmp(t.addr, a.bytes, static_cast<size_t>(whole)) != 0) return false;
    if (rest == 0) return true;
    unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return (t.addr[whole] & mask) == (a.bytes[whole] & mask);
}

bool portFits(const AllowedTarget& t, int port) {
    return t.port == 0 || t.port == port;
}

std::string addressText(const sockaddr_storage& sa) {
    char buf[INET6_ADDRSTRLEN] = "";
    if (sa.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(sa).sin_addr, buf, sizeof buf);
    else if (sa.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(sa).sin6_addr, buf, sizeof buf);
    return buf;
}

// Brackets mark an IPv6 host, so "2001:db8::1" with port 80 shows as "[2001:db8::1]:80".
std::string shownTarget(const std::string& host, int port) {
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
           std::to_string(port);
}

}  // namespace

const char* targetHostProblem(const std::string& host) {
    if (host.empty()) return "an empty host";
    if (host.size() > 253) return "a host name longer than 253 characters";
    // Any colon means the host must be IPv6. The zone is checked character by character before
    // parseAddress, which itself drops the zone. A dotted quad has no colon and passes the name
    // checks below.
    if (host.find(':') != std::string::npos) {
        Address a;
        size_t zone = host.find('%');
        if (zone != std::string::npos) {
            if (zone + 1 == host.size()) return "an empty zone after '%'";
            for (size_t i = zone + 1; i < host.size(); ++i) {
                unsigned char c = static_cast<unsigned char>(host[i]);
                if (!isalnum(c) && c != '-' && c != '_' && c != '.')
                    return "a character that no interface name holds";
            }
        }
        return parseAddress(host, a) ? nullptr : "not an IPv6 address";
    }
    // label counts the characters of the current label and restarts at each dot. A leading dot or
    // ".." is refused, while a final dot is accepted because nothing is checked after the loop.
    size_t label = 0;
    for (size_t i = 0; i < host.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(host[i]);
        if (c == '.') {
            // A final dot is the root; any other dot needs a label before it.
            if (label == 0) return "an empty label in a host name";
            label = 0;
            continue;
        }
        // Names of the resolver's own files allow '_'; nothing else beyond
        // letters, digits and '-' (no blanks, quotes, ';', '|', '$', '`').
        if (!isalnum(c) && c != '-' && c != '_') return "a character that no host name holds";
        if (++label > 63) return "a label longer than 63 characters in a host name";
    }
    return nullptr;
}

bool parseAllowedTarget(const std::string& text, AllowedTarget& out, std::string& why) {
    AllowedTarget t;
    t.text = text;
    std::string host, portText;
    bool hasPort = false;
    // Brackets are the only way to give an IPv6 host a port. Unbracketed text with two or more
    // colons is taken whole as the host, with no port. Text with one colon is split into
    // HOST:PORT.
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos) {
            why = "missing ']'";
            return false;
        }
        host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') {
                why = "expected ':PORT' after ']'";
                return false;
            }
            // For "[::1]:" the port text is empty, and readNumber refuses it.
            portText = text.substr(close + 2);
            hasPort = true;
        }
        if (host.find(':') == std::string::npos) {
            why = "brackets are for IPv6 addresses";
            return false;
        }
    } else {
        size_t colon = text.find(':');
        if (colon != std::string::npos && text.find(':', colon + 1) != std::string::npos) {
            host = text;  // an IPv6 address or range without a port
        } else {
            host = text.substr(0, colon);
            if (colon != std::string::npos) {
                portText = text.substr(colon + 1);
                hasPort = true;
            }
        }
    }
    // The port is checked before the host, so "host:0" reports the port.
    if (hasPort && !readNumber(portText, 1, 65535, t.port)) {
        why = "a port is a number from 1 to 65535";
        return false;
    }
    if (host.empty()) {
        why = "no host, address or range";
        return false;
    }
    size_t slash = host.find('/');
    Address a;
    if (slash != std::string::npos) {
        std::string base = host.substr(0, slash);
        // A range base may carry no zone, unlike a probe's host.
        if (base.find('%') != std::string::npos || !parseAddress(base, a)) {
            why = "a range is ADDRESS/BITS, with an IPv4 or IPv6 address";
            return false;
        }
        int bits = a.family == AF_INET ? 32 : 128;
        // A mapped base (::ffff:10.0.0.0/104) counts its bits past the 96 of the mapping.
        bool mapped = base.find(':') != std::string::npos && a.family == AF_INET;
        int given = 0;
        if (!readNumber(host.substr(slash + 1), mapped ? 96 : 0, mapped ? 128 : bits, given)) {
            why = "the prefix length of a range is 0 to " + std::to_string(mapped ? 128 : bits);
            return false;
        }
        t.prefix = mapped ? given - 96 : given;
    } else if (host.find(':') != std::string::npos || parseAddress(host, a)) {
        if (!parseAddress(host, a) || host.find('%') != std::string::npos) {
            why = "not an IPv6 address (zones are not allowed here)";
            return false;
        }
        t.prefix = a.family == AF_INET ? 32 : 128;
    } else {
        if (const char* problem = targetHostProblem(host)) {
            why = problem;
            return false;
        }
        // A name entry leaves family, addr and prefix at 0; covers ignores it.
        t.isName = true;
        t.name = canonicalName(host);
        out = t;
        return true;
    }
    t.family = a.family;
    // All 16 bytes are copied; for IPv4 only the first 4 count and the rest are zero.
    memcpy(t.addr, a.bytes, sizeof t.addr);
    // Bits past the prefix are a slip of the pen (10.20.1.0/16): refused
    // rather than guessed at.
    AllowedTarget exact = t;
    exact.prefix = a.family == AF_INET ? 32 : 128;
    for (int bit = t.prefix; bit < exact.prefix; ++bit)
        if (t.addr[bit / 8] & (0x80 >> (bit % 8))) {
            why = "address bits set past the prefix length";
            return false;
        }
    out = t;
    return true;
}

bool resolveHost(const std::string& host, long long deadlineMs, std::vector<sockaddr_storage>& out,
                 std::string& why) {
    struct addrinfo* found = nullptr;
    char text[128];
    // Port 0 asks for addresses only. text receives the lookup's message on failure.
    if (lookup_tcp_addresses_by(host.c_str(), 0, deadlineMs, &found, text, sizeof text) !=
        SOCK_LOOKUP_OK) {
        why = text;
        return false;
    }
    out.clear();
    for (struct addrinfo* a = found; a != nullptr; a = a->ai_next) {
        // Only IPv4 and IPv6 results are kept. Each is copied into zeroed storage, so the result
        // stays valid after freeaddrinfo.
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
        sockaddr_storage sa;
        memset(&sa, 0, sizeof sa);
        memcpy(&sa, a->ai_addr, a->ai_addrlen);
        out.push_back(sa);
    }
    freeaddrinfo(found);
    if (out.empty()) why = "no address";
    return !out.empty();
}

TargetDecision allowTarget(const std::vector<AllowedTarget>& list, const std::string& host,
                           int port, const Resolver& resolve) {
    TargetDecision d;
    d.connectHost = host;
    if (list.empty()) {
        d.allowed = true;
        return d;
    }
    const std::string shown = shownTarget(host, port);
    Address a;
    // A zone in a probe's host is accepted and ignored here: "fe80::1%eth0" is compared as
    // fe80::1.
    if (parseAddress(host, a)) {
        for (const AllowedTarget& t : list)
            if (portFits(t, port) && covers(t, a)) {
                d.allowed = true;
                return d;
            }
        d.why = "target " + shown + " is not in the allowed targets";
        return d;
    }
    const std::string name = canonicalName(host);
    bool ranges = false;
    for (const AllowedTarget& t : list) {
        if (!portFits(t, port)) continue;
        if (t.isName && t.name == name) {
            d.allowed = true;
            return d;
        }
        // Only address entries that fit the port count. A list whose ranges all name other ports
        // refuses a name without any lookup.
        ranges = ranges || !t.isName;
    }
    if (!ranges) {
        d.why = "target " + shown + " is not in the allowed targets";
        return d;
    }
    std::vector<sockaddr_storage> addresses;
    std::string why;
    if (!resolve(host, addresses, why) || addresses.empty()) {
        d.why = "target " + shown + " cannot be checked against the allowed targets: " +
                (why.empty() ? std::string("no address") : why);
        return d;
    }
    for (const sockaddr_storage& sa : addresses) {
        Address each = fromSockaddr(sa);
        bool ok = false;
        // Name entries never cover an address, so only address entries that fit the port can make
        // ok true.
        for (const AllowedTarget& t : list) ok = ok || (portFits(t, port) && covers(t, each));
        if (!ok) {
            d.why = "target " + shown + " resolves to " + addressText(sa) +
                    ", which is not in the allowed targets";
            return d;
        }
    }
    d.allowed = true;
    // Connecting to the checked address keeps a second, different answer of the resolver from
    // taking the probe elsewhere.
    d.connectHost = addressText(addresses.front());
    return d;
}

TargetDecision allowTarget(const std::vector<AllowedTarget>& list, const std::string& host,
                           int port, long long deadlineMs) {
    return allowTarget(
        list, host, port,
        [deadlineMs](const std::string& h, std::vector<sockaddr_storage>& out, std::string& why) {
            return resolveHost(h, deadlineMs, out, why);
        });
}

}  // namespace vzexp
