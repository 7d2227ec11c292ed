// The bound on answer bytes that all scrapes hold at once
// (--scrape.max-answer-bytes). The session library asks its answer gate
// before it reads a body; the gate takes the bytes from the budget for the
// exchange its thread runs (an AnswerHold), waiting within the session's
// deadline when they do not fit, and the hold gives them back when the
// exchange is over.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

#include "zeq/zeq_session.h"

namespace vzexp {

class AnswerBudget {
public:
    explicit AnswerBudget(long long limit) : limit_(limit) {}
    AnswerBudget(const AnswerBudget&) = delete;
    AnswerBudget& operator=(const AnswerBudget&) = delete;

    // reserve: takes bytes, waiting for them to fit until deadlineMs
    // (vz::monotonicMs time base; 0: no waiting) or until cancel is fired.
    // False with why set (one line naming the sizes and the flag) when they
    // never fit (more than the whole budget), did not fit in time, or the
    // wait was broken off.
    bool reserve(long long bytes, long long deadlineMs, const zeqCancel_t* cancel,
                 std::string& why);
    void release(long long bytes);
    long long held() const;
    long long limit() const { return limit_; }

private:
    const long long limit_;
    mutable std::mutex lock_;
    std::condition_variable freed_;
    long long held_ = 0;
};

// AnswerHold: for the life of one exchange on session s by this thread,
// answers are taken from budget (null: no bound). The bytes held are the
// largest answer the session received meanwhile (its buffer is reused);
// at the end they are given back and the session's receive buffer is
// trimmed, so that a kept session does not go on holding them.
class AnswerHold {
public:
    AnswerHold(AnswerBudget* budget, zeqSession_t* s);
    ~AnswerHold();
    AnswerHold(const AnswerHold&) = delete;
    AnswerHold& operator=(const AnswerHold&) = delete;

private:
    friend int answerGate(void*, zeqSession_t*, long long, const char**);
    AnswerBudget* budget_;
    zeqSession_t* session_;
    long long held_ = 0;
    std::string why_;
    AnswerHold* previous_;
};

// swapCurrentHold: makes h the calling thread's hold (null: none) and
// returns the one it replaces; for code that runs several exchanges in turn
// on one thread (fibers), each with its own.
AnswerHold* swapCurrentHold(AnswerHold* h);

// installAnswerGate: makes the session library ask the budget of the
// calling thread's AnswerHold before it reads an answer. Once, at start.
void installAnswerGate();

}  // namespace vzexp
