// The run-time error handler and program end; see runtime_error.h.
//
// Without an operator at a terminal (cron, pipes, tests) there is nobody to
// ask, so the error is one line on standard error and the run ends with
// status 1. With one, the error is shown where the operator is looking: as
// lines while the console is still in line mode, in a box over the screen
// otherwise, and the screen under the box comes back on Retry.
#include "session/runtime_error.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "console/console.h"
#include "console/screenkit.h"
#include "platform/env.h"
#include "platform/signals.h"
#include "session/run_files.h"
#include "session/session.h"

namespace quorvel::runtime {

namespace {

std::function<void()>& CloseAllHook() {
  static std::function<void()> hook;
  return hook;
}

std::function<void()>& FinishHook() {
  static std::function<void()> hook;
  return hook;
}

std::function<void(int)>& ExitHook() {
  static std::function<void(int)> hook;
  return hook;
}

bool g_failure = false;
bool g_ending = false;  // the close-all hook is running (an error inside it must not loop)

constexpr char kQuestion[] = "Retry or Quit (R/Q)?";

std::string OneLine(std::string s) {
  std::replace_if(s.begin(), s.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return s;
}

void WriteStderr(const std::string& s) {
  const char* p = s.data();
  size_t n = s.size();
  while (n > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Cuts text into pieces of at most width characters, at a blank where there is one.
std::vector<std::string> Wrap(const std::string& text, size_t width) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t len = std::min(width, text.size() - pos);
    if (pos + len < text.size()) {
      size_t blank = text.rfind(' ', pos + len);
      if (blank != std::string::npos && blank > pos) len = blank - pos;
    }
    lines.push_back(text.substr(pos, len));
    pos += len;
    while (pos < text.size() && text[pos] == ' ') ++pos;
  }
  return lines;
}

// The operator's answer: true for Retry. Anything but R and Q rings the
// bell; lost input counts as Quit, since nobody can answer any more.
bool Answer(Console& con) {
  for (;;) {
    int key = con.ReadKey(-1);
    if (key == 'r' || key == 'R') return true;
    if (key == 'q' || key == 'Q' || key < 0) return false;
    con.Bell();
  }
}

bool AskInLineMode(Console& con, const std::string& what) {
  con.LineOut(what);
  con.LineOut(kQuestion);
  con.Out(" ");
  bool retry = Answer(con);
  con.Out(retry ? "R" : "Q");
  return retry;
}

bool AskInBox(Console& con, const std::string& operation, const std::string& message) {
  constexpr size_t kText = 70;
  std::vector<std::string> lines = Wrap(operation + ":", kText);
  for (std::string& l : Wrap(message, kText)) lines.push_back(std::move(l));
  if (lines.size() > 8) lines.resize(8);
  lines.push_back("");
  lines.push_back(kQuestion);
  size_t inner = 0;
  for (const std::string& l : lines) inner = std::max(inner, l.size());
  int width = static_cast<int>(inner) + 4;
  int height = static_cast<int>(lines.size()) + 2;
  int top = (Console::kRows - height) / 2;
  int left = (Console::kCols - width) / 2;
  int bottom = top + height - 1, right = left + width - 1;

  ScreenSettings settings = GFSAVEENV(con);
  SavedRect under = con.SaveRect(top, left, bottom, right);
  uint8_t attr = 7;
  Console::ParseColor("W+/R", &attr);
  con.HoldUpdates();
  for (int r = top; r <= bottom; ++r) {
    int i = r - top - 1;
    std::string text = i >= 0 && i < static_cast<int>(lines.size()) ? lines[i] : "";
    std::string row = "  " + text;
    row.resize(width, ' ');
    con.PutCells(r, left, row, attr);
  }
  con.SetAttr(attr);
  con.Box(top, left, bottom, right, 2);
  con.SetPos(bottom - 1, left + 2 + static_cast<int>(sizeof kQuestion - 1) + 1);
  con.SetCursorShape(1);
  con.ShowUpdates();

  bool retry = Answer(con);
  if (retry) con.RestoreRect(under);
  GFRESTENV(con, settings);
  return retry;
}

}  // namespace

// The engine's messages begin with the file as the command named it
// ("quorvel.dbf: truncated header"); read later in a mail, that says little
// about which board it was. A leading name of a file that exists becomes
// its full host path.
std::string WithFullPath(std::string message) {
  const size_t colon = message.find(": ");
  if (colon == std::string::npos || colon == 0 || message[0] == '/') return message;
  const std::string name = message.substr(0, colon);
  if (name.find_first_of(".\\") == std::string::npos) return message;
  Env* env = DefaultEnv();
  std::string host;
  if (!env->FileExists(name) || !env->MapPath(name, &host) || host.empty() || host[0] != '/') return message;
  return host + message.substr(colon);
}

bool RuntimeError(std::string_view operation, const Status& s) {
  std::string message = WithFullPath(OneLine(s.message().empty() ? s.ToString() : s.message()));
  std::string op = OneLine(std::string(operation));
  Console& con = TheConsole();
  if (con.Interactive()) {
    bool retry = con.screen_mode() ? AskInBox(con, op, message)
                                   : AskInLineMode(con, "quorvel: " + op + ": " + message);
    if (retry) return true;
  } else {
    WriteStderr("quorvel: " + op + ": " + message + "\n");
  }
  EndProgram(1);
}

void EndProgram(int status) {
  // A run-time error while the tables are being closed ends the run here
  // instead of closing them again.
  bool close = !g_ending;
  g_ending = true;
  struct Reset {
    bool on;
    ~Reset() {
      if (on) g_ending = false;  // only reached when a test's exit hook throws
    }
  } reset{close};
  if (close && FinishHook()) {
    std::function<void()> finish = std::move(FinishHook());
    FinishHook() = nullptr;  // once, even if it fails in turn
    finish();
  }
  if (close && CloseAllHook()) CloseAllHook()();
  RemoveTempFiles();
  // The summary is for whoever reads the output afterwards (cron mail, a
  // log): a live screen does not show it.
  std::string summary;
  for (const std::string& line : SummaryLines()) summary += line + "\n";
  TheConsole().Finish(summary);
  if (status == 0 && g_failure) status = 1;
  // A run stopped by a signal says so, whichever way it came here (a wait
  // for a key that the signal broke off reads as Quit).
  if (const int sig = StopSignal(); sig != 0) status = 128 + sig;
  if (ExitHook()) ExitHook()(status);
  std::exit(status);
}

void CatchStopSignalsForRun() { CatchStopSignals(); }

void StopIfSignalled() {
  if (const int sig = StopSignal(); sig != 0) EndProgram(128 + sig);
}

void NoteFailure() { g_failure = true; }
void ErrorLine(std::string_view text) { WriteStderr("quorvel: " + OneLine(std::string(text)) + "\n"); }
bool FailureNoted() { return g_failure; }

void SetCloseAllHook(std::function<void()> hook) { CloseAllHook() = std::move(hook); }
void SetFinishHook(std::function<void()> hook) { FinishHook() = std::move(hook); }
void SetExitHook(std::function<void(int)> hook) { ExitHook() = std::move(hook); }

}  // namespace quorvel::runtime
