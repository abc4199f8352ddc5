// The broker's answers to a module program's calls, asked directly, with a loopback server
// standing for the hosts a module fetches from; the web clients' choice and the discovery
// of a development folder.
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/random.h"
#include "base/url.h"
#include "modules/external/broker.h"
#include "modules/external/module.h"
#include "platform/secretbox/secretbox.h"
#include "modules/external/lines.h"
#include "testing/tempdir.h"
#include "testing/test_server.h"

namespace quillmere::modules::external {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;


// Builds modules from JSON manifests, passes calls straight to the broker's Handle() and compares
// the replies or the refusals, which Code() flattens to text. A broker answers other methods only
// after module.hello, so most tests take one from Greeted(). Tests copy this manifest, with its
// one declared host and one configured address, and alter the part they are about. Fetches run
// against a loopback server that records what reaches it. The tests at the end leave the broker
// out and check address keys, the choice of web client and the reading of a modules folder.
json Manifest() {
  return {{"protocol", 1},
          {"id", "x.fixture"},
          {"name", "Fixture"},
          {"category", "metadata"},
          {"support", "validated"},
          {"program", "fixture"},
          {"capabilities",
           {{"network_hosts", {{{"host", "api.example.org"}, {"why", "the catalogue"}}}},
            {"network_configured", {{"setting", "url"}, {"why", "your own server"}}}}},
          {"settings", {{{"key", "url"}, {"label", "Adresse"}, {"type", "text"}, {"required", true}}}}};
}

// Gives "ok", or the code and message of a protocol error. Another kind of error is marked with
// "?", so it cannot pass for an answer meant for the module.
std::string Code(const Result<protocol::Reply>& r) {
  if (r) return "ok";
  const protocol::Error* e = As<protocol::Error>(r.error());
  return e ? e->code + " " + e->message : "? " + r.error().Message();
}

class BrokerTest : public ::testing::Test {
 protected:
  // Each call makes a new module, but those of one test share the same data folder. Without a box
  // the module has no sealer and secret calls are refused.
  std::shared_ptr<Module> Make(json manifest = Manifest(), std::shared_ptr<const secretbox::Box> box = nullptr) {
    Definition def = ParseDefinitionBytes(manifest.dump()).value();
    return New(tmp_.Join("bin"), std::move(def), {.data_dir = tmp_.Join("data"), .log = lines_.Logger(), .sealer = box});
  }
  // A broker of m, greeted.
  std::unique_ptr<Broker> Greeted(Module& m) {
    auto b = std::make_unique<Broker>(m, [this] { hellos_++; }, nullptr);
    // Greets with the module's id, which suits a module that has its own program. A described
    // module has to be greeted in its engine's name, so it cannot use this helper.
    EXPECT_EQ(Code(b->Handle(ctx_, "module.hello", {{"protocol", 1}, {"module", m.definition().id}})), "ok");
    return b;
  }
  Result<protocol::Reply> Fetch(Broker& b, json req) { return b.Handle(ctx_, "net.fetch", req); }

  testing::TempDir tmp_;
  Context ctx_;
  Lines lines_;
  // Counts how often the broker runs its greeting callback.
  int hellos_ = 0;
};

TEST_F(BrokerTest, TheGreetingComesFirstAndNamesTheModule) {
  std::shared_ptr<Module> m = Make();
  Broker b(*m, [this] { hellos_++; }, nullptr);
  EXPECT_EQ(Code(b.Handle(ctx_, "log.write", {{"message", "x"}})), "not_ready say hello first");
  // A malformed greeting is refused without closing the door: the same broker accepts the correct
  // one next.
  EXPECT_EQ(Code(b.Handle(ctx_, "module.hello", json::array())), "bad_request hello");
  Result<protocol::Reply> w = b.Handle(ctx_, "module.hello", {{"protocol", 1}, {"module", "x.fixture"}, {"version", "9"}});
  ASSERT_TRUE(w);
  EXPECT_EQ(w->value, json::parse(R"({"protocol":1,"capabilities":["network.hosts","network.configured"],"binary":true})"));
  ASSERT_TRUE(b.Handle(ctx_, "module.hello", {{"protocol", 1}, {"module", "x.fixture"}}));
  EXPECT_EQ(hellos_, 1) << "a second greeting is answered but changes nothing";
  // The method is unknown until Serve() adds it to the module. The broker already exists by then,
  // so it must look the method up at the time of the call.
  EXPECT_EQ(Code(b.Handle(ctx_, "x.thing", json::object())), "unknown no method x.thing");
  m->Serve("x.thing", [](const Context&, std::string_view, const json& p) -> Result<protocol::Reply> {
    return protocol::Reply(json{{"echo", p}});
  });
  EXPECT_EQ(b.Handle(ctx_, "x.thing", {{"a", 1}})->value, json::parse(R"({"echo":{"a":1}})"));
  EXPECT_EQ(m->Unavailable(), "");

  // Each refused greeting has two outcomes: the answer sent to the program, and the reason in
  // French that Unavailable() then gives. The last case shows that a module with its own program
  // may not claim an engine as well, even when its id is right.
  struct Case {
    json hello;
    std::string answer, refusal;
  } cases[] = {
      {{{"protocol", 2}, {"module", "x.fixture"}}, "incompatible this server speaks protocol 1",
       "ce module parle une autre version du protocole"},
      {{{"protocol", 1}, {"module", "x.other"}}, "bad_request this is module x.fixture",
       "ce programme ne se présente pas comme le module attendu"},
      {{{"protocol", 1}, {"module", "x.fixture"}, {"engine", "engine.blueprint"}}, "bad_request this is module x.fixture",
       "ce programme ne se présente pas comme le module attendu"},
  };
  // The program of a described module is its engine: it may leave the module's id out.
  json described = Manifest();
  described.erase("program");
  described["engine"] = {{"id", "engine.blueprint"}, {"format", 1}};
  // This capability points at the "url" setting, which the next line removes, so the two go
  // together.
  described["capabilities"].erase("network_configured");
  described["settings"] = json::array();
  std::shared_ptr<Module> graph = Make(described);
  Broker gb(*graph, nullptr, nullptr);
  EXPECT_EQ(Code(gb.Handle(ctx_, "module.hello", {{"protocol", 1}, {"engine", "engine.blueprint"}})), "ok");
  std::shared_ptr<Module> graph2 = Make(described);
  Broker gb2(*graph2, nullptr, nullptr);
  EXPECT_EQ(Code(gb2.Handle(ctx_, "module.hello", {{"protocol", 1}, {"module", "x.fixture"}})),
            "bad_request this is engine engine.blueprint");
  // Make() passes no engine lookup, so the reason given is the missing engine. With a lookup, as
  // in the next test, the same greeting yields a reason about the program's identity instead.
  EXPECT_EQ(graph2->Unavailable(), "le moteur des modules décrits (engine.blueprint) n'est pas installé : installez-le depuis le dépôt officiel");

  for (const Case& c : cases) {
    // A refusal marks the module itself as unavailable, so each case needs a fresh one.
    std::shared_ptr<Module> other = Make();
    Broker ob(*other, nullptr, nullptr);
    EXPECT_EQ(Code(ob.Handle(ctx_, "module.hello", c.hello)), c.answer) << c.hello.dump();
    EXPECT_EQ(other->Unavailable(), c.refusal) << c.hello.dump();
    // A refused greeting does not count as a greeting: other methods stay closed.
    EXPECT_EQ(Code(ob.Handle(ctx_, "log.write", {{"message", "x"}})), "not_ready say hello first");
  }
}

// A described module is run by its engine, which greets as the engine and learns from the
// welcome which graph to run.
TEST_F(BrokerTest, AnEngineGreetsForADescribedModule) {
  json manifest = {{"protocol", 1}, {"id", "x.demo"}, {"version", "1.2"}, {"name", "Demo"}, {"category", "metadata"},
                   {"support", "experimental"}, {"engine", {{"id", "engine.blueprint"}, {"format", 1}}},
                   {"settings", {{{"key", "city"}, {"label", "Ville"}, {"type", "text"}}}}};
  // Does the work of Make() with two additions: the graph, which is set on the definition after
  // parsing because the manifest does not hold it, and an engine lookup.
  auto make = [&] {
    Definition def = ParseDefinitionBytes(manifest.dump()).value();
    def.graph = R"({"format": 1, "nodes": []})";
    Options o{.data_dir = tmp_.Join("data"), .log = lines_.Logger()};
    // Answers for whatever id and format it is asked, so the engine always counts as installed
    // here.
    o.engines = [](const std::string& id, int64_t) { return Engine{.id = id, .exec_dir = "/e", .program = "run"}; };
    return New(tmp_.Join("bin"), std::move(def), std::move(o));
  };
  // The engine's id is required. The module's id may be left out, but must match when it is given.
  struct Case {
    json hello;
    std::string answer, refusal;
  } cases[] = {
      {{{"protocol", 1}, {"engine", "engine.blueprint"}}, "ok", ""},
      {{{"protocol", 1}, {"module", "x.demo"}, {"engine", "engine.blueprint"}}, "ok", ""},
      {{{"protocol", 1}, {"module", "x.other"}, {"engine", "engine.blueprint"}}, "bad_request this is engine engine.blueprint",
       "ce programme ne se présente pas comme le moteur attendu"},
      {{{"protocol", 1}, {"module", "x.demo"}}, "bad_request this is engine engine.blueprint",
       "ce programme ne se présente pas comme le moteur attendu"},
  };
  for (const Case& c : cases) {
    std::shared_ptr<Module> m = make();
    Broker b(*m, nullptr, nullptr);
    Result<protocol::Reply> w = b.Handle(ctx_, "module.hello", c.hello);
    EXPECT_EQ(Code(w), c.answer) << c.hello.dump();
    EXPECT_EQ(m->Unavailable(), c.refusal) << c.hello.dump();
    // A refusal carries no welcome to look into.
    if (!w) continue;
    // The graph comes back as JSON although the definition holds it as text, and each setting is
    // reduced to its key and type: the "city" entry becomes "city":"text", without its label.
    EXPECT_EQ(w->value["described"], json::parse(R"({"module":"x.demo","version":"1.2",)"
                                                 R"("graph":{"format":1,"nodes":[]},"settings":{"city":"text"},)"
                                                 R"("surfaces":{}})"))
        << w->value.dump();
  }
}

TEST_F(BrokerTest, LogLinesAreCleanedLevelledAndLimited) {
  std::shared_ptr<Module> m = Make();
  std::unique_ptr<Broker> b = Greeted(*m);
  for (std::string level : {"debug", "warn", "error", "", "loud"}) {
    EXPECT_TRUE(b->Handle(ctx_, "log.write", {{"level", level}, {"message", "level " + level + "\x01"}}));
  }
  std::vector<json> lines = lines_.Messages("module: level");
  ASSERT_EQ(lines.size(), 5u);
  std::vector<std::string> levels;
  for (const json& l : lines) levels.push_back(l.value("level", ""));
  // An empty level and an unknown one both fall back to INFO.
  EXPECT_EQ(levels, (std::vector<std::string>{"DEBUG", "WARN", "ERROR", "INFO", "INFO"}));
  // The control character at the end of the message has become a space.
  EXPECT_EQ(lines[0]["msg"], "module: level debug ");
  EXPECT_EQ(lines[0]["module"], "x.fixture");

  // 20 lines a second: five were written above, fifteen more pass, the rest are dropped.
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(b->Handle(ctx_, "log.write", {{"message", "burst"}}));
  // All thirty calls were answered without an error, so a module is not told that a line was
  // dropped.
  EXPECT_EQ(lines_.Messages("module: burst").size(), 15u);

  // A line of 2000 bytes counts 1003; 65 such lines fill the minute's 65,536 bytes.
  std::shared_ptr<Module> big = Make();
  // A new module and broker start with an unused allowance; the burst above has spent that of the
  // first pair.
  std::unique_ptr<Broker> bb = Greeted(*big);
  size_t written = 0;
  for (int second = 0; second < 4; ++second) {
    // Slightly more than a second, so that the limit of 20 lines has renewed. The four rounds
    // offer 80 lines, enough to run into the limit on bytes.
    if (second > 0) std::this_thread::sleep_for(1010ms);
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(bb->Handle(ctx_, "log.write", {{"message", std::string(2000, 'y')}}));
  }
  for (const json& l : lines_.Messages("module: yyy")) {
    EXPECT_EQ(l["msg"].get<std::string>().size(), std::string("module: ").size() + 1003);
    written++;
  }
  // 65 lines make 65 × 1003 = 65,195 bytes; one more would make 66,198 and pass the limit.
  EXPECT_EQ(written, 65u);
}

TEST_F(BrokerTest, FetchesGoOnlyWhereTheManifestSays) {
  // Guards agents, which the server's handler fills while the test reads it.
  std::mutex mu;
  std::vector<std::string> agents;
  size_t big = 0;
  // Atomic because the test polls it without taking the lock.
  std::atomic<int> slow{0};
  testing::TestServer server([&](const testing::SeenRequest& r) {
    std::lock_guard lock(mu);
    agents.push_back(r.header.Get("User-Agent"));
    if (r.target == "/slow") slow++;
    // Sends the X-Token it received back as X-Seen, which shows that the module's own headers get
    // through.
    testing::Reply reply{.status = 200, .headers = {{"X-Seen", r.header.Get("X-Token")}}, .body = "fine"};
    if (r.target == "/big") reply.body = std::string(big, 'b');
    // The delay travels in the reply instead of being slept here, where mu is held and the four
    // slow requests would have to queue.
    if (r.target == "/slow") reply.delay = 1s;
    return reply;
  });
  const std::string base = server.URL("");
  std::shared_ptr<Module> m = Make();
  m->Configure(ctx_, false, {{"url", base}});
  std::unique_ptr<Broker> b = Greeted(*m);
  // Fetches and keeps only the outcome as text; tests that look at the reply call Fetch()
  // themselves.
  auto get = [&](std::string url, json headers = json::object()) {
    json req = {{"method", "GET"}, {"url", url}};
    if (!headers.empty()) req["headers"] = headers;
    return Code(Fetch(*b, req));
  };

  // The loopback address is the household's own: refused until the administrator says so.
  EXPECT_EQ(get(base + "/"), "host_refused host refused");
  // The broker already exists: the new settings apply to its next fetch without another greeting.
  m->Configure(ctx_, false, {{"url", base}, {"local_network", true}});
  Result<protocol::Reply> ok = Fetch(*b, {{"method", "GET"}, {"url", base + "/"}, {"headers", {{"User-Agent", {"mine"}}, {"X-Token", {"t1"}}}}});
  ASSERT_TRUE(ok) << Code(ok);
  // Whole() gives the reply as one JSON value with the body in base64, while Detach(), used
  // further down, hands over the body's bytes apart.
  json whole = ok->attached->Whole();
  EXPECT_EQ(whole["status"], 200);
  // Header values are lists in both directions, even when there is just one.
  EXPECT_EQ(whole["headers"]["X-Seen"], json({"t1"}));
  EXPECT_EQ(DecodeBase64(whole["body"].get<std::string>()).value(), std::vector<uint8_t>({'f', 'i', 'n', 'e'}));
  {
    std::lock_guard lock(mu);
    // One request and not two: the refused fetch above never reached the server.
    ASSERT_EQ(agents.size(), 1u);
    EXPECT_EQ(agents[0], "Quillmere-module/x.fixture") << "the module's own agent is replaced";
  }

  // The server's address is configured and the local network allowed by now, so each refusal comes
  // from the rule its case names. Header names are brought to their usual spelling before the
  // check, so "pROXY-thing" is refused as Proxy-Thing. A colon in a name or a line break in a
  // value is answered "unavailable" instead of "bad_request", but does not reach the server
  // either.
  struct Case {
    std::string name;
    json request;
    std::string want;
  } cases[] = {
      {"a lower-case method", {{"method", "get"}, {"url", base + "/"}}, "bad_request method refused"},
      {"a method outside the list", {{"method", "TRACE"}, {"url", base + "/"}}, "bad_request method refused"},
      {"not a request", json::array(), "bad_request fetch request"},
      {"no url", {{"method", "GET"}, {"url", "/relative"}}, "bad_request bad url"},
      {"a body over 1 MiB", {{"method", "POST"}, {"url", base + "/"}, {"body", EncodeBase64(std::string(1048577, 'x'))}},
       "too_large request body over 1048576 bytes"},
      {"a proxy header", {{"method", "GET"}, {"url", base + "/"}, {"headers", {{"pROXY-thing", {"1"}}}}},
       "bad_request header Proxy-Thing refused"},
      {"a forwarding header in lower case", {{"method", "GET"}, {"url", base + "/"}, {"headers", {{"x-real-ip", {"1"}}}}},
       "bad_request header X-Real-Ip refused"},
      {"a host header", {{"method", "GET"}, {"url", base + "/"}, {"headers", {{"host", {"evil.example"}}}}},
       "bad_request header Host refused"},
      {"headers over 64 KiB", {{"method", "GET"}, {"url", base + "/"}, {"headers", {{"X-A", {std::string(65536, 'a')}}}}},
       "too_large headers too large"},
      {"a header name holding a colon", {{"method", "GET"}, {"url", base + "/"}, {"headers", {{"Host:evil.example", {"1"}}}}},
       "unavailable the host could not be reached"},
      {"a header value holding a line feed", {{"method", "GET"}, {"url", base + "/"}, {"headers", {{"X-A", {"a\r\nHost: evil"}}}}},
       "unavailable the host could not be reached"},
      {"a declared host on port 8443", {{"method", "GET"}, {"url", "https://api.example.org:8443/"}}, "host_refused port refused"},
      {"an undeclared host", {{"method", "GET"}, {"url", "https://evil.example.org/"}}, "host_refused host refused"},
      {"the configured host on another port", {{"method", "GET"}, {"url", "http://127.0.0.1:1/"}}, "host_refused port refused"},
  };
  for (const Case& c : cases) EXPECT_EQ(Code(Fetch(*b, c.request)), c.want) << c.name;
  {
    std::lock_guard lock(mu);
    // The one agent is still that of the successful fetch before the cases.
    EXPECT_EQ(agents.size(), 1u) << "no refused request reached the server";
  }

  // The answer's size: 8 MiB pass, one byte more does not.
  big = 8388608;
  Result<protocol::Reply> full = Fetch(*b, {{"method", "GET"}, {"url", base + "/big"}});
  ASSERT_TRUE(full) << Code(full);
  // Counts the body's raw bytes, so the limit is seen to apply to them and not to the longer
  // base64 form.
  EXPECT_EQ(full->attached->Detach().second.size(), 8388608u);
  big = 8388609;
  EXPECT_EQ(get(base + "/big"), "too_large response over 8388608 bytes");

  // Four fetches at once; a fifth waits its turn elsewhere.
  std::vector<std::string> answers(5);
  std::vector<std::thread> threads;
  // The index is captured by value because the loop goes on changing it while the threads run.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { answers[i] = get(base + "/slow"); });
  // The fifth asks once the four have reached the server, which holds them a second.
  for (int i = 0; i < 1000 && slow.load() < 4; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(slow.load(), 4);
  answers[4] = get(base + "/slow");
  for (auto& t : threads) t.join();
  // The fifth is refused, not queued: had it waited for a place, its answer would be "ok".
  EXPECT_EQ(answers[4], "busy 4 calls to the network at once at most");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(answers[i], "ok") << i;
  // The four threads have been joined, so their places must be free again.
  EXPECT_EQ(get(base + "/"), "ok") << "a place is given back";

  // A module without any network capability fetches nothing.
  json none = Manifest();
  none["capabilities"] = json::object();
  none["settings"] = json::array();
  std::shared_ptr<Module> closed = Make(none);
  // The broker is a temporary that lives until the end of the full expression, long enough for
  // this one call.
  EXPECT_EQ(Code(Fetch(*Greeted(*closed), {{"method", "GET"}, {"url", base + "/"}})),
            "forbidden this module has not declared any host");
}

TEST_F(BrokerTest, SecretsOpenOnlyForTheModuleThatSealedThem) {
  // A random key for each run, so the test cannot come to depend on particular sealed bytes.
  std::vector<uint8_t> key(32);
  MustRandomBytes(key, "test key");
  std::shared_ptr<const secretbox::Box> box = secretbox::Box::New(key).value();
  std::shared_ptr<Module> m = Make(Manifest(), box);
  std::unique_ptr<Broker> b = Greeted(*m);
  // Sealing and opening take and return the same shape, so the reply to one can be passed to the
  // other unchanged.
  auto data = [](std::string s) { return json{{"data", EncodeBase64(s)}}; };
  Result<protocol::Reply> sealed = b->Handle(ctx_, "secret.seal", data("jeton"));
  ASSERT_TRUE(sealed) << Code(sealed);
  Result<protocol::Reply> opened = b->Handle(ctx_, "secret.open", sealed->value);
  ASSERT_TRUE(opened) << Code(opened);
  EXPECT_EQ(opened->value, data("jeton"));

  json other = Manifest();
  other["id"] = "x.other";
  std::shared_ptr<Module> o = Make(other, box);
  // Both modules share one box and differ only in their id, so the sealed value must be bound to
  // the id and not just to the key.
  EXPECT_EQ(Code(Greeted(*o)->Handle(ctx_, "secret.open", sealed->value)), "bad_request this secret cannot be opened");
  EXPECT_EQ(Code(b->Handle(ctx_, "secret.seal", data(std::string(4097, 's')))), "bad_request a secret of 4096 bytes at most");
  EXPECT_EQ(Code(b->Handle(ctx_, "secret.seal", data(""))), "bad_request a secret of 1 to 4096 bytes");
  // Opening accepts 64 bytes more than sealing does: 4161 bytes are refused for their size, while
  // the 4160 of the next line pass that check and fail only at being opened.
  EXPECT_EQ(Code(b->Handle(ctx_, "secret.open", data(std::string(4161, 's')))), "bad_request a secret of 1 to 4096 bytes");
  EXPECT_EQ(Code(b->Handle(ctx_, "secret.open", data(std::string(4160, 's')))), "bad_request this secret cannot be opened");
  // Made without a box, which leaves the module without a sealer.
  std::shared_ptr<Module> boxless = Make();
  EXPECT_EQ(Code(Greeted(*boxless)->Handle(ctx_, "secret.seal", data("x"))),
            "unavailable this server keeps no secret for modules");
}

TEST_F(BrokerTest, TheBrokersOwnMethodsCannotBeServedByOthers) {
  std::shared_ptr<Module> m = Make();
  for (std::string method : {"module.hello", "log.write", "net.fetch"}) {
    // The call runs in a child process, so its abort does not end the loop. The handler may be
    // null because Serve() must stop at the name. The text is matched as a regular expression, in
    // which the dot of the method's name stands for any character.
    EXPECT_DEATH(m->Serve(method, nullptr), "external: " + method + " is the broker's");
  }
}

TEST(AddressKey, NamesOneEndpoint) {
  struct Case {
    std::string url, key;
  } cases[] = {
      {"HTTPS://NAS.Lan:8080/path?q=1", "https://nas.lan:8080"},
      {"https://nas.lan", "https://nas.lan:443"},
      {"http://nas.lan/", "http://nas.lan:80"},
      {"http://[fd00::1]/", "http://[fd00::1]:80"},
      {"ftp://nas.lan/", ""},
  };
  // The key is scheme, host and port. Letters are lowered, the scheme's usual port is filled in
  // when none is given (443 for https, 80 for http), and path and query fall away. A scheme other
  // than these two, here ftp, gives an empty key.
  for (const Case& c : cases) EXPECT_EQ(AddressKey(ParseURL(c.url).value()), c.key) << c.url;
}

TEST(FetchClient, TheConfiguredAddressDeclaredHostsAndPublicAddresses) {
  testing::TempDir tmp;
  json manifest = Manifest();
  // Adds the right to public addresses, so that one module has all three ways to a client:
  // configured address, declared host and any public host.
  manifest["capabilities"]["network_public"] = {{"why", "feeds"}};
  Definition def = ParseDefinitionBytes(manifest.dump()).value();
  std::shared_ptr<Module> m = New(tmp.Join("bin"), def, {.data_dir = tmp.Join("data")});
  // The setting may hold several addresses separated by spaces. The two that cannot be used do not
  // spoil the first.
  m->Configure(Context(), false, {{"url", "https://nas.lan:8443 ftp://x.y notaurl"}});
  // The second value tells whether the rule on ports applies to the request. It is false for a
  // configured address, whose port was chosen with it.
  auto [local, local_rule] = m->FetchClient(ParseURL("https://NAS.lan:8443/a").value());
  ASSERT_TRUE(local);
  EXPECT_FALSE(local_rule) << "the configured address keeps its port";
  // The port is part of the allowed host here, unlike for a declared host, which is listed by name
  // alone.
  EXPECT_EQ(local->options().hosts, std::vector<std::string>{"nas.lan:8443"});
  EXPECT_TRUE(local->options().allow_http);
  EXPECT_TRUE(local->options().no_redirects);
  EXPECT_FALSE(local->options().local_network);
  m->Configure(Context(), false, {{"url", "https://nas.lan:8443"}, {"local_network", true}});
  EXPECT_TRUE(m->FetchClient(ParseURL("https://nas.lan:8443/").value()).first->options().local_network)
      << "a changed flag makes a new client";

  auto [declared, declared_rule] = m->FetchClient(ParseURL("https://api.example.org/").value());
  ASSERT_TRUE(declared);
  EXPECT_TRUE(declared_rule);
  EXPECT_EQ(declared->options().hosts, std::vector<std::string>{"api.example.org"});
  EXPECT_EQ(declared->options().user_agent, "Quillmere-module/x.fixture");
  // Without a port the address means 443, which does not match the configured 8443, so the request
  // falls through to the client for public addresses.
  auto [pub, pub_rule] = m->FetchClient(ParseURL("https://nas.lan/").value());
  ASSERT_TRUE(pub);
  EXPECT_TRUE(pub_rule) << "the same host on another port is no configured address";
  EXPECT_TRUE(pub->options().any_host);
}

TEST(Discover, ReadsOneModulePerFolderNamedAfterItsId) {
  testing::TempDir tmp;
  // Writes one module folder under dev. The folder's name is given apart from the manifest so that
  // it can disagree with the id. The stream is a temporary, closed at the end of its statement, so
  // the manifest is fully written before Discover() reads it.
  auto module = [&](std::string folder, json manifest) {
    fs::create_directories(tmp.Join("dev/" + folder + "/bin"));
    std::ofstream(tmp.Join("dev/" + folder + "/manifest.json")) << manifest.dump();
  };
  json good = Manifest();
  module("x.fixture", good);
  json broken = good;
  broken["protocol"] = 2;
  module("broken", broken);
  json other = good;
  other["id"] = "x.other";
  module("x.misnamed", other);
  json welcome = good;
  welcome["id"] = "welcome";
  // Valid in itself: it is refused only because its id is in the list of taken ids passed to
  // Discover().
  module("welcome", welcome);
  json engine = good;
  engine["id"] = "engine.blueprint";
  engine["kind"] = "engine";
  engine["formats"] = {1, 2};
  engine.erase("capabilities");
  engine["settings"] = json::array();
  // A well-formed engine shows up neither among the modules nor among the errors below.
  module("engine.blueprint", engine);
  json described = good;
  described["id"] = "x.described";
  described.erase("program");
  described["engine"] = {{"id", "engine.blueprint"}, {"format", 1}};
  // Its manifest is in order, but no graph.json is written beside it.
  module("x.described", described);
  // Holds the broken manifest on purpose: if hidden folders were read, it would add an error.
  module(".hidden", broken);
  std::ofstream(tmp.Join("dev/notes.txt")) << "a file";

  // Of the eight entries in dev, one becomes a module, four give an error, and the engine, the
  // hidden folder and the plain file are passed over in silence.
  Discovered d = Discover(tmp.Join("dev"), {"metadata.tmdb", "welcome"}, {.data_dir = tmp.Join("data")});
  ASSERT_EQ(d.modules.size(), 1u);
  EXPECT_EQ(d.modules[0]->definition().id, "x.fixture");
  std::vector<std::string> errors;
  for (const quillmere::Error& e : d.errors) errors.push_back(e.Message());
  // The order counts. The taken id comes last although "welcome" sorts before "x.described", so it
  // is reported after the errors found in reading the folders.
  EXPECT_EQ(errors, (std::vector<std::string>{"module broken: manifest: protocol 2, this server speaks 1",
                                              "module x.described: described module: graph.json is missing",
                                              "module x.misnamed: the folder must be named after the id \"x.other\"",
                                              "module welcome: the id is already taken"}));

  EXPECT_TRUE(Discover(tmp.Join("empty"), {}, {}).modules.empty());
  Discovered missing = Discover(tmp.Join("missing"), {}, {});
  // A folder that is not there yields one error about the folder itself instead of an empty
  // result.
  ASSERT_EQ(missing.errors.size(), 1u);
  EXPECT_TRUE(missing.errors[0].Message().starts_with("modules folder: ")) << missing.errors[0].Message();
  // Once the folder exists, having nothing in it is no error.
  fs::create_directories(tmp.Join("empty"));
  Discovered empty = Discover(tmp.Join("empty"), {}, {});
  EXPECT_TRUE(empty.modules.empty());
  EXPECT_TRUE(empty.errors.empty());
}

}  // namespace
}  // namespace quillmere::modules::external
