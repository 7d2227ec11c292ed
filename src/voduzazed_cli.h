// The voduzazed command apart from main(): argument handling, the two
// queries and the MRTG report. Kept in a library so tests can call it.
#ifndef VODUZAZED_CLI_H
#define VODUZAZED_CLI_H

#include <stddef.h>

#include "zeq/zeq_session.h"

// Defined by the application.
extern zeqSession_t* sptr;      // the one session of the run
extern int verbose;             // front-end diagnostics switch
extern const char* versionStr;  // "BiltVersion 1.01"

// Widths of the pieces of a variable specification.
#define VZ_NAME_LEN 128
#define VZ_INSTANCE_LEN 256
// Whole-run deadline in seconds.
#define VZ_DEADLINE_SECONDS 10
// The largest answer the command reads, in bytes.
#define VZ_MAX_REPLY_BYTES (1024 * 1024)

// splitHostPort: cuts arg at its first ':' (in place) and returns the port
// that follows, read as atoi does and kept to its low 16 bits; 5270 when
// there is no ':'. The command itself reads its host argument with
// parseHostArgument, which refuses what this would wrap or turn into 0.
unsigned short splitHostPort(char* arg);

// The host argument: HOST, HOST:PORT, [ADDRESS] or [ADDRESS]:PORT, where
// HOST is a host name or a dotted quad and ADDRESS an IPv6 address (or any
// host text) in brackets. Used by every program that takes targets the way
// voduzazed does.
#define VZ_HOST_LEN 1025  // a host text of at most 1024 characters

typedef struct vzHostArg {
    char host[VZ_HOST_LEN];       // for the resolver: without brackets or port
    char shown[VZ_HOST_LEN + 2];  // as given, without the port: "[::1]", "agent7"
    unsigned short port;          // host byte order, 1..65535; 5270 when none is given
} vzHostArg_t;

// What can be wrong with a host argument.
typedef enum vzHostProblem {
    vzHostOk = 0,
    vzHostBadPort,       // the text after the ':' is not a number in 1..65535
    vzHostNoBracket,     // '[' without its ']'
    vzHostEmpty,         // no host before the ':', or "[]"
    vzHostAfterBracket,  // text after ']' that is not ":PORT"
    vzHostBareIpv6,      // more than one ':' outside brackets
    vzHostTooLong,       // a host text longer than VZ_HOST_LEN - 1
} vzHostProblem_t;

// parseHostArgument: takes arg apart into *out. vzHostOk, or the first
// problem found (*out then holds nothing useful). Prints nothing and looks
// nothing up.
int parseHostArgument(const char* arg, vzHostArg_t* out);
// hostArgumentProblem: the words for a problem, to be followed by the
// argument as given, as in "voduzazed: bad port in agent7:70000".
const char* hostArgumentProblem(int problem);

// splitVarSpec: takes mib[-table]:var[,instance] apart in place into the
// four buffers (VZ_NAME_LEN, VZ_NAME_LEN, VZ_NAME_LEN, VZ_INSTANCE_LEN bytes).
// 1; -1 when a piece does not fit its buffer (nothing is cut).
int splitVarSpec(char* arg, char* mib, char* table, char* var, char* instance);

// formatValue: the report text of one reply variable into out.
void formatValue(const zeqVariable_t* v, char* out, size_t outlen);

// errorReplyText: the line (without newline) that names an error reply's
// status and, by its 1-based error index, the failing one of the count
// requested variables names[] ("voduzazed: the agent answered noSuchName for
// core:nosuch (variable 2)"); the status alone when the index names none.
// 1 when the reply carries an error status, 0 (out empty) otherwise.
int errorReplyText(const zeqPdu_t* reply, const char* const* names, unsigned count, char* out,
                   size_t outlen);

// varsDisagree: the message ("Tables do not match\n", ...) when two variables
// do not name the same table and instance, so that one request cannot ask
// for both; null when they agree.
const char* varsDisagree(const char* table1, const char* instance1, const char* table2,
                         const char* instance2);

// getvars: queries the two variables over sptr and prints report lines 1
// and 2. -1 when the pieces do not agree (nothing sent), 1 after an exchange.
// A failed exchange ends the process with status -1.
int getvars(char* mib1, char* table1, char* var1, char* instance1, char* mib2, char* table2,
            char* var2, char* instance2);
// get_target_uptime: queries core:sysUpTime and prints report line 3.
int get_target_uptime(void);

// voduzazed_main: the whole run; returns the exit status.
int voduzazed_main(int argc, char** argv);

#endif
