// List line templates as steps over the record bytes; see line_plan.h.
#include "lists/line_plan.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>
#include <variant>

#include "basics/ascii.h"

namespace quorvel::lists {

namespace {

using runtime::Value;

// The evaluator's limit on a string: a longer line is its business.
constexpr size_t kMaxLine = 65535;
// Pieces of a line up to this size are copied as one block.
constexpr size_t kChunk = 32;

bool IsNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

// A small reader of the template text; every method leaves the position
// after what it took, blanks skipped.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  void Blanks() {
    while (i_ < s_.size() && s_[i_] == ' ') ++i_;
  }
  bool AtEnd() {
    Blanks();
    return i_ == s_.size();
  }
  bool Take(char c) {
    Blanks();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool Name(std::string* out) {
    Blanks();
    if (i_ >= s_.size() || !IsNameStart(s_[i_])) return false;
    const size_t b = i_;
    while (i_ < s_.size() && IsNameChar(s_[i_])) ++i_;
    *out = runtime::AsciiUpperCopy(s_.substr(b, i_ - b));
    return true;
  }
  bool Literal(std::string* out) {
    Blanks();
    if (i_ >= s_.size() || (s_[i_] != '\'' && s_[i_] != '"')) return false;
    const char q = s_[i_];
    const size_t end = s_.find(q, i_ + 1);
    if (end == std::string_view::npos) return false;
    *out = std::string(s_.substr(i_ + 1, end - i_ - 1));
    i_ = end + 1;
    return true;
  }
  // Digits only, at most 5 of them.
  bool Count(int* out) {
    Blanks();
    int n = 0, digits = 0;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9' && digits < 5) {
      n = n * 10 + (s_[i_++] - '0');
      ++digits;
    }
    *out = n;
    return digits > 0 && !(i_ < s_.size() && (IsNameChar(s_[i_]) || s_[i_] == '.'));
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

// STR(n, width) of an N field whose bytes are blanks, an optional sign and
// at most 15 digits filling the rest (so n is exactly that whole number, as
// the table's reading gives it), written into exactly width bytes at out as
// StrNum gives it: the digits right-aligned, without leading zeros, "-"
// before them, asterisks when they do not fit. False for any other bytes
// (a point, inner blanks, no digits), which take the evaluator's way.
bool PutWholeField(const char* p, int n, int width, char* out) {
  int i = 0;
  while (i < n && p[i] == ' ') ++i;
  bool negative = false;
  if (i < n && (p[i] == '-' || p[i] == '+')) negative = p[i++] == '-';
  if (i == n || n - i > 15) return false;
  for (int j = i; j < n; ++j) {
    if (p[j] < '0' || p[j] > '9') return false;
  }
  while (i < n - 1 && p[i] == '0') ++i;
  if (p[i] == '0') negative = false;  // zero has no sign
  const int digits = n - i;
  const int len = digits + (negative ? 1 : 0);
  if (len > width) {
    std::memset(out, '*', static_cast<size_t>(width));
    return true;
  }
  std::memset(out, ' ', static_cast<size_t>(width - len));
  if (negative) out[width - len] = '-';
  std::memcpy(out + width - digits, p + i, static_cast<size_t>(digits));
  return true;
}

}  // namespace

LinePlan::LinePlan(std::string_view text, std::shared_ptr<const runtime::Expr> general)
    : general_(std::move(general)) {
  planned_ = Parse(text);
  if (!planned_) steps_.clear();
}

bool LinePlan::Parse(std::string_view text) {
  Reader r(text);
  do {
    Step step;
    std::string name;
    if (r.Literal(&step.text)) {
      // "&name" inside a literal is text substitution: the evaluator's.
      if (step.text.find('&') != std::string::npos) return false;
      step.kind = Kind::kLiteral;
    } else if (r.Name(&name)) {
      if (!r.Take('(')) {
        step.kind = Kind::kName;
        step.text = std::move(name);
      } else if (name == "TRIM" || name == "RTRIM") {
        step.kind = Kind::kTrim;
        if (!r.Name(&step.text) || !r.Take(')')) return false;
      } else if (name == "STR") {
        step.kind = Kind::kStr;
        if (!r.Name(&step.text)) return false;
        if (r.Take(',')) {
          if (!r.Count(&step.width)) return false;
          if (r.Take(',') && !r.Count(&step.decimals)) return false;
        }
        if (!r.Take(')')) return false;
        if (step.width > static_cast<int>(kMaxLine) || step.decimals > static_cast<int>(kMaxLine)) return false;
      } else {
        return false;
      }
    } else {
      return false;
    }
    steps_.push_back(std::move(step));
  } while (r.Take('+'));
  return r.AtEnd();
}

void LinePlan::BindName(std::string_view name, const Value* value) {
  const std::string upper = runtime::AsciiUpperCopy(name);
  for (Step& s : steps_) {
    if (s.kind != Kind::kLiteral && s.text == upper) s.bound = value;
  }
}

void LinePlan::Resolve(const runtime::WorkAreas& wa, const void* layout) {
  ops_.clear();
  named_ops_.clear();
  pool_.clear();
  fixed_room_ = 0;
  record_end_ = 0;
  fast_ = true;
  size_t prefix = 0;  // where the literals not yet given to an op begin in pool_
  for (size_t i = 0; i < steps_.size(); ++i) {
    Step& s = steps_[i];
    if (s.kind == Kind::kLiteral) {
      pool_ += s.text;
      fixed_room_ += s.text.size();
      continue;
    }
    Op op;
    op.prefix = prefix;
    op.prefix_length = pool_.size() - prefix;
    prefix = pool_.size();
    s.field = wa.FieldIndex(s.text);
    char type = 0;
    int offset = 0, length = 0;
    if (s.field >= 0 && !wa.FieldPlace(s.field, &type, &offset, &length)) s.field = -1;
    if (s.field < 0) {
      // A named value, read at each line; STR() of one is the evaluator's.
      if (s.kind == Kind::kStr) fast_ = false;
      op.kind = s.kind == Kind::kTrim ? OpKind::kNamedTrim : OpKind::kNamed;
      op.step = i;
      named_ops_.push_back(ops_.size());
      ops_.push_back(op);
      continue;
    }
    op.offset = static_cast<size_t>(offset);
    op.length = static_cast<size_t>(length);
    record_end_ = std::max(record_end_, op.offset + op.length);
    if (s.kind == Kind::kStr) {
      // An N field; with decimals, or of another type, the evaluator's.
      if (type != 'N' || s.decimals != 0) fast_ = false;
      op.kind = s.width == 8 && length >= 8 && std::endian::native == std::endian::little ? OpKind::kWord
                                                                                          : OpKind::kWhole;
      op.width = s.width;
      op.step = i;
      fixed_room_ += static_cast<size_t>(s.width);
    } else {
      // C fields and the carried M fields read as their bytes.
      if (type != 'C' && type != 'M') fast_ = false;
      op.kind = s.kind == Kind::kTrim ? OpKind::kFieldTrim : OpKind::kField;
      fixed_room_ += op.length;
    }
    ops_.push_back(op);
  }
  if (prefix < pool_.size()) {
    // The literals after the last piece.
    Op op;
    op.prefix = prefix;
    op.prefix_length = pool_.size() - prefix;
    ops_.push_back(op);
  }
  // Slack, so that short pieces are copied in whole blocks of kChunk.
  pool_.append(kChunk, ' ');
  layout_ = layout;
  resolved_ = layout != nullptr;
}

namespace {

// n bytes from p to w, the buffer having kChunk bytes of slack. Where the
// source has kChunk bytes of room too (the record's own bytes, the pool's
// slack), a short piece is one block copied whole; otherwise two blocks of
// a fixed size that overlap in the middle, never reading past p + n.
inline void CopyShort(char* w, const char* p, size_t n, bool src_room) {
  if (n <= kChunk && src_room) {
    std::memcpy(w, p, kChunk);
  } else if (n >= kChunk) {
    if (n <= 2 * kChunk) {
      std::memcpy(w, p, kChunk);
      std::memcpy(w + n - kChunk, p + n - kChunk, kChunk);
    } else {
      std::memcpy(w, p, n);
    }
  } else if (n >= 16) {
    std::memcpy(w, p, 16);
    std::memcpy(w + n - 16, p + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(w, p, 8);
    std::memcpy(w + n - 8, p + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(w, p, 4);
    std::memcpy(w + n - 4, p + n - 4, 4);
  } else {
    for (size_t i = 0; i < n; ++i) w[i] = p[i];
  }
}

constexpr uint64_t kBytes(uint8_t b) { return 0x0101010101010101ULL * b; }
constexpr uint64_t kHigh = kBytes(0x80);
constexpr uint64_t kLow7 = kBytes(0x7F);

// The high bit of each byte of v that is not c (no false hits: no carry
// crosses a byte).
inline uint64_t NotByte(uint64_t v, uint8_t c) {
  const uint64_t x = v ^ kBytes(c);
  return (((x & kLow7) + kLow7) | x) & kHigh;
}

// The trailing blanks of p[0, n) cut off, eight bytes at a time.
inline size_t TrimmedLength(const char* p, size_t n) {
  if constexpr (std::endian::native == std::endian::little) {
    while (n >= 8) {
      uint64_t t;
      std::memcpy(&t, p + n - 8, 8);
      t ^= kBytes(' ');
      // p[n - 1] is the word's top byte: its leading zero bytes are blanks.
      if (t != 0) return n - static_cast<size_t>(std::countl_zero(t) >> 3);
      n -= 8;
    }
  }
  while (n > 0 && p[n - 1] == ' ') --n;
  return n;
}

// STR(n, 8) of an N field of at least 8 bytes at p, into out's 8 bytes,
// where the field is written as the number reads back: blanks before the
// last 8 bytes, and those blanks, an optional "-" and digits without a
// leading zero (or one "0"). Then the line's 8 bytes are the field's last 8
// bytes, checked a word at a time. False for anything else, which takes
// PutWholeField's way.
inline bool PutWordField(const char* p, size_t n, char* out) {
  for (size_t i = 0; i + 8 < n; ++i) {
    if (p[i] != ' ') return false;
  }
  uint64_t v;
  std::memcpy(&v, p + n - 8, 8);
  // Little-endian: byte k of v is the field's (n - 8 + k)th.
  // A byte is a digit where it is at most 9 above '0'.
  const uint64_t x = v ^ kBytes('0');
  const uint64_t not_digit = (((x & kLow7) + kBytes(0x76)) | x) & kHigh;
  int first;  // the first digit's byte
  if (not_digit == 0) {
    first = 0;
  } else {
    const int h = (63 - std::countl_zero(not_digit)) >> 3;  // the last byte that is no digit
    if (h == 7) return false;                               // no digit at the end
    const uint8_t at_h = static_cast<uint8_t>(v >> (8 * h));
    if (at_h != ' ' && at_h != '-') return false;
    // Blanks only before it.
    if ((NotByte(v, ' ') & ((uint64_t{1} << (8 * h)) - 1)) != 0) return false;
    first = h + 1;
    if (at_h == '-' && static_cast<uint8_t>(v >> (8 * first)) == '0') return false;  // "-0", "-05"
  }
  if (first < 7 && static_cast<uint8_t>(v >> (8 * first)) == '0') return false;  // a leading zero
  std::memcpy(out, &v, 8);
  return true;
}

}  // namespace

bool LinePlan::Steps(const runtime::WorkAreas* wa, std::string_view rec, std::string* out) {
  if (!fast_) return false;
  if (rec.size() < record_end_) return false;  // every field within the record, checked once
  // The named values' texts, and room for the whole line: the buffer grows
  // once, and the steps write into it in place.
  size_t room = fixed_room_ + kChunk;
  if (!named_ops_.empty()) {
    for (const size_t i : named_ops_) {
      Op& op = ops_[i];
      const Step& s = steps_[op.step];
      const Value* v = s.bound;
      if (v == nullptr) {
        if (wa == nullptr) return false;
        v = wa->context().NamedValue(s.text);
      }
      op.value = v != nullptr ? std::get_if<std::string>(v) : nullptr;
      if (op.value == nullptr) return false;
      room += op.value->size();
    }
  }
  // The line is built in the plan's own buffer, which only ever grows,
  // and appended in one piece.
  if (line_.size() < room) line_.resize(room);
  char* const base = line_.data();
  char* w = base;
  const char* const r = rec.data();
  const size_t rlen = rec.size();
  const char* const pool = pool_.data();
  for (const Op& op : ops_) {
    CopyShort(w, pool + op.prefix, op.prefix_length, true);
    w += op.prefix_length;
    switch (op.kind) {
      case OpKind::kLiteral:
        break;
      case OpKind::kField:
      case OpKind::kFieldTrim: {
        const char* p = r + op.offset;
        const size_t n = op.kind == OpKind::kFieldTrim ? TrimmedLength(p, op.length) : op.length;
        CopyShort(w, p, n, op.offset + kChunk <= rlen);
        w += n;
        break;
      }
      case OpKind::kWord:
        if (PutWordField(r + op.offset, op.length, w)) {
          w += 8;
          break;
        }
        [[fallthrough]];
      case OpKind::kWhole: {
        if (PutWholeField(r + op.offset, static_cast<int>(op.length), op.width, w)) {
          w += op.width;
          break;
        }
        // Not a plain whole number: the number as the table reads it.
        const Step& s = steps_[op.step];
        if (wa == nullptr) return false;
        if (!wa->GetAt(s.field, &scratch_).ok() || !std::holds_alternative<double>(scratch_)) return false;
        number_.clear();
        runtime::AppendStrNum(std::get<double>(scratch_), s.width, 0, &number_);
        if (number_.size() > static_cast<size_t>(s.width)) return false;
        std::memcpy(w, number_.data(), number_.size());
        w += number_.size();
        break;
      }
      case OpKind::kNamed:
      case OpKind::kNamedTrim: {
        const char* p = op.value->data();
        size_t n = op.value->size();
        if (op.kind == OpKind::kNamedTrim) n = TrimmedLength(p, n);
        CopyShort(w, p, n, false);
        w += n;
        break;
      }
    }
  }
  out->append(base, static_cast<size_t>(w - base));
  return true;
}

bool LinePlan::General(const runtime::WorkAreas& wa, std::string* out, std::string* err) {
  Value v;
  if (!general_->Eval(wa.context(), &v, err)) return false;
  if (const auto* s = std::get_if<std::string>(&v)) out->append(*s);
  return true;
}

bool LinePlan::Append(const runtime::WorkAreas& wa, std::string* out, std::string* err) {
  return Append(wa, wa.context().LayoutId(), wa.RecordBytes(), out, err);
}

bool LinePlan::Append(const runtime::WorkAreas& wa, const void* layout, std::string_view record, std::string* out,
                      std::string* err) {
  const size_t start = out->size();
  if (planned_) {
    // Resolved again only when the table's layout changed.
    if (!resolved_ || layout == nullptr || layout != layout_) Resolve(wa, layout);
    if (Steps(&wa, record, out)) {
      if (out->size() - start <= kMaxLine) return true;
      out->resize(start);
    }
  }
  return General(wa, out, err);
}

bool LinePlan::PrepareBytes(const runtime::WorkAreas& wa) {
  if (!planned_) return false;
  const void* layout = wa.context().LayoutId();
  if (layout == nullptr) return false;
  Resolve(wa, layout);
  if (!fast_) return false;
  for (const size_t i : named_ops_) {
    if (steps_[ops_[i].step].bound == nullptr) return false;
  }
  return true;
}

bool LinePlan::AppendBytes(std::string_view record, std::string* out) {
  if (!resolved_ || !fast_) return false;
  const size_t start = out->size();
  if (!Steps(nullptr, record, out)) return false;
  if (out->size() - start <= kMaxLine) return true;
  out->resize(start);
  return false;
}

}  // namespace quorvel::lists
