// The index progress display on the virtual screen: the steps of the bar,
// the box while an index is built, what is left behind, and failed builds.
#include "reindex/indexbar.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console/console.h"
#include "console/screenkit.h"
#include "reindex/reindex_testing.h"
#include "session/session.h"
#include "workarea/workareas.h"

namespace quorvel::reindex {
namespace {

using runtime::Cell;
using runtime::PaletteAttr;
using runtime::TheWorkAreas;
using runtime::Value;
using testing::InProcessTest;
using testing::StoredKey;

constexpr int kBarRow = 7;
constexpr int kFirstCell = 12;

// Full cells on the bar row, from its first cell on.
int FullCells(const runtime::Console& con) {
  int n = 0;
  while (kFirstCell + n < 80 && con.cell(kBarRow, kFirstCell + n).ch == 0xDB) ++n;
  return n;
}

std::string Trimmed(std::string s) {
  size_t a = s.find_first_not_of(' ');
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(' ') - a + 1);
}

std::string Centred(const std::string& text) {
  std::string row(80, ' ');
  row.replace(static_cast<size_t>((80 - static_cast<int>(text.size())) / 2), text.size(), text);
  return row;
}

runtime::KeyEvaluator NumberKey() {
  return [](int32_t recno, Value* v, std::string*) {
    *v = Value(static_cast<double>(recno));
    return true;
  };
}

class BarStepTest : public InProcessTest {
 protected:
  // Puts the cursor where INDEXBAR leaves it on the first bar cell.
  void Begin(int32_t total) {
    con().Clear();
    runtime::COLORSET(con(), 23);
    con().SetPos(kBarRow, kFirstCell);
    StartBar(total);
  }
  void Step(int32_t n) {
    Value v;
    std::string err;
    ASSERT_TRUE(GFSHOWBAR(NumberKey(), n, true, &v, &err)) << err;
    ASSERT_EQ(runtime::AsNumber(v), n);
  }
};

struct BarCase {
  int32_t total;
  std::vector<std::pair<int32_t, int>> cells_after;  // record number, full cells
};

TEST_F(BarStepTest, EachRecordAddsOnlyTheCellsItEarns) {
  const BarCase cases[] = {
      // 31 / 58 * 58 comes out just below 31: record 31 adds none, 32 adds two.
      {58, {{1, 1}, {30, 30}, {31, 30}, {32, 32}, {57, 57}, {58, 58}}},
      {1000, {{17, 0}, {18, 1}, {500, 29}, {999, 57}, {1000, 58}}},
      {1, {{1, 58}}},
  };
  for (const BarCase& c : cases) {
    SCOPED_TRACE("total " + std::to_string(c.total));
    Begin(c.total);
    int32_t n = 0;
    for (auto [upto, cells] : c.cells_after) {
      while (n < upto) Step(++n);
      SCOPED_TRACE("after record " + std::to_string(n));
      EXPECT_EQ(FullCells(con()), cells);
      EXPECT_EQ(con().col(), kFirstCell + cells);
      EXPECT_EQ(con().row(), kBarRow);
      if (cells > 0) {
        EXPECT_EQ(con().cell(kBarRow, kFirstCell + cells - 1).attr, PaletteAttr(23));
      }
      const std::string counter = n == c.total ? std::string(18, ' ') + "Finished !" + std::string(18, ' ')
                                               : "Indexing Record " + std::to_string(n) + " of " +
                                                     std::to_string(c.total);
      EXPECT_EQ(con().RowText(kBarRow - 1), Centred(counter));
      EXPECT_EQ(con().cell(kBarRow - 1, (80 - static_cast<int>(counter.size())) / 2).attr, PaletteAttr(2));
    }
    EXPECT_EQ(con().attr(), PaletteAttr(23));
  }
}

TEST_F(BarStepTest, AfterEveryRecordBarAndCounterShowHowFarTheBuildIs) {
  for (int32_t total : {2, 3, 29, 57, 59, 100, 117, 999, 4097, 100003}) {
    SCOPED_TRACE("total " + std::to_string(total));
    Begin(total);
    for (int32_t n = 1; n <= total; ++n) {
      Step(n);
      const int expected = static_cast<int>(static_cast<double>(n) / total * 58);
      if (con().col() != kFirstCell + expected) {
        ADD_FAILURE() << "after record " << n << ": " << con().col() - kFirstCell << " cells, not " << expected;
        break;
      }
      if (n < total && Trimmed(con().RowText(kBarRow - 1)) !=
                           "Indexing Record " + std::to_string(n) + " of " + std::to_string(total)) {
        ADD_FAILURE() << "after record " << n << ": " << con().RowText(kBarRow - 1);
        break;
      }
    }
    EXPECT_EQ(FullCells(con()), 58);
  }
}

TEST_F(BarStepTest, AfterTheLastRecordTheNextBuildStartsEmpty) {
  Begin(2);
  Step(1);
  Step(2);
  EXPECT_EQ(FullCells(con()), 58);
  // An evaluation past the end draws nothing.
  Step(3);
  EXPECT_EQ(con().col(), kFirstCell + 58);
  // Without a new count the state is still empty, not full.
  con().Clear();
  con().SetPos(kBarRow, kFirstCell);
  Step(1);
  EXPECT_EQ(FullCells(con()), 29);
}

TEST_F(BarStepTest, WithoutCounterOnlyTheBarIsWrittenAndAFailingKeyIsPassedOn) {
  Begin(4);
  Value v;
  std::string err;
  runtime::KeyEvaluator failing = [](int32_t, Value*, std::string* e) {
    *e = "no such field";
    return false;
  };
  EXPECT_FALSE(GFSHOWBAR(failing, 2, false, &v, &err));
  EXPECT_EQ(err, "no such field");
  EXPECT_EQ(FullCells(con()), 29);
  EXPECT_EQ(Trimmed(con().RowText(kBarRow - 1)), "");
}

class IndexBarTest : public InProcessTest {
 protected:
  // The screen filled with a pattern, so that a restore can be seen.
  std::vector<Cell> Pattern() {
    for (int r = 0; r < 25; ++r) {
      for (int c = 0; c < 80; ++c) {
        con().SetCell(r, c, Cell{static_cast<uint8_t>('a' + (r + c) % 26), static_cast<uint8_t>(1 + r % 7)});
      }
    }
    return Cells();
  }
  std::vector<Cell> Cells() const {
    std::vector<Cell> cells;
    for (int r = 0; r < 25; ++r) {
      for (int c = 0; c < 80; ++c) cells.push_back(console_->cell(r, c));
    }
    return cells;
  }
};

TEST_F(IndexBarTest, DrawsTheBoxWhileBuildingAndRestoresEverythingAfterwards) {
  std::vector<std::string> names;
  for (int i = 0; i < 58; ++i) names.push_back(std::string(1, static_cast<char>('Z' - i % 26)) + std::to_string(i));
  MakeTable("t.dbf", names);
  const std::vector<Cell> before = Pattern();
  con().SetColor("bg+/n");
  con().SetPos(20, 3);
  con().SetCursorShape(0);
  const uint8_t colour = con().attr();

  std::vector<Cell> during;
  std::string done_file;
  env_.on_index_done = [&](const std::string& to) {
    during = Cells();
    done_file = to;
  };
  ASSERT_TRUE(INDEXBAR("byname", "name", 4, true));
  ASSERT_EQ(during.size(), 2000u);
  auto at = [&](int r, int c) { return during[static_cast<size_t>(r * 80 + c)]; };
  auto text = [&](int r, int c, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>(at(r, c + i).ch);
    return s;
  };
  const uint8_t box = PaletteAttr(2);

  // Frame rows 4..10, columns 9..72, single lines.
  EXPECT_EQ(at(4, 9), (Cell{0xDA, box}));
  EXPECT_EQ(at(4, 72), (Cell{0xBF, box}));
  EXPECT_EQ(at(10, 9), (Cell{0xC0, box}));
  EXPECT_EQ(at(10, 72), (Cell{0xD9, box}));
  EXPECT_EQ(at(3, 9).attr, before[3 * 80 + 9].attr);
  // Shadow: attribute 8 over what was there, right of the box and under it.
  for (auto [r, c] : std::vector<std::pair<int, int>>{{5, 73}, {5, 74}, {11, 74}, {11, 11}, {11, 40}}) {
    EXPECT_EQ(at(r, c), (Cell{before[static_cast<size_t>(r * 80 + c)].ch, 8})) << r << "," << c;
  }
  EXPECT_EQ(at(4, 73), before[4 * 80 + 73]);
  EXPECT_EQ(at(11, 10), before[11 * 80 + 10]);
  EXPECT_EQ(at(12, 40), before[12 * 80 + 40]);

  // Title and counter centred; the name got its extension.
  const std::string title = "Creating index file byname.NDX...";
  EXPECT_EQ(text(5, (80 - static_cast<int>(title.size())) / 2, static_cast<int>(title.size())), title);
  EXPECT_EQ(at(5, (80 - static_cast<int>(title.size())) / 2).attr, box);
  EXPECT_EQ(text(6, 17, 46), std::string(18, ' ') + "Finished !" + std::string(18, ' '));
  // Bar ends, the full bar, the scale and its labels.
  EXPECT_EQ(at(7, 11), (Cell{0xB3, box}));
  EXPECT_EQ(at(7, 70), (Cell{0xB3, box}));
  for (int c = 12; c <= 69; ++c) EXPECT_EQ(at(7, c), (Cell{0xDB, PaletteAttr(23)})) << c;
  std::string scale = "\xD4";
  for (int i = 0; i < 9; ++i) scale += "\xCD\xCD\xCD\xCD\xCD\xCF";
  scale += "\xCD\xCD\xCD\xCD\xBE";
  EXPECT_EQ(text(8, 11, 60), scale);
  EXPECT_EQ(at(8, 11).attr, box);
  // 0 at column 11, then 10 * i right-aligned in columns 9 + 6i .. 11 + 6i.
  EXPECT_EQ(text(9, 10, 62), " 0    10    20    30    40    50    60    70    80    90   100");
  EXPECT_EQ(at(9, 71).attr, box);

  // Afterwards: the screen, cursor, shape and colour as they were.
  EXPECT_EQ(Cells(), before);
  EXPECT_EQ(con().row(), 20);
  EXPECT_EQ(con().col(), 3);
  EXPECT_EQ(con().cursor_shape(), 0);
  EXPECT_EQ(con().attr(), colour);

  // The index stores the key in parentheses and controls the order.
  EXPECT_EQ(StoredKey(dir_ / "byname.NDX"), "(name)");
  runtime::WorkAreas& wa = TheWorkAreas();
  ASSERT_TRUE(wa.GoTop().ok());
  EXPECT_EQ(runtime::AsString(wa.Field("NAME")), "A25     ");
  ASSERT_TRUE(wa.Seek(Value(std::string("Z0"))).ok());
  EXPECT_TRUE(wa.found());
  EXPECT_EQ(wa.RecNo(), 1);
}

// A build done elsewhere is drawn from what it tells, told more than once
// that it is complete too (a build that finished before its turn), and the
// box goes as after the engine's own build; one that fails is built here.
TEST_F(IndexBarTest, ABuildDoneElsewhereFillsTheBarOnceAndOneThatFailedIsBuiltHere) {
  std::vector<std::string> names(1000, "N");
  MakeTable("t.dbf", names);
  ASSERT_TRUE(INDEXBAR("t.ndx", "name", 4, true));  // what the build elsewhere "wrote"
  const std::vector<Cell> before = Pattern();
  con().SetPos(20, 3);
  std::vector<int> cells;
  std::vector<std::string> counter;
  const BuildElsewhere done = [&](const ShowBuild* show) {
    for (auto [records, after] : std::vector<std::pair<int32_t, double>>{
             {0, 0}, {500, 0}, {1000, 0}, {1000, 0.5}, {1000, 1}, {1000, 1}, {1000, 1}}) {
      (*show)(records, after);
      cells.push_back(FullCells(con()));
      counter.push_back(Trimmed(con().RowText(6)));
    }
    return runtime::Status::OK();
  };
  ASSERT_TRUE(INDEXBAR("t.ndx", "name", 4, true, false, done));
  EXPECT_EQ(cells, (std::vector<int>{0, 17, 34, 46, 58, 58, 58}));
  EXPECT_NE(counter[1].find(" Indexing Record 500 of 1000 "), std::string::npos) << counter[1];
  EXPECT_NE(counter[2].find("Finished !"), std::string::npos);
  EXPECT_EQ(Cells(), before);
  EXPECT_EQ(con().row(), 20);
  EXPECT_EQ(con().col(), 3);
  EXPECT_EQ(runtime::AsString(TheWorkAreas().Field("NAME")), "N       ");

  int tries = 0;
  const BuildElsewhere failed = [&](const ShowBuild* show) {
    ++tries;
    (*show)(700, 0);
    return runtime::Status::IOError("not built");
  };
  std::string built;
  env_.on_index_done = [&](const std::string& to) { built = to; };
  ASSERT_TRUE(INDEXBAR("u.ndx", "name", 4, true, false, failed));
  EXPECT_EQ(tries, 1);
  EXPECT_EQ(built, "u.ndx");
  EXPECT_EQ(StoredKey(dir_ / "u.ndx"), "(name)");
  EXPECT_EQ(Cells(), before);
}

// The records earn only part of the bar when the sorting and writing follow.
TEST_F(BarStepTest, RecordsEarnTheirShareWhenTheBuildGoesOn) {
  con().Clear();
  runtime::COLORSET(con(), 23);
  con().SetPos(kBarRow, kFirstCell);
  StartBar(1000, 0.6);
  for (int32_t n = 1; n <= 1000; ++n) DrawBarStep(n, true);
  EXPECT_EQ(FullCells(con()), 34);  // INT(1000 / 1666 * 58)
  EXPECT_EQ(con().RowText(kBarRow - 1), Centred(std::string(18, ' ') + "Finished !" + std::string(18, ' ')));
}

// A long path: the title stays inside the box, so nothing of it is left on
// the screen once the box is gone; the file name is what it keeps.
TEST_F(IndexBarTest, ALongTitleStaysInsideTheBox) {
  MakeTable("t.dbf", {"A", "B"});
  const std::vector<Cell> before = Pattern();
  std::vector<Cell> during;
  env_.on_index_done = [&](const std::string&) { during = Cells(); };
  const std::string long_dir(60, 'X');
  std::filesystem::create_directory(dir_ / long_dir);
  const std::string name = long_dir + "\\fararea.ndx";
  ASSERT_TRUE(INDEXBAR(name, "name", 4, true));
  ASSERT_EQ(during.size(), 2000u);
  std::string row;
  for (int c = 0; c < 80; ++c) row += static_cast<char>(during[static_cast<size_t>(5 * 80 + c)].ch);
  EXPECT_NE(row.find("Creating index file ..."), std::string::npos) << row;
  EXPECT_NE(row.find("\\fararea.ndx..."), std::string::npos) << row;
  // Left of the frame and right of it (the shadow) the screen is as before.
  for (int c : {0, 8, 73, 79}) EXPECT_EQ(during[static_cast<size_t>(5 * 80 + c)].ch, before[static_cast<size_t>(5 * 80 + c)].ch) << c;
  EXPECT_EQ(Cells(), before);
}

TEST_F(IndexBarTest, AnEmptyTableDrawsNothingAndStoresThePlainKey) {
  MakeTable("e.dbf", {});
  const std::vector<Cell> before = Pattern();
  std::vector<Cell> during;
  env_.on_index_done = [&](const std::string&) { during = Cells(); };
  ASSERT_TRUE(INDEXBAR("e.ndx", "UPPER(name)", 4, true));
  EXPECT_EQ(during, before);
  EXPECT_EQ(StoredKey(dir_ / "e.ndx"), "UPPER(name)");
  EXPECT_TRUE(TheWorkAreas().eof());
}

TEST_F(IndexBarTest, AFailedBuildKeepsTheOldIndexAndEndsTheRunWithStatusOne) {
  std::vector<std::string> names(3000, "X");
  MakeTable("big.dbf", names);
  ASSERT_TRUE(INDEXBAR("big.ndx", "name", 4, true));
  const std::string old = quorvel::testing::ReadFile(dir_ / "big.ndx");

  env_.DiskFullAfter(20000);
  try {
    INDEXBAR("big.ndx", "name+name", 4, true);
    FAIL() << "the build went on with a full disk";
  } catch (const testing::ProgramEnded& e) {
    EXPECT_EQ(e.status, 1);
  }
  env_.DiskFullAfter(-1);
  EXPECT_EQ(quorvel::testing::ReadFile(dir_ / "big.ndx"), old);
  EXPECT_EQ(StoredKey(dir_ / "big.ndx"), "(name)");
}

// The step is drawn for a record in 64 only, and once more where the build
// stopped: a build that fails shows the record it reached, as one drawn for
// every record would.
TEST_F(IndexBarTest, AFailedBuildShowsTheRecordItReached) {
  constexpr uint32_t kRecords = 130000, kPresent = 120001;  // more than one read block
  ASSERT_TRUE(runtime::CreateTable(&env_, "c.dbf", {{"NAME", 'C', 8, 0}}).ok());
  std::string bytes = quorvel::testing::ReadFile(dir_ / "c.dbf");
  const size_t header = static_cast<uint8_t>(bytes[8]) | static_cast<uint8_t>(bytes[9]) << 8;
  bytes.resize(header);
  for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<char>((kRecords >> (8 * i)) & 0xFF);
  for (uint32_t r = 0; r < kRecords; ++r) bytes += " X       ";
  quorvel::testing::WriteFile(dir_ / "c.dbf", bytes);
  runtime::WorkAreas& wa = TheWorkAreas();
  ASSERT_TRUE(wa.Use("c.dbf").ok());
  std::filesystem::resize_file(dir_ / "c.dbf", header + kPresent * 9);
  try {
    INDEXBAR("c.ndx", "name", 4, true);
    FAIL() << "the build went on past the end of the table";
  } catch (const testing::ProgramEnded& e) {
    EXPECT_EQ(e.status, 1);
  }
  std::string counter;
  for (int c = 0; c < 80; ++c) counter += static_cast<char>(console_->cell(6, c).ch);
  EXPECT_NE(counter.find("Indexing Record " + std::to_string(kPresent) + " of " + std::to_string(kRecords)),
            std::string::npos)
      << counter;
}

// A terminal an operator sits at: keeps what it is sent and answers the
// error box with the key given.
class OperatorTerminal : public runtime::Terminal {
 public:
  bool IsTerminal() const override { return true; }
  bool InputIsTerminal() const override { return true; }
  void Write(std::string_view bytes) override { sent.append(bytes); }
  bool WaitKey(double) override { return true; }
  int ReadKey(double) override {
    if (on_key) on_key();
    return 'R';
  }
  std::string sent;
  std::function<void()> on_key;
};

TEST_F(IndexBarTest, TheTerminalIsShownTheScreenAgainAfterABuildAndAfterARetriedOne) {
  MakeTable("r.dbf", std::vector<std::string>(3000, "X"));
  OperatorTerminal op;
  runtime::Console screen(&op);
  runtime::SetTheConsole(&screen);
  screen.Clear();
  // The screen as drawn on the terminal reaches the end of the build.
  ASSERT_TRUE(INDEXBAR("r.ndx", "name", 4, true));
  EXPECT_NE(op.sent.find("Finished"), std::string::npos);
  // Nothing is held back any more: a change is drawn when asked for.
  op.sent.clear();
  screen.OutAt(0, 0, "AFTER-BUILD");
  screen.Flush();
  EXPECT_NE(op.sent.find("AFTER-BUILD"), std::string::npos);

  // A build that fails and is retried once the disk has room.
  env_.DiskFullAfter(20000);
  op.on_key = [&] { env_.DiskFullAfter(-1); };
  ASSERT_TRUE(INDEXBAR("r.ndx", "name+name", 4, true));
  EXPECT_EQ(StoredKey(dir_ / "r.ndx"), "(name+name)");
  op.sent.clear();
  screen.OutAt(1, 0, "AFTER-RETRY");
  screen.Flush();
  EXPECT_NE(op.sent.find("AFTER-RETRY"), std::string::npos);
  runtime::SetTheConsole(console_.get());
}

TEST_F(IndexBarTest, AKeyThatIsNoExpressionEndsTheRun) {
  MakeTable("k.dbf", {"A"});
  try {
    INDEXBAR("k.ndx", "name+", 4, true);
    FAIL() << "a bad key was accepted";
  } catch (const testing::ProgramEnded& e) {
    EXPECT_EQ(e.status, 1);
  }
  EXPECT_FALSE(quorvel::testing::FileExists(dir_ / "k.ndx"));
}

}  // namespace
}  // namespace quorvel::reindex
