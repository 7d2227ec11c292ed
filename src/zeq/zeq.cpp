#include "zeq/zeq.h"
