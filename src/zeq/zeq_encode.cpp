// The encoder: a message record written as the protocol's XML document.
#include <stdio.h>
#include <string.h>

#include <climits>
#include <cstdint>

#include "internal/diag.h"
#include "zeq/codec_internal.h"
#include "zeq/zeq.h"

namespace {

// Length of text written with &, < and > escaped.
size_t escapedLength(const char* s, size_t n) {
    size_t extra = 0;
    for (size_t i = 0; i < n; ++i) {
        switch (s[i]) {
            case '&':
                extra += 4;
                break;
            case '<':
            case '>':
                extra += 3;
                break;
            default:
                break;
        }
    }
    return n + extra;
}

// Writes into a fixed buffer and keeps counting past its end without writing,
// so an overflow is detected and measured but never happens.
class Writer {
public:
    Writer(u_char* buf, size_t cap) : buf_(buf), cap_(cap) {}

    void put(const char* s, size_t n) {
        if (len_ + n <= cap_) memcpy(buf_ + len_, s, n);
        len_ += n;
    }
    template <size_t N>
    void lit(const char (&s)[N]) {
        put(s, N - 1);
    }
    void str(const char* s) { put(s, strlen(s)); }

    void escaped(const char* s, size_t n) {
        size_t run = 0;
        for (size_t i = 0; i < n; ++i) {
            const char* rep;
            size_t replen;
            switch (s[i]) {
                case '&':
                    rep = "&amp;";
                    replen = 5;
                    break;
                case '<':
                    rep = "&lt;";
                    replen = 4;
                    break;
                case '>':
                    rep = "&gt;";
                    replen = 4;
                    break;
                default:
                    continue;
            }
            put(s + run, i - run);
            put(rep, replen);
            run = i + 1;
        }
        put(s + run, n - run);
    }

    void decimal(long long v) {
        char tmp[24];
        char* p = tmp + sizeof(tmp);
        unsigned long long u =
            v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
        do {
            *--p = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u != 0);
        if (v < 0) *--p = '-';
        put(p, static_cast<size_t>(tmp + sizeof(tmp) - p));
    }

    size_t length() const { return len_; }

private:
    u_char* buf_;
    size_t cap_;
    size_t len_ = 0;
};

}  // namespace

int buildZeqMessage(zeqPdu_t* pdu, u_char* buffer, int buflen, int* needed) {
    if (pdu == nullptr || buffer == nullptr) {
        vz::diagf("buildZeqMessage: invalid args\n");
        return -1;
    }
    // Writing the document over the record while it is being read would
    // corrupt it (and the list pointers in it), so this is refused.
    const uintptr_t rec = reinterpret_cast<uintptr_t>(pdu);
    const uintptr_t buf = reinterpret_cast<uintptr_t>(buffer);
    if (buf == rec ||
        (buflen > 0 && buf < rec + sizeof(*pdu) && buf + static_cast<uintptr_t>(buflen) > rec)) {
        vz::diagf("buildZeqMessage: pdu = buffer!\n");
        return -1;
    }

    char typeName[256] = "";
    char scratch[256] = "";
    if (messageTypeToString(pdu->msgType, typeName, sizeof(typeName)) < 0) {
        vz::diagf("buildZeqMessage: invalid message type %d\n", static_cast<int>(pdu->msgType));
        return -1;
    }
    if (vz::errorStatusName(pdu->errorStatus) == nullptr) {
        vz::diagf("buildZeqMessage: invalid error status %d\n", static_cast<int>(pdu->errorStatus));
        return -1;
    }
    const bool tableRequest = vz::isTableRequest(pdu->msgType);

    // The estimate: 355 for the fixed lines and 140 + 27 per variable for a
    // variable's fixed text, plus every inserted text at its escaped length.
    // The table block's fixed text (100 bytes at most) and its texts are
    // counted too, so a document never outgrows a buffer that passed.
    long long estimate = static_cast<long long>(pdu->numberVariables) * 140 + 355;
    size_t tableMibLen = 0, tableNameLen = 0, tableKeyLen = 0;
    if (tableRequest) {
        tableMibLen = vz::fieldLength(pdu->tableMib);
        tableNameLen = vz::fieldLength(pdu->tableName);
        tableKeyLen = vz::fieldLength(pdu->tableKey);
        estimate += 100;
        estimate += static_cast<long long>(escapedLength(pdu->tableMib, tableMibLen) +
                                           escapedLength(pdu->tableName, tableNameLen) +
                                           escapedLength(pdu->tableKey, tableKeyLen));
    }
    long long count = 0;
    for (const zeqVariable_t* v = pdu->varList; v != nullptr; v = v->next) {
        const zeqName_t& nm = v->varName;
        long long valueLen = v->valueStrLen > 0 ? v->valueStrLen : 0;
        if (v->varSyntax != nullSyntax) {
            size_t n;
            const char* text = zeqValueText(v, &n);
            long long esc = static_cast<long long>(escapedLength(text, n));
            if (esc > valueLen) valueLen = esc;
        }
        estimate += valueLen + 27 +
                    static_cast<long long>(escapedLength(nm.mibName, vz::fieldLength(nm.mibName)) +
                                           escapedLength(nm.objName, vz::fieldLength(nm.objName)) +
                                           escapedLength(nm.key, vz::fieldLength(nm.key)));
        ++count;
    }
    if (count != static_cast<long long>(pdu->numberVariables)) {
        vz::diagf("buildZeqMessage: msg:%x numVariables does not match %d %d\n",
                  static_cast<unsigned>(pdu->msgType), static_cast<int>(count),
                  static_cast<int>(pdu->numberVariables));
        dumpInternalZeqMessage(pdu);
    }
    // Callers grow their buffer to the estimate plus 2 bytes, in an int.
    if (estimate > INT_MAX - 2) {
        vz::diagf("buildZeqMessage: message too large, estimate %lld\n", estimate);
        return -1;
    }
    if (estimate > buflen) {
        if (zeq_session_verbose)
            vz::diagf("buildZeqMessage: insufficient buffer size, %d %d\n",
                      static_cast<int>(estimate), buflen);
        if (needed != nullptr) *needed = static_cast<int>(estimate);
        return -1;
    }

    Writer w(buffer, static_cast<size_t>(buflen));
    w.lit("<?xml version=\"1.0\" encoding='US-ASCII' ?>\n<!DOCTYPE zeq>\n<zeq message-id=\"");
    w.decimal(pdu->messageID);
    w.lit("\">\n<");
    w.str(typeName);
    w.lit(">\n<error-status>");
    errorStatusToString(pdu->errorStatus, scratch, sizeof(scratch));
    w.str(scratch);
    w.lit("</error-status>\n<error-index>");
    w.decimal(static_cast<int>(pdu->errorIndex));
    w.lit("</error-index>\n");
    if (tableRequest) {
        w.lit("<tableInfo>\n<mib>");
        w.escaped(pdu->tableMib, tableMibLen);
        w.lit("</mib>\n<object>");
        w.escaped(pdu->tableName, tableNameLen);
        w.lit("</object>\n<key>");
        w.escaped(pdu->tableKey, tableKeyLen);
        w.lit("</key>\n<max-rows>");
        w.decimal(pdu->maxRows);
        w.lit("</max-rows>\n</tableInfo>\n");
    }
    w.lit("<variableList>\n");
    for (const zeqVariable_t* v = pdu->varList; v != nullptr; v = v->next) {
        const zeqName_t& nm = v->varName;
        w.lit("<variable>\n<varname><mib>");
        w.escaped(nm.mibName, vz::fieldLength(nm.mibName));
        w.lit("</mib><object>");
        w.escaped(nm.objName, vz::fieldLength(nm.objName));
        if (nm.key[0] != '\0') {
            w.lit("</object><key>");
            w.escaped(nm.key, vz::fieldLength(nm.key));
            w.lit("</key></varname>\n");
        } else {
            w.lit("</object><key/></varname>\n");
        }
        if (v->varSyntax == nullSyntax) {
            w.lit("<varvalue vartype=\"nullSyntax\"/>\n</variable>\n");
        } else {
            syntaxToString(v->varSyntax, scratch, sizeof(scratch));
            w.lit("<varvalue vartype=\"");
            w.str(scratch);
            w.lit("\">");
            size_t n;
            const char* text = zeqValueText(v, &n);
            w.escaped(text, n);
            w.lit("</varvalue>\n</variable>\n");
        }
    }
    w.lit("</variableList>\n</");
    w.str(typeName);
    w.lit(">\n</zeq>\n");

    // The estimate uses numberVariables for each variable's fixed text, so a
    // list longer than its count can still outgrow the buffer; nothing past
    // buflen was written, and the caller is told the exact size to retry with.
    const size_t length = w.length();
    if (length + 1 > static_cast<size_t>(buflen)) {
        vz::diagf("buildZeqMessage: overwritten mem buf, %d>%d, est:%d, vars:%d\n",
                  static_cast<int>(length > INT_MAX ? INT_MAX : length), buflen,
                  static_cast<int>(estimate), static_cast<int>(pdu->numberVariables));
        if (needed != nullptr && length < static_cast<size_t>(INT_MAX) - 3)
            *needed = static_cast<int>(length + 1);
        return -1;
    }
    buffer[length] = '\0';
    if (zeq_session_verbose)
        vz::diagf("buildZeqMessage: len:%d, buflen:%d, estimate:%d\n", static_cast<int>(length),
                  buflen, static_cast<int>(estimate));
    return static_cast<int>(length);
}
