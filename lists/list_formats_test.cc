// The text conversions of the HTML and JSON lists, the reading of QVEXT.TXT
// and the day window of the new-files list.
#include "lists/list_formats.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/env.h"
#include "testsupport/testsupport.h"

namespace quorvel::lists {
namespace {

TEST(ListFormats, EscapingAndCodePage) {
  struct Case {
    std::string cp437;
    std::string html;
    std::string json;
  } cases[] = {
      {"a<b>&c", "a&lt;b&gt;&amp;c", "\"a<b>&c\""},
      {"\"q\" 'a'", "&quot;q&quot; &#39;a&#39;", "\"\\\"q\\\" 'a'\""},
      {"C:\\DIR\\", "C:\\DIR\\", "\"C:\\\\DIR\\\\\""},
      // Code page 437 letters and line characters become UTF-8.
      {"\x82t\x82 \xB3\xC4\xDB \xE1", "\xC3\xA9t\xC3\xA9 \xE2\x94\x82\xE2\x94\x80\xE2\x96\x88 \xC3\x9F",
       "\"\xC3\xA9t\xC3\xA9 \xE2\x94\x82\xE2\x94\x80\xE2\x96\x88 \xC3\x9F\""},
      // Control codes are controls, not the screen's glyphs.
      {std::string("t\tb\x1A" "e\x01", 6), "t b e ", "\"t\\tb\\u001ae\\u0001\""},
      {std::string("n\0x", 3), "n x", "\"n\\u0000x\""},
      {"", "", "\"\""},
  };
  for (const Case& c : cases) {
    std::string html, json;
    EscapeHtml(c.cp437, &html);
    JsonString(c.cp437, &json);
    EXPECT_EQ(c.html, html) << c.cp437;
    EXPECT_EQ(c.json, json) << c.cp437;
  }
  EXPECT_EQ("1993-02-01", IsoDate(runtime::DateFromYmd(1993, 2, 1)));
  EXPECT_EQ("", IsoDate(runtime::Date{}));
}

TEST(ListFormats, LongTextsFromQvext) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/QVEXT.TXT";
  testing::WriteFile(path,
                     "?FOO.ZIP?First text  continued \r\n"
                     "?GONE.ZIP?&DELETE this one\r\n"
                     "?BAR.ZIP?Old text\r\n"
                     "not a record\r\n"
                     "?BAR.ZIP?New text? with a question mark\r\n"
                     "?LAST.ZIP?no line end");
  auto env = runtime::NewPosixEnv();
  LongTexts texts;
  ASSERT_TRUE(texts.Load(env.get(), path).ok());
  EXPECT_EQ(3u, texts.size());
  ASSERT_NE(nullptr, texts.Find("FOO.ZIP"));
  EXPECT_EQ("First text  continued", *texts.Find("FOO.ZIP"));
  // The later record of a file added again wins; names match in any case.
  ASSERT_NE(nullptr, texts.Find("bar.zip"));
  EXPECT_EQ("New text? with a question mark", *texts.Find("bar.zip"));
  EXPECT_EQ(nullptr, texts.Find("GONE.ZIP"));
  ASSERT_NE(nullptr, texts.Find("LAST.ZIP"));
  EXPECT_EQ("no line end", *texts.Find("LAST.ZIP"));

  // A board without the file: no long descriptions, no error.
  LongTexts none;
  EXPECT_TRUE(none.Load(env.get(), dir.path() + "/MISSING.TXT").ok());
  EXPECT_EQ(0u, none.size());
}

TEST(ListFormats, NewFilesWindow) {
  const runtime::Date today = runtime::DateFromYmd(2026, 3, 5);
  NewFiles week(7, today);
  EXPECT_TRUE(week.Wanted(today));
  EXPECT_TRUE(week.Wanted(runtime::DateFromYmd(2026, 2, 27)));   // the 7th day back
  EXPECT_FALSE(week.Wanted(runtime::DateFromYmd(2026, 2, 26)));
  EXPECT_TRUE(week.Wanted(runtime::DateFromYmd(2026, 3, 9)));    // dated ahead
  EXPECT_FALSE(week.Wanted(runtime::Date{}));
  NewFiles day(1, today);
  EXPECT_TRUE(day.Wanted(today));
  EXPECT_FALSE(day.Wanted(runtime::DateFromYmd(2026, 3, 4)));
}

}  // namespace
}  // namespace quorvel::lists
