// /XSQZ: the bytes of QVEXT.TXT and QVEXT.BAK after a squeeze, the failures
// that must leave QVEXT.TXT as it was, the final screen, and the real binary.
#include "squeeze/qvsqz.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "console/console.h"
#include "linefile/linefile.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/fault_env.h"
#include "session/run_files.h"
#include "session/session.h"
#include "squeeze/squeeze_run.h"
#include "testsupport/testsupport.h"
#include "xbase/value.h"

namespace quorvel::squeeze {
namespace {

using quorvel::testing::FileExists;
using quorvel::testing::ReadFile;
using quorvel::testing::TempDir;
using quorvel::testing::WriteFile;

using NoTerminal = runtime::NullTerminal;

// Puts each test in a temporary directory of its own, made the current one, because the squeeze
// opens QVEXT.TXT by its bare name. The environment, the console and the clock are process-wide
// pointers to members of this fixture, so SetUp installs them and TearDown must take them back
// before the members go.
class SqueezeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[4096];
    // The old directory has to be read before the chdir; TearDown returns to it while dir_ still
    // exists.
    ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
    old_cwd_ = buf;
    ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
    env_ = runtime::NewPosixEnv();
    use_env_ = std::make_unique<runtime::ScopedDefaultEnv>(env_.get());
    runtime::SetTheConsole(&con_);
    runtime::LocalTime t;
    // A fixed 14:05:59, so that the screen test can expect "14:05" in the top row: the seconds are
    // dropped, not rounded up.
    t.year = 1994, t.month = 3, t.day = 5, t.hour = 14, t.minute = 5, t.second = 59;
    clock_.Set(t);
    runtime::SetDefaultClock(&clock_);
  }
  // Unhooks the globals before the objects behind them are destroyed. use_env_ is reset here by
  // hand, so the default environment no longer refers to env_ when the members are destroyed.
  void TearDown() override {
    runtime::SetDefaultClock(nullptr);
    runtime::SetTheConsole(nullptr);
    use_env_.reset();
    ASSERT_EQ(::chdir(old_cwd_.c_str()), 0);
  }

  std::string Path(const std::string& name) const { return dir_ / name; }
  std::string Text() { return ReadFile(Path("QVEXT.TXT")); }
  std::string Bak() { return ReadFile(Path("QVEXT.BAK")); }
  // n characters of a row as code page 437 bytes.
  std::string Cells(int row, int col, int n) const {
    // RowText gives one byte per column, so a column number is also an index into the string. A
    // column beyond the row's end makes substr throw; too large an n merely gives a shorter
    // string, which then fails the comparison.
    return con_.RowText(row).substr(static_cast<size_t>(col), static_cast<size_t>(n));
  }
  uint8_t AttrAt(int row, int col) const { return con_.cell(row, col).attr; }
  // Turns a colour spec into the attribute byte that AttrAt returns. It has to use EXPECT, as the
  // ASSERT macros need a void function; a spec that does not parse fails the test and yields 0.
  static uint8_t Attr(const char* spec) {
    uint8_t a = 0;
    EXPECT_TRUE(runtime::Console::ParseColor(spec, &a)) << spec;
    return a;
  }
  // The directory iterator promises no order, so a test that expects more than one name sorts the
  // result first.
  std::vector<std::string> DirEntries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

  // The order of the members matters: con_ is built with the address of term_ and must come after
  // it, and dir_ stands first so that it is destroyed last.
  TempDir dir_;
  std::string old_cwd_;
  std::unique_ptr<runtime::Env> env_;
  std::unique_ptr<runtime::ScopedDefaultEnv> use_env_;
  NoTerminal term_;
  runtime::Console con_{&term_};
  runtime::FixedClock clock_{runtime::LocalTime{}};
};

std::string Repeat(char c, size_t n) { return std::string(n, c); }

// ---- Byte results.

struct ByteCase {
  // One input with its expected result. The text in out must appear in both QVEXT.TXT and
  // QVEXT.BAK; deleted is the number the screen's counter must show.
  const char* what;
  std::string in;
  std::string out;
  int deleted;
};

std::vector<ByteCase> ByteCases() {
  const std::string long_text = Repeat('x', 3000);
  // The 24-byte limit by numbers: "?A.ZIP?" is 7 bytes, so after 16 letters the mark begins at
  // byte 24 and the record goes, after 17 at byte 25 and it stays. Inputs with a NUL inside need
  // their length spelled out (10 and 13 bytes), or the string would end at the NUL. The literals
  // are split behind \x1A because a hex escape would swallow a following letter such as the c of
  // "cd".
  return {
      {"the middle one of three deleted",
       "?A.ZIP?One\r\n?B.ZIP?&DELETE Two\r\n?C.ZIP?Three\r\n", "?A.ZIP?One\r\n?C.ZIP?Three\r\n", 1},
      {"mark beginning at byte 24 drops, at byte 25 keeps",
       "?A.ZIP?" + Repeat('a', 16) + "&DELETE\r\n?B.ZIP?" + Repeat('b', 17) + "&DELETE\r\n",
       "?B.ZIP?" + Repeat('b', 17) + "&DELETE\r\n", 1},
      {"a mark in another case is no mark",
       "?A.ZIP?&delete\r\n?B.ZIP?&Delete\r\n?C.ZIP?&DELETe\r\n",
       "?A.ZIP?&delete\r\n?B.ZIP?&Delete\r\n?C.ZIP?&DELETe\r\n", 0},
      {"a short line is not judged by the next one", "?A?x\r\n&DELETE\r\n?C?z\r\n", "?A?x\r\n?C?z\r\n", 1},
      {"a short deleted line takes only itself", "&DELETE\r\n?B?short\r\n?C?\r\n", "?B?short\r\n?C?\r\n", 1},
      {"records longer than any read limit stay whole",
       "?A.ZIP?" + long_text + "\r\n?B.ZIP?&DELETE" + long_text + "\r\n?C.ZIP?" + long_text + "\r\n",
       "?A.ZIP?" + long_text + "\r\n?C.ZIP?" + long_text + "\r\n", 1},
      {"a deleted record with a Ctrl-Z inside goes whole",
       "?A?&DELETE ab\x1A" "cd efgh\r\n?E?e\r\n", "?E?e\r\n", 1},
      {"a Ctrl-Z inside a kept record stays", "?A?a\x1A" "b\r\n", "?A?a\x1A" "b\r\n", 0},
      {"a last record of a few bytes is kept",
       "?A.ZIP?" + Repeat('a', 40) + "\r\n?B?\r\n", "?A.ZIP?" + Repeat('a', 40) + "\r\n?B?\r\n", 0},
      {"a last record without a line end gets CR LF", "?A?a\r\n?B?b", "?A?a\r\n?B?b\r\n", 0},
      {"a lone Ctrl-Z after the last line end is left out", "?A?a\r\n\x1A", "?A?a\r\n", 0},
      {"a Ctrl-Z after a deleted last record is left out", "?A?a\r\n?B?&DELETE\r\n\x1A", "?A?a\r\n", 1},
      {"a Ctrl-Z with more behind it is a record", "?A?a\r\n\x1A" "x", "?A?a\r\n\x1A" "x\r\n", 0},
      {"every record deleted leaves both files empty", "&DELETE a\r\n?B?&DELETE\r\n", "", 2},
      {"an empty file stays empty", "", "", 0},
      {"bare LF line ends become CR LF", "?A?a\n?B?b\r\n?C?c\n", "?A?a\r\n?B?b\r\n?C?c\r\n", 0},
      {"an empty line between records stays", "?A?a\r\n\r\n?B?b\r\n", "?A?a\r\n\r\n?B?b\r\n", 0},
      {"NUL reads as a blank and a stray CR goes", std::string("?A?a\0b\rc\r\n", 10), "?A?a bc\r\n", 0},
      // The probe is a counted-string read, which ends at a NUL byte.
      {"a mark behind a NUL is not seen", std::string("?A?\0&DELETE\r\n", 13), "?A? &DELETE\r\n", 0},
  };
}

TEST_F(SqueezeTest, KeepsAndDropsWholeRecordsAtEveryBlockBoundary) {
  // Read blocks of half of these.
  const size_t blocks[] = {kDefaultBlock, 2 * BlockReader::kMinBlock, 130, 200};
  for (const ByteCase& c : ByteCases()) {
    // Every input runs with every block size, so that line ends, marks and Ctrl-Z fall on
    // different places of a block. QVEXT.BAK is not removed in between: from the second run on,
    // each squeeze meets the backup of the one before.
    for (size_t block : blocks) {
      SCOPED_TRACE(std::string(c.what) + ", block " + std::to_string(block));
      WriteFile(Path("QVEXT.TXT"), c.in);
      SqueezeOptions opt;
      opt.block = block;
      // Varies /SPEED along with the block size: 130 halves to 65, which is odd, and runs with it;
      // 200 halves to 100 and runs without. The bytes must come out the same either way.
      opt.speed = block / 2 % 2 == 1;
      ASSERT_TRUE(RunSqueeze(opt));
      EXPECT_EQ(Text(), c.out);
      EXPECT_EQ(Bak(), c.out);
      EXPECT_FALSE(FileExists(Path("QVEXT.TMP")));
      // Columns 27 to 33 of row 23 hold the number in front of "Deleted", right-aligned in 7
      // places.
      EXPECT_EQ(Cells(23, 27, 7), Number(c.deleted, 7));
    }
  }
}

TEST_F(SqueezeTest, ReplacesAnExistingBakAndFindsTheTextInAnyCase) {
  // The lower-case name must survive the replacement. The check of the whole directory below would
  // catch a second file named QVEXT.TXT beside it; capitals sort before small letters, hence the
  // order of the expected names.
  WriteFile(Path("qvext.txt"), "?A?a\r\n&DELETE\r\n");
  WriteFile(Path("QVEXT.BAK"), "old backup\r\n");
  ASSERT_TRUE(RunSqueeze({}));
  EXPECT_EQ(ReadFile(Path("qvext.txt")), "?A?a\r\n");
  std::vector<std::string> names = DirEntries();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"QVEXT.BAK", "qvext.txt"}));
  EXPECT_EQ(Bak(), "?A?a\r\n");
}

// The board's other programs reach QVEXT.TXT through its permission bits
// (a group that may write it, say): the replacement keeps them.
TEST_F(SqueezeTest, TheNewTextKeepsThePermissionsOfTheOld) {
  // The mode is set by chmod after the file is written, since a umask could clear bits such as the
  // group's write bit in 0660 when a file is created. The check masks with 07777 to leave out the
  // file type that st_mode also carries.
  for (mode_t mode : {0660, 0600, 0604}) {
    SCOPED_TRACE(mode);
    WriteFile(Path("QVEXT.TXT"), "?A?a\r\n&DELETE\r\n");
    ASSERT_EQ(::chmod(Path("QVEXT.TXT").c_str(), mode), 0);
    ASSERT_TRUE(RunSqueeze({}));
    EXPECT_EQ(Text(), "?A?a\r\n");
    struct stat st;
    ASSERT_EQ(::stat(Path("QVEXT.TXT").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
  }
}

// ---- Failures: QVEXT.TXT stays exactly as it was.

std::string FaultInput() {
  // Forty records, of which those with i % 4 == 1 (1, 5, ... 37) are marked: 10 go and 30 stay.
  // The kept text is 1253 bytes, long enough that the faults armed for the fourth read or write,
  // or for a disk full at 440 or 500 bytes, strike in the middle of the first pass.
  std::string s;
  for (int i = 0; i < 40; ++i) {
    s += "?FILE" + std::to_string(i) + ".ZIP?" + (i % 4 == 1 ? "&DELETE " : "") +
         "a description of some length\r\n";
  }
  return s;
}

// The expected text after a squeeze of FaultInput. It repeats the record format and the i % 4
// rule, so the two functions have to be changed together.
std::string FaultKept() {
  std::string s;
  for (int i = 0; i < 40; ++i) {
    if (i % 4 != 1) s += "?FILE" + std::to_string(i) + ".ZIP?a description of some length\r\n";
  }
  return s;
}

// Fails the nth DosWrite into the file created or opened under one name (0:
// none). With write_over, an old QVEXT.BAK may be written over as the POSIX
// Env allows (a wrapper otherwise makes new files only).
class WriteFaultIn : public runtime::EnvWrapper {
 public:
  WriteFaultIn(runtime::Env* target, std::string name, int nth, runtime::Env* write_over = nullptr)
      : EnvWrapper(target), name_(std::move(name)), left_(nth), write_over_(write_over) {}
  runtime::Handle DosCreate(std::string_view name, int attribute) override {
    return Note(name, EnvWrapper::DosCreate(name, attribute));
  }
  // Opens are noted as well as creations: when the old backup is written over, the first DosCreate
  // is the one for QVEXT.BAK, so the handle of QVEXT.TMP has to come from an open.
  runtime::Handle DosOpen(std::string_view name, int mode) override {
    return Note(name, EnvWrapper::DosOpen(name, mode));
  }
  int32_t DosWrite(runtime::Handle h, const char* buf, int32_t n) override {
    // The count goes down only for writes to the noted handle. With nth 4, three writes pass, the
    // fourth returns -1 without reaching the target, and left_ is then 0, so later writes pass
    // again.
    if (h == h_ && left_ > 0 && --left_ == 0) return -1;
    return EnvWrapper::DosWrite(h, buf, n);
  }
  // This question and DosTruncate go straight to write_over_ and not to the wrapped target, so the
  // FaultEnv in between has no part in them. With a null write_over_ both answer false, and the
  // squeeze has to make a new file.
  bool MayWriteOver(std::string_view name, runtime::Handle like) override {
    return write_over_ != nullptr && write_over_->MayWriteOver(name, like);
  }
  bool DosTruncate(runtime::Handle h) override { return write_over_ != nullptr && write_over_->DosTruncate(h); }

 private:
  // Remembers the handle last obtained under name_. The names are compared byte for byte, so name_
  // must be spelled exactly as the squeeze passes it.
  runtime::Handle Note(std::string_view name, runtime::Handle h) {
    if (name == name_) h_ = h;
    return h;
  }
  std::string name_;
  int left_;
  runtime::Env* write_over_;
  runtime::Handle h_ = runtime::kNoHandle;
};

TEST_F(SqueezeTest, AFailureLeavesTheTextAsItWasAndNamesTheFile) {
  const std::string input = FaultInput();
  const std::string old_bak = "?OLD.ZIP?the backup of the last run\r\n";
  // What QVEXT.BAK holds afterwards: a failure before the first pass keeps
  // the last run's; once it begins, that one is gone (written over by the
  // new text, or removed), and a failure removes the new one too.
  enum BakAfter { kOldBak, kNoBak, kNewBak };
  // The faults count calls, so each case depends on the order of the squeeze's steps. Without
  // write_over the first creation is QVEXT.TMP and the second QVEXT.BAK; with it, the first
  // creation is QVEXT.BAK and the final rename is the second one. The cases that fail the fourth
  // read set speed, because the line count before the first pass would use up reads of its own.
  // Write faults are tied to a file name, as the writes to the two files alternate.
  struct Case {
    const char* what;
    bool speed;
    std::function<void(runtime::FaultEnv&)> arm;
    const char* named;
    BakAfter bak;
    bool write_over = false;          // the old QVEXT.BAK becomes the new text
    const char* write_fault_in = "";  // this file's nth write fails
    int nth_write = 0;
  } cases[] = {
      {"counting fails to read", false, [](runtime::FaultEnv& f) { f.FailDosRead(1); }, "QVEXT.TXT", kOldBak},
      {"a read half way through the first pass", true, [](runtime::FaultEnv& f) { f.FailDosRead(4); },
       "QVEXT.TXT", kNoBak},
      {"the new text cannot be created", false, [](runtime::FaultEnv& f) { f.FailDosCreate(1); },
       "QVEXT.TMP", kOldBak},
      {"a write half way into the new text", false, [](runtime::FaultEnv&) {}, "QVEXT.TMP", kNoBak, false,
       "QVEXT.TMP", 4},
      // Each block goes into the new text, then into QVEXT.BAK (64 bytes
      // each here): after 440 bytes a block of the new text does not fit,
      // after 500 one of QVEXT.BAK.
      {"the disk fills up with the new text", true, [](runtime::FaultEnv& f) { f.DiskFullAfter(440); },
       "QVEXT.TMP", kNoBak},
      {"QVEXT.BAK cannot be created", true, [](runtime::FaultEnv& f) { f.FailDosCreate(2); }, "QVEXT.BAK",
       kNoBak},
      {"a write half way into QVEXT.BAK", false, [](runtime::FaultEnv&) {}, "QVEXT.BAK", kNoBak, false,
       "QVEXT.BAK", 4},
      {"the disk fills up with QVEXT.BAK", true, [](runtime::FaultEnv& f) { f.DiskFullAfter(500); },
       "QVEXT.BAK", kNoBak},
      {"the rename fails", false, [](runtime::FaultEnv& f) { f.FailRename(1); }, "QVEXT.TXT", kNewBak},
      // The same with the old backup written over.
      {"written over: a read half way through", true, [](runtime::FaultEnv& f) { f.FailDosRead(4); },
       "QVEXT.TXT", kNoBak, true},
      {"written over: a write half way", false, [](runtime::FaultEnv&) {}, "QVEXT.TMP", kNoBak, true,
       "QVEXT.TMP", 4},
      {"written over: QVEXT.BAK cannot be created", false, [](runtime::FaultEnv& f) { f.FailDosCreate(1); },
       "QVEXT.BAK", kNoBak, true},
      // The first rename gives the old backup the new text's name.
      {"written over: the rename fails", false, [](runtime::FaultEnv& f) { f.FailRename(2); }, "QVEXT.TXT",
       kNewBak, true},

  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both files are written afresh in each round, since the round before may have removed or
    // replaced QVEXT.BAK.
    WriteFile(Path("QVEXT.TXT"), input);
    WriteFile(Path("QVEXT.BAK"), old_bak);
    // Calls pass from WriteFaultIn through FaultEnv to the real environment. Because use is
    // declared last, it is destroyed first and the default environment is put back before the
    // wrappers vanish.
    runtime::FaultEnv fault(env_.get());
    WriteFaultIn write_fault(&fault, c.write_fault_in, c.nth_write, c.write_over ? env_.get() : nullptr);
    runtime::ScopedDefaultEnv use(&write_fault);
    c.arm(fault);
    SqueezeOptions opt;
    opt.speed = c.speed;
    // Small blocks give many reads and writes to fail. In blocks of 64 bytes, 440 bytes hold six
    // writes (384); the seventh would need 448 and belongs to the new text. 500 bytes hold seven
    // writes (448); the eighth would need 512 and belongs to QVEXT.BAK.
    opt.block = BlockReader::kMinBlock;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(RunSqueeze(opt));
    // Not on a terminal: the failure has its line on standard error too.
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("quorvel: /XSQZ: ", 0), 0u) << err;
    EXPECT_NE(err.find(c.named), std::string::npos) << err;
    EXPECT_EQ(Text(), input);
    EXPECT_FALSE(FileExists(Path("QVEXT.TMP")));
    // In the kNewBak cases the backup is already complete when the last rename fails, so it holds
    // the kept records while QVEXT.TXT is still the old text.
    switch (c.bak) {
      case kOldBak: EXPECT_EQ(Bak(), old_bak); break;
      case kNoBak: EXPECT_FALSE(FileExists(Path("QVEXT.BAK"))); break;
      case kNewBak: EXPECT_EQ(Bak(), FaultKept()); break;
    }
    const std::string row = con_.RowText(24);
    EXPECT_EQ(row.rfind("Error: ", 0), 0u) << row;
    EXPECT_NE(row.find(c.named), std::string::npos) << row;
    EXPECT_EQ(AttrAt(24, 0), Attr("W+/R"));
    EXPECT_EQ(row.find("complete!"), std::string::npos);
  }
}

// The last run's QVEXT.BAK becomes the new text, written over in place,
// only when it is the squeeze's own file: never through a second name or a
// symbolic link, whose other file keeps its bytes.
TEST_F(SqueezeTest, TheOldBackupIsWrittenOverOnlyWhenItIsAFileOfItsOwn) {
  // The new text is 26 bytes. The 96 bytes of the longer backup therefore have to be cut off
  // behind it, and the single byte of the shorter one has to grow.
  const std::string in = "?A.ZIP?One\r\n?B.ZIP?&DELETE Two\r\n?C.ZIP?Three\r\n";
  const std::string out = "?A.ZIP?One\r\n?C.ZIP?Three\r\n";
  const std::string other = "another file's bytes, longer than the new text\r\n";
  // Uses lstat, so that for a symbolic link it gives the inode of the link itself and not that of
  // OTHER.TXT. A name that does not exist gives 0.
  auto inode = [](const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  struct Case {
    const char* what;
    std::function<void()> make_bak;
    bool written_over;
  } cases[] = {
      {"longer than the new text", [&] { WriteFile(Path("QVEXT.BAK"), other + other); }, true},
      {"shorter than the new text", [&] { WriteFile(Path("QVEXT.BAK"), "x"); }, true},
      {"a second name of another file",
       [&] {
         WriteFile(Path("OTHER.TXT"), other);
         ASSERT_EQ(::link(Path("OTHER.TXT").c_str(), Path("QVEXT.BAK").c_str()), 0);
       },
       false},
      {"a symbolic link",
       [&] {
         WriteFile(Path("OTHER.TXT"), other);
         ASSERT_EQ(::symlink("OTHER.TXT", Path("QVEXT.BAK").c_str()), 0);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both names must be free before make_bak runs: link and symlink fail on a name that exists,
    // and writing to a leftover second name would change the other file. Removing a name that is
    // not there is no error.
    std::filesystem::remove(Path("QVEXT.BAK"));
    std::filesystem::remove(Path("OTHER.TXT"));
    WriteFile(Path("QVEXT.TXT"), in);
    c.make_bak();
    const ino_t old_bak = inode(Path("QVEXT.BAK"));
    ASSERT_TRUE(RunSqueeze({}));
    EXPECT_EQ(Text(), out);
    EXPECT_EQ(Bak(), out);
    // A rename keeps the inode, so the new QVEXT.TXT has the old backup's number exactly when that
    // file was written over.
    EXPECT_EQ(inode(Path("QVEXT.TXT")) == old_bak, c.written_over);
    if (!c.written_over) {
      EXPECT_EQ(ReadFile(Path("OTHER.TXT")), other);
    }
    EXPECT_FALSE(FileExists(Path("QVEXT.TMP")));
  }
  // When the old backup cannot take the new text's name, a new file does.
  std::filesystem::remove(Path("OTHER.TXT"));
  WriteFile(Path("QVEXT.TXT"), in);
  WriteFile(Path("QVEXT.BAK"), other);
  runtime::FaultEnv fault(env_.get());
  WriteFaultIn write_over(&fault, "", 0, env_.get());
  runtime::ScopedDefaultEnv use(&write_over);
  // Fails the rename that would give the old backup the name of the new text. Unlike a failure of
  // the final rename, this one must not end the run: the squeeze still returns true with both
  // files complete.
  fault.FailRename(1);
  ASSERT_TRUE(RunSqueeze({}));
  EXPECT_EQ(Text(), out);
  EXPECT_EQ(Bak(), out);
}

// What a signal handler removes while the new text is written: QVEXT.TMP
// is registered from its creation, QVEXT.TXT stays as it was, and what the
// run keeps (the finished QVEXT.BAK) is no longer registered.
class SignalAtFirstWrite : public runtime::EnvWrapper {
 public:
  using EnvWrapper::EnvWrapper;
  runtime::Handle DosCreate(std::string_view name, int attribute) override {
    runtime::Handle h = EnvWrapper::DosCreate(name, attribute);
    // The handle is kept so that DosWrite can tell the new text from QVEXT.BAK, which is written
    // in the same pass.
    if (name == dispatch::kExtTempFile) tmp_ = h;
    return h;
  }
  int32_t DosWrite(runtime::Handle h, const char* buf, int32_t n) override {
    // Plays the signal handler once, from inside the run, at the first write to the new text. The
    // write is still passed on: on POSIX an open file takes writes even after its name is gone, so
    // this call by itself does not make the run fail.
    if (h == tmp_ && !fired_) {
      fired_ = true;
      runtime::RemoveTempFiles();
      tmp_gone_ = !FileExists(dispatch::kExtTempFile);
    }
    return EnvWrapper::DosWrite(h, buf, n);
  }
  bool fired_ = false, tmp_gone_ = false;

 private:
  runtime::Handle tmp_ = runtime::kNoHandle;
};

TEST_F(SqueezeTest, TheNewFilesAreTemporaryFilesOfTheRunUntilTheyAreComplete) {
  const std::string input = "?A.ZIP?One\r\n?B.ZIP?&DELETE Two\r\n";
  WriteFile(Path("QVEXT.TXT"), input);
  SignalAtFirstWrite signal(env_.get());
  {
    // The inner block ends the use of the signalling environment, so the second squeeze below runs
    // in the fixture's plain one.
    runtime::ScopedDefaultEnv use(&signal);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(RunSqueeze({}));
    ::testing::internal::GetCapturedStderr();
  }
  EXPECT_TRUE(signal.fired_);
  EXPECT_TRUE(signal.tmp_gone_);
  EXPECT_EQ(Text(), input);
  // QVEXT.BAK, begun at the same time, went with it.
  EXPECT_FALSE(FileExists(Path("QVEXT.BAK")));

  // A run that completes leaves nothing registered.
  EXPECT_TRUE(RunSqueeze({}));
  // With nothing registered this call must remove nothing; a name left over from the finished run
  // would cost one of the two files checked next.
  runtime::RemoveTempFiles();
  EXPECT_EQ(Text(), "?A.ZIP?One\r\n");
  EXPECT_EQ(Bak(), "?A.ZIP?One\r\n");
}

TEST_F(SqueezeTest, AMissingTextIsReportedAndNothingIsCreated) {
  EXPECT_FALSE(RunSqueeze({}));
  EXPECT_TRUE(DirEntries().empty());
  EXPECT_NE(con_.RowText(24).find("QVEXT.TXT not found"), std::string::npos) << con_.RowText(24);
}

TEST_F(SqueezeTest, AReadOnlyTextIsNotTouched) {
  // The record is marked, so a squeeze that went through would leave an empty text. On POSIX a
  // rename needs write permission for the directory and not for the file replaced, so mode 0444
  // does not prevent the replacement by itself; the run has to refuse.
  WriteFile(Path("QVEXT.TXT"), "?A?&DELETE\r\n");
  ASSERT_EQ(::chmod(Path("QVEXT.TXT").c_str(), 0444), 0);
  EXPECT_FALSE(RunSqueeze({}));
  EXPECT_EQ(Text(), "?A?&DELETE\r\n");
  EXPECT_EQ(DirEntries(), std::vector<std::string>{"QVEXT.TXT"});
  EXPECT_NE(con_.RowText(24).find("cannot open QVEXT.TXT"), std::string::npos) << con_.RowText(24);
}

// ---- The screen.

TEST_F(SqueezeTest, FinalScreenShowsTheCountsAndTheCompletedSteps) {
  const std::string input = "?A.ZIP?One\r\n?B.ZIP?&DELETE Two\r\n?C.ZIP?Three\r\n";
  WriteFile(Path("QVEXT.TXT"), input);
  ASSERT_TRUE(RunSqueeze({}));
  const uint8_t done = Attr("w+/r");

  // The expected characters are code page 437 bytes: \xB3 and \xBA are the single and double
  // vertical lines, \xFB the check mark, \xDB the full block of the bar.
  EXPECT_EQ(Cells(0, 0, 11), " QVSQZ 2.2 ");
  EXPECT_EQ(AttrAt(0, 0), Attr("W+/R"));
  EXPECT_EQ(AttrAt(0, 11), Attr("N/BG"));
  EXPECT_EQ(Cells(0, 69, 1), "\xB3");
  EXPECT_EQ(Cells(0, 72, 5), "14:05");
  EXPECT_EQ(AttrAt(0, 72), Attr("W+/BG"));
  EXPECT_EQ(Cells(1, 0, 1), "\xBA");   // the frame's double line
  EXPECT_EQ(AttrAt(1, 0), Attr("w+/b"));
  EXPECT_EQ(Cells(5, 14, 1), "\xC9");  // the box
  EXPECT_EQ(Cells(10, 17, 1), "\xDA"); // the bar's single-line box
  EXPECT_EQ(AttrAt(14, 67), Attr("n/n"));  // the shadow
  EXPECT_EQ(AttrAt(14, 16), Attr("n/n"));

  // The bytes shown are those of the whole input with its line ends, the deleted record included:
  // 12 + 20 + 14 = 46.
  EXPECT_EQ(con_.RowText(23),
            "        3 Descriptions \xB3         1 Deleted \xB3         46 Bytes for Descriptions  ");
  EXPECT_EQ(AttrAt(23, 8), Attr("n/w"));
  for (int row = 6; row <= 9; ++row) {
    EXPECT_EQ(Cells(row, 16, 1), "\xFB") << row;
    EXPECT_EQ(AttrAt(row, 16), done) << row;
  }
  EXPECT_EQ(Cells(6, 18, 19), "Initializing System");
  EXPECT_EQ(Cells(7, 18, 42), "Squeezing Descriptions (on      3,     0 )");
  EXPECT_EQ(Cells(11, 18, 40), Repeat('\xDB', 40));
  EXPECT_EQ(Cells(11, 60, 4), "100%");
  EXPECT_EQ(AttrAt(11, 60), done);
  // The message has 46 characters and the blanks fill the row to 80, so nothing of an earlier text
  // may remain behind it.
  EXPECT_EQ(con_.RowText(24), "Squeeze of Extended Description File complete!" + Repeat(' ', 34));
  EXPECT_EQ(AttrAt(24, 0), Attr("n/bg"));
  EXPECT_EQ(con_.cursor_shape(), 1);
  EXPECT_EQ(con_.row(), 24);
  EXPECT_EQ(con_.col(), 0);
  EXPECT_EQ(con_.attr(), Attr("W/N"));
}

// Without /SPEED the "Descriptions" counter shows the line count of
// QVEXT.TXT as the line functions count it, and the lines still to come
// count down from it by one per line judged.
TEST_F(SqueezeTest, DescriptionsShowTheLineCountOfTheText) {
  // The lone Ctrl-Z shows how a remainder arises: the line functions count it as a third line, but
  // the squeeze judges only the two records, so 3 - 2 = 1 line stays on the counter.
  struct Case {
    const char* what;
    std::string in;
    int remaining;  // the lines still to come after the last one judged
  } cases[] = {
      {"records with CR LF", "?A?a\r\n&DELETE\r\n?C?c\r\n", 0},
      {"a last record without a line end", "?A?a\r\n?B?b", 0},
      {"a lone Ctrl-Z after the last line end", "?A?a\r\n?B?b\r\n\x1A", 1},
      {"empty lines and bare LF", "\r\n?A?a\n\n?B?b\r\n", 0},
      {"a line of 255 bytes with its line end", "?A?" + Repeat('a', 250) + "\r\n?B?b\r\n", 0},
      {"a short last record", "?A?" + Repeat('a', 40) + "\r\n?B?\r\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(Path("QVEXT.TXT"), c.in);
    // The expected number comes from the line functions themselves, taken before the squeeze
    // replaces the file, and the handle is closed before the run begins.
    runtime::Handle h = linefile::FOPEN("QVEXT.TXT", 0);
    ASSERT_NE(h, runtime::kNoHandle);
    const int32_t lines = linefile::FLINECOUNT(h);
    linefile::FCLOSE(h);
    ASSERT_TRUE(RunSqueeze({}));
    EXPECT_EQ(Cells(23, 2, 7), Number(lines, 7));
    EXPECT_EQ(Cells(7, 52, 6), Number(c.remaining, 6));
  }
}

TEST_F(SqueezeTest, SpeedCountsTheLinesAsItGoes) {
  WriteFile(Path("QVEXT.TXT"), "?A?a\r\n?B?b\r\n&DELETE\r\n?D?d\r\n");
  SqueezeOptions opt;
  opt.speed = true;
  ASSERT_TRUE(RunSqueeze(opt));
  // The counter includes the deleted line, so it shows 4 although three records are kept. The
  // place of the lines still to come holds "(speed)", as no total is known beforehand.
  EXPECT_EQ(Cells(23, 2, 7), "      4");
  EXPECT_EQ(Cells(7, 45, 14), "     4,(speed)");
}

// The counters are written for batches of lines: after thousands of lines,
// with lines cut by the block or whole in it, they show the last line.
TEST_F(SqueezeTest, CountersShowTheLastLineAfterThousandsOfLines) {
  constexpr int kLines = 2600;
  std::string in, out;
  int deleted = 0;
  // Every seventh line, from number 3 on, is marked: 371 of the 2600 are dropped.
  for (int i = 0; i < kLines; ++i) {
    const bool drop = i % 7 == 3;
    const std::string line =
        "?F" + std::to_string(i) + ".ZIP?" + (drop ? "&DELETE " : "") + "a text\r\n";
    in += line;
    deleted += drop ? 1 : 0;
    if (!drop) out += line;
  }
  for (size_t block : {kDefaultBlock, BlockReader::kMinBlock}) {
    for (bool speed : {false, true}) {
      SCOPED_TRACE(std::to_string(block) + (speed ? " /SPEED" : ""));
      WriteFile(Path("QVEXT.TXT"), in);
      SqueezeOptions opt;
      opt.block = block;
      opt.speed = speed;
      ASSERT_TRUE(RunSqueeze(opt));
      EXPECT_EQ(Text(), out);
      EXPECT_EQ(Cells(23, 2, 7), Number(kLines, 7));
      EXPECT_EQ(Cells(23, 27, 7), Number(deleted, 7));
      EXPECT_EQ(Cells(7, 45, 6), Number(kLines, 6));
      // Six cells from column 52 hold either the remaining lines, which must have reached 0, or
      // the first six characters of "(speed)".
      EXPECT_EQ(Cells(7, 52, 6), speed ? "(speed" : Number(0, 6));
    }
  }
}

// No bytes are kept, so the second pass has nothing to copy: the bar stays in its empty shade \xB1
// and the percentage at 0, yet the run succeeds.
TEST_F(SqueezeTest, WithEverythingDeletedTheCopyShowsNoProgress) {
  WriteFile(Path("QVEXT.TXT"), "&DELETE\r\n&DELETE\r\n");
  ASSERT_TRUE(RunSqueeze({}));
  EXPECT_EQ(Cells(11, 60, 4), "  0%");
  EXPECT_EQ(Cells(11, 18, 40), Repeat('\xB1', 40));
  EXPECT_EQ(Cells(23, 27, 7), "      2");
}

// ---- Helpers.

TEST(SqueezeHelpers, PercentIsAFractionAndZeroWithoutABase) {
  EXPECT_EQ(PERCENT(), 0);
  EXPECT_EQ(PERCENT(5, 0), 0);
  EXPECT_EQ(PERCENT(1, 4), 0.25);
  EXPECT_EQ(PERCENT(8, 8), 1);
}

TEST(SqueezeHelpers, NumbersAreWrittenAsTheLanguageWritesThem) {
  for (int64_t n : {0L, 7L, -1L, 123456L, 999999L, 1000000L, 12345678L, -123456L, 2147483647L}) {
    // Some of the values do not fit some of the widths, such as 1000000 in 6 places or 123456 in
    // 3. Number must agree with StrNum there too, not only where the digits fit.
    for (int width : {3, 6, 7, 10}) {
      EXPECT_EQ(Number(n, width), runtime::StrNum(static_cast<double>(n), width, 0)) << n << " " << width;
    }
  }
}

// CounterText keeps its text from one Set to the next, so each step is compared with a number
// written from scratch. Counting up to 1100000 crosses every carry and the point where width 6 no
// longer suffices; counting down from 1000100 crosses it the other way and goes on through 0 to
// -12. The jumps mix repeats, steps of one and leaps, which must not leave digits of the old value
// behind.
TEST(SqueezeHelpers, CountersCountingByOneReadAsNumbers) {
  for (int width : {1, 3, 6, 7}) {
    SCOPED_TRACE(width);
    CounterText up(width), down(width);
    for (int64_t n = 0; n <= 1100000; ++n) {
      ASSERT_EQ(up.Set(n), Number(n, width)) << n;
    }
    for (int64_t n = 1000100; n >= -12; --n) {
      ASSERT_EQ(down.Set(n), Number(n, width)) << n;
    }
    CounterText jumps(width);
    for (int64_t n : {5L, 5L, 99L, 100L, 98L, -1L, 0L, 1L, 1234567L, 1234568L, 7L}) {
      ASSERT_EQ(jumps.Set(n), Number(n, width)) << n;
    }
  }
}

// The scan that every kept line goes through: the first LF, CR or NUL, at
// every length and alignment, in the vector part and in the tail.
TEST(SqueezeHelpers, FindLineByteFindsTheFirstLineEndByte) {
  std::string buf(160, 'x');
  // A fixed seed makes each run test the same bytes. Of 200 values, three give a stop byte, about
  // 2.4 in the 160 bytes, so many ranges hold none and reach the tail. \x8d is CR with the high
  // bit set and must not be taken for one.
  unsigned seed = 7;
  for (int round = 0; round < 400; ++round) {
    for (char& c : buf) {
      seed = seed * 1103515245u + 12345u;
      const unsigned r = (seed >> 16) % 200;
      c = r == 0   ? '\n'
          : r == 1 ? '\r'
          : r == 2 ? '\0'
          : r == 3 ? '\x8d'
                   : static_cast<char>('a' + r % 26);
    }
    // Shifts the start by 0 to 16 bytes to vary the alignment. The length grows by 1 up to 8 and
    // by larger steps after that, which tries the short ranges most densely.
    const size_t from = static_cast<size_t>(round % 17);
    for (size_t len = 0; from + len <= buf.size(); len += 1 + len / 8) {
      const char* p = buf.data() + from;
      const char* e = p + len;
      // A plain byte loop gives the expected answer; when no stop byte is found it ends at e, and
      // FindLineByte must return the end as well.
      const char* want = p;
      while (want < e && *want != '\n' && *want != '\r' && *want != '\0') ++want;
      ASSERT_EQ(FindLineByte(p, e), want)
          << "round " << round << " from " << from << " len " << len;
    }
  }
}

// ---- The real program.

#ifdef QUORVEL_BIN
TEST(SqueezeProgram, SqueezesInTheCurrentDirectory) {
  TempDir dir;
  // The text mixes CR LF, a bare LF and a last record without a line end, and the switch is given
  // in small letters; the result must have CR LF throughout.
  WriteFile(dir / "QVEXT.TXT", "?A.ZIP?One\r\n?B.ZIP?&DELETE Two\n?C.ZIP?Three");
  auto r = quorvel::testing::Run({QUORVEL_BIN, "/xsqz"}, dir.path());
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(ReadFile(dir / "QVEXT.TXT"), "?A.ZIP?One\r\n?C.ZIP?Three\r\n");
  EXPECT_EQ(ReadFile(dir / "QVEXT.BAK"), "?A.ZIP?One\r\n?C.ZIP?Three\r\n");
  EXPECT_FALSE(FileExists(dir / "QVEXT.TMP"));
  EXPECT_NE(r.out.find("Squeeze of Extended Description File complete!"), std::string::npos) << r.out;

  // Squeezes the finished text again, now with the first run's QVEXT.BAK in place. With no marked
  // record left, the text must come out byte for byte the same.
  r = quorvel::testing::Run({QUORVEL_BIN, "/XSQZ", "/SPEED"}, dir.path());
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("(speed)"), std::string::npos) << r.out;
  EXPECT_EQ(ReadFile(dir / "QVEXT.TXT"), "?A.ZIP?One\r\n?C.ZIP?Three\r\n");
}

TEST(SqueezeProgram, AMissingTextEndsWithStatusOne) {
  TempDir dir;
  auto r = quorvel::testing::Run({QUORVEL_BIN, "/XSQZ"}, dir.path());
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("QVEXT.TXT not found"), std::string::npos) << r.out;
  // Compares the whole of standard error, so the failure must give exactly this one line there,
  // besides the message on the screen.
  EXPECT_EQ(r.err, "quorvel: /XSQZ: QVEXT.TXT not found - nothing was changed\n");
  // Only the empty lock file that every run takes stays behind.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"QVRUN.LCK"});
}
#endif

}  // namespace
}  // namespace quorvel::squeeze
