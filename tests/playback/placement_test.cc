// Placement of conversions on chains: candidates of fake chains for an HEVC film that a
// browser cannot play, their order and their reasons.
#include "playback/placement.h"

#include <gtest/gtest.h>

namespace quillmere::playback {
namespace {

// Small factories build a film, a client request and hardware chains, and a table of cases runs
// Place over them and compares the candidates as flat rows, order included. Two further tests skip
// Place and hand-build a plan: one changes it step by step and watches its grade, the other turns
// it into a transcoding spec. The factories set only what the cases vary or rely on, so a changed
// default here can shift the expected rows of many cases at once.
Stream HEVC(int w = 1920, int h = 1080) {
  return Stream{.index = 0, .kind = "video", .codec = "hevc", .profile = "Main", .level = 120, .width = w,
                .height = h, .frame_rate = "24/1", .bit_depth = 8, .pix_fmt = "yuv420p", .hdr = "none",
                .is_default = true};
}
Stream AAC() {
  return Stream{.index = 1, .kind = "audio", .codec = "aac", .channels = 2, .sample_rate = 48000, .is_default = true};
}

// Transcoding, video encoding and experimental support are all allowed here, so the cases differ
// only in their streams, chains and placement settings.
DecideInput Input(std::vector<Stream> streams = {HEVC(), AAC()}) {
  return DecideInput{.container = "matroska",
                     .bit_rate = 5000000,
                     .streams = std::move(streams),
                     .client = {.profile = "web-chromium"},
                     .allow_experimental = true,
                     .can_transcode = true,
                     .can_encode_video = true};
}

// With decodes false the decode callback stays unset. The reserve case uses such a card as the
// lesser rival of one that can decode.
transcoding::ChainState Card(std::string name, bool integrated = false, bool decodes = true) {
  transcoding::ChainState c;
  c.chain.kind = "vaapi";
  c.chain.label = "card " + name;
  c.chain.integrated = integrated;
  c.chain.hardware.name = name;
  c.chain.hardware.encoder = "h264_vaapi";
  if (decodes) c.chain.hardware.decodes = [](const transcoding::Source&) { return true; };
  c.enabled = true;
  c.room = 4;
  c.max_runs = 8;
  c.awake = true;
  return c;
}

// A single rate drives every speed: the default 2e9 gives faster encodes of 4e9 and 8e9, and 8e9
// for decoding and scaling. Passing 1e6 therefore slows encoding and decoding together, which both
// "too slow" cases rely on.
transcoding::ChainState Processor(double rate = 2e9) {
  transcoding::ChainState c;
  c.chain.kind = "processor";
  c.chain.label = "processeur";
  c.chain.hardware.encoder = "libx264";
  c.chain.hardware.software_encode = rate;
  c.chain.hardware.software_encode_faster = {rate * 2, rate * 4};
  c.chain.hardware.software_decode = {{"hevc", rate * 4}, {"h264", rate * 4}};
  c.chain.hardware.software_scale = rate * 4;
  c.enabled = true;
  c.room = 3;
  c.max_runs = 3;
  return c;
}

// The defaults let an expected row name just chain and reason: {"a", "only_chain"} also demands
// tier 0 and no hybrid, because the defaulted comparison covers all four fields.
struct Row {
  std::string chain, reason;
  int tier = 0;
  bool hybrid = false;
  bool operator==(const Row&) const = default;
};
// GoogleTest finds this operator through the namespace of Row and prints a failed row readably,
// for example a/cards_full_hybrid/2/hybrid.
std::ostream& operator<<(std::ostream& o, const Row& r) {
  return o << r.chain << "/" << r.reason << "/" << r.tier << (r.hybrid ? "/hybrid" : "");
}

std::vector<Row> Rows(const std::vector<Candidate>& cs) {
  std::vector<Row> out;
  for (const Candidate& c : cs) {
    // Each candidate must carry a placement, since it is dereferenced unchecked. The chain is
    // expected as "a" or "processor", not as the labels "card a" and "processeur".
    out.push_back({c.plan.placement->chain, c.plan.placement->reason, c.tier, c.plan.placement->hybrid});
  }
  return out;
}

TEST(PlacementTest, CandidatesAndReasons) {
  transcoding::Placement all{.all_cards = true, .processor = true};
  struct Case {
    std::string name;
    std::vector<transcoding::ChainState> chains;
    transcoding::Placement placement;
    DecideInput in;
    std::vector<Row> want;
  };
  // The film is HEVC, so the AV1 ability is one it does not need. Load 0 tests the tie-break
  // alone; load 3.5 against the card's room of 4 leaves 0.5, which brings the reserve rule into
  // play.
  auto exclusive = [](transcoding::ChainState c, double load) {
    c.exclusives = {"decode_av1"};
    c.load = load;
    return c;
  };
  auto disabled = [](transcoding::ChainState c) {
    c.enabled = false;
    return c;
  };
  auto hybrid = [](transcoding::ChainState c) {
    c.chain.hardware.hybrid_decode = true;
    return c;
  };
  // Expected rows stand in order of preference, and their tiers never fall within a case: 0 for
  // ordinary cards, 1 for a reserved card, 2 for a hybrid variant, 3 for the processor. In the
  // first reserve case the integrated card "a" would otherwise lead; tier 1 puts it behind "b".
  std::vector<Case> cases = {
      {"no video", {Card("a")}, all, Input({AAC()}), {}},
      {"one card, the processor gives a worse picture",
       {Processor(), Card("a")},
       all,
       Input(),
       {{"a", "only_chain"}, {"processor", "cards_full_processor", 3}}},
      {"processor off", {Processor(), Card("a")}, {.all_cards = true}, Input(), {{"a", "only_chain"}}},
      {"a processor too slow", {Processor(1e6), Card("a")}, all, Input(), {{"a", "only_chain"}}},
      {"a disabled card", {disabled(Card("a")), Card("b")}, all, Input(), {{"b", "only_chain"}}},
      {"equal cards: the integrated one first",
       {Card("a"), Card("b", true)},
       {.all_cards = true},
       Input(),
       {{"b", "preferred"}, {"a", "best_picture"}}},
      {"equal cards: fewer exclusive abilities first",
       {exclusive(Card("a"), 0), Card("b")},
       {.all_cards = true},
       Input(),
       {{"b", "preferred"}, {"a", "best_picture"}}},
      {"equal cards: the configured order",
       {Card("a", true), Card("b")},
       {.all_cards = true, .order = {"b"}},
       Input(),
       {{"b", "preferred"}, {"a", "best_picture"}}},
      {"reserve: a card with an exclusive ability that would fill up goes last",
       {exclusive(Card("a", true), 3.5), Card("b")},
       {.all_cards = true, .reserve = true},
       Input(),
       {{"b", "preferred"}, {"a", "best_picture", 1}}},
      {"reserve: never the only best chain",
       {exclusive(Card("a"), 3.5), Card("b", false, false)},
       {.all_cards = true, .reserve = true},
       Input(),
       {{"a", "only_chain"}, {"b", "best_chain_full"}}},
      {"hybrid variant of a discrete card",
       {Processor(), hybrid(Card("a"))},
       {.all_cards = true, .hybrid = true, .processor = true},
       Input(),
       {{"a", "only_chain"}, {"a", "cards_full_hybrid", 2, true}, {"processor", "cards_full_processor", 3}}},
      {"no hybrid variant of an integrated card",
       {hybrid(Card("a", true))},
       {.all_cards = true, .hybrid = true},
       Input(),
       {{"a", "only_chain"}}},
      {"no hybrid variant when the processor decodes too slowly",
       {Processor(1e6), hybrid(Card("a"))},
       {.all_cards = true, .hybrid = true, .processor = true},
       Input(),
       {{"a", "only_chain"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Rows(Place(c.chains, c.in, c.placement)), c.want) << c.name;
  }
}

TEST(PlacementTest, GradesAndTheirOrder) {
  // The same plan and hardware are changed throughout, so each expectation builds on the changes
  // before it and the steps cannot be reordered freely.
  Plan plan;
  plan.tracks = {Track{.kind = "video", .action = "transcode", .out_width = 1920, .out_height = 800,
                       .tone_map = true, .tone_map_software = true, .hw_decode = true}};
  transcoding::Hardware hw;
  Grade g = GradeOf(false, plan, hw);
  // The height is graded 1080 although the output has 800 lines: a 1920-wide picture counts by its
  // width, 1920 × 9 / 16 = 1080, so a wide film is not marked down.
  EXPECT_EQ(g, (Grade{.plays = 1, .keep_hdr = 0, .tones = 0, .height = 1080, .hevc = 0, .speed = 3}));
  plan.tracks[0].tone_filter = true;
  // The plan's tone filter and the hardware's support for it are set together, and speed rises
  // from 3 to 4.
  hw.tone_filter_cuda = true;
  EXPECT_EQ(GradeOf(false, plan, hw).speed, 4);
  EXPECT_EQ(GradeOf(true, plan, hw).speed, 1);
  // A too slow server overrides the tone filter and hardware decoding still set in the plan: speed
  // drops from 4 to 0.
  plan.reasons.push_back({.code = "server_too_slow"});
  EXPECT_EQ(GradeOf(false, plan, hw).speed, 0);
  plan.blocked = "transcoder_unavailable";
  // A blocked plan gets the default grade in every field, whatever its tracks would have earned.
  EXPECT_EQ(GradeOf(false, plan, hw), Grade{});
  // Field by field: HDR kept outweighs any height.
  EXPECT_LT((Grade{1, 0, 1, 2160, 1, 4}), (Grade{1, 1, 0, 720, 0, 0}));
}

TEST(PlacementTest, SpecOfAPlan) {
  Plan plan;
  // Stream numbers differ from positions in this list: the subtitle is third here but is stream 3,
  // and the copied audio is fourth but is stream 2. The spec must carry the stream numbers.
  plan.tracks = {Track{.kind = "video", .stream = 0, .action = "transcode", .codec = "hevc", .out_width = 1280,
                       .out_height = 720, .in_width = 1920, .in_height = 1080, .in_frame_rate = 24,
                       .in_bit_depth = 10, .out_bitrate = 4000000, .tone_map = true, .faster_encode = 1},
                 Track{.kind = "audio", .stream = 1, .action = "transcode", .codec = "ac3", .out_channels = 2,
                       .in_sample_rate = 48000, .downmix = true},
                 Track{.kind = "subtitle", .stream = 3, .action = "burn_in"},
                 Track{.kind = "audio", .stream = 2, .action = "copy", .codec = "aac"}};
  plan.placement = Placed{.chain = "nvidia0", .hybrid = true, .load = 0.5, .memory = 1 << 20};
  transcoding::Spec s = SpecOf("/films", "a.mkv", 90000, plan);
  // The start position is given in milliseconds: 90000 becomes 90 seconds.
  EXPECT_EQ(s.seek, seconds(90));
  EXPECT_EQ(s.video_index, 0);
  // A fatal check, because the lines below dereference the encode settings.
  ASSERT_TRUE(s.encode);
  EXPECT_EQ(s.encode->width, 1280);
  EXPECT_EQ(s.encode->source_bit_depth, 10);
  EXPECT_EQ(s.encode->burn_subtitle, 3);
  EXPECT_EQ(s.encode->faster, 1);
  EXPECT_EQ(s.chain, "nvidia0");
  EXPECT_TRUE(s.hybrid);
  // The last audio track wins.
  EXPECT_EQ(s.audio_index, 2);
  // The copy flag has to come from the same track as the index. The earlier audio track is
  // transcoded, so mixing the two would show here.
  EXPECT_TRUE(s.audio_copy);
  // A copied video keeps no encode and no chain.
  plan.tracks[0].action = "copy";
  // The placement on "nvidia0" is still in the plan; the copy action alone must keep it out of the
  // spec.
  s = SpecOf("/films", "a.mkv", 0, plan);
  EXPECT_FALSE(s.encode);
  EXPECT_EQ(s.chain, "");
}

}  // namespace
}  // namespace quillmere::playback
