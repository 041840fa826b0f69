// Expression texts: the parser and the operator nodes.
//
// Compile() turns a text into a tree once; evaluation walks the tree with no
// parsing. A name node remembers the field number it found for the last
// field layout, so evaluating an index key over a whole table asks the
// table for each name once.
//
// Precedence, loosest first: .OR., .AND., .NOT. (!), the comparisons
// (= == <> # != < <= > >= $, left to right), + -, * / %, unary + -.
#include "xbase/expr.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "basics/ascii.h"
#include "xbase/expr_node.h"
#include "xbase/named_values.h"

namespace quorvel::runtime {

namespace {

using expr_internal::AppendResult;
using expr_internal::Args;
using expr_internal::FindFunction;
using expr_internal::FunctionInfo;
using expr_internal::kMaxStringLength;
using expr_internal::Node;
using expr_internal::NodePtr;
using expr_internal::TypeName;

std::string UpperCopy(std::string_view s) { return AsciiUpperCopy(s); }

bool IsNameStart(char c) { return IsAsciiLetter(c) || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Builds the message and returns false, so that an evaluation can end with "return Mismatch(...)".
// Both operands are read here, so *out must still hold the left value when it is passed in.
bool Mismatch(const Value& l, const char* op, const Value& r, std::string* err) {
  *err = std::string("type mismatch: ") + TypeName(l) + " " + op + " " + TypeName(r);
  return false;
}

// ---- The compiled expression at the root of a tree (and of each block).

class CompiledExpr final : public Expr {
 public:
  CompiledExpr(std::string text, NodePtr root) : text_(std::move(text)), root_(std::move(root)) {}
  bool Eval(const EvalContext& ctx, Value* out, std::string* err) const override {
    std::string local;
    // The nodes write to *err without testing it for null, so a caller that passes no err gets a
    // local string to stand in for it.
    std::string* e = err != nullptr ? err : &local;
    if (root_->Eval(ctx, out, e)) return true;
    *e = "expression \"" + text_ + "\": " + *e;
    return false;
  }
  const std::string& text() const override { return text_; }
  const Node& root() const { return *root_; }

 private:
  std::string text_;
  NodePtr root_;
};

// A string appended to *buf, or any other value handed back in *other.
expr_internal::AppendResult AppendValue(const Value& v, std::string* buf, Value* other) {
  if (const auto* s = std::get_if<std::string>(&v)) {
    buf->append(*s);
    return expr_internal::AppendResult::kAppended;
  }
  *other = v;
  return expr_internal::AppendResult::kOther;
}

// ---- Leaves.

class ConstNode final : public Node {
 public:
  explicit ConstNode(Value v) : v_(std::move(v)) {}
  bool Eval(const EvalContext&, Value* out, std::string*) const override {
    *out = v_;
    return true;
  }
  AppendResult Append(const EvalContext&, std::string* buf, Value* other,
                      std::string*) const override {
    return AppendValue(v_, buf, other);
  }
  // Gives out the value without an evaluation. The pointer is into the node, so it is good only as
  // long as the tree lives.
  const Value* Constant() const override { return &v_; }

 private:
  Value v_;
};

// A string literal holding "&NAME" or "&NAME.": the text of a character
// named value of that name takes its place (the dot ends the name and goes
// with it); without such a value the literal keeps it as written.
class MacroLiteralNode final : public Node {
 public:
  struct Piece {
    std::string text;     // literal text before the reference
    std::string written;  // the reference as written, "&name" or "&name."
    std::string name;     // upper case; empty for the tail piece
  };
  explicit MacroLiteralNode(std::vector<Piece> pieces) : pieces_(std::move(pieces)) {}
  bool Eval(const EvalContext& ctx, Value* out, std::string*) const override {
    // Collected in a string of its own, since *out may be the very named value that a piece refers
    // to.
    std::string s;
    AppendTo(ctx, &s);
    *out = std::move(s);
    return true;
  }
  AppendResult Append(const EvalContext& ctx, std::string* buf, Value*,
                      std::string*) const override {
    AppendTo(ctx, buf);
    return AppendResult::kAppended;
  }

 private:
  void AppendTo(const EvalContext& ctx, std::string* s) const {
    for (const Piece& p : pieces_) {
      s->append(p.text);
      // Only the tail piece has an empty name: StringLiteral() takes "&" as a reference only when
      // a name character follows it.
      if (p.name.empty()) continue;
      const Value* v = ctx.NamedValue(p.name);
      // A named value of another type counts as no value here: the reference stays in the text as
      // written and no error is raised.
      if (v != nullptr && IsString(*v)) {
        s->append(std::get<std::string>(*v));
      } else {
        s->append(p.written);
      }
    }
  }

  std::vector<Piece> pieces_;
};

// A name outside quotes that is not a call. A field of the current record comes first and hides a
// named value of the same name; only when neither exists is the evaluation an error.
class NameNode final : public Node {
 public:
  explicit NameNode(std::string upper) : name_(std::move(upper)) {}
  bool Eval(const EvalContext& ctx, Value* out, std::string* err) const override {
    const int index = Index(ctx);
    if (index >= 0) {
      // Into the string the caller reuses, so a key built record after
      // record keeps its buffer instead of allocating a new one each time.
      ctx.ReadField(index, out);
      return true;
    }
    if (const Value* v = ctx.NamedValue(name_)) {
      *out = *v;
      return true;
    }
    return Unknown(err);
  }
  AppendResult Append(const EvalContext& ctx, std::string* buf, Value* other,
                      std::string* err) const override {
    // The lookup order here must stay the same as in Eval(), or a name would mean one thing alone
    // and another inside a chain of strings.
    const int index = Index(ctx);
    if (index >= 0) {
      // Straight from the record's bytes, without a string in between.
      return ctx.AppendFieldText(index, buf, other) ? AppendResult::kAppended : AppendResult::kOther;
    }
    // A named value is appended from where it lives, never copied first.
    if (const Value* v = ctx.NamedValue(name_)) return AppendValue(*v, buf, other);
    Unknown(err);
    return AppendResult::kError;
  }
  const std::string& name() const { return name_; }

 private:
  // Returns the field number, or a negative number when the layout has no such field. The negative
  // answer is cached as well, so a name that is no field does not ask the table again for each
  // record; its named value is still looked up each time.
  int Index(const EvalContext& ctx) const {
    const void* layout = ctx.LayoutId();
    // A null layout id means there is nothing to key the cache on, so the field is asked for on
    // each call. Without the null test the initial null in cached_layout_ would match and return
    // -1 for a field that exists.
    if (layout != nullptr && layout == cached_layout_) return cached_index_;
    const int index = ctx.FieldIndex(name_);
    if (layout != nullptr) {
      cached_layout_ = layout;
      cached_index_ = index;
    }
    return index;
  }
  bool Unknown(std::string* err) const {
    *err = "unknown name " + name_ + " (no field or named value of that name)";
    return false;
  }

  std::string name_;
  // The run is single-threaded; a compiled text shared by two work areas
  // just asks again when the layout changes.
  mutable const void* cached_layout_ = nullptr;
  mutable int cached_index_ = -1;
};

// Evaluating a block yields the block itself and does not run it. The value shares ownership of
// the inner expression, so it stays usable after the tree that made it is gone.
class BlockNode final : public Node {
 public:
  explicit BlockNode(std::shared_ptr<const Expr> inner) : inner_(std::move(inner)) {}
  bool Eval(const EvalContext&, Value* out, std::string*) const override {
    *out = Block{inner_};
    return true;
  }

 private:
  std::shared_ptr<const Expr> inner_;
};

// The arguments are handed over as trees together with the context, not as values, so the
// function's own code decides which of them to evaluate and when.
class CallNode final : public Node {
 public:
  CallNode(const FunctionInfo* fn, Args args) : fn_(fn), args_(std::move(args)) {}
  bool Eval(const EvalContext& ctx, Value* out, std::string* err) const override {
    return fn_->impl(ctx, args_, out, err);
  }
  AppendResult Append(const EvalContext& ctx, std::string* buf, Value* other,
                      std::string* err) const override {
    // A function with an append routine can write its text straight into the caller's buffer. The
    // others go through Node::Append(), which calls Eval() and copies the string over.
    if (fn_->append != nullptr) return fn_->append(ctx, args_, buf, other, err);
    return Node::Append(ctx, buf, other, err);
  }
  const FunctionInfo& function() const { return *fn_; }
  const Args& args() const { return args_; }

 private:
  // Not owned: the entry comes from FindFunction() and has to outlive the tree.
  const FunctionInfo* fn_;
  Args args_;
};

// ---- Operators.

enum class UnOp { kNeg, kPlus, kNot };

// Works in place: the operand is evaluated into *out and changed there. .NOT. takes logical values
// only and the signs take numbers only; unary + changes nothing but still refuses a value that is
// not a number.
class UnaryNode final : public Node {
 public:
  UnaryNode(UnOp op, NodePtr e) : op_(op), e_(std::move(e)) {}
  bool Eval(const EvalContext& ctx, Value* out, std::string* err) const override {
    if (!e_->Eval(ctx, out, err)) return false;
    if (op_ == UnOp::kNot) {
      if (auto* b = std::get_if<bool>(out)) {
        *b = !*b;
        return true;
      }
      *err = std::string("type mismatch: .NOT. ") + TypeName(*out);
      return false;
    }
    if (auto* d = std::get_if<double>(out)) {
      if (op_ == UnOp::kNeg) *d = -*d;
      return true;
    }
    *err = std::string("type mismatch: unary ") + (op_ == UnOp::kNeg ? "-" : "+") + " " +
           TypeName(*out);
    return false;
  }

 private:
  UnOp op_;
  NodePtr e_;
};

// Date arithmetic keeps to real dates: the empty date plus or minus days
// stays empty, and a result outside the calendar is the empty date.
Date AddDays(Date d, double days) {
  // The limit is tested before the cast below, since casting a double that does not fit into
  // int32_t is undefined. Fractions of a day are cut toward zero: 1.9 adds one day and -1.9 takes
  // one away.
  if (d.empty() || !std::isfinite(days) || std::fabs(days) > 1e8) return {};
  const Date r{d.jdn + static_cast<int32_t>(std::trunc(days))};
  int y, m, day;
  return YmdFromDate(r, &y, &m, &day) ? r : Date{};
}

enum class BinOp { kAdd, kSub, kMul, kDiv, kMod };

const char* BinOpText(BinOp op) {
  switch (op) {
    case BinOp::kAdd:
      return "+";
    case BinOp::kSub:
      return "-";
    case BinOp::kMul:
      return "*";
    case BinOp::kDiv:
      return "/";
    case BinOp::kMod:
      return "%";
  }
  return "?";
}

// Division and remainder by zero give 0 instead of an error or an infinity. The remainder takes
// the sign of the left side, as std::fmod does: -7 % 3 is -1.
double Numeric(BinOp op, double a, double b) {
  switch (op) {
    case BinOp::kAdd:
      return a + b;
    case BinOp::kSub:
      return a - b;
    case BinOp::kMul:
      return a * b;
    case BinOp::kDiv:
      return b == 0 ? 0 : a / b;
    case BinOp::kMod:
      return b == 0 ? 0 : std::fmod(a, b);
  }
  return 0;
}

bool TooLong(std::string* err) {
  *err = "string too long (more than " + std::to_string(kMaxStringLength) + " characters)";
  return false;
}

// The xBase "-" of strings, once r has been appended to l at r_begin: the
// left side's trailing blanks (none before l_begin) move to the end.
void MoveBlanksToEnd(std::string* s, size_t l_begin, size_t r_begin) {
  size_t keep = r_begin;
  while (keep > l_begin && (*s)[keep - 1] == ' ') --keep;
  const size_t blanks = r_begin - keep;
  if (blanks == 0) return;
  s->erase(keep, blanks);
  s->append(blanks, ' ');
}

// *out = *out op r.
bool Combine(BinOp op, Value* out, const Value& r, std::string* err) {
  if (auto* ld = std::get_if<double>(out)) {
    if (const auto* rd = std::get_if<double>(&r)) {
      *ld = Numeric(op, *ld, *rd);
      return true;
    }
    if (const auto* rdate = std::get_if<Date>(&r); rdate != nullptr && op == BinOp::kAdd) {
      *out = AddDays(*rdate, *ld);
      return true;
    }
    return Mismatch(*out, BinOpText(op), r, err);
  }
  if (auto* ls = std::get_if<std::string>(out)) {
    const auto* rs = std::get_if<std::string>(&r);
    if (rs == nullptr || (op != BinOp::kAdd && op != BinOp::kSub)) {
      return Mismatch(*out, BinOpText(op), r, err);
    }
    // Tested before the append, so a refused result leaves the left string as it was and never
    // allocates the long one.
    if (ls->size() + rs->size() > kMaxStringLength) return TooLong(err);
    const size_t r_begin = ls->size();
    ls->append(*rs);
    if (op == BinOp::kSub) MoveBlanksToEnd(ls, 0, r_begin);
    return true;
  }
  if (const auto* ldate = std::get_if<Date>(out)) {
    if (const auto* rd = std::get_if<double>(&r)) {
      if (op == BinOp::kAdd) {
        *out = AddDays(*ldate, *rd);
        return true;
      }
      if (op == BinOp::kSub) {
        *out = AddDays(*ldate, -*rd);
        return true;
      }
    }
    if (const auto* rdate = std::get_if<Date>(&r); rdate != nullptr && op == BinOp::kSub) {
      *out = static_cast<double>(ldate->jdn) - static_cast<double>(rdate->jdn);
      return true;
    }
  }
  return Mismatch(*out, BinOpText(op), r, err);
}

// * / % (and + - where no chain is built).
class ArithNode final : public Node {
 public:
  ArithNode(BinOp op, NodePtr l, NodePtr r) : op_(op), l_(std::move(l)), r_(std::move(r)) {}
  bool Eval(const EvalContext& ctx, Value* out, std::string* err) const override {
    if (!l_->Eval(ctx, out, err)) return false;
    Value r;
    if (!r_->Eval(ctx, &r, err)) return false;
    return Combine(op_, out, r, err);
  }

 private:
  BinOp op_;
  NodePtr l_, r_;
};

// a + b - c + ...: the operands left to right, as the nested binary nodes
// would take them. When the first is a string every other one must be, and
// each is appended to one buffer (a string on the left never gives anything
// but a string, a mismatch or a too-long error); otherwise the values are
// combined pairwise as numbers and dates.
class ChainNode final : public Node {
 public:
  ChainNode(std::vector<NodePtr> operands, std::vector<BinOp> ops)
      : operands_(std::move(operands)), ops_(std::move(ops)) {}

  bool Eval(const EvalContext& ctx, Value* out, std::string* err) const override {
    // Built apart from *out, which may be a named value the operands read.
    // Lines of a list are alike: one allocation of the longest seen so far.
    std::string buf;
    buf.reserve(size_hint_);
    Value other;
    // kOther can only come from a first operand that is no string. In that case nothing has been
    // appended to buf, and other holds the finished result of the whole chain.
    switch (Append(ctx, &buf, &other, err)) {
      case AppendResult::kError:
        return false;
      case AppendResult::kOther:
        *out = std::move(other);
        return true;
      case AppendResult::kAppended:
        break;
    }
    size_hint_ = std::max(size_hint_, buf.size());
    *out = std::move(buf);
    return true;
  }

  AppendResult Append(const EvalContext& ctx, std::string* buf, Value* other,
                      std::string* err) const override {
    // The chain's own text starts here; what stands before it belongs to the caller. In "X " + ("
    // " - "Z") the inner chain begins at offset 2, so only its own two blanks move and the result
    // is "X Z  ". Counting from 0 would carry off the blank after X too.
    const size_t begin = buf->size();
    switch (operands_[0]->Append(ctx, buf, other, err)) {
      case AppendResult::kError:
        return AppendResult::kError;
      case AppendResult::kOther:
        // The first operand has settled the kind of the chain. From here on the values are folded
        // in *other, and buf is not used again.
        return CombineRest(ctx, other, err) ? AppendResult::kOther : AppendResult::kError;
      case AppendResult::kAppended:
        break;
    }
    // An error in this loop leaves the operands appended so far in *buf. A caller that gets kError
    // must drop the buffer or cut it back.
    for (size_t i = 1; i < operands_.size(); ++i) {
      const BinOp op = ops_[i - 1];
      const size_t r_begin = buf->size();
      switch (operands_[i]->Append(ctx, buf, other, err)) {
        case AppendResult::kError:
          return AppendResult::kError;
        // The text so far is a string, so an operand of another type is a mismatch whatever the
        // operator is. The left side is always called "character" for that reason.
        case AppendResult::kOther:
          *err = std::string("type mismatch: character ") + BinOpText(op) + " " + TypeName(*other);
          return AppendResult::kError;
        case AppendResult::kAppended:
          break;
      }
      if (buf->size() - begin > kMaxStringLength) {
        TooLong(err);
        return AppendResult::kError;
      }
      // Done after each single operand, so moved blanks count as trailing blanks for the next "-":
      // "A " - "B" - "C" goes through "AB " to "ABC ".
      if (op == BinOp::kSub) MoveBlanksToEnd(buf, begin, r_begin);
    }
    return AppendResult::kAppended;
  }

  const std::vector<NodePtr>& operands() const { return operands_; }
  const std::vector<BinOp>& ops() const { return ops_; }

 private:
  // *acc holds the first operand's value, no string.
  bool CombineRest(const EvalContext& ctx, Value* acc, std::string* err) const {
    Value r;
    for (size_t i = 1; i < operands_.size(); ++i) {
      if (!operands_[i]->Eval(ctx, &r, err)) return false;
      if (!Combine(ops_[i - 1], acc, r, err)) return false;
    }
    return true;
  }

  std::vector<NodePtr> operands_;
  std::vector<BinOp> ops_;  // ops_[i] stands between operands_[i] and operands_[i + 1]
  // Grows to the longest result Eval() has produced and never shrinks. It only sizes the first
  // allocation and has no effect on the value.
  mutable size_t size_hint_ = 0;
};

enum class CmpOp { kEq, kExactEq, kNe, kLt, kLe, kGt, kGe, kContains };

const char* CmpOpText(CmpOp op) {
  switch (op) {
    case CmpOp::kEq:
      return "=";
    case CmpOp::kExactEq:
      return "==";
    case CmpOp::kNe:
      return "<>";
    case CmpOp::kLt:
      return "<";
    case CmpOp::kLe:
      return "<=";
    case CmpOp::kGt:
      return ">";
    case CmpOp::kGe:
      return ">=";
    case CmpOp::kContains:
      return "$";
  }
  return "?";
}

// Strings compare over the length of the right side: a left side that begins
// with the right one is equal to it (so anything equals ""), a left side that
// is a shorter beginning of the right one is less. Bytes compare unsigned.
int CompareStrings(std::string_view l, std::string_view r) {
  const size_t n = std::min(l.size(), r.size());
  for (size_t i = 0; i < n; ++i) {
    const auto a = static_cast<unsigned char>(l[i]);
    const auto b = static_cast<unsigned char>(r[i]);
    if (a != b) return a < b ? -1 : 1;
  }
  return l.size() >= r.size() ? 0 : -1;
}

template <typename T>
int Order(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Both sides must be of the same type, and nothing is converted. Each type is first reduced to one
// number c, below, at or above 0, and the operator is then read from c alone.
class CompareNode final : public Node {
 public:
  CompareNode(CmpOp op, NodePtr l, NodePtr r) : op_(op), l_(std::move(l)), r_(std::move(r)) {}
  bool Eval(const EvalContext& ctx, Value* out, std::string* err) const override {
    if (!l_->Eval(ctx, out, err)) return false;
    Value r;
    if (!r_->Eval(ctx, &r, err)) return false;
    if (out->index() != r.index()) return Mismatch(*out, CmpOpText(op_), r, err);
    int c;
    if (const auto* ls = std::get_if<std::string>(out)) {
      const std::string& rs = std::get<std::string>(r);
      // Looks for the left side within the right one, case included: "B" $ "ABC" is true. An empty
      // left side is not contained in anything, although std::string::find would report it at 0.
      if (op_ == CmpOp::kContains) {
        *out = !ls->empty() && rs.find(*ls) != std::string::npos;
        return true;
      }
      // For == only equal or not matters, so 1 stands for "different" and says nothing about the
      // order.
      c = op_ == CmpOp::kExactEq ? (*ls == rs ? 0 : 1) : CompareStrings(*ls, rs);
    } else if (op_ == CmpOp::kContains) {
      return Mismatch(*out, CmpOpText(op_), r, err);
    } else if (const auto* ld = std::get_if<double>(out)) {
      c = Order(*ld, std::get<double>(r));
    } else if (const auto* ldate = std::get_if<Date>(out)) {
      c = Order(ldate->jdn, std::get<Date>(r).jdn);
    } else if (const auto* lb = std::get_if<bool>(out)) {
      // Orders false before true.
      c = Order(*lb, std::get<bool>(r));
    } else {
      return Mismatch(*out, CmpOpText(op_), r, err);
    }
    bool result = false;
    switch (op_) {
      case CmpOp::kEq:
      case CmpOp::kExactEq:
        result = c == 0;
        break;
      case CmpOp::kNe:
        result = c != 0;
        break;
      case CmpOp::kLt:
        result = c < 0;
        break;
      case CmpOp::kLe:
        result = c <= 0;
        break;
      case CmpOp::kGt:
        result = c > 0;
        break;
      case CmpOp::kGe:
        result = c >= 0;
        break;
      // Answered above before c is set; the case is here only so that the switch names each
      // operator.
      case CmpOp::kContains:
        break;
    }
    *out = result;
    return true;
  }

 private:
  CmpOp op_;
  NodePtr l_, r_;
};

// .AND. / .OR., evaluating the right side only when it decides.
class LogicNode final : public Node {
 public:
  LogicNode(bool is_and, NodePtr l, NodePtr r) : and_(is_and), l_(std::move(l)), r_(std::move(r)) {}
  bool Eval(const EvalContext& ctx, Value* out, std::string* err) const override {
    const char* op = and_ ? ".AND." : ".OR.";
    if (!l_->Eval(ctx, out, err)) return false;
    // lb points into *out, so it must not be used once the right side has been evaluated into the
    // same place.
    const auto* lb = std::get_if<bool>(out);
    if (lb == nullptr) {
      *err = std::string("type mismatch: ") + TypeName(*out) + " " + op;
      return false;
    }
    // One test for both operators. With .AND. (and_ true) it holds for a false left side, with
    // .OR. (and_ false) for a true one. In both cases *out already holds the answer, and the right
    // side is neither run nor checked for its type: .F. .AND. 1 is false without an error.
    if (*lb != and_) return true;  // false .AND. x, true .OR. x
    // The left side did not decide, so the result is simply the value of the right side.
    if (!r_->Eval(ctx, out, err)) return false;
    if (!IsLogical(*out)) {
      *err = std::string("type mismatch: logical ") + op + " " + TypeName(*out);
      return false;
    }
    return true;
  }

 private:
  bool and_;
  NodePtr l_, r_;
};

// ---- Lexer and parser.

enum class Tok {
  kEnd,
  kNumber,
  kString,
  kName,
  kTrue,
  kFalse,
  kPlus,
  kMinus,
  kStar,
  kSlash,
  kPercent,
  kEq,
  kEqEq,
  kNe,
  kLt,
  kLe,
  kGt,
  kGe,
  kDollar,
  kAnd,
  kOr,
  kNot,
  kLParen,
  kRParen,
  kComma,
  kLBrace,
  kRBrace,
  kPipe,
};

// The text is a view into the parsed text and copies nothing, so a token is good only while that
// text lives. number is set for kNumber alone.
struct Token {
  Tok kind = Tok::kEnd;
  size_t pos = 0;         // offset in the text
  std::string_view text;  // as written (a string without its quotes)
  double number = 0;
};

// A recursive descent parser with one method for each level of precedence, each calling the next
// tighter one. tok_ is the one token of look-ahead: on entry a method finds its first token there,
// and on success it leaves the first token it did not use. A null result means error_ has been
// set.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Status ParseAll(NodePtr* out) {
    if (!Next()) return Fail();
    if (tok_.kind == Tok::kEnd) return Error("the expression is empty");
    NodePtr root = ParseOr();
    if (root == nullptr) return Fail();
    // ParseOr() stops at the first token it cannot use, so anything but the end of the text here
    // is left over, as in "A B" or "A)".
    if (tok_.kind != Tok::kEnd) {
      if (tok_.kind == Tok::kRParen) return Error(At(tok_.pos) + "\")\" without \"(\"");
      return Error(At(tok_.pos) + "unexpected " + Describe(tok_) + " after the expression");
    }
    *out = std::move(root);
    return Status::OK();
  }

 private:
  // Bounds the height of the tree (nesting and chains of operators alike),
  // so that neither parsing nor evaluation can exhaust the stack.
  static constexpr int kMaxDepth = 500;

  // Holds the levels one parse method has taken and gives them back together when that method
  // returns, also on an error. ParseOr() takes one on entry, which counts parentheses, arguments
  // and blocks; signs, .NOT. and the operators in the loops take one each. A flat "1+1+1..." thus
  // has 1 for ParseOr() and room for 499 operators.
  class DepthGuard {
   public:
    explicit DepthGuard(Parser* p) : p_(p) {}
    ~DepthGuard() { p_->depth_ -= n_; }
    // False (and the parser's error set) when the tree grows too high.
    bool Deeper() {
      // Counted before the test, so that the destructor also gives back the level that was
      // refused.
      ++n_;
      if (++p_->depth_ <= kMaxDepth) return true;
      p_->SetError("the expression is nested too deeply or too long");
      return false;
    }

   private:
    Parser* p_;
    int n_ = 0;
  };

  // Offsets count from 0, columns in messages from 1.
  std::string At(size_t pos) const { return "at column " + std::to_string(pos + 1) + ": "; }

  static std::string Describe(const Token& t) {
    switch (t.kind) {
      case Tok::kEnd:
        return "end of text";
      case Tok::kString:
        return "string";
      case Tok::kNumber:
        return "number " + std::string(t.text);
      case Tok::kName:
        return "name " + std::string(t.text);
      default:
        return "\"" + std::string(t.text) + "\"";
    }
  }

  // For ParseAll(), which returns a Status. The parse methods use SetError(), whose null they can
  // return directly. Both keep the first error, which is the one nearest to its cause.
  Status Error(const std::string& what) {
    if (error_.empty()) error_ = what;
    return Fail();
  }
  Status Fail() const {
    return Status::Invalid("expression \"" + std::string(text_) + "\": " + error_);
  }
  NodePtr SetError(const std::string& what) {
    if (error_.empty()) error_ = what;
    return nullptr;
  }

  // Reads the next token into tok_; false on a lexical error.
  bool Next() {
    size_t i = pos_;
    while (i < text_.size() &&
           (text_[i] == ' ' || text_[i] == '\t' || text_[i] == '\r' || text_[i] == '\n')) {
      ++i;
    }
    // A fresh token, so that no text or number of the previous one is left behind. At the end of
    // the text the kind stays kEnd, and further calls give kEnd again.
    tok_ = Token{};
    tok_.pos = i;
    if (i >= text_.size()) {
      pos_ = i;
      return true;
    }
    const char c = text_[i];
    // Takes the next len characters as one token and returns true, so that each case below can
    // return it directly.
    auto op = [&](Tok kind, size_t len) {
      tok_.kind = kind;
      tok_.text = text_.substr(i, len);
      pos_ = i + len;
      return true;
    };
    const char n1 = i + 1 < text_.size() ? text_[i + 1] : '\0';
    if (IsDigit(c) || (c == '.' && IsDigit(n1))) {
      size_t j = i;
      while (j < text_.size() && IsDigit(text_[j])) ++j;
      // The dot belongs to the number only when a digit follows it. In "5.AND.X" the number is
      // therefore 5 and ".AND." is left whole for the next call; ".5" passes here with no digit
      // before the dot. There is no exponent form: "1e5" is the number 1 followed by the name e5.
      if (j + 1 < text_.size() && text_[j] == '.' && IsDigit(text_[j + 1])) {
        ++j;
        while (j < text_.size() && IsDigit(text_[j])) ++j;
      }
      tok_.kind = Tok::kNumber;
      tok_.text = text_.substr(i, j - i);
      std::from_chars(text_.data() + i, text_.data() + j, tok_.number, std::chars_format::fixed);
      pos_ = j;
      return true;
    }
    if (IsNameStart(c)) {
      size_t j = i;
      while (j < text_.size() && IsNameChar(text_[j])) ++j;
      return op(Tok::kName, j - i);
    }
    if (c == '\'' || c == '"') {
      // A string runs to the next quote of the same kind and has no escapes. To hold one kind of
      // quote it must be written in the other kind: "it's".
      const size_t close = text_.find(c, i + 1);
      if (close == std::string_view::npos) {
        error_ = At(i) + "missing closing " + std::string(1, c) + " of a string";
        return false;
      }
      tok_.kind = Tok::kString;
      tok_.text = text_.substr(i + 1, close - i - 1);
      pos_ = close + 1;
      return true;
    }
    if (c == '.') {
      static constexpr std::pair<const char*, Tok> kDotted[] = {
          {".AND.", Tok::kAnd}, {".OR.", Tok::kOr},  {".NOT.", Tok::kNot}, {".T.", Tok::kTrue},
          {".F.", Tok::kFalse}, {".Y.", Tok::kTrue}, {".N.", Tok::kFalse},
      };
      // Matched in any case and with both dots. Each word ends in a dot, so none is the beginning
      // of another and their order does not matter. A dot that starts none of them falls through
      // to the error at the end.
      for (const auto& [word, kind] : kDotted) {
        const size_t len = std::char_traits<char>::length(word);
        if (text_.size() - i >= len && UpperCopy(text_.substr(i, len)) == word)
          return op(kind, len);
      }
    }
    switch (c) {
      case '+':
        return op(Tok::kPlus, 1);
      case '-':
        return op(Tok::kMinus, 1);
      case '*':
        return op(Tok::kStar, 1);
      case '/':
        return op(Tok::kSlash, 1);
      case '%':
        return op(Tok::kPercent, 1);
      case '$':
        return op(Tok::kDollar, 1);
      case '#':
        return op(Tok::kNe, 1);
      case '(':
        return op(Tok::kLParen, 1);
      case ')':
        return op(Tok::kRParen, 1);
      case ',':
        return op(Tok::kComma, 1);
      case '{':
        return op(Tok::kLBrace, 1);
      case '}':
        return op(Tok::kRBrace, 1);
      case '|':
        return op(Tok::kPipe, 1);
      case '=':
        // The longer operator is tried first, here and below; otherwise "==" would be read as two
        // "=" tokens.
        return n1 == '=' ? op(Tok::kEqEq, 2) : op(Tok::kEq, 1);
      case '!':
        return n1 == '=' ? op(Tok::kNe, 2) : op(Tok::kNot, 1);
      case '<':
        if (n1 == '=') return op(Tok::kLe, 2);
        if (n1 == '>') return op(Tok::kNe, 2);
        return op(Tok::kLt, 1);
      case '>':
        return n1 == '=' ? op(Tok::kGe, 2) : op(Tok::kGt, 1);
      default:
        break;
    }
    // Unsigned, so a byte above 127 is reported as 128 to 255 and not as a negative number. Such
    // bytes and control characters are shown by code, since they may not print.
    const auto byte = static_cast<unsigned char>(c);
    error_ = At(i) + "unexpected character " +
             (byte >= 32 && byte < 127 ? "\"" + std::string(1, c) + "\""
                                       : "code " + std::to_string(byte));
    return false;
  }

  // Checks the current token and steps past it. False can also mean that the token was right but
  // the one after it could not be read; error_ is set either way.
  bool Expect(Tok kind, const char* what) {
    if (tok_.kind != kind) {
      SetError(At(tok_.pos) + "missing " + what + ", found " + Describe(tok_));
      return false;
    }
    return Next();
  }

  // The loosest level, and the way back in for whatever stands in parentheses, between commas or
  // in a block.
  NodePtr ParseOr() {
    DepthGuard depth(this);
    if (!depth.Deeper()) return nullptr;
    NodePtr l = ParseAnd();
    while (l != nullptr && tok_.kind == Tok::kOr) {
      if (!depth.Deeper() || !Next()) return nullptr;
      NodePtr r = ParseAnd();
      if (r == nullptr) return nullptr;
      // The tree so far becomes the left child, so "A .OR. B .OR. C" is (A .OR. B) .OR. C, and
      // evaluation stops at the first true one.
      l = std::make_unique<LogicNode>(false, std::move(l), std::move(r));
    }
    return l;
  }

  NodePtr ParseAnd() {
    DepthGuard depth(this);
    NodePtr l = ParseNot();
    while (l != nullptr && tok_.kind == Tok::kAnd) {
      if (!depth.Deeper() || !Next()) return nullptr;
      NodePtr r = ParseNot();
      if (r == nullptr) return nullptr;
      l = std::make_unique<LogicNode>(true, std::move(l), std::move(r));
    }
    return l;
  }

  // Sits between .AND. and the comparisons, so ".NOT. A = B" negates the whole comparison. For the
  // same reason .NOT. cannot follow a comparison operator without parentheses: "A = .NOT. B" is an
  // error.
  NodePtr ParseNot() {
    if (tok_.kind == Tok::kNot) {
      DepthGuard depth(this);
      if (!depth.Deeper() || !Next()) return nullptr;
      NodePtr e = ParseNot();
      if (e == nullptr) return nullptr;
      return std::make_unique<UnaryNode>(UnOp::kNot, std::move(e));
    }
    return ParseCompare();
  }

  // Comparisons can follow each other, and each result is the left side of the next: "1 = 1 = .T."
  // compares the logical result of "1 = 1" with .T. and is true.
  NodePtr ParseCompare() {
    DepthGuard depth(this);
    NodePtr l = ParseAdd();
    while (l != nullptr) {
      CmpOp op;
      switch (tok_.kind) {
        case Tok::kEq:
          op = CmpOp::kEq;
          break;
        case Tok::kEqEq:
          op = CmpOp::kExactEq;
          break;
        case Tok::kNe:
          op = CmpOp::kNe;
          break;
        case Tok::kLt:
          op = CmpOp::kLt;
          break;
        case Tok::kLe:
          op = CmpOp::kLe;
          break;
        case Tok::kGt:
          op = CmpOp::kGt;
          break;
        case Tok::kGe:
          op = CmpOp::kGe;
          break;
        case Tok::kDollar:
          op = CmpOp::kContains;
          break;
        default:
          return l;
      }
      if (!depth.Deeper() || !Next()) return nullptr;
      NodePtr r = ParseAdd();
      if (r == nullptr) return nullptr;
      l = std::make_unique<CompareNode>(op, std::move(l), std::move(r));
    }
    return l;
  }

  // Collects a whole run of + and - into one ChainNode instead of nesting pairs, so that a long
  // concatenation fills a single buffer. ops always has one entry less than operands.
  NodePtr ParseAdd() {
    DepthGuard depth(this);
    NodePtr first = ParseMul();
    if (first == nullptr) return nullptr;
    std::vector<NodePtr> operands;
    std::vector<BinOp> ops;
    operands.push_back(std::move(first));
    while (tok_.kind == Tok::kPlus || tok_.kind == Tok::kMinus) {
      ops.push_back(tok_.kind == Tok::kPlus ? BinOp::kAdd : BinOp::kSub);
      if (!depth.Deeper() || !Next()) return nullptr;
      NodePtr r = ParseMul();
      if (r == nullptr) return nullptr;
      operands.push_back(std::move(r));
    }
    // No operator followed, so the operand goes up as it is. NameTerms() counts on this: a lone
    // name reaches the root as a NameNode, with or without parentheses.
    if (ops.empty()) return std::move(operands[0]);
    return std::make_unique<ChainNode>(std::move(operands), std::move(ops));
  }

  NodePtr ParseMul() {
    DepthGuard depth(this);
    NodePtr l = ParseUnary();
    while (l != nullptr &&
           (tok_.kind == Tok::kStar || tok_.kind == Tok::kSlash || tok_.kind == Tok::kPercent)) {
      const BinOp op = tok_.kind == Tok::kStar    ? BinOp::kMul
                       : tok_.kind == Tok::kSlash ? BinOp::kDiv
                                                  : BinOp::kMod;
      if (!depth.Deeper() || !Next()) return nullptr;
      NodePtr r = ParseUnary();
      if (r == nullptr) return nullptr;
      // Nested to the left, so "100 / 10 * 2" is (100 / 10) * 2, which is 20.
      l = std::make_unique<ArithNode>(op, std::move(l), std::move(r));
    }
    return l;
  }

  // A sign binds tighter than * and applies to itself again, so "-2 * 3" is (-2) * 3 and "- -5" is
  // 5.
  NodePtr ParseUnary() {
    if (tok_.kind == Tok::kMinus || tok_.kind == Tok::kPlus) {
      DepthGuard depth(this);
      const UnOp op = tok_.kind == Tok::kMinus ? UnOp::kNeg : UnOp::kPlus;
      if (!depth.Deeper() || !Next()) return nullptr;
      NodePtr e = ParseUnary();
      if (e == nullptr) return nullptr;
      return std::make_unique<UnaryNode>(op, std::move(e));
    }
    return ParsePrimary();
  }

  NodePtr ParsePrimary() {
    // A copy, because Next() overwrites tok_ while the token's text, number and position are still
    // needed below.
    const Token t = tok_;
    switch (t.kind) {
      case Tok::kNumber:
        if (!Next()) return nullptr;
        return std::make_unique<ConstNode>(t.number);
      case Tok::kString:
        if (!Next()) return nullptr;
        return StringLiteral(t.text);
      case Tok::kTrue:
      case Tok::kFalse:
        if (!Next()) return nullptr;
        return std::make_unique<ConstNode>(t.kind == Tok::kTrue);
      case Tok::kLParen: {
        if (!Next()) return nullptr;
        NodePtr e = ParseOr();
        if (e == nullptr) return nullptr;
        if (!Expect(Tok::kRParen, "\")\"")) return nullptr;
        // Parentheses leave no node of their own; they only shape the tree.
        return e;
      }
      case Tok::kLBrace:
        return ParseBlock();
      case Tok::kName: {
        if (!Next()) return nullptr;
        // Only the "(" makes a name a call, so a field may have the same name as a function.
        // Blanks between the name and "(" are allowed.
        if (tok_.kind == Tok::kLParen) return ParseCall(t);
        return std::make_unique<NameNode>(UpperCopy(t.text));
      }
      case Tok::kEnd:
        return SetError("unexpected end of text");
      default:
        return SetError(At(t.pos) + "unexpected " + Describe(t));
    }
  }

  NodePtr ParseCall(const Token& name) {
    const std::string upper = UpperCopy(name.text);
    // Resolved while parsing, so an unknown function or a wrong number of arguments is an error of
    // Compile(), even in a branch that would never be evaluated.
    const FunctionInfo* fn = FindFunction(upper);
    if (fn == nullptr) return SetError(At(name.pos) + "unknown function " + upper + "()");
    if (!Next()) return nullptr;  // past "("
    Args args;
    if (tok_.kind != Tok::kRParen) {
      while (true) {
        NodePtr a = ParseOr();
        if (a == nullptr) return nullptr;
        args.push_back(std::move(a));
        // After a comma an argument has to follow: "F(A,)" fails in ParseOr() at the ")".
        if (tok_.kind != Tok::kComma) break;
        if (!Next()) return nullptr;
      }
    }
    if (!Expect(Tok::kRParen, "\")\"")) return nullptr;
    const int n = static_cast<int>(args.size());
    if (n < fn->min_args || n > fn->max_args) {
      std::string want = std::to_string(fn->min_args);
      if (fn->max_args != fn->min_args) want += " to " + std::to_string(fn->max_args);
      return SetError(At(name.pos) + upper + "() takes " + want + " argument" +
                      (fn->max_args == 1 ? "" : "s") + ", not " + std::to_string(n));
    }
    return std::make_unique<CallNode>(fn, std::move(args));
  }

  // "{ | | expr }": no parameters; the inner text becomes a compiled
  // expression of its own, which the block value carries.
  NodePtr ParseBlock() {
    if (!Next()) return nullptr;  // past "{"
    if (!Expect(Tok::kPipe, "\"|\" of a block")) return nullptr;
    if (tok_.kind == Tok::kName)
      return SetError(At(tok_.pos) + "block parameters are not supported");
    if (tok_.kind != Tok::kPipe) {
      SetError(At(tok_.pos) + "missing \"|\" of a block, found " + Describe(tok_));
      return nullptr;
    }
    // tok_ is the second "|" and pos_ is just past it, so the inner text starts here. In "{ || A +
    // 1 }" begin is 4 and the "}" is at 11; the piece between them, trimmed, is "A + 1".
    const size_t begin = pos_;
    if (!Next()) return nullptr;
    NodePtr inner = ParseOr();
    if (inner == nullptr) return nullptr;
    // Cut out before Expect(), which moves tok_ on from the "}" that marks the end.
    std::string_view inner_text = text_.substr(begin, tok_.pos - begin);
    while (!inner_text.empty() && (inner_text.front() == ' ' || inner_text.front() == '\t')) {
      inner_text.remove_prefix(1);
    }
    while (!inner_text.empty() && (inner_text.back() == ' ' || inner_text.back() == '\t')) {
      inner_text.remove_suffix(1);
    }
    if (!Expect(Tok::kRBrace, "\"}\" of a block")) return nullptr;
    return std::make_unique<BlockNode>(
        std::make_shared<CompiledExpr>(std::string(inner_text), std::move(inner)));
  }

  // Splits a literal at its "&name" references. "C:&DIR.X" gives the piece {"C:", "&DIR.", "DIR"}
  // and the tail "X"; with DIR holding "A" it evaluates to "C:AX". An "&" followed by anything but
  // a letter or "_" is plain text.
  static NodePtr StringLiteral(std::string_view s) {
    std::vector<MacroLiteralNode::Piece> pieces;
    std::string text;
    size_t i = 0;
    while (i < s.size()) {
      if (s[i] == '&' && i + 1 < s.size() && IsNameStart(s[i + 1])) {
        size_t j = i + 1;
        while (j < s.size() && IsNameChar(s[j])) ++j;
        MacroLiteralNode::Piece p;
        p.text = std::move(text);
        // A moved-from string has no certain content, so it is cleared before the next piece is
        // collected.
        text.clear();
        p.name = UpperCopy(s.substr(i + 1, j - i - 1));
        // Takes one dot only, so "&DIR..X" keeps the second one as text.
        if (j < s.size() && s[j] == '.') ++j;
        p.written = std::string(s.substr(i, j - i));
        pieces.push_back(std::move(p));
        i = j;
      } else {
        text.push_back(s[i++]);
      }
    }
    // Without a reference the literal is a plain constant, which needs no lookups and can be read
    // through Constant().
    if (pieces.empty()) return std::make_unique<ConstNode>(std::move(text));
    pieces.push_back(MacroLiteralNode::Piece{std::move(text), {}, {}});
    return std::make_unique<MacroLiteralNode>(std::move(pieces));
  }

  std::string_view text_;
  // Just past tok_, where the next call of Next() starts reading.
  size_t pos_ = 0;
  Token tok_;
  // Set whenever a parse method returns null or Next() returns false; Fail() puts the expression's
  // text in front of it.
  std::string error_;
  int depth_ = 0;
};

}  // namespace

namespace expr_internal {

// The fallback for nodes without a direct way to append. *other doubles as the place to evaluate
// into, so after kAppended it holds a leftover string; callers may read it only after kOther.
AppendResult Node::Append(const EvalContext& ctx, std::string* buf, Value* other,
                          std::string* err) const {
  if (!Eval(ctx, other, err)) return AppendResult::kError;
  if (const auto* s = std::get_if<std::string>(other)) {
    buf->append(*s);
    return AppendResult::kAppended;
  }
  return AppendResult::kOther;
}

}  // namespace expr_internal

const void* NewLayoutId() {
  // Ids are counted, not allocated: a number is never handed out twice,
  // also to tables opened on other threads at the same time.
  static std::atomic<uintptr_t> next{0};
  // Incremented first, so the first id is 1 and no id is null, the value NameNode takes as "do not
  // cache". The pointer is only a number to compare and must not be dereferenced.
  return reinterpret_cast<const void*>(++next);
}

// The tree keeps copies of the names and strings it needs, so text may go away after the call. On
// an error *out is left as it was.
Status Compile(std::string_view text, std::shared_ptr<const Expr>* out) {
  Parser parser(text);
  NodePtr root;
  QV_RETURN_IF_ERROR(parser.ParseAll(&root));
  *out = std::make_shared<CompiledExpr>(std::string(text), std::move(root));
  return Status::OK();
}

// For a text that is used once; Compile() and a kept Expr save the parsing when it is used again.
// The expression is dropped on return, but a block in *out shares ownership of its own inner
// expression and stays usable.
Status EvaluateText(std::string_view text, const EvalContext& ctx, Value* out) {
  std::shared_ptr<const Expr> e;
  QV_RETURN_IF_ERROR(Compile(text, &e));
  std::string err;
  if (!e->Eval(ctx, out, &err)) return Status::Invalid(err);
  return Status::OK();
}

namespace {

// A name, or UPPER or DTOS of a name, as one key term.
bool NameTermOf(const Node& node, NameTerm* out) {
  if (const auto* name = dynamic_cast<const NameNode*>(&node)) {
    *out = {name->name(), NameTerm::Op::kRaw};
    return true;
  }
  const auto* call = dynamic_cast<const CallNode*>(&node);
  if (call == nullptr || call->args().size() != 1) return false;
  const std::string_view fn = call->function().name;
  const auto* arg = dynamic_cast<const NameNode*>(call->args()[0].get());
  if (arg == nullptr) return false;
  if (fn == "UPPER") {
    *out = {arg->name(), NameTerm::Op::kUpper};
  } else if (fn == "DTOS") {
    *out = {arg->name(), NameTerm::Op::kDtos};
  } else {
    return false;
  }
  return true;
}

}  // namespace

// Describes an expression as a list of key terms, so that a caller can build the text without
// walking the tree. "DTOS(D) + UPPER(N) + C" gives D with kDtos, N with kUpper and C with kRaw. It
// is all or nothing: one operand of another form, such as a literal or a nested chain, makes the
// result false with *out untouched.
bool NameTerms(const Expr& e, std::vector<NameTerm>* out) {
  const auto* compiled = dynamic_cast<const CompiledExpr*>(&e);
  if (compiled == nullptr) return false;
  std::vector<NameTerm> terms;
  const Node& root = compiled->root();
  if (const auto* chain = dynamic_cast<const ChainNode*>(&root)) {
    for (BinOp op : chain->ops()) {
      // A "-" moves blanks across operands, so its result is not the terms simply joined in order.
      if (op != BinOp::kAdd) return false;
    }
    for (const NodePtr& operand : chain->operands()) {
      NameTerm t;
      if (!NameTermOf(*operand, &t)) return false;
      terms.push_back(std::move(t));
    }
  } else {
    NameTerm t;
    if (!NameTermOf(root, &t)) return false;
    terms.push_back(std::move(t));
  }
  *out = std::move(terms);
  return true;
}

}  // namespace quorvel::runtime
