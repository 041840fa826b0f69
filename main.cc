// quorvel: the file catalogue of a bulletin board. One command per run,
// chosen by DOS-style switches (quorvel /LIST /NC), run in the data directory.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "catalog/board.h"
#include "catalog/catalog.h"
#include "check/qvcheck.h"
#include "dispatch/dispatch.h"
#include "import/qvadd.h"
#include "lists/qvlist.h"
#include "platform/env.h"
#include "reindex/initndx.h"
#include "scan/qvscan.h"
#include "squeeze/qvsqz.h"

namespace quorvel::dispatch {
namespace {

// Before a command touches the board: one run at a time, and whatever a run
// that died left half done is finished first. Nothing is open yet, so a
// failure here is one line on stderr and exit status 1.
void ClaimBoardOrExit() {
  static BoardClaim claim;  // the lock is held until the process ends
  runtime::Env* env = runtime::DefaultEnv();
  bool busy = false;
  const runtime::Status s = ClaimBoard(env, kLockWaitMs, &claim, &busy);
  if (busy) {
    std::fprintf(stderr, "quorvel: another run holds the board in %s; nothing was done\n",
                 env->CurrentDirectory(0).c_str());
    std::exit(1);
  }
  if (!s.ok()) {
    std::fprintf(stderr, "quorvel: %s\n", s.message().c_str());
    std::exit(1);
  }
  if (claim.recovered) {
    std::fprintf(stderr, "quorvel: the last run did not finish; the board is back at its last complete state\n");
  }
}

bool Add() {
  ClaimBoardOrExit();
  return import::QVADD();
}
bool Squeeze(bool speed) {
  ClaimBoardOrExit();
  return squeeze::QVSQZ(speed);
}
bool List(bool nocheck, bool subdirs, const std::string& inxp) {
  ClaimBoardOrExit();
  return lists::QVLIST(nocheck, subdirs, inxp);
}
bool Index(bool graph, int indxnum) {
  ClaimBoardOrExit();
  return reindex::INITNDX(graph, indxnum);
}
bool Scan(bool dry) {
  if (!dry) ClaimBoardOrExit();
  return scan::QVSCAN(dry);
}
// A check without /FIX writes nothing, not even the lock file, so that it
// also runs on a read-only board; a repair claims the board like any writer.
bool Check(bool fix) {
  if (fix) ClaimBoardOrExit();
  return check::QVCHECK(fix);
}

}  // namespace

const CommandTable kCommands = {&Add, &Squeeze, &List, &Index, &Scan, &Check};

}  // namespace quorvel::dispatch

int main(int argc, char** argv) {
  quorvel::runtime::SetProgramArguments(argc, argv);
  quorvel::dispatch::QVCTR(quorvel::dispatch::kCommands);
}
