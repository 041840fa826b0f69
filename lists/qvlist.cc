// Placeholder until the command is built.
#include "lists/qvlist.h"

#include <cstdio>
#include <string>

#include "runtime/runtime_error.h"

namespace quorvel::lists {

bool QVLIST(bool,bool,const std::string&) {
  std::fprintf(stderr, "quorvel: /LIST is not built yet\n");
  runtime::EndProgram(1);
}

}  // namespace quorvel::lists
