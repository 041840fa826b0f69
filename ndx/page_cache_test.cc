// The page store of NDX files: a store whose room was taken ahead
// (Prepare, across the small chunks and the 2 MB blocks) holds, changes
// and writes back exactly the pages a store that grows page by page does.
#include "ndx/page_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "testsupport/testsupport.h"

namespace quorvel::runtime::ndx {
namespace {

using quorvel::testing::ReadFile;
using quorvel::testing::TempDir;

std::string PageOf(uint32_t pgno, char mark) {
  std::string p(kPageSize, static_cast<char>('a' + pgno % 23));
  std::memcpy(p.data(), &pgno, sizeof pgno);
  p[100] = mark;
  return p;
}

TEST(PageFileTest, APreparedStoreHoldsChangesAndWritesBackEveryPage) {
  // More pages than the small chunks hold, so that 2 MB blocks are used
  // too; pages are added past the prepared room and past the file.
  constexpr uint32_t kFilePages = 6000, kPrepared = 6500, kAdded = 900;
  for (const bool prepare : {false, true}) {
    SCOPED_TRACE(prepare);
    TempDir dir;
    const std::string name = dir / "p.ndx";
    std::string bytes;
    for (uint32_t p = 0; p < kFilePages; ++p) bytes += PageOf(p, '.');
    quorvel::testing::WriteFile(name, bytes);
    std::unique_ptr<RandomFile> f;
    ASSERT_TRUE(PosixEnv()->OpenRandom(name, true, &f).ok());
    PageFile store(std::move(f), name, kFilePages + kAdded + 100);
    if (prepare) store.Prepare(kPrepared);
    std::vector<uint32_t> order(kFilePages);
    for (uint32_t p = 0; p < kFilePages; ++p) order[p] = p;
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    for (uint32_t p : order) {
      const char* page = nullptr;
      ASSERT_TRUE(store.Page(p, &page).ok());
      ASSERT_EQ(std::string(page, kPageSize), PageOf(p, '.')) << p;
      if (p % 7 == 0) {
        char* change = nullptr;
        ASSERT_TRUE(store.Change(p, &change).ok());
        change[100] = 'X';
      }
    }
    for (uint32_t p = kFilePages; p < kFilePages + kAdded; ++p) {
      ASSERT_TRUE(store.Write(p, PageOf(p, 'N').data()).ok());
    }
    ASSERT_TRUE(store.Flush().ok());
    ASSERT_TRUE(store.Close().ok());
    const std::string out = ReadFile(name);
    ASSERT_EQ(out.size(), static_cast<size_t>(kFilePages + kAdded) * kPageSize);
    for (uint32_t p = 0; p < kFilePages + kAdded; ++p) {
      const char mark = p >= kFilePages ? 'N' : p % 7 == 0 ? 'X' : '.';
      ASSERT_EQ(out.substr(static_cast<size_t>(p) * kPageSize, kPageSize), PageOf(p, mark)) << p;
    }
  }
}

}  // namespace
}  // namespace quorvel::runtime::ndx
