// PRINT: writes a text straight into the console's cells at a row and
// column, without moving the cursor and without the console's colour.
//
// The screen is one run of cells, row after row: a text that passes the last
// column goes on at the start of the next row, and writing stops at the last
// cell of the screen. Rows 0 to 255 are accepted (a row below the screen
// writes nothing); a negative row or column writes nothing.
#include "console/console.h"
#include "linefile/linefile.h"
#include "session/session.h"

namespace quorvel::linefile {
namespace {

using runtime::Console;

constexpr uint8_t kDefaultAttr = 7;
constexpr int kMaxRow = 255;

uint8_t AttrOf(int attr) { return attr < 0 ? kDefaultAttr : static_cast<uint8_t>(attr & 0xFF); }

void Write(int row, int col, std::string_view text, uint8_t attr) {
  if (row < 0 || row > kMaxRow || col < 0) return;
  const int64_t first = static_cast<int64_t>(row) * Console::kCols + col;
  const int64_t cells = static_cast<int64_t>(Console::kRows) * Console::kCols;
  if (first >= cells) return;
  text = text.substr(0, text.find('\0'));
  if (static_cast<int64_t>(text.size()) > cells - first) {
    text = text.substr(0, static_cast<size_t>(cells - first));
  }
  if (text.empty()) return;
  runtime::TheConsole().PutCells(static_cast<int>(first / Console::kCols),
                                 static_cast<int>(first % Console::kCols), text, attr);
}

// The width forms: exactly width cells, the text cut or filled with blanks.
void WriteWidth(int row, int col, std::string_view text, uint8_t attr, int width) {
  if (width < 1) return;
  // Nothing beyond the last cell is ever written.
  if (width > Console::kRows * Console::kCols) width = Console::kRows * Console::kCols;
  text = text.substr(0, text.find('\0'));
  std::string cells(text.substr(0, static_cast<size_t>(width)));
  cells.resize(static_cast<size_t>(width), ' ');
  Write(row, col, cells, attr);
}

}  // namespace

void PRINT(int row, int col, std::string_view text) { Write(row, col, text, kDefaultAttr); }

void PRINT(int row, int col, std::string_view text, int attr) {
  Write(row, col, text, AttrOf(attr));
}

void PRINT(int row, int col, std::string_view text, int attr, int width) {
  WriteWidth(row, col, text, AttrOf(attr), width);
}

void PRINT(int row, int col, std::string_view text, int attr, int width, int start) {
  if (start < 1) start = 1;
  size_t from = static_cast<size_t>(start - 1);
  text = from < text.size() ? text.substr(from) : std::string_view();
  WriteWidth(row, col, text, AttrOf(attr), width);
}

}  // namespace quorvel::linefile
