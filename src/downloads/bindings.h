// The bindings of module programs to the download manager: a program of role debrid gives
// the debrid provider, one of role downloads the route policy. Each passes the module
// contract through to its program and attaches or detaches its part of the service.
#pragma once

#include <memory>

#include "downloads/downloads.h"
#include "modules/external/module.h"

namespace quillmere::downloads {

class DebridModule final : public modules::Module, public modules::Noticer, public modules::Purger {
 public:
  DebridModule(std::shared_ptr<modules::external::Program> program, std::shared_ptr<Service> s)
      : program_(std::move(program)), s_(std::move(s)) {}
  modules::Manifest Manifest() const override { return program_->Manifest(); }
  std::string Unavailable() const override { return program_->Unavailable(); }
  std::vector<modules::Notice> Notices() const override { return program_->Notices(); }
  // Attaches again at every configuration, enabled or not.
  void Configure(const Context& ctx, bool enabled, const modules::Values& settings) override;
  // The program's check, then setup needed while no account with a token is linked.
  Status Check(const Context& ctx) override;
  Status Purge(const Context& ctx) override;
  void Close();

 private:
  std::shared_ptr<modules::external::Program> program_;
  std::shared_ptr<Service> s_;
};

class PolicyModule final : public modules::Module, public modules::Noticer, public modules::Purger {
 public:
  PolicyModule(std::shared_ptr<modules::external::Program> program, std::shared_ptr<Service> s)
      : program_(std::move(program)), s_(std::move(s)) {}
  modules::Manifest Manifest() const override { return program_->Manifest(); }
  std::string Unavailable() const override { return program_->Unavailable(); }
  std::vector<modules::Notice> Notices() const override { return program_->Notices(); }
  Status Check(const Context& ctx) override { return program_->Check(ctx); }
  // Enabled, its calls answer the route question (the last one enabled wins).
  void Configure(const Context& ctx, bool enabled, const modules::Values& settings) override;
  Status Purge(const Context& ctx) override;
  void Close();

 private:
  std::shared_ptr<modules::external::Program> program_;
  std::shared_ptr<Service> s_;
};

}  // namespace quillmere::downloads
