// The images of the catalogue: one image, the tone still to work out and its recording, and
// the images found beside the media.
#include <map>
#include <tuple>

#include "catalog/sqlstore/internal.h"
#include "catalog/sqlstore/store.h"
#include "dbgen/artwork.h"

namespace quillmere::catalog::sqlstore {

Result<catalog::ArtworkRef> Store::ArtworkByID(const Context& ctx, const id::ID& id) const {
  Result<dbgen::ArtworkAsset> row = dbgen::GetArtwork(ctx, db_->Reader(), id.Bytes());
  if (!row) {
    if (Is(row.error(), sqlitedb::kErrNoRows)) return Fail(catalog::kErrNotFound);
    return Fail(Wrap("artwork", row.error()));
  }
  return ToArtwork(*row);
}

Result<std::vector<catalog::ArtworkRef>> Store::ArtworkToAnalyze(const Context& ctx, const id::ID& after,
                                                                 int64_t max) const {
  std::vector<dbgen::ArtworkAsset> rows = TRY_WRAP(
      dbgen::ArtworkToAnalyze(ctx, db_->Reader(), {.after = after.Bytes(), .max_rows = max}), "catalog store: tone: %w");
  std::vector<catalog::ArtworkRef> out;
  out.reserve(rows.size());
  for (const dbgen::ArtworkAsset& r : rows) out.push_back(TRY(ToArtwork(r)));
  return out;
}

Status Store::SetArtworkTone(const Context& ctx, const id::ID& id, std::string_view path,
                             const catalog::ImageTone& tone, Time at) const {
  dbgen::SetArtworkToneParams p{.dominant_color = tone.color,
                                .focus_x = tone.color.empty() ? std::nullopt : std::optional<double>(tone.focus_x),
                                .analyzed_at = UnixMilli(at),
                                .id = id.Bytes(),
                                .remote_path = std::string(path)};
  return db_->WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    if (Status s = dbgen::SetArtworkTone(ctx, tx, p); !s) return Fail(Wrap("tone", s.error()));
    return Ok();
  });
}

Result<std::vector<catalog::LocalWork>> Store::LocalArtworkWorks(const Context& ctx, const id::ID& library) const {
  std::vector<dbgen::LocalArtworkWorksRow> rows =
      TRY_WRAP(dbgen::LocalArtworkWorks(ctx, db_->Reader(), library.Bytes()), "catalog store: local artwork: %w");
  std::vector<catalog::LocalWork> out;
  out.reserve(rows.size());
  for (const dbgen::LocalArtworkWorksRow& r : rows) {
    out.push_back(catalog::LocalWork{.source_id = TRY(id::FromBytes(r.source_id)),
                                     .item_id = TRY(id::FromBytes(r.item_id)),
                                     .root_id = TRY(id::FromBytes(r.root_id)),
                                     .parent_id = r.parent_id ? TRY(id::FromBytes(*r.parent_id)) : id::ID(),
                                     .root = r.root_path,
                                     .kind = r.kind,
                                     .index = r.index_number,
                                     .season_index = r.season_index,
                                     .rel_path = r.rel_path});
  }
  return out;
}

Result<int64_t> Store::ReplaceLocalArtwork(const Context& ctx, const id::ID& library,
                                           const std::vector<catalog::LocalArtwork>& art, Time now) const {
  int64_t changed = 0;
  Status s = db_->WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    using Key = std::tuple<sqlitedb::Bytes, std::string, std::string>;
    std::map<Key, dbgen::LibraryLocalArtworkRow> existing;
    for (dbgen::LibraryLocalArtworkRow& r : TRY(dbgen::LibraryLocalArtwork(ctx, tx, library.Bytes()))) {
      Key k{r.item_id, r.kind, r.source};
      existing.emplace(std::move(k), std::move(r));
    }
    for (const catalog::LocalArtwork& a : art) {
      auto it = existing.find(Key{a.item_id.Bytes(), a.kind, a.source});
      bool same = it != existing.end() && it->second.remote_path == a.path;
      if (it != existing.end()) existing.erase(it);
      if (same) continue;
      TRY(dbgen::UpsertLocalArtwork(ctx, tx,
                                    {.id = id::New().Bytes(),
                                     .item_id = a.item_id.Bytes(),
                                     .kind = a.kind,
                                     .source = a.source,
                                     .remote_path = a.path,
                                     .created_at = UnixMilli(now)}));
      changed++;
    }
    for (const auto& [_, r] : existing) {
      TRY(dbgen::DeleteArtwork(ctx, tx, r.id));
      changed++;
    }
    return Ok();
  });
  if (!s) return Fail(Wrap("local artwork", s.error()));
  return changed;
}

Result<std::string> Store::SourceRoot(const Context& ctx, const id::ID& source) const {
  Result<std::string> root = dbgen::SourceRootPath(ctx, db_->Reader(), source.Bytes());
  if (!root) {
    if (Is(root.error(), sqlitedb::kErrNoRows)) return Fail(catalog::kErrNotFound);
    return Fail(Wrap("source", root.error()));
  }
  return root;
}

}  // namespace quillmere::catalog::sqlstore
