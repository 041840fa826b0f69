// The run's scope chain: one per process, made on first use.
#include "session/run_scope.h"

namespace quorvel::runtime {

ScopeChain& TheScopes() {
  // Never destroyed: values may be read by destructors of other statics at exit.
  static ScopeChain* const chain = new ScopeChain();
  return *chain;
}

}  // namespace quorvel::runtime
