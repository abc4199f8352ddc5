// The core module "system.meet": whether the meeting point is used, and which one. It is
// built with the other modules, before the federation service exists; its switch keeps the
// state and hands it on once the federation is attached.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "modules/modules.h"

namespace quillmere::federation {

class Service;

inline constexpr std::string_view kMeetModuleID = "system.meet";

class MeetModule final : public modules::Module {
 public:
  modules::Manifest Manifest() const override;
  void Configure(const Context& ctx, bool enabled, const modules::Values& settings) override;
  Status Check(const Context&) override { return Ok(); }
  std::string Unavailable() const override { return ""; }
  // Tells the federation the state kept, and every later one.
  void Attach(std::shared_ptr<Service> fed);

 private:
  std::mutex mu_;
  bool on_ = false;
  std::string address_;
  std::weak_ptr<Service> fed_;
};

}  // namespace quillmere::federation
