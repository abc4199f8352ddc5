// The music catalogue routes: pages of albums and artists, one album with its tracks, one
// artist with its albums, the albums played last and the music search. Every route needs a
// signed-in caller; the catalogue service answers only with what that caller may see, and
// these handlers read the request, make the one call and write the view.
#include "catalog/music.h"
#include "catalog/service.h"
#include "transport/httpapi/httpapi.h"
#include "transport/httpapi/internal.h"

namespace quillmere::httpapi {

namespace {

// The longest search text, in bytes.
constexpr size_t kMaxSearchText = 200;

class MusicAPI {
 public:
  MusicAPI(const AuthAPI& auth, std::shared_ptr<catalog::Service> svc) : auth_(auth), svc_(std::move(svc)) {}

  static void Register(http::ServeMux& mux, std::shared_ptr<const MusicAPI> api) {
    using Method = void (MusicAPI::*)(http::ResponseWriter&, http::Request&, const identity::Principal&) const;
    auto route = [&](std::string pattern, Method h) { MountAuthed(mux, api->auth_, api, std::move(pattern), h); };
    route("GET /api/v1/music/albums", &MusicAPI::Albums);
    route("GET /api/v1/music/albums/{albumId}", &MusicAPI::Album);
    route("GET /api/v1/music/artists", &MusicAPI::Artists);
    route("GET /api/v1/music/artists/{artistId}", &MusicAPI::Artist);
    route("GET /api/v1/music/recent", &MusicAPI::Recent);
    route("GET /api/v1/music/search", &MusicAPI::Search);
  }

 private:
  void Albums(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<int64_t> limit = LimitOf(w, r);
    if (!limit) return;
    catalog::MusicQuery q{.sort = r.Query("sort"), .genre = r.Query("genre"), .limit = *limit};
    if (std::string artist = r.Query("artist"); !artist.empty()) {
      Result<id::ID> a = id::Decode(catalog::kArtistPrefix, artist);
      if (!a) return WriteProblem(w, r, BadRequest("artist: malformed identifier"));
      q.artist = *a;
    }
    if (std::string lib = r.Query("library_id"); !lib.empty()) {
      Result<id::ID> l = id::Decode("lib", lib);
      if (!l) return WriteProblem(w, r, BadRequest("library_id: malformed identifier"));
      q.library = *l;
    }
    Result<catalog::AlbumPage> page = svc_->Albums(r.ctx, p, std::move(q), r.Query("cursor"));
    if (!page) return auth_.WriteError(w, r, page.error());
    WriteJSON(w, 200, page->ToJSON());
  }

  void Album(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<id::ID> album = PathID(w, r, "albumId", "itm");
    if (!album) return;
    Result<catalog::AlbumDetail> d = svc_->AlbumOf(r.ctx, p, *album);
    if (!d) return auth_.WriteError(w, r, d.error());
    WriteJSON(w, 200, d->ToJSON());
  }

  void Artists(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<int64_t> limit = LimitOf(w, r);
    if (!limit) return;
    Result<catalog::ArtistPage> page = svc_->Artists(r.ctx, p, {.limit = *limit}, r.Query("cursor"));
    if (!page) return auth_.WriteError(w, r, page.error());
    WriteJSON(w, 200, page->ToJSON());
  }

  void Artist(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<id::ID> artist = PathID(w, r, "artistId", catalog::kArtistPrefix);
    if (!artist) return;
    Result<catalog::ArtistDetail> d = svc_->ArtistOf(r.ctx, p, *artist);
    if (!d) return auth_.WriteError(w, r, d.error());
    WriteJSON(w, 200, d->ToJSON());
  }

  void Recent(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<int64_t> limit = LimitOf(w, r);
    if (!limit) return;
    Result<std::vector<catalog::AlbumSummary>> albums = svc_->RecentlyPlayed(r.ctx, p, *limit);
    if (!albums) return auth_.WriteError(w, r, albums.error());
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (const catalog::AlbumSummary& a : *albums) items.push_back(a.ToJSON());
    WriteJSON(w, 200, nlohmann::ordered_json{{"items", std::move(items)}});
  }

  void Search(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<int64_t> limit = LimitOf(w, r);
    if (!limit) return;
    std::string text = r.Query("q");
    if (text.size() > kMaxSearchText) {
      return WriteProblem(w, r, BadRequest(Sprintf("q: %d characters at most", kMaxSearchText)));
    }
    Result<catalog::MusicSearch> found = svc_->SearchMusic(r.ctx, p, text, *limit);
    if (!found) return auth_.WriteError(w, r, found.error());
    WriteJSON(w, 200, found->ToJSON());
  }

  const AuthAPI& auth_;
  std::shared_ptr<catalog::Service> svc_;
};

}  // namespace

void RegisterMusic(http::ServeMux& mux, const AuthAPI& auth, std::shared_ptr<catalog::Service> svc) {
  MusicAPI::Register(mux, std::make_shared<const MusicAPI>(auth, std::move(svc)));
}

}  // namespace quillmere::httpapi
