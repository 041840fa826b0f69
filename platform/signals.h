// The stop signals: SIGINT (Ctrl-C), SIGTERM and SIGHUP.
//
// A run must not die between two writes that belong together, so these
// signals only note that the run is to stop; the run looks at the note at
// its safe points (between records, lines, index builds) and ends there
// the ordinary way, through program end. Nothing but the note is done in
// the handler. A second stop signal while the first is still waiting for
// its safe point ends the run at once through the emergency action (which
// must be async-signal-safe) and _exit(128 + signal). A signal the caller
// set to be ignored (nohup, a background job) stays ignored.
#pragma once

namespace quorvel::runtime {

// Installs the handlers. emergency is called from the handler of a second
// signal, with that signal, just before _exit.
void CatchStopSignals(void (*emergency)(int sig));
// The signal that asked the run to stop, or 0.
int StopSignal();
// Forgets a noted signal (tests).
void ClearStopSignal();

}  // namespace quorvel::runtime
