// Named queries of the catalogue's layers: items, editions, versions, the links of files to
// versions, external identifiers, sourced metadata values and their resolution, people,
// credits, collections and season markers; and the three reads the store's foundation and
// the search index need (ChildItems, ChildCounts, ItemCreditWords).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sqlitedb/conn.h"

namespace quillmere::dbgen {

using sqlitedb::Bytes;

// A row of media_items.
struct MediaItem {
  Bytes id;
  Bytes library_id;
  std::string kind;
  std::optional<Bytes> parent_id;  // none at the top
  Bytes root_id;
  std::optional<int64_t> index_number;
  std::string match_key;
  std::string title;
  std::string sort_title;
  std::string original_title;
  std::optional<int64_t> year;
  std::string synopsis;
  std::optional<int64_t> age_min;
  std::string genres;  // JSON array
  std::string match_state;
  int64_t added_at = 0;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  std::optional<int64_t> provider_checked_at;
};
Status ScanMediaItem(sqlitedb::Rows& rows, MediaItem& m);

struct FindTopItemParams {
  Bytes library_id;
  std::string kind;
  std::string match_key;
};

struct FindChildItemParams {
  Bytes parent_id;
  std::optional<int64_t> index_number;
};

struct FindItemByExternalIDParams {
  Bytes library_id;
  std::string provider;
  std::string external_id;
};
struct FindItemByExternalIDRow {
  Bytes id;
  std::string kind;
};

struct InsertItemParams {
  Bytes id;
  Bytes library_id;
  std::string kind;
  std::optional<Bytes> parent_id;
  Bytes root_id;
  std::optional<int64_t> index_number;
  std::string match_key;
  std::string title;
  std::string sort_title;
  int64_t added_at = 0;
  int64_t created_at = 0;
  int64_t updated_at = 0;
};

struct FindEditionParams {
  Bytes item_id;
  std::string label;
};

struct InsertEditionParams {
  Bytes id;
  Bytes item_id;
  std::string label;
  int64_t created_at = 0;
};

struct InsertVersionParams {
  Bytes id;
  Bytes edition_id;
  int64_t created_at = 0;
};

struct FindCopyVersionParams {
  Bytes edition_id;
  int64_t size_bytes = 0;
  Bytes fingerprint;
  Bytes file_id;
};

struct LinkFileParams {
  Bytes version_id;
  int64_t now = 0;
  Bytes id;  // the file
};

struct SetIdentifyStateParams {
  std::string state;
  int64_t now = 0;
  Bytes id;  // the file
};

struct FilesToIdentifyParams {
  Bytes source_id;
  sqlitedb::Arg analysed_only;  // an integer flag: not 0 asks for analysed files only
  int64_t lim = 0;
};
struct FilesToIdentifyRow {
  Bytes id;
  std::string rel_path;
  int64_t size_bytes = 0;
  std::optional<Bytes> quick_fingerprint;
  std::string tags;  // JSON object
};

struct InsertExternalIDParams {
  Bytes item_id;
  Bytes library_id;
  std::string provider;
  std::string external_id;
};

struct ItemMetadataValuesRow {
  std::string field;
  std::string source;
  std::string value;  // JSON
  bool is_locked = false;
  int64_t collected_at = 0;
};

struct UpsertMetadataValueParams {
  Bytes item_id;
  std::string field;
  std::string source;
  std::string value;
  int64_t collected_at = 0;
};

struct UpsertManualValueParams {
  Bytes item_id;
  std::string field;
  std::string value;
  int64_t collected_at = 0;
};

struct DeleteManualValueParams {
  Bytes item_id;
  std::string field;
};

struct UpdateItemResolvedParams {
  std::string title;
  std::string sort_title;
  std::string original_title;
  std::optional<int64_t> year;
  std::string synopsis;
  std::optional<int64_t> age_min;
  std::string genres;         // JSON array
  sqlitedb::Arg match_state;  // text
  int64_t now = 0;
  Bytes id;
};

struct ItemSortSourcesRow {
  Bytes id;
  std::string title;
  std::optional<std::string> sort_value;  // the best "sort_title" value (JSON), none without one
};

struct UpdateSortTitleParams {
  std::string sort_title;
  Bytes id;
};

struct UpsertPersonParams {
  Bytes id;
  std::string source;
  std::string external_id;
  std::string name;
  std::string photo_path;
};

struct InsertCreditParams {
  Bytes item_id;
  Bytes person_id;
  std::string role;
  std::string character;
  int64_t position = 0;
};

struct UpsertCollectionParams {
  Bytes id;
  std::string source;
  std::string external_id;
  std::string name;
  std::string poster_path;
  std::string backdrop_path;
};

struct InsertItemCollectionParams {
  Bytes item_id;
  Bytes collection_id;
};

struct InsertFileMarkerParams {
  Bytes file_id;
  std::string kind;
  int64_t start_ms = 0;
  int64_t end_ms = 0;
};

struct SetMarkerCheckParams {
  Bytes file_id;
  int64_t size_bytes = 0;
  int64_t mtime = 0;
  int64_t checked_at = 0;
};

struct ChildCountsRow {
  Bytes parent_id;
  int64_t n = 0;
};

// A row of artwork_assets: one image of an item at one source.
struct ArtworkAsset {
  Bytes id;
  Bytes item_id;
  std::string kind;  // poster, backdrop, logo, still, thumb
  std::string source;
  std::string remote_path;
  std::string language;  // empty: an image without text
  int64_t width = 0;     // 0: unknown
  int64_t height = 0;
  int64_t created_at = 0;
  bool locked = false;          // chosen by an administrator
  std::string dominant_color;   // empty while unknown
  std::optional<double> focus_x;
  std::optional<int64_t> analyzed_at;
};
Status ScanArtworkAsset(sqlitedb::Rows& rows, ArtworkAsset& a);

// Items. The finds give sqlitedb::kErrNoRows when nothing matches.
Result<Bytes> FindTopItem(const Context& ctx, sqlitedb::DBTX& db, const FindTopItemParams& p);
// A NULL index number finds nothing.
Result<Bytes> FindChildItem(const Context& ctx, sqlitedb::DBTX& db, const FindChildItemParams& p);
Result<FindItemByExternalIDRow> FindItemByExternalID(const Context& ctx, sqlitedb::DBTX& db,
                                                     const FindItemByExternalIDParams& p);
// match_state "unmatched"; the other resolved columns take the table's defaults.
Status InsertItem(const Context& ctx, sqlitedb::DBTX& db, const InsertItemParams& p);
Result<MediaItem> GetItem(const Context& ctx, sqlitedb::DBTX& db, const Bytes& id);

// Editions, versions and files.
Result<Bytes> FindEdition(const Context& ctx, sqlitedb::DBTX& db, const FindEditionParams& p);
Status InsertEdition(const Context& ctx, sqlitedb::DBTX& db, const InsertEditionParams& p);
Status InsertVersion(const Context& ctx, sqlitedb::DBTX& db, const InsertVersionParams& p);
// The version of another live file of the edition with the same size and quick
// fingerprint: identical copies share one version.
Result<Bytes> FindCopyVersion(const Context& ctx, sqlitedb::DBTX& db, const FindCopyVersionParams& p);
Status LinkFile(const Context& ctx, sqlitedb::DBTX& db, const LinkFileParams& p);
Status SetIdentifyState(const Context& ctx, sqlitedb::DBTX& db, const SetIdentifyStateParams& p);
// Pending files of a source that are present or still arriving (listed in media_arrivals),
// by relative path, at most lim.
Result<std::vector<FilesToIdentifyRow>> FilesToIdentify(const Context& ctx, sqlitedb::DBTX& db,
                                                        const FilesToIdentifyParams& p);
Result<int64_t> CountFilesToIdentify(const Context& ctx, sqlitedb::DBTX& db, const Bytes& source_id);

// External identifiers: an insert that meets an existing row is skipped.
Status InsertExternalID(const Context& ctx, sqlitedb::DBTX& db, const InsertExternalIDParams& p);
Result<int64_t> CountExternalIDs(const Context& ctx, sqlitedb::DBTX& db, const Bytes& item_id);

// Metadata values and resolution.
Result<std::vector<ItemMetadataValuesRow>> ItemMetadataValues(const Context& ctx, sqlitedb::DBTX& db,
                                                              const Bytes& item_id);
// Replaces value and time of an existing row, keeping its lock flag.
Status UpsertMetadataValue(const Context& ctx, sqlitedb::DBTX& db, const UpsertMetadataValueParams& p);
// The value of source "manual", always locked.
Status UpsertManualValue(const Context& ctx, sqlitedb::DBTX& db, const UpsertManualValueParams& p);
Status DeleteManualValue(const Context& ctx, sqlitedb::DBTX& db, const DeleteManualValueParams& p);
// Writes the shown values. match_state: "manual" always wins; an item in review stays in
// review; otherwise the given state.
Status UpdateItemResolved(const Context& ctx, sqlitedb::DBTX& db, const UpdateItemResolvedParams& p);
// Clears the time of the last provider lookup, so that matching visits the item again.
Status ResetProviderChecked(const Context& ctx, sqlitedb::DBTX& db, const Bytes& id);
// Every item with its title and its best sort-title value: locked first, then manual, nfo,
// any other source.
Result<std::vector<ItemSortSourcesRow>> ItemSortSources(const Context& ctx, sqlitedb::DBTX& db);
// Writes the sort key when it differs.
Status UpdateSortTitle(const Context& ctx, sqlitedb::DBTX& db, const UpdateSortTitleParams& p);

// People, credits and collections, shared by every library.
// The stored person's id (the existing one on a conflict of source and external id, whose
// name is replaced, and whose photo is replaced only by a non-empty one).
Result<Bytes> UpsertPerson(const Context& ctx, sqlitedb::DBTX& db, const UpsertPersonParams& p);
// A credit of the same person in the same role on the work is skipped; a role the table
// refuses fails (only the key's conflict is ignored).
Status InsertCredit(const Context& ctx, sqlitedb::DBTX& db, const InsertCreditParams& p);
Status DeleteItemCredits(const Context& ctx, sqlitedb::DBTX& db, const Bytes& item_id);
// The stored collection's id; name and both images are replaced, empty ones included.
Result<Bytes> UpsertCollection(const Context& ctx, sqlitedb::DBTX& db, const UpsertCollectionParams& p);
Status InsertItemCollection(const Context& ctx, sqlitedb::DBTX& db, const InsertItemCollectionParams& p);
Status DeleteItemCollection(const Context& ctx, sqlitedb::DBTX& db, const Bytes& item_id);

// Season markers of a file, replaced as a whole with its check row.
Status InsertFileMarker(const Context& ctx, sqlitedb::DBTX& db, const InsertFileMarkerParams& p);
Status DeleteFileMarkers(const Context& ctx, sqlitedb::DBTX& db, const Bytes& file_id);
Status SetMarkerCheck(const Context& ctx, sqlitedb::DBTX& db, const SetMarkerCheckParams& p);

// Reads of the tree and of the search index.
// The direct children of an item, by index number then id; no visibility test.
Result<std::vector<MediaItem>> ChildItems(const Context& ctx, sqlitedb::DBTX& db, const Bytes& parent_id);
// The number of children of each listed parent that has any; an empty list gives no row.
Result<std::vector<ChildCountsRow>> ChildCounts(const Context& ctx, sqlitedb::DBTX& db, const std::vector<Bytes>& ids);
// The names of every person credited on the item joined by spaces, one space, then the name
// of its collection; either part may be empty (one space for an item with neither).
Result<std::string> ItemCreditWords(const Context& ctx, sqlitedb::DBTX& db, const Bytes& item_id);

// Images.
// Every image of the listed items, by item id then kind; an empty list gives no row.
Result<std::vector<ArtworkAsset>> ItemsArtwork(const Context& ctx, sqlitedb::DBTX& db,
                                               const std::vector<Bytes>& item_ids);

// --- Matching and review: the match columns of media_items, match_candidates, external ids,
// a provider's values, and the images matching finds or an administrator chooses.

struct ItemsToMatchRow {
  Bytes id;
  std::string kind;
  std::string title;
  std::optional<int64_t> year;
  std::string match_state;
};
struct ItemsToMatchParams {
  Bytes library_id;
  std::optional<int64_t> retry_before;  // ms; none: only works never asked
  int64_t lim = 0;
};
struct ItemExternalIDsRow {
  std::string provider;
  std::string external_id;
};
// One row of match_candidates: a work a provider offered for an ambiguous item.
struct MatchCandidate {
  Bytes item_id;
  std::string provider;  // "tmdb"
  std::string external_id;
  std::string title;
  std::optional<int64_t> year;
  double score = 0;
  int64_t created_at = 0;
  std::string poster_path;  // empty: none
  std::string overview;     // empty: none
};
struct InsertCandidateParams {
  Bytes item_id;
  std::string provider;
  std::string external_id;
  std::string title;
  std::optional<int64_t> year;
  double score = 0;
  std::string poster_path;
  std::string overview;
  int64_t created_at = 0;
};
struct ReplaceExternalIDParams {
  Bytes item_id;
  Bytes library_id;
  std::string provider;
  std::string external_id;
};
struct DeleteProviderValuesParams {
  Bytes item_id;
  std::string source;
};
struct SetMatchStateParams {
  std::string state;
  int64_t now = 0;
  Bytes id;
};
using LeaveReviewParams = SetMatchStateParams;
struct DismissReviewParams {
  int64_t now = 0;
  Bytes id;
};
struct SetProviderCheckedParams {
  std::optional<int64_t> now;
  Bytes id;
};
struct UpsertArtworkParams {
  Bytes id;
  Bytes item_id;
  std::string kind;
  std::string source;
  std::string remote_path;
  std::string language;
  int64_t width = 0;
  int64_t height = 0;
  int64_t created_at = 0;
};
using SetArtworkChoiceParams = UpsertArtworkParams;
struct UnlockArtworkParams {
  Bytes item_id;
  std::string kind;
};

// The top-level films and series of the library that may be asked now: not "manual" unless
// they hold a "tmdb" id, and never asked (or reset), or "unmatched"/"pending_review" and last
// asked before retry_before. Newest added first, at most lim.
Result<std::vector<ItemsToMatchRow>> ItemsToMatch(const Context& ctx, sqlitedb::DBTX& db,
                                                  const ItemsToMatchParams& p);
// The works in review (pending_review, or films and series asked without a match) that still
// have a file neither missing nor deleted anywhere under them; newest added first.
Result<std::vector<MediaItem>> PendingReview(const Context& ctx, sqlitedb::DBTX& db, int64_t limit);
// Sets the state unless the item is "manual".
Status SetMatchState(const Context& ctx, sqlitedb::DBTX& db, const SetMatchStateParams& p);
// Sets the state only while the item is "pending_review".
Status LeaveReview(const Context& ctx, sqlitedb::DBTX& db, const LeaveReviewParams& p);
// Settles an item in review as "manual": 1 when done, 0 when it was not in review.
Result<int64_t> DismissReview(const Context& ctx, sqlitedb::DBTX& db, const DismissReviewParams& p);
Status SetProviderChecked(const Context& ctx, sqlitedb::DBTX& db, const SetProviderCheckedParams& p);

// Candidates: inserted whole (a row of the same key replaced), read highest score first.
Status InsertCandidate(const Context& ctx, sqlitedb::DBTX& db, const InsertCandidateParams& p);
Status DeleteCandidates(const Context& ctx, sqlitedb::DBTX& db, const Bytes& item_id);
Result<std::vector<MatchCandidate>> ItemCandidates(const Context& ctx, sqlitedb::DBTX& db, const Bytes& item_id);
// Inserts the id, or replaces the id the item holds at that provider (keeping its library).
// The uniqueness violation of an id another work of the library holds comes back as is.
Status ReplaceExternalID(const Context& ctx, sqlitedb::DBTX& db, const ReplaceExternalIDParams& p);
Result<std::vector<ItemExternalIDsRow>> ItemExternalIDs(const Context& ctx, sqlitedb::DBTX& db, const Bytes& item_id);
// Every value of the item from that source.
Status DeleteProviderValues(const Context& ctx, sqlitedb::DBTX& db, const DeleteProviderValuesParams& p);
// The fields an administrator set by hand, by field.
Result<std::vector<std::string>> ItemManualFields(const Context& ctx, sqlitedb::DBTX& db, const Bytes& item_id);

// Images, one row per item, kind and source. Another remote path is another image: the row
// takes the new id and its tone is cleared; the same path keeps id and tone. Language and
// size always take the new values, created_at keeps the stored one.
// An image matching found: a locked row is left exactly as it is.
Status UpsertArtwork(const Context& ctx, sqlitedb::DBTX& db, const UpsertArtworkParams& p);
// An image an administrator chose: stored locked, over a locked row too.
Status SetArtworkChoice(const Context& ctx, sqlitedb::DBTX& db, const SetArtworkChoiceParams& p);
// Unlocks the item's images of that kind, whatever their source.
Status UnlockArtwork(const Context& ctx, sqlitedb::DBTX& db, const UnlockArtworkParams& p);

}  // namespace quillmere::dbgen
