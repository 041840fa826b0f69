// Value: what fields, named values and expressions hold.
//
// The xBase types: character (bytes, code page 437, passed unchanged),
// numeric (double), date (a day number), logical, and a code block (an
// evaluator made by "{ | | expr }"). Nil is the value of nothing.
//
// Dates are Julian day numbers (2451545 is 2000-01-01); 0 is the empty date.
// Text to date reads two-digit years 80..99 as 19YY and 00..79 as 20YY, since
// no DOS file date precedes 1980.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace quorvel::runtime {

class Clock;

class Expr;  // expr.h

struct Date {
  int32_t jdn = 0;  // 0: the empty date
  bool empty() const { return jdn == 0; }
  friend bool operator==(Date a, Date b) { return a.jdn == b.jdn; }
};

struct Block {
  std::shared_ptr<const Expr> expr;
};

using Value = std::variant<std::monostate, std::string, double, Date, bool, Block>;

inline bool IsString(const Value& v) { return std::holds_alternative<std::string>(v); }
inline bool IsNumber(const Value& v) { return std::holds_alternative<double>(v); }
inline bool IsDate(const Value& v) { return std::holds_alternative<Date>(v); }
inline bool IsLogical(const Value& v) { return std::holds_alternative<bool>(v); }

// The value as text / number / logical / date, or the type's empty value
// ("", 0, false, empty date) when it holds another type.
std::string AsString(const Value& v);
double AsNumber(const Value& v);
bool AsLogical(const Value& v);
Date AsDate(const Value& v);

// ---- Dates.
// Day number of a calendar date; the empty date when y/m/d is no valid date
// (years 1 to 9999, so that every date has its eight-digit YYYYMMDD form).
Date DateFromYmd(int year, int month, int day);
// False for the empty date.
bool YmdFromDate(Date d, int* year, int* month, int* day);
// Two-digit year to four: 80..99 -> 19YY, 00..79 -> 20YY.
int CenturyWindow(int yy);
// "YYYYMMDD", eight blanks for the empty date (the DTOS of an index key).
std::string Dtos(Date d);
// "MM/DD/YY", "  /  /  " for the empty date (the runtime's date text).
std::string Dtoc(Date d);
// "YYYYMMDD" as stored in a D field; blanks or garbage give the empty date.
Date DateFromDtos(std::string_view s);
// Month, day, year text: "01/15/93", "01-15-93", " 1-15-93", "1/5/93";
// the separator may be "/", "-" or "."; a blank may stand for a leading
// zero; a two-digit year goes through CenturyWindow, four digits are taken
// as they are. Anything that is no valid date gives the empty date.
Date Ctod(std::string_view s);
// Today's date by clock.
Date Today(Clock* clock);

// ---- Numbers as text.
// Right-aligned in width with decimals digits after the point, rounded half
// away from zero on the number's shortest decimal form (1.005 gives 1.01);
// width asterisks when it does not fit (also for infinities and NaN); a
// negative number has its "-" just before the digits; a number that rounds
// to zero has no sign. width <= 0 gives "". This is the one way numbers
// become text in a width: STR(), the lists, the counters on the screens.
std::string StrNum(double v, int width, int decimals);
// StrNum appended to *out; whole numbers (sizes, counts) are written straight
// from their integer digits, without a temporary.
void AppendStrNum(double v, int width, int decimals, std::string* out);
// The whole number n as StrNum(n, width, 0) gives it (n exact, also beyond
// 2^53), written into exactly width bytes at out, or appended to *out.
void PutStrNum(int64_t n, size_t width, char* out);
void AppendStrNum(int64_t n, int width, std::string* out);

}  // namespace quorvel::runtime
