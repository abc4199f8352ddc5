// Golden plans: clips made by the engine in the test and analysed with ffprobe by the
// server's analysis runner, decided for the built-in profiles; the expected plans are written
// by hand. The bit rates of one-second
// generated clips are no stable figures, so each test sets them; everything else is as
// probed. Bitmap subtitles (PGS, DVD) and a 7.1 E-AC-3 track are written as records by hand:
// the engine makes neither (no bitmap subtitle from text, no E-AC-3 beyond 5.1).
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "playback/decide.h"
#include "probe.h"
#include "testing/tempdir.h"

namespace quillmere::playback {
namespace {

namespace fs = std::filesystem;
using Probed = mediaanalysis::Analysis;

// One clip per name, made on first use (each test case runs in its own process).
const Probed& Clip(const std::string& name) {
  // Both statics last as long as the process, so a clip asked for twice in a test is encoded once.
  // References into a std::map stay valid when others are added, which lets callers keep the
  // result.
  static quillmere::testing::TempDir dir;
  static std::map<std::string, Probed> made;
  if (auto it = made.find(name); it != made.end()) return it->second;
  // One second of picture and sound. The sine source is mono, so "-ac 2" is what makes the track
  // stereo.
  const std::vector<std::string> hd = {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=24", "-f", "lavfi", "-i",
                                       "sine=sample_rate=48000", "-t", "1", "-ac", "2", "-c:v", "libx264",
                                       "-preset", "ultrafast", "-c:a", "aac"};
  // Names no audio codec, so that each recipe can append its own. The small picture keeps encoding
  // quick where only the audio matters.
  const std::vector<std::string> small = {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=24", "-f", "lavfi", "-i",
                                          "sine=sample_rate=48000", "-t", "1", "-c:v", "libx264", "-preset",
                                          "ultrafast"};
  // Takes the list by value, so the shared base arguments are not changed by a recipe.
  auto with = [](std::vector<std::string> a, std::initializer_list<std::string> more) {
    a.insert(a.end(), more);
    return a;
  };
  // Each recipe is a file name and the engine's arguments; the extension picks the container, the
  // only difference between h264_mp4 and h264_mkv. Mapping input 1 twice gives two audio tracks,
  // streams 1 and 2. The HDR10 clip has just two frames, as encoding 3840x2160 is slow.
  std::map<std::string, std::pair<std::string, std::vector<std::string>>> recipes = {
      {"h264_mp4", {"h264.mp4", hd}},
      {"h264_mkv", {"h264.mkv", hd}},
      {"hdr10", {"hdr10.mp4",
                 {"-f", "lavfi", "-i", "testsrc2=size=3840x2160:rate=24", "-frames:v", "2", "-pix_fmt", "yuv420p10le",
                  "-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
                  "log-level=error:colorprim=bt2020:transfer=smpte2084:colormatrix=bt2020nc:"
                  "master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1):"
                  "max-cll=1000,400:hdr10=1",
                  "-color_primaries", "bt2020", "-color_trc", "smpte2084", "-colorspace", "bt2020nc"}}},
      {"flac", {"music.flac", {"-f", "lavfi", "-i", "sine=sample_rate=44100", "-t", "1", "-c:a", "flac"}}},
      {"alac", {"music.m4a", {"-f", "lavfi", "-i", "sine=sample_rate=44100", "-t", "1", "-c:a", "alac"}}},
      {"eac3", {"eac3.mp4", with(small, {"-c:a", "eac3", "-ac", "6"})}},
      {"opus_vorbis", {"opus_vorbis.mkv", with(small, {"-map", "0", "-map", "1", "-map", "1", "-c:a:0", "libopus",
                                                       "-c:a:1", "libvorbis", "-ac", "2"})}},
      {"two_audio", {"two_audio.mp4", with(small, {"-map", "0", "-map", "1", "-map", "1", "-c:a", "aac", "-ac", "2"})}},
      {"mpeg2", {"interlaced.ts", {"-f", "lavfi", "-i", "testsrc2=size=720x576:rate=25", "-t", "1", "-c:v",
                                   "mpeg2video", "-flags", "+ilme+ildct", "-top", "1", "-an"}}},
  };
  // An unknown name throws here instead of giving an empty clip.
  const auto& [file, args] = recipes.at(name);
  const std::string path = dir.Join(file);
  // An ASSERT cannot be used in a function that returns a value, so a failed encode is recorded
  // and the code goes on to the probe.
  EXPECT_TRUE(testing::MakeClip(args, path)) << name;
  return made[name] = testing::Probe(path);
}

// This machine's one chain as detection reports it: the processor, tone-mapping with stock
// filters and the table, no tone filter of its own; rates for H.264 only.
transcoding::Hardware ThisMachine() {
  transcoding::Hardware hw;
  hw.soft_tone_map = true;
  hw.tone_table = true;
  // Lower than the 2160 lines of the HDR10 clip, so its plan is brought down to 1080 with the
  // reason output_limited_by_server.
  hw.max_height = 1080;
  // The rates are pixels per second: the pixels of a frame divided by a rate give the seconds that
  // step needs for it.
  hw.software_decode = {{"h264", 7.5e8}};
  hw.software_encode = 1.6e8;
  // Encoding rates of the faster steps in order; a plan's faster_encode of 2 means the second
  // entry.
  hw.software_encode_faster = {2.4e8, 3.2e8};
  hw.software_scale = 1.2e9;
  hw.software_tone = 1.5e8;
  return hw;
}

// The probed file with its rates set: video, then audio streams, then the file.
DecideInput Input(const std::string& clip, const std::string& profile, int64_t video_rate, int64_t audio_rate,
                  int64_t file_rate) {
  const Probed& p = Clip(clip);
  DecideInput in;
  in.container = p.container;
  in.bit_rate = file_rate;
  // A copy, so that the rates set below and the streams that tests add or change do not reach the
  // clip kept by Clip().
  in.streams = p.streams;
  // Sets the same rate on every audio stream. A rate of 0 means that the stream has none, and the
  // file's rate is then used for the output.
  for (Stream& s : in.streams) {
    if (s.kind == "video") s.bit_rate = video_rate;
    if (s.kind == "audio") s.bit_rate = audio_rate;
  }
  in.client.profile = profile;
  // Everything is allowed by default; a test that needs a refusal switches off a single flag.
  in.allow_experimental = in.can_transcode = in.can_encode_video = true;
  in.hardware = ThisMachine();
  return in;
}

// Compares the plan as text, so the order of the keys and the absence of a key are checked as well
// as the values.
std::string Decided(const DecideInput& in) { return ToJSON(Decide(in)).dump(); }

class GoldenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no clip is asked for without the
    // engine.
    if (!testing::HaveEngine()) GTEST_SKIP() << "ffmpeg is not installed";
  }
};

// The output's bit rate is the sum of the stream rates where they are known: 4000000 + 128000 =
// 4128000 for the MP4, not the file's 4200000. With no stream rates, as in the Matroska case, it
// is the file's.
TEST_F(GoldenTest, H264AndAACInMP4AndMatroska) {
  // Direct play on Chromium.
  EXPECT_EQ(Decided(Input("h264_mp4", "web-chromium", 4000000, 128000, 4200000)),
            R"({"plan_version":1,"mode":"direct_play","partial":false,)"
            R"("delivery":{"protocol":"http_range","container":"mp4"},"client_profile":"web-chromium@1",)"
            R"("support":"experimental","tracks":[{"kind":"video","stream":0,"action":"copy","codec":"h264"},)"
            R"({"kind":"audio","stream":1,"action":"copy","codec":"aac"}],"reasons":[],"audio_stream":1,)"
            R"("subtitle_delivery":"none","output":{"video_codec":"h264","width":1920,"height":1080,)"
            R"("audio_codec":"aac","channels":2,"bitrate_bps":4128000}})");
  // Matroska: remux; its streams carry no rates, the file's stands in.
  EXPECT_EQ(Decided(Input("h264_mkv", "web-chromium", 0, 0, 4200000)),
            R"({"plan_version":1,"mode":"remux","partial":false,"delivery":{"protocol":"hls_fmp4"},)"
            R"("client_profile":"web-chromium@1","support":"experimental",)"
            R"("tracks":[{"kind":"video","stream":0,"action":"copy","codec":"h264"},)"
            R"({"kind":"audio","stream":1,"action":"copy","codec":"aac"}],)"
            R"("reasons":[{"code":"container_unsupported","track":"container","params":{"container":"matroska"}}],)"
            R"("audio_stream":1,"subtitle_delivery":"none","output":{"video_codec":"h264","width":1920,)"
            R"("height":1080,"audio_codec":"aac","channels":2,"bitrate_bps":4200000}})");
  // Experimental support off: nothing is usable.
  DecideInput off = Input("h264_mp4", "web-chromium", 4000000, 128000, 4200000);
  // The profile's support for these codecs is experimental, so without it both H.264 and AAC count
  // as unsupported. The plan keeps the mode "transcode" but is blocked, and its video track names
  // no output codec.
  off.allow_experimental = false;
  EXPECT_EQ(Decided(off),
            R"({"plan_version":1,"mode":"transcode","partial":false,"delivery":{"protocol":"hls_fmp4"},)"
            R"("client_profile":"web-chromium@1","support":"validated",)"
            R"("tracks":[{"kind":"video","stream":0,"action":"transcode","codec":"h264"},)"
            R"({"kind":"audio","stream":1,"action":"transcode","codec":"aac","out_codec":"aac","out_channels":2,)"
            R"("in_sample_rate":48000,"out_bitrate":192000}],)"
            R"("reasons":[{"code":"video_codec_unsupported","track":"video","params":{"codec":"h264"}},)"
            R"({"code":"audio_codec_unsupported","track":"audio","params":{"codec":"aac"}}],"audio_stream":1,)"
            R"("subtitle_delivery":"none","blocked":"no_compatible_plan",)"
            R"("output":{"audio_codec":"aac","channels":2,"bitrate_bps":4200000}})");
  // An unknown profile falls back to "conservative", whose limits this picture meets.
  for (const std::string name : {"Mystery TV", ""}) {
    // Covers both a name nobody knows and no name at all; the two take the same path.
    Plan p = Decide(Input("h264_mp4", name, 4000000, 128000, 4200000));
    // Guards the access to the first reason below.
    ASSERT_FALSE(p.reasons.empty());
    // The fallback is the first reason and repeats the requested name as given. The name is pasted
    // into the expected JSON as it is, which works because neither one needs escaping.
    EXPECT_EQ(ToJSON(p)["reasons"][0].dump(),
              R"({"code":"client_profile_fallback","track":"container","params":{"requested_profile":")" + name +
                  R"("}})");
    EXPECT_EQ(p.client_profile, "conservative@1");
    EXPECT_EQ(p.mode, kDirectPlay);
  }
}

// The first plan brings 3840x2160 down to 1920x1080 at 8 Mbit/s. Its keep_up list starts with that
// size and goes down in steps that halve the rate: 8, 4 and 2 Mbit/s at 1080, 720 and 540 lines.
TEST_F(GoldenTest, HDR10HEVCOnTheProcessor) {
  const Probed& clip = Clip("hdr10");
  // The recipe has no sound input, so the video is the only stream; the checks below index it
  // directly.
  ASSERT_EQ(clip.streams.size(), 1u);
  EXPECT_EQ(clip.streams[0].hdr, "hdr10");
  // The mastering display's luminance is given in units of 0.0001 nits, so L(10000000,1) is a peak
  // of 1000 nits. The max-cll value in the recipe is 1000 too.
  EXPECT_EQ(clip.streams[0].hdr_peak_nits, 1000);
  // The plan below carries this flag on as slice_threads.
  EXPECT_TRUE(clip.streams[0].wpp) << "x265 encodes rows in parallel: the processor decodes with slice threads";
  // Tone-mapped to SDR H.264 by the table stage.
  EXPECT_EQ(Decided(Input("hdr10", "web-chromium", 20000000, 0, 20100000)),
            R"({"plan_version":1,"mode":"transcode","partial":false,"delivery":{"protocol":"hls_fmp4"},)"
            R"("client_profile":"web-chromium@1","support":"experimental",)"
            R"("tracks":[{"kind":"video","stream":0,"action":"transcode","codec":"hevc","out_codec":"h264",)"
            R"("out_width":1920,"out_height":1080,"in_width":3840,"in_height":2160,"in_frame_rate":24.0,)"
            R"("in_bit_depth":10,"out_bitrate":8000000,"tone_map":true,"tone_map_software":true,)"
            R"("tone_peak_nits":1000.0,"encoder":"libx264","slice_threads":true,)"
            R"("keep_up":[{"width":1920,"height":1080,"bitrate":8000000},)"
            R"({"width":1280,"height":720,"bitrate":4000000},{"width":960,"height":540,"bitrate":2000000}]}],)"
            R"("reasons":[{"code":"video_codec_unsupported","track":"video","params":{"codec":"hevc"}},)"
            R"({"code":"output_limited_by_server","track":"video","params":{"max_height":1080}},)"
            R"({"code":"hdr_tone_mapped","track":"video","params":{"hdr_format":"hdr10"}}],)"
            R"("subtitle_delivery":"none","output":{"video_codec":"h264","width":1920,"height":1080,)"
            R"("bitrate_bps":8000000}})");
  // A chain that cannot tone-map.
  DecideInput blind = Input("hdr10", "web-chromium", 20000000, 0, 20100000);
  // Both ways of tone-mapping have to go. The plan is then blocked before any output is worked
  // out: the track has no size or encoder, and the bit rate stays the file's 20100000.
  blind.hardware.soft_tone_map = blind.hardware.tone_table = false;
  EXPECT_EQ(Decided(blind),
            R"({"plan_version":1,"mode":"transcode","partial":false,"delivery":{"protocol":"hls_fmp4"},)"
            R"("client_profile":"web-chromium@1","support":"validated",)"
            R"("tracks":[{"kind":"video","stream":0,"action":"transcode","codec":"hevc"}],)"
            R"("reasons":[{"code":"video_codec_unsupported","track":"video","params":{"codec":"hevc"}},)"
            R"({"code":"hdr_tonemap_unavailable","track":"video","params":{"hdr_format":"hdr10"}}],)"
            R"("subtitle_delivery":"none","blocked":"hdr_tonemap_unavailable",)"
            R"("output":{"bitrate_bps":20100000}})");
  // Given rates: a processor too slow even with the fastest step.
  DecideInput slow = Input("hdr10", "web-chromium", 20000000, 0, 20100000);
  // ThisMachine() gives a decoding rate for H.264 only, so one for HEVC is added to let the speed
  // of the whole conversion be worked out.
  slow.hardware.software_decode["hevc"] = 4e8;
  slow.hardware.software_encode = 4e7;
  slow.hardware.software_encode_faster = {5e7, 6e7};
  Plan p = Decide(slow);
  // By the sum below, the normal encoder reaches 0.52 times playback speed, the first faster step
  // 0.60 and the second 0.67. None reaches 1, so the plan keeps the fastest step and adds a
  // reason.
  EXPECT_EQ(p.tracks[0].faster_encode, 2);
  // One more than the three reasons of the first plan. It is an ASSERT because the third is
  // indexed next.
  ASSERT_EQ(p.reasons.size(), 4u);
  EXPECT_EQ(p.reasons[2].code, "server_too_slow");
  // 1 / (24 x (8294400/4e8 + 2073600/6e7 + 8294400/1.2e9)) = 0.67
  EXPECT_EQ(p.reasons[2].params.dump(), R"({"speed":0.67})");
  // A conversion on a server without engine.
  DecideInput none = Input("hdr10", "web-chromium", 20000000, 0, 20100000);
  // Only the engine is missing; the hardware figures are still there, so the block comes from this
  // flag alone.
  none.can_transcode = false;
  EXPECT_EQ(Decide(none).blocked, "transcoder_unavailable");
}

TEST_F(GoldenTest, AudioFiles) {
  // FLAC has to be converted here, and the mono source becomes stereo AAC at 192000. The output's
  // bit rate is still the file's 900000, since the stream has no rate of its own.
  EXPECT_EQ(Decided(Input("flac", "conservative", 0, 0, 900000)),
            R"({"plan_version":1,"mode":"transcode","partial":true,"delivery":{"protocol":"hls_fmp4"},)"
            R"("client_profile":"conservative@1","support":"experimental",)"
            R"("tracks":[{"kind":"audio","stream":0,"action":"transcode","codec":"flac","out_codec":"aac",)"
            R"("out_channels":2,"in_sample_rate":44100,"out_bitrate":192000}],)"
            R"("reasons":[{"code":"audio_codec_unsupported","track":"audio","params":{"codec":"flac"}}],)"
            R"("audio_stream":0,"subtitle_delivery":"none",)"
            R"("output":{"audio_codec":"aac","channels":2,"bitrate_bps":900000}})");
  // The same clip with no conversion: the output keeps the single channel of the source.
  EXPECT_EQ(Decided(Input("flac", "web-chromium", 0, 0, 900000)),
            R"({"plan_version":1,"mode":"direct_play","partial":false,)"
            R"("delivery":{"protocol":"http_range","container":"flac"},"client_profile":"web-chromium@1",)"
            R"("support":"experimental","tracks":[{"kind":"audio","stream":0,"action":"copy","codec":"flac"}],)"
            R"("reasons":[],"audio_stream":0,"subtitle_delivery":"none",)"
            R"("output":{"audio_codec":"flac","channels":1,"bitrate_bps":900000}})");
  // ALAC in MP4: unchanged on Safari and Android, converted on Chromium.
  for (const auto& [profile, mode] : std::vector<std::pair<std::string, std::string_view>>{
           {"web-safari", kDirectPlay}, {"androidtv", kDirectPlay}, {"web-chromium", kTranscode}}) {
    Plan p = Decide(Input("alac", profile, 0, 0, 150000));
    EXPECT_EQ(p.mode, mode) << profile;
    // A container is named only for direct play, where the file is sent as it is. A converted plan
    // goes out as hls_fmp4 and leaves the field empty.
    EXPECT_EQ(p.delivery.container, mode == kDirectPlay ? "mp4" : "") << profile;
  }
}

TEST_F(GoldenTest, AudioTracks) {
  // The second track chosen: remux on Chromium, direct play on Android TV.
  DecideInput second = Input("two_audio", "web-chromium", 700000, 128000, 1000000);
  // Stream 0 is the video, 1 and 2 are the audio tracks. The choice below is a stream index, so 2
  // means the second audio track.
  ASSERT_EQ(second.streams.size(), 3u);
  second.audio = 2;
  Plan p = Decide(second);
  // Chromium plays this container directly when the first track is used. It is the choice of
  // another track that rules direct play out, which is why the two reasons appear together.
  EXPECT_EQ(ToJSON(p)["reasons"].dump(),
            R"([{"code":"audio_track_selection","track":"audio","params":{"stream":2}},)"
            R"({"code":"container_unsupported","track":"container","params":{"container":"mp4"}}])");
  EXPECT_EQ(p.mode, kRemux);
  EXPECT_EQ(p.audio, 2);
  // The input is the same down to the chosen track; only the profile changes, and with it the need
  // for a remux.
  second.client.profile = "androidtv";
  EXPECT_EQ(Decide(second).mode, kDirectPlay);

  // E-AC-3 5.1 plays on Safari; 7.1 is brought down to 6 AAC channels.
  DecideInput safari = Input("eac3", "web-safari", 700000, 448000, 1200000);
  EXPECT_EQ(Decide(safari).mode, kDirectPlay);
  // Count and layout are changed together so that the record describes one and the same 7.1 track.
  safari.streams[1].channels = 8;
  safari.streams[1].channel_layout = "7.1";
  p = Decide(safari);
  EXPECT_EQ(ToJSON(p)["tracks"][1].dump(),
            R"({"kind":"audio","stream":1,"action":"transcode","codec":"eac3","out_codec":"aac","out_channels":6,)"
            R"("in_sample_rate":48000,"downmix":true,"out_bitrate":640000})");
  // The file, at 1200000, is already well below this limit. The limit still lowers the rate of the
  // converted audio, from 640000 to 384000.
  safari.client.max_bitrate = 4000000;
  EXPECT_EQ(Decide(safari).tracks[1].out_bitrate, 384000);

  // The video converted on Android TV: Opus travels in MP4 as it is, Vorbis does not.
  DecideInput tv = Input("opus_vorbis", "androidtv", 0, 0, 900000);
  // The clip is 240 lines high, so a limit of 120 forces the video to be converted. The audio then
  // has to travel in MP4 segments instead of the Matroska file.
  tv.limit_height = 120;
  tv.limit_source = "quality";
  tv.audio = 1;
  p = Decide(tv);
  // The plan lists the chosen audio track only, so tracks[1] is the audio both here and for stream
  // 2 below; it is not a stream index.
  EXPECT_EQ(p.tracks[1].action, "copy");
  EXPECT_FALSE(p.partial);
  tv.audio = 2;
  p = Decide(tv);
  EXPECT_EQ(ToJSON(p.tracks[1]).dump(),
            R"({"kind":"audio","stream":2,"action":"transcode","codec":"vorbis","out_codec":"aac","out_channels":2,)"
            R"("in_sample_rate":48000,"out_bitrate":192000})");
  // The reason names the container as well as the codec, because the codec is refused for the MP4
  // output and not for the device as such.
  EXPECT_EQ(ToJSON(p)["reasons"][1].dump(),
            R"({"code":"audio_codec_unsupported","track":"audio","params":{"codec":"vorbis","container":"mp4"}})");
}

// Subtitles are added to the probed streams as records, and the same input is decided again after
// each change. The MPEG-2 plan at the end keeps its 720x576 size, and its output rate of 1900000
// comes from the file, as the stream rates are set to 0.
TEST_F(GoldenTest, SubtitlesAndInterlacedVideo) {
  // Index 2 follows the clip's video at 0 and audio at 1; it has to match the stream index chosen
  // below.
  Stream pgs{.index = 2, .kind = "subtitle", .codec = "hdmv_pgs_subtitle", .language = "fre",
             .subtitle_format = "bitmap"};
  // A PGS track drawn by an Android TV that declared it: direct play kept.
  DecideInput tv = Input("h264_mkv", "androidtv", 0, 0, 4200000);
  tv.streams.push_back(pgs);
  tv.subtitle = 2;
  // The client declares formats under its own names: "pgs" covers the codec hdmv_pgs_subtitle, and
  // "vobsub" further down covers dvd_subtitle.
  tv.client.subtitles = {"pgs"};
  Plan p = Decide(tv);
  EXPECT_EQ(p.mode, kDirectPlay);
  EXPECT_EQ(p.subtitle, 2);
  EXPECT_EQ(p.subtitles, "in_stream");
  // The subtitle is the last track of the plan, so back() finds it however many tracks come
  // before.
  EXPECT_EQ(ToJSON(p.tracks.back()).dump(), R"({"kind":"subtitle","stream":2,"action":"copy","codec":"hdmv_pgs_subtitle"})");
  // Not declared: burned into the SDR picture.
  tv.client.subtitles.clear();
  p = Decide(tv);
  EXPECT_EQ(p.mode, kTranscode);
  EXPECT_EQ(p.subtitles, "burn_in");
  // This is the sole reason: the codecs and the container still suit the device, and the video is
  // converted just to draw the subtitle into it.
  EXPECT_EQ(ToJSON(p)["reasons"].dump(),
            R"([{"code":"subtitle_burn_in_required","track":"subtitle","params":{"format":"hdmv_pgs_subtitle"}}])");
  EXPECT_EQ(p.tracks.back().action, "burn_in");
  // Burning in does not change the size of the picture.
  EXPECT_EQ(p.tracks[0].out_width, 1920);
  // A DVD subtitle the same way.
  tv.streams.push_back(Stream{.index = 3, .kind = "subtitle", .codec = "dvd_subtitle", .subtitle_format = "bitmap"});
  tv.subtitle = 3;
  // This replaces the list, so PGS is not declared now. The PGS track is still in the file, but
  // only the chosen subtitle is looked at.
  tv.client.subtitles = {"vobsub"};
  EXPECT_EQ(Decide(tv).subtitles, "in_stream");

  // An ASS sidecar served as WebVTT.
  DecideInput web = Input("h264_mp4", "web-chromium", 4000000, 128000, 4200000);
  web.streams.push_back(Stream{.index = 2, .kind = "subtitle", .codec = "ass", .language = "eng", .subtitle_format = "text"});
  // Maps a stream index to the name of the file beside the video; this entry is what makes stream
  // 2 a sidecar and not a track inside the MP4.
  web.external = {{2, "Film (2001).en.ass"}};
  web.subtitle = 2;
  p = Decide(web);
  // Text is delivered apart from the video, so converting it does not cost the file its direct
  // play.
  EXPECT_EQ(p.mode, kDirectPlay);
  // The loss of styling is reported as a reason even though the mode stays direct play; reasons do
  // not always mean a conversion of the video or audio.
  EXPECT_EQ(ToJSON(p)["reasons"].dump(),
            R"([{"code":"subtitle_style_lost","track":"subtitle","params":{"from":"ass","to":"webvtt"}}])");
  EXPECT_EQ(ToJSON(p)["text_subtitles"].dump(),
            R"([{"stream":2,"codec":"ass","external":"Film (2001).en.ass","language":"eng"}])");
  // The action is "convert", in contrast to the "copy" and "burn_in" of the bitmap subtitles
  // above.
  EXPECT_EQ(ToJSON(p.tracks.back()).dump(), R"({"kind":"subtitle","stream":2,"action":"convert","codec":"ass"})");

  // Interlaced MPEG-2 on Android TV: played codec and container, converted all the same.
  EXPECT_EQ(Decided(Input("mpeg2", "androidtv", 0, 0, 1900000)),
            R"({"plan_version":1,"mode":"transcode","partial":false,"delivery":{"protocol":"hls_fmp4"},)"
            R"("client_profile":"androidtv@1","support":"experimental",)"
            R"("tracks":[{"kind":"video","stream":0,"action":"transcode","codec":"mpeg2video","out_codec":"h264",)"
            R"("out_width":720,"out_height":576,"in_width":720,"in_height":576,"in_frame_rate":25.0,)"
            R"("in_bit_depth":8,"out_bitrate":1900000,"deinterlace":true,"encoder":"libx264"}],)"
            R"("reasons":[{"code":"video_interlaced","track":"video"}],"subtitle_delivery":"none",)"
            R"("output":{"video_codec":"h264","width":720,"height":576,"bitrate_bps":1900000}})");
}

}  // namespace
}  // namespace quillmere::playback
