// The guarded clients of live TV against loopback servers and names pinned to addresses,
// and the local-network rule for stream inputs with a resolver of the test's own.
#include <gtest/gtest.h>

#include <map>

#include "livetv/clients.h"
#include "livetv/livetv.h"
#include "platform/outbound/internal.h"
#include "testing/test_server.h"

namespace quillmere::livetv {
namespace {

using testing::Reply;
using testing::SeenRequest;
using testing::TestServer;

constexpr std::string_view kLocalRefused = "livetv: address on the local network refused";
constexpr std::string_view kRedirectRefused = "livetv: redirect refused";

// Takes the options from ClientOptions, so the tests run the policy as built, and replaces name
// resolution alone. Entries have the form "host:port:address", which lets tv.example.test lead to
// a chosen address without DNS. The version given here shows up in the User-Agent.
HTTPClient Pinned(bool allow_local, bool recording, std::vector<std::string> pinned) {
  return HTTPClient(outbound::detail::NewWithHooks(ClientOptions(allow_local, recording, "1.2.3"), std::move(pinned), ""));
}

TEST(ClientsTest, EachClientRefusesTheAddressesItsPolicyCloses) {
  TestServer srv([](const SeenRequest&) { return Reply{.body = "#EXTM3U\n"}; });
  TestServer own([](const SeenRequest&) { return Reply{}; });
  // Must come before the requests: it marks this listening port as one of the server's own.
  // Without it the "own port" case would be plain loopback, which the local policy allows, as the
  // last case shows.
  outbound::AddOwnPortOf(own.listener_fd());
  const std::string port = std::to_string(srv.port()), own_port = std::to_string(own.port());
  struct Case {
    const char* name;
    bool allow_local;
    std::string pin;  // "address" the name tv.example.test resolves to
    std::string port;
    bool refused;
  };
  const Case cases[] = {
      {"public: loopback", false, "127.0.0.1", port, true},
      {"public: private", false, "192.168.1.20", "80", true},
      {"public: mapped private", false, "[::ffff:10.1.2.3]", "80", true},
      {"local: link-local", true, "169.254.10.1", "80", true},
      {"local: cloud metadata", true, "169.254.169.254", "80", true},
      {"local: the server's own port", true, "127.0.0.1", own_port, true},
      {"local: loopback elsewhere", true, "127.0.0.1", port, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPClient client = Pinned(c.allow_local, false, {"tv.example.test:" + c.port + ":" + c.pin});
    Result<outbound::Response> r = client.Get(Context(), "http://tv.example.test:" + c.port + "/list.m3u");
    if (!c.refused) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->body, "#EXTM3U\n");
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), kLocalRefused);
    EXPECT_TRUE(Is(r.error(), kErrLocalRefused));
  }
  // The refusal has to come before a request is sent, not after an answer. The first case is
  // pinned to srv as well, yet srv counts one request, that of the allowed last case.
  EXPECT_TRUE(own.Requests().empty());
  std::vector<SeenRequest> seen = srv.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header.Get("User-Agent"), "Quillmere/1.2.3");
}

TEST(ClientsTest, RedirectsAreFollowedFourTimesAndOnlyToPlainWebAddresses) {
  // /hop/N redirects to /hop/N-1 and /hop/0 answers; /to?u= redirects anywhere.
  TestServer srv([](const SeenRequest& r) {
    // "/hop/4" costs four redirects and five requests (4, 3, 2, 1, 0) and arrives; "/hop/5" needs
    // a fifth redirect and is refused.
    if (r.target.starts_with("/hop/")) {
      int n = std::stoi(r.target.substr(5));
      if (n == 0) return Reply{.body = "arrived"};
      return Reply{.status = 302, .headers = {{"Location", "/hop/" + std::to_string(n - 1)}}};
    }
    if (r.target == "/ftp") return Reply{.status = 301, .headers = {{"Location", "ftp://files.example.org/l.m3u"}}};
    // The scheme is plain http here, so it is the user and password in the address that get the
    // redirect refused.
    if (r.target == "/user") return Reply{.status = 307, .headers = {{"Location", "http://u:p@tv.example.test/"}}};
    return Reply{.status = 404};
  });
  // Local access is needed because the test server is on loopback: a public client would be
  // refused on the address, and with a different message, before it met a redirect.
  HTTPClient local = Pinned(true, false, {});
  struct Case {
    std::string path;
    std::string error;  // empty: the answer arrives
  };
  const Case cases[] = {
      {"/hop/4", ""},
      {"/hop/5", std::string(kRedirectRefused)},
      {"/ftp", std::string(kRedirectRefused)},
      {"/user", std::string(kRedirectRefused)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<outbound::Response> r = local.Get(Context(), srv.URL(c.path));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->body, "arrived");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }

  // The recording client hands the redirect back, unfollowed.
  HTTPClient recording = Pinned(true, true, {});
  Result<outbound::StreamResponse> r = recording.Do(Context(), outbound::Request{.url = srv.URL("/hop/1")});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header.Get("Location"), "/hop/0");
  // The answer comes as a stream with its body still open, so the caller has to close it even when
  // the status and headers were all it wanted.
  r->body->Close();

  // The limits as built: 20 s for the headers; 120 s for a whole fetch, none for a recording.
  outbound::Options fetch = ClientOptions(false, false, ""), rec = ClientOptions(true, true, "");
  EXPECT_EQ(fetch.header_timeout, seconds(20));
  EXPECT_EQ(fetch.timeout, seconds(120));
  EXPECT_FALSE(fetch.stream);
  EXPECT_TRUE(rec.stream && rec.no_redirects && rec.local_network);
  // An empty version gives "dev" in place of a number.
  EXPECT_EQ(fetch.user_agent, "Quillmere/dev");
}

TEST(ClientsTest, PublicAddresses) {
  struct Case {
    // Raw address bytes in network order, 4 for IPv4 and 16 for IPv6. Lengths such as 5 or 0 form
    // no address and must come out as not public, so that a malformed address is refused.
    std::vector<uint8_t> ip;
    bool is_public;
  };
  const Case cases[] = {
      {{8, 8, 8, 8}, true},
      {{192, 168, 1, 1}, false},
      {{127, 0, 0, 1}, false},
      {{100, 64, 0, 1}, false},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 1}, false},  // IPv4-mapped private
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 8, 8, 4, 4}, true},
      {{0x20, 0x01, 0x48, 0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x88, 0x88}, true},
      {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, false},
      {{1, 2, 3, 4, 5}, false},
      {{}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(PublicOnly(c.ip), c.is_public) << c.ip.size();
}

TEST(ClientsTest, StreamInputsFollowTheLocalNetworkRule) {
  // Two of the server's own ports: 8080 is written out in a case's address, while 554 is the port
  // an rtsp address implies when it names none.
  outbound::AddOwnPort("tcp", "127.0.0.1:8080");
  outbound::AddOwnPort("tcp", "127.0.0.1:554");
  const std::map<std::string, std::vector<std::string>> names = {
      {"public.example.org", {"203.0.114.7"}},
      {"nas.home", {"192.168.1.10"}},
      {"both.example.org", {"93.184.216.34", "10.0.0.9"}},
      {"router.local", {"169.254.1.1"}},
      {"server.home", {"127.0.0.1"}},
      {"empty.example.org", {}},
  };
  int lookups = 0;
  Resolver resolve = [&](const Context&, const std::string& host) -> Result<std::vector<net::Addr>> {
    ++lookups;
    auto it = names.find(host);
    // An unknown name is an error, whereas a host with an empty list is a success without
    // addresses. A closed list must refuse both.
    if (it == names.end()) return Fail(Error::New("no such host"));
    std::vector<net::Addr> out;
    for (const std::string& a : it->second) out.push_back(net::Addr::Parse(a).value());
    return out;
  };
  Source closed{.kind = "m3u", .url = "https://iptv.example.org/l.m3u"};
  Source open = closed;
  open.allow_local = true;
  // Local access opens less for a module than for a list: link-local addresses and the server's
  // own ports stay refused, so its hosts still have to be resolved.
  Source module{.kind = "m3u", .url = "module:tv.demo", .allow_local = true};
  Source closed_module = module;
  closed_module.allow_local = false;
  struct Case {
    const char* name;
    const Source* src;
    std::string url;
    bool allowed;
  };
  const Case cases[] = {
      {"closed list, public host", &closed, "http://public.example.org/1.ts", true},
      {"closed list, private host", &closed, "http://nas.home/1.ts", false},
      {"closed list, one public one private", &closed, "http://both.example.org/1.ts", false},
      {"closed list, unknown host", &closed, "http://nowhere.example/1.ts", false},
      {"closed list, host without address", &closed, "http://empty.example.org/1.ts", false},
      {"closed list, not an address", &closed, "::not a url", false},
      {"open list, private host", &open, "http://nas.home/1.ts", true},
      {"module, private host", &module, "http://nas.home/1.ts", true},
      {"module, link-local", &module, "http://router.local/1.ts", false},
      {"module, the server's port 8080", &module, "http://server.home:8080/1.ts", false},
      {"module, another port of the server", &module, "http://server.home:8081/1.ts", true},
      {"module, rtsp without a port is 554", &module, "rtsp://server.home/live", false},
      {"module, http without a port is 80", &module, "http://server.home/live", true},
      {"module without local access, private", &closed_module, "http://nas.home/1.ts", false},
  };
  for (const Case& c : cases) {
    Status s = StreamAllowed(Context(), c.url, *c.src, resolve);
    EXPECT_EQ(bool(s), c.allowed) << c.name;
    if (!s) {
      EXPECT_EQ(s.error().Message(), kLocalRefused) << c.name;
    }
  }
  // A list open to the local network is not even resolved.
  lookups = 0;
  // The host is absent from the table, so a lookup would have failed; the answer can be yes
  // because the resolver was not called.
  EXPECT_TRUE(StreamAllowed(Context(), "http://nowhere.example/1.ts", open, resolve));
  EXPECT_EQ(lookups, 0);
}

}  // namespace
}  // namespace quillmere::livetv
