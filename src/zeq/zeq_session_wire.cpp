// Wire framing: every message is a 32-byte text header (version, body
// length, user name) followed by its body on the session's TLS connection;
// and the process-wide counters that the framing and the transactions keep.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>

#include "internal/diag.h"
#include "internal/util.h"
#include "zeq/session_internal.h"
#include "zeq/zeq_session.h"

namespace vz::session {

namespace {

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

}  // namespace

void countType(Direction direction, zeqMessageType_t type) {
    for (const TypeCounters& c : kTypeCounters)
        if (c.type == type) count(zeqStats.*(direction == Direction::in ? c.in : c.out));
}

}  // namespace vz::session

using namespace vz::session;

namespace {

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

// A write fails when the peer has already gone: under TLS 1.3 one that
// refused our certificate just after the handshake. Its alert may still wait
// unread on the socket; read it, without waiting, to learn why.
void noteWriteFailure(zeqSession_t* s, bool timedOut) {
    clearFailure();
    if (cancelled(s)) {
        noteCancelled();
        return;
    }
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

// The failure, whatever it is, is the session's own too.
void noteWriteFailureKept(zeqSession_t* s, bool timedOut) {
    noteWriteFailure(s, timedOut);
    keepFailure(s);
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

bool resizeRecvBuf(zeqSession_t* s, int size) {
    return resizeBuffer(&s->recvBuf, &s->recvBufSize, size);
}

// The answer gate and its argument, swapped whole.
struct Gate {
    zeqAnswerGate fn;
    void* arg;
};
// A record replaced may still be read by a receive on another thread, so
// it is never freed; a program sets its gate once.
std::atomic<const Gate*> answerGate{nullptr};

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
        if (zeq_session_verbose) vz::diagf("zeqRecvMessage: SSL shutdown during wirehdr read\n");
        count(zeqStats.inErrors);
        return -1;
    }
    if (rc < 0) {
        if (zeq_session_verbose)
            vz::diagf("zeqRecvMessage: SSL read error, %d\n", errorCode(source, rc));
        count(zeqStats.inErrors);
        return -1;
    }
    zeqWireHdr_t hdr;
    memcpy(&hdr, raw, sizeof hdr);

    // Each field is read as terminated text within its own width.
    char version[sizeof hdr.zeqVersion + 1] = {};
    memcpy(version, hdr.zeqVersion, sizeof hdr.zeqVersion);
    sptr->zeqVersion = static_cast<int>(vz::readLeadingInt(version));
    if (sptr->zeqVersion != 1) {
        count(zeqStats.inErrors);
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
        count(zeqStats.inErrors);
        noteTooLarge(msgLen, sptr->maxMessage);
        vz::diagf(
            "zeqRecvMessage: message of %lld bytes refused, larger than the limit of %lld bytes\n",
            msgLen, sptr->maxMessage);
        return -1;
    }
    // Twelve digits can name far more than an int holds; the buffer needs
    // the length plus 2 without wrapping.
    if (msgLen > INT_MAX - 2) {
        count(zeqStats.inErrors);
        vz::diagf("zeqRecvMessage: bad message length\n");
        return -1;
    }
    // The program's word on memory, before the body costs any.
    if (msgLen > 0) {
        const Gate* gate = answerGate.load(std::memory_order_acquire);
        const char* why = nullptr;
        if (gate != nullptr && gate->fn(gate->arg, sptr, msgLen, &why) < 0) {
            count(zeqStats.inErrors);
            noteNoRoom(msgLen, why);
            const char* cause = "";
            zeqSessionFailure(&cause);
            vz::diagf("zeqRecvMessage: message of %lld bytes refused: %s\n", msgLen, cause);
            return -1;
        }
    }
    const int len = static_cast<int>(msgLen);

    // The NUL after the body must fit too, hence "not below".
    if (len >= sptr->recvBufSize && zeq_session_verbose)
        vz::diagf("zeqRecvMessage: need more space!\n");

    // A length of 0 or less is a stream that ended before its body.
    rc = len > 0 ? readBody(sptr, read, source, len) : 0;
    if (rc == kGrowFailed) return -1;  // no buffer: no message, no counter
    if (rc == 0) {
        count(zeqStats.inErrors);
        vz::diagf("zeqRecvMessage: shutdown during SSL read of msg\n");
        return -1;
    }
    if (rc < 0) {
        if (zeq_session_verbose)
            vz::diagf("zeqRecvMessage: SSL read error, %d\n", errorCode(source, rc));
        count(zeqStats.inErrors);
        return -1;
    }
    sptr->recvBuf[len] = '\0';
    count(zeqStats.inBytes, static_cast<uint64_t>(static_cast<int64_t>(len)));
    count(zeqStats.inMessages);
    return len;
}

}  // namespace

void zeqSetAnswerGate(zeqAnswerGate gate, void* arg) {
    answerGate.store(gate != nullptr ? new Gate{gate, arg} : nullptr, std::memory_order_release);
}

int zeqSendMessage(zeqSession_t* sptr, u_char* buf, int buflen) {
    if (sptr == nullptr) return -1;
    sptr->failureKind = ZEQ_FAILURE_NONE;
    sptr->failureText[0] = '\0';
    if (buf == nullptr || buflen < kMinBody) return -1;
    if (!connectionUsable(sptr, "zeqSendMessage", Report::verbose, true)) return -1;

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
        if (zeq_session_verbose) vz::diagf("zeqSendMessage: send wirehdr failed, %d\n", errno);
        noteWriteFailureKept(sptr, timedOut);
        count(zeqStats.outErrors);
        return -1;
    }
    if (writeWithin(sptr, buf, buflen, &timedOut) <= 0) {
        noteWriteFailureKept(sptr, timedOut);
        count(zeqStats.outErrors);
        if (zeq_session_verbose) vz::diagf("zeqSendMessage: send failed, %d\n", errno);
        return -1;
    }
    count(zeqStats.outBytes, static_cast<uint64_t>(static_cast<int64_t>(buflen)));
    count(zeqStats.outMessages);
    sptr->lastActivity = time(nullptr);
    return 1;
}

int zeqRecvMessage(zeqSession_t* sptr) {
    if (sptr == nullptr) return -1;
    sptr->failureKind = ZEQ_FAILURE_NONE;
    sptr->failureText[0] = '\0';
    if (!connectionUsable(sptr, "zeqRecvMessage", Report::verbose, true)) return -1;

    clearFailure();
    SslSource source{sptr};
    int len = recvFraming(sptr, SslSource::read, &source, SslSource::errorCode);
    // Under TLS 1.3 a peer that refuses our certificate can only say so with
    // an alert after the handshake: it ends the first read. Every read clears
    // the error queue first, so only the read that failed can have left one.
    if (len < 0 && cancelled(sptr))
        noteCancelled();
    else if (len < 0 && source.timedOut)
        noteTimeout("complete message");
    else if (len < 0 && zeqSessionFailure(nullptr) != ZEQ_FAILURE_TOO_LARGE &&
             zeqSessionFailure(nullptr) != ZEQ_FAILURE_NO_ROOM)
        noteTlsFailure(sptr->ssl, len, true);
    keepFailure(sptr);
    return len;
}

int zeqRecvMessageFrom(zeqSession_t* sptr, zeqReadFn readFn, void* source) {
    if (sptr == nullptr || readFn == nullptr) return -1;
    clearFailure();
    int len = recvFraming(sptr, readFn, source, [](void*, int rc) { return rc; });
    keepFailure(sptr);
    return len;
}
