// The Home Assistant cards: the configured instance's states read at most every 30 s with
// its long-lived token, the chosen to-do lists' items, and short texts, tones and icons.
// The token goes only to the configured host, over its scheme, never through a redirect.
#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/strings.h"
#include "base/url.h"
#include "screensaver/internal.h"

namespace quillmere::screensaver {

namespace {

// Applies to failures as well as answers. The comparison in Read is strict, so an answer exactly
// 30 s old is fetched again.
constexpr Duration kFresh = seconds(30);
// Bounds the entities card and each tasks card separately; only a tasks card counts what it leaves
// out.
constexpr size_t kMaxItems = 8;
constexpr size_t kLabel = 40;
constexpr size_t kTask = 80;

const Error kErrNotConfigured = Error::Fixed("pas configuré");

bool In(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

std::string TextAttr(const HAState& s, const char* key) {
  auto it = s.attributes.find(key);
  if (it == s.attributes.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Falls back step by step: the trimmed friendly_name, then the entity id of the state, and the id
// passed in when there is no state at all.
std::string Friendly(const HAState* s, const std::string& id) {
  if (!s) return id;
  std::string name(strings::TrimSpace(TextAttr(*s, "friendly_name")));
  return name.empty() ? s->entity_id : name;
}

// Only 200 passes, other 2xx codes included among the failures. 401 and 403 get their own text
// because they point to the token and not to the address.
Status StatusErr(int status) {
  if (status == 200) return Ok();
  if (status == 401 || status == 403) return Fail(Error::New("jeton d’accès refusé"));
  return Fail(Errorf("réponse %d", status));
}

http::Header Headers(const Config& cfg) {
  http::Header h;
  h.Set("Authorization", "Bearer " + cfg.ha_token);
  h.Set("Content-Type", "application/json");
  return h;
}

// The whole text must be a finite number: "21.5" passes, while "21,5" and "12 W" do not.
// from_chars ignores the locale and also accepts "inf" and "nan", hence the isfinite test.
std::optional<double> Decimal(std::string_view s) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::string Say(bool english, std::string_view en, std::string_view fr) { return std::string(english ? en : fr); }

// What "on" means depends on the device class: an alert for smoke, an open door, a detected
// motion. Any state other than "on" arrives here as off; ValueOf has already taken out the empty,
// unknown and unavailable ones.
Shown BinarySensor(std::string_view device_class, bool on, bool en) {
  if (In(device_class, {"gas", "smoke", "safety", "problem", "moisture", "carbon_monoxide"}))
    return on ? Shown{Say(en, "Alert", "Alerte"), "danger"} : Shown{"OK", "good"};
  if (In(device_class, {"door", "window", "opening", "garage_door"}))
    return on ? Shown{Say(en, "Open", "Ouverte"), "warning"} : Shown{Say(en, "Closed", "Fermée"), ""};
  if (In(device_class, {"motion", "presence", "occupancy"}))
    return on ? Shown{Say(en, "Detected", "Détecté"), ""} : Shown{Say(en, "Clear", "Rien"), ""};
  return on ? Shown{Say(en, "On", "Actif"), ""} : Shown{Say(en, "Off", "Inactif"), ""};
}

}  // namespace

// One decimal below 100, none from there on, and a trailing ".0" is dropped: 21.5 gives "21,5" in
// French, 123.4 gives "123". The order matters: -0.04 prints as "-0.0", loses its ".0" and only
// then matches the "-0" that becomes "0".
std::string Number(double v, bool english) {
  std::string s = Sprintf(std::abs(v) < 100 ? "%.1f" : "%.0f", v);
  if (s.ends_with(".0")) s.resize(s.size() - 2);
  if (s == "-0") return "0";
  if (!english) std::replace(s.begin(), s.end(), '.', ',');
  return s;
}

// Known state words of a domain get a translated text and a tone. A state that its branch does not
// list falls through to the end, where a number is formatted with its unit and other text is shown
// as it came.
Shown ValueOf(std::string_view domain, std::string_view device_class, const HAState& s, bool en) {
  const std::string& st = s.state;
  if (st.empty() || st == "unavailable" || st == "unknown") return {"—", ""};
  if (In(domain, {"light", "switch", "fan", "automation", "input_boolean"})) {
    if (st == "on") return {Say(en, "On", "Allumé"), ""};
    if (st == "off") return {Say(en, "Off", "Éteint"), ""};
  } else if (domain == "lock") {
    if (st == "locked") return {Say(en, "Locked", "Verrouillée"), "good"};
    if (st == "unlocked" || st == "open") return {Say(en, "Unlocked", "Ouverte"), "warning"};
    if (st == "jammed") return {Say(en, "Jammed", "Bloquée"), "danger"};
  } else if (domain == "cover") {
    if (st == "open") return {Say(en, "Open", "Ouvert"), ""};
    if (st == "closed") return {Say(en, "Closed", "Fermé"), ""};
    if (st == "opening") return {Say(en, "Opening", "S’ouvre"), ""};
    if (st == "closing") return {Say(en, "Closing", "Se ferme"), ""};
  } else if (domain == "person" || domain == "device_tracker") {
    if (st == "home") return {Say(en, "Home", "À la maison"), "good"};
    if (st == "not_home") return {Say(en, "Away", "Absent"), "neutral"};
    // Other states, such as the name of a zone, are shown untranslated.
    return {st, "neutral"};
  } else if (domain == "climate") {
    // Without a numeric temperature the climate state itself, such as "heat", is shown through the
    // fall-through.
    if (auto it = s.attributes.find("current_temperature"); it != s.attributes.end() && it->is_number())
      return {Number(it->get<double>(), en) + " °C", ""};
  } else if (domain == "binary_sensor") {
    return BinarySensor(device_class, st == "on", en);
  }
  std::optional<double> v = Decimal(st);
  if (!v) return {st, ""};
  std::string unit = TextAttr(s, "unit_of_measurement");
  // 1534 W becomes 1.534 kW and is shown as "1.5 kW", or "1,5 kW" in French. The absolute value
  // lets negative power scale too: -2500 W gives "-2.5 kW".
  if ((unit == "W" || unit == "Wh") && std::abs(*v) >= 1000) {
    *v /= 1000;
    unit = "k" + unit;
  }
  std::string out = Number(*v, en);
  if (!unit.empty()) out += " " + unit;
  return {out, ""};
}

// The first match wins and device classes come before domains, so a cover of class window gets
// "app-window" and not "blinds". An empty string means that no icon fits.
std::string IconOf(std::string_view domain, std::string_view dc, std::string_view state) {
  if (In(dc, {"aqi", "pm10", "pm25", "carbon_dioxide", "volatile_organic_compounds"})) return "wind";
  if (In(dc, {"gas", "smoke", "carbon_monoxide"})) return "flame";
  if (In(dc, {"power", "energy", "voltage", "current"})) return "zap";
  if (In(dc, {"motion", "presence", "occupancy"})) return "activity";
  if (dc == "window") return "app-window";
  if (In(dc, {"door", "opening", "garage_door"})) return state == "on" ? "door-open" : "door-closed";
  if (dc == "battery") return "battery";
  if (In(dc, {"humidity", "moisture"})) return "droplets";
  if (dc == "illuminance") return "sun";
  if (dc == "temperature") return "thermometer";
  if (domain == "fan") return "fan";
  if (domain == "sun") return "sun";
  if (domain == "lock") return state == "unlocked" || state == "open" ? "lock-open" : "lock";
  if (domain == "cover") return "blinds";
  if (domain == "light") return "lightbulb";
  if (domain == "person" || domain == "device_tracker") return "user";
  if (domain == "switch" || domain == "input_boolean") return "power";
  if (domain == "vacuum") return "bot";
  if (domain == "climate") return "thermometer";
  if (domain == "weather") return "cloud";
  if (domain == "media_player") return "tv";
  return "";
}

HomeAssistant::HomeAssistant(std::function<outbound::Options(outbound::Options)> tune, std::function<Time()> now)
    : tune_(std::move(tune)), now_(std::move(now)) {}

// Takes the same gate as Read, so the client and cache are not swapped in the middle of a fetch.
// The cache is dropped on each call, even when the host stays the same.
void HomeAssistant::Reconfigure(const Config& cfg) {
  if (!gate_.Acquire(Context())) return;
  SlotHold hold(gate_);
  key_.clear();
  cached_ = Answer{};
  last_err_.reset();
  std::string host;
  if (cfg.on && cfg.ha && !cfg.ha_url.empty()) {
    if (Result<Url> u = ParseURL(cfg.ha_url)) host = u->host;
  }
  if (host.empty()) {
    client_.reset();
    host_.clear();
    return;
  }
  // The options below depend on the settings only through the host, so an unchanged host keeps its
  // client; a new token needs none, as it travels in the headers of each request.
  if (client_ && host_ == host) return;
  outbound::Options o{.hosts = {host},
                      .allow_http = true,
                      .local_network = true,
                      .timeout = seconds(8),
                      .max_body = 8 << 20,
                      .no_redirects = true};
  // Runs last, so it can override any option set above.
  if (tune_) o = tune_(std::move(o));
  client_ = outbound::New(std::move(o));
  host_ = host;
}

// Holds the gate only to copy the client: the request itself runs outside it, so a slow answer
// does not hold up Read. The cache is neither read nor filled.
Status HomeAssistant::Ping(const Context& ctx, const Config& cfg) {
  std::optional<outbound::Client> client;
  {
    TRY(gate_.Acquire(ctx));
    SlotHold hold(gate_);
    client = client_;
  }
  if (!client) return Fail(kErrNotConfigured);
  outbound::Response r = TRY(client->Get(ctx, cfg.ha_url + "/api/", Headers(cfg)));
  return StatusErr(r.status);
}

// Keeps the gate through the whole fetch, so callers arriving together wait and then find the
// fresh answer instead of sending requests of their own.
Result<HomeAssistant::Answer> HomeAssistant::Read(const Context& ctx, const Config& cfg) {
  TRY(gate_.Acquire(ctx));
  SlotHold hold(gate_);
  // Address, token and each entity with its label make up the key, so a change to one of them
  // misses the cache even within the 30 s.
  std::string key = cfg.ha_url + "\n" + cfg.ha_token;
  for (const EntityRef& e : cfg.entities) key += "\n" + e.id + "=" + e.label;
  const Time now = now_();
  if (!key_.empty() && key == key_ && now - at_ < kFresh) {
    if (last_err_) return Fail(*last_err_);
    return cached_;
  }
  // Returns before the key is set, so this failure is not remembered and a client configured later
  // is used at once.
  if (!client_) return Fail(kErrNotConfigured);
  key_ = key;
  at_ = now;
  cached_ = Answer{};
  last_err_.reset();
  auto failed = [&](Error err) -> Result<Answer> {
    // The end of this caller's own request says nothing of Home Assistant: not remembered.
    if (ctx.Done()) {
      key_.clear();
    } else {
      last_err_ = err;
    }
    return Fail(std::move(err));
  };
  Result<outbound::Response> r = client_->Get(ctx, cfg.ha_url + "/api/states", Headers(cfg));
  if (!r) return failed(r.error());
  if (Status st = StatusErr(r->status); !st) return failed(st.error());
  // Parsing without exceptions gives a discarded value on bad JSON, which is not an array and so
  // ends in the same failure.
  nlohmann::json list = nlohmann::json::parse(r->body, nullptr, false);
  if (!list.is_array()) return failed(Errorf("réponse illisible : %w", Error::New("not a list of states")));
  std::unordered_map<std::string, bool> wanted;
  std::vector<std::string> todo_ids;
  for (const EntityRef& e : cfg.entities) {
    wanted[e.id] = true;
    if (e.id.starts_with("todo.")) todo_ids.push_back(e.id);
  }
  Answer a;
  for (const nlohmann::json& j : list) {
    if (!j.is_object()) return failed(Errorf("réponse illisible : %w", Error::New("a state is not an object")));
    auto id = j.find("entity_id");
    if (id == j.end() || !id->is_string() || !wanted.contains(id->get<std::string>())) continue;
    HAState s{.entity_id = id->get<std::string>()};
    if (auto st = j.find("state"); st != j.end() && st->is_string()) s.state = st->get<std::string>();
    if (auto at = j.find("attributes"); at != j.end() && at->is_object()) s.attributes = *at;
    // std::move is only a cast here: the key is read before the assignment moves the string out of
    // s.
    a.states[s.entity_id] = std::move(s);
  }
  if (!todo_ids.empty()) {
    // A failed to-do request does not fail the read: the states are kept and the lists stay empty
    // until the next fetch.
    if (auto todos = ReadTodos(ctx, todo_ids, cfg)) a.todos = std::move(*todos);
  }
  cached_ = a;
  return a;
}

// Called by Read with the gate already held, so it uses client_ directly and must not acquire the
// gate again. One request covers all the lists, and one malformed entry fails them all.
Result<std::unordered_map<std::string, std::vector<HATodo>>> HomeAssistant::ReadTodos(
    const Context& ctx, const std::vector<std::string>& ids, const Config& cfg) {
  // The inner pair of strings stays a JSON array, since nlohmann makes an object only when each
  // element is itself a pair beginning with a string.
  nlohmann::ordered_json body{{"entity_id", ids}, {"status", {"needs_action", "completed"}}};
  outbound::Response r =
      TRY(client_->Post(ctx, cfg.ha_url + "/api/services/todo/get_items?return_response", Headers(cfg), body.dump()));
  TRY(StatusErr(r.status));
  nlohmann::json j = nlohmann::json::parse(r.body, nullptr, false);
  auto resp = j.is_object() ? j.find("service_response") : j.end();
  if (j.is_discarded() || !j.is_object() || resp == j.end() || !resp->is_object())
    return Fail(Error::New("screensaver: home assistant: to-do answer unreadable"));
  std::unordered_map<std::string, std::vector<HATodo>> out;
  for (const auto& [id, v] : resp->items()) {
    auto items = v.is_object() ? v.find("items") : v.end();
    if (!v.is_object() || items == v.end() || !items->is_array())
      return Fail(Error::New("screensaver: home assistant: to-do answer unreadable"));
    std::vector<HATodo>& list = out[id];
    for (const nlohmann::json& it : *items) {
      if (!it.is_object()) return Fail(Error::New("screensaver: home assistant: to-do answer unreadable"));
      HATodo t;
      if (auto s = it.find("summary"); s != it.end() && s->is_string()) t.summary = s->get<std::string>();
      if (auto s = it.find("status"); s != it.end() && s->is_string()) t.status = s->get<std::string>();
      list.push_back(std::move(t));
    }
  }
  return out;
}

// Gives at most one entities card, followed by one tasks card for each list that has items. The
// loops follow cfg.entities because the maps from Read have no order, so the cards keep the order
// of the settings.
Result<std::vector<Card>> HomeAssistant::Cards(const Context& ctx, std::string_view lang, const Config& cfg) {
  Answer a = TRY(Read(ctx, cfg));
  const bool en = lang.size() >= 2 && lang.substr(0, 2) == "en";
  EntitiesCard ent{.title = en ? "Home" : "Maison"};
  for (const EntityRef& e : cfg.entities) {
    if (e.id.starts_with("todo.")) continue;
    auto it = a.states.find(e.id);
    // Entities that the answer does not contain are left out and use up none of the eight places.
    if (it == a.states.end() || ent.items.size() >= kMaxItems) continue;
    const HAState& s = it->second;
    std::string domain = e.id.substr(0, e.id.find('.'));
    std::string dc = TextAttr(s, "device_class");
    Shown v = ValueOf(domain, dc, s, en);
    ent.items.push_back(EntityItem{.label = Clip(e.label.empty() ? Friendly(&s, e.id) : e.label, kLabel),
                                   .value = Clip(v.value, kLabel),
                                   .icon = IconOf(domain, dc, s.state),
                                   .tone = v.tone});
  }
  std::vector<Card> out;
  if (!ent.items.empty()) out.emplace_back(std::move(ent));
  for (const EntityRef& e : cfg.entities) {
    auto it = a.todos.find(e.id);
    if (it == a.todos.end() || it->second.empty()) continue;
    std::vector<HATodo> items = it->second;
    // Open tasks move ahead of completed ones, each group in its own order, before the list is
    // cut. With 7 open and 3 completed, the card shows the 7 and one completed, and more ends at
    // 2.
    std::stable_partition(items.begin(), items.end(), [](const HATodo& t) { return t.status != "completed"; });
    auto st = a.states.find(e.id);
    TasksCard card{.title = Clip(e.label.empty() ? Friendly(st == a.states.end() ? nullptr : &st->second, e.id) : e.label,
                                 kLabel)};
    for (const HATodo& t : items) {
      if (card.items.size() >= kMaxItems) {
        card.more++;
        continue;
      }
      card.items.push_back(TaskItem{.text = Clip(t.summary, kTask), .done = t.status == "completed"});
    }
    out.emplace_back(std::move(card));
  }
  return out;
}

}  // namespace quillmere::screensaver
