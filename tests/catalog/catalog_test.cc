/*
 * Checks the names of catalog kinds and states, the coded errors, and the figures shown while a
 * title is still downloading. Names are taken to text and parsed back. Errors are wrapped in
 * further messages and must still give up their code and HTTP status. Arrivals turn byte counts, a
 * rate and a running time into a percentage and a wait in seconds. The tests share no state and
 * can run in any order.
 */
#include "catalog/catalog.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "catalog/arrivals.h"
#include "catalog/errors.h"

namespace quillmere::catalog {
namespace {

TEST(CatalogTest, NamesRoundTrip) {
  for (Kind k :
       {Kind::kMovie, Kind::kSeries, Kind::kSeason, Kind::kEpisode, Kind::kPersonalVideo, Kind::kAlbum, Kind::kTrack})
    EXPECT_EQ(ParseKind(Name(k)).value(), k);
  // The round trip alone would pass with any consistent spelling; this pins the text itself.
  EXPECT_EQ(Name(Kind::kPersonalVideo), "personal_video");
  EXPECT_EQ(Name(MatchState::kPendingReview), "pending_review");
  EXPECT_EQ(ParseMatchState("manual").value(), MatchState::kManual);
  EXPECT_EQ(ParseIdentifyState("unrecognized").value(), IdentifyState::kUnrecognized);
  EXPECT_EQ(ParseKind("film").error().Message(), "catalog: unknown kind \"film\"");
  // Parsing is case-sensitive: "manual" style lower case is the only form accepted here.
  EXPECT_FALSE(ParseMatchState("Auto"));
  EXPECT_TRUE(IsTopLevel(Kind::kAlbum));
  EXPECT_FALSE(IsTopLevel(Kind::kTrack));
}

TEST(CatalogTest, ErrorsKeepCodeAndStatusThroughWraps) {
  // Two wraps deep, so both the identity test and the cast below have to search the whole chain.
  quillmere::Error wrapped = Errorf("catalog store: list: %w", Errorf("%w: cursor", kErrBadRequest));
  EXPECT_EQ(wrapped.Message(), "catalog store: list: invalid query: cursor");
  EXPECT_TRUE(Is(wrapped, kErrBadRequest));
  EXPECT_FALSE(Is(wrapped, kErrNotFound));
  const CodedError* coded = As<CodedError>(wrapped);
  ASSERT_NE(coded, nullptr);
  EXPECT_EQ(coded->ErrorCode(), "bad_request");
  EXPECT_EQ(coded->HTTPStatus(), 400);
  // The coded error found in the chain carries its own short message, without the text added by
  // the wraps.
  EXPECT_EQ(coded->Message(), "invalid query");
  EXPECT_EQ(As<catalog::Error>(kErrStorageOffline)->HTTPStatus(), 503);
  EXPECT_EQ(As<catalog::Error>(kErrConfirmDelete)->ErrorCode(), "confirmation_required");
  // Two refusals with the same code are still told apart.
  EXPECT_FALSE(Is(kErrNotInReview, kErrNotIdentified));
  quillmere::Error own = NewError("validation_failed", 422, "title: 1 to 300 characters");
  EXPECT_EQ(As<CodedError>(own)->HTTPStatus(), 422);
}

TEST(CatalogTest, ArrivalView) {
  const int64_t mb = 1000000;
  struct Case {
    const char* name;
    Arrival a;
    int64_t duration_ms;
    ArrivalView want;
  };
  // Expected values are percent, rate, seconds to wait and paused; a wait of -1 means it cannot be
  // told. 29 of 100 guards the rounding: 0.29 * 100 falls just below 29 in floating point, and
  // plain truncation would show 28. Real fractions round down, so 100 of 700 gives 14.
  const Case cases[] = {
      {"total 0", {.total = 0, .done = 0, .rate_bps = 0}, 0, {0, 0, -1, false}},
      {"29 of 100", {.total = 100, .done = 29, .rate_bps = 1}, 0, {29, 1, -1, false}},
      // 900 MB missing at 1 MB/s: a quarter of an hour, well within 100 minutes.
      {"100-minute title", {.total = 1000 * mb, .done = 100 * mb, .rate_bps = mb}, 100 * 60000, {10, mb, 0, false}},
      // 600 s missing; 600 s * 0.8 - 120 = 360 s playable: 240 s to wait.
      {"10-minute title", {.total = 700 * mb, .done = 100 * mb, .rate_bps = mb}, 10 * 60000, {14, mb, 240, false}},
      // Two minutes or less: the whole download.
      {"2-minute title", {.total = 100 * mb, .done = 90 * mb, .rate_bps = mb}, 2 * 60000, {90, mb, 10, false}},
      {"paused", {.total = 100, .done = 50, .rate_bps = 10, .paused = true}, 60000, {50, 10, -1, true}},
      {"rate 0", {.total = 100, .done = 50, .rate_bps = 0}, 60000, {50, 0, -1, false}},
      {"duration unknown", {.total = 100, .done = 50, .rate_bps = 10}, 0, {50, 10, -1, false}},
      {"done past total", {.total = 100, .done = 150, .rate_bps = 10}, 60000, {100, 10, 0, false}},
  };
  for (const auto& c : cases) {
    ArrivalView v = c.a.View(c.duration_ms);
    EXPECT_EQ(v.percent, c.want.percent) << c.name;
    EXPECT_EQ(v.rate_bps, c.want.rate_bps) << c.name;
    EXPECT_EQ(v.watchable_in_s, c.want.watchable_in_s) << c.name;
    EXPECT_EQ(v.paused, c.want.paused) << c.name;
  }
  // The fraction stays between 0 and 1: an unknown total gives 0 rather than a division by zero,
  // and 9 of 4 is held at 1.
  EXPECT_EQ((Arrival{.total = 0, .done = 5}.Fraction()), 0);
  EXPECT_EQ((Arrival{.total = 4, .done = 1}.Fraction()), 0.25);
  EXPECT_EQ((Arrival{.total = 4, .done = 9}.Fraction()), 1);
  EXPECT_EQ(ToJSON(ArrivalView{42, 1000, -1, true}).dump(),
            R"({"percent":42,"rate_bps":1000,"watchable_in_s":-1,"paused":true})");
}

}  // namespace
}  // namespace quillmere::catalog
