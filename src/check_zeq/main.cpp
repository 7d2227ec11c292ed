// check_zeq: the monitoring-plugin program for ZEQ agents (see check_zeq.h
// for the rooms of the program).
#include "check_zeq/check_zeq.h"
#include "zeq/zeq_session.h"

// Process-wide records that the libraries expect the application to define.
int zeq_session_verbose = 0;
zeqStats_t zeqStats;

int main(int argc, char** argv) {
    return checkzeq::checkZeqMain(argc, argv);
}
