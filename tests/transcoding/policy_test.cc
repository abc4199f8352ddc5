// The power policy: presets, the cards a policy uses, the estimate as a table over chain rows,
// and the manager applying a policy over fake card chains.
#include "transcoding/policy.h"

#include <gtest/gtest.h>

#include "manager_fakes.h"

namespace quillmere::transcoding {
namespace {

// Checks how a power policy turns into a choice of cards and a forecast of viewers, watts and
// limits. Card and Processor build the chain rows that Preset, Thriftiest, UsedChains and
// EstimateOf work on; Preset's result is itself fed to the estimate in one case. The last two
// tests go through a manager over a fake engine, where a policy is set and read back, measurements
// replace the default figures, and a wait for detection is cut short.
ChainState Card(std::string name, std::string kind, bool integrated = false, double room = 0, int max_runs = 0,
                int max_encodes = 0, bool hybrid_decode = false) {
  ChainState row;
  row.chain.hardware.name = std::move(name);
  row.chain.hardware.max_encodes = max_encodes;
  row.chain.hardware.hybrid_decode = hybrid_decode;
  row.chain.kind = std::move(kind);
  row.chain.integrated = integrated;
  // A room of 0 with no run cap means no figures were told; the estimate then falls back on
  // max_encodes.
  row.room = room;
  row.max_runs = max_runs;
  row.enabled = true;
  return row;
}

ChainState Processor() {
  ChainState row;
  row.chain.kind = "processor";
  row.chain.label = "processor";
  // This 3 does not reach the estimates: with n = 8 the processor alone is put at 2 viewers in
  // 1080.
  row.room = row.max_runs = 3;
  return row;
}

TEST(Policy, Presets) {
  const std::vector<ChainState> none = {Processor()};
  // Names are matched exactly, so "Eco" is as unknown as an empty name and gives the default
  // policy, not the eco one.
  for (std::string mode : {"custom", "Eco", "", "balanced"}) {
    EXPECT_EQ(Preset(mode, none, std::nullopt), DefaultPolicy()) << mode;
  }
  Policy balanced = DefaultPolicy();
  EXPECT_EQ(balanced.mode, "balanced");
  EXPECT_EQ(balanced.placement, (Placement{.reserve = true, .processor = true}));
  EXPECT_TRUE(balanced.release);
  EXPECT_FALSE(balanced.hybrid);
  EXPECT_EQ(balanced.release_ahead, minutes(10));

  Policy eco = Preset("eco", none, std::nullopt);
  EXPECT_EQ(eco.mode, "eco");
  // Without a card, eco still switches the processor off, since the placement compared here sets
  // nothing but reserve.
  EXPECT_EQ(eco.placement, (Placement{.reserve = true}));
  EXPECT_EQ(eco.release_ahead, minutes(2));
  EXPECT_TRUE(eco.release);

  // The integrated card (15 - 0.5 W) before NVIDIA (75 W); the others switched off.
  const std::vector<ChainState> mixed = {Card("nvidia", "nvidia"), Card("vaapi:/dev/dri/renderD128", "vaapi", true),
                                         Card("vaapi:/dev/dri/renderD129", "vaapi"), Processor()};
  eco = Preset("eco", mixed, std::nullopt);
  // Every card is allowed and then all but one disabled, which leaves the thriftiest as the single
  // card in use.
  EXPECT_TRUE(eco.placement.all_cards);
  EXPECT_EQ(eco.placement.order, std::vector<std::string>{"vaapi:/dev/dri/renderD128"});
  EXPECT_EQ(eco.placement.disabled, (std::vector<std::string>{"nvidia", "vaapi:/dev/dri/renderD129"}));
  EXPECT_FALSE(eco.placement.processor);
  // A measured card wins on its own figure; measurements without watts do not count.
  Bench bench;
  bench.chains["nvidia"] = ChainBench{.watts_idle = 4, .watts_busy = 12, .watts_measured = true};
  bench.chains["vaapi:/dev/dri/renderD128"] = ChainBench{.watts_busy = 1, .watts_measured = false};
  // NVIDIA's 12 W busy beats the 14.5 W assumed for the integrated card. If the latter's
  // unmeasured 1 W were taken, it would win instead.
  EXPECT_EQ(Thriftiest(mixed, bench), "nvidia");
  // Two cards alike: the first.
  EXPECT_EQ(Thriftiest({Card("a", "vaapi"), Card("b", "vaapi")}, std::nullopt), "a");
  // The processor is not a card, so a list holding only its row has no thriftiest.
  EXPECT_EQ(Thriftiest(none, std::nullopt), std::nullopt);

  Policy max = Preset("max", mixed, std::nullopt);
  EXPECT_EQ(max.mode, "max");
  EXPECT_EQ(max.placement, (Placement{.all_cards = true, .reserve = true, .processor = true}));
  // Hybrid is a switch of the policy; the placement compared just above leaves its own hybrid
  // field unset.
  EXPECT_TRUE(max.hybrid);
  EXPECT_EQ(max.release_ahead, minutes(10));
}

TEST(Policy, Estimates) {
  // Starts from the default policy and replaces what the cases vary. Release multiplies a card's
  // viewers by 1.5, rounded down.
  auto policy = [](bool all_cards, bool processor, bool hybrid, bool release, std::vector<std::string> order = {},
                   std::vector<std::string> disabled = {}) {
    Policy p = DefaultPolicy();
    p.placement.all_cards = all_cards;
    p.placement.processor = processor;
    p.placement.order = std::move(order);
    p.placement.disabled = std::move(disabled);
    p.hybrid = hybrid;
    p.release = release;
    return p;
  };
  Bench measured;
  // With the processor and hybrid on and release active, 4K gives 2 * 1.5 = 3, plus 1 hybrid and 1
  // on the processor, so 5. For 1080, 5 * 1.5 is cut to 7 and the processor's 3 make 10; hybrid
  // adds nothing there.
  measured.chains["a"] = ChainBench{.viewers_4k = 2, .viewers_1080 = 5, .hybrid_4k = 1, .watts_idle = 3,
                                    .watts_busy = 20, .watts_measured = true, .cpu_share = 0.25,
                                    .limits = {"memory"}};
  // Watts and shares add up over what is used: 20 + 50 = 70 busy and 0.25 + 0.5 = 0.75 of the
  // processor.
  measured.chains["processor"] = ChainBench{.viewers_4k = 1, .viewers_1080 = 3, .watts_busy = 50, .cpu_share = 0.5};
  struct Case {
    std::string name;
    // Room and run cap bound the viewers. With room 3.5 and 4 runs, 4K at load 1.0 gives 3; 1080
    // at load 0.4 would give 8 but is held to the cap of 4. Release makes that 4 and 6. A room of
    // 1e300 leaves only the cap, 6 for both.
    std::vector<ChainState> rows;
    // A used card without a measurement falls back on the default figures and makes the whole
    // estimate unmeasured: 2 + 1 = 3 viewers in 4K, 5 + 2 = 7 in 1080, and 20 + 60 = 80 W busy.
    std::optional<Bench> bench;
    // With 8, the processor share is 2. Hybrid decoding adds those 2 to the 4K viewers of the two
    // cards of room 1, giving 1 + 1 + 2 = 4.
    int n;
    Policy p;
    // Compared as a whole, so a field not named in a row is expected at its default.
    Estimate want;
  };
  // "chains" appears among the limits when a card is present but unused, whether the policy takes
  // one card only or disables it. "nvenc_sessions" comes with an NVIDIA card in use. The expected
  // lists are sorted, also where measured and default limits meet.
  std::vector<Case> cases = {
      {"no card, no measurements", {Processor()}, std::nullopt, 8, policy(false, true, false, true),
       Estimate{.viewers_4k = 0, .viewers_1080 = 2, .watts_idle = 0, .watts_busy = 45, .cpu_share = 1,
                .limits = {"cpu"}, .measured = false}},
      {"one card of room 3.5", {Card("a", "vaapi", false, 3.5, 4, 2), Processor()}, std::nullopt, 8,
       policy(false, false, false, true),
       Estimate{.viewers_4k = 4, .viewers_1080 = 6, .watts_idle = 8, .watts_busy = 60, .limits = {"decoder"}}},
      {"the same beside another card", {Card("a", "vaapi", false, 3.5, 4, 2), Card("b", "nvidia"), Processor()},
       std::nullopt, 8, policy(false, false, false, true),
       Estimate{.viewers_4k = 4, .viewers_1080 = 6, .watts_idle = 8, .watts_busy = 60,
                .limits = {"chains", "decoder"}}},
      {"release off", {Card("a", "vaapi", false, 3.5, 4, 2)}, std::nullopt, 8, policy(false, false, false, false),
       Estimate{.viewers_4k = 3, .viewers_1080 = 4, .watts_idle = 8, .watts_busy = 60, .limits = {"decoder"}}},
      {"no room told: the measured encodes", {Card("a", "nvidia", false, 0, 0, 2)}, std::nullopt, 8,
       policy(false, false, false, false),
       Estimate{.viewers_4k = 2, .viewers_1080 = 2, .watts_idle = 10, .watts_busy = 75,
                .limits = {"decoder", "nvenc_sessions"}}},
      {"a placement's count: unbounded room holds the run cap", {Card("a", "vaapi", true, 1e300, 6, 2)}, std::nullopt,
       8, policy(false, false, false, false),
       Estimate{.viewers_4k = 6, .viewers_1080 = 6, .watts_idle = 1, .watts_busy = 15, .limits = {"decoder"}}},
      {"eco on the integrated card",
       {Card("nv", "nvidia", false, 4, 8, 4), Card("igpu", "vaapi", true, 2, 4, 2), Processor()}, std::nullopt, 8,
       Preset("eco", {Card("nv", "nvidia"), Card("igpu", "vaapi", true)}, std::nullopt),
       Estimate{.viewers_4k = 3, .viewers_1080 = 6, .watts_idle = 1, .watts_busy = 15,
                .limits = {"chains", "decoder"}}},
      {"hybrid adds to the share", {Card("a", "vaapi", false, 1, 2, 1, true), Card("b", "vaapi", false, 1, 2, 1, true)},
       std::nullopt, 8, policy(true, false, true, false),
       Estimate{.viewers_4k = 4, .viewers_1080 = 4, .watts_idle = 16, .watts_busy = 120, .cpu_share = 1,
                .limits = {"decoder"}}},
      {"one card by the order", {Card("a", "vaapi", false, 1, 2, 1), Card("b", "nvidia", false, 2, 4, 2)},
       std::nullopt, 8, policy(false, false, false, false, {"b"}),
       Estimate{.viewers_4k = 2, .viewers_1080 = 4, .watts_idle = 10, .watts_busy = 75,
                .limits = {"chains", "decoder", "nvenc_sessions"}}},
      {"every card, disabled ones left out", {Card("a", "vaapi", false, 1, 2, 1), Card("b", "nvidia", false, 2, 4, 2)},
       std::nullopt, 8, policy(true, false, false, false, {}, {"b"}),
       Estimate{.viewers_4k = 1, .viewers_1080 = 2, .watts_idle = 8, .watts_busy = 60,
                .limits = {"chains", "decoder"}}},
      {"measured card and processor", {Card("a", "vaapi"), Processor()}, measured, 8, policy(false, true, true, true),
       Estimate{.viewers_4k = 5, .viewers_1080 = 10, .watts_idle = 3, .watts_busy = 70, .cpu_share = 0.75,
                .limits = {"memory"}, .measured = true}},
      {"a card missing from the measurements", {Card("a", "vaapi"), Card("c", "vaapi", false, 1, 2, 1)}, measured, 8,
       policy(true, false, false, false),
       Estimate{.viewers_4k = 3, .viewers_1080 = 7, .watts_idle = 11, .watts_busy = 80,
                .limits = {"decoder", "memory"}, .measured = false}},
  };
  for (const Case& c : cases) {
    Estimate got = EstimateOf(c.rows, c.bench, c.n, c.p);
    EXPECT_EQ(got, c.want) << c.name << ": " << ToJSON(got).dump();
  }
  // Used cards in the order of the policy, those not listed after, in row order.
  Policy ordered = policy(true, false, false, false, {"c", "a"});
  std::vector<std::string> names;
  // The processor row is passed in as well but must not come out, or a fourth name would appear.
  for (const ChainState& row : UsedChains({Card("a", "x"), Card("b", "x"), Card("c", "x"), Processor()}, ordered))
    names.push_back(row.chain.hardware.name);
  EXPECT_EQ(names, (std::vector<std::string>{"c", "a", "b"}));
  // Zeros are written, but an empty list of limits is left out.
  EXPECT_EQ(ToJSON(Estimate{.viewers_1080 = 2, .watts_busy = 45, .cpu_share = 1}).dump(),
            R"({"viewers_4k":0,"viewers_1080":2,"watts_idle":0.0,"watts_busy":45.0,"cpu_share":1.0,"measured":false})");
}

TEST_F(ManagerTest, PolicyAppliedAndEstimatedOverTheChains) {
  auto engine = std::make_shared<FakeChainEngine>();
  Chain card;
  card.hardware.name = "vaapi:/dev/dri/renderD128";
  card.hardware.max_encodes = 2;
  card.kind = "vaapi";
  card.integrated = true;
  engine->chains = {card};
  auto m = Make(engine);
  Policy start = m->Policy();
  EXPECT_EQ(start.mode, "balanced");
  EXPECT_TRUE(start.release);
  EXPECT_EQ(start.release_ahead, minutes(10));
  EXPECT_EQ(m->ReleaseAhead(), minutes(10));

  Policy p = Preset("max", m->Chains(), std::nullopt);
  // Zero is below the lowest value the manager accepts and comes back as 2 minutes; the hour set
  // further down is cut to 30 minutes.
  p.release_ahead = Duration(0);
  m->SetPolicy(p);
  Policy now = m->Policy();
  EXPECT_EQ(now.mode, "max");
  EXPECT_TRUE(now.hybrid);
  EXPECT_TRUE(now.placement.all_cards);
  // The policy keeps hybrid in its own field only, while the manager's placement, read below,
  // carries the switch as well.
  EXPECT_FALSE(now.placement.hybrid);
  EXPECT_EQ(now.release_ahead, minutes(2));
  EXPECT_TRUE(m->HybridState().first);
  EXPECT_TRUE(m->Placement().hybrid);  // the placement reports the hybrid switch
  p.release_ahead = hours(1);
  p.release = false;
  m->SetPolicy(p);
  EXPECT_EQ(m->ReleaseAhead(), minutes(30));
  EXPECT_FALSE(m->Policy().release);

  // Estimates the policy handed in, not the one applied, which has release switched off by now.
  // The 15 W are the integrated card's default; the processor, though allowed, adds none.
  Estimate e = m->Estimate(DefaultPolicy());
  EXPECT_EQ(e.watts_busy, 15);
  EXPECT_FALSE(e.measured);
  Bench b;
  b.chains[card.hardware.name] = ChainBench{.viewers_4k = 1, .viewers_1080 = 3, .watts_busy = 9, .watts_measured = true};
  m->SetBench(b);
  e = m->Estimate(DefaultPolicy());
  EXPECT_TRUE(e.measured);
  EXPECT_EQ(e.watts_busy, 9);
  // 3 * 1.5 = 4.5, rounded down. The factor applies because the default policy releases.
  EXPECT_EQ(e.viewers_1080, 4);
  // Dropping the measurements brings the default figures back, so the result no longer counts as
  // measured.
  m->SetBench(std::nullopt);
  EXPECT_FALSE(m->Estimate(DefaultPolicy()).measured);
}

TEST_F(ManagerTest, TheWaitForDetectionEndsWithItsContext) {
  auto engine = std::make_shared<FakeChainEngine>();
  auto [gate, open] = WithCancel(Context());
  // Has to be in place before the manager is made, so that detection is held until open() ends the
  // gate.
  engine->self_test_gate = gate;
  auto m = Make(engine);
  auto [ctx, end] = WithCancel(Context());
  end();
  // The context ended before the call and detection is still held, so the wait can only end
  // through the context.
  EXPECT_FALSE(m->WaitDetected(ctx));
  // Must come before the second wait, whose context never ends: with the gate still closed it
  // would block for good.
  open();
  EXPECT_TRUE(m->WaitDetected(Context()));
}

}  // namespace
}  // namespace quillmere::transcoding
