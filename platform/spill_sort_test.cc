// The bounded sort: whatever the memory it is given and whatever becomes of
// its scratch file, the records come back complete and in key order.
#include "platform/spill_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/mem_env.h"

namespace quorvel::runtime {
namespace {

// A scratch file that refuses every write from the given one on.
class FailingFile : public RandomFile {
 public:
  FailingFile(std::unique_ptr<RandomFile> inner, int writes) : inner_(std::move(inner)), writes_(writes) {}
  Status ReadAt(uint64_t o, size_t n, char* b, size_t* got) override { return inner_->ReadAt(o, n, b, got); }
  Status WriteAt(uint64_t o, const char* b, size_t n) override {
    if (writes_-- <= 0) return Status::IOError("disk full");
    return inner_->WriteAt(o, b, n);
  }
  Status Size(uint64_t* s) override { return inner_->Size(s); }
  Status Truncate(uint64_t s) override { return inner_->Truncate(s); }
  Status Sync() override { return inner_->Sync(); }
  Status Close() override { return inner_->Close(); }
  const std::string& name() const override { return inner_->name(); }

 private:
  std::unique_ptr<RandomFile> inner_;
  int writes_;
};

// Records of 11 bytes: a 7-byte key drawn from few values (many equal
// keys), then a 4-byte serial number that the key does not include.
std::vector<std::string> Records(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    std::string r(11, '\0');
    for (int k = 0; k < 7; ++k) r[static_cast<size_t>(k)] = static_cast<char>(rng() % (k < 5 ? 2 : 256));
    std::memcpy(r.data() + 7, &i, 4);
    out.push_back(r);
  }
  return out;
}

std::vector<std::string> Drain(SpillSort* s) {
  std::vector<std::string> out;
  for (const char* r = s->Next(); r != nullptr; r = s->Next()) out.emplace_back(r, 11);
  EXPECT_TRUE(s->status().ok()) << s->status().message();
  return out;
}

TEST(SpillSort, ComesBackInKeyOrderWhateverTheMemoryAndTheScratchFile) {
  struct Case {
    const char* what;
    size_t records, memory;
    int writes;  // the scratch file's writes before it fails; -1: no file at all
    bool spills;
  };
  const Case cases[] = {
      {"all in memory", 3000, 1 << 20, 100000, false},
      {"all in memory, sorted in parts", 50000, 1 << 24, 100000, false},
      {"runs sorted in parts", 100000, 1 << 20, 100000, true},
      {"a few runs", 3000, 4000, 100000, true},
      {"more runs than one merge takes", 20000, 200, 100000, true},
      {"no scratch file", 3000, 200, -1, false},
      {"the disk is full from the first write", 3000, 200, 0, false},
      {"the disk fills after some runs", 3000, 200, 40, true},
      {"nothing", 0, 200, 100000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemEnv env;
    SpillSort sort(11, 7, c.memory, [&](std::unique_ptr<RandomFile>* out) -> Status {
      if (c.writes < 0) return Status::IOError("read-only directory");
      std::unique_ptr<RandomFile> f;
      QV_RETURN_IF_ERROR(env.CreateRandom("SCRATCH.TMP", &f));
      *out = std::make_unique<FailingFile>(std::move(f), c.writes);
      return Status::OK();
    });
    const std::vector<std::string> in = Records(c.records, 7);
    for (const std::string& r : in) sort.Add(r.data());
    ASSERT_TRUE(sort.Sort().ok());
    EXPECT_EQ(sort.spilled(), c.spills);
    EXPECT_EQ(sort.size(), c.records);
    std::vector<std::string> got = Drain(&sort);
    ASSERT_EQ(got.size(), in.size());
    for (size_t i = 1; i < got.size(); ++i) ASSERT_LE(got[i - 1].compare(0, 7, got[i], 0, 7), 0) << i;
    // Every record once: the same set as added.
    std::vector<std::string> want = in;
    std::sort(want.begin(), want.end());
    std::vector<std::string> sorted = got;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, want);
    // Read again from the start: the same records in the same order.
    ASSERT_TRUE(sort.Rewind().ok());
    EXPECT_EQ(Drain(&sort), got);
  }
}

TEST(SpillSort, AReadFailureEndsTheRecordsWithItsStatus) {
  MemEnv env;
  RandomFile* scratch = nullptr;
  // Runs of 2,000 records, longer than a block of the merge.
  SpillSort sort(11, 7, 2000 * (11 + 16), [&](std::unique_ptr<RandomFile>* out) {
    const Status s = env.CreateRandom("SCRATCH.TMP", out);
    scratch = out->get();
    return s;
  });
  for (const std::string& r : Records(20000, 3)) sort.Add(r.data());
  ASSERT_TRUE(sort.Sort().ok());
  ASSERT_TRUE(sort.spilled());
  ASSERT_NE(scratch, nullptr);
  ASSERT_TRUE(scratch->Truncate(30).ok());
  size_t n = 0;
  while (sort.Next() != nullptr) ++n;
  EXPECT_LT(n, 20000u);
  EXPECT_FALSE(sort.status().ok());
}

// A scratch file that refuses reads and writes once told so.
class UnreadableFile : public FailingFile {
 public:
  UnreadableFile(std::unique_ptr<RandomFile> inner, const bool* refuse)
      : FailingFile(std::move(inner), 1 << 30), refuse_(refuse) {}
  Status ReadAt(uint64_t o, size_t n, char* b, size_t* got) override {
    if (*refuse_) return Status::IOError("unreadable");
    return FailingFile::ReadAt(o, n, b, got);
  }
  Status WriteAt(uint64_t o, const char* b, size_t n) override {
    if (*refuse_) return Status::IOError("disk gone");
    return FailingFile::WriteAt(o, b, n);
  }

 private:
  const bool* refuse_;
};

// A sort whose merge cannot read its runs gives no records at all, not the
// last batch, which could not be written and stayed in memory.
TEST(SpillSort, AFailedSortGivesNoRecords) {
  MemEnv env;
  bool refuse = false;
  // More runs than one merge takes, so the sort merges in passes.
  SpillSort sort(11, 7, 100 * (11 + 16), [&](std::unique_ptr<RandomFile>* out) {
    std::unique_ptr<RandomFile> f;
    const Status s = env.CreateRandom("SCRATCH.TMP", &f);
    *out = std::make_unique<UnreadableFile>(std::move(f), &refuse);
    return s;
  });
  for (const std::string& r : Records(20050, 5)) sort.Add(r.data());
  ASSERT_TRUE(sort.spilled());
  refuse = true;
  EXPECT_FALSE(sort.Sort().ok());
  EXPECT_EQ(sort.Next(), nullptr);
  EXPECT_FALSE(sort.status().ok());
}

}  // namespace
}  // namespace quorvel::runtime
