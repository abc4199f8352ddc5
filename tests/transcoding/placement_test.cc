// The pure rules of placement: the room test over a table of conversions and fake chains,
// the run limit, the processor share, load and memory figures, abilities, and the JSON form
// of the placement.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "transcoding/entry.h"
#include "transcoding/manager.h"

namespace quillmere::transcoding {
namespace {

// Checks which conversions a card or the processor may take on, and the figures behind that
// answer. FakeChains, Encoding and Request build plain values; the room tests join them in a
// RoomView and a list of entry pointers, and RoomFor returns a verdict with a reason word, empty
// when there is room. The names "A", "B" and "processor" tie entries, requests and placement
// settings to a chain, so they have to agree everywhere. Later tests call the figure functions
// directly, then cover abilities, JSON and the grouping of requests.
constexpr int64_t kGiB = 1073741824;

// The order matters: the figures test reads A as element 0 and B as element 1. B sets no
// max_encodes, which gives it a run cap of 2, while its room is its capacity, 1.0. Callers keep
// the vector alive for the whole test because RoomView only points at it.
std::vector<std::unique_ptr<ChainRun>> FakeChains() {
  std::vector<std::unique_ptr<ChainRun>> v;
  Chain a;  // a card counting conversions: room max(1, 2), run cap 4
  a.hardware.name = "A";
  a.hardware.max_encodes = 2;
  a.kind = "nvidia";
  Chain b;  // a card measuring load, with a memory budget and hybrid decoding
  b.hardware.name = "B";
  b.hardware.hybrid_decode = true;
  b.capacity = 1.0;
  b.memory_budget = 1000;
  b.system_memory = true;
  b.kind = "vaapi";
  v.push_back(std::make_unique<ChainRun>(a));
  v.push_back(std::make_unique<ChainRun>(b));
  return v;
}

// A running conversion. The default load of 0.4 is what Load gives for 1920x1080 at 24 frames.
// Rows that test the run cap pass a load of 0, so that the load bound cannot refuse first.
Entry Encoding(std::string chain, double load = 0.4, int64_t mem = 0) {
  Entry e;
  e.encode = true;
  e.chain = std::move(chain);
  e.load = load;
  e.mem = mem;
  // An entry that is not yet shown can still hold back system memory, so the pending rows clear
  // this flag.
  e.shown = true;
  return e;
}

// A request that encodes video. Rows that want a copy instead reset the encode, and hybrid is set
// by the rows that need it.
Spec Request(std::string chain, double load = 0.4, int64_t memory = 0) {
  Spec s;
  s.encode = VideoEncode{.width = 1920, .height = 1080};
  s.chain = std::move(chain);
  s.load = load;
  s.memory = memory;
  return s;
}

TEST(RoomForTest, EachReason) {
  const auto chains = FakeChains();
  // Read once and shared by the rows and the view, so that a start 20 s ago is exactly 20 s old
  // when RoomFor compares the times.
  const Time now = Now();
  struct Row {
    const char* name;
    // Runs before the entry pointers are taken, so it may replace the table, the placement, the
    // view's figures or the request.
    std::function<void(Placement&, RoomView&, std::vector<Entry>&, Spec&)> setup;
    bool cur_is_first = false;  // the session's present conversion is table[0]
    bool room;
    // The reason also shows which rule refused. A hybrid request gets "not_allowed" when hybrid is
    // switched off, but "no_such_chain" when the card lacks hybrid decoding.
    std::string why;
  };
  // System memory must cover 1 GiB plus the 250 MiB a conversion on A costs, and the bound is
  // inclusive: one byte less refuses. A start not yet shown, 10 s old, holds its 100 bytes, so 99
  // spare bytes fall one short; at 20 s it holds nothing. On load, A has room 2: 1.2 + 0.8 fits,
  // an excess of 0.0000000009 is tolerated, and 1.2 + 0.81 is refused. On card memory, B has a
  // budget of 1000: 600 + 400 fits and 600 + 401 does not.
  const std::vector<Row> rows = {
      {"copied video always fits", [](Placement& p, RoomView&, std::vector<Entry>&, Spec& s) {
         // Chain A is disabled and still named by the request, so the row shows that a copy is let
         // through regardless of the placement.
         p.disabled = {"A"};
         s.encode.reset();
       }, false, true, ""},
      {"a session keeps its place", [](Placement&, RoomView&, std::vector<Entry>& t, Spec&) {
         t = {Encoding("A"), Encoding("A"), Encoding("A"), Encoding("A")};
       }, true, true, ""},
      {"disabled chain", [](Placement& p, RoomView&, std::vector<Entry>&, Spec&) { p.disabled = {"A"}; }, false,
       false, "not_allowed"},
      {"processor not allowed", [](Placement& p, RoomView&, std::vector<Entry>&, Spec& s) {
         p.processor = false;
         s.chain = "processor";
       }, false, false, "not_allowed"},
      {"hybrid switched off", [](Placement&, RoomView& v, std::vector<Entry>&, Spec& s) {
         v.hybrid_on = false;
         s.chain = "B";
         s.hybrid = true;
       }, false, false, "not_allowed"},
      {"processor share used by a hybrid conversion", [](Placement&, RoomView&, std::vector<Entry>& t, Spec& s) {
         // The hybrid entry sits on B yet uses up the processor share of 1, leaving none for a
         // request on the processor itself.
         Entry h = Encoding("B");
         h.hybrid = true;
         t = {h};
         s.chain = "processor";
       }, false, false, "processor_share"},
      {"system memory short", [](Placement&, RoomView& v, std::vector<Entry>&, Spec&) {
         v.available = kGiB + 250 * 1048576 - 1;
       }, false, false, "system_memory"},
      {"system memory just enough", [](Placement&, RoomView& v, std::vector<Entry>&, Spec&) {
         v.available = kGiB + 250 * 1048576;
       }, false, true, ""},
      {"a pending start holds its memory", [now](Placement&, RoomView& v, std::vector<Entry>& t, Spec&) {
         Entry pending = Encoding("B");
         pending.shown = false;
         pending.sys = 100;
         pending.started = now - seconds(10);
         t = {pending};
         v.available = kGiB + 250 * 1048576 + 99;
       }, false, false, "system_memory"},
      {"not after 20 s", [now](Placement&, RoomView& v, std::vector<Entry>& t, Spec&) {
         Entry pending = Encoding("B");
         pending.shown = false;
         pending.sys = 100;
         pending.started = now - seconds(20);
         t = {pending};
         v.available = kGiB + 250 * 1048576 + 99;
       }, false, true, ""},
      {"the processor as a chain", [](Placement&, RoomView&, std::vector<Entry>&, Spec& s) { s.chain = "processor"; },
       false, true, ""},
      {"no chain of that name", [](Placement&, RoomView&, std::vector<Entry>&, Spec& s) { s.chain = "C"; }, false,
       false, "no_such_chain"},
      {"the empty name", [](Placement&, RoomView&, std::vector<Entry>&, Spec& s) { s.chain = ""; }, false, false,
       "no_such_chain"},
      {"hybrid on a card without hybrid decoding", [](Placement&, RoomView&, std::vector<Entry>&, Spec& s) {
         s.hybrid = true;
       }, false, false, "no_such_chain"},
      {"run cap", [](Placement&, RoomView&, std::vector<Entry>& t, Spec&) {
         t = {Encoding("A", 0), Encoding("A", 0), Encoding("A", 0), Encoding("A", 0)};
       }, false, false, "conversions"},
      {"ended and released conversions do not count", [](Placement&, RoomView&, std::vector<Entry>& t, Spec&) {
         t = {Encoding("A", 0), Encoding("A", 0), Encoding("A", 0), Encoding("A", 0)};
         t[0].released = true;
       }, false, true, ""},
      {"load exactly at room", [](Placement&, RoomView&, std::vector<Entry>& t, Spec& s) {
         t = {Encoding("A", 1.2)};
         s.load = 0.8;
       }, false, true, ""},
      {"load within the slack", [](Placement&, RoomView&, std::vector<Entry>& t, Spec& s) {
         t = {Encoding("A", 1.2)};
         s.load = 0.8 + 0.0000000009;
       }, false, true, ""},
      {"load above room", [](Placement&, RoomView&, std::vector<Entry>& t, Spec& s) {
         t = {Encoding("A", 1.2)};
         s.load = 0.81;
       }, false, false, "load"},
      {"a count from the placement lifts the load bound", [](Placement& p, RoomView&, std::vector<Entry>& t, Spec& s) {
         // Without the count, loads of 2 + 2 + 5 would far exceed A's room of 2. With it only the
         // number of runs is bounded, and this is the third of three.
         p.max_encodes = {{"A", 3}};
         t = {Encoding("A", 2), Encoding("A", 2)};
         s.load = 5;
       }, false, true, ""},
      {"and caps the runs", [](Placement& p, RoomView&, std::vector<Entry>& t, Spec&) {
         p.max_encodes = {{"A", 3}};
         t = {Encoding("A", 0), Encoding("A", 0), Encoding("A", 0)};
       }, false, false, "conversions"},
      {"a count of 0 is ignored", [](Placement& p, RoomView&, std::vector<Entry>& t, Spec&) {
         // A cap of 0 would refuse everything. Being ignored, it leaves the hardware's cap of 4,
         // so a fourth run beside these three still fits.
         p.max_encodes = {{"A", 0}};
         t = {Encoding("A", 0), Encoding("A", 0), Encoding("A", 0)};
       }, false, true, ""},
      {"a hybrid request skips the load test", [](Placement&, RoomView&, std::vector<Entry>& t, Spec& s) {
         // B is already at its capacity of 1.0 and another 0.4 would pass it, so only skipping the
         // load test gives room.
         t = {Encoding("B", 1.0)};
         s.chain = "B";
         s.hybrid = true;
       }, false, true, ""},
      {"card memory", [](Placement&, RoomView&, std::vector<Entry>& t, Spec& s) {
         t = {Encoding("B", 0.4, 600)};
         s.chain = "B";
         s.memory = 401;
       }, false, false, "card_memory"},
      {"card memory exactly at the budget", [](Placement&, RoomView&, std::vector<Entry>& t, Spec& s) {
         t = {Encoding("B", 0.4, 600)};
         s.chain = "B";
         s.memory = 400;
       }, false, true, ""},
  };
  for (const Row& row : rows) {
    Placement p = DefaultPlacement();
    // The view points at p, so changes made by setup are seen by RoomFor. An available figure of 0
    // switches the system memory test off; otherwise the rows that leave it at 0 and expect room
    // would fail.
    RoomView v{.place = &p, .chains = &chains, .hybrid_on = true, .processor_share = 1, .available = 0, .now = now};
    std::vector<Entry> table;
    Spec s = Request("A");
    row.setup(p, v, table, s);
    // Taken after setup, since assigning the table moves its entries. The table must not change
    // from here until RoomFor returns.
    std::vector<const Entry*> ptrs;
    for (const Entry& e : table) ptrs.push_back(&e);
    const Entry* cur = row.cur_is_first ? &table[0] : nullptr;
    // The conversion is passed twice: once as the one to leave out of the tally, once as the place
    // the session already holds. The next test gives only the first.
    auto [room, why] = RoomFor(v, ptrs, cur, cur, s);
    EXPECT_EQ(room, row.room) << row.name;
    EXPECT_EQ(why, row.why) << row.name;
  }
}

TEST(RoomForTest, TheSessionsOwnConversionIsLeftOutOfTheTally) {
  const auto chains = FakeChains();
  Placement p = DefaultPlacement();
  RoomView v{.place = &p, .chains = &chains, .processor_share = 1, .now = Now()};
  // Loads of 0 leave the run cap of 4 as the deciding rule: three others plus the request make 4,
  // four others plus the request make 5.
  std::vector<Entry> table = {Encoding("A", 0), Encoding("A", 0), Encoding("A", 0), Encoding("A", 0)};
  std::vector<const Entry*> ptrs;
  for (const Entry& e : table) ptrs.push_back(&e);
  // Moving the first of four onto A: the other three leave room; as a bystander it fills A.
  EXPECT_TRUE(RoomFor(v, ptrs, &table[0], nullptr, Request("A")).first);
  EXPECT_FALSE(RoomFor(v, ptrs, nullptr, nullptr, Request("A")).first);
}

TEST(PlacementTest, FiguresOfChainsAndConversions) {
  // These results agree with a quarter of the argument, rounded down and never below 1: 16 gives
  // 4, 6 gives 1, and both 1 and 0 are raised to 1.
  EXPECT_EQ(ProcessorShareOf(6), 1);
  EXPECT_EQ(ProcessorShareOf(16), 4);
  EXPECT_EQ(ProcessorShareOf(1), 1);
  EXPECT_EQ(ProcessorShareOf(0), 1);

  EXPECT_DOUBLE_EQ(Load(3840, 2160, 24), 1.0);
  EXPECT_DOUBLE_EQ(Load(3840, 2160, 60), 2.5);
  // A frame rate of 0 counts like 24, so an unknown rate does not make a conversion free.
  EXPECT_DOUBLE_EQ(Load(3840, 2160, 0), 1.0);
  EXPECT_DOUBLE_EQ(Load(1920, 1080, 24), 0.4);
  EXPECT_EQ(CardMemory(3840, 2160, 10, true), 481254195);
  EXPECT_EQ(CardMemory(3840, 2160, 10, false), 756348928);
  EXPECT_EQ(SharedMemory(1920, 1080, 8), 16 * 12 * 1920 * 135 + 188743680);

  const auto chains = FakeChains();
  Placement p = DefaultPlacement();
  EXPECT_EQ(RunsOf(p, chains[0]->chain), 4);
  EXPECT_EQ(RunsOf(p, chains[1]->chain), 2);
  EXPECT_EQ(RoomOf(p, chains[0]->chain), 2);
  EXPECT_EQ(RoomOf(p, chains[1]->chain), 1.0);
  // From here on B has a count of its own: its cap becomes 5 and its room infinite. The sum over
  // all cards further down relies on this setting.
  p.max_encodes = {{"B", 5}};
  EXPECT_EQ(RunsOf(p, chains[1]->chain), 5);
  EXPECT_TRUE(std::isinf(RoomOf(p, chains[1]->chain)));

  // The run limit: given, following the hardware, and over every card.
  EXPECT_EQ(MaxRuns(false, 7, 1, 0, p, chains), 7);
  EXPECT_EQ(MaxRuns(true, 4, 1, 0, p, chains), 4);
  EXPECT_EQ(MaxRuns(true, 4, 3, 2, p, chains), 7);
  p.all_cards = true;
  // The 4 and the 5 are the run caps of A and B, the latter from the placement's count. The
  // processor share is asked for at run time because it is not a fixed number here.
  EXPECT_EQ(MaxRuns(true, 4, 1, 0, p, chains), ProcessorShare() + 2 + 4 + 5);

  Spec s = Request("B", 0.4, 777);
  // B uses system memory, so the request's own figure is charged. A has a flat cost, and a hybrid
  // request on A is charged as much as one on the processor.
  EXPECT_EQ(SystemCost(s, chains), 777) << "a chain that uses system memory";
  s.chain = "A";
  EXPECT_EQ(SystemCost(s, chains), 250 * 1048576);
  s.chain = "processor";
  EXPECT_EQ(SystemCost(s, chains), 900 * 1048576);
  s.chain = "A";
  s.hybrid = true;
  EXPECT_EQ(SystemCost(s, chains), 900 * 1048576);

  EXPECT_EQ(MemAvailable("MemTotal: 100 kB\nMemAvailable:   2048 kB\n"), 2048 * 1024);
  // A value that is not a number and a missing line both read as 0, the figure that RoomFor takes
  // as no memory test.
  EXPECT_EQ(MemAvailable("MemAvailable: lots kB\n"), 0);
  EXPECT_EQ(MemAvailable("MemFree: 5 kB\n"), 0);
}

TEST(PlacementTest, AbilitiesAndHardwareCopiedIntoAnEncode) {
  Hardware hevc_only;
  hevc_only.encodes_hevc = true;
  // With a bitrate limit the card offers "encode_hevc" alone; the second card sets no limit and
  // gains "encode_hevc_any_rate" too. The decoder test is left unset here, which yields no
  // decoding abilities.
  hevc_only.hevc_max_bitrate = 20000000;
  EXPECT_EQ(Abilities(hevc_only), std::vector<std::string>{"encode_hevc"});

  Hardware card;
  // Looks at the codec alone, so it accepts an interlaced H.264 source as well.
  card.decodes = [](const Source& s) { return s.codec == "h264"; };
  card.keeps_hdr10 = true;
  card.tone_filter_vulkan = true;
  card.encodes_hevc = true;
  EXPECT_EQ(Abilities(card), (std::vector<std::string>{"decode_h264", "decode_interlaced", "keep_hdr10", "card_tones",
                                                       "encode_hevc", "encode_hevc_any_rate"}));
  // An ability is exclusive when no other card in the list has it. Both cards encode HEVC, so that
  // one drops out for each; two equal cards have nothing exclusive, and a lone card keeps all of
  // its abilities.
  auto excl = Exclusives({card, hevc_only});
  EXPECT_EQ(excl[0], (std::vector<std::string>{"decode_h264", "decode_interlaced", "keep_hdr10", "card_tones",
                                                "encode_hevc_any_rate"}));
  EXPECT_TRUE(excl[1].empty());
  auto same = Exclusives({hevc_only, hevc_only});
  EXPECT_TRUE(same[0].empty() && same[1].empty());
  EXPECT_EQ(Exclusives({hevc_only})[0], std::vector<std::string>{"encode_hevc"});

  Hardware h16;
  h16.name = "vaapi:/dev/dri/renderD128";
  h16.hevc_height16 = true;
  h16.tone_filter_vulkan_vaapi = true;
  h16.tone_filter_vulkan_vaapi_direct = true;
  h16.encoder_qsv = true;
  VideoEncode enc{.width = 1920, .height = 1080, .hevc = true};
  ApplyHardware(enc, h16);
  // 1080 is not a multiple of 16, so the height goes down to 67 * 16 = 1072. The H.264 encode
  // below keeps 1080 on the same hardware.
  EXPECT_EQ(enc.height, 1072);
  EXPECT_EQ(enc.hardware, h16.name);
  // card_tones is expected although only the two VAAPI variants of the tone filter were set above.
  EXPECT_TRUE(enc.card_tones && enc.card_tones_vaapi && enc.card_tones_vaapi_direct && enc.qsv);
  VideoEncode h264{.width = 1920, .height = 1080};
  ApplyHardware(h264, h16);
  EXPECT_EQ(h264.height, 1080);
}

TEST(PlacementTest, JSONForm) {
  // Empty lists and maps are left out, while the three switches are written even when false. The
  // comparison is on text, so the order of the keys counts too.
  EXPECT_EQ(ToJSON(DefaultPlacement()).dump(), R"({"all_cards":false,"reserve":true,"processor":true})");
  Placement p;
  p.all_cards = true;
  p.disabled = {"vaapi:/dev/dri/renderD129"};
  p.order = {"nvidia", "processor"};
  p.max_encodes = {{"nvidia", 3}};
  p.hybrid = true;
  EXPECT_EQ(ToJSON(p).dump(),
            R"({"all_cards":true,"disabled":["vaapi:/dev/dri/renderD129"],"order":["nvidia","processor"],)"
            R"("max_encodes":{"nvidia":3},"reserve":false,"processor":false})");
  // Parsing into nlohmann::json sorts the keys, so reading cannot depend on the order in which
  // they were written.
  Placement back = PlacementFromJSON(nlohmann::json::parse(ToJSON(p).dump())).value();
  p.hybrid = false;  // never written
  EXPECT_EQ(back, p);
  // A wrong shape is refused, not read as defaults: a string where a list belongs, or a list at
  // the top level.
  EXPECT_FALSE(PlacementFromJSON(nlohmann::json::parse(R"({"disabled":"nvidia"})")));
  EXPECT_FALSE(PlacementFromJSON(nlohmann::json::parse("[]")));
}

TEST(PlacementTest, PicturesAndPools) {
  Spec a = Request("A");
  a.encode->hw_decode = true;
  Spec b = a;
  b.chain = "B";
  Spec a2 = a;  // the same chain again: listed once
  Spec smaller = a;
  smaller.chain = "C";
  smaller.encode->height = 720;
  Spec proc = Request("processor");
  EXPECT_TRUE(SamePicture(a.encode, b.encode));
  EXPECT_FALSE(SamePicture(a.encode, smaller.encode));
  EXPECT_FALSE(SamePicture(a.encode, std::nullopt));
  Spec burn = b;
  burn.encode->burn_subtitle = -1;
  EXPECT_TRUE(SamePicture(a.encode, burn.encode)) << "an absent subtitle counts as -1";
  EXPECT_TRUE(Poolable(a));
  EXPECT_FALSE(Poolable(proc));
  std::vector<Spec> list = {a, b, a2, smaller, proc};
  // Index 1 puts B first, then A, which appears once though the list holds it twice. The 720 line
  // request is another picture and drops out, as does the processor.
  auto alts = Alternatives(list, 1);
  ASSERT_EQ(alts.size(), 2u);
  EXPECT_EQ(alts[0].chain, "B");
  EXPECT_EQ(alts[1].chain, "A");
  // Index 4 is the processor request, which is not poolable and so has no alternatives.
  EXPECT_TRUE(Alternatives(list, 4).empty());
}

}  // namespace
}  // namespace quillmere::transcoding
