// Shared devices: the accounts a device remembers, unlocking one by password or quick code,
// the quick code itself, signing out and an account's own devices.
#include "identity/service.h"

namespace quillmere::identity {

namespace {

// 2160 hours, counted from the last recorded password proof for the account on the device, not
// from the last use of the quick code.
constexpr Duration kQuickCodeProofLife = hours(24 * 90);

// Throttle key for one account on one device, so wrong tries on one device do not hold up the same
// account on another under this key.
std::string UnlockKey(const id::ID& account, const id::ID& device) {
  return "unlock:" + account.String() + ":" + device.String();
}

}  // namespace

// Turns the secret a device presents into its record, looked up by hash. An empty, oversized or
// unmatched secret gives device_unknown; other store errors pass through unchanged.
Result<Device> Service::DeviceBySecret(const Context& ctx, std::string_view secret) {
  if (secret.empty() || secret.size() > 256) return Fail(kErrDeviceUnknown);
  Result<Device> d = store_->GetDeviceBySecretHash(ctx, HashSecret(secret));
  if (!d && IsCode(d.error(), "not_found")) return Fail(kErrDeviceUnknown);
  return d;
}

// A default Time means no proof was recorded, which counts as expired. The limit is strict: a code
// is still good at exactly 90 days and expired just after.
Result<bool> Service::QuickCodeExpired(const Context& ctx, Time now, const id::ID& account, const id::ID& device) {
  Time proved = TRY(store_->PasswordProvedAt(ctx, account, device));
  if (proved == Time()) return true;
  return now - proved > kQuickCodeProofLife;
}

Result<std::vector<RememberedAccount>> Service::RememberedAccounts(const Context& ctx, std::string_view device_secret,
                                                                   const RequestMeta& meta) {
  Device device = TRY(DeviceBySecret(ctx, device_secret));
  std::vector<RememberedRecord> records = TRY(store_->ListRememberedOnDevice(ctx, device.id));
  Time now = Clock();
  std::vector<RememberedAccount> out;
  for (const RememberedRecord& r : records) {
    // Past the absolute deadline the session cannot be revived, so the account is left out of the
    // list. A passed idle deadline only shows it as locked.
    if (r.account_state != kStateActive || now > r.absolute_expires) continue;
    RememberedAccount a{.account_id = r.account_id, .display_name = r.display_name, .color = r.color,
                        .role = r.role, .locked = false, .unlock_methods = {"password"}};
    // The same conditions Unlock applies, so that the list does not offer a method that would be
    // refused. Away from the local network, an account without quick_code_remote is offered the
    // password only.
    if (r.has_quick_code && r.quick_code_allowed && (meta.network == kNetworkLocal || r.quick_code_remote)) {
      if (!TRY(QuickCodeExpired(ctx, now, r.account_id, device.id))) a.unlock_methods.push_back("quick_code");
    }
    a.locked = !(r.state == kSessionActive && now <= r.idle_expires_at);
    out.push_back(std::move(a));
  }
  return out;
}

// Reopens the account's existing session on this device instead of creating one: the secret is
// checked outside a transaction, then a new token and deadline are stored on the same session. An
// account without a live session here cannot be unlocked and needs a full sign-in.
Result<SessionGrant> Service::Unlock(const Context& ctx, std::string_view device_secret, const id::ID& account_id,
                                     std::string_view method, std::string_view secret, const RequestMeta& meta) {
  Device device = TRY(DeviceBySecret(ctx, device_secret));
  SessionRecord session = TRY(store_->GetLiveSession(ctx, account_id, device.id));
  Account account = TRY(store_->GetAccount(ctx, account_id));
  if (account.state != kStateActive) return Fail(kErrNotFound);
  Time now = Clock();
  // A passed idle deadline does not matter: unlocking revives the session.
  if (now > session.absolute_expires) return Fail(kErrSessionExpired);
  Policy policy = TRY(store_->GetPolicy(ctx, account_id));

  const std::string unlock_key = UnlockKey(account_id, device.id);
  const std::vector<std::string> keys = {IPKey(meta.client_ip), unlock_key};
  // The checks above end without counting a failure. From here on a wrong secret is counted
  // against both the address and this account on this device.
  detail::OnExit release(TRY(BeginAttempt(keys)));

  bool quick = false;
  if (method == "password") {
    std::string hash = TRY(store_->PasswordHash(ctx, account_id));
    bool ok = false;
    // A password over 1024 bytes is not hashed, but it still counts as a wrong one.
    if (secret.size() <= 1024) ok = TRY(hasher_->Verify(ctx, secret, hash)).matches;
    if (!ok) {
      CountFailure(ctx, "password", keys);
      return Fail(kErrInvalidCredentials);
    }
  } else if (method == "quick_code") {
    quick = true;
    if (!policy.quick_code_allowed || (meta.network != kNetworkLocal && !policy.quick_code_remote)) {
      return Fail(kErrQuickCodeNotAllowed);
    }
    Result<QuickCode> code = store_->GetQuickCode(ctx, account_id, device.id);
    if (!code) {
      if (IsCode(code.error(), "not_found")) return Fail(kErrQuickCodeNotAllowed);
      return Fail(code.error());
    }
    // The expired code is deleted, so this answer normally comes once. Later tries find no code
    // and get quick_code_not_allowed.
    if (TRY(QuickCodeExpired(ctx, now, account_id, device.id))) {
      TRY(store_->DeleteQuickCode(ctx, account_id, device.id));
      return Fail(kErrQuickCodeExpired);
    }
    // Counted before the check, so that an attempt cut short still counts.
    Result<int64_t> n = store_->FailQuickCode(ctx, account_id, device.id, now);
    // not_found here means the code was removed between reading it and counting the try.
    if (!n) {
      if (IsCode(n.error(), "not_found")) return Fail(kErrQuickCodeNotAllowed);
      return Fail(n.error());
    }
    const int64_t limit = cfg_.max_quick_code_failures;
    // Reached when other tries have used up the limit but the code is still there, as with
    // parallel requests. With a limit of 5, a try that raises the count to 6 is refused before
    // hashing, even if its code is right.
    if (*n > limit) {
      (void)store_->DeleteQuickCode(ctx, account_id, device.id);
      return Fail(kErrQuickCodeLocked);
    }
    bool ok = false;
    // Input without the shape of a quick code is not hashed, yet it has already used up one try.
    if (ValidQuickCode(secret)) ok = TRY(hasher_->Verify(ctx, secret, code->hash)).matches;
    if (!ok) {
      CountFailure(ctx, "quick_code", keys);
      // With a limit of 5, wrong tries 1 to 4 answer invalid_credentials. The fifth deletes the
      // code, leaving the password as the way in.
      if (*n < limit) return Fail(kErrInvalidCredentials);
      TRY(store_->DeleteQuickCode(ctx, account_id, device.id));
      return Fail(kErrQuickCodeLocked);
    }
  } else {
    Validation v;
    v.Add("method", "expected password or quick_code");
    return Fail(v.Err());
  }

  throttle_->Succeed({unlock_key});
  // Checked after the secret, so this refusal reaches only someone who knows it. The session is
  // left as it was.
  if (meta.network == kNetworkRemote && !policy.remote_access) return Fail(kErrRemoteAccessDenied);
  Secret token = NewSecret(32);
  // The idle time cannot carry a session past its absolute end: with 30 minutes of idle time and
  // 10 minutes left, the deadline is 10 minutes away.
  Time deadline = MinTime(now + cfg_.session_idle, session.absolute_expires);
  TRY(store_->Atomic(ctx, [&](Store& tx) -> Status {
    Account again = TRY(tx.GetAccount(ctx, account_id));
    // Read again inside the transaction, because the account may have been disabled while the
    // secret was being hashed.
    if (again.state != kStateActive) return Fail(kErrNotFound);
    // Clears the count that was raised before the check, so that right codes do not add up to a
    // lock.
    if (quick) TRY(tx.ResetQuickCodeFailures(ctx, account_id, device.id, now));
    TRY(tx.ActivateSession(ctx, session.id, token.hash, now, deadline));
    if (quick) {
      TRY(tx.SetSessionQuickUnlocked(ctx, session.id, true));
    } else {
      // Only a password restarts the 90 days. A quick unlock leaves them running and marks the
      // session, which SetQuickCode then refuses.
      TRY(tx.PasswordProved(ctx, account_id, device.id, now));
    }
    // Leaves at most this account open on a shared device; the others must be unlocked again.
    TRY(tx.LockOtherSessionsOnDevice(ctx, device.id, session.id));
    return tx.SeenDevice(ctx, device.id, meta.network, now);
  }));
  bool has_code = store_->GetQuickCode(ctx, account_id, device.id).has_value();
  return SessionGrant{.account = account, .policy = policy, .has_quick_code = has_code, .token = token.text,
                      .device_secret = "", .expires_at = deadline, .quick_unlocked = quick,
                      .session_id = session.id};
}

Status Service::SetQuickCode(const Context& ctx, std::string_view code, const Principal& p) {
  if (!p.policy.quick_code_allowed) return Fail(kErrQuickCodeNotAllowed);
  // Without this a quick code could renew itself: setting a new one records a password proof, and
  // the password might not be asked for again.
  if (p.quick_unlocked) return Fail(kErrForbiddenQuickUnlocked);
  if (!ValidQuickCode(code)) {
    Validation v;
    v.Add("code", "expected 4 digits");
    return Fail(v.Err());
  }
  std::string hash = TRY(hasher_->Hash(ctx, code));
  Time now = Clock();
  return store_->Atomic(ctx, [&](Store& tx) -> Status {
    TRY(tx.PutQuickCode(ctx, p.account_id, p.device_id, hash, now));
    // Stored together with the code. With no proof on record, QuickCodeExpired would call the new
    // code expired at its first use.
    return tx.PasswordProved(ctx, p.account_id, p.device_id, now);
  });
}

Status Service::ClearQuickCode(const Context& ctx, const Principal& p) {
  return store_->DeleteQuickCode(ctx, p.account_id, p.device_id);
}

// Without forget the session is only locked and can be unlocked again later. With forget it is
// revoked and the quick code goes in the same transaction, so neither remains without the other.
Status Service::Logout(const Context& ctx, bool forget, const Principal& p) {
  if (!forget) return store_->SetSessionState(ctx, p.session_id, kSessionLocked);
  return store_->Atomic(ctx, [&](Store& tx) -> Status {
    TRY(tx.SetSessionState(ctx, p.session_id, kSessionRevoked));
    return tx.DeleteQuickCode(ctx, p.account_id, p.device_id);
  });
}

namespace {

// Revokes the account's session on the device and drops its quick code there; not_found
// when no session was live.
Status ForgetOnDevice(const Context& ctx, Store& store, const id::ID& account, const id::ID& device) {
  return store.Atomic(ctx, [&](Store& tx) -> Status {
    if (!TRY(tx.RevokeAccountDeviceSession(ctx, account, device))) return Fail(kErrNotFound);
    return tx.DeleteQuickCode(ctx, account, device);
  });
}

}  // namespace

// Needs the device secret but no open session, so a locked account can be removed from the device
// too.
Status Service::Forget(const Context& ctx, std::string_view device_secret, const id::ID& account) {
  Device device = TRY(DeviceBySecret(ctx, device_secret));
  return ForgetOnDevice(ctx, *store_, account, device.id);
}

Result<std::vector<Device>> Service::MyDevices(const Context& ctx, const Principal& p) {
  return store_->ListDevicesForAccount(ctx, p.account_id);
}

// The device id comes from the request, but the account is the caller's own, so another account's
// session on that device is not touched. A device where the caller has no live session gives
// not_found.
Status Service::RevokeMyDevice(const Context& ctx, const Principal& p, const id::ID& device) {
  return ForgetOnDevice(ctx, *store_, p.account_id, device);
}

}  // namespace quillmere::identity
