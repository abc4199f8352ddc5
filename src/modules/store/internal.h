// Pieces shared by the store's files; not for other packages.
#pragma once

#include <string>

#include "modules/store/store.h"

namespace quillmere::modules::store {

// The key id an envelope names; empty when the envelope does not read.
inline std::string EnvelopeKeyID(std::string_view envelope) {
  nlohmann::json j = nlohmann::json::parse(envelope, nullptr, false);
  if (!j.is_object()) return "";
  auto it = j.find("key_id");
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// The placeholder of an installed module that cannot run; it can still be purged.
class Broken final : public Runner {
 public:
  Broken(std::string id, std::string source_name, std::string reason)
      : id_(std::move(id)), source_name_(std::move(source_name)), reason_(std::move(reason)) {}
  Status Check(const Context&) override { return Fail(quillmere::Error::New(reason_)); }
  void Configure(const Context&, bool, const Values&) override {}
  modules::Manifest Manifest() const override {
    return {.id = id_, .name = id_, .description = source_name_, .category = "metadata", .support = "experimental"};
  }
  std::string Unavailable() const override { return reason_; }
  Status Purge(const Context&) override { return Ok(); }
  void Close() override {}

 private:
  std::string id_, source_name_, reason_;
};


}  // namespace quillmere::modules::store
