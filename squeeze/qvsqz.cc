// Placeholder until the command is built.
#include "squeeze/qvsqz.h"

#include <cstdio>
#include <string>

#include "runtime/runtime_error.h"

namespace quorvel::squeeze {

bool QVSQZ(bool) {
  std::fprintf(stderr, "quorvel: /XSQZ is not built yet\n");
  runtime::EndProgram(1);
}

}  // namespace quorvel::squeeze
