// Release ahead over fake card chains, fake runs and an injected clock: the test takes the
// watch's release step and the return task's ticks itself (the manager's own period is an
// hour) and moves the runs' positions and the players.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "manager_fakes.h"
#include "manager_peer.h"
#include "testing/eventually.h"
#include "transcoding/entry.h"

namespace quillmere::transcoding {
namespace {

namespace fs = std::filesystem;

// Fixture for driving a manager by hand. A test moves time with Advance, sets a fake run's
// position or speed through RunOf, then takes the release step with Ahead or the return step with
// ManagerPeer::Return. Time stands still between those calls, so a threshold can be met to the
// second.
class ReleaseTest : public ManagerTest {
 protected:
  // Card chains A and B, each with room for one conversion of load 0.6.
  std::shared_ptr<FakeChainEngine> Cards(int64_t memory_budget = 0) {
    auto engine = std::make_shared<FakeChainEngine>();
    for (const char* name : {"A", "B"}) {
      Chain c;
      c.hardware.name = name;
      // Two conversions of load 0.6 add up to 1.2 and do not fit on a card together, while two of
      // 0.5 fill it exactly; the tests pick their loads by this.
      c.hardware.max_encodes = 1;
      c.kind = "nvidia";
      c.memory_budget = memory_budget;
      engine->chains.push_back(c);
    }
    engine->hw = engine->chains[0].hardware;
    engine->output = Output::kSegments;
    return engine;
  }
  std::shared_ptr<Manager> MakeRelease(const std::shared_ptr<FakeEngine>& engine) {
    // The clock lambda holds a plain pointer to the fixture, so the manager must be done with it
    // before the fixture goes; the tests end with Shutdown.
    return Make(engine, {.watch_every = hours(1), .now = [this] { return Now(); }});
  }
  static Spec On(const std::string& chain, double load = 0.6) {
    Spec s = Encode();
    s.chain = chain;
    s.load = load;
    s.encode->hw_decode = true;
    return s;
  }
  Time Now() const { return Time{nanoseconds(clock_.load())}; }
  void Advance(Duration d) { clock_ += nanoseconds(d).count(); }
  std::shared_ptr<FakeRun> RunOf(Manager& m, const id::ID& s) {
    // The cast is unchecked and relies on the engine handing out FakeRun objects. Fetch the run
    // anew after a restart, because the entry then holds another run and an older pointer still
    // means the stopped one.
    return std::static_pointer_cast<FakeRun>(ManagerPeer::Read(m, s, [](Entry& e) { return e.run; }));
  }
  // The watch's release step with the run at pos (the watch began at the run's start).
  bool Ahead(Manager& m, const id::ID& s, Duration pos) {
    RunOf(m, s)->pos = nanoseconds(pos).count();
    return ManagerPeer::Ahead(m, s, ManagerPeer::Read(m, s, [](Entry& e) { return e.run_at; }));
  }
  bool Parked(Manager& m, const id::ID& s) {
    // Both flags are required, so a conversion that is marked parked but still holds its place
    // does not pass.
    return ManagerPeer::Read(m, s, [](Entry& e) { return e.parked && e.released; });
  }

  // Kept in nanoseconds. Atomic because a run's end is handled apart from the test's thread, which
  // may read the clock while a test advances it.
  std::atomic<int64_t> clock_{nanoseconds(seconds(5000)).count()};
};

TEST_F(ReleaseTest, ParksFarAheadAndGoesOnWhenThePlayerComesNear) {
  auto engine = Cards();
  engine->segment_seconds = 200;  // the three segments of a run: 10 minutes
  auto m = MakeRelease(engine);
  const id::ID s = id::New();
  ASSERT_TRUE(m->Start(Context(), s, On("A")));
  EXPECT_TRUE(ManagerPeer::Read(*m, s, [](Entry& e) { return e.releasable; }));
  m->Report(s, Duration{0}, false);
  EXPECT_FALSE(Ahead(*m, s, minutes(10))) << "10 minutes ahead exactly is not parked";
  EXPECT_EQ(engine->starts.load(), 1);
  // The limit is strict: a lead of 10:00 keeps running, 10:05 parks.
  ASSERT_TRUE(Ahead(*m, s, minutes(10) + seconds(5)));
  auto first = engine->LastRun();
  EXPECT_TRUE(first->abandoned);
  EXPECT_TRUE(Parked(*m, s));
  EXPECT_NE(Log().find(R"("msg":"transcoding: far ahead of its player, the card's place is given back","why":"ahead",)"
                       R"("at":600000000000,"lead":600000000000)"),
            std::string::npos)
      << Log();
  std::optional<Info> info = m->Info(s);
  // The run stood at 10:05, but only whole segments count: 3 x 200 s = 600 s. The log's "at" and
  // "lead" of 600000000000 ns are the same ten minutes.
  EXPECT_EQ(info->produced, minutes(10)) << "what was kept";
  EXPECT_EQ(info->speed, 0);
  EXPECT_FALSE(info->ended);
  // Taken before the restart and used again after it: the second run's segments join the playlist
  // in this same folder.
  const std::string dir = engine->folders.back();
  ASSERT_TRUE(m->File(s, "index.m3u8"));
  std::ifstream in(dir + "/index.m3u8");
  const std::string parked((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(parked.find("seg00002.m4s"), std::string::npos);
  EXPECT_EQ(parked.find("#EXT-X-ENDLIST"), std::string::npos) << "the player waits for more";

  // The player at 6 minutes: 4 minutes of lead is not below the return threshold.
  bool warned = false;
  m->Report(s, minutes(6), false);
  EXPECT_FALSE(ManagerPeer::Return(*m, s, warned));
  EXPECT_EQ(engine->starts.load(), 1);
  m->Report(s, minutes(6) + seconds(1), false);
  // The lead is measured from the kept end: 10:00 - 6:00 = 4:00 is not below the limit, while
  // 10:00 - 6:01 = 3:59 is, and the conversion starts again.
  ASSERT_TRUE(ManagerPeer::Return(*m, s, warned));
  ASSERT_EQ(engine->starts.load(), 2);
  const Spec next = engine->specs.back();
  EXPECT_EQ(next.seek, minutes(10));
  ASSERT_TRUE(next.part);
  EXPECT_EQ(next.part->n, 1);
  // Segments 0 to 2 were kept, so numbering goes on at 3, and both the seek and the time offset
  // equal the kept ten minutes. A mismatch here would leave a gap or an overlap in the playlist.
  EXPECT_EQ(next.part->first_segment, 3);
  EXPECT_EQ(next.part->time_offset, minutes(10));
  EXPECT_EQ(next.chain, "A");
  EXPECT_FALSE(Parked(*m, s));
  EXPECT_EQ(Count("transcoding: its player came near, the conversion goes on"), 1u);
  ASSERT_TRUE(m->File(s, "index.m3u8"));
  std::ifstream joined_in(dir + "/index.m3u8");
  const std::string joined((std::istreambuf_iterator<char>(joined_in)), {});
  // The second run brings its own init segment, numbered like the part, so the joined playlist
  // must mark the break and name the new map before the first new segment.
  EXPECT_NE(joined.find("#EXT-X-DISCONTINUITY\n#EXT-X-MAP:URI=\"init1.mp4\"\n"), std::string::npos) << joined;
  info = m->Info(s);
  EXPECT_GT(info->speed, 0);
  m->Shutdown();
}

// Lending differs from parking far ahead: the conversion gives up its place because a newcomer
// needs it, at a much smaller lead, and it comes back under a lower limit.
TEST_F(ReleaseTest, ALenderGivesItsPlaceToANewcomer) {
  auto engine = Cards();
  engine->segment_seconds = 20;  // a minute kept when parked
  auto m = MakeRelease(engine);
  const id::ID lender = id::New(), newcomer = id::New();
  ASSERT_TRUE(m->Start(Context(), lender, On("A")));
  m->Report(lender, Duration{0}, false);
  RunOf(*m, lender)->pos = nanoseconds(seconds(83)).count();
  auto [i, err] = m->StartFirst(Context(), newcomer, {On("A")});
  EXPECT_TRUE(Is(err, kErrBusy)) << "83 s ahead lends nothing";
  EXPECT_FALSE(Parked(*m, lender));
  // One second more tips the decision: at 84 s the lender is parked and the newcomer starts in its
  // place. Its kept end is then 3 x 20 s = 60 s, the "at" in the log.
  RunOf(*m, lender)->pos = nanoseconds(seconds(84)).count();
  std::tie(i, err) = m->StartFirst(Context(), newcomer, {On("A")});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(Parked(*m, lender));
  EXPECT_TRUE(ManagerPeer::Read(*m, lender, [](Entry& e) { return e.lent; }));
  EXPECT_NE(Log().find(R"("why":"lent","at":60000000000)"), std::string::npos) << Log();

  // A lent conversion returns only below 48 s of lead; with no place it warns once.
  bool warned = false;
  // 60 - 12 = 48 s of lead is not below the limit, so the conversion is not even due yet.
  m->Report(lender, seconds(12), false);
  EXPECT_FALSE(ManagerPeer::Return(*m, lender, warned));
  EXPECT_FALSE(ManagerPeer::Read(*m, lender, [](Entry& e) { return e.due; }));
  // 60 - 40 = 20 s of lead makes it due, but the newcomer's 0.6 leaves no room for another 0.6 on
  // the card.
  m->Report(lender, seconds(40), false);
  EXPECT_FALSE(ManagerPeer::Return(*m, lender, warned));
  // The second tick is there for the warning: the warned flag carries over between calls, so the
  // log still holds one message.
  EXPECT_FALSE(ManagerPeer::Return(*m, lender, warned));
  EXPECT_TRUE(ManagerPeer::Read(*m, lender, [](Entry& e) { return e.due; }));
  EXPECT_EQ(Count("transcoding: a conversion stopped ahead finds no place on any card again, its player may wait"), 1u);
  m->Stop(newcomer);
  ASSERT_TRUE(ManagerPeer::Return(*m, lender, warned));
  EXPECT_FALSE(Parked(*m, lender));
  EXPECT_EQ(engine->specs.back().part->n, 1);
  m->Shutdown();
}

TEST_F(ReleaseTest, ALenderWhosePlaceDoesNotSufficeKeepsRunning) {
  auto engine = Cards(1000);
  auto m = MakeRelease(engine);
  const id::ID lender = id::New(), newcomer = id::New();
  Spec small = On("A", 0.2);
  small.memory = 100;
  ASSERT_TRUE(m->Start(Context(), lender, small));
  m->Report(lender, Duration{0}, false);
  RunOf(*m, lender)->pos = nanoseconds(minutes(5)).count();
  Spec big = On("A", 0.2);
  big.memory = 1200;  // more than the card holds, even alone
  Status st = m->Start(Context(), newcomer, big);
  EXPECT_TRUE(Is(st.error(), kErrChainFull));
  EXPECT_FALSE(ManagerPeer::Read(*m, lender, [](Entry& e) { return e.parked || e.released || e.lent; }));
  EXPECT_FALSE(RunOf(*m, lender)->abandoned);
  EXPECT_EQ(Count("transcoding: far ahead of its player"), 0u);
  m->Shutdown();
}

TEST_F(ReleaseTest, AnEndedPlaylistIsFinishedNotFailed) {
  auto engine = Cards();
  auto m = MakeRelease(engine);
  const id::ID s = id::New();
  ASSERT_TRUE(m->Start(Context(), s, On("A")));
  // The end mark is written into the playlist behind the manager's back, as if the run had
  // finished just before the release step. The step must then report the conversion as ended, with
  // nothing left to restart.
  std::ofstream(engine->folders.back() + "/index.m3u8", std::ios::app) << "#EXT-X-ENDLIST\n";
  m->Report(s, Duration{0}, false);
  ASSERT_TRUE(Ahead(*m, s, minutes(11)));
  std::optional<Info> info = m->Info(s);
  EXPECT_TRUE(info->ended);
  EXPECT_FALSE(info->failed);
  EXPECT_EQ(Count("could not be read"), 0u) << Log();
  EXPECT_EQ(engine->starts.load(), 1);
  m->Shutdown();
}

// Each death parks the conversion and sets a retry time: 2 s after the first, 4 s after the
// second. A run that lived 60 s resets the count, so the waits go 2, 4, 2, 4, and the next early
// death is the third in a row.
TEST_F(ReleaseTest, ARunThatDiesIsContinuedTwiceThenGivenUp) {
  auto engine = Cards();
  auto m = MakeRelease(engine);
  const id::ID s = id::New();
  ASSERT_TRUE(m->Start(Context(), s, On("A")));
  m->Report(s, Duration{0}, false);
  bool warned = false;
  struct Death {
    Duration wait;  // after the death, the retry comes this late
    Duration lived;
  };
  // The second run lives a minute: the count starts again.
  for (const Death& d : {Death{seconds(2), seconds(10)}, Death{seconds(4), seconds(10)}, Death{seconds(2), seconds(60)},
                         Death{seconds(4), seconds(1)}}) {
    const int starts = engine->starts.load();
    // The earlier count is the baseline, because the same message is logged again at each death.
    const size_t parks = Count("the card's place is given back");
    Advance(d.lived);
    RunOf(*m, s)->Finish(quillmere::Error::New("the card went away"));
    // The death is handled in the background. Moving the clock before the parking is logged could
    // make the retry time count from the later moment.
    ASSERT_TRUE(testing::Eventually([&] { return Count("the card's place is given back") > parks; })) << Log();
    // Stops one second short of the retry time, at 1 s of 2 or 3 s of 4, to show that a tick there
    // starts nothing.
    Advance(d.wait - seconds(1));
    EXPECT_FALSE(ManagerPeer::Return(*m, s, warned));
    EXPECT_EQ(engine->starts.load(), starts) << "not before the retry time";
    Advance(seconds(1));
    ASSERT_TRUE(ManagerPeer::Return(*m, s, warned));
    EXPECT_EQ(engine->starts.load(), starts + 1);
  }
  EXPECT_NE(Log().find(R"("tries":1,"lived":60000000000)"), std::string::npos) << Log();
  // A third death within a minute: the conversion ends with the run's error.
  Advance(seconds(5));
  RunOf(*m, s)->Finish(quillmere::Error::New("the card went away"));
  ASSERT_TRUE(testing::Eventually([&] { return m->Info(s)->ended; }));
  EXPECT_TRUE(m->Info(s)->failed);
  EXPECT_EQ(Count("it starts again from its last segment"), 4u);
  m->Shutdown();
}

TEST_F(ReleaseTest, ARestartThatFailsThreeTimesGivesUp) {
  auto engine = Cards();
  auto m = MakeRelease(engine);
  const id::ID s = id::New();
  ASSERT_TRUE(m->Start(Context(), s, On("A")));
  m->Report(s, Duration{0}, false);
  ASSERT_TRUE(Ahead(*m, s, minutes(11)));
  // Only restarts carry a part, so this refuses each attempt to go on and would let a first start
  // through.
  engine->refuse = [](const Spec& spec) { return spec.part.has_value(); };
  bool warned = false;
  EXPECT_FALSE(ManagerPeer::Return(*m, s, warned));
  Advance(seconds(2));
  EXPECT_FALSE(ManagerPeer::Return(*m, s, warned));
  Advance(seconds(4));
  // True means the return task has nothing more to do, which covers giving up as well as a
  // restart: the third refusal ends the conversion as failed while it stays parked.
  EXPECT_TRUE(ManagerPeer::Return(*m, s, warned));
  EXPECT_EQ(Count("transcoding: a conversion stopped ahead could not start again, it tries again"), 2u);
  // The closing quote in the pattern matters: without it the two "it tries again" messages would
  // be counted too.
  EXPECT_EQ(Count("transcoding: a conversion stopped ahead could not start again\""), 1u);
  EXPECT_TRUE(ManagerPeer::Read(*m, s, [](Entry& e) { return e.parked && e.failed; }));
  EXPECT_TRUE(m->Info(s)->failed);
  m->Shutdown();
}

// A parked conversion that is due holds its share against newcomers. No run occupies either card
// at that point, yet a request for B or A is refused, because the due conversion could return to
// either one.
TEST_F(ReleaseTest, ADueConversionFillsItsPool) {
  auto engine = Cards();
  auto m = MakeRelease(engine);
  const id::ID parked = id::New(), other = id::New();
  ASSERT_FALSE(m->StartFirst(Context(), parked, {On("A"), On("B")}).second);
  EXPECT_EQ(ManagerPeer::Read(*m, parked, [](Entry& e) { return e.alts.size(); }), 2u);
  m->Report(parked, Duration{0}, false);
  ASSERT_TRUE(Ahead(*m, parked, minutes(11)));
  // Sets the flag directly instead of moving the player near and letting a return tick find no
  // place.
  ManagerPeer::Read(*m, parked, [](Entry& e) { return e.due = true; });
  auto [i, err] = m->StartFirst(Context(), other, {On("B"), On("A")});
  EXPECT_TRUE(Is(err, kErrBusy)) << err.Message();
  EXPECT_NE(Log().find(R"("why":"parked_share")"), std::string::npos) << Log();
  m->Shutdown();
}

TEST_F(ReleaseTest, WithReleaseOffNothingParks) {
  auto engine = Cards();
  auto m = MakeRelease(engine);
  // Switched off before the start, since the entry's releasable flag is checked right after it.
  ManagerPeer::SetRelease(*m, false);
  const id::ID s = id::New();
  ASSERT_TRUE(m->Start(Context(), s, On("A")));
  EXPECT_FALSE(ManagerPeer::Read(*m, s, [](Entry& e) { return e.releasable; }));
  m->Shutdown();
}

TEST_F(ReleaseTest, TheFasterLenderOrTheOneFurtherAheadIsChosen) {
  struct Row {
    double first_speed, second_speed;
    int chosen;  // 0 or 1
  };
  // Speeds within 10%: the larger lead; a speed more than 10% above: the faster one.
  for (const Row& r : {Row{2.0, 1.9, 1}, Row{2.5, 1.9, 0}}) {
    auto engine = Cards();
    auto m = MakeRelease(engine);
    const id::ID lenders[2] = {id::New(), id::New()};
    const Duration leads[2] = {seconds(100), seconds(200)};
    const double speeds[2] = {r.first_speed, r.second_speed};
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(m->Start(Context(), lenders[i], On("A", 0.5)));
      m->Report(lenders[i], Duration{0}, false);
      RunOf(*m, lenders[i])->pos = nanoseconds(leads[i]).count();
      RunOf(*m, lenders[i])->speed = speeds[i];
    }
    // The two lenders fill the card with 0.5 + 0.5, so the third needs exactly one of them parked;
    // the other must keep running.
    ASSERT_TRUE(m->Start(Context(), id::New(), On("A", 0.5))) << r.first_speed;
    EXPECT_TRUE(Parked(*m, lenders[r.chosen])) << r.first_speed;
    EXPECT_FALSE(Parked(*m, lenders[1 - r.chosen])) << r.first_speed;
    m->Shutdown();
  }
}

// The same rules without chains: the limit of one encode comes from the manager's options, and the
// messages speak of "the card" instead of "any card".
TEST_F(ReleaseTest, OnTheManagersOwnCard) {
  auto engine = std::make_shared<FakeEngine>();  // the manager's own card: requests name no chain
  engine->hw.name = "card";
  engine->output = Output::kSegments;
  engine->segment_seconds = 200;
  auto m = Make(engine, {.max_encodes = 1, .watch_every = hours(1), .now = [this] { return Now(); }});
  const id::ID first = id::New(), second = id::New();
  ASSERT_TRUE(m->Start(Context(), first, On("")));
  EXPECT_TRUE(ManagerPeer::Read(*m, first, [](Entry& e) { return e.releasable; }));
  // The player never reported a position: it is where the session started, since then.
  ASSERT_TRUE(Ahead(*m, first, minutes(11)));
  ASSERT_TRUE(m->Start(Context(), second, On(""))) << "the parked conversion's place is free";
  bool warned = false;
  Advance(minutes(6) + seconds(1));  // 3:59 of lead left
  EXPECT_FALSE(ManagerPeer::Return(*m, first, warned)) << "the card is full";
  EXPECT_EQ(Count("finds no place on the card again"), 0u) << "not yet below half the threshold";
  // A due conversion counts the card as full for newcomers.
  EXPECT_TRUE(Is(m->Start(Context(), id::New(), On("")).error(), kErrBusy));
  // The player is now taken to be at 8:01, which leaves 1:59 of the kept ten minutes. That is
  // below 2:00, half the return limit, so the warning is due.
  Advance(minutes(2));
  EXPECT_FALSE(ManagerPeer::Return(*m, first, warned));
  EXPECT_EQ(Count("transcoding: a conversion stopped ahead finds no place on the card again, its player may wait"), 1u);
  m->Stop(second);
  ASSERT_TRUE(ManagerPeer::Return(*m, first, warned));
  EXPECT_EQ(engine->specs.back().part->n, 1);
  m->Shutdown();
}

}  // namespace
}  // namespace quillmere::transcoding
