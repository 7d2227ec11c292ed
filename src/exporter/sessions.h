// Kept sessions: one TLS session per (target, user), open between scrapes.
// A scrape leases the session of its target and user; the lease is the
// session's own lock, so two scrapes of one target take turns on it and
// never interleave their transactions, while scrapes of other targets go on:
// no lock is held across a connect or a transaction except that one.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "zeq/zeq_session.h"

namespace vzexp {

// Labels looked up in other tables of one agent (a lookup's column, by row
// key), kept for the lookup's cache time while the session lasts. They are
// dropped when the agent's uptime goes backwards: it restarted, and its rows
// may be others now.
class LookupCache {
public:
    using Values = std::unordered_map<std::string, std::string>;  // row key -> text
    // fresh: the values of name fetched less than ttlMs before nowMs, or null.
    const Values* fresh(const std::string& name, long long nowMs, long long ttlMs) const;
    void put(const std::string& name, long long nowMs, Values values);
    // sawUptime: the agent's uptime in seconds now (-1: not known); the
    // cache is emptied when it is below the one seen before.
    void sawUptime(long long seconds);
    void clear() {
        entries_.clear();
        uptime_ = -1;
    }
    bool empty() const { return entries_.empty(); }

private:
    struct Entry {
        long long fetchedMs = 0;
        Values values;
    };
    std::unordered_map<std::string, Entry> entries_;
    long long uptime_ = -1;
};

// uptimeSeconds: the agent's sysUpTime text ("3 days, 04:05:06", "0 days,
// 00:00:07") in seconds; -1 when it reads otherwise.
long long uptimeSeconds(const std::string& text);

// One kept session and what was learnt from its agent.
struct KeptSession {
    std::timed_mutex use;  // held by the scrape that leases it
    zeqSession_t* session = nullptr;
    long long lastUsedMs = 0;        // vz::monotonicMs() of the last lease's end
    unsigned long long lastUse = 0;  // the pool's count of leases ended, at its last
    bool haveInfo = false;           // descr and version asked on this connection
    std::string descr, version;
    LookupCache lookups;  // emptied with every new connection
    // The generation of the TLS context the session was made with
    // (SessionPool::Tls).
    unsigned long long generation = 0;
    // The end of the agent's certificate (seconds since the epoch), read at
    // the handshake; 0 when unknown.
    long long agentCertNotAfter = 0;
};

class SessionPool;

// The lease of one kept session; returns it to the pool when destroyed.
class Lease {
public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    explicit operator bool() const { return slot_ != nullptr; }
    KeptSession* operator->() const { return slot_.get(); }
    // adopt: the lease's session is now s (connected by the caller with the
    // TLS context of generation); counts it as open.
    void adopt(zeqSession_t* s, unsigned long long generation);
    // drop: closes the session (it failed, or its state is unknown).
    void drop();

private:
    friend class SessionPool;
    SessionPool* pool_ = nullptr;
    std::shared_ptr<KeptSession> slot_;
};

class SessionPool {
public:
    // The TLS context that sessions are made with, whole: a reload puts
    // another in its place while connects go on with the one they took.
    // The generation grows whenever the credentials change.
    struct Tls {
        std::shared_ptr<SSL_CTX> ctx;
        unsigned long long generation = 0;
    };

    ~SessionPool() { closeAll(); }
    // tls: the context to connect with now (the caller's copy keeps it
    // alive for as long as it needs it).
    Tls tls() const;
    // setTls: sessions are made with ctx from now on. With retire (the
    // credentials changed), every session made with an earlier context is
    // closed and never used again: the idle ones now, one leased now when
    // its lease ends. Returns how many were closed now.
    int setTls(std::shared_ptr<SSL_CTX> ctx, bool retire);
    // lease: the kept session of (host, port, user), waiting for a scrape
    // that holds it until deadlineMs at most; an empty lease when the wait
    // ran out. The lease's session is null when none is open.
    Lease lease(const std::string& host, int port, const std::string& user, long long deadlineMs);
    // closeIdle: closes the sessions not used for idleMs (skipping those
    // leased now); returns how many were closed.
    int closeIdle(long long nowMs, long long idleMs);
    // closeUnusedUsers: closes the sessions, not leased now, of users not in
    // users (the modules that named them changed); returns how many.
    int closeUnusedUsers(const std::set<std::string>& users);
    // closeAll: closes every session not leased now.
    void closeAll();
    long long open() const { return open_.load(); }
    // handshakes: sessions made (adopted) in this pool since it was made.
    unsigned long long handshakes() const { return handshakes_.load(); }
    // setMax: at most max sessions kept; a lease that would need one more
    // closes the least recently used idle one first (onEvict called for each).
    void setMax(int max, std::function<void()> onEvict) {
        max_ = max;
        onEvict_ = std::move(onEvict);
    }

private:
    friend class Lease;
    std::mutex mapLock_;  // guards slots_ only; never held across any I/O
    std::map<std::string, std::shared_ptr<KeptSession>> slots_;
    std::atomic<long long> open_{0};
    std::atomic<unsigned long long> handshakes_{0};
    mutable std::mutex tlsLock_;  // guards tls_; held only to copy or replace it
    Tls tls_;
    // Sessions of an older generation are closed when their lease ends.
    std::atomic<unsigned long long> oldestKept_{0};
    bool stale(const KeptSession& k) const {
        return k.session != nullptr && k.generation < oldestKept_.load();
    }
    // Orders the sessions by their last use, which milliseconds cannot: two
    // scrapes of kept sessions may end within the same one.
    std::atomic<unsigned long long> leasesEnded_{0};
    int max_ = 0;  // 0: no limit
    std::function<void()> onEvict_;
    // evictFor: when max_ sessions are open, closes the least recently used
    // idle one other than keep.
    void evictFor(const KeptSession* keep);
    // closeHeld: closes k's session, which must be open; the caller holds k.use.
    void closeHeld(KeptSession& k);
};

}  // namespace vzexp
