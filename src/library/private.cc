// Private libraries: each account's own library over its folder in the private spaces, seen
// by its owner alone.
#include "library/library.h"

namespace quillmere::library {

Result<Service::Private> Service::PrivateOf(const Context& ctx, const id::ID& account) {
  Result<Library> l = store_->PrivateLibrary(ctx, account);
  if (!l) {
    if (IsCode(l.error(), "not_found")) return Private{};
    return Fail(l.error());
  }
  Private out{.library = std::move(*l)};
  if (!out.library.sources.empty()) {
    out.source = out.library.sources.front();
    out.found = true;
  }
  return out;
}

Result<std::pair<Library, Source>> Service::EnsurePrivate(const Context& ctx, const id::ID& account,
                                                          const std::string& folder) {
  Private existing = TRY(PrivateOf(ctx, account));
  if (existing.found) return std::make_pair(std::move(existing.library), std::move(existing.source));
  Time now = Clock();
  Library l{.id = id::New(), .name = "private:" + account.String(), .kind = std::string(kKindPrivate), .created_at = now};
  Source s{.id = id::New(),
           .library_id = l.id,
           .root = folder,
           .state = std::string(storage::kStateOnline),
           .state_since = now,
           .last_seen_online = now};
  TRY(store_->Atomic(ctx, [&](Store& tx) -> Status {
    TRY(tx.CreatePrivateLibrary(ctx, l, account));
    return tx.CreateSource(ctx, s, now);
  }));
  return std::make_pair(std::move(l), std::move(s));
}

void Service::ScanPrivate(const Context& ctx, const Source& s) { (void)RequestOneScan(ctx, false, false, s); }

Status Service::DeletePrivate(const Context& ctx, const id::ID& account) {
  Private p = TRY(PrivateOf(ctx, account));
  if (!p.found) return Ok();
  TRY(store_->DeleteLibrary(ctx, p.library.id));
  CatalogChanged(p.library.id);
  return Ok();
}

Result<std::vector<id::ID>> Service::VisibleIDs(const Context& ctx, const identity::Principal& p) {
  std::vector<Library> shared = TRY(List(ctx, p));
  std::vector<id::ID> out;
  for (const Library& l : shared) out.push_back(l.id);
  Result<Library> mine = store_->PrivateLibrary(ctx, p.account_id);
  if (mine) {
    out.push_back(mine->id);
  } else if (!IsCode(mine.error(), "not_found")) {
    return Fail(mine.error());
  }
  if (!p.peer.empty()) return out;
  std::vector<id::ID> received = TRY(store_->FederatedVisible(ctx, p.account_id));
  out.insert(out.end(), received.begin(), received.end());
  return out;
}

}  // namespace quillmere::library
