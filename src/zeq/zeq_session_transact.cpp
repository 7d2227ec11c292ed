// Request/reply transactions: a request record encoded, sent, and the
// answer received and decoded, counted by type; the Response-only form and
// the table walk built on it; and the raw document exchange.
#include <arpa/inet.h>
#include <limits.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <memory>
#include <new>

#include "internal/diag.h"
#include "internal/util.h"
#include "zeq/session_internal.h"
#include "zeq/zeq_internal.h"
#include "zeq/zeq_session.h"

namespace vz::session {

// Chains vars[0..n) into a get request.
void getRequest(zeqPdu_t* pdu, zeqVariable_t* vars, int n) {
    memset(pdu, 0, sizeof *pdu);
    pdu->msgType = GetRequest;
    pdu->messageID = static_cast<int64_t>(time(nullptr));
    pdu->errorStatus = noError;
    for (int i = 0; i + 1 < n; ++i) vars[i].next = &vars[i + 1];
    pdu->varList = &vars[0];
    pdu->varListTail = &vars[n - 1];
    pdu->numberVariables = static_cast<u_int>(n);
}

void selectAllRequest(zeqPdu_t* pdu, zeqVariable_t* vars, int n, const char* mib,
                      const char* table) {
    getRequest(pdu, vars, n);
    pdu->msgType = SelectTableRequest;
    vz::copyCut(pdu->tableMib, mib);
    vz::copyCut(pdu->tableName, table);
    vz::copyCut(pdu->tableKey, "*");
    pdu->maxRows = 0;
}

// Encodes s into the session's send buffer (growing it once, to the
// encoder's size plus 2), sends it and counts it; `who` names the
// transaction in the messages. 1 sent, -1 not built, -2 not sent.
int sendRequest(zeqSession_t* sptr, zeqPdu_t* s, const char* who) {
    int needed = 0;
    int ret = buildZeqMessage(s, sptr->sendBuf, sptr->sendBufSize, &needed);
    // One retry into a buffer of the encoder's size plus 2; a size that
    // cannot have 2 added is a document that cannot be built.
    if (ret < 0 && needed > 0 && needed <= INT_MAX - 2) {
        if (!growSendBuf(sptr, needed + 2)) {
            vz::diagf("%s: send realloc failed\n", who);
            return -1;
        }
        needed = 0;
        ret = buildZeqMessage(s, sptr->sendBuf, sptr->sendBufSize, &needed);
    }
    if (ret < 0 || ret > sptr->sendBufSize) {
        vz::diagf("%s: build failed failed\n", who);
        return -1;
    }
    if (zeqSendMessage(sptr, sptr->sendBuf, ret) < 0) return -2;
    count(zeqStats.outTotalReqVars, s->numberVariables);
    countType(Direction::out, s->msgType);
    return 1;
}

// Decodes the len bytes just received into r and counts the message by
// the type decoded, also when decoding failed part way.
int decodeReply(zeqSession_t* sptr, int len, zeqPdu_t* r) {
    int ret = parseZeqMessage(sptr->recvBuf, len, r);
    if (ret < 0)
        vz::diagf("failed to parse:\n%s\n", vz::receivedForLog(sptr->recvBuf, len).c_str());
    countType(Direction::in, r->msgType);
    return ret;
}

// decodeReply for the one-variable-at-a-time decoder: only a Response's
// variables reach visit.
int decodeReplyEach(zeqSession_t* sptr, int len, zeqPdu_t* head, zeqVariableVisitor visit,
                    void* arg) {
    struct OnlyResponse {
        zeqPdu_t* head;
        zeqVariableVisitor visit;
        void* arg;
        static int pass(void* self, const zeqVariable_t* v) {
            auto* o = static_cast<OnlyResponse*>(self);
            if (o->head->msgType != Response || o->visit == nullptr) return 1;
            return o->visit(o->arg, v);
        }
    } only{head, visit, arg};
    int ret = parseZeqMessageEach(sptr->recvBuf, len, head, &OnlyResponse::pass, &only);
    if (ret < 0)
        vz::diagf("failed to parse:\n%s\n", vz::receivedForLog(sptr->recvBuf, len).c_str());
    countType(Direction::in, head->msgType);
    return ret;
}

}  // namespace vz::session

using namespace vz::session;

namespace {

// The peer as text for messages: 192.0.2.1:5270, or [2001:db8::1]:5270.
const char* peerText(const zeqSession_t* s, char* buf, size_t size) {
    char addr[INET6_ADDRSTRLEN] = "?";
    unsigned port = ntohs(s->remPort);
    if (s->remAddrLen > 0 && s->remAddr.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&s->remAddr);
        inet_ntop(AF_INET6, &in6->sin6_addr, addr, sizeof addr);
        snprintf(buf, size, "[%s]:%u", addr, port);
        return buf;
    }
    in_addr a;
    a.s_addr = s->remIp;
    inet_ntop(AF_INET, &a, addr, sizeof addr);
    snprintf(buf, size, "%s:%u", addr, port);
    return buf;
}

// True when name fits a field of `width` bytes whole; otherwise says so.
bool fitsField(const char* what, const char* name, size_t width) {
    size_t len = strlen(name);
    if (len < width) return true;
    vz::diagf("zeqSelectAllRows: %s name of %zu characters, longer than %zu\n", what, len,
              width - 1);
    return false;
}

// The Response-only exchange of both forms: sends s, then reads messages
// until a Response, decoding each with decode(len) into r and letting drop()
// release any other one, which is counted in *skipped with its type in
// *lastSkipped. Each turn needs a message from the peer; the session's
// deadline, when set, bounds them all.
template <class Decode, class Drop>
int untilResponse(zeqSession_t* sptr, zeqPdu_t* s, const zeqPdu_t* r, int* skipped,
                  zeqMessageType_t* lastSkipped, Decode decode, Drop drop) {
    if (!connectionUsable(sptr, nullptr, Report::silent, false)) return -1;
    if (skipped != nullptr) *skipped = 0;
    int ret = sendRequest(sptr, s, "zeqSendQueryReceiveResponse");
    if (ret < 0) return ret;
    for (int turn = 1;; ++turn) {
        ret = zeqRecvMessage(sptr);
        if (ret < 0) {
            char peer[INET6_ADDRSTRLEN + 8];
            vz::diagf("zeqSendQueryReceiveResponse: zeqRecvMessage from %s failed\n",
                      peerText(sptr, peer, sizeof peer));
            return -1;
        }
        ret = decode(ret);
        if (ret < 0 || r->msgType == Response) return ret;
        // The type before the count, in this order even for a signal
        // handler of the caller's that reads both: a count it sees always
        // has its type.
        if (lastSkipped != nullptr) *lastSkipped = r->msgType;
        std::atomic_signal_fence(std::memory_order_release);
        if (skipped != nullptr) *skipped = turn;
        drop();
    }
}

// The every-row select of both table walks, checked before any traffic:
// a cut name would ask for another table or column than the caller's.
struct SelectAll {
    zeqPdu_t pdu;
    std::unique_ptr<zeqVariable_t[]> vars;
    bool prepare(zeqSession_t* sptr, const char* mib, const char* table, const char* const* columns,
                 int ncolumns) {
        if (sptr == nullptr || mib == nullptr || table == nullptr || columns == nullptr ||
            ncolumns < 1)
            return false;
        memset(&pdu, 0, sizeof pdu);
        if (!fitsField("MIB", mib, sizeof pdu.tableMib) ||
            !fitsField("table", table, sizeof pdu.tableName))
            return false;
        for (int i = 0; i < ncolumns; ++i) {
            if (columns[i] == nullptr) return false;
            if (!fitsField("column", columns[i], sizeof pdu.varList->varName.objName)) return false;
        }
        if (!zeqIsSessionConnected(sptr)) return false;
        vars.reset(new (std::nothrow) zeqVariable_t[ncolumns]);
        if (!vars) return false;
        for (int i = 0; i < ncolumns; ++i) zeqInitVariable(&vars[i], mib, columns[i]);
        selectAllRequest(&pdu, vars.get(), ncolumns, mib, table);
        return true;
    }
};

}  // namespace

int zeqSendQueryReceiveReply(zeqSession_t* sptr, zeqPdu_t* s, zeqPdu_t* r) {
    if (sptr == nullptr || s == nullptr || r == nullptr) return -1;
    if (!connectionUsable(sptr, nullptr, Report::silent, false)) return -1;

    int ret = sendRequest(sptr, s, "zeqSendQueryReceiveReply");
    if (ret < 0) return ret;

    // Whatever arrives next is the reply: the protocol has no matching.
    ret = zeqRecvMessage(sptr);
    if (ret < 0) {
        vz::diagf("zeqSendQueryReceiveReply: zeqRecvMessage from 0x%x failed\n", sptr->remIp);
        return -1;
    }
    return decodeReply(sptr, ret, r);
}

int zeqTransaction(zeqSession_t* sptr, zeqPdu_t* s, zeqPdu_t* r) {
    return zeqSendQueryReceiveReply(sptr, s, r);
}

int zeqSendQueryReceiveResponse(zeqSession_t* sptr, zeqPdu_t* s, zeqPdu_t* r, int* skipped,
                                zeqMessageType_t* lastSkipped) {
    if (sptr == nullptr || s == nullptr || r == nullptr) return -1;
    return untilResponse(
        sptr, s, r, skipped, lastSkipped, [&](int len) { return decodeReply(sptr, len, r); },
        [r] {
            zeqPduCleanup(r);
            memset(r, 0, sizeof *r);
        });
}

int zeqSelectAllRows(zeqSession_t* sptr, const char* mib, const char* table,
                     const char* const* columns, int ncolumns, zeqPdu_t* r, int* skipped,
                     zeqMessageType_t* lastSkipped) {
    if (r == nullptr) return -1;
    SelectAll q;
    if (!q.prepare(sptr, mib, table, columns, ncolumns)) return -1;
    return zeqSendQueryReceiveResponse(sptr, &q.pdu, r, skipped, lastSkipped);
}

int zeqSendQueryReceiveReplyXml(zeqSession_t* sptr, u_char* sbuf, int slen, u_char** rbuf,
                                int* maxrlen) {
    if (sptr == nullptr || sbuf == nullptr || rbuf == nullptr || maxrlen == nullptr) return -1;
    if (!connectionUsable(sptr, "zeqSendQueryReceiveReply", Report::always, false)) return -1;
    if (zeqSendMessage(sptr, sbuf, slen) < 0) return -1;
    int len = zeqRecvMessage(sptr);
    if (len < 0) {
        vz::diagf("zeqSendQueryReceiveReplyXml: zeqRecvMessage from 0x%x failed\n", sptr->remIp);
        return -1;
    }
    // zeqRecvMessage keeps len + 2 within int, so len + 1 cannot wrap.
    if (*rbuf == nullptr || *maxrlen < len + 1) {
        u_char* grown = static_cast<u_char*>(realloc(*rbuf, static_cast<size_t>(len) + 2));
        if (grown == nullptr) {
            vz::diagf("zeqSendQueryReceiveReplyXml: recv realloc failed\n");
            return -1;
        }
        *rbuf = grown;
        *maxrlen = len + 2;
    }
    memcpy(*rbuf, sptr->recvBuf, static_cast<size_t>(len));
    (*rbuf)[len] = '\0';
    return 1;
}

int zeqSendQueryReceiveResponseEach(zeqSession_t* sptr, zeqPdu_t* s, zeqPdu_t* head,
                                    zeqVariableVisitor visit, void* arg, int* skipped,
                                    zeqMessageType_t* lastSkipped) {
    if (sptr == nullptr || s == nullptr || head == nullptr) return -1;
    return untilResponse(
        sptr, s, head, skipped, lastSkipped,
        [&](int len) {
            memset(head, 0, sizeof *head);
            return decodeReplyEach(sptr, len, head, visit, arg);
        },
        [] {});
}

int zeqSelectAllRowsEach(zeqSession_t* sptr, const char* mib, const char* table,
                         const char* const* columns, int ncolumns, zeqPdu_t* head,
                         zeqVariableVisitor visit, void* arg, int* skipped,
                         zeqMessageType_t* lastSkipped) {
    if (head == nullptr) return -1;
    SelectAll q;
    if (!q.prepare(sptr, mib, table, columns, ncolumns)) return -1;
    return zeqSendQueryReceiveResponseEach(sptr, &q.pdu, head, visit, arg, skipped, lastSkipped);
}
