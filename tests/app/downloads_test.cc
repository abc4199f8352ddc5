// The download manager as the composition root builds it: the permission and work hooks,
// the job privacy of private downloads, and the module "downloads" driven over HTTP.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/downloads.h"
#include "app/fixture_module.h"
#include "app/jobs.h"
#include "app/metadata.h"
#include "base/base64.h"
#include "base/files.h"
#include "base/process.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/url.h"
#include "blueprint/examples/examples.h"
#include "catalog/identify.h"
#include "catalog/service.h"
#include "catalog/sqlstore/store.h"
#include "downloads/bindings.h"
#include "downloads/downloads.h"
#include "downloads/scripted_program.h"
#include "downloads/screen.h"
#include "identity/sqlstore/sqlstore.h"
#include "jobs/queue.h"
#include "library/library.h"
#include "library/sqlstore/sqlstore.h"
#include "mediaanalysis/analyzer.h"
#include "mediaanalysis/ffprobe/ffprobe.h"
#include "mediaanalysis/sqlstore/sqlstore.h"
#include "playback/service.h"
#include "playback/sqlstore/sqlstore.h"
#include "platform/mediaexec/confine.h"
#include "platform/outbound/outbound.h"
#include "testing/accounts.h"
#include "testing/eventually.h"
#include "testing/fake_hosts.h"
#include "testing/ffmpeg.h"
#include "testing/official_store.h"
#include "testing/quick_engine.h"
#include "testing/starter.h"
#include "testing/test_server.h"
#include "testing/testengine.h"
#include "transcoding/manager.h"
#include "transport/httpapi/accounts_fixture.h"

namespace quillmere::app {
namespace {

using downloads::kGiB;

// Runs the HTTP test server over the parts NewMetadata builds, on the fixture's own database.
// Accounts, libraries and download rows are mostly written with direct SQL, which lets a test
// begin in a state that would take many requests to reach. No job runner is started here, so an
// added download stays queued with its fetch job waiting. Subclasses fill in ffprobe_,
// download_http_ and more_ and then call this SetUp, which reads all three.
class DownloadPartsTest : public httpapi::AccountsFixture {
 protected:
  void SetUp() override {
    // The order inside the callback matters: parts_ is built from queue_ and libs_, the server's
    // options are taken from parts_, and more_ comes last so that it can use or replace what is
    // already there.
    Start([&](httpapi::Options& o) {
      queue_ = jobs::Queue::New(*db_, {.meter_provider = telemetry::MeterProvider::New()}).value();
      libs_ = std::make_shared<library::Service>(library::sqlstore::New(*db_), library::Options{});
      std::vector<uint8_t> key(32);
      // An ASSERT inside this lambda leaves the lambda and not SetUp, so a failure here is
      // recorded while Start still goes on.
      ASSERT_TRUE(RandomBytes(key));
      // The go hook runs its work at once on the calling thread, so background work handed to it
      // is over when the call returns and a test need not wait for it. The box seals download
      // sources with the key drawn above.
      parts_ = NewMetadata(ctx_, log_.logger(),
                           {.db = db_.get(),
                            .queue = queue_,
                            .library = libs_,
                            .box = secretbox::Box::New(key).value(),
                            .go = [](const Context& c, std::string,
                                     std::function<void(const Context&)> work) { work(c); },
                            .data_dir = tmp_.Join("data"),
                            .catalog_store = catalog::sqlstore::New(*db_),
                            .identities = identity::sqlstore::New(*db_),
                            .ffprobe_path = ffprobe_,
                            .download_http = download_http_})
                   .value();
      o.modules = parts_->mods;
      o.downloads = parts_->downloads;
      o.surfaces = parts_->surfaces;
      if (more_) more_(o);
    });
  }
  void TearDown() override { libs_->Close(); }

  // Inserts an account that cannot sign in, for tests that call the services directly; those that
  // need a session use Adult. The address is derived from the new id, so it does not collide with
  // another account's. downloads is the right to download, and quota is the size allowed for the
  // private space.
  id::ID AddAccount(const std::string& role, bool downloads, int64_t quota, const std::string& state = "active") {
    id::ID a = id::New();
    Status ins = sqlitedb::Exec(ctx_, db_->Writer(),
                               "INSERT INTO accounts (id, email, email_normalized, password_hash, role, display_name, "
                               "color, state, created_at, updated_at, password_changed_at) VALUES (?1, ?2, ?2, '$argon2id$t', ?3, "
                               "'T', '#000000', ?4, 0, 0, 0)",
                               {a.Bytes(), a.String() + "@example.test", role, state});
    EXPECT_TRUE(ins) << ins.error().Message();
    // The upsert gives the same policy whether or not a row already exists for the account. With
    // all_libraries set, a refusal in a test cannot come from a shared library the account was not
    // given.
    EXPECT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(),
                               "INSERT INTO account_policies (account_id, all_libraries, private_quota_bytes, "
                               "downloads_allowed, updated_at) VALUES (?, 1, ?, ?, 0) ON CONFLICT (account_id) DO "
                               "UPDATE SET all_libraries = 1, private_quota_bytes = excluded.private_quota_bytes, "
                               "downloads_allowed = excluded.downloads_allowed",
                               {a.Bytes(), quota, downloads}));
    return a;
  }
  // With an owner the library is that account's private one; without an owner it is shared.
  // accepts says whether the administrator has opened it to downloads.
  id::ID AddLibrary(std::optional<id::ID> owner, bool accepts) {
    id::ID l = id::New();
    EXPECT_TRUE(testing::InsertLibrary(ctx_, db_->Writer(), l.Bytes(),
                                       owner ? std::optional(owner->Bytes()) : std::nullopt, accepts));
    return l;
  }
  // Row i gets created_at 1000 + i, so the first one is the oldest, which is what the purge test
  // relies on. The rows are paused and come without a fetch job; their one-byte source is just a
  // filler and must not be opened.
  void AddDownloads(const id::ID& owner, const id::ID& library, int n) {
    for (int i = 0; i < n; ++i)
      ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(),
                                 "INSERT INTO downloads (id, owner_id, library_id, source_kind, source_sealed, route, "
                                 "state, created_at, updated_at) VALUES (?, ?, ?, 'url', x'01', 'direct', 'paused', ?, 0)",
                                 {id::New().Bytes(), owner.Bytes(), library.Bytes(), 1000 + i}));
  }

  // A shared library of a kind created at a given time (milliseconds).
  id::ID AddShared(const std::string& kind, int64_t created, bool accepts) {
    id::ID l = id::New();
    EXPECT_TRUE(testing::InsertSharedLibrary(ctx_, db_->Writer(), l.Bytes(), kind, created, accepts));
    return l;
  }
  // An adult invited and signed in, with or without the downloads right.
  httpapi::Caller Adult(const std::string& email, bool downloads) {
    httpapi::Caller c = Invite("adult", email);
    // An UPDATE changes nothing when no row matches, so this relies on the invitation having
    // created the account's policy row.
    EXPECT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(),
                               "UPDATE account_policies SET downloads_allowed = ?, all_libraries = 1 WHERE account_id = ?",
                               {downloads, AccountOf(c).Bytes()}));
    return c;
  }
  // API ids carry a type prefix and the database stores bare bytes, so an id from a response has
  // to be decoded before it can be used in SQL. The prefix must match the type.
  static id::ID AccountOf(const httpapi::Caller& c) { return id::Decode("acc", c.account_id).value(); }
  void EnableDownloads() {
    ASSERT_EQ(Do("PATCH", "/api/v1/admin/modules/downloads", owner_, {{"enabled", true}}).status, 200);
  }
  static nlohmann::json Link(const std::string& url, const id::ID& library) {
    return {{"source", {{"kind", "url"}, {"url", url}}}, {"destination_library_id", id::Encode("lib", library)}};
  }
  // The live fetch jobs of a download, by the key that keeps one live job per download.
  int64_t FetchJobs(const std::string& view_id) {
    // The idempotency key is "dl:" followed by the bare id, not the prefixed id the API shows.
    // Jobs that have ended are left out by their state, so 1 means that a fetch is waiting or
    // running now.
    return sqlitedb::QueryOne<int64_t>(ctx_, db_->Reader(),
                                       "SELECT count(*) FROM jobs WHERE type = 'downloads.fetch' AND "
                                       "idempotency_key = ? AND state IN ('queued', 'running', 'retry_wait')",
                                       {"dl:" + id::Decode("dwn", view_id).value().String()},
                                       [](sqlitedb::Rows& r, int64_t& n) { return r.Scan(n); })
        .value();
  }

  std::shared_ptr<jobs::Queue> queue_;
  std::shared_ptr<library::Service> libs_;
  std::shared_ptr<MetadataParts> parts_;
  // Set before SetUp by the tests of transfers.
  std::string ffprobe_;
  std::shared_ptr<outbound::Client> download_http_;
  // More services for the server, set before SetUp; run once the download parts exist.
  std::function<void(httpapi::Options&)> more_;
};

TEST_F(DownloadPartsTest, MayDownload) {
  // The permission hook is called directly, as a function of an account and a library, with no
  // HTTP and no session in between.
  auto may = DownloadPermission(identity::sqlstore::New(*db_), libs_);
  // The accounts differ in one respect at a time: the right, the quota, the role or the state.
  // Both administrators lack the right, which shows that their role replaces it.
  id::ID adult = AddAccount("adult", true, kGiB);
  id::ID no_right = AddAccount("adult", false, kGiB);
  id::ID no_quota = AddAccount("adult", true, 0);
  id::ID admin = AddAccount("admin", false, kGiB);
  id::ID admin_no_quota = AddAccount("admin", false, 0);
  id::ID disabled = AddAccount("adult", true, kGiB, "disabled");
  // All the private libraries are created as not accepting downloads. That flag must not stop
  // their owners, since it concerns the shared libraries.
  id::ID open = AddLibrary(std::nullopt, true), closed = AddLibrary(std::nullopt, false);
  id::ID adult_private = AddLibrary(adult, false), admin_private = AddLibrary(admin, false);
  id::ID no_quota_private = AddLibrary(no_quota, false), admin_nq_private = AddLibrary(admin_no_quota, false);
  struct Case {
    std::string name;
    id::ID account, library;
    bool want;
  };
  // A shared library needs the right and must be open, except for an administrator, who needs
  // neither. A private library takes downloads from its owner alone, and then with a quota above
  // zero: the administrator's role helps neither with another's library nor with his own when his
  // quota is 0. A disabled account gets nothing.
  for (const Case& c : std::vector<Case>{
           {"adult into an open library", adult, open, true},
           {"adult into a closed library", adult, closed, false},
           {"adult without the right", no_right, open, false},
           {"administrator into a closed library", admin, closed, true},
           {"adult into his private library", adult, adult_private, true},
           {"adult into another's private library", adult, admin_private, false},
           {"administrator into another's private library", admin, adult_private, false},
           {"administrator into his own private library", admin, admin_private, true},
           {"administrator without quota into his private library", admin_no_quota, admin_nq_private, false},
           {"without quota into his private library", no_quota, no_quota_private, false},
           {"a disabled account", disabled, open, false},
           {"an account that does not exist", id::New(), open, false},
           {"an unknown library", adult, id::New(), false},
       }) {
    Result<bool> got = may(ctx_, c.account, c.library);
    // A refusal is a successful result holding false. Unknown accounts and libraries are treated
    // the same way, so an error is left to mean that the question could not be answered.
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(DownloadWorkTest, WorkView) {
  id::ID item = id::New(), art = id::New();
  const std::string itm = id::Encode("itm", item);
  struct Case {
    std::string name;
    catalog::sqlstore::DownloadWork w;
    downloads::Work want;
  };
  // The image depends on the kind: an album uses the cover route with the item's own id, a film
  // uses the artwork route with the artwork's id. Without artwork the image stays unset, and gone
  // is carried over as it is.
  for (const Case& c : std::vector<Case>{
           {"an album with artwork gets its cover",
            {.id = item, .kind = catalog::Kind::kAlbum, .title = "A", .artwork_id = art},
            {.item_id = itm, .kind = "album", .title = "A", .image = "/api/v1/music/albums/" + itm + "/cover"}},
           {"a film with artwork",
            {.id = item, .kind = catalog::Kind::kMovie, .title = "F", .artwork_id = art},
            {.item_id = itm, .kind = "movie", .title = "F", .image = "/api/v1/artwork/" + id::Encode("art", art)}},
           {"a gone film without artwork",
            {.id = item, .kind = catalog::Kind::kMovie, .title = "F", .gone = true},
            {.item_id = itm, .kind = "movie", .title = "F", .gone = true}},
       }) {
    EXPECT_EQ(WorkView(c.w), c.want) << c.name;
  }
}

TEST_F(DownloadPartsTest, NoWorkForADownloadTheCatalogueDoesNotHold) {
  // The download is built in memory and never stored, and it names a file the catalogue does not
  // have. Each of the three lookups must answer with an empty optional, because finding nothing is
  // an ordinary outcome for them and not an error.
  downloads::Download none{.id = id::New(), .library = AddLibrary(std::nullopt, true), .imported_as = "nowhere.mkv"};
  EXPECT_EQ(DownloadWork(catalog::sqlstore::New(*db_))(ctx_, none).value(), std::nullopt);
  EXPECT_EQ(DownloadToIdentify(catalog::sqlstore::New(*db_))(ctx_, none).value(), std::nullopt);
  EXPECT_EQ(DownloadFileWithTags(catalog::sqlstore::New(*db_))(ctx_, none.library, {{"title", "x"}}, 0).value(),
            std::nullopt);
  // The lookup above was made by hand, so this checks that the composition really hands one to the
  // manager. Without it the hook would be left empty and nothing would report it.
  EXPECT_TRUE(parts_->downloads->options().file_with_tags) << "the song already held is looked up in the catalogue";
}

// A download's job is its owner's alone when it goes to a private library.
TEST_F(DownloadPartsTest, JobPrivacyOfDownloads) {
  ASSERT_NE(parts_->downloads, nullptr);
  id::ID adult = AddAccount("adult", true, kGiB);
  id::ID priv = AddLibrary(adult, false), shared = AddLibrary(std::nullopt, true);
  downloads::Download a{.id = id::New(), .owner = adult, .library = priv, .source_kind = "url", .route = "direct",
                        .state = "queued"};
  // The copy differs in its id and library alone, so any difference in the answers must come from
  // the library.
  downloads::Download b = a;
  b.id = id::New();
  b.library = shared;
  // Goes straight to the manager's store, passing over the permission and link checks. The {1}
  // takes the place of the sealed source, which the privacy rule does not need.
  ASSERT_TRUE(parts_->downloads->options().store->Insert(ctx_, a, {1}));
  ASSERT_TRUE(parts_->downloads->options().store->Insert(ctx_, b, {1}));
  jobs::PrivacyRule rule = JobPrivacy(libs_, parts_->downloads);
  auto job = [](std::string id) {
    jobs::Job j;
    j.subject = jobs::Subject{.kind = "download", .id = std::move(id)};
    return j;
  };
  // An account id means the job is for that account alone, and an empty optional means the rule
  // claims no owner. An unknown download and an id that cannot be decoded both give the empty
  // answer, so one odd job subject does not turn a job listing into an error.
  EXPECT_EQ(rule(ctx_, job(id::Encode("dwn", a.id))).value(), adult);
  EXPECT_EQ(rule(ctx_, job(id::Encode("dwn", b.id))).value(), std::nullopt);
  EXPECT_EQ(rule(ctx_, job(id::Encode("dwn", id::New()))).value(), std::nullopt);
  EXPECT_EQ(rule(ctx_, job("dwn_malformed")).value(), std::nullopt);
}

TEST_F(DownloadPartsTest, TheModuleOverHTTP) {
  std::vector<std::string> ids;
  for (const auto& m : BuiltinModules(*parts_)) ids.push_back(m->Manifest().id);
  // Stops the test before ids[1] and ids[2] are read when the list is too short. The order of the
  // built-in modules is part of what is checked here.
  ASSERT_GE(ids.size(), 3u);
  EXPECT_EQ(ids[1], "downloads");
  EXPECT_EQ(ids[2], "downloads.archives");

  nlohmann::json m = JSON(Do("GET", "/api/v1/admin/modules/downloads", owner_));
  ASSERT_TRUE(m.is_object()) << m;
  EXPECT_EQ(m["name"], "Téléchargements");
  EXPECT_EQ(m["state"], "disabled");
  ASSERT_EQ(m["settings"].size(), 4u) << m;
  struct Want {
    std::string key;
    int64_t def, min, max;
  };
  // Each row gives the default, the minimum and the maximum, in the order the settings are served.
  // A setting added in the middle moves the others and fails this loop as well as the count above.
  std::vector<Want> want = {{"max_active", 3, 1, 10},
                            {"rate_limit_mbps", 0, 0, 10000},
                            {"max_file_gib", 200, 1, 100000},
                            {"min_free_gib", 10, 1, 100000}};
  for (size_t i = 0; i < want.size(); ++i) {
    const nlohmann::json& s = m["settings"][i];
    EXPECT_EQ(s["key"], want[i].key);
    EXPECT_EQ(s["default"], want[i].def) << s;
    EXPECT_EQ(s["min"], want[i].min) << s;
    EXPECT_EQ(s["max"], want[i].max) << s;
  }
  bool listed = false;
  for (const nlohmann::json& it : JSON(Do("GET", "/api/v1/admin/modules", owner_)))
    listed = listed || it["id"] == "downloads";
  EXPECT_TRUE(listed);

  const std::string target = "/api/v1/admin/modules/downloads";
  // 11 is just over the maximum of 10, and 0 just under the minimum of 1. Each request also asks
  // for the module to be enabled, so finding no stored settings afterwards shows that a bad value
  // rejects the whole request and not just its own key.
  for (const nlohmann::json& bad : {nlohmann::json{{"max_active", 11}}, nlohmann::json{{"min_free_gib", 0}}}) {
    testing::HttpResponse r = Do("PATCH", target, owner_, {{"enabled", true}, {"settings", bad}});
    EXPECT_EQ(r.status, 422) << bad;
    EXPECT_EQ(Count("SELECT count(*) FROM settings WHERE key LIKE 'module.downloads.%'"), 0) << bad;
  }
  testing::HttpResponse on =
      Do("PATCH", target, owner_, {{"enabled", true}, {"settings", {{"rate_limit_mbps", 8}}}});
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(JSON(on)["state"], "enabled") << on.body;
  EXPECT_TRUE(parts_->downloads->IsEnabled());
  // The setting is in megabits and the manager works in bytes: 8 Mbit/s is 8,000,000 bits, divided
  // by 8 gives 1,000,000 bytes per second.
  EXPECT_EQ(parts_->downloads->MaxRate(), 1000000);
  // The apps' list of modules in service names it.
  nlohmann::json in_service = JSON(Do("GET", "/api/v1/modules", owner_));
  EXPECT_NE(std::find(in_service.begin(), in_service.end(), "downloads"), in_service.end()) << in_service;
  // Switching the module on has created its working folder, closed to other users of the machine.
  struct stat st {};
  ASSERT_EQ(stat(tmp_.Join("data/downloads").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  // Purge: confirmed, and only once off; the 500 latest go, the oldest stays.
  id::ID adult = AddAccount("adult", true, kGiB);
  // Creation stamps run from 1000 to 1500. One purge takes at most 500 rows, newest first, so 1001
  // to 1500 go and the row stamped 1000 is left.
  AddDownloads(adult, AddLibrary(std::nullopt, true), 501);
  const std::string purge = target + "/purge";
  // Two separate conditions are checked: the confirming header is missing here, giving 428, and
  // with the header the module is still on, giving 409. The purge goes through once both are met.
  EXPECT_EQ(Do("POST", purge, owner_).status, 428);
  EXPECT_EQ(Do("POST", purge, owner_, nullptr, {"X-Confirm-Purge: downloads"}).status, 409);
  ASSERT_EQ(Do("PATCH", target, owner_, {{"enabled", false}}).status, 200);
  EXPECT_EQ(Do("POST", purge, owner_, nullptr, {"X-Confirm-Purge: downloads"}).status, 204);
  EXPECT_EQ(Count("SELECT count(*) FROM downloads"), 1);
  // Reads the stamp itself through Count, which works because the line before has established that
  // a single row remains.
  EXPECT_EQ(Count("SELECT created_at FROM downloads"), 1000);
}

TEST_F(DownloadPartsTest, TheQueueAndTheDebridAccountOverHTTP) {
  EXPECT_EQ(Code(Do("GET", "/api/v1/downloads", owner_)), "module_disabled");
  ASSERT_EQ(Do("PATCH", "/api/v1/admin/modules/downloads", owner_, {{"enabled", true}}).status, 200);
  testing::HttpResponse empty = Do("GET", "/api/v1/downloads", owner_);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(JSON(empty), nlohmann::json::array());

  // An id that cannot be decoded and a well-formed id that nobody owns both give 404, with
  // different titles: the first is turned away at the HTTP edge, the second by the download
  // manager.
  testing::HttpResponse malformed = Do("PATCH", "/api/v1/downloads/nope", owner_, {{"action", "pause"}});
  EXPECT_EQ(malformed.status, 404);
  EXPECT_EQ(JSON(malformed)["title"], "Resource not found");
  const std::string unknown = "/api/v1/downloads/" + id::Encode("dwn", id::New());
  testing::HttpResponse gone = Do("PATCH", unknown, owner_, {{"action", "pause"}});
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(JSON(gone)["title"], "download not found");
  EXPECT_EQ(Do("DELETE", unknown, owner_).status, 404);
  // The same unknown download now answers 400, so the action is validated before the download is
  // looked up. The extra key below is refused at that stage as well.
  testing::HttpResponse action = Do("PATCH", unknown, owner_, {{"action", "stop"}});
  EXPECT_EQ(action.status, 400);
  EXPECT_EQ(JSON(action)["detail"], "action: \"pause\", \"resume\" or \"classify\"");
  EXPECT_EQ(Do("PATCH", unknown, owner_, {{"action", "pause"}, {"extra", 1}}).status, 400);
  // An account_id that is not an id is a bad request; it must not be dropped, since that would
  // widen the pause to something the caller did not ask for.
  EXPECT_EQ(Do("POST", "/api/v1/downloads/pause-all?account_id=x", owner_).status, 400);
  EXPECT_EQ(Do("POST", "/api/v1/downloads/pause-all", owner_).status, 204);

  nlohmann::json debrid = JSON(Do("GET", "/api/v1/admin/downloads/debrid", owner_));
  EXPECT_EQ(debrid["provider"], "megadebrid");
  EXPECT_EQ(debrid["connected"], false);
  EXPECT_TRUE(debrid["account"].is_null());
  const std::string connect = "/api/v1/admin/downloads/debrid/connect";
  // The provider name must match exactly, capitals included. With the right name the request gets
  // further and fails with 502 because no module can carry it out.
  EXPECT_EQ(Do("POST", connect, owner_, {{"provider", "MegaDebrid"}, {"login", "l"}, {"password", "p"}}).status, 400);
  testing::HttpResponse missing =
      Do("POST", connect, owner_, {{"provider", "megadebrid"}, {"login", "l"}, {"password", "p"}});
  EXPECT_EQ(missing.status, 502);
  EXPECT_EQ(JSON(missing)["title"], "Le module Mega-Debrid n'est pas installé.");
  // Changing the settings of an account needs a linked one, but removing it succeeds even when
  // there is none, so a repeated removal does no harm.
  EXPECT_EQ(Code(Do("PUT", "/api/v1/admin/downloads/debrid", owner_, nlohmann::json::object())), "debrid_not_linked");
  EXPECT_EQ(Do("DELETE", "/api/v1/admin/downloads/debrid", owner_).status, 204);
}

// The index search over HTTP, through a search module bound to the parts' download service.
TEST_F(DownloadPartsTest, SearchOverHTTP) {
  const std::string search = "/api/v1/downloads/search";
  EXPECT_EQ(Code(Do("POST", search, owner_, {{"query", "film"}})), "module_disabled");
  EnableDownloads();
  // With the module on and no search module bound, the answer is a conflict with its own code,
  // which clients can tell apart from the module being disabled.
  testing::HttpResponse none = Do("POST", search, owner_, {{"query", "film"}});
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(Code(none), "search_unavailable");

  // 150 results, among them a repeated magnet and one whose prefix is capitalised.
  nlohmann::json results = nlohmann::json::array();
  for (int i = 0; i < 150; ++i)
    results.push_back({{"title", "Film " + std::to_string(i)}, {"size", 10}, {"seeders", i},
                       {"magnet", "magnet:?xt=urn:btih:" + std::to_string(i)}, {"source", "idx"}});
  // Results 0 and 1 now share a magnet and result 2 has a prefix with a capital letter. The repeat
  // and the odd prefix are dropped, leaving 148 usable results: Film 0, then Film 3, 4 and so on.
  // The answer is then cut at 100, which is why index 1 holds Film 3.
  results[1]["magnet"] = results[0]["magnet"];
  results[2]["magnet"] = "Magnet:?xt=urn:btih:2";
  auto program = std::make_shared<downloads::ScriptedProgram>("search.torznab");
  program->Queue("search.query", {{"results", results}, {"failed", {"lent"}}});
  // Creating the module does not put it in service; configuring it as enabled does. The scripted
  // program answers with what was queued and keeps the calls it received, which is how the trimmed
  // query is checked further down.
  auto bound = std::make_shared<downloads::SearchModule>(program, parts_->downloads);
  bound->Configure(ctx_, true, {});
  testing::HttpResponse ok = Do("POST", search, owner_, {{"query", " film "}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  nlohmann::json answer = JSON(ok);
  ASSERT_EQ(answer["results"].size(), 100u);
  EXPECT_EQ(answer["results"][1]["title"], "Film 3") << "the repeat and the capitalised prefix are left out";
  EXPECT_EQ(answer["failed"], nlohmann::json::array({"lent"}));
  EXPECT_EQ(program->Calls().back().second, nlohmann::json({{"query", "film"}}));

  struct Case {
    std::string query;
    int status;
    std::string code;
  };
  // The first query is too long at 201 bytes, the second is empty once trimmed, and the third
  // shows that 150 plain letters pass. Together with the accented query after the loop, this shows
  // the limit is counted in bytes: 150 letters "é" are refused where 150 letters "a" are not.
  for (const Case& c : std::vector<Case>{{std::string(201, 'a'), 422, "validation_failed"},
                                         {"   ", 422, "validation_failed"},
                                         {std::string(100, 'a') + std::string(50, 'e'), 200, ""}}) {
    testing::HttpResponse r = Do("POST", search, owner_, {{"query", c.query}});
    EXPECT_EQ(r.status, c.status) << c.query.size() << " " << r.body;
    if (!c.code.empty()) {
      EXPECT_EQ(Code(r), c.code);
    }
  }
  // 150 accented letters are 300 bytes.
  std::string accented;
  for (int i = 0; i < 150; ++i) accented += "é";
  EXPECT_EQ(Do("POST", search, owner_, {{"query", accented}}).status, 422);
  // Searching needs the same right as downloading: two adults who differ in that right alone get
  // different answers.
  EXPECT_EQ(Code(Do("POST", search, Adult("sans@example.test", false), {{"query", "film"}})), "forbidden");
  EXPECT_EQ(Do("POST", search, Adult("avec@example.test", true), {{"query", "film"}}).status, 200);

  // A second module replaces the first; its failure is the search's.
  auto failing = std::make_shared<downloads::ScriptedProgram>("search.autre");
  failing->Queue("search.query", {{"error", "busy"}, {"message", "occupé"}});
  auto second = std::make_shared<downloads::SearchModule>(failing, parts_->downloads);
  second->Configure(ctx_, true, {});
  // The first module is still configured and could answer, so a 502 shows that the search went to
  // the second one and that its failure is passed on without falling back.
  testing::HttpResponse failed = Do("POST", search, owner_, {{"query", "film"}});
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(Code(failed), "search_failed");
  second->Close();
  bound->Close();
}

// Which binding each module program gets: installed ones by id and role, development ones by
// id alone.
TEST_F(DownloadPartsTest, ModuleProgramsBoundToTheDownloadManager) {
  // Builds an external module from a minimal manifest. The roles are set on the parsed definition
  // and not in the manifest, so each case can combine any id with any roles.
  auto program = [&](const std::string& id, std::vector<std::string> roles) {
    nlohmann::json manifest = {{"protocol", 1},         {"id", id},           {"name", "Module"},
                               {"category", "acquisition"}, {"support", "validated"}, {"program", "fixture"},
                               {"settings", nlohmann::json::array()}};
    modules::external::Definition def = modules::external::ParseDefinitionBytes(manifest.dump()).value();
    def.roles = std::move(roles);
    return modules::external::New(tmp_.Join("modules/" + id + "/bin"), std::move(def),
                                  modules::external::Options{.data_dir = tmp_.Join("data")});
  };
  struct Case {
    std::string id;
    std::vector<std::string> roles;
    std::string installed, development;
  };
  // An installed program is recognised by a known id or by a declared role, as "x.client" with
  // "transfer" shows. In development the roles and the debrid, client and search ids are ignored,
  // and the "downloads." ids of the torrent, archive and music modules still bind.
  // "downloads.archives.more" shows that an id that extends "downloads.archives" is bound like it,
  // and "x.autre" that an unknown id without roles stays plain.
  std::vector<Case> cases = {
      {"debrid.megadebrid", {}, "debrid", "plain"},
      {"x.debrideur", {"debrid"}, "debrid", "plain"},
      {"client.qbittorrent", {}, "client", "plain"},
      {"client.transmission", {}, "client", "plain"},
      {"x.client", {"transfer"}, "client", "plain"},
      {"x.routes", {"downloads"}, "policy", "plain"},
      {"search.torznab", {}, "search", "plain"},
      {"x.recherche", {"search"}, "search", "plain"},
      {"downloads.bittorrent", {}, "torrent", "torrent"},
      {"downloads.archives.more", {}, "rar", "rar"},
      {"downloads.ytmusic", {}, "ytmusic", "ytmusic"},
      {"x.autre", {}, "plain", "plain"},
  };
  // Identifies the binding by its dynamic type. The plain external module is asked for last, so
  // "plain" is reported when none of the specific bindings matched, and "other" flags a type the
  // table does not know.
  auto kind = [](const std::shared_ptr<modules::Module>& m) -> std::string {
    if (std::dynamic_pointer_cast<downloads::DebridModule>(m)) return "debrid";
    if (std::dynamic_pointer_cast<downloads::ClientModule>(m)) return "client";
    if (std::dynamic_pointer_cast<downloads::PolicyModule>(m)) return "policy";
    if (std::dynamic_pointer_cast<downloads::SearchModule>(m)) return "search";
    if (std::dynamic_pointer_cast<downloads::TorrentModule>(m)) return "torrent";
    if (std::dynamic_pointer_cast<downloads::RarModule>(m)) return "rar";
    if (std::dynamic_pointer_cast<downloads::YTMusicModule>(m)) return "ytmusic";
    if (std::dynamic_pointer_cast<modules::external::Module>(m)) return "plain";
    return "other";
  };
  for (const Case& c : cases) {
    BoundModule installed = parts_->Bind(program(c.id, c.roles));
    EXPECT_EQ(kind(installed.module), c.installed) << c.id;
    // The binding is released before the same id is bound again, so the development case starts
    // without the installed one still attached to the download manager.
    installed.close();
    BoundModule dev = parts_->BindDevelopment(program(c.id, c.roles));
    EXPECT_EQ(kind(dev.module), c.development) << c.id;
    dev.close();
  }
}

// Refusals of the queue's routes that only the HTTP edge makes or carries.
TEST_F(DownloadPartsTest, QueueRefusalsOverHTTP) {
  EnableDownloads();
  const std::string one = "/api/v1/downloads/" + id::Encode("dwn", id::New());
  // The raw request below bypasses the Do helper, which takes a JSON value and could not send a
  // body of two documents. The session headers and the Origin header therefore have to be put
  // together here.
  std::vector<std::string> headers = owner_.Headers();
  headers.push_back("Origin: http://" + server_->addr());
  // Reading just the first document would give 404 for this unknown id. The 400 shows that
  // anything after the first JSON value makes the request invalid.
  testing::HttpResponse twice = server_->Do("PATCH", one, headers, R"({"action":"pause"}{"action":"pause"})");
  EXPECT_EQ(twice.status, 400) << twice.body;
  httpapi::Caller adult = Adult("adulte@example.test", true);
  // An adult may name an account in the query, but only his own: the owner's id gives 403 and his
  // own id gives 204.
  testing::HttpResponse others =
      Do("POST", "/api/v1/downloads/pause-all?account_id=" + owner_.account_id, adult);
  EXPECT_EQ(others.status, 403);
  EXPECT_EQ(Code(others), "forbidden");
  EXPECT_EQ(Do("POST", "/api/v1/downloads/pause-all?account_id=" + adult.account_id, adult).status, 204);
  // This caller is the owner in a quick-unlocked session. He is refused on the debrid routes just
  // like an adult, so being an administrator is not enough there: the kind of session matters too.
  httpapi::Caller quick = QuickUnlockedOwner();
  for (const httpapi::Caller& who : {adult, quick}) {
    EXPECT_EQ(Do("GET", "/api/v1/admin/downloads/debrid", who).status, 403);
    EXPECT_EQ(Do("PUT", "/api/v1/admin/downloads/debrid", who, nlohmann::json::object()).status, 403);
    EXPECT_EQ(Do("DELETE", "/api/v1/admin/downloads/debrid", who).status, 403);
    EXPECT_EQ(Do("POST", "/api/v1/admin/downloads/debrid/connect", who,
                 {{"provider", "megadebrid"}, {"login", "l"}, {"password", "p"}})
                  .status,
              403);
  }
}

// The module's check when it is switched on: the temporary files no download owns go from
// the working folder, and a working folder that cannot be made is the module's state.
TEST_F(DownloadPartsTest, SwitchingTheModuleOnRunsItsCheck) {
  std::string work = tmp_.Join("data/downloads");
  ASSERT_TRUE(MkdirAll(work, 0750));
  // The orphan has the name of a temporary file, an id followed by ".part", but no download row
  // has that id. The other file does not follow the pattern and must be left alone.
  std::string orphan = work + "/" + id::New().String() + ".part", other = work + "/notes.txt";
  std::ofstream(orphan) << "x";
  std::ofstream(other) << "x";
  // Sets the access and modification times, in that order, one hour back, so the orphan does not
  // look like a file that is still being written.
  struct timespec back[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, orphan.c_str(), back, 0), 0);
  EnableDownloads();
  // The check may still be running when the request to switch on has returned, so its effect is
  // waited for.
  testing::Eventually([&] { return !std::filesystem::exists(orphan); });
  EXPECT_TRUE(std::filesystem::exists(other));

  ASSERT_EQ(Do("PATCH", "/api/v1/admin/modules/downloads", owner_, {{"enabled", false}}).status, 200);
  std::filesystem::remove_all(work);
  // A regular file now sits where the folder should be, so the folder cannot be made. Removing the
  // folder alone would not do, since the module would simply create it again.
  std::ofstream(work) << "not a folder";
  // The request succeeds although the module cannot work: the problem appears afterwards in the
  // module's state, which is why the loop below polls for "error".
  ASSERT_EQ(Do("PATCH", "/api/v1/admin/modules/downloads", owner_, {{"enabled", true}}).status, 200);
  nlohmann::json m;
  testing::Eventually([&] {
    m = JSON(Do("GET", "/api/v1/admin/modules/downloads", owner_));
    return m.value("state", "") == "error";
  });
  EXPECT_THAT(m.value("state_detail", ""), ::testing::HasSubstr("dossier d’arrivée " + work + " inutilisable"));
}

// The downloads screen as the apps reach it: switched on for the web app, rendered, acted on.
TEST_F(DownloadPartsTest, TheDownloadsScreenOverHTTP) {
  parts_->surfaces->Add(std::make_shared<downloads::QueueSurface>(parts_->downloads, nullptr));
  EnableDownloads();
  const std::string base = "/api/v1/surfaces/downloads/queue";
  // A screen has a switch of its own for each client, apart from the module's. The requests below
  // name client=web to match the one enabled here.
  ASSERT_EQ(Do("PATCH", "/api/v1/admin/surfaces/downloads/queue", owner_, {{"client", "web"}, {"enabled", true}}).status,
            200);
  id::ID movies = AddShared("movies", 20, true);
  testing::HttpResponse added = Do("POST", "/api/v1/downloads", owner_, Link("https://example.org/Film.2019.mkv", movies));
  ASSERT_EQ(added.status, 201);
  std::string id = JSON(added)["id"];
  testing::HttpResponse page = Do("GET", base + "?client=web&p.scope=all", owner_);
  ASSERT_EQ(page.status, 200) << page.body;
  nlohmann::json p = JSON(page);
  EXPECT_EQ(p["title"], "Téléchargements");
  EXPECT_THAT(page.body, ::testing::HasSubstr("Film.2019.mkv"));

  // An action's name goes in the path, the row it concerns in "params", and what the user typed
  // into a form in "values".
  auto act = [&](const std::string& action, nlohmann::json body) {
    return Do("POST", base + "/actions/" + action + "?client=web", owner_, std::move(body));
  };
  testing::HttpResponse paused = act("pause", {{"params", {{"id", id}}}});
  ASSERT_EQ(paused.status, 200) << paused.body;
  EXPECT_EQ(JSON(paused)["text"], "Mis en pause");
  // Without an id the known action answers "download not found"; an unknown action with a valid id
  // answers "no such surface here". Both are 404, so the title is what tells them apart.
  testing::HttpResponse missing = act("pause", nlohmann::json::object());
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(JSON(missing)["title"], "download not found");
  testing::HttpResponse unknown = act("explode", {{"params", {{"id", id}}}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(JSON(unknown)["title"], "no such surface here");
  // Puts the download, already paused by the action above, in the state of one waiting for its
  // album. One row exists, so no condition is needed.
  ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(), "UPDATE downloads SET error_code = 'needs_album'", {}));
  testing::HttpResponse form = act("album_ask", {{"params", {{"id", id}}}});
  ASSERT_EQ(form.status, 200) << form.body;
  EXPECT_EQ(JSON(form)["form"]["id"], "album");
  // The artist may be left empty, and the answer sends the download back to work. album_ask just
  // returned the form; this action is the one that stores what was typed.
  testing::HttpResponse filed = act("album", {{"params", {{"id", id}}}, {"values", {{"artist", ""}, {"album", "Vrai"}}}});
  ASSERT_EQ(filed.status, 200) << filed.body;
  EXPECT_EQ(JSON(filed)["text"], "Rangé, le téléchargement reprend");
}

TEST_F(DownloadPartsTest, AddingALink) {
  EnableDownloads();
  id::ID movies = AddShared("movies", 20, true);
  testing::HttpResponse added = Do("POST", "/api/v1/downloads", owner_, Link("https://example.org/Film.2019.mkv", movies));
  ASSERT_EQ(added.status, 201) << added.body;
  nlohmann::json v = JSON(added);
  EXPECT_EQ(v["state"], "queued");
  EXPECT_EQ(v["route"], "direct");
  // The name comes from the last part of the link's path, as nothing has been fetched yet.
  EXPECT_EQ(v["name"], "Film.2019.mkv");
  EXPECT_EQ(v["source_kind"], "url");
  EXPECT_EQ(v["destination_library_id"], id::Encode("lib", movies));
  EXPECT_EQ(v["destination_auto"], false);
  EXPECT_EQ(FetchJobs(v["id"]), 1);
  // The two counts belong together: the source is stored, and its bytes do not contain the link's
  // host in readable form.
  EXPECT_EQ(Count("SELECT count(*) FROM downloads WHERE length(source_sealed) > 0"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM downloads WHERE CAST(source_sealed AS TEXT) LIKE '%example.org%'"), 0);

  // Automatic: the oldest movies library, whatever the libraries' names; a "destination_library_id"
  // is then not read.
  id::ID oldest = AddShared("movies", 10, true);
  AddShared("series", 1, true);
  // The spaces around the link are trimmed, and the malformed library id would be an error if it
  // were read, so the 201 shows that "auto" takes precedence over it.
  nlohmann::json body = {{"source", {{"kind", "url"}, {"url", " https://example.org/a/Other.Film.2020.mkv "}}},
                         {"destination", "auto"},
                         {"destination_library_id", "malformed"}};
  testing::HttpResponse automatic = Do("POST", "/api/v1/downloads", owner_, body);
  ASSERT_EQ(automatic.status, 201) << automatic.body;
  EXPECT_EQ(JSON(automatic)["destination_library_id"], id::Encode("lib", oldest));
  EXPECT_EQ(JSON(automatic)["destination_auto"], true);

  // A name of 251 bytes ending in "é" is cut before the character, not inside it.
  std::string long_name = std::string(249, 'a') + "%C3%A9";
  testing::HttpResponse cut = Do("POST", "/api/v1/downloads", owner_, Link("https://example.org/" + long_name, movies));
  ASSERT_EQ(cut.status, 201) << cut.body;
  EXPECT_EQ(JSON(cut)["name"], std::string(249, 'a'));
  // The list is read again because half a character would be invalid UTF-8, which JSON cannot
  // carry: one bad name could spoil the whole list and not just its own entry.
  bool listed = false;
  for (const nlohmann::json& d : JSON(Do("GET", "/api/v1/downloads", owner_)))
    listed = listed || d["name"] == std::string(249, 'a');
  EXPECT_TRUE(listed);
}

TEST_F(DownloadPartsTest, AddRefusals) {
  EnableDownloads();
  id::ID open = AddShared("movies", 10, true), closed = AddShared("movies", 20, false);
  httpapi::Caller adult = Adult("adult@example.test", true);
  httpapi::Caller no_right = Adult("noright@example.test", false);
  const std::string magnet = "magnet:?xt=urn:btih:" + std::string(40, 'a') + "&dn=Name";
  // Puts the address under both "url" and "uri", so one helper serves links and magnets and the
  // refusal depends on the kind and not on a missing field.
  auto kind = [&](const std::string& k, const std::string& url) {
    return nlohmann::json{{"source", {{"kind", k}, {"url", url}, {"uri", url}}},
                          {"destination_library_id", id::Encode("lib", open)}};
  };
  auto route = [](nlohmann::json body, const std::string& r) {
    body["route"] = r;
    return body;
  };
  // The prefix is 20 bytes long, so the first case adds 8172 letters to reach exactly 8192 and the
  // second adds one more. The spaces around the first link show that the length is measured after
  // trimming.
  const std::string padded = "https://example.org/";
  struct Case {
    std::string name;
    nlohmann::json body;
    httpapi::Caller who;
    int status;
    std::string code, text;  // the title, or for 400 the detail
  };
  // The cases also fix an order of checks: a bad link into an unknown library answers 404 for the
  // library, so the destination is judged before the link. Requests with the wrong shape give 400,
  // well-formed ones with an unacceptable value give 422, and those the server's present modules
  // cannot serve give 409.
  std::vector<Case> cases = {
      {"8192 bytes after trimming", Link("  " + padded + std::string(8192 - padded.size(), 'a') + "  ", open), owner_,
       201, "", ""},
      {"8193 bytes", Link(padded + std::string(8193 - padded.size(), 'a'), open), owner_, 422, "validation_failed",
       "source: too long"},
      {"capital scheme", Link("HTTPS://example.org/f.mkv", open), owner_, 201, "", ""},
      {"ftp", Link("ftp://example.org/f.mkv", open), owner_, 422, "validation_failed",
       "source.url: an http(s) link is expected"},
      {"no host", Link("https:///f.mkv", open), owner_, 422, "validation_failed",
       "source.url: an http(s) link is expected"},
      {"unparsable", Link("https://exa mple.org/%zz", open), owner_, 422, "validation_failed",
       "source.url: an http(s) link is expected"},
      {"a user", Link("https://user@example.org/f.mkv", open), owner_, 422, "validation_failed",
       "source.url: credentials in the link are refused"},
      {"a user and password", Link("https://user:pw@example.org/f.mkv", open), owner_, 422, "validation_failed",
       "source.url: credentials in the link are refused"},
      {"a magnet without a hash", kind("magnet", "magnet:?dn=x"), owner_, 422, "validation_failed",
       "source.uri: a magnet link (urn:btih) is expected"},
      {"a torrent file", kind("torrent_file", "x"), owner_, 400, "bad_request",
       "source.kind: torrent files are not supported yet, use the magnet link"},
      {"another kind", kind("x", "https://example.org/f"), owner_, 422, "validation_failed",
       "source.kind: url or magnet"},
      {"route Direct", route(Link("https://example.org/f", open), "Direct"), owner_, 422, "validation_failed",
       "route: direct, debrid or client"},
      {"a client for a link", route(Link("https://example.org/f", open), "client"), owner_, 422,
       "validation_failed", "route: a client takes magnet links"},
      {"a client for a magnet", route(kind("magnet", magnet), "client"), owner_, 409, "torrents_unavailable",
       "torrents need the debrid route, a client module or the BitTorrent module"},
      {"a magnet direct", route(kind("magnet", magnet), "direct"), owner_, 409, "torrents_unavailable",
       "torrents need the debrid route, a client module or the BitTorrent module"},
      {"debrid without module or account", route(Link("https://example.org/f", open), "debrid"), owner_, 409,
       "debrid_not_linked", "no debrid account is linked"},
      {"a YouTube link through debrid", route(Link("https://www.youtube.com/watch?v=abcdefghijk", open), "debrid"),
       owner_, 422, "validation_failed", "route: a YouTube link goes to the YouTube Music module"},
      {"a YouTube link without the module", Link("https://www.youtube.com/watch?v=abcdefghijk", open), owner_, 409,
       "ytmusic_unavailable", "YouTube links need the YouTube Music module"},
      {"a library that does not exist, with a bad link", Link("ftp://x", id::New()), owner_, 404, "not_found",
       "library not found"},
      {"the private space", {{"source", {{"kind", "url"}, {"url", "https://example.org/f"}}}, {"destination", "private"}},
       owner_, 403, "destination_not_allowed", "the administrator has not opened this library to downloads"},
      {"an adult into a closed library", Link("https://example.org/f", closed), adult, 403,
       "destination_not_allowed", "the administrator has not opened this library to downloads"},
      {"the administrator into a closed library", Link("https://example.org/f", closed), owner_, 201, "", ""},
      {"an adult without the right", Link("https://example.org/f", open), no_right, 403, "forbidden",
       "downloads are not allowed for this account"},
      {"another destination", {{"source", {{"kind", "url"}, {"url", "https://example.org/f"}}}, {"destination", "x"}},
       owner_, 400, "bad_request", "destination: private or auto"},
      {"no library named", {{"source", {{"kind", "url"}, {"url", "https://example.org/f"}}}}, owner_, 400,
       "bad_request", "destination_library_id: invalid id"},
      {"an unknown key", {{"source", {{"kind", "url"}, {"url", "https://example.org/f"}, {"x", 1}}}}, owner_, 400,
       "bad_request", ""},
      {"an upload id is ignored",
       {{"source", {{"kind", "url"}, {"url", "https://example.org/f"}, {"upload_id", "u"}}},
        {"destination_library_id", id::Encode("lib", open)}},
       adult, 201, "", ""},
  };
  for (const Case& c : cases) {
    // Counted anew for each case, because the accepted ones add rows along the way. A refusal must
    // leave the count as it was, so nothing may be stored before all the checks have passed.
    int64_t rows = Count("SELECT count(*) FROM downloads");
    testing::HttpResponse r = Do("POST", "/api/v1/downloads", c.who, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status == 201) {
      EXPECT_EQ(Count("SELECT count(*) FROM downloads"), rows + 1) << c.name;
      continue;
    }
    EXPECT_EQ(Code(r), c.code) << c.name;
    if (!c.text.empty()) {
      // The reason is in "detail" for a 400 and in "title" for the other refusals. An empty text
      // means that the wording is not checked.
      EXPECT_EQ(JSON(r)[c.status == 400 ? "detail" : "title"], c.text) << c.name;
    }
    EXPECT_EQ(Count("SELECT count(*) FROM downloads"), rows) << c.name;
  }
}

TEST_F(DownloadPartsTest, AHundredUnfinishedDownloadsAtMost) {
  EnableDownloads();
  id::ID open = AddShared("movies", 10, true);
  httpapi::Caller adult = Adult("adult@example.test", true);
  // 98 paused rows and the failed one below make 99 unfinished downloads, so the next request is
  // the hundredth and passes, and the one after it is refused. If failed rows did not count, that
  // last one would pass too; if the three completed rows counted, even the first would be refused.
  AddDownloads(AccountOf(adult), open, 98);  // paused ones count
  ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(),
                             "INSERT INTO downloads (id, owner_id, library_id, source_kind, source_sealed, route, state, "
                             "created_at, updated_at) VALUES (?, ?, ?, 'url', x'01', 'direct', ?, 5000, 0)",
                             {id::New().Bytes(), AccountOf(adult).Bytes(), open.Bytes(), "failed"}));
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(),
                               "INSERT INTO downloads (id, owner_id, library_id, source_kind, source_sealed, route, "
                               "state, created_at, updated_at) VALUES (?, ?, ?, 'url', x'01', 'direct', 'completed', "
                               "6000, 0)",
                               {id::New().Bytes(), AccountOf(adult).Bytes(), open.Bytes()}));
  EXPECT_EQ(Do("POST", "/api/v1/downloads", adult, Link("https://example.org/f", open)).status, 201);
  testing::HttpResponse full = Do("POST", "/api/v1/downloads", adult, Link("https://example.org/g", open));
  EXPECT_EQ(full.status, 409);
  EXPECT_EQ(Code(full), "too_many_downloads");
  EXPECT_EQ(Do("POST", "/api/v1/downloads", owner_, Link("https://example.org/h", open)).status, 201)
      << "administrators are never counted";
}

TEST_F(DownloadPartsTest, AnsweringTheQuestions) {
  EnableDownloads();
  id::ID movies = AddShared("movies", 10, true), series = AddShared("series", 20, true);
  testing::HttpResponse added = Do("POST", "/api/v1/downloads", owner_, Link("https://example.org/Film.mkv", movies));
  ASSERT_EQ(added.status, 201);
  const std::string path = "/api/v1/downloads/" + JSON(added)["id"].get<std::string>();
  id::ID row = id::Decode("dwn", JSON(added)["id"].get<std::string>()).value();
  // Every answer goes to the same download and differs in its body alone; the action is added
  // here.
  auto classify = [&](nlohmann::json body) {
    body["action"] = "classify";
    return Do("PATCH", path, owner_, body);
  };
  struct Refusal {
    nlohmann::json body;
    std::string title;
  };
  // These answers are refused although the download is not asking anything yet, so the values are
  // validated before its state is looked at. They cover an unknown kind, a number with too many
  // digits, a blank album, names of 201 characters and an album name made of dots, which could not
  // be a folder.
  for (const Refusal& c : std::vector<Refusal>{
           {{{"kind", "Movie"}}, "kind: \"movie\" or \"series\""},
           {{{"kind", "x"}, {"tmdb", "https://www.themoviedb.org/movie/12345678901"}},
            "tmdb: un numéro TMDB ou un lien themoviedb.org est attendu"},
           {{{"kind", "music"}, {"album", " "}}, "album: le nom de l’album est attendu"},
           {{{"kind", "music"}, {"album", std::string(201, 'a')}}, "artist, album: 200 caractères au plus"},
           {{{"kind", "music"}, {"artist", std::string(201, 'a')}, {"album", "A"}},
            "artist, album: 200 caractères au plus"},
           {{{"kind", "music"}, {"album", "..."}}, "album: ce nom ne peut pas être celui d’un dossier"},
       }) {
    testing::HttpResponse r = classify(c.body);
    EXPECT_EQ(r.status, 422) << c.body;
    EXPECT_EQ(JSON(r)["title"], c.title) << c.body;
  }
  // A question that is not pending: the row comes back unchanged.
  ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(), "UPDATE downloads SET state = 'downloading' WHERE id = ?",
                             {row.Bytes()}));
  // Answering a question that is no longer asked is not an error: a second tap or a late client
  // gets the current row back. The library staying the movies one shows that the answer was not
  // applied.
  testing::HttpResponse running = classify({{"kind", "series"}, {"tmdb", "1399"}});
  EXPECT_EQ(running.status, 200) << running.body;
  EXPECT_EQ(JSON(running)["state"], "downloading");
  EXPECT_EQ(JSON(running)["destination_library_id"], id::Encode("lib", movies));

  // Waiting for "film or series?": a library of that kind, the number kept, queued again.
  ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(),
                             "UPDATE downloads SET state = 'paused', error_code = 'needs_choice', error_message = 'q', "
                             "destination_auto = 1 WHERE id = ?",
                             {row.Bytes()}));
  // Adding the link left a live fetch job under this download's key, and a key allows one live
  // job. Ending it here means the single job counted below must come from the answer.
  ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(), "UPDATE jobs SET state = 'succeeded' WHERE type = 'downloads.fetch'"));
  // The number is taken from the link, 1399 here, so a pasted page address works as well as the
  // bare number in the earlier request.
  testing::HttpResponse answered = classify({{"kind", "series"}, {"tmdb", "https://www.themoviedb.org/tv/1399"}});
  ASSERT_EQ(answered.status, 200) << answered.body;
  EXPECT_EQ(JSON(answered)["state"], "queued");
  EXPECT_EQ(JSON(answered)["destination_library_id"], id::Encode("lib", series));
  // The library now follows from the user's answer, so the destination is no longer marked as
  // automatic.
  EXPECT_EQ(JSON(answered)["destination_auto"], false);
  EXPECT_TRUE(JSON(answered)["error"].is_null());
  EXPECT_EQ(Count("SELECT tmdb_id FROM downloads"), 1399);
  EXPECT_EQ(FetchJobs(JSON(answered)["id"]), 1);

  // Waiting for "which album?": the artist nobody named is stored as unknown.
  ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(),
                             "UPDATE downloads SET state = 'paused', error_code = 'needs_album' WHERE id = ?",
                             {row.Bytes()}));
  // Both fields are trimmed. The artist is then empty and gets the placeholder name, while the
  // album must have something left, as the refusals above show.
  testing::HttpResponse album = classify({{"kind", "music"}, {"artist", " "}, {"album", " Abbey Road "}});
  ASSERT_EQ(album.status, 200) << album.body;
  EXPECT_EQ(JSON(album)["state"], "queued");
  std::string stored = sqlitedb::QueryOne<std::string>(ctx_, db_->Reader(),
                                                       "SELECT music_artist || '/' || music_album FROM downloads", {},
                                                       [](sqlitedb::Rows& r, std::string& s) { return r.Scan(s); })
                           .value();
  EXPECT_EQ(stored, "Artiste inconnu/Abbey Road");
}

}  // namespace
}  // namespace quillmere::app

namespace quillmere::app {
namespace {

// Links added over HTTP, fetched by the real job runner from a loopback server, checked by
// the real ffprobe (confined as serve runs it) and placed in their libraries.
class DownloadJobsTest : public DownloadPartsTest {
 protected:
  void SetUp() override {
    ffmpeg_ = LookPath("ffmpeg");
    ffprobe_ = LookPath("ffprobe");
    // Skipping returns before the base fixture is set up, but TearDown still runs, which is why it
    // tests parts_ first.
    if (ffmpeg_.empty() || ffprobe_.empty()) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
    // Engines run confined, as serve runs them, with their scratch folder in the test's.
    if (const char* t = getenv("TMPDIR")) old_tmpdir_ = t;
    setenv("TMPDIR", tmp_.path().c_str(), 1);
    // The engines are started through the built server binary, which confines them. It sits in the
    // build folder, so it has to be built before these tests run.
    ASSERT_TRUE(mediaexec::Configure(QM_BINARY_DIR "/quillmere"));
    // The test server is on loopback and speaks plain HTTP, so private addresses and HTTP have to
    // be allowed explicitly. Streaming lets a long file be written as it arrives.
    download_http_ = std::make_shared<outbound::Client>(outbound::New(
        {.any_host = true, .stream = true, .allow_private = true, .allow_http = true, .timeout = seconds(20)}));
    // Comes last because the base SetUp hands ffprobe_ and download_http_ to the parts as it
    // builds them; setting them later would have no effect.
    DownloadPartsTest::SetUp();
  }
  void TearDown() override {
    if (parts_) DownloadPartsTest::TearDown();
    mediaexec::detail::Publish(nullptr);
    if (old_tmpdir_) {
      setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  // A library of a kind over a new folder.
  std::pair<id::ID, std::string> Library(const std::string& kind, const std::string& folder) {
    id::ID l = AddShared(kind, 100, true);
    std::string root = tmp_.Join(folder);
    EXPECT_TRUE(MkdirAll(root, 0755));
    // A library needs an online source to receive files, and this row ties it to the folder just
    // made. The root is returned so that a test can look for the placed file on disk.
    EXPECT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(),
                               "INSERT INTO library_sources (id, library_id, root_path, state, state_since, created_at) "
                               "VALUES (?, ?, ?, 'online', 0, 0)",
                               {id::New().Bytes(), l.Bytes(), root}));
    return {l, root};
  }
  // Makes a small media file with ffmpeg and returns its bytes, ready to be served over HTTP. A
  // failure is recorded without stopping the test, as a function returning a value cannot use
  // ASSERT; the caller then gets whatever could be read.
  std::string Make(const std::vector<std::string>& args, const std::string& name) {
    std::string out = tmp_.Join(name);
    Status made = testing::MakeMedia(ctx_, ffmpeg_, args, out);
    EXPECT_TRUE(made) << made.error().Message();
    std::ifstream f(out, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // The downloads as the owner sees them, by name, once every one has ended.
  std::map<std::string, nlohmann::json> Ended(size_t n) {
    std::map<std::string, nlohmann::json> by_name;
    testing::Eventually([&] {
      by_name.clear();
      // The poll fails as long as one listed download is still under way, and succeeds when
      // exactly n names are present. Results are keyed by name, so two downloads with the same
      // name would count as one and the wait would not end with success. Downloads from earlier in
      // the same test count as well.
      nlohmann::json list = JSON(Do("GET", "/api/v1/downloads", owner_));
      for (const nlohmann::json& d : list) {
        std::string state = d["state"];
        if (state != "completed" && state != "failed") return false;
        by_name[d["name"]] = d;
      }
      return by_name.size() == n;
    });
    return by_name;
  }

  std::string ffmpeg_;
  std::optional<std::string> old_tmpdir_;
};

TEST_F(DownloadJobsTest, LinksAddedOverHTTPEndInTheirLibraries) {
  auto [movies, movies_root] = Library("movies", "films");
  auto [music, music_root] = Library("music", "musique");
  // Two real media files and one text file that just claims to be a video. The song carries tags,
  // since its place in the library comes from them and not from its name.
  std::map<std::string, std::string> files = {
      {"/Film.2019.1080p.mkv",
       Make({"-f", "lavfi", "-i", "testsrc2=size=64x64:rate=10", "-t", "0.5", "-c:v", "mpeg4"}, "film.mkv")},
      {"/01 - Chanson.flac", Make({"-f", "lavfi", "-i", "sine=d=0.3", "-c:a", "flac", "-metadata", "title=Chanson",
                                   "-metadata", "artist=Artiste", "-metadata", "album=Album"},
                                  "song.flac")},
      {"/Faux.2020.mkv", "pas une vidéo, du texte seulement"},
  };
  testing::TestServer srv([&](const testing::SeenRequest& r) {
    std::string path = r.target;
    // The request target arrives percent-encoded while the map uses plain names, so the one path
    // with spaces is translated before the lookup.
    if (auto it = files.find(path == "/01%20-%20Chanson.flac" ? "/01 - Chanson.flac" : path); it != files.end())
      return testing::Reply{.headers = {{"Content-Type", "application/octet-stream"}}, .body = it->second};
    return testing::Reply{.status = 404};
  });
  // The minimum free space is lowered from its default of 10 GiB to 1, so that the downloads are
  // not held back on a machine with a small disk.
  ASSERT_EQ(Do("PATCH", "/api/v1/admin/modules/downloads", owner_,
               {{"enabled", true}, {"settings", {{"min_free_gib", 1}}}})
                .status,
            200);
  ASSERT_EQ(Do("POST", "/api/v1/downloads", owner_, Link(srv.URL("/Film.2019.1080p.mkv"), movies)).status, 201);
  ASSERT_EQ(Do("POST", "/api/v1/downloads", owner_, Link(srv.URL("/01%20-%20Chanson.flac"), music)).status, 201);
  ASSERT_EQ(Do("POST", "/api/v1/downloads", owner_, Link(srv.URL("/Faux.2020.mkv"), movies)).status, 201);

  // The worker role's runner with the serve's handler table.
  std::vector<jobs::HandlerSpec> table = HandlerTable({.queue = queue_, .db = db_.get(), .metadata = parts_});
  // Pins how the fetch job is registered: it runs on the server's own machine, may take a day, and
  // has three slots, the same number as the default of max_active.
  ASSERT_TRUE(std::any_of(table.begin(), table.end(), [](const jobs::HandlerSpec& h) {
    return h.type == "downloads.fetch" && h.local_only && h.timeout == hours(24) && h.concurrency == 3;
  }));
  auto [wctx, stop] = WithCancel(ctx_);
  // The thread takes its own copies of the context and refers to the table, which must outlive it.
  // RunLocalWorker returns when stop() cancels the context, so stop has to come before join or the
  // test would wait for ever.
  std::thread worker([&, c = wctx] { (void)RunLocalWorker(c, queue_, table, log_.logger()); });
  std::map<std::string, nlohmann::json> ended = Ended(3);
  stop();
  worker.join();

  EXPECT_EQ(ended["Film.2019.1080p.mkv"]["state"], "completed") << ended["Film.2019.1080p.mkv"];
  // The folder is made from the title and year found in the file name, and the file keeps its own
  // name. The song goes to artist/album, taken from its tags.
  EXPECT_EQ(ended["Film.2019.1080p.mkv"]["imported_as"], "Film (2019)/Film.2019.1080p.mkv");
  EXPECT_TRUE(std::filesystem::exists(movies_root + "/Film (2019)/Film.2019.1080p.mkv"));
  EXPECT_EQ(ended["01 - Chanson.flac"]["state"], "completed") << ended["01 - Chanson.flac"];
  EXPECT_EQ(ended["01 - Chanson.flac"]["imported_as"], "Artiste/Album/01 - Chanson.flac");
  nlohmann::json fake = ended["Faux.2020.mkv"];
  EXPECT_EQ(fake["state"], "failed");
  // The transfer itself succeeds; it is the probe of the finished file that fails it. The error
  // has a code for programs and a message for people.
  EXPECT_EQ(fake["error"]["code"], "not_media") << fake;
  EXPECT_EQ(fake["error"]["message"],
            "Ce fichier n’est pas une vidéo ou un son lisible : il reste dans le dossier d’arrivée.");
  // Each placed file asks for a scan of its source.
  EXPECT_EQ(Count("SELECT count(*) FROM jobs WHERE type = 'library.scan'"), 2);
}


// The catalogue side of arrivals: a part file in a films source becomes an arrival row, one in
// a music source or outside every source does not; a download never declared arrives quietly.
TEST_F(DownloadJobsTest, TheArrivalsAdapter) {
  auto [movies, movies_root] = Library("movies", "films");
  auto [music, music_root] = Library("music", "musique");
  Arrivals a(catalog::sqlstore::New(*db_), libs_, queue_);
  id::ID film = id::New(), song = id::New(), never = id::New();
  // Declared as a film of 9 MiB with 8 MiB received. The part file sits in a ".quillmere" folder
  // inside the library's source, which is how the adapter works out which library it belongs to.
  downloads::ArrivalNote note{.download = film,
                              .part = movies_root + "/.quillmere/" + film.String() + ".part",
                              .name = "Film.2019.mkv",
                              .total = 9 << 20,
                              .done = 8 << 20};
  ASSERT_TRUE(a.Declare(ctx_, note));
  EXPECT_EQ(Count("SELECT count(*) FROM media_arrivals"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM jobs WHERE type = 'media.analyze'"), 1) << "the arriving file is analysed";
  EXPECT_EQ(Count("SELECT count(*) FROM jobs WHERE type = 'catalog.identify'"), 1) << "and identified";
  // The copies change the download and the path alone, so the different outcomes come from where
  // the part file lies: a music source is passed over quietly, and a path in no source is an
  // error.
  downloads::ArrivalNote tune = note;
  tune.download = song;
  tune.part = music_root + "/.quillmere/" + song.String() + ".part";
  EXPECT_TRUE(a.Declare(ctx_, tune)) << "music is never announced, without error";
  downloads::ArrivalNote away = note;
  away.download = never;
  away.part = tmp_.Join("data/downloads/x.part");
  Status refused = a.Declare(ctx_, away);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "arrivals: the file is in no library source");
  EXPECT_FALSE(a.SourceOf(ctx_, movies_root)) << "a source's root is no file of it";
  EXPECT_EQ(Count("SELECT count(*) FROM media_arrivals"), 1);

  // The final true marks the transfer as paused, as the next count shows. The row itself stays,
  // since a paused film may continue.
  EXPECT_TRUE(a.Progress(ctx_, film, 9 << 20, 100, true));
  EXPECT_EQ(Count("SELECT count(*) FROM media_arrivals WHERE state = 'paused'"), 1);
  // Puts the finished file where the job would have placed it, so that the arrival points at
  // something real.
  ASSERT_TRUE(MkdirAll(movies_root + "/Film (2019)", 0755));
  std::ofstream(movies_root + "/Film (2019)/Film.2019.mkv") << "film";
  // Counted just before the undeclared download, which must succeed without queuing a job; the
  // count is compared right after.
  int64_t jobs = Count("SELECT count(*) FROM jobs");
  EXPECT_TRUE(a.Arrived(ctx_, never, movies_root, "Film (2019)/Film.2019.mkv")) << "never declared";
  EXPECT_EQ(Count("SELECT count(*) FROM jobs"), jobs);
  ASSERT_TRUE(a.Arrived(ctx_, film, movies_root, "Film (2019)/Film.2019.mkv"));
  // The arrival row is exchanged for an ordinary file: its row goes and one media file is known
  // under the final relative path.
  EXPECT_EQ(Count("SELECT count(*) FROM media_arrivals"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM media_files WHERE rel_path = 'Film (2019)/Film.2019.mkv'"), 1);
  EXPECT_TRUE(a.Withdraw(ctx_, song)) << "harmless without an arrival";
}

// A film served slowly is shown in the catalogue while it arrives (an arrival row once 8 MiB
// are on disk), then becomes the placed file.
TEST_F(DownloadJobsTest, AFilmArrivesInTheCatalogueWhileItDownloads) {
  auto [movies, movies_root] = Library("movies", "films");
  // Uncompressed video makes the size predictable: 128 x 96 pixels at 1.5 bytes is 18,432 bytes a
  // frame, and 28 s at 25 frames a second gives 700 frames, about 12.3 MiB. That is well past the
  // 8 MiB after which an arrival is declared.
  std::string film = Make({"-f", "lavfi", "-i", "testsrc2=size=128x96:rate=25", "-t", "28", "-c:v", "rawvideo",
                           "-pix_fmt", "yuv420p"},
                          "film.mkv");
  ASSERT_GT(film.size(), size_t{9} << 20);
  size_t first = (size_t{8} << 20) + (512 << 10);
  // The raw reply announces the full length but sends 8.5 MiB, then falls silent for 2.5 s before
  // the rest. The silence keeps the file beyond the 8 MiB mark and unfinished long enough to be
  // observed.
  testing::TestServer srv([&](const testing::SeenRequest&) {
    return testing::Reply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(film.size()) +
                                 "\r\nContent-Type: video/x-matroska\r\n\r\n" + film.substr(0, first),
                          .pause = std::chrono::milliseconds(2500),
                          .more = film.substr(first),
                          .close = true};
  });
  ASSERT_EQ(Do("PATCH", "/api/v1/admin/modules/downloads", owner_,
               {{"enabled", true}, {"settings", {{"min_free_gib", 1}}}})
                .status,
            200);
  ASSERT_EQ(Do("POST", "/api/v1/downloads", owner_, Link(srv.URL("/Film.2019.mkv"), movies)).status, 201);
  std::vector<jobs::HandlerSpec> table = HandlerTable({.queue = queue_, .db = db_.get(), .metadata = parts_});
  auto [wctx, stop] = WithCancel(ctx_);
  std::thread worker([&, c = wctx] { (void)RunLocalWorker(c, queue_, table, log_.logger()); });
  bool seen = false;
  // Polls for at least 4 s in steps of 10 ms. The arrival exists for a limited time, so the loop
  // must run while the transfer is paused; looking after Ended would find the row already gone.
  for (int i = 0; i < 400 && !seen; ++i) {
    seen = Count("SELECT count(*) FROM media_arrivals") == 1;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(seen) << "declared while the server pauses after 8.5 MiB";
  std::map<std::string, nlohmann::json> ended = Ended(1);
  stop();
  worker.join();
  EXPECT_EQ(ended["Film.2019.mkv"]["state"], "completed") << ended["Film.2019.mkv"];
  EXPECT_EQ(Count("SELECT count(*) FROM media_arrivals"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM media_files WHERE rel_path = 'Film (2019)/Film.2019.mkv'"), 1);
}

// A magnet fetched by an installed BitTorrent module (the module fixture, run through the
// real launcher): it answers that the transfer is complete with a file it left in its data
// folder, which the job takes out and places.
TEST_F(DownloadJobsTest, AMagnetThroughTheBitTorrentModule) {
  auto [movies, movies_root] = Library("movies", "films");
  std::string film =
      Make({"-f", "lavfi", "-i", "testsrc2=size=64x64:rate=10", "-t", "0.5", "-c:v", "mpeg4"}, "film.mkv");
  std::string data = tmp_.Join("data");
  // The module's own data folder, where its finished torrents are expected. The path reported in
  // the status below is relative to the torrents folder, so the two must agree.
  std::string folder = data + "/modules/downloads.bittorrent/data/torrents/Film.2019";
  ASSERT_TRUE(MkdirAll(folder, 0700));
  std::ofstream(folder + "/Film.2019.1080p.mkv", std::ios::binary) << film;
  int64_t n = static_cast<int64_t>(film.size());
  // Reports a transfer that is complete from its first answer, done being equal to size, so the
  // job goes straight to taking the file.
  nlohmann::json status = {{"ref", "r1"}, {"name", "Film.2019"}, {"has_info", true}, {"size", n}, {"done", n},
                           {"complete", true},
                           {"files", {{{"path", "Film.2019/Film.2019.1080p.mkv"}, {"size", n}}}}};
  // The fixture program replies to each method with the answer given here and records the calls it
  // receives in its data folder, where FixtureCalls reads them afterwards.
  BoundModule bt = BindFixture(*parts_, tmp_.Join("modules"), "downloads.bittorrent", {},
                               {{"torrent.add", {{"result", status}}}, {"torrent.stop", {{"result", nlohmann::json::object()}}}},
                               data);
  // The module has to be in service before the magnet is added; without it the request would be
  // refused because nothing can handle torrents.
  bt.module->Configure(ctx_, true, {});
  ASSERT_EQ(Do("PATCH", "/api/v1/admin/modules/downloads", owner_,
               {{"enabled", true}, {"settings", {{"min_free_gib", 1}}}})
                .status,
            200);
  const std::string magnet = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=Film.2019";
  testing::HttpResponse added =
      Do("POST", "/api/v1/downloads", owner_,
         {{"source", {{"kind", "magnet"}, {"uri", magnet}}}, {"destination_library_id", id::Encode("lib", movies)}});
  ASSERT_EQ(added.status, 201) << added.body;
  // The built-in torrent module counts as the direct route, as opposed to a debrid account or an
  // outside client.
  EXPECT_EQ(JSON(added)["route"], "direct");

  std::vector<jobs::HandlerSpec> table = HandlerTable({.queue = queue_, .db = db_.get(), .metadata = parts_});
  auto [wctx, stop] = WithCancel(ctx_);
  std::thread worker([&, c = wctx] { (void)RunLocalWorker(c, queue_, table, log_.logger()); });
  std::map<std::string, nlohmann::json> ended = Ended(1);
  stop();
  worker.join();
  nlohmann::json got = ended["Film.2019"];
  EXPECT_EQ(got["state"], "completed") << got;
  EXPECT_EQ(got["imported_as"], "Film (2019)/Film.2019.1080p.mkv");
  EXPECT_TRUE(std::filesystem::exists(movies_root + "/Film (2019)/Film.2019.1080p.mkv"));
  // The file was taken out of the module's folder and not copied, unlike with an outside client,
  // which keeps its own.
  EXPECT_FALSE(std::filesystem::exists(folder + "/Film.2019.1080p.mkv"));
  std::vector<nlohmann::json> calls = FixtureCalls(data, "downloads.bittorrent");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0]["method"], "torrent.add");
  EXPECT_EQ(calls[0]["params"]["magnet"], magnet);
  // The last call tells the module to drop the torrent together with its data, using the ref the
  // module itself gave in its status.
  EXPECT_EQ(calls[2]["params"], nlohmann::json({{"ref", "r1"}, {"delete", true}}));
  bt.close();
}

// A film started while it downloads, with the catalogue, playback and the conversion manager
// built as serve builds them (the engine's detection answered at once): the player is given a
// conversion that follows the part file as it grows, and reads the film to its very end once
// the download completes and the file is placed where the catalogue now has it.
class ArrivingPlaybackTest : public DownloadJobsTest {
 protected:
  // more_ has to be set before the base SetUp, which calls it while the server's options are
  // filled. By then db_, libs_ and parts_ can be used, and ffmpeg_ has been found.
  void SetUp() override {
    more_ = [this](httpapi::Options& o) {
      catalog_store_ = catalog::sqlstore::New(*db_);
      // The catalogue asks the library service which libraries the caller may see, so a film is
      // visible here under the same rules as in the server.
      o.catalog = catalog::NewService(catalog_store_, [lib = libs_](const Context& c, const identity::Principal& p) {
        return lib->VisibleIDs(c, p);
      });
      manager_ = transcoding::NewManager(std::make_shared<testing::QuickEngine>(ffmpeg_),
                                         {.dir = tmp_.Join("transcode"), .logger = log_.logger()})
                     .value();
      auto runner = std::make_shared<playback::ManagerRunner>(manager_);
      playback::Options po;
      po.allow_experimental = true;  // serve's default: the client profiles' rows are all experimental
      // One manager stands behind all three hooks, so the session's conversion, the hybrid path
      // and the policy work on the same state.
      po.runner = runner;
      po.hybrid = runner;
      po.policy = runner;
      po.logger = log_.logger();
      // Lets playback ask whether a file is still arriving. This is the link that makes it choose
      // a conversion that follows the growing file.
      po.arrival = [store = catalog_store_](const Context& c, const id::ID& file) { return store->Arrival(c, file); };
      o.playback = playback::NewService(
          playback::sqlstore::New(*db_),
          [cat = o.catalog](const Context& c, const identity::Principal& p, const id::ID& item,
                            const std::optional<id::ID>& version) { return cat->Playable(c, p, item, version); },
          playback::NewSigner(*secretbox::Box::New(std::vector<uint8_t>(32, 9)).value()), std::move(po));
    };
    DownloadJobsTest::SetUp();
  }
  void TearDown() override {
    // Conversions are stopped first, as they read files and use services the base TearDown takes
    // away. The manager is null when SetUp was skipped.
    if (manager_) manager_->Shutdown();
    DownloadJobsTest::TearDown();
  }
  // The worker's table with identification and analysis, as serve gives them.
  std::vector<jobs::HandlerSpec> Table() {
    auto analysis = mediaanalysis::sqlstore::New(*db_);
    // Unlike the plain table of the other tests, this one can identify and analyse files. Both are
    // needed here, because a film can be played while it arrives only once the catalogue knows its
    // title and its streams.
    return HandlerTable({.queue = queue_,
                         .db = db_.get(),
                         .catalog = catalog_store_,
                         .identifier = catalog::NewIdentifier(true, catalog_store_, log_.logger()),
                         .library = libs_,
                         .media_analysis = true,
                         .analyzer = mediaanalysis::NewAnalyzer(analysis, mediaanalysis::ffprobe::New(ctx_, ffprobe_),
                                                                log_.logger()),
                         .analysis = analysis,
                         .metadata = parts_,
                         .log = log_.logger()});
  }
  // Polls every 20 ms until cond holds, for at most a minute (a guard against waiting
  // forever on a loaded machine, never a measure of speed).
  template <class F>
  static bool Within(F cond) {
    // 3000 rounds of 20 ms make one minute. The condition is asked once more after the last sleep,
    // so a change during that sleep still counts.
    for (int i = 0; i < 3000; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
  }
  struct Playlist {
    std::string text, init;
    std::vector<std::string> segments;
    double seconds = 0;
    bool ended = false;
  };
  // The session's playlist as the player reads it; empty while the conversion has none.
  Playlist Read(const std::string& url) {
    // Any answer but 200 gives an empty playlist, so callers can poll from the moment the session
    // exists. The text is kept for the failure messages.
    Playlist pl;
    testing::HttpResponse r = server_->Do("GET", url, {}, "");
    if (r.status != 200) return pl;
    pl.text = r.body;
    std::istringstream in(r.body);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("#EXT-X-MAP:URI=\"")) {
        // The tag up to and including the opening quote is 16 characters long; the name runs from
        // there to the next quote.
        pl.init = line.substr(16, line.find('"', 16) - 16);
      } else if (line.starts_with("#EXTINF:")) {
        // stod stops at the comma that ends the number, so "#EXTINF:4.000," adds 4 to the total.
        pl.seconds += std::stod(line.substr(8));
      } else if (line == "#EXT-X-ENDLIST") {
        pl.ended = true;
      } else if (!line.empty() && line[0] != '#') {
        // In a playlist, a line that is neither empty nor starts with "#" is the address of a
        // segment.
        pl.segments.push_back(line);
      }
    }
    return pl;
  }

  std::shared_ptr<catalog::sqlstore::Store> catalog_store_;
  std::shared_ptr<transcoding::Manager> manager_;
};

TEST_F(ArrivingPlaybackTest, ATitleStartedWhileItArrivesIsReadToItsEnd) {
  auto [movies, movies_root] = Library("movies", "films");
  // 24 s of H.264 and AAC a player takes as they are, a key frame every second; the noise
  // keeps the pictures from compressing to nothing.
  std::string film = Make({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-f", "lavfi", "-i",
                           "sine=frequency=440", "-t", "24", "-vf", "noise=alls=6:allf=t", "-c:v", "libx264", "-preset",
                           "ultrafast", "-qp", "20", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"},
                          "film.mkv");
  ASSERT_GT(film.size(), size_t{9} << 20);
  // 8.5 MiB at once, then 64 KiB every 100 ms; once the title is declared, nothing more
  // until the test has watched its start.
  const size_t first = (size_t{8} << 20) + (512 << 10);
  // Two flags pace the transfer: declared makes the server start holding back, and go lets it
  // continue. The server reads them on its own thread, so both are kept under the mutex.
  std::mutex mu;
  std::condition_variable cv;
  bool declared = false, go = false;
  auto set = [&](bool& flag) {
    std::lock_guard lock(mu);
    flag = true;
    cv.notify_all();
  };
  // The hook is asked as pieces are sent. Before declared is set it returns at once, so bytes keep
  // trickling in until the arrival is noticed. After that it waits for go, for 40 s at most, so
  // the transfer cannot stall for ever if the test gives up. Once go is set the wait ends
  // immediately.
  testing::TestServer srv([&](const testing::SeenRequest&) {
    return testing::Reply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(film.size()) +
                                 "\r\nContent-Type: video/x-matroska\r\n\r\n" + film.substr(0, first),
                          .pause = std::chrono::milliseconds(100),
                          .more = film.substr(first),
                          .close = true,
                          .piece = 64 << 10,
                          .hold =
                              [&](size_t) {
                                // Well within the transfer's idle limit of 60 s.
                                std::unique_lock lock(mu);
                                if (declared) cv.wait_for(lock, std::chrono::seconds(40), [&] { return go; });
                              }};
  });
  ASSERT_EQ(Do("PATCH", "/api/v1/admin/modules/downloads", owner_,
               {{"enabled", true}, {"settings", {{"min_free_gib", 1}}}})
                .status,
            200);
  ASSERT_EQ(Do("POST", "/api/v1/downloads", owner_, Link(srv.URL("/Film.2019.mkv"), movies)).status, 201);
  auto [wctx, stop] = WithCancel(ctx_);
  std::thread worker([&, c = wctx, table = Table()] { (void)RunLocalWorker(c, queue_, table, log_.logger()); });
  // A failed ASSERT returns from the test at once, and destroying a thread that is still joinable
  // ends the whole process. This stops and joins the worker on every way out. Release is declared
  // later and therefore runs first, so the worker is not left waiting on a held transfer.
  struct Join {
    std::function<void()> stop;
    std::thread& t;
    ~Join() {
      stop();
      if (t.joinable()) t.join();
    }
  } joined{stop, worker};
  // A failure before the release lets the transfer end before the worker is stopped.
  struct Release {
    std::function<void()> f;
    ~Release() { f(); }
  } released{[&] { set(go); }};

  // Declared while the rest trickles in; identified and analysed while it is held back.
  ASSERT_TRUE(Within([&] { return Count("SELECT count(*) FROM media_arrivals") == 1; }));
  set(declared);
  // Follows the arriving file to its version, edition and item. The condition on analysis_version
  // leaves out a file that is in the catalogue but not yet analysed, which playback could not
  // judge.
  const std::string arriving_item =
      "SELECT e.item_id FROM media_arrivals a JOIN media_files f ON f.id = a.file_id JOIN media_versions v ON "
      "v.id = f.version_id JOIN editions e ON e.id = v.edition_id WHERE f.analysis_version > 0";
  ASSERT_TRUE(Within([&] { return Count("SELECT count(*) FROM (" + arriving_item + ")") == 1; }))
      << "the arriving film is in the catalogue, analysed";
  id::ID item = id::FromBytes(sqlitedb::QueryOne<sqlitedb::Bytes>(ctx_, db_->Reader(), arriving_item, {},
                                                                  [](sqlitedb::Rows& r, sqlitedb::Bytes& b) {
                                                                    return r.Scan(b);
                                                                  })
                                  .value())
                    .value();
  testing::HttpResponse started =
      Do("POST", "/api/v1/playback/sessions", owner_,
         {{"item_id", id::Encode("itm", item)}, {"capabilities", {{"profile", "web-chromium"}}}});
  ASSERT_EQ(started.status, 201) << started.body;
  nlohmann::json view = JSON(started);
  // The film's codecs would suit the browser as they are, so without the arrival a direct play
  // could be expected. The reason checked below confirms that the choice comes from the file still
  // growing.
  EXPECT_NE(view["mode"], "direct_play") << "a growing file is converted as it grows: " << view;
  bool arriving = false;
  for (const nlohmann::json& r : view["reasons"]) arriving = arriving || r["code"] == "file_arriving";
  EXPECT_TRUE(arriving) << view;
  const std::string url = view["delivery"]["url"];
  ASSERT_TRUE(url.ends_with("/hls/index.m3u8")) << url;
  // Keeps the address up to "/hls/", because the names in the playlist are relative to it.
  const std::string base = url.substr(0, url.size() - std::string("index.m3u8").size());

  // The conversion follows what has arrived: segments, and no end.
  Playlist early;
  // Two segments show that the conversion is moving on and has not just begun. Held back as it is,
  // the film cannot be complete at this point.
  ASSERT_TRUE(Within([&] {
    early = Read(url);
    return early.segments.size() >= 2;
  })) << early.text;
  EXPECT_FALSE(early.ended) << early.text;
  // Confirms that the playlist above was read while the film was still arriving; otherwise the
  // test could pass on a finished file.
  EXPECT_EQ(Count("SELECT count(*) FROM media_arrivals"), 1);

  // The rest arrives; the download completes and its file is placed.
  set(go);
  // The remainder still comes in pieces of 64 KiB every 100 ms, so up to a minute is allowed here
  // before Ended looks at the result. A failed download ends the wait as well, and shows its error
  // below.
  ASSERT_TRUE(Within([&] {
    return Count("SELECT count(*) FROM downloads WHERE state IN ('completed', 'failed')") == 1;
  }));
  std::map<std::string, nlohmann::json> ended = Ended(1);
  EXPECT_EQ(ended["Film.2019.mkv"]["state"], "completed") << ended["Film.2019.mkv"];
  EXPECT_EQ(Count("SELECT count(*) FROM media_arrivals"), 0);
  // Joins through the session's file id, so it proves that the row the session started on is the
  // one that now carries the final path. Had placing the file created a new row, the session would
  // point at something else.
  EXPECT_EQ(Count("SELECT count(*) FROM media_files f JOIN playback_sessions s ON s.file_id = f.id WHERE f.rel_path "
                  "= 'Film (2019)/Film.2019.mkv' AND f.presence = 'present'"),
            1)
      << "the session's file is the placed one";

  // The player reads the whole film: the playlist ends at its full length, and every piece
  // it names is served.
  Playlist full;
  ASSERT_TRUE(Within([&] {
    full = Read(url);
    return full.ended;
  })) << full.text;
  // Segment lengths are rounded and the sound may end slightly after the picture, so the total is
  // allowed to differ by 0.6 s from the 24 s made.
  EXPECT_NEAR(full.seconds, 24, 0.6) << full.text;
  // The early playlist must be at least a second shorter than the full one, which shows that it
  // grew while the session was open.
  EXPECT_LT(early.seconds + 1, full.seconds) << "the start was converted from a part of the film";
  ASSERT_FALSE(full.init.empty()) << full.text;
  testing::HttpResponse init = server_->Do("GET", base + full.init, {}, "");
  EXPECT_EQ(init.status, 200);
  EXPECT_FALSE(init.body.empty());
  // Fetches each segment by name. A conversion that lost its input when the part file was moved
  // would show up here as a missing or empty piece.
  for (const std::string& seg : full.segments) {
    testing::HttpResponse got = server_->Do("GET", base + seg, {}, "");
    EXPECT_EQ(got.status, 200) << seg;
    EXPECT_GT(got.body.size(), 0u) << seg;
  }
  nlohmann::json after = JSON(Do("GET", "/api/v1/playback/sessions/" + view["id"].get<std::string>(), owner_));
  EXPECT_EQ(after["output_complete"], true) << after;
}

// The starters of the download roles as an administrator installs them through the module
// store, run under the official engine and bound to this fixture's download manager: the
// queue's routes and fetch jobs reach the installed graph, which asks its peer (a fake on
// loopback, or a fake of a fixed public host).
class InstalledDownloadModules : public DownloadJobsTest {
 protected:
  void SetUp() override {
    // The macro may skip, returning before the base SetUp has run. set_up_ records that it was
    // reached, so that TearDown does not undo what was never done.
    TEST_ENGINE_OR_SKIP();
    set_up_ = true;
    DownloadJobsTest::SetUp();
  }
  void TearDown() override {
    // The store goes first, because it was given the download manager that the base fixture is
    // about to take down.
    st_.reset();
    if (set_up_) DownloadJobsTest::TearDown();
  }
  // A new store of the test process over the fixture's download manager (the fetches of the
  // modules named in fetch through the given clients), with the engine installed as official
  // and the module "downloads" switched on.
  void OpenStore(std::map<std::string, outbound::Client> fetch = {}) {
    // The old store is dropped before its folder is replaced, since it still uses files there.
    // This allows a test to open several stores one after the other.
    st_.reset();
    st_dir_ = std::make_unique<testing::TempDir>();
    st_ = std::make_unique<testing::OfficialStore>(*st_dir_);
    // The download manager and the fetch clients are given before Open, so that modules are bound
    // with them from the start.
    st_->downloads = parts_->downloads;
    st_->fetch_clients = std::move(fetch);
    st_->Open();
    testing::WriteTestEngine(st_dir_->Join("engine"));
    Status engine = st_->InstallEngine(st_dir_->Join("engine"));
    ASSERT_TRUE(engine) << engine.error().Message();
    // Settings are passed as raw JSON text, so "1" is the number one; a string would need its own
    // quotes, as the tests below show.
    Result<modules::View> on = st_->Update("downloads", true, {{"min_free_gib", "1"}});
    ASSERT_TRUE(on) << on.error().Message();
    ASSERT_EQ(on->state, "enabled") << on->state_detail.value_or("");
  }
  // Installs the starter key under id (from its file for an "x." id, else as the official
  // repository's copy) and switches it on with settings (key -> raw JSON text).
  modules::View Install(const std::string& key, const std::string& id, const std::map<std::string, std::string>& settings) {
    const std::string folder = st_dir_->Join("starter-" + id);
    testing::WriteStarter(key, folder, id);
    // The prefix decides the route: an "x." id is installed from its folder like any third-party
    // module, while other ids go through the same official path as the engine. The store's
    // treatment of an id depends on this, so a test picks the id it needs.
    Status installed = id.starts_with("x.") ? st_->InstallFile(folder) : st_->InstallEngine(folder);
    EXPECT_TRUE(installed) << installed.error().Message();
    Result<modules::View> v = st_->Update(id, true, settings);
    EXPECT_TRUE(v) << v.error().Message();
    // A function that returns a value cannot use ASSERT, so a failure gives an empty view; the
    // callers then assert its state.
    return v ? *v : modules::View{};
  }
  // The worker role's runner with the serve's handler table, until the owner's n downloads
  // have ended.
  std::map<std::string, nlohmann::json> Work(size_t n) {
    std::vector<jobs::HandlerSpec> table = HandlerTable({.queue = queue_, .db = db_.get(), .metadata = parts_});
    auto [wctx, stop] = WithCancel(ctx_);
    std::thread worker([&, c = wctx] { (void)RunLocalWorker(c, queue_, table, log_.logger()); });
    // n covers everything the owner has, including downloads ended by an earlier call, so a test
    // that calls this repeatedly has to pass a growing number.
    std::map<std::string, nlohmann::json> ended = Ended(n);
    stop();
    worker.join();
    return ended;
  }
  static nlohmann::json Magnet(const std::string& uri, const id::ID& library) {
    return {{"source", {{"kind", "magnet"}, {"uri", uri}}}, {"destination_library_id", id::Encode("lib", library)}};
  }

  bool set_up_ = false;
  std::unique_ptr<testing::TempDir> st_dir_;
  std::unique_ptr<testing::OfficialStore> st_;
};

// A magnet handed to the household's client through the installed qBittorrent or
// Transmission starter (the official repository's copy: the queue chooses a client by those
// ids): the graph signs in with the kept password, adds the magnet and reads the finished
// torrent back; the server copies the film out of the client's folder, which keeps its own
// copy, into the library.
TEST_F(InstalledDownloadModules, TheHouseholdClientTakesAMagnet) {
  auto [movies, movies_root] = Library("movies", "films");
  const std::string film =
      Make({"-f", "lavfi", "-i", "testsrc2=size=64x64:rate=10", "-t", "0.5", "-c:v", "mpeg4"}, "film.mkv");
  const int64_t n = static_cast<int64_t>(film.size());
  // The ampersand would split the sign-in form in two if the graph sent the password without
  // escaping it.
  const std::string password = "mot&passe";
  struct Row {
    std::string key, id, hex, name, file, placed;
    std::map<std::string, std::string> settings;
  };
  const std::vector<Row> rows = {
      {"client-qbittorrent", "client.qbittorrent", "0123456789abcdef0123456789abcdef01234567", "Film.2019",
       "Film.2019/Film.2019.1080p.mkv", "Film (2019)/Film.2019.1080p.mkv", {{"username", "\"admin\""}}},
      {"client-transmission", "client.transmission", "89abcdef0123456789abcdef0123456789abcdef", "Autre.2020",
       "Autre.2020/Autre.2020.mkv", "Autre (2020)/Autre.2020.mkv", {{"username", "\"u\""}}},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.key);
    // Plays the client's download folder as the server sees it. The finished film is put there in
    // advance, since the fake client does not transfer anything.
    const std::string local = tmp_.Join("client-" + row.key);
    ASSERT_TRUE(MkdirAll(local + "/" + row.name, 0755));
    std::ofstream(local + "/" + row.file, std::ios::binary) << film;
    const std::string magnet = "magnet:?xt=urn:btih:" + row.hex + "&dn=" + row.name;

    // The client as it answers the graph: qBittorrent's WebUI behind its sign-in cookie, or
    // the Transmission RPC behind Basic and the session-id handshake.
    std::mutex mu;
    std::vector<std::string> received;  // the magnets as the client read them
    auto qbittorrent = [&](const testing::SeenRequest& r) -> testing::Reply {
      const std::string path = r.target.substr(0, r.target.find('?'));
      if (path == "/api/v2/auth/login") {
        // The fields are sorted before the comparison, so the graph may send them in any order. A
        // wrong password is answered with 200 and "Fails.", so the status alone does not tell
        // whether the sign-in worked.
        std::vector<std::string_view> form = strings::Split(r.body, "&");
        std::sort(form.begin(), form.end());
        const std::string pw = "password=" + QueryEscape(password);
        return form == std::vector<std::string_view>{pw, "username=admin"}
                   ? testing::Reply{.headers = {{"Set-Cookie", "SID=abc; HttpOnly; path=/"}}, .body = "Ok."}
                   : testing::Reply{.body = "Fails."};
      }
      // Everything after the sign-in needs its cookie, so a graph that fails to keep it cannot add
      // or read a torrent.
      if (r.header.Get("Cookie") != "SID=abc") return testing::Reply{.status = 403, .body = "Forbidden"};
      if (path == "/api/v2/torrents/add") {
        std::lock_guard lock(mu);
        received.push_back(r.body);
        return testing::Reply{.body = "Ok."};
      }
      // One torrent, fully received and now uploading. progress is a fraction, so 1 means
      // complete.
      if (path == "/api/v2/torrents/info")
        return testing::Reply{.body = nlohmann::json::array({{{"name", row.name}, {"state", "uploading"},
                                                             {"total_size", n}, {"progress", 1}, {"dlspeed", 0},
                                                             {"num_seeds", 3}}})
                                          .dump()};
      if (path == "/api/v2/torrents/files")
        return testing::Reply{
            .body = nlohmann::json::array({{{"name", row.file}, {"size", n}, {"progress", 1}, {"priority", 1}}}).dump()};
      return testing::Reply{.status = 404};
    };
    auto transmission = [&](const testing::SeenRequest& r) -> testing::Reply {
      if (r.header.Get("Authorization") != "Basic " + EncodeBase64("u:" + password))
        return testing::Reply{.status = 401, .body = "Unauthorized"};
      // The first call is answered with 409 and the session id in a header. The graph has to send
      // the call again with that id, as the Transmission protocol asks.
      if (r.header.Get("X-Transmission-Session-Id") != "sid-1")
        return testing::Reply{.status = 409, .headers = {{"X-Transmission-Session-Id", "sid-1"}}};
      // Parsing without exceptions: a broken body gives a value that is not an object, hence an
      // empty method and a reply with empty arguments.
      nlohmann::json call = nlohmann::json::parse(r.body, nullptr, false);
      const std::string method = call.is_object() ? call.value("method", "") : "";
      nlohmann::json arguments = nlohmann::json::object();
      if (method == "torrent-add") {
        std::lock_guard lock(mu);
        received.push_back(call["arguments"].value("filename", ""));
        arguments = {{"torrent-added", {{"hashString", row.hex}, {"name", row.name}}}};
      } else if (method == "torrent-get") {
        arguments = {{"torrents",
                      {{{"name", row.name}, {"sizeWhenDone", n}, {"percentDone", 1}, {"leftUntilDone", 0},
                        {"metadataPercentComplete", 1}, {"rateDownload", 0}, {"peersSendingToUs", 0},
                        {"status", 6}, {"error", 0}, {"errorString", ""},
                        {"files", {{{"name", row.file}, {"length", n}, {"bytesCompleted", n}}}}}}}};
      }
      return testing::Reply{.body = nlohmann::json{{"result", "success"}, {"arguments", arguments}}.dump()};
    };
    // The two lambdas have different types, so both are converted to the handler type for the
    // conditional to compile.
    testing::TestServer peer(row.key == "client-qbittorrent" ? testing::TestServer::Handler(qbittorrent)
                                                              : testing::TestServer::Handler(transmission));

    // An ASSERT inside OpenStore returns from OpenStore alone; this wrapper makes the test stop
    // too.
    ASSERT_NO_FATAL_FAILURE(OpenStore());
    std::map<std::string, std::string> settings = row.settings;
    // Going through a JSON value adds the quotes and escapes that raw settings need. local_network
    // has to be on because the fake client is on loopback.
    settings["url"] = nlohmann::json(peer.URL("")).dump();
    settings["password"] = nlohmann::json(password).dump();
    settings["local_folder"] = nlohmann::json(local).dump();
    settings["local_network"] = "true";
    modules::View v = Install(row.key, row.id, settings);
    ASSERT_EQ(v.state, "enabled") << v.state_detail.value_or("");

    testing::HttpResponse added = Do("POST", "/api/v1/downloads", owner_, Magnet(magnet, movies));
    ASSERT_EQ(added.status, 201) << added.body;
    // The request names no route. The installed client is chosen by itself, as it is the one thing
    // here able to take a magnet.
    EXPECT_EQ(JSON(added)["route"], "client");
    // The download of the previous round is still in the list, so the second round waits for two.
    std::map<std::string, nlohmann::json> ended = Work(i + 1);
    nlohmann::json got = ended[row.name];
    EXPECT_EQ(got["state"], "completed") << got;
    EXPECT_EQ(got["imported_as"], row.placed) << got;
    // Comparing the bytes shows that the copy is complete, which the file's presence alone would
    // not.
    EXPECT_EQ(testing::ReadWholeFile(movies_root + "/" + row.placed), film);
    EXPECT_TRUE(std::filesystem::exists(local + "/" + row.file)) << "the client keeps its file";
    std::lock_guard lock(mu);
    // qBittorrent receives a form, so the magnet arrives escaped after "urls=". Transmission
    // receives JSON, from which the magnet was already read in plain form. One entry means it was
    // added once.
    EXPECT_EQ(received, std::vector<std::string>{row.key == "client-qbittorrent" ? "urls=" + QueryEscape(magnet)
                                                                                  : magnet});
  }
}

// The queue's search answered by the installed Torznab starter: the administrator's indexers
// (static feeds on loopback, the kept key sent) asked in turn with the searched text, the
// best seeded first and an item without a magnet left out, an indexer that fails named while
// the other answers.
TEST_F(InstalledDownloadModules, TheIndexersAnswerTheQueuesSearch) {
  auto item = [](const std::string& title, const std::string& link, int seeders) {
    return "<item><title>" + title + "</title>" + link + "<torznab:attr name=\"seeders\" value=\"" +
           std::to_string(seeders) + "\"/></item>";
  };
  const std::string one = "magnet:?xt=urn:btih:" + std::string(40, '1'), two = "magnet:?xt=urn:btih:" + std::string(40, '2');
  // The middle item has the most seeders, 80, but offers a torrent file and no magnet. It would
  // come first if it were kept, so its absence is plain to see. The other two are given in the
  // wrong order, 5 before 40, to make the sorting visible.
  const std::string feed =
      R"(<?xml version="1.0" encoding="UTF-8"?><rss version="2.0" xmlns:torznab="http://torznab.com/schemas/2015/feed"><channel>)" +
      item("Film noir 1080p", "<torznab:attr name=\"magneturl\" value=\"" + one + "\"/>", 5) +
      item("Film noir (fichier)", "<enclosure url=\"http://127.0.0.1:9/f.torrent\" length=\"9\" type=\"application/x-bittorrent\"/>", 80) +
      item("Film noir 2160p", "<torznab:attr name=\"magneturl\" value=\"" + two + "\"/>", 40) + "</channel></rss>";
  testing::TestServer good([&](const testing::SeenRequest& r) {
    // The capabilities request is the check made when the module is switched on; any other request
    // is taken for a search.
    if (r.target.find("t=caps") != std::string::npos) return testing::Reply{.body = "<caps><server title=\"a\"/></caps>"};
    return testing::Reply{.body = feed};
  });
  // Up at the check, overloaded at the search.
  testing::TestServer busy([](const testing::SeenRequest& r) {
    if (r.target.find("t=caps") != std::string::npos) return testing::Reply{.body = "<caps><server title=\"b\"/></caps>"};
    return testing::Reply{.status = 503};
  });
  ASSERT_NO_FATAL_FAILURE(OpenStore());
  // The indexers are one text setting with an address on each line, quoted as JSON so that the
  // line break survives.
  modules::View v = Install("recherche-torznab", "x.recherche_torznab",
                            {{"indexers", nlohmann::json(good.URL("/api") + "\n" + busy.URL("/api")).dump()},
                             {"api_key", "\"clef\""},
                             {"local_network", "true"}});
  ASSERT_EQ(v.state, "enabled") << v.state_detail.value_or("");

  testing::HttpResponse r = Do("POST", "/api/v1/downloads/search", owner_, {{"query", " film noir "}});
  ASSERT_EQ(r.status, 200) << r.body;
  nlohmann::json answer = JSON(r);
  // Results and failures name an indexer by host and port, without the path or the key from its
  // address.
  const std::string source = "127.0.0.1:" + std::to_string(good.port());
  EXPECT_EQ(answer["results"],
            nlohmann::json::array({{{"title", "Film noir 2160p"}, {"size", 0}, {"seeders", 40}, {"magnet", two}, {"source", source}},
                                   {{"title", "Film noir 1080p"}, {"size", 0}, {"seeders", 5}, {"magnet", one}, {"source", source}}}))
      << answer;
  // The failing indexer does not fail the search: the status is 200 and its name is listed, so the
  // user knows the results are partial.
  EXPECT_EQ(answer["failed"], nlohmann::json::array({"127.0.0.1:" + std::to_string(busy.port())})) << answer;
  std::vector<std::string> searched;
  // The capability requests are left out, so the list shows that one search reached this indexer,
  // with the text trimmed and its space written as "+".
  for (const testing::SeenRequest& s : good.Requests())
    if (s.target.find("t=search") != std::string::npos) searched.push_back(s.target);
  EXPECT_EQ(searched, std::vector<std::string>{"/api?t=search&q=film+noir&apikey=clef"});
}

// The debrid account through the installed Mega-Debrid starter, its API host a fake behind a
// certificate made for that name: the account links with the login and password escaped,
// then a hoster's link is unlocked and a magnet submitted and followed until Mega-Debrid
// offers its file; the server fetches both direct links itself and places the films.
TEST_F(InstalledDownloadModules, TheDebridAccountThroughMegaDebrid) {
  if (!testing::FakeHosts::Available()) GTEST_SKIP() << "nginx or openssl is not installed";
  auto [movies, movies_root] = Library("movies", "films");
  const std::string film =
      Make({"-f", "lavfi", "-i", "testsrc2=size=64x64:rate=10", "-t", "0.5", "-c:v", "mpeg4"}, "film.mkv");
  const std::string other =
      Make({"-f", "lavfi", "-i", "testsrc2=size=48x48:rate=10", "-t", "0.4", "-c:v", "mpeg4"}, "autre.mkv");
  // Serves the films behind the direct links. The server fetches these itself with the fixture's
  // client, while the module's calls go to the fake API host.
  testing::TestServer files([&](const testing::SeenRequest& r) {
    if (r.target == "/Film.2019.1080p.mkv") return testing::Reply{.body = film};
    if (r.target == "/Autre.2020.mkv") return testing::Reply{.body = other};
    return testing::Reply{.status = 404};
  });
  const std::string hoster = "https://1fichier.com/?k3x9a";
  const std::string magnet = "magnet:?xt=urn:btih:" + std::string(40, 'c') + "&dn=Autre.2020";
  const std::string cached = "https://www5.mega-debrid.eu/torrents/H1";
  std::mutex mu;
  std::vector<std::string> asked;  // each call: its target, then its body when it has one
  testing::TempDir fake_dir;
  testing::FakeHosts api(fake_dir.Join(""), {std::string(blueprint::examples::kMegaDebridHost)},
                         [&](const testing::SeenRequest& r) {
                           {
                             std::lock_guard lock(mu);
                             // Recorded before any answer is chosen, so an unexpected call shows
                             // up in the comparison at the end even though it gets a 404.
                             asked.push_back(r.method + " " + r.target + (r.body.empty() ? "" : " " + r.body));
                           }
                           auto ok = [](nlohmann::json j) {
                             j["response_code"] = "ok";
                             return testing::Reply{.body = j.dump()};
                           };
                           // The end date is in seconds since 1970: 4102444800 is
                           // 2100-01-01T00:00:00Z, the date expected in the linked account below.
                           if (r.target.find("action=connectUser") != std::string::npos)
                             return ok({{"token", "T0KEN"}, {"vip_end", "4102444800"}});
                           if (r.target.find("action=getLink") != std::string::npos) {
                             // The whole body must match the escaped link. A link sent unescaped
                             // or cut at its "?" gets the error reply, and the download does not
                             // complete.
                             if (r.body == "link=" + QueryEscape(hoster)) return ok({{"debridLink", files.URL("/Film.2019.1080p.mkv")}});
                             if (r.body == "link=" + QueryEscape(cached)) return ok({{"debridLink", files.URL("/Autre.2020.mkv")}});
                             return testing::Reply{.body = R"({"response_code": "UNKNOWN_LINK", "response_text": "Lien inconnu"})"};
                           }
                           // A magnet takes several calls: the upload returns the hash, the status
                           // asked with that hash gives ub_link once the file is ready, and that
                           // link is then unlocked like a hoster's.
                           if (r.target.find("action=uploadTorrent") != std::string::npos)
                             return ok({{"newTorrent", {{"hash", "H1"}, {"name", "Autre.2020"}, {"size", other.size()}}}});
                           if (r.target.find("action=getTorrent") != std::string::npos)
                             return ok({{"status", {{"name", "Autre.2020"}, {"size", other.size()}, {"progress", 100},
                                                    {"speed", 0}, {"peers", 1}, {"ub_link", cached}}}});
                           return testing::Reply{.status = 404};
                         });
  ASSERT_TRUE(api.up());
  const std::string id = "x.debrid_megadebrid";
  // Only the module with this id gets the client of the fake host, so its requests to the API's
  // real name end up at the fake. Nothing else in the store is redirected.
  ASSERT_NO_FATAL_FAILURE(OpenStore(
      {{id, api.Maker()({.hosts = {std::string(blueprint::examples::kMegaDebridHost)}})}}));
  modules::View v = Install("debrid-megadebrid", id, {});
  // Installed and switched on, the module still has no account, which is a state of its own and
  // not an error. Linking the account below is what makes it usable.
  EXPECT_EQ(v.state, "needs_setup") << v.state_detail.value_or("");
  EXPECT_EQ(v.state_detail.value_or(""), "Aucun compte Mega-Debrid relié");

  // The space, "&" and "=" in the login and password would change the query if they were sent as
  // they are. The recorded call below shows them as "+", "%26" and "%3D".
  testing::HttpResponse linked = Do("POST", "/api/v1/admin/downloads/debrid/connect", owner_,
                                    {{"provider", "megadebrid"}, {"login", "ma rie&co"}, {"password", "p w=1"}});
  ASSERT_EQ(linked.status, 200) << linked.body;
  EXPECT_EQ(JSON(linked)["connected"], true) << linked.body;
  EXPECT_EQ(JSON(linked)["premium_until"], "2100-01-01T00:00:00Z") << linked.body;

  testing::HttpResponse a = Do("POST", "/api/v1/downloads", owner_, Link(hoster, movies));
  ASSERT_EQ(a.status, 201) << a.body;
  // Neither request names a route: with an account linked, both the hoster's link and the magnet
  // go through debrid.
  EXPECT_EQ(JSON(a)["route"], "debrid");
  testing::HttpResponse b = Do("POST", "/api/v1/downloads", owner_, Magnet(magnet, movies));
  ASSERT_EQ(b.status, 201) << b.body;
  EXPECT_EQ(JSON(b)["route"], "debrid");
  // Collected as a set, because the two downloads may end in either order and just the places they
  // reached matter.
  std::set<std::string> placed;
  for (const auto& [name, d] : Work(2)) {
    EXPECT_EQ(d["state"], "completed") << d;
    placed.insert(d.value("imported_as", ""));
  }
  EXPECT_EQ(placed, (std::set<std::string>{"Film (2019)/Film.2019.1080p.mkv", "Autre (2020)/Autre.2020.mkv"}));
  EXPECT_EQ(testing::ReadWholeFile(movies_root + "/Film (2019)/Film.2019.1080p.mkv"), film);
  EXPECT_EQ(testing::ReadWholeFile(movies_root + "/Autre (2020)/Autre.2020.mkv"), other);

  // What Mega-Debrid was asked, the token from the linked account in every later call.
  std::lock_guard lock(mu);
  std::vector<std::string> calls = asked;
  // The sign-in must come first and stays in place. The two downloads run side by side, so the
  // order of the other calls is not fixed and they are sorted before being compared. The list must
  // match in full, which also shows that the account was signed in once and its token used again.
  std::sort(calls.begin() + 1, calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "GET /api.php?action=connectUser&login=ma+rie%26co&password=p+w%3D1",
                       "POST /api.php?action=getLink&token=T0KEN link=" + QueryEscape(hoster),
                       "POST /api.php?action=getLink&token=T0KEN link=" + QueryEscape(cached),
                       "POST /api.php?action=getTorrent&token=T0KEN hash=H1",
                       "POST /api.php?action=uploadTorrent&token=T0KEN magnet=" + QueryEscape(magnet),
                   }));
}

}  // namespace
}  // namespace quillmere::app
