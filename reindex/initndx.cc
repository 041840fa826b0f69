// Placeholder until the command is built.
#include "reindex/initndx.h"

#include <cstdio>
#include <string>

#include "runtime/runtime_error.h"

namespace quorvel::reindex {

bool INITNDX(bool,int) {
  std::fprintf(stderr, "quorvel: /INDEX is not built yet\n");
  runtime::EndProgram(1);
}

}  // namespace quorvel::reindex
