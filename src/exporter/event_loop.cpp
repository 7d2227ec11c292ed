/*
 * Implements the event loop with one epoll descriptor that watches the registered descriptors and
 * an eventfd, which post and stop write to so a waiting round wakes up. Each round picks its wait
 * from posted work, a pending stop and the nearest timer deadline, then runs ready descriptor
 * callbacks, then due timers, then posted functions, in that order. files_ gives each watch a
 * generation so that readiness gathered for a descriptor unwatched or rewatched in the same round
 * is skipped. timers_ orders ids by deadline, and timerFns_ owns the functions.
 */
#include "exporter/event_loop.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "internal/util.h"

namespace vzexp {

// If either descriptor cannot be made, the eventfd is not registered, and ok() reports the
// failure.
EventLoop::EventLoop() {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (ep_ >= 0 && wake_ >= 0) {
        struct epoll_event ev = {};
        ev.events = EPOLLIN;
        ev.data.fd = wake_;
        epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev);
    }
}

EventLoop::~EventLoop() {
    if (wake_ >= 0) close(wake_);
    if (ep_ >= 0) close(ep_);
}

bool EventLoop::watch(int fd, uint32_t events, FileCallback cb) {
    struct epoll_event ev = {};
    ev.events = events;
    ev.data.fd = fd;
    if (epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
    // Each watch takes a new generation, so readiness gathered for an earlier watch of the same
    // number is not delivered to this callback.
    files_[fd] = {events, std::move(cb), ++generations_};
    return true;
}

void EventLoop::change(int fd, uint32_t events) {
    auto it = files_.find(fd);
    // An unknown descriptor, or an unchanged event set, makes no epoll_ctl call.
    if (it == files_.end() || it->second.events == events) return;
    it->second.events = events;
    struct epoll_event ev = {};
    ev.events = events;
    ev.data.fd = fd;
    epoll_ctl(ep_, EPOLL_CTL_MOD, fd, &ev);
}

void EventLoop::unwatch(int fd) {
    if (files_.erase(fd) == 0) return;
    epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
}

EventLoop::TimerId EventLoop::at(long long atMs, std::function<void()> fn) {
    TimerId id = nextTimer_++;
    timers_.emplace(atMs, id);
    // The deadline is kept with the function so that cancel can find the timer's entry in timers_
    // through equal_range.
    timerFns_.emplace(id, std::make_pair(atMs, std::move(fn)));
    return id;
}

void EventLoop::cancel(TimerId id) {
    auto it = timerFns_.find(id);
    if (it == timerFns_.end()) return;
    auto [from, to] = timers_.equal_range(it->second.first);
    for (auto t = from; t != to; ++t)
        if (t->second == id) {
            timers_.erase(t);
            break;
        }
    timerFns_.erase(it);
}

void EventLoop::post(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> g(postLock_);
        posted_.push_back(std::move(fn));
    }
    uint64_t one = 1;
    // Many posts before a round raise the eventfd counter but wake the loop only once; the read in
    // runOnce resets the counter.
    ssize_t ignored = write(wake_, &one, sizeof one);
    (void)ignored;
}

void EventLoop::stop() {
    {
        std::lock_guard<std::mutex> g(postLock_);
        stopping_ = true;
    }
    uint64_t one = 1;
    ssize_t ignored = write(wake_, &one, sizeof one);
    (void)ignored;
}

void EventLoop::run() {
    for (;;) {
        {
            std::lock_guard<std::mutex> g(postLock_);
            if (stopping_) {
                // The flag is cleared so that run can be called again later.
                stopping_ = false;
                return;
            }
        }
        runOnce(-1);
    }
}

void EventLoop::runOnce(int maxWaitMs) {
    int wait = maxWaitMs;
    {
        std::lock_guard<std::mutex> g(postLock_);
        // Posted work or a pending stop makes the round poll without waiting.
        if (!posted_.empty() || stopping_) wait = 0;
    }
    if (!timers_.empty()) {
        long long left = std::max(0LL, timers_.begin()->first - vz::monotonicMs());
        // A wait of -1 with a timer 250 ms ahead waits 250 ms; a timer hours ahead waits at most
        // 60000 ms, and the next round works out the wait again.
        if (wait < 0 || left < wait) wait = static_cast<int>(std::min(left, 60000LL));
    }
    struct epoll_event ready[256];
    int n = epoll_wait(ep_, ready, 256, wait);
    // On any failure other than EINTR, no descriptor is handled, but due timers and posted work
    // still run.
    if (n < 0 && errno != EINTR) n = 0;
    // Gathered first, called after: a callback may unwatch another
    // descriptor of this round, or close it and have its number reused.
    std::vector<std::pair<int, std::pair<uint32_t, uint64_t>>> calls;
    for (int i = 0; i < n; ++i) {
        int fd = ready[i].data.fd;
        if (fd == wake_) {
            uint64_t count;
            ssize_t ignored = read(wake_, &count, sizeof count);
            (void)ignored;
            continue;
        }
        auto it = files_.find(fd);
        const uint32_t events = ready[i].events;
        if (it != files_.end()) calls.push_back({fd, {events, it->second.generation}});
    }
    for (const auto& [fd, what] : calls) {
        auto it = files_.find(fd);
        if (it == files_.end() || it->second.generation != what.second) continue;
        FileCallback cb = it->second.cb;  // the callback may unwatch itself
        cb(what.first);
    }
    const long long now = vz::monotonicMs();
    // Each timer is taken out of both maps before it runs, so its callback may cancel timers or
    // add new ones; a new timer whose deadline has already passed runs in this same loop.
    while (!timers_.empty() && timers_.begin()->first <= now) {
        TimerId id = timers_.begin()->second;
        timers_.erase(timers_.begin());
        auto it = timerFns_.find(id);
        std::function<void()> fn = std::move(it->second.second);
        timerFns_.erase(it);
        fn();
    }
    std::vector<std::function<void()>> posted;
    {
        std::lock_guard<std::mutex> g(postLock_);
        // The list is swapped out under the lock so that the functions run without it held;
        // anything they post runs in the next round.
        posted.swap(posted_);
    }
    for (auto& fn : posted) fn();
}

}  // namespace vzexp
