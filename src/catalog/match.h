// Matching: tying the films and series of a library to a metadata provider. For each work
// due, the matcher takes the provider's id it already knows (or finds one through an IMDb or
// TVDB id), else searches by title and year with a fixed ladder of fall-backs, scores the
// candidates, and then applies a confident match, stores the candidates of an ambiguous one
// for an administrator's review, or marks the work unmatched. Every outcome records when the
// provider was asked, which decides when the work is asked again (30 days for the works left
// unmatched or in review).
//
// Each outcome is one MatchUpdate, written by the store in one transaction (ApplyMatch).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "catalog/catalog.h"
#include "catalog/values.h"
#include "metadata/metadata.h"
#include "platform/id/id.h"
#include "platform/logging/logger.h"

namespace quillmere::catalog {

class TrailerStore;

// One work to ask about.
struct MatchItem {
  id::ID id;
  Kind kind = Kind::kMovie;  // movie or series
  std::string title;         // the shown title
  int64_t year = 0;          // the shown year; 0 when unknown
  std::map<std::string, std::string> ids;  // every external id of the work, by provider name
};

// Everything one ApplyMatch may change, for a work, a season or an episode.
struct MatchUpdate {
  id::ID item_id;
  std::string source;  // "provider:" + the provider's name
  std::vector<Value> values;               // stored under source
  std::map<std::string, std::string> ids;  // external ids; only "tmdb", "imdb", "tvdb" are kept
  std::vector<metadata::Image> artwork;    // kind, remote path, language, size
  std::vector<metadata::Credit> credits;   // billing order
  std::optional<metadata::CollectionRef> collection;
  bool replace = false;  // replace the work's credits and saga link
  // "auto", "pending_review" or "unmatched" for a work's outcome; none for seasons and
  // episodes (then neither the candidates nor the time of the ask are touched).
  std::optional<MatchState> state;
  std::vector<metadata::Candidate> candidates;  // kept for review, best first
  std::vector<double> scores;                   // one per candidate
  Time now{};                                   // millisecond precision
};

// What one library run did: the job's result.
struct MatchCounters {
  int64_t matched = 0;
  int64_t ambiguous = 0;
  int64_t not_found = 0;
};
// {"matched", "ambiguous", "not_found"}
nlohmann::ordered_json ToJSON(const MatchCounters& c);

// A library run's counters, and the error that stopped it (none when it went through).
struct MatchRun {
  MatchCounters counters;
  Error error;
};

// The store side of matching (the catalogue store implements it).
class MatchStore {
 public:
  virtual ~MatchStore() = default;
  // The whole update in one transaction, or nothing.
  virtual Status ApplyMatch(const Context& ctx, const MatchUpdate& u) const = 0;
  // Direct children by number, then id.
  virtual Result<std::vector<Item>> Children(const Context& ctx, const id::ID& id) const = 0;
  // Deletes the people and sagas nothing refers to any more.
  virtual Status PurgeUnusedCredits(const Context& ctx) const = 0;
  // The next works of the library to ask (never asked, or unmatched or in review and asked
  // before retry_before), newest first.
  virtual Result<std::vector<MatchItem>> ToMatch(const Context& ctx, const id::ID& library, Time retry_before,
                                                 int64_t limit) const = 0;
  // Clears the work's time of the last ask, so that the next run asks it again.
  virtual Status ResetProviderChecked(const Context& ctx, const id::ID& item) const = 0;
};

// A stored candidate as the review shows it.
struct Candidate {
  std::string provider;  // "tmdb"
  std::string external_id;
  std::string title;
  std::optional<int64_t> year;
  double score = 0;
  std::string overview;    // left out when empty
  std::string poster_url;  // left out when empty
};
// {"provider", "external_id", "title", "year" (null when unknown), "score", "overview"?,
// "poster_url"?}
nlohmann::ordered_json ToJSON(const Candidate& c);

// The address at which an administrator sees a provider's image: empty for an empty path,
// else "/api/v1/admin/metadata/image?provider=<name>&path=<path>", both escaped.
std::string ProviderImageURL(std::string_view provider, std::string_view path);

// How long a work left unmatched or in review waits before it is asked again.
inline constexpr Duration kMatchRetryAfter = hours(720);
// Works read per batch of a library run.
inline constexpr int64_t kMatchBatch = 50;
// Candidates kept for review.
inline constexpr size_t kReviewCandidates = 5;

// The candidates re-ordered by score (0.7 for the name, 0.3 for the year), highest first,
// equal scores by popularity then in the provider's order; and their scores, in that order.
std::pair<std::vector<metadata::Candidate>, std::vector<double>> Rank(std::string_view title, int64_t year,
                                                                      std::vector<metadata::Candidate> candidates);
// How alike two titles are, 0 to 1 (a is the work's, b the candidate's): 1 when their sort
// keys or comparison keys are equal (also once spaces are removed), else the share of common
// words; 0 when either has no letter or digit. Brand prefixes and country tags are ignored.
double Similarity(std::string_view a, std::string_view b);
// Equal words, or words of the same length (at least 5 characters) that differ by one swap
// of two neighbouring characters.
bool SameWord(std::string_view a, std::string_view b);
// Whether the candidate bears exactly the title (its title, original or English title;
// alternative titles do not count).
bool SameName(std::string_view title, const metadata::Candidate& c);
// The title trimmed, without a leading studio or author brand ("Marvel Studios' ", "Disney's
// "...) and without a trailing country tag (" (US)").
std::string WithoutBrand(std::string_view title);
// The title without a trailing country tag.
std::string WithoutCountryTag(std::string_view title);
// Whether the ranked best candidate may be applied without an administrator.
bool Confident(std::string_view title, const std::vector<metadata::Candidate>& ranked,
               const std::vector<double>& scores);
// Errors that stop a whole run: the provider refused the key or is unavailable, or the run
// was cancelled or ran out of time.
bool Fatal(const Error& err);

// The matcher. A plain record set once by the composition root; it keeps no other state.
struct Matcher {
  std::shared_ptr<const MatchStore> store;
  logging::Logger log;
  std::function<Time()> now = Now;

  // Asks the provider about every due work of the library, 50 at a time, newest first. The
  // counters reached so far come back with the error that stopped the run (a fatal provider
  // error, the end of ctx, a store error); the work being handled then stays due. progress,
  // when given, is told the number of works done.
  MatchRun MatchLibrary(const Context& ctx, const metadata::Provider& provider,
                        const std::function<void(int64_t done)>& progress, const id::ID& library) const;
  // Applies the provider's work (kind "movie" or "series", the provider's id) to the item:
  // its values, ids, images, credits and saga, then for a series its seasons and episodes.
  // A work the provider does not know marks the item unmatched.
  Status Apply(const Context& ctx, const metadata::Provider& provider, std::string_view kind,
               std::string_view provider_id, const id::ID& item) const;
  // Deletes the people and sagas nothing refers to any more.
  Status PurgeUnused(const Context& ctx) const;
  // Asks the provider for the videos of the library's works that hold an id at it and were
  // not asked this month (or were asked under another id), 200 at a time, and stores them;
  // a work the provider knows no video of gets none. asked counts the works stored, also
  // when another provider error or a store error stops the pass.
  Status SyncVideos(const Context& ctx, const metadata::VideoProvider& provider, const TrailerStore& videos,
                    const id::ID& library, int64_t& asked) const;

 private:
  // One work: its outcome ("auto", "pending_review" or "unmatched").
  Result<MatchState> MatchOne(const Context& ctx, const metadata::Provider& provider, const MatchItem& work) const;
  Time Stamp() const;
};

namespace detail {
// The searches of the ladder's last rung: the title without one of its words, in turn, when
// it has 2 to 6 words and the rest holds at least 4 characters besides spaces.
std::vector<std::string> WithoutAWord(std::string_view title);
}  // namespace detail

}  // namespace quillmere::catalog
