// The radio candidates of the music player, read on the pool.
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "catalog/music.h"
#include "catalog/sqlstore/internal.h"
#include "catalog/sqlstore/store.h"
#include "catalog/values.h"
#include "dbgen/radio.h"

namespace quillmere::catalog::sqlstore {

namespace {

// Finds library tracks for the radio by artist and genre, by id, or by the video or title of a
// song, and lists an account's plays. Lists of text go to the queries as one compact JSON array
// each, with invalid UTF-8 replaced instead of throwing, so a damaged name does not end the
// request. The track queries share one row type, and except for the video lookup, which keeps one
// row per video, their rows pass through Unique, which keeps the first row of each track in the
// order the query gave.
std::string JSONStrings(const std::vector<std::string>& list) {
  return nlohmann::json(list).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A track row that cannot be converted fails the call, and through Unique the whole result with
// it.
Result<RadioTrack> ToRadio(const dbgen::RadioRow& r) {
  RadioTrack t{.track = TRY(TrackRowOf(r.track)),
               .album_title = r.album_title,
               .album_artist = r.album_artist,
               .artist_key = r.artist_key,
               .genres = GenresOf(r.genres),
               .year = r.year,
               .video = r.video};
  return t;
}

// The candidates of the rows, each track once (its first row).
Result<std::vector<RadioTrack>> Unique(const std::vector<dbgen::RadioRow>& rows) {
  std::vector<RadioTrack> out;
  std::unordered_set<id::ID> seen;
  for (const auto& r : rows) {
    RadioTrack t = TRY(ToRadio(r));
    // The insert reports false for an id already seen, so the order of the rows decides which one
    // stands for the track.
    if (!seen.insert(t.track.id).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

Result<std::vector<RadioTrack>> Store::RadioTracks(const Context& ctx, const MusicQuery& q,
                                                   const RadioQuery& radio) const {
  // Each artist is sent in two forms, its key and its lower-case name, so keys and names have
  // equal length and the same order.
  std::vector<std::string> keys, names, genres;
  for (const std::string& a : radio.artists) {
    keys.push_back(ArtistKey(a));
    names.push_back(strings::ToLowerUnicode(a));
  }
  // Genres are trimmed as well as lowered, whereas the artist names above are only lowered.
  for (const std::string& g : radio.genres) genres.push_back(strings::ToLowerUnicode(strings::TrimSpace(g)));
  // The query runs even when no artist or genre is given; the lists are then empty JSON arrays.
  Result<std::vector<dbgen::RadioRow>> rows = dbgen::RadioTracks(ctx, db_->Reader(),
                                                                 {.libs = LibsArg(q.libs),
                                                                  .age_limit = q.age_limit,
                                                                  .artist_keys = JSONStrings(keys),
                                                                  .names = JSONStrings(names),
                                                                  .genres = JSONStrings(genres),
                                                                  .lim = radio.limit});
  if (!rows) return Fail(Errorf("radio tracks: %w", rows.error()));
  // The limit was given to the query and repeats are dropped only afterwards, so the result may
  // hold fewer tracks than the limit.
  Result<std::vector<RadioTrack>> out = Unique(*rows);
  if (!out) return Fail(Errorf("radio tracks: %w", out.error()));
  return out;
}

Result<std::unordered_map<id::ID, RadioTrack>> Store::RadioTracksByID(const Context& ctx, const MusicQuery& q,
                                                                      const std::vector<id::ID>& tracks) const {
  std::unordered_map<id::ID, RadioTrack> out;
  // Nothing asked for means nothing to read, so the database is not touched.
  if (tracks.empty()) return out;
  Result<std::vector<dbgen::RadioRow>> rows = dbgen::RadioTracksByID(
      ctx, db_->Reader(), {.libs = LibsArg(q.libs), .age_limit = q.age_limit, .tracks = LibsArg(tracks)});
  if (!rows) return Fail(Errorf("radio tracks by id: %w", rows.error()));
  Result<std::vector<RadioTrack>> unique = Unique(*rows);
  if (!unique) return Fail(Errorf("radio tracks by id: %w", unique.error()));
  for (RadioTrack& t : *unique) {
    // The id is copied out first, so that the key does not depend on the track being moved into
    // the map.
    id::ID track = t.track.id;
    out.emplace(track, std::move(t));
  }
  return out;
}

// The result is keyed by the song's index in the given list. Songs without a match are absent, and
// two equal songs each get their own entry.
Result<std::unordered_map<size_t, RadioTrack>> Store::TracksOfVideos(const Context& ctx, const MusicQuery& q,
                                                                     const std::vector<SongRef>& songs) const {
  std::vector<std::string> videos, titles;
  for (const SongRef& s : songs) {
    if (!s.video.empty()) videos.push_back(s.video);
    // The title is collected even when the song has a video, because no track may hold that video.
    // A title whose key is empty is left out of the search.
    if (std::string key = SortKey(s.title); !key.empty()) titles.push_back(std::move(key));
  }
  std::unordered_map<std::string, RadioTrack> held;
  if (!videos.empty()) {
    Result<std::vector<dbgen::RadioRow>> rows = dbgen::TracksOfVideos(
        ctx, db_->Reader(), {.libs = LibsArg(q.libs), .age_limit = q.age_limit, .videos = JSONStrings(videos)});
    if (!rows) return Fail(Errorf("tracks of videos: %w", rows.error()));
    for (const auto& r : *rows) {
      // The first row of a video wins, and later ones are skipped before the cost of converting
      // them.
      if (held.contains(r.video)) continue;
      Result<RadioTrack> t = ToRadio(r);
      if (!t) return Fail(Errorf("tracks of videos: %w", t.error()));
      held.emplace(r.video, std::move(*t));
    }
  }
  // One pool for all songs; the choice for each song is made below.
  std::vector<RadioTrack> candidates;
  if (!titles.empty()) {
    Result<std::vector<dbgen::RadioRow>> rows = dbgen::TracksOfTitles(
        ctx, db_->Reader(), {.libs = LibsArg(q.libs), .age_limit = q.age_limit, .titles = JSONStrings(titles)});
    if (!rows) return Fail(Errorf("tracks of titles: %w", rows.error()));
    Result<std::vector<RadioTrack>> unique = Unique(*rows);
    if (!unique) return Fail(Errorf("tracks of titles: %w", unique.error()));
    candidates = std::move(*unique);
  }
  std::unordered_map<size_t, RadioTrack> out;
  for (size_t k = 0; k < songs.size(); k++) {
    // A video match beats any title match. The check for an empty video keeps a song without one
    // on the title path whatever the lookup returned.
    if (auto it = held.find(songs[k].video); !songs[k].video.empty() && it != held.end()) {
      // Copied and not moved, since another song may name the same video. The same holds for the
      // candidates below.
      out.emplace(k, it->second);
      continue;
    }
    // No good title leaves the index out of the result. For songs 0, 1 and 2 with only 1
    // unmatched, the map holds 0 and 2.
    if (std::optional<size_t> best = BestTitleMatch(songs[k], candidates)) out.emplace(k, candidates[*best]);
  }
  return out;
}

// Each row is one play, so a track played three times may appear three times; repeats are not
// removed here.
Result<std::vector<TrackPlay>> Store::TrackPlays(const Context& ctx, const id::ID& account, Time before,
                                                 int64_t limit) const {
  Result<std::vector<dbgen::TrackPlayRow>> rows = dbgen::TrackPlays(
      ctx, db_->Reader(), {.account_id = IdBytes(account), .before = UnixMilli(before), .lim = limit});
  if (!rows) return Fail(Errorf("track plays: %w", rows.error()));
  std::vector<TrackPlay> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    // The time is the start of the play, and the played length is taken from its stored position.
    out.push_back(TrackPlay{.track_id = TRY(id::FromBytes(r.track_id)),
                            .artist = r.artist,
                            .album_artist = r.album_artist,
                            .at = FromUnixMilli(r.started_at),
                            .played_ms = r.position_ms,
                            .completed = r.completed});
  }
  return out;
}

}  // namespace quillmere::catalog::sqlstore
