// The squeeze behind QVSQZ, with the knobs tests and benchmarks need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "catalog/catalog.h"
#include "session/session.h"
#include "squeeze/line_stream.h"

namespace quorvel::squeeze {

struct SqueezeOptions {
  bool speed = false;
  // The memory for reading and writing: two read blocks of half of it,
  // four write blocks of a quarter, none below BlockReader::kMinBlock
  // (tests make it small to cut lines at every possible place).
  size_t block = kDefaultBlock;
};

// Runs the squeeze in the current directory on TheConsole(). True when
// QVEXT.TXT was squeezed; false after a failure, which has been shown on row
// 24 and left QVEXT.TXT as it was (nothing noted for the exit status).
bool RunSqueeze(const SqueezeOptions& options);

// The deletion test on the first bytes of a line: "&DELETE" within its
// first 30 bytes, looking no further than its LF or a NUL byte.
bool MarkedDeleted(std::string_view line_start);

// n right-aligned in width positions, width asterisks when it does not fit.
std::string Number(int64_t n, int width);

inline constexpr int kNumberMax = 24;  // the widest Number and then some

// A counter's text, kept from line to line: most lines change a counter by
// one, which is a carry or a borrow through its last digits rather than a
// new conversion. Set(n) gives what Number(n, width) gives.
class CounterText {
 public:
  explicit CounterText(int width);  // 1 to kNumberMax
  std::string_view Set(int64_t n);

 private:
  bool Increment();
  bool Decrement();

  size_t width_;
  char text_[kNumberMax];
  int64_t value_ = 0;
  bool known_ = false;
};

}  // namespace quorvel::squeeze
