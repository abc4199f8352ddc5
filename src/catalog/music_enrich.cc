// Album enrichment: asking a music source (MusicBrainz, or a module serving music) about the
// albums of a library once, for the year their tags do not give and a cover when they have
// no picture of their own. What the files say always wins. And the online music videos the
// household already holds.
#include "base/http/http.h"
#include "base/path.h"
#include "catalog/service.h"

namespace quillmere::catalog {

namespace {

// EnrichMusic keeps asking for batches until it gets an empty one, so this sizes one request and
// does not cap a pass.
constexpr int64_t kBatch = 200;
constexpr Duration kRetryAfter = hours(24 * 30);
// The test is a strict "less than", so a release scoring exactly 90 still qualifies.
constexpr int kMinScore = 90;

Time TruncMillis(Time t) { return FromUnixMilli(UnixMilli(t)); }

}  // namespace

// Reads just the first four characters: "1997-05-21" gives 1997. A shorter text, a non-digit among
// the four or a year below 1000 gives 0, which callers take as no year.
int YearOfDate(std::string_view date) {
  if (date.size() < 4) return 0;
  int year = 0;
  for (char c : date.substr(0, 4)) {
    if (c < '0' || c > '9') return 0;
    year = year * 10 + (c - '0');
  }
  return year >= 1000 ? year : 0;
}

// A release must match title and artist by key. Among those, an equal track count wins first, then
// the earliest date. For 10 wanted tracks, a 10-track release of 1995 beats a 12-track one of
// 1990, and a 10-track one of 1992 then beats that.
std::optional<metadata::MusicRelease> BestRelease(const std::vector<metadata::MusicRelease>& releases,
                                                  const EnrichRef& ref) {
  const std::string title = ArtistKey(ref.title), artist = ArtistKey(ref.artist);
  std::optional<metadata::MusicRelease> kept;
  for (const metadata::MusicRelease& r : releases) {
    if (r.score < kMinScore || ArtistKey(r.title) != title || ArtistKey(r.artist) != artist) continue;
    if (!kept) {
      kept = r;
      continue;
    }
    // Dates compare as text, which orders year-first dates by time. A dated release replaces an
    // undated one of equal fit, not the other way round.
    bool fits = r.tracks == ref.tracks, kept_fits = kept->tracks == ref.tracks;
    if (fits && !kept_fits) {
      kept = r;
    } else if (fits == kept_fits && !r.date.empty() && (kept->date.empty() || kept->date > r.date)) {
      kept = r;
    }
  }
  return kept;
}

// The loop ends when the store has no album left for the cutoff, so it depends on EnrichAlbum
// recording each album it finishes. On an error, out still carries the number handled before it.
Service::EnrichOutcome Service::EnrichMusic(const Context& ctx, const metadata::MusicSource& source,
                                            const id::ID& library) const {
  EnrichOutcome out;
  if (!music_) {
    out.error = kErrNotFound;
    return out;
  }
  for (;;) {
    Time now = TruncMillis(music_->now ? music_->now() : Now());
    Result<std::vector<EnrichRef>> refs = music_->store->AlbumsToEnrich(ctx, library, now - kRetryAfter, kBatch);
    if (!refs) {
      out.error = refs.error();
      return out;
    }
    if (refs->empty()) return out;
    for (const EnrichRef& ref : *refs) {
      if (Status s = EnrichAlbum(ctx, source, now, ref); !s) {
        out.error = s.error();
        return out;
      }
      out.handled++;
    }
  }
}

// Recording comes last: an album whose search, year or cover step failed is not marked as done.
Status Service::EnrichAlbum(const Context& ctx, const metadata::MusicSource& source, Time now,
                            const EnrichRef& ref) const {
  std::string release = ref.mb_release, group, date;
  if (ref.mb_release.empty() && !ref.compilation) {
    Result<std::vector<metadata::MusicRelease>> found = source.Search(ctx, ref.title, ref.artist);
    // Finding nothing is a normal answer and the album is still recorded; another error stops
    // here.
    if (!found && !Is(found.error(), metadata::kErrNotFound)) return Fail(found.error());
    if (found) {
      if (std::optional<metadata::MusicRelease> best = BestRelease(*found, ref)) {
        release = best->id;
        group = best->group_id;
        date = best->date;
      }
    }
  }
  // The date comes from a search alone, so an album whose tags already name a release gets no year
  // here.
  if (!ref.year && YearOfDate(date) > 0) {
    std::string src = std::string(metadata::kSourcePrefix) + source.Name();
    MatchUpdate u{.item_id = ref.album_id, .source = src, .now = now};
    if (std::optional<Value> v = V("year", src, int64_t{YearOfDate(date)})) u.values.push_back(*v);
    TRY(music_->store->ApplyMatch(ctx, u));
  }
  TRY(FetchCover(ctx, source, release, group, ref.album_id));
  return music_->store->RecordEnrichment(ctx, ref.album_id, release, group, now);
}

Status Service::FetchCover(const Context& ctx, const metadata::MusicSource& source, const std::string& release,
                           const std::string& group, const id::ID& album) const {
  if ((release.empty() && group.empty()) || FetchedCover(album)) return Ok();
  // An album without a present file has no picture of its own that we know of: it gets the
  // fetched cover, so that an unplugged disk does not stop the pass on it for good.
  Result<CoverSource> own = music_->store->AlbumCoverSource(ctx, album);
  if (!own && !Is(own.error(), kErrNotFound)) return Fail(own.error());
  if (own) {
    // A picture that cannot be read, or whose bytes are not a known image type, counts as having
    // none, and the fetch goes ahead.
    std::optional<std::string> data = ReadCover(ctx, *own);
    if (data && !CoverExtension(http::DetectContentType(*data)).empty()) return Ok();
  }
  // The group is asked first; the release serves when the tags gave its id and no search ran.
  Result<std::string> data = group.empty() ? source.Cover(ctx, "release", release) : source.Cover(ctx, "release-group", group);
  if (!data) {
    if (Is(data.error(), metadata::kErrNotFound)) return Ok();
    return Fail(data.error());
  }
  // The type comes from the bytes received. Unknown types are dropped without an error, so the
  // album still gets recorded.
  std::string type = http::DetectContentType(*data);
  std::string_view ext = CoverExtension(type);
  if (ext.empty()) return Ok();
  return WriteCover(music_->cover_dir, FetchedCoverBase(music_->cover_dir, album) + std::string(ext), *data);
}

Result<std::vector<std::string>> Service::YouTubeVideosHeld(const Context& ctx, const identity::Principal& p,
                                                            int64_t limit) const {
  MusicQuery q = TRY(MusicQueryOf(ctx, p, MusicQuery{}));
  // A store that does not implement HeldVideosStore gives an empty list and not an error.
  const auto* held = dynamic_cast<const HeldVideosStore*>(music_->store.get());
  if (held == nullptr || q.libs.empty()) return std::vector<std::string>{};
  return held->YouTubeVideos(ctx, q.libs, limit);
}

}  // namespace quillmere::catalog
