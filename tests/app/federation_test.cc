#include <gtest/gtest.h>

#include "app/internal.h"
#include "identity/identity.h"
#include "platform/id/id.h"

namespace quillmere::app {
namespace {

TEST(FederationWiring, ListenPort) {
  struct Case {
    std::string addr;
    int port;
  };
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
  EXPECT_EQ(WithActor({{"link", "lnk_x"}, {"account", "acc_forged"}}, p),
            (nlohmann::json{{"link", "lnk_x"}, {"account", acc}}));
  EXPECT_EQ(WithActor(nullptr, p), (nlohmann::json{{"account", acc}}));
}

}  // namespace
}  // namespace quillmere::app
