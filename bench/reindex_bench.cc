// /INDEX on a large board: a generated catalogue of 1,000,000 records (about
// 106 MB), 200 areas and 1,000 fileop records, indexed with /NOGRAPH and
// with the progress display (drawn for a terminal that discards what it is
// sent), against a baseline measured in the same run: reading quorvel.dbf
// once per catalogue index (and the two small tables once per index) plus
// writing the seven index files' bytes, each file flushed to disk as the
// rebuild flushes its own. The rebuild builds its indexes at once on threads
// of their own where it can; for comparison it also runs with them built
// one after another (/NOGRAPH), which shows what each index takes alone.
//
//   reindex_bench [directory] [records] [rounds]
//
// Prints the seconds of each index and its records per second, the whole
// runs, and the ratios; the best of the rounds (default 3) counts.
//
// Then the real program (quorvel beside this benchmark's directory, or
// $QUORVEL), /INDEX /NOGRAPH against /INDEX drawing on a pseudo-terminal
// whose output is read and dropped, runs taking turns: the in-process runs
// above go through a timing Env that must serialise the builds' syncs
// with the main thread's calls, which the program's own Env does not, so
// this is the display's cost as a sysop meets it.
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_board.h"
#include "catalog/catalog.h"
#include "console/console.h"
#include "platform/env.h"
#include "reindex/builds_ahead.h"
#include "reindex/initndx.h"
#include "session/run_scope.h"
#include "session/session.h"
#include "setup/demo_board.h"
#include "workarea/workareas.h"
#include "xbase/expr.h"

namespace {

using Clock = std::chrono::steady_clock;
using quorvel::dispatch::kAllIndexes;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "reindex_bench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

// A terminal that takes every refresh and shows it to nobody.
class DiscardTerminal : public quorvel::runtime::Terminal {
 public:
  bool IsTerminal() const override { return true; }
  bool InputIsTerminal() const override { return false; }
  void Write(std::string_view bytes) override { written += bytes.size(); }
  bool WaitKey(double) override { return false; }
  size_t written = 0;
};

// Notes when each index file is complete.
class TimingEnv : public quorvel::runtime::EnvWrapper {
 public:
  TimingEnv() : EnvWrapper(quorvel::runtime::PosixEnv()) {}
  quorvel::runtime::Status RenameFile(std::string_view from, std::string_view to) override {
    quorvel::runtime::Status s = EnvWrapper::RenameFile(from, to);
    done.push_back(Clock::now());
    return s;
  }
  std::vector<Clock::time_point> done;
};

std::string Pad(std::string s, size_t n) {
  s.resize(n, ' ');
  return s;
}

// quorvel.dbf with `records` records in the default layout, written directly.
void WriteCatalog(const std::string& path, long records) {
  using quorvel::runtime::FieldSpec;
  const std::vector<FieldSpec> fields = quorvel::dispatch::CatalogFields();
  std::filesystem::remove(path);
  if (!quorvel::runtime::CreateTable(quorvel::runtime::PosixEnv(), path, fields).ok()) Die(path);
  FILE* f = std::fopen(path.c_str(), "r+b");
  if (f == nullptr) Die(path);
  unsigned char head[12];
  if (std::fread(head, 1, sizeof head, f) != sizeof head) Die(path);
  const long header = head[8] | head[9] << 8;
  std::fseek(f, header, SEEK_SET);
  std::string rec;
  unsigned seed = 2024;
  for (long i = 0; i < records; ++i) {
    seed = seed * 1103515245u + 12345u;
    const unsigned r = seed >> 8;
    char buf[64];
    rec = " ";
    std::snprintf(buf, sizeof buf, "%03u", 1 + r % 200);
    rec += buf;                                  // AREA_NO
    std::snprintf(buf, sizeof buf, "%02u", 1 + r % 10);
    rec += buf;                                  // AREALVL
    std::snprintf(buf, sizeof buf, "F%07ld.ZIP", (i * 482711) % 1000000 + (i / 1000000) * 1000000);
    rec += Pad(buf, 12);                         // FILE_NAME
    std::snprintf(buf, sizeof buf, "%10u", r % 5000000);
    rec += buf;                                  // SIZE
    std::snprintf(buf, sizeof buf, "%04u%02u%02u", 1990 + r % 10, 1 + r % 12, 1 + r % 28);
    rec += buf;                                  // DATE
    std::snprintf(buf, sizeof buf, "%04u%02u%02u", 1992 + (r >> 4) % 8, 1 + (r >> 3) % 12, 1 + (r >> 5) % 28);
    rec += buf;                                  // PUTOL
    rec += Pad("A file of the board's catalogue", 45);  // DESCRIP
    rec += "F";                                  // INVISIBLE
    rec += std::string(buf, 8);                  // LAST_ACC
    rec += "F";                                  // XEND
    std::snprintf(buf, sizeof buf, "%6u", (r >> 6) % 3000);
    rec += buf;                                  // NO_DLDS
    rec += "F";                                  // OFFLINE
    if (std::fwrite(rec.data(), 1, rec.size(), f) != rec.size()) Die(path);
  }
  std::fputc(0x1A, f);
  unsigned char count[4] = {static_cast<unsigned char>(records), static_cast<unsigned char>(records >> 8),
                            static_cast<unsigned char>(records >> 16), static_cast<unsigned char>(records >> 24)};
  std::fseek(f, 4, SEEK_SET);
  if (std::fwrite(count, 1, 4, f) != 4 || std::fclose(f) != 0) Die(path);
}

void WriteBoard(const std::string& dir, long records) {
  quorvel::dispatch::BoardTables board;
  for (int i = 0; i < 200; ++i) {
    char area[8];
    std::snprintf(area, sizeof area, "%03d", (i * 37) % 200 + 1);
    board.areas.push_back({area, std::to_string(i % 10), "A.DIR", "C:\\A\\", "Area", false, false, ""});
  }
  if (!quorvel::dispatch::WriteBoardTables(dir, board).ok()) Die(dir);
  quorvel::runtime::WorkAreas wa(quorvel::runtime::PosixEnv());
  if (!wa.Use(dir + "/fileop.dbf").ok()) Die("fileop.dbf");
  for (int i = 0; i < 1000; ++i) {
    char area[8];
    std::snprintf(area, sizeof area, "%03d", (i * 7) % 200);
    (void)wa.Append();
    (void)wa.Put("OPNAME", quorvel::runtime::Value("op" + std::to_string((i * 389) % 1000)));
    (void)wa.Put("OPAREA", quorvel::runtime::Value(std::string(area)));
  }
  (void)wa.CloseAll();
  WriteCatalog(dir + "/quorvel.dbf", records);
}

double ReadWhole(const std::string& path) {
  auto t = Clock::now();
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) Die(path);
  static std::vector<char> buf(1 << 20);
  while (::read(fd, buf.data(), buf.size()) > 0) {
  }
  ::close(fd);
  return Seconds(t);
}

double WriteBytes(const std::string& path, long long bytes) {
  auto t = Clock::now();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) Die(path);
  static std::vector<char> buf(1 << 16, 'k');
  while (bytes > 0) {
    ssize_t n = ::write(fd, buf.data(), static_cast<size_t>(std::min<long long>(bytes, 1 << 16)));
    if (n <= 0) Die(path);
    bytes -= n;
  }
  if (::fsync(fd) != 0) Die(path);
  ::close(fd);
  return Seconds(t);
}

struct RunTimes {
  double total = 1e99;
  std::vector<double> each = std::vector<double>(7, 1e99);
};

void Index(bool graph, TimingEnv* env, RunTimes* best, bool ahead = true) {
  quorvel::reindex::BuildsAhead::Allow(ahead);
  // Each run starts with nothing left to write from the one before: a
  // rename's directory sync otherwise waits for that too (a few ms each).
  ::sync();
  env->done.clear();
  quorvel::runtime::ScopeGuard scope;
  quorvel::runtime::CreateValue("WORKPATH", quorvel::runtime::DefaultEnv()->CurrentDirectory(0) + "\\");
  auto start = Clock::now();
  quorvel::reindex::INITNDX(graph, 0);
  best->total = std::min(best->total, Seconds(start));
  quorvel::reindex::BuildsAhead::Allow(true);
  if (env->done.size() != 7) Die("expected seven index files");
  auto from = start;
  for (size_t i = 0; i < 7; ++i) {
    best->each[i] = std::min(best->each[i], std::chrono::duration<double>(env->done[i] - from).count());
    from = env->done[i];
  }
}

// The four catalogue indexes built with the plain key evaluator and nothing
// drawn: what evaluating the key on each record made current would cost
// (the way GFSHOWBAR returns it), against the engine's own keys.
double EvaluatorPass() {
  quorvel::runtime::WorkAreas& wa = quorvel::runtime::TheWorkAreas();
  double t = 0;
  for (int i = 0; i < 4; ++i) {
    if (!wa.Use(quorvel::dispatch::kCatalogTable).ok()) Die("quorvel.dbf");
    std::shared_ptr<const quorvel::runtime::Expr> key;
    if (!quorvel::runtime::Compile(kAllIndexes[i].key, &key).ok()) Die(kAllIndexes[i].key);
    quorvel::runtime::KeyEvaluator plain = [&](int32_t, quorvel::runtime::Value* v, std::string* err) {
      return key->Eval(wa.context(), v, err);
    };
    auto start = Clock::now();
    if (!wa.CreateIndex(kAllIndexes[i].file, std::string("(") + kAllIndexes[i].key + ")", plain).ok()) {
      Die(kAllIndexes[i].file);
    }
    t += Seconds(start);
  }
  (void)wa.CloseAll();
  return t;
}

// Seconds of one run of the program in dir: with tty, on a pseudo-terminal
// (TERM=xterm) whose output is read and dropped; without, output to
// /dev/null. -1 when it did not run or failed.
double RealRun(const std::string& bin, const std::string& dir, bool tty) {
  const auto start = Clock::now();
  int master = -1;
  const pid_t pid = tty ? ::forkpty(&master, nullptr, nullptr, nullptr) : ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) _exit(127);
    if (!tty) {
      const int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) {
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
    }
    ::setenv("TERM", "xterm", 1);
    if (tty) {
      ::execl(bin.c_str(), bin.c_str(), "/INDEX", static_cast<char*>(nullptr));
    } else {
      ::execl(bin.c_str(), bin.c_str(), "/INDEX", "/NOGRAPH", static_cast<char*>(nullptr));
    }
    _exit(127);
  }
  if (tty) {
    char buf[65536];
    while (::read(master, buf, sizeof buf) > 0) {
    }
    ::close(master);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return Seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : "";
  const long records = argc > 2 ? std::atol(argv[2]) : 1000000;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  bool made = false;
  if (dir.empty()) {
    dir = quorvel::bench::MakeScratchDir(quorvel::bench::TempBase(), "reindex-bench");
    made = true;
  }
  std::filesystem::create_directories(dir);
  dir = std::filesystem::canonical(dir);
  std::printf("board in %s, %ld catalogue records, best of %d\n", dir.c_str(), records, rounds);
  WriteBoard(dir, records);
  if (::chdir(dir.c_str()) != 0) Die(dir);

  DiscardTerminal terminal;
  quorvel::runtime::Console console(&terminal);
  quorvel::runtime::SetTheConsole(&console);
  TimingEnv env;
  quorvel::runtime::SetDefaultEnv(&env);

  RunTimes nograph, graph, serial;
  double read = 1e99, write = 1e99, evaluator = 1e99;
  for (int round = 0; round < rounds; ++round) {
    double r = 0;
    for (const auto& ix : kAllIndexes) r += ReadWhole(dir + "/" + ix.table + ".dbf");
    read = std::min(read, r);
    // Taking turns at going first: the second build meets the disk still
    // writing the first one's files.
    if (round % 2 == 0) {
      Index(false, &env, &nograph);
      Index(true, &env, &graph);
    } else {
      Index(true, &env, &graph);
      Index(false, &env, &nograph);
    }
    Index(false, &env, &serial, false);
    evaluator = std::min(evaluator, EvaluatorPass());
    double w = 0;
    for (const auto& ix : kAllIndexes) {
      w += WriteBytes(dir + "/baseline.tmp", static_cast<long long>(std::filesystem::file_size(dir + "/" + ix.file)));
    }
    std::filesystem::remove(dir + "/baseline.tmp");
    write = std::min(write, w);
  }

  const long counts[7] = {records, records, records, records, 200, 1000, 1000};
  std::printf("\nseconds from one index in place to the next (built ahead, most of them are done at their turn)\n");
  std::printf("%-12s %12s %14s %12s %14s %16s\n", "index", "/NOGRAPH s", "records/s", "graph s", "records/s",
              "one by one s");
  long long bytes = 0;
  for (size_t i = 0; i < 7; ++i) {
    bytes += static_cast<long long>(std::filesystem::file_size(dir + "/" + kAllIndexes[i].file));
    std::printf("%-12s %12.3f %14.0f %12.3f %14.0f %16.3f\n", kAllIndexes[i].file, nograph.each[i],
                counts[i] / nograph.each[i], graph.each[i], counts[i] / graph.each[i], serial.each[i]);
  }
  const double baseline = read + write;
  std::printf("\nbaseline: read tables %.3f s + write %lld index bytes with fsync %.3f s = %.3f s\n", read, bytes,
              write, baseline);
  std::printf("/INDEX /NOGRAPH %.3f s  = %.2f x baseline (limit 2)\n", nograph.total, nograph.total / baseline);
  std::printf("/INDEX          %.3f s  = %+.1f %% over /NOGRAPH (limit 10 %%), %zu bytes sent to the terminal\n",
              graph.total, (graph.total / nograph.total - 1) * 100, terminal.written);
  std::printf("/INDEX /NOGRAPH one index after another %.3f s = %.2f x baseline\n", serial.total,
              serial.total / baseline);
  double plain = 0, catalog_graph = 0;
  for (size_t i = 0; i < 4; ++i) {
    plain += nograph.each[i];
    catalog_graph += graph.each[i];
  }
  std::printf("of that, catalogue indexes: engine's own keys %.3f s, with the display %.3f s (%+.1f %%); "
              "keys from an evaluator instead %.3f s (%+.1f %%)\n",
              plain, catalog_graph, (catalog_graph / plain - 1) * 100, evaluator, (evaluator / plain - 1) * 100);

  const char* given = std::getenv("QUORVEL");
  const std::string bin =
      given != nullptr ? std::string(given)
                       : (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "quorvel").string();
  if (::access(bin.c_str(), X_OK) == 0) {
    double plain_run = 1e99, drawn_run = 1e99;
    bool ran = true;
    for (int round = 0; round < std::max(rounds, 5) && ran; ++round) {
      for (bool tty : {round % 2 == 0, round % 2 != 0}) {
        ::sync();
        const double t = RealRun(bin, dir, tty);
        if (t < 0) ran = false;
        (tty ? drawn_run : plain_run) = std::min(tty ? drawn_run : plain_run, t);
      }
    }
    if (ran) {
      std::printf("the program (%s), best of %d taking turns: /INDEX /NOGRAPH %.3f s, /INDEX on a terminal %.3f s "
                  "= %+.1f %% (limit 10 %%)\n",
                  bin.c_str(), std::max(rounds, 5), plain_run, drawn_run, (drawn_run / plain_run - 1) * 100);
    } else {
      std::printf("the program (%s) did not run\n", bin.c_str());
    }
  }

  quorvel::runtime::SetDefaultEnv(nullptr);
  quorvel::runtime::SetTheConsole(nullptr);
  if (made) std::filesystem::remove_all(dir);
  return 0;
}
