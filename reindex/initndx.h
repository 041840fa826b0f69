// /INDEX: rebuilds the seven index files.
#pragma once

namespace quorvel::reindex {

// The command procedure; returns true. Reads WORKPATH by name.
bool INITNDX(bool GRAPH, int INDXNUM);

}  // namespace quorvel::reindex
