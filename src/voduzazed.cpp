// voduzazed: MRTG external data program for the ZEQ management protocol.
#include "voduzazed_cli.h"

// Process-wide records of the application.
zeqSession_t* sptr = nullptr;
int verbose = 0;
const char* versionStr = "BiltVersion 1.01";
int zeq_session_verbose = 0;
zeqStats_t zeqStats;

int main(int argc, char** argv) {
    return voduzazed_main(argc, argv);
}
