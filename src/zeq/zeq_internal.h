// What the session layer shares with the message layer's own source; not
// part of the public interface.
#pragma once

#include <stddef.h>

#include <string>

#include "zeq/zeq.h"

namespace vz {

// receivedForLog: a received document as a log may carry it, for a report
// of a message that could not be used, in two lines: at most its first
// 1,024 bytes, quoted, printable ASCII as it is, a backslash doubled, line
// breaks and tabs as \n \r \t, every other byte (control characters, 0x7f
// and above) as \xNN; then its size, "(5000 bytes, the first 1024 shown)".
std::string receivedForLog(const u_char* buf, int len);

}  // namespace vz
