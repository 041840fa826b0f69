// The stop signals; see signals.h.
#include "platform/signals.h"

#include <signal.h>

#include <cstring>
#include <utility>

namespace quorvel::runtime {

namespace {

volatile sig_atomic_t g_stop = 0;

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

void OnStopSignal(int sig) {
  if (g_stop == 0) g_stop = sig;
}

}  // namespace

void CatchStopSignals() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  // No SA_RESTART: a wait in poll or read comes back with EINTR and can
  // look at the note at once.
  for (int sig : kStopSignals) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    sigaction(sig, &sa, nullptr);
  }
}

int StopSignal() { return g_stop; }

void ClearStopSignal() { g_stop = 0; }

std::thread StartQuietThread(std::function<void()> work) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  std::thread t;
  try {
    t = std::thread(std::move(work));
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return t;
}

}  // namespace quorvel::runtime
