// The named queries of accounts, sessions, quick codes, policies and the audit log.
#include <gtest/gtest.h>

#include "dbgen/accounts.h"
#include "dbgen/invitations.h"
#include "dbgen/libraries.h"
#include "testing/migrated_db.h"
#include "testing/tempdir.h"

namespace quillmere::dbgen {
namespace {

using sqlitedb::Bytes;

// B(n) makes ids and H(n) makes hashes of tokens, device secrets and codes. The lengths 16 and 32
// keep B(30) and H(30) apart although they share a number.
Bytes B(uint8_t n) { return Bytes(16, n); }
Bytes H(uint8_t n) { return Bytes(32, n); }

// Two accounts (1, 2) with policies, two devices (10, 11), one shared library (20) and one
// private library (21) of account 1.
class IdentityQueriesTest : public ::testing::Test {
 protected:
  // Accounts are created first, since the policies and library 21 name them. A failed ASSERT ends
  // SetUp, and gtest then skips the test body, so each test can rely on these rows.
  void SetUp() override {
    db_ = testing::OpenMigrated(ctx_, tmp_.Join("quillmere.db"));
    for (uint8_t a : {1, 2}) {
      std::string mail = "a" + std::to_string(a) + "@example.org";
      ASSERT_TRUE(CreateAccount(ctx_, w(), {B(a), mail, mail, "$argon2id$x", "adult", "A", "#000000", "fr", 1, 1, 1}));
      ASSERT_TRUE(UpsertPolicy(ctx_, w(), {.account_id = B(a), .age_limit = "none", .remote_max_quality = "original",
                                           .quick_code_allowed = true, .updated_at = 1}));
    }
    for (uint8_t d : {10, 11}) ASSERT_TRUE(CreateDevice(ctx_, w(), {B(d), H(d), "TV", "web", "", 1, 1, "local"}));
    // The NULL owner makes library 20 shared, while library 21 belongs to account 1; the policy
    // test below depends on this difference.
    ASSERT_TRUE(sqlitedb::Exec(ctx_, w(),
                               "INSERT INTO libraries (id, name, kind, owner_account_id, created_at, updated_at) "
                               "VALUES (?, 'Films', 'movies', NULL, 1, 1), (?, 'Moi', 'private', ?, 1, 1)",
                               {B(20), B(21), B(1)}));
  }
  // Changes go through w() and the query checks through r(), so an expectation also shows that the
  // reader sees what the writer stored.
  sqlitedb::DBTX& w() { return db_->Writer(); }
  sqlitedb::DBTX& r() { return db_->Reader(); }
  // The token hash starts as H(id), so a test can find a session by its number until an activation
  // replaces the hash. The used argument sets the time of last use, which orders the remembered
  // accounts.
  void Session(uint8_t id, uint8_t account, uint8_t device, int64_t used) {
    ASSERT_TRUE(CreateSession(ctx_, w(), {B(id), H(id), B(account), B(device), 1, used, 1000, 2000}));
  }
  // Looks up the current hash by id first, because the query takes a hash and ActivateSession may
  // have changed it.
  std::string State(uint8_t id) {
    return GetSessionByTokenHash(ctx_, r(), GetLiveOrAny(id)).value().account_session.state;
  }
  // Plain SQL with no condition on the state, so the hash of a locked or revoked session is found
  // too. The session must exist, as the value is taken without testing for an error.
  Bytes GetLiveOrAny(uint8_t id) {
    auto row = sqlitedb::QueryOne<Bytes>(ctx_, r(), "SELECT token_hash FROM account_sessions WHERE id = ?", {B(id)},
                                         [](sqlitedb::Rows& rows, Bytes& b) { return rows.Scan(b); });
    return row.value();
  }

  // Members are destroyed in reverse order, so db_ goes before the context and the directory it
  // was opened with; keep it declared last.
  testing::TempDir tmp_;
  Context ctx_;
  std::unique_ptr<sqlitedb::DB> db_;
};

// A sign-out that arrives after a revocation (password change, disabled account) must not
// bring the session back as locked, which a later unlock would re-activate.
TEST_F(IdentityQueriesTest, RevokedSessionStaysRevoked) {
  Session(30, 1, 10, 5);
  ASSERT_TRUE(RevokeAccountSessions(ctx_, w(), B(1)));
  // Success only means that the statement ran. It reports no row count, so the state must be read
  // back to see that nothing changed.
  ASSERT_TRUE(SetSessionState(ctx_, w(), {"locked", B(30)}));
  EXPECT_EQ(State(30), "revoked");
  EXPECT_EQ(ActivateSession(ctx_, w(), {H(99), 9, 99, B(30)}).value(), 0);
  EXPECT_EQ(State(30), "revoked");
  EXPECT_TRUE(Is(GetLiveSession(ctx_, r(), {B(1), B(10)}).error(), sqlitedb::kErrNoRows));
  // The other order: the sign-out first, then the revocation.
  Session(31, 1, 10, 6);
  ASSERT_TRUE(SetSessionState(ctx_, w(), {"locked", B(31)}));
  EXPECT_EQ(State(31), "locked");
  // Activation swaps the token hash as well as the state: session 31 now answers to H(98), and its
  // old hash H(31) finds nothing.
  EXPECT_EQ(ActivateSession(ctx_, w(), {H(98), 9, 99, B(31)}).value(), 1);
  EXPECT_EQ(GetSessionByTokenHash(ctx_, r(), H(98)).value().account_session.state, "active");
  EXPECT_TRUE(Is(GetSessionByTokenHash(ctx_, r(), H(31)).error(), sqlitedb::kErrNoRows));
}

TEST_F(IdentityQueriesTest, LockOtherSessionsAndRememberedList) {
  Session(30, 1, 10, 5);   // kept
  Session(31, 2, 10, 7);   // other account, same device: locked
  Session(32, 2, 11, 6);   // other device: untouched
  // The device comes first, then the session to keep.
  ASSERT_TRUE(LockOtherActiveSessionsOnDevice(ctx_, w(), {B(10), B(30)}));
  EXPECT_EQ(State(30), "active");
  EXPECT_EQ(State(31), "locked");
  EXPECT_EQ(State(32), "active");

  // A quick code of account 2 on the other device does not count here.
  ASSERT_TRUE(PutUnlock(ctx_, w(), {B(2), B(11), "$argon2id$q", 1}));
  ASSERT_TRUE(PutUnlock(ctx_, w(), {B(1), B(10), "$argon2id$q", 1}));
  std::vector<ListRememberedOnDeviceRow> rows = ListRememberedOnDevice(ctx_, r(), B(10)).value();
  // Sessions 31 (used at 7) and 30 (used at 5) are on device 10; session 32 is on device 11 and
  // gives no row.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].account_id, B(2));  // most recently used first
  EXPECT_FALSE(rows[0].has_quick_code);
  EXPECT_EQ(rows[0].state, "locked");
  EXPECT_TRUE(rows[1].has_quick_code);
  EXPECT_TRUE(rows[1].quick_code_allowed);

  // Devices: a revoked device is neither found by its secret nor listed.
  EXPECT_EQ(ListDevicesForAccount(ctx_, r(), B(2)).value().size(), 2u);
  ASSERT_TRUE(sqlitedb::Exec(ctx_, w(), "UPDATE devices SET revoked_at = 1 WHERE id = ?", {B(11)}));
  EXPECT_TRUE(Is(GetDeviceBySecretHash(ctx_, r(), H(11)).error(), sqlitedb::kErrNoRows));
  // Device 10 is still listed although account 2's session there is locked.
  EXPECT_EQ(ListDevicesForAccount(ctx_, r(), B(2)).value().size(), 1u);
  // The last device counts whatever its state.
  ASSERT_TRUE(RevokeAccountSessions(ctx_, w(), B(2)));
  EXPECT_EQ(CountLiveDevicesForAccount(ctx_, r(), B(2)).value(), 0);
  // The 7 comes from session 31, which was used after session 32 (6); both are revoked by now.
  EXPECT_EQ(LastDeviceForAccount(ctx_, r(), B(2)).value().last_used_at, 7);
}

TEST_F(IdentityQueriesTest, QuickCodesPoliciesAndAudit) {
  // With no code stored the query answers kErrNoRows instead of a count, so a caller can tell a
  // missing code from a first failure.
  EXPECT_TRUE(Is(FailUnlock(ctx_, w(), {1, B(1), B(10)}).error(), sqlitedb::kErrNoRows));
  ASSERT_TRUE(PutUnlock(ctx_, w(), {B(1), B(10), "$argon2id$q", 1}));
  // Each call returns the counter after its own increment.
  for (int want = 1; want <= 4; ++want) EXPECT_EQ(FailUnlock(ctx_, w(), {2, B(1), B(10)}).value(), want);
  // Storing a code for the same account and device replaces the old one and takes the counter from
  // 4 back to 0.
  ASSERT_TRUE(PutUnlock(ctx_, w(), {B(1), B(10), "$argon2id$r", 3}));
  EXPECT_EQ(GetUnlock(ctx_, r(), {B(1), B(10)}).value().failed_attempts, 0);
  EXPECT_FALSE(PutUnlock(ctx_, w(), {B(1), B(11), "plain", 3}));  // only Argon2id hashes

  // Only existing shared libraries join a policy's list.
  for (uint8_t lib : {20, 21, 22}) ASSERT_TRUE(AddPolicyLibrary(ctx_, w(), {B(1), B(lib)}));
  // Adding 21 (private) and 22 (no such library) succeeded without storing anything, so only 20 is
  // listed.
  EXPECT_EQ(ListPolicyLibraries(ctx_, r(), B(1)).value(), std::vector<Bytes>{B(20)});
  ASSERT_TRUE(DeletePolicyLibraries(ctx_, w(), B(1)));
  EXPECT_TRUE(ListPolicyLibraries(ctx_, r(), B(1)).value().empty());

  // Every right is replaced, a right set to 0 too.
  ASSERT_TRUE(UpsertPolicy(ctx_, w(), {.account_id = B(1), .all_libraries = true, .age_limit = "12",
                                       .remote_max_quality = "720p", .live_tv_allowed = true,
                                       .offline_allowed = true, .updated_at = 9}));
  AccountPolicy p = GetPolicy(ctx_, r(), B(1)).value();
  EXPECT_TRUE(p.all_libraries);
  // SetUp allowed quick codes; the second upsert leaves the field out, and the stored right
  // becomes false instead of keeping its old value.
  EXPECT_FALSE(p.quick_code_allowed);
  EXPECT_EQ(p.age_limit, "12");
  EXPECT_TRUE(p.offline_allowed);
  EXPECT_EQ(p.updated_at, 9);

  ASSERT_TRUE(InsertAudit(ctx_, w(), {B(40), 5, {}, "server.name_updated", "server", {}, "{}"}));
  // Each IS NULL gives 1, so a sum of 2 shows that both empty arguments were stored as NULL and
  // not as empty blobs.
  auto nulls = sqlitedb::QueryOne<int64_t>(
      ctx_, r(), "SELECT (actor_account_id IS NULL) + (target_id IS NULL) FROM audit_events", {},
      [](sqlitedb::Rows& rows, int64_t& n) { return rows.Scan(n); });
  EXPECT_EQ(nulls.value(), 2);
}

TEST_F(IdentityQueriesTest, InvitationsAtTheirExpiry) {
  ASSERT_TRUE(CreateInvitation(ctx_, w(), {B(50), H(50), B(1), "adult", "{}", "", 1, 100}));
  // The invitation expires at 100, and that instant is already too late: it is open at 99 and gone
  // at 100.
  EXPECT_TRUE(ListOpenInvitations(ctx_, r(), 100).value().empty());
  EXPECT_EQ(ListOpenInvitations(ctx_, r(), 99).value().size(), 1u);
  EXPECT_EQ(AcceptInvitation(ctx_, w(), {100, B(2), B(50), 100}).value(), 0);
  EXPECT_EQ(AcceptInvitation(ctx_, w(), {99, B(2), B(50), 99}).value(), 1);
  // The first acceptance used the invitation up, so a repeat changes no row, and neither does the
  // revocation after it.
  EXPECT_EQ(AcceptInvitation(ctx_, w(), {99, B(2), B(50), 99}).value(), 0);
  EXPECT_EQ(RevokeInvitation(ctx_, w(), {99, B(50)}).value(), 0);
  Invitation inv = GetInvitationByCodeHash(ctx_, r(), H(50)).value();
  EXPECT_EQ(inv.accepted_account_id, B(2));
  EXPECT_FALSE(inv.revoked_at);
}

}  // namespace
}  // namespace quillmere::dbgen
