// Connecting a session from an event loop: the TCP connect and the TLS
// handshake on a non-blocking socket, each step waiting in the loop for its
// descriptor, so that a connect in progress costs a socket and a timer, not
// a thread. The session made is the library's record, handed over in
// blocking mode for the library's calls.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <string>

#include "exporter/event_loop.h"
#include "exporter/exchange.h"
#include "zeq/zeq_session.h"

namespace vzexp {

// Called once on the loop's thread: the session (the callee owns it), or
// null with why set (why.kind ZEQ_FAILURE_TIMEOUT when the deadline passed,
// naming the step it passed in).
using ConnectDone = std::function<void(zeqSession_t* s, const ExchangeFailure& why)>;

// Breaks off an operation of the loop still in progress: its done is called
// at once with ZEQ_FAILURE_CANCELLED ("broken off"); nothing when it has
// ended. On the loop's thread only.
using LoopAbort = std::function<void()>;

// loopConnect: connects to addr as user, its TLS object made from tlsCtx
// (null: the process-wide context), everything by deadlineMs
// (vz::monotonicMs); the peer's certificate is checked as the blocking
// connect checks it. done is called from loop, never from within this call.
// Returns the connect's abort.
LoopAbort loopConnect(EventLoop& loop, const struct sockaddr_storage& addr, socklen_t addrLen,
                      const std::string& user, SSL_CTX* tlsCtx, long long deadlineMs,
                      ConnectDone done);

}  // namespace vzexp
