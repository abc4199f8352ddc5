// Online music: YouTube Music browsed through the download service's module (a home page of
// suggestions, a search, the page of one entry), songs passed on demand (the server fetches
// a song's audio through the module, then serves it with ranges), and the link of the
// caller's YouTube account. Only accounts that may download reach it: full administrators,
// and others with the downloads right but for children.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "base/http/fileserve.h"
#include "base/strings.h"
#include "catalog/service.h"
#include "downloads/downloads.h"
#include "platform/apierror/apierror.h"
#include "playback/service.h"
#include "transport/httpapi/httpapi.h"
#include "transport/httpapi/internal.h"

namespace quillmere::httpapi {

namespace {

namespace ytw = downloads::ytmusicwire;

// More albums are asked for than artists are kept (40 against 20), since several albums may share
// an artist.
constexpr int64_t kRecentAlbums = 40;
constexpr size_t kHomeArtists = 20;
constexpr int64_t kHeldVideos = 5000;
constexpr size_t kMaxQuery = 200;
constexpr size_t kMaxPageID = 64;

// Its members are set once by the constructor and the handlers are const, so one object serves
// concurrent requests without a lock of its own.
class YTMusicAPI {
 public:
  YTMusicAPI(const AuthAPI& auth, std::shared_ptr<downloads::Service> dl, std::shared_ptr<catalog::Service> music,
             std::shared_ptr<playback::Service> play)
      : auth_(auth), dl_(std::move(dl)), music_(std::move(music)), play_(std::move(play)) {}

  // self must own this same object. Each route's closure keeps a copy of it, which keeps the
  // object alive after RegisterYTMusic returns.
  void Register(http::ServeMux& mux, std::shared_ptr<YTMusicAPI> self) {
    // Captures by reference because it runs only during Register. The inner closure runs later,
    // per request, and so takes self and h by value.
    auto route = [&](std::string pattern, void (YTMusicAPI::*h)(http::ResponseWriter&, http::Request&,
                                                                const identity::Principal&) const) {
      mux.Handle(pattern, auth_.Authed([self, h](http::ResponseWriter& w, http::Request& r,
                                                 const identity::Principal& p) {
        // Checked here once for the whole group, so the handlers do not repeat it. A route added
        // directly on the mux would miss this check.
        if (!Allowed(p)) return WriteProblem(w, r, apierror::New(403, "forbidden", "accounts that may download only"));
        ((*self).*h)(w, r, p);
      }));
    };
    route("GET /api/v1/music/youtube", &YTMusicAPI::Home);
    route("GET /api/v1/music/youtube/search", &YTMusicAPI::Search);
    route("GET /api/v1/music/youtube/pages/{pageId}", &YTMusicAPI::Page);
    route("POST /api/v1/music/youtube/passing/{videoId}", &YTMusicAPI::Passing);
    route("GET /api/v1/music/youtube/passing/{videoId}/audio", &YTMusicAPI::Audio);
    route("GET /api/v1/music/youtube/link", &YTMusicAPI::LinkStatus);
    route("POST /api/v1/music/youtube/link", &YTMusicAPI::LinkStart);
    route("DELETE /api/v1/music/youtube/link", &YTMusicAPI::Unlink);
  }

 private:
  // Full administrators, and accounts with the downloads right that are not children.
  static bool Allowed(const identity::Principal& p) {
    // An administrator passes whatever the policy says; a child is refused even with
    // downloads_allowed set; any other role passes only with it.
    return p.IsAdmin() || (p.policy.downloads_allowed && p.role != identity::kRoleChild);
  }
  // Since Allowed has run first, a guest here is a non-administrator with the downloads right.
  static bool Guest(const identity::Principal& p) { return !p.IsAdmin(); }

  void Home(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    // Only the exact value 1 asks for a fresh page; any other value, or none, leaves the flag off.
    ytw::HomeRequest req{.fresh = r.Query("fresh") == "1", .guest = Guest(p), .viewer = dl_->YouTubeViewer(r.ctx, p.account_id)};
    // The artists of the albums played last, each once whatever its case; failures of the
    // catalogue leave the lists empty.
    if (Result<std::vector<catalog::AlbumSummary>> recent = music_->RecentlyPlayed(r.ctx, p, kRecentAlbums)) {
      std::set<std::string> seen;
      for (const catalog::AlbumSummary& a : *recent) {
        // Tested before each album, so the loop stops at 20 distinct artists; skipped duplicates
        // do not count toward the limit.
        if (req.artists.size() == kHomeArtists) break;
        std::string name(strings::TrimSpace(a.artist.name));
        // The lower-cased name serves only for comparison, and the first spelling met is the one
        // sent. Albums by "Björk" and then "BJÖRK" give the single entry "Björk", in the place of
        // the first.
        if (name.empty() || !seen.insert(strings::ToLowerUnicode(name)).second) continue;
        req.artists.push_back(std::move(name));
      }
    }
    // A failure here leaves req.have empty and the home page is still asked for; only the module
    // call below can fail the request.
    if (Result<std::vector<std::string>> held = music_->YouTubeVideosHeld(r.ctx, p, kHeldVideos)) req.have = *held;
    ytw::Home home;
    if (Status s = dl_->YouTubeMusic(r.ctx, "ytmusic.home", req, home); !s) return auth_.WriteError(w, r, s.error());
    WriteJSON(w, 200, ytw::ToJSON(home));
  }

  void Search(http::ResponseWriter& w, http::Request& r, const identity::Principal&) const {
    std::string q(strings::TrimSpace(r.Query("q")));
    // The text is trimmed first, so a query of spaces alone is refused as empty and the outer
    // spaces do not use up the limit.
    if (q.empty() || q.size() > kMaxQuery) return WriteProblem(w, r, BadRequest("q: 1 to 200 characters"));
    ytw::Shelves found;
    if (Status s = dl_->YouTubeMusic(r.ctx, "ytmusic.search", ytw::SearchRequest{.query = q}, found); !s)
      return auth_.WriteError(w, r, s.error());
    WriteJSON(w, 200, ytw::ToJSON(found));
  }

  void Page(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::string id = r.PathValue("pageId");
    // Only the length is checked here, and exactly 64 still passes; whether the id names a page is
    // for the module to tell.
    if (id.size() > kMaxPageID) return WriteProblem(w, r, BadRequest("pageId: 64 characters at most"));
    ytw::Page page;
    ytw::PageRequest req{.id = id, .guest = Guest(p), .viewer = dl_->YouTubeViewer(r.ctx, p.account_id)};
    if (Status s = dl_->YouTubeMusic(r.ctx, "ytmusic.page", req, page); !s) return auth_.WriteError(w, r, s.error());
    WriteJSON(w, 200, ytw::ToJSON(page));
  }

  void Passing(http::ResponseWriter& w, http::Request& r, const identity::Principal&) const {
    // A client calls this before Audio, which has nothing to serve until PassageFile gives a path.
    Result<downloads::Service::PassageState> st = dl_->Passage(r.PathValue("videoId"));
    if (!st) return auth_.WriteError(w, r, st.error());
    WriteJSON(w, 200, st->ToJSON());
  }

  void Audio(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    const std::string video = r.PathValue("videoId");
    std::optional<std::string> file = dl_->PassageFile(video);
    if (!file) return WriteProblem(w, r, apierror::New(404, "not_found", "not here: ask POST …/passing/{videoId} first"));
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, and
    // O_CLOEXEC keeps the descriptor out of programs the server starts.
    int fd = ::open(file->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return auth_.WriteError(w, r, Error::PathErrno("open", *file, errno));
    // Closes the descriptor on every return below, the error answers included. It stays in scope
    // until ServeContent has finished reading from fd.
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    // Asks the open descriptor, not the path, so the type, size and time belong to the very file
    // being sent even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0) return auth_.WriteError(w, r, Error::PathErrno("stat", *file, errno));
    // Opening a directory for reading succeeds on POSIX systems, so a successful open does not
    // prove that there is a file to stream.
    if (!S_ISREG(st.st_mode)) return auth_.WriteError(w, r, Error::New("ytmusic: the passage is not a plain file"));
    // The listening is told to the playback service; its first range of a new listening
    // counts one listen toward keeping the song. Nothing of it stops the stream.
    if (play_) {
      if (std::optional<downloads::Service::PassageSong> song = dl_->PassageSongOf(r.ctx, video)) {
        playback::Listening l{.key = video,
                              .title = song->title,
                              .artist = song->artist,
                              .image = ytw::ThumbnailOf(video),
                              .duration = song->duration,
                              .codec = song->codec,
                              .channels = song->channels};
        // Listen runs on every request for the audio, but PassagePlayed only when it reports a new
        // listening. If a player fetches a song in five ranges and only the first is reported as
        // new, one listen is counted. An error from Listen is passed over.
        if (Result<bool> fresh = play_->Listen(r.ctx, p, l); fresh && *fresh) dl_->PassagePlayed(r.ctx, video, p);
      }
    }
    w.Headers().Set("Content-Type", "audio/ogg");
    w.Headers().Set("Cache-Control", "private, max-age=3600");
    // Joins the whole seconds and the nanoseconds of the file's time, so that two writes within
    // one second can still be told apart, as far as Duration is fine enough.
    Time modified(std::chrono::duration_cast<Duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                       std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // Answers range requests from the descriptor, with the size and time taken from fstat above.
    http::ServeContent(w, r, "", modified, fd, st.st_size);
  }

  // The three link routes differ only in the action word. The account is always the caller's own,
  // never one taken from the request.
  void Link(http::ResponseWriter& w, http::Request& r, const identity::Principal& p, std::string_view action) const {
    Result<ytw::LinkState> st = dl_->YouTubeLink(r.ctx, action, p.account_id);
    if (!st) return auth_.WriteError(w, r, st.error());
    WriteJSON(w, 200, ytw::ToJSON(*st));
  }
  void LinkStatus(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    Link(w, r, p, "status");
  }
  void LinkStart(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    Link(w, r, p, "start");
  }
  void Unlink(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    Link(w, r, p, "unlink");
  }

  const AuthAPI& auth_;
  std::shared_ptr<downloads::Service> dl_;
  std::shared_ptr<catalog::Service> music_;
  // May be null: Audio then streams without reporting the listening.
  std::shared_ptr<playback::Service> play_;
};

}  // namespace

void RegisterYTMusic(http::ServeMux& mux, const AuthAPI& auth, std::shared_ptr<downloads::Service> dl,
                     std::shared_ptr<catalog::Service> music, std::shared_ptr<playback::Service> play) {
  // Ownership passes to the closures made in Register. Were they to hold a bare this, it would
  // dangle once api goes out of scope here.
  auto api = std::make_shared<YTMusicAPI>(auth, std::move(dl), std::move(music), std::move(play));
  api->Register(mux, api);
}

}  // namespace quillmere::httpapi
