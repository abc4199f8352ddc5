// What the module store's tests share: manifests, files, a running version that remembers
// its options, and the module catalogue.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "modules/store/store.h"
#include "testing/signer.h"

namespace quillmere::modules::store {

using nlohmann::ordered_json;

inline ordered_json Manifest(std::string id, std::string version = "1.0") {
  return {{"protocol", 1},       {"id", std::move(id)},     {"version", std::move(version)},
          {"name", "Démo"},      {"description", ""},       {"category", "metadata"},
          {"support", "experimental"}, {"requires", ordered_json::array()}, {"program", "run"},
          {"capabilities", ordered_json::object()}, {"settings", ordered_json::array()},
          {"surfaces", ordered_json::array()}};
}

inline std::string Read(const std::string& path) { return testing::ReadWholeFile(path); }

inline void Write(const std::string& path, std::string_view text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A running version as the test builds it: it remembers its options (the file check among
// them) and whether it was closed.
class FakeRunner final : public Runner {
 public:
  FakeRunner(external::Definition def, std::string bin, external::Options o)
      : def_(std::move(def)), bin_(std::move(bin)), o_(std::move(o)) {}
  Status Check(const Context&) override { return check ? check(def_.version) : Ok(); }
  void Configure(const Context&, bool, const Values&) override {}
  modules::Manifest Manifest() const override { return def_.Manifest(""); }
  std::string Unavailable() const override { return ""; }
  Status Purge(const Context&) override { return Ok(); }
  void Close() override { closed = true; }
  Status BeforeStart() const { return o_.before_start(); }
  const external::Options& options() const { return o_; }
  const std::string& bin() const { return bin_; }
  const external::Definition& def() const { return def_; }
  bool closed = false;
  std::function<Status(const std::string& version)> check;

 private:
  external::Definition def_;
  std::string bin_;
  external::Options o_;
};

// The module catalogue as far as the store uses it: a swapped module is configured and,
// when enabled, checked.
class FakeCatalog final : public Catalog {
 public:
  Status ClearSettings(const Context&, std::string_view id) override {
    cleared.emplace_back(id);
    if (fail) return Fail(quillmere::Error::New("settings: down"));
    return Ok();
  }
  bool Has(std::string_view id) const override { return taken.contains(std::string(id)); }
  Status Swap(const Context& ctx, std::shared_ptr<modules::Module> m) override {
    if (on_swap) on_swap();
    std::string id = m->Manifest().id;
    current[id] = m;
    bool on = enabled.contains(id);
    m->Configure(ctx, on, {});
    if (!on) return Ok();
    if (std::string why = m->Unavailable(); !why.empty()) return Fail(quillmere::Error::New(why));
    return m->Check(ctx);
  }
  std::vector<std::string> cleared;
  bool fail = false;
  std::set<std::string> taken, enabled;
  std::map<std::string, std::shared_ptr<modules::Module>> current;
  std::function<void()> on_swap;
};

}  // namespace quillmere::modules::store
