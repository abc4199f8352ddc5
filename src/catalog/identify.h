// Identification: the media files of one library source become catalogue entries. For each
// file still waiting, the library's kind, the file's path (or a download's name), the NFO
// files beside it and its tags decide whether it is a feature, an extra or unrecognised;
// a feature gets the chain of items it belongs under (a film; a series, its season and the
// episode; a personal video; an album and its track), which the store finds or creates with an edition and a
// version before pointing the file at that version. Matching against metadata providers
// comes afterwards, elsewhere.
//
// A run handles one source on one worker, in batches of 200 files, each file in its own
// short write transaction: a run can be interrupted and resumed at any file.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "catalog/catalog.h"
#include "catalog/music.h"
#include "catalog/values.h"
#include "platform/id/id.h"
#include "platform/logging/logger.h"

namespace quillmere::catalog {

// What one run did; the JSON result of the job catalog.identify.
struct IdentifyCounters {
  int64_t linked = 0;        // files linked to a version
  int64_t extras = 0;        // files set aside as extras
  int64_t unrecognized = 0;  // files nothing could be read from
  int64_t artwork = 0;       // local artwork rows added, changed or removed

  // {"linked", "extras", "unrecognized", "artwork"}
  nlohmann::ordered_json ToJSON() const;
};

// One file waiting for identification, as the store hands it over.
struct FileRef {
  id::ID id;
  std::string rel_path;  // relative to the source root, "/" separators
  int64_t size = 0;
  std::vector<uint8_t> fingerprint;          // the quick fingerprint (32 bytes), empty when none
  std::map<std::string, std::string> tags;   // audio tags from the analysis
  // A file still arriving from a download: the download's name and the TMDB id its owner
  // gave (0 when none); "" and 0 otherwise.
  std::string name;
  int64_t tmdb = 0;
};

// Providers' identifiers of a work ("tmdb", "imdb", "tvdb").
using ExternalIDs = std::map<std::string, std::string>;

// One level of the chain a file is linked under.
struct Level {
  Kind kind = Kind::kMovie;
  std::string key;    // the match key that finds a top-level item again; "" below the top
  int64_t index = 0;  // season or episode number; 0 at the top
  std::string title;  // of a new item, and when no value gives one
  std::vector<Value> values;
  std::optional<ExternalIDs> ids;
};

// What the identifier asks the store to link.
struct LinkRequest {
  id::ID file_id;
  id::ID library_id;
  std::vector<Level> chain;  // top level first
  std::string edition;       // "" is the default edition
  int64_t size = 0;                  // with the fingerprint, they tell copies of one file
  std::vector<uint8_t> fingerprint;  // empty when none
  Time now{};                        // truncated to the millisecond
  std::optional<MusicLink> music;    // a track's music facts (PlanMusic)
};

// The store identification needs (the catalogue store).
class IdentifyStore {
 public:
  virtual ~IdentifyStore() = default;
  // Pending files of the source, present or still arriving, by path, at most limit; with
  // analysed_only, only files analysed already.
  virtual Result<std::vector<FileRef>> ToIdentify(const Context& ctx, const id::ID& source_id, bool analysed_only,
                                                  int64_t limit) const = 0;
  // Records "extra" or "unrecognized".
  virtual Status MarkFile(const Context& ctx, const id::ID& file_id, IdentifyState state, Time now) const = 0;
  // Links the file under the chain and sets it "linked", all or nothing.
  virtual Status Link(const Context& ctx, const LinkRequest& req) const = 0;
};

// Called after each file with the number of files handled so far in the run.
using IdentifyProgress = std::function<void(int64_t handled)>;

class Identifier {
 public:
  // analyses: media analysis is configured (an ffprobe path is set); files of music and
  // private libraries then wait for their analysis, which reads their tags.
  Identifier(bool analyses, std::shared_ptr<const IdentifyStore> store, logging::Logger log,
             std::function<Time()> now = Now);

  // Identifies the pending files of one source. library_kind is "movies", "series",
  // "music", "personal" or "private"; root is the source's folder. counters holds what was
  // done, also when the run stops early: at the first store error, or with the context's
  // error when it ends. A folder that cannot be opened is "catalog: open source: %w".
  Status IdentifySource(const Context& ctx, const IdentifyProgress& progress, const id::ID& source_id,
                        const id::ID& library_id, std::string_view library_kind, std::string_view root,
                        IdentifyCounters& counters) const;

  // Finds the images kept beside the library's films and episodes and records them (see
  // catalog/local_artwork.h): the number of rows added, changed or removed. 0 when the store
  // does not keep local artwork.
  Result<int64_t> LinkLocalArtwork(const Context& ctx, const id::ID& library) const;
  // Links the trailer files of a film or series library to their works (nothing when the
  // store keeps no trailers).
  Status LinkTrailers(const Context& ctx, const id::ID& library) const;

 private:
  bool analyses_;
  std::shared_ptr<const IdentifyStore> store_;
  logging::Logger log_;
  std::function<Time()> now_;
};

std::shared_ptr<Identifier> NewIdentifier(bool analyses, std::shared_ptr<const IdentifyStore> store,
                                          const logging::Logger& log);

}  // namespace quillmere::catalog
