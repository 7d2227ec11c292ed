// decode -> encode -> decode: whatever the decoder accepts and the document
// format can carry must come back as the same record, and the second
// encoding must be the same bytes as the first.
#include <limits.h>
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "fuzz_common.h"

namespace {

struct Pdu {
    zeqPdu_t pdu;
    Pdu() { memset(&pdu, 0, sizeof(pdu)); }
    ~Pdu() { zeqPduCleanup(&pdu); }
};

// Texts the document carries unchanged: printable text, tab and line feed
// (a carriage return reads back as a line feed). Non-ASCII text is UTF-8
// once decoded; the encoder sends it as it is and the decoder reads it back
// as UTF-8 although the document declares US-ASCII.
bool carried(const char* s) {
    for (; *s != '\0'; ++s) {
        unsigned char c = static_cast<unsigned char>(*s);
        if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) return false;
    }
    return true;
}

bool blank(const char* s) {
    for (; *s != '\0'; ++s) {
        if (*s != ' ' && *s != '\t' && *s != '\n' && *s != '\r') return false;
    }
    return true;
}

const char* valueOf(const zeqVariable_t* v) {
    return v->valueBuf != nullptr ? reinterpret_cast<const char*>(v->valueBuf) : v->valueStr;
}

// The record is one that the format can carry: names and table texts that
// are not empty (an empty one reads back as no text), values that are not
// blank (a blank value reads back as empty), no value under nullSyntax, and
// an error status with a name.
bool roundTrippable(const zeqPdu_t& p) {
    if (p.errorStatus < noError || p.errorStatus > parseError) return false;
    if (p.msgType > 4 && p.msgType < 128) {
        if (!p.tableMib[0] || !p.tableName[0] || !p.tableKey[0]) return false;
        if (!carried(p.tableMib) || !carried(p.tableName) || !carried(p.tableKey)) return false;
    }
    for (const zeqVariable_t* v = p.varList; v != nullptr; v = v->next) {
        if (!v->varName.mibName[0] || !v->varName.objName[0]) return false;
        if (!carried(v->varName.mibName) || !carried(v->varName.objName) ||
            !carried(v->varName.key))
            return false;
        const char* value = valueOf(v);
        if (!carried(value)) return false;
        if (v->varSyntax == nullSyntax ? value[0] != '\0' : (value[0] != '\0' && blank(value)))
            return false;
    }
    return true;
}

void checkSame(const zeqPdu_t& a, const zeqPdu_t& b) {
    FUZZ_CHECK(a.msgType == b.msgType);
    FUZZ_CHECK(a.messageID == b.messageID);
    FUZZ_CHECK(a.errorStatus == b.errorStatus);
    FUZZ_CHECK(a.errorIndex == b.errorIndex);
    if (a.msgType > 4 && a.msgType < 128) {
        FUZZ_CHECK(strcmp(a.tableMib, b.tableMib) == 0);
        FUZZ_CHECK(strcmp(a.tableName, b.tableName) == 0);
        FUZZ_CHECK(strcmp(a.tableKey, b.tableKey) == 0);
        FUZZ_CHECK(a.maxRows == b.maxRows);
    }
    FUZZ_CHECK(a.numberVariables == b.numberVariables);
    const zeqVariable_t* x = a.varList;
    const zeqVariable_t* y = b.varList;
    for (; x != nullptr && y != nullptr; x = x->next, y = y->next) {
        FUZZ_CHECK(strcmp(x->varName.mibName, y->varName.mibName) == 0);
        FUZZ_CHECK(strcmp(x->varName.objName, y->varName.objName) == 0);
        FUZZ_CHECK(strcmp(x->varName.key, y->varName.key) == 0);
        FUZZ_CHECK(x->varSyntax == y->varSyntax);
        FUZZ_CHECK(x->valueStrLen == y->valueStrLen);
        FUZZ_CHECK((x->valueBuf == nullptr) == (y->valueBuf == nullptr));
        FUZZ_CHECK(strcmp(valueOf(x), valueOf(y)) == 0);
    }
    FUZZ_CHECK(x == nullptr && y == nullptr);
}

// Encodes as the session layer does: once, and once more into a buffer of
// the size asked for.
int encode(zeqPdu_t* pdu, std::vector<u_char>* out) {
    out->assign(512, 0);
    int needed = 0;
    int r = buildZeqMessage(pdu, out->data(), static_cast<int>(out->size()), &needed);
    if (r < 0 && needed > 0) {
        out->assign(static_cast<size_t>(needed), 0);
        r = buildZeqMessage(pdu, out->data(), needed, nullptr);
    }
    if (r >= 0) {
        FUZZ_CHECK(static_cast<size_t>(r) < out->size());
        FUZZ_CHECK((*out)[static_cast<size_t>(r)] == '\0');
        out->resize(static_cast<size_t>(r));
    }
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quietXml();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > INT_MAX) return 0;
    std::vector<u_char> in(data, data + size);
    Pdu first;
    if (parseZeqMessage(in.data(), static_cast<int>(size), &first.pdu) != 1) return 0;
    if (!roundTrippable(first.pdu)) return 0;

    std::vector<u_char> doc;
    FUZZ_CHECK(encode(&first.pdu, &doc) > 0);
    Pdu second;
    FUZZ_CHECK(parseZeqMessage(doc.data(), static_cast<int>(doc.size()), &second.pdu) == 1);
    fuzz::checkDecoded(second.pdu, true);
    checkSame(first.pdu, second.pdu);

    std::vector<u_char> again;
    FUZZ_CHECK(encode(&second.pdu, &again) > 0);
    FUZZ_CHECK(again == doc);
    return 0;
}
