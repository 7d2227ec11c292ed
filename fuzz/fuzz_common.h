// Checks shared by the fuzz targets: the record invariants that every
// decoded message must keep, and a quiet libxml2.
#ifndef FUZZ_FUZZ_COMMON_H
#define FUZZ_FUZZ_COMMON_H

#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <stdlib.h>
#include <string.h>

#include "zeq/zeq.h"

namespace fuzz {

inline void silentXmlError(void*, const char*, ...) {}

// The parser's complaints would cost more time than the parse itself.
inline void quietXml() {
    xmlSetGenericErrorFunc(nullptr, silentXmlError);
}

#define FUZZ_CHECK(cond)                                                             \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            abort();                                                                 \
        }                                                                            \
    } while (0)

// Decoded text is UTF-8, also where a field cut it short.
inline bool validUtf8(const char* text) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    while (*p) {
        int len = *p < 0x80                  ? 1
                  : *p >= 0xC2 && *p <= 0xDF ? 2
                  : *p >= 0xE0 && *p <= 0xEF ? 3
                  : *p >= 0xF0 && *p <= 0xF4 ? 4
                                             : 0;
        if (len == 0) return false;
        for (int i = 1; i < len; ++i)
            if ((p[i] & 0xC0) != 0x80) return false;
        p += len;
    }
    return true;
}

template <size_t N>
inline void checkTerminated(const char (&field)[N]) {
    FUZZ_CHECK(memchr(field, '\0', N) != nullptr);
    FUZZ_CHECK(validUtf8(field));
}

// Invariants of a decoded PDU: fields terminated within their widths, the
// list as long as its count with the right tail, each value where its
// length says.
inline void checkDecoded(const zeqPdu_t& pdu, bool succeeded) {
    checkTerminated(pdu.tableMib);
    checkTerminated(pdu.tableName);
    checkTerminated(pdu.tableKey);
    u_int count = 0;
    const zeqVariable_t* last = nullptr;
    for (const zeqVariable_t* v = pdu.varList; v != nullptr; v = v->next) {
        checkTerminated(v->varName.mibName);
        checkTerminated(v->varName.objName);
        checkTerminated(v->varName.key);
        checkTerminated(v->valueStr);
        FUZZ_CHECK(v->varSyntax >= invalidSyntax && v->varSyntax <= extendedBoolean);
        FUZZ_CHECK(v->entryPtr == nullptr);
        if (v->valueBuf != nullptr) {
            FUZZ_CHECK(v->valueStrLen >= 4096);
            FUZZ_CHECK(strlen(reinterpret_cast<const char*>(v->valueBuf)) ==
                       static_cast<size_t>(v->valueStrLen));
            FUZZ_CHECK(validUtf8(reinterpret_cast<const char*>(v->valueBuf)));
            FUZZ_CHECK(v->valueStr[0] == '\0');
        } else {
            FUZZ_CHECK(v->valueStrLen <= 4095);
            FUZZ_CHECK(strlen(v->valueStr) == static_cast<size_t>(v->valueStrLen));
        }
        last = v;
        ++count;
    }
    FUZZ_CHECK(pdu.varListTail == last);
    if (succeeded)
        FUZZ_CHECK(count == pdu.numberVariables);
    else
        FUZZ_CHECK(count <= pdu.numberVariables);
}

}  // namespace fuzz

#endif
