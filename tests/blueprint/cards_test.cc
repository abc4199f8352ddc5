/*
 * Checks how cards read their settings and which pins they then expose. Raw JSON texts go either
 * straight to ConfigField::Parse or through ParseConfig for a whole card; PinsOf adds the card's
 * pin function, which therefore sees only settings that parsed. Refusals are mostly compared word
 * for word, so rewording a message means changing the expectation here too. The last tests turn to
 * the catalogue itself: lookup, shared records, duplicate kinds and concurrent reads.
 */
#include "blueprint/cards.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <thread>

#include "base/format.h"
#include "blueprint/outcomes.h"

#include "blueprint/registry.h"
#include "blueprint/widgets.h"

namespace quillmere::blueprint {
namespace {

using FieldCase = testing::Outcome<ConfigValue>;

// A case holds the raw JSON, the expected value and, when that value is nullopt, the expected
// message. The field's kind goes along as the first argument.
void CheckField(const ConfigField& f, const std::vector<FieldCase>& cases) {
  testing::CheckOutcomes(f.kind, cases, [&](const std::string& raw) { return f.Parse(raw); });
}

using Texts = std::vector<std::string>;

TEST(ConfigField, Int) {
  const std::string msg = "a whole number from 2 to 16";
  // Both bounds are included, and a number counts as whole by its value, so 16.0 passes and 16.5
  // does not. The huge numbers, among them 2^64 - 1, do not fit int64_t and must be refused with
  // the same message instead of wrapping into the range.
  CheckField({.name = "count", .kind = "int", .min = 2, .max = 16},
             {{"16", int64_t{16}},
              {"16.0", int64_t{16}},
              {"2", int64_t{2}},
              {"16.5", std::nullopt, msg},
              {"17", std::nullopt, msg},
              {"1", std::nullopt, msg},
              {"\"16\"", std::nullopt, msg},
              {"1e300", std::nullopt, msg},
              {"-1e300", std::nullopt, msg},
              {"18446744073709551615", std::nullopt, msg},
              {"null", std::nullopt, msg}});
  // null reads as 0. It passes here because 0 lies within 0 to 10, whereas the field above refuses
  // it because its minimum is 2.
  CheckField({.name = "every_min", .kind = "int", .min = 0, .max = 10}, {{"null", int64_t{0}}});
}

TEST(ConfigField, TextsAndNames) {
  // null counts as an empty list, so with a minimum of 1 it gets the message about the number of
  // elements, not the one about the type. A repeated element gets the same message as one of 201
  // bytes, quoting the element.
  CheckField({.name = "cases", .kind = "texts", .min = 1, .max = 3},
             {{R"(["a", "B c"])", Texts{"a", "B c"}},
              {R"(["a", "b", "a"])", std::nullopt, R"("a": 200 bytes at most, once)"},
              {"\"a\"", std::nullopt, "a list of texts is expected"},
              {"[1]", std::nullopt, "a list of texts is expected"},
              {"[]", std::nullopt, "from 1 to 3 elements"},
              {"null", std::nullopt, "from 1 to 3 elements"},
              {R"(["a", "b", "c", "d"])", std::nullopt, "from 1 to 3 elements"},
              {"[\"" + std::string(201, 'x') + "\"]", std::nullopt, "\"" + std::string(201, 'x') + "\": 200 bytes at most, once"}});
  // With a minimum of 0, null is accepted as an empty list. The elements must also be names, so
  // the capital in "Pass" is refused.
  CheckField({.name = "keys", .kind = "names", .min = 0, .max = 4},
             {{R"(["user", "pass_2"])", Texts{"user", "pass_2"}},
              {"null", Texts{}},
              {R"(["user", "Pass"])", std::nullopt, R"("Pass": a name in lower case)"}});
}

TEST(ConfigField, StringKinds) {
  const std::string name_msg = "a name: lower-case letters, digits and _, 32 at most";
  // null is refused here, unlike in a text field: an empty name is not a name. The last case is 33
  // letters, one over the limit.
  CheckField({.name = "key", .kind = "name"},
             {{R"("api_key")", std::string("api_key")},
              {R"("Api")", std::nullopt, name_msg},
              {"3", std::nullopt, name_msg},
              {"null", std::nullopt, name_msg},
              {"\"" + std::string(33, 'a') + "\"", std::nullopt, name_msg}});
  // null becomes the empty text. The limit counts bytes, so accented letters use up more than one
  // each in UTF-8.
  CheckField({.name = "t", .kind = "text"},
             {{R"("hello")", std::string("hello")},
              {"null", std::string()},
              {"\"" + std::string(2001, 'a') + "\"", std::nullopt, "2000 bytes at most"},
              {"{}", std::nullopt, "a text is expected"}});
  // The comparison is exact: neither a longer word such as "warning" nor another case such as
  // "WARN" finds its way to "warn".
  CheckField({.name = "level", .kind = "enum", .enum_values = {"debug", "info", "warn", "error"}},
             {{R"("warn")", std::string("warn")},
              {R"("warning")", std::nullopt, "one of debug, info, warn, error"},
              {R"("WARN")", std::nullopt, "one of debug, info, warn, error"}});
  const std::string asset_msg = "an image of the module's assets: name.png, .jpg or .webp";
  // Both .jpg and .jpeg pass. The part before the extension must not be empty, hence the refusal
  // of ".webp", and capitals are refused.
  CheckField({.name = "image", .kind = "asset"},
             {{R"("logo-2_x.png")", std::string("logo-2_x.png")},
              {R"("cover.webp")", std::string("cover.webp")},
              {R"("cover.jpeg")", std::string("cover.jpeg")},
              {R"("anim.gif")", std::nullopt, asset_msg},
              {R"("Logo.png")", std::nullopt, asset_msg},
              {R"(".webp")", std::nullopt, asset_msg}});
  // "any" is a pin type in other tests but cannot be chosen in a setting. A list of secrets has
  // its own message, so it is told apart from an unknown type.
  CheckField({.name = "type", .kind = "type"},
             {{R"("list<text>")", std::string("list<text>")},
              {R"("any")", std::nullopt, R"(unknown type "any")"},
              {R"("list<secret>")", std::nullopt, R"(type "list<secret>": no list of secrets)"},
              {"1", std::nullopt, "a text is expected"}});
  // null is false, but a quoted "true" is a text and is not converted.
  CheckField({.name = "b", .kind = "bool"},
             {{"true", true}, {"null", false}, {"\"true\"", std::nullopt, "true or false"}});
  // A kind the parser does not know is an error for the setting, not a silent acceptance of the
  // raw value.
  CheckField({.name = "x", .kind = "colour"}, {{"1", std::nullopt, "unknown kind of setting colour"}});
}

TEST(ConfigField, I18nAndPattern) {
  // A plain text stays a std::string and an object becomes an I18n, so the two forms remain
  // distinguishable after parsing. An object without any language is refused, and the 2000-byte
  // limit holds for a text inside the object as well.
  CheckField({.name = "title", .kind = "i18n"},
             {{R"("Bonjour")", std::string("Bonjour")},
              {R"({"fr": "Bonjour", "en": "Hello"})", I18n{{"fr", "Bonjour"}, {"en", "Hello"}}},
              {R"({"FR": "Bonjour"})", std::nullopt, R"(language "FR": two lower-case letters)"},
              {"{}", std::nullopt, "a text is expected, or one per language: {\"fr\": \"…\", \"en\": \"…\"}"},
              {"\"" + std::string(2001, 'a') + "\"", std::nullopt, "2000 bytes at most"},
              {R"({"fr": ")" + std::string(2001, 'a') + "\"}", std::nullopt, "2000 bytes at most"}});
  ConfigField pattern{.name = "pattern", .kind = "pattern"};
  CheckField(pattern, {{R"("[0-9a-f]{32}")", std::string("[0-9a-f]{32}")},
                       {"\"" + std::string(512, 'a') + "\"", std::string(512, 'a')},
                       {"\"" + std::string(513, 'a') + "\"", std::nullopt, "512 bytes at most"}});
  // Only the start of the message is compared, which leaves the detail after the colon free to
  // change; the whole message is printed on failure.
  Result<ConfigValue> bad = pattern.Parse(R"("(")");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("not a regular expression: ")) << bad.error().Message();
}

TEST(ParseConfig, UnknownMissingAndAbsent) {
  Card c;
  c.kind = "test.card";
  // Only "scope" is required. The minimum of 2 on "count" applies when a value is given and does
  // not make the setting mandatory.
  c.config = {{.name = "scope", .kind = "enum", .required = true, .enum_values = {"subject", "module"}},
              {.name = "title", .kind = "i18n"},
              {.name = "count", .kind = "int", .min = 2, .max = 16}};
  Result<Config> ok = ParseConfig(c, {{"scope", R"("module")"}, {"title", R"("Bonjour")"}});
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->Str("scope"), "module");
  // An absent optional setting is not stored, yet Int still answers 0, a value outside its own 2
  // to 16. Code that must tell absent from given has to use contains.
  EXPECT_FALSE(ok->contains("count"));
  EXPECT_EQ(ok->Int("count"), 0);
  // Asking for a list where the setting holds a text gives an empty list, not a failure.
  EXPECT_TRUE(ok->List("scope").empty());
  // A text given without languages answers for a language nobody declared, here "de".
  EXPECT_EQ(ok->Texts("title")->Pick("de"), "Bonjour");
  EXPECT_FALSE(ok->Texts("count").has_value());

  EXPECT_EQ(ParseConfig(c, {{"scope", R"("module")"}, {"colour", "1"}}).error().Message(),
            R"(no setting "colour" on this card)");
  EXPECT_EQ(ParseConfig(c, {{"title", R"("x")"}}).error().Message(), R"(setting "scope" is required)");
  // ParseConfig puts the name of the setting before the field's own message, so the same refusal
  // reads differently here than in the ConfigField tests.
  EXPECT_EQ(ParseConfig(c, {{"scope", R"("module")"}, {"count", "17"}}).error().Message(),
            R"(setting "count": a whole number from 2 to 16)");
}

TEST(Numbered, Counts) {
  // Numbering starts at 1, so a count of 2 gives then_1 and then_2, and a count of 0 gives no
  // names.
  EXPECT_EQ(Numbered("then", 2), (Texts{"then_1", "then_2"}));
  EXPECT_TRUE(Numbered("case", 0).empty());
}

TEST(Placeholders, Cases) {
  struct Case {
    std::string tmpl;
    // Left empty when the template must be refused, in which case error holds the message.
    std::optional<Texts> want;
    std::string error;
  };
  // Holds {p0} to {p16}: 17 different names, one over the limit of 16. They must differ, because a
  // repeated name is listed once.
  std::string seventeen;
  for (int k = 0; k < 17; k++) seventeen += "{p" + std::to_string(k) + "}";
  // Names come out in order of first appearance, without repeats. A brace followed by a space, a
  // quote or its closing brace is ordinary text, which lets a JSON template such as {"token":
  // "{key}"} through with just "key" as a hole. A brace followed by a letter opens a hole: "{b c}"
  // then fails because a space comes before the closing brace.
  const Case cases[] = {
      {"{user}:{password} and {user}", Texts{"user", "password"}},
      {"no holes, {} and { \"a\": 1 } }", Texts{}},
      {R"({"token": "{key}"})", Texts{"key"}},
      {"Bearer {Key}", std::nullopt, "placeholder {Key}: a name in lower case"},
      {"Bearer {key", std::nullopt, "a brace without its pair"},
      {"{a} {b c}", std::nullopt, "a brace without its pair"},
      {seventeen, std::nullopt, "16 placeholders at most"},
  };
  for (const Case& c : cases) {
    Result<Texts> got = Placeholders(c.tmpl);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.tmpl << ": " << got.error().Message();
      EXPECT_EQ(*got, *c.want) << c.tmpl;
    } else {
      ASSERT_FALSE(got.has_value()) << c.tmpl;
      EXPECT_EQ(got.error().Message(), c.error) << c.tmpl;
    }
  }
}

// Resolves a card's pins as the checker does: configuration, then the pin function.
Result<Pins> PinsOf(std::string_view kind, const RawMap& raw, const Env* env = nullptr, const Program* prog = nullptr,
                    std::any* extra = nullptr) {
  const Card* card = LookupCard(kind);
  // EXPECT and an explicit return are used because the ASSERT macros return nothing and so cannot
  // be used in a function that returns a value.
  EXPECT_NE(card, nullptr) << kind;
  if (card == nullptr || !card->pins) return Fail(quillmere::Error::New("no pin function"));
  Node node{.id = "n", .card = std::string(kind), .config = raw};
  // TRY hands a configuration error straight to the caller, so a test cannot tell from the result
  // alone which of the two stages refused. The check points at the local node, which has to
  // outlive the call to pins.
  NodeCheck nc{.node = &node, .cfg = TRY(ParseConfig(*card, raw)), .env = env, .prog = prog};
  Result<Pins> p = card->pins(nc);
  // Whatever the pin function left in extra, such as a compiled pattern, is copied out before nc
  // goes away.
  if (extra != nullptr) *extra = nc.extra;
  return p;
}

// Gives "name:type" for each pin, in order. The optional flag is not part of the text, so tests
// that care about it check it separately.
std::vector<std::string> Names(const std::vector<Pin>& pins) {
  std::vector<std::string> out;
  for (const Pin& p : pins) out.push_back(p.name + ":" + p.type.String());
  return out;
}

TEST(PinFunctions, Flow) {
  EXPECT_EQ(PinsOf("flow.sequence", {{"count", "2"}})->exec_outs, (Texts{"then_1", "then_2"}));
  EXPECT_EQ(PinsOf("flow.sequence", {{"count", "16"}})->exec_outs.size(), 16u);
  // The count is refused while the settings are parsed, before the pin function runs.
  EXPECT_FALSE(PinsOf("flow.sequence", {{"count", "17"}}).has_value());

  Result<Pins> two = PinsOf("flow.switch", {{"cases", R"(["films", "séries"])"}});
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(Names(two->inputs), (Texts{"value:text"}));
  // Outputs are numbered by position and not named after the cases, so a case such as "séries"
  // does not have to be a valid pin name. "default" comes after them.
  EXPECT_EQ(two->exec_outs, (Texts{"case_1", "case_2", "default"}));
  std::string many = "[";
  // The comma goes before every element but the first, giving ["c0","c1",…,"c63"] once the bracket
  // is closed. The 64 cases plus "default" make 65 outputs.
  for (int k = 0; k < 64; k++) many += (k ? ",\"c" : "\"c") + std::to_string(k) + "\"";
  Result<Pins> sixty_four = PinsOf("flow.switch", {{"cases", many + "]"}});
  ASSERT_TRUE(sixty_four.has_value());
  EXPECT_EQ(sixty_four->exec_outs.size(), 65u);
  EXPECT_EQ(sixty_four->exec_outs.back(), "default");
}

TEST(PinFunctions, StorageAndVariables) {
  // The type setting decides the type of the value output, while "ok" stays a bool.
  Result<Pins> list = PinsOf("store.get", {{"scope", R"("module")"}, {"type", R"("list<text>")"}});
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(Names(list->inputs), (Texts{"key:text"}));
  EXPECT_EQ(Names(list->outputs), (Texts{"value:list<text>", "ok:bool"}));
  Result<Pins> secret = PinsOf("store.get", {{"scope", R"("subject")"}, {"type", R"("secret")"}});
  ASSERT_FALSE(secret.has_value());
  EXPECT_EQ(secret.error().Message(), "a secret is never kept");
  // The error type matters as well as the words: As finds a SecretError here, so a caller can tell
  // this refusal from an ordinary configuration error.
  EXPECT_NE(As<SecretError>(secret.error()), nullptr);

  Program prog;
  // The type of the variable, not a setting of the card, decides the pins of var.get and var.set.
  prog.variables["total"] = CVar{"total", kNumber, "run", 0.0};
  prog.variables["last"] = CVar{"last", kRecord, "module", Rec{}};
  Result<Pins> get = PinsOf("var.get", {{"name", R"("total")"}}, nullptr, &prog);
  ASSERT_TRUE(get.has_value());
  EXPECT_TRUE(get->inputs.empty());
  EXPECT_EQ(Names(get->outputs), (Texts{"value:number"}));
  Result<Pins> set = PinsOf("var.set", {{"name", R"("last")"}}, nullptr, &prog);
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(Names(set->inputs), (Texts{"value:record"}));
  // var.set gives the value back as an output, with the type of its input, and continues through
  // "then".
  EXPECT_EQ(Names(set->outputs), (Texts{"value:record"}));
  EXPECT_EQ(set->exec_outs, (Texts{"then"}));
  for (const char* kind : {"var.get", "var.set"}) {
    Result<Pins> unknown = PinsOf(kind, {{"name", R"("nope")"}}, nullptr, &prog);
    ASSERT_FALSE(unknown.has_value()) << kind;
    EXPECT_EQ(unknown.error().Message(), R"(no variable "nope")");
    // An unknown variable is not a SecretError, unlike the refused secret above.
    EXPECT_EQ(As<SecretError>(unknown.error()), nullptr);
  }
}

TEST(PinFunctions, SettingsAndSecrets) {
  Env env;
  // Maps a setting's key to its declared type. Two types change on the way to a pin: "int" becomes
  // number and "choice" becomes text.
  env.settings = {{"count", "int"}, {"on", "bool"}, {"token", "secret"}, {"base", "text"}, {"pick", "choice"}};
  struct Case {
    const char* key;
    const char* type;
  };
  for (const Case& c : {Case{"count", "number"}, Case{"on", "bool"}, Case{"token", "secret"}, Case{"base", "text"},
                        Case{"pick", "text"}}) {
    // %q puts the key in quotes, since a raw setting has to be JSON text.
    Result<Pins> p = PinsOf("settings.get", {{"key", Sprintf("%q", c.key)}}, &env);
    ASSERT_TRUE(p.has_value()) << c.key;
    EXPECT_EQ(Names(p->outputs), (Texts{std::string("value:") + c.type})) << c.key;
  }
  Result<Pins> undeclared = PinsOf("settings.get", {{"key", R"("missing")"}}, &env);
  ASSERT_FALSE(undeclared.has_value());
  EXPECT_EQ(undeclared.error().Message(), R"(the manifest has no setting "missing")");
  // A key absent from the manifest has an error type of its own, separate from SecretError.
  EXPECT_NE(As<SettingError>(undeclared.error()), nullptr);

  std::any extra;
  Result<Pins> matches = PinsOf("secret.matches", {{"pattern", R"("[0-9a-f]{32}")"}}, &env, nullptr, &extra);
  ASSERT_TRUE(matches.has_value());
  EXPECT_EQ(Names(matches->inputs), (Texts{"secret:secret"}));
  EXPECT_EQ(Names(matches->outputs), (Texts{"result:bool"}));
  // The pin function leaves the compiled pattern in extra. any_cast needs this exact type,
  // including the const, or it throws.
  auto re = std::any_cast<std::shared_ptr<const RE2>>(extra);
  EXPECT_TRUE(RE2::PartialMatch(std::string(32, 'a'), *re));
  // PartialMatch would find 32 letters within 33 if the pattern were used as written. The refusal
  // shows that secret.matches anchors it to the whole text, unlike text.regex further down.
  EXPECT_FALSE(RE2::PartialMatch(std::string(33, 'a'), *re));

  Result<Pins> format = PinsOf("secret.format", {{"template", R"("{user}:{password}")"}});
  ASSERT_TRUE(format.has_value());
  // Each hole of the template becomes a secret input and the result is a secret too, so the type
  // is not lost by formatting.
  EXPECT_EQ(Names(format->inputs), (Texts{"user:secret", "password:secret"}));
  EXPECT_EQ(Names(format->outputs), (Texts{"secret:secret"}));
  // A template without holes is valid and simply has no inputs.
  EXPECT_TRUE(PinsOf("secret.format", {{"template", R"("static")"}})->inputs.empty());
  EXPECT_EQ(PinsOf("secret.format", {{"template", R"("{Key}")"}}).error().Message(),
            "placeholder {Key}: a name in lower case");
}

// The configuration of an event or return card: empty when accepted, else the message.
std::string ConfigError(std::string_view kind, const RawMap& raw) {
  // The kind must be in the catalogue, because the result of the lookup is dereferenced at once.
  Result<Config> cfg = ParseConfig(*LookupCard(kind), raw);
  return cfg ? std::string() : cfg.error().Message();
}

TEST(EventCards, Configuration) {
  struct Case {
    const char* kind;
    RawMap raw;
    std::string error;
  };
  const std::string range = R"(setting "every_min": a whole number from 15 to 10080)";
  // The timer rows sit on both sides of each bound: 15 and 10080 pass, 14 and 10081 do not.
  // return.refusal accepts no settings at all, so its kind is optional, but a kind that is given
  // must be in the list.
  const std::vector<Case> cases{
      {"event.timer", {{"every_min", "15"}}, ""},
      {"event.timer", {{"every_min", "10080"}}, ""},
      {"event.timer", {{"every_min", "14"}}, range},
      {"event.timer", {{"every_min", "10081"}}, range},
      {"event.timer", {{"every_min", "60.5"}}, range},
      {"event.timer", {}, R"(setting "every_min" is required)"},
      {"event.surface_action", {{"surface", R"("home")"}, {"action", R"("Go")"}},
       R"(setting "action": a name: lower-case letters, digits and _, 32 at most)"},
      {"return.check", {{"state", R"("setup_needed")"}}, ""},
      {"return.check", {{"state", R"("broken")"}}, R"(setting "state": one of ok, setup_needed, error)"},
      {"return.refusal", {}, ""},
      {"return.refusal", {{"kind", R"("busy")"}}, ""},
      {"return.refusal", {{"kind", R"("gone")"}},
       R"(setting "kind": one of refused, unavailable, bad_credentials, token_expired, not_premium, quota, busy, )"
       "login, not_found, unauthorized"},
      {"event.search", {{"query", R"("x")"}}, R"(no setting "query" on this card)"},
  };
  for (const Case& c : cases) EXPECT_EQ(ConfigError(c.kind, c.raw), c.error) << c.kind;
}

// The settings of the interface cards, against the exact words of each refusal.
TEST(InterfaceCards, Configuration) {
  struct Case {
    const char* kind;
    RawMap raw;
    std::string error;
  };
  const std::string shapes = R"(setting "shape": one of poster, wide, square)";
  // The message lists the whole set of icons, so adding or removing one changes this text.
  const std::string icons =
      R"(setting "icon": one of alert-triangle, bell, book-open, calendar, check, clock, download, film, folder, )"
      "heart, history, image, info, list, music, pause, play, plus, radio, refresh-cw, search, settings, sparkles, "
      "star, subtitles, trash-2, tv, upload, user, users, x, zap";
  const std::string length = R"(setting "max_length": a whole number from 1 to 600)";
  const std::string min = R"(setting "min": a whole number from -1073741824 to 1073741824)";
  // Sprintf fills in the name of the setting, so one template serves "key", "id", "action" and
  // "surface".
  const std::string name = R"(setting "%s": a name: lower-case letters, digits and _, 32 at most)";
  const std::string image = R"(setting "name": an image of the module's assets: name.png, .jpg or .webp)";
  const RawMap field{{"key", R"("city")"}, {"type", R"("text")"}};
  // The base map is taken by value, so a row changes its own copy and the shared field map stays
  // as it is. An existing key is replaced, a new one is added.
  auto with = [&](RawMap base, std::string k, std::string v) {
    base[k] = std::move(v);
    return base;
  };
  // Rows for ui.field mostly start from a valid key and type, so the one setting they change is
  // the only reason for a refusal. With min at -1073741824 the card passes, and one less is
  // refused.
  const std::vector<Case> cases{
      {"ui.cards", {}, R"(setting "shape" is required)"},
      {"ui.cards", {{"shape", R"("poster")"}}, ""},
      {"ui.cards", {{"shape", R"("round")"}}, shapes},
      {"ui.button", {}, ""},
      {"ui.button", {{"icon", R"("refresh-cw")"}, {"style", R"("selected")"}}, ""},
      {"ui.button", {{"icon", R"("Play")"}}, icons},
      {"ui.button", {{"icon", R"("trash")"}}, icons},
      {"ui.button", {{"style", R"("ghost")"}}, R"(setting "style": one of primary, secondary, selected)"},
      {"ui.field", field, ""},
      {"ui.field", {{"key", R"("city")"}}, R"(setting "type" is required)"},
      {"ui.field", with(field, "type", R"("date")"), R"(setting "type": one of bool, int, text, choice)"},
      {"ui.field", with(field, "key", R"("City")"), Sprintf(name, "key")},
      {"ui.field", with(field, "required", "1"), R"(setting "required": true or false)"},
      {"ui.field", with(field, "max_length", "0"), length},
      {"ui.field", with(field, "max_length", "601"), length},
      {"ui.field", with(field, "max_length", "600"), ""},
      {"ui.field", with(field, "min", "-1073741824"), ""},
      {"ui.field", with(field, "min", "-1073741825"), min},
      {"ui.field", with(field, "max", "1073741825"), R"(setting "max": a whole number from -1073741824 to 1073741824)"},
      {"ui.field", with(field, "width", "3"), R"(no setting "width" on this card)"},
      {"ui.form", {}, R"(setting "id" is required)"},
      {"ui.form", {{"id", R"("my-form")"}}, Sprintf(name, "id")},
      {"ui.join", {{"count", "1"}}, R"(setting "count": a whole number from 2 to 16)"},
      {"ui.join", {{"count", "17"}}, R"(setting "count": a whole number from 2 to 16)"},
      {"ui.image_asset", {{"name", R"("logo.webp")"}}, ""},
      {"ui.image_asset", {{"name", R"("logo.png")"}}, ""},
      {"ui.image_asset", {{"name", R"("logo.jpg")"}}, ""},
      {"ui.image_asset", {{"name", R"("logo.jpeg")"}}, ""},
      {"ui.image_asset", {{"name", R"("Logo.png")"}}, image},
      {"ui.image_asset", {{"name", R"("logo.gif")"}}, image},
      {"ui.action_invoke", {{"action", R"("refresh")"}, {"destructive", "true"}}, ""},
      {"ui.action_invoke", {{"action", R"("refresh")"}, {"destructive", R"("yes")"}},
       R"(setting "destructive": true or false)"},
      {"ui.action_invoke", {{"action", R"("Refresh!")"}}, Sprintf(name, "action")},
      {"ui.action_open_surface", {{"surface", R"("a b")"}}, Sprintf(name, "surface")},
      {"ui.section", {}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ConfigError(c.kind, c.raw), c.error) << c.kind;

  Result<Pins> three = PinsOf("ui.join", {{"count", "3"}});
  ASSERT_TRUE(three.has_value());
  EXPECT_EQ(Names(three->inputs), (Texts{"blocks_1:blocks", "blocks_2:blocks", "blocks_3:blocks"}));
  // An unconnected block input is allowed, so a join of three may receive fewer than three.
  for (const Pin& p : three->inputs) EXPECT_TRUE(p.optional) << p.name;
  EXPECT_EQ(Names(three->outputs), (Texts{"blocks:blocks"}));

  int interface = 0;
  for (const auto& card : Cards()) {
    if (card->family != "interface") continue;
    interface++;
    EXPECT_TRUE(card->pure) << card->kind;
    // Among the interface cards only ui.join has pins that depend on its settings, here the count.
    EXPECT_EQ(card->dynamic, card->kind == "ui.join") << card->kind;
    // ui.list is the one interface card with a help text; the others must leave it empty.
    EXPECT_EQ(card->help.empty(), card->kind != "ui.list") << card->kind;
  }
  // An exact count, so a card added to or removed from this family must be reflected here.
  EXPECT_EQ(interface, 22);
}

TEST(PinFunctions, ReturnScreen) {
  Program prog;
  // The values declared by the screen become the inputs of return.screen, in this order. They are
  // required, and the card has no outputs because it ends the run.
  prog.screens["home"] = CScreen{"home", {{"title", kText}, {"rows", ListOf(kRecord)}}};
  Result<Pins> drawn = PinsOf("return.screen", {{"surface", R"("home")"}}, nullptr, &prog);
  ASSERT_TRUE(drawn.has_value()) << drawn.error().Message();
  EXPECT_EQ(Names(drawn->inputs), (Texts{"title:text", "rows:list<record>"}));
  EXPECT_FALSE(drawn->inputs[0].optional || drawn->inputs[1].optional);
  EXPECT_TRUE(drawn->outputs.empty());
  EXPECT_TRUE(drawn->exec_outs.empty());
  // The list type is spelled out because a pointer and nullptr in plain braces have no common type
  // to deduce. Having no program at all must give the same message as a program without that
  // screen.
  for (const Program* p : std::initializer_list<const Program*>{&prog, nullptr}) {
    Result<Pins> missing = PinsOf("return.screen", {{"surface", R"("notes")"}}, nullptr, p);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().Message(), R"(no screen "notes" is drawn: draw it in the Screens tab)");
  }
}

TEST(PinFunctions, TextTemplates) {
  struct Case {
    std::string tmpl;
    std::optional<Texts> inputs;
    std::string error;
  };
  // Languages must agree on the set of holes but not on their order, so "{a} puis {b}" pairs with
  // "{b} then {a}". A hole found in one language only, or a different name, is refused.
  const std::vector<Case> cases{
      {R"("Bonjour {nom}")", Texts{"nom:any"}, ""},
      {R"("sans trou")", Texts{}, ""},
      {R"("{a} et {a} puis {b}")", Texts{"a:any", "b:any"}, ""},
      {R"({"fr": "{a} puis {b}", "en": "{b} then {a}"})", Texts{"b:any", "a:any"}, ""},  // en is visited first
      {R"({"fr": "{a}", "en": "{a} and {b}"})", std::nullopt, "every language has the same {holes}"},
      {R"({"fr": "{a} {b}", "en": "{a} {c}"})", std::nullopt, "every language has the same {holes}"},
      {R"({"fr": "{a}", "en": "{A}"})", std::nullopt, "placeholder {A}: a name in lower case"},
      {R"("{a")", std::nullopt, "a brace without its pair"},
  };
  for (const Case& c : cases) {
    // Adds the template to the report of a failure in this turn of the loop.
    SCOPED_TRACE(c.tmpl);
    Result<Pins> p = PinsOf("text.format", {{"template", c.tmpl}});
    if (!c.inputs) {
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    EXPECT_EQ(Names(p->inputs), *c.inputs);
    for (const Pin& in : p->inputs) EXPECT_FALSE(in.optional);
    EXPECT_EQ(Names(p->outputs), (Texts{"text:text"}));
  }
}

TEST(PinFunctions, RegularExpressions) {
  struct Case {
    const char* op;
    Texts inputs, outputs;
  };
  for (const Case& c : {Case{"match", {"text:text"}, {"result:bool"}},
                        Case{"find", {"text:text"}, {"found:text", "ok:bool"}},
                        Case{"find_all", {"text:text"}, {"list:list<text>"}},
                        Case{"replace", {"text:text", "replacement:text"}, {"text:text"}}}) {
    std::any extra;
    // The x delimiter is needed because the pattern contains a parenthesis followed by a quote,
    // which would end a plain raw string. The double backslashes are JSON escapes, so the parsed
    // pattern holds single ones.
    Result<Pins> p = PinsOf("text.regex", {{"pattern", R"x("s(\\d+)e(\\d+)")x"}, {"op", Sprintf("%q", c.op)}}, nullptr,
                            nullptr, &extra);
    ASSERT_TRUE(p.has_value()) << c.op;
    EXPECT_EQ(Names(p->inputs), c.inputs) << c.op;
    EXPECT_EQ(Names(p->outputs), c.outputs) << c.op;
    // back() is the replacement for "replace" and the text for the other operations, so only the
    // replacement may be left unconnected.
    EXPECT_EQ(p->inputs.back().optional, std::string_view(c.op) == "replace") << c.op;
    auto re = std::any_cast<std::shared_ptr<const RE2>>(extra);
    EXPECT_EQ(re->pattern(), R"(s(\d+)e(\d+))");
    EXPECT_TRUE(RE2::PartialMatch("show.s01e02.mkv", *re));  // not anchored
  }
  EXPECT_TRUE(ConfigError("text.regex", {{"pattern", R"("(")"}, {"op", R"("match")"}})
                  .starts_with(R"(setting "pattern": not a regular expression: )"));
}

TEST(PinFunctions, DataCards) {
  Result<Pins> convert = PinsOf("convert.to", {{"to", R"("item")"}});
  ASSERT_TRUE(convert.has_value());
  // The input takes any type; only the output follows the setting.
  EXPECT_EQ(Names(convert->inputs), (Texts{"value:any"}));
  EXPECT_EQ(Names(convert->outputs), (Texts{"value:item"}));

  Result<Pins> three = PinsOf("list.make", {{"count", "3"}});
  ASSERT_TRUE(three.has_value());
  EXPECT_EQ(Names(three->inputs), (Texts{"item_1:T", "item_2:T", "item_3:T"}));
  for (const Pin& in : three->inputs) EXPECT_TRUE(in.optional);
  EXPECT_EQ(Names(three->outputs), (Texts{"list:list<T>"}));
  // Without a count the card reads 0 and has no inputs, yet still offers its list output.
  Result<Pins> none = PinsOf("list.make", {{"type", R"("date")"}});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->inputs.empty());
  EXPECT_EQ(Names(none->outputs), (Texts{"list:list<T>"}));  // the checker binds T from the type
  EXPECT_EQ(ConfigError("list.make", {{"count", "33"}}), R"(setting "count": a whole number from 0 to 32)");

  Result<Pins> rec = PinsOf("record.make", {{"fields", R"(["title", "year"])"}});
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(Names(rec->inputs), (Texts{"title:any", "year:any"}));
  // Record fields are optional inputs of any type, one per name and in the order of the setting.
  EXPECT_TRUE(rec->inputs[0].optional && rec->inputs[1].optional);
  EXPECT_EQ(Names(rec->outputs), (Texts{"record:record"}));
  EXPECT_EQ(ConfigError("record.make", {{"fields", "[]"}}), R"(setting "fields": from 1 to 32 elements)");
  EXPECT_EQ(ConfigError("record.make", {{"fields", R"(["Title"])"}}),
            R"(setting "fields": "Title": a name in lower case)");

  Result<Pins> texts = PinsOf("record.get", {{"field", R"("genres")"}, {"type", R"("list<text>")"}});
  ASSERT_TRUE(texts.has_value());
  EXPECT_EQ(Names(texts->inputs), (Texts{"record:record"}));
  EXPECT_EQ(Names(texts->outputs), (Texts{"value:list<text>", "ok:bool"}));
  // Both types are known but cannot be held in a record. Even "secret" gives an ordinary error
  // here, where store.get gives a SecretError.
  for (const char* type : {"blocks", "secret"}) {
    Result<Pins> p = PinsOf("record.get", {{"field", R"("x")"}, {"type", Sprintf("%q", type)}});
    ASSERT_FALSE(p.has_value()) << type;
    EXPECT_EQ(p.error().Message(), std::string("a record holds no ") + type);
    EXPECT_EQ(As<SecretError>(p.error()), nullptr);  // code config, like every data card
  }
}

TEST(Catalogue, LookupAndOrder) {
  // An unknown kind gives a null pointer, which callers have to test before use.
  EXPECT_EQ(LookupCard("nope.card"), nullptr);
  const Card* set = LookupCard("store.set");
  ASSERT_NE(set, nullptr);
  // store.set has fixed pins, whereas those of flow.sequence depend on its count.
  EXPECT_FALSE(set->dynamic);
  EXPECT_TRUE(LookupCard("flow.sequence")->dynamic);
  std::vector<std::shared_ptr<const Card>> a = Cards(), b = Cards();
  EXPECT_NE(&a, &b);
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a[0].get(), b[0].get());  // shared records
}

TEST(CatalogueDeathTest, AKindRegisteredTwiceStops) {
  // The block runs in a child process, since the second Add ends it; the text is matched against
  // what that process writes to stderr. A local registry keeps the test kind out of the real
  // catalogue.
  EXPECT_DEATH(
      {
        detail::Registry r;
        Card c;
        c.kind = "flow.twice";
        r.Add(c);
        r.Add(c);
      },
      "blueprint: card flow.twice twice");
}

TEST(Catalogue, BuiltOnceWhileEightThreadsRead) {
  // Sized before the threads start, so each thread writes to its own slot without a lock and
  // nothing is reallocated.
  std::vector<size_t> sizes(8);
  std::vector<const Card*> found(8);
  std::vector<std::thread> threads;
  for (size_t k = 0; k < 8; k++) {
    // k is captured by value because the loop goes on changing it. The vectors are captured by
    // reference and outlive the threads, which are joined below.
    threads.emplace_back([&, k] {
      sizes[k] = Cards().size();
      found[k] = LookupCard("log.write");
    });
  }
  // Joining first makes the writes of the threads visible to the checks that follow.
  for (std::thread& t : threads) t.join();
  for (size_t k = 0; k < 8; k++) {
    EXPECT_EQ(sizes[k], sizes[0]);
    EXPECT_GT(sizes[k], 0u);
    // The same address in every thread shows that they share one record and did not each build a
    // catalogue.
    EXPECT_EQ(found[k], found[0]);
    EXPECT_NE(found[k], nullptr);
  }
}

}  // namespace
}  // namespace quillmere::blueprint
