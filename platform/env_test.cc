// The POSIX Env: DOS handles and access, the read-only attribute (checked on
// the mode bits, so the answers hold for root too), DOS dates, drive mapping,
// case-insensitive names, the current directory in DOS form, whole files, and
// the FaultEnv that the other folders' tests inject faults with.
#include "platform/env.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/fault_env.h"
#include "platform/mem_env.h"
#include "testsupport/testsupport.h"

namespace quorvel::runtime {
namespace {

using quorvel::testing::ReadFile;
using quorvel::testing::SetMTime;
using quorvel::testing::TempDir;
using quorvel::testing::WriteFile;

std::string RealPath(const std::string& p) { return std::filesystem::canonical(p).string(); }

std::string Backslashed(std::string s) {
  for (char& c : s) {
    if (c == '/') c = '\\';
  }
  return s;
}

// Runs every test in a fresh temporary directory as the current directory,
// with a fresh Env and no drive variables but those the test sets.
class EnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[PATH_MAX];
    ASSERT_NE(nullptr, ::getcwd(buf, sizeof buf));
    old_cwd_ = buf;
    root_ = RealPath(dir_.path());
    ASSERT_EQ(0, ::chdir(root_.c_str()));
    for (char l = 'A'; l <= 'Z'; ++l) ::unsetenv(Var(l).c_str());
    env_ = NewPosixEnv();
  }
  void TearDown() override {
    for (char l = 'A'; l <= 'Z'; ++l) ::unsetenv(Var(l).c_str());
    ASSERT_EQ(0, ::chdir(old_cwd_.c_str()));
  }
  static std::string Var(char l) { return std::string("QUORVEL_DRIVE_") + l; }
  void MapDrive(char l, const std::string& dir) { ::setenv(Var(l).c_str(), dir.c_str(), 1); }
  std::string Host(const std::string& rel) const { return root_ + "/" + rel; }
  // The temporary directory as a DOS name on the default C: mapping ("/").
  std::string Dos(const std::string& rel) const { return "C:" + Backslashed(root_ + "/" + rel); }
  static mode_t Mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(0, ::stat(path.c_str(), &st)) << path;
    return st.st_mode & 07777;
  }
  std::string Mapped(std::string_view dos) {
    std::string host;
    if (!env_->MapPath(dos, &host)) return "<unmapped>";
    return host;
  }

  TempDir dir_;
  std::string root_, old_cwd_;
  std::unique_ptr<Env> env_;
};

// ---- One process at a time.

TEST_F(EnvTest, AFileLockKeepsOutEveryOtherHolderUntilItIsLetGo) {
  // flock belongs to the open file, so a second Env of this process is as
  // much "another run" as another process would be.
  std::unique_ptr<Env> other = NewPosixEnv();
  std::unique_ptr<FileLock> first, second;
  bool busy = true;
  ASSERT_TRUE(env_->LockFile("QVRUN.LCK", 0, &busy, &first).ok());
  EXPECT_FALSE(busy);
  EXPECT_TRUE(std::filesystem::exists(Host("QVRUN.LCK")));
  EXPECT_FALSE(other->LockFile("qvrun.lck", 100, &busy, &second).ok());
  EXPECT_TRUE(busy);
  first.reset();
  EXPECT_TRUE(other->LockFile("qvrun.lck", 0, &busy, &second).ok());
  EXPECT_FALSE(busy);
  // The file stays; a lock of an unmapped drive is a failure, not "busy".
  second.reset();
  EXPECT_TRUE(std::filesystem::exists(Host("QVRUN.LCK")));
  EXPECT_FALSE(env_->LockFile("Q:\\QVRUN.LCK", 0, &busy, &first).ok());
  EXPECT_FALSE(busy);
}

// ---- Handles and access.

TEST_F(EnvTest, HandlesStartAtFiveAndReuseTheLowestFree) {
  Handle a = env_->DosCreate("a.txt", 0);
  Handle b = env_->DosCreate("b.txt", 0);
  Handle c = env_->DosCreate("c.txt", 0);
  EXPECT_EQ(5, a);
  EXPECT_EQ(6, b);
  EXPECT_EQ(7, c);
  EXPECT_TRUE(env_->DosClose(b));
  EXPECT_FALSE(env_->DosClose(b));  // already closed
  EXPECT_EQ(6, env_->DosOpen("a.txt", 0));
  for (Handle bad : {Handle(-1), Handle(0), Handle(4), Handle(b + 100)}) {
    char ch;
    uint16_t d, t;
    EXPECT_EQ(-1, env_->DosRead(bad, &ch, 1)) << bad;
    EXPECT_EQ(-1, env_->DosWrite(bad, "x", 1)) << bad;
    EXPECT_EQ(-1, env_->DosSeek(bad, 0, 1)) << bad;
    EXPECT_FALSE(env_->DosGetFileTime(bad, &d, &t)) << bad;
    EXPECT_FALSE(env_->DosClose(bad)) << bad;
  }
}

// DosCloseBehind hands the handle back at once, in every Env; the POSIX one
// closes the file in the background (the last close of a deleted file frees
// its space there), and it does get closed, as does the descriptor that
// DosForgetCache drops the cached pages through.
TEST_F(EnvTest, CloseBehindFreesTheHandleAtOnce) {
  auto open_fds = [] {
    size_t n = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd"), end; it != end; ++it) ++n;
    return n;
  };
  const size_t fds_before = open_fds();
  MemEnv mem;
  FaultEnv fault(env_.get());
  for (Env* env :
       {static_cast<Env*>(env_.get()), static_cast<Env*>(&mem), static_cast<Env*>(&fault)}) {
    SCOPED_TRACE(env == env_.get() ? "posix" : env == &mem ? "mem" : "fault");
    Handle w = env->DosCreate("big.txt", 0);
    ASSERT_NE(kNoHandle, w);
    ASSERT_EQ(5, env->DosWrite(w, "bytes", 5));
    ASSERT_TRUE(env->DosClose(w));
    Handle h = env->DosOpen("big.txt", 0);
    ASSERT_NE(kNoHandle, h);
    env->DosForgetCache(h);  // a hint, taken behind too: the file is unchanged
    char first[5];
    ASSERT_EQ(5, env->DosRead(h, first, 5));
    EXPECT_EQ("bytes", std::string(first, 5));
    ASSERT_TRUE(env->DosDelete("big.txt"));
    EXPECT_TRUE(env->DosCloseBehind(h));
    EXPECT_FALSE(env->DosCloseBehind(h));  // already closed
    EXPECT_FALSE(env->DosClose(h));
    char c;
    EXPECT_EQ(-1, env->DosRead(h, &c, 1));
    EXPECT_FALSE(env->FileExists("big.txt"));
    Handle again = env->DosCreate("other.txt", 0);
    EXPECT_EQ(h, again);  // the lowest free handle
    EXPECT_TRUE(env->DosCloseBehind(again));
  }
  // Through a wrapper it is the wrapper's DosClose, faults included.
  Handle h = fault.DosCreate("c.txt", 0);
  fault.FailDosClose(1);
  EXPECT_FALSE(fault.DosCloseBehind(h));
  EXPECT_FALSE(fault.DosClose(h));
  // The background closes are done within moments; none is left open.
  for (int i = 0; i < 1000 && open_fds() > fds_before; ++i) ::usleep(10000);
  EXPECT_EQ(fds_before, open_fds());
}

// Writes behind go in order at the positions they were handed at; any
// other call on the handle sees them done. The same through a wrapper and
// the in-memory Env, which write at once.
TEST_F(EnvTest, WritesBehindLandInOrderAndOtherCallsWaitForThem) {
  MemEnv mem;
  EnvWrapper wrapper(env_.get());
  const std::pair<const char*, Env*> envs[] = {{"posix", env_.get()}, {"mem", &mem}, {"wrapper", &wrapper}};
  for (const auto& [name, env] : envs) {
    SCOPED_TRACE(name);
    Handle h = env->DosCreate("behind.txt", 0);
    ASSERT_NE(kNoHandle, h);
    std::vector<std::string> blocks;
    std::string want;
    for (int i = 0; i < 40; ++i) {
      blocks.push_back(std::string(1000 + static_cast<size_t>(i), static_cast<char>('a' + i % 26)));
      want += blocks.back();
    }
    for (const std::string& b : blocks) {
      ASSERT_TRUE(env->DosWriteBehind(h, b.data(), static_cast<int32_t>(b.size()), true));
      ASSERT_TRUE(env->DosWaitWrites(h, 3));
    }
    // The position moved on at once; a read sees every byte.
    EXPECT_EQ(static_cast<int32_t>(want.size()), env->DosSeek(h, 0, 1));
    ASSERT_EQ(0, env->DosSeek(h, 0, 0));
    std::string got(want.size(), '\0');
    ASSERT_EQ(static_cast<int32_t>(want.size()), env->DosRead(h, got.data(), static_cast<int32_t>(got.size())));
    EXPECT_EQ(want, got);
    ASSERT_TRUE(env->DosWriteBehind(h, "tail", 4, false));
    EXPECT_TRUE(env->DosClose(h));  // waits for the last write
    EXPECT_EQ(want + "tail", ReadFile(Host("behind.txt")));
    Handle r = env->DosOpen("behind.txt", 0);
    EXPECT_FALSE(env->DosWriteBehind(r, "x", 1, false));  // open for reading only
    env->DosClose(r);
  }
}

// Reads ahead come back in order, each where the one before ended, short
// and then empty at the end of the file; the position follows the counts.
TEST_F(EnvTest, ReadsAheadFollowOneAnotherToTheEndOfTheFile) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += static_cast<char>('a' + i % 26);
  WriteFile(Host("ahead.txt"), text);
  Handle h = env_->DosOpen("ahead.txt", 0);
  ASSERT_NE(kNoHandle, h);
  ASSERT_EQ(100, env_->DosSeek(h, 100, 0));
  char a[2000], b[2000];
  std::string got;
  ASSERT_TRUE(env_->DosReadAhead(h, a, 2000));
  ASSERT_TRUE(env_->DosReadAhead(h, b, 2000));
  ASSERT_EQ(2000, env_->DosWaitRead(h));
  got.append(a, 2000);
  ASSERT_TRUE(env_->DosReadAhead(h, a, 2000));
  ASSERT_EQ(2000, env_->DosWaitRead(h));
  got.append(b, 2000);
  ASSERT_TRUE(env_->DosReadAhead(h, b, 2000));
  ASSERT_EQ(900, env_->DosWaitRead(h));  // short: the end of the file
  got.append(a, 900);
  EXPECT_EQ(0, env_->DosWaitRead(h));
  EXPECT_EQ(-1, env_->DosWaitRead(h));  // none under way
  EXPECT_EQ(text.substr(100), got);
  EXPECT_EQ(5000, env_->DosSeek(h, 0, 1));
  // Another Env reads with DosRead.
  MemEnv mem;
  EXPECT_FALSE(mem.DosReadAhead(h, a, 10));
  EXPECT_FALSE(EnvWrapper(env_.get()).DosReadAhead(h, a, 10));
  env_->DosClose(h);
}

TEST_F(EnvTest, ACountReadsTheRestOfTheFileInPieces) {
  // Big enough for several pieces; line ends at known places, none in the
  // last 8 MB (the last piece and more).
  std::string text(20u << 20, 'x');
  int64_t lines = 0;
  size_t last = 0;
  for (size_t i = 77; i < (12u << 20); i += 1000 + i % 991) {
    text[i] = '\n';
    ++lines;
    last = i;
  }
  const int64_t big_after = static_cast<int64_t>(text.size() - last - 1);
  WriteFile(Host("big.txt"), text);
  WriteFile(Host("tail.txt"), "a\nbc\ndef");
  WriteFile(Host("none.txt"), "abc");
  WriteFile(Host("empty.txt"), "");
  EnvWrapper wrapper(env_.get());  // the default: through DosRead
  for (Env* env : {static_cast<Env*>(env_.get()), static_cast<Env*>(&wrapper)}) {
    SCOPED_TRACE(env == env_.get() ? "posix" : "wrapper");
    struct Case {
      const char* name;
      int32_t from;
      int64_t count, after_last;
    } cases[] = {{"big.txt", 0, lines, big_after},  {"big.txt", 78, lines - 1, big_after}, {"tail.txt", 0, 2, 3},
                 {"tail.txt", 2, 1, 3},     {"none.txt", 1, 0, 2},         {"empty.txt", 0, 0, 0}};
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " from " + std::to_string(c.from));
      Handle h = env->DosOpen(c.name, 0);
      ASSERT_NE(kNoHandle, h);
      ASSERT_EQ(c.from, env->DosSeek(h, c.from, 0));
      int64_t after_last = -5;
      EXPECT_EQ(c.count, env->DosCountByte(h, '\n', &after_last));
      EXPECT_EQ(c.after_last, after_last);
      char b;
      EXPECT_EQ(0, env->DosRead(h, &b, 1));  // left at the end
      env->DosClose(h);
    }
  }
  std::filesystem::remove(Host("big.txt"));
}

// A file may stand in for a new one only when writing over it harms no
// other name, and cutting it leaves the handle's bytes.
TEST_F(EnvTest, OnlyAFileOfItsOwnMayBeWrittenOverAndCutToItsPosition) {
  WriteFile(Host("text.txt"), "the text");
  WriteFile(Host("old.bak"), "0123456789");
  WriteFile(Host("other"), "x");
  ASSERT_EQ(0, ::link(Host("other").c_str(), Host("linked.bak").c_str()));
  ASSERT_EQ(0, ::symlink("old.bak", Host("sym.bak").c_str()));
  WriteFile(Host("ro.bak"), "r");
  ASSERT_EQ(0, ::chmod(Host("ro.bak").c_str(), 0444));
  Handle text = env_->DosOpen("TEXT.TXT", 0);
  ASSERT_NE(kNoHandle, text);
  EXPECT_TRUE(env_->MayWriteOver("OLD.BAK", text));
  EXPECT_FALSE(env_->MayWriteOver("linked.bak", text));
  EXPECT_FALSE(env_->MayWriteOver("sym.bak", text));
  EXPECT_FALSE(env_->MayWriteOver("ro.bak", text));
  EXPECT_FALSE(env_->MayWriteOver("missing.bak", text));
  EXPECT_FALSE(env_->MayWriteOver("text.txt", text));  // itself
  MemEnv mem;
  EXPECT_FALSE(EnvWrapper(env_.get()).MayWriteOver("old.bak", text));
  EXPECT_FALSE(mem.DosTruncate(text));

  Handle h = env_->DosOpen("old.bak", 2);
  ASSERT_NE(kNoHandle, h);
  ASSERT_EQ(3, env_->DosWrite(h, "abc", 3));
  EXPECT_TRUE(env_->DosTruncate(h));
  EXPECT_TRUE(env_->DosClose(h));
  EXPECT_EQ("abc", ReadFile(Host("old.bak")));
  Handle r = env_->DosOpen("old.bak", 0);
  EXPECT_FALSE(env_->DosTruncate(r));  // open for reading only
  env_->DosClose(r);
  env_->DosClose(text);
}

TEST_F(EnvTest, AccessByteDecidesWhatAHandleMayDo) {
  WriteFile(Host("f.txt"), "hello");
  struct Case {
    int mode;
    bool opens, reads, writes;
  } cases[] = {
      {0, true, true, false},   {1, true, false, true},   {2, true, true, true},
      {64, true, true, false},  {16 | 2, true, true, true}, {32 | 1, true, false, true},
      {48, true, true, false},  {128 | 64 | 2, true, true, true},
      {3, false, false, false}, {7, false, false, false}, {64 | 4, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Handle h = env_->DosOpen("f.txt", c.mode);
    ASSERT_EQ(c.opens, h != kNoHandle);
    if (!c.opens) continue;
    char buf[8];
    EXPECT_EQ(c.reads ? 5 : -1, env_->DosRead(h, buf, sizeof buf));
    EXPECT_EQ(0, env_->DosSeek(h, 0, 0));
    EXPECT_EQ(c.writes ? 1 : -1, env_->DosWrite(h, "H", 1));
    EXPECT_TRUE(env_->DosClose(h));
  }
  EXPECT_EQ("Hello", ReadFile(Host("f.txt")));
  EXPECT_EQ(kNoHandle, env_->DosOpen("missing.txt", 0));
  std::filesystem::create_directory(Host("sub"));
  EXPECT_EQ(kNoHandle, env_->DosOpen("sub", 0));
  EXPECT_EQ(kNoHandle, env_->DosCreate("sub", 0));
}

TEST_F(EnvTest, CreateCutsAnExistingFileAndWriteZeroDoesNothing) {
  WriteFile(Host("f.txt"), "old contents");
  Handle h = env_->DosCreate("f.txt", 0);
  ASSERT_NE(kNoHandle, h);
  EXPECT_EQ("", ReadFile(Host("f.txt")));
  EXPECT_EQ(3, env_->DosWrite(h, "abc", 3));
  EXPECT_EQ(1, env_->DosSeek(h, 1, 0));
  EXPECT_EQ(0, env_->DosWrite(h, "", 0));
  EXPECT_TRUE(env_->DosClose(h));
  EXPECT_EQ("abc", ReadFile(Host("f.txt")));
}

// Small reads come from a read-ahead block: they must still give the
// file's bytes across block ends, and what this process wrote through any
// handle or RandomFile, cut or appended since.
TEST_F(EnvTest, SmallReadsSeeEveryWriteOfThisProcessAndBytesAppendedAtTheEnd) {
  std::string bytes;
  for (int i = 0; bytes.size() < 40000; ++i) bytes += std::to_string(i) + ',';
  WriteFile(Host("f.txt"), bytes);
  Handle r = env_->DosOpen("f.txt", 0);
  Handle w = env_->DosOpen("f.txt", 2);
  ASSERT_NE(kNoHandle, r);
  ASSERT_NE(kNoHandle, w);
  auto read = [&](int32_t at, int32_t n) {
    EXPECT_EQ(at, env_->DosSeek(r, at, 0));
    std::string out(static_cast<size_t>(n), '\0');
    out.resize(static_cast<size_t>(std::max(0, env_->DosRead(r, out.data(), n))));
    return out;
  };
  EXPECT_EQ(bytes.substr(0, 10), read(0, 10));
  EXPECT_EQ(bytes.substr(16380, 100), read(16380, 100));  // across a block end
  EXPECT_EQ(bytes.substr(100, 5000), read(100, 5000));    // larger than a small read

  EXPECT_EQ(3, env_->DosSeek(w, 3, 0));
  EXPECT_EQ(3, env_->DosWrite(w, "XYZ", 3));
  EXPECT_EQ(bytes.substr(0, 3) + "XYZ" + bytes.substr(6, 4), read(0, 10));
  std::unique_ptr<RandomFile> f;
  ASSERT_TRUE(env_->OpenRandom("f.txt", true, &f).ok());
  ASSERT_TRUE(f->WriteAt(5, "ab", 2).ok());
  EXPECT_EQ("XYab" + bytes.substr(7, 3), read(3, 7));

  const int32_t end = static_cast<int32_t>(bytes.size());
  EXPECT_EQ(bytes.substr(bytes.size() - 4), read(end - 4, 10));
  {
    std::ofstream more(Host("f.txt"), std::ios::app | std::ios::binary);
    more << "tail";  // another program appends
  }
  EXPECT_EQ(end, env_->DosSeek(r, 0, 1));
  EXPECT_EQ(end + 4, env_->DosSeek(r, 0, 2));  // at the old end the size is asked again
  EXPECT_EQ(bytes.substr(bytes.size() - 4) + "tail", read(end - 4, 10));
  EXPECT_EQ("0,1", read(0, 3));
  EXPECT_EQ(end + 4, env_->DosSeek(w, 0, 2));
  EXPECT_EQ(2, env_->DosWrite(w, "!!", 2));
  EXPECT_EQ(3, env_->DosSeek(r, 3, 0));
  EXPECT_EQ(end + 6, env_->DosSeek(r, 0, 2));  // this process's write is seen at once
  ASSERT_TRUE(f->Truncate(8).ok());
  EXPECT_EQ("", read(end - 4, 10));
  EXPECT_EQ("ab", read(5, 10).substr(0, 2));
  ASSERT_TRUE(f->Close().ok());
  EXPECT_TRUE(env_->DosClose(r));
  EXPECT_TRUE(env_->DosClose(w));
}

TEST_F(EnvTest, SeekKeepsThirtyTwoBitPositionsAndNeverGoesBeforeStart) {
  WriteFile(Host("f.txt"), "0123456789");
  Handle h = env_->DosOpen("f.txt", 2);
  ASSERT_NE(kNoHandle, h);
  struct Step {
    int32_t offset;
    int origin;
    int32_t result;   // -1: refused
    int32_t after;    // position afterwards
  } steps[] = {
      {4, 0, 4, 4},           {3, 1, 7, 7},     {-2, 1, 5, 5},
      {0, 2, 10, 10},         {-3, 2, 7, 7},    {-8, 1, -1, 7},
      {-1, 0, -1, 7},         {-11, 2, -1, 7},  {5, 3, -1, 7},
      {25, 0, 25, 25},  // beyond the end is allowed
      {INT32_MAX, 0, INT32_MAX, INT32_MAX}, {1, 1, -1, INT32_MAX},
      {INT32_MAX, 2, -1, INT32_MAX},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(::testing::Message() << s.offset << "," << s.origin);
    EXPECT_EQ(s.result, env_->DosSeek(h, s.offset, s.origin));
    EXPECT_EQ(s.after, env_->DosSeek(h, 0, 1));
  }
  char buf[4];
  EXPECT_EQ(0, env_->DosWrite(h, "x", 1));  // nothing fits beyond 2^31 - 1
  EXPECT_EQ(25, env_->DosSeek(h, 25, 0));
  EXPECT_EQ(0, env_->DosRead(h, buf, 4));
  EXPECT_EQ(1, env_->DosWrite(h, "x", 1));  // extends the file with zeros
  EXPECT_TRUE(env_->DosClose(h));
  EXPECT_EQ(std::string("0123456789") + std::string(15, '\0') + "x", ReadFile(Host("f.txt")));
}

TEST_F(EnvTest, FullDiskGivesAShortWriteNotAnError) {
  Handle h = env_->DosCreate("big.dat", 0);
  ASSERT_NE(kNoHandle, h);
  // A file size limit fails writes the way a full disk does (EFBIG).
  struct rlimit old;
  ASSERT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &old));
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 100;
  ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &small));
  std::string data(150, 'x');
  int32_t first = env_->DosWrite(h, data.data(), 150);
  int32_t second = env_->DosWrite(h, data.data(), 10);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(100, first);
  EXPECT_EQ(0, second);
  EXPECT_EQ(100, env_->DosSeek(h, 0, 1));
  EXPECT_TRUE(env_->DosClose(h));
}

// ---- The read-only attribute.

TEST_F(EnvTest, ReadOnlyAttributeIsNoWriteBitAndHoldsForRoot) {
  Handle h = env_->DosCreate("ro.txt", kReadOnlyAttribute);
  ASSERT_NE(kNoHandle, h);
  EXPECT_EQ(4, env_->DosWrite(h, "data", 4));  // the creating handle stays read-write
  EXPECT_EQ(0, env_->DosSeek(h, 0, 0));
  char buf[4];
  EXPECT_EQ(4, env_->DosRead(h, buf, 4));
  EXPECT_TRUE(env_->DosClose(h));
  EXPECT_EQ(0, Mode(Host("ro.txt")) & 0222);

  EXPECT_EQ(kNoHandle, env_->DosOpen("ro.txt", 2));
  EXPECT_EQ(kNoHandle, env_->DosOpen("ro.txt", 1));
  EXPECT_EQ(kNoHandle, env_->DosOpen("ro.txt", 64 | 2));
  EXPECT_EQ(kNoHandle, env_->DosCreate("ro.txt", 0));
  EXPECT_FALSE(env_->DosDelete("ro.txt"));
  std::unique_ptr<RandomFile> rf;
  EXPECT_FALSE(env_->OpenRandom("ro.txt", true, &rf).ok());
  EXPECT_FALSE(env_->CreateRandom("ro.txt", &rf).ok());
  EXPECT_EQ("data", ReadFile(Host("ro.txt")));
  Handle r = env_->DosOpen("ro.txt", 0);
  EXPECT_NE(kNoHandle, r);
  EXPECT_TRUE(env_->DosClose(r));
  EXPECT_TRUE(env_->OpenRandom("ro.txt", false, &rf).ok());

  // A file another program made read-only counts the same.
  WriteFile(Host("other.txt"), "x");
  ASSERT_EQ(0, ::chmod(Host("other.txt").c_str(), 0444));
  EXPECT_EQ(kNoHandle, env_->DosOpen("other.txt", 2));
  // Any one write bit is enough to count as writable.
  ASSERT_EQ(0, ::chmod(Host("other.txt").c_str(), 0464));
  Handle w = env_->DosOpen("other.txt", 2);
  EXPECT_NE(kNoHandle, w);
  env_->DosClose(w);
}

TEST_F(EnvTest, CreatingOverAWritableFileWithReadOnlyAttributeMakesItReadOnly) {
  WriteFile(Host("f.txt"), "old");
  Handle h = env_->DosCreate("f.txt", kReadOnlyAttribute | 32);
  ASSERT_NE(kNoHandle, h);
  EXPECT_EQ(3, env_->DosWrite(h, "new", 3));
  EXPECT_TRUE(env_->DosClose(h));
  EXPECT_EQ("new", ReadFile(Host("f.txt")));
  EXPECT_EQ(0, Mode(Host("f.txt")) & 0222);
}

// ---- DOS date and time.

uint16_t DosDate(int y, int m, int d) { return static_cast<uint16_t>(((y - 1980) << 9) | (m << 5) | d); }
uint16_t DosTime(int h, int m, int s) { return static_cast<uint16_t>((h << 11) | (m << 5) | (s / 2)); }

TEST_F(EnvTest, FileTimeIsPackedInLocalTimeAndZeroOutsideDosYears) {
  struct Case {
    int y, mo, d, h, mi, s;
    uint16_t date, time;
  } cases[] = {
      {1980, 1, 1, 0, 0, 0, DosDate(1980, 1, 1), 0},
      {1993, 3, 5, 14, 5, 59, DosDate(1993, 3, 5), DosTime(14, 5, 58)},
      {2001, 12, 25, 23, 59, 58, DosDate(2001, 12, 25), DosTime(23, 59, 58)},
      {2107, 12, 31, 23, 59, 59, DosDate(2107, 12, 31), DosTime(23, 59, 58)},
      {1979, 12, 31, 23, 59, 58, 0, DosTime(23, 59, 58)},
      {2108, 1, 1, 0, 0, 0, 0, 0},
  };
  WriteFile(Host("f.txt"), "x");
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.y << "-" << c.mo << "-" << c.d);
    SetMTime(Host("f.txt"), c.y, c.mo, c.d, c.h, c.mi, c.s);
    Handle h = env_->DosOpen("f.txt", 64);
    ASSERT_NE(kNoHandle, h);
    uint16_t date = 1, time = 1;
    EXPECT_TRUE(env_->DosGetFileTime(h, &date, &time));
    EXPECT_EQ(c.date, date);
    if (c.date != 0) {
      EXPECT_EQ(c.time, time);
    }
    env_->DosClose(h);
  }
}

TEST_F(EnvTest, SettingTheFileTimeSetsTheModificationTime) {
  WriteFile(Host("f.txt"), "x");
  Handle h = env_->DosOpen("f.txt", 0);  // a read handle may set it too
  ASSERT_NE(kNoHandle, h);
  ASSERT_TRUE(env_->DosSetFileTime(h, DosDate(1995, 1, 7), DosTime(8, 30, 16)));
  struct stat st;
  ASSERT_EQ(0, ::stat(Host("f.txt").c_str(), &st));
  struct tm tm;
  localtime_r(&st.st_mtime, &tm);
  EXPECT_EQ(1995, tm.tm_year + 1900);
  EXPECT_EQ(0, tm.tm_mon);
  EXPECT_EQ(7, tm.tm_mday);
  EXPECT_EQ(8, tm.tm_hour);
  EXPECT_EQ(30, tm.tm_min);
  EXPECT_EQ(16, tm.tm_sec);
  uint16_t date, time;
  EXPECT_TRUE(env_->DosGetFileTime(h, &date, &time));
  EXPECT_EQ(DosDate(1995, 1, 7), date);
  EXPECT_EQ(DosTime(8, 30, 16), time);

  // "No date" survives a round trip; impossible dates are refused.
  EXPECT_TRUE(env_->DosSetFileTime(h, 0, 0));
  EXPECT_TRUE(env_->DosGetFileTime(h, &date, &time));
  EXPECT_EQ(0, date);
  for (uint16_t bad_date : {uint16_t(DosDate(1990, 13, 1)), uint16_t(DosDate(1990, 0, 1)),
                            uint16_t(DosDate(1990, 5, 0))}) {
    EXPECT_FALSE(env_->DosSetFileTime(h, bad_date, 0));
  }
  EXPECT_FALSE(env_->DosSetFileTime(h, DosDate(1990, 5, 1), DosTime(24, 0, 0)));
  EXPECT_FALSE(env_->DosSetFileTime(h, DosDate(1990, 5, 1), (12 << 11) | (60 << 5)));
  env_->DosClose(h);
}

// ---- Names: drives, separators, case.

TEST_F(EnvTest, NamesMapThroughDrivesAndTheCurrentDirectory) {
  std::filesystem::create_directories(Host("cdrive/bbs"));
  std::filesystem::create_directories(Host("ddrive"));
  std::filesystem::create_directories(Host("sub"));
  MapDrive('D', Host("ddrive"));
  struct Case {
    std::string dos, host;
  } cases[] = {
      {"file.txt", Host("file.txt")},
      {"sub\\file.txt", Host("sub/file.txt")},
      {"sub/file.txt", Host("sub/file.txt")},
      {".\\sub\\..\\file.txt", Host("file.txt")},
      {"sub\\\\file.txt", Host("sub/file.txt")},
      {"D:\\x\\y.txt", Host("ddrive/x/y.txt")},
      {"d:/y.txt", Host("ddrive/y.txt")},
      {"D:y.txt", Host("ddrive/y.txt")},  // the current directory is not on D:
      {"D:\\..\\..\\y.txt", Host("ddrive/y.txt")},  // never above the drive's root
      {"D:\\", Host("ddrive")},
      {Dos("sub\\f.txt"), Host("sub/f.txt")},
      {"C:\\\\" + Backslashed(root_.substr(1)) + "\\f.txt", Host("f.txt")},  // doubled backslash
      {"\\" + Backslashed(root_.substr(1)) + "\\f.txt", Host("f.txt")},      // absolute on C:
      {"C:f.txt", Host("f.txt")},  // the current directory is on C:
      {std::string("f.txt\0junk", 10), Host("f.txt")},
  };
  for (const Case& c : cases) EXPECT_EQ(c.host, Mapped(c.dos)) << c.dos;

  MapDrive('C', Host("cdrive"));
  EXPECT_EQ(Host("cdrive/bbs/q.dbf"), Mapped("C:\\bbs\\q.dbf"));
  EXPECT_EQ(Host("cdrive/bbs/Q.DBF"), Mapped("\\BBS\\Q.DBF"));
  EXPECT_EQ(Host("cdrive/q.dbf"), Mapped("C:\\..\\q.dbf"));
  EXPECT_EQ(Host("cdrive/x"), Mapped("/x"));
  EXPECT_EQ(Host("cdrive/x"), Mapped("C:x"));  // the current directory is off C: now
  EXPECT_EQ(Host("f.txt"), Mapped("f.txt"));   // relative names stay on the cwd
  MapDrive('C', "cdrive");                     // a relative mapping is taken from the cwd
  EXPECT_EQ(Host("cdrive/x"), Mapped("C:\\x"));
}

// ".." in a relative name stops at the root of the drive the current
// directory lies on, however many there are: a name from the command line or
// a table never reaches host files outside the board's drive.
TEST_F(EnvTest, RelativeDotDotNeverClimbsAboveTheCurrentDrive) {
  std::filesystem::create_directories(Host("cdrive/bbs/files"));
  std::filesystem::create_directories(Host("ddrive/sub"));
  MapDrive('C', Host("cdrive"));
  MapDrive('D', Host("ddrive"));
  ASSERT_EQ(0, ::chdir(Host("cdrive/bbs/files").c_str()));
  struct Case {
    std::string dos, host;
  } cases[] = {
      {"..\\..\\..\\..\\..\\etc\\hostname", Host("cdrive/etc/hostname")},
      {"../../../../MAST.INX", Host("cdrive/MAST.INX")},
      {"..\\x.dbf", Host("cdrive/bbs/x.dbf")},
      {"sub\\..\\..\\..\\..\\y", Host("cdrive/y")},
      {"C:..\\..\\..\\..\\z", Host("cdrive/z")},
      {"D:..\\..\\w", Host("ddrive/w")},
  };
  for (const Case& c : cases) EXPECT_EQ(c.host, Mapped(c.dos)) << c.dos;
  // On a drive nested in another's directory, the inner drive's root holds.
  MapDrive('E', Host("cdrive/bbs"));
  EXPECT_EQ(Host("cdrive/bbs/v"), Mapped("..\\..\\..\\v"));
  // A current directory on no drive: ".." stops at the directory itself.
  ASSERT_EQ(0, ::chdir(Host("ddrive/sub").c_str()));
  ::unsetenv(Var('D').c_str());
  EXPECT_EQ(Host("ddrive/sub/u"), Mapped("..\\..\\u"));
}

TEST_F(EnvTest, UnmappedDriveFailsAndSaysOnceWhichVariableToSet) {
  WriteFile(Host("f.txt"), "x");
  ::testing::internal::CaptureStderr();
  std::string host;
  EXPECT_FALSE(env_->MapPath("Q:\\f.txt", &host));
  EXPECT_EQ(kNoHandle, env_->DosOpen("Q:\\f.txt", 0));
  EXPECT_EQ(kNoHandle, env_->DosCreate("q:f.txt", 0));
  EXPECT_FALSE(env_->DosDelete("Q:\\f.txt"));
  EXPECT_FALSE(env_->FileExists("R:\\f.txt"));
  std::unique_ptr<RandomFile> rf;
  EXPECT_FALSE(env_->OpenRandom("R:\\f.txt", false, &rf).ok());
  EXPECT_EQ("", env_->CurrentDirectory('Q'));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(
      "quorvel: drive Q: is not mapped to a directory; set QUORVEL_DRIVE_Q to the directory it "
      "stands for\n"
      "quorvel: drive R: is not mapped to a directory; set QUORVEL_DRIVE_R to the directory it "
      "stands for\n",
      err);
  MapDrive('Q', root_);
  EXPECT_TRUE(env_->FileExists("Q:\\F.TXT"));
}

TEST_F(EnvTest, NamesAreFoundIgnoringCaseAndNewFilesTakeTheExistingName) {
  std::filesystem::create_directories(Host("Data/Sub"));
  WriteFile(Host("Data/Sub/QuorVel.Dbf"), "table");
  struct Case {
    const char* dos;
    const char* host;
  } cases[] = {
      {"data\\sub\\quorvel.dbf", "Data/Sub/QuorVel.Dbf"},
      {"DATA\\SUB\\QUORVEL.DBF", "Data/Sub/QuorVel.Dbf"},
      {"Data\\Sub\\QuorVel.Dbf", "Data/Sub/QuorVel.Dbf"},
      {"DATA\\SUB\\NEW.TXT", "Data/Sub/NEW.TXT"},
      {"DATA\\NOSUCH\\x.txt", "Data/NOSUCH/x.txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(Host(c.host), Mapped(c.dos)) << c.dos;
  EXPECT_TRUE(env_->FileExists("DATA\\SUB\\QUORVEL.DBF"));
  EXPECT_FALSE(env_->FileExists("DATA\\SUB"));  // a directory is not a file
  // Opening tries the name as written first and only then matches case,
  // in the last component or in any directory above it.
  for (const char* dos : {"Data\\Sub\\QuorVel.Dbf", "Data\\Sub\\QUORVEL.DBF",
                          "data/sub/quorvel.dbf", "DATA\\Sub\\QuorVel.Dbf"}) {
    Handle h = env_->DosOpen(dos, kReadOnlyAccess);
    ASSERT_NE(kNoHandle, h) << dos;
    char buf[8] = {};
    EXPECT_EQ(5, env_->DosRead(h, buf, sizeof buf)) << dos;
    EXPECT_EQ("table", std::string(buf, 5)) << dos;
    env_->DosClose(h);
  }
  for (const char* dos : {"DATA\\SUB\\QUORVEL.DB", "DATA\\SUB\\QUORVEL.DBF\\X",
                          "DATA\\NOSUCH\\QUORVEL.DBF", "DATA\\SUB"}) {
    EXPECT_EQ(kNoHandle, env_->DosOpen(dos, kReadOnlyAccess)) << dos;
  }

  Handle h = env_->DosCreate("data\\SUB\\QUORVEL.DBF", 0);
  ASSERT_NE(kNoHandle, h);
  env_->DosClose(h);
  EXPECT_EQ("", ReadFile(Host("Data/Sub/QuorVel.Dbf")));
  h = env_->DosCreate("data\\sub\\New.Txt", 0);
  ASSERT_NE(kNoHandle, h);
  env_->DosClose(h);
  // The directory's listing was read before New.Txt existed; it is kept up
  // to date with what this Env creates.
  EXPECT_EQ(Host("Data/Sub/New.Txt"), Mapped("DATA\\SUB\\NEW.TXT"));
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(Host("Data/Sub"))) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(2, entries);
}

TEST_F(EnvTest, DeletingANameUncoversAnotherThatDiffersOnlyInCase) {
  WriteFile(Host("FOO"), "upper");
  WriteFile(Host("Foo"), "mixed");
  EXPECT_EQ(Host("FOO"), Mapped("foo"));  // the smallest name of the two
  EXPECT_TRUE(env_->DosDelete("foo"));
  EXPECT_EQ(Host("Foo"), Mapped("foo"));
  ASSERT_TRUE(env_->RemoveFile("fOO").ok());
  EXPECT_EQ(Host("foo"), Mapped("foo"));
  EXPECT_FALSE(env_->DosDelete("foo"));

  // The same through renames (the unsynced one keeps the listing instead of
  // reading it again): a name renamed away uncovers its other spelling, a
  // new name is found at once, and a name created, renamed and created
  // again is found each time.
  std::filesystem::create_directories(Host("sub"));
  WriteFile(Host("sub/BAR"), "upper");
  WriteFile(Host("sub/Bar"), "mixed");
  EXPECT_EQ(Host("sub/BAR"), Mapped("sub/bar"));
  ASSERT_TRUE(env_->RenameFileUnsynced("sub/bar", "sub/NEWNAME").ok());
  EXPECT_EQ(Host("sub/Bar"), Mapped("sub/bar"));
  EXPECT_EQ(Host("sub/NEWNAME"), Mapped("sub/newname"));
  for (int round = 0; round < 3; ++round) {
    std::unique_ptr<RandomFile> f;
    ASSERT_TRUE(env_->CreateRandom("sub/list.tmp", &f).ok());
    ASSERT_TRUE(f->WriteAt(0, "x", 1).ok());
    ASSERT_TRUE(f->Close().ok());
    ASSERT_TRUE(env_->RenameFileUnsynced("sub/LIST.TMP", "sub/list.inx").ok());
    EXPECT_EQ(Host("sub/list.inx"), Mapped("sub/LIST.INX"));
    EXPECT_EQ(Host("sub/LIST.TMP"), Mapped("sub/LIST.TMP"));  // gone: mapped as written
  }
  EXPECT_EQ("x", ReadFile(Host("sub/list.inx")));
}

// ---- The current directory in DOS form.

TEST_F(EnvTest, CurrentDirectoryIsWrittenWithTheDriveThatHoldsIt) {
  std::filesystem::create_directories(Host("Srv/BBS/Files"));
  std::string bs_root = Backslashed(root_);
  struct Case {
    const char* cwd;     // below the temporary directory
    const char* drive_c;  // QUORVEL_DRIVE_C below it; nullptr: unset ("/")
    const char* drive_d;
    char drive;
    std::string want;
  } cases[] = {
      {"", nullptr, nullptr, 0, "C:" + bs_root},
      {"Srv/BBS", nullptr, nullptr, 0, "C:" + bs_root + "\\Srv\\BBS"},
      {"Srv/BBS", "Srv/BBS", nullptr, 0, "C:\\"},
      {"Srv/BBS/Files", "Srv", nullptr, 0, "C:\\BBS\\Files"},
      {"Srv/BBS/Files", "Srv", nullptr, 'c', "C:\\BBS\\Files"},
      {"Srv/BBS/Files", nullptr, "Srv/BBS", 0, "D:\\Files"},  // the longest mapping wins
      {"Srv/BBS/Files", nullptr, "Srv/BBS", 'C', "C:" + bs_root + "\\Srv\\BBS\\Files"},
      {"Srv/BBS/Files", nullptr, "Srv/BBS", 'D', "D:\\Files"},
      {"", nullptr, "Srv/BBS", 'D', "D:\\"},  // the cwd is not on D: its root
      {"", "Srv", nullptr, 0, ""},            // the cwd lies on no drive
      {"", nullptr, "Srv/none", 'D', ""},     // the drive's directory is missing
      {"", nullptr, nullptr, 'E', ""},        // unmapped
      {"", nullptr, nullptr, '7', ""},
  };
  ::testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.cwd << " " << (c.drive ? c.drive : '0'));
    ASSERT_EQ(0, ::chdir(Host(c.cwd).c_str()));
    if (c.drive_c) {
      MapDrive('C', Host(c.drive_c));
    } else {
      ::unsetenv("QUORVEL_DRIVE_C");
    }
    if (c.drive_d) {
      MapDrive('D', Host(c.drive_d));
    } else {
      ::unsetenv("QUORVEL_DRIVE_D");
    }
    EXPECT_EQ(c.want, env_->CurrentDirectory(c.drive));
  }
  ::testing::internal::GetCapturedStderr();
}

// ---- Directories and files compared on disk.

TEST_F(EnvTest, SameDirectoryAndSameFileCompareDeviceAndInode) {
  std::filesystem::create_directories(Host("Work/Sub"));
  WriteFile(Host("Work/a.ndx"), "x");
  WriteFile(Host("Work/b.ndx"), "x");
  std::filesystem::create_hard_link(Host("Work/a.ndx"), Host("link.ndx"));
  EXPECT_TRUE(env_->SameDirectory("WORK", "work\\sub\\.."));
  EXPECT_TRUE(env_->SameDirectory(".", Dos("")));
  EXPECT_FALSE(env_->SameDirectory("Work", "Work\\Sub"));
  EXPECT_FALSE(env_->SameDirectory("Work\\a.ndx", "Work\\a.ndx"));  // files are not directories
  EXPECT_FALSE(env_->SameDirectory("Work", "missing"));
  EXPECT_TRUE(env_->SameFile("work\\A.NDX", Dos("Work\\a.ndx")));
  EXPECT_TRUE(env_->SameFile("link.ndx", "Work\\a.ndx"));
  EXPECT_FALSE(env_->SameFile("Work\\a.ndx", "Work\\b.ndx"));
  EXPECT_FALSE(env_->SameFile("Work\\a.ndx", "Work\\c.ndx"));
  EXPECT_FALSE(env_->SameFile("Work", "Work"));
}

// ---- Whole files for the table engine.

TEST_F(EnvTest, RandomFilesReadAndWriteByOffset) {
  std::unique_ptr<RandomFile> f;
  ASSERT_TRUE(env_->CreateRandom("T.DBF", &f).ok());
  EXPECT_EQ("T.DBF", f->name());
  ASSERT_TRUE(f->WriteAt(0, "header", 6).ok());
  ASSERT_TRUE(f->WriteAt(10, "tail", 4).ok());
  uint64_t size = 0;
  ASSERT_TRUE(f->Size(&size).ok());
  EXPECT_EQ(14u, size);
  char buf[16];
  size_t got = 0;
  ASSERT_TRUE(f->ReadAt(8, sizeof buf, buf, &got).ok());
  EXPECT_EQ(std::string("\0\0tail", 6), std::string(buf, got));
  ASSERT_TRUE(f->Truncate(6).ok());
  ASSERT_TRUE(f->Sync().ok());
  ASSERT_TRUE(f->Close().ok());
  EXPECT_TRUE(f->Close().ok());
  EXPECT_FALSE(f->WriteAt(0, "x", 1).ok());
  EXPECT_EQ("header", ReadFile(Host("T.DBF")));

  ASSERT_TRUE(env_->OpenRandom("t.dbf", false, &f).ok());
  EXPECT_FALSE(f->WriteAt(0, "x", 1).ok());  // opened for reading only
  Status missing = env_->OpenRandom("none.dbf", false, &f);
  EXPECT_TRUE(missing.IsNotFound());
  EXPECT_NE(std::string::npos, missing.message().find("none.dbf"));
}

// A scratch file lies in $TMPDIR with no name: nothing is left there, and
// a TMPDIR that takes no file gives a failure, not a file elsewhere.
TEST_F(EnvTest, ScratchFilesHaveNoNameInTheTemporaryDirectory) {
  const char* was = std::getenv("TMPDIR");
  const std::string saved = was != nullptr ? was : "";
  const std::string tmp = root_ + "/tmp";
  std::filesystem::create_directory(tmp);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  std::unique_ptr<RandomFile> f;
  ASSERT_TRUE(env_->CreateScratchFile(&f).ok());
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
  ASSERT_TRUE(f->WriteAt(5, "run", 3).ok());
  char buf[8];
  size_t got = 0;
  ASSERT_TRUE(f->ReadAt(5, sizeof buf, buf, &got).ok());
  EXPECT_EQ("run", std::string(buf, got));
  ASSERT_TRUE(f->Close().ok());
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
  ::setenv("TMPDIR", (root_ + "/none").c_str(), 1);
  EXPECT_FALSE(env_->CreateScratchFile(&f).ok());
  if (was != nullptr) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

// Pieces from several buffers go out as the bytes of one write, however
// many there are (more than one system call takes) and with empty ones
// among them; a closed file writes nothing.
TEST_F(EnvTest, RandomFileWritesPiecesAsOneRun) {
  std::unique_ptr<RandomFile> f;
  ASSERT_TRUE(env_->CreateRandom("P.NDX", &f).ok());
  std::vector<std::string> blocks;
  for (int i = 0; i < 3000; ++i)
    blocks.push_back(std::string(static_cast<size_t>(i % 7), static_cast<char>('a' + i % 26)));
  std::vector<std::string_view> pieces(blocks.begin(), blocks.end());
  std::string want = "head";
  for (const std::string& b : blocks) want += b;
  ASSERT_TRUE(f->WriteAt(0, "head", 4).ok());
  ASSERT_TRUE(f->WriteAtv(4, pieces).ok());
  ASSERT_TRUE(f->Close().ok());
  EXPECT_EQ(want, ReadFile(Host("P.NDX")));
  EXPECT_FALSE(f->WriteAtv(0, pieces).ok());
}

TEST_F(EnvTest, RenameReplacesTheTargetAndKeepsListingsCurrent) {
  WriteFile(Host("new.tmp"), "new");
  WriteFile(Host("Old.Ndx"), "old");
  EXPECT_EQ(Host("Old.Ndx"), Mapped("OLD.NDX"));
  ASSERT_TRUE(env_->RenameFile("NEW.TMP", "OLD.NDX").ok());
  EXPECT_EQ("new", ReadFile(Host("Old.Ndx")));
  EXPECT_FALSE(quorvel::testing::FileExists(Host("new.tmp")));
  EXPECT_EQ(Host("NEW.TMP"), Mapped("NEW.TMP"));
  EXPECT_TRUE(env_->RenameFile("none", "x").IsNotFound());
  EXPECT_TRUE(env_->RemoveFile("none").IsNotFound());
}

// A directory's regular files (links as what they point to), found by a
// name in any case; the visit and the listing see the same files.
TEST_F(EnvTest, ListingsGiveTheRegularFilesWithSizeAndDate) {
  ASSERT_EQ(0, ::mkdir(Host("Area").c_str(), 0755));
  ASSERT_EQ(0, ::mkdir(Host("Area/sub").c_str(), 0755));
  WriteFile(Host("Area/One.ZIP"), "12345");
  SetMTime(Host("Area/One.ZIP"), 1999, 12, 31);
  WriteFile(Host("Area/.dot"), "");
  SetMTime(Host("Area/.dot"), 2001, 2, 3);
  ASSERT_EQ(0, ::symlink("One.ZIP", Host("Area/link.zip").c_str()));
  ASSERT_EQ(0, ::symlink("nowhere", Host("Area/dangling").c_str()));
  std::vector<std::string> visited;
  ASSERT_TRUE(env_->VisitFiles("AREA", [&](const DirFile& f) {
    visited.push_back(f.name + " " + std::to_string(f.size) + " " + std::to_string(f.year) + "-" +
                      std::to_string(f.month) + "-" + std::to_string(f.day));
  }));
  std::sort(visited.begin(), visited.end());
  EXPECT_EQ(visited,
            (std::vector<std::string>{".dot 0 2001-2-3", "One.ZIP 5 1999-12-31", "link.zip 5 1999-12-31"}));
  std::vector<DirFile> listed;
  ASSERT_TRUE(env_->ListFiles("area\\", &listed));
  EXPECT_EQ(listed.size(), 3u);
  EXPECT_FALSE(env_->VisitFiles("nosuch", [](const DirFile&) {}));
  EXPECT_FALSE(env_->ListFiles("nosuch", &listed));
}

// A copy in the kernel (the POSIX Env) and through DosRead and DosWrite
// (any wrapper): both positions move on by the count, and the count is
// short at the end of the source.
TEST(EnvCopy, DosCopyMovesBothPositionsOnByTheCount) {
  TempDir dir;
  std::unique_ptr<runtime::Env> posix = runtime::NewPosixEnv();
  runtime::EnvWrapper wrapper(posix.get());
  for (runtime::Env* env : {posix.get(), static_cast<runtime::Env*>(&wrapper)}) {
    SCOPED_TRACE(env == posix.get() ? "posix" : "wrapper");
    WriteFile(dir / "a", "0123456789");
    WriteFile(dir / "b", "abcdefgh");
    runtime::Handle a = env->DosOpen(dir / "a", 0);
    runtime::Handle b = env->DosOpen(dir / "b", 2);
    ASSERT_NE(a, runtime::kNoHandle);
    ASSERT_NE(b, runtime::kNoHandle);
    ASSERT_EQ(env->DosSeek(a, 3, 0), 3);
    ASSERT_EQ(env->DosSeek(b, 5, 0), 5);
    EXPECT_EQ(env->DosCopy(a, b, 4), 4);
    EXPECT_EQ(env->DosSeek(a, 0, 1), 7);
    EXPECT_EQ(env->DosSeek(b, 0, 1), 9);
    EXPECT_EQ(env->DosCopy(a, b, 100), 3);  // the rest of a
    EXPECT_EQ(env->DosCopy(a, b, 100), 0);
    ASSERT_EQ(env->DosSeek(b, 0, 0), 0);
    EXPECT_EQ(env->DosCopy(b, a, 1), -1);  // a is open for reading only
    EXPECT_TRUE(env->DosCommit(b));
    EXPECT_TRUE(env->DosClose(a));
    EXPECT_TRUE(env->DosClose(b));
    EXPECT_EQ(ReadFile(dir / "b"), "abcde3456789");
  }
}

TEST(EnvArguments, ProgramArgumentsAreArgvWithoutTheProgramName) {
  char a0[] = "quorvel", a1[] = "/LIST", a2[] = "/NC";
  char* argv[] = {a0, a1, a2, nullptr};
  SetProgramArguments(3, argv);
  EXPECT_EQ((std::vector<std::string>{"/LIST", "/NC"}), DefaultEnv()->ProgramArguments());
  SetProgramArguments(1, argv);
  EXPECT_TRUE(DefaultEnv()->ProgramArguments().empty());
}

TEST(EnvDefault, SetDefaultEnvInstallsAndNullRestoresPosix) {
  EXPECT_EQ(PosixEnv(), DefaultEnv());
  FaultEnv fault;
  {
    ScopedDefaultEnv use(&fault);
    EXPECT_EQ(&fault, DefaultEnv());
  }
  EXPECT_EQ(PosixEnv(), DefaultEnv());
  SetDefaultEnv(&fault);
  SetDefaultEnv(nullptr);
  EXPECT_EQ(PosixEnv(), DefaultEnv());
}

// ---- FaultEnv.

class FaultEnvTest : public EnvTest {
 protected:
  void SetUp() override {
    EnvTest::SetUp();
    fault_ = std::make_unique<FaultEnv>(env_.get());
  }
  std::unique_ptr<FaultEnv> fault_;
};

TEST_F(FaultEnvTest, CountdownsFailTheNthCallOnce) {
  fault_->FailDosCreate(2);
  Handle a = fault_->DosCreate("a", 0);
  EXPECT_NE(kNoHandle, a);
  EXPECT_EQ(kNoHandle, fault_->DosCreate("b", 0));
  EXPECT_FALSE(quorvel::testing::FileExists(Host("b")));
  Handle c = fault_->DosCreate("c", 0);
  EXPECT_NE(kNoHandle, c);
  EXPECT_EQ(3, fault_->dos_creates());

  fault_->FailDosWrite(2);
  EXPECT_EQ(2, fault_->DosWrite(a, "ab", 2));
  EXPECT_EQ(-1, fault_->DosWrite(a, "cd", 2));
  EXPECT_EQ(2, fault_->DosWrite(a, "ef", 2));
  EXPECT_EQ("abef", ReadFile(Host("a")));

  fault_->FailDosRead(1);
  fault_->FailDosOpen(1);
  EXPECT_EQ(kNoHandle, fault_->DosOpen("a", 0));
  Handle r = fault_->DosOpen("a", 0);
  char buf[8];
  EXPECT_EQ(-1, fault_->DosRead(r, buf, 8));
  EXPECT_EQ(4, fault_->DosRead(r, buf, 8));

  fault_->FailDosClose(1);
  EXPECT_FALSE(fault_->DosClose(r));
  EXPECT_FALSE(env_->DosClose(r));  // it was closed all the same
  fault_->FailDosSetFileTime(1);
  EXPECT_FALSE(fault_->DosSetFileTime(c, DosDate(1990, 1, 1), 0));
  EXPECT_TRUE(fault_->DosSetFileTime(c, DosDate(1990, 1, 1), 0));

  fault_->FailDosWrite(1);
  fault_->Reset();
  EXPECT_EQ(1, fault_->DosWrite(c, "x", 1));
  fault_->FailDosWrite(0);
  EXPECT_EQ(1, fault_->DosWrite(c, "x", 1));
  fault_->DosClose(a);
  fault_->DosClose(c);
}

TEST_F(FaultEnvTest, DiskFullShortensDosWritesAndFailsRandomWrites) {
  Handle h = fault_->DosCreate("f", 0);
  fault_->DiskFullAfter(5);
  EXPECT_EQ(3, fault_->DosWrite(h, "abc", 3));
  EXPECT_EQ(2, fault_->DosWrite(h, "defg", 4));
  EXPECT_EQ(0, fault_->DosWrite(h, "h", 1));
  fault_->DosClose(h);
  EXPECT_EQ("abcde", ReadFile(Host("f")));

  fault_->DiskFullAfter(4);
  std::unique_ptr<RandomFile> rf;
  ASSERT_TRUE(fault_->CreateRandom("r", &rf).ok());
  EXPECT_TRUE(rf->WriteAt(0, "ab", 2).ok());
  EXPECT_FALSE(rf->WriteAt(2, "cdef", 4).ok());
  fault_->DiskFullAfter(-1);
  fault_->FailRandomWrite(2);
  EXPECT_TRUE(rf->WriteAt(6, "g", 1).ok());
  Status s = rf->WriteAt(7, "h", 1);
  EXPECT_TRUE(s.IsIOError());
  EXPECT_NE(std::string::npos, s.message().find("r"));
  ASSERT_TRUE(rf->Close().ok());
  EXPECT_EQ(std::string("abcd\0\0g", 7), ReadFile(Host("r")));
  EXPECT_EQ(4, fault_->random_writes());

  fault_->FailRename(1);
  EXPECT_FALSE(fault_->RenameFile("r", "s").ok());
  EXPECT_TRUE(quorvel::testing::FileExists(Host("r")));
  EXPECT_TRUE(fault_->RenameFile("r", "s").ok());
}

}  // namespace
}  // namespace quorvel::runtime
