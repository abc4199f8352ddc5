// Invitations: how every account but the first joins the server. Administrators create,
// list and revoke them; the invited person looks the code up and accepts it, which creates
// the account and signs the device in.
#include "base/strings.h"
#include "identity/service.h"

namespace quillmere::identity {

namespace {
constexpr size_t kCodeBytes = 18;  // 24 characters of base64url
constexpr size_t kMaxCode = 64;
constexpr size_t kMaxNote = 120;
}  // namespace

Result<Invitation> Service::CreateInvitation(const Context& ctx, const Principal& p, InvitationRequest req) {
  TRY(RequireAdmin(p));
  Validation v;
  if (!ValidRole(req.role)) v.Add("role", "expected admin, adult or child");
  if (strings::RuneCount(req.note) > kMaxNote) v.Add("note", "120 characters at most");
  if (!v.Empty()) return Fail(v.Err());
  Policy policy = DefaultPolicy(req.role);
  if (req.policy) {
    TRY(ValidatePolicy(ctx, *req.policy));
    TRY(ChildHasAgeLimit(req.role, *req.policy));
    // Stored as the account will have it: each library once, or the acceptance would fail
    // on the store's key every time.
    policy = UniqueLibraries(std::move(*req.policy));
  }
  Secret code = NewSecret(kCodeBytes);
  Time now = Clock();
  Invitation inv{.id = id::New(), .code = code.text, .role = req.role, .policy = std::move(policy),
                 .note = std::move(req.note), .created_at = now, .expires_at = now + cfg_.invitation_ttl};
  TRY(store_->Atomic(ctx, [&](Store& tx) -> Status {
    TRY(tx.CreateInvitation(ctx, inv, code.hash, p.account_id));
    return tx.Audit(ctx, AuditEvent{.at = now, .actor = p.account_id, .action = "invitation.created",
                                    .target_type = "invitation", .target_id = inv.id,
                                    .details = {{"role", inv.role}}});
  }));
  return inv;
}

Result<std::vector<Invitation>> Service::ListInvitations(const Context& ctx, const Principal& p) {
  TRY(RequireAdmin(p));
  return store_->ListOpenInvitations(ctx, Clock());
}

Status Service::RevokeInvitation(const Context& ctx, const Principal& p, const id::ID& invitation) {
  TRY(RequireAdmin(p));
  return store_->Atomic(ctx, [&](Store& tx) -> Status {
    Time now = Clock();
    if (!TRY(tx.RevokeInvitation(ctx, invitation, now))) return Fail(kErrNotFound);
    return tx.Audit(ctx, AuditEvent{.at = now, .actor = p.account_id, .action = "invitation.revoked",
                                    .target_type = "invitation", .target_id = invitation});
  });
}

Result<Invitation> Service::OpenInvitation(const Context& ctx, Store& store, std::string_view code,
                                           const RequestMeta& meta) {
  const std::vector<std::string> keys = {IPKey(meta.client_ip)};
  if (Duration wait = throttle_->Allow(keys); wait > Duration::zero()) return Fail(RateLimited(wait));
  if (code.empty() || code.size() > kMaxCode) {
    CountFailure(ctx, "invitation", keys);
    return Fail(kErrInvitationExpired);
  }
  // Byte for byte: a code with another case or a space around it is another code.
  Result<InvitationLookup> found = store.GetInvitationByCodeHash(ctx, HashSecret(code));
  if (!found) {
    if (!IsCode(found.error(), "not_found")) return Fail(found.error());
    CountFailure(ctx, "invitation", keys);
    return Fail(kErrInvitationExpired);
  }
  // A real code of a closed invitation counts nothing.
  if (found->revoked || found->invitation.accepted_at || found->invitation.expires_at <= Clock()) {
    return Fail(kErrInvitationExpired);
  }
  return std::move(found->invitation);
}

Result<InvitationInfo> Service::LookupInvitation(const Context& ctx, std::string_view code, const RequestMeta& meta) {
  Invitation inv = TRY(OpenInvitation(ctx, *store_, code, meta));
  return InvitationInfo{.expires_at = inv.expires_at, .role = inv.role};
}

Result<SessionGrant> Service::AcceptInvitation(const Context& ctx, std::string_view code,
                                               std::string_view device_secret, NewAccount account,
                                               DeviceInfo device, const RequestMeta& meta) {
  TRY(OpenInvitation(ctx, *store_, code, meta));
  if (account.locale.empty()) account.locale = TRY(DefaultLocale(ctx));
  Account a = TRY(ValidateNewAccount(device, account));
  std::string hash = TRY(hasher_->Hash(ctx, account.password));

  SessionGrant grant;
  TRY(store_->Atomic(ctx, [&](Store& tx) -> Status {
    // Again inside the transaction: of two acceptances of one code, one creates an account.
    Invitation inv = TRY(OpenInvitation(ctx, tx, code, meta));
    inv.policy = UniqueLibraries(std::move(inv.policy));
    Result<AccountWithHash> taken = tx.GetAccountByEmail(ctx, *NormalizeEmail(a.email));
    if (taken) return Fail(kErrEmailTaken);
    if (!IsCode(taken.error(), "not_found")) return Fail(taken.error());
    Time now = Clock();
    a.role = inv.role;
    TRY(tx.CreateAccount(ctx, a, hash, now));
    TRY(tx.PutPolicy(ctx, a.id, inv.policy, now));
    if (!TRY(tx.AcceptInvitation(ctx, inv.id, a.id, now))) return Fail(kErrInvitationExpired);
    TRY(tx.Audit(ctx, AuditEvent{.at = now, .actor = a.id, .action = "invitation.accepted",
                                 .target_type = "invitation", .target_id = inv.id}));
    a.created_at = now;
    a.password_changed_at = now;
    a.state = std::string(kStateActive);
    grant = TRY(OpenSession(ctx, tx, device_secret, true, a, inv.policy, device, meta, now));
    return Ok();
  }));
  return grant;
}

}  // namespace quillmere::identity
