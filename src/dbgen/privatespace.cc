/*
 * Runs the SQL statements for an account's private uploads, its own media files and its private
 * photos. Rows travel through two scan functions, one for uploads and one for photos, whose column
 * order each matching SELECT repeats. Uploads are created, touched while they go on, found again
 * by id, account or age, and deleted by id. Removing media files takes two steps: PrivateOwnFiles
 * selects the live files under the owner check, then MarkPrivateFilesDeleted flags the chosen ids.
 * The photo statements compare the account themselves, whereas those that change a single upload
 * do not.
 */
#include "dbgen/privatespace.h"

namespace quillmere::dbgen {

using sqlitedb::Rows;

// Three SELECTs below rely on this order. A new column has to be added to all of them, to the
// INSERT and to the struct together.
Status ScanPrivateUpload(Rows& rows, PrivateUpload& u) {
  return rows.Scan(u.id, u.account_id, u.filename, u.size_bytes, u.created_at, u.updated_at);
}

constexpr std::string_view kCreatePrivateUpload = R"sql(-- name: CreatePrivateUpload :exec
INSERT INTO private_uploads (id, account_id, filename, size_bytes, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?))sql";

// updated_at is taken from the caller like every other field. It should start at a real time,
// because a row left at the default 0 falls before any positive cutoff in
// PrivateUploadsUpdatedBefore.
Status CreatePrivateUpload(const Context& ctx, sqlitedb::DBTX& db, const PrivateUpload& u) {
  return sqlitedb::Exec(ctx, db, kCreatePrivateUpload,
                        {u.id, u.account_id, u.filename, u.size_bytes, u.created_at, u.updated_at});
}

constexpr std::string_view kPrivateUploadByID = R"sql(-- name: PrivateUploadByID :one
SELECT id, account_id, filename, size_bytes, created_at, updated_at FROM private_uploads WHERE id = ?)sql";

// The account is not part of the lookup, but account_id is in the returned row, so a caller acting
// for one account can compare it.
Result<PrivateUpload> PrivateUploadByID(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& id) {
  return sqlitedb::QueryOne<PrivateUpload>(ctx, db, kPrivateUploadByID, {id}, ScanPrivateUpload);
}

constexpr std::string_view kPrivateUploadsOfAccount = R"sql(-- name: PrivateUploadsOfAccount :many
SELECT id, account_id, filename, size_bytes, created_at, updated_at FROM private_uploads WHERE account_id = ?
ORDER BY created_at, id)sql";

Result<std::vector<PrivateUpload>> PrivateUploadsOfAccount(const Context& ctx, sqlitedb::DBTX& db,
                                                           const sqlitedb::Bytes& account_id) {
  return sqlitedb::QueryMany<PrivateUpload>(ctx, db, kPrivateUploadsOfAccount, {account_id}, ScanPrivateUpload);
}

constexpr std::string_view kPrivateUploadsUpdatedBefore = R"sql(-- name: PrivateUploadsUpdatedBefore :many
SELECT id, account_id, filename, size_bytes, created_at, updated_at FROM private_uploads WHERE updated_at < ?)sql";

// Looks across all accounts. With before = 1000 a row at 999 is returned and one at 1000 is not;
// TouchPrivateUpload with a later time takes an upload out of reach.
Result<std::vector<PrivateUpload>> PrivateUploadsUpdatedBefore(const Context& ctx, sqlitedb::DBTX& db,
                                                               int64_t before) {
  return sqlitedb::QueryMany<PrivateUpload>(ctx, db, kPrivateUploadsUpdatedBefore, {before}, ScanPrivateUpload);
}

constexpr std::string_view kTouchPrivateUpload = R"sql(-- name: TouchPrivateUpload :exec
UPDATE private_uploads SET updated_at = ? WHERE id = ?)sql";

// Exec gives back no row count, so touching an upload that has already been deleted also succeeds.
Status TouchPrivateUpload(const Context& ctx, sqlitedb::DBTX& db, const TouchPrivateUploadParams& p) {
  return sqlitedb::Exec(ctx, db, kTouchPrivateUpload, {p.updated_at, p.id});
}

constexpr std::string_view kDeletePrivateUpload = R"sql(-- name: DeletePrivateUpload :exec
DELETE FROM private_uploads WHERE id = ?)sql";

Status DeletePrivateUpload(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& id) {
  return sqlitedb::Exec(ctx, db, kDeletePrivateUpload, {id});
}

// The ownership test sits in the join with libraries, so an item in someone else's library yields
// no rows at all. Descendants are reached through root_id: given the id of a root item, the files
// of everything below it come along. An item that matches both sides of the OR is still one row,
// so its files are not doubled.
constexpr std::string_view kPrivateOwnFiles = R"sql(-- name: PrivateOwnFiles :many
SELECT f.id, f.rel_path, src.root_path
FROM media_items i
JOIN libraries l ON l.id = i.library_id AND l.owner_account_id = ?1
JOIN editions e ON e.item_id = i.id
JOIN media_versions v ON v.edition_id = e.id
JOIN media_files f ON f.version_id = v.id AND f.presence <> 'deleted'
JOIN library_sources src ON src.id = f.source_id
WHERE i.id = ?2 OR i.root_id = ?3)sql";

// The item id is bound twice because the statement has separate parameters ?2 and ?3 for it. Files
// already marked deleted are left out, so running the pair of steps again finds only what remains.
// The scan order is the file id, its relative path, then the root path of its source.
Result<std::vector<PrivateOwnFile>> PrivateOwnFiles(const Context& ctx, sqlitedb::DBTX& db,
                                                    const PrivateOwnFilesParams& p) {
  return sqlitedb::QueryMany<PrivateOwnFile>(
      ctx, db, kPrivateOwnFiles, {p.account_id, p.item_id, p.item_id},
      [](Rows& rows, PrivateOwnFile& f) { return rows.Scan(f.id, f.rel_path, f.root_path); });
}

// The ids arrive as one JSON list of hex strings, which json_each splits and unhex turns back into
// the stored blobs, so a single parameter covers any number of files. The list '[]' changes
// nothing.
constexpr std::string_view kMarkPrivateFilesDeleted = R"sql(-- name: MarkPrivateFilesDeleted :exec
UPDATE media_files SET presence = 'deleted', updated_at = ? WHERE id IN (SELECT unhex(value) FROM json_each(?)))sql";

// No owner is checked here; the ids must come from a result of PrivateOwnFiles for the same
// account. The rows stay in media_files, and statements that exclude 'deleted' stop seeing them.
Status MarkPrivateFilesDeleted(const Context& ctx, sqlitedb::DBTX& db, const MarkPrivateFilesDeletedParams& p) {
  return sqlitedb::Exec(ctx, db, kMarkPrivateFilesDeleted, {p.updated_at, p.ids});
}

// Fourteen columns, read by position. Width and height, and latitude and longitude, are neighbours
// of equal type, so a swapped pair would compile and silently exchange the values. taken_at and
// the coordinates are optional and may be NULL.
Status ScanPrivatePhoto(Rows& rows, PrivatePhoto& p) {
  return rows.Scan(p.id, p.account_id, p.file_name, p.content_type, p.size_bytes, p.width, p.height, p.taken_at,
                   p.latitude, p.longitude, p.camera, p.orientation, p.sort_at, p.created_at);
}

constexpr std::string_view kCreatePrivatePhoto = R"sql(-- name: CreatePrivatePhoto :exec
INSERT INTO private_photos (id, account_id, file_name, content_type, size_bytes, width, height, taken_at, latitude,
                            longitude, camera, orientation, sort_at, created_at)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?))sql";

// sort_at is stored as given and is not derived here from taken_at or created_at. The caller must
// fill it for every photo, since PrivatePhotosPage sorts by it.
Status CreatePrivatePhoto(const Context& ctx, sqlitedb::DBTX& db, const PrivatePhoto& p) {
  return sqlitedb::Exec(ctx, db, kCreatePrivatePhoto,
                        {p.id, p.account_id, p.file_name, p.content_type, p.size_bytes, p.width, p.height, p.taken_at,
                         p.latitude, p.longitude, p.camera, p.orientation, p.sort_at, p.created_at});
}

constexpr std::string_view kCountPrivatePhotos = R"sql(-- name: CountPrivatePhotos :one
SELECT count(*) FROM private_photos WHERE account_id = ?)sql";

// Uses the same account filter as PrivatePhotosPage, so it is the total for paging: 120 photos at
// a limit of 50 make three pages, the last at offset 100 with 20 rows.
Result<int64_t> CountPrivatePhotos(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& account_id) {
  return sqlitedb::QueryOne<int64_t>(ctx, db, kCountPrivatePhotos, {account_id},
                                     [](Rows& rows, int64_t& n) { return rows.Scan(n); });
}

// The id completes the order; without it, photos with equal sort_at could change places between
// two pages and be shown twice or skipped. sort_at is a string, so its values need a form that
// sorts like the time they stand for: as text, '9' comes after '10'.
constexpr std::string_view kPrivatePhotosPage = R"sql(-- name: PrivatePhotosPage :many
SELECT id, account_id, file_name, content_type, size_bytes, width, height, taken_at, latitude, longitude, camera, orientation, sort_at, created_at FROM private_photos WHERE account_id = ?
ORDER BY sort_at DESC, id DESC LIMIT ? OFFSET ?)sql";

// The default limit of 0 returns an empty page, so it must be set. Because offsets count from the
// newest photo, one added at the front between two calls pushes the last row of the previous page
// onto the next.
Result<std::vector<PrivatePhoto>> PrivatePhotosPage(const Context& ctx, sqlitedb::DBTX& db,
                                                    const PrivatePhotosPageParams& p) {
  return sqlitedb::QueryMany<PrivatePhoto>(ctx, db, kPrivatePhotosPage, {p.account_id, p.limit, p.offset},
                                           ScanPrivatePhoto);
}

constexpr std::string_view kPrivatePhotoOfAccount = R"sql(-- name: PrivatePhotoOfAccount :one
SELECT id, account_id, file_name, content_type, size_bytes, width, height, taken_at, latitude, longitude, camera, orientation, sort_at, created_at FROM private_photos WHERE id = ? AND account_id = ?)sql";

// The account in the WHERE clause makes another account's photo indistinguishable from one that
// does not exist.
Result<PrivatePhoto> PrivatePhotoOfAccount(const Context& ctx, sqlitedb::DBTX& db, const PrivatePhotoParams& p) {
  return sqlitedb::QueryOne<PrivatePhoto>(ctx, db, kPrivatePhotoOfAccount, {p.id, p.account_id}, ScanPrivatePhoto);
}

constexpr std::string_view kDeletePrivatePhoto = R"sql(-- name: DeletePrivatePhoto :exec
DELETE FROM private_photos WHERE id = ? AND account_id = ?)sql";

// Success does not tell whether a row was removed. A caller that needs to know has to look the
// photo up with PrivatePhotoOfAccount first, in the same transaction.
Status DeletePrivatePhoto(const Context& ctx, sqlitedb::DBTX& db, const PrivatePhotoParams& p) {
  return sqlitedb::Exec(ctx, db, kDeletePrivatePhoto, {p.id, p.account_id});
}

}  // namespace quillmere::dbgen
