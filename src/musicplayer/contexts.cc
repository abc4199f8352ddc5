// Play contexts: what a device starts from (a track, an album, a playlist, an artist's most
// played songs, the liked songs, a radio seed, a YouTube page) turned into the queue's songs,
// and songs described by a client turned into songs; a YouTube song the library holds is
// played from the library.
#include <re2/re2.h>

#include <algorithm>

#include "base/strings.h"
#include "musicplayer/musicplayer.h"

namespace quillmere::musicplayer {

namespace {

// Compiled once, on first use; the language makes the initialisation of a local static
// thread-safe.
const RE2& PagePattern() {
  static const RE2 re("^[A-Za-z0-9_-]{2,64}$");
  return re;
}

std::string FirstNonBlank(std::string_view a, std::string_view b) {
  std::string_view t = strings::TrimSpace(a);
  if (t.empty()) t = strings::TrimSpace(b);
  return std::string(t);
}

bool IsNotFound(const Error& err) { return ErrorCodeOf(err) == "not_found"; }

const Error kErrMalformedContext = Invalid("context.id: malformed");

}  // namespace

Song SongOfTrack(const catalog::RadioTrack& t) {
  // Albums and tracks share the "itm" prefix, which is why SeedSongs may have to try an identifier
  // as both.
  std::string album = id::Encode("itm", t.track.album_id);
  Song s{.source = "library",
         .track_id = id::Encode("itm", t.track.id),
         .album_id = album,
         .video_id = t.video,
         .title = t.track.title,
         .artist = FirstNonBlank(t.track.artist, t.album_artist),
         .album = t.album_title,
         .duration_ms = std::chrono::duration_cast<milliseconds>(t.track.duration).count(),
         .cover_url = catalog::CoverURL(t.track.album_id),
         .genres = t.genres};
  // Without a codec there is no format to describe, and the field keeps its default.
  if (!t.track.codec.empty()) s.format = catalog::AudioFormatOf(t.track);
  return s;
}

// No genres are set, so a seed built here draws no candidates by genre.
Song SongOfYouTube(const YouTubeItem& it) {
  return Song{.source = "youtube",
              .video_id = it.id,
              .title = it.title,
              .artist = FirstNonBlank(it.artist, it.subtitle),
              .album = it.album,
              .duration_ms = it.seconds * 1000,
              .cover_url = it.image};
}

// A skipped play still counts once it has lasted kEarlySkipMs; a play that was not skipped counts
// whatever its length.
bool PlayCounts(const Play& p) { return !p.skipped || p.played_ms >= kEarlySkipMs; }

bool Service::YouTubeAllowed(const identity::Principal& p) const { return o_.youtube && o_.youtube->Allowed(p); }

// The form of the identifier chooses the source: a public identifier leads to the library,
// anything else to YouTube. The radio flag set here is what later lets Fill top the queue up. An
// empty song list is not an error at this level; Start and Radio turn it into one.
Result<Resolved> Service::Resolve(const Context& ctx, const identity::Principal& p, std::string_view kind,
                                  std::string_view ctx_id, const std::optional<SongMeta>& song) {
  const bool library = IsPublicID(ctx_id);
  // The liked songs need no identifier, so theirs goes unchecked; it is also dropped below.
  if (!library && kind != "liked" && !RE2::FullMatch(ctx_id, PagePattern())) return Fail(kErrMalformedContext);
  Resolved out;
  out.context = QueueContext{.kind = std::string(kind), .id = std::string(ctx_id), .radio = true};
  if (kind == "track" || kind == "radio") {
    out.songs = TRY(SeedSongs(ctx, p, kind, ctx_id, song));
    if (!out.songs.empty()) out.context.title = out.songs.front().title;
  } else if (kind == "album" || kind == "artist" || kind == "playlist") {
    Named named;
    if (!library) {
      Paged page = TRY(YouTubePageSongs(ctx, p, ctx_id));
      named = {std::move(page.songs), std::move(page.title)};
      // The same limit of 20 as LibraryArtist applies to an artist from the library.
      if (kind == "artist" && named.songs.size() > 20) named.songs.resize(20);
      // A playlist page that the caller owns, or the page "VLLM", plays its own songs and is not
      // topped up.
      if (kind == "playlist") out.context.radio = !page.owned && ctx_id != "VLLM";
    } else if (kind == "album") {
      named = TRY(LibraryAlbum(ctx, p, ctx_id));
    } else if (kind == "artist") {
      named = TRY(LibraryArtist(ctx, p, ctx_id));
    } else {
      named = TRY(LibraryPlaylist(ctx, p, ctx_id));
      // A library playlist likewise ends with its last entry, since Fill adds nothing without the
      // radio flag.
      out.context.radio = false;
    }
    out.songs = std::move(named.songs);
    out.context.title = std::move(named.title);
  } else if (kind == "liked") {
    out.songs = TRY(LikedSongs(ctx, p, 0)).songs;
    // Replaces the whole context, so the identifier sent by the client is not kept.
    out.context = QueueContext{.kind = "liked", .id = "", .title = "Titres aimés", .radio = false};
  } else {
    return Fail(Invalid("context.kind: track, album, playlist, artist, liked or radio"));
  }
  // An album leads on from its last song, the one heard just before the queue runs short; other
  // kinds start from their first.
  if (!out.songs.empty()) out.seed = kind == "album" ? out.songs.back() : out.songs.front();
  return out;
}

Result<std::vector<Song>> Service::SeedSongs(const Context& ctx, const identity::Principal& p, std::string_view kind,
                                             std::string_view ctx_id, const std::optional<SongMeta>& song) {
  if (IsPublicID(ctx_id)) {
    if (ctx_id.starts_with("itm_")) {
      std::vector<Song> songs = TRY(SongsOf(ctx, p, {SongMeta{.track_id = std::string(ctx_id)}}));
      // An empty result means that no such track was found. For a radio the identifier may still
      // be an album's, whose last song then becomes the seed; a track context gets the empty list.
      if (!songs.empty() || kind != "radio") return songs;
      Named album = TRY(LibraryAlbum(ctx, p, ctx_id));
      if (album.songs.empty()) return std::vector<Song>{};
      return std::vector<Song>{album.songs.back()};
    }
    if (ctx_id.starts_with("ars_") && kind == "radio") {
      Named artist = TRY(LibraryArtist(ctx, p, ctx_id));
      if (artist.songs.empty()) return std::vector<Song>{};
      // LibraryArtist sorts by plays, so the front is the artist's most played song.
      return std::vector<Song>{artist.songs.front()};
    }
    return Fail(Invalid("context.id: a track, an album, an artist or a video expected"));
  }
  // The client's description supplies the title and the rest, but the identifier comes from the
  // context, so the two cannot disagree. SongsOf requires a title, so a video without a
  // description is refused.
  SongMeta m = song.value_or(SongMeta{});
  m.track_id.clear();
  m.video_id = std::string(ctx_id);
  return SongsOf(ctx, p, {m});
}

Result<Service::Named> Service::LibraryAlbum(const Context& ctx, const identity::Principal& p,
                                             std::string_view ctx_id) {
  Result<id::ID> album = id::Decode("itm", ctx_id);
  if (!album) return Fail(kErrMalformedContext);
  Result<catalog::AlbumDetail> detail = o_.library->AlbumOf(ctx, p, *album);
  // A missing album reads as nothing to play; other failures go to the caller unchanged.
  if (!detail) return Fail(IsNotFound(detail.error()) ? kErrNothingToPlay : detail.error());
  std::vector<id::ID> ids;
  for (const catalog::TrackView& t : detail->tracks) {
    if (Result<id::ID> i = id::Decode("itm", t.id)) ids.push_back(*i);
  }
  return Named{TRY(TracksInOrder(ctx, p, ids)), detail->album.title};
}

Result<Service::Named> Service::LibraryPlaylist(const Context& ctx, const identity::Principal& p,
                                                std::string_view ctx_id) {
  Result<id::ID> playlist = id::Decode("pll", ctx_id);
  if (!playlist) return Fail(kErrMalformedContext);
  Result<catalog::PlaylistDetail> detail = o_.library->PlaylistOf(ctx, p, *playlist);
  if (!detail) return Fail(IsNotFound(detail.error()) ? kErrNothingToPlay : detail.error());
  // The entries keep their order, and a song listed twice is kept twice.
  std::vector<id::ID> ids;
  for (const catalog::PlaylistEntryView& e : detail->entries) {
    if (Result<id::ID> i = id::Decode("itm", e.track.id)) ids.push_back(*i);
  }
  return Named{TRY(TracksInOrder(ctx, p, ids)), detail->playlist.name};
}

// Gathers the tracks of the first 30 albums, counts their plays from both histories and keeps the
// 20 most played. An album that cannot be read is passed over, and a history that cannot be read
// counts as no plays.
Result<Service::Named> Service::LibraryArtist(const Context& ctx, const identity::Principal& p,
                                              std::string_view ctx_id) {
  Result<id::ID> artist = id::Decode("ars", ctx_id);
  if (!artist) return Fail(kErrMalformedContext);
  Result<catalog::ArtistDetail> detail = o_.library->ArtistOf(ctx, p, *artist);
  if (!detail) return Fail(IsNotFound(detail.error()) ? kErrNothingToPlay : detail.error());
  std::vector<id::ID> ids;
  const size_t albums = std::min<size_t>(detail->albums.size(), 30);
  for (size_t i = 0; i < albums; ++i) {
    Result<id::ID> album = id::Decode("itm", detail->albums[i].id);
    if (!album) continue;
    Result<catalog::AlbumDetail> a = o_.library->AlbumOf(ctx, p, *album);
    if (!a) continue;
    for (const catalog::TrackView& t : a->tracks) {
      if (Result<id::ID> tid = id::Decode("itm", t.id)) ids.push_back(*tid);
    }
  }
  // Plays of the catalogue's sessions and of the player, each a source of its own.
  std::map<std::string, int64_t> count;
  if (Result<std::vector<catalog::TrackPlay>> sessions = o_.library->TrackPlays(ctx, p, NowUTC(), 2000)) {
    // The keys are encoded track identifiers, the same form as Song::track_id, so the sort below
    // can look them up directly.
    for (const catalog::TrackPlay& tp : *sessions) count[id::Encode("itm", tp.track_id)]++;
  }
  if (Result<std::vector<Play>> plays = o_.store->Plays(ctx, p.account_id, 3000)) {
    for (const Play& pl : *plays) {
      // The player marks library songs with "t:" before the track identifier, as TastesOf does;
      // cutting these two characters gives the key used for the sessions.
      if (pl.song.starts_with("t:") && PlayCounts(pl)) count[pl.song.substr(2)]++;
    }
  }
  std::vector<Song> songs = TRY(TracksInOrder(ctx, p, ids));
  auto plays_of = [&](const Song& s) {
    auto it = count.find(s.track_id);
    return it == count.end() ? int64_t{0} : it->second;
  };
  // The stable sort leaves songs with equal counts in album order, so an artist without plays
  // starts with the first album. The cut to 20 must come after it, or a much played song from a
  // later album would be lost.
  std::stable_sort(songs.begin(), songs.end(), [&](const Song& a, const Song& b) { return plays_of(a) > plays_of(b); });
  if (songs.size() > 20) songs.resize(20);
  return Named{std::move(songs), detail->artist.name};
}

// The lookup returns an unordered map, so the order is restored by walking ids. Tracks it did not
// return are left out, and a repeated identifier gives a repeated song.
Result<std::vector<Song>> Service::TracksInOrder(const Context& ctx, const identity::Principal& p,
                                                 const std::vector<id::ID>& ids) {
  std::unordered_map<id::ID, catalog::RadioTrack> found = TRY(o_.library->RadioTracksByID(ctx, p, ids));
  std::vector<Song> out;
  out.reserve(ids.size());
  for (const id::ID& i : ids) {
    if (auto it = found.find(i); it != found.end()) out.push_back(SongOfTrack(it->second));
  }
  return out;
}

Result<Service::Paged> Service::YouTubePageSongs(const Context& ctx, const identity::Principal& p,
                                                 std::string_view page_id) {
  // This check also ensures that o_.youtube is set before the next line uses it.
  if (!YouTubeAllowed(p)) return Fail(kErrForbidden);
  YouTubePage page = TRY(o_.youtube->Page(ctx, p, page_id));
  return Paged{.songs = Recognise(ctx, p, page.tracks), .title = page.title, .owned = page.owned && p.IsAdmin()};
}

// The result has one song for each item, at the same index. An item that can be played from
// neither source leaves a blank Song with an empty source: Recognise removes these, while SongsOf
// relies on the positions and tests the source itself.
std::vector<Song> Service::RecogniseEach(const Context& ctx, const identity::Principal& p,
                                         const std::vector<YouTubeItem>& items) {
  if (items.empty()) return {};
  std::vector<catalog::SongRef> refs;
  refs.reserve(items.size());
  for (const YouTubeItem& it : items) {
    refs.push_back({.video = it.id, .artist = FirstNonBlank(it.artist, it.subtitle), .title = it.title,
                    .ms = it.seconds * 1000});
  }
  std::unordered_map<size_t, catalog::RadioTrack> held;
  // If the lookup fails, no item counts as held, and the songs are still taken from YouTube.
  if (Result<std::unordered_map<size_t, catalog::RadioTrack>> r = o_.library->TracksOfVideos(ctx, p, refs)) {
    held = std::move(*r);
  }
  std::vector<Song> out(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    if (auto it = held.find(i); it != held.end()) {
      out[i] = SongOfTrack(it->second);
    } else if (items[i].kind == "track" && IsVideoID(items[i].id)) {
      out[i] = SongOfYouTube(items[i]);
    }
  }
  return out;
}

std::vector<Song> Service::Recognise(const Context& ctx, const identity::Principal& p,
                                     const std::vector<YouTubeItem>& items) {
  std::vector<Song> all = RecogniseEach(ctx, p, items);
  std::erase_if(all, [](const Song& s) { return s.source.empty(); });
  return all;
}

// Runs in three steps: check the descriptions and sort them into tracks and videos, look up each
// group at once, then rebuild one list in the order asked for. One malformed description fails the
// whole call, whereas a track that is not found is just left out.
Result<std::vector<Song>> Service::SongsOf(const Context& ctx, const identity::Principal& p,
                                           const std::vector<SongMeta>& metas) {
  std::vector<id::ID> tracks;
  std::vector<YouTubeItem> videos;
  for (const SongMeta& m : metas) {
    // When both identifiers are given, the track's is used and the video's ignored.
    if (!m.track_id.empty()) {
      Result<id::ID> t = id::Decode("itm", m.track_id);
      if (!t) return Fail(Invalid("track_id: malformed"));
      tracks.push_back(*t);
      continue;
    }
    if (m.video_id.empty()) return Fail(Invalid("track_id or video_id expected"));
    if (!IsVideoID(m.video_id)) return Fail(Invalid("video_id: malformed"));
    if (strings::TrimSpace(m.title).empty() || m.title.size() > 300 || m.artist.size() > 300 || m.album.size() > 300 ||
        m.image.size() > 2000) {
      return Fail(Invalid("a YouTube song needs its title (300 characters at most)"));
    }
    if (!m.image.empty() && !m.image.starts_with("https://")) return Fail(Invalid("image: https address expected"));
    videos.push_back({.kind = "track",
                      .id = m.video_id,
                      .title = std::string(strings::TrimSpace(m.title)),
                      .artist = std::string(strings::TrimSpace(m.artist)),
                      .album = std::string(strings::TrimSpace(m.album)),
                      .seconds = m.duration_ms / 1000,
                      .image = m.image});
  }
  std::unordered_map<id::ID, catalog::RadioTrack> found = TRY(o_.library->RadioTracksByID(ctx, p, tracks));
  std::vector<Song> recognised = RecogniseEach(ctx, p, videos);
  const bool youtube = YouTubeAllowed(p);
  std::vector<Song> out;
  // Two cursors follow the groups while metas is walked again: for track A, video X, track B they
  // read tracks[0], recognised[0], tracks[1]. They must advance even when a song is left out, or
  // later ones would be matched to the wrong entry.
  size_t t = 0, v = 0;
  for (const SongMeta& m : metas) {
    if (!m.track_id.empty()) {
      if (auto it = found.find(tracks[t++]); it != found.end()) out.push_back(SongOfTrack(it->second));
      continue;
    }
    Song& s = recognised[v++];
    // A video that the library holds is returned even to a caller without YouTube access; the
    // others need that access.
    if (s.source == "library" || (youtube && !s.source.empty())) out.push_back(std::move(s));
  }
  // Forbidden is reported just when nothing is left and videos were asked for. In a mixed request
  // the songs that may be played are returned without the rest.
  if (out.empty() && !videos.empty() && !youtube) return Fail(kErrForbidden);
  return out;
}

// --- Start and Add.

Result<View> Service::Start(const Context& ctx, const identity::Principal& p, const ContextRef& ref,
                            std::string_view start, std::optional<bool> shuffle) {
  TRY(CallerCheck(p));
  Result<std::optional<AccountSettings>> got = o_.store->Settings(ctx, p.account_id);
  if (!got) return Fail(got.error());
  const AccountSettings as = got->value_or(AccountSettings{});
  // The caller's choice goes before the saved setting, and an account without saved settings has
  // the defaults.
  const bool shuffled = shuffle.value_or(as.shuffle);
  Resolved r = TRY(Resolve(ctx, p, ref.kind, ref.id, ref.song));
  if (r.songs.empty()) return Fail(kErrNothingToPlay);
  int64_t index = 0;
  if (!start.empty()) {
    // -1 stands for not found. The first song whose track or video identifier matches is taken;
    // without a start, the index stays 0.
    index = -1;
    for (size_t i = 0; i < r.songs.size(); ++i) {
      if (r.songs[i].track_id == start || r.songs[i].video_id == start) {
        index = static_cast<int64_t>(i);
        break;
      }
    }
    if (index < 0) return Fail(Invalid("start: a song of this context expected"));
  }
  Queue q = WithRand([&](Rand& rng) {
    return NewQueue(r.context, r.songs, index, {.autoplay = as.autoplay, .shuffle = shuffled, .repeat = as.repeat},
                    r.seed, rng);
  });
  if (ref.kind == "track" || ref.kind == "radio") {
    if (Item* cur = q.CurrentItem()) cur->reason = Reason{"seed", "Votre choix"};
  }
  // Resolving comes before the lock, so it does not hold up other calls for the same device.
  std::unique_lock hold = Lock(p.account_id, p.device_id);
  std::optional<Stored> old = TRY(o_.store->Queue(ctx, p.account_id, p.device_id));
  // The new queue replaces the old one but carries on from its version, or from 0 when the device
  // had none.
  Stored s{.account = p.account_id, .device = p.device_id, .version = old ? old->version : 0, .queue = std::move(q)};
  // Topping up comes before the save, so the stored queue and the returned view already hold the
  // added songs.
  Fill(ctx, p, s.queue);
  Prepare(s.queue);
  TRY(Save(ctx, s, "started", true));
  return ViewOf(ctx, p, s, kDefaultWindow);
}

// With a queue on the device, the change goes through Write with the expected version. Without
// one, a new queue is made and neither expected nor mode has a bearing on it.
Result<View> Service::Add(const Context& ctx, const identity::Principal& p, int64_t expected, std::string_view mode,
                          const std::vector<SongMeta>& metas) {
  if (mode != "next" && mode != "last") return Fail(Invalid("mode: next or last"));
  if (metas.empty() || metas.size() > kMaxAdded) return Fail(Invalid("tracks: 1 to 50"));
  std::vector<Song> songs = TRY(SongsOf(ctx, p, metas));
  if (songs.empty()) return Fail(kErrNothingToPlay);
  TRY(CallerCheck(p));
  {
    std::unique_lock hold = Lock(p.account_id, p.device_id);
    std::optional<Stored> old = TRY(o_.store->Queue(ctx, p.account_id, p.device_id));
    if (!old) {
      // This queue has no radio, so Fill will not extend it with other songs, and it takes just
      // the autoplay choice from the account's settings.
      Stored s{.account = p.account_id,
               .device = p.device_id,
               .queue = Queue{.context = {.kind = "playlist", .id = "", .title = "À suivre", .radio = false},
                              .settings = {.autoplay = SettingsOrDefaults(ctx, p.account_id).autoplay,
                                           .shuffle = false,
                                           .repeat = "off"},
                              .ended = true}};
      s.queue.AddNextUp(songs, true);
      TRY(Save(ctx, s, "started", true));
      return ViewOf(ctx, p, s, kDefaultWindow);
    }
  }
  return Write(ctx, p, expected, "edited", [&](Stored& s) -> Result<bool> {
    Queue& q = s.queue;
    // Counts what still waits after the current song, so items already played do not use up the
    // limit. With 480 waiting, 20 more are accepted and 21 refused, before anything in the queue
    // has changed.
    size_t next_up = 0;
    for (size_t i = static_cast<size_t>(std::max<int64_t>(q.current + 1, 0)); i < q.items.size(); ++i) {
      if (q.items[i].part == kPartNextUp) next_up++;
    }
    if (next_up + songs.size() > kMaxNextUp) return Fail(Invalid("À suivre: 500 songs at most"));
    q.AddNextUp(songs, mode == "next");
    Prepare(q);
    return true;
  });
}

}  // namespace quillmere::musicplayer
