// The decoder in its second form: a received document read one variable at
// a time, for answers too large to hold as a list of records. The same
// checks and messages as parseZeqMessage, on libxml2's streaming reader: a
// variable's element is expanded into a small tree, read by the same code as
// the whole-message decoder, handed to the caller and freed before the next
// one is read, so memory stays that of the received bytes and one variable.
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlreader.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <climits>
#include <string>

#include "internal/diag.h"
#include "internal/util.h"
#include "zeq/codec_internal.h"
#include "zeq/zeq.h"

using namespace vz::decode;

namespace {

using ReaderPtr = vz::Owned<xmlTextReader, xmlFreeTextReader>;

// libxml2's streaming reader over one document, with the first error kept
// (never printed by libxml2 itself).
class Reader {
public:
    Reader(const char* buf, int size, const char* encoding, int extraOptions)
        : reader_(xmlReaderForMemory(
              buf, size, nullptr, encoding,
              vz::kXmlParseOptions | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | extraOptions)) {
        if (reader_) xmlTextReaderSetStructuredErrorHandler(reader_.get(), takeFirstError, &error_);
    }
    bool usable() const { return static_cast<bool>(reader_); }
    // The last move hit a document that is not well-formed.
    bool broken() const { return broken_; }
    const ParseError& error() const { return error_; }

    int depth() { return xmlTextReaderDepth(reader_.get()); }
    int type() { return xmlTextReaderNodeType(reader_.get()); }
    bool emptyElement() { return xmlTextReaderIsEmptyElement(reader_.get()) == 1; }
    xmlNode* node() { return xmlTextReaderCurrentNode(reader_.get()); }
    // The current node with its whole subtree read.
    xmlNode* expand() { return xmlTextReaderExpand(reader_.get()); }
    const xmlChar* encoding() { return xmlTextReaderConstEncoding(reader_.get()); }

    // read: the next node in document order; false at the end or on an error.
    bool read() { return moved(xmlTextReaderRead(reader_.get())); }
    // next: the node after the current one's subtree.
    bool next() { return moved(xmlTextReaderNext(reader_.get())); }

    // firstChild: from the start of a non-empty element at depth d - 1, its
    // first child that is not blank text, as the whole-message decoder skips
    // it; null when there is none (then *any tells whether it had blank
    // children) or on an error.
    xmlNode* firstChild(int d, bool* any = nullptr) {
        if (any != nullptr) *any = false;
        if (!read()) return nullptr;
        return settle(d, any);
    }
    // nextSibling: the next sibling at depth d that is not blank text.
    xmlNode* nextSibling(int d) {
        if (!next()) return nullptr;
        return settle(d, nullptr);
    }
    // drain: reads the rest of the document; false when it is not
    // well-formed.
    bool drain() {
        while (read()) {
        }
        return !broken_;
    }

private:
    ReaderPtr reader_;
    ParseError error_;
    bool broken_ = false;

    bool moved(int rc) {
        if (rc < 0) broken_ = true;
        return rc == 1;
    }
    xmlNode* settle(int d, bool* any) {
        for (;;) {
            if (depth() < d || type() == XML_READER_TYPE_END_ELEMENT) return nullptr;
            if (any != nullptr) *any = true;
            xmlNode* n = node();
            if (n != nullptr && !xmlIsBlankNode(n)) return n;
            if (!next()) return nullptr;
        }
    }
};

using XmlDocPtr = vz::Owned<xmlDoc, xmlFreeDoc>;

void ignoreElementStart(void*, const xmlChar*, const xmlChar*, const xmlChar*, int, const xmlChar**,
                        int, int, const xmlChar**) {}
void ignoreElementEnd(void*, const xmlChar*, const xmlChar*, const xmlChar*) {}
void ignoreText(void*, const xmlChar*, int) {}
void ignoreName(void*, const xmlChar*) {}
void ignoreInstruction(void*, const xmlChar*, const xmlChar*) {}

// Whether the document is well-formed, found by the very parse that
// parseZeqMessage makes (libxml2's document parser with the same options),
// but with the elements and texts left out of the tree: the document node
// and its declarations only, whatever the size. The streaming reader, which
// feeds the parser in pieces, can differ from it at the edges (what follows
// the root element, say); this one decides. On failure *err holds the
// complaint.
XmlDocPtr shapeOnly(const char* buf, int size, const char* encoding, int extraOptions,
                    ParseError* err) {
    *err = ParseError();
    using CtxtPtr = vz::Owned<xmlParserCtxt, xmlFreeParserCtxt>;
    CtxtPtr ctxt(xmlNewParserCtxt());
    if (!ctxt || ctxt->sax == nullptr) return nullptr;
    ctxt->sax->startElementNs = ignoreElementStart;
    ctxt->sax->endElementNs = ignoreElementEnd;
    ctxt->sax->startElement = nullptr;
    ctxt->sax->endElement = nullptr;
    ctxt->sax->characters = ignoreText;
    ctxt->sax->ignorableWhitespace = ignoreText;
    ctxt->sax->cdataBlock = ignoreText;
    ctxt->sax->comment = ignoreName;
    ctxt->sax->reference = ignoreName;
    ctxt->sax->processingInstruction = ignoreInstruction;
    xmlStructuredErrorFunc oldHandler = xmlStructuredError;
    void* oldContext = xmlStructuredErrorContext;
    xmlSetStructuredErrorFunc(err, takeFirstError);
    XmlDocPtr doc(xmlCtxtReadMemory(
        ctxt.get(), buf, size, nullptr, encoding,
        vz::kXmlParseOptions | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | extraOptions));
    xmlSetStructuredErrorFunc(oldContext, oldHandler);
    return doc;
}

// The variable record the decoder reuses, its value block released between
// variables and at the end.
struct Reused {
    zeqVariable_t v;
    Reused() { clear(); }
    ~Reused() { free(v.valueBuf); }
    void clear() {
        v.varName.mibName[0] = '\0';
        v.varName.objName[0] = '\0';
        v.varName.key[0] = '\0';
        v.varSyntax = invalidSyntax;
        v.valueStr[0] = '\0';
        v.valueStrLen = 0;
        v.valueBuf = nullptr;
        v.next = nullptr;
        v.entryPtr = nullptr;
    }
    void reset() {
        free(v.valueBuf);
        clear();
    }
};

enum class Step { done, stopped, failed, notWellFormed };

// One decoding pass over a document known to be well-formed in this reading,
// or found not to be on the way.
Step decode(Reader& r, zeqPdu_t* pdu, zeqVariableVisitor visit, void* arg) {
    // The reader cannot go on where the parser could (the document was
    // found well-formed first): the caller falls back.
    auto fail = []() { return Step::notWellFormed; };
    // The root element.
    bool found = false;
    while (r.read())
        if (r.depth() == 0 && r.type() == XML_READER_TYPE_ELEMENT) {
            found = true;
            break;
        }
    if (!found) {
        if (r.broken()) return Step::notWellFormed;
        vz::diagf("parseZeqMessage: empty document\n");
        return Step::failed;
    }
    xmlNode* root = r.node();
    if (!nameIs(root, "zeq")) {
        vz::diagf("parseZeqMessage: document is not an ZEQ message, %s\n", nodeName(root));
        return Step::failed;
    }
    const xmlAttr* idAttr = root->properties;
    const char* id = idAttr != nullptr ? attrValue(idAttr) : nullptr;
    if (id == nullptr || idAttr->name == nullptr ||
        strcmp(reinterpret_cast<const char*>(idAttr->name), "message-id") != 0) {
        vz::diagf("parseZeqMessage: ZEQ message has no id\n");
        return Step::failed;
    }
    pdu->messageID = vz::readLeadingInt(id);

    xmlNode* typeNode = r.emptyElement() ? nullptr : r.firstChild(1);
    if (typeNode == nullptr) {
        if (r.broken()) return Step::notWellFormed;
        vz::diagf("parseZeqMessage: ZEQ message has no type\n");
        return Step::failed;
    }
    pdu->msgType = stringToMessageType(reinterpret_cast<const char*>(typeNode->name));
    if (pdu->msgType == invalidMsgType) {
        vz::diagf("parseZeqMessage: invalid ZEQ message type '%s'\n", nodeName(typeNode));
        return Step::failed;
    }

    // error-status, error-index and tableInfo are small: each is expanded
    // and read as the whole-message decoder reads it.
    xmlNode* n = r.emptyElement() ? nullptr : r.firstChild(2);
    if (n == nullptr) {
        if (r.broken()) return Step::notWellFormed;
        vz::diagf("No error-status\n");
        return Step::failed;
    }
    if (!nameIs(n, "error-status")) {
        vz::diagf("parseZeqMessage: no error-status tag '%s'\n", nodeName(n));
        return Step::failed;
    }
    n = r.expand();
    if (n == nullptr) return fail();
    if (n->children == nullptr) {
        fprintf(stdout, "No error-status content/value\n");
        return Step::failed;
    }
    pdu->errorStatus = stringToErrorStatus(textOf(n));

    n = r.nextSibling(2);
    if (n == nullptr) {
        if (r.broken()) return Step::notWellFormed;
        vz::diagf("No error-index\n");
        return Step::failed;
    }
    if (!nameIs(n, "error-index")) {
        vz::diagf("parseZeqMessage: no error-index tag '%s'\n", nodeName(n));
        return Step::failed;
    }
    n = r.expand();
    if (n == nullptr) return fail();
    const char* text = textOf(n);
    if (text == nullptr) {
        vz::diagf("No error-index content/value\n");
        return Step::failed;
    }
    pdu->errorIndex = static_cast<u_int>(vz::readLeadingInt(text));

    if (vz::isTableRequest(pdu->msgType)) {
        n = r.nextSibling(2);
        if (n == nullptr) {
            if (r.broken()) return Step::notWellFormed;
            vz::diagf("No tableInfo\n");
            return Step::failed;
        }
        if (nameIs(n, "tableInfo")) n = r.expand();
        if (n == nullptr) return fail();
        if (parseZeqTableInfo(n, pdu) < 0) {
            vz::diagf("Failed to parse tableInfo\n");
            return Step::failed;
        }
    }

    xmlNode* list = r.nextSibling(2);
    if (list == nullptr) {
        if (r.broken()) return Step::notWellFormed;
        vz::diagf("No variableList\n");
        return Step::failed;
    }
    if (!nameIs(list, "variableList")) {
        vz::diagf("parseZeqMessage: no variableList tag '%s'\n", nodeName(list));
        return Step::failed;
    }
    bool anyChild = false;
    xmlNode* v = r.emptyElement() ? nullptr : r.firstChild(3, &anyChild);
    if (r.broken()) return Step::notWellFormed;
    if (!anyChild) {
        vz::diagf("parseZeqMessage: no variables\n");
        return Step::failed;
    }

    pdu->numberVariables = 0;
    pdu->varList = nullptr;
    pdu->varListTail = nullptr;
    Reused one;
    for (; v != nullptr; v = r.nextSibling(3)) {
        if (!nameIs(v, "variable")) {
            vz::diagf("parseZeqMessage: did not find variable '%s'\n", nodeName(v));
            return Step::failed;
        }
        xmlNode* whole = r.expand();
        if (whole == nullptr) return fail();
        one.reset();
        if (!readVariable(whole, &one.v)) {
            vz::diagf("parseZeqMessage: parse variable failed\n");
            return Step::failed;
        }
        pdu->numberVariables++;
        if (visit != nullptr && visit(arg, &one.v) == 0) return Step::stopped;
    }
    if (r.broken()) return Step::notWellFormed;
    // The rest of the document is not part of the message (and was found
    // well-formed before): read through, whatever the reader makes of it.
    r.drain();
    if (zeq_session_verbose)
        fprintf(stdout, "Done parsing ZEQ message, %d variables\n",
                static_cast<int>(pdu->numberVariables));
    return Step::done;
}

// Counts the variables handed over, for the rare fall-back.
struct Counted {
    zeqVariableVisitor visit;
    void* arg;
    int* count;
    static int pass(void* self, const zeqVariable_t* v) {
        auto* c = static_cast<Counted*>(self);
        ++*c->count;
        return c->visit != nullptr ? c->visit(c->arg, v) : 1;
    }
};

}  // namespace

int parseZeqMessageEach(const u_char* membuf, int bufsize, zeqPdu_t* pdu, zeqVariableVisitor visit,
                        void* arg) {
    tLastParseRecoded = false;
    if (membuf == nullptr || pdu == nullptr) {
        vz::diagf("parseZeqMessage: invalid arg(s) membuf/pdu\n");
        return -1;
    }
    if (bufsize <= 24) {
        vz::diagf("parseZeqMessage: invalid bufsize, %d\n", bufsize);
        return -1;
    }
    // As parseZeqMessage reads it: as declared when that works; a document
    // with bytes of 0x80 and above that does not read so is read again as
    // UTF-8 with Latin-1 for the bytes that are no UTF-8. What is not
    // well-formed either way is refused before any variable is handed over.
    const char* text = reinterpret_cast<const char*>(membuf);
    int size = bufsize;
    const char* encoding = nullptr;
    int extra = 0;
    std::string recodedText;
    ParseError err;
    XmlDocPtr shape = shapeOnly(text, size, nullptr, 0, &err);
    if (hasHighBytes(membuf, bufsize)) {
        if (shape) {
            tLastParseRecoded = !readAsUtf8(shape->encoding, membuf, bufsize);
        } else {
            bool latin1 = false;
            recodedText = asUtf8(membuf, bufsize, &latin1);
            if (recodedText.size() > static_cast<size_t>(INT_MAX)) return -1;
            tLastParseRecoded = latin1;
            text = recodedText.data();
            size = static_cast<int>(recodedText.size());
            encoding = "UTF-8";
            extra = XML_PARSE_IGNORE_ENC;
            shape = shapeOnly(text, size, encoding, extra, &err);
        }
    }
    if (!shape) {
        reportParseError(membuf, bufsize, err);
        return -1;
    }
    shape.reset();

    Reader r(text, size, encoding, extra);
    if (!r.usable()) {
        vz::diagf("parseZeqMessage: cannot start the XML reader\n");
        return -1;
    }
    int visited = 0;
    Counted counted{visit, arg, &visited};
    switch (decode(r, pdu, &Counted::pass, &counted)) {
        case Step::done:
            return 1;
        case Step::stopped:
            return 0;
        case Step::failed:
            return -1;
        case Step::notWellFormed:
            break;
    }
    // The reader balked at a document the parser takes whole (which the
    // check above found). Rare enough to pay for the whole-message decoder,
    // whose variables past those already handed over go to visit.
    zeqPdu_t whole;
    memset(&whole, 0, sizeof whole);
    int rc = parseZeqMessage(const_cast<u_char*>(membuf), bufsize, &whole);
    vz::Owned<zeqPdu_t, zeqPduCleanup> release(&whole);
    if (rc < 0) return -1;
    *pdu = whole;
    pdu->varList = nullptr;
    pdu->varListTail = nullptr;
    int i = 0;
    for (const zeqVariable_t* v = whole.varList; v != nullptr; v = v->next, ++i)
        if (i >= visited && visit != nullptr && visit(arg, v) == 0) return 0;
    return 1;
}
