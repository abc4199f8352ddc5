// The signed-in account's own operations on itself, its second-factor state, and the check
// of every policy before it is stored.
#include "identity/service.h"

#include "base/strings.h"

namespace quillmere::identity {

// The policy comes from the principal and is not read again, while the account is fetched fresh.
// The quick code belongs to the pair of account and device, so the answer can differ between two
// devices of one account.
Result<MeResult> Service::Me(const Context& ctx, const Principal& p) {
  Account account = TRY(store_->GetAccount(ctx, p.account_id));
  Result<QuickCode> code = store_->GetQuickCode(ctx, p.account_id, p.device_id);
  // Only not_found means that there is no code. Any other error ends the call, so a failing store
  // is not shown as "no quick code".
  if (!code && !IsCode(code.error(), "not_found")) return Fail(code.error());
  return MeResult{.account = std::move(account), .policy = p.policy, .has_quick_code = code.has_value()};
}

// Starts from the stored account and lays the given fields over it, because the store call writes
// all three values at once. An absent field keeps its value and is not checked again.
Result<Account> Service::UpdateProfile(const Context& ctx, const std::optional<std::string>& display_name,
                                       const std::optional<std::string>& color,
                                       const std::optional<std::string>& locale, const Principal& p) {
  Account account = TRY(store_->GetAccount(ctx, p.account_id));
  Validation v;
  if (display_name) {
    // Trimmed before the check, so the rule applies to what will be stored: "  Ana " is checked
    // and saved as "Ana".
    account.display_name = std::string(strings::TrimSpace(*display_name));
    CheckDisplayName(v, account.display_name);
  }
  if (color) {
    account.color = *color;
    CheckColor(v, account.color);
  }
  if (locale) {
    account.locale = *locale;
    CheckLocale(v, account.locale);
  }
  if (!v.Empty()) return Fail(v.Err());
  TRY(store_->UpdateProfile(ctx, account.id, account.display_name, account.color, account.locale, Clock()));
  return account;
}

Status Service::ChangePassword(const Context& ctx, std::string_view current, std::string_view next,
                               const Principal& p) {
  const std::vector<std::string> keys = {"pw:" + p.account_id.String()};
  // Holds the attempt open for the whole method and ends it on every return path, including the
  // early ones made by TRY.
  detail::OnExit release(TRY(BeginAttempt(keys)));
  std::string hash = TRY(store_->PasswordHash(ctx, p.account_id));
  // An error from Verify itself leaves through TRY and is not counted; only a password that was
  // compared and did not match counts as a failure.
  if (!TRY(hasher_->Verify(ctx, current, hash)).matches) {
    CountFailure(ctx, "password", keys);
    return Fail(NewError("invalid_credentials", "the current password is wrong"));
  }
  Account account = TRY(store_->GetAccount(ctx, p.account_id));
  Validation v;
  CheckPassword(v, "new_password", next, account.email);
  if (!v.Empty()) return Fail(v.Err());
  // Hashing is slow by design, so it is done before the transaction opens.
  std::string new_hash = TRY(hasher_->Hash(ctx, next));
  throttle_->Succeed(keys);
  Time now = Clock();
  // The new hash, the session and quick code changes and the audit event commit together, so the
  // password cannot change while old quick codes remain.
  return store_->Atomic(ctx, [&](Store& tx) -> Status {
    TRY(tx.UpdatePassword(ctx, p.account_id, new_hash, now));
    TRY(tx.RevokeAccountSessions(ctx, p.account_id, p.session_id));
    TRY(tx.DeleteAccountQuickCodes(ctx, p.account_id));
    return tx.Audit(ctx, AuditEvent{.at = now, .actor = p.account_id, .action = "account.password_changed",
                                    .target_type = "account", .target_id = p.account_id});
  });
}

// The password is checked before the transaction. On success the session loses its quick-unlocked
// mark and the proof is recorded for this account and device.
Status Service::ConfirmPassword(const Context& ctx, std::string_view password, const Principal& p) {
  TRY(VerifyOwnPassword(ctx, p, password));
  Time now = Clock();
  return store_->Atomic(ctx, [&](Store& tx) -> Status {
    TRY(tx.SetSessionQuickUnlocked(ctx, p.session_id, false));
    TRY(tx.PasswordProved(ctx, p.account_id, p.device_id, now));
    return tx.Audit(ctx, AuditEvent{.at = now, .actor = p.account_id, .action = "account.password_confirmed",
                                    .target_type = "account", .target_id = p.account_id});
  });
}

// False covers two cases: no second factor is stored, or one is stored but not enabled.
Result<bool> Service::HasSecondFactor(const Context& ctx, const id::ID& account) {
  Result<SecondFactor> f = ReadSecondFactor(ctx, *store_, account);
  if (!f) {
    if (IsCode(f.error(), "not_found")) return false;
    return Fail(f.error());
  }
  return f->enabled;
}

// Collects the problems of all fields before failing, so the caller sees them in one answer.
Status Service::ValidatePolicy(const Context& ctx, const Policy& p) {
  static const std::vector<std::string_view> kAgeLimits = {"all", "10", "12", "16", "none"};
  static const std::vector<std::string_view> kQualities = {"original", "2160p", "1080p", "720p", "480p"};
  auto in = [](const std::vector<std::string_view>& list, std::string_view v) {
    return std::find(list.begin(), list.end(), v) != list.end();
  };
  Validation v;
  if (!in(kAgeLimits, p.age_limit)) v.Add("age_limit", "expected all, 10, 12, 16 or none");
  if (!in(kQualities, p.remote_max_quality)) {
    v.Add("remote_max_quality", "expected original, 2160p, 1080p, 720p or 480p");
  }
  if (p.private_quota_bytes < 0) v.Add("private_quota_bytes", "must be ≥ 0");
  // The list matters only when all_libraries is off, and an empty list passes without asking the
  // checker.
  if (!p.all_libraries && !p.library_ids.empty()) {
    // The checker compares the number of libraries it finds with the length of the list.
    bool exist = false;
    // Duplicates are removed first: for {A, A} the checker would find one library, compare it with
    // a length of 2 and reject a valid list. With no checker set, exist stays false and a
    // non-empty list is refused.
    if (libraries_exist_) exist = TRY(libraries_exist_(ctx, UniqueLibraries(p).library_ids));
    if (!exist) v.Add("library_ids", "unknown library");
  }
  if (!v.Empty()) return Fail(v.Err());
  return Ok();
}

}  // namespace quillmere::identity
