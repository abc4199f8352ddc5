// What a link shares and who sees what it brings: grants under the rights of the link's
// owner, viewers among the household, the libraries received, where a title came from,
// and the two lookups the catalogue makes of federated libraries (origins and twins).
#include <algorithm>
#include <set>

#include "federation/service.h"

namespace quillmere::federation {

namespace {

constexpr size_t kMaxGrants = 2'000;
constexpr size_t kMaxViewers = 200;
constexpr Duration kOriginsLife = std::chrono::seconds(60);
constexpr Duration kStopLimit = std::chrono::seconds(5);

}  // namespace

Result<std::vector<Grant>> Service::Grants(const Context& ctx, const identity::Principal& p, const id::ID& link) {
  TRY(Owned(ctx, p, link));
  return store_->Grants(ctx, link);
}

Status Service::PutGrants(const Context& ctx, const identity::Principal& p, const id::ID& link_id,
                          const std::vector<Grant>& grants) {
  federation::Link link = TRY(Owned(ctx, p, link_id));
  if (grants.size() > kMaxGrants) return Fail(Invalid("too many shares on one link"));
  // The owner's rights count, also when an administrator makes the change; what came from
  // a linked server is never shared on (the owner is seen as acting for the link).
  std::optional<identity::Principal> owner = TRY(o_.accounts->Principal(ctx, link.account_id));
  if (!owner) return Fail(kErrForbidden);
  owner->peer = id::Encode(kLinkPrefix, link.id);
  std::vector<id::ID> shareable = TRY(o_.shareable ? o_.shareable(ctx, *owner) : o_.visible(ctx, *owner));
  auto sees_library = [&](const id::ID& l) { return std::find(shareable.begin(), shareable.end(), l) != shareable.end(); };
  std::set<std::pair<std::string, id::ID>> seen;
  for (const Grant& g : grants) {
    if (!g.level.Valid() || (g.scope != kScopeLibrary && g.scope != kScopeItem))
      return Fail(Invalid("unknown scope or level"));
    if (!seen.emplace(g.scope, g.target).second) return Fail(Invalid("a library or a title is shared twice"));
    if (g.scope == kScopeItem) {
      Result<federation::Place> place = store_->Place(ctx, g.target);
      if (!place && Is(place.error(), kErrNotFound)) return Fail(Invalid("unknown title"));
      if (!place) return Fail(place.error());
      if (place->root_id != g.target || place->federated || !sees_library(place->library_id))
        return Fail(Invalid("a title is not a film or a series the link's owner sees"));
    } else if (!sees_library(g.target)) {
      return Fail(Invalid("a library is not one the link's owner sees"));
    }
  }
  std::vector<Grant> before = TRY(store_->Grants(ctx, link.id));
  TRY(store_->PutGrants(ctx, link.id, grants, NowMs()));
  // Nothing goes on being sent under rights the new shares may have taken away.
  if (Lowered(before, grants)) flight_.Cut(link.id);
  Audit(ctx, p, "federation.grants_changed",
        {{"link", id::Encode(kLinkPrefix, link.id)}, {"count", static_cast<int64_t>(grants.size())}});
  NotifyChanged(link);
  return Ok();
}

Result<std::vector<id::ID>> Service::Viewers(const Context& ctx, const identity::Principal& p, const id::ID& link) {
  TRY(Owned(ctx, p, link));
  return store_->Viewers(ctx, link);
}

Status Service::SetViewers(const Context& ctx, const identity::Principal& p, const id::ID& link_id,
                           const std::vector<id::ID>& accounts) {
  federation::Link link = TRY(Owned(ctx, p, link_id));
  if (accounts.size() > kMaxViewers) return Fail(Invalid("too many accounts"));
  // The owner always sees what the link brings.
  std::vector<id::ID> viewers;
  for (const id::ID& a : accounts)
    if (a != link.account_id) viewers.push_back(a);
  for (const id::ID& a : viewers) {
    std::optional<identity::Principal> found = TRY(o_.accounts->Principal(ctx, a));
    if (!found) return Fail(Invalid("unknown account"));
  }
  TRY(store_->SetViewers(ctx, link.id, viewers));
  Audit(ctx, p, "federation.viewers_changed",
        {{"link", id::Encode(kLinkPrefix, link.id)}, {"count", static_cast<int64_t>(viewers.size())}});
  return Ok();
}

Result<std::vector<ReceivedLibrary>> Service::Received(const Context& ctx, const identity::Principal& p,
                                                       const id::ID& link_id) {
  federation::Link link = TRY(store_->Link(ctx, link_id));
  // Viewers may look too, children included: they need not be allowed to link.
  if (link.account_id != p.account_id && !p.IsAdmin()) {
    std::vector<id::ID> viewers = TRY(store_->Viewers(ctx, link.id));
    if (std::find(viewers.begin(), viewers.end(), p.account_id) == viewers.end()) return Fail(kErrNotFound);
  }
  return store_->ReceivedLibraries(ctx, link.id);
}

Result<bool> Service::Sees(const Context& ctx, const identity::Principal& p, const id::ID& item) {
  Result<federation::Place> place = store_->Place(ctx, item);
  if (!place && Is(place.error(), kErrNotFound)) return false;
  if (!place) return Fail(place.error());
  federation::Place root = *place;
  if (root.root_id != root.item_id) root = TRY(store_->Place(ctx, place->root_id));
  if (!o_.visible) return false;
  std::vector<id::ID> libraries = TRY(o_.visible(ctx, p));
  if (std::find(libraries.begin(), libraries.end(), root.library_id) == libraries.end()) return false;
  // The catalogue's own reading of an age limit: an unknown text is the strictest, never
  // no limit at all.
  std::optional<int64_t> age;
  if (root.age_min) age = *root.age_min;
  return catalog::PassesAge(age, catalog::AgeLimitValue(p.policy.age_limit));
}

Result<TitleSource> Service::ItemSource(const Context& ctx, const identity::Principal& p, const id::ID& item) {
  if (!TRY(Sees(ctx, p, item))) return TitleSource{};
  Result<Remote> remote = store_->RemoteOf(ctx, "item", item);
  if (!remote && Is(remote.error(), kErrNotFound)) return TitleSource{};  // a title of this server
  if (!remote) return Fail(remote.error());
  federation::Link link = TRY(store_->Link(ctx, remote->link_id));
  return TitleSource{.linked = true, .link = std::move(link), .level = Level(remote->level)};
}

void Service::EndSessions(const id::ID& link) {
  std::vector<std::pair<id::ID, id::ID>> ended;  // session, account
  {
    std::lock_guard lock(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (it->second.link == link) {
        ended.emplace_back(it->first, it->second.account);
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (!o_.playback) return;
  for (const auto& [session, account] : ended) {
    auto [ctx, cancel] = WithTimeout(Context(), kStopLimit);
    Result<std::optional<identity::Principal>> p = o_.accounts->Principal(ctx, account);
    if (p && *p) {
      (*p)->peer = id::Encode(kLinkPrefix, link);
      (void)o_.playback->Stop(ctx, **p, session);
    }
    cancel();
  }
}

Result<std::shared_ptr<const std::unordered_map<id::ID, catalog::Origin>>> Service::Origins(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (origins_ && o_.now() - origins_at_ < kOriginsLife) return origins_;
  }
  auto fresh = std::make_shared<const std::unordered_map<id::ID, catalog::Origin>>(TRY(store_->Origins(ctx)));
  std::lock_guard lock(mu_);
  origins_ = fresh;
  origins_at_ = o_.now();
  return fresh;
}

void Service::ForgetOrigins() {
  std::lock_guard lock(mu_);
  origins_.reset();
}

Result<std::vector<catalog::Twin>> Service::Twins(const Context& ctx, const std::vector<id::ID>& libraries) {
  return store_->Twins(ctx, libraries);
}

}  // namespace quillmere::federation
