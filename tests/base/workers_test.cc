#include "base/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "testing/eventually.h"

namespace quillmere {
namespace {

TEST(Workers, AFullQueueRefusesAtOnceAndTheRestRuns) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> ran = 0;
  {
    Workers w(1, 1);
    ASSERT_TRUE(w.TrySubmit([&] {
      gate.wait();  // a hung disk
      ran++;
    }));
    // The one thread is busy: one task may wait, the next is refused without running.
    ASSERT_TRUE(testing::Eventually([&] { return w.TrySubmit([&] { ran++; }); }));
    EXPECT_FALSE(w.TrySubmit([&] { ran += 100; }));
    release.set_value();
  }  // joined: what was queued has run
  EXPECT_EQ(ran, 2);
}

TEST(Workers, SeveralThreadsRunAtOnce) {
  Workers w(3, 3);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> waiting = 0;
  for (int i = 0; i < 3; i++) ASSERT_TRUE(w.TrySubmit([&] {
    waiting++;
    gate.wait();
  }));
  EXPECT_TRUE(testing::Eventually([&] { return waiting == 3; }));
  release.set_value();
}

}  // namespace
}  // namespace quillmere
