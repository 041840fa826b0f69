// Internals of the expression evaluator shared by the parser (expr.cc) and
// the function library (expr_functions.cc). Not for use outside xbase/.
//
// A compiled expression is a tree of Nodes. Node::Eval writes its result into
// *out (which it may use as scratch space) and on failure returns false with
// *err saying what went wrong, without the expression text: the compiled
// expression at the root adds that.
//
// Node::Append is the way text is built: a chain of "+" and "-" appends each
// operand straight into one buffer, so a list line costs one allocation and
// no copies of its literals or named values.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "xbase/expr.h"
#include "xbase/value.h"

namespace quorvel::runtime::expr_internal {

// What Node::Append did.
enum class AppendResult {
  kError,     // *err says why
  kAppended,  // the value was a string and is now at the end of *buf
  kOther,     // the value is no string: it is in *other, *buf untouched
};

class Node {
 public:
  virtual ~Node() = default;
  virtual bool Eval(const EvalContext& ctx, Value* out, std::string* err) const = 0;
  // Evaluates and, when the result is a string, appends it to *buf; any
  // other result goes to *other (which may also be used as scratch space).
  // The default evaluates into *other and copies; nodes that can append
  // without the copy do.
  virtual AppendResult Append(const EvalContext& ctx, std::string* buf, Value* other,
                              std::string* err) const;
  // The node's value when it is a literal (the same on every evaluation),
  // else nullptr.
  virtual const Value* Constant() const { return nullptr; }
};
using NodePtr = std::unique_ptr<Node>;
using Args = std::vector<NodePtr>;

// The longest text an expression may build (SPACE, STR widths, ...); a
// larger request is an error rather than an allocation the run cannot afford.
inline constexpr size_t kMaxStringLength = 65535;

// "character", "numeric", "date", "logical", "block" or "nil".
const char* TypeName(const Value& v);

// A library function: evaluates its arguments itself (IIF evaluates only the
// branch it takes).
using FunctionImpl = bool (*)(const EvalContext& ctx, const Args& args, Value* out,
                              std::string* err);
// The same function appending its string result as Node::Append does; it
// must give the same result and the same errors as the FunctionImpl.
using AppendImpl = AppendResult (*)(const EvalContext& ctx, const Args& args, std::string* buf,
                                    Value* other, std::string* err);

struct FunctionInfo {
  const char* name;  // upper case
  int min_args;
  int max_args;
  FunctionImpl impl;
  AppendImpl append = nullptr;  // nullptr: Eval, then copy
};

// The function of that upper-case name, nullptr when there is none.
const FunctionInfo* FindFunction(std::string_view upper_name);

}  // namespace quorvel::runtime::expr_internal
