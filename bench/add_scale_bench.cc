// /ADD against the size of the catalogue: the same DIR files, 20,000 new
// entries each with one continuation line (so one QVEXT.TXT record each),
// imported into a catalogue of 20,000 records and into one of 300,000 (and
// more, given on the command line), with the screen, QVDUPS.LOG and
// QVEXT.TXT all on.
//
// Each figure is the best of seven runs in a forked child on a fresh copy of
// its board, the boards taking turns (the machine may be shared). Printed:
// the seconds of each run, the time per appended entry (its DIR lines read,
// the record, its four index keys and its QVEXT.TXT record), the ratio of
// each larger catalogue to the smallest (target: at most 1.2 at 300,000),
// and the peak RSS of each run; the ratio within each round (its median,
// lowest and highest), steadier where the machine's speed drifts; the same
// for the program itself (quorvel /ADD beside the benchmark); then the same runs with every index change
// made on the run's own thread (taking turns with the others), and what the
// index threads save. Then what the crash safety costs on each
// board: the run without its journal (so without the check of the four
// indexes before the first change, without commits and without syncing
// the indexes at the end), the run committing every 50 ms instead of
// once a second, and the check of the four indexes alone.
//
//   add_scale_bench [work-dir] [entries] [catalogue sizes...]
//   (defaults: $TMPDIR, 20000, 20000 300000; with ADD_SCALE_KEEP=1 in the
//   environment the boards stay, restored, for profiling quorvel /ADD;
//   ADD_SCALE_ROUNDS=n takes the best of n runs instead of seven)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_board.h"
#include "catalog/catalog.h"
#include "console/console.h"
#include "workarea/journal.h"
#include "import/qvadd_run.h"
#include "platform/env.h"
#include "session/session.h"
#include "setup/demo_board.h"
#include "workarea/workareas.h"

namespace fs = std::filesystem;
using namespace quorvel;

namespace {

using bench::Check;
using bench::Die;
using bench::Pad;
using bench::WriteCatalog;

constexpr int kAreas = 10;
int kRounds = 7;  // ADD_SCALE_ROUNDS in the environment for another number
constexpr const char* kTableFiles[] = {"quorvel.dbf", "fname.ndx", "farea.ndx", "putol.ndx", "dlstat.ndx"};

struct Board {
  long records = 0;
  std::string dir, pristine;
};

Board MakeBoard(const std::string& base, long records, int entries) {
  Board b;
  b.records = records;
  b.dir = base + "/c" + std::to_string(records);
  b.pristine = b.dir + "/pristine";
  fs::create_directories(b.pristine);
  dispatch::BoardTables t;
  t.qpath = "C:\\QV\\";
  for (int a = 0; a < kAreas; ++a) {
    char farea[8], name[16];
    std::snprintf(farea, sizeof farea, "%03d", a + 1);
    std::snprintf(name, sizeof name, "A%02d.DIR", a + 1);
    t.areas.push_back({farea, "01", name, "R:\\CD\\", "Benchmark area", true, false, ""});
  }
  Check(dispatch::WriteBoardTables(b.dir, t), "board");
  WriteCatalog(b.dir, records, kAreas);
  {
    runtime::WorkAreas wa;
    Check(wa.Use(b.dir + "/quorvel.dbf"), "use");
    for (const dispatch::IndexDef& def : dispatch::kAllIndexes) {
      if (std::string(def.table) == dispatch::kCatalogTable) {
        Check(wa.CreateIndex(b.dir + "/" + def.file, def.key), def.file);
      }
    }
    Check(wa.CloseAll(), "close");
  }
  // Odd numbers only: every entry is new, and its keys fall all over the
  // catalogue's indexes.
  const int per_area = entries / kAreas;
  int next = 0;
  for (int a = 0; a < kAreas; ++a) {
    char name[16];
    std::snprintf(name, sizeof name, "/A%02d.DIR", a + 1);
    std::ofstream out(b.dir + name, std::ios::binary);
    for (int k = 0; k < per_area; ++k, ++next) {
      char file[16];
      std::snprintf(file, sizeof file, "F%07d.ZIP", (next * 7919) % 5000000 * 2 + 1);
      out << file << "  " << 10000 + next << "  01-15-93  New file number " << next << " for the benchmark\r\n"
          << "| with a second line of description\r\n";
    }
  }
  for (const char* f : kTableFiles) fs::copy_file(b.dir + "/" + f, b.pristine + "/" + f);
  return b;
}

// The board made in a child of its own: what making it took (the catalogue
// and its indexes built in memory) stays out of this process, so that the
// runs forked from it start as lean as the program does, and their peak
// RSS counts none of it.
Board MakeBoardApart(const std::string& base, long records, int entries) {
  const pid_t pid = ::fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    MakeBoard(base, records, entries);
    _exit(0);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("making the board");
  Board b;
  b.records = records;
  b.dir = base + "/c" + std::to_string(records);
  b.pristine = b.dir + "/pristine";
  return b;
}

void Restore(const Board& b) {
  for (const char* f : kTableFiles) {
    fs::copy_file(b.pristine + "/" + f, b.dir + "/" + f, fs::copy_options::overwrite_existing);
  }
  fs::remove(b.dir + "/QVDUPS.LOG");
  std::ofstream(b.dir + "/QVEXT.TXT", std::ios::binary | std::ios::trunc);
}

struct Measure {
  double seconds = 1e99;
  double cpu = 1e99;
  long max_rss_kb = 0;
};

Measure Run(const Board& b, const import::AddOptions& options = import::AddOptions()) {
  Restore(b);
  ::sync();
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    if (::chdir(b.dir.c_str()) != 0) _exit(2);
    static runtime::NullTerminal term;
    static runtime::Console console(&term);
    runtime::SetTheConsole(&console);
    import::RunAdd(options);
    _exit(0);
  }
  int status = 0;
  struct rusage ru {};
  if (::wait4(pid, &status, 0, &ru) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("child failed");
  Measure m;
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  m.cpu = ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  m.max_rss_kb = ru.ru_maxrss;
  return m;
}

// The check /ADD makes of the four catalogue indexes before its first
// change, on its own: seconds, best of kRounds.
double CheckIndexes(const Board& b) {
  std::vector<std::string> files;
  for (const std::string& ix : dispatch::AddCatalogIndexes()) files.push_back(b.dir + "/" + ix + ".ndx");
  double best = 1e99;
  for (int r = 0; r < kRounds; ++r) {
    std::vector<runtime::RunJournal::IndexEntry> entries;
    const auto t0 = std::chrono::steady_clock::now();
    const std::vector<runtime::Status> s =
        runtime::RunJournal::IndexesFromFiles(runtime::DefaultEnv(), files, b.dir + "/quorvel.dbf", &entries);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    for (const runtime::Status& one : s) Check(one, "check of the indexes");
  }
  return best;
}

long Records(const Board& b) {
  runtime::WorkAreas wa;
  Check(wa.Use(b.dir + "/quorvel.dbf"), "use");
  const long n = wa.RecCount();
  Check(wa.CloseAll(), "close");
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string base_dir = argc > 1 && *argv[1] ? argv[1] : bench::TempBase();
  const int entries = argc > 2 ? std::atoi(argv[2]) : 20000;
  if (const char* rounds = std::getenv("ADD_SCALE_ROUNDS"); rounds != nullptr && std::atoi(rounds) > 0) {
    kRounds = std::atoi(rounds);
  }
  std::vector<long> sizes;
  for (int i = 3; i < argc; ++i) sizes.push_back(std::atol(argv[i]));
  if (sizes.empty()) sizes = {20000, 300000};
  const std::string dir = bench::MakeScratchDir(base_dir, "add-scale-bench");

  std::vector<Board> boards;
  for (long n : sizes) boards.push_back(MakeBoardApart(dir, n, entries));
  std::printf("%d new entries (one continuation line each) in %d DIR files; best of %d\n", entries, kAreas,
              kRounds);
  // The runs with every index change on the run's own thread take turns
  // with the others: the baseline of what the index threads save.
  import::AddOptions serial;
  serial.index_threads = false;
  std::vector<Measure> best(boards.size()), one_thread(boards.size());
  // Each round's runs side by side too: on a machine whose speed changes
  // from one minute to the next, the ratio within a round is steadier than
  // the ratio of two bests taken minutes apart.
  std::vector<std::vector<double>> round_seconds(boards.size());
  for (int r = 0; r < kRounds; ++r) {
    for (size_t i = 0; i < boards.size(); ++i) {
      for (Measure* into : {&best[i], &one_thread[i]}) {
        const Measure m = Run(boards[i], into == &best[i] ? import::AddOptions() : serial);
        if (into == &best[i]) round_seconds[i].push_back(m.seconds);
        into->seconds = std::min(into->seconds, m.seconds);
        into->cpu = std::min(into->cpu, m.cpu);
        into->max_rss_kb = std::max(into->max_rss_kb, m.max_rss_kb);
      }
    }
  }
  if (Records(boards[0]) != boards[0].records + entries) Die("not every entry was appended");
  for (size_t i = 0; i < boards.size(); ++i) {
    std::printf("into %8ld records: %.3f s (cpu %.3f s), %.2f us per entry (target <= 8), ratio to %ld: %.2f "
                "(target <= 1.2), peak RSS %ld KB\n",
                boards[i].records, best[i].seconds, best[i].cpu, best[i].seconds / entries * 1e6,
                boards[0].records, best[i].seconds / best[0].seconds, best[i].max_rss_kb);
  }
  for (size_t i = 1; i < boards.size(); ++i) {
    std::vector<double> ratios;
    for (int r = 0; r < kRounds; ++r) ratios.push_back(round_seconds[i][r] / round_seconds[0][r]);
    std::sort(ratios.begin(), ratios.end());
    std::printf("into %8ld records: ratio to %ld within each round: median %.2f, lowest %.2f, highest %.2f\n",
                boards[i].records, boards[0].records, ratios[ratios.size() / 2], ratios.front(), ratios.back());
  }
  // The program itself, as a sysop runs it: exec'd, so that nothing of this
  // process's memory comes along, with its start and end; the boards
  // taking turns again, three times as many rounds (a run is short, and
  // single runs here vary by a third and more).
  const std::string bin = (fs::canonical("/proc/self/exe").parent_path().parent_path() / "quorvel").string();
  if (fs::exists(bin)) {
    const int rounds = 3 * kRounds;
    std::vector<std::vector<double>> runs(boards.size());
    for (int r = 0; r < rounds; ++r) {
      for (size_t i = 0; i < boards.size(); ++i) {
        Restore(boards[i]);
        ::sync();
        runs[i].push_back(bench::RunProgram(bin, boards[i].dir, {"/ADD"}).seconds);
      }
    }
    std::printf("the program (%s /ADD), best of %d taking turns:\n", bin.c_str(), rounds);
    for (size_t i = 0; i < boards.size(); ++i) {
      std::vector<double> ratios;
      for (int r = 0; r < rounds; ++r) ratios.push_back(runs[i][r] / runs[0][r]);
      std::sort(ratios.begin(), ratios.end());
      const double best_here = *std::min_element(runs[i].begin(), runs[i].end());
      const double best_first = *std::min_element(runs[0].begin(), runs[0].end());
      std::printf("into %8ld records: %.3f s, %.2f us per entry, ratio to %ld: %.2f (target <= 1.2); within each "
                  "round: median %.2f, lowest %.2f, highest %.2f\n",
                  boards[i].records, best_here, best_here / entries * 1e6, boards[0].records, best_here / best_first,
                  ratios[ratios.size() / 2], ratios.front(), ratios.back());
    }
  }
  std::printf("the same with every index change on the run's thread (no index threads):\n");
  for (size_t i = 0; i < boards.size(); ++i) {
    std::printf("into %8ld records: %.3f s (cpu %.3f s), %.2f us per entry, ratio to %ld: %.2f; the threads save "
                "%.2f us per entry\n",
                boards[i].records, one_thread[i].seconds, one_thread[i].cpu, one_thread[i].seconds / entries * 1e6,
                boards[0].records, one_thread[i].seconds / one_thread[0].seconds,
                (one_thread[i].seconds - best[i].seconds) / entries * 1e6);
  }
  import::AddOptions no_journal;
  no_journal.journal = false;
  import::AddOptions every_entry;
  every_entry.commit_interval = std::chrono::milliseconds(50);
  std::vector<Measure> bare(boards.size()), eager(boards.size());
  for (int r = 0; r < kRounds; ++r) {
    for (size_t i = 0; i < boards.size(); ++i) {
      bare[i].seconds = std::min(bare[i].seconds, Run(boards[i], no_journal).seconds);
      eager[i].seconds = std::min(eager[i].seconds, Run(boards[i], every_entry).seconds);
    }
  }
  std::printf("what the crash safety costs (the same runs; us per entry):\n");
  for (size_t i = 0; i < boards.size(); ++i) {
    Restore(boards[i]);
    const double check = CheckIndexes(boards[i]);
    std::printf("into %8ld records: as above %.2f, without the journal %.2f (journal, index check, commits "
                "and index sync: %+.2f), committing every 50 ms %.2f (%+.2f); the index check alone "
                "%.3f s (%.2f)\n",
                boards[i].records, best[i].seconds / entries * 1e6, bare[i].seconds / entries * 1e6,
                (best[i].seconds - bare[i].seconds) / entries * 1e6, eager[i].seconds / entries * 1e6,
                (eager[i].seconds - best[i].seconds) / entries * 1e6, check, check / entries * 1e6);
  }
  if (const char* keep = std::getenv("ADD_SCALE_KEEP"); keep != nullptr && *keep == '1') {
    for (const Board& b : boards) Restore(b);
    std::printf("boards kept in %s\n", dir.c_str());
    return 0;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
