// /ADD dying at every point: after each change it makes to a file, the run
// is cut off (and, in a second trial, the disk also loses what was not
// synced); the next run must find a consistent board and, once it has
// done its own /ADD, the same board one clean run leaves.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "catalog/board_testing.h"
#include "console/console.h"
#include "import/qvadd_run.h"
#include "import/qvadd_testing.h"
#include "platform/fault_env.h"
#include "session/runtime_error.h"
#include "session/session.h"
#include "setup/demo_board.h"
#include "testsupport/testsupport.h"

namespace quorvel::import {
namespace {

using quorvel::testing::TempDir;
using quorvel::testing::WriteFile;

std::string Crlf(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\r\n";
  return s;
}

// Two CD areas (nothing is looked up on disk): new files with and without
// continuation lines, a duplicate, an invisible entry, and a record in
// QVEXT.TXT that stays open across the end of the first DIR file.
void MakeBoard(const std::string& dir) {
  dispatch::BoardTables t;
  t.qpath = "C:\\QV\\";
  t.areas.push_back({"001", "01", "AREA1.DIR", "C:\\FILES\\", "First", true, false, ""});
  t.areas.push_back({"002", "01", "AREA2.DIR", "C:\\FILES\\", "Second", true, false, ""});
  dispatch::CatalogRecord old;
  old.area_no = "001";
  old.level = "01";
  old.file_name = "OLD.ZIP";
  old.size = 10;
  old.descrip = "Old one";
  old.xend = true;
  t.catalog.push_back(old);
  ASSERT_TRUE(dispatch::WriteBoardTables(dir, t).ok());
  WriteFile(dir + "/QVEXT.TXT", "?OLD.ZIP?Old one and more\r\n");
  WriteFile(dir + "/AREA1.DIR", Crlf({"A1.ZIP   1000  01-15-93  First file", "| more about the first",
                                      "| and more", "A2.ZIP   2000  02-15-93  Second file",
                                      "OLD.ZIP  3000  03-15-93  Already there", "| dropped",
                                      "*A3.ZIP  4000  04-15-93  Invisible one", "| hidden text"}));
  WriteFile(dir + "/AREA2.DIR", Crlf({"| still the third", "B1.ZIP  5000  05-15-93  B one",
                                      "B2.ZIP  6000  06-15-93  B two", "| b two more"}));
}

TEST(AddCrash, EveryCrashPointLeavesWholeEntriesAndTheNextRunFinishesTheJob) {
  // Committing after every entry and only at the end: the two ends of
  // what a run can lose.
  for (int interval_ms : {0, 60000}) {
    SCOPED_TRACE("commit interval " + std::to_string(interval_ms) + " ms");
    TempDir fixture, scratch(true);
    MakeBoard(fixture.path());
    auto run = [interval_ms](const std::function<void(int)>& end) {
      static runtime::NullTerminal term;
      static runtime::Console console(&term);
      runtime::SetTheConsole(&console);
      runtime::SetExitHook(end);
      AddOptions o;
      o.commit_interval = std::chrono::milliseconds(interval_ms);
      RunAdd(o);
      end(0);
    };
    int trials = 0;
    EXPECT_EQ(dispatch::testing::CrashAfterEveryChange(fixture.path(), scratch.path(), run, nullptr, &trials), "");
    std::printf("crash trials: %d\n", trials);
    EXPECT_GT(trials, 40);
  }
}

// A write to QVEXT.TXT alone failing (not the disk filling up for every
// file): the run must not go on and commit a record cut short.
TEST(AddCrash, AFailedWriteToTheTextEndsTheRunAndTheNextRunTakesItsEntryBack) {
  TempDir fixture(true);
  MakeBoard(fixture.path());
  auto run = [](runtime::FaultEnv* fault, const std::function<void(int)>& end) {
    static runtime::NullTerminal term;
    static runtime::Console console(&term);
    runtime::SetTheConsole(&console);
    runtime::SetDefaultEnv(fault);
    runtime::SetExitHook(end);
    AddOptions o;
    o.commit_interval = std::chrono::milliseconds(0);
    o.dup_log = false;  // every DosWrite is one to QVEXT.TXT
    RunAdd(o);
    end(0);
  };
  // How many writes a clean run makes (its text is held between commits):
  // each of them fails in one trial.
  const std::string clean = fixture / "clean";
  std::filesystem::create_directory(clean);
  for (const auto& e : std::filesystem::directory_iterator(fixture.path())) {
    if (e.is_regular_file()) std::filesystem::copy(e.path(), clean + "/" + e.path().filename().string());
  }
  const int writes = dispatch::testing::InChild(clean, [&] {
    runtime::FaultEnv counting;
    run(&counting, [&](int s) { _exit(s == 0 ? counting.dos_writes() : 100); });
  });
  EXPECT_GE(writes, 3);
  EXPECT_LT(writes, 100);
  for (int nth = 1; nth <= writes && writes < 100; ++nth) {
    SCOPED_TRACE("failing DosWrite " + std::to_string(nth));
    const std::string dir = fixture / ("run" + std::to_string(nth));
    std::filesystem::create_directory(dir);
    for (const auto& e : std::filesystem::directory_iterator(fixture.path())) {
      if (e.is_regular_file()) std::filesystem::copy(e.path(), dir + "/" + e.path().filename().string());
    }
    const int status = dispatch::testing::InChild(dir, [&] {
      runtime::FaultEnv fault;
      fault.FailDosWrite(nth);
      run(&fault, [](int s) { _exit(s); });
    });
    EXPECT_EQ(status, 1);
    const int checked = dispatch::testing::InChild(dir, [&] {
      std::unique_ptr<runtime::Env> env = runtime::NewPosixEnv();
      bool found = false;
      if (!runtime::RecoverRun(env.get(), dispatch::kJournalFile, &found).ok() || !found) _exit(2);
      _exit(dispatch::testing::BoardProblems(env.get()).empty() ? 0 : 3);
    });
    EXPECT_EQ(checked, 0);
  }
}

// A run that dies between two commits, its last entries' writes still held
// in memory (the catalogue's appends and QVEXT.TXT's lines go out in
// batches, or at the next commit): the next run finds the board exactly as
// the last commit left it, with the tables, texts and indexes consistent,
// and once it has done its own /ADD, the board one clean run leaves.
TEST(AddCrash, ARunDyingWithWritesHeldIsTakenBackToItsLastCommit) {
  TempDir scratch(true);
  const std::string fixture = scratch / "fixture";
  std::filesystem::create_directories(fixture);
  constexpr int kCatalogued = 300, kListed = 3000;  // several batches of each
  dispatch::BoardTables t = testing::TwoAreaBoard(kCatalogued, 10);
  t.catalog[0].xend = true;  // its record in QVEXT.TXT below
  ASSERT_TRUE(dispatch::WriteBoardTables(fixture, t).ok());
  WriteFile(fixture + "/QVEXT.TXT", "?F0.ZIP?Catalogued 0\r\n");
  std::string dir1, dir2;
  for (int i = 0; i < kListed; ++i) {
    std::string& d = i < kListed / 2 ? dir1 : dir2;
    d += "F" + std::to_string(i) + ".ZIP  " + std::to_string(1000 + i) + "  01-15-93  Listed " +
         std::to_string(i) + "\r\n";
    if (i % 2 == 1) d += "| more about " + std::to_string(i) + "\r\n";
    if (i % 4 == 1) d += "| and more\r\n";
  }
  WriteFile(fixture + "/AREA1.DIR", dir1);
  WriteFile(fixture + "/AREA2.DIR", dir2);

  auto fresh = [&](const std::string& name) {
    const std::string d = scratch / name;
    std::filesystem::remove_all(d);
    std::filesystem::copy(fixture, d, std::filesystem::copy_options::recursive);
    return d;
  };
  auto slurp = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  // A run in a child through fault (crashing or counting), committing
  // every few milliseconds, so that each crash falls after some commits
  // and before others.
  auto run = [](runtime::FaultEnv* fault, const std::function<void(int)>& end) {
    static runtime::NullTerminal term;
    static runtime::Console console(&term);
    runtime::SetTheConsole(&console);
    fault->SkipDiskSyncs(true);
    runtime::SetDefaultEnv(fault);
    runtime::SetExitHook(end);
    AddOptions o;
    o.commit_interval = std::chrono::milliseconds(3);
    RunAdd(o);
    end(0);
  };
  const auto look = testing::Look;

  const std::string ref = fresh("ref");
  const int counted = dispatch::testing::InChild(ref, [&] {
    runtime::FaultEnv counting;
    counting.CrashAfterChanges(1 << 30);
    run(&counting, [&](int s) {
      std::FILE* f = std::fopen("../changes", "w");
      if (f != nullptr) {
        std::fprintf(f, "%d", counting.changes());
        std::fclose(f);
      }
      _exit(s);
    });
  });
  ASSERT_EQ(counted, 0);
  const int total = std::stoi(slurp(scratch / "changes"));
  // Far fewer changes than entries: the entries' writes went out in batches.
  EXPECT_LT(total, kListed / 4);
  ASSERT_EQ(look(ref, true), "");
  const std::string want = look(ref, false);
  const std::string full_table = slurp(ref + "/quorvel.dbf");
  const int64_t start_count = kCatalogued, full_count = runtime::GetU32(full_table.data() + 4);

  int between = 0;  // trials taken back to a commit after the start, before the end
  for (int j = 1; j <= 7; ++j) {
    for (bool power_loss : {false, true}) {
      const int k = total * j / 8;
      SCOPED_TRACE("crash after " + std::to_string(k) + " of " + std::to_string(total) + " changes" +
                   (power_loss ? ", with power loss" : ""));
      const std::string dir = fresh("trial");
      dispatch::testing::InChild(dir, [&] {
        runtime::FaultEnv fault;
        fault.CrashAfterChanges(k);
        run(&fault, [&](int) {
          if (power_loss) fault.PowerLoss();
          _exit(0);
        });
      });
      // Commits come by the clock, so a trial run may make fewer changes
      // than the counting run did and end before its crash point: then it
      // removed its journal and left what a clean run leaves.
      if (!std::filesystem::exists(dir + "/" + dispatch::kJournalFile)) {
        EXPECT_EQ(look(dir, false), want) << "a run that ended before its crash point";
        continue;
      }
      // The last commit the journal holds: the catalogue's count and the
      // size of QVEXT.TXT.
      const std::string journal = slurp(dir + "/" + dispatch::kJournalFile);
      ASSERT_FALSE(journal.empty());
      const size_t at = journal.rfind("commit ");
      ASSERT_NE(at, std::string::npos);
      std::istringstream line(journal.substr(at + 7));
      int64_t count = -1, text = -1;
      line >> count >> text;
      ASSERT_GE(count, start_count);
      const int recovered = dispatch::testing::InChild(dir, [&] {
        std::unique_ptr<runtime::Env> env = runtime::NewPosixEnv();
        bool found = false;
        _exit(runtime::RecoverRun(env.get(), dispatch::kJournalFile, &found).ok() && found ? 0 : 1);
      });
      ASSERT_EQ(recovered, 0);
      EXPECT_EQ(look(dir, true), "");
      const std::string table = slurp(dir + "/quorvel.dbf");
      ASSERT_GE(table.size(), 8u);
      EXPECT_EQ(runtime::GetU32(table.data() + 4), count);
      EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(dir + "/QVEXT.TXT")), text);
      // What was committed is what the clean run wrote there.
      EXPECT_EQ(table.substr(32, table.size() - 33), full_table.substr(32, table.size() - 33));
      EXPECT_EQ(slurp(dir + "/QVEXT.TXT"), slurp(ref + "/QVEXT.TXT").substr(0, static_cast<size_t>(text)));
      if (count > start_count && count < full_count) ++between;
      dispatch::testing::InChild(dir, [&] {
        runtime::FaultEnv quick;
        run(&quick, [](int) { _exit(0); });
      });
      EXPECT_EQ(look(dir, false), want) << "the next run does not end where a clean run does";
    }
  }
  // Some crashes fell between commits, not only before the first.
  EXPECT_GT(between, 0);
}

}  // namespace
}  // namespace quorvel::import
