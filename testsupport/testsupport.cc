// Test helpers; see testsupport.h.
#include "testsupport/testsupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

// Gives tests scratch directories, whole-file reads and writes, settable file times, and child
// processes whose output is captured. Run builds the child's arguments and environment, forks, and
// joins the child's standard streams to pipes. DrainPipes then moves input and output until the
// pipes are finished, and only after that is the child waited for and its status turned into an
// exit code. Shell is Run with /bin/sh in front. Failures of the helpers' own setup go to the
// current test through gtest.
extern char** environ;

namespace quorvel::testing {

TempDir::TempDir() : TempDir(false) {}

TempDir::TempDir(bool in_memory) {
  const char* base = std::getenv("TMPDIR");
  // Takes precedence over TMPDIR, but only where the directory exists and is writable; otherwise
  // the choice above stands.
  if (in_memory && access("/dev/shm", W_OK) == 0) base = "/dev/shm";
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/quorvel-test-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
  }
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // Files made read-only by a test must not keep the directory alive.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  // ASSERT returns from this helper only; the calling test goes on unless it checks for the
  // failure itself.
  ASSERT_TRUE(f.good()) << "cannot write " << path;
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f.good()) {
    ADD_FAILURE() << "cannot read " << path;
    return "";
  }
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

void SetMTime(const std::string& path, int year, int month, int day, int hour, int minute,
              int second) {
  struct tm tm = {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // Lets mktime work out whether daylight saving time applies on that date.
  tm.tm_isdst = -1;
  time_t t = mktime(&tm);
  struct timespec ts[2];
  ts[0].tv_sec = t;
  ts[0].tv_nsec = 0;
  // The access time is set to the same moment.
  ts[1] = ts[0];
  ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), ts, 0)) << path;
}

namespace {

// Serves all the pipes from one poll loop: handling them in turn could deadlock, with the child
// blocked on a full error pipe while this side waits for its output. in_fd is -1 when there is no
// input.
void DrainPipes(int out_fd, int err_fd, const std::string& input, int in_fd, RunResult* r) {
  size_t written = 0;
  if (in_fd >= 0 && input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  bool out_open = true, err_open = true;
  while (out_open || err_open || in_fd >= 0) {
    struct pollfd fds[3];
    int n = 0;
    // Positions in fds, which holds just the pipes still open; -1 marks one not polled this round.
    int oi = -1, ei = -1, ii = -1;
    if (out_open) { fds[n] = {out_fd, POLLIN, 0}; oi = n++; }
    if (err_open) { fds[n] = {err_fd, POLLIN, 0}; ei = n++; }
    if (in_fd >= 0) { fds[n] = {in_fd, POLLOUT, 0}; ii = n++; }
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    char buf[65536];
    auto pump = [&](int idx, int fd, bool* open, std::string* dst) {
      // POLLHUP can arrive with data still unread, so reading goes on until read returns 0.
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got <= 0) {
        *open = false;
      } else {
        dst->append(buf, static_cast<size_t>(got));
      }
    };
    pump(oi, out_fd, &out_open, &r->out);
    pump(ei, err_fd, &err_open, &r->err);
    if (ii >= 0 && (fds[ii].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(in_fd, input.data() + written, input.size() - written);
      if (w <= 0) {
        // Gives up on the rest of the input, so that the close below still happens.
        written = input.size();
      } else {
        written += static_cast<size_t>(w);
      }
      // Closing the write end is what gives the child end of file on its stdin.
      if (written >= input.size()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
  }
}

}  // namespace

RunResult Run(const std::vector<std::string>& argv, const std::string& cwd,
              const std::map<std::string, std::string>& env, const std::string& input) {
  RunResult r;
  int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1};
  if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) {
    ADD_FAILURE() << "pipe failed";
    return r;
  }
  if (!input.empty() && ::pipe(in_pipe) != 0) {
    ADD_FAILURE() << "pipe failed";
    return r;
  }
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // Cut at the first '=', so "A=b=c" has the key "A". Inherited entries that env replaces are
    // left out, leaving the child one value for each.
    std::string key = kv.substr(0, kv.find('='));
    if (env.count(key) == 0) envs.push_back(kv);
  }
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  // Taken once envs is complete: growing it could move the strings and leave these pointers
  // dangling.
  for (const auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid == 0) {
    if (in_pipe[0] >= 0) {
      ::dup2(in_pipe[0], 0);
    } else {
      int devnull = ::open("/dev/null", O_RDONLY);
      ::dup2(devnull, 0);
    }
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    // The child must not keep its copy of the input's write end, or its stdin would never reach
    // end of file. Descriptors 0 to 2 stay, being its standard streams.
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], in_pipe[0], in_pipe[1]}) {
      if (fd > 2) ::close(fd);
    }
    // Changes directory in the child alone. A failure here shows up as exit code 126, a failed
    // exec as 127; _exit skips the exit handlers and stdio buffers copied from the test process.
    if (::chdir(cwd.c_str()) != 0) _exit(126);
    ::execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (in_pipe[0] >= 0) ::close(in_pipe[0]);
  // Comes before waitpid, since a child with more output than a pipe holds cannot exit until
  // someone reads it.
  DrainPipes(out_pipe[0], err_pipe[0], input, in_pipe[1], &r);
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    r.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // A child killed by SIGKILL (9) gives 137.
    r.exit_code = 128 + WTERMSIG(status);
  }
  return r;
}

RunResult Shell(const std::string& command, const std::string& cwd) {
  // The command is one argument, so the shell does the splitting, quoting and expansion.
  return Run({"/bin/sh", "-c", command}, cwd);
}

}  // namespace quorvel::testing
