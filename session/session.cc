#include "session/session.h"

#include "session/run_scope.h"
#include "session/runtime_error.h"

namespace quorvel::runtime {
namespace {
Console* g_console = nullptr;
}  // namespace

Console& TheConsole() {
  if (g_console) return *g_console;
  // Destroyed at exit, which finishes it for a run that ends without EndProgram.
  static Console standard(nullptr);
  return standard;
}

void SetTheConsole(Console* console) { g_console = console; }

WorkAreas& TheWorkAreas() {
  // Never destroyed: program end closes the tables through the hook, and no
  // destructor of another static may find it gone.
  static WorkAreas* const areas = [] {
    auto* w = new WorkAreas(nullptr, nullptr, &TheScopes());
    SetCloseAllHook([] { (void)TheWorkAreas().CloseAll(); });
    return w;
  }();
  return *areas;
}

}  // namespace quorvel::runtime
