#include "linefile/linefile.h"
