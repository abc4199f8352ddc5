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
// The track lists of a playlist: 5000 public ids take about 165,000 bytes of JSON, more than
// the 64 KiB of other bodies.
constexpr size_t kMaxTrackListBody = 256 * 1024;

// Serves both creating and renaming a playlist. The name is not examined here; the service gets it
// as sent.
struct NameBody {
  std::string name;
};
QM_JSON_BODY(NameBody, name)
struct TracksBody {
  std::vector<std::string> track_ids;
};
QM_JSON_BODY(TracksBody, track_ids)
struct EntriesBody {
  // Ids of entries, not of tracks: they carry a prefix of their own, so a track id sent here does
  // not decode.
  std::vector<std::string> entry_ids;
};
QM_JSON_BODY(EntriesBody, entry_ids)

// The caller's playlists under /api/v1/music/playlists.
class PlaylistsAPI {
 public:
  PlaylistsAPI(const AuthAPI& auth, std::shared_ptr<catalog::Service> svc) : auth_(auth), svc_(std::move(svc)) {}

  // A member, because it takes the addresses of private handlers. It gets the object as a shared
  // pointer, which is handed to each route.
  static void Register(http::ServeMux& mux, std::shared_ptr<const PlaylistsAPI> api) {
    using Method = void (PlaylistsAPI::*)(http::ResponseWriter&, http::Request&, const identity::Principal&) const;
    auto route = [&](std::string pattern, Method h) { MountAuthed(mux, api->auth_, api, std::move(pattern), h); };
    route("GET /api/v1/music/playlists", &PlaylistsAPI::List);
    route("POST /api/v1/music/playlists", &PlaylistsAPI::Create);
    route("GET /api/v1/music/playlists/{playlistId}", &PlaylistsAPI::Get);
    route("PATCH /api/v1/music/playlists/{playlistId}", &PlaylistsAPI::Rename);
    route("DELETE /api/v1/music/playlists/{playlistId}", &PlaylistsAPI::Delete);
    route("POST /api/v1/music/playlists/{playlistId}/tracks", &PlaylistsAPI::Add);
    route("PUT /api/v1/music/playlists/{playlistId}/tracks", &PlaylistsAPI::Order);
    route("DELETE /api/v1/music/playlists/{playlistId}/tracks/{entryId}", &PlaylistsAPI::Remove);
  }

 private:
  // The common ending of the handlers that return a playlist: the error if there is one, otherwise
  // the playlist with the given status.
  void Detail(http::ResponseWriter& w, http::Request& r, int status, const Result<catalog::PlaylistDetail>& d) const {
    if (!d) return auth_.WriteError(w, r, d.error());
    WriteJSON(w, status, d->ToJSON());
  }

  // Answers with an object around the array, {"items": []} when there are no playlists.
  void List(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    Result<std::vector<catalog::PlaylistView>> lists = svc_->Playlists(r.ctx, p);
    if (!lists) return auth_.WriteError(w, r, lists.error());
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (const catalog::PlaylistView& v : *lists) items.push_back(v.ToJSON());
    WriteJSON(w, 200, nlohmann::ordered_json{{"items", std::move(items)}});
  }

  void Create(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    NameBody body;
    if (!DecodeJSON(w, r, body)) return;
    // 201 for the new playlist; the other handlers that use Detail answer with 200.
    Detail(w, r, 201, svc_->CreatePlaylist(r.ctx, p, body.name));
  }

  void Get(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    // PathID leaves no value for an id it cannot use and has then answered already; the handlers
    // here just return.
    std::optional<id::ID> list = PathID(w, r, "playlistId", catalog::kPlaylistPrefix);
    if (!list) return;
    Detail(w, r, 200, svc_->PlaylistOf(r.ctx, p, *list));
  }

  void Rename(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    // The path is settled before the body is read, so a bad id is reported even if the body is bad
    // too.
    std::optional<id::ID> list = PathID(w, r, "playlistId", catalog::kPlaylistPrefix);
    if (!list) return;
    NameBody body;
    if (!DecodeJSON(w, r, body)) return;
    Detail(w, r, 200, svc_->RenamePlaylist(r.ctx, p, *list, body.name));
  }

  void Delete(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<id::ID> list = PathID(w, r, "playlistId", catalog::kPlaylistPrefix);
    if (!list) return;
    // Success has no body to return, so the 204 is written directly and not through Detail.
    if (Status st = svc_->DeletePlaylist(r.ctx, p, *list); !st) return auth_.WriteError(w, r, st.error());
    w.WriteHeader(204);
  }

  void Add(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<id::ID> list = PathID(w, r, "playlistId", catalog::kPlaylistPrefix);
    if (!list) return;
    TracksBody body;
    // Uses the larger limit, as a long list of tracks does not fit the usual one.
    if (!DecodeJSON(w, r, body, kMaxTrackListBody)) return;
    // All or nothing: of three ids with a malformed second one, none reaches the service and the
    // client gets the problem.
    std::optional<std::vector<id::ID>> tracks = DecodeIDs(w, r, "itm", "track_ids", body.track_ids);
    if (!tracks) return;
    Detail(w, r, 200, svc_->AddToPlaylist(r.ctx, p, *list, *tracks));
  }

  // Passes the entry ids on in the order of the body, since that order is the request itself;
  // whether they fit the playlist is for the service to decide.
  void Order(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<id::ID> list = PathID(w, r, "playlistId", catalog::kPlaylistPrefix);
    if (!list) return;
    EntriesBody body;
    if (!DecodeJSON(w, r, body, kMaxTrackListBody)) return;
    std::optional<std::vector<id::ID>> entries = DecodeIDs(w, r, catalog::kEntryPrefix, "entry_ids", body.entry_ids);
    if (!entries) return;
    Detail(w, r, 200, svc_->OrderPlaylist(r.ctx, p, *list, *entries));
  }

  void Remove(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<id::ID> list = PathID(w, r, "playlistId", catalog::kPlaylistPrefix);
    if (!list) return;
    // Removal goes by entry and not by track, so the path names one place in the playlist.
    std::optional<id::ID> entry = PathID(w, r, "entryId", catalog::kEntryPrefix);
    if (!entry) return;
    Detail(w, r, 200, svc_->RemoveFromPlaylist(r.ctx, p, *list, *entry));
  }

  const AuthAPI& auth_;
  std::shared_ptr<catalog::Service> svc_;
};

// The reading side of the catalogue: its routes are all GET, and the caller's principal goes along
// with each service call.
class MusicAPI {
 public:
  MusicAPI(const AuthAPI& auth, std::shared_ptr<catalog::Service> svc) : auth_(auth), svc_(std::move(svc)) {}

  static void Register(http::ServeMux& mux, std::shared_ptr<const MusicAPI> api) {
    using Method = void (MusicAPI::*)(http::ResponseWriter&, http::Request&, const identity::Principal&) const;
    auto route = [&](std::string pattern, Method h) { MountAuthed(mux, api->auth_, api, std::move(pattern), h); };
    route("GET /api/v1/music/albums", &MusicAPI::Albums);
    route("GET /api/v1/music/albums/{albumId}", &MusicAPI::Album);
    route("GET /api/v1/music/albums/{albumId}/cover", &MusicAPI::Cover);
    route("GET /api/v1/music/artists", &MusicAPI::Artists);
    route("GET /api/v1/music/artists/{artistId}", &MusicAPI::Artist);
    route("GET /api/v1/music/recent", &MusicAPI::Recent);
    route("GET /api/v1/music/search", &MusicAPI::Search);
  }

 private:
  void Albums(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    // Like PathID, LimitOf has answered by the time it returns nothing. It is read first, so a bad
    // limit is reported before a bad artist or library.
    std::optional<int64_t> limit = LimitOf(w, r);
    if (!limit) return;
    // sort and genre go on as text, unchecked here; the two ids are added below once they have
    // been decoded.
    catalog::MusicQuery q{.sort = r.Query("sort"), .genre = r.Query("genre"), .limit = *limit};
    // An empty parameter counts as absent and leaves the filter unset, whereas a malformed one is
    // refused instead of being ignored.
    if (std::string artist = r.Query("artist"); !artist.empty()) {
      Result<id::ID> a = id::Decode(catalog::kArtistPrefix, artist);
      if (!a) return WriteProblem(w, r, BadRequest("artist: malformed identifier"));
      q.artist = *a;
    }
    // Same rule as for the artist, with the prefix of libraries.
    if (std::string lib = r.Query("library_id"); !lib.empty()) {
      Result<id::ID> l = id::Decode("lib", lib);
      if (!l) return WriteProblem(w, r, BadRequest("library_id: malformed identifier"));
      q.library = *l;
    }
    // q is moved and must not be used after this call. The cursor goes to the service as it came.
    Result<catalog::AlbumPage> page = svc_->Albums(r.ctx, p, std::move(q), r.Query("cursor"));
    if (!page) return auth_.WriteError(w, r, page.error());
    WriteJSON(w, 200, page->ToJSON());
  }

  void Album(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    // Albums share the "itm" prefix with the tracks of playlists, so a track's id passes this
    // check too; telling them apart is up to the service.
    std::optional<id::ID> album = PathID(w, r, "albumId", "itm");
    if (!album) return;
    Result<catalog::AlbumDetail> d = svc_->AlbumOf(r.ctx, p, *album);
    if (!d) return auth_.WriteError(w, r, d.error());
    WriteJSON(w, 200, d->ToJSON());
  }

  void Cover(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<id::ID> album = PathID(w, r, "albumId", "itm");
    if (!album) return;
    // The service is asked with the principal before any file is served; only the path and type it
    // returns reach ServeImage.
    Result<catalog::Image> img = svc_->AlbumCover(r.ctx, p, *album);
    if (!img) return auth_.WriteError(w, r, img.error());
    ServeImage(auth_, w, r, img->path, img->content_type);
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
    // Takes a limit but no cursor: this is one list, not a page with a successor.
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
    // Measured in bytes, so text outside ASCII reaches the limit sooner: 100 letters of two bytes
    // each just fit, 101 do not. An empty text is not refused here and goes to the service.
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

// Decodes a body's list of public ids, keeping order and duplicates. An empty list gives an empty
// vector, which is a success; no value at all means that the problem has been written and the
// handler must return.
std::optional<std::vector<id::ID>> DecodeIDs(http::ResponseWriter& w, const http::Request& r, std::string_view prefix,
                                             std::string_view member, const std::vector<std::string>& texts) {
  std::vector<id::ID> out;
  out.reserve(texts.size());
  for (const std::string& t : texts) {
    Result<id::ID> v = id::Decode(prefix, t);
    if (!v) {
      // The first bad id ends the loop, so the problem is written once. It names the member, for
      // example "track_ids: invalid id", and not the id at fault.
      WriteProblem(w, r, BadRequest(std::string(member) + ": invalid id"));
      return std::nullopt;
    }
    out.push_back(*v);
  }
  return out;
}

void RegisterPlaylists(http::ServeMux& mux, const AuthAPI& auth, std::shared_ptr<catalog::Service> svc) {
  PlaylistsAPI::Register(mux, std::make_shared<const PlaylistsAPI>(auth, std::move(svc)));
}

void RegisterMusic(http::ServeMux& mux, const AuthAPI& auth, std::shared_ptr<catalog::Service> svc) {
  // Takes a copy of svc and has to stay ahead of the next line, which moves it: the other way
  // round the playlists would get an empty pointer.
  RegisterPlaylists(mux, auth, svc);
  MusicAPI::Register(mux, std::make_shared<const MusicAPI>(auth, std::move(svc)));
}

}  // namespace quillmere::httpapi
