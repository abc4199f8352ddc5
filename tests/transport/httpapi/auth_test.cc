// The account API over HTTP: setup, sign-in and sign-out, remembered accounts, cookies,
// bearer tokens, the client's network and the CSRF layer.
#include <openssl/ssl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "fixture.h"
#include "identity/service.h"
#include "identity/sqlstore/sqlstore.h"
#include "testing/migrated_db.h"
#include "base/format.h"
#include "base/strings.h"
#include "testing/nginx.h"
#include "testing/tempdir.h"

namespace quillmere::httpapi {
namespace {

// Given to the service as its setup token and used by SetupBody as the default code.
constexpr std::string_view kCode = "K7QZ-3MPA";
constexpr std::string_view kPassword = "Kx9#mPq2vL-owner";

// The cookies an answer sets: name → the whole Set-Cookie line.
std::map<std::string, std::string> SetCookies(const testing::HttpResponse& r) {
  // Keyed by name, so a cookie set twice in one answer would appear once, with its last line. The
  // size of the map is used below as the number of distinct cookies.
  std::map<std::string, std::string> out;
  for (const std::string& line : r.header.Values("Set-Cookie")) out[line.substr(0, line.find('='))] = line;
  return out;
}
// Takes what lies between the first '=' and the first ';'. With no ';' it runs to the end of the
// line, and an empty line gives an empty string.
std::string CookieValue(const std::string& set_cookie) {
  size_t eq = set_cookie.find('='), semi = set_cookie.find(';');
  return set_cookie.substr(eq + 1, semi - eq - 1);
}

// Sends requests with no Origin of its own accord: each test adds the headers it needs, since
// their presence or absence is often what is being tested.
class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override { Start({}); }

  // May be called again to restart the server with other trusted proxies. The database and the
  // service are built the first time and then kept, so accounts and setup state survive; the
  // address of the new server must be read afresh.
  void Start(std::vector<net::Prefix> proxies) {
    // Stops the running server before its handler is replaced.
    server_.reset();
    if (!db_) {
      db_ = quillmere::testing::OpenMigrated(ctx_, tmp_.Join("quillmere.db"));
      // Minimal Argon2 cost, so that hashing does not slow the tests down.
      auto hasher = std::make_shared<identity::Hasher>(identity::Argon2Params{.memory_kib = 64, .iterations = 1});
      svc_ = identity::NewService(identity::sqlstore::New(*db_),
                                  {.hasher = hasher, .meters = telemetry::MeterProvider::New(),
                                   .setup_token = std::string(kCode),
                                   .on_setup = [this](const Context&) { ++setups_; }})
                 .value();
    }
    Options o;
    o.logger = log_.logger();
    o.identity = svc_;
    o.trusted_proxies = std::move(proxies);
    // Requests from the tests arrive over loopback and must count as local, or the first setup
    // would be refused.
    o.local_networks = {net::Prefix::ParseLenient("127.0.0.0/8").value()};
    handler_ = NewHandler(o).value();
    server_ = std::make_unique<TestServer>(handler_, log_.logger());
  }

  // The server's own origin, which the CSRF layer wants on changes made without a bearer token. It
  // is built on each call because Start can change the address.
  std::string Origin() const { return "Origin: http://" + server_->addr(); }
  testing::HttpResponse Post(std::string_view target, const nlohmann::json& body,
                             std::vector<std::string> headers = {}) {
    headers.push_back("Content-Type: application/json");
    return server_->Do("POST", target, headers, body.dump());
  }
  // The server name has spaces around it on purpose to show trimming, and the empty mode asks for
  // cookies.
  nlohmann::json SetupBody(std::string code = std::string(kCode), std::string mode = "") {
    return {{"setup_token", code},    {"server_name", "  Maison Martin "}, {"email", "owner@example.org"},
            {"password", kPassword}, {"display_name", "Zoé"},              {"device", {{"client", "web"}}},
            {"session_mode", mode}};
  }
  nlohmann::json JSON(const testing::HttpResponse& r) { return nlohmann::json::parse(r.body, nullptr, false); }
  std::string Code(const testing::HttpResponse& r) { return JSON(r).value("code", ""); }

  // Destruction runs from the last member up: the server goes first, then the handler and the
  // service, then the database and the directory with its file.
  quillmere::testing::TempDir tmp_;
  Context ctx_;
  LogCapture log_;
  std::unique_ptr<sqlitedb::DB> db_;
  std::shared_ptr<identity::Service> svc_;
  http::Handler handler_;
  std::unique_ptr<TestServer> server_;
  // Counted by the service's on_setup callback; FirstSetup expects 1 in spite of the refused
  // attempts before it.
  int setups_ = 0;
};

TEST_F(AuthTest, FirstSetup) {
  nlohmann::json info = JSON(server_->Get("/api/v1/server/info"));
  EXPECT_EQ(info["setup_required"], true);
  EXPECT_EQ(info["default_locale"], "fr");
  EXPECT_EQ(info["name"], "Quillmere");

  // Seen as remote: an X-Forwarded-For while no proxy is trusted.
  testing::HttpResponse remote = Post("/api/v1/setup", SetupBody(), {Origin(), "X-Forwarded-For: 192.168.1.9"});
  EXPECT_EQ(remote.status, 403);
  EXPECT_EQ(Code(remote), "remote_access_denied");
  EXPECT_EQ(JSON(remote)["title"],
            "the first administrator must be created from the home network (or with `quillmere admin create`, planned)");
  // Bad fields together, then the code in lower case without its dash.
  nlohmann::json bad = SetupBody("k7qz3mpa");
  bad["email"] = "owner";
  bad["color"] = "red";
  testing::HttpResponse invalid = Post("/api/v1/setup", bad, {Origin()});
  EXPECT_EQ(invalid.status, 422);
  EXPECT_EQ(JSON(invalid)["errors"],
            (nlohmann::json{{"color", "expected #RRGGBB"}, {"email", "invalid address"}}));
  testing::HttpResponse ok = Post("/api/v1/setup", SetupBody("k7qz3mpa"), {Origin()});
  ASSERT_EQ(ok.status, 201) << ok.body;
  std::map<std::string, std::string> cookies = SetCookies(ok);
  ASSERT_EQ(cookies.size(), 3u);
  // Scripts must not see the session cookie, but they need the CSRF cookie to copy its value into
  // the X-CSRF-Token header, hence HttpOnly on the first and not on the second.
  EXPECT_NE(cookies["quillmere_session"].find("HttpOnly"), std::string::npos);
  EXPECT_EQ(cookies["quillmere_csrf"].find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookies["quillmere_device"].find("SameSite=Lax"), std::string::npos);
  EXPECT_EQ(cookies["quillmere_session"].find("Secure"), std::string::npos);  // plain HTTP
  nlohmann::json session = JSON(ok);
  // In cookie mode the body carries no token, so a page script cannot pick it up there.
  EXPECT_FALSE(session.contains("token"));
  EXPECT_EQ(session["account"]["role"], "admin");
  EXPECT_EQ(session["account"]["locale"], "fr");
  EXPECT_EQ(session["account"]["policy"]["library_ids"], nlohmann::json::array());
  EXPECT_EQ(session["account"]["policy"]["offline_allowed"], true);
  EXPECT_EQ(setups_, 1);

  info = JSON(server_->Get("/api/v1/server/info"));
  EXPECT_EQ(info["setup_required"], false);
  EXPECT_EQ(info["name"], "Maison Martin");
  // The code is still the right one, but once an administrator exists the answer is 409.
  testing::HttpResponse again = Post("/api/v1/setup", SetupBody(), {Origin()});
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(Code(again), "setup_done");

  // Everything of the setup was written together.
  auto count = [&](std::string_view sql) {
    return sqlitedb::QueryOne<int64_t>(ctx_, db_->Reader(), sql, {},
                                       [](sqlitedb::Rows& r, int64_t& n) { return r.Scan(n); })
        .value();
  };
  // One row in each place shows that the single successful setup wrote the account, policy, audit
  // row, name, device, session and password proof, and that the attempts before and after it left
  // nothing.
  for (std::string_view sql :
       {"SELECT count(*) FROM accounts", "SELECT count(*) FROM account_policies",
        "SELECT count(*) FROM audit_events WHERE action = 'server.setup'",
        "SELECT count(*) FROM settings WHERE key = 'server.name'", "SELECT count(*) FROM devices",
        "SELECT count(*) FROM account_sessions", "SELECT count(*) FROM password_proofs"}) {
    EXPECT_EQ(count(sql), 1) << sql;
  }
}

TEST_F(AuthTest, SetupCodeGuesses) {
  // Wrong by its last character alone. This is the first of the guesses that count towards the
  // limit.
  testing::HttpResponse r = Post("/api/v1/setup", SetupBody("K7QZ-3MPB", "token"), {Origin()});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(Code(r), "setup_token_invalid");
  // Five more wrong codes make six in all, and the next attempt is blocked even though its code is
  // correct. The answers to these are not checked.
  for (int i = 0; i < 5; ++i) Post("/api/v1/setup", SetupBody("wrong", "token"), {Origin()});
  testing::HttpResponse blocked = Post("/api/v1/setup", SetupBody(std::string(kCode), "token"), {Origin()});
  EXPECT_EQ(blocked.status, 429);
  EXPECT_EQ(Code(blocked), "rate_limited");
  EXPECT_EQ(blocked.header.Get("Retry-After"), "30");
}

// A service built without a code refuses setup whatever is sent.
TEST_F(AuthTest, NoCodeNoSetup) {
  // A second service over the same database, built with no setup_token. It is called directly and
  // not through the server.
  auto svc = identity::NewService(identity::sqlstore::New(*db_), {.meters = telemetry::MeterProvider::New()}).value();
  // Codes with no letter or digit in them must not be taken as equal to a code that was never
  // configured.
  for (std::string code : {"", " ", "-"}) {
    identity::NewAccount a{.setup_token = code, .email = "a@example.org", .password = "Kx9#mPq2vL",
                           .display_name = "A"};
    Result<identity::SessionGrant> g = svc->Setup(ctx_, a, {"", "web", ""}, "",
                                                  {net::Addr::Parse("127.0.0.1").value(), "local"});
    ASSERT_FALSE(g);
    EXPECT_TRUE(identity::IsCode(g.error(), "setup_token_invalid")) << code;
  }
}

TEST_F(AuthTest, TokenModeAndBearer) {
  testing::HttpResponse r = Post("/api/v1/setup", SetupBody(std::string(kCode), "token"), {Origin()});
  ASSERT_EQ(r.status, 201) << r.body;
  // In token mode the session and device secrets travel in the body, and no cookie may be set
  // beside them.
  EXPECT_FALSE(r.header.Has("Set-Cookie"));
  nlohmann::json s = JSON(r);
  std::string token = s["token"], secret = s["device_secret"];
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(secret.size(), 43u);
  // A bearer POST passes without Origin; a second sign-in of the device gets no new secret.
  testing::HttpResponse login = Post("/api/v1/auth/login",
                                     {{"email", "OWNER@example.org"}, {"password", kPassword},
                                      {"device", {{"client", "tv"}}}, {"session_mode", "token"}},
                                     {"Authorization: Bearer " + token, "X-Device-Secret: " + secret});
  ASSERT_EQ(login.status, 201) << login.body;
  EXPECT_FALSE(JSON(login).contains("device_secret"));
  std::string token2 = JSON(login)["token"];
  // The new sign-in replaced the session of this account on this device, so the first token is
  // dead even though nobody logged it out.
  EXPECT_EQ(Post("/api/v1/auth/logout", {}, {"Authorization: Bearer " + token}).status, 401);  // replaced
  testing::HttpResponse me = server_->Get("/api/v1/me", {"Authorization: Bearer " + token2});
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(JSON(me)["email"], "owner@example.org");
  EXPECT_EQ(JSON(me)["second_factor"], false);
  EXPECT_EQ(JSON(me)["private_usage_bytes"], 0);
  // The scheme word is accepted in lower case, as HTTP authentication schemes ignore case.
  EXPECT_EQ(Post("/api/v1/auth/logout", {}, {"Authorization: bearer " + token2}).status, 204);

  // The session mode does compare case: "Token" is refused, and not silently taken as the cookie
  // default.
  testing::HttpResponse mode = Post("/api/v1/auth/login",
                                    {{"email", "owner@example.org"}, {"password", kPassword},
                                     {"device", {{"client", "tv"}}}, {"session_mode", "Token"}},
                                    {Origin()});
  EXPECT_EQ(mode.status, 400);
  EXPECT_EQ(JSON(mode)["detail"], "session_mode: expected \"cookie\" or \"token\"");
}

TEST_F(AuthTest, AuthorizationForms) {
  ASSERT_EQ(Post("/api/v1/setup", SetupBody(), {Origin()}).status, 201);
  struct Case {
    std::string header;
    std::string token;
    bool present;
  };
  // The scheme must be followed by a space and at least one more character to count as present;
  // the rest is then trimmed. So "bearer  abc " gives "abc", "Bearer " is absent, and "Bearer  "
  // is present with an empty token.
  for (const Case& c : {Case{"Bearer abc", "abc", true}, Case{"bearer  abc ", "abc", true},
                        Case{"BEARER abc", "abc", true}, Case{"Bearer", "", false}, Case{"Bearer ", "", false},
                        Case{"Bearer  ", "", true}, Case{"Basic abcdefgh", "", false}, Case{"", "", false}}) {
    http::Request r = http::NewRequest("GET", "/", "");
    // The empty case leaves the header out altogether instead of setting an empty one.
    if (!c.header.empty()) r.header.Set("Authorization", c.header);
    BearerToken t = BearerTokenOf(r);
    EXPECT_EQ(t.present, c.present) << c.header;
    EXPECT_EQ(t.token, c.token) << c.header;
  }
}

TEST_F(AuthTest, CookiesAndCSRF) {
  testing::HttpResponse setup = Post("/api/v1/setup", SetupBody(), {Origin()});
  ASSERT_EQ(setup.status, 201);
  std::map<std::string, std::string> c = SetCookies(setup);
  std::string session = CookieValue(c["quillmere_session"]), csrf = CookieValue(c["quillmere_csrf"]),
              device = CookieValue(c["quillmere_device"]);
  EXPECT_EQ(csrf.size(), 32u);
  // What a browser would send back after the setup: the three cookies by name and value, without
  // their attributes.
  std::string cookies = "Cookie: quillmere_session=" + session + "; quillmere_csrf=" + csrf +
                        "; quillmere_device=" + device;

  // The origin is right, so this refusal is about the token: a session carried by a cookie needs
  // the CSRF cookie's value repeated in the header. One character too many fails as well.
  testing::HttpResponse missing = Post("/api/v1/auth/logout", {}, {Origin(), cookies});
  EXPECT_EQ(missing.status, 403);
  EXPECT_EQ(Code(missing), "csrf_rejected");
  EXPECT_EQ(JSON(missing)["title"], "Missing or invalid CSRF token");
  EXPECT_EQ(Post("/api/v1/auth/logout", {}, {Origin(), cookies, "X-CSRF-Token: " + csrf + "x"}).status, 403);
  // With neither Origin, Referer nor bearer token the request is taken as cross-site, before the
  // login looks at the body.
  testing::HttpResponse cross = Post("/api/v1/auth/login", {}, {});
  EXPECT_EQ(cross.status, 403);
  EXPECT_EQ(JSON(cross)["title"], "Cross-site request rejected");
  EXPECT_EQ(Post("/api/v1/auth/login", {}, {"Origin: http://evil.example"}).status, 403);
  // A Referer from the server itself is enough in place of Origin. The 400 comes from the login,
  // which has no usable body, and so proves the request got past the CSRF layer.
  EXPECT_EQ(Post("/api/v1/auth/login", {}, {"Referer: http://" + server_->addr() + "/login"}).status, 400);

  // The device lists its remembered account; logout ?forget=1 only locks.
  testing::HttpResponse listed = server_->Get("/api/v1/devices/current/accounts", {cookies});
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(JSON(listed)[0]["locked"], false);
  // A client without a device has an empty list, while one that presents an unknown secret is told
  // 404.
  EXPECT_EQ(server_->Get("/api/v1/devices/current/accounts").body, "[]\n");
  EXPECT_EQ(server_->Get("/api/v1/devices/current/accounts", {"X-Device-Secret: nope"}).status, 404);
  testing::HttpResponse out = Post("/api/v1/auth/logout?forget=1", {}, {Origin(), cookies, "X-CSRF-Token: " + csrf});
  ASSERT_EQ(out.status, 204);
  std::map<std::string, std::string> cleared = SetCookies(out);
  EXPECT_EQ(cleared.size(), 2u);  // the device cookie stays
  EXPECT_NE(cleared["quillmere_session"].find("Max-Age=0"), std::string::npos);
  // The old cookies are sent again: the session is closed, but the device cookie among them still
  // identifies the device.
  nlohmann::json remembered = JSON(server_->Get("/api/v1/devices/current/accounts", {cookies}));
  ASSERT_EQ(remembered.size(), 1u);
  EXPECT_EQ(remembered[0]["locked"], true);
  std::string account = remembered[0]["account_id"];

  // Unlock with the password (the browser holds the device cookie alone now): a new
  // session, the session and CSRF cookies only.
  const std::string device_only = "Cookie: quillmere_device=" + device;
  // Needs no X-CSRF-Token, as no session cookie goes with the request; the origin is still sent.
  testing::HttpResponse wrong = Post("/api/v1/devices/current/accounts/" + account + "/unlock",
                                     {{"method", "password"}, {"secret", "nope"}}, {Origin(), device_only});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(Code(wrong), "invalid_credentials");
  testing::HttpResponse unlocked = Post("/api/v1/devices/current/accounts/" + account + "/unlock",
                                        {{"method", "password"}, {"secret", kPassword}}, {Origin(), device_only});
  ASSERT_EQ(unlocked.status, 200) << unlocked.body;
  std::map<std::string, std::string> uc = SetCookies(unlocked);
  // The browser already holds its device cookie, so it is not issued again.
  EXPECT_EQ(uc.size(), 2u);
  std::string session2 = CookieValue(uc["quillmere_session"]), csrf2 = CookieValue(uc["quillmere_csrf"]);
  std::string cookies2 = "Cookie: quillmere_session=" + session2 + "; quillmere_csrf=" + csrf2 +
                         "; quillmere_device=" + device;
  // The exact word "true" drops the account from the device, unlike the "1" tried above, and the
  // list is empty afterwards.
  ASSERT_EQ(Post("/api/v1/auth/logout?forget=true", {}, {Origin(), cookies2, "X-CSRF-Token: " + csrf2}).status, 204);
  EXPECT_EQ(server_->Get("/api/v1/devices/current/accounts", {device_only}).body, "[]\n");
  // Already forgotten by the logout, so there is nothing left to delete; a malformed id on the
  // next call gets the same 404.
  testing::HttpResponse forget = server_->Do("DELETE", "/api/v1/devices/current/accounts/" + account,
                                             {Origin(), device_only});
  EXPECT_EQ(forget.status, 404);
  EXPECT_EQ(Code(forget), "not_found");
  EXPECT_EQ(server_->Do("DELETE", "/api/v1/devices/current/accounts/acc_nope", {Origin(), device_only}).status, 404);
}

TEST_F(AuthTest, Meta) {
  struct Case {
    const char* name;
    std::vector<std::string> proxies;
    std::string peer;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want_ip;
    std::string want_network;
  };
  std::vector<Case> cases = {
      {"loopback, no proxy", {}, "127.0.0.1:5000", {}, "127.0.0.1", "local"},
      {"forwarding without a declared proxy", {}, "127.0.0.1:5000", {{"X-Forwarded-For", "10.0.0.1"}},
       "127.0.0.1", "remote"},
      {"X-Real-Ip without a declared proxy", {}, "127.0.0.1:5000", {{"X-Real-Ip", "10.0.0.1"}}, "127.0.0.1",
       "remote"},
      {"outside the local networks", {}, "203.0.113.7:5000", {}, "203.0.113.7", "remote"},
      {"IPv4-mapped peer", {}, "[::ffff:127.0.0.2]:5000", {}, "127.0.0.2", "local"},
      {"trusted proxy, home client", {"10.9.0.0/16"}, "10.9.0.1:5000", {{"X-Forwarded-For", "127.0.0.9"}},
       "127.0.0.9", "local"},
      {"trusted proxy, public client then a second proxy", {"10.9.0.0/16"}, "10.9.0.1:5000",
       {{"X-Forwarded-For", "203.0.113.5, 10.9.0.2"}}, "203.0.113.5", "remote"},
      {"trusted proxy without the header", {"10.9.0.0/16"}, "10.9.0.1:5000", {}, "10.9.0.1", "remote"},
      {"an unreadable entry stops the walk", {"10.9.0.0/16"}, "10.9.0.1:5000",
       {{"X-Forwarded-For", "127.0.0.5, junk, 10.9.0.3"}}, "10.9.0.3", "remote"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<net::Prefix> proxies;
    for (const std::string& p : c.proxies) proxies.push_back(net::Prefix::ParseLenient(p).value());
    // Built directly, without a server, because a real connection could not come from the peer
    // addresses in the table.
    AuthAPI auth(svc_, {}, proxies, {net::Prefix::ParseLenient("127.0.0.0/8").value()}, {});
    http::Request r = http::NewRequest("GET", "/", "");
    r.remote_addr = c.peer;
    for (const auto& [k, v] : c.headers) r.header.Set(k, v);
    identity::RequestMeta m = auth.Meta(r);
    EXPECT_EQ(m.client_ip.String(), c.want_ip);
    EXPECT_EQ(m.network, c.want_network);
  }
  // The undeclared-proxy warning is written once however many such requests come.
  AuthAPI auth(svc_, log_.logger(), {}, {}, {});
  for (int i = 0; i < 3; ++i) {
    http::Request r = http::NewRequest("GET", "/", "");
    r.remote_addr = "127.0.0.1:1";
    // The standard Forwarded header is a sign of a proxy too, besides the two X- headers used in
    // the table.
    r.header.Set("Forwarded", "for=1.2.3.4");
    auth.Meta(r);
  }
  EXPECT_EQ(log_.With("request forwarded by a proxy that is not declared: its clients count as remote until "
                      "QUILLMERE_TRUSTED_PROXIES lists it")
                .size(),
            1u);
}

// A password from outside the home over plain HTTP is warned about, once an hour.
TEST_F(AuthTest, PlainHTTPPasswordWarning) {
  // Must match the logged message exactly, as the log is searched by it.
  const std::string warning =
      "a password came from outside the home over plain HTTP: anyone on its way could read it; put the server "
      "behind HTTPS (a reverse proxy, or the TLS of your box)";
  // No account exists, so these sign-ins cannot succeed. The warning does not depend on that: the
  // password has crossed the network either way.
  nlohmann::json login = {{"email", "a@example.org"}, {"password", "whatever-long"}, {"device", {{"client", "x"}}}};
  Post("/api/v1/auth/login", login, {Origin()});  // from home: nothing
  EXPECT_TRUE(log_.With(warning).empty());
  // With no trusted proxy the header makes the client remote. Three requests in a row fall within
  // the hour and leave one line.
  for (int i = 0; i < 3; ++i) Post("/api/v1/auth/login", login, {Origin(), "X-Forwarded-For: 203.0.113.9"});
  std::vector<nlohmann::ordered_json> lines = log_.With(warning);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["route"], "POST /api/v1/auth/login");
}

TEST_F(AuthTest, AdminOnly) {
  testing::HttpResponse r = Post("/api/v1/setup", SetupBody(std::string(kCode), "token"), {Origin()});
  std::string token = JSON(r)["token"], secret = JSON(r)["device_secret"];
  identity::Principal p =
      svc_->Authenticate(ctx_, token, {net::Addr::Parse("127.0.0.1").value(), "local"}).value();
  // Same order as for a real device: the quick code is set under the password session, then a
  // logout that does not forget the account, then an unlock with the code. The result is an
  // administrator's session that has not proved the password.
  ASSERT_TRUE(svc_->SetQuickCode(ctx_, "2468", p));
  ASSERT_TRUE(svc_->Logout(ctx_, false, p));
  std::string quick = svc_->Unlock(ctx_, secret, p.account_id, "quick_code", "2468",
                                   {net::Addr::Parse("127.0.0.1").value(), "local"})
                          ->token;
  AuthAPI auth(svc_, {}, {}, {net::Prefix::ParseLenient("127.0.0.0/8").value()}, {});
  int called = 0;
  // Authed works out the principal from the token and hands it on; AdminOnly then decides whether
  // the inner handler runs. An unknown token therefore ends in 401 and a known one that is not
  // enough in 403.
  http::Handler h = auth.Authed(auth.AdminOnly(
      [&](http::ResponseWriter& w, http::Request&, const identity::Principal&) { ++called, w.WriteHeader(200); }));
  // Calls the handler in memory with a new request and recorder each time. The peer address is set
  // by hand, because no connection supplies one.
  auto run = [&](std::string tok) {
    http::Request req = http::NewRequest("GET", "/x", "");
    req.remote_addr = "127.0.0.1:1";
    req.header.Set("Authorization", "Bearer " + tok);
    http::ResponseRecorder rec;
    h(rec, req);
    return rec;
  };
  http::ResponseRecorder refused = run(quick);
  EXPECT_EQ(refused.status(), 403);
  EXPECT_NE(refused.body().find("\"not allowed\""), std::string::npos);
  // The status alone would not prove it: the counter shows that the inner handler was never
  // entered.
  EXPECT_EQ(called, 0);
  EXPECT_EQ(run("unknown").status(), 401);
  // A fresh principal is needed, because p belongs to the session that was logged out. After the
  // password is confirmed, the same token passes.
  identity::Principal qp = svc_->Authenticate(ctx_, quick, {net::Addr::Parse("127.0.0.1").value(), "local"}).value();
  ASSERT_TRUE(svc_->ConfirmPassword(ctx_, kPassword, qp));
  EXPECT_EQ(run(quick).status(), 200);
  EXPECT_EQ(called, 1);
}

// --- Behind nginx terminating TLS on loopback -------------------------------------------

// One HTTPS request on a new connection (the test's own certificate is not checked): the
// status, the header lines and the body.
struct TLSAnswer {
  // Stays 0 when the connection or the handshake fails or no complete header arrives, so a check
  // on the status also catches those.
  int status = 0;
  std::vector<std::string> headers;
  std::string body;
};
// Reads until the peer closes, so the request must carry "Connection: close"; on a connection kept
// open the read would go on waiting.
TLSAnswer HTTPSDo(const std::string& addr, const std::string& request) {
  TLSAnswer out;
  int fd = quillmere::testing::Dial(addr);
  if (fd < 0) return out;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  std::string raw;
  if (SSL_connect(ssl) == 1 && SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
    char buf[4096];
    for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;) raw.append(buf, static_cast<size_t>(n));
  }
  // SSL_set_fd leaves the socket to its owner, so SSL_free does not close it and it is closed
  // separately afterwards.
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return out;
  std::vector<std::string_view> lines = strings::Split(std::string_view(raw).substr(0, end), "\r\n");
  // Reads the three digits after "HTTP/1.1 ", which is nine characters long: "HTTP/1.1 201
  // Created" gives 201.
  out.status = std::atoi(std::string(lines[0].substr(9, 3)).c_str());
  for (size_t i = 1; i < lines.size(); ++i) out.headers.emplace_back(lines[i]);
  // Skips the four bytes of the blank line. The body is kept as received, with no decoding of
  // chunks.
  out.body = raw.substr(end + 4);
  return out;
}

// nginx terminating TLS with a certificate made for the test, forwarding to upstream.
std::unique_ptr<quillmere::testing::Nginx> TLSNginx(const std::string& work, const std::string& upstream) {
  std::string cert = work + "/cert.pem", key = work + "/key.pem";
  std::string gen = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost"
                    " -keyout " + key + " -out " + cert + " >/dev/null 2>&1";
  if (std::system(gen.c_str()) != 0) return nullptr;
  // Sprintf turns %%PORT%% into %PORT% and fills the three %s with cert, key and upstream.
  // $http_host keeps the port the client used, so that the Origin can match the Host, and
  // X-Forwarded-Proto tells the server that the client came over HTTPS.
  return std::make_unique<quillmere::testing::Nginx>(work, Sprintf(R"(  server {
    listen 127.0.0.1:%%PORT%% ssl;
    ssl_certificate %s;
    ssl_certificate_key %s;
    location / {
      proxy_pass http://%s;
      proxy_set_header Host $http_host;
      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
      proxy_set_header X-Forwarded-Proto $scheme;
    }
  })",
                                                                   cert, key, upstream));
}

TEST_F(AuthTest, BehindATLSProxy) {
  if (std::system("command -v nginx >/dev/null 2>&1 && command -v openssl >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "nginx or openssl is not installed";
  }
  // nginx connects from loopback, so that address must be trusted for its forwarding headers to be
  // believed. This comes before TLSNginx because the restart changes the server's address.
  Start({net::Prefix::ParseLenient("127.0.0.1").value()});
  // Declared before the proxy so that the directory is removed after nginx is gone.
  quillmere::testing::TempDir work;
  std::unique_ptr<quillmere::testing::Nginx> proxy = TLSNginx(work.path(), server_->addr());
  ASSERT_TRUE(proxy && proxy->up());
  const quillmere::testing::Nginx& nginx = *proxy;
  std::string body = SetupBody().dump();
  // The origin is https although the server itself is reached over plain HTTP, so it matches only
  // if the forwarded scheme is used.
  TLSAnswer a = HTTPSDo(nginx.addr(), "POST /api/v1/setup HTTP/1.1\r\nHost: " + nginx.addr() +
                                          "\r\nOrigin: https://" + nginx.addr() +
                                          "\r\nContent-Type: application/json\r\nConnection: close\r\n"
                                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_EQ(a.status, 201) << a.body;
  std::vector<std::string> cookies;
  bool hsts = false;
  for (const std::string& h : a.headers) {
    // "set-cookie:" is 11 characters long, and the value starts at 12, after the space.
    // "strict-transport-security:" is 26.
    if (strings::EqualFold(h.substr(0, 11), "set-cookie:")) cookies.push_back(h.substr(12));
    hsts = hsts || strings::EqualFold(h.substr(0, 26), "strict-transport-security:");
  }
  EXPECT_TRUE(hsts);
  ASSERT_EQ(cookies.size(), 3u);
  for (const std::string& c : cookies) {
    // Browsers accept a __Host- cookie only when it is Secure, has the path / and names no domain,
    // so the prefix and the two attributes must go together. Over plain HTTP the names have no
    // prefix.
    EXPECT_TRUE(c.starts_with("__Host-quillmere_")) << c;
    EXPECT_NE(c.find("; Secure"), std::string::npos) << c;
    EXPECT_NE(c.find("; Path=/"), std::string::npos) << c;
  }
  // The client behind the proxy is local (loopback), so the setup was accepted; an http
  // origin on this HTTPS request is refused.
  TLSAnswer cross = HTTPSDo(nginx.addr(), "POST /api/v1/auth/login HTTP/1.1\r\nHost: " + nginx.addr() +
                                              "\r\nOrigin: http://" + nginx.addr() +
                                              "\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  EXPECT_EQ(cross.status, 403) << cross.body;
}

}  // namespace
}  // namespace quillmere::httpapi
