// The debrid contract the download manager depends on: a paid service that fetches a
// torrent or a file host's file on its side and hands back a plain link. It is reached only
// through a module of role debrid (debrid/remote); the server never talks to it directly.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"

namespace quillmere::debrid {

struct Account {
  std::string name;
  std::optional<Time> premium_until;
  friend bool operator==(const Account&, const Account&) = default;
};

struct Torrent {
  std::string name;
  int64_t size = 0;
  double ratio = 0;  // the share the service already holds, 0 to 1
  int peers = 0;
  int64_t rate = 0;  // bytes per second
  std::string link;  // empty while the service still caches it
  friend bool operator==(const Torrent&, const Torrent&) = default;
};

struct Hoster {
  std::string name;
  std::vector<std::string> domains;
  friend bool operator==(const Hoster&, const Hoster&) = default;
};

// The file hosts a debrid service commonly unlocks, as parts of a host name: a link whose
// lowered host contains one counts as a hoster link. The download routes of the server and
// of its starter module read this one list.
inline constexpr std::array<std::string_view, 18> kHosterMarkers = {
    "1fichier",  "uptobox",   "rapidgator", "turbobit",    "nitroflare",   "uploaded",
    "mega.nz",   "mega.co.nz", "mediafire", "katfile",     "ddownload",    "fikper",
    "hexupload", "filefactory", "dailyuploads", "alfafile.net", "doodstream", "uploady"};

// The failures of a debrid call (debrid.Error): one of the codes below and a French text.
inline constexpr std::string_view kBadCredentials = "debrid_bad_credentials";
inline constexpr std::string_view kTokenExpired = "debrid_token_expired";
inline constexpr std::string_view kNotPremium = "debrid_not_premium";
inline constexpr std::string_view kRefused = "debrid_refused";
inline constexpr std::string_view kUnavailable = "debrid_unavailable";
quillmere::Error MakeError(std::string_view code, std::string message);
// The code of the debrid error err is or wraps; empty when it is none.
std::string CodeOf(const quillmere::Error& err);

class Provider {
 public:
  virtual ~Provider() = default;
  // The account's token and the account.
  virtual Result<std::pair<std::string, Account>> Connect(const Context& ctx, std::string_view login,
                                                          std::string_view password) const = 0;
  // A directly downloadable link.
  virtual Result<std::string> Unlock(const Context& ctx, std::string_view token, std::string_view link) const = 0;
  // The service's reference of the torrent, and the torrent.
  virtual Result<std::pair<std::string, debrid::Torrent>> SubmitMagnet(const Context& ctx, std::string_view token,
                                                                        std::string_view magnet) const = 0;
  virtual Result<debrid::Torrent> Torrent(const Context& ctx, std::string_view token, std::string_view ref) const = 0;
};

// Offered by providers that can list the file hosts they unlock.
class HosterLister {
 public:
  virtual ~HosterLister() = default;
  virtual Result<std::vector<Hoster>> Hosters(const Context& ctx) const = 0;
};

}  // namespace quillmere::debrid
