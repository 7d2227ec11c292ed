// Any bytes into the decoder: it must fail cleanly or give a sound record,
// and release everything it made. The one-variable-at-a-time decoder must
// come to the same result: the same success or failure, the same fields and
// the same variables in the same order.
#include <limits.h>
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quietXml();
    return 0;
}

namespace {

// A variable as both decoders must give it.
std::string flat(const zeqVariable_t* v) {
    size_t len = 0;
    const char* text = zeqValueText(v, &len);
    return std::string(v->varName.mibName) + '\0' + v->varName.objName + '\0' + v->varName.key +
           '\0' + std::to_string(v->varSyntax) + '\0' + std::string(text, len);
}

int collect(void* arg, const zeqVariable_t* v) {
    static_cast<std::vector<std::string>*>(arg)->push_back(flat(v));
    return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > INT_MAX) return 0;
    // An exact copy, so that a read past the given length is caught.
    std::vector<u_char> buf(data, data + size);
    zeqPdu_t pdu;
    memset(&pdu, 0, sizeof(pdu));
    int r = parseZeqMessage(buf.data(), static_cast<int>(size), &pdu);
    FUZZ_CHECK(r == 1 || r == -1);
    fuzz::checkDecoded(pdu, r == 1);
    if (r == 1) FUZZ_CHECK(pdu.msgType != invalidMsgType);
    const int latin1 = zeqLastParseReadLatin1();

    zeqPdu_t head;
    memset(&head, 0, sizeof(head));
    std::vector<std::string> seen;
    int e = parseZeqMessageEach(buf.data(), static_cast<int>(size), &head, collect, &seen);
    FUZZ_CHECK(e == r);
    FUZZ_CHECK(head.varList == nullptr);
    if (r == 1) {
        FUZZ_CHECK(zeqLastParseReadLatin1() == latin1);
        FUZZ_CHECK(head.msgType == pdu.msgType && head.messageID == pdu.messageID);
        FUZZ_CHECK(head.errorStatus == pdu.errorStatus && head.errorIndex == pdu.errorIndex);
        FUZZ_CHECK(strcmp(head.tableMib, pdu.tableMib) == 0 &&
                   strcmp(head.tableName, pdu.tableName) == 0 &&
                   strcmp(head.tableKey, pdu.tableKey) == 0 && head.maxRows == pdu.maxRows);
        FUZZ_CHECK(head.numberVariables == pdu.numberVariables);
        size_t i = 0;
        for (const zeqVariable_t* v = pdu.varList; v != nullptr; v = v->next, ++i)
            FUZZ_CHECK(i < seen.size() && seen[i] == flat(v));
        FUZZ_CHECK(i == seen.size());
    }
    zeqPduCleanup(&pdu);
    FUZZ_CHECK(pdu.varList == nullptr);
    return 0;
}
