// Review and curation: the review list, matching and dismissing by hand, the provider search,
// the choice of the provider's images and the administrator's block of the detail page.
#include <algorithm>

#include "base/strings.h"
#include "base/url.h"
#include "catalog/detail.h"
#include "catalog/errors.h"
#include "catalog/service.h"

namespace quillmere::catalog {

namespace {

// The provider every curation operation asks.
constexpr std::string_view kTMDB = "provider:tmdb";

// Albums and personal videos stand at the top as well, but they are not matched with the provider
// and so do not pass.
bool TopWork(const Item& item) {
  return !item.parent_id && (item.kind == Kind::kMovie || item.kind == Kind::kSeries);
}

bool ArtworkKind(std::string_view kind) { return kind == "poster" || kind == "backdrop" || kind == "logo"; }

// Everything but a series maps to the movie kind. That holds because the callers take their item
// from IdentifiedWork, which lets only films and series through.
std::string_view ProviderKind(Kind kind) { return kind == Kind::kSeries ? metadata::kSeries : metadata::kMovie; }

}  // namespace

nlohmann::ordered_json ToJSON(const ReviewEntry& e) {
  nlohmann::ordered_json candidates = nlohmann::ordered_json::array();
  for (const Candidate& c : e.candidates) candidates.push_back(ToJSON(c));
  return {{"item", ToJSON(e.item)}, {"candidates", std::move(candidates)}};
}

nlohmann::ordered_json ToJSON(const ProviderMatch& m) {
  nlohmann::ordered_json j{{"provider", m.provider}, {"external_id", m.external_id}, {"title", m.title}};
  if (!m.original_title.empty()) j["original_title"] = m.original_title;
  // The year is present even when unknown, as null, while the empty texts around it are left out.
  j["year"] = m.year ? nlohmann::ordered_json(*m.year) : nlohmann::ordered_json(nullptr);
  if (!m.overview.empty()) j["overview"] = m.overview;
  if (!m.poster_url.empty()) j["poster_url"] = m.poster_url;
  j["score"] = m.score;
  return j;
}

nlohmann::ordered_json ToJSON(const ImageChoice& c) {
  nlohmann::ordered_json j{{"kind", c.kind}, {"path", c.path}, {"url", c.url}};
  if (!c.language.empty()) j["language"] = c.language;
  if (c.width != 0) j["width"] = c.width;
  if (c.height != 0) j["height"] = c.height;
  j["selected"] = c.selected;
  j["locked"] = c.locked;
  return j;
}

nlohmann::ordered_json ToJSON(const AdminDetail& a) {
  // Starting from an explicit object makes an item without ids give {} rather than null.
  nlohmann::ordered_json ids = nlohmann::ordered_json::object();
  for (const auto& [provider, id] : a.external_ids) ids[provider] = id;
  return {{"match_state", a.match_state}, {"manual_fields", a.manual_fields}, {"external_ids", std::move(ids)}};
}

// A provider that failed: the caller's own end passes as it is, anything else is the
// provider's unavailability (the cause goes to the log, never to the client).
static quillmere::Error ProviderError(const logging::Logger& log, const Context& ctx, const quillmere::Error& err) {
  if (Is(err, kCanceled) || Is(err, kDeadlineExceeded)) return err;
  log.Warn(ctx, "catalog: metadata provider failed", logging::Err(err));
  return kErrProviderUnavailable;
}

Result<std::vector<ReviewEntry>> Service::Review(const Context& ctx, const identity::Principal& p) const {
  if (!p.IsAdmin()) return Fail(kErrForbidden);
  // A missing review module means an empty list here, not the disabled error that the changing
  // operations return.
  if (!review_) return std::vector<ReviewEntry>{};
  std::vector<Item> pending = TRY(review_->PendingReview(ctx, kReviewLimit));
  std::vector<id::ID> visible = TRY(visible_(ctx, p));
  // The filter runs after the limit, so the list may be shorter than kReviewLimit. It must also
  // run before Summaries, because the loop below pairs summaries and items by position.
  std::erase_if(pending, [&](const Item& i) { return std::ranges::find(visible, i.library_id) == visible.end(); });
  std::vector<Summary> summaries = TRY(Summaries(ctx, pending, p));
  std::vector<ReviewEntry> out;
  out.reserve(summaries.size());
  // Summaries returns one entry for each item in the same order, so index i means the same work in
  // both lists. Each entry costs one query for its candidates.
  for (size_t i = 0; i < summaries.size() && i < pending.size(); i++) {
    std::vector<Candidate> candidates = TRY(review_->Candidates(ctx, pending[i].id));
    out.push_back({.item = std::move(summaries[i]), .candidates = std::move(candidates)});
  }
  return out;
}

Result<Detail> Service::Choose(const Context& ctx, const identity::Principal& p, const id::ID& id,
                               std::string_view provider, std::string_view external_id) const {
  if (!p.IsAdmin()) return Fail(kErrForbidden);
  Item item = TRY(AdminItem(ctx, p, id));
  // Checked before choose_, so a season, an episode or an album is refused without the matching
  // being started.
  if (!TopWork(item)) return Fail(NewError("validation_failed", 422, "only films and series are matched"));
  if (!choose_) return Fail(kErrModuleDisabled);
  TRY(choose_(ctx, item.id, Name(item.kind), provider, external_id));
  Changed(ctx, item.id);
  return Get(ctx, p, item.id);
}

Result<Detail> Service::Dismiss(const Context& ctx, const identity::Principal& p, const id::ID& id) const {
  if (!p.IsAdmin()) return Fail(kErrForbidden);
  if (!curate_) return Fail(kErrModuleDisabled);
  Item item = TRY(AdminItem(ctx, p, id));
  // The result tells whether the item was in review at all. When it was not, the call ends with
  // its own error and Changed is not run.
  bool changed = TRY(curate_->DismissReview(ctx, item.id, now_()));
  if (!changed) return Fail(kErrNotInReview);
  Changed(ctx, item.id);
  return Get(ctx, p, item.id);
}

Result<std::vector<ProviderMatch>> Service::SearchProvider(const Context& ctx, const identity::Principal& p,
                                                           std::string_view kind, std::string_view query,
                                                           int64_t year) const {
  if (!p.IsAdmin()) return Fail(kErrForbidden);
  std::string_view q = strings::TrimSpace(query);
  // Counted in characters after trimming, not in bytes: a query of spaces only has 0 and is
  // refused, and 200 accented letters still pass.
  size_t chars = strings::RuneCount(q);
  if (chars < 1 || chars > 200) return Fail(NewError("validation_failed", 422, "q: 1 to 200 characters"));
  if (kind != metadata::kMovie && kind != metadata::kSeries)
    return Fail(NewError("validation_failed", 422, "kind: movie or series"));
  // The shared pointer keeps the provider alive for the whole search, and is empty when there is
  // none under that name.
  std::shared_ptr<const metadata::Provider> provider = Source(kTMDB);
  if (!provider) return Fail(kErrModuleDisabled);
  Result<std::vector<metadata::Candidate>> hits = provider->Search(ctx, kind, q, static_cast<int>(year));
  if (!hits) return Fail(ProviderError(log_, ctx, hits.error()));
  // Not the Rank of versions: this one takes the query, the year and the hits, and returns the
  // hits in order with a parallel list of scores. The hits are moved in, so only ranked may be
  // used afterwards.
  auto [ranked, scores] = Rank(q, year, std::move(*hits));
  std::string name = provider->Name();
  std::vector<ProviderMatch> out;
  out.reserve(ranked.size());
  // The fields are moved out of each candidate, which is then spent. A year of 0 or less becomes
  // no year, and a candidate beyond the end of the scores gets 0.
  for (size_t i = 0; i < ranked.size(); i++) {
    metadata::Candidate& c = ranked[i];
    out.push_back({.provider = name,
                   .external_id = std::move(c.id),
                   .title = std::move(c.title),
                   .original_title = std::move(c.original_title),
                   .year = c.year > 0 ? std::optional<int64_t>(c.year) : std::nullopt,
                   .overview = std::move(c.overview),
                   .poster_url = ProviderImageURL(name, c.poster_path),
                   .score = i < scores.size() ? scores[i] : 0});
  }
  return out;
}

// The common gate of the image operations: it lets only an administrator through, and only for a
// film or series that already has an id at the provider. It returns the provider, that id and the
// item together, so that callers need not look them up again.
Result<Service::Identified> Service::IdentifiedWork(const Context& ctx, const identity::Principal& p,
                                                    const id::ID& id) const {
  if (!p.IsAdmin()) return Fail(kErrForbidden);
  Item item = TRY(AdminItem(ctx, p, id));
  if (!TopWork(item)) return Fail(NewError("validation_failed", 422, "only films and series have images to choose"));
  std::shared_ptr<const metadata::Provider> provider = Source(kTMDB);
  if (!provider || !curate_) return Fail(kErrModuleDisabled);
  std::map<std::string, std::string> ids = TRY(curate_->ExternalIDs(ctx, item.id));
  auto at = ids.find(provider->Name());
  // An empty id counts as none, since the provider could not be asked for images with it.
  if (at == ids.end() || at->second.empty()) return Fail(kErrNotIdentified);
  return Identified{.provider = std::move(provider), .external_id = at->second, .item = std::move(item)};
}

Result<std::vector<ImageChoice>> Service::ItemImages(const Context& ctx, const identity::Principal& p,
                                                     const id::ID& id) const {
  Identified w = TRY(IdentifiedWork(ctx, p, id));
  Result<std::vector<metadata::Image>> images = w.provider->Images(ctx, ProviderKind(w.item.kind), w.external_id);
  if (!images) return Fail(ProviderError(log_, ctx, images.error()));
  std::unordered_map<id::ID, std::vector<ArtworkRef>> art = TRY(store_->Artwork(ctx, {w.item.id}));
  // The index operator adds an empty list when the item has no artwork, so the reference is valid
  // either way. It points into art, which must outlive the loop.
  const std::vector<ArtworkRef>& own = art[w.item.id];
  std::string name = w.provider->Name();
  std::vector<ImageChoice> out;
  out.reserve(images->size());
  for (const metadata::Image& img : *images) {
    ImageChoice c{.kind = img.kind,
                  .path = img.path,
                  .url = ProviderImageURL(name, img.path),
                  .language = img.language,
                  .width = img.width,
                  .height = img.height};
    // An image without a URL keeps it empty; adding the parameter would turn it into a text that
    // is not a URL.
    if (!c.url.empty()) c.url += "&kind=" + QueryEscape(img.kind);
    for (const ArtworkRef& a : own) {
      // Kind and path must both match, so a picture offered as poster and as backdrop is selected
      // only under the kind it is used for. One locked match is enough to show it as locked.
      if (a.kind == img.kind && a.path == img.path) {
        c.selected = true;
        c.locked = c.locked || a.locked;
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

Result<Detail> Service::ChooseArtwork(const Context& ctx, const identity::Principal& p, const id::ID& id,
                                      std::string_view kind, std::string_view path) const {
  // An unknown kind is refused first, before the item is looked up and the provider asked.
  if (!ArtworkKind(kind)) return Fail(kErrArtworkKind);
  Identified w = TRY(IdentifiedWork(ctx, p, id));
  Result<std::vector<metadata::Image>> images = w.provider->Images(ctx, ProviderKind(w.item.kind), w.external_id);
  if (!images) return Fail(ProviderError(log_, ctx, images.error()));
  // The path is looked up in the provider's own list rather than stored as received. A path
  // outside that list is refused, and what is stored is the provider's full image record, not just
  // the client's text.
  auto chosen = std::ranges::find_if(*images, [&](const metadata::Image& i) { return i.kind == kind && i.path == path; });
  if (chosen == images->end()) return Fail(kErrNotProviderImage);
  TRY(curate_->SetArtworkChoice(ctx, w.item.id, kind, std::string(metadata::kSourcePrefix) + w.provider->Name(),
                                *chosen, now_()));
  Changed(ctx, w.item.id);
  return Get(ctx, p, w.item.id);
}

Result<Detail> Service::ResetArtwork(const Context& ctx, const identity::Principal& p, const id::ID& id,
                                     std::string_view kind) const {
  if (!ArtworkKind(kind)) return Fail(kErrArtworkKind);
  Identified w = TRY(IdentifiedWork(ctx, p, id));
  // The lock goes first, so that the new match below no longer finds the artwork held by it.
  TRY(curate_->UnlockArtwork(ctx, w.item.id, kind));
  if (choose_) {
    // Matches the work again with the id it already has, so its identity does not change. Without
    // a matching module only the lock is removed.
    Status st = choose_(ctx, w.item.id, Name(w.item.kind), w.provider->Name(), w.external_id);
    if (!st) return Fail(ProviderError(log_, ctx, st.error()));
  }
  Changed(ctx, w.item.id);
  return Get(ctx, p, w.item.id);
}

Result<AdminDetail> Service::AdminDetailOf(const Context& ctx, const Item& item) const {
  AdminDetail a{.match_state = std::string(Name(item.match_state))};
  // Without the curation store only the match state is known; the locked fields and the ids stay
  // empty rather than failing the detail page.
  if (!curate_) return a;
  std::vector<std::string> fields = TRY(curate_->ManualFields(ctx, item.id));
  for (const std::string& f : fields) a.manual_fields.push_back(CorrectionKey(f));
  // Sorted after the translation, since "age_rating" may fall elsewhere than the stored name it
  // replaces.
  std::ranges::sort(a.manual_fields);
  a.external_ids = TRY(curate_->ExternalIDs(ctx, item.id));
  return a;
}

}  // namespace quillmere::catalog
