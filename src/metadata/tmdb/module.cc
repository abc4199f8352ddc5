// The core module "metadata.tmdb": declares TMDB to the module system, builds the client
// from the administrator's settings, checks the key and hands out the current client.
#include <mutex>

#include "base/format.h"
#include "metadata/tmdb/tmdb.h"

namespace quillmere::metadata::tmdb {

namespace {

// A setting's text, or empty when absent or not a text.
std::string Text(const modules::Values& settings, const std::string& key) {
  // The type is tested before get, which would throw on a number or a null; such a value therefore
  // reads as empty, like a missing one.
  auto it = settings.find(key);
  return it != settings.end() && it->second.is_string() ? it->second.get<std::string>() : "";
}

}  // namespace

// The setting keys listed here are the strings Configure looks up, so a rename has to be made in
// both places. The defaults are only declared here: Configure applies its own when a value is
// absent.
modules::Manifest Module::Manifest() const {
  return modules::Manifest{
      .id = std::string(kModuleID),
      .name = "TMDB (films et séries)",
      .description =
          "Complète les films et séries identifiés localement : titres, résumés, genres, classifications, affiches "
          "et images de fond. Nécessite votre propre clé API TMDB (gratuite) et l'acceptation de leurs conditions. "
          "Les NFO restent prioritaires. This product uses the TMDB API but is not endorsed or certified by TMDB.",
      .category = "metadata",
      .support = "experimental",
      .network = {{.host = APIHost(), .why = "Recherche et fiches des films et séries"},
                  {.host = ImageHost(), .why = "Affiches et images, mises en cache par le serveur"}},
      .storage = {"CACHE_DIR/artwork (images en cache, régénérables)"},
      .settings =
          {
              {.key = "api_key",
               .label = "Clé API TMDB",
               .help = "Clé API (v3) ou jeton d'accès en lecture (v4), depuis les paramètres de votre compte TMDB.",
               .type = std::string(modules::kTypeSecret),
               .required = true},
              {.key = "language",
               .label = "Langue des fiches",
               .help = "Titres, résumés et affiches dans cette langue quand TMDB les a.",
               .type = std::string(modules::kTypeChoice),
               .default_value = nlohmann::json("fr-FR"),
               .choices = {{"fr-FR", "Français (France)"},
                           {"fr-CA", "Français (Canada)"},
                           {"en-US", "English (US)"},
                           {"en-GB", "English (UK)"},
                           {"de-DE", "Deutsch"},
                           {"es-ES", "Español"},
                           {"it-IT", "Italiano"}}},
              {.key = "external_videos",
               .label = "Bandes-annonces YouTube",
               .help = "Propose les bandes-annonces connues de TMDB. Rien n'est chargé depuis YouTube tant qu'un "
                       "spectateur ne l'a pas accepté.",
               .type = std::string(modules::kTypeBool),
               .default_value = nlohmann::json(true)},
          },
      .core = true,
  };
}

// Builds the new client before taking the lock, then swaps it in, so Provider and VideosAllowed
// wait for the assignments at most and not for the construction.
void Module::Configure(const Context&, bool enabled, const modules::Values& settings) {
  std::string key = Text(settings, "api_key");
  std::string language = Text(settings, "language");
  auto videos = settings.find("external_videos");
  // Only a stored boolean false turns the trailers off; an absent value or one of another type
  // counts as true, which agrees with the default in the manifest.
  bool external = videos == settings.end() || !videos->second.is_boolean() || videos->second.get<bool>();

  // Stays null when the module is disabled or has no key, and the swap below then removes the
  // client of an earlier configuration.
  std::shared_ptr<Client> client;
  if (enabled && !key.empty()) {
    Options o{.key = std::move(key), .language = std::move(language)};
    client = hooks_.new_client ? hooks_.new_client(std::move(o)) : New(std::move(o));
  }
  // Read before client is moved from, since it is null afterwards. Testing the pointer also covers
  // a new_client hook that returns none.
  bool configured = client != nullptr;
  {
    // Both fields change under one exclusive lock, so videos_ is never seen true beside a null
    // client_.
    std::unique_lock lock(mu_);
    client_ = std::move(client);
    videos_ = configured && external;
  }
  // The block above has released mu_, so the hook may call Provider or VideosAllowed; with the
  // lock still held, that would lock mu_ twice on one thread.
  if (hooks_.on_configured) hooks_.on_configured(configured);
}

// Works on its own reference to the client, so no lock is held during the request and a Configure
// meanwhile cannot destroy the client in use.
Status Module::Check(const Context& ctx) {
  std::shared_ptr<Client> client = Provider();
  if (!client) return Ok();
  Status s = client->Check(ctx);
  if (s) return Ok();
  if (Is(s.error(), kErrRefused)) return Fail(Error::New("Clé API refusée par TMDB"));
  return Fail(Error::New("TMDB injoignable : " + s.error().Message()));
}

std::shared_ptr<Client> Module::Provider() const {
  std::shared_lock lock(mu_);
  return client_;
}

// Configure has already combined the setting with the presence of a client, so client_ needs no
// test here.
bool Module::VideosAllowed() const {
  std::shared_lock lock(mu_);
  return videos_;
}

}  // namespace quillmere::metadata::tmdb
