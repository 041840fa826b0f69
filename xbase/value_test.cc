// Dates as day numbers, the century window, date texts and numbers as text.
#include "xbase/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/clock.h"

namespace quorvel::runtime {
namespace {

// Turns a date into a short text, so that one table column can hold both valid and bad dates.
// Parts are not zero-padded: 5 March 1993 gives "1993-3-5". The early return also keeps y, m and
// day from being read when YmdFromDate returns false.
std::string Ymd(Date d) {
  int y, m, day;
  if (!YmdFromDate(d, &y, &m, &day)) return "empty";
  return std::to_string(y) + "-" + std::to_string(m) + "-" + std::to_string(day);
}

TEST(DateTest, DayNumbersFollowTheCalendar) {
  // These two fixed day numbers anchor the scale. The walk below takes its start from DateFromYmd
  // itself, so it proves only that the days follow each other without gaps.
  EXPECT_EQ(DateFromYmd(2000, 1, 1).jdn, 2451545);
  EXPECT_EQ(DateFromYmd(1980, 1, 1).jdn, 2444240);
  // Every day from 1900 to 2100 is the day before the next, and reads back.
  int y = 1900, m = 1, d = 1;
  int32_t expected = DateFromYmd(1900, 1, 1).jdn;
  while (y < 2100) {
    const Date date = DateFromYmd(y, m, d);
    ASSERT_EQ(date.jdn, expected) << y << "-" << m << "-" << d;
    int ry, rm, rd;
    // ASSERT leaves the test on failure, so ry, rm and rd are not read unless they were filled in.
    ASSERT_TRUE(YmdFromDate(date, &ry, &rm, &rd));
    // Packs each date into one number, 1993-3-5 becoming 19930305, so that a single comparison
    // covers all three parts.
    ASSERT_EQ(ry * 10000 + rm * 100 + rd, y * 10000 + m * 100 + d);
    ++expected;
    // An empty result for d + 1 marks the end of the month. After 1900-2-28, day 29 is refused and
    // the walk goes on to 1900-3-1; after 12-31, m reaches 13 and wraps into the next year.
    if (DateFromYmd(y, m, d + 1).empty()) {
      d = 1;
      if (++m > 12) {
        m = 1;
        ++y;
      }
    } else {
      ++d;
    }
  }
}

TEST(DateTest, InvalidDatesAreEmpty) {
  // 1900 is divisible by 100 but not by 400, so it has no 29 February; 2000, checked below, has
  // one.
  const int cases[][3] = {{1993, 2, 29}, {1900, 2, 29}, {1993, 4, 31}, {1993, 13, 1},
                          {1993, 0, 1},  {1993, 1, 0},  {0, 1, 1},     {10000, 1, 1}};
  for (const auto& c : cases) {
    EXPECT_TRUE(DateFromYmd(c[0], c[1], c[2]).empty()) << c[0] << "-" << c[1] << "-" << c[2];
  }
  EXPECT_FALSE(DateFromYmd(2000, 2, 29).empty());
  EXPECT_FALSE(DateFromYmd(1996, 2, 29).empty());
  int y, m, d;
  EXPECT_FALSE(YmdFromDate(Date{}, &y, &m, &d));
  // A negative day number is not empty() by the struct's test, yet it must be refused here as
  // well.
  EXPECT_FALSE(YmdFromDate(Date{-5}, &y, &m, &d));
}

TEST(DateTest, CenturyWindow) {
  const int cases[][2] = {{0, 2000}, {26, 2026}, {79, 2079}, {80, 1980}, {93, 1993}, {99, 1999}};
  for (const auto& c : cases) EXPECT_EQ(CenturyWindow(c[0]), c[1]) << c[0];
}

TEST(DateTest, DateTexts) {
  EXPECT_EQ(Dtos(DateFromYmd(1993, 3, 5)), "19930305");
  EXPECT_EQ(Dtoc(DateFromYmd(1993, 3, 5)), "03/05/93");
  EXPECT_EQ(Dtoc(DateFromYmd(2026, 12, 31)), "12/31/26");
  EXPECT_EQ(Dtos(DateFromYmd(1, 1, 1)), "00010101");
  EXPECT_EQ(Dtos(Date{}), "        ");
  EXPECT_EQ(Dtoc(Date{}), "  /  /  ");
}

TEST(DateTest, DateFromStoredField) {
  EXPECT_EQ(Ymd(DateFromDtos("19930305")), "1993-3-5");
  EXPECT_EQ(Ymd(DateFromDtos("20260201")), "2026-2-1");
  EXPECT_EQ(Ymd(DateFromDtos("19930305  ")), "1993-3-5");
  // Trailing blanks pass, as above, but a leading blank, a ninth character that is not blank, a
  // missing digit or 30 February does not.
  for (const char* bad :
       {"        ", "", "1993030", "1993030X", "19930230", "00000000", "19930305x", " 9930305"}) {
    EXPECT_TRUE(DateFromDtos(bad).empty()) << "'" << bad << "'";
  }
}

TEST(DateTest, TextToDate) {
  // ymd is the text that Ymd gives back. Among the bad texts, "01 05 93" shows that a blank may
  // replace a leading zero but not a separator, and "1/5/934" that a year of three digits is
  // refused.
  const struct {
    const char* text;
    const char* ymd;
  } cases[] = {
      {"03/05/93", "1993-3-5"},
      {"03-05-93", "1993-3-5"},
      {"03.05.93", "1993-3-5"},
      {" 1-15-93", "1993-1-15"},  // the file date text: a blank for the month's zero
      {"12- 5-93", "1993-12-5"},
      {"1/5/93", "1993-1-5"},
      {"02-01-26", "2026-2-1"},  // a file of 2026 is not dated 1926
      {"12/31/79", "2079-12-31"},
      {"01/01/80", "1980-1-1"},
      {"01/01/00", "2000-1-1"},
      {"02/29/00", "2000-2-29"},
      {"01/15/1993", "1993-1-15"},
      {"03/05/93  ", "1993-3-5"},
      {"", "empty"},
      {"  /  /  ", "empty"},
      {"small to", "empty"},
      {"13/01/93", "empty"},
      {"02/30/93", "empty"},
      {"02/29/93", "empty"},
      {"1/5/934", "empty"},
      {"01/05/93x", "empty"},
      {"01 05 93", "empty"},
      {"010593", "empty"},
      {"01/05", "empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(Ymd(Ctod(c.text)), c.ymd) << "'" << c.text << "'";
}

TEST(DateTest, TwoDigitTextsReadBackWithinTheWindow) {
  // A step of 17 days is shorter than any month, so every month of the century window is tried at
  // least once.
  for (Date d = DateFromYmd(1980, 1, 1); d.jdn <= DateFromYmd(2079, 12, 31).jdn; d.jdn += 17) {
    ASSERT_EQ(Ctod(Dtoc(d)).jdn, d.jdn) << Dtoc(d);
  }
}

TEST(DateTest, TodayComesFromTheClockGiven) {
  LocalTime t;
  t.year = 2026;
  t.month = 2;
  t.day = 28;
  FixedClock clock(t);
  EXPECT_EQ(Dtos(Today(&clock)), "20260228");
}

TEST(ValueTest, ConversionsGiveTheEmptyValueOfAnotherType) {
  // The explicit std::string matters: under the original C++17 rules a bare literal could convert
  // to bool and select that alternative. nil is default-constructed and so holds monostate.
  const Value s = std::string("abc"), n = 2.5, d = DateFromYmd(1993, 3, 5), b = true, nil;
  EXPECT_EQ(AsString(s), "abc");
  EXPECT_EQ(AsNumber(n), 2.5);
  EXPECT_EQ(AsDate(d).jdn, DateFromYmd(1993, 3, 5).jdn);
  EXPECT_TRUE(AsLogical(b));
  for (const Value* v : {&n, &d, &b, &nil}) EXPECT_EQ(AsString(*v), "");
  for (const Value* v : {&s, &d, &b, &nil}) EXPECT_EQ(AsNumber(*v), 0);
  for (const Value* v : {&s, &n, &b, &nil}) EXPECT_TRUE(AsDate(*v).empty());
  for (const Value* v : {&s, &n, &d, &nil}) EXPECT_FALSE(AsLogical(*v));
}

TEST(StrNumTest, Cases) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Whether a number fits is decided after rounding, which can add a digit: 9.995 becomes 10.00,
  // which fills width 5 and gives asterisks in width 4.
  const struct {
    double v;
    int width, decimals;
    const char* text;
  } cases[] = {
      {512, 8, 0, "     512"},
      {-1, 8, 0, "      -1"},
      {99999999, 8, 0, "99999999"},
      {100000000, 8, 0, "********"},
      {-9999999, 8, 0, "-9999999"},
      {-10000000, 8, 0, "********"},
      {1.5, 10, 2, "      1.50"},
      {90.0 / 60.0, 10, 2, "      1.50"},
      {2.5, 3, 0, "  3"},  // half away from zero
      {-2.5, 3, 0, " -3"},
      {0.5, 1, 0, "1"},
      {1.005, 6, 2, "  1.01"},  // rounded as written, not as stored in binary
      {2.675, 6, 2, "  2.68"},
      {9.995, 5, 2, "10.00"},
      {9.995, 4, 2, "****"},
      {999.5, 4, 0, "1000"},
      {0.1 + 0.2, 10, 2, "      0.30"},
      {1234.5678, 9, 2, "  1234.57"},
      {-0.001, 6, 2, "  0.00"},  // no "-0.00"
      {-0.4, 3, 0, "  0"},
      {0, 1, 0, "0"},
      {0.25, 4, 2, "0.25"},
      {1, 3, 2, "***"},
      {12, 5, -1, "   12"},
      {1e20, 23, 0, "  100000000000000000000"},
      {1e-300, 6, 2, "  0.00"},
      {5, 0, 0, ""},
      {5, -3, 0, ""},
      {nan, 4, 0, "****"},
      {inf, 3, 0, "***"},
      {-inf, 3, 0, "***"},
      {7, 4, 2, "7.00"},
      {-7, 5, 2, "-7.00"},
      {-7, 4, 2, "****"},
      {-0.0, 2, 0, " 0"},
  };
  // Every way of writing a number in a width gives the same text.
  for (const auto& c : cases) {
    EXPECT_EQ(StrNum(c.v, c.width, c.decimals), c.text)
        << c.v << " in " << c.width << "," << c.decimals;
    // The leading "x" shows that appending keeps what the string already held.
    std::string appended = "x";
    AppendStrNum(c.v, c.width, c.decimals, &appended);
    EXPECT_EQ(appended, std::string("x") + c.text) << c.v << " in " << c.width << "," << c.decimals;
    // The int64_t forms take no decimals, and the width is cast to size_t below, so it must be
    // positive. The bound keeps the cast to int64_t defined: infinity equals its own trunc and is
    // stopped only by the fabs test, while NaN already fails the equality.
    if (c.decimals == 0 && c.width > 0 && c.v == std::trunc(c.v) && std::fabs(c.v) < 1e18) {
      std::string whole = "x";
      AppendStrNum(static_cast<int64_t>(c.v), c.width, &whole);
      EXPECT_EQ(whole, std::string("x") + c.text) << c.v << " in " << c.width;
      // Filled with '?' so that a byte PutStrNum left unwritten would show in the comparison.
      std::string put(static_cast<size_t>(c.width), '?');
      PutStrNum(static_cast<int64_t>(c.v), put.size(), put.data());
      EXPECT_EQ(put, c.text) << c.v << " in " << c.width;
    }
  }
}

TEST(StrNumTest, WholeNumbersAreExactAtTheInt64Ends) {
  // The lowest int64_t has no positive counterpart, so getting its digits by plain negation would
  // overflow.
  const int64_t lo = std::numeric_limits<int64_t>::min();
  const int64_t hi = std::numeric_limits<int64_t>::max();
  std::string s;
  AppendStrNum(lo, 21, &s);
  EXPECT_EQ(s, " -9223372036854775808");
  s.clear();
  // The number needs 20 characters, 19 digits and the sign, so width 21 leaves one blank and width
  // 19 gives asterisks. The highest value has no sign and just fits in 19.
  AppendStrNum(lo, 19, &s);
  EXPECT_EQ(s, std::string(19, '*'));
  s.clear();
  AppendStrNum(hi, 19, &s);
  EXPECT_EQ(s, "9223372036854775807");
  s.clear();
  AppendStrNum(hi, 0, &s);
  EXPECT_EQ(s, "");
}

}  // namespace
}  // namespace quorvel::runtime
