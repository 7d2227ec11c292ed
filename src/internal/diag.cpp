#include "internal/diag.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// The sink and its argument change together: one record, swapped whole.
struct Sink {
    vzDiagnosticSink fn;
    void* arg;
};

std::atomic<const Sink*> currentSink{nullptr};
thread_local const void* currentContext = nullptr;

}  // namespace

void vzSetDiagnosticSink(vzDiagnosticSink sink, void* arg) {
    // A record replaced may still be in use by another thread's write, so
    // none is ever freed; they stay listed (a program sets its sink once or
    // twice), never destroyed, not even at exit.
    static std::mutex lock;
    static auto* records = new std::vector<std::unique_ptr<Sink>>();
    const Sink* next = nullptr;
    if (sink != nullptr) {
        std::lock_guard<std::mutex> g(lock);
        records->push_back(std::make_unique<Sink>(Sink{sink, arg}));
        next = records->back().get();
    }
    currentSink.store(next, std::memory_order_release);
}

const void* vzSetDiagnosticContext(const void* context) {
    const void* previous = currentContext;
    currentContext = context;
    return previous;
}

namespace vz {

void diagWrite(const char* text, size_t len) {
    const Sink* sink = currentSink.load(std::memory_order_acquire);
    if (sink == nullptr) {
        fwrite(text, 1, len, stderr);
        return;
    }
    sink->fn(sink->arg, currentContext, text, len);
}

void diagf(const char* format, ...) {
    char small[512];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(small, sizeof small, format, ap);
    va_end(ap);
    if (n < 0) return;
    if (static_cast<size_t>(n) < sizeof small) {
        diagWrite(small, static_cast<size_t>(n));
        return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    va_start(ap, format);
    vsnprintf(big.data(), big.size(), format, ap);
    va_end(ap);
    diagWrite(big.data(), static_cast<size_t>(n));
}

void diagErrno(const char* what) {
    const int err = errno;
    if (what != nullptr && *what)
        diagf("%s: %s\n", what, strerror(err));
    else
        diagf("%s\n", strerror(err));
    errno = err;
}

}  // namespace vz
