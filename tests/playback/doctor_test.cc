// The playback doctor: its rules as tables over events, plans and measures, and its sums
// over a store kept in memory.
#include "playback/doctor.h"

#include <gtest/gtest.h>

#include <map>

#include "playback/service.h"

namespace quillmere::playback {
namespace {

// Times are offsets in milliseconds from one fixed instant, so the tables can use small numbers
// and a length is simply the difference of two offsets, whatever the clock of the machine says.
Time T(int64_t ms) { return Time(std::chrono::milliseconds(1'700'000'000'000 + ms)); }

SessionEvent Ev(int64_t ms, std::string kind, std::string detail = "") {
  return SessionEvent{.at = T(ms), .kind = std::move(kind), .detail = std::move(detail)};
}

TEST(DoctorRules, Stalls) {
  struct Case {
    std::string name;
    std::vector<SessionEvent> events;
    // Tells whether the session still runs; it decides how a buffering event with no later event
    // is measured.
    bool live;
    int count;
    int64_t ms;
  };
  // In the first case the buffering at 100 comes before any "playing", so only the pair 10'000 to
  // 13'000 counts: 13'000 - 10'000 = 3000 ms.
  std::vector<Case> cases = {
      {"loading after the start is no stall; one of 3000 ms",
       {Ev(0, "started"), Ev(100, "buffering"), Ev(900, "playing"), Ev(10'000, "buffering"), Ev(13'000, "playing")},
       false, 1, 3000},
      {"loading after a seek is no stall",
       {Ev(0, "started"), Ev(100, "playing"), Ev(5000, "seek"), Ev(5100, "buffering"), Ev(6000, "playing")},
       false, 0, 0},
      {"a live session's last buffering lasts until now",
       {Ev(0, "started"), Ev(100, "playing"), Ev(20'000, "buffering")}, true, 1, 10'000},
      {"an ended session's last buffering counts with no length",
       {Ev(0, "started"), Ev(100, "playing"), Ev(20'000, "buffering")}, false, 1, 0},
      {"buffering first is loading", {Ev(0, "buffering"), Ev(10, "playing")}, true, 0, 0},
      {"no events", {}, true, 0, 0},
  };
  for (const Case& c : cases) {
    // "Now" is fixed at 30'000, which gives the live case its length: 30'000 - 20'000 = 10'000 ms.
    // The same events with live false still count one stall, but add 0 ms.
    Stalls s = StallCount(c.events, T(30'000), c.live);
    EXPECT_EQ(s.count, c.count) << c.name;
    EXPECT_EQ(s.ms, c.ms) << c.name;
  }
}

// A store kept in memory that counts its writes.
class MemoryHealth final : public HealthStore {
 public:
  // Inside this class the method name Health hides the type of the same name, so the type has to
  // be written playback::Health. A session without a row gives an empty optional, not an error.
  quillmere::Result<std::optional<playback::Health>> Health(const Context&, const id::ID& s) override {
    std::lock_guard lk(mu);
    auto it = rows.find(s);
    if (it == rows.end()) return std::optional<playback::Health>();
    return std::optional<playback::Health>(it->second);
  }
  Status PurgeHealth(const Context&) override {
    std::lock_guard lk(mu);
    rows.clear();
    return Ok();
  }
  Status SaveHealth(const Context&, const id::ID& s, const playback::Health& h) override {
    std::lock_guard lk(mu);
    // Counts calls, not rows: writing the same session again raises it, which is how the tests see
    // when the doctor chooses to save.
    ++saves;
    rows[s] = h;
    return Ok();
  }
  // The methods hold it around rows and saves. The tests read both fields directly, after the
  // reporting calls have returned.
  std::mutex mu;
  std::map<id::ID, playback::Health> rows;
  int saves = 0;
};

class DoctorTest : public ::testing::Test {
 protected:
  // Gives each test a doctor that is switched on, as one that is off measures nothing. The source
  // runs at 20 Mbit/s but the converted video at 5 Mbit/s, so a needed rate of 5'000'000 shows
  // that the output's rate is used and not the source's.
  void SetUp() override {
    doc_ = std::make_shared<Doctor>(store_);
    doc_->SetOn(true);
    rec_.id = id::New();
    rec_.network = "remote";
    rec_.plan.mode = std::string(kTranscode);
    rec_.plan.media_bitrate = 20'000'000;
    rec_.plan.tracks = {Track{.kind = "video", .action = "transcode", .out_bitrate = 5'000'000}};
  }
  // Sends one progress report for whatever session rec_.id names at that moment; a test moves to
  // another session by changing that id. A throughput of 0 stands for no reading and leaves the
  // throughput measures null.
  void Report(int64_t ms, std::string state, int64_t tp = 0, std::optional<int64_t> buffer = std::nullopt,
              std::optional<ConversionState> conv = std::nullopt, int64_t position_ms = 0) {
    ProgressEvent ev{.position_ms = position_ms, .state = std::move(state), .throughput_bps = tp, .buffer_ms = buffer};
    doc_->Observe(ctx_, log_, conv, T(ms), rec_, ev);
  }
  Context ctx_;
  logging::Logger log_;
  // Shared with the doctor built in SetUp, so a test can look at the rows and the write count
  // behind it.
  std::shared_ptr<MemoryHealth> store_ = std::make_shared<MemoryHealth>();
  std::shared_ptr<Doctor> doc_;
  Record rec_;
};

TEST_F(DoctorTest, ThroughputAgainstTheNeededRate) {
  // 4, 4 and 12 Mbit/s against 5 needed (threshold 5.5): two low of three.
  for (int64_t mbit : {4, 4, 12}) Report(mbit * 1000, "playing", mbit * 1'000'000, 800);
  Health h = doc_->Live(rec_.id).value();
  // The first two reports both carry the time 4000, since the time is derived from the rate, and
  // both are counted.
  EXPECT_EQ(h.samples, 3);
  EXPECT_EQ(h.tp_n, 3);
  EXPECT_EQ(h.tp_low, 2);
  EXPECT_EQ(h.tp_min, 4'000'000);
  EXPECT_EQ(h.needed_bps, 5'000'000);
  EXPECT_EQ(h.buffer_min, 800);

  // One stall of 1000 ms, from 5000 to 6000. The low readings lead to a finding only together with
  // a stall like this one.
  std::vector<SessionEvent> stalled = {Ev(0, "started"), Ev(10, "playing"), Ev(5000, "buffering"),
                                       Ev(6000, "playing")};
  Diagnosis d = Diagnose(rec_.plan, "remote", stalled, h, T(7000), true);
  EXPECT_EQ(d.verdict, "stalled");
  ASSERT_FALSE(d.findings.empty());
  // The order of findings matters here, as only the first is compared. Its throughput is the
  // lowest reading, not the average, and numbers are carried as strings.
  EXPECT_EQ(d.findings[0], (Finding{.code = "network_too_slow", .cause = "network", .severity = "problem",
                                    .fix = "lower_quality_remote",
                                    .params = {{"throughput_bps", "4000000"}, {"needed_bps", "5000000"}}}));
  nlohmann::ordered_json m = ToJSON(d)["measures"];
  // (4'000'000 + 4'000'000 + 12'000'000) / 3 = 6'666'666.67, cut to a whole number.
  EXPECT_EQ(m["throughput_avg_bps"], 6'666'666);
  EXPECT_EQ(m["buffer_min_ms"], 800);
  // No report carried a conversion state, so there is no speed to show; null keeps that apart from
  // a speed of 0.
  EXPECT_TRUE(m["speed_min"].is_null());

  // Two readings never tell a slow network, however low: the device is blamed instead.
  Health two = h;
  // Both readings are low, so only their number, one fewer than in h, keeps the network from being
  // blamed.
  two.tp_n = 2;
  two.tp_low = 2;
  Diagnosis d2 = Diagnose(rec_.plan, "local", stalled, two, T(7000), true);
  ASSERT_EQ(d2.findings.size(), 1u);
  EXPECT_EQ(d2.findings[0].code, "device_struggles");
  // Without a stall nothing is found about the network at all.
  EXPECT_TRUE(Diagnose(rec_.plan, "local", {Ev(0, "started"), Ev(1, "playing")}, h, T(7000), true).findings.empty());
}

TEST_F(DoctorTest, ConversionMeasuresAndServerTooSlow) {
  // A speed of 0.8 is slower than playback. The 12 s produced are compared with the viewer's
  // position when playback has to wait.
  ConversionState slow{.speed = 0.8, .produced = seconds(12)};
  Report(0, "playing", 0, std::nullopt, slow, 10'000);
  Report(1000, "playing", 0, std::nullopt, ConversionState{.speed = 1.226, .produced = seconds(20)}, 11'000);
  Report(2000, "buffering", 0, std::nullopt, slow, 10'000);  // 12 s produced < 14 s: behind
  Report(3000, "paused", 0, std::nullopt, slow, 10'000);     // a paused speed is not counted
  Health h = doc_->Live(rec_.id).value();
  // Only the two playing reports give a speed; the buffering one is counted as a wait instead.
  EXPECT_EQ(h.speed_n, 2);
  EXPECT_EQ(h.waits, 1);
  // The position was 10 s, and the 14 s it is held against lie 4 s further on. With only 12 s
  // produced, the wait is put down to the conversion.
  EXPECT_EQ(h.waits_behind, 1);
  std::vector<SessionEvent> ev = {Ev(0, "started"), Ev(10, "playing"), Ev(2000, "buffering"), Ev(2500, "playing")};
  Diagnosis d = Diagnose(rec_.plan, "local", ev, h, T(4000), false);
  ASSERT_FALSE(d.findings.empty());
  // A single wait with the conversion behind is enough for this finding, and it comes before any
  // other.
  EXPECT_EQ(d.findings[0], (Finding{.code = "server_too_slow", .cause = "server", .severity = "problem",
                                    .fix = "enable_hardware_or_direct_play", .params = {{"waits_behind", "1"}}}));
  nlohmann::ordered_json m = ToJSON(d)["measures"];
  EXPECT_EQ(m["speed_min"], 0.8);
  // The average is rounded to two decimals in the JSON.
  EXPECT_EQ(m["speed_avg"], 1.01);  // (0.8 + 1.226) / 2 = 1.013
  EXPECT_TRUE(m["throughput_min_bps"].is_null());
}

TEST_F(DoctorTest, FindingsOfEventsAndPlan) {
  Plan plan = rec_.plan;
  // The chain was picked because the best one was full, which gives the chain_busy finding. That
  // finding shows the label, not the device path.
  plan.placement = Placed{.chain = "vaapi:/dev/dri/renderD128", .label = "Intel UHD 630", .reason = "best_chain_full"};
  // Every reason gets the track "video", even the subtitle and audio ones, so the expected causes
  // below follow from the code alone. The default is an empty object, which ends up as empty
  // params.
  auto reason = [](std::string code, nlohmann::ordered_json params = nlohmann::ordered_json::object()) {
    return Reason{.code = std::move(code), .track = "video", .params = std::move(params)};
  };
  // Five reasons go in and three findings come out: subtitle_converted and audio_track_selection
  // describe ordinary choices and give none.
  plan.reasons = {reason("subtitle_converted"), reason("video_codec_unsupported", {{"codec", "hevc"}}),
                  reason("subtitle_burn_in_required", {{"stream", 3}}), reason("audio_track_selection"),
                  reason("bitrate_exceeds_limit", {{"limit_bps", 8000000}})};
  // The decoder error is reported twice, at 6 and at 8, but is expected once. Its detail is split
  // at the colon into error and detail; "no_picture" has no colon and so no detail.
  std::vector<SessionEvent> ev = {Ev(0, "started"), Ev(5, "software_fallback"), Ev(6, "client_error", "decoder_failed: boom"),
                                  Ev(7, "playing"), Ev(8, "client_error", "decoder_failed: boom"),
                                  Ev(9, "client_error", "no_picture")};
  // Without health sums, all findings have to come from the events and the plan.
  Diagnosis d = Diagnose(plan, "local", ev, std::nullopt, T(100), true);
  std::vector<Finding> want = {
      {"hardware_gave_way", "server", "warning", "check_hardware_acceleration", {}},
      {"chain_busy", "server", "info", "server_busy", {{"chain", "Intel UHD 630"}, {"reason", "best_chain_full"}}},
      {"client_error", "client", "problem", "", {{"error", "decoder_failed"}, {"detail", "boom"}}},
      {"client_error", "client", "problem", "", {{"error", "no_picture"}}},
      {"plan.video_codec_unsupported", "client", "info", "device_cannot_read", {{"codec", "hevc"}}},
      {"plan.subtitle_burn_in_required", "file", "info", "pick_text_subtitles", {{"stream", "3"}}},
      {"plan.bitrate_exceeds_limit", "settings", "info", "quality_choice", {{"limit_bps", "8000000"}}},
  };
  // The whole list is compared, so an extra finding or a changed order fails too: the fallback
  // first, then the busy chain, the client errors, and the plan's reasons in the plan's order.
  EXPECT_EQ(d.findings, want);
  EXPECT_TRUE(d.software_fallback);
  // Two findings are problems, yet they do not settle the verdict: with no samples it stays
  // unknown.
  EXPECT_EQ(d.verdict, "unknown");
  nlohmann::ordered_json j = ToJSON(d);
  EXPECT_EQ(j["measures"].dump(),
            R"({"samples":0,"throughput_min_bps":null,"throughput_avg_bps":null,"needed_bps":null,)"
            R"("buffer_min_ms":null,"speed_min":null,"speed_avg":null})");
  // Empty fields are left out of the JSON rather than written as empty: finding 0 has no params
  // and finding 2 has no fix.
  EXPECT_FALSE(j["findings"][0].contains("params"));
  EXPECT_FALSE(j["findings"][2].contains("fix"));

  struct Case {
    std::string code;
    // A slow server raises the burn-in finding from "info", as in the list above, to "warning".
    bool server_slow;
    std::optional<Finding> want;
  };
  // A code the doctor does not know still gives a finding, with cause "file" and severity "info",
  // so a new reason in the planner is not lost.
  std::vector<Case> cases = {
      {"subtitle_burn_in_required", true, Finding{"plan.subtitle_burn_in_required", "file", "warning", "pick_text_subtitles", {}}},
      {"hdr_tone_mapped", false, Finding{"plan.hdr_tone_mapped", "client", "info", "", {}}},
      {"server_too_slow", false, Finding{"plan.server_too_slow", "server", "warning", "", {}}},
      {"output_limited_by_server", false, Finding{"plan.output_limited_by_server", "server", "info", "", {}}},
      {"user_policy_limit", false, Finding{"plan.user_policy_limit", "settings", "info", "account_limit", {}}},
      {"video_interlaced", false, Finding{"plan.video_interlaced", "file", "info", "", {}}},
      {"something_new", false, Finding{"plan.something_new", "file", "info", "", {}}},
      {"subtitle_converted", true, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ReasonFinding(reason(c.code), c.server_slow), c.want) << c.code;
}

TEST_F(DoctorTest, VerdictsAndSaves) {
  Report(0, "playing");
  EXPECT_EQ(store_->saves, 1);  // the first report is saved
  std::vector<SessionEvent> smooth = {Ev(0, "started"), Ev(1, "playing")};
  // One sample is too few to call playback smooth; the second report below turns the same events
  // into "smooth".
  EXPECT_EQ(Diagnose(rec_.plan, "local", smooth, doc_->Live(rec_.id), T(0), true).verdict, "unknown");
  Report(10'000, "playing");
  EXPECT_EQ(store_->saves, 1);  // within the minute
  EXPECT_EQ(Diagnose(rec_.plan, "local", smooth, doc_->Live(rec_.id), T(0), true).verdict, "smooth");
  Report(20'000, "buffering");
  EXPECT_EQ(store_->saves, 2);  // every buffering report
  // The save at 20'000 restarted the minute. This report is 50 s after it and is not written; the
  // one at 80'000 is exactly 60 s after it and is.
  Report(70'000, "playing");
  EXPECT_EQ(store_->saves, 2);
  Report(80'000, "playing");
  EXPECT_EQ(store_->saves, 3);  // a minute after the last save
  Report(81'000, "paused");
  doc_->Flush(ctx_, log_, rec_.id);  // unsaved sums are written once more
  EXPECT_EQ(store_->saves, 4);
  // The reports at 0, 10, 20, 70, 80 and 81 s make six. The last was not saved when it came in, so
  // the flush had something to write.
  EXPECT_EQ(store_->rows[rec_.id].samples, 6);
  EXPECT_FALSE(doc_->Live(rec_.id));
  // The first flush dropped the session from memory, so a second one finds nothing to write.
  doc_->Flush(ctx_, log_, rec_.id);
  EXPECT_EQ(store_->saves, 4);

  // The next report starts from the saved row.
  Report(90'000, "playing");
  // Six samples from the row plus this one; a session that comes back after a flush goes on
  // counting instead of starting at 1.
  EXPECT_EQ(doc_->Live(rec_.id)->samples, 7);

  // Two reports in the same millisecond: the second is still saved at the flush.
  rec_.id = id::New();
  Report(95'000, "playing");
  Report(95'000, "paused");
  doc_->Flush(ctx_, log_, rec_.id);
  // The first report was saved at once with one sample. Judging by the time of the last save alone
  // would miss the second and leave the row at 1.
  EXPECT_EQ(store_->rows[rec_.id].samples, 2);

  // Switched off: the memory goes, the rows stay, nothing is measured.
  doc_->SetOn(false);
  EXPECT_FALSE(doc_->Live(rec_.id));
  Report(100'000, "buffering");
  EXPECT_FALSE(doc_->Live(rec_.id));
  // One row for each of the two session ids used so far. The buffering report just before would
  // have been saved had the doctor been on.
  EXPECT_EQ(store_->rows.size(), 2u);

  // A doctor without a store never measures.
  Doctor bare;
  // Switched on, so that only the lack of a store can be what stops it from measuring.
  bare.SetOn(true);
  bare.Observe(ctx_, log_, std::nullopt, T(0), rec_, ProgressEvent{.state = "playing"});
  EXPECT_FALSE(bare.Live(rec_.id));

  // The module: off until configured, purge empties the rows.
  auto mod = doc_->Module();
  EXPECT_EQ(mod->Manifest().id, "playback.doctor");
  // The doctor was switched off above, so On() turning true shows that the module acts on this
  // same doctor.
  mod->Configure(ctx_, true, {});
  EXPECT_TRUE(doc_->On());
  // The cast to a reference throws if the module is not a Purger, which fails the test.
  ASSERT_TRUE(dynamic_cast<modules::Purger&>(*mod).Purge(ctx_));
  EXPECT_TRUE(store_->rows.empty());
}

TEST_F(DoctorTest, IdleSessionsAreEvictedAtTheLimit) {
  // Fills the memory exactly to its limit with sessions last heard of at 0 s.
  for (size_t i = 0; i < Doctor::kMaxLive; ++i) {
    rec_.id = id::New();
    Report(0, "playing");
  }
  id::ID fresh = id::New();
  rec_.id = fresh;
  Report(60'000, "playing");  // all are fresh: the map grows
  rec_.id = id::New();
  // At 301 s the first sessions have been idle for 301 s, past the limit of 300 s, while the fresh
  // one has been idle for 241 s.
  Report(301'000, "playing");  // all but the one reported at 60 s are idle for more than 5 min
  EXPECT_TRUE(doc_->Live(fresh));
  EXPECT_TRUE(doc_->Live(rec_.id));
  size_t kept = 0;
  // A session's first report is saved at once, so the rows still hold every id used here, evicted
  // or not, and can be asked one by one.
  for (const auto& [id, h] : store_->rows) kept += doc_->Live(id) ? 1 : 0;
  EXPECT_EQ(kept, 2u);
}

}  // namespace
}  // namespace quillmere::playback
