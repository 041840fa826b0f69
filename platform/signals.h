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

#include <functional>
#include <thread>

namespace quorvel::runtime {

// Installs the handlers.
void CatchStopSignals();
// The signal that asked the run to stop first, or 0.
int StopSignal();
// Forgets a noted signal (tests).
void ClearStopSignal();

// A thread of the run's own (a writer, a worker) started with every signal
// blocked, so that the handlers run on the thread that started it, the
// main one: it is that thread's wait in poll or read that a stop signal
// must break off. std::system_error when no thread can be started, as
// std::thread.
std::thread StartQuietThread(std::function<void()> work);

}  // namespace quorvel::runtime
