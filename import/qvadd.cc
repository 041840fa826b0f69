// Placeholder until the command is built.
#include "import/qvadd.h"

#include <cstdio>
#include <string>

#include "runtime/runtime_error.h"

namespace quorvel::import {

bool QVADD() {
  std::fprintf(stderr, "quorvel: /ADD is not built yet\n");
  runtime::EndProgram(1);
}

}  // namespace quorvel::import
