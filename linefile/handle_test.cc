// Handle functions: open modes and the read-only attribute, in-place reads,
// counted writes, positions, sizes, FGETDATE's text, and FCOPY's promise
// never to leave a partial target, failure by failure.
#include <sys/stat.h>

#include "linefile/linefile_testing.h"
#include "platform/fault_env.h"

namespace quorvel::linefile {
namespace {

using runtime::kNoHandle;
using quorvel::testing::SetMTime;

using HandleTest = LineFileTest;
// What the handle functions do with bytes, positions and failures, on the
// in-memory Env.
using MemHandleTest = MemLineFileTest;

// Mode 66 is 64 + 2, DOS's deny none with read/write access, so it fails on the read-only file
// just as the default mode does; mode 0 asks for reading alone and succeeds.
TEST_F(HandleTest, OpenDefaultsToReadWriteAndSoFailsOnReadOnlyFiles) {
  EXPECT_EQ(kNoHandle, FOPEN("missing.txt"));
  EXPECT_EQ(kNoHandle, FOPEN("missing.txt", 0));
  Handle h = FCREATE("ro.txt", 1);
  ASSERT_NE(kNoHandle, h);
  // Attribute 1 makes the file read-only for later opens, but the handle that created it can still
  // write.
  EXPECT_EQ(4, FWRITE(h, "data"));
  EXPECT_TRUE(FCLOSE(h));
  EXPECT_EQ(kNoHandle, FOPEN("ro.txt"));
  EXPECT_EQ(kNoHandle, FOPEN("ro.txt", 66));
  Handle r = FOPEN("ro.txt", 0);
  ASSERT_NE(kNoHandle, r);
  // FWRITE turns a refused write into 0, not -1, so a caller has to compare the result with the
  // length it wanted written.
  EXPECT_EQ(0, FWRITE(r, "x"));
  EXPECT_TRUE(FCLOSE(r));
  EXPECT_FALSE(FCLOSE(r));
  EXPECT_EQ(kNoHandle, FCREATE("ro.txt"));
  EXPECT_FALSE(FERASE("ro.txt"));
  EXPECT_EQ("data", Read("ro.txt"));
}

TEST_F(MemHandleTest, CreateCutsAnExistingFileToNothing) {
  Write("f.txt", "long old contents");
  Handle h = FCREATE("f.txt");
  ASSERT_NE(kNoHandle, h);
  // Seeking to the end gives the length, so 0 shows that the old contents were gone before
  // anything was written.
  EXPECT_EQ(0, FSEEK(h, 0, 2));
  EXPECT_EQ(2, FWRITE(h, "ok"));
  FCLOSE(h);
  EXPECT_EQ("ok", Read("f.txt"));
}

// The reads share one file position: "abc", then "de", then the single "f" that is left. That last
// read replaces one byte of buf and leaves the older "bc" behind it, so a caller must go by the
// returned count and not by the string's length.
TEST_F(MemHandleTest, ReadFillsTheCallersBufferInPlace) {
  Write("f.txt", "abcdef");
  Handle h = FOPEN("f.txt", 0);
  std::string buf = "XXXXXXXX";
  EXPECT_EQ(3, FREAD(h, &buf, 3));
  EXPECT_EQ("abcXXXXX", buf);
  EXPECT_EQ(0, FREAD(h, &buf, 0));
  std::string small = "..";
  EXPECT_EQ(2, FREAD(h, &small, 10));  // never beyond the buffer
  EXPECT_EQ("de", small);
  EXPECT_EQ(1, FREAD(h, &buf, 8));
  EXPECT_EQ("fbcXXXXX", buf);
  EXPECT_EQ(0, FREAD(h, &buf, 8));  // end of file
  EXPECT_EQ(0, FREAD(-1, &buf, 8));
  FCLOSE(h);
}

// A count that is negative or larger than the text means the whole text, and 0 writes nothing. The
// pieces "ab", "xyz", "12" and the three bytes around the NUL add up to the ten bytes read back.
TEST_F(MemHandleTest, WriteTakesTheCountOrTheWholeText) {
  Handle h = FCREATE("f.txt");
  struct Case {
    std::string_view text;
    int32_t count;
    int32_t result;
  } cases[] = {
      {"", -1, 0}, {"abc", 0, 0}, {"abcd", 2, 2}, {"xyz", -1, 3}, {"12", 9, 2},
      {std::string_view("n\0l", 3), -1, 3},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, FWRITE(h, c.text, c.count)) << c.text;
  FCLOSE(h);
  EXPECT_EQ(std::string("abxyz12n\0l", 10), Read("f.txt"));
  EXPECT_EQ(0, FWRITE(-1, "abc"));
}

TEST_F(MemHandleTest, SeekTellAndSize) {
  Write("f.txt", "0123456789");
  Handle h = FOPEN("f.txt");
  EXPECT_EQ(10, FSEEK(h, 0, 2));
  EXPECT_EQ(10, FTELL(h));
  EXPECT_EQ(8, FSEEK(h, -2, 1));
  EXPECT_EQ(3, FSEEK(h, 3));
  // Four back from position 3 would lie before the start of the file; the seek fails and leaves
  // the position at 3.
  EXPECT_EQ(-1, FSEEK(h, -4, 1));
  EXPECT_EQ(3, FTELL(h));
  EXPECT_EQ(-1, FTELL(-1));
  EXPECT_EQ(-1, FSEEK(-1, 0));
  FCLOSE(h);
  EXPECT_EQ(10, FILESIZE("f.txt"));
  EXPECT_EQ(-1, FILESIZE("missing.txt"));
  Write("empty.txt", "");
  // An empty file gives 0 and a missing one -1, so callers can tell them apart.
  EXPECT_EQ(0, FILESIZE("empty.txt"));
  mem_.SetReadOnly("f.txt", true);
  EXPECT_EQ(10, FILESIZE("F.TXT"));  // opened read-only, and found ignoring case
  EXPECT_TRUE(FERASE("empty.txt"));
  EXPECT_FALSE(FERASE("empty.txt"));
}

// A DOS date holds the years since 1980 in seven bits, so 1980 + 127 = 2107 is the last one it can
// express; the years on either side give an empty text. For 5 March 1993 the word is 13 * 512 + 3
// * 32 + 5 = 6757, which FGETDATE takes apart again and prints as "03-05-93" before blanking the
// first zero.
TEST_F(HandleTest, GetDateWritesMonthDayYearWithABlankForALeadingZero) {
  struct Case {
    int y, m, d;
    const char* text;
  } cases[] = {
      {1993, 3, 5, " 3-05-93"},  {2001, 12, 25, "12-25-01"}, {1995, 1, 7, " 1-07-95"},
      {2000, 10, 10, "10-10-00"}, {1980, 1, 1, " 1-01-80"},  {2107, 12, 31, "12-31-07"},
      {1979, 12, 31, ""},          {2108, 1, 1, ""},
  };
  Write("f.txt", "x");
  for (const Case& c : cases) {
    SetMTime(Host("f.txt"), c.y, c.m, c.d);
    EXPECT_EQ(c.text, FGETDATE("f.txt")) << c.y << "-" << c.m << "-" << c.d;
  }
  EXPECT_EQ("", FGETDATE("missing.txt"));
  EXPECT_EQ("", FGETDATE(""));
}

// ---- FCOPY.

uint16_t DateOf(const std::string& name, uint16_t* time) {
  runtime::Env* env = runtime::DefaultEnv();
  // Mode 64 is deny none with read access, which also opens the source while it is read-only.
  Handle h = env->DosOpen(name, 64);
  uint16_t date = 0;
  EXPECT_TRUE(env->DosGetFileTime(h, &date, time)) << name;
  env->DosClose(h);
  return date;
}

// Every handle is closed again: the next open gets the first handle.
void ExpectNoHandleOpen(const std::string& some_file) {
  // DOS gives out the lowest free handle, and 0 to 4 belong to the standard devices, so a file
  // gets 5 when no other is open. The named file must exist, or the open itself fails the check.
  Handle h = FOPEN(some_file, 0);
  EXPECT_EQ(5, h) << "a handle was left open";
  FCLOSE(h);
}

TEST_F(HandleTest, CopyKeepsTheBytesAndTheSourcesDateAndTime) {
  // The sizes lie around FCOPY's block of 4096 bytes: no block, one short block, one exact block,
  // one block and a single byte, and 4096 + 4096 + 1808.
  for (int size : {0, 1, 4095, 4096, 4097, 10000}) {
    SCOPED_TRACE(size);
    std::string data;
    for (int i = 0; i < size; ++i) data.push_back(static_cast<char>(i * 7 % 256));
    Write("src.bin", data);
    // The stamp is set after the write, which would otherwise replace it. DOS time counts in steps
    // of two seconds, so the odd 17 cannot be kept exactly; both files are therefore compared in
    // DOS form.
    SetMTime(Host("src.bin"), 1995, 1, 7, 8, 30, 17);
    ASSERT_EQ(0, ::chmod(Host("src.bin").c_str(), 0444));  // the target is normal all the same
    EXPECT_EQ(size, FCOPY("src.bin", "dst.bin"));
    EXPECT_EQ(data, Read("dst.bin"));
    uint16_t st = 0, dt = 0;
    EXPECT_EQ(DateOf("src.bin", &st), DateOf("dst.bin", &dt));
    EXPECT_EQ(st, dt);
    EXPECT_EQ(" 1-07-95", FGETDATE("dst.bin"));
    // Opening for read/write proves that the target did not take over the source's read-only
    // state.
    Handle w = FOPEN("dst.bin", 2);
    EXPECT_NE(kNoHandle, w);
    FCLOSE(w);
    ExpectNoHandleOpen("src.bin");
    // The next round has to write src.bin again, so it is made writable first.
    ASSERT_EQ(0, ::chmod(Host("src.bin").c_str(), 0644));
  }
}

TEST_F(HandleTest, CopyReplacesAnOlderTargetAndRefusesToCopyAFileOntoItself) {
  Write("new.ndx", "new index");
  Write("OLD.NDX", "an older and longer index");
  // The target is found ignoring case, so OLD.NDX is overwritten and no second file named old.ndx
  // appears.
  EXPECT_EQ(9, FCOPY("new.ndx", "old.ndx"));
  EXPECT_EQ("new index", Read("OLD.NDX"));
  EXPECT_FALSE(Exists("old.ndx"));

  // FCOPY compares the two names before it creates the target; creating first would empty the
  // source.
  EXPECT_EQ(-1, FCOPY("new.ndx", "NEW.NDX"));
  EXPECT_EQ(-1, FCOPY("new.ndx", ".\\sub\\..\\new.ndx"));
  EXPECT_EQ("new index", Read("new.ndx"));
  ExpectNoHandleOpen("new.ndx");
}

TEST_F(HandleTest, CopyThatCannotStartCreatesNothing) {
  Write("src.txt", "data");
  EXPECT_EQ(-1, FCOPY("src.txt", "nodir\\dst.txt"));
  EXPECT_FALSE(Exists("nodir"));
  EXPECT_EQ(-1, FCOPY("missing.txt", "dst.txt"));
  EXPECT_FALSE(Exists("dst.txt"));
  ExpectNoHandleOpen("src.txt");
}

// The 10000 bytes go out as blocks of 4096, 4096 and 1808, so the third write is the last. A disk
// full after 5000 bytes stops the second block, and one full after 8192 the third. FCOPY closes
// the source first, which makes the second close the target's.
TEST_F(MemHandleTest, CopyThatFailsHalfwayDeletesTheTarget) {
  std::string data(10000, 'd');
  Write("src.bin", data);
  struct Case {
    const char* what;
    void (*arm)(runtime::FaultEnv*);
    bool target_touched;  // false: the copy failed before creating the target
  } cases[] = {
      {"create fails", [](runtime::FaultEnv* f) { f->FailDosCreate(1); }, false},
      {"source open fails", [](runtime::FaultEnv* f) { f->FailDosOpen(1); }, false},
      {"first write fails", [](runtime::FaultEnv* f) { f->FailDosWrite(1); }, true},
      {"last write fails", [](runtime::FaultEnv* f) { f->FailDosWrite(3); }, true},
      {"disk full", [](runtime::FaultEnv* f) { f->DiskFullAfter(5000); }, true},
      {"disk full at a block's end", [](runtime::FaultEnv* f) { f->DiskFullAfter(8192); }, true},
      {"second read fails", [](runtime::FaultEnv* f) { f->FailDosRead(2); }, true},
      {"target close fails", [](runtime::FaultEnv* f) { f->FailDosClose(2); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The old target tells the outcomes apart: it survives a failure up to the create, but once
    // the create has cut it to nothing a failed copy deletes it.
    Write("dst.bin", "the previous target");
    {
      // The faults last for this block alone, so the checks after it look at the files without
      // them.
      runtime::FaultEnv fault(&mem_);
      runtime::ScopedDefaultEnv use(&fault);
      c.arm(&fault);
      EXPECT_EQ(-1, FCOPY("src.bin", "dst.bin"));
    }
    if (c.target_touched) {
      EXPECT_FALSE(Exists("dst.bin"));
    } else {
      EXPECT_EQ("the previous target", Read("dst.bin"));
    }
    EXPECT_EQ(data, Read("src.bin"));
    ExpectNoHandleOpen("src.bin");
  }
  // A failed time stamp does not fail the copy.
  runtime::FaultEnv fault(&mem_);
  runtime::ScopedDefaultEnv use(&fault);
  // FCOPY ignores the result of setting the time, because the bytes are complete by then.
  fault.FailDosSetFileTime(1);
  EXPECT_EQ(10000, FCOPY("src.bin", "dst.bin"));
  EXPECT_EQ(data, Read("dst.bin"));
}

}  // namespace
}  // namespace quorvel::linefile
