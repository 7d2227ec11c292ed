// Log lines on standard error, in the forms of Prometheus's own programs:
// logfmt (ts=... level=info msg="..." key=value ...) or JSON, one object a
// line ({"ts":"...","level":"info","msg":"...","key":"value",...}).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exporter/flags.h"

namespace vzexp {

void setLogLevel(LogLevel level);
void setLogFormat(LogFormat format);
bool logEnabled(LogLevel level);
// logLine: one line, written whole (lines of several threads never mix).
void logLine(LogLevel level, std::string_view msg,
             const std::vector<std::pair<std::string, std::string>>& fields = {});
// formatLogLine: the line logLine writes, with its time stamp ts, ending in
// a newline.
// The scrape a thread works for, named in the lines of the libraries'
// diagnostics it causes (set it with vz::DiagContext).
struct LogContext {
    std::string target, module;
};
// routeLibraryDiagnostics: from now on the libraries' diagnostics are log
// lines at level warn (msg the text without its final newline, then target
// and module when the thread has a LogContext), never raw text.
void routeLibraryDiagnostics();
std::string formatLogLine(LogFormat format, std::string_view ts, LogLevel level,
                          std::string_view msg,
                          const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace vzexp
