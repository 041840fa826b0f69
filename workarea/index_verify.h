// An index checked against its table: the whole file as the NDX check sees
// it (ndx/ndx_verify.h), and every record of the table present exactly once
// with the key its record gives, as a build would enter it.
#pragma once

#include <cstdint>
#include <string_view>

#include "basics/status.h"
#include "ndx/ndx_verify.h"
#include "workarea/workareas.h"

namespace quorvel::runtime {

struct IndexVerifyResult {
  ndx::NdxVerifyResult file;  // the file's own check
  uint64_t faults = 0;        // all faults, the file's included
};

// Checks the index file against the table open in the selected area of
// areas, with key_text as the key its records give (compiled here; Invalid
// when it does not compile on the table). Reads only. Record faults:
// an entry for a record beyond the table, a record with no entry or two,
// an entry whose key is not the one its record gives, and keys of another
// type or length than the records give. A unique index holds only the
// first record of each key. The Status is for files that cannot be read.
Status VerifyIndex(Env* env, WorkAreas& areas, std::string_view file, std::string_view key_text,
                   const ndx::FaultSink& fault, IndexVerifyResult* out);

}  // namespace quorvel::runtime
