// Named queries of catalogue browsing: the top-level works a caller may see in three keyset
// orders, their count and facet rows; the files and streams under works; the inputs of
// season markers and seek-bar previews; credits, sagas and the purges of unused people and
// sagas; the images of items.
//
// Visibility of a top-level work (lists, count, facets): no parent and not an album, its
// library in `libs`, not in `hidden`, its age known and at most `age_limit` unless the limit
// is 99 or more, and at least one file under its tree neither missing nor deleted. `libs`
// and `hidden` are JSON arrays of 32 lowercase hex digits (sqlstore's LibsArg); a filter
// bound to NULL is off.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dbgen/analysis.h"
#include "dbgen/catalog.h"
#include "sqlitedb/conn.h"

namespace quillmere::dbgen {

// The filters of the three lists and the count, in binding order.
struct ListItemsFilter {
  sqlitedb::Arg libs;        // text: JSON array of library ids
  sqlitedb::Arg hidden;      // text: JSON array of item ids, "[]" for none
  sqlitedb::Arg kind;        // text or NULL
  sqlitedb::Arg genre;       // text or NULL, compared after lower() on both sides
  sqlitedb::Arg person;      // id or NULL
  sqlitedb::Arg collection;  // id or NULL
  sqlitedb::Arg year_min;    // integer or NULL
  sqlitedb::Arg year_max;    // integer or NULL
  sqlitedb::Arg quality;     // "2160p", "hdr" or NULL; another text matches nothing
  sqlitedb::Arg age_limit;   // integer; 99 or more: no limit
};

// A page after a keyset position: the sort value of the last row given (NULL for the first
// page) and its id.
struct ListItemsByAddedParams {
  ListItemsFilter f;
  sqlitedb::Arg after_added;  // integer ms or NULL
  std::optional<Bytes> after_id;
  int64_t lim = 0;
};
struct ListItemsByTitleParams {
  ListItemsFilter f;
  sqlitedb::Arg after_title;  // text or NULL
  std::optional<Bytes> after_id;
  int64_t lim = 0;
};
struct ListItemsByYearParams {
  ListItemsFilter f;
  sqlitedb::Arg after_year;  // integer (0 for no year) or NULL
  std::optional<Bytes> after_id;
  int64_t lim = 0;
};
using CountItemsParams = ListItemsFilter;

struct FacetItemsParams {
  sqlitedb::Arg libs;
  sqlitedb::Arg hidden;
  sqlitedb::Arg kind;
  sqlitedb::Arg person;
  sqlitedb::Arg collection;
  sqlitedb::Arg age_limit;
};
struct FacetItemsRow {
  std::optional<int64_t> year;
  std::string genres;  // JSON array
  int64_t uhd = 0;     // 1: a first video stream at least 3200 wide or 1800 high
  int64_t hdr = 0;     // 1: a first video stream in HDR10, HLG or Dolby Vision
};

struct FilesUnderRow {
  Bytes root_id;
  Bytes item_id;
  Bytes edition_id;
  std::string edition_label;
  Bytes version_id;
  Bytes file_id;
  std::string presence;
  int64_t size_bytes = 0;
  int64_t mtime = 0;
  std::string rel_path;
  Bytes source_id;
  std::string root_path;
  std::string source_state;
  // Null when the file has no analysis.
  std::optional<std::string> analysis_status;
  std::optional<std::string> container;
  std::optional<int64_t> duration_ms;
  std::optional<int64_t> bit_rate;
  std::optional<int64_t> analyzed_at;
};

struct MarkerEpisodesRow {
  Bytes season_id;
  Bytes file_id;
  std::string root_path;
  std::string rel_path;
  int64_t size_bytes = 0;
  int64_t mtime = 0;
  int64_t duration_ms = 0;
  int64_t audio_index = -1;     // -1: no audio stream
  int64_t subtitle_index = -1;  // -1: no text subtitle stream that is not forced
  bool checked = false;         // a check row for the file's current size and time
};

struct FileMarkersRow {
  std::string kind;
  int64_t start_ms = 0;
  int64_t end_ms = 0;
};

struct PreviewFilesRow {
  Bytes id;
  std::string rel_path;
  int64_t size_bytes = 0;
  int64_t mtime = 0;
  int64_t duration_ms = 0;
  // The file's first video stream.
  int64_t stream_index = 0;
  int64_t width = 0;
  int64_t height = 0;
  std::string hdr;
  int64_t dv_profile = 0;
};

struct PreviewKeysRow {
  Bytes id;
  int64_t size_bytes = 0;
  int64_t mtime = 0;
};

struct ItemCreditsRow {
  Bytes person_id;
  std::string name;
  std::string source;
  std::string photo_path;
  std::string role;
  std::string character;
};

struct ItemCollectionRow {
  Bytes id;
  std::string name;
};

struct VisibleCollectionsParams {
  sqlitedb::Arg libs;
  sqlitedb::Arg age_limit;
};
struct VisibleCollectionsRow {
  Bytes id;
  std::string name;
  std::string source;
  std::string poster_path;
  std::string backdrop_path;
  int64_t items = 0;  // visible member items
};

struct VisiblePersonParams {
  Bytes id;
  sqlitedb::Arg libs;
  sqlitedb::Arg age_limit;
};
struct VisiblePersonRow {
  std::string name;
  std::string source;
  std::string external_id;
  std::string photo_path;
  std::string biography;
  std::string birthday;
  std::string deathday;
  std::string birthplace;
  std::optional<int64_t> details_at;  // when the provider was last asked; none: never
};

// Top-level lists: by added_at then id, both descending; by sort_title then id ascending;
// by the year (0 when none) then id, both descending. Each continues strictly after the
// keyset position; at most lim rows.
Result<std::vector<MediaItem>> ListItemsByAdded(const Context& ctx, sqlitedb::DBTX& db,
                                                const ListItemsByAddedParams& p);
Result<std::vector<MediaItem>> ListItemsByTitle(const Context& ctx, sqlitedb::DBTX& db,
                                                const ListItemsByTitleParams& p);
// The same two lists when the filter names a kind (f.kind set): they walk that kind's order.
Result<std::vector<MediaItem>> ListKindByAdded(const Context& ctx, sqlitedb::DBTX& db,
                                               const ListItemsByAddedParams& p);
Result<std::vector<MediaItem>> ListKindByTitle(const Context& ctx, sqlitedb::DBTX& db,
                                               const ListItemsByTitleParams& p);
Result<std::vector<MediaItem>> ListItemsByYear(const Context& ctx, sqlitedb::DBTX& db,
                                               const ListItemsByYearParams& p);
Result<int64_t> CountItems(const Context& ctx, sqlitedb::DBTX& db, const CountItemsParams& p);
// The catalogue's generation, raised by every change that counts, facets and file facts
// are made of.
Result<int64_t> CatalogGeneration(const Context& ctx, sqlitedb::DBTX& db);
// One row per visible work passing the kind, person and saga filters; no order.
Result<std::vector<FacetItemsRow>> FacetItems(const Context& ctx, sqlitedb::DBTX& db, const FacetItemsParams& p);

// Every file not deleted under the given works (missing ones included), with edition,
// version, source and analysis; by item id, edition label, version creation, file id.
Result<std::vector<FilesUnderRow>> FilesUnder(const Context& ctx, sqlitedb::DBTX& db, const std::vector<Bytes>& roots);
// Every stream of the files, by file id then stream index.
Result<std::vector<MediaStream>> StreamsOfFiles(const Context& ctx, sqlitedb::DBTX& db,
                                                const std::vector<Bytes>& files);

// The present, analysed episode files of a library on online sources, with their preferred
// audio and text subtitle streams; by season, episode number, file id.
Result<std::vector<MarkerEpisodesRow>> MarkerEpisodes(const Context& ctx, sqlitedb::DBTX& db,
                                                      const Bytes& library_id);
Result<std::vector<FileMarkersRow>> FileMarkers(const Context& ctx, sqlitedb::DBTX& db, const Bytes& file_id);
// The present, linked files of a source analysed at one minute or more, with their first
// video stream; by relative path.
Result<std::vector<PreviewFilesRow>> PreviewFiles(const Context& ctx, sqlitedb::DBTX& db, const Bytes& source_id);
// Every file not deleted; no order.
Result<std::vector<PreviewKeysRow>> PreviewKeys(const Context& ctx, sqlitedb::DBTX& db);

// Credits of an item with their people, by position.
Result<std::vector<ItemCreditsRow>> ItemCredits(const Context& ctx, sqlitedb::DBTX& db, const Bytes& item_id);
// The item's saga; sqlitedb::kErrNoRows when none.
Result<ItemCollectionRow> ItemCollection(const Context& ctx, sqlitedb::DBTX& db, const Bytes& item_id);
// Sagas with at least one member visible by library, age and availability; by name, id.
Result<std::vector<VisibleCollectionsRow>> VisibleCollections(const Context& ctx, sqlitedb::DBTX& db,
                                                              const VisibleCollectionsParams& p);
// The person when an item crediting it is visible; sqlitedb::kErrNoRows otherwise.
Result<VisiblePersonRow> VisiblePerson(const Context& ctx, sqlitedb::DBTX& db, const VisiblePersonParams& p);
// People no credit names, sagas no item belongs to (one transaction, people first).
Status PurgeUnusedPeople(const Context& ctx, sqlitedb::DBTX& db);
Status PurgeUnusedCollections(const Context& ctx, sqlitedb::DBTX& db);

}  // namespace quillmere::dbgen
