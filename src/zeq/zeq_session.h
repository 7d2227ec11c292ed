// Session and transport of the ZEQ management protocol: one TLS-protected TCP
// connection, the 32-byte wire header in front of every message, request/reply
// transactions, peer information queries and error responses.
#ifndef ZEQ_ZEQ_SESSION_H
#define ZEQ_ZEQ_SESSION_H

#include <pthread.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>

#include "zeq/zeq.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct bio_st BIO;
// A switch that breaks off connects and exchanges from another thread; see
// zeqCancelNew.
typedef struct zeqCancel zeqCancel_t;

// Bits of zeqSession_t.flags.
#define ZEQ_SESSION_OUTGOING 0x1
#define ZEQ_SESSION_CONNECTED 0x4
#define ZEQ_SESSION_AUTHENTICATED 0x8

#define ZEQ_DEFAULT_PORT 5270
#define ZEQ_SESSION_BUFSIZE 128000

// One connection to a peer. A missing socket is -1.
typedef struct zeqSession {
    int sockfd;
    int flags;
    time_t createTime;
    time_t lastActivity;  // last successful send; 0 until then
    u_short localPort;
    u_int remIp;          // network byte order
    u_short remPort;      // network byte order
    int zeqVersion;       // 1, then the version of every received header
    char authenUser[18];  // sent in every header; replaced by received ones
    pthread_t thr;
    u_char* sendBuf;
    int sendBufSize;
    u_char* recvBuf;
    int recvBufSize;
    SSL* ssl;
    BIO* sbio;
    // The peer's address in any family, set by the connect by host name;
    // remAddrLen 0 when the session was made from remIp and remPort. A
    // reconnect uses it when set. remIp stays 0 for an IPv6 peer.
    struct sockaddr_storage remAddr;
    socklen_t remAddrLen;
    // Limits of the receive path and of all I/O; see zeqSessionSetMaxMessage
    // and zeqSessionSetDeadline. 0 for none, as every session starts.
    long long maxMessage;
    long long deadlineMs;
    // The TLS context that the session's connects make their TLS object
    // from, with a reference of the session's own; null: the TLS layer's
    // process-wide one (ctx). See newZeqSessionConnectHostWith.
    SSL_CTX* tlsCtx;
    // The cancel switch the session is tied to (zeqSessionSetCancel); null
    // for none.
    zeqCancel_t* cancel;
    // Why the session's last connect, send or receive failed, as
    // zeqSessionFailure gives it on the thread that made the call; see
    // zeqSessionLastFailure.
    int failureKind;
    char failureText[256];
} zeqSession_t;

// The 32-byte text header in front of every message body; every field is
// ASCII padded with NUL bytes.
typedef struct zeqWireHdr {
    char zeqVersion[4];   // "1"
    char msgLenStr[12];   // body length in decimal
    char authenUser[16];  // sender's user name, at most 15 characters
} zeqWireHdr_t;

// Process-wide protocol counters.
typedef struct zeqStats {
    uint64_t inMessages;
    uint64_t inXmlParseErrs;
    uint64_t inErrors;
    uint64_t inNoSuchNames;
    uint64_t inBadValues;
    uint64_t inTotalReqVars;
    uint64_t inSessions;
    uint64_t inBytes;
    uint64_t inAuthenErrors;
    uint64_t inGets;
    uint64_t inSets;
    uint64_t inResponses;
    uint64_t inTraps;
    uint64_t inSelects;
    uint64_t inInserts;
    uint64_t inDeletes;
    uint64_t inUpdates;
    uint64_t inInformation;
    uint64_t outMessages;
    uint64_t outSessions;
    uint64_t outBytes;
    uint64_t outErrors;
    uint64_t outAuthenErrors;
    uint64_t outTotalReqVars;
    uint64_t outGets;
    uint64_t outSets;
    uint64_t outResponses;
    uint64_t outTraps;
    uint64_t outSelects;
    uint64_t outInserts;
    uint64_t outDeletes;
    uint64_t outUpdates;
    uint64_t outInformation;
} zeqStats_t;

// Defined by the application, all zero at start. The library adds to each
// counter atomically, so sessions on several threads at once count every
// message; a counter read while sessions run gives a recent value.
extern zeqStats_t zeqStats;

// ---- Session object and connection set-up -----------------------------------

zeqSession_t* newZeqSession(u_int ipaddr, u_short port, int sock, int flags,
                            const char* authenUser);
zeqSession_t* newZeqSessionConnect(u_int ipaddr, u_short port, const char* authenUser);
zeqSession_t* newZeqSessionConnectTimeout(u_int ipaddr, u_short port, int timeout,
                                          const char* authenUser);
// newZeqSessionConnectHostTimeout: as newZeqSessionConnectTimeout, for a
// peer given by name or address text (a host name, a dotted quad, or an IPv6
// address without brackets) and a port in network byte order. The name
// lookup ends within `timeout` seconds too (lookup_tcp_addresses_by); one
// that fails or does not end in time gives ZEQ_FAILURE_LOOKUP. Every address
// the resolver gives for the name, IPv6 and IPv4 alike, is tried with
// staggered attempts (connect_tcp_addresses) until one connects; all the
// attempts together stay within `timeout` seconds. The unspecified address
// in any spelling (0.0.0.0, ::, ::ffff:0.0.0.0) is never tried: it would
// reach this host, not the one named. The TLS handshake and the certificate
// check then run on the connection made, without a time limit; their
// failure ends the attempt (it is not a reason to try the next address).
// Empty on any failure; the only message is the one for a socket that
// cannot be had.
zeqSession_t* newZeqSessionConnectHostTimeout(const char* host, u_short port, int timeout,
                                              const char* authenUser);
// newZeqSessionConnectHostDeadline: as newZeqSessionConnectHostTimeout, but
// the name lookup, the connect, the TLS handshake and the certificate check
// all end by deadlineMs (an absolute time of vz::monotonicMs, in
// milliseconds): a peer that accepts the connection and then says nothing
// fails the handshake there. A name is not looked up once the deadline has
// passed (an address needs no lookup); the first address is tried even
// then. The session returned keeps the deadline for its I/O
// (zeqSessionSetDeadline).
// Empty on any failure, with zeqSessionFailure saying why
// (ZEQ_FAILURE_TIMEOUT when the deadline passed after the connect).
zeqSession_t* newZeqSessionConnectHostDeadline(const char* host, u_short port, long long deadlineMs,
                                               const char* authenUser);
// zeqSessionSetMaxMessage: the largest message body that zeqRecvMessage
// accepts on this session; 0 for no limit (as a session starts). A header
// announcing more is refused before any of its body is read, with one line
// on standard error naming both sizes; the receive returns -1 and counts
// inErrors. 1, or -1 for a null session or a negative size.
int zeqSessionSetMaxMessage(zeqSession_t* sptr, long long maxBytes);
// zeqAnswerGate: asked by zeqRecvMessage once a header has passed the
// session's limit (zeqSessionSetMaxMessage) and before any byte of its body
// is read: may the session now hold a body of `bytes` bytes? Returns 1 to
// read it, or -1 to refuse it after setting *why to the cause (one line,
// copied at once; null or "" gives a cause of its own). A refused message is
// not read: the receive returns -1, counts inErrors and zeqSessionFailure
// gives ZEQ_FAILURE_NO_ROOM; the session is then of no further use. The gate
// may wait (within the session's deadline). Called on the receiving thread.
typedef int (*zeqAnswerGate)(void* arg, zeqSession_t* sptr, long long bytes, const char** why);
// zeqSetAnswerGate: the process-wide gate, or none with null (as a program
// starts). Meant to be set once, before sessions are used.
void zeqSetAnswerGate(zeqAnswerGate gate, void* arg);
// zeqSessionTrimBuffers: gives back the receive buffer's memory beyond the
// size a session starts with, so that a kept session does not hold its
// largest answer for good. Its content is lost. 1, or -1 for a null session
// or when the memory could not be had.
int zeqSessionTrimBuffers(zeqSession_t* sptr);
// newZeqSessionConnectHostWith: as newZeqSessionConnectHostDeadline, with
// the session's TLS object made from tlsCtx (null: the process-wide ctx)
// and the session tied to cancel (null: none) from the start. The session
// keeps a reference to tlsCtx of its own, for its life and for any
// reconnect: the caller may release or replace its context at once. When
// cancel is fired (zeqCancelFire), the TCP connect, the handshake and
// every later exchange of the session end at once; the name lookup before
// them is not broken off. The session returned stays tied to cancel; untie
// it (zeqSessionSetCancel(s, NULL)) before cancel is freed. Empty on any
// failure, with zeqSessionFailure saying why (ZEQ_FAILURE_CANCELLED when
// cancel ended it).
zeqSession_t* newZeqSessionConnectHostWith(const char* host, u_short port, long long deadlineMs,
                                           const char* authenUser, SSL_CTX* tlsCtx,
                                           zeqCancel_t* cancel);
// zeqSessionSetDeadline: an absolute deadline (vz::monotonicMs time base, in
// milliseconds) for every later send and receive on the session, and for
// the connect and handshake of a later zeqConnectSession; 0 for none (as a
// session starts). A send, receive or handshake that the deadline
// interrupts fails (-1) as a broken connection does, and zeqSessionFailure
// gives ZEQ_FAILURE_TIMEOUT; a TCP connect that it ends is reported as the
// constructors report it (ZEQ_FAILURE_CONNECT, "Connection timed out").
// 1, or -1 for a null session or a negative time.
int zeqSessionSetDeadline(zeqSession_t* sptr, long long deadlineMs);
int zeqConnectSession(zeqSession_t* sptr);
int zeqDisconnectSession(zeqSession_t* sptr);
int destroyZeqSession(zeqSession_t* sptr);
int zeqSessionSetAuthenUser(zeqSession_t* sptr, const char* authenUser);
int zeqIsSessionConnected(zeqSession_t* sptr);
int zeqIsSessionAuthenticated(zeqSession_t* sptr);

// Causes that zeqSessionFailure reports.
#define ZEQ_FAILURE_NONE 0          // none recorded
#define ZEQ_FAILURE_CONNECT 1       // socket or TCP connect: the system error
#define ZEQ_FAILURE_PEER_CERT 2     // the peer's certificate did not verify: why
#define ZEQ_FAILURE_REFUSED_CERT 3  // the peer refused our certificate: its alert
#define ZEQ_FAILURE_ALERT 4         // the peer ended the connection: its alert
#define ZEQ_FAILURE_TLS 5           // the TLS handshake failed: the library's reason
#define ZEQ_FAILURE_TIMEOUT 6       // the session's deadline passed: in which step
// The host name was not looked up: the resolver's words, or that it did
// not answer before the deadline.
#define ZEQ_FAILURE_LOOKUP 7
// A message announced more than zeqSessionSetMaxMessage allows: both sizes.
#define ZEQ_FAILURE_TOO_LARGE 8
// The session's cancel switch was fired.
#define ZEQ_FAILURE_CANCELLED 9
// The answer gate (zeqSetAnswerGate) refused a message: its words.
#define ZEQ_FAILURE_NO_ROOM 10

// zeqSessionFailure: why the last connect (any constructor or
// zeqConnectSession) failed on this thread, or why the last zeqRecvMessage or
// zeqSendMessage broke off when the peer sent an alert, the deadline passed
// or a message was larger than the session's limit. Sets *text (when
// text is not null) to the cause in the TLS library's or the system's own words, one line without
// its newline, "" for none; the text stays valid until the thread's next connect or receive.
// Returns one of the ZEQ_FAILURE_ values.
int zeqSessionFailure(const char** text);
// zeqSessionLastFailure: the same cause, kept in the session's own record by
// its last zeqConnectSession, zeqSendMessage, zeqRecvMessage or
// zeqRecvMessageFrom (and the transactions made of them), whichever thread
// made it: a thread that runs many sessions in turn asks each its own.
// ZEQ_FAILURE_NONE (text "") after a call that succeeded or for a null
// session. The text stays valid until the session's next such call.
int zeqSessionLastFailure(const zeqSession_t* sptr, const char** text);

// ---- Breaking off from another thread --------------------------------------------

// zeqCancelNew: a cancel switch, not fired; null when the system gives no
// descriptor for it (errno says why). One switch may be tied to several
// sessions, one after the other or at once.
zeqCancel_t* zeqCancelNew(void);
// zeqCancelFire: fires c, from any thread, once or more: a connect waiting
// on c (newZeqSessionConnectHostWith) ends at once, and so does a
// handshake, send or receive of every session tied to c, whose socket is
// shut down for it (the session is of no further use: close it). Every
// later connect, handshake, send or receive on c fails before it starts.
// Each such failure reports ZEQ_FAILURE_CANCELLED. 1, or -1 for null.
int zeqCancelFire(zeqCancel_t* c);
// zeqCancelFired: 1 once c was fired, 0 before (and for null).
int zeqCancelFired(const zeqCancel_t* c);
// zeqCancelDescriptor: a descriptor that becomes readable once c is fired
// and stays so, for an event loop to wait on beside its sockets; -1 for
// null. It belongs to c: never read, write or close it.
int zeqCancelDescriptor(const zeqCancel_t* c);
// zeqCancelFree: releases c, which no session may be tied to any more.
void zeqCancelFree(zeqCancel_t* c);
// zeqSessionSetCancel: ties the session to c, or to none with null (ending
// its tie to the switch before). 1, or -1 for a null session.
int zeqSessionSetCancel(zeqSession_t* sptr, zeqCancel_t* c);

// ---- Wire framing ---------------------------------------------------------------

// zeqSendMessage: header and body; 1 or -1.
int zeqSendMessage(zeqSession_t* sptr, u_char* buf, int buflen);
// zeqRecvMessage: the body length of the message now in sptr->recvBuf
// (NUL-terminated), or -1. The receive buffer grows with the bytes that
// actually arrive, not with the length the header announces.
int zeqRecvMessage(zeqSession_t* sptr);

// zeqReadFn: reads up to len bytes from source into buf; returns the count,
// 0 at the end of the stream, or a negative value for an error (the
// convention of SSL_read).
typedef int (*zeqReadFn)(void* source, u_char* buf, int len);
// zeqRecvMessageFrom: the framing steps of zeqRecvMessage after its
// connection checks (header, version, length, user name, buffer, body,
// counters and messages), reading through readFn instead of the session's
// TLS connection; for reading messages from other byte streams and for
// testing the framing on plain bytes. -1 also for a null sptr or readFn.
int zeqRecvMessageFrom(zeqSession_t* sptr, zeqReadFn readFn, void* source);

// ---- Request/reply transactions --------------------------------------------------

// zeqSendQueryReceiveReply: encode s, send, receive, decode into r (cleared
// by the caller). 1; -1 on failure; -2 when sending failed.
int zeqSendQueryReceiveReply(zeqSession_t* sptr, zeqPdu_t* s, zeqPdu_t* r);
int zeqTransaction(zeqSession_t* sptr, zeqPdu_t* s, zeqPdu_t* r);
// zeqSendQueryReceiveReplyXml: sends slen bytes of an encoded document and
// receives the reply NUL-terminated into *rbuf (grown with realloc, *maxrlen
// updated). 1 or -1.
int zeqSendQueryReceiveReplyXml(zeqSession_t* sptr, u_char* sbuf, int slen, u_char** rbuf,
                                int* maxrlen);
// zeqSendQueryReceiveResponse: as zeqSendQueryReceiveReply, but only a
// Response is taken as the answer. Any other message that arrives first
// (an unasked Trap, say) is counted by its type as every received message
// is, counted in *skipped (set to 0 first) with its type left in
// *lastSkipped (both written as each arrives; either pointer may be null),
// released, and the next message is read. 1 with r holding the Response; -1 on failure (r then
// cleared or holding what could not be decoded); -2 when sending failed. The receive failure's line
// names this operation and the peer's address.
int zeqSendQueryReceiveResponse(zeqSession_t* sptr, zeqPdu_t* s, zeqPdu_t* r, int* skipped,
                                zeqMessageType_t* lastSkipped);
// zeqSelectAllRows: the table walk. Sends a SelectTableRequest of
// mib-table with the key "*" (every row) and maxRows 0, with one request
// variable mib:column per column in the order given, and takes the answer as
// zeqSendQueryReceiveResponse does: one variable per row and column,
// varName.key holding the row's key. Which rows to keep is the caller's
// business. -1 without traffic for a null argument, ncolumns below 1, or a
// name that does not fit its field (one line on standard error says which).
int zeqSelectAllRows(zeqSession_t* sptr, const char* mib, const char* table,
                     const char* const* columns, int ncolumns, zeqPdu_t* r, int* skipped,
                     zeqMessageType_t* lastSkipped);

// zeqSendQueryReceiveResponseEach / zeqSelectAllRowsEach: as
// zeqSendQueryReceiveResponse and zeqSelectAllRows, but the Response is
// decoded by parseZeqMessageEach: head (cleared here) gets its fields and
// each of its variables goes to visit (with arg) as it is read, so that an
// answer of any size costs one variable's memory beside the received
// bytes. A message skipped before the Response never reaches visit. 1 when
// the Response was read whole; 0 when visit stopped its decoding (the
// session stays usable); -1 on failure, possibly after visit saw some of
// the answer's variables, whose use is then to be dropped; -2 when sending
// failed.
int zeqSendQueryReceiveResponseEach(zeqSession_t* sptr, zeqPdu_t* s, zeqPdu_t* head,
                                    zeqVariableVisitor visit, void* arg, int* skipped,
                                    zeqMessageType_t* lastSkipped);
int zeqSelectAllRowsEach(zeqSession_t* sptr, const char* mib, const char* table,
                         const char* const* columns, int ncolumns, zeqPdu_t* head,
                         zeqVariableVisitor visit, void* arg, int* skipped,
                         zeqMessageType_t* lastSkipped);

// ---- Peer information queries ----------------------------------------------------

int zeqGetPeerPluginList(zeqSession_t* sptr, char* pluginlist, int max);
int zeqGetPeerInfo(zeqSession_t* sptr, char* vers, char* descr, char* sysUptime, char* port,
                   char* homedir, int max);
int zeqGetPeerVersion(zeqSession_t* sptr, char* vers, char* sysDescr, int max);
// zeqGetPeerVersionSized / zeqGetPeerInfoSized: the same questions with one
// size per buffer; every value is cut to its own buffer (size - 1
// characters and a terminator), never written past it. Each size must be
// at least 5. Unlike the one-size calls they take only a Response as the
// answer (zeqSendQueryReceiveResponse); values are copied, by position, when
// it has no error status and exactly the variables asked for, otherwise
// the outputs stay empty. Return the transaction's result; -1 without
// traffic when a check fails (outputs untouched) or the session is not
// connected.
int zeqGetPeerVersionSized(zeqSession_t* sptr, char* vers, int versMax, char* descr, int descrMax);
int zeqGetPeerInfoSized(zeqSession_t* sptr, char* vers, int versMax, char* descr, int descrMax,
                        char* sysUptime, int uptimeMax, char* port, int portMax, char* homedir,
                        int homedirMax);

// ---- Error responses ----------------------------------------------------------

int zeqSendErrorResponseFatal(zeqSession_t* sptr, int64_t messageID, zeqErrorStatus_t error,
                              u_int errorIndex);
int zeqSendErrorResponse(zeqSession_t* sptr, zeqPdu_t* in, zeqErrorStatus_t error, int errorIndex);

#endif
