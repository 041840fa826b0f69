// The run's work areas: program end closes their tables with what was written.
#include "session/session.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <stdexcept>
#include <string>

#include "dbf/dbf_format.h"
#include "session/run_files.h"
#include "session/runtime_error.h"
#include "testsupport/testsupport.h"

namespace quorvel::runtime {
namespace {

using quorvel::testing::ReadFile;
using quorvel::testing::TempDir;

TEST(SessionTest, ProgramEndClosesTheRunsTables) {
  TempDir dir;
  const std::string t = dir / "t";
  ASSERT_TRUE(CreateTable(PosixEnv(), t, {{"NAME", 'C', 8, 0}, {"NOTE", 'C', 10, 0}}).ok());
  WorkAreas& run = TheWorkAreas();
  ASSERT_TRUE(run.Use(t).ok());
  ASSERT_TRUE(run.Append().ok());
  ASSERT_TRUE(run.Put("NOTE", std::string("at the end")).ok());
  SetExitHook([](int) { throw std::runtime_error("exit"); });
  EXPECT_THROW(EndProgram(0), std::runtime_error);
  SetExitHook(nullptr);
  EXPECT_FALSE(run.used());
  EXPECT_NE(ReadFile(t + ".dbf").find("at the end"), std::string::npos);
}

// What a signal handler or program end removes: the files registered and
// not yet forgotten, each once.
TEST(RunFilesTest, RegisteredTemporaryFilesAreRemovedUntilForgotten) {
  ::unsetenv("QUORVEL_DRIVE_C");  // names starting with "/" are then host paths
  quorvel::testing::TempDir dir;
  for (const char* name : {"a.tmp", "b.tmp", "c.tmp"}) quorvel::testing::WriteFile(dir / name, "x");
  {
    ScopedTempFile a(dir / "a.tmp");
    ScopedTempFile b(dir / "b.tmp");
    b.Forget();  // renamed into place, say
    RemoveTempFiles();
  }
  { ScopedTempFile c(dir / "c.tmp"); }  // forgotten when it goes
  RemoveTempFiles();
  EXPECT_FALSE(quorvel::testing::FileExists(dir / "a.tmp"));
  EXPECT_TRUE(quorvel::testing::FileExists(dir / "b.tmp"));
  EXPECT_TRUE(quorvel::testing::FileExists(dir / "c.tmp"));
}

}  // namespace
}  // namespace quorvel::runtime
