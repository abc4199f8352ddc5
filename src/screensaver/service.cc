// The scene: settings, backdrops (pooled per account for an hour) and the cards.
#include <algorithm>
#include <random>

#include "base/random.h"
#include "base/strings.h"
#include "screensaver/internal.h"

namespace quillmere::screensaver {

namespace {

// Composes what an idle screen shows for one account and turns it into JSON. Scene works from one
// copy of the settings, gathers backdrops, then appends the weather, Home Assistant and tonight
// cards in that order; a source that fails is logged and left out. The settings, the sources and
// the two per-account caches share one mutex. It is held just to copy or store, so calls to the
// catalogue, the photos and the card components run without it. Until Configure enables the
// module, Scene returns an error.
constexpr size_t kMaxBackdrops = 60;
constexpr size_t kMaxCards = 6;
constexpr size_t kMaxURL = 300;
constexpr size_t kTitle = 120;
constexpr size_t kSubtitle = 80;
constexpr int64_t kPageLimit = 200;
constexpr int kMaxPages = 3;
constexpr int64_t kMaxPhotos = 200;
constexpr Duration kPoolLife = hours(1);
// An empty result is kept for less time, so backdrops that become available show up within minutes
// instead of an hour.
constexpr Duration kEmptyPoolLife = minutes(5);
constexpr Duration kTonightLife = minutes(5);

// One process-wide generator, seeded from the system's source, used under its lock.
void Shuffle(std::vector<Backdrop>& v) {
  // Initialisation of function statics is thread-safe, but drawing from the generator changes its
  // state, so every shuffle holds the lock.
  static std::mutex mu;
  static std::mt19937_64 gen = [] {
    uint64_t seed = 0;
    MustRandomBytes(std::span(reinterpret_cast<uint8_t*>(&seed), sizeof seed), "screensaver: ");
    return std::mt19937_64(seed);
  }();
  std::lock_guard lock(mu);
  std::shuffle(v.begin(), v.end(), gen);
}

// The first backdrop of at most 300 bytes without text, else with text; the bool says
// whether it carries text.
std::optional<std::pair<std::string, bool>> BackdropOf(const std::vector<catalog::ArtworkView>& art) {
  // Two passes over the list: a textless picture anywhere in it wins over a lettered one that
  // comes earlier. An empty language is what marks a picture as textless.
  for (bool text : {false, true}) {
    for (const catalog::ArtworkView& a : art) {
      if (a.kind == "backdrop" && a.url.size() <= kMaxURL && !a.language.empty() == text)
        return std::make_pair(a.url, text);
    }
  }
  return std::nullopt;
}

// Merges several lambdas into one callable for std::visit; a Card alternative without a matching
// lambda then fails to compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

nlohmann::ordered_json NightJSON(const Night& n) { return {{"from", n.from}, {"to", n.to}}; }

}  // namespace

// 2 gives "02", 12 stays "12" and -1 stays "-1".
std::string Pad2(int64_t n) { return n >= 0 && n <= 9 ? "0" + std::to_string(n) : std::to_string(n); }

std::string ImageOf(const std::vector<catalog::ArtworkView>& art, std::initializer_list<std::string_view> kinds) {
  // The kind outranks the absence of text: a lettered "still" is taken before a textless "thumb".
  for (std::string_view kind : kinds) {
    for (bool text : {false, true}) {
      for (const catalog::ArtworkView& a : art) {
        if (a.kind == kind && a.url.size() <= kMaxURL && !a.language.empty() == text) return a.url;
      }
    }
  }
  return "";
}

Pick NextPick(const catalog::ResumeEntry& e) {
  const catalog::Summary& it = e.item;
  Pick p{.item_id = id::Encode("itm", it.id),
         .title = Clip(it.title, kTitle),
         .image = ImageOf(it.artwork, {"still", "thumb", "backdrop", "poster"})};
  if (!e.parent_title.empty()) {
    p.title = Clip(e.parent_title, kTitle);
    std::string sub;
    // Both numbers are needed. Season 1 and episode 2 give "S01E02"; with either missing, the
    // subtitle is the bare episode title, without the separator.
    if (e.season_number && it.index_number) sub = "S" + Pad2(*e.season_number) + "E" + Pad2(*it.index_number);
    if (!it.title.empty()) sub += (sub.empty() ? "" : " · ") + it.title;
    p.subtitle = Clip(sub, kSubtitle);
  } else if (it.year) {
    p.subtitle = std::to_string(*it.year);
  }
  return p;
}

nlohmann::ordered_json ToJSON(const Pick& p) {
  nlohmann::ordered_json j{{"item_id", p.item_id}, {"title", p.title}};
  if (!p.subtitle.empty()) j["subtitle"] = p.subtitle;
  if (!p.image.empty()) j["image"] = p.image;
  return j;
}

// Optional values and empty texts are mostly left out rather than sent as null or "", so a reader
// must treat those keys as optional. The ordered JSON type keeps keys in the order they are added.
nlohmann::ordered_json ToJSON(const Card& c) {
  return std::visit(
      Overload{
          [](const WeatherCard& w) {
            nlohmann::ordered_json now{{"temp_c", w.now.temp_c}, {"code", w.now.code}};
            if (w.now.is_day) now["is_day"] = *w.now.is_day;
            nlohmann::ordered_json j{{"kind", "weather"}, {"place", w.place}, {"now", now}};
            if (w.today) {
              // Starts as an explicit object, so a day with none of its values known is written as
              // {} and not null.
              nlohmann::ordered_json t = nlohmann::ordered_json::object();
              if (w.today->min_c) t["min_c"] = *w.today->min_c;
              if (w.today->max_c) t["max_c"] = *w.today->max_c;
              if (w.today->rain_mm) t["rain_mm"] = *w.today->rain_mm;
              if (!w.today->sunrise.empty()) t["sunrise"] = w.today->sunrise;
              if (!w.today->sunset.empty()) t["sunset"] = w.today->sunset;
              j["today"] = t;
            }
            if (!w.hours.empty()) {
              nlohmann::ordered_json hours = nlohmann::ordered_json::array();
              for (const WeatherHour& h : w.hours) hours.push_back({{"at", h.at}, {"temp_c", h.temp_c}, {"code", h.code}});
              j["hours"] = hours;
            }
            return j;
          },
          [](const EntitiesCard& e) {
            nlohmann::ordered_json j{{"kind", "entities"}};
            if (!e.title.empty()) j["title"] = e.title;
            nlohmann::ordered_json items = nlohmann::ordered_json::array();
            for (const EntityItem& i : e.items) {
              nlohmann::ordered_json it{{"label", i.label}, {"value", i.value}};
              if (!i.icon.empty()) it["icon"] = i.icon;
              if (!i.tone.empty()) it["tone"] = i.tone;
              items.push_back(it);
            }
            j["items"] = items;
            return j;
          },
          [](const TasksCard& t) {
            nlohmann::ordered_json items = nlohmann::ordered_json::array();
            for (const TaskItem& i : t.items) items.push_back({{"text", i.text}, {"done", i.done}});
            nlohmann::ordered_json j{{"kind", "tasks"}, {"title", t.title}, {"items", items}};
            // The key appears just for a positive count.
            if (t.more > 0) j["more"] = t.more;
            return j;
          },
          [](const TonightCard& t) {
            nlohmann::ordered_json j{{"kind", "tonight"}};
            if (t.next) j["next"] = ToJSON(*t.next);
            if (!t.new_.empty()) {
              nlohmann::ordered_json picks = nlohmann::ordered_json::array();
              for (const Pick& p : t.new_) picks.push_back(ToJSON(p));
              j["new"] = picks;
            }
            return j;
          },
      },
      c);
}

nlohmann::ordered_json ToJSON(const Scene& s) {
  nlohmann::ordered_json settings{{"idle_min", s.settings.idle_min},
                                  {"seconds", s.settings.seconds},
                                  {"slide_s", s.settings.slide_s}};
  if (s.settings.night) settings["night"] = NightJSON(*s.settings.night);
  nlohmann::ordered_json backdrops = nlohmann::ordered_json::array();
  for (const Backdrop& b : s.backdrops) {
    nlohmann::ordered_json j{{"url", b.url}, {"source", b.source}};
    if (!b.title.empty()) j["title"] = b.title;
    if (!b.item_id.empty()) j["item_id"] = b.item_id;
    backdrops.push_back(j);
  }
  nlohmann::ordered_json cards = nlohmann::ordered_json::array();
  for (const Card& c : s.cards) cards.push_back(ToJSON(c));
  return {{"version", s.version},
          {"refresh_s", s.refresh_s},
          {"settings", settings},
          {"backdrops", backdrops},
          {"cards", cards}};
}

// Members are initialised in the order the class declares them, so now_ must stay declared before
// weather_ and ha_, which are built from it. cfg_ keeps its defaults, with the module off.
Service::Service(Options o)
    : log_(std::move(o.log)),
      now_(o.now ? o.now : [] { return Now(); }),
      weather_(std::make_unique<Weather>(now_, std::move(o.http), std::move(o.geo_url), std::move(o.forecast_url))),
      ha_(std::make_unique<HomeAssistant>(std::move(o.tune), now_)),
      src_(std::move(o.sources)) {}

// Defined here because the header only declares Weather and HomeAssistant, and unique_ptr needs
// the complete types to delete them.
Service::~Service() = default;

// Cached pools and tonight cards are not cleared; they are served until they age out or Configure
// drops them.
void Service::SetSources(Sources s) {
  std::lock_guard lock(mu_);
  src_ = std::move(s);
}

// Returns a copy, so the callbacks can run after the lock is released, even if SetSources replaces
// them meanwhile.
Sources Service::Src() const {
  std::lock_guard lock(mu_);
  return src_;
}

Config Service::Current() const {
  std::lock_guard lock(mu_);
  return cfg_;
}

bool Service::On() const { return Current().on; }

void Service::Configure(bool enabled, Config cfg) {
  cfg.on = enabled;
  {
    std::lock_guard lock(mu_);
    // Pools depend on the background choice alone, so other setting changes keep them. Turning the
    // module off drops them all.
    if (cfg.background != cfg_.background || !enabled) pools_.clear();
    if (!enabled || !cfg.tonight) tonight_.clear();
    // Copied, not moved, because cfg is still read after the lock is released. A slow component
    // below therefore cannot hold up readers of the settings.
    cfg_ = cfg;
  }
  ha_->Reconfigure(cfg);
  if (!enabled || !cfg.weather) weather_->Forget();
}

// Stops at the first trouble: settings problems, then weather, then Home Assistant. Parts that are
// switched off are not checked, and missing details are reported as needed setup rather than as a
// failed connection.
Status Service::CheckHealth(const Context& ctx) {
  Config cfg = Current();
  if (!cfg.problems.empty()) return Fail(Error::New(strings::Join(cfg.problems, " ; ")));
  if (cfg.weather) {
    if (cfg.city.empty()) return Fail(modules::NeedsSetup("Donnez la ville de la météo"));
    if (Result<screensaver::Place> pl = weather_->Place(ctx, cfg.city); !pl) return Fail(Errorf("météo : %w", pl.error()));
  }
  if (!cfg.ha) return Ok();
  if (cfg.ha_url.empty() || cfg.ha_token.empty())
    return Fail(modules::NeedsSetup("Donnez l’adresse de Home Assistant et un jeton d’accès"));
  if (Status st = ha_->Ping(ctx, cfg); !st) return Fail(Errorf("connexion à Home Assistant : %w", st.error()));
  return Ok();
}

Result<Scene> Service::Scene(const Context& ctx, const identity::Principal& p, std::string_view lang) {
  Config cfg = Current();
  if (!cfg.on) return Fail(kErrDisabled);
  // Qualified because inside this class the plain name Scene means the method.
  screensaver::Scene s;
  s.settings = screensaver::Settings{.idle_min = cfg.idle_min, .seconds = cfg.seconds, .slide_s = cfg.slide_s,
                                     .night = cfg.night};
  s.backdrops = Backdrops(ctx, p, cfg);
  if (cfg.weather && !cfg.city.empty()) {
    Result<WeatherCard> w = weather_->Card(ctx, cfg.city);
    if (w) {
      s.cards.emplace_back(std::move(*w));
    } else {
      log_.Warn(ctx, "screensaver: weather", logging::Err(w.error()));
    }
  }
  if (cfg.ha && !cfg.ha_url.empty() && !cfg.ha_token.empty() && !cfg.entities.empty()) {
    // Replaces the default of 300 seconds so entity states stay fresh. It is set before the read,
    // so it also applies when that read fails.
    s.refresh_s = 30;
    Result<std::vector<Card>> cards = ha_->Cards(ctx, lang, cfg);
    if (cards) {
      for (Card& c : *cards) s.cards.push_back(std::move(c));
    } else {
      log_.Warn(ctx, "screensaver: home assistant", logging::Err(cards.error()));
    }
  }
  if (cfg.tonight) {
    if (std::optional<TonightCard> t = Tonight(ctx, p)) {
      // Keeps the last place for the tonight card: one weather card and six from Home Assistant
      // make 7, are cut to 5, and tonight becomes the sixth. Without a tonight card, the limit
      // below lets six through.
      if (s.cards.size() > kMaxCards - 1) s.cards.resize(kMaxCards - 1);
      s.cards.emplace_back(std::move(*t));
    }
  }
  if (s.cards.size() > kMaxCards) s.cards.resize(kMaxCards);
  return s;
}

std::vector<Backdrop> Service::Backdrops(const Context& ctx, const identity::Principal& p, const Config& cfg) {
  const Time now = now_();
  Sources src;
  {
    std::lock_guard lock(mu_);
    // The background is compared as well as the age, so a pool stored by a scene that began under
    // an earlier setting is not served after a change.
    if (auto it = pools_.find(p.account_id); it != pools_.end() && it->second.background == cfg.background) {
      Duration life = it->second.items.empty() ? kEmptyPoolLife : kPoolLife;
      if (now - it->second.at < life) return it->second.items;
    }
    src = src_;
  }
  std::vector<Backdrop> lib, photos;
  if (cfg.background != "photos") lib = LibraryBackdrops(ctx, p, src);
  if (cfg.background != "library") photos = PhotoBackdrops(ctx, p, src);
  std::vector<Backdrop> out;
  // Takes library and photo in turn, and the longer list goes on alone when the other ends. Three
  // library pictures and one photo give library, photo, library, library; two full lists give 30
  // of each.
  for (size_t i = 0; out.size() < kMaxBackdrops && (i < lib.size() || i < photos.size()); ++i) {
    if (i < lib.size()) out.push_back(lib[i]);
    if (i < photos.size() && out.size() < kMaxBackdrops) out.push_back(photos[i]);
  }
  // An account without usable photos gets library pictures instead. They are stored under "photos"
  // and, not being empty, last the full hour.
  if (out.empty() && cfg.background == "photos") out = LibraryBackdrops(ctx, p, src);
  std::lock_guard lock(mu_);
  // The age counts from the start of the call, not from the end of the gathering. When two scenes
  // of one account gather at once, the later store replaces the earlier.
  pools_[p.account_id] = Pool{.background = cfg.background, .at = now, .items = out};
  return out;
}

std::vector<Backdrop> Service::LibraryBackdrops(const Context& ctx, const identity::Principal& p, const Sources& src) {
  if (!src.library) return {};
  std::vector<Backdrop> plain, lettered;
  std::string cursor;
  // Reads at most 3 pages of 200, so 600 titles. A failed page ends the loop but keeps what
  // earlier pages gave, and an empty cursor means there are no more.
  for (int page = 0; page < kMaxPages; ++page) {
    catalog::Query q;
    q.sort = std::string(catalog::kSortAdded);
    q.limit = kPageLimit;
    q.cursor = cursor;
    Result<catalog::Page> pg = src.library(ctx, p, std::move(q));
    if (!pg) {
      log_.Warn(ctx, "screensaver: backdrops", logging::Err(pg.error()));
      break;
    }
    for (const catalog::Summary& s : pg->items) {
      std::optional<std::pair<std::string, bool>> img = BackdropOf(s.artwork);
      if (!img) continue;
      Backdrop b{.url = img->first, .source = "library", .title = Clip(s.title, kTitle),
                 .item_id = id::Encode("itm", s.id)};
      (img->second ? lettered : plain).push_back(std::move(b));
    }
    if (pg->next_cursor.empty()) break;
    cursor = pg->next_cursor;
  }
  // Each group is shuffled before the cut so that the cut picks at random, with textless pictures
  // first. 50 textless and 30 lettered keep all 50 and a random 10; the last shuffle then mixes
  // the lettered ones in.
  Shuffle(plain);
  Shuffle(lettered);
  plain.insert(plain.end(), lettered.begin(), lettered.end());
  if (plain.size() > kMaxBackdrops) plain.resize(kMaxBackdrops);
  Shuffle(plain);
  return plain;
}

std::vector<Backdrop> Service::PhotoBackdrops(const Context& ctx, const identity::Principal& p, const Sources& src) {
  if (!src.photos) return {};
  Result<std::vector<Photo>> photos = src.photos(ctx, p, kMaxPhotos);
  if (!photos) {
    log_.Warn(ctx, "screensaver: photos", logging::Err(photos.error()));
    return {};
  }
  // Points into photos, which must outlive this list.
  std::vector<const Photo*> kept;
  for (const Photo& ph : *photos) {
    // Drops pictures known to be portrait: 3000 by 4000 goes, while 4000 by 3000, a square or an
    // unknown size of 0 stays.
    if (!(ph.width > 0 && ph.height > ph.width)) kept.push_back(&ph);
  }
  // With nothing but portraits, they are all used rather than showing none.
  if (kept.empty()) {
    for (const Photo& ph : *photos) kept.push_back(&ph);
  }
  std::vector<Backdrop> out;
  out.reserve(kept.size());
  for (const Photo* ph : kept) out.push_back(Backdrop{.url = "/api/v1/me/library/photos/" + ph->id + "/file", .source = "photo"});
  Shuffle(out);
  return out;
}

std::optional<TonightCard> Service::Tonight(const Context& ctx, const identity::Principal& p) {
  const Time now = now_();
  Sources src;
  {
    std::lock_guard lock(mu_);
    // A cached absence counts too: an account with nothing to show gets nullopt for five minutes
    // without new queries.
    if (auto it = tonight_.find(p.account_id); it != tonight_.end() && now - it->second.at < kTonightLife)
      return it->second.v;
    src = src_;
  }
  TonightCard card;
  if (src.continue_watching) {
    // Asks for ten entries although one is shown, because private ones are skipped and must not
    // appear on an idle screen.
    Result<std::vector<catalog::ResumeEntry>> entries = src.continue_watching(ctx, p, 10);
    if (!entries) {
      log_.Warn(ctx, "screensaver: next up", logging::Err(entries.error()));
    } else {
      for (const catalog::ResumeEntry& e : *entries) {
        if (e.is_private) continue;
        card.next = NextPick(e);
        break;
      }
    }
  }
  if (src.library) {
    catalog::Query q;
    q.sort = std::string(catalog::kSortAdded);
    // One more than the three shown, to make up for the title that may be skipped as already being
    // the next pick.
    q.limit = 4;
    Result<catalog::Page> pg = src.library(ctx, p, std::move(q));
    if (!pg) {
      log_.Warn(ctx, "screensaver: recently added", logging::Err(pg.error()));
    } else {
      for (const catalog::Summary& s : pg->items) {
        if (card.new_.size() >= 3) break;
        std::string item_id = id::Encode("itm", s.id);
        if (card.next && card.next->item_id == item_id) continue;
        card.new_.push_back(Pick{.item_id = std::move(item_id),
                                 .title = Clip(s.title, kTitle),
                                 .subtitle = s.year ? std::to_string(*s.year) : "",
                                 .image = ImageOf(s.artwork, {"backdrop", "poster"})});
      }
    }
  }
  std::optional<TonightCard> out;
  // With neither part filled there is no card, so Scene does not give up a place for it.
  if (card.next || !card.new_.empty()) out = std::move(card);
  std::lock_guard lock(mu_);
  tonight_[p.account_id] = CachedTonight{.at = now, .v = out};
  return out;
}

}  // namespace quillmere::screensaver
