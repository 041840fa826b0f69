// /INDEX: rebuilds the seven index files.
//
// The four catalogue indexes (as INDXNUM chooses) and the area index are
// built in the work directory WORKPATH and then moved into the current
// directory; the two fileop indexes are built in the current directory.
// A move is made only when the work directory is another directory on disk,
// and the work copy is erased only once the copy is complete: a failed copy
// keeps it, says so on the screen and makes the run end with status 1.
#pragma once

#include <string_view>

#include "basics/status.h"
#include "catalog/catalog.h"

namespace quorvel::reindex {

// The command procedure; returns true. Reads WORKPATH by name (the current
// directory and "\" when it does not exist). GRAPH: each index under the
// progress display, else an announcement line for each. INDXNUM: 0 all four
// catalogue indexes, 1 to 4 only that one, anything else none of them.
bool INITNDX(bool GRAPH, int INDXNUM);

// Closes the current work area and moves INDXPATH into the current
// directory (see above), then writes the elapsed time since the named value
// MTIME and the rate of the named value TTRECS per second. Returns true.
bool COPYNDX(std::string_view INDXPATH);

// Rebuilds one of the seven index files in the current directory as /INDEX
// with "/NOGRAPH" builds it (into a temporary file renamed over the old one
// only when complete), without a word on the screen: opens its table in the
// selected work area, builds, closes the area. The failure of any step is
// returned; the old file is then left as it was.
runtime::Status RebuildIndex(const dispatch::IndexDef& def);

}  // namespace quorvel::reindex
