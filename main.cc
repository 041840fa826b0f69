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

// What the dispatch calls before a command that writes on the board: the
// lock first, so that no other run's temporary files are taken for a dead
// run's, then what a dead run left removed.
void StartBoard(const std::string& workdir) {
  ClaimBoardOrExit();
  RemoveLeftoversOfKilledRuns(workdir);
}

}  // namespace

const CommandTable kCommands = {
    &import::QVADD, &squeeze::QVSQZ, &lists::QVLIST, &reindex::INITNDX, &scan::QVSCAN, &check::QVCHECK, &StartBoard,
    &ClaimBoardOrExit,
};

}  // namespace quorvel::dispatch

int main(int argc, char** argv) {
  quorvel::runtime::SetProgramArguments(argc, argv);
  quorvel::dispatch::QVCTR(quorvel::dispatch::kCommands);
}
