// Internals of the expression evaluator shared by the parser (expr.cc) and
// the function library (expr_functions.cc). Not for use outside runtime/.
//
// A compiled expression is a tree of Nodes. Node::Eval writes its result into
// *out (which it may use as scratch space) and on failure returns false with
// *err saying what went wrong, without the expression text: the compiled
// expression at the root adds that.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/expr.h"
#include "runtime/value.h"

namespace quorvel::runtime::expr_internal {

class Node {
 public:
  virtual ~Node() = default;
  virtual bool Eval(const EvalContext& ctx, Value* out, std::string* err) const = 0;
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

struct FunctionInfo {
  const char* name;  // upper case
  int min_args;
  int max_args;
  FunctionImpl impl;
};

// The function of that upper-case name, nullptr when there is none.
const FunctionInfo* FindFunction(std::string_view upper_name);

}  // namespace quorvel::runtime::expr_internal
