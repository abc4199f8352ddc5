// A service over the real store on a migrated database, with a clock the test moves and a
// cheap hasher: two accounts (an administrator and an adult).
#pragma once

#include <gtest/gtest.h>

#include "identity/service.h"
#include "identity/sqlstore/sqlstore.h"
#include "platform/secretbox/secretbox.h"
#include "testing/migrated_db.h"
#include "testing/tempdir.h"

namespace quillmere::identity::testing {

// SetUp stores these for the two accounts, so a test that signs in must pass the matching one; the
// addresses are fixed in SetUp too.
inline constexpr std::string_view kAdminPassword = "Kx9#mPq2vL-admin";
inline constexpr std::string_view kAlicePassword = "Kx9#mPq2vL-alice";

class ServiceTest : public ::testing::Test {
 protected:
  // The steps depend on each other: the store needs the open database, and the accounts need both
  // the store and the hasher. A derived fixture that overrides SetUp has to call this one before
  // it touches svc_ or signs anyone in.
  void SetUp() override {
    db_ = quillmere::testing::OpenMigrated(ctx_, tmp_.Join("quillmere.db"));
    std::vector<uint8_t> key(secretbox::kKeySize, 7);
    store_ = sqlstore::New(*db_)->WithBox(secretbox::Box::New(key).value());
    // 64 KiB and one pass keep each derivation short, since every account added and every login
    // here pays for one.
    hasher_ = std::make_shared<Hasher>(Argon2Params{.memory_kib = 64, .iterations = 1, .parallelism = 1});
    // The clock lambda reads now_ at each call, so assigning now_ in a test moves the service's
    // time at once.
    svc_ = NewService(store_, {.hasher = hasher_, .clock = [this] { return now_; }, .meters = meters_}).value();
    admin_ = AddAccount("admin", "admin@example.org", kAdminPassword, "Admin");
    alice_ = AddAccount("adult", "alice@example.org", kAlicePassword, "Alice");
  }

  // Writes straight to the store, so the service's own checks on accounts are not run. Without a
  // policy the role's default is stored; passing a hasher stores a hash made with other
  // parameters.
  id::ID AddAccount(std::string role, std::string email, std::string_view password, std::string name,
                    std::optional<Policy> policy = std::nullopt, std::shared_ptr<Hasher> hasher = nullptr) {
    Account a{.id = id::New(), .email = email, .display_name = name, .color = "#112233", .locale = "fr",
              .role = role};
    std::string hash = (hasher ? hasher : hasher_)->Hash(ctx_, password).value();
    // EXPECT rather than ASSERT, because a fatal assertion can only return from a void function
    // and this one returns the id.
    EXPECT_TRUE(store_->CreateAccount(ctx_, a, hash, now_));
    EXPECT_TRUE(store_->PutPolicy(ctx_, a.id, policy.value_or(DefaultPolicy(role)), now_));
    return a.id;
  }
  void SetPolicy(const id::ID& account, auto change) {
    Policy p = store_->GetPolicy(ctx_, account).value();
    change(p);
    ASSERT_TRUE(store_->PutPolicy(ctx_, account, p, now_));
  }

  RequestMeta Local(std::string ip = "192.168.1.10") { return {net::Addr::Parse(ip).value(), "local"}; }
  RequestMeta Remote(std::string ip = "203.0.113.5") { return {net::Addr::Parse(ip).value(), "remote"}; }
  DeviceInfo TV() { return {"Salon", "android-tv", "1.0"}; }

  Result<SessionGrant> Login(std::string_view email, std::string_view password, std::string_view secret = "",
                             std::optional<RequestMeta> meta = std::nullopt) {
    return svc_->Login(ctx_, email, password, secret, TV(), meta.value_or(Local()));
  }
  // For tokens expected to work; a test of a refusal calls svc_->Authenticate itself and reads the
  // error.
  Principal Auth(const std::string& token, std::optional<RequestMeta> meta = std::nullopt) {
    return svc_->Authenticate(ctx_, token, meta.value_or(Local())).value();
  }
  // A foreign error yields its message instead of a code, so a failed comparison prints what
  // really happened.
  std::string CodeOf(const quillmere::Error& err) {
    const Error* e = AsError(err);
    return e ? e->code : "not an identity error: " + err.Message();
  }
  std::string MessageOf(const quillmere::Error& err) {
    const Error* e = AsError(err);
    return e ? e->message : err.Message();
  }
  int64_t Failures(std::string kind) {
    std::vector<telemetry::MetricData> data = meters_->Collect();
    const telemetry::DataPoint* p = telemetry::FindPoint(data, "quillmere.auth.failures", {{"kind", kind}});
    return p ? std::get<int64_t>(p->value) : 0;
  }

  // The details of the newest audit row of that action ("" when none).
  std::string AuditDetails(std::string_view action) {
    // The clock stands still unless a test moves it, so several rows can share one time; rowid
    // then picks the last one inserted.
    Result<std::string> d = sqlitedb::QueryOne<std::string>(
        ctx_, db_->Reader(), "SELECT details FROM audit_events WHERE action = ? ORDER BY at DESC, rowid DESC LIMIT 1",
        {action}, [](sqlitedb::Rows& r, std::string& x) { return r.Scan(x); });
    return d ? *d : "";
  }

  // Declared first and so destroyed last: the directory outlives the database opened inside it.
  quillmere::testing::TempDir tmp_;
  Context ctx_;
  std::unique_ptr<sqlitedb::DB> db_;
  std::shared_ptr<sqlstore::Store> store_;
  std::shared_ptr<Hasher> hasher_;
  std::shared_ptr<telemetry::MeterProvider> meters_ = telemetry::MeterProvider::New();
  // A whole number of seconds, so a time written as text without fractions reads back equal.
  Time now_ = FromUnixMilli(1'750'000'000'000);
  std::shared_ptr<Service> svc_;
  id::ID admin_, alice_;
};

}  // namespace quillmere::identity::testing
