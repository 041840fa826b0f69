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
// Memory: a buffer of items (key_length + 4 bytes each, rounded up to whole
// words) and scratch for the sort (a word an item), within the memory
// budget. Keys that fit the buffer are sorted there and written straight
// from it. More keys are sorted a buffer at a time, each sorted run written
// (squeezed, see BitSqueeze) to a file of runs, and the runs are merged as
// the index is written, each read through a share of the budget: the
// build's memory does not grow with the number of keys. The file of runs
// is created under the index's temporary name and unlinked at once, still
// open: a run that dies leaves nothing of it (or, killed in between, a
// NAME.ndx.tmp that the next run removes as it removes any), and the name
// is free again for the index itself. The runs are read back through the
// budget the buffer had; when all of them, squeezed as one, still fit a
// word (a catalogue's keys do), the merge compares single words. Writing
// takes a 1 MB buffer and the highest key of each page for the level
// above: those of the leaves go beyond the runs in the file of runs when
// there is one, those of the pages above them (one for every page of up
// to a few dozen leaves) stay in memory.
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

constexpr size_t kWritePages = 2048;  // 1 MB per write
// Leaf entries between two progress reports (a power of two, less one).
constexpr size_t kTellEvery = 8191;
// Shares of Finish's time for the progress reports, as measured on a
// catalogue of 950,000 records: gathering and squeezing the keys, the sort
// (about as long as the writing), then the writing; the sync is the rest.
constexpr double kGathered = 0.05;
constexpr double kSorted = 0.45;
constexpr double kWritten = 0.95;
// A buffer holds at least this many items, whatever the budget.
constexpr size_t kMinRunItems = 16;
// Without Reserve the buffer starts this large and doubles.
constexpr size_t kFirstItems = 1024;
// The buffer of a KeySpool in the file of runs (a sixteenth of the budget
// when that is less).
constexpr size_t kSpoolBytes = 64 << 10;
// What one run is read by in the merge, at most.
constexpr size_t kMaxReadBytes = 256 << 10;

size_t default_budget = NdxBuilder::kDefaultMemoryBudget;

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

// One sorted run in the file of runs: `count` items from `offset`,
// squeezed by `sq`.
struct SpilledRun {
  uint64_t offset;
  size_t count;
  BitSqueeze sq;
};

// Reads a run back in order, a buffer at a time, each item expanded to its
// whole width, or further squeezed into the one word that `global` (the
// squeeze of all runs) gives it. A failed or short read ends the run and is
// kept in *error.
class RunReader final : public ItemSource {
 public:
  RunReader(RandomFile* file, const SpilledRun& run, int words, const BitSqueeze* global, size_t buffer_items,
            const std::string& index_name, Status* error)
      : file_(file),
        run_(run),
        global_(global),
        out_words_(global ? 1 : static_cast<size_t>(words)),
        sw_(static_cast<size_t>(run.sq.squeezed_words())),
        capacity_(buffer_items),
        squeezed_(new uint64_t[buffer_items * sw_]),
        items_(new uint64_t[buffer_items * out_words_]),
        at_(run.offset),
        left_(run.count),
        index_name_(index_name),
        error_(error) {}

  bool Refill(const uint64_t** begin, const uint64_t** end) override {
    if (left_ == 0 || !error_->ok()) return false;
    const size_t n = std::min(capacity_, left_);
    const size_t bytes = n * sw_ * sizeof(uint64_t);
    size_t got = 0;
    Status s = file_->ReadAt(at_, bytes, reinterpret_cast<char*>(squeezed_.get()), &got);
    if (s.ok() && got != bytes) s = Status::IOError(index_name_ + ": the sorted keys came back short");
    if (!s.ok()) {
      *error_ = s;
      return false;
    }
    at_ += bytes;
    left_ -= n;
    if (global_ != nullptr && sw_ == 1) {
      const BitSqueeze::WordResqueeze resqueeze(run_.sq, *global_);
      for (size_t i = 0; i < n; ++i) items_[i] = resqueeze(squeezed_[i]);
    } else if (global_ != nullptr) {
      uint64_t whole[kMaxSortWords];
      for (size_t i = 0; i < n; ++i) {
        run_.sq.Expand(squeezed_.get() + i * sw_, whole);
        global_->Squeeze(whole, items_.get() + i);
      }
    } else {
      run_.sq.ExpandItems(squeezed_.get(), items_.get(), n);
    }
    *begin = items_.get();
    *end = items_.get() + n * out_words_;
    return true;
  }

 private:
  RandomFile* file_;
  const SpilledRun& run_;
  const BitSqueeze* global_;
  size_t out_words_, sw_;
  size_t capacity_;
  std::unique_ptr<uint64_t[]> squeezed_, items_;
  uint64_t at_;
  size_t left_;
  const std::string& index_name_;
  Status* error_;
};

// The highest key of each page of a level, in order, for the level above:
// in memory, or beyond the runs in the file of runs (of a build large
// enough to have one), so that the leaves' keys take no memory either.
class KeySpool {
 public:
  KeySpool(int key_length, RandomFile* file, uint64_t at, size_t buffer_bytes, const std::string& index_name)
      : kl_(static_cast<size_t>(key_length)), file_(file), write_at_(at), read_at_(at), index_name_(index_name) {
    if (file_ != nullptr) buffer_.resize(std::max<size_t>(1, buffer_bytes / kl_) * kl_);
  }

  Status Add(const char* key) {
    if (file_ == nullptr) {
      buffer_.insert(buffer_.end(), key, key + kl_);
      return Status::OK();
    }
    std::memcpy(&buffer_[used_], key, kl_);
    used_ += kl_;
    return used_ == buffer_.size() ? Flush() : Status::OK();
  }
  // After the last Add; then Next gives the keys from the first.
  Status EndWriting() {
    if (file_ == nullptr) {
      used_ = buffer_.size();
      return Status::OK();
    }
    QV_RETURN_IF_ERROR(Flush());
    end_ = write_at_;
    return Status::OK();
  }
  // *key: valid until the next call.
  Status Next(const char** key) {
    if (pos_ == used_ && file_ != nullptr) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(buffer_.size(), end_ - read_at_));
      size_t got = 0;
      Status s = file_->ReadAt(read_at_, n, buffer_.data(), &got);
      if (s.ok() && got != n) s = Status::IOError(index_name_ + ": the keys of the leaves came back short");
      QV_RETURN_IF_ERROR(s);
      read_at_ += n;
      used_ = n;
      pos_ = 0;
    }
    if (pos_ + kl_ > used_) return Status::IOError(index_name_ + ": fewer keys of the leaves than leaves");
    *key = &buffer_[pos_];
    pos_ += kl_;
    return Status::OK();
  }

 private:
  Status Flush() {
    QV_RETURN_IF_ERROR(file_->WriteAt(write_at_, buffer_.data(), used_));
    write_at_ += used_;
    used_ = 0;
    return Status::OK();
  }

  size_t kl_;
  RandomFile* file_;
  uint64_t write_at_, read_at_, end_ = 0;
  std::vector<char> buffer_;
  size_t used_ = 0, pos_ = 0;
  const std::string& index_name_;
};

bool SameWords(const uint64_t* a, const uint64_t* b, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    if (a[k] != b[k]) return false;
  }
  return true;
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
  size_t budget = default_budget;
  size_t count = 0;      // keys added, spilled ones too
  bool in_order = true;  // every record number above the one before
  uint32_t last_recno = 0;
  bool buffer_in_order = true;  // the same, of the buffered items
  // The buffer: `buffered` items, room for `capacity` (at most RunItems()).
  std::unique_ptr<uint64_t[]> items;
  size_t capacity = 0;
  size_t buffered = 0;
  std::unique_ptr<uint64_t[]> scratch;
  size_t scratch_words = 0;
  // The AND and the OR of every buffered item, for the BitSqueeze.
  uint64_t and_all[kMaxSortWords];
  uint64_t or_all[kMaxSortWords];
  // The runs spilled so far (none: the keys fit the buffer), and the AND
  // and the OR of all their items.
  std::unique_ptr<RandomFile> runs_file;
  uint64_t and_runs[kMaxSortWords];
  uint64_t or_runs[kMaxSortWords];
  uint64_t runs_end = 0;
  std::vector<SpilledRun> runs;
  Progress progress;
  bool rename = true;  // false: the caller renames the finished file
  bool stopped = false;
  // Tells the progress callback; false once it asked to stop.
  bool Tell(double done) {
    if (progress && !stopped && !progress(done)) stopped = true;
    return !stopped;
  }
  Status Stopped() const { return Status::Invalid(name + ": the build was stopped"); }

  bool length_fits() const { return key_length >= 1 && key_length <= kMaxKeyLength; }
  size_t item_bytes() const { return static_cast<size_t>(words) * sizeof(uint64_t); }
  // Items a buffer may hold: they and a word of scratch for each within
  // the budget. Squeezed, the items of a catalogue's index are one word.
  size_t RunItems() const { return std::max(kMinRunItems, budget / (item_bytes() + sizeof(uint64_t))); }
  inline uint64_t* NewItem();
  // Grows the buffer, or spills it once it is as large as it may be.
  bool MakeRoom();
  // The record number, packed after the key bytes.
  uint32_t RecnoOf(const uint64_t* item) const;
  void KeyOf(const uint64_t* item, char* out) const;
  void ClearAccumulators() {
    std::fill(std::begin(and_all), std::end(and_all), ~uint64_t{0});
    std::fill(std::begin(or_all), std::end(or_all), 0);
  }
  void ClearRunAccumulators() {
    std::fill(std::begin(and_runs), std::end(and_runs), ~uint64_t{0});
    std::fill(std::begin(or_runs), std::end(or_runs), 0);
  }
  // Squeezes the buffered items in place and sorts them; their squeeze.
  BitSqueeze SortBuffer();
  // The buffer sorted into a new run at the end of the file of runs.
  Status SpillRun();
  Status FinishInMemory();
  Status FinishMerged();
  // Writes the index from next() (whole items in order, each entry once,
  // nullptr at the end) into the temporary file and renames it into place.
  // *source_error: a failure of the source, checked before the rename.
  template <class Next>
  Status WriteIndex(Next&& next, const Status* source_error);
  template <class Next>
  Status Write(RandomFile* f, Next&& next, const std::function<bool(size_t)>& tell) const;
};

uint64_t* NdxBuilder::Rep::NewItem() {
  if (buffered == capacity) [[unlikely]] {
    if (!MakeRoom()) return nullptr;
  }
  return items.get() + buffered++ * words;
}

bool NdxBuilder::Rep::MakeRoom() {
  const size_t most = RunItems();
  if (capacity < most) {
    const size_t grown = std::min(most, capacity == 0 ? kFirstItems : capacity * 2);
    std::unique_ptr<uint64_t[]> bigger(new uint64_t[grown * words]);
    if (buffered > 0) std::memcpy(bigger.get(), items.get(), buffered * item_bytes());
    items = std::move(bigger);
    capacity = grown;
    return true;
  }
  error = SpillRun();
  return error.ok();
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

BitSqueeze NdxBuilder::Rep::SortBuffer() {
  if (buffered < 2) {
    // Nothing worth dropping: keep every bit.
    std::fill(std::begin(and_all), std::end(and_all), 0);
    std::fill(std::begin(or_all), std::end(or_all), ~uint64_t{0});
  }
  BitSqueeze sq(and_all, or_all, words);
  const size_t sw = static_cast<size_t>(sq.squeezed_words());
  // In place, item by item: a squeezed item is never wider, so item i is
  // read before anything is written over it.
  sq.SqueezeItems(items.get(), items.get(), buffered);
  if (buffered < 2) return sq;
  // Scratch for all of them, or a word for each when that is less: wider
  // items are then distributed in place where a range is too large for it.
  const size_t want = std::min(buffered * sw, std::max(buffered, RunItems()));
  if (scratch_words < want) {
    scratch.reset();
    scratch.reset(new (std::nothrow) uint64_t[want]);
    scratch_words = scratch ? want : 0;
  }
  // Keys added in record order: a run of equal keys needs no sorting by
  // record number as long as the sort kept their order.
  const int key_bits = 8 * (type == KeyType::kNumeric ? 8 : key_length);
  SortWordItems(items.get(), buffered, static_cast<int>(sw), scratch.get(), std::min(buffered, scratch_words / sw),
                buffer_in_order ? sq.KeptBefore(key_bits) : -1);
  return sq;
}

Status NdxBuilder::Rep::SpillRun() {
  if (!runs_file) {
    const std::string tmp = TempName(name);
    QV_RETURN_IF_ERROR(fs->CreateRandom(tmp, &runs_file));
    const Status s = fs->RemoveFile(tmp);
    if (!s.ok()) {
      // Never read runs from a file the index may be written over.
      (void)runs_file->Close();
      runs_file.reset();
      return s;
    }
  }
  for (int k = 0; k < words; ++k) {
    and_runs[k] &= and_all[k];
    or_runs[k] |= or_all[k];
  }
  BitSqueeze sq = SortBuffer();
  // Squeezed as they are: the reader expands them.
  const size_t bytes = buffered * static_cast<size_t>(sq.squeezed_words()) * sizeof(uint64_t);
  QV_RETURN_IF_ERROR(runs_file->WriteAt(runs_end, reinterpret_cast<const char*>(items.get()), bytes));
  runs.push_back({runs_end, buffered, std::move(sq)});
  runs_end += (bytes + 4095) / 4096 * 4096;
  buffered = 0;
  ClearAccumulators();
  return Status::OK();
}

Status NdxBuilder::Rep::FinishInMemory() {
  if (!Tell(kGathered)) return Stopped();
  const BitSqueeze sq = SortBuffer();
  // Not needed for the writing, whose buffer takes its place.
  scratch.reset();
  scratch_words = 0;
  if (!Tell(kSorted)) return Stopped();
  const size_t sw = static_cast<size_t>(sq.squeezed_words());
  const uint64_t* const all = items.get();
  const size_t n = buffered;
  size_t i = 0;
  uint64_t item[kMaxSortWords];
  const Status ok;
  return WriteIndex(
      [&]() -> const uint64_t* {
        while (i < n) {
          const uint64_t* packed = all + i++ * sw;
          // The same entry added twice is kept once (record numbers that
          // only rise cannot repeat one).
          if (!in_order && i > 1 && SameWords(packed, packed - sw, sw)) continue;
          sq.Expand(packed, item);
          return item;
        }
        return nullptr;
      },
      &ok);
}

Status NdxBuilder::Rep::FinishMerged() {
  if (buffered > 0) QV_RETURN_IF_ERROR(SpillRun());
  // The merge's read buffers take the budget the keys had.
  items.reset();
  scratch.reset();
  capacity = scratch_words = 0;
  if (!Tell(kGathered)) return Stopped();
  Status read_error;
  // Squeezed as one, the items of all runs usually still fit a word, below
  // ~0 when a bit of it is left over: the merge then compares words.
  const BitSqueeze global(and_runs, or_runs, words);
  const bool by_word = global.squeezed_words() == 1 && global.KeptBefore(words * 64) < 64;
  std::vector<std::unique_ptr<RunReader>> readers;
  std::vector<ItemSource*> sources;
  const size_t share = std::min(budget / runs.size(), kMaxReadBytes);
  for (const SpilledRun& run : runs) {
    // Each item read squeezed and held expanded.
    const size_t held = by_word ? 1 : static_cast<size_t>(words);
    const size_t bytes = (static_cast<size_t>(run.sq.squeezed_words()) + held) * sizeof(uint64_t);
    const size_t per_read = std::max<size_t>(1, share / bytes);
    readers.push_back(std::make_unique<RunReader>(runs_file.get(), run, words, by_word ? &global : nullptr,
                                                  per_read, name, &read_error));
    sources.push_back(readers.back().get());
  }
  if (!Tell(kSorted)) return Stopped();
  if (by_word) {
    WordMerge merge(std::move(sources));
    uint64_t prev = 0, item[kMaxSortWords];
    bool have_prev = false;
    return WriteIndex(
        [&]() -> const uint64_t* {
          for (;;) {
            const uint64_t v = merge.Next();
            if (v == ~uint64_t{0}) return nullptr;
            // The same entry added twice is kept once (its copies may come
            // from different runs).
            if (!in_order) {
              if (have_prev && v == prev) continue;
              prev = v;
              have_prev = true;
            }
            global.Expand(&v, item);
            return item;
          }
        },
        &read_error);
  }
  ItemMerge merge(std::move(sources), words);
  const size_t w = static_cast<size_t>(words);
  uint64_t prev[kMaxSortWords];
  bool have_prev = false;
  return WriteIndex(
      [&]() -> const uint64_t* {
        for (;;) {
          const uint64_t* item = merge.Next();
          if (item == nullptr || in_order) return item;
          // The same entry added twice is kept once (its copies may come
          // from different runs).
          if (have_prev && SameWords(item, prev, w)) continue;
          std::copy(item, item + w, prev);
          have_prev = true;
          return item;
        }
      },
      &read_error);
}

template <class Next>
Status NdxBuilder::Rep::WriteIndex(Next&& next, const Status* source_error) {
  std::string tmp = TempName(name);
  std::unique_ptr<RandomFile> f;
  QV_RETURN_IF_ERROR(fs->CreateRandom(tmp, &f));
  const size_t total = std::max<size_t>(count, 1);
  Status s = Write(f.get(), next, [this, total](size_t i) {
    return Tell(kSorted + (kWritten - kSorted) * static_cast<double>(i) / static_cast<double>(total));
  });
  if (s.ok() && !source_error->ok()) s = *source_error;
  if (s.ok() && !Tell(kWritten)) s = Stopped();
  if (s.ok()) s = f->Sync();
  Status c = f->Close();
  if (s.ok()) s = c;
  // Complete once it is on disk; the rename is all that is left.
  if (s.ok()) Tell(1.0);
  if (s.ok() && rename) s = fs->RenameFile(tmp, name);
  if (!s.ok()) fs->RemoveFile(tmp);
  return s;
}

// Pages in write order: the leaves from page 1, then each level above, the
// root last; the header goes to page 0 at the end. Leaves are encoded
// straight into the write buffer from the items in order.
template <class Next>
Status NdxBuilder::Rep::Write(RandomFile* f, Next&& next, const std::function<bool(size_t)>& tell) const {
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

  // The leaves' highest keys, for the level above; the leaves are pages 1
  // to `leaves`, and each level above takes the pages after the one below.
  KeySpool leaf_bounds(kl, runs_file.get(), runs_end, std::min(kSpoolBytes, budget / 16), name);
  size_t leaves = 0;

  // Leaves, with room for one more key each.
  const int fill = std::max(1, g.max_keys - 1);
  int on_page = 0;
  char* page = out.data();
  std::memset(page, 0, kPageSize);
  char prev[kMaxKeyLength];  // unique: the key written last
  bool have_prev = false;
  size_t i = 0;
  for (const uint64_t* item; (item = next()) != nullptr; ++i) {
    if ((i & kTellEvery) == kTellEvery && !tell(i)) return Stopped();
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
      QV_RETURN_IF_ERROR(leaf_bounds.Add(k));
      ++leaves;
      QV_RETURN_IF_ERROR(advance());
      page = out.data() + buffered * kPageSize;
      std::memset(page, 0, kPageSize);
      on_page = 0;
    }
  }
  if (on_page > 0 || leaves == 0) {
    PutKeyCount(page, on_page);
    if (on_page > 0) {
      QV_RETURN_IF_ERROR(leaf_bounds.Add(LeafKeyAt(page, g, on_page - 1)));
    } else {
      const std::string blank(static_cast<size_t>(kl), ' ');
      QV_RETURN_IF_ERROR(leaf_bounds.Add(blank.data()));
    }
    ++leaves;
    QV_RETURN_IF_ERROR(advance());
  }
  QV_RETURN_IF_ERROR(leaf_bounds.EndWriting());

  // Interior levels: children spread evenly, every page with two or more.
  KeySpool* bounds = &leaf_bounds;
  std::unique_ptr<KeySpool> upper;
  uint32_t level_first = 1;
  size_t level_count = leaves;
  while (level_count > 1) {
    size_t c = level_count;
    size_t per = static_cast<size_t>(g.max_keys);  // children: room for one more key
    size_t np = (c + per - 1) / per;
    if (np > 1 && c / np < 2) np = (c + per) / (per + 1);
    auto up = std::make_unique<KeySpool>(kl, nullptr, 0, 0, name);
    const uint32_t up_first = next_page;
    size_t base = c / np, extra = c % np, at = 0;
    for (size_t p = 0; p < np; ++p) {
      size_t k = base + (p < extra ? 1 : 0);
      Node node;
      node.leaf = false;
      node.count = static_cast<int>(k) - 1;
      for (size_t j = 0; j < k; ++j) {
        const char* key;
        QV_RETURN_IF_ERROR(bounds->Next(&key));
        node.child[j] = level_first + static_cast<uint32_t>(at + j);
        if (j + 1 < k) {
          std::memcpy(node.key(static_cast<int>(j), g), key, kl);
        } else {
          QV_RETURN_IF_ERROR(up->Add(key));
        }
      }
      QV_RETURN_IF_ERROR(emit(node));
      at += k;
    }
    QV_RETURN_IF_ERROR(up->EndWriting());
    upper = std::move(up);
    bounds = upper.get();
    level_first = up_first;
    level_count = np;
  }
  if (buffered > 0) {
    QV_RETURN_IF_ERROR(f->WriteAt(uint64_t{first_buffered} * kPageSize, out.data(), buffered * kPageSize));
  }

  char header[kPageSize] = {};
  HeaderFields h;
  h.root = level_first;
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
  rep_->ClearRunAccumulators();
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

void NdxBuilder::LeaveUnrenamed() { rep_->rename = false; }

void NdxBuilder::SetMemoryBudget(size_t bytes) {
  if (rep_->count == 0) rep_->budget = bytes;
}

void NdxBuilder::SetDefaultMemoryBudget(size_t bytes) { default_budget = bytes; }

size_t NdxBuilder::DefaultMemoryBudget() { return default_budget; }

void NdxBuilder::Reserve(size_t keys) {
  Rep& r = *rep_;
  if (r.count > 0 || r.capacity > 0 || keys == 0 || keys > 0xffffffffu || r.words == 0) return;
  // More keys than a buffer holds are sorted in runs anyway; without the
  // room the buffer grows as the keys come.
  const size_t n = std::min(keys, r.RunItems());
  r.items.reset(new (std::nothrow) uint64_t[n * r.words]);
  if (r.items) r.capacity = n;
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
  uint64_t* item = r.NewItem();
  if (item == nullptr) return;  // the spill failed: Finish reports it
  const uint32_t u = static_cast<uint32_t>(recno);
  if (r.buffered == 1) {
    r.buffer_in_order = true;
  } else if (u <= r.last_recno) {
    r.buffer_in_order = false;
  }
  if (u <= r.last_recno) r.in_order = false;
  r.last_recno = u;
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
  Status s = r.error;
  if (!s.ok()) {
  } else if (!r.length_fits()) {
    s = Status::Invalid(r.name + ": key length " + std::to_string(r.key_length) + " does not fit a page");
  } else if (r.type == KeyType::kNumeric && r.key_length != 8) {
    s = Status::Invalid(r.name + ": numeric key length " + std::to_string(r.key_length) + " is not 8");
  } else if (r.expression.size() >= static_cast<size_t>(kHdrExpressionSize)) {
    s = Status::Invalid(r.name + ": key expression longer than " + std::to_string(kHdrExpressionSize - 1) +
                        " bytes");
  } else {
    s = r.runs.empty() ? r.FinishInMemory() : r.FinishMerged();
  }
  // Ready for another build (the file of runs goes, unlinked already).
  if (r.runs_file) (void)r.runs_file->Close();
  r.runs_file.reset();
  r.runs.clear();
  r.runs_end = 0;
  r.items.reset();
  r.scratch.reset();
  r.capacity = r.buffered = r.scratch_words = 0;
  r.count = 0;
  r.in_order = r.buffer_in_order = true;
  r.last_recno = 0;
  r.error = Status::OK();
  r.ClearAccumulators();
  r.ClearRunAccumulators();
  return s;
}

std::string NdxBuilder::TempName(std::string_view name) { return std::string(name) + ".tmp"; }

}  // namespace quorvel::runtime::ndx
