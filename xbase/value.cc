// Value conversions, dates as day numbers and numbers as text.
//
// Dates are Julian day numbers in the proleptic Gregorian calendar, years 1
// to 9999 (so every date has a four-digit YYYYMMDD form); 0 is the empty date.
// Numbers are rounded on their shortest decimal form, so 1.005 rounds to 1.01
// as the operator who typed it expects, not to the 1.00 its binary value
// would give.
#include "xbase/value.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "platform/clock.h"

namespace quorvel::runtime {

std::string AsString(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return {};
}

double AsNumber(const Value& v) {
  if (const auto* d = std::get_if<double>(&v)) return *d;
  return 0;
}

bool AsLogical(const Value& v) {
  if (const auto* b = std::get_if<bool>(&v)) return *b;
  return false;
}

Date AsDate(const Value& v) {
  if (const auto* d = std::get_if<Date>(&v)) return *d;
  return {};
}

// ---- Dates.

namespace {

constexpr int kMinYear = 1;
constexpr int kMaxYear = 9999;

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

int32_t Jdn(int y, int m, int d) {
  const int a = (14 - m) / 12;
  const int32_t y2 = y + 4800 - a;
  const int32_t m2 = m + 12 * a - 3;
  return d + (153 * m2 + 2) / 5 + 365 * y2 + y2 / 4 - y2 / 100 + y2 / 400 - 32045;
}

const int32_t kMinJdn = Jdn(kMinYear, 1, 1);
const int32_t kMaxJdn = Jdn(kMaxYear, 12, 31);

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

void PutDigits(char* p, int value, int n) {
  for (int i = n - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

}  // namespace

Date DateFromYmd(int year, int month, int day) {
  if (year < kMinYear || year > kMaxYear || month < 1 || month > 12 || day < 1 ||
      day > DaysInMonth(year, month)) {
    return {};
  }
  return Date{Jdn(year, month, day)};
}

bool YmdFromDate(Date d, int* year, int* month, int* day) {
  if (d.jdn < kMinJdn || d.jdn > kMaxJdn) return false;
  const int32_t a = d.jdn + 32044;
  const int32_t b = (4 * a + 3) / 146097;
  const int32_t c = a - 146097 * b / 4;
  const int32_t e4 = (4 * c + 3) / 1461;
  const int32_t e = c - 1461 * e4 / 4;
  const int32_t m = (5 * e + 2) / 153;
  *day = static_cast<int>(e - (153 * m + 2) / 5 + 1);
  *month = static_cast<int>(m + 3 - 12 * (m / 10));
  *year = static_cast<int>(100 * b + e4 - 4800 + m / 10);
  return true;
}

int CenturyWindow(int yy) {
  if (yy < 0 || yy > 99) return yy;
  return yy >= 80 ? 1900 + yy : 2000 + yy;
}

std::string Dtos(Date d) {
  int y, m, day;
  if (!YmdFromDate(d, &y, &m, &day)) return std::string(8, ' ');
  std::string s(8, '0');
  PutDigits(&s[0], y, 4);
  PutDigits(&s[4], m, 2);
  PutDigits(&s[6], day, 2);
  return s;
}

std::string Dtoc(Date d) {
  int y, m, day;
  if (!YmdFromDate(d, &y, &m, &day)) return "  /  /  ";
  std::string s = "00/00/00";
  PutDigits(&s[0], m, 2);
  PutDigits(&s[3], day, 2);
  PutDigits(&s[6], y % 100, 2);
  return s;
}

Date DateFromDtos(std::string_view s) {
  // Other writers may leave blanks after the eight digits of a wider view.
  if (s.size() < 8) return {};
  for (size_t i = 8; i < s.size(); ++i) {
    if (s[i] != ' ') return {};
  }
  int v[8];
  for (int i = 0; i < 8; ++i) {
    if (!IsDigit(s[i])) return {};
    v[i] = s[i] - '0';
  }
  const int y = v[0] * 1000 + v[1] * 100 + v[2] * 10 + v[3];
  return DateFromYmd(y, v[4] * 10 + v[5], v[6] * 10 + v[7]);
}

Date Ctod(std::string_view s) {
  size_t i = 0;
  // One part: blanks standing for leading zeros, then 1..max_digits digits.
  auto part = [&](int max_digits, int* value, int* digits) {
    while (i < s.size() && s[i] == ' ') ++i;
    *value = 0;
    *digits = 0;
    while (i < s.size() && IsDigit(s[i]) && *digits < max_digits) {
      *value = *value * 10 + (s[i] - '0');
      ++*digits;
      ++i;
    }
    return *digits > 0;
  };
  auto separator = [&] {
    if (i < s.size() && (s[i] == '/' || s[i] == '-' || s[i] == '.')) {
      ++i;
      return true;
    }
    return false;
  };
  int month, day, year, n;
  if (!part(2, &month, &n) || !separator()) return {};
  if (!part(2, &day, &n) || !separator()) return {};
  if (!part(4, &year, &n) || n == 3) return {};
  while (i < s.size() && s[i] == ' ') ++i;
  if (i != s.size()) return {};
  if (n <= 2) year = CenturyWindow(year);
  return DateFromYmd(year, month, day);
}

Date Today(Clock* clock) {
  const LocalTime t = clock->Now();
  return DateFromYmd(t.year, t.month, t.day);
}

// ---- Numbers as text.

namespace {

// "[-]digits" of n, then "." and decimals zeros when decimals > 0,
// right-aligned in exactly width bytes at out; width asterisks when it does
// not fit.
void PutWhole(int64_t n, int decimals, size_t width, char* out) {
  const bool negative = n < 0;
  uint64_t u = negative ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  const size_t tail = decimals > 0 ? 1 + static_cast<size_t>(decimals) : 0;
  if (tail > width) {
    std::memset(out, '*', width);
    return;
  }
  size_t i = width - tail;
  if (tail > 0) {
    out[i] = '.';
    std::memset(out + i + 1, '0', tail - 1);
  }
  do {
    if (i == 0) {
      std::memset(out, '*', width);
      return;
    }
    out[--i] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (negative) {
    if (i == 0) {
      std::memset(out, '*', width);
      return;
    }
    out[--i] = '-';
  }
  std::memset(out, ' ', i);
}

void AppendWhole(int64_t n, int decimals, int width, std::string* out) {
  const size_t at = out->size();
  out->resize(at + static_cast<size_t>(width));
  PutWhole(n, decimals, static_cast<size_t>(width), out->data() + at);
}

}  // namespace

void PutStrNum(int64_t n, size_t width, char* out) { PutWhole(n, 0, width, out); }

void AppendStrNum(int64_t n, int width, std::string* out) {
  if (width > 0) AppendWhole(n, 0, width, out);
}

void AppendStrNum(double v, int width, int decimals, std::string* out) {
  if (width <= 0) return;
  if (decimals < 0) decimals = 0;
  // Below 10^15 a whole double is exactly its integer, and the rounding of
  // StrNum leaves it as it is.
  if (std::fabs(v) < 1e15 && v == std::trunc(v)) {
    AppendWhole(static_cast<int64_t>(v), decimals, width, out);
    return;
  }
  out->append(StrNum(v, width, decimals));
}

std::string StrNum(double v, int width, int decimals) {
  if (width <= 0) return {};
  if (decimals < 0) decimals = 0;
  const std::string stars(static_cast<size_t>(width), '*');
  if (!std::isfinite(v) || decimals >= width) return stars;

  // The shortest text that reads back as |v|; at most 309 integer digits or
  // about 330 characters for the smallest subnormal.
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::fixed);
  if (r.ec != std::errc{}) return stars;
  const std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  const size_t point = text.find('.');
  std::string digits(text.substr(0, point));  // integer digits
  std::string_view frac =
      point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  const size_t int_len = digits.size();

  bool round_up = false;
  if (frac.size() > static_cast<size_t>(decimals)) {
    round_up = frac[static_cast<size_t>(decimals)] >= '5';
    frac = frac.substr(0, static_cast<size_t>(decimals));
  }
  digits.append(frac);
  digits.append(static_cast<size_t>(decimals) - frac.size(), '0');
  size_t int_digits = int_len;
  if (round_up) {
    size_t k = digits.size();
    while (k > 0) {
      --k;
      if (digits[k] != '9') {
        ++digits[k];
        break;
      }
      digits[k] = '0';
      if (k == 0) {
        digits.insert(digits.begin(), '1');
        ++int_digits;
      }
    }
  }
  // A value that rounds to zero shows no sign.
  const bool negative = v < 0 && digits.find_first_not_of('0') != std::string::npos;

  std::string out;
  out.reserve(static_cast<size_t>(width));
  const size_t len = (negative ? 1 : 0) + digits.size() + (decimals > 0 ? 1 : 0);
  if (len > static_cast<size_t>(width)) return stars;
  out.append(static_cast<size_t>(width) - len, ' ');
  if (negative) out.push_back('-');
  out.append(digits, 0, int_digits);
  if (decimals > 0) {
    out.push_back('.');
    out.append(digits, int_digits, std::string::npos);
  }
  return out;
}

}  // namespace quorvel::runtime
