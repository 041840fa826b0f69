// The screen-utility kit: saved screen settings, the numbered palette, the
// shadowed box. The index progress display is drawn with these.
#pragma once

#include <cstdint>

#include "console/console.h"

namespace quorvel::runtime {

// Cursor position, cursor shape and colour of the console.
struct ScreenSettings {
  int row = 0, col = 0, shape = 1;
  uint8_t attr = 7;
};
ScreenSettings GFSAVEENV(const Console& con);
void GFRESTENV(Console& con, const ScreenSettings& s);

// The kit's default palette; the ones the program uses: 2 "+W/BR" (bright
// white on magenta), 22 "W/N", 23 "+GR/N" (yellow on black). Unknown numbers
// give attribute 7.
uint8_t PaletteAttr(int number);
// Sets the console colour to palette colour number.
void COLORSET(Console& con, int number);

// Draws a single-line box (top..bottom, left..right) with a blank inside in
// the current colour, and its shadow (attribute 8 over the characters already
// there) at columns right+1, right+2 of rows top+1..bottom+1 and on row
// bottom+1 from column left+2 to right+2, where the screen has room for it
// (bottom < last row and right < last column - 1). Returns what restores the
// screen under box and shadow (rows top..bottom+1, columns left..right+2).
SavedRect SHADOWBOX(Console& con, int top, int left, int bottom, int right);

// Last row and column numbers: 24 and 79.
inline int MAXROW() { return Console::kRows - 1; }
inline int MAXCOL() { return Console::kCols - 1; }

}  // namespace quorvel::runtime
