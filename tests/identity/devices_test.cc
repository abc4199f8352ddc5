// Shared devices: remembered accounts, unlock, quick codes, sign-out; and the caller's own
// password and profile.
#include "fixture.h"

namespace quillmere::identity {
namespace {

using testing::kAdminPassword;
using testing::kAlicePassword;

// Covers a device shared by several accounts, then the signed-in user's own devices, password and
// profile. Most tests start from SetUpSharedTV, which leaves Alice locked and the administrator
// active on one TV. The device secret from Alice's first sign-in identifies that TV in later
// calls, and a successful unlock returns a grant whose token Auth turns into a principal. Tests
// move now_ by hand to reach deadlines and to order sessions, and switch between local and remote
// request data to test network rules.
class DevicesTest : public testing::ServiceTest {
 protected:
  // Alice signs in on the TV and sets a quick code; then the administrator signs in there.
  void SetUpSharedTV() {
    alice_grant_ = Login("alice@example.org", kAlicePassword).value();
    secret_ = alice_grant_.device_secret;
    ASSERT_TRUE(svc_->SetQuickCode(ctx_, "1234", Auth(alice_grant_.token)));
    proved_ = now_;
    now_ += seconds(1);
    admin_grant_ = Login("admin@example.org", kAdminPassword, secret_).value();
  }
  // Gives "(not listed)" for an account the device does not remember, so that case differs from an
  // account with no methods and shows up readably in a failed comparison.
  std::vector<std::string> Methods(const id::ID& account, RequestMeta meta) {
    std::vector<RememberedAccount> list = svc_->RememberedAccounts(ctx_, secret_, meta).value();
    for (const RememberedAccount& a : list)
      if (a.account_id == account) return a.unlock_methods;
    return {"(not listed)"};
  }
  // Tries a quick code for Alice on the TV; the request data decides whether the attempt counts as
  // local and which address it comes from.
  Result<SessionGrant> Quick(std::string_view code, RequestMeta meta) {
    return svc_->Unlock(ctx_, secret_, alice_, "quick_code", code, meta);
  }

  SessionGrant alice_grant_, admin_grant_;
  Time proved_;  // Alice's last password proof on the TV
  std::string secret_;
};

TEST_F(DevicesTest, RememberedAccounts) {
  SetUpSharedTV();
  std::vector<RememberedAccount> list = svc_->RememberedAccounts(ctx_, secret_, Local()).value();
  ASSERT_EQ(list.size(), 2u);
  // The account that used the device last comes first. The second added in the setup separates the
  // two, and the order flips once Alice unlocks.
  EXPECT_EQ(list[0].account_id, admin_);
  EXPECT_FALSE(list[0].locked);
  // The administrator never set a quick code, so only the password is offered.
  EXPECT_EQ(list[0].unlock_methods, std::vector<std::string>{"password"});
  EXPECT_EQ(list[1].display_name, "Alice");
  EXPECT_TRUE(list[1].locked);
  EXPECT_EQ(list[1].unlock_methods, (std::vector<std::string>{"password", "quick_code"}));
  // From outside only when the policy allows it.
  EXPECT_EQ(Methods(alice_, Remote()), std::vector<std::string>{"password"});
  SetPolicy(alice_, [](Policy& p) { p.quick_code_remote = true; });
  EXPECT_EQ(Methods(alice_, Remote()), (std::vector<std::string>{"password", "quick_code"}));

  // Alice unlocks: the administrator is locked in turn.
  now_ += seconds(1);
  SessionGrant g = Quick("1234", Local()).value();
  // The device already has its secret, so unlocking hands out no new one.
  EXPECT_TRUE(g.device_secret.empty());
  EXPECT_TRUE(g.has_quick_code);
  list = svc_->RememberedAccounts(ctx_, secret_, Local()).value();
  EXPECT_EQ(list[0].account_id, alice_);
  EXPECT_FALSE(list[0].locked);
  EXPECT_TRUE(list[1].locked);

  EXPECT_EQ(CodeOf(svc_->RememberedAccounts(ctx_, "unknown", Local()).error()), "device_unknown");
  EXPECT_EQ(CodeOf(svc_->RememberedAccounts(ctx_, "", Local()).error()), "device_unknown");
}

TEST_F(DevicesTest, WrongQuickCodes) {
  SetUpSharedTV();
  // A letter or five digits count as wrong attempts.
  for (std::string code : {"1111", "12a4", "12345", "0000"}) {
    EXPECT_EQ(CodeOf(Quick(code, Local()).error()), "invalid_credentials") << code;
  }
  Result<SessionGrant> fifth = Quick("9999", Local());
  EXPECT_EQ(CodeOf(fifth.error()), "quick_code_locked");
  EXPECT_EQ(MessageOf(fifth.error()), "too many wrong quick codes, use the password");
  // Even the right code fails now, and with a different error than the fifth attempt: there is no
  // code left to compare.
  EXPECT_EQ(CodeOf(Quick("1234", Local()).error()), "quick_code_not_allowed");  // deleted
  EXPECT_EQ(Methods(alice_, Local()), std::vector<std::string>{"password"});

  // A right code as fifth attempt unlocks and starts the count again (from another address:
  // this one has five failures already).
  RequestMeta other = Local("192.168.1.11");
  // The code was deleted, so Alice comes back by password and can then set a new one.
  ASSERT_TRUE(svc_->Unlock(ctx_, secret_, alice_, "password", kAlicePassword, other));
  Result<SessionGrant> again_r = Login("alice@example.org", kAlicePassword, secret_, other);
  ASSERT_TRUE(again_r) << again_r.error().Message();
  SessionGrant again = *again_r;
  id::ID tv = Auth(again.token).device_id;
  ASSERT_TRUE(svc_->SetQuickCode(ctx_, "1234", Auth(again.token)));
  // Four failures bring the count to the edge again; the right code that follows must reset it to
  // 0, or one later slip would delete the code.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(CodeOf(Quick("0000", other).error()), "invalid_credentials");
  ASSERT_TRUE(Quick("1234", other));
  EXPECT_EQ(store_->GetQuickCode(ctx_, alice_, tv).value().failed_attempts, 0);

  // Another method text is refused once the throttle let it through.
  Result<SessionGrant> method = svc_->Unlock(ctx_, secret_, alice_, "fingerprint", "x", other);
  EXPECT_EQ(AsError(method.error())->fields.at("method"), "expected password or quick_code");
}

TEST_F(DevicesTest, QuickCodeLimits) {
  SetUpSharedTV();
  // The code is right and allowed, but the policy does not permit quick codes from outside the
  // local network.
  EXPECT_EQ(CodeOf(Quick("1234", Remote()).error()), "quick_code_not_allowed");
  SetPolicy(alice_, [](Policy& p) { p.quick_code_allowed = false; });
  EXPECT_EQ(CodeOf(Quick("1234", Local()).error()), "quick_code_not_allowed");
  // Allowing it again brings the same code back, as the list below shows: the policy blocked it
  // without deleting it.
  SetPolicy(alice_, [](Policy& p) { p.quick_code_allowed = true; });

  // 90 days after the last password proof the code goes.
  now_ = proved_ + hours(24 * 90);
  EXPECT_EQ(Methods(alice_, Local()), (std::vector<std::string>{"password", "quick_code"}));
  now_ += milliseconds(1);
  EXPECT_EQ(Methods(alice_, Local()), std::vector<std::string>{"password"});
  // The first try after the limit explains what happened and removes the code, so the next one
  // gets the plain quick_code_not_allowed.
  Result<SessionGrant> old = Quick("1234", Local());
  EXPECT_EQ(CodeOf(old.error()), "quick_code_locked");
  EXPECT_EQ(MessageOf(old.error()),
            "the password was not entered on this device for 90 days: use it, then set a new quick code");
  EXPECT_EQ(CodeOf(Quick("1234", Local()).error()), "quick_code_not_allowed");
}

TEST_F(DevicesTest, UnlockedSessionsAndTheirEnd) {
  SetUpSharedTV();
  // Past its idle deadline a session still unlocks; past its absolute one it does not.
  now_ += hours(24 * 31);
  SessionGrant g = svc_->Unlock(ctx_, secret_, alice_, "password", kAlicePassword, Local()).value();
  EXPECT_FALSE(g.quick_unlocked);
  EXPECT_EQ(g.expires_at, now_ + hours(24 * 30));
  EXPECT_EQ(CodeOf(svc_->Unlock(ctx_, secret_, alice_, "password", "Kx9#wrong", Local()).error()),
            "invalid_credentials");
  // Day 31 plus 150 makes 181 days since Alice signed in. The right password no longer unlocks the
  // session, and the account leaves the device's list.
  now_ += hours(24 * 150);
  EXPECT_EQ(CodeOf(svc_->Unlock(ctx_, secret_, alice_, "password", kAlicePassword, Local()).error()),
            "session_expired");
  EXPECT_EQ(Methods(alice_, Local()), std::vector<std::string>{"(not listed)"});
  EXPECT_EQ(CodeOf(svc_->Unlock(ctx_, secret_, id::New(), "password", "x", Local()).error()), "not_found");
}

TEST_F(DevicesTest, LogoutAndForget) {
  SetUpSharedTV();
  Principal admin = Auth(admin_grant_.token);
  // With false the account stays on the device's list and only needs unlocking again. Nobody is
  // active afterwards, since Alice was already locked.
  ASSERT_TRUE(svc_->Logout(ctx_, false, admin));  // stays remembered, locked
  std::vector<RememberedAccount> list = svc_->RememberedAccounts(ctx_, secret_, Local()).value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[0].locked && list[1].locked);

  Principal alice = Auth(svc_->Unlock(ctx_, secret_, alice_, "quick_code", "1234", Local()).value().token);
  ASSERT_TRUE(svc_->Logout(ctx_, true, alice));  // forgotten with its quick code
  list = svc_->RememberedAccounts(ctx_, secret_, Local()).value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].account_id, admin_);
  EXPECT_EQ(CodeOf(store_->GetQuickCode(ctx_, alice_, alice.device_id).error()), "not_found");

  // Alice left the list when she signed out with true, so there is nothing more to forget.
  EXPECT_EQ(CodeOf(svc_->Forget(ctx_, secret_, alice_).error()), "not_found");
  ASSERT_TRUE(svc_->Forget(ctx_, secret_, admin_));
  EXPECT_TRUE(svc_->RememberedAccounts(ctx_, secret_, Local()).value().empty());
  EXPECT_EQ(CodeOf(svc_->Forget(ctx_, "unknown", admin_).error()), "device_unknown");
}

TEST_F(DevicesTest, MyDevices) {
  SetUpSharedTV();
  now_ += seconds(1);
  // An empty device secret makes this a separate device from the TV, and the later clock puts it
  // first in the list.
  SessionGrant phone = svc_->Login(ctx_, "alice@example.org", kAlicePassword, "", {"Téléphone", "ios", "3"},
                                   Remote()).value();
  Principal p = Auth(phone.token, Remote());
  std::vector<Device> mine = svc_->MyDevices(ctx_, p).value();
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0].name, "Téléphone");
  EXPECT_EQ(mine[0].last_network, "remote");
  ASSERT_TRUE(svc_->RevokeMyDevice(ctx_, p, mine[1].id));
  EXPECT_EQ(svc_->MyDevices(ctx_, p).value().size(), 1u);
  // Revoking the same device twice is answered with not_found, not with success.
  EXPECT_EQ(CodeOf(svc_->RevokeMyDevice(ctx_, p, mine[1].id).error()), "not_found");
  EXPECT_EQ(CodeOf(svc_->Authenticate(ctx_, alice_grant_.token, Local()).error()), "unauthenticated");
}

TEST_F(DevicesTest, ChangePassword) {
  SetUpSharedTV();
  // Signing in without the TV's secret gives Alice a second device, whose session makes the
  // change.
  SessionGrant phone = Login("alice@example.org", kAlicePassword).value();
  Principal p = Auth(phone.token);
  // Alice's session on the TV was locked by the administrator; unlock it to hold a working token.
  SessionGrant tv = svc_->Unlock(ctx_, secret_, alice_, "password", kAlicePassword, Local()).value();

  // The current password is checked even though the caller is already signed in.
  Status wrong = svc_->ChangePassword(ctx_, "not-the-password", "Zq8!rTw3nB", p);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(MessageOf(wrong.error()), "the current password is wrong");
  Status weak = svc_->ChangePassword(ctx_, kAlicePassword, "alice123", p);
  ASSERT_FALSE(weak);
  EXPECT_EQ(AsError(weak.error())->fields.at("new_password"), "too common or too easy to guess");
  ASSERT_TRUE(svc_->ChangePassword(ctx_, kAlicePassword, "Zq8!rTw3nB", p));

  EXPECT_TRUE(svc_->Authenticate(ctx_, phone.token, Local()));  // the caller's own session stays
  EXPECT_EQ(CodeOf(svc_->Authenticate(ctx_, tv.token, Local()).error()), "unauthenticated");
  // The change does more than lock the other device: Alice has to sign in there again from the
  // start.
  EXPECT_EQ(Methods(alice_, Local()), std::vector<std::string>{"(not listed)"});
  EXPECT_EQ(CodeOf(Login("alice@example.org", kAlicePassword).error()), "invalid_credentials");
  EXPECT_TRUE(Login("alice@example.org", "Zq8!rTw3nB"));
}

TEST_F(DevicesTest, MeAndProfile) {
  SetUpSharedTV();
  // The session comes from a quick code, which is enough to read and change one's own profile.
  Principal p = Auth(svc_->Unlock(ctx_, secret_, alice_, "quick_code", "1234", Local()).value().token);
  MeResult me = svc_->Me(ctx_, p).value();
  EXPECT_EQ(me.account.email, "alice@example.org");
  EXPECT_TRUE(me.has_quick_code);
  // The values are name, color and locale in that order; std::nullopt leaves a field as it is.
  Account a = svc_->UpdateProfile(ctx_, std::nullopt, std::string("#ABCDEF"), std::nullopt, p).value();
  EXPECT_EQ(a.display_name, "Alice");
  EXPECT_EQ(a.color, "#ABCDEF");
  // An empty text counts as a value, unlike std::nullopt, so all three fields are checked and all
  // three refused together.
  quillmere::Error bad = svc_->UpdateProfile(ctx_, std::string(" "), std::string(""), std::string("FR"), p).error();
  EXPECT_EQ(AsError(bad)->fields.size(), 3u);
  a = svc_->UpdateProfile(ctx_, std::string("  Alice M. "), std::nullopt, std::string("en-GB"), p).value();
  // Read back from the store to show that the trimmed name was saved, not merely returned.
  EXPECT_EQ(store_->GetAccount(ctx_, alice_).value().display_name, "Alice M.");
  EXPECT_EQ(a.locale, "en-GB");
}

}  // namespace
}  // namespace quillmere::identity
