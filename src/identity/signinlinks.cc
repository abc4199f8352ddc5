// Sign-in links: a signed-in device shows a one-time token as a QR code; another device
// redeems it within two minutes for a session of the same account, and the first device
// sees when and by which device. Links live in memory until one hour after their expiry.
#include "identity/service.h"

namespace quillmere::identity {

namespace {

constexpr Duration kLinkLife = minutes(2);
constexpr Duration kLinkReadable = hours(1);
constexpr size_t kMaxLiveLinks = 4;
constexpr size_t kMaxLinks = 1024;
constexpr size_t kMaxTokenBytes = 256;

void Prune(detail::LinkBook& book, Time now) {
  for (auto it = book.by_id.begin(); it != book.by_id.end();) {
    if (it->second->forget_at < now) {
      book.by_hash.erase(it->second->hash);
      it = book.by_id.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

Result<SignInLink> Service::CreateSignInLink(const Context& ctx, const Principal& p) {
  (void)ctx;
  Time now = Clock();
  std::lock_guard lk(links_.mu);
  Prune(links_, now);
  std::vector<std::shared_ptr<detail::LinkEntry>> live;
  for (const auto& [id, l] : links_.by_id) {
    if (l->account == p.account_id && !l->used && now < l->expires) live.push_back(l);
  }
  std::sort(live.begin(), live.end(), [](const auto& a, const auto& b) {
    return a->created != b->created ? a->created < b->created : a->seq < b->seq;
  });
  // The oldest live links go until three remain, so that the new one is the fourth.
  for (size_t i = 0; live.size() - i >= kMaxLiveLinks; ++i) {
    links_.by_hash.erase(live[i]->hash);
    links_.by_id.erase(live[i]->id);
  }
  if (links_.by_id.size() >= kMaxLinks) return Fail(RateLimited(seconds(60)));
  Secret token = NewSecret(32);
  auto l = std::make_shared<detail::LinkEntry>(detail::LinkEntry{
      .id = id::NewAt(now), .hash = std::string(token.hash.begin(), token.hash.end()), .account = p.account_id,
      .created = now, .seq = links_.next_seq++, .expires = now + kLinkLife, .forget_at = now + kLinkLife + kLinkReadable,
      .quick = p.quick_unlocked});
  links_.by_id[l->id] = l;
  links_.by_hash[l->hash] = l;
  return SignInLink{.id = l->id, .token = token.text, .expires_at = l->expires};
}

Result<SignInLinkStatus> Service::SignInLinkState(const Context& ctx, const Principal& p, const id::ID& link) {
  (void)ctx;
  Time now = Clock();
  std::lock_guard lk(links_.mu);
  Prune(links_, now);
  auto it = links_.by_id.find(link);
  if (it == links_.by_id.end() || it->second->account != p.account_id) return Fail(kErrNotFound);
  const detail::LinkEntry& l = *it->second;
  if (l.used) return SignInLinkStatus{.state = "used", .used_by = l.used_by, .expires_at = l.expires};
  return SignInLinkStatus{.state = now < l.expires ? "pending" : "expired", .expires_at = l.expires};
}

Result<SessionGrant> Service::RedeemSignInLink(const Context& ctx, std::string_view token,
                                               std::string_view device_secret, DeviceInfo device,
                                               const RequestMeta& meta) {
  TRY(ValidateDevice(device));
  std::string key = IPKey(meta.client_ip);
  detail::OnExit release(TRY(BeginAttempt({key})));
  Time now = Clock();
  id::ID account;
  bool quick = false;
  {
    std::lock_guard lk(links_.mu);
    Prune(links_, now);
    auto it = links_.by_hash.end();
    if (token.size() <= kMaxTokenBytes) {
      Bytes digest = HashSecret(token);
      it = links_.by_hash.find(std::string(digest.begin(), digest.end()));
    }
    if (it != links_.by_hash.end()) {
      detail::LinkEntry& l = *it->second;
      if (l.used) return Fail(kErrSignInLinkUsed);
      if (now >= l.expires) return Fail(kErrSignInLinkExpired);
      // Used from now on, even when the session cannot open: the creator sees who tried.
      l.used = true;
      l.used_by = device.name;
      account = l.account;
      quick = l.quick;
    }
  }
  if (account.IsZero()) {
    CountFailure(ctx, "sign_in_link", {key});
    return Fail(kErrSignInLinkExpired);
  }
  return DeviceSession(ctx, quick, device_secret, now, account, device, meta);
}

}  // namespace quillmere::identity
