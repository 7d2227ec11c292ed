// What the session layer's files share; not part of the public interface.
// The session record and its limits, the cause of the last failure, the
// one connection check and the buffers live in zeq_session.cpp; connecting
// in zeq_session_connect.cpp; the wire framing and the counters in
// zeq_session_wire.cpp; transactions in zeq_session_transact.cpp; the peer
// queries in zeq_session_peer.cpp; error responses in zeq_session_error.cpp;
// the cancel switch in zeq_session_cancel.cpp.
#pragma once

#include <openssl/ssl.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "internal/util.h"
#include "zeq/zeq.h"
#include "zeq/zeq_session.h"

namespace vz::session {

constexpr int kHeaderSize = 32;
static_assert(sizeof(zeqWireHdr_t) == kHeaderSize, "the wire header is 32 bytes on the wire");

// The smallest body zeqSendMessage accepts; no document is shorter.
constexpr int kMinBody = 5;

// Releases a half-built session on every early return of a constructor.
using SessionPtr = vz::Owned<zeqSession_t, destroyZeqSession>;

// Releases the variables that the decoder hung on a reply.
class ReplyGuard {
public:
    explicit ReplyGuard(zeqPdu_t* pdu) : pdu_(pdu) {}
    ~ReplyGuard() { zeqPduCleanup(pdu_); }
    ReplyGuard(const ReplyGuard&) = delete;
    ReplyGuard& operator=(const ReplyGuard&) = delete;

private:
    zeqPdu_t* pdu_;
};

// ---- The cause of the last failure (zeqSessionFailure), per thread ---------

void clearFailure();
// Copies this thread's cause into s's record (zeqSessionLastFailure).
void keepFailure(zeqSession_t* s);
// A system call failed with err: its text.
void noteSystemFailure(int err);
// host gave only the unspecified address.
void noteUnspecified(const char* host);
// host could not be looked up: why, in the socket layer's words.
void noteLookupFailure(const char* host, const char* why);
// The deadline passed while waiting for `step`.
void noteTimeout(const char* step);
// A message announced `length` bytes, more than the session's `limit`.
void noteTooLarge(long long length, long long limit);
// The session's cancel switch ended the step.
void noteCancelled();
// The answer gate refused a message of `length` bytes, for `why`.
void noteNoRoom(long long length, const char* why);
// Files the cause of a failed TLS call. With alertsOnly, only an alert from
// the peer is kept: a connection that simply ended has its own messages.
void noteTlsFailure(SSL* ssl, int ret, bool alertsOnly);

// ---- The session's deadline --------------------------------------------------

// Bounds the next blocking TLS call on the session's socket by what is left
// of its deadline. False when the deadline has passed (or there is no
// socket to bound) or the session's cancel switch was fired (cancelled()
// tells which); true at once when the session has no deadline.
bool armDeadline(const zeqSession_t* s);
// True when a TLS call failed only because the socket's time bound ran out
// (or a signal came): with a deadline still ahead the call is made again.
bool mayRetry(const zeqSession_t* s, int ret);

// ---- The cancel switch (zeq_session_cancel.cpp) --------------------------------

// True when s is tied to a switch that was fired.
bool cancelled(const zeqSession_t* s);
// The descriptor that becomes readable once c is fired; -1 for null.
int cancelDescriptor(const zeqCancel_t* c);
// The session's switch watches its socket from now on: firing it shuts the
// socket down, which wakes a blocked handshake, send or receive.
void watchSocket(zeqSession_t* s);
// ... and no longer: before the socket is closed, so that its number,
// reused by another socket, is never shut down.
void unwatchSocket(zeqSession_t* s);

// ---- The connection check ------------------------------------------------------

enum class Report { silent, verbose, always };
// The checks every exchange makes before touching the connection, in this
// order: connected (bit 0x4), a socket, and with needTls a TLS object. The
// first that fails is written as "<who>: not connected" (or "no socket",
// "no SSL connection") when `report` says so; false then.
bool connectionUsable(const zeqSession_t* s, const char* who, Report report, bool needTls);

// ---- Connections and buffers ---------------------------------------------------

// Drops the session's TLS object without any I/O on it.
void releaseTls(zeqSession_t* s);
void closeSocket(zeqSession_t* s);
// Resizes one of the session's buffers to `size` bytes, keeping its content.
// On failure the buffer is released (size 0), so that later use fails
// cleanly instead of working on a stale pointer.
bool resizeBuffer(u_char** buf, int* bufSize, int size);
bool growSendBuf(zeqSession_t* s, int size);

// ---- Counters (zeq_session_wire.cpp) --------------------------------------------

// Every counter changes through count(): a program may run sessions on
// several threads at once (the exporter does), and a plain += from two
// threads loses counts. The record stays plain uint64_t fields; only the
// additions are atomic (relaxed: each counter on its own, no order implied).
inline void count(uint64_t& counter, uint64_t n = 1) {
    std::atomic_ref<uint64_t>(counter).fetch_add(n, std::memory_order_relaxed);
}

enum class Direction { in, out };
// +1 on the counter of `type` in that direction; a type without one counts
// nowhere.
void countType(Direction direction, zeqMessageType_t type);

// ---- Requests and replies (zeq_session_transact.cpp) -----------------------------

// Chains vars[0..n) into a get request with a fresh message identifier.
void getRequest(zeqPdu_t* pdu, zeqVariable_t* vars, int n);
// The same as a request for every row (key "*", no row limit) of mib's table.
void selectAllRequest(zeqPdu_t* pdu, zeqVariable_t* vars, int n, const char* mib,
                      const char* table);
// Encodes s into the session's send buffer (growing it once, to the
// encoder's size plus 2), sends it and counts it; `who` names the
// transaction in the messages. 1 sent, -1 not built, -2 not sent.
int sendRequest(zeqSession_t* sptr, zeqPdu_t* s, const char* who);
// Decodes the len bytes just received into r and counts the message by the
// type decoded, also when decoding failed part way.
int decodeReply(zeqSession_t* sptr, int len, zeqPdu_t* r);

}  // namespace vz::session
