// One server of the federation's tests: its database, its administrator and its federation
// service (key fill byte, loopback allowed), which can serve its peer API on loopback.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "federation/peer.h"
#include "federation/service.h"
#include "federation/sqlstore/sqlstore.h"
#include "keys.h"
#include "testing/accounts.h"
#include "testing/migrated_db.h"
#include "testing/tempdir.h"
#include "transport/httpserver/server.h"

namespace quillmere::federation::testkeys {

// Knows one principal, held by value: another account id gets an empty optional rather than an
// error, while DisplayName gives the same name whatever id is asked.
class Admin final : public Accounts {
 public:
  explicit Admin(identity::Principal p) : p_(std::move(p)) {}
  std::string DisplayName(const Context&, const id::ID&) override { return p_.display_name; }
  Result<std::vector<Member>> Household(const Context&) override { return std::vector<Member>{}; }
  Result<std::optional<identity::Principal>> Principal(const Context&, const id::ID& a) override {
    if (a != p_.account_id) return std::optional<identity::Principal>();
    return std::optional<identity::Principal>(p_);
  }

 private:
  identity::Principal p_;
};

// One server: its database, its administrator and its federation service.
struct Side {
  // The account is inserted before the service that acts for it is built. The audit lambda holds
  // this, so a Side has to stay where it was made.
  Side(testing::TempDir& tmp, const std::string& name, uint8_t key, std::string admin_name,
       std::function<void(Options&)> more = nullptr) {
    db = testing::OpenMigrated(ctx, tmp.Join(name + ".db"));
    admin.account_id = id::New();
    admin.role = "admin";
    admin.display_name = std::move(admin_name);
    admin.policy.age_limit = "none";
    EXPECT_TRUE(testing::InsertAccount(ctx, db->Writer(), admin.account_id.Bytes(), "admin"));
    store = sqlstore::New(*db);
    Options o;
    o.key = KeyOf(key);
    o.accounts = std::make_shared<Admin>(admin);
    o.visible = [](const Context&, const identity::Principal&) -> Result<std::vector<id::ID>> {
      return std::vector<id::ID>{};
    };
    o.name = [name](const Context&) { return "Chez " + name; };
    o.allow_loopback = true;
    o.audit = [this](const Context&, const identity::Principal&, std::string_view action, const nlohmann::json&) {
      // A test may read the list while a request served on another thread adds to it.
      std::lock_guard lock(mu);
      audited.emplace_back(action);
    };
    // Runs after the defaults, so a test can replace any of them, and before the options are moved
    // into the service.
    if (more) more(o);
    svc = Service::New(store, std::move(o)).value();
  }
  ~Side() {
    // The thread exists only once Serve has run. Shutdown comes first so that the blocking Serve
    // call returns; otherwise join would wait forever.
    if (server) {
      (void)server->Shutdown(Context());
      serving.join();
    }
    (void)db->Close();
  }
  // Serves the peer API on loopback; the address.
  std::string Serve() {
    // Port 0 lets the system pick a free port, so the address is known only after listening. The
    // thread's lambda shares the listener, which keeps it alive after this method returns.
    auto listener = std::shared_ptr<httpserver::Listener>(httpserver::Listen("127.0.0.1:0").value());
    url = "http://" + listener->Addr();
    server = std::make_unique<httpserver::Server>(httpserver::Options{}, svc->PeerHandler());
    serving = std::thread([this, listener] { (void)server->Serve(*listener); });
    return url;
  }
  // Passes url as it stands, which is empty until Serve has run.
  std::string Code() { return svc->CreateInvite(ctx, admin, "", url, {}).value().code; }
  std::vector<Link> Links() { return store->Links(ctx, std::nullopt).value(); }
  std::vector<std::string> Audited() {
    std::lock_guard lock(mu);
    return audited;
  }

  Context ctx;
  std::unique_ptr<sqlitedb::DB> db;
  identity::Principal admin;
  std::shared_ptr<sqlstore::Store> store;
  std::shared_ptr<Service> svc;
  std::unique_ptr<httpserver::Server> server;
  std::thread serving;
  std::string url;
  std::mutex mu;
  std::vector<std::string> audited;
};

// Tasks of a service (its go option) on threads of their own, joined by Join or with the value.
struct Threads {
  std::mutex mu;
  std::vector<std::thread> all;
  auto Go() {
    // Holds this, so the Threads value must outlive whatever calls the function.
    return [this](std::string, std::function<void(const Context&)> f) {
      std::lock_guard lock(mu);
      all.emplace_back([f = std::move(f)] { f(Context()); });
    };
  }
  void Join() {
    // The list is taken under the lock but joined without it, because a running task may start
    // another, which needs mu. One started that late waits for the next Join.
    std::vector<std::thread> now;
    {
      std::lock_guard lock(mu);
      now.swap(all);
    }
    for (std::thread& t : now) t.join();
  }
  ~Threads() { Join(); }
};

}  // namespace quillmere::federation::testkeys
