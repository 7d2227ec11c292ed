// What the message layer's own source files share: the names of the
// enumerations as the encoder and the dump need them, the table-request
// test, and the reading of fixed-width fields. Not part of the public
// interface, and not for the session layer (see zeq_internal.h).
#pragma once

#include <libxml/parser.h>
#include <string.h>

#include <cstddef>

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
