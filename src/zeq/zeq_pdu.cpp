// The record helpers: the value text and the request variable every caller
// uses, the deep copy, the release of a variable list, and the two
// diagnostic renderings (the record dump and the indented document).
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "internal/diag.h"
#include "internal/util.h"
#include "zeq/codec_internal.h"
#include "zeq/zeq.h"

namespace {

void freeXmlText(xmlChar* p) {
    xmlFree(p);  // a variable of the library, not a function
}
using XmlDocPtr = vz::Owned<xmlDoc, xmlFreeDoc>;
using XmlTextPtr = vz::Owned<xmlChar, freeXmlText>;

}  // namespace

const char* zeqValueText(const zeqVariable_t* v, size_t* len) {
    size_t n;
    const char* s;
    if (v->valueBuf != nullptr) {
        s = reinterpret_cast<const char*>(v->valueBuf);
        n = strlen(s);
    } else {
        s = v->valueStr;
        n = vz::fieldLength(v->valueStr);
    }
    if (len != nullptr) *len = n;
    return s;
}

void zeqInitVariable(zeqVariable_t* v, const char* mib, const char* obj) {
    memset(v, 0, sizeof *v);
    vz::copyCut(v->varName.mibName, mib);
    vz::copyCut(v->varName.objName, obj);
    v->varSyntax = nullSyntax;
}

zeqVariable_t* copyZeqVariable(zeqVariable_t* v) {
    if (v == nullptr) return nullptr;
    auto* c = static_cast<zeqVariable_t*>(malloc(sizeof(zeqVariable_t)));
    if (c == nullptr) return nullptr;
    memcpy(c, v, sizeof(*c));
    c->next = nullptr;
    if (v->valueBuf != nullptr) {
        size_t len = v->valueStrLen > 0 ? static_cast<size_t>(v->valueStrLen) : 0;
        c->valueBuf = static_cast<u_char*>(malloc(len + 1));
        // A copy without its long value would silently carry an empty value
        // under the original's length; no copy is better than a wrong one.
        if (c->valueBuf == nullptr) {
            free(c);
            return nullptr;
        }
        memcpy(c->valueBuf, v->valueBuf, len);
        c->valueBuf[len] = '\0';
    }
    return c;
}

int copyZeqPdu(zeqPdu_t* src, zeqPdu_t* dst) {
    // Copying a PDU onto itself would orphan its own variables.
    if (src == nullptr || dst == nullptr || src == dst) {
        vz::diagf("copyZeqPdu: invalid args\n");
        return -1;
    }
    zeqVariable_t* from = src->varList;
    memcpy(dst, src, sizeof(*dst));
    dst->varList = nullptr;
    dst->varListTail = nullptr;
    for (; from != nullptr; from = from->next) {
        zeqVariable_t* c = copyZeqVariable(from);
        if (c == nullptr) return -1;
        c->next = nullptr;
        if (dst->varListTail != nullptr) dst->varListTail->next = c;
        if (dst->varList == nullptr) dst->varList = c;
        dst->varListTail = c;
    }
    return 1;
}

int zeqPduCleanup(zeqPdu_t* pdu) {
    if (pdu == nullptr) {
        if (zeq_session_verbose) vz::diagf("zeqPduCleanup: null ptr, no cleanup\n");
        return -1;
    }
    if (pdu->numberVariables == 0) {
        if (zeq_session_verbose) vz::diagf("zeqPduCleanup: numvars is 0, no cleanup\n");
        return 0;
    }
    if (pdu->varList == nullptr) {
        if (zeq_session_verbose) vz::diagf("zeqPduCleanup: no varlist, no cleanup\n");
        return 0;
    }
    int count = 0;
    while (pdu->varList != nullptr) {
        zeqVariable_t* v = pdu->varList;
        pdu->varList = v->next;
        free(v->valueBuf);
        free(v);
        ++count;
    }
    if (count != static_cast<int>(pdu->numberVariables))
        vz::diagf("zeqPduCleanup: i=%d, numberVariables=%d\n", count,
                  static_cast<int>(pdu->numberVariables));
    pdu->varListTail = nullptr;
    pdu->varList = nullptr;
    return count;
}

int dumpInternalZeqMessage(zeqPdu_t* pdu) {
    if (pdu == nullptr) {
        vz::diagf("dumpInternalZeqMessage: invalid arg(s)\n");
        return -1;
    }
    printf("Message: type:%x, id=%lld\n", static_cast<unsigned>(pdu->msgType),
           static_cast<long long>(pdu->messageID));
    printf("errorStatus:%d errorIndex:%d\n", static_cast<int>(pdu->errorStatus),
           static_cast<int>(pdu->errorIndex));
    if (vz::isTableRequest(pdu->msgType))
        printf("TableInfo: mib:%.*s table:%.*s key:'%.*s' maxRows:%d\n",
               static_cast<int>(vz::fieldLength(pdu->tableMib)), pdu->tableMib,
               static_cast<int>(vz::fieldLength(pdu->tableName)), pdu->tableName,
               static_cast<int>(vz::fieldLength(pdu->tableKey)), pdu->tableKey, pdu->maxRows);
    printf("Variables: %d\n", static_cast<int>(pdu->numberVariables));
    int count = 0;
    for (const zeqVariable_t* v = pdu->varList; v != nullptr; v = v->next) {
        const zeqName_t& nm = v->varName;
        const int mibLen = static_cast<int>(vz::fieldLength(nm.mibName));
        const int objLen = static_cast<int>(vz::fieldLength(nm.objName));
        const int keyLen = static_cast<int>(vz::fieldLength(nm.key));
        if (v->valueStrLen <= 4095) {
            printf("\tVar Name:'%.*s,%.*s,%.*s' Syntax:%d Value:'%.*s'\n", mibLen, nm.mibName,
                   objLen, nm.objName, keyLen, nm.key, static_cast<int>(v->varSyntax),
                   static_cast<int>(vz::fieldLength(v->valueStr)), v->valueStr);
        } else {
            vz::diagf("dumpInternalZeqMessage: valueBuf is 0x%lx\n",
                      reinterpret_cast<unsigned long>(v->valueBuf));
            printf("\tVar Name:'%.*s,%.*s,%.*s' Syntax:%d Len:%d Value:'%s'\n", mibLen, nm.mibName,
                   objLen, nm.objName, keyLen, nm.key, static_cast<int>(v->varSyntax),
                   v->valueStrLen,
                   v->valueBuf != nullptr ? reinterpret_cast<const char*>(v->valueBuf) : "");
        }
        ++count;
    }
    if (count != static_cast<int>(pdu->numberVariables))
        printf("dumpInternalZeqMessage: numVars dont match %d %d\n", count,
               static_cast<int>(pdu->numberVariables));
    return 1;
}

int printZeqMessage(char* buffer, int bufsize) {
    if (buffer == nullptr || bufsize < 32) {
        vz::diagf("printZeqMessage: invalid args\n");
        return -1;
    }
    // The blank text between the lines would keep the renderer from indenting.
    XmlDocPtr doc(xmlReadMemory(buffer, bufsize, nullptr, nullptr,
                                vz::kXmlParseOptions | XML_PARSE_NOBLANKS));
    if (doc) {
        xmlChar* text = nullptr;
        int len = 0;
        xmlDocDumpFormatMemory(doc.get(), &text, &len, 1);
        XmlTextPtr owned(text);
        if (text != nullptr && len > 0) fwrite(text, 1, static_cast<size_t>(len), stdout);
    }
    return 1;
}
