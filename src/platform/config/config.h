// The server's start-up configuration, read once from QUILLMERE_ environment variables.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/netaddr.h"
#include "base/result.h"
#include "base/time.h"

namespace quillmere::config {

// One role of a server process.
using Role = std::string;
inline constexpr std::string_view kRoleAPI = "api";
inline constexpr std::string_view kRoleWorker = "worker";
inline constexpr std::string_view kRoleScanner = "scanner";

// The known roles in their fixed order; also the default role list.
const std::vector<Role>& RoleTable();
// The networks whose callers count as local when none are configured.
const std::vector<net::Prefix>& DefaultLocalNetworks();

// The value of a variable and whether it is set.
struct LookupResult {
  std::string value;
  bool set = false;
};
using Lookup = std::function<LookupResult(std::string_view name)>;
// The process environment.
LookupResult Getenv(std::string_view name);

struct Config {
  std::string http_addr;
  std::string data_dir;
  std::string cache_dir;
  std::string transcode_dir;
  std::string private_dir;
  std::string setup_token;
  int log_level = 0;
  std::string log_format;
  std::vector<Role> roles;
  std::vector<net::Prefix> trusted_proxies;
  Duration shutdown_timeout{0};
  bool auto_migrate = false;
  bool federation_loopback = false;
  std::string admin_addr;
  std::string otlp_endpoint;
  std::string error_reports_url;
  std::vector<net::Prefix> local_networks;
  std::vector<std::string> allowed_origins;
  std::string web_dir;
  std::string clients_dir;
  int64_t private_max_bytes = 0;
  std::string media_service;
  bool isolate_media = false;
  bool self_update = false;
  bool container = false;
  std::string ffmpeg_path;
  bool discovery_off = false;
  std::string ffprobe_path;
  bool playback_experimental = false;
  bool transcode_hybrid = false;
  int read_ahead_mib = 0;
  std::string modules_dev_dir;
  int guardian_rate_mib = 0;
  int guardian_verify_days = 0;
  std::string smart_dir;
  std::string push_relay;

  // The data directory joined with "quillmere.db".
  std::string DatabasePath() const;
  // The data directory joined with "backups".
  std::string BackupDir() const;
  bool HasRole(std::string_view role) const;
  // The printable view of config check: 22 keys, secrets left out or masked.
  std::map<std::string, std::string> Redacted() const;
};

// The address that receives error reports unless configured otherwise.
inline constexpr std::string_view kDefaultErrorReportsURL = "https://reports.quillmere.org/api/error-reports";

// Reads every variable; on any bad value returns one error joining every problem, in the
// order the variables are read.
Result<Config> Load(const Lookup& lookup);
// Parses a comma-separated role list into the role table's order, without duplicates.
Result<std::vector<Role>> ParseRoles(std::string_view text);

// The level name of a log level: "DEBUG", "INFO", "WARN" or "ERROR", with the signed
// distance from that name when not zero ("WARN+2").
std::string LevelName(int level);
// Reads "warn", "INFO+2", "debug-1" and the like.
Result<int> ParseLevel(std::string_view text);
// The URL with its user information removed and a non-empty query replaced by "xxxxx";
// "(invalid)" when it does not parse, "" for "".
std::string RedactURL(std::string_view url);

}  // namespace quillmere::config
