// The screen-utility kit over the console model; see screenkit.h.
//
// The kit draws only into the cells and never moves the cursor, so a caller
// that saved the settings gets exactly its own state back from GFRESTENV.
#include "console/screenkit.h"

namespace quorvel::runtime {

namespace {

uint8_t Attr(const char* spec) {
  uint8_t a = 7;
  Console::ParseColor(spec, &a);
  return a;
}

}  // namespace

ScreenSettings GFSAVEENV(const Console& con) {
  return ScreenSettings{con.row(), con.col(), con.cursor_shape(), con.attr()};
}

void GFRESTENV(Console& con, const ScreenSettings& s) {
  con.SetPos(s.row, s.col);
  con.SetCursorShape(s.shape);
  con.SetAttr(s.attr);
}

uint8_t PaletteAttr(int number) {
  // The kit's default palette; the program loads no other.
  static const uint8_t k2 = Attr("+W/BR"), k22 = Attr("W/N"), k23 = Attr("+GR/N");
  switch (number) {
    case 2: return k2;
    case 22: return k22;
    case 23: return k23;
    default: return 7;
  }
}

void COLORSET(Console& con, int number) { con.SetAttr(PaletteAttr(number)); }

SavedRect SHADOWBOX(Console& con, int top, int left, int bottom, int right) {
  constexpr uint8_t kShadow = 8;  // dark grey on black
  SavedRect saved = con.SaveRect(top, left, bottom + 1, right + 2);
  con.HoldUpdates();
  const Cell blank{' ', con.attr()};
  for (int r = top + 1; r < bottom; ++r) {
    for (int c = left + 1; c < right; ++c) con.SetCell(r, c, blank);
  }
  con.Box(top, left, bottom, right, 1);
  if (bottom < MAXROW() && right < MAXCOL() - 1) {
    auto shade = [&con](int r, int c) {
      if (r >= 0 && c >= 0) con.SetCell(r, c, Cell{con.cell(r, c).ch, kShadow});
    };
    for (int r = top + 1; r <= bottom + 1; ++r) {
      shade(r, right + 1);
      shade(r, right + 2);
    }
    for (int c = left + 2; c <= right; ++c) shade(bottom + 1, c);
  }
  con.ShowUpdates();
  return saved;
}

}  // namespace quorvel::runtime
