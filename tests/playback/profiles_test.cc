// Client profiles: name look-up, what a client's declaration keeps of its profile, bitmap
// subtitles the client draws, and the widened profile of an audio file.
#include "playback/profiles.h"

#include <gtest/gtest.h>

#include "playback/decide.h"

namespace quillmere::playback {
namespace {

TEST(ProfilesTest, LookUpByName) {
  struct Row {
    std::string name;
    std::string id;  // of the profile returned
    bool found;
  };
  for (const Row& r : std::vector<Row>{{"", "conservative@1", false},
                                       {"mystery-tv", "conservative@1", false},
                                       {"web-safari@2", "conservative@1", false},
                                       {"web-safari@01", "conservative@1", false},
                                       {"web safari", "conservative@1", false},
                                       {"web-safari@1", "web-safari@1", true},
                                       {"web-safari@", "web-safari@1", true},
                                       {"  WEB-Safari\t", "web-safari@1", true},
                                       {"web-chrome@1", "web-chromium@1", true},
                                       {"web-edge", "web-chromium@1", true},
                                       {"web-opera", "web-chromium@1", true},
                                       {"conservative", "conservative@1", true},
                                       {"android-mobile", "android-mobile@1", true}}) {
    auto [p, found] = LookupProfile(r.name);
    EXPECT_EQ(p.ID(), r.id) << "'" << r.name << "'";
    EXPECT_EQ(found, r.found) << "'" << r.name << "'";
  }
  // "android-mobile" plays H.264 High 10 in 10 bits; "androidtv" does not.
  auto [mobile, _m] = LookupProfile("android-mobile");
  auto [tv, _t] = LookupProfile("androidtv");
  EXPECT_EQ(mobile.video[0].bit_depths, (std::vector<int>{8, 10}));
  EXPECT_EQ(mobile.video[0].profiles.back(), "high 10");
  EXPECT_EQ(tv.video[0].bit_depths, std::vector<int>{8});
  EXPECT_EQ(mobile.audio.size(), tv.audio.size());
  EXPECT_TRUE(mobile.selects_audio);
}

std::vector<std::string> Codecs(const std::vector<VideoRule>& rules) {
  std::vector<std::string> out;
  for (const VideoRule& r : rules) out.push_back(r.codec);
  return out;
}

TEST(ProfilesTest, ADeclarationNarrowsTheRules) {
  auto [chromium, _c] = LookupProfile("web-chromium");
  auto [safari, _s] = LookupProfile("web-safari");
  auto [conservative, _k] = LookupProfile("conservative");
  auto [tv, _t] = LookupProfile("androidtv");

  // Undeclared codecs are dropped; case is ignored.
  EXPECT_EQ(Codecs(Narrow(chromium, {.video = {{.codec = "H264"}}}).first), std::vector<std::string>{"h264"});
  EXPECT_EQ(Narrow(chromium, {}).first.size(), 3u);

  // HEVC declared with both sizes on a profile without it: an extra row first.
  auto [rules, _a] = Narrow(chromium, {.video = {{.codec = "h264"},
                                                 {.codec = "hevc", .max_width = 3840, .max_height = 2160, .hdr = {"hdr10"}}}});
  ASSERT_EQ(Codecs(rules), (std::vector<std::string>{"hevc", "h264"}));
  EXPECT_EQ(rules[0].max_width, 3840);
  EXPECT_EQ(rules[0].bit_depths, std::vector<int>{8});
  EXPECT_EQ(rules[0].hdr, std::vector<std::string>{"hdr10"});
  EXPECT_EQ(rules[0].containers, std::vector<std::string>{"mp4"});
  EXPECT_EQ(rules[0].support, kExperimental);
  EXPECT_EQ(rules[0].profiles, (std::vector<std::string>{"main", "main 10"}));
  // Without both sizes: no extra row, and the undeclared codecs go all the same.
  EXPECT_TRUE(Narrow(chromium, {.video = {{.codec = "hevc", .max_width = 3840}}}).first.empty());

  // A profile that has HEVC takes the smaller declared sizes and keeps only declared HDR.
  auto [safari_rules, _b] =
      Narrow(safari, {.video = {{.codec = "hevc", .max_width = 1920, .max_height = 1080, .hdr = {"hlg"}}}});
  ASSERT_EQ(Codecs(safari_rules), std::vector<std::string>{"hevc"});
  EXPECT_EQ(safari_rules[0].max_width, 1920);
  EXPECT_EQ(safari_rules[0].max_height, 1080);
  EXPECT_EQ(safari_rules[0].hdr, std::vector<std::string>{"hlg"});
  // Larger declared sizes change nothing.
  EXPECT_EQ(Narrow(safari, {.video = {{.codec = "hevc", .max_width = 8000, .max_height = 8000}}}).first[0].max_width,
            3840);

  // A rule left without a bit depth is dropped.
  EXPECT_TRUE(Narrow(conservative, {.video = {{.codec = "h264", .bit_depths = {10}}}}).first.empty());

  // Audio: channels only ever lowered.
  auto [_v, audio] = Narrow(tv, {.audio = {{.codec = "aac", .max_channels = 2}, {.codec = "eac3"}}});
  ASSERT_EQ(audio.size(), 2u);
  EXPECT_EQ(audio[0].max_channels, 2);
  EXPECT_EQ(audio[1].max_channels, 8) << "channels 0 changes nothing";

  // The profile itself is untouched.
  EXPECT_EQ(LookupProfile("web-safari").first.video[1].max_width, 3840);
}

TEST(ProfilesTest, BitmapSubtitlesTheClientDraws) {
  Stream pgs{.index = 2, .kind = "subtitle", .codec = "hdmv_pgs_subtitle", .subtitle_format = "bitmap"};
  Stream srt{.index = 3, .kind = "subtitle", .codec = "subrip", .subtitle_format = "text"};
  auto [tv, _t] = LookupProfile("androidtv");
  auto [chromium, _c] = LookupProfile("web-chromium");
  DecideInput in{.streams = {pgs, srt}, .subtitle = 2, .client = {.subtitles = {"PGS"}}};
  ASSERT_TRUE(DrawnSubtitle(tv, in));
  EXPECT_EQ(DrawnSubtitle(tv, in)->index, 2);
  EXPECT_FALSE(DrawnSubtitle(chromium, in));
  DecideInput dvb_only = in;
  dvb_only.client.subtitles = {"dvb"};
  EXPECT_FALSE(DrawnSubtitle(tv, dvb_only));
  DecideInput text = in;
  text.subtitle = 3;
  text.client.subtitles = {"pgs", "srt"};
  EXPECT_FALSE(DrawnSubtitle(tv, text));
  DecideInput none = in;
  none.subtitle.reset();
  EXPECT_FALSE(DrawnSubtitle(tv, none));
}

TEST(ProfilesTest, AudioFilesWidenTheProfile) {
  std::vector<Stream> music = {{.index = 0, .kind = "audio", .codec = "flac"}};
  std::vector<Stream> film = {{.index = 0, .kind = "video", .codec = "h264"}, music[0]};
  auto [chromium, _c] = LookupProfile("web-chromium");
  EXPECT_EQ(ForAudioFile(film, chromium).audio.size(), chromium.audio.size());
  Profile wide = ForAudioFile(music, chromium);
  EXPECT_EQ(wide.containers.at("flac"), kExperimental);
  EXPECT_EQ(wide.audio.size(), 9u + chromium.audio.size());
  EXPECT_EQ(wide.audio[0].codec, "mp3");
  EXPECT_EQ(wide.name, "web-chromium");
  struct Row {
    const char* profile;
    const char* last_set_codec;  // the set's last rule, just before the profile's own
    size_t set_size;
  };
  for (const Row& r : {Row{"web-safari", "pcm_f32le", 8}, Row{"androidtv", "alac", 10}, Row{"conservative", "aac", 2}}) {
    Profile p = LookupProfile(r.profile).first;
    Profile w = ForAudioFile(music, p);
    ASSERT_EQ(w.audio.size(), r.set_size + p.audio.size()) << r.profile;
    EXPECT_EQ(w.audio[r.set_size - 1].codec, r.last_set_codec) << r.profile;
  }
  EXPECT_EQ(NativeAudio().rules.back().max_channels, 8);
  EXPECT_EQ(SafariAudio().containers, (std::vector<std::string>{"mp3", "flac", "wav", "mp4"}));
}

}  // namespace
}  // namespace quillmere::playback
