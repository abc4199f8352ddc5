// The identity service: every way in (first setup, sign-in, sessions, shared devices, quick
// codes) and every change of an account goes through it. One per process, shared by every
// request task; it keeps no lock of its own (the store's transactions, the hasher, the
// throttle and its in-memory books carry their own).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/netaddr.h"
#include "base/result.h"
#include "identity/errors.h"
#include "identity/hasher.h"
#include "identity/identity.h"
#include "identity/rules.h"
#include "identity/store.h"
#include "identity/throttle.h"
#include "platform/logging/logger.h"
#include "platform/telemetry/telemetry.h"

namespace quillmere::identity {

// Spans and limits; a field that is zero or negative takes its default.
struct Config {
  Duration session_idle{};      // 30 days: a session ends this long after its last use
  Duration session_absolute{};  // 180 days: ... after its creation, whatever its use
  Duration invitation_ttl{};    // 7 days
  int max_quick_code_failures = 0;  // 5 wrong quick codes delete the quick code
  Duration touch_every{};       // 60 s between two recordings of a session's use
};

// The result of every way of signing in.
struct SessionGrant {
  Account account;
  Policy policy;
  bool has_quick_code = false;  // a quick code exists for this account on this device
  std::string token;            // the new session token, given to the client once
  std::string device_secret;    // only when this sign-in registered the device
  Time expires_at;              // unless the session is used again
  bool quick_unlocked = false;
  id::ID session_id;            // internal: never shown
};

// An account remembered on a shared device, as the sign-in screen shows it.
struct RememberedAccount {
  id::ID account_id;
  std::string display_name;
  std::string color;
  Role role;
  bool locked = false;
  std::vector<std::string> unlock_methods;  // "password", then "quick_code" when usable
};

// The caller's own account.
struct MeResult {
  Account account;
  Policy policy;
  bool has_quick_code = false;
};

// An account's playback preferences, the same on every device.
struct PlaybackPreferences {
  std::vector<std::string> audio_languages;     // language tags, most preferred first
  std::vector<std::string> subtitle_languages;
  std::string subtitle_mode;                    // "off", "forced_only", "always", "hearing_impaired"
  std::string max_quality_local;                // "original", "2160p", "1080p", "720p"
  std::optional<bool> voice_boost;              // absent in a request: keep the stored value
  friend bool operator==(const PlaybackPreferences&, const PlaybackPreferences&) = default;
};

// An account as administrators see it in the list of accounts.
struct AccountSummary {
  Account account;
  std::optional<Time> last_active_at;  // absent when the account never had a session
  std::string last_device_name;        // empty when none
  int64_t device_count = 0;            // sessions not revoked
  int64_t private_quota_bytes = 0;
  bool owner = false;
  bool second_factor = false;
};

// A change of an account's role and state; an absent field keeps the current value.
struct AccountChange {
  std::optional<Role> role;
  std::optional<AccountState> state;
};

// What an administrator asks of a new invitation; without a policy the new account gets
// the role's default one.
struct InvitationRequest {
  Role role;
  std::optional<Policy> policy;
  std::string note;
};

// What the look-up of an open invitation tells its holder.
struct InvitationInfo {
  Time expires_at;
  Role role;
};

// A second factor just started: the secret in base 32 (32 characters, for typing) and its
// otpauth address (for a QR code).
struct SecondFactorSetup {
  std::string secret;
  std::string otpauth_uri;
};

// A television's pairing once started: the code it shows, the token it polls with (given
// once) and the end of the pairing's life.
struct PairingStart {
  std::string code;  // 8 characters, shown through FormatPairingCode
  std::string poll_token;
  Time expires_at;
};

// The answer to a poll: still waiting, or the new session.
struct PairingPoll {
  bool pending = false;
  SessionGrant grant;
};

// A sign-in link as its creator receives it (the token is given once).
struct SignInLink {
  id::ID id;
  std::string token;
  Time expires_at;
};

// What the creator of a sign-in link reads of it.
struct SignInLinkStatus {
  std::string state;  // "pending", "used" or "expired"
  std::string used_by;  // the redeeming device's name, for "used" only
  Time expires_at;
};

// A reset code and when it stops working.
struct ResetCode {
  std::string code;
  Time expires_at;
};

// Whose account a password-reset code opens.
struct PasswordResetInfo {
  std::string email;
  std::string display_name;
  std::string color;
  Time expires_at;
};

namespace detail {
// Administrators' password-reset codes by hash (hexadecimal SHA-256 of the normalised code),
// one per account.
struct PendingReset {
  id::ID account;
  Time expires;
};
struct ResetBook {
  std::mutex mu;
  std::unordered_map<std::string, PendingReset> by_hash;
  std::unordered_map<id::ID, std::string> by_account;
};
// What a presented reset code stands for.
struct FoundReset {
  Account account;
  Time expires;
  bool from_file = false;
  std::string hash;
  std::string aside;  // where a spent command-line code's file waits for the outcome
};

// Pending second-factor challenges by the SHA-256 of their token.
struct Challenge {
  id::ID account;
  Time changed;  // the account's password_changed_at at sign-in
  DeviceInfo device;
  Time expires;
  int tries = 0;
};
struct ChallengeBook {
  std::mutex mu;
  std::unordered_map<std::string, Challenge> by_hash;
};

// Pending pairings, by code and by the SHA-256 of their poll token.
struct PendingPairing {
  std::string code;
  std::string poll_hash;
  DeviceInfo device;
  std::string address;  // the starting client's throttle key
  bool remote = false;
  Time expires;
  id::ID approved;  // zero until approved
  bool quick = false;
};
struct PairingBook {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<PendingPairing>> by_code;
  std::unordered_map<std::string, std::shared_ptr<PendingPairing>> by_poll;
};

// Sign-in links, by the SHA-256 of their token and by id.
struct LinkEntry {
  id::ID id;
  std::string hash;
  id::ID account;
  Time created;
  uint64_t seq = 0;  // creation order, for links of the same millisecond
  Time expires;
  std::string used_by;
  bool used = false;
  Time forget_at;
  bool quick = false;
};
struct LinkBook {
  std::mutex mu;
  uint64_t next_seq = 0;
  std::unordered_map<std::string, std::shared_ptr<LinkEntry>> by_hash;
  std::unordered_map<id::ID, std::shared_ptr<LinkEntry>> by_id;
};
}  // namespace detail

// The library check of policies: true when every library exists.
using LibrariesExist = std::function<Result<bool>(const Context&, const std::vector<id::ID>&)>;

struct IdentityOptions {
  Config config;
  std::shared_ptr<Hasher> hasher;      // default: Argon2id 19456 KiB, 2 iterations, 4 slots
  std::shared_ptr<Throttle> throttle;  // default numbers, on the service's clock
  std::function<Time()> clock;         // default: the system clock
  logging::Logger logger;
  std::shared_ptr<telemetry::MeterProvider> meters;  // default: the process-wide provider
  // The first-setup code; always given (the composition root makes one when none is
  // configured). A service without one refuses setup.
  std::string setup_token;
  std::function<void(const Context&)> on_setup;  // after the first administrator was created
  LibrariesExist libraries_exist;               // may be absent
};

class Service {
 public:
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The late hooks, set right after construction, before the service serves.
  void SetAccountCleanup(std::function<Status(const Context&, const id::ID&)> f) { cleanup_ = std::move(f); }
  void SetPolicyChanged(std::function<void(const Context&, const id::ID&)> f) { policy_changed_ = std::move(f); }
  void SetLocalResetFile(std::string path) { local_reset_file_ = std::move(path); }

  const std::shared_ptr<Store>& GetStore() const { return store_; }
  const Config& GetConfig() const { return cfg_; }

  // Sign-in with e-mail and password. An account with a second factor gets its challenge
  // as the error instead of a session.
  Result<SessionGrant> Login(const Context& ctx, std::string_view email, std::string_view password,
                             std::string_view device_secret, DeviceInfo device, const RequestMeta& meta);
  // The caller of a request, from its session token.
  Result<Principal> Authenticate(const Context& ctx, std::string_view token, const RequestMeta& meta);

  // Shared devices: the remembered accounts, unlocking one, and the quick code.
  Result<std::vector<RememberedAccount>> RememberedAccounts(const Context& ctx, std::string_view device_secret,
                                                            const RequestMeta& meta);
  Result<SessionGrant> Unlock(const Context& ctx, std::string_view device_secret, const id::ID& account,
                              std::string_view method, std::string_view secret, const RequestMeta& meta);
  Status SetQuickCode(const Context& ctx, std::string_view code, const Principal& p);
  Status ClearQuickCode(const Context& ctx, const Principal& p);
  // Locks the caller's session (it stays remembered), or with forget revokes it and drops
  // the quick code there.
  Status Logout(const Context& ctx, bool forget, const Principal& p);
  // Drops an account from a device's remembered list (whoever holds the device secret).
  Status Forget(const Context& ctx, std::string_view device_secret, const id::ID& account);
  Result<std::vector<Device>> MyDevices(const Context& ctx, const Principal& p);
  Status RevokeMyDevice(const Context& ctx, const Principal& p, const id::ID& device);

  // The caller's own account.
  Result<MeResult> Me(const Context& ctx, const Principal& p);
  Result<Account> UpdateProfile(const Context& ctx, const std::optional<std::string>& display_name,
                                const std::optional<std::string>& color, const std::optional<std::string>& locale,
                                const Principal& p);
  Status ChangePassword(const Context& ctx, std::string_view current, std::string_view next, const Principal& p);
  Status ConfirmPassword(const Context& ctx, std::string_view password, const Principal& p);

  // Whether the account has an enabled second factor ("second_factor_unreadable" when the
  // secrets key changed since).
  Result<bool> HasSecondFactor(const Context& ctx, const id::ID& account);
  // Second factor of the caller's own account: a new secret (base 32) and its otpauth
  // address, stored unconfirmed; confirmed by a first code, which hands out the 10
  // recovery codes; new recovery codes; turned off with the password.
  Result<SecondFactorSetup> StartSecondFactor(const Context& ctx, const Principal& p, std::string_view password);
  Result<std::vector<std::string>> ConfirmSecondFactor(const Context& ctx, const Principal& p, std::string_view code);
  Result<std::vector<std::string>> NewRecoveryCodes(const Context& ctx, const Principal& p, std::string_view password);
  Status DisableSecondFactor(const Context& ctx, const Principal& p, std::string_view password);
  // An administrator turns an account's second factor off.
  Status DisableSecondFactorOf(const Context& ctx, const Principal& p, const id::ID& account);
  // Completes a sign-in that ended with a challenge, with an authenticator code or a
  // recovery code.
  Result<SessionGrant> CompleteSecondFactor(const Context& ctx, std::string_view token, std::string_view code,
                                            std::string_view device_secret, const RequestMeta& meta);

  // Password reset: an administrator's code (24 hours, memory only) or the command line's
  // (the local reset file); looked up and redeemed by anybody holding it, throttled by the
  // client's address.
  Result<ResetCode> CreatePasswordReset(const Context& ctx, const Principal& p, const id::ID& account);
  Result<PasswordResetInfo> LookupPasswordReset(const Context& ctx, std::string_view code, const RequestMeta& meta);
  // Sets the new password, ends every session and quick code of the account, and signs the
  // device in, or (an administrator's code on an account with a second factor) returns its
  // challenge. The command line's code also removes the second factor.
  Result<SessionGrant> RedeemPasswordReset(const Context& ctx, std::string_view code, std::string_view password,
                                           std::string_view device_secret, DeviceInfo device,
                                           const RequestMeta& meta);

  // Pairing: a device without a keyboard starts, a signed-in person approves its code
  // elsewhere, the device polls for its session.
  Result<PairingStart> StartPairing(const Context& ctx, DeviceInfo device, const RequestMeta& meta);
  Result<DeviceInfo> ApprovePairing(const Context& ctx, std::string_view code, const Principal& p,
                                    const RequestMeta& meta);
  Result<PairingPoll> PollPairing(const Context& ctx, std::string_view poll_token, std::string_view device_secret,
                                  const RequestMeta& meta);

  // Sign-in links: a signed-in device shows a one-time token (2 minutes) that another
  // device redeems for a session of the same account.
  Result<SignInLink> CreateSignInLink(const Context& ctx, const Principal& p);
  Result<SignInLinkStatus> SignInLinkState(const Context& ctx, const Principal& p, const id::ID& link);
  Result<SessionGrant> RedeemSignInLink(const Context& ctx, std::string_view token, std::string_view device_secret,
                                        DeviceInfo device, const RequestMeta& meta);
  // Nothing when the policy may be stored; "validation_failed" naming each bad right, or
  // the library check's own error.
  Status ValidatePolicy(const Context& ctx, const Policy& p);

  // Account administration (administrators who entered the password).
  Result<std::vector<AccountSummary>> ListAccounts(const Context& ctx, const Principal& p);
  Result<Account> UpdateAccount(const Context& ctx, const Principal& p, const id::ID& account,
                                const AccountChange& change);
  // The confirmation is the account's public id ("acc_..."), exactly.
  Status DeleteAccount(const Context& ctx, const Principal& p, const id::ID& account, std::string_view confirmation);
  Result<Policy> AccountPolicy(const Context& ctx, const Principal& p, const id::ID& account);
  // Gives the policy as stored (a library named twice is stored once).
  Result<Policy> PutAccountPolicy(const Context& ctx, const Principal& p, const id::ID& account, Policy policy);

  // Invitations: created, listed and revoked by administrators; looked up and accepted by
  // the invited person, throttled by the client's address.
  Result<Invitation> CreateInvitation(const Context& ctx, const Principal& p, InvitationRequest req);
  Result<std::vector<Invitation>> ListInvitations(const Context& ctx, const Principal& p);
  Status RevokeInvitation(const Context& ctx, const Principal& p, const id::ID& invitation);
  Result<InvitationInfo> LookupInvitation(const Context& ctx, std::string_view code, const RequestMeta& meta);
  Result<SessionGrant> AcceptInvitation(const Context& ctx, std::string_view code, std::string_view device_secret,
                                        NewAccount account, DeviceInfo device, const RequestMeta& meta);

  // First setup: the first administrator, created from the home network with the setup
  // code while no account exists, and signed in on the calling device.
  Result<bool> SetupRequired(const Context& ctx);
  Result<SessionGrant> Setup(const Context& ctx, NewAccount account, DeviceInfo device,
                             std::string_view device_secret, const RequestMeta& meta);

  // The audit log of what other services do: an administrator's act (refused to anybody
  // else) and an act of the server itself.
  Status RecordAdminAction(const Context& ctx, const Principal& p, std::string_view action,
                           std::string_view target_type, const nlohmann::json& details);
  Status RecordSystemAction(const Context& ctx, std::string_view action, std::string_view target_type,
                            const nlohmann::json& details);

  // Playback preferences of the caller, and the server's default locale ("fr" when none).
  Result<PlaybackPreferences> Preferences(const Context& ctx, const Principal& p);
  Status SetPreferences(const Context& ctx, const Principal& p, PlaybackPreferences prefs);
  Result<std::string> DefaultLocale(const Context& ctx);
  Status SetDefaultLocale(const Context& ctx, const Principal& p, std::string_view locale);
  // The server name ("" when none was set); setting it gives the cleaned name.
  Result<std::string> ServerName(const Context& ctx);
  Result<std::string> SetServerName(const Context& ctx, const Principal& p, std::string_view name);

  // The service clock: truncated to the millisecond, as the store keeps times.
  Time Clock() const;
  // Records one failure of the kind on each throttle key, and counts it in
  // "quillmere.auth.failures".
  void CountFailure(const Context& ctx, std::string_view kind, const std::vector<std::string>& keys);

 private:
  friend Result<std::shared_ptr<Service>> NewService(std::shared_ptr<Store> store, IdentityOptions opts);
  Service() = default;

  // The sign-in sequence on a device, inside the caller's transaction (tx).
  Result<SessionGrant> OpenSession(const Context& ctx, Store& tx, std::string_view device_secret,
                                   bool password_proved, const Account& account, const Policy& policy,
                                   const DeviceInfo& device, const RequestMeta& meta, Time now);
  // The error that stands for a second-factor challenge of a sign-in.
  quillmere::Error NewChallenge(const Context& ctx, const Account& account, const DeviceInfo& device, Time now);
  // The caller's own password, checked on the "pw:" key (shared with the password change).
  Status VerifyOwnPassword(const Context& ctx, const Principal& p, std::string_view password);
  // VerifyOwnPassword, refused first to a session opened by quick code.
  Status CheckOwnPassword(const Context& ctx, const Principal& p, std::string_view password);
  // The stored second factor through the given store; "second_factor_unreadable" when its
  // sealed parts no longer open.
  Result<SecondFactor> ReadSecondFactor(const Context& ctx, Store& store, const id::ID& account);
  Status RemoveSecondFactor(const Context& ctx, const id::ID& actor, const id::ID& target);
  void DropChallenge(const std::string& hash);
  Result<detail::FoundReset> FindReset(const Context& ctx, std::string_view code, Time now);
  // FindReset behind the address's throttle; release ends the attempt.
  Result<detail::FoundReset> CheckReset(const Context& ctx, std::string_view code, const RequestMeta& meta,
                                        std::function<void()>& release);
  bool SpendReset(detail::FoundReset& r);
  // Makes a spent code usable again after its redemption failed to be stored, unless a newer
  // code for the account (or a newer file) has replaced it meanwhile.
  void GiveBackReset(const detail::FoundReset& r);
  // A session for the account on the device presenting device_secret, handed over by a
  // signed-in device (pairing, sign-in link): quick-unlocked when the handing session was.
  Result<SessionGrant> DeviceSession(const Context& ctx, bool quick, std::string_view device_secret, Time now,
                                     const id::ID& account, const DeviceInfo& device, const RequestMeta& meta);
  // The device of a secret; "device_unknown" when empty, over 256 bytes, unknown or revoked.
  Result<Device> DeviceBySecret(const Context& ctx, std::string_view secret);
  // Whether the quick code of the pair has outlived the 90 days after its last password
  // proof.
  Result<bool> QuickCodeExpired(const Context& ctx, Time now, const id::ID& account, const id::ID& device);
  // The open invitation of a code, read through the given store (the caller's transaction
  // or the service's own); "invitation_expired" for any other code, "rate_limited" while
  // the client's address is blocked.
  Result<Invitation> OpenInvitation(const Context& ctx, Store& store, std::string_view code, const RequestMeta& meta);
  // Begins an attempt on the keys: "rate_limited" with the wait when refused.
  Result<std::function<void()>> BeginAttempt(const std::vector<std::string>& keys);

  std::shared_ptr<Store> store_;
  std::shared_ptr<Hasher> hasher_;
  std::shared_ptr<Throttle> throttle_;
  std::function<Time()> now_;
  Config cfg_;
  logging::Logger log_;
  std::shared_ptr<telemetry::Int64Counter> failures_;
  std::string setup_token_;
  std::function<void(const Context&)> on_setup_;
  LibrariesExist libraries_exist_;
  std::function<Status(const Context&, const id::ID&)> cleanup_;
  std::function<void(const Context&, const id::ID&)> policy_changed_;
  std::string local_reset_file_;
  detail::ChallengeBook challenges_;
  detail::PairingBook pairings_;
  detail::LinkBook links_;
  detail::ResetBook resets_;
};

namespace detail {
// Runs a function when the scope ends (the release of a throttle attempt).
class OnExit {
 public:
  explicit OnExit(std::function<void()> f) : f_(std::move(f)) {}
  ~OnExit() {
    if (f_) f_();
  }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  std::function<void()> f_;
};
}  // namespace detail

// "forbidden" unless the caller is an administrator who entered the password.
Status RequireAdmin(const Principal& p);
// Another administrator's account is only the owner's to change: "forbidden" (owner message)
// for any other administrator. Reads through the given store (the caller's transaction).
Status OwnerOnlyForAdmins(const Context& ctx, Store& store, const Principal& p, const Account& target);
// The policy with each library listed once, in the order of first mention: what is stored.
Policy UniqueLibraries(Policy p);
// The server name trimmed, or "validation_failed" on server_name.
Result<std::string> CleanServerName(std::string_view name);
// A code of groups of 4 characters of "23456789ABCDEFGHJKMNPQRSTVWXYZ" joined by "-", each
// drawn uniformly from the secure random source.
std::string NewGroupedCode(int groups);
// A fresh first-setup code: "XXXX-XXXX".
std::string NewSetupToken();
// A fresh password-reset code: "XXXX-XXXX-XXXX".
inline std::string NewResetCode() { return NewGroupedCode(3); }

// The command line's reset code for the account of the address: its hash, the lower-cased
// address and the expiry (30 minutes, whole seconds) written to "password-reset" in the
// data folder, read by the running server. "not an email address" writes nothing.
Result<ResetCode> WriteLocalReset(std::string_view data_dir, std::string_view email, Time now);

// Fails only when the failure counter cannot be made.
Result<std::shared_ptr<Service>> NewService(std::shared_ptr<Store> store, IdentityOptions opts);

// The configuration with every default filled.
Config WithDefaults(Config c);

// The throttle key of a client address: "ip:" and the IPv4 address (an IPv4-mapped address
// counts as its IPv4 address) or the IPv6 /64 prefix; "ip:invalid IP" when unknown.
std::string IPKey(const net::Addr& addr);

// n random bytes as unpadded URL-safe Base64, and the SHA-256 of that text (what is kept).
struct Secret {
  std::string text;
  Bytes hash;
};
Secret NewSecret(size_t n);
// The SHA-256 of a secret's text: how tokens and device secrets are looked up.
Bytes HashSecret(std::string_view text);
inline Time MinTime(Time a, Time b) { return a < b ? a : b; }

// The display form of a pairing code: a "-" after the fourth of exactly 8 characters; any
// other text unchanged.
std::string FormatPairingCode(std::string_view code);
// A typed pairing code as looked up: upper-cased, every "-" and space removed.
std::string NormalizePairingCode(std::string_view code);
// A new pairing code: 8 characters of "ABCDEFGHJKMNPQRSTUVWXYZ23456789".
std::string NewPairingCode();

// The setup code as compared: dashes and spaces removed, upper-cased.
std::string NormalizeSetupToken(std::string_view code);

}  // namespace quillmere::identity
