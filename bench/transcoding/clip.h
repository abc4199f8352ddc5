// The conversion the transcoding benchmarks measure: a generated 1080p H.264 clip with sound
// converted to 720p on the processor, by the engine driver or by the raw engine with the
// same arguments.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "base/process.h"
#include "platform/mediaexec/mediaexec.h"
#include "transcoding/ffmpeg/args.h"
#include "transcoding/transcoding.h"

namespace quillmere::bench {

// dir/clip.mkv to 720p.
inline transcoding::Spec Clip720p(const std::string& dir) {
  transcoding::Spec s;
  s.root = dir;
  s.rel_path = "clip.mkv";
  s.video_index = 0;
  s.video_codec = "h264";
  s.encode = transcoding::VideoEncode{.width = 1280, .height = 720, .source_width = 1920, .source_height = 1080,
                                      .bitrate = 4000000};
  s.audio_index = 1;
  s.audio_channels = 2;
  s.audio_sample_rate = 48000;
  return s;
}

// The raw engine's command for the request, as the engine driver gives it to an engine
// before 6.1 (no read rate), reading descriptor fd and writing into folder.
inline Command RawCommand(const std::string& engine, const transcoding::Spec& spec, int fd, const std::string& folder) {
  std::vector<std::string> before = ffmpeg::Prefix(spec);
  for (const char* opt : {"-readrate", "-readrate_initial_burst"}) {
    auto it = std::find(before.begin(), before.end(), opt);
    if (it != before.end()) before.erase(it, it + 2);
  }
  Command cmd;
  cmd.path = engine;
  cmd.args = {engine};
  cmd.args.insert(cmd.args.end(), before.begin(), before.end());
  std::vector<std::string> input = mediaexec::InputArgs("/usr/bin/ffmpeg"), after = ffmpeg::Args(spec);
  cmd.args.insert(cmd.args.end(), input.begin(), input.end());
  cmd.args.insert(cmd.args.end(), after.begin(), after.end());
  cmd.extra_files = {fd};
  cmd.dir = folder;
  return cmd;
}

}  // namespace quillmere::bench
