/*
 * Drives one request and its answer over a session's TLS connection from an event loop.
 * loopRequest builds a shared Request, puts header plus document in its outgoing buffer, makes the
 * socket non-blocking, watches it for writability and arms a deadline timer. step writes what is
 * left, then reads exactly up to the end of one message, taking the length from the header and
 * pausing in askGate when a gate is given. Once the message is whole, the buffered bytes are
 * replayed to zeqRecvMessageFrom through Buffered. finish is the one exit: the ended flag lets it
 * report at most once, and it restores blocking mode.
 */
#include "exporter/loop_request.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stddef.h>
#include <string.h>
#include <sys/epoll.h>

#include <algorithm>
#include <memory>

#include "internal/util.h"
#include "ssl/ssl_utils.h"

namespace vzexp {

namespace {

// The size of the fixed wire header in front of every body; reads aim at this count first, then at
// this count plus the announced body length.
constexpr size_t kHeader = sizeof(zeqWireHdr_t);

// Hands the buffered message to the library's framing as if it came from
// the connection.
struct Buffered {
    // Borrowed, not owned: a Buffered must not outlive the string, which here is Request::in.
    const std::string& bytes;
    size_t at = 0;
    // Hands out at most len bytes from the current position and advances it; a 100-byte buffer
    // read with len 64 gives 64, then 36, then 0.
    static int read(void* self, u_char* buf, int len) {
        auto* b = static_cast<Buffered*>(self);
        size_t n = std::min(static_cast<size_t>(len), b->bytes.size() - b->at);
        memcpy(buf, b->bytes.data() + b->at, n);
        b->at += n;
        return static_cast<int>(n);
    }
};

// Reads the current status flags and changes only O_NONBLOCK, so any other flags on the descriptor
// are kept.
void setBlocking(int fd, bool blocking) {
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

// Builds a zero-filled header holding version '1', the body length as decimal text, and the
// session's user, or zeqUser when that is empty.
std::string header(const zeqSession_t* s, size_t bodyLen) {
    zeqWireHdr_t hdr;
    memset(&hdr, 0, sizeof hdr);
    hdr.zeqVersion[0] = '1';
    // A document is far shorter than the field's twelve digits allow.
    const std::string len = std::to_string(bodyLen);
    // At most one byte less than the field is copied, so the zero fill leaves a NUL after the
    // digits; a 345-byte body gives the text 345.
    memcpy(hdr.msgLenStr, len.data(), std::min(len.size(), sizeof hdr.msgLenStr - 1));
    const char* user = s->authenUser[0] != '\0' ? s->authenUser : "zeqUser";
    // strnlen caps the name one byte short of the field, which keeps the NUL left by memset.
    memcpy(hdr.authenUser, user, strnlen(user, sizeof hdr.authenUser - 1));
    return std::string(reinterpret_cast<const char*>(&hdr), sizeof hdr);
}

// Shared through shared_ptr by the watch callback, the timer, the gate's answer and the abort, so
// it lives until the last of them lets go.
struct Request : std::enable_shared_from_this<Request> {
    EventLoop& loop;
    zeqSession_t* s;
    std::string out, in;
    // Bytes of out that SSL_write has already taken; sending resumes from here after a partial
    // write or a wait.
    size_t sent = 0;
    long long bodyLen = -1;  // once the header is in
    ReplyDone done;
    BodyGate gate;
    EventLoop::TimerId timer = 0;
    bool ended = false;
    bool paused = false;  // waiting for the gate's word on the body

    Request(EventLoop& l, zeqSession_t* session, ReplyDone d)
        : loop(l), s(session), done(std::move(d)) {}

    // A timer, the abort and a late gate answer can each call this; only the first one reports.
    // While paused the socket is already unwatched. done is moved out before it runs.
    void finish(int len, int kind, std::string text) {
        if (ended) return;
        ended = true;
        loop.cancel(timer);
        if (!paused) loop.unwatch(s->sockfd);
        setBlocking(s->sockfd, true);
        ReplyDone d = std::move(done);
        d(len, ExchangeFailure{kind, std::move(text)});
    }

    // A TLS call that did not complete: wait for its direction, or fail.
    void blocked(int r, const char* ended) {
        // WANT_READ and WANT_WRITE point the watch at the direction TLS needs next; any other
        // result ends the request, with the TLS layer's text when it gives one, else the caller's
        // phrase.
        switch (SSL_get_error(s->ssl, r)) {
            case SSL_ERROR_WANT_READ:
                return loop.change(s->sockfd, EPOLLIN);
            case SSL_ERROR_WANT_WRITE:
                return loop.change(s->sockfd, EPOLLOUT);
            default: {
                char text[256] = "";
                int kind = describe_tls_failure(s->ssl, r, text, sizeof text);
                finish(-1, kind == TLS_FAILURE_ALERT ? ZEQ_FAILURE_ALERT : ZEQ_FAILURE_NONE,
                       text[0] ? text : ended);
            }
        }
    }

    // Reading stops until the gate has decided; the bytes the socket goes
    // on giving wait there.
    void askGate() {
        // paused is set before unwatching, so finish does not unwatch the socket a second time.
        paused = true;
        loop.unwatch(s->sockfd);
        // The gate is moved out and cleared, so it is asked at most once per request.
        BodyGate g = std::move(gate);
        gate = nullptr;
        auto self = shared_from_this();
        // The decision callback holds a strong reference, so the Request stays alive until the
        // gate answers; an answer that comes after the deadline or the abort is ignored.
        g(bodyLen, [self](const ExchangeFailure* refused) {
            if (self->ended || !self->paused) return;
            if (refused != nullptr) return self->finish(-1, refused->kind, refused->text);
            self->paused = false;
            // Writable at once: the body, part of which the TLS layer may
            // hold already, is read in the next round.
            if (!self->loop.watch(self->s->sockfd, EPOLLOUT, [self](uint32_t) { self->step(); }))
                self->finish(-1, ZEQ_FAILURE_NONE, strerror(errno));
        });
    }

    void step() {
        while (sent < out.size()) {
            ERR_clear_error();
            int r = SSL_write(s->ssl, out.data() + sent, static_cast<int>(out.size() - sent));
            if (r <= 0) return blocked(r, "the connection ended while the request was sent");
            sent += static_cast<size_t>(r);
        }
        // A read can want a write and the other way round; every round
        // reads until the socket has nothing more, or the message is whole:
        // never beyond it, the next message is the next request's.
        for (;;) {
            char buf[65536];
            // With 10 header bytes in and header size H, want is H-10; once a 500-byte body is
            // announced it is H+500 less what is in, so a read never reaches into the next
            // message.
            const size_t want = bodyLen < 0 ? kHeader - in.size()
                                            : kHeader + static_cast<size_t>(bodyLen) - in.size();
            ERR_clear_error();
            int r = SSL_read(s->ssl, buf, static_cast<int>(std::min(want, sizeof buf)));
            if (r <= 0)
                return blocked(r, in.empty() ? "the connection ended before the answer"
                                             : "the connection ended within the answer");
            in.append(buf, static_cast<size_t>(r));
            if (bodyLen < 0 && in.size() >= kHeader) {
                // One byte longer than the field and zeroed, so the digits are terminated even
                // when they fill the whole field.
                char lenText[sizeof(zeqWireHdr_t::msgLenStr) + 1] = {};
                memcpy(lenText, in.data() + offsetof(zeqWireHdr_t, msgLenStr),
                       sizeof(zeqWireHdr_t::msgLenStr));
                bodyLen = vz::readLeadingInt(lenText);
                // The session limit is checked before the range check, so an oversized answer is
                // reported as too large with both sizes.
                if (s->maxMessage > 0 && bodyLen > s->maxMessage)
                    return finish(-1, ZEQ_FAILURE_TOO_LARGE,
                                  "a message of " + std::to_string(bodyLen) +
                                      " bytes, larger than the limit of " +
                                      std::to_string(s->maxMessage) + " bytes");
                // Zero and negative lengths end the request, as do lengths within two of INT_MAX,
                // keeping the int passed on from overflowing.
                if (bodyLen <= 0 || bodyLen > INT_MAX - 2)
                    return finish(-1, ZEQ_FAILURE_NONE, "bad message length");
                // With a gate, reading stops right after the header; any body bytes already read
                // stay in `in`.
                if (gate) return askGate();
            }
            if (bodyLen >= 0 && in.size() >= kHeader + static_cast<size_t>(bodyLen)) {
                // The library's framing reads the whole message, header included, from `in` and
                // not from the socket.
                Buffered src{in};
                int len = zeqRecvMessageFrom(s, &Buffered::read, &src);
                if (len < 0) return finish(-1, ZEQ_FAILURE_NONE, "the answer's framing is wrong");
                s->lastActivity = time(nullptr);
                return finish(len, ZEQ_FAILURE_NONE, "");
            }
        }
    }
};

}  // namespace

LoopAbort loopRequest(EventLoop& loop, zeqSession_t* s, std::string doc, long long deadlineMs,
                      ReplyDone done, BodyGate gate) {
    auto q = std::make_shared<Request>(loop, s, std::move(done));
    q->gate = std::move(gate);
    // The abort holds only a weak reference: it neither keeps a request alive nor touches one that
    // is gone.
    std::weak_ptr<Request> weak = q;
    LoopAbort abort = [weak] {
        if (auto held = weak.lock()) held->finish(-1, ZEQ_FAILURE_CANCELLED, "broken off");
    };
    // An empty doc leaves out empty, so step goes straight to reading.
    if (!doc.empty()) q->out = header(s, doc.size()) + doc;
    setBlocking(s->sockfd, false);
    if (!loop.watch(s->sockfd, EPOLLOUT, [q](uint32_t) { q->step(); })) {
        std::string why = strerror(errno);
        // The failure is posted and not reported now, so done never runs within this call; no
        // timer is armed on this path.
        loop.post([q, why] { q->finish(-1, ZEQ_FAILURE_NONE, why); });
        return abort;
    }
    q->timer = loop.at(deadlineMs, [q] {
        // The timer has already fired, so its id is cleared before finish cancels it.
        q->timer = 0;
        q->finish(-1, ZEQ_FAILURE_TIMEOUT,
                  q->sent < q->out.size() ? "no room to send the request before the deadline"
                                          : "no answer before the deadline");
    });
    return abort;
}

}  // namespace vzexp
