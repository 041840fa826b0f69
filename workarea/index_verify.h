// Indexes checked against their table: each whole file as the NDX check sees
// it (ndx/ndx_verify.h), and every record of the table present exactly once
// with the key its record gives, as a build would enter it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <string>
#include <vector>

#include "basics/status.h"
#include "ndx/ndx_verify.h"
#include "platform/spill_sort.h"
#include "workarea/workareas.h"

namespace quorvel::runtime {

struct IndexToVerify {
  std::string file;      // the index file
  std::string key_text;  // the key its records give (the catalogue's)
  // Optional: sees every entry of a well-formed page in index order (the
  // key valid during the call), as the file is checked.
  std::function<void(std::string_view key, uint32_t recno)> each_entry;
};

struct IndexVerifyResult {
  Status read;                // the file could not be read (NotFound, IOError)
  ndx::NdxVerifyResult file;  // the file's own check
  uint64_t faults = 0;        // all faults of this index, the file's included
};

// Checks each index against the table open in the selected area, in one
// pass over the table however many indexes there are; reads only. Record
// faults: an entry for a record beyond the table, a record with no entry or
// with two, an entry under another key than its record gives, keys of
// another type or length than the records give. A unique index holds only
// the first record of each key. each_record, when given, sees every
// record's bytes during the same pass, split into at most kMaxRecordParts
// parts: each part a run of records in rising order, on a thread of its
// own, the runs following each other in the order of their numbers (a
// small table is one part, 0). The parts run at the same time, so
// each_record keeps what it gathers by part; nothing is reported through
// fault before the pass has ended. The Status is for the table (a key
// text that does not compile on it is Invalid); an index that cannot be
// read has its own Status in its result.
//
// The second pass, for an index that disagrees with its table, sorts its
// entries by record in scratch.memory_bytes, beyond them through files from
// scratch.make_scratch (without one, in memory however many there are).
// Of the faults the walk of a file finds, the lines of the first
// scratch.lines_per_kind of each kind are kept until the pass has ended;
// the others reach fault with the file's name and a colon alone (for a
// sink that lists no more than that many of a kind in one file).
inline constexpr int kMaxRecordParts = 8;
struct SortScratch {
  size_t memory_bytes = 2 << 20;
  SpillSort::ScratchMaker make_scratch;
  size_t lines_per_kind = SIZE_MAX;
};
Status VerifyIndexes(Env* env, WorkAreas& areas, const std::vector<IndexToVerify>& indexes,
                     const ndx::FaultSink& fault, std::vector<IndexVerifyResult>* out,
                     const std::function<void(int part, int32_t recno, const char* rec)>& each_record = nullptr,
                     const SortScratch& scratch = {});

}  // namespace quorvel::runtime
