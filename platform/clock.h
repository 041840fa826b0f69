// Clock: today's date and the time of day, injectable for tests.
//
// The banner time, the weekday gate of /LIST, PUTOL (today) and the elapsed
// times of /INDEX all read the clock through here, so a test can freeze it.
#pragma once

#include <string>

namespace quorvel::runtime {

struct LocalTime {
  int year = 1980;   // four digits
  int month = 1;     // 1..12
  int day = 1;       // 1..31
  int hour = 0, minute = 0, second = 0;
  double fraction = 0;  // of the current second, 0 <= f < 1
  int weekday = 2;      // 0 Sunday .. 6 Saturday
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual LocalTime Now() = 0;
};

// The system's local time.
Clock* SystemClock();
// The process-wide clock (SystemClock() unless a test installed one).
Clock* DefaultClock();
// Installs clock; nullptr restores the system clock.
void SetDefaultClock(Clock* clock);

// A clock that stands still until told otherwise.
class FixedClock : public Clock {
 public:
  explicit FixedClock(LocalTime t) : t_(t) {}
  LocalTime Now() override { return t_; }
  void Set(LocalTime t) { t_ = t; }

 private:
  LocalTime t_;
};

// "14:05:59": the time of day of the default clock.
std::string TimeOfDay();
// Seconds since midnight, with fractions.
double SecondsSinceMidnight();
// Seconds on the system's monotonic clock, for intervals: Monotonic to the
// nanosecond, CoarseMonotonic to the kernel's tick (a few milliseconds) and
// cheaper to read, for limits such as screen refreshes per second.
double MonotonicSeconds();
double CoarseMonotonicSeconds();
// "Sunday" .. "Saturday" for weekday 0..6; "" for any other number.
const char* WeekdayName(int weekday);

}  // namespace quorvel::runtime
