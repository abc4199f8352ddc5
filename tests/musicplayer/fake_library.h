// A music catalogue (and a YouTube part) in memory for the player's tests and benchmarks: albums, artists,
// playlists and tracks put in by the test, and the calls counted.
#pragma once

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/strings.h"
#include "musicplayer/musicplayer.h"

namespace quillmere::musicplayer::testing {

class FakeLibrary final : public Library {
 public:
  std::map<id::ID, catalog::AlbumDetail> albums;
  std::map<id::ID, catalog::ArtistDetail> artists;
  std::map<id::ID, catalog::PlaylistDetail> playlists;
  std::unordered_map<id::ID, catalog::RadioTrack> tracks;  // what the account sees
  std::vector<catalog::TrackPlay> plays;
  // What RadioTracks draws from, in this order: tracks whose album artist's key or own artist
  // (trimmed, lower case) is one of the artists, or whose album has one of the genres.
  std::vector<catalog::RadioTrack> pool;
  std::vector<catalog::RadioQuery> radio_queries;
  std::unordered_map<size_t, catalog::RadioTrack> videos;  // the answer of TracksOfVideos
  bool all_seen = false;  // every track asked for is seen, present
  Error fail_by_id;       // when set, RadioTracksByID fails with it
  int by_id_calls = 0;

  Result<catalog::AlbumDetail> AlbumOf(const Context&, const identity::Principal&, const id::ID& album) override {
    auto it = albums.find(album);
    if (it == albums.end()) return Fail(NotFound());
    return it->second;
  }
  Result<catalog::ArtistDetail> ArtistOf(const Context&, const identity::Principal&, const id::ID& artist) override {
    auto it = artists.find(artist);
    if (it == artists.end()) return Fail(NotFound());
    return it->second;
  }
  Result<catalog::PlaylistDetail> PlaylistOf(const Context&, const identity::Principal&,
                                             const id::ID& playlist) override {
    auto it = playlists.find(playlist);
    if (it == playlists.end()) return Fail(NotFound());
    return it->second;
  }
  Result<std::vector<catalog::RadioTrack>> RadioTracks(const Context&, const identity::Principal&,
                                                       const catalog::RadioQuery& q) override {
    radio_queries.push_back(q);
    auto lower = [](std::string_view s) { return strings::ToLowerUnicode(strings::TrimSpace(s)); };
    std::vector<catalog::RadioTrack> out;
    for (const catalog::RadioTrack& t : pool) {
      bool match = false;
      for (const std::string& a : q.artists) {
        match = match || catalog::ArtistKey(a) == t.artist_key || lower(a) == lower(t.track.artist);
      }
      for (const std::string& g : q.genres) {
        for (const std::string& tg : t.genres) match = match || lower(g) == lower(tg);
      }
      if (match && static_cast<int64_t>(out.size()) < (q.limit > 0 ? q.limit : 50)) out.push_back(t);
    }
    return out;
  }
  Result<std::unordered_map<id::ID, catalog::RadioTrack>> RadioTracksByID(const Context&, const identity::Principal&,
                                                                          const std::vector<id::ID>& ids) override {
    by_id_calls++;
    if (fail_by_id) return Fail(fail_by_id);
    std::unordered_map<id::ID, catalog::RadioTrack> out;
    for (const id::ID& i : ids) {
      if (auto it = tracks.find(i); it != tracks.end()) {
        out[i] = it->second;
      } else if (all_seen) {
        out[i].track = {.id = i, .available = true};
      }
    }
    return out;
  }
  Result<std::vector<catalog::TrackPlay>> TrackPlays(const Context&, const identity::Principal&, Time,
                                                     int64_t) override {
    return plays;
  }
  Result<std::unordered_map<size_t, catalog::RadioTrack>> TracksOfVideos(const Context&, const identity::Principal&,
                                                                         const std::vector<catalog::SongRef>&) override {
    return videos;
  }

  static Error NotFound() { return NewCodedError("catalog.Error", "not_found", 404, "item not found"); }
};

// A YouTube part in memory: its pages, the state of each video, and what it was asked.
class FakeYouTube final : public YouTube {
 public:
  bool allowed = true;
  bool fail = false;  // radios fail
  std::map<std::string, YouTubePage> pages;
  std::map<std::string, std::pair<bool, bool>> states;  // video: (ready, failed)
  YouTubeRadioAnswer radio;
  std::vector<std::string> prepared;
  std::vector<RadioRequest> asked;
  std::vector<std::string> liked;

  bool Allowed(const identity::Principal&) override { return allowed; }
  std::pair<bool, bool> State(std::string_view video) override {
    auto it = states.find(std::string(video));
    return it == states.end() ? std::pair<bool, bool>{false, false} : it->second;
  }
  void Prepare(std::string_view video) override { prepared.push_back(std::string(video)); }
  Result<YouTubePage> Page(const Context&, const identity::Principal&, std::string_view page) override {
    auto it = pages.find(std::string(page));
    if (it == pages.end()) return Fail(Error::New("no page"));
    return it->second;
  }
  Result<YouTubeRadioAnswer> Radio(const Context&, const RadioRequest& req) override {
    asked.push_back(req);
    if (fail) return Fail(Error::New("module down"));
    return radio;
  }
  void Liked(const Context&, const identity::Principal&, std::string_view video) override {
    liked.push_back(std::string(video));
  }
};

}  // namespace quillmere::musicplayer::testing
