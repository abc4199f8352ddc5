// The media engine (an FFmpeg build) as the rest of the server sees it. For now: the
// engine value and its version query; the command lines and runs come with the media
// engine driver.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace quillmere::ffmpeg {

extern const Error kErrNoPath;            // "ffmpeg: no path"
extern const Error kErrUnexpectedVersion;  // "ffmpeg: unexpected -version output"

struct Engine {
  std::string path;  // the FFmpeg program; empty when none was found

  // Runs "<path> -hide_banner -version" (ten seconds at most) and returns the version word
  // of its first line ("6.1.1-3ubuntu5", "n7.0"): the third word when the second is
  // "version".
  Result<std::string> Version(const Context& ctx) const;
};

// The version word of a -version output's first line.
Result<std::string> ParseVersion(std::string_view output);

// Runs a program with arguments, standard input empty and standard error discarded, and
// returns its standard output once it exits with status 0. It is killed when ctx ends.
Result<std::string> Output(const Context& ctx, const std::string& program, const std::vector<std::string>& args);

}  // namespace quillmere::ffmpeg
