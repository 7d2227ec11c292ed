// What the session layer shares with the message layer's own source; not
// part of the public interface.
#pragma once

#include <stddef.h>

#include "zeq/zeq.h"

namespace vz {

// valueText: the text of v's value, the one the encoder writes: valueBuf
// when set, otherwise valueStr, never read past its width even when a
// caller left it unterminated. *len gets the text's length.
const char* valueText(const zeqVariable_t* v, size_t* len);

}  // namespace vz
