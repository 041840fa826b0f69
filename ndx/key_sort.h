// The sort of the bulk build: fixed-width items of 64-bit words, ordered as
// unsigned integers first word first. Bytes packed big-endian into the words
// (PackBytes) therefore sort as the bytes compare with memcmp, which is how
// the builder turns (key, record number) into one sortable string.
//
// A most-significant-byte-first radix sort: one counting pass per byte
// position of each range, runs of bytes shared by a whole range skipped in
// one pass, small ranges finished by insertion. A range of at most
// scratch_items items is distributed through the scratch area, a larger one
// in place (slower, but needs no memory), so the caller bounds the memory by
// the scratch it gives. One-word items with scratch for all of them take a
// least-significant-digit-first sort instead (11-bit digits, stable). Items
// equal in every word are identical, so whether the sort is stable cannot be
// told apart, with one use: when the items come already in order of their
// bits from presorted_from on (a record number packed after the key, keys
// added in record order), only the bits before it need sorting, as long as
// every distribution keeps the input order.
//
// ItemMerge merges sorted sequences of such items (the runs of a sort too
// large for memory) into one: a tree of losers, log2(sequences) item
// comparisons per item taken; WordMerge does the same for one-word items
// without a branch on the comparisons.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace quorvel::runtime::ndx {

// Widest item: a 244-byte key and a record number, in words.
inline constexpr int kMaxSortWords = 32;

// Sorts n items of `words` words (1 to kMaxSortWords) at items.
// presorted_from is a bit position in the item (most significant first), or
// -1 when the input order tells nothing.
void SortWordItems(uint64_t* items, size_t n, int words, uint64_t* scratch, size_t scratch_items,
                   int presorted_from = -1);

// Removes the bits that are the same in every item of a set, which keeps
// their order: items alike in those bits compare as their other bits do.
// Keys of a catalogue vary in few bits (digits, a handful of letters, the
// low bits of the record number), so the items to sort shrink to one or two
// words. Built from the AND and the OR of all items.
class BitSqueeze {
 public:
  BitSqueeze(const uint64_t* and_all, const uint64_t* or_all, int words);
  int words() const { return words_; }                    // of an unsqueezed item
  int squeezed_words() const { return squeezed_words_; }  // at least 1
  // Bits kept among the first `bits` bits of an item (first word first, most
  // significant bit first).
  int KeptBefore(int bits) const;
  // out: squeezed_words() words; it may be raw itself (a squeezed word is
  // written only after every raw word at or before it was read).
  void Squeeze(const uint64_t* raw, uint64_t* out) const {
    if (deposit_) return SqueezeByExtract(raw, out);
    int cur = 0;
    uint64_t acc = 0;
    for (const Run& r : runs_) {
      if (r.to != cur) {
        out[cur] = acc;
        cur = r.to;
        acc = 0;
      }
      acc |= ((raw[r.from] >> r.from_shift) & r.mask) << r.to_shift;
    }
    out[cur] = acc;
  }
  void Expand(const uint64_t* squeezed, uint64_t* raw) const {
    if (deposit_) return ExpandByDeposit(squeezed, raw);
    for (int k = 0; k < words_; ++k) raw[k] = fixed_[k];
    int cur = 0;
    uint64_t acc = 0;
    for (const Run& r : runs_) {
      if (r.from != cur) {
        raw[cur] |= acc;
        cur = r.from;
        acc = 0;
      }
      acc |= ((squeezed[r.to] >> r.to_shift) & r.mask) << r.from_shift;
    }
    raw[cur] |= acc;
  }
  // The same for n items one after the other (in place too, as above).
  void SqueezeItems(const uint64_t* raw, uint64_t* out, size_t n) const {
    const size_t w = static_cast<size_t>(words_), sw = static_cast<size_t>(squeezed_words_);
    if (deposit_) return SqueezeItemsByExtract(raw, out, n);
    for (size_t i = 0; i < n; ++i) Squeeze(raw + i * w, out + i * sw);
  }
  void ExpandItems(const uint64_t* squeezed, uint64_t* raw, size_t n) const {
    const size_t w = static_cast<size_t>(words_), sw = static_cast<size_t>(squeezed_words_);
    if (deposit_) return ExpandItemsByDeposit(squeezed, raw, n);
    for (size_t i = 0; i < n; ++i) Expand(squeezed + i * sw, raw + i * w);
  }
  // Where the processor extracts and deposits bits under a mask in one fast
  // instruction each (x86 BMI2 but on the first two AMD Zen generations,
  // where they are microcoded), Squeeze and Expand take a word at a time
  // instead of a stretch of bits at a time; the result is the same. Tests
  // turn it off to try the other way (for the squeezes made from then on).
  static void AllowBitDeposit(bool allow);

  // An item squeezed by `from` squeezed by `to` instead, both one word wide,
  // when `to` keeps every bit `from` keeps (made from the AND and the OR of
  // more items): the bits `from` kept are deposited where `to` keeps them,
  // among the bits `from` had fixed. One instruction where deposits are fast.
  class WordResqueeze {
   public:
    WordResqueeze(const BitSqueeze& from, const BitSqueeze& to);
    uint64_t operator()(uint64_t squeezed) const;

   private:
    const BitSqueeze& from_;
    const BitSqueeze& to_;
    int from_bits_;      // kept by `from`, at the top of its word
    uint64_t deposit_;   // where they go in `to`'s word
    uint64_t constant_;  // `from`'s fixed bits where `to` keeps bits
  };

 private:
  // A stretch of kept bits inside one word of each side.
  struct Run {
    int from, from_shift;  // word and lowest bit in the item
    int to, to_shift;      // the same in the squeezed item
    uint64_t mask;         // of its length, at bit 0
  };
  void SqueezeByExtract(const uint64_t* raw, uint64_t* out) const;
  void ExpandByDeposit(const uint64_t* squeezed, uint64_t* raw) const;
  void SqueezeItemsByExtract(const uint64_t* raw, uint64_t* out, size_t n) const;
  void ExpandItemsByDeposit(const uint64_t* squeezed, uint64_t* raw, size_t n) const;

  int words_;
  int squeezed_words_ = 1;
  bool deposit_ = false;
  uint64_t fixed_[kMaxSortWords] = {};  // the bits every item has
  uint64_t kept_[kMaxSortWords] = {};
  uint8_t kept_count_[kMaxSortWords] = {};
  // Squeezed into one word: raw word k's kept bits, rotated left by
  // rotate_[k], are the low bits of the squeezed word.
  uint8_t rotate_[kMaxSortWords] = {};
  std::vector<Run> runs_;
};

// A sorted sequence of items for ItemMerge, given a buffer at a time.
class ItemSource {
 public:
  virtual ~ItemSource() = default;
  // The next items, at least one, as [*begin, *end) (valid until the next
  // call); false once there are no more (or on a failure, which the
  // source's owner keeps).
  virtual bool Refill(const uint64_t** begin, const uint64_t** end) = 0;
};

class ItemMerge {
 public:
  // The sources are not owned; their items are `words` words wide.
  ItemMerge(std::vector<ItemSource*> sources, int words);
  // The smallest item not taken yet (valid until the next call), nullptr
  // once every source is done. Items equal in every word come one after
  // the other, from whichever source.
  const uint64_t* Next() {
    if (winner_ < 0) [[unlikely]] return Start();
    int w = winner_;
    Head& h = heads_[w];
    if (h.done) return nullptr;  // the smallest is done: all are
    h.cur += words_;
    if (h.cur == h.end) [[unlikely]] Refill(w);
    h.first = h.done ? ~uint64_t{0} : h.cur[0];
    // Only the last winner's item changed: it replays its way up.
    const int k = static_cast<int>(heads_.size());
    for (int node = (w + k) / 2; node >= 1; node /= 2) {
      const int l = loser_[node];
      if (Before(l, w)) {
        loser_[node] = w;
        w = l;
      }
    }
    winner_ = w;
    return heads_[w].done ? nullptr : heads_[w].cur;
  }

 private:
  struct Head {
    const uint64_t* cur = nullptr;
    const uint64_t* end = nullptr;
    uint64_t first = ~uint64_t{0};  // cur[0], kept at hand for the comparisons
    bool done = false;
    ItemSource* source = nullptr;
  };
  // Source a's item comes before source b's; a finished source comes last.
  bool Before(int a, int b) const {
    const Head& x = heads_[a];
    const Head& y = heads_[b];
    if (x.first != y.first) return x.first < y.first;
    if (x.done || y.done) return !x.done && y.done;
    for (int k = 1; k < words_; ++k) {
      if (x.cur[k] != y.cur[k]) return x.cur[k] < y.cur[k];
    }
    return false;
  }
  void Refill(int i);
  const uint64_t* Start();
  int Play(int node);  // the winner below node; the losers go to loser_

  std::vector<Head> heads_;
  // Node n (1 to k - 1) holds the source that lost its match there; the
  // leaves are nodes k to 2k - 1, one for each source.
  std::vector<int> loser_;
  int words_;
  int winner_ = -1;  // -1 before the first Next
};

// ItemMerge for items of one word, each below ~0 (which stands for a
// finished source): each match compares two words held in the tree and
// takes the smaller without branching on it.
class WordMerge {
 public:
  explicit WordMerge(std::vector<ItemSource*> sources);
  // The smallest word not taken yet; ~0 once every source is done.
  uint64_t Next() {
    if (winner_ < 0) [[unlikely]] return Start();
    int w = winner_;
    Head& h = heads_[w];
    if (h.done) return ~uint64_t{0};  // the smallest is done: all are
    if (++h.cur == h.end) [[unlikely]] Refill(w);
    uint64_t v = h.done ? ~uint64_t{0} : *h.cur;
    const int k = static_cast<int>(heads_.size());
    for (int node = (w + k) / 2; node >= 1; node /= 2) {
      const uint64_t lv = loser_value_[node];
      const int l = loser_[node];
      const bool lower = lv < v;
      loser_[node] = lower ? w : l;
      loser_value_[node] = lower ? v : lv;
      w = lower ? l : w;
      v = lower ? lv : v;
    }
    winner_ = w;
    return v;
  }

 private:
  struct Head {
    const uint64_t* cur = nullptr;
    const uint64_t* end = nullptr;
    bool done = false;
    ItemSource* source = nullptr;
  };
  void Refill(int i);
  uint64_t Start();
  int Play(int node, const std::vector<uint64_t>& first);

  std::vector<Head> heads_;
  std::vector<int> loser_;  // as in ItemMerge, with the loser's word beside
  std::vector<uint64_t> loser_value_;
  int winner_ = -1;
};

inline uint64_t LoadBig64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

inline void StoreBig64(uint64_t v, char* p) {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

// Packs n bytes (zero-padded to whole words) into big-endian words.
inline void PackBytes(const char* bytes, size_t n, uint64_t* words) {
  size_t k = 0;
  for (; k * 8 + 8 <= n; ++k) words[k] = LoadBig64(bytes + k * 8);
  if (k * 8 < n) {
    uint64_t v = 0;
    for (size_t i = k * 8; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[i]);
    words[k] = v << (8 * (8 - (n - k * 8)));
  }
}

// Packs key_length bytes and a record number after them (the builder's sort
// item), zero-padded to whole words, straight from the key's own memory.
inline void PackKeyAndRecno(const char* key, size_t key_length, uint32_t recno, uint64_t* words) {
  const size_t full = key_length / 8, tail = key_length % 8;
  for (size_t k = 0; k < full; ++k) words[k] = LoadBig64(key + k * 8);
  uint64_t t = 0;  // the tail bytes, as the low 8 x tail bits
  if (tail > 0 && key_length >= 8) {
    t = LoadBig64(key + key_length - 8) & ((uint64_t{1} << (8 * tail)) - 1);
  } else {
    for (size_t i = 0; i < tail; ++i) t = (t << 8) | static_cast<unsigned char>(key[full * 8 + i]);
  }
  // The tail, the record number and zero padding: 12 bytes at most.
  const unsigned __int128 v = ((static_cast<unsigned __int128>(t) << 32) | recno) << (128 - 8 * (tail + 4));
  words[full] = static_cast<uint64_t>(v >> 64);
  if (tail > 4) words[full + 1] = static_cast<uint64_t>(v);
}

// The 32 bits at bit position `bit` (most significant first) of packed words.
inline uint32_t Bits32At(const uint64_t* words, size_t bit) {
  const size_t k = bit / 64, off = bit % 64;
  if (off <= 32) return static_cast<uint32_t>(words[k] >> (32 - off));
  return static_cast<uint32_t>((words[k] << (off - 32)) | (words[k + 1] >> (96 - off)));
}

// The first n bytes of packed words.
inline void UnpackBytes(const uint64_t* words, size_t n, char* bytes) {
  size_t k = 0;
  for (; k * 8 + 8 <= n; ++k) StoreBig64(words[k], bytes + k * 8);
  for (size_t i = k * 8; i < n; ++i) bytes[i] = static_cast<char>(words[k] >> (56 - 8 * (i - k * 8)));
}

}  // namespace quorvel::runtime::ndx
