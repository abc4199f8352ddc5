// The engine's argument lists for a live HLS conversion: fragmented-MP4 segments of 2
// seconds (the first of 1 second) and an event playlist, written into the run's working
// folder. The engine gets Prefix(spec), then the input arguments of mediaexec::InputArgs
// (the source as descriptor 3), then Args(spec). The builders are pure functions of the
// request and of the processor facts read once per process.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.h"
#include "transcoding/transcoding.h"

namespace quillmere::ffmpeg {

// Forces key frames at 0, 1, 2, 4, 6... seconds of output, in step with the segments.
inline constexpr std::string_view kKeyFrames = "expr:gte(t,if(lt(n_forced,2),n_forced,2*(n_forced-1)))";

// Options before the input: global options, read rate, decoder and device options,
// threads, seek.
std::vector<std::string> Prefix(const transcoding::Spec& spec);
// Options after the input: maps, video and audio coding, HLS output, the playlist last.
std::vector<std::string> Args(const transcoding::Spec& spec);
// "-vf" with the filter chain, then the encoder options (a run without burn-in).
std::vector<std::string> EncodeArgs(const transcoding::VideoEncode& e);
// The picture filters (deinterlace, scale, tone mapping) without the final format.
std::vector<std::string> PictureFilters(const transcoding::VideoEncode& e);
std::string SoftScale(bool zscale, const transcoding::VideoEncode& e);
std::string FinalFormat(const transcoding::VideoEncode& e);
// The graph that burns a picture subtitle in, its output labelled [v].
std::string BurnGraph(int video_index, const transcoding::VideoEncode& e);
// The encoder options of the chain.
std::vector<std::string> CodecArgs(const transcoding::VideoEncode& e);
int EncodeThreads();
std::vector<std::string> DecoderThreadType(const transcoding::VideoEncode* e);
std::vector<std::string> PartArgs(const std::optional<transcoding::Part>& part);
// One line of the resize file.
std::string ReinitLine(Duration at, int width, int height, int64_t bitrate);

// Whether the run may be resized inside the engine (and gets the resize file option).
bool Resizable(const transcoding::Spec& spec);

// Processor facts, read once per process.
struct CPUInfo {
  bool intel = false;  // a processor says "GenuineIntel"
  int logical = 0;     // logical processors this process may use (at start)
  int cores = 0;       // distinct physical cores; 0 when /proc/cpuinfo gives none
};
CPUInfo CPU();
// (intel, cores) of a /proc/cpuinfo text.
std::pair<bool, int> ParseCPUInfo(std::string_view text);

// Seconds of a duration in fixed-point text with the given decimals ("83.200").
std::string Seconds(Duration d, int decimals);
// d × 48000 samples, rounded to the nearest (halves away from zero).
int64_t Samples48k(Duration d);

// The engine build's own tone filter with its options for one encode
// ("tonemap_quillmere=peak=1000:dynamic=1").
std::string ToneFilterText(const transcoding::VideoEncode& e);
// The table stage: the tone table "tone.cube" of the working folder applied by lut3d.
inline constexpr std::string_view kToneTableStage =
    "zscale=m=gbr:min=2020_ncl:r=full:rin=limited,format=gbrpf32le,lut3d=file=tone.cube:interp=tetrahedral,"
    "zscale=m=709:min=gbr:r=limited:rin=full,setparams=range=tv:color_primaries=bt709:color_trc=bt709:"
    "colorspace=bt709";

namespace detail {
// Replaces the processor facts (tests).
void SetCPU(CPUInfo info);
}  // namespace detail

}  // namespace quillmere::ffmpeg
