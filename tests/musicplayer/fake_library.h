// A music catalogue in memory for the player's tests and benchmarks: albums, artists,
// playlists and tracks put in by the test, and the calls counted.
#pragma once

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "musicplayer/musicplayer.h"

namespace quillmere::musicplayer::testing {

class FakeLibrary final : public Library {
 public:
  std::map<id::ID, catalog::AlbumDetail> albums;
  std::map<id::ID, catalog::ArtistDetail> artists;
  std::map<id::ID, catalog::PlaylistDetail> playlists;
  std::unordered_map<id::ID, catalog::RadioTrack> tracks;  // what the account sees
  std::vector<catalog::TrackPlay> plays;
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
                                                       const catalog::RadioQuery&) override {
    return std::vector<catalog::RadioTrack>{};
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

}  // namespace quillmere::musicplayer::testing
