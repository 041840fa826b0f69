// A list line template taken apart once into the steps that build its text
// straight from the current record's bytes into the caller's buffer: a
// million file lines without a Value, a string or a virtual call per field.
//
// The plan knows the shapes the list templates use, joined by "+": a
// literal without "&" substitution, a name (a C field at its full width, or
// a named value holding text), TRIM() or RTRIM() of such a name, and STR()
// of an N field with literal width and decimals. A template of any other
// shape, and any record the steps cannot take exactly as the evaluator
// would (a name of another type, a number the short way cannot read, a line
// longer than a string may be), gets its line from the compiled template:
// the bytes are the same either way, errors included.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "workarea/workareas.h"
#include "xbase/expr.h"
#include "xbase/value.h"

namespace quorvel::lists {

class LinePlan {
 public:
  // general: text compiled, the evaluator every line can fall back on.
  LinePlan(std::string_view text, std::shared_ptr<const runtime::Expr> general);

  // A name that is no field of the table reads *value, the named value of
  // that name the evaluator would find (it must outlive the plan); other
  // names that are no field are looked up through the context per line.
  void BindName(std::string_view name, const runtime::Value* value);

  // Appends the line of wa's current record (selected area) to *out. False
  // with *err set, and *out as it was, where the evaluator fails; a value
  // that is not text gives no bytes, as the evaluator's non-string result
  // does in a list line.
  bool Append(const runtime::WorkAreas& wa, std::string* out, std::string* err);
  // The same, given what the caller already holds for that record:
  // wa.context().LayoutId() and wa.RecordBytes().
  bool Append(const runtime::WorkAreas& wa, const void* layout, std::string_view record, std::string* out,
              std::string* err);

  // For walks that hold only a record's bytes (no work area), on any
  // thread: resolves the plan for wa's current table layout and tells
  // whether AppendBytes can take records of it at all (every name a field
  // the steps read, or a value bound with BindName).
  bool PrepareBytes(const runtime::WorkAreas& wa);
  // The line of a record of that layout from its bytes alone; false, *out
  // as it was, where the record needs the evaluator (then the caller must
  // take the way through Append). A copy of a prepared plan, given its own
  // bound values, serves another thread.
  bool AppendBytes(std::string_view record, std::string* out);

  // The template is of a shape the steps take (for tests).
  bool planned() const { return planned_; }
  const runtime::Expr& general() const { return *general_; }

 private:
  enum class Kind { kLiteral, kName, kTrim, kStr };
  // One piece of the template as parsed.
  struct Step {
    Kind kind = Kind::kLiteral;
    std::string text;  // the literal, or the name in upper case
    int width = 10, decimals = 0;  // STR
    const runtime::Value* bound = nullptr;
    int field = -1;  // for the current layout: the field, or -1 for a named value
  };
  // One step for the current table layout.
  // kWord: STR() of an N field whose last 8 bytes fill the width exactly
  // (the list's STR(size,8,0) of an N 10), taken as one 64-bit word.
  enum class OpKind : uint8_t { kLiteral, kField, kFieldTrim, kWhole, kWord, kNamed, kNamedTrim };
  // The literals before a piece go with it: one op per piece.
  struct Op {
    OpKind kind = OpKind::kLiteral;
    int width = 0;                // kWhole, kWord: STR's width
    size_t prefix = 0, prefix_length = 0;  // the literal before it, in pool_
    size_t offset = 0, length = 0;  // in the record
    size_t step = 0;              // its Step (kWhole, kWord, kNamed*)
    const std::string* value = nullptr;  // kNamed*: the text, per line
  };

  bool Parse(std::string_view text);
  void Resolve(const runtime::WorkAreas& wa, const void* layout);
  // The steps' bytes appended to *out; false, *out untouched, when this
  // record needs the evaluator.
  // wa nullptr: the bytes alone, false where a step would ask the engine.
  bool Steps(const runtime::WorkAreas* wa, std::string_view rec, std::string* out);
  bool General(const runtime::WorkAreas& wa, std::string* out, std::string* err);

  std::shared_ptr<const runtime::Expr> general_;
  std::vector<Step> steps_;
  bool planned_ = false;
  const void* layout_ = nullptr;
  bool resolved_ = false;
  // For the current layout: the steps, their literals (with slack), the
  // bytes of literals and fields at most, the record bytes they read, and
  // whether the steps can take the records at all.
  std::vector<Op> ops_;
  std::vector<size_t> named_ops_;  // the ops of named values
  std::string pool_;
  size_t fixed_room_ = 0;
  size_t record_end_ = 0;  // where the last field the steps read ends
  bool fast_ = false;
  runtime::Value scratch_;
  std::string number_;
  std::vector<char> line_;  // the line being built
};

}  // namespace quorvel::lists
