// The DIR file line grammar, driven by tables of lines.
#include "import/listing_line.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace quorvel::import {
namespace {

// Files of an area as a table; records what was asked for.
class TableProbe : public FileProbe {
 public:
  struct File {
    int32_t size;
    std::string date;
  };
  std::map<std::string, File> files;
  std::vector<std::string> asked;

  bool Exists(const std::string& name) override {
    asked.push_back(name);
    return files.count(name) > 0;
  }
  int32_t Size(const std::string& name) override { return files.at(name).size; }
  std::string Date(const std::string& name) override { return files.at(name).date; }
};

class ListingLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime::LocalTime t;
    t.year = 2024;
    t.month = 3;
    t.day = 7;
    clock_ = std::make_unique<runtime::FixedClock>(t);
    runtime::SetDefaultClock(clock_.get());
  }
  void TearDown() override { runtime::SetDefaultClock(nullptr); }

  // Classify, name stage and detail stage as the import runs them.
  Entry Parse(const std::string& raw, bool cd, const std::string& mdpath, bool* missing) {
    const ClassifiedLine c = ClassifyLine(raw);
    const NameResult n = NameStage(c.line, cd, mdpath, &probe_);
    *missing = n.missing;
    if (n.missing) return Entry();
    return DetailStage(c.line, c.copy, cd, mdpath, n, &probe_);
  }

  TableProbe probe_;
  std::unique_ptr<runtime::FixedClock> clock_;
};

TEST_F(ListingLineTest, ClassifiesByFirstCharacters) {
  struct Case {
    std::string raw;
    LineKind kind;
    Marker marker;
    std::string line;  // what an entry is taken apart from
    std::string continuation;
  };
  const Case cases[] = {
      {"; a comment", LineKind::kComment, Marker::kNone, "; a comment", ""},
      {"   ;indented comment", LineKind::kComment, Marker::kNone, ";indented comment", ""},
      {"!>  more text  ", LineKind::kContinuation, Marker::kBangArrow, "!>  more text  ", "more text"},
      {"|in place.", LineKind::kContinuation, Marker::kBar, "|in place.", "in place."},
      {"  |   ", LineKind::kContinuation, Marker::kBar, "|   ", ""},
      {"! bang", LineKind::kContinuation, Marker::kBang, "! bang", "bang"},
      {"!", LineKind::kContinuation, Marker::kBang, "!", ""},
      {"!>", LineKind::kContinuation, Marker::kBangArrow, "!>", ""},
      {"*FOO.ZIP 1 01-15-93 x", LineKind::kInvisibleEntry, Marker::kNone, "FOO.ZIP 1 01-15-93 x", ""},
      {"* FOO.ZIP", LineKind::kInvisibleEntry, Marker::kNone, " FOO.ZIP", ""},
      {"  FOO.ZIP 1", LineKind::kEntry, Marker::kNone, "FOO.ZIP 1", ""},
      {"", LineKind::kEntry, Marker::kNone, "", ""},
      {"     ", LineKind::kEntry, Marker::kNone, "", ""},
      // Only blanks are leading blanks: a tab starts an entry line.
      {"\t; not a comment", LineKind::kEntry, Marker::kNone, "\t; not a comment", ""},
      {"|\ttab\x1a\xb3 kept", LineKind::kContinuation, Marker::kBar, "|\ttab\x1a\xb3 kept", "\ttab\x1a\xb3 kept"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    const ClassifiedLine got = ClassifyLine(c.raw);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.marker, c.marker);
    EXPECT_EQ(got.line, c.line);
    EXPECT_EQ(got.continuation, c.continuation);
    EXPECT_EQ(got.copy, got.shown);
  }
  // The unchanged copy keeps the asterisk.
  EXPECT_EQ(ClassifyLine("  *A.ZIP 5").copy, "*A.ZIP 5");
}

// Every description example, in a CD area (size and date from the line) and
// in a disk area (size and date from the file).
TEST_F(ListingLineTest, TakesEntryLinesApart) {
  struct Case {
    std::string line;
    std::string description;
    int64_t cd_size;
    std::string cd_date;
  };
  const Case cases[] = {
      {"FOO.ZIP 12345 01-15-93 A small tool", "A small tool", 12345, "01-15-93"},
      {"FOO.ZIP 12345 01/15/93 A small tool", "A small tool", 12345, "01/15/93"},
      {"FOO.ZIP 12345 A small tool", "A small tool", 12345, "A small"},
      {"FOO.ZIP A small tool", "small tool", 0, "small to"},
      {"FOO.ZIP 12345 01/15/93 Multi-user game - v2", "2", 12345, "01/15/93"},
      {"FOO.ZIP 12345 01-15-93 v1.2 of the tool", "of the tool", 12345, "01-15-93"},
      {"FOO.ZIP 12345 01-15-93 Joe's 'best' tool", "est' tool", 12345, "01-15-93"},
      {"FOO.ZIP 12345 01-15-93", "", 12345, "01-15-93"},
      {"FOO.ZIP    12345    1-15-93     spaced   out  ", "spaced   out", 12345, "1-15-93"},
      {"FOO.ZIP 12345 01-15-93 v1.2", "v1.2", 12345, "01-15-93"},
      {"FOO.ZIP 123abc 01-15-93 x", "x", 123, "01-15-93"},
  };
  probe_.files["C:\\BBS\\FILES\\FOO.ZIP"] = {777, " 2-03-95"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    bool missing = true;
    Entry cd = Parse(c.line, true, "D:\\CD\\", &missing);
    ASSERT_FALSE(missing);
    EXPECT_FALSE(cd.no_name);
    EXPECT_EQ(cd.name, "FOO.ZIP     ");
    EXPECT_EQ(cd.description, c.description);
    EXPECT_EQ(cd.size, c.cd_size);
    EXPECT_EQ(cd.date_text, c.cd_date);

    Entry disk = Parse(c.line, false, "C:\\BBS\\FILES\\", &missing);
    ASSERT_FALSE(missing);
    EXPECT_EQ(disk.name, "FOO.ZIP     ");
    EXPECT_EQ(disk.description, c.description);
    EXPECT_EQ(disk.size, 777);
    EXPECT_EQ(disk.date_text, " 2-03-95");
  }
  // A CD area never looks at the disk.
  probe_.asked.clear();
  bool missing;
  Parse("BAR.ZIP 1 01-01-90 x", true, "D:\\CD\\", &missing);
  EXPECT_TRUE(probe_.asked.empty());
}

TEST_F(ListingLineTest, FirstWordsAndNames) {
  probe_.files["C:\\AREA\\FOO.ZIP"] = {10, "12-25-01"};
  probe_.files["C:\\AREA\\VERYLONGNAME.ZIP"] = {11, "12-25-01"};
  struct Case {
    std::string line;
    bool cd;
    bool missing;
    bool no_name;
    std::string name;
  };
  const Case cases[] = {
      // A first word of more than 12 characters carries a directory.
      {"C:\\BBS\\FILES\\FOO.ZIP 12345 01-15-93 A small tool", false, false, false, "FOO.ZIP     "},
      {"C:\\BBS\\FILES\\FOO.ZIP 12345 01-15-93 A small tool", true, false, false, "FOO.ZIP     "},
      // ... without a backslash it is the name, kept longer than 12.
      {"VERYLONGNAME.ZIP 1 01-15-93 x", false, false, false, "VERYLONGNAME.ZIP"},
      // At most 12 characters: taken whole, directory and all.
      {"A:\\X\\FOO.ZIP 1 01-15-93 x", true, false, false, "A:\\X\\FOO.ZIP"},
      {"A:\\X\\FOO.ZIP 1 01-15-93 x", false, true, false, ""},
      // No blank: no name.
      {"FOO.ZIP", true, false, true, ""},
      {"FOO.ZIP", false, true, false, ""},
      {"", true, false, true, ""},
      {"* FOO.ZIP 1 01-15-93 x", true, false, true, ""},
      {"*FOO.ZIP 1 01-15-93 x", true, false, false, "FOO.ZIP     "},
      {"*FOO.ZIP 1 01-15-93 x", false, false, false, "FOO.ZIP     "},
      {"foo.zip 1 01-15-93 x", true, false, false, "foo.zip     "},
      {"GONE.ZIP 1 01-15-93 x", false, true, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line + (c.cd ? " (CD)" : " (disk)"));
    bool missing;
    const Entry e = Parse(c.line, c.cd, "C:\\AREA\\", &missing);
    EXPECT_EQ(missing, c.missing);
    if (missing) continue;
    EXPECT_EQ(e.no_name, c.no_name);
    if (!e.no_name) {
      EXPECT_EQ(e.name, c.name);
    }
  }
}

// A name from a DIR file stays inside its area's directory.
TEST_F(ListingLineTest, NamesThatWouldLeaveTheAreaAreMissing) {
  probe_.files["C:\\AREA\\.."] = {1, ""};
  probe_.files["C:\\AREA\\."] = {1, ""};
  probe_.files["C:\\AREA\\SUB\\X.ZIP"] = {1, ""};
  probe_.files["C:\\AREA\\SUB/X.ZIP"] = {1, ""};
  probe_.files["C:\\AREA\\C:X.ZIP"] = {1, ""};
  for (const std::string line :
       {".. 1 x", ". 1 x", "SUB\\X.ZIP 1 x", "SUB/X.ZIP 1 x", "C:X.ZIP 1 x", "C:\\UP\\DIRS\\.. 1 x"}) {
    SCOPED_TRACE(line);
    bool missing = false;
    Parse(line, false, "C:\\AREA\\", &missing);
    EXPECT_TRUE(missing);
    bool cd_missing = true;
    Parse(line, true, "C:\\AREA\\", &cd_missing);
    EXPECT_FALSE(cd_missing);
  }
}

TEST_F(ListingLineTest, DiskSizeAndDateFallBacks) {
  probe_.files["C:\\A\\LOCKED.ZIP"] = {-1, ""};
  bool missing;
  const Entry e = Parse("LOCKED.ZIP 99 01-15-93 Cannot be opened", false, "C:\\A\\", &missing);
  ASSERT_FALSE(missing);
  EXPECT_EQ(e.size, 0);
  EXPECT_EQ(e.date_text, "03/07/24");  // today
  EXPECT_EQ(e.description, "Cannot be opened");
}

TEST_F(ListingLineTest, OddBytesPassThrough) {
  // Tabs, Ctrl-Z and code page 437 bytes are ordinary characters.
  bool missing;
  Entry e = Parse("T\tAB.ZIP 5 01-15-93 \xb0\xb1 box \x1a", true, "", &missing);
  EXPECT_EQ(e.name, "T\tAB.ZIP    ");
  EXPECT_EQ(e.description, "\xb0\xb1 box \x1a");
  // An over-long number in a CD area does not overflow.
  e = Parse("BIG.ZIP 99999999999999999999999999 01-15-93 big", true, "", &missing);
  EXPECT_GT(e.size, 0);
  EXPECT_EQ(e.description, "big");
  // A line of 255 characters without blanks is a name without size.
  e = Parse(std::string(255, 'X'), true, "", &missing);
  EXPECT_TRUE(e.no_name);
}

}  // namespace
}  // namespace quorvel::import
