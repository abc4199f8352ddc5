// The identity store over the shared SQLite database.
#pragma once

#include <memory>

#include "identity/store.h"
#include "platform/secretbox/secretbox.h"
#include "sqlitedb/sqlitedb.h"

namespace quillmere::identity::sqlstore {

// Reads run on the reader pool and each write alone on the writer, unless the store is
// bound to a transaction by Atomic: then everything runs in it. Holds no mutable state: one
// shared store serves every request at once.
class Store final : public identity::Store, public std::enable_shared_from_this<Store> {
 public:
  // Sets the sealer of second factors and returns this same store, for chaining.
  std::shared_ptr<Store> WithBox(std::shared_ptr<const secretbox::Box> box);

  Status Atomic(const Context& ctx, const std::function<Status(identity::Store&)>& fn) override;

  Result<int64_t> CountAccounts(const Context& ctx) override;
  Result<int64_t> CountActiveAdmins(const Context& ctx) override;
  Result<id::ID> OwnerAccount(const Context& ctx) override;
  Status CreateAccount(const Context& ctx, const Account& a, std::string_view password_hash, Time now) override;
  Result<Account> GetAccount(const Context& ctx, const id::ID& account) override;
  Result<AccountWithHash> GetAccountByEmail(const Context& ctx, std::string_view email_normalized) override;
  Result<std::vector<Account>> ListAccounts(const Context& ctx) override;
  Result<Activity> AccountActivity(const Context& ctx, const id::ID& account) override;
  Status UpdateProfile(const Context& ctx, const id::ID& account, std::string_view display_name,
                       std::string_view color, std::string_view locale, Time now) override;
  Status UpdateRoleState(const Context& ctx, const id::ID& account, std::string_view role, std::string_view state,
                         Time now) override;
  Status UpdatePassword(const Context& ctx, const id::ID& account, std::string_view password_hash,
                        Time now) override;
  Status RehashPassword(const Context& ctx, const id::ID& account, std::string_view password_hash) override;
  Result<std::string> PasswordHash(const Context& ctx, const id::ID& account) override;
  Result<bool> DeleteAccount(const Context& ctx, const id::ID& account) override;

  Result<std::string> GetPreferences(const Context& ctx, const id::ID& account) override;
  Status PutPreferences(const Context& ctx, const id::ID& account, std::string_view json, Time now) override;
  Result<std::string> GetDefaultLocale(const Context& ctx) override;
  Status PutDefaultLocale(const Context& ctx, std::string_view locale, const id::ID& admin, Time now) override;
  Result<std::string> GetServerName(const Context& ctx) override;
  Status PutServerName(const Context& ctx, std::string_view name, const id::ID& admin, Time now) override;

  Result<Policy> GetPolicy(const Context& ctx, const id::ID& account) override;
  Status PutPolicy(const Context& ctx, const id::ID& account, const Policy& p, Time now) override;

  Status CreateInvitation(const Context& ctx, const Invitation& inv, const Bytes& code_hash,
                          const id::ID& created_by) override;
  Result<InvitationLookup> GetInvitationByCodeHash(const Context& ctx, const Bytes& code_hash) override;
  Result<std::vector<Invitation>> ListOpenInvitations(const Context& ctx, Time now) override;
  Result<bool> AcceptInvitation(const Context& ctx, const id::ID& invitation, const id::ID& account,
                                Time now) override;
  Result<bool> RevokeInvitation(const Context& ctx, const id::ID& invitation, Time now) override;

  Status CreateDevice(const Context& ctx, const Device& d, const DeviceInfo& info, const Bytes& secret_hash,
                      Time now) override;
  Result<Device> GetDeviceBySecretHash(const Context& ctx, const Bytes& secret_hash) override;
  Status TouchDevice(const Context& ctx, const id::ID& device, const DeviceInfo& info, std::string_view network,
                     Time now) override;
  Status SeenDevice(const Context& ctx, const id::ID& device, std::string_view network, Time now) override;
  Result<std::vector<Device>> ListDevicesForAccount(const Context& ctx, const id::ID& account) override;

  Status CreateSession(const Context& ctx, const SessionRecord& s, const Bytes& token_hash) override;
  Result<SessionRecord> GetLiveSession(const Context& ctx, const id::ID& account, const id::ID& device) override;
  Result<SessionWithAccount> GetSessionByTokenHash(const Context& ctx, const Bytes& token_hash) override;
  Status ActivateSession(const Context& ctx, const id::ID& session, const Bytes& token_hash, Time now,
                         Time idle_expires) override;
  Status TouchSession(const Context& ctx, const id::ID& session, Time last_used, Time idle_expires) override;
  Status SetSessionState(const Context& ctx, const id::ID& session, std::string_view state) override;
  Status SetSessionQuickUnlocked(const Context& ctx, const id::ID& session, bool quick_unlocked) override;
  Status LockOtherSessionsOnDevice(const Context& ctx, const id::ID& device, const id::ID& keep) override;
  Status RevokeAccountSessions(const Context& ctx, const id::ID& account,
                               std::optional<id::ID> spare = std::nullopt) override;
  Result<bool> RevokeAccountDeviceSession(const Context& ctx, const id::ID& account, const id::ID& device) override;
  Result<std::vector<RememberedRecord>> ListRememberedOnDevice(const Context& ctx, const id::ID& device) override;

  Result<QuickCode> GetQuickCode(const Context& ctx, const id::ID& account, const id::ID& device) override;
  Status PutQuickCode(const Context& ctx, const id::ID& account, const id::ID& device, std::string_view hash,
                      Time now) override;
  Result<int64_t> FailQuickCode(const Context& ctx, const id::ID& account, const id::ID& device, Time now) override;
  Status ResetQuickCodeFailures(const Context& ctx, const id::ID& account, const id::ID& device, Time now) override;
  Status DeleteQuickCode(const Context& ctx, const id::ID& account, const id::ID& device) override;
  Status DeleteAccountQuickCodes(const Context& ctx, const id::ID& account) override;
  Status PasswordProved(const Context& ctx, const id::ID& account, const id::ID& device, Time now) override;
  Result<Time> PasswordProvedAt(const Context& ctx, const id::ID& account, const id::ID& device) override;

  Result<SecondFactor> GetSecondFactor(const Context& ctx, const id::ID& account) override;
  Status PutSecondFactor(const Context& ctx, const id::ID& account, const SecondFactor& f, Time now) override;
  Status DeleteSecondFactor(const Context& ctx, const id::ID& account) override;

  Status Audit(const Context& ctx, const AuditEvent& e) override;

 private:
  friend std::shared_ptr<Store> New(sqlitedb::DB& db);
  explicit Store(sqlitedb::DB& db) : db_(&db) {}

  // The connection of a read and of a write: the transaction when bound.
  sqlitedb::DBTX& r() const { return tx_ ? static_cast<sqlitedb::DBTX&>(*tx_) : db_->Reader(); }
  sqlitedb::DBTX& w() const { return tx_ ? static_cast<sqlitedb::DBTX&>(*tx_) : db_->Writer(); }
  Result<std::string> GetSettingText(const Context& ctx, std::string_view key);
  Status PutSettingText(const Context& ctx, std::string_view key, std::string_view text, const id::ID& admin,
                        Time now);

  sqlitedb::DB* db_;
  sqlitedb::Tx* tx_ = nullptr;
  std::shared_ptr<const secretbox::Box> box_;
};

// A store without a sealer reads or writes a second factor.
extern const quillmere::Error kErrNoKey;  // "identity: no key to seal a second factor"

// A store with no sealer: every operation but those of second factors.
std::shared_ptr<Store> New(sqlitedb::DB& db);

namespace detail {
// The policy JSON of an invitation, and back (ids that do not read are dropped).
std::string EncodePolicy(const Policy& p);
Result<Policy> DecodePolicy(std::string_view text);
// A 16-byte id from hexadecimal text, hyphens anywhere, either case.
std::optional<id::ID> ParseUUID(std::string_view text);
// The matching form of an e-mail address: trimmed and lower-cased (Unicode).
std::string Normalize(std::string_view email);
}  // namespace detail

}  // namespace quillmere::identity::sqlstore
