// Stackful fibers: a scrape's logic written as plain calls runs on a stack
// of its own, and gives its thread back wherever it waits (a connect, an
// answer, a busy session), to be resumed by the event loop when the wait is
// over. Thousands of scrapes in flight then cost a stack each (mostly
// untouched, mapped on demand), not a thread each.
//
// A fiber belongs to the thread that first resumes it and is only ever
// resumed there. The thread's per-scrape state (the diagnostics' context,
// the answer budget's hold) is the fiber's own while it runs: saved when it
// suspends, put back when it resumes.
#pragma once

#include <stddef.h>
#include <ucontext.h>

#include <functional>

namespace vzexp {

class AnswerHold;

class Fiber {
public:
    // Usable stack of each fiber, beside one guard page below it that stops
    // an overflow with a fault instead of running into other memory.
#if defined(__SANITIZE_ADDRESS__)
    static constexpr size_t kStackBytes = 1024 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    static constexpr size_t kStackBytes = 1024 * 1024;
#else
    static constexpr size_t kStackBytes = 256 * 1024;
#endif
#else
    static constexpr size_t kStackBytes = 256 * 1024;
#endif

    // Fiber: body runs on the fiber's stack once resume is called. ok()
    // false when no stack could be mapped.
    explicit Fiber(std::function<void()> body, size_t stackBytes = kStackBytes);
    // ~Fiber: gives the stack back (kept for the thread's next fibers, or
    // unmapped); the fiber must not be running, and one that
    // is suspended is dropped without its body ending (nothing on its stack
    // is destroyed).
    ~Fiber();
    Fiber(const Fiber&) = delete;
    Fiber& operator=(const Fiber&) = delete;

    bool ok() const {
        return map_ != nullptr;
    }
    // resume: runs the fiber on the calling thread until it suspends or its
    // body returns. Not from within a fiber.
    void resume();
    bool finished() const {
        return finished_;
    }

    // suspend: from within a fiber, back to the resume that ran it.
    static void suspend();
    // current: the fiber running on the calling thread; null outside one.
    static Fiber* current();
    // stacks: fibers of the process that hold a stack now (stacks kept for
    // reuse by a thread are not counted).
    static long long stacks();

private:
    static void entry(unsigned hi, unsigned lo);

    std::function<void()> body_;
    void* map_ = nullptr;
    size_t mapBytes_ = 0;
    char* stack_ = nullptr;  // the usable part, above the guard page
    size_t stackBytes_ = 0;
    ucontext_t ctx_{}, caller_{};
    bool started_ = false, running_ = false, finished_ = false;
    // The thread's per-scrape state while the fiber is suspended.
    const void* diagContext_ = nullptr;
    AnswerHold* hold_ = nullptr;
    // The resuming thread's stack, for the address sanitizer's bookkeeping.
    const void* callerBottom_ = nullptr;
    size_t callerSize_ = 0;
};

}  // namespace vzexp
