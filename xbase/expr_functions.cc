// The functions an expression can call: text, date and number conversions,
// IIF, and what the current record says of itself (RECNO, DELETED).
//
// Texts are bytes of code page 437: UPPER and LOWER change only the ASCII
// letters, TRIM and its kin remove blanks (32) only, as stored fields are
// padded with blanks.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "basics/ascii.h"
#include "xbase/expr_node.h"

namespace quorvel::runtime::expr_internal {

// The case numbers are positions of the alternatives in Value, so this switch must follow the
// order in which Value lists its types. The words end up in error messages that the tests compare
// letter by letter.
const char* TypeName(const Value& v) {
  switch (v.index()) {
    case 0:
      return "nil";
    case 1:
      return "character";
    case 2:
      return "numeric";
    case 3:
      return "date";
    case 4:
      return "logical";
    case 5:
      return "block";
  }
  // Reached for an index without a case, such as that of a variant left without a value after an
  // exception.
  return "nil";
}

namespace {

// Returns false so that a caller can fail with "return ArgError(...)". n is the argument's place
// counted from 1, and got must still hold the offending value, as its type is named.
bool ArgError(const char* fn, int n, const char* want, const Value& got, std::string* err) {
  *err = std::string(fn) + ": argument " + std::to_string(n) + " must be " + want + ", not " +
         TypeName(got);
  return false;
}

// Evaluates args[i] into *v and checks that it holds T.
template <typename T>
bool ArgAs(const char* fn, const EvalContext& ctx, const Args& args, size_t i, Value* v,
           std::string* err) {
  // An argument's own failure is passed on as it is; the type message below is only for arguments
  // that evaluated to something else than T.
  if (!args[i]->Eval(ctx, v, err)) return false;
  if (std::holds_alternative<T>(*v)) return true;
  // Covers the four types asked for in this file. A T outside the first three is called "logical",
  // so a new type needs its own word here.
  const char* want = std::is_same_v<T, std::string> ? "character"
                     : std::is_same_v<T, double>    ? "numeric"
                     : std::is_same_v<T, Date>      ? "date"
                                                    : "logical";
  return ArgError(fn, static_cast<int>(i + 1), want, *v, err);
}

// A count or position from a number: the fraction dropped, far-out values
// (and NaN) pinned so that no later arithmetic overflows.
long long ToCount(double d) {
  // NaN has to be caught first: both comparisons below are false for it, and casting it to an
  // integer is undefined.
  if (std::isnan(d)) return 0;
  // The limit leaves plenty of room in a long long, so sums such as len + start + 1 in FnSubstr
  // cannot overflow.
  if (d > 1e15) return 1000000000000000LL;
  if (d < -1e15) return -1000000000000000LL;
  // Rounds toward zero: 2.9 becomes 2 and -2.9 becomes -2.
  return static_cast<long long>(std::trunc(d));
}

void TrimRight(std::string* s) {
  // Finds the new length first and cuts once; a text of blanks alone gives n = 0 and so "".
  size_t n = s->size();
  while (n > 0 && (*s)[n - 1] == ' ') --n;
  s->resize(n);
}

void TrimLeft(std::string* s) {
  size_t n = 0;
  while (n < s->size() && (*s)[n] == ' ') ++n;
  s->erase(0, n);
}

// Evaluates into *out and trims there, so no second string is needed. Once ArgAs has returned
// true, std::get<std::string> cannot throw.
bool FnTrim(const EvalContext& ctx, const Args& a, Value* out, std::string* err) {
  if (!ArgAs<std::string>("TRIM", ctx, a, 0, out, err)) return false;
  TrimRight(&std::get<std::string>(*out));
  return true;
}

// Does the same work as FnTrim but has its own entry so that errors name RTRIM, the function the
// user wrote.
bool FnRtrim(const EvalContext& ctx, const Args& a, Value* out, std::string* err) {
  if (!ArgAs<std::string>("RTRIM", ctx, a, 0, out, err)) return false;
  TrimRight(&std::get<std::string>(*out));
  return true;
}

// TRIM inside a concatenation: the argument is appended, then its trailing
// blanks cut off the buffer again, so the text is never copied twice.
AppendResult AppendTrimRight(const char* fn, const EvalContext& ctx, const Args& a,
                             std::string* buf, Value* other, std::string* err) {
  // Marks where this argument begins. Blanks before it belong to earlier operands and must
  // survive: in 'b '+TRIM('   ') the buffer grows to "b" and four blanks, start is 2, and the cut
  // stops at "b ".
  const size_t start = buf->size();
  switch (a[0]->Append(ctx, buf, other, err)) {
    case AppendResult::kError:
      return AppendResult::kError;
    case AppendResult::kOther:
      // The false that ArgError returns is dropped because this function reports by AppendResult.
      // The message must match FnTrim's, since both forms of a function owe the same errors.
      ArgError(fn, 1, "character", *other, err);
      return AppendResult::kError;
    case AppendResult::kAppended:
      break;
  }
  size_t n = buf->size();
  while (n > start && (*buf)[n - 1] == ' ') --n;
  buf->resize(n);
  return AppendResult::kAppended;
}

AppendResult AppendTrim(const EvalContext& ctx, const Args& a, std::string* buf, Value* other,
                        std::string* err) {
  return AppendTrimRight("TRIM", ctx, a, buf, other, err);
}

AppendResult AppendRtrim(const EvalContext& ctx, const Args& a, std::string* buf, Value* other,
                         std::string* err) {
  return AppendTrimRight("RTRIM", ctx, a, buf, other, err);
}

bool FnLtrim(const EvalContext& ctx, const Args& a, Value* out, std::string* err) {
  if (!ArgAs<std::string>("LTRIM", ctx, a, 0, out, err)) return false;
  TrimLeft(&std::get<std::string>(*out));
  return true;
}

bool FnAlltrim(const EvalContext& ctx, const Args& a, Value* out, std::string* err) {
  if (!ArgAs<std::string>("ALLTRIM", ctx, a, 0, out, err)) return false;
  // Cutting the right end first leaves less text for TrimLeft to move down when it erases the
  // front.
  TrimRight(&std::get<std::string>(*out));
  TrimLeft(&std::get<std::string>(*out));
  return true;
}

bool FnUpper(const EvalContext& ctx, const Args& a, Value* out, std::string* err) {
  if (!ArgAs<std::string>("UPPER", ctx, a, 0, out, err)) return false;
  AsciiUpperInPlace(&std::get<std::string>(*out));
  return true;
}

bool FnLower(const EvalContext& ctx, const Args& a, Value* out, std::string* err) {
  if (!ArgAs<std::string>("LOWER", ctx, a, 0, out, err)) return false;
  // Bytes above 127 lie outside A to Z whether char is signed or not, so accented letters of the
  // code page stay as they are.
  for (char& c : std::get<std::string>(*out)) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return true;
}

// STR's width and decimals: literals are read without evaluating them.
bool StrCount(const EvalContext& ctx, const Args& a, size_t i, long long* n, std::string* err) {
  // A literal that is not a number, as in STR(1,'8'), falls through to ArgAs, which reports it
  // with the proper argument number.
  if (const Value* c = a[i]->Constant(); c != nullptr && IsNumber(*c)) {
    *n = ToCount(std::get<double>(*c));
    return true;
  }
  // A width may also be computed per record: STR(no_dlds,size/128) with a size of 512 gets the
  // width 4.
  Value v;
  if (!ArgAs<double>("STR", ctx, a, i, &v, err)) return false;
  *n = ToCount(std::get<double>(v));
  return true;
}

// Reads STR's arguments: the number, the width (at most kMaxStringLength)
// and the decimals.
bool StrArgs(const EvalContext& ctx, const Args& a, Value* scratch, double* n, int* width,
             int* decimals, std::string* err) {
  // The number is copied to *n right away, so the caller may overwrite scratch afterwards.
  if (!ArgAs<double>("STR", ctx, a, 0, scratch, err)) return false;
  *n = std::get<double>(*scratch);
  long long w = 10, d = 0;
  // Arguments are read left to right and the first failure ends the call, which decides the
  // message when several are wrong.
  if (a.size() > 1 && !StrCount(ctx, a, 1, &w, err)) return false;
  if (a.size() > 2 && !StrCount(ctx, a, 2, &d, err)) return false;
  // Compared while still a long long, before narrowing to int. Only the width is refused when too
  // large; decimals are clamped to the range 0 to 65535, so STR(size,8,-1) is written without
  // decimals.
  if (w > static_cast<long long>(kMaxStringLength)) {
    *err = "STR: width " + std::to_string(w) + " is too large";
    return false;
  }
  // A negative width gives "", however far below 0 (it must not wrap round
  // into a huge one when it is narrowed).
  *width = static_cast<int>(std::max<long long>(w, 0));
  *decimals = static_cast<int>(std::clamp<long long>(d, 0, static_cast<long long>(kMaxStringLength)));
  return true;
}

bool FnStr(const EvalContext& ctx, const Args& a, Value* out, std::string* err) {
  double n;
  int width, decimals;
  // *out serves as scratch here and holds the number afterwards; n already has its copy, so *out
  // can be turned into a string.
  if (!StrArgs(ctx, a, out, &n, &width, &decimals, err)) return false;
  std::string* s = std::get_if<std::string>(out);
  if (s == nullptr) {
    s = &out->emplace<std::string>();
  } else {
    s->clear();
  }
  // AppendStrNum adds to the end of *s, which is why the string has to be empty at this point.
  AppendStrNum(n, width, decimals, s);
  return true;
}

// The result is text in every successful case, so kOther is not returned. The arguments are read
// into other before buf is touched, and a failure therefore leaves the buffer as it was.
AppendResult AppendStr(const EvalContext& ctx, const Args& a, std::string* buf, Value* other,
                       std::string* err) {
  double n;
  int width, decimals;
  if (!StrArgs(ctx, a, other, &n, &width, &decimals, err)) return AppendResult::kError;
  AppendStrNum(n, width, decimals, buf);
  return AppendResult::kAppended;
}

// 5 March 1993 becomes "19930305": year first and of fixed width, so that text order is date
// order. The empty date becomes eight blanks.
bool FnDtos(const EvalContext& ctx, const Args& a, Value* out, std::string* err) {
  if (!ArgAs<Date>("DTOS", ctx, a, 0, out, err)) return false;
  *out = Dtos(std::get<Date>(*out));
  return true;
}

// Gives month/day/two-digit year, such as "03/05/93", which unlike DTOS does not sort by date.
bool FnDtoc(const EvalContext& ctx, const Args& a, Value* out, std::string* err) {
  if (!ArgAs<Date>("DTOC", ctx, a, 0, out, err)) return false;
  *out = Dtoc(std::get<Date>(*out));
  return true;
}

// A text that is no date is not an error but gives the empty date, as 'small to' does. Two-digit
// years from 80 on are 19xx and 79 is 2079.
bool FnCtod(const EvalContext& ctx, const Args& a, Value* out, std::string* err) {
  if (!ArgAs<std::string>("CTOD", ctx, a, 0, out, err)) return false;
  *out = Ctod(std::get<std::string>(*out));
  return true;
}

// SUBSTR(s, start[, count]): start counts from 1; 0 is taken as 1 and a
// negative start counts back from the end.
bool FnSubstr(const EvalContext& ctx, const Args& a, Value* out, std::string* err) {
  if (!ArgAs<std::string>("SUBSTR", ctx, a, 0, out, err)) return false;
  // s refers to the string inside *out, so the other arguments go into v; evaluating them into
  // *out would destroy the text being cut.
  std::string& s = std::get<std::string>(*out);
  const long long len = static_cast<long long>(s.size());
  Value v;
  if (!ArgAs<double>("SUBSTR", ctx, a, 1, &v, err)) return false;
  long long start = ToCount(std::get<double>(v));
  // For 'abc' and -2 this is 3 - 2 + 1 = 2, giving "bc". A start before the beginning, such as -5,
  // is pinned to 1.
  if (start < 0) start = std::max(len + start + 1, 1LL);
  if (start == 0) start = 1;
  // Without a third argument the whole length is asked for, and the limit below reduces it to what
  // is left after start.
  long long count = len;
  if (a.size() > 2) {
    if (!ArgAs<double>("SUBSTR", ctx, a, 2, &v, err)) return false;
    count = ToCount(std::get<double>(v));
  }
  // Also handles the empty text: start is at least 1 here and len is 0.
  if (start > len || count <= 0) {
    s.clear();
    return true;
  }
  // For SUBSTR('abc',2,99) the rest is 3 - 2 + 1 = 2 characters, so the count becomes 2. As start
  // is between 1 and len by now, substr gets a valid position.
  count = std::min(count, len - start + 1);
  s = s.substr(static_cast<size_t>(start - 1), static_cast<size_t>(count));
  return true;
}

bool FnLeft(const EvalContext& ctx, const Args& a, Value* out, std::string* err) {
  if (!ArgAs<std::string>("LEFT", ctx, a, 0, out, err)) return false;
  std::string& s = std::get<std::string>(*out);
  // A separate Value, because s points into *out.
  Value v;
  if (!ArgAs<double>("LEFT", ctx, a, 1, &v, err)) return false;
  const long long n = ToCount(std::get<double>(v));
  // Must come before the cast to size_t, which would turn a negative count into a huge length. A
  // count at or beyond the length leaves the text alone; it is not padded.
  if (n <= 0) {
    s.clear();
  } else if (n < static_cast<long long>(s.size())) {
    s.resize(static_cast<size_t>(n));
  }
  return true;
}

bool FnRight(const EvalContext& ctx, const Args& a, Value* out, std::string* err) {
  if (!ArgAs<std::string>("RIGHT", ctx, a, 0, out, err)) return false;
  std::string& s = std::get<std::string>(*out);
  Value v;
  if (!ArgAs<double>("RIGHT", ctx, a, 1, &v, err)) return false;
  const long long n = ToCount(std::get<double>(v));
  if (n <= 0) {
    s.clear();
  } else if (n < static_cast<long long>(s.size())) {
    // Drops the front and keeps the last n characters: for 'abc' and 2 it erases 3 - 2 = 1.
    s.erase(0, s.size() - static_cast<size_t>(n));
  }
  return true;
}

// VAL: leading blanks, a sign, digits and one decimal point; reading stops at
// the first other character, and a text without digits is 0.
bool FnVal(const EvalContext& ctx, const Args& a, Value* out, std::string* err) {
  if (!ArgAs<std::string>("VAL", ctx, a, 0, out, err)) return false;
  const std::string& s = std::get<std::string>(*out);
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  bool negative = false;
  // The sign is taken off by hand because from_chars does not accept a leading "+"; it is applied
  // again when the result is stored.
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  const size_t begin = i;
  bool point = false;
  // A second point ends the number, so "1.2.3" is read as 1.2.
  while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || (s[i] == '.' && !point))) {
    if (s[i] == '.') point = true;
    ++i;
  }
  double d = 0;
  // Nothing to convert when no character was taken or the only one is the point; d then stays 0.
  if (i > begin && !(i - begin == 1 && point)) {
    // from_chars ignores the locale, so the decimal sign is a point everywhere. It leaves d at 0
    // when the number is out of range.
    std::from_chars(s.data() + begin, s.data() + i, d, std::chars_format::fixed);
  }
  *out = negative ? -d : d;
  return true;
}

bool FnSpace(const EvalContext& ctx, const Args& a, Value* out, std::string* err) {
  if (!ArgAs<double>("SPACE", ctx, a, 0, out, err)) return false;
  // The count is read before *out is overwritten with the blanks.
  const long long n = ToCount(std::get<double>(*out));
  // Checked before anything is allocated. A negative count passes and gives "" through the max
  // below.
  if (n > static_cast<long long>(kMaxStringLength)) {
    *err = "SPACE: " + std::to_string(n) + " blanks is too many";
    return false;
  }
  *out = std::string(static_cast<size_t>(std::max(n, 0LL)), ' ');
  return true;
}

bool FnIif(const EvalContext& ctx, const Args& a, Value* out, std::string* err) {
  if (!ArgAs<bool>("IIF", ctx, a, 0, out, err)) return false;
  // The condition is read from *out before the branch overwrites it. The other branch is not
  // evaluated, so IIF(.T.,1,bogus) gives 1 without an unknown name error, and the two branches may
  // differ in type.
  return a[std::get<bool>(*out) ? 1 : 2]->Eval(ctx, out, err);
}

bool FnRecno(const EvalContext& ctx, const Args&, Value* out, std::string*) {
  *out = static_cast<double>(ctx.RecNo());
  return true;
}

bool FnDeleted(const EvalContext& ctx, const Args&, Value* out, std::string*) {
  *out = ctx.Deleted();
  return true;
}

// Counts the padding too: a 12 wide field that holds "TOOLS.ZIP" gives 12, not 9.
bool FnLen(const EvalContext& ctx, const Args& a, Value* out, std::string* err) {
  if (!ArgAs<std::string>("LEN", ctx, a, 0, out, err)) return false;
  *out = static_cast<double>(std::get<std::string>(*out).size());
  return true;
}

// Asks the context rather than the system, so a run or a test with its own clock decides what
// today is.
bool FnDate(const EvalContext& ctx, const Args&, Value* out, std::string*) {
  *out = ctx.Today();
  return true;
}

// Shared by Overlay and NumberPicture. The letters count in upper case only; a small "x" in a
// picture is copied as it stands.
bool IsTemplateChar(char c) { return std::strchr("9#ANXLY!", c) != nullptr; }

// Position by position: a template character takes the value's character at
// that place ("!" upper-cased), any other picture character replaces it.
// "99-99-99" thus turns "03/05/93" into "03-05-93".
std::string Overlay(const std::string& text, std::string_view picture) {
  // The result is as long as the picture: a longer text is cut, and template places beyond a
  // shorter one stay blank.
  std::string out(picture.size(), ' ');
  for (size_t i = 0; i < picture.size(); ++i) {
    const char p = picture[i];
    if (!IsTemplateChar(p)) {
      out[i] = p;
    } else if (i < text.size()) {
      char c = text[i];
      if (p == '!') c = AsciiUpper(c);
      out[i] = c;
    }
  }
  return out;
}

// A number shaped by a picture of digit places ("9" or "#"), one decimal
// point and separators (","): the digits fill the places from the right; a
// separator left of the first digit becomes a blank.
std::string NumberPicture(double n, std::string_view picture) {
  // For "9,999.99" this counts 6 places, 2 of them decimals, and with the point a width of 7;
  // 1234.5 is then written as "1234.50". Separators do not count, as they take no digit.
  int places = 0, decimals = 0;
  bool after_point = false;
  for (char p : picture) {
    if (p == '.') {
      after_point = true;
    } else if (IsTemplateChar(p)) {
      ++places;
      if (after_point) ++decimals;
    }
  }
  const int width = places + (after_point ? 1 : 0);
  const std::string digits = StrNum(n, width, after_point ? decimals : 0);
  std::string out(picture.size(), ' ');
  size_t k = digits.size();
  // Goes from the right and takes one character of digits for a place or the point, while other
  // picture characters are copied without using one up. "1234.50" thus becomes "1,234.50".
  for (size_t i = picture.size(); i-- > 0;) {
    const char p = picture[i];
    if (IsTemplateChar(p) || p == '.') {
      out[i] = k > 0 ? digits[--k] : ' ';
    } else {
      out[i] = p;
    }
  }
  // Runs after the digits are placed, because only then is it known what stands left of a
  // separator. For 5 in "9,999" the first pass gives " ,  5", and the comma after a blank is
  // blanked too.
  for (size_t i = 0; i < picture.size(); ++i) {
    if (picture[i] != ',') continue;
    const bool digit_left = i > 0 && out[i - 1] >= '0' && out[i - 1] <= '9';
    if (!digit_left) out[i] = ' ';
  }
  return out;
}

bool FnTransform(const EvalContext& ctx, const Args& a, Value* out, std::string* err) {
  Value v;
  // No type is asked for here, since four types are allowed; the branches below sort them out and
  // refuse the rest.
  if (!a[0]->Eval(ctx, &v, err)) return false;
  if (!ArgAs<std::string>("TRANSFORM", ctx, a, 1, out, err)) return false;
  // A view into the string held by *out, so *out must not change until text is complete.
  std::string_view picture = std::get<std::string>(*out);
  bool upper = false;
  if (!picture.empty() && picture[0] == '@') {
    // Picture functions: only "!" (all upper case) is known.
    size_t end = picture.find(' ');
    // The characters between "@" and the first blank: "@! 99" gives the function "!" and leaves
    // "99" as the picture.
    const std::string_view functions =
        picture.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
    for (char f : functions) {
      if (f != '!') {
        *err = std::string("TRANSFORM: picture function @") + f + " is not supported";
        return false;
      }
      upper = true;
    }
    // With no blank after the functions no picture remains, so "@!" alone upper-cases the value in
    // its plain form.
    picture = end == std::string_view::npos ? std::string_view() : picture.substr(end + 1);
  }
  std::string text;
  if (const auto* s = std::get_if<std::string>(&v)) {
    text = picture.empty() ? *s : Overlay(*s, picture);
  } else if (const auto* d = std::get_if<Date>(&v)) {
    // Dates are shaped as their DTOC text, so TRANSFORM(date,p) and TRANSFORM(DTOC(date),p) agree.
    text = picture.empty() ? Dtoc(*d) : Overlay(Dtoc(*d), picture);
  } else if (const auto* n = std::get_if<double>(&v)) {
    // Without a picture a number looks like STR with its default width and decimals.
    text = picture.empty() ? StrNum(*n, 10, 0) : NumberPicture(*n, picture);
  } else if (const auto* b = std::get_if<bool>(&v)) {
    // A single letter whatever the picture's length; a "Y" anywhere in it selects Y/N over T/F.
    text = picture.find('Y') != std::string_view::npos ? (*b ? "Y" : "N") : (*b ? "T" : "F");
  } else {
    return ArgError("TRANSFORM", 1, "character, numeric, date or logical", v, err);
  }
  // Done last, so letters that came from the picture are upper-cased as well.
  if (upper) AsciiUpperInPlace(&text);
  *out = std::move(text);
  return true;
}

// The two numbers are the least and the most arguments. The implementations index their arguments
// without checking the count, so the minimum must cover what they read: FnIif may reach a[2] and
// therefore needs 3. An entry with a fifth member can also append to a buffer.
constexpr FunctionInfo kFunctions[] = {
    {"ALLTRIM", 1, 1, FnAlltrim}, {"CTOD", 1, 1, FnCtod},     {"DATE", 0, 0, FnDate},
    {"DELETED", 0, 0, FnDeleted}, {"DTOC", 1, 1, FnDtoc},     {"DTOS", 1, 1, FnDtos},
    {"IIF", 3, 3, FnIif},         {"LEFT", 2, 2, FnLeft},     {"LEN", 1, 1, FnLen},
    {"LOWER", 1, 1, FnLower},     {"LTRIM", 1, 1, FnLtrim},   {"RECNO", 0, 0, FnRecno},
    {"RIGHT", 2, 2, FnRight},     {"RTRIM", 1, 1, FnRtrim, AppendRtrim},   {"SPACE", 1, 1, FnSpace},
    {"STR", 1, 3, FnStr, AppendStr},         {"SUBSTR", 2, 3, FnSubstr}, {"TRANSFORM", 2, 2, FnTransform},
    {"TRIM", 1, 1, FnTrim, AppendTrim},       {"UPPER", 1, 1, FnUpper},   {"VAL", 1, 1, FnVal},
};

}  // namespace

// Compares exactly, so the caller must pass the name in upper case. The result points into the
// constant table and stays valid for the whole run.
const FunctionInfo* FindFunction(std::string_view upper_name) {
  for (const FunctionInfo& f : kFunctions) {
    if (upper_name == f.name) return &f;
  }
  return nullptr;
}

}  // namespace quorvel::runtime::expr_internal
