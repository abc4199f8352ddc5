// Password reset: a one-time code from an administrator (kept in memory for 24 hours) or
// from `quillmere account reset-password` on the server machine (the local reset file, 30
// minutes), looked up and redeemed by whoever holds it.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/random.h"
#include "identity/service.h"

namespace quillmere::identity {

namespace {

constexpr Duration kAdminResetLife = hours(24);
constexpr Duration kLocalResetLife = minutes(30);
constexpr size_t kMaxResets = 1024;
constexpr size_t kMaxCodeBytes = 256;

// The hexadecimal SHA-256 of the normalised code: all that is kept of a code.
std::string ResetHash(std::string_view code) { return Sprintf("%x", HashSecret(NormalizeSetupToken(code))); }

void Prune(detail::ResetBook& book, Time now) {
  for (auto it = book.by_hash.begin(); it != book.by_hash.end();) {
    if (now >= it->second.expires) {
      book.by_account.erase(it->second.account);
      it = book.by_hash.erase(it);
    } else {
      ++it;
    }
  }
}

// The command line's reset as the file holds it.
struct LocalReset {
  std::string email;
  std::string hash;
  Time expires;
};
std::optional<LocalReset> ReadLocalReset(const std::string& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  nlohmann::json j = nlohmann::json::parse(text.str(), nullptr, false);
  if (!j.is_object() || !j["email"].is_string() || !j["code_sha256"].is_string() || !j["expires_at"].is_string()) {
    return std::nullopt;
  }
  Result<Time> expires = ParseRFC3339(j["expires_at"].get<std::string>());
  if (!expires) return std::nullopt;
  return LocalReset{j["email"], j["code_sha256"], *expires};
}

bool SameHash(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

Result<ResetCode> WriteLocalReset(std::string_view data_dir, std::string_view email, Time now) {
  std::optional<std::string> mail = NormalizeEmail(email);
  if (!mail) return Fail(quillmere::Error::New("not an email address"));
  std::string code = NewResetCode();
  Time expires = Time(seconds(UnixSeconds(now + kLocalResetLife)));
  nlohmann::ordered_json j = {
      {"email", *mail}, {"code_sha256", ResetHash(code)}, {"expires_at", FormatRFC3339Local(expires)}};
  // The command runs as root: the temporary file is created anew, never through a link
  // planted under its name in the server's folder.
  TRY(WriteFileAtomic(path::JoinPath(std::string(data_dir), "password-reset"), j.dump() + "\n", 0644));
  return ResetCode{.code = code, .expires_at = expires};
}

Result<ResetCode> Service::CreatePasswordReset(const Context& ctx, const Principal& p, const id::ID& account_id) {
  TRY(RequireAdmin(p));
  Account account = TRY(store_->GetAccount(ctx, account_id));
  if (account.state != kStateActive) return Fail(NewError("forbidden", "this account is disabled: enable it first"));
  TRY(OwnerOnlyForAdmins(ctx, *store_, p, account));
  Time now = Clock();
  std::string code = NewResetCode();
  std::string hash = ResetHash(code);
  Time expires = now + kAdminResetLife;
  {
    std::lock_guard lk(resets_.mu);
    Prune(resets_, now);
    // A new code for the account withdraws its earlier one.
    if (auto it = resets_.by_account.find(account.id); it != resets_.by_account.end()) {
      resets_.by_hash.erase(it->second);
      resets_.by_account.erase(it);
    }
    if (resets_.by_hash.size() >= kMaxResets) return Fail(RateLimited(seconds(60)));
    resets_.by_hash[hash] = detail::PendingReset{.account = account.id, .expires = expires};
    resets_.by_account[account.id] = hash;
  }
  TRY(store_->Atomic(ctx, [&](Store& tx) {
    return tx.Audit(ctx, AuditEvent{.at = now, .actor = p.account_id, .action = "account.password_reset_issued",
                                    .target_type = "account", .target_id = account.id});
  }));
  return ResetCode{.code = code, .expires_at = expires};
}

Result<detail::FoundReset> Service::FindReset(const Context& ctx, std::string_view code, Time now) {
  if (code.empty() || code.size() > kMaxCodeBytes) return Fail(kErrPasswordResetInvalid);
  std::string hash = ResetHash(code);
  std::optional<detail::PendingReset> pending;
  {
    std::lock_guard lk(resets_.mu);
    Prune(resets_, now);
    if (auto it = resets_.by_hash.find(hash); it != resets_.by_hash.end()) pending = it->second;
  }
  if (pending) {
    Result<Account> account = store_->GetAccount(ctx, pending->account);
    if (!account) return Fail(IsCode(account.error(), "not_found") ? kErrPasswordResetInvalid : account.error());
    return detail::FoundReset{.account = *account, .expires = pending->expires, .from_file = false, .hash = hash};
  }
  if (local_reset_file_.empty()) return Fail(kErrPasswordResetInvalid);
  std::optional<LocalReset> local = ReadLocalReset(local_reset_file_);
  if (!local || !SameHash(local->hash, hash)) return Fail(kErrPasswordResetInvalid);
  if (now >= local->expires) {
    ::unlink(local_reset_file_.c_str());
    return Fail(kErrPasswordResetInvalid);
  }
  Result<AccountWithHash> found = store_->GetAccountByEmail(ctx, local->email);
  if (!found) {
    if (!IsCode(found.error(), "not_found")) return Fail(found.error());
    return Fail(NewError("password_reset_invalid",
                         "no account uses the email given to the command: run it again with the right one"));
  }
  return detail::FoundReset{.account = found->account, .expires = local->expires, .from_file = true, .hash = hash};
}

Result<detail::FoundReset> Service::CheckReset(const Context& ctx, std::string_view code, const RequestMeta& meta,
                                               std::function<void()>& release) {
  std::vector<std::string> keys = {IPKey(meta.client_ip)};
  release = TRY(BeginAttempt(keys));
  Result<detail::FoundReset> r = FindReset(ctx, code, Clock());
  if (!r) {
    if (IsCode(r.error(), "password_reset_invalid")) CountFailure(ctx, "password_reset", keys);
    release();
    release = nullptr;
  }
  return r;
}

bool Service::SpendReset(detail::FoundReset& r) {
  if (r.from_file) {
    // The move succeeds once, whatever the number of redemptions racing for the file. The
    // file waits under a name of this redemption's own until the new password is stored, so
    // that no other redemption can move something else there meanwhile.
    char suffix[8];
    MustRandomBytes(std::span(reinterpret_cast<uint8_t*>(suffix), sizeof suffix),
                    "identity: the random source failed: ");
    r.aside = local_reset_file_ + ".used-" + Sprintf("%x", std::string_view(suffix, sizeof suffix));
    if (::rename(local_reset_file_.c_str(), r.aside.c_str()) != 0) return false;
    // A newer command may have replaced the file since it was read: only the code presented
    // is spent.
    std::optional<LocalReset> moved = ReadLocalReset(r.aside);
    if (!moved || !SameHash(moved->hash, r.hash)) {
      GiveBackReset(r);
      return false;
    }
    return true;
  }
  std::lock_guard lk(resets_.mu);
  auto it = resets_.by_hash.find(r.hash);
  if (it == resets_.by_hash.end()) return false;
  resets_.by_account.erase(it->second.account);
  resets_.by_hash.erase(it);
  return true;
}

void Service::GiveBackReset(const detail::FoundReset& r) {
  if (r.from_file) {
    // link never replaces: a file written by a newer command meanwhile stays.
    ::link(r.aside.c_str(), local_reset_file_.c_str());
    ::unlink(r.aside.c_str());
    return;
  }
  // The book may pass its bound here, by at most one code per redemption failing at that moment.
  std::lock_guard lk(resets_.mu);
  if (resets_.by_account.contains(r.account.id) || resets_.by_hash.contains(r.hash)) return;
  resets_.by_hash[r.hash] = detail::PendingReset{.account = r.account.id, .expires = r.expires};
  resets_.by_account[r.account.id] = r.hash;
}

Result<PasswordResetInfo> Service::LookupPasswordReset(const Context& ctx, std::string_view code,
                                                       const RequestMeta& meta) {
  std::function<void()> release;
  detail::FoundReset r = TRY(CheckReset(ctx, code, meta, release));
  detail::OnExit end(std::move(release));
  return PasswordResetInfo{.email = r.account.email, .display_name = r.account.display_name,
                           .color = r.account.color, .expires_at = r.expires};
}

Result<SessionGrant> Service::RedeemPasswordReset(const Context& ctx, std::string_view code, std::string_view password,
                                                  std::string_view device_secret, DeviceInfo device,
                                                  const RequestMeta& meta) {
  TRY(ValidateDevice(device));
  std::function<void()> release;
  detail::FoundReset r = TRY(CheckReset(ctx, code, meta, release));
  detail::OnExit end(std::move(release));
  Account account = r.account;
  if (account.state != kStateActive) return Fail(NewError("forbidden", "this account is disabled"));
  Policy policy = TRY(store_->GetPolicy(ctx, account.id));
  if (meta.network == kNetworkRemote && !policy.remote_access) return Fail(kErrRemoteAccessDenied);
  Validation v;
  CheckPassword(v, "password", password, account.email);
  if (!v.Empty()) return Fail(v.Err());
  std::string hash = TRY(hasher_->Hash(ctx, password));
  // The command line's code clears the second factor; an administrator's keeps it.
  bool second_factor = !r.from_file && TRY(HasSecondFactor(ctx, account.id));
  if (!SpendReset(r)) return Fail(kErrPasswordResetInvalid);

  Time now = Clock();
  SessionGrant grant;
  Status stored = store_->Atomic(ctx, [&](Store& tx) -> Status {
    TRY(tx.UpdatePassword(ctx, account.id, hash, now));
    TRY(tx.RevokeAccountSessions(ctx, account.id));
    TRY(tx.DeleteAccountQuickCodes(ctx, account.id));
    if (r.from_file) TRY(tx.DeleteSecondFactor(ctx, account.id));
    TRY(tx.Audit(ctx, AuditEvent{.at = now, .actor = account.id, .action = "account.password_reset",
                                 .target_type = "account", .target_id = account.id,
                                 .details = {{"by", r.from_file ? "server_command" : "administrator"}}}));
    account.password_changed_at = now;
    if (second_factor) return Ok();
    grant = TRY(OpenSession(ctx, tx, device_secret, true, account, policy, device, meta, now));
    return Ok();
  });
  // Nothing was changed: the holder keeps a code that still works.
  if (!stored) {
    GiveBackReset(r);
    return Fail(stored.error());
  }
  if (r.from_file) ::unlink(r.aside.c_str());
  if (second_factor) return Fail(NewChallenge(ctx, account, device, now));
  return grant;
}

}  // namespace quillmere::identity
