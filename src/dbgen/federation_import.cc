// Named queries of the catalogue import: the rows a link brings into federated libraries.
#include "dbgen/federation.h"

namespace quillmere::dbgen {

using sqlitedb::Bytes;
using sqlitedb::Rows;

namespace {

// Row callback for the lookups that select a single id column. It reads exactly one value, so a
// query that uses it must not gain a second column.
Status ScanBytes(Rows& rows, Bytes& b) { return rows.Scan(b); }

}  // namespace

// The kind filter keeps mappings of other kinds stored under the same link out of the result.
constexpr std::string_view kFederationIDsOfLink = R"sql(-- name: FederationIDsOfLink :many
SELECT kind, remote_id, local_id, digest FROM federation_ids WHERE link_id = ? AND kind IN ('item', 'file'))sql";

// Loads the link's whole mapping into memory, one row per mapped item or file. There is no ORDER
// BY, so callers must not depend on row order; they need kind to tell the rows apart.
Result<std::vector<FederationIDRow>> FederationIDsOfLink(const Context& ctx, sqlitedb::DBTX& db, const Bytes& link_id) {
  return sqlitedb::QueryMany<FederationIDRow>(ctx, db, kFederationIDsOfLink, {link_id},
                                              [](Rows& rows, FederationIDRow& r) {
                                                return rows.Scan(r.kind, r.remote_id, r.local_id, r.digest);
                                              });
}

// The wanted ids travel as one JSON array of hex strings, so the statement text stays the same
// however many there are. unhex turns each element back into the blob that remote_id is compared
// with: '["0a1b"]' matches the two bytes 0A 1B. An element that is not valid hex becomes NULL and
// matches nothing.
constexpr std::string_view kFederationIDsAmong = R"sql(-- name: FederationIDsAmong :many
SELECT kind, remote_id, local_id, digest FROM federation_ids
WHERE link_id = ?1 AND kind = ?2 AND remote_id IN (SELECT unhex(value) FROM json_each(?3)))sql";

// remote_ids must be JSON text holding hex, not raw bytes. '[]' gives an empty result, while
// malformed JSON makes the query fail. Ids without a mapping are simply absent, so the caller
// finds new ones by comparing what it asked for with what came back.
Result<std::vector<FederationIDRow>> FederationIDsAmong(const Context& ctx, sqlitedb::DBTX& db, const Bytes& link_id,
                                                        const std::string& kind, const std::string& remote_ids) {
  return sqlitedb::QueryMany<FederationIDRow>(ctx, db, kFederationIDsAmong, {link_id, kind, remote_ids},
                                              [](Rows& rows, FederationIDRow& r) {
                                                return rows.Scan(r.kind, r.remote_id, r.local_id, r.digest);
                                              });
}

// The conflict target needs a unique index on (link_id, kind, remote_id). Importing the same
// remote object again therefore repoints the existing mapping and refreshes its level and digest
// instead of adding a second row.
constexpr std::string_view kUpsertFederationID = R"sql(-- name: UpsertFederationID :exec
INSERT INTO federation_ids (link_id, kind, remote_id, local_id, level, digest) VALUES (?, ?, ?, ?, ?, ?)
ON CONFLICT (link_id, kind, remote_id) DO UPDATE SET local_id = excluded.local_id, level = excluded.level,
  digest = excluded.digest)sql";

Status UpsertFederationID(const Context& ctx, sqlitedb::DBTX& db, const UpsertFederationIDParams& p) {
  return sqlitedb::Exec(ctx, db, kUpsertFederationID, {p.link_id, p.kind, p.remote_id, p.local_id, p.level, p.digest});
}

// The kind filter decides which table local_id is looked up in. Without it, file mappings would be
// searched for in media_items, not found there, and deleted.
constexpr std::string_view kDeleteDanglingItemIDs = R"sql(-- name: DeleteDanglingItemIDs :exec
DELETE FROM federation_ids WHERE link_id = ? AND kind = 'item'
  AND NOT EXISTS (SELECT 1 FROM media_items i WHERE i.id = federation_ids.local_id))sql";
// Same test for file mappings, against media_files.
constexpr std::string_view kDeleteDanglingFileIDs = R"sql(-- name: DeleteDanglingFileIDs :exec
DELETE FROM federation_ids WHERE link_id = ? AND kind = 'file'
  AND NOT EXISTS (SELECT 1 FROM media_files f WHERE f.id = federation_ids.local_id))sql";

// Removes the link's mappings whose local item or file is gone, so it is useful only after the
// rows themselves have been deleted. The mapped items and files are only read here.
Status DeleteDanglingFederationIDs(const Context& ctx, sqlitedb::DBTX& db, const Bytes& link_id) {
  // A failure here returns at once and leaves file mappings untouched. The two deletes are atomic
  // only if the caller passes a db that is inside a transaction.
  TRY(sqlitedb::Exec(ctx, db, kDeleteDanglingItemIDs, {link_id}));
  return sqlitedb::Exec(ctx, db, kDeleteDanglingFileIDs, {link_id});
}

// The inner join yields one row per source: a federated library with two sources appears twice,
// and one without a source does not appear.
constexpr std::string_view kFederatedLibrariesOfLink = R"sql(-- name: FederatedLibrariesOfLink :many
SELECT fl.remote_id, fl.library_id, s.id
FROM federation_libraries fl JOIN library_sources s ON s.library_id = fl.library_id
WHERE fl.link_id = ?)sql";

Result<std::vector<FederatedLibraryRow>> FederatedLibrariesOfLink(const Context& ctx, sqlitedb::DBTX& db,
                                                                  const Bytes& link_id) {
  // The third selected column, s.id, lands in source_id, which is the value the file inserts need.
  return sqlitedb::QueryMany<FederatedLibraryRow>(ctx, db, kFederatedLibrariesOfLink, {link_id},
                                                  [](Rows& rows, FederatedLibraryRow& r) {
                                                    return rows.Scan(r.remote_id, r.library_id, r.source_id);
                                                  });
}

constexpr std::string_view kInsertFederatedLibraryRow = R"sql(-- name: InsertFederatedLibraryRow :exec
INSERT INTO libraries (id, name, kind, created_at, updated_at) VALUES (?, ?, ?, ?, ?))sql";

// First of three inserts that share one parameter struct. The source row and the federation row
// both refer to library_id, so this one has to run first wherever foreign keys are enforced. The
// local name is stored here; the link's own name goes to federation_libraries.
Status InsertFederatedLibraryRow(const Context& ctx, sqlitedb::DBTX& db, const InsertFederatedLibraryParams& p) {
  return sqlitedb::Exec(ctx, db, kInsertFederatedLibraryRow, {p.library_id, p.local_name, p.kind, p.now, p.now});
}

// The source starts as 'online' with filesystem 'federation'. The checksum candidate query in
// guardian.cc skips sources by the 'federation:' prefix of root_path, not by this filesystem
// value, so the root_path passed in must carry that prefix to be skipped.
constexpr std::string_view kInsertFederatedSourceRow = R"sql(-- name: InsertFederatedSourceRow :exec
INSERT INTO library_sources (id, library_id, root_path, state, state_since, filesystem, last_seen_online_at,
                             created_at)
VALUES (?, ?, ?, 'online', ?, 'federation', ?, ?))sql";

// p.now is bound three times, for state_since, last_seen_online_at and created_at, because the
// placeholders are positional.
Status InsertFederatedSourceRow(const Context& ctx, sqlitedb::DBTX& db, const InsertFederatedLibraryParams& p) {
  return sqlitedb::Exec(ctx, db, kInsertFederatedSourceRow,
                        {p.source_id, p.library_id, p.root_path, p.now, p.now, p.now});
}

constexpr std::string_view kInsertFederationLibraryRow = R"sql(-- name: InsertFederationLibraryRow :exec
INSERT INTO federation_libraries (library_id, link_id, remote_id, name, level) VALUES (?, ?, ?, ?, ?))sql";

// Ties the local library to its link and remote id. Queries that start from a link, such as
// FederatedLibrariesOfLink and DeleteEmptyFederatedVersions, find the library only through this
// row.
Status InsertFederationLibraryRow(const Context& ctx, sqlitedb::DBTX& db, const InsertFederatedLibraryParams& p) {
  return sqlitedb::Exec(ctx, db, kInsertFederationLibraryRow, {p.library_id, p.link_id, p.remote_id, p.name, p.level});
}

constexpr std::string_view kUpdateFederationLibrary = R"sql(-- name: UpdateFederationLibrary :exec
UPDATE federation_libraries SET name = ?, level = ? WHERE library_id = ?)sql";

// Changes the name and level recorded for the link only; libraries.name keeps its value. An
// unknown library_id updates no row and is still a success.
Status UpdateFederationLibrary(const Context& ctx, sqlitedb::DBTX& db, const UpdateFederationLibraryParams& p) {
  return sqlitedb::Exec(ctx, db, kUpdateFederationLibrary, {p.name, p.level, p.library_id});
}

constexpr std::string_view kItemLibraryID = R"sql(-- name: ItemLibraryID :one
SELECT library_id FROM media_items WHERE id = ?)sql";

// An unknown item is reported as the kErrNoRows error, not as empty bytes, so callers must tell
// that case from a real failure.
Result<Bytes> ItemLibraryID(const Context& ctx, sqlitedb::DBTX& db, const Bytes& item_id) {
  return sqlitedb::QueryOne<Bytes>(ctx, db, kItemLibraryID, {item_id}, ScanBytes);
}

// Numbered placeholders let one value fill several columns: ?16, the import time, becomes
// created_at, updated_at and provider_checked_at. added_at is separate (?15), so an item can carry
// an earlier added date than its row's creation.
constexpr std::string_view kInsertFederatedItem = R"sql(-- name: InsertFederatedItem :exec
INSERT INTO media_items (id, library_id, kind, parent_id, root_id, index_number, match_key, title, sort_title,
                         original_title, year, synopsis, age_min, genres, match_state, added_at, created_at,
                         updated_at, provider_checked_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, 'auto', ?15, ?16, ?16, ?16))sql";

// The sixteen values must stay in the order of the placeholder numbers; match_state is the only
// column set by a literal.
Status InsertFederatedItem(const Context& ctx, sqlitedb::DBTX& db, const FederatedItemParams& p) {
  return sqlitedb::Exec(ctx, db, kInsertFederatedItem,
                        {p.id, p.library_id, p.kind, p.parent_id, p.root_id, p.index_number, p.match_key, p.title,
                         p.sort_title, p.original_title, p.year, p.synopsis, p.age_min, p.genres, p.added_at, p.now});
}

constexpr std::string_view kUpdateFederatedItem = R"sql(-- name: UpdateFederatedItem :exec
UPDATE media_items SET title = ?, sort_title = ?, original_title = ?, year = ?, synopsis = ?, age_min = ?,
                       genres = ?, index_number = ?, updated_at = ?
WHERE id = ?)sql";

// Takes the same struct as the insert but writes only descriptive fields, index_number and
// updated_at. Library, kind, parent, root, match_key and added_at keep their stored values even if
// the struct holds different ones. The id is bound last, for the WHERE clause.
Status UpdateFederatedItem(const Context& ctx, sqlitedb::DBTX& db, const FederatedItemParams& p) {
  return sqlitedb::Exec(ctx, db, kUpdateFederatedItem,
                        {p.title, p.sort_title, p.original_title, p.year, p.synopsis, p.age_min, p.genres,
                         p.index_number, p.now, p.id});
}

// The search tables are addressed by rowid, and search_keys is what maps an item to that number.
// This delete therefore finds rows only while the item's search_keys row still exists.
constexpr std::string_view kDeleteItemWords = R"sql(-- name: DeleteItemWords :exec
DELETE FROM search_words WHERE rowid IN (SELECT rid FROM search_keys WHERE item_id = ?))sql";
constexpr std::string_view kDeleteItemTrigrams = R"sql(-- name: DeleteItemTrigrams :exec
DELETE FROM search_trigrams WHERE rowid IN (SELECT rid FROM search_keys WHERE item_id = ?))sql";
constexpr std::string_view kDeleteItemSearchKey = R"sql(-- name: DeleteItemSearchKey :exec
DELETE FROM search_keys WHERE item_id = ?)sql";
constexpr std::string_view kDeleteMediaItem = R"sql(-- name: DeleteMediaItem :exec
DELETE FROM media_items WHERE id = ?)sql";

// Run this and DeleteItemTrigrams before DeleteItemSearchKey. Once the key is gone the subselect
// is empty, both deletes succeed without removing anything, and the old search rows stay behind.
Status DeleteItemWords(const Context& ctx, sqlitedb::DBTX& db, const Bytes& item_id) {
  return sqlitedb::Exec(ctx, db, kDeleteItemWords, {item_id});
}
Status DeleteItemTrigrams(const Context& ctx, sqlitedb::DBTX& db, const Bytes& item_id) {
  return sqlitedb::Exec(ctx, db, kDeleteItemTrigrams, {item_id});
}
// Last step of removing an item from search, since the two deletes above look up their rid in this
// row.
Status DeleteItemSearchKey(const Context& ctx, sqlitedb::DBTX& db, const Bytes& item_id) {
  return sqlitedb::Exec(ctx, db, kDeleteItemSearchKey, {item_id});
}
// Deletes only the media_items row by its id. The item's federation_ids mapping is not named here;
// DeleteDanglingFederationIDs clears it afterwards.
Status DeleteMediaItem(const Context& ctx, sqlitedb::DBTX& db, const Bytes& item_id) {
  return sqlitedb::Exec(ctx, db, kDeleteMediaItem, {item_id});
}

constexpr std::string_view kDeleteItemExternalIDs = R"sql(-- name: DeleteItemExternalIDs :exec
DELETE FROM external_ids WHERE item_id = ?)sql";

// Clears the item's ids for every provider. Calling it before a fresh round of
// InsertFederatedExternalID makes ids dropped by the remote side disappear, which the insert alone
// cannot do.
Status DeleteItemExternalIDs(const Context& ctx, sqlitedb::DBTX& db, const Bytes& item_id) {
  return sqlitedb::Exec(ctx, db, kDeleteItemExternalIDs, {item_id});
}

// An id that would break a uniqueness rule is skipped silently: the existing row stays as it is
// and the call still succeeds, so success does not prove that this item now owns the id.
constexpr std::string_view kInsertFederatedExternalID = R"sql(-- name: InsertFederatedExternalID :exec
INSERT INTO external_ids (item_id, library_id, provider, external_id) VALUES (?, ?, ?, ?) ON CONFLICT DO NOTHING)sql";

Status InsertFederatedExternalID(const Context& ctx, sqlitedb::DBTX& db, const InsertFederatedExternalIDParams& p) {
  return sqlitedb::Exec(ctx, db, kInsertFederatedExternalID, {p.item_id, p.library_id, p.provider, p.external_id});
}

// The source filter limits the result to artwork brought in by federation; images from other
// sources are not listed.
constexpr std::string_view kFederatedArtwork = R"sql(-- name: FederatedArtwork :many
SELECT id, kind FROM artwork_assets WHERE item_id = ? AND source = 'federation')sql";

// Gives the caller the id and kind of each stored image, enough to choose between SetArtworkPath
// for a known kind and InsertFederatedArtwork for a new one.
Result<std::vector<FederatedArtworkRow>> FederatedArtwork(const Context& ctx, sqlitedb::DBTX& db, const Bytes& item_id) {
  return sqlitedb::QueryMany<FederatedArtworkRow>(ctx, db, kFederatedArtwork, {item_id},
                                                  [](Rows& rows, FederatedArtworkRow& r) {
                                                    return rows.Scan(r.id, r.kind);
                                                  });
}

constexpr std::string_view kInsertFederatedArtwork = R"sql(-- name: InsertFederatedArtwork :exec
INSERT INTO artwork_assets (id, item_id, kind, source, remote_path, created_at) VALUES (?, ?, ?, 'federation', ?, ?))sql";

// The source is fixed to 'federation' in the statement, which is what lets FederatedArtwork and
// DeleteFederatedArtworkBut find the row later.
Status InsertFederatedArtwork(const Context& ctx, sqlitedb::DBTX& db, const InsertFederatedArtworkParams& p) {
  return sqlitedb::Exec(ctx, db, kInsertFederatedArtwork, {p.id, p.item_id, p.kind, p.remote_path, p.created_at});
}

constexpr std::string_view kSetArtworkPath = R"sql(-- name: SetArtworkPath :exec
UPDATE artwork_assets SET remote_path = ? WHERE id = ?)sql";

// Matches by artwork id alone and does not check the source, so the id should come from
// FederatedArtwork. Otherwise an image from another source would have its path replaced.
Status SetArtworkPath(const Context& ctx, sqlitedb::DBTX& db, const std::string& remote_path, const Bytes& id) {
  return sqlitedb::Exec(ctx, db, kSetArtworkPath, {remote_path, id});
}

// The second parameter is a JSON array of the kinds to keep. With '["poster"]' the item's
// federated posters stay and its other federated images go; with '[]' they all go. A JSON null in
// the array would make NOT IN yield NULL for the rest, and nothing would be deleted.
constexpr std::string_view kDeleteFederatedArtworkBut = R"sql(-- name: DeleteFederatedArtworkBut :exec
DELETE FROM artwork_assets WHERE item_id = ?1 AND source = 'federation'
  AND kind NOT IN (SELECT value FROM json_each(?2)))sql";

Status DeleteFederatedArtworkBut(const Context& ctx, sqlitedb::DBTX& db, const Bytes& item_id,
                                 const std::string& kinds) {
  return sqlitedb::Exec(ctx, db, kDeleteFederatedArtworkBut, {item_id, kinds});
}

constexpr std::string_view kDefaultEditionID = R"sql(-- name: DefaultEditionID :one
SELECT id FROM editions WHERE item_id = ? AND label = '')sql";

// The label tested here must stay the same as the one InsertDefaultEdition writes, or the edition
// would not be found after its creation. An item without such an edition gives kErrNoRows.
Result<Bytes> DefaultEditionID(const Context& ctx, sqlitedb::DBTX& db, const Bytes& item_id) {
  return sqlitedb::QueryOne<Bytes>(ctx, db, kDefaultEditionID, {item_id}, ScanBytes);
}

constexpr std::string_view kInsertDefaultEdition = R"sql(-- name: InsertDefaultEdition :exec
INSERT INTO editions (id, item_id, label, created_at) VALUES (?, ?, '', ?))sql";

// Meant for an item whose DefaultEditionID lookup found no row. There is no conflict clause, so a
// uniqueness violation comes back as an error.
Status InsertDefaultEdition(const Context& ctx, sqlitedb::DBTX& db, const Bytes& id, const Bytes& item_id,
                            int64_t now) {
  return sqlitedb::Exec(ctx, db, kInsertDefaultEdition, {id, item_id, now});
}

// The LEFT JOIN keeps a file that has no version: it still returns its source, with NULL for
// version_id and edition_id. An inner join would make such a file look as if it did not exist.
constexpr std::string_view kFederatedFile = R"sql(-- name: FederatedFile :one
SELECT f.source_id, f.version_id, v.edition_id
FROM media_files f LEFT JOIN media_versions v ON v.id = f.version_id WHERE f.id = ?)sql";

Result<FederatedFileRow> FederatedFile(const Context& ctx, sqlitedb::DBTX& db, const Bytes& file_id) {
  return sqlitedb::QueryOne<FederatedFileRow>(ctx, db, kFederatedFile, {file_id}, [](Rows& rows, FederatedFileRow& r) {
    return rows.Scan(r.source_id, r.version_id, r.edition_id);
  });
}

// ?6, the import time, fills five columns: presence_since, first_seen_at, last_seen_at, created_at
// and updated_at. The file enters as 'present' and 'linked', already attached to the version in
// ?8.
constexpr std::string_view kInsertFederatedFile = R"sql(-- name: InsertFederatedFile :exec
INSERT INTO media_files (id, source_id, rel_path, size_bytes, mtime, presence, presence_since, first_seen_at,
                         last_seen_at, analysis_version, created_at, updated_at, version_id, identify_state)
VALUES (?1, ?2, ?3, ?4, ?5, 'present', ?6, ?6, ?6, ?7, ?6, ?6, ?8, 'linked'))sql";

Status InsertFederatedFile(const Context& ctx, sqlitedb::DBTX& db, const FederatedFileParams& p) {
  return sqlitedb::Exec(ctx, db, kInsertFederatedFile,
                        {p.id, p.source_id, p.rel_path, p.size_bytes, p.mtime, p.now, p.analysis_version,
                         p.version_id});
}

// rel_path, first_seen_at, created_at and presence_since are not touched. ?4 serves both
// last_seen_at and updated_at, so each update also moves updated_at, which the checksum due rule
// in guardian.cc compares with verified_at.
constexpr std::string_view kUpdateFederatedFile = R"sql(-- name: UpdateFederatedFile :exec
UPDATE media_files SET source_id = ?1, size_bytes = ?2, mtime = ?3, presence = 'present', last_seen_at = ?4,
                       version_id = ?5, analysis_version = ?6, identify_state = 'linked', updated_at = ?4
WHERE id = ?7)sql";

// The value order differs from the insert: source_id comes first and the id last, as ?7. Reusing
// the insert's list would bind values to the wrong columns.
Status UpdateFederatedFile(const Context& ctx, sqlitedb::DBTX& db, const FederatedFileParams& p) {
  return sqlitedb::Exec(ctx, db, kUpdateFederatedFile,
                        {p.source_id, p.size_bytes, p.mtime, p.now, p.version_id, p.analysis_version, p.id});
}

constexpr std::string_view kDeleteMediaFile = R"sql(-- name: DeleteMediaFile :exec
DELETE FROM media_files WHERE id = ?)sql";

Status DeleteMediaFile(const Context& ctx, sqlitedb::DBTX& db, const Bytes& file_id) {
  return sqlitedb::Exec(ctx, db, kDeleteMediaFile, {file_id});
}

// The update branch repeats the numbered parameters, so a second import overwrites the earlier
// analysis completely, including its engine. It also resets error, which the insert branch leaves
// to the column default.
constexpr std::string_view kUpsertFederatedAnalysis = R"sql(-- name: UpsertFederatedAnalysis :exec
INSERT INTO media_analyses (file_id, status, container, duration_ms, bit_rate, parser_version, engine, analyzed_at)
VALUES (?1, 'ok', ?2, ?3, ?4, ?5, 'federation', ?6)
ON CONFLICT (file_id) DO UPDATE SET status = 'ok', error = '', container = ?2, duration_ms = ?3, bit_rate = ?4,
  parser_version = ?5, engine = 'federation', analyzed_at = ?6)sql";

Status UpsertFederatedAnalysis(const Context& ctx, sqlitedb::DBTX& db, const FederatedAnalysisParams& p) {
  return sqlitedb::Exec(ctx, db, kUpsertFederatedAnalysis,
                        {p.file_id, p.container, p.duration_ms, p.bit_rate, p.parser_version, p.now});
}

// A stream that conflicts with a stored one is skipped, not updated. To bring in changed stream
// data, the file's old rows have to be removed first.
constexpr std::string_view kInsertFederatedStream = R"sql(-- name: InsertFederatedStream :exec
INSERT INTO media_streams (file_id, stream_index, kind, codec, profile, level, bit_rate, width, height, frame_rate,
                           bit_depth, pix_fmt, color_primaries, color_transfer, color_space, color_range, hdr,
                           dv_profile, hdr_peak_nits, interlaced, channels, channel_layout, sample_rate, language,
                           title, is_default, is_forced, hearing_impaired, subtitle_format)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)
ON CONFLICT DO NOTHING)sql";

// Binds 29 values by position, so the list must follow the column list exactly. Many neighbours
// are plain numbers, and SQLite would accept two swapped ones without complaint. file_id is stored
// as given; no remote id is translated here.
Status InsertFederatedStream(const Context& ctx, sqlitedb::DBTX& db, const ExportStreamRow& s) {
  return sqlitedb::Exec(ctx, db, kInsertFederatedStream,
                        {s.file_id, s.stream_index, s.kind, s.codec, s.profile, s.level, s.bit_rate, s.width,
                         s.height, s.frame_rate, s.bit_depth, s.pix_fmt, s.color_primaries, s.color_transfer,
                         s.color_space, s.color_range, s.hdr, s.dv_profile, s.hdr_peak_nits, s.interlaced,
                         s.channels, s.channel_layout, s.sample_rate, s.language, s.title, s.is_default,
                         s.is_forced, s.hearing_impaired, s.subtitle_format});
}

constexpr std::string_view kInsertFederatedChapter = R"sql(-- name: InsertFederatedChapter :exec
INSERT INTO media_chapters (file_id, position, start_ms, end_ms, title) VALUES (?, ?, ?, ?, ?))sql";

// Unlike streams and markers, chapters have no conflict clause, so importing a chapter twice fails
// if the table has a uniqueness rule it breaks. Times are in milliseconds.
Status InsertFederatedChapter(const Context& ctx, sqlitedb::DBTX& db, const Bytes& file_id, int64_t position,
                              int64_t start_ms, int64_t end_ms, const std::string& title) {
  return sqlitedb::Exec(ctx, db, kInsertFederatedChapter, {file_id, position, start_ms, end_ms, title});
}

constexpr std::string_view kInsertFederatedMarker = R"sql(-- name: InsertFederatedMarker :exec
INSERT INTO media_markers (file_id, kind, start_ms, end_ms) VALUES (?, ?, ?, ?) ON CONFLICT DO NOTHING)sql";

// A marker that conflicts with a stored one is dropped and the stored times remain, so changed
// times do not get through while the old row exists.
Status InsertFederatedMarker(const Context& ctx, sqlitedb::DBTX& db, const ExportMarkerRow& m) {
  return sqlitedb::Exec(ctx, db, kInsertFederatedMarker, {m.file_id, m.kind, m.start_ms, m.end_ms});
}

constexpr std::string_view kSearchKeyOfItem = R"sql(-- name: SearchKeyOfItem :one
SELECT rid FROM search_keys WHERE item_id = ?)sql";

// Turns "no row" into a successful empty optional, so an item not yet indexed is an ordinary
// answer. The caller then creates a key with InsertSearchKeyOfItem.
Result<std::optional<int64_t>> SearchKeyOfItem(const Context& ctx, sqlitedb::DBTX& db, const Bytes& item_id) {
  Result<int64_t> rid = sqlitedb::QueryOne<int64_t>(ctx, db, kSearchKeyOfItem, {item_id},
                                                    [](Rows& rows, int64_t& v) { return rows.Scan(v); });
  // This test must come before the general one below; otherwise a missing key would be returned as
  // a failure.
  if (!rid && Is(rid.error(), sqlitedb::kErrNoRows)) return std::optional<int64_t>();
  if (!rid) return Fail(rid.error());
  return std::optional<int64_t>(*rid);
}

constexpr std::string_view kInsertSearchKeyOfItem = R"sql(-- name: InsertSearchKeyOfItem :execlastid
INSERT INTO search_keys (item_id) VALUES (?))sql";

// Calls ExecContext directly because it needs the id SQLite gave the new row. That number is what
// the caller passes on as rid to InsertSearchRows.
Result<int64_t> InsertSearchKeyOfItem(const Context& ctx, sqlitedb::DBTX& db, const Bytes& item_id) {
  sqlitedb::ExecResult r = TRY(db.ExecContext(ctx, kInsertSearchKeyOfItem, {item_id}));
  return r.last_insert_id;
}

constexpr std::string_view kDeleteSearchWordsRow = R"sql(-- name: DeleteSearchWordsRow :exec
DELETE FROM search_words WHERE rowid = ?)sql";
constexpr std::string_view kDeleteSearchTrigramsRow = R"sql(-- name: DeleteSearchTrigramsRow :exec
DELETE FROM search_trigrams WHERE rowid = ?)sql";

// Removes the indexed text but keeps the search_keys row, so the same rid can be used again.
// Reindexing an item is this call followed by InsertSearchRows with that rid.
Status DeleteSearchRows(const Context& ctx, sqlitedb::DBTX& db, int64_t rid) {
  TRY(sqlitedb::Exec(ctx, db, kDeleteSearchWordsRow, {rid}));
  return sqlitedb::Exec(ctx, db, kDeleteSearchTrigramsRow, {rid});
}

constexpr std::string_view kInsertSearchWordsRow = R"sql(-- name: InsertSearchWordsRow :exec
INSERT INTO search_words (rowid, item_id, title, original_title, genres, credits) VALUES (?, ?, ?, ?, ?, ''))sql";
constexpr std::string_view kInsertSearchTrigramsRow = R"sql(-- name: InsertSearchTrigramsRow :exec
INSERT INTO search_trigrams (rowid, item_id, titles) VALUES (?, ?, ?))sql";

// Both rows take rid as their rowid, which is the only tie to search_keys that the delete queries
// use. Inserting with another number would leave rows those deletes cannot reach.
Status InsertSearchRows(const Context& ctx, sqlitedb::DBTX& db, int64_t rid, const Bytes& item_id,
                        const std::string& title, const std::string& original_title, const std::string& genres) {
  TRY(sqlitedb::Exec(ctx, db, kInsertSearchWordsRow, {rid, item_id, title, original_title, genres}));
  // The trigram table has one text column, so both titles are joined with a space: "Ran" and
  // "Kagemusha" become "Ran Kagemusha". The space keeps the end of one title from running into the
  // start of the other.
  return sqlitedb::Exec(ctx, db, kInsertSearchTrigramsRow, {rid, item_id, title + " " + original_title});
}

// The joins climb from version to edition, item and library to reach the link, so empty versions
// outside this link's libraries are left alone. Only the versions go; their editions and items
// remain.
constexpr std::string_view kDeleteEmptyFederatedVersions = R"sql(-- name: DeleteEmptyFederatedVersions :exec
DELETE FROM media_versions WHERE id IN (
  SELECT v.id FROM media_versions v
  JOIN editions e ON e.id = v.edition_id
  JOIN media_items i ON i.id = e.item_id
  JOIN federation_libraries fl ON fl.library_id = i.library_id
  WHERE fl.link_id = ? AND NOT EXISTS (SELECT 1 FROM media_files f WHERE f.version_id = v.id)))sql";

// Run it after files have been deleted or moved to another version, since only then do the old
// versions count as empty. A version inserted before its first file would also be removed, so it
// must not run between those two steps.
Status DeleteEmptyFederatedVersions(const Context& ctx, sqlitedb::DBTX& db, const Bytes& link_id) {
  return sqlitedb::Exec(ctx, db, kDeleteEmptyFederatedVersions, {link_id});
}

}  // namespace quillmere::dbgen
