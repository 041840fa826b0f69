// A full check of one NDX file, read only: the header, every page reached
// from the root once, each page well formed, every key inside the bounds its
// parents give it, all leaves at one depth, the entries in rising (key,
// record number) order across the leaves, no key twice in a unique index.
//
// Made to be run before anything trusts a file it did not write (the
// board's check command, and an engine about to change an index). Faults
// are reported, not returned: a damaged file gives one line per fault, each
// naming the file and the page, and the walk goes on past a damaged page
// with the rest of the tree. Pages no entry of the tree leads to are
// counted but are no fault: the format keeps no free list, and a delete
// leaves the page it empties behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "basics/status.h"
#include "ndx/ndx.h"
#include "platform/env.h"

namespace quorvel::runtime::ndx {

// A fault found: its kind (a short fixed text, for counting faults of one
// kind) and the line that names the file and what is wrong.
using FaultSink = std::function<void(std::string_view kind, const std::string& line)>;

struct NdxVerifyResult {
  bool header_ok = false;  // the header could be read and is consistent
  std::string expression;  // as stored
  KeyType type = KeyType::kCharacter;
  int key_length = 0;
  bool unique = false;
  uint32_t page_count = 0;       // from the header
  uint32_t pages_reached = 0;    // tree pages reached from the root
  uint32_t pages_unreached = 0;  // tree pages below page_count no pointer leads to
  uint64_t entries = 0;          // leaf entries walked
  uint64_t faults = 0;
};

// Reads the index name through env (never for writing). Each leaf entry of
// a well-formed page goes to entry in tree order; each fault to fault.
// The Status is for a file that cannot be read at all (NotFound, IOError);
// damage is a fault, with OK returned.
Status VerifyNdx(Env* env, std::string_view name,
                 const std::function<void(std::string_view key, uint32_t recno)>& entry,
                 const FaultSink& fault, NdxVerifyResult* out);

// The same on a file already open (named name in the lines). It touches
// nothing but that file, entry and fault, so it may run on a thread of
// its own beside other work of the program (the Env is not thread-safe:
// open the file before).
Status VerifyNdxFile(RandomFile* file, std::string_view name,
                     const std::function<void(std::string_view key, uint32_t recno)>& entry,
                     const FaultSink& fault, NdxVerifyResult* out);

// Pages a check keeps as read (128 KB): the interior pages on the path
// sit decoded on its stack, a leaf is read once, and the leaves a build
// wrote one after the other come a block at a time.
inline constexpr size_t kVerifyStorePages = 256;

class PageFile;
struct HeaderFields;
struct Geometry;

// The walk of VerifyNdxFile for a header already read and found sound (h,
// g), its pages read through pages: an open index's own store, so that
// the pages the check reads stay there for the changes that follow. Each
// page that passes its checks is marked so in pages (PageFile::MarkChecked)
// and is not checked again when it is used.
Status VerifyTree(PageFile* pages, std::string_view name, const HeaderFields& h, const Geometry& g,
                  const std::function<void(std::string_view key, uint32_t recno)>& entry,
                  const FaultSink& fault, NdxVerifyResult* out);

}  // namespace quorvel::runtime::ndx
