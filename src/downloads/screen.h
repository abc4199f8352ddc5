// The downloads screen: the queue as a surface page of the apps ("queue" of module
// "downloads"), in French or English, with its stats, running and history sections, and
// the actions its buttons and forms send back. It keeps nothing between calls: every render
// reads the queue again through the download service.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "downloads/downloads.h"
#include "surfaces/surfaces.h"

namespace quillmere::downloads {

// A byte count as the screen writes it ("0,5 Ko", "150 Mo", "2,5 Go"; "KB"… in English).
std::string Size(int64_t bytes, std::string_view locale);
// Seconds left as the screen writes them ("< 1 min", "12 min", "2 h 05").
std::string Remaining(int64_t seconds);

class QueueSurface final : public surfaces::Provider, public surfaces::Internal {
 public:
  // The display names of the accounts a principal may see; none when the list fails.
  using AccountNames = std::function<std::map<id::ID, std::string>(const Context&, const identity::Principal&)>;

  QueueSurface(std::shared_ptr<Service> s, AccountNames accounts) : s_(std::move(s)), accounts_(std::move(accounts)) {}

  std::vector<surfaces::Decl> Surfaces() override;
  // The screen answers only with the person: the plain calls are refused.
  Result<std::string> Render(const Context& ctx, const surfaces::Request& req) override;
  Result<std::string> Action(const Context& ctx, const surfaces::Request& req, std::string_view action,
                             const nlohmann::json& values) override;
  Result<surfaces::AssetFile> Asset(const Context& ctx, std::string_view name) override;

  Result<std::string> RenderFor(const Context& ctx, const identity::Principal& who, const surfaces::Request& req) override;
  Result<std::string> ActionFor(const Context& ctx, const identity::Principal& who, const surfaces::Request& req,
                                std::string_view action, const nlohmann::json& values) override;

 private:
  std::shared_ptr<Service> s_;
  AccountNames accounts_;
};

}  // namespace quillmere::downloads
