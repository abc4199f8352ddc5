// The music player over the catalogue and the remote control of TVs, with its YouTube Music
// part over the download service; and the viewer function that names an account to the
// YouTube Music module.
#include "app/downloads.h"
#include "app/internal.h"
#include "app/metadata.h"
#include "catalog/service.h"
#include "downloads/downloads.h"
#include "identity/store.h"
#include "modules/subject/subject.h"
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
  // Held as a const service, so the player reaches only the const operations of the catalogue
  // through this class. Each method passes the principal along unchanged and applies no access
  // rule of its own: what an account may see is left to the catalogue's answer.
  std::shared_ptr<const catalog::Service> c_;
};

// The TVs the caller may drive, as the remote control knows them.
class RemoteTVs final : public musicplayer::Drivable {
 public:
  explicit RemoteTVs(std::shared_ptr<remote::Service> r) : r_(std::move(r)) {}
  // A device the caller may not drive is answered with ok false, not with an error, so ok has to
  // be read before the account and the name.
  musicplayer::DriveAnswer DrivableTV(const identity::Principal& p, const id::ID& device) override {
    remote::Drive d = r_->Drivable(p, device);
    return {.account = d.account, .name = d.name, .ok = d.ok};
  }

 private:
  std::shared_ptr<remote::Service> r_;
};

// Shared by Page and Radio, so an entry looks the same wherever the player got it. The item is
// only borrowed and its fields are copied: the wire page or radio it comes from is still being
// walked by the caller.
musicplayer::YouTubeItem ItemOf(const downloads::ytmusicwire::Item& it) {
  return {.kind = it.kind,
          .id = it.id,
          .title = it.title,
          .artist = it.artist,
          .subtitle = it.subtitle,
          .album = it.album,
          .seconds = it.seconds,
          .image = it.image};
}

}  // namespace

// The running check comes before the role, so nobody is allowed while the module is down, an
// administrator included. After that an administrator passes whatever the policy says, and others
// need downloads_allowed and a role other than child: a child account whose policy has
// downloads_allowed true still gets false.
bool PlayerYouTube::Allowed(const identity::Principal& p) {
  if (!dl_->YouTubeMusicRunning()) return false;
  if (p.IsAdmin()) return true;
  return p.policy.downloads_allowed && p.role != identity::kRoleChild;
}

std::pair<bool, bool> PlayerYouTube::State(std::string_view video) { return dl_->PassageStatus(video); }

// Nothing is returned to the caller: the passage state itself is dropped, and only the effect of
// asking for it counts. A cancelled or timed-out request stays silent, since it says nothing about
// the song; other errors leave a debug line with the video, and the player goes on.
void PlayerYouTube::Prepare(std::string_view video) {
  Result<downloads::Service::PassageState> st = dl_->Passage(video);
  if (!st && !Is(st.error(), kCanceled) && !Is(st.error(), kDeadlineExceeded))
    log_.Debug("music queue: passing song not prepared", logging::String("video", std::string(video)),
               logging::Any("err", st.error()));
}

Result<musicplayer::YouTubePage> PlayerYouTube::Page(const Context& ctx, const identity::Principal& p,
                                                     std::string_view id) {
  // Everyone but an administrator asks as a guest. The viewer is obtained from the account id
  // through the download service, so the request carries that value and not the account id itself.
  downloads::ytmusicwire::PageRequest req{
      .id = std::string(id), .guest = !p.IsAdmin(), .viewer = dl_->YouTubeViewer(ctx, p.account_id)};
  downloads::ytmusicwire::Page page;
  // The page is filled in by the call; on an error TRY leaves here, so a half-filled page is never
  // turned into an answer.
  TRY(dl_->YouTubeMusic(ctx, "ytmusic.page", req, page));
  // The title is that of the page's own item, while the tracks come from the separate list and
  // keep the module's order. A page without tracks is a valid answer with an empty list.
  musicplayer::YouTubePage out{.title = page.item.title, .owned = page.owned};
  out.tracks.reserve(page.tracks.size());
  for (const downloads::ytmusicwire::Item& it : page.tracks) out.tracks.push_back(ItemOf(it));
  return out;
}

// Unlike Page, this gets no principal, so the guest flag is taken from the request as it stands:
// whoever builds the RadioRequest must have set it for the right account.
Result<musicplayer::YouTubeRadioAnswer> PlayerYouTube::Radio(const Context& ctx, const musicplayer::RadioRequest& r) {
  downloads::ytmusicwire::RadioRequest req{
      .video = r.video, .artist = r.artist, .title = r.title, .seconds = r.seconds, .guest = r.guest};
  downloads::ytmusicwire::Radio radio;
  TRY(dl_->YouTubeMusic(ctx, "ytmusic.radio", req, radio));
  // The video reported is the one in the module's answer, not r.video, so callers should go by the
  // answer when they match it with its items.
  musicplayer::YouTubeRadioAnswer out{.video = radio.video};
  out.items.reserve(radio.items.size());
  for (const downloads::ytmusicwire::Item& it : radio.items) out.items.push_back(ItemOf(it));
  return out;
}

// A like reaches the download service as a played passage, together with the principal. There is
// no result, so the player cannot learn from here whether it had an effect.
void PlayerYouTube::Liked(const Context& ctx, const identity::Principal& p, std::string_view video) {
  dl_->PassagePlayed(ctx, video, p);
}

downloads::YouTubeWho YouTubeViewers(std::shared_ptr<identity::Store> accounts,
                                     std::shared_ptr<modules::subject::Keys> keys) {
  // The function owns both the account store and the keys, so it stays usable after the caller has
  // let go of its own pointers.
  return [accounts = std::move(accounts), keys = std::move(keys)](
             const Context& ctx, const id::ID& account) -> Result<std::pair<std::string, bool>> {
    // The account is loaded first: an account that cannot be read fails here, before a name is
    // asked for it. The role is read on each call, so a changed role shows at the next one.
    identity::Account a = TRY(accounts->GetAccount(ctx, account));
    // The name is made for the module id "downloads.ytmusic" and the account together. Changing
    // that id here would ask for the names under another module.
    std::string name = TRY(keys->Of(ctx, kYTMusicModuleID, account));
    // The flag is true for an administrator, the reverse of the guest flag that Page sends.
    return std::pair(std::move(name), a.role == identity::kRoleAdmin);
  };
}

std::shared_ptr<musicplayer::Service> NewMusicPlayer(sqlitedb::DB& db, std::shared_ptr<const catalog::Service> catalog,
                                                     std::shared_ptr<events::Bus> bus,
                                                     std::shared_ptr<remote::Service> remote,
                                                     std::shared_ptr<downloads::Service> downloads,
                                                     const logging::Logger& log) {
  musicplayer::Options o{.store = musicplayer::sqlstore::New(db),
                         .library = std::make_shared<CatalogLibrary>(std::move(catalog)),
                         .bus = std::move(bus),
                         .log = log};
  // Without a download service youtube stays unset, and the player is still built. The "component"
  // field is added only to the logger of this part; the player's own logger is passed on as
  // received.
  if (downloads)
    o.youtube = std::make_shared<PlayerYouTube>(std::move(downloads), log.With(logging::String("component", "musicplayer")));
  // The same holds for TVs: without a remote control, tvs stays unset.
  if (remote) o.tvs = std::make_shared<RemoteTVs>(std::move(remote));
  return musicplayer::New(std::move(o));
}

}  // namespace quillmere::app
