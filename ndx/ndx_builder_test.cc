// Bulk builds: the layout other readers expect, every key byte sorted, room
// for one more key per leaf, a failed build that leaves the old index, and
// builds sorted in runs on disk that write the very bytes of one sort in
// memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "basics/coding.h"
#include "ndx/key_sort.h"
#include "ndx/ndx.h"
#include "ndx/ndx_page.h"
#include "platform/mem_env.h"

namespace quorvel::runtime::ndx {
namespace {


uint32_t Get32(const std::string& b, size_t off) { return GetU32(b.data() + off); }
uint16_t Get16(const std::string& b, size_t off) { return GetU16(b.data() + off); }

std::string Build(MemEnv* env, KeyType type, int key_length, const std::vector<std::string>& keys,
                  const std::string& expr = "file_name", bool unique = false) {
  NdxBuilder b(env, "b.ndx", expr, type, key_length, unique);
  for (size_t i = 0; i < keys.size(); ++i) b.Add(keys[i], static_cast<int32_t>(i + 1));
  Status s = b.Finish();
  EXPECT_TRUE(s.ok()) << s.ToString();
  return env->bytes("b.ndx");
}

std::vector<int32_t> Walk(MemEnv* env) {
  std::unique_ptr<NdxFile> ndx;
  EXPECT_TRUE(NdxFile::Open(env, "b.ndx", &ndx).ok());
  std::vector<int32_t> out;
  if (!ndx) return out;
  int32_t r;
  EXPECT_TRUE(ndx->First(&r).ok());
  while (r != 0) {
    out.push_back(r);
    EXPECT_TRUE(ndx->Next(&r).ok());
  }
  return out;
}

TEST(NdxBuilder, HeaderAndPagesAreLaidOutAsOtherReadersExpect) {
  struct Case {
    KeyType type;
    int key_length, group, max_keys, keys;
  };
  for (const Case& c : {Case{KeyType::kCharacter, 17, 28, 18, 1000}, Case{KeyType::kCharacter, 12, 20, 25, 1000},
                        Case{KeyType::kCharacter, 3, 12, 42, 100}, Case{KeyType::kNumeric, 8, 16, 31, 1000}}) {
    SCOPED_TRACE(c.key_length);
    MemEnv env;
    std::vector<std::string> keys;
    for (int i = 0; i < c.keys; ++i) {
      keys.push_back(c.type == KeyType::kNumeric ? EncodeNumberKey(i) : EncodeCharKey(std::to_string(1000 + i), c.key_length));
    }
    std::string b = Build(&env, c.type, c.key_length, keys, "arealvl+area_no");
    uint32_t pages = Get32(b, 4);
    EXPECT_EQ(b.size(), pages * 512u);
    EXPECT_EQ(Get32(b, 0), pages - 1);  // the root is written last
    EXPECT_EQ(Get32(b, 8), 0u);
    EXPECT_EQ(Get16(b, 12), c.key_length);
    EXPECT_EQ(Get16(b, 14), c.max_keys);
    EXPECT_EQ(Get16(b, 16), c.type == KeyType::kNumeric ? 1 : 0);
    EXPECT_EQ(Get16(b, 18), c.group);
    EXPECT_EQ(b.substr(20, 4), std::string(4, '\0'));
    EXPECT_EQ(b.substr(24, 16), std::string("arealvl+area_no\0", 16));  // as given, NUL-terminated
    // Leaves from page 1, each with room for one more key, the last one partly filled.
    uint32_t leaves = (c.keys + c.max_keys - 2) / (c.max_keys - 1);
    for (uint32_t p = 1; p <= leaves; ++p) {
      EXPECT_EQ(Get32(b, p * 512 + 4), 0u);  // a leaf
      EXPECT_EQ(Get32(b, p * 512), p < leaves ? c.max_keys - 1u : c.keys - (leaves - 1) * (c.max_keys - 1u));
    }
    EXPECT_NE(Get32(b, (leaves + 1) * 512 + 4), 0u);  // then interior pages
    // Every page, leaves written in place included, is what the page codec
    // makes of its own reading of it.
    const Geometry g{c.type, c.key_length, c.group, c.max_keys};
    for (uint32_t p = 1; p < pages; ++p) {
      Node node;
      ASSERT_TRUE(DecodeNode(b.data() + p * 512, g, p, pages, "b.ndx", &node).ok()) << p;
      char again[512];
      EncodeNode(node, g, again);
      EXPECT_EQ(std::string(again, 512), b.substr(p * 512, 512)) << "page " << p;
    }
  }
}

TEST(NdxBuilder, EmptyIndexIsOneEmptyLeaf) {
  MemEnv env;
  std::string b = Build(&env, KeyType::kCharacter, 12, {});
  ASSERT_EQ(b.size(), 1024u);
  EXPECT_EQ(Get32(b, 0), 1u);
  EXPECT_EQ(Get32(b, 4), 2u);
  EXPECT_EQ(b.substr(512), std::string(512, '\0'));
  EXPECT_TRUE(Walk(&env).empty());
  std::unique_ptr<NdxFile> ndx;
  ASSERT_TRUE(NdxFile::Open(&env, "b.ndx", &ndx).ok());
  ASSERT_TRUE(ndx->Insert("A", 1).ok());
  ASSERT_TRUE(ndx->Close().ok());
  EXPECT_EQ(Walk(&env), std::vector<int32_t>{1});
}

TEST(NdxBuilder, LongKeysSortOnEveryByteAndDuplicatesByRecord) {
  // Keys of 40 bytes alike in their first 30 but for a few, differing at
  // bytes 5, 9, 17 and 39; many duplicates; added in scrambled order.
  std::mt19937 rng(3);
  std::vector<std::string> keys;
  for (int i = 0; i < 3000; ++i) {
    std::string k(40, 'a');
    k[5] = "ab"[rng() % 2];
    k[9] = "\x01\x80\xff"[rng() % 3];
    k[17] = "xy"[rng() % 2];
    k[39] = "0123"[rng() % 4];
    keys.push_back(k);
  }
  MemEnv env;
  Build(&env, KeyType::kCharacter, 40, keys);
  std::vector<int32_t> want(keys.size());
  for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<int32_t>(i + 1);
  std::stable_sort(want.begin(), want.end(), [&](int32_t a, int32_t b) { return keys[a - 1] < keys[b - 1]; });
  EXPECT_EQ(Walk(&env), want);
}

TEST(NdxBuilder, NumbersSortAsNumbers) {
  std::vector<double> values = {3, -1, 0, 1e300, -1e300, 2.5, -0.0, -2.5, 1e-300, 7, 3, -1};
  std::vector<std::string> keys;
  for (double v : values) keys.push_back(EncodeNumberKey(v));
  MemEnv env;
  Build(&env, KeyType::kNumeric, 8, keys);
  std::vector<int32_t> want(keys.size());
  for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<int32_t>(i + 1);
  std::stable_sort(want.begin(), want.end(), [&](int32_t a, int32_t b) { return values[a - 1] < values[b - 1]; });
  EXPECT_EQ(Walk(&env), want);
}

TEST(NdxBuilder, RandomBuildsWalkInKeyThenRecordOrder) {
  // Keys from small alphabets (high bytes, blanks, short keys padded),
  // numbers with negatives, -0, infinities and NaN; with and without Reserve,
  // records added in order or scrambled (then one entry twice), unique.
  struct Case {
    KeyType type;
    int key_length, keys;
    bool reserve, scrambled, unique;
  };
  const Case cases[] = {
      {KeyType::kCharacter, 17, 20000, true, false, false}, {KeyType::kCharacter, 12, 9000, false, false, false},
      {KeyType::kCharacter, 8, 9000, true, true, false},    {KeyType::kCharacter, 1, 3000, true, false, false},
      {KeyType::kCharacter, 30, 5000, true, true, true},    {KeyType::kCharacter, 244, 700, false, true, false},
      {KeyType::kNumeric, 8, 20000, true, false, false},    {KeyType::kNumeric, 8, 5000, false, true, true},
  };
  const double numbers[] = {-1e300, -2.5, -1, -0.0, 0, 1e-300, 1, 2.5, 3, 1e300,
                            HUGE_VAL, -HUGE_VAL, std::nan("")};
  std::mt19937 rng(8);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.key_length) + "/" + std::to_string(c.keys));
    struct Entry {
      std::string key;  // as stored: blank-padded, or the number's 8 bytes
      double number;
      int32_t recno;
    };
    std::vector<Entry> e;
    for (int i = 0; i < c.keys; ++i) {
      Entry x{"", 0, i + 1};
      if (c.type == KeyType::kNumeric) {
        x.number = numbers[rng() % std::size(numbers)];
        x.key = EncodeNumberKey(x.number);
      } else {
        const int len = rng() % 5 == 0 ? static_cast<int>(rng() % c.key_length) : c.key_length;
        for (int j = 0; j < len; ++j) x.key.push_back("AB \x80\xff"[rng() % (j < 3 ? 5 : 2)]);
      }
      e.push_back(x);
    }
    if (c.scrambled) std::shuffle(e.begin(), e.end(), rng);
    MemEnv env;
    {
      NdxBuilder b(&env, "b.ndx", "k", c.type, c.key_length, c.unique);
      if (c.reserve) b.Reserve(e.size() + 1);
      for (const Entry& x : e) b.Add(x.key, x.recno);
      if (c.scrambled) b.Add(e[0].key, e[0].recno);  // the same entry again
      ASSERT_TRUE(b.Finish().ok());
    }
    for (Entry& x : e) {
      if (c.type == KeyType::kCharacter) x.key = EncodeCharKey(x.key, c.key_length);
    }
    // Numbers: NaN above all, -0 equal to 0; text as unsigned bytes.
    auto key_less = [&](const Entry& a, const Entry& b) {
      if (c.type == KeyType::kCharacter) return a.key < b.key;
      if (std::isnan(a.number) || std::isnan(b.number)) return !std::isnan(a.number) && std::isnan(b.number);
      return a.number < b.number;
    };
    std::sort(e.begin(), e.end(), [](const Entry& a, const Entry& b) { return a.recno < b.recno; });
    std::stable_sort(e.begin(), e.end(), key_less);
    std::vector<int32_t> want;
    for (size_t i = 0; i < e.size(); ++i) {
      if (c.unique && i > 0 && !key_less(e[i - 1], e[i])) continue;
      want.push_back(e[i].recno);
    }
    EXPECT_EQ(Walk(&env), want);
  }
}

TEST(NdxBuilder, FirstInsertsAfterABuildSplitNoPage) {
  MemEnv env;
  std::vector<std::string> keys;
  for (int i = 0; i < 2400; ++i) keys.push_back(EncodeCharKey(std::to_string(10000 + 2 * i), 12));
  std::string b = Build(&env, KeyType::kCharacter, 12, keys);
  uint32_t pages = Get32(b, 4);
  // One new key inside the range of every leaf (24 keys each).
  std::unique_ptr<NdxFile> ndx;
  ASSERT_TRUE(NdxFile::Open(&env, "b.ndx", &ndx).ok());
  for (int i = 0; i < 2400; i += 24) ASSERT_TRUE(ndx->Insert(std::to_string(10000 + 2 * i + 1), 5000 + i).ok());
  ASSERT_TRUE(ndx->Close().ok());
  EXPECT_EQ(Get32(env.bytes("b.ndx"), 4), pages);
  EXPECT_EQ(Walk(&env).size(), 2500u);
}

TEST(NdxBuilder, WritesInLargeSequentialPieces) {
  MemEnv env;
  std::vector<std::string> keys;
  for (int i = 0; i < 60000; ++i) keys.push_back(EncodeCharKey(std::to_string(i * 7 % 60000), 12));
  std::string b = Build(&env, KeyType::kCharacter, 12, keys);
  uint32_t pages = Get32(b, 4);
  EXPECT_GT(pages, 2500u);
  EXPECT_LE(env.writes(), static_cast<int>(pages / 2048 + 2));
}

TEST(NdxBuilder, FailedBuildLeavesTheOldIndex) {
  MemEnv env;
  std::string old = Build(&env, KeyType::kCharacter, 12, {"OLD"});
  std::vector<std::string> keys(30000, EncodeCharKey("NEW", 12));
  {
    env.FailWriteAfter(1);
    NdxBuilder b(&env, "b.ndx", "file_name", KeyType::kCharacter, 12, false);
    for (size_t i = 0; i < keys.size(); ++i) b.Add(keys[i], static_cast<int32_t>(i + 1));
    EXPECT_TRUE(b.Finish().IsIOError());
    env.FailWriteAfter(-1);
  }
  struct Bad {
    KeyType type;
    int key_length;
    std::string key, expr;
  };
  for (const Bad& bad : {Bad{KeyType::kCharacter, 0, "A", "x"}, Bad{KeyType::kCharacter, 245, "A", "x"},
                         Bad{KeyType::kNumeric, 4, "1234", "x"}, Bad{KeyType::kNumeric, 8, "123", "x"},
                         Bad{KeyType::kCharacter, 10, "A", std::string(488, 'x')}}) {
    NdxBuilder b(&env, "b.ndx", bad.expr, bad.type, bad.key_length, false);
    b.Add(bad.key, 1);
    Status s = b.Finish();
    EXPECT_EQ(s.code(), Status::Code::kInvalid) << s.ToString();
  }
  EXPECT_TRUE(env.bytes("b.ndx") == old);
  EXPECT_FALSE(env.has("b.ndx.tmp"));
}

// The progress of sorting and writing: rising, often enough to move a bar
// steadily, at 1 once the file is complete and before it replaces the old
// one; a callback that says stop leaves the old index and no temporary file.
TEST(NdxBuilder, ProgressCoversSortingAndWritingAndCanStopTheBuild) {
  MemEnv env;
  const std::string old = Build(&env, KeyType::kCharacter, 12, {"OLD"});
  std::vector<std::string> keys;
  for (int i = 0; i < 100000; ++i) keys.push_back(EncodeCharKey("K" + std::to_string(i * 7919 % 100000), 12));
  std::vector<double> seen;
  bool replaced_at_one = true;
  {
    NdxBuilder b(&env, "b.ndx", "file_name", KeyType::kCharacter, 12, false);
    for (size_t i = 0; i < keys.size(); ++i) b.Add(keys[i], static_cast<int32_t>(i + 1));
    b.SetProgress([&](double done) {
      seen.push_back(done);
      if (done == 1.0) replaced_at_one = env.bytes("b.ndx") != old;
      return true;
    });
    ASSERT_TRUE(b.Finish().ok());
  }
  ASSERT_GE(seen.size(), 10u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_GT(seen.front(), 0.0);
  EXPECT_EQ(seen.back(), 1.0);
  EXPECT_FALSE(replaced_at_one);  // the bar is full before the box can close
  double widest = 0;
  for (size_t i = 1; i < seen.size(); ++i) widest = std::max(widest, seen[i] - seen[i - 1]);
  EXPECT_LE(widest, 0.45);  // no phase jumps over more than the sort's share
  EXPECT_EQ(Walk(&env).size(), keys.size());

  const std::string built = env.bytes("b.ndx");
  for (double stop_at : {0.0, 0.3, 0.9}) {
    SCOPED_TRACE(stop_at);
    NdxBuilder b(&env, "b.ndx", "file_name", KeyType::kCharacter, 12, false);
    for (size_t i = 0; i < 1000; ++i) b.Add(keys[i], static_cast<int32_t>(i + 1));
    b.SetProgress([&](double done) { return done <= stop_at; });
    EXPECT_EQ(b.Finish().code(), Status::Code::kInvalid);
    EXPECT_TRUE(env.bytes("b.ndx") == built);
    EXPECT_FALSE(env.has("b.ndx.tmp"));
  }
}

// The same keys built in memory and in runs of a tiny budget (16 keys a
// run, and a few hundred): the same bytes, for every kind of key, equal keys
// (kept in record order across runs), the same entry added twice (in two
// runs), a unique index, keys added out of record order, and the edges: no
// key, one, exactly one buffer full and one more. The file of runs is never
// seen under a name, during the build or after it.
TEST(NdxBuilder, SortedInRunsTheIndexIsByteForByteTheSame) {
  struct Case {
    const char* what;
    KeyType type;
    int key_length, keys;
    bool scrambled, unique;
    int distinct;  // key values (0: all different; -1: random bytes)
  };
  const Case cases[] = {
      {"farea-like, equal keys", KeyType::kCharacter, 17, 5000, false, false, 40},
      {"scrambled, an entry twice", KeyType::kCharacter, 12, 3000, true, false, 0},
      {"unique scrambled", KeyType::kCharacter, 12, 3000, true, true, 300},
      {"widest keys", KeyType::kCharacter, 244, 500, true, false, 50},
      {"random bytes: runs merged on whole items", KeyType::kCharacter, 16, 3000, false, false, -1},
      {"numbers", KeyType::kNumeric, 8, 4000, true, false, 100},
      {"unique numbers in order", KeyType::kNumeric, 8, 4000, false, true, 100},
      {"empty", KeyType::kCharacter, 12, 0, false, false, 0},
      {"one key", KeyType::kCharacter, 12, 1, false, false, 0},
      {"one buffer full", KeyType::kCharacter, 12, 16, true, false, 4},
      {"one buffer full and one more", KeyType::kCharacter, 12, 17, true, false, 4},
  };
  std::mt19937 rng(25);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::pair<std::string, int32_t>> adds;
    for (int i = 0; i < c.keys; ++i) {
      const unsigned v = c.distinct > 0 ? static_cast<unsigned>(rng() % c.distinct) : static_cast<unsigned>(i * 7919);
      std::string key = c.type == KeyType::kNumeric ? EncodeNumberKey(static_cast<double>(v) - 50.5)
                                                    : "K" + std::to_string(v) + std::string(v % 3, '\xe1');
      if (c.distinct < 0) {
        key.clear();
        for (int j = 0; j < c.key_length; ++j) key.push_back(static_cast<char>(rng()));
      }
      adds.emplace_back(key, i + 1);
    }
    if (c.scrambled) {
      std::shuffle(adds.begin(), adds.end(), rng);
      if (!adds.empty()) adds.push_back(adds.front());  // the same entry again, in another run
    }
    auto build = [&](size_t budget, bool reserve) {
      MemEnv env;
      NdxBuilder b(&env, "b.ndx", "k", c.type, c.key_length, c.unique);
      if (budget > 0) b.SetMemoryBudget(budget);
      if (reserve) b.Reserve(adds.size());
      for (const auto& [key, recno] : adds) b.Add(key, recno);
      EXPECT_FALSE(env.has("b.ndx.tmp"));
      const Status s = b.Finish();
      EXPECT_TRUE(s.ok()) << s.ToString();
      EXPECT_FALSE(env.has("b.ndx.tmp"));
      return env.bytes("b.ndx");
    };
    const std::string in_memory = build(0, true);
    ASSERT_GE(in_memory.size(), 1024u);
    EXPECT_TRUE(build(1, true) == in_memory) << "16 keys a run";
    EXPECT_TRUE(build(1, false) == in_memory) << "16 keys a run, no Reserve";
    EXPECT_TRUE(build(20000, false) == in_memory) << "a few hundred keys a run";
    // Bits squeezed a stretch at a time rather than a word at a time.
    BitSqueeze::AllowBitDeposit(false);
    EXPECT_TRUE(build(0, true) == in_memory) << "in memory, by stretches";
    EXPECT_TRUE(build(1, true) == in_memory) << "16 keys a run, by stretches";
    BitSqueeze::AllowBitDeposit(true);
  }
}

// A FileSystem over a MemEnv whose random files can be made to read short or
// fail, and whose removals can fail.
class FaultyFs final : public FileSystem {
 public:
  explicit FaultyFs(MemEnv* env) : env_(env) {}
  int reads_left = -1;  // reads that succeed before one comes back short; -1: all
  bool fail_remove = false;

  bool FileExists(std::string_view name) override { return env_->FileExists(name); }
  Status OpenRandom(std::string_view name, bool writable, std::unique_ptr<RandomFile>* out) override {
    QV_RETURN_IF_ERROR(env_->OpenRandom(name, writable, out));
    *out = std::make_unique<File>(this, std::move(*out));
    return Status::OK();
  }
  Status CreateRandom(std::string_view name, std::unique_ptr<RandomFile>* out) override {
    QV_RETURN_IF_ERROR(env_->CreateRandom(name, out));
    *out = std::make_unique<File>(this, std::move(*out));
    return Status::OK();
  }
  Status RenameFile(std::string_view from, std::string_view to) override { return env_->RenameFile(from, to); }
  Status RemoveFile(std::string_view name) override {
    if (fail_remove) return Status::IOError(std::string(name) + ": remove refused");
    return env_->RemoveFile(name);
  }

 private:
  class File final : public RandomFile {
   public:
    File(FaultyFs* fs, std::unique_ptr<RandomFile> f) : fs_(fs), f_(std::move(f)) {}
    Status ReadAt(uint64_t offset, size_t n, char* buf, size_t* got) override {
      if (fs_->reads_left == 0) {
        *got = 0;
        return Status::OK();
      }
      if (fs_->reads_left > 0) --fs_->reads_left;
      return f_->ReadAt(offset, n, buf, got);
    }
    Status WriteAt(uint64_t offset, const char* buf, size_t n) override { return f_->WriteAt(offset, buf, n); }
    Status Size(uint64_t* size) override { return f_->Size(size); }
    Status Truncate(uint64_t size) override { return f_->Truncate(size); }
    Status Sync() override { return f_->Sync(); }
    Status Close() override { return f_->Close(); }
    const std::string& name() const override { return f_->name(); }

   private:
    FaultyFs* fs_;
    std::unique_ptr<RandomFile> f_;
  };
  MemEnv* env_;
};

// A run that cannot be written or read back, or a file of runs that cannot
// be unlinked (so that the index might be written over it), fails the
// build: the old index stays and no temporary file is left.
TEST(NdxBuilder, FailuresOfTheRunsLeaveTheOldIndex) {
  MemEnv env;
  const std::string old = Build(&env, KeyType::kCharacter, 12, {"OLD"});
  auto build = [&](FileSystem* fs) {
    NdxBuilder b(fs, "b.ndx", "file_name", KeyType::kCharacter, 12, false);
    b.SetMemoryBudget(1);
    for (int i = 0; i < 1000; ++i) b.Add(EncodeCharKey("K" + std::to_string(i * 37 % 1000), 12), i + 1);
    return b.Finish();
  };
  for (int writes : {0, 1, 30, 62}) {
    SCOPED_TRACE("writes " + std::to_string(writes));
    env.FailWriteAfter(writes);
    EXPECT_TRUE(build(&env).IsIOError());
    env.FailWriteAfter(-1);
    EXPECT_TRUE(env.bytes("b.ndx") == old);
    EXPECT_FALSE(env.has("b.ndx.tmp"));
  }
  FaultyFs faulty(&env);
  for (int reads : {0, 1, 40}) {
    SCOPED_TRACE("reads " + std::to_string(reads));
    faulty.reads_left = reads;
    EXPECT_TRUE(build(&faulty).IsIOError());
    EXPECT_TRUE(env.bytes("b.ndx") == old);
    EXPECT_FALSE(env.has("b.ndx.tmp"));
  }
  faulty.reads_left = -1;
  faulty.fail_remove = true;
  EXPECT_TRUE(build(&faulty).IsIOError());
  EXPECT_TRUE(env.bytes("b.ndx") == old);
  faulty.fail_remove = false;
  ASSERT_TRUE(build(&faulty).ok());
  EXPECT_EQ(Walk(&env).size(), 1000u);
}

}  // namespace
}  // namespace quorvel::runtime::ndx
