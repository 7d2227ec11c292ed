// What the message layer's own source files share: the names of the
// enumerations as the encoder and the dump need them, the table-request
// test, and the reading of fixed-width fields. Not part of the public
// interface, and not for the session layer (see zeq_internal.h).
#pragma once

#include <libxml/parser.h>
#include <string.h>

#include <cstddef>
#include <string>

#include "zeq/zeq.h"

namespace vz {

// The wire name of a message type or an error status; null for a value
// that has none.
const char* messageTypeName(zeqMessageType_t mt);
const char* errorStatusName(zeqErrorStatus_t e);

// The table requests carry a tableInfo block; every layer tests this range
// as signed numbers.
inline bool isTableRequest(zeqMessageType_t mt) {
    return mt > 4 && mt < 128;
}

// Text of a fixed-width field, never read past the field even when a caller
// left it unterminated.
template <size_t N>
size_t fieldLength(const char (&field)[N]) {
    return strnlen(field, N);
}

// A document from the network must not make the parser fetch anything, and
// entities stay unsubstituted so that no external entity is ever read.
inline constexpr int kXmlParseOptions = XML_PARSE_NONET;

}  // namespace vz

// The decoder's pieces that both of its forms use: the whole message into a
// record (zeq_decode.cpp) and one variable at a time (zeq_decode_each.cpp).
namespace vz::decode {

// The parser's first complaint about a document.
struct ParseError {
    int line = 0;
    std::string message;  // libxml2's text, its line break removed
};

// Set by every decode on this thread (see zeqLastParseReadLatin1).
extern thread_local bool tLastParseRecoded;

// An xmlStructuredErrorFunc that keeps the first error in a ParseError.
void takeFirstError(void* ctx, xmlErrorPtr e);
bool hasHighBytes(const u_char* p, int n);
// The document as UTF-8, bytes that are no UTF-8 read as ISO-8859-1.
std::string asUtf8(const u_char* p, int n, bool* latin1);
// Whether a document that parsed as it declared itself (encoding as
// declared, null for none) was read as UTF-8.
bool readAsUtf8(const xmlChar* declared, const u_char* buf, int size);
// The report of a document that is not well-formed, on standard error.
void reportParseError(const u_char* buf, int size, const ParseError& err);
const char* nodeName(const xmlNode* n);
bool nameIs(const xmlNode* n, const char* name);
xmlNode* firstChild(xmlNode* n);
xmlNode* nextElement(xmlNode* n);
const char* textOf(const xmlNode* n);
const char* attrValue(const xmlAttr* a);
// Fills v (cleared by the caller, valueBuf null) from a variable element;
// false after reporting why not.
bool readVariable(xmlNode* varNode, zeqVariable_t* v);

}  // namespace vz::decode
