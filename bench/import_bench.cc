// /ADD at scale: DIR files listing 100,000 files (half of them new, half
// already catalogued) imported into a catalogue of 1,000,000 records.
//
// Figures, each the best of seven runs in a forked child on a fresh copy of
// the board, the configurations taking turns (the machine may be shared):
//  - read:     the DIR files read line by line (FEOF/FREADLINE), nothing else;
//  - appends:  the engine alone appending as many records as /ADD adds, with
//              the same fields set and the four catalogue indexes open;
//  - full:     the whole /ADD run;
//  - bare:     /ADD without the screen (nor the formatting of its texts),
//              QVDUPS.LOG and QVEXT.TXT;
//  - no journal: the whole run without its run journal (its syncs at the
//              start, once a second and at the end): what crash recovery costs;
//  - committing 10/s: the whole run committing every 0.1 s instead of once
//              a second, to show what each commit costs.
// The baseline is read + appends. What the screen, the log and QVEXT.TXT add
// is (full - bare) / baseline (target: at most 30%), in wall-clock and in
// CPU time. Memory: the peak RSS of a full run over the first fifth of the
// DIR files against one over all of them.
//
// The areas are CD areas, so sizes and dates come from the DIR files and the
// listed files need not exist.
//
//   import_bench [work-dir] [files] [keep]   (defaults: $TMPDIR, 100000;
//   keep leaves the board, restored, for profiling quorvel /ADD on it)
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
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_board.h"
#include "catalog/catalog.h"
#include "console/console.h"
#include "import/qvadd_run.h"
#include "linefile/linefile.h"
#include "platform/env.h"
#include "session/run_scope.h"
#include "session/session.h"
#include "setup/demo_board.h"
#include "workarea/workareas.h"
#include "xbase/value.h"

namespace fs = std::filesystem;
using namespace quorvel;

namespace {

using bench::Check;
using bench::Die;
using bench::Pad;

constexpr int kCatalogRecords = 1000000;
constexpr int kAreas = 10;

using QuietTerminal = runtime::NullTerminal;

std::string CatalogName(int i) {
  char b[16];
  std::snprintf(b, sizeof b, "F%07d.ZIP", i);
  return b;
}
std::string NewName(int i) {
  char b[16];
  std::snprintf(b, sizeof b, "N%07d.ZIP", i);
  return b;
}

// The catalogue's bytes written straight after an empty table's header: far
// quicker than a million appends, and the same bytes.
void WriteCatalog(const std::string& dir) {
  const std::string path = dir + "/quorvel.dbf";
  Check(runtime::CreateTable(runtime::DefaultEnv(), "quorvel.dbf", dispatch::CatalogFields()), "create");
  std::string header;
  {
    std::ifstream in(path, std::ios::binary);
    header.assign(std::istreambuf_iterator<char>(in), {});
  }
  const size_t header_len = uint8_t(header[8]) | uint8_t(header[9]) << 8;
  header.resize(header_len);
  const uint32_t n = kCatalogRecords;
  for (int i = 0; i < 4; ++i) header[4 + i] = static_cast<char>((n >> (8 * i)) & 0xFF);

  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(header.data(), static_cast<std::streamsize>(header.size()));
  std::string rec;
  for (int i = 0; i < kCatalogRecords; ++i) {
    rec = " ";
    for (const runtime::FieldSpec& f : dispatch::CatalogFields()) {
      std::string v;
      if (f.name == "AREA_NO") v = "900";
      else if (f.name == "AREALVL") v = "09";
      else if (f.name == "FILE_NAME") v = CatalogName(i);
      else if (f.name == "SIZE") v = Pad(std::to_string(1000 + i % 900000), f.length, true);
      else if (f.name == "DATE" || f.name == "LAST_ACC") v = "19950101";
      else if (f.name == "PUTOL") v = i % 2 ? "19960101" : "19970202";
      else if (f.name == "DESCRIP") v = "Catalogued file " + std::to_string(i);
      else if (f.name == "NO_DLDS") v = Pad(std::to_string(i % 1000), f.length, true);
      else if (f.type == 'L') v = "F";
      rec += Pad(v, static_cast<size_t>(f.length), f.type == 'N');
    }
    out.write(rec.data(), static_cast<std::streamsize>(rec.size()));
  }
  out.put(0x1A);
  if (!out.good()) Die("cannot write " + path);
}

struct Board {
  std::string dir;
  std::string pristine;
  std::vector<std::string> dir_files;
  long lines = 0;
  long new_files = 0;
};

// Entries alternate between a new file (with one continuation line) and one
// already catalogued; a comment every 500 lines.
Board MakeBoard(const std::string& dir, int files) {
  Board b;
  b.dir = dir;
  b.pristine = dir + "/pristine";
  fs::create_directories(b.pristine);
  dispatch::BoardTables t;
  t.qpath = "C:\\QV\\";
  for (int a = 0; a < kAreas; ++a) {
    char farea[8], name[16];
    std::snprintf(farea, sizeof farea, "%03d", a + 1);
    std::snprintf(name, sizeof name, "A%02d.DIR", a + 1);
    t.areas.push_back({farea, "01", name, "R:\\CD\\", "Benchmark area", true, false, ""});
    b.dir_files.push_back(name);
  }
  Check(dispatch::WriteBoardTables(dir, t), "board");
  WriteCatalog(dir);
  {
    runtime::WorkAreas wa;
    Check(wa.Use("quorvel.dbf"), "use");
    for (const dispatch::IndexDef& def : dispatch::kAllIndexes) {
      if (std::string(def.table) == dispatch::kCatalogTable) Check(wa.CreateIndex(def.file, def.key), def.file);
    }
    Check(wa.CloseAll(), "close");
  }
  const int per_area = files / kAreas;
  int next = 0;
  for (int a = 0; a < kAreas; ++a) {
    std::ofstream out(dir + "/" + b.dir_files[static_cast<size_t>(a)], std::ios::binary);
    for (int k = 0; k < per_area; ++k, ++next) {
      if (b.lines % 500 == 0) {
        out << "; benchmark listing, area " << a + 1 << "\r\n";
        ++b.lines;
      }
      if (next % 2 == 0) {
        out << NewName(next) << "  " << 10000 + next << "  01-15-93  New file number " << next
            << " for the benchmark\r\n";
        out << "| with a second line of description\r\n";
        b.lines += 2;
        ++b.new_files;
      } else {
        out << CatalogName(next * 19 % kCatalogRecords) << "  " << 20000 + next
            << "  02/03/94  Already catalogued " << next << "\r\n";
        ++b.lines;
      }
    }
  }
  std::ofstream(dir + "/QVEXT.TXT", std::ios::binary);
  for (const char* f : {"quorvel.dbf", "fname.ndx", "farea.ndx", "putol.ndx", "dlstat.ndx"}) {
    fs::copy_file(dir + "/" + f, b.pristine + "/" + f, fs::copy_options::overwrite_existing);
  }
  return b;
}

void Restore(const Board& b) {
  for (const char* f : {"quorvel.dbf", "fname.ndx", "farea.ndx", "putol.ndx", "dlstat.ndx"}) {
    fs::copy_file(b.pristine + "/" + f, b.dir + "/" + f, fs::copy_options::overwrite_existing);
  }
  fs::remove(b.dir + "/QVDUPS.LOG");
  std::ofstream(b.dir + "/QVEXT.TXT", std::ios::binary | std::ios::trunc);
}

struct Measure {
  double seconds = 0;  // wall clock
  double cpu = 0;      // user + system time of the child
  long max_rss_kb = 0;
};

// Runs work in a child process in the board's directory.
Measure InChild(const Board& b, const std::function<void()>& work) {
  Restore(b);
  ::sync();
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    if (::chdir(b.dir.c_str()) != 0) _exit(2);
    static QuietTerminal term;
    static runtime::Console console(&term);
    runtime::SetTheConsole(&console);
    work();
    _exit(0);
  }
  int status = 0;
  struct rusage ru {};
  if (::wait4(pid, &status, 0, &ru) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("child failed");
  Measure m;
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  m.max_rss_kb = ru.ru_maxrss;
  m.cpu = ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  return m;
}

void ReadDirFiles(const Board& b) {
  long lines = 0;
  for (const std::string& name : b.dir_files) {
    const runtime::Handle h = linefile::FOPEN(name, 2);
    if (h == runtime::kNoHandle) continue;
    while (!linefile::FEOF(h)) {
      linefile::FREADLINE(h);
      ++lines;
    }
    linefile::FCLOSE(h);
  }
  if (lines != b.lines) Die("read " + std::to_string(lines) + " lines, expected " + std::to_string(b.lines));
}

void EngineAppends(const Board& b) {
  runtime::WorkAreas& wa = runtime::TheWorkAreas();
  wa.Select(1);
  Check(wa.Use(dispatch::kCatalogTable), "use");
  Check(wa.SetIndex(dispatch::AddCatalogIndexes()), "set index");
  const runtime::Date date = runtime::Ctod("01-15-93");
  const runtime::Date today = runtime::Today();
  for (long i = 0; i < b.new_files; ++i) {
    Check(wa.Append(), "append");
    Check(wa.Put("AREA_NO", runtime::Value(std::string("001"))), "put");
    Check(wa.Put("AREALVL", runtime::Value(std::string("01"))), "put");
    Check(wa.Put("FILE_NAME", runtime::Value(Pad(NewName(static_cast<int>(i * 2)), 12))), "put");
    Check(wa.Put("DATE", runtime::Value(date)), "put");
    Check(wa.Put("PUTOL", runtime::Value(today)), "put");
    Check(wa.Put("SIZE", runtime::Value(double(10000 + i))), "put");
    Check(wa.Put("DESCRIP", runtime::Value("New file number " + std::to_string(i) + " for the benchmark")),
          "put");
    Check(wa.Put("LAST_ACC", runtime::Value(date)), "put");
  }
  Check(wa.CloseAll(), "close");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string base = argc > 1 ? argv[1] : bench::TempBase();
  const int files = argc > 2 ? std::atoi(argv[2]) : 100000;
  const bool keep = argc > 3 && std::string(argv[3]) == "keep";
  const std::string dir = bench::MakeScratchDir(base, "import-bench");
  if (::chdir(dir.c_str()) != 0) Die("chdir");

  const auto g0 = std::chrono::steady_clock::now();
  Board b = MakeBoard(dir, files);
  const double gen = std::chrono::duration<double>(std::chrono::steady_clock::now() - g0).count();
  std::printf("board: %d catalogue records, %d areas, %d listed files (%ld new), %ld DIR lines; built in %.1f s\n",
              kCatalogRecords, kAreas, files, b.new_files, b.lines, gen);

  // Seven rounds, each running every configuration once on a fresh copy of
  // the board, so that a slow spell of the (shared) machine touches all of
  // them alike; each figure is its configuration's fastest run, wall clock
  // and CPU time taken as minima separately.
  import::AddOptions bare_opts;
  bare_opts.screen = bare_opts.dup_log = bare_opts.ext = false;
  import::AddOptions screen_opts = bare_opts, log_opts = bare_opts, ext_opts = bare_opts;
  screen_opts.screen = true;
  log_opts.dup_log = true;
  ext_opts.ext = true;
  import::AddOptions unjournaled, often;
  unjournaled.journal = false;
  often.commit_interval = std::chrono::milliseconds(100);
  const std::vector<std::function<void()>> works = {
      [&] { ReadDirFiles(b); },
      [&] { EngineAppends(b); },
      [] { import::RunAdd(import::AddOptions()); },
      [&] { import::RunAdd(bare_opts); },
      [&] { import::RunAdd(screen_opts); },
      [&] { import::RunAdd(log_opts); },
      [&] { import::RunAdd(ext_opts); },
      [&] { import::RunAdd(unjournaled); },
      [&] { import::RunAdd(often); },
  };
  constexpr int kRounds = 7;
  std::vector<Measure> bests(works.size());
  std::vector<double> round_share;  // (full - bare) / baseline of each round
  std::vector<double> round_journal;  // (full - no journal) / full of each round
  for (int r = 0; r < kRounds; ++r) {
    std::vector<Measure> m(works.size());
    for (size_t w = 0; w < works.size(); ++w) {
      m[w] = InChild(b, works[w]);
      Measure& best = bests[w];
      if (r == 0) {
        best = m[w];
      } else {
        best.seconds = std::min(best.seconds, m[w].seconds);
        best.cpu = std::min(best.cpu, m[w].cpu);
        best.max_rss_kb = std::max(best.max_rss_kb, m[w].max_rss_kb);
      }
    }
    round_share.push_back((m[2].seconds - m[3].seconds) / (m[0].seconds + m[1].seconds));
    round_journal.push_back((m[2].seconds - m[7].seconds) / m[2].seconds);
  }
  std::sort(round_share.begin(), round_share.end());
  std::sort(round_journal.begin(), round_journal.end());
  const Measure read = bests[0], appends = bests[1], full = bests[2], bare = bests[3];
  const Measure screen = bests[4], log = bests[5], ext = bests[6], no_journal = bests[7];
  const Measure often_m = bests[8];

  // Memory against the length of the DIR files: the first two areas only.
  const std::vector<std::string> all = b.dir_files;
  for (size_t i = 2; i < all.size(); ++i) fs::rename(dir + "/" + all[i], dir + "/" + all[i] + ".off");
  const Measure quarter = InChild(b, [] { import::RunAdd(import::AddOptions()); });
  for (size_t i = 2; i < all.size(); ++i) fs::rename(dir + "/" + all[i] + ".off", dir + "/" + all[i]);

  auto report = [&](const char* clock, double Measure::*t) {
    const double baseline = read.*t + appends.*t;
    std::printf("-- %s\n", clock);
    std::printf("read DIR files         %8.3f s  (%.0f lines/s)\n", read.*t, b.lines / (read.*t));
    std::printf("engine appends         %8.3f s  (%ld appends)\n", appends.*t, b.new_files);
    std::printf("baseline               %8.3f s\n", baseline);
    std::printf("/ADD full              %8.3f s  (%.0f lines/s, %.0f files/s)  ratio to baseline %.2f\n",
                full.*t, b.lines / (full.*t), files / (full.*t), full.*t / baseline);
    std::printf("/ADD bare              %8.3f s  ratio to baseline %.2f\n", bare.*t, bare.*t / baseline);
    std::printf("screen+log+QVEXT.TXT   %8.3f s  = %.1f%% of the baseline (target <= 30%%)\n",
                full.*t - bare.*t, 100.0 * (full.*t - bare.*t) / baseline);
    std::printf("  each alone over bare: screen %.1f%%, QVDUPS.LOG %.1f%%, QVEXT.TXT %.1f%%\n",
                100.0 * (screen.*t - bare.*t) / baseline, 100.0 * (log.*t - bare.*t) / baseline,
                100.0 * (ext.*t - bare.*t) / baseline);
    std::printf("/ADD without journal   %8.3f s  run journal %.3f s = %.1f%% of /ADD full\n", no_journal.*t,
                full.*t - no_journal.*t, 100.0 * (full.*t - no_journal.*t) / (full.*t));
    std::printf("/ADD committing 10/s   %8.3f s  = %.1f%% over /ADD without journal\n", often_m.*t,
                100.0 * (often_m.*t - no_journal.*t) / (no_journal.*t));
  };
  report("wall clock", &Measure::seconds);
  std::printf("  the same within each round (wall clock): median %.1f%%, from %.1f%% to %.1f%%\n",
              100.0 * round_share[round_share.size() / 2], 100.0 * round_share.front(),
              100.0 * round_share.back());
  std::printf("  run journal within each round (wall clock): median %.1f%% of /ADD full, from %.1f%% to %.1f%%\n",
              100.0 * round_journal[round_journal.size() / 2], 100.0 * round_journal.front(),
              100.0 * round_journal.back());
  report("CPU time (user + system)", &Measure::cpu);
  std::printf("peak RSS: run over all %zu DIR files %ld KB, over the first %d %ld KB\n", all.size(),
              full.max_rss_kb, 2, quarter.max_rss_kb);

  if (keep) {
    Restore(b);
    std::printf("board kept in %s\n", dir.c_str());
    return 0;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
