// The text conversions of the HTML and JSON lists, the reading of QVEXT.TXT
// and the day window of the new-files list.
#include "lists/list_formats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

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
  // The text as a file asks for it, "-" for none.
  auto text_of = [&](std::string_view name) {
    const std::string* t = nullptr;
    EXPECT_TRUE(texts.Find(name, &t).ok());
    return t == nullptr ? std::string("-") : *t;
  };
  EXPECT_EQ("First text  continued", text_of("FOO.ZIP"));
  // The later record of a file added again wins; names match in any case.
  EXPECT_EQ("New text? with a question mark", text_of("bar.zip"));
  EXPECT_EQ("-", text_of("GONE.ZIP"));
  EXPECT_EQ("no line end", text_of("LAST.ZIP"));
  EXPECT_EQ("-", text_of("NOT.ZIP"));
  EXPECT_EQ("First text  continued", text_of("FOO.ZIP"));  // read again, out of order

  // A board without the file: no long descriptions, no error.
  LongTexts none;
  EXPECT_TRUE(none.Load(env.get(), dir.path() + "/MISSING.TXT").ok());
  EXPECT_EQ(0u, none.size());
}

// A QVEXT.TXT of some megabytes: records across the reading blocks, texts
// longer than a block, names given again, and lookups in file order, in
// reverse and at random, each against what the file says.
TEST(ListFormats, LongTextsOfALargeFile) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/QVEXT.TXT";
  std::map<std::string, std::string> want;
  std::string bytes;
  for (int i = 0; i < 20000; ++i) {
    const std::string name = "F" + std::to_string(i % 15000) + ".ZIP";
    std::string text = "Text " + std::to_string(i) + ":";
    text.append(i % 997 == 0 ? 300000 + i : static_cast<size_t>(i % 300), static_cast<char>('a' + i % 26));
    bytes += "?" + name + "?" + text + (i % 3 == 0 ? "   \r\n" : "\n");
    want[name] = text;
  }
  testing::WriteFile(path, bytes);
  auto env = runtime::NewPosixEnv();
  LongTexts texts;
  ASSERT_TRUE(texts.Load(env.get(), path).ok());
  EXPECT_EQ(want.size(), texts.size());
  std::vector<std::string> names;
  for (const auto& [name, text] : want) names.push_back(name);
  std::vector<std::string> orders[3] = {names, {names.rbegin(), names.rend()}, names};
  std::shuffle(orders[2].begin(), orders[2].end(), std::mt19937(7));
  for (const auto& order : orders) {
    for (const std::string& name : order) {
      const std::string* t = nullptr;
      ASSERT_TRUE(texts.Find(name, &t).ok());
      ASSERT_NE(nullptr, t) << name;
      ASSERT_EQ(want[name], *t) << name;
    }
  }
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
