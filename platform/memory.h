// Large blocks of memory for stores that grow large (plain allocations of
// kLargeBlockBytes), and their pages given to them ahead of use.
//
// A store filled at random touches every one of its pages, each a fault of
// fresh memory (a trap, zeroing, accounting) the first time. TouchBlocks
// takes those faults for memory about to be filled whole on a few threads
// side by side. The blocks are ordinary pages: huge pages (2 MB) were
// measured costing more than they save, since the kernel compacts memory
// to find each one and zeroes it whole at its first touch (on the VMs
// measured, four times the time of the same memory in 4 KB pages), against
// the few misses in the address translation they spare a random read.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace quorvel::runtime {

// What a store grows by once it is large.
inline constexpr size_t kLargeBlockBytes = size_t{2} << 20;

// Touches every page of each block (pointer and length), the blocks shared
// out over up to `threads` threads (this one among them): the kernel's work
// of giving fresh memory its pages (zeroing them, mapping them) done side by
// side and at once, for memory about to be filled whole, rather than one
// fault at a time on the thread that fills it. The contents stay undefined.
void TouchBlocks(const std::vector<std::pair<char*, size_t>>& blocks, int threads);

}  // namespace quorvel::runtime
