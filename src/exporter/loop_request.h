// One request and its answer on a connected session, driven by an event
// loop: the document goes out with its header, the answer comes in as the
// socket gives it, and the whole message is read through the session
// library's framing once it is there. Waiting costs a timer, not a thread.
#pragma once

#include <functional>
#include <string>

#include "exporter/event_loop.h"
#include "exporter/exchange.h"
#include "exporter/loop_connect.h"
#include "zeq/zeq_session.h"

namespace vzexp {

// Called once on the loop's thread: the body's length (the body is then in
// s->recvBuf, NUL-terminated), or -1 with why set.
using ReplyDone = std::function<void(int len, const ExchangeFailure& why)>;

// Asked once the answer's header is in and its length passed the
// session's limit, before its body is read: may the body of `bytes` bytes
// be read now? Reading waits until decided is called (on the loop's thread)
// with null to read it, or with the failure that refuses it; the request's
// deadline and abort still end it meanwhile.
using BodyGate = std::function<void(long long bytes,
                                    std::function<void(const ExchangeFailure* refused)> decided)>;

// loopRequest: sends doc (an encoded document; empty: nothing, only the
// next message is read) on s, then reads one message, all by deadlineMs
// (vz::monotonicMs). No byte beyond that message is taken from the
// session, so that the next call reads the one after it. An answer
// announcing more than s->maxMessage (when set) is refused before its body
// is read (ZEQ_FAILURE_TOO_LARGE, both sizes in why); then gate, when
// given, is asked. The session must stay alive, and untouched by anyone
// else, until done is called; it is left in blocking mode then, for the
// library's calls. A failed request leaves its state unknown: close it.
// done is never called from within this call. Returns the request's abort.
LoopAbort loopRequest(EventLoop& loop, zeqSession_t* s, std::string doc, long long deadlineMs,
                      ReplyDone done, BodyGate gate = nullptr);

}  // namespace vzexp
