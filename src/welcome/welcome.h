// The built-in module "welcome" ("Accueil des proches"): while it is on, invitations carry
// the server's public address and a welcome message, and each newcomer measures the speed of
// their connection on arrival; the server keeps the last 20 measurements of every account so
// that the administrator sees what each connection allows.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "identity/identity.h"
#include "modules/modules.h"
#include "platform/id/id.h"

namespace quillmere::welcome {

// What a newcomer is shown: the cleaned public address (or empty) and the message (or empty).
struct Info {
  std::string public_url;
  std::string message;
  nlohmann::ordered_json ToJSON() const;
  friend bool operator==(const Info&, const Info&) = default;
};

// One measurement as stored; display_name is filled only when listing.
struct Measure {
  id::ID account;
  Time at;
  int64_t down_bps = 0;  // bits per second
  int64_t rtt_ms = 0;
  std::string network;  // "local" or "remote"
  std::string device;   // "", "tv", "phone", "computer" or "other"
  std::string display_name;
};

// One measurement as clients see it.
struct Check {
  id::ID account;
  Time at;
  int64_t down_bps = 0;
  int64_t rtt_ms = 0;
  std::string network;
  std::string device;
  std::string display_name;  // left out of the JSON when empty
  nlohmann::ordered_json ToJSON() const;
};

// The module's refusals, answered by the HTTP edge with their status and code.
class Error final : public CodedError {
 public:
  Error(std::string code, int status, std::string msg)
      : code_(std::move(code)), status_(status), msg_(std::move(msg)) {}
  std::string Message() const override { return msg_; }
  std::string_view TypeName() const override { return "welcome.Error"; }
  std::string_view ErrorCode() const override { return code_; }
  int HTTPStatus() const override { return status_; }

 private:
  std::string code_;
  int status_;
  std::string msg_;
};

extern const quillmere::Error kErrDisabled;       // module_disabled 403 "the welcome module is off"
extern const quillmere::Error kErrInvalidMeasure;  // validation_failed 422 "invalid measure"
extern const quillmere::Error kErrForbidden;      // forbidden 403 "administrators only"

// Where measurements are kept (welcome/sqlstore).
class Store {
 public:
  virtual ~Store() = default;
  // Adds the measurement and keeps the account's keep newest, in one transaction.
  virtual Status Record(const Context& ctx, const Measure& m, int keep) = 0;
  // The newest measurement of every account, newest first, at most 1000, with display names.
  virtual Result<std::vector<Measure>> Latest(const Context& ctx) = 0;
  virtual Status Purge(const Context& ctx) = 0;
};

// The address as it is shown: scheme (http or https, lower case), "://", host with its port,
// the path without trailing slashes; empty for anything else (other schemes, no host, user
// information, unparsable text).
std::string CleanURL(std::string_view text);

inline constexpr int kKeep = 20;  // measurements kept per account
inline constexpr size_t kMaxMessage = 500;  // characters

// The module's state and the measurements. Configure is called by the module service.
class Service {
 public:
  explicit Service(std::shared_ptr<Store> store, std::function<Time()> now = nullptr);

  // The address and message, and whether the module is on.
  std::pair<Info, bool> Current() const;
  // The caller's own measurement.
  Result<Check> Record(const Context& ctx, const identity::Principal& p, int64_t down_bps, int64_t rtt_ms,
                       std::string_view device);
  // The newest measurement of every account, for administrators.
  Result<std::vector<Check>> Latest(const Context& ctx, const identity::Principal& p);

  // The module's side (see Module).
  void Configure(bool enabled, const modules::Values& settings);
  Status CheckHealth() const;
  Status Purge(const Context& ctx);

 private:
  std::shared_ptr<Store> store_;
  std::function<Time()> now_;
  mutable std::shared_mutex mu_;
  bool on_ = false;
  Info info_;
  bool bad_url_ = false;  // a public address was set that could not be cleaned
};

// The module contract over the service.
class Module final : public modules::Module, public modules::Purger {
 public:
  explicit Module(std::shared_ptr<Service> s) : s_(std::move(s)) {}
  Status Check(const Context& ctx) override;
  void Configure(const Context& ctx, bool enabled, const modules::Values& settings) override;
  modules::Manifest Manifest() const override;
  std::string Unavailable() const override { return ""; }
  Status Purge(const Context& ctx) override;

 private:
  std::shared_ptr<Service> s_;
};

}  // namespace quillmere::welcome
