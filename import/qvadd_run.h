// The /ADD run with its side outputs switchable, for the benchmark that
// weighs what the screen, the duplicates log and QVEXT.TXT add to the
// catalogue work. QVADD() is RunAdd with everything on.
#pragma once

namespace quorvel::import {

struct AddOptions {
  bool screen = true;   // the progress rows (banner and closing lines stay)
  bool dup_log = true;  // QVDUPS.LOG
  bool ext = true;      // QVEXT.TXT records (XEND is still set)
};

bool RunAdd(const AddOptions& options);

}  // namespace quorvel::import
