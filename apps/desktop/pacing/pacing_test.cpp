/*
 * Checks that signals merge into one pending wake and that RealWait reports the right reason for
 * ending, using short real delays and helper threads.
 */
#include "apps/desktop/pacing/pacing.h"

#include <gtest/gtest.h>

#include <thread>

namespace nimbrel::desktop::pacing {
namespace {

using namespace std::chrono_literals;

TEST(Wake, SignalsAreNeverDoubled) {
  Wake w;
  w.Signal();
  w.Signal();
  EXPECT_TRUE(w.Take());
  EXPECT_FALSE(w.Take());
}

TEST(RealWait, EndsByTimerWakeOrContext) {
  Wake w;
  EXPECT_EQ(RealWait(base::Background(), 1ms, w), WaitEnd::kTimer);

  w.Signal();
  // The signal came before the wait, so this returns at once instead of after 60 s.
  EXPECT_EQ(RealWait(base::Background(), 60s, w), WaitEnd::kWake);
  EXPECT_FALSE(w.Pending());

  std::thread waker([&] {
    std::this_thread::sleep_for(20ms);
    w.Signal();
  });
  // With no timer, only the waker thread's signal can end this wait.
  EXPECT_EQ(RealWait(base::Background(), kNoTimer, w), WaitEnd::kWake);
  waker.join();

  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread canceller([&cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  EXPECT_EQ(RealWait(ctx, kNoTimer, w), WaitEnd::kDone);
  canceller.join();
  // An ended context wins over a pending wake, which stays for the next loop.
  w.Signal();
  EXPECT_EQ(RealWait(ctx, 60s, w), WaitEnd::kDone);
  EXPECT_TRUE(w.Pending());
}

}  // namespace
}  // namespace nimbrel::desktop::pacing
