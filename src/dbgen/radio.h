// Named queries of the music player's radio candidates: tracks of given artists or genres
// drawn at random, tracks by id, tracks carrying given YouTube videos or sort titles, and an
// account's plays of tracks. The candidates keep to the visible albums: ?1 the libraries (a
// JSON list of hex ids), ?2 the age ceiling (99 or more: no limit).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dbgen/music.h"
#include "sqlitedb/conn.h"

namespace quillmere::dbgen {

// A candidate: the track with the file standing for it, then its album's title, the album
// artist's name and key, the album's genres (JSON) and year, and the file's YouTube video id
// ("" when none).
struct RadioRow {
  MusicTrackRow track;
  std::string album_title;
  std::string album_artist;
  std::string artist_key;
  std::string genres;
  std::optional<int64_t> year;
  std::string video;
};

struct RadioTracksParams {
  std::string libs;
  int64_t age_limit = 0;
  std::string artist_keys;  // JSON list of artist keys
  std::string names;        // JSON list of lower-cased artist names
  std::string genres;       // JSON list of lower-cased genres
  int64_t lim = 0;
};
// Present files of tracks whose album artist's key, own artist (trimmed, lower-cased) or one
// of the album's genres (lower-cased) is asked for, in random order.
Result<std::vector<RadioRow>> RadioTracks(const Context& ctx, sqlitedb::DBTX& db, const RadioTracksParams& p);

struct RadioTracksByIDParams {
  std::string libs;
  int64_t age_limit = 0;
  std::string tracks;  // JSON list of hex ids
};
// The live files of the tracks, by track, present files first, then the highest bit rate.
Result<std::vector<RadioRow>> RadioTracksByID(const Context& ctx, sqlitedb::DBTX& db, const RadioTracksByIDParams& p);

struct TracksOfVideosParams {
  std::string libs;
  int64_t age_limit = 0;
  std::string videos;  // JSON list of video ids
};
// Present files whose "youtube" tag is one of the videos.
Result<std::vector<RadioRow>> TracksOfVideos(const Context& ctx, sqlitedb::DBTX& db, const TracksOfVideosParams& p);

struct TracksOfTitlesParams {
  std::string libs;
  int64_t age_limit = 0;
  std::string titles;  // JSON list of sort keys
};
// Present files of tracks whose sort title is one of the keys, by track.
Result<std::vector<RadioRow>> TracksOfTitles(const Context& ctx, sqlitedb::DBTX& db, const TracksOfTitlesParams& p);

struct TrackPlaysParams {
  Bytes account_id;
  int64_t before = 0;  // Unix milliseconds
  int64_t lim = 0;
};
struct TrackPlayRow {
  Bytes track_id;
  std::string artist;
  std::string album_artist;
  int64_t started_at = 0;
  int64_t position_ms = 0;
  bool completed = false;
};
// The account's playback sessions of music tracks started before the time, newest first.
Result<std::vector<TrackPlayRow>> TrackPlays(const Context& ctx, sqlitedb::DBTX& db, const TrackPlaysParams& p);

}  // namespace quillmere::dbgen
