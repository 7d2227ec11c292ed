// The voduzazed command apart from main(): argument handling, the two
// queries and the MRTG report. Kept in a library so tests can call it.
#ifndef VODUZAZED_CLI_H
#define VODUZAZED_CLI_H

#include <stddef.h>

#include "sock/socklib.h"
#include "zeq/zeq_session.h"

// Defined by the application.
extern zeqSession_t* sptr;      // the one session of the run
extern int verbose;             // front-end diagnostics switch
extern const char* versionStr;  // "BiltVersion 1.01"

// Whole-run deadline in seconds.
#define VZ_DEADLINE_SECONDS 10
// The largest answer the command reads, in bytes.
#define VZ_MAX_REPLY_BYTES (1024 * 1024)

// splitHostPort: cuts arg at its first ':' (in place) and returns the port
// that follows, read as atoi does and kept to its low 16 bits; 5270 when
// there is no ':'. The command itself reads its host argument with
// parseHostArgument, which refuses what this would wrap or turn into 0.
unsigned short splitHostPort(char* arg);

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
