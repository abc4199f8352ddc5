// Device pairing: a television shows a short code, a person signed in elsewhere approves
// it, and the television, polling with its secret token, receives a session of that
// person's account. Pending pairings live in memory for 10 minutes.
#include "identity/service.h"

#include "base/random.h"
#include "base/strings.h"

namespace quillmere::identity {

namespace {

// Leaves out I, L, O, 0 and 1, which are easily misread. Changing its length breaks the arithmetic
// in NewPairingCode, which the assertion there guards.
constexpr std::string_view kPairingAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
constexpr Duration kPairingLife = minutes(10);
constexpr int kMaxPerAddress = 8;
constexpr size_t kMaxPairings = 1024;
// Half of kMaxPairings: remote devices alone can't fill the book, and 512 places stay for the home
// network.
constexpr int kMaxRemote = 512;

// The caller holds the book's mutex. The poll entry goes first, because its key is read through
// the code entry, and both maps must lose the pairing together.
void Prune(detail::PairingBook& book, Time now) {
  for (auto it = book.by_code.begin(); it != book.by_code.end();) {
    if (it->second->expires < now) {
      book.by_poll.erase(it->second->poll_hash);
      it = book.by_code.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

// "ABCDEFGH" becomes "ABCD-EFGH"; text of another length is returned unchanged.
std::string FormatPairingCode(std::string_view code) {
  if (code.size() != 8) return std::string(code);
  return std::string(code.substr(0, 4)) + "-" + std::string(code.substr(4));
}

// Undoes what display and typing add: "abcd-ef gh" becomes "ABCDEFGH". Other characters stay, and
// such a code simply finds nothing.
std::string NormalizePairingCode(std::string_view code) {
  std::string out;
  for (char c : strings::ToUpper(code)) {
    if (c != '-' && c != ' ') out.push_back(c);
  }
  return out;
}

std::string NewPairingCode() {
  static_assert(kPairingAlphabet.size() == 31);
  std::string code;
  while (code.size() < 8) {
    std::array<uint8_t, 16> b;
    MustRandomBytes(b, "identity: crypto/rand: ");
    for (uint8_t x : b) {
      // Without the cut, bytes 248 to 255 would give the first eight letters a ninth chance each.
      // If rejections leave the code short, the outer loop draws 16 more bytes.
      if (x >= 248 || code.size() == 8) continue;  // 248 = 8 × 31: no character drawn more often
      code.push_back(kPairingAlphabet[x % 31]);
    }
  }
  return code;
}

Result<PairingStart> Service::StartPairing(const Context& ctx, DeviceInfo device, const RequestMeta& meta) {
  (void)ctx;
  TRY(ValidateDevice(device));
  std::string key = IPKey(meta.client_ip);
  // Only asks whether the address is held back; starting a pairing opens no attempt and counts no
  // failure.
  if (Duration wait = throttle_->Allow({key}); wait > Duration::zero()) return Fail(RateLimited(wait));
  Time now = Clock();
  // Held from the pruning to the insertion, so that concurrent starts can't pass the limits
  // together.
  std::lock_guard lk(pairings_.mu);
  Prune(pairings_, now);
  bool remote = meta.network != kNetworkLocal;
  int same = 0, remotes = 0;
  for (const auto& [code, p] : pairings_.by_code) {
    same += p->address == key;
    remotes += p->remote;
  }
  // An address with seven pending pairings gets its eighth; the next is refused until one expires
  // or is collected.
  if (same >= kMaxPerAddress || pairings_.by_code.size() >= kMaxPairings || (remote && remotes >= kMaxRemote)) {
    return Fail(RateLimited(seconds(60)));
  }
  std::string code;
  // A repeated code would overwrite another device's entry in by_code.
  do code = NewPairingCode();
  while (pairings_.by_code.contains(code));
  Secret poll = NewSecret(32);
  // Both maps point to this one object, so an approval found by code is seen by the device polling
  // with its token.
  auto p = std::make_shared<detail::PendingPairing>(detail::PendingPairing{
      .code = code, .poll_hash = std::string(poll.hash.begin(), poll.hash.end()), .device = std::move(device),
      .address = key, .remote = remote, .expires = now + kPairingLife});
  pairings_.by_code[code] = p;
  pairings_.by_poll[p->poll_hash] = p;
  return PairingStart{.code = code, .poll_token = poll.text, .expires_at = p->expires};
}

Result<DeviceInfo> Service::ApprovePairing(const Context& ctx, std::string_view code, const Principal& p,
                                           const RequestMeta& meta) {
  std::string account_key = "pairing:" + p.account_id.String();
  const std::vector<std::string> keys = {account_key, IPKey(meta.client_ip)};
  detail::OnExit release(TRY(BeginAttempt(keys)));
  Time now = Clock();
  {
    std::lock_guard lk(pairings_.mu);
    Prune(pairings_, now);
    auto it = pairings_.by_code.find(NormalizePairingCode(code));
    // A zero account id means not yet approved. A second approval can't replace the first: it ends
    // below like an unknown code, counted as a failure.
    if (it != pairings_.by_code.end() && it->second->approved.IsZero()) {
      it->second->approved = p.account_id;
      // Remembers how the approver's session was opened, for DeviceSession to pass on.
      it->second->quick = p.quick_unlocked;
      // Clears the account's count only; the address keeps its own.
      throttle_->Succeed({account_key});
      return it->second->device;
    }
  }
  CountFailure(ctx, "pairing", keys);
  return Fail(kErrNotFound);
}

Result<PairingPoll> Service::PollPairing(const Context& ctx, std::string_view poll_token,
                                         std::string_view device_secret, const RequestMeta& meta) {
  Time now = Clock();
  Bytes digest = HashSecret(poll_token);
  detail::PendingPairing found;
  {
    std::lock_guard lk(pairings_.mu);
    Prune(pairings_, now);
    auto it = pairings_.by_poll.find(std::string(digest.begin(), digest.end()));
    if (it == pairings_.by_poll.end()) return Fail(kErrNotFound);
    // Waiting changes nothing, so the device may poll again with the same token.
    if (it->second->approved.IsZero()) return PairingPoll{.pending = true};
    // A poll token serves once.
    found = *it->second;
    // Works from the copy, which outlives both entries and the lock. The pairing is spent even if
    // DeviceSession then fails: the device has to start again.
    pairings_.by_code.erase(found.code);
    pairings_.by_poll.erase(it);
  }
  SessionGrant grant = TRY(DeviceSession(ctx, found.quick, device_secret, now, found.approved, found.device, meta));
  return PairingPoll{.pending = false, .grant = std::move(grant)};
}

// Reads account and policy afresh, since minutes may lie between approval and poll: an account
// disabled meanwhile gets no session. The network checked is that of the polling device, not the
// approver's.
Result<SessionGrant> Service::DeviceSession(const Context& ctx, bool quick, std::string_view device_secret, Time now,
                                            const id::ID& account_id, const DeviceInfo& device,
                                            const RequestMeta& meta) {
  Account account = TRY(store_->GetAccount(ctx, account_id));
  if (account.state != kStateActive) return Fail(NewError("forbidden", "this account is disabled"));
  Policy policy = TRY(store_->GetPolicy(ctx, account.id));
  if (meta.network == kNetworkRemote && !policy.remote_access) return Fail(kErrRemoteAccessDenied);
  SessionGrant grant;
  TRY(store_->Atomic(ctx, [&](Store& tx) -> Status {
    // False because no password was entered on this device.
    grant = TRY(OpenSession(ctx, tx, device_secret, false, account, policy, device, meta, now));
    if (quick) {
      // Handed over by a session opened with a quick code: no more rights than it had.
      grant.quick_unlocked = true;
      // In the same transaction as the session, so it is never committed without the restriction.
      // The grant is set separately, as OpenSession returns it with false.
      TRY(tx.SetSessionQuickUnlocked(ctx, grant.session_id, true));
    }
    return Ok();
  }));
  return grant;
}

}  // namespace quillmere::identity
