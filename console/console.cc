// The console model and its one renderer; see console.h for the contract.
//
// All output of the console goes through Terminal::Write: line-mode text as
// it is written, screen mode as ECMA-48 updates of the changed cells (on a
// terminal) or as the final screen text (elsewhere). Writing into the cells
// never makes a system call by itself; only a refresh does, and refreshes are
// rate-limited with a cheap monotonic clock read, so a counter written for
// every record costs little more than copying its bytes.
#include "console/console.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <cstdio>

#include "platform/clock.h"

namespace quorvel::runtime {

namespace {

// Code page 437 as UTF-8, with the PC font's glyphs for the control range
// (0 draws as a blank, 255 is the no-break space).
constexpr const char* kCp437[256] = {
    " ", "☺", "☻", "♥", "♦", "♣", "♠", "•", "◘", "○", "◙", "♂", "♀", "♪", "♫", "☼",  // 00
    "►", "◄", "↕", "‼", "¶", "§", "▬", "↨", "↑", "↓", "→", "←", "∟", "↔", "▲", "▼",  // 10
    " ", "!", "\"", "#", "$", "%", "&", "'", "(", ")", "*", "+", ",", "-", ".", "/",  // 20
    "0", "1", "2", "3", "4", "5", "6", "7", "8", "9", ":", ";", "<", "=", ">", "?",  // 30
    "@", "A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M", "N", "O",  // 40
    "P", "Q", "R", "S", "T", "U", "V", "W", "X", "Y", "Z", "[", "\\", "]", "^", "_",  // 50
    "`", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o",  // 60
    "p", "q", "r", "s", "t", "u", "v", "w", "x", "y", "z", "{", "|", "}", "~", "⌂",  // 70
    "Ç", "ü", "é", "â", "ä", "à", "å", "ç", "ê", "ë", "è", "ï", "î", "ì", "Ä", "Å",  // 80
    "É", "æ", "Æ", "ô", "ö", "ò", "û", "ù", "ÿ", "Ö", "Ü", "¢", "£", "¥", "₧", "ƒ",  // 90
    "á", "í", "ó", "ú", "ñ", "Ñ", "ª", "º", "¿", "⌐", "¬", "½", "¼", "¡", "«", "»",  // A0
    "░", "▒", "▓", "│", "┤", "╡", "╢", "╖", "╕", "╣", "║", "╗", "╝", "╜", "╛", "┐",  // B0
    "└", "┴", "┬", "├", "─", "┼", "╞", "╟", "╚", "╔", "╩", "╦", "╠", "═", "╬", "╧",  // C0
    "╨", "╤", "╥", "╙", "╘", "╒", "╓", "╫", "╪", "┘", "┌", "█", "▄", "▌", "▐", "▀",  // D0
    "α", "ß", "Γ", "π", "Σ", "σ", "µ", "τ", "Φ", "Θ", "Ω", "δ", "∞", "φ", "ε", "∩",  // E0
    "≡", "±", "≥", "≤", "⌠", "⌡", "÷", "≈", "°", "∙", "·", "√", "ⁿ", "²", "■", "\u00a0",  // F0
};

constexpr int kCells = Console::kRows * Console::kCols;
constexpr double kRefreshInterval = 1.0 / 30;

// Bits of the PC colour number (1 blue, 2 green, 4 red) for one letter.
bool ColorLetter(char c, int* bits) {
  switch (c) {
    case 'N': case 'n': return true;
    case 'B': case 'b': *bits |= 1; return true;
    case 'G': case 'g': *bits |= 2; return true;
    case 'R': case 'r': *bits |= 4; return true;
    case 'W': case 'w': *bits |= 7; return true;
    default: return false;
  }
}

// PC colour order (black, blue, green, cyan, red, magenta, brown, white) to
// the ANSI order (black, red, green, yellow, blue, magenta, cyan, white).
constexpr int kAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};

void AppendSgr(std::string* out, uint8_t attr) {
  int fg = attr & 7;
  bool bright = attr & 8;
  int bg = (attr >> 4) & 7;
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "\x1b[0;%s%d;%dm", (attr & 0x80) ? "5;" : "",
                        (bright ? 90 : 30) + kAnsi[fg], 40 + kAnsi[bg]);
  out->append(buf, n);
}

void AppendCursorTo(std::string* out, int row, int col) {
  char buf[24];
  int n = std::snprintf(buf, sizeof buf, "\x1b[%d;%dH", row + 1, col + 1);
  out->append(buf, n);
}

void AppendGlyph(std::string* out, uint8_t ch, bool ascii) {
  if (ascii) {
    out->push_back(Cp437ToAscii(ch));
  } else {
    out->append(kCp437[ch]);
  }
}

// Line-mode text for standard output: the control bytes a console acts on
// stay control bytes (the bell only for a terminal), the rest as UTF-8 (or
// ASCII look-alikes).
void AppendLineText(std::string* out, std::string_view text, bool tty, bool ascii) {
  for (unsigned char b : text) {
    if (b == 7) {
      if (tty) out->push_back('\a');
    } else if (b == 8 || b == 9 || b == 10 || b == 13) {
      out->push_back(static_cast<char>(b));
    } else if (b >= 32 && b < 127) {
      out->push_back(static_cast<char>(b));
    } else {
      AppendGlyph(out, b, ascii);
    }
  }
}

bool IsBlankCell(Cell c) { return c.ch == ' ' || c.ch == 0 || c.ch == 255; }
// The single and double line pieces of the PC font (179 to 218).
bool IsFrameCell(Cell c) { return c.ch >= 179 && c.ch <= 218; }

}  // namespace

std::string Cp437ToUtf8(uint8_t ch) { return kCp437[ch]; }

char Cp437ToAscii(uint8_t ch) {
  if (ch >= 32 && ch < 127) return static_cast<char>(ch);
  switch (ch) {
    case 0: case 255: return ' ';
    case 179: case 186: return '|';
    case 196: return '-';
    case 205: return '=';
    case 176: case 177: case 178: case 219: case 220: case 221: case 222: case 223: case 254: return '#';
    case 251: return 'v';
    case 249: case 250: return '.';
    case 16: return '>';
    case 17: return '<';
    case 7: return '*';
    default: return ch >= 180 && ch <= 218 ? '+' : '?';
  }
}

bool Console::ParseColor(std::string_view spec, uint8_t* attr) {
  // Of a list of colour pairs only the first one is the standard colour.
  spec = spec.substr(0, spec.find(','));
  size_t first = spec.find_first_not_of(' ');
  if (first == std::string_view::npos) return false;
  spec = spec.substr(first, spec.find_last_not_of(' ') + 1 - first);
  size_t slash = spec.find('/');
  std::string_view fg = spec.substr(0, slash);
  std::string_view bg = slash == std::string_view::npos ? std::string_view() : spec.substr(slash + 1);
  int fg_bits = 0, bg_bits = 0;
  bool bright = false, blink = false;
  for (char c : fg) {
    if (c == '+') bright = true;
    else if (c == '*') blink = true;
    else if (c != ' ' && !ColorLetter(c, &fg_bits)) return false;
  }
  for (char c : bg) {
    if (c == '*') blink = true;
    else if (c != '+' && c != ' ' && !ColorLetter(c, &bg_bits)) return false;
  }
  *attr = static_cast<uint8_t>(fg_bits | (bright ? 8 : 0) | (bg_bits << 4) | (blink ? 0x80 : 0));
  return true;
}

Console::Console(Terminal* term)
    : term_(term ? term : StdioTerminal()),
      owns_term_(term == nullptr),
      cells_(kCells),
      shown_(kCells) {
  tty_ = term_->IsTerminal();
  live_ = tty_ && term_->CanDraw();
  color_ = term_->Colors();
  ascii_ = tty_ && !term_->Utf8();
}

Console::~Console() {
  if (owns_term_) Finish();
}

void Console::SetColor(std::string_view spec) { ParseColor(spec, &attr_); }

void Console::SetPos(int row, int col) {
  row_ = std::clamp(row, 0, kRows - 1);
  col_ = std::clamp(col, 0, kCols - 1);
  wrap_pending_ = false;
  Changed();
}

void Console::SetCursorShape(int shape) {
  shape_ = shape ? 1 : 0;
  Changed();
}

void Console::EnterScreenMode() { screen_mode_ = true; }

void Console::Scroll() {
  std::copy(cells_.begin() + kCols, cells_.end(), cells_.begin());
  std::fill(cells_.end() - kCols, cells_.end(), Cell{' ', attr_});
}

void Console::LineBreak() {
  wrap_pending_ = false;
  col_ = 0;
  if (row_ < kRows - 1) {
    ++row_;
  } else {
    Scroll();
  }
}

namespace {
// The characters that move the cursor instead of filling a cell.
bool IsMove(unsigned char b) { return b == 7 || b == 8 || b == 9 || b == 10 || b == 13; }
}  // namespace

void Console::Emit(std::string_view text) {
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    // A run of plain characters that ends before the row's last column
    // goes straight into the cells; the rest takes the way below, one at a
    // time.
    if (!wrap_pending_) {
      const size_t end = std::min(n, i + static_cast<size_t>(kCols - 1 - col_));
      Cell* out = &cells_[static_cast<size_t>(row_ * kCols + col_)];
      const size_t from = i;
      while (i < end && !IsMove(static_cast<unsigned char>(text[i]))) {
        *out++ = Cell{static_cast<uint8_t>(text[i]), attr_};
        ++i;
      }
      col_ += static_cast<int>(i - from);
      if (i == n) break;
    }
    const unsigned char b = static_cast<unsigned char>(text[i++]);
    switch (b) {
      case 7:
        break;
      case 8:
        if (wrap_pending_) wrap_pending_ = false;
        else if (col_ > 0) --col_;
        break;
      case 9: {
        int next = (col_ / 8 + 1) * 8;
        if (wrap_pending_ || next >= kCols) LineBreak();
        else col_ = next;
        break;
      }
      case 10:
        LineBreak();
        break;
      case 13:
        col_ = 0;
        wrap_pending_ = false;
        break;
      default:
        if (wrap_pending_) LineBreak();
        cells_[row_ * kCols + col_] = Cell{b, attr_};
        if (col_ < kCols - 1) {
          ++col_;
        } else if (row_ < kRows - 1) {
          col_ = 0;
          ++row_;
        } else {
          // The last cell: the scroll waits for the next character, so a
          // bottom row filled to its end stays where it is.
          wrap_pending_ = true;
        }
    }
  }
}

void Console::Out(std::string_view text) {
  if (!screen_mode_) {
    std::string s;
    AppendLineText(&s, text, tty_, ascii_);
    if (!s.empty()) term_->Write(s);
  } else if (tty_ && text.find('\a') != std::string_view::npos) {
    Flush();
    term_->Write("\a");
  }
  Emit(text);
  Changed();
}

void Console::LineOut(std::string_view text) {
  if (!screen_mode_) {
    std::string s = "\n";
    AppendLineText(&s, text, tty_, ascii_);
    term_->Write(s);
  } else if (tty_ && text.find('\a') != std::string_view::npos) {
    Flush();
    term_->Write("\a");
  }
  LineBreak();
  Emit(text);
  Changed();
}

void Console::OutAt(int row, int col, std::string_view text) {
  EnterScreenMode();
  SetPos(row, col);
  Out(text);
}

void Console::Clear() {
  EnterScreenMode();
  std::fill(cells_.begin(), cells_.end(), Cell{' ', attr_});
  row_ = col_ = 0;
  wrap_pending_ = false;
  Changed();
}

void Console::ClearRect(int top, int left, int bottom, int right) {
  EnterScreenMode();
  for (int r = std::max(top, 0); r <= std::min(bottom, kRows - 1); ++r) {
    for (int c = std::max(left, 0); c <= std::min(right, kCols - 1); ++c) {
      cells_[r * kCols + c] = Cell{' ', attr_};
    }
  }
  SetPos(top, left);
}

void Console::Box(int top, int left, int bottom, int right, int kind) {
  // Corners top left, top right, bottom left, bottom right; horizontal; vertical.
  static constexpr uint8_t kSingle[6] = {218, 191, 192, 217, 196, 179};
  static constexpr uint8_t kDouble[6] = {201, 187, 200, 188, 205, 186};
  const uint8_t* k = kind == 2 ? kDouble : kSingle;
  if (bottom < top || right < left) return;
  EnterScreenMode();
  auto put = [&](int r, int c, uint8_t ch) {
    if (r >= 0 && r < kRows && c >= 0 && c < kCols) cells_[r * kCols + c] = Cell{ch, attr_};
  };
  for (int c = left + 1; c < right; ++c) {
    put(top, c, k[4]);
    put(bottom, c, k[4]);
  }
  for (int r = top + 1; r < bottom; ++r) {
    put(r, left, k[5]);
    put(r, right, k[5]);
  }
  put(top, left, k[0]);
  put(top, right, k[1]);
  put(bottom, left, k[2]);
  put(bottom, right, k[3]);
  Changed();
}

void Console::Bell() {
  if (!tty_) return;
  Flush();
  term_->Write("\a");
}

void Console::PutCells(int row, int col, std::string_view text, uint8_t attr) {
  if (row < 0 || col < 0 || row >= kRows) return;
  long start = static_cast<long>(row) * kCols + col;
  if (start >= kCells) return;
  EnterScreenMode();
  size_t n = std::min(text.size(), static_cast<size_t>(kCells - start));
  Cell* out = cells_.data() + start;
  // Eight cells at a time, which the compiler turns into a few vector
  // operations: the import rewrites whole rows for every line it reads.
  size_t i = 0;
  static_assert(sizeof(Cell) == 2 && offsetof(Cell, ch) == 0 && offsetof(Cell, attr) == 1);
  for (; i + 8 <= n; i += 8) {
    uint8_t block[16];  // character, attribute, character, ...
    for (size_t k = 0; k < 8; ++k) {
      block[2 * k] = static_cast<uint8_t>(text[i + k]);
      block[2 * k + 1] = attr;
    }
    std::memcpy(static_cast<void*>(out + i), block, sizeof block);
  }
  for (; i < n; ++i) out[i] = Cell{static_cast<uint8_t>(text[i]), attr};
  Changed();
}

void Console::SetCell(int row, int col, Cell c) {
  if (row < 0 || row >= kRows || col < 0 || col >= kCols) return;
  EnterScreenMode();
  cells_[row * kCols + col] = c;
  Changed();
}

std::string Console::RowText(int row) const {
  std::string s(kCols, ' ');
  if (row < 0 || row >= kRows) return s;
  for (int c = 0; c < kCols; ++c) s[c] = static_cast<char>(cells_[row * kCols + c].ch);
  return s;
}

SavedRect Console::SaveRect(int top, int left, int bottom, int right) const {
  SavedRect s;
  s.top = std::max(top, 0);
  s.left = std::max(left, 0);
  s.bottom = std::min(bottom, kRows - 1);
  s.right = std::min(right, kCols - 1);
  if (s.bottom < s.top || s.right < s.left) {
    s.bottom = s.top - 1;
    return s;
  }
  s.cells.reserve((s.bottom - s.top + 1) * (s.right - s.left + 1));
  for (int r = s.top; r <= s.bottom; ++r) {
    for (int c = s.left; c <= s.right; ++c) s.cells.push_back(cells_[r * kCols + c]);
  }
  return s;
}

void Console::RestoreRect(const SavedRect& s) {
  if (s.top < 0 || s.left < 0 || s.bottom >= kRows || s.right >= kCols) return;
  if (s.bottom < s.top || s.right < s.left) return;
  size_t width = s.right - s.left + 1;
  if (s.cells.size() != (s.bottom - s.top + 1) * width) return;
  EnterScreenMode();
  for (int r = s.top; r <= s.bottom; ++r) {
    std::copy_n(s.cells.begin() + (r - s.top) * width, width, cells_.begin() + r * kCols + s.left);
  }
  Changed();
}

void Console::HoldUpdates() { ++hold_; }

void Console::ShowUpdates() {
  if (hold_ > 0) --hold_;
  if (hold_ == 0) Flush();
}

void Console::Changed() {
  if (!screen_mode_ || !live_ || finished_) return;
  dirty_ = true;
  if (hold_ > 0) return;
  if (CoarseMonotonicSeconds() - last_draw_ >= kRefreshInterval) Draw();
}

void Console::Flush() {
  if (screen_mode_ && live_ && !finished_ && hold_ == 0 && (dirty_ || !drawn_)) Draw();
}

void Console::Draw() {
  std::string out;
  if (!drawn_) {
    // Whatever line mode left on the terminal goes; the cells still hold it.
    out += "\x1b[0m\x1b[H\x1b[2J";
  }
  int at_row = -1, at_col = -1, at_attr = -1;
  bool wrote = false;
  for (int i = 0; i < kCells; ++i) {
    Cell c = cells_[i];
    if (drawn_ && c == shown_[i]) continue;
    int r = i / kCols, col = i % kCols;
    if (r != at_row || col != at_col) AppendCursorTo(&out, r, col);
    if (c.attr != at_attr) {
      if (color_) AppendSgr(&out, c.attr);
      at_attr = c.attr;
    }
    AppendGlyph(&out, c.ch, ascii_);
    shown_[i] = c;
    wrote = true;
    at_row = r;
    // Behind the last column the terminal's own wrap rules differ: always
    // position anew.
    at_col = col + 1 < kCols ? col + 1 : -1;
  }
  if (at_attr != -1 && color_) out += "\x1b[0m";
  if (shape_ != shown_shape_) {
    out += shape_ ? "\x1b[?25h" : "\x1b[?25l";
    shown_shape_ = shape_;
  }
  if (wrote || row_ != shown_row_ || col_ != shown_col_) {
    AppendCursorTo(&out, row_, col_);
    shown_row_ = row_;
    shown_col_ = col_;
  }
  drawn_ = true;
  dirty_ = false;
  last_draw_ = CoarseMonotonicSeconds();
  if (!out.empty()) term_->Write(out);
}

void Console::DrawForWait() {
  if (screen_mode_ && live_ && !finished_ && (dirty_ || !drawn_)) Draw();
}

// Waiting for a key makes sense only where the operator can see the screen:
// on a terminal that is not drawn live he sees nothing until the run ends.
bool Console::WaitKey(double seconds) {
  DrawForWait();
  if (!term_->InputIsTerminal() || (screen_mode_ && !live_)) return false;
  return term_->WaitKey(seconds);
}

int Console::ReadKey(double seconds) {
  DrawForWait();
  if (!term_->InputIsTerminal() || (screen_mode_ && !live_)) return -1;
  return term_->ReadKey(seconds);
}

bool Console::Interactive() const { return live_ && term_->InputIsTerminal(); }

std::string Console::ScreenText() const {
  std::vector<std::string> lines;
  for (int r = 0; r < kRows; ++r) {
    const Cell* row = cells_.data() + r * kCols;
    int end = kCols;
    while (end > 0 && IsBlankCell(row[end - 1])) --end;
    std::string line;
    for (int c = 0; c < end; ++c) line += kCp437[row[c].ch];
    lines.push_back(std::move(line));
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

std::string Console::FinalText() const {
  std::string out;
  std::string line;
  int pending_empty = 0;  // empty rows are written once a row with text follows
  for (int r = 0; r < kRows; ++r) {
    const Cell* row = cells_.data() + r * kCols;
    if (std::all_of(row, row + kCols, [](Cell c) { return IsBlankCell(c) || IsFrameCell(c); }) &&
        !std::all_of(row, row + kCols, IsBlankCell)) {
      continue;
    }
    int end = kCols;
    while (end > 0 && IsBlankCell(row[end - 1])) --end;
    if (end == 0) {
      ++pending_empty;
      continue;
    }
    line.clear();
    for (int c = 0; c < end; ++c) AppendGlyph(&line, row[c].ch, ascii_);
    for (; pending_empty > 0; --pending_empty) out += "\n";
    out += line;
    out += "\n";
  }
  return out;
}

void Console::Finish(std::string_view summary) {
  if (finished_) return;
  if (screen_mode_ && live_) {
    hold_ = 0;
    Draw();
    // Leave the picture standing and put the shell's prompt under the last
    // row that shows anything.
    int last = kRows - 1;
    while (last >= 0) {
      const Cell* row = cells_.data() + last * kCols;
      if (!std::all_of(row, row + kCols, [](Cell c) { return IsBlankCell(c) && (c.attr & 0x70) == 0; })) break;
      --last;
    }
    std::string out = "\x1b[0m\x1b[?25h";
    if (last + 1 < kRows) {
      AppendCursorTo(&out, last + 1, 0);
    } else {
      AppendCursorTo(&out, kRows - 1, 0);
      out += "\r\n";
    }
    term_->Write(out);
  } else if (screen_mode_) {
    std::string out = FinalText();
    if (!summary.empty()) {
      out += "\n";
      out += summary;
    }
    term_->Write(out);
  } else {
    // Line mode: end the last line so the prompt (or the summary) starts afresh.
    std::string out;
    if ((tty_ || !summary.empty()) && (col_ != 0 || wrap_pending_)) out += "\n";
    if (!summary.empty()) {
      out += "\n";
      out += summary;
    }
    if (!out.empty()) term_->Write(out);
  }
  finished_ = true;
}


}  // namespace quorvel::runtime
