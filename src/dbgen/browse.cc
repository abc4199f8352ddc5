/*
 * Builds the catalogue's browsing statements at compile time from shared SQL fragments, then runs
 * them through sqlitedb with positional binding and scanning. The lists and the count share the
 * filter text and the argument order ?1 to ?10, and the lists add a keyset position and a limit as
 * ?11 to ?13. A page's last sort value and id are the input of the next page, so no state is kept
 * here between calls. The other queries number their parameters on their own, so the same filter
 * can have another number there.
 */
#include "dbgen/browse.h"

#include <algorithm>

#include "dbgen/pieces.h"

namespace quillmere::dbgen {

using sqlitedb::Arg;
using sqlitedb::Args;
using sqlitedb::Rows;

namespace {

// The position in this list is the parameter number in the SQL: f.quality is ninth and therefore
// ?9, however often the text repeats it. Moving an entry would bind a value to another filter
// without a syntax error.
Args FilterArgs(const ListItemsFilter& f) {
  return {f.libs, f.hidden, f.kind, f.genre, f.person, f.collection, f.year_min, f.year_max, f.quality, f.age_limit};
}

// Repeats the ten values of FilterArgs in the same order, then adds the sort value as ?11, the id
// as ?12 and the limit as ?13. A new filter has to go into both functions, and it shifts these
// last three numbers in the keyset fragments.
Args PageArgs(const ListItemsFilter& f, const Arg& after, const std::optional<Bytes>& after_id, int64_t lim) {
  return {f.libs,     f.hidden,   f.kind,      f.genre, f.person, f.collection, f.year_min,
          f.year_max, f.quality, f.age_limit, after,   Arg(after_id), Arg(lim)};
}

}  // namespace

// Ends inside the WHERE clause, which is why the filter fragments joined after it begin with AND.
// The alias i is part of the contract, since those fragments refer to it.
constexpr std::string_view kTopWorks = R"sql(
FROM media_items i
WHERE i.parent_id IS NULL AND i.kind <> 'album')sql";
constexpr std::string_view kWorkColumns = Joined<kItemColumns, kTopWorks>::kText;

// The library test of the lists is written on +i.library_id so that SQLite walks the index
// of the order instead of the library index; the count tests the plain column.
constexpr std::string_view kListLibraries = R"sql(
  AND +i.library_id IN (SELECT unhex(value) FROM json_each(?1)))sql";
// One bound text carries any number of ids; json_each splits it and unhex turns each element back
// into the blob stored in the column. An empty array matches no library, so the count is 0.
constexpr std::string_view kCountLibraries = R"sql(
  AND i.library_id IN (SELECT unhex(value) FROM json_each(?1)))sql";

// The filters ?2 to ?10 shared by the lists and the count, and the work on disk. The lists
// of one kind name it plainly, so that SQLite walks the index of that kind in the order.
constexpr std::string_view kHiddenFilter = R"sql(
  AND i.id NOT IN (SELECT unhex(value) FROM json_each(?2)))sql";
// A NULL ?3 makes the first arm true and lets works of the remaining kinds through.
constexpr std::string_view kAnyKind = R"sql(
  AND (?3 IS NULL OR i.kind = ?3))sql";
// There is no NULL arm here: comparing with a NULL ?3 is never true, so a list built on this
// fragment comes back empty unless the filter names a kind.
constexpr std::string_view kOneKind = R"sql(
  AND i.kind = ?3)sql";
// The year bounds are inclusive, and a work without a year fails as soon as one is set. Quality
// looks at the files of items whose root_id is the work, so one matching episode is enough for a
// series, and only the video stream with the lowest index counts. For 2160p either side suffices:
// 3840x1600 passes by width, 2560x1440 fails both tests. With an age limit of 12, a work rated 12
// passes while 13 or an unknown age does not; from 99 on, unknown ages pass too.
constexpr std::string_view kOtherFilters = R"sql(
  AND (?4 IS NULL OR EXISTS (SELECT 1 FROM json_each(i.genres) g WHERE lower(g.value) = lower(?4)))
  AND (?5 IS NULL OR EXISTS (SELECT 1 FROM item_credits c WHERE c.item_id = i.id AND c.person_id = ?5))
  AND (?6 IS NULL OR EXISTS (SELECT 1 FROM item_collections ic WHERE ic.item_id = i.id AND ic.collection_id = ?6))
  AND (?7 IS NULL OR i.year >= ?7)
  AND (?8 IS NULL OR i.year <= ?8)
  AND (?9 IS NULL OR EXISTS (
        SELECT 1 FROM media_items d
        JOIN editions e ON e.item_id = d.id
        JOIN media_versions v ON v.edition_id = e.id
        JOIN media_files f ON f.version_id = v.id
        JOIN media_streams s ON s.file_id = f.id AND s.kind = 'video'
         AND s.stream_index = (SELECT min(s2.stream_index) FROM media_streams s2
                               WHERE s2.file_id = f.id AND s2.kind = 'video')
        WHERE d.root_id = i.id AND f.presence NOT IN ('missing', 'deleted')
          AND ((?9 = '2160p' AND (s.width >= 3200 OR s.height >= 1800))
            OR (?9 = 'hdr' AND s.hdr IN ('hdr10', 'hlg', 'dolby_vision')))))
  AND (?10 >= 99 OR (i.age_min IS NOT NULL AND i.age_min <= ?10)))sql";
// The hidden filter uses NOT IN, so its JSON must hold valid hex: unhex yields NULL for anything
// else, and one NULL in the set keeps the test from being true for any work.
constexpr std::string_view kWorkFilters = Joined<kHiddenFilter, kAnyKind, kOtherFilters>::kText;
// Differs from kWorkFilters in the kind test alone and keeps the same parameter numbers, which
// lets PageArgs serve both families of lists.
constexpr std::string_view kKindFilters = Joined<kHiddenFilter, kOneKind, kOtherFilters>::kText;

// This is an SQL comment that runs to the end of its line, so the SELECT joined after it has to
// start on a new line.
constexpr std::string_view kAddedHead = "-- name: ListItemsByAdded :many";
// The id breaks ties between works added at the same moment. After a row with added_at 500 and id
// B come rows at 500 with an id below B, then rows below 500; without the id, the rest of the
// works at 500 would be lost at a page break. The comparisons must point the same way as the ORDER
// BY.
constexpr std::string_view kAddedKeyset = R"sql(
  AND (?11 IS NULL OR i.added_at < ?11 OR (i.added_at = ?11 AND i.id < ?12))
ORDER BY i.added_at DESC, i.id DESC
LIMIT ?13)sql";
// The keyset fragment has to come last, because it closes the WHERE clause with ORDER BY and
// LIMIT.
constexpr std::string_view kListItemsByAdded =
    Joined<kAddedHead, kWorkColumns, kListLibraries, kWorkFilters, kOnDisk, kAddedKeyset>::kText;

Result<std::vector<MediaItem>> ListItemsByAdded(const Context& ctx, sqlitedb::DBTX& db,
                                                const ListItemsByAddedParams& p) {
  return sqlitedb::QueryMany<MediaItem>(ctx, db, kListItemsByAdded, PageArgs(p.f, p.after_added, p.after_id, p.lim),
                                        ScanMediaItem);
}

constexpr std::string_view kKindAddedHead = "-- name: ListKindByAdded :many";
// Takes the same keyset as kListItemsByAdded, so a position means the same in both lists.
constexpr std::string_view kListKindByAdded =
    Joined<kKindAddedHead, kWorkColumns, kListLibraries, kKindFilters, kOnDisk, kAddedKeyset>::kText;

Result<std::vector<MediaItem>> ListKindByAdded(const Context& ctx, sqlitedb::DBTX& db,
                                               const ListItemsByAddedParams& p) {
  return sqlitedb::QueryMany<MediaItem>(ctx, db, kListKindByAdded, PageArgs(p.f, p.after_added, p.after_id, p.lim),
                                        ScanMediaItem);
}

constexpr std::string_view kTitleHead = "-- name: ListItemsByTitle :many";
// Both columns ascend here, so the comparisons use > where the other orders use <. Comparison and
// ORDER BY both follow the collation of sort_title, which keeps the page border consistent with
// the order.
constexpr std::string_view kTitleKeyset = R"sql(
  AND (?11 IS NULL OR i.sort_title > ?11 OR (i.sort_title = ?11 AND i.id > ?12))
ORDER BY i.sort_title, i.id
LIMIT ?13)sql";
constexpr std::string_view kListItemsByTitle =
    Joined<kTitleHead, kWorkColumns, kListLibraries, kWorkFilters, kOnDisk, kTitleKeyset>::kText;

Result<std::vector<MediaItem>> ListItemsByTitle(const Context& ctx, sqlitedb::DBTX& db,
                                                const ListItemsByTitleParams& p) {
  return sqlitedb::QueryMany<MediaItem>(ctx, db, kListItemsByTitle, PageArgs(p.f, p.after_title, p.after_id, p.lim),
                                        ScanMediaItem);
}

constexpr std::string_view kKindTitleHead = "-- name: ListKindByTitle :many";
constexpr std::string_view kListKindByTitle =
    Joined<kKindTitleHead, kWorkColumns, kListLibraries, kKindFilters, kOnDisk, kTitleKeyset>::kText;

Result<std::vector<MediaItem>> ListKindByTitle(const Context& ctx, sqlitedb::DBTX& db,
                                               const ListItemsByTitleParams& p) {
  return sqlitedb::QueryMany<MediaItem>(ctx, db, kListKindByTitle, PageArgs(p.f, p.after_title, p.after_id, p.lim),
                                        ScanMediaItem);
}

constexpr std::string_view kYearHead = "-- name: ListItemsByYear :many";
// A missing year counts as 0 and therefore sorts last. Without coalesce, the comparison with NULL
// would never be true and works without a year would vanish after the first page. A position of 0
// differs from NULL: 0 continues among the works without a year, NULL starts from the top.
constexpr std::string_view kYearKeyset = R"sql(
  AND (?11 IS NULL OR coalesce(i.year, 0) < ?11 OR (coalesce(i.year, 0) = ?11 AND i.id < ?12))
ORDER BY coalesce(i.year, 0) DESC, i.id DESC
LIMIT ?13)sql";
constexpr std::string_view kListItemsByYear =
    Joined<kYearHead, kWorkColumns, kListLibraries, kWorkFilters, kOnDisk, kYearKeyset>::kText;

Result<std::vector<MediaItem>> ListItemsByYear(const Context& ctx, sqlitedb::DBTX& db,
                                               const ListItemsByYearParams& p) {
  return sqlitedb::QueryMany<MediaItem>(ctx, db, kListItemsByYear, PageArgs(p.f, p.after_year, p.after_id, p.lim),
                                        ScanMediaItem);
}

// Repeats the conditions of kTopWorks because it selects no item columns; the two must stay equal,
// or the count would disagree with the lists.
constexpr std::string_view kCountHead = R"sql(-- name: CountItems :one
SELECT count(*)
FROM media_items i
WHERE i.parent_id IS NULL AND i.kind <> 'album')sql";
constexpr std::string_view kCountItems = Joined<kCountHead, kCountLibraries, kWorkFilters, kOnDisk>::kText;

// Binds the ten filters alone, as the statement has no ?11 to ?13. An aggregate without GROUP BY
// returns one row even when nothing matches, so an empty catalogue gives 0 and not a missing row.
Result<int64_t> CountItems(const Context& ctx, sqlitedb::DBTX& db, const CountItemsParams& p) {
  return sqlitedb::QueryOne<int64_t>(ctx, db, kCountItems, FilterArgs(p),
                                     [](Rows& rows, int64_t& n) { return rows.Scan(n); });
}

// The counter lives in the single row with id 1. Reading the same number twice means that counts
// and facets computed in between still hold.
constexpr std::string_view kCatalogGeneration = R"sql(-- name: CatalogGeneration :one
SELECT generation FROM catalog_generation WHERE id = 1)sql";

Result<int64_t> CatalogGeneration(const Context& ctx, sqlitedb::DBTX& db) {
  return sqlitedb::QueryOne<int64_t>(ctx, db, kCatalogGeneration, {},
                                     [](Rows& rows, int64_t& n) { return rows.Scan(n); });
}

// The joins yield one row per file, and GROUP BY folds them into one per work, with max setting a
// flag if one file has the property. A work with a 4K SDR file and a 1080p HDR file thus gets 1
// and 1. The inner join on files is the availability test; the LEFT JOIN keeps works whose files
// have no video stream, with both flags 0. The thresholds must match those of kOtherFilters, or a
// facet could offer a quality whose list is empty. Person is ?4 here and age ?6, unlike in the
// lists.
constexpr std::string_view kFacetItems = R"sql(-- name: FacetItems :many
SELECT i.year, i.genres,
       max(CASE WHEN s.width >= 3200 OR s.height >= 1800 THEN 1 ELSE 0 END),
       max(CASE WHEN s.hdr IN ('hdr10', 'hlg', 'dolby_vision') THEN 1 ELSE 0 END)
FROM media_items i
JOIN media_items d ON d.root_id = i.id
JOIN editions e ON e.item_id = d.id
JOIN media_versions v ON v.edition_id = e.id
JOIN media_files f ON f.version_id = v.id AND f.presence NOT IN ('missing', 'deleted')
LEFT JOIN media_streams s ON s.file_id = f.id AND s.kind = 'video'
 AND s.stream_index = (SELECT min(s2.stream_index) FROM media_streams s2 WHERE s2.file_id = f.id AND s2.kind = 'video')
WHERE i.parent_id IS NULL AND i.kind <> 'album'
  AND i.library_id IN (SELECT unhex(value) FROM json_each(?1))
  AND i.id NOT IN (SELECT unhex(value) FROM json_each(?2))
  AND (?3 IS NULL OR i.kind = ?3)
  AND (?4 IS NULL OR EXISTS (SELECT 1 FROM item_credits c WHERE c.item_id = i.id AND c.person_id = ?4))
  AND (?5 IS NULL OR EXISTS (SELECT 1 FROM item_collections ic WHERE ic.item_id = i.id AND ic.collection_id = ?5))
  AND (?6 >= 99 OR (i.age_min IS NOT NULL AND i.age_min <= ?6))
GROUP BY i.id)sql";

Result<std::vector<FacetItemsRow>> FacetItems(const Context& ctx, sqlitedb::DBTX& db, const FacetItemsParams& p) {
  return sqlitedb::QueryMany<FacetItemsRow>(
      ctx, db, kFacetItems, {p.libs, p.hidden, p.kind, p.person, p.collection, p.age_limit},
      [](Rows& rows, FacetItemsRow& r) { return rows.Scan(r.year, r.genres, r.uhd, r.hdr); });
}

// Presence excludes deleted files alone, so missing ones appear here although the lists do not
// count them as available. The source state is returned, not tested, so files on a source that is
// not online are included. The LEFT JOIN keeps files without an analysis, which is why the last
// five fields are optional.
constexpr std::string_view kFilesUnder = R"sql(-- name: FilesUnder :many
SELECT d.root_id, d.id, e.id, e.label, v.id, f.id, f.presence, f.size_bytes, f.mtime, f.rel_path, f.source_id,
       src.root_path, src.state, a.status, a.container, a.duration_ms, a.bit_rate, a.analyzed_at
FROM media_items d
JOIN editions e ON e.item_id = d.id
JOIN media_versions v ON v.edition_id = e.id
JOIN media_files f ON f.version_id = v.id AND f.presence <> 'deleted'
JOIN library_sources src ON src.id = f.source_id
LEFT JOIN media_analyses a ON a.file_id = f.id
WHERE d.root_id IN (/*SLICE:roots*/?)
ORDER BY d.id, e.label, v.created_at, f.id)sql";

Result<std::vector<FilesUnderRow>> FilesUnder(const Context& ctx, sqlitedb::DBTX& db,
                                              const std::vector<Bytes>& roots) {
  return sqlitedb::QueryMany<FilesUnderRow>(ctx, db, kFilesUnder, {Arg::List(roots)}, [](Rows& rows, FilesUnderRow& r) {
    return rows.Scan(r.root_id, r.item_id, r.edition_id, r.edition_label, r.version_id, r.file_id, r.presence,
                     r.size_bytes, r.mtime, r.rel_path, r.source_id, r.root_path, r.source_state, r.analysis_status,
                     r.container, r.duration_ms, r.bit_rate, r.analyzed_at);
  });
}

// The column order is the one ScanMediaStream reads. Sorting by file first puts the streams of a
// file next to each other, so a caller can group them in one pass.
constexpr std::string_view kStreamsOfFiles = R"sql(-- name: StreamsOfFiles :many
SELECT file_id, stream_index, kind, codec, profile, level, bit_rate, width, height, frame_rate, bit_depth, pix_fmt,
       color_primaries, color_transfer, color_space, color_range, hdr, dv_profile, channels, channel_layout,
       sample_rate, language, title, is_default, is_forced, hearing_impaired, subtitle_format, interlaced,
       hdr_peak_nits, wpp
FROM media_streams WHERE file_id IN (/*SLICE:files*/?)
ORDER BY file_id, stream_index)sql";

Result<std::vector<MediaStream>> StreamsOfFiles(const Context& ctx, sqlitedb::DBTX& db,
                                                const std::vector<Bytes>& files) {
  return sqlitedb::QueryMany<MediaStream>(ctx, db, kStreamsOfFiles, {Arg::List(files)}, ScanMediaStream);
}

// Each stream choice prefers a default stream, then the lowest index: with audio streams 1 and 2,
// of which 2 is the default, the result is 2. Subtitles must have one of the listed text codecs,
// so a file with picture subtitles alone gives -1. The check row has to match size and mtime, so a
// file that was rewritten counts as unchecked again. An episode with two files gives two rows.
constexpr std::string_view kMarkerEpisodes = R"sql(-- name: MarkerEpisodes :many
SELECT i.parent_id, f.id, src.root_path, f.rel_path, f.size_bytes, f.mtime, a.duration_ms,
       coalesce((SELECT s.stream_index FROM media_streams s WHERE s.file_id = f.id AND s.kind = 'audio'
                 ORDER BY s.is_default DESC, s.stream_index LIMIT 1), -1),
       coalesce((SELECT s.stream_index FROM media_streams s WHERE s.file_id = f.id AND s.kind = 'subtitle'
                   AND s.is_forced = 0 AND s.codec IN ('subrip', 'ass', 'ssa', 'mov_text', 'webvtt', 'text')
                 ORDER BY s.is_default DESC, s.stream_index LIMIT 1), -1),
       EXISTS (SELECT 1 FROM media_marker_checks mc
               WHERE mc.file_id = f.id AND mc.size_bytes = f.size_bytes AND mc.mtime = f.mtime)
FROM media_items i
JOIN editions e ON e.item_id = i.id
JOIN media_versions v ON v.edition_id = e.id
JOIN media_files f ON f.version_id = v.id AND f.presence = 'present'
JOIN media_analyses a ON a.file_id = f.id AND a.status = 'ok'
JOIN library_sources src ON src.id = f.source_id AND src.state = 'online'
WHERE i.library_id = ? AND i.kind = 'episode'
ORDER BY i.parent_id, i.index_number, f.id)sql";

Result<std::vector<MarkerEpisodesRow>> MarkerEpisodes(const Context& ctx, sqlitedb::DBTX& db,
                                                      const Bytes& library_id) {
  return sqlitedb::QueryMany<MarkerEpisodesRow>(
      ctx, db, kMarkerEpisodes, {library_id}, [](Rows& rows, MarkerEpisodesRow& r) {
        return rows.Scan(r.season_id, r.file_id, r.root_path, r.rel_path, r.size_bytes, r.mtime, r.duration_ms,
                         r.audio_index, r.subtitle_index, r.checked);
      });
}

constexpr std::string_view kFileMarkers = R"sql(-- name: FileMarkers :many
SELECT kind, start_ms, end_ms FROM media_markers WHERE file_id = ? ORDER BY start_ms)sql";

Result<std::vector<FileMarkersRow>> FileMarkers(const Context& ctx, sqlitedb::DBTX& db, const Bytes& file_id) {
  return sqlitedb::QueryMany<FileMarkersRow>(
      ctx, db, kFileMarkers, {file_id}, [](Rows& rows, FileMarkersRow& r) { return rows.Scan(r.kind, r.start_ms, r.end_ms); });
}

// The limit is in milliseconds and inclusive: 60000 passes, 59999 and an unknown duration do not.
// The inner join on streams drops files without video, and taking the lowest index gives one row
// per file even when it has several video streams.
constexpr std::string_view kPreviewFiles = R"sql(-- name: PreviewFiles :many
SELECT f.id, f.rel_path, f.size_bytes, f.mtime, a.duration_ms, s.stream_index, s.width, s.height, s.hdr, s.dv_profile
FROM media_files f
JOIN media_analyses a ON a.file_id = f.id AND a.status = 'ok' AND a.duration_ms >= 60000
JOIN media_streams s ON s.file_id = f.id AND s.kind = 'video'
 AND s.stream_index = (SELECT min(s2.stream_index) FROM media_streams s2 WHERE s2.file_id = f.id AND s2.kind = 'video')
WHERE f.source_id = ? AND f.presence = 'present' AND f.version_id IS NOT NULL
ORDER BY f.rel_path)sql";

Result<std::vector<PreviewFilesRow>> PreviewFiles(const Context& ctx, sqlitedb::DBTX& db, const Bytes& source_id) {
  return sqlitedb::QueryMany<PreviewFilesRow>(ctx, db, kPreviewFiles, {source_id}, [](Rows& rows, PreviewFilesRow& r) {
    return rows.Scan(r.id, r.rel_path, r.size_bytes, r.mtime, r.duration_ms, r.stream_index, r.width, r.height, r.hdr,
                     r.dv_profile);
  });
}

// Wider than PreviewFiles on purpose of the condition: it spans the sources and keeps missing,
// short and unanalysed files. A file that is merely away for a while therefore still has its id,
// size and mtime in the result.
constexpr std::string_view kPreviewKeys = R"sql(-- name: PreviewKeys :many
SELECT id, size_bytes, mtime FROM media_files WHERE presence <> 'deleted')sql";

Result<std::vector<PreviewKeysRow>> PreviewKeys(const Context& ctx, sqlitedb::DBTX& db) {
  return sqlitedb::QueryMany<PreviewKeysRow>(
      ctx, db, kPreviewKeys, {}, [](Rows& rows, PreviewKeysRow& r) { return rows.Scan(r.id, r.size_bytes, r.mtime); });
}

// A person credited twice on the item, say under two roles, gives one row for each credit.
constexpr std::string_view kItemCredits = R"sql(-- name: ItemCredits :many
SELECT p.id, p.name, p.source, p.photo_path, c.role, c.character
FROM item_credits c JOIN people p ON p.id = c.person_id
WHERE c.item_id = ?
ORDER BY c.position)sql";

Result<std::vector<ItemCreditsRow>> ItemCredits(const Context& ctx, sqlitedb::DBTX& db, const Bytes& item_id) {
  return sqlitedb::QueryMany<ItemCreditsRow>(ctx, db, kItemCredits, {item_id}, [](Rows& rows, ItemCreditsRow& r) {
    return rows.Scan(r.person_id, r.name, r.source, r.photo_path, r.role, r.character);
  });
}

constexpr std::string_view kItemCollection = R"sql(-- name: ItemCollection :one
SELECT co.id, co.name
FROM item_collections ic JOIN collections co ON co.id = ic.collection_id
WHERE ic.item_id = ?)sql";

Result<ItemCollectionRow> ItemCollection(const Context& ctx, sqlitedb::DBTX& db, const Bytes& item_id) {
  return sqlitedb::QueryOne<ItemCollectionRow>(ctx, db, kItemCollection, {item_id},
                                               [](Rows& rows, ItemCollectionRow& r) { return rows.Scan(r.id, r.name); });
}

// The filters run before the grouping, so the count covers visible members: a saga of five films
// with three permitted gives 3. With none permitted there is no group and hence no row. The age
// limit is ?2 here.
constexpr std::string_view kCollectionsHead = R"sql(-- name: VisibleCollections :many
SELECT co.id, co.name, co.source, co.poster_path, co.backdrop_path, count(*)
FROM collections co
JOIN item_collections ic ON ic.collection_id = co.id
JOIN media_items i ON i.id = ic.item_id
WHERE i.library_id IN (SELECT unhex(value) FROM json_each(?1))
  AND (?2 >= 99 OR (i.age_min IS NOT NULL AND i.age_min <= ?2)))sql";
// Kept apart from the head because the kOnDisk condition belongs to the WHERE clause and must
// stand before GROUP BY.
constexpr std::string_view kCollectionsOrder = R"sql(
GROUP BY co.id
ORDER BY co.name, co.id)sql";
constexpr std::string_view kVisibleCollections = Joined<kCollectionsHead, kOnDisk, kCollectionsOrder>::kText;

Result<std::vector<VisibleCollectionsRow>> VisibleCollections(const Context& ctx, sqlitedb::DBTX& db,
                                                              const VisibleCollectionsParams& p) {
  return sqlitedb::QueryMany<VisibleCollectionsRow>(
      ctx, db, kVisibleCollections, {p.libs, p.age_limit}, [](Rows& rows, VisibleCollectionsRow& r) {
        return rows.Scan(r.id, r.name, r.source, r.poster_path, r.backdrop_path, r.items);
      });
}

// Ends inside the EXISTS subquery, so that kOnDisk tests the credited item i and not the person.
// EXISTS also keeps the result to one row however many visible items credit the person. Someone
// credited on hidden items alone yields no row, just like an unknown id.
constexpr std::string_view kPersonHead = R"sql(-- name: VisiblePerson :one
SELECT p.name, p.source, p.external_id, p.photo_path, p.biography, p.birthday, p.deathday, p.birthplace,
       p.details_at
FROM people p
WHERE p.id = ?1
  AND EXISTS (
        SELECT 1 FROM item_credits c JOIN media_items i ON i.id = c.item_id
        WHERE c.person_id = p.id
          AND i.library_id IN (SELECT unhex(value) FROM json_each(?2))
          AND (?3 >= 99 OR (i.age_min IS NOT NULL AND i.age_min <= ?3)))sql";
// Closes the EXISTS left open by kPersonHead; it has to follow kOnDisk, or that condition would
// fall outside the subquery, where i is unknown.
constexpr std::string_view kClose = ")";
constexpr std::string_view kVisiblePerson = Joined<kPersonHead, kOnDisk, kClose>::kText;

Result<VisiblePersonRow> VisiblePerson(const Context& ctx, sqlitedb::DBTX& db, const VisiblePersonParams& p) {
  return sqlitedb::QueryOne<VisiblePersonRow>(
      ctx, db, kVisiblePerson, {p.id, p.libs, p.age_limit},
      [](Rows& rows, VisiblePersonRow& r) {
        return rows.Scan(r.name, r.source, r.external_id, r.photo_path, r.biography, r.birthday, r.deathday,
                         r.birthplace, r.details_at);
      });
}

// Credits alone decide, whatever the visibility or presence of their items, so new credits must be
// written before this runs or their people are removed. The test needs person_id to be non-null:
// one NULL in the subquery would stop NOT IN from being true, and nothing would be deleted.
constexpr std::string_view kPurgeUnusedPeople = R"sql(-- name: PurgeUnusedPeople :exec
DELETE FROM people WHERE id NOT IN (SELECT person_id FROM item_credits))sql";

Status PurgeUnusedPeople(const Context& ctx, sqlitedb::DBTX& db) {
  return sqlitedb::Exec(ctx, db, kPurgeUnusedPeople);
}

// Works like the purge of people, on the membership rows: a saga whose members are all missing
// from disk stays as long as one of those rows names it.
constexpr std::string_view kPurgeUnusedCollections = R"sql(-- name: PurgeUnusedCollections :exec
DELETE FROM collections WHERE id NOT IN (SELECT collection_id FROM item_collections))sql";

Status PurgeUnusedCollections(const Context& ctx, sqlitedb::DBTX& db) {
  return sqlitedb::Exec(ctx, db, kPurgeUnusedCollections);
}

}  // namespace quillmere::dbgen
