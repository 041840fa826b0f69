// /CHECK on a large board: a generated catalogue of 1,000,000 records (about
// 106 MB) with its seven indexes built by /INDEX, 200 areas (on CD, so that
// the disk holds no million files), and a description in QVEXT.TXT for every
// tenth file; against a baseline measured in the same run: reading every
// table, every index file and QVEXT.TXT once.
//
//   check_bench [directory] [records] [rounds]
//
// Prints the seconds of the check and of the baseline and their ratio; the
// best of the rounds (default 3) counts.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_board.h"
#include "catalog/catalog.h"
#include "check/qvcheck.h"
#include "console/console.h"
#include "platform/env.h"
#include "reindex/initndx.h"
#include "session/run_files.h"
#include "session/run_scope.h"
#include "session/runtime_error.h"
#include "session/session.h"
#include "setup/demo_board.h"
#include "workarea/workareas.h"

namespace {

using Clock = std::chrono::steady_clock;

// Takes the clock reading at the call, so one start point can be read more than once; steady_clock
// keeps a change of the system time out of the figure.
double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "check_bench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

// A terminal nobody sees: the report's lines are counted, not shown.
class DiscardTerminal : public quorvel::runtime::Terminal {
 public:
  bool IsTerminal() const override { return false; }
  bool InputIsTerminal() const override { return false; }
  void Write(std::string_view bytes) override { written += bytes.size(); }
  bool WaitKey(double) override { return false; }
  size_t written = 0;
};

// Brings s to exactly n bytes: a shorter one gets spaces on the right, a longer one is cut, so a
// field can't shift the fields after it.
std::string Pad(std::string s, size_t n) {
  s.resize(n, ' ');
  return s;
}

// quorvel.dbf with `records` records in the default layout, written
// directly, and QVEXT.TXT with a record for every tenth file (XEND set).
void WriteCatalog(const std::string& dir, long records) {
  const std::string path = dir + "/quorvel.dbf";
  // A catalogue left in a directory that is used again goes first, so the table starts from a
  // fresh header.
  std::filesystem::remove(path);
  if (!quorvel::runtime::CreateTable(quorvel::runtime::PosixEnv(), path, quorvel::dispatch::CatalogFields()).ok()) {
    Die(path);
  }
  // Mode r+b keeps the header CreateTable has just written; wb would empty the file.
  FILE* f = std::fopen(path.c_str(), "r+b");
  FILE* text = std::fopen((dir + "/QVEXT.TXT").c_str(), "wb");
  if (f == nullptr || text == nullptr) Die(path);
  unsigned char head[12];
  if (std::fread(head, 1, sizeof head, f) != sizeof head) Die(path);
  // Bytes 8 and 9 hold the header's length, low byte first: A1 01 gives 0x1A1 = 417, where the
  // first record starts. C also demands a reposition between reading and writing on such a stream.
  std::fseek(f, head[8] | head[9] << 8, SEEK_SET);
  std::string rec;
  // The fixed seed gives the same catalogue on each run, so timings of separate runs compare.
  unsigned seed = 2024;
  for (long i = 0; i < records; ++i) {
    // The unsigned product wraps around by definition. The shift below drops the low bits, which
    // repeat after short cycles in a generator of this kind.
    seed = seed * 1103515245u + 12345u;
    const unsigned r = seed >> 8;
    const unsigned area = (i / 5000) % 200;  // each area's files together, like a board's imports
    char buf[64], name[32];
    rec = " ";
    std::snprintf(buf, sizeof buf, "%03u", area + 1);
    rec += buf;  // AREA_NO
    // The level has to agree with the one WriteBoard gives the area: record 12,345 has area 2
    // here, so AREA_NO 003 and level 02, as in the area table.
    std::snprintf(buf, sizeof buf, "%02u", area % 10);
    rec += buf;  // AREALVL
    // 482711 shares no factor with 1,000,000, so each block of a million records uses every number
    // once, out of order: records 1, 2 and 3 get 0482711, 0965422 and 0448133. The second term
    // moves later blocks to numbers of their own. Seven digits make the name exactly 12
    // characters.
    std::snprintf(name, sizeof name, "F%07ld.ZIP", (i * 482711) % 1000000 + (i / 1000000) * 1000000);
    rec += Pad(name, 12);  // FILE_NAME
    std::snprintf(buf, sizeof buf, "%10u", r % 5000000);
    rec += buf;  // SIZE
    // Days stop at 28, so the date exists in whichever month comes up.
    std::snprintf(buf, sizeof buf, "%04u%02u%02u", 1990 + r % 10, 1 + r % 12, 1 + r % 28);
    rec += buf;  // DATE
    // LAST_ACC below takes this same text from buf, so nothing in between may write to buf.
    std::snprintf(buf, sizeof buf, "%04u%02u%02u", 1992 + (r >> 4) % 8, 1 + (r >> 3) % 12, 1 + (r >> 5) % 28);
    rec += buf;                                          // PUTOL
    rec += Pad("A file of the board's catalogue", 45);  // DESCRIP
    rec += "F";                                          // INVISIBLE
    rec += std::string(buf, 8);                          // LAST_ACC
    // One flag decides both the field and the QVEXT.TXT line, which keeps the two in step.
    const bool xend = i % 10 == 0;
    rec += xend ? "T" : "F";  // XEND
    std::snprintf(buf, sizeof buf, "%6u", (r >> 6) % 3000);
    rec += buf;  // NO_DLDS
    rec += "F";  // OFFLINE
    if (std::fwrite(rec.data(), 1, rec.size(), f) != rec.size()) Die(path);
    if (xend) std::fprintf(text, "?%s?A file of the board's catalogue and what it holds at length\r\n", name);
  }
  std::fputc(0x1A, f);
  // The record count goes into header bytes 4 to 7, low byte first: 1,000,000 is 40 42 0F 00.
  unsigned char count[4] = {static_cast<unsigned char>(records), static_cast<unsigned char>(records >> 8),
                            static_cast<unsigned char>(records >> 16), static_cast<unsigned char>(records >> 24)};
  std::fseek(f, 4, SEEK_SET);
  // Buffered output may fail only when it is flushed, so the results of fclose count as well.
  if (std::fwrite(count, 1, 4, f) != 4 || std::fclose(f) != 0 || std::fclose(text) != 0) Die(path);
}

void WriteBoard(const std::string& dir, long records) {
  quorvel::dispatch::BoardTables board;
  for (int i = 0; i < 200; ++i) {
    char area[8];
    std::snprintf(area, sizeof area, "%03d", i + 1);
    board.areas.push_back({area, "0" + std::to_string(i % 10), "", "D:\\CD\\", "Area", true, false, ""});
  }
  if (!quorvel::dispatch::WriteBoardTables(dir, board).ok()) Die(dir);
  quorvel::runtime::WorkAreas wa(quorvel::runtime::PosixEnv());
  if (!wa.Use(dir + "/fileop.dbf").ok()) Die("fileop.dbf");
  // 389 shares no factor with 1000, so the names op0 to op999 come once each, scattered: op0,
  // op389, op778, op167.
  for (int i = 0; i < 1000; ++i) {
    char area[8];
    std::snprintf(area, sizeof area, "%03d", (i * 7) % 200);
    (void)wa.Append();
    (void)wa.Put("OPNAME", quorvel::runtime::Value("op" + std::to_string((i * 389) % 1000)));
    (void)wa.Put("OPAREA", quorvel::runtime::Value(std::string(area)));
  }
  (void)wa.CloseAll();
  WriteCatalog(dir, records);
}

// The buffer is static so that only the first call pays for allocating and clearing it.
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

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : "";
  const long records = argc > 2 ? std::atol(argv[2]) : 1000000;
  // At least one round runs, or the best times would keep their 1e99 start values.
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  bool made = false;
  if (dir.empty()) {
    dir = quorvel::bench::MakeScratchDir(quorvel::bench::TempBase(), "check-bench");
    made = true;
  }
  std::filesystem::create_directories(dir);
  // Made absolute before the chdir below; a relative path would afterwards be looked up from
  // inside the board itself.
  dir = std::filesystem::canonical(dir);
  std::printf("board in %s, %ld catalogue records, best of %d\n", dir.c_str(), records, rounds);
  WriteBoard(dir, records);
  if (::chdir(dir.c_str()) != 0) Die(dir);

  DiscardTerminal terminal;
  quorvel::runtime::Console console(&terminal);
  quorvel::runtime::SetTheConsole(&console);
  {
    quorvel::runtime::ScopeGuard scope;
    quorvel::runtime::CreateValue("WORKPATH", quorvel::runtime::DefaultEnv()->CurrentDirectory(0) + "\\");
    quorvel::reindex::INITNDX(false, 0);
  }

  std::vector<std::string> files = {"QVEXT.TXT"};
  for (const char* t : {quorvel::dispatch::kCatalogTable, quorvel::dispatch::kAreaTable,
                        quorvel::dispatch::kConfigTable, quorvel::dispatch::kFileopTable}) {
    files.push_back(std::string(t) + ".dbf");
  }
  for (const auto& ix : quorvel::dispatch::kAllIndexes) files.push_back(ix.file);
  long long bytes = 0;
  // file_size throws for a missing file, so the indexes must have been built by now.
  for (const std::string& f : files) bytes += static_cast<long long>(std::filesystem::file_size(dir + "/" + f));

  double read = 1e99, check = 1e99;
  for (int round = 0; round < rounds; ++round) {
    double r = 0;
    // The baseline goes first in each round, so the check meets files that have just been read.
    for (const std::string& f : files) r += ReadWhole(dir + "/" + f);
    read = std::min(read, r);
    // Cleared each round, so the line printed at the end comes from the last check.
    quorvel::runtime::ClearSummary();
    auto start = Clock::now();
    quorvel::check::QVCHECK(false);
    check = std::min(check, Seconds(start));
  }
  const auto& summary = quorvel::runtime::SummaryLines();
  std::printf("check said: %s\n", summary.empty() ? "(nothing)" : summary.back().c_str());
  if (quorvel::runtime::FailureNoted()) Die("the generated board did not check clean");
  std::printf("baseline: read %zu files, %lld bytes, once: %.3f s\n", files.size(), bytes, read);
  std::printf("/CHECK %.3f s = %.2f x baseline (limit 3), %.0f records/s\n", check, check / read, records / check);

  // The console lives on this stack, so the global pointer is dropped before it goes.
  quorvel::runtime::SetTheConsole(nullptr);
  // Only a scratch directory made here is deleted; one named on the command line stays with its
  // board.
  if (made) std::filesystem::remove_all(dir);
  return 0;
}
