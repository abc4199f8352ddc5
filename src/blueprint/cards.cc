/*
 * Builds the card catalogue and reads node configurations against it. The family functions add
 * their cards to a registry keyed by kind, and a list sorted by family is made from it; lookups,
 * Cards and the catalogue's JSON read these two. For a node, ParseConfig matches the raw settings
 * to the card's fields, ConfigField::Parse turns each into a typed value, and the getters of
 * Config read it back by form. Bad settings come back as Result errors, whereas a kind registered
 * twice ends the process.
 */
#include "blueprint/cards.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/format.h"
#include "base/strings.h"
#include "blueprint/patterns.h"
#include "blueprint/program.h"
#include "blueprint/registry.h"
#include "blueprint/widgets.h"

namespace quillmere::blueprint {
namespace {

using nlohmann::json;

// The map and the list hold the same const cards through shared pointers, so sorting copies no
// card.
struct Catalogue {
  detail::Registry registry;
  std::vector<std::shared_ptr<const Card>> sorted;
};

const Catalogue& TheCatalogue() {
  static std::once_flag once;
  static Catalogue* cat = nullptr;
  // Concurrent first callers wait here until the build is done. Nothing called inside may look up
  // a card: it would enter call_once again on the same flag and wait for itself.
  std::call_once(once, [] {
    // The tables first, then the families in their order.
    FixedPatterns();
    Widgets();
    auto* c = new Catalogue();
    detail::AddEvents(c->registry);
    detail::AddFlow(c->registry);
    detail::AddData(c->registry);
    detail::AddNetwork(c->registry);
    detail::AddStorage(c->registry);
    detail::AddSettings(c->registry);
    detail::AddInterface(c->registry);
    detail::AddFunctions(c->registry);
    // Ranks start at 1 ("event" is 1, "flow" 2, "function" 9), which leaves 0 for a family missing
    // from the table.
    auto rank = [](const std::string& family) {
      for (size_t k = 0; k < std::size(kFamilies); k++) {
        if (kFamilies[k] == family) return static_cast<int>(k) + 1;
      }
      return 0;
    };
    for (const auto& [kind, card] : c->registry.by_kind) c->sorted.push_back(card);
    std::stable_sort(c->sorted.begin(), c->sorted.end(), [&](const auto& a, const auto& b) {
      return rank(a->family) < rank(b->family);  // kinds are already in byte order
    });
    cat = c;  // kept for the life of the process
  });
  return *cat;
}

// The unexpected value converts to a Result of whatever type the caller returns, so one helper
// serves them all.
std::unexpected<quillmere::Error> Refuse(std::string msg) { return Fail(quillmere::Error::New(std::move(msg))); }

// The string rule of configuration texts, on a value already read.
Result<std::string> StringRule(const json& j) {
  // Null reads as the empty text, which the caller's own rule may still refuse: an enum field
  // takes null only when "" is among its values.
  if (j.is_null()) return std::string();
  if (!j.is_string()) return Refuse("a text is expected");
  const std::string& s = j.get_ref<const std::string&>();
  if (s.size() > kMaxConfigText) return Refuse("2000 bytes at most");
  return s;
}

bool Matches(const RE2& re, std::string_view s) { return RE2::FullMatch(s, re); }

// Null reads as an empty list and still has to meet the range: with a min of 1 it is refused.
Result<ConfigValue> ParseList(const ConfigField& f, const json& j) {
  std::vector<std::string> out;
  if (!j.is_null()) {
    if (!j.is_array()) return Refuse("a list of texts is expected");
    for (const json& e : j) {
      if (!e.is_string()) return Refuse("a list of texts is expected");
      out.push_back(e.get<std::string>());
    }
  }
  if (static_cast<int64_t>(out.size()) < f.min || static_cast<int64_t>(out.size()) > f.max)
    return Refuse(Sprintf("from %d to %d elements", f.min, f.max));
  for (size_t k = 0; k < out.size(); k++) {
    if (f.kind == kFieldNames && !Matches(FixedPatterns().name, out[k]))
      return Refuse(Sprintf("%q: a name in lower case", out[k]));
    // The search covers the elements before k, so the later of two equal texts is the one refused:
    // "a", "b", "a" fails at k = 2.
    if (out[k].size() > 200 || std::find(out.begin(), out.begin() + static_cast<ptrdiff_t>(k), out[k]) !=
                                   out.begin() + static_cast<ptrdiff_t>(k))
      return Refuse(Sprintf("%q: 200 bytes at most, once", out[k]));
  }
  return out;
}

}  // namespace

// --- registration ---

void detail::Registry::Add(Card card) {
  // Without this check emplace would keep the first card and silently drop the second.
  if (by_kind.contains(card.kind)) {
    std::fprintf(stderr, "blueprint: card %s twice\n", card.kind.c_str());
    std::abort();
  }
  if (card.pins) card.dynamic = true;
  // Copied first because the card is moved from in the same call that takes the key, and the order
  // in which arguments are evaluated is not fixed.
  std::string kind = card.kind;
  by_kind.emplace(std::move(kind), std::make_shared<const Card>(std::move(card)));
}

const Card* LookupCard(std::string_view kind) {
  const auto& by_kind = TheCatalogue().registry.by_kind;
  auto it = by_kind.find(kind);
  // The pointer stays valid for the life of the process, since the catalogue is never freed or
  // changed after it is built.
  return it == by_kind.end() ? nullptr : it->second.get();
}

std::vector<std::shared_ptr<const Card>> Cards() { return TheCatalogue().sorted; }

// --- configuration ---

Result<ConfigValue> ConfigField::Parse(std::string_view raw) const {
  json j = json::parse(raw, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Refuse("not JSON");  // the document reader lets no such value through
  if (kind == kFieldInt) {
    auto range = [&] { return Refuse(Sprintf("a whole number from %d to %d", min, max)); };
    // Null counts as 0 and goes through the range check like any number, so a field with a min of
    // 1 refuses it.
    if (j.is_null()) j = 0;
    if (!j.is_number()) return range();
    // Compared as a double before any conversion: 1e300 gets the message.
    double d = j.get<double>();
    // The test is on the value, not on how it is written: 3.0 is accepted as 3, while 3.5 is
    // refused.
    if (!std::isfinite(d) || d != std::trunc(d) || d < static_cast<double>(min) || d > static_cast<double>(max))
      return range();
    return static_cast<int64_t>(d);
  }
  if (kind == kFieldBool) {
    if (j.is_null()) return false;
    if (!j.is_boolean()) return Refuse("true or false");
    return j.get<bool>();
  }
  if (kind == kFieldText) return TRY(StringRule(j));
  if (kind == kFieldName) {
    Result<std::string> s = StringRule(j);
    // Any failure of the string rule, such as a number or a text that is too long, is replaced by
    // this one message; the enum and asset fields do likewise.
    if (!s || !Matches(FixedPatterns().name, *s)) return Refuse("a name: lower-case letters, digits and _, 32 at most");
    return *s;
  }
  if (kind == kFieldEnum) {
    Result<std::string> s = StringRule(j);
    if (!s || std::find(enum_values.begin(), enum_values.end(), *s) == enum_values.end())
      return Refuse(Sprintf("one of %s", strings::Join(enum_values, ", ")));
    return *s;
  }
  if (kind == kFieldAsset) {
    Result<std::string> s = StringRule(j);
    if (!s || !Matches(FixedPatterns().asset, *s))
      return Refuse("an image of the module's assets: name.png, .jpg or .webp");
    return *s;
  }
  if (kind == kFieldPattern) {
    std::string s = TRY(StringRule(j));
    if (s.size() > 512) return Refuse("512 bytes at most");
    RE2::Options opts;
    opts.set_log_errors(false);
    // Compiled just to check the syntax: the text is what gets stored, so whoever runs the pattern
    // compiles it again. Logging is off because RE2 would otherwise log each bad pattern itself.
    RE2 re(s, opts);
    if (!re.ok()) return Fail(Errorf("not a regular expression: %v", re.error()));
    return s;
  }
  if (kind == kFieldType) {
    std::string s = TRY(StringRule(j));
    // The parsed type is written back as text, so what is stored may differ from what the graph
    // holds.
    return TRY(ParseType(s)).String();
  }
  if (kind == kFieldI18n) {
    if (j.is_null()) return std::string();
    if (j.is_string()) {
      if (j.get_ref<const std::string&>().size() > kMaxConfigText) return Refuse("2000 bytes at most");
      return j.get<std::string>();
    }
    // Whatever is neither null nor a text is left to ParseI18n, which reads the raw JSON again.
    // The size limit below holds for each language, not for their sum.
    I18n t = TRY(ParseI18n(raw));
    for (const auto& [lang, text] : t) {
      if (text.size() > kMaxConfigText) return Refuse("2000 bytes at most");
    }
    return t;
  }
  if (kind == kFieldNames || kind == kFieldTexts) return ParseList(*this, j);
  return Refuse(Sprintf("unknown kind of setting %s", kind));
}

Result<Config> ParseConfig(const Card& card, const RawMap& raw) {
  // Unknown names are refused before any value is read, so a misspelt required setting is reported
  // as unknown rather than as missing.
  for (const auto& [name, value] : raw) {
    bool known = std::any_of(card.config.begin(), card.config.end(), [&](const ConfigField& f) { return f.name == name; });
    if (!known) return Refuse(Sprintf("no setting %q on this card", name));
  }
  Config cfg;
  for (const ConfigField& f : card.config) {
    auto it = raw.find(f.name);
    if (it == raw.end()) {
      // Checks presence only: a required setting given as null gets past this, and its kind
      // decides in Parse.
      if (f.required) return Refuse(Sprintf("setting %q is required", f.name));
      // An absent setting leaves no entry and gets no default from the field: Int then gives 0
      // even when the field's min is 1.
      continue;
    }
    Result<ConfigValue> v = f.Parse(it->second);
    if (!v) return Fail(Errorf("setting %q: %w", f.name, v.error()));
    cfg.emplace(f.name, std::move(*v));
  }
  return cfg;
}

std::string Config::Str(std::string_view name) const {
  auto it = find(name);
  if (it == end()) return {};
  // get_if gives null for another form instead of throwing. An i18n setting written as a plain
  // text can be read here too; one written per language gives "".
  const std::string* s = std::get_if<std::string>(&it->second);
  return s ? *s : std::string();
}

int64_t Config::Int(std::string_view name) const {
  auto it = find(name);
  if (it == end()) return 0;
  // A result of 0 may mean absent, another form or a stored 0; a caller that must tell them apart
  // has to use find.
  const int64_t* v = std::get_if<int64_t>(&it->second);
  return v ? *v : 0;
}

bool Config::Bool(std::string_view name) const {
  auto it = find(name);
  if (it == end()) return false;
  const bool* v = std::get_if<bool>(&it->second);
  return v ? *v : false;
}

std::vector<std::string> Config::List(std::string_view name) const {
  auto it = find(name);
  if (it == end()) return {};
  const auto* v = std::get_if<std::vector<std::string>>(&it->second);
  return v ? *v : std::vector<std::string>{};
}

std::optional<I18n> Config::Texts(std::string_view name) const {
  auto it = find(name);
  if (it == end()) return std::nullopt;
  if (const I18n* t = std::get_if<I18n>(&it->second)) return *t;
  // A stored empty text, as an i18n setting given as null leaves, yields one entry with an empty
  // text; none means absent or another form.
  if (const std::string* s = std::get_if<std::string>(&it->second)) return I18n{{"", *s}};
  return std::nullopt;
}

// The pointer leads into the program's own variable table and must not outlive that entry. A check
// without a program gives the same refusal as an unknown name.
Result<const CVar*> NodeCheck::Variable() const {
  std::string name = cfg.Str("name");
  if (prog != nullptr) {
    auto it = prog->variables.find(name);
    if (it != prog->variables.end()) return &it->second;
  }
  return Refuse(Sprintf("no variable %q", name));
}

// --- shared helpers of the families ---

std::vector<std::string> Numbered(std::string_view prefix, int64_t n) {
  std::vector<std::string> out;
  // Counts from 1: the prefix "in" with n = 2 gives "in_1" and "in_2". A negative n gives none,
  // like 0.
  for (int64_t k = 1; k <= n; k++) out.push_back(Sprintf("%s_%d", prefix, k));
  return out;
}

Result<std::vector<std::string>> Placeholders(std::string_view tmpl) {
  const Patterns& p = FixedPatterns();
  std::vector<std::string> names;
  re2::StringPiece rest(tmpl.data(), tmpl.size());
  std::string name;
  // Each match moves rest past the placeholder, which is what ends the loop; the text before a
  // match is skipped.
  while (RE2::FindAndConsume(&rest, p.placeholder, &name)) {
    if (!Matches(p.name, name)) return Refuse(Sprintf("placeholder {%s}: a name in lower case", name));
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  // Repeats do not count towards the limit: "{a} {b} {a}" holds two names.
  if (names.size() > 16) return Refuse("16 placeholders at most");
  std::string left(tmpl);
  // Complete placeholders are taken out first so that their braces are not mistaken for stray
  // ones: "{a} and {b" leaves " and {b" for the next test.
  RE2::GlobalReplace(&left, p.placeholder, "");
  if (RE2::PartialMatch(left, p.unclosed)) return Refuse("a brace without its pair");
  return names;
}

// --- JSON forms ---

nlohmann::ordered_json ToJSON(const Pin& p) {
  // ordered_json keeps keys in the order they are assigned, so the order of these lines is the
  // order in the output.
  nlohmann::ordered_json j;
  j["name"] = p.name;
  j["type"] = p.type.String();
  if (p.optional) j["optional"] = true;
  return j;
}

nlohmann::ordered_json ToJSON(const ConfigField& f) {
  nlohmann::ordered_json j;
  j["name"] = f.name;
  j["kind"] = f.kind;
  if (f.required) j["required"] = true;
  if (!f.enum_values.empty()) j["enum"] = f.enum_values;
  // A bound of 0 is left out, so a reader must take a missing one as 0: the range 0 to 16 is
  // written with "max" alone.
  if (f.min != 0) j["min"] = f.min;
  if (f.max != 0) j["max"] = f.max;
  return j;
}

nlohmann::ordered_json ToJSON(const Card& c) {
  // The element type picks the ToJSON overload, so the same lambda serves settings and pins.
  auto list = [](const auto& xs) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const auto& x : xs) a.push_back(ToJSON(x));
    return a;
  };
  nlohmann::ordered_json j;
  j["kind"] = c.kind;
  j["family"] = c.family;
  j["label"] = I18nJSON(c.label);
  if (!c.help.empty()) j["help"] = I18nJSON(c.help);
  if (c.pure) j["pure"] = true;
  if (c.event) j["event"] = true;
  if (!c.config.empty()) j["config"] = list(c.config);
  if (!c.inputs.empty()) j["inputs"] = list(c.inputs);
  if (!c.outputs.empty()) j["outputs"] = list(c.outputs);
  if (!c.exec_outs.empty()) j["exec_outputs"] = c.exec_outs;
  // The pin function is not run here: the pins written above are those stored on the card, and
  // this key tells the reader that a node's own may differ.
  if (c.dynamic) j["dynamic"] = true;
  if (!c.only.empty()) j["only"] = c.only;
  return j;
}

nlohmann::ordered_json CatalogueJSON() {
  nlohmann::ordered_json j;
  j["format"] = kFormat;
  nlohmann::ordered_json cards = nlohmann::ordered_json::array();
  // Follows the order of Cards, so the JSON lists the families in their fixed order.
  for (const auto& c : Cards()) cards.push_back(ToJSON(*c));
  j["cards"] = std::move(cards);
  nlohmann::ordered_json widgets = nlohmann::ordered_json::array();
  for (const WidgetSpec& w : Widgets()) widgets.push_back(ToJSON(w));
  j["widgets"] = std::move(widgets);
  return j;
}

}  // namespace quillmere::blueprint
