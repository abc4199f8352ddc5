// Review and curation: what administrators settle and correct of the catalogue. The works
// matching left undecided with the candidates it kept, a match chosen by hand or a work kept
// as it is, a search at the provider, the choice of the provider's images, corrections of the
// shown fields (locked manual values, which later matches never undo) and the deletion of a
// film with its files. The operations are methods of catalog::Service (curation.cc,
// corrections.cc, deletion.cc); these are their records, views and the store side.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "catalog/catalog.h"
#include "catalog/match.h"
#include "metadata/metadata.h"
#include "platform/id/id.h"

namespace quillmere::catalog {

// The works waiting for an administrator and the candidates matching kept (the catalogue
// store implements it).
class ReviewStore {
 public:
  virtual ~ReviewStore() = default;
  // Works in review that still have a file on disk, most recently added first.
  virtual Result<std::vector<Item>> PendingReview(const Context& ctx, int64_t limit) const = 0;
  // The work's stored candidates, best first.
  virtual Result<std::vector<Candidate>> Candidates(const Context& ctx, const id::ID& item) const = 0;
};

// The store side of curation (the catalogue store implements it).
class CurateStore {
 public:
  virtual ~CurateStore() = default;
  // The work's ids by provider name.
  virtual Result<std::map<std::string, std::string>> ExternalIDs(const Context& ctx, const id::ID& item) const = 0;
  // The fields holding an administrator's value, by field.
  virtual Result<std::vector<std::string>> ManualFields(const Context& ctx, const id::ID& item) const = 0;
  // Records the image as the work's artwork of that kind and source, locked: the row of that
  // kind and source is replaced (a new id and no tone when the path changed).
  virtual Status SetArtworkChoice(const Context& ctx, const id::ID& item, std::string_view kind,
                                  std::string_view source, const metadata::Image& image, Time at) const = 0;
  // Unlocks the work's images of that kind, whatever their source.
  virtual Status UnlockArtwork(const Context& ctx, const id::ID& item, std::string_view kind) const = 0;
  // Takes a work out of the review as it is ("manual", candidates deleted); false (nothing
  // written) when it was not waiting.
  virtual Result<bool> DismissReview(const Context& ctx, const id::ID& item, Time at) const = 0;
};

// Applies the provider's work (provider name without "provider:", its id) to the item of that
// kind ("movie" or "series"); the composition root's matcher behind the provider lookup.
using Chooser = std::function<Status(const Context& ctx, const id::ID& item, std::string_view kind,
                                     std::string_view provider, std::string_view external_id)>;

// One hit of the administrator's provider search.
struct ProviderMatch {
  std::string provider;
  std::string external_id;
  std::string title;
  std::string original_title;  // left out when empty
  std::optional<int64_t> year;
  std::string overview;    // left out when empty
  std::string poster_url;  // left out when empty
  double score = 0;
};
// {"provider", "external_id", "title", "original_title"?, "year" (null when unknown),
// "overview"?, "poster_url"?, "score"}
nlohmann::ordered_json ToJSON(const ProviderMatch& m);

// One of the provider's images of a work that an administrator may choose.
struct ImageChoice {
  std::string kind;  // poster, backdrop or logo
  std::string path;
  std::string url;  // the provider-image address with "&kind=" and the kind
  std::string language;
  int64_t width = 0, height = 0;
  bool selected = false;  // the work's artwork of that kind is this image
  bool locked = false;    // and an administrator chose it
};
// {"kind", "path", "url", "language"?, "width"?, "height"?, "selected", "locked"}
nlohmann::ordered_json ToJSON(const ImageChoice& c);

// The administrator's block of the detail page.
struct AdminDetail {
  std::string match_state;
  std::vector<std::string> manual_fields;  // correction keys, sorted
  std::map<std::string, std::string> external_ids;
};
// {"match_state", "manual_fields", "external_ids"}
nlohmann::ordered_json ToJSON(const AdminDetail& a);

// The correction key under which a stored field is shown: "age_min" is "age_rating", every
// other field keeps its name.
std::string CorrectionKey(std::string_view field);
// One entry of a correction checked: the JSON text to store for its field (with the field
// name), or the refusal validation_failed "<key>: <rule>". A null value is not checked here.
struct CheckedCorrection {
  std::string field;
  std::string value;  // JSON text
};
Result<CheckedCorrection> CheckCorrection(std::string_view key, const nlohmann::json& value);

// The number of works the review list reads at most.
inline constexpr int64_t kReviewLimit = 200;

}  // namespace quillmere::catalog
