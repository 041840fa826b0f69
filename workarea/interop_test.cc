// Interoperability with the xBase programs a board shares its files with:
// Python's dbf and dbfread and Perl's XBase read what the engine writes, the
// engine reads what they write, and a whole catalogue written by another
// xBase library is opened, searched, walked and changed through the work
// areas and still reads in order with Perl's XBase::Index.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>

#include "platform/clock.h"
#include "testsupport/testsupport.h"
#include "workarea/workareas.h"

namespace quorvel::runtime {
namespace {

using quorvel::testing::ReadFile;
using quorvel::testing::TempDir;
using quorvel::testing::WriteFile;

// Exchanges table and index files with Python and Perl scripts in both directions. RunScript
// stores a script in the test's temporary directory, runs it and returns its output, which the
// tests compare with text or record orders worked out here. The three dump scripts print the same
// form, so one expected string serves them all; tables made by scripts are checked through the
// work areas by ExpectRows. FixtureTest builds on InteropTest with a copied catalogue, and gets
// its expected index orders by sorting field values, independently of the index code. Files the
// engine wrote are closed before a script reads them.
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kPerl = "/usr/bin/perl";

// Every peer prints one line per record in the same form:
// deleted(0/1) | each field: C as hex of its bytes without trailing blanks,
// N as %.2f or None, D as YYYYMMDD or None, L as T, F or None.
constexpr const char* kDbfreadDump = R"(
import sys
from dbfread import DBF
t = DBF(sys.argv[1], encoding='cp437', load=True)
rows = [(0, r) for r in t.records] + [(1, r) for r in t.deleted]
def show(v, kind):
    if v is None: return 'None'
    if kind == 'C': return v.rstrip(' ').encode('cp437').hex()
    if kind == 'N': return '%.2f' % v
    if kind == 'D': return v.strftime('%Y%m%d')
    if kind == 'L': return 'T' if v else 'F'
kinds = [f.type for f in t.fields]
# dbfread keeps live and deleted records apart: put them back in file order.
order = []
with open(sys.argv[1], 'rb') as f:
    data = f.read()
hl = int.from_bytes(data[8:10], 'little'); rl = int.from_bytes(data[10:12], 'little')
n = int.from_bytes(data[4:8], 'little')
live = iter(t.records); dead = iter(t.deleted)
for i in range(n):
    d = data[hl + i * rl] == 0x2A
    r = next(dead) if d else next(live)
    print('|'.join([str(int(d))] + [show(v, k) for v, k in zip(r.values(), kinds)]))
)";

// Records come in file order here, each asked for its own deletion mark, so the interleaving of
// the dbfread script is not needed. A date that is merely false, not None, also prints as None.
constexpr const char* kPyDbfDump = R"(
import sys, dbf, datetime
t = dbf.Table(sys.argv[1], codepage='cp437')
t.open(dbf.READ_ONLY)
kinds = [chr(t.field_info(n)[0]) for n in t.field_names]
def show(v, kind):
    if v is None: return 'None'
    if kind == 'C': return v.rstrip(' ').encode('cp437').hex()
    if kind == 'N': return '%.2f' % v
    if kind == 'D': return v.strftime('%Y%m%d') if v else 'None'
    if kind == 'L': return 'T' if v else 'F'
for r in t:
    print('|'.join([str(int(dbf.is_deleted(r)))] + [show(v, k) for v, k in zip(r, kinds)]))
t.close()
)";

// last_record is the index of the last record, counted from 0, so the range includes it. The blank
// test comes before the N, D and L cases, so an unset value of these types prints None, while a
// defined 0 in a logical field still prints F.
constexpr const char* kPerlDump = R"(
use strict; use warnings; use XBase;
my $t = XBase->new($ARGV[0]) or die XBase->errstr;
my @types = $t->field_types;
for my $i (0 .. $t->last_record) {
  my ($del, @v) = $t->get_record($i);
  my @out = ($del ? 1 : 0);
  for my $k (0 .. $#v) {
    my ($v, $ty) = ($v[$k], $types[$k]);
    if ($ty eq 'C') { $v =~ s/ +$//; push @out, unpack('H*', $v); }
    elsif (!defined $v || $v =~ /^\s*$/) { push @out, 'None'; }
    elsif ($ty eq 'N') { push @out, sprintf('%.2f', $v); }
    elsif ($ty eq 'D') { push @out, $v; }
    else { push @out, $v ? 'T' : 'F'; }
  }
  print join('|', @out), "\n";
}
)";

// The script file is overwritten by each call. A failing script is recorded with its error output,
// but the test goes on with whatever was printed, since a function returning a value cannot use
// ASSERT.
std::string RunScript(const char* program, const TempDir& dir, const std::string& script,
                      const std::vector<std::string>& args) {
  const std::string path = dir / "script";
  WriteFile(path, script);
  std::vector<std::string> argv = {program, path};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = quorvel::testing::Run(argv, dir.path());
  EXPECT_EQ(r.exit_code, 0) << program << ": " << r.err;
  return r.out;
}

std::string Hex(const std::string& s) {
  std::string out;
  char buf[3];
  // The bytes must be taken as unsigned: where char is signed, \x80 would be widened to ffffff80
  // and cut to "ff" by the three-byte buffer instead of giving "80".
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

// Rewrites the whole file, so the engine must have closed the table first, and recno, counted from
// 1, must exist.
void MarkDeleted(const std::string& path, int recno) {
  std::string b = ReadFile(path);
  // Header and record lengths are little-endian 16-bit values. In edge.dbf a record takes
  // 1+20+8+10+8+1 = 48 bytes, so the flag of record 2 lies 48 bytes after the header.
  const size_t hl = static_cast<unsigned char>(b[8]) | static_cast<unsigned char>(b[9]) << 8;
  const size_t rl = static_cast<unsigned char>(b[10]) | static_cast<unsigned char>(b[11]) << 8;
  b[hl + static_cast<size_t>(recno - 1) * rl] = '*';
  WriteFile(path, b);
}

class InteropTest : public ::testing::Test {
 protected:
  // The default clock is shared by the whole process, so the destructor has to take it back before
  // clock_ is destroyed.
  InteropTest() : clock_(LocalTime{2026, 3, 14, 9, 30, 0, 0, 6}) { SetDefaultClock(&clock_); }
  ~InteropTest() override {
    (void)wa_.CloseAll();
    // Comes after CloseAll, so that closing still runs under the fixed date, and before the
    // members go, so that no pointer to clock_ is left behind.
    SetDefaultClock(nullptr);
  }
  FixedClock clock_;
  TempDir dir_;
  WorkAreas wa_{PosixEnv()};
};

TEST_F(InteropTest, PeersReadTablesTheEngineWrote) {
  const std::string path = dir_ / "edge.dbf";
  ASSERT_TRUE(CreateTable(PosixEnv(), path,
                          {{"NAME", 'C', 20, 0}, {"CNT", 'N', 8, 0}, {"PRICE", 'N', 10, 2},
                           {"DAY", 'D', 8, 0}, {"FLAG", 'L', 1, 0}})
                  .ok());
  ASSERT_TRUE(wa_.Use(path).ok());
  struct Row {
    std::string name;
    double cnt, price;
    Date day;
    bool flag;
  };
  const std::string cp437 = "\x80\x81\x82 \xb0\xdb\xe1\xfe";
  // The third row exceeds its fields: 26 letters are cut to 20, 1e9 needs ten digits in a width of
  // 8, and 12345678.90 needs eleven characters in a width of 10. Both numbers then read as None.
  // In the fourth, -9999999 fills its eight characters exactly.
  const Row rows[] = {
      {"README.TXT", 42, 3.5, DateFromYmd(1993, 1, 15), true},
      {"", -17, -0.25, Date{}, false},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", 1e9, 12345678.9, DateFromYmd(2026, 2, 28), false},  // cut, overflow
      {cp437, -9999999, 0, DateFromYmd(1899, 12, 31), true},
  };
  for (const Row& r : rows) {
    ASSERT_TRUE(wa_.Append().ok());
    ASSERT_TRUE(wa_.Put("NAME", r.name).ok());
    ASSERT_TRUE(wa_.Put("CNT", r.cnt).ok());
    ASSERT_TRUE(wa_.Put("PRICE", r.price).ok());
    ASSERT_TRUE(wa_.Put("DAY", r.day).ok());
    ASSERT_TRUE(wa_.Put("FLAG", r.flag).ok());
  }
  ASSERT_TRUE(wa_.Append().ok());  // a blank record
  ASSERT_TRUE(wa_.Close().ok());
  MarkDeleted(path, 2);  // as the board's other programs do

  // Values put as zero or false stay apart from values never put: the fourth line has 0.00 and the
  // second has F, while the last, a record only appended, has None in the same columns.
  const std::string want = "0|" + Hex("README.TXT") + "|42.00|3.50|19930115|T\n" +
                           "1||-17.00|-0.25|None|F\n" +
                           "0|" + Hex("ABCDEFGHIJKLMNOPQRST") + "|None|None|20260228|F\n" +
                           "0|" + Hex(cp437) + "|-9999999.00|0.00|18991231|T\n" +
                           "0||None|None|None|None\n";
  EXPECT_EQ(RunScript(kPython, dir_, kDbfreadDump, {path}), want) << "dbfread";
  EXPECT_EQ(RunScript(kPython, dir_, kPyDbfDump, {path}), want) << "dbf";
  EXPECT_EQ(RunScript(kPerl, dir_, kPerlDump, {path}), want) << "XBase";
}

// The code page byte tells the peers how the texts are encoded: told
// nothing, they decode accented and line characters as code page 437.
TEST_F(InteropTest, PeersDecodeTextsByTheCodePageByteAlone) {
  const std::string path = dir_ / "cp.dbf";
  ASSERT_TRUE(CreateTable(PosixEnv(), path, {{"DESCRIP", 'C', 12, 0}}).ok());
  ASSERT_TRUE(wa_.Use(path).ok());
  ASSERT_TRUE(wa_.Append().ok());
  ASSERT_TRUE(wa_.Put("DESCRIP", std::string("Caf\x82 \xc4\xb3\xdb \x84")).ok());
  ASSERT_TRUE(wa_.Close().ok());
  // In code page 437, \x82 is e acute, \xc4, \xb3 and \xdb are the horizontal line, the vertical
  // line and the full block, and \x84 is a umlaut.
  const std::string want = "Caf\u00e9 \u2500\u2502\u2588 \u00e4\n";
  // No encoding is passed, unlike in the dump scripts, so the reader has to take it from the file.
  // Writing UTF-8 bytes to the buffer keeps the locale out of the result.
  EXPECT_EQ(RunScript(kPython, dir_, R"(
import sys
from dbfread import DBF
for r in DBF(sys.argv[1]):
    sys.stdout.buffer.write((r["DESCRIP"].rstrip() + "\n").encode("utf-8"))
)",
                      {path}),
            want)
      << "dbfread";
  EXPECT_EQ(RunScript(kPython, dir_, R"(
import sys, dbf
t = dbf.Table(sys.argv[1])
t.open()
for r in t:
    sys.stdout.buffer.write((r.descrip.rstrip() + "\n").encode("utf-8"))
)",
                      {path}),
            want)
      << "dbf";
}

// What every peer writes below, as the engine must read it back.
struct PeerRow {
  bool deleted;
  // Without padding and at most 10 bytes, since ExpectRows fills it up to the field width by
  // subtracting its size.
  std::string name;
  double cnt;
  std::string day;  // DTOS
  bool flag;
};

// Expects the table just opened without an index, so that Skip follows record order. A failing
// ASSERT leaves only this function, and the calling test continues.
void ExpectRows(WorkAreas& wa, const std::vector<PeerRow>& rows, const std::string& who) {
  ASSERT_EQ(wa.RecCount(), static_cast<int32_t>(rows.size())) << who;
  ASSERT_TRUE(wa.GoTop().ok());
  for (const PeerRow& r : rows) {
    ASSERT_FALSE(wa.eof()) << who;
    EXPECT_EQ(wa.Deleted(), r.deleted) << who << " record " << wa.RecNo();
    EXPECT_EQ(AsString(wa.Field("NAME")), std::string(r.name).append(10 - r.name.size(), ' ')) << who;
    EXPECT_EQ(AsNumber(wa.Field("CNT")), r.cnt) << who;
    EXPECT_EQ(Dtos(AsDate(wa.Field("DAY"))), r.day) << who;
    EXPECT_EQ(AsLogical(wa.Field("FLAG")), r.flag) << who;
    ASSERT_TRUE(wa.Skip().ok());
  }
  // Skipping from the last record must reach the end, which shows that the walk met no extra
  // record.
  EXPECT_TRUE(wa.eof()) << who;
}

TEST_F(InteropTest, TheEngineReadsTablesPeersWrote) {
  // The last row is a record left blank by the peer: the engine must read its number as 0, its
  // date as eight blanks and its flag as false. The bytes \x80\xe1 are the code page 437 form of
  // the two letters the Python script gives as Unicode. 99999 fills the five-digit field.
  const std::vector<PeerRow> rows = {{false, "README.TXT", 42, "19930115", true},
                                     {true, "GONE", -7, "        ", false},
                                     {false, "\x80\xe1", 99999, "20260314", false},
                                     {false, "", 0, "        ", false}};
  const std::string py = dir_ / "py.dbf";
  // Indexes count from 0, so t[1] is record 2, the "GONE" row. The empty tuple appends a record
  // with no values.
  RunScript(kPython, dir_, R"(
import sys, dbf, datetime
t = dbf.Table(sys.argv[1], 'NAME C(10); CNT N(5,0); DAY D; FLAG L', dbf_type='db3', codepage='cp437')
t.open(dbf.READ_WRITE)
t.append(('README.TXT', 42, datetime.date(1993, 1, 15), True))
t.append(('GONE', -7, None, False))
t.append(('\u00c7\u00df', 99999, datetime.date(2026, 3, 14), False))
t.append(())
dbf.delete(t[1])
t.close()
)",
            {py});
  ASSERT_TRUE(wa_.Use(py).ok());
  ExpectRows(wa_, rows, "dbf");

  const std::string pl = dir_ / "pl.dbf";
  // Record numbers count from 0 here too, so set_record(3) makes record 4 and delete_record(1)
  // marks record 2. The name bytes are given raw, as Perl is told no code page.
  RunScript(kPerl, dir_, R"(
use strict; use warnings; use XBase;
my $t = XBase->create(name => $ARGV[0], version => 3,
  field_names => ['NAME', 'CNT', 'DAY', 'FLAG'], field_types => ['C', 'N', 'D', 'L'],
  field_lengths => [10, 5, 8, 1], field_decimals => [0, 0, 0, 0]) or die XBase->errstr;
$t->set_record(0, 'README.TXT', 42, '19930115', 1);
$t->set_record(1, 'GONE', -7, '', 0);
$t->set_record(2, "\x80\xe1", 99999, '20260314', 0);
$t->set_record(3, '', undef, undef, undef);
$t->delete_record(1);
$t->close;
)",
            {pl});
  ASSERT_TRUE(wa_.Use(pl).ok());
  ExpectRows(wa_, rows, "XBase");
  // The engine's own appends to a peer's table read back with that peer.
  ASSERT_TRUE(wa_.Append().ok());
  ASSERT_TRUE(wa_.Put("NAME", std::string("ADDED")).ok());
  ASSERT_TRUE(wa_.Put("CNT", -1.0).ok());
  ASSERT_TRUE(wa_.Close().ok());
  const std::string out = RunScript(kPerl, dir_, kPerlDump, {pl});
  // Only the new line is looked for. DAY and FLAG were not put, so they must read as None through
  // the peer that made the table.
  EXPECT_NE(out.find("0|" + Hex("ADDED") + "|-1.00|None|None\n"), std::string::npos) << out;
}

// ---- The catalogue written by another xBase library.

struct Cat {
  // Texts keep their trailing blanks, so joining them gives the fixed-width form in which keys
  // compare.
  std::string area_no, arealvl, file_name;
  double no_dlds;
  Date putol;
};

// The format must take exactly one int; results beyond 31 characters are cut.
std::string Fmt(const char* f, int v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

class FixtureTest : public InteropTest {
 protected:
  void SetUp() override {
    const std::string src = std::string(QUORVEL_TESTDATA_DIR) + "/peer-xbase";
    for (const auto& e : std::filesystem::directory_iterator(src)) {
      const std::string to = dir_ / e.path().filename().string();
      // The tests change only these copies. A copy inherits the permissions of its source, so one
      // made from a read-only file must be made writable before the engine changes it.
      std::filesystem::copy_file(e.path(), to);
      ::chmod(to.c_str(), 0644);
    }
  }
  std::string F(const std::string& n) { return dir_ / n; }
  // The first name given becomes the controlling index when the list goes to SetIndex.
  std::vector<std::string> Fs(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const auto& n : names) out.push_back(F(n));
    return out;
  }
  // Record numbers in the controlling order.
  std::vector<int32_t> Walk() {
    std::vector<int32_t> out;
    EXPECT_TRUE(wa_.GoTop().ok());
    // The limit ends the walk if a damaged index never leads to the end of the file.
    while (!wa_.eof() && out.size() < 100000) {
      out.push_back(wa_.RecNo());
      EXPECT_TRUE(wa_.Skip().ok());
    }
    return out;
  }
  // Record numbers ordered by key, then record number.
  template <class Key>
  static std::vector<int32_t> Order(const std::vector<Key>& keys) {
    std::vector<int32_t> out(keys.size());
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<int32_t>(i + 1);
    // Starting from 1, 2, 3 and so on, a stable sort leaves equal keys in ascending record order.
    // Keys b, a, b give 2, 1, 3.
    std::stable_sort(out.begin(), out.end(), [&](int32_t a, int32_t b) {
      return keys[static_cast<size_t>(a - 1)] < keys[static_cast<size_t>(b - 1)];
    });
    return out;
  }
  // The catalogue as the engine reads it, in record order.
  std::vector<Cat> ReadCatalog() {
    std::vector<Cat> out;
    // Goto addresses records by number, so the result does not depend on which index is in
    // control.
    for (int32_t r = 1; r <= wa_.RecCount(); ++r) {
      EXPECT_TRUE(wa_.Goto(r).ok());
      out.push_back({AsString(wa_.Field("AREA_NO")), AsString(wa_.Field("AREALVL")),
                     AsString(wa_.Field("FILE_NAME")), AsNumber(wa_.Field("NO_DLDS")),
                     AsDate(wa_.Field("PUTOL"))});
    }
    return out;
  }
  // Rebuilds each index's keys from the fields. Dates become YYYYMMDD text, which sorts as the
  // dates do, while download counts are compared as numbers.
  static std::vector<std::vector<int32_t>> CatalogOrders(const std::vector<Cat>& cat) {
    std::vector<std::string> farea, fname, putol;
    std::vector<double> dlstat;
    for (const Cat& c : cat) {
      farea.push_back(c.arealvl + c.area_no + c.file_name);
      fname.push_back(c.file_name);
      dlstat.push_back(c.no_dlds);
      putol.push_back(Dtos(c.putol));
    }
    // Callers match these by position to fname, farea, putol and dlstat, so the lists of names in
    // both tests must keep this order.
    return {Order(fname), Order(farea), Order(putol), Order(dlstat)};
  }
};

TEST_F(FixtureTest, OpensSeeksAndWalksEveryIndex) {
  ASSERT_TRUE(wa_.Use(F("quorvel")).ok());
  ASSERT_EQ(wa_.RecCount(), 1000);
  const Date base = DateFromYmd(1990, 1, 1), putol_base = DateFromYmd(1995, 1, 1);
  for (int i = 1; i <= 1000; ++i) {
    ASSERT_TRUE(wa_.Goto(i).ok());
    // The fixture follows formulas in the record number. Record 1 gives area 7 % 250 + 1 = 8, so
    // "008" at level "08", in file F0007919.ZIP.
    const int a = (i * 7) % 250 + 1;
    ASSERT_EQ(AsString(wa_.Field("AREA_NO")), Fmt("%03d", a)) << i;
    ASSERT_EQ(AsString(wa_.Field("AREALVL")), Fmt("%02d", a % 10)) << i;
    ASSERT_EQ(AsString(wa_.Field("FILE_NAME")), "F" + Fmt("%07d", (i * 7919) % 10000000) + ".ZIP") << i;
    ASSERT_EQ(AsNumber(wa_.Field("SIZE")), (i * 37) % 9000000 + 100) << i;
    ASSERT_EQ(AsDate(wa_.Field("DATE")).jdn, base.jdn + (i * 13) % 3650) << i;
    ASSERT_EQ(AsDate(wa_.Field("LAST_ACC")).jdn, base.jdn + (i * 13) % 3650) << i;
    ASSERT_EQ(AsDate(wa_.Field("PUTOL")).jdn, putol_base.jdn + (i * 17) % 1000) << i;
    std::string descrip = "Description of file " + std::to_string(i);
    // Field texts come back at full width, so the expected text needs its trailing blanks.
    descrip.resize(45, ' ');
    ASSERT_EQ(AsString(wa_.Field("DESCRIP")), descrip) << i;
    ASSERT_EQ(AsLogical(wa_.Field("INVISIBLE")), i % 10 == 0) << i;
    ASSERT_EQ(AsLogical(wa_.Field("XEND")), i % 3 == 0) << i;
    ASSERT_EQ(AsNumber(wa_.Field("NO_DLDS")), (i * 31) % 1000) << i;
    ASSERT_EQ(AsLogical(wa_.Field("OFFLINE")), i % 50 == 0) << i;
  }
  const auto orders = CatalogOrders(ReadCatalog());
  const std::vector<std::string> add = {"fname", "farea", "putol", "dlstat"};
  for (size_t k = 0; k < add.size(); ++k) {
    // Rotates the list so that each index controls once while the others stay open: k = 2 gives
    // putol, dlstat, fname, farea.
    std::vector<std::string> order(add.begin() + static_cast<long>(k), add.end());
    order.insert(order.end(), add.begin(), add.begin() + static_cast<long>(k));
    ASSERT_TRUE(wa_.SetIndex(Fs(order)).ok()) << add[k];
    EXPECT_EQ(Walk(), orders[k]) << add[k];
  }
  // Seeks as the commands make them.
  ASSERT_TRUE(wa_.SetIndex(Fs({"fname", "farea", "putol", "dlstat"})).ok());
  for (int i : {1, 17, 500, 1000}) {
    // A text shorter than the key matches by its beginning. For i up to 1000 the product stays
    // below 10000000, so each number belongs to one record and the hit must be record i.
    ASSERT_TRUE(wa_.Seek(Value("F" + Fmt("%07d", (i * 7919) % 10000000))).ok());  // without ".ZIP"
    EXPECT_TRUE(wa_.found());
    EXPECT_EQ(wa_.RecNo(), i);
  }
  ASSERT_TRUE(wa_.Seek(Value(std::string("G"))).ok());
  EXPECT_FALSE(wa_.found());
  EXPECT_TRUE(wa_.eof());
  // "G" sorts after all the names, which begin with F. A failed seek leaves the position one past
  // the last of 1000 records.
  EXPECT_EQ(wa_.RecNo(), 1001);
  ASSERT_TRUE(wa_.SetIndex(Fs({"farea", "fname", "putol", "dlstat"})).ok());
  ASSERT_TRUE(wa_.Seek(Value(std::string("08008"))).ok());  // level 08, area 008
  ASSERT_TRUE(wa_.found());
  int in_area = 0;
  std::string last;
  while (!wa_.eof() && AsString(wa_.Field("AREALVL")) + AsString(wa_.Field("AREA_NO")) == "08008") {
    // An empty last lets the first name pass; from then on names must strictly rise within the
    // area, as the file name is the last part of the key.
    EXPECT_LT(last, AsString(wa_.Field("FILE_NAME")));
    last = AsString(wa_.Field("FILE_NAME"));
    ++in_area;
    ASSERT_TRUE(wa_.Skip().ok());
  }
  // They are records 1, 251, 501 and 751, a step of 250 apart.
  EXPECT_EQ(in_area, 4);  // (i*7) % 250 == 7 for four i in 1..1000
  ASSERT_TRUE(wa_.SetIndex(Fs({"dlstat"})).ok());
  // 31 shares no factor with 1000, so no two of these records have the same count and only record
  // 1 has 31.
  ASSERT_TRUE(wa_.Seek(Value(31.0)).ok());
  EXPECT_TRUE(wa_.found());
  EXPECT_EQ(wa_.RecNo(), 1);
  ASSERT_TRUE(wa_.SetIndex(Fs({"putol"})).ok());
  // The index holds dates as DTOS text, so the seek takes text and not a date.
  ASSERT_TRUE(wa_.Seek(Value(std::string("19950118"))).ok());  // 1995-01-01 + 17
  EXPECT_TRUE(wa_.found());
  EXPECT_EQ(wa_.RecNo(), 1);

  wa_.Select(2);
  ASSERT_TRUE(wa_.Use(F("fardata")).ok());
  ASSERT_TRUE(wa_.SetIndex(Fs({"fararea"})).ok());
  std::vector<std::string> area_keys;
  for (int32_t r = 1; r <= wa_.RecCount(); ++r) {
    ASSERT_TRUE(wa_.Goto(r).ok());
    area_keys.push_back(AsString(wa_.Field("AREALVL")) + AsString(wa_.Field("FARAREA")));
  }
  ASSERT_EQ(area_keys.size(), 251u);
  EXPECT_EQ(Walk(), Order(area_keys));
  ASSERT_TRUE(wa_.Seek(Value(std::string("05125"))).ok());
  // Area 125 has level 125 % 10 = 5 and stands one record beyond its own number.
  EXPECT_EQ(wa_.RecNo(), 126);
  EXPECT_EQ(AsString(wa_.Field("DIRNAME")).substr(0, 20), "C:\\BBS\\DIRS\\A125.DIR");

  wa_.Select(3);
  ASSERT_TRUE(wa_.Use(F("fileop")).ok());
  std::vector<std::string> op_names, op_areas;
  for (int32_t r = 1; r <= wa_.RecCount(); ++r) {
    ASSERT_TRUE(wa_.Goto(r).ok());
    std::string n = AsString(wa_.Field("OPNAME"));
    // The index orders names by their capitals, so "BOB" finds "Bob 01" and the expected order
    // needs the same folding. The unsigned cast keeps toupper defined for bytes above 127.
    for (char& c : n) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    op_names.push_back(n);
    op_areas.push_back(AsString(wa_.Field("OPAREA")));
  }
  ASSERT_TRUE(wa_.SetIndex(Fs({"fileop", "oparea"})).ok());
  EXPECT_EQ(Walk(), Order(op_names));
  ASSERT_TRUE(wa_.Seek(Value(std::string("BOB"))).ok());
  EXPECT_TRUE(wa_.found());
  EXPECT_EQ(AsString(wa_.Field("OPNAME")).substr(0, 6), "Bob 01");
  ASSERT_TRUE(wa_.SetIndex(Fs({"oparea", "fileop"})).ok());
  EXPECT_EQ(Walk(), Order(op_areas));

  wa_.Select(4);
  ASSERT_TRUE(wa_.Use(F("filecfg")).ok());
  EXPECT_EQ(AsString(wa_.Field("SYSNAME")).substr(0, 10), "Test Board");
}

TEST_F(FixtureTest, ChangesThroughTheEngineStillReadInOrderWithXBaseIndex) {
  ASSERT_TRUE(wa_.Use(F("quorvel")).ok());
  // With all four open, each Append and Put below has to keep every one of them up to date.
  ASSERT_TRUE(wa_.SetIndex(Fs({"fname", "farea", "putol", "dlstat"})).ok());
  // A fixed seed repeats the same changes in every run; taking remainders avoids the standard
  // distributions, whose results differ between libraries.
  std::mt19937 rng(7);
  // Appends as /ADD makes them, then key changes of old and new records.
  for (int i = 0; i < 1500; ++i) {
    ASSERT_TRUE(wa_.Append().ok());
    const int a = static_cast<int>(rng() % 250) + 1;
    ASSERT_TRUE(wa_.Put("AREA_NO", Value(Fmt("%03d", a))).ok());
    ASSERT_TRUE(wa_.Put("AREALVL", Value(Fmt("%02d", a % 10))).ok());
    ASSERT_TRUE(wa_.Put("FILE_NAME", Value("N" + Fmt("%07d", static_cast<int>(rng() % 10000000)) + ".ZIP")).ok());
    // One date for all 1500 records makes a long run of equal keys in putol, where only the record
    // number settles the order.
    ASSERT_TRUE(wa_.Put("PUTOL", Value(DateFromYmd(2026, 3, 14))).ok());
    ASSERT_TRUE(wa_.Put("DESCRIP", Value(std::string("added"))).ok());
  }
  for (int i = 0; i < 600; ++i) {
    // The range 1 to 2500 covers the 1000 old records and the 1500 new ones, and a record may be
    // drawn more than once.
    ASSERT_TRUE(wa_.Goto(static_cast<int32_t>(rng() % 2500) + 1).ok());
    ASSERT_TRUE(wa_.Put("NO_DLDS", Value(static_cast<double>(rng() % 5000))).ok());
    if (i % 3 == 0) {
      // The level is left as it was, so area and level may disagree from here on; the expected
      // farea order is built from the stored fields and allows for that.
      ASSERT_TRUE(wa_.Put("AREA_NO", Value(Fmt("%03d", static_cast<int>(rng() % 999)))).ok());
    }
  }
  // Taken from the table's fields before closing, so a misplaced index entry cannot slip into the
  // expected order.
  const auto orders = CatalogOrders(ReadCatalog());
  ASSERT_TRUE(wa_.CloseAll().ok());

  // Fetch yields keys with their record numbers in index order, and an empty list ends the loop.
  // Only the numbers are printed, one to a line, for comparison with the sorted order.
  const char* dump = R"(
use strict; use warnings; use XBase::Index;
my $i = XBase::Index->new($ARGV[0]) or die XBase::Index->errstr;
$i->prepare_select;
while (my ($k, $v) = $i->fetch) { print "$v\n"; }
)";
  const std::vector<std::string> names = {"fname.ndx", "farea.ndx", "putol.ndx", "dlstat.ndx"};
  for (size_t k = 0; k < names.size(); ++k) {
    std::istringstream in(RunScript(kPerl, dir_, dump, {F(names[k])}));
    std::vector<int32_t> got;
    for (std::string line; std::getline(in, line);) got.push_back(std::stoi(line));
    EXPECT_EQ(got, orders[k]) << names[k];
  }
  // And the table with its appended records reads with the Python peers.
  const std::string rows = RunScript(kPython, dir_, R"(
import sys
from dbfread import DBF
t = DBF(sys.argv[1], encoding='cp437')
print(len(t), sum(1 for r in t if r['DESCRIP'] == 'added'))
)",
                                     {F("quorvel.dbf")});
  // 1000 original records plus 1500 appended make 2500. The changes after the appends leave
  // DESCRIP alone, so the count of "added" stays 1500.
  EXPECT_EQ(rows, "2500 1500\n");
}

}  // namespace
}  // namespace quorvel::runtime
