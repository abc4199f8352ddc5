// The debrid module's wire client: answers held to their bounds, module failures mapped to
// the debrid codes, its own time limit told apart from the caller's end, and CleanDomain.
#include <gtest/gtest.h>

#include "debrid/remote/remote.h"
#include "modules/protocol/protocol.h"

namespace quillmere::debrid::remote {
namespace {

using nlohmann::json;

// Ignores the method and its parameters and gives the same answer to every call, so these tests
// check how Provider reads an answer, not what it sends.
Caller Answering(json answer) {
  return [answer](const Context&, std::string_view, const json&, json& result) -> Status {
    result = answer;
    return Ok();
  };
}
// Fails with a protocol error that carries a code, as opposed to a plain failure without one,
// which the unreachable case below uses.
Caller Refusing(std::string code, std::string message) {
  return [code, message](const Context&, std::string_view, const json&, json&) -> Status {
    return Fail(Error::Make(protocol::Error(code, message)));
  };
}
// A module that answers only when the context ends, with the context's error.
Caller Silent() {
  return [](const Context& ctx, std::string_view, const json&, json&) -> Status {
    // The 30 seconds lie far beyond the limits used in the tests, so it is the context's end that
    // wakes this wait and gives the error returned next.
    ctx.WaitFor(seconds(30));
    return Fail(ctx.Err());
  };
}

TEST(DebridRemoteTest, ConnectAnswers) {
  struct Case {
    std::string name;
    Caller call;
    std::string code, text;
  };
  // Of these failures only debrid_not_premium keeps its code and its message; the others become
  // debrid_unavailable with a fixed text, so "plus tard" never reaches the user. In the message
  // that is kept, the control byte turns into a space, hence the two spaces in the expected text.
  for (const Case& c : std::vector<Case>{
           {"no token", Answering({{"token", ""}, {"name", "x"}}), "debrid_unavailable",
            "Le module de débridage n'a pas donné de jeton."},
           {"a token of 8193 bytes", Answering({{"token", std::string(8193, 't')}}), "debrid_unavailable",
            "Le module de débridage a donné une réponse trop longue."},
           {"not premium keeps its code", Refusing("debrid_not_premium", "Compte\x01 expiré"), "debrid_not_premium",
            "Compte  expiré"},
           {"another code", Refusing("busy", "plus tard"), "debrid_unavailable", "Le module de débridage ne répond pas."},
           {"an unreachable module", [](const Context&, std::string_view, const json&,
                                       json&) -> Status { return Fail(Error::New("protocol: closed")); },
            "debrid_unavailable", "Le module de débridage ne répond pas."},
       }) {
    Result<std::pair<std::string, Account>> r = Provider(c.call).Connect(Context(), "login", "pw");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(CodeOf(r.error()), c.code) << c.name;
    EXPECT_EQ(r.error().Message(), c.text) << c.name;
  }
  // 8192 bytes is the longest token accepted, one less than the case refused above. The control
  // byte ending the name becomes a space and is not trimmed away.
  Result<std::pair<std::string, Account>> ok =
      Provider(Answering({{"token", std::string(8192, 't')}, {"name", "Zoé\x02"}, {"premium_until", "2027-01-02T03:04:05Z"}}))
          .Connect(Context(), "login", "pw");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->first.size(), 8192u);
  EXPECT_EQ(ok->second.name, "Zoé ");
  EXPECT_EQ(ok->second.premium_until, ParseRFC3339("2027-01-02T03:04:05Z").value());
}

TEST(DebridRemoteTest, ItsOwnLimitAgainstTheCallersEnd) {
  // The caller's context has no end here, so the provider's own 50 ms limit fires and the silence
  // counts as the module's failure.
  Result<std::string> slow = Provider(Silent(), milliseconds(50)).Unlock(Context(), "t", "https://x.test/a");
  ASSERT_FALSE(slow);
  EXPECT_EQ(CodeOf(slow.error()), "debrid_unavailable");
  EXPECT_EQ(slow.error().Message(), "Le module de débridage ne répond pas.");

  // Now the caller's 20 ms run out long before the provider's 5 seconds. The deadline error must
  // come through unmapped and without a code, so that a caller who stopped waiting is not told
  // that the module is down.
  auto [ctx, cancel] = WithTimeout(Context(), milliseconds(20));
  Result<std::string> cut = Provider(Silent(), seconds(5)).Unlock(ctx, "t", "https://x.test/a");
  cancel();
  ASSERT_FALSE(cut);
  EXPECT_TRUE(Is(cut.error(), kDeadlineExceeded)) << cut.error().Message();
  EXPECT_EQ(CodeOf(cut.error()), "");
}

TEST(DebridRemoteTest, UnlockSubmitAndTorrent) {
  // An empty link is handed on as a success, unlike an empty token, which Connect refuses.
  EXPECT_EQ(Provider(Answering({{"link", ""}})).Unlock(Context(), "t", "l").value(), "");
  EXPECT_FALSE(Provider(Answering({{"link", std::string(8193, 'l')}})).Unlock(Context(), "t", "l"));
  auto submitted = Provider(Answering({{"ref", "r1"}, {"name", "N"}, {"size", 10}, {"ratio", 0.5}, {"peers", 3},
                                       {"rate", 7}, {"link", "https://x.test/f"}}))
                       .SubmitMagnet(Context(), "t", "magnet:?xt=urn:btih:x")
                       .value();
  EXPECT_EQ(submitted.first, "r1");
  // The whole struct is compared, so fields not named here must still hold their defaults.
  EXPECT_EQ(submitted.second, (Torrent{.name = "N", .size = 10, .ratio = 0.5, .peers = 3, .rate = 7,
                                       .link = "https://x.test/f"}));
  // A ref of 513 bytes is refused, a tighter bound than the one for links.
  EXPECT_FALSE(Provider(Answering({{"ref", std::string(513, 'r')}})).SubmitMagnet(Context(), "t", "m"));
  // A link inside a torrent answer is refused at 8193 bytes, just as in Unlock.
  EXPECT_FALSE(Provider(Answering({{"link", std::string(8193, 'l')}})).Torrent(Context(), "t", "r"));
}

TEST(DebridRemoteTest, Hosters) {
  json many = json::array();
  // Too many hosters fail the whole answer, whereas too many domains within one hoster are only
  // cut off, as shown below.
  for (int i = 0; i < 2001; ++i) many.push_back({{"name", "h"}, {"domains", {"a.test"}}});
  EXPECT_FALSE(Provider(Answering({{"hosters", many}})).Hosters(Context()));

  json domains = json::array();
  for (int i = 0; i < 70; ++i) domains.push_back("d" + std::to_string(i) + ".test");
  domains[0] = "WWW.Example.COM.";
  // Has no dot, so cleaning yields an empty string and the entry is dropped.
  domains[1] = "single";
  std::vector<Hoster> got =
      Provider(Answering({{"hosters", {{{"name", "One"}, {"domains", domains}}}}})).Hosters(Context()).value();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "One");
  ASSERT_EQ(got[0].domains.size(), 63u);  // the first 64, less the one dropped
  EXPECT_EQ(got[0].domains[0], "example.com");
  // The cut comes before the cleaning: entries 0 to 63 are taken, then "single" falls out, leaving
  // 63. Cleaning first would have let d64.test in as the last one.
  EXPECT_EQ(got[0].domains.back(), "d63.test");
}

TEST(DebridRemoteTest, CleanDomain) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{{"  WWW.Rapid-Gator.NET. ", "rapid-gator.net"},
                                         {"wwwx.example.com", "wwwx.example.com"},
                                         {"localhost", ""},
                                         {"bad_name.com", ""},
                                         {std::string(250, 'a') + ".com", ""},
                                         {std::string(249, 'a') + ".com", std::string(249, 'a') + ".com"},
                                         {"", ""}}) {
    EXPECT_EQ(CleanDomain(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace quillmere::debrid::remote
