// Password resets: an administrator's codes and the command line's file.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "base/strings.h"
#include "fixture.h"
#include "platform/totp/totp.h"

namespace quillmere::identity {
namespace {

using testing::kAdminPassword;
using testing::kAlicePassword;

// Differs from both fixture passwords, so a login with it proves that the reset took effect.
constexpr std::string_view kNewPassword = "Zx8#nPq3vL-fresh";

class PasswordResetTest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // The service has to be told the path before a command line code can be found; the codes of an
    // administrator do not need it.
    svc_->SetLocalResetFile(ResetFile());
    admin_p_ = Auth(Login("admin@example.org", kAdminPassword).value().token);
  }
  // Has to be the name that WriteLocalReset gives its file inside the same directory, since the
  // service looks for it here.
  std::string ResetFile() { return tmp_.Join("password-reset"); }
  std::string Issue(const id::ID& account) { return svc_->CreatePasswordReset(ctx_, admin_p_, account).value().code; }
  // Plays the part of the command line: it writes the file without going through the service. The
  // name hides the fixture's Local, which is why this class writes ServiceTest::Local() for the
  // home address.
  std::string Local(std::string_view email) { return WriteLocalReset(tmp_.path(), email, now_).value().code; }
  Result<SessionGrant> Redeem(std::string_view code, std::string_view password = kNewPassword,
                              std::optional<RequestMeta> meta = std::nullopt) {
    return svc_->RedeemPasswordReset(ctx_, code, password, "", TV(), meta.value_or(ServiceTest::Local()));
  }
  // Gives the account's address or the error code as one text. Each invalid code counts against
  // the home address, so a test that makes six of them blocks its own later look-ups.
  std::string Lookup(std::string_view code) {
    Result<PasswordResetInfo> i = svc_->LookupPasswordReset(ctx_, code, ServiceTest::Local());
    return i ? i->email : CodeOf(i.error());
  }
  Principal admin_p_;
};

TEST_F(PasswordResetTest, AdministratorsCodes) {
  ResetCode c = svc_->CreatePasswordReset(ctx_, admin_p_, alice_).value();
  // Three groups of four joined by dashes, from an alphabet without 0, 1, I, L, O and U.
  EXPECT_TRUE(std::regex_match(c.code, std::regex("([2-9A-HJKMNP-TV-Z]{4}-){2}[2-9A-HJKMNP-TV-Z]{4}"))) << c.code;
  EXPECT_EQ(c.expires_at, now_ + hours(24));
  // The audit row is empty of details, so the code itself does not end up there.
  EXPECT_EQ(AuditDetails("account.password_reset_issued"), "{}");
  // Any case, with or without its dashes, with spaces.
  std::string bare = c.code.substr(0, 4) + c.code.substr(5, 4) + c.code.substr(10);
  for (std::string typed : {strings::ToLower(c.code), bare, c.code.substr(0, 4) + " " + c.code.substr(5, 4) + " " +
                                                             c.code.substr(10)}) {
    EXPECT_EQ(Lookup(typed), "alice@example.org") << typed;
  }
  PasswordResetInfo info = svc_->LookupPasswordReset(ctx_, c.code, ServiceTest::Local()).value();
  EXPECT_EQ(info.display_name, "Alice");
  EXPECT_EQ(info.expires_at, c.expires_at);

  // A second code withdraws the first.
  std::string second = Issue(alice_);
  EXPECT_EQ(Lookup(c.code), "password_reset_invalid");
  EXPECT_EQ(Lookup(second), "alice@example.org");
  // Exactly at the expiry the code is already invalid; it works only strictly before.
  now_ += hours(24);
  EXPECT_EQ(Lookup(second), "password_reset_invalid");
}

TEST_F(PasswordResetTest, WhoMayIssue) {
  Principal alice = Auth(Login("alice@example.org", kAlicePassword).value().token);
  // Alice is an adult, so her role alone is enough for the refusal.
  EXPECT_EQ(CodeOf(svc_->CreatePasswordReset(ctx_, alice, admin_).error()), "forbidden");
  Principal quick = admin_p_;
  quick.quick_unlocked = true;
  EXPECT_EQ(CodeOf(svc_->CreatePasswordReset(ctx_, quick, alice_).error()), "forbidden");
  EXPECT_EQ(CodeOf(svc_->CreatePasswordReset(ctx_, admin_p_, id::New()).error()), "not_found");
  ASSERT_TRUE(store_->UpdateRoleState(ctx_, alice_, "adult", "disabled", now_));
  quillmere::Error e = svc_->CreatePasswordReset(ctx_, admin_p_, alice_).error();
  EXPECT_EQ(MessageOf(e), "this account is disabled: enable it first");
  // Another administrator's account is the owner's to reset (the first administrator).
  AddAccount("admin", "bob@example.org", "Kx9#mPq2vL-bob", "Bob");
  Principal bob = Auth(Login("bob@example.org", "Kx9#mPq2vL-bob").value().token);
  EXPECT_EQ(MessageOf(svc_->CreatePasswordReset(ctx_, bob, admin_).error()),
            "only the server's owner, who created it, may change another administrator's account");
}

TEST_F(PasswordResetTest, RedemptionEndsEverySession) {
  SessionGrant before = Login("alice@example.org", kAlicePassword).value();
  // Set on the device of the session that is about to end, so the failed unlock below means
  // something: the code was in place before the reset.
  ASSERT_TRUE(svc_->SetQuickCode(ctx_, "1234", Auth(before.token)));
  // Read before the reset, because the old token no longer authenticates afterwards.
  id::ID tv = Auth(before.token).device_id;
  std::string code = Issue(alice_);
  SessionGrant g = Redeem(code).value();
  EXPECT_EQ(g.account.id, alice_);
  EXPECT_EQ(g.account.password_changed_at, now_);
  EXPECT_FALSE(g.has_quick_code);
  EXPECT_EQ(CodeOf(svc_->Authenticate(ctx_, before.token, ServiceTest::Local()).error()), "unauthenticated");
  // Device secret and quick code are both the right ones, yet the unlock fails; the next check
  // shows that the stored quick code itself is gone.
  EXPECT_FALSE(svc_->Unlock(ctx_, before.device_secret, alice_, "quick_code", "1234", ServiceTest::Local()));
  EXPECT_FALSE(store_->GetQuickCode(ctx_, alice_, tv));
  EXPECT_TRUE(svc_->Authenticate(ctx_, g.token, ServiceTest::Local()));
  EXPECT_EQ(AuditDetails("account.password_reset"), R"({"by":"administrator"})");
  EXPECT_EQ(CodeOf(Redeem(code).error()), "password_reset_invalid");
  EXPECT_TRUE(Login("alice@example.org", kNewPassword));
  EXPECT_EQ(CodeOf(Login("alice@example.org", kAlicePassword).error()), "invalid_credentials");
}

// Refusals after the code was found leave it usable.
TEST_F(PasswordResetTest, RefusalsKeepTheCode) {
  struct Case {
    std::string name;
    // Returns nothing, so a fatal assertion may be used inside the lambda.
    std::function<void()> before;
    std::string password;
    bool remote;
    std::string want;
  };
  // The cases run in order and their changes add up: the account stays home-only after the second
  // case, so the third and the last redemption come from the home address.
  std::vector<Case> cases = {
      {"a password too short", [] {}, "short", false, "validation_failed"},
      {"from outside for a home-only account",
       [&] { SetPolicy(alice_, [](Policy& p) { p.remote_access = false; }); }, std::string(kNewPassword), true,
       "remote_access_denied"},
      {"a disabled account", [&] { ASSERT_TRUE(store_->UpdateRoleState(ctx_, alice_, "adult", "disabled", now_)); },
       std::string(kNewPassword), false, "forbidden"},
  };
  // One code serves all the cases, and the look-up after each refusal shows that it is still good.
  std::string code = Issue(alice_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    Result<SessionGrant> g = Redeem(code, c.password, c.remote ? Remote() : ServiceTest::Local());
    EXPECT_EQ(g ? "" : CodeOf(g.error()), c.want);
    EXPECT_EQ(Lookup(code), "alice@example.org");
  }
  // Only the disabled state has to be undone for the last redemption, which now succeeds with the
  // code issued at the beginning.
  ASSERT_TRUE(store_->UpdateRoleState(ctx_, alice_, "adult", "active", now_));
  EXPECT_TRUE(Redeem(code));
}

// A redemption whose writes fail changes nothing, and the code keeps working for the next try.
TEST_F(PasswordResetTest, AFailedWriteKeepsTheCode) {
  struct Case {
    std::string name;
    std::function<std::string()> issue;
    std::string fresh;  // the password finally set
  };
  std::vector<Case> cases = {
      {"an administrator's code", [&] { return Issue(alice_); }, "Fresh#7pLq-first"},
      {"the command line's code", [&] { return Local("alice@example.org"); }, "Fresh#7pLq-second"},
  };
  // The password valid at the moment. It moves on with each case, since a successful reset
  // replaces the one the next case has to sign in with.
  std::string password = std::string(kAlicePassword);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string code = c.issue();
    // Makes the database refuse the audit row of a redemption. The condition on the action leaves
    // other audit rows alone, so issuing a code and signing in keep working while the trigger
    // exists.
    ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(),
                               "CREATE TRIGGER broken BEFORE INSERT ON audit_events "
                               "WHEN NEW.action = 'account.password_reset' BEGIN SELECT RAISE(ABORT, 'disk gone'); END"));
    Result<SessionGrant> failed = Redeem(code);
    ASSERT_FALSE(failed);
    // A failed write must not be reported as a bad code, or the user would give up a code that
    // still works.
    EXPECT_NE(CodeOf(failed.error()), "password_reset_invalid");
    EXPECT_EQ(Lookup(code), "alice@example.org");
    // The old password still signs in, so the change of password did not survive the failed audit
    // row.
    EXPECT_TRUE(Login("alice@example.org", password));

    // With the trigger gone the same code is tried again; no new one is issued.
    ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(), "DROP TRIGGER broken"));
    ASSERT_TRUE(Redeem(code, c.fresh));
    EXPECT_EQ(CodeOf(Redeem(code).error()), "password_reset_invalid");
    EXPECT_TRUE(Login("alice@example.org", c.fresh));
    password = c.fresh;
    // Nothing of the spent file stays beside the reset file.
    for (const auto& e : std::filesystem::directory_iterator(tmp_.path())) {
      // Compares the start of the name, so a leftover under a temporary or changed name is found
      // too.
      EXPECT_FALSE(e.path().filename().string().starts_with("password-reset")) << e.path();
    }
  }
}

TEST_F(PasswordResetTest, InvalidCodesCountForTheAddress) {
  // Empty, overlong, well formed but never issued, and too short: each gets the same answer and
  // counts as one failure.
  for (std::string code : {std::string(), std::string(257, 'A'), std::string("2345-6789-ABCD"), std::string("x")}) {
    EXPECT_EQ(Lookup(code), "password_reset_invalid");
  }
  EXPECT_EQ(CodeOf(Redeem("2345-6789-ABCD").error()), "password_reset_invalid");
  // Four look-ups and one redemption, counted together. The look-up below is the sixth failure and
  // brings the block.
  EXPECT_EQ(Failures("password_reset"), 5);
  EXPECT_EQ(Lookup("2345-6789-ABCD"), "password_reset_invalid");
  // A real code, so the refusal that follows is due to the address being blocked and not to the
  // code.
  std::string code = Issue(alice_);
  quillmere::Error e = svc_->LookupPasswordReset(ctx_, code, ServiceTest::Local()).error();
  EXPECT_EQ(CodeOf(e), "rate_limited");
  EXPECT_GT(AsError(e)->retry_after, Duration::zero());
}

TEST_F(PasswordResetTest, CommandLineCodes) {
  std::string first = Local("  ALICE@Example.org ");
  std::ifstream in(ResetFile());
  nlohmann::json j = nlohmann::json::parse(in);
  // The address was typed with spaces and capitals; the file holds it trimmed and in lower case.
  EXPECT_EQ(j["email"], "alice@example.org");
  // 64 hexadecimal digits, the length of a SHA-256: the file holds a digest and not the code
  // itself.
  EXPECT_TRUE(std::regex_match(j["code_sha256"].get<std::string>(), std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(ParseRFC3339(j["expires_at"].get<std::string>()).value(), now_ + minutes(30));  // whole seconds
  struct stat st {};
  ASSERT_EQ(::stat(ResetFile().c_str(), &st), 0);
  // The mask removes the file type bits. Mode 0644 lets a service running under another user read
  // the file, while only its owner can write it.
  EXPECT_EQ(st.st_mode & 0777, 0644);
  EXPECT_EQ(Lookup(strings::ToLower(first)), "alice@example.org");

  // A second command replaces the first code; no restart needed.
  std::string second = Local("alice@example.org");
  // The service sees the replaced file at the next look-up, so it does not hold on to the earlier
  // code.
  EXPECT_EQ(Lookup(first), "password_reset_invalid");
  EXPECT_EQ(Lookup(second), "alice@example.org");
  // Thirty minutes later it is invalid, and the file goes.
  now_ += minutes(30);
  EXPECT_EQ(Lookup(second), "password_reset_invalid");
  // The look-up that finds the code expired is also what removes the file.
  EXPECT_FALSE(std::filesystem::exists(ResetFile()));

  EXPECT_EQ(WriteLocalReset(tmp_.path(), "not an address", now_).error().Message(), "not an email address");
  // The command accepts any well-formed address, as it has no database to ask; an unknown account
  // comes to light only when the code is looked up.
  std::string nobody = Local("nobody@example.org");
  EXPECT_EQ(MessageOf(svc_->LookupPasswordReset(ctx_, nobody, ServiceTest::Local()).error()),
            "no account uses the email given to the command: run it again with the right one");
}

TEST_F(PasswordResetTest, SecondFactorAccounts) {
  Principal alice = Auth(Login("alice@example.org", kAlicePassword).value().token);
  ASSERT_TRUE(svc_->StartSecondFactor(ctx_, alice, kAlicePassword));
  // Reads the secret back from the store and computes the code of the time step at the given
  // distance from now: 0 is the current step, 1 the next.
  auto code_at = [&](int64_t offset) {
    SecondFactor f = store_->GetSecondFactor(ctx_, alice_).value();
    return totp::HOTP(f.secret, static_cast<uint64_t>(totp::StepAt(now_) + offset));
  };
  // The factor asks for a second step only once a code has confirmed it, here that of the current
  // step.
  ASSERT_TRUE(svc_->ConfirmSecondFactor(ctx_, alice, code_at(0)));

  // An administrator's code changes the password, then asks for the second factor.
  Result<SessionGrant> g = Redeem(Issue(alice_));
  ASSERT_FALSE(g);
  // The challenge travels inside the error, and c points into it, so g has to stay alive until the
  // token has been used below.
  const SecondFactorChallenge* c = AsChallenge(g.error());
  ASSERT_NE(c, nullptr);
  // The new password gets as far as the request for a second factor, which shows that it was
  // already changed before the challenge was answered.
  EXPECT_TRUE(Login("alice@example.org", kNewPassword).error().Message().starts_with("this account asks"));
  // The code of the next step, accepted although the clock has not moved.
  EXPECT_TRUE(svc_->CompleteSecondFactor(ctx_, c->token, code_at(1), "", ServiceTest::Local()));

  // The command line's code removes the factor and signs in.
  EXPECT_TRUE(Redeem(Local("alice@example.org"), "Yq7#kWe4xR-again"));
  EXPECT_FALSE(svc_->HasSecondFactor(ctx_, alice_).value());
  EXPECT_EQ(AuditDetails("account.password_reset"), R"({"by":"server_command"})");
  EXPECT_FALSE(std::filesystem::exists(ResetFile()));
}

// Run as root, the command never writes through a link planted under the temporary name.
TEST_F(PasswordResetTest, APlantedLinkIsNotFollowed) {
  std::string outside = tmp_.Join("outside.txt");
  { std::ofstream(outside) << "keep me\n"; }
  // The link stands where the command puts its temporary file, so plainly opening that name for
  // writing would overwrite the outside file.
  ASSERT_EQ(::symlink(outside.c_str(), (ResetFile() + ".tmp").c_str()), 0);
  std::string code = Local("alice@example.org");
  std::ifstream in(outside);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "keep me\n");
  // The reset file must be a regular one: renaming the planted link into place would have left a
  // link here.
  EXPECT_FALSE(std::filesystem::is_symlink(ResetFile()));
  EXPECT_FALSE(std::filesystem::exists(ResetFile() + ".tmp"));
  EXPECT_EQ(Lookup(code), "alice@example.org");
}

}  // namespace
}  // namespace quillmere::identity
