// /INDEX through the real program: a board in C:\BBS whose seven index
// files are damaged before each run, a work directory D:\TMP, and Perl's
// XBase::Index reading back what was written.
#include "reindex/initndx.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "platform/env.h"
#include "setup/demo_board.h"
#include "testsupport/testsupport.h"
#include "workarea/workareas.h"
#include "xbase/value.h"

namespace quorvel::reindex {
namespace {

using quorvel::testing::ReadFile;
using quorvel::testing::Run;
using quorvel::testing::RunResult;
using quorvel::testing::Shell;
using quorvel::testing::TempDir;
using quorvel::testing::WriteFile;
using runtime::DateFromYmd;
using runtime::Value;

// Each case writes a small board to a temporary directory, overwrites its index files with junk,
// runs the built program as a separate process and judges it by exit status, printed lines and the
// files left behind. SetUp makes the board, Index starts the program with the drive letters mapped
// through environment variables, and ExpectFiles sorts the files into rebuilt ones, read through
// Peer, and untouched junk. A name's position here is its step number less one, and kAnnouncements
// keeps the same order, so the cases index both lists by step. Cases that loop call SetUp again,
// or a run would start from the previous run's good indexes.
const std::vector<std::string> kFiles = {"farea.ndx",   "fname.ndx",  "dlstat.ndx", "putol.ndx",
                                         "fararea.ndx", "fileop.ndx", "oparea.ndx"};
// An index the program must not touch is compared with this byte for byte, so even a partial
// overwrite fails the case.
const std::string kDamaged(1024, 'x');

// Key text as stored by a plain build, and the record numbers in key order.
const std::map<std::string, std::pair<std::string, std::string>> kExpected = {
    {"farea.ndx", {"arealvl+area_no+file_name", "4 3 2 1"}},
    {"fname.ndx", {"file_name", "2 4 3 1"}},
    {"dlstat.ndx", {"no_dlds", "3 1 2 4"}},
    {"putol.ndx", {"DTOS(putol)", "2 4 3 1"}},
    {"fararea.ndx", {"arealvl+fararea", "3 2 1"}},
    {"fileop.ndx", {"UPPER(opname)", "2 3 1"}},
    {"oparea.ndx", {"oparea", "2 1 3"}},
};

// Empty lines are dropped, so cases that count lines back from the end need not know where the
// program prints blank ones.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    // On a line of blanks find_last_not_of gives npos, which plus one wraps to 0, so the whole
    // line is erased and then skipped.
    l.erase(l.find_last_not_of(' ') + 1);
    if (!l.empty()) lines.push_back(l);
  }
  return lines;
}

// rfind with start position 0 can match only at the beginning of the line; the prefix further
// along does not count.
int Count(const std::vector<std::string>& lines, const std::string& prefix) {
  int n = 0;
  for (const std::string& l : lines) n += l.rfind(prefix, 0) == 0;
  return n;
}

class ReindexRunTest : public ::testing::Test {
 protected:
  // Also called by hand inside loops: it writes the tables and the junk again, but does not empty
  // the work directory.
  void SetUp() override {
    std::filesystem::create_directories(bbs_);
    std::filesystem::create_directories(tmp_);
    dispatch::BoardTables board;
    auto file = [](const char* level, const char* area, const char* name, double dl, int y, int m, int d) {
      dispatch::CatalogRecord r;
      r.level = level;
      r.area_no = area;
      r.file_name = name;
      r.no_dlds = dl;
      r.putol = DateFromYmd(y, m, d);
      r.date = r.putol;
      return r;
    };
    // Records 2 and 4 share the count 12 and the date, so the expected orders "3 1 2 4" and "2 4 3
    // 1" also require equal keys to come in record number order. Counts compared as text would put
    // 12 before 5.
    board.catalog = {file("02", "001", "ZETA.ZIP", 5, 1995, 3, 1), file("01", "002", "ALPHA.ZIP", 12, 1993, 1, 15),
                     file("01", "001", "MID.TXT", 0, 1994, 7, 4), file("01", "001", "BETA.ARJ", 12, 1993, 1, 15)};
    // Level is the second value and leads the key, giving 02001, 01003, 01001: the key order 3 2 1
    // is the reverse of the stored order.
    board.areas = {{"001", "02", "B.DIR", "C:\\B\\", "Two", false, false, ""},
                   {"003", "01", "C.DIR", "C:\\C\\", "Three", false, false, ""},
                   {"001", "01", "A.DIR", "C:\\A\\", "One", false, false, ""}};
    ASSERT_TRUE(dispatch::WriteBoardTables(bbs_, board).ok());
    runtime::WorkAreas wa(runtime::PosixEnv());
    ASSERT_TRUE(wa.Use(bbs_ + "/fileop.dbf").ok());
    // By name the order is 2 3 1 and by area 2 1 3, so one index written in place of the other is
    // noticed.
    for (auto [name, area] : {std::pair{"zed", "020"}, {"Alpha", "010"}, {"beta", "030"}}) {
      ASSERT_TRUE(wa.Append().ok());
      ASSERT_TRUE(wa.Put("OPNAME", Value(std::string(name))).ok());
      ASSERT_TRUE(wa.Put("OPAREA", Value(std::string(area))).ok());
    }
    // The program opens this table from another process, so the records must be out of this one
    // first.
    ASSERT_TRUE(wa.CloseAll().ok());
    for (const std::string& f : kFiles) WriteFile(bbs_ + "/" + f, kDamaged);
  }

  // C: becomes the temporary root and D: its subdirectory d, which makes C:\BBS the same place as
  // bbs_ and D:\TMP the same as tmp_. Both are set after the caller's map is taken, so a caller
  // can add drives but not redirect these two.
  RunResult Index(const std::vector<std::string>& switches, std::map<std::string, std::string> env = {}) {
    std::vector<std::string> argv = {QUORVEL_BIN};
    argv.insert(argv.end(), switches.begin(), switches.end());
    env["QUORVEL_DRIVE_C"] = root_.path();
    env["QUORVEL_DRIVE_D"] = root_ / "d";
    return quorvel::testing::Run(argv, bbs_, env);
  }

  // "key-text recno recno ..." as XBase::Index reads the file.
  std::string Peer(const std::string& path) {
    // The path is put between single quotes in a shell command, so it must not contain one itself.
    RunResult r = Shell(
        "perl -MXBase::Index -e 'my $i = XBase::Index->new($ARGV[0]) or die XBase::Index->errstr; "
        "$i->prepare_select; my @r; while (my ($k, $v) = $i->fetch) { push @r, $v } "
        "print join(\" \", $i->{key_string}, @r)' '" + path + "'");
    // An ASSERT cannot be used in a function that returns a value; after a failure the output is
    // still returned and the caller's comparison fails too.
    EXPECT_EQ(r.exit_code, 0) << path << ": " << r.err;
    return r.out;
  }

  // Each file either rebuilt (readable, in the right order, with the key
  // in parentheses or plain) or left as the damaged bytes.
  void ExpectFiles(const std::string& dir, const std::vector<std::string>& rebuilt, bool parenthesised) {
    // Walks all of kFiles and not just the rebuilt list, so an index rebuilt without being asked
    // for is caught as well.
    for (const std::string& f : kFiles) {
      SCOPED_TRACE(f);
      const std::string path = dir + "/" + f;
      if (std::find(rebuilt.begin(), rebuilt.end(), f) == rebuilt.end()) {
        EXPECT_EQ(ReadFile(path), kDamaged);
        continue;
      }
      const auto& [key, order] = kExpected.at(f);
      // For fname.ndx this is "(file_name) 2 4 3 1" or "file_name 2 4 3 1".
      EXPECT_EQ(Peer(path), (parenthesised ? "(" + key + ")" : key) + " " + order);
    }
  }

  bool TmpEmpty() const { return std::filesystem::is_empty(tmp_); }

  // Must stay declared before bbs_ and tmp_, whose initialisers read it; members are initialised
  // in declaration order.
  TempDir root_;
  const std::string bbs_ = root_ / "BBS";
  const std::string tmp_ = root_ / "d/TMP";
};

const std::vector<std::string> kAnnouncements = {
    "Creating AREA index            1 of 7", "Creating FILENAME index        2 of 7",
    "Creating download STATS index  3 of 7", "Creating ONLINE DATE index     4 of 7",
    "Creating AREA DEF. index       5 of 7", "Creating FILEOP DEF. index     6 of 7",
    "Creating FILEOP AREAS index    7 of 7",
};

TEST_F(ReindexRunTest, RebuildsTheChosenIndexesWithOrWithoutTheProgressDisplay) {
  struct Case {
    std::vector<std::string> switches;
    std::vector<int> steps;  // 1..7, the indexes rebuilt
    bool graph;
  };
  // Steps 5 to 7 are rebuilt whatever number is given: /2 adds only step 2 to them, and /5 adds
  // nothing.
  const Case cases[] = {
      {{"/INDEX"}, {1, 2, 3, 4, 5, 6, 7}, true},
      {{"/INDEX", "/NOGRAPH"}, {1, 2, 3, 4, 5, 6, 7}, false},
      {{"/index", "/2", "/nograph"}, {2, 5, 6, 7}, false},
      {{"/INDEX", "/5"}, {5, 6, 7}, true},
  };
  for (const Case& c : cases) {
    // The remainder keeps the index in range: a single switch gives 1 % 1 = 0, two or more give 1.
    SCOPED_TRACE(c.switches[1 % c.switches.size()] + " " + c.switches.back());
    SetUp();
    RunResult r = Index(c.switches);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> lines = SplitLines(r.out);
    std::vector<std::string> announced, rebuilt;
    for (int s : c.steps) rebuilt.push_back(kFiles[static_cast<size_t>(s - 1)]);
    // With the progress display on, no announcement may reach the output, so the expected list
    // stays empty.
    if (!c.graph) {
      for (int s : c.steps) announced.push_back(kAnnouncements[static_cast<size_t>(s - 1)]);
    }
    std::vector<std::string> seen;
    for (const std::string& l : lines) {
      if (l.rfind("Creating ", 0) == 0) seen.push_back(l);
    }
    EXPECT_EQ(seen, announced);
    int moved = 0;
    // Steps 6 and 7 print no elapsed line of their own: for steps 2, 5, 6 and 7 the expected count
    // is 2.
    for (int s : c.steps) moved += s <= 5;
    EXPECT_EQ(Count(lines, " Elapse Time: "), moved);
    EXPECT_EQ(Count(lines, "Copying "), 0);
    // The screen's last lines, then after an empty line one summary line per index.
    const size_t n = c.steps.size();
    // Guards the unsigned subtractions below, which would wrap on output that is too short.
    ASSERT_GE(lines.size(), n + 3);
    for (size_t i = 0; i < n; ++i) {
      const std::string& l = lines[lines.size() - n + i];
      EXPECT_EQ(l.rfind("/INDEX " + rebuilt[i] + ": ", 0), 0u) << l;
      EXPECT_NE(l.find(" records, "), std::string::npos) << l;
      EXPECT_EQ(l.substr(l.size() - 2), " s") << l;
    }
    EXPECT_EQ(lines[lines.size() - n - 2], "Processing Complete!!");
    EXPECT_EQ(lines[lines.size() - n - 1].rfind("Elapsed time: ", 0), 0u) << lines[lines.size() - n - 1];
    EXPECT_NE(lines[lines.size() - n - 1].find(" RPS: "), std::string::npos);
    // Whatever was drawn, the screen under it came back.
    EXPECT_EQ(r.out.find("Finished !"), std::string::npos) << r.out;
    // The display decides the stored key text too: a run with it stores the key in parentheses,
    // one without it stores it plain.
    ExpectFiles(bbs_, rebuilt, c.graph);
  }
}

TEST_F(ReindexRunTest, AWorkDirectoryIsEmptiedIntoTheCurrentOne) {
  for (bool graph : {true, false}) {
    SCOPED_TRACE(graph ? "graph" : "nograph");
    SetUp();
    std::vector<std::string> switches = {"/INDEX", "/W:D:\\TMP"};
    if (!graph) switches.push_back("/NOGRAPH");
    RunResult r = Index(switches);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> copying;
    for (const std::string& l : SplitLines(r.out)) {
      if (l.rfind("Copying ", 0) == 0) copying.push_back(l);
    }
    std::vector<std::string> expected;
    // Only the first five indexes are reported as copied, with or without the display, yet all
    // seven must end up rebuilt in the board's directory.
    for (int i = 0; i < 5; ++i) {
      expected.push_back("Copying D:\\TMP\\" + kFiles[static_cast<size_t>(i)] + " to C:\\BBS\\" +
                         kFiles[static_cast<size_t>(i)]);
    }
    EXPECT_EQ(copying, expected);
    EXPECT_TRUE(TmpEmpty());
    ExpectFiles(bbs_, kFiles, graph);
  }
}

TEST_F(ReindexRunTest, AWorkPathNamingTheCurrentDirectoryOtherwiseCopiesNothing) {
  for (const char* workpath : {"/W:E:\\", "/W:C:\\BBS\\.\\"}) {
    SCOPED_TRACE(workpath);
    SetUp();
    RunResult r = Index({"/INDEX", "/NOGRAPH", workpath}, {{"QUORVEL_DRIVE_E", bbs_}});
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
    EXPECT_EQ(Count(SplitLines(r.out), "Copying "), 0);
    EXPECT_EQ(Count(SplitLines(r.out), " Elapse Time: "), 5);
    ExpectFiles(bbs_, kFiles, false);
  }
}

TEST_F(ReindexRunTest, AFailedCopyKeepsTheWorkCopyAndEndsWithStatusOne) {
  // Makes the old index read-only, so that this one copy fails while the others can go through.
  ASSERT_EQ(chmod((bbs_ + "/fname.ndx").c_str(), 0444), 0);
  RunResult r = Index({"/INDEX", "/NOGRAPH", "/W:D:\\TMP"});
  EXPECT_EQ(r.exit_code, 1);
  std::vector<std::string> lines = SplitLines(r.out);
  EXPECT_EQ(Count(lines, "Could not copy D:\\TMP\\fname.ndx to C:\\BBS\\fname.ndx"), 1) << r.out;
  // One failed copy does not stop the run: the later steps still finish, and only the exit status
  // tells of it.
  EXPECT_EQ(Count(lines, "Processing Complete!!"), 1);
  // The new index waits in the work directory; the rest were moved.
  EXPECT_EQ(Peer(tmp_ + "/fname.ndx"), "file_name 2 4 3 1");
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(tmp_)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"fname.ndx"});
  std::vector<std::string> moved = kFiles;
  // Position 1 is fname.ndx; ExpectFiles then demands the old junk there and rebuilt indexes
  // elsewhere.
  moved.erase(moved.begin() + 1);
  ExpectFiles(bbs_, moved, false);
  EXPECT_EQ(ReadFile(bbs_ + "/fname.ndx"), kDamaged);
}

TEST_F(ReindexRunTest, ABuildThatCannotBeWrittenLeavesTheOldIndexAndEndsWithStatusOne) {
  // SetUp never creates D:\MISSING, so the first build already fails and its file is the one named
  // in the error output.
  RunResult r = Index({"/INDEX", "/NOGRAPH", "/W:D:\\MISSING"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("farea.ndx"), std::string::npos) << r.err;
  // Steps 6 and 7 are checked as well, so the run may not carry on to them after the failure.
  for (const std::string& f : kFiles) EXPECT_EQ(ReadFile(bbs_ + "/" + f), kDamaged) << f;
}

}  // namespace
}  // namespace quorvel::reindex
