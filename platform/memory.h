// Large blocks of memory that the kernel may back with huge pages (2 MB).
//
// An index store filled at random touches every one of its pages: in
// ordinary 4 KB pages that is a fault (a trap, zeroing, accounting) per
// 4 KB and a miss in the address translation for most random reads of a
// large store. A block of whole huge pages, aligned to them and marked for
// them, costs one fault per 2 MB and keeps its translations in a few
// entries. Only a hint: where the kernel gives no huge pages the block is
// ordinary memory. A huge page is resident whole once touched, so only
// stores known to grow large should take such blocks.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace quorvel::runtime {

inline constexpr size_t kHugePageBytes = size_t{2} << 20;

struct FreeBlock {
  void operator()(char* p) const;
};
using LargeBlock = std::unique_ptr<char[], FreeBlock>;

// A block of at least a huge page is rounded up to whole ones and marked
// for them; a smaller one is ordinary memory. Contents undefined. Throws
// std::bad_alloc as new does.
LargeBlock AllocateLargeBlock(size_t bytes);

// Touches every page of each block (pointer and length), the blocks shared
// out over up to `threads` threads (this one among them): the kernel's work
// of giving fresh memory its pages (zeroing them, mapping them) done side by
// side and at once, for memory about to be filled whole, rather than one
// fault at a time on the thread that fills it. The contents stay undefined.
void TouchBlocks(const std::vector<std::pair<char*, size_t>>& blocks, int threads);

}  // namespace quorvel::runtime
