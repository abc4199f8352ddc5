// Autoplay and radios: the account's tastes (plays, likes, refusals, what follows what), the
// candidates of a seed song (same artist, artists played after it, same genre, favourite
// artists, its YouTube radio) and the weighted draw under the rules of variety; a queue that
// runs short is topped up with it, and a radio is one draw alone.
#include <algorithm>
#include <cmath>

#include "base/strings.h"
#include "musicplayer/musicplayer.h"

namespace quillmere::musicplayer {

namespace {

constexpr Duration kRadioCacheFor = minutes(30);
constexpr size_t kRadioCacheSize = 300;
// The longest gap between two neighbouring plays for the second artist to count as following the
// first.
constexpr Duration kAfterWithin = minutes(20);

std::string Trimmed(std::string_view s) { return std::string(strings::TrimSpace(s)); }

std::string FirstNonBlank(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (!strings::TrimSpace(t).empty()) return Trimmed(t);
  }
  return "";
}

}  // namespace

// --- Tastes.

void Tastes::Add(std::string_view artist, double amount) {
  std::string key = catalog::ArtistKey(artist);
  // A compilation label says nothing about taste, so it gets neither a name nor a score.
  if (key.empty() || key == "various artists") return;
  // try_emplace keeps the first spelling met for a key; later spellings change just the score.
  name.try_emplace(key, Trimmed(artist));
  score[key] += amount;
}

// Scores add up per artist: 3 for a play that counts, 1 for a like, -2 for a refusal. Two such
// plays, a like and a refusal give 6 + 1 - 2 = 5.
void Tastes::Build(const std::vector<Play>& plays, const std::vector<Feedback>& liked,
                   const std::vector<Feedback>& refused) {
  for (const Play& p : plays) {
    if (PlayCounts(p)) Add(p.artist, 3);
  }
  for (const Feedback& f : liked) Add(f.song.artist, 1);
  for (const Feedback& f : refused) Add(f.song.artist, -2);
  std::vector<const Play*> in_time;
  in_time.reserve(plays.size());
  for (const Play& p : plays) in_time.push_back(&p);
  // TastesOf appends the library's sessions to the player's plays, so the input is not in time
  // order, and the pairs below need neighbours in time. Sorting pointers leaves the plays
  // themselves where they are.
  std::stable_sort(in_time.begin(), in_time.end(), [](const Play* a, const Play* b) { return a->at < b->at; });
  for (size_t i = 1; i < in_time.size(); ++i) {
    const Play& earlier = *in_time[i - 1];
    const Play& later = *in_time[i];
    std::string a = catalog::ArtistKey(earlier.artist), b = catalog::ArtistKey(later.artist);
    // The later play must count, but the earlier one may have been skipped. Just direct neighbours
    // form a pair: in A, B, C, artist A is never linked to C, even when B was skipped.
    if (a.empty() || b.empty() || a == b || !PlayCounts(later) || later.at - earlier.at > kAfterWithin) continue;
    after[a][b]++;
  }
  // Counts the artists with a positive score. Pick starts to ration unknown artists once there are
  // 10 of them.
  known = 0;
  for (const auto& [k, v] : score) known += v > 0 ? 1 : 0;
}

// Turns a score into a multiplier around 1. An unknown artist gets 1; a score of 3 gives 1 + ln(4)
// / 3, about 1.46, and 30 gives about 2.14, so heavy listening adds less and less. Below zero the
// fall is linear: -2 gives 0.8, and -10, as after five refusals alone, gives 0, which makes Pick
// drop the song.
double Tastes::Weight(const std::string& key) const {
  auto it = score.find(key);
  double x = it == score.end() ? 0 : it->second;
  if (x <= 0) return x / 10 + 1;
  return std::log1p(x) / 3 + 1;
}

std::vector<std::string> Tastes::Top(size_t n, const std::string& excluded) const {
  std::vector<std::pair<std::string, double>> kv;
  for (const auto& [k, v] : score) {
    if (v > 0 && k != excluded) kv.emplace_back(k, v);
  }
  // Equal scores fall back to the key, so the same tastes give the same order.
  std::sort(kv.begin(), kv.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  std::vector<std::string> out;
  for (size_t i = 0; i < kv.size() && i < n; ++i) out.push_back(kv[i].first);
  return out;
}

// Compares without regard to case or outer spaces and returns the spelling found in a, or an empty
// text when nothing matches.
std::string SharedGenre(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (const std::string& x : a) {
    std::string tx = strings::ToLowerUnicode(strings::TrimSpace(x));
    for (const std::string& y : b) {
      if (tx == strings::ToLowerUnicode(strings::TrimSpace(y))) return Trimmed(x);
    }
  }
  return "";
}

// A double holds 53 significant bits, so each 53-bit value maps exactly to a multiple of 2^-53,
// and the result lies in [0, 1), never 1 itself.
double Uniform53(Rand& rng) {
  constexpr uint64_t kMask = (uint64_t{1} << 53) - 1;
  return static_cast<double>(rng() & kMask) * 0x1p-53;
}

// Works in two stages: a filter that also merges duplicates, then draws without replacement where
// a song's chance is its score over the sum of the eligible scores. The result may be shorter than
// the limit when the rules leave nothing to draw.
std::vector<Candidate> Pick(std::vector<Candidate> candidates, const Tastes& t, Rand& rng, const DrawArgs& a) {
  // Filter: seen or refused songs, avoided artists, weights of nothing.
  std::vector<Candidate> kept;
  // Maps each key of a kept song to its index in kept. The indexes hold because this stage appends
  // or replaces in place and removes nothing.
  std::map<std::string, size_t> place;
  for (Candidate& c : candidates) {
    std::vector<std::string> keys = c.song.Keys();
    bool out = false;
    for (const std::string& k : keys) {
      if (a.seen.contains(k) || (a.refused && a.refused->contains(k))) out = true;
    }
    if (out) continue;
    if (auto av = a.avoid.find(catalog::ArtistKey(c.song.artist)); av != a.avoid.end() && av->second > 0) continue;
    // Weight can bring a score to zero or below; such a score would upset the running subtraction
    // of the draw.
    if (c.score <= 0) continue;
    // The same song from two sources keeps one place, held by the higher score.
    std::optional<size_t> at;
    for (const std::string& k : keys) {
      if (auto it = place.find(k); it != place.end()) {
        at = it->second;
        break;
      }
    }
    if (at) {
      if (c.score > kept[*at].score) kept[*at] = std::move(c);
      continue;
    }
    for (const std::string& k : keys) place[k] = kept.size();
    kept.push_back(std::move(c));
  }

  const std::string seed_key = catalog::ArtistKey(a.seed.artist);
  auto score_of = [&](const std::string& key) {
    auto it = t.score.find(key);
    return it == t.score.end() ? 0.0 : it->second;
  };
  // An artist without a positive score is a discovery, except the seed's own. With fewer than 10
  // known artists nothing counts as one, as nearly every candidate would.
  auto discovery = [&](const std::string& key) { return t.known >= 10 && score_of(key) <= 0 && key != seed_key; };
  // Runs parallel to kept, so both must lose the same index after a draw.
  std::vector<std::string> keys_of;
  keys_of.reserve(kept.size());
  for (const Candidate& c : kept) keys_of.push_back(catalog::ArtistKey(c.song.artist));

  std::vector<Candidate> picked;
  std::string prev = a.last;
  std::map<std::string, int> per_artist;
  int discoveries = 0;
  std::vector<bool> eligible(kept.size());
  while (static_cast<int64_t>(picked.size()) < a.limit && !kept.empty()) {
    double sum = 0;
    // The first pass allows two discoveries at most. If that leaves nothing eligible, the second
    // lifts this limit but keeps the two artist rules; if it finds nothing either, the draw ends
    // early.
    for (int pass = 0; pass < 2 && sum <= 0; ++pass) {
      sum = 0;
      for (size_t i = 0; i < kept.size(); ++i) {
        const std::string& k = keys_of[i];
        // No artist twice in a row and at most three songs each. Songs with an empty artist key
        // may follow one another, but they share a single count of three.
        bool blocked = (!k.empty() && k == prev) || per_artist[k] >= 3;
        eligible[i] = !blocked && (pass == 1 || !(discovery(k) && discoveries >= 2));
        if (eligible[i]) sum += kept[i].score;
      }
    }
    if (sum <= 0) break;
    // Picks a point on the line of scores laid end to end. With scores 1, 2 and 1 and a draw of
    // 0.5, r starts at 2, falls to 1 after the first song and to -1 after the second, which is
    // chosen.
    double r = Uniform53(rng) * sum;
    std::optional<size_t> chosen, last_eligible;
    for (size_t i = 0; i < kept.size(); ++i) {
      if (!eligible[i]) continue;
      last_eligible = i;
      r -= kept[i].score;
      if (r <= 0) {
        chosen = i;
        break;
      }
    }
    // Rounding can leave r slightly above zero after the last song; the last eligible one is then
    // taken. It exists, because a positive sum needs at least one eligible song.
    size_t i = chosen ? *chosen : *last_eligible;
    std::string k = keys_of[i];
    picked.push_back(std::move(kept[i]));
    kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(i));
    keys_of.erase(keys_of.begin() + static_cast<std::ptrdiff_t>(i));
    // The flags are recomputed at the start of the next round, so just the length has to match
    // kept.
    eligible.pop_back();
    if (discovery(k)) discoveries++;
    per_artist[k]++;
    prev = std::move(k);
  }
  return picked;
}

// --- The service's draws.

Tastes Service::TastesOf(const Context& ctx, const identity::Principal& p) {
  // Each source that cannot be read is left empty, so a failing store weakens the tastes but does
  // not stop a draw.
  std::vector<Play> plays;
  if (Result<std::vector<Play>> r = o_.store->Plays(ctx, p.account_id, 3000)) plays = std::move(*r);
  // The library's sessions are asked for up to the player's first recorded play, or up to now if
  // it has none, so that the two histories follow one another.
  Time before = NowUTC();
  if (Result<std::optional<Time>> first = o_.store->FirstPlay(ctx, p.account_id); first && *first) before = **first;
  if (Result<std::vector<catalog::TrackPlay>> sessions = o_.library->TrackPlays(ctx, p, before, 2000)) {
    for (const catalog::TrackPlay& s : *sessions) {
      plays.push_back(Play{.song = "t:" + id::Encode("itm", s.track_id),
                           .artist = FirstNonBlank({s.artist, s.album_artist}),
                           .played_ms = s.played_ms,
                           .skipped = !s.completed && s.played_ms < kEarlySkipMs,
                           .at = s.at});
    }
  }
  std::vector<Feedback> liked, refused;
  if (Result<std::vector<Feedback>> r = o_.store->FeedbackList(ctx, p.account_id, "like", 1000)) liked = std::move(*r);
  if (Result<std::vector<Feedback>> r = o_.store->FeedbackList(ctx, p.account_id, "not_this", 1000)) {
    refused = std::move(*r);
  }
  Tastes t;
  t.Build(plays, liked, refused);
  return t;
}

// Each source adds candidates with its own base score and a reason to show; the scores are then
// multiplied by taste and origin before Pick draws. A library query that fails contributes no
// candidates and raises no error. The same song may come in from several sources, since Pick
// merges them.
std::vector<Candidate> Service::Draw(const Context& ctx, const identity::Principal& p, DrawArgs a) {
  Tastes t = TastesOf(ctx, p);
  // A caller that already has the refused keys can pass them and spare this lookup.
  if (!a.refused) {
    std::vector<std::string> keys = RefusedKeys(ctx, p.account_id);
    a.refused = std::set<std::string>(keys.begin(), keys.end());
  }
  const Song& seed = a.seed;
  const std::string seed_key = catalog::ArtistKey(seed.artist);
  std::vector<Candidate> cands;
  auto tracks = [&](catalog::RadioQuery q) {
    Result<std::vector<catalog::RadioTrack>> r = o_.library->RadioTracks(ctx, p, q);
    return r ? std::move(*r) : std::vector<catalog::RadioTrack>{};
  };
  if (!seed.artist.empty()) {
    for (const catalog::RadioTrack& rt : tracks({.artists = {seed.artist}, .limit = 20})) {
      cands.push_back({SongOfTrack(rt), {"same_artist", "Même artiste"}, 1.0});
    }
  }
  if (auto it = t.after.find(seed_key); it != t.after.end() && !it->second.empty()) {
    // The counts are ordered by artist in the map, so they are copied out to take the six most
    // frequent followers.
    std::vector<std::pair<std::string, int64_t>> kv(it->second.begin(), it->second.end());
    std::sort(kv.begin(), kv.end(), [](const auto& x, const auto& y) {
      if (x.second != y.second) return x.second > y.second;
      return x.first < y.first;
    });
    std::vector<std::string> names;
    for (size_t i = 0; i < kv.size() && i < 6; ++i) names.push_back(t.name[kv[i].first]);
    for (const catalog::RadioTrack& rt : tracks({.artists = names, .limit = 30})) {
      cands.push_back({SongOfTrack(rt), {"listened_after", "Souvent écouté après " + seed.artist}, 1.2});
    }
  }
  if (!seed.genres.empty()) {
    for (const catalog::RadioTrack& rt : tracks({.genres = seed.genres, .limit = 30})) {
      // The shared genre both confirms the match and supplies the wording of the reason.
      std::string g = SharedGenre(seed.genres, rt.genres);
      if (!g.empty()) cands.push_back({SongOfTrack(rt), {"same_genre", "Même genre : " + g}, 0.8});
    }
  }
  std::vector<std::string> top = t.Top(8, seed_key);
  if (!top.empty()) {
    std::vector<std::string> names;
    for (const std::string& k : top) names.push_back(t.name[k]);
    for (const catalog::RadioTrack& rt : tracks({.artists = names, .limit = 30})) {
      // When the seed has genres, a favourite artist's song must share one of them; a seed without
      // genres lets them all in.
      if (!seed.genres.empty() && SharedGenre(seed.genres, rt.genres).empty()) continue;
      auto name_of = [&](const std::string& artist) -> std::string_view {
        auto it = t.name.find(catalog::ArtistKey(artist));
        return it == t.name.end() ? std::string_view() : std::string_view(it->second);
      };
      // The reason prefers the spelling kept in the tastes, first for the track's artist and then
      // for the album's, before the track's own text. The views point into t.name, which must not
      // change during this call.
      std::string who = FirstNonBlank({name_of(rt.track.artist), name_of(rt.album_artist), rt.track.artist});
      cands.push_back({SongOfTrack(rt), {"taste", "Parce que vous écoutez " + who}, 0.7});
    }
  }
  if (YouTubeAllowed(p)) {
    YouTubeRadioAnswer radio = YouTubeRadioOf(ctx, p, seed);
    std::vector<catalog::SongRef> refs;
    for (const YouTubeItem& it : radio.items) {
      refs.push_back({.video = it.id, .artist = FirstNonBlank({it.artist, it.subtitle}), .title = it.title,
                      .ms = it.seconds * 1000});
    }
    // Keyed by position in refs. Each radio item added exactly one ref, so the same index finds
    // the item again below.
    std::unordered_map<size_t, catalog::RadioTrack> held;
    if (!refs.empty()) {
      if (Result<std::unordered_map<size_t, catalog::RadioTrack>> r = o_.library->TracksOfVideos(ctx, p, refs)) {
        held = std::move(*r);
      }
    }
    const std::string text = "Radio YouTube de " + FirstNonBlank({seed.title, seed.artist});
    for (size_t j = 0; j < radio.items.size(); ++j) {
      // The radio's order matters: the first item gets 1.1, the eleventh 1.0, and from the
      // sixty-first on the base stays at 0.5.
      double base = std::max(1.1 - 0.01 * static_cast<double>(j), 0.5);
      if (auto it = held.find(j); it != held.end()) {
        cands.push_back({SongOfTrack(it->second), {"youtube_radio", text}, base});
      } else if (IsVideoID(radio.items[j].id)) {
        cands.push_back({SongOfYouTube(radio.items[j]), {"youtube_radio", text}, base});
      }
    }
  }
  for (Candidate& c : cands) {
    // For example, a library song by the seed's artist, whose score is 3, ends at 1.0 * 1.46 *
    // 1.6, about 2.34; the same song from YouTube would stay at 1.46.
    c.score *= t.Weight(catalog::ArtistKey(c.song.artist));
    if (c.song.source == "library") c.score *= 1.6;
  }
  // cands is moved into Pick, so the callback can do its work just once.
  return WithRand([&](Rand& rng) { return Pick(std::move(cands), t, rng, a); });
}

// Every way out goes through Settle, whether or not songs were added. A queue that repeats is left
// alone, as is one whose context does not allow a radio.
void Service::Fill(const Context& ctx, const identity::Principal& p, Queue& q) {
  if (!q.context.radio || !q.settings.autoplay || q.settings.repeat != "off") return q.Settle();
  int available = 0;
  // current can be negative; without the max, the cast to size_t would turn it into a huge index.
  for (size_t i = static_cast<size_t>(std::max<int64_t>(q.current + 1, 0)); i < q.items.size(); ++i) {
    available += q.items[i].Available() ? 1 : 0;
  }
  if (available >= 5) return q.Settle();
  std::vector<Song> seeds;
  std::set<std::string> seed_keys;
  auto consider = [&](const Song& s) {
    // Keeps at most four distinct seeds. A song with no title and no identifier gives a draw
    // nothing to start from.
    if (seeds.size() >= 4 || (s.title.empty() && s.track_id.empty() && s.video_id.empty())) return;
    if (seed_keys.insert(s.Key()).second) seeds.push_back(s);
  };
  // The order sets the priority: the queue's original seed, the current song, then the available
  // items from the end backwards.
  consider(q.seed);
  if (const Item* cur = q.CurrentItem()) consider(cur->song);
  for (auto it = q.items.rbegin(); it != q.items.rend() && seeds.size() < 4; ++it) {
    if (it->Available()) consider(it->song);
  }
  int64_t added = 0;
  for (const Song& seed : seeds) {
    // A further seed is tried while fewer than five songs were added. If the first yields 3, the
    // second is asked for 10 - 3 = 7, so one call adds at most ten.
    if (added >= 5) break;
    // Seen and LastArtist are asked again for each seed, so songs just added are taken into
    // account. The counts of artists and discoveries belong to Pick and start over with each draw.
    std::vector<Candidate> picked = Draw(
        ctx, p, {.seed = seed, .seen = q.Seen(), .avoid = q.avoid, .last = q.LastArtist(), .limit = 10 - added});
    for (Candidate& c : picked) {
      q.items.push_back(q.NewItem(kPartAuto, std::move(c.reason), std::move(c.song)));
      added++;
    }
  }
  q.Settle();
}

nlohmann::ordered_json RadioView::ToJSON() const {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const ItemView& v : items) list.push_back(v.ToJSON());
  return nlohmann::ordered_json{{"seed", seed.ToJSON()}, {"items", std::move(list)}};
}

// Works without a stored queue: nothing is read from one or saved to one. The seed's own keys
// count as seen, and its artist as the last played, so the first song drawn comes from someone
// else when that artist is known.
Result<RadioView> Service::Radio(const Context& ctx, const identity::Principal& p, const ContextRef& ref,
                                 int64_t limit) {
  TRY(CallerCheck(p));
  Resolved r = TRY(Resolve(ctx, p, "radio", ref.id, ref.song));
  if (r.songs.empty()) return Fail(kErrNothingToPlay);
  const Song& seed = r.seed;
  std::vector<std::string> own = seed.Keys();
  // Below 1 means the default of 30, while 250 is cut to 100.
  if (limit < 1) limit = 30;
  if (limit > 100) limit = 100;
  std::vector<Candidate> picked = Draw(ctx, p,
                                       {.seed = seed,
                                        .seen = std::set<std::string>(own.begin(), own.end()),
                                        .last = catalog::ArtistKey(seed.artist),
                                        .limit = limit});
  RadioView v{.seed = ItemViewOf(Item{.id = "seed", .part = std::string(kPartContext), .song = seed})};
  for (size_t i = 0; i < picked.size(); ++i) {
    v.items.push_back(ItemViewOf(Item{.id = std::to_string(i + 1),
                                      .part = std::string(kPartAuto),
                                      .song = std::move(picked[i].song),
                                      .reason = std::move(picked[i].reason)}));
  }
  return v;
}

YouTubeRadioAnswer Service::YouTubeRadioOf(const Context& ctx, const identity::Principal& p, const Song& seed) {
  const bool guest = !p.IsAdmin();
  RadioRequest req{.video = seed.video_id, .guest = guest};
  // The names are sent just when there is no video identifier to start from.
  if (seed.video_id.empty()) {
    req.artist = seed.artist;
    req.title = seed.title;
    req.seconds = seed.duration_ms / 1000;
  }
  // The "n:" mark tells name keys from video identifiers. The guest suffix is needed because the
  // request carries the guest flag, so the two kinds of caller must not share an answer.
  std::string key = seed.video_id.empty() ? "n:" + TitleKey(seed.artist, seed.title) : seed.video_id;
  if (guest) key += "|guest";
  const Time now = NowUTC();
  {
    // The lock is released during the request so that other lookups need not wait. Two callers may
    // then ask for the same radio, and the later answer replaces the earlier.
    std::lock_guard l(radio_mu_);
    if (auto it = radios_.find(key); it != radios_.end() && now - it->second.at < kRadioCacheFor) {
      return it->second.value;
    }
  }
  // A failed request, or no YouTube service at all, leaves this empty, and the empty answer is
  // cached like any other. A failing radio is thus asked for again after 30 minutes, not at each
  // draw.
  YouTubeRadioAnswer answer;
  if (o_.youtube) {
    Result<YouTubeRadioAnswer> got = o_.youtube->Radio(ctx, req);
    if (got) {
      answer = std::move(*got);
    } else {
      o_.log.Debug(ctx, "no YouTube radio", logging::Err(got.error()));
    }
  }
  std::lock_guard l(radio_mu_);
  // The sweep starts above 300 entries. It removes the expired ones, and fresh ones too in
  // iteration order while the map is still over the limit, so with the insertion below it holds
  // 301 at most.
  if (radios_.size() > kRadioCacheSize) {
    for (auto it = radios_.begin(); it != radios_.end();) {
      if (now - it->second.at >= kRadioCacheFor || radios_.size() > kRadioCacheSize) {
        it = radios_.erase(it);
      } else {
        ++it;
      }
    }
  }
  radios_[key] = CachedRadio{.at = now, .value = answer};
  return answer;
}

Result<YouTubeRadioAnswer> Service::YouTubeRadio(const Context& ctx, const identity::Principal& p,
                                                 std::string_view video, std::string_view artist,
                                                 std::string_view title, int64_t duration_ms) {
  TRY(CallerCheck(p));
  if (!YouTubeAllowed(p)) return Fail(kErrForbidden);
  // A given video must be valid, and the artist and title are then neither checked nor used.
  // Without one, a title is required, while the artist may be empty.
  if (!video.empty() ? !IsVideoID(video)
                     : (strings::TrimSpace(title).empty() || title.size() > 300 || artist.size() > 300)) {
    return Fail(Invalid("video, or artist and title, expected"));
  }
  return YouTubeRadioOf(ctx, p,
                        Song{.source = "youtube",
                             .video_id = std::string(video),
                             .title = std::string(title),
                             .artist = std::string(artist),
                             .duration_ms = duration_ms});
}

// Kind, identifier and title are present in each object; the other fields appear just when they
// hold something, so a client must treat them as optional.
nlohmann::ordered_json YouTubeItemJSON(const YouTubeItem& it) {
  nlohmann::ordered_json j{{"kind", it.kind}, {"id", it.id}, {"title", it.title}};
  if (!it.subtitle.empty()) j["subtitle"] = it.subtitle;
  if (!it.artist.empty()) j["artist"] = it.artist;
  if (!it.album.empty()) j["album"] = it.album;
  if (it.seconds != 0) j["seconds"] = it.seconds;
  if (!it.image.empty()) j["image"] = it.image;
  return j;
}

}  // namespace quillmere::musicplayer
