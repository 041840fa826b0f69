// PRINT: its forms, the default attribute, running on into the next row,
// stopping at the last cell, and leaving the cursor and colour alone.
#include <gtest/gtest.h>

#include <vector>

#include "console/console.h"
#include "linefile/linefile.h"
#include "session/session.h"

namespace quorvel::linefile {
namespace {

using runtime::Cell;
using runtime::Console;

using QuietTerminal = runtime::NullTerminal;

// A console of its own for each test, filled with '.' in attribute 0x70 so
// that every cell PRINT touches shows.
class PrintTest : public ::testing::Test {
 protected:
  // The snapshot comes last, after the fill, so that later comparisons show PRINT's changes alone.
  // The colour differs from attribute 7, so a PRINT that used the console's colour would be
  // noticed.
  void SetUp() override {
    runtime::SetTheConsole(&console_);
    for (int r = 0; r < Console::kRows; ++r) {
      for (int c = 0; c < Console::kCols; ++c) console_.SetCell(r, c, Cell{'.', 0x70});
    }
    console_.SetColor("W+/R");
    console_.SetPos(2, 3);
    before_ = Cells();
  }
  // These checks run after every test of the fixture. The global console pointer is cleared
  // because console_ ends with the fixture.
  void TearDown() override {
    runtime::SetTheConsole(nullptr);
    // Neither the cursor nor the current colour moved.
    EXPECT_EQ(2, console_.row());
    EXPECT_EQ(3, console_.col());
    uint8_t red = 0;
    ASSERT_TRUE(Console::ParseColor("W+/R", &red));
    EXPECT_EQ(red, console_.attr());
  }
  std::vector<Cell> Cells() const {
    std::vector<Cell> cells;
    for (int r = 0; r < Console::kRows; ++r) {
      for (int c = 0; c < Console::kCols; ++c) cells.push_back(console_.cell(r, c));
    }
    return cells;
  }
  // Expects exactly text at (row, col) on in attr, and every other cell as before.
  void ExpectOnly(int row, int col, std::string_view text, uint8_t attr) {
    std::vector<Cell> want = before_;
    for (size_t i = 0; i < text.size(); ++i) {
      // The index is flat, so text passes from one row into the next as on the screen: (5, 75)
      // starts at 475 and its sixth character lands at 480, which is (6, 0). Nothing here cuts the
      // text, so callers pass what fits before the last cell.
      want[static_cast<size_t>(row * Console::kCols + col) + i] = Cell{static_cast<uint8_t>(text[i]), attr};
    }
    std::vector<Cell> got = Cells();
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_TRUE(want[i] == got[i]) << "cell " << i / Console::kCols << "," << i % Console::kCols
                                     << ": '" << got[i].ch << "'/" << int(got[i].attr);
    }
  }

  // The terminal is declared before the console that holds its address, so it is built first and
  // destroyed last.
  QuietTerminal term_;
  Console console_{&term_};
  std::vector<Cell> before_;
};

TEST_F(PrintTest, ThreeArgumentsWriteLightGreyOnBlack) {
  PRINT(10, 20, "Files: 42");
  ExpectOnly(10, 20, "Files: 42", 7);
}

TEST_F(PrintTest, TextRunsOnIntoTheNextRow) {
  PRINT(5, 75, "0123456789");
  ExpectOnly(5, 75, "0123456789", 7);
  EXPECT_EQ('5', console_.cell(6, 0).ch);
}

TEST_F(PrintTest, WritingStopsAtTheLastCell) {
  // Cell 24 * 80 + 78 is 1998 of 2000, which leaves room for two characters.
  PRINT(24, 78, "ABCD");
  ExpectOnly(24, 78, "AB", 7);
}

// Row 25 starts at cell 2000, the first one past the screen. The negative column needs its own
// check: (3, -1) would otherwise work out as cell 239, at the end of row 2. With an empty text,
// ExpectOnly demands that no cell changed.
TEST_F(PrintTest, ARowBelowTheScreenOrANegativePositionWritesNothing) {
  PRINT(30, 0, "X");
  PRINT(25, 0, "X", 30, 5);
  PRINT(255, 79, "X");
  PRINT(-1, 0, "X");
  PRINT(3, -1, "X");
  PRINT(256, 0, "X");
  ExpectOnly(0, 0, "", 7);
}

TEST_F(PrintTest, AColumnPastTheRowGoesOnInTheNextRow) {
  PRINT(0, 85, "X");
  ExpectOnly(1, 5, "X", 7);
}

TEST_F(PrintTest, AttributeFormUsesTheLowEightBits) {
  PRINT(1, 0, "ab", 0x1E);
  PRINT(2, 0, "cd", 0x1FF);
  // Masking -1 to 8 bits would give 0xFF, so this shows that the default is chosen before the
  // mask.
  PRINT(3, 0, "ef", -1);
  std::vector<Cell> want = before_;
  want[80] = {'a', 0x1E};
  want[81] = {'b', 0x1E};
  want[160] = {'c', 0xFF};
  want[161] = {'d', 0xFF};
  want[240] = {'e', 7};
  want[241] = {'f', 7};
  EXPECT_TRUE(want == Cells());
}

TEST_F(PrintTest, WidthFormWritesExactlyWidthCells) {
  PRINT(3, 0, "AB", 30, 5);
  ExpectOnly(3, 0, "AB   ", 0x1E);
}

TEST_F(PrintTest, WidthCutsTheTextAndStopsAtTheLastCell) {
  // Width cuts the text to 12 characters, then the end of the screen cuts it to the 10 cells left.
  PRINT(24, 70, "0123456789ABCDEF", 7, 12);
  ExpectOnly(24, 70, "0123456789", 7);
}

TEST_F(PrintTest, StartFormTakesTheTextFromItsStartThCharacter) {
  PRINT(3, 0, "ABCDEF", -1, 3, 3);
  ExpectOnly(3, 0, "CDE", 7);
}

TEST_F(PrintTest, StartBelowOneCountsAsOneAndBeyondTheEndLeavesBlanks) {
  PRINT(4, 0, "ABCDEF", 7, 2, 0);
  PRINT(4, 10, "ABCDEF", 7, 3, 9);
  PRINT(4, 20, "ABCDEF", 7, 8, 5);
  std::vector<Cell> want = before_;
  // A '.' marks a cell that must be untouched, and a blank marks one that was written. Start 9
  // lies past the text and gives three blanks; start 5 gives "EF" and six blanks.
  const char* row4 = "AB........   .......EF      ";
  for (int i = 0; row4[i]; ++i) {
    if (row4[i] != '.') want[static_cast<size_t>(320 + i)] = Cell{static_cast<uint8_t>(row4[i]), 7};
  }
  EXPECT_TRUE(want == Cells());
}

TEST_F(PrintTest, WidthBelowOneWritesNothingAndTextEndsAtAZeroByte) {
  PRINT(6, 0, "ABC", 7, 0);
  PRINT(6, 0, "ABC", 7, -3, 1);
  PRINT(7, 0, std::string_view("AB\0CD", 5));
  // The zero byte ends the text before the width is applied, so "AB" is filled to four cells, and
  // the blanks take the attribute too. The form without a width touches two cells.
  PRINT(8, 0, std::string_view("AB\0CD", 5), 0x1E, 4);
  std::vector<Cell> want = before_;
  want[560] = {'A', 7};
  want[561] = {'B', 7};
  for (int i = 0; i < 4; ++i) want[static_cast<size_t>(640 + i)] = {static_cast<uint8_t>("AB  "[i]), 0x1E};
  EXPECT_TRUE(want == Cells());
}

}  // namespace
}  // namespace quorvel::linefile
