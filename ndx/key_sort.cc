// Radix sort of word items; contract in key_sort.h.
//
// Specialised for the common widths (one to four words: keys of up to 28
// bytes with their record number) so that moving an item is a few register
// copies; wider items take the same code with the width at run time.
#include "ndx/key_sort.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

namespace quorvel::runtime::ndx {

namespace {

// Below this many items insertion beats a counting pass over 256 buckets.
constexpr size_t kInsertionItems = 24;

template <int kWords>
class Sorter {
 public:
  Sorter(int words, uint64_t* scratch, size_t scratch_items, int presorted_from)
      : words_(kWords ? kWords : words),
        scratch_(scratch),
        scratch_items_(scratch_items),
        presorted_from_(presorted_from) {}

  // Sorts the n items at a, all alike in their bytes before position d;
  // stable: every distribution that made the range kept the input order.
  void Sort(uint64_t* a, size_t n, int d, bool stable) const;

 private:
  int w() const { return kWords ? kWords : words_; }
  unsigned Digit(const uint64_t* item, int d) const {
    return static_cast<unsigned>(item[d >> 3] >> (56 - 8 * (d & 7))) & 0xff;
  }
  void Copy(uint64_t* to, const uint64_t* from) const {
    for (int k = 0; k < w(); ++k) to[k] = from[k];
  }
  void Swap(uint64_t* x, uint64_t* y) const {
    for (int k = 0; k < w(); ++k) {
      const uint64_t t = x[k];
      x[k] = y[k];
      y[k] = t;
    }
  }
  bool Less(const uint64_t* x, const uint64_t* y, int from) const {
    for (int k = from; k < w(); ++k) {
      if (x[k] != y[k]) return x[k] < y[k];
    }
    return false;
  }
  void Insertion(uint64_t* a, size_t n, int from) const;
  // Distributes the n items at a by their first byte at or after *d where
  // they are not all alike (*d moves there), bucket b to [start[b],
  // start[b + 1]). False when all items are equal from *d on.
  // *stable is cleared when the distribution was made in place. False when
  // nothing is left to do: all items are equal from *d on, or, stable, they
  // are alike up to the presorted bytes.
  bool Partition(uint64_t* a, size_t n, int* d, uint32_t* start, bool* stable) const;
  int CommonPrefixEnd(const uint64_t* a, size_t n, int d) const;

  int words_;
  uint64_t* scratch_;
  size_t scratch_items_;
  int presorted_from_;
};

template <int kWords>
void Sorter<kWords>::Insertion(uint64_t* a, size_t n, int from) const {
  uint64_t tmp[kMaxSortWords];
  const int w = this->w();
  for (size_t i = 1; i < n; ++i) {
    uint64_t* cur = a + i * w;
    if (!Less(cur, cur - w, from)) continue;
    Copy(tmp, cur);
    size_t j = i;
    do {
      Copy(a + j * w, a + (j - 1) * w);
      --j;
    } while (j > 0 && Less(tmp, a + (j - 1) * w, from));
    Copy(a + j * w, tmp);
  }
}

// The first byte position at or after d where an item differs from the
// first one; the item width in bytes when all are equal.
template <int kWords>
int Sorter<kWords>::CommonPrefixEnd(const uint64_t* a, size_t n, int d) const {
  const int w = this->w();
  int end = w * 8;
  for (size_t i = 1; i < n && end > d; ++i) {
    const uint64_t* it = a + i * w;
    for (int k = d >> 3; k * 8 < end; ++k) {
      const uint64_t x = it[k] ^ a[k];
      if (x != 0) {
        const int p = k * 8 + std::countl_zero(x) / 8;
        if (p < end) end = p;
        break;
      }
    }
  }
  return end;
}

template <int kWords>
bool Sorter<kWords>::Partition(uint64_t* a, size_t n, int* d, uint32_t* start, bool* stable) const {
  const int w = this->w();
  size_t count[256];
  for (;;) {
    if (*d >= w * 8 || (*stable && *d >= presorted_from_)) return false;
    std::memset(count, 0, sizeof count);
    for (size_t i = 0; i < n; ++i) ++count[Digit(a + i * w, *d)];
    if (count[Digit(a, *d)] != n) break;
    // One bucket: skip every byte the whole range shares at once, so long
    // constant stretches (blank padding, fixed prefixes) cost one pass.
    *d = CommonPrefixEnd(a, n, *d);
  }
  size_t next[256];
  start[0] = 0;
  for (int b = 0; b < 256; ++b) {
    next[b] = start[b];
    start[b + 1] = static_cast<uint32_t>(start[b] + count[b]);
  }
  if (n <= scratch_items_) {
    for (size_t i = 0; i < n; ++i) {
      const uint64_t* it = a + i * w;
      Copy(scratch_ + next[Digit(it, *d)]++ * w, it);
    }
    std::memcpy(a, scratch_, n * w * sizeof(uint64_t));
  } else {
    // In place: each swap puts one item into its bucket for good.
    *stable = false;
    for (int b = 0; b < 256; ++b) {
      while (next[b] < start[b + 1]) {
        uint64_t* it = a + next[b] * w;
        const unsigned v = Digit(it, *d);
        if (v == static_cast<unsigned>(b)) {
          ++next[b];
        } else {
          Swap(it, a + next[v]++ * w);
        }
      }
    }
  }
  return true;
}

// Recursion goes one byte deeper each time, so at most 8 x words frames,
// each holding only the bucket bounds.
template <int kWords>
void Sorter<kWords>::Sort(uint64_t* a, size_t n, int d, bool stable) const {
  if (stable && d >= presorted_from_) return;
  if (n <= kInsertionItems) {
    Insertion(a, n, d >> 3);
    return;
  }
  uint32_t start[257];
  if (!Partition(a, n, &d, start, &stable)) return;
  for (int b = 0; b < 256; ++b) {
    const size_t k = start[b + 1] - start[b];
    if (k > 1) Sort(a + static_cast<size_t>(start[b]) * w(), k, d + 1, stable);
  }
}

// One-word items, stable, on the top `bits` bits only; result in a.
void LsdSort(uint64_t* a, size_t n, int bits, uint64_t* scratch) {
  constexpr int kDigitBits = 11;
  constexpr size_t kBuckets = size_t{1} << kDigitBits;
  const int passes = (bits + kDigitBits - 1) / kDigitBits;
  if (passes == 0) return;
  std::vector<size_t> hist(static_cast<size_t>(passes) * kBuckets, 0);
  const int low = 64 - bits;  // digit p starts at bit low + p * kDigitBits
  for (size_t i = 0; i < n; ++i) {
    const uint64_t v = a[i];
    for (int p = 0; p < passes; ++p) ++hist[p * kBuckets + ((v >> (low + p * kDigitBits)) & (kBuckets - 1))];
  }
  uint64_t* src = a;
  uint64_t* dst = scratch;
  for (int p = 0; p < passes; ++p) {
    size_t* h = &hist[p * kBuckets];
    const int shift = low + p * kDigitBits;
    if (h[(src[0] >> shift) & (kBuckets - 1)] == n) continue;  // one bucket: nothing moves
    size_t at = 0;
    for (size_t b = 0; b < kBuckets; ++b) {
      const size_t c = h[b];
      h[b] = at;
      at += c;
    }
    for (size_t i = 0; i < n; ++i) {
      const uint64_t v = src[i];
      dst[h[(v >> shift) & (kBuckets - 1)]++] = v;
    }
    std::swap(src, dst);
  }
  if (src != a) std::memcpy(a, src, n * sizeof(uint64_t));
}

template <int kWords>
void Run(uint64_t* items, size_t n, int words, uint64_t* scratch, size_t scratch_items, int presorted_from) {
  Sorter<kWords>(words, scratch, scratch_items, presorted_from).Sort(items, n, 0, true);
}

bool allow_deposit = true;

bool DepositIsFast() {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool fast = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("bmi2") && !__builtin_cpu_is("znver1") && !__builtin_cpu_is("znver2");
  }();
  return fast;
#else
  return false;
#endif
}

}  // namespace

void BitSqueeze::AllowBitDeposit(bool allow) { allow_deposit = allow; }

#if defined(__x86_64__) && defined(__GNUC__)
// The kept bits of each raw word, extracted at once, appended most
// significant first.
__attribute__((target("bmi2"))) void BitSqueeze::SqueezeByExtract(const uint64_t* raw, uint64_t* out) const {
  if (squeezed_words_ == 1) {
    uint64_t o = 0;
    for (int k = 0; k < words_; ++k) o |= std::rotr(__builtin_ia32_pext_di(raw[k], kept_[k]), rotate_[k]);
    out[0] = o;
    return;
  }
  int o = 0, filled = 0;  // out[o] holds `filled` bits so far, from the top
  uint64_t cur = 0;
  for (int k = 0; k < words_; ++k) {
    const int c = kept_count_[k];
    if (c == 0) continue;
    const uint64_t bits = __builtin_ia32_pext_di(raw[k], kept_[k]);
    if (filled + c <= 64) {
      cur |= bits << (64 - filled - c);
      filled += c;
      if (filled == 64) {
        out[o++] = cur;
        cur = 0;
        filled = 0;
      }
    } else {
      const int over = filled + c - 64;
      out[o++] = cur | (bits >> over);
      cur = bits << (64 - over);
      filled = over;
    }
  }
  if (filled > 0 || o == 0) out[o] = cur;
}

__attribute__((target("bmi2"))) void BitSqueeze::ExpandByDeposit(const uint64_t* squeezed, uint64_t* raw) const {
  if (squeezed_words_ == 1) {
    // A deposit takes only as many low bits as its mask has.
    for (int k = 0; k < words_; ++k) raw[k] = fixed_[k] | __builtin_ia32_pdep_di(std::rotl(squeezed[0], rotate_[k]), kept_[k]);
    return;
  }
  int p = 0;  // bits of squeezed taken
  for (int k = 0; k < words_; ++k) {
    const int c = kept_count_[k];
    if (c == 0) {
      raw[k] = fixed_[k];
      continue;
    }
    const int word = p >> 6, off = p & 63;
    uint64_t v = squeezed[word] << off;
    if (off + c > 64) v |= squeezed[word + 1] >> (64 - off);
    raw[k] = fixed_[k] | __builtin_ia32_pdep_di(v >> (64 - c), kept_[k]);
    p += c;
  }
}

__attribute__((target("bmi2"))) void BitSqueeze::SqueezeItemsByExtract(const uint64_t* raw, uint64_t* out,
                                                                      size_t n) const {
  const size_t w = static_cast<size_t>(words_), sw = static_cast<size_t>(squeezed_words_);
  for (size_t i = 0; i < n; ++i) SqueezeByExtract(raw + i * w, out + i * sw);
}

__attribute__((target("bmi2"))) void BitSqueeze::ExpandItemsByDeposit(const uint64_t* squeezed, uint64_t* raw,
                                                                     size_t n) const {
  const size_t w = static_cast<size_t>(words_), sw = static_cast<size_t>(squeezed_words_);
  for (size_t i = 0; i < n; ++i) ExpandByDeposit(squeezed + i * sw, raw + i * w);
}

__attribute__((target("bmi2"))) static uint64_t DepositWord(uint64_t bits, uint64_t mask) {
  return __builtin_ia32_pdep_di(bits, mask);
}
#else
void BitSqueeze::SqueezeByExtract(const uint64_t*, uint64_t*) const {}
void BitSqueeze::ExpandByDeposit(const uint64_t*, uint64_t*) const {}
void BitSqueeze::SqueezeItemsByExtract(const uint64_t*, uint64_t*, size_t) const {}
void BitSqueeze::ExpandItemsByDeposit(const uint64_t*, uint64_t*, size_t) const {}
static uint64_t DepositWord(uint64_t, uint64_t) { return 0; }
#endif

BitSqueeze::WordResqueeze::WordResqueeze(const BitSqueeze& from, const BitSqueeze& to)
    : from_(from), to_(to), from_bits_(from.KeptBefore(from.words() * 64)) {
  // `to` squeezing `from`'s kept mask marks where those bits land; its
  // fixed bits are 0 there, so squeezing them gives the rest.
  to.Squeeze(from.kept_, &deposit_);
  to.Squeeze(from.fixed_, &constant_);
}

uint64_t BitSqueeze::WordResqueeze::operator()(uint64_t squeezed) const {
  if (from_.deposit_ && to_.deposit_) {
    const uint64_t bits = from_bits_ == 0 ? 0 : squeezed >> (64 - from_bits_);
    return DepositWord(bits, deposit_) | constant_;
  }
  uint64_t raw[kMaxSortWords], out;
  from_.Expand(&squeezed, raw);
  to_.Squeeze(raw, &out);
  return out;
}

BitSqueeze::BitSqueeze(const uint64_t* and_all, const uint64_t* or_all, int words)
    : words_(words), deposit_(allow_deposit && DepositIsFast()) {
  for (int k = 0; k < words; ++k) {
    fixed_[k] = and_all[k];
    kept_[k] = and_all[k] ^ or_all[k];
    kept_count_[k] = static_cast<uint8_t>(std::popcount(kept_[k]));
  }
  int out = 0;  // bits placed in the squeezed item so far
  for (int k = 0; k < words; ++k) {
    // Runs of kept bits, most significant first, cut where a squeezed word ends.
    int bit = 63;
    while (bit >= 0) {
      if (!((kept_[k] >> bit) & 1)) {
        --bit;
        continue;
      }
      int low = bit;
      while (low > 0 && ((kept_[k] >> (low - 1)) & 1)) --low;
      int len = bit - low + 1;
      const int room = 64 - out % 64;
      if (len > room) {
        len = room;
        low = bit - len + 1;
      }
      Run r;
      r.from = k;
      r.from_shift = low;
      r.to = out / 64;
      r.to_shift = room - len;
      r.mask = len == 64 ? ~uint64_t{0} : (uint64_t{1} << len) - 1;
      runs_.push_back(r);
      out += len;
      bit = low - 1;
    }
  }
  squeezed_words_ = std::max(1, (out + 63) / 64);
  if (squeezed_words_ == 1) {
    int p = 0;  // kept bits of the words before
    for (int k = 0; k < words; ++k) {
      p += kept_count_[k];
      rotate_[k] = static_cast<uint8_t>(p % 64);
    }
  }
}

int BitSqueeze::KeptBefore(int bits) const {
  int n = 0;
  for (int k = 0; k < words_ && bits > 0; ++k, bits -= 64) {
    const uint64_t m = bits >= 64 ? kept_[k] : kept_[k] & ~(~uint64_t{0} >> bits);
    n += std::popcount(m);
  }
  return n;
}

void SortWordItems(uint64_t* items, size_t n, int words, uint64_t* scratch, size_t scratch_items,
                   int presorted_from) {
  if (n < 2 || words < 1 || words > kMaxSortWords) return;
  if (scratch == nullptr) scratch_items = 0;
  if (presorted_from < 0 || presorted_from > words * 64) presorted_from = words * 64;
  if (words == 1 && scratch_items >= n) return LsdSort(items, n, presorted_from, scratch);
  // Bytes: a range alike in every byte before this one is alike in the bits.
  presorted_from = (presorted_from + 7) / 8;
  switch (words) {
    case 1: return Run<1>(items, n, words, scratch, scratch_items, presorted_from);
    case 2: return Run<2>(items, n, words, scratch, scratch_items, presorted_from);
    case 3: return Run<3>(items, n, words, scratch, scratch_items, presorted_from);
    case 4: return Run<4>(items, n, words, scratch, scratch_items, presorted_from);
    default: return Run<0>(items, n, words, scratch, scratch_items, presorted_from);
  }
}

ItemMerge::ItemMerge(std::vector<ItemSource*> sources, int words)
    : heads_(sources.size()), loser_(sources.size(), 0), words_(words) {
  for (size_t i = 0; i < sources.size(); ++i) heads_[i].source = sources[i];
}

void ItemMerge::Refill(int i) {
  Head& h = heads_[i];
  h.done = !h.source->Refill(&h.cur, &h.end) || h.cur == h.end;
}

int ItemMerge::Play(int node) {
  const int k = static_cast<int>(heads_.size());
  if (node >= k) return node - k;
  const int a = Play(2 * node), b = Play(2 * node + 1);
  if (Before(b, a)) {
    loser_[node] = a;
    return b;
  }
  loser_[node] = b;
  return a;
}

const uint64_t* ItemMerge::Start() {
  if (heads_.empty()) return nullptr;
  for (size_t i = 0; i < heads_.size(); ++i) {
    Refill(static_cast<int>(i));
    heads_[i].first = heads_[i].done ? ~uint64_t{0} : heads_[i].cur[0];
  }
  winner_ = Play(1);
  return heads_[winner_].done ? nullptr : heads_[winner_].cur;
}

WordMerge::WordMerge(std::vector<ItemSource*> sources)
    : heads_(sources.size()), loser_(sources.size(), 0), loser_value_(sources.size(), ~uint64_t{0}) {
  for (size_t i = 0; i < sources.size(); ++i) heads_[i].source = sources[i];
}

void WordMerge::Refill(int i) {
  Head& h = heads_[i];
  h.done = !h.source->Refill(&h.cur, &h.end) || h.cur == h.end;
}

int WordMerge::Play(int node, const std::vector<uint64_t>& first) {
  const int k = static_cast<int>(heads_.size());
  if (node >= k) return node - k;
  const int a = Play(2 * node, first), b = Play(2 * node + 1, first);
  const int win = first[b] < first[a] ? b : a;
  loser_[node] = win == a ? b : a;
  loser_value_[node] = first[loser_[node]];
  return win;
}

uint64_t WordMerge::Start() {
  if (heads_.empty()) return ~uint64_t{0};
  std::vector<uint64_t> first(heads_.size());
  for (size_t i = 0; i < heads_.size(); ++i) {
    Refill(static_cast<int>(i));
    first[i] = heads_[i].done ? ~uint64_t{0} : *heads_[i].cur;
  }
  winner_ = Play(1, first);
  return first[winner_];
}

}  // namespace quorvel::runtime::ndx
