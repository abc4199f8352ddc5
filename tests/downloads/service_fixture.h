// The download service over a migrated database, the real store, job queue and library
// service, with accounts, libraries and a clock of the test's own.
#pragma once

#include <gtest/gtest.h>

#include "base/files.h"
#include "downloads/downloads.h"
#include "downloads/sqlstore/sqlstore.h"
#include "events/bus.h"
#include "jobs/queue.h"
#include "library/library.h"
#include "library/sqlstore/sqlstore.h"
#include "testing/accounts.h"
#include "testing/migrated_db.h"
#include "testing/tempdir.h"

namespace quillmere::downloads {

// Builds a working download service on a temporary database, with no network and no fetch worker
// started. Store, job queue and library service share that one database, so a test can change a
// row with SQL and see the service act on it. Add writes rows straight to the store, past the
// service's own rules, which lets a test start from any state. Results are read back through
// Stored, Count and Events, and time passes when a test assigns now_.
class DownloadServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::OpenMigrated(ctx_, tmp_.Join("quillmere.db"));
    store_ = sqlstore::New(*db_);
    queue_ = jobs::Queue::New(*db_, {.meter_provider = telemetry::MeterProvider::New()}).value();
    libs_ = std::make_shared<library::Service>(library::sqlstore::New(*db_), library::Options{});
    bus_ = std::make_shared<events::Bus>();
    // Accounts come before the libraries, since the two private ones name their owner.
    owner_ = Person(AddAccount("adult"), "adult");
    other_ = Person(AddAccount("adult"), "adult");
    admin_ = Person(AddAccount("admin"), "admin");
    // The shared library accepts downloads. The private ones are made without that flag and still
    // serve as destinations for their owners, under the quota given by Person.
    shared_ = AddLibrary(std::nullopt, true);
    owner_private_ = AddLibrary(owner_.account_id, false);
    other_private_ = AddLibrary(other_.account_id, false);
    svc_ = Service::New({.store = store_,
                         .libraries = libs_,
                         .queue = queue_,
                         .bus = bus_,
                         .incoming = tmp_.Join("downloads"),
                         .now = [this] { return now_; }});
    // Has to be on, or calls such as List and Pause answer kErrModuleDisabled.
    svc_->SetEnabled(true, 0);
    sub_ = bus_->Subscribe(0).sub;
  }
  // Closed while the database it works on is still there; the members are destroyed after
  // TearDown.
  void TearDown() override { libs_->Close(); }

  id::ID AddAccount(const std::string& role) {
    id::ID a = id::New();
    EXPECT_TRUE(testing::InsertAccount(ctx_, db_->Writer(), a.Bytes(), role));
    return a;
  }
  // Builds the caller in memory without reading the account row, so the role must be the one given
  // to AddAccount. Tests copy the result and change its policy to take a right away.
  static identity::Principal Person(const id::ID& account, const std::string& role) {
    return identity::Principal{
        .account_id = account,
        .role = role,
        .policy = {.all_libraries = true, .private_quota_bytes = kGiB, .downloads_allowed = true}};
  }
  // No owner makes a shared library, an owner a private one.
  id::ID AddLibrary(std::optional<id::ID> owner, bool accepts) {
    id::ID l = id::New();
    EXPECT_TRUE(testing::InsertLibrary(ctx_, db_->Writer(), l.Bytes(),
                                       owner ? std::optional(owner->Bytes()) : std::nullopt, accepts));
    return l;
  }
  // A shared library of a kind, created at a given time (milliseconds).
  id::ID AddShared(const std::string& kind, int64_t created, bool accepts = true) {
    id::ID l = id::New();
    EXPECT_TRUE(testing::InsertSharedLibrary(ctx_, db_->Writer(), l.Bytes(), kind, created, accepts));
    return l;
  }
  // A source folder of a library, made on disk below the test's folder.
  std::string AddSource(const id::ID& library, const std::string& name, const std::string& state = "online") {
    std::string root = tmp_.Join(name);
    EXPECT_TRUE(MkdirAll(root, 0755));
    EXPECT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(),
                               "INSERT INTO library_sources (id, library_id, root_path, state, state_since, created_at) "
                               "VALUES (?, ?, ?, ?, 0, 0)",
                               {id::New().Bytes(), library.Bytes(), root, state}));
    return root;
  }
  // Writes the row and returns the same values for later comparison. It creates no fetch job, so a
  // job found afterwards comes from the service.
  Download Add(const identity::Principal& who, const id::ID& library, std::string state = "queued") {
    Download d{.id = id::New(),
               .owner = who.account_id,
               .library = library,
               .name = "Film (2020).mkv",
               .source_kind = "url",
               .route = "direct",
               .state = std::move(state),
               .created_at = now_,
               .updated_at = now_};
    if (d.state == "failed") {
      d.err_code = "http_404";
      d.err_msg = "introuvable";
      // Five seconds after the epoch, far from now_, so a test can tell a time that was kept from
      // one that was set anew.
      d.finished_at = FromUnixMilli(5'000);
    }
    EXPECT_TRUE(store_->Insert(ctx_, d, {1}));
    return d;
  }
  // The row alone; the second half of what Get returns is the sealed source.
  Download Stored(const id::ID& id) { return store_->Get(ctx_, id).value().first; }
  int64_t Count(const std::string& sql) {
    return sqlitedb::QueryOne<int64_t>(ctx_, db_->Reader(), sql, {},
                                       [](sqlitedb::Rows& r, int64_t& n) { return r.Scan(n); })
        .value();
  }
  // Takes out everything waiting and returns it. Tests call it once before an action to drop older
  // events, then again to count what the action published.
  std::vector<events::Event> Events() {
    std::vector<events::Event> out;
    while (std::optional<events::Event> e = sub_->TryNext()) out.push_back(std::move(*e));
    return out;
  }

  // Members are destroyed in reverse order: the service goes first, then the database, and the
  // folder that holds its file last.
  testing::TempDir tmp_;
  Context ctx_;
  std::unique_ptr<sqlitedb::DB> db_;
  std::shared_ptr<sqlstore::Store> store_;
  std::shared_ptr<jobs::Queue> queue_;
  std::shared_ptr<library::Service> libs_;
  std::shared_ptr<events::Bus> bus_;
  std::shared_ptr<events::Subscription> sub_;
  std::shared_ptr<Service> svc_;
  Time now_ = FromUnixMilli(1'700'000'000'000);
  identity::Principal owner_, other_, admin_;
  id::ID shared_, owner_private_, other_private_;
};

}  // namespace quillmere::downloads
