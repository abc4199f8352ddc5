// The second factor at sign-in: a password sign-in of an account with a second factor ends
// with a challenge (memory only, 5 minutes, five wrong codes), completed with an
// authenticator code or a recovery code, which then opens the session.
#include "identity/service.h"

#include "platform/totp/totp.h"

namespace quillmere::identity {

namespace {

// Time from the password step to the last moment a code is taken. NewChallenge turns it into a
// fixed expiry, so wrong codes do not extend it.
constexpr Duration kChallengeLife = minutes(5);
// Bound on the challenges held in memory at once. When 1024 are still live, NewChallenge refuses
// the newcomer and evicts nobody.
constexpr size_t kMaxChallenges = 1024;
constexpr int kMaxTries = 5;
constexpr size_t kMaxTokenBytes = 256;

// The raw hash bytes as a map key. They may include zero bytes, so this is not text to print.
std::string Key(const Bytes& hash) { return std::string(hash.begin(), hash.end()); }

// The caller holds book.mu. No timer clears the book, so expiry takes effect only when this runs.
// The comparison is strict: a challenge made at 12:00:00 still stands at exactly 12:05:00.
void Prune(detail::ChallengeBook& book, Time now) {
  std::erase_if(book.by_hash, [&](const auto& e) { return e.second.expires < now; });
}

}  // namespace

// Success is an error too: the caller returns it, and AsChallenge finds the token in it while
// IsCode sees second_factor_required. Only the token's hash is kept here, so the text cannot be
// given again.
quillmere::Error Service::NewChallenge(const Context& ctx, const Account& account, const DeviceInfo& device,
                                       Time now) {
  (void)ctx;
  std::lock_guard lk(challenges_.mu);
  Prune(challenges_, now);
  if (challenges_.by_hash.size() >= kMaxChallenges) return RateLimited(seconds(60));
  Secret token = NewSecret(32);
  Time expires = now + kChallengeLife;
  // The password's change time is a snapshot that CompleteSecondFactor compares with the account,
  // so a password changed in between voids the challenge. The device details are kept for opening
  // the session later.
  challenges_.by_hash[Key(token.hash)] = detail::Challenge{
      .account = account.id, .changed = account.password_changed_at, .device = device, .expires = expires};
  return quillmere::Error::Make(SecondFactorChallenge(token.text, expires), {kErrSecondFactorRequired});
}

// Takes the book's lock itself, so the caller must not hold it. Erasing a hash that is already
// gone does nothing.
void Service::DropChallenge(const std::string& hash) {
  std::lock_guard lk(challenges_.mu);
  challenges_.by_hash.erase(hash);
}

Result<SessionGrant> Service::CompleteSecondFactor(const Context& ctx, std::string_view token, std::string_view code,
                                                   std::string_view device_secret, const RequestMeta& meta) {
  std::string address = IPKey(meta.client_ip);
  // Only the address can be throttled at this point. The account is unknown until the token is
  // found, and its own key joins in BeginAttempt below.
  if (Duration wait = throttle_->Allow({address}); wait > Duration::zero()) return Fail(RateLimited(wait));

  Time now = Clock();
  std::string hash;
  detail::Challenge c;
  {
    std::unique_lock lk(challenges_.mu);
    Prune(challenges_, now);
    auto it = challenges_.by_hash.end();
    // An oversized token is not hashed. It leaves the iterator at end and gets the same answer as
    // an unknown one.
    if (token.size() <= kMaxTokenBytes) {
      hash = Key(HashSecret(token));
      it = challenges_.by_hash.find(hash);
    }
    if (it == challenges_.by_hash.end()) {
      lk.unlock();
      CountFailure(ctx, "second_factor", {address});
      return Fail(kErrSecondFactorExpired);
    }
    // Copied, because the lock is dropped before the store is asked and another request may erase
    // the entry meanwhile.
    c = it->second;
  }

  const std::vector<std::string> keys = {address, "2fa:" + c.account.String()};
  detail::OnExit release(TRY(BeginAttempt(keys)));
  Account account = TRY(store_->GetAccount(ctx, c.account));
  if (account.state != kStateActive || account.password_changed_at != c.changed) {
    DropChallenge(hash);
    return Fail(kErrSecondFactorExpired);
  }
  Policy policy = TRY(store_->GetPolicy(ctx, account.id));
  // The challenge stays: the same person may finish from home.
  if (meta.network == kNetworkRemote && !policy.remote_access) return Fail(kErrRemoteAccessDenied);

  SessionGrant grant;
  Status st = store_->Atomic(ctx, [&](Store& tx) -> Status {
    Result<SecondFactor> f = ReadSecondFactor(ctx, tx, account.id);
    // No stored factor means it was removed after the password step. No code can then complete
    // this challenge, so the answer is to sign in again.
    if (!f) return Fail(IsCode(f.error(), "not_found") ? kErrSecondFactorExpired : f.error());
    if (!f->enabled) return Fail(kErrSecondFactorExpired);
    std::string cleaned = totp::Clean(code);
    bool recovery = false;
    // A result of 0 counts as no match, and only then is the input tried as a recovery code. The
    // last accepted step goes in with the code and is replaced on success.
    if (int64_t step = totp::Match(f->secret, cleaned, now, f->last_step); step != 0) {
      f->last_step = step;
    } else {
      std::string typed = totp::NormalizeRecovery(cleaned);
      if (typed.empty() || totp::MatchRecovery(typed, f->recovery) < 0) return Fail(kErrSecondFactorInvalid);
      std::erase(f->recovery, typed);
      recovery = true;
    }
    // Stored at once, so that the step or the recovery code cannot serve again.
    TRY(tx.PutSecondFactor(ctx, account.id, *f, now));
    if (recovery) {
      TRY(tx.Audit(ctx, AuditEvent{.at = now, .actor = account.id, .action = "account.recovery_code_used",
                                   .target_type = "account", .target_id = account.id,
                                   .details = {{"left", f->recovery.size()}}}));
    }
    grant = TRY(OpenSession(ctx, tx, device_secret, true, account, policy, c.device, meta, now));
    // The challenge serves once: of two completions racing with two different right codes,
    // the one that comes second rolls back.
    std::lock_guard lk(challenges_.mu);
    // The erase comes last because the book is memory and does not roll back with the store: a
    // failure further up leaves the challenge for another try. The book's lock is taken inside a
    // transaction here, so code holding that lock should not start store work.
    if (challenges_.by_hash.erase(hash) == 0) return Fail(kErrSecondFactorExpired);
    return Ok();
  });
  if (!st) {
    if (IsCode(st.error(), "second_factor_invalid")) {
      CountFailure(ctx, "second_factor", keys);
      std::lock_guard lk(challenges_.mu);
      auto it = challenges_.by_hash.find(hash);
      // Looked up again because c is only a copy and the entry may be gone. The first four wrong
      // codes answer second_factor_invalid; the fifth erases the challenge and answers
      // second_factor_expired.
      if (it != challenges_.by_hash.end() && ++it->second.tries >= kMaxTries) {
        challenges_.by_hash.erase(it);
        return Fail(kErrSecondFactorExpired);
      }
      return Fail(st.error());
    }
    if (IsCode(st.error(), "second_factor_expired")) DropChallenge(hash);
    return Fail(st.error());
  }
  // Only the account's key is cleared. The address keeps its failures, so one good sign-in does
  // not wipe out wrong tries on other accounts.
  throttle_->Succeed({keys[1]});
  return grant;
}

}  // namespace quillmere::identity
