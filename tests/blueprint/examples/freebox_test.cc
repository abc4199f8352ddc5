// The Freebox starter: what the table hands out, its channel list and its pairing page tried
// in the studio against a fake box on loopback, and the API version asked once per engine.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/strings.h"
#include "modules/protocol/protocol.h"
#include "blueprint/examples/examples.h"
#include "blueprint/examples/scripted.h"
#include "blueprint/examples/trial.h"
#include "blueprint/graph.h"
#include "blueprint/studio/starters.h"
#include "testing/tempdir.h"

namespace quillmere::blueprint::examples {
namespace {

using nlohmann::ordered_json;
using testing::Reply;
using testing::Scripted;
using testing::SeenRequest;

constexpr std::string_view kKey = "tv-freebox";

TEST(FreeboxStarter, IsHandedOutAndChecks) {
  std::optional<Files> s = Starter(kKey);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->manifest, testing::ReadSource("src/blueprint/examples/starters/tv-freebox/manifest.json"));
  EXPECT_EQ(s->manifest.size(), 1746u);
  EXPECT_NE(s->manifest.find("En général http://mafreebox.freebox.fr ; ou son adresse"), std::string::npos);
  EXPECT_TRUE(s->assets.empty());
  testing::ExpectGolden(s->graph, std::string(kKey));
  EXPECT_EQ(Freebox().JSON(), s->graph);
  ordered_json g = ordered_json::parse(s->graph);
  EXPECT_EQ(g["format"], 1);
  EXPECT_EQ(g["variables"].dump(),
            R"([{"name":"api","type":"text","scope":"session","default":""},)"
            R"({"name":"token","type":"secret","scope":"module"},)"
            R"({"name":"track","type":"number","scope":"module","default":0},)"
            R"({"name":"session","type":"secret","scope":"session"},)"
            R"({"name":"kept","type":"list<record>","scope":"run","default":[]},)"
            R"({"name":"variants","type":"list<record>","scope":"run","default":[]},)"
            R"({"name":"recs","type":"list<record>","scope":"run","default":[]}])");
  std::vector<std::string> functions;
  for (const ordered_json& f : g["functions"]) functions.push_back(f["name"]);
  EXPECT_EQ(functions, (std::vector<std::string>{"envelope", "api", "open", "login", "signed"}));
  EXPECT_FALSE(g["functions"][3].contains("inputs"));
  ASSERT_EQ(g["nodes"].size(), 222u);
  EXPECT_EQ(g["nodes"][82]["id"], "ev_recs");
  EXPECT_EQ(g["nodes"][221]["id"], "c_ok");
  EXPECT_EQ(g["functions"][0]["name"], "envelope");
  EXPECT_EQ(g["functions"][1]["name"], "api");
  EXPECT_FALSE(g["functions"][1].contains("inputs"));
  EXPECT_EQ(g["functions"][2]["name"], "open");
  // A failing return holds its result as the JSON null, not as a link.
  for (const ordered_json& n : g["functions"][2]["nodes"])
    if (n["id"] == "ret_api") { EXPECT_EQ(n["values"]["result"], nullptr) << n.dump(); }
  EXPECT_EQ(g["nodes"][0]["id"], "ev");
  EXPECT_EQ(g["nodes"][81]["id"], "ret");

  studio::CheckResult c = studio::Check(s->manifest, s->graph, "");
  EXPECT_FALSE(c.description.error) << c.ToJSON().dump();
  EXPECT_EQ(c.manifest_error, "");
  EXPECT_EQ(c.capabilities_error, "");
  std::vector<studio::Example> list = studio::Examples();
  auto at = std::ranges::find_if(list, [](const studio::Example& e) { return e.key == kKey; });
  ASSERT_NE(at, list.end());
  EXPECT_EQ(at->name, "Freebox (TV)");
  EXPECT_EQ(at - list.begin(), 11);
}

// An answer envelope of the box.
std::string Envelope(const nlohmann::json& result) {
  return nlohmann::json{{"success", true}, {"result", result}}.dump();
}

// Trials against a fake box; each trial a new engine, the kept values in one trial folder.
class FreeboxTrials : public ::testing::Test {
 protected:
  void SetUp() override { Version("8.0"); }
  void Version(const std::string& v) {
    peer.Always("/api_version", {.status = 200, .body = nlohmann::json{{"api_version", v}, {"device_name", "Freebox"}}.dump()});
  }
  void Lineup(const nlohmann::json& entries, const nlohmann::json& table, const std::string& v = "v8") {
    peer.Always("/api/" + v + "/tv/bouquets/freeboxtv/channels/", {.status = 200, .body = Envelope(entries)});
    peer.Always("/api/" + v + "/tv/channels/", {.status = 200, .body = Envelope(table)});
  }
  ordered_json Run(const std::string& event, const std::string& surface = "", const std::string& action = "") {
    studio::TrialRequest req;
    req.event = event;
    req.surface = surface;
    req.action = action;
    req.settings = settings;
    return trials.Run(req);
  }
  ordered_json Channels() { return Run("tv_channels"); }
  // The page, which must also be one the server accepts from a module.
  ordered_json Page() {
    ordered_json r = Run("surface_render", "pairing");
    EXPECT_FALSE(r.contains("preview_error")) << r.dump();
    return r["result"];
  }
  ordered_json Act(const std::string& action) { return Run("surface_action", "pairing", action)["result"]; }
  std::vector<std::string> Paths() {
    std::vector<std::string> out;
    for (const SeenRequest& s : peer.Take()) out.push_back(s.method + " " + s.target);
    return out;
  }
  // An entry of the lineup; streams of the well-known host unless given.
  static nlohmann::json Entry(const std::string& uuid, int number, nlohmann::json more = nlohmann::json::object()) {
    nlohmann::json e = {{"uuid", uuid},
                        {"number", number},
                        {"sub_number", 0},
                        {"available", true},
                        {"pub_service", true},
                        {"streams", {{{"quality", "hd"}, {"rtsp", "rtsp://mafreebox.freebox.fr/fbxtv_pub/stream?id=" + uuid}}}}};
    for (const auto& [k, v] : more.items()) e[k] = v;
    return e;
  }

  Scripted peer;
  testing::Trials trials{kKey};
  nlohmann::json settings = {{"box", peer.URL("")}};
};

TEST_F(FreeboxTrials, TheEntriesKept) {
  const nlohmann::json table = {{"u1", {{"name", " Un "}, {"logo_url", "/api/v8/tv/img/channels/logos68x60/u1.png"}}},
                                {"u2", {{"name", "Deux"}, {"logo_url", ""}}},
                                {"u3", {{"name", "   "}}}};
  struct Case {
    std::string name;
    nlohmann::json entry;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"a good entry", Entry("u1", 1), true},
      {"not available", Entry("u1", 1, {{"available", false}}), false},
      {"no available", [] { auto e = Entry("u1", 1); e.erase("available"); return e; }(), false},
      {"not shared", Entry("u1", 1, {{"pub_service", false}}), false},
      {"no pub_service", [] { auto e = Entry("u1", 1); e.erase("pub_service"); return e; }(), false},
      {"pub_service as text", Entry("u1", 1, {{"pub_service", "true"}}), true},
      {"number 0", Entry("u1", 0), false},
      {"number -1", Entry("u1", -1), false},
      {"number \"x\"", Entry("u1", 1, {{"number", "x"}}), false},
      {"no number", [] { auto e = Entry("u1", 1); e.erase("number"); return e; }(), false},
      {"an unknown uuid", Entry("u9", 1), false},
      {"a blank name", Entry("u3", 1), false},
      {"RTSP in capitals", Entry("u1", 1, {{"streams", {{{"rtsp", "RTSP://mafreebox.freebox.fr/x"}}}}}), false},
      {"no host", Entry("u1", 1, {{"streams", {{{"rtsp", "rtsp:///x"}}}}}), false},
      {"a user part", Entry("u1", 1, {{"streams", {{{"rtsp", "rtsp://u@mafreebox.freebox.fr/x"}}}}}), false},
      {"another host", Entry("u1", 1, {{"streams", {{{"rtsp", "rtsp://evil.example/x"}}}}}), false},
      {"the well-known host in capitals", Entry("u1", 1, {{"streams", {{{"rtsp", "rtsp://MaFreebox.Freebox.FR:554/x"}}}}}),
       true},
      {"the host of the setting", Entry("u1", 1, {{"streams", {{{"rtsp", "rtsp://127.0.0.1/x"}}}}}), true},
  };
  for (const Case& c : cases) {
    Lineup(nlohmann::json::array({c.entry}), table);
    ordered_json r = Channels();
    if (c.kept) {
      ASSERT_TRUE(r.contains("result")) << c.name << " " << r.dump();
      EXPECT_EQ(r["result"]["channels"].size(), 1u) << c.name;
    } else {
      EXPECT_EQ(r["error"],
                "unavailable: la Freebox ne partage aucune chaîne de l'abonnement avec les autres appareils (multiposte)")
          << c.name << " " << r.dump();
    }
  }
}

TEST_F(FreeboxTrials, TheChannelRecords) {
  const nlohmann::json table = {{"u1", {{"name", " Un "}, {"logo_url", "/logos/u1.png"}}},
                                {"u2", {{"name", "Deux"}, {"logo_url", ""}}},
                                {"u5", {{"name", "Cinq"}}}};
  const nlohmann::json entries = {
      Entry("u5", 5, {{"sub_number", 2}, {"streams", {{{"rtsp", "rtsp://mafreebox.freebox.fr/5b"}, {"quality", "HD"}}}}}),
      Entry("u5", 5, {{"sub_number", 0}, {"streams", {{{"rtsp", "rtsp://mafreebox.freebox.fr/5a"}, {"quality", ""}}}}}),
      Entry("u2", 2, {{"streams",
                       {{{"rtsp", "rtsp://mafreebox.freebox.fr/2x"}, {"quality", "  "}},
                        {{"rtsp", "rtsp://mafreebox.freebox.fr/2y"}, {"quality", "sd"}},
                        {{"rtsp", "rtsp://mafreebox.freebox.fr/2z"}, {"quality", "sd"}},
                        {{"rtsp", "http://mafreebox.freebox.fr/2w"}, {"quality", "ld"}}}}}),
      Entry("u1", 1, {{"sub_number", 1}}),
      Entry("u2", 2, {{"sub_number", 0}}),
  };
  settings = {{"box", peer.URL("//")}, {"guide", "  http://guide.example/xmltv.xml \n"}};
  Lineup(entries, table);
  ordered_json r = Channels();
  ASSERT_TRUE(r.contains("result")) << r.dump();
  const std::string base = peer.URL("");
  const nlohmann::json want = {
      {"channels",
       {{{"name", "Un"}, {"number", 1}, {"sub", 1}, {"logo", base + "/logos/u1.png"},
         {"variants", {{{"quality", "hd"}, {"url", "rtsp://mafreebox.freebox.fr/fbxtv_pub/stream?id=u1"}}}}},
        {{"name", "Deux"}, {"number", 2}, {"sub", 0}, {"logo", ""},
         {"variants",
          {{{"quality", "  "}, {"url", "rtsp://mafreebox.freebox.fr/2x"}},
           {{"quality", "sd"}, {"url", "rtsp://mafreebox.freebox.fr/2y"}},
           {{"quality", "sd"}, {"url", "rtsp://mafreebox.freebox.fr/2z"}}}}},
        {{"name", "Cinq"}, {"number", 5}, {"sub", 0}, {"logo", ""},
         {"variants", {{{"quality", "auto"}, {"url", "rtsp://mafreebox.freebox.fr/5a"}}}}}}},
      {"guide_url", "http://guide.example/xmltv.xml"}};
  EXPECT_EQ(testing::Plain(r["result"]), want) << r.dump();
  EXPECT_EQ(Paths(), (std::vector<std::string>{"GET /api_version", "GET /api/v8/tv/bouquets/freeboxtv/channels/",
                                               "GET /api/v8/tv/channels/"}));
  // An HD stream's quality in lower case, and no guide when unset.
  settings = {{"box", peer.URL("")}};
  Lineup(nlohmann::json::array({entries[0]}), table);
  r = Channels();
  EXPECT_EQ(r["result"]["channels"][0]["variants"][0]["quality"], "hd") << r.dump();
  EXPECT_EQ(r["result"]["guide_url"], "");
}

TEST_F(FreeboxTrials, Refusals) {
  const std::string unavailable = "unavailable: la Freebox ";
  struct Case {
    std::string name;
    std::function<void()> script;
    std::string error;  // prefix
    bool prefix = false;
  };
  const std::vector<Case> cases = {
      {"no address", [&] { settings["box"] = "ftp://x"; },
       "unavailable: la Freebox ne répond pas : the setting box holds no address"},
      {"version 3.9", [&] { Version("3.9"); },
       "unavailable: cette Freebox parle une version trop ancienne de son API (v4 au moins)"},
      {"no version", [&] { peer.Always("/api_version", {.status = 200, .body = "{}"}); },
       "unavailable: cette Freebox parle une version trop ancienne de son API (v4 au moins)"},
      {"an HTML version", [&] { peer.Always("/api_version", {.status = 200, .body = "<html>oops</html>"}); },
       "unavailable: la Freebox ne répond pas : not JSON"},
      {"auth_required",
       [&] {
         peer.Always("/api/v8/tv/bouquets/freeboxtv/channels/",
                     {.status = 403,
                      .body = R"({"success": false, "error_code": "auth_required", "msg": "Vous devez vous connecter"})"});
       },
       "unavailable: la Freebox refuse : auth_required Vous devez vous connecter"},
      {"a 502 without body",
       [&] { peer.Always("/api/v8/tv/bouquets/freeboxtv/channels/", {.status = 502, .body = ""}); },
       "unavailable: la Freebox répond HTTP 502, sans réponse lisible"},
      {"the table fails",
       [&] {
         Lineup(nlohmann::json::array({Entry("u1", 1)}), nlohmann::json::object());
         peer.Always("/api/v8/tv/channels/", {.status = 500, .body = "no"});
       },
       "unavailable: la Freebox répond HTTP 500, sans réponse lisible"},
      {"nothing shared", [&] { Lineup(nlohmann::json::array(), nlohmann::json::object()); },
       "unavailable: la Freebox ne partage aucune chaîne de l'abonnement avec les autres appareils (multiposte)"},
      {"nobody there", [&] { settings["box"] = "http://127.0.0.1:" + std::to_string(quillmere::testing::FreePort()); },
       "unavailable: la Freebox ne répond pas : the request failed: ", true},
  };
  for (const Case& c : cases) {
    peer.Reset();
    settings = {{"box", peer.URL("")}};
    Version("8.0");
    c.script();
    ordered_json r = Channels();
    const std::string error = r.value("error", "");
    if (c.prefix) {
      EXPECT_TRUE(error.starts_with(c.error)) << c.name << " " << r.dump();
    } else {
      EXPECT_EQ(error, c.error) << c.name << " " << r.dump();
    }
  }
  // The version segment is the part before the first point.
  for (const auto& [version, segment] : std::vector<std::pair<std::string, std::string>>{{"8.2", "v8"}, {"12", "v12"}}) {
    peer.Reset();
    settings = {{"box", peer.URL("")}};
    Version(version);
    Lineup(nlohmann::json::array({Entry("u1", 1)}), {{"u1", {{"name", "Un"}}}}, segment);
    EXPECT_TRUE(Channels().contains("result")) << version;
    EXPECT_EQ(Paths().at(1), "GET /api/" + segment + "/tv/bouquets/freeboxtv/channels/") << version;
  }
}

// The box as the engine's outside world (and the sealer of its kept secrets): each path
// answers its queued replies, then a closed connection.
class FakeBox : public engine::Host, public engine::LocalSealer {
 public:
  Result<engine::Response> Fetch(const Context&, const std::string& method, const std::string& address,
                                 const engine::Headers&, std::string_view) override {
    std::lock_guard lock(mu);
    const std::string path = address.substr(address.find('/', address.find("://") + 3));
    seen.push_back(method + " " + path);
    std::deque<engine::Response>& q = replies[path];
    if (q.empty()) return Fail(Errorf("connection refused"));
    engine::Response r = q.front();
    q.pop_front();
    return r;
  }
  void Log(std::string_view, std::string_view) override {}
  void Add(const std::string& path, std::string body) {
    std::lock_guard lock(mu);
    replies[path].push_back({200, {}, std::move(body)});
  }
  std::mutex mu;
  std::map<std::string, std::deque<engine::Response>> replies;
  std::vector<std::string> seen;
};

// One engine asks the version once; a failed ask keeps nothing, so the next call asks again.
TEST(FreeboxEngine, TheVersionIsAskedOnce) {
  testing::Trials trials(kKey);
  quillmere::testing::TempDir dir;
  auto box = std::make_shared<FakeBox>();
  engine::Options o;
  o.host = box;
  o.dir = dir.path();
  std::unique_ptr<engine::Engine> e = testing::EngineOf(trials.starter(), trials.starter().graph, std::move(o));
  ASSERT_TRUE(e);
  e->SetSettings(std::make_shared<const engine::Settings>(engine::Settings{{"box", "http://192.168.1.254"}}));
  const std::string lineup = Envelope({{{"uuid", "u1"}, {"number", 1}, {"available", true}, {"pub_service", true},
                                        {"streams", {{{"rtsp", "rtsp://192.168.1.254/1"}}}}}});
  const std::string table = Envelope({{"u1", {{"name", "Un"}}}});
  auto call = [&] { return testing::Outcome(e->Call(Context(), "tv.channels", "{}")); };
  // The first ask fails: nothing is kept.
  EXPECT_TRUE(call()["error"].get<std::string>().starts_with("unavailable: la Freebox ne répond pas : ")) << call().dump();
  box->seen.clear();
  for (int i = 0; i < 2; i++) {
    box->Add("/api_version", R"({"api_version": "9.1"})");
    box->Add("/api/v9/tv/bouquets/freeboxtv/channels/", lineup);
    box->Add("/api/v9/tv/channels/", table);
  }
  EXPECT_EQ(call()["answer"]["channels"][0]["name"], "Un");
  EXPECT_EQ(call()["answer"]["channels"][0]["name"], "Un");
  EXPECT_EQ(box->seen, (std::vector<std::string>{"GET /api_version", "GET /api/v9/tv/bouquets/freeboxtv/channels/",
                                                 "GET /api/v9/tv/channels/", "GET /api/v9/tv/bouquets/freeboxtv/channels/",
                                                 "GET /api/v9/tv/channels/"}));
}

// The pairing page and its actions, kept values carried from trial to trial.
class FreeboxPairing : public FreeboxTrials {
 protected:
  // The page's notice and its buttons as "label|action|destructive".
  std::pair<ordered_json, std::vector<std::string>> Shown() {
    ordered_json page = Page();
    std::vector<std::string> buttons;
    ordered_json notice;
    for (const ordered_json& b : page["blocks"]) {
      if (b["type"] == "notice") notice = b;
      if (b["type"] != "actions") continue;
      for (const ordered_json& button : b["items"]) {
        buttons.push_back(button["label"].get<std::string>() + "|" + button["action"].value("action", "") + "|" +
                          (button["action"].value("destructive", false) ? "destructive" : ""));
      }
    }
    return {notice, buttons};
  }
  void Authorize(const nlohmann::json& result) {
    peer.Add("/api/v8/login/authorize/", 200, Envelope(result));
  }
  void Status(int track, const std::string& status) {
    peer.Add("/api/v8/login/authorize/" + std::to_string(track), 200, Envelope({{"status", status}}));
  }
  const std::string kToken = "dyNYgfK0Ya6FWGqq83sBHa7TwzWo+pg4fDFUJHShcjVYzTfaRrZzm93p7OTAfH/0";
};

const std::vector<std::string> kUnpaired = {"Associer la Freebox|pair|"};
const std::vector<std::string> kWaiting = {"J'ai validé sur la Freebox|check_pairing|",
                                           "Oublier l'association|forget|destructive"};
const std::vector<std::string> kPaired = {"Oublier l'association|forget|destructive"};

TEST_F(FreeboxPairing, PairingOnTheBoxsScreen) {
  auto [notice, buttons] = Shown();
  EXPECT_EQ(notice["tone"], "neutral") << notice.dump();
  EXPECT_EQ(buttons, kUnpaired);
  EXPECT_TRUE(Paths().empty()) << "the page asks nothing";

  Authorize({{"app_token", kToken}, {"track_id", 5}});
  EXPECT_EQ(Act("pair"), (ordered_json{{"type", "refresh"}}));
  std::vector<SeenRequest> seen = peer.Take();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].method + " " + seen[1].target, "POST /api/v8/login/authorize/");
  EXPECT_EQ(seen[1].body, R"x({"app_id":"org.quillmere.module.freebox","app_name":"Quillmere (module Freebox)",)x"
                          R"x("app_version":"1.0","device_name":"Quillmere"})x");
  EXPECT_EQ(seen[1].header.Get("Content-Type"), "application/json");
  EXPECT_EQ(seen[1].header.Get("Accept"), "application/json");
  std::tie(notice, buttons) = Shown();
  EXPECT_EQ(notice["tone"], "warning");
  EXPECT_EQ(buttons, kWaiting);
  // The app token is kept sealed: no byte of it in clear in the trial folder.
  const std::filesystem::path kept = std::filesystem::path(trials.KeptFile()).parent_path().parent_path();
  ASSERT_TRUE(std::filesystem::exists(kept / "module.json"));
  for (const auto& f : std::filesystem::recursive_directory_iterator(kept)) {
    if (!f.is_regular_file()) continue;
    std::ifstream in(f.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find(kToken.substr(0, 20)), std::string::npos) << f.path();
  }

  // Still waiting: a warning, nothing changes.
  Status(5, "pending");
  EXPECT_EQ(Act("check_pairing"),
            (ordered_json{{"type", "toast"}, {"text", "La Freebox attend encore votre réponse, sur son écran."},
                          {"tone", "warning"}}));
  EXPECT_EQ(Shown().second, kWaiting);
  Status(5, "granted");
  EXPECT_EQ(Act("check_pairing"), (ordered_json{{"type", "refresh"}}));
  std::tie(notice, buttons) = Shown();
  EXPECT_EQ(notice["tone"], "ok");
  EXPECT_EQ(buttons, kPaired);
  peer.Take();
  // Forgetting asks nothing.
  EXPECT_EQ(Act("forget"), (ordered_json{{"type", "refresh"}}));
  EXPECT_TRUE(peer.Take().empty());
  EXPECT_EQ(Shown().second, kUnpaired);
}

TEST_F(FreeboxPairing, WhatTheBoxMaySay) {
  for (std::string status : {"denied", "", "Granted", "timeout"}) {
    Authorize({{"app_token", kToken}, {"track_id", 7}});
    ASSERT_EQ(Act("pair"), (ordered_json{{"type", "refresh"}}));
    Status(7, status);
    EXPECT_EQ(Act("check_pairing"),
              (ordered_json{{"type", "toast"},
                            {"text", "La Freebox n'a pas accordé l'accès (" + status + ") : recommencez l'association."},
                            {"tone", "error"}}))
        << status;
    EXPECT_EQ(Shown().second, kUnpaired) << status;
  }
  // An answer without app_token keeps the empty text: still unpaired; without track_id the
  // track is 0, so a token alone is paired.
  Authorize({{"track_id", 3}});
  Act("pair");
  EXPECT_EQ(Shown().second, kUnpaired);
  Authorize({{"app_token", kToken}});
  Act("pair");
  EXPECT_EQ(Shown().second, kPaired);
  peer.Take();
  // check_pairing asks with the kept track as it is, 0 included.
  Status(0, "granted");
  Act("check_pairing");
  EXPECT_EQ(Paths().back(), "GET /api/v8/login/authorize/0");
  // A box that refuses: the envelope's text, nothing kept.
  Act("forget");
  peer.Add("/api/v8/login/authorize/", 200, R"({"success": false, "error_code": "denied_from_external_ip", "msg": "Non"})");
  EXPECT_EQ(Act("pair"), (ordered_json{{"type", "toast"},
                                       {"text", "la Freebox refuse : denied_from_external_ip Non"},
                                       {"tone", "error"}}));
  EXPECT_EQ(Shown().second, kUnpaired);
  // A box that cannot be asked.
  settings["box"] = "http://127.0.0.1:" + std::to_string(quillmere::testing::FreePort());
  ordered_json down = Act("pair");
  EXPECT_EQ(down["tone"], "error");
  EXPECT_TRUE(down["text"].get<std::string>().starts_with("la Freebox ne répond pas : ")) << down.dump();
}

// The HMAC-SHA1 of text keyed by key, in lower-case hexadecimal, as Python's hmac writes it.
std::string PythonHMAC(const std::string& key, const std::string& text) {
  quillmere::testing::TempDir dir;
  std::ofstream(dir.Join("k"), std::ios::binary) << key;
  std::ofstream(dir.Join("t"), std::ios::binary) << text;
  const std::string cmd = "python3 -c 'import hmac,hashlib,sys; k=open(sys.argv[1],\"rb\").read(); "
                          "t=open(sys.argv[2],\"rb\").read(); print(hmac.new(k,t,hashlib.sha1).hexdigest())' " +
                          dir.Join("k") + " " + dir.Join("t");
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return "";
  char buf[128];
  std::string out;
  while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  pclose(f);
  return std::string(strings::TrimSpace(out));
}

// Logging in and reading the recordings, in trials after a pairing granted on the box.
class FreeboxRecordings : public FreeboxPairing {
 protected:
  void Pair(int track = 5) {
    Authorize({{"app_token", kToken}, {"track_id", track}});
    ASSERT_EQ(Act("pair"), (ordered_json{{"type", "refresh"}}));
    Status(track, "granted");
    ASSERT_EQ(Act("check_pairing"), (ordered_json{{"type", "refresh"}}));
    peer.Take();
  }
  void Challenge(const std::string& challenge = "Rn9sMCBn") {
    peer.Always("/api/v8/login/", {.status = 200, .body = Envelope({{"logged_in", false}, {"challenge", challenge}})});
  }
  void Session(const std::string& token = "S3SS10N") {
    peer.Always("/api/v8/login/session/",
                {.status = 200, .body = Envelope({{"session_token", token}, {"challenge", "next"}})});
  }
  void Finished(const nlohmann::json& result) {
    peer.Always("/api/v8/pvr/finished/", {.status = 200, .body = Envelope(result)});
  }
  ordered_json Recordings() { return Run("tv_recordings"); }
  ordered_json Recording(const std::string& id) {
    studio::TrialRequest req;
    req.event = "tv_recording";
    req.inputs = {{"id", id}};
    req.settings = settings;
    return trials.Run(req);
  }
};

TEST_F(FreeboxRecordings, LoginWithTheAppToken) {
  settings["recordings"] = true;
  Pair();
  Challenge("Rn9sMCBn/42");
  Session();
  Finished(nlohmann::json::array());
  ordered_json r = Recordings();
  EXPECT_EQ(r["result"], (ordered_json{{"recordings", ordered_json::array()}})) << r.dump();
  std::vector<SeenRequest> seen = peer.Take();
  std::vector<std::string> paths;
  for (const SeenRequest& s : seen) paths.push_back(s.method + " " + s.target);
  EXPECT_EQ(paths, (std::vector<std::string>{"GET /api_version", "GET /api/v8/login/", "POST /api/v8/login/session/",
                                             "GET /api/v8/pvr/finished/"}));
  ASSERT_EQ(seen.size(), 4u);
  nlohmann::json body = nlohmann::json::parse(seen[2].body);
  EXPECT_EQ(seen[2].body, R"({"app_id":"org.quillmere.module.freebox","password":")" + PythonHMAC(kToken, "Rn9sMCBn/42") +
                              R"("})");
  EXPECT_EQ(body["password"].get<std::string>().size(), 40u);
  EXPECT_EQ(seen[2].header.Get("Content-Type"), "application/json");
  EXPECT_FALSE(seen[1].header.Has("X-Fbx-App-Auth"));
  EXPECT_EQ(seen[3].header.Get("X-Fbx-App-Auth"), "S3SS10N");
}

TEST_F(FreeboxRecordings, NotPaired) {
  settings["recordings"] = true;
  const std::string unpaired = "unavailable: la Freebox n'est pas associée : associez-la depuis la page du module";
  EXPECT_EQ(Recordings()["error"], unpaired);
  EXPECT_EQ(Recording("1")["error"], unpaired);
  EXPECT_TRUE(peer.Take().empty()) << "nothing is asked without a token";
  // A pairing still waiting for the box's answer is no pairing yet.
  Authorize({{"app_token", kToken}, {"track_id", 5}});
  Act("pair");
  peer.Take();
  EXPECT_EQ(Recordings()["error"], unpaired);
  EXPECT_TRUE(peer.Take().empty());
}

TEST_F(FreeboxRecordings, TheLoginRefused) {
  settings["recordings"] = true;
  Pair(5);
  Challenge();
  peer.Add("/api/v8/login/session/", 403,
           R"({"success": false, "error_code": "invalid_token", "msg": "Le jeton est invalide"})");
  EXPECT_EQ(Recordings()["error"], "unavailable: la Freebox ne reconnaît plus ce module : associez-la de nouveau");
  // The token is forgotten, the track kept (0 after the granted pairing).
  EXPECT_EQ(Recordings()["error"], "unavailable: la Freebox n'est pas associée : associez-la depuis la page du module");
  EXPECT_EQ(Shown().second, kUnpaired);
  Pair(6);
  peer.Add("/api/v8/login/session/", 403, R"({"success": false, "error_code": "denied", "msg": "Non"})");
  EXPECT_EQ(Recordings()["error"], "unavailable: la Freebox refuse : denied Non");
  EXPECT_EQ(Shown().second, kPaired) << "another refusal keeps the token";
  settings["box"] = "http://127.0.0.1:" + std::to_string(quillmere::testing::FreePort());
  EXPECT_TRUE(Recordings()["error"].get<std::string>().starts_with("unavailable: la Freebox ne répond pas : "));
}

TEST_F(FreeboxRecordings, TheRecordings) {
  settings["recordings"] = false;
  EXPECT_EQ(Recordings()["result"], (ordered_json{{"recordings", ordered_json::array()}}));
  EXPECT_EQ(Recording("1")["error"], "unavailable: les enregistrements ne sont pas activés");
  EXPECT_TRUE(peer.Take().empty());

  settings["recordings"] = true;
  Pair();
  Challenge();
  Session();
  for (nlohmann::json result : {nlohmann::json(nullptr), nlohmann::json::object()}) {
    Finished(result);
    EXPECT_EQ(Recordings()["result"]["recordings"].size(), result.is_null() ? 0u : 1u);
  }
  peer.Always("/api/v8/pvr/finished/", {.status = 200, .body = R"({"success": true})"});
  EXPECT_EQ(Recordings()["result"], (ordered_json{{"recordings", ordered_json::array()}}));
  Finished({{{"id", 42}, {"name", "Le film"}, {"subname", "partie 1"}, {"channel_name", "France 2"}, {"state", "finished"},
             {"start", 1700000000}, {"end", 1700003600}, {"byte_size", 123456789}, {"path", "/x.ts"}},
            {{"id", "b"}, {"name", "Sans taille"}}});
  ordered_json r = Recordings();
  EXPECT_EQ(testing::Plain(r["result"]["recordings"]),
            (nlohmann::json{{{"id", "42"}, {"title", "Le film"}, {"subtitle", "partie 1"}, {"channel", "France 2"},
                             {"start", "2023-11-14T22:13:20Z"}, {"end", "2023-11-14T23:13:20Z"}, {"size", 123456789},
                             {"state", "finished"}},
                            {{"id", "b"}, {"title", "Sans taille"}, {"subtitle", ""}, {"channel", ""},
                             {"start", "1970-01-01T00:00:00Z"}, {"end", "1970-01-01T00:00:00Z"}, {"size", 0},
                             {"state", ""}}}))
      << r.dump();
}

TEST_F(FreeboxRecordings, OneRecordingToPlay) {
  settings = {{"box", peer.URL("/")}, {"recordings", true}};
  Pair();
  Challenge();
  Session("S3SS10N");
  Finished({{{"id", 42}, {"path", "/Enregistrements/Mon film = bien+.ts"}},
            {{"id", "7"}, {"path", "/first.ts"}},
            {{"id", "7"}, {"path", "/second.ts"}}});
  ordered_json r = Recording("42");
  ASSERT_TRUE(r.contains("result")) << r.dump();
  EXPECT_EQ(r["result"]["url"], peer.URL("") + "/api/v8/dl/%2FEnregistrements%2FMon%20film%20%3D%20bien%2B.ts");
  EXPECT_EQ(r["result"]["header"], "X-Fbx-App-Auth");
  EXPECT_EQ(r["result"]["value"], "••••");
  EXPECT_EQ(Recording("7")["result"]["url"], peer.URL("") + "/api/v8/dl/%2Ffirst.ts");
  for (std::string id : {"42.0", " 42", "8", ""})
    EXPECT_EQ(Recording(id)["error"], "unavailable: cet enregistrement n'est plus sur la Freebox") << id;
}

// The session kept on one engine: one request when it is held, one new login and one repeat
// when the box says it ran out.
TEST(FreeboxEngine, TheSessionKept) {
  testing::Trials trials(kKey);
  quillmere::testing::TempDir dir;
  auto box = std::make_shared<FakeBox>();
  engine::Options o;
  o.host = box;
  o.dir = dir.path();
  std::unique_ptr<engine::Engine> e = testing::EngineOf(trials.starter(), trials.starter().graph, std::move(o));
  ASSERT_TRUE(e);
  e->SetSettings(std::make_shared<const engine::Settings>(
      engine::Settings{{"box", "http://192.168.1.254"}, {"recordings", true}}));
  protocol::SurfaceRequest page{.surface = "pairing", .locale = "fr", .audience = "admins"};
  box->Add("/api_version", R"({"api_version": "8.0"})");
  box->Add("/api/v8/login/authorize/", Envelope({{"app_token", "T0K"}, {"track_id", 3}}));
  ASSERT_TRUE(e->Action(Context(), page, "pair", nlohmann::json::object()));
  box->Add("/api/v8/login/authorize/3", Envelope({{"status", "granted"}}));
  ASSERT_TRUE(e->Action(Context(), page, "check_pairing", nlohmann::json::object()));
  box->seen.clear();
  auto login = [&](const std::string& session) {
    box->Add("/api/v8/login/", Envelope({{"challenge", "c"}}));
    box->Add("/api/v8/login/session/", Envelope({{"session_token", session}}));
  };
  const std::string none = Envelope(nlohmann::json::array());
  auto recordings = [&] { return testing::Outcome(e->Call(Context(), "tv.recordings", "{}")); };
  login("S1");
  box->Add("/api/v8/pvr/finished/", none);
  EXPECT_TRUE(recordings().contains("answer"));
  EXPECT_EQ(box->seen, (std::vector<std::string>{"GET /api/v8/login/", "POST /api/v8/login/session/",
                                                 "GET /api/v8/pvr/finished/"}));
  box->seen.clear();
  box->Add("/api/v8/pvr/finished/", none);
  EXPECT_TRUE(recordings().contains("answer"));
  EXPECT_EQ(box->seen, std::vector<std::string>{"GET /api/v8/pvr/finished/"});
  for (std::string code : {"auth_required", "invalid_session"}) {
    box->seen.clear();
    box->Add("/api/v8/pvr/finished/", R"({"success": false, "error_code": ")" + code + R"(", "msg": "m"})");
    login("S2");
    box->Add("/api/v8/pvr/finished/", none);
    EXPECT_TRUE(recordings().contains("answer")) << code;
    EXPECT_EQ(box->seen, (std::vector<std::string>{"GET /api/v8/pvr/finished/", "GET /api/v8/login/",
                                                   "POST /api/v8/login/session/", "GET /api/v8/pvr/finished/"}))
        << code;
  }
  // A second auth_required is the answer: no third login.
  box->seen.clear();
  box->Add("/api/v8/pvr/finished/", R"({"success": false, "error_code": "auth_required", "msg": "Connectez-vous"})");
  login("S3");
  box->Add("/api/v8/pvr/finished/", R"({"success": false, "error_code": "auth_required", "msg": "Connectez-vous"})");
  EXPECT_EQ(recordings(), (nlohmann::json{{"error", "unavailable: la Freebox refuse : auth_required Connectez-vous"}}));
  EXPECT_EQ(box->seen.size(), 4u);
  // The check of an engine that knows the version asks nothing.
  box->seen.clear();
  EXPECT_EQ(e->Check(Context()).state, "ok");
  EXPECT_TRUE(box->seen.empty());
}

TEST_F(FreeboxRecordings, TheCheck) {
  const std::string pair = "associez la Freebox depuis la page du module pour lire ses enregistrements";
  struct Case {
    std::string name;
    bool recordings, token;
    int track;
    std::string state, message;
  };
  const std::vector<Case> cases = {
      {"off, not paired", false, false, 0, "ok", ""},
      {"off, paired", false, true, 0, "ok", ""},
      {"on, not paired", true, false, 0, "setup_needed", pair},
      {"on, paired", true, true, 0, "ok", ""},
      {"on, waiting", true, true, 5, "ok", ""},
  };
  for (const Case& c : cases) {
    Act("forget");
    if (c.token) {
      Authorize({{"app_token", kToken}, {"track_id", c.track}});
      Act("pair");
    }
    settings["recordings"] = c.recordings;
    ordered_json r = Run("check")["result"];
    EXPECT_EQ(r, (ordered_json{{"state", c.state}, {"message", c.message}})) << c.name;
  }
  Version("3.1");
  EXPECT_EQ(Run("check")["result"],
            (ordered_json{{"state", "setup_needed"},
                          {"message", "cette Freebox parle une version trop ancienne de son API (v4 au moins)"}}));
  settings["box"] = "http://127.0.0.1:" + std::to_string(quillmere::testing::FreePort());
  ordered_json down = Run("check")["result"];
  EXPECT_EQ(down["state"], "setup_needed");
  EXPECT_TRUE(down["message"].get<std::string>().starts_with("la Freebox ne répond pas : ")) << down.dump();
}

}  // namespace
}  // namespace quillmere::blueprint::examples
