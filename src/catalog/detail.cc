// The detail page of one title.
#include "catalog/detail.h"

#include <mutex>

#include "base/workers.h"
#include "catalog/errors.h"
#include "catalog/values.h"
#include "storage/root.h"

namespace quillmere::catalog {

namespace {

// The sidecar listings of detail pages running at once, at most, and waiting, at most; a
// listing beyond is not started (the version shows no sidecar).
constexpr size_t kListers = 4;
// Together with kListers this caps the listings held at once at twelve: with 4 running and 8
// waiting, a thirteenth is refused and its version is shown without sidecars straight away.
constexpr size_t kListersQueue = 8;
// How long a page waits for one version's listing.
constexpr Duration kSidecarWait = seconds(1);

// The cast truncates toward zero, so 1999.9 ms becomes 1999 and anything under a millisecond
// becomes 0, which ToJSON then leaves out as if the duration were unknown.
int64_t Millis(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// Copies what all kinds share, then the fields of the stream's own kind. external and saved stay
// false, so a caller passing a sidecar's stream has to set external itself, as Get does.
TrackSummary TrackOf(const mediaanalysis::Stream& s) {
  TrackSummary t{.id = TrackID(s),
                 .kind = s.kind,
                 .language = s.language,
                 .label = s.title,
                 .codec = s.codec,
                 .profile = s.profile,
                 .forced = s.forced,
                 .hearing_impaired = s.hearing_impaired,
                 .is_default = s.is_default};
  // Fields of the other kinds keep their zero or empty defaults even if the stream carries values
  // for them; ToJSON(TrackSummary) relies on this to leave their keys out.
  if (s.kind == "audio") {
    t.channels = s.channels;
    t.channel_layout = s.channel_layout;
  } else if (s.kind == "video") {
    t.width = s.width;
    t.height = s.height;
    t.frame_rate = s.frame_rate;
    t.bit_depth = s.bit_depth;
    t.hdr_format = s.hdr;
    t.dv_profile = s.dv_profile;
  } else if (s.kind == "subtitle") {
    t.subtitle_format = s.subtitle_format;
  }
  return t;
}

}  // namespace

nlohmann::ordered_json ToJSON(const ChapterView& c) {
  return {{"start_ms", c.start_ms}, {"end_ms", c.end_ms}, {"title", c.title}};
}

nlohmann::ordered_json ToJSON(const Marker& m) {
  return {{"kind", m.kind}, {"start_ms", m.start_ms}, {"end_ms", m.end_ms}};
}

nlohmann::ordered_json ToJSON(const TrackSummary& t) {
  nlohmann::ordered_json j{{"id", t.id}, {"kind", t.kind}};
  if (!t.language.empty()) j["language"] = t.language;
  if (!t.label.empty()) j["label"] = t.label;
  j["codec"] = t.codec;
  if (!t.profile.empty()) j["profile"] = t.profile;
  if (t.width != 0) j["width"] = t.width;
  if (t.height != 0) j["height"] = t.height;
  if (!t.frame_rate.empty()) j["frame_rate"] = t.frame_rate;
  if (t.bit_depth != 0) j["bit_depth"] = t.bit_depth;
  if (!t.hdr_format.empty()) j["hdr_format"] = t.hdr_format;
  // Tested with > 0, unlike the numbers around it, so a negative profile is left out as well as 0.
  if (t.dv_profile > 0) j["dv_profile"] = t.dv_profile;
  if (t.channels != 0) j["channels"] = t.channels;
  if (!t.channel_layout.empty()) j["channel_layout"] = t.channel_layout;
  if (!t.subtitle_format.empty()) j["subtitle_format"] = t.subtitle_format;
  j["external"] = t.external;
  // Written only when true, whereas external, forced, hearing_impaired and default are written for
  // every track, false included.
  if (t.saved) j["saved"] = true;
  j["forced"] = t.forced;
  j["hearing_impaired"] = t.hearing_impaired;
  j["default"] = t.is_default;
  return j;
}

nlohmann::ordered_json ToJSON(const Technical& t) {
  nlohmann::ordered_json j;
  if (!t.container.empty()) j["container"] = t.container;
  j["size_bytes"] = t.size_bytes;
  if (t.duration_ms != 0) j["duration_ms"] = t.duration_ms;
  if (t.bitrate_bps != 0) j["bitrate_bps"] = t.bitrate_bps;
  if (t.analyzed_at) j["analyzed_at"] = FormatRFC3339(*t.analyzed_at);
  return j;
}

nlohmann::ordered_json ToJSON(const VersionView& v) {
  // Overload resolution picks the ToJSON of the element type, so one lambda serves tracks,
  // chapters and markers. Starting from array() makes an empty list come out as [] and not null.
  auto list = [](const auto& items) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const auto& x : items) a.push_back(ToJSON(x));
    return a;
  };
  nlohmann::ordered_json j{{"id", id::Encode("ver", v.id)},
                           {"label", v.label},
                           {"badges", v.badges},
                           {"availability", v.availability},
                           {"technical", ToJSON(v.technical)},
                           {"video", list(v.video)},
                           {"audio", list(v.audio)},
                           {"subtitles", list(v.subtitles)},
                           {"chapters", list(v.chapters)},
                           {"markers", list(v.markers)}};
  // Both arms of the conditional need one type, hence the wrapped nullptr. The key is written even
  // without previews, while arrival is left out altogether when there is none.
  j["previews"] = v.previews ? ToJSON(*v.previews) : nlohmann::ordered_json(nullptr);
  if (v.arrival) j["arrival"] = ToJSON(*v.arrival);
  return j;
}

nlohmann::ordered_json ToJSON(const EditionView& e) {
  nlohmann::ordered_json versions = nlohmann::ordered_json::array();
  for (const VersionView& v : e.versions) versions.push_back(ToJSON(v));
  return {{"id", id::Encode("edn", e.id)},
          {"label", e.label.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(e.label)},
          {"versions", std::move(versions)}};
}

nlohmann::ordered_json ToJSON(const Detail& d) {
  // Starting from the summary's object keeps its keys in front, since ordered_json holds insertion
  // order. A key added below that the summary already had would overwrite its value in place, so
  // the names must stay distinct.
  nlohmann::ordered_json j = ToJSON(d.summary);
  j["synopsis"] = d.synopsis;
  j["original_title"] = d.original_title;
  j["age_rating"] = d.age_rating ? nlohmann::ordered_json(*d.age_rating) : nlohmann::ordered_json(nullptr);
  nlohmann::ordered_json editions = nlohmann::ordered_json::array();
  for (const EditionView& e : d.editions) editions.push_back(ToJSON(e));
  j["editions"] = std::move(editions);
  j["next_episode_id"] = d.next_episode_id ? nlohmann::ordered_json(id::Encode(kItemPrefix, *d.next_episode_id))
                                           : nlohmann::ordered_json(nullptr);
  nlohmann::ordered_json trailers = nlohmann::ordered_json::array();
  for (const TrailerView& t : d.trailers) trailers.push_back(ToJSON(t));
  j["trailers"] = std::move(trailers);
  nlohmann::ordered_json credits = nlohmann::ordered_json::array();
  for (const CreditView& c : d.credits) credits.push_back(ToJSON(c));
  j["credits"] = std::move(credits);
  j["collection"] = d.collection ? ToJSON(*d.collection) : nlohmann::ordered_json(nullptr);
  if (d.admin) j["admin"] = ToJSON(*d.admin);
  if (!d.also.empty()) {
    nlohmann::ordered_json also = nlohmann::ordered_json::array();
    for (const Also& a : d.also) also.push_back(ToJSON(a));
    j["also"] = std::move(also);
  }
  return j;
}

// --- The bounded sidecar listing.

struct Service::SidecarLister {
  Workers workers{kListers, kListersQueue};
};

// The struct is complete only in this source file, so it has to be created here; the shared_ptr
// remembers how to destroy it, which lets code that sees just the declaration hold and release it.
std::shared_ptr<Service::SidecarLister> Service::NewSidecarLister() { return std::make_shared<SidecarLister>(); }

// Runs the listing on a worker and waits for it at most kSidecarWait. An empty result may mean no
// sidecars, a full queue, a folder that did not open or a listing that came too late; the caller
// cannot tell which.
std::vector<Sidecar> Service::SidecarsWithin(const Context& ctx, const FileInfo& f) const {
  // The listing owns its copy of the file's place and a slot that outlives the page: a late
  // result lands there and is dropped with it.
  struct Slot {
    // Guards list, because after a timeout the worker may store its result at the very moment the
    // page reads the slot.
    std::mutex mu;
    std::optional<std::vector<Sidecar>> list;
  };
  auto slot = std::make_shared<Slot>();
  auto [wait, done] = WithTimeout(ctx, kSidecarWait);
  // root and rel are copied, not captured through f: a listing that outlasts the wait would
  // otherwise read a FileInfo the page has already destroyed.
  bool started = sidecar_lister_->workers.TrySubmit([slot, done, root = f.source_root, rel = f.rel_path] {
    std::vector<Sidecar> list;
    if (Result<storage::Root> r = storage::OpenRoot(root)) {
      list = FindSidecars(*r, rel);
      (void)r->Close();
    }
    {
      // The lock covers just the move, not the disk access, so a slow disk cannot hold up the
      // page's read. The list must be stored before done() wakes the page, or the page would find
      // the slot empty.
      std::lock_guard l(slot->mu);
      slot->list = std::move(list);
    }
    done();
  });
  // A refused job never runs and so never calls done; it is called here to end the timed context.
  if (!started) {
    done();
    return {};
  }
  wait.Wait();
  // Ends the timed context when the wait ran out before the worker finished. In the normal case
  // the worker has called done already, so it must tolerate being called twice.
  done();
  std::lock_guard l(slot->mu);
  return slot->list.value_or(std::vector<Sidecar>{});
}

// --- The page.

Result<Detail> Service::Get(const Context& ctx, const identity::Principal& p, const id::ID& id) const {
  // r holds both the title and the root of its tree. The age rating, next episode and files are
  // taken from the root, the texts, credits and versions from the title itself.
  Rooted r = TRY(VisibleRoot(ctx, p, id));
  const Item& item = r.item;
  if (item.kind == Kind::kAlbum || item.kind == Kind::kTrack) return Fail(kErrNotFound);
  std::vector<Summary> summaries = TRY(Summaries(ctx, {item}, p));
  // A title without availability is answered like an unknown one, which is how a film whose files
  // are all deleted disappears from its page. The emptiness test must come first, as summaries[0]
  // is read after it.
  if (summaries.empty() || summaries[0].availability.empty()) return Fail(kErrNotFound);

  Detail d{.summary = std::move(summaries[0]),
           .synopsis = item.synopsis,
           .original_title = item.original_title,
           .age_rating = AgeRatingLabel(r.root.age_min)};
  d.trailers = TRY(TrailersOf(ctx, p, item));
  // Credits and the saga are read just for titles without a parent; below that, both stay empty.
  if (!item.parent_id) {
    std::vector<Credit> credits = TRY(store_->Credits(ctx, item.id));
    for (const Credit& c : credits) {
      d.credits.push_back({.person_id = id::Encode(kPersonPrefix, c.person_id),
                           .name = c.name,
                           .role = c.role,
                           .character = c.character,
                           .photo_url = PhotoURL(c.photo_path, c.person_id)});
    }
    std::optional<Collection> saga = TRY(store_->CollectionOf(ctx, item.id));
    if (saga) d.collection = CollectionRef{.id = id::Encode(kCollectionPrefix, saga->id), .name = saga->name};
  }
  // Computed for roots alone. A failing visible_ merely leaves the list empty, whereas a failure
  // in one of the TRY calls fails the whole page.
  if (r.root.id == item.id) {
    if (Result<std::vector<id::ID>> libraries = visible_(ctx, p)) d.also = AlsoOf(ctx, *libraries, item.id);
  }
  if (p.IsAdmin()) d.admin = TRY(AdminDetailOf(ctx, item));

  // The item whose file is woken at the end: the title itself, or for a series or season the next
  // episode when there is one.
  id::ID wake_target = item.id;
  if (item.kind == Kind::kSeries || item.kind == Kind::kSeason) {
    // Asked for the root, not the season, so a season's page may point to an episode of another
    // season.
    std::optional<PersonalRow> next = TRY(NextEpisodeOf(ctx, p, r.root.id));
    if (next) {
      d.next_episode_id = next->item.id;
      wake_target = next->item.id;
    }
  }

  // Files of the whole tree are read because the file to wake may belong to an episode, while the
  // editions use just those in own. A series page therefore does not list its episodes' files as
  // versions.
  std::vector<FileInfo> all = TRY(store_->FilesUnder(ctx, {r.root.id}));
  std::vector<FileInfo> own;
  for (const FileInfo& f : all)
    if (f.item_id == item.id) own.push_back(f);
  std::vector<EditionView> editions;
  for (const Version& v : Versions(own)) {
    auto ed = std::find_if(editions.begin(), editions.end(), [&](const EditionView& e) { return e.id == v.edition; });
    if (ed == editions.end()) {
      editions.push_back({.id = v.edition, .label = v.edition_label});
      // push_back may reallocate and invalidate iterators, so ed is taken anew from the end. It
      // stays valid until the version is added, as editions does not change in between.
      ed = editions.end() - 1;
    }
    const FileInfo& main = v.main;
    VersionView view{.id = v.id,
                     .label = Label(v),
                     .badges = Badges(v),
                     .availability = std::string(Availability(v.files)),
                     .technical = {.container = main.container,
                                   .size_bytes = main.size,
                                   .duration_ms = Millis(main.duration),
                                   .bitrate_bps = main.bit_rate,
                                   .analyzed_at = main.analyzed_at}};
    for (const mediaanalysis::Stream& s : main.streams) {
      if (s.kind == "video") view.video.push_back(TrackOf(s));
      if (s.kind == "audio") view.audio.push_back(TrackOf(s));
      if (s.kind == "subtitle") view.subtitles.push_back(TrackOf(s));
    }
    view.chapters = TRY(store_->Chapters(ctx, main.file_id));
    view.markers = TRY(store_->Markers(ctx, main.file_id));
    view.previews = PreviewsOf(main, item.id, v.id);
    if (view.availability == kArriving && main.arriving) {
      std::unordered_map<id::ID, Arrival> arrivals = TRY(store_->Arrivals(ctx, {main.file_id}));
      if (auto a = arrivals.find(main.file_id); a != arrivals.end()) view.arrival = a->second.View(Millis(main.duration));
    }
    // Listings run one after another, each waiting up to a second, so three available versions can
    // delay the page by about three seconds. Subtitles end up in the order embedded, beside the
    // video, saved.
    if (view.availability == kAvailable) {
      for (const Sidecar& s : SidecarsWithin(ctx, main)) {
        TrackSummary t = TrackOf(s.stream);
        t.external = true;
        view.subtitles.push_back(std::move(t));
      }
      if (saved_subtitles_) {
        for (const Sidecar& s : saved_subtitles_(main.file_id)) {
          // Forced and default are not carried over, so a saved subtitle shows both as false.
          view.subtitles.push_back({.id = TrackID(s.stream),
                                    .kind = s.stream.kind,
                                    .language = s.stream.language,
                                    .label = s.stream.title,
                                    .codec = s.stream.codec,
                                    .subtitle_format = s.stream.subtitle_format,
                                    .external = true,
                                    .saved = true,
                                    .hearing_impaired = s.stream.hearing_impaired});
        }
      }
    }
    ed->versions.push_back(std::move(view));
  }

  // Comes after every step that can fail, so a page that ends in an error wakes nothing. One file
  // is enough: the loop stops at the first that is present on an online source.
  if (wake_) {
    for (const FileInfo& f : all) {
      if (f.item_id == wake_target && f.source_online && f.presence == "present") {
        wake_(f.source_root, f.rel_path);
        break;
      }
    }
  }
  // Two passes put unlabelled editions first and keep the order within each group: labels "",
  // "Extended", "" become "", "", "Extended".
  for (bool labelled : {false, true})
    for (EditionView& e : editions)
      if (e.label.empty() != labelled) d.editions.push_back(std::move(e));
  return d;
}

}  // namespace quillmere::catalog
