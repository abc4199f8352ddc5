/*
 * Keeps one music queue per account and device, and changes it on behalf of a checked caller. Each
 * edit goes through Write, which takes the device's lock, loads the stored queue, compares
 * versions, runs the edit's steps and hands the result to Save. Save raises the version, trims the
 * queue, stores it and then publishes a "changed" event. ViewOf turns the stored state into the
 * answer that readers and editors both get. Account settings are stored apart from the queue's own
 * settings, and Change writes to both.
 */
#include <algorithm>
#include <array>

#include <re2/re2.h>

#include "base/random.h"
#include "musicplayer/musicplayer.h"

namespace quillmere::musicplayer {

namespace {

// Gives the errors built here the same error type, so they differ in code, status and message
// alone.
Error Coded(std::string code, int status, std::string message) {
  return NewCodedError(std::string(kErrorType), std::move(code), status, std::move(message));
}

// The stored view that a refused, version-checked change answers with.
class StoredView final : public ErrorValue {
 public:
  // Write wraps the view in this value when versions differ, and ConflictView takes it out again.
  // The text is borrowed from kErrConflict, so both read the same.
  explicit StoredView(View v) : view(std::move(v)) {}
  View view;
  std::string Message() const override { return kErrConflict.Message(); }
  std::string_view TypeName() const override { return "musicplayer.StoredView"; }
};

const RE2& TrackPattern() {
  // Three lowercase letters, an underscore, then exactly 26 digits or capitals, 30 characters in
  // all. The static is built on the first call and shared by later ones, so the pattern is
  // compiled once.
  static const RE2 re("^[a-z]{3}_[0-9A-Z]{26}$");
  return re;
}

}  // namespace

const Error kErrForbidden = Coded("forbidden", 403, "Not for this account");
const Error kErrNoQueue = Coded("not_found", 404, "No music queue on this device");
const Error kErrNothingToPlay = Coded("not_found", 404, "Nothing to play here");
// Remove answers with this also when the song is in the queue but is the current one or already
// played.
const Error kErrNoSongToCome = Coded("not_found", 404, "No such song to come in the queue");
const Error kErrNoSong = Coded("not_found", 404, "No such song in the queue");
const Error kErrConflict = Coded("queue_conflict", 409, "The queue changed meanwhile: read it again");
// One answer for a device that does not exist and for one the caller may not drive, so the two
// cannot be told apart by it.
const Error kErrUnreachable =
    Coded("device_unreachable", 404, "No such device of this account, or a TV you cannot drive");

Error Invalid(std::string message) { return Coded("validation_failed", 422, std::move(message)); }

// Null when the error carries no StoredView. Otherwise the pointer leads into the error's own
// value and not to a copy, so the error must outlive its use.
const View* ConflictView(const Error& err) {
  const StoredView* v = As<StoredView>(err);
  return v == nullptr ? nullptr : &v->view;
}

const RE2& VideoPattern() {
  static const RE2 re("^[A-Za-z0-9_-]{6,20}$");
  return re;
}

bool IsPublicID(std::string_view s) { return RE2::FullMatch(s, TrackPattern()); }
bool IsVideoID(std::string_view s) { return RE2::FullMatch(s, VideoPattern()); }

// --- Account settings.

nlohmann::ordered_json AccountSettings::ToJSON() const {
  return nlohmann::ordered_json{{"autoplay", autoplay},   {"shuffle", shuffle},     {"repeat", repeat},
                                {"crossfade_s", crossfade_s}, {"normalize", normalize}, {"gapless", gapless}};
}

// Runs before settings are stored. "one" is refused here although a queue accepts it: repeating a
// single song belongs to a queue, not to the account.
Status AccountSettings::Check() const {
  if (repeat != "off" && repeat != "all") return Fail(Invalid("repeat: off or all"));
  if (crossfade_s < 0 || crossfade_s > 12) return Fail(Invalid("crossfade_s: 0 to 12"));
  if (normalize != "auto" && normalize != "track" && normalize != "album" && normalize != "off") {
    return Fail(Invalid("normalize: auto, track, album or off"));
  }
  return Ok();
}

// Starts from the defaults and overwrites the fields that are present, so a missing or null field
// keeps its default and unknown keys are ignored. One field of the wrong type fails the whole
// record. Ranges and allowed words are left to Check.
Result<AccountSettings> SettingsFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(Error::New("music settings: an object expected"));
  AccountSettings s;
  // Returns false for a wrong type alone; an absent or null key counts as success and leaves the
  // output untouched.
  auto boolean = [&](const char* key, bool& out) -> bool {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
  };
  auto text = [&](const char* key, std::string& out) -> bool {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  bool ok = boolean("autoplay", s.autoplay) && boolean("shuffle", s.shuffle) && text("repeat", s.repeat) &&
            text("normalize", s.normalize) && boolean("gapless", s.gapless);
  if (auto it = j.find("crossfade_s"); ok && it != j.end() && !it->is_null()) {
    // A number written as a float is refused even when it is whole: 5 is taken, 5.0 is not.
    if (!it->is_number_integer()) ok = false;
    else s.crossfade_s = it->get<int64_t>();
  }
  if (!ok) return Fail(Error::New("music settings: a field of the wrong type"));
  return s;
}

// --- Views.

nlohmann::ordered_json ItemView::ToJSON() const {
  nlohmann::ordered_json j{{"id", item.id}, {"part", item.part}};
  PutSong(j, item.song, false);
  // From here on, a key that does not apply is left out rather than sent as null; "liked" is the
  // exception and is always written.
  if (item.reason) j["reason"] = ReasonJSON(*item.reason);
  j["liked"] = liked;
  if (!item.unavailable.empty()) j["unavailable"] = item.unavailable;
  if (ready) j["ready"] = *ready;
  if (!audio_url.empty()) j["audio_url"] = audio_url;
  return j;
}

nlohmann::ordered_json View::ToJSON() const {
  // Unlike the optional keys of an item, "previous" and "current" are always present in the result
  // and are null when there is no such song.
  nlohmann::ordered_json up = nlohmann::ordered_json::array();
  for (const ItemView& v : upcoming) up.push_back(v.ToJSON());
  return nlohmann::ordered_json{
      {"device_id", device_id},
      {"version", version},
      {"context", ContextJSON(context)},
      {"settings", SettingsJSON(settings)},
      {"previous", previous ? previous->ToJSON() : nlohmann::ordered_json(nullptr)},
      {"current", current ? current->ToJSON() : nlohmann::ordered_json(nullptr)},
      {"position_ms", position_ms},
      {"upcoming", std::move(up)},
      {"window_size", window_size},
      {"counts",
       nlohmann::ordered_json{
           {"played", counts.played}, {"next_up", counts.next_up}, {"context", counts.context}, {"auto", counts.auto_}}},
      {"ended", ended},
      {"updated_at", FormatRFC3339(updated_at)}};
}

// --- The service.

Service::Service(Options o) : o_(std::move(o)) {
  // A clock or random source given in the options is kept; defaults fill the gaps. The default
  // generator is seeded with 16 random bytes, so shuffles differ from one run to the next.
  if (!o_.now) o_.now = [] { return Now(); };
  if (!o_.rand) {
    std::array<uint8_t, 16> seed{};
    MustRandomBytes(seed, "musicplayer: ");
    std::seed_seq seq(seed.begin(), seed.end());
    o_.rand = std::make_shared<Rand>(seq);
  }
  o_.log = o_.log.With(logging::String("component", "musicplayer"));
}

std::shared_ptr<Service> New(Options o) { return std::make_shared<Service>(std::move(o)); }

// Refuses a principal that has a peer set, or that lacks an account or a device, since queues are
// found by that pair of IDs.
Status Service::CallerCheck(const identity::Principal& p) const {
  if (!p.peer.empty() || p.account_id.IsZero() || p.device_id.IsZero()) return Fail(kErrForbidden);
  return Ok();
}

Time Service::NowUTC() const { return o_.now(); }

// Gives out one mutex per account and device, created on first use. mu_ guards the map alone and
// is released before the device's mutex is awaited, so a slow edit on one device does not hold up
// the others.
std::unique_lock<std::mutex> Service::Lock(const id::ID& account, const id::ID& device) {
  std::shared_ptr<std::mutex> m;
  {
    std::lock_guard l(mu_);
    std::shared_ptr<std::mutex>& slot = locks_[{account, device}];
    if (!slot) slot = std::make_shared<std::mutex>();
    m = slot;
  }
  // The map never drops a lock, so the mutex outlives the hold.
  return std::unique_lock<std::mutex>(*m);
}

// Does nothing without a bus. The event carries the version and the reason but not the queue, so a
// listener has to read the queue to see what changed.
void Service::Publish(const id::ID& account, const id::ID& device, int64_t version, std::string_view reason) {
  if (!o_.bus) return;
  nlohmann::json data{{"device_id", id::Encode("dev", device)}, {"version", version}, {"reason", reason}};
  o_.bus->Publish(std::string(kTopic), "changed", std::move(data),
                  events::Audience{.account = account, .device = device, .account_and_device = true});
}

// Expects the caller to hold the device's lock, as Write does, because the version is raised from
// the loaded value. The event goes out after the store has succeeded, so no listener hears of a
// version that was not kept.
Status Service::Save(const Context& ctx, Stored& s, std::string_view reason, bool replace) {
  s.version++;
  s.updated_at = NowUTC();
  Queue& q = s.queue;
  // Drops the oldest played songs and moves the index back by the same number, so it still points
  // at the same song. With current three above kHistoryKept, three items go from the front and
  // current becomes kHistoryKept.
  if (q.current > kHistoryKept) {
    q.items.erase(q.items.begin(), q.items.begin() + (q.current - kHistoryKept));
    q.current = kHistoryKept;
  }
  // Cuts from the far end of the songs to come, after the history is trimmed, so that old songs do
  // not cost places for new ones.
  if (q.items.size() > kMaxItems) q.items.resize(kMaxItems);
  TRY(replace ? o_.store->ReplaceQueue(ctx, s) : o_.store->SaveQueue(ctx, s));
  Publish(s.account, s.device, s.version, reason);
  return Ok();
}

ItemView Service::ItemViewOf(const Item& it) {
  ItemView iv{.item = it};
  if (it.song.source == "youtube" && !it.song.video_id.empty()) {
    // "ready" is set for YouTube songs alone and stays absent for others. Without a YouTube
    // service it is false, not absent.
    iv.ready = o_.youtube ? o_.youtube->State(it.song.video_id).first : false;
    iv.audio_url = "/api/v1/music/youtube/passing/" + it.song.video_id + "/audio";
  }
  return iv;
}

// Builds the answer from a loaded queue without changing it. A window below 1 means the default,
// and one above kMaxWindow is cut to it.
View Service::ViewOf(const Context& ctx, const identity::Principal& p, const Stored& s, int window) {
  if (window < 1) window = kDefaultWindow;
  if (window > kMaxWindow) window = kMaxWindow;
  const Queue& q = s.queue;
  View v{.device_id = id::Encode("dev", s.device),
         .version = s.version,
         .context = q.context,
         .settings = q.settings,
         .ended = q.ended,
         .updated_at = s.updated_at};
  const int64_t n = static_cast<int64_t>(q.items.size());
  const int64_t cur = q.current;
  // The counts cover the whole queue, while the window limits just the list of songs to come. With
  // 6 items, current 2 and a window of 2, played is 2, items 3 and 4 are listed, and items 3 to 5
  // are counted by part.
  for (int64_t i = 0; i < n; ++i) {
    const Item& it = q.items[static_cast<size_t>(i)];
    if (i < cur) {
      v.counts.played++;
    } else if (i > cur) {
      if (it.part == kPartNextUp) v.counts.next_up++;
      else if (it.part == kPartContext) v.counts.context++;
      else if (it.part == kPartAuto) v.counts.auto_++;
    }
  }
  auto view_of = [&](const Item& it) { return ItemViewOf(it); };
  if (cur >= 1 && cur - 1 < n) v.previous = view_of(q.items[static_cast<size_t>(cur - 1)]);
  if (cur >= 0 && cur < n) v.current = view_of(q.items[static_cast<size_t>(cur)]);
  // The lower bound of 0 keeps the start inside the queue when current is negative; all items are
  // then songs to come.
  for (int64_t i = std::max<int64_t>(cur + 1, 0); i < n && static_cast<int64_t>(v.upcoming.size()) < window; ++i) {
    v.upcoming.push_back(view_of(q.items[static_cast<size_t>(i)]));
  }
  // These pointers lead into v, so they are gathered once upcoming has stopped growing; a later
  // push_back could move the items and leave the pointers dangling.
  std::vector<ItemView*> all;
  if (v.previous) all.push_back(&*v.previous);
  if (v.current) all.push_back(&*v.current);
  for (ItemView& iv : v.upcoming) all.push_back(&iv);
  std::vector<std::string> keys;
  keys.reserve(all.size());
  for (ItemView* iv : all) keys.push_back(iv->item.song.Key());
  if (!keys.empty()) {
    Result<std::map<std::string, std::string>> fb = o_.store->FeedbackOf(ctx, s.account, keys);
    // Likes are an extra: if they cannot be read, the view is still returned, without the marks.
    // Feedback of another kind than "like" does not count as liked.
    if (fb) {
      for (ItemView* iv : all) {
        auto it = fb->find(iv->item.song.Key());
        iv->liked = it != fb->end() && it->second == "like";
      }
    }
  }
  // The position is stored with the item it belongs to. Once another song is current, the old
  // position no longer matches and is not reported.
  if (v.current && s.position_item == v.current->item.id) v.position_ms = s.position_ms;
  (void)p;
  return v;
}

// The one path by which the edits below load and save a queue. The steps work on a loaded copy and
// return whether to save it; if they fail, the copy is dropped and the stored queue stays as it
// was. The lock is held until the view is built.
Result<View> Service::Write(const Context& ctx, const identity::Principal& p, int64_t expected,
                            std::string_view reason, const Steps& steps) {
  TRY(CallerCheck(p));
  std::unique_lock hold = Lock(p.account_id, p.device_id);
  std::optional<Stored> got = TRY(o_.store->Queue(ctx, p.account_id, p.device_id));
  if (!got) return Fail(kErrNoQueue);
  Stored& s = *got;
  // An expected version of 0 means no check. Otherwise, if the caller expects 7 and 8 is stored,
  // nothing is changed and the error carries the view of version 8, which spares the caller
  // another read.
  if (expected != 0 && expected != s.version) {
    return Fail(Error::Make(StoredView(ViewOf(ctx, p, s, kDefaultWindow)), {kErrConflict}));
  }
  bool changed = TRY(steps(s));
  if (changed) TRY(Save(ctx, s, reason));
  return ViewOf(ctx, p, s, kDefaultWindow);
}

// Treats a failed read like missing settings, whereas Settings below passes the failure on.
AccountSettings Service::SettingsOrDefaults(const Context& ctx, const id::ID& account) {
  Result<std::optional<AccountSettings>> got = o_.store->Settings(ctx, account);
  if (got && *got) return **got;
  return AccountSettings{};
}

Result<AccountSettings> Service::Settings(const Context& ctx, const identity::Principal& p) {
  TRY(CallerCheck(p));
  Result<std::optional<AccountSettings>> got = o_.store->Settings(ctx, p.account_id);
  if (!got) return Fail(got.error());
  return got->value_or(AccountSettings{});
}

// Stores the account's settings as a whole; the settings inside existing queues are not touched.
Result<AccountSettings> Service::SetSettings(const Context& ctx, const identity::Principal& p,
                                             const AccountSettings& s) {
  TRY(CallerCheck(p));
  TRY(s.Check());
  TRY(o_.store->SaveSettings(ctx, p.account_id, s, NowUTC()));
  return s;
}

Result<View> Service::Get(const Context& ctx, const identity::Principal& p, int window) {
  TRY(CallerCheck(p));
  std::optional<Stored> got = TRY(o_.store->Queue(ctx, p.account_id, p.device_id));
  if (!got) return Fail(kErrNoQueue);
  return ViewOf(ctx, p, *got, window);
}

namespace {

// Drops the "auto" songs to come, the others keeping their order.
void DropUpcoming(Queue& q, std::string_view part) {
  // Songs up to and including the current one are never dropped. An empty part matches all songs
  // to come, which is how Clear empties the rest of the queue.
  const int64_t first = std::max<int64_t>(q.current + 1, 0);
  if (first >= static_cast<int64_t>(q.items.size())) return;
  auto begin = q.items.begin() + first;
  q.items.erase(std::remove_if(begin, q.items.end(),
                               [&](const Item& it) { return part.empty() || it.part == part; }),
                q.items.end());
}

bool AnyAvailableToCome(const Queue& q) {
  for (size_t i = static_cast<size_t>(std::max<int64_t>(q.current + 1, 0)); i < q.items.size(); ++i) {
    if (q.items[i].Available()) return true;
  }
  return false;
}

}  // namespace

// Changes the queue's settings first, then carries them over to the account. An option left unset
// keeps its value in both places.
Result<View> Service::Change(const Context& ctx, const identity::Principal& p, int64_t expected,
                             std::optional<bool> autoplay, std::optional<bool> shuffle,
                             std::optional<std::string> repeat) {
  if (repeat && *repeat != "off" && *repeat != "all" && *repeat != "one") {
    return Fail(Invalid("repeat: off, all or one"));
  }
  Result<View> v = Write(ctx, p, expected, "settings", [&](Stored& s) -> Result<bool> {
    Queue& q = s.queue;
    // SetShuffle is called only on a real change, so sending the same value again does not shuffle
    // the songs anew.
    if (shuffle && *shuffle != q.settings.shuffle) {
      WithRand([&](Rand& r) { q.SetShuffle(*shuffle, r); });
    }
    if (autoplay) q.settings.autoplay = *autoplay;
    if (repeat) q.settings.repeat = *repeat;
    // Automatic songs stay only while autoplay is on and repeat is off. They are dropped before
    // Fill, so it works on the queue without them.
    if (!q.settings.autoplay || q.settings.repeat != "off") DropUpcoming(q, kPartAuto);
    Fill(ctx, p, q);
    Prepare(q);
    return true;
  });
  if (!v) return v;
  Result<std::optional<AccountSettings>> got = o_.store->Settings(ctx, p.account_id);
  // The queue is already saved here, so trouble with the account's settings does not fail the
  // call. After a failed read nothing is written, since saving from the defaults would overwrite
  // the settings that could not be read.
  if (got) {
    AccountSettings as = got->value_or(AccountSettings{});
    if (autoplay) as.autoplay = *autoplay;
    if (shuffle) as.shuffle = *shuffle;
    // "one" stays with this queue: an account set to "all" keeps "all".
    if (repeat && *repeat != "one") as.repeat = *repeat;
    if (Status st = o_.store->SaveSettings(ctx, p.account_id, as, NowUTC()); !st) {
      o_.log.Warn(ctx, "music settings not kept", logging::Err(st.error()));
    }
  }
  return v;
}

Result<View> Service::Advance(const Context& ctx, const identity::Principal& p, const std::vector<Report>& reports) {
  if (reports.empty() || reports.size() > kMaxReports) return Fail(Invalid("reports: 1 to 500"));
  // All reports are checked before the first is applied, so one malformed report refuses the whole
  // batch and leaves the queue unchanged.
  for (const Report& r : reports) {
    if (r.reason != "ended" && r.reason != "skipped" && r.reason != "previous" && r.reason != "jump") {
      return Fail(Invalid("reason: ended, skipped, previous or jump"));
    }
    if (r.item_id.empty() && r.track_id.empty() && r.video_id.empty()) {
      return Fail(Invalid("item_id, track_id or video_id expected"));
    }
    if ((!r.track_id.empty() && !IsPublicID(r.track_id)) || (!r.video_id.empty() && !IsVideoID(r.video_id)) ||
        r.played_ms < 0) {
      return Fail(Invalid("track_id, video_id or played_ms: malformed"));
    }
  }
  // Passes 0 as the expected version, so reports are applied to whatever version is stored.
  return Write(ctx, p, 0, "advanced", [&](Stored& s) -> Result<bool> {
    Queue& q = s.queue;
    const Time now = NowUTC();
    std::vector<Play> plays;
    for (const Report& r : reports) {
      std::optional<Played> played = q.Apply(now, r);
      // A report for which Apply returns no play adds nothing to the history and does not shorten
      // the avoid counts.
      if (!played) continue;
      plays.push_back(Play{.song = played->song.Key(),
                           .artist = played->song.artist,
                           .played_ms = played->ms,
                           .skipped = played->skipped,
                           .at = played->at});
      // Each play takes one off every avoid count and erases those at 1 or less. An entry at 3
      // goes to 2, then 1, and is gone with the third play.
      for (auto it = q.avoid.begin(); it != q.avoid.end();) {
        if (it->second <= 1) {
          it = q.avoid.erase(it);
        } else {
          it->second--;
          ++it;
        }
      }
    }
    if (!plays.empty()) {
      // A failure to record the plays is logged and the queue still advances.
      if (Status st = o_.store->AddPlays(ctx, s.account, plays); !st) {
        o_.log.Warn(ctx, "music plays not kept", logging::Err(st.error()));
      }
    }
    CheckWindow(ctx, p, q);
    // The context starts over only when no available song is left to come; unavailable ones do not
    // hold it back. This happens before Fill, so Fill sees the repeated songs.
    if (q.settings.repeat == "all" && !AnyAvailableToCome(q)) {
      WithRand([&](Rand& r) { return q.RepeatContext(r); });
    }
    Fill(ctx, p, q);
    q.Settle();
    Prepare(q);
    return true;
  });
}

// Stores the position without loading the queue or publishing an event. ViewOf later reports it
// only if the item is then the current one.
Status Service::Position(const Context& ctx, const identity::Principal& p, std::string_view item,
                         int64_t position_ms) {
  TRY(CallerCheck(p));
  if (item.empty() || item.size() > 20 || position_ms < 0) return Fail(Invalid("item_id and position_ms expected"));
  return o_.store->SavePosition(ctx, p.account_id, p.device_id, item, position_ms, NowUTC());
}

Result<View> Service::Remove(const Context& ctx, const identity::Principal& p, int64_t expected,
                             std::string_view item) {
  return Write(ctx, p, expected, "edited", [&](Stored& s) -> Result<bool> {
    Queue& q = s.queue;
    int64_t i = q.IndexOf(item);
    // Only songs after the current one can be removed, so the current index needs no correction.
    // With current 2, index 2 is refused and index 3 is removed.
    if (i < 0 || i <= q.current) return Fail(kErrNoSongToCome);
    q.items.erase(q.items.begin() + i);
    Fill(ctx, p, q);
    Prepare(q);
    return true;
  });
}

Result<View> Service::Order(const Context& ctx, const identity::Principal& p, int64_t expected,
                            const std::vector<std::string>& ids) {
  if (ids.size() > kMaxOrderIDs) return Fail(Invalid("item_ids: too many"));
  return Write(ctx, p, expected, "edited", [&](Stored& s) -> Result<bool> {
    // A refused order fails the steps, so Write saves nothing and the version stays.
    if (!s.queue.Order(ids)) return Fail(Invalid("item_ids: songs to come of this queue, once each"));
    Prepare(s.queue);
    return true;
  });
}

Result<View> Service::Clear(const Context& ctx, const identity::Principal& p, int64_t expected,
                            std::string_view part) {
  if (!part.empty() && part != kPartNextUp && part != kPartContext && part != kPartAuto) {
    return Fail(Invalid("part: next_up, context or auto"));
  }
  return Write(ctx, p, expected, "edited", [&](Stored& s) -> Result<bool> {
    DropUpcoming(s.queue, part);
    // After clearing "auto" or everything, neither Fill nor Prepare runs, so the queue goes to
    // Save just as DropUpcoming left it.
    if (part == kPartNextUp || part == kPartContext) {
      Fill(ctx, p, s.queue);
      Prepare(s.queue);
    }
    return true;
  });
}

}  // namespace quillmere::musicplayer
