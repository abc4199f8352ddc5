// What the identity service keeps: the operations of the identity store. Every operation
// takes the operation context first; a missing row is kErrNotFound (matched by code); times
// are kept to the millisecond. The store decides nothing: the service checks rights,
// expiry, throttling and input before it calls.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "identity/identity.h"

namespace quillmere::identity {

using Bytes = std::vector<uint8_t>;

// An account with the hash of its password (sign-in).
struct AccountWithHash {
  Account account;
  std::string password_hash;
};

// When and where an account was last used, and on how many devices it is signed in or
// remembered.
struct Activity {
  std::optional<Time> last_active_at;  // absent without any session
  std::string last_device_name;
  int64_t device_count = 0;
};

// A session found by its token's digest, with what the service needs of its account (id,
// role, state, display name and password change time; the rest stays empty).
struct SessionWithAccount {
  SessionRecord session;
  Account account;
};

// The quick code of an account on a device.
struct QuickCode {
  std::string hash;
  int64_t failed_attempts = 0;
};

// An invitation found by its code's digest, in any state.
struct InvitationLookup {
  Invitation invitation;
  bool revoked = false;
};

class Store {
 public:
  virtual ~Store() = default;

  // Runs fn with a store bound to one write transaction: fn's error rolls back and is
  // returned, otherwise the transaction commits. On a bound store fn runs in the same
  // transaction (no savepoint: the nested work is undone only with the outermost).
  // Everything inside fn goes through the store it is handed.
  virtual Status Atomic(const Context& ctx, const std::function<Status(Store&)>& fn) = 0;

  // Accounts.
  virtual Result<int64_t> CountAccounts(const Context& ctx) = 0;
  virtual Result<int64_t> CountActiveAdmins(const Context& ctx) = 0;
  // The administrator who set the server up while that account is an active
  // administrator, else the earliest-created active administrator; the zero id when none.
  virtual Result<id::ID> OwnerAccount(const Context& ctx) = 0;
  // Creates the account active; its state and times in a are ignored (all three times now).
  virtual Status CreateAccount(const Context& ctx, const Account& a, std::string_view password_hash, Time now) = 0;
  virtual Result<Account> GetAccount(const Context& ctx, const id::ID& account) = 0;
  // By the normalised address (trimmed, lower-cased: the caller normalises).
  virtual Result<AccountWithHash> GetAccountByEmail(const Context& ctx, std::string_view email_normalized) = 0;
  // By display name (ASCII case ignored), then id.
  virtual Result<std::vector<Account>> ListAccounts(const Context& ctx) = 0;
  virtual Result<Activity> AccountActivity(const Context& ctx, const id::ID& account) = 0;
  virtual Status UpdateProfile(const Context& ctx, const id::ID& account, std::string_view display_name,
                               std::string_view color, std::string_view locale, Time now) = 0;
  virtual Status UpdateRoleState(const Context& ctx, const id::ID& account, std::string_view role,
                                 std::string_view state, Time now) = 0;
  // A new password: both its change time and the update time move.
  virtual Status UpdatePassword(const Context& ctx, const id::ID& account, std::string_view password_hash,
                                Time now) = 0;
  // The same password under new hash parameters: no time moves.
  virtual Status RehashPassword(const Context& ctx, const id::ID& account, std::string_view password_hash) = 0;
  virtual Result<std::string> PasswordHash(const Context& ctx, const id::ID& account) = 0;
  // Deletes the account with the invitations it created; false for an unknown id.
  virtual Result<bool> DeleteAccount(const Context& ctx, const id::ID& account) = 0;

  // Playback preferences (a JSON object kept opaque) and the two server-wide settings.
  virtual Result<std::string> GetPreferences(const Context& ctx, const id::ID& account) = 0;
  virtual Status PutPreferences(const Context& ctx, const id::ID& account, std::string_view json, Time now) = 0;
  virtual Result<std::string> GetDefaultLocale(const Context& ctx) = 0;
  virtual Status PutDefaultLocale(const Context& ctx, std::string_view locale, const id::ID& admin, Time now) = 0;
  virtual Result<std::string> GetServerName(const Context& ctx) = 0;
  virtual Status PutServerName(const Context& ctx, std::string_view name, const id::ID& admin, Time now) = 0;

  // Policies. PutPolicy replaces the rights and the library list in one transaction (or
  // the caller's); unknown and private libraries are skipped.
  virtual Result<Policy> GetPolicy(const Context& ctx, const id::ID& account) = 0;
  virtual Status PutPolicy(const Context& ctx, const id::ID& account, const Policy& p, Time now) = 0;

  // Invitations: only the digest of the code is kept.
  virtual Status CreateInvitation(const Context& ctx, const Invitation& inv, const Bytes& code_hash,
                                  const id::ID& created_by) = 0;
  virtual Result<InvitationLookup> GetInvitationByCodeHash(const Context& ctx, const Bytes& code_hash) = 0;
  virtual Result<std::vector<Invitation>> ListOpenInvitations(const Context& ctx, Time now) = 0;
  // False when the invitation is used, withdrawn or expired (expires_at not after now).
  virtual Result<bool> AcceptInvitation(const Context& ctx, const id::ID& invitation, const id::ID& account,
                                        Time now) = 0;
  // False when used or withdrawn already; an expired invitation can still be withdrawn.
  virtual Result<bool> RevokeInvitation(const Context& ctx, const id::ID& invitation, Time now) = 0;

  // Devices: only the digest of a device secret is kept; look-ups ignore revoked devices.
  virtual Status CreateDevice(const Context& ctx, const Device& d, const DeviceInfo& info, const Bytes& secret_hash,
                              Time now) = 0;
  virtual Result<Device> GetDeviceBySecretHash(const Context& ctx, const Bytes& secret_hash) = 0;
  // At sign-in: what the client says of itself, the network and the time.
  virtual Status TouchDevice(const Context& ctx, const id::ID& device, const DeviceInfo& info,
                             std::string_view network, Time now) = 0;
  // On use: the network and the time.
  virtual Status SeenDevice(const Context& ctx, const id::ID& device, std::string_view network, Time now) = 0;
  // The devices where the account holds a live session, most recently used first; each
  // device's last_seen_at is the account's last use there.
  virtual Result<std::vector<Device>> ListDevicesForAccount(const Context& ctx, const id::ID& account) = 0;

  // Sessions: at most one live (not revoked) session per account and device; only the
  // digest of a token is kept.
  // Creates the session active, not quick-unlocked (s.state and s.quick_unlocked ignored).
  virtual Status CreateSession(const Context& ctx, const SessionRecord& s, const Bytes& token_hash) = 0;
  // The live session of the account on the device (its quick-unlocked flag reads off).
  virtual Result<SessionRecord> GetLiveSession(const Context& ctx, const id::ID& account, const id::ID& device) = 0;
  // In any state: the caller judges states and expiry.
  virtual Result<SessionWithAccount> GetSessionByTokenHash(const Context& ctx, const Bytes& token_hash) = 0;
  // A live session becomes active under a new token, not quick-unlocked; not_found when the
  // session is revoked or unknown.
  virtual Status ActivateSession(const Context& ctx, const id::ID& session, const Bytes& token_hash, Time now,
                                 Time idle_expires) = 0;
  virtual Status TouchSession(const Context& ctx, const id::ID& session, Time last_used, Time idle_expires) = 0;
  // A revoked session stays revoked.
  virtual Status SetSessionState(const Context& ctx, const id::ID& session, std::string_view state) = 0;
  virtual Status SetSessionQuickUnlocked(const Context& ctx, const id::ID& session, bool quick_unlocked) = 0;
  // Every other active session of the device becomes locked.
  virtual Status LockOtherSessionsOnDevice(const Context& ctx, const id::ID& device, const id::ID& keep) = 0;
  // Every live session of the account becomes revoked, but the spared one.
  virtual Status RevokeAccountSessions(const Context& ctx, const id::ID& account,
                                       std::optional<id::ID> spare = std::nullopt) = 0;
  // True when the account's live session on the device was revoked.
  virtual Result<bool> RevokeAccountDeviceSession(const Context& ctx, const id::ID& account,
                                                  const id::ID& device) = 0;
  // The accounts remembered on the device, most recently used first.
  virtual Result<std::vector<RememberedRecord>> ListRememberedOnDevice(const Context& ctx, const id::ID& device) = 0;

  // Quick codes (one per account and device) and password proofs.
  virtual Result<QuickCode> GetQuickCode(const Context& ctx, const id::ID& account, const id::ID& device) = 0;
  // Sets the code; its failure count starts again at 0.
  virtual Status PutQuickCode(const Context& ctx, const id::ID& account, const id::ID& device,
                              std::string_view hash, Time now) = 0;
  // Counts one try and gives the count after it; not_found without a quick code.
  virtual Result<int64_t> FailQuickCode(const Context& ctx, const id::ID& account, const id::ID& device,
                                        Time now) = 0;
  virtual Status ResetQuickCodeFailures(const Context& ctx, const id::ID& account, const id::ID& device,
                                        Time now) = 0;
  virtual Status DeleteQuickCode(const Context& ctx, const id::ID& account, const id::ID& device) = 0;
  virtual Status DeleteAccountQuickCodes(const Context& ctx, const id::ID& account) = 0;
  virtual Status PasswordProved(const Context& ctx, const id::ID& account, const id::ID& device, Time now) = 0;
  // The last password proof of the account on the device; the zero time when none.
  virtual Result<Time> PasswordProvedAt(const Context& ctx, const id::ID& account, const id::ID& device) = 0;

  // Second factors, sealed with the server's key, bound to their row and column. An enabled
  // factor keeps its first enabling time whatever later writes say.
  virtual Result<SecondFactor> GetSecondFactor(const Context& ctx, const id::ID& account) = 0;
  virtual Status PutSecondFactor(const Context& ctx, const id::ID& account, const SecondFactor& f, Time now) = 0;
  virtual Status DeleteSecondFactor(const Context& ctx, const id::ID& account) = 0;

  // One entry of the audit log, with a new identifier.
  virtual Status Audit(const Context& ctx, const AuditEvent& e) = 0;
};

}  // namespace quillmere::identity
