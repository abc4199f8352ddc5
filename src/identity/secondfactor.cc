// The second factor of an account: an authenticator app's secret, turned on by a first
// right code that also hands out ten recovery codes; renewed recovery codes; turned off by
// the account with its password or by an administrator.
#include "identity/service.h"

#include "platform/secretbox/secretbox.h"
#include "platform/totp/totp.h"

namespace quillmere::identity {

namespace {

constexpr int kRecoveryCodes = 10;

// A fresh set of recovery codes: as shown, and normalised as stored.
struct RecoverySet {
  std::vector<std::string> shown;
  std::vector<std::string> stored;
};
// The two lists run in parallel, stored[i] being the normalised form of shown[i]. Callers save
// only stored and return shown after their transaction succeeds.
RecoverySet NewRecoverySet() {
  RecoverySet s;
  for (int i = 0; i < kRecoveryCodes; ++i) {
    s.shown.push_back(totp::NewRecoveryCode());
    s.stored.push_back(totp::NormalizeRecovery(s.shown.back()));
  }
  return s;
}

}  // namespace

// The throttle key names the account, not the session, so wrong guesses from all its sessions add
// up.
Status Service::VerifyOwnPassword(const Context& ctx, const Principal& p, std::string_view password) {
  const std::vector<std::string> keys = {"pw:" + p.account_id.String()};
  // The guard ends the attempt on every way out, including the early returns made by TRY.
  detail::OnExit release(TRY(BeginAttempt(keys)));
  std::string hash = TRY(store_->PasswordHash(ctx, p.account_id));
  bool ok = false;
  // An overlong password is never hashed and counts as wrong. An error from the store or the
  // hasher returns before CountFailure, so a breakdown is not held against the account.
  if (password.size() <= 1024) ok = TRY(hasher_->Verify(ctx, password, hash)).matches;
  if (!ok) {
    CountFailure(ctx, "password", keys);
    return Fail(NewError("invalid_credentials", "the password is wrong"));
  }
  throttle_->Succeed(keys);
  return Ok();
}

Status Service::CheckOwnPassword(const Context& ctx, const Principal& p, std::string_view password) {
  // Refused before an attempt begins, so a quick-unlocked session cannot use up the account's
  // password tries.
  if (p.quick_unlocked) return Fail(kErrForbiddenQuickUnlocked);
  return VerifyOwnPassword(ctx, p, password);
}

Result<SecondFactor> Service::ReadSecondFactor(const Context& ctx, Store& store, const id::ID& account) {
  Result<SecondFactor> f = store.GetSecondFactor(ctx, account);
  // Kept apart from "not_found", which callers read as no factor at all: StartSecondFactor would
  // otherwise replace a factor that merely failed to open.
  if (!f && Is(f.error(), secretbox::kErrUnreadable)) return Fail(kErrSecondFactorUnreadable);
  return f;
}

Result<SecondFactorSetup> Service::StartSecondFactor(const Context& ctx, const Principal& p,
                                                      std::string_view password) {
  TRY(CheckOwnPassword(ctx, p, password));
  Account account = TRY(store_->GetAccount(ctx, p.account_id));
  std::vector<uint8_t> secret = totp::NewSecret();
  Time now = Clock();
  // The check and the write share one transaction, so a factor confirmed in the meantime is seen
  // as enabled rather than overwritten by the new secret.
  TRY(store_->Atomic(ctx, [&](Store& tx) -> Status {
    Result<SecondFactor> f = ReadSecondFactor(ctx, tx, p.account_id);
    if (f && f->enabled) return Fail(kErrSecondFactorEnabled);
    // "not_found" is the only read error that lets a new secret be stored.
    if (!f && !IsCode(f.error(), "not_found")) return Fail(f.error());
    // An earlier unconfirmed secret is replaced.
    TRY(tx.DeleteSecondFactor(ctx, p.account_id));
    // Only the secret is set here; ConfirmSecondFactor fills in the recovery codes, the last step
    // and the enabled flag.
    return tx.PutSecondFactor(ctx, p.account_id, SecondFactor{.secret = secret}, now);
  }));
  return SecondFactorSetup{.secret = totp::Encode(secret), .otpauth_uri = totp::URI(account.email, secret)};
}

// Asks for no password, since StartSecondFactor already did; a right code proves that the app
// holds the stored secret.
Result<std::vector<std::string>> Service::ConfirmSecondFactor(const Context& ctx, const Principal& p,
                                                              std::string_view code) {
  if (p.quick_unlocked) return Fail(kErrForbiddenQuickUnlocked);
  const std::vector<std::string> keys = {"2fa:" + p.account_id.String()};
  detail::OnExit release(TRY(BeginAttempt(keys)));
  Time now = Clock();
  // Made before the outcome is known; on failure the set is dropped without being stored or shown.
  RecoverySet codes = NewRecoverySet();
  Status st = store_->Atomic(ctx, [&](Store& tx) -> Status {
    Result<SecondFactor> f = ReadSecondFactor(ctx, tx, p.account_id);
    if (!f) return Fail(IsCode(f.error(), "not_found") ? kErrSecondFactorNotEnabled : f.error());
    if (f->enabled) return Fail(kErrSecondFactorEnabled);
    // Match gives the time step the code belongs to, with 0 meaning no match, and that step is
    // saved as last_step.
    int64_t step = totp::Match(f->secret, totp::Clean(code), now, 0);
    if (step == 0) return Fail(kErrSecondFactorInvalid);
    f->last_step = step;
    f->enabled = true;
    f->recovery = codes.stored;
    TRY(tx.PutSecondFactor(ctx, p.account_id, *f, now));
    // Written in the same transaction as the factor, so the change and its audit entry are stored
    // together or not at all.
    return tx.Audit(ctx, AuditEvent{.at = now, .actor = p.account_id, .action = "account.second_factor_enabled",
                                    .target_type = "account", .target_id = p.account_id});
  });
  if (!st) {
    // Only a wrong code counts against the throttle; a missing or already enabled factor, or a
    // store error, does not.
    if (IsCode(st.error(), "second_factor_invalid")) CountFailure(ctx, "second_factor", keys);
    return Fail(st.error());
  }
  throttle_->Succeed(keys);
  return codes.shown;
}

Result<std::vector<std::string>> Service::NewRecoveryCodes(const Context& ctx, const Principal& p,
                                                           std::string_view password) {
  TRY(CheckOwnPassword(ctx, p, password));
  RecoverySet codes = NewRecoverySet();
  Time now = Clock();
  TRY(store_->Atomic(ctx, [&](Store& tx) -> Status {
    Result<SecondFactor> f = ReadSecondFactor(ctx, tx, p.account_id);
    if (!f) return Fail(IsCode(f.error(), "not_found") ? kErrSecondFactorNotEnabled : f.error());
    if (!f->enabled) return Fail(kErrSecondFactorNotEnabled);
    // Replaces the whole list, so unused older codes stop working, while the secret and last_step
    // are written back as read.
    f->recovery = codes.stored;
    TRY(tx.PutSecondFactor(ctx, p.account_id, *f, now));
    return tx.Audit(ctx, AuditEvent{.at = now, .actor = p.account_id, .action = "account.recovery_codes_renewed",
                                    .target_type = "account", .target_id = p.account_id});
  }));
  return codes.shown;
}

Status Service::DisableSecondFactor(const Context& ctx, const Principal& p, std::string_view password) {
  TRY(CheckOwnPassword(ctx, p, password));
  // The account is both actor and target, which is how the audit log tells this from an
  // administrator's act.
  return RemoveSecondFactor(ctx, p.account_id, p.account_id);
}

Status Service::DisableSecondFactorOf(const Context& ctx, const Principal& p, const id::ID& account) {
  // Comes before the look-up, so a caller who is not an administrator cannot learn whether an
  // account id exists.
  TRY(RequireAdmin(p));
  Account target = TRY(store_->GetAccount(ctx, account));
  TRY(OwnerOnlyForAdmins(ctx, *store_, p, target));
  return RemoveSecondFactor(ctx, p.account_id, account);
}

// Does no permission check of its own: both callers must finish theirs first. Because the factor
// is read inside the transaction, a second removal finds nothing enabled and writes no second
// audit entry.
Status Service::RemoveSecondFactor(const Context& ctx, const id::ID& actor, const id::ID& target) {
  Time now = Clock();
  return store_->Atomic(ctx, [&](Store& tx) -> Status {
    Result<SecondFactor> f = ReadSecondFactor(ctx, tx, target);
    if (!f) return Fail(IsCode(f.error(), "not_found") ? kErrSecondFactorNotEnabled : f.error());
    // A secret started but never confirmed stays.
    if (!f->enabled) return Fail(kErrSecondFactorNotEnabled);
    TRY(tx.DeleteSecondFactor(ctx, target));
    return tx.Audit(ctx, AuditEvent{.at = now, .actor = actor, .action = "account.second_factor_disabled",
                                    .target_type = "account", .target_id = target});
  });
}

}  // namespace quillmere::identity
