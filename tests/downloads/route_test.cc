// Route choice: the server's rule, a route policy module obeyed or overruled, hosters from
// the debrid service's list (cached, retried, never kept from a replaced provider) and the
// cleaning of magnets and their trackers.
#include <gtest/gtest.h>

#include <sstream>

#include "base/netaddr.h"
#include "debrid/debrid.h"
#include "downloads/downloads.h"

namespace quillmere::downloads {
namespace {

using nlohmann::json;

// Checks how a download gets its route, from the plain rule up to the service around it.
// DefaultRoute is called as a pure function; Service::Route then runs with a policy callback set
// over that rule, and HosterOf with a provider whose answers the test scripts. The service tests
// share the fixture's clock and log: a test moves now_ to age a kept list, and reads log_ to see
// why the server decided by itself. The magnet tests need no service, just a resolver with a fixed
// table, so nothing touches the network.
TEST(RouteTest, DefaultRoute) {
  struct Case {
    RouteQuestion q;
    std::string route, name;
  };
  // The pluses in dn decode to spaces and the outer ones are trimmed, so "+Le+Film+" must come out
  // as "Le Film".
  const std::string magnet = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=+Le+Film+";
  // A debrid account is not enough by itself: a magnet also needs route_torrents and a link needs
  // route_hosters, plus a host that is a hoster. That is known either from the hoster flag
  // (x.test) or from the host itself (1fichier.com with the flag unset). The client flag matters
  // for magnets; the last link has it set and still goes direct. The name of a link is the decoded
  // end of its path, so "/?x" gives an empty name.
  for (const Case& c : std::vector<Case>{
           {{.kind = "magnet", .source = magnet, .debrid = true, .route_torrents = true}, "debrid", "Le Film"},
           {{.kind = "magnet", .source = magnet, .debrid = true, .client = true}, "client", "Le Film"},
           {{.kind = "magnet", .source = magnet}, "direct", "Le Film"},
           {{.kind = "url", .source = "https://x.test/a%20b.mkv", .debrid = true, .route_hosters = true, .hoster = true},
            "debrid", "a b.mkv"},
           {{.kind = "url", .source = "https://1fichier.com/?x", .debrid = true, .route_hosters = true}, "debrid", ""},
           {{.kind = "url", .source = "https://1fichier.com/f.mkv", .debrid = true}, "direct", "f.mkv"},
           {{.kind = "url", .source = "https://x.test/f.mkv", .debrid = true, .route_hosters = true, .client = true},
            "direct", "f.mkv"},
       }) {
    EXPECT_EQ(DefaultRoute(c.q), std::make_pair(c.route, c.name)) << c.q.source << " " << c.route;
  }
}

// A debrid provider whose hoster list the test sets, counting its calls.
class Lister final : public debrid::Provider, public debrid::HosterLister {
 public:
  // Mutable because Hosters is a const override and still has to count.
  mutable int calls = 0;
  // Must be set before the first listing: calling an empty std::function throws.
  std::function<Result<std::vector<debrid::Hoster>>()> answer;
  Result<std::pair<std::string, debrid::Account>> Connect(const Context&, std::string_view,
                                                          std::string_view) const override {
    return Fail(Error::New("no"));
  }
  Result<std::string> Unlock(const Context&, std::string_view, std::string_view) const override {
    return Fail(Error::New("no"));
  }
  Result<std::pair<std::string, debrid::Torrent>> SubmitMagnet(const Context&, std::string_view,
                                                                std::string_view) const override {
    return Fail(Error::New("no"));
  }
  Result<debrid::Torrent> Torrent(const Context&, std::string_view, std::string_view) const override {
    return Fail(Error::New("no"));
  }
  Result<std::vector<debrid::Hoster>> Hosters(const Context&) const override {
    // Counted before the answer is made, so a listing that fails, or that replaces the provider on
    // its way, counts too.
    ++calls;
    return answer();
  }
};

class RouteServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock lambda reads now_ at each call, so a test moves the service's time by assigning
    // the member. The policy limit is 50 ms to keep the case of a silent module short.
    svc_ = Service::New({.logger = logging::NewWith(logging::StreamSink(log_), "json", nullptr, nullptr),
                         .now = [this] { return now_; },
                         .policy_limit = milliseconds(50)});
  }
  // Declared before svc_, so it is destroyed after it and the logger's stream outlives the
  // service.
  std::ostringstream log_;
  Time now_ = FromUnixMilli(1'700'000'000'000);
  std::shared_ptr<Service> svc_;
};

TEST_F(RouteServiceTest, APolicyModuleIsObeyedWithinItsLimit) {
  RouteQuestion q{.kind = "url", .source = "https://x.test/f.mkv"};
  // The address of this variable is what names the owner; its value is never read.
  int owner = 0;
  json answer;
  json asked;
  // The lambda holds references to answer and asked, so the loop below changes the module's reply
  // without setting the policy again.
  svc_->SetPolicy(&owner, [&](const Context& ctx, std::string_view method, const json& params, json& result) -> Status {
    EXPECT_EQ(method, "downloads.route");
    asked = params;
    // A null answer plays a module that hangs. The wait is on the context the service passed in,
    // so the 50 ms limit ends it long before the 10 seconds are up.
    if (answer.is_null()) {
      ctx.WaitFor(seconds(10));
      return Fail(ctx.Err());
    }
    result = answer;
    return Ok();
  });
  struct Case {
    json answer;
    std::string route, name;
  };
  // Route and name are judged apart. A name with a path in it, "../a/b", is dropped for the
  // server's "f.mkv" while the route "debrid" is still obeyed; a known route without a name leaves
  // the name empty. An unknown route discards the whole answer, its name "x" included.
  for (const Case& c : std::vector<Case>{
           {{{"route", "debrid"}, {"name", "Mon film"}}, "debrid", "Mon film"},
           {{{"route", "debrid"}, {"name", "../a/b"}}, "debrid", "f.mkv"},
           {{{"route", "client"}}, "client", ""},
           {{{"route", "torrent"}, {"name", "x"}}, "direct", "f.mkv"},
           {nullptr, "direct", "f.mkv"},  // silent past the limit
       }) {
    answer = c.answer;
    EXPECT_EQ(svc_->Route(Context(), q), std::make_pair(c.route, c.name)) << c.answer;
  }
  // The last question asked was the silent one, recorded before the wait. Flags that are off are
  // sent as false, not left out.
  EXPECT_EQ(asked, (json{{"kind", "url"}, {"source", "https://x.test/f.mkv"}, {"debrid", false},
                         {"route_torrents", false}, {"route_hosters", false}, {"client", false}, {"hoster", false}}));
  EXPECT_NE(log_.str().find("downloads: the policy module gave no known route; the server decides"), std::string::npos);
  EXPECT_NE(log_.str().find("downloads: the policy module did not answer; the server decides"), std::string::npos);
  int other = 0;
  svc_->ClearPolicy(&other);  // not the owner: stays
  // The loop left answer null, which would make the module silent, so it needs a known route again
  // to show whether the policy is still in place.
  answer = {{"route", "client"}};
  EXPECT_EQ(svc_->Route(Context(), q).first, "client");
  svc_->ClearPolicy(&owner);
  EXPECT_EQ(svc_->Route(Context(), q).first, "direct");
}

TEST_F(RouteServiceTest, HostersFromTheDebridList) {
  auto lister = std::make_shared<Lister>();
  bool fail = true;
  lister->answer = [&]() -> Result<std::vector<debrid::Hoster>> {
    if (fail) return Fail(Error::New("down"));
    return std::vector<debrid::Hoster>{{"H", {"c.d", "WWW.Other.Test."}}};
  };
  int owner = 0;
  svc_->AttachDebrid(&owner, lister, true);
  // The built-in list needs no listing; a failed listing leaves only it, for 10 minutes.
  EXPECT_TRUE(svc_->HosterOf(Context(), "https://rapidgator.net/f"));
  // Two questions have been put by now and one listing made, which failed, so a host known just
  // from the list is not recognised.
  EXPECT_FALSE(svc_->HosterOf(Context(), "https://a.b.c.d/f"));
  EXPECT_EQ(lister->calls, 1);
  now_ += minutes(9);
  EXPECT_FALSE(svc_->HosterOf(Context(), "https://a.b.c.d/f"));
  EXPECT_EQ(lister->calls, 1);
  fail = false;
  // 9 + 2 = 11 minutes after the failure, past the 10 minutes, so the next question lists again.
  now_ += minutes(2);
  // "a.b.c.d" matches the listed "c.d" as a subdomain. Below, "c.d.e" does not, since the domain
  // must end the host, nor does "d", which is just a part of it.
  EXPECT_TRUE(svc_->HosterOf(Context(), "https://a.b.c.d/f"));
  EXPECT_EQ(lister->calls, 2);
  EXPECT_FALSE(svc_->HosterOf(Context(), "https://c.d.e/f"));
  EXPECT_TRUE(svc_->HosterOf(Context(), "https://other.test/f"));
  EXPECT_FALSE(svc_->HosterOf(Context(), "https://d/f"));
  EXPECT_EQ(lister->calls, 2);  // kept a day

  // A listing answered by a provider replaced meanwhile is not kept.
  auto slow = std::make_shared<Lister>();
  auto replacement = std::make_shared<Lister>();
  replacement->answer = [] { return Result<std::vector<debrid::Hoster>>(std::vector<debrid::Hoster>{}); };
  // Attaches the replacement from inside its own listing, so by the time the list with "late.test"
  // is returned, its provider is no longer the attached one.
  slow->answer = [&]() -> Result<std::vector<debrid::Hoster>> {
    svc_->AttachDebrid(&owner, replacement, true);
    return std::vector<debrid::Hoster>{{"H", {"late.test"}}};
  };
  svc_->AttachDebrid(&owner, slow, true);
  EXPECT_FALSE(svc_->HosterOf(Context(), "https://late.test/f"));
  EXPECT_FALSE(svc_->HosterOf(Context(), "https://late.test/f"));
  // Two questions, one listing: the replacement's empty list is a valid answer and is kept like a
  // full one.
  EXPECT_EQ(replacement->calls, 1);
}

// A resolver of fixed answers.
Resolver Fixed(std::map<std::string, std::string> names) {
  // The table is captured by copy because the resolver lives on after Fixed has returned.
  return [names](const Context&, const std::string& host) -> Result<std::vector<net::Addr>> {
    auto it = names.find(host);
    if (it == names.end()) return Fail(Error::New("no such host"));
    return std::vector<net::Addr>{net::Addr::Parse(it->second).value()};
  };
}

TEST(MagnetTest, PublicTracker) {
  Resolver r = Fixed({{"tracker.example.org", "93.184.216.34"}, {"inside.example.org", "10.1.2.3"}});
  struct Case {
    std::string tracker;
    bool want;
  };
  for (const Case& c : std::vector<Case>{
           {"udp://tracker.example.org:1337/announce", true},
           {"HTTPS://tracker.example.org./announce", true},
           {"udp://93.184.216.34:80", true},
           {"udp://192.168.1.1:80", false},
           {"udp://[::1]:80", false},
           {"http://localhost/announce", false},
           {"http://a.localhost/announce", false},
           {"http://tracker/announce", false},
           {"wss://tracker.example.org/announce", false},
           {"http://u:p@tracker.example.org/announce", false},
           {"udp://inside.example.org:80", false},
           {"udp://unknown.example.org:80", false},
           {"not a tracker", false},
       }) {
    EXPECT_EQ(PublicTracker(Context(), c.tracker, r), c.want) << c.tracker;
  }
}

TEST(MagnetTest, CleanMagnet) {
  Resolver r = Fixed({{"t.example.org", "93.184.216.34"}});
  const std::string v1 = "0123456789ABCDEF0123456789ABCDEF01234567";
  std::string many;
  for (int i = 0; i < 35; ++i) many += "&tr=udp%3A%2F%2F93.184.216." + std::to_string(i + 1) + "%3A80";
  struct Case {
    std::string name, in, want;
  };
  // The output is rebuilt from the hash, the name and the public trackers; xl and ws are gone from
  // the first case. The hash keeps its capitals, and the name is encoded anew, so "%20" becomes
  // "+". In the last case "%26tr%3D" decodes to "&tr=" inside the xt value, which then is no valid
  // hash, and the second xt is taken.
  for (const Case& c : std::vector<Case>{
           {"v2 then v1 in capitals", "magnet:?xt=urn:btmh:1220abcd&xt=urn:btih:" + v1 + "&xl=10&ws=http://x",
            "magnet:?xt=urn:btih:" + v1},
           {"name spaces and private trackers",
            "magnet:?xt=urn:btih:" + v1 +
                "&dn=Le%20Film%202020&tr=udp%3A%2F%2F192.168.1.1%3A80&tr=http%3A%2F%2Flocalhost%2Fa"
                "&tr=wss%3A%2F%2Ft.example.org&tr=http%3A%2F%2Fu%3Ap%40t.example.org%2Fa&tr=udp%3A%2F%2Ft.example.org%3A6969",
            "magnet:?xt=urn:btih:" + v1 + "&dn=Le+Film+2020&tr=udp%3A%2F%2Ft.example.org%3A6969"},
           {"a base32 hash", "magnet:?xt=urn:btih:ABCDEFGHIJKLMNOPQRSTUVWXYZ234567",
            "magnet:?xt=urn:btih:ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"},
           // A tracker smuggled inside the hash does not count as a hash.
           {"smuggled parameters", "magnet:?xt=urn:btih:" + v1 + "%26tr%3Dudp%3A%2F%2F192.168.1.1%3A80&xt=urn:btih:" + v1,
            "magnet:?xt=urn:btih:" + v1},
       }) {
    EXPECT_EQ(CleanMagnet(Context(), c.in, r).value(), c.want) << c.name;
  }
  std::string kept = CleanMagnet(Context(), "magnet:?xt=urn:btih:" + v1 + many, r).value();
  // The hash follows "?", so each "&" stands for one tracker: 30 of the 35 are kept. The two
  // checks below show that they are the first ones, .30 being in and .31 out.
  EXPECT_EQ(std::count(kept.begin(), kept.end(), '&'), 30);
  EXPECT_NE(kept.find("93.184.216.30%3A80"), std::string::npos);
  EXPECT_EQ(kept.find("93.184.216.31%3A80"), std::string::npos);
  // Three ways to have no usable hash: the smuggled one with no second xt to fall back on, a v2
  // hash alone, and a name alone. All give the same message.
  for (const std::string& bad : {std::string("magnet:?xt=urn:btih:") + v1 + "%26tr%3Dudp%3A%2F%2Fx",
                                 std::string("magnet:?xt=urn:btmh:1220ab"), std::string("magnet:?dn=x")}) {
    Result<std::string> r2 = CleanMagnet(Context(), bad, r);
    ASSERT_FALSE(r2) << bad;
    EXPECT_EQ(r2.error().Message(), "source.uri: a magnet link (urn:btih) is expected");
  }
}

}  // namespace
}  // namespace quillmere::downloads
