/*
 * Exercises three helpers around federation: reading the port from a listen address, stamping the
 * acting account on audit details, and turning the end of a copy into an inbox notice. The first
 * two are called directly and compared with literal results. The notifier runs over a notify
 * service backed by a migrated temporary database, and its effect is read back through that same
 * service.
 */
#include <gtest/gtest.h>

#include "app/internal.h"
#include "federation/store.h"
#include "identity/identity.h"
#include "notify/notify.h"
#include "notify/sqlstore/sqlstore.h"
#include "platform/id/id.h"
#include "testing/accounts.h"
#include "testing/migrated_db.h"
#include "testing/tempdir.h"

namespace quillmere::app {
namespace {

TEST(FederationWiring, ListenPort) {
  struct Case {
    std::string addr;
    int port;
  };
  // Zero means no usable port: no colon, nothing after it, a service name, or a number too large.
  // The colons inside [::1] must not be taken for the port separator.
  const std::vector<Case> cases = {
      {"127.0.0.1:8096", 8096}, {":8097", 8097},   {"[::1]:443", 443}, {"localhost", 0},
      {"host:", 0},             {"host:http", 0},  {"", 0},            {"host:99999999999", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ListenPort(c.addr), c.port) << c.addr;
}

TEST(FederationWiring, AuditDetailsNameTheActingAccount) {
  identity::Principal p;
  p.account_id = id::New();
  const std::string acc = id::Encode("acc", p.account_id);
  // The principal's own account replaces one already present in the details, and null details
  // become an object holding just the account.
  EXPECT_EQ(WithActor({{"link", "lnk_x"}, {"account", "acc_forged"}}, p),
            (nlohmann::json{{"link", "lnk_x"}, {"account", acc}}));
  EXPECT_EQ(WithActor(nullptr, p), (nlohmann::json{{"account", acc}}));
}

// A finished or failed copy reaches the inbox of the account that asked for it, once.
TEST(FederationWiring, CopiesAreNotifiedToTheirAccount) {
  Context ctx;
  testing::TempDir tmp;
  auto db = testing::OpenMigrated(ctx, tmp.Join("quillmere.db"));
  identity::Principal p;
  p.account_id = id::New();
  p.role = "adult";
  ASSERT_TRUE(testing::InsertAccount(ctx, db->Writer(), p.account_id.Bytes(), "adult"));
  auto svc = std::make_shared<notify::Service>(notify::Options{.store = notify::sqlstore::New(*db)});
  auto hook = CopyNotifier(svc, logging::Logger());
  federation::Copy copy{.id = id::New(), .account_id = p.account_id, .title = "Le Bureau"};
  hook(ctx, copy, "");
  hook(ctx, copy, "");  // told once
  federation::Copy other{.id = id::New(), .account_id = p.account_id, .title = "Amélie"};
  // A non-empty third argument marks the copy as failed and travels to the inbox as the code
  // parameter.
  hook(ctx, other, "peer_unreachable");
  // Both may be stamped in the same millisecond: they are told apart by kind, not by order.
  std::map<std::string, nlohmann::json> by_kind;
  std::vector<nlohmann::ordered_json> items = svc->List(ctx, p, "", 50).value();
  // Comparing ordered_json depends on key order, so the parameters are dumped and parsed again as
  // plain json, which sorts its keys.
  for (const nlohmann::ordered_json& it : items) by_kind[it["kind"].get<std::string>()] = nlohmann::json::parse(it["params"].dump());
  EXPECT_EQ(by_kind, (std::map<std::string, nlohmann::json>{
                         {"download.done", {{"name", "Le Bureau"}}},
                         {"download.failed", {{"code", "peer_unreachable"}, {"name", "Amélie"}}}}));
}

}  // namespace
}  // namespace quillmere::app
