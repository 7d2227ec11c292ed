// The threads that run scrapes: a few event loops (about one per core),
// each running many scrapes at once, every scrape on a fiber of its own
// that the loop resumes when what it waits for has come. A scrape waiting
// on an agent then costs a socket, a timer and a mostly untouched stack.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "exporter/event_loop.h"
#include "exporter/fiber.h"

namespace vzexp {

class ScrapeLoops {
public:
    // ScrapeLoops: starts threads loops (at least 1), each running an
    // EventLoop until the object goes.
    explicit ScrapeLoops(int threads);
    // ~ScrapeLoops: stops the loops; fibers still suspended then are dropped
    // without their bodies ending. Stop the scrapes first (break them off
    // and wait for inFlight() to reach 0).
    ~ScrapeLoops();
    ScrapeLoops(const ScrapeLoops&) = delete;
    ScrapeLoops& operator=(const ScrapeLoops&) = delete;

    // start: runs body on a new fiber on one of the loops, in turn; from any
    // thread. False when no stack could be had for it (body not run).
    bool start(std::function<void()> body);
    int threads() const { return static_cast<int>(loops_.size()); }
    // inFlight: fibers started and not yet ended.
    long long inFlight() const { return inFlight_.load(); }

    // defaultThreads: one per core the process may run on, 1 to 8.
    static int defaultThreads();

private:
    struct Loop {
        EventLoop loop;
        std::thread thread;
    };
    std::vector<std::unique_ptr<Loop>> loops_;
    std::atomic<unsigned> next_{0};
    std::atomic<long long> inFlight_{0};
};

// WorkerPool: a few threads for work that may block a while (a password's
// bcrypt check and its wait for a turn), so that no HTTP thread does.
class WorkerPool {
public:
    explicit WorkerPool(int threads);
    // ~WorkerPool: runs what was queued, then stops the threads.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    // post: fn runs on one of the threads, in the order posted.
    void post(std::function<void()> fn);

private:
    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// The waiting that code on a fiber does, fiber-aware: the fiber gives its
// loop's thread back until it is woken. Only from a fiber that a
// ScrapeLoops loop (or runFiber on a loop) runs.
namespace fiberwait {

// loop: the event loop of the calling thread, the one that resumes its
// fibers; null on a thread without one.
EventLoop* loop();
// Waker: wakes the fiber's Wait, from the loop's thread; a call while the
// fiber is not waiting makes its next wait() return at once; calls after
// the Wait is gone do nothing.
using Waker = std::function<void()>;
// Wait: the calling fiber's waiting for its wakers; wait() returns once one
// of them was called since the last return, and may be called again.
class Wait {
public:
    Wait();
    ~Wait();
    Wait(const Wait&) = delete;
    Wait& operator=(const Wait&) = delete;
    Waker waker();
    void wait();

private:
    struct State;
    std::shared_ptr<State> state_;
};
// sleepUntil: the fiber waits until atMs (vz::monotonicMs), or less when
// also is given and called meanwhile (from the loop's thread): also gets
// the waker, to keep or to call.
void sleepUntil(long long atMs, const std::function<void(Waker)>& also = nullptr);

}  // namespace fiberwait

// runFiber: resumes f on the calling loop thread (whose loop is `loop`,
// which resumes it later as its waits end); deletes it once it has ended.
// For tests and for ScrapeLoops.
void runFiber(EventLoop& loop, Fiber* f);

}  // namespace vzexp
