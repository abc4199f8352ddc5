// Private libraries: each account's own library over its folder in the private spaces, seen
// by its owner alone.
#include "library/library.h"

namespace quillmere::library {

// Creates, scans and deletes an account's private library. EnsurePrivate first looks for an
// existing one and returns it as stored; otherwise it builds a library and its source in memory,
// tied by library_id and marked online without a probe, and returns them once saved.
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
  // Both rows go through tx, so they belong to one write transaction, the library before the
  // source that refers to it.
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
  // Reached only after a successful delete, since TRY returns early on an error.
  CatalogChanged(p.library.id);
  return Ok();
}

}  // namespace quillmere::library
