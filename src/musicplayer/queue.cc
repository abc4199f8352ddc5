/*
 * Builds and changes one play queue in memory, and converts it to and from its JSON document.
 * Everything turns on a single vector of items and the index current, with the songs to come at
 * the higher indexes. NewQueue fills the vector, Apply moves current as player reports arrive, and
 * AddNextUp, Order, SetShuffle and RepeatContext change what lies ahead. Apply can leave current
 * one past the end, so Settle must run after it has moved, to pull it back and set ended. The JSON
 * writers leave out many empty members, and the readers go through Fields, which keeps the first
 * error of a record until its end.
 */
#include "musicplayer/queue.h"

#include <algorithm>
#include <string>

namespace quillmere::musicplayer {

// A library song without a track id falls through to the video key, and a song with neither id
// yields the bare prefix "v:". The result is therefore never empty, but it identifies a song only
// when the id behind it is set.
std::string Song::Key() const {
  if (source == "library" && !track_id.empty()) return "t:" + track_id;
  return "v:" + video_id;
}

// Unlike Key(), this leaves out empty ids, so two songs that both lack a video id do not match on
// a bare prefix. The title key lets a library track and a video match when their artist and title
// keys agree.
std::vector<std::string> Song::Keys() const {
  std::vector<std::string> out;
  if (!track_id.empty()) out.push_back("t:" + track_id);
  if (!video_id.empty()) out.push_back("v:" + video_id);
  std::string tk = TitleKey(artist, title);
  if (!tk.empty()) out.push_back("n:" + tk);
  return out;
}

std::string TitleKey(std::string_view artist, std::string_view title) {
  // Only the first bracket counts: "Song (Live) [HD]" is cut to "Song ", while "(Intro) Song [HD]"
  // stays whole because its first bracket is at 0. Cutting there would leave no title at all.
  size_t cut = title.find_first_of("([{");
  if (cut != std::string_view::npos && cut > 0) title = title.substr(0, cut);
  std::string t = catalog::ArtistKey(title);
  if (t.empty()) return "";
  return catalog::ArtistKey(artist) + "|" + t;
}

Item Queue::NewItem(std::string_view part, std::optional<Reason> reason, Song song) {
  // Raised before use, so a fresh queue's first item has id "1". The counter is stored with the
  // queue as "next"; resetting it would hand out ids that older items already carry, and IndexOf
  // would find the wrong one.
  next++;
  return Item{.id = std::to_string(next), .part = std::string(part), .song = std::move(song),
              .reason = std::move(reason)};
}

const Item* Queue::CurrentItem() const {
  // Covers both the -1 of an empty queue and an index past the end. The pointer refers into items,
  // so it must not be kept across a call that inserts there.
  if (current < 0 || current >= static_cast<int64_t>(items.size())) return nullptr;
  return &items[static_cast<size_t>(current)];
}

Item* Queue::CurrentItem() {
  return const_cast<Item*>(static_cast<const Queue*>(this)->CurrentItem());
}

std::set<std::string> Queue::Seen() const {
  std::set<std::string> out(skipped.begin(), skipped.end());
  for (const Item& it : items) {
    for (std::string& k : it.song.Keys()) out.insert(std::move(k));
  }
  return out;
}

std::string Queue::LastArtist() const {
  // The walk starts at the end of the whole queue, so a song still to come wins over the one
  // playing now.
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (it->Available()) return catalog::ArtistKey(it->song.artist);
  }
  return "";
}

int64_t Queue::IndexOf(std::string_view item_id) const {
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].id == item_id) return static_cast<int64_t>(i);
  }
  return -1;
}

Queue NewQueue(QueueContext context, const std::vector<Song>& songs, int64_t start, QueueSettings settings, Song seed,
               Rand& rng) {
  Queue q{.context = std::move(context), .settings = std::move(settings), .current = -1, .next = 0,
          .seed = std::move(seed)};
  for (size_t i = 0; i < songs.size(); ++i) {
    Item it = q.NewItem(kPartContext, std::nullopt, songs[i]);
    // Numbered before any shuffle, so ord keeps the original order; SetShuffle(false) and
    // RepeatContext rely on it.
    it.ord = static_cast<int64_t>(i) + 1;
    q.items.push_back(std::move(it));
  }
  const int64_t n = static_cast<int64_t>(q.items.size());
  if (start < 0 || start >= n) start = 0;
  if (q.settings.shuffle && n >= 2) {
    // The start song is taken out before the shuffle and put back in front. With songs A B C D and
    // start 2, C comes first with ord still 3, A, B and D follow in random order, and current
    // becomes 0.
    Item first = std::move(q.items[static_cast<size_t>(start)]);
    q.items.erase(q.items.begin() + start);
    ShuffleVector(q.items, rng);
    q.items.insert(q.items.begin(), std::move(first));
    start = 0;
  }
  // With no songs, current stays -1.
  if (n > 0) q.current = start;
  return q;
}

void Queue::SetShuffle(bool on, Rand& rng) {
  settings.shuffle = on;
  std::vector<size_t> at;
  // Collects the slots, not just the items, so that songs of other parts keep their places. If
  // current is 0 and items 1 and 3 are context songs around a "next_up" at 2, only 1 and 3 trade
  // contents. The current song and everything before it are untouched.
  for (size_t i = static_cast<size_t>(std::max<int64_t>(current + 1, 0)); i < items.size(); ++i) {
    if (items[i].part == kPartContext) at.push_back(i);
  }
  if (at.size() < 2) return;
  std::vector<Item> picked;
  picked.reserve(at.size());
  for (size_t i : at) picked.push_back(std::move(items[i]));
  if (on) {
    ShuffleVector(picked, rng);
  } else {
    // Copies made by RepeatContext share an ord; the stable sort keeps such equals in the order
    // they already had.
    std::stable_sort(picked.begin(), picked.end(), [](const Item& a, const Item& b) { return a.ord < b.ord; });
  }
  for (size_t k = 0; k < at.size(); ++k) items[at[k]] = std::move(picked[k]);
}

std::vector<Item> Queue::AddNextUp(const std::vector<Song>& songs, bool next_mode) {
  // The clamp keeps the insert position within the vector: current -1 gives 0, and a current on
  // the last item gives the end.
  size_t pos = static_cast<size_t>(std::clamp<int64_t>(current + 1, 0, static_cast<int64_t>(items.size())));
  if (!next_mode) {
    while (pos < items.size() && items[pos].part == kPartNextUp) pos++;
  }
  std::vector<Item> made;
  made.reserve(songs.size());
  for (const Song& s : songs) made.push_back(NewItem(kPartNextUp, std::nullopt, s));
  // Copied rather than moved, because made is also the return value.
  items.insert(items.begin() + static_cast<std::ptrdiff_t>(pos), made.begin(), made.end());
  // If the queue had ended, this moves current onto the first available song after it, here the
  // first one added, and clears ended.
  Settle();
  return made;
}

bool Queue::Order(const std::vector<std::string>& ids) {
  const size_t first = static_cast<size_t>(std::max<int64_t>(current + 1, 0));
  // Without this exit, first could exceed the size and the unsigned subtraction in the reserve
  // below would wrap round.
  if (current + 1 > static_cast<int64_t>(items.size())) return ids.empty();
  std::set<size_t> named;
  std::vector<size_t> order;
  order.reserve(ids.size());
  for (const std::string& id : ids) {
    int64_t i = IndexOf(id);
    // All ids are checked before anything moves, which is what leaves the queue unchanged on
    // failure. An unknown id gives -1, which is below first and so is refused along with past and
    // current songs; a failed insert into named means a repeated id.
    if (i < static_cast<int64_t>(first) || !named.insert(static_cast<size_t>(i)).second) return false;
    order.push_back(static_cast<size_t>(i));
  }
  if (ids.empty()) return true;
  std::vector<Item> upcoming;
  upcoming.reserve(items.size() - first);
  for (size_t i : order) upcoming.push_back(std::move(items[i]));
  for (size_t i = first; i < items.size(); ++i) {
    if (!named.contains(i)) upcoming.push_back(std::move(items[i]));
  }
  // upcoming holds exactly the items from first onwards, each moved out once, so writing it back
  // fills the same range. With current 0, items a b c d and ids {d}, the result is a d b c.
  std::move(upcoming.begin(), upcoming.end(), items.begin() + static_cast<std::ptrdiff_t>(first));
  return true;
}

bool Queue::RepeatContext(Rand& rng) {
  std::vector<const Item*> sources;
  std::set<int64_t> ords;
  for (const Item& it : items) {
    // Each ord is taken once, so a queue already repeated does not double: ords 1 2 3 1 2 3 give
    // three sources, not six.
    if (it.part == kPartContext && ords.insert(it.ord).second) sources.push_back(&it);
  }
  if (sources.empty()) return false;
  std::stable_sort(sources.begin(), sources.end(), [](const Item* a, const Item* b) { return a->ord < b->ord; });
  if (settings.shuffle) ShuffleVector(sources, rng);
  std::vector<Item> made;
  made.reserve(sources.size());
  for (const Item* src : sources) {
    // Only the song and ord carry over. The copy gets a new id, no played_at and an empty
    // unavailable, so a song marked unavailable earlier becomes eligible again.
    Item it = NewItem(kPartContext, std::nullopt, src->song);
    it.ord = src->ord;
    made.push_back(std::move(it));
  }
  // The copies are built aside because sources points into items, and growing that vector could
  // invalidate the pointers. Current and ended are left as they are; Settle is not called here.
  items.insert(items.end(), std::make_move_iterator(made.begin()), std::make_move_iterator(made.end()));
  return true;
}

std::optional<Played> Queue::Apply(Time now, const Report& r) {
  Time at = now;
  // A reported time is used only when it is set, non-zero and not later than now; otherwise the
  // play is dated now.
  if (r.at && !IsZero(*r.at) && *r.at <= now) at = *r.at;
  const bool skipped_reason = r.reason == "skipped";
  int64_t idx = r.item_id.empty() ? -1 : IndexOf(r.item_id);

  // A play of a song that is not in the queue under the given item id, identified by its track or
  // video id; the track id wins when both are given.
  if (idx < 0 && (!r.track_id.empty() || !r.video_id.empty())) {
    Song s = !r.track_id.empty() ? Song{.source = "library", .track_id = r.track_id}
                                 : Song{.source = "youtube", .video_id = r.video_id};
    Item it = NewItem(kPartOffline, std::nullopt, s);
    it.played_at = at;
    // The played song goes in just before the current one, and current moves up with it. With
    // current 2, the new item takes index 2 and the song playing is found at 3. With current -1 it
    // goes to index 0 and current stays -1.
    items.insert(items.begin() + std::max<int64_t>(current, 0), std::move(it));
    if (current >= 0) current++;
    return Played{.song = std::move(s), .ms = r.played_ms, .skipped = skipped_reason, .at = at};
  }

  std::optional<Played> played;
  // Going back does not count as a play, so played stays empty and neither the seed nor the skip
  // lists change.
  if (idx >= 0 && r.reason != "previous") {
    Item& it = items[static_cast<size_t>(idx)];
    it.played_at = at;
    played = Played{.song = it.song, .ms = r.played_ms, .skipped = skipped_reason, .at = at};
    // A skip at 29,999 ms is early, one at 30,000 ms is not. Another early skip of the same artist
    // sets the count back to kAvoidPlays rather than adding to it.
    if (skipped_reason && r.played_ms < kEarlySkipMs) {
      for (std::string& k : it.song.Keys()) skipped.push_back(std::move(k));
      std::string ak = catalog::ArtistKey(it.song.artist);
      if (!ak.empty()) avoid[ak] = kAvoidPlays;
    }
    // Any skip, early or late, leaves the seed alone, so it follows songs that were not skipped.
    if (it.part != kPartOffline && it.Available() && !skipped_reason) seed = it.song;
  }

  int64_t next_idx = r.next_item_id.empty() ? -1 : IndexOf(r.next_item_id);
  const int64_t n = static_cast<int64_t>(items.size());
  // A next item that is found in the queue decides the position, whatever the reason says. An id
  // that is not found falls through to the rules below.
  if (next_idx >= 0) {
    current = next_idx;
  } else if (r.reason == "previous") {
    current = std::max<int64_t>((idx >= 0 ? idx : current) - 1, 0);
  } else if (idx >= 0 && idx >= current) {
    // Reached only for a report on the current item or a later one, so a late report on an earlier
    // song cannot pull playback back. With five items, idx 2 and item 3 unavailable, current
    // becomes 4; if 4 is unavailable too it becomes 5, which Settle turns into 4 with ended set.
    int64_t to = n;
    for (int64_t i = idx + 1; i < n; ++i) {
      if (items[static_cast<size_t>(i)].Available()) {
        to = i;
        break;
      }
    }
    current = to;
  }
  Settle();
  return played;
}

void Queue::Settle() {
  const int64_t n = static_cast<int64_t>(items.size());
  if (n == 0) {
    current = -1;
    ended = true;
    return;
  }
  // One past the end means nothing was left to play: current rests on the last item, so there is
  // still a song to show and a place to continue from.
  if (current >= n) {
    current = n - 1;
    ended = true;
    return;
  }
  // An ended queue resumes once an available song stands after current. If there is none, ended
  // and current stay as they are.
  if (ended) {
    for (int64_t i = current + 1; i < n; ++i) {
      if (items[static_cast<size_t>(i)].Available()) {
        current = i;
        ended = false;
        return;
      }
    }
  }
}

// --- JSON.

nlohmann::ordered_json FormatJSON(const catalog::AudioFormat& f) { return f.ToJSON(); }

void PutSong(nlohmann::ordered_json& j, const Song& s, bool genres) {
  // Source, title and artist are written even when empty. The other members are left out at their
  // empty or zero value, which is also what the reader leaves in an absent field.
  j["source"] = s.source;
  if (!s.track_id.empty()) j["track_id"] = s.track_id;
  if (!s.album_id.empty()) j["album_id"] = s.album_id;
  if (!s.video_id.empty()) j["video_id"] = s.video_id;
  j["title"] = s.title;
  j["artist"] = s.artist;
  if (!s.album.empty()) j["album"] = s.album;
  if (s.duration_ms != 0) j["duration_ms"] = s.duration_ms;
  if (!s.cover_url.empty()) j["cover_url"] = s.cover_url;
  if (s.format) j["format"] = FormatJSON(*s.format);
  if (genres && !s.genres.empty()) j["genres"] = s.genres;
}

nlohmann::ordered_json SongJSON(const Song& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  PutSong(j, s);
  return j;
}

nlohmann::ordered_json ContextJSON(const QueueContext& c) {
  nlohmann::ordered_json j{{"kind", c.kind}, {"id", c.id}};
  if (!c.title.empty()) j["title"] = c.title;
  j["radio"] = c.radio;
  return j;
}

nlohmann::ordered_json SettingsJSON(const QueueSettings& s) {
  return nlohmann::ordered_json{{"autoplay", s.autoplay}, {"shuffle", s.shuffle}, {"repeat", s.repeat}};
}

nlohmann::ordered_json ReasonJSON(const Reason& r) {
  return nlohmann::ordered_json{{"code", r.code}, {"text", r.text}};
}

nlohmann::ordered_json ItemJSON(const Item& it) {
  nlohmann::ordered_json j{{"id", it.id}, {"part", it.part}};
  // The song's members sit flat beside the item's own, not in a nested object, and ItemFromJSON
  // reads them from the same level.
  PutSong(j, it.song);
  if (it.reason) j["reason"] = ReasonJSON(*it.reason);
  if (!it.unavailable.empty()) j["unavailable"] = it.unavailable;
  if (it.ord != 0) j["ord"] = it.ord;
  if (it.played_at) j["played_at"] = FormatRFC3339(*it.played_at);
  return j;
}

nlohmann::ordered_json QueueJSON(const Queue& q) {
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const Item& it : q.items) items.push_back(ItemJSON(it));
  nlohmann::ordered_json j{{"context", ContextJSON(q.context)},
                           {"settings", SettingsJSON(q.settings)},
                           {"items", std::move(items)},
                           {"current", q.current},
                           {"next", q.next},
                           {"seed", SongJSON(q.seed)}};
  if (!q.avoid.empty()) {
    nlohmann::ordered_json avoid = nlohmann::ordered_json::object();
    // The map iterates in key order, so equal queues give the same text.
    for (const auto& [k, v] : q.avoid) avoid[k] = v;
    j["avoid"] = std::move(avoid);
  }
  if (!q.skipped.empty()) j["skipped"] = q.skipped;
  if (q.ended) j["ended"] = true;
  return j;
}

// dump() without arguments writes compact text and throws if a string is not valid UTF-8.
std::string EncodeQueue(const Queue& q) { return QueueJSON(q).dump(); }

namespace {

// Reads the members of one JSON object; the first misfit is kept and stops nothing, so a
// record is read in one pass and checked once at its end. Absent or null members keep the
// field's zero value.
class Fields {
 public:
  // Keeps a reference to j, so the JSON value must outlive this reader. For a value that is not an
  // object, Get returns null for each key, leaving this one error to report.
  Fields(const nlohmann::json& j, std::string_view what) : j_(j), what_(what) {
    if (!j.is_object()) Bad("", "an object");
  }
  const nlohmann::json* Get(const char* key) {
    if (!j_.is_object()) return nullptr;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void Str(const char* key, std::string& out) {
    if (const nlohmann::json* v = Get(key)) {
      if (v->is_string()) out = v->get<std::string>();
      else Bad(key, "a string");
    }
  }
  void Int(const char* key, int64_t& out) {
    if (const nlohmann::json* v = Get(key)) {
      // A number written with a fraction, such as 3.0, is a misfit even though its value is whole.
      if (v->is_number_integer()) out = v->get<int64_t>();
      else Bad(key, "an integer");
    }
  }
  void Bool(const char* key, bool& out) {
    if (const nlohmann::json* v = Get(key)) {
      if (v->is_boolean()) out = v->get<bool>();
      else Bad(key, "true or false");
    }
  }
  void Strings(const char* key, std::vector<std::string>& out) {
    if (const nlohmann::json* v = Get(key)) {
      if (!v->is_array()) return Bad(key, "a list of strings");
      for (const nlohmann::json& e : *v) {
        // Entries read before the misfit stay in out; the recorded error makes Done() fail, so the
        // record should not be used.
        if (!e.is_string()) return Bad(key, "a list of strings");
        out.push_back(e.get<std::string>());
      }
    }
  }
  void Bad(std::string_view key, std::string_view expected) {
    // Later misfits are dropped. A wrong "ord" in an item reads "item.ord: an integer expected";
    // an empty key leaves out the dot.
    if (err_) return;
    err_ = key.empty() ? Errorf("%s: %s expected", what_, expected) : Errorf("%s.%s: %s expected", what_, key, expected);
  }
  void Fail(Error e) {
    if (!err_) err_ = std::move(e);
  }
  Status Done() const {
    // The qualification is needed because the member Fail hides the namespace's function of that
    // name.
    if (err_) return quillmere::Fail(err_);
    return Ok();
  }

 private:
  const nlohmann::json& j_;
  std::string what_;
  Error err_;
};

void ReadSong(Fields& f, Song& s) {
  f.Str("source", s.source);
  f.Str("track_id", s.track_id);
  f.Str("album_id", s.album_id);
  f.Str("video_id", s.video_id);
  f.Str("title", s.title);
  f.Str("artist", s.artist);
  f.Str("album", s.album);
  f.Int("duration_ms", s.duration_ms);
  f.Str("cover_url", s.cover_url);
  // The nested object has its own reader, and its error is handed to the outer one, which keeps it
  // only if it has none yet. The message then starts with "format", without the outer record's
  // name.
  if (const nlohmann::json* fj = f.Get("format")) {
    Fields ff(*fj, "format");
    catalog::AudioFormat a;
    ff.Str("codec", a.codec);
    ff.Int("bit_depth", a.bit_depth);
    ff.Int("sample_rate", a.sample_rate);
    ff.Int("channels", a.channels);
    ff.Int("bit_rate", a.bit_rate);
    ff.Bool("lossless", a.lossless);
    ff.Bool("hi_res", a.hi_res);
    if (Status st = ff.Done(); !st) f.Fail(st.error());
    s.format = std::move(a);
  }
  f.Strings("genres", s.genres);
}

Result<Item> ItemFromJSON(const nlohmann::json& j) {
  Fields f(j, "item");
  Item it;
  f.Str("id", it.id);
  f.Str("part", it.part);
  ReadSong(f, it.song);
  if (const nlohmann::json* r = f.Get("reason")) {
    Fields rf(*r, "reason");
    Reason reason;
    rf.Str("code", reason.code);
    rf.Str("text", reason.text);
    if (Status st = rf.Done(); !st) f.Fail(st.error());
    it.reason = std::move(reason);
  }
  f.Str("unavailable", it.unavailable);
  f.Int("ord", it.ord);
  std::string played;
  f.Str("played_at", played);
  // An absent and an empty time both leave played_at unset.
  if (!played.empty()) {
    Result<Time> t = ParseRFC3339(played);
    if (t) it.played_at = *t;
    else f.Bad("played_at", "an RFC 3339 time");
  }
  TRY(f.Done());
  return it;
}

}  // namespace

Result<Song> SongFromJSON(const nlohmann::json& j) {
  Fields f(j, "song");
  Song s;
  ReadSong(f, s);
  TRY(f.Done());
  return s;
}

Result<Queue> QueueFromJSON(const nlohmann::json& j) {
  Fields f(j, "queue");
  Queue q;
  // Absent groups and members keep the struct defaults, so missing settings mean autoplay on and
  // repeat "off", and a missing current means -1.
  if (const nlohmann::json* c = f.Get("context")) {
    Fields cf(*c, "context");
    cf.Str("kind", q.context.kind);
    cf.Str("id", q.context.id);
    cf.Str("title", q.context.title);
    cf.Bool("radio", q.context.radio);
    if (Status st = cf.Done(); !st) f.Fail(st.error());
  }
  if (const nlohmann::json* s = f.Get("settings")) {
    Fields sf(*s, "settings");
    sf.Bool("autoplay", q.settings.autoplay);
    sf.Bool("shuffle", q.settings.shuffle);
    sf.Str("repeat", q.settings.repeat);
    if (Status st = sf.Done(); !st) f.Fail(st.error());
  }
  if (const nlohmann::json* items = f.Get("items")) {
    if (!items->is_array()) {
      f.Bad("items", "a list");
    } else {
      q.items.reserve(items->size());
      for (const nlohmann::json& e : *items) {
        Result<Item> it = ItemFromJSON(e);
        if (!it) {
          f.Fail(it.error());
          // One bad item fails the whole queue, so reading the rest would be wasted; the members
          // below are still read, but cannot replace this error.
          break;
        }
        q.items.push_back(std::move(*it));
      }
    }
  }
  f.Int("current", q.current);
  f.Int("next", q.next);
  if (const nlohmann::json* s = f.Get("seed")) {
    Result<Song> seed = SongFromJSON(*s);
    if (seed) q.seed = std::move(*seed);
    else f.Fail(seed.error());
  }
  if (const nlohmann::json* a = f.Get("avoid")) {
    if (!a->is_object()) {
      f.Bad("avoid", "an object of integers");
    } else {
      for (const auto& [k, v] : a->items()) {
        if (!v.is_number_integer()) {
          f.Bad("avoid", "an object of integers");
          break;
        }
        q.avoid[k] = v.get<int64_t>();
      }
    }
  }
  f.Strings("skipped", q.skipped);
  f.Bool("ended", q.ended);
  // Errors gathered from all the nested records surface here, before the partly filled queue can
  // be returned.
  TRY(f.Done());
  return q;
}

Result<Queue> DecodeQueue(std::string_view text) {
  // The last argument turns exceptions off: malformed text comes back as a discarded value, which
  // the next line turns into an ordinary error.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return Fail(Error::New("queue: not JSON"));
  return QueueFromJSON(j);
}

}  // namespace quillmere::musicplayer
