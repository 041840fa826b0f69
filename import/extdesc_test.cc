// The bytes the extended description writer leaves on disk, step by step.
#include "import/extdesc.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "linefile/linefile.h"
#include "testsupport/testsupport.h"

namespace quorvel::import {
namespace {

using testing::ReadFile;
using testing::WriteFile;

class ExtDescTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[4096];
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    saved_cwd_ = buf;
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  }
  void TearDown() override { ASSERT_EQ(chdir(saved_cwd_.c_str()), 0); }

  std::string File() { return ReadFile(dir_ / "QVEXT.TXT"); }
  void OpenEmpty() {
    WriteFile(dir_ / "QVEXT.TXT", "");
    ASSERT_NE(w_.Open(), runtime::kNoHandle);
  }

  testing::TempDir dir_;
  std::string saved_cwd_;
  ExtDescWriter w_;
};

TEST_F(ExtDescTest, OpenRecordEndsInBlankAndLineFeed) {
  OpenEmpty();
  EXPECT_FALSE(w_.DOINGEXT());
  w_.Begin("FOO.ZIP", "A small tool");
  EXPECT_TRUE(w_.DOINGEXT());
  EXPECT_EQ(File(), "?FOO.ZIP?A small tool \n");
  w_.Add("that sorts lines");
  EXPECT_EQ(File(), "?FOO.ZIP?A small tool that sorts lines \n");
  w_.Add("in place.");
  EXPECT_EQ(File(), "?FOO.ZIP?A small tool that sorts lines in place. \n");
  w_.End();
  EXPECT_FALSE(w_.DOINGEXT());
  EXPECT_EQ(File(), "?FOO.ZIP?A small tool that sorts lines in place.\r\n");
  w_.End();  // no record open: nothing
  w_.Close();
  EXPECT_EQ(File(), "?FOO.ZIP?A small tool that sorts lines in place.\r\n");
}

TEST_F(ExtDescTest, RecordShapes) {
  struct Case {
    const char* name;
    const char* first;
    std::vector<std::string> texts;
    std::string record;
  };
  const Case cases[] = {
      {"A.ZIP", "One", {"", "two"}, "?A.ZIP?One  two\r\n"},
      {"A.ZIP", "One", {"two", ""}, "?A.ZIP?One two \r\n"},
      {"A.ZIP", "One", {""}, "?A.ZIP?One \r\n"},
      {"B.ZIP", "", {"text"}, "?B.ZIP? text\r\n"},
      {"Q.ZIP", "Why?", {"?what? now", "a?b"}, "?Q.ZIP?Why? ?what? now a?b\r\n"},
      // Bytes other than CR, LF and NUL are kept as they came.
      {"T.ZIP", "\xb3 box", {"tab\there", "end\x1a"}, "?T.ZIP?\xb3 box tab\there end\x1a\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    OpenEmpty();
    w_.Begin(c.name, c.first);
    for (const std::string& t : c.texts) w_.Add(t);
    w_.End();
    w_.Close();
    EXPECT_EQ(File(), c.record);
  }
}

TEST_F(ExtDescTest, BeginWithFirstTextIsBeginThenAdd) {
  OpenEmpty();
  w_.Begin("FOO.ZIP", "A small tool", "that sorts lines");
  EXPECT_TRUE(w_.DOINGEXT());
  EXPECT_EQ(File(), "?FOO.ZIP?A small tool that sorts lines \n");
  w_.Add("in place.");
  w_.End();
  w_.Begin("B.ZIP", "", "");
  EXPECT_EQ(File(), "?FOO.ZIP?A small tool that sorts lines in place.\r\n?B.ZIP?  \n");
  w_.End();
  w_.Close();
  EXPECT_EQ(File(), "?FOO.ZIP?A small tool that sorts lines in place.\r\n?B.ZIP? \r\n");
}

// EndLater leaves the file as if the record were still open; its CR LF goes
// out with the next record's header, or at Flush or Close.
TEST_F(ExtDescTest, EndLaterWritesTheLineEndWithTheNextRecord) {
  OpenEmpty();
  w_.Begin("A.ZIP", "One", "two");
  w_.EndLater();
  EXPECT_FALSE(w_.DOINGEXT());
  EXPECT_EQ(File(), "?A.ZIP?One two \n");
  w_.EndLater();  // nothing open: nothing held back twice
  w_.Begin("B.ZIP", "Three");
  EXPECT_EQ(File(), "?A.ZIP?One two\r\n?B.ZIP?Three \n");
  w_.Add("four");
  w_.EndLater();
  w_.Flush();
  EXPECT_EQ(File(), "?A.ZIP?One two\r\n?B.ZIP?Three four\r\n");
  w_.Flush();  // once only
  w_.Begin("C.ZIP", "", "five");
  w_.EndLater();
  w_.Close();
  EXPECT_EQ(File(), "?A.ZIP?One two\r\n?B.ZIP?Three four\r\n?C.ZIP? five\r\n");
}

TEST_F(ExtDescTest, AppendsAfterExistingContent) {
  // Three records into an empty file: three lines and nothing else.
  OpenEmpty();
  for (const char* n : {"A", "B", "C"}) {
    w_.Begin(n, "d");
    w_.Add(n);
    w_.End();
  }
  w_.Close();
  EXPECT_EQ(File(), "?A?d A\r\n?B?d B\r\n?C?d C\r\n");

  // The existing content is not examined: a last line without its CR LF is
  // continued by the new header.
  WriteFile(dir_ / "QVEXT.TXT", "?OLD?x\r\n?CUT?y");
  ASSERT_NE(w_.Open(), runtime::kNoHandle);
  w_.Begin("NEW", "z");
  w_.Add("more");
  w_.End();
  w_.Close();
  EXPECT_EQ(File(), "?OLD?x\r\n?CUT?y?NEW?z more\r\n");
}

// Held writes against the same operations written at once: the held
// file is always what the other was after some earlier operation (whole
// lines and at most one open record), and after Flush the same bytes, the
// handle's position at its end.
TEST_F(ExtDescTest, HeldWritesLeaveWhatTheOperationsWouldHaveWrittenSoFar) {
  for (size_t hold : {size_t{1}, size_t{40}, size_t{1000}}) {
    SCOPED_TRACE("held up to " + std::to_string(hold) + " bytes");
    WriteFile(dir_ / "DIRECT.TXT", "?OLD?x\r\n");
    WriteFile(dir_ / "HELD.TXT", "?OLD?x\r\n");
    ExtDescWriter direct, held;
    ASSERT_NE(direct.Open("DIRECT.TXT"), runtime::kNoHandle);
    ASSERT_NE(held.Open("HELD.TXT"), runtime::kNoHandle);
    held.HoldWrites(hold);
    std::vector<std::string> states{ReadFile(dir_ / "DIRECT.TXT")};
    size_t seen = 0;  // the held file never goes back to an earlier state
    auto step = [&](const std::function<void(ExtDescWriter&)>& op) {
      op(direct);
      op(held);
      states.push_back(ReadFile(dir_ / "DIRECT.TXT"));
      const std::string now = ReadFile(dir_ / "HELD.TXT");
      size_t at = seen;
      while (at < states.size() && states[at] != now) ++at;
      ASSERT_LT(at, states.size()) << "the held file is no state of the other: " << now;
      seen = at;
    };
    for (int i = 0; i < 60; ++i) {
      const std::string name = "F" + std::to_string(i) + ".ZIP";
      if (i % 3 == 0) {
        ASSERT_NO_FATAL_FAILURE(step([&](ExtDescWriter& w) { w.Begin(name, "first"); }));
      } else {
        ASSERT_NO_FATAL_FAILURE(step([&](ExtDescWriter& w) { w.Begin(name, "first", "and a text"); }));
      }
      for (int k = 0; k < i % 4; ++k) {
        ASSERT_NO_FATAL_FAILURE(step([&](ExtDescWriter& w) { w.Add("more " + std::to_string(k)); }));
      }
      if (i % 5 == 4) {
        ASSERT_NO_FATAL_FAILURE(step([](ExtDescWriter& w) { w.End(); }));
      } else {
        ASSERT_NO_FATAL_FAILURE(step([](ExtDescWriter& w) { w.EndLater(); }));
      }
      if (i % 7 == 6) {
        ASSERT_NO_FATAL_FAILURE(step([](ExtDescWriter& w) { w.Flush(); }));
        EXPECT_EQ(ReadFile(dir_ / "HELD.TXT"), ReadFile(dir_ / "DIRECT.TXT"));
        EXPECT_EQ(linefile::FTELL(held.handle()), static_cast<int32_t>(ReadFile(dir_ / "HELD.TXT").size()));
      }
    }
    EXPECT_FALSE(held.failed());
    direct.Close();
    held.Close();
    EXPECT_EQ(ReadFile(dir_ / "HELD.TXT"), ReadFile(dir_ / "DIRECT.TXT"));
  }
}

TEST_F(ExtDescTest, OpenFailsWithoutCreating) {
  EXPECT_EQ(w_.Open(), runtime::kNoHandle);
  EXPECT_FALSE(testing::FileExists(dir_ / "QVEXT.TXT"));
  // A read-only file cannot be opened for writing, not even by root.
  WriteFile(dir_ / "QVEXT.TXT", "?A?b\r\n");
  ASSERT_EQ(chmod((dir_ / "QVEXT.TXT").c_str(), 0444), 0);
  EXPECT_EQ(w_.Open(), runtime::kNoHandle);
  EXPECT_EQ(File(), "?A?b\r\n");
}

}  // namespace
}  // namespace quorvel::import
