// Line functions: what FREADLINE returns line by line and where it leaves
// the position, FLINECOUNT's counting rule beside it, FADVANCE's Ctrl-Z,
// FEOF's answers, and the writes.
#include "linefile/linefile_testing.h"
#include "platform/fault_env.h"

namespace quorvel::linefile {
namespace {

using runtime::kNoHandle;

using LinesTest = MemLineFileTest;

// The letters repeat every 26 characters, so a piece cut at the wrong offset shows up unless it is
// off by a multiple of 26. Chars(300).substr(255), for instance, starts with 'v', since 255 % 26
// is 21.
std::string Chars(size_t n, char first = 'a') {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(first + i % 26));
  return s;
}

// max applies to the reads alone; the count comes from the setting. The two can therefore differ
// for one content: 1002 bytes read with a maximum of 1048 are one line but count as 4.
struct ReadCase {
  const char* what;
  std::string content;
  int max;  // -1: the setting
  std::vector<std::string> lines;  // read until FEOF
  int32_t count;                   // FLINECOUNT from the start
};

TEST_F(LinesTest, ReadLineSplitsTheFileAsTheCounterCounts) {
  const std::string c1000 = Chars(1000);
  // The 255-byte limit includes the line end. With 254 characters plus CR LF, the first read takes
  // the text and the CR, so the LF left behind reads as an empty second line. With 255 characters
  // and no end, the counter runs out on the last byte and counts 1, then the missing line end adds
  // another, giving 2 although the reader returns one line. For 3001 bytes, 11 full runs of 255
  // leave 196 bytes, hence 12.
  const ReadCase cases[] = {
      {"two lines, the last without end", "A\r\nB", -1, {"A", "B"}, 2},
      {"one line", "ABC\r\n", -1, {"ABC"}, 1},
      {"empty line", "\r\n", -1, {""}, 1},
      {"empty file", "", -1, {}, 0},
      {"LF alone ends a line", "a\nb\n", -1, {"a", "b"}, 2},
      {"lone CR is dropped", "a\rb\r\nc", -1, {"ab", "c"}, 2},
      {"NUL reads as blank", std::string("x\0y\r\n", 5), -1, {"x y"}, 1},
      {"Ctrl-Z is kept", "AB\x1A" "CD\r\n", -1, {"AB\x1A" "CD"}, 1},
      {"254 characters", Chars(254) + "\r\n", -1, {Chars(254), ""}, 2},
      {"255 characters", Chars(255) + "\r\n", -1, {Chars(255), ""}, 2},
      {"300 characters", Chars(300) + "\r\nz", -1, {Chars(255), Chars(300).substr(255), "z"}, 3},
      {"255 characters without end", Chars(255), -1, {Chars(255)}, 2},
      {"510 characters without end", Chars(510), -1, {Chars(255), Chars(510).substr(255)}, 3},
      {"1000 characters",
       c1000 + "\r\n",
       -1,
       {c1000.substr(0, 255), c1000.substr(255, 255), c1000.substr(510, 255), c1000.substr(765)},
       4},
      {"1000 characters with a maximum of 1048", c1000 + "\r\n", 1048, {c1000}, 4},
      {"one read takes at most 2048 bytes", Chars(3000) + "\n", 4000,
       {Chars(3000).substr(0, 2048), Chars(3000).substr(2048)}, 12},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.what);
    Write("f.txt", c.content);
    Handle h = FOPEN("f.txt", 0);
    ASSERT_NE(kNoHandle, h);
    // Counting comes first because the reads below must start at 0; the next check shows that the
    // count put the position back.
    EXPECT_EQ(c.count, FLINECOUNT(h));
    EXPECT_EQ(0, FTELL(h));
    std::vector<std::string> got;
    // The guard ends the loop after 100 reads, so a reader that stops moving fails the comparison
    // instead of hanging the test.
    for (int guard = 0; !FEOF(h) && guard < 100; ++guard) got.push_back(FREADLINE(h, c.max));
    EXPECT_EQ(c.lines, got);
    EXPECT_EQ(static_cast<int32_t>(c.content.size()), FTELL(h));
    EXPECT_EQ("", FREADLINE(h, c.max));  // end of file: empty, no move
    EXPECT_EQ(static_cast<int32_t>(c.content.size()), FTELL(h));
    FCLOSE(h);
  }
}

// The first read takes all 25 bytes, finds the LF at index 6 and moves back 18, which gives
// position 7. The second line adds 11 characters and CR LF, giving 20.
TEST_F(LinesTest, ReadLineLeavesThePositionJustAfterTheLineEnd) {
  Write("f.txt", "first\r\nsecond line\r\nthird");
  Handle h = FOPEN("f.txt", 0);
  EXPECT_EQ("first", FREADLINE(h));
  EXPECT_EQ(7, FTELL(h));
  EXPECT_FALSE(FEOF(h));
  // Nothing is buffered: a peek with FREADSTR and a move back, then the line.
  EXPECT_EQ("second", FREADSTR(h, 6));
  EXPECT_EQ(7, FSEEK(h, -6, 1));
  EXPECT_EQ("second line", FREADLINE(h));
  EXPECT_EQ(1, FLINECOUNT(h));  // "third" is left, and the position stays
  EXPECT_EQ(20, FTELL(h));
  EXPECT_EQ("third", FREADLINE(h));
  EXPECT_TRUE(FEOF(h));
  FCLOSE(h);
  // The handle number is now closed, which gives the same empty result as a handle that was never
  // valid.
  EXPECT_EQ("", FREADLINE(h));
  EXPECT_EQ("", FREADLINE(-1));
}

TEST_F(LinesTest, PerCallMaximumHoldsForThatCallOnly) {
  Write("f.txt", Chars(1000) + "\r\n");
  Handle h = FOPEN("f.txt", 0);
  // A maximum of 0 returns before any read, so the position stays at 0.
  EXPECT_EQ("", FREADLINE(h, 0));
  EXPECT_EQ(0, FTELL(h));
  EXPECT_EQ(Chars(1000), FREADLINE(h, 1090));
  EXPECT_EQ(kMaxLine, GetLineSettings().max_line);
  // The 1090-byte read consumed the whole file, so the position must go back to the top before the
  // default limit can be seen again.
  EXPECT_TRUE(FTOP(h));
  EXPECT_EQ(255u, FREADLINE(h).size());
  FCLOSE(h);
}

// With ';' as line end and a limit of 4, the first read takes "ab;c" and moves back 1 to position
// 3. "cdef" fills the limit without a line end and leaves 7. The skipper reads "gh;" and the CR,
// then moves back 1 to 10. The last two bytes read as "" because CR and LF are dropped whatever
// the line end is.
TEST_F(LinesTest, SettingsGovernTheReaderTheSkipperAndTheCounter) {
  SetLineSettings({';', 4});
  Write("f.txt", "ab;cdefgh;\r\n");
  Handle h = FOPEN("f.txt", 0);
  EXPECT_EQ(4, FLINECOUNT(h));  // "ab;", "cdef", "gh;", "\r\n"
  EXPECT_EQ("ab", FREADLINE(h));
  EXPECT_EQ("cdef", FREADLINE(h));
  EXPECT_EQ(10, FADVANCE(h));
  EXPECT_EQ("", FREADLINE(h));
  EXPECT_TRUE(FEOF(h));
  ResetLineFileState();
  EXPECT_EQ(kLineEnd, GetLineSettings().line_end);
  EXPECT_EQ(kMaxLine, GetLineSettings().max_line);
  FCLOSE(h);
}

TEST_F(LinesTest, AdvanceStopsAtLineEndOrCtrlZ) {
  // The literals are split after \x1A because a hex escape takes in every hex digit that follows,
  // and C and D are hex digits.
  Write("f.txt", "AB\x1A" "CD\r\nEF\r\n" + Chars(300));
  Handle h = FOPEN("f.txt", 0);
  EXPECT_EQ(3, FADVANCE(h));
  EXPECT_EQ("CD", FREADLINE(h));
  EXPECT_EQ(11, FADVANCE(h));
  EXPECT_EQ(11 + 255, FADVANCE(h));  // no line end within the maximum
  EXPECT_EQ(311, FADVANCE(h));
  EXPECT_EQ(311, FADVANCE(h));  // end of file: no move
  EXPECT_TRUE(FTOP(h));
  // The reader passes over the Ctrl-Z at which the skipper stopped from the same position.
  EXPECT_EQ("AB\x1A" "CD", FREADLINE(h));
  FCLOSE(h);
  EXPECT_EQ(-1, FADVANCE(h));
  EXPECT_EQ(-1, FADVANCE(-1));
}

TEST_F(LinesTest, LineCountKeepsThePositionAndFailsOnABadHandle) {
  Write("f.txt", "a\r\nb\r\nc\r\n");
  Handle h = FOPEN("f.txt", 0);
  // Offset 3 is just after "a" and its CR LF, so two lines remain to be counted.
  EXPECT_EQ(3, FSEEK(h, 3));
  EXPECT_EQ(2, FLINECOUNT(h));
  EXPECT_EQ(3, FTELL(h));
  EXPECT_TRUE(FBOT(h));
  EXPECT_EQ(0, FLINECOUNT(h));
  FCLOSE(h);
  EXPECT_EQ(-1, FLINECOUNT(h));
  EXPECT_EQ(-1, FLINECOUNT(-1));
}

TEST_F(LinesTest, EndOfFileTopAndBottom) {
  Write("f.txt", "abc\x1A");
  Handle h = FOPEN("f.txt", 0);
  EXPECT_FALSE(FEOF(h));
  EXPECT_TRUE(FBOT(h));
  EXPECT_EQ(4, FTELL(h));
  EXPECT_TRUE(FEOF(h));  // a final Ctrl-Z is an ordinary byte
  EXPECT_EQ(10, FSEEK(h, 10));
  // End of file means that the position equals the size, so 10 in a 4-byte file is not the end.
  // The check moves to the end and back, which is why the position is read again afterwards.
  EXPECT_FALSE(FEOF(h));  // beyond the end
  EXPECT_EQ(10, FTELL(h));
  EXPECT_TRUE(FTOP(h));
  EXPECT_EQ(0, FTELL(h));
  FCLOSE(h);
  // A bad handle reports end of file, so a loop that reads until FEOF stops on it.
  EXPECT_TRUE(FEOF(h));
  EXPECT_TRUE(FEOF(-1));
  EXPECT_FALSE(FTOP(-1));
  EXPECT_FALSE(FBOT(-1));
}

TEST_F(LinesTest, ReadStrAdvancesByAllItRead) {
  Write("f.txt", std::string("abc\0def", 7) + Chars(40));
  Handle h = FOPEN("f.txt", 0);
  // All 7 bytes are consumed though 3 are returned, so the next read starts behind the zero byte's
  // tail.
  EXPECT_EQ("abc", FREADSTR(h, 7));  // cut at the zero byte
  EXPECT_EQ(7, FTELL(h));
  EXPECT_EQ("", FREADSTR(h, 0));
  EXPECT_EQ("", FREADSTR(h, -5));
  EXPECT_EQ(7, FTELL(h));
  EXPECT_EQ(17, FSEEK(h, 17));  // 30 bytes before the end
  EXPECT_EQ(Chars(40).substr(10), FREADSTR(h, 30));
  EXPECT_EQ(44, FSEEK(h, -3, 2));
  EXPECT_EQ(Chars(40).substr(37), FREADSTR(h, 30));  // near the end: fewer
  EXPECT_EQ(47, FTELL(h));
  EXPECT_EQ("", FREADSTR(h, 30));
  FCLOSE(h);
  EXPECT_EQ("", FREADSTR(-1, 30));
}

TEST_F(LinesTest, WriteLineIsTextUpToNulAndCrLfInOneWrite) {
  runtime::FaultEnv fault(&mem_);
  // This replaces the fixture's default Env inside the test. It is declared after fault, so it is
  // destroyed first and the default never points to a dead object.
  runtime::ScopedDefaultEnv use(&fault);
  Handle h = FCREATE("out.txt");
  int before = fault.dos_writes();
  EXPECT_TRUE(FWRITELINE(h, "first line"));
  EXPECT_EQ(before + 1, fault.dos_writes());
  EXPECT_TRUE(FWRITELINE(h, ""));
  EXPECT_TRUE(FWRITELINE(h, std::string_view("cut\0here", 8)));
  // The low 8 bits are written: 0x141 becomes 0x41, 'A'.
  EXPECT_TRUE(FWRITEBYTE(h, 0x141));
  EXPECT_TRUE(FWRITEBYTE(h, 26));
  fault.DiskFullAfter(4);
  EXPECT_FALSE(FWRITELINE(h, "abcd"));  // short: "abcd" fitted, CR LF did not
  EXPECT_FALSE(FWRITEBYTE(h, 'x'));
  fault.DiskFullAfter(-1);
  fault.FailDosWrite(1);
  EXPECT_FALSE(FWRITELINE(h, "lost"));
  FCLOSE(h);
  // The four bytes that fitted before the disk filled stay in the file, since a short write is
  // reported but not undone. Nothing of "lost" arrives.
  EXPECT_EQ("first line\r\n\r\ncut\r\nA\x1A" "abcd", Read("out.txt"));

  Handle r = FOPEN("out.txt", 0);
  EXPECT_FALSE(FWRITELINE(r, "x"));
  EXPECT_FALSE(FWRITEBYTE(r, 'x'));
  FCLOSE(r);
  EXPECT_FALSE(FWRITELINE(-1, "x"));
}

}  // namespace
}  // namespace quorvel::linefile
