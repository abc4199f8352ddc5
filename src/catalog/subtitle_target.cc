// What the subtitle service needs of a title: the file its saved subtitles belong to and
// the facts a search sends (title, year, external ids, an episode's numbers and series).
#include "catalog/errors.h"
#include "catalog/service.h"

namespace quillmere::catalog {

Result<catalog::SubtitleTarget> Service::SubtitleTarget(const Context& ctx, const identity::Principal& p,
                                                        const id::ID& item,
                                                        const std::optional<id::ID>& version) const {
  catalog::Playable playable = TRY(Playable(ctx, p, item, version));
  if (playable.kind != Kind::kMovie && playable.kind != Kind::kEpisode && playable.kind != Kind::kPersonalVideo)
    return Fail(kErrNotPlayable);
  Item it = TRY(store_->Item(ctx, item));
  // A linked server's title: its file, and so its subtitles, are changed on that server.
  if (OriginsOf(ctx).contains(it.library_id)) return Fail(kErrSharedByLink);
  catalog::SubtitleTarget t{.kind = it.kind, .title = it.title, .year = it.year};
  t.version_file_id = playable.file_id;
  t.playable = std::move(playable);
  if (curate_) t.ids = TRY(curate_->ExternalIDs(ctx, item));
  if (it.kind != Kind::kEpisode) return t;
  t.episode = it.index;
  if (it.parent_id) {
    if (Result<Item> season = store_->Item(ctx, *it.parent_id)) t.season = season->index;
  }
  if (Result<Item> series = store_->Item(ctx, it.root_id); series && series->id != it.id) {
    t.series_title = series->title;
    t.year = series->year;
    if (curate_) t.series_ids = TRY(curate_->ExternalIDs(ctx, series->id));
  }
  return t;
}

}  // namespace quillmere::catalog
