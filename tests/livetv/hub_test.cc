// The stream hub with a runner the test plays (processes that write their playlist at once,
// late or never, or end early) and a clock the test moves: one start per key, the limits per
// group and in all with the release of idle streams, reaping, the start limit, the files it
// serves and the text of errors in the log.
#include "livetv/hub.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/tempdir.h"

namespace quillmere::livetv {
namespace {

using namespace std::chrono_literals;

class FakeProcess final : public StreamProcess {
 public:
  FakeProcess() {
    auto [d, end] = WithCancel(Context());
    done_ = d;
    end_ = end;
  }
  Context Done() const override { return done_; }
  Error Err() override {
    done_.Wait();
    std::lock_guard lock(mu_);
    return err_;
  }
  void Stop() override {
    stopped = true;
    end_();
  }
  void EndWith(Error err) {
    {
      std::lock_guard lock(mu_);
      err_ = std::move(err);
    }
    end_();
  }
  std::atomic<bool> stopped{false};

 private:
  std::mutex mu_;
  Context done_;
  CancelFunc end_;
  Error err_;
};

// Starts processes that write index.m3u8 after a delay (never with a negative one), or end
// at once with an error.
class FakeRunner final : public Runner {
 public:
  Result<std::shared_ptr<StreamProcess>> Start(const Context&, const StreamSpec& spec) override {
    starts++;
    auto p = std::make_shared<FakeProcess>();
    {
      std::lock_guard lock(mu);
      procs[std::filesystem::path(spec.dir).filename().string()] = p;
      specs.push_back(spec);
    }
    if (refuse) return Fail(Error::New("runner: no ffmpeg at http://user:pw@x.example/a"));
    if (fail_early) {
      p->EndWith(Error::New("ffmpeg: exit status 1: http://u:secret@src.example/live.ts refused"));
    } else if (delay >= Duration::zero()) {
      std::thread([dir = spec.dir, d = delay] {
        std::this_thread::sleep_for(d);
        std::ofstream(dir + "/index.m3u8") << "#EXTM3U\n";
        std::ofstream(dir + "/seg1.ts") << "segment";
      }).detach();
    }
    return std::static_pointer_cast<StreamProcess>(p);
  }
  std::shared_ptr<FakeProcess> Proc(const std::string& key) {
    std::lock_guard lock(mu);
    return procs[key];
  }
  std::atomic<int> starts{0};
  Duration delay = 50ms;
  bool fail_early = false;
  bool refuse = false;
  std::mutex mu;
  std::map<std::string, std::shared_ptr<FakeProcess>> procs;
  std::vector<StreamSpec> specs;
};

class HubTest : public ::testing::Test {
 protected:
  std::shared_ptr<StreamHub> Make(int max = 2, Duration start_timeout = 2s) {
    return NewHub(tmp_.Join("live"), runner_, max, {},
                  HubOptions{.start_timeout = start_timeout, .poll = 10ms, .reap_every = Duration::zero(),
                             .now = [this] {
                               std::lock_guard lock(clock_mu_);
                               return now_;
                             }})
        .value();
  }
  void Advance(Duration d) {
    std::lock_guard lock(clock_mu_);
    now_ += d;
  }
  Status Open(StreamHub& h, const std::string& key, const std::string& group = "freebox", int max = -1) {
    return h.OpenSpec(Context(), key, group, max, StreamSpec{.input_url = "http://s.example/" + key});
  }

  quillmere::testing::TempDir tmp_;
  std::shared_ptr<FakeRunner> runner_ = std::make_shared<FakeRunner>();
  std::mutex clock_mu_;
  Time now_ = FromUnixMilli(1'800'000'000'000);
};

TEST_F(HubTest, NewHubEmptiesItsFolder) {
  std::filesystem::create_directories(tmp_.Join("live/old-stream"));
  std::ofstream(tmp_.Join("live/old-stream/seg1.ts")) << "x";
  auto hub = Make();
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.Join("live")));
  EXPECT_EQ(std::filesystem::status(tmp_.Join("live")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

TEST_F(HubTest, TwoViewersOfOneKeyShareOneStart) {
  auto hub = Make();
  runner_->delay = 200ms;
  Status a, b;
  std::thread ta([&] { a = Open(*hub, "k"); });
  std::thread tb([&] { b = Open(*hub, "k"); });
  ta.join();
  tb.join();
  EXPECT_TRUE(a && b);
  EXPECT_EQ(runner_->starts.load(), 1);
  EXPECT_EQ(hub->Active(), 1);
  EXPECT_EQ(runner_->specs[0].dir, tmp_.Join("live/k"));
  // The files of a started stream; names outside the rule are not even looked for.
  EXPECT_EQ(hub->File("k", "index.m3u8").value().ReadAll().value(), "#EXTM3U\n");
  for (const char* name : {"seg1234567.ts", "seg1.mp4", "index.m3u", "index.m3u8x", "../k/index.m3u8", "seg.ts"})
    EXPECT_TRUE(Is(hub->File("k", name).error(), kErrNotFound)) << name;
  EXPECT_TRUE(Is(hub->File("k", "seg2.ts").error(), kErrNotFound));     // not written (yet)
  EXPECT_TRUE(Is(hub->File("other", "index.m3u8").error(), kErrNotFound));  // no such stream
}

TEST_F(HubTest, AGroupAtItsMaximumReleasesItsIdlestStartedStream) {
  auto hub = Make(2);
  ASSERT_TRUE(Open(*hub, "a"));
  Advance(7s);
  ASSERT_TRUE(Open(*hub, "b"));
  Advance(3s);  // a: 10 s idle, b: 3 s
  ASSERT_TRUE(Open(*hub, "c"));
  EXPECT_TRUE(runner_->Proc("a")->Done().WaitFor(2s));  // stopped in the background
  EXPECT_EQ(hub->Active(), 2);
  // Both used within 5 s: no room.
  EXPECT_TRUE(Is(Open(*hub, "d").error(), kErrTunerBusy));
  // Another group is not held back by this one; a maximum of 0 means none.
  EXPECT_TRUE(Open(*hub, "e", "src:x", 0));
  EXPECT_TRUE(Open(*hub, "f", "src:x", 0));
  EXPECT_TRUE(Open(*hub, "g", "src:x", 0));
  // A default maximum of 0 through -1: only the global cap.
  hub->SetMax(0);
  EXPECT_TRUE(Open(*hub, "d"));
}

TEST_F(HubTest, EightInAllThenTheIdlestAnywhereOrBusy) {
  auto hub = Make(0);
  for (int i = 0; i < 8; i++) {
    ASSERT_TRUE(Open(*hub, "k" + std::to_string(i), "g" + std::to_string(i), 0));
    Advance(500ms);
  }
  // Every stream used within 5 s.
  EXPECT_TRUE(Is(Open(*hub, "k8", "g8", 0).error(), kErrTunerBusy));
  // k0 idle for 5.5 s, k1 for 5 s: k0 makes room, whatever its group.
  Advance(1500ms);
  EXPECT_TRUE(Open(*hub, "k8", "g8", 0));
  EXPECT_TRUE(runner_->Proc("k0")->Done().WaitFor(2s));
  EXPECT_FALSE(runner_->Proc("k1")->stopped);
  EXPECT_EQ(hub->Active(), 8);
}

TEST_F(HubTest, IdleStreamsAreReapedAfter45Seconds) {
  auto hub = Make();
  ASSERT_TRUE(Open(*hub, "k"));
  Advance(40s);
  ASSERT_TRUE(hub->File("k", "index.m3u8"));  // a fetch keeps it alive
  Advance(45s);
  hub->Reap();
  EXPECT_EQ(hub->Active(), 1);
  Advance(1s);
  hub->Reap();
  EXPECT_EQ(hub->Active(), 0);
  EXPECT_TRUE(runner_->Proc("k")->stopped);
  EXPECT_FALSE(std::filesystem::exists(tmp_.Join("live/k")));
}

TEST_F(HubTest, StartFailures) {
  auto hub = Make(2, 300ms);
  // No playlist in time: the process is stopped and the key opens again at once.
  runner_->delay = -1s;
  EXPECT_TRUE(Is(Open(*hub, "slow").error(), kErrStreamNoData));
  EXPECT_TRUE(runner_->Proc("slow")->stopped);
  EXPECT_EQ(hub->Active(), 0);
  runner_->delay = 10ms;
  EXPECT_TRUE(Open(*hub, "slow"));
  EXPECT_EQ(runner_->starts.load(), 2);
  // A process that ends before its playlist, and a runner that refuses.
  runner_->fail_early = true;
  EXPECT_TRUE(Is(Open(*hub, "early").error(), kErrStreamFailed));
  runner_->fail_early = false;
  runner_->refuse = true;
  EXPECT_TRUE(Is(Open(*hub, "refused").error(), kErrStreamFailed));
  EXPECT_FALSE(std::filesystem::exists(tmp_.Join("live/early")));
  // A caller who goes away stops waiting; the stream keeps starting for the next.
  runner_->refuse = false;
  runner_->delay = 150ms;
  auto [ctx, cancel] = WithTimeout(Context(), 50ms);
  EXPECT_TRUE(Is(hub->OpenSpec(ctx, "late", "freebox", -1, StreamSpec{}).error(), kDeadlineExceeded));
  cancel();
  EXPECT_TRUE(Open(*hub, "late"));
  EXPECT_EQ(runner_->starts.load(), 5);  // one start for both callers
}

TEST_F(HubTest, ProcessEndingAfterItsStartLeavesTheMap) {
  auto hub = Make();
  ASSERT_TRUE(Open(*hub, "k"));
  runner_->Proc("k")->EndWith(Error::New("ffmpeg: source ended"));
  for (int i = 0; i < 200 && hub->Active() > 0; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(hub->Active(), 0);
  EXPECT_TRUE(Is(hub->File("k", "index.m3u8").error(), kErrNotFound));
}

TEST_F(HubTest, StopsByGroupKeyOrAllAndCloseWaitsForAStart) {
  auto hub = Make(0);
  ASSERT_TRUE(Open(*hub, "a", "src:1", 0));
  ASSERT_TRUE(Open(*hub, "b", "src:2", 0));
  ASSERT_TRUE(Open(*hub, "c", "freebox", 0));
  hub->StopWhere([](std::string_view g) { return g == "src:1"; });
  EXPECT_TRUE(runner_->Proc("a")->stopped);
  EXPECT_FALSE(runner_->Proc("b")->stopped);
  hub->StopKey("b");
  EXPECT_TRUE(runner_->Proc("b")->stopped);
  EXPECT_EQ(hub->Active(), 1);

  runner_->delay = 300ms;
  std::thread opener([&] { (void)Open(*hub, "starting"); });
  while (runner_->starts.load() < 4) std::this_thread::sleep_for(5ms);
  hub->Close();
  opener.join();
  EXPECT_TRUE(runner_->Proc("starting")->stopped);
  EXPECT_TRUE(runner_->Proc("c")->stopped);
  EXPECT_TRUE(Is(Open(*hub, "x").error(), kErrUnavailable));
}

TEST(SafeError, AddressesBecomeUrl) {
  EXPECT_EQ(SafeError(Error::New("ffmpeg: rtsp://u:p@box.example/ch1 and HTTPS://x.example/a?t=1 failed")),
            "ffmpeg: <url> and <url> failed");
  EXPECT_EQ(SafeError(Error::New("no address here: 1://x")), "no address here: 1://x");
  EXPECT_EQ(SafeError(Error()), "");
}

}  // namespace
}  // namespace quillmere::livetv
