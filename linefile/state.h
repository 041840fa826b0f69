// The line-file library's run-wide state, shared by its source files only:
// the two line settings and the command tail, filled once.
#pragma once

#include <string>

#include "linefile/linefile.h"
#include "platform/env.h"

namespace quorvel::linefile::internal {

// What the library asks of the Env: the DOS handle services and names of
// the process's Env, and its command tail.
inline runtime::DosFiles* Dos() { return runtime::DefaultEnv(); }
inline runtime::CommandTail* Arguments() { return runtime::DefaultEnv(); }

LineSettings& Settings();

// The command tail; filled is false until the first COMMAND().
struct CommandTail {
  bool filled = false;
  std::string text;
};
CommandTail& Tail();

// The bytes one read of a line takes with the maximum max: at most 2048.
inline int ReadSize(int max) { return max < kReadBound ? max : kReadBound; }

}  // namespace quorvel::linefile::internal
