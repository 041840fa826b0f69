// The run session: the console and the work areas of the one run this
// process makes. Everything below this layer takes them as arguments; the
// commands and the run-time error handler reach them here.
#pragma once

#include "console/console.h"
#include "workarea/workareas.h"

namespace quorvel::runtime {

// The console of the run. Tests may install their own with SetTheConsole.
Console& TheConsole();
void SetTheConsole(Console* console);  // nullptr restores the default

// The work areas of the run, evaluating against the run's named values
// (TheScopes()) and the process's clock; program end closes them.
WorkAreas& TheWorkAreas();

}  // namespace quorvel::runtime
