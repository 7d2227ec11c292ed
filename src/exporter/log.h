// Log lines on standard error, in the logfmt form of Prometheus's own
// programs: ts=... level=info msg="..." key=value ...
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exporter/flags.h"

namespace vzexp {

void setLogLevel(LogLevel level);
bool logEnabled(LogLevel level);
// logLine: one line, written whole (lines of several threads never mix).
void logLine(LogLevel level, std::string_view msg,
             const std::vector<std::pair<std::string, std::string>>& fields = {});

}  // namespace vzexp
