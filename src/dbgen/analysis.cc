/*
 * Runs the SQL that picks files due for analysis, saves what was found and reads it back. Each
 * function pairs one statement with a parameter list in placeholder order and hands both to the
 * sqlitedb helpers; three row scanners turn media_streams, media_analyses and media_chapters rows
 * into structs for the reads. A save spans several calls: MarkFileAnalysed tells by its row count
 * whether the result still fits the file, old streams and chapters are deleted, then new ones are
 * inserted. No function here begins a transaction, so a caller that needs these steps to land
 * together must pass a db that is already in one.
 */
#include "dbgen/analysis.h"

namespace quillmere::dbgen {

using sqlitedb::Rows;

// Columns are matched by position, so this order must equal the SELECT list of kFileStreams.
// Neighbours such as color_primaries and color_transfer are both text, so swapping them would
// compile and quietly mix up the values.
Status ScanMediaStream(Rows& rows, MediaStream& s) {
  return rows.Scan(s.file_id, s.stream_index, s.kind, s.codec, s.profile, s.level, s.bit_rate, s.width, s.height,
                   s.frame_rate, s.bit_depth, s.pix_fmt, s.color_primaries, s.color_transfer, s.color_space,
                   s.color_range, s.hdr, s.dv_profile, s.channels, s.channel_layout, s.sample_rate, s.language,
                   s.title, s.is_default, s.is_forced, s.hearing_impaired, s.subtitle_format, s.interlaced,
                   s.hdr_peak_nits, s.wpp);
}

// Follows the SELECT list of kGetAnalysis; a column added there needs its field at the same
// position here.
Status ScanMediaAnalysis(Rows& rows, MediaAnalysis& a) {
  return rows.Scan(a.file_id, a.status, a.error, a.container, a.duration_ms, a.bit_rate, a.parser_version, a.engine,
                   a.analyzed_at);
}

// Follows the SELECT list of kFileChapters. start_ms and end_ms share a type, so only their order
// keeps them apart.
Status ScanMediaChapter(Rows& rows, MediaChapter& c) {
  return rows.Scan(c.file_id, c.position, c.start_ms, c.end_ms, c.title);
}

// Choosing files.

constexpr std::string_view kFilesToAnalyse = R"sql(-- name: FilesToAnalyse :many
SELECT f.id, f.rel_path, f.size_bytes, f.mtime
FROM media_files f
WHERE f.source_id = ?1 AND f.analysis_version < ?2
  AND (f.presence = 'present' OR EXISTS (SELECT 1 FROM media_arrivals a WHERE a.file_id = f.id))
ORDER BY f.first_seen_at, f.id
LIMIT ?3)sql";

// With parser_version 5, a file stored at version 4 is returned and one at 5 is not. There is no
// cursor: a file keeps coming back, oldest first, until its analysis_version is raised, so a batch
// that marks nothing gets the same rows again.
Result<std::vector<FilesToAnalyseRow>> FilesToAnalyse(const Context& ctx, sqlitedb::DBTX& db,
                                                      const FilesToAnalyseParams& p) {
  return sqlitedb::QueryMany<FilesToAnalyseRow>(
      ctx, db, kFilesToAnalyse, {p.source_id, p.parser_version, p.lim},
      [](Rows& rows, FilesToAnalyseRow& r) { return rows.Scan(r.id, r.rel_path, r.size_bytes, r.mtime); });
}

// The WHERE clause repeats that of kFilesToAnalyse and must change with it, or the count and the
// list disagree. Without a LIMIT it counts the whole backlog: 250 waiting files give 250 even when
// the list is fetched 100 at a time.
constexpr std::string_view kCountFilesToAnalyse = R"sql(-- name: CountFilesToAnalyse :one
SELECT count(*)
FROM media_files f
WHERE f.source_id = ?1 AND f.analysis_version < ?2
  AND (f.presence = 'present' OR EXISTS (SELECT 1 FROM media_arrivals a WHERE a.file_id = f.id)))sql";

// count(*) yields one row even when nothing matches, so an empty backlog is 0 rather than a
// missing row.
Result<int64_t> CountFilesToAnalyse(const Context& ctx, sqlitedb::DBTX& db, const CountFilesToAnalyseParams& p) {
  return sqlitedb::QueryOne<int64_t>(ctx, db, kCountFilesToAnalyse, {p.source_id, p.parser_version},
                                     [](Rows& rows, int64_t& n) { return rows.Scan(n); });
}

// Saving a result.

constexpr std::string_view kMarkFileAnalysed = R"sql(-- name: MarkFileAnalysed :execrows
UPDATE media_files
SET analysis_version = ?1, updated_at = ?2
WHERE id = ?3 AND size_bytes = ?4 AND mtime = ?5
  AND (presence = 'present' OR EXISTS (SELECT 1 FROM media_arrivals a WHERE a.file_id = media_files.id)))sql";

// size_bytes and mtime are the values read when the file was chosen. If it was listed at 1000
// bytes and has since been recorded at 1200, no row matches, the old version stays and the file
// remains due. The result must then be dropped, since the other writes here don't check size or
// time.
Result<int64_t> MarkFileAnalysed(const Context& ctx, sqlitedb::DBTX& db, const MarkFileAnalysedParams& p) {
  return sqlitedb::ExecRows(ctx, db, kMarkFileAnalysed, {p.parser_version, p.now, p.id, p.size_bytes, p.mtime});
}

constexpr std::string_view kSetFileTags = R"sql(-- name: SetFileTags :exec
UPDATE media_files SET tags = ? WHERE id = ?)sql";

// The id comes last because its placeholder is in the WHERE clause. updated_at is left as it was.
Status SetFileTags(const Context& ctx, sqlitedb::DBTX& db, const SetFileTagsParams& p) {
  return sqlitedb::Exec(ctx, db, kSetFileTags, {p.tags, p.id});
}

constexpr std::string_view kDeleteFileStreams = R"sql(-- name: DeleteFileStreams :exec
DELETE FROM media_streams WHERE file_id = ?)sql";

// Needed before a repeated analysis inserts its streams: InsertStream replaces nothing, and a file
// that went from five streams to three would otherwise keep stale rows.
Status DeleteFileStreams(const Context& ctx, sqlitedb::DBTX& db, const Bytes& file_id) {
  return sqlitedb::Exec(ctx, db, kDeleteFileStreams, {file_id});
}

constexpr std::string_view kDeleteFileChapters = R"sql(-- name: DeleteFileChapters :exec
DELETE FROM media_chapters WHERE file_id = ?)sql";

Status DeleteFileChapters(const Context& ctx, sqlitedb::DBTX& db, const Bytes& file_id) {
  return sqlitedb::Exec(ctx, db, kDeleteFileChapters, {file_id});
}

// ON CONFLICT needs a unique key on file_id. Every other column is overwritten, so a later success
// also replaces the error text of an earlier failure.
constexpr std::string_view kUpsertAnalysis = R"sql(-- name: UpsertAnalysis :exec
INSERT INTO media_analyses (file_id, status, error, container, duration_ms, bit_rate, parser_version, engine,
                            analyzed_at)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)
ON CONFLICT (file_id) DO UPDATE SET
  status = excluded.status, error = excluded.error, container = excluded.container,
  duration_ms = excluded.duration_ms, bit_rate = excluded.bit_rate, parser_version = excluded.parser_version,
  engine = excluded.engine, analyzed_at = excluded.analyzed_at)sql";

Status UpsertAnalysis(const Context& ctx, sqlitedb::DBTX& db, const UpsertAnalysisParams& p) {
  return sqlitedb::Exec(ctx, db, kUpsertAnalysis,
                        {p.file_id, p.status, p.error, p.container, p.duration_ms, p.bit_rate, p.parser_version,
                         p.engine, p.analyzed_at});
}

constexpr std::string_view kInsertStream = R"sql(-- name: InsertStream :exec
INSERT INTO media_streams (file_id, stream_index, kind, codec, profile, level, bit_rate, width, height, frame_rate,
                           bit_depth, pix_fmt, color_primaries, color_transfer, color_space, color_range, hdr,
                           dv_profile, channels, channel_layout, sample_rate, language, title, is_default, is_forced,
                           hearing_impaired, subtitle_format, interlaced, hdr_peak_nits, wpp)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?))sql";

// The values follow the column list of kInsertStream, file_id first and wpp last; a new column has
// to be added to the list, the placeholders and these values together.
Status InsertStream(const Context& ctx, sqlitedb::DBTX& db, const InsertStreamParams& p) {
  return sqlitedb::Exec(ctx, db, kInsertStream,
                        {p.file_id,         p.stream_index,   p.kind,           p.codec,
                         p.profile,         p.level,          p.bit_rate,       p.width,
                         p.height,          p.frame_rate,     p.bit_depth,      p.pix_fmt,
                         p.color_primaries, p.color_transfer, p.color_space,    p.color_range,
                         p.hdr,             p.dv_profile,     p.channels,       p.channel_layout,
                         p.sample_rate,     p.language,       p.title,          p.is_default,
                         p.is_forced,       p.hearing_impaired, p.subtitle_format, p.interlaced,
                         p.hdr_peak_nits,   p.wpp});
}

constexpr std::string_view kInsertChapter = R"sql(-- name: InsertChapter :exec
INSERT INTO media_chapters (file_id, position, start_ms, end_ms, title) VALUES (?, ?, ?, ?, ?))sql";

Status InsertChapter(const Context& ctx, sqlitedb::DBTX& db, const InsertChapterParams& p) {
  return sqlitedb::Exec(ctx, db, kInsertChapter, {p.file_id, p.position, p.start_ms, p.end_ms, p.title});
}

// Reading a result.

constexpr std::string_view kGetAnalysis = R"sql(-- name: GetAnalysis :one
SELECT file_id, status, error, container, duration_ms, bit_rate, parser_version, engine, analyzed_at
FROM media_analyses WHERE file_id = ?)sql";

// A file whose analysis failed still has a row if one was saved for it, so the caller must look at
// status and not only at whether a row was found.
Result<MediaAnalysis> GetAnalysis(const Context& ctx, sqlitedb::DBTX& db, const Bytes& file_id) {
  return sqlitedb::QueryOne<MediaAnalysis>(ctx, db, kGetAnalysis, {file_id}, ScanMediaAnalysis);
}

constexpr std::string_view kFileStreams = R"sql(-- name: FileStreams :many
SELECT file_id, stream_index, kind, codec, profile, level, bit_rate, width, height, frame_rate, bit_depth, pix_fmt,
       color_primaries, color_transfer, color_space, color_range, hdr, dv_profile, channels, channel_layout,
       sample_rate, language, title, is_default, is_forced, hearing_impaired, subtitle_format, interlaced,
       hdr_peak_nits, wpp
FROM media_streams WHERE file_id = ? ORDER BY stream_index)sql";

// No rows can mean a file without streams or one never analysed; GetAnalysis tells the two apart.
Result<std::vector<MediaStream>> FileStreams(const Context& ctx, sqlitedb::DBTX& db, const Bytes& file_id) {
  return sqlitedb::QueryMany<MediaStream>(ctx, db, kFileStreams, {file_id}, ScanMediaStream);
}

constexpr std::string_view kFileChapters = R"sql(-- name: FileChapters :many
SELECT file_id, position, start_ms, end_ms, title FROM media_chapters WHERE file_id = ? ORDER BY position)sql";

Result<std::vector<MediaChapter>> FileChapters(const Context& ctx, sqlitedb::DBTX& db, const Bytes& file_id) {
  return sqlitedb::QueryMany<MediaChapter>(ctx, db, kFileChapters, {file_id}, ScanMediaChapter);
}

}  // namespace quillmere::dbgen
