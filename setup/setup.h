// The setup tool: an empty catalogue set (the four tables with the default
// widths, one blank filecfg record, the seven indexes, an empty QVEXT.TXT)
// for a new installation, or a demo board. It never overwrites a file.
#pragma once

namespace quorvel::dispatch {

// qvsetup DIR | qvsetup --demo DIR. Returns the exit status.
int SetupMain(int argc, char** argv);

}  // namespace quorvel::dispatch
