// The music player over the catalogue and the remote control of TVs.
#include "app/internal.h"
#include "catalog/service.h"
#include "musicplayer/musicplayer.h"
#include "musicplayer/sqlstore/sqlstore.h"
#include "remote/remote.h"

namespace quillmere::app {

namespace {

// The catalogue service as the player's library: the same reads, under the player's names.
class CatalogLibrary final : public musicplayer::Library {
 public:
  explicit CatalogLibrary(std::shared_ptr<const catalog::Service> c) : c_(std::move(c)) {}
  Result<catalog::AlbumDetail> AlbumOf(const Context& ctx, const identity::Principal& p, const id::ID& album) override {
    return c_->AlbumOf(ctx, p, album);
  }
  Result<catalog::ArtistDetail> ArtistOf(const Context& ctx, const identity::Principal& p,
                                         const id::ID& artist) override {
    return c_->ArtistOf(ctx, p, artist);
  }
  Result<catalog::PlaylistDetail> PlaylistOf(const Context& ctx, const identity::Principal& p,
                                             const id::ID& playlist) override {
    return c_->PlaylistOf(ctx, p, playlist);
  }
  Result<std::vector<catalog::RadioTrack>> RadioTracks(const Context& ctx, const identity::Principal& p,
                                                       const catalog::RadioQuery& q) override {
    return c_->RadioTracks(ctx, p, q);
  }
  Result<std::unordered_map<id::ID, catalog::RadioTrack>> RadioTracksByID(const Context& ctx,
                                                                          const identity::Principal& p,
                                                                          const std::vector<id::ID>& ids) override {
    return c_->RadioTracksByID(ctx, p, ids);
  }
  Result<std::vector<catalog::TrackPlay>> TrackPlays(const Context& ctx, const identity::Principal& p, Time before,
                                                     int64_t limit) override {
    return c_->TrackPlays(ctx, p, before, limit);
  }
  Result<std::unordered_map<size_t, catalog::RadioTrack>> TracksOfVideos(
      const Context& ctx, const identity::Principal& p, const std::vector<catalog::SongRef>& songs) override {
    return c_->TracksOfVideos(ctx, p, songs);
  }

 private:
  std::shared_ptr<const catalog::Service> c_;
};

// The TVs the caller may drive, as the remote control knows them.
class RemoteTVs final : public musicplayer::Drivable {
 public:
  explicit RemoteTVs(std::shared_ptr<remote::Service> r) : r_(std::move(r)) {}
  musicplayer::DriveAnswer DrivableTV(const identity::Principal& p, const id::ID& device) override {
    remote::Drive d = r_->Drivable(p, device);
    return {.account = d.account, .name = d.name, .ok = d.ok};
  }

 private:
  std::shared_ptr<remote::Service> r_;
};

}  // namespace

std::shared_ptr<musicplayer::Service> NewMusicPlayer(sqlitedb::DB& db, std::shared_ptr<const catalog::Service> catalog,
                                                     std::shared_ptr<events::Bus> bus,
                                                     std::shared_ptr<remote::Service> remote,
                                                     const logging::Logger& log) {
  musicplayer::Options o{.store = musicplayer::sqlstore::New(db),
                         .library = std::make_shared<CatalogLibrary>(std::move(catalog)),
                         .bus = std::move(bus),
                         .log = log};
  if (remote) o.tvs = std::make_shared<RemoteTVs>(std::move(remote));
  return musicplayer::New(std::move(o));
}

}  // namespace quillmere::app
