// The module contract: everything the server can switch on, configure and check as a unit
// is a Module. A module describes itself with a Manifest (its settings, its uses of the
// network, of processes and of storage), takes its flag and settings through Configure,
// reports its health through Check and Unavailable, and may also be Installed, a Noticer or
// a Purger. The module service (service.h) keeps the catalogue and the settings.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "platform/id/id.h"

namespace quillmere::modules {

// The kinds of settings.
inline constexpr std::string_view kTypeText = "text";
inline constexpr std::string_view kTypeSecret = "secret";
inline constexpr std::string_view kTypeBool = "bool";
inline constexpr std::string_view kTypeInt = "int";
inline constexpr std::string_view kTypeChoice = "choice";

// An outside address the module reaches, or a port it listens on.
struct Use {
  std::string host;  // a host, a host and port, or where the module connects, in words
  std::string port;  // a port and transport ("7845/udp")
  std::string why;   // the reason shown to administrators
  std::vector<std::string> receives;  // what comes back from that address
  nlohmann::ordered_json ToJSON() const;
};

struct ChoiceOption {
  std::string value;
  std::string label;
};

struct Setting {
  std::string key;    // the name within the module: stored as module.<id>.<key>
  std::string label;  // also named when a required setting is missing
  std::string help;
  std::string type;   // kTypeText, kTypeSecret, kTypeBool, kTypeInt, kTypeChoice
  std::optional<nlohmann::json> default_value;
  std::optional<int64_t> min, max;  // inclusive bounds of an "int"
  std::vector<ChoiceOption> choices;
  bool required = false;  // without a value the module needs setup and is not checked
};

struct Manifest {
  std::string id;  // lower-case dotted words ("metadata.tmdb"); unique among registered modules
  std::string name;
  std::string description;
  std::string category;
  std::string support;
  std::vector<std::string> requires_;  // modules that must be enabled first
  std::vector<Use> network;
  std::vector<Use> listens;
  std::vector<std::string> processes;
  std::vector<std::string> storage;
  std::vector<Setting> settings;  // in display order
  bool core = false;  // part of the server's own features: left out of the module list
};

struct Notice {
  std::string code;  // "development", "unofficial", "no_confinement"
  std::string detail;
  nlohmann::ordered_json ToJSON() const;
};

struct Installation {
  std::string version;
  std::string source;
  std::string source_name;
  bool official = false;
  std::string previous_version;  // the version a rollback returns to
  nlohmann::ordered_json ToJSON() const;
};

// A module's settings as Configure receives them: key -> decoded JSON value. A number may be
// an integer or a double (modules accept both); settings with neither a stored value nor a
// default are absent.
using Values = std::map<std::string, nlohmann::json>;

// The contract. The service calls these from several threads at once, holding none of its
// locks: every module accepts concurrent calls.
class Module {
 public:
  virtual ~Module() = default;
  // Whether the module works with its current settings. Called only while it is enabled,
  // available and complete, with a 30-second deadline. A SetupNeeded error (wrapped or not)
  // means it waits for an administrator; any other error means it is failing.
  virtual Status Check(const Context& ctx) = 0;
  // Takes the current flag and settings; cannot fail (a module that cannot use a value runs
  // without it and says so through Check or Unavailable).
  virtual void Configure(const Context& ctx, bool enabled, const Values& settings) = 0;
  // The declaration: cheap, always the same identifier.
  virtual modules::Manifest Manifest() const = 0;
  // Empty when the module can run here; otherwise a short reason in French.
  virtual std::string Unavailable() const = 0;
};

// Optional capabilities, found with dynamic_cast.
// Installed from a repository or a module file rather than built in.
class Installed {
 public:
  virtual ~Installed() = default;
  virtual modules::Installation Installation() const = 0;
};
// Notices shown with the module.
class Noticer {
 public:
  virtual ~Noticer() = default;
  virtual std::vector<Notice> Notices() const = 0;
};
// Erases the module's own data (files, tables).
class Purger {
 public:
  virtual ~Purger() = default;
  virtual Status Purge(const Context& ctx) = 0;
};

// The error a module's Check returns to say it waits for an administrator ("Aucune Freebox
// associée"); its message is the text.
class SetupNeeded final : public ErrorValue {
 public:
  explicit SetupNeeded(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }
  std::string_view TypeName() const override { return "modules.SetupNeeded"; }

 private:
  std::string text_;
};
// An Error carrying SetupNeeded.
quillmere::Error NeedsSetup(std::string text);

// The coded error of the module system.
class Error final : public CodedError {
 public:
  Error(std::string code, int status, std::string msg) : code_(std::move(code)), status_(status), msg_(std::move(msg)) {}
  std::string Message() const override { return msg_; }
  std::string_view TypeName() const override { return "modules.Error"; }
  std::string_view ErrorCode() const override { return code_; }
  int HTTPStatus() const override { return status_; }

 private:
  std::string code_;
  int status_;
  std::string msg_;
};

// The errors in use.
quillmere::Error ErrNotFound();                         // not_found 404 "module not found"
quillmere::Error ErrValidation(std::string msg);        // validation_failed 422
quillmere::Error ErrUnavailable(std::string reason);    // module_unavailable 409, the module's text
quillmere::Error ErrDependency();                       // module_dependency 409
quillmere::Error ErrEnabled();                          // module_enabled 409
quillmere::Error ErrConfirmationRequired();             // confirmation_required 428
quillmere::Error ErrDisabled();                         // module_disabled 403
// True when err is, or wraps, a module Error of that code.
bool Is(const quillmere::Error& err, std::string_view code);

// The accounts each module program must forget, by pseudonym (modules/subject).
class Forgets {
 public:
  virtual ~Forgets() = default;
  // Grows each time forgotten accounts are recorded for the modules.
  virtual uint64_t Round() const = 0;
  // The pseudonyms the module has still to forget.
  virtual Result<std::vector<std::string>> Pending(const Context& ctx, std::string_view module) = 0;
  // Those the module has confirmed.
  virtual Status Forgotten(const Context& ctx, std::string_view module, const std::vector<std::string>& subjects) = 0;
};

// The persistence of settings (modules/sqlstore): raw JSON texts by settings key.
class Store {
 public:
  virtual ~Store() = default;
  // Every stored key that begins with prefix, with its JSON text.
  virtual Result<std::map<std::string, std::string>> Settings(const Context& ctx, std::string_view prefix) = 0;
  // One transaction: a present value is written, an absent one deletes the key. by is the
  // acting account, none for the server's own writes.
  virtual Status Put(const Context& ctx, const std::map<std::string, std::optional<std::string>>& values,
                     std::optional<id::ID> by, Time at) = 0;
};

}  // namespace quillmere::modules
