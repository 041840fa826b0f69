// /LIST: writes the master file list or the per-area lists.
#pragma once

#include <cstddef>
#include <string>

namespace quorvel::lists {

// The command procedure; returns true. Reads COMMLINE itself for "/NC" and
// "/SDIRS" (the arguments are not used); INXP is put in front of every list
// file name as given. A list file that cannot be created or written does not
// stop the walk: the run shows one error line naming it and notes the
// failure, so the program ends with status 1. A missing or damaged table
// goes to the run-time error handler.
bool QVLIST(bool NOCHECK, bool SUBDIRS, const std::string& INXP);

// Tests: the areas' file lines on `threads` worker threads whatever the
// board's size (the default Env then must be a POSIX one), or 0 for none
// (every area walked one after the other); -1 restores the choice by the
// machine and the board. area_cap, when not 0, is the size of the pieces
// in which a worker hands over the lines of a master list area.
void SetListThreadsForTesting(int threads, size_t area_cap = 0);
// The worker threads the last run started (0: it walked the areas itself).
int ListWorkersStartedForTesting();

}  // namespace quorvel::lists
