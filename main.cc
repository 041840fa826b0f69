// quorvel: the file catalogue of a bulletin board. One command per run,
// chosen by DOS-style switches (quorvel /LIST /NC), run in the data directory.
#include "check/qvcheck.h"
#include "dispatch/dispatch.h"
#include "import/qvadd.h"
#include "lists/qvlist.h"
#include "platform/env.h"
#include "reindex/initndx.h"
#include "scan/qvscan.h"
#include "squeeze/qvsqz.h"

namespace quorvel::dispatch {

const CommandTable kCommands = {
    &import::QVADD,
    &squeeze::QVSQZ,
    &lists::QVLIST,
    &reindex::INITNDX,
    &scan::QVSCAN,
    &check::QVCHECK,
};

}  // namespace quorvel::dispatch

int main(int argc, char** argv) {
  quorvel::runtime::SetProgramArguments(argc, argv);
  quorvel::dispatch::QVCTR(quorvel::dispatch::kCommands);
}
