// /CHECK through the real program: a small board damaged in one way per
// case by patching bytes, the line each damage must give, and /FIX on the
// ones that can be rebuilt; a board left by every other command checks
// clean; and without /FIX not one byte of a board is written.
#include "check/qvcheck.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "console/console.h"
#include "platform/env.h"
#include "platform/fault_env.h"
#include "session/runtime_error.h"
#include "session/session.h"
#include "setup/demo_board.h"
#include "testsupport/testsupport.h"
#include "workarea/journal.h"
#include "workarea/workareas.h"
#include "xbase/value.h"

namespace quorvel::check {
namespace {

using quorvel::testing::ReadFile;
using quorvel::testing::RunResult;
using quorvel::testing::TempDir;
using quorvel::testing::WriteFile;
using runtime::DateFromYmd;

namespace fs = std::filesystem;

const char* const kText = "?ONE.ZIP?First line more text\r\n?GONE.ZIP?&DELETE old text\r\n";

// Level 01: area 001 on disk in C:\FILES\A\, area 002 on CD. ONE.ZIP has
// its description in QVEXT.TXT. The extra records (X0.ZIP...) are in area
// 002 unless on_disk(i) says otherwise.
void MakeBoard(const std::string& dir, int extra_records = 0, const std::function<bool(int)>& on_disk = nullptr) {
  dispatch::BoardTables t;
  t.qpath = "C:\\";
  t.sysname = "Test board";
  t.areas.push_back({"001", "01", "C:\\DIRS\\A.DIR", "C:\\FILES\\A\\", "Area A", false, false, ""});
  t.areas.push_back({"002", "01", "C:\\DIRS\\B.DIR", "D:\\CDROM\\", "CD area", true, false, ""});
  auto rec = [](const char* area, const char* name, bool xend, double dl) {
    dispatch::CatalogRecord r;
    r.area_no = area;
    r.level = "01";
    r.file_name = name;
    r.size = 1234;
    r.date = DateFromYmd(1995, 3, 4);
    r.putol = DateFromYmd(2024, 1, 2);
    r.descrip = "A file";
    r.xend = xend;
    r.no_dlds = dl;
    return r;
  };
  t.catalog = {rec("001", "ONE.ZIP", true, 5), rec("001", "TWO.ZIP", false, 2),
               rec("001", "THREE.TXT", false, 9), rec("002", "CDFILE.ZIP", false, 1)};
  for (int i = 0; i < extra_records; ++i) {
    t.catalog.push_back(rec(on_disk && on_disk(i) ? "001" : "002", ("X" + std::to_string(i) + ".ZIP").c_str(), false, i));
  }
  ASSERT_TRUE(dispatch::WriteBoardTables(dir, t).ok());
  fs::create_directories(dir + "/dirs");
  fs::create_directories(dir + "/files/a");
  WriteFile(dir + "/dirs/a.dir", "");
  WriteFile(dir + "/dirs/b.dir", "");
  for (const char* f : {"ONE.ZIP", "TWO.ZIP", "THREE.TXT"}) WriteFile(dir + "/files/a/" + f, "data");
  WriteFile(dir + "/QVEXT.TXT", kText);
}

RunResult Quorvel(const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {QUORVEL_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return quorvel::testing::Run(argv, dir, {{"QUORVEL_DRIVE_C", dir}, {"QUORVEL_DRIVE_D", dir}});
}

// ---- Byte patches.

void Patch(const std::string& path, size_t at, const std::string& bytes) {
  std::string b = ReadFile(path);
  ASSERT_LE(at + bytes.size(), b.size()) << path;
  b.replace(at, bytes.size(), bytes);
  WriteFile(path, b);
}

void Append(const std::string& path, const std::string& bytes) { WriteFile(path, ReadFile(path) + bytes); }

// Where field name of record recno (from 1) lies in a table file.
size_t FieldAt(const std::string& path, const std::string& name, int recno) {
  const std::string b = ReadFile(path);
  const size_t hlen = static_cast<uint8_t>(b[8]) | static_cast<uint8_t>(b[9]) << 8;
  const size_t rl = static_cast<uint8_t>(b[10]) | static_cast<uint8_t>(b[11]) << 8;
  size_t offset = 1;
  for (size_t d = 32; d + 32 <= hlen && b[d] != 0x0D; d += 32) {
    if (std::string(b.c_str() + d) == name) return hlen + (recno - 1) * rl + offset;
    offset += static_cast<uint8_t>(b[d + 16]);
  }
  ADD_FAILURE() << "no field " << name;
  return 0;
}

void PatchField(const std::string& dir, const std::string& name, int recno, const std::string& bytes) {
  const std::string path = dir + "/quorvel.dbf";
  Patch(path, FieldAt(path, name, recno), bytes);
}

// Entry i of an index page: its record number and its key.
size_t EntryAt(const std::string& path, int page, int i) {
  const std::string b = ReadFile(path);
  const int group = static_cast<uint8_t>(b[18]) | static_cast<uint8_t>(b[19]) << 8;
  return static_cast<size_t>(page) * 512 + 4 + static_cast<size_t>(i) * group;
}

std::string U32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

struct Damage {
  const char* name;
  std::function<void(const std::string& dir)> apply;
  const char* line;  // a part of the line it must give
  bool repairable;
};

// fname.ndx (one leaf, page 1) holds CDFILE.ZIP 4, ONE.ZIP 1, THREE.TXT 3,
// TWO.ZIP 2; farea.ndx the three of area 001, then CDFILE.ZIP.
const std::vector<Damage>& Damages() {
  static const std::vector<Damage> cases = {
      // Tables.
      {"date that is no date", [](const std::string& d) { PatchField(d, "DATE", 2, "19951345"); },
       "quorvel.dbf: record 2: DATE \"19951345\" is no date", false},
      {"number that is no number", [](const std::string& d) { PatchField(d, "NO_DLDS", 3, "    1x"); },
       "quorvel.dbf: record 3: NO_DLDS \"    1x\" is no number", false},
      {"logical that is no logical", [](const std::string& d) { PatchField(d, "XEND", 4, "Q"); },
       "quorvel.dbf: record 4: XEND \"Q\" is no logical value", false},
      {"record count beyond the file", [](const std::string& d) { Patch(d + "/quorvel.dbf", 4, U32(40)); },
       "quorvel.dbf: record count 40", false},
      {"table cut short, its indexes still checked",
       [](const std::string& d) {
         WriteFile(d + "/quorvel.dbf", ReadFile(d + "/quorvel.dbf").substr(0, 300));
         WriteFile(d + "/fname.ndx", "garbage");
       },
       "fname.ndx: header: the file is 7 bytes long, shorter than its header page", false},
      {"end mark overwritten",
       [](const std::string& d) {
         std::string b = ReadFile(d + "/fardata.dbf");
         Patch(d + "/fardata.dbf", b.size() - 1, "x");
       },
       "fardata.dbf: the byte after the last record is not the end mark", false},
      {"bytes after the end mark", [](const std::string& d) { Append(d + "/fardata.dbf", " 003"); },
       "fardata.dbf: 4 bytes after the end mark", false},
      {"field the catalogue needs renamed",
       [](const std::string& d) {
         const std::string b = ReadFile(d + "/quorvel.dbf");
         Patch(d + "/quorvel.dbf", b.find("XEND"), "XENQ");
       },
       "quorvel.dbf: has no field XEND", false},
      // Catalogue records against the areas and the disk.
      {"record in no area", [](const std::string& d) { PatchField(d, "AREA_NO", 3, "009"); },
       "quorvel.dbf: record 3: THREE.TXT is in level 01 area 009, which the area table does not hold", false},
      {"name twice in one area", [](const std::string& d) { PatchField(d, "FILE_NAME", 2, "ONE.ZIP     "); },
       "quorvel.dbf: record 2: ONE.ZIP is catalogued in level 01 area 001 already (record 1)", false},
      {"name twice in one area, indexes current",
       [](const std::string& d) {
         PatchField(d, "FILE_NAME", 3, "ONE.ZIP     ");
         ASSERT_EQ(0, Quorvel(d, {"/INDEX", "/NOGRAPH"}).exit_code);
       },
       "quorvel.dbf: record 3: ONE.ZIP is catalogued in level 01 area 001 already (record 1)", false},
      {"catalogued file not on disk", [](const std::string& d) { fs::remove(d + "/files/a/TWO.ZIP"); },
       "quorvel.dbf: record 2: TWO.ZIP is catalogued but not in C:\\FILES\\A\\", false},
      {"DIR file missing", [](const std::string& d) { fs::remove(d + "/dirs/a.dir"); },
       "fardata.dbf: record 1: the DIR file C:\\DIRS\\A.DIR does not exist", false},
      // QVEXT.TXT.
      {"XEND without description", [](const std::string& d) { PatchField(d, "XEND", 2, "T"); },
       "quorvel.dbf: record 2: TWO.ZIP has XEND set but no record in QVEXT.TXT", false},
      {"XEND without description, fname.ndx lost",
       [](const std::string& d) {
         PatchField(d, "XEND", 2, "T");
         fs::remove(d + "/fname.ndx");
       },
       "quorvel.dbf: record 2: TWO.ZIP has XEND set but no record in QVEXT.TXT", false},
      {"orphan description", [](const std::string& d) { Append(d + "/QVEXT.TXT", "?NOSUCH.ZIP?gone\r\n"); },
       "QVEXT.TXT: line 3: NOSUCH.ZIP has no catalogue record", false},
      {"line that is no record", [](const std::string& d) { Append(d + "/QVEXT.TXT", "stray text\r\n"); },
       "QVEXT.TXT: line 3: not a record", false},
      {"record left open by an import", [](const std::string& d) { Append(d + "/QVEXT.TXT", "?TWO.ZIP?Two lines \n"); },
       "QVEXT.TXT: line 3: the record was never closed", true},
      {"open record in the middle",
       [](const std::string& d) { WriteFile(d + "/QVEXT.TXT", std::string("?TWO.ZIP?Two \n") + kText); },
       "QVEXT.TXT: line 1: the record was never closed", true},
      {"record cut off", [](const std::string& d) { Append(d + "/QVEXT.TXT", "?TWO.ZIP?Two li"); },
       "QVEXT.TXT: line 3: the file ends inside this record", true},
      // Interrupted runs.
      {"index build's temporary file", [](const std::string& d) { WriteFile(d + "/farea.ndx.tmp", "x"); },
       "farea.ndx.tmp: a temporary file an interrupted run left behind", true},
      {"journal of a run that died",
       [](const std::string& d) {
         // As /ADD leaves it when it is killed: begun, never ended. The
         // journal names the board's files relative to the data directory.
         char cwd[4096];
         ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
         ASSERT_EQ(::chdir(d.c_str()), 0);
         const std::string dbf = ReadFile("quorvel.dbf");
         const int64_t records = static_cast<unsigned char>(dbf[4]) | static_cast<unsigned char>(dbf[5]) << 8;
         runtime::RunJournal::Plan plan{{"quorvel.dbf"}, {"QVEXT.TXT"}, {{"fname.ndx", "quorvel.dbf", "FILE_NAME", false}}};
         std::unique_ptr<runtime::RunJournal> journal;
         const runtime::Status s = runtime::RunJournal::Begin(
             runtime::DefaultEnv(), "QVRUN.JNL", plan,
             {records, static_cast<int64_t>(ReadFile("QVEXT.TXT").size())}, &journal);
         journal.reset();
         ASSERT_EQ(::chdir(cwd), 0);
         ASSERT_TRUE(s.ok()) << s.ToString();
       },
       "QVRUN.JNL: a run did not finish", true},
      {"squeeze's temporary file", [](const std::string& d) { WriteFile(d + "/QVEXT.TMP", "x"); },
       "QVEXT.TMP: a temporary file an interrupted run left behind", true},
      {"list's temporary file", [](const std::string& d) { WriteFile(d + "/0100.INX.tmp", "x"); },
       "0100.INX.tmp: a temporary file an interrupted run left behind", true},
      // Indexes.
      {"index missing", [](const std::string& d) { fs::remove(d + "/dlstat.ndx"); }, "dlstat.ndx: missing", true},
      {"keys out of order",
       [](const std::string& d) {
         const std::string p = d + "/fname.ndx";
         const std::string b = ReadFile(p);
         const size_t e0 = EntryAt(p, 1, 0), e1 = EntryAt(p, 1, 1);
         const std::string first = b.substr(e0, e1 - e0), second = b.substr(e1, e1 - e0);
         Patch(p, e0, second + first);
       },
       "fname.ndx: page 1: keys out of order at entry 1", true},
      {"entry for the wrong record", [](const std::string& d) { Patch(d + "/fname.ndx", EntryAt(d + "/fname.ndx", 1, 0) + 4, U32(1)); },
       "fname.ndx: record 4 has no entry", true},
      {"entry beyond the table", [](const std::string& d) { Patch(d + "/fname.ndx", EntryAt(d + "/fname.ndx", 1, 3) + 4, U32(9)); },
       "fname.ndx: an entry for record 9, beyond the table's 4 records", true},
      {"key its record does not give",
       [](const std::string& d) { Patch(d + "/farea.ndx", EntryAt(d + "/farea.ndx", 1, 3) + 8 + 16, "X"); },
       "farea.ndx: record 4 stands under the key \"01002CDFILE.ZIP X\", its record gives \"01002CDFILE.ZIP  \"", true},
      {"record changed behind the index", [](const std::string& d) { PatchField(d, "NO_DLDS", 1, "    77"); },
       "dlstat.ndx: record 1 stands under the key 5, its record gives 77", true},
      {"key text not the catalogue's", [](const std::string& d) { Patch(d + "/putol.ndx", 24, std::string("DTOS(date)\0", 11)); },
       "putol.ndx: key expression \"DTOS(date)\", the catalogue's is \"DTOS(putol)\"", true},
      {"key of another width",
       [](const std::string& d) {
         // A header that claims 10-byte keys: the records give 5.
         Patch(d + "/fararea.ndx", 12, std::string("\x0a\x00", 2));
         Patch(d + "/fararea.ndx", 14, std::string("\x19\x00\x00\x00\x14\x00", 6));
       },
       "fararea.ndx: character keys of 10 bytes, the records give character keys of 5 bytes", true},
      {"unique flag set", [](const std::string& d) { Patch(d + "/oparea.ndx", 23, "\x01"); },
       "oparea.ndx: the unique flag is set", true},
      {"root outside the file", [](const std::string& d) { Patch(d + "/fileop.ndx", 0, U32(99)); },
       "fileop.ndx: header: root page 99 is outside the file's", true},
  };
  return cases;
}

bool Has(const std::string& out, const std::string& part) { return out.find(part) != std::string::npos; }

TEST(CheckCommand, SoundBoardChecksClean) {
  TempDir dir;
  MakeBoard(dir.path());
  RunResult r = Quorvel(dir.path(), {"/CHECK"});
  EXPECT_EQ(0, r.exit_code) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "No faults found: the board is sound.")) << r.out;
}

TEST(CheckCommand, EachDamageGivesItsLineAndFixRepairsWhatCanBeRebuilt) {
  for (const Damage& c : Damages()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    MakeBoard(dir.path());
    c.apply(dir.path());
    RunResult r = Quorvel(dir.path(), {"/CHECK"});
    EXPECT_EQ(1, r.exit_code) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, c.line)) << r.out;

    const std::string table = ReadFile(dir / "quorvel.dbf"), text = ReadFile(dir / "QVEXT.TXT");
    RunResult fix = Quorvel(dir.path(), {"/CHECK", "/FIX"});
    RunResult again = Quorvel(dir.path(), {"/CHECK"});
    // Nothing a repair does touches a record or removes a description.
    EXPECT_EQ(table, ReadFile(dir / "quorvel.dbf"));
    EXPECT_LE(text.size(), ReadFile(dir / "QVEXT.TXT").size());
    if (c.repairable) {
      EXPECT_EQ(0, fix.exit_code) << fix.out << fix.err;
      EXPECT_EQ(0, again.exit_code) << again.out << again.err;
      EXPECT_TRUE(Has(again.out, "No faults found")) << again.out;
    } else {
      EXPECT_EQ(1, fix.exit_code) << fix.out;
      EXPECT_TRUE(Has(again.out, c.line)) << again.out;
    }
  }
}

TEST(CheckCommand, RandomDamageNeverCrashesAndFixKeepsTheRecords) {
  const char* files[] = {"quorvel.dbf", "fardata.dbf", "farea.ndx", "fname.ndx", "dlstat.ndx", "QVEXT.TXT"};
  std::mt19937 rng(16);
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    TempDir dir;
    MakeBoard(dir.path());
    const std::string path = dir / files[round % 6];
    std::string b = ReadFile(path);
    for (int k = 0; k < 1 + round % 5; ++k) b[rng() % b.size()] = static_cast<char>(rng());
    WriteFile(path, b);
    const std::string table = ReadFile(dir / "quorvel.dbf");
    RunResult r = Quorvel(dir.path(), {"/CHECK"});
    EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1) << r.exit_code << r.err;
    RunResult fix = Quorvel(dir.path(), {"/CHECK", "/FIX"});
    EXPECT_TRUE(fix.exit_code == 0 || fix.exit_code == 1) << fix.exit_code << fix.err;
    EXPECT_EQ(table, ReadFile(dir / "quorvel.dbf"));
  }
}

TEST(CheckCommand, FixSaysWhatItDid) {
  TempDir dir;
  MakeBoard(dir.path());
  fs::remove(dir / "fname.ndx");
  WriteFile(dir / "QVEXT.TMP", "x");
  Append(dir / "QVEXT.TXT", "?TWO.ZIP?Two \n");
  RunResult fix = Quorvel(dir.path(), {"/CHECK", "/FIX"});
  EXPECT_EQ(0, fix.exit_code) << fix.out << fix.err;
  for (const char* line : {"\nRemoved QVEXT.TMP\n", "\nClosed 1 unclosed record of QVEXT.TXT\n", "\nRebuilt fname.ndx\n",
                           "\n3 faults found, 3 repaired.\n"}) {
    EXPECT_TRUE(Has(fix.out, line)) << line << " in " << fix.out;
  }
  EXPECT_FALSE(fs::exists(dir / "QVEXT.TMP"));
  EXPECT_EQ(std::string(kText) + "?TWO.ZIP?Two\r\n", ReadFile(dir / "QVEXT.TXT"));
}

TEST(CheckCommand, FaultsOfOneKindBeyondTwentyAreCounted) {
  TempDir dir;
  MakeBoard(dir.path(), 21);
  for (int r = 1; r <= 25; ++r) PatchField(dir.path(), "DATE", r, "00000000");
  RunResult r = Quorvel(dir.path(), {"/CHECK"});
  EXPECT_EQ(1, r.exit_code);
  EXPECT_TRUE(Has(r.out, "record 20: DATE \"00000000\" is no date")) << r.out;
  EXPECT_FALSE(Has(r.out, "record 21: DATE")) << r.out;
  EXPECT_TRUE(Has(r.out, "quorvel.dbf: 5 more faults of the kind \"field values\" not listed")) << r.out;
  EXPECT_TRUE(Has(r.out, "25 faults found.")) << r.out;
}

// A catalogue large enough to be checked in parts on several threads: the
// report must be the one a single pass in record order gives, the first
// twenty of a kind listed across the parts and the rest counted.
TEST(CheckCommand, LargeCatalogueReportsInRecordOrder) {
  TempDir dir;
  constexpr int kRecords = 120000;
  MakeBoard(dir.path(), kRecords - 4);
  for (int r = 1; r <= 25; ++r) PatchField(dir.path(), "DATE", r, "00000000");  // more than a part lists
  for (int r : {60001, 60002}) PatchField(dir.path(), "DATE", r, "00000000");
  PatchField(dir.path(), "SIZE", 7, "       x34");
  PatchField(dir.path(), "AREA_NO", 100000, "999");  // a kind of its own, listed from a late part
  RunResult r = Quorvel(dir.path(), {"/CHECK"});
  EXPECT_EQ(1, r.exit_code);
  size_t last = 0;
  for (const char* line : {"record 1: DATE", "record 7: SIZE", "record 7: DATE", "record 19: DATE",
                           "record 100000: X99995.ZIP is in level 01 area 999"}) {
    const size_t at = r.out.find(std::string("quorvel.dbf: ") + line);
    ASSERT_NE(std::string::npos, at) << line << " in " << r.out;
    EXPECT_LT(last, at) << line << " out of order in " << r.out;
    last = at;
  }
  for (const char* unlisted : {"record 20: DATE", "record 60001: DATE"}) EXPECT_FALSE(Has(r.out, unlisted)) << r.out;
  EXPECT_TRUE(Has(r.out, "quorvel.dbf: 8 more faults of the kind \"field values\" not listed")) << r.out;
}

// Enough descriptions to be sorted in parts: each still finds its record,
// and the one without a record is named.
TEST(CheckCommand, ManyDescriptionsAreMatchedToTheirRecords) {
  TempDir dir;
  constexpr int kExtra = 30000;
  MakeBoard(dir.path(), kExtra);
  std::string text = kText;
  for (int i = kExtra; i-- > 0;) {
    text += "?X" + std::to_string(i) + ".ZIP?A description\r\n";
    if (i == kExtra / 3) text += "?NOSUCH.ZIP?No record\r\n";
  }
  WriteFile(dir.path() + "/QVEXT.TXT", text);
  RunResult r = Quorvel(dir.path(), {"/CHECK"});
  EXPECT_EQ(1, r.exit_code);
  EXPECT_TRUE(Has(r.out, "QVEXT.TXT: line " + std::to_string(2 + kExtra - kExtra / 3 + 1) +
                             ": NOSUCH.ZIP has no catalogue record")) << r.out;
  EXPECT_TRUE(Has(r.out, "\n1 fault found.\n")) << r.out;
}

// The descriptions' links are found alike through fname.ndx and, when that
// index cannot be trusted, by looking every record's name up: orphans named
// in line order however their names sort, the long names among them, the
// first twenty listed and the rest counted.
TEST(CheckCommand, OrphansAreNamedInLineOrderWithAndWithoutFname) {
  for (const bool lost : {false, true}) {
    SCOPED_TRACE(lost ? "fname.ndx lost" : "fname.ndx sound");
    TempDir dir;
    MakeBoard(dir.path());
    PatchField(dir.path(), "XEND", 3, "T");  // THREE.TXT, without a description
    std::string text = kText;                // lines 1 and 2
    text += "?two.zip?Lower case, yet TWO.ZIP's\r\n?ONE.ZIP?A second description\r\n";
    for (int i = 0; i < 24; ++i) {  // lines 5 to 29, the names falling
      text += "?O" + std::to_string(99 - i) + ".ZIP?No record\r\n";
      if (i == 1) text += "?A_NAME_TOO_LONG.ZIP?No record\r\n";
    }
    WriteFile(dir.path() + "/QVEXT.TXT", text);
    if (lost) fs::remove(dir.path() + "/fname.ndx");
    RunResult r = Quorvel(dir.path(), {"/CHECK"});
    EXPECT_EQ(1, r.exit_code);
    size_t last = 0;
    for (const char* line : {"line 5: O99.ZIP", "line 6: O98.ZIP", "line 7: A_NAME_TOO_LONG.ZIP",
                             "line 8: O97.ZIP", "line 24: O81.ZIP"}) {
      const size_t at = r.out.find(std::string("QVEXT.TXT: ") + line + " has no catalogue record");
      ASSERT_NE(std::string::npos, at) << line << " in " << r.out;
      EXPECT_LT(last, at) << line << " out of order in " << r.out;
      last = at;
    }
    for (const char* unlisted : {"line 3:", "line 4:", "line 25:"})
      EXPECT_FALSE(Has(r.out, unlisted)) << r.out;
    EXPECT_TRUE(Has(r.out, "QVEXT.TXT: 5 more faults of the kind \"orphan\" not listed")) << r.out;
    EXPECT_TRUE(
        Has(r.out, "quorvel.dbf: record 3: THREE.TXT has XEND set but no record in QVEXT.TXT"))
        << r.out;
    EXPECT_FALSE(Has(r.out, "ONE.ZIP has XEND set")) << r.out;
    EXPECT_TRUE(Has(r.out, lost ? "\n27 faults found.\n" : "\n26 faults found.\n")) << r.out;
  }
}

// A name twice in one area is found alike from farea.ndx and, when that
// index is wrong, from the records' own keys.
TEST(CheckCommand, NamesTwiceInAnAreaAreFoundWithAndWithoutFarea) {
  for (const bool reindexed : {true, false}) {
    SCOPED_TRACE(reindexed ? "farea.ndx sound" : "farea.ndx wrong");
    TempDir dir;
    MakeBoard(dir.path(), 3);  // records 5 to 7: X0.ZIP to X2.ZIP in area 002
    PatchField(dir.path(), "FILE_NAME", 2, "ONE.ZIP     ");
    PatchField(dir.path(), "FILE_NAME", 7, "X0.ZIP      ");
    if (reindexed) {
      ASSERT_EQ(0, Quorvel(dir.path(), {"/INDEX", "/NOGRAPH"}).exit_code);
    }
    RunResult r = Quorvel(dir.path(), {"/CHECK"});
    EXPECT_EQ(1, r.exit_code);
    EXPECT_TRUE(
        Has(r.out,
            "quorvel.dbf: record 2: ONE.ZIP is catalogued in level 01 area 001 already (record 1)"))
        << r.out;
    EXPECT_TRUE(
        Has(r.out,
            "quorvel.dbf: record 7: X0.ZIP is catalogued in level 01 area 002 already (record 5)"))
        << r.out;
    EXPECT_EQ(reindexed, !Has(r.out, "farea.ndx: ")) << r.out;
    EXPECT_FALSE(Has(r.out, "record 5: X0.ZIP is catalogued")) << r.out;
  }
}

// The files of an area are matched to the catalogue ignoring case, names
// that differ only in case being one; the ones no record names (the long
// ones among them) are counted, which is no fault.
TEST(CheckCommand, FilesNotCataloguedAreCountedOncePerName) {
  TempDir dir;
  MakeBoard(dir.path());
  const std::string a = dir.path() + "/files/a/";
  fs::rename(a + "TWO.ZIP", a + "Two.Zip");
  for (const char* f : {"one.zip", "new.zip", "NEW.ZIP", "A_LONG_FILE_NAME.TXT",
                        "a_long_file_name.txt", "NEW.ZIP "}) {
    WriteFile(a + f, "data");
  }
  RunResult r = Quorvel(dir.path(), {"/CHECK"});
  EXPECT_EQ(0, r.exit_code) << r.out;
  EXPECT_TRUE(
      Has(r.out, "fardata.dbf: level 01 area 001: 3 files in C:\\FILES\\A\\ not catalogued"))
      << r.out;
}

TEST(CheckCommand, BoardLeftByEveryOtherCommandChecksClean) {
  TempDir dir;
  ASSERT_EQ(0, quorvel::testing::Run({QVSETUP_BIN, "--demo", dir.path()}, ".").exit_code);
  // The demo's area of archives has no DIR file until /SCAN writes it.
  for (std::vector<std::string> cmd : std::vector<std::vector<std::string>>{
           {"/SCAN"}, {"/ADD"}, {"/LIST"}, {"/LIST", "/SDIRS"}, {"/XSQZ"}, {"/INDEX"}, {"/INDEX", "/NOGRAPH"}, {"/ADD"}}) {
    SCOPED_TRACE(cmd[0] + (cmd.size() > 1 ? " " + cmd[1] : ""));
    ASSERT_EQ(0, Quorvel(dir.path(), cmd).exit_code);
    RunResult r = Quorvel(dir.path(), {"/CHECK"});
    EXPECT_EQ(0, r.exit_code) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "No faults found")) << r.out;
  }
}

// ---- Without /FIX nothing is written: checked through the Env, since root
// writes where the kernel would refuse anyone else.

struct ProgramEnded : std::runtime_error {
  explicit ProgramEnded(int s) : std::runtime_error("program ended"), status(s) {}
  int status;
};

// Refuses, and counts, every call that could change a file or a directory.
class NoWritesEnv : public runtime::EnvWrapper {
 public:
  NoWritesEnv() : EnvWrapper(runtime::PosixEnv()) {}
  int attempts = 0;
  runtime::Handle DosOpen(std::string_view n, int mode) override {
    if ((mode & runtime::kAccessMask) != runtime::kReadOnlyAccess) return Refuse(runtime::kNoHandle);
    return EnvWrapper::DosOpen(n, mode);
  }
  runtime::Handle DosCreate(std::string_view, int) override { return Refuse(runtime::kNoHandle); }
  int32_t DosWrite(runtime::Handle, const char*, int32_t) override { return Refuse(-1); }
  bool DosDelete(std::string_view) override { return Refuse(false); }
  bool DosSetFileTime(runtime::Handle, uint16_t, uint16_t) override { return Refuse(false); }
  runtime::Status OpenRandom(std::string_view n, bool writable, std::unique_ptr<runtime::RandomFile>* out) override {
    if (writable) return Refuse(runtime::Status::IOError("refused"));
    return EnvWrapper::OpenRandom(n, false, out);
  }
  runtime::Status CreateRandom(std::string_view, std::unique_ptr<runtime::RandomFile>*) override {
    return Refuse(runtime::Status::IOError("refused"));
  }
  runtime::Status RenameFile(std::string_view, std::string_view) override {
    return Refuse(runtime::Status::IOError("refused"));
  }
  runtime::Status RemoveFile(std::string_view) override { return Refuse(runtime::Status::IOError("refused")); }

 private:
  template <class T>
  T Refuse(T v) {
    ++attempts;
    return v;
  }
};

TEST(CheckReadOnly, WritesNothingWithoutFix) {
  TempDir dir;
  MakeBoard(dir.path());
  // Damage of every repairable kind, so that there is something to mend.
  fs::remove(dir / "dlstat.ndx");
  Patch(dir / "fname.ndx", EntryAt(dir / "fname.ndx", 1, 0) + 4, U32(1));
  WriteFile(dir / "farea.ndx.tmp", "x");
  Append(dir / "QVEXT.TXT", "?TWO.ZIP?Two \n");
  // Bytes and times of everything, then a read-only board.
  std::map<std::string, std::pair<std::string, fs::file_time_type>> before;
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
    if (e.is_regular_file()) before[e.path()] = {ReadFile(e.path()), e.last_write_time()};
  }
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
    fs::permissions(e.path(), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
  }
  fs::permissions(dir.path(), fs::perms::owner_write, fs::perm_options::remove);

  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(0, chdir(dir.path().c_str()));
  setenv("QUORVEL_DRIVE_C", dir.path().c_str(), 1);
  NoWritesEnv env;
  runtime::NullTerminal terminal;
  runtime::Console console(&terminal);
  runtime::SetDefaultEnv(&env);
  runtime::SetTheConsole(&console);
  runtime::SetExitHook([](int status) { throw ProgramEnded(status); });
  int status = -1;
  try {
    QVCHECK(false);
    runtime::EndProgram(0);
  } catch (const ProgramEnded& e) {
    status = e.status;
  }
  runtime::SetExitHook(nullptr);
  runtime::SetTheConsole(nullptr);
  runtime::SetDefaultEnv(nullptr);
  unsetenv("QUORVEL_DRIVE_C");
  ASSERT_EQ(0, chdir(cwd));
  fs::permissions(dir.path(), fs::perms::owner_write, fs::perm_options::add);

  EXPECT_EQ(1, status);
  EXPECT_EQ(0, env.attempts);
  for (const auto& [path, was] : before) {
    SCOPED_TRACE(path);
    EXPECT_EQ(was.first, ReadFile(path));
    EXPECT_EQ(was.second, fs::last_write_time(path));
  }
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
    fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::add);
  }
}

// ---- The check's sorts in bounded memory.

// What a terminal was given, kept.
class KeptTerminal : public runtime::Terminal {
 public:
  bool IsTerminal() const override { return false; }
  bool InputIsTerminal() const override { return false; }
  void Write(std::string_view bytes) override { out.append(bytes); }
  bool WaitKey(double) override { return false; }
  std::string out;
};

// /CHECK (with fix, /CHECK /FIX) run in this process on the board in dir,
// each of its sorts given sort_memory bytes (0: the normal figures): its
// report (the board is drive C:), and the scratch files it made.
// Where the check may make its scratch files.
enum class Scratch { kBoard, kTemporaryDirectory, kNowhere };

// Counts the scratch files the check makes, refusing them where it is
// told to (as a read-only board refuses them).
class ScratchCountingEnv : public runtime::EnvWrapper {
 public:
  explicit ScratchCountingEnv(Scratch where) : EnvWrapper(runtime::PosixEnv()), where_(where) {}
  runtime::Status CreateRandom(std::string_view n, std::unique_ptr<runtime::RandomFile>* out) override {
    if (n != "QVCHECK.INX.tmp") return EnvWrapper::CreateRandom(n, out);
    if (where_ != Scratch::kBoard) return runtime::Status::IOError("read-only directory");
    ++scratch_files;
    return EnvWrapper::CreateRandom(n, out);
  }
  runtime::Status CreateScratchFile(std::unique_ptr<runtime::RandomFile>* out) override {
    if (where_ == Scratch::kNowhere) return runtime::Status::IOError("no room");
    ++scratch_files;
    return EnvWrapper::CreateScratchFile(out);
  }
  int scratch_files = 0;

 private:
  Scratch where_;
};

std::string CheckHere(const std::string& dir, bool fix, size_t sort_memory, int* scratch_files = nullptr,
                      Scratch where = Scratch::kBoard) {
  char cwd[4096];
  EXPECT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(0, chdir(dir.c_str()));
  setenv("QUORVEL_DRIVE_C", dir.c_str(), 1);
  setenv("QUORVEL_DRIVE_D", dir.c_str(), 1);
  KeptTerminal terminal;
  ScratchCountingEnv env(where);
  {
    runtime::Console console(&terminal);
    runtime::SetTheConsole(&console);
    runtime::SetDefaultEnv(&env);
    SetSortMemoryForTesting(sort_memory);
    QVCHECK(fix);
    SetSortMemoryForTesting(0);
    runtime::SetDefaultEnv(nullptr);
    runtime::SetTheConsole(nullptr);
  }
  if (scratch_files != nullptr) *scratch_files = env.scratch_files;
  unsetenv("QUORVEL_DRIVE_C");
  unsetenv("QUORVEL_DRIVE_D");
  EXPECT_EQ(0, chdir(cwd));
  return terminal.out;
}

// Every file of a board, by name relative to it.
std::map<std::string, std::string> Files(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) files[fs::relative(e.path(), dir).string()] = ReadFile(e.path());
  }
  return files;
}

// The same report, and the same repairs, whether the sorts hold everything
// in memory or go through their scratch file at every few records: on
// every damage of the table above, and on a board with many faults of the
// kinds the sorts find (descriptions without a record, among them names
// too long for one and more than are listed; records with XEND and no
// description; names twice in an area; indexes whose entries are wrong),
// with fname.ndx and farea.ndx sound and swapped.
TEST(CheckInBoundedMemory, ReportsAndRepairsAsInMemory) {
  struct Board {
    std::string name;
    std::function<void(const std::string&)> make;
  };
  std::vector<Board> boards;
  for (const Damage& d : Damages()) {
    boards.push_back({d.name, [&d](const std::string& dir) {
                        MakeBoard(dir);
                        d.apply(dir);
                      }});
  }
  auto faulty = [](const std::string& dir, bool swapped) {
    MakeBoard(dir, 300);  // records 5 to 304: X0.ZIP to X299.ZIP
    for (int r : {40, 41, 42, 90, 300}) PatchField(dir, "FILE_NAME", r, "X7.ZIP      ");
    PatchField(dir, "FILE_NAME", 60, "one.zip     ");
    for (int r = 5; r < 304; r += 7) PatchField(dir, "XEND", r, "T");
    ASSERT_EQ(0, Quorvel(dir, {"/INDEX", "/NOGRAPH"}).exit_code);
    std::string text = kText;
    for (int i = 0; i < 400; ++i) {
      // Described and not, in no order of their names; some twice.
      const int n = (i * 7919) % 520;
      text += "?X" + std::to_string(n) + ".ZIP?text " + std::to_string(i) + "\r\n";
      if (i % 37 == 0) text += "?A_NAME_TOO_LONG_" + std::to_string(i) + ".ZIP?none\r\n";
      if (i % 50 == 0) text += "?x" + std::to_string(n) + ".zip ?blank at its end\r\n";
    }
    WriteFile(dir + "/QVEXT.TXT", text);
    // Entries under keys their records do not give, in an index flagged
    // unique (which holds only the first record of a key).
    PatchField(dir, "NO_DLDS", 100, "  9999");
    PatchField(dir, "NO_DLDS", 7, "  8888");
    Patch(dir + "/dlstat.ndx", 23, "\x01");
    if (swapped) {
      fs::rename(dir + "/fname.ndx", dir + "/swap.ndx");
      fs::rename(dir + "/farea.ndx", dir + "/fname.ndx");
      fs::rename(dir + "/swap.ndx", dir + "/farea.ndx");
    }
  };
  boards.push_back({"many faults", [&](const std::string& dir) { faulty(dir, false); }});
  boards.push_back({"many faults, fname.ndx and farea.ndx swapped", [&](const std::string& dir) { faulty(dir, true); }});
  for (const Board& b : boards) {
    SCOPED_TRACE(b.name);
    TempDir bounded, in_memory;
    b.make(bounded.path());
    b.make(in_memory.path());
    int scratch_files = 0;
    const std::string want = CheckHere(in_memory.path(), false, 0, &scratch_files);
    EXPECT_EQ(0, scratch_files);
    EXPECT_EQ(CheckHere(bounded.path(), false, 1, &scratch_files), want);
    if (b.name.starts_with("many")) {
      // Every sort went through its scratch file: the descriptions', the
      // records' names (fname.ndx holds one in lower case), dlstat.ndx's
      // entries and its records' keys, and with the indexes swapped the
      // records' area keys.
      const int sorts = b.name.ends_with("swapped") ? 5 : 4;
      EXPECT_TRUE(Has(want, "repeats the key of an earlier record in a unique index")) << want;
      EXPECT_EQ(scratch_files, sorts) << want;
      EXPECT_TRUE(Has(want, "more faults of the kind \"orphan\" not listed")) << want;
      // A board that takes no file: the system's temporary directory, or
      // memory when that takes none either.
      EXPECT_EQ(CheckHere(bounded.path(), false, 1, &scratch_files, Scratch::kTemporaryDirectory), want);
      EXPECT_EQ(scratch_files, sorts);
      EXPECT_EQ(CheckHere(bounded.path(), false, 1, &scratch_files, Scratch::kNowhere), want);
      EXPECT_EQ(scratch_files, 0);
    }
    const std::string fixed = CheckHere(in_memory.path(), true, 0);
    EXPECT_EQ(CheckHere(bounded.path(), true, 1), fixed);
    EXPECT_EQ(Files(bounded.path()), Files(in_memory.path()));
    // Nothing of the scratch file is left.
    EXPECT_FALSE(fs::exists(bounded / "QVCHECK.INX.tmp"));
  }
}

// An area on disk with records all through a catalogue checked in parts,
// some of its files missing: each missing one is reported where its record
// puts it among the other faults (after its record's own), the first twenty
// listed and the rest counted, and the files no record names are counted;
// alike whether the listing and the records fit the sorts' memory or go
// through their scratch files, and when no scratch file can be made.
TEST(CheckInBoundedMemory, FilesMissingFromDiskAreReportedInRecordOrder) {
  TempDir dir;
  constexpr int kExtra = 120000;  // records 5 on: X0.ZIP...
  auto on_disk = [](int i) { return i % 50 == 0; };
  auto missing = [](int i) { return (i <= 1050 && i % 50 == 0) || i == 60000 || i == 119950; };  // 24
  MakeBoard(dir.path(), kExtra, on_disk);
  const std::string a = dir.path() + "/files/a/";
  for (int i = 0; i < kExtra; ++i) {
    if (on_disk(i) && !missing(i)) WriteFile(a + "x" + std::to_string(i) + ".Zip", "");
  }
  for (const char* f : {"NEW.ZIP", "new.zip", "A_LONG_FILE_NAME.TXT"}) WriteFile(a + f, "");
  PatchField(dir.path(), "DATE", 5, "00000000");
  PatchField(dir.path(), "DATE", 6, "00000000");
  PatchField(dir.path(), "AREA_NO", 100000, "999");
  ASSERT_EQ(0, Quorvel(dir.path(), {"/INDEX", "/NOGRAPH"}).exit_code);  // the indexes sound again
  const RunResult r = Quorvel(dir.path(), {"/CHECK"});
  EXPECT_EQ(1, r.exit_code);
  size_t last = 0;
  for (const char* line : {"record 5: DATE", "record 5: X0.ZIP is catalogued but not in C:\\FILES\\A\\",
                           "record 6: DATE", "record 55: X50.ZIP is catalogued",
                           "record 955: X950.ZIP is catalogued", "record 100000: X99995.ZIP is in level 01 area 999",
                           "4 more faults of the kind \"not on disk\" not listed"}) {
    const size_t at = r.out.find(std::string("quorvel.dbf: ") + line);
    ASSERT_NE(std::string::npos, at) << line << " in " << r.out;
    EXPECT_LT(last, at) << line << " out of order in " << r.out;
    last = at;
  }
  EXPECT_FALSE(Has(r.out, "X1000.ZIP")) << r.out;
  EXPECT_TRUE(Has(r.out, "fardata.dbf: level 01 area 001: 2 files in C:\\FILES\\A\\ not catalogued")) << r.out;
  EXPECT_TRUE(Has(r.out, "\n27 faults found.\n")) << r.out;

  int scratch_files = 0;
  const std::string want = CheckHere(dir.path(), false, 0, &scratch_files);
  EXPECT_EQ(0, scratch_files);
  EXPECT_TRUE(Has(want, "record 955: X950.ZIP is catalogued")) << want;
  for (Scratch where : {Scratch::kBoard, Scratch::kNowhere}) {
    SCOPED_TRACE(where == Scratch::kBoard ? "scratch files" : "no scratch file");
    EXPECT_EQ(CheckHere(dir.path(), false, 4096, &scratch_files, where), want);
    EXPECT_EQ(where == Scratch::kBoard, scratch_files >= 2) << scratch_files;
  }
}

}  // namespace
}  // namespace quorvel::check
