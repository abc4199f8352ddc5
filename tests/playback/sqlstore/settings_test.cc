// The playback and conversion settings through the playback store: the stored texts, their
// writers, and strict reading.
#include <gtest/gtest.h>

#include <functional>

#include "fixture.h"

namespace quillmere::playback::sqlstore {
namespace {

using SettingsTest = PlaybackFixture;

// The error of a getter's answer, or success.
template <class T>
Status Outcome(const Result<T>& r) {
  // Drops the value and keeps the error, so getters of different types can share one function type
  // in the table of cases.
  if (!r) return Fail(r.error());
  return Ok();
}

// The ten minutes of release_ahead are stored in nanoseconds, which gives the 600000000000
// expected in the policy texts below.
transcoding::Policy Balanced() {
  return transcoding::Policy{.mode = "balanced",
                             .placement = transcoding::DefaultPlacement(),
                             .release = true,
                             .release_ahead = std::chrono::minutes(10)};
}

// A missing key is a successful read with no value, so value() on the result does not fail here
// and the check is on the optional inside.
TEST_F(SettingsTest, EveryKeyIsAbsentOnAnEmptyTable) {
  EXPECT_FALSE(store_->HistoryRetention(ctx_).value());
  EXPECT_FALSE(store_->TranscodePolicy(ctx_).value());
  EXPECT_FALSE(store_->TranscodePlacement(ctx_).value());
  EXPECT_FALSE(store_->TranscodeBench(ctx_).value());
  EXPECT_FALSE(store_->TranscodeHybrid(ctx_).value());
  // This getter has no optional: the empty string stands for "not set".
  EXPECT_EQ(store_->WhenTooSlow(ctx_).value(), "");
  EXPECT_FALSE(store_->ReleaseAhead(ctx_).value());
}

// Each case checks a setting twice, as the exact stored text and through its getter. The text
// matters by itself, because a change of format that still reads back would leave rows already
// stored in the old form.
TEST_F(SettingsTest, TheSevenKeysRoundTripWithTheirExactTextsAndWriters) {
  // The default-constructed id stands for the server as writer. The hybrid setting stores it as an
  // id, shown as #0, while the policy and the bench store NULL.
  const id::ID anna = Id(kAnna), server;
  transcoding::Placement placement = transcoding::DefaultPlacement();
  // The hybrid flag is set here on purpose, since the placement text has no field for it and must
  // lose it.
  transcoding::Placement cards{.all_cards = true, .disabled = {"intel"}, .order = {"nvidia"},
                               .max_encodes = {{"nvidia", 3}}, .hybrid = true};
  // The chains are given with "processor" first but come out with "nvidia" first, because the text
  // lists them in key order. In the text hybrid_4k and limits appear only for the chain that sets
  // them, while zero watts are written out.
  transcoding::Bench bench{.fingerprint = "cpu:16",
                           .at = At(0),
                           .chains = {{"processor", {.viewers_4k = 1, .viewers_1080 = 4, .watts_busy = 45,
                                                     .cpu_share = 1}},
                                      {"nvidia", {.viewers_4k = 3, .viewers_1080 = 8, .hybrid_4k = 2,
                                                  .watts_idle = 10, .watts_busy = 75, .watts_measured = true,
                                                  .limits = {"nvenc_sessions"}}}}};
  struct Case {
    const char* name;
    std::function<Status()> set;
    std::string_view key;
    std::string text;    // stored value
    std::string writer;  // stored updated_by
    // Runs after the setter and compares what the typed getter returns with the value written.
    std::function<bool()> reads_back;
  } cases[] = {
      {"retention", [&] { return store_->SetHistoryRetention(ctx_, 30, anna, At(1)); }, kKeyHistoryRetention, "30",
       "#61", [&] { return store_->HistoryRetention(ctx_).value() == std::optional<int>(30); }},
      {"hybrid off is present", [&] { return store_->SetTranscodeHybrid(ctx_, false, anna, At(1)); }, kKeyHybrid,
       "false", "#61", [&] { return store_->TranscodeHybrid(ctx_).value() == std::optional<bool>(false); }},
      {"hybrid by the server", [&] { return store_->SetTranscodeHybrid(ctx_, true, server, At(1)); }, kKeyHybrid,
       "true", "#0", [&] { return store_->TranscodeHybrid(ctx_).value() == std::optional<bool>(true); }},
      {"when too slow", [&] { return store_->SetWhenTooSlow(ctx_, "never_pause", anna, At(1)); }, kKeyWhenTooSlow,
       R"("never_pause")", "#61", [&] { return store_->WhenTooSlow(ctx_).value() == "never_pause"; }},
      {"release ahead", [&] { return store_->SetReleaseAhead(ctx_, 10, anna, At(1)); }, kKeyReleaseAhead, "10",
       "#61", [&] { return store_->ReleaseAhead(ctx_).value() == std::optional<int>(10); }},
      {"placement without lists", [&] { return store_->SetTranscodePlacement(ctx_, placement, anna, At(1)); },
       kKeyPlacement, R"({"all_cards":false,"reserve":true,"processor":true})", "#61",
       [&] { return store_->TranscodePlacement(ctx_).value() == std::optional(placement); }},
      {"placement with lists, hybrid never written",
       [&] { return store_->SetTranscodePlacement(ctx_, cards, anna, At(1)); }, kKeyPlacement,
       R"({"all_cards":true,"disabled":["intel"],"order":["nvidia"],"max_encodes":{"nvidia":3},"reserve":false,)"
       R"("processor":false})",
       "#61",
       [&] {
         // The expected value differs from the written one only in hybrid, which reads back as
         // false because it was never stored.
         transcoding::Placement want = cards;
         want.hybrid = false;
         return store_->TranscodePlacement(ctx_).value() == std::optional(want);
       }},
      {"policy by the server", [&] { return store_->SetTranscodePolicy(ctx_, Balanced(), server, At(1)); },
       kKeyPolicy,
       R"({"mode":"balanced","all_cards":false,"reserve":true,"processor":true,"hybrid":false,"release":true,)"
       R"("release_ahead":600000000000})",
       "NULL", [&] { return store_->TranscodePolicy(ctx_).value() == std::optional(Balanced()); }},
      {"policy by an administrator", [&] { return store_->SetTranscodePolicy(ctx_, Balanced(), anna, At(1)); },
       kKeyPolicy,
       R"({"mode":"balanced","all_cards":false,"reserve":true,"processor":true,"hybrid":false,"release":true,)"
       R"("release_ahead":600000000000})",
       "#61", [&] { return store_->TranscodePolicy(ctx_).value() == std::optional(Balanced()); }},
      {"bench", [&] { return store_->SetTranscodeBench(ctx_, bench, server, At(1)); }, kKeyBench,
       R"({"fingerprint":"cpu:16","at":"2023-11-14T22:13:20Z","chains":{"nvidia":{"viewers_4k":3,)"
       R"("viewers_1080":8,"hybrid_4k":2,"watts_idle":10.0,"watts_busy":75.0,"watts_measured":true,)"
       R"("cpu_share":0.0,"limits":["nvenc_sessions"]},"processor":{"viewers_4k":1,"viewers_1080":4,)"
       R"("watts_idle":0.0,"watts_busy":45.0,"watts_measured":false,"cpu_share":1.0}}})",
       "NULL", [&] { return store_->TranscodeBench(ctx_).value() == std::optional(bench); }},
      {"bench without chains", [&] { return store_->SetTranscodeBench(ctx_, {.fingerprint = "f"}, anna, At(1)); },
       kKeyBench, R"({"fingerprint":"f","at":"1970-01-01T00:00:00Z","chains":null})", "#61",
       [&] { return store_->TranscodeBench(ctx_).value() == std::optional(transcoding::Bench{.fingerprint = "f"}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Leaves the table empty, so the row checked below can only be the one this case writes.
    Exec("DELETE FROM settings");
    Status st = c.set();
    ASSERT_TRUE(st) << st.error().Message();
    // The key is bound as a parameter, and kT0 is taken off the time so that a write at At(1)
    // shows as 1.
    EXPECT_EQ(One("SELECT value, updated_by, updated_at - " + std::to_string(kT0) + " FROM settings WHERE key = ?",
                  {std::string(c.key)}),
              c.text + "|" + c.writer + "|1");
    EXPECT_TRUE(c.reads_back());
  }
}

TEST_F(SettingsTest, WritingAgainReplacesTheRowAndNoRetentionDeletesIt) {
  ASSERT_TRUE(store_->SetReleaseAhead(ctx_, 10, Id(kAnna), At(1)));
  ASSERT_TRUE(store_->SetReleaseAhead(ctx_, 25, Id(kBruno), At(2)));
  // The second write replaces the value, the writer and the time together, and the count shows
  // that no second row was added.
  EXPECT_EQ(One("SELECT count(*), value, updated_by, updated_at - " + std::to_string(kT0) +
                " FROM settings WHERE key = 'playback.release_ahead_minutes'"),
            "1|25|#62|2");
  ASSERT_TRUE(store_->SetHistoryRetention(ctx_, 30, Id(kAnna), At(1)));
  // No retention is stored as a missing row, not as a null value, so the getter gives the same
  // answer as before the first write.
  ASSERT_TRUE(store_->SetHistoryRetention(ctx_, std::nullopt, Id(kAnna), At(2)));
  EXPECT_FALSE(store_->HistoryRetention(ctx_).value());
  EXPECT_EQ(One("SELECT count(*) FROM settings WHERE key = 'playback.history_retention_days'"), "0");
}

TEST_F(SettingsTest, StoredValuesOfAnotherTypeFailWithTheirKey) {
  struct Case {
    std::string_view key;
    std::string stored;
    std::function<Status()> read;
  } cases[] = {
      {kKeyReleaseAhead, R"("10")", [&] { return Outcome(store_->ReleaseAhead(ctx_)); }},
      {kKeyReleaseAhead, "10.0", [&] { return Outcome(store_->ReleaseAhead(ctx_)); }},
      {kKeyReleaseAhead, "1e1", [&] { return Outcome(store_->ReleaseAhead(ctx_)); }},
      {kKeyHistoryRetention, "10.0", [&] { return Outcome(store_->HistoryRetention(ctx_)); }},
      {kKeyHistoryRetention, R"("10")", [&] { return Outcome(store_->HistoryRetention(ctx_)); }},
      {kKeyHybrid, "1", [&] { return Outcome(store_->TranscodeHybrid(ctx_)); }},
      {kKeyWhenTooSlow, "5", [&] { return Outcome(store_->WhenTooSlow(ctx_)); }},
      {kKeyPolicy, R"({"release_ahead":1.5})", [&] { return Outcome(store_->TranscodePolicy(ctx_)); }},
      {kKeyPolicy, R"({"mode":3})", [&] { return Outcome(store_->TranscodePolicy(ctx_)); }},
      {kKeyPolicy, "[]", [&] { return Outcome(store_->TranscodePolicy(ctx_)); }},
      {kKeyPlacement, R"({"max_encodes":{"a":2.5}})",
       [&] { return Outcome(store_->TranscodePlacement(ctx_)); }},
      {kKeyPlacement, R"({"reserve":1})", [&] { return Outcome(store_->TranscodePlacement(ctx_)); }},
      {kKeyBench, R"({"at":"yesterday"})", [&] { return Outcome(store_->TranscodeBench(ctx_)); }},
      {kKeyBench, R"({"chains":{"x":{"viewers_4k":"2"}}})",
       [&] { return Outcome(store_->TranscodeBench(ctx_)); }},
  };
  for (const Case& c : cases) {
    // The cases have no names, so the key and the stored text identify a failing one.
    SCOPED_TRACE(std::string(c.key) + " = " + c.stored);
    Exec("DELETE FROM settings");
    // The row is inserted directly because the setters take typed values and could not write these
    // texts.
    Exec("INSERT INTO settings (key, value, updated_at) VALUES (?, ?, 1)", {std::string(c.key), c.stored});
    Status st = c.read();
    // This has to stop the test on an unexpected success, since the next line reads the error.
    ASSERT_FALSE(st);
    // The key at the front of the message tells which setting holds the bad value.
    EXPECT_TRUE(st.error().Message().starts_with(std::string(c.key) + ": ")) << st.error().Message();
  }
  // Release ahead is a plain decimal integer, a sign allowed.
  Exec("UPDATE settings SET key = 'playback.release_ahead_minutes', value = '-3'");
  // The update above has no condition because the loop leaves exactly one row, which it turns into
  // this setting. The getter returns -3 as stored, so it checks the form of the number and not its
  // range.
  EXPECT_EQ(store_->ReleaseAhead(ctx_).value(), std::optional<int>(-3));
}

}  // namespace
}  // namespace quillmere::playback::sqlstore
