// /LIST: writes the master file list or the per-area lists.
#pragma once

#include <string>

namespace quorvel::lists {

// The command procedure; returns true. Reads COMMLINE itself for "/NC" and
// "/SDIRS"; INXP is put in front of every list file name as given.
bool QVLIST(bool NOCHECK, bool SUBDIRS, const std::string& INXP);

}  // namespace quorvel::lists
