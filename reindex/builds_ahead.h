// /INDEX's index builds done ahead of their turn, on threads of their own.
//
// A rebuild shows its indexes one after another: each one announced (or
// under its progress display), built and moved into place before the next.
// The builds do not depend on each other, so they run at once, while the
// run keeps its visible order: at an index's turn it waits for that build
// (showing how far it is; one that is done already fills its bar at once)
// and renames the finished file into place. The files therefore appear in
// the same order, with the same bytes, as building them one after another
// gives them.
//
// Each build reads its table through a read-only handle of its own, sorts
// within an even share of one budget for all the builds under way (past its
// share in runs on disk: a large board then takes the memory a small one
// does, where a build's keys would fit a budget of its own) and writes
// NAME.ndx.tmp, which is registered as a temporary file of the run until
// it is renamed or removed: a run that dies leaves no half-written file
// under the index's name. A build that failed here leaves nothing behind
// and is simply not taken: the run builds that index itself at its turn,
// so that the failure reaches the run-time error handler exactly as
// without building ahead. Keys that must be evaluated on
// each record (rather than taken from the record bytes) are left to the run
// as well, and so is everything when the machine has fewer than two cores
// or no thread can be started.
//
// While builds run, every call of the process to its Env goes through one
// lock: Envs are not made for threads (directory listings, handle tables,
// a test Env's fault counters).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "basics/status.h"
#include "platform/env.h"
#include "session/run_files.h"

namespace quorvel::reindex {

struct AheadBuild {
  std::string table;         // the table, opened read-only
  std::string file;          // the index file, with its extension
  std::string key;           // the key text the keys come from and the file stores
  std::string key_if_empty;  // the one stored when the table holds no record
};

class BuildsAhead {
 public:
  // Starts the builds, in this order, on up to one thread per core.
  explicit BuildsAhead(std::vector<AheadBuild> builds);
  ~BuildsAhead();
  BuildsAhead(const BuildsAhead&) = delete;
  BuildsAhead& operator=(const BuildsAhead&) = delete;

  // Some build runs ahead (or ran).
  bool running() const { return !threads_.empty(); }

  // Told while Take waits, about 30 times a second: the records whose keys
  // the build has taken, then how far the sorting and writing are (0 to 1).
  using Show = std::function<void(int32_t records, double after_keys)>;
  // The turn of build i (its place in the constructor's list): waits for it,
  // telling show (when given) how far it is and, once it is done, the whole
  // table and 1, then renames its file into place. OK: the index is in
  // place. Otherwise nothing was renamed, its temporary file is gone and the
  // caller builds the index itself: the build failed, was left to the run,
  // saw another record count than `records` (what the caller's table holds
  // now), was taken before, or a stop signal arrived meanwhile.
  runtime::Status Take(size_t i, int64_t records, const Show& show);

  // Stops the builds still under way, waits for their threads and removes
  // the temporary file of every build not taken. Program end calls it too.
  void Stop();

  // The builds' budget in all: kSharedBudgets times what a build alone may
  // take (NdxBuilder's default budget).
  static constexpr size_t kSharedBudgets = 2;

  // Tests: false leaves every build to the run (one after another).
  static void Allow(bool allow);
  // Tests: how many builds were taken from threads in this process so far.
  static int TakenSoFar();

 private:
  struct Job;
  void Work();
  runtime::Status Build(Job& job);
  bool Stopping() const;

  std::vector<std::unique_ptr<Job>> jobs_;
  std::vector<std::thread> threads_;
  size_t budget_each_ = 0;  // the memory budget of each build
  std::atomic<size_t> next_{0};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable done_;
  runtime::Env* previous_env_ = nullptr;
  std::unique_ptr<runtime::Env> locked_env_;
  bool hooked_ = false;  // Stop is program end's finish hook
  bool stopped_ = false;
};

}  // namespace quorvel::reindex
