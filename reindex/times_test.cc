// The times and rates of /INDEX, run inside the test process on a clock
// that moves 30 seconds whenever an index file is complete.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dispatch/demo_board.h"
#include "linefile/linefile.h"
#include "reindex/initndx.h"
#include "reindex/reindex_testing.h"
#include "runtime/named_values.h"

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
  for (Case c : {Case{12, 0, 0}, Case{23, 59, 45}}) {
    SCOPED_TRACE(std::to_string(c.hour) + ":" + std::to_string(c.minute));
    SetTimeOfDay(c.hour, c.minute, c.second);
    con().Clear();
    runtime::ScopeGuard scope;
    runtime::CreateValue("WORKPATH", linefile::CURDIR() + "\\");
    // /5: only the area and fileop indexes, three builds of 30 seconds; the
    // rates still count the catalogue's 45 records.
    ASSERT_TRUE(INITNDX(false, 5));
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

TEST_F(TimesTest, NoMeasurableTimeGivesARateOfZero) {
  env_.on_index_done = nullptr;
  runtime::ScopeGuard scope;
  runtime::CreateValue("WORKPATH", linefile::CURDIR() + "\\");
  ASSERT_TRUE(INITNDX(false, 1));
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[1], " Elapse Time: 0.00 RPS: 0.00");
  EXPECT_EQ(lines[7], "Elapsed time: 0.00 RPS: 0.00");
}

}  // namespace
}  // namespace quorvel::reindex
