// Taking the board for one run; see board.h.
#include "catalog/board.h"

#include "catalog/catalog.h"
#include "workarea/journal.h"

namespace quorvel::dispatch {

runtime::Status ClaimBoard(runtime::Env* env, int wait_ms, BoardClaim* out, bool* held_elsewhere) {
  QV_RETURN_IF_ERROR(env->LockFile(kLockFile, wait_ms, held_elsewhere, &out->lock));
  return runtime::RecoverRun(env, kJournalFile, &out->recovered);
}

}  // namespace quorvel::dispatch
