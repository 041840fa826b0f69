// The real program killed (SIGKILL) at random moments of a large /ADD: each
// time, the next /ADD must recover, finish the job and leave exactly the
// board that one uninterrupted run leaves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "catalog/board_testing.h"
#include "import/qvadd_testing.h"
#include "setup/demo_board.h"
#include "testsupport/testsupport.h"

namespace quorvel::import {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::TempDir;
using testing::Look;

// Smaller under the sanitizers, which make every run several times slower.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kScale = 4;
#else
constexpr int kScale = 1;
#endif
constexpr int kCatalogued = 20000 / kScale;
constexpr int kListed = 30000 / kScale;  // a third of them catalogued already
constexpr int kKills = 25;               // runs killed before they ended
constexpr int kMaxTrials = 60;

// Starts quorvel /ADD in dir with its output thrown away.
pid_t StartAdd(const std::string& dir) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) _exit(99);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl(QUORVEL_BIN, QUORVEL_BIN, "/ADD", static_cast<char*>(nullptr));
    _exit(98);
  }
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(AddKill, KilledAtRandomMomentsTheNextRunFinishesTheJobExactly) {
  TempDir scratch(true);
  const std::string fixture = scratch / "fixture";
  const dispatch::BoardTables t = testing::TwoAreaBoard(kCatalogued, 3);
  fs::create_directories(fixture);
  ASSERT_TRUE(dispatch::WriteBoardTables(fixture, t).ok());
  quorvel::testing::WriteFile(fixture + "/QVEXT.TXT", "");
  std::string dir1, dir2;
  for (int i = 0; i < kListed; ++i) {
    std::string& d = i < kListed / 2 ? dir1 : dir2;
    d += "F" + std::to_string(i) + ".ZIP  " + std::to_string(1000 + i) + "  01-15-93  Listed " + std::to_string(i) +
         "\r\n";
    if (i % 3 == 1) d += "| more about " + std::to_string(i) + "\r\n| and more\r\n";
  }
  quorvel::testing::WriteFile(fixture + "/AREA1.DIR", dir1);
  quorvel::testing::WriteFile(fixture + "/AREA2.DIR", dir2);

  // One uninterrupted run: what every trial must end with, and how long it takes.
  const std::string ref = scratch / "ref";
  fs::copy(fixture, ref, fs::copy_options::recursive);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(Wait(StartAdd(ref)), 0);
  const double run_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_EQ(Look(ref, true), "");
  const std::string want = Look(ref, false);

  // Kill moments spread over the run; a run that ended before its kill
  // (the machine was less busy than for the clean run) still counts as a
  // trial, and the later moments are drawn from a shorter span.
  std::mt19937 rng(12);
  double span_ms = run_ms;
  int trials = 0, killed = 0, consistent = 0;
  for (int trial = 0; killed < kKills && trial < kMaxTrials; ++trial) {
    ++trials;
    const std::string dir = scratch / ("trial" + std::to_string(trial));
    fs::copy(fixture, dir, fs::copy_options::recursive);
    const pid_t pid = StartAdd(dir);
    std::this_thread::sleep_for(
        std::chrono::duration<double, std::milli>(std::uniform_real_distribution<double>(0, span_ms)(rng)));
    ::kill(pid, SIGKILL);
    if (Wait(pid) == 128 + SIGKILL) {
      ++killed;
    } else {
      span_ms *= 0.7;
    }
    const int next = Wait(StartAdd(dir));
    const std::string problems = Look(dir, true);
    const bool same = problems.empty() && Look(dir, false) == want;
    EXPECT_EQ(next, 0) << "trial " << trial;
    EXPECT_EQ(problems, "") << "trial " << trial;
    EXPECT_TRUE(same) << "trial " << trial << ": the board differs from one clean run's";
    if (next == 0 && same) ++consistent;
    fs::remove_all(dir);
  }
  std::printf("kill trials: %d, killed in the run: %d, consistent after the next run: %d (run %.0f ms)\n", trials,
              killed, consistent, run_ms);
  EXPECT_EQ(killed, kKills);
  EXPECT_EQ(consistent, trials);
}

}  // namespace
}  // namespace quorvel::import
