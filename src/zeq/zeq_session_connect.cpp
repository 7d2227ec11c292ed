// Connecting a session: the TCP connection (to one address, or to the
// first of a name's addresses that answers), the TLS handshake in the client
// role and the check of the peer's certificate, within a time limit or a
// deadline where the caller gives one; and reconnecting a session.
#include <errno.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include <utility>

#include "internal/diag.h"
#include "internal/util.h"
#include "sock/socklib.h"
#include "ssl/ssl_utils.h"
#include "zeq/session_internal.h"
#include "zeq/zeq_session.h"

using namespace vz::session;

namespace {

// Attaches a fresh TLS object to the session's connected socket and runs
// the client handshake. The BIO never closes the socket: the session does.
// On failure the object stays in the session for the caller to release.
bool startTls(zeqSession_t* s, bool diagnostics) {
    // Without the TLS layer's start-up there is no context to connect from.
    SSL_CTX* from = s->tlsCtx != nullptr ? s->tlsCtx : ctx;
    if (from == nullptr) return false;
    s->ssl = SSL_new(from);
    if (s->ssl == nullptr) return false;
    s->sbio = BIO_new_socket(s->sockfd, BIO_NOCLOSE);
    if (s->sbio == nullptr) return false;
    SSL_set_bio(s->ssl, s->sbio, s->sbio);
    int ret;
    for (;;) {
        if (!armDeadline(s)) {
            if (cancelled(s))
                noteCancelled();
            else
                noteTimeout("TLS handshake");
            return false;
        }
        ERR_clear_error();
        ret = SSL_connect(s->ssl);
        if (ret > 0 || !mayRetry(s, ret)) break;
    }
    if (ret <= 0) {
        if (diagnostics && zeq_session_verbose) {
            vz::diagf("newZeqSessionConnect: SSL conn failed, %d\n", ret);
            vz::diagf("newZeqSessionConnect: SSL error %d\n", SSL_get_error(s->ssl, ret));
        }
        if (cancelled(s))
            noteCancelled();
        else
            noteTlsFailure(s->ssl, ret, false);
        return false;
    }
    return true;
}

zeqSession_t* secureSession(SessionPtr s, bool diagnostics, bool trace);

// Both connect constructors: `limited` puts the limit of `timeout` seconds
// on the TCP connect. Only the plain constructor writes the verbose trace
// and the handshake diagnostics.
zeqSession_t* connectNewSession(u_int ipaddr, u_short port, int timeout, bool limited,
                                const char* authenUser) {
    clearFailure();
    SessionPtr s(newZeqSession(ipaddr, port, -1, 0, authenUser));
    if (!s) return nullptr;
    const bool trace = !limited && zeq_session_verbose;
    s->flags = ZEQ_SESSION_OUTGOING;
    s->sockfd = get_tcp_socket();
    if (s->sockfd < 0) {
        noteSystemFailure(errno);
        vz::diagf("new_zeq_session_connect: failed to get tcp socket\n");
        return nullptr;
    }
    if (bind_tcp_socket(s->sockfd, 0, 0, 0) < 0) {
        noteSystemFailure(errno);
        return nullptr;
    }
    int rc = limited ? connect_tcp_socket_timeout(s->sockfd, s->remIp, s->remPort, timeout)
                     : connect_tcp_socket(s->sockfd, s->remIp, s->remPort);
    if (rc < 0) {
        noteSystemFailure(errno);
        return nullptr;
    }
    return secureSession(std::move(s), !limited, trace);
}

// The steps after the TCP connect, shared by every connect constructor:
// the TLS handshake and the peer's certificate. `diagnostics` and `trace`
// choose the handshake diagnostics and the verbose trace.
zeqSession_t* secureSession(SessionPtr s, bool diagnostics, bool trace) {
    // Every message goes out as two TLS records (header, then body). With
    // Nagle's algorithm the second waits for the peer's delayed ACK, about
    // 40 ms per message. A failure here has its own message and only costs
    // speed.
    set_tcp_no_delay(s->sockfd);
    if (trace) vz::diagf("newZeqSessionConnect: TCP connection established\n");
    s->flags |= ZEQ_SESSION_CONNECTED;
    if (!startTls(s.get(), diagnostics)) {
        releaseTls(s.get());
        return nullptr;
    }
    if (trace) vz::diagf("newZeqSessionConnect: SSL conn established\n");
    if (check_certificate(s.get()) < 0) {
        releaseTls(s.get());
        return nullptr;
    }
    if (trace) vz::diagf("newZeqSessionConnect: SSL cert verified\n");
    return s.release();
}

using AddrinfoPtr = vz::Owned<addrinfo, freeaddrinfo>;

// Looks host up and connects the session's socket to one of its addresses,
// both by deadlineMs (lookup_tcp_addresses_by, connect_tcp_addresses), and
// keeps the address reached; the session's cancel switch ends the attempts.
// The socket message is written once, when no address to try gave a socket.
bool connectToHost(zeqSession_t* s, const char* host, u_short port, long long deadlineMs) {
    addrinfo* raw = nullptr;
    char why[128];
    if (lookup_tcp_addresses_by(host, port, deadlineMs, &raw, why, sizeof why) != SOCK_LOOKUP_OK) {
        noteLookupFailure(host, why);
        return false;
    }
    AddrinfoPtr list(raw);
    // A name that gives only the unspecified address names no peer: say so,
    // rather than leave the operator without a cause.
    const addrinfo* unspecified = nullptr;
    bool candidate = false;
    for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
        if (is_unspecified_address(ai->ai_addr))
            unspecified = ai;
        else
            candidate = true;
    }
    if (!candidate) {
        if (unspecified != nullptr) noteUnspecified(host);
        return false;
    }
    int sockets = 0;
    socklen_t len = 0;
    int fd = connect_tcp_addresses_cancel(list.get(), deadlineMs, cancelDescriptor(s->cancel),
                                          &s->remAddr, &len, &sockets);
    if (fd < 0) {
        if (errno == ECANCELED) {
            noteCancelled();
            return false;
        }
        noteSystemFailure(errno);
        if (sockets == 0) vz::diagf("new_zeq_session_connect: failed to get tcp socket\n");
        return false;
    }
    s->sockfd = fd;
    watchSocket(s);
    s->remAddrLen = len;
    if (s->remAddr.ss_family == AF_INET)
        s->remIp = reinterpret_cast<const sockaddr_in*>(&s->remAddr)->sin_addr.s_addr;
    return true;
}

}  // namespace

zeqSession_t* newZeqSessionConnectHostTimeout(const char* host, u_short port, int timeout,
                                              const char* authenUser) {
    clearFailure();
    if (host == nullptr || timeout < 0) return nullptr;
    SessionPtr s(newZeqSession(0, port, -1, 0, authenUser));
    if (!s) return nullptr;
    s->flags = ZEQ_SESSION_OUTGOING;
    const long long deadline = vz::monotonicMs() + static_cast<long long>(timeout) * 1000;
    if (!connectToHost(s.get(), host, port, deadline)) return nullptr;
    return secureSession(std::move(s), false, false);
}

zeqSession_t* newZeqSessionConnectHostDeadline(const char* host, u_short port, long long deadlineMs,
                                               const char* authenUser) {
    clearFailure();
    if (host == nullptr || deadlineMs < 0) return nullptr;
    SessionPtr s(newZeqSession(0, port, -1, 0, authenUser));
    if (!s) return nullptr;
    s->flags = ZEQ_SESSION_OUTGOING;
    if (!connectToHost(s.get(), host, port, deadlineMs)) return nullptr;
    // From here the handshake, and every later exchange, end by the deadline.
    // 0 would mean "none": a deadline of 0 has passed already.
    s->deadlineMs = deadlineMs > 0 ? deadlineMs : 1;
    return secureSession(std::move(s), false, false);
}

zeqSession_t* newZeqSessionConnectHostWith(const char* host, u_short port, long long deadlineMs,
                                           const char* authenUser, SSL_CTX* tlsCtx,
                                           zeqCancel_t* cancel) {
    clearFailure();
    if (host == nullptr || deadlineMs < 0) return nullptr;
    SessionPtr s(newZeqSession(0, port, -1, 0, authenUser));
    if (!s) return nullptr;
    s->flags = ZEQ_SESSION_OUTGOING;
    if (tlsCtx != nullptr && SSL_CTX_up_ref(tlsCtx) == 1) s->tlsCtx = tlsCtx;
    if (tlsCtx != nullptr && s->tlsCtx == nullptr) return nullptr;
    zeqSessionSetCancel(s.get(), cancel);
    if (cancelled(s.get())) {
        noteCancelled();
        return nullptr;
    }
    if (!connectToHost(s.get(), host, port, deadlineMs)) return nullptr;
    s->deadlineMs = deadlineMs > 0 ? deadlineMs : 1;
    return secureSession(std::move(s), false, false);
}

zeqSession_t* newZeqSessionConnect(u_int ipaddr, u_short port, const char* authenUser) {
    return connectNewSession(ipaddr, port, -1, false, authenUser);
}

zeqSession_t* newZeqSessionConnectTimeout(u_int ipaddr, u_short port, int timeout,
                                          const char* authenUser) {
    return connectNewSession(ipaddr, port, timeout, true, authenUser);
}

namespace {

int connectAgain(zeqSession_t* sptr) {
    // The TLS object of an earlier connection is tied to the old socket.
    releaseTls(sptr);
    closeSocket(sptr);
    if (cancelled(sptr)) {
        noteCancelled();
        sptr->flags &= ~(ZEQ_SESSION_CONNECTED | ZEQ_SESSION_AUTHENTICATED);
        return -1;
    }
    // The new peer has not shown a certificate yet: a connection that ends
    // up without one must not report the old one as authenticated.
    sptr->flags &= ~(ZEQ_SESSION_CONNECTED | ZEQ_SESSION_AUTHENTICATED);
    // A session made by host name goes back to the address it reached,
    // whatever its family.
    const bool byAddress = sptr->remAddrLen > 0;
    const auto* addr = reinterpret_cast<const sockaddr*>(&sptr->remAddr);
    sptr->sockfd = byAddress ? get_tcp_socket_family(addr->sa_family) : get_tcp_socket();
    if (sptr->sockfd < 0) {
        noteSystemFailure(errno);
        sptr->sockfd = -1;
        vz::diagf("zeqConnectSession: failed to get tcp socket\n");
        return -1;
    }
    watchSocket(sptr);
    if (!byAddress && bind_tcp_socket(sptr->sockfd, 0, 0, 0) < 0) {
        noteSystemFailure(errno);
        return -1;
    }
    int rc;
    if (sptr->deadlineMs != 0) {
        // The session's deadline bounds the reconnect too (its handshake
        // below as well); with no time left the connect gets one look.
        sockaddr_in v4;
        memset(&v4, 0, sizeof v4);
        v4.sin_family = AF_INET;
        v4.sin_addr.s_addr = sptr->remIp;
        v4.sin_port = sptr->remPort;
        const auto* to = byAddress ? addr : reinterpret_cast<const sockaddr*>(&v4);
        const socklen_t toLen = byAddress ? sptr->remAddrLen : sizeof v4;
        long long left = sptr->deadlineMs - vz::monotonicMs();
        left = left < 0 ? 0 : (left > INT_MAX ? INT_MAX : left);
        rc = connect_tcp_socket_addr_timeout(sptr->sockfd, to, toLen, static_cast<int>(left));
    } else {
        rc = byAddress ? connect_tcp_socket_addr(sptr->sockfd, addr, sptr->remAddrLen)
                       : connect_tcp_socket(sptr->sockfd, sptr->remIp, sptr->remPort);
    }
    if (rc < 0) {
        noteSystemFailure(errno);
        vz::diagf("zeqConnectSession: failed to connect\n");
        return -1;
    }
    set_tcp_no_delay(sptr->sockfd);
    sptr->flags |= ZEQ_SESSION_CONNECTED;
    if (!startTls(sptr, false) || check_certificate(sptr) < 0) {
        // The record stays the caller's; only the connection is dropped.
        releaseTls(sptr);
        closeSocket(sptr);
        sptr->flags &= ~(ZEQ_SESSION_CONNECTED | ZEQ_SESSION_AUTHENTICATED);
        return -1;
    }
    return 1;
}

}  // namespace

int zeqConnectSession(zeqSession_t* sptr) {
    if (sptr == nullptr) return -1;
    clearFailure();
    int rc = connectAgain(sptr);
    keepFailure(sptr);
    return rc;
}
