/*
 * Checks the parts of the identity code that need little or no setup: the text key made from a
 * network address, errors compared by code, random secrets, and a service built with its defaults.
 * Three tests feed literal values to free functions. The last opens a migrated database in a
 * temporary directory, builds a service around a clock and a meter provider of its own, and reads
 * the recorded failures back.
 */
#include <gtest/gtest.h>

#include "base/base64.h"
#include "identity/service.h"
#include "identity/sqlstore/sqlstore.h"
#include "testing/migrated_db.h"
#include "testing/tempdir.h"

namespace quillmere::identity {
namespace {

// An IPv6 address is cut to its /64, so 2001:db8:1:2:aaaa::1 and 2001:db8:1:2:bbbb:cccc:dddd:eeee
// share a key while 2001:db8:1:3::1 does not. A mapped IPv4 address gets the plain IPv4 key, and a
// zone such as %eth0 is dropped.
TEST(IdentityCoreTest, IPKey) {
  struct Case {
    std::string addr;
    std::string want;
  };
  for (const Case& c : {Case{"192.0.2.7", "ip:192.0.2.7"}, Case{"::ffff:192.0.2.7", "ip:192.0.2.7"},
                        Case{"2001:db8:1:2:aaaa::1", "ip:2001:db8:1:2::/64"},
                        Case{"2001:db8:1:2:bbbb:cccc:dddd:eeee", "ip:2001:db8:1:2::/64"},
                        Case{"2001:db8:1:3::1", "ip:2001:db8:1:3::/64"}, Case{"fe80::1%eth0", "ip:fe80::/64"}}) {
    EXPECT_EQ(IPKey(net::Addr::Parse(c.addr).value()), c.want) << c.addr;
  }
  EXPECT_EQ(IPKey(net::Addr()), "ip:invalid IP");
}

TEST(IdentityCoreTest, ErrorsMatchByCode) {
  quillmere::Error other_message = NewError("forbidden", "this account is disabled");
  EXPECT_TRUE(Matches(other_message, kErrForbidden));
  EXPECT_TRUE(Matches(other_message, kErrForbiddenOwner));
  EXPECT_FALSE(Matches(other_message, kErrNotFound));
  EXPECT_TRUE(IsCode(Errorf("wrapped: %w", other_message), "forbidden"));
  EXPECT_EQ(kErrNotFound.Message(), "not_found: not found");
  // The text alone is not enough: an error built without a code matches none, even when its
  // message spells one.
  EXPECT_FALSE(IsCode(quillmere::Error::New("not_found"), "not_found"));

  Validation v;
  EXPECT_TRUE(v.Err().IsNone());
  v.Add("email", "wrong");
  v.Add("email", "invalid address");  // the later message wins
  v.Add("color", "expected #RRGGBB");
  quillmere::Error err = v.Err();
  const Error* e = AsError(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, "validation_failed");
  EXPECT_EQ(e->fields.size(), 2u);
  EXPECT_EQ(e->fields.at("email"), "invalid address");
  // The summary lists fields by name, not in the order they were added: color comes before email.
  EXPECT_EQ(e->message, "color: expected #RRGGBB; email: invalid address");

  quillmere::Error limited_err = RateLimited(seconds(7));
  const Error* limited = AsError(limited_err);
  EXPECT_EQ(limited->retry_after, seconds(7));
  EXPECT_EQ(limited->message, "too many attempts, try again later");
}

TEST(IdentityCoreTest, SecretsAndSetupCode) {
  Secret a = NewSecret(32), b = NewSecret(32);
  // 32 bytes are 256 bits; at 6 bits a character, unpadded base64url needs 43.
  EXPECT_EQ(a.text.size(), 43u);
  EXPECT_NE(a.text, b.text);
  EXPECT_EQ(a.hash, HashSecret(a.text));
  EXPECT_EQ(a.hash.size(), 32u);
  EXPECT_EQ(DecodeBase64URL(a.text).value().size(), 32u);
  EXPECT_EQ(NormalizeSetupToken("abcd-efg h"), "ABCDEFGH");
}

TEST(IdentityCoreTest, NewServiceCountsFailures) {
  testing::TempDir tmp;
  Context ctx;
  auto db = testing::OpenMigrated(ctx, tmp.Join("quillmere.db"));
  auto meters = telemetry::MeterProvider::New();
  // The extra 999 microseconds show that Clock() cuts to the millisecond.
  Time now = FromUnixMilli(1'000) + microseconds(999);
  std::shared_ptr<Service> s =
      NewService(sqlstore::New(*db), {.clock = [&] { return now; }, .meters = meters}).value();
  EXPECT_EQ(s->Clock(), FromUnixMilli(1'000));
  EXPECT_EQ(s->GetConfig().session_idle, hours(24 * 30));
  EXPECT_EQ(s->GetConfig().max_quick_code_failures, 5);
  s->CountFailure(ctx, "password", {"ip:192.0.2.1"});
  s->CountFailure(ctx, "token", {});
  std::vector<telemetry::MetricData> data = meters->Collect();
  const telemetry::DataPoint* p = telemetry::FindPoint(data, "quillmere.auth.failures", {{"kind", "password"}});
  ASSERT_NE(p, nullptr);
}

}  // namespace
}  // namespace quillmere::identity
