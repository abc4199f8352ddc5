// MusicBrainz, the built-in music source of the album enrichment: a client of MusicBrainz's
// web service (release search, version 2 of its API) and of the Cover Art Archive (front
// covers), and the core module "metadata.musicbrainz" through which an administrator
// switches it on and gives a contact that travels in the User-Agent.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "metadata/metadata.h"
#include "modules/modules.h"
#include "platform/outbound/outbound.h"

namespace quillmere::metadata::musicbrainz {

inline constexpr std::string_view kModuleID = "metadata.musicbrainz";
// The public addresses, fixed when the server is built (CMake cache variables
// QM_MUSICBRAINZ_API_BASE and QM_COVER_ART_BASE), and their hosts.
std::string_view DefaultAPIBase();    // ends in "/ws/2"
std::string_view DefaultCoverBase();  // the Cover Art Archive
std::string APIHost();
std::string CoverHost();

// The largest cover read.
inline constexpr int64_t kMaxCover = 16 * 1024 * 1024;
// The spacing MusicBrainz asks of its clients.
inline constexpr Duration kMinInterval = std::chrono::milliseconds(1100);

// Whether the text is a MusicBrainz id: 8-4-4-4-12 lower-case hexadecimal digits.
bool IsMBID(std::string_view id);

struct Options {
  std::string agent;       // the User-Agent
  std::string api_base;    // DefaultAPIBase() when empty
  std::string cover_base;  // DefaultCoverBase() when empty
  // None: New builds them (the web service's host only, 30 s, 1.1 s apart; any public host
  // for pictures, 60 s, 16 MiB).
  std::optional<outbound::Client> http;
  std::optional<outbound::Client> files;
};

class Client final : public MusicSource {
 public:
  explicit Client(Options o);
  std::string Name() const override { return "musicbrainz"; }
  // At most 25 releases, in the service's order; "metadata: provider unavailable" wrapped
  // for 429 and 5xx answers and failed requests, "musicbrainz: HTTP %d" for other statuses.
  Result<std::vector<MusicRelease>> Search(const Context& ctx, std::string_view album,
                                           std::string_view artist) const override;
  // The front cover at 500 pixels, unchecked; kErrNotFound for a malformed id or kind, a
  // 400 or 404, or more than 16 MiB.
  Result<std::string> Cover(const Context& ctx, std::string_view kind, std::string_view id) const override;
  const Options& options() const { return o_; }

 private:
  Options o_;
};
std::shared_ptr<Client> New(Options o);

// The query text of a release search: the album, and the artist when not blank, each
// between double quotation marks with the query language's special characters escaped.
std::string QueryOf(std::string_view album, std::string_view artist);

// The core module "metadata.musicbrainz".
class Module final : public modules::Module {
 public:
  // version: the server's, in the User-Agent; configured: called after each configuration,
  // outside the lock, with whether a client is in place.
  Module(std::string version, std::function<void(bool)> configured, std::function<Options(Options)> adjust = nullptr)
      : version_(std::move(version)), configured_(std::move(configured)), adjust_(std::move(adjust)) {}
  modules::Manifest Manifest() const override;
  // Enabled: a fresh client whose User-Agent is "Quillmere/<version>", with " ( <contact> )"
  // when the contact is not blank (its control characters made spaces, trimmed).
  void Configure(const Context& ctx, bool enabled, const modules::Values& settings) override;
  Status Check(const Context&) override { return Ok(); }
  std::string Unavailable() const override { return ""; }
  // The current client; none while disabled.
  std::shared_ptr<const Client> Source() const;

 private:
  std::string version_;
  std::function<void(bool)> configured_;
  std::function<Options(Options)> adjust_;  // tests point the client at their stubs
  mutable std::shared_mutex mu_;
  std::shared_ptr<const Client> client_;
};

// The User-Agent of a contact as the administrator typed it.
std::string AgentOf(std::string_view version, std::string_view contact);

}  // namespace quillmere::metadata::musicbrainz
