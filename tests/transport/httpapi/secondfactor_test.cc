// The second factor and sign-in links over HTTP, with codes from oathtool.
#include <sched.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "accounts_fixture.h"
#include "base/process.h"
#include "base/strings.h"
#include "transport/httpapi/account_routes.h"

namespace quillmere::httpapi {
namespace {

// A view of a literal, so data() ends in a null character, as access() requires.
constexpr std::string_view kOathtool = "/usr/bin/oathtool";

class SecondFactorHTTPTest : public AccountsFixture {
 protected:
  void SetUp() override {
    // The base sets up the server and the owner, and Invite needs them, so this call comes first.
    AccountsFixture::SetUp();
    alice_ = Invite("adult", "alice@example.org");
  }
  // The authenticator's code of the secret, `later` seconds from now.
  std::string Oath(const std::string& secret, int later = 0) {
    // The first argument is the program's own name, as for any exec; the file to run is given by
    // path. The -b option tells oathtool that the secret is in base32.
    Command c{.path = std::string(kOathtool), .args = {"oathtool", "--totp", "-b", secret}};
    // Shifts the tool's clock and not the server's. With later = 30 the argument is "-N+30
    // seconds", one argument with a space in it, and the result is the code of the next 30-second
    // step.
    if (later != 0) c.args.push_back("-N+" + std::to_string(later) + " seconds");
    Result<std::string> out = Output(ctx_, c);
    // A failing tool marks the test as failed and yields an empty code; the test goes on with it
    // instead of reading a missing value.
    EXPECT_TRUE(out) << (out ? "" : out.error().Message());
    return out ? std::string(strings::TrimSpace(*out)) : "";
  }
  // Gives 201 and a session while the second factor is off, and 401 with a challenge once it is
  // on, so the tests also use its status to tell which state the account is in.
  testing::HttpResponse LoginAlice() {
    return Do("POST", "/api/v1/auth/login", {},
              {{"email", "alice@example.org"}, {"password", kAlicePassword}, {"device", {{"client", "tv"}}},
               {"session_mode", "token"}});
  }
  testing::HttpResponse CompleteWith(const std::string& challenge, const std::string& code) {
    return Do("POST", "/api/v1/auth/second-factor", {},
              {{"challenge", challenge}, {"code", code}, {"session_mode", "token"}});
  }
  static constexpr std::string_view kAlicePassword = "Kx9#mPq2vL-alice";
  Caller alice_;
};

TEST_F(SecondFactorHTTPTest, EnrolSignInRenewDisable) {
  if (access(kOathtool.data(), X_OK) != 0) GTEST_SKIP() << "oathtool is not installed";
  nlohmann::json pw = {{"password", kAlicePassword}};
  testing::HttpResponse first = Do("POST", "/api/v1/me/second-factor", alice_, pw);
  ASSERT_EQ(first.status, 201) << first.body;
  EXPECT_EQ(first.header.Get("Cache-Control"), "no-store");
  std::string old_secret = JSON(first)["secret"];
  // Enrolling again before confirming is allowed and replaces the first secret, as the refused
  // code of old_secret shows below.
  testing::HttpResponse second = Do("POST", "/api/v1/me/second-factor", alice_, pw);
  std::string secret = JSON(second)["secret"];
  EXPECT_TRUE(std::regex_match(secret, std::regex("[A-Z2-7]{32}")));
  EXPECT_EQ(JSON(second)["otpauth_uri"],
            "otpauth://totp/Quillmere:alice@example.org?issuer=Quillmere&secret=" + secret);

  testing::HttpResponse r = Do("POST", "/api/v1/me/second-factor/confirm", alice_, {{"code", Oath(old_secret)}});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(Code(r), "second_factor_invalid");
  r = Do("POST", "/api/v1/me/second-factor/confirm", alice_, {{"code", Oath(secret)}});
  ASSERT_EQ(r.status, 200) << r.body;
  std::vector<std::string> recovery = JSON(r)["recovery_codes"];
  ASSERT_EQ(recovery.size(), 10u);
  EXPECT_TRUE(std::regex_match(recovery[0], std::regex("[a-z2-7]{4}-[a-z2-7]{4}")));
  // Uses the next step's code so that the 409 comes from the factor being on already and not from
  // a code used twice.
  r = Do("POST", "/api/v1/me/second-factor/confirm", alice_, {{"code", Oath(secret, 30)}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(Code(r), "second_factor_enabled");
  EXPECT_EQ(JSON(Do("GET", "/api/v1/me", alice_))["second_factor"], true);

  // Sign-in: a challenge instead of a session, then the next step's code.
  r = LoginAlice();
  ASSERT_EQ(r.status, 401);
  EXPECT_FALSE(r.header.Has("Set-Cookie"));
  // An ordered document keeps the keys as the server sent them. A plain json object would sort
  // them, and the comparison of the key list below would say nothing about the order.
  nlohmann::ordered_json problem = nlohmann::ordered_json::parse(r.body);
  EXPECT_EQ(problem["code"], "second_factor_required");
  EXPECT_EQ(problem["title"], "this account asks for the code of its authenticator app");
  std::vector<std::string> keys;
  for (auto it = problem.begin(); it != problem.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "title", "status", "code", "correlation_id", "challenge",
                                            "expires_at"}));
  std::string challenge = problem["challenge"];
  EXPECT_EQ(challenge.size(), 43u);
  // The current step's code went into the confirmation, so the sign-in takes the one after it.
  // This avoids waiting 30 seconds and relies on the server accepting a code one step early.
  r = CompleteWith(challenge, Oath(secret, 30));
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_FALSE(JSON(r).value("token", "").empty());
  EXPECT_EQ(JSON(r)["account"]["id"], alice_.account_id);
  // That step serves no other sign-in.
  r = CompleteWith(JSON(LoginAlice())["challenge"], Oath(secret, 30));
  EXPECT_EQ(Code(r), "second_factor_invalid");

  // A recovery code in capitals without its dash, once; then renewed codes void the rest.
  std::string typed = strings::ToUpper(recovery[0].substr(0, 4) + recovery[0].substr(5));
  EXPECT_EQ(CompleteWith(JSON(LoginAlice())["challenge"], typed).status, 201);
  EXPECT_EQ(Code(CompleteWith(JSON(LoginAlice())["challenge"], typed)), "second_factor_invalid");
  r = Do("POST", "/api/v1/me/second-factor/recovery-codes", alice_, pw);
  ASSERT_EQ(r.status, 200);
  std::vector<std::string> renewed = JSON(r)["recovery_codes"];
  // recovery[1] has never been used; it is refused because renewing replaced the whole set. The
  // same position in the new set works.
  EXPECT_EQ(Code(CompleteWith(JSON(LoginAlice())["challenge"], recovery[1])), "second_factor_invalid");
  EXPECT_EQ(CompleteWith(JSON(LoginAlice())["challenge"], renewed[1]).status, 201);

  // A wrong password leaves it on; the administrator turns it off.
  r = Do("POST", "/api/v1/me/second-factor/disable", alice_, {{"password", "wrong"}});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(Code(r), "invalid_credentials");
  // 401 is the answer that carries a challenge, so the factor is still on after the wrong
  // password.
  EXPECT_EQ(LoginAlice().status, 401);
  // This route is for administrators, and the account's own holder is refused as well; she has the
  // disable route and her password for that.
  EXPECT_EQ(Do("DELETE", "/api/v1/accounts/" + alice_.account_id + "/second-factor", alice_).status, 403);
  EXPECT_EQ(Do("DELETE", "/api/v1/accounts/acc_nope/second-factor", owner_).status, 404);
  EXPECT_EQ(Do("DELETE", "/api/v1/accounts/" + alice_.account_id + "/second-factor", owner_).status, 204);
  // The password alone opens a session again, so the removal took effect at once.
  EXPECT_EQ(LoginAlice().status, 201);
  r = Do("POST", "/api/v1/me/second-factor/disable", alice_, pw);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(Code(r), "second_factor_not_enabled");
  // One event for the administrator's removal. The wrong password, the 403, the 404 and the 409
  // leave none.
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE action = 'account.second_factor_disabled'"), 1);
}

TEST_F(SecondFactorHTTPTest, RefusalsBeforeTheService) {
  Caller quick = QuickUnlockedOwner();
  for (std::string_view path : {"/api/v1/me/second-factor", "/api/v1/me/second-factor/confirm",
                                "/api/v1/me/second-factor/recovery-codes", "/api/v1/me/second-factor/disable"}) {
    // Each route gets the field it expects, and the owner's right password where one is asked for,
    // so that the 403 comes from the kind of session and not from the body.
    nlohmann::json body = path.ends_with("confirm") ? nlohmann::json{{"code", "123456"}}
                                                    : nlohmann::json{{"password", kPassword}};
    testing::HttpResponse r = Do("POST", path, quick, body);
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(JSON(r)["title"], "enter your password first: a session opened by quick code cannot do this");
  }
  EXPECT_EQ(Do("POST", "/api/v1/me/second-factor", {}, {{"password", kPassword}}).status, 401);
  // The mode is matched by exact case: "Token" is a bad request, and it is refused before the
  // challenge is looked at, since the same unknown challenge gives 401 just below.
  testing::HttpResponse r = Do("POST", "/api/v1/auth/second-factor", {},
                               {{"challenge", "x"}, {"code", "123456"}, {"session_mode", "Token"}});
  EXPECT_EQ(r.status, 400);
  r = Do("POST", "/api/v1/auth/second-factor", {}, {{"challenge", "x"}, {"code", "123456"}});
  EXPECT_EQ(r.status, 401);
  // A challenge the server does not know is reported as expired, so the answer does not tell
  // whether it ever existed.
  EXPECT_EQ(Code(r), "second_factor_expired");
}

TEST_F(SecondFactorHTTPTest, SignInLinks) {
  testing::HttpResponse r = Do("POST", "/api/v1/me/sign-in-links", alice_);
  ASSERT_EQ(r.status, 201) << r.body;
  nlohmann::json link = JSON(r);
  std::string id = link["id"], token = link["token"];
  EXPECT_TRUE(id.starts_with("sil_"));
  EXPECT_EQ(token.size(), 43u);
  Time expires = ParseRFC3339(link["expires_at"].get<std::string>()).value();
  // The link was made before Now() is read here, so two minutes from now is a firm upper bound.
  // The lower bound leaves five seconds for the request itself and for any rounding of the
  // timestamp.
  EXPECT_LE(expires, Now() + minutes(2));
  EXPECT_GE(expires, Now() + minutes(2) - seconds(5));
  ASSERT_TRUE(link["lan_urls"].is_array());
  std::string port = server_->addr().substr(server_->addr().rfind(':'));
  // The list depends on the machine and may be empty, in which case nothing is compared. The table
  // test further down covers the choice of addresses.
  for (const std::string url : link["lan_urls"]) EXPECT_TRUE(url.ends_with(port)) << url;
  EXPECT_EQ(JSON(Do("GET", "/api/v1/me/sign-in-links/" + id, alice_))["state"], "pending");

  nlohmann::json body = {{"token", token}, {"device", {{"name", "Salon"}, {"client", "web"}}}};
  // Cookie mode is refused for links. The refusal must not use up the token, because the next
  // request redeems the same one with success.
  EXPECT_EQ(Do("POST", "/api/v1/auth/sign-in-links/redeem", {},
               {{"token", token}, {"device", {{"client", "web"}}}, {"session_mode", "cookie"}})
                .status,
            400);
  r = Do("POST", "/api/v1/auth/sign-in-links/redeem", {}, body);
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_FALSE(r.header.Has("Set-Cookie"));
  EXPECT_FALSE(JSON(r).value("token", "").empty());
  EXPECT_FALSE(JSON(r).value("device_secret", "").empty());
  EXPECT_EQ(JSON(r)["account"]["id"], alice_.account_id);
  // Links serve once. A used link has its own code and 410, whereas a token that was never issued
  // is reported as expired at the end of the test.
  r = Do("POST", "/api/v1/auth/sign-in-links/redeem", {}, body);
  EXPECT_EQ(r.status, 410);
  EXPECT_EQ(Code(r), "sign_in_link_used");

  nlohmann::json state = JSON(Do("GET", "/api/v1/me/sign-in-links/" + id, alice_));
  EXPECT_EQ(state["state"], "used");
  EXPECT_EQ(state["device_name"], "Salon");
  // Another account gets 404 even though the owner is an administrator, so the answer does not
  // reveal that the link exists.
  EXPECT_EQ(Do("GET", "/api/v1/me/sign-in-links/" + id, owner_).status, 404);
  // Swaps only the prefix: "sil_abc" becomes "acc_abc". The rest of the id is right, so the prefix
  // must be checked.
  EXPECT_EQ(Do("GET", "/api/v1/me/sign-in-links/acc" + id.substr(3), alice_).status, 404);
  EXPECT_EQ(Code(Do("POST", "/api/v1/auth/sign-in-links/redeem", {}, {{"token", "never"}, {"device", {{"client", "web"}}}})),
            "sign_in_link_expired");
}

// lan_urls: private IPv4 addresses of interfaces that are up and not loopback, with the
// port the request arrived on.
TEST(LanURLsTest, Table) {
  auto at = [](std::string name, std::string addr, bool up = true, bool loopback = false) {
    return net::InterfaceAddr{.name = name, .up = up, .loopback = loopback, .addr = net::Addr::Parse(addr).value()};
  };
  std::vector<net::InterfaceAddr> machine = {
      at("lo", "127.0.0.1", true, true),    at("eth0", "192.168.1.20"),       at("eth0", "fe80::1"),
      at("eth0", "2001:db8::5"),           at("eth1", "203.0.113.9"),        at("wg0", "10.8.0.1"),
      at("down0", "192.168.2.1", false),   at("docker0", "172.17.0.1"),      at("x", "172.32.0.1"),
      at("m", "::ffff:192.168.5.5"),
  };
  struct Case {
    std::string local;
    std::vector<std::string> want;
  };
  // Only the port is taken from the local address: "[::1]:8443" still gives the machine's IPv4
  // addresses, each with 8443. When no port can be read, as with an empty text, a bare address or
  // a socket name, the result is an empty list.
  for (const Case& c : std::vector<Case>{
           {"192.168.1.20:8080",
            {"http://192.168.1.20:8080", "http://10.8.0.1:8080", "http://172.17.0.1:8080", "http://192.168.5.5:8080"}},
           {"[::1]:8443",
            {"http://192.168.1.20:8443", "http://10.8.0.1:8443", "http://172.17.0.1:8443", "http://192.168.5.5:8443"}},
           {"", {}},
           {"192.168.1.20", {}},
           {"@socket", {}},
       }) {
    EXPECT_EQ(LanURLs(c.local, machine), c.want) << c.local;
  }
  EXPECT_EQ(LanURLs("192.168.1.20:80", {at("eth1", "203.0.113.9"), at("eth0", "2001:db8::5")}),
            std::vector<std::string>{});
}

// The real interface list, in a network namespace of its own holding 192.168.1.20.
TEST(LanURLsTest, InANetworkNamespace) {
  std::string ip = access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip";
  if (access(ip.c_str(), X_OK) != 0) GTEST_SKIP() << "the ip program is not installed";
  std::vector<std::string> got;
  // GTEST_SKIP returns only from the function it stands in, which inside the thread would be the
  // lambda. The reason is therefore kept here and raised after the join.
  std::string skip;
  // Namespaces belong to a thread: this one enters its own, starts ip from it, and lists.
  std::thread t([&] {
    // Moves only the calling thread, so the rest of the test program keeps its network. It usually
    // needs privileges, hence a skip and not a failure.
    if (unshare(CLONE_NEWNET) != 0) {
      skip = "cannot make a network namespace here";
      return;
    }
    auto run = [&](std::vector<std::string> args) {
      args.insert(args.begin(), "ip");
      return Output(Context(), Command{.path = ip, .args = args}).has_value();
    };
    // A dummy interface is tried first; a veth pair does as well where dummies are unavailable.
    // Either way the address goes on q0.
    if (!run({"link", "add", "q0", "type", "dummy"}) &&
        !run({"link", "add", "q0", "type", "veth", "peer", "name", "q1"})) {
      skip = "neither a dummy nor a veth interface can be made here";
      return;
    }
    // Bringing lo up matters for the result: it must then be left out for being a loopback and not
    // merely for being down.
    if (!run({"addr", "add", "192.168.1.20/24", "dev", "q0"}) || !run({"link", "set", "q0", "up"}) ||
        !run({"link", "set", "lo", "up"})) {
      skip = "the interface cannot be configured";
      return;
    }
    http::Request r;
    // Supplies the port alone. The host here is the loopback, and the expected URL carries the
    // interface's address with 8080.
    r.local_addr = "127.0.0.1:8080";
    got = LanURLs(r);
  });
  // The thread writes got and skip without a lock, so they may be read only after this.
  t.join();
  if (!skip.empty()) GTEST_SKIP() << skip;
  EXPECT_EQ(got, std::vector<std::string>{"http://192.168.1.20:8080"});
}

}  // namespace
}  // namespace quillmere::httpapi
