// The card catalogue: every card kind a graph may use, with its pins, configuration fields
// and labels; the reading of a node's configuration; the pin functions through which a
// dynamic card computes its pins; and the records those functions read while a node is
// compiled. The catalogue is built once, on first use, and is read-only afterwards: any
// number of threads read it without a lock.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/result.h"
#include "blueprint/graph.h"
#include "blueprint/types.h"
#include "blueprint/values.h"

namespace quillmere::blueprint {

// One data pin of a card.
struct Pin {
  std::string name;
  Type type;
  bool optional = false;  // an unlinked input without a value is allowed
  bool operator==(const Pin&) const = default;
};

// The kinds of configuration field.
inline constexpr std::string_view kFieldInt = "int";
inline constexpr std::string_view kFieldName = "name";
inline constexpr std::string_view kFieldText = "text";
inline constexpr std::string_view kFieldType = "type";
inline constexpr std::string_view kFieldBool = "bool";
inline constexpr std::string_view kFieldEnum = "enum";
inline constexpr std::string_view kFieldI18n = "i18n";
inline constexpr std::string_view kFieldAsset = "asset";
inline constexpr std::string_view kFieldNames = "names";
inline constexpr std::string_view kFieldTexts = "texts";
inline constexpr std::string_view kFieldPattern = "pattern";

// A decoded configuration value: int64_t for int; bool; a text for name, text, type (the
// normalised type), enum, asset and pattern; a text or I18n for i18n; texts for names and
// texts.
using ConfigValue = std::variant<int64_t, bool, std::string, I18n, std::vector<std::string>>;

// One setting of a card.
struct ConfigField {
  std::string name;
  std::string kind;  // one of the kField* kinds
  bool required = false;
  std::vector<std::string> enum_values;  // "enum": the allowed texts of an enum field
  // The range of an int, or of the number of elements of names and texts (inclusive).
  int64_t min = 0;
  int64_t max = 0;

  // Decodes and checks one raw JSON value; the error says what is expected.
  Result<ConfigValue> Parse(std::string_view raw) const;
};

// A node's decoded configuration: only the fields it sets.
struct Config : std::map<std::string, ConfigValue, std::less<>> {
  // The value under name when it has that form, else the empty value.
  std::string Str(std::string_view name) const;
  int64_t Int(std::string_view name) const;
  bool Bool(std::string_view name) const;
  std::vector<std::string> List(std::string_view name) const;
  // An I18n value; a text as a one-entry I18n under the empty language (Pick gives it for
  // every locale); otherwise none.
  std::optional<I18n> Texts(std::string_view name) const;
};

// --- What a pin function reads while one node is compiled. The checker fills them. ---

// What the checker knows of the module around the graph.
struct Env {
  std::map<std::string, std::string, std::less<>> settings;  // setting key to its type
  std::map<std::string, std::string, std::less<>> surfaces;  // surface name to placement
  std::optional<std::vector<std::string>> assets;            // image names; none: unknown
};

// The compiled records a pin function reads (blueprint/program.h).
struct CVar;
struct Unit;
struct Program;

// The check context handed to a pin function.
struct NodeCheck {
  const Node* node = nullptr;
  Config cfg;
  const Env* env = nullptr;
  const Program* prog = nullptr;
  const Unit* unit = nullptr;
  // What the pin function leaves for the run (a compiled expression...); the compiled node
  // takes it over.
  std::any extra;

  // The variable named by the node's `name` setting, or "no variable %q".
  Result<const CVar*> Variable() const;
};

// The pins a pin function gives a node.
struct Pins {
  std::vector<Pin> inputs;
  std::vector<Pin> outputs;
  std::vector<std::string> exec_outs;
};
using PinFunc = std::function<Result<Pins>(NodeCheck&)>;

// The three marked refusals of pin functions: a text printed as it is. The checker maps
// them to the codes host, secret_leak and setting; any other error is config. Made with
// quillmere::Error::Make(HostError("...")), found with As<HostError>(err).
template <class Tag>
class MarkedError final : public ErrorValue {
 public:
  explicit MarkedError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }
  std::string_view TypeName() const override { return Tag::kName; }

 private:
  std::string text_;
};
struct HostTag {
  static constexpr std::string_view kName = "blueprint.hostError";
};
struct SecretTag {
  static constexpr std::string_view kName = "blueprint.secretError";
};
struct SettingTag {
  static constexpr std::string_view kName = "blueprint.settingError";
};
using HostError = MarkedError<HostTag>;
using SecretError = MarkedError<SecretTag>;
using SettingError = MarkedError<SettingTag>;

// The families, in the order Cards lists them.
inline constexpr std::string_view kFamilies[] = {"event",     "flow", "data",    "network", "storage",
                                                 "settings", "interface", "log", "function"};

// One card kind.
struct Card {
  std::string kind;    // family word or prefix, a dot, a snake_case name
  std::string family;  // one of kFamilies
  I18n label;          // fr and en
  I18n help;
  bool pure = false;   // no execution pins: computed on demand from its inputs
  bool event = false;  // starts runs: no execution input
  std::vector<ConfigField> config;
  std::vector<Pin> inputs;
  std::vector<Pin> outputs;
  std::vector<std::string> exec_outs;  // a statement card with none ends its flow
  bool dynamic = false;                // set when the card has a pin function
  std::string only;                    // "main", "function" or empty: where it may stand
  PinFunc pins;                        // none on static cards
};

// The card of a kind, or null.
const Card* LookupCard(std::string_view kind);
// Every card, sorted by family (kFamilies order, an unknown family first) then by kind in
// byte order. A new list each call; the records are shared and read-only.
std::vector<std::shared_ptr<const Card>> Cards();

// Decodes a node's configuration: "no setting %q on this card" for a name the card lacks,
// then each field in order ("setting %q: %w", "setting %q is required").
Result<Config> ParseConfig(const Card& card, const RawMap& raw);

// prefix_1 ... prefix_n (none when n is 0).
std::vector<std::string> Numbered(std::string_view prefix, int64_t n);
// The distinct placeholder names of a template ("{name}"), in order of first appearance.
Result<std::vector<std::string>> Placeholders(std::string_view tmpl);
// The placeholder names of a template written per language: those of the first language
// visited, every other language holding the same names in any order ("every language has
// the same {holes}").
Result<std::vector<std::string>> TemplateNames(const I18n& texts);

// The JSON forms the studio serves (keys in the card's order, empty keys left out).
nlohmann::ordered_json ToJSON(const Pin& p);
nlohmann::ordered_json ToJSON(const ConfigField& f);
nlohmann::ordered_json ToJSON(const Card& c);
// {"format": 2, "cards": Cards(), "widgets": Widgets()}: the studio's catalogue.
nlohmann::ordered_json CatalogueJSON();

}  // namespace quillmere::blueprint
