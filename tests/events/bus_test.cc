#include "events/bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quillmere::events {
namespace {

void PublishN(Bus& bus, int n) {
  for (int i = 0; i < n; ++i) bus.Publish("jobs", "updated", {{"i", i}}, Audience{.everyone = true});
}

std::vector<uint64_t> Seqs(const std::vector<Event>& evs) {
  std::vector<uint64_t> out;
  for (const Event& e : evs) out.push_back(e.seq);
  return out;
}

std::vector<uint64_t> Range(uint64_t from, uint64_t to) {
  std::vector<uint64_t> out;
  for (uint64_t i = from; i <= to; ++i) out.push_back(i);
  return out;
}

TEST(BusTest, EventsCarryWhatWasPublished) {
  Bus bus;
  auto s = bus.Subscribe(0);
  EXPECT_TRUE(s.replay.empty());
  EXPECT_FALSE(s.resync);
  id::ID account = id::New();
  bus.Publish("music.queue", "changed", {{"position", 3}}, Audience{.account = account});
  std::optional<Event> ev = s.sub->TryNext();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->seq, 1u);
  EXPECT_EQ(ev->topic, "music.queue");
  EXPECT_EQ(ev->type, "changed");
  EXPECT_EQ((*ev->data)["position"], 3);
  EXPECT_EQ(ev->audience.account, account);
  EXPECT_FALSE(ev->audience.everyone);
  EXPECT_LE(ev->at, Now());
}

TEST(BusTest, ReplayAndResyncAfterTenEvents) {
  Bus bus;
  PublishN(bus, 10);
  struct Case {
    uint64_t after;
    std::vector<uint64_t> replay;
    bool resync;
  };
  const Case cases[] = {{0, {}, false}, {7, {8, 9, 10}, false}, {10, {}, false}, {15, {}, true}, {1, Range(2, 10), false}};
  for (const Case& tc : cases) {
    auto s = bus.Subscribe(tc.after);
    EXPECT_EQ(Seqs(s.replay), tc.replay) << tc.after;
    EXPECT_EQ(s.resync, tc.resync) << tc.after;
  }
}

TEST(BusTest, ReplayAfterTheRingWrapped) {
  Bus bus;
  PublishN(bus, 2000);
  auto lost = bus.Subscribe(500);
  EXPECT_EQ(Seqs(lost.replay), Range(977, 2000));
  EXPECT_TRUE(lost.resync);
  auto kept = bus.Subscribe(976);
  EXPECT_EQ(Seqs(kept.replay), Range(977, 2000));
  EXPECT_FALSE(kept.resync);
  auto edge = bus.Subscribe(975);
  EXPECT_TRUE(edge.resync);
}

TEST(BusTest, SlowSubscriberIsDroppedAfterItsBuffer) {
  Bus bus;
  auto slow = bus.Subscribe(0);
  auto other = bus.Subscribe(0);
  PublishN(bus, 64);
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(other.sub->TryNext());
  PublishN(bus, 1);
  EXPECT_EQ(bus.Subscribers(), 1u);
  EXPECT_FALSE(slow.sub->Ended());  // the 64 waiting events come first
  for (uint64_t i = 1; i <= 64; ++i) {
    std::optional<Event> ev = slow.sub->Next(Context());
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->seq, i);
  }
  EXPECT_FALSE(slow.sub->Next(Context()));
  EXPECT_TRUE(slow.sub->Ended());
  slow.sub->Close();  // does nothing now
  EXPECT_EQ(bus.Subscribers(), 1u);
  std::optional<Event> ev = other.sub->TryNext();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->seq, 65u);
}

TEST(BusTest, CloseTwiceAndDestroyRemove) {
  Bus bus;
  auto a = bus.Subscribe(0);
  {
    auto b = bus.Subscribe(0);
    EXPECT_EQ(bus.Subscribers(), 2u);
  }
  EXPECT_EQ(bus.Subscribers(), 1u);
  a.sub->Close();
  a.sub->Close();
  EXPECT_EQ(bus.Subscribers(), 0u);
  EXPECT_TRUE(a.sub->Ended());
  PublishN(bus, 1);
  EXPECT_FALSE(a.sub->TryNext());
}

TEST(BusTest, NextEndsWithTheContextOrTimeout) {
  Bus bus;
  auto s = bus.Subscribe(0);
  auto [ctx, cancel] = WithCancel(Context());
  std::thread t([&] { cancel(); });
  EXPECT_FALSE(s.sub->Next(ctx));
  t.join();
  EXPECT_FALSE(s.sub->Ended());
  EXPECT_FALSE(s.sub->Next(Context(), std::chrono::milliseconds(1)));
}

// Publishers and subscribers on many threads: each subscriber that subscribed with the
// last number it saw gets every later event exactly once and in order.
TEST(BusTest, ManyThreadsPublishAndSubscribe) {
  Bus bus;
  constexpr int kPublishers = 4;
  constexpr int kPerPublisher = 500;
  std::atomic<bool> failed{false};
  std::vector<std::thread> readers;
  std::atomic<int> ready{0};
  for (int r = 0; r < 6; ++r) {
    readers.emplace_back([&] {
      auto s = bus.Subscribe(0);
      ++ready;
      uint64_t last = 0;
      while (true) {
        std::optional<Event> ev = s.sub->Next(Context());
        if (!ev) {
          // Dropped for falling behind: subscribe again from the last number seen.
          if (last >= kPublishers * kPerPublisher) break;
          auto again = bus.Subscribe(last);
          // Under heavy load a reader may fall past the ring; it then starts over from the
          // oldest kept event, as a client that is told to resync does.
          if (again.resync && !again.replay.empty()) last = again.replay.front().seq - 1;
          for (const Event& e : again.replay) {
            if (e.seq != last + 1) failed = true;
            last = e.seq;
          }
          s = std::move(again);
          if (last >= kPublishers * kPerPublisher) break;
          continue;
        }
        if (ev->seq != last + 1) failed = true;
        last = ev->seq;
        if (last == kPublishers * kPerPublisher) break;
      }
    });
  }
  while (ready < 6) std::this_thread::yield();
  std::vector<std::thread> publishers;
  for (int p = 0; p < kPublishers; ++p) {
    publishers.emplace_back([&] {
      for (int i = 0; i < kPerPublisher; ++i) {
        bus.Publish("jobs", "updated", nullptr, Audience{.admins = true});
        if (i % 50 == 0) std::this_thread::yield();
      }
    });
  }
  for (auto& t : publishers) t.join();
  for (auto& t : readers) t.join();
  EXPECT_FALSE(failed);
}

// A client keeps its last id across a restart of the server: the new bus numbers from this
// boot's time, so the old id lies below all of them and the client is told to resync,
// whether or not the new bus has published yet.
TEST(BusTest, AnIdFromAnEarlierRunGetsAResync) {
  std::shared_ptr<Bus> before = NewBus();
  before->Publish("jobs", "updated", {}, Audience{.everyone = true});
  before->Publish("jobs", "updated", {}, Audience{.everyone = true});
  uint64_t kept = 0;
  {
    auto s = before->Subscribe(1);
    kept = s.replay.empty() ? 0 : s.replay.back().seq;
  }
  ASSERT_GT(kept, uint64_t{1} << 40);       // numbered from the boot time
  ASSERT_LT(kept, uint64_t{1} << 53);       // exact as a JavaScript number
  std::this_thread::sleep_for(std::chrono::microseconds(10));
  std::shared_ptr<Bus> after = NewBus();
  auto quiet = after->Subscribe(kept);
  EXPECT_TRUE(quiet.resync);
  EXPECT_TRUE(quiet.replay.empty());
  for (int i = 0; i < 5; ++i) after->Publish("jobs", "updated", {}, Audience{.everyone = true});
  auto busy = after->Subscribe(kept);
  EXPECT_TRUE(busy.resync);
  EXPECT_EQ(busy.replay.size(), 5u);
  EXPECT_GT(busy.replay.front().seq, kept);
}

}  // namespace
}  // namespace quillmere::events
