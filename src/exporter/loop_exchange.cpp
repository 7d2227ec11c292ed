#include "exporter/loop_exchange.h"

#include <arpa/inet.h>
#include <limits.h>
#include <netdb.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "exporter/loop_request.h"
#include "internal/diag.h"
#include "internal/util.h"
#include "sock/socklib.h"

namespace vzexp {

namespace {

// How often a fiber looks again for what another thread gives without a
// wake-up: a busy kept session, room in the answer bound, a name looked up.
constexpr long long kRetryMs = 20;

using fiberwait::Wait;
using fiberwait::Waker;

bool isAddress(const std::string& host) {
    unsigned char buf[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 ||
           inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// A name looked up on a thread of its own (the resolver only blocks): the
// fiber looks for the answer now and then, and the thread, whenever it
// ends, leaves it here.
struct Lookup {
    std::atomic<bool> done{false};
    int rc = SOCK_LOOKUP_FAILED;
    addrinfo* list = nullptr;
    char why[128] = "";
    ~Lookup() {
        if (list != nullptr) freeaddrinfo(list);
    }
};

bool fits(const std::string& name, size_t width) {
    return name.size() < width;
}

}  // namespace

LoopExchange::LoopExchange(EventLoop& loop, SessionPool& pool, const ProbeTarget& target,
                           ClientWatch& watch, AnswerBudget* answers)
    : KeptExchange(pool, target, watch, answers), loop_(loop) {
    int fd = zeqCancelDescriptor(watch_.cancel);
    if (fd >= 0 && loop_.watch(fd, EPOLLIN, [this](uint32_t) { onCancel(); })) cancelFd_ = fd;
}

LoopExchange::~LoopExchange() {
    release();
    if (cancelFd_ >= 0) loop_.unwatch(cancelFd_);
}

void LoopExchange::onCancel() {
    // Readable for good once fired: looked at once.
    loop_.unwatch(cancelFd_);
    cancelFd_ = -1;
    fired_ = true;
    if (abort_) {
        std::function<void()> a = std::move(abort_);
        abort_ = nullptr;
        a();
    }
}

bool LoopExchange::cancelled() const {
    return fired_ || zeqCancelFired(watch_.cancel);
}

bool LoopExchange::lease(const std::string& user, long long deadlineMs) {
    release();
    forget();
    // Another scrape holds the session: looked for again until the
    // deadline, the loop's thread serving the others meanwhile; soon at
    // first (most scrapes hold it for a millisecond or two), then every
    // kRetryMs.
    for (long long after = 1;; after = std::min(after * 2, kRetryMs)) {
        Lease l = pool_.lease(target_.host, target_.port, user, 0);
        if (l) {
            took(std::move(l));
            return true;
        }
        const long long now = vz::monotonicMs();
        if (now >= deadlineMs || cancelled()) return false;
        fiberwait::sleepUntil(std::min(deadlineMs, now + after),
                              [this](Waker w) { abort_ = w; });
        abort_ = nullptr;
    }
}

bool LoopExchange::connect(const std::string& user, long long deadlineMs, ExchangeFailure& why) {
    if (cancelled()) {
        why = {ZEQ_FAILURE_CANCELLED, "broken off"};
        return false;
    }
    const u_short port = htons(static_cast<u_short>(target_.port));
    // An address is converted at once; a name is looked up on a thread of
    // its own, by the deadline, which the fiber does not wait past.
    std::shared_ptr<Lookup> found = std::make_shared<Lookup>();
    if (isAddress(target_.host)) {
        found->rc = lookup_tcp_addresses_by(target_.host.c_str(), port, deadlineMs, &found->list,
                                            found->why, sizeof found->why);
    } else {
        try {
            std::thread([found, host = target_.host, port, deadlineMs] {
                found->rc = lookup_tcp_addresses_by(host.c_str(), port, deadlineMs, &found->list,
                                                    found->why, sizeof found->why);
                found->done = true;
            }).detach();
        } catch (...) {
            why = {ZEQ_FAILURE_LOOKUP, "name lookup of " + target_.host + ": no thread for it"};
            return false;
        }
        while (!found->done) {
            const long long now = vz::monotonicMs();
            if (cancelled()) {
                why = {ZEQ_FAILURE_CANCELLED, "broken off"};
                return false;
            }
            // The lookup ends by the deadline; a little beyond it is its
            // own answer that it did not.
            if (now >= deadlineMs + 200) {
                why = {ZEQ_FAILURE_LOOKUP,
                       "name lookup of " + target_.host + ": no answer before the deadline"};
                return false;
            }
            fiberwait::sleepUntil(now + kRetryMs, [this](Waker w) { abort_ = w; });
            abort_ = nullptr;
        }
    }
    if (found->rc != SOCK_LOOKUP_OK) {
        why = {ZEQ_FAILURE_LOOKUP, "name lookup of " + target_.host + ": " + found->why};
        return false;
    }
    // The context is taken whole: a reload may replace it meanwhile.
    SessionPool::Tls tls = pool_.tls();
    bool tried = false;
    for (const addrinfo* ai = found->list; ai != nullptr; ai = ai->ai_next) {
        if (is_unspecified_address(ai->ai_addr)) continue;
        // Every address after the first needs time left.
        if (tried && vz::monotonicMs() >= deadlineMs) break;
        tried = true;
        sockaddr_storage addr{};
        memcpy(&addr, ai->ai_addr, ai->ai_addrlen);
        Wait w;
        Waker wake = w.waker();
        zeqSession_t* made = nullptr;
        ExchangeFailure failed;
        bool ended = false;
        LoopAbort abort =
            loopConnect(loop_, addr, static_cast<socklen_t>(ai->ai_addrlen), user, tls.ctx.get(),
                        deadlineMs, [&, wake](zeqSession_t* s, const ExchangeFailure& f) {
                            made = s;
                            failed = f;
                            ended = true;
                            wake();
                        });
        abort_ = abort;
        if (cancelled()) abort();
        while (!ended) w.wait();
        abort_ = nullptr;
        if (made != nullptr) {
            adopted(made, tls.generation);
            return true;
        }
        why = failed;
        // Only a connection not made is a reason to try the next address:
        // a handshake or a certificate that failed ends the attempt.
        if (failed.kind != ZEQ_FAILURE_CONNECT) return false;
    }
    if (!tried) {
        why = {ZEQ_FAILURE_CONNECT,
               target_.host + " is the unspecified address, which names no host"};
    }
    return false;
}

void LoopExchange::limits(long long deadlineMs, long long maxAnswerBytes) {
    zeqSession_t* s = (*lease_)->session;
    deadlineMs_ = deadlineMs;
    zeqSessionSetDeadline(s, deadlineMs);
    zeqSessionSetMaxMessage(s, maxAnswerBytes);
    giveBack();
}

void LoopExchange::giveBack() {
    if (answers_ != nullptr) answers_->release(held_);
    if (held_ > 0 && lease_ && (*lease_)->session != nullptr)
        zeqSessionTrimBuffers((*lease_)->session);
    held_ = 0;
}

bool LoopExchange::room(long long bytes, ExchangeFailure& why) {
    // The answers of a module are read one after the other into one buffer:
    // the largest is what it holds.
    if (answers_ == nullptr || bytes <= held_) return true;
    const long long more = bytes - held_;
    for (;;) {
        std::string text;
        if (answers_->reserve(more, 0, nullptr, text)) {
            held_ = bytes;
            return true;
        }
        const long long now = vz::monotonicMs();
        if (more > answers_->limit() || now >= deadlineMs_) {
            why = {ZEQ_FAILURE_NO_ROOM, text};
            return false;
        }
        if (cancelled()) {
            why = {ZEQ_FAILURE_NO_ROOM, "broken off while waiting for room for an answer of " +
                                            std::to_string(more) + " bytes"};
            return false;
        }
        fiberwait::sleepUntil(std::min(deadlineMs_, now + kRetryMs),
                              [this](Waker w) { abort_ = w; });
        abort_ = nullptr;
    }
}

int LoopExchange::request(std::string doc, ExchangeFailure& why) {
    zeqSession_t* s = (*lease_)->session;
    if (cancelled()) {
        why = {ZEQ_FAILURE_CANCELLED, "broken off"};
        return -1;
    }
    Wait w;
    Waker wake = w.waker();
    bool ended = false;
    int len = -1;
    // The gate's question is answered here on the fiber, which may wait for
    // room meanwhile.
    long long asked = -1;
    std::function<void(const ExchangeFailure*)> decide;
    LoopAbort abort = loopRequest(
        loop_, s, std::move(doc), deadlineMs_,
        [&, wake](int n, const ExchangeFailure& f) {
            len = n;
            why = f;
            ended = true;
            wake();
        },
        [&, wake](long long bytes, std::function<void(const ExchangeFailure*)> decided) {
            asked = bytes;
            decide = std::move(decided);
            wake();
        });
    abort_ = abort;
    if (cancelled()) abort();
    bool roomless = false;
    ExchangeFailure refused;
    while (!ended) {
        w.wait();
        if (ended || !decide) continue;
        std::function<void(const ExchangeFailure*)> d = std::move(decide);
        decide = nullptr;
        roomless = !room(asked, refused);
        abort_ = abort;
        d(roomless ? &refused : nullptr);
    }
    abort_ = nullptr;
    // The request's own deadline may have ended it while room was waited
    // for: the want of room is the cause.
    if (roomless) {
        why = refused;
        len = -1;
    }
    // Said as the library's receive says it, for the log of this scrape.
    long long size = 0, limit = 0;
    if (len < 0 && why.kind == ZEQ_FAILURE_TOO_LARGE &&
        sscanf(why.text.c_str(), "a message of %lld bytes, larger than the limit of %lld", &size,
               &limit) == 2)
        vz::diagf(
            "zeqRecvMessage: message of %lld bytes refused, larger than the limit of %lld bytes\n",
            size, limit);
    if (roomless)
        vz::diagf("zeqRecvMessage: message of %lld bytes refused: %s\n", asked, why.text.c_str());
    return len;
}

int LoopExchange::transact(zeqPdu_t& req, zeqPdu_t& head, zeqVariableVisitor visit, void* arg,
                           int& skipped, zeqMessageType_t& lastSkipped, ExchangeFailure& why) {
    skipped = 0;
    std::string doc(65536, '\0');
    int needed = 0;
    int n = buildZeqMessage(&req, reinterpret_cast<u_char*>(doc.data()),
                            static_cast<int>(doc.size()), &needed);
    if (n < 0 && needed > 0 && needed < INT_MAX - 2) {
        doc.assign(static_cast<size_t>(needed) + 2, '\0');
        n = buildZeqMessage(&req, reinterpret_cast<u_char*>(doc.data()),
                            static_cast<int>(doc.size()), &needed);
    }
    if (n < 0 || static_cast<size_t>(n) > doc.size()) {
        why = {ZEQ_FAILURE_NONE, "the request could not be built"};
        return -1;
    }
    doc.resize(static_cast<size_t>(n));
    // Only a Response is the answer; what comes before it (an unasked Trap)
    // is read, counted and passed over.
    struct OnlyResponse {
        zeqPdu_t* head;
        zeqVariableVisitor visit;
        void* arg;
        static int pass(void* self, const zeqVariable_t* v) {
            auto* o = static_cast<OnlyResponse*>(self);
            if (o->head->msgType != Response || o->visit == nullptr) return 1;
            return o->visit(o->arg, v);
        }
    } only{&head, visit, arg};
    for (int turn = 1;; ++turn) {
        int len = request(turn == 1 ? std::move(doc) : std::string(), why);
        if (len < 0) return -1;
        zeqSession_t* s = (*lease_)->session;
        memset(&head, 0, sizeof head);
        int r = parseZeqMessageEach(s->recvBuf, len, &head, &OnlyResponse::pass, &only);
        if (r < 0) {
            vz::diagf("failed to parse an answer of %d bytes\n", len);
            why = {ZEQ_FAILURE_NONE, ""};
            return -1;
        }
        if (head.msgType == Response) return r;
        lastSkipped = head.msgType;
        skipped = turn;
    }
}

int LoopExchange::get(const VariableNames& names, zeqPdu_t& head, zeqVariableVisitor visit,
                      void* arg, int& skipped, zeqMessageType_t& lastSkipped,
                      ExchangeFailure& why) {
    GetRecord req(names);
    return transact(req.pdu, head, visit, arg, skipped, lastSkipped, why);
}

int LoopExchange::selectAllRows(const std::string& mib, const std::string& table,
                                const std::vector<std::string>& columns, zeqPdu_t& head,
                                zeqVariableVisitor visit, void* arg, int& skipped,
                                zeqMessageType_t& lastSkipped, ExchangeFailure& why) {
    zeqPdu_t req;
    memset(&req, 0, sizeof req);
    // A cut name would ask for another table or column than the module's.
    bool fit =
        !columns.empty() && fits(mib, sizeof req.tableMib) && fits(table, sizeof req.tableName);
    for (const std::string& c : columns) fit = fit && fits(c, sizeof req.varList->varName.objName);
    if (!fit) {
        why = {ZEQ_FAILURE_NONE, "a name of " + mib + "-" + table + " is too long for a request"};
        return -1;
    }
    std::vector<zeqVariable_t> vars(columns.size());
    for (size_t i = 0; i < columns.size(); ++i) {
        zeqInitVariable(&vars[i], mib.c_str(), columns[i].c_str());
        if (i > 0) vars[i - 1].next = &vars[i];
    }
    req.msgType = SelectTableRequest;
    req.messageID = static_cast<int64_t>(time(nullptr));
    req.errorStatus = noError;
    req.numberVariables = static_cast<u_int>(vars.size());
    req.varList = &vars.front();
    req.varListTail = &vars.back();
    snprintf(req.tableMib, sizeof req.tableMib, "%s", mib.c_str());
    snprintf(req.tableName, sizeof req.tableName, "%s", table.c_str());
    snprintf(req.tableKey, sizeof req.tableKey, "*");
    req.maxRows = 0;
    return transact(req, head, visit, arg, skipped, lastSkipped, why);
}

void LoopExchange::drop() {
    giveBack();
    if (lease_) lease_->drop();
}

void LoopExchange::release() {
    giveBack();
    lease_.reset();
}

}  // namespace vzexp
