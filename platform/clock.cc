// The system clock in local time, and the clock helpers the commands use.
//
// Local time follows TZ like every other Linux tool; end-to-end tests move
// the whole clock with faketime, unit tests install a FixedClock.
#include "platform/clock.h"

#include <cstdio>
#include <ctime>

namespace quorvel::runtime {
namespace {

class SystemLocalClock : public Clock {
 public:
  LocalTime Now() override {
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // The conversion is kept for the second it belongs to: a run asks for
    // today's date for every record it adds or logs.
    if (!known_ || ts.tv_sec != second_) {
      struct tm tm;
      if (::localtime_r(&ts.tv_sec, &tm) == nullptr) return LocalTime();
      known_ = true;
      second_ = ts.tv_sec;
      t_ = LocalTime();
      t_.year = tm.tm_year + 1900;
      t_.month = tm.tm_mon + 1;
      t_.day = tm.tm_mday;
      t_.hour = tm.tm_hour;
      t_.minute = tm.tm_min;
      // A leap second shows as :59 held a little longer, as DOS never knew it.
      t_.second = tm.tm_sec > 59 ? 59 : tm.tm_sec;
      t_.weekday = tm.tm_wday;
    }
    LocalTime t = t_;
    t.fraction = static_cast<double>(ts.tv_nsec) / 1e9;
    return t;
  }

 private:
  bool known_ = false;
  time_t second_ = 0;
  LocalTime t_;
};

Clock* g_clock = nullptr;

}  // namespace

Clock* SystemClock() {
  static SystemLocalClock system_clock;
  return &system_clock;
}

Clock* DefaultClock() { return g_clock != nullptr ? g_clock : SystemClock(); }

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

double MonotonicSeconds() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

double CoarseMonotonicSeconds() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

}  // namespace quorvel::runtime
