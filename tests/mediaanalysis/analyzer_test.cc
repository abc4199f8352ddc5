// The analysis pass of one source over a store and a prober that the test plays.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "base/format.h"
#include "mediaanalysis/analyzer.h"
#include "testing/tempdir.h"

namespace quillmere::mediaanalysis {
namespace {

// Files by first sight; a result is stored unless the file is marked as changing.
class FakeStore final : public Store {
 public:
  // A row counts as waiting while its version is below the one asked for. It starts at 0, and Save
  // raises it to kParserVersion, so a saved file drops out of the next query.
  struct Row {
    Pending p;
    int64_t version = 0;
  };
  std::vector<Row> rows;
  std::set<std::string> changing;  // rel paths whose save finds them changed
  std::vector<size_t> batches;     // sizes of the batches given
  std::vector<Result> saved;
  // While set, this makes Save fail before it records a result or raises a version.
  Error fail_save;

  void Add(int n) {
    // The number in the name is the row count before the push, so names start at f000.mkv and go
    // on across calls without duplicates. The tests pick out files by these names.
    for (int i = 0; i < n; ++i) rows.push_back({.p = {.file_id = id::New(), .rel_path = Sprintf("f%03d.mkv", rows.size())}});
  }
  quillmere::Result<bool> Save(const Context&, const Result& r) override {
    if (!fail_save.IsNone()) return Fail(fail_save);
    // This return comes before the version is raised, so a changed file keeps waiting and
    // ToAnalyse hands it out again.
    if (changing.contains(r.file.rel_path)) return false;
    for (Row& row : rows) {
      if (row.p.file_id == r.file.file_id) row.version = kParserVersion;
    }
    saved.push_back(r);
    return true;
  }
  quillmere::Result<std::vector<Pending>> ToAnalyse(const Context&, const id::ID&, int64_t version,
                                                    int64_t limit) override {
    std::vector<Pending> out;
    for (const Row& row : rows) {
      // Rows are given in the order they were added, which is why a file left waiting comes before
      // later ones. The cast avoids comparing a signed limit with an unsigned size.
      if (row.version < version && static_cast<int64_t>(out.size()) < limit) out.push_back(row.p);
    }
    batches.push_back(out.size());
    return out;
  }
};

class FakeProber final : public Prober {
 public:
  // When empty, Probe answers with a matroska file of one video stream. The path is recorded
  // before the answer is asked for, so failed probes appear in probed too.
  std::function<quillmere::Result<Analysis>(const Context&, std::string_view)> answer;
  std::vector<std::string> probed;
  quillmere::Result<Analysis> Probe(const Context& ctx, const storage::Root&, std::string_view rel) override {
    probed.emplace_back(rel);
    if (answer) return answer(ctx, rel);
    return Analysis{.container = "matroska", .streams = {Stream{.kind = "video"}}};
  }
};

class AnalyzerTest : public ::testing::Test {
 protected:
  // Each call builds a new Analyzer and zeroes the counters, so only the store, the prober's
  // record and the log carry over between passes. The clock is fixed at 42 ms so that a result's
  // time can be compared exactly. A null progress is allowed and drops the reports.
  Status Pass(std::shared_ptr<Prober> prober, const Context& ctx, std::vector<int64_t>* progress = nullptr) {
    Analyzer a(store_, std::move(prober), log_);
    a.SetClock([] { return FromUnixMilli(42); });
    counters_ = Counters{};
    auto report = [progress](int64_t n) {
      if (progress) progress->push_back(n);
    };
    return a.AnalyseSource(ctx, source_, tmp_.path(), report, counters_);
  }
  std::string Count() const { return counters_.ToJSON(); }

  Context ctx_;
  testing::TempDir tmp_;
  std::shared_ptr<FakeStore> store_ = std::make_shared<FakeStore>();
  std::shared_ptr<FakeProber> prober_ = std::make_shared<FakeProber>();
  std::ostringstream lines_;
  // Members are built in the order they are declared, so lines_ must stay above log_, whose sink
  // is given that stream.
  logging::Logger log_ = logging::NewWith(logging::StreamSink(lines_), "json", nullptr, nullptr);
  id::ID source_ = id::New();
  Counters counters_;
};

TEST_F(AnalyzerTest, BatchesUntilNothingNewComes) {
  store_->Add(120);
  std::vector<int64_t> progress;
  ASSERT_TRUE(Pass(prober_, ctx_, &progress));
  EXPECT_EQ(Count(), R"({"analysed":120,"unreadable":0,"changed":0})");
  // 120 files come as 50, 50 and 20. The short batch does not end the pass: one more query is
  // made, and its empty answer does.
  EXPECT_EQ(store_->batches, (std::vector<size_t>{50, 50, 20, 0}));
  ASSERT_EQ(progress.size(), 120u);
  EXPECT_EQ(progress.front(), 1);
  EXPECT_EQ(progress.back(), 120);
  EXPECT_EQ(store_->saved[0].at, FromUnixMilli(42));
  EXPECT_EQ(store_->saved[0].analysis.container, "matroska");

  // Nothing waiting: zero counters, no error.
  ASSERT_TRUE(Pass(prober_, ctx_));
  EXPECT_EQ(Count(), R"({"analysed":0,"unreadable":0,"changed":0})");
}

TEST_F(AnalyzerTest, ChangedAndUnreadableFiles) {
  store_->Add(3);
  store_->changing = {"f001.mkv"};
  prober_->answer = [](const Context&, std::string_view rel) -> quillmere::Result<Analysis> {
    // Wrapping kErrUnreadable with %w is what makes this a fault of the file, to be stored and
    // passed over, and not an error that ends the pass.
    if (rel == "f002.mkv") return Fail(Errorf("%w: fd:: Invalid data found when processing input", kErrUnreadable));
    return Analysis{.streams = {Stream{.kind = "audio"}}};
  };
  ASSERT_TRUE(Pass(prober_, ctx_));
  EXPECT_EQ(Count(), R"({"analysed":1,"unreadable":1,"changed":1})");
  // The changed file comes back at the head of every batch, but is probed once a pass.
  EXPECT_EQ(prober_->probed, (std::vector<std::string>{"f000.mkv", "f001.mkv", "f002.mkv"}));
  // The first query gives all three files. Saving f000 and f002 raises their versions, so the
  // second gives f001 alone, which was already tried, and the pass ends without a third query.
  EXPECT_EQ(store_->batches, (std::vector<size_t>{3, 1}));
  // Index 1 is f002.mkv, as f001.mkv never reached saved. An unreadable file is stored with its
  // reason and no streams, so it stops waiting like an analysed one.
  const Result& bad = store_->saved[1];
  EXPECT_EQ(bad.unreadable, "mediaanalysis: the file could not be read as media: fd:: Invalid data found when "
                            "processing input");
  EXPECT_TRUE(bad.analysis.streams.empty());
  EXPECT_NE(lines_.str().find(R"("msg":"media file unreadable")"), std::string::npos) << lines_.str();
  EXPECT_NE(lines_.str().find(R"("file":")" + id::Encode("fil", store_->rows[2].p.file_id) + "\""),
            std::string::npos);
  EXPECT_NE(lines_.str().find(R"("reason":"mediaanalysis: the file could not be read as media: fd::)"),
            std::string::npos);
}

TEST_F(AnalyzerTest, WhatStopsAPass) {
  // One error is passed bare and one wrapped with more text. Is must recognise both in what the
  // pass returns.
  struct Case {
    std::string name;
    Error error;
  } cases[] = {
      {"ffprobe went away", kErrUnavailable},
      {"the engine could not be run", Errorf("%w: exit status 125", kErrEngineFailed)},
  };
  for (const Case& c : cases) {
    store_ = std::make_shared<FakeStore>();
    store_->Add(4);
    prober_->answer = [&](const Context&, std::string_view rel) -> quillmere::Result<Analysis> {
      if (rel == "f002.mkv") return Fail(c.error);
      return Analysis{};
    };
    Status s = Pass(prober_, ctx_);
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(Is(s.error(), c.error)) << c.name;
    // f000 and f001 are done before f002 fails. The failure is not counted as unreadable, and f003
    // is not analysed after it.
    EXPECT_EQ(Count(), R"({"analysed":2,"unreadable":0,"changed":0})") << c.name;
    EXPECT_EQ(store_->saved.size(), 2u) << c.name;  // the file in hand stays waiting
  }

  // Cancelled in the middle of a probe: the context's error, the file in hand not stored.
  store_ = std::make_shared<FakeStore>();
  store_->Add(3);
  auto [ctx, cancel] = WithCancel(ctx_);
  // The cancel falls in the second probe, so f000 is the one file stored before the pass ends.
  prober_->answer = [&, cancel = cancel](const Context& c, std::string_view rel) -> quillmere::Result<Analysis> {
    if (rel == "f001.mkv") {
      cancel();
      return Fail(c.Err());
    }
    return Analysis{};
  };
  Status s = Pass(prober_, ctx);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), kCanceled));
  EXPECT_EQ(store_->saved.size(), 1u);

  // A store error ends the pass with what was done.
  store_ = std::make_shared<FakeStore>();
  store_->Add(2);
  store_->fail_save = Error::New("analysis store: f000.mkv: disk I/O error");
  // Going back to the default answer makes the probes succeed, so the error can come from the
  // store alone.
  prober_->answer = nullptr;
  s = Pass(prober_, ctx_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "analysis store: f000.mkv: disk I/O error");

  // No prober, or a folder that cannot be opened.
  s = Pass(nullptr, ctx_);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), kErrUnavailable));
  // The Analyzer is built by hand here because Pass always gives tmp_.path() as the folder.
  Analyzer a(store_, prober_, log_);
  Counters none;
  s = a.AnalyseSource(ctx_, source_, tmp_.Join("not-there"), nullptr, none);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("mediaanalysis: open source: ")) << s.error().Message();
}

}  // namespace
}  // namespace quillmere::mediaanalysis
