// Text subtitles to WebVTT: any bytes as SubRip, ASS or WebVTT (the first byte picks), the
// reading of their encoding, and the cues written back.
#include "fuzz/fuzz.h"
#include "playback/webvtt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmere;
  if (size == 0) return 0;
  static const char* kCodecs[] = {"subrip", "ass", "ssa", "webvtt", "mov_text", "srt"};
  std::string_view codec = kCodecs[data[0] % 6];
  std::string_view bytes = fuzz::Text(data + 1, size - 1);
  std::string vtt = playback::ConvertSubtitle(codec, bytes);
  std::string text = playback::DecodeSubtitle(bytes);
  std::vector<playback::SubtitleCue> cues = playback::ParseSRT(text);
  std::vector<playback::SubtitleCue> ass = playback::ParseASS(text);
  (void)playback::WriteCues(cues);
  (void)playback::WriteCues(ass);
  return 0;
}
