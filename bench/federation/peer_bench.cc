// What the peer API's frame costs a linked server's request: signed POSTs of 20 links
// through the peer handler (signature, link read, per-link rate, replay guard, owner's
// rights, signed answer), against unsigned hello requests through the same handler in the
// same run. Figures: p50 and p99 of each in microseconds, and their ratio at p50.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "../catalog/bench_util.h"
#include "base/format.h"
#include "federation/peer.h"
#include "federation/service.h"
#include "federation/sqlstore/sqlstore.h"
#include "notify/installkey.h"

namespace {

using namespace quillmere;
using namespace quillmere::federation;

PrivateKey KeyOf(uint8_t fill) {
  std::array<uint8_t, 32> seed{};
  seed.fill(fill);
  return notify::InstallKeyFromSeed(seed).value().bytes;
}

class Owner final : public Accounts {
 public:
  explicit Owner(id::ID id) : id_(id) {}
  std::string DisplayName(const Context&, const id::ID&) override { return "Zoé"; }
  Result<std::vector<Member>> Household(const Context&) override { return std::vector<Member>{}; }
  Result<std::optional<identity::Principal>> Principal(const Context&, const id::ID&) override {
    identity::Principal p;
    p.account_id = id_;
    p.role = "admin";
    return std::optional<identity::Principal>(p);
  }

 private:
  id::ID id_;
};

double Percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

void BM_SignedAgainstHello(benchmark::State& state) {
  bench::MigratedDB db;
  Context ctx;
  id::ID owner = id::New();
  bench::Must(sqlitedb::Exec(ctx, db.db().Writer(),
                             "INSERT INTO accounts (id, email, email_normalized, password_hash, role, display_name, "
                             "color, created_at, updated_at, password_changed_at) VALUES (?1, 'o@x', 'o@x', '$argon2id$b', "
                             "'admin', 'O', '#000000', 0, 0, 0)",
                             {owner.Bytes()}),
              "bench_federation_peer");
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
  state.counters["us_signed_p50"] = Percentile(signed_us, 0.5);
  state.counters["us_signed_p99"] = Percentile(signed_us, 0.99);
  state.counters["us_hello_p50"] = Percentile(hello_us, 0.5);
  state.counters["us_hello_p99"] = Percentile(hello_us, 0.99);
  double hello = Percentile(hello_us, 0.5);
  state.counters["ratio"] = hello > 0 ? Percentile(signed_us, 0.5) / hello : 0;
}
BENCHMARK(BM_SignedAgainstHello)->Iterations(2000)->Unit(benchmark::kMillisecond);

}  // namespace
