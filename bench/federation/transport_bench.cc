// The ways a linked server is reached, on loopback. Signed peer requests through the
// connections a linked server holds open (reverse tunnels) against the same requests sent
// straight to it, in the same run (p50 of each in microseconds, requests a second, ratio).
// Then a punched QUIC connection: a 256 MiB answer of the peer API over one of its streams
// against the same answer over the TCP peer route (bytes a second of each, ratio), and small
// requests a second over one punched connection.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "../catalog/bench_util.h"
#include "bench_util.h"
#include "base/format.h"
#include "federation/peer.h"
#include "federation/punch.h"
#include "federation/service.h"
#include "federation/sqlstore/sqlstore.h"
#include "notify/installkey.h"
#include "transport/httpserver/server.h"
#include "transport/quic/quic.h"

namespace {

using namespace quillmere;
using namespace quillmere::federation;
using benchutil::KeyOf;
using benchutil::Owner;
using benchutil::Percentile;
using benchutil::PubOf;

// One server: its database, owner, service, and its peer API served on loopback.
struct Server {
  bench::MigratedDB db;
  Context ctx;
  id::ID owner = id::New();
  std::shared_ptr<sqlstore::Store> store = sqlstore::New(db.db());
  std::shared_ptr<Service> svc;
  std::unique_ptr<httpserver::Server> http;
  std::thread serving;
  std::string url;

  explicit Server(uint8_t key) {
    bench::Must(sqlitedb::Exec(ctx, db.db().Writer(),
                               "INSERT INTO accounts (id, email, email_normalized, password_hash, role, display_name, "
                               "color, created_at, updated_at, password_changed_at) VALUES (?1, 'o@x', 'o@x', "
                               "'$argon2id$b', 'admin', 'O', '#000000', 0, 0, 0)",
                               {owner.Bytes()}),
                "bench_federation_transport");
    Options o;
    o.key = KeyOf(key);
    o.accounts = std::make_shared<Owner>(owner);
    o.visible = [](const Context&, const identity::Principal&) -> Result<std::vector<id::ID>> {
      return std::vector<id::ID>{};
    };
    o.allow_loopback = true;
    svc = Service::New(store, std::move(o)).value();
    auto listener = std::shared_ptr<httpserver::Listener>(httpserver::Listen("127.0.0.1:0").value());
    url = "http://" + listener->Addr();
    http = std::make_unique<httpserver::Server>(httpserver::Options{}, svc->PeerHandler());
    serving = std::thread([this, listener] { (void)http->Serve(*listener); });
  }
  ~Server() {
    (void)http->Shutdown(Context());
    serving.join();
  }
};

// A's link of the other server, and the other's of A, which reaches A at its address.
std::pair<Link, Link> LinkPair(Server& a, Server& other) {
  Link la, lo;
  la.id = id::New();
  lo.id = id::New();
  la.account_id = a.owner;
  lo.account_id = other.owner;
  la.peer_key = other.svc->Pub();
  lo.peer_key = a.svc->Pub();
  la.peer_link_id = lo.id;
  lo.peer_link_id = la.id;
  la.peer_name = lo.peer_name = "x";
  lo.addresses = {a.url};
  la.created_at = lo.created_at = Now();
  bench::Must(a.store->CreateLink(a.ctx, la), "bench_federation_transport");
  bench::Must(other.store->CreateLink(other.ctx, lo), "bench_federation_transport");
  return {la, lo};
}

void BM_SignedThroughATunnelAgainstDirect(benchmark::State& state) {
  // B holds tunnels open to A; C is reached directly by A. Both answer the same route.
  Server a(1), b(3), c(5);
  auto [ab, ba] = LinkPair(a, b);
  auto [ac, ca] = LinkPair(a, c);
  ac.addresses = {c.url};
  auto [ctx, cancel] = WithCancel(Context());
  std::thread run([&, x = ctx] { b.svc->RunTunnels(x); });
  while (b.svc->TunnelCounts(ba.id).first < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::vector<double> tunnel_us, direct_us;
  auto timed = [](auto f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  };
  size_t i = 0;
  for (auto _ : state) {
    tunnel_us.push_back(timed([&] {
      if (!a.svc->Call(a.ctx, "POST", "/api/v1/federation/peer/changed", ab, "{}")) std::abort();
    }));
    direct_us.push_back(timed([&] {
      if (!a.svc->Call(a.ctx, "POST", "/api/v1/federation/peer/changed", ac, "{}")) std::abort();
    }));
    // Each link serves 60 requests a second.
    if (++i % 50 == 0) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  cancel();
  run.join();
  const double t = Percentile(tunnel_us, 0.5), d = Percentile(direct_us, 0.5);
  state.counters["us_tunnel_p50"] = t;
  state.counters["us_direct_p50"] = d;
  state.counters["tunnel_per_s"] = t > 0 ? 1e6 / t : 0;
  state.counters["direct_per_s"] = d > 0 ? 1e6 / d : 0;
  state.counters["ratio"] = d > 0 ? t / d : 0;
}
BENCHMARK(BM_SignedThroughATunnelAgainstDirect)->Iterations(200)->Unit(benchmark::kMillisecond);

// An answer of n bytes, or a tiny one, whatever the request.
http::Handler Answering(size_t n) {
  return [n](http::ResponseWriter& w, http::Request& r) {
    const size_t size = r.url.path == "/big" ? n : 2;
    w.Headers().Set("Content-Length", std::to_string(size));
    w.WriteHeader(200);
    const std::string piece(256 << 10, 'x');
    for (size_t sent = 0; sent < size; sent += piece.size())
      if (!w.Write(std::string_view(piece).substr(0, std::min(piece.size(), size - sent)))) return;
  };
}

size_t Drain(const outbound::Client& c, const std::string& url) {
  Result<outbound::StreamResponse> s = c.Do(Context(), outbound::Request{.url = url});
  if (!s || s->status != 200) std::abort();
  std::vector<char> buf(256 << 10);
  size_t got = 0;
  for (;;) {
    Result<size_t> n = s->body->Read(buf);
    if (!n) std::abort();
    if (*n == 0) break;
    got += *n;
  }
  s->body->Close();
  return got;
}

void BM_PunchedAgainstTCP(benchmark::State& state) {
  constexpr size_t kBytes = 256u << 20;
  auto quic_a = quic::NewTransport(), quic_b = quic::NewTransport();
  auto nothing = [](const UDPAddr&, std::string_view) {};
  std::shared_ptr<PunchEndpoint> ea = quic_a->Open(KeyOf(1), nothing).value();
  std::shared_ptr<PunchEndpoint> eb = quic_b->Open(KeyOf(3), nothing).value();
  // B's port, from a datagram it sends to a probe.
  int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in pa{.sin_family = AF_INET};
  inet_pton(AF_INET, "127.0.0.1", &pa.sin_addr);
  bind(probe, reinterpret_cast<sockaddr*>(&pa), sizeof pa);
  socklen_t len = sizeof pa;
  getsockname(probe, reinterpret_cast<sockaddr*>(&pa), &len);
  (void)eb->Send("p", UDPAddr{.ip = net::Addr::Parse("127.0.0.1").value(), .port = ntohs(pa.sin_port)});
  sockaddr_in from{};
  len = sizeof from;
  char one;
  recvfrom(probe, &one, 1, 0, reinterpret_cast<sockaddr*>(&from), &len);
  close(probe);
  const UDPAddr b_addr{.ip = net::Addr::Parse("127.0.0.1").value(), .port = ntohs(from.sin_port)};
  std::shared_ptr<PunchConn> qa =
      ea->Dial(Context(), b_addr, [](const PublicKey&) { return Ok(); }).value();
  std::shared_ptr<PunchConn> qb = eb->Accept(Context()).value();
  PeerConn client_side(qa, PubOf(KeyOf(3)), Now(), Answering(kBytes));
  PeerConn server_side(qb, PubOf(KeyOf(1)), Now(), Answering(kBytes));
  // The TCP route: the same answer from an HTTP server on loopback.
  auto listener = std::shared_ptr<httpserver::Listener>(httpserver::Listen("127.0.0.1:0").value());
  const std::string tcp = "http://" + listener->Addr();
  httpserver::Server http(httpserver::Options{}, Answering(kBytes));
  std::thread serving([&] { (void)http.Serve(*listener); });
  outbound::Client plain = outbound::New(ClientOptions(true));
  std::vector<double> punched_bps, tcp_bps;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (Drain(client_side.Client(), "http://punched/big") != kBytes) std::abort();
    punched_bps.push_back(kBytes / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    t0 = std::chrono::steady_clock::now();
    if (Drain(plain, tcp + "/big") != kBytes) std::abort();
    tcp_bps.push_back(kBytes / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  // Small requests over the one connection.
  auto t0 = std::chrono::steady_clock::now();
  constexpr int kSmall = 500;
  for (int i = 0; i < kSmall; ++i)
    if (Drain(client_side.Client(), "http://punched/small") != 2) std::abort();
  const double small_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  (void)http.Shutdown(Context());
  serving.join();
  client_side.Close();
  server_side.Close();
  ea->Close(std::chrono::seconds(1));
  eb->Close(std::chrono::seconds(1));
  const double p = Percentile(punched_bps, 0.5), t = Percentile(tcp_bps, 0.5);
  state.counters["MBps_punched"] = p / 1e6;
  state.counters["MBps_tcp"] = t / 1e6;
  state.counters["tcp_over_punched"] = p > 0 ? t / p : 0;
  state.counters["small_per_s"] = kSmall / small_s;
}
BENCHMARK(BM_PunchedAgainstTCP)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
