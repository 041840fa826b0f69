// Tests of the ASCII case helpers: only a..z change, whatever the locale says.
#include "basics/ascii.h"

#include <gtest/gtest.h>

namespace quorvel::runtime {
namespace {

TEST(AsciiTest, OnlyTheAsciiLettersChangeCase) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const char want = b >= 'a' && b <= 'z' ? static_cast<char>(b - 32) : c;
    EXPECT_EQ(AsciiUpper(c), want) << b;
    EXPECT_EQ(IsAsciiLetter(c), (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z')) << b;
  }
  // Code page 437 letters (0x84 a-umlaut, 0x8E A-umlaut) stay as they are.
  EXPECT_EQ(AsciiUpperCopy("qv\x84xt_9.txt"), "QV\x84XT_9.TXT");
}

TEST(AsciiTest, EqualIgnoringCase) {
  EXPECT_TRUE(AsciiEqualIgnoreCase("Descrip", "DESCRIP"));
  EXPECT_TRUE(AsciiEqualIgnoreCase("", ""));
  EXPECT_FALSE(AsciiEqualIgnoreCase("DESCRIP", "DESCRI"));
  EXPECT_FALSE(AsciiEqualIgnoreCase("\x84", "\x8E"));
  EXPECT_FALSE(AsciiEqualIgnoreCase("A_", "a\x7F"));  // '_' and DEL differ by 32, not letters
}

}  // namespace
}  // namespace quorvel::runtime
