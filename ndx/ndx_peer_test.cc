// NDX files shared with other xBase programs: the catalogue indexes written
// by another library must walk and seek in the order their tables imply, and
// every index we write or change must read with Perl's XBase::Index in the
// same key order with the same record numbers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ndx/ndx.h"
#include "platform/mem_env.h"
#include "testsupport/testsupport.h"

namespace quorvel::runtime::ndx {
namespace {

using quorvel::testing::ReadFile;
using quorvel::testing::Shell;
using quorvel::testing::TempDir;
using quorvel::testing::WriteFile;

// Checks one index through up to three views: a list of (key, recno) pairs sorted in memory by
// Expected, a walk through NdxFile, and what a Perl process fetches in PeerRead. All of them are
// reduced to the same text lines, so a test compares plain vectors. The fixture tests take their
// pairs from the dBASE tables, while the interop tests draw them from generators with fixed seeds.
// Indexes are held in a MemEnv, and their bytes are written to a temporary directory after Finish
// or Close, because Perl needs a real file.
const std::string kFixtures = std::string(QUORVEL_TESTDATA_DIR) + "/peer-xbase/";

// The records of a dBASE III table as field name -> text, read straight
// from its bytes.
std::vector<std::map<std::string, std::string>> ReadDbf(const std::string& path) {
  std::string b = ReadFile(path);
  // The casts keep bytes from 0x80 up from being sign-extended before they are combined.
  auto u16 = [&](size_t o) { return static_cast<unsigned char>(b[o]) | (static_cast<unsigned char>(b[o + 1]) << 8); };
  // Three bytes of the record count are read, enough for 16,777,215 records.
  uint32_t count = static_cast<unsigned char>(b[4]) | (static_cast<unsigned char>(b[5]) << 8) |
                   (static_cast<unsigned char>(b[6]) << 16);
  size_t header = u16(8), reclen = u16(10);
  std::vector<std::pair<std::string, int>> fields;
  // Field descriptors are 32 bytes each, start at offset 32 and end at a carriage return. The name
  // is NUL-terminated at the front, and byte 16 is the field width.
  for (size_t d = 32; b[d] != '\r'; d += 32) {
    fields.push_back({std::string(b.c_str() + d), static_cast<unsigned char>(b[d + 16])});
  }
  std::vector<std::map<std::string, std::string>> rows;
  for (uint32_t i = 0; i < count; ++i) {
    // The extra 1 steps over the deletion flag that starts each record. The flag is not looked at,
    // so deleted records are returned too and row i stays record i + 1.
    size_t at = header + i * reclen + 1;
    std::map<std::string, std::string> row;
    for (auto& [name, len] : fields) {
      // Trailing blanks are kept, because the keys are built from fields at their full width.
      row[name] = b.substr(at, len);
      at += len;
    }
    rows.push_back(row);
  }
  return rows;
}

std::string Hex(std::string_view s) {
  std::string out;
  char buf[3];
  for (unsigned char c : s) {
    // Lower case, to match what unpack('H*') prints on the Perl side.
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

// One line per entry, "key recno": character keys in hex, numbers as %.17g.
std::string Line(KeyType type, std::string_view key, int32_t recno) {
  if (type == KeyType::kNumeric) {
    char buf[40];
    // 17 significant digits tell any two different doubles apart, so equal text means equal keys.
    // The Perl script uses the same format.
    std::snprintf(buf, sizeof buf, "%.17g", DecodeNumberKey(key));
    return std::string(buf) + " " + std::to_string(recno);
  }
  return Hex(key) + " " + std::to_string(recno);
}

// What XBase::Index reads from an index file, in its order; then, for each
// seek key, the entry its prepare_select_eq lands on.
std::vector<std::string> PeerRead(const std::string& path, const std::vector<std::string>& seeks = {}) {
  // The first argument is the path, taken by shift; what remains in @ARGV are the seek keys. The
  // walk is printed before the seeks, and tests that pass seeks must append their expected lines
  // in that order.
  std::string script =
      "use XBase::Index; my $i = XBase::Index->new(shift) or die XBase::Index->errstr; "
      "my $num = $i->{key_type}; my $f = sub { my ($k, $v) = @_; "
      "($num ? sprintf('%.17g', $k) : unpack('H*', $k)) . \" $v\\n\" }; "
      "$i->prepare_select; while (my ($k, $v) = $i->fetch) { print $f->($k, $v) } "
      "for my $s (@ARGV) { $s = pack('H*', $s); $s = unpack('d', $s) if $num; "
      "$i->prepare_select_eq($s); my ($k, $v) = $i->fetch; print 'seek ', (defined $v ? $f->($k, $v) : \"eof\\n\") }";
  // The quoted EOF keeps the shell from expanding the script's $ variables.
  std::string cmd = "perl -e \"$(cat <<'EOF'\n" + script + "\nEOF\n)\" '" + path + "'";
  // Keys travel as hex because they can hold blanks, bytes above 0x7f and, for numbers, zero
  // bytes, which a command-line argument cannot carry.
  for (auto& s : seeks) cmd += " " + Hex(s);
  auto r = Shell(cmd);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

std::vector<std::string> OurWalk(NdxFile* ndx) {
  std::vector<std::string> lines;
  int32_t r;
  Status s = ndx->First(&r);
  // Record number 0 marks the end of the walk. An error also ends the loop and is reported by the
  // check after it, so a short list is not taken for a complete one.
  while (s.ok() && r != 0) {
    lines.push_back(Line(ndx->key_type(), ndx->current_key(), r));
    s = ndx->Next(&r);
  }
  EXPECT_TRUE(s.ok()) << s.ToString();
  return lines;
}

std::vector<std::string> OurWalkBackward(NdxFile* ndx) {
  std::vector<std::string> lines;
  int32_t r;
  Status s = ndx->Last(&r);
  while (s.ok() && r != 0) {
    // Each line goes in at the front, so a backward walk gives the forward order and can be
    // compared with the same expected list.
    lines.insert(lines.begin(), Line(ndx->key_type(), ndx->current_key(), r));
    s = ndx->Prev(&r);
  }
  EXPECT_TRUE(s.ok()) << s.ToString();
  return lines;
}

// (key, recno) in index order.
using Entries = std::vector<std::pair<std::string, int32_t>>;

// The list is taken by value because it is sorted here; callers keep their own order, in which
// they may go on changing entries.
std::vector<std::string> Expected(KeyType type, Entries e) {
  std::sort(e.begin(), e.end(), [type](auto& a, auto& b) {
    if (type == KeyType::kNumeric) {
      double x = DecodeNumberKey(a.first), y = DecodeNumberKey(b.first);
      // Equal numbers fall through to the record number, the tie-break the index itself uses.
      if (x != y) return x < y;
    } else if (a.first != b.first) {
      // std::string compares its characters as unsigned bytes, so 0xe9 sorts after ASCII here just
      // as it does in the index.
      return a.first < b.first;
    }
    return a.second < b.second;
  });
  std::vector<std::string> lines;
  for (auto& [k, r] : e) lines.push_back(Line(type, k, r));
  return lines;
}

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

struct FixtureIndex {
  const char* file;
  const char* table;
  const char* expression;
  KeyType type;
  int key_length;
};

// Tests pick entries by position: the seek test uses 0 and 1, the change test 0 to 3. Add new
// fixtures at the end.
const FixtureIndex kFixtureIndexes[] = {
    {"farea.ndx", "quorvel.dbf", "AREALVL+AREA_NO+FILE_NAME", KeyType::kCharacter, 17},
    {"fname.ndx", "quorvel.dbf", "FILE_NAME", KeyType::kCharacter, 12},
    {"dlstat.ndx", "quorvel.dbf", "NO_DLDS", KeyType::kNumeric, 8},
    {"putol.ndx", "quorvel.dbf", "DTOS(PUTOL)", KeyType::kCharacter, 8},
    {"fararea.ndx", "fardata.dbf", "AREALVL+FARAREA", KeyType::kCharacter, 5},
    {"fileop.ndx", "fileop.dbf", "UPPER(OPNAME)", KeyType::kCharacter, 20},
    {"oparea.ndx", "fileop.dbf", "OPAREA", KeyType::kCharacter, 3},
};

// The key each record of the fixture tables gives, by the index's expression.
std::string FixtureKey(const std::string& file, const std::map<std::string, std::string>& row) {
  // The index expressions are worked out by hand here, not by an expression evaluator. A new
  // fixture needs its own branch, since any unknown name falls through to OPAREA.
  if (file == "farea.ndx") return row.at("AREALVL") + row.at("AREA_NO") + row.at("FILE_NAME");
  if (file == "fname.ndx") return row.at("FILE_NAME");
  if (file == "dlstat.ndx") return EncodeNumberKey(std::stod(row.at("NO_DLDS")));
  // A dBASE date field already holds its eight digits as YYYYMMDD, which is what DTOS gives, so
  // the text is used unchanged.
  if (file == "putol.ndx") return row.at("PUTOL");
  if (file == "fararea.ndx") return row.at("AREALVL") + row.at("FARAREA");
  if (file == "fileop.ndx") return Upper(row.at("OPNAME"));
  return row.at("OPAREA");
}

Entries FixtureEntries(const FixtureIndex& fx) {
  Entries e;
  auto rows = ReadDbf(kFixtures + fx.table);
  // Record numbers start at 1; 0 is kept for "no record".
  for (size_t i = 0; i < rows.size(); ++i) e.push_back({FixtureKey(fx.file, rows[i]), static_cast<int32_t>(i + 1)});
  return e;
}

std::unique_ptr<NdxFile> OpenCopy(MemEnv* env, const std::string& file) {
  // The index is copied into memory, so a test can change it without touching the fixture on disk.
  env->bytes(file) = ReadFile(kFixtures + file);
  std::unique_ptr<NdxFile> ndx;
  Status s = NdxFile::Open(env, file, &ndx);
  EXPECT_TRUE(s.ok()) << s.ToString();
  return ndx;
}

TEST(NdxPeerFixture, EveryIndexWalksInTheOrderItsTableImplies) {
  for (const auto& fx : kFixtureIndexes) {
    SCOPED_TRACE(fx.file);
    MemEnv env;
    auto ndx = OpenCopy(&env, fx.file);
    ASSERT_TRUE(ndx);
    EXPECT_EQ(ndx->key_expression(), fx.expression);
    EXPECT_EQ(ndx->key_type(), fx.type);
    EXPECT_EQ(ndx->key_length(), fx.key_length);
    EXPECT_FALSE(ndx->unique());
    auto want = Expected(fx.type, FixtureEntries(fx));
    EXPECT_EQ(OurWalk(ndx.get()), want);
    // The backward walk is checked against the same list, so stepping with Prev has to visit the
    // same entries as Next, duplicates included.
    EXPECT_EQ(OurWalkBackward(ndx.get()), want);
  }
}

TEST(NdxPeerFixture, SeeksLandWhereTheDataSay) {
  MemEnv env;
  auto rows = ReadDbf(kFixtures + "quorvel.dbf");
  auto fname = OpenCopy(&env, "fname.ndx");
  auto farea = OpenCopy(&env, "farea.ndx");
  auto dlstat = OpenCopy(&env, "dlstat.ndx");
  ASSERT_TRUE(fname && farea && dlstat);
  bool found;
  int32_t r;
  for (size_t i = 0; i < rows.size(); i += 37) {
    std::string name = rows[i]["FILE_NAME"];
    // Without its padding the name is sought as a prefix. For an all-blank name find_last_not_of
    // gives npos, and npos + 1 is 0, so the whole string is erased.
    name.erase(name.find_last_not_of(' ') + 1);
    ASSERT_TRUE(fname->Seek(name, &found, &r).ok());
    EXPECT_TRUE(found);
    EXPECT_EQ(r, static_cast<int32_t>(i + 1)) << name;
  }
  // A prefix finds the first name that begins with it; no match is eof.
  auto names = Expected(KeyType::kCharacter, FixtureEntries(kFixtureIndexes[1]));
  ASSERT_TRUE(fname->Seek("F", &found, &r).ok());
  EXPECT_TRUE(found);
  // A line is the key in hex, a blank and the record number; the part after the blank is compared
  // with r.
  EXPECT_EQ(std::to_string(r), names.front().substr(names.front().find(' ') + 1));
  ASSERT_TRUE(fname->Seek("G", &found, &r).ok());
  EXPECT_FALSE(found);
  EXPECT_EQ(r, 0);
  // What remains is F99999999.ZI, a full-length key that must then match exactly.
  ASSERT_TRUE(fname->Seek("F99999999.ZIPXYZ", &found, &r).ok());  // cut to 12 bytes
  EXPECT_FALSE(found);

  // An area's level and number find its first file in name order.
  auto area = Expected(KeyType::kCharacter, FixtureEntries(kFixtureIndexes[0]));
  for (const char* prefix : {"00010", "05005", "09249", "03"}) {
    std::string hex = Hex(prefix);
    // Hex uses two characters for each byte, so a prefix of the key is also a prefix of its line,
    // and the first such line is where the seek must land.
    auto it = std::find_if(area.begin(), area.end(), [&](auto& l) { return l.compare(0, hex.size(), hex) == 0; });
    ASSERT_NE(it, area.end());
    ASSERT_TRUE(farea->Seek(prefix, &found, &r).ok());
    EXPECT_TRUE(found);
    EXPECT_EQ(std::to_string(r), it->substr(it->find(' ') + 1)) << prefix;
  }
  ASSERT_TRUE(farea->Seek("00011", &found, &r).ok());  // between areas: the next one, not found
  EXPECT_FALSE(found);

  // Numbers match exactly only.
  ASSERT_TRUE(dlstat->Seek(EncodeNumberKey(31), &found, &r).ok());
  EXPECT_TRUE(found);
  EXPECT_EQ(r, 1);  // (1 * 31) % 1000
  // 30.5 lies between possible keys, and there is no prefix rule for numbers that could make it
  // match.
  ASSERT_TRUE(dlstat->Seek(EncodeNumberKey(30.5), &found, &r).ok());
  EXPECT_FALSE(found);
  ASSERT_TRUE(dlstat->Seek(EncodeNumberKey(1e9), &found, &r).ok());
  EXPECT_FALSE(found);
  EXPECT_EQ(r, 0);
}

TEST(NdxPeerFixture, ChangesThroughOurEngineStillReadWithThePeer) {
  TempDir dir;
  std::mt19937 rng(7);
  for (int which : {0, 1, 2, 3}) {
    const auto& fx = kFixtureIndexes[which];
    SCOPED_TRACE(fx.file);
    MemEnv env;
    auto ndx = OpenCopy(&env, fx.file);
    ASSERT_TRUE(ndx);
    Entries model = FixtureEntries(fx);
    auto make_key = [&](int32_t recno) {
      // The 1500 appended records share five keys, about 300 each, while a page holds at most 508
      // / 16 = 31 numeric entries. Runs of one key therefore cross many pages.
      if (fx.type == KeyType::kNumeric) return EncodeNumberKey(rng() % 5);  // new files have few downloads
      // Record 1001 may give 03217N1001.ZIP, which is cut to 03217N1001.Z for length 12 and padded
      // with three blanks for length 17. Keys of length 8 are eight digits from 20261000 to
      // 20261299, not necessarily real dates.
      std::string k = fx.key_length == 8 ? "2026" + std::to_string(1000 + rng() % 300)
                                         : "0" + std::to_string(rng() % 10) + std::to_string(100 + rng() % 250) +
                                               "N" + std::to_string(recno) + ".ZIP";
      return EncodeCharKey(k, fx.key_length);
    };
    // Appends.
    for (int32_t r = 1001; r <= 2500; ++r) {
      std::string k = make_key(r);
      ASSERT_TRUE(ndx->Insert(k, r).ok());
      model.push_back({k, r});
    }
    // Key changes of old and new records.
    for (int n = 0; n < 400; ++n) {
      // A reference into the model: the key is deleted under its old value, then replaced in
      // place, so index and model change together.
      auto& e = model[rng() % model.size()];
      ASSERT_TRUE(ndx->Delete(e.first, e.second).ok());
      e.first = make_key(e.second);
      ASSERT_TRUE(ndx->Insert(e.first, e.second).ok());
    }
    auto want = Expected(fx.type, model);
    EXPECT_EQ(OurWalk(ndx.get()), want);
    // The bytes are taken from the environment only after Close, so the peer reads the file as the
    // engine left it.
    ASSERT_TRUE(ndx->Close().ok());
    std::string path = dir / fx.file;
    WriteFile(path, env.bytes(fx.file));
    EXPECT_EQ(PeerRead(path), want);
    // The header bytes we do not own stay as the other writer left them.
    std::string before = ReadFile(kFixtures + fx.file).substr(8, 4);
    EXPECT_EQ(env.bytes(fx.file).substr(8, 4), before);
  }
}

struct BuildCase {
  KeyType type;
  int key_length;
  int keys;
  int distinct;  // number of different keys (duplicates when below keys)
};

Entries RandomEntries(const BuildCase& c, std::mt19937* rng) {
  Entries e;
  for (int i = 0; i < c.keys; ++i) {
    // Draws can repeat, so distinct is an upper limit on the different keys, even when it equals
    // keys. It must not be 0, which is why the empty case passes 1.
    int v = static_cast<int>((*rng)() % c.distinct);
    std::string k;
    if (c.type == KeyType::kNumeric) {
      // The values 3 and 4 give -0.75 and 6, so both signs occur. The minus applies to the int, so
      // 0 gives 0 and not a negative zero, which would print differently.
      k = EncodeNumberKey(v % 3 == 0 ? -v * 0.25 : v * 1.5);
    } else {
      char buf[32];
      // The text is nine bytes long. Cut to length 3, every value below 50 becomes K00, so that
      // case puts 2000 records under one key.
      std::snprintf(buf, sizeof buf, "K%07d\xe9", v);
      k = EncodeCharKey(buf, c.key_length);
    }
    e.push_back({k, i + 1});
  }
  return e;
}

TEST(NdxPeerInterop, BulkBuiltIndexesReadWithThePeer) {
  // The key lengths vary the fan-out: 100 bytes make groups of 108 and only 4 keys per page, so
  // 700 records need at least 175 leaves. The last two cases are an empty index and one with a
  // single entry.
  const BuildCase cases[] = {
      {KeyType::kCharacter, 17, 5000, 5000}, {KeyType::kCharacter, 12, 3000, 400},
      {KeyType::kCharacter, 3, 2000, 50},    {KeyType::kCharacter, 100, 700, 700},
      {KeyType::kNumeric, 8, 4000, 900},     {KeyType::kCharacter, 12, 0, 1},
      {KeyType::kNumeric, 8, 1, 1},
  };
  TempDir dir;
  std::mt19937 rng(11);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.key_length) + "/" + std::to_string(c.keys));
    MemEnv env;
    Entries e = RandomEntries(c, &rng);
    NdxBuilder b(&env, "b.ndx", "some_field", c.type, c.key_length, false);
    // Entries are added by record number, not in key order, so the builder has to do the sorting.
    for (auto& [k, r] : e) b.Add(k, r);
    ASSERT_TRUE(b.Finish().ok());
    std::string path = dir / "b.ndx";
    WriteFile(path, env.bytes("b.ndx"));
    std::vector<std::string> seeks;
    // Seek keys are taken from the entries, so each one exists; the empty index gets none.
    for (int i = 0; i < 5 && !e.empty(); ++i) seeks.push_back(e[rng() % e.size()].first);
    auto peer = PeerRead(path, seeks);
    auto want = Expected(c.type, e);
    // The peer lands its seeks on the first entry of the key, as we do.
    std::unique_ptr<NdxFile> ndx;
    ASSERT_TRUE(NdxFile::Open(&env, "b.ndx", &ndx).ok());
    for (auto& s : seeks) {
      bool found;
      int32_t r;
      ASSERT_TRUE(ndx->Seek(s, &found, &r).ok());
      want.push_back("seek " + Line(c.type, ndx->current_key(), r));
    }
    EXPECT_EQ(peer, want);
  }
}

TEST(NdxPeerInterop, IndexesAfterManyInsertsAndDeletesReadWithThePeer) {
  // With 40-byte keys a page holds 508 / 48 = 10 entries, and 3000 records share at most 60 keys.
  // A run of about 50 records for one key has to span several leaves.
  const BuildCase cases[] = {
      {KeyType::kCharacter, 17, 6000, 3000},
      {KeyType::kCharacter, 40, 3000, 60},
      {KeyType::kNumeric, 8, 6000, 40},
  };
  TempDir dir;
  std::mt19937 rng(5);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.key_length));
    MemEnv env;
    Entries e = RandomEntries(c, &rng);
    // A small build, then every other entry inserted one by one in a
    // scrambled order, a third of everything deleted again.
    NdxBuilder b(&env, "c.ndx", "x", c.type, c.key_length, false);
    for (size_t i = 0; i < e.size(); i += 10) b.Add(e[i].first, e[i].second);
    ASSERT_TRUE(b.Finish().ok());
    std::unique_ptr<NdxFile> ndx;
    ASSERT_TRUE(NdxFile::Open(&env, "c.ndx", 16, &ndx).ok());
    Entries rest, kept;
    // The same step of 10 as in the build: those entries are already in the file, and only the
    // rest are inserted.
    for (size_t i = 0; i < e.size(); ++i) (i % 10 ? rest : kept).push_back(e[i]);
    std::shuffle(rest.begin(), rest.end(), rng);
    for (auto& [k, r] : rest) ASSERT_TRUE(ndx->Insert(k, r).ok());
    kept.insert(kept.end(), rest.begin(), rest.end());
    // Shuffled again so that the deletions hit both built and inserted entries, in no key order.
    std::shuffle(kept.begin(), kept.end(), rng);
    for (size_t i = 0; i < kept.size() / 3; ++i) ASSERT_TRUE(ndx->Delete(kept[i].first, kept[i].second).ok());
    // Drops exactly the entries just deleted from the file. Both lines use the same integer
    // division on the same size, so the model still matches.
    kept.erase(kept.begin(), kept.begin() + kept.size() / 3);
    ASSERT_TRUE(ndx->Close().ok());
    std::string path = dir / "c.ndx";
    WriteFile(path, env.bytes("c.ndx"));
    std::vector<std::string> seeks;
    // Only keys that survived the deletions are sought, so each seek has an entry to land on.
    for (int i = 0; i < 5; ++i) seeks.push_back(kept[rng() % kept.size()].first);
    auto want = Expected(c.type, kept);
    ASSERT_TRUE(NdxFile::Open(&env, "c.ndx", &ndx).ok());
    for (auto& s : seeks) {
      bool found;
      int32_t r;
      ASSERT_TRUE(ndx->Seek(s, &found, &r).ok());
      want.push_back("seek " + Line(c.type, ndx->current_key(), r));
    }
    EXPECT_EQ(PeerRead(path, seeks), want);
  }
}

}  // namespace
}  // namespace quorvel::runtime::ndx
