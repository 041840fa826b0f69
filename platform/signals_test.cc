// The run's own threads leave the stop signals to the thread that started
// them.
#include "platform/signals.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

namespace quorvel::runtime {
namespace {

// Each mask is read by passing a null new set, which changes nothing.
TEST(StopSignals, AQuietThreadBlocksThemAndItsStarterKeepsItsMask) {
  sigset_t before;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
  // A new thread inherits its starter's mask, so with SIGINT already blocked here the check inside
  // the thread would prove nothing.
  ASSERT_EQ(sigismember(&before, SIGINT), 0) << "the test runs with SIGINT blocked";
  bool blocked[3] = {};
  StartQuietThread([&] {
    sigset_t mine;
    pthread_sigmask(SIG_SETMASK, nullptr, &mine);
    blocked[0] = sigismember(&mine, SIGINT) == 1;
    blocked[1] = sigismember(&mine, SIGTERM) == 1;
    blocked[2] = sigismember(&mine, SIGHUP) == 1;
  }).join();
  // The join above has ended the thread, so its writes to the array are complete and visible.
  EXPECT_TRUE(blocked[0] && blocked[1] && blocked[2]);
  sigset_t after;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
  EXPECT_EQ(sigismember(&after, SIGINT), 0);
  // SIGTERM was not required to be unblocked at the start, so it is compared with its earlier
  // state.
  EXPECT_EQ(sigismember(&after, SIGTERM), sigismember(&before, SIGTERM));
}

}  // namespace
}  // namespace quorvel::runtime
