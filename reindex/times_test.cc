// The times and rates of /INDEX, run inside the test process on a clock
// that moves 30 seconds whenever an index file is complete.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "linefile/linefile.h"
#include "reindex/initndx.h"
#include "reindex/reindex_testing.h"
#include "session/run_scope.h"
#include "session/session.h"
#include "setup/demo_board.h"
#include "workarea/workareas.h"

namespace quorvel::reindex {
namespace {

class TimesTest : public testing::InProcessTest {
 protected:
  void SetUp() override {
    InProcessTest::SetUp();
    dispatch::BoardTables board;
    for (int i = 0; i < 45; ++i) {
      dispatch::CatalogRecord r;
      r.area_no = "001";
      r.level = "01";
      r.file_name = "F" + std::to_string(i) + ".ZIP";
      board.catalog.push_back(r);
    }
    board.areas.push_back({"001", "01", "A.DIR", "C:\\A\\", "Area", false, false, ""});
    ASSERT_TRUE(dispatch::WriteBoardTables(dir_.path(), board).ok());
    env_.on_index_done = [this](const std::string&) { Advance(30); };
  }

  // The screen's rows that hold text, without trailing blanks.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    for (int r = 0; r < 25; ++r) {
      std::string row = console_->RowText(r);
      // A blank row gives npos, and npos + 1 is 0, so the row becomes empty and is left out.
      row.erase(row.find_last_not_of(' ') + 1);
      if (!row.empty()) lines.push_back(row);
    }
    return lines;
  }
};

TEST_F(TimesTest, ElapsedTimesAndRatesInMinutesAndRecordsPerSecondAcrossMidnightToo) {
  struct Case {
    int hour, minute, second;
  };
  // From 23:59:45, second 86385, the first build ends at 00:00:15. The plain difference is 15 -
  // 86385 = -86370, and only with a day's 86400 seconds added does it become the expected 30.
  for (Case c : {Case{12, 0, 0}, Case{23, 59, 45}}) {
    SCOPED_TRACE(std::to_string(c.hour) + ":" + std::to_string(c.minute));
    // The builds of the previous pass moved the clock, so each pass sets its own start.
    SetTimeOfDay(c.hour, c.minute, c.second);
    con().Clear();
    runtime::ScopeGuard scope;
    // The work path is the current directory, so no copying lines are expected among the output.
    runtime::CreateValue("WORKPATH", linefile::CURDIR() + "\\");
    // /5: only the area and fileop indexes, three builds of 30 seconds; the
    // rates still count the catalogue's 45 records.
    ASSERT_TRUE(INITNDX(false, 5));
    // Three builds make 90 seconds: 1.50 minutes and 45 / 90 = 0.50 records a second.
    EXPECT_EQ(Lines(), (std::vector<std::string>{
                           "Creating AREA DEF. index       5 of 7",
                           " Elapse Time: 0.50 RPS: 1.50",
                           "Creating FILEOP DEF. index     6 of 7",
                           "Creating FILEOP AREAS index    7 of 7",
                           "Processing Complete!!",
                           "Elapsed time: 1.50 RPS: 0.50",
                       }));
  }
}

TEST_F(TimesTest, EachLineLandsOnItsRowInItsColourAndNothingOfTheDisplayRemains) {
  ASSERT_TRUE(runtime::CreateTable(&env_, "fileop.dbf", {{"OPNAME", 'C', 8, 0}, {"OPAREA", 'C', 3, 0}}).ok());
  {
    runtime::WorkAreas& wa = runtime::TheWorkAreas();
    ASSERT_TRUE(wa.Use("fileop").ok());
    for (const char* name : {"b", "A"}) {
      ASSERT_TRUE(wa.Append().ok());
      ASSERT_TRUE(wa.Put("OPNAME", runtime::Value(std::string(name))).ok());
    }
    // INITNDX needs the table for its last two indexes, and the check at the end expects the work
    // area to be free.
    ASSERT_TRUE(wa.Close().ok());
  }
  const std::string elapse = " Elapse Time: 0.50 RPS: 1.50";
  struct Case {
    bool graph;
    int indxnum;
    // The last two entries must be the closing lines, because the colour check takes its closing
    // row from the last but one.
    std::vector<std::pair<int, std::string>> rows;  // the rows that hold text
    int cursor_row;
  };
  // The second case makes four builds, steps 2, 5, 6 and 7: 120 seconds are 2.00 minutes, and 45 /
  // 120 = 0.375 prints as 0.38.
  const Case cases[] = {
      // Seven builds of 30 seconds: 3.50 minutes, 45 / 210 records a second.
      {true, 0, {{1, elapse}, {2, elapse}, {3, elapse}, {4, elapse}, {5, elapse},
                 {7, "Processing Complete!!"}, {8, "Elapsed time: 3.50 RPS: 0.21"}}, 9},
      // Two empty lines, then output from row 8 on.
      {false, 2, {{9, "Creating FILENAME index        2 of 7"}, {10, elapse},
                  {11, "Creating AREA DEF. index       5 of 7"}, {12, elapse},
                  {13, "Creating FILEOP DEF. index     6 of 7"}, {14, "Creating FILEOP AREAS index    7 of 7"},
                  {17, "Processing Complete!!"}, {18, "Elapsed time: 2.00 RPS: 0.38"}}, 19},
  };
  uint8_t first_colour = 0, closing_colour = 0;
  ASSERT_TRUE(runtime::Console::ParseColor("w+/n", &first_colour));
  ASSERT_TRUE(runtime::Console::ParseColor("bg+/n", &closing_colour));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.graph ? "graph" : "nograph");
    SetTimeOfDay(12, 0, 0);
    // Whatever was on the screen before goes with the clear.
    con().SetColor("W/B");
    // Drawn in a colour that neither case expects, so a leftover shows up by its text or by its
    // attribute.
    con().OutAt(3, 3, "left over");
    runtime::ScopeGuard scope;
    runtime::CreateValue("WORKPATH", linefile::CURDIR() + "\\");
    ASSERT_TRUE(INITNDX(c.graph, c.indxnum));
    // Rows not listed in the case stay empty here, so stray text on any of the 25 rows fails the
    // comparison.
    std::vector<std::string> expected(25);
    for (const auto& [row, text] : c.rows) expected[static_cast<size_t>(row)] = text;
    std::vector<std::string> rows;
    for (int r = 0; r < 25; ++r) {
      std::string row = console_->RowText(r);
      row.erase(row.find_last_not_of(' ') + 1);
      rows.push_back(row);
    }
    EXPECT_EQ(rows, expected);
    // The closing colour from the empty line before "Processing Complete!!"
    // on; everything else, blanks included, in the first one.
    const int closing_row = c.rows[c.rows.size() - 2].first;
    for (int r = 0; r < 25; ++r) {
      for (int col = 0; col < 80; ++col) {
        // The closing colour reaches only as far as the text: "Processing Complete!!" colours
        // columns 0 to 20, and the blanks from column 21 on keep the first colour.
        const bool closing = (r == closing_row || r == closing_row + 1) &&
                             col < static_cast<int>(expected[static_cast<size_t>(r)].size());
        // An ASSERT stops at the first wrong cell; an EXPECT could report up to 2000 of them.
        ASSERT_EQ(con().cell(r, col).attr, closing ? closing_colour : first_colour) << r << "," << col;
      }
    }
    EXPECT_EQ(con().row(), c.cursor_row);
    EXPECT_EQ(con().col(), 0);
    // The closing colour also stays set as the console's current one after the run.
    EXPECT_EQ(con().attr(), closing_colour);
    EXPECT_FALSE(runtime::TheWorkAreas().used());
  }
}

TEST_F(TimesTest, NoMeasurableTimeGivesARateOfZero) {
  // Without the hook the clock stands still, so the elapsed time is exactly zero and the rate must
  // print as 0.00 and not come from a division by zero.
  env_.on_index_done = nullptr;
  runtime::ScopeGuard scope;
  runtime::CreateValue("WORKPATH", linefile::CURDIR() + "\\");
  ASSERT_TRUE(INITNDX(false, 1));
  const std::vector<std::string> lines = Lines();
  // Steps 1, 5, 6 and 7 give four announcements, two elapsed lines and two closing lines. The
  // assertion also protects the indexing below.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[1], " Elapse Time: 0.00 RPS: 0.00");
  EXPECT_EQ(lines[7], "Elapsed time: 0.00 RPS: 0.00");
}

}  // namespace
}  // namespace quorvel::reindex
