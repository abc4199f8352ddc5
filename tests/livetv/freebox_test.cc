// The Freebox client against a box on loopback: discovery and its prefixes, the envelope,
// redirects, sessions opened and renewed, logout, downloads, and the box's TV offer (its
// bouquet merged with its channel table, its playlist, logos); and the box's own address
// found through the routing table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "base/format.h"
#include "base/strings.h"
#include "livetv/fakebox.h"
#include "livetv/freebox/freebox.h"
#include "testing/shell.h"
#include "testing/test_server.h"

namespace quillmere::livetv::freebox {
namespace {

using ::testing::HasSubstr;

Context Ctx() { return Context(); }

// A box whose every answer is scripted by path.
class ScriptedBox {
 public:
  using Handler = std::function<testing::Reply(const testing::SeenRequest&)>;
  ScriptedBox() : server_([this](const testing::SeenRequest& r) { return Answer(r); }, "127.0.0.2") {}
  // Setting a path again replaces its handler, which is how tests change the box's answer between
  // two calls of one client.
  void On(const std::string& path, Handler h) {
    std::lock_guard lock(mu_);
    handlers_[path] = std::move(h);
  }
  void JSON(const std::string& path, std::string body, int status = 200) {
    On(path, [body, status](const testing::SeenRequest&) { return testing::Reply{.status = status, .body = body}; });
  }
  std::string Host() const { return "127.0.0.2:" + std::to_string(server_.port()); }
  std::vector<testing::SeenRequest> Requests() { return server_.Requests(); }
  std::shared_ptr<Client> NewClient() {
    return Client::New(ClientOptions{.host = Host(), .app_id = std::string(kAppID)}).value();
  }

 private:
  // The target is compared whole, so a query string would have to be part of the path given to On.
  // Paths without a handler get 404 with an empty JSON object.
  testing::Reply Answer(const testing::SeenRequest& r) {
    Handler h;
    {
      // The handler is copied out under the lock and run after it is released, so a handler may
      // itself call On and does not hold up answers to other requests.
      std::lock_guard lock(mu_);
      auto it = handlers_.find(r.target);
      if (it == handlers_.end()) return testing::Reply{.status = 404, .body = "{}"};
      h = it->second;
    }
    return h(r);
  }
  std::mutex mu_;
  std::map<std::string, Handler> handlers_;
  // Last member, hence the first destroyed: its handler uses mu_ and handlers_, which must still
  // exist while the server stops.
  testing::TestServer server_;
};

TEST(FreeboxClient, NewChecksSchemeHostAndAppID) {
  struct Case {
    // The ftp case also has a public host, yet the error names the scheme: the scheme is checked
    // first. An address without a host is accepted and stands for the box's well-known name, as
    // the check after the loop shows.
    ClientOptions o;
    std::string error;  // empty: made
  } cases[] = {
      {{.host = "192.168.1.254:80", .app_id = "a"}, ""},
      {{.host = "MaFreebox.Freebox.FR", .app_id = "a"}, ""},
      {{.host = "[fe80::1]", .app_id = "a"}, ""},
      {{.host = "127.0.0.2:8080", .scheme = "https", .app_id = "a"}, ""},
      {{.app_id = "a"}, ""},
      {{.host = "8.8.8.8", .app_id = "a"}, "freebox: host must be mafreebox.freebox.fr or a private address"},
      {{.host = "box.example.org", .app_id = "a"}, "freebox: host must be mafreebox.freebox.fr or a private address"},
      {{.host = "8.8.8.8", .scheme = "ftp", .app_id = "a"}, "freebox: scheme \"ftp\" not supported"},
      {{.host = "192.168.1.254"}, "freebox: app id required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.o.host + " " + c.o.scheme);
    Result<std::shared_ptr<Client>> made = Client::New(c.o);
    if (c.error.empty()) {
      ASSERT_TRUE(made) << made.error().Message();
    } else {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().Message(), c.error);
    }
  }
  EXPECT_EQ(Client::New({.app_id = "a"}).value()->Host(), "mafreebox.freebox.fr");
  // HostName drops the port. Stream addresses are matched against the bare host name, so a port
  // left in would make the box's own streams look foreign.
  EXPECT_EQ(Client::New({.host = "192.168.1.254:80", .app_id = "a"}).value()->HostName(), "192.168.1.254");
}

TEST(FreeboxClient, AllowedHosts) {
  for (const char* ok : {"mafreebox.freebox.fr", "MAFREEBOX.freebox.fr", "10.0.0.1", "172.16.3.4", "192.168.1.254",
                         "127.0.0.1", "::1", "[::1]", "fd00::1", "169.254.1.1", "fe80::1"})
    EXPECT_TRUE(AllowedHost(ok)) << ok;
  for (const char* refused : {"8.8.8.8", "172.32.0.1", "2001:db8::1", "freebox.fr", "", "localhost", "192.168.1.254:80"})
    EXPECT_FALSE(AllowedHost(refused)) << refused;
}

TEST(FreeboxClient, PrefixesAndModels) {
  struct Case {
    // Just the major number goes into the prefix, so "12.1" gives v12 and "8.2" gives v8. An empty
    // base stands for /api/, and a missing final slash is added. Versions 0 and 100 are unexpected
    // rather than too old, unlike 3. A base that is relative, or holds "..", "?" or "#", is
    // refused because it would change where later calls go.
    std::string base, version, prefix, error;
  } cases[] = {
      {"", "8.0", "/api/v8/", ""},
      {"/api", "8.2", "/api/v8/", ""},
      {"/api/", "4", "/api/v4/", ""},
      {"/box/api/", "12.1", "/box/api/v12/", ""},
      {"/api/", "3.0", "", "freebox: API v3 too old (v4 or later required)"},
      {"/api/", "0.5", "", "freebox: unexpected api_version \"0.5\""},
      {"/api/", "100.1", "", "freebox: unexpected api_version \"100.1\""},
      {"/api/", "huit", "", "freebox: unexpected api_version \"huit\""},
      {"/api/", "", "", "freebox: unexpected api_version \"\""},
      {"api/", "8.0", "", "freebox: unexpected api_base_url"},
      {"/api/../x/", "8.0", "", "freebox: unexpected api_base_url"},
      {"/api/?x", "8.0", "", "freebox: unexpected api_base_url"},
      {"/api/#x", "8.0", "", "freebox: unexpected api_base_url"},
  };
  for (const Case& c : cases) {
    Result<std::string> p = APIPrefix(Info{.api_version = c.version, .api_base_url = c.base});
    if (c.error.empty()) {
      EXPECT_EQ(p.value(), c.prefix) << c.base << " " << c.version;
    } else {
      ASSERT_FALSE(p) << c.base << " " << c.version;
      EXPECT_EQ(p.error().Message(), c.error);
    }
  }
  // The number comes from the device type: "FreeboxServer7,1" gives 7. "FreeboxServer,1" has no
  // number, so the device's own name is taken, and with neither the plain "Freebox" remains.
  EXPECT_EQ((Info{.device_type = "FreeboxServer7,1"}.Model()), "Freebox Server 7");
  EXPECT_EQ((Info{.device_name = "Freebox Pop", .device_type = "FreeboxServer,1"}.Model()), "Freebox Pop");
  EXPECT_EQ((Info{.device_type = "Other"}.Model()), "Freebox");
}

TEST(FreeboxClient, PasswordIsTheHMACOfTheChallenge) {
  const std::string token = "dyNYgfK0Ya6FWGqq83sBHa7TwzWo+pg4fDFUJHShcjVYzTfaRrZzm93p7OTAfH/0";
  const std::string challenge = "VzhbtpR4r8CLaJle2QgJBEkyd8JPb0zL";
  // The openssl tool gives an independent expected value. printf %s adds no newline, which would
  // change the digest, and sed keeps what follows "= ". The token is used as text, not decoded
  // from Base64 first. Neither string holds a single quote, on which the quoting of the command
  // relies.
  const std::string openssl =
      testing::Shell("printf %s '" + challenge + "' | openssl dgst -sha1 -hmac '" + token + "' | sed 's/.*= //'");
  EXPECT_EQ(Password(token, challenge), std::string(strings::TrimSpace(openssl)));
  // SHA-1 gives 20 bytes, written as 40 hexadecimal digits.
  EXPECT_EQ(Password(token, challenge).size(), 40u);
}

TEST(FreeboxClient, DiscoveryLearnsThePrefixAndVersionedCallsUseIt) {
  ScriptedBox box;
  // The two tables differ so that the answer tells which prefix was used: France 2 under v4,
  // nothing under v8.
  box.JSON("/api/v4/tv/channels/", R"({"success":true,"result":{"uuid-webtv-201":{"name":"France 2"}}})");
  box.JSON("/api/v8/tv/channels/", R"({"success":true,"result":{}})");
  auto client = box.NewClient();
  // Before discovery, versioned calls go under /api/v4/.
  EXPECT_EQ(client->TVChannels(Ctx()).value().at("uuid-webtv-201").name, "France 2");
  box.JSON("/api_version", R"({"api_version":"8.2","api_base_url":"/api/","device_type":"FreeboxServer7,1",
                               "uid":"u1","unknown":[1,2]})");
  Info info = client->Discover(Ctx()).value();
  EXPECT_EQ(info.uid, "u1");
  EXPECT_EQ(client->Prefix(), "/api/v8/");
  EXPECT_TRUE(client->TVChannels(Ctx()).value().empty());

  struct Case {
    // The status is looked at before the body, so "nope" with a 500 is reported as an HTTP error
    // and not as bad JSON. The last body is valid JSON and still fails, because its version is too
    // old.
    std::string body;
    int status;
    std::string error;
  } failures[] = {
      {"nope", 500, "freebox: api_version: HTTP 500"},
      {"not json", 200, "freebox: api_version: not one JSON value"},
      {R"({"api_version":"3.1"})", 200, "freebox: API v3 too old (v4 or later required)"},
  };
  for (const Case& c : failures) {
    // The client has already learnt /api/v8/ at this point. These failures must leave that prefix
    // alone, or a box that hiccups once would send later calls back to v4.
    box.JSON("/api_version", c.body, c.status);
    Result<Info> got = client->Discover(Ctx());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.error);
  }
  EXPECT_EQ(client->Prefix(), "/api/v8/");  // a failed discovery keeps what was learnt
  for (const testing::SeenRequest& r : box.Requests()) EXPECT_EQ(r.header.Get("Accept"), "application/json");
}

TEST(FreeboxClient, EnvelopesRedirectsAndUnreachableBoxes) {
  ScriptedBox box;
  auto client = box.NewClient();
  struct Case {
    // The box's own error_code names the error when there is one; without it the code is made from
    // the status, 403 giving http_403. A body that does not parse is reported with its status,
    // even when that is 200.
    std::string what, body;
    int status;
    std::string error;
  } cases[] = {
      {"http_403 without a code", R"({"success":false,"msg":"non"})", 403, "freebox: http_403: non"},
      {"the box's code", R"({"success":false,"error_code":"insufficient_rights","msg":"droits"})", 403,
       "freebox: insufficient_rights: droits"},
      {"no JSON", "<html>", 502, "freebox: HTTP 502: undecodable response"},
      {"empty", "", 200, "freebox: HTTP 200: undecodable response"},
      {"truncated", R"({"success":tr)", 200, "freebox: HTTP 200: undecodable response"},
      {"a result of another shape", R"({"success":true,"result":[1]})", 200,
       "freebox: unexpected result: the channel table is not an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    box.JSON("/api/v4/tv/channels/", c.body, c.status);
    Result<std::map<std::string, TVChannel>> got = client->TVChannels(Ctx());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.error);
  }
  box.JSON("/api/v4/tv/channels/", R"({"success":false,"error_code":"ratelimited"})", 429);
  // The list holds the codes to look for and one match is enough: "x" does not match,
  // "ratelimited" does.
  EXPECT_TRUE(IsAPIError(client->TVChannels(Ctx()).error(), {"x", "ratelimited"}));
  // A null result succeeds with nothing.
  box.JSON("/api/v4/tv/channels/", R"({"success":true,"result":null})");
  EXPECT_TRUE(client->TVChannels(Ctx()).value().empty());
  // This answer has no result at all, where the one before had a null; both count as an empty
  // success.
  box.JSON("/api/v4/tv/bouquets/freeboxtv/channels/", R"({"success":true})");
  EXPECT_TRUE(client->Bouquet(Ctx()).value().empty());

  // A redirect is never followed.
  box.On("/api_version", [](const testing::SeenRequest&) {
    return testing::Reply{.status = 302, .headers = {{"Location", "http://8.8.8.8/"}}, .body = "moved"};
  });
  Result<Info> moved = client->Discover(Ctx());
  ASSERT_FALSE(moved);
  EXPECT_TRUE(Is(moved.error(), kErrUnexpectedRedirect));

  // A box that does not answer is unreachable; a caller that went away gets its own error.
  auto dead = Client::New({.host = "127.0.0.2:" + std::to_string(testing::FreePort()), .app_id = "a"}).value();
  Result<Info> gone = dead->Discover(Ctx());
  ASSERT_FALSE(gone);
  ASSERT_NE(As<UnreachableError>(gone.error()), nullptr);
  EXPECT_THAT(gone.error().Message(), ::testing::StartsWith("freebox: unreachable: "));
  // The text of the transport underneath must not leak its own prefix into the message.
  EXPECT_THAT(gone.error().Message(), ::testing::Not(HasSubstr("outbound:")));
  // The context is cancelled before the call. The caller must get its cancellation back and not an
  // unreachable box, or giving up would be taken for a fault of the box.
  auto [ended, cancel] = WithCancel(Ctx());
  cancel();
  EXPECT_TRUE(Is(dead->Discover(ended).error(), kCanceled));
  // The client's own 200 ms limit runs out long before the 2 s answer. Unlike a cancellation by
  // the caller, this does count as an unreachable box.
  auto slow = Client::New({.host = box.Host(), .app_id = "a", .timeout = milliseconds(200)}).value();
  box.On("/api_version", [](const testing::SeenRequest&) { return testing::Reply{.body = "{}", .delay = seconds(2)}; });
  EXPECT_NE(As<UnreachableError>(slow->Discover(Ctx()).error()), nullptr);
}

TEST(FreeboxClient, PairingSessionsAndLogout) {
  FakeBox box;
  auto client = Client::New({.host = box.Host(), .app_id = std::string(kAppID)}).value();
  ASSERT_TRUE(client->Discover(Ctx()));

  // Without a token nothing is sent.
  const size_t before = box.server().Requests().size();
  // The count of requests was taken after Discover, so it covers these three calls alone. Opening
  // a session and listing recordings fail without a token, while logging out without a session is
  // a success.
  EXPECT_TRUE(Is(client->OpenSession(Ctx()).error(), kErrNotPaired));
  EXPECT_TRUE(Is(client->FinishedRecordings(Ctx()).error(), kErrNotPaired));
  EXPECT_TRUE(client->Logout(Ctx()));
  EXPECT_EQ(box.server().Requests().size(), before);

  auto [token, track] =
      client->RequestAuthorization(Ctx(), AppInfo{.app_name = "Quillmere", .app_version = "1.2", .device_name = "Salon"})
          .value();
  EXPECT_EQ(track, 42);
  // The whole body is compared, so an added or missing field fails the test. The app_id comes from
  // the client's options, the other three from AppInfo.
  EXPECT_EQ(box.Authorized(), (nlohmann::json{{"app_id", "org.quillmere.server"},
                                              {"app_name", "Quillmere"},
                                              {"app_version", "1.2"},
                                              {"device_name", "Salon"}}));
  // The fake box hands out one status a poll and keeps repeating the last: "pending", then
  // "granted".
  EXPECT_EQ(client->AuthorizationStatus(Ctx(), 42).value(), "pending");
  EXPECT_EQ(client->AuthorizationStatus(Ctx(), 42).value(), "granted");
  box.Edit([](FakeBox::Script& s) { s.statuses = {"maybe"}; });
  // A status outside the known ones is an error and is not passed on as text, so callers do not
  // have to deal with unknown words.
  EXPECT_EQ(client->AuthorizationStatus(Ctx(), 42).error().Message(),
            "freebox: unexpected authorization status \"maybe\"");
  box.Edit([](FakeBox::Script& s) { s.authorize_error = "new_apps_denied"; });
  EXPECT_TRUE(IsAPIError(client->RequestAuthorization(Ctx(), {}).error(), {"new_apps_denied"}));

  // A wrong token is refused by the box: the password is the HMAC of the challenge.
  client->SetAppToken("another token");
  // The fake box counts a session after the password and the app id match, so this refused attempt
  // leaves its counter at 0 and the next one makes it 1.
  EXPECT_TRUE(IsAPIError(client->OpenSession(Ctx()).error(), {"invalid_token"}));
  client->SetAppToken(token);
  EXPECT_TRUE(client->Paired());
  Permissions perms = client->OpenSession(Ctx()).value();
  EXPECT_TRUE(perms["pvr"]);
  EXPECT_EQ(box.Sessions(), 1);
  // The session is used until the box forgets it: then one new session, once per call.
  EXPECT_TRUE(client->FinishedRecordings(Ctx()));
  EXPECT_EQ(box.Sessions(), 1);
  // The box drops its session on the next recordings call and answers auth_required. The client
  // opens session 2 and repeats the call, so the caller sees a success.
  box.Edit([](FakeBox::Script& s) { s.expire_sessions = 1; });
  EXPECT_TRUE(client->FinishedRecordings(Ctx()));
  EXPECT_EQ(box.Sessions(), 2);
  // Now the repeated call is refused as well. The client renews once, giving session 3, and then
  // returns the error; a loop here would keep opening sessions on a box that goes on refusing.
  box.Edit([](FakeBox::Script& s) { s.expire_sessions = 2; });
  EXPECT_TRUE(IsAPIError(client->FinishedRecordings(Ctx()).error(), {"auth_required"}));
  EXPECT_EQ(box.Sessions(), 3);

  // The same token keeps the session; logging out forgets it even when the box refuses.
  client->SetAppToken(token);
  EXPECT_TRUE(client->Logout(Ctx()));
  // The one logout request also proves that setting the same token kept the session, since without
  // a session nothing would have been sent.
  EXPECT_EQ(box.Count("/api/v8/login/logout/"), 1);
  EXPECT_TRUE(client->Logout(Ctx()));  // no session: nothing sent
  EXPECT_EQ(box.Count("/api/v8/login/logout/"), 1);
}

TEST(FreeboxClient, RecordingsAndDownloads) {
  // A path in the box's own encoding: Base64 characters, "/" among them.
  const std::string path = "L0Rpc3F1ZS/kdXIv+RW5yZWdpc3=";
  FakeBox box;
  // The first id is a number and the second a string, and both must come out as text. The first
  // entry has a field the client does not know and the second lacks most fields; neither may make
  // the list fail.
  box.Edit([&](FakeBox::Script& s) {
    s.recordings = nlohmann::json::parse(R"([
      {"id": 7, "name": "Le journal", "path": ")" + path + R"(", "byte_size": 1000, "start": 1700000000,
       "end": 1700003600, "state": "finished", "channel_name": "France 2", "unknown": {"a": 1}},
      {"id": "8", "name": "Le film", "path": "films/le film.ts"}])");
    s.files[path] = std::string(1000, 'j');
  });
  auto client = Client::New({.host = box.Host(), .app_id = std::string(kAppID)}).value();
  ASSERT_TRUE(client->Discover(Ctx()));
  // A default Script holds the token this box still expects, so the test can skip the
  // authorization calls.
  client->SetAppToken(FakeBox::Script{}.app_token);
  std::vector<Recording> recs = client->FinishedRecordings(Ctx()).value();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].id, "7");
  EXPECT_EQ(recs[1].id, "8");
  EXPECT_EQ(recs[0].byte_size, 1000);
  EXPECT_EQ(recs[0].start, 1700000000);
  EXPECT_EQ(recs[0].channel_name, "France 2");

  // The path reaches the box escaped once, as one segment: decoded once, it is the path.
  Result<outbound::StreamResponse> got = client->Download(Ctx(), recs[0].path, "bytes=0-99");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->status, 206);
  EXPECT_EQ(got->header.Get("Content-Range"), "bytes 0-99/1000");
  std::string body(200, '\0');
  size_t n = 0;
  // A read may return less than asked, so reading goes on until it gives 0. The buffer is twice
  // the size of the range: a body longer than 100 bytes would show in n instead of being cut off
  // unseen.
  for (size_t k; (k = got->body->Read(std::span<char>(body.data() + n, body.size() - n)).value()) > 0;) n += k;
  got->body->Close();
  EXPECT_EQ(n, 100u);
  ASSERT_FALSE(box.Paths().empty());
  EXPECT_EQ(box.Paths().back(), path);
  std::string target;
  // The raw target is checked too, because the decoded path alone would not show how it was
  // escaped. "/" must become %2F to stay within one segment, while "+" and "=" stay as they are;
  // escaping twice would give %252F.
  for (const testing::SeenRequest& r : box.server().Requests())
    if (r.target.starts_with("/api/v8/dl/")) target = r.target;
  EXPECT_EQ(target, "/api/v8/dl/L0Rpc3F1ZS%2FkdXIv+RW5yZWdpc3=");

  struct Case {
    // A slash passes in text made of Base64 characters, and spaces pass in a plain name, but
    // "dir/with space" mixes the two and is refused. So are an empty path and those with "?", "#"
    // or a backslash.
    std::string path;
    bool accepted;
  } paths[] = {
      {"plainletters", true},
      {"L0Rpc3F1ZS/9+_-=", true},
      {"a name with spaces", true},
      {"", false},
      {"what?", false},
      {"dir/with space", false},
      {"back\\slash é", false},
      {"#frag", false},
  };
  for (const Case& c : paths) {
    Result<outbound::StreamResponse> r = client->Download(Ctx(), c.path, "");
    if (r && r->body) r->body->Close();
    // Just this message counts as a refusal by the client. An accepted path still fails here,
    // because the fake box has no such file, but with the box's own error.
    const bool refused = !r && r.error().Message() == "freebox: invalid file path";
    EXPECT_EQ(refused, !c.accepted) << c.path;
  }
  // A file the box does not have is its error; a session the box forgot is renewed once.
  box.Edit([](FakeBox::Script& s) { s.expire_sessions = 1; });
  // The next download does two things in one call: it meets auth_required and opens a session,
  // then its repetition gets the 404. The caller sees the second error, and the counter grows by
  // exactly one.
  const int sessions = box.Sessions();
  Result<outbound::StreamResponse> missing = client->Download(Ctx(), "absent", "");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsAPIError(missing.error(), {"invalid_request"}));
  EXPECT_EQ(box.Sessions(), sessions + 1);
}

TEST(FreeboxClient, FlexIDs) {
  // Ids come as a number or a string and leave as text. The blanks around 7 two lines down are
  // dropped by the JSON parser, whereas those inside " 42 " belong to the string and are trimmed
  // by FlexID. 123456789012 does not fit in 32 bits and must keep its digits.
  EXPECT_EQ(FlexID(nlohmann::json::parse(R"("7")")), "7");
  EXPECT_EQ(FlexID(nlohmann::json::parse(" 7 ")), "7");
  EXPECT_EQ(FlexID(nlohmann::json::parse(R"(" 42 ")")), "42");
  EXPECT_EQ(FlexID(nlohmann::json::parse("123456789012")), "123456789012");
  EXPECT_EQ(FlexID(nlohmann::json()), "");
}

// ---- The TV offer ----

const std::string kBox = "127.0.0.2";

// Builds an entry that is available; the one case that needs an unavailable channel changes the
// field afterwards. With pub false the entry says the channel is not offered to other devices, and
// then it has no streams here.
BouquetEntry Entry(int64_t number, int64_t sub, std::string uuid, std::vector<BouquetStream> streams,
                   bool pub = true) {
  return BouquetEntry{.number = number, .sub_number = sub, .uuid = std::move(uuid), .pub_service = pub,
                      .available = true, .streams = std::move(streams)};
}

TEST(FreeboxLineup, MergesTheBouquetWithTheChannelTable) {
  // The names are chosen for the merge: one has blanks to trim, u4 and u5 share a name, u8 has
  // none, and "missing" is absent from the table on purpose.
  std::map<std::string, TVChannel> table = {
      {"u2a", {.name = " France 2 "}}, {"u2b", {.name = "France 2 bis"}}, {"u3", {.name = "France 3"}},
      {"u4", {.name = "Canal+"}},      {"u5", {.name = "Canal+"}},        {"u6", {.name = "Ailleurs"}},
      {"u7", {.name = "Qualités"}},    {"u8", {.name = ""}},              {"u9", {.name = "Arte"}},
  };
  const std::string s2 = "rtsp://mafreebox.freebox.fr/fbxtv_pub/stream?namespace=1&service=201&flavour=hd";
  // The order matters: sub-number 1 comes before 0 for channel 2, so the first entry has to be
  // replaced, and the later entry with an equal 0 must not replace it in turn.
  std::vector<BouquetEntry> entries = {
      Entry(2, 1, "u2b", {{.rtsp = s2, .quality = "hd"}}),
      Entry(2, 0, "u2a", {{.rtsp = "rtsp://" + kBox + "/x?service=202", .quality = "sd"}}),
      Entry(2, 0, "u2b", {{.rtsp = s2, .quality = "hd"}}),  // equal sub-number: the first stays
      Entry(3, 0, "u3", {{.rtsp = "rtsp://other.example/x?service=3"}}),  // no stream of the box
      Entry(4, 0, "u4", {}, false),
      Entry(5, 0, "u5", {}, false),  // same name as 4: once, at 4
      Entry(6, 0, "u6", {}, false),
      Entry(6, 0, "u9", {{.rtsp = "rtsp://" + kBox + "/six?service=6"}}),  // 6 is multiposte after all
      Entry(7, 0, "u7",
            {{.rtsp = "rtsp://" + kBox + "/a", .quality = "HD"},
             {.rtsp = "rtsp://" + kBox + "/b", .quality = ""},
             {.rtsp = "rtsp://" + kBox + "/c?service=77", .quality = "weird"},
             {.rtsp = "rtsp://" + kBox + "/d", .quality = "auto"},
             {.rtsp = "rtsp://user:pw@" + kBox + "/e", .quality = "uhd"},
             {.rtsp = "http://" + kBox + "/f", .quality = "uhd"}}),
      Entry(8, 0, "u8", {{.rtsp = "rtsp://" + kBox + "/g"}}),   // no name
      Entry(0, 0, "u9", {{.rtsp = "rtsp://" + kBox + "/h"}}),   // number 0
      Entry(9, 0, "missing", {{.rtsp = "rtsp://" + kBox + "/i"}}),
  };
  BouquetEntry off = Entry(10, 0, "u9", {{.rtsp = "rtsp://" + kBox + "/j"}});
  off.available = false;
  entries.push_back(off);

  Lineup l = MakeLineup(entries, table, kBox);
  // Channels 2, 6 and 7 remain. Dropped are 3 for a foreign host, 4 and 5 as not multiposte, 8 for
  // its empty name, 0 for its number, 9 for want of a table entry, and 10 because it is not
  // available.
  ASSERT_EQ(l.channels.size(), 3u);
  EXPECT_EQ(l.channels[0].number, 2);
  EXPECT_EQ(l.channels[0].name, "France 2");
  // 202 belongs to the stream of sub-number 0. A 201 here would mean that the name was replaced
  // but the streams of sub-number 1 stayed.
  EXPECT_EQ(l.channels[0].service, "202");
  EXPECT_EQ(l.channels[1].number, 6);
  EXPECT_EQ(l.channels[1].name, "Arte");
  EXPECT_EQ(l.channels[2].number, 7);
  EXPECT_EQ(l.channels[2].service, "77");  // from a later stream when the first had none
  // Qualities are lowercased, an empty one becomes "auto", and an unknown one is kept but sorted
  // last, though "weird" came before "auto" in the entry. The stream with a user and password and
  // the http one are left out, so there are four variants and not six.
  std::vector<std::string> qualities;
  for (const Variant& v : l.channels[2].variants) qualities.push_back(v.quality);
  EXPECT_EQ(qualities, (std::vector<std::string>{"hd", "auto", "auto", "weird"}));
  EXPECT_EQ(l.channels[2].variants[0].url, "rtsp://" + kBox + "/a");
  // "Ailleurs" is absent because number 6 also has an entry with a usable stream. The two entries
  // named "Canal+" make one line.
  EXPECT_EQ(l.not_multiposte, (std::vector<std::string>{"Canal+"}));

  // The lower sub-number wins whatever the order.
  std::vector<BouquetEntry> reversed = {Entry(2, 0, "u2a", {{.rtsp = "rtsp://" + kBox + "/x?service=202"}}),
                                        Entry(2, 1, "u2b", {{.rtsp = s2}})};
  EXPECT_EQ(MakeLineup(reversed, table, kBox).channels[0].name, "France 2");
  // A host given with a port never equals a stream's host name: only the well-known name passes.
  EXPECT_EQ(MakeLineup(entries, table, kBox + ":80").channels.size(), 1u);
}

TEST(FreeboxLineup, Titles) {
  struct Case {
    // A title reads "number - name (quality)". It is split at the first " - ", so "2 - A - B
    // (Auto)" keeps "A - B" as its name. Brackets that hold no known quality stay in the name, as
    // with "(Foo)".
    std::string title;
    int64_t number;
    std::string name, quality;
  } cases[] = {
      {"3 - News (HD)", 3, "News", "hd"},
      {"5 - X (4K)", 5, "X", "uhd"},
      {"7 - Y (bas débit)", 7, "Y", "ld"},
      {"7 - Y (BAS DÉBIT)", 7, "Y", "ld"},
      {"8 - Z (Foo)", 8, "Z (Foo)", ""},
      {" 12 -  Sport (sd) ", 12, "Sport", "sd"},
      {"France 2 (HD)", 0, "France 2 (HD)", ""},
      {"deux - Y", 0, "deux - Y", ""},
      {"2 - A - B (Auto)", 2, "A - B", "auto"},
  };
  for (const Case& c : cases) {
    // Without a leading number the whole title is the name and even a known quality is left in it:
    // "France 2 (HD)" gives number 0 and no quality. "4K" becomes uhd and "bas débit" ld, in
    // capitals too, accented letter included.
    Title t = ParseTitle(c.title);
    EXPECT_EQ(t.number, c.number) << c.title;
    EXPECT_EQ(t.name, c.name) << c.title;
    EXPECT_EQ(t.quality, c.quality) << c.title;
  }
}

TEST(FreeboxLineup, ThePlaylist) {
  // The text mixes line endings, has a byte order mark in the middle as well as at the start, an
  // address without a title of its own and a title without an address. None of these may spoil the
  // entries around them.
  const std::string text =
      "\xEF\xBB\xBF#EXTM3U\n"
      "#EXTINF:0,2 - France 2 (HD)\n"
      "rtsp://mafreebox.freebox.fr/fbxtv_pub/stream?namespace=1&service=201&flavour=sd\n"
      "\xEF\xBB\xBF#EXTINF:0,4 - France 4 (HD)\r\n"
      "rtsp://mafreebox.freebox.fr/fbxtv_pub/stream?namespace=1&service=203\r\n"
      "rtsp://mafreebox.freebox.fr/fbxtv_pub/stream?namespace=1&service=204\n"
      "#EXTINF:0,4 - Autre nom (bas débit)\n"
      "rtsp://mafreebox.freebox.fr/fbxtv_pub/stream?service=205\n"
      "#EXTINF:0,3 - France 3\n"
      "#EXTINF:0,5 - Public\n"
      "rtsp://8.8.8.8/x?service=9\n"
      "#EXTINF:0,Sans numéro\n"
      "rtsp://mafreebox.freebox.fr/y\n"
      "#EXTINF:0,6 - Locale\n"
      "rtsp://" + kBox + "/z\n";
  std::vector<Channel> got = ParsePlaylist(text, kBox).value();
  // Channels 2, 4 and 6 remain. 3 has no address before the next title, 5 points to a public host,
  // and the title without a number is dropped with its address.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].number, 2);
  // The flavour in the address beats the title: the title says HD, the address sd, and sd is kept.
  EXPECT_EQ(got[0].variants, (std::vector<Variant>{
                                 {"sd", "rtsp://mafreebox.freebox.fr/fbxtv_pub/stream?namespace=1&service=201&flavour=sd"}}));
  EXPECT_EQ(got[1].number, 4);
  EXPECT_EQ(got[1].name, "France 4");  // the first name stays
  EXPECT_EQ(got[1].service, "203");
  ASSERT_EQ(got[1].variants.size(), 2u);  // the second bare address had no title
  EXPECT_EQ(got[1].variants[0].quality, "hd");
  // The second title numbered 4 adds its variant to the same channel instead of starting a new
  // one. Its address has no flavour, so the quality comes from "(bas débit)".
  EXPECT_EQ(got[1].variants[1].quality, "ld");
  EXPECT_EQ(got[2].number, 6);
  // Neither the title nor the address names a quality here, which gives "auto".
  EXPECT_EQ(got[2].variants[0].quality, "auto");

  // A line of 70,000 characters fails the whole playlist; it is not cut or skipped.
  EXPECT_FALSE(ParsePlaylist("#EXTM3U\n" + std::string(70000, 'x') + "\n", kBox));
}

TEST(FreeboxLineup, LogosAndThePlaylistFromTheBox) {
  // The first 8 bytes are the PNG signature, by which a logo is recognised whatever its declared
  // type.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "logo";
  ScriptedBox box;
  std::atomic<int> asked{0};
  box.On("/api/latest/tv/img/channels/logos68x60/uuid-webtv-201.png", [&](const testing::SeenRequest&) {
    asked++;
    return testing::Reply{.headers = {{"Content-Type", "image/png"}}, .body = png};
  });
  box.On("/api/latest/tv/img/channels/logos68x60/uuid-webtv-202.png", [&](const testing::SeenRequest&) {
    // Real PNG bytes under a JPEG type, and below it a PNG type over other bytes: both the
    // declared type and the content have to agree before a logo is accepted.
    return testing::Reply{.headers = {{"Content-Type", "image/jpeg"}}, .body = png};
  });
  box.On("/api/latest/tv/img/channels/logos68x60/uuid-webtv-203.png", [&](const testing::SeenRequest&) {
    return testing::Reply{.headers = {{"Content-Type", "image/png"}}, .body = "xJPGxxxxxx"};
  });
  box.On("/api/latest/tv/img/channels/logos68x60/uuid-webtv-204.png", [&](const testing::SeenRequest&) {
    return testing::Reply{.headers = {{"Content-Type", "image/png"}}, .body = png + std::string(300 << 10, 'x')};
  });
  auto client = box.NewClient();
  EXPECT_EQ(client->Logo(Ctx(), "uuid-webtv-201").value(), png);
  // The answer is a little over 300 KiB. It is cut at 256 KiB and still returned, not refused.
  EXPECT_EQ(client->Logo(Ctx(), "uuid-webtv-204").value().size(), 256u << 10);
  // 202 fails on its type, 203 on its bytes, and 205 has no handler, so the box answers 404. The
  // caller gets the same error for the three.
  for (const char* refused : {"uuid-webtv-202", "uuid-webtv-203", "uuid-webtv-205"})
    EXPECT_TRUE(Is(client->Logo(Ctx(), refused).error(), kErrNoLogo)) << refused;
  const size_t before = box.Requests().size();
  // The id becomes part of the request path, so its form is checked first: nine digits, no digits,
  // a letter among them or a relative path are refused, and the unchanged request count shows that
  // nothing was sent.
  for (const char* malformed : {"uuid-webtv-123456789", "uuid-webtv-", "uuid-webtv-12a", "../x"})
    EXPECT_TRUE(Is(client->Logo(Ctx(), malformed).error(), kErrNoLogo)) << malformed;
  EXPECT_EQ(box.Requests().size(), before);

  box.JSON("/freeboxtv/playlist.m3u", "#EXTM3U\n#EXTINF:0,2 - Deux\nrtsp://127.0.0.2/2?service=2\n");
  std::vector<Channel> list = client->Playlist(Ctx()).value();
  ASSERT_EQ(list.size(), 1u);  // the client's host name, without its port, is the box's
  EXPECT_EQ(list[0].service, "2");
  // An empty body with 404 must be reported as an HTTP error, not read as a playlist without
  // channels.
  box.JSON("/freeboxtv/playlist.m3u", "", 404);
  EXPECT_EQ(client->Playlist(Ctx()).error().Message(), "freebox: playlist: HTTP 404");
}

// ---- The box's own address ----

TEST(LocalBox, TheDefaultGatewayOfTheRoutingTable) {
  const std::string head = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  struct Case {
    // The lines follow the kernel's IPv4 routing table. Addresses are hexadecimal with the lowest
    // byte first: 0101A8C0 read backwards is C0 A8 01 01, or 192.168.1.1. A destination of zero is
    // the default route, and bit 2 of the flags means that it has a gateway, so 0003 qualifies and
    // 0001 does not. A malformed gateway or metric rules its line out.
    std::string what, lines, gateway;  // empty: none
  } cases[] = {
      {"one default route", "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n", "192.168.1.1"},
      {"the lowest metric", "eth0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\n"
                            "wlan0\t00000000\tFE01A8C0\t0003\t0\t0\t100\t00000000\n", "192.168.1.254"},
      {"equal metrics: the first", "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t0\n"
                                   "wlan0\t00000000\tFE01A8C0\t0003\t0\t0\t100\t0\n", "192.168.1.1"},
      {"no gateway flag", "eth0\t00000000\t0101A8C0\t0001\t0\t0\t100\t0\n", ""},
      {"a malformed gateway", "eth0\t00000000\t0101A8\t0003\t0\t0\t100\t0\n", ""},
      {"a malformed metric", "eth0\t00000000\t0101A8C0\t0003\t0\t0\tcent\t0\n", ""},
      {"not the default route", "eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\n", ""},
      {"too few columns", "eth0\t00000000\t0101A8C0\t0003\n", ""},
  };
  for (const Case& c : cases) {
    std::optional<net::Addr> gw = GatewayIn(head + c.lines);
    // A missing gateway is compared as empty text, so one table serves both outcomes.
    EXPECT_EQ(gw ? gw->String() : "", c.gateway) << c.what;
  }
}

TEST(LocalBox, FreeboxAddressesTakeTheGatewayThatAnswersAsABox) {
  std::atomic<int> asked{0};
  // Replaces the search for the box on the network and counts its calls, so the test can tell an
  // address left alone from one that was looked up in vain.
  BoxFinder found = [&](const Context&) -> std::optional<net::Addr> {
    asked++;
    return net::Addr::Parse("192.168.1.254").value();
  };
  BoxFinder none = [&](const Context&) -> std::optional<net::Addr> {
    asked++;
    return std::nullopt;
  };
  struct Case {
    // The address is rewritten when the scheme is rtsp and the host is the box's name with no
    // port; both are compared without regard to case, and the scheme comes out in lower case. Path
    // and query are kept. Even the usual port 554, once written out, leaves the address untouched.
    std::string input, output;
    bool asks;
  } cases[] = {
      {"rtsp://MAFREEBOX.FREEBOX.FR/path?service=201", "rtsp://192.168.1.254/path?service=201", true},
      {"RTSP://mafreebox.freebox.fr/fbxtv_pub/stream?namespace=1&service=201&flavour=hd",
       "rtsp://192.168.1.254/fbxtv_pub/stream?namespace=1&service=201&flavour=hd", true},
      {"rtsp://mafreebox.freebox.fr:554/path", "rtsp://mafreebox.freebox.fr:554/path", false},
      {"http://mafreebox.freebox.fr/path", "http://mafreebox.freebox.fr/path", false},
      {"rtsp://other.example/path", "rtsp://other.example/path", false},
      {"::not a url", "::not a url", false},
  };
  for (const Case& c : cases) {
    // Reset for each row, because the finder's counter is shared and the check below expects 0 or
    // 1.
    asked = 0;
    EXPECT_EQ(LocalBoxInput(Ctx(), c.input, found), c.output) << c.input;
    EXPECT_EQ(asked.load(), c.asks ? 1 : 0) << c.input;
  }
  // When no box is found the address comes back unchanged, leaving its name to ordinary
  // resolution.
  EXPECT_EQ(LocalBoxInput(Ctx(), "rtsp://mafreebox.freebox.fr/p", none), "rtsp://mafreebox.freebox.fr/p");
}

TEST(LocalBox, AGatewayAnswersAsABoxOnlyWithAFreeboxModel) {
  std::string answer;
  int status = 200;
  // Guards answer and status, which the loop below changes while the server's handler reads them.
  std::mutex mu;
  testing::TestServer gw(
      [&](const testing::SeenRequest& r) {
        std::lock_guard lock(mu);
        if (r.target != "/api_version") return testing::Reply{.status = 404};
        if (status == 302) return testing::Reply{.status = 302, .headers = {{"Location", "/api_version2"}}};
        return testing::Reply{.status = status, .body = answer};
      },
      "127.0.0.2");
  // The gateway is asked on port 80: the transport is pointed at the test server instead.
  class ToPort final : public outbound::RoundTripper {
   public:
    // The inner client accepts loopback and plain http, which this test needs. Redirects are left
    // unfollowed so that the 302 itself reaches AnswersAsBox.
    explicit ToPort(int port)
        : inner_(outbound::New({.any_host = true, .allow_private = true, .allow_http = true, .no_redirects = true})),
          port_(port) {}
    Result<outbound::StreamResponse> RoundTrip(const Context& ctx, const outbound::Request& req) override {
      outbound::Request r = req;
      r.url.replace(r.url.find("127.0.0.2"), 9, "127.0.0.2:" + std::to_string(port_));
      return inner_.Do(ctx, std::move(r));
    }

   private:
    outbound::Client inner_;
    int port_;
  };
  auto transport = std::make_shared<ToPort>(gw.port());
  const net::Addr addr = net::Addr::Parse("127.0.0.2").value();
  struct Case {
    // Both parts have to fit: a Freebox model under a 404 is not accepted, and neither is a 200
    // with an empty or foreign model.
    int status;
    std::string body;
    bool box;
  } cases[] = {
      {200, R"({"box_model":"fbxgw7-r1/full","box_model_name":"Freebox v7"})", true},
      {200, R"({"box_model":""})", false},
      {200, R"({"box_model":"livebox"})", false},
      {200, "not json", false},
      {404, R"({"box_model":"fbxgw7"})", false},
      {302, "", false},
  };
  for (const Case& c : cases) {
    {
      // The block releases the lock before AnswersAsBox is called. Held any longer, it would block
      // the server's handler, which takes the same lock, while this thread waits for the answer.
      std::lock_guard lock(mu);
      status = c.status;
      answer = c.body;
    }
    EXPECT_EQ(AnswersAsBox(Ctx(), addr, transport), c.box) << c.status << " " << c.body;
  }
}

}  // namespace
}  // namespace quillmere::livetv::freebox
