// The guardian's administrator routes over a running server and the real store: who may call
// them, the overview, problem files and one disk's loss, the verification request, accepting a
// changed content, acknowledging alerts, and the SHA256SUMS file with its refusals (never sent
// as an attachment).
#include <gtest/gtest.h>

#include "accounts_fixture.h"
#include "guardian/guardian.h"
#include "guardian/sqlstore/sqlstore.h"
#include "testing/accounts.h"

namespace quillmere::httpapi {
namespace {

// Fixture for the guardian's routes. A test calls StartWith to bring up a server, seeds libraries,
// files and checksums directly in its database, then sends requests and checks both the answers
// and, through svc_g_, what the store holds afterwards.
class GuardianRoutesTest : public AccountsFixture {
 protected:
  // Left empty so that nothing starts before the test has chosen its rate and starter. StartWith
  // has to come before Source, File or a request, which need the database and the server.
  void SetUp() override {}

  // The server with the guardian at a checksum rate, and a verification starter (none when
  // verify is empty).
  void StartWith(int rate, GuardianVerify verify) {
    if (server_) {  // a fresh server and database for another configuration
      // The server goes first, then the database it reads is closed, and only then are the files
      // deleted.
      server_.reset();
      (void)db_->Close();
      // SQLite in write-ahead mode keeps "-wal" and "-shm" beside the main file. They must go with
      // it, or an old log would lie next to the new database. Removing a file that does not exist
      // is not an error here.
      for (std::string suffix : {"", "-wal", "-shm"}) std::filesystem::remove(tmp_.Join("quillmere.db" + suffix));
    }
    // rate and verify are captured by reference and verify is moved from, so the callback has to
    // run once and inside Start.
    Start([&](Options& o) {
      guardian::Options g;
      g.store = guardian::sqlstore::New(*db_);
      g.rate_mib = rate;
      // The fixture keeps the same service that the server gets, so a test reads and raises alerts
      // in the store the routes work on.
      svc_g_ = guardian::New(std::move(g));
      o.guardian = svc_g_;
      o.guardian_verify = std::move(verify);
    });
  }
  // ASSERT_TRUE in a helper leaves only the helper: after a failed statement the test is marked
  // failed but its body goes on.
  void Exec(const std::string& sql, const sqlitedb::Args& args) {
    ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(), sql, args)) << sql;
  }
  // A source of a shared library (or of an account's private one) with files whose
  // references are "ok".
  id::ID Source(const std::vector<std::string>& names, bool is_private = false) {
    // Each call makes a new library and a new source, so one test can hold several side by side.
    // Shared libraries carry their id in the name, which keeps the names apart.
    id::ID lib = id::New(), src = id::New();
    if (is_private) {
      // The owner is a new account and not the caller owner_, so to the administrator this library
      // is somebody else's.
      id::ID owner = id::New();
      EXPECT_TRUE(quillmere::testing::InsertAccount(ctx_, db_->Writer(), owner.Bytes()));
      Exec("INSERT INTO libraries (id, name, kind, owner_account_id, created_at, updated_at) "
           "VALUES (?, 'private', 'private', ?, 1, 1)",
           {lib.Bytes(), owner.Bytes()});
    } else {
      Exec("INSERT INTO libraries (id, name, kind, created_at, updated_at) VALUES (?, ?, 'movies', 1, 1)",
           {lib.Bytes(), "Films " + lib.String()});
    }
    Exec("INSERT INTO library_sources (id, library_id, root_path, state, state_since, created_at) "
         "VALUES (?, ?, ?, 'online', 1, 1)",
         {src.Bytes(), lib.Bytes(), "/srv/" + src.String()});
    // files_ is keyed by name alone: a second source with the same file name replaces the earlier
    // entry.
    for (const std::string& n : names) files_[n] = File(src, n, "ok");
    return src;
  }
  // Adds one present file of one byte with its checksum row and returns its id. It does not enter
  // the file in files_; only Source does that.
  id::ID File(const id::ID& src, const std::string& name, std::string state) {
    id::ID f = id::New();
    Exec("INSERT INTO media_files (id, source_id, rel_path, size_bytes, mtime, presence, presence_since, "
         "first_seen_at, last_seen_at, created_at, updated_at) VALUES (?, ?, ?, 1, 1, 'present', 1, 1, 1, 1, 1)",
         {f.Bytes(), src.Bytes(), name});
    // Each digest byte is the length of the name, which makes the expected hex easy to write down:
    // "b.mkv" has 5 characters, so its digest is "05" 32 times. Names of equal length share a
    // digest.
    guardian::Checksum c{.file_id = f,
                         .digest = guardian::Digest(32, static_cast<uint8_t>(name.size())),
                         .size = 1,
                         .mtime_ns = 1000000,
                         .state = state,
                         .hashed_at = FromUnixMilli(1),
                         .verified_at = FromUnixMilli(1),
                         .due_at = FromUnixMilli(1)};
    // A mismatch also needs the other content that was seen. This second digest is the one that
    // accepting the file makes the recorded one.
    if (state == "mismatch") c.seen_digest = guardian::Digest(32, 0xee);
    EXPECT_TRUE(guardian::sqlstore::New(*db_)->SaveChecksum(ctx_, c));
    return f;
  }
  // Checks a refusal in full. Content-Disposition must be empty, so an error from the checksum
  // file route cannot be saved as a download. A title missing from the object reads as "" and
  // fails the comparison.
  void Problem(const testing::HttpResponse& r, int status, const std::string& code, const std::string& title) {
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(r.header.Get("Content-Type"), "application/problem+json") << r.body;
    EXPECT_EQ(r.header.Get("Content-Disposition"), "") << r.body;
    EXPECT_EQ(Code(r), code) << r.body;
    EXPECT_EQ(JSON(r).value("title", ""), title) << r.body;
  }

  std::shared_ptr<guardian::Service> svc_g_;
  std::map<std::string, id::ID> files_;
};

TEST_F(GuardianRoutesTest, OnlyAnAdministratorWhoEnteredThePasswordGetsIn) {
  // The starter would succeed, so a refusal of the verify route can only come from the check of
  // the caller.
  StartWith(25, [](const Context&) -> Result<std::string> { return std::string("job_1"); });
  Caller member = Invite("adult", "alice@example.org");
  // This caller is the administrator, but let in by quick code instead of the password, which must
  // not be enough here.
  Caller quick = QuickUnlockedOwner();
  id::ID src = Source({"a.mkv"});
  // The disk and alert ids belong to nothing, while the file and the source exist. Both kinds must
  // give 403, so the caller is checked before the id is looked up.
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/api/v1/admin/guardian"},
      {"GET", "/api/v1/admin/guardian/files"},
      {"GET", "/api/v1/admin/guardian/disks/" + id::Encode("dsk", id::New()) + "/loss"},
      {"POST", "/api/v1/admin/guardian/verify"},
      {"POST", "/api/v1/admin/guardian/files/" + id::Encode("fil", files_["a.mkv"]) + "/accept"},
      {"POST", "/api/v1/admin/guardian/alerts/" + id::Encode("gev", id::New()) + "/acknowledge"},
      {"GET", "/api/v1/admin/guardian/sources/" + id::Encode("src", src) + "/sha256sums"},
  };
  for (const auto& [method, target] : routes) {
    SCOPED_TRACE(target);
    for (const Caller* c : {&member, &quick}) Problem(Do(method, target, *c), 403, "forbidden", "not allowed");
    // A caller without a session gets 401, not the 403 of a known account that lacks the right.
    EXPECT_EQ(Do(method, target, Caller{}).status, 401);
  }
}

TEST_F(GuardianRoutesTest, VerifyStartsThePassOrSaysWhyNot) {
  struct Case {
    std::string name;
    int rate;
    GuardianVerify verify;
    int status;
    std::string code, title;
  };
  // In the first row both reasons apply, and the switched-off checksums win over the missing
  // queue. In the last row the cause "disk full" must not appear in the title.
  const Case cases[] = {
      {"checksums off, even without a queue", 0, nullptr, 409, "guardian_disabled",
       "checksums are off (QUILLMERE_GUARDIAN_RATE_MIB=0)"},
      {"no queue", 25, nullptr, 503, "unavailable", "no job queue"},
      {"the queue fails", 25, [](const Context&) -> Result<std::string> { return Fail(Error::New("disk full")); },
       500, "internal", "Internal error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rate and starter are fixed when the server starts, so each row gets its own server and an
    // empty database.
    StartWith(c.rate, c.verify);
    Problem(Do("POST", "/api/v1/admin/guardian/verify", owner_), c.status, c.code, c.title);
  }
  // The caller saw only "Internal error"; the failed request must be found in the log.
  EXPECT_FALSE(log_.With("guardian: request failed").empty());
  int calls = 0;
  StartWith(25, [&](const Context&) -> Result<std::string> {
    ++calls;
    return std::string("job_01ARZ3NDEKTSV4RRFFQ69G5FAV");
  });
  testing::HttpResponse r = Do("POST", "/api/v1/admin/guardian/verify", owner_);
  EXPECT_EQ(r.status, 202) << r.body;
  // The starter's job id is passed on unchanged, and the body ends with a newline.
  EXPECT_EQ(r.body, "{\"job_id\":\"job_01ARZ3NDEKTSV4RRFFQ69G5FAV\"}\n");
  EXPECT_EQ(calls, 1);
}

TEST_F(GuardianRoutesTest, AcceptAndAcknowledge) {
  StartWith(25, nullptr);
  id::ID src = Source({"ok.mkv"});
  id::ID bad = File(src, "bad.mkv", "mismatch");
  auto accept = [&](const std::string& id) {
    return Do("POST", "/api/v1/admin/guardian/files/" + id + "/accept", owner_);
  };
  // The id of an existing source is no file id. It gets the same 404 as a file id that belongs to
  // nothing.
  Problem(accept(id::Encode("src", src)), 404, "not_found", "Resource not found");
  Problem(accept(id::Encode("fil", id::New())), 404, "not_found", "Resource not found");
  Problem(accept(id::Encode("fil", files_["ok.mkv"])), 409, "nothing_to_accept",
          "the file has no other content to accept");
  EXPECT_EQ(accept(id::Encode("fil", bad)).status, 204);
  // The first acceptance used up the seen digest, so a repeat is a conflict, the same as for a
  // file that never differed.
  Problem(accept(id::Encode("fil", bad)), 409, "nothing_to_accept", "the file has no other content to accept");
  // The recorded digest was 32 bytes of 7, the length of "bad.mkv"; now it is the seen one.
  EXPECT_EQ(svc_g_->options().store->Checksum(ctx_, bad).value()->digest, guardian::Digest(32, 0xee));

  ASSERT_TRUE(svc_g_->Alert(ctx_, guardian::kKindUnreadable, guardian::kSeverityCritical, bad, std::nullopt, "x"));
  // The route needs the public form of the event's id, so the alert is read back from the store.
  std::vector<guardian::Event> alerts = svc_g_->options().store->Alerts(ctx_, 10).value();
  ASSERT_EQ(alerts.size(), 1u);
  const std::string ack = "/api/v1/admin/guardian/alerts/" + id::Encode("gev", alerts[0].id) + "/acknowledge";
  EXPECT_EQ(Do("POST", ack, owner_).status, 204);
  // Acknowledging again is no error, unlike accepting again.
  EXPECT_EQ(Do("POST", ack, owner_).status, 204);
  EXPECT_TRUE(svc_g_->options().store->Alerts(ctx_, 10).value().empty());
  Problem(Do("POST", "/api/v1/admin/guardian/alerts/" + id::Encode("gev", id::New()) + "/acknowledge", owner_), 404,
          "not_found", "Resource not found");
  // The id is that of a real file, but its prefix is wrong for an alert.
  Problem(Do("POST", "/api/v1/admin/guardian/alerts/" + id::Encode("fil", bad) + "/acknowledge", owner_), 404,
          "not_found", "Resource not found");
}

TEST_F(GuardianRoutesTest, SumsAreATextAttachmentAndRefusalsAreNot) {
  StartWith(25, nullptr);
  id::ID src = Source({"b.mkv", "a\nb.mkv", "a\\b.mkv"});
  testing::HttpResponse r = Do("GET", "/api/v1/admin/guardian/sources/" + id::Encode("src", src) + "/sha256sums", owner_);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header.Get("Content-Disposition"), "attachment; filename=\"SHA256SUMS\"");
  EXPECT_EQ(r.header.Get("Cache-Control"), "no-store");
  // Hex of the two digests: every second character is set, which gives "07" 32 times for the names
  // of 7 characters and "05" 32 times for "b.mkv".
  std::string seven(64, '0'), five(64, '0');
  for (size_t i = 1; i < 64; i += 2) seven[i] = '7', five[i] = '5';
  // This is the escaping of the sha256sum tool: a name with a newline or a backslash has it
  // escaped, and its line starts with a backslash. The lines are in byte order of the names,
  // newline before backslash before "b", although "b.mkv" was added first.
  EXPECT_EQ(r.body, "\\" + seven + "  a\\nb.mkv\n\\" + seven + "  a\\\\b.mkv\n" + five + "  b.mkv\n");

  // A source without files is still a valid, empty list and not a 404.
  id::ID empty = Source({});
  r = Do("GET", "/api/v1/admin/guardian/sources/" + id::Encode("src", empty) + "/sha256sums", owner_);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");

  // The administrator gets the same answer for a private library as for an unknown source, so the
  // route does not reveal that it exists.
  id::ID priv = Source({"secret.mkv"}, true);
  Problem(Do("GET", "/api/v1/admin/guardian/sources/" + id::Encode("src", priv) + "/sha256sums", owner_), 404,
          "not_found", "Resource not found");
  // The id bytes are those of the real source; only the prefix differs.
  Problem(Do("GET", "/api/v1/admin/guardian/sources/" + id::Encode("lib", src) + "/sha256sums", owner_), 404,
          "not_found", "Resource not found");
  // A store failure before the first line is a plain problem, not a file named SHA256SUMS.
  Exec("DROP TABLE file_checksums", {});
  // The source row is still there, so the request gets past the lookup and fails on reading the
  // checksums. Problem also checks that no attachment header was set.
  Problem(Do("GET", "/api/v1/admin/guardian/sources/" + id::Encode("src", src) + "/sha256sums", owner_), 500,
          "internal", "Internal error");
}

TEST_F(GuardianRoutesTest, OverviewProblemFilesAndOneDisksLoss) {
  StartWith(25, nullptr);
  testing::HttpResponse r = Do("GET", "/api/v1/admin/guardian", owner_);
  ASSERT_EQ(r.status, 200) << r.body;
  nlohmann::json o = JSON(r);
  EXPECT_EQ(o["checksums"]["enabled"], true);
  EXPECT_EQ(o["checksums"]["rate_mib"], 25);
  // StartWith sets no interval, so this is the default.
  EXPECT_EQ(o["checksums"]["verify_days"], 90);
  EXPECT_EQ(o["checksums"]["pass"]["running"], false);
  // With nothing verified yet the field is left out, while empty lists stay arrays: a missing
  // "disks" would read as null and fail the comparison below.
  EXPECT_FALSE(o["checksums"].contains("last_verified_at"));
  EXPECT_EQ(o["disks"], nlohmann::json::array());
  EXPECT_EQ(o["alerts"], nlohmann::json::array());
  EXPECT_FALSE(o.contains("smart_dir"));
  EXPECT_EQ(Do("GET", "/api/v1/admin/guardian/files", owner_).body, "{\"items\":[]}\n");

  id::ID src = Source({"ok.mkv"});
  id::ID bad = File(src, "bad.mkv", "mismatch");
  nlohmann::json files = JSON(Do("GET", "/api/v1/admin/guardian/files", owner_))["items"];
  // Only the mismatch is a problem file; "ok.mkv" is not listed.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["file_id"], id::Encode("fil", bad));
  EXPECT_EQ(files[0]["source_id"], id::Encode("src", src));
  EXPECT_EQ(files[0]["path"], "bad.mkv");
  EXPECT_EQ(files[0]["state"], "mismatch");
  // The row was verified at 1 ms after the epoch, and the answer shows whole seconds.
  EXPECT_EQ(files[0]["verified_at"], "1970-01-01T00:00:00Z");
  EXPECT_FALSE(files[0].contains("detail"));

  // The source lies on one plain disk: losing it takes both files (no work: identified by
  // nothing), and the overview shows it with its source.
  id::ID disk = id::New();
  Exec("INSERT INTO guardian_disks (id, disk_key, kind, label, first_seen_at, last_seen_at) "
       "VALUES (?, 'id:ata-One', 'disk', 'One', 1, 1)",
       {disk.Bytes()});
  Exec("INSERT INTO guardian_source_disks (source_id, disk_id, redundant, seen_at) VALUES (?, ?, 0, 1)",
       {src.Bytes(), disk.Bytes()});
  r = Do("GET", "/api/v1/admin/guardian/disks/" + id::Encode("dsk", disk) + "/loss", owner_);
  ASSERT_EQ(r.status, 200) << r.body;
  // Both files are one byte and belong to no work, so they count as 2 other files with 2 bytes.
  // The counts of lost, weakened and protected stay 0, yet the 2 bytes are still lost.
  EXPECT_EQ(r.body,
            R"({"files":2,"bytes":2,"lost":0,"weakened":0,"protected":0,"other_files":2,"other_bytes":2,)"
            R"("lost_bytes":2,"lost_works":[],"weakened_works":[]})"
            "\n");
  o = JSON(Do("GET", "/api/v1/admin/guardian", owner_));
  ASSERT_EQ(o["disks"].size(), 1u);
  EXPECT_EQ(o["disks"][0]["id"], id::Encode("dsk", disk));
  EXPECT_EQ(o["disks"][0]["state"], "present");
  EXPECT_EQ(o["disks"][0]["sources"], nlohmann::json::array({id::Encode("src", src)}));
  EXPECT_EQ(o["disks"][0]["redundant"], false);
  EXPECT_EQ(o["disks"][0]["health"], nlohmann::json({{"volumes", nlohmann::json::array()}}));
  // The overview carries the same loss figure as the disk's own route.
  EXPECT_EQ(o["disks"][0]["loss"]["files"], 2);
  EXPECT_EQ(o["checksums"]["files"], 2);
  EXPECT_EQ(o["checksums"]["mismatch"], 1);
  Problem(Do("GET", "/api/v1/admin/guardian/disks/" + id::Encode("dsk", id::New()) + "/loss", owner_), 404,
          "not_found", "Resource not found");
  Problem(Do("GET", "/api/v1/admin/guardian/disks/" + id::Encode("src", src) + "/loss", owner_), 404, "not_found",
          "Resource not found");
}

}  // namespace
}  // namespace quillmere::httpapi
