/*
 * Tests Context cancellation trees and TaskGroup. A context ends by its deadline ("context
 * deadline exceeded") or by cancel ("context canceled"), and ending passes to descendants but
 * never to parents. sleepFor returns true when the context ended during the sleep and false when
 * the full time passed. onDone callbacks fire when the context ends, fire at once on a context
 * already done, and can be removed by id.
 */
#include "base/context.h"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/tasks.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  auto ctx = Context::background();
  EXPECT_FALSE(ctx.done());
  EXPECT_FALSE(ctx.deadline());
  // False here means the whole millisecond passed with the context still alive.
  EXPECT_FALSE(ctx.sleepFor(1ms));
}

TEST(Context, DeadlineEndsWithDeadlineError) {
  auto ctx = Context::background().withTimeout(20ms);
  EXPECT_FALSE(ctx.done());
  // The 20 ms timeout ends long before 5 s, so sleepFor wakes early and reports true.
  EXPECT_TRUE(ctx.sleepFor(5s));
  ASSERT_TRUE(ctx.err());
  EXPECT_EQ(ctx.err()->message(), "context deadline exceeded");
  EXPECT_TRUE(ctx.err()->is(ErrorKind::DeadlineExceeded));
}

TEST(Context, CancelReachesChildrenButNotParent) {
  auto parent = Context::background().withCancel();
  // The child's own one-hour timeout does not shield it: the parent's cancel ends it, and the
  // grandchild reports cancellation rather than a deadline.
  auto child = parent.withTimeout(1h);
  auto grandchild = child.withCancel();
  auto sibling = Context::background().withCancel();
  parent.cancel();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_EQ(grandchild.err()->message(), "context canceled");
  EXPECT_FALSE(sibling.done());

  auto p2 = Context::background().withCancel();
  auto c2 = p2.withCancel();
  c2.cancel();
  EXPECT_FALSE(p2.done());
}

TEST(Context, ChildDeadlineNeverOutlivesParent) {
  auto parent = Context::background().withTimeout(50ms);
  // The child asks for one hour, but its deadline is clamped to the parent's 50 ms.
  auto child = parent.withTimeout(1h);
  ASSERT_TRUE(child.deadline());
  EXPECT_LE(*child.deadline(), *parent.deadline());
}

TEST(Context, CancelWakesSleeperPromptly) {
  auto ctx = Context::background().withCancel();
  auto start = Context::Clock::now();
  // The 30 s sleep runs on another thread. The cancel about 10 ms later must wake it, and the 5 s
  // bound only leaves slack for a slow machine.
  auto f = std::async(std::launch::async, [&] { return ctx.sleepFor(30s); });
  std::this_thread::sleep_for(10ms);
  ctx.cancel();
  EXPECT_TRUE(f.get());
  EXPECT_LT(Context::Clock::now() - start, 5s);
}

TEST(Context, OnDoneRunsOnceForDeadlinesAndAtOnceWhenAlreadyDone) {
  std::promise<void> fired;
  auto ctx = Context::background().withTimeout(20ms);
  ctx.onDone([&] { fired.set_value(); });
  EXPECT_EQ(fired.get_future().wait_for(5s), std::future_status::ready);

  int calls = 0;
  auto done = Context::background().withCancel();
  done.cancel();
  // The context is already cancelled, so the callback runs inside onDone and calls is 1
  // immediately.
  done.onDone([&] { ++calls; });
  EXPECT_EQ(calls, 1);

  int removed = 0;
  auto live = Context::background().withCancel();
  // onDone returns an id; removing it before cancel means the callback never runs.
  auto id = live.onDone([&] { ++removed; });
  live.removeCallback(id);
  live.cancel();
  EXPECT_EQ(removed, 0);
}

TEST(TaskGroup, CloseCancelsAndJoinsEveryTask) {
  TaskGroup group;
  std::atomic<int> ended{0};
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(group.spawn([&, ctx = group.root()] {
      ctx.wait();
      ++ended;
    }));
  group.close();
  EXPECT_EQ(ended.load(), 4);
  EXPECT_FALSE(group.spawn([] {}));
}

}  // namespace
}  // namespace velmo
