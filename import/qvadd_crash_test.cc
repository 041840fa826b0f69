// /ADD dying at every point: after each change it makes to a file, the run
// is cut off (and, in a second trial, the disk also loses what was not
// synced); the next run must find a consistent board and, once it has
// done its own /ADD, the same board one clean run leaves.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <string>
#include <vector>

#include "catalog/board_testing.h"
#include "console/console.h"
#include "import/qvadd_run.h"
#include "platform/fault_env.h"
#include "session/runtime_error.h"
#include "session/session.h"
#include "setup/demo_board.h"
#include "testsupport/testsupport.h"

namespace quorvel::import {
namespace {

using testing::TempDir;
using testing::WriteFile;

std::string Crlf(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\r\n";
  return s;
}

// Two CD areas (nothing is looked up on disk): new files with and without
// continuation lines, a duplicate, an invisible entry, and a record in
// QVEXT.TXT that stays open across the end of the first DIR file.
void MakeBoard(const std::string& dir) {
  dispatch::BoardTables t;
  t.qpath = "C:\\QV\\";
  t.areas.push_back({"001", "01", "AREA1.DIR", "C:\\FILES\\", "First", true, false, ""});
  t.areas.push_back({"002", "01", "AREA2.DIR", "C:\\FILES\\", "Second", true, false, ""});
  dispatch::CatalogRecord old;
  old.area_no = "001";
  old.level = "01";
  old.file_name = "OLD.ZIP";
  old.size = 10;
  old.descrip = "Old one";
  old.xend = true;
  t.catalog.push_back(old);
  ASSERT_TRUE(dispatch::WriteBoardTables(dir, t).ok());
  WriteFile(dir + "/QVEXT.TXT", "?OLD.ZIP?Old one and more\r\n");
  WriteFile(dir + "/AREA1.DIR", Crlf({"A1.ZIP   1000  01-15-93  First file", "| more about the first",
                                      "| and more", "A2.ZIP   2000  02-15-93  Second file",
                                      "OLD.ZIP  3000  03-15-93  Already there", "| dropped",
                                      "*A3.ZIP  4000  04-15-93  Invisible one", "| hidden text"}));
  WriteFile(dir + "/AREA2.DIR", Crlf({"| still the third", "B1.ZIP  5000  05-15-93  B one",
                                      "B2.ZIP  6000  06-15-93  B two", "| b two more"}));
}

TEST(AddCrash, EveryCrashPointLeavesWholeEntriesAndTheNextRunFinishesTheJob) {
  // Committing after every entry and only at the end: the two ends of
  // what a run can lose.
  for (int interval_ms : {0, 60000}) {
    SCOPED_TRACE("commit interval " + std::to_string(interval_ms) + " ms");
    TempDir fixture, scratch(true);
    MakeBoard(fixture.path());
    auto run = [interval_ms](const std::function<void(int)>& end) {
      static runtime::NullTerminal term;
      static runtime::Console console(&term);
      runtime::SetTheConsole(&console);
      runtime::SetExitHook(end);
      AddOptions o;
      o.commit_interval = std::chrono::milliseconds(interval_ms);
      RunAdd(o);
      end(0);
    };
    int trials = 0;
    EXPECT_EQ(dispatch::testing::CrashAfterEveryChange(fixture.path(), scratch.path(), run, nullptr, &trials), "");
    std::printf("crash trials: %d\n", trials);
    EXPECT_GT(trials, 40);
  }
}

// A write to QVEXT.TXT alone failing (not the disk filling up for every
// file): the run must not go on and commit a record cut short.
TEST(AddCrash, AFailedWriteToTheTextEndsTheRunAndTheNextRunTakesItsEntryBack) {
  TempDir fixture(true);
  MakeBoard(fixture.path());
  for (int nth = 1; nth <= 4; ++nth) {
    SCOPED_TRACE("failing DosWrite " + std::to_string(nth));
    const std::string dir = fixture / ("run" + std::to_string(nth));
    std::filesystem::create_directory(dir);
    for (const auto& e : std::filesystem::directory_iterator(fixture.path())) {
      if (e.is_regular_file()) std::filesystem::copy(e.path(), dir + "/" + e.path().filename().string());
    }
    const int status = dispatch::testing::InChild(dir, [&] {
      static runtime::NullTerminal term;
      static runtime::Console console(&term);
      runtime::SetTheConsole(&console);
      runtime::FaultEnv fault;
      fault.FailDosWrite(nth);
      runtime::SetDefaultEnv(&fault);
      runtime::SetExitHook([](int s) { _exit(s); });
      AddOptions o;
      o.commit_interval = std::chrono::milliseconds(0);
      o.dup_log = false;  // every DosWrite is one to QVEXT.TXT
      RunAdd(o);
      _exit(0);
    });
    EXPECT_EQ(status, 1);
    const int checked = dispatch::testing::InChild(dir, [&] {
      std::unique_ptr<runtime::Env> env = runtime::NewPosixEnv();
      bool found = false;
      if (!runtime::RecoverRun(env.get(), dispatch::kJournalFile, &found).ok() || !found) _exit(2);
      _exit(dispatch::testing::BoardProblems(env.get()).empty() ? 0 : 3);
    });
    EXPECT_EQ(checked, 0);
  }
}

}  // namespace
}  // namespace quorvel::import
