// Console: the virtual 80 x 25 text screen and what is shown of it.
//
// The model is a grid of cells (a code page 437 byte and an attribute: bits
// 0-3 foreground, 4-6 background, 7 blink), a cursor, a cursor shape and a
// current colour. Commands write through the operations below; tests read the
// cells back. One renderer alone turns the model into output:
//  - Line mode (until the first clear or positioned output): line output and
//    plain output go straight to standard output as text ("\n" + text for a
//    line), code page 437 shown as UTF-8; the bell is written only to a terminal.
//  - Screen mode on a terminal that can show it (Terminal::CanDraw: cursor
//    addressing and at least 80 x 25): the changed cells are drawn with
//    ECMA-48 sequences, at most about 30 times a second and once at the end;
//    without colours where the terminal wants none.
//  - Screen mode elsewhere (a pipe, cron, a dumb or small terminal): nothing
//    during the run; Finish() writes the final screen as text, one line per
//    row, trailing blanks, rows of nothing but frame lines and trailing
//    empty rows left out, then the summary it is given.
// Text goes out as UTF-8, or as ASCII look-alikes on a terminal whose
// locale is not UTF-8 (Terminal::Utf8).
// The cells always hold what was written, in both modes.
//
// Control bytes in Out/LineOut/OutAt text act as on a PC console: 7 sounds the
// bell and takes no cell, 13 returns to column 0, 10 starts the next line,
// 8 steps back, 9 goes to the next multiple of 8. PutCells and SetCell store
// bytes as they are (drawn as the PC font's glyphs).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::runtime {

struct Cell {
  uint8_t ch = ' ';
  uint8_t attr = 7;
  friend bool operator==(Cell a, Cell b) { return a.ch == b.ch && a.attr == b.attr; }
};

// A saved rectangle of cells (inclusive corners, clipped to the screen), for
// RestoreRect. An empty rectangle (bottom < top) restores nothing.
struct SavedRect {
  int top = 0, left = 0, bottom = -1, right = -1;
  std::vector<Cell> cells;
};

// Where the renderer writes; a test installs one that records.
class Terminal {
 public:
  virtual ~Terminal() = default;
  virtual bool IsTerminal() const = 0;           // standard output is a terminal
  virtual bool InputIsTerminal() const = 0;      // standard input is a terminal
  virtual void Write(std::string_view bytes) = 0;
  // Waits at most seconds for a key; true when one was pressed (and discarded).
  virtual bool WaitKey(double seconds) = 0;
  // Waits at most seconds (no limit when negative) for a key and returns its
  // first byte, or -1 when none came or input failed. The default knows no
  // key values: a key press reads as 0.
  virtual int ReadKey(double seconds) { return WaitKey(seconds) ? 0 : -1; }
  // What the terminal can show; asked once, when the console is made.
  // CanDraw: cursor addressing and room for 80 x 25 (no live screen
  // otherwise); Colors: colours wanted; Utf8: the terminal's locale decodes
  // UTF-8 (otherwise lines and boxes go out as ASCII look-alikes).
  virtual bool CanDraw() const { return IsTerminal(); }
  virtual bool Colors() const { return true; }
  virtual bool Utf8() const { return true; }
};

// A terminal that shows nothing and has no keyboard: for runs whose screen
// only the cells tell (tests, benchmarks).
class NullTerminal : public Terminal {
 public:
  bool IsTerminal() const override { return false; }
  bool InputIsTerminal() const override { return false; }
  void Write(std::string_view) override {}
  bool WaitKey(double) override { return false; }
};

// The process's own standard input and output (one object for the run; never
// destroyed). Keys are read in raw mode only while a wait lasts, and the
// terminal's settings are put back on every way out, SIGINT, SIGTERM, SIGHUP
// and SIGQUIT included (the signal is then raised again).
Terminal* StdioTerminal();

class Console {
 public:
  static constexpr int kRows = 25;
  static constexpr int kCols = 80;

  // A console rendering to term (not owned; nullptr = the process's stdin/stdout,
  // and then destroying the console finishes it).
  explicit Console(Terminal* term = nullptr);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Parses "W+/R", "w+/n", "r+*/n", "N/BG", "+W/BR", "+GR/N", "bg+/n", "W/N"...
  // Letters N B G BG R BR(magenta) GR(brown) W in either case; "+" before or
  // after the foreground makes it bright; "*" makes it blink. False when the
  // spec is not understood (*attr unchanged).
  static bool ParseColor(std::string_view spec, uint8_t* attr);

  // ---- State.
  void SetColor(std::string_view spec);  // an unknown spec leaves the colour
  void SetAttr(uint8_t attr) { attr_ = attr; }
  uint8_t attr() const { return attr_; }
  // Output position = cursor (clamped to the screen). Moving the cursor
  // alone does not leave line mode; writing there with OutAt does.
  void SetPos(int row, int col);
  int row() const { return row_; }
  int col() const { return col_; }
  void SetCursorShape(int shape);        // 0 hidden, 1 normal
  int cursor_shape() const { return shape_; }

  // ---- Output in the current colour (switch to screen mode where noted).
  // Text runs on into the next row and scrolls the screen up only when a
  // character has to go beyond the last cell, so filling row 24 to its end
  // does not scroll.
  void LineOut(std::string_view text = {});  // line break (scrolling at the bottom), then text
  void Out(std::string_view text);           // at the cursor; the bell (7) sounds, takes no cell
  void OutAt(int row, int col, std::string_view text);  // screen mode
  void Clear();                                          // screen mode; cursor to (0,0)
  void ClearRect(int top, int left, int bottom, int right);  // screen mode; cursor to top left
  // Screen mode; 2 double lines, any other kind single lines. The inside and
  // the cursor are left as they are; the parts off the screen are not drawn.
  void Box(int top, int left, int bottom, int right, int kind);
  void Bell();

  // ---- Direct cell access (PRINT and the screen kit). Writes text from
  // (row, col) on, running on into the next row, stopping at the last cell;
  // a start beyond the last cell (or a negative row or column) writes nothing.
  // Does not move the cursor; switches to screen mode.
  void PutCells(int row, int col, std::string_view text, uint8_t attr);
  Cell cell(int row, int col) const { return cells_[row * kCols + col]; }  // on the screen only
  // The kCols cells of a row (0..kRows - 1), for callers that compare a row at a time.
  const Cell* row_cells(int row) const { return cells_.data() + row * kCols; }
  void SetCell(int row, int col, Cell c);  // screen mode; off the screen: nothing
  // The characters of a row as code page 437 bytes (80 of them).
  std::string RowText(int row) const;
  SavedRect SaveRect(int top, int left, int bottom, int right) const;
  void RestoreRect(const SavedRect& saved);  // screen mode

  // ---- Updates.
  void HoldUpdates();   // nested; drawing waits until the matching ShowUpdates
  void ShowUpdates();
  // Draws what changed now, whatever the refresh rate (nothing while held
  // back or without a terminal).
  void Flush();
  // Waits at most seconds for a key; returns at once without a terminal on stdin.
  // The screen is drawn first, held-back updates included: the operator must
  // see what he is asked about.
  bool WaitKey(double seconds);
  // Waits at most seconds (no limit when negative) for a key and returns its
  // first byte; -1 at once without a terminal on stdin, or when none came.
  int ReadKey(double seconds);
  // Standard input and output are both terminals and the screen is drawn
  // live: an operator sees what he is asked and can answer.
  bool Interactive() const;
  // The screen is drawn on the terminal as it changes.
  bool Live() const { return live_; }
  // Standard output is a terminal (what is drawn is seen; failures shown on
  // the screen then need no copy on standard error).
  bool OutputIsTerminal() const { return tty_; }
  bool screen_mode() const { return screen_mode_; }

  // The screen as text: UTF-8, one line per row ending in "\n", trailing
  // blanks and trailing empty rows left out.
  std::string ScreenText() const;
  // The final screen as Finish writes it where it is not drawn live:
  // ScreenText without the rows that hold nothing but frame lines and
  // blanks, which say nothing in a mail.
  std::string FinalText() const;

  // Program end: the last refresh (live) or the final screen as text
  // followed by summary (not live; summary is not shown on a live screen);
  // restores the terminal's settings. Idempotent.
  void Finish(std::string_view summary = {});

 private:
  void EnterScreenMode();
  void Emit(std::string_view text);   // text into the cells at the cursor
  void LineBreak();
  void Scroll();
  void Changed();  // cells or cursor changed: maybe refresh
  void Draw();
  void DrawForWait();
  Terminal* term_;
  bool owns_term_ = false;
  bool tty_ = false;         // term_->IsTerminal(), asked once
  bool live_ = false;        // the screen is drawn as it changes
  bool color_ = true;        // colours are sent
  bool ascii_ = false;       // text goes out as ASCII look-alikes
  std::vector<Cell> cells_;
  std::vector<Cell> shown_;  // what the terminal shows (valid once drawn)
  uint8_t attr_ = 7;
  int row_ = 0, col_ = 0, shape_ = 1;
  bool wrap_pending_ = false;  // a character went into the last cell
  bool screen_mode_ = false;
  bool finished_ = false;
  int hold_ = 0;
  bool dirty_ = false;
  bool drawn_ = false;         // the terminal shows the screen
  int shown_row_ = -1, shown_col_ = -1, shown_shape_ = -1;
  double last_draw_ = -1e9;
};


// Code page 437 byte to UTF-8 (all 256, control range as the glyphs of the PC font
// where drawn on the screen).
std::string Cp437ToUtf8(uint8_t ch);
// Code page 437 byte to the nearest ASCII character: lines to - = |, corners
// and crossings to +, shades and blocks to #, the check mark to v, other
// characters beyond ASCII to ?.
char Cp437ToAscii(uint8_t ch);

}  // namespace quorvel::runtime
