// The decoder: a received XML document read into a message record, strict
// about the order and names of its elements and lenient about the rest,
// including text that its declared encoding does not cover.
#include <errno.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <climits>
#include <string>

#include "internal/diag.h"
#include "internal/util.h"
#include "zeq/codec_internal.h"
#include "zeq/zeq.h"
#include "zeq/zeq_internal.h"

namespace vz::decode {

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

using XmlDocPtr = vz::Owned<xmlDoc, xmlFreeDoc>;

// Set by every parseZeqMessage on this thread: some text of its document was
// read as other bytes than the agent sent (see zeqLastParseReadLatin1).
thread_local bool tLastParseRecoded = false;

void takeFirstError(void* ctx, xmlErrorPtr e) {
    auto* err = static_cast<ParseError*>(ctx);
    if (e == nullptr || e->level < XML_ERR_ERROR || !err->message.empty()) return;
    err->line = e->line;
    err->message = e->message != nullptr ? e->message : "unknown error";
    while (!err->message.empty() && err->message.back() == '\n') err->message.pop_back();
}

// Parses with libxml2's own error output switched off: it would copy the
// document's raw bytes, control characters and all, to standard error once
// per error, however long the document. Its first error is kept in *err
// instead (the handler is this thread's only while the parse runs).
xmlDoc* parseQuietly(const char* buf, int size, const char* encoding, int extraOptions,
                     ParseError* err) {
    *err = ParseError();
    xmlStructuredErrorFunc oldHandler = xmlStructuredError;
    void* oldContext = xmlStructuredErrorContext;
    xmlSetStructuredErrorFunc(err, takeFirstError);
    xmlDoc* doc = xmlReadMemory(
        buf, size, nullptr, encoding,
        vz::kXmlParseOptions | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | extraOptions);
    xmlSetStructuredErrorFunc(oldContext, oldHandler);
    return doc;
}

bool hasHighBytes(const u_char* p, int n) {
    for (int i = 0; i < n; ++i)
        if (p[i] >= 0x80) return true;
    return false;
}

// The document as UTF-8: valid UTF-8 sequences stay as they are, and every
// other byte of 0x80 and above is read as ISO-8859-1 (the character of the
// same number). Agents declare US-ASCII but send what their host holds:
// UTF-8 from most, Latin-1 from older ones, sometimes both in one reply.
// *latin1 tells whether any byte was read so.
std::string asUtf8(const u_char* p, int n, bool* latin1) {
    std::string out;
    out.reserve(static_cast<size_t>(n) + 16);
    *latin1 = false;
    for (int i = 0; i < n;) {
        if (p[i] < 0x80) {
            out.push_back(static_cast<char>(p[i++]));
            continue;
        }
        int len = static_cast<int>(vz::utf8Sequence(p + i, static_cast<size_t>(n - i)));
        if (len > 0) {
            out.append(reinterpret_cast<const char*>(p + i), static_cast<size_t>(len));
            i += len;
        } else {
            out.push_back(static_cast<char>(0xC0 | (p[i] >> 6)));
            out.push_back(static_cast<char>(0x80 | (p[i] & 0x3F)));
            *latin1 = true;
            ++i;
        }
    }
    return out;
}

// Whether a document that parsed as it declared itself was read as UTF-8
// (US-ASCII being part of it): no byte-order mark or first bytes of another
// encoding, and no declared encoding other than those two.
bool readAsUtf8(const xmlChar* encoding, const u_char* buf, int size) {
    const xmlCharEncoding detected = xmlDetectCharEncoding(buf, size < 4 ? size : 4);
    if (detected != XML_CHAR_ENCODING_NONE && detected != XML_CHAR_ENCODING_UTF8) return false;
    if (encoding == nullptr) return true;
    const xmlCharEncoding declared = xmlParseCharEncoding(reinterpret_cast<const char*>(encoding));
    return declared == XML_CHAR_ENCODING_UTF8 || declared == XML_CHAR_ENCODING_ASCII;
}

// Parses a received document. A document whose bytes are all ASCII is
// parsed as it is. One with bytes of 0x80 and above is parsed first as its
// declaration says; when that fails, it is parsed again as UTF-8 (see
// asUtf8) with its declared encoding ignored, so that a text the
// declaration does not cover still arrives. What is not well-formed fails
// both ways, and *err holds the complaint of the last attempt. *recoded
// tells whether some text was read as other bytes than those sent.
xmlDoc* readReceived(const u_char* buf, int size, ParseError* err, bool* recoded) {
    *recoded = false;
    xmlDoc* doc = parseQuietly(reinterpret_cast<const char*>(buf), size, nullptr, 0, err);
    if (!hasHighBytes(buf, size)) return doc;
    if (doc != nullptr) {
        *recoded = !readAsUtf8(doc->encoding, buf, size);
        return doc;
    }
    std::string text = asUtf8(buf, size, recoded);
    if (text.size() > static_cast<size_t>(INT_MAX)) return nullptr;
    return parseQuietly(text.data(), static_cast<int>(text.size()), "UTF-8", XML_PARSE_IGNORE_ENC,
                        err);
}

// Bytes of a document as one line of a log: printable ASCII as it is, a
// backslash doubled, line breaks and tabs as \n \r \t, every other byte
// (control characters, 0x7f and above) as \xNN.
std::string escapedForLog(const u_char* p, size_t n) {
    std::string out;
    out.reserve(n + 16);
    for (size_t i = 0; i < n; ++i) {
        const u_char c = p[i];
        if (c == '\\') {
            out += "\\\\";
        } else if (c >= 0x20 && c < 0x7f) {
            out.push_back(static_cast<char>(c));
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

// The most of a refused document that goes to the log, and of the
// parser's complaint (which may quote names from the document).
constexpr size_t kShownBytes = 1024;
constexpr size_t kShownReason = 200;

// The report of a document that is not well-formed: the fixed first line,
// the parser's first complaint, and the start of the document, all escaped,
// written at once.
void reportParseError(const u_char* buf, int size, const ParseError& err) {
    const size_t total = static_cast<size_t>(size);
    const size_t shown = total < kShownBytes ? total : kShownBytes;
    std::string reason = err.message.empty() ? "not well-formed" : err.message;
    const bool reasonCut = reason.size() > kShownReason;
    if (reasonCut) reason.resize(kShownReason);

    std::string out = "parseZeqMessage: xml parse error\nparseZeqMessage: line ";
    out += std::to_string(err.line) + ": ";
    out += escapedForLog(reinterpret_cast<const u_char*>(reason.data()), reason.size());
    out += reasonCut ? "...\n" : "\n";
    out += "parseZeqMessage: erroneous buffer (" + std::to_string(total) + " bytes";
    if (shown < total) out += ", the first " + std::to_string(shown) + " shown";
    out += ") is: \n";
    out += escapedForLog(buf, shown);
    out += "\n";
    vz::diagWrite(out.data(), out.size());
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
        vz::diagf("variable does not have name,value\n");
        return false;
    }
    xmlNode* varname = firstChild(varNode);
    if (varname == nullptr) {
        vz::diagf("No varname\n");
        return false;
    }
    if (!nameIs(varname, "varname")) {
        vz::diagf("%s should be varname\n", nodeName(varname));
        return false;
    }

    xmlNode* n = firstChild(varname);
    if (n == nullptr) {
        vz::diagf("No mib/object tags\n");
        return false;
    }
    if (!nameIs(n, "mib")) {
        vz::diagf("%s should be mib\n", nodeName(n));
        return false;
    }
    const char* text = textOf(n);
    if (text == nullptr) {
        vz::diagf("No mib value\n");
        return false;
    }
    copyField(v->varName.mibName, sizeof(v->varName.mibName), text);

    n = nextElement(n);
    if (n == nullptr) {
        vz::diagf("missing object tag\n");
        return false;
    }
    if (!nameIs(n, "object")) {
        vz::diagf("%s should be object\n", nodeName(n));
        return false;
    }
    text = textOf(n);
    if (text == nullptr) {
        vz::diagf("No object value\n");
        return false;
    }
    copyField(v->varName.objName, sizeof(v->varName.objName), text);
    v->varName.key[0] = '\0';

    n = nextElement(n);
    if (n == nullptr) {
        vz::diagf("missing key tag\n");
        return false;
    }
    if (!nameIs(n, "key")) {
        vz::diagf("%s should be key\n", nodeName(n));
        return false;
    }
    text = textOf(n);
    if (text != nullptr) copyField(v->varName.key, sizeof(v->varName.key), text);

    xmlNode* varvalue = nextElement(varname);
    if (varvalue == nullptr) {
        vz::diagf("missing varvalue tag\n");
        return false;
    }
    if (!nameIs(varvalue, "varvalue")) {
        vz::diagf("%s should be varvalue\n", nodeName(varvalue));
        return false;
    }

    const xmlAttr* attr = varvalue->properties;
    if (attr == nullptr) {
        vz::diagf("No vartype present\n");
        return false;
    }
    if (attr->name == nullptr ||
        strcmp(reinterpret_cast<const char*>(attr->name), "vartype") != 0) {
        vz::diagf("%s should be vartype\n",
                  attr->name != nullptr ? reinterpret_cast<const char*>(attr->name) : "(null)");
        return false;
    }
    const char* vartype = attrValue(attr);
    if (vartype == nullptr) {
        vz::diagf("vartype has no value\n");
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

}  // namespace vz::decode

using namespace vz::decode;

int parseZeqMessage(u_char* membuf, int bufsize, zeqPdu_t* pdu) {
    tLastParseRecoded = false;
    if (membuf == nullptr || pdu == nullptr) {
        vz::diagf("parseZeqMessage: invalid arg(s) membuf/pdu\n");
        return -1;
    }
    if (bufsize <= 24) {
        vz::diagf("parseZeqMessage: invalid bufsize, %d\n", bufsize);
        return -1;
    }
    ParseError err;
    bool recoded = false;
    XmlDocPtr doc(readReceived(membuf, bufsize, &err, &recoded));
    tLastParseRecoded = recoded;
    if (!doc) {
        reportParseError(membuf, bufsize, err);
        return -1;
    }

    xmlNode* root = xmlDocGetRootElement(doc.get());
    if (root == nullptr) {
        vz::diagf("parseZeqMessage: empty document\n");
        return -1;
    }
    if (!nameIs(root, "zeq")) {
        vz::diagf("parseZeqMessage: document is not an ZEQ message, %s\n", nodeName(root));
        return -1;
    }

    const xmlAttr* idAttr = root->properties;
    const char* id = idAttr != nullptr ? attrValue(idAttr) : nullptr;
    if (id == nullptr || idAttr->name == nullptr ||
        strcmp(reinterpret_cast<const char*>(idAttr->name), "message-id") != 0) {
        vz::diagf("parseZeqMessage: ZEQ message has no id\n");
        return -1;
    }
    pdu->messageID = vz::readLeadingInt(id);

    xmlNode* typeNode = firstChild(root);
    if (typeNode == nullptr) {
        vz::diagf("parseZeqMessage: ZEQ message has no type\n");
        return -1;
    }
    pdu->msgType = stringToMessageType(reinterpret_cast<const char*>(typeNode->name));
    if (pdu->msgType == invalidMsgType) {
        vz::diagf("parseZeqMessage: invalid ZEQ message type '%s'\n", nodeName(typeNode));
        return -1;
    }

    xmlNode* n = firstChild(typeNode);
    if (n == nullptr) {
        vz::diagf("No error-status\n");
        return -1;
    }
    if (!nameIs(n, "error-status")) {
        vz::diagf("parseZeqMessage: no error-status tag '%s'\n", nodeName(n));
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
        vz::diagf("No error-index\n");
        return -1;
    }
    if (!nameIs(n, "error-index")) {
        vz::diagf("parseZeqMessage: no error-index tag '%s'\n", nodeName(n));
        return -1;
    }
    const char* text = textOf(n);
    if (text == nullptr) {
        vz::diagf("No error-index content/value\n");
        return -1;
    }
    pdu->errorIndex = static_cast<u_int>(vz::readLeadingInt(text));

    if (vz::isTableRequest(pdu->msgType)) {
        n = nextElement(n);
        if (n == nullptr) {
            vz::diagf("No tableInfo\n");
            return -1;
        }
        if (parseZeqTableInfo(n, pdu) < 0) {
            vz::diagf("Failed to parse tableInfo\n");
            return -1;
        }
    }

    xmlNode* list = nextElement(n);
    if (list == nullptr) {
        vz::diagf("No variableList\n");
        return -1;
    }
    if (!nameIs(list, "variableList")) {
        vz::diagf("parseZeqMessage: no variableList tag '%s'\n", nodeName(list));
        return -1;
    }
    if (list->children == nullptr) {
        vz::diagf("parseZeqMessage: no variables\n");
        return -1;
    }

    pdu->numberVariables = 0;
    pdu->varList = nullptr;
    pdu->varListTail = nullptr;
    for (xmlNode* v = firstChild(list); v != nullptr; v = nextElement(v)) {
        if (!nameIs(v, "variable")) {
            vz::diagf("parseZeqMessage: did not find variable '%s'\n", nodeName(v));
            return -1;
        }
        if (parseZeqVariable(v, pdu) < 0) {
            vz::diagf("parseZeqMessage: parse variable failed\n");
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
        vz::diagf("parseZeqTableInfo: invalid arg(s)\n");
        return -1;
    }
    if (!nameIs(node, "tableInfo")) {
        vz::diagf("%s is not tableInfo\n", nodeName(node));
        return -1;
    }
    if (node->children == nullptr) {
        vz::diagf("tableInfo does not have mib, object, key, etc.\n");
        return -1;
    }

    xmlNode* n = nullptr;
    for (const TableInfoField& f : kTableInfoFields) {
        n = n == nullptr ? firstChild(node) : nextElement(n);
        if (n == nullptr) {
            vz::diagf("tableInfo does not contain %s . . .\n", f.missingName);
            return -1;
        }
        if (!nameIs(n, f.element)) {
            vz::diagf("'%s' is not %s\n", nodeName(n), f.name);
            return -1;
        }
        const char* text = textOf(n);
        if (text == nullptr) {
            vz::diagf("No %s value\n", f.name);
            return -1;
        }
        f.store(pdu, text);
    }
    return 1;
}

int parseZeqVariable(xmlNodePtr varNode, zeqPdu_t* pdu) {
    if (varNode == nullptr || pdu == nullptr) {
        vz::diagf("parseZeqVariable: invalid arg(s)\n");
        return -1;
    }
    if (!nameIs(varNode, "variable")) {
        vz::diagf("%s is not a variable\n", nodeName(varNode));
        return -1;
    }
    // Not cleared as a whole: a variable is 6 KB, nearly all of it value text
    // that is written as far as it is used.
    auto* v = static_cast<zeqVariable_t*>(malloc(sizeof(zeqVariable_t)));
    if (v == nullptr) {
        vz::diagErrno("Malloc of variable failed");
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
        vz::diagf("parseZeqMessageByFilename: invalid args\n");
        return -1;
    }
    struct stat st;
    if (stat(filename, &st) != 0) {
        vz::diagErrno("stat failed");
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        vz::diagf("%s is not regular\n", filename);
        return -1;
    }
    // The decoder takes an int length; a larger file cannot be a message.
    if (st.st_size > INT_MAX - 5) {
        vz::diagf("%s is too large\n", filename);
        return -1;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    vz::Owned<u_char, free> buf(static_cast<u_char*>(malloc(size + 5)));
    if (!buf) {
        vz::diagErrno("malloc failed");
        return -1;
    }
    vz::Owned<FILE, fclose> f(fopen(filename, "r"));
    if (!f) {
        vz::diagErrno("fopen file failed");
        return -1;
    }
    size_t got = fread(buf.get(), 1, size, f.get());
    if (got < size) {
        vz::diagf("Read %d rather than %ld\n", static_cast<int>(got),
                  static_cast<long>(st.st_size));
        return -1;
    }
    f.reset();
    return parseZeqMessage(buf.get(), static_cast<int>(size), pdu);
}

int zeqLastParseReadLatin1(void) {
    return tLastParseRecoded ? 1 : 0;
}

std::string vz::receivedForLog(const u_char* buf, int len) {
    const size_t total = buf != nullptr && len > 0 ? static_cast<size_t>(len) : 0;
    const size_t shown = total < kShownBytes ? total : kShownBytes;
    std::string out = "'" + escapedForLog(buf, shown) + "'\n(" + std::to_string(total) + " bytes";
    if (shown < total) out += ", the first " + std::to_string(shown) + " shown";
    return out + ")";
}
