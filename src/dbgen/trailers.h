// Named queries of trailers: the extras of a work (local trailer files and a provider's
// videos) with their file facts, the files a library's trailers are linked from, the local
// links replaced as a whole, and the provider-video asks.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "dbgen/catalog.h"
#include "sqlitedb/conn.h"

namespace quillmere::dbgen {

// One media_extras row with its file, source and analysis where they exist.
struct TrailersOfRow {
  Bytes id;
  Bytes item_id;
  std::string kind;
  std::string source;  // "local" or "youtube"
  std::string name;
  std::optional<std::string> language;
  std::optional<std::string> external_key;
  bool official = false;
  int64_t position = 0;
  std::optional<Bytes> file_id;
  std::optional<std::string> root_path;
  std::optional<std::string> rel_path;
  std::optional<std::string> presence;
  std::optional<std::string> source_state;
  std::optional<int64_t> mtime;
  std::optional<int64_t> size_bytes;
  std::optional<std::string> container;
  std::optional<int64_t> duration_ms;
};
// The work's extras by position, then id.
Result<std::vector<TrailersOfRow>> TrailersOf(const Context& ctx, sqlitedb::DBTX& db, const Bytes& item_id);

// A file of a library as trailer linking sees it.
struct LibraryFileRow {
  Bytes file_id;
  Bytes source_id;
  Bytes root_id;  // empty for trailer files
  std::string rel_path;
};
// The present files of the library's sources set aside as extras.
Result<std::vector<LibraryFileRow>> LibraryExtraFiles(const Context& ctx, sqlitedb::DBTX& db, const Bytes& library_id);
// The present files of the library's sources linked to a version, with their work.
Result<std::vector<LibraryFileRow>> LibraryWorkFiles(const Context& ctx, sqlitedb::DBTX& db, const Bytes& library_id);

struct DeleteLocalTrailersParams {
  Bytes library_id;
  std::string keep;  // JSON array of the hex ids of the files that stay trailers
};
// The local trailers of the library's works but those of the kept files.
Status DeleteLocalTrailers(const Context& ctx, sqlitedb::DBTX& db, const DeleteLocalTrailersParams& p);
struct UpsertLocalTrailerParams {
  Bytes id;
  Bytes item_id;
  std::string kind;
  Bytes file_id;
  std::string name;
  int64_t created_at = 0;
};
// A file's trailer row; one that exists keeps its id, position and creation time.
Status UpsertLocalTrailer(const Context& ctx, sqlitedb::DBTX& db, const UpsertLocalTrailerParams& p);

struct VideosToAskParams {
  Bytes library_id;
  std::string provider;
  int64_t retry_before = 0;  // ms
  int64_t lim = 0;
};
struct VideosToAskRow {
  Bytes item_id;
  std::string kind;
  std::string external_id;
};
// The library's films and series holding an id at the provider whose videos were never
// asked, asked under another id, or asked before retry_before; newest added first.
Result<std::vector<VideosToAskRow>> VideosToAsk(const Context& ctx, sqlitedb::DBTX& db, const VideosToAskParams& p);
struct DeleteVideosParams {
  Bytes item_id;
  std::string provider;
};
Status DeleteVideos(const Context& ctx, sqlitedb::DBTX& db, const DeleteVideosParams& p);
struct InsertVideoParams {
  Bytes id;
  Bytes item_id;
  std::string kind;
  std::string external_key;
  std::optional<std::string> language;
  std::string name;
  bool official = false;
  std::string provider;
  int64_t position = 0;
  int64_t created_at = 0;
};
Status InsertVideo(const Context& ctx, sqlitedb::DBTX& db, const InsertVideoParams& p);
struct UpsertVideoSyncParams {
  Bytes item_id;
  std::string provider;
  std::string external_id;
  int64_t checked_at = 0;
};
Status UpsertVideoSync(const Context& ctx, sqlitedb::DBTX& db, const UpsertVideoSyncParams& p);

}  // namespace quillmere::dbgen
