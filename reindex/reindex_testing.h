// Test support for the reindex tests run inside the test process: a screen
// nobody sees, a directory to work in, and an Env that lets a test look at
// the screen (or move the clock) at the moment each index file is complete.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "console/console.h"
#include "platform/clock.h"
#include "platform/fault_env.h"
#include "session/runtime_error.h"
#include "session/session.h"
#include "testsupport/testsupport.h"
#include "workarea/workareas.h"

namespace quorvel::reindex::testing {

using QuietTerminal = runtime::NullTerminal;

// Calls on_index_done each time a finished index file is renamed into place.
class WatchEnv : public runtime::FaultEnv {
 public:
  runtime::Status RenameFile(std::string_view from, std::string_view to) override {
    runtime::Status s = FaultEnv::RenameFile(from, to);
    if (s.ok() && on_index_done) on_index_done(std::string(to));
    return s;
  }
  std::function<void(const std::string&)> on_index_done;
};

struct ProgramEnded : std::runtime_error {
  explicit ProgramEnded(int s) : std::runtime_error("program ended"), status(s) {}
  int status;
};

// Runs in a fresh directory with its own console, Env and a clock standing
// at 12:00:00; program end throws ProgramEnded.
class InProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[4096];
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    saved_cwd_ = buf;
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    runtime::LocalTime t;
    t.year = 2024;
    t.month = 3;
    t.day = 4;
    t.hour = 12;
    clock_ = std::make_unique<runtime::FixedClock>(t);
    runtime::SetDefaultClock(clock_.get());
    runtime::SetDefaultEnv(&env_);
    console_ = std::make_unique<runtime::Console>(&terminal_);
    runtime::SetTheConsole(console_.get());
    runtime::SetExitHook([](int status) { throw ProgramEnded(status); });
  }
  void TearDown() override {
    (void)runtime::TheWorkAreas().CloseAll();
    runtime::SetExitHook(nullptr);
    runtime::SetTheConsole(nullptr);
    runtime::SetDefaultEnv(nullptr);
    runtime::SetDefaultClock(nullptr);
    ASSERT_EQ(chdir(saved_cwd_.c_str()), 0);
  }

  // A table of one character field NAME with these values, open in work area 1.
  void MakeTable(const std::string& name, const std::vector<std::string>& values) {
    ASSERT_TRUE(runtime::CreateTable(&env_, name, {{"NAME", 'C', 8, 0}}).ok());
    runtime::WorkAreas& wa = runtime::TheWorkAreas();
    wa.Select(1);
    ASSERT_TRUE(wa.Use(name).ok());
    for (const std::string& v : values) {
      ASSERT_TRUE(wa.Append().ok());
      ASSERT_TRUE(wa.Put("NAME", runtime::Value(v)).ok());
    }
    ASSERT_TRUE(wa.Flush().ok());
  }

  // Moves the standing clock by seconds (across midnight too).
  void Advance(double seconds) {
    runtime::LocalTime t = clock_->Now();
    double s = t.hour * 3600 + t.minute * 60 + t.second + t.fraction + seconds;
    while (s >= 86400) s -= 86400;
    t.hour = static_cast<int>(s / 3600);
    t.minute = static_cast<int>(s / 60) % 60;
    t.second = static_cast<int>(s) % 60;
    t.fraction = s - static_cast<int>(s);
    clock_->Set(t);
  }
  void SetTimeOfDay(int hour, int minute, int second) {
    runtime::LocalTime t = clock_->Now();
    t.hour = hour;
    t.minute = minute;
    t.second = second;
    t.fraction = 0;
    clock_->Set(t);
  }

  runtime::Console& con() { return *console_; }

  quorvel::testing::TempDir dir_;
  WatchEnv env_;
  QuietTerminal terminal_;
  std::unique_ptr<runtime::Console> console_;
  std::unique_ptr<runtime::FixedClock> clock_;
  std::string saved_cwd_;
};

// The key text an index file stores (header offset 24, up to its NUL).
inline std::string StoredKey(const std::string& path) {
  std::string bytes = quorvel::testing::ReadFile(path);
  if (bytes.size() < 512) return "<short file>";
  std::string key = bytes.substr(24, 488);
  return key.substr(0, key.find('\0'));
}

}  // namespace quorvel::reindex::testing
