// Fresh memory given its pages ahead of use; see memory.h.
#include "platform/memory.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "platform/signals.h"

namespace quorvel::runtime {

void TouchBlocks(const std::vector<std::pair<char*, size_t>>& blocks, int threads) {
  constexpr size_t kSmallPage = 4096;  // one write per page the kernel may give
  auto touch = [&](size_t first, size_t step) {
    for (size_t b = first; b < blocks.size(); b += step) {
      volatile char* p = blocks[b].first;
      for (size_t off = 0; off < blocks[b].second; off += kSmallPage) p[off] = 0;
    }
  };
  const size_t n = std::min(blocks.size(), static_cast<size_t>(threads > 1 ? threads : 1));
  std::vector<std::thread> helpers;
  size_t started = 1;
  for (; started < n; ++started) {
    try {
      helpers.push_back(StartQuietThread([&touch, started, n] { touch(started, n); }));
    } catch (const std::system_error&) {
      break;  // no more threads: this one takes the rest
    }
  }
  // The shares of the helpers that never started, and this thread's own.
  for (size_t share = started; share < n; ++share) touch(share, n);
  touch(0, n);
  for (std::thread& t : helpers) t.join();
}

}  // namespace quorvel::runtime
