// The music store's reads and writes for covers, enrichment and tagged files: the album's
// first present track (its own cover), the albums due for enrichment and their checks, the
// library file whose tags say the same, and the online videos held.
#include "base/strings.h"
#include "catalog/sqlstore/internal.h"
#include "catalog/sqlstore/store.h"

namespace quillmere::catalog::sqlstore {

namespace {

using sqlitedb::Rows;

// The ordering ends in the file id, so the choice is stable when a track has several files. The
// stream column is the lowest attachment index, or null when the chosen file has none; the row
// comes back either way.
constexpr std::string_view kAlbumCoverSource = R"sql(
SELECT s.root_path, f.rel_path, f.size_bytes, f.mtime,
       (SELECT min(ms.stream_index) FROM media_streams ms WHERE ms.file_id = f.id AND ms.kind = 'attachment')
FROM media_items t
JOIN music_tracks mt ON mt.item_id = t.id
JOIN editions e ON e.item_id = t.id
JOIN media_versions v ON v.edition_id = e.id
JOIN media_files f ON f.version_id = v.id AND f.presence = 'present'
JOIN library_sources s ON s.id = f.source_id
WHERE t.parent_id = ?1 AND t.kind = 'track'
ORDER BY mt.disc, mt.number, t.sort_title, t.id, f.id
LIMIT 1)sql";

// Due: never checked, or checked without ids before ?2.
constexpr std::string_view kAlbumsToEnrich = R"sql(
SELECT i.id, i.title, ar.name, ma.musicbrainz_id, i.year,
       (SELECT count(*) FROM media_items c WHERE c.parent_id = i.id), ma.compilation
FROM media_items i
JOIN music_albums ma ON ma.item_id = i.id
JOIN music_artists ar ON ar.id = ma.artist_id
LEFT JOIN music_enrichment me ON me.album_id = i.id
WHERE i.library_id = ?1 AND i.kind = 'album'
  AND (me.album_id IS NULL OR (me.release_id = '' AND me.group_id = '' AND me.checked_at < ?2))
ORDER BY i.added_at DESC, i.id DESC
LIMIT ?3)sql";

// Keeps one row per album: a later check overwrites the ids and the time. Both ids empty records a
// check that found nothing, which is what makes the album due again later.
constexpr std::string_view kRecordEnrichment = R"sql(
INSERT INTO music_enrichment (album_id, release_id, group_id, checked_at) VALUES (?1, ?2, ?3, ?4)
ON CONFLICT (album_id) DO UPDATE SET release_id = excluded.release_id, group_id = excluded.group_id,
  checked_at = excluded.checked_at)sql";

// ?2 is a JSON object of tag to value; every pair must hold in the file's tags.
constexpr std::string_view kFileWithTags = R"sql(
SELECT f.source_id, f.rel_path, ifnull(an.duration_ms, 0)
FROM media_files f
JOIN library_sources s ON s.id = f.source_id
LEFT JOIN media_analyses an ON an.file_id = f.id
WHERE s.library_id = ?1 AND f.presence <> 'deleted'
  AND NOT EXISTS (
    SELECT 1 FROM json_each(?2) w
    WHERE lower(trim(ifnull(json_extract(f.tags, '$.' || w.key), ''))) <> lower(trim(w.value)))
ORDER BY f.presence <> 'present', abs(ifnull(an.duration_ms, 0) - ?3), f.id
LIMIT 1)sql";

// Takes the library ids as a JSON list of hex texts. A video held in several files appears once,
// dated by the newest of them, and the id breaks ties so that the order is stable. The type test
// leaves out tags that are not text.
constexpr std::string_view kYouTubeVideos = R"sql(
SELECT v FROM (
  SELECT json_extract(f.tags, '$.youtube') AS v, max(f.first_seen_at) AS seen
  FROM media_files f
  JOIN library_sources s ON s.id = f.source_id
  JOIN libraries l ON l.id = s.library_id AND l.kind = 'music'
  WHERE f.presence = 'present' AND s.library_id IN (SELECT unhex(value) FROM json_each(?1))
    AND json_type(f.tags, '$.youtube') = 'text' AND json_extract(f.tags, '$.youtube') <> ''
  GROUP BY v)
ORDER BY seen DESC, v
LIMIT ?2)sql";

}  // namespace

// The path, size and mtime come from the album's first present track, together with the attachment
// to read the picture from, if it has one. An unknown album and an album without a present file
// both give not found.
Result<catalog::CoverSource> Store::AlbumCoverSource(const Context& ctx, const id::ID& album) const {
  struct Row {
    catalog::CoverSource src;
    // Scanned as an optional since the column can be null; a plain integer could not tell that
    // from stream 0.
    std::optional<int64_t> stream;
  };
  Result<Row> row = sqlitedb::QueryOne<Row>(ctx, db_->Reader(), kAlbumCoverSource, {IdBytes(album)},
                                            [](Rows& r, Row& x) {
                                              return r.Scan(x.src.root, x.src.rel_path, x.src.size, x.src.mtime,
                                                            x.stream);
                                            });
  if (!row) {
    if (Is(row.error(), sqlitedb::kErrNoRows)) return Fail(catalog::kErrNotFound);
    return Fail(Wrap("cover", row.error()));
  }
  if (row->stream) row->src.stream = static_cast<int>(*row->stream);
  return row->src;
}

// Lists the albums due, newest first. The cut-off applies only to albums already checked without
// ids; an album never checked is due whatever the time, and one with either id is not listed
// again.
Result<std::vector<catalog::EnrichRef>> Store::AlbumsToEnrich(const Context& ctx, const id::ID& library, Time before,
                                                              int64_t limit) const {
  // A holding place for columns whose stored form differs from the result's: the id as bytes, the
  // year as nullable, the flag as an integer. The rest is scanned straight into the reference.
  struct Row {
    sqlitedb::Bytes id;
    catalog::EnrichRef ref;
    std::optional<int64_t> year;
    int64_t compilation = 0;
  };
  std::vector<Row> rows = TRY(sqlitedb::QueryMany<Row>(
      ctx, db_->Reader(), kAlbumsToEnrich, {IdBytes(library), UnixMilli(before), limit}, [](Rows& r, Row& x) {
        // The targets follow the order of the SELECT list, so a change to one needs the same
        // change to the other.
        return r.Scan(x.id, x.ref.title, x.ref.artist, x.ref.mb_release, x.year, x.ref.tracks, x.compilation);
      }));
  std::vector<catalog::EnrichRef> out;
  out.reserve(rows.size());
  for (Row& x : rows) {
    x.ref.album_id = TRY(id::FromBytes(x.id));
    x.ref.year = x.year;
    x.ref.compilation = x.compilation != 0;
    out.push_back(std::move(x.ref));
  }
  return out;
}

// Empty release and group are valid and mean that nothing was found: the album then comes up again
// once this time falls before the cut-off passed to AlbumsToEnrich.
Status Store::RecordEnrichment(const Context& ctx, const id::ID& album, std::string_view release,
                               std::string_view group, Time now) const {
  return db_->WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    return sqlitedb::Exec(ctx, tx, kRecordEnrichment, {IdBytes(album), release, group, UnixMilli(now)});
  });
}

// Looks for one file of the library that carries all the given tags, ignoring case and surrounding
// spaces. Present files come before others, and among equals the nearest duration wins. Asked for
// 200000 ms, a present file of 203000 is chosen over a missing one of exactly 200000. A file
// without an analysis counts as 0 ms.
Result<std::optional<catalog::TaggedFile>> Store::FileWithTags(const Context& ctx, const id::ID& library,
                                                               const std::map<std::string, std::string>& tags,
                                                               int64_t duration_ms) const {
  // With no tags there would be no pair to contradict, and the query would accept any file of the
  // library, so the answer is given here.
  if (tags.empty()) return std::optional<catalog::TaggedFile>();
  nlohmann::json want = nlohmann::json::object();
  for (const auto& [key, value] : tags) {
    // The name becomes part of a JSON path in the query, so it has to be a valid one. A blank
    // value is refused because the query reads a missing tag as empty text, and files lacking the
    // tag would match.
    if (!ValidTagName(key) || strings::TrimSpace(value).empty()) return std::optional<catalog::TaggedFile>();
    want[key] = value;
  }
  struct Row {
    sqlitedb::Bytes source;
    catalog::TaggedFile file;
  };
  Result<Row> row = sqlitedb::QueryOne<Row>(ctx, db_->Reader(), kFileWithTags,
                                            {IdBytes(library), want.dump(), duration_ms}, [](Rows& r, Row& x) {
                                              return r.Scan(x.source, x.file.rel_path, x.file.duration_ms);
                                            });
  // No match is an ordinary answer and comes back as an empty optional; only other failures are
  // errors.
  if (!row) {
    if (Is(row.error(), sqlitedb::kErrNoRows)) return std::optional<catalog::TaggedFile>();
    return Fail(row.error());
  }
  row->file.source_id = TRY(id::FromBytes(row->source));
  return std::optional<catalog::TaggedFile>(std::move(row->file));
}

// Returns each video id once, most recently seen first, up to the limit. An empty library list is
// answered without a query and means no libraries, not all of them.
Result<std::vector<std::string>> Store::YouTubeVideos(const Context& ctx, const std::vector<id::ID>& libraries,
                                                      int64_t limit) const {
  if (libraries.empty()) return std::vector<std::string>{};
  return sqlitedb::QueryMany<std::string>(ctx, db_->Reader(), kYouTubeVideos, {LibsArg(libraries), limit},
                                          [](Rows& r, std::string& v) { return r.Scan(v); });
}

}  // namespace quillmere::catalog::sqlstore
