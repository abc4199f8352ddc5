/*
 * Checks how the end of a context, by cancel or deadline, spreads from parent to child but not
 * back, what waiters and callbacks see of it, and how values are inherited. The task group tests
 * build on the same cancelling: a failed task or an ended parent ends the context that the group's
 * tasks receive. Waits of one hour stand for waiting without end, so a missed wake-up shows as a
 * hanging test. Where threads are involved, atomic flags fix the order of the steps instead of
 * leaving it to timing.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/format.h"

namespace quillmere {
namespace {

const ContextKey<std::string> kNameKey;
const ContextKey<int> kCountKey;

TEST(ContextTest, BackgroundNeverEnds) {
  Context ctx;
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE(ctx.Err().IsNone());
  EXPECT_FALSE(ctx.CanEnd());
  EXPECT_FALSE(ctx.Deadline());
  // WaitFor tells whether the context ended, so running out of time gives false. Sleep tells
  // whether the full time passed, so the same outcome is a success there.
  EXPECT_FALSE(ctx.WaitFor(std::chrono::milliseconds(1)));
  EXPECT_TRUE(ctx.Sleep(std::chrono::milliseconds(1)));
}

TEST(ContextTest, CancelWithCauseReachesChildrenAndCallbacks) {
  auto [parent, cancel] = WithCancelCause(Context());
  auto [child, child_cancel] = WithCancel(parent);
  int called = 0;
  DoneRegistration reg = child.OnDone([&] { ++called; });
  Error cause = Error::New("shutting down");
  cancel(cause);
  // The first cancel decides: this one neither replaces the cause nor runs the callback again, so
  // called stays 1.
  cancel(Error::New("second cause is ignored"));
  EXPECT_TRUE(parent.Done());
  EXPECT_TRUE(child.Done());
  // Err gives the general condition, kCanceled, while Cause gives the very error passed to cancel,
  // also when asked of the child.
  EXPECT_TRUE(Is(child.Err(), kCanceled));
  EXPECT_TRUE(child.Cause().SameAs(cause));
  EXPECT_TRUE(parent.Cause().SameAs(cause));
  EXPECT_EQ(called, 1);
  // Cancelling a child leaves the parent alone; without a cause the cause is Err.
  auto [p2, c2] = WithCancel(Context());
  auto [ch2, cc2] = WithCancel(p2);
  cc2();
  EXPECT_TRUE(ch2.Done());
  EXPECT_FALSE(p2.Done());
  EXPECT_TRUE(ch2.Cause().SameAs(kCanceled));
  // A callback registered on an ended context runs at once.
  bool now = false;
  DoneRegistration late = ch2.OnDone([&] { now = true; });
  EXPECT_TRUE(now);
}

TEST(ContextTest, StoppedRegistrationNeverRuns) {
  auto [ctx, cancel] = WithCancel(Context());
  bool ran = false;
  {
    DoneRegistration reg = ctx.OnDone([&] { ran = true; });
    // True means that the callback was taken out before it ran.
    EXPECT_TRUE(reg.Stop());
  }
  cancel();
  EXPECT_FALSE(ran);
}

TEST(ContextTest, DeadlineEndsTheContextAndWakesWaiters) {
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::milliseconds(20));
  ASSERT_TRUE(ctx.Deadline());
  // Returns after about 20 ms, when the deadline passes, and not after the hour.
  EXPECT_TRUE(ctx.WaitFor(std::chrono::hours(1)));
  EXPECT_TRUE(Is(ctx.Err(), kDeadlineExceeded));
  // On an ended context Sleep fails with the context's error instead of sleeping.
  Status s = ctx.Sleep(std::chrono::hours(1));
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), kDeadlineExceeded));
  // A child's deadline is never later than its parent's.
  auto [parent, pc] = WithTimeout(Context(), std::chrono::hours(1));
  // Two hours are asked for, but the parent ends after one, so the child gets the parent's
  // deadline.
  auto [child, cc] = WithTimeout(parent, std::chrono::hours(2));
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  // A deadline in the past has already ended.
  auto [past, c3] = WithDeadline(Context(), Now() - std::chrono::seconds(1));
  EXPECT_TRUE(past.Done());
  EXPECT_TRUE(Is(past.Err(), kDeadlineExceeded));
}

TEST(ContextTest, ValuesAreImmutableAndWithoutCancelKeepsThem) {
  Context base = Context().WithValue(kNameKey, std::string("first"));
  // Each WithValue returns a new context. The second name hides the first one only in shadow, and
  // base never gets a count.
  Context shadow = base.WithValue(kNameKey, std::string("second")).WithValue(kCountKey, 3);
  ASSERT_NE(base.Value(kNameKey), nullptr);
  EXPECT_EQ(*base.Value(kNameKey), "first");
  EXPECT_EQ(*shadow.Value(kNameKey), "second");
  EXPECT_EQ(base.Value(kCountKey), nullptr);
  auto [ctx, cancel] = WithTimeout(shadow, std::chrono::hours(1));
  // The detached context loses both the cancelling and the deadline of ctx but still finds the
  // values set above it.
  Context detached = WithoutCancel(ctx);
  cancel();
  EXPECT_TRUE(ctx.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Deadline());
  EXPECT_EQ(*detached.Value(kCountKey), 3);
  EXPECT_EQ(*ctx.Value(kCountKey), 3);
}

TEST(ContextTest, CancelWakesAWaitOnAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context());
  std::thread t([&] { cancel(); });
  // The cancel may come before or during this wait; in both cases it must return true. The Wait
  // after it then returns at once.
  EXPECT_TRUE(ctx.WaitFor(std::chrono::hours(1)));
  ctx.Wait();
  t.join();
}

// Stopping a registration waits for its callback when that is running on another thread.
TEST(ContextTest, StopWaitsForARunningCallback) {
  auto [ctx, cancel] = WithCancel(Context());
  std::atomic<bool> started{false}, finished{false};
  auto owned = std::make_unique<int>(1);
  DoneRegistration reg = ctx.OnDone([&] {
    started = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    *owned = 2;
    finished = true;
  });
  std::thread t([&] { cancel(); });
  while (!started) std::this_thread::yield();
  // The callback has set started and is still sleeping, so it can no longer be taken out. Stop has
  // to block until it is through, otherwise the owner could free what the callback still writes
  // to, as with owned here.
  reg.Stop();
  EXPECT_TRUE(finished);
  t.join();
}

// The ending has taken every callback but runs them one after the other: a registration
// stopped while an earlier one runs must not run afterwards, as its owner (often a waiter
// on the stopping thread's stack) is gone by then.
TEST(ContextTest, StoppedWhileAnEarlierCallbackRunsNeverRuns) {
  auto [ctx, cancel] = WithCancel(Context());
  std::atomic<bool> first_started{false}, release{false}, second_ran{false};
  // The first callback holds the cancelling thread until release is set. That leaves a sure moment
  // in which the context has ended and the second callback is still waiting for its turn.
  DoneRegistration first = ctx.OnDone([&] {
    first_started = true;
    while (!release) std::this_thread::yield();
  });
  DoneRegistration second = ctx.OnDone([&] { second_ran = true; });
  std::thread t([&] { cancel(); });
  while (!first_started) std::this_thread::yield();
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(second.Stop());  // removed before it ran
  release = true;
  t.join();
  EXPECT_FALSE(second_ran);
}

TEST(TaskGroupTest, FirstErrorCancelsTheGroupAndWaitReturnsIt) {
  TaskGroup g;
  Error first = Error::New("role failed");
  std::atomic<bool> saw_cancel{false};
  g.Go([&](const Context&) -> Status { return Fail(first); });
  // This task can only go on once the first one's failure has cancelled the group. Its own error
  // therefore always comes second, and Wait must not return it.
  g.Go([&](const Context& ctx) -> Status {
    ctx.Wait();
    saw_cancel = true;
    EXPECT_TRUE(ctx.Cause().SameAs(first));
    return Fail(Errorf("second: %w", ctx.Err()));
  });
  Status s = g.Wait();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().SameAs(first));
  EXPECT_TRUE(saw_cancel);
  EXPECT_TRUE(g.context().Done());
}

TEST(TaskGroupTest, AllSucceedAndParentCancelReachesTasks) {
  {
    TaskGroup g;
    std::atomic<int> ran{0};
    for (int i = 0; i < 8; ++i) g.Go([&](const Context&) -> Status {
        ++ran;
        return Ok();
      });
    EXPECT_TRUE(g.Wait());
    EXPECT_EQ(ran, 8);
  }
  auto [parent, cancel] = WithCancel(Context());
  TaskGroup g(parent);
  // Only the parent's cancel can end this sleep early. It does not matter whether the task has
  // started by then, as sleeping on an ended context fails too.
  g.Go([](const Context& ctx) -> Status { return ctx.Sleep(std::chrono::hours(1)); });
  cancel();
  Status s = g.Wait();
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), kCanceled));
}

}  // namespace
}  // namespace quillmere
