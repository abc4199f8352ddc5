/*
 * Presents the Freebox and the IPTV lists as two modules over one live TV service, reached through
 * s_. Each manifest declares the hosts, processes and storage its module uses. Configure passes on
 * the enabled flag alone, Check reads the stored sources to tell whether setup remains, and Purge
 * hands the service the kind of source to clear. The modules keep no result themselves, so a check
 * reflects the store at the time of the call.
 */
#include "livetv/livetv.h"

namespace quillmere::livetv {

namespace {

// Shared by both manifests: a program added here is declared for both modules.
const std::vector<std::string> kProcesses = {"ffmpeg"};

}  // namespace

modules::Manifest FreeboxModule::Manifest() const {
  return modules::Manifest{
      .id = std::string(kFreeboxModuleID),
      .name = "TV Freebox",
      .description = "Les chaînes de la Freebox en multiposte et leur guide, sur tous les appareils. Le serveur doit "
                     "être sur le réseau de la box, et la première association se valide sur l’écran de la Freebox.",
      .category = "live_tv",
      .support = "experimental",
      .network = {modules::Use{.host = std::string(kDefaultBoxHost),
                               .why = "association, chaînes, enregistrements et flux de la box"},
                  modules::Use{.host = std::string(kDefaultGuideSite) + ", ou le guide que vous choisissez",
                               .why = "guide des programmes"}},
      .processes = kProcesses,
      .storage = {"DATA_DIR/live (segments temporaires)", "le cache du serveur (images des programmes)",
                  "le jeton d’accès à la box, chiffré"},
  };
}

void FreeboxModule::Configure(const Context&, bool enabled, const modules::Values&) { s_->SetFreebox(enabled); }

Status FreeboxModule::Check(const Context& ctx) {
  auto [src, found] = TRY(s_->config().store->Freebox(ctx));
  // A stored source is not enough, it must be linked; one in another state still asks for setup. A
  // store failure is returned by TRY above and is not reported as missing setup.
  if (found && src.state == kStateLinked) return Ok();
  return Fail(modules::NeedsSetup("Aucune Freebox associée"));
}

Status FreeboxModule::Purge(const Context& ctx) { return s_->Purge(ctx, kKindFreebox); }

modules::Manifest IPTVModule::Manifest() const {
  return modules::Manifest{
      .id = std::string(kIPTVModuleID),
      .name = "Listes IPTV",
      .description = "Ajoutez des listes M3U et leurs guides XMLTV. Leurs chaînes arrivent dans la TV en direct. Le "
                     "réseau local reste fermé, sauf si vous l’ouvrez pour une liste.",
      .category = "live_tv",
      .support = "experimental",
      .network = {modules::Use{.host = "les adresses de vos listes", .why = "listes, guides, logos et flux"}},
      .processes = kProcesses,
      .storage = {"DATA_DIR/live (segments temporaires)", "le cache du serveur (images des programmes)"},
  };
}

void IPTVModule::Configure(const Context&, bool enabled, const modules::Values&) { s_->SetIPTV(enabled); }

// Any "m3u" source counts, module sources too, whatever its state.
Status IPTVModule::Check(const Context& ctx) {
  std::vector<Source> sources = TRY(s_->config().store->Sources(ctx));
  // One match is enough; an empty store falls through to the setup answer.
  for (const Source& s : sources) {
    if (s.kind == kKindM3U) return Ok();
  }
  return Fail(modules::NeedsSetup("Aucune liste ajoutée"));
}

Status IPTVModule::Purge(const Context& ctx) { return s_->Purge(ctx, kKindM3U); }

}  // namespace quillmere::livetv
