// The play decision on a typical film (HEVC 10-bit HDR10 2160p, E-AC-3 5.1 and AAC stereo,
// text and bitmap subtitles, a sidecar) for each built-in profile, as a ratio to writing the
// resulting plan as JSON in the same run. Decide runs for every start and preview, and once
// per encode chain during placement.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "playback/decide.h"

namespace {

using namespace quillmere;
using Clock = std::chrono::steady_clock;

// The film is the same for each call and only the client profile differs, so a difference between
// two runs comes from the profile.
playback::DecideInput Film(const std::string& profile) {
  using playback::Stream;
  playback::DecideInput in;
  in.container = "matroska";
  in.bit_rate = 24000000;
  in.streams = {
      Stream{.index = 0, .kind = "video", .codec = "hevc", .profile = "Main 10", .level = 153, .bit_rate = 22000000,
             .width = 3840, .height = 2160, .frame_rate = "24000/1001", .bit_depth = 10, .pix_fmt = "yuv420p10le",
             .color_primaries = "bt2020", .color_transfer = "smpte2084", .hdr = "hdr10", .hdr_peak_nits = 1000,
             .is_default = true},
      Stream{.index = 1, .kind = "audio", .codec = "eac3", .bit_rate = 640000, .channels = 6,
             .channel_layout = "5.1(side)", .sample_rate = 48000, .language = "fre", .is_default = true},
      Stream{.index = 2, .kind = "audio", .codec = "aac", .profile = "LC", .bit_rate = 192000, .channels = 2,
             .channel_layout = "stereo", .sample_rate = 48000, .language = "eng"},
      Stream{.index = 3, .kind = "subtitle", .codec = "subrip", .language = "fre", .forced = true,
             .subtitle_format = "text"},
      Stream{.index = 4, .kind = "subtitle", .codec = "hdmv_pgs_subtitle", .language = "eng",
             .subtitle_format = "bitmap"},
      Stream{.index = 5, .kind = "subtitle", .codec = "ass", .language = "eng", .subtitle_format = "text"},
  };
  // Ties stream 5, the ass subtitle, to its sidecar file; the 5 has to follow that stream if the
  // list is reordered.
  in.external = {{5, "Film (2019).en.ass"}};
  // Picks stream 3, the forced French text subtitle.
  in.subtitle = 3;
  in.client.profile = profile;
  in.allow_experimental = in.can_transcode = in.can_encode_video = in.can_extract = true;
  in.hardware.soft_tone_map = in.hardware.tone_table = true;
  in.hardware.max_height = 2160;
  in.hardware.software_decode = {{"hevc", 4e8}, {"h264", 7.5e8}};
  in.hardware.software_encode = 1.6e8;
  in.hardware.software_encode_faster = {2.4e8, 3.2e8};
  return in;
}

// The argument is an index into profiles, so 2 runs web-firefox. The label carries the name into
// the output.
void BM_Decide(benchmark::State& state) {
  const std::vector<std::string> profiles = {"conservative", "web-chromium", "web-firefox",
                                             "web-safari",   "androidtv",    "android-mobile"};
  const std::string profile = profiles[size_t(state.range(0))];
  // Built before the loop and const, so its cost is not counted and each pass decides on the same
  // input.
  const playback::DecideInput in = Film(profile);
  double decide = 0, write = 0;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    playback::Plan plan = playback::Decide(in);
    Clock::time_point t1 = Clock::now();
    // Building the JSON value and turning it into text both count as writing.
    std::string json = playback::ToJSON(plan).dump();
    Clock::time_point t2 = Clock::now();
    // Placed after the last clock reading. The text depends on the plan, so keeping it also keeps
    // the work of Decide.
    benchmark::DoNotOptimize(json);
    decide += std::chrono::duration<double>(t1 - t0).count();
    write += std::chrono::duration<double>(t2 - t1).count();
  }
  state.SetLabel(profile);
  // Seconds summed over the run become microseconds per pass: 0.02 s over 1,000 iterations is 20.
  state.counters["decide_us"] = decide / state.iterations() * 1e6;
  state.counters["json_us"] = write / state.iterations() * 1e6;
  state.counters["ratio"] = decide / write;
}
// 0 to 5 covers the six profiles. The index is not checked, so the upper bound must change
// together with the list.
BENCHMARK(BM_Decide)->DenseRange(0, 5)->Unit(benchmark::kMicrosecond);

}  // namespace
