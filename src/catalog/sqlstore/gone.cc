// Which media files are gone for good, asked by the sweep of saved subtitles: a file
// without a row, or one deleted before the limit. A file only missing, or deleted lately,
// keeps its subtitles (it may come back, or its deletion be undone).
#include <unordered_map>

#include "catalog/sqlstore/internal.h"
#include "catalog/sqlstore/store.h"

namespace quillmere::catalog::sqlstore {

namespace {

constexpr size_t kGoneBatch = 200;

constexpr std::string_view kFileStates =
    "SELECT id, presence, presence_since FROM media_files WHERE id IN (/*SLICE:ids*/?)";

}  // namespace

Result<std::vector<id::ID>> GoneFilesBy(const Context& ctx, const std::vector<id::ID>& files, Time before,
                                        const FileStatesFunc& states) {
  std::vector<id::ID> gone;
  const int64_t limit = UnixMilli(before);
  for (size_t at = 0; at < files.size(); at += kGoneBatch) {
    std::vector<id::ID> batch(files.begin() + static_cast<ptrdiff_t>(at),
                              files.begin() + static_cast<ptrdiff_t>(std::min(files.size(), at + kGoneBatch)));
    std::vector<FileState> rows = TRY(states(ctx, batch));
    std::unordered_map<id::ID, const FileState*> by_id;
    for (const FileState& f : rows) by_id[f.id] = &f;
    for (const id::ID& f : batch) {
      auto it = by_id.find(f);
      bool kept = it != by_id.end() &&
                  (it->second->presence != "deleted" || UnixMilli(it->second->presence_since) >= limit);
      if (!kept) gone.push_back(f);
    }
  }
  return gone;
}

Result<std::vector<FileState>> Store::FileStates(const Context& ctx, const std::vector<id::ID>& files) const {
  struct Row {
    sqlitedb::Bytes id;
    std::string presence;
    int64_t since = 0;
  };
  std::vector<Row> rows = TRY(sqlitedb::QueryMany<Row>(
      ctx, db_->Reader(), kFileStates, {sqlitedb::Arg::List(IdsBytes(files))},
      [](sqlitedb::Rows& r, Row& x) { return r.Scan(x.id, x.presence, x.since); }));
  std::vector<FileState> out;
  out.reserve(rows.size());
  for (Row& x : rows) {
    out.push_back({.id = TRY(id::FromBytes(x.id)), .presence = std::move(x.presence), .presence_since = FromUnixMilli(x.since)});
  }
  return out;
}

Result<std::vector<id::ID>> Store::GoneFiles(const Context& ctx, const std::vector<id::ID>& files, Time before) const {
  return GoneFilesBy(ctx, files, before,
                     [this](const Context& c, const std::vector<id::ID>& batch) { return FileStates(c, batch); });
}

}  // namespace quillmere::catalog::sqlstore
