// What the module store's tests share: manifests, files, a running version that remembers
// its options, and the module catalogue.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/time.h"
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

// A signed repository written into the folder that `openssl s_server -WWW` serves.
class Repository {
 public:
  Repository(std::string www, std::string scratch) : www_(std::move(www)), scratch_(std::move(scratch)) {}
  // Packs a version of a module, publishes its archive and returns its release envelope,
  // signed by key (edit may change the release document first).
  std::string Release(const testing::Signer& key, const std::string& id, uint64_t seq, const ordered_json& manifest,
                      const std::function<void(ordered_json&)>& edit = nullptr) const {
    const std::string folder = scratch_ + "/" + id + "-" + std::to_string(seq);
    std::filesystem::remove_all(folder);
    Write(folder + "/manifest.json", manifest.dump());
    Write(folder + "/bin/run", "#!/bin/sh\n# " + std::to_string(seq) + "\n");
    std::ostringstream out;
    EXPECT_TRUE(repo::Pack(folder, out).has_value());
    Write(www_ + "/" + repo::ArchivePath(id, seq, "linux/amd64"), out.str());
    ordered_json doc = {{"id", id}, {"sequence", seq}, {"version", manifest["version"]}, {"definition", manifest},
                        {"platforms", {{"linux/amd64", {{"size", out.str().size()},
                                                        {"sha256", repo::Sha256Hex(out.str())},
                                                        {"tree", repo::TreeDigest(folder).value()}}}}}};
    if (edit) edit(doc);
    return key.Envelope("release", doc);
  }
  // root.json signed by the anchor and index.json signed by idx, listing the releases.
  void Publish(const testing::Signer& anchor, const ordered_json& root, const testing::Signer& idx,
               uint64_t index_version, const std::vector<std::string>& releases, Time expires) const {
    Write(www_ + "/root.json", anchor.Envelope("root", root));
    ordered_json listed = ordered_json::array();
    for (const std::string& r : releases) listed.push_back(ordered_json::parse(r));
    Write(www_ + "/index.json", idx.Envelope("index", {{"version", index_version},
                                                       {"expires", FormatRFC3339(expires)},
                                                       {"releases", std::move(listed)}}));
  }

 private:
  std::string www_, scratch_;
};

}  // namespace quillmere::modules::store
