// The entry procedure and its usage texts; see dispatch.h.
#include "dispatch/dispatch.h"

#include <cctype>
#include <cstdio>
#include <string>

#include "console/console.h"
#include "linefile/linefile.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "session/runtime_error.h"
#include "session/session.h"
#include "xbase/named_values.h"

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

template <size_t N>
void WriteLines(const char* const (&lines)[N]) {
  for (const char* line : lines) TheConsole().LineOut(line);
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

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
    // At the root CURDIR() already ends in "\", so this ends in two; the
    // copy step builds its target the same way, so the paths stay equal.
    workpath = linefile::CURDIR() + "\\";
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

void DispatchTail(std::string_view tail, const CommandTable& commands) {
  const std::string commline = Upper(tail);
  CreateValue("COMMLINE", commline);
  if (commline.find_first_not_of(' ') == std::string::npos) {
    TheConsole().LineOut("");
    TheConsole().LineOut("Current path: " + linefile::CURDIR());
    WriteLines(kNoParamsTail);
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
  } else {
    WriteLines(kInvalidText);
  }
}

void QVCTR(const CommandTable& commands) {
  DispatchTail(linefile::COMMAND(), commands);
  runtime::EndProgram(0);
}

bool CHECKDAY(const std::string& listday) {
  std::string today = Upper(std::string(runtime::WeekdayName(runtime::DefaultClock()->Now().weekday)).substr(0, 3));
  if (listday == today) return true;
  TheConsole().LineOut("No lists produced today!");
  runtime::EndProgram(0);
}

}  // namespace quorvel::dispatch
