#include "zeq/zeq_session.h"
int zeq_session_verbose = 0;
zeqStats_t zeqStats;
int main() { return 1; }
