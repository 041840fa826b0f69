// The dispatch: which command a tail selects and with which values, and the
// usage texts as a piped run prints them.
#include "dispatch/dispatch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <map>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "session/run_scope.h"
#include "session/runtime_error.h"
#include "testsupport/testsupport.h"

namespace quorvel::dispatch {
namespace {

// What the fake commands saw.
struct Call {
  std::string command;
  bool b1 = false, b2 = false;
  std::string text;
  int number = -1;
};
std::optional<Call> g_call;

Call MakeCall(std::string command, bool b1 = false, bool b2 = false, std::string text = "") {
  Call c;
  c.command = std::move(command);
  c.b1 = b1;
  c.b2 = b2;
  c.text = std::move(text);
  return c;
}

bool FakeAdd() { g_call = MakeCall("ADD"); return true; }
bool FakeSqz(bool speed) { g_call = MakeCall("XSQZ", speed); return true; }
bool FakeList(bool nc, bool sdirs, const std::string& ipath) {
  g_call = MakeCall("LIST", nc, sdirs, ipath);
  return true;
}
bool FakeIndex(bool graph, int n) {
  Call c = MakeCall("INDEX", graph);
  c.number = n;
  runtime::Value* wp = runtime::FindValue("WORKPATH");
  c.text = wp ? runtime::AsString(*wp) : "<none>";
  g_call = c;
  return true;
}
bool FakeScan(bool dry) { g_call = MakeCall("SCAN", dry); return true; }
bool FakeCheck(bool fix) { g_call = MakeCall("CHECK", fix); return true; }

const CommandTable kFakes = {&FakeAdd, &FakeSqz, &FakeList, &FakeIndex, &FakeScan, &FakeCheck};

struct EndOfProgram : std::runtime_error {
  explicit EndOfProgram(int s) : std::runtime_error("end"), status(s) {}
  int status;
};

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_call.reset();
    runtime::SetExitHook([](int s) { throw EndOfProgram(s); });
    // Friday 2026-03-06.
    runtime::LocalTime t;
    t.year = 2026; t.month = 3; t.day = 6; t.hour = 12; t.weekday = 5;
    clock_.Set(t);
    runtime::SetDefaultClock(&clock_);
  }
  void TearDown() override {
    runtime::SetDefaultClock(nullptr);
    runtime::SetExitHook(nullptr);
  }
  // Runs a tail in a scope of its own; false when the program was ended.
  bool Dispatch(const std::string& tail) {
    runtime::ScopeGuard scope;
    try {
      DispatchTail(tail, kFakes);
    } catch (const EndOfProgram&) {
      return false;
    }
    return true;
  }
  runtime::FixedClock clock_{runtime::LocalTime{}};
};

TEST_F(DispatchTest, ChoosesByFixedOrderAndComputesOptions) {
  struct Case {
    const char* tail;
    const char* command;
    bool b1, b2;
    const char* text;
    int number;
  };
  const Case cases[] = {
      {"/ADD", "ADD", false, false, "", -1},
      {"/LIST /ADD", "ADD", false, false, "", -1},
      {"/addnew", "ADD", false, false, "", -1},
      {"/XSQZ /LIST", "XSQZ", false, false, "", -1},
      {"/XSQZ /SPEED", "XSQZ", true, false, "", -1},
      {"/list /nc", "LIST", false, false, "", -1},
      {"/LIST", "LIST", true, false, "", -1},
      {"/LISTS", "LIST", true, false, "", -1},
      {"/LIST /S", "LIST", true, false, "", -1},
      {"/LIST /P:D:\\OUT\\ /SDIRS", "LIST", true, true, "D:\\OUT\\ /SDIRS", -1},
      {"/LIST /P:D:\\OUT", "LIST", true, false, "D:\\OUT", -1},
      {"/LIST /P:", "LIST", true, false, "", -1},
      {"/LIST /P:  x  ", "LIST", true, false, "X", -1},
      {"/LIST /FRI", "LIST", true, false, "", -1},
      {"/LIST /FRIDAY /NC", "LIST", false, false, "", -1},
      {"/HELP /INDEX", "INDEX", true, false, "", 0},
      {"/INDEX /3 /1", "INDEX", true, false, "", 1},
      {"/INDEX /7", "INDEX", true, false, "", 0},
      {"/INDEX /5 /NOGRAPH", "INDEX", false, false, "", 5},
      {"/XSQZ /MON", "XSQZ", false, false, "", -1},
      {"/SCAN", "SCAN", false, false, "", -1},
      {"/scan /dry", "SCAN", true, false, "", -1},
      {"/SCAN /ADD", "ADD", false, false, "", -1},
      {"/SCAN /LIST", "LIST", true, false, "", -1},
      // Commands beyond the board's own come after all of its switches.
      {"/check", "CHECK", false, false, "", -1},
      {"/CHECK /FIX", "CHECK", true, false, "", -1},
      {"/CHECK /INDEX", "INDEX", true, false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    ASSERT_TRUE(Dispatch(c.tail));
    ASSERT_TRUE(g_call.has_value());
    EXPECT_EQ(c.command, g_call->command);
    EXPECT_EQ(c.b1, g_call->b1);
    if (g_call->command == "LIST") {
      EXPECT_EQ(c.b2, g_call->b2);
      EXPECT_EQ(c.text, g_call->text);
    }
    if (g_call->command == "INDEX") {
      EXPECT_EQ(c.number, g_call->number);
    }
  }
}

TEST_F(DispatchTest, WorkPathAlwaysEndsInBackslash) {
  const std::pair<const char*, const char*> cases[] = {
      {"/INDEX /W:E:\\TMP /NOGRAPH", "E:\\TMP\\"},
      {"/INDEX /W:E:\\TMP\\", "E:\\TMP\\"},
      {"/INDEX /W:", "\\"},
      {"/INDEX /W: E:\\TMP", "\\"},
      {"/index /w:e:\\tmp", "E:\\TMP\\"},
  };
  for (const auto& [tail, workpath] : cases) {
    SCOPED_TRACE(tail);
    ASSERT_TRUE(Dispatch(tail));
    EXPECT_EQ(workpath, g_call->text);
  }
}

TEST_F(DispatchTest, DayGateTakesTheFirstDayInWeekOrder) {
  // Friday: /MON is tested before /FRI, so the gate closes.
  EXPECT_FALSE(Dispatch("/LIST /FRI /MON"));
  EXPECT_FALSE(g_call.has_value());
  EXPECT_TRUE(Dispatch("/LIST /FRI /SAT"));
  EXPECT_TRUE(g_call.has_value());
}

TEST_F(DispatchTest, NoCommandRunsForUsageTexts) {
  for (const char* tail : {"", "   ", "/HELP", "/FOO", "/NOGRAPH", "/SPEED", "/NC", "/MON", "/CHECK /HELP", "/FIX"}) {
    SCOPED_TRACE(tail);
    ASSERT_TRUE(Dispatch(tail));
    EXPECT_FALSE(g_call.has_value());
  }
}

// Through the real binary, piped: the exact line output.
TEST(DispatchEndToEnd, UsageTextsWhenPiped) {
  testing::TempDir dir;
  auto help = testing::Run({QUORVEL_BIN, "/HELP"}, dir.path());
  EXPECT_EQ(0, help.exit_code);
  EXPECT_EQ(
      "\nAvailable options are:\n\n/LIST [/NC] [/SDIRS] [Day of Week] [/P:path]\n"
      "Creates master search and download lists\n"
      "/NC surpresses date and size checking, /S creates area lists\n"
      "/INDEX [/NOGRAPH] [/W:path]\n"
      "Reindex all related quorvel files, /NOGRAPH can speed up things\n"
      "/W: will allow you to have the .ndx files created in a temporary\n"
      "path such as a ramdrive\n/ADD\n"
      "Adds DIR files into quorvel format into configured areas\n/XSQZ  [/SPEED]\n"
      "Removes deleted information in the extended description file\n",
      help.out);

  auto invalid = testing::Run({QUORVEL_BIN, "/FOO"}, dir.path());
  EXPECT_EQ(2, invalid.exit_code);
  // The bell is sounded only on a terminal: piped, its line break remains.
  EXPECT_EQ(
      "\n\nInvalid Command line parameters!\nAvailable options are:\n\n"
      "/LIST [/NC] [/SDIRS] [Day of Week] [/P:path]\n/INDEX [/NOGRAPH] [/W:path]\n"
      "/ADD\n/XSQZ  [/SPEED]\n/HELP\n",
      invalid.out);

  auto none = testing::Run({QUORVEL_BIN}, dir.path(), {{"QUORVEL_DRIVE_C", dir.path()}});
  EXPECT_EQ(2, none.exit_code);
  EXPECT_EQ(
      "\n\nCurrent path: C:\\\nNo command line parameters!\nAvailable options are:\n\n"
      "/LIST [/NC] [/SDIRS] [Day or Week] [/P:path]\n/INDEX [/NOGRAPH] [/W:path]\n"
      "/ADD\n/XSQZ  [/SPEED]\n/HELP\n",
      none.out);
}

// A typo in a crontab must show in the exit status; the usage texts stay on
// standard output, nothing on standard error.
TEST(DispatchEndToEnd, ExitStatusesOfCommandLines) {
  testing::TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* first_line;  // the first non-empty line of standard output
  };
  const Case cases[] = {
      {{}, 2, "Current path: C:\\"},
      {{"   "}, 2, "Current path: C:\\"},
      {{"/LSIT"}, 2, "Invalid Command line parameters!"},
      {{"/?"}, 2, "Invalid Command line parameters!"},
      {{"-x"}, 2, "Invalid Command line parameters!"},
      {{"/NOGRAPH"}, 2, "Invalid Command line parameters!"},
      {{"--helpme"}, 2, "Invalid Command line parameters!"},
      {{"/HELP"}, 0, "Available options are:"},
      {{"--help"}, 0, "Available options are:"},
      {{"-h"}, 0, "Available options are:"},
      {{"-H"}, 0, "Available options are:"},
      {{"--version"}, 0, "quorvel 1.0"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {QUORVEL_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    auto r = testing::Run(argv, dir.path(), {{"QUORVEL_DRIVE_C", dir.path()}});
    EXPECT_EQ(c.status, r.exit_code);
    EXPECT_EQ("", r.err);
    size_t b = r.out.find_first_not_of('\n');
    ASSERT_NE(std::string::npos, b);
    EXPECT_EQ(c.first_line, r.out.substr(b, r.out.find('\n', b) - b));
  }
  // --help adds the Linux side after the board's own text.
  auto help = testing::Run({QUORVEL_BIN, "--help"}, dir.path());
  const auto board = testing::Run({QUORVEL_BIN, "/HELP"}, dir.path()).out;
  ASSERT_EQ(board, help.out.substr(0, board.size()));
  for (const char* fact : {"QUORVEL_DRIVE_X", "Exit status:", "130", "QVDUPS.LOG", "/SCAN [/DRY]",
                           "/CHECK [/FIX]", "/NEW:n", "/JSON", "NO_COLOR"}) {
    EXPECT_NE(std::string::npos, help.out.find(fact)) << fact;
  }
  EXPECT_EQ("quorvel 1.0\n", testing::Run({QUORVEL_BIN, "--version"}, dir.path()).out);
}

// A current directory outside every mapped drive: each command that works
// on the board stops with one line before it opens or creates anything.
TEST(DispatchEndToEnd, CurrentDirectoryOnNoMappedDriveStopsTheCommands) {
  testing::TempDir board, elsewhere;
  for (const char* command : {"/ADD", "/XSQZ", "/LIST", "/INDEX"}) {
    SCOPED_TRACE(command);
    auto r = testing::Run({QUORVEL_BIN, command}, elsewhere.path(), {{"QUORVEL_DRIVE_C", board.path()}});
    EXPECT_EQ(1, r.exit_code);
    EXPECT_EQ("quorvel: the current directory " + elsewhere.path() +
                  " lies on no mapped drive; set QUORVEL_DRIVE_C (or QUORVEL_DRIVE_X for drive X:) to a "
                  "directory that contains it\n",
              r.err);
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
    EXPECT_TRUE(std::filesystem::is_empty(board.path()));
  }
  // The usage texts need no board.
  EXPECT_EQ(0, testing::Run({QUORVEL_BIN, "/HELP"}, elsewhere.path(), {{"QUORVEL_DRIVE_C", board.path()}}).exit_code);
}

// Temporary files of a killed run (an /INDEX build, a squeeze) are removed
// by the next run of any board command, in the data directory and in the
// work directory /INDEX is given; nothing else is touched.
TEST(DispatchEndToEnd, TheNextRunRemovesWhatAKilledRunLeft) {
  testing::TempDir board, work;
  const std::vector<std::string> leftovers = {"farea.ndx.tmp", "fileop.ndx.tmp", "QVEXT.TMP", "MAST.INX.tmp",
                                                "01005.INX.tmp", "MAST.JSON.tmp"};
  const std::vector<std::string> kept = {"farea.ndx", "other.tmp", "QVEXT.BAK"};
  for (const std::string& name : leftovers) testing::WriteFile(board / name, "half");
  for (const std::string& name : kept) testing::WriteFile(board / name, "whole");
  testing::WriteFile(work / "fname.ndx.tmp", "half");
  testing::WriteFile(work / "fname.ndx", "whole");
  const std::map<std::string, std::string> env = {{"QUORVEL_DRIVE_C", board.path()},
                                                  {"QUORVEL_DRIVE_D", work.path()}};
  auto r = testing::Run({QUORVEL_BIN, "/XSQZ"}, board.path(), env);  // no QVEXT.TXT: fails
  EXPECT_EQ(1, r.exit_code);
  for (const std::string& name : leftovers) EXPECT_FALSE(testing::FileExists(board / name)) << name;
  for (const std::string& name : kept) EXPECT_TRUE(testing::FileExists(board / name)) << name;
  EXPECT_TRUE(testing::FileExists(work / "fname.ndx.tmp"));
  r = testing::Run({QUORVEL_BIN, "/INDEX", "/NOGRAPH", "/W:D:\\"}, board.path(), env);  // no tables: fails
  EXPECT_EQ(1, r.exit_code);
  EXPECT_FALSE(testing::FileExists(work / "fname.ndx.tmp"));
  EXPECT_TRUE(testing::FileExists(work / "fname.ndx"));
}

// Paths from the command line climb no higher than the drive's root: the
// list goes to C:\ (the board), not to the host directories above it.
TEST(DispatchEndToEnd, ListPathsStayOnTheirDrive) {
  testing::TempDir outer;
  const std::string board = outer / "board";
  ASSERT_EQ(0, testing::Run({QVSETUP_BIN, "--demo", board}, outer.path()).exit_code);
  auto r = testing::Run({QUORVEL_BIN, "/LIST", "/NC", "/P:..\\"}, board,
                        {{"QUORVEL_DRIVE_C", board}, {"QUORVEL_DRIVE_E", board}});
  EXPECT_EQ(0, r.exit_code) << r.err;
  EXPECT_TRUE(testing::FileExists(board + "/MAST.INX"));
  EXPECT_FALSE(testing::FileExists(outer / "MAST.INX"));
}

TEST(DispatchEndToEnd, ListOnAnotherDayProducesNothing) {
  testing::TempDir dir;
  // 2026-03-06 is a Friday.
  auto r = testing::Run({"/usr/bin/faketime", "2026-03-06 12:00:00", QUORVEL_BIN, "/LIST", "/MON"},
                        dir.path());
  EXPECT_EQ(0, r.exit_code) << r.err;
  EXPECT_EQ("\nNo lists produced today!", r.out);
  EXPECT_FALSE(testing::FileExists(dir / "MAST.INX"));
}

// One run at a time: a command finds the board held, waits a little, then
// gives up with one line and exit status 1, having touched nothing; a run
// that lets go in time (or dies holding it) lets the next one through.
TEST(DispatchEndToEnd, OneRunAtATimeWorksOnTheBoard) {
  testing::TempDir dir;
  const std::string text = "?A.ZIP?One\r\n?B.ZIP?&DELETE\r\n";
  testing::WriteFile(dir / "QVEXT.TXT", text);
  auto hold = [&] {
    const int fd = ::open((dir / "QVRUN.LCK").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    EXPECT_EQ(0, ::flock(fd, LOCK_EX | LOCK_NB));
    return fd;
  };

  int fd = hold();
  auto r = testing::Run({QUORVEL_BIN, "/XSQZ"}, dir.path());
  EXPECT_EQ(1, r.exit_code);
  EXPECT_EQ(0u, r.err.find("quorvel: another run holds the board in ")) << r.err;
  EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
  EXPECT_EQ(text, testing::ReadFile(dir / "QVEXT.TXT"));

  std::thread let_go([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::close(fd);
  });
  r = testing::Run({QUORVEL_BIN, "/XSQZ"}, dir.path());
  let_go.join();
  EXPECT_EQ(0, r.exit_code) << r.err;
  EXPECT_EQ("?A.ZIP?One\r\n", testing::ReadFile(dir / "QVEXT.TXT"));

  // A holder killed with the lock: nothing is left to clean.
  const pid_t child = ::fork();
  if (child == 0) {
    hold();
    ::pause();
    _exit(0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  r = testing::Run({QUORVEL_BIN, "/XSQZ"}, dir.path());
  EXPECT_EQ(0, r.exit_code) << r.err;
}

}  // namespace
}  // namespace quorvel::dispatch
