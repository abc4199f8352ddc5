// Normalize and its steps over captured and hand-made ffprobe output.
#include <gtest/gtest.h>

#include "base/strings.h"
#include "mediaanalysis/ffprobe/ffprobe.h"

namespace quillmere::mediaanalysis::ffprobe {
namespace {

using namespace detail;

// The first name of the list is the result, except that the full mov,mp4 list gives "mp4".
// "mov,mp" is not that list and gives "mov". A list that begins with a comma has an empty first
// name and is kept whole.
TEST(NormalizeSteps, Container) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"matroska,webm", "matroska"}, {"mov,mp4,m4a,3gp,3g2,mj2", "mp4"}, {"mpegts", "mpegts"},
      {"avi", "avi"},                {"mp3", "mp3"},                    {",odd,name", ",odd,name"},
      {"mov,mp", "mov"},             {"", ""},                          {"mpegtsraw", "mpegtsraw"},
  };
  for (const Case& c : cases) EXPECT_EQ(Container(c.in), c.want) << c.in;
}

TEST(NormalizeSteps, NumbersAndTimes) {
  EXPECT_EQ(Seconds("5412.480000"), milliseconds(5412480));
  EXPECT_EQ(Seconds("0.0005"), milliseconds(1));  // halves away from zero
  // 0.4999 ms lies just under the half and goes down to 0, while the 0.5 ms above goes up to 1.
  EXPECT_EQ(Seconds("0.0004999"), milliseconds(0));
  // Unusable input gives the zero duration, the same value as a time that was not reported.
  // "1e400" is too large for a double, "nan" and "inf" are not finite, and "12s" has text after
  // the number.
  for (std::string_view bad : {"N/A", "-1", "", "abc", "1e400", "nan", "inf", "12s"}) {
    EXPECT_EQ(Seconds(bad), Duration{}) << bad;
  }
  EXPECT_EQ(Atoi64("128000"), 128000);
  // The twenty digits do not fit in an int64_t, and the result is 0, not the largest value. A sign
  // or a leading space is refused as well.
  for (std::string_view bad : {"N/A", "-5", "", "12.5", " 1", "99999999999999999999"}) {
    EXPECT_EQ(Atoi64(bad), 0) << bad;
  }
  EXPECT_DOUBLE_EQ(Fraction("10000000/10000"), 1000);
  // Both sides and the slash are needed, and a zero or negative divisor gives 0, so no division by
  // zero takes place.
  for (std::string_view bad : {"1000", "1/0", "a/b", "/5", "5/", "1/-2"}) EXPECT_EQ(Fraction(bad), 0) << bad;
}

TEST(NormalizeSteps, VideoValues) {
  // The first argument is the reported depth and the second the pixel format. With no reported
  // depth the format name decides: "p10le" and "p010be" give 10, a name without a depth gives 8,
  // and no name at all gives 0, for not known.
  EXPECT_EQ(BitDepth("", "yuv420p10le"), 10);
  EXPECT_EQ(BitDepth("", "yuv420p12le"), 12);
  EXPECT_EQ(BitDepth("", "p010be"), 10);
  EXPECT_EQ(BitDepth("", "yuv420p"), 8);
  EXPECT_EQ(BitDepth("", ""), 0);
  // A reported number wins over the 8 that yuv420p stands for, but "N/A" counts as not reported
  // and falls back to the name.
  EXPECT_EQ(BitDepth("10", "yuv420p"), 10);
  EXPECT_EQ(BitDepth("N/A", "yuv420p"), 8);
  // "0/0" is a rate that is not set, so the second argument is used. When neither holds a rate the
  // result is empty.
  EXPECT_EQ(FrameRate("0/0", "25/1"), "25/1");
  EXPECT_EQ(FrameRate("24000/1001", "25/1"), "24000/1001");
  EXPECT_EQ(FrameRate("", "0/0"), "");
  EXPECT_EQ(Known("unknown"), "");
  EXPECT_EQ(Known("reserved"), "");
  EXPECT_EQ(Known("bt2020"), "bt2020");
  // The result pairs the kind of HDR with the Dolby Vision profile. A DOVI record decides the kind
  // even though smpte2084 alone would give "hdr10", and its number, 8 here, comes back as the
  // profile.
  EXPECT_EQ(HDR("smpte2084", {{"DOVI configuration record", 8}}), std::make_pair(std::string("dolby_vision"), int64_t{8}));
  EXPECT_EQ(HDR("smpte2084", {{"Mastering display metadata", 0}}), std::make_pair(std::string("hdr10"), int64_t{0}));
  EXPECT_EQ(HDR("arib-std-b67", {}).first, "hlg");
  EXPECT_EQ(HDR("", {}).first, "none");
  // The record is found in lower case too, and under a transfer that is not an HDR one.
  EXPECT_EQ(HDR("bt709", {{"dovi", 5}}).second, 5);
}

TEST(NormalizeSteps, VersionAndFirstLine) {
  // The version is the third word, and only when the second is exactly "version". "release" in its
  // place gives nothing.
  EXPECT_EQ(VersionOf("ffprobe version 7.1 Copyright (c) 2007-2024 the FFmpeg developers"), "7.1");
  EXPECT_EQ(VersionOf("ffprobe"), "");
  EXPECT_EQ(VersionOf("ffprobe release 7.1"), "");
  // Tabs, runs of spaces and the no-break space all separate words, so the "x" does not become
  // part of the version.
  EXPECT_EQ(VersionOf("ffprobe\tversion  6.1.1-3\u00a0x"), "6.1.1-3");
  EXPECT_EQ(VersionOf("ffprobe version\xa0 7"), "");  // a lone byte that is no text ends, as a word
  // These two bytes are spaces in Latin-1 but not valid UTF-8 on their own. They must give an
  // empty version, not a failure.
  EXPECT_EQ(VersionOf("\x85\xa0"), "");
  // Blank lines and spaces at the start are skipped, so the first line with text is the one
  // returned.
  EXPECT_EQ(FirstLine("  \n text.mkv: Invalid data found when processing input\nmore\n"),
            "text.mkv: Invalid data found when processing input");
  // The "é" takes two bytes, the 300th and 301st, so a cut after 300 bytes would split it. It is
  // dropped whole, leaving 299.
  std::string long_line = std::string(299, 'a') + "é and more";
  EXPECT_EQ(FirstLine(long_line), std::string(299, 'a'));  // never half a character
}

TEST(NormalizeSteps, Tags) {
  // Names match whatever their case, values lose the spaces around them, and a missing name gives
  // an empty string.
  Tags stream = {{"LANGUAGE", "fre"}, {"title", "  Commentaire  "}};
  EXPECT_EQ(Tag(stream, "language"), "fre");
  EXPECT_EQ(Tag(stream, "title"), "Commentaire");
  EXPECT_EQ(Tag(stream, "handler_name"), "");
  // The "é" lies across bytes 1024 and 1025, so it is dropped whole, as in FirstLine.
  std::string huge = std::string(1023, 'x') + "é";
  EXPECT_EQ(Tag({{"title", huge}}, "title"), std::string(1023, 'x'));

  struct Case {
    std::string name;
    // The order is the precedence: a name found in an earlier object is not replaced by a later
    // one. The first case keeps the format's title and takes only the genre from the stream.
    std::vector<Tags> objects;
    // Keys are the names the result uses, whatever the file's spelling: "tdrc" becomes date and
    // "TCMP" compilation. A comment is never kept as such. It only gives an id, when its trimmed
    // text is exactly "YouTube", a space and the id.
    std::map<std::string, std::string> want;
  } cases[] = {
      {"format wins over the stream",
       {{{"title", "Format"}, {"ARTIST", "A"}}, {{"title", "Stream"}, {"genre", "Jazz"}}},
       {{"title", "Format"}, {"artist", "A"}, {"genre", "Jazz"}}},
      {"album artist spellings are one name",
       {{{"Album Artist", "X"}}, {{"ALBUMARTIST", "Y"}}},
       {{"album_artist", "X"}}},
      {"unknown names and empty values are dropped",
       {{{"encoder", "Lavf"}, {"date", "  "}, {"TYER", "1999"}}},
       {}},
      {"a YouTube comment gives the id",
       {{{"comment", "YouTube dQw4w9WgXcQ"}}},
       {{"youtube", "dQw4w9WgXcQ"}}},
      {"a youtube tag of its own wins over the comment",
       {{{"COMMENT", " YouTube dQw4w9WgXcQ "}, {"youtube", "aaaaaaaaaaa"}}},
       {{"youtube", "aaaaaaaaaaa"}}},
      {"a comment that is not exactly the pattern is ignored",
       {{{"comment", "YouTube dQw4w9WgXcQ extra"}}, {{"comment", "Youtube dQw4w9WgXcQ"}}},
       {}},
      {"the first comment's id is kept",
       {{{"comment", "YouTube bbbbbbbbbbb"}}, {{"comment", "YouTube ccccccccccc"}}},
       {{"youtube", "bbbbbbbbbbb"}}},
      {"musicbrainz and replay gain",
       {{{"MusicBrainz Album Id", "m1"}, {"musicbrainz_trackid", "t1"}, {"REPLAYGAIN_TRACK_GAIN", "-6.5 dB"},
         {"tdrc", "2001"}, {"discnumber", "1/2"}, {"TCMP", "1"}}},
       {{"musicbrainz_album", "m1"}, {"musicbrainz_track", "t1"}, {"replaygain_track_gain", "-6.5 dB"},
        {"date", "2001"}, {"disc", "1/2"}, {"compilation", "1"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(CollectTags(c.objects), c.want) << c.name;
}

// Captured from ffprobe 5.1 for an HDR10 film with a French audio track, a forced text
// subtitle, a bitmap subtitle, a font and two chapters (trimmed of members not read).
constexpr std::string_view kFilm = R"js({
  "streams": [
    {"index": 0, "codec_name": "hevc", "profile": "Main 10", "codec_type": "video", "width": 3840, "height": 2160,
     "pix_fmt": "yuv420p10le", "level": 153, "color_range": "tv", "color_space": "bt2020nc",
     "color_transfer": "smpte2084", "color_primaries": "bt2020", "field_order": "progressive",
     "r_frame_rate": "24000/1001", "avg_frame_rate": "24000/1001",
     "disposition": {"default": 1, "forced": 0, "hearing_impaired": 0, "attached_pic": 0},
     "tags": {"language": "und", "BPS": "52000000"}},
    {"index": 1, "codec_name": "eac3", "profile": "N/A", "codec_type": "audio", "sample_rate": "48000", "channels": 6,
     "channel_layout": "5.1(side)", "bit_rate": "640000",
     "disposition": {"default": 1, "forced": 0}, "tags": {"LANGUAGE": "fre", "title": "VFF"}},
    {"index": 2, "codec_name": "subrip", "codec_type": "subtitle",
     "disposition": {"default": 0, "forced": 1, "hearing_impaired": 1}, "tags": {"language": "fre"}},
    {"index": 3, "codec_name": "hdmv_pgs_subtitle", "codec_type": "subtitle", "disposition": {}},
    {"index": 4, "codec_name": "ttf", "codec_type": "attachment", "tags": {"filename": "a.ttf"}},
    {"index": 5, "codec_name": "bin_data", "codec_type": "data"},
    {"index": 6, "codec_name": "mpeg2video", "codec_type": "video", "width": 720, "height": 576,
     "pix_fmt": "yuv420p", "field_order": "tt", "color_primaries": "unknown", "r_frame_rate": "25/1",
     "avg_frame_rate": "0/0", "bits_per_raw_sample": "8"}
  ],
  "chapters": [
    {"id": 0, "time_base": "1/1000000000", "start_time": "0.000000", "end_time": "300.500000",
     "tags": {"title": "Ouverture"}},
    {"id": 1, "start_time": "300.500000", "end_time": "N/A"}
  ],
  "format": {"filename": "fd:", "nb_streams": 7, "format_name": "matroska,webm", "duration": "5412.480000",
             "size": "1", "bit_rate": "58000000", "tags": {"title": "Le film", "ENCODER": "x"}}
})js";

// Each expected value comes from kFilm above, so the two must be changed together.
TEST(Normalize, CapturedFilm) {
  quillmere::Result<Analysis> r = Normalize(kFilm, "ffprobe 5.1.9");
  ASSERT_TRUE(r) << r.error().Message();
  const Analysis& a = *r;
  EXPECT_EQ(a.container, "matroska");
  EXPECT_EQ(a.duration, milliseconds(5412480));
  EXPECT_EQ(a.bit_rate, 58000000);
  // The version is written as a number, so a Normalize that stamps another one fails here.
  EXPECT_EQ(a.parser_version, 6);
  EXPECT_EQ(a.engine, "ffprobe 5.1.9");
  EXPECT_TRUE(a.tags.empty());  // a file with video keeps no tags
  // Attachments and data streams are kept as well, so positions in the result match those in the
  // input.
  ASSERT_EQ(a.streams.size(), 7u);

  const Stream& v = a.streams[0];
  EXPECT_EQ(v.kind, "video");
  EXPECT_EQ(v.codec, "hevc");
  EXPECT_EQ(v.profile, "Main 10");
  EXPECT_EQ(v.level, 153);
  EXPECT_EQ(v.width, 3840);
  // This stream has no bits_per_raw_sample, so the 10 is read from yuv420p10le.
  EXPECT_EQ(v.bit_depth, 10);
  EXPECT_EQ(v.frame_rate, "24000/1001");
  EXPECT_EQ(v.color_transfer, "smpte2084");
  EXPECT_EQ(v.color_range, "tv");
  // smpte2084 without a Dolby Vision record gives hdr10.
  EXPECT_EQ(v.hdr, "hdr10");
  EXPECT_EQ(v.language, "");  // "und"
  EXPECT_TRUE(v.is_default);
  EXPECT_FALSE(v.interlaced);

  const Stream& au = a.streams[1];
  EXPECT_EQ(au.kind, "audio");
  EXPECT_EQ(au.channels, 6);
  EXPECT_EQ(au.channel_layout, "5.1(side)");
  // ffprobe writes the sample rate and bit rate as text but channels as a number, and both forms
  // end up as integers.
  EXPECT_EQ(au.sample_rate, 48000);
  EXPECT_EQ(au.bit_rate, 640000);
  EXPECT_EQ(au.language, "fre");  // LANGUAGE in capitals
  EXPECT_EQ(au.title, "VFF");
  // Empty means that HDR does not apply to this kind of stream. A video stream without HDR has
  // "none" instead, as stream 6 shows.
  EXPECT_EQ(au.hdr, "");
  EXPECT_EQ(au.subtitle_format, "");

  // The codec decides the format: subrip is text and hdmv_pgs_subtitle is a bitmap.
  EXPECT_EQ(a.streams[2].subtitle_format, "text");
  EXPECT_TRUE(a.streams[2].forced);
  EXPECT_TRUE(a.streams[2].hearing_impaired);
  EXPECT_EQ(a.streams[3].subtitle_format, "bitmap");
  EXPECT_EQ(a.streams[4].kind, "attachment");
  EXPECT_EQ(a.streams[5].kind, "data");

  const Stream& sd = a.streams[6];
  // The field order "tt" marks interlaced video, where the first stream's "progressive" does not.
  EXPECT_TRUE(sd.interlaced);
  // The average rate is "0/0", so r_frame_rate is used.
  EXPECT_EQ(sd.frame_rate, "25/1");
  // The input says "unknown", which is stored as not reported.
  EXPECT_EQ(sd.color_primaries, "");
  EXPECT_EQ(sd.hdr, "none");
  EXPECT_EQ(sd.bit_depth, 8);

  ASSERT_EQ(a.chapters.size(), 2u);
  EXPECT_EQ(a.chapters[0].end, milliseconds(300500));
  EXPECT_EQ(a.chapters[0].title, "Ouverture");
  EXPECT_EQ(a.chapters[1].start, milliseconds(300500));
  // An end of "N/A" becomes zero and the chapter is still kept, so a zero end means not known.
  EXPECT_EQ(a.chapters[1].end, Duration{});
}

TEST(Normalize, AudioFilesKeepTheirTags) {
  // An MP3 with a cover: the picture is an attachment, and the tags come from the format
  // and the first audio stream.
  constexpr std::string_view kSong = R"js({
    "streams": [
      {"index": 0, "codec_name": "mp3", "codec_type": "audio", "sample_rate": "44100", "channels": 2,
       "tags": {"encoder": "LAME", "title": "Stream title"}},
      {"index": 1, "codec_name": "png", "codec_type": "video", "width": 64, "height": 64,
       "disposition": {"attached_pic": 1}, "tags": {"comment": "Cover (front)"}},
      {"index": 2, "codec_name": "mp3", "codec_type": "audio", "tags": {"genre": "second audio"}}
    ],
    "format": {"format_name": "mp3", "duration": "0.5", "tags": {"title": "Chanson", "artist": "Quelqu'un",
               "album_artist": "Groupe", "track": "3/12", "comment": "YouTube dQw4w9WgXcQ"}}
  })js";
  quillmere::Result<Analysis> r = Normalize(kSong, "");
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->streams.size(), 3u);
  // attached_pic turns a video stream into an attachment. Without that the cover would make this a
  // file with video, and its tags would be dropped.
  EXPECT_EQ(r->streams[1].kind, "attachment");
  EXPECT_EQ(r->streams[1].width, 0);  // a cover is nothing more
  // The format's title wins over the stream's. The encoder name, the cover's comment and the genre
  // of the second audio stream are left out, and the format's comment is reduced to its id.
  std::map<std::string, std::string> want = {{"title", "Chanson"}, {"artist", "Quelqu'un"},
                                             {"album_artist", "Groupe"}, {"track", "3/12"},
                                             {"youtube", "dQw4w9WgXcQ"}};
  EXPECT_EQ(r->tags, want);
}

TEST(Normalize, Limits) {
  std::string streams, chapters;
  // 300 streams and 1005 chapters lie just over the limits of 256 and 1000. The surplus is cut
  // from the end without an error, so the last index kept is 255.
  for (int i = 0; i < 300; ++i) {
    streams += Sprintf(R"(%s{"index": %d, "codec_type": "audio"})", i ? "," : "", i);
  }
  for (int i = 0; i < 1005; ++i) chapters += Sprintf(R"(%s{"start_time": "%d"})", i ? "," : "", i);
  quillmere::Result<Analysis> r = Normalize(Sprintf(R"({"streams": [%s], "chapters": [%s]})", streams, chapters), "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->streams.size(), 256u);
  EXPECT_EQ(r->streams.back().index, 255);
  EXPECT_EQ(r->chapters.size(), 1000u);
}

TEST(Normalize, InvalidTextIsReplacedNotRefused) {
  // Tags as an AVI or ID3v1 file holds them, in Latin-1.
  std::string out = "{\"streams\": [{\"index\": 0, \"codec_type\": \"audio\"}], "
                    "\"format\": {\"format_name\": \"avi\", \"tags\": {\"title\": \"Caf\xe9 cr\xe8me\"}}}";
  quillmere::Result<Analysis> r = Normalize(out, "");
  ASSERT_TRUE(r) << r.error().Message();
  // Each byte that is not valid UTF-8 becomes one replacement character, and the text around it
  // stays. Without this one badly encoded tag would lose the whole analysis.
  EXPECT_EQ(r->tags.at("title"), "Caf\uFFFD cr\uFFFDme");
}

TEST(Normalize, MalformedOrMistypedOutput) {
  // A member of the wrong type is refused even where its value could be converted, such as an
  // index of "0" or a duration of 12.5. One bad member fails the whole output.
  struct Case {
    std::string_view name, out;
  } cases[] = {
      {"not JSON", "garbage\n"},
      {"cut short", R"({"streams": [{"index": 0)"},
      {"not an object", R"([1, 2])"},
      {"index as text", R"({"streams": [{"index": "0", "codec_type": "video"}]})"},
      {"width as a fraction", R"({"streams": [{"codec_type": "video", "width": 1.5}]})"},
      {"streams as an object", R"({"streams": {}})"},
      {"a tag that is not text", R"({"format": {"tags": {"track": 3}}})"},
      {"duration as a number", R"({"format": {"duration": 12.5}})"},
  };
  for (const Case& c : cases) {
    quillmere::Result<Analysis> r = Normalize(c.out, "");
    ASSERT_FALSE(r) << c.name;
    // Only the prefix is compared, so the detail after it may differ from case to case.
    EXPECT_TRUE(r.error().Message().starts_with("ffprobe: unexpected output: ")) << r.error().Message();
  }
  // Missing members and ffprobe's N/A are "not reported", never a failure.
  quillmere::Result<Analysis> empty = Normalize(R"({"streams": [{"codec_type": "video", "width": null, "bit_rate": "N/A"}]})", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->streams[0].width, 0);
  // With neither a reported depth nor a pixel format the depth is 0, not the 8 that a plain format
  // name gives.
  EXPECT_EQ(empty->streams[0].bit_depth, 0);
}

TEST(FirstFrame, FillsWhatTheStreamHeaderLacked) {
  constexpr std::string_view kFrame = R"({"frames": [{"color_primaries": "bt2020", "color_transfer": "smpte2084",
    "color_space": "bt2020nc", "side_data_list": [
      {"side_data_type": "Mastering display metadata", "max_luminance": "10000000/10000"},
      {"side_data_type": "Content light level metadata", "max_content": 1000}]}]})";
  // One colour value is set and the others are empty, to show that the frame only fills gaps.
  Stream s{.kind = "video", .bit_depth = 10, .color_primaries = "bt709", .hdr = "none"};
  ApplyFirstFrame(s, kFrame);
  EXPECT_EQ(s.color_primaries, "bt709");  // the header's value stays
  EXPECT_EQ(s.color_space, "bt2020nc");
  EXPECT_EQ(s.color_transfer, "smpte2084");
  // The kind is worked out again once the transfer is filled in, which is how "none" becomes
  // "hdr10".
  EXPECT_EQ(s.hdr, "hdr10");
  // The mastering value, 10000000/10000, and the content light level are both 1000 here. The two
  // cases below tell which one is used.
  EXPECT_DOUBLE_EQ(s.hdr_peak_nits, 1000);

  // The mastering maximum stands in when no content light level is found.
  Stream m{.kind = "video", .color_transfer = "smpte2084", .hdr = "hdr10"};
  // A content light level of 0 counts as not reported. The entries have no side_data_type, so the
  // values are found by their member names alone.
  ApplyFirstFrame(m, R"({"frames": [{"side_data_list": [{"max_luminance": "10000000/10000"}, {"max_content": 0}]}]})");
  EXPECT_DOUBLE_EQ(m.hdr_peak_nits, 1000);
  // The first positive content light level wins over a later mastering value.
  Stream c{.kind = "video", .color_transfer = "smpte2084"};
  // The mastering maximum is 4000/1, so a result of 600 can only come from the content light
  // level.
  ApplyFirstFrame(c, R"({"frames": [{"side_data_list": [{"max_content": 600}, {"max_luminance": "4000/1"}]}]})");
  EXPECT_DOUBLE_EQ(c.hdr_peak_nits, 600);

  // Dolby Vision keeps its kind and profile when the transfer is filled in.
  Stream dv{.kind = "video", .hdr = "dolby_vision", .dv_profile = 5};
  // On a stream without Dolby Vision this transfer would give "hdr10". The "reserved" primaries
  // count as not reported and leave the field empty.
  ApplyFirstFrame(dv, R"({"frames": [{"color_transfer": "smpte2084", "color_primaries": "reserved"}]})");
  EXPECT_EQ(dv.color_transfer, "smpte2084");
  EXPECT_EQ(dv.hdr, "dolby_vision");
  EXPECT_EQ(dv.dv_profile, 5);
  EXPECT_EQ(dv.color_primaries, "");

  // Nothing changes on output that does not decode or holds no frame.
  for (std::string_view bad : {"", "{", R"({"frames": []})", R"({"frames": [{"side_data_list": [{"max_content": "x"}]}]})"}) {
    // A new stream for each input keeps a change made by one from hiding in the next.
    Stream u{.kind = "video", .hdr = "none"};
    ApplyFirstFrame(u, bad);
    EXPECT_EQ(u.hdr, "none") << bad;
    EXPECT_EQ(u.hdr_peak_nits, 0) << bad;
  }
}

}  // namespace
}  // namespace quillmere::mediaanalysis::ffprobe
