#include "exporter/sessions.h"

#include <stdio.h>
#include <string.h>

#include <chrono>
#include <vector>

#include "internal/util.h"

namespace vzexp {

Lease::Lease(Lease&& other) noexcept : pool_(other.pool_), slot_(std::move(other.slot_)) {
    other.pool_ = nullptr;
}

Lease::~Lease() {
    if (!slot_) return;
    // Made with credentials that a reload has replaced while it was in use.
    if (pool_->stale(*slot_)) pool_->closeHeld(*slot_);
    slot_->lastUsedMs = vz::monotonicMs();
    slot_->lastUse = ++pool_->leasesEnded_;
    slot_->use.unlock();
}

void Lease::adopt(zeqSession_t* s, unsigned long long generation) {
    drop();
    if (s != nullptr) pool_->evictFor(slot_.get());
    slot_->session = s;
    slot_->generation = generation;
    slot_->haveInfo = false;
    slot_->lookups.clear();
    if (s != nullptr) {
        ++pool_->open_;
        ++pool_->handshakes_;
    }
}

const LookupCache::Values* LookupCache::fresh(const std::string& name, long long nowMs,
                                              long long ttlMs) const {
    auto it = entries_.find(name);
    if (it == entries_.end() || nowMs - it->second.fetchedMs >= ttlMs) return nullptr;
    return &it->second.values;
}

void LookupCache::put(const std::string& name, long long nowMs, Values values) {
    entries_[name] = Entry{nowMs, std::move(values)};
}

void LookupCache::sawUptime(long long seconds) {
    if (seconds < 0) return;
    if (uptime_ >= 0 && seconds < uptime_) entries_.clear();
    uptime_ = seconds;
}

long long uptimeSeconds(const std::string& text) {
    long long days = 0;
    int h = 0, m = 0, sec = 0, used = 0;
    char unit[8] = {0};
    if (sscanf(text.c_str(), "%lld %7[a-z], %d:%d:%d%n", &days, unit, &h, &m, &sec, &used) != 5 ||
        static_cast<size_t>(used) != text.size() || days < 0 || days > 10000000 ||
        (strcmp(unit, "day") != 0 && strcmp(unit, "days") != 0) || h < 0 || h > 23 || m < 0 ||
        m > 59 || sec < 0 || sec > 59)
        return -1;
    return days * 86400 + h * 3600 + m * 60 + sec;
}

void Lease::drop() {
    if (slot_->session != nullptr) pool_->closeHeld(*slot_);
}

Lease SessionPool::lease(const std::string& host, int port, const std::string& user,
                         long long deadlineMs) {
    std::string key = host;
    key.push_back('\0');
    key += std::to_string(port);
    key.push_back('\0');
    key += user;
    std::shared_ptr<KeptSession> slot;
    {
        std::lock_guard<std::mutex> g(mapLock_);
        std::shared_ptr<KeptSession>& s = slots_[key];
        if (!s) s = std::make_shared<KeptSession>();
        slot = s;
    }
    Lease l;
    long long left = deadlineMs - vz::monotonicMs();
    if (left < 0) left = 0;
    if (!slot->use.try_lock_for(std::chrono::milliseconds(left))) return l;
    // A lease that ended while a reload retired its session's credentials
    // may have left it open.
    if (stale(*slot)) closeHeld(*slot);
    l.pool_ = this;
    l.slot_ = std::move(slot);
    return l;
}

void SessionPool::evictFor(const KeptSession* keep) {
    if (max_ <= 0) return;
    // Each pass closes at most one; a few passes cover sessions that others
    // opened at the same time.
    for (int pass = 0; pass < 4 && open_.load() >= max_; ++pass) {
        std::shared_ptr<KeptSession> oldest;
        {
            std::lock_guard<std::mutex> g(mapLock_);
            for (auto& [key, k] : slots_) {
                if (k.get() == keep || !k->use.try_lock()) continue;
                if (k->session != nullptr && (!oldest || k->lastUse < oldest->lastUse)) {
                    if (oldest) oldest->use.unlock();
                    oldest = k;  // stays locked
                } else {
                    k->use.unlock();
                }
            }
        }
        if (!oldest) return;  // every other session is leased now
        closeHeld(*oldest);
        oldest->use.unlock();
        if (onEvict_) onEvict_();
    }
}

int SessionPool::closeIdle(long long nowMs, long long idleMs) {
    // Chosen under the map's lock, closed outside it: closing sends a TLS
    // close notify, which is I/O. A slot stays in the map while anyone may
    // hold it, so that a scrape never connects into a slot the pool forgot.
    std::vector<std::shared_ptr<KeptSession>> idle;
    {
        std::lock_guard<std::mutex> g(mapLock_);
        for (auto it = slots_.begin(); it != slots_.end();) {
            KeptSession& k = *it->second;
            if (!k.use.try_lock()) {
                ++it;
                continue;
            }
            if (k.session == nullptr) {
                k.use.unlock();
                if (it->second.use_count() == 1) {
                    it = slots_.erase(it);
                    continue;
                }
            } else if (nowMs - k.lastUsedMs >= idleMs) {
                idle.push_back(it->second);  // stays locked until closed below
            } else {
                k.use.unlock();
            }
            ++it;
        }
    }
    for (auto& k : idle) {
        closeHeld(*k);
        k->use.unlock();
    }
    return static_cast<int>(idle.size());
}

int SessionPool::closeUnusedUsers(const std::set<std::string>& users) {
    std::vector<std::shared_ptr<KeptSession>> stale;
    {
        std::lock_guard<std::mutex> g(mapLock_);
        for (auto& [key, k] : slots_) {
            // The key is host NUL port NUL user.
            size_t second = key.find('\0', key.find('\0') + 1);
            if (users.count(key.substr(second + 1)) != 0 || !k->use.try_lock()) continue;
            if (k->session != nullptr)
                stale.push_back(k);  // stays locked until closed below
            else
                k->use.unlock();
        }
    }
    for (auto& k : stale) {
        closeHeld(*k);
        k->use.unlock();
    }
    return static_cast<int>(stale.size());
}

SessionPool::Tls SessionPool::tls() const {
    std::lock_guard<std::mutex> g(tlsLock_);
    return tls_;
}

int SessionPool::setTls(std::shared_ptr<SSL_CTX> ctx, bool retire) {
    unsigned long long generation;
    {
        std::lock_guard<std::mutex> g(tlsLock_);
        tls_.ctx = std::move(ctx);
        if (retire) ++tls_.generation;
        generation = tls_.generation;
    }
    if (!retire) return 0;
    // From here a lease that ends closes its session when it is older; the
    // idle ones are closed below, outside the map's lock (closing is I/O).
    oldestKept_ = generation;
    std::vector<std::shared_ptr<KeptSession>> old;
    {
        std::lock_guard<std::mutex> g(mapLock_);
        for (auto& [key, k] : slots_) {
            if (!k->use.try_lock()) continue;
            if (stale(*k))
                old.push_back(k);  // stays locked until closed below
            else
                k->use.unlock();
        }
    }
    for (auto& k : old) {
        closeHeld(*k);
        k->use.unlock();
    }
    return static_cast<int>(old.size());
}

void SessionPool::closeHeld(KeptSession& k) {
    destroyZeqSession(k.session);
    k.session = nullptr;
    k.haveInfo = false;
    --open_;
}

void SessionPool::closeAll() {
    closeIdle(vz::monotonicMs(), -1);
}

}  // namespace vzexp
