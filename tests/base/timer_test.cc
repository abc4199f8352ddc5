#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "base/timer.h"

namespace quillmere {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

// The timer thread waits for the earliest timer; stopping that very timer while it waits
// must leave the thread waiting on a time it still owns.
TEST(TimerTest, StoppingTheAwaitedTimerWhileItIsAwaited) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> fired;
  for (int round = 0; round < 50; ++round) {
    Timer far = AfterFunc(hours(1), [] {});
    std::this_thread::sleep_for(milliseconds(1));  // the thread is now waiting for `far`
    EXPECT_TRUE(far.Stop());
    EXPECT_FALSE(far.Stop()) << "a stopped timer stops once";
  }
  Timer second = AfterFunc(milliseconds(20), [&] {
    std::lock_guard lock(mu);
    fired.push_back(2);
    cv.notify_all();
  });
  Timer first = AfterFunc(milliseconds(5), [&] {
    std::lock_guard lock(mu);
    fired.push_back(1);
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return fired.size() == 2; }));
  EXPECT_EQ(fired, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace quillmere
