#include "zeq/zeq_session.h"
