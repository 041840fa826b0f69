// The named values of the run: its one scope chain, and the shorthands the
// commands use on it. The run's work areas evaluate against this chain.
//
// A procedure that creates values holds a ScopeGuard for its lifetime; what
// it creates is visible to every procedure it calls until it returns.
#pragma once

#include <string_view>

#include "platform/clock.h"
#include "xbase/named_values.h"
#include "xbase/value.h"

namespace quorvel::runtime {

// The scope chain of the run (its root scope lives as long as the process).
ScopeChain& TheScopes();

// The innermost scope of the run (never null).
inline Scope* CurrentScope() { return TheScopes().current(); }

// Opens a scope on the run's chain for the lifetime of the guard.
class ScopeGuard : public NestedScope {
 public:
  ScopeGuard() : NestedScope(&TheScopes()) {}
};

// Shorthands on CurrentScope().
inline void CreateValue(std::string_view name, Value v) { TheScopes().Create(name, std::move(v)); }
inline Value* FindValue(std::string_view name) { return TheScopes().Find(name); }

// Today's date by the process's clock (DefaultClock()), as DATE() gives it
// in the run's work areas.
inline Date Today() { return Today(DefaultClock()); }

}  // namespace quorvel::runtime
