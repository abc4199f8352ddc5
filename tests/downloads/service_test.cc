// The download service over the real store, job queue and library service: who may see and
// act on which download, pause and resume on every state, the fetch job, deletion, sealed
// sources, the module's settings and purge, views and events.
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/random.h"
#include "downloads/downloads.h"
#include "downloads/sqlstore/sqlstore.h"
#include "downloads/ytmusicwire/ytmusicwire.h"
#include "events/bus.h"
#include "jobs/queue.h"
#include "library/library.h"
#include "library/sqlstore/sqlstore.h"
#include "platform/secretbox/secretbox.h"
#include "testing/accounts.h"
#include "testing/migrated_db.h"
#include "testing/tempdir.h"
#include "downloads/service_fixture.h"

namespace quillmere::downloads {
namespace {

// Runs the service's calls against real rows and checks what they leave behind. The usual path is
// to add a row in a given state, drop the waiting events, call the service as some account, then
// compare the stored row, the jobs table and the events with what that state allows. This list
// feeds the tests that must hold for each state, and its order matters where views are matched to
// it by index. The tests at the end, on views, links and names, use no database.
const std::vector<std::string> kStates = {"queued",     "caching",   "downloading", "paused",
                                          "extracting", "importing", "completed",   "failed"};


// A caller who may not act on a download never learns it exists: not_found, never forbidden.
TEST_F(DownloadServiceTest, WhoMaySeeWhichDownload) {
  Download mine = Add(owner_, shared_);
  Download priv = Add(other_, other_private_);
  // Same account and role as the administrator; the flag alone takes away his reach over other
  // people's downloads.
  identity::Principal quick = admin_;
  quick.quick_unlocked = true;
  struct Case {
    std::string name;
    identity::Principal who;
    const Download* d;
    bool ok;
  };
  // Access depends on the caller and on the library: an administrator reaches a shared download
  // but not a private one of somebody else. The rows are held by pointer, so both downloads must
  // outlive the table.
  for (const Case& c : std::vector<Case>{
           {"owner", owner_, &mine, true},
           {"another adult", other_, &mine, false},
           {"full administrator", admin_, &mine, true},
           {"quick-unlocked administrator", quick, &mine, false},
           {"administrator, another's private download", admin_, &priv, false},
           {"owner of the private download", other_, &priv, true},
       }) {
    Result<Download> got = svc_->Mine(ctx_, c.who, c.d->id);
    if (c.ok) {
      EXPECT_TRUE(got) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(Is(got.error(), kErrNotFound)) << c.name << ": " << got.error().Message();
    }
  }
  // The administrator's list leaves the private download out; the owner sees his own.
  std::vector<Download> all = svc_->List(ctx_, admin_).value();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].id, mine.id);
  EXPECT_EQ(svc_->List(ctx_, other_).value().at(0).id, priv.id);
  EXPECT_EQ(svc_->PrivateOwner(ctx_, priv.id).value(), other_.account_id);
  // A shared download and an unknown id both succeed with no owner; neither is an error.
  EXPECT_EQ(svc_->PrivateOwner(ctx_, mine.id).value(), std::nullopt);
  EXPECT_EQ(svc_->PrivateOwner(ctx_, id::New()).value(), std::nullopt);

  // An owner who lost the right may still pause and delete, not list or resume.
  identity::Principal lost = owner_;
  lost.policy.downloads_allowed = false;
  EXPECT_TRUE(Is(svc_->List(ctx_, lost).error(), kErrForbidden));
  EXPECT_TRUE(svc_->Pause(ctx_, lost, mine.id));
  EXPECT_TRUE(Is(svc_->Resume(ctx_, lost, mine.id).error(), kErrForbidden));
  EXPECT_TRUE(svc_->Delete(ctx_, lost, mine.id));

  // Off: everything answers module_disabled.
  svc_->SetEnabled(false, 0);
  EXPECT_TRUE(Is(svc_->List(ctx_, admin_).error(), kErrModuleDisabled));
  EXPECT_TRUE(Is(svc_->Pause(ctx_, other_, priv.id).error(), kErrModuleDisabled));
}

TEST_F(DownloadServiceTest, PauseAndResumeOnEveryState) {
  for (const std::string& state : kStates) {
    Download d = Add(owner_, shared_, state);
    Events();
    // Moves the clock past the row's own time, so that updated_at shows whether the row was
    // written.
    now_ += seconds(1);
    Download paused = svc_->Pause(ctx_, owner_, d.id).value();
    // The other four states are left alone: the call succeeds, returns the row as it was, keeps
    // updated_at and publishes nothing.
    bool pausable = state == "queued" || state == "caching" || state == "downloading" || state == "extracting";
    EXPECT_EQ(paused.state, pausable ? "paused" : state) << state;
    EXPECT_EQ(Stored(d.id).state, paused.state) << state;
    EXPECT_EQ(Stored(d.id).updated_at, pausable ? now_ : d.updated_at) << state;
    EXPECT_EQ(Events().size(), pausable ? 1u : 0u) << state;

    // A second row, because the first may have been paused just above and would no longer be in
    // the state under test.
    Download fresh = Add(owner_, shared_, state);
    Events();
    // Jobs pile up over the loop, as each resumed download leaves one, so the count is compared
    // with the one before the call and not with a fixed number.
    int64_t jobs = Count("SELECT count(*) FROM jobs WHERE type = 'downloads.fetch'");
    Download resumed = svc_->Resume(ctx_, owner_, fresh.id).value();
    bool resumable = state == "paused" || state == "failed";
    EXPECT_EQ(resumed.state, resumable ? "queued" : state) << state;
    // Compares whole rows: what Resume returns must be what it stored, not just the same state.
    EXPECT_EQ(Stored(fresh.id), resumed) << state;
    EXPECT_EQ(Count("SELECT count(*) FROM jobs WHERE type = 'downloads.fetch'"), jobs + (resumable ? 1 : 0)) << state;
    EXPECT_EQ(Events().size(), resumable ? 1u : 0u) << state;
    if (state == "failed") {
      // The error goes, the time it failed stays.
      EXPECT_EQ(resumed.err_code, "");
      EXPECT_EQ(resumed.err_msg, "");
      EXPECT_EQ(resumed.finished_at, FromUnixMilli(5'000));
    }
  }
}

// Resume checks the destination again with the caller's present rights, so a download accepted
// earlier may be refused now.
TEST_F(DownloadServiceTest, ResumeNeedsADestinationStillOpen) {
  id::ID closed = AddLibrary(std::nullopt, false);
  Download into_closed = Add(owner_, closed, "paused");
  EXPECT_TRUE(Is(svc_->Resume(ctx_, owner_, into_closed.id).error(), kErrDestinationNotAllowed));
  EXPECT_TRUE(svc_->Resume(ctx_, admin_, into_closed.id));  // administrators may use any

  // A private library counts as closed to its own owner when the quota is 0, and opens again with
  // the quota restored.
  Download into_private = Add(owner_, owner_private_, "paused");
  identity::Principal no_quota = owner_;
  no_quota.policy.private_quota_bytes = 0;
  EXPECT_TRUE(Is(svc_->Resume(ctx_, no_quota, into_private.id).error(), kErrDestinationNotAllowed));
  EXPECT_TRUE(svc_->Resume(ctx_, owner_, into_private.id));

  // The library itself still accepts downloads. What is missing is the right to see it, and that
  // gives kErrForbidden, not kErrDestinationNotAllowed.
  identity::Principal unseen = owner_;
  unseen.policy.all_libraries = false;
  Download into_shared = Add(owner_, shared_, "paused");
  EXPECT_TRUE(Is(svc_->Resume(ctx_, unseen, into_shared.id).error(), kErrForbidden));
}

TEST_F(DownloadServiceTest, OneLiveFetchJobPerDownload) {
  Download d = Add(owner_, shared_, "paused");
  ASSERT_TRUE(svc_->Enqueue(ctx_, d));
  ASSERT_TRUE(svc_->Enqueue(ctx_, d));
  // Renamed in memory for the third call, to show that a repeated Enqueue neither adds a job nor
  // rewrites the label of the live one.
  d.name = "";
  ASSERT_TRUE(svc_->Enqueue(ctx_, d));
  EXPECT_EQ(Count("SELECT count(*) FROM jobs WHERE type = 'downloads.fetch'"), 1);
  // Five columns joined by "|" so that one text covers them all.
  std::string row = sqlitedb::QueryOne<std::string>(
                        ctx_, db_->Reader(),
                        "SELECT idempotency_key || '|' || priority || '|' || max_attempts || '|' || label || '|' || "
                        "payload FROM jobs WHERE type = 'downloads.fetch'",
                        {}, [](sqlitedb::Rows& r, std::string& s) { return r.Scan(s); })
                        .value();
  // The key holds the plain form of the id and the payload the form with the "dwn" prefix. The 40
  // is the priority and the 8 the number of attempts; the label still has the name from the first
  // call.
  EXPECT_EQ(row, "dl:" + d.id.String() + "|40|8|Téléchargement : Film (2020).mkv|{\"download_id\":\"" +
                     id::Encode("dwn", d.id) + "\"}");
}

TEST_F(DownloadServiceTest, PauseAllAndResumeAll) {
  Download a = Add(owner_, shared_), b = Add(owner_, shared_, "downloading"), c = Add(other_, shared_);
  // Acting on all downloads of an account takes that account or an administrator; another adult is
  // refused, and nothing has been paused yet.
  EXPECT_TRUE(Is(svc_->PauseAll(ctx_, other_, owner_.account_id).error(), kErrForbidden));
  ASSERT_TRUE(svc_->PauseAll(ctx_, owner_, owner_.account_id));
  EXPECT_EQ(Stored(a.id).state, "paused");
  EXPECT_EQ(Stored(b.id).state, "paused");
  EXPECT_EQ(Stored(c.id).state, "queued");
  // Both come back as queued, also the one that was downloading before the pause: the earlier
  // state is not restored.
  ASSERT_TRUE(svc_->ResumeAll(ctx_, admin_, owner_.account_id));
  EXPECT_EQ(Stored(a.id).state, "queued");
  EXPECT_EQ(Stored(b.id).state, "queued");
}

TEST_F(DownloadServiceTest, DeleteRemovesThePartFileAndSaysSo) {
  // Makes the incoming folder, without which the part file below could not be created.
  ASSERT_TRUE(svc_->Check(ctx_));
  Download d = Add(owner_, owner_private_, "downloading");
  std::ofstream(svc_->PartPath(d.id)) << "bytes";
  Events();
  ASSERT_TRUE(svc_->Delete(ctx_, owner_, d.id));
  // A stream that cannot open is not good, which here means the file is gone.
  EXPECT_FALSE(std::ifstream(svc_->PartPath(d.id)).good());
  EXPECT_TRUE(Is(store_->Get(ctx_, d.id).error(), kErrRowNotFound));
  std::vector<events::Event> ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, "deleted");
  // The row no longer exists, so the event carries the id and nothing else.
  EXPECT_EQ(*ev[0].data, (nlohmann::json{{"id", id::Encode("dwn", d.id)}}));
  EXPECT_EQ(ev[0].audience.account, owner_.account_id);
  EXPECT_FALSE(ev[0].audience.admins);  // a private download is kept from administrators
  EXPECT_TRUE(Is(svc_->Delete(ctx_, owner_, d.id).error(), kErrNotFound));
}

TEST_F(DownloadServiceTest, EventsReachAdministratorsOnlyForSharedLibraries) {
  Download shared = Add(owner_, shared_);
  Download priv = Add(owner_, owner_private_);
  svc_->Publish(shared);
  svc_->Publish(priv);
  // Events come out in the order they were published: index 0 is the shared download, index 1 the
  // private one.
  std::vector<events::Event> ev = Events();
  ASSERT_EQ(ev.size(), 2u);
  for (const events::Event& e : ev) {
    EXPECT_EQ(e.topic, "downloads");
    EXPECT_EQ(e.type, "updated");
    EXPECT_EQ(e.audience.account, owner_.account_id);
    EXPECT_FALSE(e.audience.everyone);
  }
  EXPECT_TRUE(ev[0].audience.admins);
  EXPECT_FALSE(ev[1].audience.admins);
  EXPECT_EQ((*ev[0].data)["id"], id::Encode("dwn", shared.id));
  // An update carries the view and not just the id; "peers" is one of its keys.
  EXPECT_TRUE((*ev[0].data).contains("peers"));
}

// A sealed source only opens on its own row.
TEST_F(DownloadServiceTest, ASealedSourceCopiedToAnotherRowDoesNotOpen) {
  std::vector<uint8_t> key(32);
  ASSERT_TRUE(RandomBytes(key));
  std::shared_ptr<const secretbox::Box> box = secretbox::Box::New(key).value();
  Download a = Add(owner_, shared_), b = Add(owner_, shared_);
  // The associated data ties the sealed bytes to a table, a column and one row's id. It is not
  // stored with them, so it must be built the same way to open them.
  auto ad = [](const Download& d) { return secretbox::AD("downloads", "source_sealed", d.id.Bytes()); };
  std::string link = "https://example.test/film.mkv?token=secret";
  std::vector<uint8_t> sealed = box->Seal(std::span(reinterpret_cast<const uint8_t*>(link.data()), link.size()), ad(a)).value();
  // Without a WHERE, the update puts the bytes sealed for row a on both rows.
  ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(), "UPDATE downloads SET source_sealed = ?", {sealed}));
  std::vector<uint8_t> on_a = store_->Get(ctx_, a.id).value().second;
  std::vector<uint8_t> on_b = store_->Get(ctx_, b.id).value().second;
  std::vector<uint8_t> opened = box->Open(on_a, ad(a)).value();
  EXPECT_EQ(std::string(opened.begin(), opened.end()), link);
  // Same key and same bytes as on row a; the other id in the associated data alone makes the
  // opening fail.
  EXPECT_FALSE(box->Open(on_b, ad(b)));
  // The two names and the 16-byte id take 9 + 13 + 16 = 38 bytes, which leaves 2 for what AD adds
  // to them. Sources already sealed would no longer open if this layout changed.
  EXPECT_EQ(ad(a).size(), 40u);
}

TEST_F(DownloadServiceTest, ModuleSettingsReachTheService) {
  // Configures the fixture's own service, so the effect of the settings is read from svc_.
  Module m(svc_);
  struct Case {
    std::string name;
    modules::Values settings;
    int active;
    int64_t rate, max_file, min_free;
  };
  // The rate is set in megabits and kept in bytes per second: 8 x 1,000,000 / 8 = 1,000,000, and 1
  // gives 125,000; 0 means that no rate was set. Sizes are in GiB, so 50.0 becomes 53,687,091,200
  // bytes. A fraction is cut off, 7.9 to 7. A text is not parsed: "2" leaves the default of 3.
  for (const Case& c : std::vector<Case>{
           {"nothing stored", {}, 3, 0, 214748364800, 10737418240},
           {"8 Mbit/s", {{"rate_limit_mbps", 8}}, 3, 1000000, 200 * kGiB, 10 * kGiB},
           {"1 Mbit/s", {{"rate_limit_mbps", 1}}, 3, 125000, 200 * kGiB, 10 * kGiB},
           {"a stored number arrives as a double", {{"max_file_gib", 50.0}, {"max_active", 7.9}}, 7, 0,
            53687091200, 10 * kGiB},
           {"a text value", {{"min_free_gib", "20"}, {"max_active", "2"}}, 3, 0, 200 * kGiB, 10 * kGiB},
       }) {
    // Each call starts again from the defaults: the last case has no usable max_active and gets 3,
    // not the 7 of the case before. The settings are taken over even though the module is being
    // switched off.
    m.Configure(ctx_, false, c.settings);
    EXPECT_FALSE(svc_->IsEnabled()) << c.name;
    EXPECT_EQ(svc_->MaxActive(), c.active) << c.name;
    EXPECT_EQ(svc_->MaxRate(), c.rate) << c.name;
    EXPECT_EQ(svc_->Limits(), std::make_pair(c.max_file, c.min_free)) << c.name;
  }
  m.Configure(ctx_, true, {});
  EXPECT_TRUE(svc_->IsEnabled());
  EXPECT_EQ(m.Unavailable(), "");
  modules::Manifest man = m.Manifest();
  EXPECT_EQ(man.id, "downloads");
  EXPECT_EQ(man.name, "Téléchargements");
  ASSERT_EQ(man.settings.size(), 4u);
  EXPECT_EQ(man.settings[0].key, "max_active");
  EXPECT_EQ(man.settings[3].key, "min_free_gib");
}

TEST_F(DownloadServiceTest, CheckMakesTheWorkingFolderOrSaysWhyNot) {
  // The folder does not exist yet, as the fixture just names its path.
  ASSERT_TRUE(Module(svc_).Check(ctx_));
  struct stat st {};
  ASSERT_EQ(stat(tmp_.Join("downloads").c_str(), &st), 0);
  // The mask drops the bits for the file type and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  // A plain file where a folder is needed makes the creation fail for every user, root included,
  // which a folder without write permission would not.
  std::ofstream(tmp_.Join("file")) << "x";
  // A service with a store and a folder alone is enough for Check.
  std::shared_ptr<Service> blocked = Service::New({.store = store_, .incoming = tmp_.Join("file") + "/downloads"});
  Status s = blocked->Check(ctx_);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Message().find("dossier d’arrivée " + tmp_.Join("file") + "/downloads inutilisable"),
            std::string::npos)
      << s.error().Message();
}

TEST_F(DownloadServiceTest, PurgeDeletesThe500LatestAndLeavesTheOldest) {
  // Creates the folder that the part file is written into below.
  ASSERT_TRUE(svc_->Check(ctx_));
  std::vector<Download> rows;
  for (int i = 0; i < 501; ++i) {
    // Gives each row a created_at of its own, from 1000 to 1500 ms, so it is certain which one is
    // the oldest.
    now_ = FromUnixMilli(1000 + i);
    rows.push_back(Add(owner_, shared_));
  }
  // The newest row is among those deleted, so its part file has to go with it.
  std::ofstream(svc_->PartPath(rows.back().id)) << "x";
  ASSERT_TRUE(Module(svc_).Purge(ctx_));
  // 501 rows less the 500 of one purge leave one, and the next check shows it is the first
  // created.
  EXPECT_EQ(Count("SELECT count(*) FROM downloads"), 1);
  EXPECT_TRUE(store_->Get(ctx_, rows.front().id));
  EXPECT_FALSE(std::ifstream(svc_->PartPath(rows.back().id)).good());
}

TEST(DownloadViewTest, ToView) {
  // Has no name, size or source, so each case adds just what it is about.
  Download base{.id = id::New(),
                .owner = id::New(),
                .library = id::New(),
                .source_kind = "url",
                .route = "direct",
                .state = "downloading",
                .created_at = FromUnixMilli(1'700'000'000'000)};
  struct Case {
    std::string name;
    std::function<void(Download&)> set;
    std::string want;  // the keys that matter, as JSON
  };
  // Progress is capped at 1, so 150 of 100 bytes give 1.0, and it is 1 for importing and completed
  // even when the size is unknown. The eta needs a known size, a rate above 0 and the state
  // downloading: (100 - 50) / 10 = 5 seconds, given as 5000 ms. An error is shown by its code, so
  // a message alone gives null.
  for (const Case& c : std::vector<Case>{
           {"no known size", [](Download&) {},
            R"({"progress":0,"bytes_total":null,"eta_ms":null,"name":"Téléchargement","peers":null,"error":null})"},
           {"more done than announced",
            [](Download& d) {
              d.bytes_total = 100;
              d.bytes_done = 150;
            },
            R"({"progress":1.0})"},
           {"half done at 10 B/s",
            [](Download& d) {
              d.bytes_total = 100;
              d.bytes_done = 50;
              d.rate_bps = 10;
            },
            R"({"progress":0.5,"eta_ms":5000})"},
           {"downloading at rate 0",
            [](Download& d) {
              d.bytes_total = 100;
              d.bytes_done = 50;
            },
            R"({"eta_ms":null})"},
           {"paused never has an eta",
            [](Download& d) {
              d.state = "paused";
              d.bytes_total = 100;
              d.rate_bps = 10;
            },
            R"({"eta_ms":null})"},
           {"completed of unknown size", [](Download& d) { d.state = "completed"; }, R"({"progress":1.0})"},
           {"importing", [](Download& d) { d.state = "importing"; }, R"({"progress":1.0})"},
           {"a message without a code", [](Download& d) { d.err_msg = "x"; }, R"({"error":null})"},
           {"an error",
            [](Download& d) {
              d.err_code = "http_404";
              d.err_msg = "introuvable";
            },
            R"({"error":{"code":"http_404","message":"introuvable"}})"},
           {"a YouTube link", [](Download& d) { d.source = "https://youtu.be/abc"; }, R"({"origin":"youtube"})"},
           {"read without its source, a module transfer", [](Download& d) { d.remote_ref = "t1"; },
            R"({"origin":"youtube"})"},
           {"another link", [](Download& d) { d.source = "https://example.test/a.mkv"; }, R"({})"},
           {"a magnet with a reference",
            [](Download& d) {
              d.source_kind = "magnet";
              d.remote_ref = "t1";
            },
            R"({})"},
           {"imported", [](Download& d) { d.imported_as = "Films/A.mkv"; }, R"({"imported_as":"Films/A.mkv"})"},
       }) {
    Download d = base;
    c.set(d);
    // Written out and read back as plain JSON, because the view is an ordered JSON and the
    // expected text is parsed into the plain kind.
    nlohmann::json got = nlohmann::json::parse(ToView(d).ToJSON().dump());
    nlohmann::json want = nlohmann::json::parse(c.want);
    for (auto& [k, v] : want.items()) EXPECT_EQ(got[k], v) << c.name << ": " << k << " in " << got;
    // Compared both ways: a case that does not ask for origin or imported_as also requires the key
    // to be absent, not null.
    EXPECT_EQ(got.contains("origin"), want.contains("origin")) << c.name;
    EXPECT_EQ(got.contains("imported_as"), want.contains("imported_as")) << c.name;
    EXPECT_FALSE(got.contains("identify") || got.contains("work")) << c.name;
  }
  nlohmann::ordered_json full = ToView(base).ToJSON();
  std::vector<std::string> keys;
  for (auto& [k, v] : full.items()) keys.push_back(k);
  // The ordered JSON keeps the order of insertion, so this fixes the order of the keys as well as
  // their presence. Optional keys such as origin and imported_as are missing from a plain
  // download.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "source_kind", "route", "state", "cached_ratio", "progress",
                                            "bytes_total", "bytes_done", "rate_bps", "peers", "eta_ms",
                                            "destination_library_id", "destination_auto", "owner_id", "error",
                                            "created_at", "finished_at"}));
  EXPECT_EQ(full["id"], id::Encode("dwn", base.id));
  EXPECT_EQ(full["owner_id"], id::Encode("acc", base.owner));
  EXPECT_EQ(full["destination_library_id"], id::Encode("lib", base.library));
}

TEST_F(DownloadServiceTest, ViewsAddTheWorkAndWhatToIdentify) {
  std::ostringstream out;
  // A second service on the same store, since the fixture's has neither of the two callbacks nor a
  // log to read. Both callbacks answer for any state, so whatever is missing from a view was left
  // out by the service.
  std::shared_ptr<Service> svc = Service::New(
      {.store = store_,
       .libraries = libs_,
       .logger = logging::NewWith(logging::StreamSink(out), "json", nullptr, nullptr),
       .to_identify = [](const Context&, const Download&) -> Result<std::optional<Identify>> {
         return std::optional<Identify>(Identify{"itm_1", "Inconnu"});
       },
       .work_of = [](const Context&, const Download& d) -> Result<std::optional<Work>> {
         if (d.name == "broken") return Fail(Error::New("catalogue: down"));
         return std::optional<Work>(Work{.item_id = "itm_1", .kind = "movie", .title = "Film"});
       }});
  std::vector<Download> rows;
  // Added in the order of kStates, so that views[i] belongs to kStates[i]; the broken one comes
  // last.
  for (const std::string& state : kStates) rows.push_back(Add(owner_, shared_, state));
  Download broken = Add(owner_, shared_, "completed");
  // Changed after the insert and so not in the store: Views must work from the rows it is given,
  // and the name checked below shows that it does.
  broken.name = "broken";
  rows.push_back(broken);
  for (const identity::Principal& who : {admin_, owner_}) {
    std::vector<View> views = svc->Views(ctx_, rows, who);
    ASSERT_EQ(views.size(), rows.size());
    for (size_t i = 0; i < kStates.size(); ++i) {
      // True for downloading, paused, extracting, importing and completed. What to identify
      // follows the same rule but is for administrators alone.
      bool shown = kStates[i] != "queued" && kStates[i] != "caching" && kStates[i] != "failed";
      EXPECT_EQ(views[i].work.has_value(), shown) << kStates[i];
      EXPECT_EQ(views[i].identify.has_value(), shown && who.IsAdmin()) << kStates[i];
    }
    // A failing work lookup costs the view its work and nothing more: the list stays complete and
    // the failure goes to the log.
    EXPECT_FALSE(views.back().work.has_value());
    EXPECT_EQ(views.back().name, "broken");
  }
  EXPECT_NE(out.str().find("download: its work"), std::string::npos);
}

TEST(DownloadLinksTest, IsLink) {
  struct Case {
    std::string link;
    bool want;
  };
  // The host alone is not enough, except for the music one: watch needs a v that is not empty,
  // playlist a list, shorts and the short domain something after the slash. Outer spaces, capitals
  // and a port do not matter. The scheme must be http or https and must be there, and the host is
  // compared as a name, so "notyoutube.com" does not pass for ending alike.
  for (const Case& c : std::vector<Case>{
           {"https://www.youtube.com/watch?v=abc", true},
           {"  http://youtube.com/watch?v=abc  ", true},
           {"HTTPS://M.YOUTUBE.COM/watch?v=abc", true},
           {"https://www.youtube.com/watch?v=", false},
           {"https://www.youtube.com/watch?list=x", false},
           {"https://www.youtube.com/playlist?list=PL1", true},
           {"https://www.youtube.com/playlist", false},
           {"https://www.youtube.com/shorts/x", true},
           {"https://www.youtube.com/shorts/", false},
           {"https://www.youtube.com/", false},
           {"https://music.youtube.com/", true},
           {"https://music.youtube.com:443/browse/x", true},
           {"https://youtu.be/abc", true},
           {"https://youtu.be/", false},
           {"ftp://youtu.be/abc", false},
           {"https://notyoutube.com/watch?v=abc", false},
           {"youtube.com/watch?v=abc", false},
           {"", false},
       }) {
    EXPECT_EQ(ytmusicwire::IsLink(c.link), c.want) << c.link;
  }
}

TEST(DownloadLinksTest, HostersAndNames) {
  EXPECT_TRUE(HosterLink("https://1fichier.com/?abc"));
  EXPECT_TRUE(HosterLink("https://WWW.RapidGator.net:8080/file/1"));
  EXPECT_TRUE(HosterLink("https://mega.nz/file/x"));
  // A hoster's name in the path does not count, just the host does.
  EXPECT_FALSE(HosterLink("https://example.test/uptobox"));
  EXPECT_FALSE(HosterLink("not a link"));
  struct Case {
    std::string path, want;
  };
  // Takes the last part of the path that is not empty, so "/films/" gives "films" and "/" gives
  // nothing. An escape that cannot be decoded leaves the part as written: "%zz.mkv".
  for (const Case& c : std::vector<Case>{{"/films/Le%20Film.mkv", "Le Film.mkv"},
                                         {"/films/", "films"},
                                         {"/", ""},
                                         {"", ""},
                                         {"/a/%zz.mkv", "%zz.mkv"}}) {
    EXPECT_EQ(NameFromURL(c.path), c.want) << c.path;
  }
}

}  // namespace
}  // namespace quillmere::downloads
