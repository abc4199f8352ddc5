#include "platform/logging/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "base/strings.h"
#include "platform/logging/handler.h"
#include "platform/logging/recent.h"

namespace quillmere::logging {
namespace {

using nlohmann::json;

// A logger writing into a string, with helpers to read its lines back.
struct Capture {
  std::ostringstream out;
  std::shared_ptr<Level> level = NewLevel(kInfo);
  std::shared_ptr<Recent> recent;
  Logger log;

  explicit Capture(std::string_view format = "json", bool with_recent = false) {
    if (with_recent) recent = NewRecent();
    log = NewWith(StreamSink(out), format, level, recent);
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(out.str());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  json Last() const {
    auto lines = Lines();
    EXPECT_FALSE(lines.empty());
    return lines.empty() ? json() : json::parse(lines.back());
  }
};

// A typed error that describes itself for the logs, like a media engine's failure.
class EngineFailure final : public ErrorValue, public Detailed {
 public:
  std::string Message() const override { return "engine: exit status 1"; }
  std::string_view TypeName() const override { return "ffmpeg.RunError"; }
  std::vector<Attr> LogDetail() const override { return {String("engine", "ffmpeg"), Int("exit_status", 1)}; }
};

class PlainTyped final : public ErrorValue {
 public:
  explicit PlainTyped(std::string name) : name_(std::move(name)) {}
  std::string Message() const override { return "typed " + name_; }
  std::string_view TypeName() const override { return name_; }

 private:
  std::string name_;
};

TEST(LoggerTest, JSONLineHasFixedHeadThenAttributesInOrder) {
  Capture c;
  Logger log = c.log.With(String("component", "jobs"));
  log.Info("jobs: lease renewed", Int("attempt", 3), Uint64("big", 18446744073709551615ULL), Float("ratio", 0.5),
           Bool("ok", true), Duration("took", std::chrono::milliseconds(1500)),
           Time("at", FromUnixMilli(1766000000123)), Any("list", std::vector<int>{1, 2}),
           Err(Error::New("boom")));
  auto lines = c.Lines();
  ASSERT_EQ(lines.size(), 1u);
  json j = json::parse(lines[0]);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // nlohmann sorts keys; check the order in the raw text instead.
  std::string_view raw = lines[0];
  size_t pos = 0;
  for (std::string_view k : {"\"time\"", "\"level\"", "\"msg\"", "\"component\"", "\"attempt\"", "\"big\"",
                             "\"ratio\"", "\"ok\"", "\"took\"", "\"at\"", "\"list\"", "\"error\""}) {
    size_t at = raw.find(k, pos);
    ASSERT_NE(at, std::string_view::npos) << k << " in " << raw;
    pos = at;
  }
  EXPECT_EQ(j["level"], "INFO");
  EXPECT_EQ(j["msg"], "jobs: lease renewed");
  EXPECT_EQ(j["attempt"], 3);
  EXPECT_EQ(j["big"], 18446744073709551615ULL);
  EXPECT_EQ(j["ratio"], 0.5);
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["took"], 1500000000);
  EXPECT_EQ(j["list"], json::parse("[1,2]"));
  EXPECT_EQ(j["error"], "boom");
  EXPECT_EQ(j["at"], FormatRFC3339Local(FromUnixMilli(1766000000123)));
  // An INFO record gets no source or error classification.
  EXPECT_FALSE(j.contains("source"));
  EXPECT_FALSE(j.contains("error_class"));
}

TEST(LoggerTest, EveryJSONLineIsOneObjectForJq) {
  if (access("/usr/bin/jq", X_OK) != 0) GTEST_SKIP() << "jq is not installed";
  Capture c;
  c.level->Set(kDebug, std::chrono::hours(1));
  Logger log = c.log.WithGroup("db").With(String("path", "a b\"c\\d\n\te"));
  log.Debug("db: odd text", String("bad_utf8", "\xff\xfe ok \xc3"), String("ctl", std::string("\x01\x7f", 2)),
            String("emoji", "caf\u00e9 \U0001F600"), Float("nan", std::nan("")), GroupAttr("empty"),
            GroupAttr("", Int("inline", 1)), Any("obj", json{{"k", "v"}}));
  log.Warn("db: warn with error", Err(Error::Errno(ENOSPC)));
  c.log.Error("plain");
  std::string path = Sprintf("/tmp/qm_logging_jq_%d.log", getpid());
  {
    std::ofstream f(path);
    f << c.out.str();
  }
  FILE* p = popen(("jq -c 'type' " + path + " 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string result;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p)) result.append(buf, n);
  int status = pclose(p);
  std::remove(path.c_str());
  EXPECT_EQ(status, 0) << result;
  EXPECT_EQ(result, "\"object\"\n\"object\"\n\"object\"\n");
  json first = json::parse(c.Lines()[0]);
  EXPECT_EQ(first["db"]["path"], "a b\"c\\d\n\te");
  EXPECT_EQ(first["db"]["inline"], 1);
  EXPECT_FALSE(first["db"].contains("empty"));
  EXPECT_EQ(first["db"]["obj"]["k"], "v");
}

TEST(LoggerTest, JSONNestsOpenGroupsAndLeavesEmptyOnesOut) {
  Capture c;
  Logger a = c.log.WithGroup("a").With(Int("x", 1)).WithGroup("b");
  a.Info("m1");
  EXPECT_EQ(c.Lines().back().substr(c.Lines().back().find("\"msg\"")), R"("msg":"m1","a":{"x":1}})");
  a.Info("m2", Int("y", 2));
  EXPECT_EQ(c.Lines().back().substr(c.Lines().back().find("\"msg\"")), R"("msg":"m2","a":{"x":1,"b":{"y":2}}})");
  c.log.WithGroup("g").WithGroup("h").Info("m3");
  EXPECT_EQ(c.Lines().back().substr(c.Lines().back().find("\"msg\"")), R"("msg":"m3"})");
}

TEST(LoggerTest, TextQuoting) {
  struct Case {
    std::string value;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"k=v", "\"k=v\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"tab\there", "\"tab\\there\""},
      {"back\\slash", "back\\slash"},
      {"caf\u00e9", "caf\u00e9"},
      {"nb\u00a0sp", "\"nb\\u00a0sp\""},
      {"zero\u200bwidth", "\"zero\\u200bwidth\""},
      {"bad\xff", "\"bad\\xff\""},
      {std::string("del\x7f", 4), "\"del\\x7f\""},
  };
  for (const Case& tc : cases) {
    Capture c("text");
    c.log.Info("m", String("k", tc.value));
    std::string line = c.Lines().at(0);
    std::string tail = line.substr(line.find(" msg=m ") + 7);
    EXPECT_EQ(tail, "k=" + tc.want) << Quote(tc.value);
  }
  // Keys are quoted by the same rule.
  Capture c("text");
  c.log.Info("two words", String("a key", "v"));
  std::string line = c.Lines().at(0);
  EXPECT_NE(line.find(" msg=\"two words\" \"a key\"=v"), std::string::npos) << line;
}

TEST(LoggerTest, TextLineFormsAndGroupKeys) {
  Capture c("text");
  quillmere::Time t = FromUnixMilli(1766000000123) + std::chrono::microseconds(456);
  c.log.WithGroup("db").With(Int("conns", 4)).Warn("db: slow", Duration("took", std::chrono::milliseconds(1500)),
                                                   Time("at", t), Err(Error::New("disk slow")));
  std::string line = c.Lines().at(0);
  EXPECT_EQ(line.rfind("time=", 0), 0u);
  EXPECT_NE(line.find(" level=WARN msg=\"db: slow\" db.conns=4 db.took=1.5s db.at=" + FormatRFC3339LocalMillis(t) +
                      " db.error=\"disk slow\" db.source.function="),
            std::string::npos)
      << line;
  EXPECT_NE(line.find(" db.source.file=logging/logger_test.cc db.source.line="), std::string::npos) << line;
  // Millisecond time with exactly three digits.
  std::string time = line.substr(5, line.find(' ') - 5);
  EXPECT_EQ(time.find('.') + 4, time.find_first_of("Z+-", time.find('.'))) << time;
}

TEST(LoggerTest, LevelNamesBetweenNames) {
  EXPECT_EQ(LevelName(kDebug), "DEBUG");
  EXPECT_EQ(LevelName(2), "INFO+2");
  EXPECT_EQ(LevelName(12), "ERROR+4");
  EXPECT_EQ(LevelName(kWarn), "WARN");
}

TEST(LoggerTest, ContextAttributesFirstValueWins) {
  Context ctx = WithCorrelationID(Context(), "req-1");
  ctx = WithCorrelationID(ctx, "req-2");
  EXPECT_EQ(CorrelationID(ctx), "req-1");
  EXPECT_EQ(CorrelationID(Context()), "");
  Context two = With(ctx, String("account_id", "a1"), String("account_id", "a2"), String("correlation_id", "x"));
  ASSERT_EQ(Attrs(two).size(), 3u);
  EXPECT_EQ(Attrs(two)[1].value.String(), "a1");
  EXPECT_EQ(Attrs(two)[2].value.String(), "a2");
  EXPECT_EQ(Attrs(ctx).size(), 1u);  // the parent's list is unchanged
  EXPECT_TRUE(Attrs(Context()).empty());
}

TEST(LoggerTest, ContextAttributesJoinTheRecordUnlessPresent) {
  Capture c;
  Context ctx = With(Context(), String("correlation_id", "req-9"), String("job_id", "j1"));
  c.log.Info(ctx, "jobs: ran", String("job_id", "own"));
  json j = c.Last();
  EXPECT_EQ(j["correlation_id"], "req-9");
  EXPECT_EQ(j["job_id"], "own");
  EXPECT_EQ(c.Lines().back().find("\"job_id\"", c.Lines().back().find("\"job_id\"") + 1), std::string::npos);
  // Inside a logger group every context attribute is added, nested in the group.
  c.log.WithGroup("g").Info(ctx, "m", String("job_id", "own"));
  j = c.Last();
  EXPECT_EQ(j["g"]["job_id"], "j1");
  // Handler attributes count as present too.
  c.log.With(String("correlation_id", "mine")).Info(ctx, "m");
  EXPECT_EQ(c.Last()["correlation_id"], "mine");
}

TEST(LoggerTest, WarningsGetSourceAndErrorClassification) {
  Capture c;
  Error err = Errorf("store: saving: %w", Error::Make(PlainTyped("identity.Error"), {Error::Errno(ENOSPC)}));
  c.log.Warn("store: failed", Err(err));
  json j = c.Last();
  EXPECT_EQ(j["source"]["file"], "logging/logger_test.cc");
  EXPECT_GT(j["source"]["line"].get<int>(), 0);
  EXPECT_NE(j["source"]["function"].get<std::string>().find("LoggerTest_WarningsGetSourceAndErrorClassification"),
            std::string::npos);
  EXPECT_EQ(j["error_types"], "identity.Error > syscall.Errno");
  EXPECT_EQ(j["error_class"], "ENOSPC");
  // A record with its own source keeps it; detail of a Detailed error.
  c.log.Error("engine: failed", GroupAttr("source", String("function", "f")), Err(Error::Make(EngineFailure())));
  j = c.Last();
  EXPECT_EQ(j["source"], json::parse(R"({"function":"f"})"));
  EXPECT_EQ(j["error_detail"]["engine"], "ffmpeg");
  EXPECT_EQ(j["error_types"], "ffmpeg.RunError");
  // A record without a caller position gets no source.
  Record r;
  r.level = kError;
  r.message = "no position";
  ASSERT_TRUE(c.log.handler()->Handle(nullptr, r));
  EXPECT_FALSE(c.Last().contains("source"));
}

TEST(LoggerTest, HiddenWarningStillReachesCollector) {
  Capture c("json", true);
  c.level->Set(kError, std::chrono::minutes(5));
  c.log.With(String("component", "jobs")).Warn("jobs: retrying", Err(Error::Errno(ECONNRESET)));
  EXPECT_TRUE(c.out.str().empty());
  Snapshot s = c.recent->Snapshot(kWarn);
  ASSERT_EQ(s.groups.size(), 1u);
  EXPECT_EQ(s.groups[0].component, "jobs");
  EXPECT_NE(s.groups[0].source.find("logging/logger_test.cc:"), std::string::npos);
  ASSERT_EQ(s.groups[0].samples.size(), 1u);
  EXPECT_EQ(s.groups[0].samples[0].attrs.at("error_class"), "ECONNRESET");
  EXPECT_EQ(s.groups[0].samples[0].attrs.at("error_types"), "syscall.Errno");
  // Without a collector the warning is not even built.
  Capture d;
  d.level->Set(kError, std::chrono::minutes(5));
  bool evaluated = false;
  d.log.Warn("x", Deferred("lazy", [&] {
               evaluated = true;
               return Value::OfInt64(1);
             }));
  EXPECT_FALSE(d.log.Enabled(nullptr, kWarn));
  EXPECT_FALSE(evaluated);
  EXPECT_TRUE(d.out.str().empty());
}

TEST(LoggerTest, DeferredValuesResolveWhenWritten) {
  Capture c;
  c.log.Info("m", Deferred("n", [] { return Value::OfInt64(7); }));
  EXPECT_EQ(c.Last()["n"], 7);
}

TEST(LoggerTest, URLCredentialsAndQueriesAreMasked) {
  Capture c;
  c.log.Warn("iptv: fetch http://bob:pw@tv.example/list.m3u?token=abc failed",
             String("url", "https://u:p@host:8080/a/b?x=1#frag"),
             Err(Errorf("get \"http://admin:secret@192.168.1.1/api?key=k\": %w", Error::Errno(ECONNREFUSED))));
  std::string line = c.Lines().at(0);
  EXPECT_EQ(line.find("pw"), std::string::npos) << line;
  EXPECT_EQ(line.find("token=abc"), std::string::npos) << line;
  EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  json j = json::parse(line);
  EXPECT_EQ(j["msg"], "iptv: fetch http://xxxxx@tv.example/list.m3u?xxxxx failed");
  EXPECT_EQ(j["url"], "https://xxxxx@host:8080/a/b?xxxxx#frag");
  EXPECT_EQ(j["error"], "get \"http://xxxxx@192.168.1.1/api?xxxxx\": connection refused");
}

TEST(LoggerTest, DiscardLoggerWritesNothing) {
  Logger log;
  log.Error("nothing", Int("n", 1));
  EXPECT_FALSE(log.Enabled(nullptr, kError));
  EXPECT_EQ(RecentOf(log), nullptr);
  EXPECT_EQ(LevelOf(log), nullptr);
  Capture c("json", true);
  Logger derived = c.log.With(String("component", "x")).WithGroup("g");
  EXPECT_EQ(RecentOf(derived), c.recent);
  EXPECT_EQ(LevelOf(derived), c.level);
}

TEST(LoggerTest, LinesNeverInterleave) {
  Capture c;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      Logger log = c.log.With(Int("thread", t));
      for (int i = 0; i < 200; ++i) log.Info("m", Int("i", i), String("pad", std::string(100, 'x')));
    });
  }
  for (auto& t : threads) t.join();
  auto lines = c.Lines();
  ASSERT_EQ(lines.size(), 1600u);
  for (const std::string& l : lines) ASSERT_TRUE(json::accept(l)) << l;
}

TEST(LoggerTest, SourceNamesAreCut) {
  EXPECT_EQ(detail::ShortFile("/build/src/internal/jobs/runner"), "jobs/runner");
  EXPECT_EQ(detail::ShortFile("runner.cc"), "runner.cc");
  EXPECT_EQ(detail::ShortFile("/runner.cc"), "/runner.cc");
  EXPECT_EQ(detail::FunctionName("a/b/c.d"), "c.d");
  EXPECT_EQ(detail::FunctionName("void quillmere::jobs::Runner::Run(const quillmere::Context&)"),
            "quillmere::jobs::Runner::Run");
  EXPECT_EQ(detail::FunctionName("std::vector<int, std::allocator<int> > quillmere::x::F(int) const"),
            "quillmere::x::F");
  EXPECT_EQ(detail::FunctionName("void quillmere::X::operator()(int)"), "quillmere::X::operator()");
  EXPECT_EQ(detail::FunctionName("int main()"), "main");
}

}  // namespace
}  // namespace quillmere::logging
