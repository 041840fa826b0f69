// Records sorted in bounded memory, for /SCAN's comparison of a directory
// with its DIR file, either of which may be far larger than the memory a
// run should take.
//
// Records are byte strings of up to kMaxRecord bytes, put in order by the
// caller's less. Up to memory_bytes of them are kept in memory. Past that
// they go, sorted, in runs to a temporary file made under spill_name and
// removed from its directory as soon as it is made (nothing is left behind
// however the run ends; the name is registered as a run file meanwhile),
// and reading merges the runs (in passes of kFanIn runs while there are
// more, so that the merge's blocks fit the same memory). Where the
// temporary file cannot be made or written, the records stay in memory
// instead.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "basics/status.h"
#include "platform/env.h"

namespace quorvel::scan {

class SortedRuns {
 public:
  static constexpr size_t kMemoryBytes = 512 << 10;
  static constexpr size_t kMaxRecord = 4096;
  // Runs merged at a time: more are merged in passes.
  static constexpr size_t kFanIn = 64;
  using Less = bool (*)(std::string_view a, std::string_view b);

  SortedRuns(runtime::Env* env, std::string spill_name, Less less, size_t memory_bytes = kMemoryBytes);
  ~SortedRuns();
  SortedRuns(const SortedRuns&) = delete;
  SortedRuns& operator=(const SortedRuns&) = delete;

  // record.size() <= kMaxRecord. Only before the first Next.
  void Add(std::string_view record);
  // The next record in order, valid until the next call; false at the end
  // or when the temporary file could not be read back (status() says so).
  bool Next(std::string_view* record);
  const runtime::Status& status() const { return status_; }
  // Whether runs went to the temporary file.
  bool spilled() const { return !runs_.empty(); }

 private:
  struct Run {
    uint64_t at = 0, end = 0;  // byte offsets in the temporary file
  };
  // One source of the merge: a run of the file, read a block at a time, or
  // the records left in memory.
  struct Input {
    Run run;
    uint64_t next = 0;  // the file offset of the block's end
    std::string block;
    size_t pos = 0;       // of the current record's length in block
    size_t in_memory = SIZE_MAX;  // index into order_ for the memory input
    std::string_view current;
  };

  std::string_view Record(uint32_t offset) const;
  void SortMemory();
  bool Spill();
  void StartMerge();
  bool OpenInputs(const std::vector<Run>& runs, bool with_memory);
  bool MergePasses();
  bool Pop(std::string_view* record);
  bool Advance(Input* in);
  bool HeapLess(size_t a, size_t b) const;

  runtime::Env* env_;
  const std::string spill_name_;
  const Less less_;
  const size_t memory_bytes_;
  // Records in memory, each its length in two bytes and then its bytes,
  // and where each starts.
  std::string records_;
  std::vector<uint32_t> order_;
  std::unique_ptr<runtime::RandomFile> spill_;
  bool spill_failed_ = false;
  uint64_t spill_end_ = 0;
  std::vector<Run> runs_;
  bool merging_ = false;
  std::vector<Input> inputs_;
  std::vector<size_t> heap_;  // of inputs_ indexes, least record first
  size_t last_ = SIZE_MAX;    // the input whose record Next gave last
  runtime::Status status_;
};

}  // namespace quorvel::scan
