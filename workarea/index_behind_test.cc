// Index changes on threads of their own: the files come out byte for byte
// as the changes made on the caller's thread leave them, and a change that
// fails there is given back, with every one after it, to be made (and
// reported) by the caller.
#include "workarea/index_behind.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "ndx/ndx.h"
#include "platform/clock.h"
#include "platform/fault_env.h"
#include "testsupport/testsupport.h"
#include "workarea/workareas.h"

namespace quorvel::runtime {
namespace {

using quorvel::testing::ReadFile;
using quorvel::testing::TempDir;

constexpr int kKeyLength = 10;

// An empty character index of kKeyLength-byte keys.
void EmptyIndex(const std::string& path) {
  ndx::NdxBuilder b(PosixEnv(), path, "NAME", ndx::KeyType::kCharacter, kKeyLength, false);
  ASSERT_TRUE(b.Finish().ok());
}

// behind.ndx in dir, empty.
std::string EmptyIndexIn(const TempDir& dir) {
  const std::string path = dir / "behind.ndx";
  EmptyIndex(path);
  return path;
}

// A few pages in memory only, so that the changes write pages all along.
Status OpenSmall(FileSystem* fs, const std::string& path, std::unique_ptr<ndx::NdxFile>* out) {
  return ndx::NdxFile::Open(fs, path, 8, 2, out);
}

// Inserts of random keys, deletes of some of them, and deletes of entries
// that are not there (no failure).
std::vector<IndexBehind::Change> Changes(int n) {
  std::mt19937 rng(14);
  std::vector<IndexBehind::Change> out;
  for (int i = 1; i <= n; ++i) {
    std::string key = "K" + std::to_string(rng() % 100000);
    key.resize(kKeyLength, ' ');
    out.push_back({true, key, i});
    if (i % 7 == 0) out.push_back({false, out[out.size() - 5].key, out[out.size() - 5].recno});
    if (i % 50 == 0) out.push_back({false, key, i + 1});
  }
  return out;
}

Status MakeHere(ndx::NdxFile* f, const IndexBehind::Change& c) {
  if (c.insert) return f->Insert(c.key, c.recno);
  Status s = f->Delete(c.key, c.recno);
  return s.IsNotFound() ? Status::OK() : s;
}

void Give(const std::vector<IndexBehind::Change>& changes, IndexBehind* behind) {
  for (const IndexBehind::Change& c : changes) {
    if (c.insert) {
      behind->Insert(c.key, c.recno);
    } else {
      behind->Delete(c.key, c.recno);
    }
  }
}

std::string MadeHere(const TempDir& dir, const std::vector<IndexBehind::Change>& changes) {
  const std::string path = dir / "here.ndx";
  EmptyIndex(path);
  std::unique_ptr<ndx::NdxFile> f;
  EXPECT_TRUE(OpenSmall(PosixEnv(), path, &f).ok());
  for (const IndexBehind::Change& c : changes) EXPECT_TRUE(MakeHere(f.get(), c).ok());
  EXPECT_TRUE(f->Close().ok());
  return ReadFile(path);
}

TEST(IndexBehindTest, TheFileComesOutAsTheChangesMadeHereLeaveIt) {
  // With the changed pages written out as they gather too.
  for (const uint64_t write_behind : {IndexBehind::kWriteBehindPages, uint64_t{6}}) {
    SCOPED_TRACE(write_behind);
    TempDir dir;
    const std::vector<IndexBehind::Change> changes = Changes(3000);
    const std::string path = EmptyIndexIn(dir);
    std::unique_ptr<ndx::NdxFile> f;
    // Room for the pages to gather.
    ASSERT_TRUE(ndx::NdxFile::Open(PosixEnv(), path, 8, 64, &f).ok());
    {
      IndexBehind behind(f.get(), write_behind);
      std::vector<IndexBehind::Change> left;
      for (size_t i = 0; i < changes.size(); ++i) {
        const IndexBehind::Change& c = changes[i];
        if (c.insert) {
          behind.Insert(c.key, c.recno);
        } else {
          behind.Delete(c.key, c.recno);
        }
        // Waits in the middle of a batch too.
        if (i == 1000 || i == 1001) {
          ASSERT_TRUE(behind.Wait(&left).ok());
        }
      }
      behind.StartClose();
      ASSERT_TRUE(behind.CloseWait(&left).ok());
      EXPECT_TRUE(left.empty());
    }
    EXPECT_EQ(ReadFile(path), MadeHere(dir, changes));
  }
}

TEST(IndexBehindTest, AFailedChangeIsGivenBackWithEveryOneAfterIt) {
  // A write failing in a change (a page pushed out of a small store), or in
  // the writing out of the pages gathered in a larger one.
  struct Case {
    int store_pages;
    uint64_t write_behind;
    int failing_write;
  } cases[] = {{2, IndexBehind::kWriteBehindPages, 5}, {64, 6, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.store_pages);
    TempDir dir;
    const std::vector<IndexBehind::Change> changes = Changes(600);
    const std::string path = EmptyIndexIn(dir);
    FaultEnv fault;
    std::unique_ptr<ndx::NdxFile> f;
    ASSERT_TRUE(ndx::NdxFile::Open(&fault, path, 8, c.store_pages, &f).ok());
    // Only the thread touches the file (and so the fault counters) until Wait.
    fault.FailRandomWrite(c.failing_write);
    IndexBehind behind(f.get(), c.write_behind);
    Give(changes, &behind);
    std::vector<IndexBehind::Change> left;
    const Status s = behind.Wait(&left);
    ASSERT_TRUE(s.IsIOError()) << s.ToString();
    EXPECT_NE(s.message().find("behind.ndx"), std::string::npos) << s.message();
    // The tail of what was given, in order, from the failed change on.
    ASSERT_FALSE(left.empty());
    ASSERT_LT(left.size(), changes.size());
    const size_t from = changes.size() - left.size();
    for (size_t i = 0; i < left.size(); ++i) {
      EXPECT_EQ(left[i].key, changes[from + i].key);
      EXPECT_EQ(left[i].recno, changes[from + i].recno);
      EXPECT_EQ(left[i].insert, changes[from + i].insert);
    }
    EXPECT_FALSE(behind.failed());
    // Given to the thread again, they are made: the file is the one all the
    // changes made here give.
    Give(left, &behind);
    behind.StartClose();
    ASSERT_TRUE(behind.CloseWait(&left).ok());
    EXPECT_EQ(ReadFile(path), MadeHere(dir, changes));
  }
}

TEST(IndexBehindTest, AFailureBeforeTheCloseLeavesTheFileOpenForTheCaller) {
  TempDir dir;
  const std::vector<IndexBehind::Change> changes = Changes(300);
  const std::string path = EmptyIndexIn(dir);
  FaultEnv fault;
  std::unique_ptr<ndx::NdxFile> f;
  ASSERT_TRUE(OpenSmall(&fault, path, &f).ok());
  fault.FailRandomWrite(3);
  std::vector<IndexBehind::Change> left;
  {
    IndexBehind behind(f.get());
    for (const IndexBehind::Change& c : changes) {
      if (c.insert) behind.Insert(c.key, c.recno);
    }
    behind.StartClose();
    EXPECT_TRUE(behind.CloseWait(&left).IsIOError());
  }
  ASSERT_FALSE(left.empty());
  for (const IndexBehind::Change& c : left) ASSERT_TRUE(MakeHere(f.get(), c).ok());
  ASSERT_TRUE(f->Close().ok());
  std::vector<IndexBehind::Change> inserts;
  for (const IndexBehind::Change& c : changes) {
    if (c.insert) inserts.push_back(c);
  }
  EXPECT_EQ(ReadFile(path), MadeHere(dir, inserts));
}

// A task asked for runs once every change given before it is made and
// before any given after it; a change that fails before it means it never
// runs, and the wait for it ends all the same (also once Wait has given the
// changes back).
TEST(IndexBehindTest, AnAskedTaskSeesTheChangesGivenBeforeItAndNoneAfter) {
  const std::vector<IndexBehind::Change> changes = Changes(2000);
  std::vector<IndexBehind::Change> inserts;
  for (const IndexBehind::Change& c : changes) {
    if (c.insert) inserts.push_back(c);
  }
  const std::vector<IndexBehind::Change> before(inserts.begin(), inserts.begin() + 700),
      after(inserts.begin() + 700, inserts.end());
  // The entries the index holds, in order.
  auto entries = [](ndx::NdxFile* f) {
    std::vector<std::pair<std::string, int32_t>> out;
    int32_t r = 0;
    Status s = f->First(&r);
    for (; s.ok() && r > 0; s = f->Next(&r)) out.emplace_back(f->current_key(), r);
    EXPECT_TRUE(s.ok()) << s.ToString();
    return out;
  };
  {
    TempDir dir;
    const std::string path = EmptyIndexIn(dir);
    std::unique_ptr<ndx::NdxFile> f;
    ASSERT_TRUE(ndx::NdxFile::Open(PosixEnv(), path, 8, 64, &f).ok());
    IndexBehind behind(f.get());
    Give(before, &behind);
    std::vector<std::pair<std::string, int32_t>> seen;
    const uint64_t ticket = behind.Ask([&](ndx::NdxFile* file) { seen = entries(file); });
    Give(after, &behind);
    behind.WaitAsked(ticket);
    std::vector<std::pair<std::string, int32_t>> want;
    for (const IndexBehind::Change& c : before) want.emplace_back(c.key, c.recno);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(seen, want);
    std::vector<IndexBehind::Change> left;
    ASSERT_TRUE(behind.Wait(&left).ok());
    EXPECT_EQ(entries(f.get()).size(), inserts.size());
  }
  for (const bool wait_first : {false, true}) {
    SCOPED_TRACE(wait_first);
    TempDir dir;
    const std::string path = EmptyIndexIn(dir);
    FaultEnv fault;
    std::unique_ptr<ndx::NdxFile> f;
    ASSERT_TRUE(OpenSmall(&fault, path, &f).ok());
    fault.FailRandomWrite(3);
    IndexBehind behind(f.get());
    Give(before, &behind);
    bool ran = false;
    const uint64_t ticket = behind.Ask([&](ndx::NdxFile*) { ran = true; });
    std::vector<IndexBehind::Change> left;
    if (wait_first) {
      EXPECT_TRUE(behind.Wait(&left).IsIOError());
    }
    behind.WaitAsked(ticket);
    EXPECT_FALSE(ran);
    if (!wait_first) {
      EXPECT_TRUE(behind.Wait(&left).IsIOError());
    }
    EXPECT_FALSE(left.empty());
  }
}

// The work area's side: the same appends, key changes, seeks and walks with
// and without the threads give the same files; a failure met on a thread
// is reported by WriteRecord at the latest, naming the index.
class IndexThreadsTest : public ::testing::Test {
 protected:
  IndexThreadsTest() : clock_(LocalTime{2026, 12, 25, 4, 30, 0, 0, 5}) { SetDefaultClock(&clock_); }
  ~IndexThreadsTest() override { SetDefaultClock(nullptr); }

  // NAME C 8, GRP C 2, N N 6, D D 8 with four indexes, the first on NAME.
  void MakeBoard(const TempDir& dir, int records) {
    WorkAreas wa(PosixEnv());
    ASSERT_TRUE(
        CreateTable(PosixEnv(), dir / "t",
                    {{"NAME", 'C', 8, 0}, {"GRP", 'C', 2, 0}, {"N", 'N', 6, 0}, {"D", 'D', 8, 0}})
            .ok());
    ASSERT_TRUE(wa.Use(dir / "t").ok());
    for (int i = 0; i < records; ++i) {
      ASSERT_TRUE(wa.Append().ok());
      ASSERT_TRUE(wa.Put("NAME", "N" + std::to_string(i * 37 % 1000)).ok());
      ASSERT_TRUE(wa.Put("GRP", std::to_string(i % 9)).ok());
      ASSERT_TRUE(wa.Put("N", static_cast<double>(i % 13)).ok());
    }
    for (const auto& [file, key] : kIndexes) ASSERT_TRUE(wa.CreateIndex(dir / file, key).ok());
    ASSERT_TRUE(wa.CloseAll().ok());
  }
  // A leaf of the index file that no check at open reads: its entry count
  // past what a page holds.
  static void BreakLeaf(const TempDir& dir, const char* file) {
    std::string bytes = ReadFile(dir / file);
    bytes[3 * ndx::kPageSize] = '\x7f';
    quorvel::testing::WriteFile(dir / file, bytes);
  }
  std::vector<std::string> Indexes(const TempDir& dir) {
    std::vector<std::string> out;
    for (const auto& ix : kIndexes) out.push_back(dir / ix.first);
    return out;
  }
  // Appends and changes of key fields, with seeks and steps in between.
  void Work(const TempDir& dir, WorkAreas::IndexThreads mode) {
    WorkAreas wa(PosixEnv());
    ASSERT_TRUE(wa.Use(dir / "t").ok());
    wa.SetIndexThreads(mode);
    ASSERT_TRUE(wa.SetIndex(Indexes(dir)).ok());
    std::mt19937 rng(25);
    for (int op = 0; op < 2500; ++op) {
      const unsigned kind = rng() % 10;
      if (kind < 5) {
        ASSERT_TRUE(wa.Append().ok());
        ASSERT_TRUE(wa.Put("NAME", "A" + std::to_string(rng() % 5000)).ok());
        ASSERT_TRUE(wa.Put("GRP", std::to_string(rng() % 20)).ok());
        ASSERT_TRUE(wa.Put("D", DateFromYmd(1993, 1 + static_cast<int>(rng() % 12), 15)).ok());
      } else if (kind < 8) {
        ASSERT_TRUE(
            wa.Goto(1 + static_cast<int32_t>(rng() % static_cast<unsigned>(wa.RecCount()))).ok());
        ASSERT_TRUE(wa.Put(kind == 5   ? "GRP"
                           : kind == 6 ? "N"
                                       : "NAME",
                           kind == 6 ? Value(static_cast<double>(rng() % 99))
                                     : Value(std::to_string(rng() % 77)))
                        .ok());
      } else {
        ASSERT_TRUE(wa.Seek(Value("A" + std::to_string(rng() % 50))).ok());
        ASSERT_TRUE(wa.Skip(1).ok());
      }
      if (op % 600 == 0) {
        ASSERT_TRUE(wa.WriteRecord().ok());
      }
    }
    ASSERT_TRUE(wa.CloseAll().ok());
  }

  const std::vector<std::pair<std::string, std::string>> kIndexes = {
      {"name.ndx", "name"}, {"grp.ndx", "grp+name"}, {"n.ndx", "n"}, {"d.ndx", "DTOS(d)"}};
  FixedClock clock_;
};

TEST_F(IndexThreadsTest, TheFilesComeOutAsWithoutThreads) {
  TempDir serial, threaded;
  MakeBoard(serial, 400);
  MakeBoard(threaded, 400);
  Work(serial, WorkAreas::IndexThreads::kNone);
  Work(threaded, WorkAreas::IndexThreads::kAlways);
  for (const char* f : {"t.dbf", "name.ndx", "grp.ndx", "n.ndx", "d.ndx"}) {
    EXPECT_EQ(ReadFile(threaded / f), ReadFile(serial / f)) << f;
  }
}

TEST_F(IndexThreadsTest, AFailureOnAThreadIsReportedBeforeTheNextCommit) {
  // Appends (a WriteRecord, as before a journal's commit, after every
  // 100th) until the first failure: how many, and the failure.
  auto until_failure = [&](WorkAreas::IndexThreads mode, Status* first) {
    TempDir dir;
    MakeBoard(dir, 2000);
    BreakLeaf(dir, "grp.ndx");
    WorkAreas wa(PosixEnv());
    EXPECT_TRUE(wa.Use(dir / "t").ok());
    wa.SetIndexThreads(mode);
    EXPECT_TRUE(wa.SetIndex(Indexes(dir)).ok());
    int calls = 0;
    for (int i = 0; i < 3000 && first->ok(); ++i) {
      ++calls;
      *first = wa.Append();
      if (first->ok()) *first = wa.Put("GRP", std::to_string(i % 9));
      if (first->ok()) *first = wa.Put("NAME", "N" + std::to_string(i * 7 % 1000));
      if (first->ok() && i % 100 == 99) *first = wa.WriteRecord();
    }
    // Asked again, the failed change is made on this thread and fails
    // again; the threads are gone once the area is closed.
    EXPECT_TRUE(wa.WriteRecord().IsCorruption());
    (void)wa.CloseAll();
    return calls;
  };
  Status serial, threaded;
  const int here = until_failure(WorkAreas::IndexThreads::kNone, &serial);
  const int behind = until_failure(WorkAreas::IndexThreads::kAlways, &threaded);
  ASSERT_TRUE(serial.IsCorruption()) << serial.ToString();
  // The same failure (the boards lie in directories of their own).
  auto named = [](const Status& s) { return s.ToString().substr(s.ToString().find("grp.ndx")); };
  ASSERT_TRUE(threaded.IsCorruption()) << threaded.ToString();
  EXPECT_EQ(named(threaded), named(serial));
  // Where the run's thread met it, or later, but no later than the
  // WriteRecord that comes next.
  EXPECT_GE(behind, here);
  EXPECT_LE(behind, (here + 99) / 100 * 100);
}

// Keys asked of the first index on its thread come back with the hits
// SeekKeys gives at the moment they were asked (the appends after them, of
// other names, do not matter); a change the thread could not make is
// reported by AskedKeys, naming the index, as SeekKeys reports it.
TEST_F(IndexThreadsTest, KeysAskedOfTheFirstIndexOnItsThreadAreTheSeeksAnswers) {
  const std::vector<std::string> keys = {"A1", "A17", "A2", "A999", "N1", "N100", "N5", "Q"};
  for (const WorkAreas::IndexThreads mode : {WorkAreas::IndexThreads::kNone, WorkAreas::IndexThreads::kAlways}) {
    SCOPED_TRACE(static_cast<int>(mode));
    TempDir dir;
    MakeBoard(dir, 400);
    WorkAreas wa(PosixEnv());
    ASSERT_TRUE(wa.Use(dir / "t").ok());
    wa.SetIndexThreads(mode);
    wa.SetFirstIndexThread(true);
    ASSERT_TRUE(wa.SetIndex(Indexes(dir)).ok());
    EXPECT_EQ(wa.FirstIndexOnThread(), mode == WorkAreas::IndexThreads::kAlways);
    auto append = [&](const std::string& name) {
      ASSERT_TRUE(wa.Append().ok());
      ASSERT_TRUE(wa.Put("NAME", name).ok());
    };
    for (int i = 0; i < 300; ++i) append("A" + std::to_string(i * 7));
    std::vector<std::string> asking = keys;
    ASSERT_TRUE(wa.AskKeys(&asking).ok());
    EXPECT_TRUE(asking.empty());
    for (int i = 0; i < 300; ++i) append("Z" + std::to_string(i));
    std::vector<std::string> back;
    std::vector<WorkAreas::KeyHit> asked, sought;
    ASSERT_TRUE(wa.AskedKeys(&back, &asked).ok());
    EXPECT_EQ(back, keys);
    ASSERT_TRUE(wa.SeekKeys(keys, &sought).ok());
    ASSERT_EQ(asked.size(), keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
      EXPECT_EQ(asked[i].recno, sought[i].recno) << keys[i];
      EXPECT_EQ(asked[i].key, sought[i].key) << keys[i];
    }
    EXPECT_EQ(asked[1].recno, 644);  // A17: A1701 (7 times 243) comes first of the names it begins
    EXPECT_EQ(asked[7].recno, 0);
    ASSERT_TRUE(wa.CloseAll().ok());
  }
  TempDir dir;
  MakeBoard(dir, 2000);
  BreakLeaf(dir, "name.ndx");
  WorkAreas wa(PosixEnv());
  ASSERT_TRUE(wa.Use(dir / "t").ok());
  wa.SetIndexThreads(WorkAreas::IndexThreads::kAlways);
  wa.SetFirstIndexThread(true);
  ASSERT_TRUE(wa.SetIndex(Indexes(dir)).ok());
  ASSERT_TRUE(wa.FirstIndexOnThread());
  Status s;
  for (int i = 0; i < 2000 && s.ok(); ++i) {
    s = wa.Append();
    if (s.ok()) s = wa.Put("NAME", "N" + std::to_string(i * 7 % 1000));
  }
  std::vector<std::string> asking = keys;
  if (s.ok()) s = wa.AskKeys(&asking);
  std::vector<std::string> back;
  std::vector<WorkAreas::KeyHit> hits;
  if (s.ok()) s = wa.AskedKeys(&back, &hits);
  ASSERT_TRUE(s.IsCorruption()) << s.ToString();
  EXPECT_NE(s.ToString().find("name.ndx"), std::string::npos) << s.ToString();
  (void)wa.CloseAll();
}

}  // namespace
}  // namespace quorvel::runtime
