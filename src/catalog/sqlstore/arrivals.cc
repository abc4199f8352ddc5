// Arrivals: one media_arrivals row beside the media_files row of a download still arriving
// in a staging folder, from its declaration to its end (moved into place, or deleted).
#include <algorithm>

#include "base/strings.h"
#include "catalog/sqlstore/internal.h"
#include "catalog/sqlstore/store.h"

namespace quillmere::catalog::sqlstore {

const quillmere::Error kErrArrivalIncomplete =
    quillmere::Error::Fixed("catalog store: arrival without name, size or path");

namespace {

using sqlitedb::Rows;

// The database holds names of at most 255 bytes.
constexpr size_t kMaxArrivalName = 255;

constexpr std::string_view kArrivalOfDownload = "SELECT file_id FROM media_arrivals WHERE download_id = ?";

constexpr std::string_view kInsertArrivalFile = R"sql(
INSERT INTO media_files (id, source_id, rel_path, size_bytes, mtime, quick_fingerprint, presence, presence_since,
                         missed_scans, first_seen_at, last_seen_at, created_at, updated_at)
VALUES (?1, ?2, ?3, ?4, ?5, NULL, 'settling', ?5, 0, ?5, ?5, ?5, ?5))sql";

constexpr std::string_view kInsertArrival = R"sql(
INSERT INTO media_arrivals (file_id, download_id, name, tmdb_id, bytes_total, bytes_done, rate_bps, state, updated_at)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?))sql";

constexpr std::string_view kUpdateArrival = R"sql(
UPDATE media_arrivals SET bytes_done = max(0, min(?1, bytes_total)), rate_bps = ?2, state = ?3, updated_at = ?4
WHERE download_id = ?5)sql";

constexpr std::string_view kDeleteArrival = "DELETE FROM media_arrivals WHERE file_id = ?";

constexpr std::string_view kLiveFilesAt = R"sql(
SELECT count(*) FROM media_files WHERE source_id = ? AND rel_path = ? AND presence <> 'deleted' AND id <> ?)sql";

// Whether the file lies in a source of another library than the given source.
constexpr std::string_view kInOtherLibrary = R"sql(
SELECT (SELECT s.library_id FROM media_files f JOIN library_sources s ON s.id = f.source_id WHERE f.id = ?1)
       IS NOT (SELECT library_id FROM library_sources WHERE id = ?2))sql";

constexpr std::string_view kMarkFileDeleted =
    "UPDATE media_files SET presence = 'deleted', presence_since = ?1, updated_at = ?1 WHERE id = ?2";

constexpr std::string_view kMoveArrivalFile = R"sql(
UPDATE media_files SET source_id = ?1, rel_path = ?2, size_bytes = ?3, mtime = ?4, presence = 'present',
  presence_since = ?5, missed_scans = 0, last_seen_at = ?5, analysis_version = 0, updated_at = ?5
WHERE id = ?6)sql";

constexpr std::string_view kArrivals = R"sql(
SELECT a.file_id, a.download_id, f.source_id, f.rel_path, a.name, a.tmdb_id, a.bytes_total, a.bytes_done,
       a.rate_bps, a.state, a.updated_at
FROM media_arrivals a JOIN media_files f ON f.id = a.file_id
WHERE a.file_id IN (/*SLICE:ids*/?))sql";

// The download's files: its arrival's file, and the files at the final path (?1) in a
// source of the library (?3); with the work (root item, w) each was identified into.
constexpr std::string_view kDownloadFiles = R"sql(
WITH files(id) AS (
  SELECT file_id FROM media_arrivals WHERE download_id = ?2
  UNION
  SELECT f.id FROM media_files f JOIN library_sources s ON s.id = f.source_id
  WHERE ?1 <> '' AND s.library_id = ?3 AND f.rel_path = ?1
))sql";
constexpr std::string_view kDownloadWorks = R"sql(
FROM files JOIN media_files f ON f.id = files.id
JOIN media_versions v ON v.id = f.version_id
JOIN editions e ON e.id = v.edition_id
JOIN media_items i ON i.id = e.item_id
JOIN media_items w ON w.id = i.root_id)sql";

const std::string& WorkToIdentifySQL() {
  static const std::string sql = std::string(kDownloadFiles) + "\nSELECT w.id, w.title" + std::string(kDownloadWorks) +
                                 R"sql(
WHERE f.presence <> 'deleted'
  AND (w.match_state = 'pending_review'
       OR (w.match_state = 'unmatched' AND w.kind IN ('movie', 'series') AND w.provider_checked_at IS NOT NULL))
LIMIT 1)sql";
  return sql;
}

// The work, whether its file is gone, and one illustrative image (no logo; a backdrop, a
// still, a poster, then any other; an image without text first).
const std::string& WorkOfDownloadSQL() {
  static const std::string sql = std::string(kDownloadFiles) + R"sql(
SELECT w.id, w.kind, w.title, f.presence IN ('missing', 'deleted'),
       (SELECT a.id FROM artwork_assets a WHERE a.item_id = w.id AND a.kind <> 'logo'
        ORDER BY CASE a.kind WHEN 'backdrop' THEN 0 WHEN 'still' THEN 1 WHEN 'poster' THEN 2 ELSE 3 END,
                 a.language <> '', a.id
        LIMIT 1))sql" + std::string(kDownloadWorks) +
                                 R"sql(
ORDER BY CASE f.presence WHEN 'missing' THEN 1 WHEN 'deleted' THEN 2 ELSE 0 END
LIMIT 1)sql";
  return sql;
}

Status ScanInt(Rows& r, int64_t& v) { return r.Scan(v); }
Status ScanBytes(Rows& r, sqlitedb::Bytes& v) { return r.Scan(v); }

// The arrival's file of a download, inside the transaction; none without arrival.
Result<std::optional<sqlitedb::Bytes>> ArrivalFileOf(const Context& ctx, sqlitedb::Tx& tx, const id::ID& download) {
  Result<sqlitedb::Bytes> file =
      sqlitedb::QueryOne<sqlitedb::Bytes>(ctx, tx, kArrivalOfDownload, {IdBytes(download)}, ScanBytes);
  if (!file) {
    if (Is(file.error(), sqlitedb::kErrNoRows)) return std::optional<sqlitedb::Bytes>();
    return Fail(file.error());
  }
  return std::optional<sqlitedb::Bytes>(std::move(*file));
}

// One row of an optional single-row read: none for no row.
template <class T>
Result<std::optional<T>> Optional(Result<T> r) {
  if (!r) {
    if (Is(r.error(), sqlitedb::kErrNoRows)) return std::optional<T>();
    return Fail(r.error());
  }
  return std::optional<T>(std::move(*r));
}

std::string_view StateOf(bool paused) { return paused ? "paused" : "running"; }

}  // namespace

Result<id::ID> Store::DeclareArrival(const Context& ctx, Time now, const catalog::Arrival& a) const {
  if (a.name.empty() || a.total <= 0 || a.rel_path.empty()) return Fail(kErrArrivalIncomplete);
  int64_t at = UnixMilli(now);
  id::ID file;
  TRY(db_->WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    std::optional<sqlitedb::Bytes> existing = TRY(ArrivalFileOf(ctx, tx, a.download_id));
    if (existing) {
      file = TRY(id::FromBytes(*existing));
      return Ok();
    }
    file = id::NewAt(now);
    TRY(sqlitedb::Exec(ctx, tx, kInsertArrivalFile, {file.Bytes(), a.source_id.Bytes(), a.rel_path, a.total, at}));
    TRY(sqlitedb::Exec(ctx, tx, kInsertArrival,
                       {file.Bytes(), a.download_id.Bytes(), strings::TruncateUTF8(a.name, kMaxArrivalName),
                        std::max<int64_t>(a.tmdb, 0), a.total, std::clamp<int64_t>(a.done, 0, a.total),
                        std::max<int64_t>(a.rate_bps, 0), StateOf(a.paused), at}));
    return Ok();
  }));
  return file;
}

Status Store::UpdateArrival(const Context& ctx, const id::ID& download_id, int64_t done, int64_t rate_bps, bool paused,
                            Time now) const {
  return sqlitedb::Exec(ctx, db_->Writer(), kUpdateArrival,
                        {done, std::max<int64_t>(rate_bps, 0), StateOf(paused), UnixMilli(now), download_id.Bytes()});
}

Result<FinishedArrival> Store::FinishArrival(const Context& ctx, const id::ID& download_id, const id::ID& source_id,
                                             std::string_view rel_path, int64_t size, int64_t mtime_ms,
                                             Time now) const {
  int64_t at = UnixMilli(now);
  FinishedArrival out;
  TRY(db_->WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    std::optional<sqlitedb::Bytes> file = TRY(ArrivalFileOf(ctx, tx, download_id));
    if (!file) return Ok();
    out.file_id = TRY(id::FromBytes(*file));
    TRY(sqlitedb::Exec(ctx, tx, kDeleteArrival, {*file}));
    int64_t live =
        TRY(sqlitedb::QueryOne<int64_t>(ctx, tx, kLiveFilesAt, {source_id.Bytes(), rel_path, *file}, ScanInt));
    int64_t other = TRY(sqlitedb::QueryOne<int64_t>(ctx, tx, kInOtherLibrary, {*file, source_id.Bytes()}, ScanInt));
    if (live > 0 || other != 0) return sqlitedb::Exec(ctx, tx, kMarkFileDeleted, {at, *file});
    TRY(sqlitedb::Exec(ctx, tx, kMoveArrivalFile, {source_id.Bytes(), rel_path, size, mtime_ms, at, *file}));
    out.moved = true;
    return Ok();
  }));
  return out;
}

Status Store::WithdrawArrival(const Context& ctx, Time now, const id::ID& download_id) const {
  return db_->WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    std::optional<sqlitedb::Bytes> file = TRY(ArrivalFileOf(ctx, tx, download_id));
    if (!file) return Ok();
    TRY(sqlitedb::Exec(ctx, tx, kDeleteArrival, {*file}));
    return sqlitedb::Exec(ctx, tx, kMarkFileDeleted, {UnixMilli(now), *file});
  });
}

Result<std::unordered_map<id::ID, catalog::Arrival>> Store::Arrivals(const Context& ctx,
                                                                     const std::vector<id::ID>& file_ids) const {
  std::unordered_map<id::ID, catalog::Arrival> out;
  if (file_ids.empty()) return out;
  struct Row {
    sqlitedb::Bytes file, download, source;
    catalog::Arrival a;
    std::string state;
    int64_t updated_at = 0;
  };
  std::vector<Row> rows = TRY(sqlitedb::QueryMany<Row>(
      ctx, db_->Reader(), kArrivals, {sqlitedb::Arg::List(IdsBytes(file_ids))}, [](Rows& r, Row& x) {
        return r.Scan(x.file, x.download, x.source, x.a.rel_path, x.a.name, x.a.tmdb, x.a.total, x.a.done, x.a.rate_bps,
                      x.state, x.updated_at);
      }));
  for (Row& x : rows) {
    x.a.file_id = TRY(id::FromBytes(x.file));
    x.a.download_id = TRY(id::FromBytes(x.download));
    x.a.source_id = TRY(id::FromBytes(x.source));
    x.a.paused = x.state == "paused";
    x.a.updated_at = FromUnixMilli(x.updated_at);
    out[x.a.file_id] = std::move(x.a);
  }
  return out;
}

Result<std::optional<catalog::Arrival>> Store::Arrival(const Context& ctx, const id::ID& file_id) const {
  std::unordered_map<id::ID, catalog::Arrival> all = TRY(Arrivals(ctx, {file_id}));
  auto it = all.find(file_id);
  if (it == all.end()) return std::optional<catalog::Arrival>();
  return std::optional<catalog::Arrival>(std::move(it->second));
}

Result<std::optional<WorkTitle>> Store::WorkToIdentify(const Context& ctx, std::string_view rel_path,
                                                       const id::ID& download_id, const id::ID& library_id) const {
  struct Row {
    sqlitedb::Bytes id;
    std::string title;
  };
  std::optional<Row> row = TRY(Optional(sqlitedb::QueryOne<Row>(
      ctx, db_->Reader(), WorkToIdentifySQL(), {rel_path, download_id.Bytes(), library_id.Bytes()},
      [](Rows& r, Row& x) { return r.Scan(x.id, x.title); })));
  if (!row) return std::optional<WorkTitle>();
  return std::optional<WorkTitle>(WorkTitle{TRY(id::FromBytes(row->id)), std::move(row->title)});
}

Result<std::optional<DownloadWork>> Store::WorkOfDownload(const Context& ctx, std::string_view rel_path,
                                                          const id::ID& download_id, const id::ID& library_id) const {
  struct Row {
    sqlitedb::Bytes id;
    std::string kind, title;
    bool gone = false;
    std::optional<sqlitedb::Bytes> artwork;
  };
  std::optional<Row> row = TRY(Optional(sqlitedb::QueryOne<Row>(
      ctx, db_->Reader(), WorkOfDownloadSQL(), {rel_path, download_id.Bytes(), library_id.Bytes()},
      [](Rows& r, Row& x) { return r.Scan(x.id, x.kind, x.title, x.gone, x.artwork); })));
  if (!row) return std::optional<DownloadWork>();
  DownloadWork w;
  w.id = TRY(id::FromBytes(row->id));
  w.kind = TRY(ParseKind(row->kind));
  w.title = std::move(row->title);
  w.gone = row->gone;
  if (row->artwork) w.artwork_id = TRY(id::FromBytes(*row->artwork));
  return std::optional<DownloadWork>(std::move(w));
}

}  // namespace quillmere::catalog::sqlstore
