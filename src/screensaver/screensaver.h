// The built-in module "screensaver" (Économiseur d’écran): what an idle TV or app shows. For
// each signed-in account the service composes a scene: the display settings, backdrops from
// the account's libraries, its private photos or both, and up to six small cards (the weather
// from Open-Meteo, Home Assistant entities and to-do lists, what to watch tonight).
//
// The service reads the catalogue and the private photos only through the Sources that the
// composition root gives it once those services exist; it keeps per-account pools of
// backdrops (an hour) and tonight cards (5 minutes) in memory, and nothing on disk.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "catalog/service.h"
#include "identity/identity.h"
#include "modules/modules.h"
#include "platform/id/id.h"
#include "platform/logging/logger.h"
#include "platform/outbound/outbound.h"

namespace quillmere::screensaver {

// The Open-Meteo hosts, shared by the module's declared network uses and the default
// addresses of the weather card.
inline constexpr std::string_view kGeoHost = "geocoding-api.open-meteo.com";
inline constexpr std::string_view kForecastHost = "api.open-meteo.com";

// "module_disabled" 404 "the screensaver module is off": every scene while the module is off.
extern const Error kErrDisabled;

// --- Settings ------------------------------------------------------------------------------

// The night hours, "HH:MM" each.
struct Night {
  std::string from;
  std::string to;
  friend bool operator==(const Night&, const Night&) = default;
};

// One Home Assistant entity to show: its lowercase id and the label typed after "=".
struct EntityRef {
  std::string id;
  std::string label;
  friend bool operator==(const EntityRef&, const EntityRef&) = default;
};

// The module's settings once read; copied by value wherever it travels.
struct Config {
  bool on = false;  // the module's enabled flag, set by the service
  int64_t idle_min = 5;
  int64_t slide_s = 40;
  bool seconds = true;
  std::optional<Night> night;  // none: night mode off or its hours invalid
  std::string background = "library";  // "library", "photos" or "both"
  bool tonight = true;
  bool weather = false;
  std::string city;
  bool ha = false;
  std::string ha_url;  // scheme and host with port; empty when unset or invalid
  std::string ha_token;
  std::vector<EntityRef> entities;  // at most 24, in the order typed
  std::vector<std::string> problems;  // French, in the order found
};

// Reads the settings the module service hands over; never fails (an unusable value falls
// back to its default or adds a problem). on stays false.
Config ParseConfig(const modules::Values& settings);

// The text cut to at most n characters (code points): the first n-1, trimmed, and "…".
std::string Clip(std::string_view s, size_t n);

// --- The scene -----------------------------------------------------------------------------

struct Settings {
  int64_t idle_min = 0;
  bool seconds = false;
  int64_t slide_s = 0;
  std::optional<Night> night;
};

struct Backdrop {
  std::string url;
  std::string source;  // "library" or "photo"
  std::string title;
  std::string item_id;
  friend bool operator==(const Backdrop&, const Backdrop&) = default;
};

struct Pick {
  std::string item_id;
  std::string title;
  std::string subtitle;
  std::string image;
  friend bool operator==(const Pick&, const Pick&) = default;
};

struct TonightCard {
  std::optional<Pick> next;
  std::vector<Pick> new_;  // "new"
};

struct Conditions {
  double temp_c = 0;
  int64_t code = 0;
  std::optional<bool> is_day;
};

struct WeatherToday {
  std::optional<double> min_c, max_c, rain_mm;
  std::string sunrise, sunset;
};

struct WeatherHour {
  std::string at;
  double temp_c = 0;
  int64_t code = 0;
};

struct WeatherCard {
  std::string place;
  Conditions now;
  std::optional<WeatherToday> today;
  std::vector<WeatherHour> hours;
};

struct EntityItem {
  std::string label;
  std::string value;
  std::string icon;
  std::string tone;
};

struct EntitiesCard {
  std::string title;
  std::vector<EntityItem> items;
};

struct TaskItem {
  std::string text;
  bool done = false;
};

struct TasksCard {
  std::string title;
  std::vector<TaskItem> items;
  int64_t more = 0;
};

using Card = std::variant<WeatherCard, EntitiesCard, TasksCard, TonightCard>;

struct Scene {
  int64_t version = 1;
  int64_t refresh_s = 300;
  screensaver::Settings settings;
  std::vector<Backdrop> backdrops;
  std::vector<Card> cards;  // at most 6
};

nlohmann::ordered_json ToJSON(const Pick& p);
nlohmann::ordered_json ToJSON(const Card& c);
nlohmann::ordered_json ToJSON(const Scene& s);

// --- The service ---------------------------------------------------------------------------

// A private photo as the backdrops need it.
struct Photo {
  std::string id;  // the public id ("pho_…")
  int64_t width = 0, height = 0;  // 0 when unknown
};

// What the service reads of the rest of the server; each may be absent.
struct Sources {
  // One catalogue page the principal may see (sort, limit and cursor only).
  std::function<Result<catalog::Page>(const Context&, const identity::Principal&, catalog::Query)> library;
  // The principal's continue-watching list, at most that many entries.
  std::function<Result<std::vector<catalog::ResumeEntry>>(const Context&, const identity::Principal&, int64_t)>
      continue_watching;
  // The principal's own private photos, newest first, at most that many.
  std::function<Result<std::vector<Photo>>(const Context&, const identity::Principal&, int64_t)> photos;
};

struct Options {
  screensaver::Sources sources;
  logging::Logger log;
  std::function<Time()> now;  // default: the system clock
  // The weather's client and addresses; default: its own client for the two Open-Meteo
  // hosts, and their HTTPS addresses. Tests point them at a fake.
  std::optional<outbound::Client> http;
  std::string geo_url;
  std::string forecast_url;
  // Applied to the Home Assistant client's options before the client is made.
  std::function<outbound::Options(outbound::Options)> tune;
};

class Weather;
class HomeAssistant;

class Service {
 public:
  explicit Service(Options o);
  ~Service();

  void SetSources(Sources s);
  // The scene of the principal; kErrDisabled while the module is off. lang chooses the
  // language of the Home Assistant cards ("en…": English, else French).
  Result<screensaver::Scene> Scene(const Context& ctx, const identity::Principal& p, std::string_view lang);
  bool On() const;

  // The module's side: a new configuration (clears what it makes stale), and its check.
  void Configure(bool enabled, Config cfg);
  Status CheckHealth(const Context& ctx);
  Config Current() const;

 private:
  struct Pool {
    std::string background;
    Time at{};
    std::vector<Backdrop> items;
  };
  struct CachedTonight {
    Time at{};
    std::optional<TonightCard> v;
  };

  Sources Src() const;
  std::vector<Backdrop> Backdrops(const Context& ctx, const identity::Principal& p, const Config& cfg);
  std::vector<Backdrop> LibraryBackdrops(const Context& ctx, const identity::Principal& p, const Sources& src);
  std::vector<Backdrop> PhotoBackdrops(const Context& ctx, const identity::Principal& p, const Sources& src);
  std::optional<TonightCard> Tonight(const Context& ctx, const identity::Principal& p);

  logging::Logger log_;
  std::function<Time()> now_;
  std::unique_ptr<Weather> weather_;
  std::unique_ptr<HomeAssistant> ha_;
  mutable std::mutex mu_;
  Sources src_;
  Config cfg_;
  std::unordered_map<id::ID, Pool> pools_;
  std::unordered_map<id::ID, CachedTonight> tonight_;
};

// The module contract over the service.
class Module final : public modules::Module {
 public:
  explicit Module(std::shared_ptr<Service> s) : s_(std::move(s)) {}
  Status Check(const Context& ctx) override { return s_->CheckHealth(ctx); }
  void Configure(const Context& ctx, bool enabled, const modules::Values& settings) override;
  modules::Manifest Manifest() const override;
  std::string Unavailable() const override { return ""; }

 private:
  std::shared_ptr<Service> s_;
};

}  // namespace quillmere::screensaver
