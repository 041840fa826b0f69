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
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "basics/status.h"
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

// The same display over a build of the same file done elsewhere (see
// reindex/builds_ahead.h), waited for in place of the engine's own: it tells
// show how far it is (the records whose keys are taken, then 0 to 1 of the
// sorting and writing; nullptr for an empty table, where nothing is drawn)
// and returns OK once the file is in place under its name. When it does
// not, INDEXBAR builds the index itself as above, the bar starting afresh.
using ShowBuild = std::function<void(int32_t records, double after_keys)>;
using BuildElsewhere = std::function<runtime::Status(const ShowBuild* show)>;
bool INDEXBAR(std::string_view file, std::optional<std::string_view> key, std::optional<int> top, bool counter,
              bool unique, const BuildElsewhere& elsewhere);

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
