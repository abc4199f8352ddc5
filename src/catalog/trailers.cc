/*
 * Connects trailers to works, keeps provider videos current and serves both to viewers. Links for
 * local files are worked out from paths and names, then handed to the store as a full replacement;
 * provider videos are asked in batches, cleaned and stored work by work with the time of the ask.
 * Listing reads both kinds back, drops what cannot be shown now and sorts the rest. Opening a file
 * starts from the same rows, so a trailer id is honoured only under its own work. Until
 * EnableTrailers has supplied a store, lists are empty and opening answers not found.
 */
#include "catalog/trailers.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "catalog/errors.h"
#include "catalog/identify.h"
#include "catalog/match.h"
#include "catalog/naming/naming.h"
#include "catalog/service.h"
#include "catalog/sidecars.h"
#include "storage/root.h"

namespace quillmere::catalog {

namespace {

constexpr size_t kMaxVideoName = 200;
// Works fetched per query, not per pass: SyncVideos queries again until none is due.
constexpr int64_t kVideosBatch = 200;

// Compiled once, at the first call, and shared afterwards.
const RE2& VideoKey() {
  static const RE2 re("^[A-Za-z0-9_-]{6,32}$");
  return re;
}

// Lower sorts first. An unlisted kind gets 0 and so comes before trailers.
int KindRank(std::string_view kind) {
  if (kind == "trailer") return 1;
  if (kind == "teaser") return 2;
  if (kind == "clip") return 3;
  return 0;
}

// The folder part of a path ("" without one).
std::string_view FolderOf(std::string_view rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

}  // namespace

// The keys keep the order in which they are added here. A duration of 0 counts as unknown and is
// left out.
nlohmann::ordered_json ToJSON(const TrailerView& v) {
  nlohmann::ordered_json j{{"id", v.id}, {"source", v.source}, {"type", v.type}};
  j["language"] = v.language.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(v.language);
  j["name"] = v.name;
  j["official"] = v.official;
  if (!v.youtube_key.empty()) j["youtube_key"] = v.youtube_key;
  if (!v.stream_url.empty()) j["stream_url"] = v.stream_url;
  if (!v.container.empty()) j["container"] = v.container;
  if (!v.video_codec.empty()) j["video_codec"] = v.video_codec;
  if (!v.audio_codec.empty()) j["audio_codec"] = v.audio_codec;
  if (v.duration_ms != 0) j["duration_ms"] = v.duration_ms;
  return j;
}

std::string TrailerContentType(std::string_view rel_path) {
  static const std::map<std::string, std::string, std::less<>> types = {
      {".mp4", "video/mp4"},        {".m4v", "video/mp4"},         {".webm", "video/webm"},
      {".mkv", "video/x-matroska"}, {".mov", "video/quicktime"},   {".avi", "video/x-msvideo"},
      {".ts", "video/mp2t"},        {".m2ts", "video/mp2t"}};
  // The extension is lowered first, so "A.MKV" is found under ".mkv".
  auto it = types.find(strings::ToLower(path::Ext(rel_path)));
  return it == types.end() ? "application/octet-stream" : it->second;
}

// The id must have at least six bytes. The numbers are not padded: a tail of 00 00 00 00 01 2a,
// size 4096 and time 255 give "12a-1000-ff", quotes included.
std::string TrailerETag(const id::ID& file_id, int64_t size, int64_t mtime_ms) {
  std::vector<uint8_t> b = file_id.Bytes();
  uint64_t tail = 0;
  for (size_t i = b.size() - 6; i < b.size(); i++) tail = (tail << 8) | b[i];
  return Sprintf("\"%x-%x-%x\"", tail, size, mtime_ms);
}

// A match by name returns at once, while works merely lying under the folder are collected and
// judged at the end. Hence a name match wins wherever it stands in the list.
std::optional<id::ID> TrailerWork(const std::vector<LocalFile>& works, const LocalFile& trailer) {
  const std::string folder = naming::TrailerFolder(trailer.rel_path);
  const std::string stem = strings::ToLowerUnicode(naming::TrailerStem(trailer.rel_path));
  std::set<id::ID> under;
  for (const LocalFile& w : works) {
    // Paths are relative to their source, so equal folders in two sources are unrelated.
    if (w.source_id != trailer.source_id) continue;
    if (!stem.empty() && FolderOf(w.rel_path) == folder) {
      std::string base = path::Base(w.rel_path);
      base = strings::ToLowerUnicode(base.substr(0, base.size() - path::Ext(base).size()));
      // For the stem "heat", both "Heat.mkv" and "Heat - 1080p.mkv" match, but "Heat 2.mkv" does
      // not.
      if (base == stem || base.starts_with(stem + " - ")) return w.root_id;
    }
    // The added slash keeps "Heat" from taking in files of "Heat 2". A trailer at the top of a
    // source has no folder and gets no such fallback, as every work there would qualify. The set
    // holds each work once, however many files it has.
    if (!folder.empty() && w.rel_path.starts_with(folder + "/")) under.insert(w.root_id);
  }
  if (under.size() == 1) return *under.begin();
  return std::nullopt;
}

std::vector<LocalTrailer> TrailerLinks(const std::vector<LocalFile>& trailers, const std::vector<LocalFile>& works) {
  std::vector<LocalTrailer> out;
  for (const LocalFile& t : trailers) {
    std::string kind = naming::TrailerKind(t.rel_path);
    if (kind.empty()) continue;
    // A trailer whose work is missing or ambiguous is left out, and the replacement in the store
    // then drops a link it had before.
    std::optional<id::ID> work = TrailerWork(works, t);
    if (!work) continue;
    out.push_back({.file_id = t.file_id, .item_id = *work, .kind = kind, .name = naming::TrailerName(t.rel_path)});
  }
  return out;
}

std::vector<metadata::Video> CleanVideos(const std::vector<metadata::Video>& videos) {
  std::vector<metadata::Video> out;
  std::set<std::string> keys;
  for (const metadata::Video& v : videos) {
    // Counts accepted videos, so rejected or repeated ones take no place from later ones.
    if (out.size() >= kMaxVideos) break;
    if (!RE2::FullMatch(v.key, VideoKey()) || (v.kind != "trailer" && v.kind != "teaser")) continue;
    // The first video with a key wins; a repeat is dropped even if its name or language differs.
    if (!keys.insert(v.key).second) continue;
    metadata::Video c = v;
    c.language = ShortLanguage(v.language);
    c.name = std::string(strings::TruncateRunes(strings::TrimSpace(v.name), kMaxVideoName));
    if (c.name.empty()) c.name = "Bande-annonce";
    out.push_back(std::move(c));
  }
  return out;
}

void SortTrailers(std::vector<TrailerView>& views, const std::vector<std::string>& preferred) {
  // With "fr" and "en" preferred, French ranks 0, English 1, and both German and no language 2.
  // With no preferences everything ranks 0 and origin decides first.
  auto rank = [&](const TrailerView& v) {
    if (v.language.empty()) return preferred.size();
    auto it = std::find(preferred.begin(), preferred.end(), v.language);
    return static_cast<size_t>(it - preferred.begin());
  };
  std::stable_sort(views.begin(), views.end(), [&](const TrailerView& a, const TrailerView& b) {
    size_t ra = rank(a), rb = rank(b);
    if (ra != rb) return ra < rb;
    bool la = a.source == "local", lb = b.source == "local";
    if (la != lb) return la;
    return KindRank(a.type) < KindRank(b.type);
  });
}

// --- The service's side.

void Service::EnableTrailers(TrailerOptions o) { trailers_ = std::make_shared<const TrailerOptions>(std::move(o)); }

Result<std::vector<TrailerView>> Service::TrailersOf(const Context& ctx, const identity::Principal& p,
                                                     const Item& item) const {
  std::vector<TrailerView> views;
  if (!trailers_ || !trailers_->store || (item.kind != Kind::kMovie && item.kind != Kind::kSeries)) return views;
  std::vector<Trailer> rows = TRY(trailers_->store->TrailersOf(ctx, item.id));
  std::vector<std::string> preferred;
  // A single row needs no sorting, so the languages are looked up only from two rows on.
  if (trailers_->languages && rows.size() > 1) {
    for (const std::string& tag : trailers_->languages(ctx, p)) {
      // Tags that shorten to the same code count once, at their first and most wanted place.
      std::string code = ShortLanguage(tag);
      if (!code.empty() && std::find(preferred.begin(), preferred.end(), code) == preferred.end())
        preferred.push_back(code);
    }
  }
  // Asked once per listing, so that one answer holds for all rows; without the callback, provider
  // videos stay hidden.
  const bool external = trailers_->external_allowed && trailers_->external_allowed();
  for (const Trailer& t : rows) {
    TrailerView v{.id = id::Encode(kTrailerPrefix, t.id),
                  .source = t.source,
                  .type = t.kind,
                  .name = t.name,
                  .official = t.official};
    if (t.source == "local") {
      if (!t.present || !t.online) continue;
      v.stream_url = "/api/v1/items/" + id::Encode("itm", item.id) + "/trailers/" + v.id + "/file";
      v.container = t.container;
      v.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.duration).count();
      bool video = false, audio = false;
      // The first stream of each kind counts. A local trailer's language is that of its first
      // audio stream, not the stored one, and stays empty without audio.
      for (const mediaanalysis::Stream& s : t.streams) {
        if (s.kind == "video" && !video) {
          v.video_codec = s.codec;
          video = true;
        } else if (s.kind == "audio" && !audio) {
          v.audio_codec = s.codec;
          v.language = ShortLanguage(s.language);
          audio = true;
        }
      }
    } else if (t.source == "youtube") {
      if (!external) continue;
      v.youtube_key = t.youtube;
      v.language = t.language;
    }
    views.push_back(std::move(v));
  }
  SortTrailers(views, preferred);
  return views;
}

Result<TrailerFile> Service::OpenTrailer(const Context& ctx, const identity::Principal& p, const id::ID& item,
                                         const id::ID& trailer) const {
  // Comes before the lookup, so that a viewer who may not see the work learns nothing about its
  // trailers.
  TRY(VisibleRoot(ctx, p, item));
  if (!trailers_ || !trailers_->store) return Fail(kErrNotFound);
  std::vector<Trailer> rows = TRY(trailers_->store->TrailersOf(ctx, item));
  auto it = std::find_if(rows.begin(), rows.end(),
                         [&](const Trailer& t) { return t.id == trailer && t.source == "local"; });
  if (it == rows.end()) return Fail(kErrNotFound);
  // Offline is tested before absence, so that an unreachable source is reported as such and not as
  // a missing file.
  if (!it->online) return Fail(kErrStorageOffline);
  if (!it->present) return Fail(kErrMediaUnavailable);
  Result<storage::Root> root = storage::OpenRoot(it->source_root);
  if (!root) return Fail(kErrStorageOffline);
  Result<storage::File> file = root->Open(it->rel_path);
  (void)root->Close();
  if (!file) return Fail(kErrMediaUnavailable);
  struct stat st {};
  // The size is taken from the open descriptor and so belongs to the very file being returned.
  if (fstat(file->Fd(), &st) != 0) return Fail(kErrMediaUnavailable);
  return TrailerFile{.file = std::move(*file),
                     .content_type = TrailerContentType(it->rel_path),
                     .mod_time = FromUnixMilli(it->mtime),
                     .etag = TrailerETag(it->file_id, it->size, it->mtime),
                     .size = st.st_size};
}

// --- Linking after identification, and the provider pass after matching.

Status Identifier::LinkTrailers(const Context& ctx, const id::ID& library) const {
  // Trailer support is optional in a store; one without it makes this a successful no-op.
  const auto* store = dynamic_cast<const TrailerStore*>(store_.get());
  if (store == nullptr) return Ok();
  auto [trailers, works] = TRY(store->TrailerFiles(ctx, library));
  // Runs even when no trailer was found, so that links of files since removed are cleared.
  return store->ReplaceLocalTrailers(ctx, library, TrailerLinks(trailers, works), TruncateToMillis(now_()));
}

Status Matcher::SyncVideos(const Context& ctx, const metadata::VideoProvider& provider, const TrailerStore& videos,
                           const id::ID& library, int64_t& asked) const {
  // Taken once for the whole pass. Works stored with this time are not older than the retry limit,
  // 720 hours earlier, so they drop out of the next query and the loop ends.
  const Time at = Stamp();
  while (true) {
    std::vector<VideoRef> due =
        TRY(videos.VideosToAsk(ctx, library, provider.Name(), at - kVideosRetryAfter, kVideosBatch));
    if (due.empty()) return Ok();
    for (const VideoRef& work : due) {
      std::string_view kind = work.kind == Kind::kSeries ? metadata::kSeries : metadata::kMovie;
      Result<std::vector<metadata::Video>> got = provider.Videos(ctx, kind, work.external_id);
      // Not found is an answer: it is stored as an empty list, so the work is left alone until the
      // retry is due. Any other error ends the pass, but works already stored stay recorded and
      // asked still counts them.
      if (!got && !Is(got.error(), metadata::kErrNotFound)) return Fail(got.error());
      std::vector<metadata::Video> clean = got ? CleanVideos(*got) : std::vector<metadata::Video>{};
      TRY(videos.ReplaceVideos(ctx, work, provider.Name(), clean, at));
      asked++;
    }
  }
}

}  // namespace quillmere::catalog
