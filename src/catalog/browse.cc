// Browsing: the pages of works and of children, the summaries every list of the catalogue
// shows, and the ranking, labels and badges of versions.
#include <algorithm>
#include <cctype>
#include <unordered_set>

#include "base/format.h"
#include "base/strings.h"
#include "catalog/naming/naming.h"
#include "catalog/service.h"

namespace quillmere::catalog {

namespace {

// The text is compared whole with three constants, so an empty or unknown one counts as not HDR.
// Rank's bonus and the HDR badge both depend on this test.
bool IsHDR(std::string_view hdr) {
  return hdr == mediaanalysis::kHDR10 || hdr == mediaanalysis::kHLG || hdr == mediaanalysis::kDolbyVision;
}

// Marks the kinds whose availability and badges come from the files of their episodes. Albums stay
// out, so Summaries gives them no child_count and never keeps their file facts.
bool HasChildren(Kind k) { return k == Kind::kSeries || k == Kind::kSeason; }

int64_t Millis(Duration d) { return std::chrono::duration_cast<milliseconds>(d).count(); }

}  // namespace

// --- Views.

ArtworkView ViewOf(const ArtworkRef& a) {
  return ArtworkView{
      .kind = a.kind,
      .url = "/api/v1/artwork/" + id::Encode(kArtworkPrefix, a.id),
      .width = a.width,
      .height = a.height,
      .language = a.language,
      .dominant_color = a.dominant_color,
      .focus_x = a.focus_x,
  };
}

nlohmann::ordered_json ToJSON(const ArtworkView& v) {
  nlohmann::ordered_json j{{"kind", v.kind}, {"url", v.url}};
  // A width or height of 0 is left out rather than sent as 0, so a client never lays out an image
  // with an empty box.
  if (v.width != 0) j["width"] = v.width;
  if (v.height != 0) j["height"] = v.height;
  // has_text follows from the language alone: an image with a language counts as bearing text. The
  // language key is present even without one, as null, so the two keys agree.
  j["has_text"] = !v.language.empty();
  j["language"] = v.language.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(v.language);
  if (!v.dominant_color.empty()) j["dominant_color"] = v.dominant_color;
  if (v.focus_x) j["focus_x"] = *v.focus_x;
  return j;
}

nlohmann::ordered_json ToJSON(const Summary& s) {
  nlohmann::ordered_json j;
  j["id"] = id::Encode("itm", s.id);
  j["kind"] = Name(s.kind);
  j["title"] = s.title;
  if (s.year) j["year"] = *s.year;
  if (s.index_number) j["index_number"] = *s.index_number;
  if (s.untitled) j["untitled"] = true;
  j["genres"] = s.genres;
  if (s.duration_ms > 0) j["duration_ms"] = s.duration_ms;
  if (s.child_count) j["child_count"] = *s.child_count;
  j["badges"] = s.badges;
  nlohmann::ordered_json art = nlohmann::ordered_json::array();
  for (const ArtworkView& a : s.artwork) art.push_back(ToJSON(a));
  j["artwork"] = std::move(art);
  j["availability"] = s.availability;
  // Progress is sent as null when there is none, while the optional fields around it are left out
  // altogether; clients can tell the two conventions apart by key.
  j["progress"] = s.progress ? ToJSON(*s.progress) : nlohmann::ordered_json(nullptr);
  if (s.arrival) j["arrival"] = ToJSON(*s.arrival);
  if (s.origin) j["origin"] = ToJSON(*s.origin);
  return j;
}

nlohmann::ordered_json ToJSON(const Page& p) {
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const Summary& s : p.items) items.push_back(ToJSON(s));
  nlohmann::ordered_json j{{"items", std::move(items)}};
  // The last page carries a null cursor, not an empty text. The total appears only where List
  // filled it in, which is on the first page.
  j["next_cursor"] = p.next_cursor.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(p.next_cursor);
  if (p.total) j["total"] = *p.total;
  if (!p.people.empty()) {
    nlohmann::ordered_json people = nlohmann::ordered_json::array();
    for (const PersonView& v : p.people) people.push_back(ToJSON(v));
    j["people"] = std::move(people);
  }
  return j;
}

// --- Versions.

int ResolutionClass(const mediaanalysis::Stream& video) {
  // One dimension is enough to reach a class, because films are cropped either way: 1920x800 is
  // class 3 by its width, 1440x1080 is class 3 by its height. The tests run from the largest down,
  // so the first that holds decides, and 0 is left for a stream with no known size.
  int64_t w = video.width, h = video.height;
  if (w >= 3200 || h >= 1800) return 4;
  if (w >= 1700 || h >= 1000) return 3;
  if (w >= 1100 || h >= 700) return 2;
  if (w > 0 || h > 0) return 1;
  return 0;
}

int Rank(const Version& v) {
  if (!v.video) return 0;
  // The factor of 10 keeps the HDR bonus of 5 from outweighing a resolution class: 4K without HDR
  // gives 40, 1080p with HDR 35, 1080p without 30.
  return 10 * ResolutionClass(*v.video) + (IsHDR(v.video->hdr) ? 5 : 0);
}

// Groups the files by version in the order they are met, picks a main file for each, then sorts
// the best version first. Callers rely on that order when they take front() as the version to
// show.
std::vector<Version> Versions(const std::vector<FileInfo>& files) {
  std::vector<Version> out;
  std::unordered_map<id::ID, size_t> at;
  for (const FileInfo& f : files) {
    // The map holds positions, not pointers, since push_back may move the versions. out.size() is
    // the slot a new version is about to take; for an id already known try_emplace changes nothing
    // and the old position is used.
    auto [it, fresh] = at.try_emplace(f.version_id, out.size());
    if (fresh) out.push_back(Version{.id = f.version_id, .edition = f.edition_id, .edition_label = f.edition_label});
    out[it->second].files.push_back(f);
  }
  for (Version& v : out) {
    auto first = [&](std::string_view word) -> const FileInfo* {
      for (const FileInfo& f : v.files)
        if (Availability({f}) == word) return &f;
      return nullptr;
    };
    // The main file is an available one if there is one, else an arriving one, else the first.
    // front() is valid here because a version is only created together with a file.
    const FileInfo* main = first(kAvailable);
    if (!main) main = first(kArriving);
    if (!main) main = &v.files.front();
    v.main = *main;
    // Only the first video stream of the main file describes the version. With no such stream
    // v.video stays empty, Rank gives 0 and Label shows the waiting text.
    for (const mediaanalysis::Stream& s : v.main.streams) {
      if (s.kind == mediaanalysis::kVideo) {
        v.video = s;
        break;
      }
    }
  }
  // Bit rate only separates versions of equal rank: a 1080p file at a high rate still comes after
  // any 4K one. The stable sort keeps the input order for full ties, so the same files give the
  // same list each time.
  std::stable_sort(out.begin(), out.end(), [](const Version& a, const Version& b) {
    int ra = Rank(a), rb = Rank(b);
    if (ra != rb) return ra > rb;
    return a.main.bit_rate > b.main.bit_rate;
  });
  return out;
}

std::string Label(const Version& v) {
  if (!v.main.analysed || !v.video) return "Analyse en attente";
  // Indexed by ResolutionClass, so the words must stay in step with its results 0 to 4; a new
  // class needs a new word here.
  static constexpr std::string_view kWords[] = {"", "SD", "720p", "1080p", "4K"};
  std::string out(kWords[ResolutionClass(*v.video)]);
  std::string_view hdr = v.video->hdr;
  if (hdr == mediaanalysis::kHLG) out += " HLG";
  if (hdr == mediaanalysis::kHDR10) out += " HDR10";
  if (hdr == mediaanalysis::kDolbyVision) out += " Dolby Vision";
  // A stream of unknown size starts from an empty word, so HLG alone gives " HLG"; trimming turns
  // it into "HLG".
  return std::string(strings::TrimSpace(out));
}

std::vector<std::string> Badges(const Version& v) {
  std::vector<std::string> out;
  if (v.video) {
    int c = ResolutionClass(*v.video);
    // Classes 1 and 2 give no resolution badge. Class 4 is "2160p" here, where Label writes "4K".
    if (c == 3) out.push_back("1080p");
    if (c == 4) out.push_back("2160p");
    if (IsHDR(v.video->hdr)) out.push_back(v.video->hdr);
  }
  bool atmos = false;
  int64_t channels = 0;
  for (const mediaanalysis::Stream& s : v.main.streams) {
    if (s.kind != mediaanalysis::kAudio) continue;
    if (strings::ToLower(s.profile).find("atmos") != std::string::npos) atmos = true;
    // The largest channel count of all the audio streams is kept, and Atmos may come from another
    // stream than that one. A stereo track next to a six-channel one still gives "5.1".
    channels = std::max(channels, s.channels);
  }
  if (atmos) out.push_back("dolby_atmos");
  if (channels >= 8) out.push_back("7.1");
  else if (channels == 6) out.push_back("5.1");
  return out;
}

// --- Summaries.

Result<std::vector<Summary>> Service::Summaries(const Context& ctx, const std::vector<Item>& items,
                                                const identity::Principal& p) const {
  // 1.
  std::vector<Summary> out;
  // Leaves before any store call, so an empty list costs no query.
  if (items.empty()) return out;
  // 2. A series or a season shows what the files of all its episodes make of it: kept
  // for the catalogue's generation, so that a page of long series does not read every
  // episode's files again while nothing changed.
  std::optional<int64_t> gen = TRY(store_->Generation(ctx));
  std::unordered_map<id::ID, FileFacts> kept;
  if (gen) {
    for (const Item& it : items) {
      if (!HasChildren(it.kind)) continue;
      if (std::optional<FileFacts> f = file_facts_.Peek(*gen, it.id.String())) kept.emplace(it.id, std::move(*f));
    }
  }
  std::vector<id::ID> roots, parents, ids;
  std::unordered_set<id::ID> seen_roots;
  for (const Item& it : items) {
    // Each root is read once however many of its items are listed: ten episodes of one series ask
    // for one root. Items with kept facts ask for none, which is the saving; their root is still
    // read if another item of the list needs it.
    if (!kept.contains(it.id) && seen_roots.insert(it.root_id).second) roots.push_back(it.root_id);
    // Kept series and seasons are included too, because the kept facts hold availability and
    // badges but no child count.
    if (HasChildren(it.kind)) parents.push_back(it.id);
    ids.push_back(it.id);
  }
  // 3 to 6.
  std::vector<FileInfo> files = TRY(store_->FilesUnder(ctx, roots));
  std::unordered_map<id::ID, std::vector<ArtworkRef>> artwork = TRY(store_->Artwork(ctx, ids));
  std::unordered_map<id::ID, Progress> progress;
  if (progress_ && !p.account_id.IsZero()) progress = TRY(progress_(ctx, p.account_id, ids));
  std::unordered_map<id::ID, int64_t> counts = TRY(store_->ChildCounts(ctx, parents));
  // 7. Which episodes belong to the seasons of this list.
  std::unordered_map<id::ID, id::ID> season_of;
  for (const Item& it : items) {
    // Files are fetched by root, so a season's share has to be told apart by its episodes. This
    // costs one query for each season without kept facts.
    if (it.kind != Kind::kSeason || kept.contains(it.id)) continue;
    std::vector<Item> episodes = TRY(store_->Children(ctx, it.id));
    for (const Item& e : episodes) season_of[e.id] = it.id;
  }
  // 8.
  std::vector<id::ID> arriving;
  for (const FileInfo& f : files)
    if (f.arriving) arriving.push_back(f.file_id);
  std::unordered_map<id::ID, Arrival> arrivals;
  if (!arriving.empty()) arrivals = TRY(store_->Arrivals(ctx, arriving));
  // 9. A series sees every file of its episodes, a season those of its episodes, an
  // episode or a film its own.
  // Only the items of the list keep files.
  std::unordered_map<id::ID, std::vector<FileInfo>> under;
  // Seeding the map with the listed ids is what lets file_under drop files of anything else, such
  // as those of episodes when only their series is listed.
  for (const id::ID& id : ids) under.try_emplace(id);
  auto file_under = [&](const id::ID& key, const FileInfo& f) {
    if (auto u = under.find(key); u != under.end()) u->second.push_back(f);
  };
  for (const FileInfo& f : files) {
    file_under(f.root_id, f);
    // A film is its own root, so without this test its file would be entered twice.
    if (f.item_id != f.root_id) file_under(f.item_id, f);
    if (auto s = season_of.find(f.item_id); s != season_of.end()) file_under(s->second, f);
  }
  // 10.
  std::unordered_map<id::ID, Origin> origins = OriginsOf(ctx);
  // 11 to 14.
  static const std::vector<FileInfo> kNoFiles;
  out.reserve(items.size());
  for (const Item& it : items) {
    auto u = under.find(it.id);
    const std::vector<FileInfo>& mine = u == under.end() ? kNoFiles : u->second;
    Summary s;
    s.id = it.id;
    s.kind = it.kind;
    s.title = it.title;
    s.year = it.year;
    s.index_number = it.index;
    s.genres = it.genres;
    auto k = kept.find(it.id);
    // Kept facts come first: the root of a kept item may not have been read, and its empty file
    // list would say nothing about it.
    s.availability = k != kept.end() ? k->second.availability : std::string(Availability(mine));
    // Only seasons and episodes can be untitled; a film whose title happens to look like a default
    // one is not marked.
    s.untitled = (it.kind == Kind::kSeason || it.kind == Kind::kEpisode) && naming::IsDefaultTitle(it.title);
    if (auto o = origins.find(it.library_id); o != origins.end()) s.origin = o->second;
    if (auto a = artwork.find(it.id); a != artwork.end()) {
      for (const ArtworkRef& ref : ShownArtwork(a->second)) s.artwork.push_back(ViewOf(ref));
    }
    if (auto pr = progress.find(it.id); pr != progress.end()) s.progress = pr->second;
    std::vector<Version> versions = Versions(mine);
    // Versions are tried in rank order, so the arrival shown is that of the best version whose
    // main file is arriving and has an arrival record. Series and seasons show none.
    if (!HasChildren(it.kind) && s.availability == kArriving) {
      for (const Version& v : versions) {
        if (!v.main.arriving) continue;
        auto a = arrivals.find(v.main.file_id);
        if (a == arrivals.end()) continue;
        s.arrival = a->second.View(Millis(v.main.duration));
        break;
      }
    }
    if (HasChildren(it.kind)) {
      auto c = counts.find(it.id);
      // A season or series without an entry in the counts has 0 children, so the key is present
      // for these kinds and absent for the others.
      s.child_count = c == counts.end() ? 0 : c->second;
    }
    if (!versions.empty()) {
      s.badges = Badges(versions.front());
      // The length is that of the main file of the best version. A negative one becomes 0, which
      // ToJSON leaves out.
      if (!HasChildren(it.kind)) s.duration_ms = std::max<int64_t>(0, Millis(versions.front().main.duration));
    }
    // Must come after the badges computed above, since it replaces them for kept items, whose
    // files may not have been read.
    if (k != kept.end()) s.badges = k->second.badges;
    out.push_back(std::move(s));
  }
  // Keep what was computed, unless the catalogue changed while it was read.
  if (gen && kept.size() < parents.size()) {
    // Read after all the store calls above. Put receives this value with the one taken before
    // them, and a difference between the two shows that the catalogue moved meanwhile.
    int64_t now = TRY(GenerationNow(ctx));
    for (const Summary& s : out) {
      if (HasChildren(s.kind) && !kept.contains(s.id)) {
        file_facts_.Put(*gen, now, s.id.String(), FileFacts{s.availability, s.badges});
      }
    }
  }
  return out;
}

// --- Lists.

Result<Page> Service::List(const Context& ctx, const identity::Principal& p, Query q) const {
  // 1.
  q = TRY(Scoped(ctx, p, std::move(q)));
  // 2.
  Page page;
  // Tested after Scoped, whose result is the query used from here on. With no library left the
  // answer is an empty page rather than an error, with a total of 0 on the first page only.
  if (q.libraries.empty()) {
    if (q.cursor.empty()) page.total = 0;
    return page;
  }
  // 3 and 4.
  if (q.sort.empty()) q.sort = kSortAdded;
  // An unknown sort is refused, but a limit outside 1 to 200 is quietly replaced: 0, -3 and 500
  // all become 50, while 200 stays.
  if (q.sort != kSortAdded && q.sort != kSortTitle && q.sort != kSortYear)
    return Fail(Errorf("%w: sort", kErrBadRequest));
  if (q.limit < 1 || q.limit > 200) q.limit = 50;
  // 5.
  ItemPage top = TRY(store_->ListTop(ctx, q));
  page.items = TRY(Summaries(ctx, top.items, p));
  page.next_cursor = std::move(top.next_cursor);
  // 6.
  if (q.cursor.empty()) page.total = TRY(Total(ctx, q));
  return page;
}

Result<int64_t> Service::Total(const Context& ctx, const Query& q) const {
  std::optional<int64_t> gen = TRY(store_->Generation(ctx));
  if (!gen) return store_->CountTop(ctx, q);
  // The count is cached under the generation and the query's filter key. The second callback reads
  // the generation anew, so the cache can compare it with the one the count started from.
  return totals_.Get(*gen, FilterKey(q), [&] { return store_->CountTop(ctx, q); },
                     [&] { return GenerationNow(ctx); });
}

Result<int64_t> Service::GenerationNow(const Context& ctx) const {
  std::optional<int64_t> now = TRY(store_->Generation(ctx));
  // An absent generation becomes -1, which gives the caches a plain number to work with.
  return now.value_or(-1);
}

Result<Page> Service::Children(const Context& ctx, const identity::Principal& p, const id::ID& item) const {
  // Visibility is settled before the children are read, so an item the caller may not see ends
  // here with VisibleRoot's error.
  Rooted r = TRY(VisibleRoot(ctx, p, item));
  // Music has its own pages.
  if (r.item.kind == Kind::kAlbum || r.item.kind == Kind::kTrack) return Fail(kErrNotFound);
  std::vector<Item> children = TRY(store_->Children(ctx, item));
  std::vector<Summary> all = TRY(Summaries(ctx, children, p));
  Page page;
  for (Summary& s : all) {
    // Children whose files are missing, or that have no availability at all, are left out. Those
    // that remain come in a single page, without cursor or total.
    if (!s.availability.empty() && s.availability != kMissing) page.items.push_back(std::move(s));
  }
  return page;
}

}  // namespace quillmere::catalog
