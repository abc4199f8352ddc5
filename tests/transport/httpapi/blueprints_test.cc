// The blueprint studio's routes over HTTP: catalogues, drafts and images, against callers of
// every kind.
#include <gtest/gtest.h>

#include <mutex>

#include "accounts_fixture.h"
#include "blueprint/build/build.h"
#include "testing/fake_hosts.h"
#include "testing/test_server.h"
#include "base/random.h"
#include "blueprint/examples/examples.h"
#include "blueprint/studio/studio.h"
#include "modules/service.h"
#include "modules/sqlstore/sqlstore.h"

namespace quillmere::httpapi {
namespace {

// The length 8 is passed explicitly so the string holds exactly the PNG signature; 40 filler bytes
// follow, 48 in all. Nothing after the signature is a real image, so uploads made with it succeed
// as long as the server judges the leading bytes and does not decode the picture.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40, 'p');
const std::string kJPEG = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(40, 'j');
// A genuine GIF signature, used to show that a well-known image format outside the accepted ones
// is refused even under a .png name.
const std::string kGIF = "GIF89a" + std::string(40, 'g');
constexpr std::string_view kDrafts = "/api/v1/admin/blueprints/drafts";

// Starts a server with a module service and a blueprint studio for each test, both built inside
// the options callback so that they exist before the server serves. Tests talk to it over HTTP, as
// JSON or through Send when the exact bytes or content type matter. Drafts live in the test's
// temporary directory, so a test begins with none and has to save a draft before it uploads images
// or runs trials.
class BlueprintsTest : public AccountsFixture {
 protected:
  void SetUp() override {
    Start([this](Options& o) {
      // The sealing key is filled with random bytes before the box is made from it, so each test
      // seals with a key of its own.
      std::vector<uint8_t> key(32);
      ASSERT_TRUE(RandomBytes(key));
      // The go hook runs the work on the calling thread instead of starting another, so background
      // work has finished by the time the call that asked for it returns and tests need not wait.
      mods_ = modules::NewService({.store = modules::sqlstore::New(*db_),
                                   .sealer = secretbox::Box::New(key).value(),
                                   .modules = {},
                                   .go = [](const Context& c, std::string,
                                            std::function<void(const Context&)> work) { work(c); }});
      ASSERT_TRUE(mods_->Start(ctx_));
      o.modules = mods_;
      // Trials reach the declared hosts through the client a test chooses, else as the
      // server does.
      blueprint::studio::Studio::Options so;
      // The lambda captures the fixture and looks at declared_ each time a client is made, not
      // once at start-up. That is why a test can set declared_ after SetUp has run. An empty
      // declared_ tests false and gives the ordinary outbound client.
      so.declared_client = [this](outbound::Options o) {
        return declared_ ? declared_(std::move(o)) : outbound::New(std::move(o));
      };
      studio_ = std::make_shared<blueprint::studio::Studio>(tmp_.Join("blueprints"), std::move(so));
      o.studio = studio_;
    });
  }
  // A body sent as it is, with its content type.
  testing::HttpResponse Send(std::string_view method, const std::string& target, const Caller& c, std::string body,
                             std::string type) {
    // The caller's own Content-Type is dropped before the requested one is added; otherwise the
    // request would carry two and the content-type cases would prove nothing. The other headers,
    // which identify the caller, are kept, and Origin names the server's own address.
    std::vector<std::string> headers;
    for (std::string& h : c.Headers()) {
      if (!h.starts_with("Content-Type:")) headers.push_back(std::move(h));
    }
    headers.push_back("Origin: http://" + server_->addr());
    headers.push_back("Content-Type: " + type);
    return server_->Do(method, target, headers, body);
  }
  // Uploads as the owner. The default type is the one the route accepts, so a test passes another
  // type just to see it refused.
  testing::HttpResponse Image(const std::string& draft, const std::string& name, std::string bytes,
                              std::string type = "application/octet-stream") {
    return Send("PUT", std::string(kDrafts) + "/" + draft + "/assets/" + name, owner_, std::move(bytes), type);
  }

  std::shared_ptr<modules::Service> mods_;
  std::shared_ptr<blueprint::studio::Studio> studio_;
  // Left empty unless a test replaces it. It has to be set before the trial request, since the
  // studio consults it when it makes a client.
  blueprint::studio::ClientMaker declared_;
};

// No draft is ever saved here, so x.demo does not exist. A 403 on its routes therefore shows that
// rights are decided before the draft is looked up; the other order would give 404.
TEST_F(BlueprintsTest, OnlyAdministrators) {
  Caller adult = Invite("adult", "alice@example.org");
  Caller quick = QuickUnlockedOwner();
  const nlohmann::json draft = {{"manifest", {{"name", "Démo"}}}, {"graph", {{"format", 2}}}};
  struct Row {
    std::string method, target;
    nlohmann::json body;
  };
  // The rows that write or check carry well-formed bodies, so a refusal cannot be blamed on the
  // body.
  const std::vector<Row> rows = {
      {"GET", "/api/v1/admin/blueprints/cards", nullptr},
      {"GET", std::string(kDrafts), nullptr},
      {"GET", std::string(kDrafts) + "/x.demo", nullptr},
      {"PUT", std::string(kDrafts) + "/x.demo", draft},
      {"DELETE", std::string(kDrafts) + "/x.demo", nullptr},
      {"GET", std::string(kDrafts) + "/x.demo/assets", nullptr},
      {"GET", std::string(kDrafts) + "/x.demo/assets/logo.png", nullptr},
      {"DELETE", std::string(kDrafts) + "/x.demo/assets/logo.png", nullptr},
      {"POST", "/api/v1/admin/blueprints/check", draft},
      {"GET", "/api/v1/admin/blueprints/examples", nullptr},
      {"POST", std::string(kDrafts) + "/x.demo/start", {{"example", "routes-telechargements"}, {"name", ""}}},
      {"GET", std::string(kDrafts) + "/x.demo/package", nullptr},
      {"POST", std::string(kDrafts) + "/x.demo/stage", nullptr},
      {"POST", std::string(kDrafts) + "/x.demo/review", nullptr},
  };
  for (const Row& row : rows) {
    // Both callers are signed in but lack the right: an invited adult, and the owner in a
    // quick-unlocked session. Being the owner is not enough by itself.
    for (const Caller& c : {adult, quick}) {
      testing::HttpResponse r = Do(row.method, row.target, c, row.body);
      EXPECT_EQ(r.status, 403) << row.method << " " << row.target;
      EXPECT_EQ(JSON(r)["title"], "not allowed");
    }
    // A caller with no session gets 401, which keeps "who are you" apart from the 403 for "you may
    // not".
    EXPECT_EQ(Do(row.method, row.target, Caller{}, row.body).status, 401) << row.target;
  }
  // The image upload stands outside the table because its body is raw bytes, which Do, taking
  // JSON, cannot send.
  EXPECT_EQ(Send("PUT", std::string(kDrafts) + "/x.demo/assets/logo.png", quick, kPNG, "application/octet-stream").status,
            403);
}

TEST_F(BlueprintsTest, CardsAndDrafts) {
  testing::HttpResponse cards = Do("GET", "/api/v1/admin/blueprints/cards", owner_);
  ASSERT_EQ(cards.status, 200);
  nlohmann::json cat = JSON(cards);
  EXPECT_EQ(cat["format"], 2);
  // The widget count is exact, so adding or removing a widget means changing this number; the card
  // count is a lower bound and lets the catalogue grow.
  EXPECT_EQ(cat["widgets"].size(), 15u);
  EXPECT_GT(cat["cards"].size(), 100u);
  EXPECT_EQ(Do("HEAD", "/api/v1/admin/blueprints/cards", owner_).status, 200);

  // A manifest holding just a name is enough to save: a draft may be unfinished, and completeness
  // matters later, at check and packaging.
  const nlohmann::json draft = {{"manifest", {{"name", "Démo"}}}, {"graph", {{"format", 2}, {"nodes", nlohmann::json::array()}}}};
  testing::HttpResponse put = Do("PUT", std::string(kDrafts) + "/x.demo", owner_, draft);
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(JSON(put)["id"], "x.demo");
  EXPECT_EQ(JSON(put)["graph"], draft["graph"]);
  EXPECT_TRUE(JSON(put).contains("updated_at"));
  ASSERT_EQ(Do("PUT", std::string(kDrafts) + "/x.other", owner_, draft).status, 200);
  ASSERT_EQ(Do("PUT", std::string(kDrafts) + "/x.demo", owner_, draft).status, 200);  // saved again: first
  nlohmann::json list = JSON(Do("GET", std::string(kDrafts), owner_));
  // Three saves give two drafts, because the second save of x.demo replaces the first. It also
  // moves x.demo ahead of x.other, which was saved in between, so the list runs from the latest
  // save.
  ASSERT_EQ(list["drafts"].size(), 2u) << list;
  EXPECT_EQ(list["drafts"][0]["id"], "x.demo");
  EXPECT_EQ(list["drafts"][0]["name"], "Démo");
  EXPECT_EQ(list["can_install"], false);  // no module store here
  EXPECT_EQ(JSON(Do("GET", std::string(kDrafts) + "/x.demo", owner_))["manifest"], draft["manifest"]);

  struct Case {
    std::string name, target, body;
    int status;
    std::string code, text;  // text: the title, or the detail of a 400
  };
  const std::string d = std::string(kDrafts);
  // The oversized text alone has 2,100,000 characters against a limit of 2,097,152 bytes. The
  // deeply nested body is larger still, yet must get 400 and not 413: the depth refusal at 512
  // levels has to come before the size refusal.
  const std::vector<Case> cases{
      {"an id without x.", d + "/demo", draft.dump(), 422, "blueprint_invalid",
       "a module made here has an id starting with x., in lower case"},
      {"a manifest that is not JSON", d + "/x.demo", R"({"graph": {}})", 422, "blueprint_invalid",
       "the manifest and the graph are JSON"},
      {"a second value", d + "/x.demo", draft.dump() + " {}", 400, "bad_request", "a single JSON object is expected"},
      {"another key", d + "/x.demo", R"({"manifest": {}, "graph": {}, "extra": 1})", 400, "bad_request",
       R"(invalid JSON body: json: unknown field "extra")"},
      {"a draft over 2 MiB", d + "/x.demo",
       R"({"manifest": {}, "graph": ")" + std::string(2100000, 'a') + "\"}", 413, "too_large",
       "a draft of 2097152 bytes at most"},
      {"nested 3,000,000 deep", d + "/x.demo",
       R"({"manifest": {}, "graph": )" + std::string(3000000, '['), 400,
       "bad_request", "invalid JSON body: nested deeper than 512 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Send is used because several of these bodies are not one valid JSON value and have to reach
    // the server unchanged.
    testing::HttpResponse r = Send("PUT", c.target, owner_, c.body, "application/json");
    EXPECT_EQ(r.status, c.status) << r.body;
    nlohmann::json j = JSON(r);
    EXPECT_EQ(j.value("code", ""), c.code);
    // A 400 explains itself in the detail, while the other statuses here carry the specific text
    // in the title, so the field compared depends on the status.
    EXPECT_EQ(c.status == 400 ? j.value("detail", "") : j.value("title", ""), c.text);
  }
  // The server keeps serving after the deep body.
  EXPECT_EQ(Do("GET", std::string(kDrafts), owner_).status, 200);

  // Counting starts at 2 because x.demo and x.other already exist. With a limit of 5, for example,
  // the loop would add x.n2, x.n3 and x.n4 and stop exactly at the limit. It also depends on the
  // refused cases above having saved nothing, since a stray draft would make the last save fail.
  for (int i = 2; i < blueprint::studio::kMaxDrafts; i++)
    ASSERT_EQ(Do("PUT", d + "/x.n" + std::to_string(i), owner_, draft).status, 200);
  // One draft past the limit conflicts with the present state, hence 409; the request itself is
  // well formed.
  testing::HttpResponse many = Do("PUT", d + "/x.one_more", owner_, draft);
  EXPECT_EQ(many.status, 409);
  EXPECT_EQ(Code(many), "too_many");

  EXPECT_EQ(Do("DELETE", d + "/x.demo", owner_).status, 204);
  testing::HttpResponse gone = Do("DELETE", d + "/x.demo", owner_);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(JSON(gone)["title"], "no such draft");
  // Reading under an id that could not be saved gives the same "no such draft" as a missing one,
  // whereas a PUT to a bad id is told what is wrong with it.
  EXPECT_EQ(JSON(Do("GET", d + "/Bad", owner_))["title"], "no such draft");
}

TEST_F(BlueprintsTest, Images) {
  const nlohmann::json draft = {{"manifest", nlohmann::json::object()}, {"graph", {{"format", 2}}}};
  // The draft comes first because images belong to one: the upload to x.none further down gets
  // 404.
  ASSERT_EQ(Do("PUT", std::string(kDrafts) + "/x.demo", owner_, draft).status, 200);
  EXPECT_EQ(Image("x.demo", "logo.png", kPNG).status, 204);
  testing::HttpResponse got = Do("GET", std::string(kDrafts) + "/x.demo/assets/logo.png", owner_);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body, kPNG);
  // The bytes went up as application/octet-stream and come back as image/png, so the server sets
  // the type itself. With nosniff a browser keeps to that type, and no-cache lets it store the
  // image but makes it ask again before reuse, so a replaced image shows up.
  EXPECT_EQ(got.header.Get("Content-Type"), "image/png");
  EXPECT_EQ(got.header.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(got.header.Get("Cache-Control"), "private, no-cache");

  // JPEG bytes under a .png name are accepted: the contents have to be an allowed format, but need
  // not match the extension.
  EXPECT_EQ(Image("x.demo", "photo.png", kJPEG).status, 204);
  struct Case {
    std::string name, image, bytes, type;
    int status;
    std::string code;
  };
  // Each case breaks a single rule. The 600 KiB body still begins with a valid PNG signature, so
  // size is the one reason to refuse it, and the charset case shows that even a parameter after
  // the right type is refused.
  const std::vector<Case> cases{
      {"a GIF", "anim.png", kGIF, "application/octet-stream", 422, "blueprint_invalid"},
      {"600 KiB", "big.png", kPNG + std::string(600 * 1024, 'x'), "application/octet-stream", 413, "too_large"},
      {"image/png", "x.png", kPNG, "image/png", 400, "bad_request"},
      {"a parameter", "x.png", kPNG, "application/octet-stream; charset=binary", 400, "bad_request"},
      {"a bad name", "X.png", kPNG, "application/octet-stream", 422, "blueprint_invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::HttpResponse r = Image("x.demo", c.image, c.bytes, c.type);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(Code(r), c.code);
  }
  EXPECT_EQ(JSON(Image("x.demo", "x.png", kPNG, "image/png"))["detail"], "Content-Type: application/octet-stream expected");
  testing::HttpResponse no_draft = Image("x.none", "logo.png", kPNG);
  EXPECT_EQ(no_draft.status, 404);
  EXPECT_EQ(JSON(no_draft)["title"], "no such draft");

  // logo.png and photo.png already count as two, so numbering from 2 fills the draft exactly to
  // its limit. A refused upload above that had left an image behind would make this loop fail.
  for (int i = 2; i < blueprint::studio::kMaxImages; i++) ASSERT_EQ(Image("x.demo", "i" + std::to_string(i) + ".png", kPNG).status, 204);
  EXPECT_EQ(Code(Image("x.demo", "more.png", kPNG)), "too_many");
  // At the limit a new name is refused but an existing one can still be overwritten, because
  // replacing i5.png does not raise the count.
  EXPECT_EQ(Image("x.demo", "i5.png", kJPEG).status, 204);

  nlohmann::json list = JSON(Do("GET", std::string(kDrafts) + "/x.demo/assets", owner_));
  // The literal 32 pins the limit itself, which the loop above takes from kMaxImages; changing the
  // constant means changing this too.
  ASSERT_EQ(list["assets"].size(), 32u);
  // The list is ordered by name as text, not by number or upload time: "i10.png" sorts before
  // "i2.png" because '1' comes before '2', and both come before "logo.png".
  EXPECT_EQ(list["assets"][0]["url"], "/api/v1/admin/blueprints/drafts/x.demo/assets/i10.png");
  EXPECT_EQ(list["assets"][0]["size"], kPNG.size());

  EXPECT_EQ(Do("DELETE", std::string(kDrafts) + "/x.demo/assets/i5.png", owner_).status, 204);
  testing::HttpResponse none = Do("GET", std::string(kDrafts) + "/x.demo/assets/i5.png", owner_);
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(JSON(none)["title"], "no such image");
  EXPECT_EQ(JSON(Do("DELETE", std::string(kDrafts) + "/x.demo/assets/i5.png", owner_))["title"], "no such image");

  // Deleting the draft takes its images.
  EXPECT_EQ(Do("DELETE", std::string(kDrafts) + "/x.demo", owner_).status, 204);
  // The image is asked for by its old address after the draft has gone, to show that no file stays
  // reachable without its draft.
  EXPECT_EQ(Do("GET", std::string(kDrafts) + "/x.demo/assets/logo.png", owner_).status, 404);
  EXPECT_EQ(JSON(Do("GET", std::string(kDrafts) + "/x.demo/assets", owner_))["assets"].size(), 0u);
}

// Builds a manifest complete enough to run a trial. With configured set it also declares a text
// setting "url" and a network capability that refers to that setting by key; the two names must
// agree, and the http.request card in Trials uses the same key.
nlohmann::json Manifest(bool configured) {
  nlohmann::json m = {{"protocol", 1},  {"id", "x.demo"},         {"version", "1.0"},           {"name", "Demo"},
                      {"description", ""}, {"category", "metadata"}, {"support", "experimental"}, {"requires", nlohmann::json::array()},
                      {"engine", {{"id", "engine.blueprint"}, {"format", 1}}},
                      {"capabilities", nlohmann::json::object()}, {"settings", nlohmann::json::array()},
                      {"surfaces", nlohmann::json::array()}};
  if (configured) {
    // The extra pair of braces makes this an array holding one object; without it the setting
    // would become the object itself.
    m["settings"] = {{{"key", "url"}, {"label", "Adresse"}, {"type", "text"}, {"required", true}}};
    m["capabilities"]["network_configured"] = {{"setting", "url"}, {"why", "votre serveur"}};
  }
  return m;
}

// The TMDB starter's module check tried over HTTP against a fake TMDB: the key goes as the
// api_key parameter to the API host and shows nowhere in the answer.
TEST_F(BlueprintsTest, TMDBStarterCheckTrial) {
  if (!testing::FakeHosts::Available()) GTEST_SKIP() << "nginx or openssl is not installed";
  testing::FakeHosts tmdb(tmp_.Join(""), {std::string(blueprint::examples::kTMDBAPIHost)},
                          [](const testing::SeenRequest& r) {
                            // The fake accepts a key by its first four characters. The first key
                            // starts with 0123 and gets 200; the second starts with fedc and gets
                            // 401, so one fake serves both halves of the test.
                            if (r.target.find("api_key=0123") == std::string::npos) return testing::Reply{.status = 401};
                            return testing::Reply{.status = 200, .headers = {}, .body = "{}"};
                          });
  ASSERT_TRUE(tmdb.up());
  declared_ = tmdb.Maker();
  testing::HttpResponse started =
      Do("POST", std::string(kDrafts) + "/x.tmdb/start", owner_, {{"example", "fiches-tmdb"}, {"name", ""}});
  ASSERT_EQ(started.status, 201) << started.body;
  nlohmann::json draft = JSON(started);
  const std::string key = "0123456789abcdef0123456789abcdef";
  // A trial runs the manifest and graph sent in the request, here those returned by start,
  // together with the id of a saved draft.
  nlohmann::json body = {{"draft", "x.tmdb"},
                         {"manifest", draft["manifest"]},
                         {"graph", draft["graph"]},
                         {"event", "check"},
                         {"settings", {{"api_key", key}}}};
  testing::HttpResponse r = Do("POST", "/api/v1/admin/blueprints/trial", owner_, body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(JSON(r)["result"]["state"], "ok") << r.body;
  // The whole answer is searched, not just the result, because it also lists the requests made and
  // the steps run, where a key sent in a query could show up.
  EXPECT_EQ(r.body.find(key), std::string::npos) << r.body;
  ASSERT_EQ(tmdb.Requests().size(), 1u);
  EXPECT_EQ(tmdb.Requests()[0].target, "/3/configuration?api_key=" + key);

  body["settings"]["api_key"] = "fedcba9876543210fedcba9876543210";
  r = Do("POST", "/api/v1/admin/blueprints/trial", owner_, body);
  // A refused key is still HTTP 200: the trial itself worked, and the module's failure is told in
  // the result's state and message.
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(JSON(r)["result"], (nlohmann::json{{"state", "error"}, {"message", "Clé API refusée par TMDB"}})) << r.body;
  EXPECT_EQ(r.body.find("fedcba9876543210"), std::string::npos) << r.body;
}

// The OpenSubtitles starter's module check tried over HTTP against a fake of its API hosts:
// without a key, without an account, with an account OpenSubtitles accepts or refuses; the
// password shows nowhere in the answer.
TEST_F(BlueprintsTest, OpenSubtitlesStarterCheckTrial) {
  if (!testing::FakeHosts::Available()) GTEST_SKIP() << "nginx or openssl is not installed";
  // Guards login_status, which the test changes between cases while the fake's handler reads it.
  // Both are declared before the fake, so they outlive it.
  std::mutex mu;
  int login_status = 200;
  testing::FakeHosts os(tmp_.Join(""),
                        {std::string(blueprint::examples::kOpenSubtitlesAPIHost),
                         std::string(blueprint::examples::kOpenSubtitlesVIPHost)},
                        [&](const testing::SeenRequest& r) {
                          std::lock_guard lock(mu);
                          if (r.target == "/api/v1/login")
                            return testing::Reply{.status = login_status, .body = R"({"token": "T0K", "base_url": "api.opensubtitles.com"})"};
                          return testing::Reply{.status = 200, .body = R"({"data": {"remaining_downloads": 20}})"};
                        });
  ASSERT_TRUE(os.up());
  declared_ = os.Maker();
  testing::HttpResponse started = Do("POST", std::string(kDrafts) + "/x.os/start", owner_,
                                     {{"example", "sous-titres-opensubtitles"}, {"name", ""}});
  ASSERT_EQ(started.status, 201) << started.body;
  nlohmann::json draft = JSON(started);
  nlohmann::json body = {{"draft", "x.os"}, {"manifest", draft["manifest"]}, {"graph", draft["graph"]}, {"event", "check"}};
  // login_status is what the fake answers to the login, and requests is how many new requests the
  // case may cause, not a running total.
  struct Case {
    std::string name;
    nlohmann::json settings;
    int login_status;
    nlohmann::json result;
    size_t requests;
  };
  const nlohmann::json ok = {{"state", "ok"}, {"message", ""}};
  // The username has spaces around it on purpose: the login body checked below must hold "marie",
  // without them.
  const nlohmann::json account = {{"api_key", "clef"}, {"username", " marie "}, {"password", "p4ssw0rd-xyz"}};
  // The request counts show where each check stops. Without a key or an account nothing is sent;
  // an accepted account takes two requests, the login and then the user lookup; a refused login
  // takes one, with no lookup after it. The refused case reuses the accepted account right after
  // it, so a token kept from the earlier trial would break it.
  const std::vector<Case> cases = {
      {"no key", nlohmann::json::object(), 200,
       {{"state", "setup_needed"}, {"message", "Renseignez la clé d'application OpenSubtitles dans les réglages du module."}},
       0},
      {"no account", {{"api_key", "clef"}}, 200, ok, 0},
      {"account", account, 200, ok, 2},
      {"refused", account, 401,
       {{"state", "setup_needed"}, {"message", "OpenSubtitles refuse cet identifiant ou ce mot de passe."}}, 1},
  };
  // The fake keeps its requests across cases, so this marks where the current case begins. After
  // "account" it is 2; "refused" then sees 3 in all, and 3 - 2 = 1 is its own.
  size_t before = 0;
  for (const Case& c : cases) {
    {
      std::lock_guard lock(mu);
      login_status = c.login_status;
    }
    body["settings"] = c.settings;
    testing::HttpResponse r = Do("POST", "/api/v1/admin/blueprints/trial", owner_, body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(JSON(r)["result"], c.result) << c.name << " " << r.body;
    EXPECT_EQ(r.body.find("p4ssw0rd-xyz"), std::string::npos) << r.body;
    std::vector<testing::SeenRequest> seen = os.Requests();
    // This must be a fatal assertion, because the lines below index seen[before] and seen[before +
    // 1].
    ASSERT_EQ(seen.size() - before, c.requests) << c.name;
    if (c.name == "account") {
      const testing::SeenRequest& login = seen[before];
      EXPECT_EQ(login.method + " " + login.target, "POST /api/v1/login");
      EXPECT_EQ(login.header.Get("Host"), blueprint::examples::kOpenSubtitlesAPIHost);
      EXPECT_EQ(login.header.Get("Api-Key"), "clef");
      EXPECT_EQ(login.header.Get("X-User-Agent"), "Quillmere v1.0.0");
      EXPECT_FALSE(login.header.Has("Authorization"));
      EXPECT_EQ(nlohmann::json::parse(login.body),
                (nlohmann::json{{"password", "p4ssw0rd-xyz"}, {"username", "marie"}}));
      const testing::SeenRequest& user = seen[before + 1];
      EXPECT_EQ(user.method + " " + user.target, "GET /api/v1/infos/user");
      // The token from the login reply has to reach the next request, while the login itself goes
      // without an Authorization header.
      EXPECT_EQ(user.header.Get("Authorization"), "Bearer T0K");
    }
    before = seen.size();
  }
}

// Trials over HTTP: a check reaching a local server through the configured address, the
// requests a trial refuses, and what the answer shows and hides.
TEST_F(BlueprintsTest, Trials) {
  // The peer echoes the target it received, so the trial's message shows exactly what went over
  // the wire.
  testing::TestServer peer([](const testing::SeenRequest& r) {
    return testing::Reply{.status = 200, .headers = {}, .body = "pong " + r.target};
  });
  const nlohmann::json draft = {{"manifest", nlohmann::json::object()}, {"graph", {{"format", 2}}}};
  ASSERT_EQ(Do("PUT", std::string(kDrafts) + "/x.demo", owner_, draft).status, 200);

  blueprint::build::B b;
  b.N("c", "event.check");
  // The {name} in the path is filled from the input "a b" and escaped as one piece, giving
  // /p/a%20b, while the ?q=1 written in the card stays a query. The message of the return card is
  // then wired to this card's body output.
  b.N("x", "http.request", {{"method", "GET"}, {"setting", "url"}, {"path", "/p/{name}?q=1"}}, {{"name", "a b"}});
  b.N("r", "return.check", {{"state", "ok"}}, {{"message", "←x.body"}});
  b.Then({"c", "x", "r"});
  nlohmann::json body = {{"draft", "x.demo"},
                         {"manifest", Manifest(true)},
                         {"graph", nlohmann::json::parse(b.JSON())},
                         {"event", "check"},
                         {"settings", {{"url", "http://127.0.0.1:" + std::to_string(peer.port())}}}};
  testing::HttpResponse r = Do("POST", "/api/v1/admin/blueprints/trial", owner_, body);
  ASSERT_EQ(r.status, 200) << r.body;
  nlohmann::json res = JSON(r);
  EXPECT_EQ(res["result"]["state"], "ok") << res.dump();
  EXPECT_EQ(res["result"]["message"], "pong /p/a%20b?q=1");
  ASSERT_EQ(res["requests"].size(), 1u);
  // The request list shows the path unescaped and without its query, unlike the target the peer
  // saw. Leaving the query out is what keeps keys sent there from showing.
  EXPECT_EQ(res["requests"][0], nlohmann::json::parse(R"({"method":"GET","host":"127.0.0.1:)" +
                                                       std::to_string(peer.port()) + R"(","path":"/p/a b","status":200})"));
  // The step is found by its node id, so the test does not depend on step order. If it is missing,
  // the value stays null and the comparison below fails plainly.
  nlohmann::json request_step;
  for (const nlohmann::json& step : res["steps"])
    if (step["node"] == "x") request_step = step;
  EXPECT_EQ(request_step["outputs"]["status"], 200) << res["steps"].dump();

  // Refused: a public card to a host the graph does not declare, with its query hidden.
  blueprint::build::B pub;
  pub.N("c", "event.check");
  pub.N("x", "http.public", {{"method", "GET"}}, {{"url", "https://example.org/p?api_key=s3cret"}});
  pub.N("r", "return.check", {{"state", "ok"}});
  pub.Then({"c", "x", "r"});
  body["manifest"] = Manifest(false);
  body["graph"] = nlohmann::json::parse(pub.JSON());
  // The manifest is now the one that declares no settings, so the earlier url value is removed
  // along with it.
  body.erase("settings");
  testing::HttpResponse refused = Do("POST", "/api/v1/admin/blueprints/trial", owner_, body);
  ASSERT_EQ(refused.status, 200) << refused.body;
  EXPECT_EQ(refused.body.find("s3cret"), std::string::npos) << refused.body;
  nlohmann::json rr = JSON(refused);
  // The refusal is again HTTP 200, with the cause in the message. The request is still listed,
  // carrying an error in place of a status.
  EXPECT_EQ(rr["result"]["message"], "unavailable: x (http.public): the request failed: host_refused");
  EXPECT_EQ(rr["requests"][0],
            nlohmann::json::parse(R"({"method":"GET","host":"example.org","path":"/p","error":"host_refused"})"));

  // An unknown event, an unknown draft, a graph that does not check.
  body["event"] = "nothing";
  EXPECT_EQ(Code(Do("POST", "/api/v1/admin/blueprints/trial", owner_, body)), "blueprint_invalid");
  // Each wrong field is put back before the next one is broken, so that each refusal has one
  // cause.
  body["event"] = "check";
  body["draft"] = "x.none";
  testing::HttpResponse none = Do("POST", "/api/v1/admin/blueprints/trial", owner_, body);
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(JSON(none)["title"], "no such draft");
  body["draft"] = "x.demo";
  body["graph"] = {{"format", 2}, {"nodes", {{{"id", "c"}, {"card", "event.nothing"}}}}};
  nlohmann::json broken = JSON(Do("POST", "/api/v1/admin/blueprints/trial", owner_, body));
  EXPECT_TRUE(broken.contains("check_error")) << broken.dump();
  // A graph that fails its check runs nothing, so there are no steps and the duration is zero.
  EXPECT_EQ(broken["steps"].size(), 0u);
  EXPECT_EQ(broken["duration_ms"], 0);
}

// A role event's inputs read from texts, and a secret of its answer shown as bullets.
TEST_F(BlueprintsTest, TrialOfARoleEvent) {
  const nlohmann::json draft = {{"manifest", nlohmann::json::object()}, {"graph", {{"format", 2}}}};
  // The saved draft is nearly empty; it is there because a trial under an unknown id gets 404.
  // What runs is the graph in the request.
  ASSERT_EQ(Do("PUT", std::string(kDrafts) + "/x.demo", owner_, draft).status, 200);
  blueprint::build::B b;
  b.N("e", "event.debrid_connect");
  // The secret is built from the template, so "s3cret" becomes "tk-s3cret". This node is not in
  // the Then chain: the return card reaches it through the wired token value.
  b.N("tok", "secret.format", {{"template", "tk-{k}"}}, {{"k", "s3cret"}});
  b.N("r", "return.debrid_account", {}, {{"token", "←tok.secret"}, {"name", "Compte"}});
  b.Then({"e", "r"});
  for (std::string_view other : {"event.debrid_unlock", "event.debrid_submit", "event.debrid_torrent"}) {
    // Dropping the 13 characters of "event.debrid_" gives the ids zunlock, zsubmit and ztorrent.
    // These events are followed by no other node.
    b.N(std::string("z") + std::string(other.substr(13)), other);
  }
  nlohmann::json m = Manifest(false);
  m["category"] = "acquisition";
  m["roles"] = {"debrid"};
  nlohmann::json body = {{"draft", "x.demo"}, {"manifest", m}, {"graph", nlohmann::json::parse(b.JSON())},
                         {"event", "debrid_connect"}, {"inputs", {{"login", "moi"}}}};
  testing::HttpResponse r = Do("POST", "/api/v1/admin/blueprints/trial", owner_, body);
  ASSERT_EQ(r.status, 200) << r.body;
  nlohmann::json res = JSON(r);
  // The nine characters of "tk-s3cret" show as four bullets, so the answer does not give away the
  // length either. The name is not a secret and comes through as written.
  EXPECT_EQ(res["result"]["token"], "••••") << res.dump();
  EXPECT_EQ(res["result"]["name"], "Compte");
  EXPECT_EQ(r.body.find("s3cret"), std::string::npos);
}

// Starting points, start, check and packaging on a server without a module store.
TEST_F(BlueprintsTest, StartCheckAndPackage) {
  const std::string d = std::string(kDrafts);
  nlohmann::json ex = JSON(Do("GET", "/api/v1/admin/blueprints/examples", owner_));
  EXPECT_EQ(ex["installed"], nlohmann::json::array());
  ASSERT_TRUE(ex["examples"].is_array());
  nlohmann::json routes;
  for (const nlohmann::json& e : ex["examples"]) {
    // The example is picked by key, so its place in the list is free to change.
    if (e["key"] == "routes-telechargements") routes = e;
  }
  EXPECT_EQ(routes["name"], "Routes des téléchargements") << ex.dump();
  EXPECT_EQ(routes["cards"], 24);
  EXPECT_FALSE(routes.contains("screen"));

  // The id comes from the address and the name from the body, with the spaces around it removed.
  testing::HttpResponse started =
      Do("POST", d + "/x.routes/start", owner_, {{"example", "routes-telechargements"}, {"name", "  Mes routes "}});
  ASSERT_EQ(started.status, 201) << started.body;
  EXPECT_EQ(JSON(started)["manifest"]["id"], "x.routes");
  EXPECT_EQ(JSON(started)["manifest"]["name"], "Mes routes");
  // Every start here must fail, which is why x.new can serve several times. The colon decides the
  // path: "module" is looked up as an example and gets 422, while "module:" names an installed
  // module and gets 400.
  struct Start {
    std::string id, example;
    int status;
    std::string code, title;
  } starts[] = {
      {"x.routes", "routes-telechargements", 409, "exists", "a draft already has this id"},
      {"x.new", "module", 422, "blueprint_invalid", "no such example"},
      {"x.new", "module:", 400, "invalid", "no such module"},
      {"x.new", "module:x.none", 400, "invalid", "no such module"},
  };
  for (const Start& s : starts) {
    testing::HttpResponse r = Do("POST", d + "/" + s.id + "/start", owner_, {{"example", s.example}, {"name", ""}});
    EXPECT_EQ(r.status, s.status) << s.example << " " << r.body;
    EXPECT_EQ(Code(r), s.code) << s.example;
    EXPECT_EQ(JSON(r)["title"], s.title) << s.example;
  }
  EXPECT_EQ(Send("POST", d + "/x.new/start", owner_, R"({"example": "x", "other": 1})", "application/json").status, 400);

  // The check, with the draft's images or without any.
  nlohmann::json draft = JSON(Do("GET", d + "/x.routes", owner_));
  // The check takes a saved draft, an empty name, an unknown id and a malformed one alike: a name
  // that leads to no draft means checking without images, not an error.
  for (const std::string& name : {std::string("x.routes"), std::string(""), std::string("x.none"), std::string("Bad")}) {
    testing::HttpResponse r = Do("POST", "/api/v1/admin/blueprints/check", owner_,
                                 {{"manifest", draft["manifest"]}, {"graph", draft["graph"]}, {"draft", name}});
    ASSERT_EQ(r.status, 200) << name << " " << r.body;
    nlohmann::json res = JSON(r);
    EXPECT_FALSE(res.contains("error") || res.contains("manifest_error") || res.contains("capabilities_error"))
        << res.dump();
  }
  nlohmann::json array = JSON(Do("POST", "/api/v1/admin/blueprints/check", owner_,
                                 {{"manifest", draft["manifest"]}, {"graph", nlohmann::json::array()}}));
  EXPECT_TRUE(array.contains("error"));
  EXPECT_EQ(array["nodes"], nlohmann::json::object());
  testing::HttpResponse extra =
      Send("POST", "/api/v1/admin/blueprints/check", owner_, R"({"manifest": {}, "graph": {}, "x": 1})", "application/json");
  EXPECT_EQ(extra.status, 400);
  EXPECT_EQ(Send("POST", "/api/v1/admin/blueprints/check", owner_, R"({} {})", "application/json").status, 400);

  testing::HttpResponse pkg = Do("GET", d + "/x.routes/package", owner_);
  ASSERT_EQ(pkg.status, 200) << pkg.body;
  EXPECT_EQ(pkg.header.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(pkg.header.Get("Content-Disposition"), R"(attachment; filename="x.routes.qmmod")");
  EXPECT_EQ(pkg.body.substr(0, 2), "\x1f\x8b");
  // Packaging the same draft twice must give identical bytes, so nothing that changes between
  // calls, such as the current time, may enter the package.
  EXPECT_EQ(Do("GET", d + "/x.routes/package", owner_).body, pkg.body);
  EXPECT_EQ(Do("GET", d + "/x.none/package", owner_).status, 404);
  // The draft is saved under a valid id while its manifest carries another one. Saving accepts the
  // mismatch; packaging judges the manifest's id and refuses it.
  nlohmann::json renamed = draft;
  renamed["manifest"]["id"] = "other.routes";
  ASSERT_EQ(Do("PUT", d + "/x.renamed", owner_, {{"manifest", renamed["manifest"]}, {"graph", renamed["graph"]}}).status,
            200);
  testing::HttpResponse refused = Do("GET", d + "/x.renamed/package", owner_);
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(JSON(refused)["title"], "a module made here has an id starting with x.");

  // The review: a packaging refusal is the report's one finding, not a failure.
  testing::HttpResponse rev = Do("POST", d + "/x.renamed/review", owner_, nlohmann::json::object());
  ASSERT_EQ(rev.status, 200) << rev.body;
  nlohmann::json report = JSON(rev)["report"];
  ASSERT_EQ(report["findings"].size(), 1u) << rev.body;
  EXPECT_EQ(report["findings"][0]["rule"], "package");
  EXPECT_EQ(report["findings"][0]["message"], "a module made here has an id starting with x.");
  EXPECT_EQ(report["passed"], false);
  // A draft that cannot be packaged has no sheet inside its report, but the answer still has its
  // own sheet text beside the report, listing the finding. A passing report does contain one.
  EXPECT_FALSE(report.contains("sheet"));
  EXPECT_NE(JSON(rev)["sheet"].get<std::string>().find("- `package` : a module made here has an id starting with x."),
            std::string::npos);
  EXPECT_EQ(Do("POST", d + "/x.none/review", owner_, nlohmann::json::object()).status, 404);
  nlohmann::json fine = JSON(Do("POST", d + "/x.routes/review", owner_, nlohmann::json::object()));
  EXPECT_EQ(fine["report"]["passed"], true) << fine.dump();
  EXPECT_TRUE(fine["report"].contains("sheet"));

  // No module store: staging is not there, whatever the draft.
  for (const std::string& id : {std::string("x.routes"), std::string("x.none")}) {
    testing::HttpResponse r = Do("POST", d + "/" + id + "/stage", owner_, nlohmann::json::object());
    EXPECT_EQ(r.status, 404) << id;
    // The title is the generic one even for x.none, not "no such draft", so the missing store is
    // noticed before any draft is looked up.
    EXPECT_EQ(JSON(r)["title"], "Resource not found");
  }
}

}  // namespace
}  // namespace quillmere::httpapi
