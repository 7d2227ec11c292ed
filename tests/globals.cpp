// The process-wide records that the libraries expect every program to define.
#include "voduzazed_cli.h"

int verbose = 0;
const char* versionStr = "BiltVersion 1.01";
int zeq_session_verbose = 0;
zeqStats_t zeqStats;
zeqSession_t* sptr = nullptr;
