// Indexes checked against their table: a sound index of either kind of key
// (straight from the record bytes or evaluated) checks clean in one pass
// with several others; a record changed behind an index, and a unique
// index's rule, give their faults.
#include "workarea/index_verify.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/env.h"
#include "testsupport/testsupport.h"

namespace quorvel::runtime {
namespace {

using quorvel::testing::ReadFile;
using quorvel::testing::TempDir;
using quorvel::testing::WriteFile;

// Builds a small table with four indexes, closes the indexes, and runs VerifyIndexes over them
// untouched, after a record change, and after an edit to an index header. SetUp makes the files
// afresh for each test, and Faults checks all four indexes together and hands back the messages in
// the order they were reported. The last test compares a plain key scan with parallel ones
// instead, using only the table.
class IndexVerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(CreateTable(PosixEnv(), P("t"), {{"NAME", 'C', 8, 0}, {"N", 'N', 4, 0}}).ok());
    ASSERT_TRUE(wa_.Use(P("t")).ok());
    // Records 1 and 3 share "pear", so a unique index on name holds three entries for four
    // records. N runs 10, 9, 8, 7, which makes the key order of n.ndx the reverse of the record
    // order.
    const char* names[] = {"pear", "apple", "pear", "fig"};
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(wa_.Append().ok());
      ASSERT_TRUE(wa_.Put("NAME", Value(std::string(names[i]))).ok());
      ASSERT_TRUE(wa_.Put("N", Value(static_cast<double>(10 - i))).ok());
    }
    ASSERT_TRUE(wa_.CreateIndex(P("name.ndx"), "name").ok());
    ASSERT_TRUE(wa_.CreateIndex(P("up.ndx"), "UPPER(TRIM(name))+STR(n,4)").ok());
    ASSERT_TRUE(wa_.CreateIndex(P("n.ndx"), "n").ok());
    ASSERT_TRUE(wa_.CreateIndex(P("u.ndx"), "name", nullptr, /*unique=*/true).ok());
    // Left open, the indexes would follow the Puts of a later test, and no stale key would remain
    // to be found.
    ASSERT_TRUE(wa_.CloseIndexes().ok());
  }
  std::string P(const std::string& name) const { return dir_.path() + "/" + name; }

  // The faults of the four indexes, checked in one pass.
  std::vector<std::string> Faults(std::vector<IndexVerifyResult>* results = nullptr) {
    std::vector<IndexToVerify> ix = {{P("name.ndx"), "name", nullptr},
                                     {P("up.ndx"), "UPPER(TRIM(name))+STR(n,4)", nullptr},
                                     {P("n.ndx"), "n", nullptr},
                                     {P("u.ndx"), "name", nullptr}};
    std::vector<std::string> lines;
    std::vector<IndexVerifyResult> r;
    // The total stays 4 with four indexes in the check: one call for each record, not one for each
    // index and record.
    int records = 0;
    Status s = VerifyIndexes(PosixEnv(), wa_, ix, [&](std::string_view, const std::string& l) { lines.push_back(l); },
                             &r, [&](int, int32_t, const char*) { ++records; });
    EXPECT_TRUE(s.ok()) << s.ToString();
    EXPECT_EQ(4, records);
    if (results != nullptr) *results = r;
    // A message starts with the full path of its index. Cutting the directory and the slash leaves
    // "name.ndx: ...", whatever the temporary directory is called.
    for (std::string& l : lines) l = l.substr(dir_.path().size() + 1);
    return lines;
  }

  TempDir dir_;
  WorkAreas wa_{PosixEnv()};
};

TEST_F(IndexVerifyTest, SoundIndexesCheckClean) {
  std::vector<IndexVerifyResult> r;
  EXPECT_EQ(std::vector<std::string>{}, Faults(&r));
  ASSERT_EQ(4u, r.size());
  EXPECT_EQ(4u, r[0].file.entries);
  EXPECT_EQ(3u, r[3].file.entries);  // one "pear" only
}

TEST_F(IndexVerifyTest, RecordChangedBehindTheIndexes) {
  // Record 4 changed with no index open: every index still has "fig", 7.
  ASSERT_TRUE(wa_.Goto(4).ok());
  ASSERT_TRUE(wa_.Put("NAME", Value(std::string("kiwi"))).ok());
  ASSERT_TRUE(wa_.Put("N", Value(99.0)).ok());
  ASSERT_TRUE(wa_.Flush().ok());
  // The messages follow the order of the list in Faults. In up.ndx "FIG" plus STR(7,4) makes seven
  // characters, shown padded to eight, while "KIWI" plus "  99" fills all eight.
  EXPECT_EQ((std::vector<std::string>{
                "name.ndx: record 4 stands under the key \"fig     \", its record gives \"kiwi    \"",
                "up.ndx: record 4 stands under the key \"FIG   7 \", its record gives \"KIWI  99\"",
                "n.ndx: record 4 stands under the key 7, its record gives 99",
                "u.ndx: record 4 stands under the key \"fig     \", its record gives \"kiwi    \"",
            }),
            Faults());
}

TEST_F(IndexVerifyTest, UniqueIndexHoldsTheFirstRecordOfEachKeyOnly) {
  // The non-unique file marked unique: record 3 repeats "pear".
  std::string b = ReadFile(P("name.ndx"));
  // Only the flag in the header changes; the tree still holds both "pear" entries.
  b[23] = 1;
  WriteFile(P("name.ndx"), b);
  const std::vector<std::string> f = Faults();
  // The one repeat is reported twice, once as a repeated key and once against record 3. u.ndx
  // lacks record 3 as well but adds no fault.
  ASSERT_EQ(2u, f.size());
  EXPECT_NE(std::string::npos, f[0].find("repeats a key of a unique index")) << f[0];
  EXPECT_EQ("name.ndx: record 3 repeats the key of an earlier record in a unique index", f[1]);
}

TEST_F(IndexVerifyTest, KeysOnSeveralThreadsAreTheKeysOfOnePass) {
  const std::vector<std::string> texts = {"name", "UPPER(name)+DTOS(DATE())", "n"};
  ASSERT_FALSE(wa_.KeysFromBytes(texts));  // DATE() is evaluated
  const std::vector<std::string> fast = {"name", "UPPER(name)", "n"};
  ASSERT_TRUE(wa_.KeysFromBytes(fast));
  std::vector<KeyShape> one_shapes, many_shapes;
  // Keys lie record by record, three to a record: key 2 of record 2 goes to (2-1)*3+2 = 5. Sizing
  // the vectors beforehand gives each callback its own slots, so threads need no lock.
  std::vector<std::string> one, many(4 * 3), one_recs, many_recs(4);
  // The 1 is the deletion flag ahead of the fields, giving 1+8+4 = 13 bytes.
  size_t rl = 1;
  for (const FieldSpec& f : wa_.fields()) rl += static_cast<size_t>(f.length);
  ASSERT_TRUE(wa_.ScanKeys(fast, &one_shapes, [&](int32_t, const char* rec, const std::vector<std::string_view>& k) {
    for (std::string_view key : k) one.emplace_back(key);
    one_recs.emplace_back(rec, rl);
  }).ok());
  // Eight threads outnumber the four records, so some get no record at all.
  for (int threads : {1, 3, 8}) {
    SCOPED_TRACE(threads);
    std::vector<std::vector<int32_t>> seen(static_cast<size_t>(threads));
    ASSERT_TRUE(wa_.ScanKeysParallel(fast, &many_shapes, threads,
                                     [&](int t, int32_t r, const char* rec, const std::vector<std::string_view>& k) {
                                       seen[static_cast<size_t>(t)].push_back(r);
                                       many_recs[static_cast<size_t>(r - 1)].assign(rec, rl);
                                       for (size_t i = 0; i < k.size(); ++i) many[(r - 1) * 3 + i] = std::string(k[i]);
                                     }).ok());
    EXPECT_EQ(one, many);
    EXPECT_EQ(one_recs, many_recs);  // each key beside its own record's bytes
    std::vector<int32_t> all;
    for (const auto& s : seen) all.insert(all.end(), s.begin(), s.end());
    EXPECT_EQ((std::vector<int32_t>{1, 2, 3, 4}), all);  // each run in record order, runs in order
    for (size_t i = 0; i < fast.size(); ++i) {
      EXPECT_EQ(one_shapes[i].key_length, many_shapes[i].key_length);
      EXPECT_EQ(one_shapes[i].type, many_shapes[i].type);
    }
  }
  // One evaluated key, here the one with DATE(), is enough for the parallel scan to refuse the
  // whole list.
  EXPECT_FALSE(wa_.ScanKeysParallel(texts, &many_shapes, 2, [](int, int32_t, const char*, const std::vector<std::string_view>&) {}).ok());
}

}  // namespace
}  // namespace quorvel::runtime
