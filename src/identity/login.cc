// Sign-in with e-mail and password, the sign-in sequence every way in ends with, and the
// authentication of each request.
#include "identity/service.h"

namespace quillmere::identity {

// A positive wait from the throttle becomes a rate-limit error. Otherwise the caller owns the
// returned function and must run it once when the attempt ends, on error paths too; detail::OnExit
// does that here.
Result<std::function<void()>> Service::BeginAttempt(const std::vector<std::string>& keys) {
  Throttle::Attempt a = throttle_->Begin(keys);
  if (a.wait > Duration::zero()) return Fail(RateLimited(a.wait));
  return std::move(a.release);
}

Result<SessionGrant> Service::Login(const Context& ctx, std::string_view email, std::string_view password,
                                    std::string_view device_secret, DeviceInfo device, const RequestMeta& meta) {
  std::optional<std::string> normalized = NormalizeEmail(email);
  std::string mail = normalized.value_or("");
  // Three counts for one attempt: the address, the mail from that address, and the mail from
  // anywhere. Text that does not normalise leaves mail empty, so such attempts share one account
  // key.
  std::vector<std::string> keys = {IPKey(meta.client_ip), "email:" + mail + "|" + meta.client_ip.String(),
                                   "account:" + mail};
  detail::OnExit release(TRY(BeginAttempt(keys)));
  TRY(ValidateDevice(device));

  // Every refusal before the account is known costs one full verification, like a real one.
  auto invalid = [&]() -> Result<SessionGrant> {
    hasher_->Burn(ctx);
    CountFailure(ctx, "password", keys);
    return Fail(kErrInvalidCredentials);
  };
  // Exactly 1024 bytes still pass. A longer password is refused like a wrong one, without being
  // hashed itself.
  if (!normalized || password.size() > 1024) return invalid();
  Result<AccountWithHash> found = store_->GetAccountByEmail(ctx, mail);
  if (!found) {
    if (IsCode(found.error(), "not_found")) return invalid();
    // A store failure says nothing about the credentials, so it is passed on and not counted.
    return Fail(found.error());
  }
  const Account& account = found->account;
  VerifyResult v = TRY(hasher_->Verify(ctx, password, found->password_hash));
  // No Burn on this path: Verify has already spent the derivation.
  if (!v.matches) {
    CountFailure(ctx, "password", keys);
    return Fail(kErrInvalidCredentials);
  }
  // Reported as soon as the password matches, even if a later check refuses the sign-in. keys[0],
  // the address, is left out: otherwise signing in to one's own account would also vouch for
  // guesses at others from the same address.
  throttle_->Succeed({keys[1], keys[2]});

  // Told only to someone who has proved the password; before that, each refusal reads as invalid
  // credentials.
  if (account.state != kStateActive) return Fail(NewError("forbidden", "this account is disabled"));
  Policy policy = TRY(store_->GetPolicy(ctx, account.id));
  if (meta.network == kNetworkRemote && !policy.remote_access) return Fail(kErrRemoteAccessDenied);
  // The challenge travels as an error, so no session is opened and no rehash is stored on this
  // path.
  if (TRY(HasSecondFactor(ctx, account.id))) return Fail(NewChallenge(ctx, account, device, Clock()));
  std::string rehashed;
  // Derived before the transaction opens, which therefore never waits for a hashing slot.
  if (v.needs_rehash) rehashed = TRY(hasher_->Hash(ctx, password));

  SessionGrant grant;
  TRY(store_->Atomic(ctx, [&](Store& tx) -> Status {
    // The password changed or the account was disabled since the verification: nothing.
    Account again = TRY(tx.GetAccount(ctx, account.id));
    if (again.state != kStateActive || again.password_changed_at != account.password_changed_at) {
      return Fail(kErrInvalidCredentials);
    }
    if (!rehashed.empty()) TRY(tx.RehashPassword(ctx, account.id, rehashed));
    grant = TRY(OpenSession(ctx, tx, device_secret, true, account, policy, device, meta, Clock()));
    return Ok();
  }));
  return grant;
}

// Runs inside the caller's transaction: settles the device, then the session, and returns the
// secrets in clear while the store receives their hashes. A caller must have checked account state
// and network rights, since nothing here does. The grant counts only once the transaction commits.
Result<SessionGrant> Service::OpenSession(const Context& ctx, Store& tx, std::string_view device_secret,
                                          bool password_proved, const Account& account, const Policy& policy,
                                          const DeviceInfo& device, const RequestMeta& meta, Time now) {
  SessionGrant grant{.account = account, .policy = policy};

  std::optional<Device> found;
  // An absent, overlong or unknown secret is no error: the client is registered below as a new
  // device.
  if (!device_secret.empty() && device_secret.size() <= 256) {
    Result<Device> d = tx.GetDeviceBySecretHash(ctx, HashSecret(device_secret));
    if (d) {
      found = std::move(*d);
    } else if (!IsCode(d.error(), "not_found")) {
      return Fail(d.error());
    }
  }
  id::ID device_id;
  if (found) {
    device_id = found->id;
    TRY(tx.TouchDevice(ctx, device_id, device, meta.network, now));
  } else {
    Secret secret = NewSecret(32);
    device_id = id::New();
    Device d{.id = device_id, .name = device.name, .client = device.client, .last_seen_at = now,
             .last_network = meta.network};
    TRY(tx.CreateDevice(ctx, d, device, secret.hash, now));
    // Set only for a new device; a recognised one goes on using the secret it sent.
    grant.device_secret = secret.text;
  }

  Secret token = NewSecret(32);
  Time idle = now + cfg_.session_idle;
  SessionRecord session;
  auto create = [&]() -> Status {
    session = SessionRecord{.id = id::New(), .account_id = account.id, .device_id = device_id,
                            .state = std::string(kSessionActive), .created_at = now, .last_used_at = now,
                            .idle_expires_at = idle, .absolute_expires = now + cfg_.session_absolute};
    return tx.CreateSession(ctx, session, token.hash);
  };
  // One live session per account and device is reused if a full idle period still fits before its
  // absolute end. With 30 idle days and 20 days left, the old session is revoked and a new one
  // created; with 40 left, it is activated under the new token.
  Result<SessionRecord> live = tx.GetLiveSession(ctx, account.id, device_id);
  if (!live) {
    if (!IsCode(live.error(), "not_found")) return Fail(live.error());
    TRY(create());
  } else if (idle > live->absolute_expires) {
    // Near its absolute end: a fresh session rather than one that ends early.
    TRY(tx.SetSessionState(ctx, live->id, kSessionRevoked));
    TRY(create());
  } else {
    TRY(tx.ActivateSession(ctx, live->id, token.hash, now, idle));
    session = *live;
    // live was read before the activation, so the copy needs the new idle end.
    session.idle_expires_at = idle;
  }
  // Needs the final session id, hence after all three branches: it spares this session and locks
  // the others on the device.
  TRY(tx.LockOtherSessionsOnDevice(ctx, device_id, session.id));
  if (password_proved) TRY(tx.PasswordProved(ctx, account.id, device_id, now));
  Result<QuickCode> code = tx.GetQuickCode(ctx, account.id, device_id);
  // Having no quick code is a normal answer; any other error aborts the transaction.
  if (!code && !IsCode(code.error(), "not_found")) return Fail(code.error());

  grant.has_quick_code = code.has_value();
  grant.token = token.text;
  // A new session can also reach its absolute end first, if the configured idle span is the longer
  // one.
  grant.expires_at = MinTime(idle, session.absolute_expires);
  grant.quick_unlocked = false;
  grant.session_id = session.id;
  return grant;
}

// Resolves the token by its hash, then checks from the most final state to the mildest: revoked or
// disabled, expired, locked. A session both locked and expired therefore reports expiry. The
// policy is read on each call, so withdrawn remote access takes effect at the next request.
Result<Principal> Service::Authenticate(const Context& ctx, std::string_view token, const RequestMeta& meta) {
  if (token.empty() || token.size() > 256) return Fail(kErrUnauthenticated);
  Result<SessionWithAccount> found = store_->GetSessionByTokenHash(ctx, HashSecret(token));
  if (!found) {
    if (!IsCode(found.error(), "not_found")) return Fail(found.error());
    // Counted by kind alone: the empty key list charges neither address nor account.
    CountFailure(ctx, "token", {});
    return Fail(kErrUnauthenticated);
  }
  const SessionRecord& s = found->session;
  const Account& account = found->account;
  Time now = Clock();
  if (s.state == kSessionRevoked || account.state != kStateActive) return Fail(kErrUnauthenticated);
  if (now > s.idle_expires_at || now > s.absolute_expires) return Fail(kErrSessionExpired);
  if (s.state == kSessionLocked) return Fail(kErrSessionLocked);
  Policy policy = TRY(store_->GetPolicy(ctx, account.id));
  if (meta.network == kNetworkRemote && !policy.remote_access) return Fail(kErrRemoteAccessDenied);

  // Spares a write per request. With a touch_every of 5 minutes and last use at 12:00, a request
  // at 12:03 writes nothing and one at 12:05 does.
  if (now - s.last_used_at >= cfg_.touch_every) {
    // Use extends the idle end, but never past the absolute one.
    Time idle = MinTime(now + cfg_.session_idle, s.absolute_expires);
    Status touched = store_->Atomic(ctx, [&](Store& tx) -> Status {
      TRY(tx.TouchSession(ctx, s.id, now, idle));
      return tx.SeenDevice(ctx, s.device_id, meta.network, now);
    });
    // The caller is already authenticated, so a failed touch is logged and the request goes on.
    if (!touched) log_.Warn(ctx, "session touch failed", logging::Err(touched.error()));
  }
  return Principal{
      .account_id = account.id,
      .session_id = s.id,
      .device_id = s.device_id,
      .role = account.role,
      .display_name = account.display_name,
      .policy = std::move(policy),
      .network = meta.network,
      .quick_unlocked = s.quick_unlocked,
      .peer = "",
  };
}

}  // namespace quillmere::identity
