// /XSQZ on a large board: a generated QVEXT.TXT of 1,000,000 records (about
// 200 MB, every tenth one deleted), squeezed with and without /SPEED, against
// cp of the same file in the same run; the peak memory of the real program.
//
//   squeeze_bench [directory] [records] [block size]
//
// The directory (default: a fresh one under $TMPDIR or /tmp) should be on the
// disk the board lives on: the squeeze flushes the new text to disk before
// it renames it, cp does not, so "cp + fsync" is printed as well.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console/console.h"
#include "session/session.h"
#include "squeeze/squeeze_run.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "squeeze_bench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

// A screen nobody looks at.
class NoTerminal : public quorvel::runtime::Terminal {
 public:
  bool IsTerminal() const override { return false; }
  bool InputIsTerminal() const override { return false; }
  void Write(std::string_view) override {}
  bool WaitKey(double) override { return false; }
};

// Records of 150 to 250 bytes, every tenth one marked deleted; returns the
// number of bytes written.
long long Generate(const std::string& path, long records) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) Die(path);
  std::string line;
  unsigned seed = 12345;
  long long bytes = 0;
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
  }
  if (std::fclose(f) != 0) Die(path);
  return bytes;
}

void Run(const std::string& command) {
  if (std::system(command.c_str()) != 0) Die(command);
}

void FsyncFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0 || ::fsync(fd) != 0) Die(path);
  ::close(fd);
}

double CpuSeconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

long MaxRssKb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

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

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  if (argc > 1) {
    dir = argv[1];
  } else {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/squeeze_bench.XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) Die(tmpl);
    dir = tmpl;
  }
  long records = argc > 2 ? std::atol(argv[2]) : 1000000;
  size_t block = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : quorvel::squeeze::kDefaultBlock;
  const std::string orig = dir + "/QVEXT.ORG";
  const std::string text = dir + "/QVEXT.TXT";
  const std::string copy = dir + "/COPY.TXT";

  long long bytes = Generate(orig, records);
  std::printf("QVEXT.TXT: %ld records, %lld bytes, every tenth one deleted, in %s\n", records, bytes,
              dir.c_str());

  // Warm the cache, then the best of three of each baseline.
  Run("cp '" + orig + "' '" + copy + "'");
  double cp = 1e9, cp_sync = 1e9, cp_cpu = 1e9;
  for (int i = 0; i < 3; ++i) {
    std::remove(copy.c_str());
    auto t0 = Clock::now();
    double c0 = CpuSeconds(RUSAGE_CHILDREN);
    Run("cp '" + orig + "' '" + copy + "'");
    cp = std::min(cp, Seconds(t0));
    cp_cpu = std::min(cp_cpu, CpuSeconds(RUSAGE_CHILDREN) - c0);
    FsyncFile(copy);
    std::remove(copy.c_str());
    t0 = Clock::now();
    Run("cp '" + orig + "' '" + copy + "'");
    FsyncFile(copy);
    cp_sync = std::min(cp_sync, Seconds(t0));
  }
  // The squeeze's own share of I/O at the least: two copies over files that
  // exist (QVEXT.BAK, then the new text), the second one flushed to disk.
  const std::string copy2 = dir + "/COPY2.TXT";
  Run("cp '" + orig + "' '" + copy + "'");
  Run("cp '" + orig + "' '" + copy2 + "'");
  double floor = 1e9;
  for (int i = 0; i < 3; ++i) {
    auto t0 = Clock::now();
    Run("cp '" + orig + "' '" + copy + "'");
    Run("cp '" + copy + "' '" + copy2 + "'");
    FsyncFile(copy2);
    floor = std::min(floor, Seconds(t0));
  }
  std::remove(copy.c_str());
  std::remove(copy2.c_str());
  std::printf("cp:                        %8.3f s  (cpu %.3f s)\n", cp, cp_cpu);
  std::printf("cp + fsync:                %8.3f s  (the flush alone %.3f s = %.2f x cp)\n", cp_sync,
              cp_sync - cp, (cp_sync - cp) / cp);
  std::printf("cp, cp again + fsync:      %8.3f s  (two copies over existing files, one flushed)\n", floor);

  if (::chdir(dir.c_str()) != 0) Die(dir);
  NoTerminal term;
  quorvel::runtime::Console con(&term);
  quorvel::runtime::SetTheConsole(&con);
  const long rss_before = MaxRssKb();
  for (bool speed : {true, false}) {
    double best = 1e9, best_cpu = 1e9;
    for (int i = 0; i < 3; ++i) {
      Run("cp '" + orig + "' '" + text + "'");
      FsyncFile(text);
      quorvel::squeeze::SqueezeOptions opt;
      opt.speed = speed;
      opt.block = block;
      auto t0 = Clock::now();
      double c0 = CpuSeconds(RUSAGE_SELF);
      if (!quorvel::squeeze::RunSqueeze(opt)) {
        std::fprintf(stderr, "squeeze_bench: the squeeze failed: %s\n", con.RowText(24).c_str());
        return 1;
      }
      best = std::min(best, Seconds(t0));
      best_cpu = std::min(best_cpu, CpuSeconds(RUSAGE_SELF) - c0);
    }
    std::printf("squeeze %-9s in-process %8.3f s  = %.2f x cp, %.2f x cp + fsync, %.2f x two copies"
                "  (cpu %.3f s = %.2f x cp)\n",
                speed ? "/SPEED" : "(count)", best, best / cp, best / cp_sync, best / floor, best_cpu,
                best_cpu / cp_cpu);
  }
  std::printf("in-process peak memory growth: %ld KB\n", MaxRssKb() - rss_before);
  quorvel::runtime::SetTheConsole(nullptr);

  // The real program beside the benchmark's directory in the build tree.
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    self[n] = '\0';
    std::string bin = std::string(self);
    bin = bin.substr(0, bin.rfind('/'));
    bin = bin.substr(0, bin.rfind('/')) + "/quorvel";
    struct stat st;
    if (::stat(bin.c_str(), &st) == 0) {
      for (const char* arg : {"/SPEED", static_cast<const char*>(nullptr)}) {
        Run("cp '" + orig + "' '" + text + "'");
        FsyncFile(text);
        double secs = 0;
        long rss = RunBinary(bin, dir, arg, &secs);
        std::printf("quorvel /XSQZ %-7s       %8.3f s  = %.2f x cp, peak memory %ld KB\n", arg ? arg : "",
                    secs, secs / cp, rss);
      }
    }
  }
  if (argc <= 1) Run("rm -rf '" + dir + "'");
  return 0;
}
