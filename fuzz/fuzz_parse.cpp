// Any bytes into the decoder: it must fail cleanly or give a sound record,
// and release everything it made.
#include <limits.h>
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quietXml();
    return 0;
}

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
    zeqPduCleanup(&pdu);
    FUZZ_CHECK(pdu.varList == nullptr);
    return 0;
}
