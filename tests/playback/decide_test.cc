// The play decision's rules over hand-written streams: the video conversion figures (fit,
// frame rates, speed forecast, keep-up ladder, height and bitrate rules), the bitrate
// ceiling, quality limits, audio choices and subtitles, and the plan's JSON form.
#include "playback/decide.h"

#include <gtest/gtest.h>

namespace quillmere::playback {
namespace {

// An 8-bit SDR picture at 24 frames a second and level 40. The bit rate is not set here, so tests
// that depend on it set it themselves, and the 4K rows that must not trip over the level raise it
// to 51.
Stream Video(int w, int h, std::string codec = "h264") {
  return Stream{.index = 0, .kind = "video", .codec = std::move(codec), .profile = "High", .level = 40,
                .width = w, .height = h, .frame_rate = "24/1", .bit_depth = 8, .pix_fmt = "yuv420p", .hdr = "none",
                .is_default = true};
}
Stream Audio(int index, std::string codec, int channels, int64_t bit_rate = 0, bool is_default = false) {
  return Stream{.index = index, .kind = "audio", .codec = std::move(codec), .bit_rate = bit_rate,
                .channels = channels, .sample_rate = 48000, .is_default = is_default};
}

// An input with every ability switched on and a file rate of 5,000,000; tests switch off or limit
// what they are about.
DecideInput Input(std::string profile, std::vector<Stream> streams, std::string container = "mp4") {
  return DecideInput{.container = std::move(container),
                     .bit_rate = 5000000,
                     .streams = std::move(streams),
                     .client = {.profile = std::move(profile)},
                     .allow_experimental = true,
                     .can_transcode = true,
                     .can_encode_video = true};
}

// Keeps the plan's order, so comparing the result checks the order of the reasons as well as their
// presence.
std::vector<std::string> Codes(const Plan& p) {
  std::vector<std::string> out;
  for (const Reason& r : p.reasons) out.push_back(r.code);
  return out;
}
// The pointer leads into the plan and is null when no reason has the code. It must not outlive the
// plan: a call on a temporary plan is good only within the same expression.
const Reason* Find(const Plan& p, std::string_view code) {
  for (const Reason& r : p.reasons) {
    if (r.code == code) return &r;
  }
  return nullptr;
}
// Returns the first track of the kind, or null, under the same lifetime rule as Find.
const Track* TrackOf(const Plan& p, std::string_view kind) {
  for (const Track& t : p.tracks) {
    if (t.kind == kind) return &t;
  }
  return nullptr;
}

TEST(VideoFiguresTest, Fit) {
  // The source size, then the greatest width, height and effective height, where 0 means no limit,
  // then the expected output size.
  struct Row {
    int w, h, mw, mh, me, ow, oh;
  };
  // Sizes keep their shape and are rounded down to even numbers, never below 2. For 1920x800 at
  // effective height 720 the width may be 1280 (720 x 16 / 9), the height becomes 533.3 and so
  // 532. For 1000x3000 at height 1000 the width is 333.3 and so 332.
  for (const Row& r : std::vector<Row>{{3840, 2160, 0, 0, 1080, 1920, 1080},
                                       {1920, 800, 0, 0, 720, 1280, 532},
                                       {1919, 1079, 0, 0, 0, 1918, 1078},
                                       {3840, 2160, 1920, 1080, 0, 1920, 1080},
                                       {3840, 1600, 1920, 0, 0, 1920, 800},
                                       {1000, 3000, 0, 1000, 0, 332, 1000},
                                       {3, 3, 0, 0, 0, 2, 2},
                                       {1920, 1080, 1, 1, 1, 2, 2}}) {
    EXPECT_EQ(Fit(r.w, r.h, r.mw, r.mh, r.me), std::make_pair(r.ow, r.oh)) << r.w << "x" << r.h << " " << r.me;
  }
}

TEST(VideoFiguresTest, KnownFrameRate) {
  EXPECT_NEAR(KnownFrameRate("24000/1001"), 23.976, 0.001);
  struct Row {
    const char* text;
    double rate;
  };
  // Zero stands for an unknown rate: malformed text, a zero denominator, a negative value and an
  // implausibly high 240 all give it, while 120 is still taken.
  for (const Row& r : {Row{"25", 25}, Row{"120", 120}, Row{"120/1", 120}, Row{"240", 0}, Row{"0/0", 0},
                       Row{"word", 0}, Row{"", 0}, Row{"25/0", 0}, Row{"-25", 0}, Row{"30/1/2", 0}, Row{"2.5", 2.5}}) {
    EXPECT_EQ(KnownFrameRate(r.text), r.rate) << r.text;
  }
}

// Rates chosen so that per-frame times come out round: decoding a 3840x2160 frame takes
// 1/48 s, encoding a 1920x1080 frame 1/96 s.
transcoding::Hardware TimedProcessor() {
  transcoding::Hardware hw;
  hw.max_height = 2160;
  // Rates are pixels per second: 3840 x 2160 is 8,294,400 pixels, and 398,131,200 / 8,294,400 is
  // 48 frames a second.
  hw.software_decode = {{"hevc", 398131200}, {"h264", 398131200}};
  hw.software_encode = 199065600;
  // The faster encoding steps 1 and 2: 192 and 384 frames of 1080p a second, against 96 at step 0.
  hw.software_encode_faster = {398131200, 796262400};
  return hw;
}

TEST(VideoFiguresTest, SoftwareSpeed) {
  transcoding::Hardware hw = TimedProcessor();
  Stream uhd = Video(3840, 2160, "hevc");
  // The speed is one over the work for a second of video: 24 x (1/48 + 1/96) = 0.75 s, so about
  // 1.33 times real time.
  EXPECT_DOUBLE_EQ(SoftwareSpeed(1920, 1080, false, 0, hw, uhd), 1 / (24 * (1.0 / 48 + 1.0 / 96)));
  // The fourth argument picks the encoding step; step 2 encodes a 1080p frame in 1/384 s, which
  // gives about 1.78.
  EXPECT_DOUBLE_EQ(SoftwareSpeed(1920, 1080, false, 2, hw, uhd), 1 / (24 * (1.0 / 48 + 1.0 / 384)));
  // Scaling is charged by the pixels of the source and tone mapping by those of the output, hence
  // the two different factors here.
  hw.software_scale = 8294400 * 100.0;  // a 4K frame scaled in 1/100 s
  hw.software_tone = 2073600 * 50.0;    // a 1080p frame tone-mapped in 1/50 s
  EXPECT_DOUBLE_EQ(SoftwareSpeed(1920, 1080, true, 0, hw, uhd),
                   1 / (24 * (1.0 / 48 + 1.0 / 96 + 1.0 / 100 + 1.0 / 50)));
  // The output has four times the pixels of 1080p, so encoding a frame costs 4/96 s; the scaling
  // rate set above must add nothing.
  EXPECT_DOUBLE_EQ(SoftwareSpeed(3840, 2160, false, 0, hw, uhd), 1 / (24 * (1.0 / 48 + 4.0 / 96)))
      << "no scaling when the output is not smaller";
  uhd.frame_rate = "50/1";
  // A fresh processor is passed, because hw now carries the scaling and tone-mapping rates, whose
  // costs would be added.
  EXPECT_DOUBLE_EQ(SoftwareSpeed(1920, 1080, false, 0, TimedProcessor(), uhd), 1 / (50 * (1.0 / 48 + 1.0 / 96)));
  uhd.frame_rate = "";
  EXPECT_DOUBLE_EQ(SoftwareSpeed(1920, 1080, false, 0, TimedProcessor(), uhd), 1 / (24 * (1.0 / 48 + 1.0 / 96)))
      << "an unknown rate counts as 24";

  // The 8-bit decoding rate, only for 8-bit sources.
  transcoding::Hardware eight = TimedProcessor();
  eight.software_decode = {{"hevc8", 398131200}};
  Stream ten = Video(3840, 2160, "hevc");
  ten.bit_depth = 10;
  // A 10-bit source can't use the hevc8 rate and there is no plain hevc rate, so the speed is 0,
  // meaning that no forecast is possible.
  EXPECT_EQ(SoftwareSpeed(1920, 1080, false, 0, eight, ten), 0);
  ten.bit_depth = 8;
  EXPECT_GT(SoftwareSpeed(1920, 1080, false, 0, eight, ten), 0);
  // With both rates present the 8-bit one must win for an 8-bit source; the plain rate of 1 pixel
  // a second would make the speed almost nothing.
  eight.software_decode = {{"hevc", 1}, {"hevc8", 398131200}};
  EXPECT_DOUBLE_EQ(SoftwareSpeed(1920, 1080, false, 0, eight, ten), 1 / (24 * (1.0 / 48 + 1.0 / 96)));
  // A codec without a decoding rate, or an output without a width, gives 0 too.
  EXPECT_EQ(SoftwareSpeed(1920, 1080, false, 0, TimedProcessor(), Video(3840, 2160, "av1")), 0);
  EXPECT_EQ(SoftwareSpeed(0, 1080, false, 0, TimedProcessor(), Video(3840, 2160)), 0);
}

TEST(VideoFiguresTest, KeepUpRungs) {
  Stream uhd = Video(3840, 2160);
  // The track is the output as planned; the ladder's first rung repeats its size and bitrate, and
  // the lower rungs follow.
  Track t{.out_width = 1920, .out_height = 1080, .out_bitrate = 8000000};
  transcoding::Hardware card;
  card.name = "nvidia";
  std::vector<transcoding::Rung> rungs = KeepUpRungs(0, 0, card, uhd, t);
  // On a card the 720 and 540 rungs get 6,000,000 and 3,000,000; the processor case below expects
  // 4,000,000 and 2,000,000 for the same sizes.
  EXPECT_EQ(rungs, (std::vector<transcoding::Rung>{{1920, 1080, 8000000}, {1280, 720, 6000000}, {960, 540, 3000000}}));
  // On the processor, with costs.
  rungs = KeepUpRungs(0, 0, TimedProcessor(), uhd, t);
  ASSERT_EQ(rungs.size(), 3u);
  EXPECT_EQ(rungs[1].bitrate, 4000000);
  EXPECT_EQ(rungs[2].bitrate, 2000000);
  // A rung's cost is the seconds of work for one second of video, the inverse of the speed: 0.75
  // here.
  EXPECT_NEAR(rungs[0].cost, 24 * (1.0 / 48 + 1.0 / 96), 1e-12);
  // 921,600 is 1280 x 720, so a frame is encoded in 1/216 s and the cost falls to about 0.61;
  // decoding still costs 0.5, because the source stays the same.
  EXPECT_NEAR(rungs[1].cost, 24 * (1.0 / 48 + 921600.0 / 199065600), 1e-12);
  // Not timed: no costs at all.
  rungs = KeepUpRungs(0, 0, transcoding::Hardware{}, uhd, t);
  for (const transcoding::Rung& r : rungs) EXPECT_EQ(r.cost, 0);
  // A card decoding the source: no costs either.
  Track decoded = t;
  decoded.hw_decode = true;
  // The processor's decoding rate says nothing about a card's work, so even a timed processor must
  // give no cost.
  EXPECT_EQ(KeepUpRungs(0, 0, TimedProcessor(), uhd, decoded)[1].cost, 0);

  Track hd{.out_width = 1280, .out_height = 720, .out_bitrate = 4000000};
  EXPECT_EQ(KeepUpRungs(0, 0, card, uhd, hd), (std::vector<transcoding::Rung>{{1280, 720, 4000000}, {960, 540, 3000000}}));
  // With nothing below 540 the list is empty: a ladder with only the current output would offer no
  // step down.
  EXPECT_TRUE(KeepUpRungs(0, 0, card, uhd, Track{.out_width = 960, .out_height = 540, .out_bitrate = 2000000}).empty());
  // An effective height of exactly 800 (1422 x 9 / 16 = 799) still offers 720.
  EXPECT_EQ(KeepUpRungs(0, 0, card, Video(1422, 800), Track{.out_width = 1422, .out_height = 800, .out_bitrate = 8000000}),
            (std::vector<transcoding::Rung>{{1422, 800, 8000000}, {1278, 720, 6000000}, {958, 540, 3000000}}));
  // A scaler that divides by 2 at most: nothing narrower than 1920 for a 3840-wide source.
  transcoding::Hardware halves = card;
  // Half of 3840 is 1920, so the 1280 rung can't be reached and no ladder remains.
  halves.max_reduction = 2;
  EXPECT_TRUE(KeepUpRungs(0, 0, halves, uhd, t).empty());
  // A rung never asks more than the one before it.
  Track thin = t;
  // The card's usual 6,000,000 for 720 would exceed the planned 3,000,000, so the rung is held to
  // that.
  thin.out_bitrate = 3000000;
  EXPECT_EQ(KeepUpRungs(0, 0, card, uhd, thin)[1].bitrate, 3000000);
  // A source without a known size has no shape to scale from, so there are no rungs.
  EXPECT_TRUE(KeepUpRungs(0, 0, card, Video(0, 0), t).empty());
}

TEST(DecideTest, VideoLimitsAndCeilings) {
  // Each row changes a common starting input, then names the exact list of reason codes in order;
  // the check looks at further details and may be null.
  struct Row {
    const char* name;
    std::function<void(DecideInput&)> setup;
    std::vector<std::string> codes;
    std::function<void(const Plan&)> check;
  };
  const std::vector<Row> rows = {
      {"4K H.264 for conservative",
       [](DecideInput& in) {
         in.client.profile = "conservative";
         // Both streams are replaced, since the starting picture is 1080p; the size and the level
         // must then each give a reason of their own.
         in.streams = {Video(3840, 2160), Audio(1, "aac", 2, 128000, true)};
         in.streams[0].level = 51;
       },
       {"video_profile_unsupported", "video_resolution_exceeds_limit"},
       [](const Plan& p) {
         EXPECT_EQ(p.mode, kTranscode);
         // The dumped text is compared, so the order of the keys counts, not just their values.
         EXPECT_EQ(p.reasons[0].params.dump(), R"({"profile":"High","level":51,"bit_depth":8})");
         EXPECT_EQ(p.reasons[1].params.dump(), R"({"width":3840,"height":2160,"limit":"1920x1080"})");
         const Track* v = TrackOf(p, "video");
         EXPECT_EQ(v->out_width, 1920);
         EXPECT_EQ(v->out_height, 1080);
       }},
      {"requested quality 1080p on a 1080p picture", [](DecideInput& in) {
         // The limit equals the picture's height, so nothing is converted and no reason is given.
         in.limit_height = 1080;
         in.limit_source = "quality";
       }, {}, nullptr},
      {"requested quality 720p", [](DecideInput& in) {
         in.limit_height = 720;
         in.limit_source = "quality";
       }, {"user_requested_quality"}, [](const Plan& p) {
         EXPECT_EQ(p.reasons[0].params.dump(), R"({"max_height":720})");
         EXPECT_EQ(TrackOf(p, "video")->out_height, 720);
       }},
      {"a wide picture counts by its width", [](DecideInput& in) {
         in.streams[0] = Video(1920, 800);
         // 1920x800 counts as 1920 x 9 / 16 = 1080. With the 5 % tolerance, 1027 allows 1078.35,
         // which is below 1080, so the picture is converted.
         in.limit_height = 1027;
         in.limit_source = "quality";
       }, {"user_requested_quality"}, nullptr},
      {"within the 5 % tolerance", [](DecideInput& in) {
         in.streams[0] = Video(1920, 800);
         // 1029 x 1.05 = 1080.45, just enough to let an effective height of 1080 pass.
         in.limit_height = 1029;
       }, {}, nullptr},
      {"the account's remote limit", [](DecideInput& in) {
         in.limit_height = 720;
         // The source of the limit chooses the code: policy gives user_policy_limit, while a limit
         // without a source is reported as requested quality, as later rows show.
         in.limit_source = "policy";
       }, {"user_policy_limit"}, nullptr},
      {"the client's ceiling", [](DecideInput& in) {
         in.client.max_bitrate = 5000000;
         in.streams[0].bit_rate = 8000000;
       }, {"bitrate_exceeds_limit"}, [](const Plan& p) {
         EXPECT_EQ(p.reasons[0].params.dump(), R"({"bitrate":8000000,"limit":5000000,"limit_source":"client"})");
         // The budget is nine tenths of the ceiling, 4,500,000 of 5,000,000; after the sound
         // 4,372,000 are left for the picture.
         EXPECT_EQ(TrackOf(p, "video")->out_bitrate, 4500000 - 128000) << "the budget less the audio";
       }},
      {"the file's rate stands in for an unknown stream rate", [](DecideInput& in) {
         in.client.max_bitrate = 4000000;
         in.streams[0].bit_rate = 0;
         // One bit a second above the ceiling, so the file's rate alone must force the conversion.
         in.bit_rate = 4000001;
       }, {"bitrate_exceeds_limit"}, [](const Plan& p) {
         EXPECT_EQ(p.reasons[0].params["bitrate"], 4000001);
       }},
      {"a low source rate", [](DecideInput& in) {
         in.limit_height = 720;
         in.streams[0].bit_rate = 500000;
       }, {"user_requested_quality"}, [](const Plan& p) {
         // The output gets more than the 500,000 of the source: a very low source rate is not
         // carried over as it stands.
         EXPECT_EQ(TrackOf(p, "video")->out_bitrate, 1000000);
       }},
      {"a 3 Mb/s source converted to 1080p", [](DecideInput& in) {
         // Interlacing forces a conversion without any limit on size or rate, so the expected
         // 3,000,000 comes from the source's own rate.
         in.streams[0].interlaced = true;
         in.streams[0].bit_rate = 3000000;
       }, {"video_interlaced"}, [](const Plan& p) {
         EXPECT_EQ(TrackOf(p, "video")->out_bitrate, 3000000);
         EXPECT_TRUE(TrackOf(p, "video")->deinterlace);
       }},
      {"a processor chain's ceiling height", [](DecideInput& in) {
         in.client.max_bitrate = 12000000;
         in.streams[0] = Video(3840, 2160);
         in.streams[0].level = 51;
         in.streams[0].bit_rate = 13000000;
       }, {"bitrate_exceeds_limit"}, [](const Plan& p) {
         // Under the same 12,000,000 ceiling the processor may keep 1440 lines, while the card's
         // H.264 row below must come down to 1080.
         EXPECT_EQ(TrackOf(p, "video")->out_height, 1440);
       }},
      {"a card chain making H.264 with the same ceiling", [](DecideInput& in) {
         in.client.max_bitrate = 12000000;
         in.streams[0] = Video(3840, 2160);
         in.streams[0].level = 51;
         in.streams[0].bit_rate = 13000000;
         in.hardware.name = "vaapi:/dev/dri/renderD128";
         in.hardware.encoder = "h264_vaapi";
       }, {"bitrate_exceeds_limit"}, [](const Plan& p) {
         const Track* v = TrackOf(p, "video");
         EXPECT_EQ(v->out_height, 1080);
         // Nine tenths of 12,000,000 is 10,800,000, and the sound's 128,000 come off that.
         EXPECT_EQ(v->out_bitrate, 10800000 - 128000) << "12 Mb/s x 3/2 on a card, then the budget";
         EXPECT_EQ(v->encoder, "h264_vaapi");
         EXPECT_TRUE(v->keep_up.empty() || v->keep_up[0].cost == 0);
       }},
      {"the chain's own height", [](DecideInput& in) {
         in.streams[0] = Video(3840, 2160);
         in.streams[0].level = 51;
         // The chain's height limit only matters once there is a conversion; interlacing supplies
         // the reason for one, and the server's limit is reported after it.
         in.streams[0].interlaced = true;
         in.hardware.max_height = 1080;
       }, {"video_interlaced", "output_limited_by_server"}, [](const Plan& p) {
         EXPECT_EQ(p.reasons[1].params.dump(), R"({"max_height":1080})");
       }},
      {"covered by the user's own limit", [](DecideInput& in) {
         in.streams[0] = Video(3840, 2160);
         in.hardware.max_height = 1080;
         // The user's limit is already as low as the chain's, so output_limited_by_server must not
         // appear as well.
         in.limit_height = 1080;
       }, {"user_requested_quality"}, nullptr},
      {"a scaler that divides by two at most", [](DecideInput& in) {
         in.streams[0] = Video(3840, 2160);
         in.limit_height = 480;
         in.hardware.name = "gs101";
         in.hardware.max_reduction = 2;
       }, {"user_requested_quality"}, [](const Plan& p) {
         // 480 lines would need a reduction by more than two, so the output stops at half the
         // source, above the height asked for.
         EXPECT_EQ(TrackOf(p, "video")->out_width, 1920);
         EXPECT_EQ(TrackOf(p, "video")->out_height, 1080);
       }},
      {"no encoder", [](DecideInput& in) {
         in.limit_height = 720;
         in.can_encode_video = false;
       }, {"user_requested_quality"}, [](const Plan& p) {
         // The plan still says what it would have done and why, but it is blocked, and the video
         // track's JSON carries no output figures.
         EXPECT_EQ(p.blocked, "transcoder_unavailable");
         EXPECT_EQ(ToJSON(*TrackOf(p, "video")).dump(), R"({"kind":"video","stream":0,"action":"transcode","codec":"h264"})");
       }},
      {"a remux without engine", [](DecideInput& in) {
         in.container = "matroska";
         // Repacking the streams needs the engine even though no stream is converted.
         in.can_transcode = false;
       }, {"container_unsupported"}, [](const Plan& p) { EXPECT_EQ(p.blocked, "transcoder_unavailable"); }},
      {"direct play needs no engine", [](DecideInput& in) { in.can_transcode = false; }, {}, [](const Plan& p) {
         EXPECT_TRUE(p.Executable());
       }},
  };
  for (const Row& row : rows) {
    // A fresh input for each row: a 1080p H.264 picture with stereo AAC in mp4, which plays
    // directly unless the row's setup changes something.
    DecideInput in = Input("web-chromium", {Video(1920, 1080), Audio(1, "aac", 2, 128000, true)});
    in.streams[0].bit_rate = 4000000;
    row.setup(in);
    Plan p = Decide(in);
    EXPECT_EQ(Codes(p), row.codes) << row.name << "\n" << ToJSON(p).dump();
    if (row.check) {
      // The check functions don't know their row, so the trace puts its name into their failure
      // messages.
      SCOPED_TRACE(row.name);
      row.check(p);
    }
  }
}

TEST(DecideTest, ServerTooSlowAndFasterEncode) {
  struct Row {
    std::array<double, 3> encode;  // frames of 1080p encoded per second at steps 0, 1, 2
    int faster;
    std::string speed;  // the reason's param, empty for none
  };
  // Decoding a 4K frame takes 1/48 s; at 24 frames a second the speed is
  // 1 / (24 x (1/48 + 1/encode)).
  for (const Row& r : {Row{{32, 40, 1.0 / (1.0 / 22.8 - 1.0 / 48)}, 2, "0.95"}, Row{{32, 1.0 / (1.0 / 28.8 - 1.0 / 48), 200}, 1, ""},
                       Row{{96, 100, 200}, 0, ""}, Row{{10, 11, 12}, 2, "0.4"}}) {
    // Each row expects the first step that keeps up, or the fastest one if none does. In the first
    // row the speeds are 0.8, 0.91 and 0.95, so step 2 is taken and the reason says 0.95. In the
    // second, step 1 reaches 28.8 / 24 = 1.2, so step 2 isn't needed. In the last, 24 x (1/48 +
    // 1/12) = 2.5 s of work gives 0.4.
    DecideInput in = Input("web-chromium", {Video(3840, 2160, "hevc")});
    in.streams[0].bit_rate = 20000000;
    transcoding::Hardware hw = TimedProcessor();
    // 2,073,600 is the number of pixels in a 1080p frame; it turns the row's frames a second into
    // the pixel rates that the forecast uses.
    hw.software_encode = 2073600 * r.encode[0];
    hw.software_encode_faster = {2073600 * r.encode[1], 2073600 * r.encode[2]};
    // Brings the 4K picture down to 1080p, the output size the row's encoding rates are given for.
    hw.max_height = 1080;
    in.hardware = hw;
    Plan p = Decide(in);
    const Track* v = TrackOf(p, "video");
    EXPECT_EQ(v->faster_encode, r.faster) << r.encode[0];
    const Reason* slow = Find(p, "server_too_slow");
    // A missing reason compares as an empty string, so the rows that keep up also prove that none
    // was given.
    EXPECT_EQ(slow ? slow->params["speed"].dump() : "", r.speed) << r.encode[0];
  }
}

TEST(DecideTest, AudioChoices) {
  Stream eac3_71 = Audio(1, "eac3", 8, 1536000, true);
  eac3_71.channel_layout = "7.1";
  {  // 7.1 E-AC-3 on Safari: 6 channels.
    DecideInput in = Input("web-safari", {Video(1920, 1080), eac3_71});
    Plan p = Decide(in);
    // The codec itself is accepted here, so the channel count is the only reason.
    EXPECT_EQ(Codes(p), (std::vector<std::string>{"audio_channels_unsupported"}));
    EXPECT_EQ(p.reasons[0].params.dump(), R"({"channels":8,"max_channels":6})");
    const Track* a = TrackOf(p, "audio");
    EXPECT_EQ(ToJSON(*a).dump(), R"({"kind":"audio","stream":1,"action":"transcode","codec":"eac3","out_codec":"aac",)"
                                 R"("out_channels":6,"in_sample_rate":48000,"downmix":true,"out_bitrate":640000})");
    EXPECT_TRUE(p.partial);
    // One below the bound: under a ceiling of 8,000,000 the six channels get 384,000, and from
    // 8,000,000 on 640,000.
    in.client.max_bitrate = 7999999;
    EXPECT_EQ(TrackOf(Decide(in), "audio")->out_bitrate, 384000);
    in.client.max_bitrate = 8000000;
    EXPECT_EQ(TrackOf(Decide(in), "audio")->out_bitrate, 640000);
    in.voice_boost = true;
    EXPECT_FALSE(TrackOf(Decide(in), "audio")->voice_boost) << "a downmix to 6 channels";
  }
  {  // Voice boost only for a stereo downmix; 8 channels at 853,333 where allowed.
    DecideInput in = Input("conservative", {Video(1920, 1080), eac3_71});
    in.voice_boost = true;
    Plan plan = Decide(in);  // kept: the track is read through a pointer into it
    const Track* a = TrackOf(plan, "audio");
    EXPECT_TRUE(a->voice_boost && a->downmix);
    EXPECT_EQ(a->out_channels, 2);
    EXPECT_EQ(a->out_bitrate, 192000);
    DecideInput tv = Input("androidtv", {Video(1920, 1080), eac3_71});
    // The codec now needs replacing as well, and the profile text announces object sound, which a
    // conversion loses; each gives its own reason.
    tv.streams[1].codec = "truehd";
    tv.streams[1].profile = "Dolby TrueHD + Dolby Atmos";
    Plan p = Decide(tv);
    EXPECT_EQ(Codes(p), (std::vector<std::string>{"audio_codec_unsupported", "audio_object_metadata_dropped"}));
    // All eight channels are kept, and 640,000 x 8 / 6 is 853,333.
    EXPECT_EQ(TrackOf(p, "audio")->out_bitrate, 853333);
  }
  {  // The budget share of the video.
    DecideInput in = Input("conservative", {Video(1920, 1080), Audio(1, "eac3", 6, 448000, true)});
    in.streams[0].bit_rate = 6000000;
    in.client.max_bitrate = 4000000;
    Plan p = Decide(in);
    // Nine tenths of 4,000,000 is 3,600,000; less 192,000 for the stereo sound, 3,408,000 remain.
    EXPECT_EQ(TrackOf(p, "video")->out_bitrate, 3408000);
    EXPECT_EQ(p.output->bitrate_bps, 3408000 + 192000);
    in.client.max_bitrate = 250000;
    // Taking 192,000 from the budget of 225,000 would leave only 33,000, so the deduction is not
    // made and the whole budget goes to the picture.
    EXPECT_EQ(TrackOf(Decide(in), "video")->out_bitrate, 225000) << "never below 300,000 by the deduction, never raised";
  }
  {  // A requested index that does not exist falls back to the default stream.
    DecideInput in = Input("web-chromium", {Video(1920, 1080), Audio(1, "aac", 2, 128000), Audio(2, "aac", 2, 0, true)});
    // No stream has index 7; stream 2 is chosen because it is marked as default, although stream 1
    // comes first.
    in.audio = 7;
    Plan p = Decide(in);
    EXPECT_EQ(p.audio, 2);
    EXPECT_EQ(p.mode, kDirectPlay);
    EXPECT_EQ(p.output->bitrate_bps, 5000000) << "an AAC stereo track of unknown rate counts 192,000";
  }
  {  // A copied track of unknown rate counts 640,000, but for AAC.
    Stream ac3 = Audio(1, "ac3", 6, 0, true);
    // A null track means that the source stream is copied, so its own rate would count if it were
    // known.
    EXPECT_EQ(SoundBitrate(nullptr, ac3), 640000);
    Stream aac6 = Audio(1, "aac", 6);
    EXPECT_EQ(SoundBitrate(nullptr, aac6), 640000);
    Stream aac8 = Audio(1, "aac", 8);
    EXPECT_EQ(SoundBitrate(nullptr, aac8), 853333);
    // For a converted track the output's channel count decides, not the rate of the source.
    Track t{.kind = "audio", .action = "transcode", .out_channels = 6};
    EXPECT_EQ(SoundBitrate(&t, ac3), 640000);
  }
}

TEST(DecideTest, Subtitles) {
  // Streams 2 and 3 are bitmaps, which can only be shown by burning them into the picture; 4 to 6
  // are text.
  Stream pgs{.index = 2, .kind = "subtitle", .codec = "hdmv_pgs_subtitle", .subtitle_format = "bitmap"};
  Stream dvd{.index = 3, .kind = "subtitle", .codec = "dvd_subtitle", .subtitle_format = "bitmap"};
  Stream srt{.index = 4, .kind = "subtitle", .codec = "subrip", .language = "fre", .forced = true,
             .subtitle_format = "text"};
  Stream vtt{.index = 5, .kind = "subtitle", .codec = "webvtt", .subtitle_format = "text"};
  Stream ass{.index = 6, .kind = "subtitle", .codec = "ass", .title = "Signs", .subtitle_format = "text"};
  Stream hdr = Video(3840, 2160, "hevc");
  hdr.hdr = "hdr10";
  hdr.color_transfer = "smpte2084";
  hdr.profile = "Main 10";
  hdr.bit_depth = 10;
  auto in_for = [&](Stream video, std::optional<int> sub) {
    DecideInput in = Input("web-chromium", {std::move(video), Audio(1, "aac", 2, 128000, true), pgs, dvd, srt, vtt, ass},
                           "mp4");
    in.subtitle = sub;
    // Streams 5 and 6 are separate files beside the video, so only stream 4 has to be extracted
    // from the container.
    in.external = {{5, "film.fr.vtt"}, {6, "film.ass"}};
    return in;
  };
  {  // An HDR picture no chain can tone-map: the bitmap stays off, the video untouched.
    Plan p = Decide(in_for(hdr, 2));
    EXPECT_EQ(Find(p, "subtitle_burn_in_unavailable")->params.dump(), R"({"format":"hdmv_pgs_subtitle","cause":"hdr_video"})");
    EXPECT_EQ(TrackOf(p, "subtitle")->action, "none");
    // The plan remembers the chosen stream although nothing is shown, so the choice and its
    // failure can both be reported.
    EXPECT_EQ(p.subtitle, 2);
    EXPECT_EQ(p.subtitles, "none");
  }
  {  // No encoder, no video.
    DecideInput in = in_for(Video(1920, 1080), 3);
    in.can_encode_video = false;
    EXPECT_EQ(Find(Decide(in), "subtitle_burn_in_unavailable")->params["cause"], "no_encoder");
    in = in_for(Video(1920, 1080), 3);
    // Removes the picture, which is the first stream; the others keep their index fields, so
    // stream 3 can still be chosen.
    in.streams.erase(in.streams.begin());
    EXPECT_EQ(Find(Decide(in), "subtitle_burn_in_unavailable")->params["cause"], "no_video");
  }
  {  // Text subtitles: extraction needs a complete file; sidecars always serve.
    DecideInput in = in_for(Video(1920, 1080), 4);
    // Nothing can be taken out of the file, so stream 4 drops out of the offered list and only the
    // two sidecars remain.
    in.can_extract = false;
    in.arriving = true;
    Plan p = Decide(in);
    EXPECT_EQ(Codes(p), (std::vector<std::string>{"subtitle_not_yet_supported", "file_arriving"}));
    // The picture and sound need no conversion; it is the arriving file that turns direct play
    // into a remux.
    EXPECT_EQ(p.mode, kRemux);
    ASSERT_EQ(p.text_subtitles.size(), 2u);
    EXPECT_EQ(p.text_subtitles[0].stream, 5);
    in.can_extract = true;
    in.arriving = false;
    p = Decide(in);
    EXPECT_EQ(Codes(p), std::vector<std::string>{"subtitle_converted"});
    EXPECT_EQ(TrackOf(p, "subtitle")->action, "extract");
    EXPECT_EQ(p.subtitles, "sidecar_webvtt");
    // Extracting text leaves the picture and sound alone, so the subtitle reason doesn't prevent
    // direct play.
    EXPECT_EQ(p.mode, kDirectPlay);
    ASSERT_EQ(p.text_subtitles.size(), 3u);
    // Empty languages and titles and a false forced flag are left out of the JSON, and external
    // appears only for sidecars.
    nlohmann::ordered_json j = ToJSON(p);
    EXPECT_EQ(j["text_subtitles"].dump(),
              R"([{"stream":4,"codec":"subrip","language":"fre","forced":true},)"
              R"({"stream":5,"codec":"webvtt","external":"film.fr.vtt"},)"
              R"({"stream":6,"codec":"ass","external":"film.ass","title":"Signs"}])");
    // A sidecar that is already WebVTT is served without any reason being recorded.
    in.subtitle = 5;
    p = Decide(in);
    EXPECT_TRUE(p.reasons.empty());
    EXPECT_EQ(TrackOf(p, "subtitle")->action, "convert");
    // An unknown subtitle index simply means no subtitles, unlike an unknown audio index, which
    // falls back to the default stream.
    in.subtitle = 99;
    p = Decide(in);
    EXPECT_FALSE(p.subtitle);
    EXPECT_EQ(TrackOf(p, "subtitle"), nullptr);
    EXPECT_TRUE(p.reasons.empty());
  }
}

TEST(DecideTest, PlanJSONRoundTrip) {
  DecideInput in = Input("conservative", {Video(3840, 2160), Audio(1, "eac3", 6, 448000, true)});
  // Timed rates bring fractional figures into the plan, and these must survive being written and
  // read.
  in.hardware = TimedProcessor();
  in.streams[0].bit_rate = 30000000;
  Plan p = Decide(in);
  // The following fields are filled in by hand so that the round trip covers them too.
  p.adaptive = true;
  p.media_bitrate = 8000000;
  p.client_limit = 10000000;
  p.adapted = AdaptNote{"down", "buffering", 8000000, 4000000};
  p.placement = Placed{.chain = "processor", .load = 0.4, .reason = "only_chain"};
  // Goes through real text, not just the JSON object, so that number formatting is tested as well.
  const std::string text = ToJSON(p).dump();
  Result<Plan> back = PlanFromJSON(nlohmann::ordered_json::parse(text));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, p);
  // Writing the plan again must give the same text, which also catches fields that change their
  // order or are dropped when empty.
  EXPECT_EQ(ToJSON(*back).dump(), text);
  // Each input is valid JSON of the wrong shape: an array for the plan, an object for the tracks,
  // text for numbers, an array for a reason's params and a rung with only a width. Reading must
  // fail rather than fill in defaults.
  for (const char* bad : {R"([])", R"({"tracks":{}})", R"({"tracks":[{"stream":"one"}]})", R"({"reasons":[{"params":[]}]})",
                          R"({"output":{"width":"wide"}})", R"({"tracks":[{"keep_up":[{"width":1}]}]})"}) {
    EXPECT_FALSE(PlanFromJSON(nlohmann::ordered_json::parse(bad))) << bad;
  }
}

}  // namespace
}  // namespace quillmere::playback
