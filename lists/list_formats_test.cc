// The text conversions of the HTML and JSON lists, the reading of QVEXT.TXT
// and the day window of the new-files list.
#include "lists/list_formats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/fault_env.h"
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

// QVEXT.TXT as a board accumulates it, read with a small memory budget so
// that the index goes through sorted runs and merges (more runs than one
// merge takes, so in passes) in the temporary file: names given again far
// apart (in other runs), a later record of a name deleted (the earlier one
// stays the text), names only ever deleted, names in lower case, names
// longer than a DOS name, the empty name, and names not in the file at all.
// Every lookup, in name order (as an area's files ask), in reverse and at
// random, must give what the file says; so must the index kept in memory
// and the one built where the temporary file cannot be made or written.
TEST(ListFormats, LongTextsThroughTheTemporaryIndex) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/QVEXT.TXT";
  std::map<std::string, std::string> want;  // upper-case name -> text
  std::vector<std::string> names;           // every name asked for
  std::string bytes;
  constexpr int kNames = 25000;
  for (int i = 0; i < kNames; ++i) names.push_back("F" + std::to_string(i) + ".ZIP");
  for (int i = 0; i < 300; ++i) names.push_back("MISSING" + std::to_string(i) + ".ZIP");
  std::mt19937 rng(14);
  for (int i = 0; i < 70000; ++i) {
    const int n = static_cast<int>(rng() % kNames);
    std::string name = names[static_cast<size_t>(n)];
    if (n % 11 == 0) name = "LONG.NAME." + name;  // over 12 bytes
    if (n % 13 == 0) {
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (n == 1) name.clear();
    const bool deleted = i % 7 == 3 || n % 17 == 0;
    std::string text = "Text " + std::to_string(i) + " of " + name + std::string(i % 40, '.');
    bytes += "?" + name + "?" + (deleted ? "&DELETE " : "") + text + (i % 5 == 0 ? "  \r\n" : "\r\n");
    if (!deleted) {
      std::string upper = name;
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      want[upper] = text;
    }
  }
  for (int n = 0; n < kNames; n += 11) names.push_back("long.name." + names[static_cast<size_t>(n)]);
  names.push_back("");
  testing::WriteFile(path, bytes);

  // Fails the creation of every file: no temporary file can be made.
  struct NoCreate : runtime::EnvWrapper {
    using EnvWrapper::EnvWrapper;
    runtime::Status CreateRandom(std::string_view n, std::unique_ptr<runtime::RandomFile>* o) override {
      (void)o;
      return runtime::Status::IOError(std::string(n) + ": create: no room");
    }
  };
  auto env = runtime::NewPosixEnv();
  NoCreate no_create(env.get());
  runtime::FaultEnv fault(env.get());
  fault.FailRandomWrite(5);  // a write to the temporary file, some runs in
  struct Way {
    const char* what;
    runtime::Env* env;
    size_t memory;
    bool spilled;
  } ways[] = {{"temporary index", env.get(), 16 * 1024, true},
              {"in memory", env.get(), LongTexts::kMemoryBytes, false},
              {"no temporary file", &no_create, 16 * 1024, false},
              {"temporary file not written", &fault, 16 * 1024, false}};
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> orders[3] = {sorted, {sorted.rbegin(), sorted.rend()}, sorted};
  std::shuffle(orders[2].begin(), orders[2].end(), std::mt19937(7));
  for (const Way& way : ways) {
    SCOPED_TRACE(way.what);
    LongTexts texts(way.memory);
    ASSERT_TRUE(texts.Load(way.env, path).ok());
    EXPECT_EQ(want.size(), texts.size());
    EXPECT_EQ(way.spilled, texts.spilled());
    for (const auto& order : orders) {
      for (const std::string& name : order) {
        std::string upper = name;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        const auto it = want.find(upper);
        const std::string* t = nullptr;
        ASSERT_TRUE(texts.Find(name, &t).ok()) << name;
        if (it == want.end()) {
          ASSERT_EQ(nullptr, t) << name;
        } else {
          ASSERT_NE(nullptr, t) << name;
          ASSERT_EQ(it->second, *t) << name;
        }
      }
    }
  }
  // The temporary file left the directory as soon as it was made.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().filename());
  EXPECT_EQ(std::vector<std::string>{"QVEXT.TXT"}, left);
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

// A window holding more files than memory_bytes: the batches written to
// the temporary file and merged back (more of them than one merge takes)
// must give the very lists the files kept in memory give, newest first and
// of one day in walk order, with texts of every length; so must the lists
// where the temporary file cannot be written partway.
TEST(ListFormats, NewFilesThroughTheTemporaryFile) {
  testing::TempDir dir;
  const runtime::Date today = runtime::DateFromYmd(2026, 3, 5);
  BoardInfo board{"Board <b>", "555", today, 100};
  auto env = runtime::NewPosixEnv();
  runtime::FaultEnv fault(env.get());
  fault.FailRandomWrite(40);
  struct Way {
    const char* what;
    runtime::Env* env;
    size_t memory;
    bool spilled;
  } ways[] = {{"in memory", env.get(), NewFiles::kMemoryBytes, false},
              {"temporary file", env.get(), 2048, true},
              {"temporary file not written partway", &fault, 2048, true}};
  std::string want_list, want_page;
  for (const Way& way : ways) {
    SCOPED_TRACE(way.what);
    NewFiles files(30, today, way.env, dir.path() + "/", way.memory);
    AreaInfo area{"01", "005", "Utilities & more", "E:\\U\\", false};
    std::mt19937 rng(5);
    for (int i = 0; i < 3000; ++i) {
      if (i % 500 == 0) area.number = std::to_string(100 + i / 500);
      const std::string name = "F" + std::to_string(i) + ".ZIP";
      const std::string desc = "File " + std::to_string(i) + " <short>";
      const std::string long_desc(i % 7 == 0 ? 2000 + i : i % 50, static_cast<char>('a' + i % 26));
      FileInfo f;
      f.name = name;
      f.desc = desc;
      f.size = i % 13 == 0 ? -1 : i * 10.5;
      f.date = runtime::DateFromYmd(1994, 1 + i % 12, 1 + i % 28);
      f.putol = runtime::Date{today.jdn - static_cast<int32_t>(rng() % 20)};  // many files a day
      f.offline = i % 11 == 0;
      f.long_desc = i % 3 == 0 ? nullptr : &long_desc;
      ASSERT_TRUE(files.Wanted(f.putol));
      files.Add(area, f, name + " line " + std::to_string(f.putol.jdn));
    }
    EXPECT_EQ(3000u, files.count());
    EXPECT_EQ(way.spilled, files.spilled());
    int failures = 0;
    EXPECT_EQ(2, files.Write(env.get(), dir.path() + "/", board, true,
                             [&](const std::string&, const runtime::Status&) { ++failures; }));
    EXPECT_EQ(0, failures);
    const std::string list = testing::ReadFile(dir.path() + "/NEWFILES.INX");
    const std::string page = testing::ReadFile(dir.path() + "/NEWFILES.HTM");
    if (want_list.empty()) {
      want_list = list;
      want_page = page;
      // Newest first, and of one day in the order the files came.
      int32_t last_day = INT32_MAX;
      int last_file = -1;
      std::istringstream in(list);
      std::string line;
      int files_seen = 0;
      while (std::getline(in, line)) {
        if (line.empty() || line[0] != 'F') continue;
        ++files_seen;
        const int file = std::stoi(line.substr(1));
        const int32_t day = std::stoi(line.substr(line.rfind(' ') + 1));
        ASSERT_LE(day, last_day) << line;
        if (day == last_day) {
          ASSERT_LT(last_file, file) << line;
        }
        last_day = day;
        last_file = file;
      }
      EXPECT_EQ(3000, files_seen);
    } else {
      EXPECT_TRUE(list == want_list);
      EXPECT_TRUE(page == want_page);
    }
  }
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ((std::vector<std::string>{"NEWFILES.HTM", "NEWFILES.INX"}), left);
}

}  // namespace
}  // namespace quorvel::lists
