// Status is header-only; this file keeps the library non-empty.
#include "basics/status.h"
