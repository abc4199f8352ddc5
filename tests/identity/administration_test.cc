// Account administration: role and state changes with their effects, deletion and its
// confirmation, policies, the list of accounts, and the audit row of each change.
#include <gtest/gtest.h>

#include "fixture.h"

namespace quillmere::identity {
namespace {

using testing::kAdminPassword;
using testing::kAlicePassword;

// Checks how an administrator changes, disables, deletes and lists accounts and edits their
// policies. Each test calls the service with a hand-built admin principal, then reads the account,
// policy, session or audit rows back to see the side effects as well as the answer. Some tests
// write to the store or database directly to set up a state first. Callbacks for clean-up, policy
// changes and library lookup are replaced where a test needs to watch or fail them. The fixture's
// admin_ is the earliest administrator and therefore the owner, which several refusals depend on.
class AdministrationTest : public testing::ServiceTest {
 protected:
  Principal Admin(const id::ID& who) { return Principal{.account_id = who, .role = "admin"}; }
  // Without an argument the caller is admin_, the owner, so the owner rule does not get in the way
  // of the rule being tested.
  Principal Admin() { return Admin(admin_); }

  Account Get(const id::ID& a) { return store_->GetAccount(ctx_, a).value(); }
  // Reads through value(), so a failing query stops the test instead of looking like a count of
  // zero.
  int64_t Count(std::string_view sql, sqlitedb::Args args = {}) {
    return sqlitedb::QueryOne<int64_t>(ctx_, db_->Reader(), sql, std::move(args),
                                       [](sqlitedb::Rows& r, int64_t& n) { return r.Scan(n); })
        .value();
  }
  int64_t Audits(std::string_view action) {
    return Count("SELECT count(*) FROM audit_events WHERE action = ?", {std::string(action)});
  }
  // The details of the last audit row of an action.
  nlohmann::json LastDetails(std::string_view action) {
    // Ordered by rowid, not by time: the clock often stands still within a test, so several rows
    // can carry the same timestamp. At least one row must exist, or value() fails.
    std::string text = sqlitedb::QueryOne<std::string>(
                           ctx_, db_->Reader(),
                           "SELECT details FROM audit_events WHERE action = ? ORDER BY rowid DESC LIMIT 1",
                           {std::string(action)}, [](sqlitedb::Rows& r, std::string& s) { return r.Scan(s); })
                           .value();
    // Parsed before comparing, so the order of keys in the stored text does not matter.
    return nlohmann::json::parse(text);
  }
};

TEST_F(AdministrationTest, RoleAndStateChanges) {
  // Neither field: nothing changes, the event is still written with the current values.
  Account same = svc_->UpdateAccount(ctx_, Admin(), alice_, {}).value();
  EXPECT_EQ(same.role, "adult");
  EXPECT_EQ(Audits("account.updated"), 1);
  EXPECT_EQ(LastDetails("account.updated"), (nlohmann::json{{"role", "adult"}, {"state", "active"}}));

  // Both bad values are reported together, and nothing is read.
  Result<Account> bad = svc_->UpdateAccount(ctx_, Admin(), id::New(), {.role = "owner", .state = "gone"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(AsError(bad.error())->fields,
            (std::map<std::string, std::string>{{"role", "expected admin, adult or child"},
                                                {"state", "expected active or disabled"}}));
  EXPECT_EQ(CodeOf(svc_->UpdateAccount(ctx_, Admin(), id::New(), {}).error()), "not_found");

  // The only active administrator can neither leave the role nor be disabled.
  for (AccountChange c : {AccountChange{.role = "adult"}, AccountChange{.state = "disabled"}}) {
    Result<Account> r = svc_->UpdateAccount(ctx_, Admin(), admin_, c);
    ASSERT_FALSE(r);
    EXPECT_EQ(CodeOf(r.error()), "last_admin");
    EXPECT_EQ(MessageOf(r.error()), "the last active administrator cannot be demoted or disabled");
  }
  EXPECT_EQ(Get(admin_).role, "admin");
  id::ID second = AddAccount("admin", "second@example.org", kAdminPassword, "Second");
  // Allowed because admin_ is still active, so one administrator remains.
  EXPECT_EQ(svc_->UpdateAccount(ctx_, Admin(), second, {.state = "disabled"}).value().state, "disabled");
  // A disabled administrator is not counted: making it an adult needs no count.
  EXPECT_EQ(svc_->UpdateAccount(ctx_, Admin(), second, {.role = "adult"}).value().role, "adult");
  // second is now an adult, which leaves admin_ as the only active administrator again. Becoming a
  // child counts as leaving the role just as becoming an adult does.
  EXPECT_EQ(CodeOf(svc_->UpdateAccount(ctx_, Admin(), admin_, {.role = "child"}).error()), "last_admin");

  // Callers who are not administrators, or did not enter the password.
  Principal quick = Admin();
  // Still has the admin role and the owner's id, so the refusals in the loop come from the quick
  // unlock alone.
  quick.quick_unlocked = true;
  Principal adult{.account_id = alice_, .role = "adult"};
  for (const Principal& p : {quick, adult}) {
    EXPECT_EQ(CodeOf(svc_->UpdateAccount(ctx_, p, alice_, {}).error()), "forbidden");
    EXPECT_EQ(CodeOf(svc_->ListAccounts(ctx_, p).error()), "forbidden");
    EXPECT_EQ(CodeOf(svc_->AccountPolicy(ctx_, p, alice_).error()), "forbidden");
  }
}

TEST_F(AdministrationTest, BecomingAChild) {
  // A limit chosen beforehand must survive the change of role; only "none" is replaced, as Bob's
  // case shows.
  SetPolicy(alice_, [](Policy& p) { p.age_limit = "16"; });
  ASSERT_TRUE(svc_->UpdateAccount(ctx_, Admin(), alice_, {.role = "child"}));
  Policy p = store_->GetPolicy(ctx_, alice_).value();
  EXPECT_EQ(p.age_limit, "16");
  EXPECT_FALSE(p.live_tv_allowed);
  EXPECT_TRUE(p.remote_access);  // other rights stay

  id::ID bob = AddAccount("adult", "bob@example.org", kAlicePassword, "Bob");
  ASSERT_EQ(store_->GetPolicy(ctx_, bob).value().age_limit, "none");
  ASSERT_TRUE(svc_->UpdateAccount(ctx_, Admin(), bob, {.role = "child"}));
  // A child account may not be without an age limit, so "none" becomes "10" as part of the role
  // change.
  EXPECT_EQ(store_->GetPolicy(ctx_, bob).value().age_limit, "10");

  // A child made a child again keeps its policy as it is.
  SetPolicy(bob, [](Policy& p) { p.live_tv_allowed = true; });
  ASSERT_TRUE(svc_->UpdateAccount(ctx_, Admin(), bob, {.role = "child"}));
  EXPECT_TRUE(store_->GetPolicy(ctx_, bob).value().live_tv_allowed);
}

TEST_F(AdministrationTest, DisablingSignsOut) {
  // The grant is kept so that its token can be tried after the account is disabled and again after
  // it is enabled.
  SessionGrant g = Login("alice@example.org", kAlicePassword).value();
  ASSERT_TRUE(svc_->UpdateAccount(ctx_, Admin(), alice_, {.state = "disabled"}));
  EXPECT_FALSE(svc_->Authenticate(ctx_, g.token, Local()));
  // The query has no account filter; Alice's is the only sign-in made so far in this test.
  EXPECT_EQ(Count("SELECT count(*) FROM account_sessions WHERE state <> 'revoked'"), 0);
  // The password is right, so the answer is "forbidden" and not invalid_credentials.
  EXPECT_EQ(CodeOf(Login("alice@example.org", kAlicePassword).error()), "forbidden");
  // Enabled again: the sessions stay revoked, the password signs in.
  ASSERT_TRUE(svc_->UpdateAccount(ctx_, Admin(), alice_, {.state = "active"}));
  EXPECT_FALSE(svc_->Authenticate(ctx_, g.token, Local()));
  EXPECT_TRUE(Login("alice@example.org", kAlicePassword));
}

TEST_F(AdministrationTest, OwnerRule) {
  id::ID second = AddAccount("admin", "second@example.org", kAdminPassword, "Second");
  // The owner is the earliest active administrator: the second may not touch the first.
  Result<Account> r = svc_->UpdateAccount(ctx_, Admin(second), admin_, {.role = "adult"});
  ASSERT_FALSE(r);
  EXPECT_EQ(MessageOf(r.error()),
            "only the server's owner, who created it, may change another administrator's account");
  // Carries the correct confirmation, so the refusal can only come from the owner rule.
  Status del = svc_->DeleteAccount(ctx_, Admin(second), admin_, id::Encode("acc", admin_));
  ASSERT_FALSE(del);
  EXPECT_EQ(CodeOf(del.error()), "forbidden");
  EXPECT_EQ(Get(admin_).state, "active");  // refused before anything changed
  EXPECT_EQ(Audits("account.updated"), 0);
  // Policies are covered by the owner rule too, even when the policy sent is the default one for
  // the role.
  EXPECT_EQ(CodeOf(svc_->PutAccountPolicy(ctx_, Admin(second), admin_, DefaultPolicy("admin")).error()),
            "forbidden");
  // The owner may.
  EXPECT_TRUE(svc_->UpdateAccount(ctx_, Admin(), second, {.role = "adult"}));
}

TEST_F(AdministrationTest, Deletion) {
  // The confirmation a caller must send back is the account's own id in its prefixed text form.
  const std::string confirm = id::Encode("acc", alice_);
  std::string upper = confirm;
  upper[0] = 'A';
  id::ID bob = AddAccount("adult", "bob@example.org", kAlicePassword, "Bob");
  // The match must be exact. Refused here are an empty text, the id without its prefix form, a
  // capital first letter, a space before or after, another account's id, and an id cut to 25
  // characters after the four of "acc_".
  for (std::string c : {std::string(), alice_.String(), upper, " " + confirm, confirm + " ",
                        id::Encode("acc", bob), "acc_" + confirm.substr(4, 25)}) {
    Status st = svc_->DeleteAccount(ctx_, Admin(), alice_, c);
    ASSERT_FALSE(st) << c;
    EXPECT_EQ(CodeOf(st.error()), "confirmation_required") << c;
  }
  // The confirmation is correct here, so it is the caller's own account that causes the refusal.
  EXPECT_EQ(CodeOf(svc_->DeleteAccount(ctx_, Admin(), admin_, id::Encode("acc", admin_)).error()),
            "cannot_delete_self");

  // A failing clean-up leaves the account disabled, to be deleted again later.
  int cleanups = 0;
  // Fails on the first call and succeeds on the second, which stands for a deletion that has to be
  // retried.
  svc_->SetAccountCleanup([&](const Context&, const id::ID& a) -> Status {
    EXPECT_EQ(a, alice_);
    if (++cleanups == 1) return Fail(quillmere::Error::New("cleanup: busy"));
    return Ok();
  });
  Status st = svc_->DeleteAccount(ctx_, Admin(), alice_, confirm);
  ASSERT_FALSE(st);
  // The clean-up's own error reaches the caller unchanged.
  EXPECT_EQ(st.error().Message(), "cleanup: busy");
  EXPECT_EQ(Get(alice_).state, "disabled");
  // Deleting works on an account that is already disabled and runs the clean-up again, so a
  // clean-up callback must cope with being called more than once for the same account.
  ASSERT_TRUE(svc_->DeleteAccount(ctx_, Admin(), alice_, confirm));
  EXPECT_EQ(cleanups, 2);
  EXPECT_EQ(CodeOf(store_->GetAccount(ctx_, alice_).error()), "not_found");
  EXPECT_EQ(Audits("account.deleted"), 1);
  // UpdateAccount is not called in this test: both rows come from the two confirmed deletions,
  // which disable the account before cleaning up.
  EXPECT_EQ(Audits("account.updated"), 2);
  EXPECT_EQ(CodeOf(svc_->DeleteAccount(ctx_, Admin(), alice_, confirm).error()), "not_found");
}

TEST_F(AdministrationTest, Policies) {
  std::vector<id::ID> changed;
  // Collects the accounts the callback is told about, so a refused change can be shown to notify
  // nobody.
  svc_->SetPolicyChanged([&](const Context&, const id::ID& a) { changed.push_back(a); });
  id::ID kid = AddAccount("child", "kid@example.org", kAlicePassword, "Kid");
  Policy none = DefaultPolicy("adult");
  // The adult default has no age limit. That is valid for Alice below but not for a child, so the
  // check depends on the target's role and not on the policy alone.
  Result<Policy> refused = svc_->PutAccountPolicy(ctx_, Admin(), kid, none);
  ASSERT_FALSE(refused);
  EXPECT_EQ(AsError(refused.error())->fields.at("age_limit"), "a child account needs an age limit");
  EXPECT_TRUE(changed.empty());
  ASSERT_TRUE(svc_->PutAccountPolicy(ctx_, Admin(), alice_, none));
  EXPECT_EQ(changed, std::vector<id::ID>{alice_});
  EXPECT_EQ(Audits("account.policy_updated"), 1);

  // Two independent faults, an unknown age limit and a negative quota, must both be reported.
  Policy bad = none;
  bad.age_limit = "18";
  bad.private_quota_bytes = -1;
  Result<Policy> invalid = svc_->PutAccountPolicy(ctx_, Admin(), alice_, bad);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(AsError(invalid.error())->fields.size(), 2u);
  EXPECT_EQ(CodeOf(svc_->PutAccountPolicy(ctx_, Admin(), id::New(), none).error()), "not_found");
  EXPECT_EQ(CodeOf(svc_->AccountPolicy(ctx_, Admin(), id::New()).error()), "not_found");
}

// A library named twice passes the check and is stored once, instead of failing on the
// store's key.
TEST_F(AdministrationTest, LibraryNamedTwiceIsStoredOnce) {
  id::ID lib = id::New();
  // Inserted by plain SQL so that the policy can refer to a library row that exists.
  ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(),
                             "INSERT INTO libraries (id, name, kind, created_at, updated_at) VALUES (?, 'Films', "
                             "'movies', 0, 0)",
                             {sqlitedb::Bytes(lib.Bytes())}));
  // Rebuilt to supply a libraries_exist callback, on the same store, hasher and clock, so the
  // fixture's accounts remain usable.
  svc_ = NewService(store_, {.hasher = hasher_,
                             .clock = [this] { return now_; },
                             .meters = meters_,
                             .libraries_exist = [&](const Context&, const std::vector<id::ID>& ids) -> Result<bool> {
                               // True only for a list holding lib exactly once. Asked about {lib,
                               // lib} it would say no, so passing proves that repeats are removed
                               // before the question is put.
                               return ids == std::vector<id::ID>{lib};
                             }})
             .value();
  Policy p = DefaultPolicy("adult");
  p.all_libraries = false;
  p.library_ids = {lib, lib};
  Policy stored = svc_->PutAccountPolicy(ctx_, Admin(), alice_, p).value();
  EXPECT_EQ(stored.library_ids, std::vector<id::ID>{lib});
  EXPECT_EQ(store_->GetPolicy(ctx_, alice_).value().library_ids, std::vector<id::ID>{lib});

  // An invitation carrying such a policy can be accepted.
  Invitation inv = svc_->CreateInvitation(ctx_, Admin(), {.role = "adult", .policy = p}).value();
  SessionGrant g = svc_->AcceptInvitation(ctx_, inv.code, "",
                                          {.email = "new@example.org", .password = "Kx9#mPq2vL-new",
                                           .display_name = "New"},
                                          TV(), Local())
                       .value();
  EXPECT_EQ(store_->GetPolicy(ctx_, g.account.id).value().library_ids, std::vector<id::ID>{lib});
}

TEST_F(AdministrationTest, ListAccounts) {
  // Only Alice signs in, so the administrator's row shows what an account without devices looks
  // like: no last activity, an empty device name and a count of 0.
  ASSERT_TRUE(Login("alice@example.org", kAlicePassword));
  SetPolicy(alice_, [](Policy& p) { p.private_quota_bytes = 1 << 20; });
  std::vector<AccountSummary> list = svc_->ListAccounts(ctx_, Admin()).value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].account.display_name, "Admin");
  EXPECT_TRUE(list[0].owner);
  EXPECT_FALSE(list[0].last_active_at);
  EXPECT_EQ(list[0].last_device_name, "");
  EXPECT_EQ(list[0].device_count, 0);
  EXPECT_EQ(list[1].account.display_name, "Alice");
  EXPECT_FALSE(list[1].owner);
  // The clock has not moved since the sign-in, so the last activity equals now_ exactly.
  EXPECT_EQ(list[1].last_active_at, now_);
  EXPECT_EQ(list[1].last_device_name, "Salon");
  EXPECT_EQ(list[1].device_count, 1);
  EXPECT_EQ(list[1].private_quota_bytes, 1 << 20);

  // An account without a stored policy ends the list with not_found.
  ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(), "DELETE FROM account_policies WHERE account_id = ?",
                             {sqlitedb::Bytes(alice_.Bytes())}));
  EXPECT_EQ(CodeOf(svc_->ListAccounts(ctx_, Admin()).error()), "not_found");
  EXPECT_EQ(CodeOf(svc_->AccountPolicy(ctx_, Admin(), alice_).error()), "not_found");
}

}  // namespace
}  // namespace quillmere::identity
