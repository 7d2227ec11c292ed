// check_zeq, the monitoring-plugin program: asks a ZEQ agent for one or more
// variables in one request and says OK, WARNING, CRITICAL or UNKNOWN on one
// line, with performance data, as Nagios, Icinga and Naemon expect of a
// plugin. Everything but main lives in this library, so that the ranges, the
// command line, the report and the state files can be tested alone.
//
// Rooms: range.cpp (thresholds and numbers), args.cpp (the command line),
// report.cpp (judging the values, the output line), rate.cpp (state files of
// --rate), run.cpp (the run: credentials, deadline, the query).
#ifndef CHECK_ZEQ_CHECK_ZEQ_H
#define CHECK_ZEQ_CHECK_ZEQ_H

#include <regex.h>
#include <stdio.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sock/socklib.h"
#include "zeq/zeq.h"
#include "zeq/zeq_session.h"

namespace checkzeq {

extern const char kProg[];  // "check_zeq"

// The plugin's exit statuses.
enum Status { kOk = 0, kWarning = 1, kCritical = 2, kUnknown = 3 };
// "OK", "WARNING", "CRITICAL", "UNKNOWN".
const char* statusWord(Status s);
// The worse of two statuses: CRITICAL, then WARNING, then UNKNOWN, then OK.
Status worse(Status a, Status b);

// ---- Numbers and ranges (range.cpp) --------------------------------------------

// readDecimal: a number written [+-]digits[.digits] (or [+-].digits), with
// an exponent (e or E, a sign, digits) only when allowExponent; nothing else
// around it. True with *out set.
bool readDecimal(std::string_view text, bool allowExponent, long double* out);

// A threshold range: [@]start:end, start 0 and ':' left out when start is 0,
// end left out for infinity, "~" as start for minus infinity; both ends
// belong to the range. An alert is raised for a value outside it, or with
// '@' for a value inside it.
struct Range {
    bool set = false;     // false: no threshold (an empty range text)
    bool inside = false;  // '@': alert inside
    bool noLow = false;   // start "~"
    bool noHigh = false;  // "start:" with no end
    long double low = 0;
    long double high = 0;
    std::string text;  // as given, for the performance data
};
// parseRange: text into *out ("" is no threshold). False with *why saying
// what does not read (for example "start 20 above end 10").
bool parseRange(std::string_view text, Range* out, std::string* why);
// rangeAlerts: true when value raises an alert under r (never for an unset r).
bool rangeAlerts(const Range& r, long double value);

// ---- The command line (args.cpp) ---------------------------------------------------

struct Variable {
    std::string spec;  // as given: mib[-table]:var[,instance]
    char mib[VZ_NAME_LEN];
    char table[VZ_NAME_LEN];
    char var[VZ_NAME_LEN];
    char instance[VZ_INSTANCE_LEN];  // sent only for a table's variable
    std::string name;                // the agent's name: mib:var or mib:var,instance
    std::string label;               // the name in the output (-l, or name)
    Range warn, crit;
};

struct Regex {
    regex_t re;
    bool compiled = false;
    ~Regex() {
        if (compiled) regfree(&re);
    }
};

struct Options {
    vzHostArg_t target{};
    std::string user;
    std::vector<Variable> vars;
    std::string credentials = ".";
    int timeoutSec = 10;
    bool haveString = false;
    std::string string;            // -s
    std::string regexText;         // -r
    std::shared_ptr<Regex> regex;  // -r, compiled; null without -r
    bool rate = false;
    std::string stateDir;
};

// parseArgs: the command line into *o. -1 when the run goes on; otherwise
// the status to exit with: 0 after -h or -V (written to out), kUnknown for a
// bad command line, with *problem holding the one line that says what is
// wrong (without the status word), as in "bad port in agent7:70000".
int parseArgs(int argc, char** argv, Options* o, FILE* out, std::string* problem);

// ---- Judging the answer (report.cpp) -----------------------------------------------

// What was learned of one variable before it is judged.
struct Reading {
    bool present = false;  // a value came for it
    zeqSyntax_t syntax = invalidSyntax;
    std::string text;  // the value as the agent sent it
    // With --rate, for a counter: the rate is given instead of the value
    // once there is one (haveRate); otherwise rateNote says why not
    // ("first run", "counter went back ..."), and the variable is OK.
    bool rated = false;
    bool haveRate = false;
    long double rate = 0;
    std::string rateNote;
};

// True for the syntaxes whose values are numbers (counter, gauge, integer,
// unsignedInteger, floatingPoint).
bool numericSyntax(zeqSyntax_t s);

struct Report {
    Status status = kOk;
    std::string line;  // "ZEQ OK - ... | ...", without a newline
};
// judge: the status of every variable against its ranges and -s/-r, the
// worst of them, and the one output line with performance data for every
// numeric value. readings holds one entry per o.vars, in order.
Report judge(const Options& o, const std::vector<Reading>& readings);

// The line for a run that ends before any value is judged.
std::string failureLine(Status s, const std::string& why);
// A text made fit for the one output line: control characters become
// blanks and '|' (which starts the performance data) becomes '/'.
std::string oneLine(std::string_view text);
// 'label' for performance data: quoted, a quote inside doubled, '=' kept.
std::string perfLabel(std::string_view label);

// ---- --rate state files (rate.cpp) -------------------------------------------------

// The state file's name for a host and a variable: only [A-Za-z0-9._-] and
// %XX escapes, at most 200 characters (a longer one is cut and ends in a
// hash of the whole).
std::string stateFileName(const std::string& key);

struct Sample {
    long long ms = 0;  // wall-clock time of the reading, milliseconds
    unsigned long long value = 0;
};
// What readState found.
enum StateRead { kStateFound, kStateMissing, kStateDamaged, kStateLink, kStateUnreadable };
// readState: the last sample for key from file name in the folder dirFd,
// never through a symbolic link; a file of another key, or one that does not
// read exactly, is kStateDamaged. *why gets the system's words for
// kStateUnreadable.
StateRead readState(int dirFd, const std::string& name, const std::string& key, Sample* out,
                    std::string* why);
// writeState: writes the sample to a new temporary file in the folder and
// renames it over name, so that a reader sees the old file or the new one,
// whole. A symbolic link in name's place is replaced, never followed. True,
// or false with *why.
bool writeState(int dirFd, const std::string& name, const std::string& key, const Sample& s,
                std::string* why);
// rateOf: what a reading becomes with --rate, given the last sample (or
// what readState said) and the current one: the rate per second, or the
// note that says why there is none yet.
void rateOf(StateRead found, const Sample& last, const Sample& now, Reading* r);

// ---- The run (run.cpp) -----------------------------------------------------------

// checkZeqMain: the whole run; prints the line and returns the exit status.
int checkZeqMain(int argc, char** argv);

}  // namespace checkzeq

#endif
