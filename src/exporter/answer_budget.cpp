/*
 * Keeps one byte budget shared by all threads. The session library's gate finds the exchange to
 * charge through a thread-local pointer to the current AnswerHold. installAnswerGate runs once. An
 * AnswerHold then spans each exchange, and the gate grows it to the largest answer seen. Its
 * destructor restores the previous hold, gives the bytes back and trims the session's buffers.
 */
#include "exporter/answer_budget.h"

#include <algorithm>
#include <chrono>

#include "internal/util.h"

namespace vzexp {

namespace {

// Holds nest: each constructor saves the previous pointer, and each destructor restores it.
thread_local AnswerHold* currentHold = nullptr;

std::string sizeText(long long bytes) {
    return std::to_string(bytes) + " bytes";
}

}  // namespace

bool AnswerBudget::reserve(long long bytes, long long deadlineMs, const zeqCancel_t* cancel,
                           std::string& why) {
    const std::string flag = " (--scrape.max-answer-bytes)";
    // An answer larger than the whole budget could never fit, so it is refused without waiting.
    if (bytes > limit_) {
        why = "an answer of " + sizeText(bytes) + " is more than the " + sizeText(limit_) +
              " all scrapes may hold at once" + flag;
        return false;
    }
    std::unique_lock<std::mutex> g(lock_);
    // In slices, so that a fired cancel switch is seen within one; the
    // deadline bounds the count.
    for (;;) {
        if (held_ + bytes <= limit_) {
            held_ += bytes;
            return true;
        }
        if (zeqCancelFired(cancel)) {
            why = "broken off while waiting for room for an answer of " + sizeText(bytes);
            return false;
        }
        const long long left = deadlineMs - vz::monotonicMs();
        if (deadlineMs == 0 || left <= 0) {
            why = "no room for an answer of " + sizeText(bytes) +
                  " within the scrape's time limit: " + sizeText(held_) + " of " +
                  sizeText(limit_) + " held by other scrapes" + flag;
            return false;
        }
        // Waits last at most 100 ms. A release wakes them early through notify_all. With 350 ms
        // left, there are at most waits of 100, 100, 100 and 50 ms.
        freed_.wait_for(g, std::chrono::milliseconds(std::min(left, 100LL)));
    }
}

void AnswerBudget::release(long long bytes) {
    if (bytes <= 0) return;
    {
        std::lock_guard<std::mutex> g(lock_);
        held_ -= bytes;
    }
    freed_.notify_all();
}

long long AnswerBudget::held() const {
    std::lock_guard<std::mutex> g(lock_);
    return held_;
}

AnswerHold::AnswerHold(AnswerBudget* budget, zeqSession_t* s)
    : budget_(budget), session_(s), previous_(currentHold) {
    currentHold = this;
}

AnswerHold::~AnswerHold() {
    currentHold = previous_;
    if (budget_ != nullptr) budget_->release(held_);
    if (session_ != nullptr) zeqSessionTrimBuffers(session_);
}

int answerGate(void*, zeqSession_t* s, long long bytes, const char** why) {
    AnswerHold* h = currentHold;
    // Only growth is reserved. With 4000 held and an answer of 10000, the gate reserves 6000 and
    // held_ becomes 10000. An answer of at most 4000 passes at once.
    if (h == nullptr || h->budget_ == nullptr || h->session_ != s || bytes <= h->held_) return 1;
    if (!h->budget_->reserve(bytes - h->held_, s->deadlineMs, s->cancel, h->why_)) {
        *why = h->why_.c_str();
        return -1;
    }
    h->held_ = bytes;
    return 1;
}

AnswerHold* swapCurrentHold(AnswerHold* h) {
    AnswerHold* previous = currentHold;
    currentHold = h;
    return previous;
}

void installAnswerGate() {
    zeqSetAnswerGate(answerGate, nullptr);
}

}  // namespace vzexp
