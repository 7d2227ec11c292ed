// One thread's event loop: file events (a callback per descriptor, called
// with the epoll events that came) and time events (callbacks at absolute
// deadlines of vz::monotonicMs), one epoll_wait whose timeout is the nearest
// deadline. Everything but post and stop belongs to the loop's thread;
// other threads hand it work with post, which wakes it through an eventfd.
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace vzexp {

class EventLoop {
public:
    using FileCallback = std::function<void(uint32_t events)>;
    using TimerId = uint64_t;

    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;
    // ok: false when the system gave no epoll or eventfd descriptor.
    bool ok() const { return ep_ >= 0 && wake_ >= 0; }

    // watch: calls cb with the events of fd (EPOLLIN, EPOLLOUT, ...) while
    // it is watched; false when epoll refused it. change: other events.
    // unwatch: no more calls, also none already gathered in this round.
    bool watch(int fd, uint32_t events, FileCallback cb);
    void change(int fd, uint32_t events);
    void unwatch(int fd);
    size_t watched() const { return files_.size(); }

    // at: calls fn once at atMs (vz::monotonicMs), or at the next round
    // when that has passed. cancel: not at all, when it has not run yet.
    TimerId at(long long atMs, std::function<void()> fn);
    void cancel(TimerId id);

    // post: fn runs on the loop's thread at its next round; from any thread.
    void post(std::function<void()> fn);
    // stop: run returns after the round in progress; from any thread.
    void stop();
    // run: rounds until stop. runOnce: one round, waiting at most maxWaitMs
    // (-1: until something happens) for an event.
    void run();
    void runOnce(int maxWaitMs);

private:
    int ep_ = -1, wake_ = -1;
    struct File {
        uint32_t events;
        FileCallback cb;
        uint64_t generation;  // tells a descriptor watched again from the one unwatched
    };
    std::unordered_map<int, File> files_;
    uint64_t generations_ = 0;
    std::multimap<long long, TimerId> timers_;  // by deadline
    std::unordered_map<TimerId, std::pair<long long, std::function<void()>>> timerFns_;
    TimerId nextTimer_ = 1;
    std::mutex postLock_;  // guards posted_ and stopping_
    std::vector<std::function<void()>> posted_;
    bool stopping_ = false;
};

}  // namespace vzexp
