// The reads of browsing: pages of works in three keyset orders with their count, the files
// under works with their streams, and the images of items.
#include <algorithm>

#include "base/format.h"
#include "catalog/sqlstore/internal.h"
#include "catalog/sqlstore/store.h"
#include "dbgen/browse.h"
#include "mediaanalysis/sqlstore/sqlstore.h"

namespace quillmere::catalog::sqlstore {

namespace {

dbgen::ListItemsFilter FilterOf(const catalog::Query& q) {
  return dbgen::ListItemsFilter{
      .libs = LibsArg(q.libraries),
      .hidden = LibsArg(q.hidden),
      .kind = Narg(q.kind),
      .genre = Narg(q.genre),
      .person = Nid(q.person),
      .collection = Nid(q.saga),
      .year_min = Nyear(q.year_min),
      .year_max = Nyear(q.year_max),
      .quality = Narg(q.quality),
      .age_limit = q.age_limit,
  };
}

Result<catalog::FileInfo> ToFileInfo(const dbgen::FilesUnderRow& r) {
  catalog::FileInfo f;
  f.root_id = TRY(id::FromBytes(r.root_id));
  f.item_id = TRY(id::FromBytes(r.item_id));
  f.edition_id = TRY(id::FromBytes(r.edition_id));
  f.version_id = TRY(id::FromBytes(r.version_id));
  f.file_id = TRY(id::FromBytes(r.file_id));
  f.source_id = TRY(id::FromBytes(r.source_id));
  f.edition_label = r.edition_label;
  f.presence = r.presence;
  f.arriving = r.presence == "settling" && r.rel_path.starts_with(catalog::kStagingPrefix);
  f.size = r.size_bytes;
  f.source_online = r.source_state == "online";
  f.analysed = r.analysis_status && *r.analysis_status == "ok";
  f.container = r.container.value_or("");
  f.source_root = r.root_path;
  f.rel_path = r.rel_path;
  f.mtime = r.mtime;
  f.duration = milliseconds(r.duration_ms.value_or(0));
  f.bit_rate = r.bit_rate.value_or(0);
  f.analyzed_at = MsTime(r.analyzed_at);
  return f;
}

}  // namespace

Result<catalog::ArtworkRef> ToArtwork(const dbgen::ArtworkAsset& r) {
  return catalog::ArtworkRef{
      .id = TRY(id::FromBytes(r.id)),
      .item_id = TRY(id::FromBytes(r.item_id)),
      .kind = r.kind,
      .source = r.source,
      .path = r.remote_path,
      .locked = r.locked,
      .width = r.width,
      .height = r.height,
      .language = r.language,
      .analyzed = r.analyzed_at.has_value(),
      .dominant_color = r.dominant_color,
      .focus_x = r.focus_x,
  };
}

Result<catalog::ItemPage> Store::ListTop(const Context& ctx, const catalog::Query& q) const {
  const std::string sort = q.sort.empty() ? std::string(catalog::kSortAdded) : q.sort;
  // 1.
  std::optional<Cursor> cur = TRY(DecodeCursor(q.cursor, sort));
  // 2. One row more than the page tells whether another page follows.
  std::optional<sqlitedb::Bytes> after_id;
  if (cur) after_id = IdBytes(cur->after);
  const int64_t lim = q.limit + 1;
  // 3.
  std::vector<dbgen::MediaItem> rows;
  const bool one_kind = !q.kind.empty();
  if (sort == catalog::kSortTitle) {
    dbgen::ListItemsByTitleParams p{
        .f = FilterOf(q), .after_title = cur ? sqlitedb::Arg(cur->t) : sqlitedb::Arg(), .after_id = after_id, .lim = lim};
    rows = TRY(one_kind ? dbgen::ListKindByTitle(ctx, db_->Reader(), p) : dbgen::ListItemsByTitle(ctx, db_->Reader(), p));
  } else if (sort == catalog::kSortYear) {
    rows = TRY(dbgen::ListItemsByYear(
        ctx, db_->Reader(),
        {.f = FilterOf(q), .after_year = cur ? sqlitedb::Arg(cur->n) : sqlitedb::Arg(), .after_id = after_id, .lim = lim}));
  } else {
    dbgen::ListItemsByAddedParams p{
        .f = FilterOf(q), .after_added = cur ? sqlitedb::Arg(cur->n) : sqlitedb::Arg(), .after_id = after_id, .lim = lim};
    rows = TRY(one_kind ? dbgen::ListKindByAdded(ctx, db_->Reader(), p) : dbgen::ListItemsByAdded(ctx, db_->Reader(), p));
  }
  // 4.
  catalog::ItemPage page;
  if (static_cast<int64_t>(rows.size()) > q.limit) {
    rows.resize(static_cast<size_t>(q.limit));
    const dbgen::MediaItem& last = rows.back();
    id::ID last_id = TRY(id::FromBytes(last.id));
    if (sort == catalog::kSortTitle) page.next_cursor = EncodeCursor(sort, 0, last.sort_title, last_id);
    else if (sort == catalog::kSortYear) page.next_cursor = EncodeCursor(sort, last.year.value_or(0), "", last_id);
    else page.next_cursor = EncodeCursor(sort, last.added_at, "", last_id);
  }
  // 5.
  page.items = TRY(ToItems(rows));
  return page;
}

Result<int64_t> Store::CountTop(const Context& ctx, const catalog::Query& q) const {
  return dbgen::CountItems(ctx, db_->Reader(), FilterOf(q));
}

Result<std::optional<int64_t>> Store::Generation(const Context& ctx) const {
  return TRY(dbgen::CatalogGeneration(ctx, db_->Reader()));
}

Result<std::vector<catalog::FileInfo>> Store::FilesUnder(const Context& ctx, const std::vector<id::ID>& roots) const {
  std::vector<catalog::FileInfo> out;
  if (roots.empty()) return out;
  std::vector<dbgen::FilesUnderRow> rows = TRY(dbgen::FilesUnder(ctx, db_->Reader(), IdsBytes(roots)));
  out.reserve(rows.size());
  std::unordered_map<id::ID, size_t> at;
  std::vector<sqlitedb::Bytes> file_ids;
  for (const dbgen::FilesUnderRow& r : rows) {
    out.push_back(TRY(ToFileInfo(r)));
    at[out.back().file_id] = out.size() - 1;
    file_ids.push_back(r.file_id);
  }
  // One bound value per file: a tree of tens of thousands of files (a page of long series)
  // is asked in batches, well under SQLite's limit of bound values per statement.
  constexpr size_t kBatch = 10000;
  for (size_t from = 0; from < file_ids.size(); from += kBatch) {
    std::vector<sqlitedb::Bytes> batch(file_ids.begin() + from,
                                       file_ids.begin() + std::min(file_ids.size(), from + kBatch));
    std::vector<dbgen::MediaStream> streams = TRY(dbgen::StreamsOfFiles(ctx, db_->Reader(), batch));
    for (const dbgen::MediaStream& s : streams) {
      auto f = at.find(TRY(id::FromBytes(s.file_id)));
      if (f != at.end()) out[f->second].streams.push_back(mediaanalysis::sqlstore::FromRow(s));
    }
  }
  return out;
}

Result<std::unordered_map<id::ID, std::vector<catalog::ArtworkRef>>> Store::Artwork(
    const Context& ctx, const std::vector<id::ID>& item_ids) const {
  std::unordered_map<id::ID, std::vector<catalog::ArtworkRef>> out;
  if (item_ids.empty()) return out;
  std::vector<dbgen::ArtworkAsset> rows = TRY(dbgen::ItemsArtwork(ctx, db_->Reader(), IdsBytes(item_ids)));
  for (const dbgen::ArtworkAsset& r : rows) {
    catalog::ArtworkRef a = TRY(ToArtwork(r));
    out[a.item_id].push_back(std::move(a));
  }
  return out;
}

}  // namespace quillmere::catalog::sqlstore
