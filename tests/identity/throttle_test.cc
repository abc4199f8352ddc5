/*
 * Plays sequences of failures, attempts and waits against a Throttle and checks the wait it asks
 * for and the number of keys it holds. Small helpers build the steps, a table in the first test
 * strings them together, and RunSteps plays each list on a new Throttle, so no state passes from
 * one case to the next. Time is a local variable that the throttle reads through a callback and
 * the tests move by hand. The pruning test calls the throttle directly, as it needs some ten
 * thousand keys.
 */
#include "identity/throttle.h"

#include <gtest/gtest.h>

#include <map>

namespace quillmere::identity {
namespace {

// One step of a sequence on a throttle with an injected clock.
struct Step {
  enum Op { kFail, kBegin, kRelease, kSucceed, kWait, kAllow, kSize } op;
  std::string key;         // kBegin holds its attempt under this key until kRelease
  int times = 1;           // kFail: how many failures
  Duration d{};            // kWait: the time that passes; kBegin, kAllow: the wait expected
  size_t size = 0;         // kSize: the table size expected
};

Step Fail(std::string key, int times = 1) { return {Step::kFail, std::move(key), times}; }
// The fields are filled by position, so times is passed as 1 just to reach d; a field added in the
// middle of Step would shift these values.
Step Begin(std::string key, Duration want) { return {Step::kBegin, std::move(key), 1, want}; }
Step Release(std::string key) { return {Step::kRelease, std::move(key)}; }
Step Succeed(std::string key) { return {Step::kSucceed, std::move(key)}; }
Step Wait(Duration d) { return {Step::kWait, "", 1, d}; }
Step Allow(std::string key, Duration want) { return {Step::kAllow, std::move(key), 1, want}; }
Step Size(size_t n) { return {Step::kSize, "", 1, {}, n}; }

void RunSteps(const std::vector<Step>& steps) {
  Time now = FromUnixMilli(1'700'000'000'000);
  // The clock captures now by reference, so a kWait step shows in the throttle's next reading.
  Throttle t([&] { return now; });
  std::map<std::string, std::function<void()>> held;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE(::testing::Message() << "step " << i << " key " << s.key);
    switch (s.op) {
      case Step::kFail:
        for (int n = 0; n < s.times; ++n) t.Fail({s.key});
        break;
      case Step::kBegin: {
        Throttle::Attempt a = t.Begin({s.key});
        EXPECT_EQ(a.wait, s.d);
        // A refused attempt is not held, so a Release step needs an earlier admitted Begin on its
        // key; without one, held.at throws.
        if (a.wait == Duration::zero()) {
          if (held.count(s.key)) held[s.key]();  // an earlier attempt on the key ends first
          held[s.key] = a.release;
        }
        break;
      }
      case Step::kRelease:
        held.at(s.key)();
        held.erase(s.key);
        break;
      case Step::kSucceed:
        t.Succeed({s.key});
        break;
      case Step::kWait:
        now += s.d;
        break;
      case Step::kAllow:
        EXPECT_EQ(t.Allow({s.key}), s.d);
        break;
      case Step::kSize:
        EXPECT_EQ(t.Size(), s.size);
        break;
    }
  }
}

const std::string kIP = "ip:192.0.2.1";
const std::string kAccount = "account:a@example.org";

TEST(ThrottleTest, Sequences) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // For an ip key the sixth failure blocks for 30 s and further ones double that: the 7th gives 1
  // minute, the 9th 4, the 10th 8 and the 11th 15 instead of 16. Begin adds attempts in flight to
  // the failures: after five failures and one held attempt the next Begin must wait 1 s, while
  // Allow still answers zero.
  std::vector<Case> cases = {
      {"five free failures, then blocks doubling up to 15 minutes",
       {Fail(kIP, 5), Begin(kIP, {}), Release(kIP), Fail(kIP), Begin(kIP, seconds(30)), Wait(seconds(30)),
        Begin(kIP, {}), Release(kIP), Fail(kIP), Begin(kIP, minutes(1)), Fail(kIP), Begin(kIP, minutes(2)),
        Fail(kIP), Begin(kIP, minutes(4)), Fail(kIP), Begin(kIP, minutes(8)), Fail(kIP), Begin(kIP, minutes(15)),
        Fail(kIP, 30), Begin(kIP, minutes(15))}},
      {"a new window after 15 minutes without a block",
       {Fail(kIP, 5), Wait(minutes(15) + milliseconds(1)), Fail(kIP), Begin(kIP, {}), Release(kIP), Fail(kIP, 4),
        Begin(kIP, {}), Release(kIP), Fail(kIP), Begin(kIP, seconds(30))}},
      {"an account key allows 50",
       {Fail(kAccount, 50), Begin(kAccount, {}), Release(kAccount), Fail(kAccount), Begin(kAccount, seconds(30))}},
      {"attempts in flight count",
       {Fail(kIP, 5), Begin(kIP, {}), Begin(kIP, seconds(1)), Allow(kIP, {}), Release(kIP), Begin(kIP, {}),
        Release(kIP)}},
      {"attempts in flight count from the first one",
       {Fail(kIP, 4), Begin(kIP, {}), Begin(kIP + "x", {}), Allow(kIP, {}), Release(kIP), Size(2),
        Release(kIP + "x"), Size(1)}},
      {"succeed clears a block", {Fail(kIP, 9), Allow(kIP, minutes(4)), Succeed(kIP), Begin(kIP, {}), Release(kIP),
                                  Size(0)}},
      {"an attempt without failure leaves nothing", {Begin(kIP, {}), Size(1), Release(kIP), Size(0)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunSteps(c.steps);
  }
}

// At 10,001 keys (an account's fresh failures not counted) the oldest idle keys go until
// 9,000 remain; the account keeps its block.
TEST(ThrottleTest, PruningKeepsTheNewest) {
  Time now = FromUnixMilli(1'700'000'000'000);
  Throttle t([&] { return now; });
  auto fail = [&](const std::string& key, int times) {
    for (int n = 0; n < times; ++n) t.Fail({key});
    // One millisecond per call gives the keys an order of age. Filling the table takes about 10 s,
    // less than the 30 s of a first block, so a zero wait below means a dropped key and not a
    // block that ran out.
    now += milliseconds(1);
  };
  fail(kAccount, 51);
  fail("ip:k0", 6);
  for (int i = 1; i < 9999; ++i) fail("ip:k" + std::to_string(i), 1);
  fail("ip:k9999", 6);
  EXPECT_EQ(t.Size(), 10001u);  // 10,000 besides the account: nothing pruned yet
  // The new key makes 10,001 besides the account, which sets off the pruning; 9,000 of them and
  // the account leave 9,001.
  Throttle::Attempt a = t.Begin({"ip:new"});
  ASSERT_EQ(a.wait, Duration::zero());
  EXPECT_EQ(t.Size(), 9001u);
  EXPECT_EQ(t.Allow({"ip:k0"}), Duration::zero());  // the oldest went, block and all
  EXPECT_GT(t.Allow({"ip:k9999"}), Duration::zero());
  EXPECT_GT(t.Allow({kAccount}), Duration::zero());
  a.release();
}

}  // namespace
}  // namespace quillmere::identity
