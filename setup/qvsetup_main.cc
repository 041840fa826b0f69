// qvsetup DIR: creates an empty catalogue set for a new installation.
// qvsetup --demo DIR: a small demo board to try the commands on.
#include "setup/setup.h"

int main(int argc, char** argv) { return quorvel::dispatch::SetupMain(argc, argv); }
