// The bulk build's sort: word items against std::sort / std::stable_sort on
// skewed random inputs, through each way a range is distributed (in place,
// through scratch, least significant digit first, insertion), and the bit
// squeeze and packing that turn keys into items, and the merge of sorted
// runs.
#include "ndx/key_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace quorvel::runtime::ndx {
namespace {

using Item = std::vector<uint64_t>;

std::vector<Item> Split(const std::vector<uint64_t>& flat, int w) {
  std::vector<Item> out;
  for (size_t i = 0; i < flat.size(); i += w) out.emplace_back(flat.begin() + i, flat.begin() + i + w);
  return out;
}

// Items of w words whose bytes come from a small alphabet, with a long
// shared prefix in most, so every path of the sort is taken.
std::vector<uint64_t> SkewedItems(std::mt19937* rng, size_t n, int w, int alphabet) {
  std::vector<uint64_t> flat(n * w);
  for (size_t i = 0; i < n; ++i) {
    std::string bytes(w * 8, '\0');
    const bool shared = (*rng)() % 4 != 0;
    for (size_t b = 0; b < bytes.size(); ++b) {
      if (shared && b < bytes.size() / 2) {
        bytes[b] = static_cast<char>(0x80 + b);  // high bytes too
      } else {
        bytes[b] = static_cast<char>(0xf0 + (*rng)() % alphabet);
      }
    }
    PackBytes(bytes.data(), bytes.size(), &flat[i * w]);
  }
  return flat;
}

TEST(KeySort, SortsAsWordsCompareOnEveryPath) {
  struct Case {
    int words;
    size_t n;
    int alphabet;
    double scratch;  // share of n
  };
  const Case cases[] = {
      {1, 20, 3, 1},      {1, 5000, 2, 1},   {1, 5000, 16, 0},   {1, 5000, 16, 0.3},
      {2, 6000, 2, 1},    {2, 6000, 4, 0},   {2, 6000, 4, 0.1},  {3, 4000, 3, 1},
      {4, 3000, 5, 0.5},  {5, 3000, 2, 1},   {7, 2000, 3, 0},    {31, 800, 2, 1},
      {2, 2, 2, 1},       {3, 100000, 16, 0.05},
  };
  std::mt19937 rng(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.words) + " words, " + std::to_string(c.n) + " items, scratch " +
                 std::to_string(c.scratch));
    std::vector<uint64_t> flat = SkewedItems(&rng, c.n, c.words, c.alphabet);
    std::vector<Item> want = Split(flat, c.words);
    std::sort(want.begin(), want.end());
    const size_t scratch_items = static_cast<size_t>(c.n * c.scratch);
    std::vector<uint64_t> scratch(scratch_items * c.words);
    SortWordItems(flat.data(), c.n, c.words, scratch.data(), scratch_items);
    EXPECT_TRUE(Split(flat, c.words) == want);
  }
}

TEST(KeySort, PresortedTailKeepsInputOrderOfEqualHeads) {
  // Heads (the key) from a tiny alphabet, tails (a record number) rising in
  // input order: only the head bits are sorted, and equal heads must keep
  // their input order, on each path.
  struct Case {
    int words;
    int head_bits;
    double scratch;
  };
  std::mt19937 rng(9);
  for (const Case& c : {Case{1, 13, 1}, Case{1, 40, 1}, Case{1, 13, 0.2}, Case{2, 72, 1}, Case{2, 64, 0},
                        Case{3, 100, 0.5}}) {
    SCOPED_TRACE(std::to_string(c.words) + "/" + std::to_string(c.head_bits));
    const size_t n = 20000;
    std::vector<uint64_t> flat(n * c.words, 0);
    for (size_t i = 0; i < n; ++i) {
      uint64_t* it = &flat[i * c.words];
      // Head: a few random bits spread over head_bits; tail: i just after it.
      for (int b = 0; b < c.head_bits; b += 9) {
        if (rng() % 2) it[b / 64] |= uint64_t{1} << (63 - b % 64);
      }
      const int at = c.head_bits;  // 20 bits of i from bit `at` on
      for (int b = 0; b < 20; ++b) {
        if ((i >> (19 - b)) & 1) it[(at + b) / 64] |= uint64_t{1} << (63 - (at + b) % 64);
      }
    }
    std::vector<Item> want = Split(flat, c.words);
    std::stable_sort(want.begin(), want.end());  // tails differ: the same as a full sort
    const size_t scratch_items = static_cast<size_t>(n * c.scratch);
    std::vector<uint64_t> scratch(scratch_items * c.words);
    SortWordItems(flat.data(), n, c.words, scratch.data(), scratch_items, c.head_bits);
    EXPECT_TRUE(Split(flat, c.words) == want);
  }
}

TEST(KeySort, SqueezeKeepsOrderAndExpandsBack) {
  std::mt19937_64 rng(2);
  for (int w : {1, 2, 3, 6, 32}) {
    SCOPED_TRACE(w);
    // Fixed bits everywhere but in a few scattered stretches.
    std::vector<uint64_t> fixed(w), vary(w);
    for (int k = 0; k < w; ++k) {
      fixed[k] = rng();
      vary[k] = rng() & rng() & rng();
      if (w == 3 && k == 1) vary[k] = ~uint64_t{0};  // a whole word varies
    }
    const size_t n = 3000;
    std::vector<uint64_t> flat(n * w);
    std::vector<uint64_t> and_all(w, ~uint64_t{0}), or_all(w, 0);
    for (size_t i = 0; i < n; ++i) {
      for (int k = 0; k < w; ++k) {
        uint64_t& x = flat[i * w + k];
        x = (fixed[k] & ~vary[k]) | (rng() & vary[k]);
        and_all[k] &= x;
        or_all[k] |= x;
      }
    }
    // Both ways of squeezing give the same bits.
    BitSqueeze::AllowBitDeposit(false);
    const BitSqueeze by_stretches(and_all.data(), or_all.data(), w);
    BitSqueeze::AllowBitDeposit(true);
    BitSqueeze sq(and_all.data(), or_all.data(), w);
    int kept = 0;
    for (int k = 0; k < w; ++k) kept += std::popcount(and_all[k] ^ or_all[k]);
    EXPECT_EQ(sq.squeezed_words(), std::max(1, (kept + 63) / 64));
    EXPECT_EQ(sq.KeptBefore(64 * w), kept);
    const int sw = sq.squeezed_words();
    std::vector<uint64_t> squeezed(n * sw);
    for (size_t i = 0; i < n; ++i) {
      sq.Squeeze(&flat[i * w], &squeezed[i * sw]);
      std::vector<uint64_t> other(sw), back(w);
      by_stretches.Squeeze(&flat[i * w], other.data());
      ASSERT_TRUE(std::equal(other.begin(), other.end(), squeezed.begin() + i * sw));
      sq.Expand(&squeezed[i * sw], back.data());
      ASSERT_TRUE(std::equal(back.begin(), back.end(), flat.begin() + i * w));
      by_stretches.Expand(&squeezed[i * sw], back.data());
      ASSERT_TRUE(std::equal(back.begin(), back.end(), flat.begin() + i * w));
    }
    std::vector<Item> raw = Split(flat, w), sqz = Split(squeezed, sw);
    for (size_t i = 1; i < n; ++i) {
      ASSERT_EQ(raw[i - 1] < raw[i], sqz[i - 1] < sqz[i]) << i;
      ASSERT_EQ(raw[i - 1] == raw[i], sqz[i - 1] == sqz[i]) << i;
    }
    // In place, as the builder does it.
    for (size_t i = 0; i < n; ++i) sq.Squeeze(&flat[i * w], &flat[i * sw]);
    EXPECT_TRUE(std::equal(squeezed.begin(), squeezed.end(), flat.begin()));
  }
}

TEST(KeySort, PackedKeyAndRecordSortAsTheirBytes) {
  std::mt19937 rng(4);
  for (size_t len : {1, 3, 4, 5, 7, 8, 9, 12, 13, 17, 20, 244}) {
    SCOPED_TRACE(len);
    const size_t w = (len + 4 + 7) / 8;
    std::vector<std::string> bytes;
    std::vector<Item> items;
    for (int i = 0; i < 300; ++i) {
      std::string key(len, ' ');
      for (char& ch : key) ch = static_cast<char>("\x00\x20\x7f\x80\xff"[rng() % 5]);
      const uint32_t recno = rng() % 4 == 0 ? 0x7fffffff - rng() % 3 : 1 + rng() % 70000;
      std::string b = key;
      for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<char>(recno >> s));
      Item it(w);
      PackKeyAndRecno(key.data(), len, recno, it.data());
      EXPECT_EQ(Bits32At(it.data(), len * 8), recno);
      std::string unpacked(len, '\0');
      UnpackBytes(it.data(), len, unpacked.data());
      EXPECT_EQ(unpacked, key);
      Item plain(w);
      PackBytes(b.data(), b.size(), plain.data());
      EXPECT_EQ(plain, it);
      bytes.push_back(b);
      items.push_back(it);
    }
    for (size_t i = 1; i < items.size(); ++i) {
      EXPECT_EQ(bytes[i - 1] < bytes[i], items[i - 1] < items[i]);  // std::string compares as unsigned bytes
    }
  }
}

// An item squeezed by the squeeze of a run of items, squeezed again for the
// squeeze of all runs, is the item squeezed by the latter, both ways.
TEST(KeySort, ResqueezeOfARunsItemsIsTheSqueezeOfAll) {
  std::mt19937_64 rng(6);
  for (bool deposit : {true, false}) {
    BitSqueeze::AllowBitDeposit(deposit);
    for (int w : {1, 2, 3}) {
      SCOPED_TRACE(std::to_string(w) + (deposit ? " words, by deposit" : " words"));
      const size_t n = 2000;
      std::vector<uint64_t> flat(n * w);
      std::vector<uint64_t> base(w);
      for (int k = 0; k < w; ++k) base[k] = rng();
      for (size_t i = 0; i < n; ++i) {
        for (int k = 0; k < w; ++k) {
          // The first half varies in fewer bits than the whole.
          const uint64_t vary = i < n / 2 ? 0x0f0 : 0x30ff;
          flat[i * w + k] = (base[k] & ~vary) | (rng() & vary);
        }
      }
      auto squeeze_of = [&](size_t count) {
        std::vector<uint64_t> a(w, ~uint64_t{0}), o(w, 0);
        for (size_t i = 0; i < count; ++i) {
          for (int k = 0; k < w; ++k) {
            a[k] &= flat[i * w + k];
            o[k] |= flat[i * w + k];
          }
        }
        return BitSqueeze(a.data(), o.data(), w);
      };
      const BitSqueeze run = squeeze_of(n / 2), all = squeeze_of(n);
      ASSERT_EQ(run.squeezed_words(), 1);
      ASSERT_EQ(all.squeezed_words(), 1);
      const BitSqueeze::WordResqueeze resqueeze(run, all);
      for (size_t i = 0; i < n / 2; ++i) {
        uint64_t by_run, by_all;
        run.Squeeze(&flat[i * w], &by_run);
        all.Squeeze(&flat[i * w], &by_all);
        ASSERT_EQ(resqueeze(by_run), by_all) << i;
      }
    }
  }
  BitSqueeze::AllowBitDeposit(true);
}

// Sorted runs (some empty, equal items within and across runs) merge into
// what one sort of them all gives, for every number of runs up to a tree of
// many levels that is not a power of two.
TEST(KeySort, MergeOfSortedRunsIsTheSortOfThemAll) {
  class Vector final : public ItemSource {
   public:
    Vector(std::vector<uint64_t> flat, int w) : flat_(std::move(flat)), w_(w) {}
    // One to seven items at a time.
    bool Refill(const uint64_t** begin, const uint64_t** end) override {
      if (at_ == flat_.size()) return false;
      const size_t n = std::min(flat_.size() - at_, w_ * (1 + at_ % 7));
      *begin = flat_.data() + at_;
      *end = *begin + n;
      at_ += n;
      return true;
    }

    const std::vector<uint64_t>& flat() const { return flat_; }

   private:
    std::vector<uint64_t> flat_;
    size_t w_, at_ = 0;
  };
  std::mt19937 rng(14);
  for (int w : {1, 3}) {
    for (int runs : {0, 1, 2, 3, 5, 8, 17, 100}) {
      SCOPED_TRACE(std::to_string(w) + " words, " + std::to_string(runs) + " runs");
      std::vector<std::unique_ptr<Vector>> owned;
      std::vector<ItemSource*> sources;
      std::vector<Item> all;
      for (int r = 0; r < runs; ++r) {
        const size_t n = rng() % 3 == 0 ? 0 : rng() % 200;
        std::vector<Item> items = Split(SkewedItems(&rng, n, w, 3), w);
        std::sort(items.begin(), items.end());
        std::vector<uint64_t> flat;
        for (const Item& it : items) flat.insert(flat.end(), it.begin(), it.end());
        all.insert(all.end(), items.begin(), items.end());
        owned.push_back(std::make_unique<Vector>(std::move(flat), w));
        sources.push_back(owned.back().get());
      }
      std::sort(all.begin(), all.end());
      ItemMerge merge(sources, w);
      std::vector<Item> got;
      for (const uint64_t* it; (it = merge.Next()) != nullptr;) got.emplace_back(it, it + w);
      EXPECT_EQ(got, all);
      EXPECT_EQ(merge.Next(), nullptr);  // and stays done
      if (w == 1) {
        // The same runs again, merged as words.
        std::vector<std::unique_ptr<Vector>> again;
        std::vector<ItemSource*> word_sources;
        for (const auto& run : owned) {
          again.push_back(std::make_unique<Vector>(run->flat(), w));
          word_sources.push_back(again.back().get());
        }
        WordMerge words(word_sources);
        std::vector<Item> by_word;
        for (uint64_t v; (v = words.Next()) != ~uint64_t{0};) by_word.push_back({v});
        EXPECT_EQ(by_word, all);
        EXPECT_EQ(words.Next(), ~uint64_t{0});
      }
    }
  }
}

}  // namespace
}  // namespace quorvel::runtime::ndx
