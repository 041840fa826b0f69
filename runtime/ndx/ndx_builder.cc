// Bulk build of an NDX index: one sort of (key, recno), then the tree
// written bottom-up, level by level, in large sequential writes into a
// temporary file that replaces the target only when it is complete.
//
// Memory: the keys are kept in one array sized by Reserve, or in
// fixed-size chunks (key_length bytes each, none for keys of 8 bytes or
// less), plus one 16-byte sort item per key
// holding the first 8 key bytes as an order-preserving word. The sort
// compares words only; keys longer than 8 bytes are sorted word by word,
// each run of equal words refined by the next one, so no comparison ever
// follows a pointer into the key storage.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "runtime/ndx/coding.h"
#include "runtime/ndx/ndx.h"
#include "runtime/ndx/ndx_page.h"

namespace quorvel::runtime::ndx {

namespace {

struct SortItem {
  uint64_t word;
  uint32_t recno;
  uint32_t idx;  // position in the key storage
};

constexpr size_t kChunkItems = 1 << 16;
constexpr size_t kWritePages = 2048;  // 1 MB per write

bool ItemLess(const SortItem& a, const SortItem& b) {
  return a.word != b.word ? a.word < b.word : a.recno < b.recno;
}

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
  std::memcpy(key8, EncodeNumberKey(d).data(), 8);
}

// Bytes [8 * level, 8 * level + 8) of a character key, big-endian, zero-padded.
uint64_t CharWord(const char* key, int key_length, int level) {
  uint64_t w = 0;
  int from = level * 8;
  for (int i = 0; i < 8; ++i) {
    unsigned char b = from + i < key_length ? static_cast<unsigned char>(key[from + i]) : 0;
    w = (w << 8) | b;
  }
  return w;
}

}  // namespace

struct NdxBuilder::Rep {
  Env* env = nullptr;
  std::string name;
  std::string expression;
  KeyType type = KeyType::kCharacter;
  int key_length = 0;
  bool unique = false;
  Status error;
  size_t count = 0;
  // The first `reserved` keys go to one array each (Reserve), the rest to chunks.
  size_t reserved = 0;
  std::unique_ptr<SortItem[]> items;
  std::unique_ptr<char[]> keys;
  std::vector<std::unique_ptr<SortItem[]>> item_chunks;
  std::vector<std::unique_ptr<char[]>> key_chunks;  // only for keys over 8 bytes

  bool keep_keys() const { return type == KeyType::kCharacter && key_length > 8; }
  const char* stored_key(uint32_t idx) const {
    if (idx < reserved) return keys.get() + static_cast<size_t>(idx) * key_length;
    size_t i = idx - reserved;
    return key_chunks[i / kChunkItems].get() + (i % kChunkItems) * key_length;
  }
  void KeyOf(const SortItem& it, char* out) const;
  void Refine(SortItem* begin, SortItem* end, int level, int levels) const;
  Status Write(RandomFile* f, SortItem* items, size_t n) const;
};

void NdxBuilder::Rep::KeyOf(const SortItem& it, char* out) const {
  if (type == KeyType::kNumeric) {
    NumberFromWord(it.word, out);
  } else if (keep_keys()) {
    std::memcpy(out, stored_key(it.idx), key_length);
  } else {
    for (int i = 0; i < key_length; ++i) out[i] = static_cast<char>(it.word >> (56 - 8 * i));
  }
}

void NdxBuilder::Rep::Refine(SortItem* begin, SortItem* end, int level, int levels) const {
  std::sort(begin, end, ItemLess);
  if (level + 1 >= levels) return;
  for (SortItem* run = begin; run < end;) {
    SortItem* stop = run + 1;
    while (stop < end && stop->word == run->word) ++stop;
    if (stop - run > 1) {
      for (SortItem* it = run; it < stop; ++it) it->word = CharWord(stored_key(it->idx), key_length, level + 1);
      Refine(run, stop, level + 1, levels);
    }
    run = stop;
  }
}

// Pages in write order: the leaves from page 1, then each level above, the
// root last; the header goes to page 0 at the end.
Status NdxBuilder::Rep::Write(RandomFile* f, SortItem* items, size_t n) const {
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
  auto emit = [&](const Node& node) -> Status {
    EncodeNode(node, g, out.data() + buffered * kPageSize);
    ++buffered;
    ++next_page;
    if (buffered == kWritePages) {
      QV_RETURN_IF_ERROR(f->WriteAt(uint64_t{first_buffered} * kPageSize, out.data(), buffered * kPageSize));
      first_buffered = next_page;
      buffered = 0;
    }
    return Status::OK();
  };

  // Each level as (highest key, page) of its pages, for the level above.
  std::vector<char> bounds;
  std::vector<uint32_t> pages;

  // Leaves, with room for one more key each.
  const int fill = std::max(1, g.max_keys - 1);
  Node leaf;
  char prev[kMaxKeyLength];
  bool have_prev = false;
  for (size_t i = 0; i < n; ++i) {
    char* k = leaf.key(leaf.count, g);
    KeyOf(items[i], k);
    if (unique && have_prev && std::memcmp(prev, k, kl) == 0) continue;
    std::memcpy(prev, k, kl);
    have_prev = true;
    leaf.recno[leaf.count++] = items[i].recno;
    if (leaf.count == fill) {
      bounds.insert(bounds.end(), k, k + kl);
      pages.push_back(next_page);
      QV_RETURN_IF_ERROR(emit(leaf));
      leaf.count = 0;
    }
  }
  if (leaf.count > 0 || pages.empty()) {
    if (leaf.count > 0) {
      const char* k = leaf.key(leaf.count - 1, g);
      bounds.insert(bounds.end(), k, k + kl);
    } else {
      bounds.insert(bounds.end(), kl, ' ');
    }
    pages.push_back(next_page);
    QV_RETURN_IF_ERROR(emit(leaf));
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

NdxBuilder::NdxBuilder(Env* env, std::string name, std::string key_expression, KeyType type, int key_length,
                       bool unique)
    : rep_(new Rep) {
  rep_->env = env;
  rep_->name = std::move(name);
  rep_->expression = std::move(key_expression);
  rep_->type = type;
  rep_->key_length = key_length;
  rep_->unique = unique;
}

NdxBuilder::~NdxBuilder() = default;

void NdxBuilder::Reserve(size_t keys) {
  Rep& r = *rep_;
  if (r.count > 0 || r.reserved > 0 || keys == 0 || keys > 0xffffffffu) return;
  if (r.key_length < 1 || r.key_length > kMaxKeyLength) return;
  r.items.reset(new SortItem[keys]);
  if (r.keep_keys()) r.keys.reset(new char[keys * r.key_length]);
  r.reserved = keys;
}

void NdxBuilder::Add(std::string_view key, int32_t recno) {
  Rep& r = *rep_;
  if (!r.error.ok()) return;
  if (recno <= 0) {
    r.error = Status::Invalid(r.name + ": record number " + std::to_string(recno));
    return;
  }
  if (r.key_length < 1 || r.key_length > kMaxKeyLength) return;  // Finish reports it
  if (r.count >= 0xffffffffu) {
    r.error = Status::Invalid(r.name + ": too many keys");
    return;
  }
  SortItem* item;
  char* key_slot = nullptr;
  if (r.count < r.reserved) {
    item = &r.items[r.count];
    if (r.keep_keys()) key_slot = r.keys.get() + r.count * r.key_length;
  } else {
    size_t slot = (r.count - r.reserved) % kChunkItems;
    if (slot == 0) {
      r.item_chunks.emplace_back(new SortItem[kChunkItems]);
      if (r.keep_keys()) r.key_chunks.emplace_back(new char[kChunkItems * r.key_length]);
    }
    item = &r.item_chunks.back()[slot];
    if (r.keep_keys()) key_slot = r.key_chunks.back().get() + slot * r.key_length;
  }
  SortItem& it = *item;
  it.recno = static_cast<uint32_t>(recno);
  it.idx = static_cast<uint32_t>(r.count);
  if (r.type == KeyType::kNumeric) {
    if (key.size() != 8) {
      r.error = Status::Invalid(r.name + ": numeric key of " + std::to_string(key.size()) + " bytes, not 8");
      return;
    }
    it.word = NumberWord(key.data());
  } else {
    char buf[kMaxKeyLength];
    size_t n = std::min(key.size(), static_cast<size_t>(r.key_length));
    std::memcpy(buf, key.data(), n);
    std::memset(buf + n, ' ', r.key_length - n);
    it.word = CharWord(buf, r.key_length, 0);
    if (key_slot) std::memcpy(key_slot, buf, r.key_length);
  }
  ++r.count;
}

Status NdxBuilder::Finish() {
  Rep& r = *rep_;
  if (!r.error.ok()) return r.error;
  if (r.key_length < 1 || r.key_length > kMaxKeyLength) {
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
  std::unique_ptr<SortItem[]> items;
  if (r.item_chunks.empty() && r.items) {
    items = std::move(r.items);
  } else {
    items.reset(new SortItem[std::max<size_t>(r.count, 1)]);
    size_t at = std::min(r.count, r.reserved);
    if (at > 0) std::memcpy(&items[0], r.items.get(), at * sizeof(SortItem));
    r.items.reset();
    for (size_t c = 0; c < r.item_chunks.size(); ++c) {
      size_t k = std::min(kChunkItems, r.count - at);
      std::memcpy(&items[at], r.item_chunks[c].get(), k * sizeof(SortItem));
      r.item_chunks[c].reset();
      at += k;
    }
    r.item_chunks.clear();
  }
  int levels = r.keep_keys() ? (r.key_length + 7) / 8 : 1;
  r.Refine(items.get(), items.get() + r.count, 0, levels);

  std::string tmp = r.name + ".tmp";
  std::unique_ptr<RandomFile> f;
  QV_RETURN_IF_ERROR(r.env->CreateRandom(tmp, &f));
  Status s = r.Write(f.get(), items.get(), r.count);
  items.reset();
  r.keys.reset();
  r.key_chunks.clear();
  r.reserved = 0;
  if (s.ok()) s = f->Sync();
  Status c = f->Close();
  if (s.ok()) s = c;
  if (s.ok()) s = r.env->RenameFile(tmp, r.name);
  if (!s.ok()) r.env->RemoveFile(tmp);
  r.count = 0;
  return s;
}

}  // namespace quorvel::runtime::ndx
