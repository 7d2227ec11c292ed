/*
 * Writes log lines to standard error in logfmt or JSON. The level threshold and the format are
 * process-wide atomics, set by setLogLevel and setLogFormat and read on every call. logLine drops
 * lines below the threshold, stamps the rest with UTC time to the millisecond, builds the text
 * with formatLogLine and writes it. routeLibraryDiagnostics installs libraryLine as the libraries'
 * diagnostic sink, so their text becomes warn lines that carry the thread's target and module when
 * it has a LogContext.
 */
#include "exporter/log.h"

#include <stdio.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "exporter/exposition.h"
#include "internal/diag.h"

namespace vzexp {

namespace {

// Held as the enum's integer, so a level passes when its integer is at least this one.
std::atomic<int> currentLevel{static_cast<int>(LogLevel::info)};
std::atomic<int> currentFormat{static_cast<int>(LogFormat::logfmt)};

// A logfmt value: bare when it is a plain word, otherwise quoted with '\\',
// '"' and control characters escaped.
std::string logValue(std::string_view raw) {
    std::string v = validUtf8(raw);
    // An empty value is never plain, so it is written as a quoted empty string.
    bool plain = !v.empty();
    for (unsigned char c : v)
        if (c <= ' ' || c == '"' || c == '=' || c == '\\' || c == 0x7f) plain = false;
    if (plain) return v;
    std::string out = "\"";
    for (unsigned char c : v) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < ' ' || c == 0x7f) {
            char buf[8];
            // Other control bytes become two hex digits, so a tab becomes \x09.
            snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out + "\"";
}

// A JSON string: valid UTF-8, with '"', '\\' and control characters escaped.
std::string jsonString(std::string_view raw) {
    std::string out = "\"";
    for (unsigned char c : validUtf8(raw)) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < ' ' || c == 0x7f) {
                    char buf[8];
                    snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    return out + "\"";
}

}  // namespace

void setLogFormat(LogFormat format) {
    currentFormat = static_cast<int>(format);
}

std::string formatLogLine(LogFormat format, std::string_view ts, LogLevel level,
                          std::string_view msg,
                          const std::vector<std::pair<std::string, std::string>>& fields) {
    static const char* const kNames[] = {"debug", "info", "warn", "error"};
    // The name is picked by the level's integer value, in the order debug, info, warn, error.
    const char* name = kNames[static_cast<int>(level)];
    std::string line;
    if (format == LogFormat::json) {
        line =
            "{\"ts\":" + jsonString(ts) + ",\"level\":\"" + name + "\",\"msg\":" + jsonString(msg);
        for (const auto& [k, v] : fields) line += "," + jsonString(k) + ":" + jsonString(v);
        line += "}";
    } else {
        // In logfmt the time stamp and the keys are written exactly as given, and only msg and the
        // values pass through logValue.
        line = "ts=" + std::string(ts) + " level=" + name + " msg=" + logValue(msg);
        for (const auto& [k, v] : fields) line += " " + k + "=" + logValue(v);
    }
    line.push_back('\n');
    return line;
}

void setLogLevel(LogLevel level) {
    currentLevel = static_cast<int>(level);
}

bool logEnabled(LogLevel level) {
    return static_cast<int>(level) >= currentLevel;
}

void logLine(LogLevel level, std::string_view msg,
             const std::vector<std::pair<std::string, std::string>>& fields) {
    if (!logEnabled(level)) return;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    // The time is broken down in UTC, which matches the Z at the end of the stamp.
    gmtime_r(&tv.tv_sec, &tm);
    char ts[64];
    // The milliseconds come from the microseconds, so 123456 µs prints as .123.
    snprintf(ts, sizeof ts, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(tv.tv_usec / 1000));
    std::string line =
        formatLogLine(static_cast<LogFormat>(currentFormat.load()), ts, level, msg, fields);
    // One write per line, so that the lines of several threads never mix.
    ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

namespace {

void libraryLine(void*, const void* context, const char* text, size_t len) {
    std::string_view msg(text, len);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) msg.remove_suffix(1);
    if (msg.empty()) return;
    std::vector<std::pair<std::string, std::string>> fields;
    // Without a context, the line carries only ts, level and msg.
    if (const auto* c = static_cast<const LogContext*>(context)) {
        fields.emplace_back("target", c->target);
        fields.emplace_back("module", c->module);
    }
    logLine(LogLevel::warn, msg, fields);
}

}  // namespace

void routeLibraryDiagnostics() {
    // libraryLine ignores its first argument, so null is passed for it.
    vzSetDiagnosticSink(libraryLine, nullptr);
}

}  // namespace vzexp
