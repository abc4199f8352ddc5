// Sagas: the list of sagas with works the caller sees, a saga's page with every part the
// provider lists (asked once, then at most every 30 days), and their images.
#include "catalog/people.h"
#include "catalog/service.h"

namespace quillmere::catalog {

// Refreshes the stored parts when a question is due. It reports nothing: on a failure the page
// goes on with the parts already stored.
void Service::AskSaga(const Context& ctx, const Collection& saga) const {
  Result<catalog::SagaInfo> info = store_->SagaInfo(ctx, saga.id);
  const std::string key = "saga:" + saga.id.String();
  if (!info || info->external_id.empty() || !MayAsk(key, info->parts_at)) return;
  std::shared_ptr<const metadata::Provider> provider = Source(saga.source);
  // The cast of a null pointer is null too, so a missing provider and one without sagas both end
  // at the next check.
  const auto* sagas = dynamic_cast<const metadata::SagaSource*>(provider.get());
  if (!sagas) return;
  // The page waits for this call, hence the bound. The store writes below use ctx, so an expired
  // question does not cancel them.
  auto [asking, release] = WithTimeout(ctx, std::chrono::seconds(5));
  Result<std::vector<metadata::SagaPart>> parts = sagas->Saga(asking, info->external_id);
  release();
  if (!parts) {
    // An unknown saga counts as an answer: it is stored with no part and the time of asking. Any
    // other error leaves the store untouched and is only noted in memory under the key.
    if (Is(parts.error(), metadata::kErrNotFound)) {
      (void)store_->SetSagaParts(ctx, saga.id, std::nullopt, now_());
    } else {
      NoteFailed(key);
    }
    return;
  }
  (void)store_->SetSagaParts(ctx, saga.id, *parts, now_());
}

Result<Collection> Service::VisibleCollectionOf(const Context& ctx, const identity::Principal& p,
                                                const id::ID& saga) const {
  Query q = TRY(ScopeOrNotFound(ctx, p));
  return store_->VisibleCollection(ctx, saga, q);
}

Result<std::vector<CollectionView>> Service::Collections(const Context& ctx, const identity::Principal& p,
                                                         Query q) const {
  // Only the libraries asked narrow the sagas.
  Query scoped = TRY(Scoped(ctx, p, Query{.libraries = std::move(q.libraries)}));
  std::vector<CollectionView> out;
  // A caller who sees none of the libraries gets an empty list here, where a saga's page would
  // answer kErrNotFound.
  if (scoped.libraries.empty()) return out;
  for (const Collection& c : TRY(store_->Collections(ctx, scoped))) out.push_back(ViewOf(c));
  return out;
}

Result<CollectionView> Service::GetCollection(const Context& ctx, const identity::Principal& p,
                                              const id::ID& saga) const {
  Query q = TRY(ScopeOrNotFound(ctx, p));
  Collection c = TRY(store_->VisibleCollection(ctx, saga, q));
  // The order matters: after the visibility check, so that a saga the caller cannot see causes no
  // provider question, and before SagaParts, so that the page shows parts just fetched.
  AskSaga(ctx, c);
  std::vector<SagaPart> parts = TRY(store_->SagaParts(ctx, saga, q));
  CollectionView v = ViewOf(c);
  for (const SagaPart& part : parts) {
    SagaPartView pv{.title = part.title, .poster_url = PartPosterURL(part.external_id, part.poster_path, saga)};
    if (part.year > 0) pv.year = part.year;
    // Only a part held as a visible film gets an item id; the others are still listed, by title
    // and poster.
    if (part.item_id) pv.item_id = id::Encode(kItemPrefix, *part.item_id);
    v.parts.push_back(std::move(pv));
  }
  return v;
}

Result<Image> Service::CollectionArtwork(const Context& ctx, const identity::Principal& p, const ArtworkCache* cache,
                                         const id::ID& saga, std::string_view kind, int width) const {
  // Visibility comes before the cache and the kind, so a hidden saga is refused before any image
  // is looked for.
  Collection c = TRY(VisibleCollectionOf(ctx, p, saga));
  if (!cache) return Fail(kErrNotFound);
  if (kind == "poster") return cache->Remote(ctx, c.source, c.poster_path, "poster", width);
  if (kind == "backdrop") return cache->Remote(ctx, c.source, c.backdrop_path, "backdrop", width);
  return Fail(kErrNotFound);
}

Result<Image> Service::SagaPartPoster(const Context& ctx, const identity::Principal& p, const ArtworkCache* cache,
                                      const id::ID& saga, std::string_view part, int width) const {
  Query q = TRY(ScopeOrNotFound(ctx, p));
  Collection c = TRY(store_->VisibleCollection(ctx, saga, q));
  std::vector<SagaPart> parts = TRY(store_->SagaParts(ctx, saga, q));
  // The caller names a part by its external id and the image path comes from the stored row, so
  // only posters of this saga's stored parts can be asked for.
  for (const SagaPart& sp : parts) {
    if (sp.external_id != part) continue;
    if (!cache) return Fail(kErrNotFound);
    return cache->Remote(ctx, c.source, sp.poster_path, "poster", width);
  }
  return Fail(kErrNotFound);
}

}  // namespace quillmere::catalog
