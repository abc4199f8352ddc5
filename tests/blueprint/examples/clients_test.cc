// The torrent client starters: what the table hands out, their trials against scripted
// fakes of qBittorrent's WebUI and of the Transmission RPC on loopback, and (when Debian's
// packages are there) against the real clients.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/strings.h"
#include "blueprint/examples/examples.h"
#include "blueprint/examples/scripted.h"
#include "blueprint/examples/trial.h"
#include "blueprint/graph.h"
#include "blueprint/studio/starters.h"
#include "testing/httpclient.h"
#include "testing/tempdir.h"

namespace quillmere::blueprint::examples {
namespace {

using nlohmann::ordered_json;
using testing::Reply;
using testing::Scripted;
using testing::SeenRequest;
using testing::Trials;

// The cards of each unit of a starter's graph: the main unit, then each function.
std::vector<size_t> UnitCards(const Graph& g) {
  // The order is fixed by the graph, so a graph with six functions gives seven numbers, the main
  // unit's first.
  std::vector<size_t> out = {g.nodes.size()};
  for (const Function& f : g.functions) out.push_back(f.nodes.size());
  return out;
}
// A unit's execution and data links.
std::pair<size_t, size_t> LinkKinds(const std::vector<Link>& links) {
  // A link counts as execution when the pin it arrives at is named exec; whatever is left is data.
  size_t exec = 0;
  for (const Link& l : links) exec += l.to.ends_with(".exec") ? 1 : 0;
  return {exec, links.size() - exec};
}

// 40 hexadecimal digits, or 160 bits. It is the reference the tests expect back from either magnet
// below.
const std::string kHex = "0123456789abcdef0123456789abcdef01234567";
const std::string kMagnet = "magnet:?xt=urn:btih:" + kHex + "&dn=Mon+Film";
// The same 160 bits as kHex in 32 base32 letters of 5 bits: 0x0123 begins 00000 00100 10001, which
// is A, E, R. Changing kHex means working this text out again.
const std::string kBase32Magnet = "magnet:?xt=urn:btih:AERUKZ4JVPG66AJDIVTYTK6N54ASGRLH&dn=x";

TEST(ClientStarters, AreHandedOutWholeAndCheck) {
  // cards follows UnitCards, so it has one entry more than functions. Both lists are compared in
  // order, and adding or moving a function in a starter means editing them together.
  struct Row {
    std::string key, id;
    std::vector<std::string> functions;
    std::vector<size_t> cards;
  };
  const Row rows[] = {
      {"client-qbittorrent", "x.client_qbittorrent", {"base", "login", "info", "files_of", "add", "status"},
       {30, 7, 32, 20, 20, 20, 82}},
      {"client-transmission", "x.client_transmission", {"finish", "rpc", "status"}, {28, 23, 30, 79}},
  };
  for (const Row& row : rows) {
    std::optional<Files> s = Starter(row.key);
    ASSERT_TRUE(s) << row.key;
    // The manifest handed out must be the source file byte for byte, so a manifest edited without
    // its table being renewed fails here.
    EXPECT_EQ(s->manifest, testing::ReadSource("src/blueprint/examples/starters/" + row.key + "/manifest.json"));
    EXPECT_TRUE(s->assets.empty());
    testing::ExpectGolden(s->graph, row.key);
    // Asking twice must give the same bytes, since the graph is compared as text.
    EXPECT_EQ(Starter(row.key)->graph, s->graph);
    Result<Graph> g = ParseBytes(s->graph);
    ASSERT_TRUE(g) << g.error().Message();
    EXPECT_EQ(g->format, 1);
    std::vector<std::string> names;
    for (const Function& f : g->functions) names.push_back(f.name);
    EXPECT_EQ(names, row.functions) << row.key;
    EXPECT_EQ(UnitCards(*g), row.cards) << row.key;
    // Parsing alone does not show that a starter is usable, so the studio's own check goes over
    // the manifest and graph too, and its three kinds of error must be absent.
    studio::CheckResult c = studio::Check(s->manifest, s->graph, "");
    EXPECT_FALSE(c.description.error) << c.ToJSON().dump();
    EXPECT_EQ(c.manifest_error, "") << row.key;
    EXPECT_EQ(c.capabilities_error, "") << row.key;
    Result<modules::external::Definition> def = modules::external::ParseDefinitionBytes(s->manifest);
    ASSERT_TRUE(def) << def.error().Message();
    EXPECT_EQ(def->id, row.id);
    EXPECT_EQ(def->roles, std::vector<std::string>{"transfer"});
  }
  // The three request functions of qBittorrent are one routine: the same 20 ids, 13
  // execution and 21 data links each.
  Result<Graph> g = ParseBytes(Starter("client-qbittorrent")->graph);
  ASSERT_TRUE(g);
  // Whichever of the three functions comes first in the graph sets the pattern for the others. The
  // ids are compared in order, so moving a card in one of them fails as well as renaming it.
  std::vector<std::string> first;
  for (const Function& f : g->functions) {
    if (f.name != "info" && f.name != "files_of" && f.name != "add") continue;
    std::vector<std::string> ids;
    for (const Node& n : f.nodes) ids.push_back(n.id);
    if (first.empty()) first = ids;
    EXPECT_EQ(ids, first) << f.name;
    // 13 and 21 make 34 links. A card or link changed in one function has to be changed in its two
    // twins.
    EXPECT_EQ(LinkKinds(f.links), (std::pair<size_t, size_t>{13, 21})) << f.name;
  }
}

// Trials of a client starter against a scripted fake: each a new engine, as the studio runs
// them.
class ClientTrials : public ::testing::Test {
 protected:
  explicit ClientTrials(std::string_view key) : trials(key) {}
  // settings is read anew at every call, so a test can change one key between two runs and the
  // next run sees it.
  ordered_json Run(const std::string& event, std::map<std::string, std::string> inputs = {}) {
    studio::TrialRequest req;
    req.event = event;
    req.inputs = std::move(inputs);
    req.settings = settings;
    return trials.Run(req);
  }
  // Only the result is kept. A run that ended in an error has none, and the null that comes back
  // then fails the comparison. Add and Status hand back the whole answer because their tests read
  // "error" as well.
  ordered_json Check() { return Run("check")["result"]; }
  ordered_json Add(const std::string& magnet) { return Run("transfer_add", {{"magnet", magnet}}); }
  ordered_json Status(const std::string& ref) { return Run("transfer_status", {{"ref", ref}}); }

  // The fake belongs to the base class, so it is already listening when the constructors of the
  // derived fixtures put its address into settings.
  Scripted peer;
  Trials trials;
  nlohmann::json settings;
};

class QBittorrentTrials : public ClientTrials {
 protected:
  QBittorrentTrials() : ClientTrials("client-qbittorrent") {
    // The address comes from the fake, so each test speaks to its own server. A test that changes
    // a key does so on its own fixture object only.
    settings = {{"url", peer.URL("")}, {"username", "admin"}, {"password", "adminadmin"}, {"local_folder", "/srv/t"}};
  }
  // Scripts one successful sign-in. An empty cookie means an answer without any Set-Cookie header,
  // not a header with an empty value.
  void SignIn(std::string cookie = "SID=abc; HttpOnly; path=/") {
    std::vector<std::pair<std::string, std::string>> h;
    if (!cookie.empty()) h.push_back({"Set-Cookie", cookie});
    peer.Add("/api/v2/auth/login", 200, "Ok.", h);
  }
  // Gives the text of a torrent list holding one torrent. The fields passed replace the defaults
  // key by key, so a case names only what sets it apart; {"progress", 1} leaves the speed at 512
  // and the seeds at 7.
  static std::string Torrent(const nlohmann::json& fields) {
    nlohmann::json t = {{"name", "Mon Film"}, {"state", "downloading"}, {"total_size", 1000},
                        {"progress", 0.25},   {"dlspeed", 512},         {"num_seeds", 7}};
    for (const auto& [k, v] : fields.items()) t[k] = v;
    return nlohmann::json::array({t}).dump();
  }
};

TEST_F(QBittorrentTrials, TheAddress) {
  // Blanks and trailing slashes go; the Referer is that address.
  settings["url"] = "  " + peer.URL("//") + " ";
  SignIn();
  EXPECT_EQ(Check(), (ordered_json{{"state", "ok"}, {"message", ""}}));
  std::vector<SeenRequest> seen = peer.Take();
  // A check is the sign-in and nothing more, so exactly one request is expected.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method + " " + seen[0].target, "POST /api/v2/auth/login");
  EXPECT_EQ(seen[0].header.Get("Referer"), peer.URL(""));
  EXPECT_EQ(seen[0].header.Get("Content-Type"), "application/x-www-form-urlencoded");

  // Nothing but slashes is no address: every event refuses without a request.
  for (std::string url : {"///", "  //  ", ""}) {
    settings["url"] = url;
    EXPECT_EQ(Check(), (ordered_json{{"state", "setup_needed"}, {"message", "Adresse de qBittorrent non réglée."}}));
    EXPECT_EQ(Add(kMagnet)["error"], "client_refused: Adresse de qBittorrent non réglée.");
    EXPECT_EQ(Status(kHex)["error"], "client_refused: Adresse de qBittorrent non réglée.");
    EXPECT_TRUE(peer.Take().empty()) << url;
  }
}

TEST_F(QBittorrentTrials, SigningIn) {
  const std::string refused = "qBittorrent refuse cet identifiant ou ce mot de passe.";
  // A second fake stands at the redirect's target, so a followed redirect would leave a trace
  // there. The check after the loop relies on it.
  Scripted elsewhere;
  struct Case {
    std::string name;
    Reply reply;
    ordered_json want;
  };
  // The status alone does not settle a sign-in: 200 with "Fails." is a refusal, even with blanks
  // around the word, while 204 with no body is a success. Only 403 gets a message of its own; 401
  // and the redirect share the one for wrong credentials.
  const std::vector<Case> cases = {
      {"Ok.", {.status = 200, .body = "Ok."}, {{"state", "ok"}, {"message", ""}}},
      {"204", {.status = 204, .body = ""}, {{"state", "ok"}, {"message", ""}}},
      {"Fails.", {.status = 200, .body = "Fails."}, {{"state", "setup_needed"}, {"message", refused}}},
      {"Fails. in blanks", {.status = 200, .body = " \n Fails.\t\n"}, {{"state", "setup_needed"}, {"message", refused}}},
      {"401", {.status = 401, .body = ""}, {{"state", "setup_needed"}, {"message", refused}}},
      {"403",
       {.status = 403, .body = "Forbidden"},
       {{"state", "setup_needed"}, {"message", "qBittorrent a bloqué cette adresse après trop d'essais."}}},
      {"a redirect",
       {.status = 302, .headers = {{"Location", elsewhere.URL("/api/v2/auth/login")}}, .body = ""},
       {{"state", "setup_needed"}, {"message", refused}}},
  };
  for (const Case& c : cases) {
    // Without the reset, requests recorded in one case would still be there for the next one to
    // count.
    peer.Reset();
    peer.Add("/api/v2/auth/login", c.reply);
    EXPECT_EQ(Check(), c.want) << c.name;
  }
  EXPECT_TRUE(elsewhere.Take().empty()) << "a redirect is never followed";

  // The form: escaped as a form, an empty password sent as the bare field.
  peer.Reset();
  settings["username"] = "ma rie&co";
  settings["password"] = "";
  SignIn();
  Check();
  std::vector<SeenRequest> seen = peer.Take();
  ASSERT_EQ(seen.size(), 1u);
  // The fields come in the order password, username. A blank becomes + and & becomes %26; left
  // bare, the & would end the name and start another field.
  EXPECT_EQ(seen[0].body, "password=&username=ma+rie%26co");
  settings["password"] = "p&ss word";
  SignIn();
  Check();
  // Take hands over what arrived since the last Take, so at(0) is the new request. The user name
  // is still the one set above.
  EXPECT_EQ(peer.Take().at(0).body, "password=p%26ss+word&username=ma+rie%26co");

  // Nobody listening.
  settings["url"] = "http://127.0.0.1:" + std::to_string(quillmere::testing::FreePort());
  ordered_json down = Check();
  EXPECT_EQ(down["state"], "setup_needed");
  // Only the beginning is compared, because the reason after it comes from the network layer and
  // can differ between systems.
  EXPECT_TRUE(down["message"].get<std::string>().starts_with("qBittorrent est injoignable : the request failed: "))
      << down.dump();
}

// The requests of the API: the cookie of the last sign-in, one sign-in and one repeat after
// a 401 or 403.
TEST_F(QBittorrentTrials, RequestsAndTheCookie) {
  const std::string info = "/api/v2/torrents/info";
  // paths and cookies run side by side: entry i of each belongs to request i. An empty cookie
  // stands for a request that carried none.
  struct Case {
    std::string name;
    std::vector<Reply> infos;  // the answers of the torrent list, in turn
    std::string cookie;        // the sign-in's set-cookie
    std::vector<std::string> paths, cookies;  // what the fake sees
    std::string error;         // the refusal, empty: an answer
  };
  // In the second case the list is refused, the sign-in gives "SID=x; path=/", and the repeat
  // carries SID=x without the attributes. In the last case the repeat is refused too; the run
  // stops there with the HTTP message, at three requests, instead of signing in again.
  const std::vector<Case> cases = {
      {"200 never signs in", {{.status = 200, .body = "[]"}}, "", {info}, {""}, ""},
      {"403, then the new cookie",
       {{.status = 403, .body = "Forbidden"}, {.status = 200, .body = "[]"}},
       "SID=x; path=/",
       {info, "/api/v2/auth/login", info},
       {"", "", "SID=x"},
       ""},
      {"401, and no cookie given",
       {{.status = 401, .body = ""}, {.status = 200, .body = "[]"}},
       "",
       {info, "/api/v2/auth/login", info},
       {"", "", ""},
       ""},
      {"a second 403 is an answer",
       {{.status = 403, .body = ""}, {.status = 403, .body = ""}},
       "SID=y",
       {info, "/api/v2/auth/login", info},
       {"", "", "SID=y"},
       "client_unavailable: qBittorrent a répondu HTTP 403."},
  };
  for (const Case& c : cases) {
    peer.Reset();
    for (const Reply& r : c.infos) peer.Add(info, r);
    // A sign-in is scripted even for the case that needs none, so a needless one would succeed
    // quietly and be caught by the comparison of paths.
    SignIn(c.cookie);
    ordered_json r = Status(kHex);
    if (c.error.empty()) {
      // An empty list is an answer: the torrent is reported as missing, not as an error.
      EXPECT_EQ(r["result"]["missing"], true) << c.name << " " << r.dump();
    } else {
      EXPECT_EQ(r["error"], c.error) << c.name << " " << r.dump();
    }
    std::vector<std::string> paths, cookies;
    for (const SeenRequest& s : peer.Take()) {
      // The sign-in has no query, so find gives npos and substr keeps the whole target.
      paths.push_back(s.target.substr(0, s.target.find('?')));
      cookies.push_back(s.header.Get("Cookie"));
      // These hold for the repeat as well as for the first attempt, so the repeat must rebuild the
      // same query and Referer.
      if (s.target.starts_with(info)) {
        EXPECT_EQ(s.target, info + "?hashes=" + kHex);
        EXPECT_EQ(s.header.Get("Referer"), peer.URL(""));
      }
    }
    EXPECT_EQ(paths, c.paths) << c.name;
    EXPECT_EQ(cookies, c.cookies) << c.name;
  }
  // A sign-in that fails after a 401 gives its refusal.
  peer.Reset();
  // The sign-in's own refusal must come through here, and not "HTTP 401" from the request that led
  // to it.
  peer.Add(info, 401, "");
  peer.Add("/api/v2/auth/login", 200, "Fails.");
  EXPECT_EQ(Status(kHex)["error"], "client_refused: qBittorrent refuse cet identifiant ou ce mot de passe.");
  // The reference goes into the query escaped.
  peer.Reset();
  // The list answers without a sign-in, which makes the list request the first one seen. An
  // unescaped & in the reference would start a second parameter.
  peer.Always(info, {.status = 200, .body = "[]"});
  Status("a b&c");
  EXPECT_EQ(peer.Take().at(0).target, info + "?hashes=a+b%26c");
}

TEST_F(QBittorrentTrials, AddingAMagnet) {
  const std::string add = "/api/v2/torrents/add", info = "/api/v2/torrents/info";
  // A base32 hash becomes the reference in hexadecimal; the whole magnet goes in the form.
  peer.Add(add, 200, "Ok.");
  peer.Add(info, 200, "[]");
  ordered_json r = Add(kBase32Magnet);
  ASSERT_TRUE(r.contains("result")) << r.dump();
  EXPECT_EQ(r["result"]["ref"], kHex);
  // The client has accepted the magnet but does not list it yet. That still counts as a successful
  // add, with the reference known and missing set.
  EXPECT_EQ(r["result"]["missing"], true);
  EXPECT_EQ(r["result"]["done"], false);
  std::vector<SeenRequest> seen = peer.Take();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method + " " + seen[0].target, "POST " + add);
  // Only the reference is converted. The form carries the magnet as it was given, base32 hash
  // included, with each reserved character escaped.
  EXPECT_EQ(seen[0].body, "urls=magnet%3A%3Fxt%3Durn%3Abtih%3AAERUKZ4JVPG66AJDIVTYTK6N54ASGRLH%26dn%3Dx");
  EXPECT_EQ(seen[0].header.Get("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[0].header.Get("Referer"), peer.URL(""));
  EXPECT_EQ(seen[1].target, info + "?hashes=" + kHex);

  // script holds the replies by path, and requests is how many the fake must have seen, which
  // shows at what point the event gave up.
  struct Case {
    std::string name, magnet;
    std::vector<std::pair<std::string, Reply>> script;
    std::string error;  // empty: the transfer is answered
    size_t requests;
  };
  // A link without a btih hash is refused before any request. A 415 stops after the add, so the
  // list is not asked. A torrent listed in state error is still a successful add, since the error
  // is left for the status event to report; but a list that fails makes the whole add an error,
  // although the client took the torrent.
  const std::vector<Case> cases = {
      {"no btih", "magnet:?xt=urn:sha1:abc&dn=x", {}, "client_refused: ce lien magnet n'a pas d'empreinte btih", 0},
      {"no magnet", "https://example.org/x.torrent", {}, "client_refused: ce lien magnet n'a pas d'empreinte btih", 0},
      {"415", kMagnet, {{add, {.status = 415, .body = "Fails."}}},
       "client_refused: qBittorrent n'accepte pas ce torrent (HTTP 415).", 1},
      {"in error at once", kMagnet, {{add, {.status = 200, .body = "Ok."}}, {info, {.status = 200, .body = Torrent({{"state", "error"}})}}},
       "", 2},
      {"the list fails", kMagnet, {{add, {.status = 200, .body = "Ok."}}, {info, {.status = 500, .body = ""}}},
       "client_unavailable: qBittorrent a répondu HTTP 500.", 2},
  };
  for (const Case& c : cases) {
    peer.Reset();
    for (const auto& [path, reply] : c.script) peer.Add(path, reply);
    ordered_json got = Add(c.magnet);
    if (c.error.empty()) {
      EXPECT_EQ(got["result"]["ref"], kHex) << c.name << " " << got.dump();
      // The default is true, so an answer lacking done fails here instead of passing for false.
      EXPECT_EQ(got["result"].value("done", true), false) << c.name;
    } else {
      EXPECT_EQ(got["error"], c.error) << c.name << " " << got.dump();
    }
    EXPECT_EQ(peer.Take().size(), c.requests) << c.name;
  }
}

TEST_F(QBittorrentTrials, FollowingATransfer) {
  const std::string info = "/api/v2/torrents/info", files = "/api/v2/torrents/files";
  // What the default torrent turns into at progress 1: total_size 1000 is size, progress is ratio,
  // num_seeds 7 is peers and dlspeed 512 is rate. done stays false, because the state counts as
  // well as the progress.
  const ordered_json pending = {{"ref", kHex},   {"name", "Mon Film"}, {"size", 1000}, {"ratio", 1},
                                {"peers", 7},    {"rate", 512},        {"missing", false}, {"done", false},
                                {"files", ordered_json::array()}};
  // files is the reply to the file list, and nullopt scripts none, for cases settled by the
  // torrent list alone. want is a string for an error and an object for a result, and the loop
  // picks the comparison by that.
  struct Case {
    std::string name, torrents;
    std::optional<Reply> files;
    nlohmann::json want;  // the result, or the error text
  };
  // Both halves are needed to reach the file list: a state like uploading, and progress 1.
  const std::string finished = Torrent({{"state", "uploading"}, {"progress", 1}});
  // Checking and moving hold a transfer back at progress 1, since its files may not be in place.
  // Of the three files, extra.nfo is complete but has priority 0 and part.mkv is at 0.5, so only
  // film.mkv is kept. With no file kept the transfer is still done, with an empty list; a file
  // list that fails or cannot be read is an error.
  const std::vector<Case> cases = {
      {"checking at progress 1", Torrent({{"state", "checkingUP"}, {"progress", 1}}), std::nullopt, pending},
      {"moving", Torrent({{"state", "moving"}, {"progress", 1}}), std::nullopt, pending},
      {"missing files", Torrent({{"state", "missingFiles"}, {"progress", 1}}), std::nullopt,
       "client_refused: qBittorrent signale une erreur sur ce torrent (missingFiles)."},
      {"in error", Torrent({{"state", "error"}, {"progress", 0.1}}), std::nullopt,
       "client_refused: qBittorrent signale une erreur sur ce torrent (error)."},
      {"finished", finished,
       Reply{.status = 200,
             .body = R"([{"name": "Film/extra.nfo", "size": 10, "progress": 1, "priority": 0},
                         {"name": "Film/part.mkv", "size": 20, "progress": 0.5, "priority": 1},
                         {"name": "Film/film.mkv", "size": 970, "progress": 1, "priority": 6}])"},
       nlohmann::json{{"ref", kHex}, {"name", "Mon Film"}, {"size", 1000}, {"ratio", 1}, {"peers", 7}, {"rate", 512},
                      {"missing", false}, {"done", true},
                      {"files", {{{"path", "Film/film.mkv"}, {"size", 970}}}}}},
      {"finished without a kept file", finished, Reply{.status = 200, .body = "[]"},
       nlohmann::json{{"ref", kHex}, {"name", "Mon Film"}, {"size", 1000}, {"ratio", 1}, {"peers", 7}, {"rate", 512},
                      {"missing", false}, {"done", true}, {"files", nlohmann::json::array()}}},
      {"the files fail", finished, Reply{.status = 404, .body = ""}, "client_unavailable: qBittorrent a répondu HTTP 404."},
      {"unreadable files", finished, Reply{.status = 200, .body = "<html>"},
       "client_unavailable: réponse illisible de qBittorrent"},
      {"unreadable list", "<html>", std::nullopt, "client_unavailable: réponse illisible de qBittorrent"},
  };
  for (const Case& c : cases) {
    peer.Reset();
    peer.Add(info, 200, c.torrents);
    if (c.files) peer.Add(files, *c.files);
    ordered_json r = Status(kHex);
    if (c.want.is_string()) {
      EXPECT_EQ(r["error"], c.want) << c.name << " " << r.dump();
    } else {
      // want sorts its keys while the result keeps the order it was written in, so the result goes
      // through Plain before the two are compared.
      EXPECT_EQ(testing::Plain(r["result"]), c.want) << c.name << " " << r.dump();
    }
    // The file list takes the parameter hash, where the torrent list takes hashes. It is the last
    // request, after the torrent list.
    if (c.files) { EXPECT_EQ(peer.Take().back().target, files + "?hash=" + kHex) << c.name; }
  }
  peer.Reset();
  // A 404 is not taken for an unknown torrent; missing comes only from a list that was read and
  // found empty.
  peer.Add(info, 404, "Not Found");
  EXPECT_EQ(Status(kHex)["error"], "client_unavailable: qBittorrent a répondu HTTP 404.");
}

class TransmissionTrials : public ClientTrials {
 protected:
  TransmissionTrials() : ClientTrials("client-transmission") {
    // The empty user name means requests without credentials, which is what most tests here want.
    settings = {{"url", peer.URL("")}, {"username", ""}, {"password", ""}, {"local_folder", "/srv/t"}};
  }
  static constexpr std::string_view kRPC = "/transmission/rpc";
  // Scripts one good reply in the envelope of the RPC. The fake serves one path for every method,
  // so replies have to be added in the order in which the graph will make its calls.
  void Success(const nlohmann::json& arguments = nlohmann::json::object()) {
    peer.Add(std::string(kRPC), 200, nlohmann::json{{"result", "success"}, {"arguments", arguments}}.dump());
  }
  void Torrents(const nlohmann::json& torrents) { Success({{"torrents", torrents}}); }
  // The default is a finished torrent, so each case shows what takes that away. Of its two files
  // part.nfo has 4 of 10 bytes, so it stays out of the expected files even when the torrent is
  // done. A field set to nullptr replaces the default with null.
  static nlohmann::json Torrent(const nlohmann::json& fields) {
    nlohmann::json t = {{"name", "Mon Film"},   {"sizeWhenDone", 1000}, {"percentDone", 1},   {"leftUntilDone", 0},
                        {"metadataPercentComplete", 1}, {"rateDownload", 0}, {"peersSendingToUs", 0},
                        {"status", 6},          {"error", 0},          {"errorString", ""},
                        {"files", {{{"name", "Mon Film/film.mkv"}, {"length", 990}, {"bytesCompleted", 990}},
                                   {{"name", "Mon Film/part.nfo"}, {"length", 10}, {"bytesCompleted", 4}}}}};
    for (const auto& [k, v] : fields.items()) t[k] = v;
    return t;
  }
};

TEST_F(TransmissionTrials, TheSessionIDHandshake) {
  const std::string rpc(kRPC);
  // Three replies for one add: the 409 that hands out the id, the add repeated with it, and the
  // list that follows.
  peer.Add(rpc, 409, "", {{"X-Transmission-Session-Id", "abc"}});
  Success();
  Torrents(nlohmann::json::array());
  ordered_json r = Add(kMagnet);
  EXPECT_EQ(r["result"]["ref"], kHex) << r.dump();
  EXPECT_EQ(r["result"]["missing"], true);
  std::vector<SeenRequest> seen = peer.Take();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_FALSE(seen[0].header.Has("X-Transmission-Session-Id"));
  EXPECT_EQ(seen[1].header.Get("X-Transmission-Session-Id"), "abc");
  // The repeat must send the same body, or the add would not be the one that was asked for.
  EXPECT_EQ(seen[1].body, seen[0].body);
  EXPECT_EQ(seen[2].header.Get("X-Transmission-Session-Id"), "abc") << "the id is kept for the run's next call";
  // The magnet goes unchanged; the list asks the eleven fields of one torrent.
  nlohmann::json add = nlohmann::json::parse(seen[0].body);
  EXPECT_EQ(add, (nlohmann::json{{"method", "torrent-add"}, {"arguments", {{"filename", kMagnet}}}}));
  nlohmann::json get = nlohmann::json::parse(seen[2].body);
  EXPECT_EQ(get["method"], "torrent-get");
  // The reference taken from the magnet is the id asked for, so the list holds at most that
  // torrent. The field count must follow any field added to or removed from the graph's request.
  EXPECT_EQ(get["arguments"]["ids"], nlohmann::json::array({kHex}));
  EXPECT_EQ(get["arguments"]["fields"].size(), 11u);
  EXPECT_EQ(seen[0].header.Get("Content-Type"), "application/json");

  // A second 409 is the HTTP message; a 409 without an id empties it.
  peer.Reset();
  // The second id, def, is handed out but not tried: there is one repeat for each call, not a loop
  // until it is accepted.
  peer.Add(rpc, 409, "", {{"X-Transmission-Session-Id", "abc"}});
  peer.Add(rpc, 409, "", {{"X-Transmission-Session-Id", "def"}});
  EXPECT_EQ(Check(), (ordered_json{{"state", "setup_needed"}, {"message", "Transmission a répondu HTTP 409."}}));
  peer.Reset();
  // The replies in turn: a 409 with abc, the repeated add, a 409 without an id to the list, and
  // the repeated list. The third request still carries abc and the fourth has no header at all,
  // since the missing id replaced the kept one.
  peer.Add(rpc, 409, "", {{"X-Transmission-Session-Id", "abc"}});
  Success();
  peer.Add(rpc, 409, "");
  Torrents(nlohmann::json::array());
  Add(kMagnet);
  seen = peer.Take();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[2].header.Get("X-Transmission-Session-Id"), "abc");
  EXPECT_FALSE(seen[3].header.Has("X-Transmission-Session-Id"));
}

TEST_F(TransmissionTrials, SignInAndFailures) {
  const std::string rpc(kRPC);
  // What the Authorization header must be for a pair of settings.
  struct Auth {
    std::string user, password, header;  // header empty: none sent
  };
  // The user name decides: with an empty password "u:" is still encoded and sent, while a password
  // without a user name sends nothing.
  for (const Auth& a : {Auth{"u", "", "Basic dTo="}, Auth{"u", "p", "Basic dTpw"}, Auth{"", "p", ""}}) {
    peer.Reset();
    settings["username"] = a.user;
    settings["password"] = a.password;
    Success({{"version", "3.00"}});
    EXPECT_EQ(Check(), (ordered_json{{"state", "ok"}, {"message", ""}}));
    std::vector<SeenRequest> seen = peer.Take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header.Get("Authorization"), a.header) << a.user << ":" << a.password;
    // Get gives an empty string for a missing header, so Has is needed to tell none from an empty
    // one.
    EXPECT_EQ(seen[0].header.Has("Authorization"), !a.header.empty());
    EXPECT_EQ(nlohmann::json::parse(seen[0].body),
              (nlohmann::json{{"method", "session-get"}, {"arguments", {{"fields", {"version"}}}}}));
  }
  settings["username"] = "";
  const std::string denied = "Transmission refuse cet identifiant ou ce mot de passe, ou cette adresse.";
  // Longer than the 200 characters of a refusal that the message keeps.
  const std::string long_result(300, 'r');
  struct Case {
    std::string name;
    Reply reply;
    std::string message;
  };
  // The state is the same throughout and the message tells the cases apart. Only 200 with a result
  // of "success" is good: 204 is reported as an HTTP failure, and a JSON object without a result
  // is a refusal with nothing after the colon.
  const std::vector<Case> cases = {
      {"401", {.status = 401, .body = "Unauthorized"}, denied},
      {"403", {.status = 403, .body = ""}, denied},
      {"500", {.status = 500, .body = ""}, "Transmission a répondu HTTP 500."},
      {"204", {.status = 204, .body = ""}, "Transmission a répondu HTTP 204."},
      {"not JSON", {.status = 200, .body = "<html>"}, "réponse illisible de Transmission"},
      {"a refusal", {.status = 200, .body = R"({"result": "duplicate torrent"})"}, "Transmission refuse : duplicate torrent"},
      {"a long refusal", {.status = 200, .body = nlohmann::json{{"result", long_result}}.dump()},
       "Transmission refuse : " + long_result.substr(0, 200)},
      {"no result", {.status = 200, .body = "{}"}, "Transmission refuse : "},
  };
  for (const Case& c : cases) {
    peer.Reset();
    peer.Add(rpc, c.reply);
    EXPECT_EQ(Check(), (ordered_json{{"state", "setup_needed"}, {"message", c.message}})) << c.name;
    // The check has used up the first reply, so the same one is scripted again for the add.
    peer.Add(rpc, c.reply);
    // A refusal by the client gives client_refused; a bad status or an unreadable body gives
    // client_unavailable. The choice looks for "refusal" in the case's name, so renaming a case
    // can change the code expected of it.
    const std::string code = c.message == denied || c.name.find("refusal") != std::string::npos || c.name == "no result"
                                 ? "client_refused: "
                                 : "client_unavailable: ";
    EXPECT_EQ(Add(kMagnet)["error"], code + c.message) << c.name;
  }
  // No address: no request.
  peer.Reset();
  // Blanks alone count as no address, as an empty setting would.
  settings["url"] = "  \t ";
  EXPECT_EQ(Check(), (ordered_json{{"state", "setup_needed"}, {"message", "Adresse de Transmission non réglée."}}));
  EXPECT_EQ(Add(kMagnet)["error"], "client_refused: Adresse de Transmission non réglée.");
  // The address is still unset here, yet the message is about the magnet: the hash is looked for
  // before the address.
  EXPECT_EQ(Add("magnet:?dn=x")["error"], "client_refused: ce lien magnet n'a pas d'empreinte btih");
  EXPECT_TRUE(peer.Take().empty());
  // An address of the wrong scheme ends in the same message as a client that does not answer, and
  // again only its beginning is compared.
  settings["url"] = "ftp://127.0.0.1/";
  ordered_json down = Check();
  EXPECT_TRUE(down["message"].get<std::string>().starts_with("Transmission est injoignable : ")) << down.dump();
}

TEST_F(TransmissionTrials, FollowingATransfer) {
  const nlohmann::json done_files = {{{"path", "Mon Film/film.mkv"}, {"size", 990}}};
  // Only ratio, done and files vary between the cases; the remaining values follow from the
  // defaults of Torrent, such as size 1000 from sizeWhenDone.
  auto state = [](double ratio, bool done, nlohmann::json files) {
    return nlohmann::json{{"ref", kHex}, {"name", "Mon Film"}, {"size", 1000}, {"ratio", ratio}, {"peers", 0},
                          {"rate", 0},   {"missing", false},   {"done", done}, {"files", files}};
  };
  // want is told apart by its type, as in the qBittorrent test: a string is an error and an object
  // a result.
  struct Case {
    std::string name;
    nlohmann::json torrents;
    nlohmann::json want;  // the result, or the error text
  };
  // Full progress is not enough for done: status 1 or 2, or null metadata, holds it back, and the
  // files then stay empty. Null files on a finished torrent give done with an empty list. Error 3
  // refuses with the client's own text, while errors 1 and 2 leave the result as it would be
  // without them.
  const std::vector<Case> cases = {
      {"unknown", nlohmann::json::array(),
       {{"ref", kHex}, {"name", ""}, {"size", 0}, {"ratio", 0}, {"peers", 0}, {"rate", 0}, {"missing", true},
        {"done", false}, {"files", nlohmann::json::array()}}},
      {"complete", {Torrent({})}, state(1, true, done_files)},
      {"complete without files", {Torrent({{"files", nullptr}})}, state(1, true, nlohmann::json::array())},
      {"still sending", {Torrent({{"status", 2}})}, state(1, false, nlohmann::json::array())},
      {"queued", {Torrent({{"status", 1}})}, state(1, false, nlohmann::json::array())},
      {"no metadata yet", {Torrent({{"metadataPercentComplete", nullptr}})}, state(1, false, nlohmann::json::array())},
      {"halfway", {Torrent({{"percentDone", 0.5}, {"leftUntilDone", 500}, {"status", 4}})},
       state(0.5, false, nlohmann::json::array())},
      {"error 3", {Torrent({{"error", 3}, {"errorString", "No data found!"}})},
       "client_refused: Transmission signale une erreur sur ce torrent : No data found!"},
      {"error 2", {Torrent({{"error", 2}, {"errorString", "tracker"}})}, state(1, true, done_files)},
      {"error 1", {Torrent({{"error", 1}, {"errorString", "tracker"}})}, state(1, true, done_files)},
  };
  for (const Case& c : cases) {
    peer.Reset();
    Torrents(c.torrents);
    ordered_json r = Status(kHex);
    if (c.want.is_string()) {
      EXPECT_EQ(r["error"], c.want) << c.name << " " << r.dump();
    } else {
      EXPECT_EQ(testing::Plain(r["result"]), c.want) << c.name << " " << r.dump();
    }
  }
}

// A client program of Debian's started by the test on loopback with a profile of its own, and
// ended by its pid.
class Daemon {
 public:
  // Returns once the port accepts a connection or the wait is over, so the caller must ask up()
  // before using the client.
  Daemon(const std::string& program, std::vector<std::string> args, int port) : port_(port) {
    pid_ = fork();
    if (pid_ == 0) {
      // If the test process dies before the destructor runs, the kernel ends the client, so no
      // daemon is left behind.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      // The client's output would mix with that of the tests. If /dev/null cannot be opened it
      // still starts, with its output visible.
      const int null = ::open("/dev/null", O_RDWR);
      if (null >= 0) {
        dup2(null, 1);
        dup2(null, 2);
      }
      // The pointers lead into program and args, which stay alive until execv replaces the
      // process. execv needs the null at the end to know where the list stops.
      std::vector<char*> argv = {const_cast<char*>(program.c_str())};
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      // Reached only when execv fails. _exit skips the exit handlers and buffers inherited from
      // the test process, which must not run a second time in the child.
      _exit(127);
    }
    // Up to 500 tries with 20 ms between them, so about ten seconds of waiting before up_ stays
    // false.
    for (int i = 0; i < 500 && !up_; ++i) {
      int fd = quillmere::testing::Dial("127.0.0.1:" + std::to_string(port_));
      if (fd >= 0) {
        ::close(fd);
        up_ = true;
      } else {
        usleep(20000);
      }
    }
  }
  ~Daemon() {
    // After a failed fork pid_ is -1, and kill with -1 would signal every process the user may
    // signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Waiting reaps the child and holds the destructor until the client is gone. The tests
      // declare their TempDir before the Daemon, so the directory is removed only after nothing
      // writes to it.
      waitpid(pid_, nullptr, 0);
    }
  }
  // Two copies would signal and wait for the same pid, the second perhaps after the system had
  // given it to another process.
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  bool up() const { return up_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int port_;
  pid_t pid_ = -1;
  bool up_ = false;
};

// A magnet without trackers: with DHT, peer exchange and local discovery off it reaches
// nobody, and stays where it is.
const std::string kLonely = "magnet:?xt=urn:btih:" + kHex + "&dn=quillmere-test";

TEST(RealClients, Transmission) {
  const std::string program = "/usr/bin/transmission-daemon";
  if (access(program.c_str(), X_OK) != 0) GTEST_SKIP() << "transmission-daemon is not installed";
  quillmere::testing::TempDir dir;
  std::filesystem::create_directories(dir.Join("config"));
  std::filesystem::create_directories(dir.Join("downloads"));
  // One port is for the RPC and the other for peers, so neither clashes with a client already
  // running on the machine.
  const int port = quillmere::testing::FreePort(), peer_port = quillmere::testing::FreePort();
  // The stream is a temporary, closed at the end of the statement, so the settings are complete on
  // disk before the daemon reads them.
  std::ofstream(dir.Join("config/settings.json"))
      << nlohmann::json{{"dht-enabled", false},          {"lpd-enabled", false},
                        {"pex-enabled", false},          {"utp-enabled", false},
                        {"port-forwarding-enabled", false}, {"bind-address-ipv4", "127.0.0.1"},
                        {"bind-address-ipv6", "::1"},    {"rpc-bind-address", "127.0.0.1"},
                        {"rpc-whitelist-enabled", false}, {"rpc-host-whitelist-enabled", false},
                        {"peer-port", peer_port},        {"peer-port-random-on-start", false}}
             .dump();
  // -f keeps the daemon in the foreground. Without it the program would detach, and the pid held
  // by Daemon would no longer be the one to end. The RPC port is passed both here and to the
  // constructor, which polls it.
  Daemon d(program,
           {"-f", "-g", dir.Join("config"), "-p", std::to_string(port), "-t", "-u", "quillmere", "-v", "s3cret", "-w",
            dir.Join("downloads"), "-O", "-Y", "-M", "-P", std::to_string(peer_port)},
           port);
  ASSERT_TRUE(d.up()) << "transmission-daemon did not start";
  Trials trials("client-transmission");
  // Only the password varies between the runs, so the same daemon can be asked with a right one
  // and a wrong one.
  auto run = [&](const std::string& event, std::map<std::string, std::string> inputs, const std::string& password) {
    studio::TrialRequest req;
    req.event = event;
    req.inputs = std::move(inputs);
    req.settings = {{"url", d.URL()}, {"username", "quillmere"}, {"password", password}, {"local_folder", "/x"}};
    return trials.Run(req);
  };
  EXPECT_EQ(run("check", {}, "s3cret")["result"], (ordered_json{{"state", "ok"}, {"message", ""}}));
  EXPECT_EQ(run("check", {}, "wrong")["result"],
            (ordered_json{{"state", "setup_needed"},
                          {"message", "Transmission refuse cet identifiant ou ce mot de passe, ou cette adresse."}}));
  ordered_json added = run("transfer_add", {{"magnet", kLonely}}, "s3cret");
  ASSERT_TRUE(added.contains("result")) << added.dump();
  EXPECT_EQ(added["result"]["ref"], kHex);
  ordered_json status = run("transfer_status", {{"ref", kHex}}, "s3cret");
  ASSERT_TRUE(status.contains("result")) << status.dump();
  EXPECT_EQ(status["result"]["ref"], kHex);
  // The daemon knows the torrent, so it is not missing, but with nobody to send its metadata it
  // cannot be done.
  EXPECT_EQ(status["result"]["missing"], false);
  EXPECT_EQ(status["result"]["done"], false);
}

// The PBKDF2 form of a WebUI password in qBittorrent's configuration, made by Python.
std::string QBittorrentPassword(const std::string& password) {
  // The result is salt and key in base64 with a colon between them: 16 random bytes, and PBKDF2
  // with SHA-512 over 100000 rounds. The password is put bare on the shell's command line, so it
  // has to be one plain word without blanks, quotes or other shell characters.
  const std::string script =
      "python3 -c 'import base64,hashlib,os,sys; s=os.urandom(16); "
      "k=hashlib.pbkdf2_hmac(\"sha512\", sys.argv[1].encode(), s, 100000); "
      "print(base64.b64encode(s).decode()+\":\"+base64.b64encode(k).decode())' " +
      password;
  FILE* f = popen(script.c_str(), "r");
  // An empty string means failure. A machine without python3 ends the same way, since the command
  // then prints nothing to the pipe, and the caller asserts that the result is not empty.
  if (f == nullptr) return "";
  char buf[512];
  std::string out;
  while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  pclose(f);
  // print ends its line with a newline, which would break the quoted value in the configuration.
  return std::string(strings::TrimSpace(out));
}

TEST(RealClients, QBittorrent) {
  const std::string program = "/usr/bin/qbittorrent-nox";
  if (access(program.c_str(), X_OK) != 0) GTEST_SKIP() << "qbittorrent-nox is not installed";
  quillmere::testing::TempDir dir;
  const int port = quillmere::testing::FreePort(), peer_port = quillmere::testing::FreePort();
  // The folder in which qBittorrent looks for its configuration under the directory given by
  // --profile.
  const std::string conf = dir.Join("profile/qBittorrent/config");
  std::filesystem::create_directories(conf);
  std::filesystem::create_directories(dir.Join("downloads"));
  const std::string hash = QBittorrentPassword("s3cret-pw");
  ASSERT_FALSE(hash.empty());
  // LocalHostAuth is on because the tests connect from loopback, where the client could otherwise
  // let them in without a password and the wrong one would pass. CSRFProtection is on so that the
  // Referer sent by the graph is put to the test. The file is closed at the end of the statement,
  // before the client starts.
  std::ofstream(conf + "/qBittorrent.conf") << "[LegalNotice]\nAccepted=true\n\n"
                                               "[BitTorrent]\nSession\\DHTEnabled=false\nSession\\PeXEnabled=false\n"
                                               "Session\\LSDEnabled=false\nSession\\Port="
                                            << peer_port << "\nSession\\Interface=lo\nSession\\InterfaceName=lo\n"
                                            << "Session\\DefaultSavePath=" << dir.Join("downloads") << "\n\n"
                                            << "[Preferences]\nConnection\\UPnP=false\nWebUI\\Address=127.0.0.1\n"
                                            << "WebUI\\Port=" << port << "\nWebUI\\UPnP=false\n"
                                            << "WebUI\\Username=quillmere\nWebUI\\Password_PBKDF2=\"@ByteArray(" << hash
                                            << ")\"\nWebUI\\LocalHostAuth=true\nWebUI\\CSRFProtection=true\n";
  Daemon d(program, {"--profile=" + dir.Join("profile"), "--webui-port=" + std::to_string(port)}, port);
  ASSERT_TRUE(d.up()) << "qbittorrent-nox did not start";
  Trials trials("client-qbittorrent");
  auto run = [&](const std::string& event, std::map<std::string, std::string> inputs, const std::string& password) {
    studio::TrialRequest req;
    req.event = event;
    req.inputs = std::move(inputs);
    // The slash at the end checks against the real client that the address is trimmed before paths
    // are added to it.
    req.settings = {{"url", d.URL() + "/"}, {"username", "quillmere"}, {"password", password}, {"local_folder", "/x"}};
    return trials.Run(req);
  };
  EXPECT_EQ(run("check", {}, "wrong")["result"],
            (ordered_json{{"state", "setup_needed"}, {"message", "qBittorrent refuse cet identifiant ou ce mot de passe."}}));
  EXPECT_EQ(run("check", {}, "s3cret-pw")["result"], (ordered_json{{"state", "ok"}, {"message", ""}}));
  // Each trial is a new engine without a cookie: the add signs in after qBittorrent's 403,
  // which also shows that it takes the Referer the graph sends.
  ordered_json added = run("transfer_add", {{"magnet", kLonely}}, "s3cret-pw");
  ASSERT_TRUE(added.contains("result")) << added.dump();
  EXPECT_EQ(added["result"]["ref"], kHex);
  ordered_json status;
  // Up to 50 tries with 100 ms between them, so about five seconds and the time of the trials. An
  // error ends the loop at once and is reported by the assertion below; an answer without missing
  // counts as missing and is tried again.
  for (int i = 0; i < 50; i++) {  // the torrent list shows it once qBittorrent has taken it
    status = run("transfer_status", {{"ref", kHex}}, "s3cret-pw");
    if (!status.contains("result") || status["result"].value("missing", true) == false) break;
    usleep(100000);
  }
  ASSERT_TRUE(status.contains("result")) << status.dump();
  EXPECT_EQ(status["result"]["ref"], kHex);
  EXPECT_EQ(status["result"]["missing"], false) << status.dump();
  EXPECT_EQ(status["result"]["done"], false);
}

}  // namespace
}  // namespace quillmere::blueprint::examples
