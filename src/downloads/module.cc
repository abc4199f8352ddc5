/*
 * Connects the download service to the module system. The manifest declares four integer settings
 * with their defaults and bounds; Configure reads the stored values back, converts them to the
 * units the service works in and passes them on, while Check and Purge are forwarded as they are.
 * Keys and defaults appear in both the manifest and Configure, so a change to one must be made in
 * the other.
 */
#include <cmath>

#include "downloads/downloads.h"

namespace quillmere::downloads {

namespace {

// Stored settings arrive decoded from JSON, where a whole number may come as a double: its
// integer part counts. Anything else, or nothing, gives the default.
int64_t Number(const modules::Values& settings, const std::string& key, int64_t def) {
  auto it = settings.find(key);
  if (it == settings.end()) return def;
  const nlohmann::json& v = it->second;
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    double f = v.get<double>();
    // NaN and infinity have no integer part, and casting them would be undefined behaviour.
    if (!std::isfinite(f)) return def;
    // 3.9 gives 3 and -3.9 gives -3. The setting's bounds are not applied here.
    return static_cast<int64_t>(std::trunc(f));
  }
  return def;
}

modules::Setting IntSetting(std::string key, std::string label, std::string help, int64_t def, int64_t min,
                            int64_t max) {
  return modules::Setting{.key = std::move(key),
                          .label = std::move(label),
                          .help = std::move(help),
                          .type = std::string(modules::kTypeInt),
                          .default_value = nlohmann::json(def),
                          .min = min,
                          .max = max};
}

}  // namespace

modules::Manifest Module::Manifest() const {
  return modules::Manifest{
      .id = std::string(kModuleID),
      .name = "Téléchargements",
      .description = "Ajoutez un lien et Quillmere récupère le fichier, puis le range dans la bibliothèque choisie. "
                     "Liens HTTP directs ; torrents et hébergeurs via le module de débridage. Reprise après coupure, "
                     "aucun fichier n’est jamais exécuté.",
      .category = "acquisition",
      .support = "experimental",
      .network = {modules::Use{.host = "tout hôte public",
                               .why = "les liens que vous ajoutez (adresses privées et locales refusées)"}},
      .storage = {"DATA_DIR/downloads (fichiers en cours)", "les bibliothèques de destination (fichiers terminés)"},
      .settings =
          {
              IntSetting("max_active", "Téléchargements simultanés", "Pris en compte au prochain démarrage du serveur.",
                         3, 1, 10),
              IntSetting("rate_limit_mbps", "Débit maximal (Mbit/s)",
                         "0 : illimité. Partagé entre tous les téléchargements.", 0, 0, 10000),
              IntSetting("max_file_gib", "Taille maximale d’un fichier (Gio)",
                         "Au-delà, le téléchargement est refusé et le fichier partiel supprimé.", 200, 1, 100000),
              IntSetting("min_free_gib", "Espace à garder libre (Gio)",
                         "Sur le disque des données du serveur, qui porte aussi sa base : les téléchargements "
                         "s’arrêtent avant.",
                         10, 1, 100000),
          },
  };
}

// The settings apply whether the module is on or not; the switch alone decides whether the
// download manager takes work.
void Module::Configure(const Context&, bool enabled, const modules::Values& settings) {
  // Megabits become bytes per second: 8 gives 1,000,000 and 1 gives 125,000. The multiplication
  // must come first, because 1 / 8 in integers is 0, which means unlimited.
  int64_t mbps = Number(settings, "rate_limit_mbps", 0);
  s_->SetEnabled(enabled, mbps * 1000000 / 8);
  // Both values go from GiB to bytes, the largest file first and the space to keep free second.
  s_->SetLimits(Number(settings, "max_file_gib", 200) * kGiB, Number(settings, "min_free_gib", 10) * kGiB);
  // The service learns the new maximum at once, but the fetch job's concurrency is read only when
  // Handlers builds its spec.
  s_->SetMaxActive(static_cast<int>(Number(settings, "max_active", 3)));
}

Status Module::Check(const Context& ctx) { return s_->Check(ctx); }

Status Module::Purge(const Context& ctx) { return s_->PurgeDownloads(ctx); }

}  // namespace quillmere::downloads
