// Peak memory of every command against the size of its input: the real
// quorvel binary run on a board of 100,000 catalogue records and on one of
// 1,000,000 (or the sizes given), each with DIR files listing a tenth as
// many new entries (with one continuation line each) and a QVEXT.TXT of as
// many records as the catalogue.
//
// Runs, in this order on each board: /ADD, /INDEX /NOGRAPH, /LIST /NC,
// /LIST /NC /HTML, /LIST /NC /JSON (both look up QVEXT.TXT), /XSQZ; prints each one's seconds and peak RSS (ru_maxrss of the child),
// and the ratio of the RSS on the largest board to that on the smallest
// (flat: close to 1). A child's peak RSS includes what it shared with the
// benchmark when it was forked: the boards are made in children of their
// own, so that this stays the benchmark's few megabytes.
//
//   memory_bench [quorvel binary] [work-dir] [catalogue sizes...]
//   (defaults: ../quorvel beside this program, $TMPDIR, 100000 1000000)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "platform/env.h"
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

void MakeBoard(const std::string& dir, long records) {
  fs::create_directories(dir);
  dispatch::BoardTables t;
  t.qpath = "C:\\QV\\";
  for (int a = 0; a < kAreas; ++a) {
    char farea[8], name[16];
    std::snprintf(farea, sizeof farea, "%03d", a + 1);
    std::snprintf(name, sizeof name, "A%02d.DIR", a + 1);
    t.areas.push_back({farea, "01", name, "R:\\CD\\", "Benchmark area", true, false, ""});
  }
  Check(dispatch::WriteBoardTables(dir, t), "board");
  WriteCatalog(dir, records, kAreas);
  {
    runtime::WorkAreas wa;
    Check(wa.Use(dir + "/quorvel.dbf"), "use");
    for (const dispatch::IndexDef& def : dispatch::kAllIndexes) {
      if (std::string(def.table) == dispatch::kCatalogTable) Check(wa.CreateIndex(dir + "/" + def.file, def.key), def.file);
    }
    Check(wa.CloseAll(), "close");
  }
  const long entries = records / 10;
  long next = 0;
  for (int a = 0; a < kAreas; ++a) {
    char name[16];
    std::snprintf(name, sizeof name, "/A%02d.DIR", a + 1);
    std::ofstream out(dir + name, std::ios::binary);
    for (long k = 0; k < entries / kAreas; ++k, ++next) {
      char file[16];
      std::snprintf(file, sizeof file, "F%07ld.ZIP", (next * 7919) % 5000000 * 2 + 1);
      out << file << "  " << 10000 + next << "  01-15-93  New file number " << next << " for the benchmark\r\n"
          << "| with a second line of description\r\n";
    }
  }
  // QVEXT.TXT: records of 150 to 250 bytes, every tenth one deleted.
  std::ofstream ext(dir + "/QVEXT.TXT", std::ios::binary);
  std::string line;
  for (long i = 0; i < records; ++i) {
    char head[32];
    std::snprintf(head, sizeof head, "?F%07ld.ZIP?", (i * 482711) % 5000000 * 2);
    line = head;
    if (i % 10 == 3) line += "&DELETE ";
    const size_t len = 150 + static_cast<size_t>(i * 37 % 101);
    while (line.size() < len - 2) line += "A tool that sorts lines in place. ";
    line.resize(len - 2);
    line += "\r\n";
    ext << line;
  }
}

struct Run {
  double seconds = 0;
  long rss_kb = 0;
};

Run Spawn(const std::string& bin, const std::string& dir, const std::vector<std::string>& args) {
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) _exit(127);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    std::vector<char*> argv{const_cast<char*>(bin.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::setenv("QUORVEL_DRIVE_C", dir.c_str(), 1);
    ::execv(bin.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage ru {};
  if (::wait4(pid, &status, 0, &ru) < 0) Die("wait4");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Die(bin + " " + args[0] + " failed in " + dir + " (status " + std::to_string(status) + ")");
  }
  Run r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.rss_kb = ru.ru_maxrss;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::string bin;
  if (argc > 1 && *argv[1]) {
    bin = argv[1];
  } else {
    bin = fs::canonical("/proc/self/exe").parent_path().parent_path() / "quorvel";
  }
  const char* tmp = std::getenv("TMPDIR");
  const std::string base = argc > 2 && *argv[2] ? argv[2] : (tmp && *tmp ? tmp : "/tmp");
  std::vector<long> sizes;
  for (int i = 3; i < argc; ++i) sizes.push_back(std::atol(argv[i]));
  if (sizes.empty()) sizes = {100000, 1000000};
  std::string tmpl = base + "/memory-bench-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp in " + base);
  const std::string dir = tmpl;

  const std::vector<std::vector<std::string>> commands = {
      {"/ADD"}, {"/INDEX", "/NOGRAPH"}, {"/LIST", "/NC"}, {"/LIST", "/NC", "/HTML"}, {"/LIST", "/NC", "/JSON"},
      {"/XSQZ"}};
  std::vector<std::vector<Run>> runs(commands.size());
  for (long n : sizes) {
    const std::string board = dir + "/b" + std::to_string(n);
    // The board is made in a child of its own: a child's peak RSS counts
    // what it shared with this process when it was forked, which must stay
    // small for the figures to be the command's.
    const pid_t maker = ::fork();
    if (maker < 0) Die("fork");
    if (maker == 0) {
      MakeBoard(board, n);
      _exit(0);
    }
    int status = 0;
    if (::waitpid(maker, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("board " + board);
    for (size_t c = 0; c < commands.size(); ++c) runs[c].push_back(Spawn(bin, board, commands[c]));
    fs::remove_all(board);
  }
  struct rusage self {};
  ::getrusage(RUSAGE_SELF, &self);
  std::printf("(this benchmark's own peak RSS, a floor of every figure: %ld KB)\n", self.ru_maxrss);
  std::printf("%-16s", "command");
  for (long n : sizes) std::printf("  %9ld records: s, peak RSS KB", n);
  std::printf("  RSS ratio\n");
  for (size_t c = 0; c < commands.size(); ++c) {
    std::string name = commands[c][0];
    for (size_t k = 1; k < commands[c].size(); ++k) name += " " + commands[c][k];
    std::printf("%-16s", name.c_str());
    for (const Run& r : runs[c]) std::printf("  %24.3f %9ld", r.seconds, r.rss_kb);
    std::printf("  %9.2f\n", static_cast<double>(runs[c].back().rss_kb) / static_cast<double>(runs[c].front().rss_kb));
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
