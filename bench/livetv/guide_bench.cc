// Importing a big XMLTV guide against the bare work under it, side by side in one run: a
// guide of about 100 MB holding 300,000 programmes of 5,000 channels, served gzip-compressed
// on loopback, is fetched, decompressed, read, matched and stored by RefreshGuideFor; the
// reference is `zcat` of the same file into /dev/null plus bare inserts of the same
// 300,000 rows in transactions of 2,000. ratio is the import's time over the reference's;
// mib_peak_rss the process's resident peak during the import above what it held before
// (the guide is read as a stream: it must stay far below the document's size).
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "../catalog/bench_util.h"
#include "base/format.h"
#include "base/process.h"
#include "livetv/livetv.h"
#include "livetv/sqlstore/sqlstore.h"
#include "platform/secretbox/secretbox.h"
#include "sqlitedb/sqlitedb.h"
#include "testing/test_server.h"

namespace {

using namespace quillmere;
using Clock = std::chrono::steady_clock;

constexpr int kChannels = 5000;
constexpr int kPerChannel = 60;  // 300,000 programmes of 30 minutes: 30 hours each

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The resident peak in KiB (VmHWM), after clearing it when reset is asked.
int64_t PeakKiB(bool reset) {
  if (reset) std::ofstream("/proc/self/clear_refs") << "5";
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6));
  return 0;
}

struct Guide {
  std::string dir;
  std::string gz;  // the compressed document
  Time start;

  Guide() : start(Now() - hours(1)) {
    char tmpl[] = "/tmp/qm-guide-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    gzFile out = gzopen((dir + "/guide.xml.gz").c_str(), "wb6");
    std::string buf = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tv generator-info-name=\"bench\">\n";
    for (int c = 1; c <= kChannels; c++)
      buf += Sprintf("<channel id=\"c%d.fr\"><display-name>Chaîne %d</display-name><lcn>%d</lcn></channel>\n", c, c, c);
    const std::string desc(200, 'd');
    for (int i = 0; i < kPerChannel; i++) {
      for (int c = 1; c <= kChannels; c++) {
        const Time at = start + minutes(30) * i;
        auto stamp = [](Time t) {
          std::string s = FormatRFC3339(t);  // 2026-03-15T20:30:00Z
          return s.substr(0, 4) + s.substr(5, 2) + s.substr(8, 2) + s.substr(11, 2) + s.substr(14, 2) +
                 s.substr(17, 2) + " +0000";
        };
        buf += Sprintf(
            "<programme start=\"%s\" stop=\"%s\" channel=\"c%d.fr\"><title lang=\"fr\">Le journal de %d</title>"
            "<desc lang=\"fr\">%s</desc><category lang=\"fr\">Information</category>"
            "<icon src=\"https://img.example.org/p/%d/%d.jpg\"/></programme>\n",
            stamp(at), stamp(at + minutes(30)), c, i, desc, c, i);
        if (buf.size() > (1 << 20)) {
          gzwrite(out, buf.data(), static_cast<unsigned>(buf.size()));
          buf.clear();
        }
      }
    }
    buf += "</tv>\n";
    gzwrite(out, buf.data(), static_cast<unsigned>(buf.size()));
    gzclose(out);
    std::ifstream in(dir + "/guide.xml.gz", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    gz = ss.str();
  }
  ~Guide() { std::filesystem::remove_all(dir); }
};

void BM_GuideImportAgainstZcatAndInserts(benchmark::State& state) {
  if (access("/usr/bin/zcat", X_OK) != 0 && access("/bin/zcat", X_OK) != 0) {
    state.SkipWithError("zcat is not installed");
    return;
  }
  Guide guide;
  testing::TestServer server([&](const testing::SeenRequest&) { return testing::Reply{.body = guide.gz}; });
  double import_ms = 0, ref_ms = 0, peak_mib = 0;
  size_t kept = 0;
  for (auto _ : state) {
    bench::MigratedDB migrated;
    sqlitedb::DB& db = migrated.db();
    Context ctx;
    auto store = livetv::sqlstore::New(db, secretbox::Box::New(std::vector<uint8_t>(32, 5)).value());
    livetv::Source src{.id = id::New(), .kind = "m3u", .name = "Bench", .url = "http://iptv.example.net/l.m3u",
                       .allow_local = true, .state = "active", .xmltv_url = server.URL("/guide.xml.gz"),
                       .max_streams = 0, .created_at = Now(), .updated_at = Now()};
    bench::Must(store->SaveSource(ctx, src), "bench_livetv_guide");
    std::vector<livetv::Channel> channels;
    for (int c = 1; c <= kChannels; c++)
      channels.push_back({.id = id::New(), .source_id = src.id, .number = c, .name = Sprintf("Chaîne %d", c),
                          .guide_id = Sprintf("c%d.fr", c), .variants = {{"auto", "http://iptv.example.net/1.ts"}}});
    bench::Must(store->ReplaceChannels(ctx, src.id, channels), "bench_livetv_guide");
    livetv::Service svc(livetv::Config{.store = store});

    const int64_t before = PeakKiB(true);
    Clock::time_point t0 = Clock::now();
    if (!svc.RefreshGuideFor(ctx, src)) state.SkipWithError("import");
    import_ms += Ms(Clock::now() - t0);
    peak_mib += static_cast<double>(PeakKiB(false) - before) / 1024.0;
    Result<std::vector<livetv::Programme>> got = store->Programmes(ctx, guide.start - hours(1), guide.start + hours(40));
    kept = got ? got->size() : 0;

    // The reference: the same bytes decompressed by zcat, and the same rows inserted bare.
    Clock::time_point r0 = Clock::now();
    Command zcat;
    zcat.path = access("/usr/bin/zcat", X_OK) == 0 ? "/usr/bin/zcat" : "/bin/zcat";
    zcat.args = {"zcat", guide.dir + "/guide.xml.gz"};
    Result<Process> unzip = Start(zcat);  // its output goes to /dev/null
    if (!unzip || !unzip->Wait()) state.SkipWithError("zcat");
    bench::MigratedDB bare;
    bench::Must(sqlitedb::Exec(ctx, bare.db().Writer(),
                               "CREATE TABLE p (id BLOB PRIMARY KEY, channel_id BLOB, start_at INTEGER, end_at INTEGER, "
                               "title TEXT, subtitle TEXT, description TEXT, category TEXT, icon TEXT) STRICT"),
                "bench_livetv_guide");
    for (int at = 0; at < kChannels * kPerChannel; at += 2000) {
      bench::Must(bare.db().WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
                    for (int k = at; k < std::min(at + 2000, kChannels * kPerChannel); k++) {
                      const Time s = guide.start + minutes(30) * (k / kChannels);
                      TRY(sqlitedb::Exec(ctx, tx, "INSERT INTO p VALUES (?, ?, ?, ?, ?, '', ?, 'Information', ?)",
                                         {id::New().Bytes(), channels[k % kChannels].id.Bytes(), UnixMilli(s),
                                          UnixMilli(s + minutes(30)), Sprintf("Le journal de %d", k / kChannels),
                                          std::string(200, 'd'), std::string("https://img.example.org/p.jpg")}));
                    }
                    return Ok();
                  }),
                  "bench_livetv_guide");
    }
    ref_ms += Ms(Clock::now() - r0);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ms_import"] = import_ms / n;
  state.counters["ms_zcat_and_inserts"] = ref_ms / n;
  state.counters["ratio"] = ref_ms > 0 ? import_ms / ref_ms : 0;
  state.counters["mib_peak_rss"] = peak_mib / n;
  state.counters["mib_compressed"] = static_cast<double>(guide.gz.size()) / (1 << 20);
  state.counters["programmes_kept"] = static_cast<double>(kept);
}
BENCHMARK(BM_GuideImportAgainstZcatAndInserts)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
