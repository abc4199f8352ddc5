// Sign-in with e-mail and password, the sign-in sequence on a device, and the
// authentication of requests.
#include "fixture.h"

namespace quillmere::identity {
namespace {

using testing::kAdminPassword;
using testing::kAlicePassword;

class SignInTest : public testing::ServiceTest {};

// An unknown or malformed address must cost the same single derivation as a wrong password and
// give the same code and message. Otherwise the time or the text of the answer would tell which
// addresses have an account.
TEST_F(SignInTest, RefusalsCostOneVerification) {
  struct Case {
    const char* name;
    std::string email;
    std::string password;
  };
  // 1025 characters is one over the limit, and even this password costs a derivation.
  for (const Case& c : {Case{"unknown e-mail", "nobody@example.org", "whatever-long"},
                        Case{"malformed e-mail", "Alice <alice@example.org>", std::string(kAlicePassword)},
                        Case{"password over 1024 bytes", "alice@example.org", std::string(1025, 'x')},
                        Case{"wrong password", "alice@example.org", "Kx9#mPq2vL-wrong"}}) {
    SCOPED_TRACE(c.name);
    uint64_t before = hasher_->Derivations();
    int64_t failures = Failures("password");
    // The derivation count rises by one per case, so each case signs in from another address and
    // no throttle builds up across them.
    Result<SessionGrant> g = Login(c.email, c.password, "", Local("192.168.1." + std::to_string(before % 200)));
    ASSERT_FALSE(g);
    EXPECT_EQ(CodeOf(g.error()), "invalid_credentials");
    EXPECT_EQ(MessageOf(g.error()), "wrong email or password");
    EXPECT_EQ(hasher_->Derivations(), before + 1);
    EXPECT_EQ(Failures("password"), failures + 1);
  }
  // Capitals and spaces find the account.
  EXPECT_TRUE(Login("  ALICE@Example.org ", kAlicePassword));
}

TEST_F(SignInTest, ThrottleKeys) {
  const std::string wrong = "Kx9#mPq2vL-wrong";
  RequestMeta a = Local("192.168.1.20"), b = Local("192.168.1.21");
  // The sixth failure is still answered as a wrong password; its block is met by the next attempt.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(CodeOf(Login("alice@example.org", wrong, "", a).error()), "invalid_credentials");
  // The sixth failure blocks the address and the e-mail from that address.
  Result<SessionGrant> blocked = Login("alice@example.org", kAlicePassword, "", a);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(CodeOf(blocked.error()), "rate_limited");
  EXPECT_EQ(AsError(blocked.error())->retry_after, seconds(30));
  // The administrator has not failed from here, so this refusal comes from the address key alone.
  EXPECT_EQ(CodeOf(Login("admin@example.org", kAdminPassword, "", a).error()), "rate_limited");
  // Another address signs in; the correct password clears the e-mail keys, not the address.
  ASSERT_TRUE(Login("alice@example.org", kAlicePassword, "", b));
  EXPECT_EQ(CodeOf(Login("alice@example.org", kAlicePassword, "", a).error()), "rate_limited");
  now_ += seconds(30);
  ASSERT_TRUE(Login("alice@example.org", kAlicePassword, "", a));
  // The success just before left the address count at six, so this seventh failure blocks the
  // address again, now for one minute instead of 30 seconds.
  EXPECT_EQ(CodeOf(Login("admin@example.org", wrong, "", a).error()), "invalid_credentials");
  EXPECT_EQ(AsError(Login("admin@example.org", kAdminPassword, "", a).error())->retry_after, minutes(1));

  // The account key allows 50 failures from any addresses (one was counted above); the 51st
  // blocks it everywhere.
  for (int i = 0; i < 50; ++i) {
    // A new address each time keeps the address keys at one failure, so only the account key adds
    // up. With the one failure above, the last round is the 51st.
    RequestMeta m = Remote("198.51.100." + std::to_string(i));
    ASSERT_EQ(CodeOf(Login("admin@example.org", wrong, "", m).error()), "invalid_credentials") << i;
  }
  EXPECT_EQ(CodeOf(Login("admin@example.org", kAdminPassword, "", Local("10.0.0.1")).error()), "rate_limited");
  // The same address still serves another account, so the block above lies on the administrator's
  // account key.
  EXPECT_TRUE(Login("alice@example.org", kAlicePassword, "", Local("10.0.0.1")));
}

// The state of the account and its remote policy are told only to someone who gave the right
// password, and such a refusal does not count as a password failure.
TEST_F(SignInTest, RefusalsAfterTheRightPassword) {
  ASSERT_TRUE(store_->UpdateRoleState(ctx_, alice_, "adult", "disabled", now_));
  int64_t failures = Failures("password");
  Result<SessionGrant> g = Login("alice@example.org", kAlicePassword);
  EXPECT_EQ(CodeOf(g.error()), "forbidden");
  EXPECT_EQ(MessageOf(g.error()), "this account is disabled");
  EXPECT_EQ(Failures("password"), failures);

  SetPolicy(admin_, [](Policy& p) { p.remote_access = false; });
  EXPECT_EQ(CodeOf(Login("admin@example.org", kAdminPassword, "", Remote()).error()), "remote_access_denied");
  EXPECT_TRUE(Login("admin@example.org", kAdminPassword, "", Local()));
}

// A sign-in with the right password replaces a hash made with other parameters, here two
// iterations instead of one. The password itself is the same, so password_changed_at must not
// move.
TEST_F(SignInTest, RehashOnce) {
  auto older = std::make_shared<Hasher>(Argon2Params{.memory_kib = 64, .iterations = 2, .parallelism = 1});
  id::ID bob = AddAccount("adult", "bob@example.org", "Kx9#mPq2vL-bob", "Bob", std::nullopt, older);
  Account before = store_->GetAccount(ctx_, bob).value();
  ASSERT_TRUE(Login("bob@example.org", "Kx9#mPq2vL-bob"));
  std::string rehashed = store_->PasswordHash(ctx_, bob).value();
  EXPECT_NE(rehashed.find("m=64,t=1,p=1"), std::string::npos);
  EXPECT_EQ(store_->GetAccount(ctx_, bob).value().password_changed_at, before.password_changed_at);
  ASSERT_TRUE(Login("bob@example.org", "Kx9#mPq2vL-bob"));
  // A second rehash would bring a new salt and so another string; equality shows that the hash was
  // left alone.
  EXPECT_EQ(store_->PasswordHash(ctx_, bob).value(), rehashed);
}

TEST_F(SignInTest, OneSessionPerAccountAndDevice) {
  SessionGrant first = Login("alice@example.org", kAlicePassword).value();
  EXPECT_EQ(first.token.size(), 43u);
  EXPECT_EQ(first.device_secret.size(), 43u);  // a new device
  EXPECT_EQ(first.expires_at, now_ + hours(24 * 30));
  now_ += hours(1);
  SessionGrant second = Login("alice@example.org", kAlicePassword, first.device_secret).value();
  EXPECT_TRUE(second.device_secret.empty());  // a known device
  EXPECT_EQ(second.session_id, first.session_id);
  // Signing in again on a known device keeps the session's id but gives it a new token, which ends
  // the old one.
  EXPECT_NE(second.token, first.token);
  EXPECT_EQ(CodeOf(svc_->Authenticate(ctx_, first.token, Local()).error()), "unauthenticated");
  EXPECT_EQ(Auth(second.token).session_id, first.session_id);
  // An unknown secret gets a new device.
  SessionGrant elsewhere = Login("alice@example.org", kAlicePassword, "no-such-secret").value();
  EXPECT_FALSE(elsewhere.device_secret.empty());
  EXPECT_NE(elsewhere.session_id, first.session_id);

  // Signing in as another account locks the first one there.
  SessionGrant admin = Login("admin@example.org", kAdminPassword, first.device_secret).value();
  // The first account's session is locked, not revoked, so its token gets a code of its own
  // instead of unauthenticated.
  EXPECT_EQ(CodeOf(svc_->Authenticate(ctx_, second.token, Local()).error()), "session_locked");
  EXPECT_TRUE(svc_->Authenticate(ctx_, admin.token, Local()));
}

TEST_F(SignInTest, SessionsNearTheirEnd) {
  SessionGrant g = Login("alice@example.org", kAlicePassword).value();
  Time created = now_;
  // Day 100 is past the first idle deadline of day 30, yet the password revives the session,
  // because 100 + 30 = 130 is still within the 180 days.
  now_ = created + hours(24 * 100);  // re-activated
  SessionGrant at100 = Login("alice@example.org", kAlicePassword, g.device_secret).value();
  EXPECT_EQ(at100.session_id, g.session_id);
  EXPECT_EQ(at100.expires_at, now_ + hours(24 * 30));
  // 160 + 30 = 190 would pass day 180, so a new session starts with a full 180 days of its own.
  now_ = created + hours(24 * 160);  // replaced: the idle deadline would pass the absolute one
  SessionGrant at160 = Login("alice@example.org", kAlicePassword, g.device_secret).value();
  EXPECT_NE(at160.session_id, g.session_id);
  EXPECT_EQ(store_->GetLiveSession(ctx_, alice_, Auth(at160.token).device_id).value().absolute_expires,
            now_ + hours(24 * 180));
}

TEST_F(SignInTest, AuthenticateRefusals) {
  SessionGrant g = Login("alice@example.org", kAlicePassword).value();
  int64_t tokens = Failures("token");
  // A token that is empty or longer than 256 characters is refused without being counted; an
  // unknown one of normal length is counted.
  EXPECT_EQ(CodeOf(svc_->Authenticate(ctx_, std::string(257, 'a'), Local()).error()), "unauthenticated");
  EXPECT_EQ(CodeOf(svc_->Authenticate(ctx_, "", Local()).error()), "unauthenticated");
  EXPECT_EQ(Failures("token"), tokens);
  EXPECT_EQ(CodeOf(svc_->Authenticate(ctx_, "unknown-token", Local()).error()), "unauthenticated");
  EXPECT_EQ(Failures("token"), tokens + 1);

  // Remote refused by policy, from home accepted.
  SetPolicy(alice_, [](Policy& p) { p.remote_access = false; });
  EXPECT_EQ(CodeOf(svc_->Authenticate(ctx_, g.token, Remote()).error()), "remote_access_denied");
  EXPECT_EQ(Auth(g.token).network, "local");
  // Locked, then expired also when locked, then revoked and disabled.
  Principal p = Auth(g.token);
  // False locks the session and true, further down, revokes it. The principal taken here serves
  // for both calls, since the token no longer authenticates after the first.
  ASSERT_TRUE(svc_->Logout(ctx_, false, p));
  // The request is remote and the policy forbids that, but the lock is reported first.
  EXPECT_EQ(CodeOf(svc_->Authenticate(ctx_, g.token, Remote()).error()), "session_locked");
  now_ += hours(24 * 30) + milliseconds(1);
  EXPECT_EQ(CodeOf(svc_->Authenticate(ctx_, g.token, Local()).error()), "session_expired");
  ASSERT_TRUE(store_->UpdateRoleState(ctx_, alice_, "adult", "disabled", now_));
  // The session is also locked and past its deadline here; the disabled account outranks both.
  EXPECT_EQ(CodeOf(svc_->Authenticate(ctx_, g.token, Local()).error()), "unauthenticated");
  ASSERT_TRUE(store_->UpdateRoleState(ctx_, alice_, "adult", "active", now_));
  ASSERT_TRUE(svc_->Logout(ctx_, true, p));
  EXPECT_EQ(CodeOf(svc_->Authenticate(ctx_, g.token, Local()).error()), "unauthenticated");
}

TEST_F(SignInTest, TouchOncePerMinute) {
  SessionGrant g = Login("alice@example.org", kAlicePassword).value();
  Time start = now_;
  // This helper authenticates too and could itself touch the session, so it is called only while
  // now_ stands where the last Auth left it.
  auto session = [&] { return store_->GetLiveSession(ctx_, alice_, Auth(g.token).device_id).value(); };
  now_ = start + seconds(30);
  Auth(g.token);
  EXPECT_EQ(session().last_used_at, start);
  now_ = start + seconds(60);
  Auth(g.token);
  EXPECT_EQ(session().last_used_at, start + seconds(60));
  EXPECT_EQ(session().idle_expires_at, start + seconds(60) + hours(24 * 30));
  // Used every day, the idle deadline never passes the absolute one.
  for (int day = 1; day <= 179; day += 2) {
    now_ = start + hours(24 * day);
    Auth(g.token);
  }
  EXPECT_EQ(session().idle_expires_at, start + hours(24 * 180));
  now_ = start + hours(24 * 180) + milliseconds(1);
  EXPECT_EQ(CodeOf(svc_->Authenticate(ctx_, g.token, Local()).error()), "session_expired");
}

// A quick code opens an administrator's session without the administrator's rights. They come back
// once the password is confirmed, under the same token.
TEST_F(SignInTest, QuickUnlockedAdministrator) {
  SessionGrant g = Login("admin@example.org", kAdminPassword).value();
  Principal p = Auth(g.token);
  EXPECT_TRUE(p.IsAdmin());
  ASSERT_TRUE(svc_->SetQuickCode(ctx_, "2468", p));
  ASSERT_TRUE(svc_->Logout(ctx_, false, p));
  SessionGrant q = svc_->Unlock(ctx_, g.device_secret, admin_, "quick_code", "2468", Local()).value();
  EXPECT_TRUE(q.quick_unlocked);
  Principal quick = Auth(q.token);
  EXPECT_FALSE(quick.IsAdmin());
  EXPECT_TRUE(quick.AdminPasswordRequired());
  // A session opened by quick code cannot set a new one, so knowing the code is not enough to
  // change it.
  EXPECT_EQ(CodeOf(svc_->SetQuickCode(ctx_, "1357", quick).error()), "forbidden");
  EXPECT_EQ(CodeOf(svc_->ConfirmPassword(ctx_, "wrong-password", quick).error()), "invalid_credentials");
  ASSERT_TRUE(svc_->ConfirmPassword(ctx_, kAdminPassword, quick));
  // The principal taken earlier is a snapshot, so the token is authenticated again to see the
  // change.
  EXPECT_TRUE(Auth(q.token).IsAdmin());
  EXPECT_FALSE(Auth(q.token).AdminPasswordRequired());
}

}  // namespace
}  // namespace quillmere::identity
