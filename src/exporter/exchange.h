// What a scrape does with an agent's sessions, behind one interface: lease
// the kept session of a user, connect it, send a request and take its
// answer one variable at a time, close it. The scrape's logic (which
// failure ends a module, when a kept session is made again) lives above
// this seam; the blocking kind below runs each call on the calling thread
// over the session library, and a test can script the agent's side
// without a network.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "exporter/answer_budget.h"
#include "exporter/sessions.h"
#include "zeq/zeq.h"
#include "zeq/zeq_session.h"

namespace vzexp {

struct ProbeTarget;
struct ClientWatch;

// Why a connect or a request failed: a ZEQ_FAILURE_ value and the cause in
// the library's or the system's words ("" for none).
struct ExchangeFailure {
    int kind = ZEQ_FAILURE_NONE;
    std::string text;
};

// What was learnt from the agent over the leased session; kept with it
// between scrapes, and forgotten when it is closed.
struct AgentFacts {
    bool haveInfo = false;  // descr and version asked on this connection
    std::string descr, version;
    long long certNotAfter = 0;  // the end of the agent's certificate; 0 unknown
};

using VariableNames = std::vector<std::pair<std::string, std::string>>;  // mib, object

// GetRecord: the record of a get of names, pointing into the variables it
// holds (so it is neither copied nor moved).
struct GetRecord {
    explicit GetRecord(const VariableNames& names);
    GetRecord(const GetRecord&) = delete;
    GetRecord& operator=(const GetRecord&) = delete;
    std::vector<zeqVariable_t> vars;
    zeqPdu_t pdu;
};

// What a probe's story tells of the leased session; fields left as they are
// when the kind of exchange cannot tell.
struct SessionView {
    std::string peer;       // the address connected to: 192.0.2.1:5270, [2001:db8::1]:5270
    std::string tls;        // the TLS version and cipher: "TLSv1.3, TLS_AES_256_GCM_SHA384"
    long long idleMs = -1;  // how long the kept session lay idle before this lease
    unsigned long long bytesRead = 0;  // from the connection so far, TLS records whole
};

class AgentExchange {
public:
    virtual ~AgentExchange() = default;
    // lease: takes the kept session of user (of this scrape's target),
    // waiting until deadlineMs at most while another scrape holds it; false
    // when it stayed busy. One lease at a time: release ends it.
    virtual bool lease(const std::string& user, long long deadlineMs) = 0;
    // open: the leased session is connected.
    virtual bool open() const = 0;
    virtual AgentFacts facts() const = 0;
    // learnt: the agent's description and version, now known (haveInfo).
    virtual void learnt(const std::string& descr, const std::string& version) = 0;
    // connect: connects the leased session as user, by deadlineMs. False
    // with why set when it could not be made.
    virtual bool connect(const std::string& user, long long deadlineMs, ExchangeFailure& why) = 0;
    // limits: the deadline and the largest answer of the requests that
    // follow on the leased session.
    virtual void limits(long long deadlineMs, long long maxAnswerBytes) = 0;
    // get / selectAllRows: one request and its Response, as
    // zeqSendQueryReceiveResponseEach and zeqSelectAllRowsEach give them:
    // head gets the answer's fields, visit each of its variables. Their
    // result (1, 0, -1, -2), with why set when it is below 0; skipped and
    // lastSkipped as those calls set them.
    virtual int get(const VariableNames& names, zeqPdu_t& head, zeqVariableVisitor visit, void* arg,
                    int& skipped, zeqMessageType_t& lastSkipped, ExchangeFailure& why) = 0;
    virtual int selectAllRows(const std::string& mib, const std::string& table,
                              const std::vector<std::string>& columns, zeqPdu_t& head,
                              zeqVariableVisitor visit, void* arg, int& skipped,
                              zeqMessageType_t& lastSkipped, ExchangeFailure& why) = 0;
    // lookupCache: the looked-up labels kept with the leased session, or
    // null when there is none to keep them in.
    virtual LookupCache* lookupCache() { return nullptr; }
    // closedWhileIdle: the kept session found by the last lease had been
    // closed by the agent while it lay idle (as agents do with sessions they
    // find idle); the lease closed it on its side, and open() is false.
    virtual bool closedWhileIdle() const { return false; }
    // view: the leased session as a probe's story tells it.
    virtual SessionView view() const { return {}; }
    // drop: closes the leased session (it failed, or its state is unknown).
    virtual void drop() = 0;
    // release: ends the lease; the session, when open, stays kept.
    virtual void release() = 0;
};

// KeptExchange: what both kinds below share, the kept session of pool
// leased for this scrape's target and what is kept with it. A kept session
// the agent closed while it lay idle is seen when it is leased, before
// anything is asked, and closed on this side (closedWhileIdle).
class KeptExchange : public AgentExchange {
public:
    bool open() const override;
    AgentFacts facts() const override;
    void learnt(const std::string& descr, const std::string& version) override;
    LookupCache* lookupCache() override;
    bool closedWhileIdle() const override { return closedWhileIdle_; }
    SessionView view() const override;

protected:
    KeptExchange(SessionPool& pool, const ProbeTarget& target, ClientWatch& watch,
                 AnswerBudget* answers)
        : pool_(pool), target_(target), watch_(watch), answers_(answers) {}
    // forget: before a lease is looked for, nothing known of the last one.
    void forget() {
        closedWhileIdle_ = false;
        idleMs_ = -1;
    }
    // took: l is the lease now held (its session checked as said above).
    void took(Lease l);
    // adopted: s, connected with the context of generation, is now the
    // leased session.
    void adopted(zeqSession_t* s, unsigned long long generation);

    SessionPool& pool_;
    const ProbeTarget& target_;
    ClientWatch& watch_;
    AnswerBudget* answers_;
    std::optional<Lease> lease_;

private:
    bool closedWhileIdle_ = false;
    long long idleMs_ = -1;  // of the kept session found by the lease
};

// BlockingExchange: the kept sessions of pool, each call on the calling
// thread. Every session it uses is tied to watch's cancel switch while it
// is leased, so that the client going away breaks off the call in progress.
class BlockingExchange : public KeptExchange {
public:
    // With answers, the answers of each module (from limits() to the next
    // limits(), drop() or release()) count against that process-wide bound.
    BlockingExchange(SessionPool& pool, const ProbeTarget& target, ClientWatch& watch,
                     AnswerBudget* answers = nullptr)
        : KeptExchange(pool, target, watch, answers) {}
    ~BlockingExchange() override { release(); }

    bool lease(const std::string& user, long long deadlineMs) override;
    bool connect(const std::string& user, long long deadlineMs, ExchangeFailure& why) override;
    void limits(long long deadlineMs, long long maxAnswerBytes) override;
    int get(const VariableNames& names, zeqPdu_t& head, zeqVariableVisitor visit, void* arg,
            int& skipped, zeqMessageType_t& lastSkipped, ExchangeFailure& why) override;
    int selectAllRows(const std::string& mib, const std::string& table,
                      const std::vector<std::string>& columns, zeqPdu_t& head,
                      zeqVariableVisitor visit, void* arg, int& skipped,
                      zeqMessageType_t& lastSkipped, ExchangeFailure& why) override;
    void drop() override;
    void release() override;

private:
    std::optional<AnswerHold> hold_;  // destroyed before the lease it holds for
};

}  // namespace vzexp
