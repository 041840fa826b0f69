// Test helpers: temporary directories, files, and running the real binaries.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace quorvel::testing {

// A fresh directory under $TMPDIR, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  // in_memory: under /dev/shm when there is one (syncs there cost nothing,
  // for tests that run the program many times over).
  explicit TempDir(bool in_memory);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Whole-file helpers; failures fail the current test.
void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);
// Sets a file's modification time (local time).
void SetMTime(const std::string& path, int year, int month, int day, int hour = 12, int minute = 0,
              int second = 0);

struct RunResult {
  int exit_code = -1;  // 128 + signal when killed
  std::string out;     // standard output
  std::string err;     // standard error
};

// Runs argv[0] with argv in directory cwd; extra environment entries are
// added to (or replace) the test's own; stdin is /dev/null unless input given.
RunResult Run(const std::vector<std::string>& argv, const std::string& cwd,
              const std::map<std::string, std::string>& env = {}, const std::string& input = "");

// Runs a shell command line (sh -c) in cwd.
RunResult Shell(const std::string& command, const std::string& cwd = ".");

}  // namespace quorvel::testing
