// The page store of NDX files: a store whose room was taken ahead
// (Prepare, across the small chunks and the 2 MB blocks), and one read whole
// at once (LoadWhole), holds, changes and writes back exactly the pages a
// store that grows page by page does; pages written behind on the store's
// own thread come out as Flush writes them, and a write that fails there is
// the next Flush's result, its pages written by the Flush after it.
#include "ndx/page_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "platform/fault_env.h"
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
  enum Mode { kGrow, kPrepare, kLoadWhole };
  for (const Mode mode : {kGrow, kPrepare, kLoadWhole}) {
    SCOPED_TRACE(mode);
    const bool prepare = mode != kGrow;
    TempDir dir;
    const std::string name = dir / "p.ndx";
    std::string bytes;
    for (uint32_t p = 0; p < kFilePages; ++p) bytes += PageOf(p, '.');
    quorvel::testing::WriteFile(name, bytes);
    std::unique_ptr<RandomFile> f;
    ASSERT_TRUE(PosixEnv()->OpenRandom(name, true, &f).ok());
    PageFile store(std::move(f), name, kFilePages + kAdded + 100);
    if (prepare) store.Prepare(kPrepared);
    uint64_t loaded_reads = 0;
    if (mode == kLoadWhole) {
      // Asked for more than the file holds: the pages past its end stay out.
      ASSERT_TRUE(store.LoadWhole(kFilePages + 50).ok());
      loaded_reads = store.reads();
      const char* beyond = nullptr;
      EXPECT_TRUE(store.Page(kFilePages + 10, &beyond).IsCorruption());
    }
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
    // Loaded whole, the store reads nothing more.
    if (mode == kLoadWhole) {
      EXPECT_EQ(store.reads(), loaded_reads + 1);  // the read past the end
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

TEST(PageFileTest, PagesWrittenBehindComeOutAsFlushWritesThem) {
  // 0: no write fails; n: the nth write of the file fails (the first
  // write-behind batch's first run, or one of a later batch).
  constexpr uint32_t kFilePages = 3000, kAdded = 400, kBehind = 256;
  for (const int fail_at : {0, 1, 9}) {
    SCOPED_TRACE(fail_at);
    TempDir dir;
    const std::string name = dir / "w.ndx";
    std::string bytes;
    for (uint32_t p = 0; p < kFilePages; ++p) bytes += PageOf(p, '.');
    quorvel::testing::WriteFile(name, bytes);
    FaultEnv fault;
    if (fail_at > 0) fault.FailRandomWrite(fail_at);
    std::unique_ptr<RandomFile> f;
    ASSERT_TRUE(fault.OpenRandom(name, true, &f).ok());
    PageFile store(std::move(f), name, kFilePages + kAdded + 100);
    store.WriteBehind(kBehind);
    std::vector<uint32_t> order(kFilePages);
    for (uint32_t p = 0; p < kFilePages; ++p) order[p] = p;
    std::shuffle(order.begin(), order.end(), std::mt19937(11));
    for (uint32_t p : order) {
      if (p % 3 != 0) continue;
      char* change = nullptr;
      ASSERT_TRUE(store.Change(p, &change).ok());
      change[100] = 'X';
    }
    // Changed again after they may have gone out: the later bytes win.
    for (uint32_t p = 0; p < kFilePages; p += 30) {
      char* change = nullptr;
      ASSERT_TRUE(store.Change(p, &change).ok());
      change[100] = 'Y';
    }
    for (uint32_t p = kFilePages; p < kFilePages + kAdded; ++p) {
      ASSERT_TRUE(store.Write(p, PageOf(p, 'N').data()).ok());
    }
    EXPECT_GT(store.writes(), 0u) << "nothing was handed to the writer";
    if (fail_at > 0) {
      EXPECT_TRUE(store.Flush().IsIOError());
    }
    ASSERT_TRUE(store.Flush().ok());
    EXPECT_EQ(store.changed(), 0u);
    ASSERT_TRUE(store.Close().ok());
    const std::string out = ReadFile(name);
    ASSERT_EQ(out.size(), static_cast<size_t>(kFilePages + kAdded) * kPageSize);
    for (uint32_t p = 0; p < kFilePages + kAdded; ++p) {
      const char mark = p >= kFilePages ? 'N' : p % 30 == 0 ? 'Y' : p % 3 == 0 ? 'X' : '.';
      ASSERT_EQ(out.substr(static_cast<size_t>(p) * kPageSize, kPageSize), PageOf(p, mark)) << p;
    }
  }
}

}  // namespace
}  // namespace quorvel::runtime::ndx
