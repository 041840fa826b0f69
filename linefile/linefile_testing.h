// Shared fixtures of the line-file tests. LineFileTest: each test runs in a
// fresh temporary directory as the current directory, on the default drive
// mapping, with the library's run-wide state reset. MemLineFileTest: the same
// on the in-memory Env, for what the library reads and writes rather than
// what the POSIX Env beneath it does.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "linefile/linefile.h"
#include "platform/fault_env.h"
#include "platform/mem_env.h"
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

class MemLineFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetLineFileState(); }
  void TearDown() override { ResetLineFileState(); }
  void Write(const std::string& name, const std::string& bytes) { mem_.bytes(name) = bytes; }
  std::string Read(const std::string& name) { return mem_.has(name) ? mem_.bytes(name) : ""; }
  bool Exists(const std::string& name) { return mem_.has(name); }

  runtime::MemEnv mem_;
  runtime::ScopedDefaultEnv use_{&mem_};
};

}  // namespace quorvel::linefile
