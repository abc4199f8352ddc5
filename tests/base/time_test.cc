/*
 * Pins the text forms of durations and timestamps in both directions. Tables feed the parsers
 * accepted and refused text, and the formatters are compared with exact strings. Values that do
 * not fit must be refused, so the examples include some on both sides of the limits.
 */
#include <gtest/gtest.h>

#include "base/time.h"

namespace quillmere {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(DurationTest, ParseAcceptsGoForms) {
  struct Case {
    const char* in;
    Duration want;
  };
  const Case cases[] = {
      {"0", Duration(0)},
      {"5m", minutes(5)},
      {"1h30m", hours(1) + minutes(30)},
      {"1.5s", milliseconds(1500)},
      {"-2s", seconds(-2)},
      {"+3ms", milliseconds(3)},
      {"250us", std::chrono::microseconds(250)},
      {"250µs", std::chrono::microseconds(250)},
      {"10ns", nanoseconds(10)},
      {".5m", seconds(30)},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_TRUE(d.has_value()) << c.in << ": " << d.error().Message();
    EXPECT_EQ(*d, c.want) << c.in;
  }
}

TEST(DurationTest, ParseRefusesMalformedText) {
  // A number needs a unit, with a bare 0 as the accepted exception, and a sign may stand only at
  // the front. The last text is well formed but comes to more nanoseconds than 64 bits hold.
  for (const char* in : {"", "5", "m", "5 m", "1x", "1h-5m", "--1s", "1.s.", "9999999999h"}) {
    EXPECT_FALSE(ParseDuration(in).has_value()) << in;
  }
}

TEST(DurationTest, FormatIsCompactAndRoundTrips) {
  struct Case {
    Duration in;
    const char* want;
  };
  const Case cases[] = {
      {Duration(0), "0s"},
      {seconds(90), "1m30s"},
      {hours(2), "2h0m0s"},
      {milliseconds(1500), "1.5s"},
      {milliseconds(3), "3ms"},
      {std::chrono::microseconds(2), "2µs"},
      {nanoseconds(7), "7ns"},
      {-seconds(5), "-5s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.in), c.want);
    // The compact text must parse back to the same value, including the minus sign and the µs
    // unit.
    EXPECT_EQ(*ParseDuration(FormatDuration(c.in)), c.in);
  }
}

TEST(TimeTest, RFC3339) {
  Time t = FromUnixMilli(1'700'000'000'123);
  EXPECT_EQ(FormatRFC3339(t), "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(FormatRFC3339(FromUnixMilli(1'700'000'000'000)), "2023-11-14T22:13:20Z");
  // Trailing zeros of the fraction are dropped: 120 ms prints as .12, and a whole second prints no
  // fraction at all.
  EXPECT_EQ(FormatRFC3339(FromUnixMilli(1'700'000'000'120)), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(FormatRFC3339Millis(t), "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(UnixMilli(t), 1'700'000'000'123);

  auto parsed = ParseRFC3339("2023-11-15T00:13:20.123+02:00");
  ASSERT_TRUE(parsed.has_value());
  // 00:13:20 at two hours east of UTC is 22:13:20 UTC on the day before, the same instant as t.
  EXPECT_EQ(*parsed, t);
  // Times beyond what Time holds (1677-09-21 to 2262-04-11) are refused, never wrapped.
  for (const char* bad : {"2023-11-14", "2023-13-01T00:00:00Z", "2023-11-14T22:13:20", "yesterday",
                          "2999-01-01T00:00:00Z", "0001-01-01T00:00:00Z", "9999-12-31T23:59:59.999999999Z",
                          "2262-04-12T00:00:00Z", "1677-09-21T00:00:00Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  }
  // These two lie just inside the limits, so the range check must not refuse too early.
  EXPECT_EQ(UnixMilli(ParseRFC3339("2262-04-10T00:00:00Z").value()), 9223200000000);
  // The offset moves this one back to 23:00 UTC on the last day of 1677, which still fits.
  EXPECT_EQ(UnixMilli(ParseRFC3339("1678-01-01T00:00:00+01:00").value()), -9214563600000);
}

}  // namespace
}  // namespace quillmere
