// Named queries of accounts, their preferences, devices and sign-in sessions. Secrets are
// never stored here: session tokens and device secrets only as SHA-256 digests, passwords
// only as their Argon2id hash.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sqlitedb/conn.h"

namespace quillmere::dbgen {

// A row of accounts.
struct Account {
  sqlitedb::Bytes id;
  std::string email;
  std::string email_normalized;
  std::string password_hash;
  std::string role;
  std::string display_name;
  std::string color;
  std::string locale;
  std::string state;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  int64_t password_changed_at = 0;
};
Status ScanAccount(sqlitedb::Rows& rows, Account& a);

// A row of devices.
struct Device {
  sqlitedb::Bytes id;
  sqlitedb::Bytes secret_hash;
  std::string name;
  std::string client;
  std::string client_version;
  int64_t created_at = 0;
  int64_t last_seen_at = 0;
  std::string last_network;
  std::optional<int64_t> revoked_at;
};
Status ScanDevice(sqlitedb::Rows& rows, Device& d);

// A row of account_sessions.
struct AccountSession {
  sqlitedb::Bytes id;
  sqlitedb::Bytes token_hash;
  sqlitedb::Bytes account_id;
  sqlitedb::Bytes device_id;
  std::string state;
  int64_t created_at = 0;
  int64_t last_used_at = 0;
  int64_t idle_expires_at = 0;
  int64_t absolute_expires_at = 0;
  bool quick_unlocked = false;
};
Status ScanAccountSession(sqlitedb::Rows& rows, AccountSession& s);

struct GetSessionByTokenHashRow {
  AccountSession account_session;
  std::string role;
  std::string account_state;
  std::string display_name;
  int64_t password_changed_at = 0;
};

struct ListDevicesForAccountRow {
  Device device;
  int64_t session_last_used_at = 0;
};

struct ListRememberedOnDeviceRow {
  sqlitedb::Bytes session_id;
  std::string state;
  int64_t idle_expires_at = 0;
  int64_t absolute_expires_at = 0;
  sqlitedb::Bytes account_id;
  std::string display_name;
  std::string color;
  std::string role;
  std::string account_state;
  bool has_quick_code = false;
  bool quick_code_allowed = false;
  bool quick_code_remote = false;
};

struct LastDeviceForAccountRow {
  std::string name;
  int64_t last_used_at = 0;
};

struct CreateAccountParams {
  sqlitedb::Bytes id;
  std::string email;
  std::string email_normalized;
  std::string password_hash;
  std::string role;
  std::string display_name;
  std::string color;
  std::string locale;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  int64_t password_changed_at = 0;
};

struct UpdateAccountPasswordParams {
  std::string password_hash;
  int64_t password_changed_at = 0;
  int64_t updated_at = 0;
  sqlitedb::Bytes id;
};

struct RehashAccountPasswordParams {
  std::string password_hash;
  sqlitedb::Bytes id;
};

struct UpdateAccountProfileParams {
  std::string display_name;
  std::string color;
  std::string locale;
  int64_t updated_at = 0;
  sqlitedb::Bytes id;
};

struct UpdateAccountRoleStateParams {
  std::string role;
  std::string state;
  int64_t updated_at = 0;
  sqlitedb::Bytes id;
};

struct PutAccountPreferencesParams {
  sqlitedb::Bytes account_id;
  std::string value;
  int64_t updated_at = 0;
};

struct CreateDeviceParams {
  sqlitedb::Bytes id;
  sqlitedb::Bytes secret_hash;
  std::string name;
  std::string client;
  std::string client_version;
  int64_t created_at = 0;
  int64_t last_seen_at = 0;
  std::string last_network;
};

struct TouchDeviceParams {
  int64_t last_seen_at = 0;
  std::string last_network;
  std::string name;
  std::string client;
  std::string client_version;
  sqlitedb::Bytes id;
};

struct SeenDeviceParams {
  int64_t last_seen_at = 0;
  std::string last_network;
  sqlitedb::Bytes id;
};

struct CreateSessionParams {
  sqlitedb::Bytes id;
  sqlitedb::Bytes token_hash;
  sqlitedb::Bytes account_id;
  sqlitedb::Bytes device_id;
  int64_t created_at = 0;
  int64_t last_used_at = 0;
  int64_t idle_expires_at = 0;
  int64_t absolute_expires_at = 0;
};

struct ActivateSessionParams {
  sqlitedb::Bytes token_hash;
  int64_t last_used_at = 0;
  int64_t idle_expires_at = 0;
  sqlitedb::Bytes id;
};

struct GetLiveSessionParams {
  sqlitedb::Bytes account_id;
  sqlitedb::Bytes device_id;
};

struct TouchSessionParams {
  int64_t last_used_at = 0;
  int64_t idle_expires_at = 0;
  sqlitedb::Bytes id;
};

struct SetSessionStateParams {
  std::string state;
  sqlitedb::Bytes id;
};

struct SetSessionQuickUnlockedParams {
  bool quick_unlocked = false;
  sqlitedb::Bytes id;
};

struct LockOtherActiveSessionsOnDeviceParams {
  sqlitedb::Bytes device_id;
  sqlitedb::Bytes id;  // the session to leave alone
};

struct RevokeAccountDeviceSessionParams {
  sqlitedb::Bytes account_id;
  sqlitedb::Bytes device_id;
};

struct RevokeAccountSessionsExceptParams {
  sqlitedb::Bytes account_id;
  sqlitedb::Bytes id;  // the session to leave alone
};

// Accounts and preferences.
Result<int64_t> CountAccounts(const Context& ctx, sqlitedb::DBTX& db);
Result<int64_t> CountActiveAdmins(const Context& ctx, sqlitedb::DBTX& db);
Status CreateAccount(const Context& ctx, sqlitedb::DBTX& db, const CreateAccountParams& p);
Result<Account> GetAccount(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& id);
// The caller normalises the address first.
Result<Account> GetAccountByEmail(const Context& ctx, sqlitedb::DBTX& db, std::string_view email_normalized);
// By display name without regard to ASCII letter case, then id.
Result<std::vector<Account>> ListAccounts(const Context& ctx, sqlitedb::DBTX& db);
Status UpdateAccountPassword(const Context& ctx, sqlitedb::DBTX& db, const UpdateAccountPasswordParams& p);
// The same password under a new hash: neither time moves.
Status RehashAccountPassword(const Context& ctx, sqlitedb::DBTX& db, const RehashAccountPasswordParams& p);
Status UpdateAccountProfile(const Context& ctx, sqlitedb::DBTX& db, const UpdateAccountProfileParams& p);
Status UpdateAccountRoleState(const Context& ctx, sqlitedb::DBTX& db, const UpdateAccountRoleStateParams& p);
Result<std::string> GetAccountPreferences(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& account_id);
Status PutAccountPreferences(const Context& ctx, sqlitedb::DBTX& db, const PutAccountPreferencesParams& p);

// Devices. Look-ups ignore revoked devices.
Status CreateDevice(const Context& ctx, sqlitedb::DBTX& db, const CreateDeviceParams& p);
Result<Device> GetDeviceBySecretHash(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& secret_hash);
Status TouchDevice(const Context& ctx, sqlitedb::DBTX& db, const TouchDeviceParams& p);
Status SeenDevice(const Context& ctx, sqlitedb::DBTX& db, const SeenDeviceParams& p);
// Devices where the account holds a session that is not revoked, most recently used first.
Result<std::vector<ListDevicesForAccountRow>> ListDevicesForAccount(const Context& ctx, sqlitedb::DBTX& db,
                                                                    const sqlitedb::Bytes& account_id);
Result<int64_t> CountLiveDevicesForAccount(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& account_id);
// The most recently used session in any state, with its device's name.
Result<LastDeviceForAccountRow> LastDeviceForAccount(const Context& ctx, sqlitedb::DBTX& db,
                                                     const sqlitedb::Bytes& account_id);

// Sessions.
Status CreateSession(const Context& ctx, sqlitedb::DBTX& db, const CreateSessionParams& p);
// In any state; the caller judges states and expiry times.
Result<GetSessionByTokenHashRow> GetSessionByTokenHash(const Context& ctx, sqlitedb::DBTX& db,
                                                       const sqlitedb::Bytes& token_hash);
Result<AccountSession> GetLiveSession(const Context& ctx, sqlitedb::DBTX& db, const GetLiveSessionParams& p);
// A session that is not revoked becomes active under a new token; 0 rows: revoked or absent.
Result<int64_t> ActivateSession(const Context& ctx, sqlitedb::DBTX& db, const ActivateSessionParams& p);
Status TouchSession(const Context& ctx, sqlitedb::DBTX& db, const TouchSessionParams& p);
// Sets the state of a session that is not revoked: a revoked session stays revoked, so a
// sign-out racing a revocation never brings it back.
Status SetSessionState(const Context& ctx, sqlitedb::DBTX& db, const SetSessionStateParams& p);
Status SetSessionQuickUnlocked(const Context& ctx, sqlitedb::DBTX& db, const SetSessionQuickUnlockedParams& p);
Status LockOtherActiveSessionsOnDevice(const Context& ctx, sqlitedb::DBTX& db,
                                       const LockOtherActiveSessionsOnDeviceParams& p);
Result<int64_t> RevokeAccountDeviceSession(const Context& ctx, sqlitedb::DBTX& db,
                                           const RevokeAccountDeviceSessionParams& p);
Status RevokeAccountSessions(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& account_id);
Status RevokeAccountSessionsExcept(const Context& ctx, sqlitedb::DBTX& db, const RevokeAccountSessionsExceptParams& p);
// The accounts remembered on a shared device, most recently used first.
Result<std::vector<ListRememberedOnDeviceRow>> ListRememberedOnDevice(const Context& ctx, sqlitedb::DBTX& db,
                                                                      const sqlitedb::Bytes& device_id);

}  // namespace quillmere::dbgen
