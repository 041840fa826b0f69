// /SCAN at scale: 100,000 files in 100 areas, one in ten a zip archive
// holding a FILE_ID.DIZ, none listed yet, so every file gets an entry.
//
// Figures, each the best of five runs in a forked child (the DIR files
// removed before each), the configurations taking turns:
//  - find:   `find AREAS -type f -printf '%f %s %TD\n'` over the same tree,
//            the baseline: a directory walk that stats every file;
//  - bare:   /SCAN without its progress rows;
//  - full:   the whole /SCAN run (the screen drawn into cells, as in cron);
//  - nodiz:  /SCAN over the same tree with the zips renamed to .BIN, so no
//            archive is opened: what the descriptions cost;
//  - onearea: bare /SCAN of the same number of files in one area, whose
//            directory and names no longer fit the sorts' memory (runs in
//            the temporary file, merged), against find over that area.
// Printed: files per second and the ratio of each run to find.
//
//   scan_bench [work-dir] [files]   (defaults: $TMPDIR, 100000)
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_board.h"
#include "bench/bench_zip.h"
#include "console/console.h"
#include "scan/qvscan.h"
#include "session/session.h"
#include "setup/demo_board.h"

namespace fs = std::filesystem;
using namespace quorvel;

namespace {

constexpr int kRuns = 5;

using bench::Die;

void WriteBytes(const fs::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) Die("cannot write " + p.string());
}

std::string Zip() {
  std::string program(20000, '\0');
  for (size_t i = 0; i < program.size(); ++i) program[i] = static_cast<char>((i * 2654435761u) >> 13);
  return bench::ZipWithDiz(program, "Benchmark tool v1.0 - it's 'fast'\r\nA second line of description\r\n");
}

struct Board {
  fs::path dir;
  int files = 0;
};

Board MakeBoard(const fs::path& work, const char* name, int files, int areas) {
  Board b;
  b.dir = work / name;
  b.files = files;
  fs::remove_all(b.dir);
  fs::create_directories(b.dir / "dirs");
  dispatch::BoardTables t;
  t.qpath = "C:\\QV\\";
  const std::string zip = Zip();
  const std::string plain(2000, 'p');
  const int per_area = files / areas;
  for (int a = 0; a < areas; ++a) {
    char area[8], file[16];
    std::snprintf(area, sizeof area, "%03d", a + 1);
    t.areas.push_back({area, "01", std::string("C:\\DIRS\\A") + area + ".DIR",
                       std::string("C:\\AREAS\\A") + area + "\\", std::string("Area ") + area, false, false,
                       ""});
    const fs::path d = b.dir / "areas" / (std::string("a") + area);
    fs::create_directories(d);
    for (int i = 0; i < per_area; ++i) {
      const bool is_zip = i % 10 == 0;
      std::snprintf(file, sizeof file, "F%05d.%s", i, is_zip ? "ZIP" : "TXT");
      WriteBytes(d / file, is_zip ? zip : plain);
    }
  }
  const runtime::Status s = dispatch::WriteBoardTables(b.dir.string(), t);
  if (!s.ok()) Die(s.ToString());
  WriteBytes(b.dir / "QVEXT.TXT", "");
  return b;
}

void RemoveDirFiles(const Board& b) {
  for (const auto& e : fs::directory_iterator(b.dir / "dirs")) fs::remove(e.path());
}

// The zips renamed between .ZIP and .BIN.
void RenameZips(const Board& b, const char* from, const char* to) {
  for (const auto& area : fs::directory_iterator(b.dir / "areas")) {
    for (const auto& e : fs::directory_iterator(area.path())) {
      if (e.path().extension() == from) fs::rename(e.path(), fs::path(e.path()).replace_extension(to));
    }
  }
}

double InChild(const Board& b, const std::function<void()>& work) {
  RemoveDirFiles(b);
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    if (::chdir(b.dir.c_str()) != 0) _exit(2);
    ::setenv("QUORVEL_DRIVE_C", b.dir.c_str(), 1);
    static runtime::NullTerminal term;
    static runtime::Console console(&term);
    runtime::SetTheConsole(&console);
    work();
    _exit(0);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("child failed");
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double Find(const Board& b) {
  const std::string cmd =
      "find '" + (b.dir / "areas").string() + "' -type f -printf '%f %s %TD\\n' > /dev/null";
  const auto t0 = std::chrono::steady_clock::now();
  if (std::system(cmd.c_str()) != 0) Die("find failed");
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void Scan(bool screen) {
  scan::ScanOptions o;
  o.screen = screen;
  scan::RunScan(o);
}

// Every area's DIR file has one entry line per file and the zips' descriptions.
void CheckResult(const Board& b, bool with_diz) {
  long entries = 0, continuations = 0;
  for (const auto& e : fs::directory_iterator(b.dir / "dirs")) {
    std::ifstream f(e.path());
    for (std::string line; std::getline(f, line);) (line.starts_with("| ") ? continuations : entries)++;
  }
  const long zips = b.files / 10;
  if (entries != b.files || continuations != (with_diz ? zips : 0)) {
    Die("unexpected DIR files: " + std::to_string(entries) + " entries, " + std::to_string(continuations) +
        " continuation lines");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::path(tmp != nullptr ? tmp : "/tmp");
  const int files = argc > 2 ? std::atoi(argv[2]) : 100000;
  constexpr int kAreas = 100;
  if (files < kAreas * 10) Die("at least 1000 files");
  const Board b = MakeBoard(work, "scan_bench_board", files, kAreas);
  const Board one = MakeBoard(work, "scan_bench_one", files, 1);

  std::vector<double> find, bare, full, nodiz, find_one, bare_one;
  for (int run = 0; run < kRuns; ++run) {
    find.push_back(Find(b));
    bare.push_back(InChild(b, [] { Scan(false); }));
    full.push_back(InChild(b, [] { Scan(true); }));
    find_one.push_back(Find(one));
    bare_one.push_back(InChild(one, [] { Scan(false); }));
  }
  CheckResult(b, true);
  CheckResult(one, true);
  RenameZips(b, ".ZIP", ".BIN");
  for (int run = 0; run < kRuns; ++run) nodiz.push_back(InChild(b, [] { Scan(false); }));
  CheckResult(b, false);
  RenameZips(b, ".BIN", ".ZIP");

  const auto best = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
  const double base = best(find);
  std::printf("%d files in %d areas, %d zips with FILE_ID.DIZ; best of %d runs\n", files, kAreas, files / 10,
              kRuns);
  const auto row = [&](const char* what, double s, double against) {
    std::printf("  %-7s %8.3f s  %10.0f files/s  %6.2f x find\n", what, s, files / s, s / against);
  };
  row("find", base, base);
  row("bare", best(bare), base);
  row("full", best(full), base);
  row("nodiz", best(nodiz), base);
  std::printf("one area of %d files (find over it %.3f s):\n", files, best(find_one));
  row("onearea", best(bare_one), best(find_one));
  fs::remove_all(b.dir);
  fs::remove_all(one.dir);
  return 0;
}
