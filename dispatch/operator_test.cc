// The real binary as an operator meets it: in a pseudo-terminal of a given
// size with TERM, NO_COLOR and the locale set, the screen read back from
// what was sent; stopped by SIGINT, SIGTERM and SIGHUP; piped, as cron mails
// it.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/testsupport.h"

extern char** environ;

namespace quorvel {
namespace {

using Clock = std::chrono::steady_clock;

struct PtyResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;  // everything the program sent to the terminal
};

// Environment changes: a value sets, nullopt removes.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// Runs argv in cwd on a fresh pseudo-terminal of rows x cols (standard
// input, output and error). during, when given, is called with the child's
// pid and the output so far each time more arrives (and every 50 ms); it
// returns true once it has done its part.
PtyResult RunInPty(const std::vector<std::string>& argv, const std::string& cwd, const EnvChanges& env, int rows,
                   int cols, const std::function<bool(pid_t, const std::string&)>& during = {}) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    if (!env.count(name)) envs.push_back(entry);
  }
  for (const auto& [name, value] : env) {
    if (value) envs.push_back(name + "=" + *value);
  }
  std::vector<char*> cenv, cargv;
  for (std::string& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  std::vector<std::string> args = argv;
  for (std::string& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  winsize ws{};
  ws.ws_row = static_cast<unsigned short>(rows);
  ws.ws_col = static_cast<unsigned short>(cols);
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(126);
    execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  PtyResult r;
  if (pid < 0) {
    ADD_FAILURE() << "forkpty failed";
    return r;
  }
  bool done = !during;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  for (;;) {
    pollfd p{master, POLLIN, 0};
    const int ready = poll(&p, 1, 50);
    if (ready > 0) {
      char buf[4096];
      const ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;  // EIO: the child's side is closed
      r.out.append(buf, static_cast<size_t>(n));
    }
    if (!done) done = during(pid, r.out);
    if (Clock::now() > deadline) {
      ADD_FAILURE() << "the program did not end";
      kill(pid, SIGKILL);
      break;
    }
  }
  close(master);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

// A small terminal: enough of ECMA-48 to read back what the console draws
// (cursor addressing, clearing, colours and cursor shape ignored), one cell
// per UTF-8 character.
struct Screen {
  int rows, cols;
  std::vector<std::string> cells;  // rows * cols characters
  int row = 0, col = 0;
  bool cursor_shown = true;
  Screen(int r, int c) : rows(r), cols(c), cells(static_cast<size_t>(r * c), " ") {}

  void Feed(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
      const unsigned char b = static_cast<unsigned char>(s[i]);
      if (b == 0x1b && i + 1 < s.size() && s[i + 1] == '[') {
        size_t j = i + 2;
        while (j < s.size() && !(s[j] >= '@' && s[j] <= '~')) ++j;
        if (j >= s.size()) break;
        Csi(s.substr(i + 2, j - i - 2), s[j]);
        i = j + 1;
      } else if (b == '\r') {
        col = 0;
        ++i;
      } else if (b == '\n') {
        Down();
        ++i;
      } else if (b == 7) {
        ++i;
      } else {
        size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
        if (col >= cols) {
          col = 0;
          Down();
        }
        cells[static_cast<size_t>(row * cols + col)] = s.substr(i, len);
        ++col;
        i += len;
      }
    }
  }
  void Down() {
    if (row + 1 < rows) {
      ++row;
      return;
    }
    cells.erase(cells.begin(), cells.begin() + cols);
    cells.resize(static_cast<size_t>(rows * cols), " ");
  }
  void Csi(const std::string& params, char final) {
    if (final == 'H') {
      int r = 1, c = 1;
      std::sscanf(params.c_str(), "%d;%d", &r, &c);
      row = std::clamp(r - 1, 0, rows - 1);
      col = std::clamp(c - 1, 0, cols - 1);
    } else if (final == 'J' && params == "2") {
      std::fill(cells.begin(), cells.end(), " ");
    } else if (final == 'h' && params == "?25") {
      cursor_shown = true;
    } else if (final == 'l' && params == "?25") {
      cursor_shown = false;
    }
  }
  std::string Row(int r) const {
    std::string s;
    for (int c = 0; c < cols; ++c) s += cells[static_cast<size_t>(r * cols + c)];
    return s.substr(0, s.find_last_not_of(' ') + 1);
  }
  int RowWith(const std::string& text) const {
    for (int r = 0; r < rows; ++r) {
      if (Row(r).find(text) != std::string::npos) return r;
    }
    return -1;
  }
};

// The demo board, its files catalogued by a piped /ADD.
class OperatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = testing::Run({QVSETUP_BIN, "--demo", dir_.path()}, dir_.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    r = testing::Run({QUORVEL_BIN, "/ADD"}, dir_.path(), Drives());
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  std::map<std::string, std::string> Drives() const {
    return {{"QUORVEL_DRIVE_C", dir_.path()}, {"QUORVEL_DRIVE_E", dir_.path()}};
  }
  EnvChanges Terminal(std::optional<std::string> term, const std::string& lang = "C.UTF-8") const {
    EnvChanges env = {{"TERM", std::move(term)}, {"NO_COLOR", std::nullopt}, {"LC_ALL", std::nullopt},
                      {"LC_CTYPE", std::nullopt}, {"LANG", lang}};
    for (const auto& [k, v] : Drives()) env[k] = v;
    return env;
  }
  std::string File(const std::string& name) const { return testing::ReadFile(dir_ / name); }
  testing::TempDir dir_;
};

bool HasNonAscii(const std::string& s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return true;
  }
  return false;
}

TEST_F(OperatorTest, TerminalKinds) {
  struct Case {
    const char* what;
    std::optional<std::string> term;
    const char* lang;
    bool no_color;
    int rows, cols;
    bool live;  // drawn as it changes (else the final text at the end)
    bool utf8;
  };
  const Case cases[] = {
      {"xterm 80x25", "xterm", "C.UTF-8", false, 25, 80, true, true},
      {"larger", "xterm-256color", "en_US.utf8", false, 50, 132, true, true},
      {"NO_COLOR", "xterm", "C.UTF-8", true, 25, 80, true, true},
      {"C locale", "xterm", "C", false, 25, 80, true, false},
      {"TERM=dumb", "dumb", "C.UTF-8", false, 25, 80, false, true},
      {"TERM unset", std::nullopt, "C.UTF-8", false, 25, 80, false, true},
      {"60x20", "xterm", "C.UTF-8", false, 20, 60, false, true},
      {"79x25", "xterm", "C.UTF-8", false, 25, 79, false, true},
      {"dumb, C locale", "dumb", "POSIX", false, 25, 80, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EnvChanges env = Terminal(c.term, c.lang);
    if (c.no_color) env["NO_COLOR"] = "1";
    const PtyResult r = RunInPty({QUORVEL_BIN, "/INDEX"}, dir_.path(), env, c.rows, c.cols);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("\x1b[2J") != std::string::npos, c.live);
    EXPECT_EQ(r.out.find("\x1b[0;") != std::string::npos, c.live && !c.no_color);  // colours
    // The box while it is drawn (the final text has none: it was taken away).
    if (c.live) {
      EXPECT_EQ(HasNonAscii(r.out), c.utf8);
    }
    Screen screen(c.rows, c.cols);
    screen.Feed(r.out);
    const int done = screen.RowWith("Processing Complete!!");
    ASSERT_GE(done, 0) << r.out;
    EXPECT_NE(screen.RowWith("Elapsed time: "), -1);
    if (c.live) {
      // The box is gone again; the cursor stands below the screen's text, shown.
      EXPECT_EQ(screen.RowWith("Creating index file"), -1);
      EXPECT_GT(screen.row, screen.RowWith("Elapsed time: "));
      EXPECT_TRUE(screen.cursor_shown);
      EXPECT_EQ(r.out.find("/INDEX farea.ndx"), std::string::npos);  // the summary is for mail
    } else {
      EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
      EXPECT_NE(screen.RowWith("/INDEX farea.ndx: 9 records, "), -1);
    }
  }
}

TEST_F(OperatorTest, ASignalDuringTheSqueezeLeavesQvextAsItWas) {
  // A record marked deleted, so that the squeeze has something to do.
  std::string text = File("QVEXT.TXT");
  text.insert(text.find('?', 1) + 1, "&DELETE ");
  testing::WriteFile(dir_ / "QVEXT.TXT", text);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    // On a terminal the squeeze waits three seconds for a key once the new
    // text is written: the signal comes in that wait.
    const auto start = Clock::now();
    bool sent = false;
    const PtyResult r = RunInPty({QUORVEL_BIN, "/XSQZ"}, dir_.path(), Terminal("xterm"), 25, 80,
                                 [&](pid_t pid, const std::string&) {
                                   if (Clock::now() - start < std::chrono::milliseconds(1000)) return false;
                                   sent = testing::FileExists(dir_ / "QVEXT.TMP");
                                   kill(pid, sig);
                                   return true;
                                 });
    EXPECT_TRUE(sent) << "QVEXT.TMP was not there to be removed";
    EXPECT_EQ(r.status, 128 + sig);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500));  // the wait was cut short
    EXPECT_EQ(File("QVEXT.TXT"), text);
    EXPECT_FALSE(testing::FileExists(dir_ / "QVEXT.TMP"));
    // The terminal is given back: colours reset, cursor shown, below the screen.
    const size_t reset = r.out.rfind("\x1b[0m\x1b[?25h");
    ASSERT_NE(reset, std::string::npos);
    Screen screen(25, 80);
    screen.Feed(r.out);
    EXPECT_TRUE(screen.cursor_shown);
    EXPECT_EQ(screen.row, 24);
    EXPECT_EQ(screen.col, 0);
  }
}

// Piped, as from cron: a stop signal in the middle of a long /ADD ends it
// between two lines, with every record the header counts on disk whole and
// QVEXT.TXT ending on a line end.
TEST_F(OperatorTest, ASignalDuringTheImportEndsItBetweenTwoLines) {
  std::string big;
  for (int i = 0; i < 200000; ++i) big += "F" + std::to_string(1000000 + i) + ".ZIP 1234 01-02-95 File " + std::to_string(i) + "\r\n";
  testing::WriteFile(dir_ / "dirs/GAMESCD.DIR", big);
  std::vector<std::string> argv = {"/usr/bin/timeout", "--preserve-status", "-s", "TERM", "0.4", QUORVEL_BIN, "/ADD"};
  const auto r = testing::Run(argv, dir_.path(), Drives());
  ASSERT_EQ(r.exit_code, 143) << "the run ended before the signal: make the DIR file longer\n" << r.out;
  const std::string dbf = File("quorvel.dbf");
  ASSERT_GT(dbf.size(), 32u);
  const uint32_t count = static_cast<unsigned char>(dbf[4]) | static_cast<unsigned char>(dbf[5]) << 8 |
                         static_cast<unsigned char>(dbf[6]) << 16 | static_cast<uint32_t>(static_cast<unsigned char>(dbf[7])) << 24;
  const size_t header = static_cast<unsigned char>(dbf[8]) | static_cast<unsigned char>(dbf[9]) << 8;
  const size_t reclen = static_cast<unsigned char>(dbf[10]) | static_cast<unsigned char>(dbf[11]) << 8;
  EXPECT_GT(count, 9u);
  EXPECT_LT(count, 200009u);
  EXPECT_GE(dbf.size(), header + count * reclen);
  EXPECT_LE(dbf.size(), header + count * reclen + 1);
  const std::string ext = File("QVEXT.TXT");
  if (!ext.empty()) {
    EXPECT_EQ(ext.substr(ext.size() - 2), "\r\n");
  }
  // The next run finds the board sound and carries on where this one stopped.
  const auto again = testing::Run({QUORVEL_BIN, "/ADD"}, dir_.path(), Drives());
  EXPECT_EQ(again.exit_code, 0) << again.err;
  // The demo board's 9 files came first; the stopped run added count - 9 of the listing.
  const uint32_t before = count - 9;
  EXPECT_NE(again.out.find("/ADD area 002-01 C:\\DIRS\\GAMESCD.DIR: " + std::to_string(200000 - before) + " added, " +
                           std::to_string(before) + " duplicates"),
            std::string::npos)
      << again.out.substr(again.out.find("/ADD area"));
}

// What cron mails for the demo board: the final screen without its empty
// frame rows, then the summary, byte for byte (times of a build masked).
TEST(CronMail, DemoBoardSummaries) {
  testing::TempDir dir;
  ASSERT_EQ(testing::Run({QVSETUP_BIN, "--demo", dir.path()}, dir.path()).exit_code, 0);
  // NO_FAKE_STAT: the files keep their real times (faketime would shift them
  // by the distance to the faked clock, a day off in the evening).
  const std::map<std::string, std::string> env = {
      {"QUORVEL_DRIVE_C", dir.path()}, {"QUORVEL_DRIVE_E", dir.path()}, {"NO_FAKE_STAT", "1"}};
  auto run = [&](const std::string& command) {
    auto r = testing::Run({"/usr/bin/faketime", "2026-12-24 10:30:00", QUORVEL_BIN, command}, dir.path(), env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return r.out;
  };
  EXPECT_EQ(run("/ADD"),
            " QUORVEL 1.0 FILE MGR.   Adding DIR files to the configured file areas  10:30\n"
            "Current Path=C:\\FILES\\SERVER\\\n"
            "Area #003-02  *Files on the CD server*\n"
            "Processing entry     1\n"
            "NETUTIL.ZIP       4096  2-02-95 Network utilities for the board\n"
            "Total files Added=     9\n"
            "Lines Processed     4\n"
            "DOOM19S.ZIP  2394245  12-15-94  Listed here too: a duplicate\n"
            "\n\n"
            "Processing Complete!!\n"
            "Adding contents of C:\\DIRS\\SERVER.DIR\n"
            "Nothing to process for C:\\DIRS\\ARCHIVES.DIR\n"
            "DOOM19S.ZIP Already exists, entry skipped!\n"
            "\n"
            "/ADD area 001-01 C:\\DIRS\\UPLOADS.DIR: 5 added, 1 duplicate, 1 listed but not on disk: MISSING.ZIP\n"
            "/ADD area 002-01 C:\\DIRS\\GAMESCD.DIR: 3 added, 0 duplicates\n"
            "/ADD area 003-02 C:\\DIRS\\SERVER.DIR: 1 added, 1 duplicate\n"
            "/ADD area 004-02: DIR file C:\\DIRS\\ARCHIVES.DIR (" + (dir / "dirs/ARCHIVES.DIR") + ") not found\n");

  std::string text = testing::ReadFile(dir / "QVEXT.TXT");
  text.insert(text.find('?', 1) + 1, "&DELETE ");
  testing::WriteFile(dir / "QVEXT.TXT", text);
  const std::string frame = "\u2551             \u2551 ";
  const std::string end = "\u2551            \u2551\n";
  EXPECT_EQ(run("/XSQZ"),
            " QVSQZ 2.2           Removes deleted records from QVEXT.TXT          \u2502  10:30\n" +
                frame + "\u221a Initializing System                             " + end +
                frame + "\u221a Squeezing Descriptions (on      4,     0 )      " + end +
                frame + "\u221a Verify QVEXT.BAK                                " + end +
                frame + "\u221a Copying QVEXT.BAK to QVEXT.TXT                  " + end +
                frame + " \u2502" + [] {
                  std::string bar;
                  for (int i = 0; i < 40; ++i) bar += "\u2588";
                  return bar;
                }() + "\u2502 100%  " + end +
                "        4 Descriptions \u2502         1 Deleted \u2502        394 Bytes for Descriptions\n"
                "Squeeze of Extended Description File complete!\n"
                "\n"
                "/XSQZ QVEXT.TXT: 3 records kept, 1 dropped; 394 bytes before, 237 after\n");

  std::string index = run("/INDEX");
  for (size_t at = 0; (at = index.find('.', at)) != std::string::npos; ++at) {
    size_t b = at, e = at + 1;
    while (b > 0 && std::isdigit(static_cast<unsigned char>(index[b - 1]))) --b;
    while (e < index.size() && std::isdigit(static_cast<unsigned char>(index[e]))) ++e;
    if (b < at && e == at + 3) {
      index.replace(b, e - b, "N");
      at = b;
    }
  }
  EXPECT_EQ(index,
            "\n"
            " Elapse Time: N RPS: N\n Elapse Time: N RPS: N\n Elapse Time: N RPS: N\n"
            " Elapse Time: N RPS: N\n Elapse Time: N RPS: N\n"
            "\n"
            "Processing Complete!!\n"
            "Elapsed time: N RPS: N\n"
            "\n"
            "/INDEX farea.ndx: 9 records, N s\n"
            "/INDEX fname.ndx: 9 records, N s\n"
            "/INDEX dlstat.ndx: 9 records, N s\n"
            "/INDEX putol.ndx: 9 records, N s\n"
            "/INDEX fararea.ndx: 4 records, N s\n"
            "/INDEX fileop.ndx: 0 records, N s\n"
            "/INDEX oparea.ndx: 0 records, N s\n");

  // With no drive mapped the DIR files are looked for under / and not
  // found: the mail says where, and the run failed.
  const auto unmapped = testing::Run({QUORVEL_BIN, "/ADD"}, dir.path(), {{"QUORVEL_DRIVE_C", ""}});
  EXPECT_EQ(unmapped.exit_code, 1);
  EXPECT_NE(unmapped.out.find("\n\n/ADD area 001-01: DIR file C:\\DIRS\\UPLOADS.DIR (/DIRS/UPLOADS.DIR) not found\n"),
            std::string::npos)
      << unmapped.out;
}

// An error line in a mail must say which board's file it is.
TEST_F(OperatorTest, ErrorLinesNameFilesByTheirFullPath) {
  struct Case {
    const char* file;
    std::function<void(const std::string&)> damage;
    const char* fault;
  };
  const Case cases[] = {
      {"fardata.dbf", [](const std::string& p) { std::filesystem::remove(p); }, ": open: No such file"},
      {"quorvel.dbf", [](const std::string& p) { std::filesystem::resize_file(p, 20); }, ": truncated header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = dir_ / c.file;
    const std::string keep = testing::ReadFile(path);
    c.damage(path);
    const auto r = testing::Run({QUORVEL_BIN, "/ADD"}, dir_.path(), Drives());
    EXPECT_EQ(r.exit_code, 1);
    const std::string full = std::filesystem::canonical(dir_.path()).string() + "/" + c.file;
    EXPECT_NE(r.err.find(": " + full + c.fault), std::string::npos) << r.err;
    testing::WriteFile(path, keep);
  }
}

// The live screen and Ctrl-C once in a real terminal: tmux runs the squeeze
// in an 80 x 25 window, the screen is read back while the squeeze waits for
// a key, Ctrl-C is typed, and the shell's next line must come below the
// drawn screen with the exit status of an interrupted run.
TEST_F(OperatorTest, LiveScreenAndCtrlCInTmux) {
  if (!testing::FileExists("/usr/bin/tmux")) GTEST_SKIP() << "tmux is not installed";
  std::string text = File("QVEXT.TXT");
  text.insert(text.find('?', 1) + 1, "&DELETE ");
  testing::WriteFile(dir_ / "QVEXT.TXT", text);
  const std::string sock = dir_ / "tmux.sock";
  const std::map<std::string, std::string> env = {{"LANG", "C.UTF-8"}, {"TMUX", ""}};
  auto tmux = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/tmux", "-S", sock});
    return testing::Run(args, dir_.path(), env);
  };
  const std::string command = "cd '" + dir_.path() + "' && QUORVEL_DRIVE_C='" + dir_.path() + "' QUORVEL_DRIVE_E='" +
                              dir_.path() + "' LANG=C.UTF-8 '" + QUORVEL_BIN + "' /XSQZ; echo EXIT=$?; sleep 60";
  auto started = tmux({"-f", "/dev/null", "new-session", "-d", "-x", "80", "-y", "25", "-s", "qv", command, ";",
                       "set-option", "-g", "status", "off"});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  struct Kill {
    std::function<void()> f;
    ~Kill() { f(); }
  } kill_server{[&] { tmux({"kill-server"}); }};
  auto screen = [&] { return tmux({"capture-pane", "-p", "-t", "qv"}).out; };
  auto wait_for = [&](const std::string& what) {
    const auto until = Clock::now() + std::chrono::seconds(10);
    std::string shown;
    while (Clock::now() < until) {
      shown = screen();
      if (shown.find(what) != std::string::npos) return shown;
      usleep(50 * 1000);
    }
    ADD_FAILURE() << "never shown: " << what << "\n" << shown;
    return shown;
  };
  const std::string live = wait_for("Verify QVEXT.BAK");
  EXPECT_EQ(live.rfind(" QVSQZ 2.2", 0), 0u) << live;  // the banner on the first row
  EXPECT_NE(live.find("║             ╔═══"), std::string::npos) << live;
  usleep(300 * 1000);  // the new text is written; the squeeze waits for a key
  ASSERT_TRUE(testing::FileExists(dir_ / "QVEXT.TMP"));
  tmux({"send-keys", "-t", "qv", "C-c"});
  const std::string after = wait_for("EXIT=");
  EXPECT_NE(after.find("EXIT=130"), std::string::npos) << after;
  // The line after the run starts on a row of its own below the screen: no
  // frame or bar around it.
  std::istringstream rows(after);
  std::string last;
  for (std::string row; std::getline(rows, row);) {
    if (row.find("EXIT=") != std::string::npos) last = row;
  }
  EXPECT_EQ(last, "EXIT=130");
  EXPECT_EQ(File("QVEXT.TXT"), text);
  EXPECT_FALSE(testing::FileExists(dir_ / "QVEXT.TMP"));
}

}  // namespace
}  // namespace quorvel
