// Handing a session to another device: pairing (the device shows a code) and sign-in links
// (the signed-in device shows a token).
#include <regex>

#include "base/strings.h"
#include "fixture.h"

namespace quillmere::identity {
namespace {

using testing::kAlicePassword;

// Alice is the side already signed in: alice_p_ approves pairings and creates links, while the
// other device is played by calls that carry only a code or a token.
class HandOverTest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    // Must come first, as it creates the service and the account that the login below needs.
    ServiceTest::SetUp();
    alice_p_ = Auth(Login("alice@example.org", kAlicePassword).value().token);
  }
  // Changes a copy and leaves the stored session alone; the service takes the flag from the
  // principal it is handed.
  Principal Quick(Principal p) {
    p.quick_unlocked = true;
    return p;
  }
  Principal alice_p_;
};

// --- Pairing ----------------------------------------------------------------------------

TEST_F(HandOverTest, PairingCodes) {
  // Codes are random, so a single draw could miss a character outside the alphabet; fifty make
  // that unlikely.
  for (int i = 0; i < 50; ++i) {
    std::string code = NewPairingCode();
    // The alphabet has no I, L, O, 0 or 1, which are easily mistaken for one another on a screen.
    EXPECT_TRUE(std::regex_match(code, std::regex("[ABCDEFGHJKMNPQRSTUVWXYZ23456789]{8}"))) << code;
    std::string shown = FormatPairingCode(code);
    EXPECT_EQ(shown.size(), 9u);
    EXPECT_EQ(shown[4], '-');
  }
  struct Case {
    std::string in, normalized, formatted;
  };
  // Normalizing drops spaces and dashes and turns letters to upper case, without checking the
  // length: "ABC" stays "ABC". Formatting puts a dash in the middle of the eight-character code
  // and returns the texts of three, nine and ten characters as they came.
  for (const Case& c : std::vector<Case>{{"abcd-efgh", "ABCDEFGH", "abcd-efgh"},
                                         {"ABCD EFGH", "ABCDEFGH", "ABCD EFGH"},
                                         {" abcdefgh ", "ABCDEFGH", " abcdefgh "},
                                         {"ABCDEFGH", "ABCDEFGH", "ABCD-EFGH"},
                                         {"ABC", "ABC", "ABC"}}) {
    EXPECT_EQ(NormalizePairingCode(c.in), c.normalized) << c.in;
    EXPECT_EQ(FormatPairingCode(c.in), c.formatted) << c.in;
  }
}

TEST_F(HandOverTest, PairingStartApprovePoll) {
  // The answer holds two values with separate uses: the code is shown for someone signed in to
  // approve, and the poll token is what the new device presents to fetch its session. The name is
  // left empty on purpose.
  PairingStart s = svc_->StartPairing(ctx_, {"", "android-tv", "2.0"}, Local("192.168.1.40")).value();
  EXPECT_EQ(s.poll_token.size(), 43u);
  EXPECT_EQ(s.expires_at, now_ + minutes(10));
  EXPECT_TRUE(svc_->PollPairing(ctx_, s.poll_token, "", Local("192.168.1.40")).value().pending);

  // A code differing in its last character fails and counts.
  std::string wrong = s.code.substr(0, 7) + (s.code[7] == 'A' ? "B" : "A");
  EXPECT_EQ(CodeOf(svc_->ApprovePairing(ctx_, wrong, alice_p_, Local()).error()), "not_found");
  EXPECT_EQ(Failures("pairing"), 1);

  // What a person might type: for a code ABCDEFGH this is "abcd-efgh", and the approval has to
  // normalize it first.
  std::string typed = strings::ToLower(FormatPairingCode(s.code));
  DeviceInfo d = svc_->ApprovePairing(ctx_, typed, alice_p_, Local()).value();
  EXPECT_EQ(d.name, "Appareil");  // the validated description
  // An approval uses the code up, even before the device has polled.
  EXPECT_EQ(CodeOf(svc_->ApprovePairing(ctx_, s.code, alice_p_, Local()).error()), "not_found");

  PairingPoll poll = svc_->PollPairing(ctx_, s.poll_token, "", Local("192.168.1.40")).value();
  ASSERT_FALSE(poll.pending);
  EXPECT_EQ(poll.grant.account.id, alice_);
  EXPECT_FALSE(poll.grant.device_secret.empty());
  EXPECT_FALSE(poll.grant.quick_unlocked);
  Principal tv = Auth(poll.grant.token);
  // The new session belongs to a device of its own, not to the one that approved it.
  EXPECT_NE(tv.device_id, alice_p_.device_id);
  EXPECT_FALSE(tv.quick_unlocked);
  // The grant is handed out once; after that the poll token is unknown.
  EXPECT_EQ(CodeOf(svc_->PollPairing(ctx_, s.poll_token, "", Local()).error()), "not_found");
}

TEST_F(HandOverTest, PairingEdges) {
  struct Case {
    std::string name;
    // Returning a Result lets TRY leave the lambda early, so a refused start or approval becomes
    // the outcome of the case just like a refused poll.
    std::function<Result<PairingPoll>()> run;
    std::string want;  // "" for a session
  };
  std::vector<Case> cases = {
      {"approved at 9:59, polled at 10:01",
       [&]() -> Result<PairingPoll> {
         PairingStart s = TRY(svc_->StartPairing(ctx_, TV(), Local()));
         now_ += minutes(9) + seconds(59);
         TRY(svc_->ApprovePairing(ctx_, s.code, alice_p_, Local()));
         // 9:59 plus 2 seconds is 10:01 after the start. The approval came in time but does not
         // extend the ten minutes, so the poll finds nothing.
         now_ += seconds(2);
         return svc_->PollPairing(ctx_, s.poll_token, "", Local());
       },
       "not_found"},
      {"approved by a quick-unlocked session",
       [&]() -> Result<PairingPoll> {
         PairingStart s = TRY(svc_->StartPairing(ctx_, TV(), Local()));
         TRY(svc_->ApprovePairing(ctx_, s.code, Quick(alice_p_), Local()));
         PairingPoll p = TRY(svc_->PollPairing(ctx_, s.poll_token, "", Local()));
         // The limit passes from the approving session to the new one; it is checked both in the
         // grant and in the session that the token opens.
         EXPECT_TRUE(p.grant.quick_unlocked);
         EXPECT_TRUE(Auth(p.grant.token).quick_unlocked);
         return p;
       },
       ""},
      {"polled from outside for a home-only account",
       [&]() -> Result<PairingPoll> {
         PairingStart s = TRY(svc_->StartPairing(ctx_, TV(), Remote()));
         TRY(svc_->ApprovePairing(ctx_, s.code, alice_p_, Local()));
         // The approval is already given when the policy changes, so the refusal comes from the
         // poll, which checks the account's policy against the address polling.
         SetPolicy(alice_, [](Policy& p) { p.remote_access = false; });
         Result<PairingPoll> p = svc_->PollPairing(ctx_, s.poll_token, "", Remote());
         // Restored before the next poll, which comes from home as well: neither reason for the
         // refusal is left, so not_found means that the refused poll consumed the pairing.
         SetPolicy(alice_, [](Policy& p) { p.remote_access = true; });
         EXPECT_EQ(CodeOf(svc_->PollPairing(ctx_, s.poll_token, "", Local()).error()), "not_found");  // gone
         return p;
       },
       "remote_access_denied"},
      {"account disabled before the poll",
       [&]() -> Result<PairingPoll> {
         PairingStart s = TRY(svc_->StartPairing(ctx_, TV(), Local()));
         TRY(svc_->ApprovePairing(ctx_, s.code, alice_p_, Local()));
         EXPECT_TRUE(store_->UpdateRoleState(ctx_, alice_, "adult", "disabled", now_));
         Result<PairingPoll> p = svc_->PollPairing(ctx_, s.poll_token, "", Local());
         // The later case and the fixture expect an active account, so the state is put back
         // before returning; the poll's result was kept beforehand.
         EXPECT_TRUE(store_->UpdateRoleState(ctx_, alice_, "adult", "active", now_));
         return p;
       },
       "forbidden"},
      {"a bad device description",
       [&]() -> Result<PairingPoll> {
         // The empty platform is refused at the start, and TRY returns that error; the return
         // below it only satisfies the lambda's type.
         TRY(svc_->StartPairing(ctx_, {"TV", "", ""}, Local()));
         return PairingPoll{};
       },
       "validation_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<PairingPoll> r = c.run();
    EXPECT_EQ(r ? "" : CodeOf(r.error()), c.want);
  }
}

TEST_F(HandOverTest, EightPendingPairingsPerAddress) {
  // The starts fall at 0 to 7 seconds, and the clock is left at 8. Spacing them lets the first
  // expire alone further down.
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(svc_->StartPairing(ctx_, TV(), Local("192.168.1.50")));
    now_ += seconds(1);
  }
  quillmere::Error e = svc_->StartPairing(ctx_, TV(), Local("192.168.1.50")).error();
  EXPECT_EQ(CodeOf(e), "rate_limited");
  // A flat minute, although the first place becomes free only some ten minutes after its start.
  EXPECT_EQ(AsError(e)->retry_after, seconds(60));
  EXPECT_TRUE(svc_->StartPairing(ctx_, TV(), Local("192.168.1.51")));  // another address
  // 8 s plus 593 s makes 601 s. The pairing begun at 0 s ended at 600 s, while the one begun at 1
  // s reaches its end at this very instant and still counts. One place is therefore free: the next
  // start succeeds and the one after is refused.
  now_ += minutes(10) - seconds(7);  // the first one has just expired
  EXPECT_TRUE(svc_->StartPairing(ctx_, TV(), Local("192.168.1.50")));
  EXPECT_EQ(CodeOf(svc_->StartPairing(ctx_, TV(), Local("192.168.1.50")).error()), "rate_limited");
}

TEST_F(HandOverTest, WrongPairingCodesAreThrottled) {
  // Well formed but never issued, so each of the six attempts counts against the address; the
  // seventh is refused before the code matters.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(CodeOf(svc_->ApprovePairing(ctx_, "AAAA-AAAA", alice_p_, Local()).error()), "not_found");
  EXPECT_EQ(CodeOf(svc_->ApprovePairing(ctx_, "AAAA-AAAA", alice_p_, Local()).error()), "rate_limited");
  // The starting side only reads the address's block.
  EXPECT_EQ(CodeOf(svc_->StartPairing(ctx_, TV(), Local()).error()), "rate_limited");
}

// --- Sign-in links --------------------------------------------------------------------

class SignInLinkTest : public HandOverTest {
 protected:
  // The default address differs from the one used to sign in, as the link is redeemed on another
  // device; failures here count for that address only.
  Result<SessionGrant> Redeem(std::string_view token, std::string name = "Salon",
                              std::optional<RequestMeta> meta = std::nullopt) {
    return svc_->RedeemSignInLink(ctx_, token, "", {name, "web", ""}, meta.value_or(Local("192.168.1.60")));
  }
  // Folds three outcomes into one text for easy comparison: an error code such as "not_found", a
  // bare state such as "pending", or "used by Salon" once a device has redeemed the link.
  std::string State(const id::ID& link, std::optional<Principal> p = std::nullopt) {
    Result<SignInLinkStatus> s = svc_->SignInLinkState(ctx_, p.value_or(alice_p_), link);
    if (!s) return CodeOf(s.error());
    return s->used_by.empty() ? s->state : s->state + " by " + s->used_by;
  }
};

TEST_F(SignInLinkTest, CreateAndRedeem) {
  SignInLink l = svc_->CreateSignInLink(ctx_, alice_p_).value();
  EXPECT_EQ(l.token.size(), 43u);
  EXPECT_EQ(l.expires_at, now_ + minutes(2));
  EXPECT_EQ(State(l.id), "pending");
  // 1:59 after creation, one second inside the two minutes.
  now_ += minutes(1) + seconds(59);
  SessionGrant g = Redeem(l.token).value();
  EXPECT_EQ(g.account.id, alice_);
  EXPECT_FALSE(g.device_secret.empty());
  EXPECT_FALSE(Auth(g.token).quick_unlocked);
  // A spent link has its own code, distinct from the answer for an expired or unknown one.
  EXPECT_EQ(CodeOf(Redeem(l.token).error()), "sign_in_link_used");
  // Readable as used after its two minutes, until an hour after its expiry.
  now_ = l.expires_at + hours(1);
  EXPECT_EQ(State(l.id), "used by Salon");
  now_ += milliseconds(1);
  EXPECT_EQ(State(l.id), "not_found");
}

TEST_F(SignInLinkTest, Edges) {
  struct Case {
    std::string name;
    std::function<Result<SessionGrant>(const SignInLink& l)> run;
    std::string want;      // "" for a session
    std::string state;     // the state read afterwards
  };
  std::vector<Case> cases = {
      {"at exactly 2 minutes", [&](const SignInLink& l) { now_ = l.expires_at; return Redeem(l.token); },
       "sign_in_link_expired", "expired"},
      {"created by a quick-unlocked session",
       [&](const SignInLink& l) {
         Result<SessionGrant> g = Redeem(l.token);
         if (g) {
           EXPECT_TRUE(Auth(g->token).quick_unlocked);
         }
         return g;
       },
       "", "used by Salon"},
      {"redeemed from outside for a home-only account",
       [&](const SignInLink& l) {
         SetPolicy(alice_, [](Policy& p) { p.remote_access = false; });
         // The refusal comes after the link was claimed, so the link is spent although no session
         // resulted, and its state names the device that tried.
         Result<SessionGrant> g = Redeem(l.token, "Chez Paul", Remote());
         SetPolicy(alice_, [](Policy& p) { p.remote_access = true; });
         return g;
       },
       "remote_access_denied",
       "used by Chez Paul"},
      {"a bad device description",
       [&](const SignInLink& l) { return Redeem(l.token, std::string(65, 'x')); }, "validation_failed", "pending"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Chosen by the start of the case's name: renaming that case would give it the full session,
    // and its quick_unlocked check would fail.
    Principal creator = c.name.starts_with("created by a quick") ? Quick(alice_p_) : alice_p_;
    SignInLink l = svc_->CreateSignInLink(ctx_, creator).value();
    Result<SessionGrant> g = c.run(l);
    EXPECT_EQ(g ? "" : CodeOf(g.error()), c.want);
    // The state shows when each refusal falls: a bad device description is caught before the link
    // is claimed and leaves it pending.
    EXPECT_EQ(State(l.id), c.state);
  }
  EXPECT_EQ(Failures("sign_in_link"), 0);  // expired and used tokens count nothing
}

TEST_F(SignInLinkTest, AFifthLiveLinkDropsTheOldest) {
  std::vector<SignInLink> links;
  // The clock does not move, so the five links share one expiry, and the first created is still
  // the one dropped.
  for (int i = 0; i < 5; ++i) links.push_back(svc_->CreateSignInLink(ctx_, alice_p_).value());
  EXPECT_EQ(State(links[0].id), "not_found");
  // The token of a dropped link gets the same answer as one that was never issued.
  EXPECT_EQ(CodeOf(Redeem(links[0].token).error()), "sign_in_link_expired");
  for (int i = 1; i < 5; ++i) EXPECT_EQ(State(links[i].id), "pending");
  // A used link is not live: it does not count toward the four.
  ASSERT_TRUE(Redeem(links[1].token));
  // Links 2, 3 and 4 are live after the redemption, so this new one makes four and none is
  // dropped; link 2, now the oldest, stays pending.
  ASSERT_TRUE(svc_->CreateSignInLink(ctx_, alice_p_));
  EXPECT_EQ(State(links[1].id), "used by Salon");
  EXPECT_EQ(State(links[2].id), "pending");
}

TEST_F(SignInLinkTest, OtherAccountsAndUnknownTokens) {
  SignInLink l = svc_->CreateSignInLink(ctx_, alice_p_).value();
  Principal admin = Auth(Login("admin@example.org", testing::kAdminPassword).value().token);
  // Another account's link looks the same as an unknown id, even to an administrator.
  EXPECT_EQ(State(l.id, admin), "not_found");
  EXPECT_EQ(State(id::New()), "not_found");
  // The first token is overlong, the other five were never issued; all six give the same code and
  // all count.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(CodeOf(Redeem(i == 0 ? std::string(257, 'a') : "never-issued").error()), "sign_in_link_expired");
  EXPECT_EQ(Failures("sign_in_link"), 6);
  EXPECT_EQ(CodeOf(Redeem(l.token).error()), "rate_limited");
  // The blocked attempt did not touch the link, and its creator can still read the state.
  EXPECT_EQ(State(l.id), "pending");
}

}  // namespace
}  // namespace quillmere::identity
