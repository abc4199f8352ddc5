/*
 * Runs the SQL behind a media catalog: each function binds its parameters to one fixed statement,
 * executes it through the handle the caller passes in, and returns a status, a row count or
 * scanned rows. Items form a tree through parent_id and root_id, and files hang below them by way
 * of editions and versions. Metadata values are stored per source, apart from the resolved columns
 * on the item. No state is kept and no transaction is opened here, so a caller that needs several
 * statements to succeed or fail together must arrange that through the handle.
 */
#include "dbgen/catalog.h"

namespace quillmere::dbgen {

using sqlitedb::Arg;
using sqlitedb::Rows;

namespace {

// Row scanner for queries that select one blob column, here an id; passed by name wherever only
// the id is needed.
Status ScanBytes(Rows& rows, Bytes& b) { return rows.Scan(b); }
Status ScanInt(Rows& rows, int64_t& n) { return rows.Scan(n); }

}  // namespace

// Shared by GetItem, ChildItems and PendingReview. Scan fills its targets by position, so the
// column lists of those three queries and this argument list must change together; swapping two
// text columns in one place would put values in the wrong fields.
Status ScanMediaItem(Rows& rows, MediaItem& m) {
  return rows.Scan(m.id, m.library_id, m.kind, m.parent_id, m.root_id, m.index_number, m.match_key, m.title,
                   m.sort_title, m.original_title, m.year, m.synopsis, m.age_min, m.genres, m.match_state, m.added_at,
                   m.created_at, m.updated_at, m.provider_checked_at);
}

// Items.

constexpr std::string_view kFindTopItem = R"sql(-- name: FindTopItem :one
SELECT id FROM media_items WHERE library_id = ? AND kind = ? AND match_key = ? AND parent_id IS NULL)sql";

// Looks up a root item by its match key. The IS NULL test is part of the key: an item of the same
// kind and match_key that sits below a parent is not found here, and children are looked up by
// number through FindChildItem instead.
Result<Bytes> FindTopItem(const Context& ctx, sqlitedb::DBTX& db, const FindTopItemParams& p) {
  return sqlitedb::QueryOne<Bytes>(ctx, db, kFindTopItem, {p.library_id, p.kind, p.match_key}, ScanBytes);
}

// A child is identified by its parent and number alone, without kind or title. SQL equality is not
// true for NULL, so children stored without an index_number cannot be found this way.
constexpr std::string_view kFindChildItem = R"sql(-- name: FindChildItem :one
SELECT id FROM media_items WHERE parent_id = ? AND index_number = ?)sql";

Result<Bytes> FindChildItem(const Context& ctx, sqlitedb::DBTX& db, const FindChildItemParams& p) {
  return sqlitedb::QueryOne<Bytes>(ctx, db, kFindChildItem, {p.parent_id, p.index_number}, ScanBytes);
}

// The lookup is scoped by library_id, so the same provider identifier in another library does not
// match. The join brings back the item's kind, letting the caller check what sort of item the
// identifier belongs to without a second query.
constexpr std::string_view kFindItemByExternalID = R"sql(-- name: FindItemByExternalID :one
SELECT i.id, i.kind FROM external_ids x JOIN media_items i ON i.id = x.item_id
WHERE x.library_id = ? AND x.provider = ? AND x.external_id = ?)sql";

Result<FindItemByExternalIDRow> FindItemByExternalID(const Context& ctx, sqlitedb::DBTX& db,
                                                     const FindItemByExternalIDParams& p) {
  return sqlitedb::QueryOne<FindItemByExternalIDRow>(
      ctx, db, kFindItemByExternalID, {p.library_id, p.provider, p.external_id},
      [](Rows& rows, FindItemByExternalIDRow& r) { return rows.Scan(r.id, r.kind); });
}

// A new item starts as 'unmatched', written as a literal rather than taken from the caller.
// Columns left out, such as year, synopsis and provider_checked_at, take the table's defaults
// until UpdateItemResolved or SetProviderChecked fills them.
constexpr std::string_view kInsertItem = R"sql(-- name: InsertItem :exec
INSERT INTO media_items (id, library_id, kind, parent_id, root_id, index_number, match_key, title, sort_title,
                         match_state, added_at, created_at, updated_at)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 'unmatched', ?, ?, ?))sql";

Status InsertItem(const Context& ctx, sqlitedb::DBTX& db, const InsertItemParams& p) {
  // Twelve values for thirteen columns: the literal match_state sits between sort_title and
  // added_at, so the tenth value bound is added_at. Keep this order in step with the VALUES list.
  return sqlitedb::Exec(ctx, db, kInsertItem,
                        {p.id, p.library_id, p.kind, p.parent_id, p.root_id, p.index_number, p.match_key, p.title,
                         p.sort_title, p.added_at, p.created_at, p.updated_at});
}

// The column order is the one ScanMediaItem expects.
constexpr std::string_view kGetItem = R"sql(-- name: GetItem :one
SELECT id, library_id, kind, parent_id, root_id, index_number, match_key, title, sort_title, original_title, year,
       synopsis, age_min, genres, match_state, added_at, created_at, updated_at, provider_checked_at
FROM media_items WHERE id = ?)sql";

Result<MediaItem> GetItem(const Context& ctx, sqlitedb::DBTX& db, const Bytes& id) {
  return sqlitedb::QueryOne<MediaItem>(ctx, db, kGetItem, {id}, ScanMediaItem);
}

// Editions, versions and files.

constexpr std::string_view kFindEdition = R"sql(-- name: FindEdition :one
SELECT id FROM editions WHERE item_id = ? AND label = ?)sql";

// Label is compared exactly, and an empty label is matched like any other text. InsertEdition adds
// the row when the caller finds none.
Result<Bytes> FindEdition(const Context& ctx, sqlitedb::DBTX& db, const FindEditionParams& p) {
  return sqlitedb::QueryOne<Bytes>(ctx, db, kFindEdition, {p.item_id, p.label}, ScanBytes);
}

constexpr std::string_view kInsertEdition = R"sql(-- name: InsertEdition :exec
INSERT INTO editions (id, item_id, label, created_at) VALUES (?, ?, ?, ?))sql";

Status InsertEdition(const Context& ctx, sqlitedb::DBTX& db, const InsertEditionParams& p) {
  return sqlitedb::Exec(ctx, db, kInsertEdition, {p.id, p.item_id, p.label, p.created_at});
}

// A version carries no file details of its own; files point to it through media_files.version_id,
// which LinkFile sets. That is how several identical copies can share one version.
constexpr std::string_view kInsertVersion = R"sql(-- name: InsertVersion :exec
INSERT INTO media_versions (id, edition_id, created_at) VALUES (?, ?, ?))sql";

Status InsertVersion(const Context& ctx, sqlitedb::DBTX& db, const InsertVersionParams& p) {
  return sqlitedb::Exec(ctx, db, kInsertVersion, {p.id, p.edition_id, p.created_at});
}

// Finds a version to reuse for a file that is a copy of one already in the edition, judged by
// equal size and equal quick fingerprint. The file's own row is excluded, or a file being linked
// again would match itself. Deleted files do not count, but 'missing' ones still do. LIMIT 1 is
// enough because the caller needs just one version to join, though which one is unspecified if
// several qualify.
constexpr std::string_view kFindCopyVersion = R"sql(-- name: FindCopyVersion :one
SELECT f.version_id FROM media_files f JOIN media_versions v ON v.id = f.version_id
WHERE v.edition_id = ? AND f.size_bytes = ? AND f.quick_fingerprint = ? AND f.presence <> 'deleted' AND f.id <> ?
LIMIT 1)sql";

Result<Bytes> FindCopyVersion(const Context& ctx, sqlitedb::DBTX& db, const FindCopyVersionParams& p) {
  return sqlitedb::QueryOne<Bytes>(ctx, db, kFindCopyVersion, {p.edition_id, p.size_bytes, p.fingerprint, p.file_id},
                                   ScanBytes);
}

// Sets the version and the 'linked' state in one statement, so no reader sees one without the
// other. Leaving 'pending' also takes the file out of FilesToIdentify.
constexpr std::string_view kLinkFile = R"sql(-- name: LinkFile :exec
UPDATE media_files SET version_id = ?, identify_state = 'linked', updated_at = ? WHERE id = ?)sql";

Status LinkFile(const Context& ctx, sqlitedb::DBTX& db, const LinkFileParams& p) {
  return sqlitedb::Exec(ctx, db, kLinkFile, {p.version_id, p.now, p.id});
}

// Changes the state without touching version_id, for outcomes other than a link. Setting 'pending'
// puts the file back in the queue that FilesToIdentify reads, provided its presence or arrival row
// qualifies.
constexpr std::string_view kSetIdentifyState = R"sql(-- name: SetIdentifyState :exec
UPDATE media_files SET identify_state = ?1, updated_at = ?2 WHERE id = ?3)sql";

Status SetIdentifyState(const Context& ctx, sqlitedb::DBTX& db, const SetIdentifyStateParams& p) {
  return sqlitedb::Exec(ctx, db, kSetIdentifyState, {p.state, p.now, p.id});
}

// Pending files of one source, in path order so that files of one folder tend to come together. A
// file that is not 'present' still qualifies while it has a row in media_arrivals. Parameter 2 is
// a switch: with 0 the analysis test is true for every row, with 1 only rows whose
// analysis_version is above 0 pass.
constexpr std::string_view kFilesToIdentify = R"sql(-- name: FilesToIdentify :many
SELECT id, rel_path, size_bytes, quick_fingerprint, tags FROM media_files
WHERE source_id = ?1 AND identify_state = 'pending'
  AND (presence = 'present' OR id IN (SELECT file_id FROM media_arrivals))
  AND (?2 = 0 OR analysis_version > 0)
ORDER BY rel_path
LIMIT ?3)sql";

// There is no cursor. With 250 pending files and lim 100, a second call returns the same first 100
// unless their state was changed in between by LinkFile or SetIdentifyState, so a batch loop must
// move each file out of 'pending' to make progress. SQLite reads a negative lim as no limit.
Result<std::vector<FilesToIdentifyRow>> FilesToIdentify(const Context& ctx, sqlitedb::DBTX& db,
                                                        const FilesToIdentifyParams& p) {
  return sqlitedb::QueryMany<FilesToIdentifyRow>(
      ctx, db, kFilesToIdentify, {p.source_id, p.analysed_only, p.lim}, [](Rows& rows, FilesToIdentifyRow& r) {
        return rows.Scan(r.id, r.rel_path, r.size_bytes, r.quick_fingerprint, r.tags);
      });
}

// Counts by the same source, state and presence tests as FilesToIdentify, but without the analysis
// switch. When the caller asks for analysed files only, this total can therefore be higher than
// the number of rows it will receive.
constexpr std::string_view kCountFilesToIdentify = R"sql(-- name: CountFilesToIdentify :one
SELECT count(*) FROM media_files
WHERE source_id = ? AND identify_state = 'pending'
  AND (presence = 'present' OR id IN (SELECT file_id FROM media_arrivals)))sql";

Result<int64_t> CountFilesToIdentify(const Context& ctx, sqlitedb::DBTX& db, const Bytes& source_id) {
  return sqlitedb::QueryOne<int64_t>(ctx, db, kCountFilesToIdentify, {source_id}, ScanInt);
}

// External identifiers.

constexpr std::string_view kInsertExternalID = R"sql(-- name: InsertExternalID :exec
INSERT OR IGNORE INTO external_ids (item_id, library_id, provider, external_id) VALUES (?, ?, ?, ?))sql";

// OR IGNORE makes a repeat insert a silent success: a row that breaks a uniqueness rule is skipped
// and the stored one stays. An OK status does not prove that a row was added. ReplaceExternalID is
// the call that overwrites.
Status InsertExternalID(const Context& ctx, sqlitedb::DBTX& db, const InsertExternalIDParams& p) {
  return sqlitedb::Exec(ctx, db, kInsertExternalID, {p.item_id, p.library_id, p.provider, p.external_id});
}

// Yields 0 for an item without identifiers, since count(*) without grouping returns one row even
// when nothing matches.
constexpr std::string_view kCountExternalIDs = R"sql(-- name: CountExternalIDs :one
SELECT count(*) FROM external_ids WHERE item_id = ?)sql";

Result<int64_t> CountExternalIDs(const Context& ctx, sqlitedb::DBTX& db, const Bytes& item_id) {
  return sqlitedb::QueryOne<int64_t>(ctx, db, kCountExternalIDs, {item_id}, ScanInt);
}

// Metadata values and resolution.

constexpr std::string_view kItemMetadataValues = R"sql(-- name: ItemMetadataValues :many
SELECT field, source, value, is_locked, collected_at FROM metadata_values WHERE item_id = ?)sql";

// Returns the values of all sources side by side, in no set order and with the lock flag of each,
// so choosing the winner for a field is left to the caller. The chosen values go back to the item
// through UpdateItemResolved.
Result<std::vector<ItemMetadataValuesRow>> ItemMetadataValues(const Context& ctx, sqlitedb::DBTX& db,
                                                              const Bytes& item_id) {
  return sqlitedb::QueryMany<ItemMetadataValuesRow>(
      ctx, db, kItemMetadataValues, {item_id}, [](Rows& rows, ItemMetadataValuesRow& r) {
        return rows.Scan(r.field, r.source, r.value, r.is_locked, r.collected_at);
      });
}

// One value is kept per item, field and source; a later one replaces it. The update leaves
// is_locked out on purpose of the conflict clause, so refreshing a value does not change its lock.
constexpr std::string_view kUpsertMetadataValue = R"sql(-- name: UpsertMetadataValue :exec
INSERT INTO metadata_values (item_id, field, source, value, collected_at) VALUES (?, ?, ?, ?, ?)
ON CONFLICT (item_id, field, source) DO UPDATE SET value = excluded.value, collected_at = excluded.collected_at)sql";

Status UpsertMetadataValue(const Context& ctx, sqlitedb::DBTX& db, const UpsertMetadataValueParams& p) {
  return sqlitedb::Exec(ctx, db, kUpsertMetadataValue, {p.item_id, p.field, p.source, p.value, p.collected_at});
}

// Like UpsertMetadataValue, but the source is fixed to 'manual' and the lock is set on both paths,
// so a manual row that was unlocked becomes locked again when edited.
constexpr std::string_view kUpsertManualValue = R"sql(-- name: UpsertManualValue :exec
INSERT INTO metadata_values (item_id, field, source, value, is_locked, collected_at) VALUES (?, ?, 'manual', ?, 1, ?)
ON CONFLICT (item_id, field, source) DO UPDATE SET
  value = excluded.value, is_locked = 1, collected_at = excluded.collected_at)sql";

Status UpsertManualValue(const Context& ctx, sqlitedb::DBTX& db, const UpsertManualValueParams& p) {
  return sqlitedb::Exec(ctx, db, kUpsertManualValue, {p.item_id, p.field, p.value, p.collected_at});
}

// Removes just the manual value of one field; values from other sources remain and can win again.
// The columns on media_items do not change until the item is resolved anew.
constexpr std::string_view kDeleteManualValue = R"sql(-- name: DeleteManualValue :exec
DELETE FROM metadata_values WHERE item_id = ? AND field = ? AND source = 'manual')sql";

Status DeleteManualValue(const Context& ctx, sqlitedb::DBTX& db, const DeleteManualValueParams& p) {
  return sqlitedb::Exec(ctx, db, kDeleteManualValue, {p.item_id, p.field});
}

// Writes the resolved fields and guards the review state. 'manual' wins over everything, a stored
// 'pending_review' survives any other input, and otherwise the given state is taken. With
// 'unmatched' passed in, a stored 'pending_review' stays, while a stored 'manual' becomes
// 'unmatched'; a caller that wants to keep 'manual' must pass it. Leaving review is the job of
// LeaveReview or DismissReview.
constexpr std::string_view kUpdateItemResolved = R"sql(-- name: UpdateItemResolved :exec
UPDATE media_items SET
  title = ?1, sort_title = ?2, original_title = ?3, year = ?4, synopsis = ?5, age_min = ?6, genres = ?7,
  match_state = CASE
    WHEN ?8 = 'manual' THEN 'manual'
    WHEN match_state = 'pending_review' THEN 'pending_review'
    ELSE ?8
  END,
  updated_at = ?9
WHERE id = ?10)sql";

// The values follow the numbered parameters, not the struct: ?8 is used three times in the
// statement but bound once, so now is the ninth value and id the tenth.
Status UpdateItemResolved(const Context& ctx, sqlitedb::DBTX& db, const UpdateItemResolvedParams& p) {
  return sqlitedb::Exec(
      ctx, db, kUpdateItemResolved,
      {p.title, p.sort_title, p.original_title, p.year, p.synopsis, p.age_min, p.genres, p.match_state, p.now, p.id});
}

// With NULL here the item has no last check, so ItemsToMatch no longer waits for the retry time
// and picks it up even if it was already matched. Its other conditions still apply.
constexpr std::string_view kResetProviderChecked = R"sql(-- name: ResetProviderChecked :exec
UPDATE media_items SET provider_checked_at = NULL WHERE id = ?)sql";

Status ResetProviderChecked(const Context& ctx, sqlitedb::DBTX& db, const Bytes& id) {
  return sqlitedb::Exec(ctx, db, kResetProviderChecked, {id});
}

// Gives each item its title and the best stored 'sort_title' value. Locked values come first, then
// 'manual', then 'nfo', then the rest: a locked value from another source beats an unlocked 'nfo'
// one. The subquery yields NULL when no value is stored, which leaves the title as the basis for
// sorting. It covers all libraries, so the result grows with the whole table.
constexpr std::string_view kItemSortSources = R"sql(-- name: ItemSortSources :many
SELECT i.id, i.title,
  (SELECT v.value FROM metadata_values v
   WHERE v.item_id = i.id AND v.field = 'sort_title'
   ORDER BY v.is_locked DESC,
     CASE v.source WHEN 'manual' THEN 3 WHEN 'nfo' THEN 2 ELSE 1 END DESC
   LIMIT 1) AS sort_value
FROM media_items i)sql";

Result<std::vector<ItemSortSourcesRow>> ItemSortSources(const Context& ctx, sqlitedb::DBTX& db) {
  return sqlitedb::QueryMany<ItemSortSourcesRow>(ctx, db, kItemSortSources, {},
                                                 [](Rows& rows, ItemSortSourcesRow& r) {
                                                   return rows.Scan(r.id, r.title, r.sort_value);
                                                 });
}

// The comparison with ?1 skips rows that already hold the value, so running it over the whole
// catalog writes only real changes. It leaves updated_at alone.
constexpr std::string_view kUpdateSortTitle = R"sql(-- name: UpdateSortTitle :exec
UPDATE media_items SET sort_title = ?1 WHERE id = ?2 AND sort_title <> ?1)sql";

Status UpdateSortTitle(const Context& ctx, sqlitedb::DBTX& db, const UpdateSortTitleParams& p) {
  return sqlitedb::Exec(ctx, db, kUpdateSortTitle, {p.sort_title, p.id});
}

// People, credits and collections.

constexpr std::string_view kUpsertPerson = R"sql(-- name: UpsertPerson :one
INSERT INTO people (id, source, external_id, name, photo_path) VALUES (?, ?, ?, ?, ?)
ON CONFLICT (source, external_id) DO UPDATE SET
  name = excluded.name,
  photo_path = CASE WHEN excluded.photo_path <> '' THEN excluded.photo_path ELSE people.photo_path END
RETURNING id)sql";

// Callers must use the returned id, not p.id: when the source and external_id are already known,
// the existing row is updated and its older id comes back. The name is overwritten, but an empty
// photo_path keeps the stored photo, so a reply without a picture does not erase one.
Result<Bytes> UpsertPerson(const Context& ctx, sqlitedb::DBTX& db, const UpsertPersonParams& p) {
  return sqlitedb::QueryOne<Bytes>(ctx, db, kUpsertPerson, {p.id, p.source, p.external_id, p.name, p.photo_path},
                                   ScanBytes);
}

// The first credit for an item, person and role wins; a second one with another character or
// position is dropped without an error. To change credits, clear them with DeleteItemCredits first
// and insert the new set.
constexpr std::string_view kInsertCredit = R"sql(-- name: InsertCredit :exec
INSERT INTO item_credits (item_id, person_id, role, character, position) VALUES (?, ?, ?, ?, ?)
ON CONFLICT (item_id, person_id, role) DO NOTHING)sql";

Status InsertCredit(const Context& ctx, sqlitedb::DBTX& db, const InsertCreditParams& p) {
  return sqlitedb::Exec(ctx, db, kInsertCredit, {p.item_id, p.person_id, p.role, p.character, p.position});
}

constexpr std::string_view kDeleteItemCredits = R"sql(-- name: DeleteItemCredits :exec
DELETE FROM item_credits WHERE item_id = ?)sql";

Status DeleteItemCredits(const Context& ctx, sqlitedb::DBTX& db, const Bytes& item_id) {
  return sqlitedb::Exec(ctx, db, kDeleteItemCredits, {item_id});
}

// As with UpsertPerson, the returned id may differ from p.id and is the one to link. Unlike there,
// empty poster and backdrop paths do overwrite the stored ones.
constexpr std::string_view kUpsertCollection = R"sql(-- name: UpsertCollection :one
INSERT INTO collections (id, source, external_id, name, poster_path, backdrop_path) VALUES (?, ?, ?, ?, ?, ?)
ON CONFLICT (source, external_id) DO UPDATE SET
  name = excluded.name, poster_path = excluded.poster_path, backdrop_path = excluded.backdrop_path
RETURNING id)sql";

Result<Bytes> UpsertCollection(const Context& ctx, sqlitedb::DBTX& db, const UpsertCollectionParams& p) {
  return sqlitedb::QueryOne<Bytes>(ctx, db, kUpsertCollection,
                                   {p.id, p.source, p.external_id, p.name, p.poster_path, p.backdrop_path}, ScanBytes);
}

// A plain insert with no conflict clause, so a breach of a table constraint comes back as an
// error. Call DeleteItemCollection first when moving an item to another collection.
constexpr std::string_view kInsertItemCollection = R"sql(-- name: InsertItemCollection :exec
INSERT INTO item_collections (item_id, collection_id) VALUES (?, ?))sql";

Status InsertItemCollection(const Context& ctx, sqlitedb::DBTX& db, const InsertItemCollectionParams& p) {
  return sqlitedb::Exec(ctx, db, kInsertItemCollection, {p.item_id, p.collection_id});
}

// Removes the membership rows only; the collection itself stays even if this was its last item.
constexpr std::string_view kDeleteItemCollection = R"sql(-- name: DeleteItemCollection :exec
DELETE FROM item_collections WHERE item_id = ?)sql";

Status DeleteItemCollection(const Context& ctx, sqlitedb::DBTX& db, const Bytes& item_id) {
  return sqlitedb::Exec(ctx, db, kDeleteItemCollection, {item_id});
}

// Season markers.

constexpr std::string_view kInsertFileMarker = R"sql(-- name: InsertFileMarker :exec
INSERT INTO media_markers (file_id, kind, start_ms, end_ms) VALUES (?, ?, ?, ?))sql";

// Adds a marker beside those the file already has; replacing a set means calling DeleteFileMarkers
// first. No check is made here that start_ms comes before end_ms.
Status InsertFileMarker(const Context& ctx, sqlitedb::DBTX& db, const InsertFileMarkerParams& p) {
  return sqlitedb::Exec(ctx, db, kInsertFileMarker, {p.file_id, p.kind, p.start_ms, p.end_ms});
}

constexpr std::string_view kDeleteFileMarkers = R"sql(-- name: DeleteFileMarkers :exec
DELETE FROM media_markers WHERE file_id = ?)sql";

Status DeleteFileMarkers(const Context& ctx, sqlitedb::DBTX& db, const Bytes& file_id) {
  return sqlitedb::Exec(ctx, db, kDeleteFileMarkers, {file_id});
}

// Keeps one row per file with the size and mtime seen at the last check. It is separate from
// media_markers, so a file that was checked and had no markers is still on record, and comparing
// size and mtime shows whether the file has changed since.
constexpr std::string_view kSetMarkerCheck = R"sql(-- name: SetMarkerCheck :exec
INSERT INTO media_marker_checks (file_id, size_bytes, mtime, checked_at) VALUES (?, ?, ?, ?)
ON CONFLICT (file_id) DO UPDATE SET
  size_bytes = excluded.size_bytes, mtime = excluded.mtime, checked_at = excluded.checked_at)sql";

Status SetMarkerCheck(const Context& ctx, sqlitedb::DBTX& db, const SetMarkerCheckParams& p) {
  return sqlitedb::Exec(ctx, db, kSetMarkerCheck, {p.file_id, p.size_bytes, p.mtime, p.checked_at});
}

// Reads of the tree and of the search index.

constexpr std::string_view kChildItems = R"sql(-- name: ChildItems :many
SELECT id, library_id, kind, parent_id, root_id, index_number, match_key, title, sort_title, original_title, year,
       synopsis, age_min, genres, match_state, added_at, created_at, updated_at, provider_checked_at
FROM media_items WHERE parent_id = ? ORDER BY index_number, id)sql";

// Direct children only, not deeper descendants. The id breaks ties between equal numbers so the
// order is stable, and SQLite puts children without a number first.
Result<std::vector<MediaItem>> ChildItems(const Context& ctx, sqlitedb::DBTX& db, const Bytes& parent_id) {
  return sqlitedb::QueryMany<MediaItem>(ctx, db, kChildItems, {parent_id}, ScanMediaItem);
}

// Parents without children produce no row at all, since grouping works on the child rows; the
// caller must read an absent id as 0. Rows come in no promised order, so match them by parent_id.
constexpr std::string_view kChildCounts = R"sql(-- name: ChildCounts :many
SELECT parent_id, count(*) FROM media_items WHERE parent_id IN (/*SLICE:ids*/?) GROUP BY parent_id)sql";

Result<std::vector<ChildCountsRow>> ChildCounts(const Context& ctx, sqlitedb::DBTX& db, const std::vector<Bytes>& ids) {
  return sqlitedb::QueryMany<ChildCountsRow>(ctx, db, kChildCounts, {Arg::List(ids)},
                                             [](Rows& rows, ChildCountsRow& r) { return rows.Scan(r.parent_id, r.n); });
}

// Builds one line of text from the names of credited people and a collection name. Each part needs
// its own coalesce because joining text with NULL gives NULL, which would lose the other part.
// People 'Ann' and 'Bo' in collection 'X' give 'Ann Bo X'; an item with neither gives a single
// space, not an empty string.
constexpr std::string_view kItemCreditWords = R"sql(-- name: ItemCreditWords :one
SELECT coalesce((SELECT group_concat(p.name, ' ') FROM item_credits c JOIN people p ON p.id = c.person_id
                 WHERE c.item_id = ?1), '')
       || ' ' ||
       coalesce((SELECT co.name FROM item_collections ic JOIN collections co ON co.id = ic.collection_id
                 WHERE ic.item_id = ?1), ''))sql";

Result<std::string> ItemCreditWords(const Context& ctx, sqlitedb::DBTX& db, const Bytes& item_id) {
  return sqlitedb::QueryOne<std::string>(ctx, db, kItemCreditWords, {item_id},
                                         [](Rows& rows, std::string& s) { return rows.Scan(s); });
}

// Images.

Status ScanArtworkAsset(Rows& rows, ArtworkAsset& a) {
  return rows.Scan(a.id, a.item_id, a.kind, a.source, a.remote_path, a.language, a.width, a.height, a.created_at,
                   a.locked, a.dominant_color, a.focus_x, a.analyzed_at);
}

constexpr std::string_view kItemsArtwork = R"sql(-- name: ItemsArtwork :many
SELECT id, item_id, kind, source, remote_path, language, width, height, created_at, locked, dominant_color, focus_x,
       analyzed_at
FROM artwork_assets WHERE item_id IN (/*SLICE:item_ids*/?)
ORDER BY item_id, kind)sql";

// Sorting by item_id keeps the images of one item next to each other, so the caller can group them
// in a single pass. An item without images does not appear.
Result<std::vector<ArtworkAsset>> ItemsArtwork(const Context& ctx, sqlitedb::DBTX& db,
                                               const std::vector<Bytes>& item_ids) {
  return sqlitedb::QueryMany<ArtworkAsset>(ctx, db, kItemsArtwork, {Arg::List(item_ids)}, ScanArtworkAsset);
}

// Matching and review.

constexpr std::string_view kItemsToMatch = R"sql(-- name: ItemsToMatch :many
SELECT i.id, i.kind, i.title, i.year, i.match_state
FROM media_items i
WHERE i.library_id = ?1 AND i.parent_id IS NULL AND i.kind IN ('movie', 'series')
  AND (i.match_state <> 'manual'
       OR EXISTS (SELECT 1 FROM external_ids e WHERE e.item_id = i.id AND e.provider = 'tmdb'))
  AND (i.provider_checked_at IS NULL
       OR (i.match_state IN ('unmatched', 'pending_review') AND i.provider_checked_at < ?2))
ORDER BY i.added_at DESC
LIMIT ?3)sql";

// Picks root movies and series due for a provider lookup, newest first. Manual items take part
// only if they carry a 'tmdb' identifier. An item never checked is due in any remaining state; a
// checked one is due again only while 'unmatched' or 'pending_review' and only if the check is
// strictly older than retry_before. Call SetProviderChecked after each attempt, or the same items
// fill the next batch.
Result<std::vector<ItemsToMatchRow>> ItemsToMatch(const Context& ctx, sqlitedb::DBTX& db,
                                                  const ItemsToMatchParams& p) {
  return sqlitedb::QueryMany<ItemsToMatchRow>(ctx, db, kItemsToMatch, {p.library_id, p.retry_before, p.lim},
                                              [](Rows& rows, ItemsToMatchRow& r) {
                                                return rows.Scan(r.id, r.kind, r.title, r.year, r.match_state);
                                              });
}

// Lists root items awaiting a decision: those marked 'pending_review', plus movies and series
// still 'unmatched' after a provider check. An unchecked item is left out because the lookup may
// yet settle it. The EXISTS walks from any item under the root down to its files and hides titles
// whose files are all missing or deleted. It goes by root_id, so a movie holding its own files
// counts only if its root_id is its own id.
constexpr std::string_view kPendingReview = R"sql(-- name: PendingReview :many
SELECT id, library_id, kind, parent_id, root_id, index_number, match_key, title, sort_title, original_title, year,
       synopsis, age_min, genres, match_state, added_at, created_at, updated_at, provider_checked_at
FROM media_items i
WHERE i.parent_id IS NULL
  AND (i.match_state = 'pending_review'
       OR (i.match_state = 'unmatched' AND i.kind IN ('movie', 'series') AND i.provider_checked_at IS NOT NULL))
  AND EXISTS (SELECT 1 FROM media_items d
              JOIN editions e ON e.item_id = d.id
              JOIN media_versions v ON v.edition_id = e.id
              JOIN media_files f ON f.version_id = v.id
              WHERE d.root_id = i.id AND f.presence NOT IN ('missing', 'deleted'))
ORDER BY i.added_at DESC
LIMIT ?)sql";

Result<std::vector<MediaItem>> PendingReview(const Context& ctx, sqlitedb::DBTX& db, int64_t limit) {
  return sqlitedb::QueryMany<MediaItem>(ctx, db, kPendingReview, {limit}, ScanMediaItem);
}

// The guard keeps an automatic result from overwriting a manual decision. For a manual item no row
// changes and the status does not reveal that.
constexpr std::string_view kSetMatchState = R"sql(-- name: SetMatchState :exec
UPDATE media_items SET match_state = ?1, updated_at = ?2 WHERE id = ?3 AND match_state <> 'manual')sql";

Status SetMatchState(const Context& ctx, sqlitedb::DBTX& db, const SetMatchStateParams& p) {
  return sqlitedb::Exec(ctx, db, kSetMatchState, {p.state, p.now, p.id});
}

// Acts only on an item still in review, so a state set meanwhile by another step is not
// overwritten. It is needed because UpdateItemResolved keeps 'pending_review' in place.
constexpr std::string_view kLeaveReview = R"sql(-- name: LeaveReview :exec
UPDATE media_items SET match_state = ?1, updated_at = ?2 WHERE id = ?3 AND match_state = 'pending_review')sql";

Status LeaveReview(const Context& ctx, sqlitedb::DBTX& db, const LeaveReviewParams& p) {
  return sqlitedb::Exec(ctx, db, kLeaveReview, {p.state, p.now, p.id});
}

// Accepts the same states as PendingReview, though without its test for files, so the two
// conditions should change together. Marking the item 'manual' shields it from SetMatchState and,
// unless it has a 'tmdb' identifier, from ItemsToMatch.
constexpr std::string_view kDismissReview = R"sql(-- name: DismissReview :execrows
UPDATE media_items SET match_state = 'manual', updated_at = ?1
WHERE id = ?2
  AND (match_state = 'pending_review'
       OR (match_state = 'unmatched' AND parent_id IS NULL AND kind IN ('movie', 'series')
           AND provider_checked_at IS NOT NULL)))sql";

// Returns the affected row count so the caller can tell a dismissal from a no-op: 0 means the id
// is unknown or the item was not up for review.
Result<int64_t> DismissReview(const Context& ctx, sqlitedb::DBTX& db, const DismissReviewParams& p) {
  return sqlitedb::ExecRows(ctx, db, kDismissReview, {p.now, p.id});
}

// Records the attempt whatever its outcome, which starts the retry wait in ItemsToMatch and lets
// an unmatched item show up in PendingReview.
constexpr std::string_view kSetProviderChecked = R"sql(-- name: SetProviderChecked :exec
UPDATE media_items SET provider_checked_at = ?1 WHERE id = ?2)sql";

Status SetProviderChecked(const Context& ctx, sqlitedb::DBTX& db, const SetProviderCheckedParams& p) {
  return sqlitedb::Exec(ctx, db, kSetProviderChecked, {p.now, p.id});
}

// OR REPLACE removes the conflicting row and inserts a new one, so score, texts and created_at all
// come from the latest search. Candidates that a new search no longer returns stay until
// DeleteCandidates is called.
constexpr std::string_view kInsertCandidate = R"sql(-- name: InsertCandidate :exec
INSERT OR REPLACE INTO match_candidates
  (item_id, provider, external_id, title, year, score, poster_path, overview, created_at)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?))sql";

Status InsertCandidate(const Context& ctx, sqlitedb::DBTX& db, const InsertCandidateParams& p) {
  return sqlitedb::Exec(ctx, db, kInsertCandidate,
                        {p.item_id, p.provider, p.external_id, p.title, p.year, p.score, p.poster_path, p.overview,
                         p.created_at});
}

constexpr std::string_view kDeleteCandidates = R"sql(-- name: DeleteCandidates :exec
DELETE FROM match_candidates WHERE item_id = ?)sql";

Status DeleteCandidates(const Context& ctx, sqlitedb::DBTX& db, const Bytes& item_id) {
  return sqlitedb::Exec(ctx, db, kDeleteCandidates, {item_id});
}

// Best score first. Here created_at comes before poster_path and overview, unlike in
// InsertCandidate, and the scanner below follows this order.
constexpr std::string_view kItemCandidates = R"sql(-- name: ItemCandidates :many
SELECT item_id, provider, external_id, title, year, score, created_at, poster_path, overview
FROM match_candidates WHERE item_id = ?
ORDER BY score DESC)sql";

Result<std::vector<MatchCandidate>> ItemCandidates(const Context& ctx, sqlitedb::DBTX& db, const Bytes& item_id) {
  return sqlitedb::QueryMany<MatchCandidate>(ctx, db, kItemCandidates, {item_id}, [](Rows& rows, MatchCandidate& c) {
    return rows.Scan(c.item_id, c.provider, c.external_id, c.title, c.year, c.score, c.created_at, c.poster_path,
                     c.overview);
  });
}

// Swaps the identifier an item has for a provider, keeping one per provider. On conflict just
// external_id changes; the stored library_id stays as it was.
constexpr std::string_view kReplaceExternalID = R"sql(-- name: ReplaceExternalID :exec
INSERT INTO external_ids (item_id, library_id, provider, external_id) VALUES (?, ?, ?, ?)
ON CONFLICT (item_id, provider) DO UPDATE SET external_id = excluded.external_id)sql";

Status ReplaceExternalID(const Context& ctx, sqlitedb::DBTX& db, const ReplaceExternalIDParams& p) {
  return sqlitedb::Exec(ctx, db, kReplaceExternalID, {p.item_id, p.library_id, p.provider, p.external_id});
}

constexpr std::string_view kItemExternalIDs = R"sql(-- name: ItemExternalIDs :many
SELECT provider, external_id FROM external_ids WHERE item_id = ?)sql";

Result<std::vector<ItemExternalIDsRow>> ItemExternalIDs(const Context& ctx, sqlitedb::DBTX& db, const Bytes& item_id) {
  return sqlitedb::QueryMany<ItemExternalIDsRow>(
      ctx, db, kItemExternalIDs, {item_id},
      [](Rows& rows, ItemExternalIDsRow& r) { return rows.Scan(r.provider, r.external_id); });
}

// Drops everything one source supplied for the item, for example before storing values from a
// different match. Values from other sources are untouched, and the item's resolved columns keep
// the old text until it is resolved again.
constexpr std::string_view kDeleteProviderValues = R"sql(-- name: DeleteProviderValues :exec
DELETE FROM metadata_values WHERE item_id = ? AND source = ?)sql";

Status DeleteProviderValues(const Context& ctx, sqlitedb::DBTX& db, const DeleteProviderValuesParams& p) {
  return sqlitedb::Exec(ctx, db, kDeleteProviderValues, {p.item_id, p.source});
}

// Tells which fields of the item were set by hand, without their values.
constexpr std::string_view kItemManualFields = R"sql(-- name: ItemManualFields :many
SELECT field FROM metadata_values WHERE item_id = ? AND source = 'manual' ORDER BY field)sql";

Result<std::vector<std::string>> ItemManualFields(const Context& ctx, sqlitedb::DBTX& db, const Bytes& item_id) {
  return sqlitedb::QueryMany<std::string>(ctx, db, kItemManualFields, {item_id},
                                          [](Rows& rows, std::string& f) { return rows.Scan(f); });
}

// Keeps one image per item, kind and source. If remote_path is unchanged, the id and the analysis
// results stay; if it differs, the row takes the new id and the colour, focus and analysis time
// are cleared, as they described the old picture. The plain remote_path in each CASE is the stored
// one, since SQLite evaluates all right-hand sides before assigning. A locked row fails the final
// WHERE and is left as it is, without an error.
constexpr std::string_view kUpsertArtwork = R"sql(-- name: UpsertArtwork :exec
INSERT INTO artwork_assets (id, item_id, kind, source, remote_path, language, width, height, created_at)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)
ON CONFLICT (item_id, kind, source) DO UPDATE SET
  id = CASE WHEN remote_path = excluded.remote_path THEN id ELSE excluded.id END,
  dominant_color = CASE WHEN remote_path = excluded.remote_path THEN dominant_color ELSE '' END,
  focus_x = CASE WHEN remote_path = excluded.remote_path THEN focus_x END,
  analyzed_at = CASE WHEN remote_path = excluded.remote_path THEN analyzed_at END,
  remote_path = excluded.remote_path, language = excluded.language, width = excluded.width,
  height = excluded.height
WHERE locked = 0)sql";

Status UpsertArtwork(const Context& ctx, sqlitedb::DBTX& db, const UpsertArtworkParams& p) {
  return sqlitedb::Exec(ctx, db, kUpsertArtwork,
                        {p.id, p.item_id, p.kind, p.source, p.remote_path, p.language, p.width, p.height,
                         p.created_at});
}

// The variant for an explicit choice: it inserts locked and, with no WHERE, overwrites a locked
// row too. From then on UpsertArtwork cannot change this item, kind and source. The id and
// analysis results follow the same rule as there, and created_at keeps its first value.
constexpr std::string_view kSetArtworkChoice = R"sql(-- name: SetArtworkChoice :exec
INSERT INTO artwork_assets (id, item_id, kind, source, remote_path, language, width, height, created_at, locked)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 1)
ON CONFLICT (item_id, kind, source) DO UPDATE SET
  id = CASE WHEN remote_path = excluded.remote_path THEN id ELSE excluded.id END,
  dominant_color = CASE WHEN remote_path = excluded.remote_path THEN dominant_color ELSE '' END,
  focus_x = CASE WHEN remote_path = excluded.remote_path THEN focus_x END,
  analyzed_at = CASE WHEN remote_path = excluded.remote_path THEN analyzed_at END,
  remote_path = excluded.remote_path, language = excluded.language, width = excluded.width,
  height = excluded.height, locked = 1)sql";

Status SetArtworkChoice(const Context& ctx, sqlitedb::DBTX& db, const SetArtworkChoiceParams& p) {
  return sqlitedb::Exec(ctx, db, kSetArtworkChoice,
                        {p.id, p.item_id, p.kind, p.source, p.remote_path, p.language, p.width, p.height,
                         p.created_at});
}

// Clears the lock for all sources of this kind. The chosen image stays in place until the next
// UpsertArtwork for its source replaces it.
constexpr std::string_view kUnlockArtwork = R"sql(-- name: UnlockArtwork :exec
UPDATE artwork_assets SET locked = 0 WHERE item_id = ? AND kind = ?)sql";

Status UnlockArtwork(const Context& ctx, sqlitedb::DBTX& db, const UnlockArtworkParams& p) {
  return sqlitedb::Exec(ctx, db, kUnlockArtwork, {p.item_id, p.kind});
}

}  // namespace quillmere::dbgen
