// The libraries' diagnostic lines (sockets, TLS, codec, session) all go
// through one sink. A program that sets none keeps them on standard error,
// byte for byte as they are formatted; the exporter sets one that puts them
// into its own log, with the target and module of the scrape that caused
// them. On the C and C++ standard libraries alone, so any layer may use it.
#pragma once

#include <stddef.h>

// A sink receives each diagnostic as it was formatted: usually one line with
// its newline, sometimes several lines or a line without one. context is the
// calling thread's context (see vzSetDiagnosticContext), null when none was
// set. Called from any thread, possibly at once from several.
typedef void (*vzDiagnosticSink)(void* arg, const void* context, const char* text, size_t len);

// vzSetDiagnosticSink: process-wide; a null sink restores standard error.
// Meant to be called once at start, before other threads use the libraries.
void vzSetDiagnosticSink(vzDiagnosticSink sink, void* arg);

// vzSetDiagnosticContext: the calling thread's context, handed to the sink
// with every diagnostic the thread writes; returns the one it replaces.
// The libraries never look inside it.
const void* vzSetDiagnosticContext(const void* context);

namespace vz {

// diagWrite: hands text to the sink (standard error when none is set).
void diagWrite(const char* text, size_t len);
// diagf: printf-style, to the sink.
void diagf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// diagErrno: what perror(what) would write, to the sink; errno is read
// first and kept.
void diagErrno(const char* what);

// DiagContext: sets the thread's context for a scope, then puts back the
// one it replaced.
class DiagContext {
public:
    explicit DiagContext(const void* context) : previous_(vzSetDiagnosticContext(context)) {}
    ~DiagContext() { vzSetDiagnosticContext(previous_); }
    DiagContext(const DiagContext&) = delete;
    DiagContext& operator=(const DiagContext&) = delete;

private:
    const void* previous_;
};

}  // namespace vz
