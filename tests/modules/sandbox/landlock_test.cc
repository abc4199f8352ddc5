/*
 * Checks the Landlock setup in two ways: the first test computes ruleset attributes from a version
 * number and a policy alone, while the second asks the running kernel and accepts either answer,
 * as long as Current and LandlockABI agree on it and on the reason.
 */
#include <gtest/gtest.h>

#include "modules/sandbox/landlock.h"

namespace quillmere::sandbox {
namespace {

TEST(LandlockTest, RulesetByVersion) {
  struct Case {
    int version;
    bool network;
    uint64_t fs, net, scoped;
    size_t size;
  };
  const Case cases[] = {
      {1, false, 0x1FFF, 0, 0, 8},      {2, false, 0x3FFF, 0, 0, 8},  {3, false, 0x7FFF, 0, 0, 8},
      {4, false, 0x7FFF, 3, 0, 16},     {4, true, 0x7FFF, 0, 0, 16},  {5, false, 0xFFFF, 3, 0, 16},
      {6, false, 0xFFFF, 3, 3, 24},     {6, true, 0xFFFF, 0, 3, 24},  {7, false, 0xFFFF, 3, 3, 24},
  };
  for (const auto& c : cases) {
    Policy p;
    p.network = c.network;
    RulesetAttr a = MakeRulesetAttr(c.version, p);
    EXPECT_EQ(a.handled_fs, c.fs) << c.version;
    EXPECT_EQ(a.handled_net, c.net) << c.version;
    EXPECT_EQ(a.scoped, c.scoped) << c.version;
    EXPECT_EQ(a.size, c.size) << c.version;
  }
  // The data folder on a version 1 kernel: no REFER, no TRUNCATE.
  EXPECT_EQ(HandledRights(1) & kDataRights, 0x01BEu);
  // 0x61BE is 0x01BE plus 0x2000 and 0x4000, the bits that join the fs column above at versions 2
  // (0x3FFF) and 3 (0x7FFF).
  EXPECT_EQ(HandledRights(6) & kDataRights, 0x61BEu);
}

TEST(LandlockTest, CurrentAgreesWithTheVersionQuery) {
  auto [ok, reason] = Current();
  Result<int> abi = LandlockABI();
  EXPECT_EQ(ok, abi.has_value());
  if (ok) {
    EXPECT_GT(*abi, 0);
    EXPECT_EQ(reason, "");
  } else {
    EXPECT_EQ(reason, abi.error().Message());
  }
}

}  // namespace
}  // namespace quillmere::sandbox
