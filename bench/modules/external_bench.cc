// What reading a manifest and giving a pseudonym cost, each against a reference run in the
// same program. ParseDefinition of a manifest at every limit (32 hosts, 64 settings, 8 icons
// of 8 paths filling their 4096 bytes, 16 surfaces, the longest texts; the text defaults have
// 2560 bytes, since at 4096 the manifest would pass its own size limit) against
// nlohmann::json::parse of the same bytes: it reads the text twice (syntax, then the record)
// and checks every rule, so a small multiple is expected. Of (the key row read, its opening
// and one HMAC) against the plain read of the same settings row: the ratio is what the
// opening and the HMAC add.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/format.h"
#include "modules/external/external.h"
#include "modules/sqlstore/sqlstore.h"
#include "modules/subject/subject.h"
#include "platform/secretbox/secretbox.h"
#include "sqlitedb/migrations/migrations.h"
#include "sqlitedb/sqlitedb.h"

namespace quillmere {
namespace {

using nlohmann::ordered_json;

std::string Manifest() {
  ordered_json j = {{"protocol", 1},
                    {"id", "x." + std::string(62, 'm')},
                    {"version", std::string(32, '1')},
                    {"name", std::string(80, 'n')},
                    {"description", std::string(1000, 'd')},
                    {"category", "metadata"},
                    {"support", "experimental"},
                    {"requires", {"metadata.tmdb"}},
                    {"program", std::string(128, 'p')}};
  ordered_json hosts = ordered_json::array();
  for (int i = 0; i < 32; ++i) hosts.push_back({{"host", Sprintf("h%02d.example.org", i)}, {"why", std::string(200, 'w')}});
  j["capabilities"] = {{"network_hosts", hosts}, {"network_public", {{"why", std::string(200, 'w')}}}};
  ordered_json settings = ordered_json::array();
  for (int i = 0; i < 64; ++i)
    settings.push_back({{"key", Sprintf("s%02d", i)},
                        {"label", std::string(120, 'l')},
                        {"help", std::string(500, 'h')},
                        {"type", "text"},
                        {"default", std::string(2560, 't')},
                        {"required", false}});
  j["settings"] = settings;
  ordered_json surfaces = ordered_json::array();
  for (int i = 0; i < 16; ++i)
    surfaces.push_back({{"name", Sprintf("s%02d", i)},
                        {"placement", "nav"},
                        {"clients", {{"tv", true}, {"web", true}, {"mobile", false}}},
                        {"audience", "everyone"},
                        {"refresh_s", 86400},
                        {"label", {{"fr", std::string(60, 'f')}, {"en", std::string(60, 'e')}}},
                        {"icon", "film"},
                        {"custom_icon", "i0"},
                        {"since", 100}});
  j["surfaces"] = surfaces;
  std::string path = "M-1000 1000";
  while (path.size() + 8 <= 512) path += "L1e3 .5z";
  ordered_json icons = ordered_json::object();
  for (int i = 0; i < 8; ++i) icons["i" + std::to_string(i)] = std::vector<std::string>(8, path);
  j["icons"] = icons;
  return j.dump();
}

void BM_ParseDefinition(benchmark::State& state) {
  std::string doc = Manifest();
  if (Result<modules::external::Definition> d = modules::external::ParseDefinitionBytes(doc); !d) {
    std::fprintf(stderr, "bench: the manifest is refused: %s\n", d.error().Message().c_str());
    std::abort();
  }
  double manifest_ns = 0, json_ns = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto d = modules::external::ParseDefinitionBytes(doc);
    auto t1 = std::chrono::steady_clock::now();
    auto j = nlohmann::json::parse(doc);
    auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(d);
    benchmark::DoNotOptimize(j);
    manifest_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    json_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  state.counters["bytes"] = static_cast<double>(doc.size());
  state.counters["us_manifest"] = manifest_ns / 1e3 / static_cast<double>(state.iterations());
  state.counters["us_json"] = json_ns / 1e3 / static_cast<double>(state.iterations());
  state.counters["ratio"] = json_ns > 0 ? manifest_ns / json_ns : 0;
}
BENCHMARK(BM_ParseDefinition)->Unit(benchmark::kMicrosecond);

void BM_Of(benchmark::State& state) {
  char tmpl[] = "/tmp/qmbench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  std::string dir = tmpl, path = dir + "/quillmere.db";
  Context ctx;
  {
    auto m = sqlitedb::Migrator::New(path, migrations::Files()).value();
    if (!m->Up(ctx) || !m->Close()) std::abort();
  }
  auto db = sqlitedb::DB::Open(ctx, path).value();
  auto store = modules::sqlstore::New(*db);
  auto keys = modules::subject::NewKeys(store, secretbox::Box::New(secretbox::Bytes(32, 0x42)).value());
  id::ID account = id::New();
  if (!keys->Of(ctx, "x.sample", account)) std::abort();
  const std::string row = modules::subject::SettingKey("x.sample");
  double of_ns = 0, read_ns = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto p = keys->Of(ctx, "x.sample", account);
    auto t1 = std::chrono::steady_clock::now();
    auto r = store->Settings(ctx, row);
    auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(p);
    benchmark::DoNotOptimize(r);
    of_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    read_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  state.counters["us_of"] = of_ns / 1e3 / static_cast<double>(state.iterations());
  state.counters["us_read"] = read_ns / 1e3 / static_cast<double>(state.iterations());
  state.counters["ratio"] = read_ns > 0 ? of_ns / read_ns : 0;
  (void)db->Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Of)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quillmere
