// /ADD run inside the test process, where the screen's cells and colours can
// be looked at and the platform made to fail.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "console/console.h"
#include "import/qvadd.h"
#include "import/qvadd_run.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/fault_env.h"
#include "session/runtime_error.h"
#include "session/session.h"
#include "setup/demo_board.h"
#include "testsupport/testsupport.h"

namespace quorvel::import {
namespace {

using QuietTerminal = runtime::NullTerminal;

// A DIR file that will not close: the first close really closes it, and
// every close of its handle reports a failure.
class StuckCloseEnv : public runtime::EnvWrapper {
 public:
  StuckCloseEnv() : EnvWrapper(runtime::PosixEnv()) {}
  runtime::Handle DosOpen(std::string_view name, int mode) override {
    const runtime::Handle h = EnvWrapper::DosOpen(name, mode);
    if (name.ends_with(".DIR")) dir_handle_ = h;
    return h;
  }
  bool DosClose(runtime::Handle h) override {
    if (h != dir_handle_) return EnvWrapper::DosClose(h);
    if (closes_++ % 4 == 0) EnvWrapper::DosClose(h);
    return false;
  }
  int closes_ = 0;

 private:
  runtime::Handle dir_handle_ = runtime::kNoHandle;
};

// Records, in order, the reads of the DIR files and what happens to
// QVDUPS.LOG, so a test can tell when each log line reaches the file.
class LogWatchEnv : public runtime::EnvWrapper {
 public:
  LogWatchEnv() : EnvWrapper(runtime::PosixEnv()) {}
  runtime::Handle DosOpen(std::string_view name, int mode) override {
    const runtime::Handle h = EnvWrapper::DosOpen(name, mode);
    Note(name, h, "open log");
    return h;
  }
  runtime::Handle DosCreate(std::string_view name, int attribute) override {
    const runtime::Handle h = EnvWrapper::DosCreate(name, attribute);
    Note(name, h, "create log");
    return h;
  }
  int32_t DosRead(runtime::Handle h, char* buf, int32_t n) override {
    if (h == dir_handle_) events.push_back("read");
    return EnvWrapper::DosRead(h, buf, n);
  }
  int32_t DosWrite(runtime::Handle h, const char* buf, int32_t n) override {
    if (h == log_handle_) events.push_back("write " + std::string(buf, static_cast<size_t>(n)));
    return EnvWrapper::DosWrite(h, buf, n);
  }
  std::vector<std::string> events;

 private:
  void Note(std::string_view name, runtime::Handle h, const char* what) {
    if (name.ends_with(".DIR")) dir_handle_ = h;
    if (name.ends_with("QVDUPS.LOG")) {
      log_handle_ = h;
      events.push_back(what);
    }
  }
  runtime::Handle dir_handle_ = runtime::kNoHandle;
  runtime::Handle log_handle_ = runtime::kNoHandle;
};

// Every read of ONE.DIR after its first good_reads lines fails.
class FailingReadEnv : public runtime::EnvWrapper {
 public:
  explicit FailingReadEnv(int good_reads) : EnvWrapper(runtime::PosixEnv()), good_reads_(good_reads) {}
  runtime::Handle DosOpen(std::string_view name, int mode) override {
    const runtime::Handle h = EnvWrapper::DosOpen(name, mode);
    if (name.ends_with("ONE.DIR")) dir_handle_ = h;
    return h;
  }
  int32_t DosRead(runtime::Handle h, char* buf, int32_t n) override {
    if (h == dir_handle_ && reads_++ >= good_reads_) return -1;
    return EnvWrapper::DosRead(h, buf, n);
  }
  int reads_ = 0;

 private:
  int good_reads_;
  runtime::Handle dir_handle_ = runtime::kNoHandle;
};

class AddInProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[4096];
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    saved_cwd_ = buf;
    runtime::LocalTime t;
    t.year = 2024;
    t.month = 3;
    t.day = 7;
    t.hour = 9;
    t.minute = 5;
    clock_ = std::make_unique<runtime::FixedClock>(t);
    runtime::SetDefaultClock(clock_.get());
    console_ = std::make_unique<runtime::Console>(&terminal_);
    runtime::SetTheConsole(console_.get());
    runtime::SetExitHook([](int status) { throw std::runtime_error("ended with " + std::to_string(status)); });
  }
  void TearDown() override {
    runtime::SetExitHook(nullptr);
    runtime::SetTheConsole(nullptr);
    runtime::SetDefaultClock(nullptr);
    unsetenv("QUORVEL_DRIVE_C");
    ASSERT_EQ(chdir(saved_cwd_.c_str()), 0);
  }

  // Two CD areas, each DIR file listing one file.
  void MakeBoard() {
    dispatch::BoardTables t;
    t.qpath = "C:\\QV\\";
    t.areas = {{"001", "01", "C:\\ONE.DIR", "Z:\\", "One", true, false, ""},
               {"002", "01", "C:\\TWO.DIR", "Z:\\", "Two", true, false, ""}};
    const runtime::Status s = dispatch::WriteBoardTables(dir_.path(), t);
    ASSERT_TRUE(s.ok()) << s.ToString();
    testing::WriteFile(dir_ / "QVEXT.TXT", "");
    testing::WriteFile(dir_ / "ONE.DIR", "A.ZIP 1 01-01-90 a\r\n");
    testing::WriteFile(dir_ / "TWO.DIR", "B.ZIP 1 01-01-90 b\r\n");
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    setenv("QUORVEL_DRIVE_C", dir_.path().c_str(), 1);
  }

  std::string Row(int r) {
    std::string s = console_->RowText(r);
    return s.substr(0, s.find_last_not_of(' ') + 1);
  }
  uint8_t Attr(int r, int c) { return console_->cell(r, c).attr; }

  testing::TempDir dir_;
  std::string saved_cwd_;
  std::unique_ptr<runtime::FixedClock> clock_;
  QuietTerminal terminal_;
  std::unique_ptr<runtime::Console> console_;
};

TEST_F(AddInProcessTest, ScreenColours) {
  MakeBoard();
  ASSERT_TRUE(QVADD());
  EXPECT_EQ(Row(0).substr(0, 23), " QUORVEL 1.0 FILE MGR. ");
  EXPECT_EQ(console_->RowText(0).substr(72), "09:05   ");
  for (int c = 0; c < 80; ++c) {
    const uint8_t want = c < 23 ? 0x4F : c < 72 ? 0x30 : 0x3F;  // W+/R, N/BG, W+/BG
    EXPECT_EQ(Attr(0, c), want) << c;
  }
  EXPECT_EQ(Attr(11, 0), 0x0F);  // positioned output in w+/n
  EXPECT_EQ(Attr(1, 0), 0x0F);
  EXPECT_EQ(Attr(2, 0), 0x0F);
  EXPECT_EQ(Attr(10, 0), 0x0F);
  EXPECT_EQ(Attr(6, 0), 0x07);  // PRINT in its own colour
  EXPECT_EQ(Attr(4, 0), 0x07);
  EXPECT_EQ(Row(5), "Total files Added=     2");
  EXPECT_EQ(Row(10), "Processing Complete!!");
}

TEST_F(AddInProcessTest, DirFileThatWillNotCloseIsGivenUp) {
  MakeBoard();
  StuckCloseEnv env;
  runtime::ScopedDefaultEnv use(&env);
  ASSERT_TRUE(QVADD());
  EXPECT_EQ(env.closes_, 8);  // one close and three retries for each DIR file
  EXPECT_EQ(Row(12), "Error closing file, retry #    3");
  EXPECT_EQ(Row(5), "Total files Added=     2");  // the walk went on to the second area
}

TEST_F(AddInProcessTest, MissingExtendedDescriptionFileEndsTheRun) {
  MakeBoard();
  std::filesystem::remove(dir_ / "QVEXT.TXT");
  EXPECT_THROW(QVADD(), std::runtime_error);
  EXPECT_EQ(Row(23), "Error: Cannot open file QVEXT.TXT");
  for (int c : {0, 5, 7, 32}) EXPECT_EQ(Attr(23, c), 0x8C) << c;  // r+*/n
  EXPECT_EQ(Attr(23, 6), 0x0F);  // the blank between keeps the cleared screen's W+/n
  EXPECT_EQ(console_->row(), 24);
  EXPECT_EQ(console_->col(), 0);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "QVEXT.TXT"));
}

// A DIR file that cannot be read any further is a run-time error, not an
// endless run of empty lines. What was added before stays, the tables are
// closed, the record of QVEXT.TXT that the last entry line ended gets its
// CR LF although its write was held back for the next record, and the
// duplicate found before the failure reaches the log.
TEST_F(AddInProcessTest, DirFileThatCannotBeReadEndsTheRun) {
  MakeBoard();
  testing::WriteFile(dir_ / "ONE.DIR",
                     "A.ZIP 1 01-01-90 a\r\n| more\r\nB1.ZIP 1 01-01-90 b\r\nA.ZIP 1 01-01-90 again\r\n"
                     "C1.ZIP 1 01-01-90 c\r\n");
  FailingReadEnv env(4);
  runtime::ScopedDefaultEnv use(&env);
  AddOptions options;
  options.log_delay = std::chrono::hours(1);  // the duplicate's line still waits
  EXPECT_THROW(RunAdd(options), std::runtime_error);
  EXPECT_EQ(env.reads_, 5);
  const std::string dbf = testing::ReadFile(dir_ / "quorvel.dbf");
  ASSERT_GE(dbf.size(), 8u);
  EXPECT_EQ(static_cast<uint8_t>(dbf[4]), 2);
  EXPECT_EQ(testing::ReadFile(dir_ / "QVEXT.TXT"), "?A.ZIP?a more\r\n");
  EXPECT_EQ(testing::ReadFile(dir_ / "QVDUPS.LOG"),
            "03/07/24  001-01  A.ZIP" + std::string(7, ' ') + "  " + std::string(6, ' ') + "1  01/01/90  a\r\n");
}

// The duplicates of a DIR file reach the log together, in one write at the
// end of the file at the latest; with no delay each line is written before
// the next line of the DIR file is read. The log is created at its first
// write only.
TEST_F(AddInProcessTest, DuplicateLinesReachTheLogByTheEndOfTheirDirFile) {
  const std::string line = "03/07/24  001-01  A.ZIP" + std::string(7, ' ') + "  " + std::string(6, ' ') +
                           "1  01/01/90  a\r\n";
  struct Case {
    std::chrono::milliseconds delay;
    std::vector<std::string> events;
  } cases[] = {
      {std::chrono::hours(1),
       {"read", "read", "read", "read", "create log", "write " + line + line, "read"}},
      {std::chrono::milliseconds(0),
       {"read", "read", "create log", "write " + line, "read", "read", "write " + line, "read"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delay.count());
    MakeBoard();
    std::filesystem::remove(dir_ / "QVDUPS.LOG");
    testing::WriteFile(dir_ / "ONE.DIR",
                       "A.ZIP 1 01-01-90 a\r\n"
                       "A.ZIP 2 01-01-90 again\r\n"
                       "; comment\r\n"
                       "A.ZIP 3 01-01-90 third\r\n");
    LogWatchEnv env;
    runtime::ScopedDefaultEnv use(&env);
    AddOptions options;
    options.log_delay = c.delay;
    ASSERT_TRUE(RunAdd(options));
    EXPECT_EQ(env.events, c.events);
    EXPECT_EQ(testing::ReadFile(dir_ / "QVDUPS.LOG"), line + line);
  }
}

// The catalogue's indexes take their changes on threads of their own
// (where the machine has two cores), fname.ndx's duplicate checks looked up
// ahead for each DIR file: every file comes out byte for byte as with every
// change and every check made on the run's thread. Among the entries:
// duplicates of catalogued names, of names added before from the same DIR
// file and from the other one, names that begin catalogued ones or added
// ones (G1 finds the G1.ZIP added before G100.ZIP, which was catalogued),
// an invisible entry, a name in lower case and one with a directory; and
// names that begin names added in the window of names looked up before.
TEST_F(AddInProcessTest, IndexThreadsLeaveEveryFileAsTheRunsThreadDoes) {
  // 0: every change and check on the run's thread; 1: on threads, the
  // names looked up ahead as a run does; 2: the same, a few names at a
  // time, so that the look-ups end in the middle of DIR files and between
  // them, and the walk goes past them again and again; 3: stores too small
  // for fname.ndx, which then stays on the run's thread, the other three
  // on theirs.
  std::map<std::string, std::string> made[4];
  for (int threads = 0; threads < 4; ++threads) {
    testing::TempDir dir;
    dispatch::BoardTables t;
    t.qpath = "C:\\QV\\";
    t.areas = {{"001", "01", "ONE.DIR", "Z:\\", "One", true, false, ""},
               {"002", "02", "TWO.DIR", "Z:\\", "Two", true, false, ""}};
    for (int i = 0; i < 3000; ++i) {
      dispatch::CatalogRecord r;
      r.area_no = i % 2 ? "001" : "002";
      r.level = i % 2 ? "01" : "02";
      r.file_name = "F" + std::to_string(i * 7919 % 100000) + ".ZIP";
      r.size = i;
      r.descrip = "Old file";
      t.catalog.push_back(r);
    }
    dispatch::CatalogRecord g100;
    g100.area_no = "002";
    g100.level = "02";
    g100.file_name = "G100.ZIP";
    g100.descrip = "Catalogued";
    t.catalog.push_back(g100);
    ASSERT_TRUE(dispatch::WriteBoardTables(dir.path(), t).ok());
    testing::WriteFile(dir / "QVEXT.TXT", "");
    const std::map<std::string, std::string> extra = {
        {"ONE.DIR",
         "F12.ZIP 5 01-15-93 twelve\r\nF12.ZIP 5 01-15-93 again, same file\r\nF12 5 01-15-93 begins one added\r\n"
         "F1 5 01-15-93 begins many catalogued\r\n*G1.ZIP 5 01-15-93 invisible\r\n"
         "C:\\SOME\\DIRECTORY\\LONGNAME.ZIP 5 01-15-93 with a directory\r\nG1 5 01-15-93 begins G1.ZIP\r\n"},
        {"TWO.DIR", "F12.ZIP 5 01-15-93 added from the other file\r\ng1.zip 5 01-15-93 lower case\r\n"
                    "LONGNAME.ZIP 5 01-15-93 added with a directory\r\nG100 5 01-15-93 catalogued\r\n"}};
    for (const char* name : {"ONE.DIR", "TWO.DIR"}) {
      std::string lines;
      for (int i = 0; i < 1500; ++i) {
        // New names and, every tenth, one catalogued already.
        const int n = i % 10 == 0 ? i * 7919 % 100000 : (i * 104729 + name[0]) % 1000000 + 100000;
        lines += "F" + std::to_string(n) + ".ZIP " + std::to_string(i) + " 01-15-93 Entry " + std::to_string(i) + "\r\n";
        if (i % 3 == 0) lines += "| more about it\r\n";
        if (i == 700) lines += extra.at(name);
        // Into the second window of seven names: H1 finds the H1.ZIP the
        // first one added after the second one's lookups were asked for.
        if (name[0] == 'O' && i == 3) lines += "H1.ZIP 5 01-15-93 first window\r\nH22 5 01-15-93 h22\r\n";
        if (name[0] == 'O' && i == 8) lines += "H1 5 01-15-93 begins H1.ZIP\r\nH2 5 01-15-93 begins H22\r\n";
      }
      testing::WriteFile(dir / name, lines);
    }
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    AddOptions options;
    options.index_threads = threads != 0;
    if (threads == 2) options.look_ahead_names = 7;
    if (threads == 3) options.index_store_pages = 16;
    ASSERT_TRUE(RunAdd(options));
    ASSERT_EQ(chdir(saved_cwd_.c_str()), 0);
    for (const char* f : {"quorvel.dbf", "fname.ndx", "farea.ndx", "putol.ndx", "dlstat.ndx", "QVEXT.TXT", "QVDUPS.LOG"}) {
      made[threads][f] = testing::ReadFile(dir / f);
    }
  }
  EXPECT_GT(made[1]["quorvel.dbf"].size(), made[1]["QVDUPS.LOG"].size());
  // The duplicates' lines show the records found: G1 the G1.ZIP added
  // (invisible, so its description is "invisible"), G100 the catalogued one.
  EXPECT_NE(made[1]["QVDUPS.LOG"].find("001-01  G1.ZIP"), std::string::npos) << made[1]["QVDUPS.LOG"];
  EXPECT_NE(made[1]["QVDUPS.LOG"].find("002-02  G100.ZIP"), std::string::npos) << made[1]["QVDUPS.LOG"];
  EXPECT_NE(made[1]["QVDUPS.LOG"].find("001-01  H1.ZIP"), std::string::npos) << made[1]["QVDUPS.LOG"];
  for (const auto& [file, bytes] : made[0]) {
    EXPECT_TRUE(made[1][file] == bytes) << file;
    EXPECT_TRUE(made[2][file] == bytes) << file << ", looked up a few at a time";
    EXPECT_TRUE(made[3][file] == bytes) << file << ", fname.ndx on the run's thread";
  }
}

}  // namespace
}  // namespace quorvel::import
