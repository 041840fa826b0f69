// Run-wide named values: working values that procedures share by name.
//
// A procedure that creates values opens a Scope for its lifetime (a
// NestedScope on the run's ScopeChain); what it creates is visible to every
// procedure it calls until it returns. Lookup goes from the innermost scope
// outwards. Names are upper case and compared ignoring case. Expressions see
// the chain through their EvalContext; which chain a run uses is the
// session's business.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "xbase/value.h"

namespace quorvel::runtime {

class Scope {
 public:
  explicit Scope(Scope* parent) : parent_(parent) {}
  Scope* parent() const { return parent_; }
  // Creates (or replaces) name in this scope.
  void Create(std::string_view name, Value v);
  // The innermost value of that name, or nullptr. The pointer stays valid
  // while its scope lives (Create and Assign change the value in place).
  Value* Find(std::string_view name);
  // Assigns to the innermost value of that name; creates it here when none exists.
  void Assign(std::string_view name, Value v);

 private:
  Scope* parent_;
  std::map<std::string, Value, std::less<>> values_;  // upper-case keys
};

// The scopes of one run: a root scope that lives as long as the chain, and
// the innermost open scope, which is current.
class ScopeChain {
 public:
  ScopeChain() = default;
  ScopeChain(const ScopeChain&) = delete;
  ScopeChain& operator=(const ScopeChain&) = delete;

  // Never null.
  Scope* current() const { return current_; }
  void Create(std::string_view name, Value v) { current_->Create(name, std::move(v)); }
  Value* Find(std::string_view name) const { return current_->Find(name); }

 private:
  friend class NestedScope;
  Scope root_{nullptr};
  Scope* current_ = &root_;
};

// Opens a scope on chain for the lifetime of the guard. Guards nest
// strictly (the run is single-threaded).
class NestedScope {
 public:
  explicit NestedScope(ScopeChain* chain)
      : chain_(chain), scope_(chain->current_), saved_(chain->current_) {
    chain_->current_ = &scope_;
  }
  ~NestedScope() { chain_->current_ = saved_; }
  NestedScope(const NestedScope&) = delete;
  NestedScope& operator=(const NestedScope&) = delete;
  Scope* scope() { return &scope_; }

 private:
  ScopeChain* chain_;
  Scope scope_;
  Scope* saved_;
};

}  // namespace quorvel::runtime
