// Invitations: creation and its checks, the life cycle on the service clock (expiry at seven
// days, revocation), the look-up of codes with the failure throttle, and acceptance.
#include <gtest/gtest.h>

#include "fixture.h"

namespace quillmere::identity {
namespace {

using testing::kAdminPassword;
using testing::kAlicePassword;

class InvitationTest : public testing::ServiceTest {
 protected:
  // Built by hand without a login, so these tests need no session for the administrator.
  Principal Admin() { return Principal{.account_id = admin_, .role = "admin"}; }
  // Stops the test if the creation is refused; tests of refusals call the service directly.
  // Without a policy the service takes the default of the role.
  Invitation Create(std::string role = "adult", std::optional<Policy> policy = std::nullopt) {
    return svc_->CreateInvitation(ctx_, Admin(), {.role = role, .policy = policy}).value();
  }
  // No locale is given, so the new account takes the server's default, which Acceptance checks.
  NewAccount Person(std::string email = "new@example.org") {
    return {.email = email, .password = "Kx9#mPq2vL-new", .display_name = "Nouveau"};
  }
  // The argument after the code is left empty, as for a device that brings no secret from an
  // earlier session.
  Result<SessionGrant> Accept(std::string_view code, NewAccount a, RequestMeta meta) {
    return svc_->AcceptInvitation(ctx_, code, "", std::move(a), TV(), meta);
  }
  Result<SessionGrant> Accept(std::string_view code) { return Accept(code, Person(), Local()); }
};

TEST_F(InvitationTest, Creation) {
  Invitation child = Create("child");
  // Nothing was passed but the role, so these values come from the default policy for a child.
  EXPECT_EQ(child.policy.age_limit, "10");
  EXPECT_FALSE(child.policy.live_tv_allowed);
  Invitation admin = Create("admin");
  EXPECT_TRUE(admin.policy.downloads_allowed);
  EXPECT_TRUE(admin.policy.offline_allowed);
  // The 64 characters allowed here need no escaping in a URL, so a code can be placed in a link as
  // it is.
  ASSERT_EQ(admin.code.size(), 24u);
  EXPECT_EQ(admin.code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(admin.expires_at, now_ + hours(24 * 7));

  // A policy given explicitly replaces the role's default and is still checked against the role:
  // the adult policy has no age limit, which a child needs.
  Result<Invitation> none = svc_->CreateInvitation(ctx_, Admin(), {.role = "child", .policy = DefaultPolicy("adult")});
  ASSERT_FALSE(none);
  EXPECT_EQ(AsError(none.error())->fields.at("age_limit"), "a child account needs an age limit");

  std::string accented;
  // Each accented letter takes two bytes in UTF-8, so this note is 240 bytes but 120 characters
  // long. It is accepted, and one more letter is refused, which shows that the limit counts
  // characters.
  for (int i = 0; i < 120; ++i) accented += "é";
  EXPECT_TRUE(svc_->CreateInvitation(ctx_, Admin(), {.role = "adult", .note = accented}));
  Result<Invitation> longer = svc_->CreateInvitation(ctx_, Admin(), {.role = "owner", .note = accented + "e"});
  ASSERT_FALSE(longer);
  // Both faults are reported in one answer; the check does not stop at the first bad field.
  EXPECT_EQ(AsError(longer.error())->fields,
            (std::map<std::string, std::string>{{"note", "120 characters at most"},
                                                {"role", "expected admin, adult or child"}}));

  // The same administrator, but unlocked by the quick way: creating, listing and revoking are all
  // refused.
  Principal quick = Admin();
  quick.quick_unlocked = true;
  EXPECT_EQ(CodeOf(svc_->CreateInvitation(ctx_, quick, {.role = "adult"}).error()), "forbidden");
  EXPECT_EQ(CodeOf(svc_->ListInvitations(ctx_, quick).error()), "forbidden");
  EXPECT_EQ(CodeOf(svc_->RevokeInvitation(ctx_, quick, child.id).error()), "forbidden");
}

TEST_F(InvitationTest, LifeCycle) {
  // All three are created at the same instant and then take different ends: one stays open until
  // it expires, one is accepted, one is revoked.
  Invitation open = Create();
  Invitation used = Create();
  Invitation withdrawn = Create();
  ASSERT_TRUE(Accept(used.code));
  ASSERT_TRUE(svc_->RevokeInvitation(ctx_, Admin(), withdrawn.id));

  std::vector<Invitation> list = svc_->ListInvitations(ctx_, Admin()).value();
  // The accepted and the revoked invitation have left the list, and the remaining entry comes
  // without its code, so a code has to be kept from the answer to its creation.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, open.id);
  EXPECT_TRUE(list[0].code.empty());

  // Open until the last millisecond before seven days, closed at exactly seven days.
  now_ = open.created_at + hours(24 * 7) - milliseconds(1);
  InvitationInfo info = svc_->LookupInvitation(ctx_, open.code, Local()).value();
  EXPECT_EQ(info.expires_at, open.expires_at);
  EXPECT_EQ(info.role, "adult");
  now_ += milliseconds(1);
  EXPECT_EQ(CodeOf(svc_->LookupInvitation(ctx_, open.code, Local()).error()), "invitation_expired");
  EXPECT_EQ(CodeOf(Accept(open.code).error()), "invitation_expired");
  EXPECT_TRUE(svc_->ListInvitations(ctx_, Admin()).value().empty());

  // Real codes of closed invitations count nothing.
  for (const Invitation& inv : {open, used, withdrawn}) {
    EXPECT_EQ(CodeOf(svc_->LookupInvitation(ctx_, inv.code, Local()).error()), "invitation_expired");
  }
  // Zero after all the refusals above, including the failed acceptance: a code that was really
  // issued is no guess, even when its invitation is closed.
  EXPECT_EQ(Failures("invitation"), 0);

  // An expired invitation can still be revoked; an accepted or revoked one cannot.
  EXPECT_TRUE(svc_->RevokeInvitation(ctx_, Admin(), open.id));
  // Already revoked, already accepted and never issued all give the same not_found.
  EXPECT_EQ(CodeOf(svc_->RevokeInvitation(ctx_, Admin(), open.id).error()), "not_found");
  EXPECT_EQ(CodeOf(svc_->RevokeInvitation(ctx_, Admin(), used.id).error()), "not_found");
  EXPECT_EQ(CodeOf(svc_->RevokeInvitation(ctx_, Admin(), id::New()).error()), "not_found");
}

TEST_F(InvitationTest, CodeGuessesAreThrottled) {
  Invitation inv = Create();
  std::string upper = inv.code;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Codes are case-sensitive, so the upper-case form is a wrong code, unless the code has no
  // lower-case letter and comes out unchanged. The added letter covers that case, so this value
  // differs from the real code in every run.
  std::string other = upper == inv.code ? inv.code + "x" : upper;
  // Surrounding spaces are not trimmed, and neither an overlong nor an empty code escapes the
  // count: five wrong codes, five failures.
  for (std::string code : {other, " " + inv.code, inv.code + " ", std::string(65, 'a'), std::string()}) {
    EXPECT_EQ(CodeOf(svc_->LookupInvitation(ctx_, code, Local()).error()), "invitation_expired") << code;
  }
  EXPECT_EQ(Failures("invitation"), 5);
  EXPECT_EQ(CodeOf(Accept("unknown").error()), "invitation_expired");  // the sixth
  // Blocked now, even with the right code; another address is not.
  Result<InvitationInfo> blocked = svc_->LookupInvitation(ctx_, inv.code, Local());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(CodeOf(blocked.error()), "rate_limited");
  EXPECT_GT(AsError(blocked.error())->retry_after, Duration::zero());
  // Look-up and acceptance share one count for the address: five failed look-ups and one failed
  // acceptance were enough to block both.
  EXPECT_EQ(CodeOf(Accept(inv.code).error()), "rate_limited");
  EXPECT_TRUE(svc_->LookupInvitation(ctx_, inv.code, Local("192.168.1.11")));
  // Still six: the two attempts made while blocked were refused without being counted again.
  EXPECT_EQ(Failures("invitation"), 6);
}

TEST_F(InvitationTest, Acceptance) {
  Policy p = DefaultPolicy("admin");
  // The quota makes this policy differ from the administrator's default, so the comparisons below
  // show that the invitation's own policy reached the account.
  p.private_quota_bytes = 5'000'000;
  Invitation inv = Create("admin", p);

  // An e-mail in use (in another case) leaves the invitation open.
  Result<SessionGrant> taken = Accept(inv.code, Person("ALICE@example.org"), Local());
  ASSERT_FALSE(taken);
  EXPECT_EQ(CodeOf(taken.error()), "email_taken");
  EXPECT_EQ(svc_->ListInvitations(ctx_, Admin()).value().size(), 1u);
  NewAccount bad = Person();
  // Refused like the taken address and with the same effect: the invitation stays open, as the
  // acceptance below shows.
  bad.password = "short";
  EXPECT_EQ(CodeOf(Accept(inv.code, bad, Local()).error()), "validation_failed");

  // Moving the clock separates the moment of acceptance from that of the invitation, so created_at
  // can be told to be the former.
  now_ += minutes(5);
  SessionGrant g = Accept(inv.code, Person(), Remote()).value();
  EXPECT_EQ(g.account.role, "admin");
  EXPECT_EQ(g.account.locale, "fr");  // the server's default
  EXPECT_EQ(g.account.created_at, now_);
  EXPECT_EQ(g.policy, p);
  // 43 characters is the length of 32 bytes in base64 without padding.
  EXPECT_EQ(g.token.size(), 43u);
  EXPECT_FALSE(g.device_secret.empty());
  Principal who = Auth(g.token, Remote());
  EXPECT_TRUE(who.IsAdmin());
  EXPECT_EQ(store_->GetPolicy(ctx_, g.account.id).value(), p);
  // Another free address is used on purpose, so that the refusal can only come from the spent
  // invitation.
  EXPECT_EQ(CodeOf(Accept(inv.code, Person("other@example.org"), Local()).error()), "invitation_expired");
  EXPECT_TRUE(svc_->ListInvitations(ctx_, Admin()).value().empty());

  // The default locale the administrator chose.
  ASSERT_TRUE(svc_->SetDefaultLocale(ctx_, Admin(), "en"));
  // Created after the change of locale; the account takes the server's default in force, now "en"
  // instead of "fr".
  Invitation second = Create();
  EXPECT_EQ(Accept(second.code, Person("third@example.org"), Local()).value().account.locale, "en");
}

}  // namespace
}  // namespace quillmere::identity
