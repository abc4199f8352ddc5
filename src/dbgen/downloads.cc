/*
 * Stores, reads, pages and changes rows of the download queue, and keeps one account row per
 * debrid provider. Each function binds its arguments by position to the SQL constant above it, so
 * the placeholders and the argument list must change together. The five reads of downloads share
 * one scanner and therefore one column order. The lists and pages leave the sealed source out;
 * only GetDownload returns it.
 */
#include "dbgen/downloads.h"

namespace quillmere::dbgen {

using sqlitedb::Rows;

namespace {

// Reads 24 columns by position, so every SELECT passed to it must list them in exactly this order.
// destination_auto comes after finished_at here, although the struct declares it after
// import_done; following the struct's order would put values into the wrong fields.
Status ScanDownload(Rows& rows, DownloadRow& r) {
  return rows.Scan(r.id, r.owner_id, r.library_id, r.name, r.source_kind, r.source_sealed, r.route, r.state,
                   r.remote_ref, r.cached_ratio, r.bytes_total, r.bytes_done, r.rate_bps, r.imported_as,
                   r.import_done, r.error_code, r.error_message, r.created_at, r.updated_at, r.finished_at,
                   r.destination_auto, r.tmdb_id, r.music_artist, r.music_album);
}

}  // namespace

// No conflict clause: a row that breaks a constraint of the table fails instead of replacing the
// stored one. The 24 placeholders follow the column list, not the order of the struct's fields.
constexpr std::string_view kInsertDownload = R"sql(-- name: InsertDownload :exec
INSERT INTO downloads (id, owner_id, library_id, name, source_kind, source_sealed, route, state, remote_ref,
  cached_ratio, bytes_total, bytes_done, rate_bps, imported_as, import_done, error_code, error_message,
  created_at, updated_at, finished_at, destination_auto, tmdb_id, music_artist, music_album)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?))sql";

Status InsertDownload(const Context& ctx, sqlitedb::DBTX& db, const DownloadRow& p) {
  return sqlitedb::Exec(ctx, db, kInsertDownload,
                        {p.id, p.owner_id, p.library_id, p.name, p.source_kind, p.source_sealed, p.route, p.state,
                         p.remote_ref, p.cached_ratio, p.bytes_total, p.bytes_done, p.rate_bps, p.imported_as,
                         p.import_done, p.error_code, p.error_message, p.created_at, p.updated_at, p.finished_at,
                         p.destination_auto, p.tmdb_id, p.music_artist, p.music_album});
}

// The one SELECT that reads source_sealed, so code that needs the sealed source must fetch the
// download by id.
constexpr std::string_view kGetDownload = R"sql(-- name: GetDownload :one
SELECT id, owner_id, library_id, name, source_kind, source_sealed, route, state, remote_ref, cached_ratio,
  bytes_total, bytes_done, rate_bps, imported_as, import_done, error_code, error_message, created_at,
  updated_at, finished_at, destination_auto, tmdb_id, music_artist, music_album
FROM downloads WHERE id = ?)sql";

Result<DownloadRow> GetDownload(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& id) {
  return sqlitedb::QueryOne<DownloadRow>(ctx, db, kGetDownload, {id}, ScanDownload);
}

// x'' holds the place of source_sealed: the scanner still finds its 24 columns, while the sealed
// bytes stay in the database. A listed row therefore has an empty source_sealed and must not be
// inserted again as if it were complete. UpdateDownload doesn't write that column, so updating
// from a listed row leaves the stored source intact.
constexpr std::string_view kListDownloads = R"sql(-- name: ListDownloads :many
SELECT id, owner_id, library_id, name, source_kind, x'', route, state, remote_ref, cached_ratio,
  bytes_total, bytes_done, rate_bps, imported_as, import_done, error_code, error_message, created_at,
  updated_at, finished_at, destination_auto, tmdb_id, music_artist, music_album
FROM downloads ORDER BY created_at DESC LIMIT 500)sql";

Result<std::vector<DownloadRow>> ListDownloads(const Context& ctx, sqlitedb::DBTX& db) {
  return sqlitedb::QueryMany<DownloadRow>(ctx, db, kListDownloads, {}, ScanDownload);
}

// The owner filter applies before the limit, so other owners' downloads don't use up the 500 rows.
constexpr std::string_view kListOwnerDownloads = R"sql(-- name: ListOwnerDownloads :many
SELECT id, owner_id, library_id, name, source_kind, x'', route, state, remote_ref, cached_ratio,
  bytes_total, bytes_done, rate_bps, imported_as, import_done, error_code, error_message, created_at,
  updated_at, finished_at, destination_auto, tmdb_id, music_artist, music_album
FROM downloads WHERE owner_id = ? ORDER BY created_at DESC LIMIT 500)sql";

Result<std::vector<DownloadRow>> ListOwnerDownloads(const Context& ctx, sqlitedb::DBTX& db,
                                                    const sqlitedb::Bytes& owner_id) {
  return sqlitedb::QueryMany<DownloadRow>(ctx, db, kListOwnerDownloads, {owner_id}, ScanDownload);
}

// Compares the pair as a whole, with id breaking ties between equal times. After (1000, B), the
// row (1000, C) follows, (1000, A) does not, and (1001, A) does. The ORDER BY must use the same
// two columns, or pages would skip or repeat rows. UpdateDownload never changes either column, so
// a row keeps its place while a listing runs.
constexpr std::string_view kPageDownloads = R"sql(-- name: PageDownloads :many
SELECT id, owner_id, library_id, name, source_kind, x'', route, state, remote_ref, cached_ratio,
  bytes_total, bytes_done, rate_bps, imported_as, import_done, error_code, error_message, created_at,
  updated_at, finished_at, destination_auto, tmdb_id, music_artist, music_album
FROM downloads WHERE (created_at, id) > (?, ?) ORDER BY created_at, id LIMIT ?)sql";

// The caller passes created_at and id of the last row it received to get the next page. SQLite
// treats a negative limit as no limit, and 0 gives no rows.
Result<std::vector<DownloadRow>> PageDownloads(const Context& ctx, sqlitedb::DBTX& db, int64_t after_created_at,
                                               const sqlitedb::Bytes& after_id, int64_t limit) {
  return sqlitedb::QueryMany<DownloadRow>(ctx, db, kPageDownloads, {after_created_at, after_id, limit}, ScanDownload);
}

// The same position test within one owner's rows; owner_id is bound first, ahead of the pair.
constexpr std::string_view kPageOwnerDownloads = R"sql(-- name: PageOwnerDownloads :many
SELECT id, owner_id, library_id, name, source_kind, x'', route, state, remote_ref, cached_ratio,
  bytes_total, bytes_done, rate_bps, imported_as, import_done, error_code, error_message, created_at,
  updated_at, finished_at, destination_auto, tmdb_id, music_artist, music_album
FROM downloads WHERE owner_id = ? AND (created_at, id) > (?, ?) ORDER BY created_at, id LIMIT ?)sql";

Result<std::vector<DownloadRow>> PageOwnerDownloads(const Context& ctx, sqlitedb::DBTX& db,
                                                    const sqlitedb::Bytes& owner_id, int64_t after_created_at,
                                                    const sqlitedb::Bytes& after_id, int64_t limit) {
  return sqlitedb::QueryMany<DownloadRow>(ctx, db, kPageOwnerDownloads, {owner_id, after_created_at, after_id, limit},
                                          ScanDownload);
}

// Writes every listed column, whether it changed or not: an empty optional such as finished_at
// stores NULL over an earlier value. A caller that changes one field must fill in the others from
// the current row.
constexpr std::string_view kUpdateDownload = R"sql(-- name: UpdateDownload :execrows
UPDATE downloads SET library_id = ?, destination_auto = ?, tmdb_id = ?, music_artist = ?, music_album = ?,
  name = ?, state = ?, remote_ref = ?, cached_ratio = ?, bytes_total = ?, bytes_done = ?, rate_bps = ?,
  imported_as = ?, import_done = ?, error_code = ?, error_message = ?, updated_at = ?, finished_at = ?
WHERE id = ?)sql";

// SQLite counts a matched row even when the new values equal the old ones, so 0 means that the id
// is gone, not that nothing differed.
Result<int64_t> UpdateDownload(const Context& ctx, sqlitedb::DBTX& db, const UpdateDownloadParams& p) {
  return sqlitedb::ExecRows(ctx, db, kUpdateDownload,
                            {p.library_id, p.destination_auto, p.tmdb_id, p.music_artist, p.music_album, p.name,
                             p.state, p.remote_ref, p.cached_ratio, p.bytes_total, p.bytes_done, p.rate_bps,
                             p.imported_as, p.import_done, p.error_code, p.error_message, p.updated_at,
                             p.finished_at, p.id});
}

// Deleting an id that doesn't exist succeeds without effect, and the status doesn't tell the two
// cases apart.
constexpr std::string_view kDeleteDownload = R"sql(-- name: DeleteDownload :exec
DELETE FROM downloads WHERE id = ?)sql";

Status DeleteDownload(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& id) {
  return sqlitedb::Exec(ctx, db, kDeleteDownload, {id});
}

constexpr std::string_view kGetDebridAccount = R"sql(-- name: GetDebridAccount :one
SELECT provider, account, token_sealed, premium_until, route_torrents, route_hosters, error_code,
  error_message, updated_at
FROM debrid_accounts WHERE provider = ?)sql";

Result<DebridAccountRow> GetDebridAccount(const Context& ctx, sqlitedb::DBTX& db, const std::string& provider) {
  return sqlitedb::QueryOne<DebridAccountRow>(ctx, db, kGetDebridAccount, {provider},
                                              [](Rows& rows, DebridAccountRow& r) {
                                                // The order matches the SELECT above. token_sealed
                                                // and premium_until are optional, so a NULL in
                                                // either is read as no value.
                                                return rows.Scan(r.provider, r.account, r.token_sealed,
                                                                 r.premium_until, r.route_torrents, r.route_hosters,
                                                                 r.error_code, r.error_message, r.updated_at);
                                              });
}

// On a conflict, excluded names the row that was offered, so its values replace the stored ones,
// NULLs included: storing an account without token_sealed erases the saved token. To change only a
// route flag, read the row with GetDebridAccount first and put it back whole. updated_at also
// comes from the caller.
constexpr std::string_view kPutDebridAccount = R"sql(-- name: PutDebridAccount :exec
INSERT INTO debrid_accounts (provider, account, token_sealed, premium_until, route_torrents, route_hosters,
  error_code, error_message, updated_at)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)
ON CONFLICT (provider) DO UPDATE SET account = excluded.account, token_sealed = excluded.token_sealed,
  premium_until = excluded.premium_until, route_torrents = excluded.route_torrents,
  route_hosters = excluded.route_hosters, error_code = excluded.error_code,
  error_message = excluded.error_message, updated_at = excluded.updated_at)sql";

Status PutDebridAccount(const Context& ctx, sqlitedb::DBTX& db, const DebridAccountRow& p) {
  return sqlitedb::Exec(ctx, db, kPutDebridAccount,
                        {p.provider, p.account, p.token_sealed, p.premium_until, p.route_torrents, p.route_hosters,
                         p.error_code, p.error_message, p.updated_at});
}

// Removes the whole row, so the sealed token and the route flags go with it.
constexpr std::string_view kDeleteDebridAccount = R"sql(-- name: DeleteDebridAccount :exec
DELETE FROM debrid_accounts WHERE provider = ?)sql";

Status DeleteDebridAccount(const Context& ctx, sqlitedb::DBTX& db, const std::string& provider) {
  return sqlitedb::Exec(ctx, db, kDeleteDebridAccount, {provider});
}

}  // namespace quillmere::dbgen
