// Breaking off a connect or an exchange from another thread. A switch is an
// eventfd, which a connect in progress polls beside its sockets, and the
// sockets of the sessions tied to it, which firing shuts down: a blocked
// TLS call on such a socket returns at once, as when the peer has gone.
//
// Firing and starting a step cannot miss each other: a step puts its socket
// in the switch's list and then looks at the flag, firing sets the flag and
// then shuts down what is in the list; one of the two sees the other.
#include <errno.h>
#include <stdint.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "zeq/session_internal.h"
#include "zeq/zeq_session.h"

struct zeqCancel {
    int fd = -1;  // readable once fired
    std::atomic<bool> fired{false};
    std::mutex lock;           // guards sockets
    std::vector<int> sockets;  // of the sessions tied now, one entry per session
};

namespace vz::session {

bool cancelled(const zeqSession_t* s) {
    return s->cancel != nullptr && s->cancel->fired.load();
}

int cancelDescriptor(const zeqCancel_t* c) {
    return c != nullptr ? c->fd : -1;
}

void watchSocket(zeqSession_t* s) {
    if (s->cancel == nullptr || s->sockfd < 0) return;
    std::lock_guard<std::mutex> g(s->cancel->lock);
    s->cancel->sockets.push_back(s->sockfd);
}

void unwatchSocket(zeqSession_t* s) {
    if (s->cancel == nullptr || s->sockfd < 0) return;
    std::lock_guard<std::mutex> g(s->cancel->lock);
    auto& v = s->cancel->sockets;
    auto it = std::find(v.begin(), v.end(), s->sockfd);
    if (it != v.end()) v.erase(it);
}

}  // namespace vz::session

using namespace vz::session;

zeqCancel_t* zeqCancelNew(void) {
    auto* c = new (std::nothrow) zeqCancel();
    if (c == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    c->fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (c->fd < 0) {
        int err = errno;
        delete c;
        errno = err;
        return nullptr;
    }
    return c;
}

int zeqCancelFire(zeqCancel_t* c) {
    if (c == nullptr) return -1;
    if (c->fired.exchange(true)) return 1;
    // Stays readable: the counter is never read back.
    uint64_t one = 1;
    ssize_t ignored = write(c->fd, &one, sizeof one);
    (void)ignored;
    std::lock_guard<std::mutex> g(c->lock);
    for (int fd : c->sockets) shutdown(fd, SHUT_RDWR);
    return 1;
}

int zeqCancelFired(const zeqCancel_t* c) {
    return c != nullptr && c->fired.load() ? 1 : 0;
}

int zeqCancelDescriptor(const zeqCancel_t* c) {
    return cancelDescriptor(c);
}

void zeqCancelFree(zeqCancel_t* c) {
    if (c == nullptr) return;
    close(c->fd);
    delete c;
}

int zeqSessionSetCancel(zeqSession_t* sptr, zeqCancel_t* c) {
    if (sptr == nullptr) return -1;
    if (sptr->cancel == c) return 1;
    unwatchSocket(sptr);
    sptr->cancel = c;
    watchSocket(sptr);
    return 1;
}
