// The in-memory Env against the POSIX one: the same DOS calls, names in any
// case, the read-only attribute, positions, file times and whole files
// give the same answers on both, so tests run on either alike.
#include "platform/mem_env.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "testsupport/testsupport.h"

namespace quorvel::runtime {
namespace {

// The year counts from 1980 in the top seven bits, the month takes four bits and the day five:
// 1995-01-07 is 15 * 512 + 1 * 32 + 7 = 7719, the date the first test looks for. Nothing is
// range-checked, so the script can also build words that name no real day.
constexpr uint16_t DosDate(int y, int m, int d) {
  return static_cast<uint16_t>(((y - 1980) << 9) | (m << 5) | d);
}
// Seconds are kept in units of two, so an odd second is lost: 8:30:16 is 8 * 2048 + 30 * 32 + 8 =
// 17352.
constexpr uint16_t DosTime(int h, int m, int s) {
  return static_cast<uint16_t>((h << 11) | (m << 5) | (s / 2));
}

// Runs one script of calls and writes down every answer.
std::string Script(Env* env) {
  // The transcript holds only call results and bytes read, no paths or clock readings, so two Envs
  // that behave alike give equal strings.
  std::string t;
  auto note = [&](const std::string& what, long long v) {
    t += what + "=" + std::to_string(v) + "\n";
  };
  char buf[64];

  note("open missing", env->DosOpen("missing.txt", 0));
  const Handle h = env->DosCreate("a.txt", 0);
  note("create", h);
  note("write", env->DosWrite(h, "hello", 5));
  note("write none", env->DosWrite(h, "zz", 0));
  note("seek start", env->DosSeek(h, 0, 0));
  note("read", env->DosRead(h, buf, sizeof buf));
  t += std::string(buf, 5) + "\n";
  note("seek before 0", env->DosSeek(h, -1, 0));
  // Moving by 0 from the current position only reports it: 5 after the read, provided the refused
  // seek left it alone.
  note("position kept", env->DosSeek(h, 0, 1));
  // Two past the end of five bytes is position 7, so the next write leaves a gap at 5 and 6 and
  // makes the file 8 bytes long, the length appended after the second read.
  note("seek past end", env->DosSeek(h, 2, 2));
  note("write after a gap", env->DosWrite(h, "x", 1));
  // From position 8 this would reach 2147483655, more than the int32_t that DosSeek returns can
  // hold.
  note("seek beyond 2^31", env->DosSeek(h, 0x7fffffff, 1));
  note("close", env->DosClose(h));
  note("close again", env->DosClose(h));

  const Handle r = env->DosOpen("A.TXT", kReadOnlyAccess | kDenyNone);
  note("open other case", r);
  note("write read-only handle", env->DosWrite(r, "y", 1));
  note("read all", env->DosRead(r, buf, sizeof buf));
  t += std::string(buf, 8) + "\n";
  const Handle w = env->DosOpen("a.txt", kWriteOnlyAccess);
  note("open write-only", w);
  note("read write-only handle", env->DosRead(w, buf, 1));
  note("open bad access", env->DosOpen("a.txt", 3));
  // Set through one handle and read back through the other, which shows that the time belongs to
  // the file and not to the handle.
  note("set time", env->DosSetFileTime(w, DosDate(1995, 1, 7), DosTime(8, 30, 16)));
  uint16_t date = 0, time = 0;
  note("get time", env->DosGetFileTime(r, &date, &time));
  note("date", date);
  note("time", time);
  // Month 13 fits the four month bits, and hour 24 the five hour bits, so both words can be built
  // though neither is a valid date or time.
  note("set month 13", env->DosSetFileTime(w, DosDate(1995, 13, 7), 0));
  note("set 24:00", env->DosSetFileTime(w, DosDate(1995, 1, 7), DosTime(24, 0, 0)));
  note("set no date", env->DosSetFileTime(w, 0, 0));
  note("get time", env->DosGetFileTime(r, &date, &time));
  note("date", date);
  note("close", env->DosClose(w));
  note("close", env->DosClose(r));

  const Handle ro = env->DosCreate("ro.txt", kReadOnlyAttribute);
  note("create read-only", ro);
  // This write uses the handle that created the file; the opens that follow meet the attribute on
  // a file that already exists.
  note("write its handle", env->DosWrite(ro, "r", 1));
  note("close", env->DosClose(ro));
  note("open read-only file rw", env->DosOpen("ro.txt", kReadWriteAccess));
  const Handle ro2 = env->DosOpen("RO.TXT", kReadOnlyAccess);
  note("open read-only file to read", ro2);
  note("close", env->DosClose(ro2));
  note("create over read-only", env->DosCreate("ro.txt", 0));
  note("delete read-only", env->DosDelete("ro.txt"));
  std::unique_ptr<RandomFile> f;
  note("open random writable", env->OpenRandom("ro.txt", true, &f).ok());
  note("create random over", env->CreateRandom("ro.txt", &f).ok());
  note("open random to read", env->OpenRandom("Ro.Txt", false, &f).ok());
  size_t got = 0;
  note("read at", f->ReadAt(0, 10, buf, &got).ok());
  note("got", static_cast<long long>(got));
  note("close", f->Close().ok());

  note("exists", env->FileExists("A.txt"));
  note("exists missing", env->FileExists("none.txt"));
  note("same file", env->SameFile("a.txt", "A.TXT"));
  note("not same file", env->SameFile("a.txt", "ro.txt"));

  note("create random", env->CreateRandom("r.bin", &f).ok());
  // Two bytes at offset 10 of an empty file make it 12 long. The read from 8 then finds four
  // bytes, two zeros of the gap and "ab", although it asks for ten.
  note("write at", f->WriteAt(10, "ab", 2).ok());
  uint64_t size = 0;
  note("size", f->Size(&size).ok());
  note("bytes", static_cast<long long>(size));
  note("read at", f->ReadAt(8, 10, buf, &got).ok());
  t += std::string(buf, got) + "\n";
  note("truncate", f->Truncate(4).ok());
  note("size", f->Size(&size).ok());
  note("bytes", static_cast<long long>(size));
  note("close", f->Close().ok());
  note("open random missing", env->OpenRandom("gone.bin", false, &f).IsNotFound());

  note("rename", env->RenameFile("r.bin", "R2.BIN").ok());
  note("old name", env->FileExists("r.bin"));
  note("new name", env->FileExists("r2.bin"));
  note("rename missing", env->RenameFile("r.bin", "x.bin").IsNotFound());
  note("remove", env->RemoveFile("r2.bin").ok());
  note("remove again", env->RemoveFile("r2.bin").IsNotFound());
  note("delete", env->DosDelete("a.txt"));
  note("delete again", env->DosDelete("a.txt"));
  return t;
}

TEST(MemEnvTest, AnswersAsThePosixEnvDoes) {
  quorvel::testing::TempDir dir;
  char cwd[PATH_MAX];
  ASSERT_NE(nullptr, ::getcwd(cwd, sizeof cwd));
  ASSERT_EQ(0, ::chdir(dir.path().c_str()));
  ::unsetenv("QUORVEL_DRIVE_C");
  // The directory and the environment are settled before the Env is made, so it sees them whether
  // it looks at creation or at each call.
  std::unique_ptr<Env> posix = NewPosixEnv();
  const std::string on_disk = Script(posix.get());
  ASSERT_EQ(0, ::chdir(cwd));

  MemEnv mem;
  const std::string in_memory = Script(&mem);
  EXPECT_EQ(in_memory, on_disk);
  // Not the same mistake on both: a few answers as DOS gives them.
  for (const char* line :
       {"create=5\n", "open other case=5\n", "open write-only=6\n", "write after a gap=1\n",
        "date=7719\n", "bytes=12\n", "bytes=4\n", "delete read-only=0\n"}) {
    // A label can occur several times, and one matching line is enough. The newline in the pattern
    // keeps a value such as 4 from matching 40.
    EXPECT_NE(on_disk.find(line), std::string::npos) << line;
  }
}

TEST(MemEnvTest, NamesFollowTheDosRules) {
  MemEnv mem;
  mem.bytes("C:\\BBS\\FILES\\a.zip") = "zip";
  for (const char* name : {"c:/bbs/files/A.ZIP", "\\BBS\\.\\FILES\\\\a.zip",
                           "C:\\..\\BBS\\X\\..\\FILES\\A.ZIP", "bbs\\files\\a.zip"}) {
    // The spellings cover forward slashes, a missing drive, a doubled separator, a ".." at the
    // root, a ".." after a directory no file is in, and a path relative to C:\.
    EXPECT_TRUE(mem.FileExists(name)) << name;
  }
  EXPECT_FALSE(mem.FileExists("D:\\BBS\\FILES\\A.ZIP"));
  // One name in the list also shows that the lookups above created nothing.
  EXPECT_EQ(mem.FileNames(), std::vector<std::string>{"C:\\BBS\\FILES\\A.ZIP"});
  EXPECT_EQ(mem.CurrentDirectory(0), "C:\\");
  EXPECT_EQ(mem.CurrentDirectory('d'), "D:\\");
}

TEST(MemEnvTest, AFullDiskShortensWritesAndACountdownFailsOne) {
  MemEnv mem;
  mem.SetDiskRoom(10);
  const Handle h = mem.DosCreate("f.txt", 0);
  EXPECT_EQ(mem.DosWrite(h, "abcdefgh", 8), 8);
  EXPECT_EQ(mem.DosWrite(h, "ijkl", 4), 2);  // what fits, as DOS reports a full disk
  EXPECT_EQ(mem.DosWrite(h, "m", 1), 0);
  EXPECT_EQ(mem.bytes("f.txt"), "abcdefghij");
  // Without the limit lifted, the full disk would cut the next write to 0 bytes, and the countdown
  // could not be told apart from it.
  mem.SetDiskRoom(UINT64_MAX);
  mem.FailWriteAfter(1);
  EXPECT_EQ(mem.DosWrite(h, "k", 1), 1);
  EXPECT_EQ(mem.DosWrite(h, "l", 1), -1);
  std::unique_ptr<RandomFile> f;
  ASSERT_TRUE(mem.OpenRandom("f.txt", true, &f).ok());
  // The countdown is not set again: once used up it fails this whole-file write too.
  EXPECT_TRUE(f->WriteAt(0, "z", 1).IsIOError());
  EXPECT_TRUE(mem.DosClose(h));
}

}  // namespace
}  // namespace quorvel::runtime
