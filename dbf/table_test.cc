// The dBASE III codec and table file: exact bytes written, what other
// writers produce, field values both ways, damaged files, appends that
// survive a failure, and the read window and block cache against random,
// strided and backward walks, writes, appends and a file cut short.
#include "dbf/table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "platform/clock.h"
#include "platform/fault_env.h"
#include "platform/mem_env.h"

namespace quorvel::runtime::dbf {
namespace {


// A value as comparable text: its type and contents.
std::string Show(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return "C:" + *s;
  if (const auto* d = std::get_if<double>(&v)) return "N:" + std::to_string(*d);
  if (const auto* d = std::get_if<Date>(&v)) return "D:" + Dtos(*d);
  if (const auto* b = std::get_if<bool>(&v)) return *b ? "L:T" : "L:F";
  return "nil";
}

std::vector<Field> Layout() {
  return {{"NAME", 'C', 12, 0, 0}, {"SIZE", 'N', 8, 0, 0}, {"PRICE", 'N', 7, 2, 0},
          {"DATE", 'D', 8, 0, 0},  {"OK", 'L', 1, 0, 0}};
}

// A table file built byte by byte, as another writer would leave it.
struct RawTable {
  uint8_t version = 0x03;
  uint8_t year_byte = 126;
  std::vector<std::tuple<std::string, char, int, int>> fields;
  std::vector<std::string> records;  // without the deletion flag
  std::vector<char> deleted;
  bool terminator_nul = false;       // 0x0D 0x00
  bool end_mark = true;
  int record_length_delta = 0;
  int count_delta = 0;

  std::string Bytes() const {
    std::string h(32, '\0');
    h[0] = static_cast<char>(version);
    h[1] = static_cast<char>(year_byte);
    h[2] = 3;
    h[3] = 14;
    int rl = 1;
    for (const auto& f : fields) rl += std::get<2>(f);
    const uint32_t count = static_cast<uint32_t>(records.size() + count_delta);
    PutU32(&h[4], count);
    const int hl = 32 + 32 * static_cast<int>(fields.size()) + (terminator_nul ? 2 : 1);
    PutU16(&h[8], static_cast<uint16_t>(hl));
    PutU16(&h[10], static_cast<uint16_t>(rl + record_length_delta));
    int offset = 1;
    for (const auto& [name, type, len, dec] : fields) {
      std::string d(32, '\0');
      std::memcpy(&d[0], name.data(), name.size());
      d[11] = type;
      PutU32(&d[12], static_cast<uint32_t>(offset));  // some writers keep the offset here
      d[16] = static_cast<char>(len);
      d[17] = static_cast<char>(dec);
      offset += len;
      h += d;
    }
    h += '\x0D';
    if (terminator_nul) h += '\0';
    for (size_t i = 0; i < records.size(); ++i) {
      h += i < deleted.size() && deleted[i] ? '*' : ' ';
      h += records[i];
    }
    if (end_mark) h += '\x1A';
    return h;
  }
};

// Tables in memory, dated by a clock of their own (not the process's).
class TableTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& n) { return "C:\\DATA\\" + n; }
  Env* env() { return &mem_; }
  std::string ReadFile(const std::string& name) { return mem_.has(name) ? mem_.bytes(name) : ""; }
  void WriteFile(const std::string& name, const std::string& bytes) { mem_.bytes(name) = bytes; }
  Status Open(FileSystem* fs, const std::string& name, std::unique_ptr<Table>* out) {
    return Table::Open(fs, &clock_, name, out);
  }
  Status Create(FileSystem* fs, const std::string& name, const std::vector<Field>& fields) {
    return Table::Create(fs, &clock_, name, fields);
  }
  MemEnv mem_;
  FixedClock clock_{LocalTime{2026, 3, 14, 9, 30, 0, 0, 6}};
};

TEST_F(TableTest, CreateAndAppendWriteTheExactBytes) {
  const std::string path = Path("t.dbf");
  ASSERT_TRUE(Create(env(), path, Layout()).ok());
  const std::string empty = ReadFile(path);
  ASSERT_EQ(empty.size(), 32u + 5 * 32 + 1 + 1);
  EXPECT_EQ(empty[0], '\x03');
  EXPECT_EQ(empty.substr(1, 3), std::string("\x7e\x03\x0e", 3));  // 2026-03-14
  EXPECT_EQ(GetU32(&empty[4]), 0u);
  EXPECT_EQ(GetU16(&empty[8]), 32 + 5 * 32 + 1);
  EXPECT_EQ(GetU16(&empty[10]), 1 + 12 + 8 + 7 + 8 + 1);
  EXPECT_EQ(empty.substr(12, 17), std::string(17, '\0'));
  EXPECT_EQ(empty[29], '\x01');  // code page 437
  EXPECT_EQ(empty.substr(30, 2), std::string(2, '\0'));
  EXPECT_EQ(empty.substr(32, 11), std::string("NAME\0\0\0\0\0\0\0", 11));
  EXPECT_EQ(empty[32 + 11], 'C');
  EXPECT_EQ(empty.substr(32 + 12, 4), std::string(4, '\0'));
  EXPECT_EQ(empty[32 + 16], 12);
  EXPECT_EQ(empty[64 + 32 + 17], 2);  // PRICE decimals
  EXPECT_EQ(empty[192], '\x0D');
  EXPECT_EQ(empty[193], '\x1A');

  std::unique_ptr<Table> t;
  ASSERT_TRUE(Open(env(), path, &t).ok());
  std::string rec(static_cast<size_t>(t->record_length()), ' ');
  const auto& f = t->fields();
  ASSERT_TRUE(EncodeField(path, f[0], std::string("README.TXT"), rec.data()).ok());
  ASSERT_TRUE(EncodeField(path, f[1], 1234.0, rec.data()).ok());
  ASSERT_TRUE(EncodeField(path, f[2], -3.5, rec.data()).ok());
  ASSERT_TRUE(EncodeField(path, f[3], DateFromYmd(1993, 1, 15), rec.data()).ok());
  ASSERT_TRUE(EncodeField(path, f[4], true, rec.data()).ok());
  uint32_t n = 0;
  ASSERT_TRUE(t->Append(rec.data(), &n).ok());
  EXPECT_EQ(n, 1u);
  // On disk with its count before anything else happens.
  const std::string one = ReadFile(path);
  EXPECT_EQ(GetU32(&one[4]), 1u);
  EXPECT_EQ(one.substr(193), " README.TXT      1234  -3.5019930115T\x1A");
  ASSERT_TRUE(t->Close().ok());
  EXPECT_EQ(ReadFile(path), one);
}

TEST_F(TableTest, FieldValuesAreStoredAsText) {
  struct Case {
    Field field;
    Value value;
    std::string bytes;
  };
  const Case cases[] = {
      {{"C", 'C', 5, 0, 1}, std::string("ab"), "ab   "},
      {{"C", 'C', 5, 0, 1}, std::string("abcdefg"), "abcde"},
      {{"C", 'C', 3, 0, 1}, std::string("\x80\xe1\xfe"), "\x80\xe1\xfe"},  // code page 437 passes
      {{"N", 'N', 6, 0, 1}, 42.0, "    42"},
      {{"N", 'N', 6, 0, 1}, -42.0, "   -42"},
      {{"N", 'N', 6, 0, 1}, 2.5, "     3"},
      {{"N", 'N', 6, 2, 1}, -1.5, " -1.50"},
      {{"N", 'N', 6, 0, 1}, 1234567.0, "******"},
      {{"N", 'N', 6, 2, 1}, 1000.0, "******"},
      {{"N", 'N', 4, 0, 1}, -999.0, "-999"},
      {{"N", 'N', 3, 0, 1}, -999.0, "***"},
      {{"D", 'D', 8, 0, 1}, DateFromYmd(2026, 2, 28), "20260228"},
      {{"D", 'D', 8, 0, 1}, Date{}, "        "},
      {{"L", 'L', 1, 0, 1}, true, "T"},
      {{"L", 'L', 1, 0, 1}, false, "F"},
  };
  for (const Case& c : cases) {
    std::string rec(1 + static_cast<size_t>(c.field.length), '?');
    ASSERT_TRUE(EncodeField("t.dbf", c.field, c.value, rec.data()).ok()) << c.bytes;
    EXPECT_EQ(rec.substr(1), c.bytes);
  }
}

TEST_F(TableTest, FieldTextsReadAsValues) {
  struct Case {
    char type;
    std::string bytes;
    Value value;
  };
  const Case cases[] = {
      {'C', "ab   ", std::string("ab   ")},
      {'N', "      ", 0.0},
      {'N', "   -42", -42.0},
      {'N', " -1.50", -1.5},
      {'N', "   .25", 0.25},
      {'N', "  +7  ", 7.0},
      {'N', "******", 0.0},
      {'N', std::string("\0\0\0\0\0" "5", 6), 5.0},
      {'D', "19930115", DateFromYmd(1993, 1, 15)},
      {'D', "        ", Date{}},
      {'D', "19931301", Date{}},
      {'L', "T", true},
      {'L', "t", true},
      {'L', "Y", true},
      {'L', "y", true},
      {'L', "F", false},
      {'L', "N", false},
      {'L', " ", false},
      {'L', "?", false},
  };
  for (const Case& c : cases) {
    const Field f{"F", c.type, static_cast<int>(c.bytes.size()), 0, 1};
    const std::string rec = " " + c.bytes;
    EXPECT_EQ(Show(DecodeField(f, rec.data())), Show(c.value)) << c.type << " [" << c.bytes << "]";
  }
  // Numbers to the last bit, on both sides of the 15 digits a double holds
  // exactly, and with what follows the number ignored.
  const std::pair<std::string, double> numbers[] = {
      {"      0.1", 0.1},
      {"    -0.30", -0.3},
      {"    1.005", 1.005},
      {"99999.999999999", 99999.999999999},
      {"123456789012345", 123456789012345.0},
      {"1234567890123456789", 1234567890123456789.0},
      {"0.0000000000000001", 1e-16},
      {" 9007199254740993", 9007199254740993.0},
      {"  12e5", 12.0},
      {" 1.2.3", 1.2},
      {"   -0", -0.0},
      {"  5.  ", 5.0},
      {"    .", 0.0},
  };
  for (const auto& [bytes, expected] : numbers) {
    const Field f{"F", 'N', static_cast<int>(bytes.size()), 0, 1};
    const std::string rec = " " + bytes;
    const double got = AsNumber(DecodeField(f, rec.data()));
    EXPECT_EQ(got, expected) << "[" << bytes << "]";
    EXPECT_EQ(std::signbit(got), std::signbit(expected)) << "[" << bytes << "]";
  }
}

TEST_F(TableTest, ValuesOfTheWrongTypeAreRefused) {
  const Field n{"SIZE", 'N', 6, 0, 1};
  std::string rec = " 123456";
  const Status s = EncodeField("q.dbf", n, std::string("12"), rec.data());
  EXPECT_EQ(s.ToString(), "Invalid: q.dbf: field SIZE is a numeric field: cannot store a value of another type");
  EXPECT_EQ(rec, " 123456");
  EXPECT_FALSE(EncodeField("q.dbf", {"M", 'M', 10, 0, 1}, std::string("x"), rec.data()).ok());
  EXPECT_FALSE(EncodeField("q.dbf", {"D", 'D', 8, 0, 1}, 3.0, rec.data()).ok());
}

TEST_F(TableTest, ReadsWhatOtherWritersLeave) {
  struct Case {
    const char* what;
    RawTable raw;
    int year;
  };
  RawTable base;
  base.fields = {{"NAME", 'C', 4, 0}, {"N", 'N', 3, 0}};
  base.records = {"abcd  1", "efgh -2"};
  RawTable nul = base;
  nul.terminator_nul = true;
  RawTable perl = base;
  perl.year_byte = 26;  // year % 100
  RawTable old = base;
  old.year_byte = 93;
  RawTable memo = base;
  memo.version = 0x83;
  memo.fields.push_back({"NOTES", 'M', 10, 0});
  memo.records = {"abcd  1         7", "efgh -2          "};
  RawTable no_end = base;
  no_end.end_mark = false;
  const Case cases[] = {{"0x0D 0x00", nul, 2026},  {"year % 100", perl, 2026}, {"1993", old, 1993},
                        {"memo", memo, 2026},      {"no end mark", no_end, 2026}};
  for (const Case& c : cases) {
    const std::string path = Path("p.dbf");
    WriteFile(path, c.raw.Bytes());
    std::unique_ptr<Table> t;
    const Status s = Open(env(), path, &t);
    ASSERT_TRUE(s.ok()) << c.what << ": " << s.ToString();
    EXPECT_EQ(t->header().update_year, c.year) << c.what;
    ASSERT_EQ(t->record_count(), 2u) << c.what;
    const char* rec = nullptr;
    ASSERT_TRUE(t->Peek(2, &rec).ok());
    EXPECT_EQ(Show(DecodeField(t->fields()[0], rec)), "C:efgh") << c.what;
    EXPECT_EQ(Show(DecodeField(t->fields()[1], rec)), Show(-2.0)) << c.what;
    EXPECT_EQ(t->FieldIndex("name"), 0);
    EXPECT_EQ(t->FieldIndex("nope"), -1);
  }
}

// The code page another program set stays: its texts are in that code page.
TEST_F(TableTest, AnExistingTablesCodePageIsKept) {
  for (char cp : {'\0', '\x57', '\x03'}) {
    RawTable raw;
    raw.fields = {{"NAME", 'C', 4, 0}};
    raw.records = {"abcd"};
    std::string bytes = raw.Bytes();
    bytes[29] = cp;
    const std::string path = Path("cp.dbf");
    WriteFile(path, bytes);
    std::unique_ptr<Table> t;
    ASSERT_TRUE(Open(env(), path, &t).ok());
    uint32_t n = 0;
    ASSERT_TRUE(t->Append("efgh", &n).ok());
    ASSERT_TRUE(t->Close().ok());
    const std::string after = ReadFile(path);
    EXPECT_EQ(GetU32(&after[4]), 2u);
    EXPECT_EQ(after[29], cp);
  }
}

TEST_F(TableTest, EmptyTablesWithAndWithoutEndMarkTakeAppends) {
  for (bool end_mark : {true, false}) {
    RawTable raw;
    raw.fields = {{"NAME", 'C', 4, 0}};
    raw.end_mark = end_mark;
    const std::string path = Path("e.dbf");
    WriteFile(path, raw.Bytes());
    std::unique_ptr<Table> t;
    ASSERT_TRUE(Open(env(), path, &t).ok());
    EXPECT_EQ(t->record_count(), 0u);
    uint32_t n = 0;
    ASSERT_TRUE(t->Append(" wxyz", &n).ok());
    ASSERT_TRUE(t->Close().ok());
    const std::string bytes = ReadFile(path);
    EXPECT_EQ(bytes.substr(bytes.size() - 6), " wxyz\x1A");
    EXPECT_EQ(bytes.size(), 32u + 32 + 1 + 5 + 1);
  }
}

TEST_F(TableTest, DamagedFilesAreRefusedWithoutAWrite) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* message;
  };
  RawTable good;
  good.fields = {{"NAME", 'C', 4, 0}, {"N", 'N', 3, 0}};
  good.records = {"abcd  1", "efgh -2"};
  const std::string ok = good.Bytes();
  RawTable rl = good;
  rl.record_length_delta = 1;
  RawTable count = good;
  count.count_delta = 2;
  RawTable zero = good;
  std::get<2>(zero.fields[1]) = 0;
  zero.records = {"abcd", "efgh"};
  RawTable type = good;
  std::get<1>(type.fields[1]) = 'F';
  RawTable date = good;
  date.fields.push_back({"D", 'D', 6, 0});
  date.records = {"abcd  1      ", "efgh -2      "};
  RawTable dup = good;
  dup.fields[1] = {"name", 'C', 3, 0};
  RawTable memo = good;
  memo.fields[1] = {"N", 'M', 3, 0};
  RawTable decimals = good;
  decimals.fields[1] = {"N", 'N', 3, 99};
  RawTable no_point = good;
  no_point.fields[1] = {"N", 'N', 3, 3};
  std::string no_term = ok;
  no_term[32 + 64] = 'X';  // the terminator's place holds a third descriptor's name
  std::string version = ok;
  version[0] = '\x30';
  std::string short_header = ok;
  PutU16(&short_header[8], 40);
  const std::string big = [&] {
    std::string b = ok;
    PutU32(&b[4], 0xFFFFFFFFu);
    return b;
  }();
  const Case cases[] = {
      {"empty file", "", "truncated header (0 bytes)"},
      {"truncated header", ok.substr(0, 20), "truncated header (20 bytes)"},
      {"header cut short", ok.substr(0, 70), "truncated header: header length 97 in a file of 70 bytes"},
      {"record length", rl.Bytes(), "record length 9 does not match the fields (8 bytes)"},
      {"count", count.Bytes(), "record count 4 does not fit in a file of 114 bytes"},
      {"huge count", big, "record count 4294967295 does not fit in a file of 114 bytes"},
      {"length 0", zero.Bytes(), "field N has length 0"},
      {"type", type.Bytes(), "field N has unknown type 'F'"},
      {"date width", date.Bytes(), "field D is a date of length 6 (not 8)"},
      {"duplicate name", dup.Bytes(), "field name is defined twice"},
      {"memo width", memo.Bytes(), "field N is a memo of length 3 (not 10)"},
      {"decimals", decimals.Bytes(), "field N has 99 decimals in a width of 3"},
      {"no room for the point", no_point.Bytes(), "field N has 3 decimals in a width of 3"},
      {"terminator", no_term, "field descriptor terminator (0x0D) missing"},
      {"version", version, "version byte 0x30 is not that of a dBASE III table"},
      {"header length", short_header, "header length 40 is too small"},
  };
  for (const Case& c : cases) {
    const std::string path = Path("bad.dbf");
    WriteFile(path, c.bytes);
    std::unique_ptr<Table> t;
    const Status s = Open(env(), path, &t);
    EXPECT_TRUE(s.IsCorruption()) << c.what << ": " << s.ToString();
    EXPECT_EQ(s.message(), path + ": " + c.message) << c.what;
    EXPECT_EQ(ReadFile(path), c.bytes) << c.what;
  }
}

TEST_F(TableTest, MissingTableIsNotFound) {
  std::unique_ptr<Table> t;
  const Status s = Open(env(), Path("none.dbf"), &t);
  EXPECT_TRUE(s.IsNotFound()) << s.ToString();
  EXPECT_NE(s.message().find("none.dbf"), std::string::npos);
}

TEST_F(TableTest, AFailedAppendNeverClaimsItsRecord) {
  const std::string path = Path("f.dbf");
  ASSERT_TRUE(Create(env(), path, {{"NAME", 'C', 4, 0, 0}}).ok());
  for (int nth : {1, 2}) {  // the record write, then the header write
    FaultEnv fault(env());
    std::unique_ptr<Table> t;
    ASSERT_TRUE(Open(&fault, path, &t).ok());
    const uint32_t before = t->record_count();
    uint32_t n = 0;
    ASSERT_TRUE(t->Append(" good", &n).ok());
    fault.FailRandomWrite(nth);
    EXPECT_FALSE(t->Append(" lost", &n).ok());
    EXPECT_EQ(t->record_count(), before + 1);
    ASSERT_TRUE(t->Close().ok());
    std::unique_ptr<Table> again;
    ASSERT_TRUE(Open(env(), path, &again).ok());
    ASSERT_EQ(again->record_count(), before + 1) << nth;
    const char* rec = nullptr;
    ASSERT_TRUE(again->Peek(before + 1, &rec).ok());
    EXPECT_EQ(std::string(rec, 5), " good");
  }
}

TEST_F(TableTest, TheReadWindowFollowsEveryWalkAndEveryWrite) {
  const std::string path = Path("w.dbf");
  ASSERT_TRUE(Create(env(), path, {{"N", 'N', 9, 0, 0}, {"PAD", 'C', 90, 0, 0}}).ok());
  std::unique_ptr<Table> t;
  ASSERT_TRUE(Open(env(), path, &t).ok());
  std::string rec(100, ' ');
  constexpr uint32_t kCount = 3000;  // a few windows
  for (uint32_t i = 1; i <= kCount; ++i) {
    ASSERT_TRUE(EncodeField(path, t->fields()[0], static_cast<double>(i), rec.data()).ok());
    uint32_t n = 0;
    ASSERT_TRUE(t->Append(rec.data(), &n).ok());
  }
  auto value_of = [&](uint32_t recno) {
    const char* p = nullptr;
    EXPECT_TRUE(t->Peek(recno, &p).ok());
    return AsNumber(DecodeField(t->fields()[0], p));
  };
  for (uint32_t i = 1; i <= kCount; ++i) ASSERT_EQ(value_of(i), i);
  for (uint32_t i = kCount; i >= 1; --i) ASSERT_EQ(value_of(i), i);
  uint32_t x = 7;
  for (int k = 0; k < 2000; ++k) {
    x = (x * 1103515245u + 12345u) % kCount + 1;
    ASSERT_EQ(value_of(x), x);
  }
  // An index order over a table filled by several runs: strides between
  // the runs' parts, through the block cache.
  for (uint32_t j = 0; j < kCount; ++j) {
    const uint32_t recno = (j % 7) * (kCount / 7) + j / 7 + 1;
    if (recno <= kCount) {
      ASSERT_EQ(value_of(recno), recno);
    }
  }
  // A write shows at once through the window or the cached block that
  // holds the record.
  for (uint32_t recno : {1500u, 2u, 2999u}) {
    ASSERT_EQ(value_of(recno), recno);
    ASSERT_EQ(value_of(recno == 2 ? 2900 : 1), recno == 2 ? 2900 : 1);  // elsewhere: a jump
    ASSERT_EQ(value_of(recno), recno);
    ASSERT_TRUE(EncodeField(path, t->fields()[0], -1.0 * recno, rec.data()).ok());
    ASSERT_TRUE(t->Write(recno, rec.data()).ok());
    EXPECT_EQ(value_of(recno), -1.0 * recno);
  }
  // An append shows after a jump into the last, partial block.
  ASSERT_EQ(value_of(kCount), kCount);
  ASSERT_EQ(value_of(5), 5);
  ASSERT_EQ(value_of(kCount - 2), kCount - 2);
  ASSERT_TRUE(EncodeField(path, t->fields()[0], 77.0, rec.data()).ok());
  uint32_t added = 0;
  ASSERT_TRUE(t->Append(rec.data(), &added).ok());
  ASSERT_EQ(added, kCount + 1);
  ASSERT_EQ(value_of(7), 7);
  EXPECT_EQ(value_of(kCount + 1), 77);
  EXPECT_FALSE(t->Peek(kCount + 2, nullptr).ok());
  EXPECT_FALSE(t->Peek(0, nullptr).ok());
  ASSERT_TRUE(t->Close().ok());

  // A file cut short while open (by another program): a jump beyond its
  // end is Corruption, the records before it still read.
  std::unique_ptr<Table> cut;
  ASSERT_TRUE(Open(env(), path, &cut).ok());
  mem_.bytes(path).resize(mem_.bytes(path).size() - 150 * 100);  // 2851 records left
  const char* p = nullptr;
  EXPECT_TRUE(cut->Peek(2850, &p).ok());  // its block is cut short
  EXPECT_TRUE(cut->Peek(2852, &p).IsCorruption());
  EXPECT_TRUE(cut->Peek(2950, &p).IsCorruption());
  EXPECT_TRUE(cut->Peek(100, &p).ok());
  ASSERT_TRUE(cut->Close().ok());
}

// A table larger than the block cache, walked in an order that has
// nothing to do with its own and in runs that jump between its parts, with
// writes between the reads: every read gives the record's latest bytes
// while blocks come and go.
TEST_F(TableTest, TheBlockCacheStaysTrueBeyondItsSize) {
  const std::string path = Path("big.dbf");
  ASSERT_TRUE(Create(env(), path, {{"N", 'N', 9, 0, 0}, {"PAD", 'C', 90, 0, 0}}).ok());
  std::unique_ptr<Table> t;
  ASSERT_TRUE(Open(env(), path, &t).ok());
  std::string rec(100, ' ');
  constexpr uint32_t kCount = 50000;  // 5 MB, more than the cache holds
  for (uint32_t i = 1; i <= kCount; ++i) {
    ASSERT_TRUE(EncodeField(path, t->fields()[0], static_cast<double>(i), rec.data()).ok());
    uint32_t n = 0;
    ASSERT_TRUE(t->Append(rec.data(), &n).ok());
  }
  std::vector<double> want(kCount + 1);
  for (uint32_t i = 1; i <= kCount; ++i) want[i] = i;
  auto check = [&](uint32_t recno) {
    const char* p = nullptr;
    ASSERT_TRUE(t->Peek(recno, &p).ok()) << recno;
    ASSERT_EQ(AsNumber(DecodeField(t->fields()[0], p)), want[recno]) << recno;
  };
  auto write = [&](uint32_t recno, double v) {
    ASSERT_TRUE(EncodeField(path, t->fields()[0], v, rec.data()).ok());
    ASSERT_TRUE(t->Write(recno, rec.data()).ok());
    want[recno] = v;
  };
  for (int pass = 0; pass < 2; ++pass) {
    // A prime stride: each step lands somewhere else in the table.
    for (uint64_t j = 0; j < kCount; ++j) {
      const uint32_t recno = static_cast<uint32_t>((j * 7919) % kCount) + 1;
      ASSERT_NO_FATAL_FAILURE(check(recno));
      if (j % 97 == 0) {
        ASSERT_NO_FATAL_FAILURE(write(recno, -static_cast<double>(j) - pass));
      }
      if (j % 89 == 0) {
        ASSERT_NO_FATAL_FAILURE(write((recno + 1) % kCount + 1, static_cast<double>(j) + 100000));
      }
    }
    // Thirteen runs read side by side.
    constexpr uint32_t kRuns = 13;
    for (uint32_t j = 0; j < kCount; ++j) {
      const uint32_t recno = (j % kRuns) * (kCount / kRuns) + j / kRuns + 1;
      if (recno > kCount) continue;
      ASSERT_NO_FATAL_FAILURE(check(recno));
      if (j % 101 == 0) {
        ASSERT_NO_FATAL_FAILURE(write(recno, 3.0 * j + pass));
      }
    }
  }
  for (int64_t i = kCount; i >= 1; i -= 3) ASSERT_NO_FATAL_FAILURE(check(static_cast<uint32_t>(i)));
  ASSERT_TRUE(t->Close().ok());
  // The same walks through a cache cut down to a few blocks.
  ASSERT_TRUE(Open(env(), path, &t).ok());
  t->LimitCache(16, 2);
  for (uint64_t j = 0; j < kCount; ++j) {
    ASSERT_NO_FATAL_FAILURE(check(static_cast<uint32_t>((j * 7919) % kCount) + 1));
  }
  for (uint32_t j = 0; j < kCount; ++j) {
    const uint32_t recno = (j % 13) * (kCount / 13) + j / 13 + 1;
    if (recno > kCount) continue;
    ASSERT_NO_FATAL_FAILURE(check(recno));
  }
  ASSERT_TRUE(t->Close().ok());
}

// Appends held in memory (for a run journal's caller) against the same
// changes made straight to the file: every read gives the same record,
// whichever of the window, the block cache, the held records or a block
// read serves it; while records are held the file on disk is what the
// direct table's was before them (count, records and end mark agreeing);
// once they are written, and after a write that failed and was retried,
// both files hold the same bytes.
TEST_F(TableTest, HeldAppendsReadAndEndAsAppendsMadeStraightToTheFile) {
  const std::vector<Field> layout = {{"N", 'N', 9, 0, 0}, {"PAD", 'C', 90, 0, 0}};
  ASSERT_TRUE(Create(env(), Path("direct.dbf"), layout).ok());
  ASSERT_TRUE(Create(env(), Path("held.dbf"), layout).ok());
  FaultEnv fault(env());
  std::unique_ptr<Table> direct, held;
  ASSERT_TRUE(Open(env(), Path("direct.dbf"), &direct).ok());
  ASSERT_TRUE(Open(&fault, Path("held.dbf"), &held).ok());
  std::string rec(100, ' ');
  auto record = [&](double v) {
    EXPECT_TRUE(EncodeField("t", layout[0], v, rec.data()).ok());
    return rec.data();
  };
  auto append = [&](double v) {
    uint32_t a = 0, b = 0;
    ASSERT_TRUE(direct->Append(record(v), &a).ok());
    ASSERT_TRUE(held->Append(record(v), &b).ok());
    ASSERT_EQ(a, b);
  };
  auto write = [&](uint32_t recno, double v) {
    ASSERT_TRUE(direct->Write(recno, record(v)).ok());
    ASSERT_TRUE(held->Write(recno, record(v)).ok());
  };
  auto same = [&](uint32_t recno) {
    const char* a = nullptr;
    ASSERT_TRUE(direct->Peek(recno, &a).ok()) << recno;
    const std::string want(a, 100);
    const char* b = held->WindowRecord(recno);
    if (b == nullptr) { ASSERT_TRUE(held->Peek(recno, &b).ok()) << recno; }
    ASSERT_EQ(std::string(b, 100), want) << recno;
    std::string one(100, '?');
    ASSERT_TRUE(held->Read(recno, one.data()).ok());
    ASSERT_EQ(one, want) << recno;
  };
  auto same_all = [&] {
    ASSERT_EQ(held->record_count(), direct->record_count());
    const uint32_t n = direct->record_count();
    for (uint32_t r = 1; r <= n; ++r) ASSERT_NO_FATAL_FAILURE(same(r));
    for (int64_t r = n; r >= 1; r -= 7) ASSERT_NO_FATAL_FAILURE(same(static_cast<uint32_t>(r)));
    for (uint32_t r = 1; r <= n; r += 37) ASSERT_NO_FATAL_FAILURE(same(r));  // jumps
    // Block reads over the file's records and the held ones at once.
    for (uint32_t first : {1u, n / 2, n > 3 ? n - 3 : 1u}) {
      std::string a(static_cast<size_t>(n - first + 1) * 100, '\0'), b(a.size(), '?');
      uint32_t wa = 0, wb = 0;
      ASSERT_TRUE(direct->ReadRecords(first, n - first + 1, a.data(), &wa).ok());
      ASSERT_TRUE(held->ReadRecords(first, n - first + 1, b.data(), &wb).ok());
      ASSERT_EQ(wa, wb);
      ASSERT_EQ(a, b) << first;
    }
  };
  // What the direct table's file was at each record count.
  std::vector<std::string> direct_at{ReadFile(Path("direct.dbf"))};

  for (uint32_t i = 1; i <= 200; ++i) {
    ASSERT_NO_FATAL_FAILURE(append(i));
    direct_at.push_back(ReadFile(Path("direct.dbf")));
  }
  ASSERT_TRUE(held->HoldAppends(2000).ok());  // 20 records a batch
  for (uint32_t i = 201; i <= 500; ++i) {
    ASSERT_NO_FATAL_FAILURE(append(i));
    // An appended record filled after its blank went in, as /ADD does,
    // and now and then one written long before.
    ASSERT_NO_FATAL_FAILURE(write(i, -1.0 * i));
    if (i % 29 == 0) { ASSERT_NO_FATAL_FAILURE(write(i - 25, 7.0 * i)); }
    if (i % 31 == 0) { ASSERT_NO_FATAL_FAILURE(write(i / 3, 5.0 * i)); }
    direct_at.push_back(ReadFile(Path("direct.dbf")));
    if (i % 13 == 0) { ASSERT_NO_FATAL_FAILURE(same(i - 12)); }
    // On disk: the file as the direct one was at the header's count, but
    // for the writes to earlier records made since.
    const std::string on_disk = ReadFile(Path("held.dbf"));
    const uint32_t claimed = GetU32(&on_disk[4]);
    ASSERT_LE(claimed, i);
    ASSERT_GT(claimed + 21, i);
    ASSERT_EQ(on_disk.size(), direct_at[claimed].size()) << i;
    ASSERT_EQ(on_disk.back(), '\x1A');
  }
  ASSERT_NO_FATAL_FAILURE(same_all());
  ASSERT_TRUE(held->WriteHeld().ok());
  EXPECT_EQ(ReadFile(Path("held.dbf")), ReadFile(Path("direct.dbf")));

  // A failed write of the held records, then of the header: the records
  // stay held and readable, the header claims none of them, and a retry
  // writes them all.
  for (int nth : {1, 2}) {
    SCOPED_TRACE("failing write " + std::to_string(nth));
    const uint32_t before = held->record_count();
    for (int k = 1; k <= 5; ++k) ASSERT_NO_FATAL_FAILURE(append(before + k));
    fault.FailRandomWrite(nth);
    EXPECT_FALSE(held->WriteHeld().ok());
    EXPECT_EQ(GetU32(&ReadFile(Path("held.dbf"))[4]), before);
    ASSERT_NO_FATAL_FAILURE(same_all());
    ASSERT_TRUE(held->WriteHeld().ok());
    EXPECT_EQ(ReadFile(Path("held.dbf")), ReadFile(Path("direct.dbf")));
  }

  // Held again up to the close; then straight to the file after
  // HoldAppends(0).
  for (uint32_t i = 511; i <= 530; ++i) ASSERT_NO_FATAL_FAILURE(append(i));
  ASSERT_TRUE(held->HoldAppends(0).ok());
  EXPECT_EQ(ReadFile(Path("held.dbf")), ReadFile(Path("direct.dbf")));
  ASSERT_NO_FATAL_FAILURE(append(531));
  EXPECT_EQ(ReadFile(Path("held.dbf")), ReadFile(Path("direct.dbf")));
  ASSERT_TRUE(held->HoldAppends(100000).ok());
  for (uint32_t i = 532; i <= 560; ++i) ASSERT_NO_FATAL_FAILURE(append(i));
  ASSERT_NO_FATAL_FAILURE(write(545, 1.5));
  ASSERT_NO_FATAL_FAILURE(same_all());
  ASSERT_TRUE(direct->Close().ok());
  ASSERT_TRUE(held->Close().ok());
  EXPECT_EQ(ReadFile(Path("held.dbf")), ReadFile(Path("direct.dbf")));
}

TEST_F(TableTest, NewTablesNeedSoundFields) {
  struct Case {
    std::vector<Field> fields;
    const char* message;
  };
  const Case cases[] = {
      {{}, "a table needs at least one field"},
      {{{"TOOLONGNAME", 'C', 1, 0, 0}}, "field name \"TOOLONGNAME\" must have 1 to 10 characters"},
      {{{"lower", 'C', 1, 0, 0}}, "field name \"lower\" must be upper-case letters, digits and _"},
      {{{"A", 'C', 1, 0, 0}, {"A", 'N', 1, 0, 0}}, "field A is defined twice"},
      {{{"A", 'C', 255, 0, 0}}, "field A is longer than 254"},
      {{{"A", 'X', 1, 0, 0}}, "field A has unknown type 'X'"},
      {{{"A", 'N', 5, 4, 0}}, "field A cannot have 4 decimals"},
      {{{"A", 'D', 10, 0, 0}}, "field A is a date of length 10 (not 8)"},
  };
  for (const Case& c : cases) {
    const Status s = Create(env(), Path("n.dbf"), c.fields);
    EXPECT_EQ(s.message(), Path("n.dbf") + ": " + c.message);
  }
  EXPECT_FALSE(mem_.has(Path("n.dbf")));
}

}  // namespace
}  // namespace quorvel::runtime::dbf
