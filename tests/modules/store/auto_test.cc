// Automatic updates under a fake clock and ticker, over a loopback TLS repository standing
// for the official one, and the engine lookup of described modules.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "fixture.h"
#include "platform/outbound/internal.h"
#include "testing/tempdir.h"
#include "testing/tls_server.h"

namespace quillmere::modules::store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Serves signed repositories from a local TLS server and runs the store's automatic passes against
// them. A test writes releases with Release and Publish, opens a store, then calls Run; time moves
// only through now, which each tick and the test itself push forward.
class AutoUpdates : public ::testing::Test {
 public:
  void SetUp() override {
    // Skipping here leaves servers empty, and TearDown still runs with that empty list.
    if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl is not installed";
    ASSERT_TRUE(testing::MakeTestCertificates(dir.path()));
    fs::create_directories(www());
    auto [pid, port] = testing::StartOpenSSLServer(dir.path(), www(), "-WWW");
    servers.push_back(pid);
    url = "https://localhost:" + std::to_string(port);
  }
  void TearDown() override { testing::StopServers(servers); }
  std::string www() const { return dir.Join("www"); }

  ordered_json Engine(std::string id, std::string version, std::vector<int> formats) {
    return {{"protocol", 1},  {"id", std::move(id)}, {"version", std::move(version)}, {"name", "Moteur"},
            {"description", ""}, {"category", "metadata"}, {"support", "experimental"},
            {"requires", ordered_json::array()}, {"program", "run"}, {"kind", "engine"}, {"formats", formats},
            {"capabilities", ordered_json::object()}, {"settings", ordered_json::array()},
            {"surfaces", ordered_json::array()}};
  }
  // The envelope of a release whose archive is published beside it.
  std::string Release(const testing::Signer& key, const std::string& id, uint64_t seq, ordered_json manifest,
                      const std::string& at = "") {
    // Builds a release in three steps: a source folder, its archive under the web root, and the
    // signed envelope describing both. The envelope is only returned; the release is not offered
    // until Publish lists it.
    const std::string version = manifest["version"];
    const std::string folder = dir.Join("src/" + id + "-" + std::to_string(seq));
    Write(folder + "/manifest.json", manifest.dump());
    // The sequence goes into the program, so that two releases differ in their files and not only
    // in their manifest.
    Write(folder + "/bin/run", "#!/bin/sh\n# " + std::to_string(seq) + "\n");
    std::ostringstream out;
    EXPECT_TRUE(repo::Pack(folder, out).has_value());
    // at must be the folder later given to Publish, or the archive will not lie beside its index.
    Write(www() + (at.empty() ? "" : "/" + at) + "/" + repo::ArchivePath(id, seq, "linux/amd64"), out.str());
    // size and sha256 cover the packed archive, while tree covers the files of the source folder.
    return key.Envelope("release", {{"id", id}, {"sequence", seq}, {"version", version}, {"definition", manifest},
                                    {"platforms", {{"linux/amd64", {{"size", out.str().size()},
                                                                    {"sha256", repo::Sha256Hex(out.str())},
                                                                    {"tree", repo::TreeDigest(folder).value()}}}}}});
  }
  // Replaces the root and the index in place; the anchor signs the root, and the root names rel as
  // the key for releases and indexes. The index expires seven days after the fake clock's present
  // time, so a test that moves further than that must publish again.
  void Publish(const testing::Signer& anchor, const testing::Signer& rel, uint64_t index_version,
               const std::vector<std::string>& releases, const std::string& folder = "") {
    const std::string base = folder.empty() ? www() : www() + "/" + folder;
    Write(base + "/root.json", anchor.Envelope("root", {{"version", 1}, {"release_keys", {rel.text()}}, {"index_keys", {rel.text()}}}));
    ordered_json listed = ordered_json::array();
    for (const std::string& r : releases) listed.push_back(ordered_json::parse(r));
    Write(base + "/index.json", rel.Envelope("index", {{"version", index_version},
                                                       {"expires", FormatRFC3339(now + 24h * 7)},
                                                       {"releases", listed}}));
  }
  Options Opts() {
    // Private addresses have to be allowed because the server is on the loopback; its certificate
    // is trusted through the ca.pem given below.
    outbound::Options co{.any_host = true, .stream = true, .allow_private = true};
    return {.data_dir = dir.Join("data"),
            .official_url = url,
            .official_key = anchor.key(),
            .log = logging::NewWith(logging::StreamSink(logs), "json", nullptr, nullptr),
            .client = outbound::detail::NewWithHooks(co, {}, dir.Join("ca.pem")),
            .build = [this](const external::Definition& def, const std::string& bin, external::Options o) {
              auto r = std::make_shared<FakeRunner>(def, bin, std::move(o));
              // The outcome is looked up by version when the check runs, so a test can make a
              // version fail after the store is open. A version without an entry passes.
              r->check = [this](const std::string& version) -> Status {
                auto it = checks.find(version);
                return it == checks.end() ? Ok() : it->second;
              };
              return r;
            },
            .now = [this] { return now; },
            // Each tick moves the clock on by one hour; the test says how many passes run.
            .tick = [this](const Context&) {
              now += 1h;
              // The tick follows a pass, so ticks = 1 runs one pass and then stops. The clock has
              // still moved one hour by then, which the tests count in.
              return --ticks > 0;
            }};
  }
  // Every store opened in a test uses the same data directory, so a second call picks up what the
  // first one saved.
  std::shared_ptr<Store> Open() {
    std::shared_ptr<Store> s = New(Opts()).value();
    s->Load({});
    s->SetCatalog(catalog);
    return s;
  }
  // Runs passes under a policy; how many times the after-pass callback ran.
  int Run(Store& s, AutoPolicy p, int passes) {
    ticks = passes;
    int after = 0;
    s.RunAuto(Context(), [p] { return p; }, [&](const Context&) { after++; });
    return after;
  }
  uint64_t Current(Store& s, const std::string& id) { return s.Snapshot().installed[id].current.sequence; }

  testing::TempDir dir;
  testing::Signer anchor{dir, "anchor"}, rel{dir, "rel"};
  std::vector<pid_t> servers;
  std::string url;
  std::ostringstream logs;
  Time now = ParseRFC3339("2026-03-01T10:00:00Z").value();
  int ticks = 1;
  std::map<std::string, Status> checks;
  std::shared_ptr<FakeCatalog> catalog = std::make_shared<FakeCatalog>();
};

TEST_F(AutoUpdates, OnlyOfficialUpdatesThatAskForNothingNew) {
  // "2.0" of this module reaches for a host that "1.0" did not declare.
  ordered_json wider = Manifest("wide", "2.0");
  wider["capabilities"] = {{"network_hosts", {{{"host", "new.example.org"}, {"why", "w"}}}}};
  Publish(anchor, rel, 1, {Release(rel, "demo", 1, Manifest("demo", "1.0")), Release(rel, "wide", 1, Manifest("wide", "1.0"))});
  std::shared_ptr<Store> s = Open();
  // Nothing is ever installed for the first time.
  EXPECT_EQ(Run(*s, {.check = true, .install = true}, 1), 1);
  EXPECT_TRUE(s->Snapshot().installed.empty());
  Overview ov = s->Overview();
  ASSERT_EQ(ov.offers.size(), 2u);
  // The install names the digest of the capabilities shown in the offer.
  for (const Offer& o : ov.offers) ASSERT_TRUE(s->Install(Context(), "official", o.id, 1, false, o.capabilities_digest));
  // No pass without the check flag; 23 hours after the check nothing is due.
  EXPECT_EQ(Run(*s, {.check = false, .install = true}, 1), 0);
  now += 21h;  // each pass above moved the clock one hour: 23 hours since the check
  EXPECT_EQ(Run(*s, {.check = true, .install = false}, 1), 0);
  Publish(anchor, rel, 2,
          {Release(rel, "demo", 2, Manifest("demo", "2.0")), Release(rel, "wide", 2, wider)});
  // The pass before this one added another hour, so 24 hours have gone by and the check is due.
  EXPECT_EQ(Run(*s, {.check = true, .install = false}, 1), 1);
  EXPECT_EQ(Current(*s, "demo"), 1u);
  // With installs allowed: the plain update goes in, the one with a new host never does.
  EXPECT_EQ(Run(*s, {.check = true, .install = true}, 1), 1);
  // This pass came one hour after the last check: an update already known is installed without
  // waiting another day.
  EXPECT_EQ(Current(*s, "demo"), 2u);
  EXPECT_EQ(Current(*s, "wide"), 1u);
  EXPECT_NE(logs.str().find(R"("msg":"modules: updated","module":"demo","version":"2.0")"), std::string::npos) << logs.str();

  // An update that fails its check goes back and is not tried again; the next one goes in.
  checks["4.0"] = Fail(quillmere::Error::New("cassé"));
  catalog->enabled.insert("demo");
  // Sequences need not follow one another; 4 comes after 2 here.
  Publish(anchor, rel, 3, {Release(rel, "demo", 4, Manifest("demo", "4.0"))});
  now += 24h;
  EXPECT_EQ(Run(*s, {.check = true, .install = true}, 1), 1);
  EXPECT_EQ(Current(*s, "demo"), 2u);
  // The sequence that failed is remembered, so the same offer is passed over while a later one, 5
  // further down, is taken.
  EXPECT_EQ(s->Snapshot().auto_failed["demo"], 4u) << logs.str();
  EXPECT_NE(logs.str().find("modules: automatic update went back"), std::string::npos);
  now += 24h;
  EXPECT_EQ(Run(*s, {.check = true, .install = true}, 1), 1);  // checked, nothing tried
  EXPECT_EQ(Current(*s, "demo"), 2u);
  Publish(anchor, rel, 4, {Release(rel, "demo", 5, Manifest("demo", "5.0"))});
  now += 24h;
  Run(*s, {.check = true, .install = true}, 1);
  EXPECT_EQ(Current(*s, "demo"), 5u);
  // A rollback's sequence is not installed again.
  ASSERT_TRUE(s->Rollback(Context(), "demo"));
  // A rollback records the sequence it leaves in the same place as a failed check. Without that
  // the next day's pass would put 5 straight back.
  EXPECT_EQ(s->Snapshot().auto_failed["demo"], 5u);
  now += 24h;
  Run(*s, {.check = true, .install = true}, 1);
  EXPECT_EQ(Current(*s, "demo"), 2u);
}

TEST_F(AutoUpdates, AnUnreachableArchiveHoldsTheModuleBackUntilARestart) {
  Publish(anchor, rel, 1, {Release(rel, "demo", 1, Manifest("demo", "1.0"))});
  std::shared_ptr<Store> s = Open();
  Run(*s, {.check = true}, 1);
  ASSERT_TRUE(s->Install(Context(), "official", "demo", 1, false, s->Overview().offers[0].capabilities_digest));
  Publish(anchor, rel, 2, {Release(rel, "demo", 2, Manifest("demo", "2.0"))});
  // Removed after the index was signed: the update is still offered, but its download fails.
  fs::remove(www() + "/" + repo::ArchivePath("demo", 2, "linux/amd64"));
  now += 24h;
  Run(*s, {.check = true, .install = true}, 1);
  EXPECT_NE(logs.str().find(R"("msg":"modules: automatic update","module":"demo")"), std::string::npos) << logs.str();
  // The archive comes back: still held back for the day.
  Publish(anchor, rel, 3, {Release(rel, "demo", 2, Manifest("demo", "2.0"))});
  // The failed pass added one hour, so this one runs 23 hours after it.
  now += 22h;
  Run(*s, {.check = true, .install = true}, 1);
  EXPECT_EQ(Current(*s, "demo"), 1u);
  // After a restart the first pass tries again.
  s->Close();
  // The old store is closed first because both use one data directory. Its first pass falls 24
  // hours after the failed one: 1 + 22 + 1.
  s = Open();
  Run(*s, {.check = true, .install = true}, 1);
  EXPECT_EQ(Current(*s, "demo"), 2u);
}

TEST_F(AutoUpdates, UpdatesOfAddedSourcesAreNeverAutomatic) {
  testing::Signer other(dir, "other");
  // The added source has one key for all roles, and its folder is named twice: for the archive and
  // for the index.
  Publish(other, other, 1, {Release(other, "x.demo", 1, Manifest("x.demo", "1.0"), "added")}, "added");
  // The official index is empty, so the single offer counted below can only come from the added
  // source.
  Publish(anchor, rel, 1, {});
  std::shared_ptr<Store> s = Open();
  ASSERT_TRUE(s->AddSource("Mes modules", url + "/added", other.text()).has_value());
  Run(*s, {.check = true}, 1);
  // The source's identifier is derived from its key, not from the name given to AddSource.
  const std::string src = "src_" + other.id();
  ASSERT_EQ(s->Overview().offers.size(), 1u) << logs.str();
  Status first = s->Install(Context(), src, "x.demo", 1, true, s->Overview().offers[0].capabilities_digest);
  ASSERT_TRUE(first) << first.error().Message();
  Publish(other, other, 2, {Release(other, "x.demo", 2, Manifest("x.demo", "2.0"), "added")}, "added");
  now += 24h;
  Run(*s, {.check = true, .install = true}, 1);
  ASSERT_EQ(s->Overview().offers.size(), 1u);
  // The update is found and shown, under the same policy that installs official ones, but it is
  // left for someone to accept.
  EXPECT_TRUE(s->Overview().offers[0].update);
  EXPECT_EQ(Current(*s, "x.demo"), 1u);
}

TEST_F(AutoUpdates, EnginesComeOnlyFromTheOfficialSource) {
  testing::Signer other_key(dir, "other");
  Publish(anchor, rel, 1,
          {Release(rel, "engine.blueprint", 1, Engine("engine.blueprint", "1.0", {1, 2})),
           Release(rel, "demo", 1, Manifest("demo", "1.0"))});
  std::shared_ptr<Store> s = Open();
  Run(*s, {.check = true}, 1);
  ASSERT_EQ(s->Overview().offers.size(), 2u) << logs.str();
  for (const Offer& o : s->Overview().offers)
    ASSERT_TRUE(s->Install(Context(), "official", o.id, 1, false, o.capabilities_digest));
  // The second argument is the format the caller needs; the engine is found when its manifest
  // lists it.
  std::optional<external::Engine> e = s->Engine("engine.blueprint", 2);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->version, "1.0");
  EXPECT_EQ(e->program, "run");
  EXPECT_EQ(e->formats, (std::vector<int64_t>{1, 2}));
  EXPECT_TRUE(e->exec_dir.ends_with("/bin"));
  EXPECT_TRUE(e->verify());
  EXPECT_FALSE(s->Engine("engine.blueprint", 3).has_value());  // a format it does not read
  EXPECT_FALSE(s->Engine("demo", 1).has_value());              // not an engine
  EXPECT_FALSE(s->Engine("engine.other", 1).has_value());      // not installed
  // The same engine recorded as installed from a file or from an added source is never used.
  for (std::string source : {"file", "src_0123456789abcdef"}) {
    // Each round starts from the state held by the first store, which does not reload the file
    // written below.
    State st = s->Snapshot();
    st.installed["engine.blueprint"].source = source;
    st.installed["engine.blueprint"].key = other_key.text();
    Write(dir.Join("data/modules/.store/state.json"), st.Encode());
    // Opened without a catalogue, as the lookup does without one.
    std::shared_ptr<Store> again = New(Opts()).value();
    again->Load({});
    // Format 1 is among those the engine lists, so the refusal is due to the recorded origin and
    // not to the format.
    EXPECT_FALSE(again->Engine("engine.blueprint", 1).has_value()) << source;
  }
}

}  // namespace
}  // namespace quillmere::modules::store
