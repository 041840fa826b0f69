// /LIST against baselines measured in the same run:
//  - /LIST /NC on a catalogue of 1,000,000 records in 1,000 areas, against
//    reading the table's bytes and writing as many bytes as the run wrote to
//    MAST.INX (in 64 KB blocks, and one write per line as a list line is
//    written), and the 64 KB blocks again over a list that has reached the
//    disk (as a board's list of the run before has: the file system then
//    frees its blocks, on this machine's ext4 without a journal and with
//    discard waiting for the disk to discard them, whether the rename over
//    it or the O_TRUNC frees them);
//  - the peak memory of that run against a run on a tenth of the catalogue
//    (it must stay flat);
//  - /LIST with the disk check on 100,000 real files, against stat-ing those
//    files with find -printf.
// The real quorvel binary runs in a scratch board; each figure is the best
// of five warm runs, runs and baselines taking turns.
//  - /LIST /NC /SDIRS against the same baseline and against the file
//    system's own floor for its area lists (each list's bytes by temporary
//    name and rename over the one before, on as many threads), and /LIST /NC /HTML and
//    /LIST /NC /JSON against /LIST /NC (they write the text list too);
//  - /LIST /NC on the catalogue with its table in the order of 10 /ADD
//    runs, and with it in no order of the index at all (as memory_bench's
//    board has it), against the sorted table and the baseline;
// Usage: list_bench [quorvel binary] [records] [areas] [files checked] [keep]
//        (default: ../quorvel beside this program, 1000000 1000 100000;
//        "keep" leaves the scratch boards for a profiler)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "basics/status.h"
#include "catalog/catalog.h"
#include "platform/env.h"
#include "workarea/workareas.h"
#include "xbase/value.h"

extern char** environ;

namespace {

using quorvel::runtime::FieldSpec;
using quorvel::runtime::Status;

constexpr int kRounds = 5;

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void Check(const Status& s, const char* what) {
  if (!s.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, s.ToString().c_str());
    std::exit(1);
  }
}

void Die(const std::string& what) {
  std::perror(what.c_str());
  std::exit(1);
}

struct RunFigures {
  double seconds = 0;
  long max_rss_kb = 0;
  int status = -1;
};

// Runs argv in dir with extra environment entries, output to /dev/null.
RunFigures SpawnHere(const std::vector<std::string>& argv, const std::string& dir,
                     const std::vector<std::string>& extra_env) {
  std::vector<std::string> env_store;
  for (char** e = environ; *e != nullptr; ++e) env_store.emplace_back(*e);
  for (const std::string& e : extra_env) env_store.push_back(e);
  std::vector<char*> envp;
  for (std::string& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (std::string& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  RunFigures f;
  double t0 = Now();
  pid_t pid;
  if (posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), envp.data()) != 0) Die(argv[0]);
  int status = 0;
  struct rusage ru;
  if (wait4(pid, &status, 0, &ru) < 0) Die("wait4");
  f.seconds = Now() - t0;
  f.max_rss_kb = ru.ru_maxrss;
  f.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  posix_spawn_file_actions_destroy(&fa);
  return f;
}

// A child's peak memory counts the memory of the process that started it
// (the kernel takes the old image's high-water mark at exec), so the runs
// are started by a launcher forked while this program is still small.
int g_to_launcher = -1, g_from_launcher = -1;

void PutStrings(std::string* msg, const std::vector<std::string>& v) {
  msg->append(std::to_string(v.size()) + "\n");
  for (const std::string& s : v) msg->append(std::to_string(s.size()) + "\n" + s);
}

bool ReadExact(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool ReadLine(int fd, std::string* line) {
  line->clear();
  char ch;
  while (ReadExact(fd, &ch, 1)) {
    if (ch == '\n') return true;
    *line += ch;
  }
  return false;
}

bool GetStrings(int fd, std::vector<std::string>* v) {
  std::string line;
  if (!ReadLine(fd, &line)) return false;
  v->assign(std::stoul(line), std::string());
  for (std::string& s : *v) {
    if (!ReadLine(fd, &line)) return false;
    s.resize(std::stoul(line));
    if (!s.empty() && !ReadExact(fd, s.data(), s.size())) return false;
  }
  return true;
}

void StartLauncher() {
  int req[2], rep[2];
  if (::pipe(req) != 0 || ::pipe(rep) != 0) Die("pipe");
  pid_t pid = ::fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    ::close(req[1]);
    ::close(rep[0]);
    for (;;) {
      std::vector<std::string> argv, dir, env;
      if (!GetStrings(req[0], &argv) || !GetStrings(req[0], &dir) || !GetStrings(req[0], &env)) _exit(0);
      RunFigures f = SpawnHere(argv, dir[0], env);
      if (::write(rep[1], &f, sizeof f) != static_cast<ssize_t>(sizeof f)) _exit(1);
    }
  }
  ::close(req[0]);
  ::close(rep[1]);
  g_to_launcher = req[1];
  g_from_launcher = rep[0];
}

RunFigures Spawn(const std::vector<std::string>& argv, const std::string& dir,
                 const std::vector<std::string>& extra_env = {}) {
  std::string msg;
  PutStrings(&msg, argv);
  PutStrings(&msg, {dir});
  PutStrings(&msg, extra_env);
  if (::write(g_to_launcher, msg.data(), msg.size()) != static_cast<ssize_t>(msg.size())) Die("launcher");
  RunFigures f;
  if (!ReadExact(g_from_launcher, reinterpret_cast<char*>(&f), sizeof f)) Die("launcher");
  return f;
}

RunFigures Best(int times, const std::vector<std::string>& argv, const std::string& dir,
                const std::vector<std::string>& env = {}) {
  RunFigures best;
  best.seconds = 1e30;
  for (int i = 0; i < times; ++i) {
    RunFigures f = Spawn(argv, dir, env);
    if (f.status != 0) {
      std::fprintf(stderr, "%s exited with %d\n", argv[0].c_str(), f.status);
      std::exit(1);
    }
    if (f.seconds < best.seconds) best = f;
  }
  return best;
}

// Text of a field at its width: C left-aligned, N right-aligned.
void PutField(std::string* rec, size_t* pos, const FieldSpec& f, const std::string& text) {
  std::string v = text.substr(0, static_cast<size_t>(f.length));
  if (f.type == 'N') v.insert(0, static_cast<size_t>(f.length) - v.size(), ' ');
  v.resize(static_cast<size_t>(f.length), ' ');
  rec->replace(*pos, v.size(), v);
  *pos += v.size();
}

// Fills a table made by CreateTable with count records in one pass of raw
// appends (the engine's Append writes the header on every record, which
// would make building the board the slow part of the benchmark).
template <class F>
void FillTable(const std::string& path, const std::vector<FieldSpec>& fields, long count, F text_of) {
  int fd = ::open(path.c_str(), O_RDWR);
  if (fd < 0) Die(path);
  unsigned char h[12];
  if (::pread(fd, h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) Die(path);
  const long header_len = h[8] | (h[9] << 8);
  const long rec_len = h[10] | (h[11] << 8);
  std::string block;
  std::string rec(static_cast<size_t>(rec_len), ' ');
  off_t at = header_len;
  for (long i = 0; i < count; ++i) {
    size_t pos = 1;
    for (const FieldSpec& f : fields) PutField(&rec, &pos, f, text_of(i, f.name));
    block += rec;
    if (block.size() >= (1u << 20) || i + 1 == count) {
      if (::pwrite(fd, block.data(), block.size(), at) != static_cast<ssize_t>(block.size())) Die(path);
      at += static_cast<off_t>(block.size());
      block.clear();
    }
  }
  const char end = 0x1A;
  if (::pwrite(fd, &end, 1, at) != 1) Die(path);
  unsigned char n[4] = {static_cast<unsigned char>(count), static_cast<unsigned char>(count >> 8),
                        static_cast<unsigned char>(count >> 16), static_cast<unsigned char>(count >> 24)};
  if (::pwrite(fd, n, 4, 4) != 4) Die(path);
  ::close(fd);
}

std::string Digits(long v, int width) {
  std::string s = std::to_string(v);
  if (static_cast<int>(s.size()) < width) s.insert(0, static_cast<size_t>(width) - s.size(), '0');
  return s;
}

// A board of records in areas (records / areas files each). Area i is level
// 01 + i / 100, number 001 + i % 100, its files under E:\Annnn\.
// With runs > 1 the table holds the records in the order that many /ADD
// runs would have left them: each run added a share of every area, so the
// index order jumps between the runs' parts of the table. With runs 0 the
// records lie in no order at all (a prime stride through the table, like
// memory_bench's board): each step of the index lands somewhere else.
void BuildBoard(const std::string& dir, long records, long areas, long runs = 1) {
  namespace d = quorvel::dispatch;
  std::filesystem::create_directories(dir);
  auto env = quorvel::runtime::NewPosixEnv();
  const std::string q = dir + "/quorvel.dbf", a = dir + "/fardata.dbf", c = dir + "/filecfg.dbf";
  Check(quorvel::runtime::CreateTable(env.get(), q, d::CatalogFields()), "create quorvel");
  Check(quorvel::runtime::CreateTable(env.get(), a, d::AreaFields()), "create fardata");
  Check(quorvel::runtime::CreateTable(env.get(), c, d::ConfigFields()), "create filecfg");
  const long per_area = records / areas;
  const long per_run = records / std::max(runs, 1L);
  FillTable(q, d::CatalogFields(), records, [&](long row, const std::string& name) -> std::string {
    constexpr long kStride = 1000003;  // a prime: row -> i is one to one unless it divides records
    const long i = runs == 0                                  ? static_cast<long>((row * kStride) % records)
                   : runs > 1 && row < per_run * runs ? (row % per_run) * runs + row / per_run
                                                      : row;
    const long area = i / per_area;
    if (name == "AREALVL") return Digits(1 + area / 100, 2);
    if (name == "AREA_NO") return Digits(1 + area % 100, 3);
    if (name == "FILE_NAME") return "F" + Digits(i, 7) + ".ZIP";
    if (name == "SIZE") return std::to_string((i * 7919) % 5000000);
    if (name == "DATE" || name == "LAST_ACC") return "19" + Digits(80 + i % 20, 2) + "0315";
    if (name == "PUTOL") return "20260101";
    if (name == "DESCRIP") return "Description of file number " + std::to_string(i);
    if (name == "INVISIBLE") return i % 50 == 0 ? "T" : "F";
    if (name == "OFFLINE") return i % 97 == 0 ? "T" : "F";
    if (name == "XEND") return "F";
    if (name == "NO_DLDS") return std::to_string(i % 300);
    return "";
  });
  FillTable(a, d::AreaFields(), areas, [&](long i, const std::string& name) -> std::string {
    if (name == "AREALVL") return Digits(1 + i / 100, 2);
    if (name == "FARAREA") return Digits(1 + i % 100, 3);
    if (name == "FARPATH") return "E:\\A" + Digits(i, 4) + "\\";
    if (name == "FARDESC") return "Area number " + std::to_string(i);
    if (name == "CD" || name == "CDSERVER" || name == "INSTALLED") return "F";
    return "";
  });
  FillTable(c, d::ConfigFields(), 1, [&](long, const std::string& name) -> std::string {
    if (name == "SYSNAME") return "Benchmark Board";
    if (name == "SYSPHONE") return "555-0100";
    return "";
  });
  quorvel::runtime::WorkAreas wa(env.get());
  Check(wa.Use(q), "use quorvel");
  for (const d::IndexDef& ix : {d::kFareaIndex, d::kFnameIndex, d::kDlstatIndex, d::kPutolIndex}) {
    Check(wa.CreateIndex(dir + "/" + ix.file, ix.key), ix.file);
  }
  Check(wa.Use(a), "use fardata");
  Check(wa.CreateIndex(dir + "/" + d::kFarareaIndex.file, d::kFarareaIndex.key), "fararea");
  Check(wa.CloseAll(), "close");
}

// Reads the file in 64 KB blocks; returns the bytes read.
long ReadAll(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) Die(path);
  std::vector<char> buf(65536);
  long total = 0;
  ssize_t n;
  while ((n = ::read(fd, buf.data(), buf.size())) > 0) total += n;
  ::close(fd);
  return total;
}

std::string Slurp(const std::string& path) {
  std::string bytes;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) Die(path);
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
  std::fclose(f);
  return bytes;
}

// Writes bytes to path and waits until they are on disk.
void PutOnDisk(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) Die(path);
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) Die(path);
  if (::fdatasync(fd) != 0) Die(path);
  ::close(fd);
}

// Reads the table and writes the list's bytes again: in 64 KB blocks, or
// one write per line as the lines come. Seconds taken (the list is read
// into memory before the clock starts). With old_on_disk the file written
// over holds a list that has reached the disk, as the last run's list has
// on a board (the bare baseline writes over its own copy of a moment ago,
// still in the page cache only, and so frees no disk blocks).
double ReadAndWrite(const std::string& table, const std::string& list, const std::string& out,
                    bool per_line, bool old_on_disk = false) {
  const std::string bytes = Slurp(list);
  if (old_on_disk) PutOnDisk(out, bytes);
  double t0 = Now();
  {
    ReadAll(table);
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) Die(out);
    size_t pos = 0;
    while (pos < bytes.size()) {
      size_t len;
      if (per_line) {
        size_t nl = bytes.find('\n', pos);
        len = (nl == std::string::npos ? bytes.size() : nl + 1) - pos;
      } else {
        len = std::min<size_t>(65536, bytes.size() - pos);
      }
      if (::write(fd, bytes.data() + pos, len) != static_cast<ssize_t>(len)) Die(out);
      pos += len;
    }
    ::close(fd);
  }
  return Now() - t0;
}

// The floor of the area lists: reads the table and writes each area list's
// bytes (read into memory before the clock) into a file of its own under
// a temporary name renamed over the one before, which has reached the disk,
// on `threads` threads, as the program's area list workers do. Seconds.
double ReadAndWriteAreaLists(const std::string& table, const std::string& board, const std::string& out,
                             int threads) {
  std::vector<std::pair<std::string, std::string>> lists;  // name, bytes
  for (const auto& e : std::filesystem::directory_iterator(board)) {
    const std::string name = e.path().filename().string();
    if (name.size() == 9 && name.substr(5) == ".INX") lists.emplace_back(name, Slurp(e.path().string()));
  }
  std::filesystem::create_directories(out);
  for (const auto& [name, bytes] : lists) PutOnDisk(out + "/" + name, bytes);
  double t0 = Now();
  ReadAll(table);
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < lists.size();) {
      const std::string path = out + "/" + lists[i].first, temp = path + ".tmp";
      int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) Die(temp);
      const std::string& bytes = lists[i].second;
      if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) Die(temp);
      ::close(fd);
      if (::rename(temp.c_str(), path.c_str()) != 0) Die(path);
    }
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
  return Now() - t0;
}

// The files of the first `records` catalogue records, in their area
// directories under root, with sizes and times of their own.
void MakeFiles(const std::string& root, long records, long per_area) {
  for (long i = 0; i < records; ++i) {
    std::string d = root + "/A" + Digits(i / per_area, 4);
    if (i % per_area == 0) std::filesystem::create_directories(d);
    std::string p = d + "/F" + Digits(i, 7) + ".ZIP";
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) Die(p);
    if (::ftruncate(fd, (i * 31) % 100000) != 0) Die(p);
    struct timespec ts[2];
    ts[0].tv_sec = 946684800 + i * 3600;
    ts[0].tv_nsec = 0;
    ts[1] = ts[0];
    if (::futimens(fd, ts) != 0) Die(p);
    ::close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  StartLauncher();
  std::string bin;
  if (argc > 1) {
    bin = argv[1];
  } else {
    bin = (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "quorvel").string();
  }
  const long records = argc > 2 ? std::atol(argv[2]) : 1000000;
  const long areas = argc > 3 ? std::atol(argv[3]) : 1000;
  const long checked = argc > 4 ? std::atol(argv[4]) : 100000;
  const bool keep = argc > 5 && std::strcmp(argv[5], "keep") == 0;
  const char* tmp = std::getenv("TMPDIR");
  std::string scratch = std::string(tmp && *tmp ? tmp : "/tmp") + "/quorvel-list-bench-" + std::to_string(getpid());

  // ---- /LIST /NC on the whole catalogue.
  const std::string big = scratch + "/big";
  double t0 = Now();
  BuildBoard(big, records, areas);
  std::printf("board of %ld records in %ld areas built in %.1f s\n", records, areas, Now() - t0);
  Spawn({bin, "/LIST", "/NC"}, big);  // warm the page cache
  const std::string mast = big + "/MAST.INX";
  const long list_bytes = static_cast<long>(std::filesystem::file_size(mast));
  // The runs and the baselines take turns, so that a change of the
  // machine's load hits both alike.
  RunFigures list, sdirs, html, json;
  list.seconds = sdirs.seconds = html.seconds = json.seconds = 1e30;
  double base_block = 1e30, base_line = 1e30, base_on_disk = 1e30, base_areas = 1e30;
  // As many threads as the program's area list workers (kMaxFileWorkers).
  const int area_threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 9u) - 1);
  auto keep_best = [](RunFigures* best, const RunFigures& f) {
    if (f.seconds < best->seconds) *best = f;
  };
  for (int round = 0; round < kRounds; ++round) {
    RunFigures f = Best(1, {bin, "/LIST", "/NC"}, big);
    if (f.seconds < list.seconds) list = f;
    keep_best(&sdirs, Best(1, {bin, "/LIST", "/NC", "/SDIRS"}, big));
    keep_best(&html, Best(1, {bin, "/LIST", "/NC", "/HTML"}, big));
    keep_best(&json, Best(1, {bin, "/LIST", "/NC", "/JSON"}, big));
    base_block = std::min(base_block, ReadAndWrite(big + "/quorvel.dbf", mast, scratch + "/copy.inx", false));
    base_line = std::min(base_line, ReadAndWrite(big + "/quorvel.dbf", mast, scratch + "/copy.inx", true));
    base_on_disk =
        std::min(base_on_disk, ReadAndWrite(big + "/quorvel.dbf", mast, scratch + "/copy.inx", false, true));
    base_areas =
        std::min(base_areas, ReadAndWriteAreaLists(big + "/quorvel.dbf", big, scratch + "/areas", area_threads));
  }
  std::printf("/LIST /NC: %.3f s, %ld list bytes, peak memory %ld KB\n", list.seconds, list_bytes,
              list.max_rss_kb);
  std::printf("  read table + write list bytes in 64 KB blocks: %.3f s, ratio %.2f\n", base_block,
              list.seconds / base_block);
  std::printf("  read table + write list bytes a line at a time: %.3f s, ratio %.2f\n", base_line,
              list.seconds / base_line);
  std::printf("  read table + write list bytes in 64 KB blocks over a list on disk: %.3f s, ratio %.2f\n", base_on_disk,
              list.seconds / base_on_disk);
  std::printf("/LIST /NC /SDIRS (%ld area lists): %.3f s, ratio %.2f to the 64 KB baseline\n", areas,
              sdirs.seconds, sdirs.seconds / base_block);
  std::printf("  read table + each area list's bytes by temporary name and rename over one on disk, "
              "%d threads: %.3f s, ratio %.2f\n",
              area_threads, base_areas, sdirs.seconds / base_areas);
  std::printf("/LIST /NC /HTML (MAST.INX and MAST.HTM, %ld bytes): %.3f s, ratio %.2f to /LIST /NC, "
              "peak memory %ld KB\n",
              static_cast<long>(std::filesystem::file_size(big + "/MAST.HTM")), html.seconds,
              html.seconds / list.seconds, html.max_rss_kb);
  std::printf("/LIST /NC /JSON (MAST.INX and MAST.JSON, %ld bytes): %.3f s, ratio %.2f to /LIST /NC, "
              "peak memory %ld KB\n",
              static_cast<long>(std::filesystem::file_size(big + "/MAST.JSON")), json.seconds,
              json.seconds / list.seconds, json.max_rss_kb);

  // ---- The same catalogue with its table in the order of 10 /ADD runs, and
  // with it in no order of the index at all.
  for (const int runs : {10, 0}) {
    const std::string other = scratch + (runs > 0 ? "/mixed" : "/scattered");
    BuildBoard(other, records, areas, runs);
    Spawn({bin, "/LIST", "/NC"}, other);  // warm
    RunFigures m = Best(kRounds, {bin, "/LIST", "/NC"}, other);
    if (runs > 0) {
      std::printf("/LIST /NC with the table in the order of 10 /ADD runs: %.3f s, ratio %.2f to the sorted "
                  "table, %.2f to the 64 KB baseline\n",
                  m.seconds, m.seconds / list.seconds, m.seconds / base_block);
    } else {
      std::printf("/LIST /NC with the table in no order of the index: %.3f s, ratio %.2f to the sorted table, "
                  "%.2f to the 64 KB baseline, peak memory %ld KB\n",
                  m.seconds, m.seconds / list.seconds, m.seconds / base_block, m.max_rss_kb);
    }
    if (!keep) std::filesystem::remove_all(other);
  }

  // ---- Memory against a tenth of the catalogue.
  const std::string small = scratch + "/small";
  BuildBoard(small, records / 10, areas / 10 > 0 ? areas / 10 : 1);
  RunFigures small_list = Best(kRounds, {bin, "/LIST", "/NC"}, small);
  std::printf("peak memory: %ld KB for %ld records, %ld KB for %ld records (ratio %.2f)\n",
              small_list.max_rss_kb, records / 10, list.max_rss_kb, records,
              static_cast<double>(list.max_rss_kb) / static_cast<double>(small_list.max_rss_kb));
  if (!keep) std::filesystem::remove_all(big);

  // ---- The disk check on real files.
  const std::string disk = scratch + "/disk";
  const long disk_areas = std::max(1L, checked / 1000);
  BuildBoard(disk, checked, disk_areas);
  t0 = Now();
  MakeFiles(disk + "/e", checked, checked / disk_areas);
  std::printf("%ld files made in %.1f s\n", checked, Now() - t0);
  const std::vector<std::string> drive = {"QUORVEL_DRIVE_E=" + disk + "/e"};
  Spawn({bin, "/LIST"}, disk, drive);  // warm
  RunFigures with_check, no_check, find;
  with_check.seconds = no_check.seconds = find.seconds = 1e30;
  for (int round = 0; round < kRounds; ++round) {
    RunFigures f = Best(1, {bin, "/LIST"}, disk, drive);
    if (f.seconds < with_check.seconds) with_check = f;
    f = Best(1, {bin, "/LIST", "/NC"}, disk, drive);
    if (f.seconds < no_check.seconds) no_check = f;
    f = Best(1, {"/usr/bin/find", disk + "/e", "-type", "f", "-printf", "%s %t %p\\n"}, disk);
    if (f.seconds < find.seconds) find = f;
  }
  std::printf("/LIST with the disk check on %ld files: %.3f s (/NC on the same board: %.3f s)\n",
              checked, with_check.seconds, no_check.seconds);
  std::printf("  find -printf of the same files: %.3f s; whole run ratio %.2f, check alone ratio %.2f\n",
              find.seconds, with_check.seconds / find.seconds,
              (with_check.seconds - no_check.seconds) / find.seconds);
  if (keep) {
    std::printf("boards kept in %s\n", scratch.c_str());
  } else {
    std::filesystem::remove_all(scratch);
  }
  return 0;
}
