// The entry procedure: reads the command tail, picks one command by the
// fixed switch order, creates the start-up values and calls the command.
//
// Switches are found as substrings of the upper-cased tail, in the order
// "/ADD", "/XSQZ", "/LIST", "/INDEX", "/HELP": the order on the line does
// not matter, and a switch also matches inside longer text (/LISTS, /SUNDAY).
#pragma once

#include <string>
#include <string_view>

namespace quorvel::dispatch {

// The four command procedures, substitutable so the dispatch can be tested
// without running a command.
struct CommandTable {
  bool (*QVADD)();
  bool (*QVSQZ)(bool speed);
  bool (*QVLIST)(bool nocheck, bool subdirs, const std::string& inxp);
  bool (*INITNDX)(bool graph, int indxnum);
  // Commands beyond the board's own, looked for after its switches so that
  // no existing command line changes meaning. Null: the switch is unknown.
  bool (*QVSCAN)(bool dry) = nullptr;  // /SCAN [/DRY]
  bool (*QVCHECK)(bool fix) = nullptr;  // /CHECK [/FIX]
};

// Exit status of a run whose command line holds no command or an invalid one.
inline constexpr int kUsageStatus = 2;

// Runs the command that tail selects (or writes a usage text) and returns
// the exit status for program end: 0, or kUsageStatus after the
// no-parameters or the invalid-parameters text. When no command switch is
// found, --help or -h (help text and the Linux-side facts) and --version are
// looked for before the tail counts as invalid. Creates COMMLINE and the chosen command's
// values (NC, SDIRS, IPATH / INDEXALL, WORKPATH) as run-wide named values
// in the current scope. The /LIST day gate may end the program itself.
int DispatchTail(std::string_view tail, const CommandTable& commands);

// The entry procedure: DispatchTail(COMMAND()), then program end. Never returns.
[[noreturn]] void QVCTR(const CommandTable& commands);

// True when listday ("SUN".."SAT") is today's weekday; otherwise writes
// "No lists produced today!" and ends the program.
bool CHECKDAY(const std::string& listday);

}  // namespace quorvel::dispatch
