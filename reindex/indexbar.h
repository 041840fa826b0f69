// The index progress display: one index of the current work area built
// under a box with a bar, a percentage scale and a record counter.
//
// The bar follows the engine's own pass through the table: the engine draws
// one step (the drawing part of GFSHOWBAR) before it takes each record's
// key, so there is no second walk of the table, and the keys come by the
// engine's own way (straight from the record bytes for keys of plain
// fields) rather than from evaluating the key on each record made current.
// Each step writes only what changed (the counter line and the bar cells the
// record earns), straight into the console's cells; during a build the
// terminal is shown them at most 30 times a second.
//
// Failures of the engine (a key text that is no expression, an index file
// that cannot be written) go to the run-time error handler.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "workarea/workareas.h"
#include "xbase/value.h"

namespace quorvel::reindex {

// Builds the index file for the table of the current work area and returns
// true. key: the key text (omitted: the file name). top: the display's top
// row (omitted: MAXROW() / 2 - 3). counter: show "Indexing Record n of
// total" above the bar. unique: passed on to the engine.
//
// A table with records: a name without "." gets ".NDX"; the display is
// drawn, the index stores the key text in parentheses, and the screen under
// the box and its shadow is restored afterwards. An empty table: nothing is
// drawn and the plain key text is stored. Either way the cursor, cursor
// shape and colour are as before, and the new index is the area's only open
// index and controls the order.
bool INDEXBAR(std::string_view file, std::optional<std::string_view> key = std::nullopt,
              std::optional<int> top = std::nullopt, bool counter = false, bool unique = false);

// One progress step for record n of the build: with counter, the counter
// text on the row above the cursor, centred; then the bar cells that n earns
// (INT(n / total * 58) in all), written at the cursor, which moves on behind
// them. A record number above the total draws nothing; the step for the last
// record empties the bar's state for the next build. Then returns what key
// returns for the current record (false with *err set when it fails).
bool GFSHOWBAR(const runtime::KeyEvaluator& key, int32_t n, bool counter, runtime::Value* out,
               std::string* err);

// The drawing part of GFSHOWBAR alone, for record n; what INDEXBAR has the
// engine call before each key.
void DrawBarStep(int32_t n, bool counter);

// Sets the record count of the coming build and empties the bar's state.
// INDEXBAR calls it before each build; it lets GFSHOWBAR be driven alone.
void StartBar(int32_t total);
// The same for a build whose bar goes on after the records: they earn
// read_share of it (0 to 1), and INDEXBAR draws the rest as the engine
// sorts and writes the keys, so that the bar is full when the build is.
void StartBar(int32_t total, double read_share);

}  // namespace quorvel::reindex
