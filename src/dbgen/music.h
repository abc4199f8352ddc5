// Named queries of the music catalogue: the artists of a library, the music rows of albums
// and tracks written when a file is linked.
#pragma once

#include <cstdint>
#include <string>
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

}  // namespace quillmere::dbgen
