// /CHECK: reads the whole board and reports every fault it finds; /CHECK
// /FIX also repairs what can be rebuilt without losing anything.
//
// Checked: the four tables (header against the file, the end mark, the
// fields the catalogue needs, every record's fields against their types),
// the seven indexes against their tables (key text and type, every record
// present once under the key its record gives, keys in order, every page
// well formed and reached once, the unique flag), QVEXT.TXT (every record
// well formed and closed, its link with the catalogue both ways), catalogue
// records against the area table (unknown areas, a name twice in an area),
// the files of the areas not on CD against the disk, the DIR files the area
// table names, and what an interrupted run left behind.
//
// Each fault is one line naming the file and what is wrong; of one kind of
// fault in one file the first 20 are listed and the rest counted. Lines go
// out as text, one after another (the report is longer than a screen).
//
// Without fix nothing is written: the tables and indexes are opened read
// only, and a board whose files and directory are read-only checks alike.
// With fix: every index found wrong is rebuilt (into a temporary file that
// replaces it only when complete, as /INDEX builds it), stale temporary
// files are removed, an unclosed QVEXT.TXT record is closed; no record and
// no description is ever deleted. The run ends with status 1 when a fault
// was found (with fix: when one is left after the repairs).
#pragma once

#include <cstddef>

namespace quorvel::check {

// The command procedure; returns true.
bool QVCHECK(bool fix);

// For tests: the memory each of the check's sorts keeps before it goes to
// its scratch file (a few records' worth makes every sort spill); 0: the
// normal figures.
void SetSortMemoryForTesting(size_t bytes);

}  // namespace quorvel::check
