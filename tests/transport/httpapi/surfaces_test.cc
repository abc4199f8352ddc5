// The surface routes over a registry with a fake module: query and body checks, conditional
// answers, administrators' choices and the images' types.
#include <gtest/gtest.h>

#include <unistd.h>

#include "accounts_fixture.h"
#include "testing/httpclient.h"
#include "modules/sqlstore/sqlstore.h"
#include "surfaces/surfaces.h"

namespace quillmere::httpapi {
namespace {

using nlohmann::json;

// A provider that keeps the last request it was given, so that tests can see what the routes and
// the registry passed on. The mutex guards those fields because calls can come from the server's
// threads.
class Module final : public surfaces::Provider {
 public:
  Result<std::string> Action(const Context&, const surfaces::Request& req, std::string_view,
                             const json& values) override {
    std::lock_guard lock(mu);
    last = req;
    last_values = values;
    return std::string(R"({"type": "toast", "text": "pong"})");
  }
  // One name for each outcome: bytes that match their declared type, bytes that contradict it, an
  // image type the route does not serve, and no such file.
  Result<surfaces::AssetFile> Asset(const Context&, std::string_view name) override {
    // Eight is the length of the PNG signature; the word after it is filler, so only the start of
    // the file can be what is examined.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "data";
    if (name == "logo.png") return surfaces::AssetFile{png, "image/png"};
    if (name == "lie.png") return surfaces::AssetFile{std::string("\xFF\xD8\xFF\xE0", 4), "image/png"};
    if (name == "anim.gif") return surfaces::AssetFile{"GIF89a...", "image/gif"};
    return Fail(surfaces::kErrNoSuchAsset);
  }
  // Puts the parameters it received into the page as text. Tests can then read from the answer
  // what reached the module, and pages with equal parameters are identical.
  Result<std::string> Render(const Context&, const surfaces::Request& req) override {
    std::lock_guard lock(mu);
    last = req;
    return json{{"title", "État"}, {"blocks", json::array({{{"type", "text"}, {"text", json(req.params).dump()}}})}}
        .dump();
  }
  // Both surfaces are declared for web alone, which makes the tv list empty, and the second is for
  // administrators, which makes the list shorter for other accounts.
  std::vector<surfaces::Decl> Surfaces() override {
    return {{.module = "x.fixture", .name = "etat", .placement = "nav", .clients = {{"web", true}},
             .audience = "everyone", .label = {{"fr", "État"}, {"en", "State"}}, .icon = "film"},
            {.module = "x.fixture", .name = "admin", .placement = "settings", .clients = {{"web", true}},
             .audience = "admins", .label = {{"fr", "Réglages"}, {"en", "Settings"}}, .icon = "film"}};
  }
  std::mutex mu;
  surfaces::Request last;
  json last_values;
};

class SurfacesTest : public AccountsFixture {
 protected:
  void SetUp() override {
    // The registry is built inside the callback because it needs the database of the fixture,
    // which is there by the time Start calls back, and because the options must hold it before the
    // server is made.
    Start([this](Options& o) {
      reg_ = surfaces::New({.store = modules::sqlstore::New(*db_)});
      reg_->Add(module_);
      o.surfaces = reg_;
    });
  }
  std::shared_ptr<Module> module_ = std::make_shared<Module>();
  std::shared_ptr<surfaces::Registry> reg_;
};

TEST_F(SurfacesTest, TheKindOfAppAndItsVersion) {
  struct Case {
    std::string query;
    int status;
    std::string detail;
  };
  for (const Case& c : std::vector<Case>{
           {"", 400, "client: \"tv\", \"web\" or \"mobile\""},
           {"client=", 400, "client: \"tv\", \"web\" or \"mobile\""},
           {"client=TV", 400, "client: \"tv\", \"web\" or \"mobile\""},
           {"client=car", 400, "client: \"tv\", \"web\" or \"mobile\""},
           {"client=web&blocks=0", 400, "blocks: a version from 1"},
           {"client=web&blocks=-1", 400, "blocks: a version from 1"},
           {"client=web&blocks=2.5", 400, "blocks: a version from 1"},
           {"client=web", 200, ""},
           {"client=mobile&blocks=2", 200, ""},
       }) {
    testing::HttpResponse r = Do("GET", "/api/v1/surfaces?" + c.query, owner_);
    EXPECT_EQ(r.status, c.status) << c.query << " " << r.body;
    // An empty detail marks the accepted rows, whose answer has none to compare.
    if (!c.detail.empty()) { EXPECT_EQ(JSON(r)["detail"], c.detail) << c.query; }
  }
  json list = JSON(Do("GET", "/api/v1/surfaces?client=web", owner_));
  ASSERT_EQ(list["surfaces"].size(), 2u) << list.dump();
  // The listing does not follow the order of declaration: etat is declared first and comes second.
  EXPECT_EQ(list["surfaces"][1]["name"], "etat");
  EXPECT_EQ(list["surfaces"][1]["label"], "État");
  // A kind of app without surfaces gets an empty list and not an error.
  EXPECT_TRUE(JSON(Do("GET", "/api/v1/surfaces?client=tv", owner_))["surfaces"].empty());
  Caller adult = Invite("adult", "adult@example.org");
  // The adult sees only etat; the surface for administrators is left out silently.
  EXPECT_EQ(JSON(Do("GET", "/api/v1/surfaces?client=web", adult))["surfaces"].size(), 1u);
  EXPECT_EQ(Do("GET", "/api/v1/surfaces?client=web", Caller{}).status, 401);
}

TEST_F(SurfacesTest, PagesAreConditionalByTheirExactTag) {
  testing::HttpResponse r = Do("GET", "/api/v1/surfaces/x.fixture/etat?client=web&p.q=a&p.q=b&p.page=2", owner_);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header.Get("Cache-Control"), "private, no-cache");
  // The "p." prefix is removed and the first of two equal names wins: p.q=a and p.q=b arrive as q
  // = a.
  EXPECT_EQ(JSON(r)["blocks"][0]["text"], R"({"page":"2","q":"a"})");
  const std::string etag = r.header.Get("ETag");
  // Two quotation marks around 24 characters; the unquoted case below, substr(1, 24), relies on
  // this.
  ASSERT_EQ(etag.size(), 26u);
  // Leaves out the second p.q, which had no effect on the page, so the tag of the first answer
  // must still match.
  const std::string target = "/api/v1/surfaces/x.fixture/etat?client=web&p.q=a&p.page=2";
  testing::HttpResponse same = Do("GET", target, owner_, nullptr, {"If-None-Match: " + etag});
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.body, "");
  EXPECT_EQ(same.header.Get("ETag"), etag);
  EXPECT_EQ(same.header.Get("Cache-Control"), "private, no-cache");
  // The header is compared as a whole with the tag. A weak form, the tag without quotes, a star
  // and a list containing the tag all fail to match and get the full page, which costs bandwidth
  // but never serves a stale one.
  for (std::string held : {"W/" + etag, etag.substr(1, 24), std::string("*"), etag + ", \"x\""})
    EXPECT_EQ(Do("GET", target, owner_, nullptr, {"If-None-Match: " + held}).status, 200) << held;

  for (std::string q : {"position_ms=-1", "position_ms=1e3"}) {
    testing::HttpResponse bad = Do("GET", "/api/v1/surfaces/x.fixture/etat?client=web&" + q, owner_);
    EXPECT_EQ(bad.status, 400) << q;
    EXPECT_EQ(JSON(bad)["detail"], "position_ms: a whole number of milliseconds");
  }
  // An empty value counts as a parameter that was not given.
  EXPECT_EQ(Do("GET", "/api/v1/surfaces/x.fixture/etat?client=web&position_ms=", owner_).status, 200);
  // Names are lower case after the prefix. The refusal is a 422 and names the parameter as the
  // module would see it, without "p.".
  testing::HttpResponse bad_param = Do("GET", "/api/v1/surfaces/x.fixture/etat?client=web&p.Q=1", owner_);
  EXPECT_EQ(bad_param.status, 422);
  EXPECT_EQ(JSON(bad_param)["title"], "parameter \"Q\" is not valid");
  EXPECT_EQ(Do("GET", "/api/v1/surfaces/x.fixture/nope?client=web", owner_).status, 404);

  // The live route needs a blocks version that supports it. Without the parameter the surface is
  // answered as missing, and with blocks=2 the same address works.
  testing::HttpResponse live = Do("GET", "/api/v1/surfaces/x.fixture/etat/live?client=web", owner_);
  EXPECT_EQ(live.status, 404);
  EXPECT_EQ(JSON(live)["title"], "no such surface here");
  live = Do("GET", "/api/v1/surfaces/x.fixture/etat/live?client=web&blocks=2", owner_);
  ASSERT_EQ(live.status, 200) << live.body;
  EXPECT_EQ(live.body, "{\"patches\":[],\"reload\":false}\n");
  // Live answers carry a tag as well, so polling an unchanged surface costs a 304 without a body.
  EXPECT_EQ(Do("GET", "/api/v1/surfaces/x.fixture/etat/live?client=web&blocks=2", owner_, nullptr,
               {"If-None-Match: " + live.header.Get("ETag")})
                .status,
            304);
}

TEST_F(SurfacesTest, ActionBodies) {
  const std::string target = "/api/v1/surfaces/x.fixture/etat/actions/ping?client=web";
  testing::HttpResponse ok =
      Do("POST", target, owner_,
         {{"params", {{"tab", "2"}}}, {"values", {{"n", 1}}}, {"context", {{"position_ms", 25000}}}, {"extra", 1}});
  // The unknown key "extra" does no harm here, unlike in the administrators' PATCH, which refuses
  // unknown fields.
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(JSON(ok)["text"], "pong");
  EXPECT_EQ(module_->last.params.at("tab"), "2");
  // The module gets a coarser position than the client sent: 25000 arrives as 20000.
  EXPECT_EQ(module_->last.context.position_ms, 20000);
  EXPECT_EQ(module_->last_values["n"], 1);

  // Sends the text exactly as given, which Do with a json value could not do for malformed bodies.
  auto raw = [&](std::string body) {
    std::vector<std::string> headers = owner_.Headers();
    return server_->Do("POST", target, headers, std::move(body));
  };
  // Exactly 3 MiB is read; one byte more is refused before it is decoded.
  std::string exact = R"({"values": {"t": ")";
  // The opening part is 18 characters and the closing quote with two braces is 3, so 3145707
  // letters bring the body to 3145728, which is 3 * 1024 * 1024.
  exact += std::string(3145728 - exact.size() - 3, 'a') + "\"}}";
  ASSERT_EQ(exact.size(), 3145728u);
  EXPECT_EQ(raw(exact).status, 200);
  // One byte more is refused from the announced length, before the body is read.
  int fd = testing::Dial(server_->addr());
  ASSERT_GE(fd, 0);
  // Announces 3145729 bytes and sends none of them. An answer can arrive only if the server
  // decides from the header; if it waited for the body, the read below would not get one.
  ASSERT_TRUE(testing::SendRaw(fd, "POST " + target + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + owner_.token +
                                       "\r\nContent-Type: application/json\r\nContent-Length: 3145729\r\n\r\n"));
  Result<testing::HttpResponse> read = testing::ReadResponse(fd);
  // Closed before the check, because a failed ASSERT leaves the function at once.
  close(fd);
  ASSERT_TRUE(read);
  testing::HttpResponse over = *read;
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(JSON(over)["code"], "payload_too_large");
  EXPECT_EQ(JSON(over)["title"], "at most 3 MiB, a file included");
  // Wrong shapes get the same detail as broken syntax: a list at the top, a parameter that is not
  // a string, and values that are not an object.
  for (std::string body : {"", "[1]", "{\"params\": {\"a\": 1}}", "{\"values\": 3}", "{"}) {
    testing::HttpResponse bad = raw(body);
    EXPECT_EQ(bad.status, 400) << body;
    EXPECT_EQ(JSON(bad)["detail"], "the body is not valid JSON") << body;
  }
  // Reading stops after the first object, so what follows it is ignored.
  EXPECT_EQ(raw("{} trailing").status, 200);

  // Values nested a million and a half levels deep (within the 3 MiB) are refused before
  // anything is built from them, and the server keeps serving.
  const size_t depth = 1500000;
  // The brackets take 3000000 bytes, which stays under the limit of 3145728. The refusal is
  // therefore a 400 for the nesting and not a 413 for the size.
  testing::HttpResponse deep = raw(R"({"values": {"n": )" + std::string(depth, '[') + std::string(depth, ']') + "}}");
  EXPECT_EQ(deep.status, 400);
  EXPECT_EQ(JSON(deep)["detail"], "the body is not valid JSON");
  EXPECT_EQ(Do("POST", target, owner_, {{"values", {{"n", 2}}}}).status, 200);
}

TEST_F(SurfacesTest, AdministratorsChooseAndTheChoiceIsAudited) {
  const std::string target = "/api/v1/admin/surfaces/x.fixture/etat";
  struct Case {
    json body;
    std::string detail;
  };
  for (const Case& c : std::vector<Case>{
           {{{"enabled", true}}, "client: \"tv\", \"web\" or \"mobile\""},
           {{{"client", "TV"}}, "client: \"tv\", \"web\" or \"mobile\""},
           {{{"client", "web"}, {"x", 1}}, "unknown field \"x\""},
           {{{"client", "web"}, {"enabled", "yes"}}, "enabled: a boolean or null"},
           {{{"client", "web"}, {"audience", 3}}, "audience: a string or null"},
       }) {
    testing::HttpResponse r = Do("PATCH", target, owner_, c.body);
    EXPECT_EQ(r.status, 400) << c.body.dump();
    EXPECT_EQ(JSON(r)["detail"], c.detail) << c.body.dump();
  }
  // Refused changes leave no audit event, so the counts below start from zero.
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE action = 'surface.chosen'"), 0);

  testing::HttpResponse off = Do("PATCH", target, owner_, {{"client", "web"}, {"enabled", false}});
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(JSON(off)["clients"]["web"]["enabled"], false);
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE action = 'surface.chosen'"), 1);
  // Switching a surface off hides it from the administrator who did it too.
  EXPECT_EQ(Do("GET", "/api/v1/surfaces/x.fixture/etat?client=web", owner_).status, 404);
  // A missing key and a null differ. Without "enabled" the earlier choice stays false; with null
  // the choice is dropped and the surface returns to its default, which is on.
  EXPECT_EQ(JSON(Do("PATCH", target, owner_, {{"client", "web"}}))["clients"]["web"]["enabled"], false);
  EXPECT_EQ(JSON(Do("PATCH", target, owner_, {{"client", "web"}, {"enabled", nullptr}}))["clients"]["web"]["enabled"],
            true);
  testing::HttpResponse tv = Do("PATCH", target, owner_, {{"client", "tv"}, {"enabled", true}});
  // The surface does not declare tv, so it cannot be enabled there.
  EXPECT_EQ(tv.status, 422);
  // The three accepted requests, including the one that changed nothing. The refused tv request
  // adds none.
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE action = 'surface.chosen'"), 3);
  json list = JSON(Do("GET", "/api/v1/admin/surfaces?module=x.fixture", owner_));
  EXPECT_EQ(list["items"].size(), 2u);

  // A quick-unlocked administrator is no administrator here, but reads like anyone.
  Caller quick = QuickUnlockedOwner();
  // Both pairs must have one type for the list to compile, which is why target is passed as a C
  // string; it outlives the loop.
  for (auto [method, path] : {std::pair{"GET", "/api/v1/admin/surfaces"}, std::pair{"PATCH", target.c_str()}}) {
    testing::HttpResponse r = Do(method, path, quick, {{"client", "web"}});
    EXPECT_EQ(r.status, 403) << method;
    EXPECT_EQ(JSON(r)["title"], "administrators only");
  }
  EXPECT_EQ(Do("GET", "/api/v1/surfaces/x.fixture/etat?client=web", quick).status, 200);
  // For a session opened by quick code the administrators' page is answered as missing, whereas
  // the page for everyone is served.
  EXPECT_EQ(Do("GET", "/api/v1/surfaces/x.fixture/admin?client=web", quick).status, 404);
}

TEST_F(SurfacesTest, ImagesAreServedOnlyAsWhatTheyAre) {
  testing::HttpResponse logo = Do("GET", "/api/v1/surface-assets/x.fixture/logo.png", owner_);
  ASSERT_EQ(logo.status, 200) << logo.body;
  EXPECT_EQ(logo.header.Get("Content-Type"), "image/png");
  EXPECT_EQ(logo.header.Get("Cache-Control"), "private, max-age=3600");
  // Together with nosniff below, this keeps a browser from treating the file as anything but an
  // image or loading further content through it.
  EXPECT_EQ(logo.header.Get("Content-Security-Policy"), "default-src 'none'");
  EXPECT_EQ(logo.header.Get("X-Content-Type-Options"), "nosniff");
  // A mismatch between bytes and type, a type that is not served and a name the module does not
  // know all end in the same 404, so the client cannot tell them apart.
  for (std::string name : {"lie.png", "anim.gif", "missing.png", "Logo.png", ".hidden"}) {
    testing::HttpResponse r = Do("GET", "/api/v1/surface-assets/x.fixture/" + name, owner_);
    EXPECT_EQ(r.status, 404) << name;
  }
}

}  // namespace
}  // namespace quillmere::httpapi
