// Text subtitles to WebVTT: sidecar and saved subtitle files (SubRip, ASS/SSA, WebVTT, in
// whatever character set their authors used) become clean UTF-8 WebVTT, and a WebVTT track
// is moved back by a conversion's timeline offset. Pure text processing: nothing fails, bad
// input gives fewer cues.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmere::playback {

// One cue: times in milliseconds from the title's start, text lines separated by LF.
struct SubtitleCue {
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  std::string text;
  bool operator==(const SubtitleCue&) const = default;
};

// A WebVTT document of a subtitle file of that codec ("ass"/"ssa", "webvtt", else SubRip).
std::string ConvertSubtitle(std::string_view codec, std::string_view bytes);
// UTF-8 text with LF line ends: a UTF-8 or UTF-16 byte-order mark decides, else valid
// UTF-8 as it is, else Windows-1252; NULs removed.
std::string DecodeSubtitle(std::string_view bytes);
std::string DecodeUTF16(std::string_view bytes, bool little_endian);
std::string DecodeWindows1252(std::string_view bytes);

std::vector<SubtitleCue> ParseSRT(std::string_view text);
std::vector<SubtitleCue> ParseASS(std::string_view text);
// Hours, minutes, seconds and a fraction of 1 to 3 digits (right-padded) in milliseconds.
int64_t SRTTime(std::string_view h, std::string_view m, std::string_view s, std::string_view frac);

// The cue text with override blocks and unknown tags removed, the rest escaped.
std::string CleanCueText(std::string_view text);
std::string EscapeCue(std::string_view text);
std::string WriteCues(const std::vector<SubtitleCue>& cues);
// "HH:MM:SS.mmm", more hour digits when needed.
std::string FormatCueTime(int64_t ms);

// The document with every cue moved back by offset_ms; cues ending at or before it dropped.
std::string ShiftCues(std::string_view vtt, int64_t offset_ms);
// The shifted timing line, or false when the cue is dropped.
std::pair<std::string, bool> ShiftTiming(std::string_view line, int64_t offset_ms);
// A WebVTT time ("MM:SS.mmm" or "HH:MM:SS.mmm") in milliseconds, or false.
std::pair<int64_t, bool> ParseCueTime(std::string_view text);

}  // namespace quillmere::playback
