// Open files: what the process may hold against what its limits ask for.
// Every kept session holds a socket, every HTTP connection one more, and a
// probe in flight may hold another (a name lookup, or a new session while
// every kept one is busy); the rest (the listening socket, files read on a
// reload, the TLS library's) comes out of a fixed spare.
#pragma once

#include <string>

namespace vzexp {

constexpr long long kSpareOpenFiles = 64;
// Fewer HTTP connections than this and Prometheus would queue its scrapes.
constexpr unsigned kLeastConnections = 16;

// raiseOpenFileLimit: raises the soft RLIMIT_NOFILE to the hard limit (as Go
// programs do at start) and returns the soft limit now in force; -1 when it
// cannot be read. An unlimited hard limit is taken as the kernel's most.
long long raiseOpenFileLimit();

struct OpenFilePlan {
    int sessionMax = 0;
    int maxRequests = 0;
    unsigned connections = 0;
    bool lowered = false;  // some value not given explicitly was lowered to fit
};

// requestsAllowed: the probes in flight that limit open files allow beside
// sessionMax kept sessions, when --web.max-requests is not given: each
// holds its HTTP connection and its cancel switch (a scrape waiting on an
// agent holds no thread), and memoryBytes (0: unknown) bounds them too, at
// perScrapeBytes each. 0 when the limit leaves too little for more than the
// fixed default (which planOpenFiles then lowers).
long long requestsAllowed(long long limit, int sessionMax, long long memoryBytes,
                          long long perScrapeBytes);
// Connections beside the probes in flight, for /metrics and the rest.
constexpr unsigned kOtherConnections = 64;

// planOpenFiles: fits sessions + requests + connections + kSpareOpenFiles
// within limit. Values given explicitly (sessionsGiven, requestsGiven) stay
// as they are; the others are lowered in proportion to one another (to 1,
// connections to kLeastConnections, at least). True with out filled, or
// false with error holding one line that names the flag that asks too much
// and what the limit allows.
bool planOpenFiles(long long limit, int sessionMax, bool sessionsGiven, int maxRequests,
                   bool requestsGiven, unsigned connections, OpenFilePlan& out, std::string& error);

}  // namespace vzexp
