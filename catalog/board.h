// Taking the board for one run: the one-writer lock on the data directory,
// then the recovery of a run that died in the middle of its work. Every
// command does this before it opens a table.
#pragma once

#include <memory>

#include "basics/status.h"
#include "platform/env.h"

namespace quorvel::dispatch {

struct BoardClaim {
  std::unique_ptr<runtime::FileLock> lock;  // held for the rest of the run
  bool recovered = false;  // a journal of a run that died was found and finished
};

// Locks kLockFile in the current directory, waiting up to wait_ms for a
// run that holds it (*held_elsewhere when it still does), then finishes
// what a journal left by a dead run asks for (RecoverRun).
runtime::Status ClaimBoard(runtime::Env* env, int wait_ms, BoardClaim* out, bool* held_elsewhere);

}  // namespace quorvel::dispatch
