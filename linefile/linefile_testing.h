// Shared fixture of the line-file tests: each test runs in a fresh temporary
// directory as the current directory, on the default drive mapping, with the
// library's run-wide state reset.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "linefile/linefile.h"
#include "testsupport/testsupport.h"

namespace quorvel::linefile {

class LineFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[PATH_MAX];
    ASSERT_NE(nullptr, ::getcwd(buf, sizeof buf));
    old_cwd_ = buf;
    ASSERT_EQ(0, ::chdir(dir_.path().c_str()));
    ::unsetenv("QUORVEL_DRIVE_C");
    ResetLineFileState();
  }
  void TearDown() override {
    ResetLineFileState();
    ASSERT_EQ(0, ::chdir(old_cwd_.c_str()));
  }
  std::string Host(const std::string& name) const { return dir_ / name; }
  void Write(const std::string& name, const std::string& bytes) {
    quorvel::testing::WriteFile(Host(name), bytes);
  }
  std::string Read(const std::string& name) { return quorvel::testing::ReadFile(Host(name)); }
  bool Exists(const std::string& name) { return quorvel::testing::FileExists(Host(name)); }

  quorvel::testing::TempDir dir_;
  std::string old_cwd_;
};

}  // namespace quorvel::linefile
