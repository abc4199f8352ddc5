// The weather card: the city located once through Open-Meteo's geocoding, the forecast for
// the rounded coordinates, one card in memory for 15 minutes and a failure for one.
#include <cmath>

#include "base/strings.h"
#include "screensaver/internal.h"

namespace quillmere::screensaver {

namespace {

// The age is counted from the moment Card reads the clock, before the request is sent, so a slow
// answer uses up part of its own life.
constexpr Duration kCardLife = minutes(15);
constexpr Duration kFailureLife = minutes(1);
constexpr size_t kPlaceName = 60;
constexpr size_t kMaxHours = 4;

// Rounded to one decimal, halves away from zero.
double Round1(double v) { return std::round(v * 10) / 10; }

// None covers a member that is not a list, a list shorter than the index and a JSON null in the
// slot, so CardOf can index parallel lists without checking their lengths first.
std::optional<double> NumberAt(const nlohmann::json& list, size_t i) {
  if (!list.is_array() || i >= list.size() || !list[i].is_number()) return std::nullopt;
  return list[i].get<double>();
}

// A weather code 0 to 99 (a whole number), or none.
std::optional<int64_t> CodeOf(const nlohmann::json& v) {
  // Floats count as numbers here: 3.0 gives 3, while 3.5 differs from its truncation and gives
  // none. The range is tested before the cast to an integer.
  if (!v.is_number()) return std::nullopt;
  double d = v.get<double>();
  if (d != std::trunc(d) || d < 0 || d > 99) return std::nullopt;
  return static_cast<int64_t>(d);
}

// Lookups chain through absent members: a missing key, or a parent that is not an object, yields a
// shared null whose own members are null again. The result refers into obj or to the static null,
// so obj must outlive it and must not be a temporary.
const nlohmann::json& Member(const nlohmann::json& obj, std::string_view key) {
  static const nlohmann::json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

// Index 0 of a daily list is today at the place.
std::optional<double> First(const nlohmann::json& list) {
  std::optional<double> v = NumberAt(list, 0);
  return v ? std::optional<double>(Round1(*v)) : std::nullopt;
}

std::string FirstClock(const nlohmann::json& list) {
  if (!list.is_array() || list.empty() || !list[0].is_string()) return "";
  return ClockOf(list[0].get_ref<const std::string&>());
}

// Digits are compared by hand, so signs and spaces are refused. With max 23, "23" passes and "24"
// does not.
bool TwoDigits(std::string_view s, int max) {
  if (s.size() != 2 || s[0] < '0' || s[0] > '9' || s[1] < '0' || s[1] > '9') return false;
  return (s[0] - '0') * 10 + (s[1] - '0') <= max;
}

// One decimal, matching what Round1 stored: 48.8566 was kept as 48.9 and is sent as "48.9". A
// tenth of a degree of latitude is about 11 km, so the forecast service learns the area and not
// the exact spot.
std::string Coordinate(double v) { return Sprintf("%.1f", v); }

}  // namespace

// "Valence (Drôme, France)" gives the name "Valence" and the words "drôme" and "france". The name
// goes to the geocoder as typed, while the lowercased words serve PlaceLocked to choose among
// places of the same name.
std::pair<std::string, std::vector<std::string>> SplitCity(std::string_view city) {
  size_t cut = city.find_first_of(",(");
  if (cut == std::string_view::npos) return {std::string(strings::TrimSpace(city)), {}};
  std::string rest(city.substr(cut));
  for (char& c : rest) {
    if (c == '(' || c == ')' || c == ',') c = ' ';
  }
  const std::string lower = strings::ToLowerUnicode(rest);
  std::vector<std::string> words;
  for (std::string_view w : strings::Fields(lower)) words.emplace_back(w);
  return {std::string(strings::TrimSpace(city.substr(0, cut))), std::move(words)};
}

// "2026-12-16T08:05" gives "08:05", and seconds after it are dropped. Anything without a "T" or
// with an hour or minute out of range gives an empty string, which callers read as no time.
std::string ClockOf(std::string_view local) {
  size_t t = local.find('T');
  if (t == std::string_view::npos) return "";
  std::string_view rest = local.substr(t + 1);
  if (rest.size() < 5 || rest[2] != ':') return "";
  if (!TwoDigits(rest.substr(0, 2), 23) || !TwoDigits(rest.substr(3, 2), 59)) return "";
  return std::string(rest.substr(0, 5));
}

// Current temperature and weather code are required, and without them there is no card. The rest
// is optional: a missing or malformed part is left out and does not fail the whole card.
Result<WeatherCard> CardOf(const nlohmann::json& f, const std::string& place) {
  const Error no_current = Error::New("Open-Meteo : pas de conditions actuelles");
  const nlohmann::json& cur = Member(f, "current");
  if (!cur.is_object()) return Fail(no_current);
  const nlohmann::json& temp = Member(cur, "temperature_2m");
  std::optional<int64_t> code = CodeOf(Member(cur, "weather_code"));
  if (!temp.is_number() || !code) return Fail(no_current);
  WeatherCard card{.place = place, .now = Conditions{.temp_c = Round1(temp.get<double>()), .code = *code}};
  if (const nlohmann::json& d = Member(cur, "is_day"); d.is_number()) card.now.is_day = d.get<double>() == 1;

  const nlohmann::json& daily = Member(f, "daily");
  WeatherToday today{.min_c = First(Member(daily, "temperature_2m_min")),
                     .max_c = First(Member(daily, "temperature_2m_max")),
                     .rain_mm = First(Member(daily, "precipitation_sum")),
                     .sunrise = FirstClock(Member(daily, "sunrise")),
                     .sunset = FirstClock(Member(daily, "sunset"))};
  if (today.rain_mm && *today.rain_mm < 0) today.rain_mm.reset();
  // The day's part is set when at least one value was found, so a reader can tell an absent
  // forecast from one with gaps.
  if (today.min_c || today.max_c || today.rain_mm || !today.sunrise.empty() || !today.sunset.empty())
    card.today = today;

  const nlohmann::json& hourly = Member(f, "hourly");
  const nlohmann::json& times = Member(hourly, "time");
  const nlohmann::json& temps = Member(hourly, "temperature_2m");
  const nlohmann::json& codes = Member(hourly, "weather_code");
  const nlohmann::json& now_time = Member(cur, "time");
  // Without a current time this stays empty; any non-empty time compares greater, so the hours
  // then start from the beginning of the list.
  const std::string current = now_time.is_string() ? now_time.get<std::string>() : "";
  if (times.is_array()) {
    for (size_t i = 0; i < times.size() && card.hours.size() < kMaxHours; ++i) {
      if (!times[i].is_string()) continue;
      const std::string& t = times[i].get_ref<const std::string&>();
      // Comparing text is enough because both times share one ISO layout and one time zone, where
      // alphabetical order is time order.
      if (!(t > current)) continue;
      std::string at = ClockOf(t);
      // Only full hours divisible by three are kept. With a current time of 13:45 the card gets
      // 15:00, 18:00, 21:00 and 00:00 of the next day.
      if (at.empty() || at.substr(3) != "00" || std::stoi(at.substr(0, 2)) % 3 != 0) continue;
      // The three hourly lists are parallel, so one index reads the same hour in each. An hour
      // lacking its temperature or code is skipped without using up one of the kMaxHours places.
      std::optional<double> tc = NumberAt(temps, i);
      if (!tc || !codes.is_array() || i >= codes.size()) continue;
      std::optional<int64_t> hc = CodeOf(codes[i]);
      if (!hc) continue;
      card.hours.push_back(WeatherHour{.at = at, .temp_c = Round1(*tc), .code = *hc});
    }
  }
  return card;
}

// An empty URL selects the public endpoint. The default client is built with just the two public
// hosts, so a caller that passes other URLs should pass its own client too.
Weather::Weather(std::function<Time()> now, std::optional<outbound::Client> http, std::string geo_url,
                 std::string forecast_url)
    : http_(http ? std::move(*http)
                 : outbound::New(outbound::Options{.hosts = {std::string(kGeoHost), std::string(kForecastHost)},
                                                   .timeout = seconds(10),
                                                   .max_body = 1 << 20})),
      geo_url_(geo_url.empty() ? "https://" + std::string(kGeoHost) + "/v1/search" : std::move(geo_url)),
      forecast_url_(forecast_url.empty() ? "https://" + std::string(kForecastHost) + "/v1/forecast"
                                         : std::move(forecast_url)),
      now_(std::move(now)) {}

Result<nlohmann::json> Weather::GetJSON(const Context& ctx, const std::string& url) {
  outbound::Response r = TRY(http_.Get(ctx, url));
  if (r.status != 200) return Fail(Errorf("Open-Meteo a répondu %d", r.status));
  // The last argument turns exceptions off: bad JSON comes back as a discarded value, tested next.
  nlohmann::json j = nlohmann::json::parse(r.body, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    return Fail(Errorf("Open-Meteo : réponse illisible : %w", Error::New("not a JSON object")));
  return j;
}

Result<Place> Weather::Place(const Context& ctx, std::string_view city) {
  TRY(gate_.Acquire(ctx));
  SlotHold hold(gate_);
  return PlaceLocked(ctx, city);
}

// The caller must hold the gate, which guards places_. The key is the whole lowercased text, so
// "Valence" and "Valence (Drôme)" are separate entries. Successes alone are stored, so a city that
// was not found is asked for again next time.
Result<Place> Weather::PlaceLocked(const Context& ctx, std::string_view city) {
  const std::string key = strings::ToLowerUnicode(city);
  if (auto it = places_.find(key); it != places_.end()) return it->second;
  auto [name, words] = SplitCity(city);
  // Up to 20 candidates are requested because the first one may be a namesake in another region.
  const std::string url = geo_url_ + "?" +
                          outbound::EncodeForm({{"count", "20"}, {"format", "json"}, {"language", "fr"}, {"name", name}});
  nlohmann::json answer = TRY(GetJSON(ctx, url));
  const nlohmann::json& results = Member(answer, "results");
  // An absent list is an ordinary answer without matches and ends in the "ville introuvable" error
  // below; any other type is an unreadable answer.
  if (!results.is_null() && !results.is_array())
    return Fail(Errorf("Open-Meteo : réponse illisible : %w", Error::New("results: not a list")));
  if (results.is_array()) {
    for (const nlohmann::json& r : results) {
      std::string where;
      for (const char* k : {"country", "admin1", "admin2", "admin3"}) {
        if (const nlohmann::json& v = Member(r, k); v.is_string()) where += v.get<std::string>() + " ";
      }
      // Postcodes join the searched text, so "Valence (26000)" can pick its place by number.
      if (const nlohmann::json& pc = Member(r, "postcodes"); pc.is_array()) {
        for (const nlohmann::json& v : pc) {
          if (v.is_string()) where += v.get<std::string>() + " ";
        }
      }
      where = strings::ToLowerUnicode(where);
      // Each word must occur somewhere in the text, as a substring and in any order. With no
      // words, the first result that has coordinates wins.
      bool match = true;
      for (const std::string& w : words) match = match && where.find(w) != std::string::npos;
      const nlohmann::json& lat = Member(r, "latitude");
      const nlohmann::json& lon = Member(r, "longitude");
      if (!match || !lat.is_number() || !lon.is_number()) continue;
      const nlohmann::json& n = Member(r, "name");
      screensaver::Place pl{.name = Clip(n.is_string() ? n.get<std::string>() : name, kPlaceName),
                            .lat = Round1(lat.get<double>()),
                            .lon = Round1(lon.get<double>())};
      places_[key] = pl;
      return pl;
    }
  }
  return Fail(Errorf("ville introuvable : %s", city));
}

// Runs under the gate that Card already holds, hence PlaceLocked: Place would acquire the gate a
// second time.
Result<WeatherCard> Weather::Fetch(const Context& ctx, std::string_view city) {
  screensaver::Place pl = TRY(PlaceLocked(ctx, city));
  // Two days are requested so that the hours shown late in the evening can run past midnight. The
  // "auto" time zone makes the times local to the place, which lets CardOf cut clocks straight
  // from the text.
  const std::string url = forecast_url_ + "?" +
                          outbound::EncodeForm({{"current", "temperature_2m,weather_code,is_day"},
                                                {"daily", "temperature_2m_min,temperature_2m_max,precipitation_sum,"
                                                          "sunrise,sunset"},
                                                {"forecast_days", "2"},
                                                {"hourly", "temperature_2m,weather_code"},
                                                {"latitude", Coordinate(pl.lat)},
                                                {"longitude", Coordinate(pl.lon)},
                                                {"timezone", "auto"}});
  nlohmann::json answer = TRY(GetJSON(ctx, url));
  return CardOf(answer, pl.name);
}

// The gate is held through the request, so a second caller for the same city waits and then finds
// the remembered card or failure instead of asking again.
Result<WeatherCard> Weather::Card(const Context& ctx, std::string_view city) {
  TRY(gate_.Acquire(ctx));
  SlotHold hold(gate_);
  const Time now = now_();
  const std::string key = strings::ToLowerUnicode(city);
  if (last_ && last_key_ == key && now - last_at_ < kCardLife) return *last_;
  // Once the card has expired, a recent failure is returned in its place; the old card is not
  // served.
  if (fail_err_ && fail_key_ == key && now - failed_at_ < kFailureLife) return Fail(*fail_err_);
  Result<WeatherCard> card = Fetch(ctx, city);
  if (!card) {
    // The end of this caller's own request says nothing of Open-Meteo: not remembered.
    if (ctx.Done()) return card;
    fail_key_ = key;
    failed_at_ = now;
    fail_err_ = card.error();
    return card;
  }
  // One card is kept, so a different city replaces it.
  last_ = *card;
  last_key_ = key;
  last_at_ = now;
  fail_key_.clear();
  fail_err_.reset();
  return card;
}

// Waits for a running Card to finish, so its result cannot be stored after the clearing. Located
// places are kept, since coordinates do not go stale like a forecast.
void Weather::Forget() {
  if (!gate_.Acquire(Context())) return;
  SlotHold hold(gate_);
  last_.reset();
  last_key_.clear();
  fail_key_.clear();
  fail_err_.reset();
}

}  // namespace quillmere::screensaver
