// Run-time error handler and program end, through substituted console and exit.
#include "session/runtime_error.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "console/console.h"
#include "session/session.h"

namespace quorvel::runtime {
namespace {

// Runs the error handler and program end inside the test process by replacing what they touch: the
// terminal, the closing of tables and the exit. The fixture's exit hook throws Exited with the
// status, which unwinds out of the call under test until StatusOf catches it and returns the
// number. Terminal writes, the close hook and the exit hook append to one shared log, so a test
// can check their order as well as their results. Use must come first in each fixture test, since
// it builds the terminal and console and installs the hooks.
struct Exited {
  int status;
};

// A terminal with scripted keys; it notes the screen at each wait.
class ScriptedTerminal : public Terminal {
 public:
  ScriptedTerminal(bool tty, std::vector<std::string>* log) : tty_(tty), log_(log) {}
  bool IsTerminal() const override { return tty_; }
  bool InputIsTerminal() const override { return tty_; }
  void Write(std::string_view bytes) override {
    out += bytes;
    log_->push_back("write");
  }
  bool WaitKey(double s) override { return ReadKey(s) >= 0; }
  // Saves the screen before it answers, so screens[i] is what the operator saw when key i was
  // asked for. With no scripted key left it returns -1, which stands for input that is gone.
  int ReadKey(double) override {
    if (console) screens.push_back(console->ScreenText());
    if (keys.empty()) return -1;
    int k = keys.front();
    keys.pop_front();
    return k;
  }
  std::deque<int> keys;
  std::vector<std::string> screens;
  std::string out;
  Console* console = nullptr;

 private:
  bool tty_;
  std::vector<std::string>* log_;
};

class RuntimeErrorTest : public ::testing::Test {
 protected:
  void Use(bool tty) {
    term_ = std::make_unique<ScriptedTerminal>(tty, &log_);
    con_ = std::make_unique<Console>(term_.get());
    // The link back can only be set here: the console takes the terminal in its constructor, so
    // the terminal has to exist first.
    term_->console = con_.get();
    SetTheConsole(con_.get());
    SetCloseAllHook([this] { log_.push_back("close"); });
    SetExitHook([this](int status) {
      log_.push_back("exit " + std::to_string(status));
      // The hook must not return, as its caller counts on the process being gone; throwing is what
      // keeps that promise in a test.
      throw Exited{status};
    });
  }
  void TearDown() override {
    // The hooks capture this fixture, and the global console pointer refers to con_, so all three
    // are reset before the members are destroyed.
    SetTheConsole(nullptr);
    SetCloseAllHook(nullptr);
    SetExitHook(nullptr);
  }
  // Runs f and returns the exit status it ended with (-1 when it returned).
  template <class F>
  int StatusOf(F&& f) {
    try {
      f();
    } catch (const Exited& e) {
      return e.status;
    }
    return -1;
  }

  std::vector<std::string> log_;
  std::unique_ptr<ScriptedTerminal> term_;
  std::unique_ptr<Console> con_;
};

TEST_F(RuntimeErrorTest, WithoutTerminalOneLineToStderrAndStatusOne) {
  Use(false);
  con_->Clear();
  con_->OutAt(2, 0, "Indexing");
  ::testing::internal::CaptureStderr();
  int status = StatusOf([] {
    // The message holds a line break on purpose: the expected output has a space in its place,
    // which keeps the report to one line.
    RuntimeError("open", Status::IOError("quorvel.dbf: cannot open\n(no such file)"));
  });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "quorvel: open: quorvel.dbf: cannot open (no such file)\n");
  EXPECT_EQ(status, 1);
  // Tables closed first, then the final screen, then the exit.
  EXPECT_EQ(log_, (std::vector<std::string>{"close", "write", "exit 1"}));
  // The text was put on row 2, so two empty rows come before it in the final screen.
  EXPECT_EQ(term_->out, "\n\nIndexing\n");
}

TEST_F(RuntimeErrorTest, EndProgramRunsHooksOnceAndKeepsStatus) {
  Use(false);
  EXPECT_EQ(StatusOf([] { EndProgram(0); }), 0);
  EXPECT_EQ(log_, (std::vector<std::string>{"close", "exit 0"}));

  // A run-time error while closing ends the run without closing again.
  log_.clear();
  SetCloseAllHook([this] {
    log_.push_back("close");
    ::testing::internal::CaptureStderr();
    RuntimeError("close", Status::IOError("qvext.txt: write failed"));
  });
  // EndProgram(0) is asked for, yet the status is 1: the error raised inside the close hook
  // decides it. The single "close" in the log shows that the nested program end did not call the
  // hook again.
  EXPECT_EQ(StatusOf([] { EndProgram(0); }), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "quorvel: close: qvext.txt: write failed\n");
  EXPECT_EQ(log_, (std::vector<std::string>{"close", "exit 1"}));
}

TEST(RuntimeErrorDeathTest, NotedFailureTurnsStatusZeroIntoOne) {
  // EXPECT_EXIT runs its statement in a child process, so the real exit can happen and the noted
  // failure does not reach other tests.
  EXPECT_EXIT(
      {
        SetExitHook(nullptr);
        EndProgram(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        SetExitHook(nullptr);
        NoteFailure();
        EndProgram(0);
      },
      ::testing::ExitedWithCode(1), "");
}

TEST_F(RuntimeErrorTest, OnATerminalRetryRestoresTheScreen) {
  Use(true);
  con_->SetColor("w+/n");
  con_->Clear();
  con_->OutAt(10, 0, "Processing entry    12");
  con_->SetPos(3, 4);
  std::string before = con_->ScreenText();
  term_->keys = {'x', 'r'};
  int calls = 0;
  // The first call makes calls 1 and fails, the second makes it 2 and succeeds. The handler
  // therefore runs once and asks for two keys: 'x', which it refuses, and 'r'.
  Must("open", [&] { return ++calls < 2 ? Status::IOError("fname.ndx: damaged") : Status::OK(); });
  EXPECT_EQ(calls, 2);
  ASSERT_EQ(term_->screens.size(), 2u);
  EXPECT_NE(term_->screens[0].find("fname.ndx: damaged"), std::string::npos);
  EXPECT_NE(term_->screens[0].find("Retry or Quit (R/Q)?"), std::string::npos);
  EXPECT_EQ(con_->ScreenText(), before);
  EXPECT_EQ(con_->row(), 3);
  EXPECT_EQ(con_->col(), 4);
  // "w+/n" is bright white on black: 7 for white plus 8 for intensity, on background 0, gives
  // 0x0F.
  EXPECT_EQ(con_->attr(), 0x0F);
  EXPECT_NE(term_->out.find('\a'), std::string::npos);  // the wrong key rang the bell
  EXPECT_EQ(std::count(log_.begin(), log_.end(), "close"), 0);
}

TEST_F(RuntimeErrorTest, OnATerminalQuitEndsWithStatusOne) {
  Use(true);
  term_->keys = {'Q'};
  ::testing::internal::CaptureStderr();
  int status = StatusOf([] { RuntimeError("open", Status::NotFound("fardata.dbf")); });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(status, 1);
  EXPECT_EQ(std::count(log_.begin(), log_.end(), "close"), 1);
  EXPECT_EQ(log_.back(), "exit 1");
  // Still in line mode: the question came as lines, not as a box.
  EXPECT_FALSE(con_->screen_mode());
  EXPECT_NE(term_->out.find("\nquorvel: open: fardata.dbf\nRetry or Quit (R/Q)? Q"), std::string::npos);

  // Input that is gone counts as Quit.
  log_.clear();
  // A new terminal without scripted keys: the first read already gives -1.
  Use(true);
  con_->Clear();
  EXPECT_EQ(StatusOf([] { RuntimeError("open", Status::NotFound("fardata.dbf")); }), 1);
  EXPECT_EQ(log_.back(), "exit 1");
}

}  // namespace
}  // namespace quorvel::runtime
