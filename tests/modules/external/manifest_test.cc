// Reading and checking manifest.json: one table of small manifests against the exact
// refusals, then the contract view and the manifestcheck tool.
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "modules/external/external.h"
#include "testing/tempdir.h"

namespace quillmere::modules::external {
namespace {

using nlohmann::ordered_json;
using Edit = std::function<void(ordered_json&)>;

// A module program that passes every rule.
ordered_json Program() {
  // Nearly all the cases edit a copy of this manifest, so it must stay valid for a refusal to come
  // from the edit alone. Its values also appear in later expectations: the id x.sample, the
  // process sample, and the length from which padded counts.
  return {{"protocol", 1},   {"id", "x.sample"},      {"version", "1.0"},  {"name", "Sample"},
          {"description", ""}, {"category", "metadata"}, {"support", "experimental"}, {"requires", ordered_json::array()},
          {"program", "sample"}, {"capabilities", ordered_json::object()}, {"settings", ordered_json::array()},
          {"surfaces", ordered_json::array()}};
}

// A described module that passes every rule.
ordered_json Described() {
  // Swaps the program for an engine, because a manifest may not have both: a described module with
  // a program is refused.
  ordered_json j = Program();
  j.erase("program");
  j["engine"] = {{"id", "engine.blueprint"}, {"format", 1}};
  return j;
}

// required is false here, so the tests of a configured address have to turn it on themselves. No
// default is written either, which leaves the key free for setting_default.
ordered_json Setting(std::string key, std::string type) {
  return {{"key", std::move(key)}, {"label", "Réglage"}, {"help", ""}, {"type", std::move(type)}, {"required", false}};
}

// Passes all the surface rules: a refresh and a since of 0 are allowed, both labels are present,
// one client is named and film is a built-in icon. The name is a parameter because it must be
// unique within a manifest and is quoted in the messages.
ordered_json Surface(std::string name) {
  return {{"name", std::move(name)}, {"placement", "nav"}, {"clients", {{"web", true}}}, {"audience", "everyone"},
          {"refresh_s", 0}, {"label", {{"fr", "Page"}, {"en", "Page"}}}, {"icon", "film"}, {"since", 0}};
}

// The reason has a default because a host without one is refused, which would hide the rule a case
// is about.
ordered_json Host(std::string host, std::string why = "the catalogue") {
  return {{"host", std::move(host)}, {"why", std::move(why)}};
}

// Works on its own copy and returns the JSON text, as the parser reads bytes. Only one edit is
// taken, so a case that needs two changes calls the helpers one after the other inside a single
// lambda.
std::string With(ordered_json base, const Edit& edit) {
  edit(base);
  return base.dump();
}

// n counts copies, not bytes: sixty times "é" is 120 bytes in UTF-8 but 60 characters, which is
// what the label cases rely on.
std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// An empty text means accepted, the same convention as the want column of the table.
std::string ErrorOf(std::string_view text) {
  Result<Definition> d = ParseDefinitionBytes(text);
  return d ? "" : d.error().Message();
}

// Many limits are tested on both sides, with the last accepted value beside the first refused one:
// an id of 64 and 65 bytes, a since of 100 and 101, a refresh of 86400 and 86401. When a limit
// changes, both rows and the message have to follow.
TEST(ParseDefinition, RefusesEveryBrokenRuleWithItsMessage) {
  const std::string base = Program().dump();
  // Adds blanks after the closing brace, which JSON allows, so only the length differs from an
  // accepted manifest. size must be at least the length of base, because the subtraction is
  // unsigned.
  auto padded = [&](size_t size) { return base + std::string(size - base.size(), ' '); };
  // Gives the surfaces distinct names, s0, s1 and so on, since a repeated name is refused for
  // another reason. Sixteen are accepted and seventeen are not.
  auto surfaces = [](size_t n) {
    ordered_json a = ordered_json::array();
    for (size_t i = 0; i < n; ++i) a.push_back(Surface("s" + std::to_string(i)));
    return a;
  };
  // Each icon has its own name and one valid path, so nine of them break only the rule on their
  // number.
  auto icons = [](size_t n) {
    ordered_json o = ordered_json::object();
    for (size_t i = 0; i < n; ++i) o["i" + std::to_string(i)] = {"M0 0L1 1"};
    return o;
  };
  // Returns an edit that is called later, so the paths are captured by value. Besides the limit of
  // 1024 bytes for a path there is one of 4096 for the icon: eight paths of 600 bytes are each
  // short enough, but together make 4800 and are refused.
  auto icon_paths = [](std::vector<std::string> paths) {
    return [paths](ordered_json& j) { j["icons"] = {{"a", paths}}; };
  };
  // Always declares a secret called token and a text called note. That gives three outcomes for a
  // secret: token is accepted, note is refused for its type, and nothing is refused because no
  // such setting exists.
  auto receives = [](std::vector<std::string> what) {
    return [what](ordered_json& j) {
      j["capabilities"]["network_hosts"] = {Host("api.example.org")};
      // Index 0 exists because the line before has just put one host in the list.
      j["capabilities"]["network_hosts"][0]["receives"] = what;
      j["settings"] = {Setting("token", "secret"), Setting("note", "text")};
    };
  };
  // Everything is captured by value, as the returned edit outlives this call. more may be null and
  // runs last, on the setting itself, to put a min, a max or the choices beside the default.
  auto setting_default = [](std::string type, ordered_json value, Edit more = nullptr) {
    return [=](ordered_json& j) {
      j["settings"] = {Setting("x", type)};
      // A null pointer becomes a JSON null here, and that is accepted even for a secret. An empty
      // text is a real default, so a secret refuses it.
      j["settings"][0]["default"] = value;
      if (more) more(j["settings"][0]);
    };
  };
  // Builds a valid configured address: a required text setting without default, and a reason. The
  // edit given then breaks one of these conditions at a time, and null leaves the setting as it
  // is.
  auto configured = [](Edit setting) {
    return [=](ordered_json& j) {
      j["settings"] = {Setting("url", "text")};
      j["settings"][0]["required"] = true;
      if (setting) setting(j["settings"][0]);
      j["capabilities"]["network_configured"] = {{"setting", "url"}, {"why", "your own service"}};
    };
  };
  // Puts a single surface s in the manifest and edits it, so the messages begin with "surface s".
  // It replaces the surfaces but leaves the icons, which lets it be combined with icon_paths.
  auto surface = [](Edit edit) {
    return [=](ordered_json& j) {
      j["surfaces"] = {Surface("s")};
      edit(j["surfaces"][0]);
    };
  };
  // The default is inserted into the finished text rather than built as a value, so the test never
  // has to hold or write out a tree of that depth.
  std::string nested = With(Program(), [](auto& j) { j["settings"] = {Setting("x", "text")}; });
  // dump() without arguments writes no blanks, so this exact text is present. The manifest has one
  // setting of this type, hence one place to find.
  const std::string mark = "\"type\":\"text\"";
  // The insertion comes right after the type's value, and its leading comma makes default the next
  // key of the same setting. The value is 100000 opening brackets followed by as many closing
  // ones.
  nested.insert(nested.find(mark) + mark.size(), ",\"default\":" + Repeat("[", 100000) + Repeat("]", 100000));
  // The 200000 brackets must stay below the size limit, otherwise the manifest would be refused
  // for its length and the depth would not be tested.
  EXPECT_LT(nested.size(), kMaxManifest);

  struct Case {
    std::string name;
    // Raw text and not a JSON value, because some rows are not a single valid object: a second
    // value, an array at the top, added blanks.
    std::string text;
    std::string want;  // empty: accepted
  } cases[] = {
      // Size and shape.
      {"exactly the size limit", padded(kMaxManifest), ""},
      {"one byte more", padded(kMaxManifest + 1), "manifest too large"},
      {"a second value", base + " {}", "manifest: something follows the value"},
      {"trailing blanks", base + " \n\n \t", ""},
      {"a second value after blanks", base + "\n[]", "manifest: something follows the value"},
      {"not an object", "[1]", "manifest: the manifest must be a JSON object"},
      {"unknown key at the top", With(Program(), [](auto& j) { j["Colour"] = "red"; }),
       "manifest: unknown key \"Colour\" in the manifest"},
      {"unknown key in capabilities", With(Program(), [](auto& j) { j["capabilities"]["network_all"] = true; }),
       "manifest: unknown key \"network_all\" in capabilities"},
      {"unknown key in a setting",
       With(Program(), [](auto& j) { j["settings"] = {Setting("x", "text")}; j["settings"][0]["secret"] = true; }),
       "manifest: unknown key \"secret\" in a setting"},
      {"keys match without regard to case", With(Program(), [](auto& j) { j.erase("name"); j["NAME"] = "Sample"; }), ""},
      {"a text where a number goes", With(Program(), [](auto& j) { j["protocol"] = "1"; }),
       "manifest: \"protocol\" must be a whole number"},
      {"a fraction where a whole number goes", With(Program(), [](auto& j) { j["protocol"] = 1.5; }),
       "manifest: \"protocol\": 1.5 is not a whole number of 64 bits"},
      {"protocol 2", With(Program(), [](auto& j) { j["protocol"] = 2; }), "manifest: protocol 2, this server speaks 1"},
      // Ids.
      {"an id of one letter", With(Program(), [](auto& j) { j["id"] = "x"; }), "manifest: bad id \"x\""},
      {"an id of 64 bytes", With(Program(), [](auto& j) { j["id"] = "x." + std::string(62, 'a'); }), ""},
      {"an id of 65 bytes", With(Program(), [](auto& j) { j["id"] = "x." + std::string(63, 'a'); }),
       "manifest: bad id \"x." + std::string(63, 'a') + "\""},
      {"two dots in a row", With(Program(), [](auto& j) { j["id"] = "x..a"; }), "manifest: bad id \"x..a\""},
      {"an upper-case letter", With(Program(), [](auto& j) { j["id"] = "x.Sample"; }), "manifest: bad id \"x.Sample\""},
      {"a trailing dot", With(Program(), [](auto& j) { j["id"] = "x.a."; }), "manifest: bad id \"x.a.\""},
      {"a leading digit", With(Program(), [](auto& j) { j["id"] = "1x.a"; }), "manifest: bad id \"1x.a\""},
      {"a digit after a dot", With(Program(), [](auto& j) { j["id"] = "x.1a"; }), ""},
      // Programs and texts.
      {"a described module without program", Described().dump(), ""},
      {"a program module without program", With(Program(), [](auto& j) { j.erase("program"); }),
       "manifest: program must be a plain file name, not \"\""},
      {"a program with a slash", With(Program(), [](auto& j) { j["program"] = "bin/sample"; }),
       "manifest: program must be a plain file name, not \"bin/sample\""},
      {"a program beginning with a dot", With(Program(), [](auto& j) { j["program"] = ".sample"; }),
       "manifest: program must be a plain file name, not \".sample\""},
      {"no name", With(Program(), [](auto& j) { j["name"] = ""; }), "manifest: a name of at most 80 characters is required"},
      {"a description of 1000 bytes", With(Program(), [](auto& j) { j["description"] = std::string(1000, 'd'); }), ""},
      {"a description of 1001 bytes", With(Program(), [](auto& j) { j["description"] = std::string(1001, 'd'); }),
       "manifest: description too long"},
      {"a long version", With(Program(), [](auto& j) { j["version"] = std::string(33, '1'); }), "manifest: version too long"},
      {"an unknown category", With(Program(), [](auto& j) { j["category"] = "games"; }),
       "manifest: unknown category \"games\""},
      {"an unknown support", With(Program(), [](auto& j) { j["support"] = "beta"; }), "manifest: unknown support \"beta\""},
      // Hosts.
      {"a host without why", With(Program(), [](auto& j) { j["capabilities"]["network_hosts"] = {{{"host", "api.example.org"}}}; }),
       "manifest: say why api.example.org is contacted, in 200 characters at most"},
      {"a why of 201 bytes", With(Program(), [](auto& j) {
         // One byte over the 200 allowed. A reason that is too long gets the same message as a
         // missing one.
         j["capabilities"]["network_hosts"] = {Host("api.example.org", std::string(201, 'w'))};
       }),
       "manifest: say why api.example.org is contacted, in 200 characters at most"},
      {"a host of one label", With(Program(), [](auto& j) { j["capabilities"]["network_hosts"] = {Host("localhost")}; }),
       "manifest: bad host \"localhost\" (a plain name, in lower case)"},
      {"a host in upper case", With(Program(), [](auto& j) { j["capabilities"]["network_hosts"] = {Host("API.example.org")}; }),
       "manifest: bad host \"API.example.org\" (a plain name, in lower case)"},
      {"a host with a port", With(Program(), [](auto& j) { j["capabilities"]["network_hosts"] = {Host("api.example.org:443")}; }),
       "manifest: bad host \"api.example.org:443\" (a plain name, in lower case)"},
      {"a host with a trailing dot", With(Program(), [](auto& j) { j["capabilities"]["network_hosts"] = {Host("example.org.")}; }),
       "manifest: bad host \"example.org.\" (a plain name, in lower case)"},
      {"an address", With(Program(), [](auto& j) { j["capabilities"]["network_hosts"] = {Host("10.0.0.1")}; }),
       "manifest: host \"10.0.0.1\" is an address, a name is expected"},
      {"a port is shown, not checked", With(Program(), [](auto& j) {
         // The port is a text for display, so even words that are no port are accepted.
         j["capabilities"]["network_hosts"] = {Host("api.example.org")};
         j["capabilities"]["network_hosts"][0]["port"] = "not a port";
       }),
       ""},
      {"33 hosts", With(Program(), [](auto& j) {
         // The key does not exist yet: indexing creates a null, which the first push_back turns
         // into an array. The names h0 to h32 all differ, so only their number can be refused.
         for (int i = 0; i < 33; ++i) j["capabilities"]["network_hosts"].push_back(Host("h" + std::to_string(i) + ".example.org"));
       }),
       "manifest: too many hosts"},
      // What a described module sends.
      {"receives on a program module", With(Program(), receives({"viewing"})),
       "manifest: api.example.org: only a described module says what a host receives"},
      {"viewing once", With(Described(), receives({"viewing", "secret:token"})), ""},
      {"viewing twice", With(Described(), receives({"viewing", "viewing"})),
       "manifest: api.example.org receives \"viewing\": neither \"viewing\" nor a secret setting"},
      {"account without debrid", With(Described(), receives({"account"})),
       "manifest: api.example.org receives \"account\": neither \"viewing\" nor a secret setting"},
      {"account with debrid", With(Described(), [&](auto& j) {
         // Starts from the same receives that the row above refuses. The role debrid is what makes
         // "account" acceptable, and the category has to be acquisition for that role to be
         // allowed.
         receives({"account"})(j);
         j["category"] = "acquisition";
         j["roles"] = {"debrid"};
       }),
       ""},
      {"a secret of a text setting", With(Described(), receives({"secret:note"})),
       "manifest: api.example.org receives \"secret:note\": neither \"viewing\" nor a secret setting"},
      {"a secret of no setting", With(Described(), receives({"secret:nothing"})),
       "manifest: api.example.org receives \"secret:nothing\": neither \"viewing\" nor a secret setting"},
      {"storage on a program module", With(Program(), [](auto& j) { j["capabilities"]["storage"] = true; }),
       "manifest: storage and timer_min are a described module's"},
      {"a negative timer", With(Described(), [](auto& j) { j["capabilities"]["timer_min"] = -1; }), "manifest: timer_min"},
      {"raw access without why", With(Program(), [](auto& j) { j["capabilities"]["network_raw"] = ordered_json::object(); }),
       "manifest: say why direct network access is needed, in 200 characters at most"},
      {"public addresses without why", With(Program(), [](auto& j) { j["capabilities"]["network_public"] = ordered_json::object(); }),
       "manifest: say why any public address is reached, in 200 characters at most"},
      {"public addresses receiving on a described module", With(Described(), [](auto& j) {
         // The rule on what may be received also holds for public addresses, and the message then
         // names network_public in place of a host.
         j["capabilities"]["network_public"] = {{"why", "anywhere"}, {"receives", {"account"}}};
       }),
       "manifest: network_public receives \"account\": neither \"viewing\" nor a secret setting"},
      // A configured address.
      {"a configured address", With(Program(), configured(nullptr)), ""},
      {"a configured address without why", With(Program(), [&](auto& j) {
         // Applies the valid declaration first, then empties only its reason.
         configured(nullptr)(j);
         j["capabilities"]["network_configured"]["why"] = "";
       }),
       "manifest: say why these addresses are contacted, in 200 characters at most"},
      {"a configured setting that is not required", With(Program(), configured([](auto& s) { s["required"] = false; })),
       "manifest: network_configured needs a required text setting \"url\", without default"},
      {"a configured setting with a default",
       With(Program(), configured([](auto& s) { s["default"] = "http://nas.lan"; })),
       "manifest: network_configured needs a required text setting \"url\", without default"},
      {"a configured setting of type int", With(Program(), configured([](auto& s) { s["type"] = "int"; })),
       "manifest: network_configured needs a required text setting \"url\", without default"},
      {"a configured address receiving on a described module", With(Described(), [&](auto& j) {
         // A described module may also say what its configured address receives, here the viewing
         // data.
         configured(nullptr)(j);
         j["capabilities"]["network_configured"]["receives"] = {"viewing"};
       }),
       ""},
      // Settings and their defaults.
      {"65 settings", With(Program(), [](auto& j) {
         // The keys s0 to s64 are distinct and bool needs nothing more, so the number of settings
         // is the only rule broken.
         for (int i = 0; i < 65; ++i) j["settings"].push_back(Setting("s" + std::to_string(i), "bool"));
       }),
       "manifest: too many settings"},
      {"a setting named enabled", With(Program(), [](auto& j) { j["settings"] = {Setting("enabled", "bool")}; }),
       "manifest: bad setting key \"enabled\""},
      {"a setting named local_network", With(Program(), [](auto& j) { j["settings"] = {Setting("local_network", "bool")}; }),
       "manifest: bad setting key \"local_network\""},
      {"a key used twice", With(Program(), [](auto& j) { j["settings"] = {Setting("a", "bool"), Setting("a", "text")}; }),
       "manifest: bad setting key \"a\""},
      {"a key with a capital", With(Program(), [](auto& j) { j["settings"] = {Setting("Key", "bool")}; }),
       "manifest: bad setting key \"Key\""},
      {"a setting without label", With(Program(), [](auto& j) { j["settings"] = {Setting("a", "bool")}; j["settings"][0]["label"] = ""; }),
       "manifest: setting a: label or help"},
      {"an unknown type", With(Program(), [](auto& j) { j["settings"] = {Setting("a", "date")}; }),
       "manifest: setting a: unknown type \"date\""},
      {"an int default of 2.5", With(Program(), setting_default("int", 2.5)),
       "manifest: setting x: the default does not fit its type"},
      {"an int default of 11 over max 10", With(Program(), setting_default("int", 11, [](auto& s) { s["max"] = 10; })),
       "manifest: setting x: the default does not fit its type"},
      {"an int default of 10 at max 10", With(Program(), setting_default("int", 10, [](auto& s) { s["max"] = 10; })), ""},
      {"an int default below min", With(Program(), setting_default("int", -1, [](auto& s) { s["min"] = 0; })),
       "manifest: setting x: the default does not fit its type"},
      {"an int default written 2.0", With(Program(), setting_default("int", 2.0)), ""},
      {"an int default beyond 64 bits", With(Program(), setting_default("int", 1e19)),
       "manifest: setting x: the default does not fit its type"},
      {"an int default in a text", With(Program(), setting_default("int", "3")),
       "manifest: setting x: the default does not fit its type"},
      {"a bool default", With(Program(), setting_default("bool", true)), ""},
      {"a bool default of 1", With(Program(), setting_default("bool", 1)),
       "manifest: setting x: the default does not fit its type"},
      {"a text default of 4096 bytes", With(Program(), setting_default("text", std::string(4096, 't'))), ""},
      {"a text default of 4097 bytes", With(Program(), setting_default("text", std::string(4097, 't'))),
       "manifest: setting x: the default does not fit its type"},
      {"a null default", With(Program(), setting_default("secret", nullptr)), ""},
      {"a secret with a default", With(Program(), setting_default("secret", "")),
       "manifest: setting x: the default does not fit its type"},
      {"a choice among the values", With(Program(), setting_default("choice", "b", [](auto& s) {
         // The default is the second choice, so the whole list has to be searched and not only its
         // first entry.
         s["choices"] = {{{"value", "a"}, {"label", "A"}}, {{"value", "b"}, {"label", "B"}}};
       })),
       ""},
      {"a choice outside the values", With(Program(), setting_default("choice", "c", [](auto& s) {
         // The default "c" is not the value of the only choice, "a". It gets the same message as a
         // default of the wrong type.
         s["choices"] = {{{"value", "a"}, {"label", "A"}}};
       })),
       "manifest: setting x: the default does not fit its type"},
      // A raw default is kept as bytes and never walked: refused by its type, no crash.
      {"a default nested 100000 deep", nested, "manifest: setting x: the default does not fit its type"},
      // Kinds.
      {"an engine", With(Program(), [](auto& j) {
         // An engine keeps the program of the base manifest. It needs this one id and the list of
         // formats it reads, and the base's empty capabilities, settings and surfaces do no harm.
         j["id"] = "engine.blueprint";
         j["kind"] = "engine";
         j["formats"] = {1, 2};
       }),
       ""},
      {"an engine reading format 3", With(Program(), [](auto& j) {
         j["id"] = "engine.blueprint";
         j["kind"] = "engine";
         // One format out of range is enough to refuse the list, although 1 is within it.
         j["formats"] = {1, 3};
       }),
       "manifest: graph format 3, this server reads 1 to 2"},
      {"an engine of another id", With(Program(), [](auto& j) {
         // The id stays x.sample while the formats are good, so the id is what gets refused.
         j["kind"] = "engine";
         j["formats"] = {1};
       }),
       "manifest: the only engine is engine.blueprint"},
      {"an engine with settings", With(Program(), [](auto& j) {
         j["id"] = "engine.blueprint";
         j["kind"] = "engine";
         j["formats"] = {1};
         // A single setting is enough; the empty lists of the base manifest are accepted for an
         // engine.
         j["settings"] = {Setting("a", "bool")};
       }),
       "manifest: an engine has no capabilities, settings or surfaces of its own"},
      {"an engine without formats", With(Program(), [](auto& j) {
         // The id is right and only the formats are missing.
         j["id"] = "engine.blueprint";
         j["kind"] = "engine";
       }),
       "manifest: an engine says the graph formats it reads"},
      {"an unknown kind", With(Program(), [](auto& j) { j["kind"] = "plugin"; }), "manifest: unknown kind \"plugin\""},
      {"a described module with a program", With(Described(), [](auto& j) { j["program"] = "sample"; }),
       "manifest: a described module has an engine, not a program"},
      {"a described module of another engine", With(Described(), [](auto& j) { j["engine"]["id"] = "engine.lua"; }),
       "manifest: unknown engine \"engine.lua\""},
      {"a described module of format 3", With(Described(), [](auto& j) { j["engine"]["format"] = 3; }),
       "manifest: graph format 3, this server reads 1 to 2"},
      {"a described module with raw access", With(Described(), [](auto& j) {
         // The reason is given, so the refusal comes from the kind of module and not from a
         // missing why.
         j["capabilities"]["network_raw"] = {{"why", "sockets"}};
       }),
       "manifest: a described module has no direct network access"},
      {"a program module with formats", With(Program(), [](auto& j) { j["formats"] = {1}; }),
       "manifest: formats are an engine's"},
      // Roles.
      {"roles on a program module", With(Program(), [](auto& j) { j["roles"] = {"metadata"}; }),
       "manifest: roles are a described module's; any other module is found for a role by its id"},
      {"a role of another category", With(Described(), [](auto& j) { j["roles"] = {"tv"}; }),
       "manifest: role tv makes a module of category live_tv"},
      {"a role of its category", With(Described(), [](auto& j) { j["roles"] = {"metadata", "subtitles"}; }), ""},
      {"an unknown role", With(Described(), [](auto& j) { j["roles"] = {"games"}; }), "manifest: unknown role \"games\""},
      {"a role twice", With(Described(), [](auto& j) { j["roles"] = {"metadata", "metadata"}; }),
       "manifest: unknown role \"metadata\""},
      {"a bad requirement", With(Program(), [](auto& j) { j["requires"] = {"Metadata.tmdb"}; }),
       "manifest: bad requirement \"Metadata.tmdb\""},
      {"a requirement of one letter", With(Program(), [](auto& j) { j["requires"] = {"w"}; }), ""},
      // Icons.
      {"eight icons", With(Program(), [&](auto& j) { j["icons"] = icons(8); }), ""},
      {"nine icons", With(Program(), [&](auto& j) { j["icons"] = icons(9); }), "manifest: 8 icons at most"},
      {"a bad icon name", With(Program(), [](auto& j) { j["icons"] = {{"Logo", {"M0 0"}}}; }),
       "manifest: bad icon name \"Logo\""},
      {"an icon without paths", With(Program(), icon_paths({})), "manifest: icon a: 1 to 8 paths"},
      {"an icon of nine paths", With(Program(), icon_paths(std::vector<std::string>(9, "M0 0"))),
       "manifest: icon a: 1 to 8 paths"},
      {"a path beginning with L", With(Program(), icon_paths({"L0 0"})),
       "manifest: icon a: a path is SVG path data, 1024 bytes at most"},
      {"a path holding B", With(Program(), icon_paths({"M0 0B1 1"})),
       "manifest: icon a: a path is SVG path data, 1024 bytes at most"},
      {"a path of 1024 bytes", With(Program(), icon_paths({"M0" + std::string(1022, ' ')})), ""},
      {"a path of 1025 bytes", With(Program(), icon_paths({"M0" + std::string(1023, ' ')})),
       "manifest: icon a: a path is SVG path data, 1024 bytes at most"},
      {"a number of 1000.5", With(Program(), icon_paths({"M1000.5 0"})),
       "manifest: icon a: a path is SVG path data, 1024 bytes at most"},
      {"a number of 1e999", With(Program(), icon_paths({"M1e999 0"})),
       "manifest: icon a: a path is SVG path data, 1024 bytes at most"},
      {"numbers of -1000 and 1e3", With(Program(), icon_paths({"M-1000 1e3L.5-.5z"})), ""},
      {"eight paths of 600 bytes", With(Program(), icon_paths(std::vector<std::string>(8, "M0" + std::string(598, ' ')))),
       "manifest: icon a: 4096 bytes at most"},
      {"a custom icon", With(Program(), [&](auto& j) {
         // The icon a is declared and then used by the surface. The two helpers write different
         // keys, so neither undoes the other.
         icon_paths({"M0 0"})(j);
         surface([](auto& s) { s["custom_icon"] = "a"; })(j);
       }),
       ""},
      {"a custom icon not in icons", With(Program(), surface([](auto& s) { s["custom_icon"] = "nope"; })),
       "manifest: surface s: no icon \"nope\" in icons"},
      {"a custom icon with an unknown built-in", With(Program(), [&](auto& j) {
         // a exists among the module's own icons, which satisfies custom_icon. The icon key is
         // checked apart from it and must still name a built-in one.
         icon_paths({"M0 0"})(j);
         surface([](auto& s) {
           s["custom_icon"] = "a";
           s["icon"] = "a";
         })(j);
       }),
       "manifest: surface s: unknown icon \"a\""},
      // Surfaces.
      {"sixteen surfaces", With(Program(), [&](auto& j) { j["surfaces"] = surfaces(16); }), ""},
      {"seventeen surfaces", With(Program(), [&](auto& j) { j["surfaces"] = surfaces(17); }),
       "manifest: 16 surfaces at most"},
      {"a repeated surface name", With(Program(), [](auto& j) { j["surfaces"] = {Surface("s"), Surface("s")}; }),
       "manifest: bad surface name \"s\""},
      {"a surface name with a dash", With(Program(), [](auto& j) { j["surfaces"] = {Surface("my-page")}; }),
       "manifest: bad surface name \"my-page\""},
      {"an unknown placement", With(Program(), surface([](auto& s) { s["placement"] = "footer"; })),
       "manifest: surface s: unknown placement \"footer\""},
      {"an unknown audience", With(Program(), surface([](auto& s) { s["audience"] = "guests"; })),
       "manifest: surface s: unknown audience \"guests\""},
      {"refresh 4", With(Program(), surface([](auto& s) { s["refresh_s"] = 4; })),
       "manifest: surface s: refresh_s is 0, or 5 to 86400"},
      {"refresh 86401", With(Program(), surface([](auto& s) { s["refresh_s"] = 86401; })),
       "manifest: surface s: refresh_s is 0, or 5 to 86400"},
      {"refresh -5", With(Program(), surface([](auto& s) { s["refresh_s"] = -5; })),
       "manifest: surface s: refresh_s is 0, or 5 to 86400"},
      {"refresh 5", With(Program(), surface([](auto& s) { s["refresh_s"] = 5; })), ""},
      {"refresh 86400", With(Program(), surface([](auto& s) { s["refresh_s"] = 86400; })), ""},
      {"since 101", With(Program(), surface([](auto& s) { s["since"] = 101; })), "manifest: surface s: bad since"},
      {"since -1", With(Program(), surface([](auto& s) { s["since"] = -1; })), "manifest: surface s: bad since"},
      {"since 100", With(Program(), surface([](auto& s) { s["since"] = 100; })), ""},
      {"no clients", With(Program(), surface([](auto& s) { s["clients"] = ordered_json::object(); })),
       "manifest: surface s: say on which clients it shows by default"},
      {"only tv, hidden", With(Program(), surface([](auto& s) { s["clients"] = {{"tv", false}}; })), ""},
      {"an unknown client", With(Program(), surface([](auto& s) { s["clients"] = {{"watch", true}}; })),
       "manifest: surface s: unknown client \"watch\""},
      {"labels fr, en and de", With(Program(), surface([](auto& s) { s["label"]["de"] = "Seite"; })),
       "manifest: surface s: labels are fr and en"},
      {"only an English label", With(Program(), surface([](auto& s) { s["label"] = {{"en", "Page"}}; })),
       "manifest: surface s: a fr label of at most 60 characters is required"},
      {"no English label", With(Program(), surface([](auto& s) { s["label"] = {{"fr", "Page"}}; })),
       "manifest: surface s: a en label of at most 60 characters is required"},
      {"60 accented letters", With(Program(), surface([](auto& s) { s["label"]["fr"] = Repeat("é", 60); })), ""},
      {"61 accented letters", With(Program(), surface([](auto& s) { s["label"]["fr"] = Repeat("é", 61); })),
       "manifest: surface s: a fr label of at most 60 characters is required"},
  };
  // A failed row does not stop the loop, and its name is printed to tell which one it was.
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf(c.text), c.want) << c.name;
  }
}

TEST(ParseDefinition, CleansTheTextsItKeeps) {
  ordered_json j = Program();
  // The tab and the zero-width space each become one plain space, which is why the name expected
  // below ends in a space.
  j["name"] = "Sam\tple\u200b";
  // One byte over the limit. The text is cut to 1000 bytes and gets an ellipsis of three bytes in
  // UTF-8, so the kept text is still too long and the manifest is refused.
  j["description"] = std::string(1001, 'd');
  j["settings"] = {Setting("a", "choice")};
  // A choice's label lies deeper in the manifest than the name, and shows that the cleaning
  // reaches nested texts too.
  j["settings"][0]["choices"] = {{{"value", "v"}, {"label", "Un\nchoix"}}};
  std::istringstream in(j.dump());
  Result<Definition> long_text = ParseDefinition(in);
  ASSERT_FALSE(long_text);  // the cut adds "…": 1003 bytes
  // Everything else stays the same, so the success that follows shows that the description alone
  // caused the refusal.
  j["description"] = "ok";
  std::istringstream again(j.dump());
  Result<Definition> read = ParseDefinition(again);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->name, "Sam ple ");
  EXPECT_EQ(read->settings[0].choices[0].label, "Un choix");
}

TEST(Manifest, TheContractViewListsHostsThenTheDeclaredCapabilities) {
  ordered_json j = Program();
  j["requires"] = {"metadata.tmdb"};
  // All the kinds of network access are declared at once. The module may use network_raw because
  // it has a program; a described module would be refused.
  j["capabilities"] = {{"network_hosts", {Host("api.example.org", "the catalogue"), Host("img.example.org", "pictures")}},
                       {"network_raw", {{"why", "sockets"}}},
                       {"network_configured", {{"setting", "url"}, {"why", "your box"}}},
                       {"network_public", {{"why", "feeds"}}}};
  // Only the second host gets a port, to see that it stays with its own entry.
  j["capabilities"]["network_hosts"][1]["port"] = "443";
  j["settings"] = {Setting("url", "text"), Setting("limit", "int")};
  j["settings"][0]["required"] = true;
  // A whole number written as a fraction, which an int setting accepts as a default.
  j["settings"][1]["default"] = 2.0;
  j["settings"][1]["min"] = 1;
  Result<Definition> d = ParseDefinitionBytes(j.dump());
  ASSERT_TRUE(d) << d.error().Message();
  // The folder given here is not part of the manifest; it comes back as the module's storage.
  Manifest m = d->Manifest("/data/modules/x.sample/data");
  EXPECT_EQ(m.id, "x.sample");
  EXPECT_EQ(m.support, "experimental");
  EXPECT_EQ(m.requires_, std::vector<std::string>{"metadata.tmdb"});
  // Two hosts, then one entry each for raw, configured and public access: 2 + 3 = 5. The size is
  // asserted because the lines below index up to 4.
  ASSERT_EQ(m.network.size(), 5u);
  EXPECT_EQ(m.network[0].host, "api.example.org");
  EXPECT_EQ(m.network[1].port, "443");
  // Access that is not tied to one name is shown under a reserved constant in the host field, with
  // the reason from its own capability.
  EXPECT_EQ(m.network[2].host, kRawHost);
  EXPECT_EQ(m.network[2].why, "sockets");
  EXPECT_EQ(m.network[3].host, kConfiguredHost);
  EXPECT_EQ(m.network[3].why, "your box");
  EXPECT_EQ(m.network[4].host, kPublicHost);
  EXPECT_TRUE(m.listens.empty());
  EXPECT_EQ(m.processes, std::vector<std::string>{"sample"});
  // The storage capability was not declared, yet the folder is listed.
  EXPECT_EQ(m.storage, std::vector<std::string>{"/data/modules/x.sample/data"});
  EXPECT_FALSE(m.core);
  // Two settings were declared and a third is added because of network_configured. This is also
  // why a manifest may not use the key local_network itself.
  ASSERT_EQ(m.settings.size(), 3u);
  EXPECT_EQ(m.settings[1].default_value, nlohmann::json(2));  // a whole default stays whole
  // The comparison above cannot tell 2 from 2.0, as the JSON library compares integers and floats
  // by value. Only this check shows that the default is stored as an integer.
  EXPECT_TRUE(m.settings[1].default_value->is_number_integer());
  EXPECT_EQ(m.settings[1].min, 1);
  const modules::Setting& local = m.settings[2];
  EXPECT_EQ(local.key, "local_network");
  EXPECT_EQ(local.label, "Cette adresse est sur mon réseau local");
  // The whole text is compared, so a change of wording in the added setting has to be made here
  // too.
  EXPECT_EQ(local.help,
            "Cochez seulement si le service tourne chez vous (une box, un NAS, ce serveur) : le module pourra alors "
            "joindre votre réseau local, à cette adresse seulement. Laissez décoché pour un service sur Internet.");
  EXPECT_EQ(local.type, "bool");
  // Reaching the local network stays off until someone ticks the box.
  EXPECT_EQ(local.default_value, nlohmann::json(false));
  EXPECT_FALSE(local.required);

  // Processes follow the kind.
  Result<Definition> described = ParseDefinitionBytes(Described().dump());
  ASSERT_TRUE(described);
  // A described module has no program of its own, so the process shown is its engine's id.
  EXPECT_EQ(described->Manifest("/d").processes, std::vector<std::string>{"engine.blueprint"});
  ordered_json engine = Program();
  engine["id"] = "engine.blueprint";
  engine["kind"] = "engine";
  engine["formats"] = {1};
  Result<Definition> e = ParseDefinitionBytes(engine.dump());
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_TRUE(e->IsEngine());
  // An engine shows no process at all, although its manifest names a program.
  EXPECT_TRUE(e->Manifest("/d").processes.empty());
}

// manifestcheck prints the refusal alone, or the view.
TEST(ManifestCheck, PrintsTheRefusalOrTheView) {
  testing::TempDir tmp;
  // Writes the text to a file, runs the tool on it and returns what it printed; the exit code goes
  // into status. Each call uses the same file name, so the previous manifest is replaced.
  auto run = [&](const std::string& text, int& status) {
    std::string file = tmp.Join("manifest.json");
    // The unnamed stream closes at the end of this statement, so the file is complete before the
    // tool starts.
    std::ofstream(file) << text;
    std::string cmd = std::string(QM_MANIFESTCHECK) + " " + file;
    // Only the standard output comes through this pipe, so the refusal expected below has to be
    // printed there and not on the error stream.
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // Called once the output has been read to its end. It waits for the tool and returns a wait
    // status, not the exit code itself.
    int st = pclose(p);
    // A tool ended by a signal gives -1, so a crash cannot be taken for the exit code 1 of a
    // refusal.
    status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
  };
  int status = 0;
  // The message is followed by one newline and nothing else. status is filled by this call, so it
  // is checked in a statement of its own.
  EXPECT_EQ(run(With(Program(), [](auto& j) { j["protocol"] = 2; }), status), "manifest: protocol 2, this server speaks 1\n");
  EXPECT_EQ(status, 1);

  ordered_json j = Program();
  j["capabilities"] = {{"network_hosts", {Host("api.example.org", "the catalogue")}},
                       {"network_configured", {{"setting", "url"}, {"why", "your box"}}}};
  j["settings"] = {Setting("url", "text")};
  j["settings"][0]["required"] = true;
  // parse throws on anything that is not one JSON value, so extra output around the view would
  // fail the test.
  nlohmann::json view = nlohmann::json::parse(run(j.dump(), status));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(view["id"], "x.sample");
  EXPECT_EQ(view["processes"], nlohmann::json({"sample"}));
  ASSERT_EQ(view["network"].size(), 2u);
  // The whole object is compared: a port that was not given is shown as an empty text and receives
  // as an empty list, rather than being left out.
  EXPECT_EQ(view["network"][0], nlohmann::json({{"host", "api.example.org"}, {"port", ""}, {"why", "the catalogue"},
                                                {"receives", nlohmann::json::array()}}));
  EXPECT_EQ(view["network"][1]["host"], kConfiguredHost);
  // The declared url and the added local_network, as in the contract view.
  ASSERT_EQ(view["settings"].size(), 2u);
  // url has no default, and that reads as null here.
  EXPECT_EQ(view["settings"][0]["default"], nullptr);
  EXPECT_EQ(view["settings"][0]["required"], true);
  EXPECT_EQ(view["settings"][1]["key"], "local_network");
  EXPECT_EQ(view["settings"][1]["default"], false);
}

}  // namespace
}  // namespace quillmere::modules::external
