// /ADD through the real binary on small boards built by each test: what the
// catalogue, QVEXT.TXT, QVDUPS.LOG and the final screen hold afterwards.
// The date is fixed with faketime; the catalogue is read back from the
// table's bytes, not through the engine that wrote it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "setup/demo_board.h"
#include "testsupport/testsupport.h"
#include "xbase/value.h"

namespace quorvel::import {
namespace {

using dispatch::AreaRecord;
using dispatch::CatalogRecord;
using testing::ReadFile;
using testing::RunResult;
using testing::WriteFile;

// The log text below is the same day, and the tests repeat it as 20240307 (PUTOL, undated files)
// and as 10:30 (the screen's clock), so a change here has to be made in those places too.
constexpr const char* kToday = "2024-03-07 10:30:00";
constexpr const char* kTodayText = "03/07/24";

// A catalogue record as its bytes on disk: field name -> text, "*" -> the
// deletion flag.
using Row = std::map<std::string, std::string>;

// Decodes the table by hand: a 32-byte header with the little-endian record count at 4, header
// length at 8 and record length at 10, then one 32-byte descriptor per field, then fixed-length
// records. Values come back untrimmed at full field width. A file too short for a header gives no
// rows.
std::vector<Row> ReadTable(const std::string& path) {
  const std::string b = ReadFile(path);
  std::vector<Row> rows;
  if (b.size() < 32) return rows;
  // The casts to uint8_t keep bytes of 0x80 and above from being sign-extended, which would set
  // all the higher bits of the result.
  auto u16 = [&](size_t o) { return static_cast<size_t>(uint8_t(b[o]) | uint8_t(b[o + 1]) << 8); };
  const size_t count = u16(4) | u16(6) << 16;
  const size_t header = u16(8), reclen = u16(10);
  struct Field {
    std::string name;
    size_t offset, length;
  };
  std::vector<Field> fields;
  // Field data starts at 1 because byte 0 of a record is its deletion flag; a first field 3 wide
  // puts the second at offset 4.
  size_t off = 1;
  // Descriptors end at the 0x0D byte; the header length is a second bound for a table where that
  // byte is absent.
  for (size_t d = 32; d + 32 <= header && b[d] != 0x0D; d += 32) {
    const size_t len = uint8_t(b[d + 16]);
    // Building the name from a C string stops at the first NUL, so the padding after a short field
    // name is left out.
    fields.push_back({std::string(b.c_str() + d), off, len});
    off += len;
  }
  // A record that the file does not hold in full is dropped, so a count in the header that runs
  // ahead of the data shows up as too few rows.
  for (size_t r = 0; r < count && header + (r + 1) * reclen <= b.size(); ++r) {
    const std::string rec = b.substr(header + r * reclen, reclen);
    Row row;
    row["*"] = rec.substr(0, 1);
    for (const Field& f : fields) row[f.name] = rec.substr(f.offset, f.length);
    rows.push_back(row);
  }
  return rows;
}

// Sets the flag byte of record recno, counted from 1 as xBase does: record 3 starts at header + 2
// * reclen. The indexes are left alone, so the record's key can still be found. Call it after
// Board::Write, which creates the table.
void MarkDeleted(const std::string& path, size_t recno) {
  std::string b = ReadFile(path);
  const size_t header = uint8_t(b[8]) | uint8_t(b[9]) << 8;
  const size_t reclen = uint8_t(b[10]) | uint8_t(b[11]) << 8;
  b[header + (recno - 1) * reclen] = '*';
  WriteFile(path, b);
}

// Python's dbfread: FILE_NAME, INVISIBLE and XEND of each record.
constexpr const char* kDbfreadLogicals = R"(
import sys
from dbfread import DBF
for r in DBF(sys.argv[1], encoding='cp437'):
    print(r['FILE_NAME'].strip(), r['INVISIBLE'], r['XEND'])
)";

std::string Crlf(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\r\n";
  return s;
}

// Rows of the final screen as a piped run prints it.
std::vector<std::string> ScreenRows(const std::string& out) {
  // Splits at LF and keeps a last piece that has no line end.
  std::vector<std::string> rows;
  size_t start = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    if (nl == std::string::npos) nl = out.size();
    rows.push_back(out.substr(start, nl - start));
    start = nl + 1;
  }
  // Tests index rows 0 to 24 directly, so short output is filled up with empty rows; anything past
  // the 25th is cut off.
  rows.resize(25);
  return rows;
}

// A board in a temporary directory that stands for drive C. Area and Catalogued only collect
// records in memory, so they must come before Write, which puts them on disk. Text, Dir and Listed
// write their files at once. Add then runs the program, and Catalog, Ext and Log read what it
// left.
class Board {
 public:
  // A filled-in path lets the run get past its configuration check; the test of an incomplete
  // configuration replaces it with blanks.
  Board() { tables.qpath = "C:\\QV\\"; }

  void Area(const std::string& farea, const std::string& level, const std::string& dirname,
            const std::string& farpath, bool cd = false, bool cdserver = false,
            const std::string& truedrv = "", const std::string& desc = "Some area") {
    // The record takes desc ahead of the two flags, unlike this method's parameters, where it
    // comes last so that it can be left out.
    tables.areas.push_back({farea, level, dirname, farpath, desc, cd, cdserver, truedrv});
  }
  void Catalogued(const std::string& area, const std::string& level, const std::string& name,
                  double size, const std::string& date, const std::string& descrip) {
    CatalogRecord r;
    r.area_no = area;
    r.level = level;
    r.file_name = name;
    r.size = size;
    // The date is given as mm/dd/yy; an empty text makes an empty date, which the log prints as
    // blanks between its slashes.
    r.date = runtime::Ctod(date);
    r.putol = r.date;
    r.descrip = descrip;
    tables.catalog.push_back(r);
  }
  // The tables and indexes, and an empty QVEXT.TXT unless told otherwise.
  void Write(bool ext_file = true) {
    // A failed ASSERT here returns from Write but not from the test that called it, which goes on
    // with an incomplete board.
    const runtime::Status s = dispatch::WriteBoardTables(dir.path(), tables);
    ASSERT_TRUE(s.ok()) << s.ToString();
    if (ext_file) WriteFile(dir / "QVEXT.TXT", "");
  }
  void Text(const std::string& rel, const std::string& bytes) {
    // A test can name a file in a directory that does not exist yet, such as DIRS/A1.DIR, which
    // the program sees as C:\DIRS\A1.DIR.
    std::filesystem::create_directories(std::filesystem::path(dir / rel).parent_path());
    WriteFile(dir / rel, bytes);
  }
  void Dir(const std::string& rel, const std::vector<std::string>& lines) { Text(rel, Crlf(lines)); }
  // A listed file of size bytes dated y-m-d.
  void Listed(const std::string& rel, size_t size, int y, int m, int d) {
    // The contents go first: writing them after the date was set would move the modification time
    // to now.
    Text(rel, std::string(size, 'z'));
    testing::SetMTime(dir / rel, y, m, d);
  }

  // Runs the binary with its clock starting at kToday and the board's directory as drive C. TZ
  // makes kToday mean UTC whatever the machine's zone, and NO_FAKE_STAT keeps faketime from
  // shifting the file dates that Listed set. A run that hangs is ended after 60 seconds. It can be
  // called again on the same board.
  RunResult Add() {
    return testing::Run({"/usr/bin/timeout", "60", "faketime", kToday, QUORVEL_BIN, "/ADD"}, dir.path(),
                        {{"QUORVEL_DRIVE_C", dir.path()}, {"TZ", "UTC"}, {"NO_FAKE_STAT", "1"}});
  }
  std::vector<Row> Catalog() { return ReadTable(dir / "quorvel.dbf"); }
  std::string Ext() { return ReadFile(dir / "QVEXT.TXT"); }
  // A missing log and an empty one both read as empty text here; a test that must tell them apart
  // asks FileExists.
  std::string Log() { return testing::FileExists(dir / "QVDUPS.LOG") ? ReadFile(dir / "QVDUPS.LOG") : ""; }

  testing::TempDir dir;
  dispatch::BoardTables tables;
};

// With right set the text is right-aligned: "2" at width 5 becomes four blanks and the 2. Text
// already as wide as the field comes back uncut.
std::string Pad(const std::string& s, size_t width, bool right) {
  if (s.size() >= width) return s;
  const std::string blanks(width - s.size(), ' ');
  return right ? blanks + s : s + blanks;
}

// A line of QVDUPS.LOG for a record found in the catalogue.
std::string LogLine(const std::string& area_lvl, const std::string& name, const std::string& size,
                    const std::string& date, const std::string& descrip) {
  // Pad does not cut, so for a size of more than seven digits the caller passes the seven stars
  // that the log shows.
  return std::string(kTodayText) + "  " + area_lvl + "  " + Pad(name, 12, false) + "  " + Pad(size, 7, true) +
         "  " + date + "  " + descrip + "\r\n";
}

// Takes off blanks only, so tabs and control bytes in a field stay visible to the tests. The early
// return is needed because substr throws when it is given npos as its start.
std::string Trim(const std::string& s) {
  const size_t a = s.find_first_not_of(' ');
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(' ') - a + 1);
}

// The names of the catalogue in record order.
std::vector<std::string> Names(const std::vector<Row>& rows) {
  // Deleted records are listed too, since ReadTable keeps them and reports the flag under "*".
  std::vector<std::string> names;
  for (const Row& r : rows) names.push_back(Trim(r.at("FILE_NAME")));
  return names;
}

// One area on disk covers the ways a line can end up: added, continued, a comment, a duplicate,
// invisible, or not on disk. A second run over the same board then finds the first run's files as
// duplicates.
TEST(AddTest, AddsNewFilesWithTheirRecordsDescriptionsAndDuplicates) {
  Board b;
  b.Area("001", "01", "C:\\DIRS\\A1.DIR", "C:\\AREA1\\");
  b.Write();
  b.Dir("DIRS/A1.DIR", {
                           "| before any entry: ignored",
                           "; a comment",
                           "FOO.ZIP  12345  01-15-93  A small tool",
                           "| that sorts lines",
                           "; a comment between continuations",
                           "|   in place.   ",
                           "BAR.ZIP  1  01-01-90  Bar file",
                           "FOO.ZIP  1  01-01-90  Listed twice",
                           "| dropped with the duplicate",
                           "*HID.ZIP 5 x Hidden one",
                           "GONE.ZIP 5 01-01-90 Not on disk",
                           "| dropped with the missing file",
                       });
  // Sizes on disk differ from the listed ones (100 against 12345 for FOO.ZIP), so the checks below
  // show that outside a CD area the catalogue takes size and date from the disk.
  b.Listed("AREA1/FOO.ZIP", 100, 1993, 1, 15);
  b.Listed("AREA1/BAR.ZIP", 50, 1999, 12, 31);
  b.Listed("AREA1/HID.ZIP", 7, 2001, 2, 3);

  RunResult r = b.Add();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");

  const std::vector<Row> rows = b.Catalog();
  // GONE.ZIP is left out because the disk lacks it, and the second FOO.ZIP because the first was
  // already added in this same run.
  ASSERT_EQ(Names(rows), (std::vector<std::string>{"FOO.ZIP", "BAR.ZIP", "HID.ZIP"}));
  struct Want {
    std::string size, date, descrip, invisible, xend;
  };
  const Want want[] = {
      // Both logicals are written as F when not true, so that no reader
      // takes an unset blank for something other than false.
      {"100", "19930115", "A small tool", "F", "T"},
      {"50", "19991231", "Bar file", "F", "F"},
      {"7", "20010203", "x Hidden one", "T", "F"},
  };
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const Row& row = rows[i];
    EXPECT_EQ(row.at("*"), " ");
    EXPECT_EQ(row.at("AREA_NO"), "001");
    EXPECT_EQ(row.at("AREALVL"), "01");
    // ReadTable does not trim, so this checks the width of the field itself.
    EXPECT_EQ(row.at("FILE_NAME").size(), 12u);
    EXPECT_EQ(Trim(row.at("SIZE")), want[i].size);
    EXPECT_EQ(row.at("DATE"), want[i].date);
    EXPECT_EQ(row.at("LAST_ACC"), want[i].date);
    EXPECT_EQ(row.at("PUTOL"), "20240307");
    EXPECT_EQ(Trim(row.at("DESCRIP")), want[i].descrip);
    EXPECT_EQ(row.at("INVISIBLE"), want[i].invisible);
    EXPECT_EQ(row.at("XEND"), want[i].xend);
    // The download count of a new record is left blank, not written as 0.
    EXPECT_EQ(Trim(row.at("NO_DLDS")), "");
  }
  // As another xBase reader sees the logicals (an unset blank would read as None).
  EXPECT_EQ(testing::Run({"/usr/bin/python3", "-c", kDbfreadLogicals, b.dir / "quorvel.dbf"}, b.dir.path()).out,
            "FOO.ZIP False True\nBAR.ZIP False False\nHID.ZIP True False\n");
  // The comment between the continuation lines does not end the record. Each continuation is
  // trimmed and joined with one blank, and those after the duplicate and the missing file go
  // nowhere, not back to FOO.ZIP or BAR.ZIP.
  EXPECT_EQ(b.Ext(), "?FOO.ZIP?A small tool that sorts lines in place.\r\n");
  // The log shows the catalogued record, with size 100 and its own description, and not the line
  // "FOO.ZIP 1 01-01-90 Listed twice" that was refused.
  const std::string foo = LogLine("001-01", "FOO.ZIP", "100", "01/15/93", "A small tool");
  EXPECT_EQ(b.Log(), foo);

  // A second run adds nothing and logs every file of the first.
  r = b.Add();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(b.Catalog().size(), 3u);
  EXPECT_EQ(b.Ext(), "?FOO.ZIP?A small tool that sorts lines in place.\r\n");
  // The log is appended to. After the first run's line come the second run's four in listing
  // order: FOO, BAR, the repeated FOO, then HID. GONE.ZIP leaves no line in either run.
  EXPECT_EQ(b.Log(), foo + foo + LogLine("001-01", "BAR.ZIP", "50", "12/31/99", "Bar file") + foo +
                         LogLine("001-01", "HID.ZIP", "7", "02/03/01", "x Hidden one"));
}

TEST(AddTest, FinalScreen) {
  Board b;
  b.Area("001", "01", "C:\\DIRS\\A1.DIR", "Z:\\CD\\", true, false, "", "  Shareware on CD  ");
  b.Write();
  // On CD a blank line is an entry (without a name), so FOO.ZIP is entry 2.
  b.Dir("DIRS/A1.DIR", {"", "FOO.ZIP 12345 01-15-93 A small tool", "FOO.ZIP 1 01-15-93 again",
                        "   ; the last line, shown without its leading blanks"});
  const RunResult r = b.Add();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<std::string> rows = ScreenRows(r.out);
  const std::string notice = rows[0].substr(23, 49);
  EXPECT_EQ(rows[0].size(), 80u - 3);  // the three blanks after the time are trailing
  EXPECT_EQ(rows[0].substr(0, 23), " QUORVEL 1.0 FILE MGR. ");
  EXPECT_EQ(rows[0].substr(72), "10:30");
  EXPECT_EQ(rows[1], "Current Path=Z:\\CD\\");
  EXPECT_EQ(rows[2], "Area #001-01  *Shareware on CD*");
  // Entries are the nameless blank line and the first FOO.ZIP. The duplicate does not raise this
  // counter, while the line counter below takes in all four lines.
  EXPECT_EQ(rows[3], "Processing entry " + Pad("2", 5, true));
  // Size and date are those of the listing, as this is a CD area. The row still holds the added
  // entry, because the duplicate after it did not overwrite it.
  EXPECT_EQ(rows[4], Pad("FOO.ZIP", 12, false) + " " + Pad("12345", 9, true) + " 01-15-93 A small tool");
  EXPECT_EQ(rows[5], "Total files Added=" + Pad("1", 6, true));
  EXPECT_EQ(rows[6], "Lines Processed " + Pad("4", 5, true));
  EXPECT_EQ(rows[7], "; the last line, shown without its leading blanks");
  EXPECT_EQ(rows[8], "");
  EXPECT_EQ(rows[9], "");
  EXPECT_EQ(rows[10], "Processing Complete!!");
  EXPECT_EQ(rows[11], "Adding contents of C:\\DIRS\\A1.DIR");
  EXPECT_EQ(rows[12], "");
  EXPECT_EQ(rows[13], "FOO.ZIP Already exists, entry skipped!");
  // Then, after an empty line, the summary of every area.
  EXPECT_EQ(rows[14], "");
  EXPECT_EQ(rows[15], "/ADD area 001-01 C:\\DIRS\\A1.DIR: 1 added, 1 duplicate");
  for (int i = 16; i < 25; ++i) EXPECT_EQ(rows[i], "") << i;
}

// A listed name counts as catalogued when some catalogued name begins with it, deleted records
// included. The reverse does not hold: DOC.TXT is longer than DOC and is added.
TEST(AddTest, PrefixNamesAndDeletedRecordsCountAsCatalogued) {
  Board b;
  b.Area("002", "03", "C:\\CD.DIR", "Z:\\", true);
  b.Catalogued("009", "05", "README.TXT", 2048, "03/15/94", "  The read-me  ");
  b.Catalogued("009", "05", "DOC", 10, "", "Doc");
  // Ten digits do not fit the log's seven-character size column, which is why stars are expected
  // there.
  b.Catalogued("009", "05", "OLD.ZIP", 1234567890, "01/01/95", "Deleted one");
  b.Write();
  MarkDeleted(b.dir / "quorvel.dbf", 1);
  MarkDeleted(b.dir / "quorvel.dbf", 3);
  b.Dir("CD.DIR", {
                      "README 1 01-01-90 Taken for README.TXT",
                      "DOC.TXT 2 01-01-90 Longer than the catalogued DOC",
                      "OLD.ZIP 3 01-01-90 Deleted but still there",
                      "doc 4 01-01-90 Lower case finds DOC",
                  });
  const RunResult r = b.Add();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<Row> rows = b.Catalog();
  ASSERT_EQ(Names(rows), (std::vector<std::string>{"README.TXT", "DOC", "OLD.ZIP", "DOC.TXT"}));
  // Finding a deleted record as a duplicate does not bring it back; its flag stays set.
  EXPECT_EQ(rows[0].at("*"), "*");
  EXPECT_EQ(rows[3].at("AREA_NO"), "002");
  EXPECT_EQ(rows[3].at("AREALVL"), "03");
  // Area and level are those of the record found (009-05), not of the area being read (002-03).
  // The description has lost its outer blanks.
  EXPECT_EQ(b.Log(), LogLine("009-05", "README.TXT", "2048", "03/15/94", "The read-me") +
                         LogLine("009-05", "OLD.ZIP", "*******", "01/01/95", "Deleted one") +
                         LogLine("009-05", "DOC", "10", "  /  /  ", "Doc"));
}

// Follows one open description record through blank lines, comments and changes of DIR file. A
// comment or the end of a DIR file leaves it open; a blank line, a nameless entry, a file not on
// disk or the next added file closes it.
TEST(AddTest, ContinuationLinesFollowTheLastAddedFile) {
  Board b;
  b.Area("001", "01", "C:\\ONE.DIR", "Z:\\", true);
  b.Area("002", "01", "C:\\TWO.DIR", "Z:\\", true);
  b.Area("003", "01", "C:\\THREE.DIR", "C:\\FILES\\");
  b.Write();
  b.Dir("ONE.DIR", {
                       "A.ZIP 1 01-01-90 First, a description longer than the field holds",
                       "| a1",
                       "",  // a blank line ends the record
                       "| dropped after the blank line",
                       "A2.ZIP 1 01-01-90 No record of its own",
                       "* 1 01-01-90 nameless",
                       "| not for A2.ZIP",
                       "B.ZIP 2 01-01-90 Second",
                   });
  // These lines still belong to B.ZIP, the last file added from ONE.DIR. They may start with "|",
  // "!" or "!>".
  b.Dir("TWO.DIR", {
                       "!> b1 from the next DIR file",
                       "; comment",
                       "! b2",
                       "c.zip 3 01-01-90 Third",
                       "| c1",
                   });
  // This area is on disk, so MISSING.ZIP is refused, and that also cuts off C.ZIP from the
  // continuation after it.
  b.Dir("THREE.DIR", {
                         "| c2 after the DIR file changed",
                         "MISSING.ZIP 1 01-01-90 Not there",
                         "| not for C.ZIP",
                         "D.ZIP 1 01-01-90 Fourth",
                         "!>",
                         "!>  d2  ",
                     });
  b.Listed("FILES/D.ZIP", 9, 2000, 6, 1);
  const RunResult r = b.Add();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The two blanks before d2 come from the bare "!>": it adds a blank and no text, and the next
  // line adds its own blank and "d2".
  EXPECT_EQ(b.Ext(),
            "?A.ZIP?First, a description longer than the field holds a1\r\n"
            "?B.ZIP?Second b1 from the next DIR file b2\r\n"
            "?C.ZIP?Third c1 c2 after the DIR file changed\r\n"
            "?D.ZIP?Fourth  d2\r\n");
  const std::vector<Row> rows = b.Catalog();
  ASSERT_EQ(Names(rows), (std::vector<std::string>{"A.ZIP", "A2.ZIP", "B.ZIP", "C.ZIP", "D.ZIP"}));
  // DESCRIP holds 45 characters and cuts the text at "ho", whereas QVEXT.TXT above has the
  // description in full.
  EXPECT_EQ(rows[0].at("DESCRIP"), "First, a description longer than the field ho");
  for (const Row& row : rows) {
    // XEND marks the entries that have a record in QVEXT.TXT; A2.ZIP got no continuation of its
    // own.
    EXPECT_EQ(row.at("XEND"), Trim(row.at("FILE_NAME")) == "A2.ZIP" ? "F" : "T") << row.at("FILE_NAME");
  }
}

TEST(AddTest, CdAndCdServerAreas) {
  Board b;
  // On CD: sizes and dates from the listing; the disk (an unmapped drive
  // here) is never touched, and names are stored as given.
  b.Area("001", "01", "C:\\CD.DIR", "R:\\GAMES\\", true);
  // Behind a CD server: the files are looked for on the true drive.
  b.Area("002", "01", "C:\\SRV.DIR", "Q:\\SHARE\\", false, true, "C");
  b.Write();
  b.Dir("CD.DIR", {
                      "DOOM.ZIP  2394245  12-15-94  DOOM shareware",
                      "R:\\GAMES\\ARCADE\\PAC.ZIP 65536 1-10-90 Long first word",
                      "A:\\X\\FOO.ZIP 10 05/06/97 Short path kept",
                      "NODATE.ZIP A small tool",
                      "",
                  });
  b.Listed("SHARE/NET.ZIP", 4096, 1995, 2, 2);
  b.Listed("SHARE/PAC.ZIP", 1, 1995, 2, 2);
  // PAC.ZIP exists on the server's drive but was added from the CD area before, and duplicates are
  // looked for across all areas.
  b.Dir("SRV.DIR", {"NET.ZIP 1 01-01-90 Network tools", "PAC.ZIP 1 01-01-90 Also on the server"});
  const RunResult r = b.Add();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");  // an unmapped drive would have been reported
  const std::vector<Row> rows = b.Catalog();
  // A:\X\FOO.ZIP is exactly 12 characters, the width of the name field, and keeps its path. The
  // longer R:\GAMES\ARCADE\PAC.ZIP is reduced to what follows its last backslash.
  ASSERT_EQ(Names(rows),
            (std::vector<std::string>{"DOOM.ZIP", "PAC.ZIP", "A:\\X\\FOO.ZIP", "NODATE.ZIP", "NET.ZIP"}));
  EXPECT_EQ(Trim(rows[0].at("SIZE")), "2394245");
  EXPECT_EQ(rows[0].at("DATE"), "19941215");
  // The listing may write a month with one digit (1-10-90), or use slashes as in the next entry.
  EXPECT_EQ(rows[1].at("DATE"), "19900110");
  EXPECT_EQ(rows[2].at("DATE"), "19970506");
  // The second word is taken as the size whatever it holds: in "NODATE.ZIP A small tool" the "A"
  // gives 0 and is missing from the description.
  EXPECT_EQ(Trim(rows[3].at("SIZE")), "0");
  EXPECT_EQ(rows[3].at("DATE"), "        ");
  EXPECT_EQ(Trim(rows[3].at("DESCRIP")), "small tool");
  EXPECT_EQ(Trim(rows[4].at("SIZE")), "4096");
  EXPECT_EQ(rows[4].at("DATE"), "19950202");
  // The true drive C replaces the Q of the area's path, and the rest of the path is kept.
  EXPECT_EQ(ScreenRows(r.out)[1], "Current Path=C:\\SHARE\\");
  EXPECT_EQ(ScreenRows(r.out)[13], "PAC.ZIP Already exists, entry skipped!");
}

TEST(AddTest, ListedFilesOnDisk) {
  Board b;
  b.Area("001", "01", "C:\\A.DIR", "C:\\AREA\\");
  b.Write();
  b.Listed("AREA/RO.ZIP", 321, 1996, 7, 8);
  // A listed file that is read-only is still added, unlike the read-only DIR file in AreaWalk,
  // which is skipped.
  chmod((b.dir / "AREA/RO.ZIP").c_str(), 0444);
  b.Listed("AREA/OLD.ZIP", 5, 1975, 1, 1);  // before DOS dates begin: today's date
  b.Listed("AREA/S.ZIP", 1, 1990, 1, 1);
  b.Listed("SECRET.ZIP", 1, 1990, 1, 1);    // outside the area's directory
  b.Listed("AREA/SUB/IN.ZIP", 1, 1990, 1, 1);
  // Names that carry a path or a drive are refused even where a file exists, as for SUB\IN.ZIP and
  // S.ZIP. The last one is too long for the name field, so it becomes SECRET.ZIP, which is then
  // looked for in the area's directory and not found there.
  b.Dir("A.DIR", {
                     "ro.zip 1 01-01-90 Read-only file",
                     "OLD.ZIP 1 01-01-90 Undated",
                     "../SECRET.ZIP 1 01-01-90 Reaches out",
                     "..\\SECRET.ZIP 1 01-01-90 Reaches out",
                     "SUB\\IN.ZIP 1 01-01-90 In a subdirectory",
                     "C:S.ZIP 1 01-01-90 Drive relative",
                     ".. 1 01-01-90 Parent",
                     "C:\\AREA\\SUB\\..\\..\\SECRET.ZIP 1 01-01-90 After the last backslash",
                 });
  const RunResult r = b.Add();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<Row> rows = b.Catalog();
  ASSERT_EQ(Names(rows), (std::vector<std::string>{"RO.ZIP", "OLD.ZIP"}));
  EXPECT_EQ(Trim(rows[0].at("SIZE")), "321");
  EXPECT_EQ(rows[0].at("DATE"), "19960708");
  EXPECT_EQ(Trim(rows[1].at("SIZE")), "5");
  EXPECT_EQ(rows[1].at("DATE"), "20240307");
  // Refused lines count as processed lines but not as entries, hence 8 here and 2 below.
  EXPECT_EQ(ScreenRows(r.out)[6], "Lines Processed " + Pad("8", 5, true));
  EXPECT_EQ(ScreenRows(r.out)[3], "Processing entry " + Pad("2", 5, true));
}

TEST(AddTest, AreaWalk) {
  Board b;
  // Index order: 01000 (passed over at the start), 01001 twice, 01002 (its
  // DIR file missing), 02000 (walked like any other), 02005 (read-only DIR
  // file: skipped without a message).
  b.Area("001", "01", "C:\\K1.DIR", "Z:\\", true);
  // The areas are entered out of key order on purpose. The key is level followed by area number,
  // so this one, second in the table, comes first in the walk.
  b.Area("000", "01", "C:\\TOP.DIR", "TOPLEVEL", true);
  b.Area("001", "01", "C:\\K2.DIR", "Z:\\", true);
  b.Area("002", "01", "C:\\NONE.DIR", "Z:\\", true);
  b.Area("000", "02", "C:\\TOP2.DIR", "Z:\\", true);
  b.Area("005", "02", "C:\\RO.DIR", "Z:\\", true);
  b.Write();
  b.Dir("K1.DIR", {"K1.ZIP 1 01-01-90 first of the shared key"});
  b.Dir("K2.DIR", {"K2.ZIP 1 01-01-90 second of the shared key"});
  b.Dir("TOP.DIR", {"TOP.ZIP 1 01-01-90 never read"});
  b.Dir("TOP2.DIR", {"TOP2.ZIP 1 01-01-90 read"});
  b.Dir("RO.DIR", {"RO.ZIP 1 01-01-90 never read"});
  chmod((b.dir / "RO.DIR").c_str(), 0444);
  const RunResult r = b.Add();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Names(b.Catalog()), (std::vector<std::string>{"K1.ZIP", "K2.ZIP", "TOP2.ZIP"}));
  // No DIR file was read twice; without a duplicate there is no log at all.
  EXPECT_FALSE(testing::FileExists(b.dir / "QVDUPS.LOG"));
  const std::vector<std::string> rows = ScreenRows(r.out);
  EXPECT_EQ(rows[11], "Adding contents of C:\\RO.DIR");
  // RO.DIR is walked after NONE.DIR and prints nothing on this row, so the earlier message is
  // still there at the end.
  EXPECT_EQ(rows[12], "Nothing to process for C:\\NONE.DIR");
  EXPECT_EQ(rows[10], "Processing Complete!!");
}

// With no area at all, or with just the one that is passed over at the start, the run still ends
// normally and reports nothing to process with an empty file name.
TEST(AddTest, AreaTablesWithNothingToWalk) {
  for (bool only_top : {false, true}) {
    SCOPED_TRACE(only_top);
    Board b;
    if (only_top) b.Area("000", "01", "C:\\TOP.DIR", "TOPLEVEL", true);
    b.Write();
    b.Dir("TOP.DIR", {"TOP.ZIP 1 01-01-90 never read"});
    const RunResult r = b.Add();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(b.Catalog().empty());
    const std::vector<std::string> rows = ScreenRows(r.out);
    EXPECT_EQ(rows[12], "Nothing to process for");  // the trailing blank is not shown
    EXPECT_EQ(rows[10], "Processing Complete!!");
  }
}

TEST(AddTest, BadInputInDirFiles) {
  Board b;
  b.Area("001", "01", "C:\\BAD.DIR", "Z:\\", true);
  b.Write();
  // The listing line is longer than the program reads in one piece. The rest is taken as a line of
  // its own that begins among the x's, and so turns up below as an entry named with twelve capital
  // X's.
  const std::string long_line = "LONG.ZIP 10 01-01-90 " + std::string(250, 'x') + " TAIL.ZIP 5 01-01-90 piece";
  // The first entry gives its length, 28, because a plain literal would end at the NUL. In the
  // catalogue that NUL has become a blank, while tabs, box characters and 0x1A are kept.
  std::string dir = Crlf({
      std::string("NUL.ZIP 10 01-01-90 with\0nul", 28),
      "TAB.ZIP 10 01-01-90 tab\there",
      "BOX.ZIP 10 01-01-90 \xb0\xb1\xb2 box \x1a",
      "    ",
      "",
      long_line,
  });
  dir += "LF.ZIP 1 01-01-90 line ended by LF alone\n";
  dir += "|continued\n";
  // The last line has neither CR nor LF and is still read as an entry, with the 0x1A kept as part
  // of its description.
  dir += "LAST.ZIP 1 01-01-90 no line end\x1a";
  b.Text("BAD.DIR", dir);
  const RunResult r = b.Add();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<Row> rows = b.Catalog();
  ASSERT_EQ(Names(rows), (std::vector<std::string>{"NUL.ZIP", "TAB.ZIP", "BOX.ZIP", "LONG.ZIP",
                                                   "XXXXXXXXXXXX", "LF.ZIP", "LAST.ZIP"}));
  EXPECT_EQ(Trim(rows[0].at("DESCRIP")), "with nul");
  EXPECT_EQ(Trim(rows[1].at("DESCRIP")), "tab\there");
  EXPECT_EQ(Trim(rows[2].at("DESCRIP")), "\xb0\xb1\xb2 box \x1a");
  EXPECT_EQ(rows[3].at("DESCRIP"), std::string(45, 'x'));
  EXPECT_EQ(Trim(rows[4].at("DESCRIP")), "piece");
  EXPECT_EQ(Trim(rows[6].at("DESCRIP")), "no line end\x1a");
  // A line ended by LF alone is recognised, and "|continued" is joined with a blank though none
  // follows its bar.
  EXPECT_EQ(b.Ext(), "?LF.ZIP?line ended by LF alone continued\r\n");
}

// Tried with a configuration record whose path is all blanks, and with no such record.
TEST(AddTest, IncompleteConfigurationChangesNothing) {
  for (bool no_record : {false, true}) {
    SCOPED_TRACE(no_record);
    Board b;
    b.tables.qpath = "   ";
    b.tables.config_record = !no_record;
    b.Area("001", "01", "C:\\A.DIR", "Z:\\", true);
    b.Write();
    b.Dir("A.DIR", {"A.ZIP 1 01-01-90 a"});
    // Taken after Write, so that the comparison at the end covers what the run itself did to the
    // table.
    const std::string before = ReadFile(b.dir / "quorvel.dbf");
    const RunResult r = b.Add();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("\nQuorvel configuration must first be completed!"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("QUORVEL 1.0"), std::string::npos);  // the screen was not cleared
    EXPECT_EQ(ReadFile(b.dir / "quorvel.dbf"), before);
  }
}

// The run stops with status 1 before it adds A.ZIP, and it does not create the missing file
// itself.
TEST(AddTest, MissingExtendedDescriptionFileChangesNothing) {
  Board b;
  b.Area("001", "01", "C:\\A.DIR", "Z:\\", true);
  b.Write(/*ext_file=*/false);
  b.Dir("A.DIR", {"A.ZIP 1 01-01-90 a"});
  const std::string before = ReadFile(b.dir / "quorvel.dbf");
  const RunResult r = b.Add();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(ScreenRows(r.out)[23], "Error: Cannot open file QVEXT.TXT");
  EXPECT_EQ(ReadFile(b.dir / "quorvel.dbf"), before);
  EXPECT_FALSE(testing::FileExists(b.dir / "QVEXT.TXT"));
}

}  // namespace
}  // namespace quorvel::import
