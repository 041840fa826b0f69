// The clock: a frozen clock drives the helpers; the system clock is local time.
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <ctime>

namespace quorvel::runtime {
namespace {

// The default clock is a global pointer that outlives a test, so TearDown puts the system clock
// back even when an assertion fails; otherwise later code could read a FixedClock from a finished
// test's stack.
class ClockTest : public ::testing::Test {
 protected:
  void TearDown() override { SetDefaultClock(nullptr); }
};

TEST_F(ClockTest, HelpersReadTheInstalledClock) {
  LocalTime t;
  t.year = 2024;
  t.month = 3;
  t.day = 9;
  t.hour = 14;
  t.minute = 5;
  t.second = 59;
  t.fraction = 0.25;
  t.weekday = 6;
  FixedClock fixed(t);
  SetDefaultClock(&fixed);
  EXPECT_EQ(&fixed, DefaultClock());
  EXPECT_EQ("14:05:59", TimeOfDay());
  // 50400 + 300 + 59.25 = 50759.25; the fraction counts here, while TimeOfDay above leaves it out.
  EXPECT_DOUBLE_EQ(14 * 3600 + 5 * 60 + 59.25, SecondsSinceMidnight());
  t.hour = 0;
  t.minute = 0;
  t.second = 7;
  t.fraction = 0;
  // FixedClock holds a copy, so the edits to t reach the helpers only through Set.
  fixed.Set(t);
  EXPECT_EQ("00:00:07", TimeOfDay());
  EXPECT_DOUBLE_EQ(7.0, SecondsSinceMidnight());
  SetDefaultClock(nullptr);
  EXPECT_NE(&fixed, DefaultClock());
}

TEST_F(ClockTest, WeekdayNamesAreEnglish) {
  const char* names[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  for (int d = 0; d < 7; ++d) EXPECT_STREQ(names[d], WeekdayName(d));
  EXPECT_STREQ("", WeekdayName(7));
  EXPECT_STREQ("", WeekdayName(-1));
}

TEST_F(ClockTest, SystemClockIsTheLocalTimeNow) {
  time_t before = time(nullptr);
  LocalTime now = DefaultClock()->Now();
  time_t after = time(nullptr);
  struct tm tm = {};
  tm.tm_year = now.year - 1900;
  tm.tm_mon = now.month - 1;
  tm.tm_mday = now.day;
  tm.tm_hour = now.hour;
  tm.tm_min = now.minute;
  tm.tm_sec = now.second;
  // LocalTime carries no daylight-saving flag; -1 has mktime work it out.
  tm.tm_isdst = -1;
  time_t t = mktime(&tm);
  // The second of slack on each side allows for time() reading a coarser clock than Now.
  EXPECT_LE(before - 1, t);
  EXPECT_GE(after + 1, t);
  EXPECT_EQ(tm.tm_wday, now.weekday);  // mktime worked the weekday out afresh
  EXPECT_GE(now.fraction, 0.0);
  EXPECT_LT(now.fraction, 1.0);
  double s = SecondsSinceMidnight();
  EXPECT_GE(s, 0.0);
  EXPECT_LT(s, 86400.0);
}

}  // namespace
}  // namespace quorvel::runtime
