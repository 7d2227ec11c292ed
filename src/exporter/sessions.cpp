#include "exporter/sessions.h"

#include <chrono>
#include <vector>

#include "internal/util.h"

namespace vzexp {

Lease::Lease(Lease&& other) noexcept : pool_(other.pool_), slot_(std::move(other.slot_)) {
    other.pool_ = nullptr;
}

Lease::~Lease() {
    if (!slot_) return;
    slot_->lastUsedMs = vz::monotonicMs();
    slot_->use.unlock();
}

void Lease::adopt(zeqSession_t* s) {
    drop();
    slot_->session = s;
    slot_->haveInfo = false;
    if (s != nullptr) ++pool_->open_;
}

void Lease::drop() {
    if (slot_->session == nullptr) return;
    destroyZeqSession(slot_->session);
    slot_->session = nullptr;
    slot_->haveInfo = false;
    --pool_->open_;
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
    l.pool_ = this;
    l.slot_ = std::move(slot);
    return l;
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
        destroyZeqSession(k->session);
        k->session = nullptr;
        k->haveInfo = false;
        --open_;
        k->use.unlock();
    }
    return static_cast<int>(idle.size());
}

void SessionPool::closeAll() {
    closeIdle(vz::monotonicMs(), -1);
}

}  // namespace vzexp
