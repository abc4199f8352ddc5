// The music player's radio candidates: random tracks of given artists or genres, tracks by
// id, the held tracks matching songs known from outside, and the caller's recent plays.
// The reads are a capability of the music store; without it (or without music) every answer
// is empty, never an error.
#include <algorithm>

#include "base/strings.h"
#include "catalog/service.h"

namespace quillmere::catalog {

namespace {

constexpr size_t kMaxNames = 50;
constexpr int64_t kMaxPlays = 5000;

// The first kMaxNames texts that are not blank, trimmed.
std::vector<std::string> Names(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const std::string& s : in) {
    std::string_view t = strings::TrimSpace(s);
    if (t.empty()) continue;
    out.emplace_back(t);
    if (out.size() == kMaxNames) break;
  }
  return out;
}

}  // namespace

const RadioStore* Service::Radio() const {
  if (!music_) return nullptr;
  return dynamic_cast<const RadioStore*>(music_->store.get());
}

Result<std::vector<RadioTrack>> Service::RadioTracks(const Context& ctx, const identity::Principal& p,
                                                     RadioQuery q) const {
  const RadioStore* radio = Radio();
  if (!radio) return std::vector<RadioTrack>{};
  MusicQuery rights = TRY(MusicQueryOf(ctx, p, MusicQuery{}));
  if (rights.libs.empty()) return std::vector<RadioTrack>{};
  q.limit = q.limit <= 0 ? 50 : std::min<int64_t>(q.limit, 200);
  q.artists = Names(q.artists);
  q.genres = Names(q.genres);
  if (q.artists.empty() && q.genres.empty()) return std::vector<RadioTrack>{};
  return radio->RadioTracks(ctx, rights, q);
}

Result<std::unordered_map<id::ID, RadioTrack>> Service::RadioTracksByID(const Context& ctx,
                                                                        const identity::Principal& p,
                                                                        const std::vector<id::ID>& tracks) const {
  const RadioStore* radio = Radio();
  if (!radio) return std::unordered_map<id::ID, RadioTrack>{};
  MusicQuery rights = TRY(PlaylistRights(ctx, p));
  return radio->RadioTracksByID(ctx, rights, tracks);
}

Result<std::unordered_map<size_t, RadioTrack>> Service::TracksOfVideos(const Context& ctx,
                                                                       const identity::Principal& p,
                                                                       const std::vector<SongRef>& songs) const {
  const RadioStore* radio = Radio();
  if (!radio || songs.empty()) return std::unordered_map<size_t, RadioTrack>{};
  MusicQuery rights = TRY(MusicQueryOf(ctx, p, MusicQuery{}));
  if (rights.libs.empty()) return std::unordered_map<size_t, RadioTrack>{};
  return radio->TracksOfVideos(ctx, rights, songs);
}

Result<std::vector<TrackPlay>> Service::TrackPlays(const Context& ctx, const identity::Principal& p, Time before,
                                                   int64_t limit) const {
  const RadioStore* radio = Radio();
  // A linked server acting for its owner has no plays of its own here.
  if (!radio || !p.peer.empty()) return std::vector<TrackPlay>{};
  return radio->TrackPlays(ctx, p.account_id, before, std::clamp<int64_t>(limit, 1, kMaxPlays));
}

std::optional<size_t> BestTitleMatch(const SongRef& song, const std::vector<RadioTrack>& candidates) {
  std::string title = SortKey(song.title);
  if (title.empty()) return std::nullopt;
  std::string artist = ArtistKey(song.artist);
  std::optional<size_t> best;
  int64_t best_diff = INT64_MAX;
  for (size_t i = 0; i < candidates.size(); i++) {
    const RadioTrack& c = candidates[i];
    if (SortKey(c.track.title) != title) continue;
    if (ArtistKey(c.track.artist) != artist && c.artist_key != artist) continue;
    int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(c.track.duration).count();
    int64_t diff = ms > song.ms ? ms - song.ms : song.ms - ms;
    if (ms > 0 && song.ms > 0 && diff > 5000) continue;
    if (diff < best_diff) {
      best = i;
      best_diff = diff;
    }
  }
  return best;
}

}  // namespace quillmere::catalog
