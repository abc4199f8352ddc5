// Pairing a television and password resets over HTTP.
#include <regex>

#include "accounts_fixture.h"
#include "base/strings.h"

namespace quillmere::httpapi {
namespace {

// Follows two ways of signing in without a password at hand, through the HTTP routes. In pairing,
// the television starts without an account and receives a short code and a poll token; a signed-in
// account approves the code, and the next poll with the token opens the session. In a reset, an
// administrator or the command line makes a code, and whoever holds it redeems it with a new
// password. Codes and tokens work once, so the order of requests inside a test matters.
class PairingHTTPTest : public AccountsFixture {
 protected:
  void SetUp() override {
    AccountsFixture::SetUp();
    // The path must be the one WriteLocalReset uses inside the same folder, or the server would
    // not find the code in CommandLineCode.
    svc_->SetLocalResetFile(tmp_.Join("password-reset"));  // before any request of the test
    alice_ = Invite("adult", "alice@example.org");
  }
  nlohmann::json Start() {
    testing::HttpResponse r = Do("POST", "/api/v1/auth/pairings", {}, {{"device", {{"name", "Salon"}, {"client", "tv"}}}});
    EXPECT_EQ(r.status, 201) << r.body;
    return JSON(r);
  }
  testing::HttpResponse Poll(const std::string& token, std::vector<std::string> extra = {}) {
    return Do("POST", "/api/v1/auth/pairings/poll", {}, {{"poll_token", token}}, std::move(extra));
  }
  Caller alice_;
};

TEST_F(PairingHTTPTest, StartApprovePoll) {
  nlohmann::json s = Start();
  std::string code = s["code"];
  // The alphabet leaves out I, L, O, 0 and 1, which are easily confused when read from a screen.
  EXPECT_TRUE(std::regex_match(code, std::regex("[A-HJKMNP-Z2-9]{4}-[A-HJKMNP-Z2-9]{4}"))) << code;
  EXPECT_EQ(s["poll_token"].get<std::string>().size(), 43u);
  EXPECT_EQ(s["interval_ms"], 3000);
  EXPECT_TRUE(ParseRFC3339(s["expires_at"].get<std::string>()));

  testing::HttpResponse r = Poll(s["poll_token"]);
  // Polling before approval does not use up the token: the same one signs in below.
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, "");
  // Polling takes no session_mode, unlike redeeming a reset code, and refuses the request.
  EXPECT_EQ(Do("POST", "/api/v1/auth/pairings/poll", {}, {{"poll_token", s["poll_token"]}, {"session_mode", "token"}})
                .status,
            400);

  // Drops the dash at index 4 and lowers the case, so ABCD-EFGH is sent as abcdefgh: typing must
  // not have to be exact.
  r = Do("POST", "/api/v1/me/pairings", alice_, {{"code", strings::ToLower(code.substr(0, 4) + code.substr(5))}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(JSON(r)["device_name"], "Salon");
  EXPECT_EQ(Do("POST", "/api/v1/me/pairings", alice_, {{"code", code}}).status, 404);

  // Even with a device cookie in the request, a paired device gets its token and secret in the
  // body and no cookie.
  r = Poll(s["poll_token"], {"Cookie: quillmere_device=whatever"});
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_FALSE(r.header.Has("Set-Cookie"));
  EXPECT_FALSE(JSON(r).value("token", "").empty());
  EXPECT_FALSE(JSON(r).value("device_secret", "").empty());
  EXPECT_EQ(JSON(r)["account"]["id"], alice_.account_id);
  // The token is spent once it has opened a session.
  EXPECT_EQ(Code(Poll(s["poll_token"])), "not_found");

  // Typed with a space between its halves.
  s = Start();
  code = s["code"];
  EXPECT_EQ(Do("POST", "/api/v1/me/pairings", alice_, {{"code", code.substr(0, 4) + " " + code.substr(5)}}).status, 200);
  EXPECT_EQ(Do("POST", "/api/v1/me/pairings", {}, {{"code", code}}).status, 401);
}

TEST_F(PairingHTTPTest, AdministratorsResetCodes) {
  EXPECT_EQ(Do("POST", "/api/v1/accounts/" + owner_.account_id + "/password-resets", alice_).status, 403);
  EXPECT_EQ(Do("POST", "/api/v1/accounts/acc_bad/password-resets", owner_).status, 404);
  testing::HttpResponse r = Do("POST", "/api/v1/accounts/" + alice_.account_id + "/password-resets", owner_);
  ASSERT_EQ(r.status, 201) << r.body;
  std::string code = JSON(r)["code"];
  // The code stands after the # because browsers do not send that part of an address to the
  // server.
  EXPECT_EQ(JSON(r)["path"], "/mot-de-passe#" + code);

  r = Do("POST", "/api/v1/auth/password-resets/lookup", {}, {{"code", strings::ToLower(code)}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(JSON(r)["email"], "alice@example.org");
  EXPECT_EQ(JSON(r)["display_name"], "alice");

  // The two failed attempts, a short password and a wrongly cased mode, must not use up the code:
  // the third redeems the same one.
  nlohmann::json redeem = {{"code", code}, {"password", "short"}, {"device", {{"client", "web"}}}, {"session_mode", "token"}};
  r = Do("POST", "/api/v1/auth/password-resets/redeem", {}, redeem);
  EXPECT_EQ(r.status, 422);
  EXPECT_TRUE(JSON(r)["errors"].contains("password"));
  redeem["session_mode"] = "Token";
  EXPECT_EQ(Do("POST", "/api/v1/auth/password-resets/redeem", {}, redeem).status, 400);
  redeem["session_mode"] = "token";
  redeem["password"] = "Zx8#nPq3vL-fresh";
  r = Do("POST", "/api/v1/auth/password-resets/redeem", {}, redeem);
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(Do("GET", "/api/v1/me", alice_).status, 401);  // earlier sessions revoked
  EXPECT_EQ(Do("GET", "/api/v1/me", SignedIn(r, 201)).status, 200);
  r = Do("POST", "/api/v1/auth/password-resets/redeem", {}, redeem);
  EXPECT_EQ(r.status, 410);
  EXPECT_EQ(Code(r), "password_reset_invalid");
}

// The code the command line writes is read by the running server.
TEST_F(PairingHTTPTest, CommandLineCode) {
  // The email is written in another case than at the invitation and must still find the account.
  identity::ResetCode c = identity::WriteLocalReset(tmp_.path(), "Alice@Example.org", Now()).value();
  nlohmann::json redeem = {{"code", c.code}, {"password", "Zx8#nPq3vL-fresh"}, {"device", {{"client", "web"}}},
                           {"session_mode", "token"}};
  testing::HttpResponse r = Do("POST", "/api/v1/auth/password-resets/redeem", {}, redeem);
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(Code(Do("POST", "/api/v1/auth/password-resets/redeem", {}, redeem)), "password_reset_invalid");
  // Exactly one event, although the code was sent twice: the refused second attempt is not
  // recorded as a reset.
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE action = 'account.password_reset' "
                  "AND json_extract(details, '$.by') = 'server_command'"),
            1);
}

}  // namespace
}  // namespace quillmere::httpapi
