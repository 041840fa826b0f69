// /XSQZ: rewrites QVEXT.TXT without the records marked deleted.
//
// A record (one line) is deleted when "&DELETE" begins within its first 24
// bytes. The kept records go, in their order and each with CR LF, into a
// fresh QVEXT.BAK, and from there into a new QVEXT.TXT that replaces the old
// one in one rename, so QVEXT.TXT always holds either the old or the new
// complete text. A failure (QVEXT.TXT missing, a file that cannot be created,
// read or written) leaves QVEXT.TXT as it was, is shown on the screen's last
// row and noted for the exit status (runtime::NoteFailure).
#pragma once

namespace quorvel::squeeze {

// The command procedure; returns true (the exit status tells a failure).
// SPEED skips counting the lines before the first pass.
bool QVSQZ(bool SPEED);

// PERTOP / PERBOT as a fraction (not times 100); 0 without arguments and
// when PERBOT is 0.
double PERCENT();
double PERCENT(double PERTOP, double PERBOT);

}  // namespace quorvel::squeeze
