// What the peer API's frame costs a linked server's request: signed POSTs of 20 links
// through the peer handler (signature, link read, per-link rate, replay guard, owner's
// rights, signed answer), against unsigned hello requests through the same handler in the
// same run. Figures: p50 and p99 of each in microseconds, and their ratio at p50; once in
// process, once over loopback between two services (the calling one signs and checks the
// answers). Then the paced answer of a link capped at 100 Mbit/s over loopback, against
// the same answer on an uncapped link: bytes a second of each, and the paced rate over the
// cap.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "../catalog/bench_util.h"
#include "bench_util.h"
#include "base/format.h"
#include "federation/peer.h"
#include "federation/service.h"
#include "federation/sqlstore/sqlstore.h"
#include "notify/installkey.h"
#include "transport/httpserver/server.h"

namespace {

using namespace quillmere;
using namespace quillmere::federation;
using benchutil::KeyOf;
using benchutil::Owner;
using benchutil::Percentile;

// The administrator who owns every link.
id::ID NewOwner(const Context& ctx, bench::MigratedDB& db) {
  id::ID owner = id::New();
  bench::Must(sqlitedb::Exec(ctx, db.db().Writer(),
                             "INSERT INTO accounts (id, email, email_normalized, password_hash, role, display_name, "
                             "color, created_at, updated_at, password_changed_at) VALUES (?1, 'o@x', 'o@x', '$argon2id$b', "
                             "'admin', 'O', '#000000', 0, 0, 0)",
                             {owner.Bytes()}),
              "bench_federation_peer");
  return owner;
}

// p50 and p99 of both kinds of request, and their ratio at p50.
void Report(benchmark::State& state, const std::vector<double>& signed_us, const std::vector<double>& hello_us) {
  state.counters["us_signed_p50"] = Percentile(signed_us, 0.5);
  state.counters["us_signed_p99"] = Percentile(signed_us, 0.99);
  state.counters["us_hello_p50"] = Percentile(hello_us, 0.5);
  state.counters["us_hello_p99"] = Percentile(hello_us, 0.99);
  double hello = Percentile(hello_us, 0.5);
  state.counters["ratio"] = hello > 0 ? Percentile(signed_us, 0.5) / hello : 0;
}

void BM_SignedAgainstHello(benchmark::State& state) {
  bench::MigratedDB db;
  Context ctx;
  id::ID owner = NewOwner(ctx, db);
  auto store = sqlstore::New(db.db());
  std::vector<std::pair<Link, PrivateKey>> links;
  for (int i = 0; i < 20; ++i) {
    PrivateKey k = KeyOf(static_cast<uint8_t>(i + 2));
    Link l;
    l.id = id::New();
    l.account_id = owner;
    std::copy(k.begin() + 32, k.end(), l.peer_key.begin());
    l.peer_link_id = id::New();
    l.peer_name = Sprintf("Serveur %d", i);
    l.created_at = Now();
    bench::Must(store->CreateLink(ctx, l), "bench_federation_peer");
    links.emplace_back(l, k);
  }
  Options o;
  o.key = KeyOf(1);
  o.accounts = std::make_shared<Owner>(owner);
  o.visible = [](const Context&, const identity::Principal&) -> Result<std::vector<id::ID>> {
    return std::vector<id::ID>{};
  };
  auto svc = Service::New(store, std::move(o)).value();
  http::Handler h = svc->PeerHandler();
  auto serve = [&](const std::string& method, const std::string& target, const Link* link, const PrivateKey* key) {
    http::Request r;
    r.method = method;
    r.target = target;
    r.url = ParseURL(target).value();
    r.ctx = ctx;
    if (link) (void)Sign(r.header, *key, method, target, id::Encode("lnk", link->id), "{}", Now());
    r.body = std::make_shared<http::StringBody>(link ? "{}" : "");
    http::ResponseRecorder w;
    auto t0 = std::chrono::steady_clock::now();
    h(w, r);
    double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    if (w.status() != 200) std::abort();
    return us;
  };
  std::vector<double> signed_us, hello_us;
  size_t i = 0;
  for (auto _ : state) {
    auto& [link, key] = links[i++ % links.size()];
    signed_us.push_back(serve("POST", "/api/v1/federation/peer/changed", &link, &key));
    hello_us.push_back(serve("GET", "/api/v1/federation/peer/hello", nullptr, nullptr));
    // The per-link window allows 60 a second: the clock of a busy link moves on.
    if (i % (20 * 50) == 0) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  Report(state, signed_us, hello_us);
}
BENCHMARK(BM_SignedAgainstHello)->Iterations(2000)->Unit(benchmark::kMillisecond);

// Two services over loopback: the holding one (key 1) serving the peer API, and one
// calling service per link (keys 2 to 21) whose link points back at it.
struct Loopback {
  bench::MigratedDB db;
  Context ctx;
  std::shared_ptr<sqlstore::Store> store = sqlstore::New(db.db());
  std::shared_ptr<Service> holder;
  std::vector<std::pair<Link, std::shared_ptr<Service>>> callers;  // the caller's view of its link
  std::unique_ptr<httpserver::Server> server;
  std::thread serving;
  std::string url;

  static Options Base(uint8_t key, id::ID owner) {
    Options o;
    o.key = KeyOf(key);
    o.accounts = std::make_shared<Owner>(owner);
    o.visible = [](const Context&, const identity::Principal&) -> Result<std::vector<id::ID>> {
      return std::vector<id::ID>{};
    };
    o.allow_loopback = true;
    return o;
  }

  // streamed: a route that answers n bytes through the link's pacer.
  Loopback(int links, int max_mbps, size_t streamed) {
    id::ID owner = NewOwner(ctx, db);
    holder = Service::New(store, Base(1, owner)).value();
    auto listener = httpserver::Listen("127.0.0.1:0").value();
    url = "http://" + listener->Addr();
    for (int i = 0; i < links; ++i) {
      PrivateKey k = KeyOf(static_cast<uint8_t>(i + 2));
      Link held;
      held.id = id::New();
      held.account_id = owner;
      std::copy(k.begin() + 32, k.end(), held.peer_key.begin());
      held.peer_link_id = id::New();
      held.peer_name = Sprintf("Serveur %d", i);
      held.max_mbps = i == 0 ? max_mbps : 0;
      held.created_at = Now();
      bench::Must(store->CreateLink(ctx, held), "bench_federation_peer");
      bench::Must(store->UpdateLink(ctx, held, Now()), "bench_federation_peer");  // the cap is set after linking
      Link back = held;
      back.id = held.peer_link_id;
      back.peer_link_id = held.id;
      back.peer_key = holder->Pub();
      back.addresses = {url};
      callers.emplace_back(back, Service::New(store, Base(static_cast<uint8_t>(i + 2), owner)).value());
    }
    http::Handler peer = holder->PeerHandler();
    http::Handler stream = holder->Peer([h = holder, streamed](http::ResponseWriter& w, http::Request& r,
                                                               PeerCall& call) {
      PacedAnswer pa = h->Paced(w, r, call.link);
      w.Headers().Set("Content-Length", std::to_string(streamed));
      w.WriteHeader(200);
      const std::string piece(256 << 10, 'x');
      for (size_t sent = 0; sent < streamed; sent += piece.size()) {
        if (!pa.writer().Write(std::string_view(piece).substr(0, std::min(piece.size(), streamed - sent)))) return;
      }
    });
    server = std::make_unique<httpserver::Server>(
        httpserver::Options{}, [peer, stream](http::ResponseWriter& w, http::Request& r) {
          if (r.url.path == "/stream") return stream(w, r);
          peer(w, r);
        });
    serving = std::thread([this, l = std::shared_ptr<httpserver::Listener>(std::move(listener))] {
      (void)server->Serve(*l);
    });
  }
  ~Loopback() {
    (void)server->Shutdown(Context());
    serving.join();
  }
};

void BM_SignedAgainstHelloOverLoopback(benchmark::State& state) {
  Loopback lb(20, 0, 0);
  outbound::Client plain = outbound::New(ClientOptions(true));
  std::vector<double> signed_us, hello_us;
  size_t i = 0;
  auto timed = [](auto f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  };
  for (auto _ : state) {
    auto& [link, caller] = lb.callers[i++ % lb.callers.size()];
    signed_us.push_back(timed([&] {
      if (!caller->Call(lb.ctx, "POST", "/api/v1/federation/peer/changed", link, "{}")) std::abort();
    }));
    hello_us.push_back(timed([&] {
      Result<outbound::Response> r = plain.Get(lb.ctx, lb.url + "/api/v1/federation/peer/hello");
      if (!r || r->status != 200) std::abort();
    }));
    if (i % (20 * 50) == 0) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  Report(state, signed_us, hello_us);
  state.counters["signed_per_s"] = signed_us.empty() ? 0 : 1e6 / Percentile(signed_us, 0.5);
}
BENCHMARK(BM_SignedAgainstHelloOverLoopback)->Iterations(2000)->Unit(benchmark::kMillisecond);

void BM_PacedAgainstUnpaced(benchmark::State& state) {
  constexpr size_t kBytes = 25'000'000;  // two seconds at 100 Mbit/s
  constexpr int kMbps = 100;
  Loopback lb(2, kMbps, kBytes);
  auto fetch = [&](size_t which) {
    auto& [link, caller] = lb.callers[which];
    auto t0 = std::chrono::steady_clock::now();
    Result<outbound::StreamResponse> s = caller->Stream(lb.ctx, "GET", "/stream", {}, link);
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
    if (got != kBytes) std::abort();
    return static_cast<double>(kBytes) / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  std::vector<double> paced, unpaced;
  for (auto _ : state) {
    paced.push_back(fetch(0));
    unpaced.push_back(fetch(1));
  }
  double p = Percentile(paced, 0.5), u = Percentile(unpaced, 0.5);
  state.counters["MBps_paced"] = p / 1e6;
  state.counters["MBps_unpaced"] = u / 1e6;
  state.counters["paced_over_cap"] = p / (kMbps * 1e6 / 8);
  state.counters["unpaced_over_paced"] = p > 0 ? u / p : 0;
}
BENCHMARK(BM_PacedAgainstUnpaced)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
