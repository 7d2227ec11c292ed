// What the session layer shares with the message layer's own source; not
// part of the public interface.
#pragma once

#include <stddef.h>

#include "zeq/zeq.h"

namespace vz {

// valueText: zeqValueText under the name the session layer has used.
inline const char* valueText(const zeqVariable_t* v, size_t* len) {
    return zeqValueText(v, len);
}

}  // namespace vz
