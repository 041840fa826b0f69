// Fixed-width records sorted in bounded memory, for the passes that must
// match millions of names or keys against each other without holding them.
//
// Records are added one at a time and read back in order. They compare as
// their first key_bytes bytes do under memcmp (numbers packed big-endian
// sort as numbers); of records with equal keys no order is promised, so a
// caller puts what tells them apart (a line or record number) into the key.
//
// Up to memory_bytes of records (with 16 bytes of sort order each) are held
// and sorted in memory. Past that each batch goes, sorted, to a scratch
// file, which make_scratch opens at the first batch (a caller removes it
// from its directory at once, so nothing is left behind however the run
// ends); the batches are merged as they are read back, in passes of at
// most kFanIn when there are more, so memory stays the same whatever the
// number of records. The last batch is never written: it is merged from
// memory. Where no scratch file can be made or written, the records stay
// in memory from then on (the memory then grows with them, as without the
// bound).
//
// One thread at a time: records may be added on one and read on another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "basics/status.h"
#include "platform/env.h"

namespace quorvel::runtime {

class SpillSort {
 public:
  using ScratchMaker = std::function<Status(std::unique_ptr<RandomFile>*)>;
  static constexpr size_t kFanIn = 64;

  SpillSort(size_t record_bytes, size_t key_bytes, size_t memory_bytes, ScratchMaker make_scratch);
  ~SpillSort();
  SpillSort(const SpillSort&) = delete;
  SpillSort& operator=(const SpillSort&) = delete;

  // record: record_bytes bytes.
  void Add(const char* record);
  // Ends the adding and starts the reading at the first record.
  Status Sort();
  // The next record (valid until the next call), or nullptr at the end and
  // after a failure to read the scratch file (status()).
  const char* Next();
  // Starts the reading again at the first record.
  Status Rewind();

  Status status() const { return status_; }
  uint64_t size() const { return count_; }
  // Whether batches went to a scratch file.
  bool spilled() const { return !runs_.empty(); }

 private:
  struct Run {
    uint64_t at = 0;  // byte offset in the scratch file
    uint64_t count = 0;
  };
  // The batch in memory in order: each record's first eight key bytes as a
  // number, and its place in batch_.
  struct Slot {
    uint64_t prefix;
    uint32_t index;
  };
  class Merger;

  uint64_t Prefix(const char* r) const;
  void SortBatch(bool whole);
  void Spill();
  Status MergePasses();
  Status StartReading();

  const size_t width_, key_, memory_;
  const size_t batch_records_;  // records in memory before a spill
  ScratchMaker make_scratch_;
  std::vector<char> batch_;  // the records not written, as added
  size_t batched_ = 0;
  std::vector<Slot> order_;   // batch_ in order once sorted, in parts
  std::vector<size_t> parts_;  // where each part of order_ begins, and the end
  uint64_t count_ = 0;
  std::unique_ptr<RandomFile> scratch_;
  bool spill_failed_ = false;
  uint64_t scratch_end_ = 0;
  std::vector<Run> runs_;
  std::unique_ptr<Merger> merger_;  // none: order_ read straight through
  size_t next_ = 0;                  // the next of order_ then
  Status status_;
};

}  // namespace quorvel::runtime
