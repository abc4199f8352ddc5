// The module's declaration and the reading of its settings.
#include <cmath>

#include "base/strings.h"
#include "base/url.h"
#include "screensaver/internal.h"

namespace quillmere::screensaver {

namespace {

// Counts valid entities only; those past the 24th are dropped without an entry in problems.
constexpr size_t kMaxEntities = 24;
constexpr size_t kLabel = 40;

// The pointer leads into m and is good only while m lives unchanged. A missing key and a value of
// another kind both give nullptr, so callers cannot tell them apart.
const std::string* TextOf(const modules::Values& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end() || !it->second.is_string()) return nullptr;
  return &it->second.get_ref<const std::string&>();
}

std::string TrimmedText(const modules::Values& m, const std::string& key) {
  const std::string* s = TextOf(m, key);
  return s ? std::string(strings::TrimSpace(*s)) : std::string();
}

// An empty optional stands for a missing key or a value that is not a boolean, which lets each
// caller pick its own default, true for some settings and false for others.
std::optional<bool> BoolOf(const modules::Values& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end() || !it->second.is_boolean()) return std::nullopt;
  return it->second.get<bool>();
}

// An integer, or a floating-point number truncated toward zero, clamped to lo..hi while it
// is still floating point (a cast of 1e300 is undefined); NaN and other kinds give def.
int64_t IntOf(const modules::Values& m, const std::string& key, int64_t def, int64_t lo, int64_t hi) {
  auto it = m.find(key);
  if (it == m.end()) return def;
  const nlohmann::json& v = it->second;
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) {
      // Compared while still unsigned: a value above the int64_t range would turn negative in the
      // cast and be clamped to lo instead of hi. This needs hi to be zero or more, which holds for
      // the ranges used here.
      uint64_t u = v.get<uint64_t>();
      return u > static_cast<uint64_t>(hi) ? hi : std::clamp(static_cast<int64_t>(u), lo, hi);
    }
    return std::clamp(v.get<int64_t>(), lo, hi);
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // NaN passes through a clamp because its comparisons are false, and casting it to an integer
    // is undefined, so it has to leave before the next line.
    if (std::isnan(d)) return def;
    // For slide_s, 40.9 gives 40, 14.9 is first raised to 15, and 1e300 comes down to 600.
    d = std::trunc(std::clamp(d, static_cast<double>(lo), static_cast<double>(hi)));
    return static_cast<int64_t>(d);
  }
  return def;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "HH:MM", 00:00 to 23:59.
bool IsHour(std::string_view s) {
  // The length is settled first, so the fixed indexes below stay inside the view.
  if (s.size() != 5 || s[2] != ':') return false;
  if (!IsDigit(s[0]) || !IsDigit(s[1]) || !IsDigit(s[3]) || !IsDigit(s[4])) return false;
  int h = (s[0] - '0') * 10 + (s[1] - '0');
  // The tens digit of the minutes is enough to bound them: 23:59 passes, 23:60 fails on its '6',
  // and 24:00 fails on the hour.
  return h <= 23 && s[3] <= '5';
}

bool IsNameChar(char c) { return (c >= 'a' && c <= 'z') || IsDigit(c) || c == '_'; }

// A domain, a dot and a name, each of lowercase letters, digits and underscores.
bool IsEntityID(std::string_view s) {
  // Only the first dot is exempt from the character test, so a second one fails the whole id:
  // light.salon passes, a.b.c does not. Uppercase fails too, which is why ParseConfig lowers the
  // id beforehand.
  size_t dot = s.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == s.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i != dot && !IsNameChar(s[i])) return false;
  }
  return true;
}

}  // namespace

const Error kErrDisabled = NewCodedError("screensaver.Error", "module_disabled", 404, "the screensaver module is off");

// Shortens to at most n runes, the ellipsis included. A text cut just after a space loses that
// space: "salle de bain" with n = 7 is cut to "salle " and becomes "salle…".
std::string Clip(std::string_view s, size_t n) {
  if (strings::RuneCount(s) <= n) return std::string(s);
  // Without this, n - 1 would wrap around to the largest size_t and the text would come back uncut
  // with an ellipsis added.
  if (n == 0) return "";
  std::string out(strings::TrimSpace(strings::TruncateRunes(s, n - 1)));
  return out + "…";
}

// Has no failure result: a missing or mistyped value takes its default, and text that cannot be
// used leaves its field unset and adds a French message to problems. It starts from a new Config,
// so nothing carries over from earlier settings.
Config ParseConfig(const modules::Values& m) {
  Config c;
  c.idle_min = IntOf(m, "idle_min", 5, 0, 120);
  c.slide_s = IntOf(m, "slide_s", 40, 15, 600);
  c.seconds = BoolOf(m, "seconds").value_or(true);
  c.tonight = BoolOf(m, "tonight").value_or(true);
  c.weather = BoolOf(m, "weather").value_or(false);
  c.ha = BoolOf(m, "ha").value_or(false);
  std::string bg = TrimmedText(m, "background");
  c.background = (bg == "library" || bg == "photos" || bg == "both") ? bg : "library";
  c.city = TrimmedText(m, "weather_city");
  c.ha_token = TrimmedText(m, "ha_token");

  // Only an explicit false turns the night off; a missing or mistyped value compares unequal to it
  // and counts as on.
  if (BoolOf(m, "night") != std::optional<bool>(false)) {
    std::string from = TrimmedText(m, "night_from"), to = TrimmedText(m, "night_to");
    if (from.empty()) from = "23:00";
    if (to.empty()) to = "07:00";
    // Four characters are taken for an hour without its leading zero, so 7:30 becomes 07:30. Other
    // four-character texts get the zero as well and are then refused by IsHour.
    if (from.size() == 4) from = "0" + from;
    if (to.size() == 4) to = "0" + to;
    // Both ends must hold, otherwise there is no night at all and one message covers the pair.
    // Their order is not compared, since a night such as 23:00 to 07:00 runs past midnight.
    if (IsHour(from) && IsHour(to)) {
      c.night = Night{from, to};
    } else {
      c.problems.push_back("les heures de nuit s’écrivent HH:MM, par exemple 23:00");
    }
  }

  if (std::string raw = TrimmedText(m, "ha_url"); !raw.empty()) {
    Result<Url> u = ParseURL(raw);
    if (u && (u->scheme == "http" || u->scheme == "https") && u->has_authority && !u->Hostname().empty() &&
        !u->has_user) {
      // Rebuilt from scheme and host alone, so a pasted path, query or trailing slash disappears.
      // The requests append paths such as /api/states directly to this string.
      c.ha_url = u->scheme + "://" + u->host;
    } else {
      c.problems.push_back("l’adresse de Home Assistant doit commencer par http:// ou https://");
    }
  }

  std::string list = TrimmedText(m, "ha_entities");
  size_t start = 0;
  // The bound includes size() so that the last field, which no separator ends, is read like the
  // others. For "a.b,c.d" start goes 0, 4, 8, and 8 is past the size of 7; an empty list gives one
  // empty field, which is skipped.
  while (start <= list.size()) {
    size_t end = list.find_first_of("\n,;", start);
    if (end == std::string::npos) end = list.size();
    std::string_view field = strings::TrimSpace(std::string_view(list).substr(start, end - start));
    start = end + 1;
    if (field.empty()) continue;
    std::string_view id = field, label;
    // The first '=' splits, so a label may hold further ones, but not a comma, semicolon or
    // newline, which have already ended the field. "Sensor.Puissance = Consommation" gives the id
    // sensor.puissance and the label Consommation.
    if (size_t eq = field.find('='); eq != std::string_view::npos) {
      id = strings::TrimSpace(field.substr(0, eq));
      label = strings::TrimSpace(field.substr(eq + 1));
    }
    std::string lower = strings::ToLower(id);
    if (IsEntityID(lower)) {
      if (c.entities.size() < kMaxEntities) c.entities.push_back(EntityRef{lower, Clip(label, kLabel)});
    } else {
      c.problems.push_back("« " + Clip(lower, kLabel) + " » n’est pas une entité de Home Assistant (domaine.nom)");
    }
  }
  return c;
}

void Module::Configure(const Context&, bool enabled, const modules::Values& settings) {
  s_->Configure(enabled, ParseConfig(settings));
}

// The keys, defaults and ranges here are repeated by hand in ParseConfig. Change both together, or
// the form would offer values that the parser clamps or never reads; slide_s, for instance, is 40
// within 15 to 600 in both places.
modules::Manifest Module::Manifest() const {
  using modules::ChoiceOption;
  using modules::Setting;
  // std::string is not built implicitly from a string_view, so the conversion is spelled out once
  // here.
  auto type = [](std::string_view t) { return std::string(t); };
  return modules::Manifest{
      .id = "screensaver",
      .name = "Économiseur d’écran",
      .description =
          "Quand la TV reste sans action, Quillmere affiche les images de vos films et séries, l’heure, une horloge "
          "à aiguilles et de petites bulles : la météo, « Ce soir sur Quillmere », et ce que vous choisissez dans "
          "Home Assistant. Dans l’application, et comme économiseur du système Android TV.",
      .category = "system",
      .support = "experimental",
      .network =
          {
              modules::Use{.host = std::string(kGeoHost), .why = "situer une fois la ville de la météo"},
              modules::Use{.host = std::string(kForecastHost),
                           .why = "la météo, avec des coordonnées arrondies au dixième de degré, gardée 15 minutes"},
              modules::Use{.host = "l’adresse de Home Assistant que vous donnez, même locale",
                           .why = "l’état des entités choisies et les listes de tâches, toutes les 30 s pendant "
                                  "qu’un économiseur est affiché ; aucune autre adresse locale",
                           .receives = {"secret:ha_token"}},
          },
      .settings =
          {
              Setting{.key = "idle_min",
                      .label = "Délai dans l’application (minutes)",
                      .help = "Sans aucune touche pendant ce temps, hors vidéo. 0 : jamais (seul l’économiseur du "
                              "système).",
                      .type = type(modules::kTypeInt),
                      .default_value = 5,
                      .min = 0,
                      .max = 120},
              Setting{.key = "slide_s",
                      .label = "Durée d’une image (secondes)",
                      .type = type(modules::kTypeInt),
                      .default_value = 40,
                      .min = 15,
                      .max = 600},
              Setting{.key = "seconds",
                      .label = "Trotteuse",
                      .help = "L’aiguille des secondes de l’horloge.",
                      .type = type(modules::kTypeBool),
                      .default_value = true},
              Setting{.key = "background",
                      .label = "Images de fond",
                      .help = "Les photos sont celles de l’espace privé de la personne connectée à la TV, et "
                              "d’elle seule.",
                      .type = type(modules::kTypeChoice),
                      .default_value = "library",
                      .choices = {ChoiceOption{"library", "Films et séries"},
                                  ChoiceOption{"both", "Films et séries, avec mes photos privées"},
                                  ChoiceOption{"photos", "Mes photos privées seulement"}}},
              Setting{.key = "night",
                      .label = "Veille de nuit",
                      .help = "Plus sombre, sans grain ni zoom, aux heures ci-dessous (heure de la TV).",
                      .type = type(modules::kTypeBool),
                      .default_value = true},
              Setting{.key = "night_from",
                      .label = "Nuit : début",
                      .help = "HH:MM",
                      .type = type(modules::kTypeText),
                      .default_value = "23:00"},
              Setting{.key = "night_to",
                      .label = "Nuit : fin",
                      .help = "HH:MM",
                      .type = type(modules::kTypeText),
                      .default_value = "07:00"},
              Setting{.key = "tonight",
                      .label = "Ce soir sur Quillmere",
                      .help = "Le prochain épisode à regarder et les derniers ajouts.",
                      .type = type(modules::kTypeBool),
                      .default_value = true},
              Setting{.key = "weather",
                      .label = "Météo",
                      .help = "Open-Meteo, sans compte.",
                      .type = type(modules::kTypeBool),
                      .default_value = false},
              Setting{.key = "weather_city",
                      .label = "Ville de la météo",
                      .help = "Par exemple « Lyon », ou « Valence, Espagne » pour lever un doute.",
                      .type = type(modules::kTypeText)},
              Setting{.key = "ha", .label = "Home Assistant", .type = type(modules::kTypeBool), .default_value = false},
              Setting{.key = "ha_url",
                      .label = "Adresse de Home Assistant",
                      .help = "Par exemple http://homeassistant.local:8123. Seule cette adresse est jointe.",
                      .type = type(modules::kTypeText)},
              Setting{.key = "ha_token",
                      .label = "Jeton d’accès longue durée",
                      .help = "Profil Home Assistant › Sécurité. Il ne quitte jamais le serveur.",
                      .type = type(modules::kTypeSecret)},
              Setting{.key = "ha_entities",
                      .label = "Entités à montrer",
                      .help = "Une par ligne, avec une étiquette si vous voulez : « sensor.puissance = "
                              "Consommation ». Les listes todo.* deviennent des bulles de tâches.",
                      .type = type(modules::kTypeText)},
          },
  };
}

}  // namespace quillmere::screensaver
