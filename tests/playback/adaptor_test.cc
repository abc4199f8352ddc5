// Automatic quality: sequences of reports, each at a time after the session's start,
// against the advice given.
#include "playback/adaptor.h"

#include <gtest/gtest.h>

namespace quillmere::playback {
namespace {

// Seconds after a fixed session start, so T(25) is 25 s into the session whatever the real clock
// says.
Time T(int64_t s) { return FromUnixMilli(1'700'000'000'000 + s * 1000); }

// A report, when it arrives, and the advice it must bring; an empty want means that no advice may
// be given.
struct Step {
  int64_t at_s;
  Adaptor::Report report;
  std::optional<Advice> want;
};

// By default the buffer is unknown (-1) and the player has no limit (0). A step up needs a limit
// to raise, so those cases pass one.
Adaptor::Report Playing(int64_t playing, int64_t throughput, int64_t buffer = -1, bool buffering = false,
                        int64_t limit = 0, int64_t source = 10000000) {
  return {.playing_bps = playing, .source_bps = source, .limit_bps = limit, .active = true, .buffering = buffering,
          .throughput_bps = throughput, .buffer_ms = buffer};
}

TEST(AdaptorTest, SequencesOfReports) {
  // For the next rung, 8,000,000, a throughput of 15,000,000 is enough; the table shows that
  // 10,000,000 is not.
  const Adaptor::Report up_good = Playing(4000000, 15000000, 25000, false, 4000000);
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  // Many cases sit just on one side of a bound. With 19,999 ms of buffer at 40 s, the good time
  // starts again at 55, so 84 is 29 s and too early, and 85 is 30 s. For a 6,000,000 source, 1.8
  // times is 10,800,000: 10,700,000 fails and 11,000,000 passes, and the advice is then 0, which
  // means no limit.
  std::vector<Case> cases = {
      {"two stalls within 45 s, buffer unknown: down by stalls",
       {{25, Playing(8000000, 5000000, -1, true), {}},
        {40, Playing(8000000, 5000000, -1, true), Advice{2000000, "down", "stalls", 5000000}}}},
      {"low throughput with a short buffer",
       {{25, Playing(8000000, 5000000, 5000), Advice{2000000, "down", "throughput_low", 5000000}}}},
      {"a short buffer but enough throughput", {{25, Playing(8000000, 9000000, 5000), {}}}},
      {"stalls 46 s apart do not add up",
       {{25, Playing(8000000, 5000000, -1, true), {}}, {71, Playing(8000000, 5000000, -1, true), {}}}},
      {"stalls within the quiet time are not counted",
       {{5, Playing(8000000, 5000000, -1, true), {}}, {25, Playing(8000000, 5000000, -1, true), {}}}},
      {"below the lowest rung: nothing", {{25, Playing(1200000, 1000000, 5000), {}}}},
      {"no throughput known and low stalls: the first rung below",
       {{25, Playing(8000000, 0, -1, true), {}}, {30, Playing(8000000, 0, -1, true), Advice{4000000, "down", "stalls", 0}}}},
      {"a pending advice silences the key",
       {{25, Playing(8000000, 5000000, 5000), Advice{2000000, "down", "throughput_low", 5000000}},
        {100, Playing(8000000, 5000000, 5000), {}}}},
      {"paused reports never count",
       {{25, {.playing_bps = 8000000, .active = false, .buffering = true, .throughput_bps = 1}, {}},
        {30, Playing(8000000, 5000000, -1, true), {}}}},
      {"not enough throughput to step up", {{25, Playing(4000000, 10000000, 25000, false, 4000000), {}}}},
      {"step up after 30 s of good conditions and 60 s since the start",
       {{25, up_good, {}}, {40, up_good, {}}, {55, up_good, {}}, {59, up_good, {}},
        {60, up_good, Advice{8000000, "up", "throughput_high", 15000000}}}},
      {"a short buffer restarts the count",
       {{25, up_good, {}}, {40, Playing(4000000, 15000000, 19999, false, 4000000), {}}, {55, up_good, {}},
        {84, up_good, {}}, {85, up_good, Advice{8000000, "up", "throughput_high", 15000000}}}},
      {"up to the source lifts the limit",
       {{25, Playing(4000000, 11000000, 25000, false, 4000000, 6000000), {}},
        {60, Playing(4000000, 11000000, 25000, false, 4000000, 6000000), Advice{0, "up", "throughput_high", 11000000}}}},
      {"up to the source needs 1.8 times it",
       {{25, Playing(4000000, 10700000, 25000, false, 4000000, 6000000), {}},
        {60, Playing(4000000, 10700000, 25000, false, 4000000, 6000000), {}}}},
      {"near the source: no step up", {{25, Playing(9000000, 50000000, 25000, false, 9000000, 10000000), {}}}},
      {"no limit of the player: no step up", {{25, Playing(4000000, 50000000, 25000), {}}, {60, Playing(4000000, 50000000, 25000), {}}}},
  };
  for (const Case& c : cases) {
    // Each case gets its own adaptor and key, because Observe remembers earlier stalls, good time
    // and pending advice; the steps must run in time order.
    Adaptor a;
    Adaptor::Key k{id::New(), id::New(), id::New()};
    // A first start has no pending advice to hand back.
    EXPECT_FALSE(a.Started(T(0), k));
    for (const Step& s : c.steps) {
      EXPECT_EQ(a.Observe(T(s.at_s), k, s.report), s.want) << c.name << " at " << s.at_s << " s";
    }
  }
}

// A step down within 120 s of a step up doubles the wait before the next step up; the next
// start takes the pending advice.
TEST(AdaptorTest, FailedStepsUpWaitLonger) {
  // One adaptor and one key run through the whole sequence, since the longer wait depends on the
  // order of the up, the start and the down.
  Adaptor a;
  Adaptor::Key k{id::New(), id::New(), id::New()};
  (void)a.Started(T(0), k);
  const Adaptor::Report good = Playing(4000000, 15000000, 25000, false, 4000000);
  ASSERT_FALSE(a.Observe(T(25), k, good));
  ASSERT_TRUE(a.Observe(T(60), k, good));  // up at 60
  // Started returns the pending advice and clears it; without this call the key would stay silent
  // and the report at 90 would bring nothing.
  std::optional<AdaptNote> note = a.Started(T(61), k);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->direction, "up");
  EXPECT_EQ(note->to_bps, 8000000);
  // Down at 90, within 120 s of the step up: one failure.
  ASSERT_TRUE(a.Observe(T(90), k, Playing(8000000, 5000000, 5000)));
  (void)a.Started(T(91), k);
  // Good again from 120: 30 s are enough, but the wait since the change (91) is 120 s.
  const Adaptor::Report good2 = Playing(4000000, 15000000, 25000, false, 4000000);
  EXPECT_FALSE(a.Observe(T(120), k, good2));
  // By now conditions have been good for 40 s, so only the doubled wait holds the step back.
  EXPECT_FALSE(a.Observe(T(160), k, good2));
  // 210 is 119 s after the change at 91, one second short; the next report, at 211, completes the
  // 120 s.
  EXPECT_FALSE(a.Observe(T(210), k, good2));
  EXPECT_TRUE(a.Observe(T(211), k, good2));
}

}  // namespace
}  // namespace quillmere::playback
