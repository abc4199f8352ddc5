// The catalogue as the apps see it. Every operation of Service takes the caller's
// Principal and answers only with what that caller may see: the libraries its policy opens
// (its own private library only when asked for by id), works under its age ceiling, and
// titles with a file on disk. An item outside those bounds answers exactly as an unknown
// one: kErrNotFound.
//
// The composition root builds one Service over the store's reads (ReadStore) and the
// library service's visibility, installs the hooks with the setters while it builds the api
// role, and hands the one service to the HTTP layer. Hooks are never changed afterwards, so
// they are read without a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/result.h"
#include "catalog/arrivals.h"
#include "catalog/artwork.h"
#include "catalog/catalog.h"
#include "catalog/errors.h"
#include "catalog/files.h"
#include "identity/identity.h"
#include "platform/id/id.h"

namespace quillmere::catalog {

// --- Age ceilings -----------------------------------------------------------------------

// An age ceiling of this value or more means no limit.
inline constexpr int64_t kNoAgeLimit = 99;

// The age ceiling of an account's age limit: "none" gives 99 (no limit), "all" gives 0
// (works rated for all audiences only), "10", "12" and "16" give that age. Any other text
// (unknown or damaged) gives 0, the strictest ceiling, so that a damaged policy never
// opens the whole catalogue to a child. Every place of the catalogue that turns an age
// limit into a number calls this one function.
int64_t AgeLimitValue(std::string_view age_limit);

// Whether a work of that minimum age (absent: unknown) passes the ceiling: everything
// under no limit, else only works of known age at most the ceiling.
bool PassesAge(const std::optional<int64_t>& age_min, int64_t ceiling);

// --- Records ----------------------------------------------------------------------------

// Where a library shared by a linked server comes from.
struct Origin {
  std::string link_id;    // public id, prefix "lnk"
  std::string peer_name;  // the name to show
  std::string server;     // the peer server's name; left out when empty
};
// {"link_id", "peer_name", "server"?}
nlohmann::ordered_json ToJSON(const Origin& o);

// Where the caller stopped in an item.
struct Progress {
  int64_t position_ms = 0;
  bool completed = false;
};
// {"position_ms", "completed"}
nlohmann::ordered_json ToJSON(const Progress& p);

// The browse request: filled by the HTTP layer, completed by the service with the caller's
// rights (Scoped), then read by the store.
struct Query {
  std::vector<id::ID> libraries;  // asked for (empty: all); after Scoped, those to read
  std::string kind;               // "", "movie", "series", "personal_video"
  std::string genre;              // compared without regard to ASCII case
  int64_t year_min = 0;           // inclusive; 0: no bound
  int64_t year_max = 0;
  std::string quality;  // "", "2160p", "hdr"
  std::optional<id::ID> person;
  std::optional<id::ID> saga;
  std::string origin;  // "", "mine", "shared" or a link's public id
  // Set by the service, never taken from the client.
  std::vector<id::ID> hidden;  // twins to leave out
  int64_t age_limit = 0;       // the age ceiling
  std::string sort;            // "added_desc" (default), "title_asc", "year_desc"
  std::string cursor;          // opaque; empty for the first page
  int64_t limit = 0;           // 1 to 200; anything else: 50
};

// The sorts of the browse list.
inline constexpr std::string_view kSortAdded = "added_desc";
inline constexpr std::string_view kSortTitle = "title_asc";
inline constexpr std::string_view kSortYear = "year_desc";

// One page of works from the store, and the cursor of the next (empty at the end).
struct ItemPage {
  std::vector<Item> items;
  std::string next_cursor;
};

// --- Reads --------------------------------------------------------------------------------

// The catalogue reads the service holds; the catalogue store implements them. Every method
// takes a context first; none writes.
class ReadStore {
 public:
  virtual ~ReadStore() = default;
  // kErrNotFound for an unknown id.
  virtual Result<catalog::Item> Item(const Context& ctx, const id::ID& id) const = 0;
  // Direct children by number, then id.
  virtual Result<std::vector<catalog::Item>> Children(const Context& ctx, const id::ID& id) const = 0;
  // Parents without children are absent.
  virtual Result<std::unordered_map<id::ID, int64_t>> ChildCounts(const Context& ctx,
                                                                  const std::vector<id::ID>& ids) const = 0;
  // A page of the works a completed query selects, in its sort, after its cursor.
  virtual Result<ItemPage> ListTop(const Context& ctx, const Query& q) const = 0;
  // The number of works the whole list holds.
  virtual Result<int64_t> CountTop(const Context& ctx, const Query& q) const = 0;
  // Every non-deleted file under the given works.
  virtual Result<std::vector<FileInfo>> FilesUnder(const Context& ctx, const std::vector<id::ID>& roots) const = 0;
  // The images of the items, by item, ordered by kind.
  virtual Result<std::unordered_map<id::ID, std::vector<ArtworkRef>>> Artwork(
      const Context& ctx, const std::vector<id::ID>& item_ids) const = 0;
  // The arrivals of those files, by file.
  virtual Result<std::unordered_map<id::ID, catalog::Arrival>> Arrivals(const Context& ctx,
                                                                        const std::vector<id::ID>& file_ids) const = 0;
};

// --- Hooks --------------------------------------------------------------------------------

// The libraries a caller may see (the library service's VisibleIDs).
using VisibleFunc = std::function<Result<std::vector<id::ID>>(const Context&, const identity::Principal&)>;
// The caller's own private library; none when it has none or the lookup failed.
using PrivateFunc = std::function<std::optional<id::ID>(const Context&, const identity::Principal&)>;
// Announces that a library's catalogue changed.
using ChangeFunc = std::function<void(const id::ID& library)>;
// Where each library shared by a linked server comes from.
using OriginsFunc = std::function<Result<std::unordered_map<id::ID, Origin>>(const Context&)>;
// The caller's positions in the items, by item.
using ProgressFunc = std::function<Result<std::unordered_map<id::ID, Progress>>(
    const Context&, const id::ID& account, const std::vector<id::ID>& items)>;

// --- Views --------------------------------------------------------------------------------

// One picture of a summary.
struct ArtworkView {
  std::string kind;
  std::string url;  // "/api/v1/artwork/art_..."
  int64_t width = 0;
  int64_t height = 0;
  std::string language;  // empty: the image has no text
  std::string dominant_color;
  std::optional<double> focus_x;
};
ArtworkView ViewOf(const ArtworkRef& a);
// {"kind", "url", "width"?, "height"?, "has_text", "language" (null without text),
// "dominant_color"?, "focus_x"?}
nlohmann::ordered_json ToJSON(const ArtworkView& v);

// One work or child as the lists show it.
struct Summary {
  id::ID id;
  Kind kind = Kind::kMovie;
  std::string title;
  std::optional<int64_t> year;
  std::optional<int64_t> index_number;
  bool untitled = false;  // a season's or episode's title made from its number
  std::vector<std::string> genres;
  int64_t duration_ms = 0;             // the best version's main file; 0: left out
  std::optional<int64_t> child_count;  // series and seasons only
  std::vector<std::string> badges;
  std::vector<ArtworkView> artwork;
  std::string availability;  // an availability word, or empty without any file
  std::optional<Progress> progress;
  std::optional<ArrivalView> arrival;
  std::optional<Origin> origin;
};
nlohmann::ordered_json ToJSON(const Summary& s);

// One page of a list.
struct Page {
  std::vector<Summary> items;
  std::string next_cursor;     // empty: the last page (written as null)
  std::optional<int64_t> total;  // the first page of a list only
};
// {"items", "next_cursor", "total"?}
nlohmann::ordered_json ToJSON(const Page& p);

// --- Versions -----------------------------------------------------------------------------

// One technical version of an item as shown.
struct Version {
  id::ID id;
  id::ID edition;
  std::string edition_label;
  std::vector<FileInfo> files;  // in the order given
  FileInfo main;                // the file that represents it
  std::optional<mediaanalysis::Stream> video;  // the main file's first video stream
};

// The versions of the files, best first: grouped by version in order of first appearance,
// then ordered by Rank and by the main file's bit rate, both highest first, equals keeping
// their order.
std::vector<Version> Versions(const std::vector<FileInfo>& files);
// The class of a video's picture size: 4 (from 3200 wide or 1800 high), 3 (1700 or 1000),
// 2 (1100 or 700), 1 (any known size), 0 (unknown).
int ResolutionClass(const mediaanalysis::Stream& video);
// 0 without video; else 10 times the resolution class, plus 5 for HDR.
int Rank(const Version& v);
// "4K", "1080p", "720p" or "SD", then "HLG", "HDR10" or "Dolby Vision" for HDR, trimmed;
// "Analyse en attente" while the main file has no analysis or no video stream.
std::string Label(const Version& v);
// "1080p"/"2160p", the HDR kind, "dolby_atmos", then "7.1"/"5.1", in that order.
std::vector<std::string> Badges(const Version& v);

// --- The service ----------------------------------------------------------------------------

class Service {
 public:
  Service(std::shared_ptr<const ReadStore> store, VisibleFunc visible);

  // Setters, called only while the api role is built.
  void SetPrivate(PrivateFunc f) { private_of_ = std::move(f); }
  void SetOnChange(ChangeFunc f) { on_change_ = std::move(f); }
  void SetOrigins(OriginsFunc f) { origins_ = std::move(f); }
  void SetProgress(ProgressFunc f) { progress_ = std::move(f); }

  // A page of the works the caller may see, filtered and sorted by the query; the total on
  // the first page only. kErrBadRequest (wrapped with the field) for a refused kind,
  // quality, year bounds, sort or cursor.
  Result<Page> List(const Context& ctx, const identity::Principal& p, Query q) const;
  // The seasons of a series or the episodes of a season, leaving out those with no file on
  // disk; kErrNotFound for an item the caller cannot reach, an album or a track.
  Result<Page> Children(const Context& ctx, const identity::Principal& p, const id::ID& item) const;
  // The summaries of the items, in their order.
  Result<std::vector<Summary>> Summaries(const Context& ctx, const std::vector<Item>& items,
                                         const identity::Principal& p) const;

  // --- Rights, shared by the service's operations.
  // The query completed with the caller's rights: the libraries to read (the visible ones
  // asked for, in order, or all visible but the caller's own private library), hidden twins,
  // origin, and the age ceiling; refused kind, quality or year bounds fail.
  Result<Query> Scoped(const Context& ctx, const identity::Principal& p, Query q) const;
  // The item and its root, when the root's library is visible and the root passes the age
  // ceiling; kErrNotFound otherwise.
  struct Rooted {
    Item item;
    Item root;
  };
  Result<Rooted> VisibleRoot(const Context& ctx, const identity::Principal& p, const id::ID& id) const;
  // The item when its own library is visible, whatever its age (administrative operations
  // check the administrator role themselves).
  Result<Item> AdminItem(const Context& ctx, const identity::Principal& p, const id::ID& id) const;
  // The libraries without the caller's own private library.
  std::vector<id::ID> WithoutOwn(const Context& ctx, std::vector<id::ID> libraries,
                                 const identity::Principal& p) const;
  // Announces a change of the item's library (nothing when the item cannot be read).
  void Changed(const Context& ctx, const id::ID& item) const;
  // The origins of linked-server libraries; empty when unknown or when the lookup failed.
  std::unordered_map<id::ID, Origin> OriginsOf(const Context& ctx) const;

  const std::shared_ptr<const ReadStore>& Store() const { return store_; }

 private:
  std::shared_ptr<const ReadStore> store_;
  VisibleFunc visible_;
  PrivateFunc private_of_;
  ChangeFunc on_change_;
  OriginsFunc origins_;
  ProgressFunc progress_;
};

std::shared_ptr<Service> NewService(std::shared_ptr<const ReadStore> store, VisibleFunc visible);

}  // namespace quillmere::catalog
