// The /ADD run with its side outputs switchable, for the benchmark that
// weighs what the screen, the duplicates log and QVEXT.TXT add to the
// catalogue work. QVADD() is RunAdd with the defaults.
#pragma once

#include <chrono>

namespace quorvel::import {

struct AddOptions {
  bool screen = true;   // the progress rows (banner and closing lines stay)
  bool dup_log = true;  // QVDUPS.LOG
  bool ext = true;      // QVEXT.TXT records (XEND is still set)
  // How long a duplicate's log line may wait to be written together with
  // the ones after it (the end of each DIR file writes them in any case).
  std::chrono::milliseconds log_delay{100};
  // How often, at most, the run commits what it has added (the run journal:
  // a run that dies loses no more than the entries since its last commit,
  // which the next /ADD adds again). 0: after every entry.
  std::chrono::milliseconds commit_interval{1000};
  // The run journal itself; without it a run that dies can leave the board
  // out of step (only for weighing what the journal costs).
  bool journal = true;
  // The catalogue's indexes take their changes on threads of their own
  // where that pays, fname.ndx's duplicate checks then looked up ahead (the
  // files come out the same; false: every change and check on the run's
  // thread, for tests and for weighing).
  bool index_threads = true;
  // Names looked up ahead at first (twice as many each time after): small
  // in tests, so that the walk goes past many of them.
  size_t look_ahead_names = 1024;
  // Pages of each catalogue index kept in memory (0: the run's own
  // choice); small in tests, so that fname.ndx does not fit and stays on
  // the run's thread.
  int index_store_pages = 0;
};

bool RunAdd(const AddOptions& options);

}  // namespace quorvel::import
