// The lines /SCAN writes, read back with /ADD's own grammar: every
// description must come back exactly as meant.
#include "scan/listing_writer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "import/listing_line.h"

namespace quorvel::scan {
namespace {

// An area on disk where every file is there.
class AllThere : public import::FileProbe {
 public:
  bool Exists(const std::string&) override { return true; }
  // Size and date are the same for whatever file is asked about; ReadBack keeps neither, so these
  // tests compare names and text only.
  int32_t Size(const std::string&) override { return 1234; }
  std::string Date(const std::string&) override { return " 4-01-96"; }
};

struct ReadBack {
  std::string name;  // trimmed
  std::string description;
  std::vector<std::string> continuations;
  bool other = false;  // a line that is neither the entry nor a continuation
};

// Takes the lines of one file: the first must classify as its entry and the later ones as
// continuations. Anything else, even a valid line in the wrong place, sets other.
ReadBack Read(const std::vector<std::string>& lines) {
  AllThere probe;
  ReadBack r;
  for (size_t i = 0; i < lines.size(); ++i) {
    const import::ClassifiedLine c = import::ClassifyLine(lines[i]);
    if (i == 0 && c.kind == import::LineKind::kEntry) {
      const import::NameResult n = import::NameStage(c.line, false, "C:\\AREA\\", &probe);
      const import::Entry e = import::DetailStage(c.line, c.copy, false, "C:\\AREA\\", n, &probe);
      // Runs for the first line only, so this assignment cannot clear a flag set by another line.
      r.other = n.missing || e.no_name;
      r.name = import::AllTrim(e.name);
      r.description = e.description;
    } else if (i > 0 && c.kind == import::LineKind::kContinuation) {
      r.continuations.push_back(c.continuation);
    } else {
      r.other = true;
    }
  }
  return r;
}

TEST(ListingWriterTest, AwkwardDescriptionsComeBackAsWritten) {
  const std::vector<std::string> cases = {
      "A small tool",
      "Joe's tool",         // one apostrophe: the date's hyphens still rule
      "Joe's 'best' tool",  // two apostrophes would cut the text
      "'quoted' at the start",
      "Multi-user game - v2",  // hyphens of its own
      "TCP/IP stack for DOS/Windows",
      "v1.2 of the tool",  // a period among the first 12 characters
      "...and more",
      "Version 2.0 - Joe's 'best'",  // everything at once
      "12345 starts with a number",
      "; ! | * as text",
      "x",
      "",
      std::string(45, 'W'),
      "\x80\xb3\xdb code page 437 bytes",
  };
  for (const std::string& d : cases) {
    const std::string line = EntryLine("TOOL.ZIP", 1234, 1996, 4, 1, d);
    const ReadBack r = Read({line});
    EXPECT_FALSE(r.other) << line;
    EXPECT_EQ(r.name, "TOOL.ZIP") << line;
    EXPECT_EQ(r.description, d) << line;
  }
}

TEST(ListingWriterTest, ContinuationLinesKeepTheirText) {
  // Most of these begin with a byte that would give a line of its own another meaning; behind the
  // "| " of ContinuationLine they are plain text. The empty one must survive as an empty
  // continuation, not vanish.
  const std::vector<std::string> desc = {"First line",      "| a bar",      "! a bang", "!> an arrow",
                                         "; not a comment", "* not hidden", "",         "last - 1/2 'x' 'y'"};
  const std::vector<std::string> lines = EntryLines("a.lzh", 5, 2001, 12, 31, desc);
  // Stops here on a wrong count, since the comparisons below expect one line for each description
  // line.
  ASSERT_EQ(lines.size(), desc.size());
  const ReadBack r = Read(lines);
  EXPECT_FALSE(r.other);
  EXPECT_EQ(r.name, "a.lzh");
  EXPECT_EQ(r.description, "First line");
  EXPECT_EQ(r.continuations, std::vector<std::string>(desc.begin() + 1, desc.end()));
}

// Descriptions drawn from the bytes the grammar cares about.
TEST(ListingWriterTest, RandomDescriptionsComeBackAsWritten) {
  const std::string alphabet = "ab '-/.;!|*1\xb0";
  // The fixed seed gives the same descriptions on every run, so a failure can be repeated.
  std::mt19937 rng(15);
  for (int i = 0; i < 20000; ++i) {
    std::string d;
    // Lengths run from 0 to 45, the widest line CleanDescription keeps.
    const size_t len = rng() % 46;
    for (size_t k = 0; k < len; ++k) d += alphabet[rng() % alphabet.size()];
    // EntryLine expects trimmed text, and blanks at the ends would not be told apart from the
    // layout's own. What is left may be empty.
    d = import::AllTrim(d);
    const ReadBack r = Read({EntryLine("F.ZIP", 1, 1999, 1, 2, d)});
    ASSERT_EQ(r.description, d) << EntryLine("F.ZIP", 1, 1999, 1, 2, d);
  }
}

// The name is padded to 12, then come a blank, the size right-aligned in 10, two blanks and the
// date. For FOO.ZIP and 12345 that puts 5 + 1 + 5 = 11 blanks between them. An empty description
// leaves nothing after the date.
TEST(ListingWriterTest, EntryLineLayout) {
  EXPECT_EQ(EntryLine("FOO.ZIP", 12345, 1993, 1, 15, "A small tool"),
            "FOO.ZIP           12345  01-15-93  A small tool");
  EXPECT_EQ(EntryLine("FOO.ZIP", 0, 2007, 11, 5, ""), "FOO.ZIP               0  11-05-07");
}

// ABCDEFGH.ZIP has exactly the 12 bytes allowed and ABCDEFGHI.ZIP one more. The star is refused
// only as the first byte, so x*.zip fits.
TEST(ListingWriterTest, NamesThatFitADirFile) {
  struct Case {
    const char* name;
    bool fits;
  } const cases[] = {
      {"FOO.ZIP", true}, {"readme", true},  {"ABCDEFGH.ZIP", true}, {"ABCDEFGHI.ZIP", false},
      {"", false},       {".", false},      {"..", false},          {"two words", false},
      {"a\tb", false},   {"a\\b", false},   {"c:x", false},         {";x.zip", false},
      {"!x.zip", false}, {"|x.zip", false}, {"*x.zip", false},      {"x*.zip", true},
  };
  for (const Case& c : cases) EXPECT_EQ(FitsListing(c.name), c.fits) << c.name;
}

}  // namespace
}  // namespace quorvel::scan
