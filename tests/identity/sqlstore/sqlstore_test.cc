/*
 * Runs the SQL store of the identity service against a migrated SQLite database in a temporary
 * directory. The fixture opens the database and builds the store on it; a test that needs rows
 * calls Fill first, then works through the store's methods. Where the store does not show a
 * column, or a test needs a row the store would not write, it goes to the tables through db_,
 * reading with Reader and changing with Writer. Times start from t0_, which carries a fraction of
 * a millisecond, so expected values are truncated before they are compared.
 */
#include "identity/sqlstore/sqlstore.h"

#include <gtest/gtest.h>

#include "dbgen/invitations.h"
#include "dbgen/settings.h"
#include "identity/errors.h"
#include "testing/migrated_db.h"
#include "testing/tempdir.h"

namespace quillmere::identity::sqlstore {
namespace {

// Gives 32 equal bytes, the length of a secret's digest. Another n gives another digest, so a test
// can name its tokens, codes and devices by small numbers.
Bytes Hash(uint8_t n) { return Bytes(32, n); }

// Three accounts (an administrator who set the server up, an adult, a child), two devices,
// one shared and one private library.
class SqlstoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::OpenMigrated(ctx_, tmp_.Join("quillmere.db"));
    store_ = New(*db_);
  }

  // The fixture's rows; tests that need an empty database skip it.
  void Fill() {
    // The accounts are created one millisecond apart, so their order by creation time is certain
    // even after truncation.
    owner_ = AddAccount("Zoé", "owner@example.org", "admin", t0_);
    adult_ = AddAccount("alice", "  Alice@Example.ORG ", "adult", t0_ + milliseconds(1));
    child_ = AddAccount("Bob", "bob@example.org", "child", t0_ + milliseconds(2));
    // This audit row names the account that set the server up. OwnerAccount goes by it as long as
    // that account is an active administrator.
    ASSERT_TRUE(dbgen::InsertAudit(ctx_, db_->Writer(),
                                   {id::New().Bytes(), UnixMilli(t0_), owner_.Bytes(), "server.setup", "account",
                                    owner_.Bytes(), "{}"}));
    // The loop runs over pointers, so comparing the address tells which device it is and gives
    // each its own digest, 1 or 2.
    for (const id::ID* d : {&device1_, &device2_}) {
      ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(),
                                 "INSERT INTO devices (id, secret_hash, name, client, created_at, last_seen_at, "
                                 "last_network) VALUES (?, ?, 'TV', 'web', 1, 1, 'local')",
                                 {d->Bytes(), Hash(d == &device1_ ? 1 : 2)}));
    }
    // A library without an owner is shared; the private one belongs to the adult. Policies keep
    // the first and drop the second.
    ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(),
                               "INSERT INTO libraries (id, name, kind, owner_account_id, created_at, updated_at) "
                               "VALUES (?, 'Films', 'movies', NULL, 1, 1), (?, 'Perso', 'private', ?, 1, 1)",
                               {shared_lib_.Bytes(), private_lib_.Bytes(), adult_.Bytes()}));
  }

  // Returns the new id, so a failure is reported with EXPECT: gtest's ASSERT macros work only in
  // functions that return void.
  id::ID AddAccount(std::string name, std::string email, std::string role, Time now) {
    id::ID a = id::New();
    Account acc{.id = a, .email = email, .display_name = name, .color = "#112233", .locale = "fr", .role = role};
    EXPECT_TRUE(store_->CreateAccount(ctx_, acc, "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA", now));
    return a;
  }

  // Differs from a default Policy in several fields, so a field lost on the way to the database or
  // back shows up in a comparison. The quota, 1 << 20, is 1048576 bytes.
  Policy Restricted(std::vector<id::ID> libs) {
    return Policy{.all_libraries = false, .library_ids = std::move(libs), .age_limit = "12",
                  .remote_access = true, .remote_max_quality = "1080p", .quick_code_allowed = true,
                  .private_quota_bytes = 1 << 20, .live_tv_allowed = true};
  }

  // Members are destroyed in reverse order: the fixture lets go of the store before the database,
  // and the directory outlasts the open file.
  testing::TempDir tmp_;
  Context ctx_;
  std::unique_ptr<sqlitedb::DB> db_;
  std::shared_ptr<Store> store_;
  Time t0_ = FromUnixMilli(1'700'000'000'000) + microseconds(750);  // a fraction of a millisecond
  id::ID owner_, adult_, child_;
  id::ID device1_ = id::New(), device2_ = id::New();
  id::ID shared_lib_ = id::New(), private_lib_ = id::New();
};

TEST_F(SqlstoreTest, EmptyDatabase) {
  EXPECT_EQ(store_->CountAccounts(ctx_).value(), 0);
  // With no accounts this answers a zero id, not an error, so callers have to test IsZero. The
  // single-row lookups below report not_found instead.
  EXPECT_TRUE(store_->OwnerAccount(ctx_).value().IsZero());
  EXPECT_TRUE(store_->ListAccounts(ctx_).value().empty());
  id::ID someone = id::New();
  for (quillmere::Error err : {store_->GetServerName(ctx_).error(), store_->GetDefaultLocale(ctx_).error(),
                               store_->GetAccount(ctx_, someone).error(), store_->GetPolicy(ctx_, someone).error(),
                               store_->GetPreferences(ctx_, someone).error(),
                               store_->GetInvitationByCodeHash(ctx_, Hash(9)).error()}) {
    EXPECT_TRUE(IsCode(err, "not_found")) << err.Message();
    EXPECT_TRUE(Matches(err, kErrNotFound));
  }
  // Deleting an unknown account succeeds with false; the value, not an error, says whether a row
  // went away.
  EXPECT_FALSE(store_->DeleteAccount(ctx_, someone).value());
}

TEST_F(SqlstoreTest, AtomicReadsItsOwnWrites) {
  Fill();
  id::ID fresh = id::New();
  // Work inside the transaction must go through tx. The new account is visible there at once,
  // while store_ still counts three until the lambda returns Ok.
  ASSERT_TRUE(store_->Atomic(ctx_, [&](identity::Store& tx) -> Status {
    Account a{.id = fresh, .email = "new@example.org", .display_name = "Neuf", .color = "#000000", .locale = "en",
              .role = "adult"};
    TRY(tx.CreateAccount(ctx_, a, "$argon2id$x", t0_));
    EXPECT_EQ(tx.GetAccount(ctx_, fresh).value().locale, "en");
    EXPECT_EQ(tx.CountAccounts(ctx_).value(), 4);
    EXPECT_EQ(store_->CountAccounts(ctx_).value(), 3);  // the shared store sees only what is committed
    return Ok();
  }));
  EXPECT_EQ(store_->CountAccounts(ctx_).value(), 4);
  // Times come back to the millisecond, in UTC.
  Account back = store_->GetAccount(ctx_, fresh).value();
  // The 750 microseconds of t0_ are gone: what is stored is whole milliseconds.
  EXPECT_EQ(back.created_at, TruncateToMillis(t0_));
  EXPECT_EQ(back.password_changed_at, TruncateToMillis(t0_));
}

// A nested Atomic opens no transaction of its own and has no partial rollback. Whether the inner
// write stays depends only on what the outermost function returns, so a caller that swallows an
// inner error also commits what the inner function had written.
TEST_F(SqlstoreTest, NestedAtomic) {
  Fill();
  const quillmere::Error inner_failed = quillmere::Error::New("inner failed");
  struct Case {
    const char* name;
    bool outer_returns_inner_error;
    std::string want_name;  // the adult's display name afterwards
  };
  for (const Case& c : {Case{"outer fails too", true, "alice"}, Case{"outer ignores it", false, "Changé"}}) {
    SCOPED_TRACE(c.name);
    // Puts the name back before each case, so that the second does not start from what the first
    // left.
    ASSERT_TRUE(store_->UpdateProfile(ctx_, adult_, "alice", "#112233", "fr", t0_));
    Status st = store_->Atomic(ctx_, [&](identity::Store& outer) -> Status {
      Status nested = outer.Atomic(ctx_, [&](identity::Store& inner) -> Status {
        EXPECT_EQ(&inner, &outer);  // joins the outer transaction
        TRY(inner.UpdateProfile(ctx_, adult_, "Changé", "#112233", "fr", t0_));
        // Fails after the write on purpose, so there is something to keep or to undo.
        return Fail(inner_failed);
      });
      // The inner error comes back as it was, so the outer function can recognize it and decide.
      EXPECT_TRUE(Is(nested.error(), inner_failed));
      if (c.outer_returns_inner_error) return nested;
      return Ok();
    });
    // With the error passed on, everything is rolled back and the name is alice again. With it
    // ignored, the transaction commits and the name is Changé, although the inner call failed.
    EXPECT_EQ(st.has_value(), !c.outer_returns_inner_error);
    EXPECT_EQ(store_->GetAccount(ctx_, adult_).value().display_name, c.want_name);
  }
}

TEST_F(SqlstoreTest, Accounts) {
  Fill();
  Account a = store_->GetAccount(ctx_, adult_).value();
  EXPECT_EQ(a.email, "  Alice@Example.ORG ");  // as given; the service trims before
  // The row was stored with spaces and capitals and is found by the trimmed, lower-case form.
  AccountWithHash by_mail = store_->GetAccountByEmail(ctx_, "alice@example.org").value();
  EXPECT_EQ(by_mail.account, a);
  EXPECT_TRUE(by_mail.password_hash.starts_with("$argon2id$"));
  // The lookup does not fold its argument, so the caller has to pass the address already in lower
  // case; the capitals that were stored find nothing.
  EXPECT_TRUE(IsCode(store_->GetAccountByEmail(ctx_, "Alice@Example.ORG").error(), "not_found"));

  // An address that differs only in case (non-ASCII letters included) is the same address.
  Account dup{.id = id::New(), .email = "ALICE@example.org", .display_name = "x", .color = "#000000",
              .locale = "fr", .role = "adult"};
  EXPECT_TRUE(sqlitedb::IsUniqueViolation(store_->CreateAccount(ctx_, dup, "$argon2id$x", t0_).error()));
  AddAccount("Éric", "ÉRIC@Example.org", "adult", t0_);
  // A new id leaves the address as the only thing that can clash.
  dup.id = id::New();
  dup.email = "éric@example.org";
  EXPECT_TRUE(sqlitedb::IsUniqueViolation(store_->CreateAccount(ctx_, dup, "$argon2id$x", t0_).error()));

  std::vector<std::string> names;
  std::vector<Account> all = store_->ListAccounts(ctx_).value();
  for (const Account& x : all) names.push_back(x.display_name);
  // The order ignores ASCII case, so alice comes before Bob, but a name that starts with an
  // accented capital sorts after Z.
  EXPECT_EQ(names, (std::vector<std::string>{"alice", "Bob", "Zoé", "Éric"}));

  // Reads both columns from the table, so that a change to either of them is seen exactly.
  auto times = [&] {
    auto row = sqlitedb::QueryOne<std::pair<int64_t, int64_t>>(
        ctx_, db_->Reader(), "SELECT updated_at, password_changed_at FROM accounts WHERE id = ?", {adult_.Bytes()},
        [](sqlitedb::Rows& rows, std::pair<int64_t, int64_t>& p) { return rows.Scan(p.first, p.second); });
    return row.value();
  };
  Time later = t0_ + hours(1);
  ASSERT_TRUE(store_->RehashPassword(ctx_, adult_, "$argon2id$rehashed"));
  // The adult was created one millisecond after t0_, hence the + 1. A rehash leaves both times as
  // they were; a new password, below, moves both.
  EXPECT_EQ(times(), std::make_pair(UnixMilli(t0_) + 1, UnixMilli(t0_) + 1));
  EXPECT_EQ(store_->PasswordHash(ctx_, adult_).value(), "$argon2id$rehashed");
  ASSERT_TRUE(store_->UpdatePassword(ctx_, adult_, "$argon2id$new", later));
  EXPECT_EQ(times(), std::make_pair(UnixMilli(later), UnixMilli(later)));

  // Role and state are written together, so a caller that changes one must pass the current value
  // of the other.
  ASSERT_TRUE(store_->UpdateRoleState(ctx_, child_, "adult", "disabled", later));
  Account c = store_->GetAccount(ctx_, child_).value();
  EXPECT_EQ(c.role, "adult");
  EXPECT_EQ(c.state, "disabled");
  ASSERT_TRUE(store_->UpdateRoleState(ctx_, id::New(), "adult", "active", later));  // unknown: nothing, no error

  // Deleting an account takes the invitations it created with it.
  Invitation inv{.id = id::New(), .role = "adult", .policy = Restricted({}), .created_at = t0_,
                 .expires_at = t0_ + hours(24)};
  ASSERT_TRUE(store_->CreateInvitation(ctx_, inv, Hash(7), adult_));
  EXPECT_TRUE(store_->DeleteAccount(ctx_, adult_).value());
  EXPECT_TRUE(IsCode(store_->GetInvitationByCodeHash(ctx_, Hash(7)).error(), "not_found"));
  EXPECT_TRUE(IsCode(store_->GetAccount(ctx_, adult_).error(), "not_found"));
  EXPECT_FALSE(store_->DeleteAccount(ctx_, adult_).value());
}

TEST_F(SqlstoreTest, OwnerAccount) {
  Fill();
  // Both new administrators are created after the owner, at 5 and 9 milliseconds, which fixes who
  // comes next.
  id::ID second_admin = AddAccount("Yves", "yves@example.org", "admin", t0_ + milliseconds(5));
  id::ID third_admin = AddAccount("Xan", "xan@example.org", "admin", t0_ + milliseconds(9));
  EXPECT_EQ(store_->OwnerAccount(ctx_).value(), owner_);
  ASSERT_TRUE(store_->UpdateRoleState(ctx_, owner_, "admin", "disabled", t0_));
  EXPECT_EQ(store_->OwnerAccount(ctx_).value(), second_admin);  // the earliest-created active administrator
  ASSERT_TRUE(store_->UpdateRoleState(ctx_, owner_, "admin", "active", t0_));
  // Being disabled does not cost the owner the role for good: the answer follows the current
  // state, and the setup row counts again.
  EXPECT_EQ(store_->OwnerAccount(ctx_).value(), owner_);
  // Without the setup row, the earliest-created active administrator.
  ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(), "DELETE FROM audit_events"));
  // With the second administrator made an adult, only the owner and the third remain. Once the
  // owner is an adult as well, the third is the answer, though the other two are older and still
  // active.
  ASSERT_TRUE(store_->UpdateRoleState(ctx_, second_admin, "adult", "active", t0_));
  EXPECT_EQ(store_->OwnerAccount(ctx_).value(), owner_);
  ASSERT_TRUE(store_->UpdateRoleState(ctx_, owner_, "adult", "active", t0_));
  EXPECT_EQ(store_->OwnerAccount(ctx_).value(), third_admin);
}

TEST_F(SqlstoreTest, PreferencesAndServerSettings) {
  Fill();
  EXPECT_TRUE(IsCode(store_->GetPreferences(ctx_, adult_).error(), "not_found"));
  ASSERT_TRUE(store_->PutPreferences(ctx_, adult_, R"({"subtitle_mode":"off"})", t0_));
  // The second write replaces the first as a whole; preferences are one text per account and are
  // not merged.
  ASSERT_TRUE(store_->PutPreferences(ctx_, adult_, R"({"subtitle_mode":"always"})", t0_ + hours(1)));
  EXPECT_EQ(store_->GetPreferences(ctx_, adult_).value(), R"({"subtitle_mode":"always"})");

  // Quotation marks in the name check the escaping, since settings are kept as JSON.
  ASSERT_TRUE(store_->PutServerName(ctx_, "Maison \"Dupont\"", owner_, t0_));
  EXPECT_EQ(store_->GetServerName(ctx_).value(), "Maison \"Dupont\"");
  ASSERT_TRUE(store_->PutDefaultLocale(ctx_, "en", owner_, t0_));
  EXPECT_EQ(store_->GetDefaultLocale(ctx_).value(), "en");
  dbgen::Setting s = dbgen::GetSetting(ctx_, db_->Reader(), "server.default_locale").value();
  // The raw column holds the JSON text, quotation marks included, so en is stored as four
  // characters. Whoever writes this table directly has to encode the value the same way.
  EXPECT_EQ(s.value, "\"en\"");
  EXPECT_EQ(s.updated_by, owner_.Bytes());
  // A stored value that is not a JSON text is the decoder's error, not a value.
  ASSERT_TRUE(dbgen::UpsertSetting(ctx_, db_->Writer(), {"server.name", "42", 1, {}}));
  Result<std::string> bad = store_->GetServerName(ctx_);
  ASSERT_FALSE(bad);
  // The failure must differ from not_found, or a caller would take a damaged setting for one that
  // was never set.
  EXPECT_FALSE(IsCode(bad.error(), "not_found"));
}

TEST_F(SqlstoreTest, Policies) {
  Fill();
  id::ID unknown = id::New();
  Policy p = Restricted({shared_lib_, private_lib_, unknown});
  ASSERT_TRUE(store_->PutPolicy(ctx_, adult_, p, t0_));
  Policy got = store_->GetPolicy(ctx_, adult_).value();
  // Of the three ids only the shared library is kept. A private library and an id that matches no
  // library are dropped without an error.
  EXPECT_EQ(got.library_ids, std::vector<id::ID>{shared_lib_});
  // The shortened list was checked just above; putting the given one back lets one comparison
  // cover the remaining fields.
  got.library_ids = p.library_ids;
  EXPECT_EQ(got, p);

  // The same library twice fails as a whole and leaves the previous policy.
  Policy twice = Restricted({shared_lib_, shared_lib_});
  // Another age limit shows whether the policy row was rolled back along with the list: it has to
  // read 12 afterwards, not 16.
  twice.age_limit = "16";
  EXPECT_FALSE(store_->PutPolicy(ctx_, adult_, twice, t0_));
  got = store_->GetPolicy(ctx_, adult_).value();
  EXPECT_EQ(got.age_limit, "12");
  EXPECT_EQ(got.library_ids, std::vector<id::ID>{shared_lib_});

  // All libraries empties the list, whatever ids come with it.
  Policy all = Restricted({shared_lib_});
  // The flag wins over the list, so the ids sent along with it are not kept and would have to be
  // sent again after the flag is turned off.
  all.all_libraries = true;
  ASSERT_TRUE(store_->PutPolicy(ctx_, adult_, all, t0_));
  EXPECT_TRUE(store_->GetPolicy(ctx_, adult_).value().library_ids.empty());
}

TEST_F(SqlstoreTest, PolicyJSON) {
  struct Case {
    const char* name;
    Policy policy;
    std::string want;
  };
  id::ID lib = *detail::ParseUUID("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
  // The texts fix the order of the keys and which ones may be missing: library_ids is left out
  // when empty and offline_allowed when false, while the others are written even at their zero
  // value.
  std::vector<Case> cases = {
      {"all off", Policy{},
       R"({"all_libraries":false,"age_limit":"","remote_access":false,"remote_max_quality":"",)"
       R"("quick_code_allowed":false,"quick_code_remote":false,"private_quota_bytes":0,"downloads_allowed":false,)"
       R"("live_tv_allowed":false})"},
      {"libraries and offline",
       Policy{.library_ids = {lib}, .age_limit = "10", .remote_max_quality = "480p", .private_quota_bytes = 5,
              .offline_allowed = true},
       R"({"all_libraries":false,"library_ids":["0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"],"age_limit":"10",)"
       R"("remote_access":false,"remote_max_quality":"480p","quick_code_allowed":false,"quick_code_remote":false,)"
       R"("private_quota_bytes":5,"downloads_allowed":false,"live_tv_allowed":false,"offline_allowed":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::EncodePolicy(c.policy), c.want);
    // Each text is also read back and must give the same policy, so a key that is left out has to
    // decode to the value that caused it to be left out.
    EXPECT_EQ(detail::DecodePolicy(c.want).value(), c.policy);
  }
  // Ids in capitals or without hyphens read; others are dropped; missing keys take defaults.
  Policy read = detail::DecodePolicy(
                    R"({"library_ids":["0190A1B2C3D47E5F8A9B0C1D2E3F4A5B","nope","0190a1b2-c3d4"],"age_limit":"12"})")
                    .value();
  // The first id is the one above in capitals and without hyphens. The word and the cut-off id
  // vanish without failing the whole policy.
  EXPECT_EQ(read.library_ids, std::vector<id::ID>{lib});
  // A missing live_tv_allowed reads as true and a missing offline_allowed as false. That is why
  // the encoder has to write the first one even when it is false.
  EXPECT_TRUE(read.live_tv_allowed);
  EXPECT_FALSE(read.offline_allowed);
  EXPECT_EQ(read.age_limit, "12");
  // Three ways to fail: text that ends too early, an array where an object is due, and a string
  // where a boolean is due. Unlike a bad id, these reject the whole policy.
  for (const char* bad : {"{", "[]", R"({"all_libraries":"yes"})"}) {
    Result<Policy> r = detail::DecodePolicy(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Message().starts_with("sqlstore: invitation policy: ")) << r.error().Message();
  }
}

TEST_F(SqlstoreTest, Invitations) {
  Fill();
  Time expires = t0_ + hours(24);
  // Each invitation is created n milliseconds after t0_ under digest n, and all four expire at the
  // same instant, 24 hours after t0_.
  auto make = [&](uint8_t n, std::string role) {
    Invitation inv{.id = id::New(), .code = "never-stored", .role = role, .policy = Restricted({shared_lib_}),
                   .note = "pour " + role, .created_at = t0_ + milliseconds(n), .expires_at = expires};
    EXPECT_TRUE(store_->CreateInvitation(ctx_, inv, Hash(n), owner_));
    return inv.id;
  };
  id::ID accepted = make(1, "adult");
  id::ID revoked = make(2, "child");
  id::ID expired = make(3, "adult");
  id::ID open = make(4, "adult");
  // Only the digest of a code is stored.
  auto texts = sqlitedb::QueryOne<int64_t>(ctx_, db_->Reader(),
                                           "SELECT count(*) FROM invitations WHERE instr(policy || note, 'never') > 0",
                                           {}, [](sqlitedb::Rows& rows, int64_t& n) { return rows.Scan(n); });
  EXPECT_EQ(texts.value(), 0);

  // The expiry instant itself is already too late. The refusal leaves the invitation unaccepted,
  // as the lookup further down confirms.
  EXPECT_FALSE(store_->AcceptInvitation(ctx_, expired, adult_, expires).value());  // exactly at expiry
  EXPECT_TRUE(store_->AcceptInvitation(ctx_, accepted, adult_, t0_ + hours(1)).value());
  // An invitation is used once: a second account gets false, and the first acceptance stands.
  EXPECT_FALSE(store_->AcceptInvitation(ctx_, accepted, child_, t0_ + hours(1)).value());
  // Once accepted, an invitation can no longer be revoked, so it cannot end up both accepted and
  // revoked.
  EXPECT_FALSE(store_->RevokeInvitation(ctx_, accepted, t0_ + hours(1)).value());
  EXPECT_TRUE(store_->RevokeInvitation(ctx_, revoked, t0_ + hours(1)).value());
  EXPECT_TRUE(store_->RevokeInvitation(ctx_, expired, expires + hours(1)).value());  // withdrawn after expiry
  EXPECT_FALSE(store_->RevokeInvitation(ctx_, revoked, t0_ + hours(2)).value());

  // Two hours in, none of the four has run out. The first is missing because it was accepted, the
  // next two because they were revoked, which leaves one.
  std::vector<Invitation> listed = store_->ListOpenInvitations(ctx_, t0_ + hours(2)).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, open);
  EXPECT_TRUE(listed[0].code.empty());
  EXPECT_TRUE(store_->ListOpenInvitations(ctx_, expires).value().empty());

  struct Lookup {
    uint8_t hash;
    id::ID id;
    bool revoked;
    bool accepted;
  };
  // The lookup by digest also returns invitations that are used up or withdrawn and only flags
  // them, so a caller must check the flags before it lets anyone in.
  for (const Lookup& l : {Lookup{1, accepted, false, true}, Lookup{2, revoked, true, false},
                          Lookup{3, expired, true, false}, Lookup{4, open, false, false}}) {
    InvitationLookup got = store_->GetInvitationByCodeHash(ctx_, Hash(l.hash)).value();
    EXPECT_EQ(got.invitation.id, l.id);
    EXPECT_EQ(got.revoked, l.revoked);
    EXPECT_EQ(got.invitation.accepted_at.has_value(), l.accepted);
    EXPECT_EQ(got.invitation.policy.library_ids, std::vector<id::ID>{shared_lib_});
  }
  // Still the time of the first acceptance; the refused second attempt did not overwrite it.
  EXPECT_EQ(store_->GetInvitationByCodeHash(ctx_, Hash(1)).value().invitation.accepted_at,
            TruncateToMillis(t0_ + hours(1)));
}

// Invitations written before the live TV right existed: a child gets none, an adult keeps it.
TEST_F(SqlstoreTest, InvitationWithoutLiveTV) {
  Fill();
  std::string old_policy = R"({"all_libraries":true,"age_limit":"10","remote_access":true})";
  for (auto [n, role, want] : {std::tuple{uint8_t{5}, "child", false}, std::tuple{uint8_t{6}, "adult", true}}) {
    // The row goes in below the store, because the store's own encoder would write the missing
    // key.
    ASSERT_TRUE(dbgen::CreateInvitation(ctx_, db_->Writer(),
                                        {id::New().Bytes(), Hash(n), owner_.Bytes(), role, old_policy, "", 1,
                                         UnixMilli(t0_) + 1000}));
    // The decoder alone would give both roles live TV, since a missing key reads as true. The
    // lookup also looks at the role and turns it off for the child.
    EXPECT_EQ(store_->GetInvitationByCodeHash(ctx_, Hash(n)).value().invitation.policy.live_tv_allowed, want) << role;
  }
}

// Builds an active session last used at now, with an idle deadline after 24 hours and an absolute
// one after 48. The store writes these values as they are; the deadlines are the caller's to work
// out.
SessionRecord NewSession(const id::ID& account, const id::ID& device, Time now) {
  return SessionRecord{.id = id::New(), .account_id = account, .device_id = device, .state = "active",
                       .created_at = now, .last_used_at = now, .idle_expires_at = now + hours(24),
                       .absolute_expires = now + hours(48)};
}

TEST_F(SqlstoreTest, DevicesAndSessions) {
  Fill();
  // A device is created with what the client says and found by its secret's digest.
  id::ID tv = id::New();
  // The id and the network come from the Device, the name and the client from the DeviceInfo, and
  // both times from the last argument.
  ASSERT_TRUE(store_->CreateDevice(ctx_, Device{.id = tv, .last_network = "remote"},
                                   DeviceInfo{"Salon", "android-tv", "2.1"}, Hash(30), t0_));
  Device d = store_->GetDeviceBySecretHash(ctx_, Hash(30)).value();
  EXPECT_EQ(d.name, "Salon");
  EXPECT_EQ(d.last_network, "remote");
  EXPECT_EQ(d.last_seen_at, TruncateToMillis(t0_));
  // Each contact replaces the name with what the client reports now, so a device renamed there is
  // renamed here too.
  ASSERT_TRUE(store_->TouchDevice(ctx_, tv, DeviceInfo{"Salon 2", "android-tv", "2.2"}, "local", t0_ + hours(1)));
  EXPECT_EQ(store_->GetDeviceBySecretHash(ctx_, Hash(30)).value().name, "Salon 2");

  // One live session per account and device.
  SessionRecord a = NewSession(adult_, tv, t0_);
  ASSERT_TRUE(store_->CreateSession(ctx_, a, Hash(40)));
  // The digest is new, so what clashes is the pair of account and device. A caller has to activate
  // the existing session or revoke it first.
  EXPECT_TRUE(sqlitedb::IsUniqueViolation(
      store_->CreateSession(ctx_, NewSession(adult_, tv, t0_), Hash(41)).error()));
  SessionRecord live = store_->GetLiveSession(ctx_, adult_, tv).value();
  EXPECT_EQ(live.id, a.id);
  EXPECT_EQ(live.absolute_expires, TruncateToMillis(t0_ + hours(48)));

  // The token finds the session with what the service needs of the account.
  ASSERT_TRUE(store_->SetSessionQuickUnlocked(ctx_, a.id, true));
  SessionWithAccount by_token = store_->GetSessionByTokenHash(ctx_, Hash(40)).value();
  EXPECT_TRUE(by_token.session.quick_unlocked);
  EXPECT_EQ(by_token.account.id, adult_);
  EXPECT_EQ(by_token.account.role, "adult");
  EXPECT_EQ(by_token.account.display_name, "alice");
  // The account that comes with a token is only partly filled. Code that needs the e-mail has to
  // load the account itself.
  EXPECT_TRUE(by_token.account.email.empty());

  // Activation under a new token clears the quick unlock; the old token finds nothing.
  ASSERT_TRUE(store_->ActivateSession(ctx_, a.id, Hash(42), t0_ + hours(2), t0_ + hours(30)));
  EXPECT_TRUE(IsCode(store_->GetSessionByTokenHash(ctx_, Hash(40)).error(), "not_found"));
  by_token = store_->GetSessionByTokenHash(ctx_, Hash(42)).value();
  EXPECT_FALSE(by_token.session.quick_unlocked);
  EXPECT_EQ(by_token.session.idle_expires_at, TruncateToMillis(t0_ + hours(30)));
  EXPECT_EQ(by_token.session.created_at, TruncateToMillis(t0_));

  // On a shared device signing another account in locks the first one.
  SessionRecord b = NewSession(child_, tv, t0_ + hours(3));
  ASSERT_TRUE(store_->CreateSession(ctx_, b, Hash(43)));
  // Only the named session is spared. The other account's session is locked and not revoked, so it
  // still counts as live and can be activated again.
  ASSERT_TRUE(store_->LockOtherSessionsOnDevice(ctx_, tv, b.id));
  EXPECT_EQ(store_->GetLiveSession(ctx_, adult_, tv).value().state, "locked");

  // The remembered list: policies are needed, quick codes only count on that very device.
  ASSERT_TRUE(store_->PutPolicy(ctx_, adult_, Restricted({}), t0_));
  ASSERT_TRUE(store_->PutPolicy(ctx_, child_, Restricted({}), t0_));
  ASSERT_TRUE(store_->PutQuickCode(ctx_, adult_, tv, "$argon2id$q", t0_));
  // The child's code belongs to another device and so must not show up in the list for this one.
  ASSERT_TRUE(store_->PutQuickCode(ctx_, child_, device1_, "$argon2id$q", t0_));
  std::vector<RememberedRecord> remembered = store_->ListRememberedOnDevice(ctx_, tv).value();
  ASSERT_EQ(remembered.size(), 2u);
  // The child's session was last used at 3 hours, the adult's at 2, when it was activated.
  EXPECT_EQ(remembered[0].account_id, child_);  // used last
  EXPECT_FALSE(remembered[0].has_quick_code);
  EXPECT_EQ(remembered[1].state, "locked");
  EXPECT_TRUE(remembered[1].has_quick_code);
  EXPECT_TRUE(remembered[1].quick_code_allowed);

  // A session on another device; revoking all but the named one.
  SessionRecord c = NewSession(adult_, device1_, t0_ + hours(4));
  ASSERT_TRUE(store_->CreateSession(ctx_, c, Hash(44)));
  std::vector<Device> devices = store_->ListDevicesForAccount(ctx_, adult_).value();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].id, device1_);
  // The device row itself was last touched at 1 hour, and the child used it at 3. The list shows 2
  // hours, taken from the adult's own session.
  EXPECT_EQ(devices[1].last_seen_at, TruncateToMillis(t0_ + hours(2)));  // this account's last use there
  ASSERT_TRUE(store_->RevokeAccountSessions(ctx_, adult_, c.id));
  EXPECT_TRUE(IsCode(store_->GetLiveSession(ctx_, adult_, tv).error(), "not_found"));
  EXPECT_EQ(store_->GetLiveSession(ctx_, adult_, device1_).value().state, "active");
  // A revoked session cannot be brought back, not even under a new token; signing in again needs a
  // new one.
  EXPECT_TRUE(IsCode(store_->ActivateSession(ctx_, a.id, Hash(45), t0_, t0_).error(), "not_found"));
  ASSERT_TRUE(store_->SetSessionState(ctx_, a.id, "locked"));  // revoked stays revoked
  // The token still finds the revoked row, so a caller has to look at the state and not only at
  // whether something was found.
  EXPECT_EQ(store_->GetSessionByTokenHash(ctx_, Hash(42)).value().session.state, "revoked");
  // This works because a revoked session no longer takes up the one place per account and device.
  ASSERT_TRUE(store_->CreateSession(ctx_, NewSession(adult_, tv, t0_ + hours(5)), Hash(46)));  // a new row

  EXPECT_TRUE(store_->RevokeAccountDeviceSession(ctx_, child_, tv).value());
  // The second call finds nothing left to revoke and says so with false instead of an error.
  EXPECT_FALSE(store_->RevokeAccountDeviceSession(ctx_, child_, tv).value());
  // Without a session to keep, every session of the account is revoked and no device is listed for
  // it any more.
  ASSERT_TRUE(store_->RevokeAccountSessions(ctx_, adult_));
  EXPECT_TRUE(store_->ListDevicesForAccount(ctx_, adult_).value().empty());
  Activity act = store_->AccountActivity(ctx_, adult_).value();
  EXPECT_EQ(act.device_count, 0);
  // Revoked sessions still count for the last use: the newest was opened on this device at 5
  // hours, after the one at 4 hours on the other.
  EXPECT_EQ(act.last_device_name, "Salon 2");
}

TEST_F(SqlstoreTest, QuickCodesAndPasswordProofs) {
  Fill();
  // There is no counter without a code, so a failed attempt against a missing code is not_found
  // and not a count of one.
  EXPECT_TRUE(IsCode(store_->FailQuickCode(ctx_, adult_, device1_, t0_).error(), "not_found"));
  EXPECT_TRUE(IsCode(store_->GetQuickCode(ctx_, adult_, device1_).error(), "not_found"));
  ASSERT_TRUE(store_->PutQuickCode(ctx_, adult_, device1_, "$argon2id$one", t0_));
  std::vector<int64_t> counts;
  for (int i = 0; i < 3; ++i) counts.push_back(store_->FailQuickCode(ctx_, adult_, device1_, t0_).value());
  ASSERT_TRUE(store_->ResetQuickCodeFailures(ctx_, adult_, device1_, t0_));
  counts.push_back(store_->FailQuickCode(ctx_, adult_, device1_, t0_).value());
  counts.push_back(store_->FailQuickCode(ctx_, adult_, device1_, t0_).value());
  ASSERT_TRUE(store_->PutQuickCode(ctx_, adult_, device1_, "$argon2id$two", t0_));
  counts.push_back(store_->FailQuickCode(ctx_, adult_, device1_, t0_).value());
  // Three failures give 1, 2, 3. The reset starts over with 1, 2, and storing a new code starts
  // over once more with 1.
  EXPECT_EQ(counts, (std::vector<int64_t>{1, 2, 3, 1, 2, 1}));
  QuickCode q = store_->GetQuickCode(ctx_, adult_, device1_).value();
  EXPECT_EQ(q.hash, "$argon2id$two");
  EXPECT_EQ(q.failed_attempts, 1);
  EXPECT_TRUE(IsCode(store_->GetQuickCode(ctx_, adult_, device2_).error(), "not_found"));  // that device only

  ASSERT_TRUE(store_->PutQuickCode(ctx_, adult_, device2_, "$argon2id$x", t0_));
  ASSERT_TRUE(store_->PutQuickCode(ctx_, child_, device2_, "$argon2id$x", t0_));
  // Removes the account's codes on every device but leaves the child's code on the same device
  // alone.
  ASSERT_TRUE(store_->DeleteAccountQuickCodes(ctx_, adult_));
  EXPECT_TRUE(IsCode(store_->GetQuickCode(ctx_, adult_, device2_).error(), "not_found"));
  EXPECT_TRUE(store_->GetQuickCode(ctx_, child_, device2_));
  ASSERT_TRUE(store_->DeleteQuickCode(ctx_, child_, device2_));
  ASSERT_TRUE(store_->DeleteQuickCode(ctx_, child_, device2_));  // none: no error

  // A password never proved on a device gives a default Time, not an error. The caller must treat
  // that value as no proof.
  EXPECT_EQ(store_->PasswordProvedAt(ctx_, adult_, device1_).value(), Time());
  ASSERT_TRUE(store_->PasswordProved(ctx_, adult_, device1_, t0_));
  EXPECT_EQ(store_->PasswordProvedAt(ctx_, adult_, device1_).value(), TruncateToMillis(t0_));
  ASSERT_TRUE(store_->PasswordProved(ctx_, adult_, device1_, t0_ + hours(1)));
  EXPECT_EQ(store_->PasswordProvedAt(ctx_, adult_, device1_).value(), TruncateToMillis(t0_ + hours(1)));
  // A proof counts for one device only; the two on the first device leave the second without any.
  EXPECT_EQ(store_->PasswordProvedAt(ctx_, adult_, device2_).value(), Time());
}

TEST_F(SqlstoreTest, SecondFactors) {
  Fill();
  std::vector<uint8_t> key(secretbox::kKeySize, 3);
  // A second store over the same database, this one with a key. The plain store_ stays without
  // one, so the same row can be read through both.
  std::shared_ptr<Store> sealed = New(*db_)->WithBox(secretbox::Box::New(key).value());

  // Without a sealer nothing is written; a row it cannot open is refused.
  EXPECT_TRUE(Is(store_->PutSecondFactor(ctx_, adult_, SecondFactor{.secret = {1, 2}}, t0_).error(), kErrNoKey));
  // A missing row is reported before the key is needed, so even a store without a key can tell
  // that an account has no second factor.
  EXPECT_TRUE(IsCode(store_->GetSecondFactor(ctx_, adult_).error(), "not_found"));
  EXPECT_TRUE(IsCode(sealed->GetSecondFactor(ctx_, adult_).error(), "not_found"));

  SecondFactor f{.secret = {1, 2, 3, 4}, .recovery = {}, .last_step = 0, .enabled = false};
  ASSERT_TRUE(sealed->PutSecondFactor(ctx_, adult_, f, t0_));
  SecondFactor back = sealed->GetSecondFactor(ctx_, adult_).value();
  EXPECT_EQ(back.secret, f.secret);
  EXPECT_TRUE(back.recovery.empty());  // no codes, not one empty code
  EXPECT_FALSE(back.enabled);
  // Now that there is a row, the store without a key answers with an error. Taking this for
  // not_found would let an account appear to have no second factor.
  EXPECT_TRUE(Is(store_->GetSecondFactor(ctx_, adult_).error(), kErrNoKey));

  // Reads the column itself, since the store only returns whether the factor is enabled and not
  // since when.
  auto enabled_at = [&](const id::ID& account) {
    return sqlitedb::QueryOne<std::optional<int64_t>>(
               ctx_, db_->Reader(), "SELECT enabled_at FROM second_factors WHERE account_id = ?", {account.Bytes()},
               [](sqlitedb::Rows& rows, std::optional<int64_t>& v) { return rows.Scan(v); })
        .value();
  };
  f.enabled = true;
  f.recovery = {"aaaa-bbbb", "cccc-dddd", "eeee-ffff"};
  f.last_step = 42;
  ASSERT_TRUE(sealed->PutSecondFactor(ctx_, adult_, f, t0_ + hours(1)));
  // Writing false afterwards does not switch the factor off, and enabled_at keeps the time of the
  // first enabling, 1 hour after t0_. Deleting the row is what removes it.
  f.enabled = false;
  ASSERT_TRUE(sealed->PutSecondFactor(ctx_, adult_, f, t0_ + hours(2)));  // stays enabled since the first time
  back = sealed->GetSecondFactor(ctx_, adult_).value();
  EXPECT_TRUE(back.enabled);
  EXPECT_EQ(back.recovery, f.recovery);
  EXPECT_EQ(back.last_step, 42);
  EXPECT_EQ(enabled_at(adult_), UnixMilli(t0_ + hours(1)));

  // A sealed value moved to another account's row or to the other column does not open.
  ASSERT_TRUE(sealed->PutSecondFactor(ctx_, child_, f, t0_));
  // Both values were sealed with the same key, so a failure to open can only come from the row:
  // the sealed value is tied to its account.
  ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(),
                             "UPDATE second_factors SET secret_sealed = (SELECT secret_sealed FROM second_factors "
                             "WHERE account_id = ?1) WHERE account_id = ?2",
                             {adult_.Bytes(), child_.Bytes()}));
  EXPECT_TRUE(Is(sealed->GetSecondFactor(ctx_, child_).error(), secretbox::kErrUnreadable));
  // Here the account is right and only the column is wrong, which shows that the seal covers the
  // column as well.
  ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(),
                             "UPDATE second_factors SET recovery_sealed = secret_sealed WHERE account_id = ?",
                             {adult_.Bytes()}));
  EXPECT_TRUE(Is(sealed->GetSecondFactor(ctx_, adult_).error(), secretbox::kErrUnreadable));
  ASSERT_TRUE(sealed->DeleteSecondFactor(ctx_, adult_));
  EXPECT_TRUE(IsCode(sealed->GetSecondFactor(ctx_, adult_).error(), "not_found"));
}

TEST_F(SqlstoreTest, Audit) {
  Fill();
  // Removes the setup event that Fill wrote, so that the rows read below are exactly the ones this
  // test adds.
  ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(), "DELETE FROM audit_events"));
  ASSERT_TRUE(store_->Audit(ctx_, AuditEvent{.at = t0_, .action = "server.name_updated", .target_type = "server"}));
  ASSERT_TRUE(store_->Audit(ctx_, AuditEvent{.at = t0_, .actor = owner_, .action = "account.updated",
                                             .target_type = "account", .target_id = adult_,
                                             .details = {{"role", "child"}, {"state", "active"}}}));
  ASSERT_TRUE(store_->Audit(ctx_, AuditEvent{.at = t0_, .action = "x", .details = nlohmann::json::object()}));
  // Actor and target are optional because the columns may be NULL; the first event below has
  // neither.
  struct Row {
    sqlitedb::Bytes id;
    int64_t at = 0;
    std::optional<sqlitedb::Bytes> actor, target;
    std::string details;
  };
  // The three events share one instant, so only the rowid, which follows the order of insertion
  // here, can put them in order.
  std::vector<Row> rows =
      sqlitedb::QueryMany<Row>(ctx_, db_->Reader(),
                               "SELECT id, at, actor_account_id, target_id, details FROM audit_events ORDER BY rowid",
                               {}, [](sqlitedb::Rows& r, Row& x) {
                                 return r.Scan(x.id, x.at, x.actor, x.target, x.details);
                               })
          .value();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_NE(rows[0].id, rows[1].id);  // the same instant, distinct ids
  EXPECT_EQ(rows[0].at, UnixMilli(t0_));
  // An event without details is stored as an empty object, the same as one given an empty object,
  // so a reader can parse the column without a special case.
  EXPECT_EQ(rows[0].details, "{}");
  EXPECT_FALSE(rows[0].actor);
  EXPECT_FALSE(rows[0].target);
  EXPECT_EQ(rows[1].details, R"({"role":"child","state":"active"})");
  EXPECT_EQ(rows[1].target, adult_.Bytes());
  EXPECT_EQ(rows[2].details, "{}");
  // An empty action is refused with an error, so a caller that ignores the result would lose the
  // event without noticing.
  EXPECT_FALSE(store_->Audit(ctx_, AuditEvent{.at = t0_, .action = ""}));  // 1 to 64 characters
}

}  // namespace
}  // namespace quillmere::identity::sqlstore
