// The conversion manager over fake engines (runs the test steers: output written or not,
// positions, pauses, failures) and fake chains; the real engine's runs are in
// manager_engine_test.cc.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/logging/logger.h"
#include "testing/eventually.h"
#include "testing/tempdir.h"
#include "transcoding/entry.h"
#include "transcoding/manager.h"
#include "manager_fakes.h"

namespace quillmere::transcoding {
namespace {

namespace fs = std::filesystem;

// Exercises the conversion manager through its public calls and checks what it leaves behind:
// session state, served paths, folders on disk and log lines. A typical test prepares a fake
// engine, builds the manager over it, starts a session and then steers the run's position or end.
// Effects of background work are awaited with Eventually, while a check that nothing happens has
// to sleep for a fixed time. Short watch intervals keep both quick. The later ChainsTest cases add
// two cards and a processor to cover placement, lending and waking.
TEST_F(ManagerTest, LeftoverSessionFoldersAreRemovedAtConstruction) {
  const std::string dir = tmp_.Join("conv");
  // A session folder is a lower-case id holding numbered generations; it is removed with its
  // contents.
  fs::create_directories(dir + "/0190c3f2-8a4b-7c3d-9e2f-0123456789ab/1");
  std::ofstream(dir + "/0190c3f2-8a4b-7c3d-9e2f-0123456789ab/1/seg00000.m4s") << "x";
  fs::create_directories(dir + "/keep-me");
  // The same id in capitals is not the spelling the manager writes, so it must be kept like a
  // foreign folder.
  fs::create_directories(dir + "/0190C3F2-8A4B-7C3D-9E2F-0123456789AB");
  auto m = Make(std::make_shared<FakeEngine>());
  EXPECT_FALSE(fs::exists(dir + "/0190c3f2-8a4b-7c3d-9e2f-0123456789ab"));
  EXPECT_TRUE(fs::exists(dir + "/keep-me"));
  EXPECT_TRUE(fs::exists(dir + "/0190C3F2-8A4B-7C3D-9E2F-0123456789AB")) << "not a name the manager gives";
  // Two lines: one for keep-me and one for the capitals. The removed session folder is not
  // reported.
  EXPECT_EQ(Count("transcoding: unknown entry left in the conversion folder"), 2u);
}

TEST_F(ManagerTest, DetectionIsAwaitedAndLogged) {
  auto engine = std::make_shared<FakeEngine>();
  auto [gate, open] = WithCancel(Context());
  // Set before Make because detection reads it. Make returns while the gate is still closed, so
  // detection must not hold up construction.
  engine->self_test_gate = gate;
  engine->self_test_fails = true;
  engine->hw.max_height = 1080;
  engine->hw.software_encode = 62208000;  // 1080p at 30 frames per second
  engine->hw.software_encode_faster = {93312000, 0};
  engine->hw.software_decode = {{"h264", 1.5e8}};
  auto m = Make(engine);
  // A start whose context ends while detection runs leaves nothing.
  auto [ctx, cancel] = WithTimeout(Context(), milliseconds(50));
  const id::ID s = id::New();
  Status st = m->Start(ctx, s, Encode());
  ASSERT_FALSE(st);
  // The gate is still closed, so only the 50 ms limit can end this start, and its error has to
  // reach the caller unchanged.
  EXPECT_TRUE(Is(st.error(), kDeadlineExceeded));
  EXPECT_TRUE(m->Active().empty());
  EXPECT_EQ(m->HybridState(), std::make_pair(false, false));
  open();
  EXPECT_FALSE(m->CanEncodeVideo()) << "the self-test failed and no card was found";
  // The conversion folder is open to its owner alone.
  EXPECT_EQ(fs::status(tmp_.Join("conv")).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(m->Hardware().max_height, 1080);
  // Read once without polling, so the calls above must have waited until detection had written its
  // lines.
  const std::string log = Log();
  EXPECT_NE(log.find("transcoding: video encoding unavailable: files needing it will be refused"), std::string::npos);
  // Speeds are logged in millions of pixels per second: 62208000 becomes 62.2, 93312000 becomes
  // 93.3 and 1.5e8 becomes 150. Decoders the engine did not list show 0.
  EXPECT_NE(log.find(R"("msg":"transcoding: software encoder timed","max_height":1080,"encode_mpx_s":62.2,)"
                     R"("encode_faster1_mpx_s":93.3,"encode_faster2_mpx_s":0,"decode_h264_mpx_s":150,)"
                     R"("decode_hevc_mpx_s":0,"decode_hevc8_mpx_s":0,"scale_mpx_s":0,"tone_mpx_s":0)"),
            std::string::npos)
      << log;
  // The engine's hardware bears no name, so no card line may appear.
  EXPECT_EQ(log.find("transcoding: hardware chain"), std::string::npos);
}

// A start succeeds only once output exists. Whether the limit passes or the run exits early, the
// caller gets kErrNotStarted and nothing of the session stays.
TEST_F(ManagerTest, FirstOutputWaits) {
  struct Row {
    const char* name;
    Output output;
    bool encode;
  };
  for (const Row& row : {Row{"nothing written, copied video", Output::kNothing, false},
                         Row{"nothing written, encoded video", Output::kNothing, true},
                         Row{"a clean exit before any output", Output::kExitAtOnce, true}}) {
    auto engine = std::make_shared<FakeEngine>();
    engine->output = row.output;
    // A clean exit must answer at once, long before its limit.
    Options o{.first_output = row.output == Output::kExitAtOnce ? minutes(10) : milliseconds(100)};
    auto m = Make(engine, o);
    const id::ID s = id::New();
    Status st = m->Start(Context(), s, row.encode ? Encode() : Copy());
    ASSERT_FALSE(st) << row.name;
    EXPECT_TRUE(Is(st.error(), kErrNotStarted)) << row.name << ": " << st.error().Message();
    // A silent run must be stopped by the manager. One that exited by itself needs no stop, so
    // zero is accepted there.
    EXPECT_GE(engine->LastRun()->stops.load(), row.output == Output::kExitAtOnce ? 0 : 1) << row.name;
    EXPECT_TRUE(m->Active().empty()) << row.name;
    EXPECT_FALSE(fs::exists(tmp_.Join("conv/" + s.String()))) << row.name;
  }
}

// The end of a run is noticed by a background watch, so the test waits for the log line before it
// reads the ended and failed flags.
TEST_F(ManagerTest, AFailedRunIsReportedAndTheErrorLogged) {
  auto engine = std::make_shared<FakeEngine>();
  auto m = Make(engine, {.watch_every = milliseconds(10)});
  const id::ID s = id::New();
  ASSERT_TRUE(m->Start(Context(), s, Copy()));
  engine->LastRun()->pos = nanoseconds(seconds(12)).count();
  std::optional<Info> info = m->Info(s);
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->ended);
  EXPECT_EQ(info->produced, seconds(12));
  EXPECT_EQ(info->speed, 1.5);
  engine->LastRun()->Finish(kErrConversionFailed);
  ASSERT_TRUE(testing::Eventually([&] { return Count("transcoding: the run ended with an error") == 1; }));
  info = m->Info(s);
  EXPECT_TRUE(info->ended && info->failed);
  EXPECT_EQ(m->Active().size(), 1u) << "the session keeps its ended conversion";
  EXPECT_FALSE(m->Info(id::New()));
}

// A second Start for a session replaces its run. The generation number names the folder, and File
// looks only in the newest one.
TEST_F(ManagerTest, ASeekMakesTheNextGenerationAndServesOnlyIt) {
  auto engine = std::make_shared<FakeEngine>();
  auto m = Make(engine);
  const id::ID s = id::New();
  ASSERT_TRUE(m->Start(Context(), s, Copy()));
  auto first = engine->LastRun();
  const std::string g1 = tmp_.Join("conv/" + s.String() + "/1");
  EXPECT_EQ(m->File(s, "seg00000.m4s").value(), g1 + "/seg00000.m4s");
  Spec seek = Copy();
  seek.seek = seconds(300);
  ASSERT_TRUE(m->Start(Context(), s, seek));
  // A replaced run is abandoned rather than merely stopped.
  EXPECT_TRUE(first->abandoned);
  const std::string g2 = tmp_.Join("conv/" + s.String() + "/2");
  EXPECT_EQ(engine->folders.back(), g2);
  // The old generation is removed in the background, hence the polling. After Stop below the
  // folder is checked at once, because Stop has to return with it gone.
  EXPECT_TRUE(testing::Eventually([&] { return !fs::exists(g1); }));
  EXPECT_EQ(m->File(s, "index.m3u8").value(), g2 + "/index.m3u8");
  EXPECT_EQ(m->Info(s)->offset, seconds(300));
  m->Stop(s);
  EXPECT_FALSE(fs::exists(tmp_.Join("conv/" + s.String())));
  EXPECT_FALSE(m->File(s, "index.m3u8"));
  m->Stop(s);  // a session without entry: nothing to do
}

TEST_F(ManagerTest, ALateRemovalNeverTakesANewerRunsFolder) {
  auto engine = std::make_shared<FakeEngine>();
  std::atomic<int64_t> free{int64_t{10} << 30};
  // The callback refers to the local counter, which is declared before the manager so that it
  // outlives it.
  auto m = Make(engine, {.free = [&](const std::string&) { return std::make_pair(free.load(), true); }});
  const id::ID s = id::New();
  ASSERT_TRUE(m->Start(Context(), s, Copy()));
  auto slow = engine->LastRun();
  // With sticky set, a stop is counted but the run does not end, which keeps the removal of folder
  // 1 waiting.
  slow->sticky = true;  // the first run takes its time to exit
  free = 1;
  // Too little space refuses the start after the session's earlier run has been dropped, so the
  // next start begins with no entry to number from.
  ASSERT_TRUE(Is(m->Start(Context(), s, Copy()).error(), kErrNoSpace));
  free = int64_t{10} << 30;
  ASSERT_TRUE(m->Start(Context(), s, Copy()));  // the session starts again
  const std::string now = engine->folders.back();
  // Reusing number 1 would let the pending removal delete the new run's files.
  EXPECT_EQ(now, tmp_.Join("conv/" + s.String() + "/2")) << "numbered above the generation still being removed";
  slow->Finish(quillmere::Error());  // its folder's removal goes ahead now
  // Gives the late removal time to run; there is no event to wait for, since the check is that
  // generation 2 survives.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(m->File(s, "index.m3u8").value_or("gone"), now + "/index.m3u8");
  m->Shutdown();
  EXPECT_FALSE(fs::exists(tmp_.Join("conv/" + s.String())));
}

TEST_F(ManagerTest, ServedNames) {
  auto engine = std::make_shared<FakeEngine>();
  auto m = Make(engine);
  const id::ID s = id::New();
  ASSERT_TRUE(m->Start(Context(), s, Copy()));
  const std::string g = tmp_.Join("conv/" + s.String() + "/1/");
  // These files exist, so a refusal below comes from the name rule and not from a missing file. An
  // init number may have one to three digits and a segment number one to six; init1234.mp4 and
  // seg1234567.m4s are each one digit too long.
  for (const char* name : {"init1.mp4", "init123.mp4", "seg1.m4s", "seg123456.m4s", "part1.m3u8", "init1234.mp4",
                           "seg1234567.m4s"}) {
    std::ofstream(g + name) << "x";
  }
  fs::create_directories(g + "sub");
  std::ofstream(g + "sub/seg00001.m4s") << "x";
  for (const char* name : {"index.m3u8", "init.mp4", "init1.mp4", "init123.mp4", "seg1.m4s", "seg123456.m4s"}) {
    EXPECT_EQ(m->File(s, name).value_or("refused"), g + name) << name;
  }
  // The explicit length of 12 keeps the zero byte and the x behind it. Built from a plain C
  // string, the name would end at index.m3u8 and be served.
  for (const std::string& name : std::vector<std::string>{"part1.m3u8", "init1234.mp4", "seg1234567.m4s", "sub/seg00001.m4s", "../1/index.m3u8", "index.m3u8\n",
        "index.m3u8/", "seg.m4s", "", "seg00009.m4s" /* does not exist */, std::string("index.m3u8\0x", 12)}) {
    EXPECT_FALSE(m->File(s, name)) << name;
  }
}

// The lead is the run's position minus the player's. Pausing and resuming have separate limits, so
// a lead between them changes nothing and the run does not flip back and forth.
TEST_F(ManagerTest, ARunFarAheadIsPausedAndResumed) {
  auto engine = std::make_shared<FakeEngine>();
  auto m = Make(engine, {.watch_every = milliseconds(5)});
  const id::ID s = id::New();
  ASSERT_TRUE(m->Start(Context(), s, Copy()));
  auto run = engine->LastRun();
  m->Report(s, seconds(0), false);  // the player stands still at 0
  run->pos = nanoseconds(seconds(45)).count();
  // About ten watch ticks, enough for a wrong pause to show.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(run->pauses.load(), 0) << "45 s ahead: nothing changes";
  run->pos = nanoseconds(seconds(61)).count();
  ASSERT_TRUE(testing::Eventually([&] { return run->paused.load(); }));
  // 61 - 25 leaves 36 s, below the pause limit but still above the one for resuming.
  m->Report(s, seconds(25), false);  // 36 s ahead: still paused
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_TRUE(run->paused.load());
  // 61 - 32 leaves 29 s, near enough to resume.
  m->Report(s, seconds(32), false);  // 29 s ahead
  ASSERT_TRUE(testing::Eventually([&] { return !run->paused.load(); }));
  EXPECT_EQ(run->pauses.load(), 1);
  EXPECT_EQ(run->resumes.load(), 1);
  // Holding a run back must not be done by stopping it.
  EXPECT_EQ(run->stops.load(), 0);
}

// Both positions stand still. The first run is 100 s ahead of its player and gets paused, which
// exempts it; the second stays at 0 and runs into the 100 ms stall limit.
TEST_F(ManagerTest, APausedRunIsNeverStoppedForLackOfProgressButAStalledOneIs) {
  auto engine = std::make_shared<FakeEngine>();
  auto m = Make(engine, {.stall_after = milliseconds(100), .watch_every = milliseconds(5)});
  const id::ID paused = id::New(), stalled = id::New();
  ASSERT_TRUE(m->Start(Context(), paused, Copy()));
  auto p = engine->LastRun();
  p->pos = nanoseconds(seconds(100)).count();
  m->Report(paused, seconds(0), false);
  // Started second, so by the time this one is stopped the paused run has stood still for longer.
  ASSERT_TRUE(m->Start(Context(), stalled, Copy()));
  auto st = engine->LastRun();
  ASSERT_TRUE(testing::Eventually([&] { return Count("transcoding: no progress, stopping the run") == 1; }));
  EXPECT_TRUE(st->Done().Done());
  EXPECT_FALSE(p->Done().Done());
  EXPECT_TRUE(p->paused.load());
}

TEST_F(ManagerTest, DiskAndSizeLimits) {
  {  // Free space below MinFree at start: the previous generation is gone too.
    auto engine = std::make_shared<FakeEngine>();
    std::atomic<int64_t> free{int64_t{10} << 30};
    auto m = Make(engine, {.watch_every = milliseconds(5),
                           .free = [&](const std::string&) { return std::make_pair(free.load(), true); }});
    const id::ID s = id::New();
    ASSERT_TRUE(m->Start(Context(), s, Copy()));
    // One byte short of 2 GiB, 2147483647, is already too little.
    free = (int64_t{2} << 30) - 1;
    Status st = m->Start(Context(), s, Copy());
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), kErrNoSpace));
    EXPECT_TRUE(m->Active().empty());
    // The refused start had ended the earlier run before it failed.
    EXPECT_TRUE(engine->runs.front()->Done().Done());
    EXPECT_TRUE(testing::Eventually([&] { return !fs::exists(tmp_.Join("conv/" + s.String())); }));
    // While a run goes on: stopped, capped.
    free = int64_t{10} << 30;
    ASSERT_TRUE(m->Start(Context(), s, Copy()));
    // Now the space vanishes under a running conversion, so the watch has to stop it. The session
    // stays, marked as capped.
    free = 1;
    ASSERT_TRUE(testing::Eventually([&] { return m->Info(s) && m->Info(s)->ended; }));
    EXPECT_TRUE(m->Info(s)->capped);
    EXPECT_EQ(Count("transcoding: disk nearly full, stopping the run"), 1u);
  }
  {  // A folder above MaxRunBytes.
    auto engine = std::make_shared<FakeEngine>();
    // The fake's own three files hold 10 bytes, far below 4096, so the run goes on until the test
    // adds more.
    auto m = Make(engine, {.max_run_bytes = 4096, .watch_every = milliseconds(5)});
    const id::ID s = id::New();
    ASSERT_TRUE(m->Start(Context(), s, Copy()));
    std::this_thread::sleep_for(milliseconds(30));
    EXPECT_FALSE(m->Info(s)->ended);
    // The large file lies in a subfolder, so the size must be summed over the whole tree: 10 +
    // 4096 bytes pass the budget.
    fs::create_directories(engine->folders.back() + "/deep");
    std::ofstream(engine->folders.back() + "/deep/seg00001.m4s") << std::string(4096, 'x');
    ASSERT_TRUE(testing::Eventually([&] { return m->Info(s)->ended; }));
    EXPECT_TRUE(m->Info(s)->capped);
    EXPECT_EQ(Count("transcoding: run reached its size budget"), 1u);
  }
}

TEST_F(ManagerTest, TheProcessorShareAndTheFasterSecondEncode) {
  auto engine = std::make_shared<FakeEngine>();
  // A run cap of 100 is meant to stay out of the way, so that the processor's share is what
  // refuses an encode.
  auto m = Make(engine, {.max_runs = 100});
  const int share = ProcessorShare();
  std::vector<id::ID> sessions;
  for (int i = 0; i < share; ++i) {
    sessions.push_back(id::New());
    ASSERT_TRUE(m->Start(Context(), sessions.back(), Encode()));
  }
  Status st = m->Start(Context(), id::New(), Encode());
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrBusy));
  // The first encode has the processor to itself and keeps the normal setting. The second joins a
  // running one and is asked for one step faster.
  EXPECT_EQ(engine->specs.front().encode->faster, 0);
  // With a share of one there is no second encode to look at.
  if (share > 1) {
    EXPECT_EQ(engine->specs[1].encode->faster, 1);
  }
  // A copied video passes no encode test; a seek in a full session is not refused.
  ASSERT_TRUE(m->Start(Context(), id::New(), Copy()));
  // The session's own encode is being replaced, so it must not count against it.
  ASSERT_TRUE(m->Start(Context(), sessions.front(), Encode()));
  // An ended conversion gives its place back.
  m->Stop(sessions.front());
  ASSERT_TRUE(m->Start(Context(), id::New(), Encode()));
}

// At the cap a new session is refused, but a restart of a known one takes the place it already
// holds.
TEST_F(ManagerTest, TheRunCapCountsNewSessionsOnly) {
  auto engine = std::make_shared<FakeEngine>();
  auto m = Make(engine, {.max_runs = 2});
  const id::ID a = id::New(), b = id::New();
  ASSERT_TRUE(m->Start(Context(), a, Copy()));
  ASSERT_TRUE(m->Start(Context(), b, Copy()));
  Status st = m->Start(Context(), id::New(), Copy());
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrBusy));
  EXPECT_TRUE(m->Start(Context(), a, Copy()));
}

TEST_F(ManagerTest, AStartRacingStopIsStopped) {
  {  // Stopped while the engine starts.
    auto engine = std::make_shared<FakeEngine>();
    auto [gate, open] = WithCancel(Context());
    engine->start_gate = gate;
    auto m = Make(engine);
    const id::ID s = id::New();
    Status st;
    std::thread starter([&] { st = m->Start(Context(), s, Copy()); });
    // The count rises before the engine waits at its gate, so Stop below arrives in the middle of
    // the start.
    ASSERT_TRUE(testing::Eventually([&] { return engine->starts.load() == 1; }));
    // The gate opens only after this call, so Stop must not wait for the engine to return.
    m->Stop(s);
    open();
    // The other thread writes st, so it must be joined before st is read.
    starter.join();
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), kErrStopped)) << st.error().Message();
    // The run came into being after Stop, so the starting thread itself has to end it instead of
    // leaving it without an owner.
    EXPECT_TRUE(engine->LastRun()->Done().Done()) << "the run it had started is stopped";
    EXPECT_TRUE(m->Active().empty());
  }
  {  // Stopped while waiting for the first output.
    auto engine = std::make_shared<FakeEngine>();
    engine->output = Output::kNothing;
    auto m = Make(engine);
    const id::ID s = id::New();
    Status st;
    std::thread starter([&] { st = m->Start(Context(), s, Copy()); });
    // A run is listed once the engine is done with its output, so Stop now meets a start that is
    // waiting for files that never come.
    ASSERT_TRUE(testing::Eventually([&] { return engine->LastRun() != nullptr; }));
    m->Stop(s);
    starter.join();
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), kErrStopped)) << st.error().Message();
    EXPECT_FALSE(fs::exists(tmp_.Join("conv/" + s.String())));
  }
}

TEST_F(ManagerTest, ShutdownStopsEverySessionAndJoinsItsTasks) {
  auto engine = std::make_shared<FakeEngine>();
  auto m = Make(engine);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(m->Start(Context(), id::New(), Copy()));
  // The checks that follow do not poll: runs, entries and folders must be gone when Shutdown
  // returns.
  m->Shutdown();
  for (const auto& r : engine->runs) EXPECT_TRUE(r->Done().Done());
  EXPECT_TRUE(m->Active().empty());
  // The session folders go, but the conversion folder itself stays.
  EXPECT_TRUE(fs::is_empty(tmp_.Join("conv")));
  // A repeated call must be harmless.
  m->Shutdown();
}

class ChainsTest : public ManagerTest {
 protected:
  // Each card takes a single encode, so one start fills it. HEVC encoding is A's alone, which
  // makes it A's exclusive ability. The engine's own hardware is A's, so the manager treats A as
  // its own card.
  std::shared_ptr<FakeChainEngine> TwoCards() {
    auto engine = std::make_shared<FakeChainEngine>();
    Chain proc;
    proc.kind = "processor";
    proc.label = "processor";
    Chain a, b;
    a.hardware.name = "A";
    a.hardware.max_encodes = 1;
    a.hardware.encodes_hevc = true;
    a.kind = "nvidia";
    b.hardware.name = "B";
    b.hardware.max_encodes = 1;
    b.kind = "vaapi";
    b.integrated = true;
    engine->chains = {a, b, proc};
    engine->hw = a.hardware;
    return engine;
  }
  // Asks for an encode on one chain with a load of 0.4, decoding in hardware on a card but not on
  // the processor.
  static Spec On(const std::string& chain) {
    Spec s = Encode();
    s.chain = chain;
    s.load = 0.4;
    s.encode->hw_decode = chain != "processor";
    return s;
  }
};

TEST_F(ChainsTest, StartFirstLendsBeforeFallingBack) {
  auto engine = TwoCards();
  auto m = Make(engine);
  EXPECT_TRUE(m->CanEncodeVideo());
  EXPECT_EQ(Count("transcoding: chain found"), 2u) << "the processor is not a card chain";
  EXPECT_NE(Log().find(R"("name":"A","label":"","driver":"","integrated":false,"max_encodes":1,"capacity":0,)"
                       R"("memory_budget_mb":0,"abilities":"encode_hevc,encode_hevc_any_rate",)"
                       R"("exclusives":"encode_hevc,encode_hevc_any_rate")"),
            std::string::npos)
      << Log();
  EXPECT_EQ(Count("transcoding: hardware chain"), 1u);
  // "processor" before it was timed, or a chain no card bears.
  EXPECT_TRUE(Is(m->StartFirst(Context(), id::New(), {On("processor")}).second, kErrBusy));
  EXPECT_TRUE(Is(m->Start(Context(), id::New(), On("C")).error(), kErrChainFull));
  // An empty list of choices gives index -1 and kErrBusy, not a success.
  auto [none, busy] = m->StartFirst(Context(), id::New(), {});
  EXPECT_EQ(none, -1);
  EXPECT_TRUE(Is(busy, kErrBusy));

  transcoding::Placement p = DefaultPlacement();
  p.all_cards = true;
  p.max_encodes = {{"A", 1}, {"B", 1}};
  m->SetPlacement(p);
  // The processor is timed in the background after the placement is set and joins the two cards as
  // the third chain.
  ASSERT_TRUE(testing::Eventually([&] { return m->Chains().size() == 3; }));
  EXPECT_EQ(Count("transcoding: processor timed as a chain"), 1u);

  // This start and the next fill both cards, so the following request cannot be placed on either
  // at first try.
  ASSERT_TRUE(m->Start(Context(), id::New(), On("A")));
  ASSERT_TRUE(m->Start(Context(), id::New(), On("B")));
  // Earlier refusals are counted first, so only those caused by the next call are judged.
  const size_t refused = Count("transcoding: chain refused");
  auto [index, err] = m->StartFirst(Context(), id::New(), {On("A"), On("B"), On("processor")});
  EXPECT_EQ(index, 2);
  EXPECT_FALSE(err) << err.Message();
  const std::string log = Log();
  std::vector<std::string> order;
  for (size_t at = log.find(R"("msg":"transcoding: chain refused","chain":")"); at != std::string::npos;
       at = log.find(R"("msg":"transcoding: chain refused","chain":")", at + 1)) {
    // The searched text is 44 characters long, so this picks the first letter of the chain's name.
    order.push_back(log.substr(at + 44, 1));
  }
  // Two cards tried in two rounds give four new refusals.
  ASSERT_EQ(order.size(), refused + 4);
  EXPECT_EQ(std::vector<std::string>(order.end() - 4, order.end()), (std::vector<std::string>{"A", "B", "A", "B"}))
      << "both cards, then both again allowed to borrow, before the processor";
  EXPECT_NE(log.find(R"("why":"conversions")"), std::string::npos);

  // The view: one row per card, the processor last with its share.
  std::vector<ChainState> view = m->Chains();
  ASSERT_EQ(view.size(), 3u);
  EXPECT_EQ(view[0].chain.hardware.name, "A");
  EXPECT_EQ(view[0].runs, 1);
  // A has no capacity set, so its room is unbounded even with a run of load 0.4 on it.
  EXPECT_TRUE(std::isinf(view[0].room));
  EXPECT_EQ(view[0].exclusives, (std::vector<std::string>{"encode_hevc", "encode_hevc_any_rate"}));
  EXPECT_TRUE(view[0].awake);
  EXPECT_TRUE(view[1].awake) << "integrated";
  EXPECT_EQ(view[2].chain.kind, "processor");
  EXPECT_EQ(view[2].runs, 1);
  EXPECT_EQ(view[2].max_runs, ProcessorShare());

  // A disabled card keeps its row in the view, switched off and without exclusive abilities.
  p.disabled = {"B"};
  m->SetPlacement(p);
  view = m->Chains();
  EXPECT_FALSE(view[1].enabled);
  EXPECT_TRUE(view[1].exclusives.empty());
  EXPECT_EQ(m->Placement().disabled, std::vector<std::string>{"B"});
}

TEST_F(ChainsTest, WakingACardOnceInFiveSeconds) {
  auto engine = TwoCards();
  auto m = Make(engine);
  // Waits for detection, so the cards are known before they are woken by name.
  ASSERT_TRUE(m->CanEncodeVideo());
  m->WakeChain("A");
  m->WakeChain("A");
  m->WakeChain("B");  // integrated: never
  m->WakeChain("C");
  // The two named calls for A above count as one wake. This one keeps separate time, so it wakes A
  // again, and its own repeat is dropped.
  m->Wake();  // the manager's own card is A, woken through its own clock
  m->Wake();
  // Joins the manager's tasks, so the list of woken cards is complete when it is read.
  m->Shutdown();
  EXPECT_EQ(engine->woken, (std::vector<std::string>{"A", "A"}));
}

}  // namespace
}  // namespace quillmere::transcoding
