/*
 * Runs scrapes as fibers handed in turn to a fixed set of event-loop threads, and blocking work on
 * a queue served by worker threads. runFiber records the resuming loop in a thread-local, and a
 * Wait reads that loop and the current fiber when it is made. A waker posts the fiber's resume
 * back onto that loop. The shared State outlives the Wait, so wakers still held by timers or
 * callbacks see done and do nothing.
 */
#include "exporter/scrape_loops.h"

#include <sched.h>

#include <algorithm>

#include "exporter/log.h"
#include "internal/util.h"

namespace vzexp {

namespace {

thread_local EventLoop* tLoop = nullptr;

}  // namespace

void runFiber(EventLoop& loop, Fiber* f) {
    // The previous loop is put back afterwards, so a nested call leaves the caller's loop in
    // place.
    EventLoop* outer = tLoop;
    tLoop = &loop;
    f->resume();
    tLoop = outer;
    // A fiber that only suspended stays alive until a later runFiber resumes it.
    if (f->finished()) delete f;
}

namespace fiberwait {

EventLoop* loop() {
    return tLoop;
}

struct Wait::State {
    EventLoop* loop = nullptr;
    Fiber* fiber = nullptr;
    bool woken = false, waiting = false, done = false;
};

Wait::Wait() : state_(std::make_shared<State>()) {
    state_->loop = tLoop;
    state_->fiber = Fiber::current();
}

Wait::~Wait() {
    state_->done = true;
}

Waker Wait::waker() {
    return [st = state_] {
        // When the fiber is not yet waiting, only woken is set, and its next wait() returns
        // without suspending.
        if (st->woken || st->done) return;
        st->woken = true;
        // Resumed from the loop's round, never from within the caller's own
        // callback, which may still use what the fiber would free.
        if (st->waiting)
            st->loop->post([st] {
                if (!st->done) runFiber(*st->loop, st->fiber);
            });
    };
}

void Wait::wait() {
    // With no fiber or loop, nothing could resume it, so wait() returns at once.
    if (state_->fiber == nullptr || state_->loop == nullptr) return;
    state_->waiting = true;
    while (!state_->woken) Fiber::suspend();
    state_->waiting = false;
    // Clearing woken lets the same Wait be waited on again.
    state_->woken = false;
}

void sleepUntil(long long atMs, const std::function<void(Waker)>& also) {
    Wait w;
    EventLoop* l = tLoop;
    if (l == nullptr) return;
    EventLoop::TimerId t = l->at(atMs, w.waker());
    if (also) also(w.waker());
    w.wait();
    // The timer is cancelled in case also woke the fiber first.
    l->cancel(t);
}

}  // namespace fiberwait

ScrapeLoops::ScrapeLoops(int threads) {
    // At least one loop, so start's modulo never divides by zero.
    threads = std::max(threads, 1);
    for (int i = 0; i < threads; ++i) {
        auto l = std::make_unique<Loop>();
        EventLoop* loop = &l->loop;
        l->thread = std::thread([loop] { loop->run(); });
        loops_.push_back(std::move(l));
    }
}

ScrapeLoops::~ScrapeLoops() {
    for (auto& l : loops_) l->loop.stop();
    for (auto& l : loops_) l->thread.join();
}

bool ScrapeLoops::start(std::function<void()> body) {
    // The failure path below undoes this count.
    ++inFlight_;
    auto* f = new Fiber([this, body = std::move(body)] {
        body();
        --inFlight_;
    });
    if (!f->ok()) {
        delete f;
        --inFlight_;
        return false;
    }
    // With 3 loops, successive starts go to loops 0, 1, 2, 0.
    Loop& l = *loops_[next_++ % loops_.size()];
    EventLoop* loop = &l.loop;
    loop->post([loop, f] { runFiber(*loop, f); });
    return true;
}

WorkerPool::WorkerPool(int threads) {
    for (int i = 0; i < std::max(threads, 1); ++i)
        threads_.emplace_back([this] {
            for (;;) {
                std::function<void()> fn;
                {
                    std::unique_lock<std::mutex> g(lock_);
                    ready_.wait(g, [this] { return stopping_ || !queue_.empty(); });
                    // Once stopping is set, a thread keeps taking jobs until the queue is empty
                    // and only then returns.
                    if (queue_.empty()) return;
                    fn = std::move(queue_.front());
                    queue_.pop_front();
                }
                fn();
            }
        });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> g(lock_);
        stopping_ = true;
    }
    ready_.notify_all();
    for (std::thread& t : threads_) t.join();
}

void WorkerPool::post(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> g(lock_);
        queue_.push_back(std::move(fn));
    }
    ready_.notify_one();
}

int ScrapeLoops::defaultThreads() {
    cpu_set_t set;
    // If the affinity query fails, one core is assumed; 12 allowed cores give 8 loops.
    int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    return std::clamp(cores, 1, 8);
}

}  // namespace vzexp
