// The system clock in local time, and the clock helpers the commands use.
//
// Local time follows TZ like every other Linux tool; end-to-end tests move
// the whole clock with faketime, unit tests install a FixedClock.
#include "runtime/clock.h"

#include <cstdio>
#include <ctime>

namespace quorvel::runtime {
namespace {

class SystemClock : public Clock {
 public:
  LocalTime Now() override {
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    LocalTime t;
    if (::localtime_r(&ts.tv_sec, &tm) == nullptr) return t;
    t.year = tm.tm_year + 1900;
    t.month = tm.tm_mon + 1;
    t.day = tm.tm_mday;
    t.hour = tm.tm_hour;
    t.minute = tm.tm_min;
    // A leap second shows as :59 held a little longer, as DOS never knew it.
    t.second = tm.tm_sec > 59 ? 59 : tm.tm_sec;
    t.fraction = static_cast<double>(ts.tv_nsec) / 1e9;
    t.weekday = tm.tm_wday;
    return t;
  }
};

Clock* g_clock = nullptr;

}  // namespace

Clock* DefaultClock() {
  static SystemClock system_clock;
  return g_clock != nullptr ? g_clock : &system_clock;
}

void SetDefaultClock(Clock* clock) { g_clock = clock; }

std::string TimeOfDay() {
  LocalTime t = DefaultClock()->Now();
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", t.hour % 100, t.minute % 100, t.second % 100);
  return buf;
}

double SecondsSinceMidnight() {
  LocalTime t = DefaultClock()->Now();
  return t.hour * 3600.0 + t.minute * 60.0 + t.second + t.fraction;
}

const char* WeekdayName(int weekday) {
  static const char* const kNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                       "Thursday", "Friday", "Saturday"};
  if (weekday < 0 || weekday > 6) return "";
  return kNames[weekday];
}

}  // namespace quorvel::runtime
