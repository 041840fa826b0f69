// /SCAN end to end: the real program on the demo board and on small boards
// of the tests' own, then /ADD on what it wrote.
#include "scan/qvscan.h"

#include <gtest/gtest.h>
#include <ctype.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "console/console.h"
#include "platform/env.h"
#include "session/run_files.h"
#include "session/runtime_error.h"
#include "session/session.h"
#include "setup/demo_board.h"
#include "testsupport/testsupport.h"
#include "workarea/workareas.h"
#include "xbase/value.h"

namespace quorvel::scan {
namespace {

using testing::ReadFile;
using testing::WriteFile;

testing::RunResult Quorvel(const std::string& board, const std::vector<std::string>& args,
                           std::map<std::string, std::string> env = {}) {
  std::vector<std::string> argv = {"/usr/bin/timeout", "60", "faketime", "2024-03-07 10:30:00", QUORVEL_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  env.insert({{"QUORVEL_DRIVE_C", board}, {"TZ", "UTC"}, {"NO_FAKE_STAT", "1"}});
  return testing::Run(argv, board, env);
}

// FILE_NAME (trimmed) -> DESCRIP (trimmed) of the catalogue records of one area.
std::map<std::string, std::string> CatalogOfArea(const std::string& board, const std::string& area_no) {
  std::map<std::string, std::string> out;
  std::unique_ptr<runtime::Env> env = runtime::NewPosixEnv();
  runtime::WorkAreas wa(env.get());
  wa.Select(1);
  EXPECT_TRUE(wa.Use(board + "/quorvel.dbf").ok());
  for (int32_t r = 1; r <= wa.RecCount(); ++r) {
    EXPECT_TRUE(wa.Goto(r).ok());
    runtime::Value area, name, desc;
    EXPECT_TRUE(wa.Get("AREA_NO", &area).ok() && wa.Get("FILE_NAME", &name).ok() &&
                wa.Get("DESCRIP", &desc).ok());
    const auto trim = [](std::string s) { return s.substr(0, s.find_last_not_of(' ') + 1); };
    if (runtime::AsString(area) == area_no)
      out[trim(runtime::AsString(name))] = trim(runtime::AsString(desc));
  }
  EXPECT_TRUE(wa.CloseAll().ok());
  return out;
}

// /SCAN run in this process on a board, as the program runs it there: the
// board's directory current and drive C:, a console of cells, the summary
// kept for the test to read.
class InProcess {
 public:
  explicit InProcess(const std::string& board) : console_(&terminal_) {
    EXPECT_NE(getcwd(cwd_, sizeof cwd_), nullptr);
    EXPECT_EQ(chdir(board.c_str()), 0);
    setenv("QUORVEL_DRIVE_C", board.c_str(), 1);
    runtime::SetTheConsole(&console_);
    runtime::ClearSummary();
  }
  ~InProcess() {
    runtime::SetDefaultEnv(nullptr);
    runtime::ClearSummary();
    runtime::SetTheConsole(nullptr);
    unsetenv("QUORVEL_DRIVE_C");
    EXPECT_EQ(chdir(cwd_), 0);
  }
  InProcess(const InProcess&) = delete;
  InProcess& operator=(const InProcess&) = delete;
  runtime::Console& console() { return console_; }
  bool Said(const std::string& line) const {
    const std::vector<std::string>& lines = runtime::SummaryLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

 private:
  char cwd_[4096];
  runtime::NullTerminal terminal_;
  runtime::Console console_;
};

TEST(ScanDemoBoardTest, ScanThenAddTakesEachDescriptionAsMeant) {
  testing::TempDir dir;
  const std::string board = dir / "board";
  ASSERT_EQ(dispatch::MakeDemoBoard(board), 0);
  const std::string uploads = ReadFile(board + "/dirs/UPLOADS.DIR");
  const std::string server = ReadFile(board + "/dirs/SERVER.DIR");

  // /DRY shows the lines and writes nothing.
  testing::RunResult r = Quorvel(board, {"/SCAN", "/DRY"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("C:\\DIRS\\ARCHIVES.DIR: MULTI.ZIP           453  04-01-96  Multi-user game - v2"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(testing::FileExists(board + "/dirs/ARCHIVES.DIR"));

  r = Quorvel(board, {"/SCAN"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("Processing Complete!!"), std::string::npos);
  // The areas whose DIR files list all their files are left alone; the
  // CD area is not looked at.
  EXPECT_EQ(ReadFile(board + "/dirs/UPLOADS.DIR"), uploads);
  EXPECT_EQ(ReadFile(board + "/dirs/SERVER.DIR"), server);
  const std::string archives = ReadFile(board + "/dirs/ARCHIVES.DIR");
  EXPECT_EQ(archives,
            "BESTTOOL.ZIP        468  04-01-96  '' Joe's 'best' tool\r\n"
            "| | bars, ! bangs and ; semicolons\r\n"
            "| * stars too\r\n"
            "BROKEN.ZIP          700  04-02-96\r\n"
            "MULTI.ZIP           453  04-01-96  Multi-user game - v2\r\n"
            "| for 1/2/4 players\r\n"
            "NEWVER.ZIP          423  04-01-96  . v1.2 of the tool\r\n"
            "NODESC.ZIP          426  04-01-96\r\n"
            "SDIONLY.ZIP         423  04-01-96  Described the other way\r\n"
            "TCPIP.ZIP           433  04-01-96  TCP/IP stack for DOS/Windows\r\n");

  r = Quorvel(board, {"/ADD"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::map<std::string, std::string> expected = {
      {"BESTTOOL.ZIP", "Joe's 'best' tool"},
      {"BROKEN.ZIP", ""},
      {"MULTI.ZIP", "Multi-user game - v2"},
      {"NEWVER.ZIP", "v1.2 of the tool"},
      {"NODESC.ZIP", ""},
      {"SDIONLY.ZIP", "Described the other way"},
      {"TCPIP.ZIP", "TCP/IP stack for DOS/Windows"},
  };
  EXPECT_EQ(CatalogOfArea(board, "004"), expected);
  const std::string ext = ReadFile(board + "/QVEXT.TXT");
  EXPECT_NE(ext.find("?BESTTOOL.ZIP?Joe's 'best' tool | bars, ! bangs and ; semicolons * stars too\r\n"
                     "?MULTI.ZIP?Multi-user game - v2 for 1/2/4 players\r\n"),
            std::string::npos)
      << ext;

  // Everything is listed now: a second scan adds nothing.
  r = Quorvel(board, {"/SCAN"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFile(board + "/dirs/ARCHIVES.DIR"), archives);
}

// Without libarchive (a library that is not there, or one without its
// functions) every file still gets its entry, only without a description,
// and the summary says once why; the run ends with status 1. A path in the
// variable is refused, even to the real library.
TEST(ScanWithoutLibarchiveTest, WritesEveryEntryWithoutDescriptions) {
  for (const char* soname :
       {"libquorvel-no-such-library.so.0", "libm.so.6", "/lib/x86_64-linux-gnu/libarchive.so.13"}) {
    SCOPED_TRACE(soname);
    testing::TempDir dir;
    const std::string board = dir / "board";
    ASSERT_EQ(dispatch::MakeDemoBoard(board), 0);
    const testing::RunResult r = Quorvel(board, {"/SCAN"}, {{"QUORVEL_LIBARCHIVE", soname}});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(ReadFile(board + "/dirs/ARCHIVES.DIR"),
              "BESTTOOL.ZIP        468  04-01-96\r\n"
              "BROKEN.ZIP          700  04-02-96\r\n"
              "MULTI.ZIP           453  04-01-96\r\n"
              "NEWVER.ZIP          423  04-01-96\r\n"
              "NODESC.ZIP          426  04-01-96\r\n"
              "SDIONLY.ZIP         423  04-01-96\r\n"
              "TCPIP.ZIP           433  04-01-96\r\n");
    const std::string said = "/SCAN libarchive could not be loaded: ";
    const size_t at = r.out.find(said);
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(said, at + 1), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("; no archive's description was read\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("ARCHIVES.DIR: entries appended 7, descriptions found 0, archives not read 7"),
              std::string::npos)
        << r.out;
  }
}

class ScanBoardTest : public ::testing::Test {
 protected:
  // Area 001 on disk with its DIR file in the data directory, a CD area and
  // a "000" area whose directories hold new files too.
  void SetUp() override {
    board_ = dir_.path();
    for (const char* sub : {"/one", "/cd", "/top", "/one/subdir"})
      ASSERT_EQ(mkdir((board_ + sub).c_str(), 0755), 0);
    dispatch::BoardTables t;
    t.qpath = "C:\\QV\\";
    t.areas = {{"001", "01", "ONE.DIR", "C:\\ONE\\", "One", false, false, ""},
               {"002", "01", "CD.DIR", "C:\\CD\\", "CD", true, false, ""},
               {"000", "01", "TOP.DIR", "C:\\TOP\\", "Top", false, false, ""}};
    ASSERT_TRUE(dispatch::WriteBoardTables(board_, t).ok());
    WriteFile(board_ + "/QVEXT.TXT", "");
    for (const char* f : {"/cd/NEW.ZIP", "/top/NEW.ZIP"}) WriteFile(board_ + f, "x");
  }
  testing::TempDir dir_;
  std::string board_;
};

TEST_F(ScanBoardTest, AppendsOnlyWhatTheDirFileDoesNotNameAndKeepsTheRest) {
  const std::string old_text =
      "; kept as it is\r\n"
      "listed.zip 1 01-01-90 named in lower case\r\n"
      "*HIDDEN.ZIP 1 01-01-90 an invisible entry names its file\r\n"
      "C:\\SOMEWHERE\\DEEP\\PATHED.ZIP 1 01-01-90 a first word with a directory\r\n"
      "| a continuation line names nothing: CONT.ZIP\r\n"
      "LAST.ZIP 1 01-01-90 no line end";
  WriteFile(board_ + "/ONE.DIR", old_text);
  ASSERT_EQ(chmod((board_ + "/ONE.DIR").c_str(), 0640), 0);
  for (const char* f : {"LISTED.ZIP", "hidden.zip", "PATHED.ZIP", "CONT.ZIP", "LAST.ZIP", "b.txt", "A.TXT",
                        ".dotfile", "ONE.DIR", "quorvel.dbf", "fname.ndx", "QVEXT.TXT", "MAST.INX",
                        "01001.INX", "two words.zip", "muchtoolongname.zip"}) {
    WriteFile(board_ + "/one/" + f, "data");
    testing::SetMTime(board_ + "/one/" + f, 1999, 12, 31);
  }

  const testing::RunResult r = Quorvel(board_, {"/SCAN"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFile(board_ + "/ONE.DIR"), old_text +
                                               "\r\n"
                                               "A.TXT                 4  12-31-99\r\n"
                                               "b.txt                 4  12-31-99\r\n"
                                               "CONT.ZIP              4  12-31-99\r\n");
  struct stat st;
  ASSERT_EQ(stat((board_ + "/ONE.DIR").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_FALSE(testing::FileExists(board_ + "/CD.DIR"));
  EXPECT_FALSE(testing::FileExists(board_ + "/TOP.DIR"));
  EXPECT_FALSE(testing::FileExists(board_ + "/QVSCAN.$$$"));
}

TEST_F(ScanBoardTest, AFailureLeavesTheDirFileAsItWasAndEndsWithStatus1) {
  const std::string old_text = "LISTED.ZIP 1 01-01-90 listed\r\n";
  WriteFile(board_ + "/ONE.DIR", old_text);
  WriteFile(board_ + "/one/NEW.TXT", "new");
  const std::string dirfile = board_ + "/ONE.DIR";

  // Read-only (the DOS attribute, whoever runs it).
  ASSERT_EQ(chmod(dirfile.c_str(), 0444), 0);
  testing::RunResult r = Quorvel(board_, {"/SCAN"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_EQ(ReadFile(dirfile), old_text);
  ASSERT_EQ(chmod(dirfile.c_str(), 0644), 0);

  // The temporary file cannot be made.
  ASSERT_EQ(mkdir((board_ + "/QVSCAN.$$$").c_str(), 0755), 0);
  r = Quorvel(board_, {"/SCAN"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_EQ(ReadFile(dirfile), old_text);
  ASSERT_EQ(rmdir((board_ + "/QVSCAN.$$$").c_str()), 0);

  // The area's directory is gone.
  ASSERT_EQ(rename((board_ + "/one").c_str(), (board_ + "/gone").c_str()), 0);
  r = Quorvel(board_, {"/SCAN"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_EQ(ReadFile(dirfile), old_text);
  ASSERT_EQ(rename((board_ + "/gone").c_str(), (board_ + "/one").c_str()), 0);

  r = Quorvel(board_, {"/SCAN"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(ReadFile(dirfile).find("NEW.TXT"), std::string::npos);
}

// A DIR file read in blocks: lines across the blocks' ends, and a line
// longer than /ADD reads at a time, whose rest /ADD takes for a line of its
// own (here one naming CUT.ZIP), are seen as /ADD sees them.
TEST_F(ScanBoardTest, ALongDirFileIsReadAsAddReadsIt) {
  std::string old_text;
  for (int i = 0; i < 5000; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "F%05d.ZIP  1  01-01-90  File number %d\r\n", i, i);
    old_text += line;
    if (i % 100 == 0) WriteFile(board_ + "/one/" + (line + std::string()).substr(0, 10), "data");
    if (i == 2000)
      old_text +=
          "LONG.ZIP 1 01-01-90 " + std::string(235, 'x') + "CUT.ZIP 1 01-01-90 the rest\r\n";
  }
  WriteFile(board_ + "/ONE.DIR", old_text);
  for (const char* f : {"LONG.ZIP", "CUT.ZIP", "NEW.ZIP", "f04999.zip"})
    WriteFile(board_ + "/one/" + f, "data");
  testing::SetMTime(board_ + "/one/NEW.ZIP", 1999, 12, 31);
  const testing::RunResult r = Quorvel(board_, {"/SCAN"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFile(board_ + "/ONE.DIR"), old_text + "NEW.ZIP               4  12-31-99\r\n");
}

// However little the sorts keep in memory (here so little that the
// directory and the DIR file's names both go to runs in the temporary
// file), the DIR file comes out the same: the new files in name order
// ignoring case, one of names that differ only in case, none that the DIR
// file names in any case, none that do not fit.
TEST_F(ScanBoardTest, SortsInRunsGiveTheSameDirFileAsInMemory) {
  std::mt19937 rng(11);
  const auto mixed_case = [&](std::string n) {
    for (char& c : n) {
      if (rng() % 2) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      else c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return n;
  };
  const auto upper = [](std::string n) {
    for (char& c : n) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return n;
  };
  std::set<std::string> on_disk, listed;
  std::string old_text;
  for (int i = 0; i < 3000; ++i) {
    std::string n = mixed_case("f" + std::to_string(rng() % 2000) + (i % 2 ? ".txt" : ".bin"));
    if (i % 40 == 0) n = "a_name_too_long_" + std::to_string(i) + ".txt";
    on_disk.insert(n);
    if (i % 3 == 0) {
      listed.insert(upper(n));
      old_text += mixed_case(n) + " 1 01-01-90 listed\r\n";
    }
  }
  for (const std::string& n : on_disk) WriteFile(board_ + "/one/" + n, "data");
  std::vector<std::string> sorted(on_disk.begin(), on_disk.end());
  std::sort(sorted.begin(), sorted.end(), [&](const std::string& a, const std::string& b) {
    return upper(a) != upper(b) ? upper(a) < upper(b) : a < b;
  });
  std::vector<std::string> want;
  std::string last;
  for (const std::string& n : sorted) {
    if (listed.count(upper(n)) != 0 || n.size() > 12 || upper(n) == last) continue;
    last = upper(n);
    want.push_back(n);
  }

  const std::string dirfile = board_ + "/ONE.DIR";
  std::string text[2];
  std::vector<std::string> summary[2];
  for (int small = 0; small < 2; ++small) {
    WriteFile(dirfile, old_text);
    InProcess run(board_);
    ScanOptions options;
    options.screen = false;
    if (small) options.sort_memory_bytes = 8 * 1024;
    EXPECT_TRUE(RunScan(options));
    EXPECT_FALSE(runtime::FailureNoted());
    text[small] = ReadFile(dirfile);
    summary[small] = runtime::SummaryLines();
  }
  EXPECT_EQ(text[1], text[0]);
  EXPECT_EQ(summary[1], summary[0]);
  ASSERT_TRUE(text[0].starts_with(old_text));
  std::vector<std::string> got;
  std::istringstream added(text[0].substr(old_text.size()));
  for (std::string line; std::getline(added, line);) got.push_back(line.substr(0, line.find(' ')));
  EXPECT_EQ(got, want);
  std::vector<std::string> unfit;
  for (const std::string& n : on_disk) {
    if (n.size() > 12 && listed.count(upper(n)) == 0) unfit.push_back(n);
  }
  ASSERT_GT(unfit.size(), 5u);
  std::string shown;
  for (size_t i = 0; i < 5; ++i) shown += (i ? ", " : "") + unfit[i];
  EXPECT_EQ(summary[0].back(), "/SCAN area 001-01: left out, names that do not fit a DIR file: " + shown + " and " +
                                   std::to_string(unfit.size() - 5) + " more");
  EXPECT_FALSE(testing::FileExists(board_ + "/QVSCANS.$$$"));
}

// The sorts' temporary file, whose reads fail.
class UnreadableFile : public runtime::RandomFile {
 public:
  explicit UnreadableFile(std::unique_ptr<runtime::RandomFile> f) : f_(std::move(f)) {}
  runtime::Status ReadAt(uint64_t, size_t, char*, size_t*) override {
    return runtime::Status::IOError("read failed");
  }
  runtime::Status WriteAt(uint64_t o, const char* b, size_t n) override { return f_->WriteAt(o, b, n); }
  runtime::Status Size(uint64_t* s) override { return f_->Size(s); }
  runtime::Status Truncate(uint64_t s) override { return f_->Truncate(s); }
  runtime::Status Sync() override { return f_->Sync(); }
  runtime::Status Close() override { return f_->Close(); }
  const std::string& name() const override { return f_->name(); }

 private:
  std::unique_ptr<runtime::RandomFile> f_;
};

class UnreadableSpill : public runtime::EnvWrapper {
 public:
  UnreadableSpill() : EnvWrapper(runtime::PosixEnv()) {}
  runtime::Status CreateRandom(std::string_view n, std::unique_ptr<runtime::RandomFile>* o) override {
    const runtime::Status s = EnvWrapper::CreateRandom(n, o);
    if (s.ok() && n.ends_with("QVSCANS.$$$")) *o = std::make_unique<UnreadableFile>(std::move(*o));
    return s;
  }
};

// Sorted runs that cannot be read back are no end of the files: nothing is
// appended (names the DIR file has could pass for new ones), the DIR file
// stays as it was and the run ends with status 1.
TEST_F(ScanBoardTest, SortsThatCannotBeReadBackLeaveTheDirFileAsItWas) {
  const std::string old_text = "NEW001.TXT 1 01-01-90 listed\r\n";
  const std::string dirfile = board_ + "/ONE.DIR";
  WriteFile(dirfile, old_text);
  for (int i = 0; i < 500; ++i) WriteFile(board_ + "/one/NEW" + std::to_string(1000 + i) + ".TXT", "new");
  // Names too long for a DIR file, sorted apart: their runs fail too.
  for (int i = 0; i < 100; ++i) WriteFile(board_ + "/one/a_name_too_long_" + std::to_string(i) + ".txt", "new");
  InProcess run(board_);
  UnreadableSpill env;
  runtime::SetDefaultEnv(&env);
  ScanOptions options;
  options.screen = false;
  options.sort_memory_bytes = 8 * 1024;
  EXPECT_TRUE(RunScan(options));
  runtime::SetDefaultEnv(nullptr);
  EXPECT_TRUE(runtime::FailureNoted());
  EXPECT_EQ(ReadFile(dirfile), old_text);
  EXPECT_FALSE(testing::FileExists(board_ + "/QVSCAN.$$$"));
  EXPECT_FALSE(testing::FileExists(board_ + "/QVSCANS.$$$"));
  const std::vector<std::string>& said = runtime::SummaryLines();
  ASSERT_EQ(said.size(), 2u);
  EXPECT_TRUE(said[0].starts_with("/SCAN ONE.DIR: cannot be compared with the directory (")) << said[0];
  EXPECT_TRUE(said[1].ends_with("; NOT WRITTEN, the DIR file is left as it was")) << said[1];
}

// A wrapper that appends a line to the DIR file when /SCAN creates or
// opens the file named when, as another program might while the scan runs.
class AppendWhileScanned : public runtime::EnvWrapper {
 public:
  AppendWhileScanned(runtime::Env* target, std::string dir_file, std::string when)
      : EnvWrapper(target), dir_file_(std::move(dir_file)), when_(std::move(when)) {}
  runtime::Handle DosCreate(std::string_view n, int a) override {
    Meanwhile(n);
    return EnvWrapper::DosCreate(n, a);
  }
  runtime::Status OpenRandom(std::string_view n, bool w, std::unique_ptr<runtime::RandomFile>* o) override {
    Meanwhile(n);
    return EnvWrapper::OpenRandom(n, w, o);
  }

 private:
  void Meanwhile(std::string_view name) {
    if (name.ends_with(when_))
      WriteFile(dir_file_, ReadFile(dir_file_) + "OTHER.ZIP 1 01-01-90 added meanwhile\r\n");
  }
  std::string dir_file_, when_;
};

// A DIR file changed between the scan's reading of it and its replacement
// is left as it then is: nothing of it lost, nothing appended twice.
TEST_F(ScanBoardTest, ADirFileChangedWhileScannedIsLeftAlone) {
  const std::string old_text = "LISTED.ZIP 1 01-01-90 listed\r\n";
  const std::string dirfile = board_ + "/ONE.DIR";
  WriteFile(dirfile, old_text);
  WriteFile(board_ + "/one/NEW.TXT", "new");
  WriteFile(board_ + "/one/ZZ.ZIP", "not really");
  // Before the old bytes are copied, and after, while the new lines are
  // being made (the last file's archive is opened).
  for (const char* when : {"QVSCAN.$$$", "ZZ.ZIP"}) {
    SCOPED_TRACE(when);
    WriteFile(dirfile, old_text);
    InProcess run(board_);
    AppendWhileScanned env(runtime::PosixEnv(), dirfile, when);
    runtime::SetDefaultEnv(&env);
    ScanOptions options;
    options.screen = false;
    EXPECT_TRUE(RunScan(options));
    runtime::SetDefaultEnv(nullptr);
    EXPECT_TRUE(runtime::FailureNoted());
    EXPECT_EQ(ReadFile(dirfile), old_text + "OTHER.ZIP 1 01-01-90 added meanwhile\r\n");
    EXPECT_FALSE(testing::FileExists(board_ + "/QVSCAN.$$$"));
    EXPECT_TRUE(run.Said("/SCAN ONE.DIR: changed while it was scanned, left as it was"))
        << ::testing::PrintToString(runtime::SummaryLines());
  }
}

// In the process, where the summary for cron mail can be read.
TEST(ScanSummaryTest, NamesCountsAndTheArchivesThatCouldNotBeRead) {
  testing::TempDir dir;
  ASSERT_EQ(dispatch::MakeDemoBoard(dir.path()), 0);
  InProcess run(dir.path());
  runtime::Console& console = run.console();
  WriteFile(dir / "files/archives/two words.zip", "x");

  EXPECT_TRUE(RunScan(ScanOptions()));
  const std::vector<std::string> expected = {
      "/SCAN area 001-01 C:\\DIRS\\UPLOADS.DIR: entries appended 0, descriptions found 0, archives not read "
      "0",
      "/SCAN area 003-02 C:\\DIRS\\SERVER.DIR: entries appended 0, descriptions found 0, archives not read 0",
      "/SCAN C:\\FILES\\ARCHIVES\\BROKEN.ZIP: damaged or not readable (not an archive this program reads)",
      "/SCAN area 004-02 C:\\DIRS\\ARCHIVES.DIR: entries appended 7, descriptions found 5, archives not read "
      "1",
      "/SCAN area 004-02: left out, names that do not fit a DIR file: two words.zip",
  };
  EXPECT_EQ(runtime::SummaryLines(), expected);
  EXPECT_TRUE(testing::FileExists(dir / "dirs/ARCHIVES.DIR"));
  // The screen as the other commands draw theirs.
  const auto row = [&](int r) {
    const std::string s = console.RowText(r);
    return s.substr(0, s.find_last_not_of(' ') + 1);
  };
  EXPECT_EQ(row(0).substr(0, 72), " QUORVEL 1.0 FILE MGR.       Scanning the file areas for new files      ");
  EXPECT_EQ(row(0).size(), 77u);
  EXPECT_EQ(row(1), "Current Path=C:\\FILES\\ARCHIVES\\");
  EXPECT_EQ(row(2), "Area #004-02  *Archives with descriptions*");
  EXPECT_EQ(row(3), "Files in the areas     16");
  EXPECT_EQ(row(5), "New entries             7");
  EXPECT_EQ(row(6), "Descriptions found      5");
  EXPECT_EQ(row(7), "Archives not read       1");
  EXPECT_EQ(row(10), "Processing Complete!!");
}

}  // namespace
}  // namespace quorvel::scan
