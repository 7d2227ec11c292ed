// Session and transport of the ZEQ management protocol: the session record,
// its limits, the cause of the last failure and the connection check that
// every exchange makes.
//
// A session owns its socket, its TLS connection object and two buffers. The
// TLS objects are made from the process-wide context of the TLS layer, or
// from one the caller gives, of which the session holds a reference. A
// missing socket is -1 throughout: descriptor 0 is a valid socket for a
// program that closed its standard input.
#include "zeq/zeq_session.h"

#include <errno.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "internal/diag.h"
#include "internal/util.h"
#include "sock/socklib.h"
#include "ssl/ssl_utils.h"
#include "zeq/session_internal.h"

// A host argument without a port names the protocol's own.
static_assert(VZ_HOST_DEFAULT_PORT == ZEQ_DEFAULT_PORT);

namespace vz::session {

namespace {

// Why this thread's last connect or receive failed (zeqSessionFailure).
thread_local int failureKind = ZEQ_FAILURE_NONE;
thread_local char failureText[256];

}  // namespace

void clearFailure() {
    failureKind = ZEQ_FAILURE_NONE;
    failureText[0] = '\0';
}

void keepFailure(zeqSession_t* s) {
    if (s == nullptr) return;
    s->failureKind = failureKind;
    snprintf(s->failureText, sizeof s->failureText, "%s", failureText);
}

void noteSystemFailure(int err) {
    failureKind = ZEQ_FAILURE_CONNECT;
    snprintf(failureText, sizeof failureText, "%s", strerror(err));
}

void noteUnspecified(const char* host) {
    failureKind = ZEQ_FAILURE_CONNECT;
    snprintf(failureText, sizeof failureText, "%s is the unspecified address, which names no host",
             host);
}

void noteLookupFailure(const char* host, const char* why) {
    failureKind = ZEQ_FAILURE_LOOKUP;
    snprintf(failureText, sizeof failureText, "name lookup of %s: %s", host, why);
}

void noteTimeout(const char* step) {
    failureKind = ZEQ_FAILURE_TIMEOUT;
    snprintf(failureText, sizeof failureText, "no %s before the deadline", step);
}

void noteTooLarge(long long length, long long limit) {
    failureKind = ZEQ_FAILURE_TOO_LARGE;
    snprintf(failureText, sizeof failureText,
             "a message of %lld bytes, larger than the limit of %lld bytes", length, limit);
}

void noteNoRoom(long long length, const char* why) {
    failureKind = ZEQ_FAILURE_NO_ROOM;
    if (why != nullptr && *why)
        snprintf(failureText, sizeof failureText, "%s", why);
    else
        snprintf(failureText, sizeof failureText,
                 "a message of %lld bytes refused: no room for it now", length);
}

void noteCancelled() {
    failureKind = ZEQ_FAILURE_CANCELLED;
    snprintf(failureText, sizeof failureText, "broken off");
}

void noteTlsFailure(SSL* ssl, int ret, bool alertsOnly) {
    int kind = describe_tls_failure(ssl, ret, failureText, sizeof failureText);
    switch (kind) {
        case TLS_FAILURE_PEER_CERT:
            failureKind = ZEQ_FAILURE_PEER_CERT;
            break;
        case TLS_FAILURE_CERT_ALERT:
            failureKind = ZEQ_FAILURE_REFUSED_CERT;
            break;
        case TLS_FAILURE_ALERT:
            failureKind = ZEQ_FAILURE_ALERT;
            break;
        case TLS_FAILURE_PROTOCOL:
        case TLS_FAILURE_SYSTEM:
            failureKind = ZEQ_FAILURE_TLS;
            break;
        default:
            failureKind = ZEQ_FAILURE_NONE;
            break;
    }
    if (alertsOnly && failureKind != ZEQ_FAILURE_REFUSED_CERT && failureKind != ZEQ_FAILURE_ALERT)
        failureKind = ZEQ_FAILURE_NONE;
    if (failureKind == ZEQ_FAILURE_NONE) failureText[0] = '\0';
}

bool armDeadline(const zeqSession_t* s) {
    if (cancelled(s)) return false;
    if (s->deadlineMs == 0) return true;
    const long long left = s->deadlineMs - vz::monotonicMs();
    if (left <= 0 || s->sockfd < 0) return false;
    // A zero timeval would mean "no limit": left is at least 1 ms here.
    timeval tv;
    tv.tv_sec = static_cast<time_t>(left / 1000);
    tv.tv_usec = static_cast<suseconds_t>((left % 1000) * 1000);
    setsockopt(s->sockfd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(s->sockfd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return true;
}

bool mayRetry(const zeqSession_t* s, int ret) {
    if (s->deadlineMs == 0) return false;
    const int e = SSL_get_error(s->ssl, ret);
    return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
}

bool connectionUsable(const zeqSession_t* s, const char* who, Report report, bool needTls) {
    const char* missing = nullptr;
    if (!(s->flags & ZEQ_SESSION_CONNECTED))
        missing = "not connected";
    else if (s->sockfd < 0)
        missing = "no socket";
    else if (needTls && s->ssl == nullptr)
        missing = "no SSL connection";
    if (missing == nullptr) return true;
    if (report == Report::always || (report == Report::verbose && zeq_session_verbose))
        vz::diagf("%s: %s\n", who, missing);
    return false;
}

// Drops the session's TLS object without any I/O on it: after a failed
// handshake or a refused peer there is nothing to shut down politely.
void releaseTls(zeqSession_t* s) {
    if (s->ssl != nullptr) SSL_free(s->ssl);  // also frees sbio
    s->ssl = nullptr;
    s->sbio = nullptr;
    // The refusal's reasons stay out of the next caller's error queue.
    ERR_clear_error();
}

void closeSocket(zeqSession_t* s) {
    unwatchSocket(s);
    if (s->sockfd >= 0) close(s->sockfd);
    s->sockfd = -1;
}

bool resizeBuffer(u_char** buf, int* bufSize, int size) {
    u_char* grown = static_cast<u_char*>(realloc(*buf, static_cast<size_t>(size)));
    if (grown == nullptr) {
        free(*buf);
        *buf = nullptr;
        *bufSize = 0;
        return false;
    }
    *buf = grown;
    *bufSize = size;
    return true;
}

bool growSendBuf(zeqSession_t* s, int size) {
    return resizeBuffer(&s->sendBuf, &s->sendBufSize, size);
}

}  // namespace vz::session

using namespace vz::session;

// ---- Session object ---------------------------------------------------------------

zeqSession_t* newZeqSession(u_int ipaddr, u_short port, int sock, int flags,
                            const char* authenUser) {
    auto* s = static_cast<zeqSession_t*>(calloc(1, sizeof(zeqSession_t)));
    if (s == nullptr) {
        vz::diagErrno("malloc of zeq session failed");
        return nullptr;
    }
    s->remIp = ipaddr;
    s->remPort = port;
    s->createTime = time(nullptr);
    s->sockfd = sock;
    s->flags = flags;
    // A missing buffer does not fail the creation: the receive side
    // allocates one on demand and the send side fails at the encode step.
    // Both buffers are always written before they are read, so they are not
    // cleared: clearing 256 kB costs a poll page faults and resident memory
    // for nothing.
    s->sendBuf = static_cast<u_char*>(malloc(ZEQ_SESSION_BUFSIZE));
    if (s->sendBuf != nullptr) s->sendBufSize = ZEQ_SESSION_BUFSIZE;
    s->recvBuf = static_cast<u_char*>(malloc(ZEQ_SESSION_BUFSIZE));
    if (s->recvBuf != nullptr) s->recvBufSize = ZEQ_SESSION_BUFSIZE;
    s->thr = pthread_self();
    if (authenUser != nullptr) zeqSessionSetAuthenUser(s, authenUser);
    s->zeqVersion = 1;
    return s;
}

int zeqDisconnectSession(zeqSession_t* sptr) {
    if (sptr == nullptr) return -1;
    // The TLS object is kept, but its BIO names the socket closed below:
    // once sockfd is -1 nothing may do I/O through it again.
    if (sptr->ssl != nullptr && sptr->sockfd >= 0) {
        ERR_clear_error();
        SSL_shutdown(sptr->ssl);
        ERR_clear_error();
    }
    closeSocket(sptr);
    sptr->flags &= ~(ZEQ_SESSION_CONNECTED | ZEQ_SESSION_AUTHENTICATED);
    return 1;
}

int destroyZeqSession(zeqSession_t* sptr) {
    if (sptr == nullptr) return -1;
    zeqDisconnectSession(sptr);
    free(sptr->sendBuf);
    free(sptr->recvBuf);
    if (sptr->ssl != nullptr) SSL_free(sptr->ssl);
    SSL_CTX_free(sptr->tlsCtx);
    free(sptr);
    return 1;
}

int zeqSessionSetAuthenUser(zeqSession_t* sptr, const char* authenUser) {
    if (sptr == nullptr || authenUser == nullptr) return -1;
    // The record keeps up to 17 characters; the header carries 15 of them.
    vz::copyCut(sptr->authenUser, {authenUser, strnlen(authenUser, sizeof sptr->authenUser - 1)});
    return 1;
}

int zeqIsSessionConnected(zeqSession_t* sptr) {
    return sptr != nullptr && (sptr->flags & ZEQ_SESSION_CONNECTED) ? 1 : 0;
}

int zeqIsSessionAuthenticated(zeqSession_t* sptr) {
    return sptr != nullptr && (sptr->flags & ZEQ_SESSION_AUTHENTICATED) ? 1 : 0;
}

int zeqSessionSetMaxMessage(zeqSession_t* sptr, long long maxBytes) {
    if (sptr == nullptr || maxBytes < 0) return -1;
    sptr->maxMessage = maxBytes;
    return 1;
}

int zeqSessionTrimBuffers(zeqSession_t* sptr) {
    if (sptr == nullptr) return -1;
    if (sptr->recvBuf != nullptr && sptr->recvBufSize <= ZEQ_SESSION_BUFSIZE) return 1;
    // A fresh block rather than realloc: the old one goes back whole, and
    // its content is not copied for nothing.
    free(sptr->recvBuf);
    sptr->recvBuf = static_cast<u_char*>(malloc(ZEQ_SESSION_BUFSIZE));
    sptr->recvBufSize = sptr->recvBuf != nullptr ? ZEQ_SESSION_BUFSIZE : 0;
    return sptr->recvBuf != nullptr ? 1 : -1;
}

int zeqSessionSetDeadline(zeqSession_t* sptr, long long deadlineMs) {
    if (sptr == nullptr || deadlineMs < 0) return -1;
    // Without a deadline the socket goes back to waiting as long as it takes.
    if (deadlineMs == 0 && sptr->deadlineMs != 0 && sptr->sockfd >= 0) {
        timeval none{0, 0};
        setsockopt(sptr->sockfd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
        setsockopt(sptr->sockfd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
    }
    sptr->deadlineMs = deadlineMs;
    return 1;
}

int zeqSessionFailure(const char** text) {
    if (text != nullptr) *text = failureText;
    return failureKind;
}

int zeqSessionLastFailure(const zeqSession_t* sptr, const char** text) {
    if (sptr == nullptr) {
        if (text != nullptr) *text = "";
        return ZEQ_FAILURE_NONE;
    }
    if (text != nullptr) *text = sptr->failureText;
    return sptr->failureKind;
}
