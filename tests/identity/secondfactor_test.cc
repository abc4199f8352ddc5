// The second factor: enrolment and its management, then its challenge at sign-in.
#include <regex>

#include "base/strings.h"
#include "fixture.h"
#include "platform/totp/totp.h"

namespace quillmere::identity {
namespace {

using testing::kAdminPassword;
using testing::kAlicePassword;

// Codes are computed from the stored secret and `now_`, the clock handed to the service, so a test
// moves through time by changing `now_`. The usual order is Enable, then Challenge for a token,
// then Complete with the code of a later step.
class SecondFactorTest : public testing::ServiceTest {
 protected:
  // This signs in with the password alone, so it must run before the second factor is on;
  // afterwards Login ends in a challenge and value() would fail.
  Principal Alice() { return Auth(Login("alice@example.org", kAlicePassword).value().token); }
  // The code of the stored secret at the step `offset` steps from now.
  std::string CodeAt(const id::ID& account, int64_t offset) {
    // The secret is read again at each call, so the code follows a restarted enrolment.
    // StartSecondFactor must have run first, or there is no secret to read. The offset is added
    // while still signed, which lets it be negative.
    SecondFactor f = store_->GetSecondFactor(ctx_, account).value();
    return totp::HOTP(f.secret, static_cast<uint64_t>(totp::StepAt(now_) + offset));
  }
  // Alice with her second factor on; gives the recovery codes. The current step is spent.
  std::vector<std::string> Enable(const Principal& p) {
    // EXPECT and not ASSERT, because ASSERT can only be used in a function returning void. The
    // confirmation uses offset 0, which is why later sign-ins in these tests need CodeAt(alice_,
    // 1).
    EXPECT_TRUE(svc_->StartSecondFactor(ctx_, p, kAlicePassword));
    return svc_->ConfirmSecondFactor(ctx_, p, CodeAt(alice_, 0)).value();
  }
  std::string Challenge(std::string_view secret = "", std::optional<RequestMeta> meta = std::nullopt) {
    Result<SessionGrant> g = Login("alice@example.org", kAlicePassword, secret, meta);
    EXPECT_FALSE(g.has_value());
    // An unexpected session gives an empty token, after the expectation above has already marked
    // the test as failed.
    if (g) return "";
    EXPECT_EQ(CodeOf(g.error()), "second_factor_required");
    const SecondFactorChallenge* c = AsChallenge(g.error());
    EXPECT_NE(c, nullptr);
    return c ? c->token : "";
  }
  // A new service over the same store: empty books and a clean throttle.
  void Restart() {
    // What the store holds survives the change of service: the secret, the last step used and the
    // recovery codes already spent.
    svc_ = NewService(store_, {.hasher = hasher_, .clock = [this] { return now_; }, .meters = meters_}).value();
  }
  Result<SessionGrant> Complete(std::string_view token, std::string_view code,
                                std::optional<RequestMeta> meta = std::nullopt) {
    return svc_->CompleteSecondFactor(ctx_, token, code, "", meta.value_or(Local()));
  }
};

TEST_F(SecondFactorTest, StartGivesASecretAndItsAddress) {
  Principal p = Alice();
  SecondFactorSetup s = svc_->StartSecondFactor(ctx_, p, kAlicePassword).value();
  // 32 characters of the base32 alphabet carry 5 bits each, 160 bits in all.
  EXPECT_TRUE(std::regex_match(s.secret, std::regex("[A-Z2-7]{32}"))) << s.secret;
  EXPECT_EQ(s.otpauth_uri, "otpauth://totp/Quillmere:alice@example.org?issuer=Quillmere&secret=" + s.secret);
  // Starting only stores a secret. The factor is on, and the audit entry written, once a code has
  // confirmed it.
  EXPECT_FALSE(svc_->HasSecondFactor(ctx_, alice_).value());
  EXPECT_EQ(AuditDetails("account.second_factor_enabled"), "");
}

// Confirmation codes: one step either side, spaces and tabs removed; everything else fails.
TEST_F(SecondFactorTest, ConfirmationCodes) {
  Principal p = Alice();
  struct Case {
    std::string name;
    // A function and not a text: each turn of the loop starts a new enrolment, so the code can
    // only be computed once that secret is stored.
    std::function<std::string()> code;
    bool ok;
  };
  std::vector<Case> cases = {
      {"two steps back", [&] { return CodeAt(alice_, -2); }, false},
      {"two steps ahead", [&] { return CodeAt(alice_, 2); }, false},
      {"five digits", [&] { return CodeAt(alice_, 0).substr(1); }, false},
      {"seven digits", [&] { return CodeAt(alice_, 0) + "0"; }, false},
      {"previous step", [&] { return CodeAt(alice_, -1); }, true},
      {"next step", [&] { return CodeAt(alice_, 1); }, true},
      {"split by a space", [&] { std::string c = CodeAt(alice_, 0); return " " + c.substr(0, 3) + " " + c.substr(3); }, true},
      {"split by a tab", [&] { std::string c = CodeAt(alice_, 0); return c.substr(0, 3) + "\t" + c.substr(3) + "\n"; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(svc_->StartSecondFactor(ctx_, p, kAlicePassword));
    Result<std::vector<std::string>> codes = svc_->ConfirmSecondFactor(ctx_, p, c.code());
    EXPECT_EQ(codes.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(CodeOf(codes.error()), "second_factor_invalid");
      continue;
    }
    EXPECT_TRUE(svc_->HasSecondFactor(ctx_, alice_).value());
    // Turned off again so that the next start is not refused as already enabled. This also forgets
    // the last step: the "next step" case spends offset 1, yet the following case succeeds with
    // offset 0.
    ASSERT_TRUE(svc_->DisableSecondFactor(ctx_, p, kAlicePassword));
  }
  // One failure for each refused code. The four come in a row and stay below the six that lead to
  // a refusal in WrongConfirmationsAreThrottled.
  EXPECT_EQ(Failures("second_factor"), 4);
}

TEST_F(SecondFactorTest, EnablingHandsOutTenRecoveryCodes) {
  Principal p = Alice();
  std::vector<std::string> codes = Enable(p);
  ASSERT_EQ(codes.size(), 10u);
  for (const std::string& c : codes) EXPECT_TRUE(std::regex_match(c, std::regex("[a-z2-7]{4}-[a-z2-7]{4}"))) << c;
  EXPECT_EQ(AuditDetails("account.second_factor_enabled"), "{}");
  // The confirmation records its own step as used, which is what stops the same code from serving
  // again at sign-in.
  EXPECT_EQ(store_->GetSecondFactor(ctx_, alice_).value().last_step, totp::StepAt(now_));
}

TEST_F(SecondFactorTest, StartingTwiceKeepsTheSecondSecret) {
  Principal p = Alice();
  ASSERT_TRUE(svc_->StartSecondFactor(ctx_, p, kAlicePassword));
  std::string first = CodeAt(alice_, 0);
  ASSERT_TRUE(svc_->StartSecondFactor(ctx_, p, kAlicePassword));
  std::string second = CodeAt(alice_, 0);
  // Both codes belong to the same step, so they differ only through their secrets. If they were
  // equal, the refusal below would prove nothing.
  ASSERT_NE(first, second);
  EXPECT_EQ(CodeOf(svc_->ConfirmSecondFactor(ctx_, p, first).error()), "second_factor_invalid");
  EXPECT_TRUE(svc_->ConfirmSecondFactor(ctx_, p, second));
}

TEST_F(SecondFactorTest, StateRefusals) {
  Principal p = Alice();
  // With no enrolment at all, the three operations give the same refusal, although the password
  // given is right.
  EXPECT_EQ(CodeOf(svc_->ConfirmSecondFactor(ctx_, p, "123456").error()), "second_factor_not_enabled");
  EXPECT_EQ(CodeOf(svc_->NewRecoveryCodes(ctx_, p, kAlicePassword).error()), "second_factor_not_enabled");
  EXPECT_EQ(CodeOf(svc_->DisableSecondFactor(ctx_, p, kAlicePassword).error()), "second_factor_not_enabled");
  // A started secret is not on: turning it off is refused and the secret stays.
  ASSERT_TRUE(svc_->StartSecondFactor(ctx_, p, kAlicePassword));
  EXPECT_EQ(CodeOf(svc_->DisableSecondFactor(ctx_, p, kAlicePassword).error()), "second_factor_not_enabled");
  ASSERT_TRUE(svc_->ConfirmSecondFactor(ctx_, p, CodeAt(alice_, 0)));
  // The code is the valid one of the next step, so the refusal comes from the state and not from
  // the code.
  EXPECT_EQ(CodeOf(svc_->ConfirmSecondFactor(ctx_, p, CodeAt(alice_, 1)).error()), "second_factor_enabled");
  EXPECT_EQ(CodeOf(svc_->StartSecondFactor(ctx_, p, kAlicePassword).error()), "second_factor_enabled");
}

TEST_F(SecondFactorTest, QuickUnlockedSessionsAreRefusedBeforeThePassword) {
  Principal p = Alice();
  // The flag is set by hand on a local copy of the principal. The wrong passwords below are
  // deliberate: if one were checked first, the error would differ, and the counts of derivations
  // and failures would move.
  p.quick_unlocked = true;
  int64_t derivations = hasher_->Derivations();
  std::vector<quillmere::Error> errs = {
      svc_->StartSecondFactor(ctx_, p, "wrong").error(),
      svc_->ConfirmSecondFactor(ctx_, p, "123456").error(),
      svc_->NewRecoveryCodes(ctx_, p, "wrong").error(),
      svc_->DisableSecondFactor(ctx_, p, "wrong").error(),
  };
  for (const quillmere::Error& e : errs) {
    EXPECT_TRUE(Matches(e, kErrForbiddenQuickUnlocked));
    EXPECT_EQ(MessageOf(e), "enter your password first: a session opened by quick code cannot do this");
  }
  EXPECT_EQ(hasher_->Derivations(), derivations);
  EXPECT_EQ(Failures("password"), 0);
}

TEST_F(SecondFactorTest, WrongPasswords) {
  Principal p = Alice();
  Enable(p);
  int64_t derivations = hasher_->Derivations();
  // 1025 characters are over the length accepted for hashing. The answer is the same as for any
  // wrong password, and the attempt counts as a failure too, hence the 2 below.
  quillmere::Error e = svc_->DisableSecondFactor(ctx_, p, std::string(1025, 'x')).error();
  EXPECT_EQ(CodeOf(e), "invalid_credentials");
  EXPECT_EQ(MessageOf(e), "the password is wrong");
  EXPECT_EQ(hasher_->Derivations(), derivations);  // too long: wrong without hashing
  EXPECT_EQ(CodeOf(svc_->DisableSecondFactor(ctx_, p, "wrong").error()), "invalid_credentials");
  EXPECT_EQ(Failures("password"), 2);
  EXPECT_TRUE(svc_->HasSecondFactor(ctx_, alice_).value());
  // The "pw:" key is shared with the password check of every other operation.
  for (int i = 0; i < 4; ++i) (void)svc_->StartSecondFactor(ctx_, p, "wrong");
  // Two failures above and four in the loop make six, so even the right password is now refused.
  // The loop calls StartSecondFactor on an account whose factor is already on, and still adds
  // failures: the password is checked before that state.
  EXPECT_EQ(CodeOf(svc_->ConfirmPassword(ctx_, kAlicePassword, p).error()), "rate_limited");
}

TEST_F(SecondFactorTest, WrongConfirmationsAreThrottled) {
  Principal p = Alice();
  ASSERT_TRUE(svc_->StartSecondFactor(ctx_, p, kAlicePassword));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(CodeOf(svc_->ConfirmSecondFactor(ctx_, p, "000000").error()), "second_factor_invalid");
  // The seventh attempt carries the right code and is refused all the same, because the throttle
  // is consulted before the code.
  quillmere::Error e = svc_->ConfirmSecondFactor(ctx_, p, CodeAt(alice_, 0)).error();
  EXPECT_EQ(CodeOf(e), "rate_limited");
  EXPECT_GT(AsError(e)->retry_after, Duration::zero());
}

TEST_F(SecondFactorTest, AdministratorTurnsItOff) {
  Principal p = Alice();
  Enable(p);
  Principal admin = Auth(Login("admin@example.org", kAdminPassword).value().token);
  // Alice cannot use the administrator's operation even on her own account; she has to go through
  // DisableSecondFactor with her password.
  EXPECT_EQ(CodeOf(svc_->DisableSecondFactorOf(ctx_, p, alice_).error()), "forbidden");
  EXPECT_EQ(CodeOf(svc_->DisableSecondFactorOf(ctx_, admin, id::New()).error()), "not_found");
  ASSERT_TRUE(svc_->DisableSecondFactorOf(ctx_, admin, alice_));
  EXPECT_FALSE(svc_->HasSecondFactor(ctx_, alice_).value());
  EXPECT_EQ(CodeOf(svc_->DisableSecondFactorOf(ctx_, admin, alice_).error()), "second_factor_not_enabled");
  // With the factor off, the password alone opens a session again.
  EXPECT_TRUE(Login("alice@example.org", kAlicePassword));
}

TEST_F(SecondFactorTest, UnreadableSecretsAreNamed) {
  Principal p = Alice();
  Enable(p);
  std::vector<uint8_t> other(secretbox::kKeySize, 9);
  // The same database opened with another key: the row is still there but its secret cannot be
  // decrypted. The service is rebuilt as well, since the old one was made over the previous store.
  store_ = sqlstore::New(*db_)->WithBox(secretbox::Box::New(other).value());
  svc_ = NewService(store_, {.hasher = hasher_, .clock = [this] { return now_; }, .meters = meters_}).value();
  EXPECT_EQ(CodeOf(svc_->HasSecondFactor(ctx_, alice_).error()), "second_factor_unreadable");
  // An unreadable secret stops the sign-in instead of counting as no second factor, and the
  // owner's right password cannot turn it off either.
  EXPECT_EQ(CodeOf(Login("alice@example.org", kAlicePassword).error()), "second_factor_unreadable");
  EXPECT_EQ(CodeOf(svc_->DisableSecondFactor(ctx_, p, kAlicePassword).error()), "second_factor_unreadable");
}

// --- At sign-in -----------------------------------------------------------------------

TEST_F(SecondFactorTest, SignInEndsWithAChallenge) {
  Enable(Alice());
  Result<SessionGrant> g = Login("alice@example.org", kAlicePassword);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Message(), "this account asks for the code of its authenticator app");
  EXPECT_TRUE(Matches(g.error(), kErrSecondFactorRequired));
  const SecondFactorChallenge* c = AsChallenge(g.error());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->token.size(), 43u);
  EXPECT_EQ(c->expires_at, now_ + minutes(5));

  // The confirmation spent the current step: the next one completes.
  EXPECT_EQ(CodeOf(Complete(c->token, CodeAt(alice_, 0)).error()), "second_factor_invalid");
  SessionGrant s = Complete(c->token, CodeAt(alice_, 1)).value();
  EXPECT_EQ(s.account.id, alice_);
  EXPECT_EQ(s.token.size(), 43u);
  EXPECT_FALSE(s.device_secret.empty());
  // The challenge served once; the step cannot serve another sign-in, on any device.
  EXPECT_EQ(CodeOf(Complete(c->token, CodeAt(alice_, 1)).error()), "second_factor_expired");
  std::string again = Challenge();
  // A new challenge does not free the step: the last step used belongs to the account, so the code
  // that opened the previous session is refused here.
  EXPECT_EQ(CodeOf(Complete(again, CodeAt(alice_, 1)).error()), "second_factor_invalid");
}

// Each edge of a challenge's life, on a fresh challenge.
TEST_F(SecondFactorTest, ChallengeEdges) {
  // These ten codes serve the whole table, and the order of its cases matters: one case spends
  // recovery[0], the next must find it spent, and a later one uses recovery[1].
  std::vector<std::string> recovery = Enable(Alice());
  struct Case {
    std::string name;
    std::function<Result<SessionGrant>(const std::string& token)> run;
    std::string want;  // "" for a session
  };
  auto wrong = [&](const std::string& token, int n) {
    for (int i = 0; i < n; ++i) EXPECT_EQ(CodeOf(Complete(token, "000000").error()), "second_factor_invalid");
  };
  std::vector<Case> cases = {
      {"four wrong codes then the right one", [&](const std::string& t) { wrong(t, 4); return Complete(t, CodeAt(alice_, 1)); }, ""},
      {"a fifth wrong code ends it",
       [&](const std::string& t) {
         // Four wrong codes leave the challenge alive, as the case before shows. The fifth is
         // itself answered as expired rather than invalid, and the right code then finds no
         // challenge left.
         wrong(t, 4);
         EXPECT_EQ(CodeOf(Complete(t, "000000").error()), "second_factor_expired");
         return Complete(t, CodeAt(alice_, 1));
       },
       "second_factor_expired"},
      {"5 minutes and a millisecond later",
       [&](const std::string& t) { now_ += minutes(5) + milliseconds(1); return Complete(t, CodeAt(alice_, 0)); },
       "second_factor_expired"},
      {"password changed meanwhile",
       [&](const std::string& t) {
         // The same password, changed again: its change time moves.
         EXPECT_TRUE(store_->UpdatePassword(ctx_, alice_, hasher_->Hash(ctx_, kAlicePassword).value(),
                                            now_ + milliseconds(1)));
         // The code is right and so is the password, so the challenge ends only because the change
         // time is no longer the one it began with.
         return Complete(t, CodeAt(alice_, 1));
       },
       "second_factor_expired"},
      {"account disabled meanwhile",
       [&](const std::string& t) {
         // The loop makes the account active again before the next case; otherwise its sign-in
         // would give no challenge.
         EXPECT_TRUE(store_->UpdateRoleState(ctx_, alice_, "adult", "disabled", now_));
         return Complete(t, CodeAt(alice_, 1));
       },
       "second_factor_expired"},
      {"six digits matching no step", [&](const std::string& t) { return Complete(t, CodeAt(alice_, 5)); },
       "second_factor_invalid"},
      {"a recovery code in capitals", [&](const std::string& t) { return Complete(t, strings::ToUpper(recovery[0])); }, ""},
      {"the same recovery code again", [&](const std::string& t) { return Complete(t, recovery[0]); },
       "second_factor_invalid"},
      {"a recovery code without its dash, with spaces",
       [&](const std::string& t) {
         // For a code "abcd-efgh" this sends " ab cdefgh ": substr(5) skips the dash at index 4,
         // and the spaces must be ignored.
         std::string c = recovery[1];
         return Complete(t, " " + c.substr(0, 2) + " " + c.substr(2, 2) + c.substr(5) + " ");
       },
       ""},
      {"a token of 257 bytes", [&](const std::string&) { return Complete(std::string(257, 'a'), CodeAt(alice_, 1)); },
       "second_factor_expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept because a case may move the clock, as the expiry case does; the next start is then
    // taken from the later of the two times.
    Time start = now_;
    ASSERT_TRUE(store_->UpdateRoleState(ctx_, alice_, "adult", "active", now_));
    std::string token = Challenge();
    Result<SessionGrant> g = c.run(token);
    EXPECT_EQ(g ? "" : CodeOf(g.error()), c.want);
    if (g) {
      EXPECT_EQ(g->account.id, alice_);
    }
    // Back to a fresh step with its own codes and a clean throttle.
    now_ = std::max(now_, start) + seconds(120);
    // Refused cases can leave their challenge pending, and the restart drops it along with the
    // counted failures. Spent recovery codes stay spent, since they are in the store.
    Restart();
  }
  // Two codes of the ten were used, and the refused repeat of the first took nothing: 10 - 2 = 8.
  EXPECT_EQ(AuditDetails("account.recovery_code_used"), R"({"left":8})");
}

TEST_F(SecondFactorTest, RecoveryCodeAuditAndRenewal) {
  Principal p = Alice();
  std::vector<std::string> old = Enable(p);
  ASSERT_TRUE(Complete(Challenge(), old[3]));
  EXPECT_EQ(AuditDetails("account.recovery_code_used"), R"({"left":9})");
  std::vector<std::string> renewed = svc_->NewRecoveryCodes(ctx_, p, kAlicePassword).value();
  EXPECT_EQ(AuditDetails("account.recovery_codes_renewed"), "{}");
  // old[4] was never used, so only the renewal can explain its refusal. The unused codes of the
  // old set all end with it.
  EXPECT_EQ(CodeOf(Complete(Challenge(), old[4]).error()), "second_factor_invalid");
  EXPECT_TRUE(Complete(Challenge(), renewed[4]));
}

TEST_F(SecondFactorTest, RemoteCompletionOfAHomeOnlyAccount) {
  Enable(Alice());
  SetPolicy(alice_, [](Policy& p) { p.remote_access = true; });
  std::string token = Challenge("", Remote());
  // The right is withdrawn between the two halves of the sign-in, so the refusal comes from a
  // check made at completion, not from the one made with the password.
  SetPolicy(alice_, [](Policy& p) { p.remote_access = false; });
  EXPECT_EQ(CodeOf(Complete(token, CodeAt(alice_, 1), Remote()).error()), "remote_access_denied");
  // The same token and the same code succeed from home: the remote refusal spent neither the
  // challenge nor the step.
  EXPECT_TRUE(Complete(token, CodeAt(alice_, 1), Local()));
}

TEST_F(SecondFactorTest, UnknownTokensCountForTheAddress) {
  for (int i = 0; i < 6; ++i) {
    // The first token is overlong and the others merely unknown. Both kinds get the answer of an
    // expired challenge, and both count as failures, which makes six.
    EXPECT_EQ(CodeOf(Complete(i == 0 ? std::string(257, 'a') : "nope", "123456").error()), "second_factor_expired");
  }
  EXPECT_EQ(Failures("second_factor"), 6);
  // The seventh attempt is refused by the throttle, before the token is looked up.
  quillmere::Error e = Complete("nope", "123456").error();
  EXPECT_EQ(CodeOf(e), "rate_limited");
}

TEST_F(SecondFactorTest, AtMost1024PendingChallenges) {
  Enable(Alice());
  // The clock stands still here, so none of these challenges expires while the book fills up.
  for (int i = 0; i < 1024; ++i) (void)Challenge();
  quillmere::Error e = Login("alice@example.org", kAlicePassword).error();
  EXPECT_EQ(CodeOf(e), "rate_limited");
  EXPECT_EQ(AsError(e)->retry_after, seconds(60));
  // One millisecond past their five minutes the old challenges no longer count, and a sign-in gets
  // a new one.
  now_ += minutes(5) + milliseconds(1);
  EXPECT_NE(Challenge(), "");
}

}  // namespace
}  // namespace quillmere::identity
