// The music rows written when an audio file is linked (artists, albums and tracks), and the
// music reads of the browsing service.
#include "catalog/music.h"

#include <nlohmann/json.hpp>

#include "catalog/sqlstore/internal.h"
#include "catalog/sqlstore/store.h"
#include "catalog/values.h"
#include "dbgen/music.h"

namespace quillmere::catalog::sqlstore {

// Finds an artist of the library by the key derived from the name, or creates one. Names that give
// the same key share one row, and a row that is found keeps its stored name and MusicBrainz id:
// the ones passed in are used only on insert. The caller's transaction covers both the lookup and
// the insert.
Result<id::ID> Store::MusicArtist(const Context& ctx, sqlitedb::Tx& tx, const id::ID& library, std::string_view name,
                                  std::string_view musicbrainz_id, int64_t now) const {
  std::string key = ArtistKey(name);
  Result<sqlitedb::Bytes> found = dbgen::FindMusicArtist(ctx, tx, {.library_id = IdBytes(library), .match_key = key});
  if (found) return id::FromBytes(*found);
  // Only a missing row leads on to the insert. Any other error must stop here, or a failed read
  // would be taken for an unknown artist.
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

// Works inside the caller's transaction and expects the ids of the album and track to be settled
// already. It finds or makes the album artist, creates or adjusts the album row, then writes the
// track. An album that exists keeps its artist, except in the untagged case below.
Status Store::LinkMusic(const Context& ctx, sqlitedb::Tx& tx, const id::ID& library, const catalog::MusicLink& link,
                        int64_t now, const id::ID& album, const id::ID& track) const {
  id::ID artist = TRY(MusicArtist(ctx, tx, library, link.album_artist, link.mb_artist, now));
  // The album row decides between three paths: none yet, so it is inserted with this file's
  // artist; untagged with a different artist, so it may become a compilation; or anything else, so
  // the row stays as it is. If either the album or the file has a tagged artist, a different name
  // changes nothing.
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
    // Spares a write once the album has already been turned over. If files name A, then B, then C,
    // the second switches the album to the various artist, and the third differs from that artist
    // too but finds the album already there.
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

namespace {

// Copies out of the row and decodes three ids, any of which can fail the conversion. The genres
// are set afterwards from their JSON text.
Result<AlbumRow> ToAlbum(const dbgen::MusicAlbumRow& r) {
  AlbumRow a{.id = TRY(id::FromBytes(r.id)),
             .artist_id = TRY(id::FromBytes(r.artist_id)),
             .library_id = TRY(id::FromBytes(r.library_id)),
             .title = r.title,
             .artist_name = r.artist_name,
             .year = r.year,
             .compilation = r.compilation,
             .added_at = FromUnixMilli(r.added_at)};
  a.genres = GenresOf(r.genres);
  return a;
}

// Keeps the order of the rows, and the first row that fails to convert fails the list.
Result<std::vector<AlbumRow>> ToAlbums(const std::vector<dbgen::MusicAlbumRow>& rows) {
  std::vector<AlbumRow> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(TRY(ToAlbum(r)));
  return out;
}

}  // namespace

// Reads a JSON list of genre names leniently: text that does not parse, or is not a list, gives an
// empty result, and entries that are not strings are skipped. For example, ["Jazz", 3, "Soul"]
// gives Jazz and Soul.
std::vector<std::string> GenresOf(std::string_view json) {
  std::vector<std::string> out;
  // The last argument turns exceptions off, so bad JSON comes back as a discarded value, which the
  // array test below rejects.
  nlohmann::json g = nlohmann::json::parse(json, nullptr, false);
  if (!g.is_array()) return out;
  for (const auto& v : g)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// The stream's own bit rate is preferred, and 0 counts as unknown: a stream rate of 0 with a file
// rate of 900000 gives 900000. The track is available only when its file's presence is exactly
// "present"; other rows are still returned, marked as unavailable.
Result<TrackRow> TrackRowOf(const dbgen::MusicTrackRow& r) {
  return TrackRow{.id = TRY(id::FromBytes(r.id)),
                  .album_id = TRY(id::FromBytes(r.album_id)),
                  .version_id = TRY(id::FromBytes(r.version_id)),
                  .title = r.title,
                  .artist = r.artist,
                  .disc = r.disc,
                  .number = r.number,
                  .duration = std::chrono::milliseconds(r.duration_ms),
                  .codec = r.codec,
                  .bit_depth = r.bit_depth,
                  .sample_rate = r.sample_rate,
                  .channels = r.channels,
                  .bit_rate = r.stream_bit_rate != 0 ? r.stream_bit_rate : r.file_bit_rate,
                  .available = r.presence == "present"};
}

namespace {

// The cover is optional: without one the field stays unset, but a cover id that is there and does
// not decode is an error.
Result<ArtistRow> ToArtist(const dbgen::MusicArtistRow& r) {
  ArtistRow a{.id = TRY(id::FromBytes(r.id)), .name = r.name, .albums = r.albums};
  if (r.cover) a.cover = TRY(id::FromBytes(*r.cover));
  return a;
}

// An empty text becomes null and not a pattern, which lets the filters tell "no text asked for"
// from a search.
std::optional<std::string> Pattern(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return LikeText(text);
}

// Fields the caller left empty go in as null. The same filter feeds both the count and the page,
// so a condition added here applies to both.
dbgen::MusicAlbumFilter AlbumFilter(const MusicQuery& q) {
  return {.libs = LibsArg(q.libs),
          .age_limit = q.age_limit,
          .artist_id = q.artist ? std::optional(IdBytes(*q.artist)) : std::nullopt,
          .genre = q.genre.empty() ? std::nullopt : std::optional(q.genre),
          .pattern = Pattern(q.text)};
}

dbgen::MusicArtistFilter ArtistFilter(const MusicQuery& q) {
  return {.libs = LibsArg(q.libs), .age_limit = q.age_limit, .pattern = Pattern(q.text)};
}

// Turns the database's missing row into the catalog's not-found error and passes every other error
// on unchanged.
quillmere::Error NotFoundOr(const quillmere::Error& err) {
  return Is(err, sqlitedb::kErrNoRows) ? catalog::kErrNotFound : err;
}

}  // namespace

// The total counts every album the filter lets through, regardless of limit and offset. With 45
// matches, a limit of 20 and an offset of 40, the page has 5 rows and the total is 45.
Result<AlbumRows> Store::MusicAlbums(const Context& ctx, const MusicQuery& q) const {
  dbgen::MusicAlbumFilter f = AlbumFilter(q);
  Result<int64_t> total = dbgen::CountMusicAlbums(ctx, db_->Reader(), f);
  if (!total) return Fail(Errorf("music albums: %w", total.error()));
  // The sort name is looked up and never put into the query itself; a name without a known order
  // is answered as a bad request.
  std::optional<std::string_view> order = AlbumOrder(q.sort);
  if (!order) return Fail(catalog::kErrBadRequest);
  // The filter is moved here, so it must not be used after this call; the count above had to come
  // first.
  Result<std::vector<dbgen::MusicAlbumRow>> rows =
      dbgen::ListMusicAlbums(ctx, db_->Reader(), {.f = std::move(f), .lim = q.limit, .off = q.offset}, *order);
  if (!rows) return Fail(Errorf("music albums: %w", rows.error()));
  return AlbumRows{.rows = TRY(ToAlbums(*rows)), .total = *total};
}

Result<AlbumRow> Store::MusicAlbum(const Context& ctx, const id::ID& album) const {
  Result<dbgen::MusicAlbumRow> row = dbgen::MusicAlbumByID(ctx, db_->Reader(), IdBytes(album));
  if (!row) return Fail(NotFoundOr(row.error()));
  return ToAlbum(*row);
}

// Takes only the libraries, the age limit and the row limit from the query; its text, genre,
// artist, sort and offset have no effect here.
Result<std::vector<AlbumRow>> Store::RecentAlbums(const Context& ctx, const id::ID& account,
                                                  const MusicQuery& q) const {
  Result<std::vector<dbgen::MusicAlbumRow>> rows = dbgen::RecentMusicAlbums(
      ctx, db_->Reader(),
      {.libs = LibsArg(q.libs), .age_limit = q.age_limit, .account_id = IdBytes(account), .lim = q.limit});
  if (!rows) return Fail(Errorf("recent albums: %w", rows.error()));
  return ToAlbums(*rows);
}

// Groups the tracks by album, each album's list in the order of the query. An album without tracks
// has no entry in the map, so callers must allow for a missing key.
Result<std::unordered_map<id::ID, std::vector<TrackRow>>> Store::MusicTracks(const Context& ctx,
                                                                            const std::vector<id::ID>& albums) const {
  Result<std::vector<dbgen::MusicTrackRow>> rows = dbgen::MusicTracksOf(ctx, db_->Reader(), LibsArg(albums));
  if (!rows) return Fail(Errorf("music tracks: %w", rows.error()));
  std::unordered_map<id::ID, std::vector<TrackRow>> out;
  // Points at the id of the last track kept, inside the rows, which stay alive and unchanged
  // through the loop. Only neighbouring rows are compared, so the query must deliver all files of
  // a track together: ids A, A, B give A from its first row and then B.
  const sqlitedb::Bytes* previous = nullptr;
  for (const dbgen::MusicTrackRow& r : *rows) {
    // The first file of a track in the query's order stands for it.
    if (previous && *previous == r.id) continue;
    previous = &r.id;
    TrackRow t = TRY(TrackRowOf(r));
    out[t.album_id].push_back(std::move(t));
  }
  return out;
}

// Each hit carries its album's title beside the track, so the caller needs no second lookup.
Result<std::vector<TrackHit>> Store::SearchTracks(const Context& ctx, const MusicQuery& q) const {
  Result<std::vector<dbgen::SearchMusicTracksRow>> rows = dbgen::SearchMusicTracks(
      ctx, db_->Reader(), {.libs = LibsArg(q.libs), .age_limit = q.age_limit, .pattern = LikeText(q.text), .lim = q.limit});
  if (!rows) return Fail(Errorf("search tracks: %w", rows.error()));
  std::vector<TrackHit> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(TrackHit{.track = TRY(TrackRowOf(r.track)), .album_title = r.album_title});
  return out;
}

// Follows the same steps as the album list: the count uses the filter first, then the page query
// takes it over by move.
Result<ArtistRows> Store::MusicArtists(const Context& ctx, const MusicQuery& q) const {
  dbgen::MusicArtistFilter f = ArtistFilter(q);
  Result<int64_t> total = dbgen::CountMusicArtists(ctx, db_->Reader(), f);
  if (!total) return Fail(Errorf("music artists: %w", total.error()));
  Result<std::vector<dbgen::MusicArtistRow>> rows =
      dbgen::ListMusicArtists(ctx, db_->Reader(), {.f = std::move(f), .lim = q.limit, .off = q.offset});
  if (!rows) return Fail(Errorf("music artists: %w", rows.error()));
  ArtistRows out{.total = *total};
  out.rows.reserve(rows->size());
  for (const auto& r : *rows) out.rows.push_back(TRY(ToArtist(r)));
  return out;
}

// Applies the list's filter to one artist, so an artist the query may not see gives the same
// not-found error as one that does not exist.
Result<ArtistRow> Store::MusicArtistVisible(const Context& ctx, const MusicQuery& q, const id::ID& artist) const {
  Result<dbgen::MusicArtistRow> row =
      dbgen::VisibleMusicArtist(ctx, db_->Reader(), {.f = ArtistFilter(q), .artist_id = IdBytes(artist)});
  if (!row) return Fail(NotFoundOr(row.error()));
  return ToArtist(*row);
}

}  // namespace quillmere::catalog::sqlstore
