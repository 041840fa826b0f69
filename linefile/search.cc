// ATLAST and ATNEXT: where a character stands in a text, from the end or by
// its count. Only the first character of the needle counts; an empty needle
// is the zero byte, which the texts end with.
#include "linefile/linefile.h"

namespace quorvel::linefile {

int ATLAST(std::string_view needle, std::string_view text) {
  const char c = needle.empty() ? '\0' : needle[0];
  const int n = static_cast<int>(text.size());
  if (n == 0) return 0;
  // The terminating zero, just behind the text, is compared first.
  if (c == '\0') return n + 1;
  for (int i = n; i >= 1; --i) {
    if (text[static_cast<size_t>(i - 1)] == c) return i;
  }
  return 0;
}

int ATNEXT(std::string_view needle, std::string_view text, int count) {
  const char c = needle.empty() ? '\0' : needle[0];
  for (size_t i = 0; i < text.size(); ++i) {
    // The scan ends at the first zero byte, even inside the string.
    if (text[i] == '\0') return 0;
    if (text[i] == c && --count == 0) return static_cast<int>(i) + 1;
  }
  return 0;
}

}  // namespace quorvel::linefile
