// Account administration: the list of accounts with their activity, role and state changes,
// deletion, and the account's policy. Every change writes its audit event in its own
// transaction.
#include "identity/service.h"

namespace quillmere::identity {

// Keeps the first occurrence of each id and the order of the list: {B, A, B} becomes {B, A}.
// ValidatePolicy uses it for counting and PutAccountPolicy for storing.
Policy UniqueLibraries(Policy p) {
  std::vector<id::ID> ids;
  for (const id::ID& lib : p.library_ids)
    if (std::find(ids.begin(), ids.end(), lib) == ids.end()) ids.push_back(lib);
  p.library_ids = std::move(ids);
  return p;
}

// Makes several store reads for each account, outside any transaction, and one that fails ends the
// whole list.
Result<std::vector<AccountSummary>> Service::ListAccounts(const Context& ctx, const Principal& p) {
  TRY(RequireAdmin(p));
  std::vector<Account> accounts = TRY(store_->ListAccounts(ctx));
  id::ID owner = TRY(store_->OwnerAccount(ctx));
  std::vector<AccountSummary> out;
  out.reserve(accounts.size());
  for (Account& a : accounts) {
    Activity act = TRY(store_->AccountActivity(ctx, a.id));
    Policy policy = TRY(store_->GetPolicy(ctx, a.id));
    bool second = TRY(HasSecondFactor(ctx, a.id));
    // Compared before the account is moved into the summary below; after that, a must not be read.
    bool is_owner = a.id == owner;
    out.push_back(AccountSummary{.account = std::move(a),
                                 .last_active_at = act.last_active_at,
                                 .last_device_name = std::move(act.last_device_name),
                                 .device_count = act.device_count,
                                 .private_quota_bytes = policy.private_quota_bytes,
                                 .owner = is_owner,
                                 .second_factor = second});
  }
  return out;
}

namespace {

// The change inside the caller's transaction: the account as it is now.
Result<Account> ApplyChange(const Context& ctx, Store& tx, const Principal& p, const id::ID& account,
                            const AccountChange& change, Time now) {
  Account a = TRY(tx.GetAccount(ctx, account));
  TRY(OwnerOnlyForAdmins(ctx, tx, p, a));
  // A field missing from the change keeps its present value, so the checks below work on the
  // complete result.
  Role role = change.role.value_or(a.role);
  AccountState state = change.state.value_or(a.state);
  bool admin_now = a.role == kRoleAdmin && a.state == kStateActive;
  bool admin_after = role == kRoleAdmin && state == kStateActive;
  // The count is taken before the update and still includes this account. With two active
  // administrators it is 2 and one may step down; at 1 this is the last, and demoting or disabling
  // it is refused.
  if (admin_now && !admin_after && TRY(tx.CountActiveAdmins(ctx)) <= 1) return Fail(kErrLastAdmin);
  TRY(tx.UpdateRoleState(ctx, a.id, role, state, now));
  // Applies only when the account becomes a child. An age limit of "none" is replaced by the child
  // default, a stricter one such as "12" is kept, and live TV is switched off.
  if (role == kRoleChild && a.role != kRoleChild) {
    Policy policy = TRY(tx.GetPolicy(ctx, a.id));
    if (policy.age_limit == "none") policy.age_limit = DefaultPolicy(kRoleChild).age_limit;
    policy.live_tv_allowed = false;
    TRY(tx.PutPolicy(ctx, a.id, policy, now));
  }
  // Sessions end only on the step from another state to disabled; repeating the change does not
  // revoke again.
  if (state == kStateDisabled && a.state != kStateDisabled) TRY(tx.RevokeAccountSessions(ctx, a.id));
  TRY(tx.Audit(ctx, AuditEvent{.at = now, .actor = p.account_id, .action = "account.updated",
                               .target_type = "account", .target_id = a.id,
                               .details = {{"role", role}, {"state", state}}}));
  // Moved only now because the update, the comparisons and the audit details above still need both
  // values.
  a.role = std::move(role);
  a.state = std::move(state);
  return a;
}

}  // namespace

// Role and state are validated before the transaction opens, and the changed account is returned
// only once the transaction has succeeded.
Result<Account> Service::UpdateAccount(const Context& ctx, const Principal& p, const id::ID& account,
                                       const AccountChange& change) {
  TRY(RequireAdmin(p));
  Validation v;
  if (change.role && !ValidRole(*change.role)) v.Add("role", "expected admin, adult or child");
  if (change.state && *change.state != kStateActive && *change.state != kStateDisabled) {
    v.Add("state", "expected active or disabled");
  }
  if (!v.Empty()) return Fail(v.Err());
  Account out;
  TRY(store_->Atomic(ctx, [&](Store& tx) -> Status {
    out = TRY(ApplyChange(ctx, tx, p, account, change, Clock()));
    return Ok();
  }));
  return out;
}

// The confirmation must equal the account's encoded id with the "acc" prefix, so a request cannot
// delete an account without naming it twice.
Status Service::DeleteAccount(const Context& ctx, const Principal& p, const id::ID& account,
                              std::string_view confirmation) {
  TRY(RequireAdmin(p));
  if (confirmation != id::Encode("acc", account)) return Fail(kErrConfirmationRequired);
  if (account == p.account_id) return Fail(kErrCannotDeleteSelf);
  // Disabling first applies the owner and last administrator rules and ends the sessions, so the
  // account is not in use during cleanup. This commits on its own: if cleanup then fails, the
  // account remains, disabled, and the deletion can be tried again.
  TRY(UpdateAccount(ctx, p, account, AccountChange{.state = std::string(kStateDisabled)}));
  if (cleanup_) TRY(cleanup_(ctx, account));
  Time now = Clock();
  return store_->Atomic(ctx, [&](Store& tx) -> Status {
    // The account may have been removed by another request since it was disabled; then the call
    // reports kErrNotFound and writes no audit event.
    if (!TRY(tx.DeleteAccount(ctx, account))) return Fail(kErrNotFound);
    return tx.Audit(ctx, AuditEvent{.at = now, .actor = p.account_id, .action = "account.deleted",
                                    .target_type = "account", .target_id = account});
  });
}

Result<Policy> Service::AccountPolicy(const Context& ctx, const Principal& p, const id::ID& account) {
  TRY(RequireAdmin(p));
  // The account itself is not needed; the read makes an unknown id fail here, before its policy is
  // asked for.
  TRY(store_->GetAccount(ctx, account));
  return store_->GetPolicy(ctx, account);
}

Result<Policy> Service::PutAccountPolicy(const Context& ctx, const Principal& p, const id::ID& account,
                                         Policy policy) {
  TRY(RequireAdmin(p));
  TRY(ValidatePolicy(ctx, policy));
  // The store keeps a library once per account: a list naming one twice is stored once.
  policy = UniqueLibraries(std::move(policy));
  TRY(store_->Atomic(ctx, [&](Store& tx) -> Status {
    Account a = TRY(tx.GetAccount(ctx, account));
    TRY(OwnerOnlyForAdmins(ctx, tx, p, a));
    // Uses the role read in this same transaction, so the age limit rule is judged against the
    // account as it is when the policy is stored.
    TRY(ChildHasAgeLimit(a.role, policy));
    Time now = Clock();
    TRY(tx.PutPolicy(ctx, account, policy, now));
    return tx.Audit(ctx, AuditEvent{.at = now, .actor = p.account_id, .action = "account.policy_updated",
                                    .target_type = "account", .target_id = account});
  }));
  // Called after the transaction has succeeded, so a listener that reads the policy finds the new
  // one, and a failed change notifies nobody.
  if (policy_changed_) policy_changed_(ctx, account);
  return policy;
}

}  // namespace quillmere::identity
