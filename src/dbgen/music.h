// Named queries of the music catalogue: the artists of a library, the music rows of albums
// and tracks written when a file is linked, and the music reads (albums, artists, tracks,
// recently played albums).
//
// The visible-album condition of the reads: an album item at the top, in one of the
// libraries ?1 (a JSON list of hex ids), under the age ceiling ?2 (99 or more: no limit;
// unknown age hidden below it), with a live file under it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sqlitedb/conn.h"

namespace quillmere::dbgen {

using sqlitedb::Bytes;

// --- Writes of a link (inside the link's transaction).

struct FindMusicArtistParams {
  Bytes library_id;
  std::string match_key;
};
// The id of the library's artist with that key.
Result<Bytes> FindMusicArtist(const Context& ctx, sqlitedb::DBTX& db, const FindMusicArtistParams& p);

struct InsertMusicArtistParams {
  Bytes id;
  Bytes library_id;
  std::string name;
  std::string sort_name;
  std::string match_key;
  std::string musicbrainz_id;
  int64_t created_at = 0;
};
Status InsertMusicArtist(const Context& ctx, sqlitedb::DBTX& db, const InsertMusicArtistParams& p);

struct GetMusicAlbumRow {
  Bytes artist_id;
  bool artist_tagged = false;
};
// An album item's music row.
Result<GetMusicAlbumRow> GetMusicAlbum(const Context& ctx, sqlitedb::DBTX& db, const Bytes& item_id);

struct InsertMusicAlbumParams {
  Bytes item_id;
  Bytes artist_id;
  bool artist_tagged = false;
  bool compilation = false;
  std::string musicbrainz_id;
};
Status InsertMusicAlbum(const Context& ctx, sqlitedb::DBTX& db, const InsertMusicAlbumParams& p);

struct SetAlbumVariousParams {
  Bytes artist_id;
  Bytes item_id;
};
// Files a folder album whose tracks name different artists under the various artists.
Status SetAlbumVarious(const Context& ctx, sqlitedb::DBTX& db, const SetAlbumVariousParams& p);

// Gives an album item the minimum age 0 when it has none.
Status SetAlbumAllAges(const Context& ctx, sqlitedb::DBTX& db, const Bytes& item_id);

struct UpsertMusicTrackParams {
  Bytes item_id;
  int64_t disc = 1;
  int64_t number = 0;
  std::string artist;
  std::string musicbrainz_id;
};
// A track's music row, created or replaced.
Status UpsertMusicTrack(const Context& ctx, sqlitedb::DBTX& db, const UpsertMusicTrackParams& p);

// --- Reads (on the read-only pool).

// An album as the reads give it: item, library, title, year, genres (JSON), added time,
// artist, artist name, compilation.
struct MusicAlbumRow {
  Bytes id;
  Bytes library_id;
  std::string title;
  std::optional<int64_t> year;
  std::string genres;
  int64_t added_at = 0;
  Bytes artist_id;
  std::string artist_name;
  bool compilation = false;
};
Status ScanMusicAlbum(sqlitedb::Rows& rows, MusicAlbumRow& r);

// The filters of the album reads.
struct MusicAlbumFilter {
  std::string libs;  // JSON list of hex ids
  int64_t age_limit = 0;
  std::optional<Bytes> artist_id;
  std::optional<std::string> genre;    // compared in lower case
  std::optional<std::string> pattern;  // a LIKE pattern on the sort title, escaped with '\'
};
Result<int64_t> CountMusicAlbums(const Context& ctx, sqlitedb::DBTX& db, const MusicAlbumFilter& p);

struct ListMusicAlbumsParams {
  MusicAlbumFilter f;
  int64_t lim = 0;
  int64_t off = 0;
};
// The visible albums in the order given, one of the fixed ORDER BY clauses of the album
// sorts (never a client's text): the statement is the constant head, that clause and the
// constant tail.
Result<std::vector<MusicAlbumRow>> ListMusicAlbums(const Context& ctx, sqlitedb::DBTX& db,
                                                   const ListMusicAlbumsParams& p, std::string_view order);

// An album row of any visibility.
Result<MusicAlbumRow> MusicAlbumByID(const Context& ctx, sqlitedb::DBTX& db, const Bytes& id);

struct RecentMusicAlbumsParams {
  std::string libs;
  int64_t age_limit = 0;
  Bytes account_id;
  int64_t lim = 0;
};
// The visible albums whose tracks the account has progress on, latest first, then by id.
Result<std::vector<MusicAlbumRow>> RecentMusicAlbums(const Context& ctx, sqlitedb::DBTX& db,
                                                     const RecentMusicAlbumsParams& p);

// A track with the file standing for it: track, album, version, title, artist, disc,
// number, duration, the file's bit rate and presence, then its first audio stream's codec,
// bit depth, sample rate, channels and bit rate (0 and "" when unknown).
struct MusicTrackRow {
  Bytes id;
  Bytes album_id;
  Bytes version_id;
  std::string title;
  std::string artist;
  int64_t disc = 0;
  int64_t number = 0;
  int64_t duration_ms = 0;
  int64_t file_bit_rate = 0;
  std::string presence;
  std::string codec;
  int64_t bit_depth = 0;
  int64_t sample_rate = 0;
  int64_t channels = 0;
  int64_t stream_bit_rate = 0;
};
Status ScanMusicTrack(sqlitedb::Rows& rows, MusicTrackRow& r);

// Every live file of the albums' tracks (?1: JSON list of hex album ids), by album, disc,
// numbered before unnumbered, number, sort title, track; a track's present files first,
// then the highest bit rate.
Result<std::vector<MusicTrackRow>> MusicTracksOf(const Context& ctx, sqlitedb::DBTX& db, const std::string& albums);

struct SearchMusicTracksParams {
  std::string libs;
  int64_t age_limit = 0;
  std::string pattern;
  int64_t lim = 0;
};
struct SearchMusicTracksRow {
  MusicTrackRow track;
  std::string album_title;
};
// A track and its album's title (the 15 track columns, then the title).
Status ScanMusicTrackHit(sqlitedb::Rows& rows, SearchMusicTracksRow& r);
// One row per track of a visible album (no file condition on the album) with a live file,
// whose sort title matches; by sort title then id.
Result<std::vector<SearchMusicTracksRow>> SearchMusicTracks(const Context& ctx, sqlitedb::DBTX& db,
                                                            const SearchMusicTracksParams& p);

// An artist of the reads: id, name, albums counted, cover album (none without any).
struct MusicArtistRow {
  Bytes id;
  std::string name;
  int64_t albums = 0;
  std::optional<Bytes> cover;
};

struct MusicArtistFilter {
  std::string libs;
  int64_t age_limit = 0;
  std::optional<std::string> pattern;  // on the sort name
};
Result<int64_t> CountMusicArtists(const Context& ctx, sqlitedb::DBTX& db, const MusicArtistFilter& p);

struct ListMusicArtistsParams {
  MusicArtistFilter f;
  int64_t lim = 0;
  int64_t off = 0;
};
// The artists of the visible albums by sort name then id, each with its visible albums and
// its cover album: of all its albums, one of the latest year (dated before undated).
Result<std::vector<MusicArtistRow>> ListMusicArtists(const Context& ctx, sqlitedb::DBTX& db,
                                                     const ListMusicArtistsParams& p);

struct VisibleMusicArtistParams {
  MusicArtistFilter f;
  Bytes artist_id;
};
Result<MusicArtistRow> VisibleMusicArtist(const Context& ctx, sqlitedb::DBTX& db, const VisibleMusicArtistParams& p);

}  // namespace quillmere::dbgen
