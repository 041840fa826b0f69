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
  // Called before each command that works on the board, once the current
  // directory was found on a drive: removes what a killed run left (the
  // work directory of /INDEX is given, "" for the others). May be null.
  void (*StartBoard)(const std::string& workdir) = nullptr;
};

// Runs the command that tail selects (or writes a usage text) and returns;
// the caller ends the program. Creates COMMLINE and the chosen command's
// values (NC, SDIRS, IPATH / INDEXALL, WORKPATH) as run-wide named values
// in the current scope. The /LIST day gate may end the program itself.
void DispatchTail(std::string_view tail, const CommandTable& commands);

// The entry procedure: DispatchTail(COMMAND()), then program end. Never returns.
[[noreturn]] void QVCTR(const CommandTable& commands);

// True when listday ("SUN".."SAT") is today's weekday; otherwise writes
// "No lists produced today!" and ends the program.
bool CHECKDAY(const std::string& listday);

}  // namespace quorvel::dispatch
