#include "dbgen/music.h"

namespace quillmere::dbgen {

using sqlitedb::Rows;

// --- Writes of a link.

constexpr std::string_view kFindMusicArtist = R"sql(-- name: FindMusicArtist :one
SELECT id FROM music_artists WHERE library_id = ? AND match_key = ?)sql";

Result<Bytes> FindMusicArtist(const Context& ctx, sqlitedb::DBTX& db, const FindMusicArtistParams& p) {
  return sqlitedb::QueryOne<Bytes>(ctx, db, kFindMusicArtist, {p.library_id, p.match_key},
                                   [](Rows& rows, Bytes& b) { return rows.Scan(b); });
}

constexpr std::string_view kInsertMusicArtist = R"sql(-- name: InsertMusicArtist :exec
INSERT INTO music_artists (id, library_id, name, sort_name, match_key, musicbrainz_id, created_at)
VALUES (?, ?, ?, ?, ?, ?, ?))sql";

Status InsertMusicArtist(const Context& ctx, sqlitedb::DBTX& db, const InsertMusicArtistParams& p) {
  return sqlitedb::Exec(ctx, db, kInsertMusicArtist,
                        {p.id, p.library_id, p.name, p.sort_name, p.match_key, p.musicbrainz_id, p.created_at});
}

constexpr std::string_view kGetMusicAlbum = R"sql(-- name: GetMusicAlbum :one
SELECT artist_id, artist_tagged FROM music_albums WHERE item_id = ?)sql";

Result<GetMusicAlbumRow> GetMusicAlbum(const Context& ctx, sqlitedb::DBTX& db, const Bytes& item_id) {
  return sqlitedb::QueryOne<GetMusicAlbumRow>(ctx, db, kGetMusicAlbum, {item_id}, [](Rows& rows, GetMusicAlbumRow& r) {
    return rows.Scan(r.artist_id, r.artist_tagged);
  });
}

constexpr std::string_view kInsertMusicAlbum = R"sql(-- name: InsertMusicAlbum :exec
INSERT INTO music_albums (item_id, artist_id, artist_tagged, compilation, musicbrainz_id) VALUES (?, ?, ?, ?, ?))sql";

Status InsertMusicAlbum(const Context& ctx, sqlitedb::DBTX& db, const InsertMusicAlbumParams& p) {
  return sqlitedb::Exec(ctx, db, kInsertMusicAlbum,
                        {p.item_id, p.artist_id, p.artist_tagged, p.compilation, p.musicbrainz_id});
}

constexpr std::string_view kSetAlbumVarious = R"sql(-- name: SetAlbumVarious :exec
UPDATE music_albums SET artist_id = ?, compilation = 1 WHERE item_id = ?)sql";

Status SetAlbumVarious(const Context& ctx, sqlitedb::DBTX& db, const SetAlbumVariousParams& p) {
  return sqlitedb::Exec(ctx, db, kSetAlbumVarious, {p.artist_id, p.item_id});
}

constexpr std::string_view kSetAlbumAllAges = R"sql(-- name: SetAlbumAllAges :exec
UPDATE media_items SET age_min = 0 WHERE id = ? AND age_min IS NULL)sql";

Status SetAlbumAllAges(const Context& ctx, sqlitedb::DBTX& db, const Bytes& item_id) {
  return sqlitedb::Exec(ctx, db, kSetAlbumAllAges, {item_id});
}

constexpr std::string_view kUpsertMusicTrack = R"sql(-- name: UpsertMusicTrack :exec
INSERT INTO music_tracks (item_id, disc, number, artist, musicbrainz_id) VALUES (?, ?, ?, ?, ?)
ON CONFLICT (item_id) DO UPDATE SET disc = excluded.disc, number = excluded.number, artist = excluded.artist,
                                    musicbrainz_id = excluded.musicbrainz_id)sql";

Status UpsertMusicTrack(const Context& ctx, sqlitedb::DBTX& db, const UpsertMusicTrackParams& p) {
  return sqlitedb::Exec(ctx, db, kUpsertMusicTrack, {p.item_id, p.disc, p.number, p.artist, p.musicbrainz_id});
}

}  // namespace quillmere::dbgen
