// Bulk build of an NDX index: one sort of (key, recno), then the tree
// written bottom-up, level by level, in large sequential writes into a
// temporary file that replaces the target only when it is complete.
//
// Each (key, recno) is kept as one sort item of 64-bit words whose unsigned
// order is the index order: character keys as their bytes, numeric keys as
// a word whose order is the numbers' order, then the record number, all
// packed big-endian (key_sort.h). Equal keys therefore come out in record
// number order whatever order they were added in, and the sort never looks
// outside the items.
//
// Memory: the items (key_length + 4 bytes each, rounded up to whole words),
// in one array sized by Reserve or in fixed-size chunks copied into one
// array before the sort, plus scratch for the sort, sized so that the whole
// build stays within twice the keys' size plus 16 MB; then a 1 MB write
// buffer and the highest key of each page for the levels above the leaves.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "basics/coding.h"
#include "ndx/key_sort.h"
#include "ndx/ndx.h"
#include "ndx/ndx_page.h"

namespace quorvel::runtime::ndx {

namespace {

constexpr size_t kChunkItems = 1 << 16;
constexpr size_t kWritePages = 2048;  // 1 MB per write
// Leaf entries between two progress reports (a power of two, less one).
constexpr size_t kTellEvery = 8191;
// Shares of Finish's time for the progress reports, as measured on a
// catalogue of 950,000 records: gathering and squeezing the keys, the sort
// (about as long as the writing), then the writing; the sync is the rest.
constexpr double kGathered = 0.05;
constexpr double kSorted = 0.45;
constexpr double kWritten = 0.95;
constexpr size_t kMiB = size_t{1} << 20;
// What the build may hold beyond twice the keys' size, less a margin for
// the write phase and the allocator.
constexpr size_t kAllowance = 16 * kMiB;
constexpr size_t kMargin = 3 * kMiB;

// Numeric key bytes to a word whose unsigned order is CompareNumbers' order.
uint64_t NumberWord(const char* key8) {
  double d = DecodeNumberKey(std::string_view(key8, 8));
  if (std::isnan(d)) return ~uint64_t{0};
  if (d == 0) d = 0;  // -0 sorts with +0
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  return (bits >> 63) ? ~bits : bits | (uint64_t{1} << 63);
}

void NumberFromWord(uint64_t w, char* key8) {
  double d;
  if (w == ~uint64_t{0}) {
    d = std::nan("");
  } else {
    uint64_t bits = (w >> 63) ? w & ~(uint64_t{1} << 63) : ~w;
    std::memcpy(&d, &bits, 8);
  }
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  PutU64(key8, bits);
}

}  // namespace

struct NdxBuilder::Rep {
  FileSystem* fs = nullptr;
  std::string name;
  std::string expression;
  KeyType type = KeyType::kCharacter;
  int key_length = 0;
  bool unique = false;
  Status error;
  int words = 0;  // per item
  size_t count = 0;
  bool in_order = true;  // every record number above the one before
  uint32_t last_recno = 0;
  // The AND and the OR of every item, for the BitSqueeze.
  uint64_t and_all[kMaxSortWords];
  uint64_t or_all[kMaxSortWords];
  // The first `reserved` items go to one array (Reserve), the rest to chunks.
  size_t reserved = 0;
  std::unique_ptr<uint64_t[]> items;
  std::vector<std::unique_ptr<uint64_t[]>> chunks;
  Progress progress;
  bool stopped = false;
  // Tells the progress callback; false once it asked to stop.
  bool Tell(double done) {
    if (progress && !stopped && !progress(done)) stopped = true;
    return !stopped;
  }

  bool length_fits() const { return key_length >= 1 && key_length <= kMaxKeyLength; }
  size_t item_bytes() const { return static_cast<size_t>(words) * sizeof(uint64_t); }
  inline uint64_t* NewItem();
  // The record number, packed after the key bytes.
  uint32_t RecnoOf(const uint64_t* item) const;
  void KeyOf(const uint64_t* item, char* out) const;
  void ClearAccumulators() {
    std::fill(std::begin(and_all), std::end(and_all), ~uint64_t{0});
    std::fill(std::begin(or_all), std::end(or_all), 0);
  }
  // items: n sorted items, squeezed by sq (words of sq.squeezed_words()).
  // tell(i) after every few thousand items; false from it stops the write.
  Status Write(RandomFile* f, const uint64_t* items, size_t n, const BitSqueeze& sq,
               const std::function<bool(size_t)>& tell) const;
};

uint64_t* NdxBuilder::Rep::NewItem() {
  if (count < reserved) [[likely]] return items.get() + count * words;
  const size_t slot = (count - reserved) % kChunkItems;
  if (slot == 0) chunks.emplace_back(new uint64_t[kChunkItems * words]);
  return chunks.back().get() + slot * words;
}

uint32_t NdxBuilder::Rep::RecnoOf(const uint64_t* item) const {
  if (type == KeyType::kNumeric) return static_cast<uint32_t>(item[1] >> 32);
  return Bits32At(item, static_cast<size_t>(key_length) * 8);
}

void NdxBuilder::Rep::KeyOf(const uint64_t* item, char* out) const {
  if (type == KeyType::kNumeric) {
    NumberFromWord(item[0], out);
  } else {
    UnpackBytes(item, static_cast<size_t>(key_length), out);
  }
}

// Pages in write order: the leaves from page 1, then each level above, the
// root last; the header goes to page 0 at the end. Leaves are encoded
// straight into the write buffer from the sorted items.
Status NdxBuilder::Rep::Write(RandomFile* f, const uint64_t* items, size_t n, const BitSqueeze& sq,
                              const std::function<bool(size_t)>& tell) const {
  Geometry g;
  g.type = type;
  g.key_length = key_length;
  g.group_length = GroupLengthFor(key_length);
  g.max_keys = MaxKeysFor(g.group_length);
  const int kl = key_length;

  std::vector<char> out(kWritePages * kPageSize);
  size_t buffered = 0;
  uint32_t next_page = 1;
  uint32_t first_buffered = 1;
  // Counts the page just made in the buffer; writes the buffer when full.
  auto advance = [&]() -> Status {
    ++buffered;
    ++next_page;
    if (buffered == kWritePages) {
      const uint64_t offset = uint64_t{first_buffered} * kPageSize;
      QV_RETURN_IF_ERROR(f->WriteAt(offset, out.data(), buffered * kPageSize));
      // The file is synced before it replaces the old index; starting each
      // chunk's writing now leaves that sync little to wait for.
      QV_RETURN_IF_ERROR(f->StartWriteback(offset, buffered * kPageSize));
      first_buffered = next_page;
      buffered = 0;
    }
    return Status::OK();
  };
  auto emit = [&](const Node& node) -> Status {
    EncodeNode(node, g, out.data() + buffered * kPageSize);
    return advance();
  };

  // Each level as (highest key, page) of its pages, for the level above.
  std::vector<char> bounds;
  std::vector<uint32_t> pages;

  // Leaves, with room for one more key each.
  const int fill = std::max(1, g.max_keys - 1);
  int on_page = 0;
  char* page = out.data();
  std::memset(page, 0, kPageSize);
  char prev[kMaxKeyLength];  // unique: the key written last
  bool have_prev = false;
  const int sw = sq.squeezed_words();
  uint64_t item[kMaxSortWords];
  for (size_t i = 0; i < n; ++i) {
    if ((i & kTellEvery) == kTellEvery && !tell(i)) return Status::Invalid(name + ": the build was stopped");
    const uint64_t* packed = items + i * sw;
    if (i > 0) {
      // The same entry added twice is kept once.
      int k = 0;
      while (k < sw && packed[k] == packed[k - sw]) ++k;
      if (k == sw) continue;
    }
    sq.Expand(packed, item);
    char* k = LeafKeyAt(page, g, on_page);
    KeyOf(item, k);
    if (unique) {
      if (have_prev && std::memcmp(prev, k, kl) == 0) {
        std::memset(k, 0, kl);
        continue;
      }
      std::memcpy(prev, k, kl);
      have_prev = true;
    }
    PutLeafRecno(page, g, on_page, RecnoOf(item));
    if (++on_page == fill) {
      PutKeyCount(page, on_page);
      bounds.insert(bounds.end(), k, k + kl);
      pages.push_back(next_page);
      QV_RETURN_IF_ERROR(advance());
      page = out.data() + buffered * kPageSize;
      std::memset(page, 0, kPageSize);
      on_page = 0;
    }
  }
  if (on_page > 0 || pages.empty()) {
    PutKeyCount(page, on_page);
    if (on_page > 0) {
      const char* k = LeafKeyAt(page, g, on_page - 1);
      bounds.insert(bounds.end(), k, k + kl);
    } else {
      bounds.insert(bounds.end(), kl, ' ');
    }
    pages.push_back(next_page);
    QV_RETURN_IF_ERROR(advance());
  }

  // Interior levels: children spread evenly, every page with two or more.
  while (pages.size() > 1) {
    size_t c = pages.size();
    size_t per = static_cast<size_t>(g.max_keys);  // children: room for one more key
    size_t np = (c + per - 1) / per;
    if (np > 1 && c / np < 2) np = (c + per) / (per + 1);
    std::vector<char> up_bounds;
    std::vector<uint32_t> up_pages;
    size_t base = c / np, extra = c % np, at = 0;
    for (size_t p = 0; p < np; ++p) {
      size_t k = base + (p < extra ? 1 : 0);
      Node node;
      node.leaf = false;
      node.count = static_cast<int>(k) - 1;
      for (size_t j = 0; j < k; ++j) {
        node.child[j] = pages[at + j];
        if (j + 1 < k) std::memcpy(node.key(static_cast<int>(j), g), &bounds[(at + j) * kl], kl);
      }
      const char* hi = &bounds[(at + k - 1) * kl];
      up_bounds.insert(up_bounds.end(), hi, hi + kl);
      up_pages.push_back(next_page);
      QV_RETURN_IF_ERROR(emit(node));
      at += k;
    }
    bounds.swap(up_bounds);
    pages.swap(up_pages);
  }
  if (buffered > 0) {
    QV_RETURN_IF_ERROR(f->WriteAt(uint64_t{first_buffered} * kPageSize, out.data(), buffered * kPageSize));
  }

  char header[kPageSize] = {};
  HeaderFields h;
  h.root = pages[0];
  h.page_count = next_page;
  h.key_length = kl;
  h.max_keys = g.max_keys;
  h.key_type = type == KeyType::kCharacter ? 0 : 1;
  h.group_length = g.group_length;
  h.unique = unique;
  h.expression = expression;
  EncodeHeader(h, header);
  return f->WriteAt(0, header, kPageSize);
}

NdxBuilder::NdxBuilder(FileSystem* fs, std::string name, std::string key_expression, KeyType type, int key_length,
                       bool unique)
    : rep_(new Rep) {
  rep_->fs = fs;
  rep_->name = std::move(name);
  rep_->expression = std::move(key_expression);
  rep_->type = type;
  rep_->key_length = key_length;
  rep_->unique = unique;
  rep_->ClearAccumulators();
  // A numeric key is one word whatever length was asked (Finish refuses a
  // length other than 8).
  if (type == KeyType::kNumeric) {
    rep_->words = 2;
  } else if (rep_->length_fits()) {
    rep_->words = (key_length + 4 + 7) / 8;
  }
}

NdxBuilder::~NdxBuilder() = default;

void NdxBuilder::SetProgress(Progress progress) { rep_->progress = std::move(progress); }

void NdxBuilder::Reserve(size_t keys) {
  Rep& r = *rep_;
  if (r.count > 0 || r.reserved > 0 || keys == 0 || keys > 0xffffffffu || r.words == 0) return;
  // Without the room the keys go to chunks as they come.
  r.items.reset(new (std::nothrow) uint64_t[keys * r.words]);
  if (r.items) r.reserved = keys;
}

void NdxBuilder::Add(std::string_view key, int32_t recno) {
  Rep& r = *rep_;
  if (!r.error.ok()) return;
  if (recno <= 0) {
    r.error = Status::Invalid(r.name + ": record number " + std::to_string(recno));
    return;
  }
  if (r.words == 0) return;  // a key length that does not fit: Finish reports it
  if (r.count >= 0xffffffffu) {
    r.error = Status::Invalid(r.name + ": too many keys");
    return;
  }
  if (r.type == KeyType::kNumeric && key.size() != 8) {
    r.error = Status::Invalid(r.name + ": numeric key of " + std::to_string(key.size()) + " bytes, not 8");
    return;
  }
  const uint32_t u = static_cast<uint32_t>(recno);
  if (u <= r.last_recno) r.in_order = false;
  r.last_recno = u;
  uint64_t* item = r.NewItem();
  if (r.type == KeyType::kNumeric) {
    item[0] = NumberWord(key.data());
    item[1] = static_cast<uint64_t>(u) << 32;
  } else {
    const size_t kl = static_cast<size_t>(r.key_length);
    if (key.size() >= kl) {
      PackKeyAndRecno(key.data(), kl, u, item);  // cut to the key length
    } else {
      char buf[kMaxKeyLength];
      std::memcpy(buf, key.data(), key.size());
      std::memset(buf + key.size(), ' ', kl - key.size());
      PackKeyAndRecno(buf, kl, u, item);
    }
  }
  for (int k = 0; k < r.words; ++k) {
    r.and_all[k] &= item[k];
    r.or_all[k] |= item[k];
  }
  ++r.count;
}

Status NdxBuilder::Finish() {
  Rep& r = *rep_;
  if (!r.error.ok()) return r.error;
  if (!r.length_fits()) {
    return Status::Invalid(r.name + ": key length " + std::to_string(r.key_length) + " does not fit a page");
  }
  if (r.type == KeyType::kNumeric && r.key_length != 8) {
    return Status::Invalid(r.name + ": numeric key length " + std::to_string(r.key_length) + " is not 8");
  }
  if (r.expression.size() >= static_cast<size_t>(kHdrExpressionSize)) {
    return Status::Invalid(r.name + ": key expression longer than " + std::to_string(kHdrExpressionSize - 1) +
                           " bytes");
  }

  // One contiguous array for the sort: the reserved one when it took every
  // key, else a copy of everything (the chunks go as they are copied).
  const size_t w = static_cast<size_t>(r.words);
  std::unique_ptr<uint64_t[]> items;
  if (r.chunks.empty() && r.items) {
    items = std::move(r.items);
  } else {
    items.reset(new uint64_t[std::max<size_t>(r.count, 1) * w]);
    size_t at = std::min(r.count, r.reserved);
    if (at > 0) std::memcpy(items.get(), r.items.get(), at * r.item_bytes());
    r.items.reset();
    for (auto& chunk : r.chunks) {
      const size_t k = std::min(kChunkItems, r.count - at);
      std::memcpy(items.get() + at * w, chunk.get(), k * r.item_bytes());
      chunk.reset();
      at += k;
    }
    r.chunks.clear();
  }
  r.reserved = 0;

  // Squeezed in place, item by item: a squeezed item is never wider, so
  // item i is read before anything is written over it.
  if (r.count < 2) {
    // Nothing worth dropping: keep every bit.
    std::fill(std::begin(r.and_all), std::end(r.and_all), 0);
    std::fill(std::begin(r.or_all), std::end(r.or_all), ~uint64_t{0});
  }
  const BitSqueeze sq(r.and_all, r.or_all, r.words);
  const size_t sw = static_cast<size_t>(sq.squeezed_words());
  for (size_t i = 0; i < r.count; ++i) sq.Squeeze(items.get() + i * w, items.get() + i * sw);
  const auto stopped = [&] { return Status::Invalid(r.name + ": the build was stopped"); };
  if (!r.Tell(kGathered)) return stopped();
  {
    // Scratch: all the sort may have within twice the keys plus the allowance.
    const size_t limit = 2 * r.count * static_cast<size_t>(r.key_length) + kAllowance;
    const size_t held = r.count * r.item_bytes() + kMargin;
    const size_t sw_bytes = sw * sizeof(uint64_t);
    size_t scratch_items = limit > held ? std::min(r.count, (limit - held) / sw_bytes) : 0;
    std::unique_ptr<uint64_t[]> scratch;
    if (scratch_items > 0) scratch.reset(new (std::nothrow) uint64_t[scratch_items * sw]);
    if (!scratch) scratch_items = 0;
    // Keys added in record order: a run of equal keys needs no sorting by
    // record number as long as the sort kept their order.
    const int key_bits = 8 * (r.type == KeyType::kNumeric ? 8 : r.key_length);
    const int presorted_from = sq.KeptBefore(key_bits);
    SortWordItems(items.get(), r.count, static_cast<int>(sw), scratch.get(), scratch_items,
                  r.in_order ? presorted_from : -1);
  }
  if (!r.Tell(kSorted)) return stopped();

  std::string tmp = r.name + ".tmp";
  std::unique_ptr<RandomFile> f;
  QV_RETURN_IF_ERROR(r.fs->CreateRandom(tmp, &f));
  const size_t count = std::max<size_t>(r.count, 1);
  Status s = r.Write(f.get(), items.get(), r.count, sq, [&r, count](size_t i) {
    return r.Tell(kSorted + (kWritten - kSorted) * static_cast<double>(i) / static_cast<double>(count));
  });
  items.reset();
  if (s.ok() && !r.Tell(kWritten)) s = stopped();
  if (s.ok()) s = f->Sync();
  Status c = f->Close();
  if (s.ok()) s = c;
  // Complete once it is on disk; the rename is all that is left.
  if (s.ok()) r.Tell(1.0);
  if (s.ok()) s = r.fs->RenameFile(tmp, r.name);
  if (!s.ok()) r.fs->RemoveFile(tmp);
  r.count = 0;
  r.in_order = true;
  r.last_recno = 0;
  r.ClearAccumulators();
  return s;
}

}  // namespace quorvel::runtime::ndx
