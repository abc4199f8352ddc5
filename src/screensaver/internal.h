// What the files of the screensaver share, and the pure pieces its tests reach: the weather
// and Home Assistant components and the rules that turn states into short texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/slots.h"
#include "screensaver/screensaver.h"

namespace quillmere::screensaver {

// The continue-watching entry as a pick: the series title for an episode, with "S01E02 ·
// Title" as subtitle, else the year.
Pick NextPick(const catalog::ResumeEntry& e);
// 0 to 9 with a leading zero, anything else as it is.
std::string Pad2(int64_t n);
// The first artwork address of the kinds in order, each without text then with text, whose
// address is at most 300 bytes; empty when none qualifies.
std::string ImageOf(const std::vector<catalog::ArtworkView>& art, std::initializer_list<std::string_view> kinds);

// --- Weather -------------------------------------------------------------------------------

struct Place {
  std::string name;
  double lat = 0, lon = 0;  // rounded to a tenth of a degree
};

// The city typed split into the name asked for and the words that pick a result.
std::pair<std::string, std::vector<std::string>> SplitCity(std::string_view city);
// "HH:MM" of a local time text ("2025-01-31T14:15"), or empty.
std::string ClockOf(std::string_view local);
// The card made from a forecast answer for a place; the French error texts of a bad answer.
Result<WeatherCard> CardOf(const nlohmann::json& forecast, const std::string& place);

class Weather {
 public:
  // Without a client: its own for the two Open-Meteo hosts (10 s, 1 MiB); empty addresses:
  // Open-Meteo's HTTPS search and forecast.
  Weather(std::function<Time()> now, std::optional<outbound::Client> http, std::string geo_url,
          std::string forecast_url);
  // The city's card, 15 minutes in memory; a failure is repeated for a minute.
  Result<WeatherCard> Card(const Context& ctx, std::string_view city);
  // The located city (a geocoding request unless already known).
  Result<screensaver::Place> Place(const Context& ctx, std::string_view city);
  // Drops the card and the remembered failure; places stay.
  void Forget();

 private:
  Result<screensaver::Place> PlaceLocked(const Context& ctx, std::string_view city);
  Result<WeatherCard> Fetch(const Context& ctx, std::string_view city);
  Result<nlohmann::json> GetJSON(const Context& ctx, const std::string& url);

  outbound::Client http_;
  std::string geo_url_, forecast_url_;
  std::function<Time()> now_;
  // Held across the requests: one weather request at a time, waiters leaving with their context.
  Slots gate_{1};
  std::unordered_map<std::string, screensaver::Place> places_;
  std::optional<WeatherCard> last_;
  std::string last_key_;
  Time last_at_{};
  Time failed_at_{};
  std::string fail_key_;
  std::optional<Error> fail_err_;
};

// --- Home Assistant ------------------------------------------------------------------------

struct HAState {
  std::string entity_id;
  std::string state;
  nlohmann::json attributes = nlohmann::json::object();
};

struct HATodo {
  std::string summary;
  std::string status;
};

// A value of a state, with its tone (empty when none).
struct Shown {
  std::string value;
  std::string tone;
};
Shown ValueOf(std::string_view domain, std::string_view device_class, const HAState& s, bool english);
std::string IconOf(std::string_view domain, std::string_view device_class, std::string_view state);
// Fixed notation with one decimal below 100 and none from there, ".0" and "-0" dropped, a
// comma in French.
std::string Number(double v, bool english);

class HomeAssistant {
 public:
  HomeAssistant(std::function<outbound::Options(outbound::Options)> tune, std::function<Time()> now);
  // Drops the cached answer; keeps, makes or drops the client for the configured host.
  void Reconfigure(const Config& cfg);
  Status Ping(const Context& ctx, const Config& cfg);
  // The entities card (when it has items) and the to-do cards in configured order.
  Result<std::vector<screensaver::Card>> Cards(const Context& ctx, std::string_view lang, const Config& cfg);

 private:
  struct Answer {
    std::unordered_map<std::string, HAState> states;
    std::unordered_map<std::string, std::vector<HATodo>> todos;
  };
  Result<Answer> Read(const Context& ctx, const Config& cfg);
  Result<std::unordered_map<std::string, std::vector<HATodo>>> ReadTodos(const Context& ctx,
                                                                         const std::vector<std::string>& ids,
                                                                         const Config& cfg);

  std::function<outbound::Options(outbound::Options)> tune_;
  std::function<Time()> now_;
  // Held across the requests of a read (one at a time, waiters leaving with their context);
  // guards everything below.
  Slots gate_{1};
  std::optional<outbound::Client> client_;
  std::string host_;
  Time at_{};
  std::string key_;
  Answer cached_;
  std::optional<Error> last_err_;
};

}  // namespace quillmere::screensaver
