#include "sock/socklib.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "internal/diag.h"
#include "internal/util.h"

namespace {

// Work buffer for the reentrant resolver calls; large enough for a host
// record with a handful of aliases and addresses.
constexpr size_t kResolverBufSize = 8192;

// Ports and addresses arrive in network order and go into the socket
// address unchanged; the unused padding is cleared so that no stack garbage
// reaches the kernel.
sockaddr_in makeAddress(u_int ipaddr, u_short port) {
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = port;
    sa.sin_addr.s_addr = ipaddr;
    return sa;
}

int connectTo(int s, u_int ipaddr, u_short port) {
    sockaddr_in sa = makeAddress(ipaddr, port);
    return connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
}

int bindTo(int s, u_int ipaddr, u_short port) {
    sockaddr_in sa = makeAddress(ipaddr, port);
    return bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
}

int setReuseAddr(int s) {
    int on = 1;
    return setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
}

void setNonBlocking(int s, bool on) {
    int arg = on ? 1 : 0;
    (void)ioctl(s, FIONBIO, &arg);
}

// poll() takes milliseconds in an int; a limit in whole seconds that does not
// fit is waited for as long as poll allows.
int secondsToPollMs(int timeout) {
    if (timeout > INT_MAX / 1000) return INT_MAX;
    return timeout * 1000;
}

// The outcome of an attempt that poll() reported: 0 connected, otherwise
// the error that ended it.
int attemptOutcome(int fd) {
    int err = 0;
    socklen_t len = sizeof(err);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return errno;
    if (err != 0) return err;
    sockaddr_storage peer;
    len = sizeof(peer);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) < 0) return ENOTCONN;
    return 0;
}

}  // namespace

// ---- Socket operations -----------------------------------------------------

int get_udp_socket(void) {
    return socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
}

int get_tcp_socket(void) {
    return socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
}

int bind_udp_socket(int s, u_int ipaddr, u_short port, int reuseaddr) {
    if (reuseaddr) (void)setReuseAddr(s);
    return bindTo(s, ipaddr, port);
}

int bind_tcp_socket(int s, u_int ipaddr, u_short port, int reuseaddr) {
    if (reuseaddr && setReuseAddr(s) < 0) {
        vz::diagf("bind_tcp_socket: setsockop SO_REUSEADDR failed, %d", errno);
    }
    return bindTo(s, ipaddr, port);
}

int connect_tcp_socket(int s, u_int ipaddr, u_short port) {
    return connectTo(s, ipaddr, port);
}

int connect_tcp_socket_timeout(int s, u_int ipaddr, u_short port, int timeout) {
    setNonBlocking(s, true);
    if (connectTo(s, ipaddr, port) != 0) {
        if (errno != 0 && errno != EINPROGRESS) return -1;
        // A negative limit is an error, as it would be for select(); poll()
        // would take it as "wait for ever".
        if (timeout < 0) return -1;

        pollfd pfd;
        pfd.fd = s;
        pfd.events = POLLOUT;
        pfd.revents = 0;
        int r = poll(&pfd, 1, secondsToPollMs(timeout));
        if (r == 0) errno = ETIMEDOUT;  // the time limit: say so, as connect() would
        if (r <= 0) return -1;          // time limit reached, or the wait failed
        // errno names the attempt's own failure (refused, unreachable), so
        // that callers can tell the operator why.
        int soerr = 0;
        socklen_t solen = sizeof soerr;
        if (getsockopt(s, SOL_SOCKET, SO_ERROR, &soerr, &solen) == 0 && soerr != 0) {
            errno = soerr;
            return -1;
        }
        if (!(pfd.revents & POLLOUT)) return -1;
        if (pfd.revents & (POLLERR | POLLNVAL)) return -1;

        // A refused or reset attempt also makes the socket writable; only a
        // socket with a peer is really connected.
        sockaddr_storage peer;
        socklen_t len = sizeof(sockaddr_in);
        if (getpeername(s, reinterpret_cast<sockaddr*>(&peer), &len) < 0) return -1;
    }
    // The caller runs a blocking TLS handshake on the socket next.
    setNonBlocking(s, false);
    return 1;
}

int connect_udp_socket(int s, u_int ipaddr, u_short port) {
    return connectTo(s, ipaddr, port);
}

int listen_for_tcp_connection(int s, int backlog) {
    return listen(s, backlog);
}

int connection_pending(int s, int timeout) {
    // An unusable descriptor or limit counts as "something to look at", as a
    // failed wait does; poll() would silently skip a negative descriptor and
    // wait for ever on a negative limit.
    if (s < 0 || timeout < 0) return 1;

    pollfd pfd;
    pfd.fd = s;
    pfd.events = POLLIN;
    pfd.revents = 0;
    int r = poll(&pfd, 1, secondsToPollMs(timeout));
    return r == 0 ? 0 : 1;
}

int accept_tcp_connection_request(int s, u_int* ipaddr, u_short* port) {
    if (ipaddr == nullptr || port == nullptr) {
        vz::diagf("accept_tcp_connection: invalid argument\n");
        return -1;
    }
    sockaddr_in peer;
    std::memset(&peer, 0, sizeof(peer));
    socklen_t len = sizeof(peer);
    int fd = accept(s, reinterpret_cast<sockaddr*>(&peer), &len);
    if (fd >= 0) {
        *ipaddr = peer.sin_addr.s_addr;
        *port = peer.sin_port;
    }
    return fd;
}

int read_upto_X_bytes(int s, u_char* buf, int X, int maxlen) {
    if (buf == nullptr) return -1;
    if (maxlen < X) {
        vz::diagf("read_upto_X_bytes: not enough space, %d < %d\n", maxlen, X);
        return -1;
    }
    int count = 0;
    while (count < X) {
        ssize_t n = recv(s, buf + count, static_cast<size_t>(X - count), 0);
        if (n <= 0) break;  // error, or the peer closed the stream
        count += static_cast<int>(n);
    }
    return count;
}

int bytes_at_socket(int s) {
    // Descriptor 0 stands for "no socket" to the callers.
    if (s == 0) return 0;
    int count = 0;
    if (ioctl(s, FIONREAD, &count) < 0) {
        vz::diagErrno("ioctl FIONREAD failed");
        return 0;
    }
    return count;
}

int set_tcp_no_delay(int s) {
    int on = 1;
    int r = setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    if (r < 0) vz::diagErrno("setsockopt: tcp_nodelay failed");
    return r;
}

int set_socket_buffer_sizes(int s, int recvsize, int sendsize) {
    if (recvsize > 0 && setsockopt(s, SOL_SOCKET, SO_RCVBUF, &recvsize, sizeof(recvsize)) < 0) {
        vz::diagErrno("setsockopt of SO_RCVBUF failed");
    }
    if (sendsize > 0 && setsockopt(s, SOL_SOCKET, SO_SNDBUF, &sendsize, sizeof(sendsize)) < 0) {
        vz::diagErrno("setsockopt of SO_SNDBUF failed");
    }
    return 1;
}

int get_socket_buffer_sizes(int s, int* recvsize, int* sendsize) {
    if (recvsize != nullptr) {
        *recvsize = -1;
        int value = 0;
        socklen_t len = sizeof(value);
        if (getsockopt(s, SOL_SOCKET, SO_RCVBUF, &value, &len) < 0) {
            vz::diagErrno("getsockopt of SO_RCVBUF failed");
        } else {
            *recvsize = value;
        }
    }
    if (sendsize != nullptr) {
        *sendsize = -1;
        int value = 0;
        socklen_t len = sizeof(value);
        if (getsockopt(s, SOL_SOCKET, SO_SNDBUF, &value, &len) < 0) {
            vz::diagErrno("getsockopt of SO_SNDBUF failed");
        } else {
            *sendsize = value;
        }
    }
    return 1;
}

// ---- Address conversion and name lookup ------------------------------------

u_int hostname_to_ipaddr(const char* hostname) {
    if (hostname == nullptr) return 0;

    // 255.255.255.255 parses to the failure value and so is looked up as a name.
    in_addr_t addr = inet_addr(hostname);
    if (addr != INADDR_NONE) return addr;

    hostent he;
    hostent* result = nullptr;
    char buf[kResolverBufSize];
    int herr = 0;
    if (gethostbyname_r(hostname, &he, buf, sizeof(buf), &result, &herr) != 0 ||
        result == nullptr) {
        return 0;
    }
    if (result->h_length != 4) {
        vz::diagf("hostname_to_ipaddr: address of length %d\n", result->h_length);
        return 0;
    }
    if (result->h_addr_list == nullptr || result->h_addr_list[0] == nullptr) return 0;
    u_int ip = 0;
    std::memcpy(&ip, result->h_addr_list[0], 4);  // already in network order
    // The limited broadcast address names no host (and is the parser's own
    // failure value); some resolvers hand the text back as that address.
    return ip == INADDR_NONE ? 0 : ip;
}

int convert_ipaddr(u_int ipaddr, char* ipaddrstr, int maxlen) {
    if (ipaddrstr == nullptr || maxlen < 8) return -1;
    in_addr a;
    a.s_addr = ipaddr;
    // inet_ntop gives the same dotted quad as inet_ntoa without a buffer
    // shared between callers.
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &a, text, sizeof(text)) == nullptr) return -1;
    vz::copyCut(ipaddrstr, static_cast<size_t>(maxlen), text);
    return 1;
}

int convert_ipv6addr(const u_char* ipv6addr, char* ipv6str, int maxlen) {
    // The text is always 39 characters; a smaller buffer would get a cut
    // address, which is worse than none.
    if (ipv6addr == nullptr || ipv6str == nullptr || maxlen < 40) return -1;
    const u_char* a = ipv6addr;
    std::snprintf(ipv6str, static_cast<size_t>(maxlen),
                  "%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x", a[0],
                  a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12], a[13],
                  a[14], a[15]);
    return 1;
}

int addressToHostname(const char* addrstr, char* hostname, int maxlen) {
    if (addrstr == nullptr || hostname == nullptr || maxlen < 5) return -1;
    // Whatever the lookups find or not, the caller gets printable text.
    vz::copyCut(hostname, static_cast<size_t>(maxlen), addrstr);

    hostent he;
    std::memset(&he, 0, sizeof(he));
    char buf[kResolverBufSize];
    buf[0] = '\0';
    hostent* result = nullptr;
    int herr = 0;

    u_int ip = inet_addr(addrstr);
    if (ip == INADDR_NONE) {
        if (gethostbyname_r(addrstr, &he, buf, sizeof(buf), &result, &herr) != 0 ||
            result == nullptr) {
            return 1;
        }
        if (result->h_addr_list == nullptr || result->h_addr_list[0] == nullptr) return -1;
        // Copied out: the reverse lookup below reuses the record and buffer.
        std::memcpy(&ip, result->h_addr_list[0], 4);
    }

    result = nullptr;
    if (gethostbyaddr_r(&ip, 4, AF_INET, &he, buf, sizeof(buf), &result, &herr) != 0 ||
        result == nullptr || result->h_name == nullptr) {
        return 1;
    }
    vz::copyCut(hostname, static_cast<size_t>(maxlen), result->h_name);
    return 1;
}

int ipAddrToHostname(const char* addrstr, char* hostname, int maxlen) {
    if (addrstr == nullptr || hostname == nullptr || maxlen < 5) return -1;
    vz::copyCut(hostname, static_cast<size_t>(maxlen), addrstr);

    addrinfo* list = nullptr;
    if (getaddrinfo(addrstr, nullptr, nullptr, &list) != 0) return -1;
    // The name goes through a buffer of the largest size first, so that a
    // long name is cut like in addressToHostname instead of failing, and a
    // failed entry cannot leave half a name over the fallback text.
    char name[NI_MAXHOST];
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (getnameinfo(ai->ai_addr, ai->ai_addrlen, name, sizeof(name), nullptr, 0, 0) == 0) {
            vz::copyCut(hostname, static_cast<size_t>(maxlen), name);
            break;
        }
    }
    freeaddrinfo(list);
    return 1;
}

// ---- Any address family (IPv4 and IPv6) --------------------------------------

int get_tcp_socket_family(int family) {
    return socket(family, SOCK_STREAM, IPPROTO_TCP);
}

int connect_tcp_socket_addr(int s, const struct sockaddr* addr, socklen_t addrlen) {
    if (addr == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return connect(s, addr, addrlen);
}

int connect_tcp_socket_addr_timeout(int s, const struct sockaddr* addr, socklen_t addrlen,
                                    int timeout_ms) {
    if (addr == nullptr || timeout_ms < 0) {
        errno = EINVAL;
        return -1;
    }
    setNonBlocking(s, true);
    if (connect(s, addr, addrlen) != 0) {
        if (errno != EINPROGRESS) return -1;
        pollfd pfd;
        pfd.fd = s;
        pfd.events = POLLOUT;
        pfd.revents = 0;
        // A handled signal does not end the wait early, nor does it restart
        // the limit: the wait goes on for what is left of it.
        const long long deadline = vz::monotonicMs() + timeout_ms;
        int r;
        for (;;) {
            long long left = deadline - vz::monotonicMs();
            r = poll(&pfd, 1, left > 0 ? static_cast<int>(left) : 0);
            if (r >= 0 || errno != EINTR) break;
        }
        if (r == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        if (r < 0) return -1;
        // The outcome of the attempt, refused or reset included.
        if (int err = attemptOutcome(s)) {
            errno = err;
            return -1;
        }
    }
    setNonBlocking(s, false);
    return 1;
}

int lookup_tcp_addresses(const char* host, u_short port, struct addrinfo** list) {
    if (list == nullptr) return EAI_FAIL;
    *list = nullptr;
    if (host == nullptr || host[0] == '\0') return EAI_NONAME;
    addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // No AI_ADDRCONFIG: it hides ::1 on hosts whose only IPv6 address is the
    // loopback one, and an address that cannot be reached just fails its
    // turn.
    hints.ai_flags = AI_NUMERICSERV;
    char service[8];
    std::snprintf(service, sizeof(service), "%u", static_cast<unsigned>(ntohs(port)));
    return getaddrinfo(host, service, &hints, list);
}

int is_unspecified_address(const struct sockaddr* addr) {
    if (addr == nullptr) return 0;
    if (addr->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
        return in->sin_addr.s_addr == INADDR_ANY ? 1 : 0;
    }
    if (addr->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
        // An IPv6 socket sends ::ffff:0.0.0.0 to 0.0.0.0, this host.
        const bool mappedAny = IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) &&
                               in6->sin6_addr.s6_addr[12] == 0 && in6->sin6_addr.s6_addr[13] == 0 &&
                               in6->sin6_addr.s6_addr[14] == 0 && in6->sin6_addr.s6_addr[15] == 0;
        return IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr) || mappedAny ? 1 : 0;
    }
    return 0;
}

namespace {

// RFC 8305's "Connection Attempt Delay": how long an attempt has to itself
// before the next address is tried beside it.
constexpr long long kAttemptDelayMs = 250;

// The addresses worth trying, families alternating from the first one's
// (RFC 8305, section 4), each family keeping the resolver's order.
std::vector<const addrinfo*> attemptOrder(const addrinfo* list) {
    std::vector<const addrinfo*> first, other;
    int firstFamily = AF_UNSPEC;
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_addr == nullptr || ai->ai_addrlen > sizeof(sockaddr_storage) ||
            is_unspecified_address(ai->ai_addr))
            continue;
        if (firstFamily == AF_UNSPEC) firstFamily = ai->ai_family;
        (ai->ai_family == firstFamily ? first : other).push_back(ai);
    }
    std::vector<const addrinfo*> order;
    for (size_t i = 0; i < first.size() || i < other.size(); ++i) {
        if (i < first.size()) order.push_back(first[i]);
        if (i < other.size()) order.push_back(other[i]);
    }
    return order;
}

struct Attempt {
    int fd;
    const addrinfo* ai;
};

}  // namespace

int connect_tcp_addresses(const struct addrinfo* list, long long deadlineMs,
                          struct sockaddr_storage* reached, socklen_t* reachedLen, int* sockets) {
    return connect_tcp_addresses_cancel(list, deadlineMs, -1, reached, reachedLen, sockets);
}

int connect_tcp_addresses_cancel(const struct addrinfo* list, long long deadlineMs, int cancelFd,
                                 struct sockaddr_storage* reached, socklen_t* reachedLen,
                                 int* sockets) {
    if (sockets != nullptr) *sockets = 0;
    const std::vector<const addrinfo*> order = attemptOrder(list);
    std::vector<Attempt> pending;
    size_t next = 0;
    int made = 0;
    int lastError = EADDRNOTAVAIL;
    long long nextStart = vz::monotonicMs();
    int winner = -1;
    const addrinfo* winnerAi = nullptr;

    // Each turn starts an attempt, ends one, or waits for the next start or
    // the deadline; past the deadline it ends after one look at what is
    // under way, so the loop cannot outlive the deadline.
    for (;;) {
        long long now = vz::monotonicMs();
        // The first address always gets its turn, even with no time left.
        while (winner < 0 && next < order.size() && (pending.empty() || now >= nextStart) &&
               (now < deadlineMs || made == 0)) {
            const addrinfo* ai = order[next++];
            int fd = socket(ai->ai_family, SOCK_STREAM, IPPROTO_TCP);
            if (fd < 0) {
                lastError = errno;  // a family this host cannot use
                continue;
            }
            ++made;
            setNonBlocking(fd, true);
            if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
                winner = fd;
                winnerAi = ai;
                break;
            }
            if (errno != EINPROGRESS) {
                lastError = errno;
                close(fd);
                continue;  // failed at once: the next one starts now
            }
            pending.push_back({fd, ai});
            nextStart = now + kAttemptDelayMs;
        }
        if (winner >= 0) break;
        if (pending.empty() && (next >= order.size() || now >= deadlineMs)) break;

        long long until = deadlineMs;
        if (next < order.size() && nextStart < until) until = nextStart;
        long long wait = until - now;
        if (wait < 0) wait = 0;
        if (wait > INT_MAX) wait = INT_MAX;
        std::vector<pollfd> fds;
        for (const Attempt& a : pending) fds.push_back({a.fd, POLLOUT, 0});
        if (cancelFd >= 0) fds.push_back({cancelFd, POLLIN, 0});
        int r = poll(fds.data(), fds.size(), static_cast<int>(wait));
        if (r < 0 && errno != EINTR) {
            lastError = errno;
            break;
        }
        if (cancelFd >= 0 && r > 0 && fds.back().revents != 0) {
            lastError = ECANCELED;
            break;
        }
        for (size_t i = pending.size(); i-- > 0;) {
            if (fds[i].revents == 0) continue;
            int err = attemptOutcome(pending[i].fd);
            if (err == 0 && winner < 0) {
                winner = pending[i].fd;
                winnerAi = pending[i].ai;
                pending.erase(pending.begin() + static_cast<long>(i));
                continue;
            }
            if (err != 0) {
                lastError = err;
                close(pending[i].fd);
                pending.erase(pending.begin() + static_cast<long>(i));
                nextStart = vz::monotonicMs();  // a failure starts the next at once
            }
        }
        if (winner >= 0) break;
        if (r == 0 && vz::monotonicMs() >= deadlineMs) {
            if (!pending.empty()) lastError = ETIMEDOUT;
            break;
        }
    }
    for (const Attempt& a : pending) close(a.fd);
    if (sockets != nullptr) *sockets = made;
    if (winner < 0) {
        errno = lastError;
        return -1;
    }
    // The caller runs a blocking TLS handshake on it next.
    setNonBlocking(winner, false);
    if (reached != nullptr) {
        std::memset(reached, 0, sizeof *reached);
        std::memcpy(reached, winnerAi->ai_addr, winnerAi->ai_addrlen);
    }
    if (reachedLen != nullptr) *reachedLen = winnerAi->ai_addrlen;
    return winner;
}
