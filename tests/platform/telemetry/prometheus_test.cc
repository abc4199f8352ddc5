/*
 * Checks the Prometheus side of telemetry in three steps: how instrument names and units turn into
 * metric names, what text a registry writes, and how process figures are read from a proc tree.
 * The registry test feeds instruments through a meter provider and adds a collector function, then
 * looks for exact lines in one text dump and hands the same dump to promtool when that is
 * installed. The process test builds a small proc tree with known numbers, compares the resulting
 * families with hand-computed values, and then reads the real process with loose bounds.
 */
#include "platform/telemetry/prometheus.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace quillmere::telemetry {
namespace {

// Returns a pointer into the caller's vector, or null when no family has that name. The pointer is
// good only while the vector lives, so a call on a temporary must be used up within the same full
// expression.
const PromFamily* Find(const std::vector<PromFamily>& fs, std::string_view name) {
  for (const auto& f : fs)
    if (f.name == name) return &f;
  return nullptr;
}

// Dots, dashes and slashes become underscores, the unit adds a word (s gives _seconds, By gives
// _bytes), and both counter kinds end in _total. A unit in braces, such as {request}, adds
// nothing.
TEST(PromName, UnitsAndTotals) {
  struct Case {
    std::string name, unit;
    InstrumentKind kind;
    std::string want;
  } cases[] = {
      {"quillmere.db.write.wait", "s", InstrumentKind::kHistogram, "quillmere_db_write_wait_seconds"},
      {"quillmere.db.write.transactions", "", InstrumentKind::kCounter, "quillmere_db_write_transactions_total"},
      {"quillmere.db.connections.waits", "", InstrumentKind::kObservedCounter, "quillmere_db_connections_waits_total"},
      {"quillmere.build.info", "", InstrumentKind::kObservedGauge, "quillmere_build_info"},
      {"http.server.active_requests", "{request}", InstrumentKind::kObservedGauge, "http_server_active_requests"},
      {"cache.size", "By", InstrumentKind::kObservedGauge, "cache_size_bytes"},
      {"sent_bytes_total", "By", InstrumentKind::kCounter, "sent_bytes_total_bytes_total"},
      {"x-y/z", "", InstrumentKind::kObservedGauge, "x_y_z"},
  };
  for (const Case& c : cases) {
    // Name, unit and kind are the inputs that vary; the data points stay empty, so the name must
    // not depend on them.
    MetricData m{"m", c.name, "", c.unit, c.kind, ValueType::kInt64, {}};
    EXPECT_EQ(PromName(m), c.want) << c.name;
  }
  EXPECT_EQ(PromLabelName("http.route"), "http_route");
  // A label name may not start with a digit in Prometheus, hence the key_ prefix.
  EXPECT_EQ(PromLabelName("9lives"), "key_9lives");
}

TEST(Registry, WritesEveryInstrumentAsValidText) {
  auto mp = MeterProvider::New();
  Meter& db = mp->GetMeter("quillmere/sqlitedb");
  auto wait = *db.Float64Histogram("quillmere.db.write.wait",
                                   InstrumentOptions{"Time to obtain the writer.", "s", {0.001, 0.01, 0.1}});
  // With bounds 0.001, 0.01 and 0.1, the value 0.005 falls under 0.01, while 0.5 is above every
  // bound and shows up only under +Inf.
  wait->Record(0.005);
  wait->Record(0.5);
  auto tx = *db.Int64Counter("quillmere.db.write.transactions", InstrumentOptions{"Write transactions by outcome.", "", {}});
  tx->Add(3, {{"outcome", "committed"}});
  tx->Add(1, {{"outcome", "rolled_back"}});
  // The newline and backslash in the help text, and the quote, backslash and newline in the label
  // below, would break the line-based format if written raw.
  auto odd = *db.Int64ObservableGauge("odd.labels", InstrumentOptions{"Line one\nback\\slash", "", {}});
  // The callback holds its own copy of the gauge handle. The value 7 is not stored here; it is
  // reported when the registry collects.
  auto reg_cb = *db.RegisterCallback([odd](Observer& o) { o.Observe(*odd, 7, {{"v", "quote\" and \\ and\nline"}}); });

  Registry reg(mp, {{"service.name", std::string("quillmere")}, {"quillmere.roles", std::vector<std::string>{"api"}}});
  ASSERT_TRUE(reg.Register("process", [] { return ProcessFamilies(); }));
  // A collector name can be taken once: the second call returns false.
  EXPECT_FALSE(reg.Register("process", [] { return ProcessFamilies(); }));
  std::string text = reg.Text();

  EXPECT_NE(text.find("# TYPE quillmere_db_write_wait_seconds histogram\n"), std::string::npos) << text;
  // Buckets are cumulative: le="0.01" counts 0.005 alone, and +Inf counts both values, so it
  // equals the _count line.
  EXPECT_NE(text.find("quillmere_db_write_wait_seconds_bucket{le=\"0.01\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("quillmere_db_write_wait_seconds_bucket{le=\"+Inf\"} 2\n"), std::string::npos);
  EXPECT_NE(text.find("quillmere_db_write_wait_seconds_count 2\n"), std::string::npos);
  EXPECT_NE(text.find("quillmere_db_write_transactions_total{outcome=\"committed\"} 3\n"), std::string::npos);
  EXPECT_NE(text.find("odd_labels{v=\"quote\\\" and \\\\ and\\nline\"} 7\n"), std::string::npos);
  // Help text goes through the same escaping of backslash and newline as label values.
  EXPECT_NE(text.find("# HELP odd_labels Line one\\nback\\\\slash\n"), std::string::npos);
  // Resource attributes become labels of target_info. The list is first written as JSON, ["api"],
  // and its quotes are then escaped again as part of a label value.
  EXPECT_NE(text.find("target_info{service_name=\"quillmere\",quillmere_roles=\"[\\\"api\\\"]\"} 1\n"), std::string::npos);
  // The value differs from run to run, so only the name and the space after it are matched.
  EXPECT_NE(text.find("process_resident_memory_bytes "), std::string::npos);

  // The official checker accepts it.
  if (access("/usr/bin/promtool", X_OK) != 0) GTEST_SKIP() << "promtool (Debian prometheus) is not installed";
  // The process id in the name keeps test processes running side by side from sharing a file.
  std::string file = std::filesystem::temp_directory_path() / ("metrics-" + std::to_string(getpid()) + ".txt");
  // The temporary stream closes at the end of this statement, so the text is on disk before
  // promtool opens the file.
  std::ofstream(file) << text;
  // popen in read mode captures standard output only; the redirect brings error messages into the
  // same string.
  std::string cmd = "/usr/bin/promtool check metrics < " + file + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int rc = pclose(p);
  std::filesystem::remove(file);
  // promtool only lints names and help texts beyond this; an exit status of 0 or a lint
  // report without parse errors both mean the text parsed.
  EXPECT_EQ(out.find("error while linting"), std::string::npos) << out;
  EXPECT_TRUE(rc == 0 || out.find("parse") == std::string::npos) << out;
}

// The command name in the stat line holds spaces and a closing parenthesis, so fields can be
// counted only from the last parenthesis; a plain split on spaces would shift every figure.
TEST(ProcessCollector, ReadsProcFiles) {
  auto dir = std::filesystem::temp_directory_path() / ("proc-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "self" / "fd");
  // Three entries in fd are what the open descriptor count of 3 below comes from.
  for (int i = 0; i < 3; ++i) std::ofstream(dir / "self" / "fd" / std::to_string(i)) << "";
  // A command with spaces and parentheses; fields after it: utime 250 and stime 150 ticks,
  // 7 threads, start 1000 ticks after boot, 4096000 bytes virtual, 100 resident pages.
  std::ofstream(dir / "self" / "stat")
      << "42 (we (ird) name) S 1 42 42 0 -1 0 0 0 0 0 250 150 0 0 20 0 7 0 1000 4096000 100 0 0\n";
  // The btime line gives the boot time in Unix seconds, to which the start ticks are added.
  std::ofstream(dir / "stat") << "cpu  1 2 3\nbtime 1700000000\nprocesses 5\n";
  std::ofstream(dir / "self" / "limits")
      << "Limit                     Soft Limit           Hard Limit           Units\n"
         "Max open files            1024                 4096                 files\n"
         "Max address space         unlimited            unlimited            bytes\n";
  auto fs = ProcessFamilies((dir / "self").string(), dir.string());
  // The families are already in memory, so the tree can go before the assertions, and a failing
  // ASSERT leaves nothing behind.
  std::filesystem::remove_all(dir);
  // Tick rate and page size come from the running system, so the expected values hold whatever
  // they are.
  double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  ASSERT_TRUE(Find(fs, "process_cpu_seconds_total"));
  // User and system time are added: 250 + 150 = 400 ticks, which is 4 seconds at 100 ticks per
  // second.
  EXPECT_DOUBLE_EQ(Find(fs, "process_cpu_seconds_total")->samples[0].value, 400 / tick);
  EXPECT_DOUBLE_EQ(Find(fs, "process_threads")->samples[0].value, 7);
  EXPECT_DOUBLE_EQ(Find(fs, "process_virtual_memory_bytes")->samples[0].value, 4096000);
  EXPECT_DOUBLE_EQ(Find(fs, "process_resident_memory_bytes")->samples[0].value, 100.0 * sysconf(_SC_PAGESIZE));
  // At 100 ticks per second, 1000 ticks after boot gives 1700000010.
  EXPECT_DOUBLE_EQ(Find(fs, "process_start_time_seconds")->samples[0].value, 1700000000 + 1000 / tick);
  EXPECT_DOUBLE_EQ(Find(fs, "process_open_fds")->samples[0].value, 3);
  // The soft limit, 1024, is reported, not the hard limit of 4096.
  EXPECT_DOUBLE_EQ(Find(fs, "process_max_fds")->samples[0].value, 1024);
  EXPECT_EQ(Find(fs, "process_cpu_seconds_total")->type, "counter");

  // The real process: some memory, some descriptors, at least this thread.
  auto self = ProcessFamilies();
  EXPECT_GT(Find(self, "process_resident_memory_bytes")->samples[0].value, 0);
  EXPECT_GE(Find(self, "process_open_fds")->samples[0].value, 3);
  EXPECT_GE(Find(self, "process_threads")->samples[0].value, 1);
  // The allocator's figures are there (zero under a sanitizer, which replaces the allocator).
  ASSERT_TRUE(Find(RuntimeFamilies(), "runtime_heap_in_use_bytes"));
  EXPECT_GE(Find(RuntimeFamilies(), "runtime_heap_in_use_bytes")->samples[0].value, 0);
}

}  // namespace
}  // namespace quillmere::telemetry
