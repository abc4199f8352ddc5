/*
 * Runs the HTTP handler behind a local test server and checks the probes, the server info with its
 * signed proof, the fallback answers, correlation ids, path cleaning and the access log. Apart
 * from the listener test, each test builds an API, which ties one log capture to the handler and
 * the server, sends requests through it and then looks at the response or the captured lines. The
 * server info tests share a fixed key and two base64 helpers: the nonce goes out encoded, and the
 * proof comes back to be verified with OpenSSL, once through its library and once through its
 * command line.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include "base/strings.h"
#include "transport/httpapi/fixture.h"

namespace quillmere::httpapi {
namespace {

using nlohmann::ordered_json;

// Keeps the fields in the order they were sent, which plain json would sort by name. A body that
// is not JSON throws and so fails the test.
ordered_json Body(const testing::HttpResponse& r) { return ordered_json::parse(r.body); }

std::vector<std::string> Keys(const ordered_json& j) {
  std::vector<std::string> k;
  for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
  return k;
}

// One handler on one server, with the log of both in a single capture. logs is declared before srv
// and so outlives it, because the server may still log while it shuts down.
struct API {
  LogCapture logs;
  std::unique_ptr<TestServer> srv;
  // Default options mean no identity service, no server key and no readiness checks. A logger set
  // by the caller is replaced.
  explicit API(Options o = {}) {
    o.logger = logs.logger();
    Result<http::Handler> h = NewHandler(std::move(o));
    EXPECT_TRUE(h.has_value());
    srv = std::make_unique<TestServer>(*h, logs.logger());
  }
};

TEST(Probes, LivezAnswersGetAndHeadOnly) {
  API api;
  auto r = api.srv->Get("/livez");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "{\"status\":\"alive\"}\n");
  EXPECT_EQ(r.header.Get("Content-Security-Policy"), "default-src 'none'; frame-ancestors 'none'");
  EXPECT_EQ(r.header.Get("X-Content-Type-Options"), "nosniff");

  auto head = api.srv->Do("HEAD", "/livez");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // HEAD announces the length that GET would send, but sends no body.
  EXPECT_EQ(head.header.Get("Content-Length"), std::to_string(r.body.size()));

  auto post = api.srv->Do("POST", "/livez", {}, "x");
  EXPECT_EQ(post.status, 405);
  // A 405 has to name the methods that do work.
  EXPECT_EQ(post.header.Get("Allow"), "GET, HEAD");
  EXPECT_EQ(post.header.Get("Content-Type"), "application/problem+json");
  EXPECT_EQ(Body(post)["code"], "method_not_allowed");
  EXPECT_EQ(Body(post)["title"], "Method not allowed");
}

TEST(Probes, ReadinessListsEveryCheckInOrder) {
  Options o;
  // The failing check comes first, which shows that the second one still runs and is listed.
  o.ready_checks = {{"database", [](const Context&) { return Status(Fail(Error::New("db: closed"))); }},
                    {"disk", [](const Context&) { return Status(); }}};
  API api(std::move(o));
  auto r = api.srv->Get("/readyz");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"status":"not_ready","checks":[{"name":"database","status":"failing"},{"name":"disk","status":"ok"}]})" "\n");
  // Only the failing check is logged. Its error text goes to the log and not into the answer,
  // which says just "failing".
  auto warn = api.logs.With("readiness check failed");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["check"], "database");
  EXPECT_EQ(warn[0]["error"], "db: closed");

  // With no checks at all the server counts as ready.
  API empty;
  auto ok = empty.srv->Get("/readyz");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"status\":\"ready\",\"checks\":[]}\n");
}

TEST(Probes, CheckSeesItsTimeLimit) {
  Options o;
  o.check_timeout = milliseconds(50);
  // The check blocks until its context ends, so the answer depends on the 50 ms limit reaching it.
  o.ready_checks = {{"slow", [](const Context& ctx) {
                       ctx.Wait();
                       return Status(Fail(ctx.Err()));
                     }}};
  API api(std::move(o));
  auto r = api.srv->Get("/readyz");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(Body(r)["checks"][0]["status"], "failing");
}

// A fixed Ed25519 key pair, so that runs are repeatable: the 32 seed bytes 1 to 32, followed by
// the public key that OpenSSL derives from them.
std::array<uint8_t, 64> TestKey() {
  std::array<uint8_t, 64> key{};
  for (int i = 0; i < 32; ++i) key[static_cast<size_t>(i)] = static_cast<uint8_t>(i + 1);
  EVP_PKEY* p = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.data(), 32);
  // len goes in as the room left in the buffer and comes back as the bytes written.
  size_t len = 32;
  EVP_PKEY_get_raw_public_key(p, key.data() + 32, &len);
  EVP_PKEY_free(p);
  return key;
}

// Encodes as base64url, with or without the "=" at the end. The buffer has 4 characters for each 3
// bytes begun, plus one for the zero byte EVP_EncodeBlock appends: 16 bytes need 24 + 1.
std::string B64URL(std::string_view bytes, bool pad) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  // n does not count that zero byte, so this cuts it off.
  out.resize(static_cast<size_t>(n));
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  if (!pad) out = std::string(strings::TrimRight(out, "="));
  return out;
}

// Decodes base64url with or without padding. Ordinary base64 works too, since its characters pass
// through unchanged.
std::string FromB64(std::string s) {
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4) s += '=';
  std::string out(s.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  // EVP_DecodeBlock counts padding as zero bytes. A signature of 64 bytes is 86 characters plus
  // "==", which decodes to 66 bytes; the two pads are taken off again.
  size_t pads = s.size() - strings::TrimRight(s, "=").size();
  out.resize(static_cast<size_t>(n) - pads);
  return out;
}

TEST(ServerInfo, FieldsInOrderAndProofOfTheKey) {
  Options o;
  o.build = {"1.1.0", "abc123"};
  o.roles = {"api", "worker"};
  o.server_key = TestKey();
  API api(std::move(o));

  auto r = api.srv->Get("/api/v1/server/info");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header.Get("Cache-Control"), "no-store");
  ordered_json j = Body(r);
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"name", "api_version", "version", "commit", "roles", "key", "fingerprint"}));
  EXPECT_EQ(j["name"], "Quillmere");
  EXPECT_EQ(j["api_version"], "v1");
  std::string key = j["key"];
  ASSERT_TRUE(key.starts_with("ed25519:"));
  // The prefix "ed25519:" has 8 characters, and 32 key bytes make 44 characters of padded base64.
  EXPECT_EQ(key.size(), 8u + 44u);
  EXPECT_EQ(std::string(j["fingerprint"]).size(), 32u);

  std::string nonce(16, '\0');
  // The bytes F0 to FF make sure that both special characters occur: FC FD FE encodes as "_P3-".
  for (size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<char>(0xF0 + i);
  auto a = api.srv->Get("/api/v1/server/info?nonce=" + B64URL(nonce, false));
  auto b = api.srv->Get("/api/v1/server/info?nonce=" + B64URL(nonce, true));
  ASSERT_EQ(a.status, 200);
  std::string proof = Body(a)["proof"];
  // Ed25519 signatures are deterministic, so equal proofs mean that both spellings of the nonce
  // were read as the same bytes.
  EXPECT_EQ(proof, std::string(Body(b)["proof"]));
  EXPECT_EQ(proof.find('='), std::string::npos);

  std::string sig = FromB64(proof);
  std::string pub = FromB64(key.substr(8));
  ASSERT_EQ(sig.size(), 64u);
  // The signature covers a fixed text, a newline and the raw nonce bytes, not the nonce as it was
  // written in the address.
  std::string msg = "quillmere-server-proof-v1\n" + nonce;
  EVP_PKEY* pk = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(pub.data()), 32);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // Ed25519 hashes the message itself, so no digest is named, and the verification has to be the
  // one-call form.
  EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, pk);
  EXPECT_EQ(EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), 64,
                             reinterpret_cast<const unsigned char*>(msg.data()), msg.size()),
            1);
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pk);

  // 15 and 65 bytes lie just outside the limits. The third has a fitting length, 24 characters for
  // 18 bytes, but uses "+" and "/" from the ordinary alphabet.
  for (std::string bad : {B64URL(std::string(15, 'x'), false), B64URL(std::string(65, 'x'), false),
                          std::string("a+b/cdefghijklmnopqrstuv")}) {
    auto e = api.srv->Get("/api/v1/server/info?nonce=" + bad);
    EXPECT_EQ(e.status, 400) << bad;
    EXPECT_EQ(Body(e)["code"], "invalid_nonce");
    EXPECT_EQ(Body(e)["title"], "nonce: 16 to 64 bytes in base64url");
    EXPECT_FALSE(Body(e).contains("detail"));
  }
}

// "!!" would be refused by a server with a key. Without one the nonce is not even looked at, and
// the empty commit is left out as well.
TEST(ServerInfo, WithoutKeyNoKeyFieldsAndNonceIgnored) {
  API api;
  auto r = api.srv->Get("/api/v1/server/info?nonce=!!");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(Keys(Body(r)), (std::vector<std::string>{"name", "api_version", "version", "roles"}));
}

TEST(Fallback, UnknownApiPathIsAProblemWithTheCorrelationID) {
  API api;
  // Eight characters are the shortest id that is kept; the test of unusable ids shows seven being
  // replaced.
  auto r = api.srv->Get("/api/v1/nothing", {"X-Request-ID: abcdefgh"});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.header.Get("X-Request-ID"), "abcdefgh");
  ordered_json j = Body(r);
  EXPECT_EQ(j["code"], "not_found");
  EXPECT_EQ(j["title"], "Resource not found");
  EXPECT_EQ(j["correlation_id"], "abcdefgh");
  EXPECT_EQ(r.header.Get("Cache-Control"), "no-store");

  auto me = api.srv->Get("/api/v1/me");  // no identity service: no account routes
  EXPECT_EQ(me.status, 404);

  auto lines = api.logs.With("http request");
  ASSERT_GE(lines.size(), 1u);
  ordered_json line = lines[0];
  std::vector<std::string> keys = Keys(line);
  std::vector<std::string> want = {"correlation_id", "method", "route", "status", "bytes", "duration_ms", "client_ip", "path"};
  // The logger puts fields of its own in front, so the comparison starts at correlation_id and
  // takes the eight names from there. Further fields may follow.
  auto first = std::find(keys.begin(), keys.end(), "correlation_id");
  ASSERT_NE(first, keys.end());
  ASSERT_GE(keys.end() - first, static_cast<long>(want.size()));
  EXPECT_EQ(std::vector<std::string>(first, first + static_cast<long>(want.size())), want);
  EXPECT_EQ(line["correlation_id"], "abcdefgh");
  EXPECT_EQ(line["route"], "unmatched");
  EXPECT_EQ(line["status"], 404);
  EXPECT_EQ(line["client_ip"], "127.0.0.1");
  EXPECT_EQ(line["path"], "/api/v1/nothing");
  EXPECT_EQ(line["level"], "INFO");
}

TEST(CorrelationID, UnusableIdsAreReplaced) {
  API api;
  // Too short by one, too long by one, and two with a character that is not allowed. A header is
  // not percent-decoded, so the "%" itself is the bad one.
  for (std::string bad : {std::string("abcdefg"), std::string(65, 'a'), std::string("abc%20defgh"), std::string("abc/defgh")}) {
    auto r = api.srv->Get("/livez", {"X-Request-ID: " + bad});
    std::string id = r.header.Get("X-Request-ID");
    EXPECT_EQ(id.size(), 32u) << bad;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  auto ok = api.srv->Get("/livez", {"X-Request-ID: " + std::string(64, 'Z')});
  EXPECT_EQ(ok.header.Get("X-Request-ID"), std::string(64, 'Z'));
}

TEST(Routes, UncleanPathIsRedirected) {
  API api;
  auto r = api.srv->Get("//livez");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.header.Get("Location"), "/livez");
  // The two ".." steps cancel "/api/v1", and the query survives the redirect.
  auto l = api.srv->Get("/api/v1/../../livez?x=1");
  EXPECT_EQ(l.status, 301);
  EXPECT_EQ(l.header.Get("Location"), "/livez?x=1");
}

TEST(AccessLog, ProbeRouteAndLongUnknownPath) {
  API api;
  api.srv->Get("/livez");
  // 5 + 295 makes 300 characters, of which the log keeps 200 and an ellipsis.
  std::string long_path = "/api/" + std::string(295, 'x');
  api.srv->Get(long_path);
  auto lines = api.logs.With("http request");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["route"], "/livez");
  EXPECT_EQ(lines[0]["method"], "GET");
  // A matched request is told by its route; the path is logged for the unmatched one.
  EXPECT_FALSE(lines[0].contains("path"));
  EXPECT_EQ(lines[1]["path"], long_path.substr(0, 200) + "…");
}

// A malformed media address still carries a live playback token: the access line never
// shows it.
TEST(AccessLog, MediaTokensAreMasked) {
  API api;
  const std::string token(54, 'A');
  // The extra "/x" keeps the address from matching a route, which is the case where the path is
  // logged.
  api.srv->Get("/api/v1/media/s/" + token + "/x");
  auto lines = api.logs.With("http request");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["path"], "/api/v1/media/s/…/x");
  // Searches the whole captured text, so the token may not show up in another field or line
  // either.
  EXPECT_EQ(api.logs.Text().find(token), std::string::npos);
  // The segment after "media/s/" is masked wherever it occurs, also a second time in one path. An
  // empty segment is left as it is, and so are other paths.
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"/api/v1/media/s/tok", "/api/v1/media/s/…"},
           {"/api/v1/media/s/", "/api/v1/media/s/"},
           {"/api/v1/media/s/a/b/media/s/c/d", "/api/v1/media/s/…/b/media/s/…/d"},
           {"/api/v1/items/x", "/api/v1/items/x"},
       }) {
    EXPECT_EQ(LoggedPath(in), want) << in;
  }
}

}  // namespace
}  // namespace quillmere::httpapi

#include "platform/outbound/outbound.h"

namespace quillmere::httpapi {
namespace {

TEST(Listen, RecordsItsPortAsOneOfTheServers) {
  // Port 0 lets the system pick a free port, so the real number has to be read back from the
  // address.
  Result<std::unique_ptr<httpserver::Listener>> l = Listen("127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  int port = std::stoi(net::SplitHostPort((*l)->Addr())->port);
  std::vector<int> own = outbound::OwnPorts();
  EXPECT_NE(std::find(own.begin(), own.end(), port), own.end());
}

}  // namespace
}  // namespace quillmere::httpapi

#include <fstream>

#include "testing/tempdir.h"

namespace quillmere::httpapi {
namespace {

// Repeats the proof check with an outside tool, using only the answer of the server and the
// documented message layout.
TEST(ServerInfo, ProofVerifiesWithOpenSSLCommandLine) {
  if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl is not installed";
  Options o;
  o.server_key = TestKey();
  API api(std::move(o));
  std::string nonce(32, '\x5a');
  auto r = api.srv->Get("/api/v1/server/info?nonce=" + B64URL(nonce, false));
  ASSERT_EQ(r.status, 200);
  std::string pub = FromB64(std::string(Body(r)["key"]).substr(8));
  std::string sig = FromB64(Body(r)["proof"]);

  testing::TempDir dir;
  // The public key as SubjectPublicKeyInfo: the fixed Ed25519 prefix and the 32 bytes.
  std::string der = std::string("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12) + pub;
  // der is 44 bytes: 12 of prefix, given with an explicit length because the last one is zero, and
  // 32 of key. Each temporary stream closes at the end of its statement, so the files are complete
  // before the command runs.
  std::ofstream(dir.Join("pub.der"), std::ios::binary) << der;
  std::ofstream(dir.Join("sig"), std::ios::binary) << sig;
  std::ofstream(dir.Join("msg"), std::ios::binary) << "quillmere-server-proof-v1\n" + nonce;
  // With -rawin the tool takes the message itself and not a digest of it, as Ed25519 needs.
  std::string cmd = "openssl pkeyutl -verify -pubin -keyform DER -inkey " + dir.Join("pub.der") + " -rawin -in " +
                    dir.Join("msg") + " -sigfile " + dir.Join("sig") + " >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  // One more byte in the message must make the same command fail, which shows that the success
  // above was not empty.
  std::ofstream(dir.Join("msg"), std::ios::binary) << "quillmere-server-proof-v1\n" + nonce + "x";
  EXPECT_NE(std::system(cmd.c_str()), 0);
}

}  // namespace
}  // namespace quillmere::httpapi
