// Sorting in bounded memory: the same order whether the records stay in
// memory, go to runs in the temporary file or fall back to memory when the
// file fails (one that cannot be read back: scan/qvscan_test.cc).
#include "scan/sorted_runs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/fault_env.h"
#include "testsupport/testsupport.h"

namespace quorvel::scan {
namespace {

bool Less(std::string_view a, std::string_view b) { return a < b; }

// Names of varied length, duplicates among them, as a directory and a DIR
// file give them.
std::vector<std::string> Records(size_t n) {
  std::mt19937 rng(7);
  std::vector<std::string> v;
  for (size_t i = 0; i < n; ++i) {
    std::string s(1 + rng() % 40, 'a');
    for (char& c : s) c = static_cast<char>('A' + rng() % 26);
    v.push_back(s);
    if (i % 97 == 0) v.push_back(s);
  }
  v.push_back(std::string(SortedRuns::kMaxRecord, 'Z'));
  v.push_back("");
  return v;
}

std::vector<std::string> SortAll(SortedRuns* runs, const std::vector<std::string>& in) {
  for (const std::string& r : in) runs->Add(r);
  std::vector<std::string> out;
  std::string_view r;
  while (runs->Next(&r)) out.emplace_back(r);
  EXPECT_TRUE(runs->status().ok()) << runs->status().ToString();
  return out;
}

class SortedRunsTest : public ::testing::Test {
 protected:
  std::string Spill() const { return dir_ / "SPILL.$$$"; }
  // The directory holds nothing once the temporary file is made.
  void ExpectNothingLeft() {
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path())) << dir_.path();
  }
  testing::TempDir dir_;
};

TEST_F(SortedRunsTest, InMemoryAndInRunsGiveTheSameOrder) {
  const std::vector<std::string> in = Records(20000);
  std::vector<std::string> want = in;
  std::sort(want.begin(), want.end());
  struct Case {
    size_t memory;
    bool spills;
  } cases[] = {{4 << 20, false}, {64 * 1024, true}, {8 * 1024, true}, {2 * 1024, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.memory);
    SortedRuns runs(runtime::PosixEnv(), Spill(), Less, c.memory);
    EXPECT_EQ(SortAll(&runs, in), want);
    EXPECT_EQ(runs.spilled(), c.spills);
    ExpectNothingLeft();
  }
  SortedRuns none(runtime::PosixEnv(), Spill(), Less, 8 * 1024);
  EXPECT_TRUE(SortAll(&none, {}).empty());
}

TEST_F(SortedRunsTest, ATemporaryFileThatFailsKeepsTheRecordsInMemory) {
  const std::vector<std::string> in = Records(5000);
  std::vector<std::string> want = in;
  std::sort(want.begin(), want.end());
  {
    // Cannot be made at all.
    SortedRuns runs(runtime::PosixEnv(), dir_ / "no/such/dir/SPILL.$$$", Less, 8 * 1024);
    EXPECT_EQ(SortAll(&runs, in), want);
    EXPECT_FALSE(runs.spilled());
  }
  for (int nth : {1, 4}) {
    // A write fails: the runs before it are merged with what stays in memory.
    SCOPED_TRACE(nth);
    runtime::FaultEnv fault;
    fault.FailRandomWrite(nth);
    SortedRuns runs(&fault, Spill(), Less, 8 * 1024);
    EXPECT_EQ(SortAll(&runs, in), want);
    EXPECT_EQ(runs.spilled(), nth > 1);
    ExpectNothingLeft();
  }
}

}  // namespace
}  // namespace quorvel::scan
