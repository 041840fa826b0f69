// The POSIX Env: DOS file services, DOS names and whole files over Linux.
//
// DOS handles are slots of a table over file descriptors. Each slot keeps
// its access (so a write on a read handle fails as on DOS) and its own file
// position, used with pread/pwrite: moving the position is arithmetic, and
// the line reader's "one read, one move back" costs a single system call.
// Small reads (a line at a time) are served from a read-ahead block of the
// handle, so that a file read line by line costs one system call per block
// rather than one per line. The block is dropped whenever this process
// writes to that file (through any handle or a RandomFile), cuts it or
// creates a file over it, so a handle never reads bytes older than this
// process's own last write; another program's change to bytes a block
// already holds is seen when the block is read again. Inside such a block
// the size of the file is the one it had when the block was read; at the
// block's end or the file's, it is asked again.
//
// DOS names are resolved to host paths by drive mapping (see env.h), then
// component by component: a component found as written is used as written;
// otherwise the directory's cached listing (lower-cased name -> name on
// disk) supplies a match ignoring ASCII case. The listing of a directory is
// read once and updated by what this Env creates or removes there, so
// resolving every file of a directory of N files costs O(N) in all.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "platform/env.h"

#include "basics/ascii.h"
#include "platform/signals.h"

namespace quorvel::runtime {
namespace {

// The files some handle holds a read-ahead block of, each with a count of
// this process's changes to its contents: a block is good only while the
// count is what it was when the block was read. Few files are read line by
// line at a time, so a short list does.
struct AheadFile {
  dev_t dev;
  ino_t ino;
  uint64_t changes;
  int holders;
};
std::vector<AheadFile> g_ahead_files;

AheadFile* FindAheadFile(dev_t dev, ino_t ino) {
  for (AheadFile& a : g_ahead_files) {
    if (a.dev == dev && a.ino == ino) return &a;
  }
  return nullptr;
}

void NoteContentChange(dev_t dev, ino_t ino) {
  if (AheadFile* a = FindAheadFile(dev, ino)) ++a->changes;
}

// Closes fd (after dropping its file's cached pages, with forget) on a
// thread of its own, which the process does not wait for: the last close of
// a big deleted file frees its blocks before it returns, and on a disk that
// discards freed blocks that is a wait for the device. Every signal is
// blocked on that thread, so the handlers still run on the main thread
// only; a close under way is finished by the kernel before the process ends.
void Behind(int fd, bool forget) {
  auto work = [fd, forget] {
    if (forget) ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  };
  try {
    StartQuietThread(work).detach();
  } catch (const std::system_error&) {
    work();  // no thread to be had: done here, and waited for
  }
}

// Reads and writes blocks of one descriptor on a thread of its own, in the
// order they were handed over, while the caller goes on (DosReadAhead,
// DosWriteBehind). Signals are blocked on the thread, as for Behind. Without
// a thread to be had, each block is read or written at once.
class BehindIo {
 public:
  explicit BehindIo(int fd) : fd_(fd) {
    try {
      thread_ = StartQuietThread([this] { Work(); });
    } catch (const std::system_error&) {
    }
  }
  ~BehindIo() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    more_.notify_one();
    if (thread_.joinable()) thread_.join();
  }
  BehindIo(const BehindIo&) = delete;
  BehindIo& operator=(const BehindIo&) = delete;

  // False when this or an earlier write failed.
  bool Write(const char* data, size_t n, int64_t offset, bool writeback) {
    return Submit({data, nullptr, n, offset, writeback});
  }
  void Read(char* into, size_t n, int64_t offset) { Submit({nullptr, into, n, offset, false}); }
  // Until at most max_pending reads and writes are still to come; false
  // when a write failed (all of them are then done with).
  bool Wait(size_t max_pending) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!jobs_.empty()) more_.notify_one();  // writes held back, below
    done_.wait(lock, [&] { return failed_ || jobs_.size() + busy_ <= max_pending; });
    if (failed_) done_.wait(lock, [&] { return jobs_.empty() && busy_ == 0; });
    return !failed_;
  }
  // The count of the oldest read not taken yet, once it is done (-1: none
  // was started, or it failed), and in *asked what it asked for.
  int64_t TakeRead(size_t* asked) {
    std::unique_lock<std::mutex> lock(mu_);
    if (reads_out_ == 0) return -1;
    if (!jobs_.empty()) more_.notify_one();
    done_.wait(lock, [&] { return !reads_.empty(); });
    const auto [got, n] = reads_.front();
    reads_.pop_front();
    --reads_out_;
    *asked = n;
    return got;
  }

 private:
  struct Job {
    const char* data;  // a write
    char* into;        // a read
    size_t n;
    int64_t offset;
    bool writeback;
  };
  bool Submit(const Job& job) {
    if (!thread_.joinable()) {
      Done(job, Run(job));
      return !failed_;
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (job.into != nullptr) ++reads_out_;
    if (failed_ && job.into == nullptr) return false;
    jobs_.push_back(job);
    // Waking a sleeping thread costs several microseconds: a write waits
    // for the next one (or for a Wait) and the two are written together.
    if (job.into != nullptr || jobs_.size() >= 2) more_.notify_one();
    return true;
  }
  // What a job came to: the count read, or for a write 0 (done) or -1.
  int64_t Run(const Job& job) const {
    if (job.into != nullptr) {
      size_t got = 0;
      while (got < job.n) {
        const ssize_t r = ::pread(fd_, job.into + got, job.n - got, job.offset + static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && got == 0) return -1;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
      }
      return static_cast<int64_t>(got);
    }
    if (failed_) return -1;
    size_t done = 0;
    while (done < job.n) {
      const ssize_t r = ::pwrite(fd_, job.data + done, job.n - done, job.offset + static_cast<off_t>(done));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return -1;  // an error, or the disk is full
      done += static_cast<size_t>(r);
    }
    if (job.writeback) ::sync_file_range(fd_, job.offset, static_cast<off_t>(job.n), SYNC_FILE_RANGE_WRITE);
    return 0;
  }
  // Under the lock (or without a thread).
  void Done(const Job& job, int64_t result) {
    if (job.into != nullptr) {
      if (!thread_.joinable()) ++reads_out_;
      reads_.emplace_back(result, job.n);
    } else if (result < 0) {
      failed_ = true;
    }
  }
  void Work() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      more_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      const Job job = jobs_.front();
      jobs_.pop_front();
      busy_ = 1;
      lock.unlock();
      const int64_t result = Run(job);
      lock.lock();
      Done(job, result);
      busy_ = 0;
      done_.notify_all();
    }
  }

  const int fd_;
  std::mutex mu_;
  std::condition_variable more_, done_;
  std::deque<Job> jobs_;
  std::deque<std::pair<int64_t, size_t>> reads_;  // reads done and not taken: count, asked
  size_t reads_out_ = 0;       // reads started and not taken
  size_t busy_ = 0;
  bool failed_ = false;
  bool stop_ = false;
  std::thread thread_;
};

constexpr Handle kFirstHandle = 5;
constexpr int64_t kMaxPosition = INT32_MAX;
constexpr mode_t kWriteBits = S_IWUSR | S_IWGRP | S_IWOTH;

std::vector<std::string>& StoredArguments() {
  static std::vector<std::string> args;
  return args;
}

bool IsSep(char c) { return c == '\\' || c == '/'; }

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string JoinPath(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string ParentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

std::string_view BaseOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
}

// True when path is dir or lies below it (both absolute and normalized).
bool Contains(const std::string& dir, const std::string& path) {
  if (dir == "/") return !path.empty() && path[0] == '/';
  return path.size() >= dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         (path.size() == dir.size() || path[dir.size()] == '/');
}

// Drops "." and empty components and applies ".." lexically; path absolute.
std::string NormalizeAbsolute(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (std::string_view p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

bool CurrentHostDir(std::string* out) {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return false;
  *out = buf;
  return true;
}

// name is the file's host path, absolute: a line on standard error must say
// which file it is wherever the run was started.
Status ErrnoStatus(std::string_view name, const char* op) {
  std::string msg = std::string(name) + ": " + op + ": " + std::strerror(errno);
  if (errno == ENOENT) return Status::NotFound(msg);
  return Status::IOError(msg);
}

void SyncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Packs a host time as DOS date and time words in local time.
void PackDosTime(time_t t, uint16_t* date, uint16_t* time) {
  struct tm tm;
  if (::localtime_r(&t, &tm) == nullptr) {
    *date = 0;
    *time = 0;
    return;
  }
  int year = tm.tm_year + 1900;
  *time = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  if (year < 1980 || year > 2107) {
    *date = 0;
  } else {
    *date = static_cast<uint16_t>(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  }
}

// The host time for DOS date and time words; false for a date that is not one.
bool UnpackDosTime(uint16_t date, uint16_t time, time_t* out) {
  if (date == 0) {
    *out = 0;  // 1970: outside the DOS range, so it reads back as "no date"
    return true;
  }
  int day = date & 31, month = (date >> 5) & 15, year = 1980 + (date >> 9);
  int sec = (time & 31) * 2, min = (time >> 5) & 63, hour = time >> 11;
  if (day == 0 || month == 0 || month > 12 || hour > 23 || min > 59 || sec > 59) return false;
  struct tm tm = {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  tm.tm_isdst = -1;
  time_t t = ::mktime(&tm);
  if (t == static_cast<time_t>(-1)) return false;
  *out = t;
  return true;
}

class PosixRandomFile : public RandomFile {
 public:
  PosixRandomFile(int fd, std::string name, const struct stat& st)
      : fd_(fd), name_(std::move(name)), dev_(st.st_dev), ino_(st.st_ino) {}
  ~PosixRandomFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Status ReadAt(uint64_t offset, size_t n, char* buf, size_t* got) override {
    *got = 0;
    if (fd_ < 0) return Closed();
    while (*got < n) {
      ssize_t r = ::pread(fd_, buf + *got, n - *got, static_cast<off_t>(offset + *got));
      if (r < 0) {
        if (errno == EINTR) continue;
        return ErrnoStatus(name_, "read");
      }
      if (r == 0) break;
      *got += static_cast<size_t>(r);
    }
    return Status::OK();
  }

  Status WriteAt(uint64_t offset, const char* buf, size_t n) override {
    if (fd_ < 0) return Closed();
    NoteContentChange(dev_, ino_);
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::pwrite(fd_, buf + done, n - done, static_cast<off_t>(offset + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        return ErrnoStatus(name_, "write");
      }
      if (r == 0) return Status::IOError(name_ + ": write: no space left on device");
      done += static_cast<size_t>(r);
    }
    return Status::OK();
  }

  Status WriteAtv(uint64_t offset, const std::vector<std::string_view>& pieces) override {
    if (fd_ < 0) return Closed();
    NoteContentChange(dev_, ino_);
    std::vector<iovec> iov;
    iov.reserve(pieces.size());
    for (std::string_view p : pieces) {
      if (!p.empty()) iov.push_back({const_cast<char*>(p.data()), p.size()});
    }
    // A short write goes on from the byte it stopped at.
    size_t first = 0;
    while (first < iov.size()) {
      const int count = static_cast<int>(std::min<size_t>(iov.size() - first, IOV_MAX));
      const ssize_t r = ::pwritev(fd_, iov.data() + first, count, static_cast<off_t>(offset));
      if (r < 0) {
        if (errno == EINTR) continue;
        return ErrnoStatus(name_, "write");
      }
      if (r == 0) return Status::IOError(name_ + ": write: no space left on device");
      offset += static_cast<uint64_t>(r);
      size_t left = static_cast<size_t>(r);
      while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
      if (left > 0) {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
      }
    }
    return Status::OK();
  }

  Status Size(uint64_t* size) override {
    if (fd_ < 0) return Closed();
    struct stat st;
    if (::fstat(fd_, &st) != 0) return ErrnoStatus(name_, "stat");
    *size = static_cast<uint64_t>(st.st_size);
    return Status::OK();
  }

  Status Truncate(uint64_t size) override {
    if (fd_ < 0) return Closed();
    NoteContentChange(dev_, ino_);
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return ErrnoStatus(name_, "truncate");
    return Status::OK();
  }

  Status Sync() override {
    if (fd_ < 0) return Closed();
    if (::fsync(fd_) != 0) return ErrnoStatus(name_, "sync");
    return Status::OK();
  }

  Status StartWriteback(uint64_t offset, uint64_t n) override {
    // A hint: where the file system cannot start the writing, Sync still does it all.
    if (fd_ >= 0) {
      (void)::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(n), SYNC_FILE_RANGE_WRITE);
    }
    return Status::OK();
  }

  Status Close() override {
    if (fd_ < 0) return Status::OK();
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return ErrnoStatus(name_, "close");
    return Status::OK();
  }

  const std::string& name() const override { return name_; }

 private:
  Status Closed() const { return Status::IOError(name_ + ": file is closed"); }
  int fd_;
  std::string name_;
  dev_t dev_;
  ino_t ino_;
};

// flock(2) on a descriptor of its own: the lock belongs to that open file,
// so closing it (or the process ending) lets go of it.
class PosixFileLock : public FileLock {
 public:
  explicit PosixFileLock(int fd) : fd_(fd) {}
  ~PosixFileLock() override { ::close(fd_); }

 private:
  int fd_;
};

class PosixDosEnv : public Env {
 public:
  ~PosixDosEnv() override {
    for (OpenFile& f : handles_) {
      if (f.fd < 0) continue;
      DropAhead(&f);
      ::close(f.fd);
    }
  }

  // ---- DOS handle services.

  Handle DosOpen(std::string_view name, int mode) override {
    int access = mode & kAccessMask;
    if (access > kReadWriteAccess) return kNoHandle;
    WrittenPath written;
    if (!Write(name, &written)) return kNoHandle;
    int flags = access == kReadOnlyAccess    ? O_RDONLY
                : access == kWriteOnlyAccess ? O_WRONLY
                                             : O_RDWR;
    // O_NONBLOCK keeps a FIFO from hanging the open; it is refused below.
    flags |= O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    // The name as written is tried first: a file found so is what Resolve
    // would give, and the open needs no stat of the path before it. Only a
    // name missing as written goes through the matching of case.
    int fd = ::open(written.path.c_str(), flags);
    if (fd < 0 && (errno == ENOENT || errno == ENOTDIR) && !written.parts.empty()) {
      std::string path;
      MatchCase(written, &path);
      if (path != written.path) fd = ::open(path.c_str(), flags);
    }
    if (fd < 0) return kNoHandle;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        (access != kReadOnlyAccess && (st.st_mode & kWriteBits) == 0)) {
      ::close(fd);
      return kNoHandle;
    }
    return Register(fd, access, st);
  }

  Handle DosCreate(std::string_view name, int attribute) override {
    std::string path;
    if (!Resolve(name, &path)) return kNoHandle;
    struct stat st;
    bool existed = ::stat(path.c_str(), &st) == 0;
    if (existed && (!S_ISREG(st.st_mode) || (st.st_mode & kWriteBits) == 0)) return kNoHandle;
    bool read_only = (attribute & kReadOnlyAttribute) != 0;
    mode_t perm = read_only ? 0444 : 0666;
    if (existed) NoteContentChange(st.st_dev, st.st_ino);  // cut to nothing
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                    perm);
    if (fd < 0) return kNoHandle;
    if (existed && read_only) ::fchmod(fd, st.st_mode & 07777 & ~kWriteBits);
    if (!existed) NoteCreated(path);
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      return kNoHandle;
    }
    return Register(fd, kReadWriteAccess, st);
  }

  bool DosClose(Handle h) override {
    OpenFile* f = Lookup(h);
    if (f == nullptr) return false;
    const bool written = f->behind == nullptr || f->behind->Wait(0);
    f->behind.reset();
    int fd = f->fd;
    f->fd = -1;
    DropAhead(f);
    return ::close(fd) == 0 && written;
  }

  bool DosCloseBehind(Handle h) override {
    OpenFile* f = Lookup(h);
    if (f == nullptr) return false;
    f->behind.reset();
    int fd = f->fd;
    f->fd = -1;
    DropAhead(f);
    Behind(fd, false);
    return true;
  }

  int32_t DosRead(Handle h, char* buf, int32_t n) override {
    OpenFile* f = Lookup(h);
    if (f == nullptr || f->access == kWriteOnlyAccess || n < 0) return -1;
    if (n <= kSmallRead) {
      AheadFile* a = f->holds_ahead ? FindAheadFile(f->dev, f->ino) : nullptr;
      const bool held = a != nullptr && f->ahead_changes == a->changes && f->pos >= f->ahead_pos &&
                        f->pos + n <= f->ahead_pos + static_cast<int64_t>(f->ahead.size());
      if (!held) {
        if (a == nullptr) {
          a = FindAheadFile(f->dev, f->ino);
          if (a == nullptr) a = &g_ahead_files.emplace_back(AheadFile{f->dev, f->ino, 0, 0});
          ++a->holders;
          f->holds_ahead = true;
        }
        f->ahead.resize(kReadAhead);
        const int32_t filled = ReadFully(f->fd, f->ahead.data(), kReadAhead, f->pos);
        if (filled < 0) {
          f->ahead.clear();
          return -1;
        }
        f->ahead.resize(static_cast<size_t>(filled));
        f->ahead_pos = f->pos;
        f->ahead_changes = a->changes;
        struct stat st;
        f->ahead_size = ::fstat(f->fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
      }
      const int64_t from = f->pos - f->ahead_pos;
      const int32_t got =
          static_cast<int32_t>(std::min<int64_t>(n, static_cast<int64_t>(f->ahead.size()) - from));
      if (got > 0) std::memcpy(buf, f->ahead.data() + from, static_cast<size_t>(got));
      f->pos += got;
      return got;
    }
    const int32_t got = ReadFully(f->fd, buf, n, f->pos);
    if (got < 0) return -1;
    f->pos += got;
    return got;
  }

  int32_t DosWrite(Handle h, const char* buf, int32_t n) override {
    OpenFile* f = Lookup(h);
    if (f == nullptr || f->access == kReadOnlyAccess || n < 0) return -1;
    // Positions are 32-bit: what would go beyond 2^31 - 1 is not written.
    if (n > kMaxPosition - f->pos) n = static_cast<int32_t>(kMaxPosition - f->pos);
    NoteContentChange(f->dev, f->ino);
    int32_t done = 0;
    while (done < n) {
      ssize_t r = ::pwrite(f->fd, buf + done, static_cast<size_t>(n - done), f->pos + done);
      if (r < 0) {
        if (errno == EINTR) continue;
        // A full disk is a short count on DOS, not an error.
        if (done > 0 || errno == ENOSPC || errno == EDQUOT || errno == EFBIG) break;
        return -1;
      }
      if (r == 0) break;
      done += static_cast<int32_t>(r);
    }
    f->pos += done;
    return done;
  }

  // copy_file_range keeps the bytes inside the kernel; where it cannot be
  // used (another file system, an old kernel) the plain copy takes over.
  int32_t DosCopy(Handle from, Handle to, int32_t n) override {
    OpenFile* in = Lookup(from);
    OpenFile* out = Lookup(to);
    if (in == nullptr || out == nullptr || in->access == kWriteOnlyAccess ||
        out->access == kReadOnlyAccess || n < 0) {
      return -1;
    }
    if (n > kMaxPosition - out->pos) n = static_cast<int32_t>(kMaxPosition - out->pos);
    NoteContentChange(out->dev, out->ino);
    int32_t done = 0;
    while (done < n) {
      loff_t off_in = in->pos + done;
      loff_t off_out = out->pos + done;
      ssize_t r = ::copy_file_range(in->fd, &off_in, out->fd, &off_out,
                                    static_cast<size_t>(n - done), 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        if (done == 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                          errno == EOPNOTSUPP || errno == EBADF)) {
          return DosFiles::DosCopy(from, to, n);
        }
        // A full disk is a short count, as for DosWrite.
        if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) break;
        return -1;
      }
      if (r == 0) break;  // the end of from
      done += static_cast<int32_t>(r);
    }
    in->pos += done;
    out->pos += done;
    return done;
  }

  // A big file is counted in up to four pieces at once, each read with
  // pread into a small block of its own on a thread of its own.
  int64_t DosCountByte(Handle h, char c, int64_t* after_last) override {
    constexpr int64_t kPiece = int64_t{4} << 20;
    constexpr size_t kBlock = 64 * 1024;
    OpenFile* f = Lookup(h);
    struct stat st;
    if (f == nullptr || f->access == kWriteOnlyAccess || ::fstat(f->fd, &st) != 0) return -1;
    const int64_t from = f->pos;
    const int64_t to = std::max<int64_t>(from, std::min<int64_t>(st.st_size, kMaxPosition));
    const int pieces = static_cast<int>(std::clamp<int64_t>((to - from) / kPiece, 1, 4));
    struct Piece {
      int64_t begin, end;
      int64_t count = 0, last = -1, reached = 0;
      bool ok = true;
    };
    std::vector<Piece> piece;
    for (int i = 0; i < pieces; ++i) {
      piece.push_back({from + (to - from) * i / pieces, from + (to - from) * (i + 1) / pieces});
    }
    const int fd = f->fd;
    auto count = [fd, c](Piece* p) {
      std::vector<char> buf(kBlock);
      int64_t at = p->begin;
      while (at < p->end) {
        const ssize_t got = ::pread(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(kBlock, p->end - at)), at);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) p->ok = false;
        if (got <= 0) break;
        const char* const b = buf.data();
        for (const char* q = b; (q = static_cast<const char*>(std::memchr(q, c, static_cast<size_t>(b + got - q))));
             ++q) {
          ++p->count;
          p->last = at + (q - b);
        }
        at += got;
      }
      p->reached = at;
    };
    std::vector<std::thread> threads;
    for (int i = 1; i < pieces; ++i) {
      Piece* p = &piece[static_cast<size_t>(i)];
      try {
        threads.push_back(StartQuietThread([&count, p] { count(p); }));
      } catch (const std::system_error&) {
        count(p);  // no thread to be had: counted here
      }
    }
    count(&piece[0]);
    for (std::thread& t : threads) t.join();
    int64_t total = 0, last = -1, end = from;
    for (const Piece& p : piece) {
      if (!p.ok) return -1;
      total += p.count;
      last = std::max(last, p.last);
      // A file cut short meanwhile ends where its first short piece ends.
      end = p.reached;
      if (p.reached < p.end) break;
    }
    f->pos = end;
    *after_last = end - std::max(last + 1, from);
    return total;
  }

  bool DosWriteBehind(Handle h, const char* data, int32_t n, bool writeback) override {
    OpenFile* f = LookupBusy(h);
    if (f == nullptr || f->access == kReadOnlyAccess || n < 0) return false;
    if (n > kMaxPosition - f->pos) return false;  // beyond what a position can say
    NoteContentChange(f->dev, f->ino);
    if (f->behind == nullptr) f->behind = std::make_unique<BehindIo>(f->fd);
    const int64_t at = f->pos;
    f->pos += n;
    return f->behind->Write(data, static_cast<size_t>(n), at, writeback);
  }

  bool DosReadAhead(Handle h, char* buf, int32_t n) override {
    OpenFile* f = LookupBusy(h);
    if (f == nullptr || f->access == kWriteOnlyAccess || n < 0) return false;
    if (f->behind == nullptr) f->behind = std::make_unique<BehindIo>(f->fd);
    if (f->reads_ahead == 0) {
      f->ahead_at = f->pos;
      f->ahead_short = false;
    }
    ++f->reads_ahead;
    // Nothing beyond what a position can say.
    const int64_t want = std::clamp<int64_t>(kMaxPosition - f->ahead_at, 0, n);
    f->behind->Read(buf, static_cast<size_t>(want), f->ahead_at);
    f->ahead_at += want;
    return true;
  }

  int32_t DosWaitRead(Handle h) override {
    OpenFile* f = LookupBusy(h);
    if (f == nullptr || f->reads_ahead == 0) return -1;
    --f->reads_ahead;
    size_t asked = 0;
    int64_t got = f->behind->TakeRead(&asked);
    // Reads started after one that met the end of the file give nothing,
    // even where the file has grown since: the bytes follow on one another.
    if (f->ahead_short && got > 0) got = 0;
    if (got < 0) return -1;
    if (static_cast<size_t>(got) < asked) f->ahead_short = true;
    f->pos += got;
    return static_cast<int32_t>(got);
  }

  bool DosWaitWrites(Handle h, int max_pending) override {
    OpenFile* f = LookupBusy(h);
    if (f == nullptr) return false;
    return f->behind == nullptr || f->behind->Wait(static_cast<size_t>(std::max(max_pending, 0)));
  }

  bool DosTruncate(Handle h) override {
    OpenFile* f = Lookup(h);
    if (f == nullptr || f->access == kReadOnlyAccess) return false;
    NoteContentChange(f->dev, f->ino);
    while (::ftruncate(f->fd, f->pos) != 0) {
      if (errno != EINTR) return false;
    }
    return true;
  }

  bool MayWriteOver(std::string_view name, Handle like) override {
    std::string path;
    OpenFile* f = Lookup(like);
    struct stat st, lk;
    if (f == nullptr || !Resolve(name, &path) || ::lstat(path.c_str(), &st) != 0 || ::fstat(f->fd, &lk) != 0) {
      return false;
    }
    const uid_t me = ::geteuid();
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && (st.st_mode & kWriteBits) != 0 &&
           st.st_dev == lk.st_dev && st.st_ino != lk.st_ino && st.st_uid == lk.st_uid &&
           st.st_gid == lk.st_gid && (me == 0 || me == st.st_uid);
  }

  void DosStartWriteback(Handle h, int32_t offset, int32_t n) override {
    OpenFile* f = Lookup(h);
    if (f == nullptr || offset < 0 || n <= 0) return;
    ::sync_file_range(f->fd, offset, n, SYNC_FILE_RANGE_WRITE);
  }

  // Dropping the pages of a big file takes a while too: done behind, on a
  // descriptor of its own, so the handle may be closed meanwhile.
  void DosForgetCache(Handle h) override {
    OpenFile* f = Lookup(h);
    if (f == nullptr) return;
    const int fd = ::fcntl(f->fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      ::posix_fadvise(f->fd, 0, 0, POSIX_FADV_DONTNEED);
      return;
    }
    Behind(fd, true);
  }

  bool DosCommit(Handle h) override {
    OpenFile* f = Lookup(h);
    if (f == nullptr) return false;
    while (::fdatasync(f->fd) != 0) {
      if (errno != EINTR) return false;
    }
    return true;
  }

  bool CopyFileMode(Handle from, Handle to) override {
    OpenFile* src = Lookup(from);
    OpenFile* dst = Lookup(to);
    struct stat s, d;
    if (src == nullptr || dst == nullptr || ::fstat(src->fd, &s) != 0 || ::fstat(dst->fd, &d) != 0) {
      return false;
    }
    // Only root (or a member of the group) may do this; elsewhere the new
    // file simply belongs to whoever runs the program. chown first: it
    // clears set-id bits that chmod then puts back.
    if (s.st_uid != d.st_uid || s.st_gid != d.st_gid) {
      if (::fchown(dst->fd, s.st_uid, s.st_gid) != 0) (void)::fchown(dst->fd, static_cast<uid_t>(-1), s.st_gid);
    }
    return ::fchmod(dst->fd, s.st_mode & 07777) == 0;
  }

  int32_t DosSeek(Handle h, int32_t offset, int origin) override {
    OpenFile* f = Lookup(h);
    if (f == nullptr) return -1;
    int64_t base;
    switch (origin) {
      case 0: base = 0; break;
      case 1: base = f->pos; break;
      case 2: {
        // Inside a read-ahead block that this process has not changed since,
        // before the end the file had when the block was read, that size
        // stands: the line reader asks for the end after every line.
        const AheadFile* a = f->holds_ahead ? FindAheadFile(f->dev, f->ino) : nullptr;
        if (a != nullptr && a->changes == f->ahead_changes && f->pos >= f->ahead_pos &&
            f->pos < f->ahead_pos + static_cast<int64_t>(f->ahead.size()) && f->pos < f->ahead_size) {
          base = f->ahead_size;
          break;
        }
        struct stat st;
        if (::fstat(f->fd, &st) != 0) return -1;
        base = st.st_size;
        break;
      }
      default: return -1;
    }
    int64_t pos = base + offset;
    if (pos < 0 || pos > kMaxPosition) return -1;
    f->pos = pos;
    return static_cast<int32_t>(pos);
  }

  bool DosDelete(std::string_view name) override {
    std::string path;
    if (!Resolve(name, &path)) return false;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
    if (S_ISREG(st.st_mode) && (st.st_mode & kWriteBits) == 0) return false;
    if (::unlink(path.c_str()) != 0) return false;
    NoteRemoved(path);
    return true;
  }

  bool DosGetFileTime(Handle h, uint16_t* date, uint16_t* time) override {
    OpenFile* f = Lookup(h);
    struct stat st;
    if (f == nullptr || ::fstat(f->fd, &st) != 0) return false;
    PackDosTime(st.st_mtim.tv_sec, date, time);
    return true;
  }

  bool DosSetFileTime(Handle h, uint16_t date, uint16_t time) override {
    OpenFile* f = Lookup(h);
    time_t t;
    if (f == nullptr || !UnpackDosTime(date, time, &t)) return false;
    struct timespec ts[2];
    ts[0].tv_sec = 0;
    ts[0].tv_nsec = UTIME_OMIT;
    ts[1].tv_sec = t;
    ts[1].tv_nsec = 0;
    return ::futimens(f->fd, ts) == 0;
  }

  // ---- Names and directories.

  bool MapPath(std::string_view dos_name, std::string* host_path) override {
    return Resolve(dos_name, host_path);
  }

  bool FileExists(std::string_view dos_name) override {
    std::string path;
    struct stat st;
    return Resolve(dos_name, &path) && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }

  bool SameDirectory(std::string_view a, std::string_view b) override {
    struct stat sa, sb;
    return StatName(a, &sa) && StatName(b, &sb) && S_ISDIR(sa.st_mode) && S_ISDIR(sb.st_mode) &&
           sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  }

  bool SameFile(std::string_view a, std::string_view b) override {
    struct stat sa, sb;
    return StatName(a, &sa) && StatName(b, &sb) && S_ISREG(sa.st_mode) && S_ISREG(sb.st_mode) &&
           sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  }

  std::string CurrentDirectory(char drive) override {
    std::string cwd;
    if (!CurrentHostDir(&cwd)) return "";
    std::string root;
    char letter = 0;
    if (drive == 0) {
      for (char l = 'A'; l <= 'Z'; ++l) {
        std::string r;
        if (DriveRoot(l, &r) && Contains(r, cwd) && (letter == 0 || r.size() > root.size())) {
          letter = l;
          root = r;
        }
      }
      if (letter == 0) return "";
    } else {
      if (!IsAsciiLetter(drive)) return "";
      letter = AsciiUpper(drive);
      if (!DriveRoot(letter, &root)) {
        WarnUnmapped(letter);
        return "";
      }
      struct stat st;
      if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "";
      if (!Contains(root, cwd)) cwd = root;
    }
    std::string out{letter, ':', '\\'};
    size_t skip = root == "/" ? 1 : root.size() + 1;
    if (cwd.size() > skip) {
      for (size_t i = skip; i < cwd.size(); ++i) out += cwd[i] == '/' ? '\\' : cwd[i];
    }
    return out;
  }

  bool ListFiles(std::string_view dos_dir, std::vector<DirFile>* out) override {
    return VisitFiles(dos_dir, [out](const DirFile& f) { out->push_back(f); });
  }

  bool VisitFiles(std::string_view dos_dir, const std::function<void(const DirFile&)>& visit) override {
    std::string dir;
    if (!Resolve(dos_dir.empty() ? std::string_view(".") : dos_dir, &dir)) return false;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return false;
    const int dfd = ::dirfd(d);
    DirFile f;  // one for all, its name's buffer reused
    while (const dirent* e = ::readdir(d)) {
      if (e->d_type != DT_REG && e->d_type != DT_LNK && e->d_type != DT_UNKNOWN) continue;
      struct stat st;
      if (::fstatat(dfd, e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
      f.name = e->d_name;
      f.size = static_cast<int64_t>(st.st_size);
      f.year = f.month = f.day = 0;
      const time_t t = st.st_mtime;
      struct tm tm;
      if (::localtime_r(&t, &tm) != nullptr) {
        f.year = tm.tm_year + 1900;
        f.month = tm.tm_mon + 1;
        f.day = tm.tm_mday;
      }
      visit(f);
    }
    ::closedir(d);
    return true;
  }

  // ---- Whole files.

  Status OpenRandom(std::string_view name, bool writable,
                    std::unique_ptr<RandomFile>* out) override {
    std::string path;
    if (!Resolve(name, &path)) return UnmappedStatus(name);
    int fd = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return ErrnoStatus(path, "open");
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      Status s = ErrnoStatus(path, "stat");
      ::close(fd);
      return s;
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      return Status::IOError(path + ": open: not a regular file");
    }
    if (writable && (st.st_mode & kWriteBits) == 0) {
      ::close(fd);
      return Status::IOError(path + ": open: the file is read-only");
    }
    *out = std::make_unique<PosixRandomFile>(fd, std::string(name), st);
    return Status::OK();
  }

  Status CreateRandom(std::string_view name, std::unique_ptr<RandomFile>* out) override {
    std::string path;
    if (!Resolve(name, &path)) return UnmappedStatus(name);
    struct stat st;
    bool existed = ::stat(path.c_str(), &st) == 0;
    if (existed && !S_ISREG(st.st_mode)) {
      return Status::IOError(path + ": create: not a regular file");
    }
    if (existed && (st.st_mode & kWriteBits) == 0) {
      return Status::IOError(path + ": create: the file is read-only");
    }
    if (existed) NoteContentChange(st.st_dev, st.st_ino);  // cut to nothing
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                    0666);
    if (fd < 0) return ErrnoStatus(path, "create");
    if (!existed) NoteCreated(path);
    if (::fstat(fd, &st) != 0) {
      Status s = ErrnoStatus(name, "stat");
      ::close(fd);
      return s;
    }
    *out = std::make_unique<PosixRandomFile>(fd, std::string(name), st);
    return Status::OK();
  }

  Status CreateScratchFile(std::unique_ptr<RandomFile>* out) override {
    const char* tmpdir = std::getenv("TMPDIR");
    const std::string dir = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
      // A file system without unnamed files: a name, removed at once.
      std::string path = dir + "/quorvel-XXXXXX";
      fd = ::mkostemp(path.data(), O_CLOEXEC);
      if (fd < 0) return ErrnoStatus(dir, "create a temporary file");
      ::unlink(path.c_str());
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      Status s = ErrnoStatus(dir, "stat");
      ::close(fd);
      return s;
    }
    *out = std::make_unique<PosixRandomFile>(fd, dir + "/(temporary file)", st);
    return Status::OK();
  }

  Status RenameFile(std::string_view from, std::string_view to) override {
    return Rename(from, to, true);
  }

  Status RenameFileUnsynced(std::string_view from, std::string_view to) override {
    return Rename(from, to, false);
  }

  void SyncDirectoryOf(std::string_view name) override {
    std::string path;
    if (Resolve(name, &path)) SyncDirectory(ParentOf(path));
  }

  Status Rename(std::string_view from, std::string_view to, bool sync) {
    std::string src, dst;
    if (!Resolve(from, &src)) return UnmappedStatus(from);
    if (!Resolve(to, &dst)) return UnmappedStatus(to);
    struct stat st;
    const bool replaced = ::lstat(dst.c_str(), &st) == 0;
    if (::rename(src.c_str(), dst.c_str()) != 0) {
      std::string msg = src + " -> " + dst + ": rename: " + std::strerror(errno);
      return errno == ENOENT ? Status::NotFound(msg) : Status::IOError(msg);
    }
    if (sync) {
      NoteRemoved(src);
      NoteRemoved(dst);
    } else {
      NoteRenamedAway(src);
      // A replaced target keeps its name; a new one is a new name.
      if (!replaced) NoteCreated(dst);
    }
    if (!sync) return Status::OK();
    SyncDirectory(ParentOf(dst));
    if (ParentOf(src) != ParentOf(dst)) SyncDirectory(ParentOf(src));
    return Status::OK();
  }

  Status RemoveFile(std::string_view name) override {
    std::string path;
    if (!Resolve(name, &path)) return UnmappedStatus(name);
    if (::unlink(path.c_str()) != 0) return ErrnoStatus(path, "remove");
    NoteRemoved(path);
    return Status::OK();
  }

  std::vector<std::string> ProgramArguments() override { return StoredArguments(); }

  Status LockFile(std::string_view name, int wait_ms, bool* held_elsewhere,
                  std::unique_ptr<FileLock>* out) override {
    constexpr auto kPoll = std::chrono::milliseconds(50);
    *held_elsewhere = false;
    std::string path;
    if (!Resolve(name, &path)) return UnmappedStatus(name);
    struct stat st;
    const bool existed = ::stat(path.c_str(), &st) == 0;
    // Read access is enough for flock, and a lock file someone made
    // read-only still serves.
    int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) return ErrnoStatus(name, "open lock");
    if (!existed) NoteCreated(path);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
        *held_elsewhere = errno == EWOULDBLOCK;
        Status s = ErrnoStatus(name, "lock");
        ::close(fd);
        return s;
      }
      std::this_thread::sleep_for(kPoll);
    }
    *out = std::make_unique<PosixFileLock>(fd);
    return Status::OK();
  }

 private:
  // Reads of at most kSmallRead bytes go through a read-ahead block of
  // kReadAhead bytes; larger ones straight to the file.
  static constexpr int32_t kSmallRead = 4096;
  static constexpr int32_t kReadAhead = 16384;

  struct OpenFile {
    int fd = -1;
    int access = 0;
    int64_t pos = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    std::vector<char> ahead;  // the file's bytes from ahead_pos on
    int64_t ahead_pos = 0;
    uint64_t ahead_changes = 0;
    int64_t ahead_size = -1;   // the file's size when the block was read
    bool holds_ahead = false;  // counted among its AheadFile's holders
    std::unique_ptr<BehindIo> behind;  // from the first DosReadAhead or DosWriteBehind on
    int64_t ahead_at = 0;              // where the next read ahead starts
    int64_t reads_ahead = 0;           // reads ahead started and not waited for
    bool ahead_short = false;          // one of them came back short
  };

  static void DropAhead(OpenFile* f) {
    f->ahead = {};
    if (!f->holds_ahead) return;
    f->holds_ahead = false;
    AheadFile* a = FindAheadFile(f->dev, f->ino);
    if (a != nullptr && --a->holders == 0) {
      *a = g_ahead_files.back();
      g_ahead_files.pop_back();
    }
  }

  // Up to n bytes at offset (fewer only at the end of the file or after an
  // error that follows some bytes); -1 when the first read fails.
  static int32_t ReadFully(int fd, char* buf, int32_t n, int64_t offset) {
    int32_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd, buf + got, static_cast<size_t>(n - got), offset + got);
      if (r < 0) {
        if (errno == EINTR) continue;
        if (got == 0) return -1;
        break;
      }
      if (r == 0) break;
      got += static_cast<int32_t>(r);
    }
    return got;
  }
  // Lower-cased name -> name on disk; of several names that differ only in
  // case, the smallest, and how many there are.
  struct ListedName {
    std::string name;
    int count = 0;
  };
  using Listing = std::unordered_map<std::string, ListedName>;

  struct DriveMapping {
    bool known = false;
    std::string value;  // the variable's text the root was computed from
    std::string root;
  };

  // The open file behind a handle, with its writes behind done: every call
  // but DosWriteBehind and DosWaitWrites sees the file as written.
  OpenFile* Lookup(Handle h) {
    OpenFile* f = LookupBusy(h);
    if (f != nullptr && f->behind != nullptr) f->behind->Wait(0);
    return f;
  }
  OpenFile* LookupBusy(Handle h) {
    if (h < kFirstHandle) return nullptr;
    size_t i = static_cast<size_t>(h - kFirstHandle);
    if (i >= handles_.size() || handles_[i].fd < 0) return nullptr;
    return &handles_[i];
  }

  Handle Register(int fd, int access, const struct stat& st) {
    size_t i = 0;
    while (i < handles_.size() && handles_[i].fd >= 0) ++i;
    if (i + kFirstHandle > INT16_MAX) {
      ::close(fd);
      return kNoHandle;
    }
    if (i == handles_.size()) handles_.emplace_back();
    handles_[i] = OpenFile{};
    handles_[i].fd = fd;
    handles_[i].access = access;
    handles_[i].dev = st.st_dev;
    handles_[i].ino = st.st_ino;
    return static_cast<Handle>(i + kFirstHandle);
  }

  // The host directory of a drive letter (upper case); false when unmapped.
  bool DriveRoot(char letter, std::string* root) {
    char var[] = "QUORVEL_DRIVE_X";
    var[sizeof var - 2] = letter;
    const char* env = std::getenv(var);
    std::string value = env != nullptr ? env : "";
    if (value.empty()) {
      if (letter != 'C') return false;
      value = "/";
    }
    DriveMapping& m = drives_[static_cast<size_t>(letter - 'A')];
    if (!m.known || m.value != value) {
      std::string abs = value;
      if (abs[0] != '/') {
        std::string cwd;
        if (!CurrentHostDir(&cwd)) return false;
        abs = cwd + "/" + abs;
      }
      // The physical path, so it compares with getcwd(); a directory that
      // does not exist keeps its written form (its drive is "not ready").
      char real[PATH_MAX];
      m.root = ::realpath(abs.c_str(), real) != nullptr ? std::string(real) : NormalizeAbsolute(abs);
      m.value = value;
      m.known = true;
    }
    *root = m.root;
    return true;
  }

  void WarnUnmapped(char letter) {
    size_t i = static_cast<size_t>(letter - 'A');
    if (warned_[i]) return;
    warned_[i] = true;
    std::fprintf(stderr,
                 "quorvel: drive %c: is not mapped to a directory; set QUORVEL_DRIVE_%c to the "
                 "directory it stands for\n",
                 letter, letter);
  }

  Status UnmappedStatus(std::string_view name) {
    return Status::NotFound(std::string(name) + ": invalid drive (not mapped)");
  }

  // A DOS name's host path as written: the drive mapped, both separators,
  // "." and ".." applied, case untouched. parts point into the name.
  struct WrittenPath {
    std::string base;                     // absolute, normalized
    std::vector<std::string_view> parts;  // what follows base
    std::string path;                     // base and parts joined
  };

  // False on an unmapped drive or without a current directory.
  bool Write(std::string_view name, WrittenPath* w) {
    name = name.substr(0, name.find('\0'));
    std::string& base = w->base;
    size_t floor = 1;   // ".." never shortens base below this many bytes
    if (name.size() >= 2 && IsAsciiLetter(name[0]) && name[1] == ':') {
      char letter = AsciiUpper(name[0]);
      name.remove_prefix(2);
      if (!DriveRoot(letter, &base)) {
        WarnUnmapped(letter);
        return false;
      }
      floor = base.size();
      std::string cwd;
      if ((name.empty() || !IsSep(name[0])) && CurrentHostDir(&cwd) && Contains(base, cwd)) {
        base = cwd;
      }
    } else if (!name.empty() && IsSep(name[0])) {
      if (!DriveRoot('C', &base)) return false;
      floor = base.size();
    } else if (!CurrentHostDir(&base)) {
      return false;
    } else {
      // Relative to the current directory: ".." stops at the root of the
      // drive the directory lies on (found only when a ".." needs it). A
      // current directory on no mapped drive has no drive root above it, so
      // there ".." stops at the directory itself.
      floor = 0;
    }

    std::vector<std::string_view>& parts = w->parts;
    size_t i = 0;
    while (i < name.size()) {
      size_t j = i;
      while (j < name.size() && !IsSep(name[j])) ++j;
      std::string_view part = name.substr(i, j - i);
      if (part == "..") {
        if (floor == 0) floor = CurrentDriveRoot(base).size();
        if (!parts.empty()) {
          parts.pop_back();
        } else if (base.size() > floor) {
          std::string parent = ParentOf(base);
          if (parent.size() >= floor) base = parent;
        }
      } else if (!part.empty() && part != ".") {
        parts.push_back(part);
      }
      i = j + 1;
    }
    w->path = base;
    for (std::string_view p : parts) w->path = JoinPath(w->path, p);
    return true;
  }

  // The root of the drive whose mapping contains the host directory cwd
  // (the longest, as CurrentDirectory(0) picks it), or cwd itself when no
  // mapping does.
  std::string CurrentDriveRoot(const std::string& cwd) {
    std::string root;
    bool any = false;
    for (char l = 'A'; l <= 'Z'; ++l) {
      std::string r;
      if (DriveRoot(l, &r) && Contains(r, cwd) && (!any || r.size() > root.size())) {
        root = std::move(r);
        any = true;
      }
    }
    return any ? root : cwd;
  }

  // DOS name -> host path. False on an unmapped drive or without a current
  // directory.
  bool Resolve(std::string_view name, std::string* out) {
    WrittenPath w;
    if (!Write(name, &w)) return false;
    struct stat st;
    if (w.parts.empty() || ::lstat(w.path.c_str(), &st) == 0) {
      *out = std::move(w.path);
      return true;
    }
    MatchCase(w, out);
    return true;
  }

  // The host path of a name whose path as written is missing: each missing
  // component is looked up ignoring case in its directory's listing; from
  // the first one not found there on, the rest stays as written (a name to
  // be created).
  void MatchCase(const WrittenPath& w, std::string* out) {
    const std::vector<std::string_view>& parts = w.parts;
    struct stat st;
    // Mostly only the last component differs in case: when its directory is
    // there as written, one listing lookup settles it.
    std::string dir = w.base;
    size_t k = 0;
    if (parts.size() > 1) {
      std::string parent = ParentOf(w.path);
      if (::lstat(parent.c_str(), &st) == 0) {
        dir = std::move(parent);
        k = parts.size() - 1;
      }
    }
    // Otherwise find the first component that is not there as written.
    bool as_written = true;  // dir is still the path as written
    for (; k < parts.size(); ++k) {
      std::string next = JoinPath(dir, parts[k]);
      // The whole path as written is known to be missing.
      bool known_missing = as_written && k + 1 == parts.size();
      if (!known_missing && ::lstat(next.c_str(), &st) == 0) {
        dir = std::move(next);
        continue;
      }
      const std::string* match = FindIgnoringCase(dir, parts[k]);
      if (match == nullptr) break;
      dir = JoinPath(dir, *match);
      as_written = false;
    }
    for (; k < parts.size(); ++k) dir = JoinPath(dir, parts[k]);
    *out = std::move(dir);
  }

  bool StatName(std::string_view name, struct stat* st) {
    std::string path;
    return Resolve(name, &path) && ::stat(path.c_str(), st) == 0;
  }

  const std::string* FindIgnoringCase(const std::string& dir, std::string_view name) {
    auto it = listings_.find(dir);
    if (it == listings_.end()) it = listings_.emplace(dir, ReadListing(dir)).first;
    auto m = it->second.find(LowerAscii(name));
    return m == it->second.end() ? nullptr : &m->second.name;
  }

  static Listing ReadListing(const std::string& dir) {
    Listing listing;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return listing;
    while (struct dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      AddToListing(&listing, n);
    }
    ::closedir(d);
    return listing;
  }

  static void AddToListing(Listing* listing, std::string_view name) {
    auto [it, inserted] = listing->emplace(LowerAscii(name), ListedName{std::string(name), 0});
    ++it->second.count;
    if (!inserted && name < it->second.name) it->second.name = std::string(name);
  }

  void NoteCreated(const std::string& path) {
    auto it = listings_.find(ParentOf(path));
    if (it != listings_.end()) AddToListing(&it->second, BaseOf(path));
  }

  // A removed name may have hidden another that differs only in case: the
  // directory is listed afresh when next needed.
  void NoteRemoved(const std::string& path) { listings_.erase(ParentOf(path)); }

  // The same for the name a file was renamed away from, kept cheap for runs
  // that rename many files into one directory: the only name of its
  // spelling leaves the listing current without it; one of several is
  // listed afresh as above.
  void NoteRenamedAway(const std::string& path) {
    auto it = listings_.find(ParentOf(path));
    if (it == listings_.end()) return;
    auto m = it->second.find(LowerAscii(BaseOf(path)));
    if (m != it->second.end() && m->second.count == 1 && m->second.name == BaseOf(path)) {
      it->second.erase(m);
    } else {
      listings_.erase(it);
    }
  }

  std::vector<OpenFile> handles_;
  std::unordered_map<std::string, Listing> listings_;
  std::array<DriveMapping, 26> drives_;
  std::bitset<26> warned_;
};

Env* g_default_env = nullptr;

}  // namespace

namespace {
class NoLock : public FileLock {};
}  // namespace

Status DosFiles::LockFile(std::string_view name, int wait_ms, bool* held_elsewhere,
                     std::unique_ptr<FileLock>* out) {
  (void)name;
  (void)wait_ms;
  *held_elsewhere = false;
  *out = std::make_unique<NoLock>();
  return Status::OK();
}

bool DosFiles::VisitFiles(std::string_view dos_dir, const std::function<void(const DirFile&)>& visit) {
  std::vector<DirFile> files;
  if (!ListFiles(dos_dir, &files)) return false;
  for (const DirFile& f : files) visit(f);
  return true;
}

int64_t DosFiles::DosCountByte(Handle h, char c, int64_t* after_last) {
  std::vector<char> buf(64 * 1024);
  int64_t count = 0, read = 0, last = -1;
  for (;;) {
    const int32_t got = DosRead(h, buf.data(), static_cast<int32_t>(buf.size()));
    if (got < 0) return -1;
    if (got == 0) break;
    for (const char* p = buf.data(); (p = static_cast<const char*>(std::memchr(p, c, buf.data() + got - p)));
         ++p) {
      ++count;
      last = read + (p - buf.data());
    }
    read += got;
  }
  *after_last = read - last - 1;
  return count;
}

bool DosFiles::DosWriteBehind(Handle h, const char* data, int32_t n, bool writeback) {
  const int32_t at = DosSeek(h, 0, 1);
  if (DosWrite(h, data, n) != n) return false;
  if (writeback && at >= 0) DosStartWriteback(h, at, n);
  return true;
}

int32_t DosFiles::DosCopy(Handle from, Handle to, int32_t n) {
  constexpr int32_t kBlock = 64 * 1024;
  if (n < 0) return -1;
  std::vector<char> buf(static_cast<size_t>(n < kBlock ? n : kBlock));
  int32_t done = 0;
  while (done < n) {
    int32_t want = n - done < kBlock ? n - done : kBlock;
    int32_t got = DosRead(from, buf.data(), want);
    if (got < 0) return -1;
    if (got == 0) break;
    int32_t put = DosWrite(to, buf.data(), got);
    if (put < 0) return -1;
    done += put;
    if (put < got) {
      // The disk is full: the reader stays where the writer stopped.
      DosSeek(from, put - got, 1);
      break;
    }
  }
  return done;
}

Env* PosixEnv() {
  static PosixDosEnv* env = new PosixDosEnv;  // never destroyed: used until exit
  return env;
}

std::unique_ptr<Env> NewPosixEnv() { return std::make_unique<PosixDosEnv>(); }

Env* DefaultEnv() { return g_default_env != nullptr ? g_default_env : PosixEnv(); }

void SetDefaultEnv(Env* env) { g_default_env = env; }

void SetProgramArguments(int argc, char** argv) {
  std::vector<std::string>& args = StoredArguments();
  args.clear();
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
}

}  // namespace quorvel::runtime
