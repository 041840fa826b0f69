// Screen kit: palette, saved settings and the shadowed box's exact cells.
#include "console/screenkit.h"

#include <gtest/gtest.h>

namespace quorvel::runtime {
namespace {

using SilentTerminal = NullTerminal;

// The letter and colour both differ from what the kit draws, so a cell shows whether it was left
// alone ('x', 0x1F), shaded ('x', 8) or blanked (a space in the box colour).
constexpr Cell kBackground{'x', 0x1F};

void Fill(Console& con) {
  for (int r = 0; r < Console::kRows; ++r) {
    for (int c = 0; c < Console::kCols; ++c) con.SetCell(r, c, kBackground);
  }
}

TEST(ScreenKit, PaletteAndSettings) {
  EXPECT_EQ(PaletteAttr(2), 0x5F);   // bright white on magenta
  EXPECT_EQ(PaletteAttr(22), 0x07);  // white on black
  EXPECT_EQ(PaletteAttr(23), 0x0E);  // yellow on black
  // Number 5 has no case in the palette switch, so it falls to the default, attribute 7.
  EXPECT_EQ(PaletteAttr(5), 0x07);
  EXPECT_EQ(MAXROW(), 24);
  EXPECT_EQ(MAXCOL(), 79);

  SilentTerminal term;
  Console con(&term);
  con.SetPos(7, 33);
  con.SetCursorShape(0);
  con.SetColor("bg+/n");
  ScreenSettings saved = GFSAVEENV(con);
  COLORSET(con, 23);
  EXPECT_EQ(con.attr(), 0x0E);
  // Position, shape and colour all change after the save, so a setting that GFRESTENV failed to
  // put back would show below.
  con.SetPos(1, 1);
  con.SetCursorShape(1);
  GFRESTENV(con, saved);
  EXPECT_EQ(con.row(), 7);
  EXPECT_EQ(con.col(), 33);
  EXPECT_EQ(con.cursor_shape(), 0);
  EXPECT_EQ(con.attr(), 0x0B);
}

// The progress display's box: rows 4-10, columns 9-72; shadow on columns
// 73-74 of rows 5-11 and on row 11 from column 11 to 74.
TEST(ScreenKit, ShadowBoxCoversExactlyItsCells) {
  SilentTerminal term;
  Console con(&term);
  Fill(con);
  con.SetPos(2, 3);
  COLORSET(con, 2);
  SavedRect saved = SHADOWBOX(con, 4, 9, 10, 72);

  for (int r = 0; r < Console::kRows; ++r) {
    for (int c = 0; c < Console::kCols; ++c) {
      Cell got = con.cell(r, c);
      bool in_box = r >= 4 && r <= 10 && c >= 9 && c <= 72;
      // With bottom 10 and right 72, the shadow's columns are 73 and 74 and its row is 11. It
      // starts one row below the top and two columns in from the left.
      bool in_shadow = (r >= 5 && r <= 11 && (c == 73 || c == 74)) || (r == 11 && c >= 11 && c <= 74);
      if (in_box) {
        EXPECT_EQ(got.attr, 0x5F) << r << "," << c;
        bool frame = r == 4 || r == 10 || c == 9 || c == 72;
        if (!frame) {
          EXPECT_EQ(got.ch, ' ') << r << "," << c;
        }
      } else if (in_shadow) {
        // Shading changes only the attribute; the character underneath stays.
        EXPECT_EQ(got, (Cell{'x', 8})) << r << "," << c;
      } else {
        EXPECT_EQ(got, kBackground) << r << "," << c;
      }
    }
  }
  EXPECT_EQ(con.cell(4, 9).ch, 218);
  EXPECT_EQ(con.cell(4, 72).ch, 191);
  EXPECT_EQ(con.cell(10, 9).ch, 192);
  EXPECT_EQ(con.cell(10, 72).ch, 217);
  EXPECT_EQ(con.cell(4, 40).ch, 196);
  EXPECT_EQ(con.cell(7, 9).ch, 179);
  EXPECT_EQ(con.row(), 2);
  EXPECT_EQ(con.col(), 3);

  EXPECT_EQ(saved.top, 4);
  EXPECT_EQ(saved.left, 9);
  // The saved area is one row and two columns larger than the box, so restoring it removes the
  // shadow too.
  EXPECT_EQ(saved.bottom, 11);
  EXPECT_EQ(saved.right, 74);
  con.RestoreRect(saved);
  for (int r = 0; r < Console::kRows; ++r) {
    for (int c = 0; c < Console::kCols; ++c) ASSERT_EQ(con.cell(r, c), kBackground) << r << "," << c;
  }
}

TEST(ScreenKit, ShadowBoxWithoutRoomHasNoShadow) {
  struct Case {
    int top, left, bottom, right;
  } cases[] = {{18, 10, 24, 40}, {3, 10, 8, 78}, {3, 10, 8, 79}};
  for (const Case& k : cases) {
    SilentTerminal term;
    Console con(&term);
    Fill(con);
    // Here the area to save runs past the screen edge (row 25, or column 80 or 81), so SaveRect
    // clips it and the restore below must still work.
    SavedRect saved = SHADOWBOX(con, k.top, k.left, k.bottom, k.right);
    int shaded = 0;
    for (int r = 0; r < Console::kRows; ++r) {
      for (int c = 0; c < Console::kCols; ++c) shaded += con.cell(r, c).attr == 8;
    }
    EXPECT_EQ(shaded, 0) << k.bottom << "," << k.right;
    EXPECT_EQ(con.cell(k.bottom, k.right).ch, 217);
    con.RestoreRect(saved);
    EXPECT_EQ(con.cell(k.bottom, k.right), kBackground);
  }
}

}  // namespace
}  // namespace quorvel::runtime
