#include "exporter/exchange.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include "exporter/cert_expiry.h"
#include "exporter/scrape.h"
#include "internal/util.h"

namespace vzexp {

namespace {

void takeFailure(ExchangeFailure& why) {
    const char* text = "";
    why.kind = zeqSessionFailure(&text);
    why.text = text != nullptr ? text : "";
}

// closedByAgent: the agent closed the kept session s while it lay idle (its
// end of the connection is shut, or the connection failed). A session left
// readable but open (an unasked message waiting) is not closed: the next
// exchange passes such messages by.
bool closedByAgent(const zeqSession_t* s) {
    struct pollfd p = {s->sockfd, POLLIN | POLLRDHUP, 0};
    for (int i = 0; i < 3; ++i) {
        int n = poll(&p, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        return n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
    }
    return false;
}

// peerText: the address s is connected to, as 192.0.2.1:5270 or
// [2001:db8::1]:5270; "" when the system does not say.
std::string peerText(const zeqSession_t* s) {
    struct sockaddr_storage a;
    socklen_t len = sizeof a;
    char buf[INET6_ADDRSTRLEN] = "?";
    if (getpeername(s->sockfd, reinterpret_cast<struct sockaddr*>(&a), &len) != 0) return "";
    if (a.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(&a);
        inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
        return "[" + std::string(buf) + "]:" + std::to_string(ntohs(in6->sin6_port));
    }
    if (a.ss_family != AF_INET) return "";
    const auto* in = reinterpret_cast<const struct sockaddr_in*>(&a);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
}

}  // namespace

void KeptExchange::took(Lease l) {
    lease_.emplace(std::move(l));
    if ((*lease_)->session == nullptr) return;
    idleMs_ = vz::monotonicMs() - (*lease_)->lastUsedMs;
    // Seen before anything is asked: no request is spent on a session the
    // agent has ended, and its end is no failure of the agent's.
    if (closedByAgent((*lease_)->session)) {
        lease_->drop();
        closedWhileIdle_ = true;
    }
}

void KeptExchange::adopted(zeqSession_t* s, unsigned long long generation) {
    lease_->adopt(s, generation);
    (*lease_)->agentCertNotAfter = peerNotAfter(s->ssl);
    idleMs_ = -1;
}

GetRecord::GetRecord(const VariableNames& names) : vars(names.size()) {
    for (size_t i = 0; i < names.size(); ++i) {
        zeqInitVariable(&vars[i], names[i].first.c_str(), names[i].second.c_str());
        if (i > 0) vars[i - 1].next = &vars[i];
    }
    memset(&pdu, 0, sizeof pdu);
    pdu.msgType = GetRequest;
    pdu.messageID = static_cast<int64_t>(time(nullptr));
    pdu.errorStatus = noError;
    pdu.numberVariables = static_cast<u_int>(vars.size());
    pdu.varList = vars.empty() ? nullptr : &vars.front();
    pdu.varListTail = vars.empty() ? nullptr : &vars.back();
}

bool BlockingExchange::lease(const std::string& user, long long deadlineMs) {
    release();
    forget();
    Lease l = pool_.lease(target_.host, target_.port, user, deadlineMs);
    if (!l) return false;
    took(std::move(l));
    return true;
}

bool KeptExchange::open() const {
    return lease_ && (*lease_)->session != nullptr;
}

AgentFacts KeptExchange::facts() const {
    AgentFacts f;
    if (!lease_) return f;
    const KeptSession& k = *lease_->operator->();
    f.haveInfo = k.haveInfo;
    f.descr = k.descr;
    f.version = k.version;
    f.certNotAfter = k.agentCertNotAfter;
    return f;
}

void KeptExchange::learnt(const std::string& descr, const std::string& version) {
    KeptSession& k = *lease_->operator->();
    k.descr = descr;
    k.version = version;
    k.haveInfo = true;
}

bool BlockingExchange::connect(const std::string& user, long long deadlineMs,
                               ExchangeFailure& why) {
    // The context is taken whole: a reload may replace it while this
    // connect goes on, and nothing waits for the other.
    SessionPool::Tls tls = pool_.tls();
    zeqSession_t* s = newZeqSessionConnectHostWith(
        target_.host.c_str(), htons(static_cast<u_short>(target_.port)), deadlineMs, user.c_str(),
        tls.ctx.get(), watch_.cancel);
    if (s == nullptr) {
        takeFailure(why);
        return false;
    }
    adopted(s, tls.generation);
    return true;
}

void BlockingExchange::limits(long long deadlineMs, long long maxAnswerBytes) {
    zeqSession_t* s = (*lease_)->session;
    zeqSessionSetDeadline(s, deadlineMs);
    // Modules of one user share the session, each with its own limit.
    zeqSessionSetMaxMessage(s, maxAnswerBytes);
    zeqSessionSetCancel(s, watch_.cancel);
    // The module's answers count against the process's bound while it runs.
    hold_.reset();
    if (answers_ != nullptr) hold_.emplace(answers_, s);
}

int BlockingExchange::get(const VariableNames& names, zeqPdu_t& head, zeqVariableVisitor visit,
                          void* arg, int& skipped, zeqMessageType_t& lastSkipped,
                          ExchangeFailure& why) {
    GetRecord req(names);
    int r = zeqSendQueryReceiveResponseEach((*lease_)->session, &req.pdu, &head, visit, arg,
                                            &skipped, &lastSkipped);
    if (r < 0) takeFailure(why);
    return r;
}

int BlockingExchange::selectAllRows(const std::string& mib, const std::string& table,
                                    const std::vector<std::string>& columns, zeqPdu_t& head,
                                    zeqVariableVisitor visit, void* arg, int& skipped,
                                    zeqMessageType_t& lastSkipped, ExchangeFailure& why) {
    std::vector<const char*> names;
    for (const std::string& c : columns) names.push_back(c.c_str());
    int r = zeqSelectAllRowsEach((*lease_)->session, mib.c_str(), table.c_str(), names.data(),
                                 static_cast<int>(names.size()), &head, visit, arg, &skipped,
                                 &lastSkipped);
    if (r < 0) takeFailure(why);
    return r;
}

LookupCache* KeptExchange::lookupCache() {
    if (!lease_ || (*lease_)->session == nullptr) return nullptr;
    return &(*lease_)->lookups;
}

SessionView KeptExchange::view() const {
    SessionView v;
    if (!open()) return v;
    const zeqSession_t* s = (*lease_)->session;
    v.peer = peerText(s);
    if (s->ssl != nullptr) {
        v.tls = std::string(SSL_get_version(s->ssl)) + ", " + SSL_get_cipher_name(s->ssl);
        BIO* rbio = SSL_get_rbio(s->ssl);
        if (rbio != nullptr) v.bytesRead = BIO_number_read(rbio);
    }
    v.idleMs = idleMs_;
    return v;
}

void BlockingExchange::drop() {
    hold_.reset();
    if (lease_) lease_->drop();
}

void BlockingExchange::release() {
    hold_.reset();
    if (!lease_) return;
    // The session is tied to this scrape's switch only while it is leased:
    // the next scrape brings its own.
    if ((*lease_)->session != nullptr) zeqSessionSetCancel((*lease_)->session, nullptr);
    lease_.reset();
}

}  // namespace vzexp
