#include "exporter/fiber.h"

#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <vector>

#include "exporter/answer_budget.h"
#include "exporter/log.h"
#include "internal/diag.h"

#if defined(__SANITIZE_ADDRESS__)
#define VZ_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VZ_FIBER_ASAN 1
#endif
#endif
#ifdef VZ_FIBER_ASAN
#include <dlfcn.h>
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace vzexp {

namespace {

thread_local Fiber* tCurrent = nullptr;
std::atomic<long long> tStacks{0};

#ifdef VZ_FIBER_ASAN
// The sanitizer's own swapcontext warns once on standard error that it may
// be wrong, and clears the shadow of the stack it switches to; every switch
// here is announced to it instead (start/finish_switch_fiber), so the C
// library's is called directly.
int switchContext(ucontext_t* from, const ucontext_t* to) {
    using Swap = int (*)(ucontext_t*, const ucontext_t*);
    static const Swap real = [] {
        void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
        void* fn = libc != nullptr ? dlsym(libc, "swapcontext") : nullptr;
        return fn != nullptr ? reinterpret_cast<Swap>(fn) : &swapcontext;
    }();
    return real(from, to);
}
#else
int switchContext(ucontext_t* from, const ucontext_t* to) {
    return swapcontext(from, to);
}
#endif

}  // namespace

// Stacks given back by ended fibers, kept by each thread for its next ones:
// mapping and unmapping a stack for every scrape costs more than the scrape
// (an unmap makes the kernel flush every other core's view of the process).
// A thread keeps at most kKeptStacks; the rest are unmapped.
constexpr size_t kKeptStacks = 64;
struct KeptStacks {
    struct Stack {
        void* map;
        size_t bytes;
    };
    std::vector<Stack> free;
    ~KeptStacks();
};
thread_local KeptStacks tKept;
// Set once the thread's kept stacks are gone (it is ending): a fiber ended
// after that unmaps its stack.
thread_local bool tKeptGone = false;
KeptStacks::~KeptStacks() {
    for (const Stack& k : free) munmap(k.map, k.bytes);
    tKeptGone = true;
}

Fiber::Fiber(std::function<void()> body, size_t stackBytes) : body_(std::move(body)) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    stackBytes_ = (stackBytes + page - 1) / page * page;
    mapBytes_ = stackBytes_ + page;
    void* m = nullptr;
    for (size_t i = tKeptGone ? 0 : tKept.free.size(); i-- > 0;) {
        if (tKept.free[i].bytes != mapBytes_) continue;
        m = tKept.free[i].map;
        tKept.free.erase(tKept.free.begin() + static_cast<std::ptrdiff_t>(i));
        break;
    }
    if (m == nullptr) {
        m = mmap(nullptr, mapBytes_, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
        if (m == MAP_FAILED) return;
        // The stack grows down: the guard is the lowest page.
        if (mprotect(m, page, PROT_NONE) != 0) {
            munmap(m, mapBytes_);
            return;
        }
    }
    map_ = m;
    stack_ = static_cast<char*>(m) + page;
    ++tStacks;
}

Fiber::~Fiber() {
    if (map_ == nullptr) return;
#ifdef VZ_FIBER_ASAN
    // Frames left on it must not poison the next use of this memory.
    ASAN_UNPOISON_MEMORY_REGION(stack_, stackBytes_);
#endif
    if (!tKeptGone && tKept.free.size() < kKeptStacks)
        tKept.free.push_back({map_, mapBytes_});
    else
        munmap(map_, mapBytes_);
    --tStacks;
}

void Fiber::entry(unsigned hi, unsigned lo) {
    auto* f = reinterpret_cast<Fiber*>((static_cast<uintptr_t>(hi) << 32) | lo);
#ifdef VZ_FIBER_ASAN
    __sanitizer_finish_switch_fiber(nullptr, &f->callerBottom_, &f->callerSize_);
#endif
    try {
        f->body_();
    } catch (...) {
        // Nothing may unwind past the fiber's first frame.
        logLine(LogLevel::error, "a scrape ended with an exception", {});
    }
    f->body_ = nullptr;
    f->finished_ = true;
#ifdef VZ_FIBER_ASAN
    // Null: this stack is left for good.
    __sanitizer_start_switch_fiber(nullptr, f->callerBottom_, f->callerSize_);
#endif
    // Returns into caller_ through uc_link.
}

void Fiber::resume() {
    if (map_ == nullptr || finished_ || running_) return;
    if (!started_) {
        started_ = true;
        getcontext(&ctx_);
        ctx_.uc_stack.ss_sp = stack_;
        ctx_.uc_stack.ss_size = stackBytes_;
        ctx_.uc_link = &caller_;
        const auto self = reinterpret_cast<uintptr_t>(this);
        makecontext(&ctx_, reinterpret_cast<void (*)()>(&Fiber::entry), 2,
                    static_cast<unsigned>(self >> 32), static_cast<unsigned>(self & 0xffffffffu));
    }
    Fiber* outer = tCurrent;
    tCurrent = this;
    running_ = true;
    const void* diag = vzSetDiagnosticContext(diagContext_);
    AnswerHold* hold = swapCurrentHold(hold_);
#ifdef VZ_FIBER_ASAN
    void* fake = nullptr;
    __sanitizer_start_switch_fiber(&fake, stack_, stackBytes_);
#endif
    switchContext(&caller_, &ctx_);
#ifdef VZ_FIBER_ASAN
    __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
    diagContext_ = vzSetDiagnosticContext(diag);
    hold_ = swapCurrentHold(hold);
    running_ = false;
    tCurrent = outer;
}

void Fiber::suspend() {
    Fiber* f = tCurrent;
    if (f == nullptr) return;
#ifdef VZ_FIBER_ASAN
    void* fake = nullptr;
    __sanitizer_start_switch_fiber(&fake, f->callerBottom_, f->callerSize_);
#endif
    switchContext(&f->ctx_, &f->caller_);
#ifdef VZ_FIBER_ASAN
    __sanitizer_finish_switch_fiber(fake, &f->callerBottom_, &f->callerSize_);
#endif
}

Fiber* Fiber::current() {
    return tCurrent;
}

long long Fiber::stacks() {
    return tStacks.load();
}

}  // namespace vzexp
