// Accounts and sign-in: the records every identity operation and its callers share, and
// the authenticated caller of a request (Principal).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/netaddr.h"
#include "base/time.h"
#include "platform/id/id.h"

namespace quillmere::identity {

// Text enumerations, stored and exchanged as these exact texts.
using Role = std::string;  // "admin", "adult", "child"
inline constexpr std::string_view kRoleAdmin = "admin";
inline constexpr std::string_view kRoleAdult = "adult";
inline constexpr std::string_view kRoleChild = "child";
bool ValidRole(std::string_view r);

using AccountState = std::string;  // "active", "disabled"
inline constexpr std::string_view kStateActive = "active";
inline constexpr std::string_view kStateDisabled = "disabled";

using SessionState = std::string;  // "active", "locked", "revoked"
inline constexpr std::string_view kSessionActive = "active";
inline constexpr std::string_view kSessionLocked = "locked";
inline constexpr std::string_view kSessionRevoked = "revoked";

using Network = std::string;  // "local", "remote"
inline constexpr std::string_view kNetworkLocal = "local";
inline constexpr std::string_view kNetworkRemote = "remote";

using AgeLimit = std::string;  // "all", "10", "12", "16", "none"
using Quality = std::string;   // "original", "2160p", "1080p", "720p", "480p"

// An account's rights.
struct Policy {
  bool all_libraries = false;
  std::vector<id::ID> library_ids;  // the shared libraries it sees when not all_libraries
  AgeLimit age_limit;
  bool remote_access = false;
  Quality remote_max_quality;
  bool quick_code_allowed = false;
  bool quick_code_remote = false;
  int64_t private_quota_bytes = 0;  // 0: no quota
  bool downloads_allowed = false;
  bool live_tv_allowed = false;
  bool offline_allowed = false;

  friend bool operator==(const Policy&, const Policy&) = default;
};

struct Account {
  id::ID id;
  std::string email;  // as entered (trimmed, case kept)
  std::string display_name;
  std::string color;  // "#RRGGBB"
  std::string locale;
  Role role;
  AccountState state;
  Time created_at;
  Time password_changed_at;

  friend bool operator==(const Account&, const Account&) = default;
};

// An invitation to create an account with a role and rights chosen in advance.
struct Invitation {
  id::ID id;
  std::string code;  // the clear code: only right after creation, never stored
  Role role;
  Policy policy;
  std::string note;
  Time created_at;
  Time expires_at;
  std::optional<Time> accepted_at;  // absent while open
};

// What a client says about itself when it signs in.
struct DeviceInfo {
  std::string name;
  std::string client;
  std::string client_version;
};

struct Device {
  id::ID id;
  std::string name;
  std::string client;
  Time last_seen_at;
  Network last_network;
};

// The client address of a request and whether it lies in the home network.
struct RequestMeta {
  net::Addr client_ip;  // the zero address when unknown
  Network network;
};

struct SessionRecord {
  id::ID id;
  id::ID account_id;
  id::ID device_id;
  SessionState state;
  Time created_at;
  Time last_used_at;
  Time idle_expires_at;
  Time absolute_expires;
  bool quick_unlocked = false;  // opened by quick code, no password since
};

// An account remembered on a shared device.
struct RememberedRecord {
  id::ID session_id;
  SessionState state;
  Time idle_expires_at;
  Time absolute_expires;
  id::ID account_id;
  std::string display_name;
  std::string color;
  Role role;
  AccountState account_state;
  bool has_quick_code = false;
  bool quick_code_allowed = false;
  bool quick_code_remote = false;
};

// A TOTP second factor with its unused recovery codes.
struct SecondFactor {
  std::vector<uint8_t> secret;
  std::vector<std::string> recovery;
  int64_t last_step = 0;  // the last time step accepted: a code never serves twice
  bool enabled = false;
};

// One entry of the audit log.
struct AuditEvent {
  Time at;
  std::optional<id::ID> actor;
  std::string action;  // dotted lowercase name
  std::string target_type;
  std::optional<id::ID> target_id;
  nlohmann::json details;  // an object; null or empty is stored as "{}"
};

// The authenticated caller of a request.
struct Principal {
  id::ID account_id;  // all three zero when absent
  id::ID session_id;
  id::ID device_id;
  Role role;
  std::string display_name;
  Policy policy;
  Network network;
  bool quick_unlocked = false;  // the session was opened by quick code, no password since
  std::string peer;             // the public id of a link ("lnk_...") when a linked server acts

  // An administrator who entered the password on this session.
  bool IsAdmin() const { return role == kRoleAdmin && !quick_unlocked; }
  // An administrator who must enter the password again before administering.
  bool AdminPasswordRequired() const { return role == kRoleAdmin && quick_unlocked; }
};

}  // namespace quillmere::identity
