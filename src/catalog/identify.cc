/*
 * Turns the pending files of one source into link requests or marks for the store. IdentifySource
 * opens the folder and fetches batch after batch; for each file PlanFile picks a planner by
 * library kind, and the planner fills the request's chain from the name, the tags or, for films
 * and episodes, the NFO files read through Reader. The store then links or marks the file, which
 * takes it out of the pending set and lets the next fetch move on. Trailers and local artwork come
 * last, when the works of the run exist.
 */
#include "catalog/identify.h"

#include <cerrno>
#include <unordered_map>

#include "base/format.h"
#include "base/strings.h"
#include "catalog/music.h"
#include "catalog/naming/naming.h"
#include "catalog/nfo/nfo.h"
#include "catalog/rating/rating.h"
#include "storage/root.h"

namespace quillmere::catalog {

nlohmann::ordered_json IdentifyCounters::ToJSON() const {
  return {{"linked", linked}, {"extras", extras}, {"unrecognized", unrecognized}, {"artwork", artwork}};
}

namespace {

constexpr int64_t kBatch = 200;
// The longest edition label the catalogue keeps (editions.label).
constexpr size_t kMaxEditionLabel = 80;

// NFO files read in one run, by path; none for an absent or unusable file. A folder's
// movie.nfo or a series' tvshow.nfo is read once for all its files.
using NFOCache = std::unordered_map<std::string, std::optional<nfo::Info>>;

// What one run reads with: the open source folder (none for a file still arriving, which
// is named by its download and has no NFO) and the run's NFO cache.
struct Reader {
  const storage::Root* root = nullptr;
  NFOCache* cache = nullptr;
  const logging::Logger* log = nullptr;
  const Context* ctx = nullptr;

  // Gives the NFO at path when its kind is the one asked for or "link". Every failure ends as no
  // NFO and at most a log line, so a bad file beside the media does not stop the run.
  std::optional<nfo::Info> Read(std::string path, std::string_view kind, bool cached) const {
    if (root == nullptr) return std::nullopt;
    if (path.starts_with("/")) path.erase(0, 1);
    if (cached) {
      // An empty entry is a hit too: a folder without a movie.nfo is tried once, not once for each
      // of its films.
      if (auto it = cache->find(path); it != cache->end()) return it->second;
    }
    std::optional<nfo::Info> got;
    Result<storage::File> f = root->Open(path);
    if (!f) {
      // An absent NFO is the ordinary case and is not logged.
      if (ErrnoOf(f.error()) != ENOENT) log->Debug(*ctx, "nfo not opened", logging::Err(f.error()));
    } else {
      Result<nfo::Info> info = nfo::Parse([&](void* buf, size_t n) { return f->Read(buf, n); });
      (void)f->Close();
      if (info && (info->kind == kind || info->kind == "link")) {
        got = std::move(*info);
      } else if (!info && !Is(info.error(), nfo::kErrNotNFO)) {
        log->Info(*ctx, "nfo unreadable", logging::Err(info.error()));
      }
    }
    if (cached) (*cache)[path] = got;
    return got;
  }
};

void Append(std::vector<Value>& out, std::optional<Value> v) {
  if (v) out.push_back(std::move(*v));
}

// The "title" and "year" values of a source.
std::vector<Value> Values(std::string_view source, std::string_view title, int64_t year) {
  std::vector<Value> out;
  Append(out, V(kFieldTitle, source, title));
  Append(out, V(kFieldYear, source, year));
  return out;
}

// Adds to the values already there instead of replacing them, so the title from the file name and
// the one from the NFO stand side by side, each under its source.
void AppendNFO(std::vector<Value>& out, const nfo::Info& n) {
  Append(out, V(kFieldTitle, kSourceNFO, n.title));
  Append(out, V(kFieldOriginalTitle, kSourceNFO, n.original_title));
  Append(out, V(kFieldSortTitle, kSourceNFO, n.sort_title));
  Append(out, V(kFieldYear, kSourceNFO, n.year));
  Append(out, V(kFieldSynopsis, kSourceNFO, n.plot));
  // A rating that gives no age passes on as nullopt, which stays distinct from an age of 0.
  std::optional<int> age = rating::Normalize(n.rating);
  Append(out, V(kFieldAgeMin, kSourceNFO, age ? std::optional<int64_t>(*age) : std::nullopt));
  Append(out, V(kFieldGenres, kSourceNFO, n.genres));
}

// The year keeps works of the same title apart: a title with key k gives "k|1999", or "k|" when
// the year is unknown.
std::string TopKey(std::string_view title, int64_t year) {
  std::string key = naming::Key(title) + "|";
  if (year > 0) key += std::to_string(year);
  return key;
}

// Must run after the NFO was read: ids already set from it win over the id given with the
// download.
void DownloadTMDB(Level& level, const FileRef& f) {
  if (f.tmdb > 0 && !level.ids) level.ids = ExternalIDs{{"tmdb", std::to_string(f.tmdb)}};
}

// The parts of the name a file is read by.
struct Name {
  std::string text;    // the path (or the download's last path element), valid UTF-8
  std::string folder;  // the file's own folder as stored, up to and including the last "/"
  std::string stem;    // the file name as stored, without its last extension
};

// A download named "a\b.mkv/" becomes "b.mkv", with an empty folder and the stem "b". Folder and
// stem keep the stored bytes, because they build the NFO paths opened on disk; only text is
// repaired to valid UTF-8 for the name parsers.
Name NameOf(const FileRef& f) {
  Name n;
  std::string raw;
  if (!f.name.empty()) {
    raw = f.name;
    for (char& c : raw)
      if (c == '\\') c = '/';
    while (raw.ends_with("/")) raw.pop_back();
    if (size_t slash = raw.rfind('/'); slash != std::string::npos) raw.erase(0, slash + 1);
  } else {
    raw = f.rel_path;
  }
  size_t slash = raw.rfind('/');
  n.folder = slash == std::string::npos ? "" : raw.substr(0, slash + 1);
  std::string file = slash == std::string::npos ? raw : raw.substr(slash + 1);
  // Only the last extension goes: "film.cd1.mkv" has the stem "film.cd1".
  size_t dot = file.rfind('.');
  n.stem = dot == std::string::npos ? file : file.substr(0, dot);
  n.text = strings::ToValidUTF8(raw);
  return n;
}

void PlanMovie(const Reader& r, const Name& name, const FileRef& f, LinkRequest& req) {
  naming::Title t = naming::ParseMovie(name.text);
  std::string shown = naming::Shown(t.title);
  // The NFO named after the file comes before the folder's movie.nfo, which may serve several
  // films.
  std::optional<nfo::Info> n = r.Read(name.folder + name.stem + ".nfo", "movie", true);
  if (!n) n = r.Read(name.folder + "movie.nfo", "movie", true);
  Level level{.kind = Kind::kMovie, .title = shown, .values = Values(kSourceFilename, shown, t.year)};
  int64_t year = t.year;
  if (n) {
    AppendNFO(level.values, *n);
    level.ids = n->ids;
    // The NFO's year replaces the name's in the match key: with 1998 in the name and 1999 in the
    // NFO, the key ends in "|1999". The title in the key stays the name's unless the name gives
    // none.
    if (n->year > 0) year = n->year;
    if (shown.empty()) level.title = n->title;
  }
  DownloadTMDB(level, f);
  level.key = TopKey(level.title, year);
  req.chain.push_back(std::move(level));
  req.edition = std::string(strings::TruncateUTF8(t.edition, kMaxEditionLabel));
}

// False when the name holds no episode.
bool PlanEpisode(const Reader& r, const Name& name, const FileRef& f, LinkRequest& req) {
  naming::EpisodeInfo e;
  // Returns before the request is touched, so an unrecognized file leaves no half-built chain.
  if (!naming::ParseEpisode(name.text, e)) return false;
  std::string show = naming::Shown(e.show);
  Level series{.kind = Kind::kSeries, .title = show, .values = Values(kSourceFilename, show, e.year)};
  int64_t year = e.year;
  if (!e.show_dir.empty()) {
    if (std::optional<nfo::Info> n = r.Read(e.show_dir + "/tvshow.nfo", "tvshow", true)) {
      AppendNFO(series.values, *n);
      series.ids = n->ids;
      // Unlike for a film, the year in the name wins here, and the NFO's only fills a gap.
      if (n->year > 0 && year == 0) year = n->year;
    }
  }
  // The download's id goes to the series, not to the episode.
  DownloadTMDB(series, f);
  series.key = TopKey(series.title, year);

  Level season{.kind = Kind::kSeason,
               .index = e.season,
               .title = e.season == 0 ? "Épisodes spéciaux" : Sprintf("Saison %d", e.season)};
  // Season and episode carry no key of their own; their index places them under the series.
  Level episode{.kind = Kind::kEpisode, .index = e.episode, .title = Sprintf("Épisode %d", e.episode)};
  Append(episode.values, V(kFieldTitle, kSourceFilename, e.episode_title));
  // Read past the cache, as this path is built from the episode's own file name and is not shared
  // by a folder.
  if (std::optional<nfo::Info> n = r.Read(name.folder + name.stem + ".nfo", "episodedetails", false)) {
    AppendNFO(episode.values, *n);
    episode.ids = n->ids;
  }
  req.chain = {std::move(series), std::move(season), std::move(episode)};
  req.edition.clear();
  return true;
}

// The key is the whole lowered path, not the title, so two clips named alike in different folders
// stay separate works.
void PlanPersonal(const Name& name, bool private_library, LinkRequest& req) {
  std::string title = naming::ParsePersonal(name.text).title;
  Level level{.kind = Kind::kPersonalVideo, .key = "file:" + strings::ToLowerUnicode(name.text), .title = title};
  Append(level.values, V(kFieldTitle, kSourceFilename, title));
  if (private_library) Append(level.values, V(kFieldAgeMin, kSourceFilename, int64_t{0}));
  req.chain.push_back(std::move(level));
  req.edition.clear();
}

// What to do with one file: link it (with the request filled), or mark it extra or
// unrecognized.
IdentifyState PlanFile(const Reader& r, std::string_view kind, const FileRef& f, LinkRequest& req) {
  Name name = NameOf(f);
  bool is_private = kind == "private";
  // Music, and the songs of a private library, are read from their tags.
  if (kind == "music" || (is_private && IsAudio(name.text))) return PlanMusic(req, f);
  if (kind == "movies" || kind == "series") {
    // Extras are sorted out before any title is parsed, or a bonus clip could enter the catalogue
    // as a film or an episode.
    if (naming::IsExtra(name.text)) return IdentifyState::kExtra;
    if (kind == "movies") {
      PlanMovie(r, name, f, req);
      return IdentifyState::kLinked;
    }
    return PlanEpisode(r, name, f, req) ? IdentifyState::kLinked : IdentifyState::kUnrecognized;
  }
  if (kind == "personal" || is_private) {
    PlanPersonal(name, is_private, req);
    return IdentifyState::kLinked;
  }
  return IdentifyState::kUnrecognized;
}

}  // namespace

Identifier::Identifier(bool analyses, std::shared_ptr<const IdentifyStore> store, logging::Logger log,
                       std::function<Time()> now)
    : analyses_(analyses),
      store_(std::move(store)),
      log_(log.With(logging::String("component", "catalog"))),
      now_(std::move(now)) {}

std::shared_ptr<Identifier> NewIdentifier(bool analyses, std::shared_ptr<const IdentifyStore> store,
                                          const logging::Logger& log) {
  return std::make_shared<Identifier>(analyses, std::move(store), log);
}

Status Identifier::IdentifySource(const Context& ctx, const IdentifyProgress& progress, const id::ID& source_id,
                                  const id::ID& library_id, std::string_view library_kind, std::string_view root,
                                  IdentifyCounters& counters) const {
  // Starts from zero even when the caller reuses the object. The counts are written as the run
  // goes, so they hold after an early return.
  counters = IdentifyCounters{};
  Result<storage::Root> opened = storage::OpenRoot(root);
  if (!opened) return Fail(Errorf("catalog: open source: %w", opened.error()));
  storage::Root folder = std::move(*opened);
  // Closes the folder on every way out, including the returns hidden in TRY. Declared after
  // folder, it is destroyed first, while the folder still exists.
  struct Closer {
    storage::Root& r;
    ~Closer() { (void)r.Close(); }
  } closer{folder};

  NFOCache cache;
  // Without media analysis no file would ever qualify, so music and private files are then taken
  // as they are.
  bool analysed_only = analyses_ && (library_kind == "music" || library_kind == "private");
  // Every handled file leaves the pending set, so each batch is the next one.
  while (true) {
    // There is no offset, so every branch below must link or mark its file; one left pending would
    // be fetched again and again and the loop would not end.
    std::vector<FileRef> batch = TRY(store_->ToIdentify(ctx, source_id, analysed_only, kBatch));
    if (batch.empty()) break;
    for (const FileRef& f : batch) {
      // Checked before each file, so an ended context stops the run between files and those
      // already recorded stay recorded.
      if (ctx.Done()) return Fail(ctx.Err());
      LinkRequest req{.file_id = f.id, .library_id = library_id, .size = f.size, .fingerprint = f.fingerprint};
      Reader reader{.root = f.name.empty() ? &folder : nullptr, .cache = &cache, .log = &log_, .ctx = &ctx};
      IdentifyState plan = PlanFile(reader, library_kind, f, req);
      Time now = TruncateToMillis(now_());
      switch (plan) {
        case IdentifyState::kLinked:
          req.now = now;
          TRY(store_->Link(ctx, req));
          // Reached only when the store accepted the link, so a failed file is not counted.
          counters.linked++;
          break;
        case IdentifyState::kExtra:
          TRY(store_->MarkFile(ctx, f.id, IdentifyState::kExtra, now));
          counters.extras++;
          break;
        default:
          TRY(store_->MarkFile(ctx, f.id, IdentifyState::kUnrecognized, now));
          counters.unrecognized++;
          break;
      }
      if (progress) progress(counters.linked + counters.extras + counters.unrecognized);
    }
  }
  // The trailers and images beside the media of film and series libraries.
  if (library_kind == "movies" || library_kind == "series") {
    // Runs after the loop so that the works just linked can be found, and also when no file was
    // pending, as a trailer or image may have changed alone.
    TRY(LinkTrailers(ctx, library_id));
    Result<int64_t> art = LinkLocalArtwork(ctx, library_id);
    if (!art) return Fail(art.error());
    counters.artwork = *art;
  }
  return Ok();
}

}  // namespace quillmere::catalog
