// The screensaver's settings as ParseConfig reads them, Clip, and the pure rules of the cards:
// Home Assistant values, icons and numbers, the continue-watching pick and Pad2.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "screensaver/internal.h"

namespace quillmere::screensaver {
namespace {

using nlohmann::json;

// With no stored key the settings read here fall back to their defaults and no problem is noted.
// The night hours are an optional that is set by default, so night mode runs from 23:00 to 07:00
// until it is turned off.
TEST(ParseConfig, DefaultsWithoutStoredSettings) {
  Config c = ParseConfig({});
  // ParseConfig leaves this flag false; being enabled is not one of the stored settings, and
  // callers set it on the parsed config.
  EXPECT_FALSE(c.on);
  EXPECT_EQ(c.idle_min, 5);
  EXPECT_EQ(c.slide_s, 40);
  EXPECT_TRUE(c.seconds);
  EXPECT_EQ(c.background, "library");
  // ASSERT rather than EXPECT, because the next line dereferences the optional.
  ASSERT_TRUE(c.night);
  EXPECT_EQ(*c.night, (Night{"23:00", "07:00"}));
  EXPECT_TRUE(c.tonight);
  EXPECT_FALSE(c.weather);
  EXPECT_FALSE(c.ha);
  EXPECT_TRUE(c.problems.empty());
  // The declared defaults, as the module service hands them over, read the same.
  modules::Values declared;
  // The manifest is asked of a module built on a null service, so Manifest must answer without
  // using the service. A setting that declares no default stays out of the map, which ParseConfig
  // sees as a missing key.
  for (const modules::Setting& s : Module(nullptr).Manifest().settings) {
    if (s.default_value) declared[s.key] = *s.default_value;
  }
  Config d = ParseConfig(declared);
  EXPECT_EQ(d.idle_min, 5);
  EXPECT_EQ(d.slide_s, 40);
  // Compares the optionals themselves, so both being set counts as well as the hours in them.
  EXPECT_EQ(d.night, c.night);
  EXPECT_TRUE(d.problems.empty());
}

// Fractions are cut, not rounded (59.99 gives 59), and the result is held to 0..120 for idle_min
// and 15..600 for slide_s. A value that is no usable number (a text, a boolean, NaN) gives the
// default, 5 or 40, not a limit. 1e300 and the largest uint64 do not fit an int64: a plain cast of
// the latter would give -1 and end at 0 instead of 120.
TEST(ParseConfig, NumbersAreTruncatedAndClamped) {
  struct Case {
    const char* key;
    json value;
    int64_t want;
  } cases[] = {
      {"idle_min", 7.9, 7},
      {"idle_min", -3, 0},
      {"idle_min", -3.5, 0},
      {"idle_min", 500, 120},
      {"idle_min", "10", 5},
      {"idle_min", 1e300, 120},
      {"idle_min", -1e300, 0},
      {"idle_min", std::numeric_limits<double>::quiet_NaN(), 5},
      {"idle_min", std::numeric_limits<uint64_t>::max(), 120},
      {"slide_s", 10, 15},
      {"slide_s", 1000, 600},
      {"slide_s", 59.99, 59},
      {"slide_s", true, 40},
  };
  for (const Case& c : cases) {
    // One key per config, so the other settings are at their defaults and cannot cause the result.
    Config got = ParseConfig({{c.key, c.value}});
    // The key is turned into a std::string because == on two char pointers would compare
    // addresses, not letters.
    EXPECT_EQ(std::string(c.key) == "idle_min" ? got.idle_min : got.slide_s, c.want) << c.key << " " << c.value;
  }
}

// A choice is trimmed but keeps its case: " both " is accepted, while "Both" is no known
// background and gives the default. Booleans count only as JSON booleans.
TEST(ParseConfig, ChoicesBooleansAndNightHours) {
  EXPECT_EQ(ParseConfig({{"background", "Both"}}).background, "library");
  EXPECT_EQ(ParseConfig({{"background", " both "}}).background, "both");
  EXPECT_EQ(ParseConfig({{"background", "photos"}}).background, "photos");
  EXPECT_TRUE(ParseConfig({{"seconds", "false"}}).seconds);  // a text is no boolean
  EXPECT_FALSE(ParseConfig({{"tonight", false}}).tonight);

  // Hours are stored in one form, trimmed and with two digits, so "7:00" becomes "07:00". A range
  // whose start is later than its end is accepted, as in the default that runs past midnight.
  Config seven = ParseConfig({{"night_from", "7:00"}, {"night_to", " 6:30 "}});
  ASSERT_TRUE(seven.night);
  EXPECT_EQ(*seven.night, (Night{"07:00", "06:30"}));
  // One bad end drops the whole range even though night_to still has its valid default. The cases
  // are an hour past 23, a one-digit minute, a minute past 59, letters and a three-digit hour;
  // each gives a single problem.
  for (const char* bad : {"24:00", "7:5", "12:60", "ab:cd", "123:00"}) {
    Config c = ParseConfig({{"night_from", bad}});
    EXPECT_FALSE(c.night) << bad;
    EXPECT_EQ(c.problems, std::vector<std::string>{"les heures de nuit s’écrivent HH:MM, par exemple 23:00"}) << bad;
  }
  // With night mode off the hours are not judged, so a bad one left in the settings raises no
  // problem.
  Config off = ParseConfig({{"night", false}, {"night_from", "24:00"}});
  EXPECT_FALSE(off.night);
  EXPECT_TRUE(off.problems.empty());
  // Any value but the boolean false keeps night mode on.
  EXPECT_TRUE(ParseConfig({{"night", "no"}}).night);
}

// An accepted address is reduced to scheme, host and port, with the scheme in lower case, so paths
// can be appended to it later. Path, query and fragment are dropped without a problem, but a user
// name and password in the address refuse it, as do a scheme other than http or https, a missing
// scheme and a missing host.
TEST(ParseConfig, HomeAssistantAddresses) {
  const std::string problem = "l’adresse de Home Assistant doit commencer par http:// ou https://";
  struct Case {
    const char* in;
    const char* want;  // empty: the address problem
  } cases[] = {
      {"http://homeassistant.local:8123/lovelace/0?kiosk#top", "http://homeassistant.local:8123"},
      {" HTTPS://ha.example.org ", "https://ha.example.org"},
      {"http://[fd00::5]:8123/", "http://[fd00::5]:8123"},
      {"http://user:pw@ha.local:8123", ""},
      {"ftp://ha.local", ""},
      {"ha.local:8123", ""},
      {"homeassistant", ""},
      {"http://", ""},
  };
  for (const Case& c : cases) {
    Config got = ParseConfig({{"ha_url", c.in}});
    EXPECT_EQ(got.ha_url, c.want) << c.in;
    // The empty want serves twice: it is the ha_url expected after a refusal, and it selects the
    // list with the problem over the empty one.
    EXPECT_EQ(got.problems, std::string(c.want).empty() ? std::vector<std::string>{problem}
                                                         : std::vector<std::string>{})
        << c.in;
  }
  // A blank address means that none was given, which is different from a wrong one.
  EXPECT_TRUE(ParseConfig({{"ha_url", "  "}}).problems.empty());
}

// Line breaks, commas and semicolons all separate entries, and empty pieces between them vanish
// without a problem. The part before "=" is trimmed and put in lower case; the part after it is
// the label, trimmed but with its capitals kept. Without "=" the label is empty.
TEST(ParseConfig, EntityLists) {
  Config c = ParseConfig({{"ha_entities", "Sensor.Puissance = Consommation, light.salon;todo.courses\n\n,;"}});
  ASSERT_EQ(c.entities.size(), 3u);
  EXPECT_EQ(c.entities[0], (EntityRef{"sensor.puissance", "Consommation"}));
  EXPECT_EQ(c.entities[1], (EntityRef{"light.salon", ""}));
  EXPECT_EQ(c.entities[2], (EntityRef{"todo.courses", ""}));
  EXPECT_TRUE(c.problems.empty());

  // A bad entry costs only itself: light.ok is kept after two refusals, one for a missing dot and
  // one for the hyphen. The messages quote the entry as read, in lower case and without its label,
  // so "Sensor" is shown as "sensor".
  Config bad = ParseConfig({{"ha_entities", "Sensor\nsensor.a-b = X\nlight.ok"}});
  EXPECT_EQ(bad.entities, std::vector<EntityRef>{(EntityRef{"light.ok", ""})});
  EXPECT_EQ(bad.problems, (std::vector<std::string>{
                              "« sensor » n’est pas une entité de Home Assistant (domaine.nom)",
                              "« sensor.a-b » n’est pas une entité de Home Assistant (domaine.nom)",
                          }));

  // Of 25 entries the first 24 are kept, and the 25th is dropped without a problem.
  std::string many;
  for (int i = 1; i <= 25; ++i) many += "sensor.s" + std::to_string(i) + "\n";
  Config full = ParseConfig({{"ha_entities", many}});
  ASSERT_EQ(full.entities.size(), 24u);
  EXPECT_EQ(full.entities.back().id, "sensor.s24");
  EXPECT_TRUE(full.problems.empty());

  // A label holds at most 40 characters with the ellipsis counted in, so 50 letters become 39 and
  // "…".
  const std::string label50(50, 'a');
  Config cut = ParseConfig({{"ha_entities", "sensor.x = " + label50}});
  EXPECT_EQ(cut.entities.at(0).label, std::string(39, 'a') + "…");
}

// The problems follow a fixed order, night hours, address, entities, whatever the order of the
// keys, which are written here the other way round. The module's check joins them in this order.
TEST(ParseConfig, ProblemsComeInOrder) {
  Config c = ParseConfig({{"ha_entities", "bad"}, {"ha_url", "ftp://x"}, {"night_to", "25:00"}});
  ASSERT_EQ(c.problems.size(), 3u);
  EXPECT_TRUE(c.problems[0].starts_with("les heures de nuit"));
  EXPECT_TRUE(c.problems[1].starts_with("l’adresse de Home Assistant"));
  EXPECT_TRUE(c.problems[2].starts_with("« bad »"));
}

// The limit counts characters, not bytes: "Économiseur" has 11 characters but 12 bytes in UTF-8,
// and fits in 11. The ellipsis takes one place, so a limit of 5 keeps four letters. Trimming can
// make the result shorter than the limit: "ab cdef" at 4 is cut to "ab ", then shown as "ab…".
TEST(Clip, CountsCharactersAndEndsWithAnEllipsis) {
  EXPECT_EQ(Clip("Économiseur", 11), "Économiseur");
  EXPECT_EQ(Clip("Économiseur", 5), "Écon…");
  EXPECT_EQ(Clip("ab cdef", 4), "ab…");  // the cut is trimmed before the ellipsis
  EXPECT_EQ(Clip("", 3), "");
}

// Without attributes the state gets an empty JSON object rather than null, so that a lookup by key
// finds nothing instead of meeting another type.
HAState State(std::string id, std::string state, json attrs = json::object()) {
  return HAState{.entity_id = std::move(id), .state = std::move(state), .attributes = std::move(attrs)};
}

// The domain picks the rule, and for a binary_sensor the device class picks the words and the
// tone. An unavailable, unknown or empty state gives a dash before any of that, as the light and
// lock rows show. States without a wording pass through as they are ("auto", "Bureau"), but a
// binary_sensor treats anything other than "on" as off, hence "weird" giving "Inactif".
TEST(HomeAssistantTexts, ValuesAndTones) {
  struct Case {
    const char* domain;
    const char* dc;
    HAState s;
    Shown fr, en;
  } cases[] = {
      {"light", "", State("light.a", "on"), {"Allumé", ""}, {"On", ""}},
      {"automation", "", State("automation.a", "off"), {"Éteint", ""}, {"Off", ""}},
      {"fan", "", State("fan.a", "auto"), {"auto", ""}, {"auto", ""}},
      {"lock", "", State("lock.a", "locked"), {"Verrouillée", "good"}, {"Locked", "good"}},
      {"lock", "", State("lock.a", "open"), {"Ouverte", "warning"}, {"Unlocked", "warning"}},
      {"lock", "", State("lock.a", "unlocked"), {"Ouverte", "warning"}, {"Unlocked", "warning"}},
      {"lock", "", State("lock.a", "jammed"), {"Bloquée", "danger"}, {"Jammed", "danger"}},
      {"cover", "", State("cover.a", "open"), {"Ouvert", ""}, {"Open", ""}},
      {"cover", "", State("cover.a", "closed"), {"Fermé", ""}, {"Closed", ""}},
      {"cover", "", State("cover.a", "opening"), {"S’ouvre", ""}, {"Opening", ""}},
      {"cover", "", State("cover.a", "closing"), {"Se ferme", ""}, {"Closing", ""}},
      {"person", "", State("person.a", "home"), {"À la maison", "good"}, {"Home", "good"}},
      {"device_tracker", "", State("device_tracker.a", "not_home"), {"Absent", "neutral"}, {"Away", "neutral"}},
      {"person", "", State("person.a", "Bureau"), {"Bureau", "neutral"}, {"Bureau", "neutral"}},
      {"climate", "", State("climate.a", "heat", {{"current_temperature", 19.5}}), {"19,5 °C", ""}, {"19.5 °C", ""}},
      {"climate", "", State("climate.a", "heat", {{"current_temperature", "19"}}), {"heat", ""}, {"heat", ""}},
      {"binary_sensor", "smoke", State("binary_sensor.a", "on"), {"Alerte", "danger"}, {"Alert", "danger"}},
      {"binary_sensor", "moisture", State("binary_sensor.a", "off"), {"OK", "good"}, {"OK", "good"}},
      {"binary_sensor", "door", State("binary_sensor.a", "on"), {"Ouverte", "warning"}, {"Open", "warning"}},
      {"binary_sensor", "garage_door", State("binary_sensor.a", "off"), {"Fermée", ""}, {"Closed", ""}},
      {"binary_sensor", "motion", State("binary_sensor.a", "on"), {"Détecté", ""}, {"Detected", ""}},
      {"binary_sensor", "occupancy", State("binary_sensor.a", "off"), {"Rien", ""}, {"Clear", ""}},
      {"binary_sensor", "", State("binary_sensor.a", "on"), {"Actif", ""}, {"On", ""}},
      {"binary_sensor", "plug", State("binary_sensor.a", "weird"), {"Inactif", ""}, {"Off", ""}},
      {"sensor", "power", State("sensor.p", "1534.2", {{"unit_of_measurement", "W"}}), {"1,5 kW", ""}, {"1.5 kW", ""}},
      {"sensor", "energy", State("sensor.e", "-2500", {{"unit_of_measurement", "Wh"}}), {"-2,5 kWh", ""},
       {"-2.5 kWh", ""}},
      {"sensor", "power", State("sensor.p", "150.6", {{"unit_of_measurement", "W"}}), {"151 W", ""}, {"151 W", ""}},
      {"sensor", "temperature", State("sensor.t", "21.04", {{"unit_of_measurement", "°C"}}), {"21 °C", ""},
       {"21 °C", ""}},
      {"sensor", "", State("sensor.x", "-0.04"), {"0", ""}, {"0", ""}},
      {"sensor", "", State("sensor.x", "inf"), {"inf", ""}, {"inf", ""}},
      {"sensor", "", State("sensor.x", "12 kg"), {"12 kg", ""}, {"12 kg", ""}},
      {"sensor", "", State("sensor.x", "unavailable"), {"—", ""}, {"—", ""}},
      {"light", "", State("light.x", "unknown"), {"—", ""}, {"—", ""}},
      {"lock", "", State("lock.x", ""), {"—", ""}, {"—", ""}},
  };
  // Sensor rows scale by size without regard to sign: 1534.2 W becomes 1.5 kW and -2500 Wh becomes
  // -2.5 kWh, while 150.6 W stays in watts. A state counts as a number only if all of it is one
  // and it is finite, so "12 kg" and "inf" are shown unchanged. A climate entity shows its current
  // temperature only when that is a JSON number; the text "19" falls back to the state.
  for (const Case& c : cases) {
    // The last argument selects English. It changes words and the decimal sign, but the tones are
    // the same in both columns.
    Shown fr = ValueOf(c.domain, c.dc, c.s, false), en = ValueOf(c.domain, c.dc, c.s, true);
    EXPECT_EQ(fr.value, c.fr.value) << c.s.entity_id << " " << c.s.state;
    EXPECT_EQ(fr.tone, c.fr.tone) << c.s.entity_id << " " << c.s.state;
    EXPECT_EQ(en.value, c.en.value) << c.s.entity_id << " " << c.s.state;
    EXPECT_EQ(en.tone, c.en.tone) << c.s.entity_id << " " << c.s.state;
  }
}

// A known device class wins over the domain: a light of class temperature gets the thermometer.
// The state matters for doors and locks, where "jammed" still shows the closed lock. An empty
// result means no icon, as for a sensor without a class.
TEST(HomeAssistantTexts, Icons) {
  struct Case {
    const char *domain, *dc, *state, *want;
  } cases[] = {
      {"sensor", "aqi", "3", "wind"},          {"sensor", "pm25", "3", "wind"},
      {"sensor", "carbon_dioxide", "3", "wind"}, {"sensor", "volatile_organic_compounds", "3", "wind"},
      {"sensor", "pm10", "3", "wind"},         {"binary_sensor", "gas", "on", "flame"},
      {"binary_sensor", "smoke", "on", "flame"}, {"binary_sensor", "carbon_monoxide", "on", "flame"},
      {"sensor", "power", "1", "zap"},         {"sensor", "energy", "1", "zap"},
      {"sensor", "voltage", "1", "zap"},       {"sensor", "current", "1", "zap"},
      {"binary_sensor", "motion", "on", "activity"}, {"binary_sensor", "presence", "on", "activity"},
      {"binary_sensor", "occupancy", "on", "activity"}, {"binary_sensor", "window", "on", "app-window"},
      {"binary_sensor", "door", "on", "door-open"}, {"binary_sensor", "opening", "off", "door-closed"},
      {"binary_sensor", "garage_door", "on", "door-open"}, {"sensor", "battery", "80", "battery"},
      {"sensor", "humidity", "50", "droplets"}, {"binary_sensor", "moisture", "on", "droplets"},
      {"sensor", "illuminance", "5", "sun"},   {"sensor", "temperature", "20", "thermometer"},
      {"fan", "", "on", "fan"},                {"sun", "", "above_horizon", "sun"},
      {"lock", "", "unlocked", "lock-open"},   {"lock", "", "open", "lock-open"},
      {"lock", "", "jammed", "lock"},          {"cover", "", "open", "blinds"},
      {"light", "", "on", "lightbulb"},        {"person", "", "home", "user"},
      {"device_tracker", "", "home", "user"},  {"switch", "", "on", "power"},
      {"input_boolean", "", "on", "power"},    {"vacuum", "", "docked", "bot"},
      {"climate", "", "heat", "thermometer"},  {"weather", "", "sunny", "cloud"},
      {"media_player", "", "playing", "tv"},   {"sensor", "", "3", ""},
      {"automation", "", "on", ""},            {"light", "temperature", "on", "thermometer"},
  };
  for (const Case& c : cases) EXPECT_EQ(IconOf(c.domain, c.dc, c.state), c.want) << c.domain << "/" << c.dc;
}

TEST(HomeAssistantTexts, Numbers) {
  struct Case {
    double v;
    const char *fr, *en;
  } cases[] = {
      {1.5342, "1,5", "1.5"}, {150.6, "151", "151"}, {-0.04, "0", "0"},   {19.5, "19,5", "19.5"},
      {21.04, "21", "21"},    {0.25, "0,2", "0.2"},  {99.96, "100", "100"}, {-150.5, "-150", "-150"},
      {1e6, "1000000", "1000000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Number(c.v, false), c.fr) << c.v;
    EXPECT_EQ(Number(c.v, true), c.en) << c.v;
  }
}

// A picture's language tells whether it carries lettering: empty means text-free, anything else
// means text in that language.
catalog::ArtworkView Art(std::string kind, std::string url, bool text = false) {
  return catalog::ArtworkView{.kind = std::move(kind), .url = std::move(url), .language = text ? "fr" : ""};
}

// An episode is shown under its series, with its number and own title in the subtitle; a film uses
// its own title and its year.
TEST(NextPick, EpisodesAndFilms) {
  const id::ID ep = id::New();
  catalog::ResumeEntry e{.item = catalog::Summary{.id = ep, .title = "Pilote", .index_number = 2},
                         .parent_title = "La Série",
                         .season_number = 1};
  // The last still is the only one without text, but its address is 301 characters long. It makes
  // sure that the length is checked before the preference for text-free pictures can select it.
  e.item.artwork = {Art("poster", "/p"), Art("still", "/s-text", true), Art("backdrop", "/b"),
                    Art("still", "/" + std::string(300, 'x'))};
  Pick p = NextPick(e);
  EXPECT_EQ(p.item_id, id::Encode("itm", ep));
  EXPECT_EQ(p.title, "La Série");
  EXPECT_EQ(p.subtitle, "S01E02 · Pilote");
  EXPECT_EQ(p.image, "/s-text");  // a still with text before any backdrop; the long address never

  // Without a season the whole number goes, although the episode's index 2 is still known.
  e.season_number.reset();
  EXPECT_EQ(NextPick(e).subtitle, "Pilote");
  // Without an episode title the separator goes too, leaving no trailing dot.
  e.season_number = 12;
  e.item.title.clear();
  EXPECT_EQ(NextPick(e).subtitle, "S12E02");

  // The title is held to 120 characters, 119 of the 130 plus the ellipsis, and an item without
  // artwork gives an empty image, not an error.
  catalog::ResumeEntry film{.item = catalog::Summary{.id = ep, .title = std::string(130, 'f'), .year = 1999}};
  Pick f = NextPick(film);
  EXPECT_EQ(f.subtitle, "1999");
  EXPECT_EQ(f.title, std::string(119, 'f') + "…");
  EXPECT_EQ(f.image, "");
}

// Padding applies from 0 to 9 only: -1 is below ten too but must not become "0-1", and longer
// numbers are not cut to two digits.
TEST(Pad2, LeadingZeroBelowTenOnly) {
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {{0, "00"}, {7, "07"}, {9, "09"}, {10, "10"}, {123, "123"}, {-1, "-1"}};
  for (const Case& c : cases) EXPECT_EQ(Pad2(c.n), c.want);
}

}  // namespace
}  // namespace quillmere::screensaver
