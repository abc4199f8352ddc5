// Sources read from a loopback TLS repository (openssl s_server -WWW over a folder the test
// writes, documents signed with the openssl program): offers, the anti-rollback memory,
// revocations and installs with their refusals.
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

// The port key is left out when no port is given, so a plain host and a host with a port give
// manifest entries of different shape. The update case uses both forms of b.example.org.
ordered_json Host(std::string host, std::string port = "") {
  ordered_json h = {{"host", std::move(host)}, {"why", "le catalogue"}};
  if (!port.empty()) h["port"] = std::move(port);
  return h;
}

// Each test starts with an empty www folder behind its own server. The store sees what Release and
// Publish last wrote there, so a test moves the repository forward or back by publishing again and
// calling Check.
class ModuleRepository : public ::testing::Test {
 public:
  void SetUp() override {
    // A skip here leaves the test body out, but TearDown still runs; it then gets an empty server
    // list.
    if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl is not installed";
    ASSERT_TRUE(testing::MakeTestCertificates(dir.path()));
    fs::create_directories(www());
    auto [pid, port] = testing::StartOpenSSLServer(dir.path(), www(), "-WWW");
    // The pid is recorded before anything else can fail, so TearDown stops the server whatever the
    // test does next.
    servers.push_back(pid);
    url = "https://localhost:" + std::to_string(port);
  }
  void TearDown() override { testing::StopServers(servers); }

  std::string www() const { return dir.Join("www"); }
  std::string Modules() const { return dir.Join("data/modules"); }

  // Publishes an archive of a module version; the release envelope, signed by rel.
  struct Published {
    std::string archive;  // bytes
    std::string tree;
  };
  Published Archive(const std::string& id, const std::string& version, const ordered_json& manifest) {
    const std::string folder = dir.Join("src/" + id + "-" + version);
    // The same id and version can be archived more than once in a test, as x.a 1.0 is. A file left
    // from an earlier call would enter both the archive and the tree digest.
    fs::remove_all(folder);
    Write(folder + "/manifest.json", manifest.dump());
    // The version is written into the program too, so two versions of a module differ in their
    // program as well as in their manifest.
    Write(folder + "/bin/run", "#!/bin/sh\n# " + version + "\n");
    std::ostringstream out;
    EXPECT_TRUE(repo::Pack(folder, out).has_value());
    return {out.str(), repo::TreeDigest(folder).value()};
  }
  // Packs the module, describes the archive by size, SHA-256 and tree, and returns the signed
  // envelope for Publish to list. The archive is served at once, but no check finds the release
  // until an index names it.
  std::string Release(const testing::Signer& rel, const std::string& id, uint64_t seq, const std::string& version,
                      ordered_json manifest, std::function<void(ordered_json&)> edit = nullptr,
                      std::string archive_extra = "") {
    Published p = Archive(id, version, manifest);
    ordered_json art = {{"size", p.archive.size()}, {"sha256", repo::Sha256Hex(p.archive)}, {"tree", p.tree}};
    ordered_json doc = {{"id", id}, {"sequence", seq}, {"version", version}, {"definition", manifest},
                        {"platforms", {{"linux/amd64", art}}}};
    // The edit comes after the digests are computed and before signing. A changed document
    // therefore still carries a valid signature, and what the store refuses is its content.
    if (edit) edit(doc);
    // The extra bytes reach the served file alone. The signed size and SHA-256 still describe the
    // archive without them.
    Write(www() + "/" + repo::ArchivePath(id, seq, "linux/amd64"), p.archive + archive_extra);
    return rel.Envelope("release", doc);
  }
  // Replaces both documents the store reads from a source: the root signed by the anchor key and
  // the index signed by idx. The caller picks the two version numbers freely, which lets a test
  // publish an index older than the last one.
  void Publish(uint64_t root_version, std::vector<std::string> revoked, uint64_t index_version,
               std::vector<std::string> releases) {
    ordered_json root = {{"version", root_version}, {"release_keys", {relA.text(), relB.text()}}, {"index_keys", {idx.text()}}};
    if (!revoked.empty()) root["revoked_keys"] = revoked;
    Write(www() + "/root.json", anchor.Envelope("root", root));
    // Starting from an explicit array makes an empty release list encode as [] and not as null.
    ordered_json listed = ordered_json::array();
    // A release arrives as envelope text. Parsing it embeds it as a JSON object and not as a
    // quoted string, and ordered_json keeps its keys in the order they were written.
    for (const std::string& r : releases) listed.push_back(ordered_json::parse(r));
    ordered_json index = {{"version", index_version},
                          {"expires", FormatRFC3339(Now() + std::chrono::hours(24))},
                          {"releases", std::move(listed)}};
    Write(www() + "/index.json", idx.Envelope("index", index));
  }

  Options Opts() {
    // The test server listens on the loopback address, so the client has to be allowed private
    // addresses. The ca.pem passed below is what lets it accept the server's test certificate.
    outbound::Options co{.any_host = true, .stream = true, .allow_private = true};
    return {.data_dir = dir.Join("data"),
            .log = logging::NewWith(logging::StreamSink(logs), "json", nullptr, nullptr),
            .client = outbound::detail::NewWithHooks(co, {}, dir.Join("ca.pem")),
            .build = [this](const external::Definition& def, const std::string& bin, external::Options o) {
              auto r = std::make_shared<FakeRunner>(def, bin, std::move(o));
              // The runner is shared between the store and this list, so a test can still look at
              // its closed flag after the store has let it go.
              built.push_back(r);
              return r;
            }};
  }
  // Opens a store on the fixture's one data folder with the fixture's one catalogue. A second call
  // after Close therefore behaves like a restart: what the new store remembers comes from disk.
  std::shared_ptr<Store> Open() {
    std::shared_ptr<Store> s = New(Opts()).value();
    s->Load({});
    s->SetCatalog(catalog);
    return s;
  }
  // The offer of an id in an overview.
  static const Offer* Find(const Overview& ov, const std::string& id) {
    // The pointer leads into ov.offers, so assigning a new overview to the same variable makes it
    // dangle. The tests call Find again after each such Check.
    for (const Offer& o : ov.offers) {
      if (o.id == id) return &o;
    }
    return nullptr;
  }
  std::string Source() const { return "src_" + anchor.id(); }

  // Declared before the signers because members are built in declaration order and each signer
  // takes this folder.
  testing::TempDir dir;
  // The root lists both relA and relB as release keys. With two of them, one can be revoked while
  // releases signed by the other stay valid.
  testing::Signer anchor{dir, "anchor"}, relA{dir, "relA"}, relB{dir, "relB"}, idx{dir, "idx"};
  std::vector<pid_t> servers;
  std::string url;
  // The log is shared by all stores a test opens and is not reset, so a search in it covers the
  // whole test up to that point.
  std::ostringstream logs;
  std::vector<std::shared_ptr<FakeRunner>> built;
  std::shared_ptr<FakeCatalog> catalog = std::make_shared<FakeCatalog>();
};

TEST_F(ModuleRepository, OffersFloorsAndRevocations) {
  ordered_json a = Manifest("x.a", "1.0");
  a["capabilities"] = {{"network_hosts", {Host("a.example.org"), Host("b.example.org")}}};
  ordered_json skew = Manifest("x.skew", "2.0");
  // Six releases for two expected offers. x.a 2 gives way to x.a 3, x.skew announces 2.1 over a
  // manifest that says 2.0, official.id comes from a source that is not the official one, and
  // x.arm has an archive for linux/arm64 alone.
  Publish(1, {}, 1,
          {Release(relA, "x.a", 2, "0.9", Manifest("x.a", "0.9")), Release(relA, "x.a", 3, "1.0", a),
           Release(relA, "x.skew", 1, "2.0", skew, [](ordered_json& d) { d["version"] = "2.1"; }),
           Release(relA, "official.id", 1, "1.0", Manifest("official.id", "1.0")),
           Release(relA, "x.arm", 1, "1.0", Manifest("x.arm", "1.0"),
                   [](ordered_json& d) { d["platforms"] = {{"linux/arm64", d["platforms"]["linux/amd64"]}}; }),
           Release(relA, "x.b", 1, "1.0", Manifest("x.b", "1.0"))});
  std::shared_ptr<Store> s = Open();
  ASSERT_TRUE(s->AddSource("Mes modules", url, anchor.text()).has_value());
  // A second source nobody answers for.
  testing::Signer other(dir, "other");
  ASSERT_TRUE(s->AddSource("Éteint", "https://localhost:1", other.text()).has_value());
  EXPECT_FALSE(s->Overview().checked_at.has_value());

  // The check succeeds although one source is down. The failure is reported in that source's own
  // error field, and the offers of the other one are kept.
  Overview ov = s->Check(Context()).value();
  ASSERT_EQ(ov.sources.size(), 2u);
  EXPECT_EQ(ov.sources[0].error, "");
  EXPECT_NE(ov.sources[1].error, "");
  EXPECT_TRUE(ov.checked_at.has_value());
  std::vector<std::string> ids;
  for (const Offer& o : ov.offers) ids.push_back(o.id + "@" + std::to_string(o.sequence));
  EXPECT_EQ(ids, (std::vector<std::string>{"x.a@3", "x.b@1"})) << logs.str();
  EXPECT_NE(logs.str().find("the release and its manifest disagree"), std::string::npos);
  EXPECT_NE(logs.str().find("only a module from outside the official repository"), std::string::npos);
  EXPECT_NE(logs.str().find("this module does not exist for this machine"), std::string::npos);
  const Offer* xa = Find(ov, "x.a");
  EXPECT_EQ(xa->network.size(), 2u);
  EXPECT_FALSE(xa->official);
  // With nothing installed there is no version to compare with, and the field is then an empty
  // array in the JSON, not null or missing.
  EXPECT_EQ(xa->ToJSON()["added_capabilities"], nlohmann::json::array());

  // Installs: refusals first, each with its code.
  struct Refusal {
    std::string id;
    uint64_t seq;
    bool risk;
    std::string digest;
    std::string code;
  } refusals[] = {
      {"x.a", 3, true, std::string(64, '0'), "module_capabilities_changed"},
      {"x.a", 2, true, xa->capabilities_digest, "module_capabilities_changed"},
      {"x.a", 3, false, xa->capabilities_digest, "module_risk_not_accepted"},
      {"x.none", 1, true, xa->capabilities_digest, "not_found"},
  };
  // Each row departs in one argument from the install of x.a 3 that succeeds further down: the
  // digest, the sequence, the accepted risk, or the id. An outdated sequence gives the same code
  // as a wrong digest.
  for (const Refusal& r : refusals) {
    Status st = s->Install(Context(), Source(), r.id, r.seq, r.risk, r.digest);
    ASSERT_FALSE(st.has_value()) << r.code;
    EXPECT_EQ(ErrorCodeOf(st.error()), r.code) << st.error().Message();
  }
  catalog->taken.insert("x.b");
  Status taken = s->Install(Context(), Source(), "x.b", 1, true, Find(ov, "x.b")->capabilities_digest);
  EXPECT_EQ(ErrorCodeOf(taken.error()), "module_id_taken");
  catalog->taken.clear();
  // A check while an install runs is refused at once; the overview can still be read.
  catalog->on_swap = [&] {
    // This runs from within the install, so the refusal has to come back without waiting for the
    // install to end. Waiting would block both.
    Result<Overview> busy = s->Check(Context());
    EXPECT_EQ(ErrorCodeOf(busy.error()), "module_store_busy");
    EXPECT_EQ(s->Overview().sources.size(), 2u);
  };
  ASSERT_TRUE(s->Install(Context(), Source(), "x.a", 3, true, xa->capabilities_digest).has_value());
  // Cleared so that the later installs in this test do not run the nested check again.
  catalog->on_swap = nullptr;
  Install rec = s->Snapshot().installed["x.a"];
  EXPECT_EQ(rec.source, Source());
  EXPECT_EQ(rec.source_name, "Mes modules");
  EXPECT_EQ(rec.key, anchor.text());
  EXPECT_EQ(rec.current.sequence, 3u);
  EXPECT_TRUE(s->VerifyFiles("x.a", rec.current).has_value());

  // The next release may reach c: only that is new (b's port does not count).
  ordered_json a4 = Manifest("x.a", "1.1");
  a4["capabilities"] = {{"network_hosts", {Host("b.example.org", "8443"), Host("c.example.org")}}};
  // Release 4 is signed by relB while release 3 came from relA. The revocation at the end depends
  // on that difference.
  Publish(1, {}, 2, {Release(relB, "x.a", 4, "1.1", a4)});
  ov = s->Check(Context()).value();
  xa = Find(ov, "x.a");
  ASSERT_NE(xa, nullptr);
  EXPECT_TRUE(xa->update);
  EXPECT_EQ(xa->installed_version, "1.0");
  // The installed 1.0 declares a and b, the new 1.1 declares b and c. Dropping a is not an
  // addition, so c alone is listed.
  EXPECT_EQ(xa->added_capabilities, std::vector<std::string>{"c.example.org"});
  ASSERT_TRUE(s->Install(Context(), Source(), "x.a", 4, true, xa->capabilities_digest).has_value());
  EXPECT_EQ(s->Snapshot().installed["x.a"].current.sequence, 4u);

  // The floors survive a new store: the older release is left out.
  s->Close();
  // Emptied so that built[0] will be the runner the reopened store makes for the installed 1.1.
  built.clear();
  s = Open();
  Publish(1, {}, 3, {Release(relA, "x.a", 3, "1.0", a)});
  // Index 3 is newer than index 2 and is accepted, but its only release has sequence 3 while 4 was
  // already seen. The refusal is per release, so x.a is missing from the offers.
  ov = s->Check(Context()).value();
  EXPECT_EQ(Find(ov, "x.a"), nullptr);
  EXPECT_NE(logs.str().find("repo: older than what this server has already seen"), std::string::npos);
  // An older index is refused as a whole.
  Publish(1, {}, 2, {});
  ov = s->Check(Context()).value();
  // Index 2 follows index 3. Check still returns an overview, and the refusal shows as the
  // source's error.
  EXPECT_NE(ov.sources[0].error, "");

  // The root revokes the key that signed 4: the running module stops, the event waits, and
  // the floor falls back to what relA signed, so 3 is offered again.
  Publish(2, {relB.text()}, 4, {Release(relA, "x.a", 3, "1.0", a)});
  // Root 2 and index 4 are both above what was seen before, so neither is refused for its age and
  // the revocation takes effect within this same check.
  ov = s->Check(Context()).value();
  EXPECT_EQ(ov.sources[0].error, "");
  xa = Find(ov, "x.a");
  ASSERT_NE(xa, nullptr);
  EXPECT_EQ(xa->sequence, 3u);
  // Sequence 3 is below the installed 4, so it is offered without being called an update.
  EXPECT_FALSE(xa->update);
  ASSERT_TRUE(catalog->current.contains("x.a"));
  EXPECT_EQ(catalog->current["x.a"]->Unavailable(), kReasonRevoked);
  std::vector<Event> events = s->DrainEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].action, "module.revoked");
  EXPECT_EQ(events[0].details["version"], "1.1");
  ASSERT_FALSE(built.empty());
  // The runner is that of the revoked 1.1, and it has to be closed by the check itself, with no
  // call from the test to stop it.
  EXPECT_EQ(built[0]->def().version, "1.1");
  EXPECT_TRUE(built[0]->closed);
  // Going from sequence 4 down to 3 is accepted here because the lowered floor allows 3.
  Status downgrade = s->Install(Context(), Source(), "x.a", 3, true, xa->capabilities_digest);
  EXPECT_TRUE(downgrade.has_value()) << downgrade.error().Message();
}

// What the archive must be: the announced size, the signed SHA-256 and tree.
TEST_F(ModuleRepository, ArchivesThatAreNotTheSignedOnes) {
  std::shared_ptr<Store> s = Open();
  ASSERT_TRUE(s->AddSource("Mes modules", url, anchor.text()).has_value());
  // Its tree is a real digest of other files, so x.tree is refused for what the digest says and
  // not for a malformed value.
  Published other = Archive("x.other", "1.0", Manifest("x.other", "1.0"));
  // Each module passes the checks before its own. x.long is one byte too long, x.sha has the right
  // size but another digest, and x.tree has the right size and SHA-256 but another tree. The extra
  // byte of x.long also changes its SHA-256, so its message shows that the size is compared first.
  Publish(1, {}, 1,
          {Release(relA, "x.long", 1, "1.0", Manifest("x.long", "1.0"), nullptr, "!"),
           Release(relA, "x.sha", 1, "1.0", Manifest("x.sha", "1.0"),
                   [](ordered_json& d) { d["platforms"]["linux/amd64"]["sha256"] = std::string(64, 'e'); }),
           Release(relA, "x.tree", 1, "1.0", Manifest("x.tree", "1.0"),
                   [&](ordered_json& d) { d["platforms"]["linux/amd64"]["tree"] = other.tree; })});
  // All three are offered, since the signed documents are in order. The mismatch with the archive
  // comes out at install.
  Overview ov = s->Check(Context()).value();
  struct Case {
    std::string id, message;
  } cases[] = {
      {"x.long", "the archive does not have the announced size"},
      {"x.sha", "the archive is not the one that was signed"},
      {"x.tree", "the files are not those that were signed"},
  };
  for (const Case& c : cases) {
    const Offer* o = Find(ov, c.id);
    ASSERT_NE(o, nullptr) << c.id;
    Status st = s->Install(Context(), Source(), c.id, 1, true, o->capabilities_digest);
    ASSERT_FALSE(st.has_value()) << c.id;
    EXPECT_EQ(ErrorCodeOf(st.error()), "module_refused") << c.id;
    EXPECT_EQ(st.error().Message(), c.message);
    // A refused install must not leave a module folder behind, not even an empty one.
    EXPECT_FALSE(fs::exists(Modules() + "/" + c.id)) << c.id;
  }
  // Nothing of the downloads or the unpacking is left.
  EXPECT_TRUE(fs::is_empty(Modules() + "/.store/staging"));
  // Installed from a file, the module cannot be updated from a source.
  Publish(1, {}, 2, {Release(relA, "x.file", 1, "1.0", Manifest("x.file", "1.0"))});
  // Same id, version and manifest as the published release, so the source is what sets the
  // installed module apart from the offer.
  Published file = Archive("x.file", "1.0", Manifest("x.file", "1.0"));
  std::istringstream in(file.archive);
  Offer staged = s->StageFile(in).value();
  // Installing from a file takes two steps: staging returns a token and the capability digest, and
  // the install has to hand both back.
  ASSERT_TRUE(s->InstallFile(Context(), staged.token, staged.capabilities_digest, true).has_value());
  ov = s->Check(Context()).value();
  // The id is offered and its installed version is shown, yet it is not an update because the
  // installed copy came from a file.
  EXPECT_FALSE(Find(ov, "x.file")->update);
  EXPECT_EQ(Find(ov, "x.file")->installed_version, "1.0");
  Status other_source = s->Install(Context(), Source(), "x.file", 1, true, Find(ov, "x.file")->capabilities_digest);
  EXPECT_EQ(ErrorCodeOf(other_source.error()), "module_other_source");
}

}  // namespace
}  // namespace quillmere::modules::store
