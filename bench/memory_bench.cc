// Peak memory of every command against the size of its input: the real
// quorvel binary run on a board of 100,000 catalogue records and on one of
// 1,000,000 (or the sizes given), each with DIR files listing a tenth as
// many new entries (with one continuation line each) and a QVEXT.TXT of as
// many records as the catalogue.
//
// Runs, in this order on each board: /ADD, /INDEX /NOGRAPH, /LIST /NC,
// /LIST /NC /HTML, /LIST /NC /JSON (both look up QVEXT.TXT), /XSQZ, /CHECK.
// Then the board gets an area on disk (area 011, its directory holding a
// tenth as many files as the catalogue has records, all listed in its DIR
// file, and 40 more, half of them zips with a FILE_ID.DIZ, that are not),
// and the first areas' DIR files are emptied (imported already): /SCAN
// /DRY, /SCAN, /ADD (the area's DIR file: its entries into the catalogue),
// /LIST (the disk check, of that area's files), /CHECK (with the disk), and
// with fname.ndx and farea.ndx swapped (both wrong, so that the check takes
// what they would have told from the records): /CHECK (status 1), /CHECK
// /FIX (rebuilds them), /CHECK.
//
// Prints each one's seconds and peak RSS (ru_maxrss of the child), and the
// ratio of the RSS on the largest board to that on the smallest (flat:
// close to 1). A child's peak RSS includes what it shared with the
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
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_board.h"
#include "bench/bench_zip.h"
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
// The area on disk, after the catalogue's ones: its directory and DIR file.
constexpr const char* kDiskArea = "011";
constexpr const char* kDiskDir = "S11";
constexpr const char* kDiskDirFile = "S11.DIR";
constexpr int kUnlisted = 40;  // files of the disk area its DIR file does not name

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) Die("cannot write " + path);
}

// A small zip holding a program and a FILE_ID.DIZ.
std::string Zip() {
  return bench::ZipWithDiz(std::string(2000, 'x'), "Benchmark tool v1.0\r\nA second line of description\r\n");
}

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
  // Its directory and DIR file stay empty until after the first /ADD
  // (DiskArea).
  t.areas.push_back({kDiskArea, "01", kDiskDirFile, std::string("C:\\") + kDiskDir + "\\",
                     "Area on disk", false, false, ""});
  Check(dispatch::WriteBoardTables(dir, t), "board");
  fs::create_directories(dir + "/" + kDiskDir);
  WriteBytes(dir + "/" + kDiskDirFile, "");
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

// The disk area's files, a tenth as many as the catalogue's records (listed
// in its DIR file) and kUnlisted more; the first areas' DIR files emptied,
// their entries imported already.
void DiskArea(const std::string& dir, long records) {
  const std::string files = dir + "/" + kDiskDir;
  fs::create_directories(files);
  std::ofstream out(dir + "/" + kDiskDirFile, std::ios::binary);
  for (long k = 0; k < records / 10; ++k) {
    char file[16];
    std::snprintf(file, sizeof file, "D%07ld.TXT", k * 7919 % 9000000);
    WriteBytes(files + "/" + file, "");
    out << file << "  0  01-15-93  A file of the area on disk, number " << k << "\r\n";
  }
  if (!out) Die("cannot write " + dir + "/" + kDiskDirFile);
  const std::string zip = Zip();
  for (int k = 0; k < kUnlisted; ++k) {
    char file[16];
    std::snprintf(file, sizeof file, "N%07d.%s", k, k % 2 == 0 ? "ZIP" : "TXT");
    WriteBytes(files + "/" + file, k % 2 == 0 ? zip : "new");
  }
  for (int a = 0; a < kAreas; ++a) {
    char name[16];
    std::snprintf(name, sizeof name, "/A%02d.DIR", a + 1);
    WriteBytes(dir + name, "");
  }
}

// fname.ndx and farea.ndx swapped: each readable and well formed, with
// another key than its own.
void SwapIndexes(const std::string& dir, long) {
  fs::rename(dir + "/" + dispatch::kFnameIndex.file, dir + "/swap.ndx");
  fs::rename(dir + "/" + dispatch::kFareaIndex.file, dir + "/" + dispatch::kFnameIndex.file);
  fs::rename(dir + "/swap.ndx", dir + "/" + dispatch::kFareaIndex.file);
}


}  // namespace

int main(int argc, char** argv) {
  std::string bin;
  if (argc > 1 && *argv[1]) {
    bin = argv[1];
  } else {
    bin = fs::canonical("/proc/self/exe").parent_path().parent_path() / "quorvel";
  }
  const std::string base = argc > 2 && *argv[2] ? argv[2] : bench::TempBase();
  std::vector<long> sizes;
  for (int i = 3; i < argc; ++i) sizes.push_back(std::atol(argv[i]));
  if (sizes.empty()) sizes = {100000, 1000000};
  const std::string dir = bench::MakeScratchDir(base, "memory-bench");

  // A step runs a command (expecting its exit status) or, without one,
  // changes the board in a child of its own.
  struct Step {
    std::vector<std::string> args;
    int expect = 0;
    std::string label;
    std::function<void(const std::string&, long)> change;
  };
  auto cmd = [](std::vector<std::string> args, int expect = 0, std::string label = "") {
    Step st;
    st.args = std::move(args);
    st.expect = expect;
    st.label = std::move(label);
    return st;
  };
  auto change = [](std::function<void(const std::string&, long)> f) {
    Step st;
    st.change = std::move(f);
    return st;
  };
  const std::vector<Step> steps = {
      cmd({"/ADD"}),
      cmd({"/INDEX", "/NOGRAPH"}),
      cmd({"/LIST", "/NC"}),
      cmd({"/LIST", "/NC", "/HTML"}),
      cmd({"/LIST", "/NC", "/JSON"}),
      cmd({"/XSQZ"}),
      cmd({"/CHECK"}),
      change(DiskArea),
      cmd({"/SCAN", "/DRY"}),
      cmd({"/SCAN"}),
      cmd({"/ADD"}, 0, "/ADD (disk area)"),
      cmd({"/LIST"}, 0, "/LIST (disk)"),
      cmd({"/CHECK"}, 0, "/CHECK (disk)"),
      change(SwapIndexes),
      cmd({"/CHECK"}, 1, "/CHECK (2 wrong)"),
      cmd({"/CHECK", "/FIX"}, 0, "/CHECK /FIX"),
      cmd({"/CHECK"}, 0, "/CHECK (fixed)"),
  };
  // In a child of its own: a child's peak RSS counts what it shared with
  // this process when it was forked, which must stay small for the figures
  // to be the command's.
  auto in_child = [](const std::function<void()>& work, const std::string& what) {
    const pid_t maker = ::fork();
    if (maker < 0) Die("fork");
    if (maker == 0) {
      work();
      _exit(0);
    }
    int status = 0;
    if (::waitpid(maker, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      Die(what);
  };
  std::vector<std::vector<bench::ChildRun>> runs(steps.size());
  for (long n : sizes) {
    const std::string board = dir + "/b" + std::to_string(n);
    in_child([&] { MakeBoard(board, n); }, "board " + board);
    for (size_t c = 0; c < steps.size(); ++c) {
      if (steps[c].change) {
        in_child([&] { steps[c].change(board, n); }, "changing " + board);
      } else {
        runs[c].push_back(bench::RunProgram(bin, board, steps[c].args, steps[c].expect));
      }
    }
    fs::remove_all(board);
  }
  struct rusage self {};
  ::getrusage(RUSAGE_SELF, &self);
  std::printf("(this benchmark's own peak RSS, a floor of every figure: %ld KB)\n", self.ru_maxrss);
  std::printf("%-18s", "command");
  for (long n : sizes) std::printf("  %9ld records: s, peak RSS KB", n);
  std::printf("  RSS ratio\n");
  for (size_t c = 0; c < steps.size(); ++c) {
    if (steps[c].change) continue;
    std::string name = steps[c].label;
    if (name.empty()) {
      for (size_t k = 0; k < steps[c].args.size(); ++k) name += (k ? " " : "") + steps[c].args[k];
    }
    std::printf("%-18s", name.c_str());
    for (const bench::ChildRun& r : runs[c]) std::printf("  %24.3f %9ld", r.seconds, r.rss_kb);
    std::printf("  %9.2f\n", static_cast<double>(runs[c].back().rss_kb) / static_cast<double>(runs[c].front().rss_kb));
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
