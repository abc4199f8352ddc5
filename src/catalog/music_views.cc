// The music records as the apps see them, and the conversions from the store's rows.
#include <algorithm>
#include <array>
#include <chrono>

#include "catalog/music.h"

namespace quillmere::catalog {

namespace {

// The cast cuts toward zero: 1.9999 s becomes 1999 ms.
int64_t Millis(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// Names are compared as they stand, in lower case. The two prefixes cover whole codec families, so
// "pcm_s16le" counts without being listed.
bool Lossless(std::string_view codec) {
  static constexpr std::array<std::string_view, 7> kLossless = {"ape",  "mlp",    "tta",    "alac",
                                                                "flac", "truehd", "wavpack"};
  return std::find(kLossless.begin(), kLossless.end(), codec) != kLossless.end() || codec.starts_with("pcm_") ||
         codec.starts_with("dsd_");
}

// Only the exact name music identification gives compilations marks an artist as various.
bool Various(std::string_view name) { return name == kVariousArtists; }

// Starting from an explicit array makes an empty list come out as [] and not as null.
nlohmann::ordered_json List(const auto& items) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& it : items) out.push_back(it.ToJSON());
  return out;
}

// Puts the fields of inner at the level of out, after what out holds already.
void Inline(nlohmann::ordered_json& out, const nlohmann::ordered_json& inner) {
  // A key that both objects hold takes the value of inner.
  for (const auto& [k, v] : inner.items()) out[k] = v;
}

}  // namespace

// Built from the id alone, so a URL says nothing about whether the album has a picture.
std::string CoverURL(const id::ID& album) { return "/api/v1/music/albums/" + id::Encode("itm", album) + "/cover"; }

// A zero number stands for unknown and its key is left out; the two flags are written in either
// case.
nlohmann::ordered_json AudioFormat::ToJSON() const {
  nlohmann::ordered_json j{{"codec", codec}};
  if (bit_depth != 0) j["bit_depth"] = bit_depth;
  if (sample_rate != 0) j["sample_rate"] = sample_rate;
  if (channels != 0) j["channels"] = channels;
  if (bit_rate != 0) j["bit_rate"] = bit_rate;
  j["lossless"] = lossless;
  j["hi_res"] = hi_res;
  return j;
}

nlohmann::ordered_json TrackView::ToJSON() const {
  nlohmann::ordered_json j{{"id", id},       {"album_id", album_id}, {"title", title},
                           {"artist", artist}, {"disc", disc},       {"number", number},
                           {"duration_ms", duration_ms}};
  if (format) j["format"] = format->ToJSON();
  j["available"] = available;
  return j;
}

nlohmann::ordered_json ArtistRef::ToJSON() const {
  nlohmann::ordered_json j{{"id", id}, {"name", name}};
  // The key is present just when true, so a reader must take its absence as false.
  if (various) j["various"] = true;
  return j;
}

nlohmann::ordered_json AlbumSummary::ToJSON() const {
  nlohmann::ordered_json j{{"id", id}, {"title", title}, {"artist", artist.ToJSON()}};
  if (year) j["year"] = *year;
  j["genres"] = genres.empty() ? nlohmann::ordered_json::array() : nlohmann::ordered_json(genres);
  j["compilation"] = compilation;
  j["track_count"] = track_count;
  j["duration_ms"] = duration_ms;
  if (format) j["format"] = format->ToJSON();
  j["cover_url"] = cover_url;
  j["added_at"] = FormatRFC3339(added_at);
  return j;
}

nlohmann::ordered_json ArtistView::ToJSON() const {
  nlohmann::ordered_json j{{"id", id}, {"name", name}};
  if (various) j["various"] = true;
  j["album_count"] = album_count;
  if (!cover_url.empty()) j["cover_url"] = cover_url;
  return j;
}

nlohmann::ordered_json AlbumDetail::ToJSON() const {
  // The album's own fields stay at the top level, with the tracks added beside them and not in a
  // nested object.
  nlohmann::ordered_json j = album.ToJSON();
  j["tracks"] = List(tracks);
  return j;
}

nlohmann::ordered_json ArtistDetail::ToJSON() const {
  nlohmann::ordered_json j = artist.ToJSON();
  j["albums"] = List(albums);
  return j;
}

nlohmann::ordered_json AlbumPage::ToJSON() const {
  nlohmann::ordered_json j{{"items", List(items)}};
  // An empty cursor leaves the key out, which tells the reader there is no next page to ask for.
  if (!next_cursor.empty()) j["next_cursor"] = next_cursor;
  j["total"] = total;
  return j;
}

nlohmann::ordered_json ArtistPage::ToJSON() const {
  nlohmann::ordered_json j{{"items", List(items)}};
  if (!next_cursor.empty()) j["next_cursor"] = next_cursor;
  j["total"] = total;
  return j;
}

nlohmann::ordered_json TrackResult::ToJSON() const {
  // j starts as null and becomes an object when Inline sets its first key. The track's fields
  // therefore come before the two album fields.
  nlohmann::ordered_json j;
  Inline(j, track.ToJSON());
  j["album_title"] = album_title;
  j["cover_url"] = cover_url;
  return j;
}

nlohmann::ordered_json MusicSearch::ToJSON() const {
  // A braced list of pairs that each start with a string becomes a JSON object, not an array.
  return {{"artists", List(artists)}, {"albums", List(albums)}, {"tracks", List(tracks)}};
}

AudioFormat AudioFormatOf(const TrackRow& t) {
  AudioFormat f{.codec = t.codec,
                .bit_depth = t.bit_depth,
                .sample_rate = t.sample_rate,
                .channels = t.channels,
                .bit_rate = t.bit_rate,
                .lossless = Lossless(t.codec)};
  // Needs f.lossless, so it follows the initialiser. A lossless 24-bit track at 44100 Hz is
  // hi-res, a 16-bit one at 48000 Hz is not, and a lossy one is not at any rate.
  f.hi_res = f.lossless && (t.bit_depth > 16 || t.sample_rate > 48000);
  return f;
}

TrackView TrackViewOf(const TrackRow& t) {
  TrackView v{.id = id::Encode("itm", t.id),
              .album_id = id::Encode("itm", t.album_id),
              .title = t.title,
              .artist = t.artist,
              .disc = t.disc,
              .number = t.number,
              .duration_ms = Millis(t.duration),
              .available = t.available};
  // A row without a codec has no format at all, and ToJSON then leaves the key out.
  if (!t.codec.empty()) v.format = AudioFormatOf(t);
  return v;
}

// The count, length and format come from the rows passed in, so the caller must pass all the
// tracks it wants counted. With no rows the format stays unset.
AlbumSummary AlbumSummaryOf(const std::vector<TrackRow>& tracks, const AlbumRow& album) {
  AlbumSummary s{.id = id::Encode("itm", album.id),
                 .title = album.title,
                 .artist = {.id = id::Encode(kArtistPrefix, album.artist_id),
                            .name = album.artist_name,
                            .various = Various(album.artist_name)},
                 .year = album.year,
                 .genres = album.genres,
                 .compilation = album.compilation,
                 .track_count = static_cast<int64_t>(tracks.size()),
                 .cover_url = CoverURL(album.id),
                 .added_at = album.added_at};
  for (const TrackRow& t : tracks) {
    // Each track is cut to milliseconds before adding, so the total equals the sum of the lengths
    // the track views show: two tracks of 1.9999 s give 3998, not 3999.
    s.duration_ms += Millis(t.duration);
    // The first row with a codec speaks for the album: codecs "", "flac", "mp3" give the flac
    // format. Row order therefore matters.
    if (!s.format && !t.codec.empty()) s.format = AudioFormatOf(t);
  }
  return s;
}

ArtistView ArtistViewOf(const ArtistRow& a) {
  ArtistView v{.id = id::Encode(kArtistPrefix, a.id), .name = a.name, .various = Various(a.name), .album_count = a.albums};
  // The row's cover is the id of an album, whose picture stands in for the artist's. Without one
  // the URL stays empty and is not written.
  if (a.cover) v.cover_url = CoverURL(*a.cover);
  return v;
}

}  // namespace quillmere::catalog
