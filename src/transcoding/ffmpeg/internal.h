// The pieces of a run that other files of the package provide.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "transcoding/transcoding.h"

namespace quillmere::ffmpeg {

// The media time of the first video frame a copied-video run starts with, when known.
std::optional<Duration> FirstFrame(const Context& ctx, const std::string& engine, const transcoding::Spec& spec);
// Makes the encoded audio of a copied-video run start at the first video frame.
void AlignAudio(std::vector<std::string>& before, std::vector<std::string>& after, Duration seek, Duration first);
// Writes the tone table "tone.cube" for a source peak into folder.
Status WriteToneTable(const std::string& folder, double peak_nits);

}  // namespace quillmere::ffmpeg
