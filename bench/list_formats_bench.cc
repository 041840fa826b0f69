// /LIST /NC /HTML and /LIST /NC /JSON on boards where every file has a long
// description, and /LIST /NC /NEW:n with every file in the window, against
// /LIST /NC on the same board in the same run: their seconds, their peak
// RSS (ru_maxrss of the child) and the RSS on the largest board against
// that on the smallest (flat: close to 1).
//
// Each board has 100 areas; the catalogue is in index order. QVEXT.TXT has
// a record for each file, every tenth one deleted and every twentieth
// name given twice (an older text first); "walk" boards have the records
// in the order /ADD writes them (an area's files in name order), "scattered"
// ones in no order, so that each lookup lands elsewhere in the file.
//
//   list_formats_bench [quorvel binary] [work-dir] [catalogue sizes...] [keep]
//   (defaults: ../quorvel beside this program, $TMPDIR, 100000 1000000;
//   "keep" leaves the boards, to compare lists or for a profiler)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_board.h"
#include "catalog/catalog.h"
#include "setup/demo_board.h"
#include "workarea/workareas.h"

namespace fs = std::filesystem;
using namespace quorvel;

namespace {

using bench::Check;
using bench::Die;
using bench::Pad;

constexpr int kAreas = 100;
constexpr int kRounds = 3;
// Every file was put on line in 1993: a window of years lists them all.
constexpr const char* kEveryFileNew = "/NEW:30000";

std::string FileName(long i) {
  char name[32];
  std::snprintf(name, sizeof name, "F%07ld.ZIP", i);
  return name;
}

void MakeBoard(const std::string& dir, long records, bool scattered) {
  fs::create_directories(dir);
  dispatch::BoardTables t;
  t.qpath = "C:\\QV\\";
  t.sysname = "Benchmark Board";
  for (int a = 0; a < kAreas; ++a) {
    char farea[8];
    std::snprintf(farea, sizeof farea, "%03d", a + 1);
    t.areas.push_back({farea, "01", "A.DIR", "R:\\CD\\", "Benchmark area", true, false, ""});
  }
  Check(dispatch::WriteBoardTables(dir, t), "board");
  // The catalogue: record i is file i of area i / (records / kAreas), so
  // the table is in index order.
  const std::string path = dir + "/quorvel.dbf";
  const long per_area = std::max(1L, records / kAreas);
  bench::WriteCatalogTable(dir, records, [per_area](long i, const runtime::FieldSpec& f) -> std::string {
    if (f.name == "AREA_NO") {
      char area[24];
      std::snprintf(area, sizeof area, "%03ld", std::min<long>(i / per_area, kAreas - 1) + 1);
      return area;
    }
    if (f.name == "AREALVL") return "01";
    if (f.name == "FILE_NAME") return FileName(i);
    if (f.name == "SIZE") return std::to_string(1000 + i % 900000);
    if (f.name == "DATE" || f.name == "LAST_ACC") return "19950101";
    if (f.name == "PUTOL") return "19930101";
    if (f.name == "DESCRIP") return "Catalogued file " + std::to_string(i);
    if (f.name == "NO_DLDS") return std::to_string(i % 1000);
    if (f.name == "XEND") return "T";
    if (f.type == 'L') return "F";
    return "";
  });
  {
    runtime::WorkAreas wa;
    Check(wa.Use(path), "use");
    for (const dispatch::IndexDef& def : dispatch::kAllIndexes) {
      if (std::string(def.table) == dispatch::kCatalogTable) Check(wa.CreateIndex(dir + "/" + def.file, def.key), def.file);
    }
    Check(wa.CloseAll(), "close");
  }
  std::vector<long> order(static_cast<size_t>(records));
  std::iota(order.begin(), order.end(), 0L);
  if (scattered) std::shuffle(order.begin(), order.end(), std::mt19937_64(14));
  std::ofstream ext(dir + "/QVEXT.TXT", std::ios::binary);
  std::string line;
  for (long i : order) {
    for (int copy = i % 20 == 7 ? 0 : 1; copy < 2; ++copy) {
      line = "?" + FileName(i) + "?";
      if (i % 10 == 3) line += "&DELETE ";
      line += copy == 0 ? "An older text. " : "";
      const size_t len = 150 + static_cast<size_t>(i * 37 % 101);
      while (line.size() < len - 2) line += "A tool that sorts lines in place. ";
      line.resize(len - 2);
      line += "\r\n";
      ext << line;
    }
  }
  if (!ext.good()) Die("cannot write QVEXT.TXT");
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
  bool keep = false;
  for (int i = 3; i < argc; ++i) {
    if (std::string(argv[i]) == "keep") {
      keep = true;
    } else {
      sizes.push_back(std::atol(argv[i]));
    }
  }
  if (sizes.empty()) sizes = {100000, 1000000};
  const std::string dir = bench::MakeScratchDir(base, "list-formats-bench");

  const std::vector<std::vector<std::string>> commands = {
      {"/LIST", "/NC"}, {"/LIST", "/NC", "/HTML"}, {"/LIST", "/NC", "/JSON"}, {"/LIST", "/NC", kEveryFileNew}};
  for (const bool scattered : {false, true}) {
    std::printf("QVEXT.TXT %s:\n", scattered ? "scattered" : "in walk order");
    std::printf("  %-20s", "command");
    for (long n : sizes) std::printf("  %8ld records: s, ratio, peak RSS KB", n);
    std::printf("  RSS ratio\n");
    bench::ChildRun none;  // the best of the rounds is kept
    none.seconds = 1e30;
    std::vector<std::vector<bench::ChildRun>> runs(commands.size(), std::vector<bench::ChildRun>(sizes.size(), none));
    for (size_t k = 0; k < sizes.size(); ++k) {
      const std::string board = dir + (scattered ? "/s" : "/w") + std::to_string(sizes[k]);
      // Made in a child: a child's peak RSS counts what it shared with this
      // process when it was forked.
      const pid_t maker = ::fork();
      if (maker < 0) Die("fork");
      if (maker == 0) {
        MakeBoard(board, sizes[k], scattered);
        _exit(0);
      }
      int status = 0;
      if (::waitpid(maker, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("board " + board);
      bench::RunProgram(bin, board, commands.back());  // warm the page cache
      // The commands take turns, so that a change of the load hits all.
      for (int round = 0; round < kRounds; ++round) {
        for (size_t c = 0; c < commands.size(); ++c) {
          const bench::ChildRun r = bench::RunProgram(bin, board, commands[c]);
          if (r.seconds < runs[c][k].seconds) runs[c][k].seconds = r.seconds;
          runs[c][k].rss_kb = std::max(runs[c][k].rss_kb, r.rss_kb);
        }
      }
      if (!keep) fs::remove_all(board);
    }
    for (size_t c = 0; c < commands.size(); ++c) {
      std::string name = commands[c][0];
      for (size_t j = 1; j < commands[c].size(); ++j) name += " " + commands[c][j];
      std::printf("  %-20s", name.c_str());
      for (size_t k = 0; k < sizes.size(); ++k) {
        std::printf("  %17.3f %6.2f %9ld", runs[c][k].seconds, runs[c][k].seconds / runs[0][k].seconds,
                    runs[c][k].rss_kb);
      }
      std::printf("  %9.2f\n", static_cast<double>(runs[c].back().rss_kb) / static_cast<double>(runs[c].front().rss_kb));
    }
  }
  if (keep) {
    std::printf("boards kept in %s\n", dir.c_str());
  } else {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  return 0;
}
