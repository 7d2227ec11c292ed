#include "voduzazed_cli.h"
int voduzazed_main(int, char**) { return 255; }
