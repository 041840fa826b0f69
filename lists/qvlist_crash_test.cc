// /LIST with its disk check dying at every point: the sizes and dates it
// writes back go record by record, so the board stays consistent whatever
// reached the disk, and the next /LIST ends where a clean run does.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

#include "catalog/board_testing.h"
#include "console/console.h"
#include "lists/qvlist.h"
#include "session/run_scope.h"
#include "session/runtime_error.h"
#include "session/session.h"
#include "setup/demo_board.h"
#include "testsupport/testsupport.h"

namespace quorvel::lists {
namespace {

using testing::TempDir;
using testing::WriteFile;

TEST(ListCrash, EveryCrashPointOfTheDiskCheckLeavesAConsistentBoard) {
  TempDir fixture, scratch(true);
  dispatch::BoardTables t;
  t.qpath = "C:\\QV\\";
  t.sysname = "Crash Board";
  t.areas.push_back({"001", "01", "AREA1.DIR", "C:\\FILES\\", "Files", false, false, ""});
  for (const char* name : {"A.ZIP", "B.ZIP", "C.ZIP", "GONE.ZIP"}) {
    dispatch::CatalogRecord r;
    r.area_no = "001";
    r.level = "01";
    r.file_name = name;
    r.size = 1;  // stale: the disk check writes every one of them back
    r.descrip = std::string("About ") + name;
    t.catalog.push_back(r);
  }
  ASSERT_TRUE(dispatch::WriteBoardTables(fixture.path(), t).ok());
  std::filesystem::create_directories(fixture / "FILES");
  WriteFile(fixture / "FILES/A.ZIP", std::string(100, 'a'));
  WriteFile(fixture / "FILES/B.ZIP", std::string(2000, 'b'));
  WriteFile(fixture / "FILES/C.ZIP", std::string(30, 'c'));

  auto run = [](const std::function<void(int)>& end) {
    static runtime::NullTerminal term;
    static runtime::Console console(&term);
    runtime::SetTheConsole(&console);
    runtime::SetExitHook(end);
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) end(2);
    setenv("QUORVEL_DRIVE_C", cwd, 1);
    runtime::CreateValue("COMMLINE", std::string("/LIST"));
    QVLIST(true, false, "");
    end(0);
  };
  auto mast = [](runtime::Env* env) { return "\n--MAST.INX--\n" + dispatch::testing::HostBytes(env, "MAST.INX"); };
  int trials = 0;
  EXPECT_EQ(dispatch::testing::CrashAfterEveryChange(fixture.path(), scratch.path(), run, mast, &trials), "");
  std::printf("crash trials: %d\n", trials);
  EXPECT_GT(trials, 10);
}

}  // namespace
}  // namespace quorvel::lists
