// The NDX B-tree against a model: one harness over (key type x key length x
// number of keys), with tiny caches and long keys to force splits, evictions
// and deep trees; many inserts, deletes and duplicates, seeks and walks in
// both directions interleaved, and reopening to see what reached the file.
// An independent reader of the raw pages checks the properties other readers
// rely on (key bounds of interior pages, no single-pointer pages, no empty
// leaves but the root).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "basics/coding.h"
#include "ndx/ndx.h"
#include "ndx/ndx_verify.h"
#include "platform/mem_env.h"

namespace quorvel::runtime::ndx {
namespace {


uint32_t U32(const std::string& b, size_t off) { return GetU32(b.data() + off); }
uint16_t U16(const std::string& b, size_t off) { return GetU16(b.data() + off); }

// Reads an index file straight from its bytes and checks its shape; returns
// the (key, recno) pairs in tree order.
struct RawTree {
  const std::string& b;
  int key_length, group, max_keys;
  bool numeric;
  std::vector<std::pair<std::string, uint32_t>> entries;

  explicit RawTree(const std::string& bytes) : b(bytes) {
    key_length = U16(b, 12);
    max_keys = U16(b, 14);
    numeric = U16(b, 16) == 1;
    group = U16(b, 18);
  }
  int Cmp(const std::string& x, const std::string& y) const {
    if (!numeric) return x.compare(y) < 0 ? -1 : (x == y ? 0 : 1);
    double a = DecodeNumberKey(x), c = DecodeNumberKey(y);
    return a < c ? -1 : (a > c ? 1 : 0);
  }
  std::string Key(size_t page, int i) const { return b.substr(page * 512 + 4 + i * group + 8, key_length); }
  // Walks page; lo/hi bound its keys (hi inclusive, lo inclusive for duplicates).
  void Walk(uint32_t page, bool root, const std::string* lo, const std::string* hi) {
    ASSERT_LT(page * 512 + 511, b.size());
    uint32_t n = U32(b, page * 512);
    ASSERT_LE(n, static_cast<uint32_t>(max_keys)) << "page " << page;
    bool leaf = U32(b, page * 512 + 4) == 0;
    if (leaf) {
      if (!root) {
        EXPECT_GT(n, 0u) << "empty leaf " << page;
      }
      for (uint32_t i = 0; i < n; ++i) {
        std::string k = Key(page, i);
        if (lo) {
          EXPECT_GE(Cmp(k, *lo), 0) << "page " << page;
        }
        if (hi) {
          EXPECT_LE(Cmp(k, *hi), 0) << "page " << page;
        }
        entries.emplace_back(k, U32(b, page * 512 + 4 + i * group + 4));
      }
      return;
    }
    EXPECT_GT(n, 0u) << "interior page " << page << " with a single pointer";
    for (uint32_t i = 0; i <= n; ++i) {
      uint32_t child = U32(b, page * 512 + 4 + i * group);
      ASSERT_NE(child, 0u);
      std::string ki = i < n ? Key(page, i) : std::string();
      std::string kp = i > 0 ? Key(page, i - 1) : std::string();
      if (i < n && hi) {
        EXPECT_LE(Cmp(ki, *hi), 0) << "page " << page;
      }
      if (i < n) {
        EXPECT_EQ(U32(b, page * 512 + 4 + i * group + 4), 0u);
      }
      Walk(child, false, i > 0 ? &kp : lo, i < n ? &ki : hi);
    }
  }
};

std::vector<std::pair<std::string, uint32_t>> CheckRaw(const std::string& bytes) {
  RawTree t(bytes);
  EXPECT_EQ(U32(bytes, 4) * 512u, bytes.size());
  t.Walk(U32(bytes, 0), true, nullptr, nullptr);
  return t.entries;
}

struct Case {
  KeyType type;
  int key_length;
  int keys;
  bool unique;
};

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  const Case& c = info.param;
  return std::string(c.type == KeyType::kNumeric ? "num" : "char") + std::to_string(c.key_length) + "_" +
         std::to_string(c.keys) + (c.unique ? "_unique" : "");
}

// (key bytes, recno) ordered as the index orders them.
struct EntryLess {
  bool numeric;
  bool operator()(const std::pair<std::string, int32_t>& a, const std::pair<std::string, int32_t>& b) const {
    if (numeric) {
      double x = DecodeNumberKey(a.first), y = DecodeNumberKey(b.first);
      if (x != y) return x < y;
    } else if (a.first != b.first) {
      return a.first < b.first;
    }
    return a.second < b.second;
  }
};
using Model = std::set<std::pair<std::string, int32_t>, EntryLess>;

class TreeModelTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    c_ = GetParam();
    model_ = Model(EntryLess{c_.type == KeyType::kNumeric});
  }

  // Few distinct keys so duplicates are common; bytes above 0x7f and below
  // the blank test the unsigned order.
  std::string RandomKey() {
    if (c_.type == KeyType::kNumeric) {
      static const double kValues[] = {-1e300, -2.5, -0.0, 0.0, 1, 2.5, 3, 1e15};
      int pick = rng_() % 12;
      return EncodeNumberKey(pick < 8 ? kValues[pick] : static_cast<double>(rng_() % 50) - 10);
    }
    static const char kBytes[] = {'A', 'B', ' ', '\x01', '\xe9', 'z'};
    int len = rng_() % (std::min(c_.key_length, 4) + 1);
    std::string k;
    for (int i = 0; i < len; ++i) k += kBytes[rng_() % 6];
    if (c_.key_length > 4 && rng_() % 3 == 0) k += std::to_string(rng_() % 1000);
    return EncodeCharKey(k, c_.key_length);
  }

  bool ModelHasKey(const std::string& k) const {
    auto it = model_.lower_bound({k, 0});
    return it != model_.end() && !model_.key_comp()({k, 0}, {it->first, 0}) && !model_.key_comp()({it->first, 0}, {k, 0});
  }

  void ModelInsert(const std::string& k, int32_t r) {
    if (c_.unique && ModelHasKey(k)) return;
    model_.insert({k, r});
  }

  std::vector<int32_t> ModelOrder() const {
    std::vector<int32_t> v;
    for (auto& e : model_) v.push_back(e.second);
    return v;
  }

  void Reopen(int cache_pages = 8) {
    if (ndx_) {
      ASSERT_TRUE(ndx_->Close().ok());
    }
    ndx_.reset();
    Status s = NdxFile::Open(&env_, "t.ndx", cache_pages, &ndx_);
    ASSERT_TRUE(s.ok()) << s.ToString();
  }

  void CheckWalks() {
    std::vector<int32_t> want = ModelOrder();
    std::vector<int32_t> fwd, back;
    int32_t r;
    ASSERT_TRUE(ndx_->First(&r).ok());
    while (r != 0) {
      fwd.push_back(r);
      Status s = ndx_->Next(&r);
      ASSERT_TRUE(s.ok()) << s.ToString();
    }
    ASSERT_TRUE(ndx_->Last(&r).ok());
    while (r != 0) {
      back.insert(back.begin(), r);
      Status s = ndx_->Prev(&r);
      ASSERT_TRUE(s.ok()) << s.ToString();
    }
    EXPECT_EQ(fwd, want);
    EXPECT_EQ(back, want);
  }

  void ExpectRawOrder() {
    std::vector<int32_t> raw_order;
    for (auto& e : CheckRaw(env_.bytes("t.ndx"))) raw_order.push_back(static_cast<int32_t>(e.second));
    EXPECT_EQ(raw_order, ModelOrder());
  }

  void CheckSeek(const std::string& raw) {
    bool found;
    int32_t r;
    Status s = ndx_->Seek(raw, &found, &r);
    ASSERT_TRUE(s.ok()) << s.ToString();
    std::string probe;
    auto it = model_.begin();
    bool want_found = false;
    if (c_.type == KeyType::kNumeric) {
      double v = DecodeNumberKey(raw);
      while (it != model_.end() && DecodeNumberKey(it->first) < v) ++it;
      want_found = it != model_.end() && DecodeNumberKey(it->first) == v;
    } else {
      std::string p = raw.substr(0, c_.key_length);
      while (it != model_.end() && it->first.compare(0, p.size(), p) < 0) ++it;
      want_found = it != model_.end() && it->first.compare(0, p.size(), p) == 0;
    }
    EXPECT_EQ(found, want_found);
    EXPECT_EQ(r, it == model_.end() ? 0 : it->second);
    if (it == model_.end()) return;
    // The walk goes on from there in both directions.
    auto next = std::next(it);
    ASSERT_TRUE(ndx_->Next(&r).ok());
    EXPECT_EQ(r, next == model_.end() ? 0 : next->second);
    ASSERT_TRUE(ndx_->Seek(raw, &found, &r).ok());
    ASSERT_TRUE(ndx_->Prev(&r).ok());
    EXPECT_EQ(r, it == model_.begin() ? 0 : std::prev(it)->second);
  }

  Case c_;
  MemEnv env_;
  std::mt19937 rng_{12345};
  Model model_{EntryLess{false}};
  std::unique_ptr<NdxFile> ndx_;
};

TEST_P(TreeModelTest, MatchesModelThroughBuildInsertsDeletesAndSeeks) {
  // Half the keys come from a bulk build, in scrambled record order.
  int32_t next_recno = 1;
  {
    NdxBuilder b(&env_, "t.ndx", "KEYEXPR", c_.type, c_.key_length, c_.unique);
    std::vector<std::pair<std::string, int32_t>> initial;
    for (int i = 0; i < c_.keys / 2; ++i) initial.push_back({RandomKey(), next_recno++});
    std::shuffle(initial.begin(), initial.end(), rng_);
    for (auto& [k, r] : initial) b.Add(k, r);
    // The unique build keeps the lowest record number of each key.
    std::sort(initial.begin(), initial.end(), [](auto& x, auto& y) { return x.second < y.second; });
    for (auto& [k, r] : initial) ModelInsert(k, r);
    Status s = b.Finish();
    ASSERT_TRUE(s.ok()) << s.ToString();
  }
  EXPECT_EQ(CheckRaw(env_.bytes("t.ndx")).size(), model_.size());
  Reopen();
  EXPECT_EQ(ndx_->key_expression(), "KEYEXPR");
  EXPECT_EQ(ndx_->unique(), c_.unique);
  CheckWalks();

  // Then a random mix; records come in scrambled order so duplicates land
  // both before and after existing ones.
  std::vector<int32_t> recnos(c_.keys);
  for (auto& r : recnos) r = next_recno++;
  std::shuffle(recnos.begin(), recnos.end(), rng_);
  size_t used = 0;
  int ops = c_.keys * 2;
  for (int op = 0; op < ops; ++op) {
    int what = rng_() % 10;
    if (what < 5 && used < recnos.size()) {
      std::string k = RandomKey();
      int32_t r = recnos[used++];
      Status s = ndx_->Insert(k, r);
      ASSERT_TRUE(s.ok()) << s.ToString();
      ModelInsert(k, r);
    } else if (what < 8 && !model_.empty()) {
      auto it = std::next(model_.begin(), rng_() % model_.size());
      Status s = ndx_->Delete(it->first, it->second);
      ASSERT_TRUE(s.ok()) << s.ToString();
      model_.erase(it);
    } else if (what == 8) {
      std::string k = RandomKey();
      if (c_.type == KeyType::kCharacter) k = k.substr(0, rng_() % (c_.key_length + 3));
      bool full = c_.type == KeyType::kCharacter && k.size() == static_cast<size_t>(c_.key_length);
      CheckSeek(full ? k + "overlong" : k);
    } else {
      // A change while walking (an insert, or a delete of some entry or of
      // the one the cursor is on): the walk goes on, either way, from the
      // entry it was on.
      if (model_.empty()) continue;
      auto it = std::next(model_.begin(), rng_() % model_.size());
      bool found;
      ASSERT_TRUE(ndx_->SeekEntry(it->first, it->second, &found).ok());
      ASSERT_TRUE(found);
      auto here = *it;
      const int change = rng_() % 3;
      if (change == 0 && used < recnos.size()) {
        std::string k = RandomKey();
        int32_t r = recnos[used++];
        ASSERT_TRUE(ndx_->Insert(k, r).ok());
        ModelInsert(k, r);
      } else if (change > 0) {
        auto gone = change == 1 ? it : std::next(model_.begin(), rng_() % model_.size());
        ASSERT_TRUE(ndx_->Delete(gone->first, gone->second).ok());
        model_.erase(gone);
      }
      const bool forward = rng_() % 2 == 0;
      int32_t r;
      ASSERT_TRUE((forward ? ndx_->Next(&r) : ndx_->Prev(&r)).ok());
      auto nx = model_.upper_bound(here);
      if (!forward) {
        nx = model_.lower_bound(here);
        nx = nx == model_.begin() ? model_.end() : std::prev(nx);
      }
      EXPECT_EQ(r, nx == model_.end() ? 0 : nx->second);
      // (Numeric keys: -0 and 0 are one key in two spellings.)
      if (nx != model_.end() && c_.type == KeyType::kCharacter) {
        EXPECT_EQ(ndx_->current_key(), nx->first);
      }
    }
    if (op % 97 == 0) {
      bool found;
      if (!model_.empty()) {
        auto it = std::next(model_.begin(), rng_() % model_.size());
        ASSERT_TRUE(ndx_->SeekEntry(it->first, it->second, &found).ok());
        EXPECT_TRUE(found);
      }
      ASSERT_TRUE(ndx_->SeekEntry(RandomKey(), 0x7fffffff, &found).ok());
      EXPECT_FALSE(found);
      EXPECT_TRUE(ndx_->Delete(RandomKey(), 0x7ffffffe).IsNotFound());
    }
    if (op % 500 == 499) {
      CheckWalks();
      ASSERT_TRUE(ndx_->Close().ok());
      ndx_.reset();
      ExpectRawOrder();
      Reopen(op % 1000 == 999 ? 8 : 300);
    }
  }
  CheckWalks();
  ASSERT_TRUE(ndx_->Close().ok());
  ndx_.reset();
  ExpectRawOrder();

  // Deleting everything leaves a valid empty index.
  Reopen();
  std::vector<std::pair<std::string, int32_t>> all(model_.begin(), model_.end());
  std::shuffle(all.begin(), all.end(), rng_);
  for (size_t i = 0; i < all.size(); ++i) {
    ASSERT_TRUE(ndx_->Delete(all[i].first, all[i].second).ok());
    model_.erase(all[i]);
    if (i == all.size() / 2 || i == all.size() * 7 / 8) {
      CheckWalks();
      ASSERT_TRUE(ndx_->Close().ok());
      ndx_.reset();
      ExpectRawOrder();
      Reopen();
    }
  }
  CheckWalks();
  bool found;
  int32_t r;
  std::string any = c_.type == KeyType::kNumeric ? EncodeNumberKey(0) : "";
  ASSERT_TRUE(ndx_->Seek(any, &found, &r).ok());
  EXPECT_FALSE(found);
  EXPECT_EQ(r, 0);
  ASSERT_TRUE(ndx_->Close().ok());
  ndx_.reset();
  CheckRaw(env_.bytes("t.ndx"));
}

INSTANTIATE_TEST_SUITE_P(Shapes, TreeModelTest,
                         ::testing::Values(Case{KeyType::kCharacter, 1, 600, false},
                                           Case{KeyType::kCharacter, 3, 2000, false},
                                           Case{KeyType::kCharacter, 12, 2000, false},
                                           Case{KeyType::kCharacter, 17, 3000, false},
                                           Case{KeyType::kCharacter, 17, 1500, true},
                                           Case{KeyType::kCharacter, 100, 800, false},
                                           Case{KeyType::kCharacter, 244, 600, false},
                                           Case{KeyType::kNumeric, 8, 0, false},
                                           Case{KeyType::kNumeric, 8, 3, false},
                                           Case{KeyType::kNumeric, 8, 3000, false},
                                           Case{KeyType::kNumeric, 8, 1000, true}),
                         CaseName);

// How many pages an open index keeps (decoded, and as read from the file)
// changes when pages are read and written, never what the file holds: the
// same changes through stores from two pages (every block read one page,
// every change written when the next page comes) to the whole file give
// the same bytes, at a Flush and at the end.
TEST(NdxStore, StoreSizeChangesNoByteOfTheFile) {
  MemEnv built;
  {
    NdxBuilder b(&built, "t.ndx", "FILE_NAME", KeyType::kCharacter, 12, false);
    for (int i = 1; i <= 4000; ++i) b.Add("K" + std::to_string(100000 + (i * 7919) % 4000), i);
    ASSERT_TRUE(b.Finish().ok());
  }
  struct Sizes {
    int cache, store;
  };
  std::vector<std::string> flushed, closed;
  std::vector<int> entries;
  for (Sizes z : {Sizes{8, 2}, Sizes{8, 3}, Sizes{8, 40}, Sizes{8, 1 << 20}, Sizes{NdxFile::kDefaultCachePages, NdxFile::kDefaultStorePages}}) {
    SCOPED_TRACE(std::to_string(z.cache) + " / " + std::to_string(z.store));
    MemEnv env;
    env.bytes("t.ndx") = built.bytes("t.ndx");
    std::unique_ptr<NdxFile> ix;
    ASSERT_TRUE(NdxFile::Open(&env, "t.ndx", z.cache, z.store, &ix).ok());
    std::mt19937 rng(7);
    int32_t next = 4001;
    int n_entries = 4000;
    for (int op = 0; op < 6000; ++op) {
      const std::string k = "K" + std::to_string(100000 + rng() % 6000);
      if (op % 5 == 4) {
        // A walk of a few entries from a seek in between, as a list would.
        bool found;
        int32_t r;
        ASSERT_TRUE(ix->Seek(k, &found, &r).ok());
        for (int n = 0; n < 30 && r != 0; ++n) ASSERT_TRUE(ix->Next(&r).ok());
        if (r != 0) {
          ASSERT_TRUE(ix->Delete(std::string(ix->current_key()), r).ok());
          --n_entries;
        }
      } else {
        ASSERT_TRUE(ix->Insert(k, next++).ok());
        ++n_entries;
      }
      if (op == 3000) {
        ASSERT_TRUE(ix->Flush().ok());
        flushed.push_back(env.bytes("t.ndx"));
      }
    }
    ASSERT_TRUE(ix->Close().ok());
    closed.push_back(env.bytes("t.ndx"));
    EXPECT_EQ(flushed.back(), flushed.front());
    EXPECT_EQ(closed.back(), closed.front());
    EXPECT_EQ(CheckRaw(closed.back()).size(), static_cast<size_t>(n_entries));
  }
}

// A store past its first 2 MB grows in 2 MB blocks: an index of some
// 6,500 pages changed at random through a store that holds it whole writes
// the bytes a small store writes, and a damaged page that lands in the
// blocks beyond the first 2 MB is still found before it is used.
TEST(NdxStore, LargeStoreWritesTheSameBytesAndFindsDamage) {
  MemEnv built;
  constexpr int kKeys = 150000;
  auto key = [](int i) {
    char k[16];
    std::snprintf(k, sizeof k, "K%07d", i * 2);
    return std::string(k);
  };
  {
    NdxBuilder b(&built, "t.ndx", "FILE_NAME", KeyType::kCharacter, 10, false);
    for (int i = 0; i < kKeys; ++i) b.Add(key(i), i + 1);
    ASSERT_TRUE(b.Finish().ok());
  }
  const std::string& good = built.bytes("t.ndx");
  ASSERT_GT(good.size() / 512, 6000u);
  std::vector<std::string> closed;
  for (int store : {64, 1 << 16}) {
    MemEnv env;
    env.bytes("t.ndx") = good;
    std::unique_ptr<NdxFile> ix;
    ASSERT_TRUE(NdxFile::Open(&env, "t.ndx", 8, store, &ix).ok());
    std::mt19937 rng(11);
    for (int i = 0; i < 5000; ++i) {
      char k[16];
      std::snprintf(k, sizeof k, "K%07d", static_cast<int>(rng() % (kKeys * 2)) | 1);
      ASSERT_TRUE(ix->Insert(k, kKeys + i + 1).ok());
    }
    ASSERT_TRUE(ix->Close().ok());
    closed.push_back(env.bytes("t.ndx"));
  }
  EXPECT_EQ(closed[0], closed[1]);
  EXPECT_EQ(CheckRaw(closed[1]).size(), static_cast<size_t>(kKeys + 5000));

  // The first leaf, sought last in a walk from the top down, is read long
  // after the store has passed its first 2 MB.
  std::string bad = good;
  const uint32_t first_leaf = 1;
  ASSERT_EQ(U32(bad, first_leaf * 512 + 4), 0u);              // a leaf
  PutU32(bad.data() + first_leaf * 512 + 4 + 20 * 3 + 4, 0);  // entry 3 without a record number
  MemEnv env;
  env.bytes("t.ndx") = bad;
  std::unique_ptr<NdxFile> ix;
  ASSERT_TRUE(NdxFile::Open(&env, "t.ndx", 8, 1 << 16, &ix).ok());
  bool found;
  int32_t r;
  for (int i = kKeys - 1; i >= 100; i -= 20) ASSERT_TRUE(ix->Seek(key(i), &found, &r).ok()) << i;
  const Status s = ix->Seek(key(0), &found, &r);
  EXPECT_TRUE(s.IsCorruption()) << s.ToString();
  EXPECT_NE(s.message().find("page 1: record number 0 in entry 3"), std::string::npos)
      << s.message();
  EXPECT_TRUE(ix->Close().ok());
  EXPECT_EQ(env.bytes("t.ndx"), bad);
}

// The whole-file check through an index's own store: on a sound file that
// fits the store its pages stay there, so the changes that follow read
// nothing more and write the bytes they write without the check; a file
// larger than the store is checked all the same; a damaged page is found
// (and found again when a change reaches it: it is not taken as checked).
TEST(NdxStore, CheckThroughTheStoreKeepsItsPagesAndChangesNoByte) {
  MemEnv built;
  auto key = [](int i) {
    char k[16];
    std::snprintf(k, sizeof k, "K%07d", i);
    return std::string(k);
  };
  constexpr int kKeys = 20000;
  {
    NdxBuilder b(&built, "t.ndx", "FILE_NAME", KeyType::kCharacter, 10, false);
    for (int i = 0; i < kKeys; ++i) b.Add(key(i * 2), i + 1);
    ASSERT_TRUE(b.Finish().ok());
  }
  const std::string good = built.bytes("t.ndx");
  auto note = [](std::vector<std::string>* lines) {
    return [lines](std::string_view, const std::string& line) { lines->push_back(line); };
  };
  std::vector<std::string> closed;
  for (const int store : {1 << 12, 64}) {
    for (const bool check : {false, true}) {
      SCOPED_TRACE(std::to_string(store) + (check ? " checked" : ""));
      MemEnv env;
      env.bytes("t.ndx") = good;
      std::unique_ptr<NdxFile> ix;
      ASSERT_TRUE(NdxFile::Open(&env, "t.ndx", 8, store, &ix).ok());
      uint64_t reads = ix->stats().page_reads;
      if (check) {
        std::vector<std::string> lines;
        NdxVerifyResult r;
        ASSERT_TRUE(ix->Verify(note(&lines), &r).ok());
        EXPECT_TRUE(lines.empty()) << lines.front();
        EXPECT_EQ(r.entries, static_cast<uint64_t>(kKeys));
        // A file larger than the store is read past it.
        if (store == 64) {
          EXPECT_EQ(ix->stats().page_reads, reads);
        }
        reads = ix->stats().page_reads;
      }
      std::mt19937 rng(5);
      for (int i = 0; i < 3000; ++i)
        ASSERT_TRUE(ix->Insert(key(static_cast<int>(rng() % kKeys) * 2 + 1), kKeys + i + 1).ok());
      if (check && store == 1 << 12) {
        EXPECT_EQ(ix->stats().page_reads, reads);
      }
      ASSERT_TRUE(ix->Close().ok());
      closed.push_back(env.bytes("t.ndx"));
      EXPECT_EQ(closed.back(), closed.front());
    }
  }

  // A leaf in the middle of the file, entry 5 without a record number.
  std::string bad = good;
  uint32_t leaf = U32(bad, 4) / 2;
  while (U32(bad, leaf * 512 + 4) != 0) ++leaf;
  PutU32(bad.data() + leaf * 512 + 4 + 20 * 5 + 4, 0);
  MemEnv env;
  env.bytes("t.ndx") = bad;
  std::unique_ptr<NdxFile> ix;
  ASSERT_TRUE(NdxFile::Open(&env, "t.ndx", 8, 1 << 12, &ix).ok());
  std::vector<std::string> lines;
  NdxVerifyResult r;
  ASSERT_TRUE(ix->Verify(note(&lines), &r).ok());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("page " + std::to_string(leaf) + ": record number 0 in entry 5"),
            std::string::npos)
      << lines[0];
  bool found;
  int32_t recno;
  std::string first_key(bad.data() + leaf * 512 + 4 + 8, 10);
  const Status s = ix->Seek(first_key, &found, &recno);
  EXPECT_TRUE(s.IsCorruption()) << s.ToString();
  EXPECT_TRUE(ix->Close().ok());
  EXPECT_EQ(env.bytes("t.ndx"), bad);
}

// A leaf without a frame takes a new entry in place in the page store;
// the bytes are still those a leaf decoded and encoded whole gets, unused
// bytes zero, even where another writer left bytes there.
TEST(NdxStore, LeafChangedInPlaceWritesTheBytesOfAWholeEncode) {
  MemEnv built;
  {
    NdxBuilder b(&built, "t.ndx", "FILE_NAME", KeyType::kCharacter, 10, false);
    for (int i = 1; i <= 3000; ++i) b.Add("K" + std::to_string(100000 + i * 2), i);
    ASSERT_TRUE(b.Finish().ok());
  }
  // Bytes after each key (group 20, key 10: two) and after the last
  // entry of every leaf, as another writer might leave them.
  std::string peer = built.bytes("t.ndx");
  const uint32_t pages = U32(peer, 4);
  for (uint32_t p = 1; p < pages; ++p) {
    char* page = peer.data() + p * 512;
    if (GetU32(page + 4) != 0) continue;  // interior
    const uint32_t n = GetU32(page);
    for (uint32_t i = 0; i < n; ++i) std::memset(page + 4 + i * 20 + 18, 0x5a, 2);
    std::memset(page + 4 + n * 20, 0xa5, 512 - 4 - n * 20);
  }
  std::vector<std::string> closed;
  for (int cache : {8, 4096}) {
    MemEnv env;
    env.bytes("t.ndx") = peer;
    std::unique_ptr<NdxFile> ix;
    ASSERT_TRUE(NdxFile::Open(&env, "t.ndx", cache, 1 << 12, &ix).ok());
    std::mt19937 rng(3);
    // Fewer new keys than leaves: most leaves take one (a full one splits,
    // and a split writes its pages whole).
    for (int i = 0; i < 60; ++i) {
      ASSERT_TRUE(ix->Insert("K" + std::to_string(100001 + rng() % 6000 / 2 * 2), 3001 + i).ok());
    }
    ASSERT_TRUE(ix->Close().ok());
    closed.push_back(env.bytes("t.ndx"));
  }
  EXPECT_EQ(closed[0], closed[1]);
  EXPECT_EQ(CheckRaw(closed[0]).size(), 3060u);
}

}  // namespace
}  // namespace quorvel::runtime::ndx
