// /SCAN: brings the DIR file of every area on disk up to date with the files
// in the area's directory, so that /ADD can import them.
//
// Files that the DIR file does not name yet (names compared ignoring case)
// get an entry each, appended in name order, with the description their
// archive carries (FILE_ID.DIZ, else DESC.SDI) or none. Existing lines are
// never changed; each DIR file is replaced as a whole (temporary file beside
// it, flushed, renamed over it). With dry set nothing is written: the lines
// that would be appended are shown instead.
#pragma once

#include <cstddef>

#include "scan/description.h"

namespace quorvel::scan {

constexpr size_t kSortMemoryBytes = 512 << 10;

struct ScanOptions {
  bool dry = false;
  bool screen = true;  // the progress rows (the benchmark turns them off)
  ReadLimits limits;
  // What the sort of an area's names (its directory's, its DIR file's)
  // keeps in memory before it writes runs to a scratch file.
  size_t sort_memory_bytes = kSortMemoryBytes;
};

// The command procedure; returns true. A DIR file that could not be
// written (or that changed between its reading and its replacement, and is
// left as it then was), or an area directory that could not be read, makes
// the run end with status 1.
bool QVSCAN(bool dry);
bool RunScan(const ScanOptions& options);

}  // namespace quorvel::scan
