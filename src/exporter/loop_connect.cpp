/*
 * Connects a session without blocking, step by step, from an event loop. loopConnect builds the
 * session, its socket and its SSL object, then starts a non-blocking connect. It shares a Connect
 * with the descriptor watch, the deadline timer and any posted failure, while the abort it returns
 * holds only a weak reference. step first reads the TCP result through SO_ERROR, then drives
 * SSL_connect, switching the watched events to whatever the handshake wants next. finish is
 * reached by success, failure, timeout or abort. It runs once, cancelling the timer, unwatching
 * the socket and then either handing the session to done or destroying it.
 */
#include "exporter/loop_connect.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <string.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <memory>

#include "sock/socklib.h"
#include "ssl/ssl_utils.h"

namespace vzexp {

namespace {

// One connect in progress: the loop holds it through its callbacks and
// its timer; it ends (finish) exactly once.
struct Connect : std::enable_shared_from_this<Connect> {
    EventLoop& loop;
    // The session being built; finish sets it to null once it has been handed over or destroyed.
    zeqSession_t* s = nullptr;
    long long deadlineMs;
    ConnectDone done;
    EventLoop::TimerId timer = 0;
    // ended guards finish, and tcpDone tells step the TCP connect already succeeded.
    bool tcpDone = false, ended = false;

    Connect(EventLoop& l, long long deadline, ConnectDone d)
        : loop(l), deadlineMs(deadline), done(std::move(d)) {}
    // A loop destroyed with the connect in progress takes it along.
    ~Connect() {
        // Non-null only when finish never ran.
        if (s != nullptr) destroyZeqSession(s);
    }
    Connect(const Connect&) = delete;
    Connect& operator=(const Connect&) = delete;

    void finish(bool ok, int kind, std::string text) {
        // The timer, step, an abort and a posted failure can each reach finish; only the first one
        // counts.
        if (ended) return;
        ended = true;
        loop.cancel(timer);
        // The descriptor is -1 when socket() failed, and then it was never watched.
        if (s->sockfd >= 0) loop.unwatch(s->sockfd);
        zeqSession_t* made = nullptr;
        if (ok) {
            // The library's calls on the session wait on a blocking socket.
            fcntl(s->sockfd, F_SETFL, fcntl(s->sockfd, F_GETFL) & ~O_NONBLOCK);
            made = s;
        } else {
            destroyZeqSession(s);
        }
        s = nullptr;
        ExchangeFailure why{kind, std::move(text)};
        // done is moved into a local so it lives through the call on its own, and the Connect no
        // longer holds it.
        ConnectDone d = std::move(done);
        d(made, why);
    }

    void tlsFailed(int ret) {
        char text[256] = "";
        int kind;
        // Failure categories are mapped to session failure kinds; anything unclassified counts as
        // a plain TLS failure.
        switch (describe_tls_failure(s->ssl, ret, text, sizeof text)) {
            case TLS_FAILURE_PEER_CERT:
                kind = ZEQ_FAILURE_PEER_CERT;
                break;
            case TLS_FAILURE_CERT_ALERT:
                kind = ZEQ_FAILURE_REFUSED_CERT;
                break;
            case TLS_FAILURE_ALERT:
                kind = ZEQ_FAILURE_ALERT;
                break;
            default:
                kind = ZEQ_FAILURE_TLS;
                if (!text[0]) snprintf(text, sizeof text, "the connection ended in the handshake");
                break;
        }
        finish(false, kind, text);
    }

    void step(uint32_t events) {
        if (!tcpDone) {
            int err = 0;
            socklen_t len = sizeof err;
            // SO_ERROR carries the outcome of the non-blocking connect; if getsockopt itself
            // fails, its errno is used instead.
            if (getsockopt(s->sockfd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
            // An error or hang-up event with no recorded error still counts as a refused
            // connection.
            if (err == 0 && (events & (EPOLLERR | EPOLLHUP)) != 0) err = ECONNREFUSED;
            if (err != 0) return finish(false, ZEQ_FAILURE_CONNECT, strerror(err));
            tcpDone = true;
            set_tcp_no_delay(s->sockfd);
            s->flags |= ZEQ_SESSION_CONNECTED;
        }
        // The OpenSSL error queue is cleared so SSL_get_error judges only this call.
        ERR_clear_error();
        int ret = SSL_connect(s->ssl);
        if (ret > 0) {
            if (check_certificate(s) < 0) {
                const char* text = "";
                zeqSessionFailure(&text);
                return finish(false, ZEQ_FAILURE_PEER_CERT,
                              text && *text ? text : "the agent's certificate did not verify");
            }
            return finish(true, ZEQ_FAILURE_NONE, "");
        }
        switch (SSL_get_error(s->ssl, ret)) {
            case SSL_ERROR_WANT_READ:
                // The handshake reruns on the next readiness, and tcpDone skips the TCP check.
                loop.change(s->sockfd, EPOLLIN);
                return;
            case SSL_ERROR_WANT_WRITE:
                loop.change(s->sockfd, EPOLLOUT);
                return;
            default:
                return tlsFailed(ret);
        }
    }
};

}  // namespace

LoopAbort loopConnect(EventLoop& loop, const struct sockaddr_storage& addr, socklen_t addrLen,
                      const std::string& user, SSL_CTX* tlsCtx, long long deadlineMs,
                      ConnectDone done) {
    auto c = std::make_shared<Connect>(loop, deadlineMs, std::move(done));
    std::weak_ptr<Connect> weak = c;
    // A weak reference, so the abort never keeps the connect alive. Once s is null it does
    // nothing.
    LoopAbort abort = [weak] {
        if (auto held = weak.lock(); held && held->s != nullptr)
            held->finish(false, ZEQ_FAILURE_CANCELLED, "broken off");
    };
    // Every outcome, a failure at once included, reaches done from the loop.
    auto fail = [&](int kind, std::string text) {
        // The lambda holds c, so the Connect lives until finish runs on the loop.
        loop.post([c, kind, text] { c->finish(false, kind, text); });
        return abort;
    };
    c->s = newZeqSession(0, 0, -1, ZEQ_SESSION_OUTGOING, user.c_str());
    if (c->s == nullptr) {
        // finish needs a session, so done is moved out and called directly from a posted task.
        auto gone = std::make_shared<ConnectDone>(std::move(c->done));
        c->ended = true;
        loop.post([gone] { (*gone)(nullptr, {ZEQ_FAILURE_CONNECT, "out of memory"}); });
        return abort;
    }
    zeqSession_t* s = c->s;
    memcpy(&s->remAddr, &addr, addrLen);
    s->remAddrLen = addrLen;
    s->deadlineMs = deadlineMs;
    SSL_CTX* from = tlsCtx != nullptr ? tlsCtx : ctx;
    if (from == nullptr) return fail(ZEQ_FAILURE_TLS, "no TLS context");
    if (tlsCtx != nullptr) {
        // The session keeps its own reference to the caller's context.
        SSL_CTX_up_ref(tlsCtx);
        s->tlsCtx = tlsCtx;
    }
    s->sockfd = socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s->sockfd < 0) return fail(ZEQ_FAILURE_CONNECT, strerror(errno));
    s->ssl = SSL_new(from);
    // BIO_NOCLOSE keeps the BIO from closing the descriptor when it is freed.
    s->sbio = s->ssl ? BIO_new_socket(s->sockfd, BIO_NOCLOSE) : nullptr;
    if (s->sbio == nullptr) return fail(ZEQ_FAILURE_TLS, "cannot make the TLS object");
    SSL_set_bio(s->ssl, s->sbio, s->sbio);
    SSL_set_connect_state(s->ssl);
    // EINPROGRESS is the usual non-blocking result; completion shows up as writability.
    if (connect(s->sockfd, reinterpret_cast<const struct sockaddr*>(&addr), addrLen) != 0 &&
        errno != EINPROGRESS)
        return fail(ZEQ_FAILURE_CONNECT, strerror(errno));
    if (!loop.watch(s->sockfd, EPOLLOUT, [c](uint32_t ev) { c->step(ev); }))
        return fail(ZEQ_FAILURE_CONNECT, strerror(errno));
    // The timer's message names the step that was still open when the deadline passed.
    c->timer = loop.at(deadlineMs, [c] {
        // Cleared first so that finish does not cancel a timer that has already fired.
        c->timer = 0;
        c->finish(false, ZEQ_FAILURE_TIMEOUT,
                  c->tcpDone ? "no TLS handshake before the deadline"
                             : "no TCP connection before the deadline");
    });
    return abort;
}

}  // namespace vzexp
