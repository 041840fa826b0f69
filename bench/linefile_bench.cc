// Line-file and Env costs against baselines measured in the same run:
//  - reading a DIR-sized text file line by line (FREADLINE until FEOF) against
//    reading the same bytes in 64 KB blocks and finding the line ends;
//  - FCOPY against cp;
//  - finding every file of a directory by a name in the wrong case, for two
//    directory sizes, against stat() under the right name (the cost per file
//    must stay flat as the directory grows).
// Usage: linefile_bench [scratch directory]   (default $TMPDIR or /tmp)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "linefile/linefile.h"
#include "platform/env.h"

namespace {

using quorvel::linefile::FCLOSE;
using quorvel::linefile::FCOPY;
using quorvel::linefile::FEOF;
using quorvel::linefile::FOPEN;
using quorvel::linefile::FREADLINE;

// Seconds from a monotonic clock whose zero point is arbitrary, so only the difference of two
// calls means anything.
double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Ends the whole program if the file can't be opened or is written short, so no timing runs on
// incomplete input. Empty bytes are valid: zero written equals zero asked, and an empty file
// remains.
void WriteBytes(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
    std::perror(path.c_str());
    std::exit(1);
  }
  std::fclose(f);
}

void LineReading(const std::string& dir) {
  std::string text;
  int lines = 0;
  while (text.size() < (16u << 20)) {
    char line[128];
    int n = std::snprintf(line, sizeof line, "FILE%05d.ZIP   123456  03-05-93  A description of file %d\r\n",
                          lines % 100000, lines);
    text.append(line, static_cast<size_t>(n));
    ++lines;
  }
  std::string path = dir + "/dirlist.txt";
  WriteBytes(path, text);

  double t0 = Now();
  int fd = ::open(path.c_str(), O_RDONLY);
  std::vector<char> block(65536);
  long ends = 0;
  for (ssize_t got; (got = ::read(fd, block.data(), block.size())) > 0;) {
    // The length passed is what is left of the bytes read, not of the buffer, whose tail may hold
    // older data. After a newline in the last byte, p equals the end, the length is 0 and the
    // search stops. Counting only newlines means a line split across two blocks still counts once.
    for (const char* p = block.data(); (p = static_cast<const char*>(std::memchr(p, '\n', block.data() + got - p)));
         ++p) {
      ++ends;
    }
  }
  ::close(fd);
  double base = Now() - t0;

  t0 = Now();
  quorvel::runtime::Handle h = FOPEN(path, 0);
  long read_lines = 0;
  size_t bytes = 0;
  while (!FEOF(h)) {
    bytes += FREADLINE(h).size();
    ++read_lines;
  }
  FCLOSE(h);
  double ours = Now() - t0;
  std::printf("read lines: %ld lines, %.1f MB: FREADLINE+FEOF %.3f s (%.2f us/line), "
              "64 KB blocks %.3f s; ratio %.1f (%ld line ends, %zu text bytes)\n",
              read_lines, text.size() / 1e6, ours, ours / read_lines * 1e6, base, ours / base, ends,
              bytes);
  std::filesystem::remove(path);
}

void Copy(const std::string& dir) {
  std::string src = dir + "/copy-src.bin", dst = dir + "/copy-dst.bin", dst2 = dir + "/copy-cp.bin";
  std::string data(64u << 20, 'x');
  // The step is one more than 4096, so the changed byte moves along by one from block to block,
  // and its value does too: offset 4097 gets 1, offset 8194 gets 2.
  for (size_t i = 0; i < data.size(); i += 4097) data[i] = static_cast<char>(i);
  WriteBytes(src, data);
  double t0 = Now();
  int32_t copied = FCOPY(src, dst);
  double ours = Now() - t0;
  // This time includes starting a shell and the cp process, which FCOPY's does not.
  t0 = Now();
  std::string cmd = "cp '" + src + "' '" + dst2 + "'";
  if (std::system(cmd.c_str()) != 0) std::printf("cp failed\n");
  double cp = Now() - t0;
  std::printf("copy 64 MB: FCOPY %.3f s (%d bytes), cp %.3f s; ratio %.2f\n", ours, copied, cp, ours / cp);
  for (const std::string& p : {src, dst, dst2}) std::filesystem::remove(p);
}

void Lookup(const std::string& dir, int n) {
  std::string sub = dir + "/lookup-" + std::to_string(n);
  std::filesystem::create_directories(sub);
  for (int i = 0; i < n; ++i) WriteBytes(sub + "/file" + std::to_string(i) + ".zip", "");
  double t0 = Now();
  struct stat st;
  int found = 0;
  for (int i = 0; i < n; ++i) {
    found += ::stat((sub + "/file" + std::to_string(i) + ".zip").c_str(), &st) == 0;
  }
  double base = Now() - t0;
  // Made before the clock restarts, so its construction is not timed, and made anew in each call,
  // so the two directory sizes don't share an Env.
  std::unique_ptr<quorvel::runtime::Env> env = quorvel::runtime::NewPosixEnv();
  t0 = Now();
  int ours_found = 0;
  for (int i = 0; i < n; ++i) {
    // Only the file name changes case; the directory part stays as created.
    ours_found += env->FileExists(sub + "/FILE" + std::to_string(i) + ".ZIP");
  }
  double ours = Now() - t0;
  std::printf("wrong-case lookup of all %d files: %.3f s (%.2f us/file), stat by right name %.3f s "
              "(%.2f us/file); ratio %.1f; found %d/%d\n",
              n, ours, ours / n * 1e6, base, base / n * 1e6, ours / base, ours_found, found);
  std::filesystem::remove_all(sub);
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  // An argument wins over TMPDIR, and an empty TMPDIR counts as unset.
  std::string dir = argc > 1 ? argv[1] : (tmp && *tmp ? tmp : "/tmp");
  // The process id keeps simultaneous runs apart, and the final remove_all deletes only this
  // subdirectory, not the caller's directory.
  dir += "/linefile-bench-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  LineReading(dir);
  Copy(dir);
  Lookup(dir, 2000);
  Lookup(dir, 20000);
  std::filesystem::remove_all(dir);
}
