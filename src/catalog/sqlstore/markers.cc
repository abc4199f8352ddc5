// Season markers and seek previews: the episode files a season comparison reads and the
// one write that replaces a season's markers with its checks; the files the previews job
// makes sheets of, and the keys of every file that still exists.
#include "catalog/markers.h"
#include "catalog/sqlstore/internal.h"
#include "catalog/sqlstore/store.h"
#include "dbgen/browse.h"
#include "dbgen/catalog.h"

namespace quillmere::catalog::sqlstore {

// Loads the full result before converting it, then moves the path strings out of the rows and
// decodes the ids from their stored bytes. One id that does not decode fails the whole call, so a
// caller gets no partial list.
Result<std::vector<MarkerEpisode>> Store::MarkerEpisodes(const Context& ctx, const id::ID& library) const {
  std::vector<dbgen::MarkerEpisodesRow> rows = TRY(dbgen::MarkerEpisodes(ctx, db_->Reader(), IdBytes(library)));
  std::vector<MarkerEpisode> out;
  out.reserve(rows.size());
  for (dbgen::MarkerEpisodesRow& r : rows) {
    out.push_back({.season_id = TRY(id::FromBytes(r.season_id)),
                   .file_id = TRY(id::FromBytes(r.file_id)),
                   .root = std::move(r.root_path),
                   .rel_path = std::move(r.rel_path),
                   .audio_index = static_cast<int>(r.audio_index),
                   .subtitle_index = static_cast<int>(r.subtitle_index),
                   .duration_ms = r.duration_ms,
                   .size = r.size_bytes,
                   .mtime = r.mtime,
                   .checked = r.checked});
  }
  return out;
}

// The episode list decides what is written: markers of a file that is not among the episodes are
// ignored. All episodes share one transaction, so an error at a later one also gives up the writes
// made for the earlier ones.
Status Store::SaveMarkers(const Context& ctx, const std::vector<MarkerEpisode>& episodes, const MarkerMap& markers,
                          Time at) const {
  return db_->WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    for (const MarkerEpisode& e : episodes) {
      // The delete runs even when the map has nothing for the file. With two episodes and markers
      // for the first only, the second loses its old markers and still gets its check below.
      TRY(dbgen::DeleteFileMarkers(ctx, tx, IdBytes(e.file_id)));
      if (auto it = markers.find(e.file_id); it != markers.end()) {
        for (const Marker& m : it->second) {
          TRY(dbgen::InsertFileMarker(
              ctx, tx, {.file_id = IdBytes(e.file_id), .kind = m.kind, .start_ms = m.start_ms, .end_ms = m.end_ms}));
        }
      }
      // The size and mtime are those the episode came in with, not values read again here, so the
      // check describes the file as the caller knew it.
      TRY(dbgen::SetMarkerCheck(
          ctx, tx, {.file_id = IdBytes(e.file_id), .size_bytes = e.size, .mtime = e.mtime, .checked_at = UnixMilli(at)}));
    }
    return Ok();
  });
}

Result<std::vector<PreviewFile>> Store::PreviewFiles(const Context& ctx, const id::ID& source) const {
  std::vector<dbgen::PreviewFilesRow> rows = TRY(dbgen::PreviewFiles(ctx, db_->Reader(), IdBytes(source)));
  std::vector<PreviewFile> out;
  out.reserve(rows.size());
  for (dbgen::PreviewFilesRow& r : rows) {
    out.push_back({.file_id = TRY(id::FromBytes(r.id)),
                   .rel_path = std::move(r.rel_path),
                   .size = r.size_bytes,
                   .mtime = r.mtime,
                   .duration_ms = r.duration_ms,
                   .video_index = static_cast<int>(r.stream_index),
                   .width = static_cast<int>(r.width),
                   .height = static_cast<int>(r.height),
                   .hdr = std::move(r.hdr),
                   .dv_profile = static_cast<int>(r.dv_profile)});
  }
  return out;
}

// Sets only the id, size and mtime; the other fields keep their defaults, so these entries serve
// for comparing keys and not for making sheets.
Result<std::vector<PreviewFile>> Store::PreviewKeys(const Context& ctx) const {
  std::vector<dbgen::PreviewKeysRow> rows = TRY(dbgen::PreviewKeys(ctx, db_->Reader()));
  std::vector<PreviewFile> out;
  out.reserve(rows.size());
  for (const dbgen::PreviewKeysRow& r : rows) {
    out.push_back({.file_id = TRY(id::FromBytes(r.id)), .size = r.size_bytes, .mtime = r.mtime});
  }
  return out;
}

}  // namespace quillmere::catalog::sqlstore
