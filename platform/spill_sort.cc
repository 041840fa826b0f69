// Fixed-width records sorted in bounded memory; see spill_sort.h.
#include "platform/spill_sort.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <thread>

namespace quorvel::runtime {

namespace {

// The least and the most a run is read by (a larger block reads no
// faster), and the block the batches and the merge passes are written
// through.
constexpr size_t kMinReadBytes = 16 * 1024;
constexpr size_t kMaxReadBytes = 32 * 1024;
constexpr size_t kWriteBytes = 64 * 1024;
// Batches from this many records are sorted on several threads.
constexpr size_t kParallelRecords = 20000;
constexpr size_t kSortParts = 4;

}  // namespace

// Merges sorted runs of the scratch file, and the sorted batch in memory
// when asked to, a record at a time: a heap of the sources by their next
// record, of equal ones the earlier source's first.
class SpillSort::Merger {
 public:
  Merger(const SpillSort& sort, RandomFile* file, const std::vector<Run>& runs, size_t buffer_bytes,
         bool with_memory)
      : sort_(sort), file_(file) {
    const size_t per = std::max<size_t>(1, std::clamp(buffer_bytes, kMinReadBytes, kMaxReadBytes) / sort.width_);
    for (const Run& r : runs) {
      Source& s = sources_.emplace_back();
      s.run = r;
      s.block.resize(per * sort.width_);
    }
    if (with_memory) {
      for (size_t p = 0; p + 1 < sort.parts_.size(); ++p) {
        if (sort.parts_[p] == sort.parts_[p + 1]) continue;
        Source& s = sources_.emplace_back();
        s.memory = true;
        s.taken = sort.parts_[p];
        s.run.count = sort.parts_[p + 1];  // the part's end in order_
      }
    }
  }

  Status Start() {
    for (size_t i = 0; i < sources_.size(); ++i) {
      QV_RETURN_IF_ERROR(Advance(&sources_[i]));
      if (sources_[i].current != nullptr) Push(i);
    }
    return Status::OK();
  }

  // The least record left, or nullptr at the end (and on a failure, *s).
  // The source on top of the heap is the one whose record was returned
  // last: it moves on only now, and sinks to its place.
  const char* Next(Status* s) {
    if (returned_ && !heap_.empty()) {
      Source& from = sources_[heap_[0].source];
      const Status a = Advance(&from);
      if (!a.ok()) {
        *s = a;
        heap_.clear();
        return nullptr;
      }
      if (from.current != nullptr) {
        heap_[0].prefix = sort_.Prefix(from.current);
      } else {
        heap_[0] = heap_.back();
        heap_.pop_back();
      }
      Sink();
    }
    returned_ = true;
    return heap_.empty() ? nullptr : sources_[heap_[0].source].current;
  }

 private:
  struct Source {
    Run run;             // of a part of the batch: its end in order_
    bool memory = false;
    uint64_t taken = 0;  // records of the run moved past (of a part: its next in order_)
    std::vector<char> block;
    size_t pos = 0, len = 0;  // records in block
    const char* current = nullptr;
  };
  // A source in the heap, with its record's first key bytes as a number,
  // so that most comparisons are one of numbers.
  struct Head {
    uint64_t prefix;
    size_t source;
  };
  struct After {
    const Merger* m;
    bool operator()(const Head& a, const Head& b) const {
      if (a.prefix != b.prefix) return a.prefix > b.prefix;
      const size_t k = m->sort_.key_;
      if (k > 8) {
        const int c = std::memcmp(m->sources_[a.source].current + 8, m->sources_[b.source].current + 8, k - 8);
        if (c != 0) return c > 0;
      }
      return a.source > b.source;
    }
  };

  void Push(size_t i) {
    heap_.push_back(Head{sort_.Prefix(sources_[i].current), i});
    std::push_heap(heap_.begin(), heap_.end(), After{this});
  }

  // The top of the heap down to its place.
  void Sink() {
    const After after{this};
    const size_t n = heap_.size();
    size_t i = 0;
    for (;;) {
      size_t least = 2 * i + 1;
      if (least >= n) return;
      if (least + 1 < n && after(heap_[least], heap_[least + 1])) ++least;
      if (!after(heap_[i], heap_[least])) return;
      std::swap(heap_[i], heap_[least]);
      i = least;
    }
  }

  // Moves the source on to its next record (its first at the start).
  Status Advance(Source* s) {
    const size_t w = sort_.width_;
    if (s->memory) {
      s->current = s->taken < s->run.count ? sort_.batch_.data() + sort_.order_[s->taken].index * w : nullptr;
      ++s->taken;
      return Status::OK();
    }
    if (s->current != nullptr) ++s->pos;
    if (s->pos == s->len) {
      s->pos = 0;
      s->len = static_cast<size_t>(std::min<uint64_t>(s->block.size() / w, s->run.count - s->taken));
      s->current = nullptr;
      if (s->len == 0) return Status::OK();
      size_t got = 0;
      QV_RETURN_IF_ERROR(file_->ReadAt(s->run.at + s->taken * w, s->len * w, s->block.data(), &got));
      if (got != s->len * w) return Status::IOError(file_->name() + ": shorter than written");
      s->taken += s->len;
    }
    s->current = s->block.data() + s->pos * w;
    return Status::OK();
  }

  const SpillSort& sort_;
  RandomFile* file_;
  std::vector<Source> sources_;
  std::vector<Head> heap_;
  bool returned_ = false;  // the top's record was returned
};

SpillSort::SpillSort(size_t record_bytes, size_t key_bytes, size_t memory_bytes, ScratchMaker make_scratch)
    : width_(record_bytes),
      key_(std::min(key_bytes, record_bytes)),
      memory_(memory_bytes),
      batch_records_(std::max<size_t>(4, memory_bytes / (record_bytes + sizeof(Slot)))),
      make_scratch_(std::move(make_scratch)) {
  // Untouched capacity costs no memory; reserved, the batch never moves.
  batch_.reserve(batch_records_ * width_);
}

SpillSort::~SpillSort() {
  merger_.reset();
  if (scratch_ != nullptr) (void)scratch_->Close();
}

uint64_t SpillSort::Prefix(const char* r) const {
  if (key_ >= 8) {
    uint64_t v;
    std::memcpy(&v, r, sizeof v);
    return std::endian::native == std::endian::little ? __builtin_bswap64(v) : v;
  }
  uint64_t v = 0;
  for (size_t i = 0; i < key_; ++i) v = v << 8 | static_cast<uint8_t>(r[i]);
  return key_ == 0 ? 0 : v << (8 * (8 - key_));
}

void SpillSort::Add(const char* record) {
  if (batched_ == batch_records_ && !spill_failed_) Spill();
  batch_.insert(batch_.end(), record, record + width_);
  ++batched_;
  ++count_;
}

// The batch's order, of equal keys in the order added: order_ in parts,
// each sorted, which are merged as they are read. A large batch is sorted
// in four parts at once (the part of a run that waits for the sort is the
// one the reading of records waits for); with whole, the parts are then
// merged into one order (a batch read from memory alone is read straight
// through).
void SpillSort::SortBatch(bool whole) {
  order_.resize(batched_);
  for (size_t i = 0; i < batched_; ++i) order_[i] = Slot{Prefix(batch_.data() + i * width_), static_cast<uint32_t>(i)};
  const char* const base = batch_.data();
  auto less = [this, base](const Slot& x, const Slot& y) {
    if (x.prefix != y.prefix) return x.prefix < y.prefix;
    if (key_ > 8) {
      const int c = std::memcmp(base + x.index * width_ + 8, base + y.index * width_ + 8, key_ - 8);
      if (c != 0) return c < 0;
    }
    return x.index < y.index;
  };
  const size_t parts = batched_ < kParallelRecords || std::thread::hardware_concurrency() < 2 ? 1 : kSortParts;
  parts_.resize(parts + 1);
  for (size_t p = 0; p <= parts; ++p) parts_[p] = batched_ * p / parts;
  const auto at = [this](size_t i) { return order_.begin() + static_cast<std::ptrdiff_t>(i); };
  std::vector<std::thread> sorts;
  for (size_t p = 1; p < parts; ++p) sorts.emplace_back([&, p] { std::sort(at(parts_[p]), at(parts_[p + 1]), less); });
  std::sort(at(parts_[0]), at(parts_[1]), less);
  for (std::thread& t : sorts) t.join();
  if (!whole || parts == 1) return;
  // One order for all, read straight through: parts 0 and 1, 2 and 3
  // merged into halves at once, then the halves.
  std::vector<Slot> merged(batched_);
  const auto to = [&merged](size_t i) { return merged.begin() + static_cast<std::ptrdiff_t>(i); };
  std::thread second([&] { std::merge(at(parts_[2]), at(parts_[3]), at(parts_[3]), at(parts_[4]), to(parts_[2]), less); });
  std::merge(at(parts_[0]), at(parts_[1]), at(parts_[1]), at(parts_[2]), to(parts_[0]), less);
  second.join();
  std::merge(to(parts_[0]), to(parts_[2]), to(parts_[2]), to(parts_[4]), order_.begin(), less);
  parts_ = {0, batched_};
}

// The batch, sorted, as a run at the end of the scratch file, which is made
// at the first batch. When it cannot be written the batch stays, and so do
// the records still to come.
void SpillSort::Spill() {
  if (scratch_ == nullptr) {
    const Status s = make_scratch_ ? make_scratch_(&scratch_) : Status::IOError("no scratch file");
    if (!s.ok() || scratch_ == nullptr) {
      scratch_.reset();
      spill_failed_ = true;
      return;
    }
  }
  SortBatch(false);
  // Each part of the batch a run of its own: merged with the others when
  // they are read, like any two runs.
  std::vector<Run> runs;
  std::vector<char> out(std::max(width_, kWriteBytes / width_ * width_));
  uint64_t at = scratch_end_;
  for (size_t p = 0; p + 1 < parts_.size(); ++p) {
    Run& run = runs.emplace_back(Run{at, parts_[p + 1] - parts_[p]});
    size_t n = 0;
    for (size_t i = parts_[p]; i < parts_[p + 1]; ++i) {
      std::memcpy(out.data() + n, batch_.data() + order_[i].index * width_, width_);
      n += width_;
      if (n < out.size() && i + 1 < parts_[p + 1]) continue;
      if (!scratch_->WriteAt(at, out.data(), n).ok()) {
        spill_failed_ = true;
        return;
      }
      at += n;
      n = 0;
    }
    if (run.count == 0) runs.pop_back();
  }
  runs_.insert(runs_.end(), runs.begin(), runs.end());
  scratch_end_ = at;
  batch_.clear();
  batched_ = 0;
  order_.clear();
  parts_.clear();
}

// Merges the runs in groups of kFanIn into longer ones until one merge
// takes them all (with the batch in memory beside them).
Status SpillSort::MergePasses() {
  while (runs_.size() + 1 > kFanIn) {
    std::vector<Run> next;
    for (size_t i = 0; i < runs_.size(); i += kFanIn) {
      const std::vector<Run> group(runs_.begin() + static_cast<std::ptrdiff_t>(i),
                                   runs_.begin() + static_cast<std::ptrdiff_t>(std::min(runs_.size(), i + kFanIn)));
      Merger m(*this, scratch_.get(), group, memory_ / 2 / (group.size() + 1), false);
      QV_RETURN_IF_ERROR(m.Start());
      Run out{scratch_end_, 0};
      std::vector<char> block;
      block.reserve(kWriteBytes);
      Status read;
      auto flush = [&]() -> Status {
        QV_RETURN_IF_ERROR(scratch_->WriteAt(scratch_end_, block.data(), block.size()));
        scratch_end_ += block.size();
        block.clear();
        return Status::OK();
      };
      for (const char* r = m.Next(&read); r != nullptr; r = m.Next(&read)) {
        block.insert(block.end(), r, r + width_);
        ++out.count;
        if (block.size() + width_ > kWriteBytes) QV_RETURN_IF_ERROR(flush());
      }
      QV_RETURN_IF_ERROR(read);
      QV_RETURN_IF_ERROR(flush());
      next.push_back(out);
    }
    runs_ = std::move(next);
  }
  return Status::OK();
}

Status SpillSort::StartReading() {
  merger_.reset();
  next_ = 0;
  if (runs_.empty() && parts_.size() <= 2) return Status::OK();  // one order in memory
  merger_ = std::make_unique<Merger>(*this, scratch_.get(), runs_, memory_ / 2 / (runs_.size() + 1), true);
  status_ = merger_->Start();
  return status_;
}

Status SpillSort::Sort() {
  if (!runs_.empty() && batched_ > 0 && !spill_failed_) {
    // The last batch too, and its memory given back: records waiting to be
    // read then take no more than the merge's blocks.
    Spill();
    if (batched_ == 0) {
      std::vector<char>().swap(batch_);
      std::vector<Slot>().swap(order_);
    }
  }
  SortBatch(runs_.empty());
  if (!runs_.empty()) {
    status_ = MergePasses();
    if (!status_.ok()) return status_;
  }
  return StartReading();
}

const char* SpillSort::Next() {
  // After a failed sort or read nothing more comes: what is left would be
  // part of the records, out of order.
  if (!status_.ok()) return nullptr;
  if (merger_ == nullptr) {
    if (next_ >= order_.size()) return nullptr;
    return batch_.data() + order_[next_++].index * width_;
  }
  const char* r = merger_->Next(&status_);
  return status_.ok() ? r : nullptr;
}

Status SpillSort::Rewind() { return StartReading(); }

}  // namespace quorvel::runtime
