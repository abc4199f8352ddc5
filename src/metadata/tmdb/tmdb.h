// TMDB, the built-in metadata provider: a client of TMDB's API (version 3) and image
// service that answers the whole provider contract and its optional capabilities, and the
// core module "metadata.tmdb" that holds the administrator's key, checks it and hands out
// the current client.
//
// TMDB is reached only with a key the administrator gives; there is no built-in key. The
// key travels as the "api_key" query parameter (a 32-digit hexadecimal API key) or as a
// bearer token (a read-access token) and never appears in an error text or a log line: the
// outbound client masks queries in its errors and nothing here logs a request.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metadata/metadata.h"
#include "modules/modules.h"
#include "platform/outbound/outbound.h"

namespace quillmere::metadata::tmdb {

// TMDB's public addresses, fixed when the server is built (CMake cache variables
// QM_TMDB_API_BASE and QM_TMDB_IMAGE_BASE), and their hosts: the only two the client that
// New builds may reach.
std::string_view DefaultAPIBase();    // ends in "/3"
std::string_view DefaultImageBase();  // ends in "/t/p"
std::string APIHost();
std::string ImageHost();

inline constexpr std::string_view kDefaultLanguage = "fr-FR";
inline constexpr int64_t kMaxBody = 8 << 20;
inline constexpr Duration kMinInterval = std::chrono::milliseconds(250);
inline constexpr std::string_view kUserAgent = "Quillmere (+metadata)";

// The genre names TMDB leaves in English in French answers (those of series), each with the
// French label shown instead, in the order they are compared.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kFrenchGenres = {{
    {"Action & Adventure", "Action & Aventure"},
    {"Sci-Fi & Fantasy", "Science-Fiction & Fantastique"},
    {"War & Politics", "Guerre & Politique"},
    {"Kids", "Enfants"},
    {"News", "Actualités"},
    {"Reality", "Téléréalité"},
    {"Soap", "Feuilleton"},
    {"Talk", "Talk-show"},
}};
// The notes of a character TMDB writes in English, and their French forms, replaced in this
// order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kFrenchRoleNotes = {{
    {"(voice)", "(voix)"},
    {"(uncredited)", "(non crédité)"},
    {"(archive footage)", "(images d'archives)"},
}};

struct Options {
  std::string key;         // API key or read-access token, as entered
  std::string language;    // "fr-FR" when empty
  std::string api_base;    // DefaultAPIBase() when empty
  std::string image_base;  // DefaultImageBase() when empty
  // None: New builds one limited to the two TMDB hosts, 8 MiB bodies, 250 ms apart.
  std::optional<outbound::Client> http;
};

// The TMDB provider. Read-only after New: many jobs and requests use it at once.
class Client final : public Provider, public VideoProvider, public AltTitler, public PersonSource, public SagaSource {
 public:
  explicit Client(Options o);

  std::string Name() const override { return "tmdb"; }
  // Reads TMDB's configuration: no error when TMDB accepts the key, kErrRefused when it
  // refuses it, another error when it cannot be asked.
  Status Check(const Context& ctx) const;

  Result<std::vector<Candidate>> Search(const Context& ctx, std::string_view kind, std::string_view title,
                                        int year) const override;
  Result<metadata::Details> Details(const Context& ctx, std::string_view kind, std::string_view id) const override;
  Result<SeasonDetails> Season(const Context& ctx, std::string_view series_id, int number) const override;
  Result<std::string> FindByExternal(const Context& ctx, std::string_view kind, std::string_view source,
                                     std::string_view id) const override;
  Result<std::vector<metadata::Image>> Images(const Context& ctx, std::string_view kind,
                                              std::string_view id) const override;
  Result<ImageData> Image(const Context& ctx, std::string_view path, std::string_view size) const override;
  Result<std::vector<Video>> Videos(const Context& ctx, std::string_view kind, std::string_view id) const override;
  Result<std::vector<AltTitle>> AlternativeTitles(const Context& ctx, std::string_view kind,
                                                  std::string_view id) const override;
  Result<PersonDetails> Person(const Context& ctx, std::string_view id) const override;
  Result<std::vector<SagaPart>> Saga(const Context& ctx, std::string_view id) const override;

  // The options with their defaults filled in (the key as entered).
  const Options& options() const { return o_; }
  const outbound::Client& http() const { return *o_.http; }
  // The region of age ratings: the part of the language after "-" when it has two
  // letters, upper-cased; else "US".
  const std::string& country() const { return country_; }
  // The part of the language before "-" ("fr").
  const std::string& prefix() const { return prefix_; }

  struct Query;  // one API request's parameters (tmdb.cc)

 private:
  Result<std::vector<Candidate>> SearchIn(const Context& ctx, std::string_view kind, std::string_view title, int year,
                                          std::string_view language) const;
  Result<std::string> Get(const Context& ctx, const std::string& path, const Query& q) const;

  Options o_;
  std::string country_;
  std::string prefix_;
};

std::shared_ptr<Client> New(Options o);

// The core module "metadata.tmdb": TMDB's switch and settings page.
class Module final : public modules::Module {
 public:
  using ClientFactory = std::function<std::shared_ptr<Client>(Options)>;

  struct Hooks {
    // Builds the client; none: New.
    ClientFactory new_client;
    // Called after every Configure, outside the lock, with whether a client is in place.
    std::function<void(bool configured)> on_configured;
  };

  Module() = default;
  explicit Module(Hooks hooks) : hooks_(std::move(hooks)) {}

  modules::Manifest Manifest() const override;
  void Configure(const Context& ctx, bool enabled, const modules::Values& settings) override;
  // Without a client, nothing to check. Otherwise "Clé API refusée par TMDB" or "TMDB
  // injoignable : <cause>", texts shown to the administrator as they are.
  Status Check(const Context& ctx) override;
  std::string Unavailable() const override { return ""; }

  // The client built from the current settings; none while disabled or without a key. A
  // client handed out keeps its settings until its holder asks again.
  std::shared_ptr<Client> Provider() const;
  // Whether TMDB's YouTube trailers may be offered (a client is in place and the setting
  // allows them).
  bool VideosAllowed() const;

 private:
  Hooks hooks_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<Client> client_;
  bool videos_ = false;
};

inline constexpr std::string_view kModuleID = "metadata.tmdb";

}  // namespace quillmere::metadata::tmdb
