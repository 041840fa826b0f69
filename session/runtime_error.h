// The run-time error handler and program end.
//
// A failed engine operation (a table that cannot be opened, a damaged index)
// is not the commands' business: they pass the Status here. On a terminal
// the error is shown on the screen with a choice of Retry or Quit; otherwise
// one line "quorvel: <operation>: <message>" goes to standard error. Quit
// closes all tables and files and ends the run with exit status 1.
#pragma once

#include <functional>
#include <string_view>

#include "basics/status.h"

namespace quorvel::runtime {

// Handles a failed operation. Returns true when the operator chose Retry;
// otherwise does not return (the program ends with status 1).
bool RuntimeError(std::string_view operation, const Status& s);

// Runs op until it succeeds or the operator quits.
template <class F>
void Must(std::string_view operation, F&& op) {
  for (;;) {
    Status s = op();
    if (s.ok() || !RuntimeError(operation, s)) return;
  }
}

// Program end: closes all tables and open files, removes the temporary
// files, finishes the console (final screen; where it is not drawn live,
// followed by the summary lines), exits with status. Never returns.
[[noreturn]] void EndProgram(int status);

// Stop signals (SIGINT, SIGTERM, SIGHUP; see platform/signals.h): from
// here on they only note that the run is to stop, and StopIfSignalled ends
// it through program end at the command's next safe point (a record, line
// or index boundary), with exit status 128 + the signal: 130, 143, 129.
void CatchStopSignalsForRun();
// Program end with 128 + signal when a stop signal arrived; else nothing.
void StopIfSignalled();

// Notes that the run failed although it went on (a list file that could not
// be written, an index left in the work directory): program end then exits
// with status 1 instead of 0.
void NoteFailure();
bool FailureNoted();

// One line "quorvel: <text>" on standard error, for a failure that the run
// goes on after (the screen shows it too).
void ErrorLine(std::string_view text);

// What program end calls to close the tables (the work areas install it).
void SetCloseAllHook(std::function<void()> hook);
// What a command must finish when the program ends in the middle of it (a
// text it holds back to write with its next write): program end calls it
// before the tables are closed. An empty hook clears it.
void SetFinishHook(std::function<void()> hook);
// Replaces the final exit(status) (tests throw from it; it must not return).
void SetExitHook(std::function<void(int)> hook);

}  // namespace quorvel::runtime
