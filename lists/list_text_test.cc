// The fixed list texts: centring of the master heading, the path and count
// lines of area lists, the screen texts.
#include "lists/list_text.h"

#include <gtest/gtest.h>

#include <string>

#include "xbase/value.h"

namespace quorvel::lists {
namespace {

TEST(ListText, FixedLinesHaveTheirExactWidths) {
  EXPECT_EQ(71u, kHead1.size());
  EXPECT_EQ(";" + std::string(24, ' ') + "Quorvel Master File Listing" + std::string(19, ' '), kHead1);
  EXPECT_EQ(65u, kStarRule.size());
  EXPECT_EQ(80u, kListHead2.size());
  EXPECT_EQ(' ', kMasterListHead.back());
  EXPECT_EQ(' ', kAreaListHead.back());
}

TEST(ListText, CentringDropsTheFraction) {
  struct Case {
    size_t len;
    size_t blanks;
  } cases[] = {{18, 29}, {19, 28}, {0, 38}, {1, 37}, {74, 1}, {75, 0}, {76, 0}, {77, 0}, {200, 0}};
  for (const Case& c : cases) {
    std::string text(c.len, 'x');
    EXPECT_EQ(std::string(c.blanks, ' ') + text, Centred(text)) << "length " << c.len;
  }
}

TEST(ListText, MasterHeadingLines) {
  EXPECT_EQ(std::string(26, ' ') + "List Contains 1234 Files", Head5(1234));
  EXPECT_EQ(std::string(27, ' ') + "List Contains 0 Files", Head5(0));
  EXPECT_EQ(std::string(29, ' ') + "Prepared: 03/05/26", Head2("03/05/26"));
  // Trailing blanks of the fields go; an empty setting leaves the label.
  EXPECT_EQ(std::string(31, ' ') + "for: The Board", Head3("The Board         "));
  EXPECT_EQ(std::string(36, ' ') + "At: ", Head4("      "));
}

TEST(ListText, PathLine) {
  struct Case {
    const char* farpath;
    bool cdserver;
    const char* truedrv;
    const char* line;
  } cases[] = {
      {"E:\\FILES\\UTIL\\      ", false, " ", "@E:\\FILES\\UTIL"},
      {"F:\\CDROM\\DISK1\\     ", true, "K", "@K:\\CDROM\\DISK1"},
      // The last character goes whatever it is.
      {"E:\\FILES\\UTIL", false, " ", "@E:\\FILES\\UTI"},
      {"        ", false, " ", "@"},
      {"X", false, "K", "@"},
      {"        ", true, "K", "@K"},
      {"X", true, "K", "@K"},
      {"F:\\", true, " ", "@ :"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.line, PathLine(c.farpath, c.cdserver, c.truedrv)) << c.farpath;
  }
}

TEST(ListText, AreaFileNameCountAndProgress) {
  EXPECT_EQ("01005.INX", AreaListName("01", "005"));
  EXPECT_EQ("1 005.INX", AreaListName("1 ", "005"));
  EXPECT_EQ(";  Count=12", CountLine(12));
  EXPECT_EQ(";  Count=0", CountLine(0));
  EXPECT_EQ("Processing Area 005-01  *Utilities*", AreaProgress("005", "01", "Utilities     "));
  EXPECT_EQ("Processing record       7", RecordProgress(7));
  EXPECT_EQ("Processing record *******", RecordProgress(12345678));
  EXPECT_EQ("14:05   ", BannerTime("14:05:59"));
}

// The short way from the stored bytes against the engine's reading of the
// field and its date text, "/" turned into "-" as the picture does.
TEST(ListText, DateColumnAsTheEngineGivesIt) {
  const std::string cases[] = {"19930315", "20260101", "19991231", "20000229", "19000229", "20240229",
                               "20230229", "20261301", "20260001", "20260100", "20260431", "00000101",
                               "00010101", "99991231", "        ", "1993031 ", "19930315  ", "19930315 x",
                               "1993-3-1", "1993031", std::string(8, '\0'), std::string("19930315\0", 9)};
  for (const std::string& stored : cases) {
    std::string want = runtime::Dtoc(runtime::DateFromDtos(stored));
    for (char& c : want) {
      if (c == '/') c = '-';
    }
    std::string got = "old text";
    DateColumnInto(stored, &got);
    EXPECT_EQ(want, got) << stored;
  }
}

}  // namespace
}  // namespace quorvel::lists
