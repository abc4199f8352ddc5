// Catalogue sync: the reading side of sharing. Each link's catalogue is read page by page
// from the linked server (the whole read skipped while its tag holds), each page written
// into the federated libraries, and the outcome recorded on the link. A background pass
// syncs every active link every 15 minutes and brings back links the other server knows
// again; linking, a change notice and the owner's request sync at once.
#include <algorithm>

#include "base/url.h"
#include "federation/peer.h"
#include "federation/service.h"

namespace quillmere::federation {

namespace {

constexpr Duration kFirstPass = std::chrono::seconds(60);
constexpr Duration kPassEvery = std::chrono::minutes(15);
constexpr Duration kSyncLimit = std::chrono::minutes(30);
constexpr Duration kSyncNowLimit = std::chrono::minutes(31);
constexpr Duration kReviveRead = std::chrono::seconds(60);
constexpr Duration kReviveEvery = std::chrono::hours(1);
constexpr int64_t kMaxPages = 1000;
constexpr size_t kMaxPageItems = 2000;
constexpr size_t kMaxPageLibraries = 200;
constexpr size_t kMaxItems = 300'000;
constexpr std::string_view kCatalogPath = "/api/v1/federation/peer/catalog";

// What a failed sync records: a federation error's code, any other error's message.
std::string SyncErrorText(const Error& err) {
  if (const auto* d = As<DomainError>(err); d != nullptr && d->TypeName() == kErrorType)
    return std::string(d->ErrorCode());
  return err.Message();
}

}  // namespace

void Service::SetImported(std::function<void()> f) {
  std::lock_guard lock(mu_);
  imported_ = std::move(f);
}

Result<std::string> Service::ReadPage(const Context& ctx, const Link& link, int64_t n, std::string_view page_tag,
                                      std::string_view held, Catalog& out) {
  std::string path = std::string(kCatalogPath) + "?page=" + std::to_string(n);
  if (n > 0) path += "&tag=" + QueryEscape(page_tag);
  nlohmann::json j;
  std::string tag = TRY(Read(ctx, link, path, held, &j));
  if (tag.empty() && n == 0) return tag;  // unchanged
  out = TRY(CatalogFromJSON(j));
  return tag;
}

void Service::KeepPeerName(const Context& ctx, std::string_view received, const Link& link) {
  const std::string name = Clip(received, kMaxServerName);
  if (name.empty() || name == link.peer_name) return;
  if (Status st = store_->SetPeerName(ctx, link.id, name); !st) {
    log_.Info(ctx, "federation: new name not kept", logging::String("peer", federation::Fingerprint(link.peer_key)),
              logging::Err(st.error()));
  }
}

Status Service::ImportPages(const Context& ctx, const std::string& tag, const Link& link, Catalog page) {
  const int64_t pages = std::max<int64_t>(page.pages, 1);
  if (pages > kMaxPages) return Fail(kErrPeerRefused);
  ImportState state;
  size_t total = 0;
  for (int64_t i = 0;; ++i) {
    total += page.items.size();
    if (page.items.size() > kMaxPageItems || page.libraries.size() > kMaxPageLibraries || total > kMaxItems)
      return Fail(kErrPeerRefused);
    const bool last = i + 1 == pages;
    TRY(store_->ImportPage(ctx, link, page, NowMs(), state, last));
    KeepPreviews(ctx, link, page);
    if (last) return Ok();
    Catalog next;
    TRY(ReadPage(ctx, link, i + 1, tag, "", next));
    if (next.page != i + 1 || next.pages != pages) return Fail(kErrCatalogChanged);
    page = std::move(next);
  }
}

Status Service::Sync(const Context& ctx, const Link& link) {
  if (link.state != kStateActive) return Fail(kErrLinkSuspended);
  auto [c, cancel] = WithTimeout(ctx, kSyncLimit);
  std::string held;
  {
    std::lock_guard lock(mu_);
    if (auto it = etags_.find(link.id); it != etags_.end()) held = it->second;
  }
  Status st = [&]() -> Status {
    Catalog page;
    std::string tag = TRY(ReadPage(c, link, 0, "", held, page));
    if (tag.empty()) return Ok();  // the linked server's catalogue has not changed
    KeepPeerName(c, page.name, link);
    Status imported = ImportPages(c, tag, link, std::move(page));
    if (!imported && Is(imported.error(), kErrCatalogChanged)) {
      // Changed while being read: once more from the first page.
      Catalog again;
      Result<std::string> fresh = ReadPage(c, link, 0, "", "", again);
      if (fresh && !fresh->empty()) {
        tag = *fresh;
        imported = ImportPages(c, tag, link, std::move(again));
      } else if (!fresh) {
        imported = Fail(fresh.error());
      }
    }
    std::function<void()> after;
    {
      std::lock_guard lock(mu_);
      // A read that failed forgets the tag too: what it dropped must not hide behind it.
      if (imported) {
        etags_[link.id] = tag;
      } else {
        etags_.erase(link.id);
      }
      after = imported_;
    }
    ForgetOrigins();
    if (after) after();
    return imported;
  }();
  cancel();

  std::string text;
  if (!st) {
    text = SyncErrorText(st.error());
    log_.Info(ctx, "federation: shares not read", logging::String("peer", federation::Fingerprint(link.peer_key)),
              logging::String("error", text));
  }
  // Recorded even when the sync ran out of time.
  Status recorded = store_->SetSync(WithoutCancel(ctx), link.id, NowMs(), text);
  if (!st) return st;
  return recorded;
}

bool Service::Claim(const Context& ctx, const id::ID& link, bool wait) {
  std::unique_lock lock(mu_);
  while (syncing_.contains(link)) {
    if (!wait || ctx.Done()) return false;
    sync_done_.wait_for(lock, std::chrono::milliseconds(50));
  }
  syncing_.insert(link);
  return true;
}

void Service::Release(const id::ID& link) {
  {
    std::lock_guard lock(mu_);
    syncing_.erase(link);
  }
  sync_done_.notify_all();
}

void Service::SyncNow(const Context& ctx, const id::ID& link) {
  if (!Claim(ctx, link, false)) return;
  struct Done {
    Service* s;
    id::ID link;
    ~Done() { s->Release(link); }
  } done{this, link};
  auto [c, cancel] = WithTimeout(ctx, kSyncNowLimit);
  Result<federation::Link> l = store_->Link(c, link);
  if (l) (void)Sync(c, *l);
  cancel();
}

void Service::StartSync(const id::ID& link) {
  Go("federation sync", [self = shared_from_this(), link](const Context& ctx) { self->SyncNow(ctx, link); });
}

Result<federation::Link> Service::SyncLink(const Context& ctx, const identity::Principal& p, const id::ID& link) {
  federation::Link l = TRY(Owned(ctx, p, link));
  if (l.state == kStateRevokedByPeer && !ReviveNow(ctx, l)) return Fail(kErrPeerUnknown);
  // One sync of a link at a time: a sync started in the background finishes first, so
  // that neither removes on its last page what the other has just written.
  if (!Claim(ctx, link, true)) return Fail(ctx.Err());
  Status st = Sync(ctx, l);
  Release(link);
  TRY(st);
  return store_->Link(ctx, link);
}

bool Service::ReviveNow(const Context& ctx, federation::Link& link) {
  auto [c, cancel] = WithTimeout(ctx, kReviveRead);
  Catalog page;
  Result<std::string> read = ReadPage(c, link, 0, "", "", page);
  cancel();
  if (!read) return false;
  federation::Link active = link;
  active.state = std::string(kStateActive);
  if (!store_->UpdateLink(ctx, active, NowMs())) return false;
  link = active;
  log_.Info(ctx, "federation: the other server knows the link again",
            logging::String("peer", federation::Fingerprint(link.peer_key)));
  ForgetOrigins();
  WakeTunnels();
  return true;
}

void Service::Revive(const Context& ctx, federation::Link link) {
  {
    std::lock_guard lock(mu_);
    const Time now = o_.now();
    if (auto it = revived_.find(link.id); it != revived_.end() && now - it->second < kReviveEvery) return;
    revived_[link.id] = now;
  }
  if (!ReviveNow(ctx, link)) return;
  StartSync(link.id);
}

void Service::Run(const Context& ctx) {
  Go("federation rights", [self = shared_from_this()](const Context& c) { self->WatchRights(c); });
  // Copies that a stop of the server cut stay failed; their staging folders stay on disk.
  if (Result<int64_t> n = store_->InterruptCopies(ctx, NowMs()); !n) {
    log_.Warn(ctx, "federation: interrupted copies not closed", logging::Err(n.error()));
  }
  if (!o_.sleep(ctx, kFirstPass)) return;
  while (true) {
    if (Result<std::vector<federation::Link>> links = store_->Links(ctx, std::nullopt)) {
      for (const federation::Link& l : *links) {
        if (ctx.Done()) break;
        if (l.state == kStateActive) {
          SyncNow(ctx, l.id);
        } else if (l.state == kStateRevokedByPeer) {
          Revive(ctx, l);
        }
      }
    }
    if (!o_.sleep(ctx, kPassEvery)) return;
  }
}

}  // namespace quillmere::federation
