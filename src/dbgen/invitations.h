// Named queries of invitations, quick codes (device_unlocks), account policies and the audit
// log. An invitation code is stored only as its SHA-256 digest, a quick code only as its
// Argon2id hash.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sqlitedb/conn.h"

namespace quillmere::dbgen {

// A row of invitations.
struct Invitation {
  sqlitedb::Bytes id;
  sqlitedb::Bytes code_hash;
  sqlitedb::Bytes created_by;
  std::string role;
  std::string policy;  // JSON text
  std::string note;
  int64_t created_at = 0;
  int64_t expires_at = 0;
  std::optional<int64_t> accepted_at;
  std::optional<sqlitedb::Bytes> accepted_account_id;
  std::optional<int64_t> revoked_at;
};
Status ScanInvitation(sqlitedb::Rows& rows, Invitation& i);

// A row of device_unlocks: the quick code of one account on one device.
struct DeviceUnlock {
  sqlitedb::Bytes account_id;
  sqlitedb::Bytes device_id;
  std::string quick_code_hash;
  int64_t failed_attempts = 0;
  int64_t updated_at = 0;
};
Status ScanDeviceUnlock(sqlitedb::Rows& rows, DeviceUnlock& u);

// A row of account_policies.
struct AccountPolicy {
  sqlitedb::Bytes account_id;
  bool all_libraries = false;
  std::string age_limit;
  bool remote_access = false;
  std::string remote_max_quality;
  bool quick_code_allowed = false;
  bool quick_code_remote = false;
  int64_t private_quota_bytes = 0;
  bool downloads_allowed = false;
  int64_t updated_at = 0;
  bool live_tv_allowed = false;
  bool offline_allowed = false;
};
Status ScanAccountPolicy(sqlitedb::Rows& rows, AccountPolicy& p);

struct CreateInvitationParams {
  sqlitedb::Bytes id;
  sqlitedb::Bytes code_hash;
  sqlitedb::Bytes created_by;
  std::string role;
  std::string policy;
  std::string note;
  int64_t created_at = 0;
  int64_t expires_at = 0;
};

struct AcceptInvitationParams {
  std::optional<int64_t> accepted_at;
  sqlitedb::Bytes accepted_account_id;
  sqlitedb::Bytes id;
  int64_t expires_at = 0;  // the current time, which expires_at must lie after
};

struct RevokeInvitationParams {
  std::optional<int64_t> revoked_at;
  sqlitedb::Bytes id;
};

struct PutUnlockParams {
  sqlitedb::Bytes account_id;
  sqlitedb::Bytes device_id;
  std::string quick_code_hash;
  int64_t updated_at = 0;
};

struct GetUnlockParams {
  sqlitedb::Bytes account_id;
  sqlitedb::Bytes device_id;
};

struct FailUnlockParams {
  int64_t updated_at = 0;
  sqlitedb::Bytes account_id;
  sqlitedb::Bytes device_id;
};

struct ResetUnlockFailuresParams {
  int64_t updated_at = 0;
  sqlitedb::Bytes account_id;
  sqlitedb::Bytes device_id;
};

struct DeleteUnlockParams {
  sqlitedb::Bytes account_id;
  sqlitedb::Bytes device_id;
};

// Not the column order of AccountPolicy: the two later rights come before updated_at.
struct UpsertPolicyParams {
  sqlitedb::Bytes account_id;
  bool all_libraries = false;
  std::string age_limit;
  bool remote_access = false;
  std::string remote_max_quality;
  bool quick_code_allowed = false;
  bool quick_code_remote = false;
  int64_t private_quota_bytes = 0;
  bool downloads_allowed = false;
  bool live_tv_allowed = false;
  bool offline_allowed = false;
  int64_t updated_at = 0;
};

struct InsertAuditParams {
  sqlitedb::Bytes id;
  int64_t at = 0;
  std::optional<sqlitedb::Bytes> actor_account_id;
  std::string action;
  std::string target_type;
  std::optional<sqlitedb::Bytes> target_id;
  std::string details;  // a JSON object, "{}" when there are none
};

// Invitations.
Status CreateInvitation(const Context& ctx, sqlitedb::DBTX& db, const CreateInvitationParams& p);
// Whatever its state; the caller judges expiry, use and withdrawal.
Result<Invitation> GetInvitationByCodeHash(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& code_hash);
// Neither accepted nor revoked and expiring after now; newest first.
Result<std::vector<Invitation>> ListOpenInvitations(const Context& ctx, sqlitedb::DBTX& db, int64_t now);
// 1 when accepted; 0 when used, withdrawn or expired.
Result<int64_t> AcceptInvitation(const Context& ctx, sqlitedb::DBTX& db, const AcceptInvitationParams& p);
// 1 when withdrawn; 0 when used or withdrawn already (expiry is not tested).
Result<int64_t> RevokeInvitation(const Context& ctx, sqlitedb::DBTX& db, const RevokeInvitationParams& p);

// Quick codes.
// Sets the code and starts its failure counter at 0.
Status PutUnlock(const Context& ctx, sqlitedb::DBTX& db, const PutUnlockParams& p);
Result<DeviceUnlock> GetUnlock(const Context& ctx, sqlitedb::DBTX& db, const GetUnlockParams& p);
// Counts one try; the counter after it (kErrNoRows without a row).
Result<int64_t> FailUnlock(const Context& ctx, sqlitedb::DBTX& db, const FailUnlockParams& p);
Status ResetUnlockFailures(const Context& ctx, sqlitedb::DBTX& db, const ResetUnlockFailuresParams& p);
Status DeleteUnlock(const Context& ctx, sqlitedb::DBTX& db, const DeleteUnlockParams& p);
Status DeleteAccountUnlocks(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& account_id);

// Policies.
Result<AccountPolicy> GetPolicy(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& account_id);
Status UpsertPolicy(const Context& ctx, sqlitedb::DBTX& db, const UpsertPolicyParams& p);

// Audit.
Status InsertAudit(const Context& ctx, sqlitedb::DBTX& db, const InsertAuditParams& p);

}  // namespace quillmere::dbgen
