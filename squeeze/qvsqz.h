// /XSQZ: rewrites QVEXT.TXT without the records marked deleted.
#pragma once

namespace quorvel::squeeze {

// The command procedure; returns true (the exit status tells a failure).
bool QVSQZ(bool SPEED);

}  // namespace quorvel::squeeze
