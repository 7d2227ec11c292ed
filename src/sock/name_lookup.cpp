// Name lookups by a deadline. getaddrinfo cannot be given a time limit nor
// interrupted, and a resolver that never answers holds its caller for as
// long as resolv.conf's retries last (10 s and more). So a name is looked up
// on a detached thread of its own, and the caller waits for it only until
// its deadline. The thread and the caller share one record; whoever is
// last lets go of it, and the thread frees an answer nobody waits for any
// more. A resolver that hangs for everyone would otherwise leave a thread
// behind every scrape: the number still running is bounded.
#include <errno.h>
#include <netdb.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "internal/util.h"
#include "sock/socklib.h"

namespace {

// Lookups whose thread has not ended, abandoned ones included. A plain
// atomic: threads still running at exit may touch it after static
// destructors have run.
std::atomic<int> running{0};

struct PendingLookup {
    std::string host;
    u_short port = 0;

    std::mutex lock;
    std::condition_variable answered;
    bool finished = false;   // the thread has filed its answer
    bool abandoned = false;  // the caller gave up; the answer is the thread's to free
    int rc = 0;
    int sysErr = 0;  // errno for EAI_SYSTEM
    addrinfo* list = nullptr;
};

void fill(char* why, int whyLen, const char* text) {
    if (why != nullptr && whyLen > 0) std::snprintf(why, static_cast<size_t>(whyLen), "%s", text);
}

// The resolver's words for its error code.
void resolverWords(char* why, int whyLen, int rc, int sysErr) {
    fill(why, whyLen, rc == EAI_SYSTEM ? std::strerror(sysErr) : gai_strerror(rc));
}

void* lookupThread(void* arg) {
    // The caller's reference, handed over at the start; dropped at the end.
    std::unique_ptr<std::shared_ptr<PendingLookup>> hold(
        static_cast<std::shared_ptr<PendingLookup>*>(arg));
    PendingLookup& p = **hold;
    addrinfo* found = nullptr;
    int rc = lookup_tcp_addresses(p.host.c_str(), p.port, &found);
    int sysErr = errno;
    bool kept = false;
    {
        std::lock_guard<std::mutex> g(p.lock);
        if (!p.abandoned) {
            p.rc = rc;
            p.sysErr = sysErr;
            p.list = found;
            p.finished = true;
            kept = true;
        }
    }
    if (kept)
        p.answered.notify_one();
    else if (found != nullptr)
        freeaddrinfo(found);  // the caller went away: nobody else will
    hold.reset();
    running.fetch_sub(1);
    return nullptr;
}

// Takes one of the running places; false when all are taken.
bool takePlace() {
    int n = running.load();
    do {
        if (n >= SOCK_MAX_RUNNING_LOOKUPS) return false;
    } while (!running.compare_exchange_weak(n, n + 1));
    return true;
}

// Starts the detached thread with every signal blocked, so that signals
// keep going to the threads that wait for them. 0 or the error number.
int startThread(const std::shared_ptr<PendingLookup>& p) {
    auto* ref = new (std::nothrow) std::shared_ptr<PendingLookup>(p);
    if (ref == nullptr) return ENOMEM;
    pthread_attr_t attr;
    int err = pthread_attr_init(&attr);
    if (err != 0) {
        delete ref;
        return err;
    }
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_t thread;
    err = pthread_create(&thread, &attr, lookupThread, ref);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    if (err != 0) delete ref;
    return err;
}

// An address written as one needs no resolver: 0 with the list, EAI_NONAME
// for a name, or another error of the conversion.
int numericAddress(const char* host, u_short port, addrinfo** list) {
    addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    char service[8];
    std::snprintf(service, sizeof(service), "%u", static_cast<unsigned>(ntohs(port)));
    return getaddrinfo(host, service, &hints, list);
}

}  // namespace

int lookup_tcp_addresses_by(const char* host, u_short port, long long deadlineMs,
                            struct addrinfo** list, char* why, int whyLen) {
    fill(why, whyLen, "");
    if (list == nullptr) {
        fill(why, whyLen, "nowhere to put the addresses");
        return SOCK_LOOKUP_FAILED;
    }
    *list = nullptr;
    if (host == nullptr || host[0] == '\0') {
        resolverWords(why, whyLen, EAI_NONAME, 0);
        return SOCK_LOOKUP_FAILED;
    }
    int rc = numericAddress(host, port, list);
    if (rc == 0) return SOCK_LOOKUP_OK;
    *list = nullptr;
    if (rc != EAI_NONAME) {
        resolverWords(why, whyLen, rc, errno);
        return SOCK_LOOKUP_FAILED;
    }
    if (vz::monotonicMs() >= deadlineMs) {
        fill(why, whyLen, "no time left for the name lookup");
        return SOCK_LOOKUP_TIMEOUT;
    }
    if (!takePlace()) {
        fill(why, whyLen, "too many name lookups still running");
        return SOCK_LOOKUP_BUSY;
    }
    std::shared_ptr<PendingLookup> p;
    try {
        p = std::make_shared<PendingLookup>();
        p->host = host;
    } catch (const std::bad_alloc&) {
        running.fetch_sub(1);
        fill(why, whyLen, std::strerror(ENOMEM));
        return SOCK_LOOKUP_FAILED;
    }
    p->port = port;
    if (int err = startThread(p)) {
        running.fetch_sub(1);
        char text[160];
        std::snprintf(text, sizeof text, "cannot start a name lookup: %s", std::strerror(err));
        fill(why, whyLen, text);
        return SOCK_LOOKUP_FAILED;
    }

    std::unique_lock<std::mutex> g(p->lock);
    // Woken by the answer, or at the deadline; a spurious wake-up only goes
    // round again, and each round waits for what is left.
    for (;;) {
        if (p->finished) break;
        long long left = deadlineMs - vz::monotonicMs();
        if (left <= 0) break;
        p->answered.wait_for(g, std::chrono::milliseconds(left));
    }
    if (!p->finished) {
        p->abandoned = true;
        fill(why, whyLen, "no answer from the resolver before the deadline");
        return SOCK_LOOKUP_TIMEOUT;
    }
    if (p->rc != 0) {
        resolverWords(why, whyLen, p->rc, p->sysErr);
        return SOCK_LOOKUP_FAILED;
    }
    *list = p->list;
    p->list = nullptr;
    return SOCK_LOOKUP_OK;
}

int name_lookups_running(void) {
    return running.load();
}
