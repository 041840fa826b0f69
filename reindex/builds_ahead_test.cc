// /INDEX with its builds done ahead on threads against the same run with
// them done one after another: the same files, byte for byte, and the same
// screen; a build that fails in the middle is reported at its turn as the
// run reports it without building ahead, and leaves nothing behind.
#include "reindex/builds_ahead.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "console/console.h"
#include "linefile/linefile.h"
#include "ndx/ndx.h"
#include "platform/signals.h"
#include "reindex/initndx.h"
#include "reindex/reindex_testing.h"
#include "session/run_scope.h"
#include "session/session.h"
#include "setup/demo_board.h"
#include "workarea/workareas.h"

namespace quorvel::reindex {
namespace {

const std::vector<std::string> kFiles = {"farea.ndx",   "fname.ndx",  "dlstat.ndx", "putol.ndx",
                                         "fararea.ndx", "fileop.ndx", "oparea.ndx"};
const std::string kOld(1024, 'x');

// Creating one file by name fails, every time.
class RefusingEnv : public testing::WatchEnv {
 public:
  runtime::Status CreateRandom(std::string_view name, std::unique_ptr<runtime::RandomFile>* out) override {
    if (!refused.empty() && name.size() >= refused.size() &&
        name.substr(name.size() - refused.size()) == refused) {
      return runtime::Status::IOError(std::string(name) + ": create: injected fault");
    }
    ++created[std::string(name.substr(name.find_last_of("\\/") + 1))];
    return WatchEnv::CreateRandom(name, out);
  }
  std::string refused;
  std::map<std::string, int> created;  // by file name, without the directory
};

class BuildsAheadTest : public testing::InProcessTest {
 protected:
  void SetUp() override {
    InProcessTest::SetUp();
    runtime::SetDefaultEnv(&refusing_);
    dispatch::BoardTables board;
    for (int i = 0; i < 300; ++i) {
      dispatch::CatalogRecord r;
      r.area_no = i % 3 ? "001" : "002";
      r.level = i % 7 ? "01" : "02";
      r.file_name = "F" + std::to_string(i * 7919 % 1000) + ".ZIP";
      r.no_dlds = i % 11;
      r.putol = runtime::DateFromYmd(1990 + i % 9, 1 + i % 12, 1 + i % 28);
      board.catalog.push_back(r);
    }
    board.areas = {{"002", "02", "B.DIR", "C:\\B\\", "Two", false, false, ""},
                   {"001", "01", "A.DIR", "C:\\A\\", "One", false, false, ""}};
    ASSERT_TRUE(dispatch::WriteBoardTables(dir_.path(), board).ok());
    std::filesystem::create_directories(dir_ / "WORK");
    // Every finished index moves the clock, so that the times on the screen
    // are the same in every run.
    refusing_.on_index_done = [this](const std::string&) { Advance(7); };
  }
  void TearDown() override {
    BuildsAhead::Allow(true);
    runtime::ndx::NdxBuilder::SetDefaultMemoryBudget(runtime::ndx::NdxBuilder::kDefaultMemoryBudget);
    InProcessTest::TearDown();
  }

  // The files as a run left them, the screen's cells, the exit status (0
  // when the run returned) and what it wrote on standard error.
  struct Outcome {
    std::map<std::string, std::string> files;
    std::vector<runtime::Cell> screen;
    int status = 0;
    std::string err;
  };

  Outcome Run(bool ahead, bool graph, int indxnum, const std::string& workpath) {
    for (const std::string& f : kFiles) quorvel::testing::WriteFile(dir_ / f, kOld);
    SetTimeOfDay(12, 0, 0);
    con().Clear();
    BuildsAhead::Allow(ahead);
    Outcome out;
    ::testing::internal::CaptureStderr();
    try {
      runtime::ScopeGuard scope;
      runtime::CreateValue("WORKPATH", workpath);
      INITNDX(graph, indxnum);
    } catch (const testing::ProgramEnded& e) {
      out.status = e.status;
    }
    out.err = ::testing::internal::GetCapturedStderr();
    (void)runtime::TheWorkAreas().CloseAll();
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      if (e.is_regular_file()) out.files[e.path().filename()] = quorvel::testing::ReadFile(e.path());
    }
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "WORK")) {
      out.files["WORK/" + e.path().filename().string()] = quorvel::testing::ReadFile(e.path());
    }
    for (int r = 0; r < 25; ++r) {
      for (int c = 0; c < 80; ++c) out.screen.push_back(con().cell(r, c));
    }
    return out;
  }

  // The same files with the same bytes, and no temporary file among them.
  static void ExpectSameFiles(const Outcome& serial, const Outcome& ahead) {
    ASSERT_EQ(ahead.files.size(), serial.files.size());
    for (const auto& [name, bytes] : serial.files) {
      EXPECT_TRUE(ahead.files.count(name) && ahead.files.at(name) == bytes) << name;
      EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    }
  }

  RefusingEnv refusing_;
};

TEST_F(BuildsAheadTest, TheSameFilesAndScreenAsBuildingOneAfterAnother) {
  const std::string here = linefile::CURDIR() + "\\";
  struct Case {
    bool graph;
    int indxnum;
    bool work_dir;
    bool runs_on_disk;
  };
  for (Case c : {Case{false, 0, false, false}, Case{true, 0, false, false}, Case{true, 0, true, false},
                 Case{false, 2, true, false}, Case{true, 5, false, false}, Case{false, 0, false, true},
                 Case{true, 0, true, true}}) {
    SCOPED_TRACE(std::string(c.graph ? "graph" : "/NOGRAPH") + " /" + std::to_string(c.indxnum) +
                 (c.work_dir ? " work dir" : "") + (c.runs_on_disk ? " runs on disk" : ""));
    // Runs of 16 keys: every catalogue index sorts in many.
    runtime::ndx::NdxBuilder::SetDefaultMemoryBudget(c.runs_on_disk ? 1
                                                                     : runtime::ndx::NdxBuilder::kDefaultMemoryBudget);
    const std::string workpath = c.work_dir ? here + "WORK\\" : here;
    const Outcome serial = Run(false, c.graph, c.indxnum, workpath);
    const int taken = BuildsAhead::TakenSoFar();
    const Outcome ahead = Run(true, c.graph, c.indxnum, workpath);
    EXPECT_EQ(BuildsAhead::TakenSoFar() - taken, c.indxnum == 0 ? 7 : c.indxnum == 5 ? 3 : 4) << "built ahead";
    EXPECT_EQ(serial.status, 0);
    EXPECT_EQ(ahead.status, 0);
    EXPECT_EQ(ahead.err, serial.err);
    ExpectSameFiles(serial, ahead);
    EXPECT_NE(serial.files.at("farea.ndx") == kOld, c.indxnum == 0) << "farea.ndx rebuilt as chosen";
    EXPECT_NE(serial.files.at("fileop.ndx"), kOld);
    EXPECT_TRUE(ahead.screen == serial.screen);
  }
}

// The builds under way share one budget: where a build alone holds every
// key in memory, its share of it makes it sort in runs on disk (a file of
// runs is created under the index's temporary name before the index
// itself), with the same files as the result.
TEST_F(BuildsAheadTest, BuildsUnderWayShareOneBudgetAndSortInRunsPastTheirShare) {
  const size_t alone = 10 << 10;  // a catalogue index's 300 keys take at most 9,600 bytes
  if (std::thread::hardware_concurrency() < 3) GTEST_SKIP() << "fewer than three builds at once: a share is a whole budget";
  runtime::ndx::NdxBuilder::SetDefaultMemoryBudget(alone);
  const std::string here = linefile::CURDIR() + "\\";
  refusing_.created.clear();
  const Outcome serial = Run(false, false, 0, here);
  const std::map<std::string, int> serial_created = refusing_.created;
  refusing_.created.clear();
  const Outcome ahead = Run(true, false, 0, here);
  EXPECT_EQ(ahead.status, 0);
  ExpectSameFiles(serial, ahead);
  for (const char* f : {"farea.ndx.tmp", "fname.ndx.tmp", "dlstat.ndx.tmp", "putol.ndx.tmp"}) {
    EXPECT_EQ(serial_created.count(f) ? serial_created.at(f) : 0, 1) << f << ": the keys in memory";
    EXPECT_EQ(refusing_.created.count(f) ? refusing_.created.at(f) : 0, 2) << f << ": runs on disk";
  }
}

TEST_F(BuildsAheadTest, AFailedBuildIsReportedAtItsTurnAndLeavesTheRestAsItWas) {
  for (bool graph : {false, true}) {
    SCOPED_TRACE(graph ? "graph" : "/NOGRAPH");
    // The third index cannot be written: neither ahead nor at its turn.
    refusing_.refused = "dlstat.ndx.tmp";
    const std::string here = linefile::CURDIR() + "\\";
    const Outcome serial = Run(false, graph, 0, here);
    const int taken = BuildsAhead::TakenSoFar();
    const Outcome ahead = Run(true, graph, 0, here);
    refusing_.refused.clear();
    EXPECT_EQ(BuildsAhead::TakenSoFar() - taken, 2) << "built ahead";
    EXPECT_EQ(serial.status, 1);
    EXPECT_EQ(ahead.status, 1);
    EXPECT_NE(ahead.err.find("dlstat.ndx.tmp: create: injected fault"), std::string::npos) << ahead.err;
    EXPECT_EQ(ahead.err, serial.err);
    EXPECT_TRUE(ahead.screen == serial.screen);
    ExpectSameFiles(serial, ahead);
    // The two before it in place, it and every later one as they were.
    for (size_t i = 0; i < kFiles.size(); ++i) EXPECT_EQ(ahead.files.at(kFiles[i]) == kOld, i >= 2) << kFiles[i];
  }
}

TEST_F(BuildsAheadTest, AStopSignalEndsTheRunAtTheNextTurnWithNoBuildLeftWritingOrBehind) {
  runtime::CatchStopSignals();
  refusing_.on_index_done = [this](const std::string& to) {
    Advance(7);
    if (to.find("farea.ndx") != std::string::npos) std::raise(SIGTERM);
  };
  const std::string here = linefile::CURDIR() + "\\";
  const Outcome serial = Run(false, true, 0, here);
  runtime::ClearStopSignal();
  const Outcome ahead = Run(true, true, 0, here);
  runtime::ClearStopSignal();
  EXPECT_EQ(serial.status, 128 + SIGTERM);
  EXPECT_EQ(ahead.status, 128 + SIGTERM);
  EXPECT_TRUE(ahead.screen == serial.screen);
  ExpectSameFiles(serial, ahead);
  for (size_t i = 0; i < kFiles.size(); ++i) EXPECT_EQ(ahead.files.at(kFiles[i]) == kOld, i >= 1) << kFiles[i];
}

}  // namespace
}  // namespace quorvel::reindex
