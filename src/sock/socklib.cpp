#include "sock/socklib.h"
