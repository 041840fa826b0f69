// The entry procedure: reads the command tail, picks one command by the
// fixed switch order, creates the start-up values and calls the command.
#pragma once

#include <string>

namespace quorvel::dispatch {

// The four command procedures, substitutable so the dispatch can be tested
// without running a command.
struct CommandTable {
  bool (*QVADD)();
  bool (*QVSQZ)(bool speed);
  bool (*QVLIST)(bool nocheck, bool subdirs, const std::string& inxp);
  bool (*INITNDX)(bool graph, int indxnum);
};

// The real commands (main.cc wires them in).
extern const CommandTable kCommands;

// Runs one command as the command tail selects and returns normally; the
// caller ends the program. (A command may end the program itself.)
void QVCTR_Run(const CommandTable& commands);

// The entry procedure: QVCTR_Run, then program end. Never returns.
[[noreturn]] void QVCTR(const CommandTable& commands);

// True when listday ("SUN".."SAT") is today; otherwise writes "No lists
// produced today!" and ends the program.
bool CHECKDAY(const std::string& listday);

}  // namespace quorvel::dispatch
