// The request cards, the analysis of what a graph does and the data flows to its
// destinations.
#include <gtest/gtest.h>

#include <functional>

#include "base/format.h"
#include "blueprint/build/build.h"
#include "blueprint/check.h"
#include "blueprint/network.h"
#include "blueprint/outcomes.h"

namespace quillmere::blueprint {
namespace {

using build::B;
using Texts = std::vector<std::string>;
using nlohmann::ordered_json;

// --- the request cards ---

struct RequestCase {
  std::string name;
  // The card to look up; it decides which rules the configuration is held to.
  std::string kind;
  // Each value is JSON source text, so a string carries its own quotes inside the raw literal.
  RawMap cfg;
  Texts inputs;       // name:type, "?" when optional
  // Empty when the pins are expected to be made; only then is the list of inputs compared.
  std::string error;  // "code: message"
};

// Each case goes through the steps in order: look up the card, parse its configuration, then ask
// it for its pins. The configuration must parse in every case of the table, so a listed refusal is
// known to come from the pins step.
TEST(Requests, PinsAndRefusals) {
  // Builds a GET configuration around an address, with %q adding the quotes that make the address
  // a JSON string.
  auto url = [](std::string u) { return RawMap{{"method", R"("GET")"}, {"url", Sprintf("%q", u)}}; };
  const std::string tmdb = "https://api.themoviedb.org";
  // A request with secrets in three places. The header becomes a required input, while the secret
  // parameter and the body become optional ones, numbered by kind: header_1, param_1.
  RawMap post = url(tmdb + "/3/movie/{id}");
  post["method"] = R"("POST")";
  post["headers"] = R"(["Authorization"])";
  post["secret_params"] = R"(["api_key"])";
  // Accepted addresses give one text input per distinct placeholder, in order of first use, so a
  // name used twice gives a single pin. The refused ones mostly concern the host, which must be a
  // public name written out in full. With a setting as the source, an optional address input joins
  // the placeholders.
  const std::vector<RequestCase> cases{
      {"placeholders in order", "http.request", url(tmdb + "/3/movie/{id}?language={lang}&page={page}"),
       {"id:text", "lang:text", "page:text"}},
      {"a placeholder twice", "http.request", url(tmdb + "/{id}/{id}"), {"id:text"}},
      {"a raw placeholder after the host", "http.request", url(tmdb + "{+rest}"), {"rest:text"}},
      {"a plain placeholder after the host", "http.request", url(tmdb + "{rest}"), {}, "host: this is not an address"},
      {"a placeholder in the host", "http.request", url("https://{h}.example.org/"), {},
       R"(host: host "": a plain name in lower case, without port)"},
      {"a brace in the host", "http.request", url("https://ap}i.example.org/"), {},
       "host: the host must be written out: a {hole} cannot choose it"},
      {"a port", "http.request", url("https://api.example.org:8443/x"), {},
       "host: no port or user in the address: port 443 only"},
      {"a user", "http.request", url("https://me@api.example.org/x"), {},
       "host: no port or user in the address: port 443 only"},
      {"plain http", "http.request", url("http://api.example.org/x"), {},
       "host: the address starts with https://; plain http only reaches an address the administrator set"},
      {"no scheme", "http.request", url("api.example.org/x"), {},
       "host: the address starts with https://; plain http only reaches an address the administrator set"},
      {"an address", "http.request", url("https://1.2.3.4/x"), {}, R"(host: host "1.2.3.4" is an address, a name is expected)"},
      {"a short address", "http.request", url("https://127.1/x"), {}, R"(host: host "127.1" is an address, a name is expected)"},
      {"a hexadecimal address", "http.request", url("https://0x7f.1/x"), {},
       R"(host: host "0x7f.1" is an address, a name is expected)"},
      {"one label", "http.request", url("https://intranet/x"), {},
       R"(host: host "intranet": a plain name in lower case, without port)"},
      {"capitals", "http.request", url("https://API.example.org/x"), {},
       R"(host: host "API.example.org": a plain name in lower case, without port)"},
      {"a local name", "http.request", url("https://nas.local/x"), {},
       R"(host: host "nas.local" is not public: use an address set by the administrator)"},
      {"an internal name", "http.request", url("https://db.internal/x"), {},
       R"(host: host "db.internal" is not public: use an address set by the administrator)"},
      {"localhost", "http.request", url("https://app.localhost/x"), {},
       R"(host: host "app.localhost" is not public: use an address set by the administrator)"},
      {"a space", "http.request", url(tmdb + "/a b"), {}, "host: the address has a space, a # or a stray brace"},
      {"a fragment", "http.request", url(tmdb + "/a#b"), {}, "host: the address has a space, a # or a stray brace"},
      {"an open brace", "http.request", url(tmdb + "/{id"), {}, "host: a brace without its pair"},
      {"a capital placeholder", "http.request", url(tmdb + "/{Id}"), {}, "host: placeholder {Id}: a name in lower case"},
      {"an address and a setting", "http.request",
       {{"method", R"("GET")"}, {"url", Sprintf("%q", tmdb)}, {"setting", R"("base")"}}, {},
       "host: either an address with its host, or a setting and a path, not both"},
      {"no address", "http.request", {{"method", R"("GET")"}}, {},
       "host: an address (url), or a setting holding one, is required"},
      {"a setting and a path", "http.request",
       {{"method", R"("GET")"}, {"setting", R"("base")"}, {"path", R"("/items/{id}")"}}, {"id:text", "address:text?"}},
      {"a setting without path", "http.request", {{"method", R"("DELETE")"}, {"setting", R"("base")"}},
       {"address:text?", "body:secret?"}},
      {"a path without slash", "http.request",
       {{"method", R"("GET")"}, {"setting", R"("base")"}, {"path", R"("items/{id}")"}}, {}, "host: the path starts with / or ?"},
      {"secrets in a header, a parameter and the body", "http.request", post,
       {"id:text", "header_1:secret", "param_1:secret?", "body:secret?"}},
      {"a connection header", "http.request", [&] { RawMap m = url(tmdb); m["headers"] = R"(["Content-Length"])"; return m; }(),
       {}, R"(config: header "Content-Length" is refused)"},
      {"a proxy header", "http.request", [&] { RawMap m = url(tmdb); m["headers"] = R"(["Proxy-Authorization"])"; return m; }(),
       {}, R"(config: header "Proxy-Authorization" is refused)"},
      {"a header with a space", "http.request", [&] { RawMap m = url(tmdb); m["headers"] = R"(["X Key"])"; return m; }(), {},
       R"(config: header "X Key" is refused)"},
      {"a bad parameter", "http.request", [&] { RawMap m = url(tmdb); m["secret_params"] = R"(["a b"])"; return m; }(), {},
       R"(config: parameter "a b" is refused)"},
      {"public headers", "http.public", {{"method", R"("GET")"}, {"headers", R"(["Accept", "X-Api-Key"])"}},
       {"url:text", "header_1:text?", "header_2:text?"}},
      {"public authorization", "http.public", {{"method", R"("HEAD")"}, {"headers", R"(["authorization"])"}}, {},
       R"(config: header "authorization" is refused)"},
      {"public TE", "http.public", {{"method", R"("GET")"}, {"headers", R"(["TE"])"}}, {}, R"(config: header "TE" is refused)"},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Card* card = LookupCard(c.kind);
    Node node{.id = "n", .card = c.kind, .config = c.cfg};
    Result<Config> cfg = ParseConfig(*card, c.cfg);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    // The pins step both reads and fills this record: it takes the node and its parsed
    // configuration, and may leave a compiled request in extra.
    NodeCheck nc{.node = &node, .cfg = *cfg};
    Result<Pins> p = card->pins(nc);
    if (!c.error.empty()) {
      ASSERT_FALSE(p.has_value());
      // Code and message are joined so that one comparison covers both, and a right message under
      // the wrong code still fails.
      EXPECT_EQ(std::string(PinErrorCode(p.error())) + ": " + p.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    Texts inputs;
    for (const Pin& in : p->inputs) inputs.push_back(in.name + ":" + in.type.String() + (in.optional ? "?" : ""));
    EXPECT_EQ(inputs, c.inputs);
    Texts outputs;
    for (const Pin& out : p->outputs) outputs.push_back(out.name + ":" + out.type.String());
    // Accepted requests have the same outputs and the same single way on, whatever the card,
    // method or inputs, so they are compared with constants instead of with a column of the table.
    EXPECT_EQ(outputs, (Texts{"status:number", "ok:bool", "body:text", "headers:record"}));
    EXPECT_EQ(p->exec_outs, (Texts{"then"}));
    // The address of http.request is known beforehand and is compiled here; http.public receives
    // its address through the url input, so nothing is left in extra.
    EXPECT_EQ(nc.extra.has_value(), c.kind == "http.request");
  }

  // Field bounds come first.
  RawMap many = url(tmdb);
  // Seventeen header names, a1 to a17, are one more than the limit of 16. ParseConfig refuses them
  // itself, before any pins are asked for.
  many["headers"] = "[" + std::string("\"a1\"") + [] {
    std::string s;
    // Starts at 2 because a1 is written ahead of the loop without a leading comma.
    for (int k = 2; k <= 17; k++) s += Sprintf(",\"a%d\"", k);
    return s;
  }() + "]";
  EXPECT_EQ(ParseConfig(*LookupCard("http.request"), many).error().Message(),
            R"(setting "headers": from 0 to 16 elements)");
}

// Follows one address into its compiled form, which is what the pins step leaves behind for
// http.request.
TEST(Requests, TheCompiledRequest) {
  const Card* card = LookupCard("http.request");
  RawMap raw{{"method", R"("GET")"}, {"url", R"("https://api.themoviedb.org/3/movie/{id}?language={lang}&x={+rest}")"}};
  Node node{.id = "n", .card = "http.request", .config = raw};
  NodeCheck nc{.node = &node, .cfg = ParseConfig(*card, raw).value()};
  ASSERT_TRUE(card->pins(nc).has_value());
  // The reference points into nc.extra, so nc must outlive it; the cast throws if another type, or
  // nothing, was stored there.
  const auto& req = std::any_cast<const HTTPRequest&>(nc.extra);
  EXPECT_EQ(req.scheme, "https");
  EXPECT_EQ(req.host, "api.themoviedb.org");
  EXPECT_TRUE(req.setting.empty());
  EXPECT_FALSE(req.chosen);
  // The host is split off and the remainder is cut at each placeholder. A part is marked as query
  // only when the question mark came in an earlier part, so "?language=" itself is unmarked while
  // "lang" and all that follow it are marked. The plus sign in {+rest} makes that placeholder raw.
  EXPECT_EQ(req.parts, (std::vector<URLPart>{{.literal = "/3/movie/"},
                                             {.placeholder = "id"},
                                             {.literal = "?language="},
                                             {.placeholder = "lang", .query = true},
                                             {.literal = "&x=", .query = true},
                                             {.placeholder = "rest", .query = true, .raw = true}}));
  // Empty text is an empty list of parts, not an error.
  EXPECT_TRUE(ParseURLParts("")->empty());
}

// --- the analysis ---

struct Want {
  // The refusal a case expects. An empty node means that the problem belongs to the graph as a
  // whole, such as a surface that no event shows; otherwise it names the node to blame.
  std::string code, message, function, node;
};

struct Case {
  std::string name;
  std::function<void(B&)> make;
  // Holding a Want means that Check must refuse the graph; holding a function means that Check
  // must accept it, and the function then inspects the program.
  std::variant<Want, std::function<void(const Program&)>> want;
};

// Builds each graph from scratch, checks it against the same env, and compares the outcome. A
// failed ASSERT returns from this helper, so the cases after it are not run.
void CheckCases(const std::vector<Case>& cases, const Env& env) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    B b;
    c.make(b);
    Result<Program> p = Check(b.graph(), env);
    if (const auto* w = std::get_if<Want>(&c.want)) {
      ASSERT_FALSE(p.has_value());
      testing::ExpectCheckError(p.error(), w->code, w->message, w->function, w->node);
      continue;
    }
    // Prints the whole refusal, as the case name alone would not tell why a graph that should pass
    // did not.
    ASSERT_TRUE(p.has_value()) << CheckErrorOf(p.error()).ToJSON().dump();
    std::get<1>(c.want)(*p);
  }
}

std::function<void(const Program&)> Analysed(std::string json) {
  // Compares the entire analysis as text, so key order matters and parts that do not apply must be
  // absent: timer_min, for example, appears only with timers. The expected text is captured by
  // value because the returned function outlives this call.
  return [json](const Program& p) { EXPECT_EQ(ToJSON(p.analysis).dump(), json); };
}

// Adds one timer per interval, named t0, t1 and so on, so a case can say which is to blame: with
// five timers it is t4, the first past the limit.
void Timers(B& b, std::vector<int> every) {
  for (size_t k = 0; k < every.size(); k++) b.N(Sprintf("t%d", k), "event.timer", {{"every_min", every[k]}});
}

void Request(B& b, const std::string& id, const std::string& url_or_setting, const build::Values& values = {}) {
  build::Values cfg{{"method", "GET"}};
  if (url_or_setting.starts_with("https://")) cfg["url"] = url_or_setting;
  else cfg["setting"] = url_or_setting;
  b.N(id, "http.request", cfg, values);
}

// Checks the summary made of a graph (hosts, settings, surfaces, roles, storage) together with the
// rules on how often an event may appear and which events need each other.
TEST(Analysis, WhatAGraphDoes) {
  Env env;
  // Stands for what the manifest declares. The types matter: "key" is a secret and so cannot
  // supply an address, while "base" and "other" can, though not both in one graph.
  env.settings = {{"base", "text"}, {"other", "text"}, {"key", "secret"}, {"flag", "bool"}};
  env.surfaces = {{"a", "main"}, {"b", "main"}};
  // Every surface in env needs an event that shows it, or the graph is refused, so nearly all
  // cases begin with these two nodes. They count in the totals: four timers give 6 nodes.
  auto render_both = [](B& b) {
    b.N("ra", "event.surface_render", {{"surface", "a"}});
    b.N("rb", "event.surface_render", {{"surface", "b"}});
  };
  // Copies its captures because the parameter f is gone by the time the returned function is
  // called.
  auto with = [&](std::function<void(B&)> f) {
    return [=](B& b) {
      render_both(b);
      f(b);
    };
  };
  // Together these make up the metadata role. A graph with the search alone is refused, naming the
  // details event it lacks.
  const std::vector<std::string> metadata{"event.metadata_search", "event.metadata_details", "event.metadata_season",
                                          "event.metadata_find",   "event.metadata_images",  "event.metadata_image",
                                          "event.metadata_videos"};
  // In the first case, intervals of 60, 15, 30 and 1440 minutes give a timer_min of 15, the
  // shortest one. Where an event appears too often, the refusal names the node that goes over the
  // limit, not the first of its kind.
  std::vector<Case> cases{
      {"four timers", with([](B& b) { Timers(b, {60, 15, 30, 1440}); }),
       Analysed(R"({"hosts":[],"settings":[],"secrets":[],"surfaces":["a","b"],"actions":[],"storage":false,)"
                R"("timer_min":15,"check":false,"nodes":6})")},
      {"five timers", with([](B& b) { Timers(b, {60, 15, 30, 1440, 20}); }), Want{"event", "4 timers at most", "", "t4"}},
      {"two checks", with([](B& b) { b.N("c1", "event.check"); b.N("c2", "event.check"); }),
       Want{"event", "event.check once at most", "", "c2"}},
      {"settings changed", with([](B& b) { b.N("s", "event.settings_changed"); }),
       [](const Program& p) { EXPECT_FALSE(p.analysis.check); }},
      {"one check", with([](B& b) { b.N("c", "event.check"); }), [](const Program& p) { EXPECT_TRUE(p.analysis.check); }},
      {"a metadata search alone", with([](B& b) { b.N("m", "event.metadata_search"); }),
       Want{"event", "the metadata role also needs the event event.metadata_details: the server makes that request too", "", ""}},
      {"every metadata event",
       with([&](B& b) {
         for (size_t k = 0; k < metadata.size(); k++) b.N(Sprintf("m%d", k), metadata[k]);
       }),
       [](const Program& p) { EXPECT_EQ(p.analysis.roles, (Texts{"metadata"})); }},
      {"recordings without tv",
       with([](B& b) { b.N("r1", "event.tv_recordings"); b.N("r2", "event.tv_recording"); }),
       Want{"event", "the recordings role goes with the tv role: they are a source's", "", ""}},
      {"recordings with tv",
       with([](B& b) { b.N("r1", "event.tv_recordings"); b.N("r2", "event.tv_recording"); b.N("c", "event.tv_channels"); }),
       [](const Program& p) { EXPECT_EQ(p.analysis.roles, (Texts{"recordings", "tv"})); }},
      {"roles sorted", with([](B& b) { b.N("c", "event.tv_channels"); b.N("s", "event.search"); }),
       [](const Program& p) { EXPECT_EQ(p.analysis.roles, (Texts{"search", "tv"})); }},
      {"a search twice", with([](B& b) { b.N("s1", "event.search"); b.N("s2", "event.search"); }),
       Want{"event", "event.search once at most", "", "s2"}},
      {"one host twice",
       with([](B& b) {
         // Three requests to two hosts: each host is listed once, however many paths on it are
         // used.
         Request(b, "q1", "https://api.example.org/a");
         Request(b, "q2", "https://api.example.org/b");
         Request(b, "q3", "https://cdn.example.org/b");
       }),
       [](const Program& p) { EXPECT_EQ(p.analysis.hosts, (Texts{"api.example.org", "cdn.example.org"})); }},
      {"a configured address",
       with([](B& b) { Request(b, "q1", "base"); Request(b, "q2", "base"); b.N("k", "settings.get", {{"key", "key"}}); }),
       Analysed(R"({"hosts":[],"configured_setting":"base","settings":["base","key"],"secrets":["key"],)"
                R"("surfaces":["a","b"],"actions":[],"storage":false,"check":false,"nodes":5})")},
      {"a second configured address", with([](B& b) { Request(b, "q1", "base"); Request(b, "q2", "other"); }),
       Want{"host", "the addresses come from one setting only, here base", "", "q2"}},
      {"an address from a secret", with([](B& b) { Request(b, "q", "key"); }),
       Want{"setting", R"(the addresses come from a text setting; the manifest has no text setting "key")", "", "q"}},
      {"an address from no setting", with([](B& b) { Request(b, "q", "nope"); }),
       Want{"setting", R"(the addresses come from a text setting; the manifest has no text setting "nope")", "", "q"}},
      {"run and session variables", with([](B& b) { b.Var("a", "text", "run"); b.Var("b", "text", "session"); }),
       [](const Program& p) { EXPECT_FALSE(p.analysis.storage); }},
      {"a module variable", with([](B& b) { b.Var("a", "text", "module"); }),
       [](const Program& p) { EXPECT_TRUE(p.analysis.storage); }},
      {"a subject variable", with([](B& b) { b.Var("a", "text", "subject"); }),
       [](const Program& p) { EXPECT_TRUE(p.analysis.storage); }},
      {"store.keys in a function",
       with([](B& b) {
         // Nothing calls this function, yet the store card inside it still marks the module as
         // using storage: function bodies are analysed along with the main graph.
         b.Func("f", {}, {}, [](B& f) {
           f.N("in", "function.entry");
           f.N("k", "store.keys", {{"scope", "module"}});
         });
       }),
       [](const Program& p) { EXPECT_TRUE(p.analysis.storage); }},
      {"a surface without its event", [](B& b) { b.N("ra", "event.surface_render", {{"surface", "a"}}); },
       Want{"surface", "surface b has no event to show it", "", ""}},
      {"a surface shown twice", with([](B& b) { b.N("ra2", "event.surface_render", {{"surface", "a"}}); }),
       Want{"event", "surface a is shown by two events", "", "ra2"}},
      {"a surface the manifest lacks", with([](B& b) { b.N("rc", "event.surface_render", {{"surface", "c"}}); }),
       Want{"surface", R"(the manifest has no surface "c")", "", "rc"}},
      {"actions",
       with([](B& b) {
         // Added with y before x, to show that the actions are listed in sorted order and not in
         // the order of the graph.
         b.N("y", "event.surface_action", {{"surface", "a"}, {"action", "y"}});
         b.N("x", "event.surface_action", {{"surface", "a"}, {"action", "x"}});
       }),
       [](const Program& p) { EXPECT_EQ(p.analysis.actions, (Texts{"a.x", "a.y"})); }},
      {"an action twice",
       with([](B& b) {
         // Both nodes handle a.x; the second one is reported.
         b.N("x", "event.surface_action", {{"surface", "a"}, {"action", "x"}});
         b.N("x2", "event.surface_action", {{"surface", "a"}, {"action", "x"}});
       }),
       Want{"event", "action a.x is handled by two events", "", "x2"}},
      {"opening a surface the manifest lacks",
       with([](B& b) {
         b.N("x", "event.surface_action", {{"surface", "a"}, {"action", "x"}});
         b.N("o", "return.open_surface", {{"surface", "c"}});
         b.Then({"x", "o"});
       }),
       Want{"surface", R"(the manifest has no surface "c")", "", "o"}},
      {"the screen of another surface",
       with([](B& b) {
         // The return gives values for screen a but is reached from the event showing surface b.
         // Finding this takes following the flow from event to return, as each node is fine by
         // itself.
         b.Screen("a", Screen{{{"title", "text"}}, "", {}});
         b.N("s", "return.screen", {{"surface", "a"}}, {{"title", "x"}});
         b.Then({"rb", "s"});
       }),
       Want{"flow", "it gives the values of screen a, but surface b is shown", "", "s"}},
      {"events of a kind",
       with([](B& b) { Timers(b, {30, 60}); }),
       [](const Program& p) {
         // Nodes of one kind come back in the order they were added, and a kind that is absent
         // gives an empty list.
         std::vector<const CNode*> timers = p.Events("event.timer");
         ASSERT_EQ(timers.size(), 2u);
         EXPECT_EQ(timers[0]->id, "t0");
         EXPECT_EQ(timers[1]->id, "t1");
         EXPECT_TRUE(p.Events("event.check").empty());
       }},
  };
  CheckCases(cases, env);
}

// --- the data flows ---

TEST(Flows, WhereDataMayGo) {
  // Checks which destinations can receive secrets, viewing data or account data. Each case links a
  // source to a request, sometimes through other cards, and expects the destination under the
  // right heading.
  Env env;
  env.settings = {{"base", "text"}, {"api_key", "secret"}, {"token", "secret"}};
  const std::string api = "https://api.example.org/search?q={q}";
  // Adds a search request that sends q to the fixed host or, when to is given, to the address held
  // by that setting. Values beginning with ← link to another node's output; others are plain text
  // and bring no data of interest.
  auto request = [&](B& b, const std::string& id, const std::string& q, const std::string& header = "",
                     const std::string& to = "") {
    build::Values cfg{{"method", "GET"}};
    if (to.empty()) cfg["url"] = api;
    else {
      cfg["setting"] = to;
      cfg["path"] = "/search?q={q}";
    }
    build::Values values{{"q", q}};
    if (!header.empty()) {
      // The first listed header gives the input header_1, which is why the value is stored under
      // that name.
      cfg["headers"] = ordered_json::array({"X-Api-Key"});
      values["header_1"] = header;
    }
    b.N(id, "http.request", cfg, values);
  };
  // Keeps just the three headings about data flows, in a fixed order, so the cases need not repeat
  // hosts or node counts. A heading missing from the analysis stays missing, and "{}" means that
  // no tracked data reaches a request.
  auto flows = [](std::string json) {
    return [json](const Program& p) {
      ordered_json j = ToJSON(p.analysis);
      ordered_json f = ordered_json::object();
      for (const char* k : {"secret_hosts", "viewing", "account"}) {
        if (j.contains(k)) f[k] = j[k];
      }
      EXPECT_EQ(f.dump(), json);
    };
  };
  // Destinations take three forms: a host name, "setting:" with the setting's name when the
  // address is only configured later, and "public" for a request whose address is itself an input.
  std::vector<Case> cases{
      {"a secret through a text into a header",
       [&](B& b) {
         b.N("k", "settings.get", {{"key", "api_key"}});
         // Putting a secret into a longer text does not lose track of it: the formatted result
         // still counts as api_key.
         b.N("s", "secret.format", {{"template", "Key {k}"}}, {{"k", "←k.value"}});
         request(b, "q", "x", "←s.secret");
       },
       flows(R"({"secret_hosts":{"api_key":["api.example.org"]}})")},
      {"a secret to a setting's address",
       [&](B& b) {
         b.N("k", "settings.get", {{"key", "api_key"}});
         request(b, "q", "x", "←k.value", "base");
       },
       flows(R"({"secret_hosts":{"api_key":["setting:base"]}})")},
      {"what a secret matches, through a template",
       [&](B& b) {
         b.N("k", "settings.get", {{"key", "token"}});
         // Even a yes or no answer about a secret tells something of it, so the result carries the
         // token's label on through the template and into the query.
         b.N("m", "secret.matches", {{"pattern", "[0-9a-f]{32}"}}, {{"secret", "←k.value"}});
         b.N("f", "text.format", {{"template", "{ok}"}}, {{"ok", "←m.result"}});
         request(b, "q", "x", "←f.text");
       },
       flows(R"({"secret_hosts":{"token":["api.example.org"]}})")},
      {"a search through a variable to another event",
       [&](B& b) {
         // The two events are joined only by this variable: the search writes it and the timer
         // reads it later. The label therefore has to travel with the variable and not just along
         // links between nodes.
         b.Var("last", "text", "run");
         b.N("s", "event.search");
         b.N("set", "var.set", {{"name", "last"}}, {{"value", "←s.query"}});
         b.Then({"s", "set"});
         b.N("t", "event.timer", {{"every_min", 15}});
         b.N("get", "var.get", {{"name", "last"}});
         request(b, "q", "←get.value");
         b.Then({"t", "q"});
       },
       flows(R"({"viewing":["api.example.org"]})")},
      {"a store entry per person",
       [&](B& b) {
         // Reading from the subject scope counts as viewing data by itself, with no search or
         // other event behind it. The next case differs only in using the module scope, and
         // expects nothing.
         b.N("g", "store.get", {{"scope", "subject"}, {"type", "text"}}, {{"key", "k"}});
         request(b, "q", "←g.value");
       },
       flows(R"({"viewing":["api.example.org"]})")},
      {"a store entry of the module", [&](B& b) {
         b.N("g", "store.get", {{"scope", "module"}, {"type", "text"}}, {{"key", "k"}});
         request(b, "q", "←g.value");
       },
       flows("{}")},
      {"a variable per person",
       [&](B& b) {
         // The same rule holds for variables: it is the declared subject scope that makes the
         // value viewing data, though nothing in this graph ever sets it.
         b.Var("seen", "text", "subject");
         b.N("g", "var.get", {{"name", "seen"}});
         request(b, "q", "←g.value");
       },
       flows(R"({"viewing":["api.example.org"]})")},
      {"one call's labels at another call's outputs",
       [&](B& b) {
         // Labels belong to the function, not to each call. The first call passes a search query
         // through echo, so the output of the second call is labelled too, although its own
         // argument is plain text.
         b.Func("echo", {{"a", "text"}}, {{"r", "text"}}, [](B& f) {
           f.N("in", "function.entry");
           f.N("out", "function.return", {}, {{"r", "←in.a"}});
           f.Then({"in", "out"});
         });
         b.N("s", "event.search");
         b.N("c1", "function.call", {{"function", "echo"}}, {{"a", "←s.query"}});
         b.Then({"s", "c1"});
         b.N("t", "event.timer", {{"every_min", 15}});
         b.N("c2", "function.call", {{"function", "echo"}}, {{"a", "plain"}});
         request(b, "q", "←c2.r");
         b.Then({"t", "c2", "q"});
       },
       flows(R"({"viewing":["api.example.org"]})")},
      {"a search to a setting's address",
       [&](B& b) {
         b.N("s", "event.search");
         request(b, "q", "←s.query", "", "base");
         b.Then({"s", "q"});
       },
       flows(R"({"viewing":["setting:base"]})")},
      {"a debrid password",
       [&](B& b) {
         // Adds the other debrid events beside the connect one; none is linked to the request.
         // Dropping the six characters of "event." leaves their ids.
         for (const char* e : {"event.debrid_unlock", "event.debrid_submit", "event.debrid_torrent"})
           b.N(std::string(e).substr(6), e);
         b.N("d", "event.debrid_connect");
         // The login and the password reach the host by different inputs, but both are account
         // data, so the host is listed once and appears neither as viewing nor among the secrets.
         request(b, "q", "←d.login", "←d.password");
         b.Then({"d", "q"});
       },
       flows(R"({"account":["api.example.org"]})")},
      {"a download's source and kind",
       [&](B& b) {
         // Only one of the two outputs counts. The kind goes to the fixed host through a template,
         // and that host is not listed; the source becomes the address of a public request, and
         // that is reported.
         b.N("d", "event.downloads_route");
         b.N("f", "text.format", {{"template", "{k}"}}, {{"k", "←d.kind"}});
         request(b, "q", "←f.text");
         b.N("p", "http.public", {{"method", "GET"}}, {{"url", "←d.source"}});
         b.Then({"d", "q", "p"});
       },
       flows(R"({"viewing":["public"]})")},
      {"logs and stores",
       [&](B& b) {
         // Writing the query to the log or to the module's store is not a flow to a destination,
         // so nothing is reported without a request.
         b.N("s", "event.search");
         b.N("l", "log.write", {{"level", "info"}}, {{"message", "←s.query"}});
         b.N("w", "store.set", {{"scope", "module"}}, {{"key", "k"}, {"value", "←s.query"}});
         b.Then({"s", "l", "w"});
       },
       flows("{}")},
  };
  CheckCases(cases, env);
}

// A chain of template cards from a search to a request, written last card first: the
// search still reaches the host.
TEST(Flows, AChainWrittenInReverse) {
  // Each template reads from the next: q takes f0, f0 takes f1, and so on up to f39, which takes
  // the search query. Going through the nodes once in the order written would meet every card
  // before its source, so the label arrives only if the analysis follows the links or repeats
  // until nothing changes.
  B b;
  b.N("q", "http.request", {{"method", "GET"}, {"url", "https://api.example.org/search?q={q}"}}, {{"q", "←f0.text"}});
  for (int k = 0; k < 40; k++) {
    // The last card, k = 39, closes the chain by reading the search event instead of another
    // template.
    std::string from = k == 39 ? "←s.query" : Sprintf("←f%d.text", k + 1);
    b.N(Sprintf("f%d", k), "text.format", {{"template", "{x}"}}, {{"x", from}});
  }
  b.N("s", "event.search");
  b.N("r", "return.results", {}, {{"results", ordered_json::array()}});
  // Only the event, the request and the return are put in running order; the templates are reached
  // through their data links alone.
  b.Then({"s", "q", "r"});
  // An empty env is enough here, since the graph uses no settings and no surfaces.
  Result<Program> p = Check(b.graph(), {});
  ASSERT_TRUE(p.has_value()) << CheckErrorOf(p.error()).ToJSON().dump();
  EXPECT_EQ(p->analysis.viewing, (Texts{"api.example.org"}));
}

}  // namespace
}  // namespace quillmere::blueprint
