/*
 * Runs the SQL for accounts, their preferences, devices and the sessions that tie an account to a
 * device. Each statement is a constant with a function that binds its parameters by position and
 * hands it to a sqlitedb helper: Exec for plain writes, ExecRows where the caller needs the number
 * of rows changed, QueryOne and QueryMany with a scanner for reads. A SELECT list and its scanner
 * must therefore change together. No statement here begins or commits a transaction; the caller
 * chooses the DBTX. No update here takes a session out of 'revoked'.
 */
#include "dbgen/accounts.h"

namespace quillmere::dbgen {

using sqlitedb::Bytes;
using sqlitedb::Rows;

// Reads the 12 columns by position, so GetAccount, GetAccountByEmail and ListAccounts must all
// select them in this order. Swapping two text columns in one of them would fill the wrong fields.
Status ScanAccount(Rows& rows, Account& a) {
  return rows.Scan(a.id, a.email, a.email_normalized, a.password_hash, a.role, a.display_name, a.color, a.locale,
                   a.state, a.created_at, a.updated_at, a.password_changed_at);
}

// Expects the 9 columns in the order GetDeviceBySecretHash selects them. ListDevicesForAccount
// repeats this order in its own scanner, so a new column has to be added in both places.
Status ScanDevice(Rows& rows, Device& d) {
  return rows.Scan(d.id, d.secret_hash, d.name, d.client, d.client_version, d.created_at, d.last_seen_at,
                   d.last_network, d.revoked_at);
}

// Expects the 10 session columns in the order of GetLiveSession. GetSessionByTokenHash reads the
// same ten itself before its account columns, so both must be kept in step.
Status ScanAccountSession(Rows& rows, AccountSession& s) {
  return rows.Scan(s.id, s.token_hash, s.account_id, s.device_id, s.state, s.created_at, s.last_used_at,
                   s.idle_expires_at, s.absolute_expires_at, s.quick_unlocked);
}

namespace {

// Suits queries that give one integer in one row. A count(*) without GROUP BY gives a row even
// when nothing matches, so an empty table reads as 0, not as a missing row.
Result<int64_t> ScalarInt(const Context& ctx, sqlitedb::DBTX& db, std::string_view sql, const sqlitedb::Args& args) {
  return sqlitedb::QueryOne<int64_t>(ctx, db, sql, args, [](Rows& rows, int64_t& n) { return rows.Scan(n); });
}

}  // namespace

// Accounts and preferences.

constexpr std::string_view kCountAccounts = R"sql(-- name: CountAccounts :one
SELECT count(*) FROM accounts)sql";

Result<int64_t> CountAccounts(const Context& ctx, sqlitedb::DBTX& db) { return ScalarInt(ctx, db, kCountAccounts, {}); }

// Both conditions must hold: an admin whose state is anything but 'active' is not counted.
constexpr std::string_view kCountActiveAdmins = R"sql(-- name: CountActiveAdmins :one
SELECT count(*) FROM accounts WHERE role = 'admin' AND state = 'active')sql";

Result<int64_t> CountActiveAdmins(const Context& ctx, sqlitedb::DBTX& db) {
  return ScalarInt(ctx, db, kCountActiveAdmins, {});
}

// The state is the literal 'active', so 12 columns take only 11 parameters. The three times follow
// that literal; a new column must keep its place in the column list, the VALUES list and the
// binding alike.
constexpr std::string_view kCreateAccount = R"sql(-- name: CreateAccount :exec
INSERT INTO accounts (id, email, email_normalized, password_hash, role, display_name, color, locale, state,
                      created_at, updated_at, password_changed_at)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'active', ?, ?, ?))sql";

Status CreateAccount(const Context& ctx, sqlitedb::DBTX& db, const CreateAccountParams& p) {
  return sqlitedb::Exec(ctx, db, kCreateAccount,
                        {p.id, p.email, p.email_normalized, p.password_hash, p.role, p.display_name, p.color, p.locale,
                         p.created_at, p.updated_at, p.password_changed_at});
}

// No filter on state: an account is found whether or not it is active, and the caller has to look
// at the state it gets back.
constexpr std::string_view kGetAccount = R"sql(-- name: GetAccount :one
SELECT id, email, email_normalized, password_hash, role, display_name, color, locale, state,
       created_at, updated_at, password_changed_at
FROM accounts WHERE id = ?)sql";

Result<Account> GetAccount(const Context& ctx, sqlitedb::DBTX& db, const Bytes& id) {
  return sqlitedb::QueryOne<Account>(ctx, db, kGetAccount, {id}, ScanAccount);
}

// Compares with the normalized column and changes nothing in the argument, so the caller must pass
// the address normalized the same way as when the account was created. As in GetAccount, the state
// is not filtered.
constexpr std::string_view kGetAccountByEmail = R"sql(-- name: GetAccountByEmail :one
SELECT id, email, email_normalized, password_hash, role, display_name, color, locale, state,
       created_at, updated_at, password_changed_at
FROM accounts WHERE email_normalized = ?)sql";

Result<Account> GetAccountByEmail(const Context& ctx, sqlitedb::DBTX& db, std::string_view email_normalized) {
  return sqlitedb::QueryOne<Account>(ctx, db, kGetAccountByEmail, {email_normalized}, ScanAccount);
}

// NOCASE in SQLite folds only ASCII letters, so "anna" and "Anna" sort as equal but accented
// capitals stay apart from their small forms. The id settles equal names, which keeps the order
// stable between calls.
constexpr std::string_view kListAccounts = R"sql(-- name: ListAccounts :many
SELECT id, email, email_normalized, password_hash, role, display_name, color, locale, state,
       created_at, updated_at, password_changed_at
FROM accounts ORDER BY display_name COLLATE NOCASE, id)sql";

Result<std::vector<Account>> ListAccounts(const Context& ctx, sqlitedb::DBTX& db) {
  return sqlitedb::QueryMany<Account>(ctx, db, kListAccounts, {}, ScanAccount);
}

// Moves password_changed_at along with the hash. GetSessionByTokenHash returns that time beside
// the session, so a caller can set it against the session's own times.
constexpr std::string_view kUpdateAccountPassword = R"sql(-- name: UpdateAccountPassword :exec
UPDATE accounts SET password_hash = ?, password_changed_at = ?, updated_at = ? WHERE id = ?)sql";

Status UpdateAccountPassword(const Context& ctx, sqlitedb::DBTX& db, const UpdateAccountPasswordParams& p) {
  return sqlitedb::Exec(ctx, db, kUpdateAccountPassword, {p.password_hash, p.password_changed_at, p.updated_at, p.id});
}

// Writes the hash alone. Both times stay as they were, so the row does not look as if the password
// had changed; a real change belongs in UpdateAccountPassword.
constexpr std::string_view kRehashAccountPassword = R"sql(-- name: RehashAccountPassword :exec
UPDATE accounts SET password_hash = ? WHERE id = ?)sql";

Status RehashAccountPassword(const Context& ctx, sqlitedb::DBTX& db, const RehashAccountPasswordParams& p) {
  return sqlitedb::Exec(ctx, db, kRehashAccountPassword, {p.password_hash, p.id});
}

// Writes all three profile fields each time, so a caller changing one must pass the current values
// of the others.
constexpr std::string_view kUpdateAccountProfile = R"sql(-- name: UpdateAccountProfile :exec
UPDATE accounts SET display_name = ?, color = ?, locale = ?, updated_at = ? WHERE id = ?)sql";

Status UpdateAccountProfile(const Context& ctx, sqlitedb::DBTX& db, const UpdateAccountProfileParams& p) {
  return sqlitedb::Exec(ctx, db, kUpdateAccountProfile, {p.display_name, p.color, p.locale, p.updated_at, p.id});
}

// Changes the account row only. Its sessions keep their own state, and GetSessionByTokenHash shows
// the new role and state on the next lookup because it joins the account.
constexpr std::string_view kUpdateAccountRoleState = R"sql(-- name: UpdateAccountRoleState :exec
UPDATE accounts SET role = ?, state = ?, updated_at = ? WHERE id = ?)sql";

Status UpdateAccountRoleState(const Context& ctx, sqlitedb::DBTX& db, const UpdateAccountRoleStateParams& p) {
  return sqlitedb::Exec(ctx, db, kUpdateAccountRoleState, {p.role, p.state, p.updated_at, p.id});
}

// Hands back the stored text as it is, without parsing it.
constexpr std::string_view kGetAccountPreferences = R"sql(-- name: GetAccountPreferences :one
SELECT value FROM account_preferences WHERE account_id = ?)sql";

Result<std::string> GetAccountPreferences(const Context& ctx, sqlitedb::DBTX& db, const Bytes& account_id) {
  return sqlitedb::QueryOne<std::string>(ctx, db, kGetAccountPreferences, {account_id},
                                         [](Rows& rows, std::string& v) { return rows.Scan(v); });
}

// Inserts the first time and overwrites afterwards; excluded names the row that could not be
// inserted. The new value replaces the old one whole, with no merging. The conflict clause needs a
// unique index or primary key on account_id.
constexpr std::string_view kPutAccountPreferences = R"sql(-- name: PutAccountPreferences :exec
INSERT INTO account_preferences (account_id, value, updated_at) VALUES (?, ?, ?)
ON CONFLICT (account_id) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at)sql";

Status PutAccountPreferences(const Context& ctx, sqlitedb::DBTX& db, const PutAccountPreferencesParams& p) {
  return sqlitedb::Exec(ctx, db, kPutAccountPreferences, {p.account_id, p.value, p.updated_at});
}

// Devices.

constexpr std::string_view kCreateDevice = R"sql(-- name: CreateDevice :exec
INSERT INTO devices (id, secret_hash, name, client, client_version, created_at, last_seen_at, last_network)
VALUES (?, ?, ?, ?, ?, ?, ?, ?))sql";

// The insert names no revoked_at, so that column takes its default; GetDeviceBySecretHash finds
// the device only while it is null.
Status CreateDevice(const Context& ctx, sqlitedb::DBTX& db, const CreateDeviceParams& p) {
  return sqlitedb::Exec(ctx, db, kCreateDevice,
                        {p.id, p.secret_hash, p.name, p.client, p.client_version, p.created_at, p.last_seen_at,
                         p.last_network});
}

// A revoked device gives no row, just like an unknown hash, so the caller can't tell the two apart
// from this result.
constexpr std::string_view kGetDeviceBySecretHash = R"sql(-- name: GetDeviceBySecretHash :one
SELECT id, secret_hash, name, client, client_version, created_at, last_seen_at, last_network, revoked_at
FROM devices WHERE secret_hash = ? AND revoked_at IS NULL)sql";

Result<Device> GetDeviceBySecretHash(const Context& ctx, sqlitedb::DBTX& db, const Bytes& secret_hash) {
  return sqlitedb::QueryOne<Device>(ctx, db, kGetDeviceBySecretHash, {secret_hash}, ScanDevice);
}

// Also rewrites the name, client and version, so all of them must be given. SeenDevice is the
// narrower write for when only the time and network changed.
constexpr std::string_view kTouchDevice = R"sql(-- name: TouchDevice :exec
UPDATE devices SET last_seen_at = ?, last_network = ?, name = ?, client = ?, client_version = ? WHERE id = ?)sql";

Status TouchDevice(const Context& ctx, sqlitedb::DBTX& db, const TouchDeviceParams& p) {
  return sqlitedb::Exec(ctx, db, kTouchDevice,
                        {p.last_seen_at, p.last_network, p.name, p.client, p.client_version, p.id});
}

// Leaves the name and client details alone, so a caller that doesn't have them can't blank them.
constexpr std::string_view kSeenDevice = R"sql(-- name: SeenDevice :exec
UPDATE devices SET last_seen_at = ?, last_network = ? WHERE id = ?)sql";

Status SeenDevice(const Context& ctx, sqlitedb::DBTX& db, const SeenDeviceParams& p) {
  return sqlitedb::Exec(ctx, db, kSeenDevice, {p.last_seen_at, p.last_network, p.id});
}

// Goes through sessions to find the devices, giving a row per session that is not revoked. A
// locked session still lists its device; a revoked device is left out even if its session is not.
// The most recently used come first.
constexpr std::string_view kListDevicesForAccount = R"sql(-- name: ListDevicesForAccount :many
SELECT d.id, d.secret_hash, d.name, d.client, d.client_version, d.created_at, d.last_seen_at, d.last_network,
       d.revoked_at, s.last_used_at AS session_last_used_at
FROM devices d
JOIN account_sessions s ON s.device_id = d.id
WHERE s.account_id = ? AND s.state <> 'revoked' AND d.revoked_at IS NULL
ORDER BY s.last_used_at DESC, d.id)sql";

Result<std::vector<ListDevicesForAccountRow>> ListDevicesForAccount(const Context& ctx, sqlitedb::DBTX& db,
                                                                    const Bytes& account_id) {
  return sqlitedb::QueryMany<ListDevicesForAccountRow>(
      ctx, db, kListDevicesForAccount, {account_id}, [](Rows& rows, ListDevicesForAccountRow& r) {
        // The nine device columns fill the nested Device, and the session's last use comes tenth,
        // as in the SELECT.
        Device& d = r.device;
        return rows.Scan(d.id, d.secret_hash, d.name, d.client, d.client_version, d.created_at, d.last_seen_at,
                         d.last_network, d.revoked_at, r.session_last_used_at);
      });
}

// Counts session rows, locked ones included, and does not look at the devices table, whereas
// ListDevicesForAccount also requires the device not to be revoked.
constexpr std::string_view kCountLiveDevicesForAccount = R"sql(-- name: CountLiveDevicesForAccount :one
SELECT count(*) FROM account_sessions WHERE account_id = ? AND state <> 'revoked')sql";

Result<int64_t> CountLiveDevicesForAccount(const Context& ctx, sqlitedb::DBTX& db, const Bytes& account_id) {
  return ScalarInt(ctx, db, kCountLiveDevicesForAccount, {account_id});
}

// Has no filter on state, so a revoked session or device still counts and the last use stays known
// after all sessions have ended.
constexpr std::string_view kLastDeviceForAccount = R"sql(-- name: LastDeviceForAccount :one
SELECT d.name, s.last_used_at
FROM account_sessions s
JOIN devices d ON d.id = s.device_id
WHERE s.account_id = ?
ORDER BY s.last_used_at DESC
LIMIT 1)sql";

Result<LastDeviceForAccountRow> LastDeviceForAccount(const Context& ctx, sqlitedb::DBTX& db, const Bytes& account_id) {
  return sqlitedb::QueryOne<LastDeviceForAccountRow>(
      ctx, db, kLastDeviceForAccount, {account_id},
      [](Rows& rows, LastDeviceForAccountRow& r) { return rows.Scan(r.name, r.last_used_at); });
}

// Sessions.

constexpr std::string_view kCreateSession = R"sql(-- name: CreateSession :exec
INSERT INTO account_sessions (id, token_hash, account_id, device_id, state, created_at, last_used_at,
                              idle_expires_at, absolute_expires_at)
VALUES (?, ?, ?, ?, 'active', ?, ?, ?, ?))sql";

// A session starts as 'active' through a literal in the SQL, so 9 columns take 8 parameters.
// quick_unlocked is not named and takes its column default.
Status CreateSession(const Context& ctx, sqlitedb::DBTX& db, const CreateSessionParams& p) {
  return sqlitedb::Exec(ctx, db, kCreateSession,
                        {p.id, p.token_hash, p.account_id, p.device_id, p.created_at, p.last_used_at,
                         p.idle_expires_at, p.absolute_expires_at});
}

// Filters on the token hash alone. Revoked, locked and expired sessions come back too, as do those
// of accounts that are not active, so the caller must check the states and both expiry times. The
// alias account_state keeps the two state columns apart.
constexpr std::string_view kGetSessionByTokenHash = R"sql(-- name: GetSessionByTokenHash :one
SELECT s.id, s.token_hash, s.account_id, s.device_id, s.state, s.created_at, s.last_used_at, s.idle_expires_at,
       s.absolute_expires_at, s.quick_unlocked,
       a.role, a.state AS account_state, a.display_name, a.password_changed_at
FROM account_sessions s
JOIN accounts a ON a.id = s.account_id
WHERE s.token_hash = ?)sql";

Result<GetSessionByTokenHashRow> GetSessionByTokenHash(const Context& ctx, sqlitedb::DBTX& db,
                                                       const Bytes& token_hash) {
  return sqlitedb::QueryOne<GetSessionByTokenHashRow>(
      ctx, db, kGetSessionByTokenHash, {token_hash}, [](Rows& rows, GetSessionByTokenHashRow& r) {
        // The ten session columns come first, then the four from accounts; Scan follows that
        // order, not the names.
        AccountSession& s = r.account_session;
        return rows.Scan(s.id, s.token_hash, s.account_id, s.device_id, s.state, s.created_at, s.last_used_at,
                         s.idle_expires_at, s.absolute_expires_at, s.quick_unlocked, r.role, r.account_state,
                         r.display_name, r.password_changed_at);
      });
}

// Live means not revoked here: a locked session is returned, and so is one past its expiry times,
// which this query does not compare.
constexpr std::string_view kGetLiveSession = R"sql(-- name: GetLiveSession :one
SELECT id, token_hash, account_id, device_id, state, created_at, last_used_at, idle_expires_at,
       absolute_expires_at, quick_unlocked
FROM account_sessions WHERE account_id = ? AND device_id = ? AND state <> 'revoked')sql";

Result<AccountSession> GetLiveSession(const Context& ctx, sqlitedb::DBTX& db, const GetLiveSessionParams& p) {
  return sqlitedb::QueryOne<AccountSession>(ctx, db, kGetLiveSession, {p.account_id, p.device_id},
                                            ScanAccountSession);
}

// Puts a new token hash on an existing session, so the former token no longer finds it. The
// quick_unlocked flag is cleared and the idle expiry moves, but absolute_expires_at stays, so
// reactivating does not extend the session's full life. A result of 0 means the id is unknown or
// the session is revoked.
constexpr std::string_view kActivateSession = R"sql(-- name: ActivateSession :execrows
UPDATE account_sessions
SET token_hash = ?, state = 'active', last_used_at = ?, idle_expires_at = ?, quick_unlocked = 0
WHERE id = ? AND state <> 'revoked')sql";

Result<int64_t> ActivateSession(const Context& ctx, sqlitedb::DBTX& db, const ActivateSessionParams& p) {
  return sqlitedb::ExecRows(ctx, db, kActivateSession, {p.token_hash, p.last_used_at, p.idle_expires_at, p.id});
}

// Moves the idle expiry only. The absolute expiry is left alone, so constant use can't push it
// back.
constexpr std::string_view kTouchSession = R"sql(-- name: TouchSession :exec
UPDATE account_sessions SET last_used_at = ?, idle_expires_at = ? WHERE id = ?)sql";

Status TouchSession(const Context& ctx, sqlitedb::DBTX& db, const TouchSessionParams& p) {
  return sqlitedb::Exec(ctx, db, kTouchSession, {p.last_used_at, p.idle_expires_at, p.id});
}

// The guard makes revocation final: setting 'active' on a revoked session matches no row. Exec
// returns only a Status without a count, so a caller that must know whether a row changed needs an
// ExecRows statement such as ActivateSession.
constexpr std::string_view kSetSessionState = R"sql(-- name: SetSessionState :exec
UPDATE account_sessions SET state = ? WHERE id = ? AND state <> 'revoked')sql";

Status SetSessionState(const Context& ctx, sqlitedb::DBTX& db, const SetSessionStateParams& p) {
  return sqlitedb::Exec(ctx, db, kSetSessionState, {p.state, p.id});
}

// Sets the flag without touching the session's state or times; ActivateSession puts it back to 0.
constexpr std::string_view kSetSessionQuickUnlocked = R"sql(-- name: SetSessionQuickUnlocked :exec
UPDATE account_sessions SET quick_unlocked = ? WHERE id = ?)sql";

Status SetSessionQuickUnlocked(const Context& ctx, sqlitedb::DBTX& db, const SetSessionQuickUnlockedParams& p) {
  return sqlitedb::Exec(ctx, db, kSetSessionQuickUnlocked, {p.quick_unlocked, p.id});
}

// Spares the session whose id is given. With A and B active and C revoked on one device, passing A
// locks B and leaves C revoked, because only 'active' rows match.
constexpr std::string_view kLockOtherActiveSessionsOnDevice = R"sql(-- name: LockOtherActiveSessionsOnDevice :exec
UPDATE account_sessions SET state = 'locked' WHERE device_id = ? AND id <> ? AND state = 'active')sql";

Status LockOtherActiveSessionsOnDevice(const Context& ctx, sqlitedb::DBTX& db,
                                       const LockOtherActiveSessionsOnDeviceParams& p) {
  return sqlitedb::Exec(ctx, db, kLockOtherActiveSessionsOnDevice, {p.device_id, p.id});
}

// Rows already revoked don't match, so the count is 0 on a second call or when the account has no
// session on that device.
constexpr std::string_view kRevokeAccountDeviceSession = R"sql(-- name: RevokeAccountDeviceSession :execrows
UPDATE account_sessions SET state = 'revoked' WHERE account_id = ? AND device_id = ? AND state <> 'revoked')sql";

Result<int64_t> RevokeAccountDeviceSession(const Context& ctx, sqlitedb::DBTX& db,
                                           const RevokeAccountDeviceSessionParams& p) {
  return sqlitedb::ExecRows(ctx, db, kRevokeAccountDeviceSession, {p.account_id, p.device_id});
}

// Ends active and locked sessions alike. The devices stay as they are, since other accounts may
// have sessions on them.
constexpr std::string_view kRevokeAccountSessions = R"sql(-- name: RevokeAccountSessions :exec
UPDATE account_sessions SET state = 'revoked' WHERE account_id = ? AND state <> 'revoked')sql";

Status RevokeAccountSessions(const Context& ctx, sqlitedb::DBTX& db, const Bytes& account_id) {
  return sqlitedb::Exec(ctx, db, kRevokeAccountSessions, {account_id});
}

// Same as RevokeAccountSessions but for one session, so a caller can keep the current one signed
// in. The account is bound first, then the id to spare.
constexpr std::string_view kRevokeAccountSessionsExcept = R"sql(-- name: RevokeAccountSessionsExcept :exec
UPDATE account_sessions SET state = 'revoked' WHERE account_id = ? AND id <> ? AND state <> 'revoked')sql";

Status RevokeAccountSessionsExcept(const Context& ctx, sqlitedb::DBTX& db, const RevokeAccountSessionsExceptParams& p) {
  return sqlitedb::Exec(ctx, db, kRevokeAccountSessionsExcept, {p.account_id, p.id});
}

// The inner join on account_policies means an account without a policy row does not appear. EXISTS
// gives 0 or 1 and adds no rows, however many unlocks match. Locked sessions and accounts in any
// state are listed, with both states and both expiry times returned for the caller to judge.
constexpr std::string_view kListRememberedOnDevice = R"sql(-- name: ListRememberedOnDevice :many
SELECT s.id AS session_id, s.state, s.idle_expires_at, s.absolute_expires_at,
       a.id AS account_id, a.display_name, a.color, a.role, a.state AS account_state,
       EXISTS (SELECT 1 FROM device_unlocks u WHERE u.account_id = s.account_id AND u.device_id = s.device_id)
         AS has_quick_code,
       p.quick_code_allowed, p.quick_code_remote
FROM account_sessions s
JOIN accounts a ON a.id = s.account_id
JOIN account_policies p ON p.account_id = a.id
WHERE s.device_id = ? AND s.state <> 'revoked'
ORDER BY s.last_used_at DESC, a.id)sql";

Result<std::vector<ListRememberedOnDeviceRow>> ListRememberedOnDevice(const Context& ctx, sqlitedb::DBTX& db,
                                                                      const Bytes& device_id) {
  return sqlitedb::QueryMany<ListRememberedOnDeviceRow>(
      ctx, db, kListRememberedOnDevice, {device_id}, [](Rows& rows, ListRememberedOnDeviceRow& r) {
        // The 12 columns are read in SELECT order. The aliases don't guide Scan, so moving a
        // column in the SQL means moving it here.
        return rows.Scan(r.session_id, r.state, r.idle_expires_at, r.absolute_expires_at, r.account_id,
                         r.display_name, r.color, r.role, r.account_state, r.has_quick_code, r.quick_code_allowed,
                         r.quick_code_remote);
      });
}

}  // namespace quillmere::dbgen
