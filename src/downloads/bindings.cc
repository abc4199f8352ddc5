/*
 * Ties the life of each module program to what the download service can use. Configuring sets up
 * the program first, then attaches a caller or the program itself to the service, or withdraws it.
 * Closing stops the program, then detaches it. Purging detaches only once the program's own purge
 * has succeeded. The service is shared by the bindings, and each passes itself along so that the
 * service knows whose part is being changed.
 */
#include "downloads/bindings.h"

#include "base/strings.h"
#include "debrid/remote/remote.h"
#include "storage/root.h"

namespace quillmere::downloads {

void DebridModule::Configure(const Context& ctx, bool enabled, const modules::Values& settings) {
  program_->Configure(ctx, enabled, settings);
  s_->AttachDebrid(this, std::make_shared<debrid::remote::Provider>(modules::external::CallerOf(program_)), enabled);
}

Status DebridModule::Check(const Context& ctx) {
  TRY(program_->Check(ctx));
  Account a = TRY(s_->AccountOf(ctx));
  // The account's own error text is preferred to the general message, as it tells the user why the
  // token is missing.
  if (a.token.empty())
    return Fail(Error::Make(modules::SetupNeeded(a.err_msg.empty() ? "Aucun compte Mega-Debrid relié" : a.err_msg)));
  return Ok();
}

Status DebridModule::Purge(const Context& ctx) {
  // TRY returns on failure, so the provider stays attached when the program could not purge.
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

void FetchModule::Attach(bool on) {
  // When off, the program pointer is null but the data folder is still passed, so the service is
  // told where the files are in both cases.
  FetchProgram p{.program = on ? program_ : nullptr, .data_dir = data_dir_};
  if (kind_ == Kind::kTorrents) {
    s_->AttachTorrent(this, std::move(p), on);
  } else {
    s_->AttachYTMusic(this, std::move(p), on);
  }
}

void FetchModule::Configure(const Context& ctx, bool enabled, const modules::Values& settings) {
  program_->Configure(ctx, enabled, settings);
  Attach(enabled);
}

void FetchModule::Close() {
  program_->Close();
  Attach(false);
}

namespace {
// A setting's text, trimmed; anything but a string counts as empty.
std::string TextSetting(const modules::Values& settings, const std::string& key) {
  auto it = settings.find(key);
  if (it == settings.end() || !it->second.is_string()) return "";
  return std::string(strings::TrimSpace(it->second.get<std::string>()));
}
}  // namespace

void ClientModule::Configure(const Context& ctx, bool enabled, const modules::Values& settings) {
  program_->Configure(ctx, enabled, settings);
  std::string folder = TextSetting(settings, "local_folder");
  // Worked out before folder is moved into the call below. Settings are trimmed, so an address
  // made only of spaces counts as unset and leaves the client off even when the module is enabled.
  bool on = enabled && !folder.empty() && !TextSetting(settings, "url").empty();
  s_->AttachClient(this, program_->Manifest().id,
                   std::make_shared<transfer::Remote>(modules::external::CallerOf(program_)), std::move(folder), on);
}

Status ClientModule::Check(const Context& ctx) {
  TRY(program_->Check(ctx));
  std::optional<AttachedClient> c = s_->ClientOf(program_->Manifest().id);
  // With no client attached under this id there is no folder to test, and the program's own check
  // is enough.
  if (!c) return Ok();
  // Opening the folder is the whole test; the root is closed again at once and nothing is kept.
  Result<storage::Root> root = storage::OpenRoot(c->folder);
  if (!root)
    return Fail(Error::Make(modules::SetupNeeded("Ce serveur ne peut pas lire le dossier des téléchargements.")));
  (void)root->Close();
  return Ok();
}

Status ClientModule::Purge(const Context& ctx) {
  TRY(program_->Purge(ctx));
  s_->DetachClient(this, program_->Manifest().id);
  return Ok();
}

void ClientModule::Close() {
  program_->Close();
  s_->DetachClient(this, program_->Manifest().id);
}

void RarModule::Configure(const Context& ctx, bool enabled, const modules::Values& settings) {
  // The handler holds the service weakly: the service holds the program, which holds it.
  archive_->Serve("archive.source", [weak = std::weak_ptr(s_)](const Context& c, std::string_view,
                                                                const nlohmann::json& params) -> Result<protocol::Reply> {
    // The lock keeps the service alive until ServeSource returns, even if its other holders let go
    // meanwhile.
    std::shared_ptr<Service> s = weak.lock();
    if (!s) return Fail(Error::Make(protocol::Error("unavailable", "the download manager has stopped")));
    return s->ServeSource(c, params);
  });
  // Comes after Serve so that the handler is in place before the program is configured and its
  // module can ask for bytes.
  program_->Configure(ctx, enabled, settings);
  s_->AttachRar(this, archive_, enabled);
}

void RarModule::Close() {
  program_->Close();
  // Withdrawal goes through the same call as attachment, with no program and the switch off.
  s_->AttachRar(this, nullptr, false);
}

void SearchModule::Configure(const Context& ctx, bool enabled, const modules::Values& settings) {
  program_->Configure(ctx, enabled, settings);
  // Each configuration builds a new remote over the program's caller and hands it over with the
  // enabled flag, so a disabled module is passed on as well.
  s_->AttachSearch(this, std::make_shared<indexsearch::Remote>(modules::external::CallerOf(program_)), enabled);
}

Status SearchModule::Purge(const Context& ctx) {
  TRY(program_->Purge(ctx));
  s_->DetachSearch(this);
  return Ok();
}

void SearchModule::Close() {
  program_->Close();
  s_->DetachSearch(this);
}

}  // namespace quillmere::downloads
