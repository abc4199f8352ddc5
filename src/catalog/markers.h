// Season markers: the intro, credits and recap of each episode, found without outside data.
// The episodes of a season share their opening and closing music, so the audio
// fingerprints of neighbouring episodes are compared (the longest common stretch near the
// start is the intro, near the end the credits); the recap is found in the first minutes
// of an episode's own subtitles. MarkLibrary runs it for one series library (the job
// media.markers); the detail page reads the markers back per version.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "catalog/detail.h"
#include "platform/id/id.h"
#include "platform/logging/logger.h"

namespace quillmere::catalog {

// One subtitle cue, in milliseconds from the start of the file.
struct Cue {
  int64_t start_ms = 0, end_ms = 0;
  std::string text;  // possibly with formatting tags
};

// One episode file to compare.
struct MarkerEpisode {
  id::ID season_id;  // the episode item's parent
  id::ID file_id;
  std::string root, rel_path;
  int audio_index = -1;     // the audio stream to fingerprint; -1: none
  int subtitle_index = -1;  // a text subtitle stream to read; -1: none
  int64_t duration_ms = 0;
  int64_t size = 0, mtime = 0;  // as stored on the file row
  bool checked = false;         // a check is recorded at this size and time
};

// The markers found, by file.
using MarkerMap = std::map<id::ID, std::vector<Marker>>;

// What the finder needs of the catalogue store.
class MarkerStore {
 public:
  virtual ~MarkerStore() = default;
  // The library's episode files that can be compared (present, analysed, on an online
  // source), by season, then episode number, then file id.
  virtual Result<std::vector<MarkerEpisode>> MarkerEpisodes(const Context& ctx, const id::ID& library) const = 0;
  // In one transaction, for each episode: its markers replaced by those of the map (none
  // when absent), and its check recorded at its size and time.
  virtual Status SaveMarkers(const Context& ctx, const std::vector<MarkerEpisode>& episodes, const MarkerMap& markers,
                             Time at) const = 0;
};

// A fingerprint: one value per Chromaprint step.
using Fingerprint = std::vector<uint32_t>;
using Fingerprinter = std::function<Result<Fingerprint>(const Context& ctx, const std::string& root,
                                                        const std::string& rel, int stream, Duration from,
                                                        Duration length)>;
using CueReader = std::function<Result<std::vector<Cue>>(const Context& ctx, const std::string& root,
                                                         const std::string& rel, int stream, Duration limit)>;

// The nanoseconds of one Chromaprint step (4096/3 samples at 11,025 Hz).
inline constexpr int64_t kFingerprintStepNs = 123839758;
// Milliseconds from the start of its window of fingerprint position n (position 0 is
// 1,100 ms: the fingerprinter's first value describes audio a little after its start).
int64_t PositionMs(int64_t n);

// The longest stretch where a and b carry nearly the same values (at most 6 of 32 bits
// apart, gaps of at most 28 positions) at a constant offset, among the 16 offsets with the
// most equal values; a stretch of mostly repeated values (silence, a constant tone) never
// counts.
struct Common {
  int64_t start_a = 0, start_b = 0, length = 0;
};
std::optional<Common> FindCommon(const Fingerprint& a, const Fingerprint& b);

// The working record of one episode of the season being compared.
struct MarkerPrint {
  MarkerEpisode episode;
  Fingerprint intro;    // the start window
  Fingerprint end;      // the end window
  Duration end_at{0};   // where the end window begins
  std::vector<Cue> cues;
  bool failed = false;  // kept out of every comparison
};

// The markers of a season's records, by file: its recap, intro and credits, each when found.
MarkerMap DetectMarkers(const std::vector<MarkerPrint>& prints);

// Whether a cue announces a recap ("Previously on", "Précédemment dans", ...).
bool AnnouncesRecap(std::string_view text);
// The recap of an episode from the cues of its first minutes: the block of closely spaced
// cues around the first announcement of the first 3 minutes, 15 s to 180 s long.
std::optional<Marker> FindRecap(const std::vector<Cue>& cues);

// Finds and stores the markers of every season of a series library with a file not yet
// checked at its current size and time; the number of markers found. A file that cannot be
// fingerprinted is logged ("markers: file not compared") and checked without markers; the
// store's errors and the context's end stop the run (seasons saved before stay saved).
// The cue reader and progress (fractions of the seasons visited) may be absent.
Result<int64_t> MarkLibrary(const Context& ctx, const MarkerStore& store, const Fingerprinter& fingerprint,
                            const CueReader& cues, const logging::Logger& log,
                            const std::function<void(double)>& progress, const id::ID& library);

}  // namespace quillmere::catalog
