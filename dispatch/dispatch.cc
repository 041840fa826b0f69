// The entry procedure and its usage texts; see dispatch.h.
#include "dispatch/dispatch.h"

#include <cctype>
#include <cstdio>
#include <string>

#include "basics/ascii.h"
#include "console/console.h"
#include "linefile/linefile.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "session/run_scope.h"
#include "session/runtime_error.h"
#include "session/session.h"

namespace quorvel::dispatch {

namespace {

using runtime::CreateValue;
using runtime::TheConsole;

// The texts are the board's own, typos included ("surpresses", "[Day or
// Week]" in the first list against "[Day of Week]" in the others).
constexpr const char* kNoParamsTail[] = {
    "No command line parameters!",
    "Available options are:",
    "",
    "/LIST [/NC] [/SDIRS] [Day or Week] [/P:path]",
    "/INDEX [/NOGRAPH] [/W:path]",
    "/ADD",
    "/XSQZ  [/SPEED]",
    "/HELP",
    "",
};

constexpr const char* kHelpText[] = {
    "Available options are:",
    "",
    "/LIST [/NC] [/SDIRS] [Day of Week] [/P:path]",
    "Creates master search and download lists",
    "/NC surpresses date and size checking, /S creates area lists",
    "/INDEX [/NOGRAPH] [/W:path]",
    "Reindex all related quorvel files, /NOGRAPH can speed up things",
    "/W: will allow you to have the .ndx files created in a temporary",
    "path such as a ramdrive",
    "/ADD",
    "Adds DIR files into quorvel format into configured areas",
    "/XSQZ  [/SPEED]",
    "Removes deleted information in the extended description file",
    "",
};

constexpr const char* kInvalidText[] = {
    "\a",
    "Invalid Command line parameters!",
    "Available options are:",
    "",
    "/LIST [/NC] [/SDIRS] [Day of Week] [/P:path]",
    "/INDEX [/NOGRAPH] [/W:path]",
    "/ADD",
    "/XSQZ  [/SPEED]",
    "/HELP",
    "",
};

// What a Linux operator needs beyond the board's own help text: how drives
// are found, what the exit status says, which files are touched, and the
// commands added to the DOS ones. Kept in step with man/quorvel.1.
constexpr const char* kLinuxHelp[] = {
    "On Linux:",
    "  Run quorvel in the board's data directory, one command per run.",
    "  Drive C: is / unless QUORVEL_DRIVE_C names another directory; every other",
    "  drive letter X used in the tables needs QUORVEL_DRIVE_X=/some/dir.",
    "  Piped or from cron nothing is drawn while the job runs; the final screen",
    "  and a short summary of what was done are printed at the end.",
    "  TERM=dumb or unset, or a terminal under 80x25: no live screen.",
    "  NO_COLOR: no colours. Without a UTF-8 locale lines are drawn in ASCII.",
    "Exit status:",
    "  0 the job was done, 1 it failed (standard error names the file and fault),",
    "  2 no command or an invalid command line, 129/130/143 ended by SIGHUP,",
    "  SIGINT or SIGTERM (tables closed, temporary files removed).",
    "Files in the data directory:",
    "  quorvel.dbf fardata.dbf filecfg.dbf fileop.dbf, their .ndx indexes,",
    "  QVEXT.TXT and QVEXT.BAK, QVDUPS.LOG, MAST.INX and the area lists (.INX).",
    "Commands beyond the DOS ones:",
    "  /LIST /HTML, /LIST /JSON   the lists also as HTML or JSON",
    "  /LIST /NEW:n               also NEWFILES.INX: the files put on line in the",
    "                             last n days, newest first",
    "  /SCAN [/DRY]               brings each area's DIR listing up to date from the",
    "                             files on disk",
    "  /CHECK [/FIX]              verifies the whole board and repairs what can be",
    "                             rebuilt",
    "  --help, -h                 this text; --version: the version",
    "",
};

constexpr const char kVersion[] = "quorvel 1.0";

// True when the tail holds word as a whole blank-separated word (the tail
// is upper case already, so word is given in upper case).
bool HasWord(const std::string& commline, std::string_view word) {
  size_t pos = 0;
  while ((pos = commline.find(word, pos)) != std::string::npos) {
    size_t end = pos + word.size();
    if ((pos == 0 || commline[pos - 1] == ' ') && (end == commline.size() || commline[end] == ' ')) {
      return true;
    }
    pos = end;
  }
  return false;
}

template <size_t N>
void WriteLines(const char* const (&lines)[N]) {
  for (const char* line : lines) TheConsole().LineOut(line);
}

std::string Upper(std::string_view s) { return runtime::AsciiUpperCopy(s); }

bool Occurs(const std::string& commline, std::string_view sw) {
  return commline.find(sw) != std::string::npos;
}

std::string TrimBlanks(std::string_view s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(' ');
  return std::string(s.substr(b, e - b + 1));
}

// Everything after the first occurrence of sw, to the end of the line.
std::string After(const std::string& commline, std::string_view sw) {
  return commline.substr(commline.find(sw) + sw.size());
}

void StartBoard(const CommandTable& commands, const std::string& workdir) {
  if (commands.StartBoard != nullptr) commands.StartBoard(workdir);
}

void RunList(const std::string& commline, const CommandTable& commands) {
  bool nc = !Occurs(commline, "/NC");
  bool sdirs = Occurs(commline, "/SDIRS");
  CreateValue("NC", nc);
  CreateValue("SDIRS", sdirs);
  // The first day switch found in this order is the gate; later ones are not looked at.
  for (const char* day : {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"}) {
    if (Occurs(commline, std::string("/") + day)) {
      CHECKDAY(day);
      break;
    }
  }
  std::string ipath = Occurs(commline, "/P:") ? TrimBlanks(After(commline, "/P:")) : "";
  CreateValue("IPATH", ipath);
  commands.QVLIST(nc, sdirs, ipath);
}

void RunIndex(const std::string& commline, const CommandTable& commands) {
  int indexall = 0;
  for (char digit : {'1', '2', '3', '4', '5'}) {
    if (Occurs(commline, std::string("/") + digit)) {
      indexall = digit - '0';
      break;
    }
  }
  std::string workpath;
  if (Occurs(commline, "/W:")) {
    workpath = After(commline, "/W:");
    size_t blank = workpath.find(' ');
    if (blank != std::string::npos) workpath.resize(blank);
    if (workpath.empty() || workpath.back() != '\\') workpath += '\\';
  } else {
    // At the root CURDIR() already ends in "\" and none is added; the copy
    // step joins its target the same way, so the two paths stay equal.
    workpath = linefile::JoinPath(linefile::CURDIR(), "");
    if (workpath.empty()) workpath = "\\";
  }
  StartBoard(commands, workpath);
  CreateValue("INDEXALL", static_cast<double>(indexall));
  CreateValue("WORKPATH", workpath);
  commands.INITNDX(!Occurs(commline, "/NOGRAPH"), indexall);
}

// The commands resolve the board's names against the current directory's
// drive; with the directory on no mapped drive they would land on another
// drive's root (the index names would read "\\farea.ndx"). One line, exit 1,
// before anything is opened.
void RequireMappedCurrentDirectory() {
  if (!runtime::DefaultEnv()->CurrentDirectory(0).empty()) return;
  std::string host;
  if (!runtime::DefaultEnv()->MapPath(".", &host)) host = "(unknown)";
  std::fprintf(stderr,
               "quorvel: the current directory %s lies on no mapped drive; set QUORVEL_DRIVE_C (or "
               "QUORVEL_DRIVE_X for drive X:) to a directory that contains it\n",
               host.c_str());
  runtime::EndProgram(1);
}

}  // namespace

int DispatchTail(std::string_view tail, const CommandTable& commands) {
  const std::string commline = Upper(tail);
  CreateValue("COMMLINE", commline);
  if (commline.find_first_not_of(' ') == std::string::npos) {
    TheConsole().LineOut("");
    TheConsole().LineOut("Current path: " + linefile::CURDIR());
    WriteLines(kNoParamsTail);
    return kUsageStatus;
  } else if (Occurs(commline, "/ADD")) {
    RequireMappedCurrentDirectory();
    StartBoard(commands, "");
    commands.QVADD();
  } else if (Occurs(commline, "/XSQZ")) {
    RequireMappedCurrentDirectory();
    StartBoard(commands, "");
    commands.QVSQZ(Occurs(commline, "/SPEED"));
  } else if (Occurs(commline, "/LIST")) {
    RequireMappedCurrentDirectory();
    StartBoard(commands, "");
    RunList(commline, commands);
  } else if (Occurs(commline, "/INDEX")) {
    RequireMappedCurrentDirectory();
    RunIndex(commline, commands);
  } else if (Occurs(commline, "/HELP")) {
    WriteLines(kHelpText);
  } else if (HasWord(commline, "--HELP") || HasWord(commline, "-H")) {
    WriteLines(kHelpText);
    WriteLines(kLinuxHelp);
  } else if (HasWord(commline, "--VERSION")) {
    // One line as Linux tools print it, not in the board's line-break-first style.
    TheConsole().Out(std::string(kVersion) + "\n");
  } else if (commands.QVSCAN != nullptr && Occurs(commline, "/SCAN")) {
    const bool dry = Occurs(commline, "/DRY");
    RequireMappedCurrentDirectory();
    if (!dry) StartBoard(commands, "");
    commands.QVSCAN(dry);
  } else if (Occurs(commline, "/CHECK") && commands.QVCHECK != nullptr) {
    // A check without /FIX writes nothing, not even the lock file, so that
    // it also runs on a read-only board (and sees what a dead run left).
    const bool fix = Occurs(commline, "/FIX");
    RequireMappedCurrentDirectory();
    if (fix && commands.ClaimBoard != nullptr) commands.ClaimBoard();
    commands.QVCHECK(fix);
  } else {
    WriteLines(kInvalidText);
    return kUsageStatus;
  }
  return 0;
}

void QVCTR(const CommandTable& commands) {
  runtime::CatchStopSignalsForRun();
  runtime::EndProgram(DispatchTail(linefile::COMMAND(), commands));
}

bool CHECKDAY(const std::string& listday) {
  std::string today = Upper(std::string(runtime::WeekdayName(runtime::DefaultClock()->Now().weekday)).substr(0, 3));
  if (listday == today) return true;
  TheConsole().LineOut("No lists produced today!");
  runtime::EndProgram(0);
}

}  // namespace quorvel::dispatch
