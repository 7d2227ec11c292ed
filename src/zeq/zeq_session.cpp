// Session and transport of the ZEQ management protocol.
//
// A session owns its socket, its TLS connection object and two buffers. The
// TLS objects are made from the process-wide context of the TLS layer. A
// missing socket is -1 throughout: descriptor 0 is a valid socket for a
// program that closed its standard input.
#include "zeq/zeq_session.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <utility>

#include "internal/util.h"
#include "sock/socklib.h"
#include "ssl/ssl_utils.h"
#include "zeq/zeq_internal.h"

namespace {

constexpr int kHeaderSize = 32;
static_assert(sizeof(zeqWireHdr_t) == kHeaderSize, "the wire header is 32 bytes on the wire");

// The smallest body zeqSendMessage accepts; no document is shorter.
constexpr int kMinBody = 5;

// Releases a half-built session on every early return of a constructor.
using SessionPtr = vz::Owned<zeqSession_t, destroyZeqSession>;

// Releases the variables that the decoder hung on a reply.
class ReplyGuard {
public:
    explicit ReplyGuard(zeqPdu_t* pdu) : pdu_(pdu) {}
    ~ReplyGuard() { zeqPduCleanup(pdu_); }
    ReplyGuard(const ReplyGuard&) = delete;
    ReplyGuard& operator=(const ReplyGuard&) = delete;

private:
    zeqPdu_t* pdu_;
};

// Why this thread's last connect or receive failed (zeqSessionFailure).
thread_local int failureKind = ZEQ_FAILURE_NONE;
thread_local char failureText[256];

void clearFailure() {
    failureKind = ZEQ_FAILURE_NONE;
    failureText[0] = '\0';
}

void noteSystemFailure(int err) {
    failureKind = ZEQ_FAILURE_CONNECT;
    snprintf(failureText, sizeof failureText, "%s", strerror(err));
}

// The deadline passed during `step`.
void noteTimeout(const char* step) {
    failureKind = ZEQ_FAILURE_TIMEOUT;
    snprintf(failureText, sizeof failureText, "no %s before the deadline", step);
}

// Bounds the next blocking TLS call on the session's socket by what is left
// of its deadline. False when the deadline has passed (or there is no
// socket to bound); true at once when the session has none.
bool armDeadline(const zeqSession_t* s) {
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

// True when a TLS call failed only because the socket's time bound ran out
// (or a signal came): with a deadline still ahead the call is made again.
bool mayRetry(const zeqSession_t* s, int ret) {
    if (s->deadlineMs == 0) return false;
    const int e = SSL_get_error(s->ssl, ret);
    return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
}

// SSL_write within the session's deadline; *timedOut tells the deadline
// from any other failure. The same buffer goes again on a retry, as TLS
// asks.
int writeWithin(zeqSession_t* s, const void* buf, int len, bool* timedOut) {
    for (;;) {
        if (!armDeadline(s)) {
            *timedOut = true;
            return -1;
        }
        ERR_clear_error();
        int n = SSL_write(s->ssl, buf, len);
        if (n > 0 || !mayRetry(s, n)) return n;
    }
}

// Files the cause of a failed TLS call. With alertsOnly, only an alert from
// the peer is kept: a connection that simply ended has its own messages.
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

// A write fails when the peer has already gone: under TLS 1.3 one that
// refused our certificate just after the handshake. Its alert may still wait
// unread on the socket; read it, without waiting, to learn why.
void noteWriteFailure(zeqSession_t* s, bool timedOut) {
    clearFailure();
    if (timedOut) {
        noteTimeout("room to send");
        return;
    }
    pollfd p = {s->sockfd, POLLIN, 0};
    if (poll(&p, 1, 0) != 1) return;
    // Only what has arrived: a record cut short must not make us wait.
    int fl = fcntl(s->sockfd, F_GETFL);
    if (fl < 0 || fcntl(s->sockfd, F_SETFL, fl | O_NONBLOCK) < 0) return;
    char c;
    ERR_clear_error();
    int n = SSL_read(s->ssl, &c, 1);
    if (n <= 0) noteTlsFailure(s->ssl, n, true);
    ERR_clear_error();
    fcntl(s->sockfd, F_SETFL, fl);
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
    if (s->sockfd >= 0) close(s->sockfd);
    s->sockfd = -1;
}

// Attaches a fresh TLS object to the session's connected socket and runs
// the client handshake. The BIO never closes the socket: the session does.
// On failure the object stays in the session for the caller to release.
bool startTls(zeqSession_t* s, bool diagnostics) {
    // Without the TLS layer's start-up there is no context to connect from.
    if (ctx == nullptr) return false;
    s->ssl = SSL_new(ctx);
    if (s->ssl == nullptr) return false;
    s->sbio = BIO_new_socket(s->sockfd, BIO_NOCLOSE);
    if (s->sbio == nullptr) return false;
    SSL_set_bio(s->ssl, s->sbio, s->sbio);
    int ret;
    for (;;) {
        if (!armDeadline(s)) {
            noteTimeout("TLS handshake");
            return false;
        }
        ERR_clear_error();
        ret = SSL_connect(s->ssl);
        if (ret > 0 || !mayRetry(s, ret)) break;
    }
    if (ret <= 0) {
        if (diagnostics && zeq_session_verbose) {
            fprintf(stderr, "newZeqSessionConnect: SSL conn failed, %d\n", ret);
            fprintf(stderr, "newZeqSessionConnect: SSL error %d\n", SSL_get_error(s->ssl, ret));
        }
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
        fprintf(stderr, "new_zeq_session_connect: failed to get tcp socket\n");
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
    if (trace) fprintf(stderr, "newZeqSessionConnect: TCP connection established\n");
    s->flags |= ZEQ_SESSION_CONNECTED;
    if (!startTls(s.get(), diagnostics)) {
        releaseTls(s.get());
        return nullptr;
    }
    if (trace) fprintf(stderr, "newZeqSessionConnect: SSL conn established\n");
    if (check_certificate(s.get()) < 0) {
        releaseTls(s.get());
        return nullptr;
    }
    if (trace) fprintf(stderr, "newZeqSessionConnect: SSL cert verified\n");
    return s.release();
}

using AddrinfoPtr = vz::Owned<addrinfo, freeaddrinfo>;

// Connects the session's socket to one of host's addresses by
// deadlineMs (connect_tcp_addresses) and keeps the address reached. The
// socket message is written once, when no address to try gave a socket.
bool connectToHost(zeqSession_t* s, const char* host, u_short port, long long deadlineMs) {
    addrinfo* raw = nullptr;
    if (lookup_tcp_addresses(host, port, &raw) != 0) return false;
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
        if (unspecified != nullptr) {
            failureKind = ZEQ_FAILURE_CONNECT;
            snprintf(failureText, sizeof failureText,
                     "%s is the unspecified address, which names no host", host);
        }
        return false;
    }
    int sockets = 0;
    socklen_t len = 0;
    int fd = connect_tcp_addresses(list.get(), deadlineMs, &s->remAddr, &len, &sockets);
    if (fd < 0) {
        noteSystemFailure(errno);
        if (sockets == 0) fprintf(stderr, "new_zeq_session_connect: failed to get tcp socket\n");
        return false;
    }
    s->sockfd = fd;
    s->remAddrLen = len;
    if (s->remAddr.ss_family == AF_INET)
        s->remIp = reinterpret_cast<const sockaddr_in*>(&s->remAddr)->sin_addr.s_addr;
    return true;
}

// Each message type's counters, received and sent; a type not listed is
// counted nowhere.
struct TypeCounters {
    zeqMessageType_t type;
    uint64_t zeqStats_t::*in;
    uint64_t zeqStats_t::*out;
};
constexpr TypeCounters kTypeCounters[] = {
    {GetRequest, &zeqStats_t::inGets, &zeqStats_t::outGets},
    {SetRequest, &zeqStats_t::inSets, &zeqStats_t::outSets},
    {Response, &zeqStats_t::inResponses, &zeqStats_t::outResponses},
    {Trap, &zeqStats_t::inTraps, &zeqStats_t::outTraps},
    {SelectTableRequest, &zeqStats_t::inSelects, &zeqStats_t::outSelects},
    {InsertTableRequest, &zeqStats_t::inInserts, &zeqStats_t::outInserts},
    {DeleteTableRequest, &zeqStats_t::inDeletes, &zeqStats_t::outDeletes},
    {UpdateTableRequest, &zeqStats_t::inUpdates, &zeqStats_t::outUpdates},
    {Information, &zeqStats_t::inInformation, &zeqStats_t::outInformation},
};

void countType(uint64_t zeqStats_t::*TypeCounters::*direction, zeqMessageType_t type) {
    for (const TypeCounters& c : kTypeCounters)
        if (c.type == type) ++(zeqStats.*(c.*direction));
}

// The session's TLS connection as a byte source of the framing, within
// the session's deadline.
struct SslSource {
    zeqSession_t* s;
    bool timedOut = false;
    static int read(void* self, u_char* buf, int len) {
        auto* src = static_cast<SslSource*>(self);
        for (;;) {
            if (!armDeadline(src->s)) {
                src->timedOut = true;
                return -1;
            }
            ERR_clear_error();
            int n = SSL_read(src->s->ssl, buf, len);
            if (n > 0 || !mayRetry(src->s, n)) return n;
        }
    }
    // What the verbose read-error line shows: the TLS layer's error class.
    static int errorCode(void* self, int rc) {
        auto* src = static_cast<SslSource*>(self);
        return src->timedOut ? SSL_ERROR_WANT_READ : SSL_get_error(src->s->ssl, rc);
    }
};

using ErrorCodeFn = int (*)(void* source, int rc);

// Reads exactly len bytes unless the stream ends (0) or fails (negative);
// returns 1 when all arrived, otherwise the read result that ended it.
int readFully(zeqReadFn read, void* source, u_char* buf, int len) {
    int got = 0;
    while (got < len) {
        int n = read(source, buf + got, len - got);
        if (n <= 0) return n;
        got += n;
    }
    return 1;
}

// Resizes one of the session's buffers to `size` bytes, keeping its content.
// On failure the buffer is released (size 0), so that later use fails
// cleanly instead of working on a stale pointer.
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

bool resizeRecvBuf(zeqSession_t* s, int size) {
    return resizeBuffer(&s->recvBuf, &s->recvBufSize, size);
}

// What readBody returns when the buffer could not be grown.
constexpr int kGrowFailed = INT_MIN;

// Reads a body of len bytes into the receive buffer. The header's length is
// only a claim: the buffer is grown as the bytes arrive, doubling up to the
// length plus 2, so that a peer that announces gigabytes and sends a few
// bytes costs memory in proportion to what it sent. At the end the buffer
// holds the body and room for its terminator. Returns 1 when the body is in,
// otherwise the read result that ended it; kGrowFailed when growing failed.
int readBody(zeqSession_t* s, zeqReadFn read, void* source, int len) {
    const long long full = static_cast<long long>(len) + 2;
    int got = 0;
    while (got < len) {
        if (got >= s->recvBufSize) {
            long long next = static_cast<long long>(s->recvBufSize) * 2;
            if (next < ZEQ_SESSION_BUFSIZE) next = ZEQ_SESSION_BUFSIZE;
            if (next > full) next = full;
            if (!resizeRecvBuf(s, static_cast<int>(next))) return kGrowFailed;
        }
        int room = (len < s->recvBufSize ? len : s->recvBufSize) - got;
        int n = read(source, s->recvBuf + got, room);
        if (n <= 0) return n;
        got += n;
    }
    // The NUL after the body must fit too.
    if (len >= s->recvBufSize && !resizeRecvBuf(s, static_cast<int>(full))) return kGrowFailed;
    return 1;
}

// zeqRecvMessage's steps after the connection checks, on any byte source.
int recvFraming(zeqSession_t* sptr, zeqReadFn read, void* source, ErrorCodeFn errorCode) {
    u_char raw[kHeaderSize];
    memset(raw, 0, sizeof raw);
    int rc = readFully(read, source, raw, kHeaderSize);
    if (rc == 0) {
        if (zeq_session_verbose)
            fprintf(stderr, "zeqRecvMessage: SSL shutdown during wirehdr read\n");
        ++zeqStats.inErrors;
        return -1;
    }
    if (rc < 0) {
        if (zeq_session_verbose)
            fprintf(stderr, "zeqRecvMessage: SSL read error, %d\n", errorCode(source, rc));
        ++zeqStats.inErrors;
        return -1;
    }
    zeqWireHdr_t hdr;
    memcpy(&hdr, raw, sizeof hdr);

    // Each field is read as terminated text within its own width.
    char version[sizeof hdr.zeqVersion + 1] = {};
    memcpy(version, hdr.zeqVersion, sizeof hdr.zeqVersion);
    sptr->zeqVersion = static_cast<int>(vz::readLeadingInt(version));
    if (sptr->zeqVersion != 1) {
        ++zeqStats.inErrors;
        return -1;
    }
    char lenText[sizeof hdr.msgLenStr + 1] = {};
    memcpy(lenText, hdr.msgLenStr, sizeof hdr.msgLenStr);
    long long msgLen = vz::readLeadingInt(lenText);

    // The peer's name replaces ours, so that replies carry it back.
    memcpy(sptr->authenUser, hdr.authenUser, sizeof hdr.authenUser);
    sptr->authenUser[sizeof hdr.authenUser] = '\0';

    // The caller's limit, before any byte of the body is read.
    if (sptr->maxMessage > 0 && msgLen > sptr->maxMessage) {
        ++zeqStats.inErrors;
        fprintf(
            stderr,
            "zeqRecvMessage: message of %lld bytes refused, larger than the limit of %lld bytes\n",
            msgLen, sptr->maxMessage);
        return -1;
    }
    // Twelve digits can name far more than an int holds; the buffer needs
    // the length plus 2 without wrapping.
    if (msgLen > INT_MAX - 2) {
        ++zeqStats.inErrors;
        fprintf(stderr, "zeqRecvMessage: bad message length\n");
        return -1;
    }
    const int len = static_cast<int>(msgLen);

    // The NUL after the body must fit too, hence "not below".
    if (len >= sptr->recvBufSize && zeq_session_verbose)
        fprintf(stderr, "zeqRecvMessage: need more space!\n");

    // A length of 0 or less is a stream that ended before its body.
    rc = len > 0 ? readBody(sptr, read, source, len) : 0;
    if (rc == kGrowFailed) return -1;  // no buffer: no message, no counter
    if (rc == 0) {
        ++zeqStats.inErrors;
        fprintf(stderr, "zeqRecvMessage: shutdown during SSL read of msg\n");
        return -1;
    }
    if (rc < 0) {
        if (zeq_session_verbose)
            fprintf(stderr, "zeqRecvMessage: SSL read error, %d\n", errorCode(source, rc));
        ++zeqStats.inErrors;
        return -1;
    }
    sptr->recvBuf[len] = '\0';
    zeqStats.inBytes += static_cast<uint64_t>(static_cast<int64_t>(len));
    ++zeqStats.inMessages;
    return len;
}

bool growSendBuf(zeqSession_t* s, int size) {
    return resizeBuffer(&s->sendBuf, &s->sendBufSize, size);
}

// Encodes pdu into the send buffer, growing it once to exactly what the
// encoder asks for, and sends it; shared by the two error responses.
// `who` names the operation in the messages.
int sendErrorPdu(zeqSession_t* s, zeqPdu_t* pdu, const char* who, bool countFailure) {
    int needed = 0;
    int ret = buildZeqMessage(pdu, s->sendBuf, s->sendBufSize, &needed);
    if (ret < 0 && needed > 0) {
        if (!growSendBuf(s, needed)) {
            fprintf(stderr, "%s: send realloc failed\n", who);
            return -1;
        }
        needed = 0;
        ret = buildZeqMessage(pdu, s->sendBuf, s->sendBufSize, &needed);
    }
    if (ret < 0 || ret > s->sendBufSize) {
        if (countFailure) {
            fprintf(stderr, "%s: buildZeqMessage failed\n", who);
            ++zeqStats.outErrors;
        } else {
            fprintf(stderr, "%s: send failed\n", who);
        }
        return -1;
    }
    if (zeqSendMessage(s, s->sendBuf, ret) < 0) return -1;
    zeqStats.outTotalReqVars += pdu->numberVariables;
    return 1;
}

// Copies a reply value into a caller buffer of max bytes: valueStrLen
// characters, never more than max - 1 and never past the text itself,
// always terminated.
void copyValue(char* dst, int max, const zeqVariable_t* v) {
    size_t n = v->valueStrLen > 0 ? static_cast<size_t>(v->valueStrLen) : 0;
    size_t have;
    const char* text = vz::valueText(v, &have);
    if (n > have) n = have;
    if (n > static_cast<size_t>(max - 1)) n = static_cast<size_t>(max - 1);
    memcpy(dst, text, n);
    dst[n] = '\0';
}

// Chains vars[0..n) into a get request.
void getRequest(zeqPdu_t* pdu, zeqVariable_t* vars, int n) {
    memset(pdu, 0, sizeof *pdu);
    pdu->msgType = GetRequest;
    pdu->messageID = static_cast<int64_t>(time(nullptr));
    pdu->errorStatus = noError;
    for (int i = 0; i + 1 < n; ++i) vars[i].next = &vars[i + 1];
    pdu->varList = &vars[0];
    pdu->varListTail = &vars[n - 1];
    pdu->numberVariables = static_cast<u_int>(n);
}

// Encodes s into the session's send buffer (growing it once, to the
// encoder's size plus 2), sends it and counts it; `who` names the
// transaction in the messages. 1 sent, -1 not built, -2 not sent.
int sendRequest(zeqSession_t* sptr, zeqPdu_t* s, const char* who) {
    int needed = 0;
    int ret = buildZeqMessage(s, sptr->sendBuf, sptr->sendBufSize, &needed);
    // One retry into a buffer of the encoder's size plus 2; a size that
    // cannot have 2 added is a document that cannot be built.
    if (ret < 0 && needed > 0 && needed <= INT_MAX - 2) {
        if (!growSendBuf(sptr, needed + 2)) {
            fprintf(stderr, "%s: send realloc failed\n", who);
            return -1;
        }
        needed = 0;
        ret = buildZeqMessage(s, sptr->sendBuf, sptr->sendBufSize, &needed);
    }
    if (ret < 0 || ret > sptr->sendBufSize) {
        fprintf(stderr, "%s: build failed failed\n", who);
        return -1;
    }
    if (zeqSendMessage(sptr, sptr->sendBuf, ret) < 0) return -2;
    zeqStats.outTotalReqVars += s->numberVariables;
    countType(&TypeCounters::out, s->msgType);
    return 1;
}

// Decodes the len bytes just received into r and counts the message by
// the type decoded, also when decoding failed part way.
int decodeReply(zeqSession_t* sptr, int len, zeqPdu_t* r) {
    int ret = parseZeqMessage(sptr->recvBuf, len, r);
    if (ret < 0)
        fprintf(stderr, "failed to parse:\n%s\n", vz::receivedForLog(sptr->recvBuf, len).c_str());
    countType(&TypeCounters::in, r->msgType);
    return ret;
}

// The peer as text for messages: 192.0.2.1:5270, or [2001:db8::1]:5270.
const char* peerText(const zeqSession_t* s, char* buf, size_t size) {
    char addr[INET6_ADDRSTRLEN] = "?";
    unsigned port = ntohs(s->remPort);
    if (s->remAddrLen > 0 && s->remAddr.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&s->remAddr);
        inet_ntop(AF_INET6, &in6->sin6_addr, addr, sizeof addr);
        snprintf(buf, size, "[%s]:%u", addr, port);
        return buf;
    }
    in_addr a;
    a.s_addr = s->remIp;
    inet_ntop(AF_INET, &a, addr, sizeof addr);
    snprintf(buf, size, "%s:%u", addr, port);
    return buf;
}

// True when name fits a field of `width` bytes whole; otherwise says so.
bool fitsField(const char* what, const char* name, size_t width) {
    size_t len = strlen(name);
    if (len < width) return true;
    fprintf(stderr, "zeqSelectAllRows: %s name of %zu characters, longer than %zu\n", what, len,
            width - 1);
    return false;
}

// The reply's variables in list order, when there are exactly n of them.
bool replyVariables(const zeqPdu_t* r, zeqVariable_t** out, int n) {
    int count = 0;
    for (zeqVariable_t* v = r->varList; v != nullptr; v = v->next) {
        if (count == n) return false;
        out[count++] = v;
    }
    return count == n && r->numberVariables == static_cast<u_int>(n);
}

}  // namespace

// ---- Session object and connection set-up -----------------------------------

zeqSession_t* newZeqSession(u_int ipaddr, u_short port, int sock, int flags,
                            const char* authenUser) {
    auto* s = static_cast<zeqSession_t*>(calloc(1, sizeof(zeqSession_t)));
    if (s == nullptr) {
        perror("malloc of zeq session failed");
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

zeqSession_t* newZeqSessionConnect(u_int ipaddr, u_short port, const char* authenUser) {
    return connectNewSession(ipaddr, port, -1, false, authenUser);
}

zeqSession_t* newZeqSessionConnectTimeout(u_int ipaddr, u_short port, int timeout,
                                          const char* authenUser) {
    return connectNewSession(ipaddr, port, timeout, true, authenUser);
}

int zeqConnectSession(zeqSession_t* sptr) {
    if (sptr == nullptr) return -1;
    clearFailure();
    // The TLS object of an earlier connection is tied to the old socket.
    releaseTls(sptr);
    closeSocket(sptr);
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
        fprintf(stderr, "zeqConnectSession: failed to get tcp socket\n");
        return -1;
    }
    if (!byAddress && bind_tcp_socket(sptr->sockfd, 0, 0, 0) < 0) {
        noteSystemFailure(errno);
        return -1;
    }
    int rc = byAddress ? connect_tcp_socket_addr(sptr->sockfd, addr, sptr->remAddrLen)
                       : connect_tcp_socket(sptr->sockfd, sptr->remIp, sptr->remPort);
    if (rc < 0) {
        noteSystemFailure(errno);
        fprintf(stderr, "zeqConnectSession: failed to connect\n");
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

// ---- Wire framing ---------------------------------------------------------------

int zeqSendMessage(zeqSession_t* sptr, u_char* buf, int buflen) {
    if (sptr == nullptr || buf == nullptr || buflen < kMinBody) return -1;
    if (!(sptr->flags & ZEQ_SESSION_CONNECTED)) {
        if (zeq_session_verbose) fprintf(stderr, "zeqSendMessage: not connected\n");
        return -1;
    }
    if (sptr->sockfd < 0) {
        if (zeq_session_verbose) fprintf(stderr, "zeqSendMessage: no socket\n");
        return -1;
    }
    if (sptr->ssl == nullptr) {
        if (zeq_session_verbose) fprintf(stderr, "zeqSendMessage: no SSL connection\n");
        return -1;
    }

    // Every field is NUL-padded text; the version sent is always 1, and the
    // user name is cut to 15 characters so that its field stays terminated.
    zeqWireHdr_t hdr;
    memset(&hdr, 0, sizeof hdr);
    hdr.zeqVersion[0] = '1';
    snprintf(hdr.msgLenStr, sizeof hdr.msgLenStr, "%d", buflen);
    const char* user = sptr->authenUser[0] != '\0' ? sptr->authenUser : "zeqUser";
    memcpy(hdr.authenUser, user, strnlen(user, sizeof hdr.authenUser - 1));

    // The context leaves partial writes off: a positive result is the
    // whole block.
    bool timedOut = false;
    if (writeWithin(sptr, &hdr, kHeaderSize, &timedOut) <= 0) {
        if (zeq_session_verbose)
            fprintf(stderr, "zeqSendMessage: send wirehdr failed, %d\n", errno);
        noteWriteFailure(sptr, timedOut);
        ++zeqStats.outErrors;
        return -1;
    }
    if (writeWithin(sptr, buf, buflen, &timedOut) <= 0) {
        noteWriteFailure(sptr, timedOut);
        ++zeqStats.outErrors;
        if (zeq_session_verbose) fprintf(stderr, "zeqSendMessage: send failed, %d\n", errno);
        return -1;
    }
    zeqStats.outBytes += static_cast<uint64_t>(static_cast<int64_t>(buflen));
    ++zeqStats.outMessages;
    sptr->lastActivity = time(nullptr);
    return 1;
}

int zeqRecvMessage(zeqSession_t* sptr) {
    if (sptr == nullptr) return -1;
    if (!(sptr->flags & ZEQ_SESSION_CONNECTED)) {
        if (zeq_session_verbose) fprintf(stderr, "zeqRecvMessage: not connected\n");
        return -1;
    }
    if (sptr->sockfd < 0) {
        if (zeq_session_verbose) fprintf(stderr, "zeqRecvMessage: no socket\n");
        return -1;
    }
    if (sptr->ssl == nullptr) {
        if (zeq_session_verbose) fprintf(stderr, "zeqRecvMessage: no SSL connection\n");
        return -1;
    }

    clearFailure();
    SslSource source{sptr};
    int len = recvFraming(sptr, SslSource::read, &source, SslSource::errorCode);
    // Under TLS 1.3 a peer that refuses our certificate can only say so with
    // an alert after the handshake: it ends the first read. Every read clears
    // the error queue first, so only the read that failed can have left one.
    if (len < 0 && source.timedOut)
        noteTimeout("complete message");
    else if (len < 0)
        noteTlsFailure(sptr->ssl, len, true);
    return len;
}

int zeqRecvMessageFrom(zeqSession_t* sptr, zeqReadFn readFn, void* source) {
    if (sptr == nullptr || readFn == nullptr) return -1;
    return recvFraming(sptr, readFn, source, [](void*, int rc) { return rc; });
}

// ---- Request/reply transactions --------------------------------------------------

int zeqSendQueryReceiveReply(zeqSession_t* sptr, zeqPdu_t* s, zeqPdu_t* r) {
    if (sptr == nullptr || s == nullptr || r == nullptr) return -1;
    if (!zeqIsSessionConnected(sptr) || sptr->sockfd < 0) return -1;

    int ret = sendRequest(sptr, s, "zeqSendQueryReceiveReply");
    if (ret < 0) return ret;

    // Whatever arrives next is the reply: the protocol has no matching.
    ret = zeqRecvMessage(sptr);
    if (ret < 0) {
        fprintf(stderr, "zeqSendQueryReceiveReply: zeqRecvMessage from 0x%x failed\n", sptr->remIp);
        return -1;
    }
    return decodeReply(sptr, ret, r);
}

int zeqSendQueryReceiveResponse(zeqSession_t* sptr, zeqPdu_t* s, zeqPdu_t* r, int* skipped,
                                zeqMessageType_t* lastSkipped) {
    if (sptr == nullptr || s == nullptr || r == nullptr) return -1;
    if (!zeqIsSessionConnected(sptr) || sptr->sockfd < 0) return -1;
    if (skipped != nullptr) *skipped = 0;

    int ret = sendRequest(sptr, s, "zeqSendQueryReceiveResponse");
    if (ret < 0) return ret;

    // Each turn needs a message from the peer; the session's deadline, when
    // set, bounds them all.
    for (int count = 1;; ++count) {
        ret = zeqRecvMessage(sptr);
        if (ret < 0) {
            char peer[INET6_ADDRSTRLEN + 8];
            fprintf(stderr, "zeqSendQueryReceiveResponse: zeqRecvMessage from %s failed\n",
                    peerText(sptr, peer, sizeof peer));
            return -1;
        }
        ret = decodeReply(sptr, ret, r);
        if (ret < 0 || r->msgType == Response) return ret;
        if (skipped != nullptr) *skipped = count;
        if (lastSkipped != nullptr) *lastSkipped = r->msgType;
        zeqPduCleanup(r);
        memset(r, 0, sizeof *r);
    }
}

int zeqSelectAllRows(zeqSession_t* sptr, const char* mib, const char* table,
                     const char* const* columns, int ncolumns, zeqPdu_t* r, int* skipped,
                     zeqMessageType_t* lastSkipped) {
    if (sptr == nullptr || mib == nullptr || table == nullptr || columns == nullptr ||
        ncolumns < 1 || r == nullptr)
        return -1;
    zeqPdu_t q;
    memset(&q, 0, sizeof q);
    // A cut name would ask for another table or column than the caller's.
    if (!fitsField("MIB", mib, sizeof q.tableMib) || !fitsField("table", table, sizeof q.tableName))
        return -1;
    for (int i = 0; i < ncolumns; ++i) {
        if (columns[i] == nullptr) return -1;
        if (!fitsField("column", columns[i], sizeof q.varList->varName.objName)) return -1;
    }
    if (!zeqIsSessionConnected(sptr)) return -1;

    std::unique_ptr<zeqVariable_t[]> vars(new (std::nothrow) zeqVariable_t[ncolumns]);
    if (!vars) return -1;
    for (int i = 0; i < ncolumns; ++i) zeqInitVariable(&vars[i], mib, columns[i]);
    getRequest(&q, vars.get(), ncolumns);
    q.msgType = SelectTableRequest;
    vz::copyCut(q.tableMib, mib);
    vz::copyCut(q.tableName, table);
    vz::copyCut(q.tableKey, "*");
    q.maxRows = 0;
    return zeqSendQueryReceiveResponse(sptr, &q, r, skipped, lastSkipped);
}

int zeqTransaction(zeqSession_t* sptr, zeqPdu_t* s, zeqPdu_t* r) {
    return zeqSendQueryReceiveReply(sptr, s, r);
}

int zeqSendQueryReceiveReplyXml(zeqSession_t* sptr, u_char* sbuf, int slen, u_char** rbuf,
                                int* maxrlen) {
    if (sptr == nullptr || sbuf == nullptr || rbuf == nullptr || maxrlen == nullptr) return -1;
    if (!(sptr->flags & ZEQ_SESSION_CONNECTED)) {
        fprintf(stderr, "zeqSendQueryReceiveReply: not connected\n");
        return -1;
    }
    if (sptr->sockfd < 0) {
        fprintf(stderr, "zeqSendQueryReceiveReply: no socket\n");
        return -1;
    }
    if (zeqSendMessage(sptr, sbuf, slen) < 0) return -1;
    int len = zeqRecvMessage(sptr);
    if (len < 0) {
        fprintf(stderr, "zeqSendQueryReceiveReplyXml: zeqRecvMessage from 0x%x failed\n",
                sptr->remIp);
        return -1;
    }
    // zeqRecvMessage keeps len + 2 within int, so len + 1 cannot wrap.
    if (*rbuf == nullptr || *maxrlen < len + 1) {
        u_char* grown = static_cast<u_char*>(realloc(*rbuf, static_cast<size_t>(len) + 2));
        if (grown == nullptr) {
            fprintf(stderr, "zeqSendQueryReceiveReplyXml: recv realloc failed\n");
            return -1;
        }
        *rbuf = grown;
        *maxrlen = len + 2;
    }
    memcpy(*rbuf, sptr->recvBuf, static_cast<size_t>(len));
    (*rbuf)[len] = '\0';
    return 1;
}

// ---- Peer information queries ----------------------------------------------------

int zeqGetPeerPluginList(zeqSession_t* sptr, char* pluginlist, int max) {
    if (sptr == nullptr || pluginlist == nullptr || max < 5) return -1;
    pluginlist[0] = '\0';
    if (!zeqIsSessionConnected(sptr)) return -1;

    zeqVariable_t var;
    zeqInitVariable(&var, "core", "pluginDescr");
    zeqPdu_t s;
    getRequest(&s, &var, 1);
    s.msgType = SelectTableRequest;
    vz::copyCut(s.tableMib, "core");
    vz::copyCut(s.tableName, "pluginTable");
    vz::copyCut(s.tableKey, "*");
    s.maxRows = 0;

    zeqPdu_t r;
    memset(&r, 0, sizeof r);
    ReplyGuard release(&r);
    int ret = zeqSendQueryReceiveReply(sptr, &s, &r);
    if (r.errorStatus != noError || r.numberVariables < 1) return ret;

    // One row per variable, "name,version" shown as "name version", rows
    // joined by commas, all cut to the caller's buffer.
    int used = 0;
    for (zeqVariable_t* v = r.varList; v != nullptr; v = v->next) {
        size_t len;
        const char* text = vz::valueText(v, &len);
        size_t room = static_cast<size_t>(max - 1 - used);
        size_t n = len < room ? len : room;
        memcpy(pluginlist + used, text, n);
        if (char* comma = static_cast<char*>(memchr(pluginlist + used, ',', n))) *comma = ' ';
        used += static_cast<int>(n);
        pluginlist[used] = '\0';
        if (v->next != nullptr && used + 2 <= max) {
            pluginlist[used++] = ',';
            pluginlist[used] = '\0';
        }
    }
    return ret;
}

int zeqGetPeerInfo(zeqSession_t* sptr, char* vers, char* descr, char* sysUptime, char* port,
                   char* homedir, int max) {
    if (sptr == nullptr || vers == nullptr || descr == nullptr || sysUptime == nullptr ||
        port == nullptr || homedir == nullptr || max < 5)
        return -1;
    if (!zeqIsSessionConnected(sptr)) return -1;

    constexpr int kCount = 5;
    std::unique_ptr<zeqVariable_t[]> vars(new (std::nothrow) zeqVariable_t[kCount]);
    if (!vars) return -1;
    static const char* const kObjects[kCount] = {"sysDescr", "zivuVersion", "sysUpTimeStr",
                                                 "zivuHomeDir", "zivuPort"};
    for (int i = 0; i < kCount; ++i) zeqInitVariable(&vars[i], "core", kObjects[i]);
    zeqPdu_t s;
    getRequest(&s, vars.get(), kCount);

    zeqPdu_t r;
    memset(&r, 0, sizeof r);
    ReplyGuard release(&r);
    int ret = zeqSendQueryReceiveReply(sptr, &s, &r);
    descr[0] = vers[0] = sysUptime[0] = homedir[0] = port[0] = '\0';
    zeqVariable_t* got[kCount];
    if (r.errorStatus == noError && replyVariables(&r, got, kCount)) {
        // By position, in the order asked for; names are not compared.
        char* outs[kCount] = {descr, vers, sysUptime, homedir, port};
        for (int i = 0; i < kCount; ++i) copyValue(outs[i], max, got[i]);
    }
    return ret;
}

int zeqGetPeerVersion(zeqSession_t* sptr, char* vers, char* sysDescr, int max) {
    if (sptr == nullptr || vers == nullptr || sysDescr == nullptr || max < 5) return -1;
    if (!zeqIsSessionConnected(sptr)) return -1;

    zeqVariable_t vars[2];
    zeqInitVariable(&vars[0], "core", "sysDescr");
    zeqInitVariable(&vars[1], "core", "zivuVersion");
    zeqPdu_t s;
    getRequest(&s, vars, 2);
    vers[0] = '\0';
    sysDescr[0] = '\0';

    zeqPdu_t r;
    memset(&r, 0, sizeof r);
    ReplyGuard release(&r);
    int ret = zeqSendQueryReceiveReply(sptr, &s, &r);
    zeqVariable_t* got[2];
    if (r.errorStatus == noError && replyVariables(&r, got, 2)) {
        copyValue(sysDescr, max, got[0]);
        copyValue(vers, max, got[1]);
    }
    return ret;
}

// The sized questions: one get request of core variables, asked
// with zeqSendQueryReceiveResponse, each value copied into its own buffer.
namespace {

struct Output {
    char* buf;
    int max;
};

int askCore(zeqSession_t* sptr, const char* const* objects, const Output* outs, int n) {
    for (int i = 0; i < n; ++i)
        if (outs[i].buf == nullptr || outs[i].max < 5) return -1;
    if (sptr == nullptr || !zeqIsSessionConnected(sptr)) return -1;

    std::unique_ptr<zeqVariable_t[]> vars(new (std::nothrow) zeqVariable_t[n]);
    if (!vars) return -1;
    for (int i = 0; i < n; ++i) zeqInitVariable(&vars[i], "core", objects[i]);
    zeqPdu_t s;
    getRequest(&s, vars.get(), n);
    for (int i = 0; i < n; ++i) outs[i].buf[0] = '\0';

    zeqPdu_t r;
    memset(&r, 0, sizeof r);
    ReplyGuard release(&r);
    int ret = zeqSendQueryReceiveResponse(sptr, &s, &r, nullptr, nullptr);
    std::unique_ptr<zeqVariable_t*[]> got(new (std::nothrow) zeqVariable_t*[n]);
    if (ret == 1 && got && r.errorStatus == noError && replyVariables(&r, got.get(), n)) {
        for (int i = 0; i < n; ++i) copyValue(outs[i].buf, outs[i].max, got[i]);
    }
    return ret;
}

}  // namespace

int zeqGetPeerVersionSized(zeqSession_t* sptr, char* vers, int versMax, char* descr, int descrMax) {
    static const char* const kObjects[] = {"sysDescr", "zivuVersion"};
    const Output outs[] = {{descr, descrMax}, {vers, versMax}};
    return askCore(sptr, kObjects, outs, 2);
}

int zeqGetPeerInfoSized(zeqSession_t* sptr, char* vers, int versMax, char* descr, int descrMax,
                        char* sysUptime, int uptimeMax, char* port, int portMax, char* homedir,
                        int homedirMax) {
    static const char* const kObjects[] = {"sysDescr", "zivuVersion", "sysUpTimeStr", "zivuHomeDir",
                                           "zivuPort"};
    const Output outs[] = {{descr, descrMax},
                           {vers, versMax},
                           {sysUptime, uptimeMax},
                           {homedir, homedirMax},
                           {port, portMax}};
    return askCore(sptr, kObjects, outs, 5);
}

// ---- Error responses ----------------------------------------------------------

int zeqSendErrorResponseFatal(zeqSession_t* sptr, int64_t messageID, zeqErrorStatus_t error,
                              u_int errorIndex) {
    if (sptr == nullptr || error == noError || !zeqIsSessionConnected(sptr)) return -1;
    zeqPdu_t pdu;
    memset(&pdu, 0, sizeof pdu);
    pdu.msgType = Response;
    pdu.messageID = messageID;
    pdu.errorStatus = error;
    pdu.errorIndex = errorIndex;
    return sendErrorPdu(sptr, &pdu, "zeqSendErrorResponseFatal", false);
}

int zeqSendErrorResponse(zeqSession_t* sptr, zeqPdu_t* in, zeqErrorStatus_t error, int errorIndex) {
    if (sptr == nullptr || in == nullptr || error == noError || !zeqIsSessionConnected(sptr))
        return -1;
    in->errorStatus = error;
    in->errorIndex = static_cast<u_int>(errorIndex);
    return sendErrorPdu(sptr, in, "zeqSendErrorResponse", true);
}
