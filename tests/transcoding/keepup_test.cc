// Keep-up over fake runs and an injected clock: the test takes the watch's ticks itself
// (the watch's own period is an hour) and moves the runs' positions.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "manager_fakes.h"
#include "manager_peer.h"
#include "testing/eventually.h"
#include "transcoding/entry.h"

namespace quillmere::transcoding {

namespace {

namespace fs = std::filesystem;

// Checks that a conversion slower than playback is moved to a smaller size. The first two tests
// feed plain numbers to the speed meter and the rung functions; the others drive a Manager over
// fake runs. There a test sets the clock and the run's position, then takes one watch tick, and
// the meter turns those positions into a speed. A tick that finds the run behind either resizes it
// in place or replaces it with a continuation part in the same folder. After a replacement the
// test must fetch the new run from the engine, because the old one is no longer watched.
const std::vector<Rung> kLadder = {{1920, 1080, 8000000}, {1280, 720, 4000000}, {854, 480, 2000000}, {640, 360, 1000000}};

TEST(KeepUp, SpeedMeterKeepsTwentySeconds) {
  const Time t0{seconds(1000)};
  SpeedMeter m;
  // Six samples go in, oldest first, at positions 75 s to 100 s. The five that stay run from 80 s
  // to 100 s over 20 s of clock, hence a speed of 1.0.
  for (int age = 25; age >= 0; age -= 5) m.Add(t0 - seconds(age), seconds(100 - age));
  EXPECT_EQ(m.samples.size(), 5u) << "the sample aged 25 s is dropped";
  EXPECT_EQ(m.Speed(), std::make_pair(Duration{seconds(20)}, 1.0));
  m.Add(t0, seconds(101));
  EXPECT_EQ(m.samples.size(), 1u) << "a second sample at the same instant starts again";
  // Only the sample (t0, 101 s) is held here, so 100 s is a step back in media time. One sample
  // spans no time, and the speed is then reported as zero over zero.
  m.Add(t0 + seconds(5), seconds(100));
  EXPECT_EQ(m.samples.size(), 1u) << "a position going back starts again";
  EXPECT_EQ(m.Speed(), std::make_pair(Duration{0}, 0.0));
}

TEST(KeepUp, LadderDecisions) {
  // The expected costs fit 0.35 + 0.65 × the share of the top rung's pixels. For 1280x720 the
  // share is 0.4444, which gives 0.6389; bitrate does not enter.
  const double rel[] = {1, 0.6389, 0.4785, 0.4222};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(RungCost(kLadder, i), rel[i], 0.0001) << i;
  struct Row {
    std::vector<Rung> rungs;
    int cur;
    double speed;
    int to;
    double forecast;
    bool worth;
  };
  // The fourth field gives a rung's cost outright, in place of the one worked out from its pixels.
  const std::vector<Rung> costed = {{1920, 1080, 8000000, 1.0}, {1280, 720, 4000000, 0.95}};
  // A forecast is speed × cost of the current rung / cost of the new one. At 0.7 the 720 rung
  // would reach only 1.10, so the pick goes on to 480 with 0.7 / 0.4785 = 1.46. At 0.3 no rung
  // reaches real time and the smallest is taken, as 0.71 is still a clear gain. From the last rung
  // the answer is -1. The costed pair gives 0.5 / 0.95 = 0.53, too little gain to be worth a
  // change.
  for (const Row& r : {Row{kLadder, 0, 0.7, 2, 1.46, true}, Row{kLadder, 0, 0.3, 3, 0.71, true},
                       Row{kLadder, 1, 0.6, 3, 0.91, true}, Row{kLadder, 3, 0.1, -1, 0, false},
                       Row{costed, 0, 0.5, 1, 0.53, false}}) {
    const int to = PickRung(r.rungs, r.cur, r.speed);
    EXPECT_EQ(to, r.to) << r.cur << " at " << r.speed;
    if (to < 0) continue;
    const double fc = Forecast(r.rungs, r.cur, to, r.speed);
    EXPECT_NEAR(fc, r.forecast, 0.005) << r.cur << " at " << r.speed;
    EXPECT_EQ(WorthIt(r.speed, fc), r.worth) << r.cur << " at " << r.speed;
  }
  struct Verdict {
    int span_s;
    double speed;
    bool behind;
  };
  // The longer the span, the smaller the shortfall that counts. Under 10 s even 0.1 gives no
  // verdict; at 10 s 0.79 is behind but 0.85 is not; at 20 s 0.85 is behind as well, while 0.97
  // still passes.
  for (const Verdict& v : {Verdict{9, 0.1, false}, Verdict{10, 0.85, false}, Verdict{15, 0.85, false},
                           Verdict{10, 0.79, true}, Verdict{20, 0.85, true}, Verdict{20, 0.97, false},
                           Verdict{25, 0.96, true}}) {
    EXPECT_EQ(Behind(seconds(v.span_s), v.speed), v.behind) << v.span_s << " s at " << v.speed;
  }
}

class ManagerKeepUpTest : public ManagerTest {
 protected:
  std::shared_ptr<Manager> MakeKeepUp(const std::shared_ptr<FakeEngine>& engine) {
    engine->output = Output::kSegments;
    // The callback reads this fixture's clock, so the manager must not ask for the time after the
    // fixture is gone.
    return Make(engine, {.watch_every = hours(1), .now = [this] { return Now(); }});
  }
  Time Now() const { return Time{nanoseconds(clock_.load())}; }
  // Times are offsets from the same 5000 s that clock_ starts with, so At(0) is the moment at
  // which a session is started.
  void At(Duration t) { clock_ = nanoseconds(seconds(5000) + t).count(); }
  static Spec Ladder(std::vector<Rung> rungs = kLadder) {
    Spec s = Encode();
    // The encode takes the first rung's size, so the session begins at rung 0. These reads must
    // come before the rungs are moved into keep_up below.
    s.encode->width = rungs.front().width;
    s.encode->height = rungs.front().height;
    s.encode->bitrate = rungs.front().bitrate;
    s.keep_up = KeepUp{.rungs = std::move(rungs)};
    return s;
  }
  // Ticks at t (from the start of the clock) with the run at pos of media time.
  bool Tick(Manager& m, const id::ID& s, const std::shared_ptr<FakeRun>& run, Duration t, Duration pos,
            bool paused = false) {
    // Clock and position are both set before the tick, since the meter pairs the two. A true
    // result means the watch of this run has ended.
    At(t);
    run->pos = nanoseconds(pos).count();
    return ManagerPeer::Tick(m, s, Now(), paused);
  }
  // Ticks every 5 s from `from` at a steady speed, from 1 s of media at the first tick;
  // stops at the first tick that ends the watch.
  bool Run(Manager& m, const id::ID& s, const std::shared_ptr<FakeRun>& run, Duration from, int ticks, double speed) {
    for (int i = 0; i < ticks; ++i) {
      const Duration t = from + seconds(5 * i);
      // Tick i puts the run at 1 s + 5 s × i × speed: at 0.85 the fifth tick is at 20 s of clock
      // and 18 s of media. Each call begins again at 1 s, whatever position the run had before.
      const Duration pos = seconds(1) + Duration{static_cast<int64_t>(double(nanoseconds(seconds(5 * i)).count()) * speed)};
      if (Tick(m, s, run, t, pos)) return true;
    }
    return false;
  }
  std::string Read(const std::string& path) {
    // A file that cannot be opened reads as an empty string, so a check that some text is absent
    // would pass on it.
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Atomic because one test ticks from a second thread.
  std::atomic<int64_t> clock_{nanoseconds(seconds(5000)).count()};
};

TEST_F(ManagerKeepUpTest, StepsDownIntoAJoinedPlaylist) {
  auto engine = std::make_shared<FakeEngine>();
  auto m = MakeKeepUp(engine);
  const id::ID s = id::New();
  Spec spec = Ladder();
  spec.seek = seconds(100);
  ASSERT_TRUE(m->Start(Context(), s, spec));
  auto first = engine->LastRun();
  // 0.85 is not behind over 10 s and 15 s, and is over 20 s.
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(Tick(*m, s, first, seconds(5 * i), seconds(1) + milliseconds(4250 * i)));
  }
  EXPECT_EQ(engine->starts.load(), 1);
  // The fifth tick makes the span 20 s with 17 s of media gained, and 17 / 20 = 0.85 now counts as
  // behind.
  ASSERT_TRUE(Tick(*m, s, first, seconds(20), seconds(1) + milliseconds(4250 * 4))) << "the watch of this run ends";
  EXPECT_TRUE(first->abandoned) << "killed at once, its playlist not ended";
  ASSERT_EQ(engine->starts.load(), 2);
  const Spec next = engine->specs.back();
  EXPECT_EQ(next.encode->width, 1280);
  EXPECT_EQ(next.encode->bitrate, 4000000);
  // The continuation begins where the written segments end, not at the run's position of 18 s:
  // three segments cover 6 s, and 100 + 6 = 106.
  EXPECT_EQ(next.seek, seconds(106)) << "the first run's offset plus its three segments";
  ASSERT_TRUE(next.part);
  EXPECT_EQ(next.part->n, 1);
  // Segments 0 to 2 are kept, so numbering goes on at 3 and nothing in the shared folder is
  // overwritten.
  EXPECT_EQ(next.part->first_segment, 3);
  EXPECT_EQ(next.part->time_offset, seconds(6));
  EXPECT_FALSE(next.keep_up->in_run);
  EXPECT_NE(Log().find(R"("msg":"transcoding: never pause: the conversion does not keep up, lower size","speed":0.85,)"
                       R"("from":"1920x1080","to":"1280x720","forecast":1.33,)"),
            std::string::npos)
      << Log();

  const std::string dir = engine->folders.back();
  EXPECT_EQ(engine->folders.front(), dir) << "the parts share the folder";
  // Read before the first File call, which rewrites index.m3u8 as the joined playlist; the kept
  // text is needed below to work out the expected join.
  const std::string kept = Read(dir + "/index.m3u8");
  EXPECT_NE(kept.find("seg00002.m4s"), std::string::npos);
  EXPECT_EQ(kept.find("#EXT-X-DISCONTINUITY"), std::string::npos) << "written before the part started";
  EXPECT_EQ(kept.find("#EXT-X-ENDLIST"), std::string::npos);
  for (const char* f : {"part1.m3u8", "init1.mp4", "seg00003.m4s", "seg00005.m4s"}) EXPECT_TRUE(fs::exists(dir + "/" + f)) << f;
  EXPECT_EQ(ManagerPeer::Read(*m, s, [](Entry& e) { return std::make_pair(e.part, e.rung); }), std::make_pair(1, 1));
  std::optional<Info> info = m->Info(s);
  EXPECT_EQ(std::make_pair(info->lowered_width, info->lowered_height), std::make_pair(1280, 720));
  EXPECT_FALSE(info->ended);
  // The session's offset stays that of its first run, although the part seeks to 106 s, because
  // the joined playlist still begins there.
  EXPECT_EQ(info->offset, seconds(100));

  // The joined playlist: written once while the part's playlist does not change.
  auto inode = [&] {
    // A new inode number shows that the playlist was replaced by another file. The check relies on
    // the join not writing into the old file in place.
    struct stat st {};
    stat((dir + "/index.m3u8").c_str(), &st);
    return st.st_ino;
  };
  ASSERT_EQ(m->File(s, "index.m3u8").value_or(""), dir + "/index.m3u8");
  const std::string joined = Read(dir + "/index.m3u8");
  const auto once = inode();
  ASSERT_TRUE(m->File(s, "index.m3u8"));
  EXPECT_EQ(inode(), once) << "an unchanged part is not joined again";
  EXPECT_EQ(joined, JoinPlaylist({ParsePlaylist(kept), ParsePlaylist(Read(dir + "/part1.m3u8"))}));
  EXPECT_NE(joined.find("#EXT-X-DISCONTINUITY\n#EXT-X-MAP:URI=\"init1.mp4\"\n"), std::string::npos) << joined;
  EXPECT_EQ(joined.find("#EXT-X-ENDLIST"), std::string::npos);
  EXPECT_TRUE(m->File(s, "init1.mp4"));
  EXPECT_FALSE(m->File(s, "part1.m3u8")) << "only the joined playlist is served";
  // Plays the part's encoder finishing: one more segment and the end mark. The changed playlist
  // has to bring about a new join, which then carries the end mark too.
  std::ofstream(dir + "/part1.m3u8", std::ios::app) << "#EXTINF:1.500000,\nseg00006.m4s\n#EXT-X-ENDLIST\n";
  ASSERT_TRUE(m->File(s, "index.m3u8"));
  EXPECT_NE(inode(), once);
  EXPECT_TRUE(Read(dir + "/index.m3u8").ends_with("seg00006.m4s\n#EXT-X-ENDLIST\n"));

  // Nothing is measured during the 4 s after the new part started.
  auto second = engine->LastRun();
  // The part started at 20 s, so 22 s is still inside the settling time and 25 s gives the first
  // sample.
  EXPECT_FALSE(Tick(*m, s, second, seconds(22), seconds(107)));
  EXPECT_TRUE(ManagerPeer::Read(*m, s, [](Entry& e) { return e.meter.samples.empty(); }));
  EXPECT_FALSE(Tick(*m, s, second, seconds(25), seconds(107)));
  EXPECT_EQ(ManagerPeer::Read(*m, s, [](Entry& e) { return e.meter.samples.size(); }), 1u);
  m->Stop(s);
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(ManagerKeepUpTest, RungsFollowTheSpeed) {
  struct Row {
    double speed;
    std::string size;
  };
  for (const Row& r : {Row{0.7, "854x480"}, Row{0.3, "640x360"}}) {
    auto engine = std::make_shared<FakeEngine>();
    auto m = MakeKeepUp(engine);
    const id::ID s = id::New();
    ASSERT_TRUE(m->Start(Context(), s, Ladder()));
    ASSERT_TRUE(Run(*m, s, engine->LastRun(), Duration{0}, 3, r.speed)) << r.speed << ": the verdict comes at 10 s";
    ASSERT_EQ(engine->starts.load(), 2) << r.speed;
    const VideoEncode& e = *engine->specs.back().encode;
    EXPECT_EQ(Sprintf("%dx%d", e.width, e.height), r.size) << r.speed;
    // At the smallest rung nothing more happens.
    if (r.size == "640x360") {
      // The part started at 10 s, so measuring can begin at 15 s. A speed of 0.1 is far behind,
      // but there is no smaller rung to go to.
      EXPECT_FALSE(Run(*m, s, engine->LastRun(), seconds(15), 5, 0.1));
      EXPECT_EQ(engine->starts.load(), 2);
    }
    m->Shutdown();
  }
}

TEST_F(ManagerKeepUpTest, NothingIsMeasuredWhereKeepUpDoesNotApply) {
  struct Row {
    const char* name;
    Spec spec;
    bool paused;
  };
  Spec one = Ladder({kLadder[0]});
  Spec follow = Ladder();
  follow.follow = Follow{};
  Spec copy = Ladder();
  // Without an encode the video is copied, so there is no size to lower even though the rungs are
  // still set.
  copy.encode.reset();
  for (const Row& r : {Row{"one rung", one, false}, Row{"a growing file", follow, false},
                       Row{"copied video", copy, false}, Row{"paused far ahead", Ladder(), true}}) {
    auto engine = std::make_shared<FakeEngine>();
    auto m = MakeKeepUp(engine);
    const id::ID s = id::New();
    ASSERT_TRUE(m->Start(Context(), s, r.spec)) << r.name;
    for (int i = 0; i < 6; ++i) {
      // One second of media per 5 s of clock is a speed of 0.2, which would be behind from 10 s on
      // if it were measured. The empty meter shows that the tick stops before taking a sample, not
      // just before acting.
      EXPECT_FALSE(Tick(*m, s, engine->LastRun(), seconds(5 * i), seconds(1 + i), r.paused)) << r.name;
      EXPECT_TRUE(ManagerPeer::Read(*m, s, [](Entry& e) { return e.meter.samples.empty(); })) << r.name;
    }
    EXPECT_EQ(engine->starts.load(), 1) << r.name;
    m->Shutdown();
  }
}

TEST_F(ManagerKeepUpTest, ASizeWithoutGainIsKeptAndLoggedOnce) {
  auto engine = std::make_shared<FakeEngine>();
  auto m = MakeKeepUp(engine);
  const id::ID s = id::New();
  ASSERT_TRUE(m->Start(Context(), s, Ladder({{1920, 1080, 8000000, 1.0}, {1280, 720, 4000000, 0.95}})));
  // Ticks run on to 25 s, past the first verdict at 10 s, so that a repeated log line would show
  // up in the count.
  EXPECT_FALSE(Run(*m, s, engine->LastRun(), Duration{0}, 6, 0.5));
  EXPECT_EQ(engine->starts.load(), 1);
  EXPECT_EQ(Count("transcoding: never pause: behind, but no smaller size would keep up: the size is kept"), 1u);
  EXPECT_NE(Log().find(R"("speed":0.5,"forecast":0.53,"smallest":"1280x720")"), std::string::npos) << Log();
}

TEST_F(ManagerKeepUpTest, ResizesInTheRunThenSettles) {
  auto engine = std::make_shared<FakeEngine>();
  engine->hw.resize_in_run = true;
  auto m = MakeKeepUp(engine);
  const id::ID s = id::New();
  ASSERT_TRUE(m->Start(Context(), s, Ladder()));
  EXPECT_TRUE(engine->specs.back().keep_up->in_run) << "a processor encode may be resized in the run";
  auto run = engine->LastRun();
  // The verdict comes at 20 s, yet the result is false: a resize keeps the same run, and its watch
  // goes on.
  EXPECT_FALSE(Run(*m, s, run, Duration{0}, 5, 0.85));
  EXPECT_EQ(run->ResizedTo(), std::vector<std::string>{"1280x720@4000000"});
  EXPECT_EQ(ManagerPeer::Read(*m, s, [](Entry& e) { return std::make_pair(e.rung, e.resize_at); }),
            std::make_pair(1, Duration{seconds(8)}));
  EXPECT_EQ(Count("transcoding: never pause: the conversion does not keep up, lower size in the run"), 1u);
  // Until the run passes 8 s nothing is measured, nor during the 4 s after.
  EXPECT_FALSE(Tick(*m, s, run, seconds(25), seconds(7)));
  // Reaching 8 s of media at clock 30 s ends the wait for the resize and starts the settling time.
  // At 33 s it still holds, so the meter stays empty while resize_at is back to zero.
  EXPECT_FALSE(Tick(*m, s, run, seconds(30), seconds(8)));
  EXPECT_FALSE(Tick(*m, s, run, seconds(33), seconds(10)));
  EXPECT_TRUE(ManagerPeer::Read(*m, s, [](Entry& e) { return e.meter.samples.empty() && e.resize_at == Duration{0}; }));
  // A later resize that fails keeps the size for good.
  run->resize_fails = true;
  // Settling ended at 34 s, so these ticks are measured and the verdict falls at 45 s. Having been
  // resized once, the run is kept when this resize fails, not replaced.
  EXPECT_FALSE(Run(*m, s, run, seconds(35), 3, 0.5));
  EXPECT_EQ(run->resizes.load(), 2);
  EXPECT_EQ(Count("transcoding: never pause: the size could not be lowered again in the run, kept"), 1u);
  EXPECT_FALSE(Run(*m, s, run, seconds(50), 4, 0.3));
  EXPECT_EQ(run->resizes.load(), 2);
  EXPECT_EQ(engine->starts.load(), 1);
  EXPECT_EQ(m->Info(s)->lowered_width, 1280);
}

TEST_F(ManagerKeepUpTest, AFirstFailedResizeStepsDownAtTheSameTick) {
  auto engine = std::make_shared<FakeEngine>();
  engine->hw.resize_in_run = true;
  auto m = MakeKeepUp(engine);
  const id::ID s = id::New();
  ASSERT_TRUE(m->Start(Context(), s, Ladder()));
  engine->LastRun()->resize_fails = true;
  // Unlike a failure after an earlier successful resize, this one falls through to a new part
  // within the same tick, at the rung already picked: 0.7 leads to 854x480.
  EXPECT_TRUE(Run(*m, s, engine->LastRun(), Duration{0}, 3, 0.7));
  EXPECT_EQ(Count("transcoding: never pause: the size could not be lowered in the run, restarting it"), 1u);
  ASSERT_EQ(engine->starts.load(), 2);
  EXPECT_EQ(engine->specs.back().encode->width, 854);
  EXPECT_FALSE(engine->specs.back().keep_up->in_run) << "a continuation part is never resized in the run";
}

TEST_F(ManagerKeepUpTest, AContinuationThatCannotStart) {
  auto engine = std::make_shared<FakeEngine>();
  auto m = MakeKeepUp(engine);
  const id::ID s = id::New();
  ASSERT_TRUE(m->Start(Context(), s, Ladder()));
  // The lower size fails, the same size starts.
  engine->refuse = [](const Spec& spec) { return spec.part && spec.encode->width != 1920; };
  EXPECT_TRUE(Run(*m, s, engine->LastRun(), Duration{0}, 3, 0.3));
  EXPECT_EQ(Count("transcoding: never pause: the lower size did not start, same size again"), 1u);
  EXPECT_EQ(engine->starts.load(), 3);
  // The refused attempt used up no part number, and the rung goes back to 0 with the size.
  EXPECT_EQ(ManagerPeer::Read(*m, s, [](Entry& e) { return std::make_pair(e.part, e.rung); }), std::make_pair(1, 0));
  // Neither starts: the conversion fails with the segments already written, listed once.
  engine->refuse = [](const Spec& spec) { return spec.part.has_value(); };
  EXPECT_TRUE(Run(*m, s, engine->LastRun(), seconds(15), 3, 0.3));
  // Two more attempts, the lower size and then the same size, are both refused; refused starts
  // count too.
  EXPECT_EQ(engine->starts.load(), 5);
  EXPECT_EQ(Count("transcoding: never pause: the run could not be continued"), 1u);
  std::optional<Info> info = m->Info(s);
  EXPECT_TRUE(info->ended && info->failed);
  const std::string dir = engine->folders.back();
  ASSERT_TRUE(m->File(s, "index.m3u8"));
  const std::string joined = Read(dir + "/index.m3u8");
  size_t n = 0;
  // Segment 3 is the first of part 1, which was the running part when the continuation failed. It
  // must not be listed both as a kept part and as the current one.
  for (size_t at = joined.find("seg00003.m4s"); at != std::string::npos; at = joined.find("seg00003.m4s", at + 1)) ++n;
  EXPECT_EQ(n, 1u) << joined;
}

TEST_F(ManagerKeepUpTest, ASessionStoppedWhileItsPartStarts) {
  auto engine = std::make_shared<FakeEngine>();
  auto m = MakeKeepUp(engine);
  const id::ID s = id::New();
  ASSERT_TRUE(m->Start(Context(), s, Ladder()));
  auto first = engine->LastRun();
  auto [gate, open] = WithCancel(Context());
  // Set only after the first start, which would otherwise block on the gate as well.
  engine->start_gate = gate;
  std::atomic<bool> ended{false};
  // The tick that steps down stays inside the engine's start until the gate opens, so it needs its
  // own thread.
  std::thread watch([&] { ended = Run(*m, s, first, Duration{0}, 3, 0.3); });
  ASSERT_TRUE(testing::Eventually([&] { return engine->starts.load() == 2; }));
  // Stop has to return while that start is still held; if it waited for the start, the gate below
  // would never open.
  m->Stop(s);
  open();
  watch.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(engine->starts.load(), 2) << "no second try for a stopped session";
  // The run that comes up after the stop belongs to no session, so the tick that started it has to
  // stop it.
  EXPECT_GE(engine->LastRun()->stops.load(), 1);
  EXPECT_TRUE(m->Active().empty());
  EXPECT_FALSE(fs::exists(tmp_.Join("conv/" + s.String())));
}

}  // namespace
}  // namespace quillmere::transcoding
