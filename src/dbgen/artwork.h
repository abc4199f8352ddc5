// Named queries of the catalogue's images: one image by id, the images whose tone is still
// unknown and its recording, and the images found beside the media (the present files of
// films and episodes of a library, a library's local rows, their upsert and removal).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "dbgen/catalog.h"
#include "sqlitedb/conn.h"

namespace quillmere::dbgen {

// The artwork_assets row with that id; sqlitedb::kErrNoRows when none.
Result<ArtworkAsset> GetArtwork(const Context& ctx, sqlitedb::DBTX& db, const Bytes& id);

struct ArtworkToAnalyzeParams {
  Bytes after;  // 16 bytes; all zero for the first page
  int64_t max_rows = 0;
};
// The images whose analyzed_at is null and whose id is above after, by id.
Result<std::vector<ArtworkAsset>> ArtworkToAnalyze(const Context& ctx, sqlitedb::DBTX& db,
                                                   const ArtworkToAnalyzeParams& p);

struct SetArtworkToneParams {
  std::string dominant_color;
  std::optional<double> focus_x;
  std::optional<int64_t> analyzed_at;
  Bytes id;
  std::string remote_path;
};
// Records the tone only while the image still has that remote path.
Status SetArtworkTone(const Context& ctx, sqlitedb::DBTX& db, const SetArtworkToneParams& p);

// One present file of a film or an episode of a library, with what local artwork needs.
struct LocalArtworkWorksRow {
  Bytes source_id;
  std::string root_path;
  std::string rel_path;
  Bytes item_id;
  std::string kind;  // "movie" or "episode"
  Bytes root_id;
  std::optional<Bytes> parent_id;
  int64_t index_number = 0;   // 0 when none
  int64_t season_index = 0;   // the parent's number; 0 when none
};
// By rel_path.
Result<std::vector<LocalArtworkWorksRow>> LocalArtworkWorks(const Context& ctx, sqlitedb::DBTX& db,
                                                            const Bytes& library_id);

struct LibraryLocalArtworkRow {
  Bytes id;
  Bytes item_id;
  std::string kind;
  std::string source;
  std::string remote_path;
};
// The images of the library's items whose source begins with "local:".
Result<std::vector<LibraryLocalArtworkRow>> LibraryLocalArtwork(const Context& ctx, sqlitedb::DBTX& db,
                                                                const Bytes& library_id);

struct UpsertLocalArtworkParams {
  Bytes id;
  Bytes item_id;
  std::string kind;
  std::string source;
  std::string remote_path;
  int64_t created_at = 0;
};
// Inserts the image; on the conflict of (item_id, kind, source) the row takes the new id and
// path, and its tone is cleared.
Status UpsertLocalArtwork(const Context& ctx, sqlitedb::DBTX& db, const UpsertLocalArtworkParams& p);

Status DeleteArtwork(const Context& ctx, sqlitedb::DBTX& db, const Bytes& id);

// The folder of a library source; sqlitedb::kErrNoRows when none.
Result<std::string> SourceRootPath(const Context& ctx, sqlitedb::DBTX& db, const Bytes& source_id);

}  // namespace quillmere::dbgen
