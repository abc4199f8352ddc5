/*
 * Pins how addresses and URLs are read, using literal examples: host and port pairs, IP addresses
 * and prefixes, and URLs with their escaping. The tests share no state and can run in any order.
 * Where a parsed value can be written out again, the text is compared too, so a change in either
 * direction shows as a mismatch.
 */
#include <gtest/gtest.h>

#include "base/netaddr.h"
#include "base/url.h"

namespace quillmere {
namespace {

TEST(NetAddrTest, SplitAndJoinHostPort) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    const char* port;
  };
  const Case cases[] = {
      {"127.0.0.1:8096", true, "127.0.0.1", "8096"},
      {"[::1]:80", true, "::1", "80"},
      {":8096", true, "", "8096"},
      {"host:", true, "host", ""},
      {"no-port", false, "", ""},
      {"::1:80", false, "", ""},
      {"[::1]", false, "", ""},
  };
  for (const auto& c : cases) {
    auto hp = net::SplitHostPort(c.in);
    ASSERT_EQ(hp.has_value(), c.ok) << c.in;
    // A refused text leaves nothing to compare; the assertion above has already shown that hp is
    // empty here.
    if (!c.ok) continue;
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
    // Joining must give back the exact input, so the brackets dropped from [::1]:80 return because
    // the host ::1 itself holds colons.
    EXPECT_EQ(net::JoinHostPort(hp->host, hp->port), c.in);
  }
}

TEST(NetAddrTest, AddressesAndPrefixes) {
  auto a = *net::Addr::Parse("::ffff:192.168.1.20");
  // Unmap takes the IPv4 address out of its IPv6-mapped form, after which the private IPv4 ranges
  // apply to it.
  EXPECT_EQ(a.Unmap().String(), "192.168.1.20");
  EXPECT_TRUE(a.Unmap().IsPrivate());
  EXPECT_TRUE(net::Addr::Parse("fd00::1")->IsPrivate());
  EXPECT_TRUE(net::Addr::Parse("::1")->IsLoopback());
  EXPECT_TRUE(net::Addr::Parse("169.254.3.4")->IsLinkLocalUnicast());
  EXPECT_FALSE(net::Addr::Parse("8.8.8.8")->IsPrivate());
  EXPECT_FALSE(net::Addr::Parse("300.1.1.1").has_value());
  EXPECT_FALSE(net::Addr::Parse("example.org").has_value());

  auto p = *net::Prefix::Parse("10.0.0.0/8");
  EXPECT_TRUE(p.Contains(*net::Addr::Parse("10.200.3.4")));
  EXPECT_FALSE(p.Contains(*net::Addr::Parse("11.0.0.1")));
  // An address of the other family is simply outside the prefix, not an error.
  EXPECT_FALSE(p.Contains(*net::Addr::Parse("::1")));
  // The strict form refuses a bare address; the lenient one makes it a single-host prefix.
  EXPECT_FALSE(net::Prefix::Parse("10.1.2.3").has_value());
  EXPECT_EQ(net::Prefix::ParseLenient("10.1.2.3")->String(), "10.1.2.3/32");
  EXPECT_EQ(net::Prefix::ParseLenient("fe80::1")->String(), "fe80::1/128");
  // Parse accepts host bits beyond the prefix length; Masked clears them, so /16 keeps 192.168 and
  // zeroes 7.9.
  EXPECT_EQ(net::Prefix::Parse("192.168.7.9/16")->Masked().String(), "192.168.0.0/16");
  EXPECT_FALSE(net::Prefix::Parse("10.0.0.0/33").has_value());
}

TEST(UrlTest, ParseKeepsPartsAsWritten) {
  auto u = ParseURL("HTTPS://user:pw@[::1]:8443/a%20b/c?x=1&y=two+words#frag");
  ASSERT_TRUE(u.has_value());
  // The scheme is lowered, but the path keeps its %20: decoding happens only in DecodedPath and
  // Query.
  EXPECT_EQ(u->scheme, "https");
  EXPECT_TRUE(u->has_user);
  EXPECT_EQ(u->user_info, "user:pw");
  EXPECT_EQ(u->Hostname(), "::1");
  EXPECT_EQ(u->Port(), "8443");
  EXPECT_EQ(u->path, "/a%20b/c");
  EXPECT_EQ(u->DecodedPath(), "/a b/c");
  EXPECT_EQ(u->Query("y"), "two words");
  EXPECT_EQ(u->Query("absent"), "");
  EXPECT_EQ(u->fragment, "frag");
  EXPECT_EQ(u->String(), "https://user:pw@[::1]:8443/a%20b/c?x=1&y=two+words#frag");

  EXPECT_FALSE(ParseURL("http://bad host/").has_value());
  // The é is two bytes in UTF-8, C3 and A9, and each is escaped on its own.
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(*QueryUnescape("a+b%26"), "a b&");
  EXPECT_FALSE(QueryUnescape("%zz").has_value());
}

}  // namespace
}  // namespace quillmere
