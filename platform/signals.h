// The stop signals: SIGINT (Ctrl-C), SIGTERM and SIGHUP.
//
// A run must not die between two writes that belong together (a record
// appended and its index entries still in the page cache), so these
// signals only note that the run is to stop; the run looks at the note at
// its safe points (between records, lines, index builds) and ends there
// the ordinary way, through program end. Nothing but the note is done in
// the handler, and more signals before the safe point change nothing (a
// process group signalled twice, as timeout(1) does, still ends cleanly).
// A signal the caller set to be ignored (nohup, a background job) stays
// ignored.
#pragma once

namespace quorvel::runtime {

// Installs the handlers.
void CatchStopSignals();
// The signal that asked the run to stop first, or 0.
int StopSignal();
// Forgets a noted signal (tests).
void ClearStopSignal();

}  // namespace quorvel::runtime
