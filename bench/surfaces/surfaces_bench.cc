// What surfaces cost, each against a reference run side by side in the same loop: the check
// of a page of nearly 256 KiB against a plain JSON parse of the same bytes, and the list of
// one person's surfaces over 50 providers of 16 surfaces with 2,400 stored choices against
// the one prefix read of those settings it is built from. The figure is the ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/format.h"
#include "modules/sqlstore/sqlstore.h"
#include "sqlitedb/migrations/migrations.h"
#include "sqlitedb/sqlitedb.h"
#include "surfaces/surfaces.h"

namespace quillmere {
namespace {

// Lists of items with the pieces a real page carries, up to just under the body limit.
std::string LargePage() {
  std::string body = R"({"title":"Téléchargements","blocks":[)";
  // This is a Sprintf format: the three %d take the same running number, and the doubled percent
  // sign comes out as one, giving "27 %".
  std::string item =
      R"({"id":"dl%d","title":"Un titre de film assez long (2019) 1080p","detail":"Reçu 1,2 Go sur 4,5 Go","value":"27 %%",)"
      R"("progress":0.27,"tone":"progress","image":{"asset":"poster-%d.png"},)"
      R"("action":{"type":"invoke","action":"pause","params":{"id":"dl%d"}},"live":true})";
  int n = 0;
  for (int block = 0; block < 200; ++block) {
    std::string list = std::string(block ? "," : "") + R"({"type":"list","items":[)";
    // n keeps counting across blocks while i restarts, so ids stay distinct over the page and the
    // first item of each list gets no comma.
    for (int i = 0; i < 50; ++i, ++n) list += (i ? "," : "") + Sprintf(item, n, n, n);
    list += "]}";
    // The 2 reserves room for the closing "]}" added on return, and list already includes its
    // leading comma. A block that would bring the page exactly to the limit is still added; one
    // byte more ends the loop.
    if (body.size() + list.size() + 2 > surfaces::kMaxBody) break;
    body += list;
  }
  return body + "]}";
}

void BM_CheckPageAgainstParse(benchmark::State& state) {
  const std::string body = LargePage();
  surfaces::Check check{.module = "bench.downloads"};
  // A refused page could end the check early and make it look cheap, so the page must pass once
  // before anything is timed.
  if (Result<surfaces::Page> first = surfaces::CheckPage(check, body); !first) {
    fprintf(stderr, "bench_surfaces: %s\n", first.error().Message().c_str());
    std::abort();
  }
  double check_ns = 0, parse_ns = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto page = surfaces::CheckPage(check, body);
    auto t1 = std::chrono::steady_clock::now();
    auto parsed = nlohmann::json::parse(body);
    auto t2 = std::chrono::steady_clock::now();
    // Both results are used after the last clock read, and they are destroyed at the end of the
    // iteration, so freeing them counts for neither side.
    benchmark::DoNotOptimize(page);
    benchmark::DoNotOptimize(parsed);
    check_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    parse_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  state.counters["bytes"] = static_cast<double>(body.size());
  // Nanoseconds over 1e6 are milliseconds: 10,000,000 ns over 5 iterations shows as 2 ms.
  state.counters["ms_check"] = check_ns / 1e6 / static_cast<double>(state.iterations());
  state.counters["ms_parse"] = parse_ns / 1e6 / static_cast<double>(state.iterations());
  state.counters["ratio"] = parse_ns > 0 ? check_ns / parse_ns : 0;
}
BENCHMARK(BM_CheckPageAgainstParse)->Unit(benchmark::kMillisecond);

// A provider that does nothing but declare surfaces. Listing is what gets measured, so the calls
// that would render, act or fetch an asset just return an error.
class Declares : public surfaces::Provider {
 public:
  explicit Declares(std::vector<surfaces::Decl> d) : decls_(std::move(d)) {}
  Result<std::string> Action(const Context&, const surfaces::Request&, std::string_view, const nlohmann::json&) override {
    return Fail(surfaces::kErrModuleFailed);
  }
  Result<surfaces::AssetFile> Asset(const Context&, std::string_view) override { return Fail(surfaces::kErrNoSuchAsset); }
  Result<std::string> Render(const Context&, const surfaces::Request&) override { return Fail(surfaces::kErrModuleFailed); }
  // Returns a copy, so the provider's own declarations stay intact from one call to the next.
  std::vector<surfaces::Decl> Surfaces() override { return decls_; }

 private:
  std::vector<surfaces::Decl> decls_;
};

// Member order matters: members are destroyed in reverse, so the store goes before the database it
// was built on.
struct RegistryFixture {
  std::string dir;
  std::unique_ptr<sqlitedb::DB> db;
  std::shared_ptr<modules::sqlstore::Store> store;
  std::shared_ptr<surfaces::Registry> reg;

  RegistryFixture() {
    char tmpl[] = "/tmp/qmbench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    std::string path = dir + "/quillmere.db";
    Context ctx;
    auto m = sqlitedb::Migrator::New(path, migrations::Files()).value();
    // The schema is brought up to date and the migrator closed before the database is opened for
    // use.
    if (!m->Up(ctx) || !m->Close()) std::abort();
    db = sqlitedb::DB::Open(ctx, path).value();
    store = modules::sqlstore::New(*db);
    // Every module is reported as enabled, so no provider drops out of the list on that account.
    reg = surfaces::New({.store = store, .enabled = [](const Context&, std::string_view) { return true; }});
    std::map<std::string, std::optional<std::string>> choices;
    const char* audiences[] = {"everyone", "downloads_allowed", "live_tv_allowed", "admins"};
    for (int p = 0; p < 50; ++p) {
      std::vector<surfaces::Decl> decls;
      for (int s = 0; s < 16; ++s) {
        // The four audiences fall on four surfaces each per provider. The mobile client is on for
        // even s only.
        surfaces::Decl d{.module = Sprintf("bench.m%02d", p), .name = Sprintf("surface_%02d", s), .placement = "nav",
                         .clients = {{"tv", true}, {"web", true}, {"mobile", s % 2 == 0}},
                         .audience = audiences[s % 4], .refresh_s = 30,
                         .label = {{"fr", "Une surface"}, {"en", "A surface"}}, .icon = "star"};
        // 50 providers * 16 surfaces * 3 clients gives the 2,400 choices the benchmark expects; a
        // change to any of these counts must be carried over to the check there. A mobile choice
        // is stored even where the declaration turns mobile off.
        for (const char* client : {"tv", "web", "mobile"}) {
          // For each provider and client, s = 0, 3, 6, 9, 12 and 15 are switched off, and the
          // other ten are given the admins audience.
          choices[surfaces::SettingKey(d.module, d.name, client)] = s % 3 == 0 ? R"({"enabled":false})" : R"({"audience":"admins"})";
        }
        // d is moved away only here, after its module and name have served to build the setting
        // keys.
        decls.push_back(std::move(d));
      }
      reg->Add(std::make_shared<Declares>(std::move(decls)));
    }
    if (!store->Put(ctx, choices, std::nullopt, Now())) std::abort();
  }
  ~RegistryFixture() {
    // The registry is released first, then the database is closed, and only then is the folder
    // holding its file removed.
    reg.reset();
    (void)db->Close();
    std::filesystem::remove_all(dir);
  }
};

void BM_ListAgainstSettingsRead(benchmark::State& state) {
  // The fixture is local, so each call of this function by the library builds a new database; that
  // setup lies outside the timed loop.
  RegistryFixture f;
  identity::Principal admin;
  admin.role = "admin";
  double list_ns = 0, read_ns = 0;
  size_t listed = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto list = f.reg->List(Context(), "web", 2, "fr", admin);
    auto t1 = std::chrono::steady_clock::now();
    auto rows = f.store->Settings(Context(), "surface.");
    auto t2 = std::chrono::steady_clock::now();
    // The prefix read must return exactly the choices the fixture stored; otherwise the reference
    // would be reading a different amount than intended.
    if (!list || !rows || rows->size() != 2400) state.SkipWithError("list");
    listed = list ? list->size() : 0;
    list_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    read_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  state.counters["listed"] = static_cast<double>(listed);
  state.counters["ms_list"] = list_ns / 1e6 / static_cast<double>(state.iterations());
  state.counters["ms_read"] = read_ns / 1e6 / static_cast<double>(state.iterations());
  state.counters["ratio"] = read_ns > 0 ? list_ns / read_ns : 0;
}
BENCHMARK(BM_ListAgainstSettingsRead)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillmere
