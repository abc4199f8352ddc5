/*
 * Checks the argument lists built from a transcoding spec for an ffmpeg run that writes an HLS
 * playlist. Tests typically take one worked example, change a field or two and look at Prefix, the
 * options that go before the input, or Args, the mapping, filter, codec and playlist options that
 * go after it. Others call smaller pieces such as CodecArgs and PictureFilters directly, and no
 * ffmpeg is started. Thread counts depend on a processor description held outside the spec, so the
 * fixture sets it again before each test.
 */
#include "transcoding/ffmpeg/args.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/strings.h"

namespace quillmere::ffmpeg {
namespace {

using transcoding::Spec;
using transcoding::VideoEncode;

std::string Line(const std::vector<std::string>& args) { return strings::Join(args, " "); }

bool Has(const std::vector<std::string>& args, const std::string& v) {
  return std::find(args.begin(), args.end(), v) != args.end();
}

// The value after an option, or "" when the option is absent.
std::string After(const std::vector<std::string>& args, const std::string& option) {
  // The first match wins: with encoded video and audio, asking for "-map" reads the video's map,
  // which comes first. The second condition keeps an option at the very end from being read past.
  auto it = std::find(args.begin(), args.end(), option);
  return it == args.end() || it + 1 == args.end() ? "" : *(it + 1);
}

class ArgsTest : public ::testing::Test {
 protected:
  // Shared by the whole process, hence set afresh each time. Twelve logical processors, not Intel,
  // are what give "-threads 6" for decoding and "-threads 12" for libx264 in the expected lists.
  void SetUp() override { detail::SetCPU({.intel = false, .logical = 12, .cores = 6}); }
  // The worked example: a fresh processor encode of 1920x1080 at 8 Mb/s, 6-channel AAC.
  static Spec Example() {
    Spec s;
    s.video_index = 0;
    s.video_codec = "h264";
    s.encode = VideoEncode{.width = 1920, .height = 1080, .source_width = 1920, .source_height = 1080,
                           .bitrate = 8000000};
    s.audio_index = 1;
    s.audio_channels = 6;
    s.audio_sample_rate = 48000;
    return s;
  }
  static Spec AudioOnly() {
    Spec s;
    s.audio_index = 1;
    s.audio_channels = 2;
    s.audio_sample_rate = 44100;
    return s;
  }
};

TEST_F(ArgsTest, TheWorkedExample) {
  EXPECT_EQ(Line(Prefix(Example())),
            "-nostdin -hide_banner -loglevel error -progress pipe:1 -stats_period 1 -readrate 1.5 "
            "-readrate_initial_burst 60 -threads 6 -filter_threads 2");
  // The key frame expression gives 0, 1, 2, 4 and 6 seconds for n_forced 0 to 4: below 2 it is
  // n_forced itself, then 2*(n_forced-1). That agrees with -hls_init_time 1 and -hls_time 2,
  // because a segment is cut at a key frame; change one and the others must follow. The 1024 in
  // first_pts counts samples at 48000 a second.
  EXPECT_EQ(Line(Args(Example())),
            "-map 0:0 -vf scale=1920:1080:flags=bicubic,format=yuv420p -c:v libx264 -preset veryfast -profile:v high "
            "-level:v 4.1 -crf 15 -maxrate 8000000 -bufsize 16000000 -threads 12 -force_key_frames "
            "expr:gte(t,if(lt(n_forced,2),n_forced,2*(n_forced-1))) -x264-params "
            "log-level=error:subme=3:trellis=1:me=dia:rc-lookahead=20 -map 0:1 -af "
            "aresample=48000,aresample=async=1:min_hard_comp=0.001:first_pts=1024 -c:a aac -ac 6 -b:a 640000 "
            "-threads:a 1 -sn -dn -map_metadata -1 -map_chapters -1 -avoid_negative_ts disabled -f hls -hls_time 2 "
            "-hls_init_time 1 -hls_playlist_type event -hls_list_size 0 -hls_segment_type fmp4 "
            "-hls_fmp4_init_filename init.mp4 -hls_segment_filename seg%05d.m4s -hls_flags "
            "independent_segments+temp_file -hls_segment_options "
            "use_editlist=0:movflags=+frag_discont+negative_cts_offsets index.m3u8");
}

TEST_F(ArgsTest, NeitherVideoNorAudioStillWritesThePlaylist) {
  Spec s;
  EXPECT_EQ(Line(Args(s)),
            "-sn -dn -map_metadata -1 -map_chapters -1 -f hls -hls_time 2 -hls_init_time 1 -hls_playlist_type event "
            "-hls_list_size 0 -hls_segment_type fmp4 -hls_fmp4_init_filename init.mp4 -hls_segment_filename "
            "seg%05d.m4s -hls_flags independent_segments+temp_file -hls_segment_options use_editlist=0 index.m3u8");
  EXPECT_EQ(Line(Prefix(s)),
            "-nostdin -hide_banner -loglevel error -progress pipe:1 -stats_period 1 -readrate 1.5 "
            "-readrate_initial_burst 60");
}

TEST_F(ArgsTest, Audio) {
  {
    // Audio only: no audio threads, no start alignment, no negative-timestamp option.
    std::vector<std::string> a = Args(AudioOnly());
    EXPECT_EQ(Line(a).substr(0, 50), "-map 0:1 -c:a aac -ac 2 -b:a 192000 -sn -dn -map_m");
    EXPECT_FALSE(Has(a, "-threads:a"));
    EXPECT_FALSE(Has(a, "-af"));
    EXPECT_FALSE(Has(a, "-avoid_negative_ts"));
    EXPECT_EQ(After(a, "-hls_segment_options"), "use_editlist=0");
  }
  // An empty expected string means the option must be missing, because After returns "" then. A
  // bitrate of 0 asks for the default of the channel count.
  struct Case {
    const char* what;
    int channels;
    bool downmix, boost;
    int rate;
    int64_t bitrate;
    std::string af, ac, ba, ar;
  };
  const std::string align = "aresample=48000,aresample=async=1:min_hard_comp=0.001:first_pts=1024";
  // Channel counts 0 and 1 are raised to 2, which gets 192000. The larger counts follow 640000 *
  // channels / 6 in whole numbers: 4 gives 426666 and 8 gives 853333. A downmix puts a resampler
  // and a limiter ahead of the alignment, and the voice boost adds center_mix_level=1 for stereo
  // alone.
  const Case cases[] = {
      {"one channel is two", 1, false, false, 48000, 0, align, "2", "192000", ""},
      {"no channel is two, downmixed to stereo", 0, true, false, 48000, 0,
       "aresample=rematrix_maxval=8:out_chlayout=stereo,alimiter=limit=0.891:level=false:latency=true," + align, "2",
       "192000", ""},
      {"stereo downmix with the voice raised", 2, true, true, 48000, 0,
       "aresample=rematrix_maxval=8:center_mix_level=1:out_chlayout=stereo,alimiter=limit=0.891:level=false:"
       "latency=true," + align, "2", "192000", ""},
      {"5.1 downmix: no voice boost", 6, true, true, 48000, 0,
       "aresample=rematrix_maxval=8:out_chlayout=5.1,alimiter=limit=0.891:level=false:latency=true," + align, "6",
       "640000", ""},
      {"a count outside the layouts: no downmix graph", 4, true, false, 48000, 0, align, "4", "426666", ""},
      {"eight channels", 8, false, false, 48000, 0, align, "8", "853333", ""},
      {"a bitrate given", 2, false, false, 48000, 128000, align, "2", "128000", ""},
      {"exactly 48 kHz is kept", 2, false, false, 48000, 0, align, "2", "192000", ""},
      {"above 48 kHz is brought to it", 2, false, false, 48001, 0, align, "2", "192000", "48000"},
      {"below 48 kHz is never changed", 2, false, false, 44100, 0, align, "2", "192000", ""},
  };
  for (const Case& c : cases) {
    Spec s = Example();
    s.audio_channels = c.channels;
    s.audio_downmix = c.downmix;
    s.audio_voice_boost = c.boost;
    s.audio_sample_rate = c.rate;
    s.audio_bitrate = c.bitrate;
    std::vector<std::string> a = Args(s);
    EXPECT_EQ(After(a, "-af"), c.af) << c.what;
    EXPECT_EQ(After(a, "-ac"), c.ac) << c.what;
    EXPECT_EQ(After(a, "-b:a"), c.ba) << c.what;
    EXPECT_EQ(After(a, "-ar"), c.ar) << c.what;
    EXPECT_EQ(After(a, "-threads:a"), "1") << c.what;
  }
}

TEST_F(ArgsTest, CopiedStreams) {
  Spec s = Example();
  s.encode.reset();
  s.video_codec = "hevc";
  s.audio_copy = true;
  std::vector<std::string> a = Args(s);
  EXPECT_EQ(Line(a).substr(0, 56), "-map 0:0 -c:v copy -tag:v hvc1 -map 0:1 -c:a copy -sn -d");
  EXPECT_FALSE(Has(a, "-copypriorss:a")) << "copied video: the audio keeps its own start";
  EXPECT_FALSE(Has(a, "-avoid_negative_ts"));
  EXPECT_EQ(After(a, "-hls_segment_options"), "use_editlist=0");
  EXPECT_FALSE(Has(Prefix(s), "-threads")) << "no decoder options without an encode";
  s.video_codec = "h264";
  EXPECT_FALSE(Has(Args(s), "-tag:v"));

  // Encoded video with copied audio: the audio starts with its prior packets dropped.
  Spec e = Example();
  e.audio_copy = true;
  EXPECT_EQ(After(Args(e), "-copypriorss:a"), "0");
}

TEST_F(ArgsTest, Seeks) {
  struct Case {
    const char* what;
    bool copy_video, follow;
    Duration seek;
    std::string tail;  // the end of the prefix
  };
  // The seek is the last thing in the prefix, so the tails of the last two rows also show that no
  // -ss was added. A growing input gets none although its seek is 83.2 s.
  const Case cases[] = {
      {"encoded", false, false, milliseconds(83200), "-filter_threads 2 -ss 83.200"},
      {"copied video", true, false, milliseconds(83200), "-readrate_initial_burst 60 -noaccurate_seek -ss 83.200"},
      {"no seek", true, false, Duration{0}, "-readrate 1.5 -readrate_initial_burst 60"},
      {"growing input", false, true, milliseconds(83200), "-threads 6 -filter_threads 2"},
  };
  for (const Case& c : cases) {
    Spec s = Example();
    if (c.copy_video) s.encode.reset();
    if (c.follow) s.follow = transcoding::Follow{};
    s.seek = c.seek;
    std::string prefix = Line(Prefix(s));
    EXPECT_TRUE(prefix.ends_with(c.tail)) << c.what << ": " << prefix;
  }
  // A seek with copied audio and encoded video.
  Spec s = Example();
  s.audio_copy = true;
  s.seek = seconds(10);
  EXPECT_EQ(After(Args(s), "-copypriorss:a"), "0");
}

TEST_F(ArgsTest, ContinuationParts) {
  Spec s = Example();
  // Part 3 begins at segment 42, at 84 s, which is 42 segments of 2 s. Its number goes into
  // init3.mp4 and part3.m3u8. The sound ends 0.4 s after the offset, so first_pts is 0.4 * 48000 +
  // 1024 = 20224.
  s.part = transcoding::Part{.n = 3, .first_segment = 42, .time_offset = milliseconds(84000),
                             .sound_end = milliseconds(84400)};
  s.keep_up = transcoding::KeepUp{.rungs = {}, .in_run = true};
  std::vector<std::string> a = Args(s);
  EXPECT_EQ(After(a, "-af"), "aresample=48000,aresample=async=1:min_hard_comp=0.001:first_pts=20224");
  EXPECT_EQ(After(a, "-output_ts_offset"), "84.000000");
  EXPECT_EQ(After(a, "-start_number"), "42");
  EXPECT_EQ(After(a, "-hls_fmp4_init_filename"), "init3.mp4");
  EXPECT_EQ(a.back(), "part3.m3u8");
  EXPECT_EQ(After(a, "-hls_segment_options"), "use_editlist=0:movflags=+frag_discont+negative_cts_offsets");
  EXPECT_FALSE(Has(a, "-avoid_negative_ts"));
  EXPECT_FALSE(Has(a, "-quillmere_reinit_file"));

  // Copied audio across the same gap drops what came before it.
  s.audio_copy = true;
  a = Args(s);
  // With this gap the option becomes 1: ffmpeg keeps the early packets and the noise filter
  // chooses among them. Its limit is the 0.4 s gap less 1 ms, so a packet stamped 0.4 s stays
  // despite rounding. The backslash keeps the comma from ending the filter.
  EXPECT_EQ(After(a, "-copypriorss:a"), "1");
  EXPECT_EQ(After(a, "-bsf:a"), "noise=drop=lt(pts*tb\\,0.399000)");

  struct Gap {
    Duration end;
    bool used;
  };
  // The offset is 84 s. A sound end counts when it differs from that by less than one second: 83.5
  // s is used, while 84, 83 and 85 s are not. An unused one leaves the part without any -af.
  for (Gap g : {Gap{milliseconds(84000), false}, Gap{milliseconds(85000), false}, Gap{milliseconds(83000), false},
                Gap{milliseconds(83500), true}, Gap{Duration{0}, false}}) {
    Spec p = Example();
    p.part = transcoding::Part{.n = 1, .first_segment = 5, .time_offset = milliseconds(84000), .sound_end = g.end};
    std::string af = After(Args(p), "-af");
    EXPECT_EQ(!af.empty(), g.used) << g.end.count();
    if (g.used) {
      EXPECT_TRUE(af.ends_with("first_pts=-22976")) << af;  // -0.5 s × 48000 + 1024
    }
  }
}

TEST_F(ArgsTest, ResizableRun) {
  Spec s = Example();
  s.keep_up = transcoding::KeepUp{.rungs = {}, .in_run = true};
  std::vector<std::string> a = Args(s);
  EXPECT_EQ(After(a, "-quillmere_reinit_file"), "reinit.txt");
  EXPECT_EQ(After(a, "-sws_flags"), "lanczos");
  EXPECT_TRUE(Resizable(s));
  // Args and Resizable must agree: once soft_tone_map rules resizing out, the reinit file has to
  // go from the arguments too.
  s.encode->soft_tone_map = true;
  EXPECT_FALSE(Resizable(s));
  EXPECT_FALSE(Has(Args(s), "-quillmere_reinit_file"));
}

TEST_F(ArgsTest, DecodingThreadsAndHEVC) {
  Spec s = Example();
  s.video_codec = "hevc";
  s.encode->slice_threads = true;
  EXPECT_TRUE(Line(Prefix(s)).ends_with("-threads 6 -filter_threads 2 -thread_type slice -skip_loop_filter noref"));
  // Half the logical processors decode: 12 give 6, and 4 give 2. This case has 4 cores, which
  // shows that cores are not what is counted. Slice threading is dropped here though its flag is
  // still set.
  detail::SetCPU({.intel = false, .logical = 4, .cores = 4});
  EXPECT_TRUE(Line(Prefix(s)).ends_with("-threads 2 -filter_threads 2 -skip_loop_filter noref"));
  // A GS101 card decoding HEVC: its decoder, no loop-filter skipping.
  s.encode->hardware = "gs101";
  s.encode->hw_decode = true;
  s.encode->source_width = 3840;
  EXPECT_TRUE(Line(Prefix(s)).ends_with("-c:v hevc_v4l2m2m -num_capture_buffers 10")) << Line(Prefix(s));
}

TEST_F(ArgsTest, EncoderThreadsLevelsAndSpeed) {
  struct Threads {
    CPUInfo cpu;
    int want;
  };
  // The CPUInfo values are intel, logical and cores. Intel counts cores, 8 of 16, while others
  // count logical processors kept between 2 and 16: 24 gives 16 and 1 gives 2. Intel with 0 cores
  // falls back on its 4 logical ones.
  for (Threads t : {Threads{{true, 16, 8}, 8}, Threads{{false, 16, 8}, 16}, Threads{{false, 24, 12}, 16},
                    Threads{{false, 1, 1}, 2}, Threads{{true, 4, 0}, 4}}) {
    detail::SetCPU(t.cpu);
    EXPECT_EQ(EncodeThreads(), t.want) << t.cpu.logical;
  }
  struct Level {
    int w, h;
    std::string want;
  };
  // The level follows the sides and not the area: 1920x1601 has fewer pixels than 2560x1440 yet
  // needs 5.1, and 1921x1080 has fewer than 1920x1088 yet goes from 4.1 to 5.0.
  for (Level l : {Level{2560, 1440, "5.0"}, Level{2561, 1440, "5.1"}, Level{1920, 1601, "5.1"},
                  Level{1920, 1088, "4.1"}, Level{1921, 1080, "5.0"}}) {
    EXPECT_EQ(After(CodecArgs(VideoEncode{.width = l.w, .height = l.h, .bitrate = 1}), "-level:v"), l.want);
  }
  struct Speed {
    int faster;
    std::string preset, x264;
  };
  for (Speed sp : {Speed{-1, "veryfast", "log-level=error:subme=3:trellis=1:me=dia:rc-lookahead=20"},
                   Speed{1, "veryfast", "log-level=error"}, Speed{5, "superfast", "log-level=error"}}) {
    std::vector<std::string> c = CodecArgs(VideoEncode{.width = 640, .height = 360, .bitrate = 1, .faster = sp.faster});
    EXPECT_EQ(After(c, "-preset"), sp.preset);
    EXPECT_EQ(After(c, "-x264-params"), sp.x264);
  }
}

TEST_F(ArgsTest, PictureFilters) {
  VideoEncode e{.width = 1280, .height = 720, .bitrate = 1};
  EXPECT_EQ(Line(PictureFilters(e)), "scale=1280:720:flags=bicubic");
  e.zscale = true;
  EXPECT_EQ(Line(PictureFilters(e)), "zscale=w=1280:h=720:f=bicubic");
  e.deinterlace = true;
  e.soft_tone_map = true;
  e.tone_peak_nits = 1000;
  // Deinterlacing comes first, since scaling would mix the lines of two fields. A peak of 1000
  // nits selects the table stage; with 0, below, the hable curve stands in the same place after
  // scaling.
  EXPECT_EQ(strings::Join(PictureFilters(e), ","),
            "bwdif=mode=send_frame:deint=interlaced,zscale=w=1280:h=720:f=bicubic,zscale=m=gbr:min=2020_ncl:r=full:"
            "rin=limited,format=gbrpf32le,lut3d=file=tone.cube:interp=tetrahedral,zscale=m=709:min=gbr:r=limited:"
            "rin=full,setparams=range=tv:color_primaries=bt709:color_trc=bt709:colorspace=bt709");
  e.tone_peak_nits = 0;
  e.deinterlace = false;
  EXPECT_EQ(strings::Join(PictureFilters(e), ","),
            "zscale=w=1280:h=720:f=bicubic,zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=hable:"
            "desat=0,format=gbrp16le,zscale=t=bt709:m=bt709:r=tv,format=yuv420p");
  EXPECT_EQ(FinalFormat(VideoEncode{.hardware = "vaapi:/dev/dri/renderD128"}), "format=nv12,hwupload");
  EXPECT_EQ(FinalFormat(VideoEncode{.hardware = "nvidia"}), "format=nv12");

  // A picture subtitle burned in.
  Spec s = Example();
  s.encode->burn_subtitle = 4;
  s.encode->width = 1280;
  s.encode->height = 720;
  std::vector<std::string> a = Args(s);
  // A subtitle narrower than 1.6 to 1 gets the full height of 720, because keeping its shape at
  // width 1280 would make it too tall: 1.25 to 1 would need 1024. A wider one keeps its shape:
  // 1920x800 becomes 533 high, with three quarters of the spare lines above it. eof_action=pass
  // lets the video go on after the last subtitle.
  EXPECT_EQ(After(a, "-filter_complex"),
            "[0:0]scale=1280:720:flags=bicubic[base];[0:4]scale=w=1280:h='if(lt(iw/ih,1.6),720,1280*ih/iw)':"
            "flags=bicubic[sub];[base][sub]overlay=x=(W-w)/2:y=(H-h)*3/4:eof_action=pass,format=yuv420p[v]");
  // The graph's output replaces the plain 0:0 map, and -vf must be absent because ffmpeg refuses a
  // simple and a complex filter on one stream.
  EXPECT_EQ(After(a, "-map"), "[v]");
  EXPECT_FALSE(Has(a, "-vf"));
}

TEST(CPUInfoTest, ParsesVendorAndCores) {
  std::string text;
  for (int cpu = 0; cpu < 4; ++cpu) {
    // Dividing by 2 gives core ids 0, 0, 1, 1, so a repeated package and core must count once.
    text += "processor\t: " + std::to_string(cpu) + "\nvendor_id\t: GenuineIntel\nphysical id\t: 0\ncore id\t\t: " +
            std::to_string(cpu / 2) + "\n\n";
  }
  EXPECT_EQ(ParseCPUInfo(text), std::make_pair(true, 2));
  EXPECT_EQ(ParseCPUInfo("vendor_id : AuthenticAMD\nphysical id : 0\ncore id : 0"), std::make_pair(false, 1));
  // Zero cores is the value that EncodeThreads answers by using the logical count.
  EXPECT_EQ(ParseCPUInfo(""), std::make_pair(false, 0));
}

TEST(ReinitLineTest, Format) {
  EXPECT_EQ(ReinitLine(seconds(4), 1280, 720, 3000000),
            "pts=4000000|video_size=1280x720:b=3000000:maxrate=3000000:bufsize=6000000:force_reinit=1\n");
  EXPECT_EQ(Seconds(milliseconds(83200), 3), "83.200");
  // The fraction is padded with zeros to the asked number of digits.
  EXPECT_EQ(Seconds(microseconds(5), 6), "0.000005");
}

}  // namespace
}  // namespace quillmere::ffmpeg
