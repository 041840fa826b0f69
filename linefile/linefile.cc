// The line-file library's run-wide state: the line settings (line end LF,
// maximum line length 255) and the command tail, which COMMAND fills once.
#include "linefile/linefile.h"

#include "linefile/state.h"

namespace quorvel::linefile {
namespace internal {

LineSettings& Settings() {
  static LineSettings settings;
  return settings;
}

CommandTail& Tail() {
  static CommandTail tail;
  return tail;
}

}  // namespace internal

LineSettings GetLineSettings() { return internal::Settings(); }

void SetLineSettings(LineSettings settings) {
  if (settings.max_line < 1) settings.max_line = 1;
  settings.line_end &= 0xFF;
  internal::Settings() = settings;
}

void ResetLineFileState() {
  internal::Settings() = LineSettings{};
  internal::Tail() = internal::CommandTail{};
}

}  // namespace quorvel::linefile
