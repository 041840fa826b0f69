// Console model: colours, output rules, the two modes' text and the renderer's economy.
#include "console/console.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace quorvel::runtime {
namespace {

// Records what the renderer writes; tty says what it pretends to be.
class RecordingTerminal : public Terminal {
 public:
  explicit RecordingTerminal(bool tty, bool input_tty = false) : tty_(tty), input_tty_(input_tty) {}
  bool IsTerminal() const override { return tty_; }
  bool InputIsTerminal() const override { return input_tty_; }
  bool CanDraw() const override { return tty_ && can_draw; }
  bool Colors() const override { return colors; }
  bool Utf8() const override { return utf8; }
  bool can_draw = true, colors = true, utf8 = true;
  void Write(std::string_view bytes) override {
    out += bytes;
    ++writes;
  }
  bool WaitKey(double) override {
    ++waits;
    return false;
  }
  std::string out;
  int writes = 0;
  int waits = 0;

 private:
  bool tty_, input_tty_;
};

std::string Row(const Console& con, int row) { return con.RowText(row); }

TEST(ConsoleColor, ParsesEverySpecTheCommandsUse) {
  struct Case {
    const char* spec;
    int attr;
  } cases[] = {
      {"W+/R", 0x4F},  {"w+/n", 0x0F},  {"W+/n", 0x0F},   {"r+*/n", 0x8C}, {"N/BG", 0x30},
      {"W+*/r", 0xCF}, {"n/w", 0x70},   {"N/W", 0x70},    {"bg+/n", 0x0B}, {"+W/BR", 0x5F},
      {"+GR/N", 0x0E}, {"W/N", 0x07},   {"w+/b", 0x1F},   {"w+/R", 0x4F},  {"W+/BG", 0x3F},
      {"n/bg", 0x30},  {"n/n", 0x00},   {"w+/r", 0x4F},   {"RB/GR", 0x65}, {"G/B+", 0x12},
      {"GR+/N", 0x0E}, {"B/W*", 0xF1},  {" W/B ", 0x17},  {"W+", 0x0F},    {"n/w,w/n", 0x70},
  };
  for (const Case& c : cases) {
    uint8_t attr = 0xAA;
    EXPECT_TRUE(Console::ParseColor(c.spec, &attr)) << c.spec;
    EXPECT_EQ(attr, c.attr) << c.spec;
  }
  for (const char* bad : {"", "  ", "X/N", "W/Q", "hello", "W-/N"}) {
    uint8_t attr = 0xAA;
    EXPECT_FALSE(Console::ParseColor(bad, &attr)) << bad;
    EXPECT_EQ(attr, 0xAA) << bad;
  }
  RecordingTerminal term(false);
  Console con(&term);
  con.SetColor("W+/R");
  con.SetColor("nonsense");
  EXPECT_EQ(con.attr(), 0x4F);
}

TEST(ConsoleOutput, RunsOnIntoTheNextRowAndScrollsOnlyPastTheLastCell) {
  RecordingTerminal term(false);
  Console con(&term);
  con.SetColor("W+/R");
  con.OutAt(0, 75, "ABCDEFGH");
  EXPECT_EQ(Row(con, 0).substr(75), "ABCDE");
  EXPECT_EQ(Row(con, 1).substr(0, 4), "FGH ");
  EXPECT_EQ(con.cell(1, 0), (Cell{'F', 0x4F}));
  EXPECT_EQ(con.row(), 1);
  EXPECT_EQ(con.col(), 3);

  // A full bottom row stays put; the next character scrolls.
  std::string full(80, '=');
  con.OutAt(24, 0, full);
  EXPECT_EQ(Row(con, 0).substr(75), "ABCDE");
  EXPECT_EQ(Row(con, 24), full);
  con.Out("X");
  EXPECT_EQ(Row(con, 0).substr(0, 3), "FGH");
  EXPECT_EQ(Row(con, 23), full);
  EXPECT_EQ(Row(con, 24)[0], 'X');
  EXPECT_EQ(con.row(), 24);
  EXPECT_EQ(con.col(), 1);
  // The new row is blank in the current colour.
  EXPECT_EQ(con.cell(24, 40), (Cell{' ', 0x4F}));
}

TEST(ConsoleOutput, LineOutBreaksFirstAndScrollsAtTheBottom) {
  RecordingTerminal term(false);
  Console con(&term);
  for (int i = 0; i < 30; ++i) con.LineOut("L" + std::to_string(i));
  EXPECT_EQ(Row(con, 24).substr(0, 4), "L29 ");
  EXPECT_EQ(Row(con, 0).substr(0, 3), "L5 ");
  EXPECT_EQ(con.row(), 24);
  EXPECT_EQ(con.col(), 3);
  con.LineOut();
  EXPECT_EQ(Row(con, 23).substr(0, 4), "L29 ");
  EXPECT_EQ(con.col(), 0);
}

TEST(ConsoleOutput, ControlBytesActAndTakeNoCell) {
  RecordingTerminal term(false);
  Console con(&term);
  con.OutAt(3, 10, "A\aB");
  EXPECT_EQ(Row(con, 3).substr(10, 3), "AB ");
  con.OutAt(4, 10, "xyz\rQ");
  EXPECT_EQ(Row(con, 4).substr(0, 1), "Q");
  EXPECT_EQ(Row(con, 4).substr(10, 3), "xyz");
  con.OutAt(5, 10, "one\ntwo");
  EXPECT_EQ(Row(con, 5).substr(10, 3), "one");
  EXPECT_EQ(Row(con, 6).substr(0, 3), "two");
  con.OutAt(7, 2, "a\tb");
  EXPECT_EQ(Row(con, 7)[8], 'b');
}

TEST(ConsoleOutput, BoxFramesWithoutTouchingTheInside) {
  RecordingTerminal term(false);
  Console con(&term);
  for (int r = 0; r < 25; ++r) con.PutCells(r, 0, std::string(80, 'x'), 7);
  con.SetColor("w+/b");
  con.SetPos(20, 20);
  con.Box(2, 3, 5, 10, 1);
  con.Box(10, 0, 24, 79, 2);
  struct Expect {
    int row, col;
    uint8_t ch;
  } single[] = {{2, 3, 218}, {2, 10, 191}, {5, 3, 192}, {5, 10, 217}, {2, 4, 196},
                {5, 9, 196}, {3, 3, 179},  {4, 10, 179}, {3, 4, 'x'}, {4, 9, 'x'},
                {1, 3, 'x'}, {2, 11, 'x'}},
    dbl[] = {{10, 0, 201}, {10, 79, 187}, {24, 0, 200}, {24, 79, 188},
             {10, 40, 205}, {24, 1, 205}, {11, 0, 186}, {23, 79, 186}, {11, 1, 'x'}};
  for (const Expect& e : single) EXPECT_EQ(con.cell(e.row, e.col).ch, e.ch) << e.row << "," << e.col;
  for (const Expect& e : dbl) EXPECT_EQ(con.cell(e.row, e.col).ch, e.ch) << e.row << "," << e.col;
  EXPECT_EQ(con.cell(2, 3).attr, 0x1F);
  EXPECT_EQ(con.cell(3, 4).attr, 7);
  EXPECT_EQ(con.row(), 20);
  EXPECT_EQ(con.col(), 20);
}

TEST(ConsoleOutput, ClearAndClearRectBlankInTheCurrentColourAndHomeTheCursor) {
  RecordingTerminal term(false);
  Console con(&term);
  con.SetColor("w+/b");
  con.Clear();
  EXPECT_EQ(con.cell(24, 79), (Cell{' ', 0x1F}));
  EXPECT_EQ(con.row(), 0);
  con.OutAt(6, 20, "text");
  con.SetColor("n/n");
  con.ClearRect(5, 14, 13, 66);
  EXPECT_EQ(con.cell(6, 20), (Cell{' ', 0x00}));
  EXPECT_EQ(con.cell(4, 14), (Cell{' ', 0x1F}));
  EXPECT_EQ(con.cell(13, 67), (Cell{' ', 0x1F}));
  EXPECT_EQ(con.row(), 5);
  EXPECT_EQ(con.col(), 14);
}

TEST(ConsolePutCells, WritesWithoutTheCursorAndStopsAtTheLastCell) {
  RecordingTerminal term(false);
  Console con(&term);
  con.SetColor("W+/R");
  con.SetPos(2, 2);
  con.PutCells(24, 78, "ABCD", 7);
  EXPECT_EQ(con.cell(24, 78), (Cell{'A', 7}));
  EXPECT_EQ(con.cell(24, 79), (Cell{'B', 7}));
  EXPECT_EQ(Row(con, 0), std::string(80, ' '));  // nothing wrapped round
  con.PutCells(5, 75, "0123456789", 0x1E);
  EXPECT_EQ(Row(con, 5).substr(75), "01234");
  EXPECT_EQ(Row(con, 6).substr(0, 6), "56789 ");
  EXPECT_EQ(con.cell(6, 4).attr, 0x1E);
  con.PutCells(0, 85, "Z", 7);  // a column past the row lands on the next row
  EXPECT_EQ(con.cell(1, 5).ch, 'Z');
  std::string before = con.ScreenText();
  con.PutCells(30, 0, "X", 7);
  con.PutCells(24, 80, "X", 7);
  con.PutCells(-1, 0, "X", 7);
  EXPECT_EQ(con.ScreenText(), before);
  EXPECT_EQ(con.row(), 2);
  EXPECT_EQ(con.col(), 2);
  EXPECT_TRUE(con.screen_mode());
}

TEST(ConsoleLineMode, PipedRunGetsPlainTextAndNoBell) {
  RecordingTerminal term(false);
  Console con(&term);
  con.LineOut("\a");
  con.LineOut("Invalid Command line parameters!");
  con.LineOut("");
  con.Out("plain ");
  con.LineOut("\xB3\x82\xDB");
  con.Bell();
  EXPECT_FALSE(con.screen_mode());
  con.Finish();
  EXPECT_EQ(term.out, "\n\nInvalid Command line parameters!\nplain \n│é█");
  // The cells hold the same.
  EXPECT_EQ(Row(con, 2).substr(0, 8), "Invalid ");
  EXPECT_EQ(Row(con, 4).substr(0, 3), "\xB3\x82\xDB");
}

TEST(ConsoleLineMode, TerminalGetsTheBell) {
  RecordingTerminal term(true);
  Console con(&term);
  con.LineOut("\a");
  con.Out("x\ay");
  EXPECT_EQ(term.out, "\n\ax\ay");
  EXPECT_EQ(Row(con, 1).substr(0, 3), "xy ");
}

TEST(ConsoleScreenMode, PipedRunWritesOnlyTheFinalScreen) {
  RecordingTerminal term(false);
  Console con(&term);
  con.LineOut("hello");
  con.PutCells(3, 0, "X  ", 7);
  con.SetColor("W+/R");
  con.OutAt(5, 70, "   ");        // coloured blanks are still blanks
  con.OutAt(6, 0, "\xC9\xCD\xBB");  // a row of frame lines alone says nothing: left out
  con.OutAt(7, 0, "\xBAok\xBA");      // box characters as UTF-8
  con.OutAt(8, 0, " ");
  EXPECT_EQ(term.out, "\nhello");
  con.Finish();
  EXPECT_EQ(term.out, "\nhello" "\nhello\n\nX\n\n\n║ok║\n");
  con.Finish();
  EXPECT_EQ(term.writes, 2);
}

// Where the screen is not drawn live (a pipe, a dumb or small terminal) the
// final text comes at the end, with the summary after it; a live screen
// never shows the summary.
TEST(ConsoleScreenMode, FinalTextAndSummaryWhereNotLive) {
  struct Case {
    const char* what;
    bool tty, can_draw, utf8;
    const char* out;  // "" = drawn live (checked apart)
  };
  const Case cases[] = {
      {"pipe", false, true, false, "╔ ok\n\ndone: 1\n"},  // a pipe gets UTF-8 whatever the locale
      {"dumb terminal", true, false, true, "╔ ok\n\ndone: 1\n"},
      {"dumb terminal, C locale", true, false, false, "+ ok\n\ndone: 1\n"},
      {"live terminal", true, true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingTerminal term(c.tty, c.tty);
    term.can_draw = c.can_draw;
    term.utf8 = c.utf8;
    Console con(&term);
    con.Clear();
    con.OutAt(0, 0, "\xC9 ok");
    con.OutAt(1, 0, "\xBA   \xBA");
    EXPECT_EQ(con.Live(), c.tty && c.can_draw);
    EXPECT_EQ(con.Interactive(), c.tty && c.can_draw);
    // Nobody can see a key wait's question on a screen that is not drawn.
    con.WaitKey(0);
    con.Finish("done: 1\n");
    if (*c.out) {
      EXPECT_EQ(term.out, c.out);
      EXPECT_EQ(term.waits, 0);
    } else {
      EXPECT_NE(term.out.find("\x1b["), std::string::npos);
      EXPECT_EQ(term.out.find("done"), std::string::npos);
    }
  }
  // Line mode: the summary starts on a line of its own.
  RecordingTerminal pipe(false);
  Console con(&pipe);
  con.LineOut("Nothing to do");
  con.Finish("a\nb\n");
  EXPECT_EQ(pipe.out, "\nNothing to do\n\na\nb\n");
}

TEST(ConsoleScreenMode, NoColorsAndAsciiOnALiveTerminal) {
  RecordingTerminal term(true);
  term.colors = false;
  term.utf8 = false;
  Console con(&term);
  con.SetColor("W+/R");
  con.Clear();
  con.OutAt(2, 3, "\xC9\xCD\xBB \xB3\xC4\xDB\xB0\xFB \x82");
  con.Finish();
  for (const char* piece : {"+=+", "|-##v", "?"}) EXPECT_NE(term.out.find(piece), std::string::npos) << piece;
  EXPECT_EQ(term.out.find("\xE2"), std::string::npos);  // no UTF-8 at all
  // Resets and cursor moves only: no colour is ever set.
  for (size_t at = term.out.find("\x1b["); at != std::string::npos; at = term.out.find("\x1b[", at + 1)) {
    size_t end = term.out.find_first_of("mHJhl", at + 2);
    ASSERT_NE(end, std::string::npos);
    if (term.out[end] == 'm') {
      EXPECT_EQ(term.out.substr(at, end - at + 1), "\x1b[0m");
    }
  }
  for (int ch = 0; ch < 256; ++ch) {
    const char a = Cp437ToAscii(static_cast<uint8_t>(ch));
    EXPECT_TRUE(a >= 32 && a < 127) << ch;
  }
}

TEST(ConsoleScreenMode, EmptyScreenGivesNoText) {
  RecordingTerminal term(false);
  Console con(&term);
  con.Clear();
  con.Finish();
  EXPECT_EQ(term.out, "");
}

TEST(Cp437, TableIsCompleteAndDistinct) {
  struct Case {
    int byte;
    const char* utf8;
  } cases[] = {{0, " "},    {1, "☺"},   {7, "•"},   {10, "◙"},  {27, "←"},   {32, " "},
               {65, "A"},   {127, "⌂"}, {128, "Ç"}, {158, "₧"}, {176, "░"},  {177, "▒"},
               {178, "▓"},  {179, "│"}, {190, "╛"}, {205, "═"}, {207, "╧"},  {212, "╘"},
               {219, "█"},  {224, "α"}, {251, "√"}, {254, "■"}, {255, "\u00a0"}};
  for (const Case& c : cases) EXPECT_EQ(Cp437ToUtf8(c.byte), c.utf8) << c.byte;
  std::set<std::string> seen;
  for (int b = 1; b < 256; ++b) {
    std::string s = Cp437ToUtf8(static_cast<uint8_t>(b));
    EXPECT_FALSE(s.empty()) << b;
    EXPECT_TRUE(seen.insert(s).second) << "duplicate glyph for " << b;
  }
}

TEST(ConsoleRect, SaveAndRestoreGiveTheCellsBack) {
  RecordingTerminal term(false);
  Console con(&term);
  for (int r = 0; r < 25; ++r) con.PutCells(r, 0, std::string(80, static_cast<char>('a' + r % 26)), r);
  SavedRect saved = con.SaveRect(4, 9, 11, 74);
  EXPECT_EQ(saved.cells.size(), 8u * 66u);
  con.SetColor("W+/R");
  con.ClearRect(0, 0, 24, 79);
  con.RestoreRect(saved);
  EXPECT_EQ(con.cell(11, 74), (Cell{'l', 11}));
  EXPECT_EQ(con.cell(4, 9), (Cell{'e', 4}));
  EXPECT_EQ(con.cell(4, 8), (Cell{' ', 0x4F}));
  EXPECT_EQ(con.cell(12, 74), (Cell{' ', 0x4F}));

  // Clipped at the edge of the screen.
  SavedRect edge = con.SaveRect(23, 78, 26, 82);
  EXPECT_EQ(edge.bottom, 24);
  EXPECT_EQ(edge.right, 79);
  EXPECT_EQ(edge.cells.size(), 4u);
  SavedRect broken = saved;
  broken.cells.pop_back();
  con.Clear();
  con.RestoreRect(broken);  // a rectangle that does not match its cells is refused
  EXPECT_EQ(con.ScreenText(), "");
}

TEST(ConsoleWait, ReturnsAtOnceWithoutAKeyboard) {
  RecordingTerminal term(true, false);
  Console con(&term);
  EXPECT_FALSE(con.WaitKey(5));
  EXPECT_EQ(con.ReadKey(-1), -1);
  EXPECT_EQ(term.waits, 0);
  EXPECT_FALSE(con.Interactive());
}

TEST(ConsoleRenderer, DrawsChangedCellsOnly) {
  RecordingTerminal term(true);
  Console con(&term);
  con.PutCells(0, 0, "\xB1", 7);
  con.Flush();
  EXPECT_NE(term.out.find("▒"), std::string::npos);
  term.out.clear();
  con.PutCells(0, 0, "\xB1", 7);  // the same again
  con.Flush();
  EXPECT_EQ(term.out, "");
  con.PutCells(10, 40, "\xDB", 0x0E);
  con.Flush();
  EXPECT_NE(term.out.find("█"), std::string::npos);
  EXPECT_EQ(term.out.find("▒"), std::string::npos);
  EXPECT_LT(term.out.size(), 40u);
}

TEST(ConsoleRenderer, HeldBackUpdatesAreDrawnAtOnce) {
  RecordingTerminal term(true);
  Console con(&term);
  con.Clear();
  con.Flush();
  term.out.clear();
  con.HoldUpdates();
  con.HoldUpdates();
  con.PutCells(3, 3, "\xDB", 7);
  con.Flush();
  con.ShowUpdates();
  EXPECT_EQ(term.out, "");
  con.ShowUpdates();
  EXPECT_NE(term.out.find("█"), std::string::npos);

  // A wait for a key shows the screen even while updates are held back.
  RecordingTerminal keyboard(true, true);
  Console asking(&keyboard);
  asking.HoldUpdates();
  asking.OutAt(24, 0, "Retry?");
  EXPECT_EQ(keyboard.out, "");
  asking.WaitKey(3);
  EXPECT_EQ(keyboard.waits, 1);
  EXPECT_NE(keyboard.out.find("Retry?"), std::string::npos);
}

TEST(ConsoleRenderer, CountersDoNotDrawOnEveryCall) {
  RecordingTerminal term(true);
  Console con(&term);
  con.Clear();
  for (int i = 0; i < 200000; ++i) con.PutCells(3, 0, std::to_string(i), 7);
  // About 30 a second. How many that makes depends on how fast the machine
  // runs the loop (a bound on the rate failed on loaded machines); what
  // matters is that the 200,000 updates drew only a small fraction of the time.
  EXPECT_LT(term.writes, 2000);
  EXPECT_EQ(Row(con, 3).substr(0, 7), "199999 ");
  // The last update reaches the terminal at the end. Only changed cells are
  // drawn, so after a timed draw of 1999xx the end may send a single digit:
  // the last text differs from every number in all its cells.
  con.PutCells(3, 0, "ABCDEF", 7);
  con.Finish();
  EXPECT_NE(term.out.find("ABCDEF"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::runtime
