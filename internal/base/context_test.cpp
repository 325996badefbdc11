/*
 * Checks cancellation, deadlines and values through the public calls alone. Each test derives
 * contexts from Background(), ends one by its cancel handle or by time, and reads the effect on it
 * and its relatives. Sentinels are compared with Is(), so a matching text alone would not pass.
 */
#include "internal/base/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace nimbrel::base {
namespace {

using namespace std::chrono_literals;

struct Reporter {
  std::string name;
};

TEST(Context, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(Is(child.Err(), Canceled()));
  EXPECT_FALSE(parent.Err());
  auto [child2, cancel2] = WithCancel(parent);
  cancel_parent();
  EXPECT_TRUE(Is(child2.Err(), Canceled()));
  auto [late, cancel_late] = WithCancel(parent);
  EXPECT_TRUE(late.Done()) << "a child of a cancelled context starts cancelled";
}

TEST(Context, DeadlineAndSleep) {
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  EXPECT_TRUE(Is(ctx.Sleep(5s), DeadlineExceeded()));
  auto [outer, c2] = WithTimeout(Background(), 10s);
  // The child asks for an hour under a parent that has ten seconds, so the parent's deadline has
  // to win.
  auto [inner, c3] = WithTimeout(outer, 1h);
  EXPECT_LE(*inner.Deadline(), *outer.Deadline()) << "a child never outlives its parent's deadline";

  auto [waiter, cancel_waiter] = WithCancel(Background());
  // The cancel comes from another thread while the main one sleeps. The 5 s bound below lies far
  // from both the 10 ms cancel and the 10 s sleep, so a slow machine does not fail it.
  std::thread t([c = cancel_waiter] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  auto start = Clock::now();
  EXPECT_TRUE(Is(waiter.Sleep(10s), Canceled()));
  EXPECT_LT(Clock::now() - start, 5s);
  t.join();
}

TEST(Context, ValuesSurviveWithoutCancel) {
  auto [ctx, cancel] = WithCancel(Background().With(Reporter{"progress"}));
  cancel();
  Context fresh = WithoutCancel(ctx);
  EXPECT_FALSE(fresh.Err());
  ASSERT_NE(fresh.Value<Reporter>(), nullptr);
  EXPECT_EQ(fresh.Value<Reporter>()->name, "progress");
  EXPECT_EQ(Background().Value<Reporter>(), nullptr);
  auto [limited, c2] = WithTimeout(fresh, 30s);
  EXPECT_FALSE(limited.Err());
}

}  // namespace
}  // namespace nimbrel::base
