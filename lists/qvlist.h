// /LIST: writes the master file list or the per-area lists.
#pragma once

#include <string>

namespace quorvel::lists {

// The command procedure; returns true. Reads COMMLINE itself for "/NC" and
// "/SDIRS" (the arguments are not used); INXP is put in front of every list
// file name as given. A list file that cannot be created or written does not
// stop the walk: the run shows one error line naming it and notes the
// failure, so the program ends with status 1. A missing or damaged table
// goes to the run-time error handler.
bool QVLIST(bool NOCHECK, bool SUBDIRS, const std::string& INXP);

}  // namespace quorvel::lists
