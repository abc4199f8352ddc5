// The music rows written when an audio file is linked: artists, albums and tracks.
#include "catalog/music.h"

#include "catalog/sqlstore/internal.h"
#include "catalog/sqlstore/store.h"
#include "catalog/values.h"
#include "dbgen/music.h"

namespace quillmere::catalog::sqlstore {

Result<id::ID> Store::MusicArtist(const Context& ctx, sqlitedb::Tx& tx, const id::ID& library, std::string_view name,
                                  std::string_view musicbrainz_id, int64_t now) const {
  std::string key = ArtistKey(name);
  Result<sqlitedb::Bytes> found = dbgen::FindMusicArtist(ctx, tx, {.library_id = IdBytes(library), .match_key = key});
  if (found) return id::FromBytes(*found);
  if (!Is(found.error(), sqlitedb::kErrNoRows)) return Fail(found.error());
  id::ID artist = id::New();
  TRY(dbgen::InsertMusicArtist(ctx, tx,
                               {.id = IdBytes(artist),
                                .library_id = IdBytes(library),
                                .name = std::string(name),
                                .sort_name = SortKey(name),
                                .match_key = std::move(key),
                                .musicbrainz_id = std::string(musicbrainz_id),
                                .created_at = now}));
  return artist;
}

Status Store::LinkMusic(const Context& ctx, sqlitedb::Tx& tx, const id::ID& library, const catalog::MusicLink& link,
                        int64_t now, const id::ID& album, const id::ID& track) const {
  id::ID artist = TRY(MusicArtist(ctx, tx, library, link.album_artist, link.mb_artist, now));
  Result<dbgen::GetMusicAlbumRow> row = dbgen::GetMusicAlbum(ctx, tx, IdBytes(album));
  if (!row) {
    if (!Is(row.error(), sqlitedb::kErrNoRows)) return Fail(row.error());
    TRY(dbgen::InsertMusicAlbum(ctx, tx,
                                {.item_id = IdBytes(album),
                                 .artist_id = IdBytes(artist),
                                 .artist_tagged = link.artist_tagged,
                                 .compilation = link.compilation,
                                 .musicbrainz_id = link.mb_album}));
  } else if (!row->artist_tagged && !link.artist_tagged && row->artist_id != IdBytes(artist)) {
    // A folder album whose files name a second artist is a compilation.
    id::ID various = TRY(MusicArtist(ctx, tx, library, kVariousArtists, "", now));
    if (row->artist_id != IdBytes(various))
      TRY(dbgen::SetAlbumVarious(ctx, tx, {.artist_id = IdBytes(various), .item_id = IdBytes(album)}));
  }
  // Music is never hidden by an age limit.
  TRY(dbgen::SetAlbumAllAges(ctx, tx, IdBytes(album)));
  return dbgen::UpsertMusicTrack(ctx, tx,
                                 {.item_id = IdBytes(track),
                                  .disc = link.disc,
                                  .number = link.number,
                                  .artist = link.artist,
                                  .musicbrainz_id = link.mb_track});
}

}  // namespace quillmere::catalog::sqlstore
