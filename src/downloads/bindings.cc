#include "downloads/bindings.h"

#include "debrid/remote/remote.h"

namespace quillmere::downloads {

void DebridModule::Configure(const Context& ctx, bool enabled, const modules::Values& settings) {
  program_->Configure(ctx, enabled, settings);
  s_->AttachDebrid(this, std::make_shared<debrid::remote::Provider>(modules::external::CallerOf(program_)), enabled);
}

Status DebridModule::Check(const Context& ctx) {
  TRY(program_->Check(ctx));
  Account a = TRY(s_->AccountOf(ctx));
  if (a.token.empty())
    return Fail(Error::Make(modules::SetupNeeded(a.err_msg.empty() ? "Aucun compte Mega-Debrid relié" : a.err_msg)));
  return Ok();
}

Status DebridModule::Purge(const Context& ctx) {
  TRY(program_->Purge(ctx));
  s_->DetachDebrid(this);
  return Ok();
}

void DebridModule::Close() {
  program_->Close();
  s_->DetachDebrid(this);
}

void PolicyModule::Configure(const Context& ctx, bool enabled, const modules::Values& settings) {
  program_->Configure(ctx, enabled, settings);
  if (enabled) {
    s_->SetPolicy(this, modules::external::CallerOf(program_));
  } else {
    s_->ClearPolicy(this);
  }
}

Status PolicyModule::Purge(const Context& ctx) {
  TRY(program_->Purge(ctx));
  s_->ClearPolicy(this);
  return Ok();
}

void PolicyModule::Close() {
  program_->Close();
  s_->ClearPolicy(this);
}

}  // namespace quillmere::downloads
