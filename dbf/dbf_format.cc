// dBASE III header, descriptor and field codec; see dbf_format.h.
#include "dbf/dbf_format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace quorvel::runtime::dbf {

namespace {

// The mask keeps v to one byte, so the text has four characters and fits buf with its NUL: 3 gives
// 0x03.
std::string Hex(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", v & 0xffu);
  return buf;
}

// A type byte as the message shows it: the letter, or its hex value.
std::string TypeText(char t) {
  const auto u = static_cast<unsigned char>(t);
  // Codes 33 to 126 are shown as themselves. A blank, a control byte or anything from 127 up would
  // be unreadable between quotes, so it goes out as hex.
  if (u > 32 && u < 127) return std::string("'") + t + "'";
  return Hex(u);
}

// Corruption is for bytes found in a file. CheckNewFields has its own helper that returns Invalid,
// because there the fault lies in the caller's field list.
Status Bad(std::string_view file, const std::string& what) {
  return Status::Corruption(std::string(file) + ": " + what);
}

bool ValidType(char t) { return t == 'C' || t == 'N' || t == 'D' || t == 'L' || t == 'M'; }

// The field's own rule for its length; "" when it is allowed.
std::string LengthFault(const Field& f) {
  // The texts are sentence ends: both callers put "field NAME " in front. C and M pass here with
  // any positive length, and CheckNewFields adds their tighter limits for new tables.
  if (f.length <= 0) return "has length 0";
  switch (f.type) {
    case 'N':
      if (f.length > kMaxNumericLength) return "has length " + std::to_string(f.length) + " (at most 20)";
      break;
    case 'D':
      if (f.length != kDateLength) return "is a date of length " + std::to_string(f.length) + " (not 8)";
      break;
    case 'L':
      if (f.length != kLogicalLength) {
        return "is a logical of length " + std::to_string(f.length) + " (not 1)";
      }
      break;
    default:
      break;
  }
  return {};
}

// Skips leading blanks and NULs, takes the sign, then gathers digits in one pass. "  -12.50" gives
// digits 1250 with 2 decimals, so 1250 / 100, negated, is -12.5. Text with no digits or more than
// 15 falls through to from_chars.
double ParseNumber(const char* p, int n) {
  int i = 0;
  while (i < n && (p[i] == ' ' || p[i] == '\0')) ++i;
  bool negative = false;
  // The sign is taken here because from_chars does not accept a leading plus; both ways out apply
  // it at the end.
  if (i < n && (p[i] == '-' || p[i] == '+')) {
    negative = p[i] == '-';
    ++i;
  }
  // Most stored numbers are a few digits with a decimal point: with at most
  // 15 digits both the digits and the power of ten are exact doubles, so one
  // division gives the correctly rounded value from_chars would give.
  static constexpr double kPow10[16] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  // A numeric field may hold 20 digits, which can wrap this unsigned sum. That does no harm, since
  // the sum is used only when count is at most 15.
  uint64_t digits = 0;
  int count = 0, decimals = 0;
  bool point = false;
  for (int j = i; j < n; ++j) {
    const char c = p[j];
    if (c >= '0' && c <= '9') {
      digits = digits * 10 + static_cast<uint64_t>(c - '0');
      ++count;
      // point counts as 1 once the decimal point has been passed, so only the digits after it are
      // counted.
      decimals += point;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;  // from_chars also stops at the first byte that does not fit
    }
  }
  // Leading zeros count as digits too, so a long zero-filled number takes the slower way below and
  // still gets the right value.
  if (count > 0 && count <= 15) {
    const double v = static_cast<double>(digits) / kPow10[decimals];
    return negative ? -v : v;
  }
  double v = 0;
  // The field has no NUL at its end, so the range is bounded by n. The fixed format takes no
  // exponent: "1E5" reads 1, as it does in the loop above.
  const auto r = std::from_chars(p + i, p + n, v, std::chars_format::fixed);
  // from_chars also accepts "inf" and "nan", which the isfinite test turns into 0. A field of
  // asterisks, as EncodeField writes for a number that does not fit, fails to parse and reads 0 as
  // well.
  if (r.ec != std::errc{} || !std::isfinite(v)) return 0;
  return negative ? -v : v;
}

}  // namespace

// Works on a local Header and moves it to *out only after the last check, so a failed call leaves
// *out as it was.
Status DecodeHeader(std::string_view file, std::string_view bytes, uint64_t file_size, Header* out) {
  if (bytes.size() < static_cast<size_t>(kHeaderSize)) {
    return Bad(file, "truncated header (" + std::to_string(file_size) + " bytes)");
  }
  const char* p = bytes.data();
  Header h;
  h.version = static_cast<uint8_t>(p[kVersionOffset]);
  if (h.version != kVersionPlain && h.version != kVersionWithMemo) {
    return Bad(file, "version byte " + Hex(h.version) + " is not that of a dBASE III table");
  }
  // Read as unsigned, since a plain char may be negative from 128 up. Bytes 124 and 24 both give
  // 2024, and 80 gives 1980.
  const int yb = static_cast<unsigned char>(p[kUpdateYearOffset]);
  // Most writers store year - 1900; one stores year % 100, which can only
  // mean this century since no such table was written before 1980.
  h.update_year = yb < 80 ? 2000 + yb : 1900 + yb;
  h.update_month = static_cast<unsigned char>(p[kUpdateMonthOffset]);
  h.update_day = static_cast<unsigned char>(p[kUpdateDayOffset]);
  h.record_count = GetU32(p + kRecordCountOffset);
  h.header_length = GetU16(p + kHeaderLengthOffset);
  h.record_length = GetU16(p + kRecordLengthOffset);
  h.code_page = static_cast<uint8_t>(p[kCodePageOffset]);

  // The smallest header is one descriptor and the terminator: 32 + 32 + 1 = 65 bytes.
  if (h.header_length < HeaderLengthFor(1)) {
    return Bad(file, "header length " + std::to_string(h.header_length) + " is too small");
  }
  // The descriptor loop reads up to header_length, so the bytes in memory must reach that far as
  // well as the file; a short read can leave fewer.
  if (h.header_length > file_size || h.header_length > bytes.size()) {
    return Bad(file, "truncated header: header length " + std::to_string(h.header_length) +
                         " in a file of " + std::to_string(file_size) + " bytes");
  }

  bool terminated = false;
  int offset = 1;  // the deletion flag comes first
  for (uint32_t pos = kHeaderSize; pos < h.header_length; pos += kDescriptorSize) {
    // No field can be mistaken for the terminator: a descriptor starts with its name, and name
    // bytes of 32 or below are refused.
    if (p[pos] == kDescriptorTerminator) {
      terminated = true;
      break;
    }
    // A descriptor that would run past the header is not read. The loop ends with terminated still
    // false, so the missing terminator is what gets reported.
    if (pos + kDescriptorSize > h.header_length) break;
    const char* d = p + pos;
    Field f;
    // A name may fill all 11 bytes without a NUL, so the search is bounded. Bytes after the first
    // NUL are ignored.
    const void* nul = std::memchr(d + kNameOffset, '\0', kNameSize);
    const size_t name_len = nul ? static_cast<size_t>(static_cast<const char*>(nul) - d) : kNameSize;
    f.name.assign(d + kNameOffset, name_len);
    const std::string which = "field " + std::to_string(h.fields.size() + 1);
    if (f.name.empty()) return Bad(file, which + " has no name");
    for (char c : f.name) {
      const auto u = static_cast<unsigned char>(c);
      if (u <= 32 || u >= 127) return Bad(file, which + " has a name that is not ASCII text");
    }
    f.type = d[kTypeOffset];
    if (!ValidType(f.type)) return Bad(file, "field " + f.name + " has unknown type " + TypeText(f.type));
    f.length = static_cast<unsigned char>(d[kFieldLengthOffset]);
    // The decimals byte of other types is ignored and reads as 0.
    f.decimals = f.type == 'N' ? static_cast<unsigned char>(d[kDecimalsOffset]) : 0;
    const std::string fault = LengthFault(f);
    if (!fault.empty()) return Bad(file, "field " + f.name + " " + fault);
    // Offsets are running sums: lengths 10 and 8 give offsets 1 and 11, and leave offset at 19,
    // the record length expected below.
    f.offset = offset;
    offset += f.length;
    h.fields.push_back(std::move(f));
  }
  if (!terminated) return Bad(file, "field descriptor terminator (0x0D) missing");
  if (h.fields.empty()) return Bad(file, "no field descriptors");
  // This equality keeps each field inside the record, which DecodeField relies on without
  // checking. It also makes record_length at least 2, so Table can divide by it.
  if (h.record_length != static_cast<uint32_t>(offset)) {
    return Bad(file, "record length " + std::to_string(h.record_length) +
                         " does not match the fields (" + std::to_string(offset) + " bytes)");
  }
  // Computed in 64 bits, as the product can pass 32. Three records of 19 bytes behind a 97-byte
  // header need 154 bytes. A longer file is accepted, which leaves room for the end mark.
  const uint64_t need =
      static_cast<uint64_t>(h.header_length) + static_cast<uint64_t>(h.record_count) * h.record_length;
  if (need > file_size) {
    return Bad(file, "record count " + std::to_string(h.record_count) + " does not fit in a file of " +
                         std::to_string(file_size) + " bytes");
  }
  *out = std::move(h);
  return Status::OK();
}

void EncodeDateAndCount(int year, int month, int day, uint32_t count, char out[7]) {
  // 2024 is stored as 124. The clamps keep the value within one byte, so years after 2155 are
  // stored as 255.
  int yb = year - 1900;
  if (yb < 0) yb = 0;
  if (yb > 255) yb = 255;
  out[0] = static_cast<char>(yb);
  out[1] = static_cast<char>(month);
  out[2] = static_cast<char>(day);
  PutU32(out + 3, count);
}

// The header length comes from the number of fields, not from h.header_length, but record_length
// is written as given and must already be the sum of the fields plus 1. The string starts
// zero-filled, which supplies the reserved bytes and the name padding.
std::string EncodeHeader(const Header& h) {
  std::string out(HeaderLengthFor(h.fields.size()), '\0');
  char* p = out.data();
  p[kVersionOffset] = static_cast<char>(h.version);
  EncodeDateAndCount(h.update_year, h.update_month, h.update_day, h.record_count,
                     p + kUpdateYearOffset);
  PutU16(p + kHeaderLengthOffset, static_cast<uint16_t>(out.size()));
  PutU16(p + kRecordLengthOffset, static_cast<uint16_t>(h.record_length));
  p[kCodePageOffset] = static_cast<char>(h.code_page);
  size_t pos = kHeaderSize;
  for (const Field& f : h.fields) {
    char* d = p + pos;
    // Copying at most 10 of the 11 name bytes leaves the last one NUL.
    std::memcpy(d + kNameOffset, f.name.data(), std::min<size_t>(f.name.size(), kMaxNameLength));
    d[kTypeOffset] = f.type;
    d[kFieldLengthOffset] = static_cast<char>(f.length);
    d[kDecimalsOffset] = static_cast<char>(f.decimals);
    pos += kDescriptorSize;
  }
  p[pos] = kDescriptorTerminator;
  return out;
}

Status CheckNewFields(std::string_view file, const std::vector<Field>& fields) {
  auto bad = [&](const std::string& what) { return Status::Invalid(std::string(file) + ": " + what); };
  if (fields.empty()) return bad("a table needs at least one field");
  int total = 1;
  for (size_t i = 0; i < fields.size(); ++i) {
    const Field& f = fields[i];
    if (f.name.empty() || f.name.size() > static_cast<size_t>(kMaxNameLength)) {
      return bad("field name \"" + f.name + "\" must have 1 to 10 characters");
    }
    for (char c : f.name) {
      if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) {
        return bad("field name \"" + f.name + "\" must be upper-case letters, digits and _");
      }
    }
    // An exact comparison is enough because lower case was refused above; Table::FieldIndex
    // ignores case and would find only the first of two equal names.
    for (size_t j = 0; j < i; ++j) {
      if (fields[j].name == f.name) return bad("field " + f.name + " is defined twice");
    }
    if (!ValidType(f.type)) return bad("field " + f.name + " has unknown type " + TypeText(f.type));
    std::string fault = LengthFault(f);
    if (fault.empty() && f.type == 'C' && f.length > kMaxCharLength) fault = "is longer than 254";
    if (fault.empty() && f.type == 'M' && f.length != kMemoLength) fault = "is a memo not of length 10";
    if (!fault.empty()) return bad("field " + f.name + " " + fault);
    // Decimals need room for the point and one digit before it: length 5 allows 3, as in 9.999,
    // while lengths 1 and 2 allow none.
    if (f.type == 'N' ? (f.decimals < 0 || f.decimals > kMaxNumericDecimals ||
                         (f.decimals > 0 && f.decimals > f.length - 2))
                      : f.decimals != 0) {
      return bad("field " + f.name + " cannot have " + std::to_string(f.decimals) + " decimals");
    }
    total += f.length;
  }
  // The header stores the record length in 16 bits.
  if (total > 0xffff) return bad("records would be longer than 65535 bytes");
  return Status::OK();
}

Value DecodeField(const Field& f, const char* rec) {
  const char* p = rec + f.offset;
  switch (f.type) {
    case 'N':
      return ParseNumber(p, f.length);
    case 'D':
      return DateFromDtos(std::string_view(p, static_cast<size_t>(f.length)));
    case 'L':
      return *p == 'T' || *p == 't' || *p == 'Y' || *p == 'y';
    // C and M both come back as raw text, trailing blanks included.
    default:
      return std::string(p, static_cast<size_t>(f.length));
  }
}

namespace {

// *out = v, in place when *out already holds a T.
template <class T>
void Set(Value* out, T v) {
  if (auto* held = std::get_if<T>(out)) {
    *held = std::move(v);
  } else {
    out->emplace<T>(std::move(v));
  }
}

}  // namespace

// Must give the same values as DecodeField; a change to one case belongs in both.
void DecodeFieldInto(const Field& f, const char* rec, Value* out) {
  const char* p = rec + f.offset;
  switch (f.type) {
    case 'N':
      Set(out, ParseNumber(p, f.length));
      return;
    case 'D':
      Set(out, DateFromDtos(std::string_view(p, static_cast<size_t>(f.length))));
      return;
    case 'L':
      Set(out, *p == 'T' || *p == 't' || *p == 'Y' || *p == 'y');
      return;
    default:
      if (auto* s = std::get_if<std::string>(out)) {
        s->assign(p, static_cast<size_t>(f.length));
      } else {
        out->emplace<std::string>(p, static_cast<size_t>(f.length));
      }
      return;
  }
}

Status EncodeField(std::string_view file, const Field& f, const Value& v, char* rec) {
  char* p = rec + f.offset;
  const auto n = static_cast<size_t>(f.length);
  // Each case tests the value's type before it touches p, so a refused value leaves the record as
  // it was.
  auto mismatch = [&](const char* kind) {
    return Status::Invalid(std::string(file) + ": field " + f.name + " is a " + kind +
                           " field: cannot store a value of another type");
  };
  switch (f.type) {
    case 'C': {
      const auto* s = std::get_if<std::string>(&v);
      if (s == nullptr) return mismatch("character");
      // The cut counts bytes. "AB" in a field of 5 is stored with three blanks behind it, which
      // also cover what the field held before.
      const size_t k = std::min(n, s->size());
      std::memcpy(p, s->data(), k);
      std::memset(p + k, ' ', n - k);
      return Status::OK();
    }
    case 'N': {
      const auto* d = std::get_if<double>(&v);
      if (d == nullptr) return mismatch("numeric");
      const std::string text = StrNum(*d, f.length, f.decimals);
      // Only text of exactly the field's width is stored; any other size fills the field with
      // asterisks.
      if (text.size() == n) {
        std::memcpy(p, text.data(), n);
      } else {
        std::memset(p, '*', n);
      }
      return Status::OK();
    }
    case 'D': {
      const auto* d = std::get_if<Date>(&v);
      if (d == nullptr) return mismatch("date");
      const std::string text = Dtos(*d);
      std::memcpy(p, text.data(), std::min(n, text.size()));
      return Status::OK();
    }
    case 'L': {
      const auto* b = std::get_if<bool>(&v);
      if (b == nullptr) return mismatch("logical");
      *p = *b ? 'T' : 'F';
      return Status::OK();
    }
    default:
      return Status::Invalid(std::string(file) + ": field " + f.name +
                             " is a memo field, which this program does not write");
  }
}

}  // namespace quorvel::runtime::dbf
