// The download manager as the composition root builds it: its options and the hooks over
// the library, the catalogue and the accounts that it is given instead of depending on them.
// Not for other packages.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "downloads/downloads.h"
#include "musicplayer/musicplayer.h"

namespace quillmere::catalog::sqlstore {
class Store;
struct DownloadWork;
}
namespace quillmere::identity {
class Store;
}
namespace quillmere::modules::subject {
class Keys;
}
namespace quillmere::sqlitedb {
class DB;
}

namespace quillmere::app {

struct DownloadInputs {
  sqlitedb::DB* db = nullptr;
  std::shared_ptr<events::Bus> bus;
  std::shared_ptr<jobs::Queue> queue;
  std::shared_ptr<library::Service> library;
  std::shared_ptr<const secretbox::Box> box;
  std::function<void(const Context&)> account_changed;
  std::string data_dir;      // the working folder is its "downloads"
  std::string ffprobe_path;  // empty: no prober
  std::shared_ptr<const catalog::sqlstore::Store> catalog;  // none: no work or identification hooks
  std::shared_ptr<identity::Store> identities;
  std::shared_ptr<outbound::Client> http;  // none: the service's own
};

// The catalogue side of titles still downloading: a declared part file inside a library
// source (not music) becomes an arrival of the catalogue store, analysed and identified;
// progress, the finished file and the withdrawal are told to the same store.
class Arrivals final : public downloads::Arrivals {
 public:
  Arrivals(std::shared_ptr<const catalog::sqlstore::Store> store, std::shared_ptr<library::Service> libs,
           std::shared_ptr<jobs::Queue> queue, std::function<Time()> now = nullptr);
  Status Declare(const Context& ctx, const downloads::ArrivalNote& note) override;
  Status Progress(const Context& ctx, const id::ID& download, int64_t done, int64_t rate_bps, bool paused) override;
  Status Arrived(const Context& ctx, const id::ID& download, const std::string& folder,
                 const std::string& rel) override;
  Status Withdraw(const Context& ctx, const id::ID& download) override;
  // The first library source (in the library service's order) holding the path, and the
  // path inside it; "arrivals: the file is in no library source" when none does.
  Result<std::pair<library::Source, std::string>> SourceOf(const Context& ctx, const std::string& path);

 private:
  std::shared_ptr<const catalog::sqlstore::Store> store_;
  std::shared_ptr<library::Service> libs_;
  std::shared_ptr<jobs::Queue> queue_;
  std::function<Time()> now_;
};

// Builds the download service (disabled until its module's settings arrive).
std::shared_ptr<downloads::Service> NewDownloads(const Context& ctx, const logging::Logger& log, DownloadInputs in);

// Whether an account may still download into a library: not when it is gone or disabled;
// a private library only for its owner with a private quota and the right (or an
// administrator); a shared one it can see for an administrator, else with the right and a
// library that accepts downloads.
std::function<Result<bool>(const Context&, const id::ID&, const id::ID&)> DownloadPermission(
    std::shared_ptr<identity::Store> identities, std::shared_ptr<library::Service> library);
// The work as the apps see it: an album's picture is its cover, whatever artwork it also
// has; another work's is its artwork, when it has one.
downloads::Work WorkView(const catalog::sqlstore::DownloadWork& w);
// The catalogue work a download became, with the address of its picture.
std::function<Result<std::optional<downloads::Work>>(const Context&, const downloads::Download&)> DownloadWork(
    std::shared_ptr<const catalog::sqlstore::Store> catalog);
// The library's music file whose tags say what was asked (a song already held).
std::function<Result<std::optional<downloads::TaggedFile>>(const Context&, const id::ID&,
                                                           const std::map<std::string, std::string>&, int64_t)>
DownloadFileWithTags(std::shared_ptr<const catalog::sqlstore::Store> catalog);
// The catalogue item a download became while it still waits for identification.
std::function<Result<std::optional<downloads::Identify>>(const Context&, const downloads::Download&)>
DownloadToIdentify(std::shared_ptr<const catalog::sqlstore::Store> catalog);

// The music player's YouTube part: the download service's YouTube Music module for pages
// and radios, its passages for the songs about to play, a like counted as a listen.
// Allowed: never without the module; a full administrator; else an account with the
// downloads right that is not a child.
class PlayerYouTube final : public musicplayer::YouTube {
 public:
  PlayerYouTube(std::shared_ptr<downloads::Service> dl, logging::Logger log) : dl_(std::move(dl)), log_(std::move(log)) {}
  bool Allowed(const identity::Principal& p) override;
  std::pair<bool, bool> State(std::string_view video) override;
  // A failure other than a cancellation is logged at debug level.
  void Prepare(std::string_view video) override;
  Result<musicplayer::YouTubePage> Page(const Context& ctx, const identity::Principal& p, std::string_view id) override;
  Result<musicplayer::YouTubeRadioAnswer> Radio(const Context& ctx, const musicplayer::RadioRequest& r) override;
  void Liked(const Context& ctx, const identity::Principal& p, std::string_view video) override;

 private:
  std::shared_ptr<downloads::Service> dl_;
  logging::Logger log_;
};
// The viewer function of the download service: the account's pseudonym for the YouTube
// Music module, and whether its role is admin; the error when either cannot be read.
downloads::YouTubeWho YouTubeViewers(std::shared_ptr<identity::Store> accounts,
                                     std::shared_ptr<modules::subject::Keys> keys);

}  // namespace quillmere::app
