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

// splitHostPort: cuts arg at its first ':' (in place) and returns the port
// that follows, read as atoi does and kept to its low 16 bits; 5270 when
// there is no ':'.
unsigned short splitHostPort(char* arg);

// splitVarSpec: takes mib[-table]:var[,instance] apart in place into the
// four buffers (VZ_NAME_LEN, VZ_NAME_LEN, VZ_NAME_LEN, VZ_INSTANCE_LEN bytes).
// 1; -1 when a piece does not fit its buffer (nothing is cut).
int splitVarSpec(char* arg, char* mib, char* table, char* var, char* instance);

// formatValue: the report text of one reply variable into out.
void formatValue(const zeqVariable_t* v, char* out, size_t outlen);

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
