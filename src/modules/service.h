// The module service: the catalogue of registered modules, their enable flags and settings
// (rows module.<id>.<key> and module.<id>.enabled of the settings table, secrets sealed),
// the checks, and the state administrators see. Every change is published on the bus
// (topic "modules", type "updated", for administrators).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "events/bus.h"
#include "modules/modules.h"
#include "platform/logging/logger.h"
#include "platform/secretbox/secretbox.h"

namespace quillmere::modules {

// The states of a module.
inline constexpr std::string_view kStateUnavailable = "unavailable";
inline constexpr std::string_view kStateDisabled = "disabled";
inline constexpr std::string_view kStateNeedsSetup = "needs_setup";
inline constexpr std::string_view kStateError = "error";
inline constexpr std::string_view kStateEnabled = "enabled";

// A setting as administrators see it. A secret's value and default never appear.
struct SettingView {
  std::string key;
  std::string label;
  std::string help;
  std::string type;
  std::optional<nlohmann::json> value;  // what Configure receives (stored, else default)
  std::optional<bool> has_value;        // secrets only: a stored value that opens
  std::optional<nlohmann::json> default_value;
  std::optional<int64_t> min, max;
  std::vector<ChoiceOption> choices;
  nlohmann::ordered_json ToJSON() const;
};

// The four lists of what a module uses.
struct Capabilities {
  std::vector<Use> network;
  std::vector<Use> listens;
  std::vector<std::string> processes;
  std::vector<std::string> storage;
  nlohmann::ordered_json ToJSON() const;
};

// A module as administrators see it.
struct View {
  std::string id, name, description, category, support;
  std::string state;
  std::optional<std::string> state_detail;
  std::vector<std::string> requires_;
  std::vector<std::string> required_by;  // registered modules that require it and are enabled
  Capabilities capabilities;
  std::vector<SettingView> settings;
  std::vector<Notice> notices;
  std::optional<Installation> installation;
  nlohmann::ordered_json ToJSON() const;
};

// The reduced view of a core module for ordinary users.
struct Feature {
  std::string id, name, description, state;
  std::optional<std::string> state_detail;
  Capabilities capabilities;
  std::vector<SettingView> settings;
  std::vector<Notice> notices;
  nlohmann::ordered_json ToJSON() const;
};

// Runs a background check: (context, task name, work). The composition root hands the
// role's task runner; without one the service runs them on threads it joins when destroyed.
using Spawner = std::function<void(const Context& ctx, std::string name, std::function<void(const Context&)> work)>;

struct Options {
  std::shared_ptr<Store> store;
  std::shared_ptr<const secretbox::Box> sealer;  // the server's one secret box
  std::shared_ptr<events::Bus> bus;              // may be absent: nothing is published
  std::vector<std::shared_ptr<Module>> modules;  // registered in this order
  Spawner go;
  logging::Logger log;
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  explicit Service(Options opts);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Configures every module once, in registration order, and starts the checks of the
  // enabled, available and complete ones in the background (not waited for).
  Status Start(const Context& ctx);
  // Registers a module, or replaces the one of the same identifier (it moves to the end),
  // and configures it; for an enabled module the result is its first check's.
  Status Swap(const Context& ctx, std::shared_ptr<Module> module);

  bool Has(std::string_view id) const;
  bool IsCore(std::string_view id) const;
  Result<View> Get(const Context& ctx, std::string_view id) const;
  // Every registered module but the core ones, by identifier (byte order).
  Result<std::vector<View>> List(const Context& ctx) const;
  // The identifiers of the listed modules whose state is "enabled".
  Result<std::vector<std::string>> Active(const Context& ctx) const;
  // The feature view of a core module; not_found for another.
  Result<modules::Feature> Feature(const Context& ctx, std::string_view id) const;
  // True when the module is registered and its state is exactly "enabled".
  bool Enabled(const Context& ctx, std::string_view id) const;

  // Validates and stores settings (key -> raw JSON text; empty or null deletes) and the
  // flag when given, reconfigures and re-checks; returns the new view.
  Result<View> Update(const Context& ctx, std::string_view id, std::optional<bool> enabled,
                      const std::map<std::string, std::string>& settings, std::optional<id::ID> by);
  // Starts a background check when the module is enabled, available and complete.
  void Recheck(const Context& ctx, std::string_view id);
  // Erases a module's data and settings; confirmation must equal id; before runs once the
  // purge is allowed, before anything is erased.
  Status Purge(const Context& ctx, std::string_view id, std::string_view confirmation, std::optional<id::ID> by,
               const std::function<Status(const Context&)>& before = nullptr);
  // Deletes every stored setting of the identifier (its own keys only).
  Status ClearSettings(const Context& ctx, std::string_view id);

 private:
  struct Config {
    bool enabled = false;
    Values values;
    std::map<std::string, bool> stored;
  };
  using List_ = std::shared_ptr<const std::vector<std::shared_ptr<Module>>>;

  List_ Mods() const;
  std::shared_ptr<Module> Find(std::string_view id) const;
  // Removes the modules of that identifier, appends module when given, forgets the check.
  void Replace(const std::string& id, std::shared_ptr<Module> module);
  Result<Config> ReadConfig(const Context& ctx, const modules::Manifest& m) const;
  // The configuration of a module from settings rows already read (rows of other modules
  // may be among them).
  Config ConfigOf(const std::map<std::string, std::string>& rows, const modules::Manifest& m) const;
  Result<View> MakeView(const Context& ctx, Module& mod) const;
  View MakeView(const std::map<std::string, std::string>& rows, Module& mod) const;
  Status RunCheck(const Context& ctx, Module& mod, const std::string& id);
  void CheckInBackground(const Context& ctx, std::shared_ptr<Module> mod);
  void Publish() const;
  Result<std::vector<std::string>> StoredKeys(const Context& ctx, std::string_view id) const;

  Options opts_;
  logging::Logger log_;
  mutable std::mutex mu_;
  List_ mods_;
  std::map<std::string, std::string, std::less<>> health_;
  std::map<std::string, bool, std::less<>> setup_;

  struct Background;
  std::unique_ptr<Background> background_;
};

std::shared_ptr<Service> NewService(Options opts);

// The associated data of a sealed setting: the bytes of "settings.value:" and its key.
secretbox::Bytes SettingAD(std::string_view settings_key);

}  // namespace quillmere::modules
