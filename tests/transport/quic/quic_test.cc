// The QUIC transport of punched connections on loopback: the certificate made from an
// installation key (read by the openssl tool), the key read back from a certificate, the
// handshakes that give no connection, the socket shared with the meeting point's packets,
// streams as byte streams with read deadlines and the connection's stream allowance, and
// idle connections on an injected clock.
#include "transport/quic/quic.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/format.h"
#include "federation/errors.h"
#include "notify/installkey.h"
#include "testing/eventually.h"
#include "testing/shell.h"
#include "testing/tempdir.h"

namespace quillmere::quic {
namespace {

using namespace std::chrono_literals;
using federation::PrivateKey;
using federation::PublicKey;
using federation::UDPAddr;

PrivateKey KeyOf(uint8_t fill) {
  std::array<uint8_t, 32> seed{};
  seed.fill(fill);
  return notify::InstallKeyFromSeed(seed).value().bytes;
}
PublicKey PubOf(const PrivateKey& k) {
  PublicKey p{};
  std::copy(k.begin() + 32, k.end(), p.begin());
  return p;
}
UDPAddr Local(int port) { return UDPAddr{.ip = net::Addr::Parse("127.0.0.1").value(), .port = port}; }

TEST(QuicIdentity, TheCertificateOfAnInstallationKey) {
  testing::TempDir tmp;
  const PrivateKey key = KeyOf(7);
  const std::string der = Certificate(key).value();
  std::ofstream(tmp.Join("c.der"), std::ios::binary) << der;
  const std::string text = testing::Shell("openssl x509 -inform DER -noout -text -in " + tmp.Join("c.der"));
  EXPECT_NE(text.find("Serial Number: 1 (0x1)"), std::string::npos) << text;
  EXPECT_NE(text.find("Not Before: Jan  1 00:00:00 1970 GMT"), std::string::npos) << text;
  EXPECT_NE(text.find("Not After : Jan  1 00:00:00 9999 GMT"), std::string::npos) << text;
  EXPECT_NE(text.find("Subject: \n"), std::string::npos) << text;
  EXPECT_NE(text.find("Public Key Algorithm: ED25519"), std::string::npos) << text;
  const std::string pub = testing::Shell("openssl x509 -inform DER -noout -pubkey -in " + tmp.Join("c.der") +
                                         " | openssl pkey -pubin -outform DER | tail -c 32 | od -An -tx1 | tr -d ' \\n'");
  PublicKey want = PubOf(key);
  EXPECT_EQ(pub, Sprintf("%x", std::vector<uint8_t>(want.begin(), want.end())));
  EXPECT_EQ(CertKey({der}).value(), want);

  // Two certificates, an ECDSA one, a broken self-signature.
  EXPECT_EQ(CertKey({der, der}).error().Message(), "federation: bad signature");
  EXPECT_EQ(CertKey({}).error().Message(), "federation: bad signature");
  ASSERT_EQ(testing::Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=x -days 1 "
                           "-keyout " + tmp.Join("k.pem") + " -outform DER -out " + tmp.Join("ec.der") +
                           " 2>/dev/null && echo ok"),
            "ok\n");
  std::ifstream in(tmp.Join("ec.der"), std::ios::binary);
  const std::string ec((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(CertKey({ec}).error().Message(), "federation: bad signature");
  std::string broken = der;
  broken[broken.size() - 5] ^= 1;  // inside the signature
  Result<PublicKey> bad = CertKey({broken});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message(), "");
  EXPECT_FALSE(CertKey({"not a certificate"}));
}

// An endpoint and what reached its meeting-point handler.
struct End {
  std::shared_ptr<federation::PunchTransport> t;
  std::shared_ptr<federation::PunchEndpoint> ep;
  std::mutex mu;
  std::vector<std::string> meet;
  PublicKey pub{};
  int port = 0;

  explicit End(uint8_t key, Options o = {}) : t(NewTransport(std::move(o))), pub(PubOf(KeyOf(key))) {
    ep = t->Open(KeyOf(key), [this](const UDPAddr&, std::string_view d) {
           std::lock_guard lock(mu);
           meet.emplace_back(d);
         }).value();
    // The port, from a datagram sent to a probe socket.
    int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{.sin_family = AF_INET};
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
    (void)ep->Send("probe", Local(ntohs(a.sin_port)));
    char buf[16];
    sockaddr_in from{};
    len = sizeof from;
    timeval tv{.tv_sec = 2};
    setsockopt(probe, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    recvfrom(probe, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    port = ntohs(from.sin_port);
    close(probe);
  }
  ~End() { ep->Close(1s); }
  UDPAddr Addr() const { return Local(port); }
};

auto Accepting(const PublicKey& want) {
  return [want](const PublicKey& k) -> Status {
    if (k != want) return Fail(federation::kErrBadSignature);
    return Ok();
  };
}

Result<std::shared_ptr<federation::PunchConn>> DialWithin(End& from, End& to, std::function<Status(const PublicKey&)> check,
                                                           Duration limit = 5s) {
  auto [ctx, cancel] = WithTimeout(Context(), limit);
  Result<std::shared_ptr<federation::PunchConn>> c = from.ep->Dial(ctx, to.Addr(), std::move(check));
  cancel();
  return c;
}

std::string ReadAll(http::Stream& s, size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    Result<size_t> got = s.Read(std::span(buf, std::min(sizeof buf, n - out.size())));
    if (!got || *got == 0) break;
    out.append(buf, *got);
  }
  return out;
}

TEST(QuicConnections, KeysStreamsAndRefusedHandshakes) {
  End a(1), b(3);
  Result<std::shared_ptr<federation::PunchConn>> c = DialWithin(a, b, Accepting(b.pub));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ((*c)->PeerKey().value(), b.pub);
  auto [actx, acancel] = WithTimeout(Context(), 5s);
  std::shared_ptr<federation::PunchConn> s = b.ep->Accept(actx).value();
  acancel();
  EXPECT_EQ(s->PeerKey().value(), a.pub);
  EXPECT_TRUE(federation::SameAddr(s->Remote(), a.Addr()));
  // A stream each way, 1 MiB through.
  std::unique_ptr<http::Stream> out = (*c)->Open(Context()).value();
  std::string big(1 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
  std::thread writer([&] {
    ASSERT_TRUE(out->Write(big));
    out->Close();
  });
  std::unique_ptr<http::Stream> in = s->Accept().value();
  EXPECT_TRUE(ReadAll(*in, big.size() + 1) == big);
  writer.join();
  // The dialler's check refuses another key: no connection.
  Result<std::shared_ptr<federation::PunchConn>> wrong = DialWithin(a, b, Accepting(PubOf(KeyOf(9))));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "federation: bad signature");
  // Ends that offer another protocol, no certificate, or TLS 1.2 only: no connection.
  for (Options o : {Options{.alpn = "other/1"}, Options{.client_certificate = false}, Options{.tls12 = true}}) {
    End odd(5, o);
    EXPECT_FALSE(DialWithin(odd, b, [](const PublicKey&) { return Ok(); }, 3s)) << o.alpn << o.client_certificate;
  }
  // Ending one side ends the other with its reason.
  (*c)->Abort("not introduced");
  EXPECT_EQ(s->Wait(), "not introduced");
  EXPECT_TRUE(s->Ended());
}

// A context that has ended, or ends while they wait, ends a dial, the wait for an incoming
// connection and the wait for a stream.
TEST(QuicConnections, EndedContextsEndTheWaits) {
  End a(1), b(3);
  std::shared_ptr<federation::PunchConn> c = DialWithin(a, b, Accepting(b.pub)).value();
  auto [ended, end] = WithCancel(Context());
  end();
  EXPECT_FALSE(a.ep->Dial(ended, b.Addr(), Accepting(b.pub)));
  EXPECT_FALSE(a.ep->Accept(ended));
  std::vector<std::unique_ptr<http::Stream>> open;
  for (int i = 0; i < 64; ++i) open.push_back(c->Open(Context()).value());
  EXPECT_FALSE(c->Open(ended)) << "no room, and the context ended";
  for (int round = 0; round < 20; ++round) {
    auto [ctx, cancel] = WithCancel(Context());
    std::thread waiting([&, ctx] {
      EXPECT_FALSE(a.ep->Accept(ctx));
      EXPECT_FALSE(c->Open(ctx));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 3));
    cancel();
    waiting.join();
  }
}

TEST(QuicConnections, MeetingPointDatagramsShareTheSocket) {
  End a(1);
  int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{.sin_family = AF_INET, .sin_port = htons(static_cast<uint16_t>(a.port))};
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  const std::string four("\0QMM", 4), five("\0QMM\x04", 5);
  sendto(u, four.data(), four.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  sendto(u, five.data(), five.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  close(u);
  ASSERT_TRUE(testing::Eventually([&] {
    std::lock_guard lock(a.mu);
    return !a.meet.empty();
  }));
  std::this_thread::sleep_for(50ms);
  std::lock_guard lock(a.mu);
  EXPECT_EQ(a.meet, std::vector<std::string>{five}) << "four bytes of magic are QUIC's";
}

TEST(QuicStreams, ReadDeadlinesAndTheStreamAllowance) {
  End a(1), b(3);
  std::shared_ptr<federation::PunchConn> c = DialWithin(a, b, Accepting(b.pub)).value();
  std::shared_ptr<federation::PunchConn> s = b.ep->Accept(Context()).value();
  std::unique_ptr<http::Stream> out = c->Open(Context()).value();
  ASSERT_TRUE(out->Write("x"));
  std::unique_ptr<http::Stream> in = s->Accept().value();
  char buf[4];
  ASSERT_EQ(in->Read(buf).value(), 1u);
  // A waiting read whose deadline moves later keeps waiting; into the past it fails at once.
  // The first deadline leaves the test room to move it on a loaded machine.
  in->SetReadDeadline(Now() + 300ms);
  std::atomic<bool> done{false};
  Result<size_t> got = size_t{0};
  std::thread reader([&] {
    got = in->Read(buf);
    done = true;
  });
  std::this_thread::sleep_for(30ms);
  in->SetReadDeadline(Now() + 10s);
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(done.load()) << "the moved deadline holds it";
  auto moved = std::chrono::steady_clock::now();
  in->SetReadDeadline(Now() - 1s);
  reader.join();
  EXPECT_LT(std::chrono::steady_clock::now() - moved, 2s);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), http::kErrDeadline));
  // No deadline: the read waits for the bytes.
  in->SetReadDeadline(std::nullopt);
  std::thread late([&] {
    std::this_thread::sleep_for(50ms);
    (void)out->Write("y");
  });
  EXPECT_EQ(in->Read(buf).value(), 1u);
  late.join();
  // 64 streams open at once; the 65th waits for one to end.
  std::vector<std::unique_ptr<http::Stream>> open;
  for (int i = 0; i < 63; ++i) {
    open.push_back(c->Open(Context()).value());
    ASSERT_TRUE(open.back()->Write("z"));
  }
  auto [short_ctx, cancel] = WithTimeout(Context(), 300ms);
  EXPECT_FALSE(c->Open(short_ctx)) << "a 65th stream waits";
  cancel();
  std::atomic<bool> opened{false};
  std::thread more([&] {
    if (c->Open(Context())) opened = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(opened.load());
  // The other end takes a stream and both close it: room for one more.
  std::vector<std::unique_ptr<http::Stream>> taken;
  for (int i = 0; i < 63; ++i) taken.push_back(s->Accept().value());
  open[0]->Close();
  taken[0]->Close();
  EXPECT_EQ(ReadAll(*taken[0], 10), "z");
  EXPECT_TRUE(testing::Eventually([&] { return opened.load(); }));
  if (!opened) c->Abort("");
  more.join();
}

TEST(QuicConnections, IdleConnectionsOnAnInjectedClock) {
  // The steady clock, moved on by the test.
  std::atomic<uint64_t> now{0};
  auto clock = [&] {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count()) +
           now.load();
  };
  auto quiet = std::make_shared<std::atomic<bool>>(false);
  End a(1, Options{.clock = clock}), b(3, Options{.clock = clock, .silent = quiet});
  std::shared_ptr<federation::PunchConn> c = DialWithin(a, b, Accepting(b.pub)).value();
  std::shared_ptr<federation::PunchConn> s = b.ep->Accept(Context()).value();
  // Steps of 5 s, each ending with 50 ms once the loops acted on the big part: an end holds
  // its acknowledgement back for some milliseconds, and were it sent only at the next big
  // step, the connections would measure round trips of seconds, and a silent end would be
  // given up only after three of their much longer retransmission time-outs.
  auto advance = [&](int seconds) {
    for (int i = 0; i < seconds; i += 5) {
      for (uint64_t step : {4'950'000'000ull, 50'000'000ull}) {
        now += step;
        Poke(*a.t);
        Poke(*b.t);
        std::this_thread::sleep_for(10ms);
      }
    }
  };
  // Keep-alives hold an idle connection: 200 s of nothing else.
  advance(200);
  EXPECT_FALSE(c->Ended());
  EXPECT_FALSE(s->Ended());
  // The other end goes silent: the connection ends 120 s after it last heard from it, counted
  // from the first keep-alive left unanswered (an end's idle time starts again when it sends
  // the first packet that asks for an answer since it last received one), at most 15 s later.
  quiet->store(true);
  advance(115);
  EXPECT_FALSE(c->Ended());
  advance(25);
  ASSERT_TRUE(testing::Eventually([&] { return c->Ended(); }));
  EXPECT_EQ(c->Wait(), "idle");
}

}  // namespace
}  // namespace quillmere::quic
