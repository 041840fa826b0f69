// ATLAST and ATNEXT: only the needle's first character counts, and the zero
// byte that ends a text plays its part.
#include <gtest/gtest.h>

#include "linefile/linefile.h"

namespace quorvel::linefile {
namespace {

TEST(Search, AtLastFindsTheLastOccurrence) {
  struct Case {
    std::string_view needle, text;
    int pos;
  } cases[] = {
      {"\\", "C:\\BBS\\X.ZIP ", 7},
      {"\\", "X.ZIP", 0},
      {"\\", "", 0},
      {"", "abc", 4},  // the terminating zero is compared first
      {"", "", 0},
      {"a", "abca", 4},
      {"ab", "xbx", 0},  // only the needle's first character counts
      {"x", std::string_view("x\0y", 3), 1},
  };
  for (const Case& c : cases) EXPECT_EQ(c.pos, ATLAST(c.needle, c.text)) << c.needle << " in " << c.text;
}

TEST(Search, AtNextFindsTheNthOccurrence) {
  struct Case {
    std::string_view needle, text;
    int count, pos;
  } cases[] = {
      {"-", "a-b-c", 1, 2},
      {"-", "a-b-c", 2, 4},
      {"-", "a-b-c", 3, 0},
      {"-", "a-b-c", 0, 0},
      {"-", "a-b-c", -1, 0},
      {"''", "x'y'z", 2, 4},
      {"' ", "x'y'z", 2, 4},
      {"", "abc", 1, 0},
      {"b", std::string_view("ab\0b", 4), 2, 0},  // the scan ends at a zero byte
      {"b", std::string_view("ab\0b", 4), 1, 2},
      {"a", "", 1, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.pos, ATNEXT(c.needle, c.text, c.count)) << c.needle << " in " << c.text << " #" << c.count;
  }
}

}  // namespace
}  // namespace quorvel::linefile
