// /INDEX dying at every point, with the indexes built in a work directory
// and copied over the board's: the next run finds every index whole and in
// step with its table. Also with the keys sorted in runs on disk, whose
// file is one more place to die at.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <cstdio>
#include <string>

#include "catalog/board_testing.h"
#include "console/console.h"
#include "ndx/ndx.h"
#include "reindex/initndx.h"
#include "session/run_scope.h"
#include "session/runtime_error.h"
#include "session/session.h"
#include "setup/demo_board.h"
#include "testsupport/testsupport.h"

namespace quorvel::reindex {
namespace {

using testing::TempDir;

void CrashEverywhere() {
  TempDir fixture, scratch(true);
  dispatch::BoardTables t;
  t.qpath = "C:\\QV\\";
  t.areas.push_back({"001", "01", "AREA1.DIR", "C:\\FILES\\", "Files", true, false, ""});
  t.areas.push_back({"002", "02", "AREA2.DIR", "C:\\FILES\\", "More", true, false, ""});
  for (int i = 0; i < 40; ++i) {
    dispatch::CatalogRecord r;
    r.area_no = i % 2 ? "001" : "002";
    r.level = i % 2 ? "01" : "02";
    r.file_name = "F" + std::to_string(i * 7919 % 1000) + ".ZIP";
    r.size = i * 10;
    r.no_dlds = i % 5;
    r.descrip = "File " + std::to_string(i);
    t.catalog.push_back(r);
  }
  ASSERT_TRUE(dispatch::WriteBoardTables(fixture.path(), t).ok());
  std::filesystem::create_directories(fixture / "WORK");

  auto run = [](const std::function<void(int)>& end) {
    static runtime::NullTerminal term;
    static runtime::Console console(&term);
    runtime::SetTheConsole(&console);
    runtime::SetExitHook(end);
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) end(2);
    setenv("QUORVEL_DRIVE_C", cwd, 1);
    runtime::CreateValue("WORKPATH", std::string("C:\\WORK\\"));
    INITNDX(false, 0);
    end(0);
  };
  int trials = 0;
  EXPECT_EQ(dispatch::testing::CrashAfterEveryChange(fixture.path(), scratch.path(), run, nullptr, &trials), "");
  std::printf("crash trials: %d\n", trials);
  EXPECT_GT(trials, 10);
}

TEST(IndexCrash, EveryCrashPointLeavesWholeIndexesInStepWithTheirTables) { CrashEverywhere(); }

TEST(IndexCrash, EveryCrashPointWithTheKeysSortedInRunsOnDisk) {
  // Runs of 16 keys: each catalogue index of 40 records sorts in three.
  runtime::ndx::NdxBuilder::SetDefaultMemoryBudget(1);
  CrashEverywhere();
  runtime::ndx::NdxBuilder::SetDefaultMemoryBudget(runtime::ndx::NdxBuilder::kDefaultMemoryBudget);
}

}  // namespace
}  // namespace quorvel::reindex
