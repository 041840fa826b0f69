// Expressions: xBase expression texts compiled once, evaluated per record.
//
// The list templates and the index key texts are expressions. Compile()
// parses a text into an Expr; Eval() runs it against an EvalContext, which
// supplies the fields of the current work area. A name means a field of the
// context when it has one, otherwise a run-wide named value (named_values.h).
//
// Supported: literals in '...' or "..." (with "&name" text substitution of a
// named value inside a literal, the literal unchanged where none exists),
// numbers, .T. .F., + (strings, numbers, date + days), - , * , /
// (division by zero gives 0), parentheses, comparisons (=, ==, <>, #, !=, <,
// <=, >, >=, $, with the non-exact string "=" rule), .AND. .OR. .NOT.,
// and the functions TRIM, RTRIM, LTRIM, ALLTRIM, UPPER, LOWER, STR, DTOS,
// DTOC, CTOD, SUBSTR, LEFT, RIGHT, VAL, SPACE, IIF, RECNO, DELETED.
// "{ | | expr }" evaluates to a Block whose expr is expr.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "runtime/status.h"
#include "runtime/value.h"

namespace quorvel::runtime {

// What an expression sees of the current record.
class EvalContext {
 public:
  virtual ~EvalContext() = default;
  // Field number for an upper-case name, -1 when the table has no such field.
  virtual int FieldIndex(std::string_view upper_name) const = 0;
  // The field's value: C at full width, N as double, D as Date, L as bool.
  virtual Value FieldValue(int index) const = 0;
  virtual int32_t RecNo() const = 0;
  virtual bool Deleted() const = 0;
  // Identifies the field layout, so a compiled name can cache its field number.
  virtual const void* LayoutId() const = 0;
};

// A context without fields: names are named values only.
class NoFields : public EvalContext {
 public:
  int FieldIndex(std::string_view) const override { return -1; }
  Value FieldValue(int) const override { return {}; }
  int32_t RecNo() const override { return 0; }
  bool Deleted() const override { return false; }
  const void* LayoutId() const override { return nullptr; }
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

}  // namespace quorvel::runtime
