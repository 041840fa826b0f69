// The process's standard input and output as the console's Terminal.
//
// The terminal is changed in two ways only: keys are read with canonical
// input and echo switched off, and only while a wait lasts; and screen
// drawing sets colours and may hide the cursor. Both are undone on every way
// out: the wait restores the settings before it returns, the console's Finish
// resets colours and cursor, and a terminating signal (SIGINT, SIGTERM,
// SIGHUP, SIGQUIT) restores both from its handler before the signal is raised
// again with its previous disposition, so the exit status still tells of it.
// Ctrl-Z during a wait gives the shell back a sane terminal, and the wait
// takes up its mode again on SIGCONT.
#include <errno.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "basics/ascii.h"
#include "console/console.h"
#include "platform/clock.h"
#include "platform/signals.h"

namespace quorvel::runtime {

namespace {

// Shared with the signal handlers; written before the flags that publish them.
termios g_cooked;                        // settings before the wait
termios g_raw;                           // settings during the wait
volatile sig_atomic_t g_in_wait = 0;     // g_raw is in force
volatile sig_atomic_t g_wrote_tty = 0;   // colours or cursor may be changed
bool g_handlers_installed = false;

constexpr int kFatalSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction g_previous[NSIG];

constexpr char kResetScreen[] = "\x1b[0m\x1b[?25h\r\n";

void WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Only async-signal-safe calls in here.
void RestoreFromSignal() {
  int saved_errno = errno;
  if (g_in_wait) tcsetattr(STDIN_FILENO, TCSANOW, &g_cooked);
  if (g_wrote_tty) WriteAll(STDOUT_FILENO, kResetScreen, sizeof kResetScreen - 1);
  errno = saved_errno;
}

void OnFatalSignal(int sig) {
  RestoreFromSignal();
  sigaction(sig, &g_previous[sig], nullptr);
  raise(sig);  // delivered when this handler returns
}

void OnStop(int) {
  int saved_errno = errno;
  if (g_in_wait) tcsetattr(STDIN_FILENO, TCSANOW, &g_cooked);
  signal(SIGTSTP, SIG_DFL);
  raise(SIGTSTP);
  errno = saved_errno;
}

void OnContinue(int);

void CatchStop() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnStop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTSTP, &sa, nullptr);
}

void OnContinue(int) {
  int saved_errno = errno;
  if (g_in_wait) tcsetattr(STDIN_FILENO, TCSANOW, &g_raw);
  CatchStop();
  errno = saved_errno;
}

void InstallHandlers() {
  if (g_handlers_installed) return;
  g_handlers_installed = true;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnFatalSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : kFatalSignals) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) != 0) continue;
    // A signal the caller chose to ignore (nohup, a background job) stays
    // ignored, and one the program handles itself (the stop signals, which
    // end the run at a safe point through program end, which restores the
    // terminal) is left to it.
    if (old.sa_handler != SIG_DFL || (old.sa_flags & SA_SIGINFO) != 0) continue;
    g_previous[sig] = old;
    sigaction(sig, &sa, nullptr);
  }
  struct sigaction old_tstp;
  if (sigaction(SIGTSTP, nullptr, &old_tstp) == 0 && old_tstp.sa_handler == SIG_DFL) {
    CatchStop();
    struct sigaction cont;
    std::memset(&cont, 0, sizeof cont);
    cont.sa_handler = OnContinue;
    sigemptyset(&cont.sa_mask);
    sigaction(SIGCONT, &cont, nullptr);
  }
}

double Now() { return MonotonicSeconds(); }

// What the environment says about the terminal, as other tools read it:
// TERM unset or "dumb" has no cursor addressing; NO_COLOR set to anything
// but the empty string asks for no colours; the locale's character set is
// that of the first of LC_ALL, LC_CTYPE and LANG that is set (the process
// never calls setlocale: its own text handling stays that of the C locale).
bool TermCanAddress() {
  const char* term = std::getenv("TERM");
  return term && *term && std::strcmp(term, "dumb") != 0;
}

bool WantsColors() {
  const char* no = std::getenv("NO_COLOR");
  return !(no && *no);
}

bool LocaleIsUtf8() {
  for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* v = std::getenv(var);
    if (!v || !*v) continue;
    std::string name;
    for (const char* p = v; *p; ++p) {
      if (*p != '-') name.push_back(AsciiUpper(*p));
    }
    return name.find("UTF8") != std::string::npos;
  }
  return false;  // the C locale
}

// Room for the whole 80 x 25 screen; a size the terminal does not tell
// (0 x 0) counts as room enough.
bool ScreenFits(int fd) {
  winsize ws;
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0) return true;
  if (ws.ws_row == 0 && ws.ws_col == 0) return true;
  return ws.ws_row >= Console::kRows && ws.ws_col >= Console::kCols;
}

class StdioTerm : public Terminal {
 public:
  StdioTerm()
      : out_tty_(isatty(STDOUT_FILENO)),
        in_tty_(isatty(STDIN_FILENO)),
        can_draw_(out_tty_ && TermCanAddress() && ScreenFits(STDOUT_FILENO)),
        colors_(WantsColors()),
        utf8_(LocaleIsUtf8()) {}

  bool IsTerminal() const override { return out_tty_; }
  bool InputIsTerminal() const override { return in_tty_; }
  bool CanDraw() const override { return can_draw_; }
  bool Colors() const override { return colors_; }
  bool Utf8() const override { return utf8_; }

  void Write(std::string_view bytes) override {
    if (out_tty_ && !g_wrote_tty) {
      InstallHandlers();
      g_wrote_tty = 1;
    }
    WriteAll(STDOUT_FILENO, bytes.data(), bytes.size());
  }

  bool WaitKey(double seconds) override { return ReadKey(seconds) >= 0; }

  int ReadKey(double seconds) override {
    if (!in_tty_) return -1;
    termios cooked;
    if (tcgetattr(STDIN_FILENO, &cooked) != 0) return -1;
    termios raw = cooked;
    // Single keys without echo; signals keep working so Ctrl-C still stops the run.
    raw.c_lflag &= ~(ICANON | ECHO);
    raw.c_iflag &= ~(IXON | ICRNL);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    InstallHandlers();
    g_cooked = cooked;
    g_raw = raw;
    g_in_wait = 1;
    int key = -1;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) {
      key = WaitForByte(seconds);
    }
    tcsetattr(STDIN_FILENO, TCSANOW, &cooked);
    g_in_wait = 0;
    return key;
  }

 private:
  // The first byte of the next key; the rest of the key's bytes (an escape
  // sequence) are read and dropped with it.
  static int WaitForByte(double seconds) {
    double deadline = Now() + seconds;
    for (;;) {
      int timeout = -1;
      if (seconds >= 0) {
        double left = deadline - Now();
        if (left < 0) left = 0;
        timeout = static_cast<int>(left * 1000 + 0.5);
      }
      pollfd p{STDIN_FILENO, POLLIN, 0};
      int r = poll(&p, 1, timeout);
      if (r < 0) {
        // A stop signal ends the wait: the run is to end at once.
        if (errno == EINTR && StopSignal() == 0) continue;
        return -1;
      }
      if (r == 0) return -1;
      unsigned char buf[64];
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n < 0 && errno == EINTR && StopSignal() == 0) continue;
      if (n <= 0) return -1;  // hung up
      return buf[0];
    }
  }

  bool out_tty_;
  bool in_tty_;
  bool can_draw_;
  bool colors_;
  bool utf8_;
};

}  // namespace

Terminal* StdioTerminal() {
  // Never destroyed: the console of the run may still write during exit.
  static Terminal* term = new StdioTerm;
  return term;
}

}  // namespace quorvel::runtime
