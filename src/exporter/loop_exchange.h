// The exchange of a scrape run on a fiber of an event loop: the same kept
// sessions as the blocking kind, but every wait (a busy session, the name
// lookup, the connect and handshake, a request and its answer, room for
// the answer within the process's bound) gives the loop's thread back to
// the other scrapes until it is over. The client going away (the watch's
// cancel switch) breaks off whichever wait is in progress.
#pragma once

#include <optional>
#include <string>

#include "exporter/answer_budget.h"
#include "exporter/event_loop.h"
#include "exporter/exchange.h"
#include "exporter/loop_connect.h"
#include "exporter/scrape.h"
#include "exporter/scrape_loops.h"
#include "exporter/sessions.h"

namespace vzexp {

class LoopExchange : public KeptExchange {
public:
    // On a fiber run by loop (ScrapeLoops, runFiber), which must outlive
    // the exchange; every call is made from that fiber. With answers, the
    // answers of each module count against that bound, as with the
    // blocking kind.
    LoopExchange(EventLoop& loop, SessionPool& pool, const ProbeTarget& target, ClientWatch& watch,
                 AnswerBudget* answers = nullptr);
    ~LoopExchange() override;
    LoopExchange(const LoopExchange&) = delete;
    LoopExchange& operator=(const LoopExchange&) = delete;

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
    // A request record encoded, sent, and messages read until a Response,
    // each decoded one variable at a time (others counted in skipped).
    int transact(zeqPdu_t& req, zeqPdu_t& head, zeqVariableVisitor visit, void* arg, int& skipped,
                 zeqMessageType_t& lastSkipped, ExchangeFailure& why);
    // One message read (after doc, when not empty, was sent): its length
    // in the session's receive buffer, or -1 with why set.
    int request(std::string doc, ExchangeFailure& why);
    // Room for an answer of bytes within the bound, waited for until the
    // deadline; false with why set.
    bool room(long long bytes, ExchangeFailure& why);
    // The module's answers no longer held.
    void giveBack();
    bool cancelled() const;
    void onCancel();

    EventLoop& loop_;
    long long deadlineMs_ = 0;
    long long held_ = 0;  // answer bytes taken from answers_ for this module
    int cancelFd_ = -1;   // watched while the exchange lives, until it fires
    bool fired_ = false;
    // Breaks off the wait in progress; empty when none is.
    std::function<void()> abort_;
};

}  // namespace vzexp
