// /XSQZ on a large board: a generated QVEXT.TXT (records of 150 to 250
// bytes, every tenth one deleted), squeezed by the real program with and
// without /SPEED, against cp of the same file in the same run; the peak
// memory of the program.
//
//   squeeze_bench [directory] [records]
//
// Without a record count it runs 200,000 and 1,000,000 records (about 40 and
// 200 MB). The directory (default: a fresh one under $TMPDIR or /tmp) should
// be on the disk the board lives on. The program is timed, not the squeeze
// inside this process: the old files are freed in the background, and the
// program ends only when that is done.
//
// What the squeeze must do to the disk: read QVEXT.TXT, write two files of
// the kept bytes (the new text and QVEXT.BAK), flush the new text, and
// replace the old QVEXT.TXT, whose blocks the file system then frees (on a
// disk mounted with discard that is a wait for the device); the new text is
// written over the last run's QVEXT.BAK, whose blocks are on disk already.
// So there are three baselines, each of cp of the same QVEXT.TXT, each
// printed with what it does:
//   cp + fsync               one new file, flushed (the figure of the issue);
//   2 cp + fsync             two new files, one flushed: as many files
//                            written as the squeeze writes;
//   2 cp over old + fsync    the same over two existing files on disk of the
//                            sizes the squeeze replaces: as many files
//                            written and replaced as the squeeze.
// Before every timed step everything written so far is flushed (sync), the
// board's old QVEXT.TXT and QVEXT.BAK are on disk as after a night's rest,
// and the baselines and the squeezes take turns; best and median of the runs.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_board.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRuns = 5;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "squeeze_bench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

// Records of 150 to 250 bytes, every tenth one marked deleted; returns the
// number of bytes written and the number kept in *kept.
long long Generate(const std::string& path, long records, long long* kept) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) Die(path);
  std::string line;
  unsigned seed = 12345;
  long long bytes = 0;
  *kept = 0;
  for (long i = 0; i < records; ++i) {
    char head[32];
    std::snprintf(head, sizeof head, "?F%07ld.ZIP?", i);
    line = head;
    if (i % 10 == 3) line += "&DELETE ";
    seed = seed * 1103515245u + 12345u;
    size_t len = 150 + (seed >> 16) % 101;
    while (line.size() < len - 2) line += "A tool that sorts lines in place. ";
    line.resize(len - 2);
    line += "\r\n";
    if (std::fwrite(line.data(), 1, line.size(), f) != line.size()) Die(path);
    bytes += static_cast<long long>(line.size());
    if (i % 10 != 3) *kept += static_cast<long long>(line.size());
  }
  if (std::fclose(f) != 0) Die(path);
  return bytes;
}

void Run(const std::string& command) {
  if (std::system(command.c_str()) != 0) Die(command);
}

std::string Quote(const std::string& path) { return "'" + path + "'"; }

void Cp(const std::string& from, const std::string& to) {
  Run("cp " + Quote(from) + " " + Quote(to));
}

void FsyncFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0 || ::fsync(fd) != 0) Die(path);
  ::close(fd);
}

// A file of n bytes, on disk.
void MakeOnDisk(const std::string& path, const std::string& source, long long n) {
  Cp(source, path);
  if (::truncate(path.c_str(), n) != 0) Die(path);
  FsyncFile(path);
}

long long FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// User and system seconds of the children waited for so far.
double ChildrenCpu() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Samples {
  std::vector<double> secs;
  std::vector<double> cpu;
  double BestCpu() const { return *std::min_element(cpu.begin(), cpu.end()); }
  double Best() const { return *std::min_element(secs.begin(), secs.end()); }
  double Median() const {
    std::vector<double> s = secs;
    std::sort(s.begin(), s.end());
    return s.size() % 2 ? s[s.size() / 2] : (s[s.size() / 2 - 1] + s[s.size() / 2]) / 2;
  }
};

// The real program, run in dir; its peak resident memory in KB.
long RunBinary(const std::string& bin, const std::string& dir, const char* arg2, double* secs) {
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) _exit(127);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    if (arg2 != nullptr) {
      ::execl(bin.c_str(), bin.c_str(), "/XSQZ", arg2, static_cast<char*>(nullptr));
    } else {
      ::execl(bin.c_str(), bin.c_str(), "/XSQZ", static_cast<char*>(nullptr));
    }
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) < 0) Die("wait4");
  *secs = Seconds(t0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "squeeze_bench: %s /XSQZ failed (status %d)\n", bin.c_str(), status);
    std::exit(1);
  }
  return ru.ru_maxrss;
}

// The quorvel executable beside the benchmark's directory in the build tree.
std::string ProgramPath() {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  self[n] = '\0';
  std::string bin(self);
  bin = bin.substr(0, bin.rfind('/'));
  bin = bin.substr(0, bin.rfind('/')) + "/quorvel";
  struct stat st;
  return ::stat(bin.c_str(), &st) == 0 ? bin : "";
}

void Bench(const std::string& dir, long records, const std::string& bin) {
  const std::string orig = dir + "/QVEXT.ORG";
  const std::string text = dir + "/QVEXT.TXT";
  const std::string bak = dir + "/QVEXT.BAK";
  const std::string new1 = dir + "/COPY1.TXT", new2 = dir + "/COPY2.TXT";

  long long kept = 0;
  const long long bytes = Generate(orig, records, &kept);
  std::printf(
      "\nQVEXT.TXT: %ld records, %lld bytes, every tenth one deleted (%lld bytes kept), in %s\n",
      records, bytes, kept, dir.c_str());

  long rss = 0;
  auto squeeze = [&](const char* arg) {
    double secs = 0;
    rss = std::max(rss, RunBinary(bin, dir, arg, &secs));
  };
  // The board as the squeeze finds it: the text, and the backup of an
  // earlier squeeze, both on disk.
  auto prepare_board = [&] {
    Cp(orig, text);
    FsyncFile(text);
    if (FileSize(bak) < 0) MakeOnDisk(bak, orig, kept);
    FsyncFile(bak);
  };
  prepare_board();
  squeeze("/SPEED");  // warms the cache
  if (FileSize(text) != kept || FileSize(bak) != kept) Die("the squeeze wrote the wrong size");

  struct Step {
    const char* name;
    const char* what;
    std::function<void()> prepare;
    std::function<void()> timed;
    Samples s;
  };
  std::vector<Step> steps;
  steps.push_back({"cp + fsync",
                   "one new file, flushed",
                   [&] { std::remove(new1.c_str()); },
                   [&] {
                     Cp(orig, new1);
                     FsyncFile(new1);
                   },
                   {}});
  steps.push_back({"2 cp + fsync",
                   "two new files, one flushed: as many files as the squeeze writes",
                   [&] {
                     std::remove(new1.c_str());
                     std::remove(new2.c_str());
                   },
                   [&] {
                     Cp(orig, new1);
                     Cp(orig, new2);
                     FsyncFile(new1);
                   },
                   {}});
  steps.push_back({"2 cp over old + fsync",
                   "the same over two old files on disk: the files the squeeze writes and replaces",
                   [&] {
                     MakeOnDisk(new1, orig, bytes);  // as the old QVEXT.TXT
                     MakeOnDisk(new2, orig, kept);   // as the old QVEXT.BAK
                   },
                   [&] {
                     Cp(orig, new1);
                     Cp(orig, new2);
                     FsyncFile(new1);
                   },
                   {}});
  steps.push_back({"quorvel /XSQZ /SPEED", "", prepare_board, [&] { squeeze("/SPEED"); }, {}});
  steps.push_back({"quorvel /XSQZ", "", prepare_board, [&] { squeeze(nullptr); }, {}});
  for (int i = 0; i < kRuns; ++i) {
    for (Step& st : steps) {
      st.prepare();
      ::sync();
      const double c0 = ChildrenCpu();
      auto t0 = Clock::now();
      st.timed();
      st.s.secs.push_back(Seconds(t0));
      st.s.cpu.push_back(ChildrenCpu() - c0);
    }
  }
  std::remove(new1.c_str());
  std::remove(new2.c_str());

  std::printf("baselines, cp of the same %lld bytes (best / median of %d):\n", bytes, kRuns);
  for (size_t k = 0; k < 3; ++k) {
    std::printf("  %-22s %7.3f / %7.3f s  (cpu %.3f s)  %s\n", steps[k].name, steps[k].s.Best(),
                steps[k].s.Median(), steps[k].s.BestCpu(), steps[k].what);
  }
  std::printf(
      "the program, best / median of %d, and the ratios (best to best / median to median):\n",
      kRuns);
  for (size_t k = 3; k < steps.size(); ++k) {
    const Samples& s = steps[k].s;
    std::printf(
        "  %-22s %7.3f / %7.3f s  = %.2f / %.2f x cp + fsync, %.2f / %.2f x 2 cp + fsync,"
        " %.2f / %.2f x 2 cp over old + fsync\n",
        steps[k].name, s.Best(), s.Median(), s.Best() / steps[0].s.Best(),
        s.Median() / steps[0].s.Median(), s.Best() / steps[1].s.Best(),
        s.Median() / steps[1].s.Median(), s.Best() / steps[2].s.Best(),
        s.Median() / steps[2].s.Median());
  }
  // On a loaded machine the processor time, which waits do not count, says
  // more than the wall time: the least of the runs, the program's
  // background closes included.
  std::printf(
      "  processor time, least of %d: /XSQZ /SPEED %.3f s, /XSQZ %.3f s = %.2f / %.2f x cp + fsync,"
      " %.2f / %.2f x 2 cp + fsync\n",
      kRuns, steps[3].s.BestCpu(), steps[4].s.BestCpu(),
      steps[3].s.BestCpu() / steps[0].s.BestCpu(), steps[4].s.BestCpu() / steps[0].s.BestCpu(),
      steps[3].s.BestCpu() / steps[1].s.BestCpu(), steps[4].s.BestCpu() / steps[1].s.BestCpu());
  std::printf("  peak memory of the program: %ld KB\n", rss);
  std::remove(text.c_str());
  std::remove(bak.c_str());
  std::remove(orig.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  if (argc > 1) {
    dir = argv[1];
  } else {
    dir = quorvel::bench::MakeScratchDir(quorvel::bench::TempBase(), "squeeze_bench");
  }
  std::vector<long> sizes = {200000, 1000000};
  if (argc > 2) sizes = {std::atol(argv[2])};
  const std::string bin = ProgramPath();
  if (bin.empty()) Die("quorvel not found beside the benchmarks");
  for (long records : sizes) Bench(dir, records, bin);
  if (argc <= 1) Run("rm -rf " + Quote(dir));
  return 0;
}
