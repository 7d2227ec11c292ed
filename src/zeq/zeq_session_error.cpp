// Error responses: the answering side tells its peer that a message could
// not be served.
#include <stdio.h>
#include <string.h>

#include "internal/diag.h"
#include "zeq/session_internal.h"
#include "zeq/zeq_session.h"

using namespace vz::session;

namespace {

// Encodes pdu into the send buffer, growing it once to exactly what the
// encoder asks for, and sends it; shared by the two error responses.
// `who` names the operation in the messages.
int sendErrorPdu(zeqSession_t* s, zeqPdu_t* pdu, const char* who, bool countFailure) {
    int needed = 0;
    int ret = buildZeqMessage(pdu, s->sendBuf, s->sendBufSize, &needed);
    if (ret < 0 && needed > 0) {
        if (!growSendBuf(s, needed)) {
            vz::diagf("%s: send realloc failed\n", who);
            return -1;
        }
        needed = 0;
        ret = buildZeqMessage(pdu, s->sendBuf, s->sendBufSize, &needed);
    }
    if (ret < 0 || ret > s->sendBufSize) {
        if (countFailure) {
            vz::diagf("%s: buildZeqMessage failed\n", who);
            count(zeqStats.outErrors);
        } else {
            vz::diagf("%s: send failed\n", who);
        }
        return -1;
    }
    if (zeqSendMessage(s, s->sendBuf, ret) < 0) return -1;
    count(zeqStats.outTotalReqVars, pdu->numberVariables);
    return 1;
}

}  // namespace

int zeqSendErrorResponseFatal(zeqSession_t* sptr, int64_t messageID, zeqErrorStatus_t error,
                              u_int errorIndex) {
    if (sptr == nullptr || error == noError || !zeqIsSessionConnected(sptr)) return -1;
    zeqPdu_t pdu;
    memset(&pdu, 0, sizeof pdu);
    pdu.msgType = Response;
    pdu.messageID = messageID;
    pdu.errorStatus = error;
    pdu.errorIndex = errorIndex;
    return sendErrorPdu(sptr, &pdu, "zeqSendErrorResponseFatal", false);
}

int zeqSendErrorResponse(zeqSession_t* sptr, zeqPdu_t* in, zeqErrorStatus_t error, int errorIndex) {
    if (sptr == nullptr || in == nullptr || error == noError || !zeqIsSessionConnected(sptr))
        return -1;
    in->errorStatus = error;
    in->errorIndex = static_cast<u_int>(errorIndex);
    return sendErrorPdu(sptr, in, "zeqSendErrorResponse", true);
}
