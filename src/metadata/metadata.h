// The contract between the catalogue and every source of descriptive data about films,
// series, people, sagas and music releases. A provider (the TMDB client, a module that
// serves metadata, ...) answers these operations with already-cleaned records: ids in the
// provider's form, image paths that passed the provider's pattern, texts in the display
// language. Consumers store what they get as it is and never see a provider's wire format.
//
// No behaviour lives here beyond the three errors every provider reports failure with.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace quillmere::metadata {

// The kinds of work callers ask about.
inline constexpr std::string_view kMovie = "movie";
inline constexpr std::string_view kSeries = "series";

// The work, season, person, collection or image does not exist at the provider, or the id
// asked for is not of the provider's form.
extern const Error kErrNotFound;  // "metadata: not found at the provider"
// The provider rejected the credentials.
extern const Error kErrRefused;  // "metadata: the provider refused the API key"
// Anything else (unreachable, time limit, unexpected status or answer); always wrapped as
// "metadata: provider unavailable: <detail>".
extern const Error kErrUnavailable;  // "metadata: provider unavailable"

// A title a work is also known under.
struct AltTitle {
  std::string title;
  bool re_release = false;  // the title belongs to a re-release of the work
  bool operator==(const AltTitle&) const = default;
};

// One search hit.
struct Candidate {
  std::string id;
  std::string title;           // in the provider's display language
  std::string original_title;  // in the original language
  std::string english_title;   // only from a provider's English second pass
  int year = 0;                // first release or first air date; 0 when unknown
  double popularity = 0;
  std::string overview;
  std::string poster_path;           // empty when none
  std::vector<AltTitle> alt_titles;  // never filled by Search; the matcher fills it
};

struct Image {
  std::string kind;  // "poster", "backdrop", "logo" or "still"
  std::string path;
  std::string language;       // of the text on the image; empty when none or unknown
  int width = 0, height = 0;  // 0 when unknown
  bool operator==(const Image&) const = default;
};

struct Credit {
  std::string id;  // the person's id at the provider
  std::string name;
  std::string role;       // "actor", "director", "writer" or "creator"
  std::string character;  // actors only
  std::string photo_path;
  bool operator==(const Credit&) const = default;
};

struct CollectionRef {
  std::string id;
  std::string name;
  std::string poster_path;
  std::string backdrop_path;
  bool operator==(const CollectionRef&) const = default;
};

// The full record of a work.
struct Details {
  std::string id;
  std::string title;
  std::string original_title;
  int year = 0;
  std::string overview;
  std::optional<int> age_min;              // one of the age steps (0, 10, 12, 16, 18); absent: unknown
  std::vector<std::string> genres;         // display language, provider's order
  std::map<std::string, std::string> ids;  // "imdb", "tvdb" only; possibly empty
  std::vector<Image> images;               // the provider's preferred images of the work
  std::vector<Credit> credits;
  std::optional<CollectionRef> collection;
};

struct Episode {
  int number = 0;
  std::string title;
  std::string overview;
  std::optional<Image> still;
};

struct SeasonDetails {
  int number = 0;  // the season number asked for
  std::string title;
  std::string overview;
  std::optional<Image> poster;
  std::vector<Episode> episodes;  // provider's order
};

struct Video {
  std::string key;   // the id on the video site: 1 to 32 of [A-Za-z0-9_-]
  std::string kind;  // "trailer" or "teaser"
  std::string name;
  std::string language;
  bool official = false;  // published by the work's owner
  bool operator==(const Video&) const = default;
};

struct PersonDetails {
  std::string biography;
  std::string birthday;  // YYYY-MM-DD, empty when unknown
  std::string deathday;
  std::string birthplace;
};

struct SagaPart {
  std::string id;
  std::string title;
  int year = 0;
  std::string poster_path;
  bool operator==(const SagaPart&) const = default;
};

// A release of the music source.
struct MusicRelease {
  std::string id;        // lowercase hyphenated UUID
  std::string group_id;  // its release group; may be empty
  std::string title;
  std::string artist;
  std::string date;  // YYYY, YYYY-MM or YYYY-MM-DD; empty when unknown
  int score = 0;     // 0 to 100
  int tracks = 0;    // 0 when unknown
};

// The bytes of one image and their type ("image/jpeg", "image/png" or "image/webp").
struct ImageData {
  std::string bytes;
  std::string content_type;
};

// A metadata provider. Shared by jobs and requests at once: implementations keep no
// per-call state. Callers that must not wait long set their own deadline on ctx.
class Provider {
 public:
  virtual ~Provider() = default;
  // "tmdb" for TMDB and for a module-served provider.
  virtual std::string Name() const = 0;
  // Best matches first; year 0 means any year; nothing found is an empty list.
  virtual Result<std::vector<Candidate>> Search(const Context& ctx, std::string_view kind, std::string_view title,
                                                int year) const = 0;
  virtual Result<metadata::Details> Details(const Context& ctx, std::string_view kind, std::string_view id) const = 0;
  virtual Result<SeasonDetails> Season(const Context& ctx, std::string_view series_id, int number) const = 0;
  // source "imdb" or "tvdb"; an empty id (no error) when the provider knows none or the
  // source is not one it knows.
  virtual Result<std::string> FindByExternal(const Context& ctx, std::string_view kind, std::string_view source,
                                             std::string_view id) const = 0;
  // Every image of the work that may be chosen.
  virtual Result<std::vector<metadata::Image>> Images(const Context& ctx, std::string_view kind,
                                                      std::string_view id) const = 0;
  // size: "original", or "w"/"h" and 2 to 4 digits.
  virtual Result<ImageData> Image(const Context& ctx, std::string_view path, std::string_view size) const = 0;
};

// Optional capabilities, each found with dynamic_cast on the provider held; a provider
// without one simply has no such feature (no trailers, biographies, saga lists...).
class VideoProvider {
 public:
  virtual ~VideoProvider() = default;
  virtual std::string Name() const = 0;
  // In order of preference.
  virtual Result<std::vector<Video>> Videos(const Context& ctx, std::string_view kind, std::string_view id) const = 0;
};

class AltTitler {
 public:
  virtual ~AltTitler() = default;
  virtual Result<std::vector<AltTitle>> AlternativeTitles(const Context& ctx, std::string_view kind,
                                                          std::string_view id) const = 0;
};

class PersonSource {
 public:
  virtual ~PersonSource() = default;
  virtual Result<PersonDetails> Person(const Context& ctx, std::string_view id) const = 0;
};

class SagaSource {
 public:
  virtual ~SagaSource() = default;
  // Ordered by release date, undated parts last.
  virtual Result<std::vector<SagaPart>> Saga(const Context& ctx, std::string_view id) const = 0;
};

class MusicSource {
 public:
  virtual ~MusicSource() = default;
  virtual std::string Name() const = 0;
  // artist may be empty.
  virtual Result<std::vector<MusicRelease>> Search(const Context& ctx, std::string_view album,
                                                   std::string_view artist) const = 0;
  // kind "release" or "release-group".
  virtual Result<std::string> Cover(const Context& ctx, std::string_view kind, std::string_view id) const = 0;
};

// The source word of values written from a provider: "provider:" and its name.
inline constexpr std::string_view kSourcePrefix = "provider:";
inline constexpr std::string_view kTMDBSource = "provider:tmdb";

// The provider lookup the composition root hands the catalogue: a source name
// ("provider:tmdb") to the provider currently in place, or nothing.
using Lookup = std::function<std::shared_ptr<const Provider>(std::string_view source)>;

}  // namespace quillmere::metadata
