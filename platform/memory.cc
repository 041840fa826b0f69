// Huge-page blocks; see memory.h.
#include "platform/memory.h"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

namespace quorvel::runtime {

void FreeBlock::operator()(char* p) const { std::free(p); }

LargeBlock AllocateLargeBlock(size_t bytes) {
  if (bytes < kHugePageBytes) {
    void* p = std::malloc(bytes == 0 ? 1 : bytes);
    if (p == nullptr) throw std::bad_alloc();
    return LargeBlock(static_cast<char*>(p));
  }
  const size_t whole = (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
  void* p = std::aligned_alloc(kHugePageBytes, whole);
  if (p == nullptr) throw std::bad_alloc();
  // Refused (no huge pages in this kernel), the block stays ordinary memory.
  (void)::madvise(p, whole, MADV_HUGEPAGE);
  return LargeBlock(static_cast<char*>(p));
}

}  // namespace quorvel::runtime
