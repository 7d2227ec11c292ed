#include "zeq/zeq.h"

#include <errno.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <climits>
#include <memory>
#include <string>

#include "internal/util.h"
#include "zeq/zeq_internal.h"

namespace {

// ---- Names -------------------------------------------------------------------

struct MsgTypeName {
    zeqMessageType_t type;
    const char* name;
};

constexpr MsgTypeName kMsgTypeNames[] = {
    {Response, "Response"},
    {GetRequest, "GetRequest"},
    {SetRequest, "SetRequest"},
    {SelectTableRequest, "SelectTableRequest"},
    {InsertTableRequest, "InsertTableRequest"},
    {DeleteTableRequest, "DeleteTableRequest"},
    {UpdateTableRequest, "UpdateTableRequest"},
    {Trap, "Trap"},
    {Information, "Information"},
};

// Indexed by the syntax value; 0 has no name.
constexpr const char* kSyntaxNames[] = {
    nullptr,
    "counter",
    "ipV4Address",
    "ipV6Address",
    "dateTime",
    "gauge",
    "integer",
    "unsignedInteger",
    "bool",
    "macAddress",
    "physAddress",
    "displayString",
    "binaryString",
    "nullSyntax",
    "table",
    "floatingPoint",
    "unsupportedVariable",
    "extendedBoolean",
};
constexpr int kSyntaxCount = sizeof(kSyntaxNames) / sizeof(kSyntaxNames[0]);

// Indexed by the status value; -1 has no name.
constexpr const char* kErrorStatusNames[] = {
    "noError",
    "noErrorMoreData",
    "tooBig",
    "noSuchName",
    "badValue",
    "readOnly",
    "genError",
    "noAccess",
    "notTabular",
    "wrongType",
    "wrongLength",
    "wrongEncoding",
    "wrongValue",
    "noCreation",
    "inconsistentValue",
    "resourceUnavailable",
    "commitFailed",
    "undoFailed",
    "authorizationError",
    "notWritable",
    "inconsistentName",
    "parseError",
};
constexpr int kErrorStatusCount = sizeof(kErrorStatusNames) / sizeof(kErrorStatusNames[0]);

const char* messageTypeName(zeqMessageType_t mt) {
    for (const MsgTypeName& n : kMsgTypeNames) {
        if (n.type == mt) return n.name;
    }
    return nullptr;
}

const char* errorStatusName(zeqErrorStatus_t e) {
    return (e >= 0 && e < kErrorStatusCount) ? kErrorStatusNames[e] : nullptr;
}

// Copies name cut to maxlen-1 characters; returns the length written.
int copyName(const char* name, char* str, int maxlen) {
    return static_cast<int>(vz::copyCut(str, static_cast<size_t>(maxlen), name));
}

bool isTableRequest(zeqMessageType_t mt) {
    return mt > 4 && mt < 128;
}

// Copies text into a fixed field, cut to its width less one. Decoded texts
// are UTF-8: a cut never splits a character, so the field stays valid text.
void copyField(char* field, size_t width, const char* text) {
    size_t n = strnlen(text, width - 1);
    if (n == width - 1 && text[n] != '\0') {
        // Back off over continuation bytes to the start of the cut character.
        size_t start = n;
        while (start > 0 && (static_cast<u_char>(text[start]) & 0xC0) == 0x80) --start;
        n = start;
    }
    memcpy(field, text, n);
    field[n] = '\0';
}

// ---- Encoder helpers ----------------------------------------------------------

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

// Text of a fixed-width field, never read past the field even when a caller
// left it unterminated.
template <size_t N>
size_t fieldLength(const char (&field)[N]) {
    return strnlen(field, N);
}

// ---- Decoder helpers ----------------------------------------------------------

void freeXmlText(xmlChar* p) {
    xmlFree(p);  // a variable of the library, not a function
}
using XmlDocPtr = vz::Owned<xmlDoc, xmlFreeDoc>;
using XmlTextPtr = vz::Owned<xmlChar, freeXmlText>;

// A document from the network must not make the parser fetch anything, and
// entities stay unsubstituted so that no external entity is ever read.
constexpr int kParseOptions = XML_PARSE_NONET;

xmlDoc* readDocument(const void* buf, int size, int extraOptions = 0) {
    return xmlReadMemory(static_cast<const char*>(buf), size, nullptr, nullptr,
                         kParseOptions | extraOptions);
}

bool hasHighBytes(const u_char* p, int n) {
    for (int i = 0; i < n; ++i)
        if (p[i] >= 0x80) return true;
    return false;
}

// Length of the valid UTF-8 sequence at p (n bytes left), 0 when there is
// none: no overlong forms, no surrogates, nothing above U+10FFFF.
int utf8SequenceLength(const u_char* p, int n) {
    u_char c = p[0];
    int len;
    u_char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (n < len || p[1] < lo || p[1] > hi) return 0;
    for (int i = 2; i < len; ++i)
        if ((p[i] & 0xC0) != 0x80) return 0;
    return len;
}

// The document as UTF-8: valid UTF-8 sequences stay as they are, and every
// other byte of 0x80 and above is read as ISO-8859-1 (the character of the
// same number). Agents declare US-ASCII but send what their host holds:
// UTF-8 from most, Latin-1 from older ones, sometimes both in one reply.
std::string asUtf8(const u_char* p, int n) {
    std::string out;
    out.reserve(static_cast<size_t>(n) + 16);
    for (int i = 0; i < n;) {
        if (p[i] < 0x80) {
            out.push_back(static_cast<char>(p[i++]));
            continue;
        }
        int len = utf8SequenceLength(p + i, n - i);
        if (len > 0) {
            out.append(reinterpret_cast<const char*>(p + i), static_cast<size_t>(len));
            i += len;
        } else {
            out.push_back(static_cast<char>(0xC0 | (p[i] >> 6)));
            out.push_back(static_cast<char>(0x80 | (p[i] & 0x3F)));
            ++i;
        }
    }
    return out;
}

// Parses a received document. A document whose bytes are all ASCII is
// parsed as it is. One with bytes of 0x80 and above is parsed first as its
// declaration says, quietly; when that fails, it is parsed again as UTF-8
// (see asUtf8) with its declared encoding ignored, so that a text the
// declaration does not cover still arrives. What is not well-formed fails
// both ways, and the parser's report is that of the second attempt.
xmlDoc* readReceived(const u_char* buf, int size) {
    if (!hasHighBytes(buf, size)) return readDocument(buf, size);
    xmlDoc* doc = readDocument(buf, size, XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc != nullptr) return doc;
    std::string text = asUtf8(buf, size);
    if (text.size() > static_cast<size_t>(INT_MAX)) return nullptr;
    return xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, "UTF-8",
                         kParseOptions | XML_PARSE_IGNORE_ENC);
}

const char* nodeName(const xmlNode* n) {
    return n->name != nullptr ? reinterpret_cast<const char*>(n->name) : "(null)";
}

bool nameIs(const xmlNode* n, const char* name) {
    return n->name != nullptr && strcmp(reinterpret_cast<const char*>(n->name), name) == 0;
}

xmlNode* skipBlanks(xmlNode* n) {
    while (n != nullptr && xmlIsBlankNode(n)) n = n->next;
    return n;
}

xmlNode* firstChild(xmlNode* n) {
    return skipBlanks(n->children);
}
xmlNode* nextElement(xmlNode* n) {
    return skipBlanks(n->next);
}

// Text of an element: its first child when that is a text or CDATA node.
// Anything else (an element, a comment, an entity reference whose content
// belongs to the entity) means the element has no text.
const char* textOf(const xmlNode* n) {
    const xmlNode* c = n != nullptr ? n->children : nullptr;
    if (c == nullptr) return nullptr;
    if (c->type != XML_TEXT_NODE && c->type != XML_CDATA_SECTION_NODE) return nullptr;
    return reinterpret_cast<const char*>(c->content);
}

// Value of an attribute: its first child when that is a text node.
const char* attrValue(const xmlAttr* a) {
    const xmlNode* c = a->children;
    if (c == nullptr || c->type != XML_TEXT_NODE) return nullptr;
    return reinterpret_cast<const char*>(c->content);
}

void appendVariable(zeqPdu_t* pdu, zeqVariable_t* v) {
    pdu->numberVariables++;
    if (pdu->varListTail != nullptr) pdu->varListTail->next = v;
    v->next = nullptr;
    pdu->varListTail = v;
    if (pdu->varList == nullptr) pdu->varList = v;
}

// Fills v from a variable element; false after reporting why not.
bool readVariable(xmlNode* varNode, zeqVariable_t* v) {
    if (varNode->children == nullptr) {
        fprintf(stderr, "variable does not have name,value\n");
        return false;
    }
    xmlNode* varname = firstChild(varNode);
    if (varname == nullptr) {
        fprintf(stderr, "No varname\n");
        return false;
    }
    if (!nameIs(varname, "varname")) {
        fprintf(stderr, "%s should be varname\n", nodeName(varname));
        return false;
    }

    xmlNode* n = firstChild(varname);
    if (n == nullptr) {
        fprintf(stderr, "No mib/object tags\n");
        return false;
    }
    if (!nameIs(n, "mib")) {
        fprintf(stderr, "%s should be mib\n", nodeName(n));
        return false;
    }
    const char* text = textOf(n);
    if (text == nullptr) {
        fprintf(stderr, "No mib value\n");
        return false;
    }
    copyField(v->varName.mibName, sizeof(v->varName.mibName), text);

    n = nextElement(n);
    if (n == nullptr) {
        fprintf(stderr, "missing object tag\n");
        return false;
    }
    if (!nameIs(n, "object")) {
        fprintf(stderr, "%s should be object\n", nodeName(n));
        return false;
    }
    text = textOf(n);
    if (text == nullptr) {
        fprintf(stderr, "No object value\n");
        return false;
    }
    copyField(v->varName.objName, sizeof(v->varName.objName), text);
    v->varName.key[0] = '\0';

    n = nextElement(n);
    if (n == nullptr) {
        fprintf(stderr, "missing key tag\n");
        return false;
    }
    if (!nameIs(n, "key")) {
        fprintf(stderr, "%s should be key\n", nodeName(n));
        return false;
    }
    text = textOf(n);
    if (text != nullptr) copyField(v->varName.key, sizeof(v->varName.key), text);

    xmlNode* varvalue = nextElement(varname);
    if (varvalue == nullptr) {
        fprintf(stderr, "missing varvalue tag\n");
        return false;
    }
    if (!nameIs(varvalue, "varvalue")) {
        fprintf(stderr, "%s should be varvalue\n", nodeName(varvalue));
        return false;
    }

    const xmlAttr* attr = varvalue->properties;
    if (attr == nullptr) {
        fprintf(stderr, "No vartype present\n");
        return false;
    }
    if (attr->name == nullptr ||
        strcmp(reinterpret_cast<const char*>(attr->name), "vartype") != 0) {
        fprintf(stderr, "%s should be vartype\n",
                attr->name != nullptr ? reinterpret_cast<const char*>(attr->name) : "(null)");
        return false;
    }
    const char* vartype = attrValue(attr);
    if (vartype == nullptr) {
        fprintf(stderr, "vartype has no value\n");
        return false;
    }
    v->varSyntax = stringToSyntax(vartype);

    v->valueStr[0] = '\0';
    v->valueStrLen = 0;
    xmlNode* valueNode = firstChild(varvalue);
    text = nullptr;
    if (valueNode != nullptr &&
        (valueNode->type == XML_TEXT_NODE || valueNode->type == XML_CDATA_SECTION_NODE)) {
        text = reinterpret_cast<const char*>(valueNode->content);
    }
    if (text != nullptr) {
        size_t len = strlen(text);
        if (len < sizeof(v->valueStr)) {
            memcpy(v->valueStr, text, len + 1);
            v->valueStrLen = static_cast<int>(len);
        } else if (len <= static_cast<size_t>(INT_MAX) - 2) {
            // A failed allocation of a long value leaves the value empty.
            u_char* buf = static_cast<u_char*>(malloc(len + 2));
            if (buf != nullptr) {
                memcpy(buf, text, len);
                buf[len] = '\0';
                v->valueBuf = buf;
                v->valueStrLen = static_cast<int>(len);
            }
        }
    }
    return true;
}

}  // namespace

const char* zeqValueText(const zeqVariable_t* v, size_t* len) {
    size_t n;
    const char* s;
    if (v->valueBuf != nullptr) {
        s = reinterpret_cast<const char*>(v->valueBuf);
        n = strlen(s);
    } else {
        s = v->valueStr;
        n = fieldLength(v->valueStr);
    }
    if (len != nullptr) *len = n;
    return s;
}

const char* vz::valueText(const zeqVariable_t* v, size_t* len) { return zeqValueText(v, len); }

void zeqInitVariable(zeqVariable_t* v, const char* mib, const char* obj) {
    memset(v, 0, sizeof *v);
    vz::copyCut(v->varName.mibName, mib);
    vz::copyCut(v->varName.objName, obj);
    v->varSyntax = nullSyntax;
}

// ---- Names of the enumerations -------------------------------------------

int messageTypeToString(zeqMessageType_t mt, char* str, int maxlen) {
    const char* name = messageTypeName(mt);
    if (str == nullptr || name == nullptr || maxlen < 1) return -1;
    return copyName(name, str, maxlen);
}

zeqMessageType_t stringToMessageType(const char* str) {
    if (str == nullptr) return invalidMsgType;
    for (const MsgTypeName& n : kMsgTypeNames) {
        if (strcmp(str, n.name) == 0) return n.type;
    }
    return invalidMsgType;
}

int syntaxToString(zeqSyntax_t syn, char* str, int maxlen) {
    if (str == nullptr || maxlen < 1) return -1;
    if (syn > invalidSyntax && syn < kSyntaxCount) {
        copyName(kSyntaxNames[syn], str, maxlen);
        return 1;
    }
    // Bounded by maxlen like the names: every caller passes at least 20 bytes,
    // which holds any value, and a smaller buffer is cut rather than overrun.
    snprintf(str, static_cast<size_t>(maxlen), "syntax(%d)", static_cast<int>(syn));
    return -1;
}

zeqSyntax_t stringToSyntax(const char* str) {
    if (str == nullptr) return invalidSyntax;
    for (int i = 1; i < kSyntaxCount; ++i) {
        if (strcmp(str, kSyntaxNames[i]) == 0) return static_cast<zeqSyntax_t>(i);
    }
    if (strcmp(str, "boolean") == 0) return bool_;
    return invalidSyntax;
}

int errorStatusToString(zeqErrorStatus_t e, char* str, int maxlen) {
    const char* name = errorStatusName(e);
    if (str == nullptr || name == nullptr || maxlen < 1) return -1;
    return copyName(name, str, maxlen);
}

zeqErrorStatus_t stringToErrorStatus(const char* str) {
    if (str == nullptr) return invalidErrorType;
    for (int i = 0; i < kErrorStatusCount; ++i) {
        if (strcmp(str, kErrorStatusNames[i]) == 0) return static_cast<zeqErrorStatus_t>(i);
    }
    return invalidErrorType;
}

// ---- Encoder ----------------------------------------------------------------

int buildZeqMessage(zeqPdu_t* pdu, u_char* buffer, int buflen, int* needed) {
    if (pdu == nullptr || buffer == nullptr) {
        fprintf(stderr, "buildZeqMessage: invalid args\n");
        return -1;
    }
    // Writing the document over the record while it is being read would
    // corrupt it (and the list pointers in it), so this is refused.
    const uintptr_t rec = reinterpret_cast<uintptr_t>(pdu);
    const uintptr_t buf = reinterpret_cast<uintptr_t>(buffer);
    if (buf == rec ||
        (buflen > 0 && buf < rec + sizeof(*pdu) && buf + static_cast<uintptr_t>(buflen) > rec)) {
        fprintf(stderr, "buildZeqMessage: pdu = buffer!\n");
        return -1;
    }

    char typeName[256] = "";
    char scratch[256] = "";
    if (messageTypeToString(pdu->msgType, typeName, sizeof(typeName)) < 0) {
        fprintf(stderr, "buildZeqMessage: invalid message type %d\n",
                static_cast<int>(pdu->msgType));
        return -1;
    }
    if (errorStatusName(pdu->errorStatus) == nullptr) {
        fprintf(stderr, "buildZeqMessage: invalid error status %d\n",
                static_cast<int>(pdu->errorStatus));
        return -1;
    }
    const bool tableRequest = isTableRequest(pdu->msgType);

    // The estimate: 355 for the fixed lines and 140 + 27 per variable for a
    // variable's fixed text, plus every inserted text at its escaped length.
    // The table block's fixed text (100 bytes at most) and its texts are
    // counted too, so a document never outgrows a buffer that passed.
    long long estimate = static_cast<long long>(pdu->numberVariables) * 140 + 355;
    size_t tableMibLen = 0, tableNameLen = 0, tableKeyLen = 0;
    if (tableRequest) {
        tableMibLen = fieldLength(pdu->tableMib);
        tableNameLen = fieldLength(pdu->tableName);
        tableKeyLen = fieldLength(pdu->tableKey);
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
            const char* text = vz::valueText(v, &n);
            long long esc = static_cast<long long>(escapedLength(text, n));
            if (esc > valueLen) valueLen = esc;
        }
        estimate += valueLen + 27 +
                    static_cast<long long>(escapedLength(nm.mibName, fieldLength(nm.mibName)) +
                                           escapedLength(nm.objName, fieldLength(nm.objName)) +
                                           escapedLength(nm.key, fieldLength(nm.key)));
        ++count;
    }
    if (count != static_cast<long long>(pdu->numberVariables)) {
        fprintf(stderr, "buildZeqMessage: msg:%x numVariables does not match %d %d\n",
                static_cast<unsigned>(pdu->msgType), static_cast<int>(count),
                static_cast<int>(pdu->numberVariables));
        dumpInternalZeqMessage(pdu);
    }
    // Callers grow their buffer to the estimate plus 2 bytes, in an int.
    if (estimate > INT_MAX - 2) {
        fprintf(stderr, "buildZeqMessage: message too large, estimate %lld\n", estimate);
        return -1;
    }
    if (estimate > buflen) {
        if (zeq_session_verbose)
            fprintf(stderr, "buildZeqMessage: insufficient buffer size, %d %d\n",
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
        w.escaped(nm.mibName, fieldLength(nm.mibName));
        w.lit("</mib><object>");
        w.escaped(nm.objName, fieldLength(nm.objName));
        if (nm.key[0] != '\0') {
            w.lit("</object><key>");
            w.escaped(nm.key, fieldLength(nm.key));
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
            const char* text = vz::valueText(v, &n);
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
        fprintf(stderr, "buildZeqMessage: overwritten mem buf, %d>%d, est:%d, vars:%d\n",
                static_cast<int>(length > INT_MAX ? INT_MAX : length), buflen,
                static_cast<int>(estimate), static_cast<int>(pdu->numberVariables));
        if (needed != nullptr && length < static_cast<size_t>(INT_MAX) - 3)
            *needed = static_cast<int>(length + 1);
        return -1;
    }
    buffer[length] = '\0';
    if (zeq_session_verbose)
        fprintf(stderr, "buildZeqMessage: len:%d, buflen:%d, estimate:%d\n",
                static_cast<int>(length), buflen, static_cast<int>(estimate));
    return static_cast<int>(length);
}

// ---- Decoder ----------------------------------------------------------------

int parseZeqMessage(u_char* membuf, int bufsize, zeqPdu_t* pdu) {
    if (membuf == nullptr || pdu == nullptr) {
        fprintf(stderr, "parseZeqMessage: invalid arg(s) membuf/pdu\n");
        return -1;
    }
    if (bufsize <= 24) {
        fprintf(stderr, "parseZeqMessage: invalid bufsize, %d\n", bufsize);
        return -1;
    }
    XmlDocPtr doc(readReceived(membuf, bufsize));
    if (!doc) {
        char shown[33];
        int n = bufsize < 32 ? bufsize : 32;
        for (int i = 0; i < n; ++i) {
            u_char c = membuf[i];
            shown[i] = (c >= 0x80 || c < 0x20 || c == 0x7f) ? 'X' : static_cast<char>(c);
        }
        shown[n] = '\0';
        fprintf(stderr,
                "parseZeqMessage: xml parse error\nparseZeqMessage: erroneous buffer is: \n%s\n",
                shown);
        return -1;
    }

    xmlNode* root = xmlDocGetRootElement(doc.get());
    if (root == nullptr) {
        fprintf(stderr, "parseZeqMessage: empty document\n");
        return -1;
    }
    if (!nameIs(root, "zeq")) {
        fprintf(stderr, "parseZeqMessage: document is not an ZEQ message, %s\n", nodeName(root));
        return -1;
    }

    const xmlAttr* idAttr = root->properties;
    const char* id = idAttr != nullptr ? attrValue(idAttr) : nullptr;
    if (id == nullptr || idAttr->name == nullptr ||
        strcmp(reinterpret_cast<const char*>(idAttr->name), "message-id") != 0) {
        fprintf(stderr, "parseZeqMessage: ZEQ message has no id\n");
        return -1;
    }
    pdu->messageID = vz::readLeadingInt(id);

    xmlNode* typeNode = firstChild(root);
    if (typeNode == nullptr) {
        fprintf(stderr, "parseZeqMessage: ZEQ message has no type\n");
        return -1;
    }
    pdu->msgType = stringToMessageType(reinterpret_cast<const char*>(typeNode->name));
    if (pdu->msgType == invalidMsgType) {
        fprintf(stderr, "parseZeqMessage: invalid ZEQ message type '%s'\n", nodeName(typeNode));
        return -1;
    }

    xmlNode* n = firstChild(typeNode);
    if (n == nullptr) {
        fprintf(stderr, "No error-status\n");
        return -1;
    }
    if (!nameIs(n, "error-status")) {
        fprintf(stderr, "parseZeqMessage: no error-status tag '%s'\n", nodeName(n));
        return -1;
    }
    if (n->children == nullptr) {
        fprintf(stdout, "No error-status content/value\n");
        return -1;
    }
    // A first child that is not text gives no name, hence invalidErrorType.
    pdu->errorStatus = stringToErrorStatus(textOf(n));

    n = nextElement(n);
    if (n == nullptr) {
        fprintf(stderr, "No error-index\n");
        return -1;
    }
    if (!nameIs(n, "error-index")) {
        fprintf(stderr, "parseZeqMessage: no error-index tag '%s'\n", nodeName(n));
        return -1;
    }
    const char* text = textOf(n);
    if (text == nullptr) {
        fprintf(stderr, "No error-index content/value\n");
        return -1;
    }
    pdu->errorIndex = static_cast<u_int>(vz::readLeadingInt(text));

    if (isTableRequest(pdu->msgType)) {
        n = nextElement(n);
        if (n == nullptr) {
            fprintf(stderr, "No tableInfo\n");
            return -1;
        }
        if (parseZeqTableInfo(n, pdu) < 0) {
            fprintf(stderr, "Failed to parse tableInfo\n");
            return -1;
        }
    }

    xmlNode* list = nextElement(n);
    if (list == nullptr) {
        fprintf(stderr, "No variableList\n");
        return -1;
    }
    if (!nameIs(list, "variableList")) {
        fprintf(stderr, "parseZeqMessage: no variableList tag '%s'\n", nodeName(list));
        return -1;
    }
    if (list->children == nullptr) {
        fprintf(stderr, "parseZeqMessage: no variables\n");
        return -1;
    }

    pdu->numberVariables = 0;
    pdu->varList = nullptr;
    pdu->varListTail = nullptr;
    for (xmlNode* v = firstChild(list); v != nullptr; v = nextElement(v)) {
        if (!nameIs(v, "variable")) {
            fprintf(stderr, "parseZeqMessage: did not find variable '%s'\n", nodeName(v));
            return -1;
        }
        if (parseZeqVariable(v, pdu) < 0) {
            fprintf(stderr, "parseZeqMessage: parse variable failed\n");
            zeqPduCleanup(pdu);
            return -1;
        }
    }

    if (zeq_session_verbose)
        fprintf(stdout, "Done parsing ZEQ message, %d variables\n",
                static_cast<int>(pdu->numberVariables));
    return 1;
}

namespace {

// The four elements of tableInfo, in their order, with the names the
// messages give them and where each one's text goes.
struct TableInfoField {
    const char* element;
    const char* missingName;  // "tableInfo does not contain ..."
    const char* name;         // "'...' is not ...", "No ... value"
    void (*store)(zeqPdu_t* pdu, const char* text);
};
constexpr TableInfoField kTableInfoFields[] = {
    {"mib", "mib", "mib",
     [](zeqPdu_t* p, const char* t) { copyField(p->tableMib, sizeof p->tableMib, t); }},
    {"object", "object", "table object",
     [](zeqPdu_t* p, const char* t) { copyField(p->tableName, sizeof p->tableName, t); }},
    {"key", "table key", "table key",
     [](zeqPdu_t* p, const char* t) { copyField(p->tableKey, sizeof p->tableKey, t); }},
    {"max-rows", "max-rows", "table max-rows",
     [](zeqPdu_t* p, const char* t) { p->maxRows = static_cast<int>(vz::readLeadingInt(t)); }},
};

}  // namespace

int parseZeqTableInfo(xmlNodePtr node, zeqPdu_t* pdu) {
    if (node == nullptr || pdu == nullptr) {
        fprintf(stderr, "parseZeqTableInfo: invalid arg(s)\n");
        return -1;
    }
    if (!nameIs(node, "tableInfo")) {
        fprintf(stderr, "%s is not tableInfo\n", nodeName(node));
        return -1;
    }
    if (node->children == nullptr) {
        fprintf(stderr, "tableInfo does not have mib, object, key, etc.\n");
        return -1;
    }

    xmlNode* n = nullptr;
    for (const TableInfoField& f : kTableInfoFields) {
        n = n == nullptr ? firstChild(node) : nextElement(n);
        if (n == nullptr) {
            fprintf(stderr, "tableInfo does not contain %s . . .\n", f.missingName);
            return -1;
        }
        if (!nameIs(n, f.element)) {
            fprintf(stderr, "'%s' is not %s\n", nodeName(n), f.name);
            return -1;
        }
        const char* text = textOf(n);
        if (text == nullptr) {
            fprintf(stderr, "No %s value\n", f.name);
            return -1;
        }
        f.store(pdu, text);
    }
    return 1;
}

int parseZeqVariable(xmlNodePtr varNode, zeqPdu_t* pdu) {
    if (varNode == nullptr || pdu == nullptr) {
        fprintf(stderr, "parseZeqVariable: invalid arg(s)\n");
        return -1;
    }
    if (!nameIs(varNode, "variable")) {
        fprintf(stderr, "%s is not a variable\n", nodeName(varNode));
        return -1;
    }
    // Not cleared as a whole: a variable is 6 KB, nearly all of it value text
    // that is written as far as it is used.
    auto* v = static_cast<zeqVariable_t*>(malloc(sizeof(zeqVariable_t)));
    if (v == nullptr) {
        perror("Malloc of variable failed");
        return -1;
    }
    v->varName.mibName[0] = '\0';
    v->varName.objName[0] = '\0';
    v->varName.key[0] = '\0';
    v->varSyntax = invalidSyntax;
    v->valueStr[0] = '\0';
    v->valueStrLen = 0;
    v->valueBuf = nullptr;
    v->next = nullptr;
    v->entryPtr = nullptr;
    if (!readVariable(varNode, v)) {
        free(v->valueBuf);
        free(v);
        return -1;
    }
    appendVariable(pdu, v);
    return 1;
}

int parseZeqMessageByFilename(const char* filename, zeqPdu_t* pdu) {
    if (filename == nullptr || pdu == nullptr) {
        fprintf(stderr, "parseZeqMessageByFilename: invalid args\n");
        return -1;
    }
    struct stat st;
    if (stat(filename, &st) != 0) {
        perror("stat failed");
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        fprintf(stderr, "%s is not regular\n", filename);
        return -1;
    }
    // The decoder takes an int length; a larger file cannot be a message.
    if (st.st_size > INT_MAX - 5) {
        fprintf(stderr, "%s is too large\n", filename);
        return -1;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    vz::Owned<u_char, free> buf(static_cast<u_char*>(malloc(size + 5)));
    if (!buf) {
        perror("malloc failed");
        return -1;
    }
    vz::Owned<FILE, fclose> f(fopen(filename, "r"));
    if (!f) {
        perror("fopen file failed");
        return -1;
    }
    size_t got = fread(buf.get(), 1, size, f.get());
    if (got < size) {
        fprintf(stderr, "Read %d rather than %ld\n", static_cast<int>(got),
                static_cast<long>(st.st_size));
        return -1;
    }
    f.reset();
    return parseZeqMessage(buf.get(), static_cast<int>(size), pdu);
}

// ---- Copy, release, diagnostics -------------------------------------------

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
        fprintf(stderr, "copyZeqPdu: invalid args\n");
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
        if (zeq_session_verbose) fprintf(stderr, "zeqPduCleanup: null ptr, no cleanup\n");
        return -1;
    }
    if (pdu->numberVariables == 0) {
        if (zeq_session_verbose) fprintf(stderr, "zeqPduCleanup: numvars is 0, no cleanup\n");
        return 0;
    }
    if (pdu->varList == nullptr) {
        if (zeq_session_verbose) fprintf(stderr, "zeqPduCleanup: no varlist, no cleanup\n");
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
        fprintf(stderr, "zeqPduCleanup: i=%d, numberVariables=%d\n", count,
                static_cast<int>(pdu->numberVariables));
    pdu->varListTail = nullptr;
    pdu->varList = nullptr;
    return count;
}

int dumpInternalZeqMessage(zeqPdu_t* pdu) {
    if (pdu == nullptr) {
        fprintf(stderr, "dumpInternalZeqMessage: invalid arg(s)\n");
        return -1;
    }
    printf("Message: type:%x, id=%lld\n", static_cast<unsigned>(pdu->msgType),
           static_cast<long long>(pdu->messageID));
    printf("errorStatus:%d errorIndex:%d\n", static_cast<int>(pdu->errorStatus),
           static_cast<int>(pdu->errorIndex));
    if (isTableRequest(pdu->msgType))
        printf("TableInfo: mib:%.*s table:%.*s key:'%.*s' maxRows:%d\n",
               static_cast<int>(fieldLength(pdu->tableMib)), pdu->tableMib,
               static_cast<int>(fieldLength(pdu->tableName)), pdu->tableName,
               static_cast<int>(fieldLength(pdu->tableKey)), pdu->tableKey, pdu->maxRows);
    printf("Variables: %d\n", static_cast<int>(pdu->numberVariables));
    int count = 0;
    for (const zeqVariable_t* v = pdu->varList; v != nullptr; v = v->next) {
        const zeqName_t& nm = v->varName;
        const int mibLen = static_cast<int>(fieldLength(nm.mibName));
        const int objLen = static_cast<int>(fieldLength(nm.objName));
        const int keyLen = static_cast<int>(fieldLength(nm.key));
        if (v->valueStrLen <= 4095) {
            printf("\tVar Name:'%.*s,%.*s,%.*s' Syntax:%d Value:'%.*s'\n", mibLen, nm.mibName,
                   objLen, nm.objName, keyLen, nm.key, static_cast<int>(v->varSyntax),
                   static_cast<int>(fieldLength(v->valueStr)), v->valueStr);
        } else {
            fprintf(stderr, "dumpInternalZeqMessage: valueBuf is 0x%lx\n",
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
        fprintf(stderr, "printZeqMessage: invalid args\n");
        return -1;
    }
    // The blank text between the lines would keep the renderer from indenting.
    XmlDocPtr doc(readDocument(buffer, bufsize, XML_PARSE_NOBLANKS));
    if (doc) {
        xmlChar* text = nullptr;
        int len = 0;
        xmlDocDumpFormatMemory(doc.get(), &text, &len, 1);
        XmlTextPtr owned(text);
        if (text != nullptr && len > 0) fwrite(text, 1, static_cast<size_t>(len), stdout);
    }
    return 1;
}
