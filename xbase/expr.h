// Expressions: xBase expression texts compiled once, evaluated per record.
//
// The list templates and the index key texts are expressions. Compile()
// parses a text into an Expr; Eval() runs it against an EvalContext, which
// supplies the fields of the current work area, the run's named values and
// today's date. A name (any case) means a field of the context when it has
// one, otherwise a run-wide named value (named_values.h); a compiled name
// keeps its field number per LayoutId().
//
// Supported: literals in '...' or "..." (with "&name" text substitution of a
// character named value inside a literal, an optional "." ending the name;
// the literal unchanged where none exists), numbers (12, 1.5, .5), .T. .F.
// .Y. .N., unary + -, + (strings, numbers, date + days), - (numbers, date -
// days, date - date in days, and the string "-" that moves the left side's
// trailing blanks to the end), * / % (division by zero gives 0), parentheses,
// comparisons (=, ==, <>, #, !=, <, <=, >, >=, $, with the non-exact string
// rule: a left string that begins with the right one equals it, so anything
// equals ""), .AND. .OR. .NOT. ! (evaluated left to right, stopping when the
// result is known), and the functions TRIM, RTRIM, LTRIM, ALLTRIM, UPPER,
// LOWER, STR(n[,width=10[,decimals=0]]), DTOS, DTOC, CTOD, SUBSTR, LEFT,
// RIGHT, VAL, SPACE, IIF, RECNO, DELETED, LEN, DATE and TRANSFORM(value,
// picture) (template characters 9 # A N X L Y ! keep the value's character
// at their place, other picture characters replace it: "99-99-99" turns a
// date's "03/05/93" into "03-05-93"). "{ | | expr }" evaluates to a Block
// whose expr is expr. The empty date plus or minus days stays empty.
//
// Messages quote the text: 'expression "TRIMX(a)": at column 1: unknown
// function TRIMX()', 'expression "'a'+1": type mismatch: character +
// numeric', 'expression "bogus": unknown name BOGUS (...)'.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "basics/status.h"
#include "platform/clock.h"
#include "xbase/named_values.h"
#include "xbase/value.h"

namespace quorvel::runtime {

// What an expression sees of the current record and of its run.
class EvalContext {
 public:
  virtual ~EvalContext() = default;
  // Field number for an upper-case name, -1 when the table has no such field.
  virtual int FieldIndex(std::string_view upper_name) const = 0;
  // The field's value: C at full width, N as double, D as Date, L as bool.
  virtual Value FieldValue(int index) const = 0;
  // FieldValue(index) stored in *out, reusing the string *out may hold, so
  // a field read record after record into the same Value allocates nothing.
  virtual void ReadField(int index, Value* out) const { *out = FieldValue(index); }
  // When the field's value is a string appends it to *out and returns true;
  // otherwise stores the value in *other and returns false, *out untouched.
  // A context that holds the record as bytes appends them without building
  // a string first.
  virtual bool AppendFieldText(int index, std::string* out, Value* other) const {
    ReadField(index, other);
    if (const auto* s = std::get_if<std::string>(other)) {
      out->append(*s);
      return true;
    }
    return false;
  }
  virtual int32_t RecNo() const = 0;
  virtual bool Deleted() const = 0;
  // Identifies the field layout, so a compiled name can cache its field
  // number: two contexts with the same id must have the same fields. nullptr
  // means no caching (FieldIndex is asked on every evaluation). A table
  // should take a NewLayoutId() when it is opened rather than an address,
  // which a later table may be given again after this one is freed.
  virtual const void* LayoutId() const = 0;
  // The run's named value of that upper-case name, nullptr when none; a
  // context outside a run has none.
  virtual const Value* NamedValue(std::string_view) const { return nullptr; }
  // Today's date for DATE(); a context given no clock has the system's.
  virtual Date Today() const { return runtime::Today(SystemClock()); }
};

// A layout id that no other call of the run returns (never dereferenced).
const void* NewLayoutId();

// A context without fields: names are the named values of names (none
// without a chain), today the date of clock (the system's without one).
class NoFields : public EvalContext {
 public:
  explicit NoFields(const ScopeChain* names = nullptr, Clock* clock = nullptr)
      : names_(names), clock_(clock != nullptr ? clock : SystemClock()) {}
  int FieldIndex(std::string_view) const override { return -1; }
  Value FieldValue(int) const override { return {}; }
  int32_t RecNo() const override { return 0; }
  bool Deleted() const override { return false; }
  const void* LayoutId() const override { return nullptr; }
  const Value* NamedValue(std::string_view upper_name) const override {
    return names_ != nullptr ? names_->Find(upper_name) : nullptr;
  }
  Date Today() const override { return runtime::Today(clock_); }

 private:
  const ScopeChain* names_;
  Clock* clock_;
};

class Expr {
 public:
  virtual ~Expr() = default;
  // Evaluates against ctx. On an error (unknown name or function, type
  // mismatch) returns false and sets *err to a message naming the text.
  virtual bool Eval(const EvalContext& ctx, Value* out, std::string* err) const = 0;
  // The text it was compiled from.
  virtual const std::string& text() const = 0;
};

// Compiles text. On a syntax error or an unknown function the Status is
// Invalid with a message that quotes the text.
Status Compile(std::string_view text, std::shared_ptr<const Expr>* out);

// Compile + Eval in one step (for texts used once).
Status EvaluateText(std::string_view text, const EvalContext& ctx, Value* out);

// One term of a key made of names alone: the name, UPPER(name) or DTOS(name).
struct NameTerm {
  enum class Op { kRaw, kUpper, kDtos };
  std::string name;  // upper case
  Op op = Op::kRaw;
};
// When the compiled expression is such terms joined by "+" (parentheses
// anywhere: "(a)+UPPER((b))"), its terms left to right; false for anything
// else. Read from the compiled tree, so it agrees with what Eval does: index
// builds use it to copy such keys straight from the record's bytes.
bool NameTerms(const Expr& e, std::vector<NameTerm>* out);

}  // namespace quorvel::runtime
