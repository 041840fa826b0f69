// Placeholder until the table engine exists.
#include "dispatch/setup.h"

#include <cstdio>

namespace quorvel::dispatch {

int SetupMain(int, char**) {
  std::fprintf(stderr, "qvsetup: not built yet\n");
  return 1;
}

}  // namespace quorvel::dispatch
