// Placeholder.
#include "dispatch/dispatch.h"
