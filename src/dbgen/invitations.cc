/*
 * Stores invitations, per-device quick codes, account policies and audit entries, with one SQL
 * statement per function. Values are bound and read back by position, so each statement's column
 * order must agree with its argument list or with the Scan helper it uses. Rules that must hold
 * under concurrent calls, such as accepting an invitation once or counting failed tries, are
 * decided inside a single UPDATE instead of by a read followed by a write. The caller learns the
 * outcome from the row count or the returned value.
 */
#include "dbgen/invitations.h"

namespace quillmere::dbgen {

using sqlitedb::Bytes;
using sqlitedb::Rows;

// Shared by GetInvitationByCodeHash and ListOpenInvitations, so a column added or moved here must
// change in both SELECT lists. The last three fields are optional because they stay NULL until the
// invitation is accepted or revoked.
Status ScanInvitation(Rows& rows, Invitation& i) {
  return rows.Scan(i.id, i.code_hash, i.created_by, i.role, i.policy, i.note, i.created_at, i.expires_at,
                   i.accepted_at, i.accepted_account_id, i.revoked_at);
}

Status ScanDeviceUnlock(Rows& rows, DeviceUnlock& u) {
  return rows.Scan(u.account_id, u.device_id, u.quick_code_hash, u.failed_attempts, u.updated_at);
}

// Follows the SELECT list of GetPolicy, where live_tv_allowed and offline_allowed come after
// updated_at. UpsertPolicy binds them before it, so the two orders cannot be copied from one
// another.
Status ScanAccountPolicy(Rows& rows, AccountPolicy& p) {
  return rows.Scan(p.account_id, p.all_libraries, p.age_limit, p.remote_access, p.remote_max_quality,
                   p.quick_code_allowed, p.quick_code_remote, p.private_quota_bytes, p.downloads_allowed,
                   p.updated_at, p.live_tv_allowed, p.offline_allowed);
}

// Invitations.

constexpr std::string_view kCreateInvitation = R"sql(-- name: CreateInvitation :exec
INSERT INTO invitations (id, code_hash, created_by, role, policy, note, created_at, expires_at)
VALUES (?, ?, ?, ?, ?, ?, ?, ?))sql";

// Leaves accepted_at, accepted_account_id and revoked_at out of the insert; ListOpenInvitations
// and AcceptInvitation both rely on accepted_at and revoked_at being NULL in an open invitation.
Status CreateInvitation(const Context& ctx, sqlitedb::DBTX& db, const CreateInvitationParams& p) {
  return sqlitedb::Exec(ctx, db, kCreateInvitation,
                        {p.id, p.code_hash, p.created_by, p.role, p.policy, p.note, p.created_at, p.expires_at});
}

constexpr std::string_view kGetInvitationByCodeHash = R"sql(-- name: GetInvitationByCodeHash :one
SELECT id, code_hash, created_by, role, policy, note, created_at, expires_at, accepted_at, accepted_account_id,
       revoked_at
FROM invitations WHERE code_hash = ?)sql";

Result<Invitation> GetInvitationByCodeHash(const Context& ctx, sqlitedb::DBTX& db, const Bytes& code_hash) {
  return sqlitedb::QueryOne<Invitation>(ctx, db, kGetInvitationByCodeHash, {code_hash}, ScanInvitation);
}

// The expiry test is strict: an invitation with expires_at 1000 is listed at 999 but no longer at
// 1000. Equal creation times are ordered by id, which keeps the list stable between calls.
constexpr std::string_view kListOpenInvitations = R"sql(-- name: ListOpenInvitations :many
SELECT id, code_hash, created_by, role, policy, note, created_at, expires_at, accepted_at, accepted_account_id,
       revoked_at
FROM invitations
WHERE accepted_at IS NULL AND revoked_at IS NULL AND expires_at > ?
ORDER BY created_at DESC, id)sql";

Result<std::vector<Invitation>> ListOpenInvitations(const Context& ctx, sqlitedb::DBTX& db, int64_t now) {
  return sqlitedb::QueryMany<Invitation>(ctx, db, kListOpenInvitations, {now}, ScanInvitation);
}

// The WHERE clause repeats the conditions of an open invitation, so the state is checked at the
// moment of writing, even if it was read earlier through GetInvitationByCodeHash. Of two callers
// accepting the same invitation, the first gets 1 and the second 0, because accepted_at is then
// set. A caller must treat 0 as a refusal, since the call itself still succeeds.
constexpr std::string_view kAcceptInvitation = R"sql(-- name: AcceptInvitation :execrows
UPDATE invitations SET accepted_at = ?, accepted_account_id = ?
WHERE id = ? AND accepted_at IS NULL AND revoked_at IS NULL AND expires_at > ?)sql";

Result<int64_t> AcceptInvitation(const Context& ctx, sqlitedb::DBTX& db, const AcceptInvitationParams& p) {
  // The last value is compared with the stored expiry and never written. Both times are bound
  // separately, so the caller supplies the current time for each.
  return sqlitedb::ExecRows(ctx, db, kAcceptInvitation, {p.accepted_at, p.accepted_account_id, p.id, p.expires_at});
}

// Excluding accepted rows means an invitation ends up either accepted or revoked, never both
// through these two statements. A second revocation keeps the first revoked_at.
constexpr std::string_view kRevokeInvitation = R"sql(-- name: RevokeInvitation :execrows
UPDATE invitations SET revoked_at = ? WHERE id = ? AND accepted_at IS NULL AND revoked_at IS NULL)sql";

Result<int64_t> RevokeInvitation(const Context& ctx, sqlitedb::DBTX& db, const RevokeInvitationParams& p) {
  return sqlitedb::ExecRows(ctx, db, kRevokeInvitation, {p.revoked_at, p.id});
}

// Quick codes.

constexpr std::string_view kPutUnlock = R"sql(-- name: PutUnlock :exec
INSERT INTO device_unlocks (account_id, device_id, quick_code_hash, failed_attempts, updated_at)
VALUES (?, ?, ?, 0, ?)
ON CONFLICT (account_id, device_id) DO UPDATE SET
  quick_code_hash = excluded.quick_code_hash, failed_attempts = 0, updated_at = excluded.updated_at)sql";

// Four values fill five columns, as the counter is a literal 0. On an existing account and device
// pair the conflict branch replaces the hash and clears the counter too, so a new code does not
// inherit the failures of the old one.
Status PutUnlock(const Context& ctx, sqlitedb::DBTX& db, const PutUnlockParams& p) {
  return sqlitedb::Exec(ctx, db, kPutUnlock, {p.account_id, p.device_id, p.quick_code_hash, p.updated_at});
}

constexpr std::string_view kGetUnlock = R"sql(-- name: GetUnlock :one
SELECT account_id, device_id, quick_code_hash, failed_attempts, updated_at
FROM device_unlocks WHERE account_id = ? AND device_id = ?)sql";

Result<DeviceUnlock> GetUnlock(const Context& ctx, sqlitedb::DBTX& db, const GetUnlockParams& p) {
  return sqlitedb::QueryOne<DeviceUnlock>(ctx, db, kGetUnlock, {p.account_id, p.device_id}, ScanDeviceUnlock);
}

// The increment and the read are one statement, so two simultaneous failures on a counter of 2
// return 3 and 4 instead of both returning 3. No limit is applied here; the caller compares the
// returned count with its own.
constexpr std::string_view kFailUnlock = R"sql(-- name: FailUnlock :one
UPDATE device_unlocks SET failed_attempts = failed_attempts + 1, updated_at = ?
WHERE account_id = ? AND device_id = ?
RETURNING failed_attempts)sql";

Result<int64_t> FailUnlock(const Context& ctx, sqlitedb::DBTX& db, const FailUnlockParams& p) {
  return sqlitedb::QueryOne<int64_t>(ctx, db, kFailUnlock, {p.updated_at, p.account_id, p.device_id},
                                     [](Rows& rows, int64_t& n) { return rows.Scan(n); });
}

// Keeps the quick code itself and only clears the count; unlike FailUnlock, a missing row goes
// unreported.
constexpr std::string_view kResetUnlockFailures = R"sql(-- name: ResetUnlockFailures :exec
UPDATE device_unlocks SET failed_attempts = 0, updated_at = ? WHERE account_id = ? AND device_id = ?)sql";

Status ResetUnlockFailures(const Context& ctx, sqlitedb::DBTX& db, const ResetUnlockFailuresParams& p) {
  return sqlitedb::Exec(ctx, db, kResetUnlockFailures, {p.updated_at, p.account_id, p.device_id});
}

constexpr std::string_view kDeleteUnlock = R"sql(-- name: DeleteUnlock :exec
DELETE FROM device_unlocks WHERE account_id = ? AND device_id = ?)sql";

Status DeleteUnlock(const Context& ctx, sqlitedb::DBTX& db, const DeleteUnlockParams& p) {
  return sqlitedb::Exec(ctx, db, kDeleteUnlock, {p.account_id, p.device_id});
}

// Matches on the account alone, so its quick codes on all devices go at once, where DeleteUnlock
// removes a single pair.
constexpr std::string_view kDeleteAccountUnlocks = R"sql(-- name: DeleteAccountUnlocks :exec
DELETE FROM device_unlocks WHERE account_id = ?)sql";

Status DeleteAccountUnlocks(const Context& ctx, sqlitedb::DBTX& db, const Bytes& account_id) {
  return sqlitedb::Exec(ctx, db, kDeleteAccountUnlocks, {account_id});
}

// Policies.

constexpr std::string_view kGetPolicy = R"sql(-- name: GetPolicy :one
SELECT account_id, all_libraries, age_limit, remote_access, remote_max_quality, quick_code_allowed,
       quick_code_remote, private_quota_bytes, downloads_allowed, updated_at, live_tv_allowed, offline_allowed
FROM account_policies WHERE account_id = ?)sql";

// An account without a policy row yields an error from QueryOne, not a default AccountPolicy.
Result<AccountPolicy> GetPolicy(const Context& ctx, sqlitedb::DBTX& db, const Bytes& account_id) {
  return sqlitedb::QueryOne<AccountPolicy>(ctx, db, kGetPolicy, {account_id}, ScanAccountPolicy);
}

// The conflict branch overwrites every column but the key, with no merging. To change one right, a
// caller must pass the current values of the others as well, or the defaults in UpsertPolicyParams
// (false, 0, empty text) replace them.
constexpr std::string_view kUpsertPolicy = R"sql(-- name: UpsertPolicy :exec
INSERT INTO account_policies (account_id, all_libraries, age_limit, remote_access, remote_max_quality,
                              quick_code_allowed, quick_code_remote, private_quota_bytes, downloads_allowed,
                              live_tv_allowed, offline_allowed, updated_at)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)
ON CONFLICT (account_id) DO UPDATE SET
  all_libraries = excluded.all_libraries, age_limit = excluded.age_limit, remote_access = excluded.remote_access,
  remote_max_quality = excluded.remote_max_quality, quick_code_allowed = excluded.quick_code_allowed,
  quick_code_remote = excluded.quick_code_remote, private_quota_bytes = excluded.private_quota_bytes,
  downloads_allowed = excluded.downloads_allowed, live_tv_allowed = excluded.live_tv_allowed,
  offline_allowed = excluded.offline_allowed, updated_at = excluded.updated_at)sql";

Status UpsertPolicy(const Context& ctx, sqlitedb::DBTX& db, const UpsertPolicyParams& p) {
  return sqlitedb::Exec(ctx, db, kUpsertPolicy,
                        {p.account_id, p.all_libraries, p.age_limit, p.remote_access, p.remote_max_quality,
                         p.quick_code_allowed, p.quick_code_remote, p.private_quota_bytes, p.downloads_allowed,
                         p.live_tv_allowed, p.offline_allowed, p.updated_at});
}

// Audit.

constexpr std::string_view kInsertAudit = R"sql(-- name: InsertAudit :exec
INSERT INTO audit_events (id, at, actor_account_id, action, target_type, target_id, details)
VALUES (?, ?, ?, ?, ?, ?, ?))sql";

// Plain insert with no conflict clause: an entry is added, never updated. An absent actor or
// target id is carried as an empty optional.
Status InsertAudit(const Context& ctx, sqlitedb::DBTX& db, const InsertAuditParams& p) {
  return sqlitedb::Exec(ctx, db, kInsertAudit,
                        {p.id, p.at, p.actor_account_id, p.action, p.target_type, p.target_id, p.details});
}

}  // namespace quillmere::dbgen
