// The media-ingestion job handlers of the composition root: catalog.identify.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/jobs.h"
#include "catalog/identify.h"
#include "catalog/sqlstore/store.h"
#include "jobs/queue.h"
#include "testing/catalog_fixture.h"

namespace quillmere::app {
namespace {

// Runs the identify handler directly on the catalog fixture's rows, with a lease made by hand
// instead of one taken from a queue. Library change notices are collected in changed_, so a test
// can count them.
class IdentifyJobTest : public testing::CatalogFixture {
 protected:
  void SetUp() override {
    // Must come first: the database and the source rows used below are set up by the base fixture.
    CatalogFixture::SetUp();
    store_ = catalog::sqlstore::New(db());
    root_ = tmp_.Join("films");
    std::filesystem::create_directories(root_);
    // Points the seeded source at a directory that really exists in this test's temporary folder.
    Exec(Sprintf("UPDATE library_sources SET root_path = '%s' WHERE id = %s", root_, Lit(kFilmsSrc)));
    in_ = HandlerInputs{.db = &db(),
                        .catalog = store_,
                        .identifier = catalog::NewIdentifier(false, store_, logging::Logger()),
                        .catalog_changed = [this](const id::ID& lib) { changed_.push_back(lib); }};
  }
  // The handler finishes before this returns, so the callback may hold the caller's progress
  // pointer; null means the caller does not care.
  Result<std::string> Run(const std::string& payload, std::vector<double>* progress = nullptr) {
    std::vector<jobs::HandlerSpec> specs = IdentifyHandlers(in_);
    EXPECT_EQ(specs.size(), 1u);
    jobs::Lease lease{.job_id = id::New(), .type = "catalog.identify", .payload = payload, .attempt = 1};
    return specs[0].handler(ctx_, lease, [&](double f) {
      if (progress) progress->push_back(f);
    });
  }
  static std::string Payload(int source) {
    return nlohmann::json{{"source_id", id::Encode("src", Id(source))}}.dump();
  }
  // "code|message" of a failure that retrying cannot mend.
  static std::string Permanent(const Result<std::string>& r) {
    if (r) return "succeeded";
    const jobs::JobError* e = As<jobs::JobError>(r.error());
    if (e == nullptr || e->retryable) return "retryable: " + r.error().Message();
    return e->code + "|" + e->message;
  }

  std::shared_ptr<catalog::sqlstore::Store> store_;
  std::string root_;
  HandlerInputs in_;
  std::vector<id::ID> changed_;
};

TEST_F(IdentifyJobTest, IdentifiesTheSourceAndReportsProgress) {
  // Two films and one trailer, which gives linked 2 and extras 1 in the result.
  AddFile(60, kFilmsSrc, "Heat.1995.mkv");
  AddFile(61, kFilmsSrc, "Heat-trailer.mkv");
  AddFile(62, kFilmsSrc, "Ronin.1998.mkv");
  std::vector<double> progress;
  Result<std::string> r = Run(Payload(kFilmsSrc), &progress);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, R"({"linked":2,"extras":1,"unrecognized":0,"artwork":0})");
  // One report per file, the last of them at 1.0.
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_DOUBLE_EQ(progress.back(), 1.0);
  // One notice per file, one more because files were linked.
  EXPECT_EQ(changed_.size(), 4u);
  // Notices carry the library's id, not that of the source in the payload.
  EXPECT_EQ(changed_.back(), Id(kFilms));
  // The match key is the lowercased title, a bar and the year: Heat.1995.mkv gives heat|1995.
  EXPECT_EQ(One("SELECT count(*) FROM media_items WHERE kind = 'movie' AND match_key IN ('heat|1995', 'ronin|1998')"),
            "2");

  // The handler table runs it in the worker.
  std::vector<jobs::HandlerSpec> table = HandlerTable(in_);
  auto it = std::find_if(table.begin(), table.end(), [](const auto& s) { return s.type == "catalog.identify"; });
  ASSERT_NE(it, table.end());
  EXPECT_EQ(it->timeout, hours(6));
  EXPECT_TRUE(it->local_only);
  // A database alone is not enough: without the catalog and the identifier the handler is left
  // out.
  EXPECT_TRUE(IdentifyHandlers(HandlerInputs{.db = &db()}).empty());
}

TEST_F(IdentifyJobTest, RefusalsThatRetryingCannotMend) {
  Exec(Sprintf("UPDATE library_sources SET state = 'unavailable' WHERE id = %s", Lit(kSeriesSrc)));
  struct Case {
    std::string payload;
    std::string want;
  };
  // An expectation ending in a bar checks the code alone and leaves the message open. The third
  // payload is a well-formed id of the wrong kind, a library where a source is required; 99 is a
  // source that has no row.
  const Case cases[] = {
      {"not json", "bad_payload|payload: not a JSON object"},
      {R"({"source_id": 12})", "bad_payload|payload: source_id: a text is required"},
      {nlohmann::json{{"source_id", id::Encode("lib", Id(kFilmsSrc))}}.dump(), "bad_payload|"},
      {Payload(99), "source_gone|library not found"},
      {Payload(kSeriesSrc), "source_offline|the source is offline: identified after the next scan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    std::string got = Permanent(Run(c.payload));
    if (c.want.ends_with("|")) {
      EXPECT_TRUE(got.starts_with(c.want)) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
  // A refused job must not announce a library change.
  EXPECT_TRUE(changed_.empty());
}

}  // namespace
}  // namespace quillmere::app
