#include "ssl/ssl_utils.h"
