// Run-wide named values: working values that procedures share by name.
//
// A procedure that creates values pushes a Scope for its lifetime (a
// ScopeGuard); what it creates is visible to every procedure it calls until
// it returns. Lookup goes from the innermost scope outwards. Names are
// upper case and compared ignoring case.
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

// The innermost scope of the run (never null: a run-wide root scope exists).
Scope* CurrentScope();

// Pushes a scope for the lifetime of the guard.
class ScopeGuard {
 public:
  ScopeGuard();
  ~ScopeGuard();
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  Scope* scope() { return &scope_; }

 private:
  Scope scope_;
  Scope* saved_;
};

// Shorthands on CurrentScope().
inline void CreateValue(std::string_view name, Value v) { CurrentScope()->Create(name, std::move(v)); }
inline Value* FindValue(std::string_view name) { return CurrentScope()->Find(name); }

}  // namespace quorvel::runtime
