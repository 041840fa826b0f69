// Sorting in bounded memory with runs in a temporary file; see sorted_runs.h.
#include "scan/sorted_runs.h"

#include <algorithm>
#include <cassert>

#include "session/run_files.h"

namespace quorvel::scan {

namespace {

using runtime::Status;

// Bytes written to the temporary file at a time.
constexpr size_t kWriteBlock = 64 * 1024;

void PutLength(std::string* out, size_t n) {
  out->push_back(static_cast<char>(n & 0xff));
  out->push_back(static_cast<char>(n >> 8));
}

size_t GetLength(const char* p) {
  return static_cast<size_t>(static_cast<uint8_t>(p[0])) | static_cast<size_t>(static_cast<uint8_t>(p[1])) << 8;
}

// Records written one after another from offset at of the temporary file,
// a block at a time.
struct RunWriter {
  runtime::RandomFile* file;
  uint64_t at;
  std::string block;

  RunWriter(runtime::RandomFile* f, uint64_t from) : file(f), at(from) {
    block.reserve(kWriteBlock + SortedRuns::kMaxRecord + 2);
  }
  Status Put(std::string_view record) {
    PutLength(&block, record.size());
    block.append(record);
    return block.size() >= kWriteBlock ? Flush() : Status::OK();
  }
  Status Flush() {
    const Status s = file->WriteAt(at, block.data(), block.size());
    at += block.size();
    block.clear();
    return s;
  }
};

}  // namespace

SortedRuns::SortedRuns(runtime::Env* env, std::string spill_name, Less less, size_t memory_bytes)
    : env_(env), spill_name_(std::move(spill_name)), less_(less), memory_bytes_(memory_bytes) {
  static_assert(kMaxRecord < 65536);
}

SortedRuns::~SortedRuns() {
  if (spill_ != nullptr) (void)spill_->Close();
}

std::string_view SortedRuns::Record(uint32_t offset) const {
  const char* p = records_.data() + offset;
  return std::string_view(p + 2, GetLength(p));
}

void SortedRuns::Add(std::string_view record) {
  assert(!merging_ && record.size() <= kMaxRecord);
  const size_t after = records_.size() + 2 + record.size() + (order_.size() + 1) * sizeof(uint32_t);
  if (after > memory_bytes_ && !order_.empty() && !spill_failed_) (void)Spill();
  // Untouched capacity costs no memory; reserved, the records never move.
  if (records_.capacity() < memory_bytes_ && !spill_failed_) records_.reserve(memory_bytes_);
  order_.push_back(static_cast<uint32_t>(records_.size()));
  PutLength(&records_, record.size());
  records_.append(record);
}

void SortedRuns::SortMemory() {
  std::sort(order_.begin(), order_.end(), [this](uint32_t a, uint32_t b) { return less_(Record(a), Record(b)); });
}

// The records in memory, sorted, to the end of the temporary file (made at
// the first run). False, the records kept in memory and no run written
// from then on, when the file cannot be made or written.
bool SortedRuns::Spill() {
  if (spill_ == nullptr) {
    runtime::ScopedTempFile registered(spill_name_);
    Status s = env_->CreateRandom(spill_name_, &spill_);
    if (s.ok()) {
      s = env_->RemoveFile(spill_name_);
      if (!s.ok()) {
        (void)spill_->Close();
        (void)env_->RemoveFile(spill_name_);
      }
    }
    if (!s.ok()) {
      spill_.reset();
      spill_failed_ = true;
      return false;
    }
  }
  SortMemory();
  RunWriter out(spill_.get(), spill_end_);
  for (const uint32_t offset : order_) {
    if (!out.Put(Record(offset)).ok()) {
      spill_failed_ = true;
      return false;
    }
  }
  if (!out.Flush().ok()) {
    spill_failed_ = true;
    return false;
  }
  const uint64_t at = out.at;
  runs_.push_back(Run{spill_end_, at});
  spill_end_ = at;
  records_.clear();
  order_.clear();
  return true;
}

bool SortedRuns::HeapLess(size_t a, size_t b) const {
  // std::push_heap keeps the greatest first: the least record is wanted.
  return less_(inputs_[b].current, inputs_[a].current);
}

void SortedRuns::StartMerge() {
  merging_ = true;
  // With runs in the file, the rest goes there too and the memory is given
  // back to the merge's blocks.
  if (!runs_.empty() && !order_.empty() && !spill_failed_) (void)Spill();
  if (order_.empty()) {
    std::string().swap(records_);
    std::vector<uint32_t>().swap(order_);
  } else {
    SortMemory();
  }
  if (MergePasses()) (void)OpenInputs(runs_, !order_.empty());
}

// The merge's sources: the runs, and the records in memory when
// with_memory; each run gets an equal share of the memory for its block.
bool SortedRuns::OpenInputs(const std::vector<Run>& runs, bool with_memory) {
  inputs_.clear();
  heap_.clear();
  last_ = SIZE_MAX;
  const size_t per_block = std::max(2 * (kMaxRecord + 2), memory_bytes_ / (runs.size() + 1));
  inputs_.resize(runs.size() + (with_memory ? 1 : 0));
  for (size_t i = 0; i < runs.size(); ++i) {
    inputs_[i].run = runs[i];
    inputs_[i].next = runs[i].at;
    inputs_[i].block.reserve(per_block);
  }
  if (with_memory) inputs_.back().in_memory = 0;
  for (size_t i = 0; i < inputs_.size(); ++i) {
    if (!Advance(&inputs_[i])) {
      if (!status_.ok()) return false;
      continue;
    }
    heap_.push_back(i);
    std::push_heap(heap_.begin(), heap_.end(), [this](size_t a, size_t b) { return HeapLess(a, b); });
  }
  return true;
}

// Runs merged kFanIn at a time into longer ones at the end of the file
// until one merge takes them all, so that the merge's blocks stay within
// the memory however many runs there are.
bool SortedRuns::MergePasses() {
  while (runs_.size() > kFanIn) {
    std::vector<Run> next;
    for (size_t i = 0; i < runs_.size(); i += kFanIn) {
      const size_t end = std::min(runs_.size(), i + kFanIn);
      if (end - i == 1) {
        next.push_back(runs_[i]);
        continue;
      }
      if (!OpenInputs(std::vector<Run>(runs_.begin() + static_cast<std::ptrdiff_t>(i),
                                       runs_.begin() + static_cast<std::ptrdiff_t>(end)),
                      false)) {
        return false;
      }
      RunWriter out(spill_.get(), spill_end_);
      std::string_view r;
      while (status_.ok() && Pop(&r)) status_ = out.Put(r);
      if (status_.ok()) status_ = out.Flush();
      if (!status_.ok()) return false;
      next.push_back(Run{spill_end_, out.at});
      spill_end_ = out.at;
    }
    runs_ = std::move(next);
  }
  return true;
}

// The input's next record into current; false at its end or on a read error.
bool SortedRuns::Advance(Input* in) {
  if (in->in_memory != SIZE_MAX) {
    if (in->in_memory >= order_.size()) return false;
    in->current = Record(order_[in->in_memory++]);
    return true;
  }
  // At least need bytes from pos in the block, reading on as far as the
  // block holds; false at the run's end or on an error.
  const auto have = [&](size_t need) {
    if (in->block.size() - in->pos >= need) return true;
    in->block.erase(0, in->pos);
    in->pos = 0;
    const size_t kept = in->block.size();
    const size_t want =
        static_cast<size_t>(std::min<uint64_t>(in->block.capacity() - kept, in->run.end - in->next));
    if (want == 0) return false;
    in->block.resize(kept + want);
    size_t got = 0;
    status_ = spill_->ReadAt(in->next, want, in->block.data() + kept, &got);
    if (status_.ok() && got != want) status_ = Status::IOError(spill_name_ + ": shorter than written");
    if (!status_.ok()) return false;
    in->next += want;
    return in->block.size() >= need;
  };
  if (!have(2)) {
    if (status_.ok() && in->block.size() != in->pos) status_ = Status::IOError(spill_name_ + ": a record cut short");
    return false;
  }
  const size_t n = GetLength(in->block.data() + in->pos);
  if (!have(2 + n)) {
    if (status_.ok()) status_ = Status::IOError(spill_name_ + ": a record cut short");
    return false;
  }
  in->current = std::string_view(in->block.data() + in->pos + 2, n);
  in->pos += 2 + n;
  return true;
}

bool SortedRuns::Next(std::string_view* record) {
  if (!merging_) StartMerge();
  return Pop(record);
}

// The least record of the inputs (the one given last moved on first).
bool SortedRuns::Pop(std::string_view* record) {
  if (!status_.ok()) return false;
  const auto less = [this](size_t a, size_t b) { return HeapLess(a, b); };
  if (last_ != SIZE_MAX) {
    const size_t i = last_;
    last_ = SIZE_MAX;
    if (Advance(&inputs_[i])) {
      heap_.push_back(i);
      std::push_heap(heap_.begin(), heap_.end(), less);
    } else if (!status_.ok()) {
      return false;
    }
  }
  if (heap_.empty()) return false;
  std::pop_heap(heap_.begin(), heap_.end(), less);
  last_ = heap_.back();
  heap_.pop_back();
  *record = inputs_[last_].current;
  return true;
}

}  // namespace quorvel::scan
