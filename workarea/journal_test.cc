// The run journal's recovery: tables cut back to the commit that held (the
// start when the commit line is torn), texts cut back, indexes rebuilt; a
// journal that is not one leaves the board alone.
#include "workarea/journal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "basics/coding.h"
#include "ndx/ndx.h"
#include "platform/env.h"
#include "testsupport/testsupport.h"
#include "workarea/workareas.h"
#include "xbase/value.h"

namespace quorvel::runtime {
namespace {

using quorvel::testing::ReadFile;
using quorvel::testing::TempDir;
using quorvel::testing::WriteFile;

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = NewPosixEnv();
    ASSERT_TRUE(CreateTable(env_.get(), P("t.dbf"), {{"NAME", 'C', 8, 0}}).ok());
    WriteFile(dir_ / "x.txt", "old\r\n");
    Append({"A", "B", "C"});
    WorkAreas wa(env_.get());
    ASSERT_TRUE(wa.Use(P("t.dbf")).ok());
    ASSERT_TRUE(wa.CreateIndex(P("t.ndx"), "name").ok());
  }
  std::string P(const std::string& name) const { return dir_ / name; }
  void Append(const std::vector<std::string>& names) {
    WorkAreas wa(env_.get());
    ASSERT_TRUE(wa.Use(P("t.dbf")).ok());
    if (env_->FileExists(P("t.ndx"))) {
      ASSERT_TRUE(wa.SetIndex({P("t.ndx")}).ok());
    }
    for (const std::string& n : names) {
      ASSERT_TRUE(wa.Append().ok());
      ASSERT_TRUE(wa.Put("NAME", Value(n)).ok());
    }
    ASSERT_TRUE(wa.Close().ok());
  }
  RunJournal::Plan Plan() const {
    return {{P("t.dbf")}, {P("x.txt")}, {{P("t.ndx"), P("t.dbf"), "name", false}}};
  }
  uint32_t HeaderCount() { return GetU32(ReadFile(P("t.dbf")).data() + 4); }
  int IndexEntries() {
    std::unique_ptr<ndx::NdxFile> ix;
    EXPECT_TRUE(ndx::NdxFile::Open(env_.get(), P("t.ndx"), &ix).ok());
    int n = 0;
    int32_t r = 0;
    for (Status s = ix->First(&r); s.ok() && r > 0; s = ix->Next(&r)) ++n;
    return n;
  }

  TempDir dir_;
  std::unique_ptr<Env> env_;
};

TEST_F(JournalTest, ADeadRunIsCutBackToItsLastCommitAndItsIndexesRebuilt) {
  std::unique_ptr<RunJournal> j;
  ASSERT_TRUE(RunJournal::Begin(env_.get(), P("run.jnl"), Plan(), {3, 5}, &j).ok());
  Append({"D"});
  WriteFile(dir_ / "x.txt", "old\r\nnew\r\n");
  ASSERT_TRUE(j->Commit({4, 10}).ok());
  // After the commit: another record, a record cut short, an open text record.
  Append({"E"});
  std::string bytes = ReadFile(P("t.dbf"));
  bytes.pop_back();
  WriteFile(P("t.dbf"), bytes + "XYZ");
  WriteFile(dir_ / "x.txt", "old\r\nnew\r\n?E?open \n");
  j.reset();  // the run dies: the journal stays

  bool found = false;
  ASSERT_TRUE(RecoverRun(env_.get(), P("run.jnl"), &found).ok());
  EXPECT_TRUE(found);
  EXPECT_FALSE(env_->FileExists(P("run.jnl")));
  EXPECT_EQ(HeaderCount(), 4u);
  bytes = ReadFile(P("t.dbf"));
  EXPECT_EQ(bytes.back(), '\x1A');
  EXPECT_EQ(bytes.size(), GetU16(bytes.data() + 8) + 4u * GetU16(bytes.data() + 10) + 1);
  EXPECT_EQ(ReadFile(dir_ / "x.txt"), "old\r\nnew\r\n");
  EXPECT_EQ(IndexEntries(), 4);

  // Nothing to recover the second time.
  ASSERT_TRUE(RecoverRun(env_.get(), P("run.jnl"), &found).ok());
  EXPECT_FALSE(found);
}

TEST_F(JournalTest, ATornCommitLineFallsBackToTheStart) {
  std::unique_ptr<RunJournal> j;
  ASSERT_TRUE(RunJournal::Begin(env_.get(), P("run.jnl"), Plan(), {3, 5}, &j).ok());
  Append({"D", "E"});
  ASSERT_TRUE(j->Commit({5, 5}).ok());
  j.reset();
  std::string text = ReadFile(P("run.jnl"));
  text[text.size() - 15] ^= 1;  // a digit of the last mark
  WriteFile(P("run.jnl"), text);
  bool found = false;
  ASSERT_TRUE(RecoverRun(env_.get(), P("run.jnl"), &found).ok());
  EXPECT_EQ(HeaderCount(), 3u);
  EXPECT_EQ(IndexEntries(), 3);
}

TEST_F(JournalTest, AJournalThatIsNotOneLeavesTheBoardAlone) {
  const std::string before = ReadFile(P("t.dbf"));
  for (const char* text : {"", "something else\n", "quorvel run journal 1\ntable t.dbf\n",
                           "quorvel run journal 1\nweird line\nstart 1\n"}) {
    WriteFile(P("run.jnl"), text);
    bool found = false;
    const Status s = RecoverRun(env_.get(), P("run.jnl"), &found);
    EXPECT_TRUE(s.IsCorruption()) << text << s.ToString();
    EXPECT_TRUE(found);
    EXPECT_EQ(ReadFile(P("t.dbf")), before);
    EXPECT_TRUE(env_->FileExists(P("run.jnl")));
  }
}

TEST_F(JournalTest, AWellEndedRunLeavesNoJournal) {
  std::unique_ptr<RunJournal> j;
  ASSERT_TRUE(RunJournal::Begin(env_.get(), P("run.jnl"), Plan(), {3, 5}, &j).ok());
  Append({"D"});
  ASSERT_TRUE(j->End({4, 5}).ok());
  EXPECT_FALSE(env_->FileExists(P("run.jnl")));
  EXPECT_FALSE(env_->FileExists(P("run.jnl.tmp")));
  EXPECT_EQ(HeaderCount(), 4u);
}

// An index is read whole before a run plans to change it: a page no seek of
// the run would reach is still found damaged, and the run does not begin.
TEST_F(JournalTest, AnIndexDamagedAnywhereIsRefusedBeforeTheFirstChange) {
  std::vector<std::string> names;
  for (int i = 0; i < 400; ++i) names.push_back("N" + std::to_string(1000 + i));
  Append(names);
  RunJournal::IndexEntry e;
  ASSERT_TRUE(RunJournal::IndexFromFile(env_.get(), P("t.ndx"), P("t.dbf"), &e).ok());
  std::string bytes = ReadFile(P("t.ndx"));
  ASSERT_GT(bytes.size(), 4u * 512);
  // The last page of the file: the right-most leaf or a branch page.
  const size_t last = bytes.size() - 512;
  PutU32(&bytes[last], 0x7fff);  // a key count no page holds
  WriteFile(P("t.ndx"), bytes);
  const Status s = RunJournal::IndexFromFile(env_.get(), P("t.ndx"), P("t.dbf"), &e);
  EXPECT_TRUE(s.IsCorruption()) << s.ToString();
  EXPECT_NE(s.message().find("t.ndx"), std::string::npos) << s.message();
}

// The check of several indexes at once gives each its own answer: the
// sound ones their key and flag as stored, the damaged and the missing one
// their fault.
TEST_F(JournalTest, IndexesCheckedTogetherAnswerOneByOne) {
  std::vector<std::string> names;
  for (int i = 0; i < 400; ++i) names.push_back("N" + std::to_string(1000 + i));
  Append(names);
  {
    WorkAreas wa(env_.get());
    ASSERT_TRUE(wa.Use(P("t.dbf")).ok());
    ASSERT_TRUE(wa.CreateIndex(P("u.ndx"), "name", nullptr, true).ok());
    ASSERT_TRUE(wa.CreateIndex(P("bad.ndx"), "name").ok());
  }
  std::string bytes = ReadFile(P("bad.ndx"));
  // The last page below the root (which opening the index reads already).
  size_t at = bytes.size() - 512;
  if (GetU32(bytes.data()) == at / 512) at -= 512;
  PutU32(&bytes[at], 0x7fff);
  WriteFile(P("bad.ndx"), bytes);
  // Read from the files, and through the indexes a run has open (the
  // missing one is not).
  for (const bool through_open : {false, true}) {
    SCOPED_TRACE(through_open ? "through the open indexes" : "from the files");
    std::vector<std::unique_ptr<ndx::NdxFile>> ix(3);
    std::vector<ndx::NdxFile*> open;
    if (through_open) {
      const char* files[] = {"t.ndx", "bad.ndx", "u.ndx"};
      for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(ndx::NdxFile::Open(env_.get(), P(files[i]), 64, 1 << 12, &ix[i]).ok());
        open.push_back(ix[i].get());
      }
      open.push_back(nullptr);
    }
    std::vector<RunJournal::IndexEntry> got;
    const std::vector<Status> s = RunJournal::IndexesFromFiles(
        env_.get(), {P("t.ndx"), P("bad.ndx"), P("u.ndx"), P("none.ndx")}, P("t.dbf"), open, &got);
    ASSERT_EQ(s.size(), 4u);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_TRUE(s[0].ok()) << s[0].ToString();
    EXPECT_EQ(got[0].file, P("t.ndx"));
    EXPECT_EQ(got[0].table, P("t.dbf"));
    EXPECT_EQ(got[0].key, "name");
    EXPECT_FALSE(got[0].unique);
    EXPECT_TRUE(s[1].IsCorruption()) << s[1].ToString();
    EXPECT_NE(s[1].message().find("bad.ndx"), std::string::npos) << s[1].message();
    EXPECT_TRUE(s[2].ok()) << s[2].ToString();
    EXPECT_TRUE(got[2].unique);
    EXPECT_TRUE(s[3].IsNotFound()) << s[3].ToString();
  }
}

}  // namespace
}  // namespace quorvel::runtime
