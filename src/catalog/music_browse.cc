// The music screens of the apps: pages of albums and artists, the albums played last, one
// album with its tracks, one artist with its albums, and the music search, always within
// the caller's libraries and age ceiling.
#include <charconv>

#include "catalog/naming/naming.h"
#include "catalog/service.h"

namespace quillmere::catalog {

namespace {

// The largest page a caller can ask for. ArtistOf uses it directly and so requests at most 200
// albums of an artist.
constexpr int64_t kMaxLimit = 200;

// Zero or a negative limit means no size was given: with a fallback of 60, 0 gives 60, 25 stays 25
// and 500 becomes 200.
int64_t Clamp(int64_t limit, int64_t fallback) {
  if (limit <= 0) return fallback;
  return std::min(limit, kMaxLimit);
}

bool ValidSort(std::string_view sort) {
  return sort.empty() || sort == "recent" || sort == "title" || sort == "artist" || sort == "year";
}

// The cursor of the page after rows that start at offset; "" at the end.
std::string NextCursor(int64_t offset, size_t rows, int64_t total) {
  // Counts the rows really returned, not the limit. With a total of 130, offset 60 and 60 rows
  // give "120"; offset 120 and 10 rows reach 130, so the cursor is empty.
  int64_t next = offset + static_cast<int64_t>(rows);
  return next < total ? std::to_string(next) : "";
}

}  // namespace

Result<int64_t> ParseOffset(std::string_view cursor) {
  if (cursor.empty()) return int64_t{0};
  std::string_view digits = cursor;
  // std::from_chars takes no leading plus, so one is dropped here. "+-0" keeps its plus and fails,
  // where "-0" would parse as zero.
  if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-') digits.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // ec covers missing digits and overflow, end catches a tail such as "12x", and the last test
  // refuses negatives.
  if (ec != std::errc() || end != digits.data() + digits.size() || n < 0) return Fail(kErrBadRequest);
  return n;
}

void Service::EnableMusic(MusicOptions o) { music_ = std::make_shared<const MusicOptions>(std::move(o)); }

// Sets the access limits of a query. libs and age_limit are overwritten whatever the caller put
// there, so this must run before the query reaches the store.
Result<MusicQuery> Service::MusicQueryOf(const Context& ctx, const identity::Principal& p, MusicQuery q) const {
  if (!music_) return Fail(kErrNotFound);
  std::vector<id::ID> visible = TRY(visible_(ctx, p));
  if (q.library) {
    // The caller's own private library counts when asked for by name.
    q.libs.clear();
    // A library outside the visible ones leaves libs empty and is no error at this point.
    if (std::find(visible.begin(), visible.end(), *q.library) != visible.end()) q.libs.push_back(*q.library);
  } else {
    q.libs = WithoutOwn(ctx, std::move(visible), p);
  }
  // A stored text the catalogue does not know is the strictest ceiling, never "no limit".
  q.age_limit = static_cast<int>(AgeLimitValue(p.policy.age_limit));
  return q;
}

// Loads the tracks of all the rows in one store call, then joins them by id. The loop follows
// rows, not the unordered map, so the store's order survives.
Result<std::vector<AlbumSummary>> Service::AlbumSummaries(const Context& ctx,
                                                          const std::vector<AlbumRow>& rows) const {
  std::vector<AlbumSummary> out;
  if (rows.empty()) return out;
  std::vector<id::ID> ids;
  ids.reserve(rows.size());
  for (const AlbumRow& r : rows) ids.push_back(r.id);
  std::unordered_map<id::ID, std::vector<TrackRow>> tracks = TRY(music_->store->MusicTracks(ctx, ids));
  // An album missing from the map still gets a summary, built from no tracks, so the list stays as
  // long as the rows. The shared empty vector avoids copying track lists.
  static const std::vector<TrackRow> kNone;
  out.reserve(rows.size());
  for (const AlbumRow& r : rows) {
    auto it = tracks.find(r.id);
    out.push_back(AlbumSummaryOf(it == tracks.end() ? kNone : it->second, r));
  }
  return out;
}

Result<AlbumPage> Service::Albums(const Context& ctx, const identity::Principal& p, MusicQuery q,
                                  std::string_view cursor) const {
  q = TRY(MusicQueryOf(ctx, p, std::move(q)));
  if (!ValidSort(q.sort)) return Fail(kErrBadRequest);
  q.offset = TRY(ParseOffset(cursor));
  q.limit = Clamp(q.limit, 60);
  AlbumRows rows = TRY(music_->store->MusicAlbums(ctx, q));
  AlbumPage page{.items = TRY(AlbumSummaries(ctx, rows.rows)), .total = rows.total};
  page.next_cursor = NextCursor(q.offset, rows.rows.size(), rows.total);
  return page;
}

Result<ArtistPage> Service::Artists(const Context& ctx, const identity::Principal& p, MusicQuery q,
                                    std::string_view cursor) const {
  q = TRY(MusicQueryOf(ctx, p, std::move(q)));
  q.offset = TRY(ParseOffset(cursor));
  q.limit = Clamp(q.limit, 60);
  ArtistRows rows = TRY(music_->store->MusicArtists(ctx, q));
  ArtistPage page{.total = rows.total};
  for (const ArtistRow& a : rows.rows) page.items.push_back(ArtistViewOf(a));
  page.next_cursor = NextCursor(q.offset, rows.rows.size(), rows.total);
  return page;
}

Result<std::vector<AlbumSummary>> Service::RecentlyPlayed(const Context& ctx, const identity::Principal& p,
                                                          int64_t limit) const {
  MusicQuery q = TRY(MusicQueryOf(ctx, p, MusicQuery{.limit = Clamp(limit, 20)}));
  std::vector<AlbumRow> rows = TRY(music_->store->RecentAlbums(ctx, p.account_id, q));
  return AlbumSummaries(ctx, rows);
}

// AlbumOf and AlbumCover must call this first: it makes sure music_ is set before they use it, and
// their own store calls take no principal. An item of another kind is answered with not found.
Status Service::VisibleAlbum(const Context& ctx, const identity::Principal& p, const id::ID& album) const {
  if (!music_) return Fail(kErrNotFound);
  Rooted r = TRY(VisibleRoot(ctx, p, album));
  if (r.item.kind != Kind::kAlbum) return Fail(kErrNotFound);
  return Ok();
}

Result<AlbumDetail> Service::AlbumOf(const Context& ctx, const identity::Principal& p, const id::ID& album) const {
  TRY(VisibleAlbum(ctx, p, album));
  AlbumRow row = TRY(music_->store->MusicAlbum(ctx, album));
  std::unordered_map<id::ID, std::vector<TrackRow>> tracks = TRY(music_->store->MusicTracks(ctx, {album}));
  auto it = tracks.find(album);
  // Unlike in the lists, an album without tracks is not found here.
  if (it == tracks.end() || it->second.empty()) return Fail(kErrNotFound);
  AlbumDetail d{.album = AlbumSummaryOf(it->second, row)};
  d.tracks.reserve(it->second.size());
  for (const TrackRow& t : it->second) d.tracks.push_back(TrackViewOf(t));
  return d;
}

Result<ArtistDetail> Service::ArtistOf(const Context& ctx, const identity::Principal& p, const id::ID& artist) const {
  MusicQuery q = TRY(MusicQueryOf(ctx, p, MusicQuery{}));
  ArtistRow row = TRY(music_->store->MusicArtistVisible(ctx, q, artist));
  // The artist is added to the query that already holds the caller's libraries and age ceiling, so
  // the albums obey the same limits as the artist lookup.
  q.artist = artist;
  q.sort = "year";
  q.limit = kMaxLimit;
  q.offset = 0;
  AlbumRows albums = TRY(music_->store->MusicAlbums(ctx, q));
  return ArtistDetail{.artist = ArtistViewOf(row), .albums = TRY(AlbumSummaries(ctx, albums.rows))};
}

Result<MusicSearch> Service::SearchMusic(const Context& ctx, const identity::Principal& p, std::string_view text,
                                         int64_t limit) const {
  MusicQuery q = TRY(MusicQueryOf(ctx, p, MusicQuery{.limit = Clamp(limit, 20)}));
  MusicSearch out;
  q.text = naming::Key(text);
  // Text whose key comes out empty gives an empty result with no search in the store.
  if (q.text.empty()) return out;
  ArtistRows artists = TRY(music_->store->MusicArtists(ctx, q));
  for (const ArtistRow& a : artists.rows) out.artists.push_back(ArtistViewOf(a));
  // Set after the artist call, so only albums and tracks are asked for with this sort. The limit
  // goes to each of the three searches: 20 asks for 20 artists, 20 albums and 20 tracks.
  q.sort = "title";
  AlbumRows albums = TRY(music_->store->MusicAlbums(ctx, q));
  out.albums = TRY(AlbumSummaries(ctx, albums.rows));
  std::vector<TrackHit> hits = TRY(music_->store->SearchTracks(ctx, q));
  for (const TrackHit& h : hits) {
    out.tracks.push_back(TrackResult{
        .track = TrackViewOf(h.track), .album_title = h.album_title, .cover_url = CoverURL(h.track.album_id)});
  }
  return out;
}

}  // namespace quillmere::catalog
