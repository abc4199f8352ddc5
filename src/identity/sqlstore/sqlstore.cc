/*
 * Keeps the identity service's accounts, policies, invitations, devices, sessions, second factors
 * and audit events in SQLite. A write turns identifiers into bytes and times into Unix
 * milliseconds, then passes them to a dbgen query or to SQL written here; a read turns the row
 * back through the small converters at the top. Atomic hands its callback a second Store bound to
 * one transaction, and steps that must succeed together belong on that one. Second factors also
 * need the box given through WithBox. A policy has two stored forms: columns and library rows for
 * an account, JSON text for an invitation.
 */
#include "identity/sqlstore/sqlstore.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/strings.h"
#include "dbgen/accounts.h"
#include "dbgen/invitations.h"
#include "dbgen/libraries.h"
#include "dbgen/settings.h"
#include "identity/errors.h"

namespace quillmere::identity::sqlstore {

using sqlitedb::Rows;

namespace {

// These keys name rows in the settings table. Changing one leaves the stored value behind under
// the old key, and the getter then answers not_found.
constexpr std::string_view kDefaultLocaleKey = "server.default_locale";
constexpr std::string_view kServerNameKey = "server.name";

// A stored identifier of another length means a damaged database, which the tables' checks
// never let happen: a crash, not an answer.
id::ID toID(const Bytes& b) {
  Result<id::ID> v = id::FromBytes(std::span<const uint8_t>(b));
  if (!v) throw std::runtime_error(Sprintf("sqlstore: corrupt id: %v", v.error()));
  return *v;
}

// Times are stored as whole milliseconds, so a time read back through at() can differ from the one
// in memory by its finer part. Do not compare the two for exact equality.
int64_t ms(Time t) { return UnixMilli(t); }
Time at(int64_t v) { return FromUnixMilli(v); }

// The database's "no rows" becomes the identity not_found; anything else passes.
template <class T>
Result<T> notFound(Result<T> r) {
  if (!r && Is(r.error(), sqlitedb::kErrNoRows)) return Fail(kErrNotFound);
  return r;
}

// Leaves out the password hash on purpose of the type: Account has no place for it here, and
// GetAccountByEmail and PasswordHash take it from the row themselves.
Account toAccount(const dbgen::Account& a) {
  return Account{
      .id = toID(a.id),
      .email = a.email,
      .display_name = a.display_name,
      .color = a.color,
      .locale = a.locale,
      .role = a.role,
      .state = a.state,
      .created_at = at(a.created_at),
      .password_changed_at = at(a.password_changed_at),
  };
}

Result<Invitation> toInvitation(const dbgen::Invitation& row) {
  // DecodePolicy reports a missing live TV right as granted, so its result cannot tell missing
  // from true, and the raw text has to be searched as well. With the text {"all_libraries":true},
  // a child's invitation ends with live TV off, while another role keeps it on. EncodePolicy
  // writes the key every time, so newly stored invitations keep their own value.
  Policy p = TRY(detail::DecodePolicy(row.policy));
  // A child invitation written before the live TV right existed grants no live TV.
  if (row.role == kRoleChild && row.policy.find("\"live_tv_allowed\"") == std::string::npos) {
    p.live_tv_allowed = false;
  }
  // The code stays blank because CreateInvitation stores only its hash. The revocation time is not
  // carried over either; GetInvitationByCodeHash reports it separately.
  Invitation inv{
      .id = toID(row.id),
      .code = "",
      .role = row.role,
      .policy = std::move(p),
      .note = row.note,
      .created_at = at(row.created_at),
      .expires_at = at(row.expires_at),
      .accepted_at = std::nullopt,
  };
  if (row.accepted_at) inv.accepted_at = at(*row.accepted_at);
  return inv;
}

// last_seen_at is the device's own time, whichever account used it. ListDevicesForAccount replaces
// it afterwards.
Device toDevice(const dbgen::Device& d) {
  return Device{
      .id = toID(d.id),
      .name = d.name,
      .client = d.client,
      .last_seen_at = at(d.last_seen_at),
      .last_network = d.last_network,
  };
}

// quick_unlocked is a placeholder here, not the stored value. GetSessionByTokenHash fills it in
// from the row; GetLiveSession does not, so its result must not be used to decide whether a
// session was unlocked with a quick code.
SessionRecord toSession(const dbgen::AccountSession& s) {
  return SessionRecord{
      .id = toID(s.id),
      .account_id = toID(s.account_id),
      .device_id = toID(s.device_id),
      .state = s.state,
      .created_at = at(s.created_at),
      .last_used_at = at(s.last_used_at),
      .idle_expires_at = at(s.idle_expires_at),
      .absolute_expires = at(s.absolute_expires_at),
      .quick_unlocked = false,
  };
}

// The associated data ties a sealed value to its table, column and account. Sealing and opening
// must use the same data, so changing either text would make the factors already stored impossible
// to open.
Bytes secretAD(const id::ID& account) { return secretbox::AD("second_factors", "secret_sealed", account); }
Bytes recoveryAD(const id::ID& account) { return secretbox::AD("second_factors", "recovery_sealed", account); }

}  // namespace

// Returned by GetSecondFactor and PutSecondFactor when no box was set. Deleting a factor works
// without one.
const quillmere::Error kErrNoKey = quillmere::Error::Fixed("identity: no key to seal a second factor");

std::shared_ptr<Store> New(sqlitedb::DB& db) { return std::shared_ptr<Store>(new Store(db)); }

// shared_from_this needs a store that a shared_ptr already owns, as New provides. The bound store
// inside Atomic lives on the stack, so WithBox must not be called on it.
std::shared_ptr<Store> Store::WithBox(std::shared_ptr<const secretbox::Box> box) {
  box_ = std::move(box);
  return shared_from_this();
}

Status Store::Atomic(const Context& ctx, const std::function<Status(identity::Store&)>& fn) {
  // A nested call joins the transaction that is already open. Its failure undoes nothing by
  // itself: the outer callback has to return the error for WithTx to see it. This is how PutPolicy
  // can run both alone and inside a larger Atomic call.
  if (tx_ != nullptr) return fn(*this);
  return db_->WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    // The callback must work through the store it receives, because this outer one keeps a null
    // tx_. The bound store ends with the callback, so no reference to it may be kept. The box is
    // copied along so that second factors can be read and written inside a transaction too.
    Store bound(*db_);
    bound.tx_ = &tx;
    bound.box_ = box_;
    return fn(bound);
  });
}

// Accounts.

Result<int64_t> Store::CountAccounts(const Context& ctx) { return dbgen::CountAccounts(ctx, r()); }

Result<int64_t> Store::CountActiveAdmins(const Context& ctx) { return dbgen::CountActiveAdmins(ctx, r()); }

// Picks one active administrator, preferring the account named by the earliest server.setup event.
// IS gives 1 for that account and 0 for the rest, also when there is no such event, and DESC puts
// the 1 first; ties go to the oldest account. If A was created at 100 and B at 200 and setup named
// B, the answer is B. Once B is no longer an active administrator, it is A.
constexpr std::string_view kOwnerAccount = R"sql(
SELECT id FROM accounts
WHERE role = 'admin' AND state = 'active'
ORDER BY id IS (SELECT target_id FROM audit_events WHERE action = 'server.setup' ORDER BY at, id LIMIT 1) DESC,
         created_at, id
LIMIT 1)sql";

Result<id::ID> Store::OwnerAccount(const Context& ctx) {
  Result<Bytes> owner =
      sqlitedb::QueryOne<Bytes>(ctx, r(), kOwnerAccount, {}, [](Rows& rows, Bytes& b) { return rows.Scan(b); });
  if (!owner) {
    // No active administrator is a normal answer, not an error: the caller gets a default ID and
    // has to check for it.
    if (Is(owner.error(), sqlitedb::kErrNoRows)) return id::ID();
    return Fail(owner.error());
  }
  return toID(*owner);
}

// Stores the email twice: as given, for display, and normalized, for lookup. The three times come
// from now, and the creation time, password time and state inside a are not used.
Status Store::CreateAccount(const Context& ctx, const Account& a, std::string_view password_hash, Time now) {
  return dbgen::CreateAccount(ctx, w(),
                              {
                                  .id = a.id.Bytes(),
                                  .email = a.email,
                                  .email_normalized = detail::Normalize(a.email),
                                  .password_hash = std::string(password_hash),
                                  .role = a.role,
                                  .display_name = a.display_name,
                                  .color = a.color,
                                  .locale = a.locale,
                                  .created_at = ms(now),
                                  .updated_at = ms(now),
                                  .password_changed_at = ms(now),
                              });
}

Result<Account> Store::GetAccount(const Context& ctx, const id::ID& account) {
  dbgen::Account row = TRY(notFound(dbgen::GetAccount(ctx, r(), account.Bytes())));
  return toAccount(row);
}

// The text is compared as it comes. The caller must pass it through the same normalization that
// CreateAccount applied, or an existing account is not found.
Result<AccountWithHash> Store::GetAccountByEmail(const Context& ctx, std::string_view email_normalized) {
  dbgen::Account row = TRY(notFound(dbgen::GetAccountByEmail(ctx, r(), email_normalized)));
  return AccountWithHash{.account = toAccount(row), .password_hash = row.password_hash};
}

Result<std::vector<Account>> Store::ListAccounts(const Context& ctx) {
  std::vector<dbgen::Account> rows = TRY(dbgen::ListAccounts(ctx, r()));
  std::vector<Account> out;
  out.reserve(rows.size());
  for (const dbgen::Account& row : rows) out.push_back(toAccount(row));
  return out;
}

Result<Activity> Store::AccountActivity(const Context& ctx, const id::ID& account) {
  Activity a;
  a.device_count = TRY(dbgen::CountLiveDevicesForAccount(ctx, r(), account.Bytes()));
  Result<dbgen::LastDeviceForAccountRow> last = dbgen::LastDeviceForAccount(ctx, r(), account.Bytes());
  if (!last) {
    // An account without a last device still has a valid activity: the count is kept and the other
    // fields stay at their defaults.
    if (Is(last.error(), sqlitedb::kErrNoRows)) return a;
    return Fail(last.error());
  }
  a.last_active_at = at(last->last_used_at);
  a.last_device_name = last->name;
  return a;
}

Status Store::UpdateProfile(const Context& ctx, const id::ID& account, std::string_view display_name,
                            std::string_view color, std::string_view locale, Time now) {
  // The values are matched by position. Name, color and locale are all texts, so two of them
  // swapped would still compile and would end up in the wrong columns.
  return dbgen::UpdateAccountProfile(ctx, w(),
                                     {std::string(display_name), std::string(color), std::string(locale), ms(now),
                                      account.Bytes()});
}

Status Store::UpdateRoleState(const Context& ctx, const id::ID& account, std::string_view role,
                              std::string_view state, Time now) {
  return dbgen::UpdateAccountRoleState(ctx, w(), {std::string(role), std::string(state), ms(now), account.Bytes()});
}

Status Store::UpdatePassword(const Context& ctx, const id::ID& account, std::string_view password_hash, Time now) {
  return dbgen::UpdateAccountPassword(ctx, w(), {std::string(password_hash), ms(now), ms(now), account.Bytes()});
}

// Takes no time, unlike UpdatePassword: a new hash of the same password is not a change of
// password, and password_changed_at should not move for it.
Status Store::RehashPassword(const Context& ctx, const id::ID& account, std::string_view password_hash) {
  return dbgen::RehashAccountPassword(ctx, w(), {std::string(password_hash), account.Bytes()});
}

Result<std::string> Store::PasswordHash(const Context& ctx, const id::ID& account) {
  dbgen::Account row = TRY(notFound(dbgen::GetAccount(ctx, r(), account.Bytes())));
  return row.password_hash;
}

Result<bool> Store::DeleteAccount(const Context& ctx, const id::ID& account) {
  // The invitations' reference to their creator has no delete action and would refuse the
  // deletion of the account.
  TRY(sqlitedb::Exec(ctx, w(), "DELETE FROM invitations WHERE created_by = ?", {account.Bytes()}));
  int64_t n = TRY(sqlitedb::ExecRows(ctx, w(), "DELETE FROM accounts WHERE id = ?", {account.Bytes()}));
  // False means that there was no such account, which is not reported as an error.
  return n == 1;
}

// Preferences and server settings.

Result<std::string> Store::GetPreferences(const Context& ctx, const id::ID& account) {
  // The JSON text is returned as stored, without parsing. An account with no stored preferences
  // gets not_found, and the caller supplies any defaults.
  return notFound(dbgen::GetAccountPreferences(ctx, r(), account.Bytes()));
}

Status Store::PutPreferences(const Context& ctx, const id::ID& account, std::string_view json, Time now) {
  return dbgen::PutAccountPreferences(ctx, w(), {account.Bytes(), std::string(json), ms(now)});
}

Result<std::string> Store::GetSettingText(const Context& ctx, std::string_view key) {
  dbgen::Setting s = TRY(notFound(dbgen::GetSetting(ctx, r(), key)));
  // With exceptions turned off, broken JSON becomes a discarded value. That is not a string, so it
  // fails in the next check just as a number or null does.
  nlohmann::json j = nlohmann::json::parse(s.value, nullptr, false);
  if (!j.is_string()) return Fail(Errorf("json: cannot unmarshal %s into a string", j.type_name()));
  return j.get<std::string>();
}

Status Store::PutSettingText(const Context& ctx, std::string_view key, std::string_view text, const id::ID& admin,
                             Time now) {
  // The text is stored as a JSON string, quotes included: en becomes "en", which GetSettingText
  // unwraps again. It has to be valid UTF-8, because dump() throws on anything else.
  return dbgen::UpsertSetting(ctx, w(),
                              {std::string(key), nlohmann::json(std::string(text)).dump(), ms(now), admin.Bytes()});
}

Result<std::string> Store::GetDefaultLocale(const Context& ctx) { return GetSettingText(ctx, kDefaultLocaleKey); }

Status Store::PutDefaultLocale(const Context& ctx, std::string_view locale, const id::ID& admin, Time now) {
  return PutSettingText(ctx, kDefaultLocaleKey, locale, admin, now);
}

Result<std::string> Store::GetServerName(const Context& ctx) { return GetSettingText(ctx, kServerNameKey); }

Status Store::PutServerName(const Context& ctx, std::string_view name, const id::ID& admin, Time now) {
  return PutSettingText(ctx, kServerNameKey, name, admin, now);
}

// Policies.

Result<Policy> Store::GetPolicy(const Context& ctx, const id::ID& account) {
  // The policy row is read first, so an account without a policy gives not_found before its
  // libraries are asked for.
  dbgen::AccountPolicy row = TRY(notFound(dbgen::GetPolicy(ctx, r(), account.Bytes())));
  std::vector<Bytes> libs = TRY(dbgen::ListPolicyLibraries(ctx, r(), account.Bytes()));
  Policy p{
      .all_libraries = row.all_libraries,
      .library_ids = {},
      .age_limit = row.age_limit,
      .remote_access = row.remote_access,
      .remote_max_quality = row.remote_max_quality,
      .quick_code_allowed = row.quick_code_allowed,
      .quick_code_remote = row.quick_code_remote,
      .private_quota_bytes = row.private_quota_bytes,
      .downloads_allowed = row.downloads_allowed,
      .live_tv_allowed = row.live_tv_allowed,
      .offline_allowed = row.offline_allowed,
  };
  for (const Bytes& b : libs) p.library_ids.push_back(toID(b));
  return p;
}

// Replaces the whole policy. If libraries A and B are stored and p lists B and C, then B and C
// remain. With all_libraries set, the list in p is not stored, and GetPolicy later returns it
// empty.
Status Store::PutPolicy(const Context& ctx, const id::ID& account, const Policy& p, Time now) {
  return Atomic(ctx, [&](identity::Store& bound) -> Status {
    // The cast holds because Atomic in this class passes either this store or a bound Store of the
    // same type.
    sqlitedb::DBTX& tx = static_cast<Store&>(bound).w();
    // The old rows go before the new ones are added. Both steps share the transaction, so a
    // failure in between can be rolled back instead of leaving the account with part of its
    // libraries.
    TRY(dbgen::DeletePolicyLibraries(ctx, tx, account.Bytes()));
    if (!p.all_libraries) {
      for (const id::ID& lib : p.library_ids) TRY(dbgen::AddPolicyLibrary(ctx, tx, {account.Bytes(), lib.Bytes()}));
    }
    return dbgen::UpsertPolicy(ctx, tx,
                               {
                                   .account_id = account.Bytes(),
                                   .all_libraries = p.all_libraries,
                                   .age_limit = p.age_limit,
                                   .remote_access = p.remote_access,
                                   .remote_max_quality = p.remote_max_quality,
                                   .quick_code_allowed = p.quick_code_allowed,
                                   .quick_code_remote = p.quick_code_remote,
                                   .private_quota_bytes = p.private_quota_bytes,
                                   .downloads_allowed = p.downloads_allowed,
                                   .live_tv_allowed = p.live_tv_allowed,
                                   .offline_allowed = p.offline_allowed,
                                   .updated_at = ms(now),
                               });
  });
}

// Invitations.

Status Store::CreateInvitation(const Context& ctx, const Invitation& inv, const Bytes& code_hash,
                               const id::ID& created_by) {
  // The code itself is not stored, only its hash, so it can be shown to the creator just once,
  // from the caller's own copy. The policy is frozen as text at this moment.
  return dbgen::CreateInvitation(ctx, w(),
                                 {
                                     .id = inv.id.Bytes(),
                                     .code_hash = code_hash,
                                     .created_by = created_by.Bytes(),
                                     .role = inv.role,
                                     .policy = detail::EncodePolicy(inv.policy),
                                     .note = inv.note,
                                     .created_at = ms(inv.created_at),
                                     .expires_at = ms(inv.expires_at),
                                 });
}

Result<InvitationLookup> Store::GetInvitationByCodeHash(const Context& ctx, const Bytes& code_hash) {
  dbgen::Invitation row = TRY(notFound(dbgen::GetInvitationByCodeHash(ctx, r(), code_hash)));
  Invitation inv = TRY(toInvitation(row));
  // A revoked invitation is returned with a flag, so that the caller can tell it from an unknown
  // code. Expiry and acceptance are likewise left for the caller to judge from the two times.
  return InvitationLookup{.invitation = std::move(inv), .revoked = row.revoked_at.has_value()};
}

Result<std::vector<Invitation>> Store::ListOpenInvitations(const Context& ctx, Time now) {
  std::vector<dbgen::Invitation> rows = TRY(dbgen::ListOpenInvitations(ctx, r(), ms(now)));
  std::vector<Invitation> out;
  out.reserve(rows.size());
  // One row whose policy cannot be decoded fails the whole list; it is not skipped.
  for (const dbgen::Invitation& row : rows) out.push_back(TRY(toInvitation(row)));
  return out;
}

Result<bool> Store::AcceptInvitation(const Context& ctx, const id::ID& invitation, const id::ID& account, Time now) {
  int64_t n = TRY(dbgen::AcceptInvitation(ctx, w(), {ms(now), account.Bytes(), invitation.Bytes(), ms(now)}));
  // The number of changed rows is the answer. False means that the statement matched no row, so
  // the caller must not go on as if the account had used the invitation.
  return n == 1;
}

Result<bool> Store::RevokeInvitation(const Context& ctx, const id::ID& invitation, Time now) {
  int64_t n = TRY(dbgen::RevokeInvitation(ctx, w(), {ms(now), invitation.Bytes()}));
  return n == 1;
}

// Devices.

Status Store::CreateDevice(const Context& ctx, const Device& d, const DeviceInfo& info, const Bytes& secret_hash,
                           Time now) {
  // Name, client and version come from info, and the times from now. Of d, only the identifier and
  // the network are used.
  return dbgen::CreateDevice(ctx, w(),
                             {
                                 .id = d.id.Bytes(),
                                 .secret_hash = secret_hash,
                                 .name = info.name,
                                 .client = info.client,
                                 .client_version = info.client_version,
                                 .created_at = ms(now),
                                 .last_seen_at = ms(now),
                                 .last_network = d.last_network,
                             });
}

Result<Device> Store::GetDeviceBySecretHash(const Context& ctx, const Bytes& secret_hash) {
  dbgen::Device row = TRY(notFound(dbgen::GetDeviceBySecretHash(ctx, r(), secret_hash)));
  return toDevice(row);
}

// Also renews the name, client and version that the device reports. SeenDevice is the lighter
// form, which passes just the time and the network.
Status Store::TouchDevice(const Context& ctx, const id::ID& device, const DeviceInfo& info, std::string_view network,
                          Time now) {
  return dbgen::TouchDevice(ctx, w(),
                            {ms(now), std::string(network), info.name, info.client, info.client_version,
                             device.Bytes()});
}

Status Store::SeenDevice(const Context& ctx, const id::ID& device, std::string_view network, Time now) {
  return dbgen::SeenDevice(ctx, w(), {ms(now), std::string(network), device.Bytes()});
}

Result<std::vector<Device>> Store::ListDevicesForAccount(const Context& ctx, const id::ID& account) {
  std::vector<dbgen::ListDevicesForAccountRow> rows = TRY(dbgen::ListDevicesForAccount(ctx, r(), account.Bytes()));
  std::vector<Device> out;
  out.reserve(rows.size());
  for (const dbgen::ListDevicesForAccountRow& row : rows) {
    // SeenDevice moves the device's time without regard to the account, so on a shared device that
    // time may come from someone else's use. It is therefore replaced by the time of this
    // account's session.
    Device d = toDevice(row.device);
    d.last_seen_at = at(row.session_last_used_at);  // this account's last use there
    out.push_back(std::move(d));
  }
  return out;
}

// Sessions.

Status Store::CreateSession(const Context& ctx, const SessionRecord& s, const Bytes& token_hash) {
  // The state and quick_unlocked of s are not passed on. A caller that needs other values than a
  // new row has must set them with SetSessionState and SetSessionQuickUnlocked.
  return dbgen::CreateSession(ctx, w(),
                              {
                                  .id = s.id.Bytes(),
                                  .token_hash = token_hash,
                                  .account_id = s.account_id.Bytes(),
                                  .device_id = s.device_id.Bytes(),
                                  .created_at = ms(s.created_at),
                                  .last_used_at = ms(s.last_used_at),
                                  .idle_expires_at = ms(s.idle_expires_at),
                                  .absolute_expires_at = ms(s.absolute_expires),
                              });
}

Result<SessionRecord> Store::GetLiveSession(const Context& ctx, const id::ID& account, const id::ID& device) {
  dbgen::AccountSession row = TRY(notFound(dbgen::GetLiveSession(ctx, r(), {account.Bytes(), device.Bytes()})));
  return toSession(row);
}

Result<SessionWithAccount> Store::GetSessionByTokenHash(const Context& ctx, const Bytes& token_hash) {
  dbgen::GetSessionByTokenHashRow row = TRY(notFound(dbgen::GetSessionByTokenHash(ctx, r(), token_hash)));
  // The account is filled only in part: identifier, role, state, display name and password time.
  // Email, color, locale and creation time stay at their defaults, so code that needs them must
  // call GetAccount.
  SessionWithAccount out{.session = toSession(row.account_session), .account = {}};
  out.session.quick_unlocked = row.account_session.quick_unlocked;
  out.account.id = out.session.account_id;
  out.account.role = row.role;
  out.account.state = row.account_state;
  out.account.display_name = row.display_name;
  out.account.password_changed_at = at(row.password_changed_at);
  return out;
}

Status Store::ActivateSession(const Context& ctx, const id::ID& session, const Bytes& token_hash, Time now,
                              Time idle_expires) {
  int64_t n = TRY(dbgen::ActivateSession(ctx, w(), {token_hash, ms(now), ms(idle_expires), session.Bytes()}));
  // No changed row means that there was no session to activate. Reporting it matters, because the
  // caller would otherwise hand out a token whose hash is stored nowhere.
  if (n == 0) return Fail(kErrNotFound);
  return Ok();
}

// Moves the idle deadline but passes no absolute one, so use can extend a session only up to the
// limit given to CreateSession. ActivateSession likewise takes just the idle deadline.
Status Store::TouchSession(const Context& ctx, const id::ID& session, Time last_used, Time idle_expires) {
  return dbgen::TouchSession(ctx, w(), {ms(last_used), ms(idle_expires), session.Bytes()});
}

Status Store::SetSessionState(const Context& ctx, const id::ID& session, std::string_view state) {
  return dbgen::SetSessionState(ctx, w(), {std::string(state), session.Bytes()});
}

Status Store::SetSessionQuickUnlocked(const Context& ctx, const id::ID& session, bool quick_unlocked) {
  return dbgen::SetSessionQuickUnlocked(ctx, w(), {quick_unlocked, session.Bytes()});
}

Status Store::LockOtherSessionsOnDevice(const Context& ctx, const id::ID& device, const id::ID& keep) {
  return dbgen::LockOtherActiveSessionsOnDevice(ctx, w(), {device.Bytes(), keep.Bytes()});
}

Status Store::RevokeAccountSessions(const Context& ctx, const id::ID& account, std::optional<id::ID> spare) {
  // The exception is an optional and not a default ID, so that sparing nothing is stated plainly
  // and takes a query of its own.
  if (spare) return dbgen::RevokeAccountSessionsExcept(ctx, w(), {account.Bytes(), spare->Bytes()});
  return dbgen::RevokeAccountSessions(ctx, w(), account.Bytes());
}

Result<bool> Store::RevokeAccountDeviceSession(const Context& ctx, const id::ID& account, const id::ID& device) {
  int64_t n = TRY(dbgen::RevokeAccountDeviceSession(ctx, w(), {account.Bytes(), device.Bytes()}));
  // Rows are chosen by account and device, not by session identifier, so more than one may change;
  // any change counts as success.
  return n > 0;
}

Result<std::vector<RememberedRecord>> Store::ListRememberedOnDevice(const Context& ctx, const id::ID& device) {
  std::vector<dbgen::ListRememberedOnDeviceRow> rows = TRY(dbgen::ListRememberedOnDevice(ctx, r(), device.Bytes()));
  std::vector<RememberedRecord> out;
  out.reserve(rows.size());
  for (const dbgen::ListRememberedOnDeviceRow& row : rows) {
    // States, deadlines and quick code rights are passed on as stored. Whether a remembered
    // account can still be opened is for the caller to decide from them.
    out.push_back(RememberedRecord{
        .session_id = toID(row.session_id),
        .state = row.state,
        .idle_expires_at = at(row.idle_expires_at),
        .absolute_expires = at(row.absolute_expires_at),
        .account_id = toID(row.account_id),
        .display_name = row.display_name,
        .color = row.color,
        .role = row.role,
        .account_state = row.account_state,
        .has_quick_code = row.has_quick_code,
        .quick_code_allowed = row.quick_code_allowed,
        .quick_code_remote = row.quick_code_remote,
    });
  }
  return out;
}

// Quick codes and password proofs.

Result<QuickCode> Store::GetQuickCode(const Context& ctx, const id::ID& account, const id::ID& device) {
  // Quick codes are kept per account and device, so a code set on one device is not found on
  // another.
  dbgen::DeviceUnlock row = TRY(notFound(dbgen::GetUnlock(ctx, r(), {account.Bytes(), device.Bytes()})));
  return QuickCode{.hash = row.quick_code_hash, .failed_attempts = row.failed_attempts};
}

Status Store::PutQuickCode(const Context& ctx, const id::ID& account, const id::ID& device, std::string_view hash,
                           Time now) {
  return dbgen::PutUnlock(ctx, w(), {account.Bytes(), device.Bytes(), std::string(hash), ms(now)});
}

// The failure is recorded and the number returned by one query, which is why a method with a
// result uses w(). Without a quick code for this pair there is no row to return, and the answer is
// not_found.
Result<int64_t> Store::FailQuickCode(const Context& ctx, const id::ID& account, const id::ID& device, Time now) {
  return notFound(dbgen::FailUnlock(ctx, w(), {ms(now), account.Bytes(), device.Bytes()}));
}

Status Store::ResetQuickCodeFailures(const Context& ctx, const id::ID& account, const id::ID& device, Time now) {
  return dbgen::ResetUnlockFailures(ctx, w(), {ms(now), account.Bytes(), device.Bytes()});
}

Status Store::DeleteQuickCode(const Context& ctx, const id::ID& account, const id::ID& device) {
  return dbgen::DeleteUnlock(ctx, w(), {account.Bytes(), device.Bytes()});
}

Status Store::DeleteAccountQuickCodes(const Context& ctx, const id::ID& account) {
  return dbgen::DeleteAccountUnlocks(ctx, w(), account.Bytes());
}

Status Store::PasswordProved(const Context& ctx, const id::ID& account, const id::ID& device, Time now) {
  // Keeps one row for each pair of account and device. A proof at 1000 followed by one at 5000
  // leaves a single row with 5000, and PasswordProvedAt sees just the latest.
  return sqlitedb::Exec(ctx, w(),
                        "INSERT INTO password_proofs (account_id, device_id, at) VALUES (?, ?, ?) "
                        "ON CONFLICT (account_id, device_id) DO UPDATE SET at = excluded.at",
                        {account.Bytes(), device.Bytes(), ms(now)});
}

Result<Time> Store::PasswordProvedAt(const Context& ctx, const id::ID& account, const id::ID& device) {
  Result<int64_t> v = sqlitedb::QueryOne<int64_t>(
      ctx, r(), "SELECT at FROM password_proofs WHERE account_id = ? AND device_id = ?",
      {account.Bytes(), device.Bytes()}, [](Rows& rows, int64_t& n) { return rows.Scan(n); });
  if (!v) {
    // A password not yet proved on this device gives a default Time and no error. Other database
    // errors are passed on, so they cannot be mistaken for it.
    if (Is(v.error(), sqlitedb::kErrNoRows)) return Time();
    return Fail(v.error());
  }
  return at(*v);
}

// Second factors.

Result<SecondFactor> Store::GetSecondFactor(const Context& ctx, const id::ID& account) {
  struct Row {
    Bytes secret_sealed, recovery_sealed;
    int64_t last_step = 0;
    std::optional<int64_t> enabled_at;
  };
  // The row is read before the box is checked. An account without a second factor thus gets
  // not_found even where no key is set, and only an account that has one fails for want of the
  // key.
  Row row = TRY(notFound(sqlitedb::QueryOne<Row>(
      ctx, r(),
      "SELECT secret_sealed, recovery_sealed, last_step, enabled_at FROM second_factors WHERE account_id = ?",
      {account.Bytes()},
      [](Rows& rows, Row& x) { return rows.Scan(x.secret_sealed, x.recovery_sealed, x.last_step, x.enabled_at); })));
  if (!box_) return Fail(kErrNoKey);
  Bytes secret = TRY(box_->Open(row.secret_sealed, secretAD(account)));
  Bytes recovery = TRY(box_->Open(row.recovery_sealed, recoveryAD(account)));
  SecondFactor f{.secret = std::move(secret), .recovery = {}, .last_step = row.last_step,
                 .enabled = row.enabled_at.has_value()};
  // An empty text means that there are no recovery codes. Skipping the split keeps the list empty,
  // whatever Split makes of an empty text.
  if (!recovery.empty()) {
    std::string_view text(reinterpret_cast<const char*>(recovery.data()), recovery.size());
    for (std::string_view code : strings::Split(text, "\n")) f.recovery.emplace_back(code);
  }
  return f;
}

Status Store::PutSecondFactor(const Context& ctx, const id::ID& account, const SecondFactor& f, Time now) {
  if (!box_) return Fail(kErrNoKey);
  // Both values are sealed before the statement runs, so a failure to seal leaves the stored
  // factor as it was.
  Bytes secret = TRY(box_->Seal(f.secret, secretAD(account)));
  // The line break is the separator that GetSecondFactor splits on, so a recovery code must not
  // contain one, or it would come back as two.
  std::string joined = strings::Join(f.recovery, "\n");
  Bytes recovery = TRY(box_->Seal(secretbox::AsBytes(joined), recoveryAD(account)));
  std::optional<int64_t> enabled_at;
  // This time is a candidate that the statement uses only if none is stored. A factor enabled at
  // 1000 and saved again at 5000 keeps 1000; one still pending takes 5000. Saving with enabled
  // false does not clear a stored time. created_at is missing from the update, so it also stays as
  // first written.
  if (f.enabled) enabled_at = ms(now);
  // Once enabled, a factor keeps its first enabling time: only its removal disables it.
  return sqlitedb::Exec(ctx, w(),
                        "INSERT INTO second_factors (account_id, secret_sealed, recovery_sealed, last_step, "
                        "enabled_at, created_at) VALUES (?, ?, ?, ?, ?, ?) "
                        "ON CONFLICT (account_id) DO UPDATE SET secret_sealed = excluded.secret_sealed, "
                        "recovery_sealed = excluded.recovery_sealed, last_step = excluded.last_step, "
                        "enabled_at = coalesce(second_factors.enabled_at, excluded.enabled_at)",
                        {account.Bytes(), secret, recovery, f.last_step, enabled_at, ms(now)});
}

Status Store::DeleteSecondFactor(const Context& ctx, const id::ID& account) {
  return sqlitedb::Exec(ctx, w(), "DELETE FROM second_factors WHERE account_id = ?", {account.Bytes()});
}

// Audit.

Status Store::Audit(const Context& ctx, const AuditEvent& e) {
  std::string details = "{}";
  // Null, an empty object and an empty list all count as empty and are stored as {}. A number, a
  // text or a list with entries is refused below.
  if (!e.details.is_null() && !e.details.empty()) {
    if (!e.details.is_object()) return Fail(quillmere::Error::New("identity: audit details are not an object"));
    // dump() throws when a text inside is not valid UTF-8. The exception is turned into a returned
    // error here, like the other failures of this method.
    try {
      details = e.details.dump();
    } catch (const nlohmann::json::exception& ex) {
      return Fail(Errorf("identity: audit details: %s", ex.what()));
    }
  }
  // Absent actors and targets are stored as NULL, not as a default ID. The event's own identifier
  // is made here, so the same event recorded twice gives two rows.
  std::optional<Bytes> actor, target;
  if (e.actor) actor = e.actor->Bytes();
  if (e.target_id) target = e.target_id->Bytes();
  return dbgen::InsertAudit(ctx, w(), {id::New().Bytes(), ms(e.at), actor, e.action, e.target_type, target, details});
}

namespace detail {

// CreateAccount stores this form. Changing the rule would leave the rows already stored in the old
// form, and their accounts could no longer be found by email.
std::string Normalize(std::string_view email) { return strings::ToLowerUnicode(strings::TrimSpace(email)); }

std::string EncodePolicy(const Policy& p) {
  // The ordered type keeps the keys in the order they are added here, where the plain one would
  // sort them by name.
  nlohmann::ordered_json j;
  j["all_libraries"] = p.all_libraries;
  // An empty list is left out, and DecodePolicy leaves library_ids untouched when the key is
  // missing, so both ends agree.
  if (!p.library_ids.empty()) {
    nlohmann::ordered_json ids = nlohmann::ordered_json::array();
    for (const id::ID& lib : p.library_ids) ids.push_back(lib.String());
    j["library_ids"] = std::move(ids);
  }
  j["age_limit"] = p.age_limit;
  j["remote_access"] = p.remote_access;
  j["remote_max_quality"] = p.remote_max_quality;
  j["quick_code_allowed"] = p.quick_code_allowed;
  j["quick_code_remote"] = p.quick_code_remote;
  j["private_quota_bytes"] = p.private_quota_bytes;
  j["downloads_allowed"] = p.downloads_allowed;
  // Written even when false. DecodePolicy takes a missing key as true, so leaving it out would
  // turn a refusal into a grant, and toInvitation searches the text for this very key.
  j["live_tv_allowed"] = p.live_tv_allowed;
  if (p.offline_allowed) j["offline_allowed"] = true;
  return j.dump();
}

Result<Policy> DecodePolicy(std::string_view text) {
  auto bad = [](std::string why) { return Fail(Errorf("sqlstore: invitation policy: %w", quillmere::Error::New(std::move(why)))); };
  // Parsing without exceptions turns broken text into a discarded value, so bad input comes back
  // as an error and does not throw.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return bad("invalid JSON");
  if (!j.is_object()) return bad(Sprintf("json: cannot unmarshal %s into a policy", j.type_name()));
  Policy p;
  p.live_tv_allowed = true;  // a policy written before the right existed
  // The result says whether the key was acceptable, not what it holds. A missing or null key is
  // acceptable and leaves out as it was, which is how the defaults above survive; text_of works
  // the same way.
  auto flag = [&](const char* key, bool& out) -> bool {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
  };
  auto text_of = [&](const char* key, std::string& out) -> bool {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  // The first right of a wrong type ends the chain. By then p may be partly filled, but it is
  // dropped with the error. Unknown keys are ignored.
  bool ok = flag("all_libraries", p.all_libraries) && text_of("age_limit", p.age_limit) &&
            flag("remote_access", p.remote_access) && text_of("remote_max_quality", p.remote_max_quality) &&
            flag("quick_code_allowed", p.quick_code_allowed) && flag("quick_code_remote", p.quick_code_remote) &&
            flag("downloads_allowed", p.downloads_allowed) && flag("live_tv_allowed", p.live_tv_allowed) &&
            flag("offline_allowed", p.offline_allowed);
  if (!ok) return bad("a right of the wrong type");
  if (auto it = j.find("private_quota_bytes"); it != j.end() && !it->is_null()) {
    // A number with a fraction part is refused even if it is whole: 5 passes, 5.0 does not.
    if (!it->is_number_integer()) return bad("private_quota_bytes is not an integer");
    p.private_quota_bytes = it->get<int64_t>();
  }
  if (auto it = j.find("library_ids"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return bad("library_ids is not a list");
    for (const auto& v : *it) {
      if (!v.is_string()) return bad("library_ids holds a value that is not a text");
      // A value that is not a text fails the policy, but a text that is not an identifier is
      // dropped silently. A list of one valid identifier and abc gives one library.
      if (std::optional<id::ID> lib = ParseUUID(v.get<std::string>())) p.library_ids.push_back(*lib);
    }
  }
  return p;
}

// Reads 32 hex digits in either case into 16 bytes. Dashes are skipped wherever they stand, so the
// grouped and the plain form give the same identifier.
std::optional<id::ID> ParseUUID(std::string_view text) {
  std::array<uint8_t, 16> b{};
  size_t n = 0;
  // Holds the first digit of a pair until the second arrives; -1 means that none is waiting. For
  // 3f it becomes 3, and then 3 << 4 | 15 gives 63.
  int half = -1;
  for (char c : text) {
    if (c == '-') continue;
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else return std::nullopt;
    if (half < 0) {
      half = v;
      continue;
    }
    // A seventeenth byte would be written past the end of b, so a longer text stops here.
    if (n == b.size()) return std::nullopt;
    b[n++] = static_cast<uint8_t>(half << 4 | v);
    half = -1;
  }
  // Refuses a digit left without its pair and a text that is too short, the empty one included. 33
  // digits fill the array and fail on the waiting digit.
  if (half >= 0 || n != b.size()) return std::nullopt;
  return id::ID(b);
}

}  // namespace detail

}  // namespace quillmere::identity::sqlstore
