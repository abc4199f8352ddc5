// The identity service: every way in (first setup, sign-in, sessions, shared devices, quick
// codes) and every change of an account goes through it. One per process, shared by every
// request task; it keeps no lock of its own (the store's transactions, the hasher, the
// throttle and its in-memory books carry their own).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/netaddr.h"
#include "base/result.h"
#include "identity/errors.h"
#include "identity/hasher.h"
#include "identity/identity.h"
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

  // The service clock: truncated to the millisecond, as the store keeps times.
  Time Clock() const;
  // Records one failure of the kind on each throttle key, and counts it in
  // "quillmere.auth.failures".
  void CountFailure(const Context& ctx, std::string_view kind, const std::vector<std::string>& keys);

 private:
  friend Result<std::shared_ptr<Service>> NewService(std::shared_ptr<Store> store, IdentityOptions opts);
  Service() = default;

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
};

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

// The setup code as compared: dashes and spaces removed, upper-cased.
std::string NormalizeSetupToken(std::string_view code);

}  // namespace quillmere::identity
