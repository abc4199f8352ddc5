// Installing module files, updating them with a data copy and a check that goes back on
// failure, rolling back, and what a crash at each step leaves for the next start.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "base/process.h"
#include "fixture.h"
#include "testing/tempdir.h"

namespace quillmere::modules::store {
namespace {

namespace fs = std::filesystem;

// Stands for a power cut at a step: the store is dropped where it stands.
struct Crash {};

// Each test gets its own folder, so the store works on real files. Archive makes the packed bytes,
// InstallBytes stages and installs them, and Record, Data and Same look at what ended up on disk.
// The hooks made by Opts hold a pointer to the fixture, so a store must not be used after its test
// ends.
class ModuleInstall : public ::testing::Test {
 public:
  std::string Modules() const { return dir.Join("modules"); }
  std::string ModuleDir(const std::string& id) const { return Modules() + "/" + id; }

  // A module archive of id at version, packed as the repository packs them.
  std::string Archive(const std::string& id, const std::string& version, ordered_json manifest = nullptr) {
    // One folder per id and version, emptied first so that an earlier pack of the same version
    // leaves no files in this archive.
    const std::string folder = dir.Join("src-" + id + "-" + version);
    fs::remove_all(folder);
    // The default argument nullptr makes a null JSON value, which is how a call without a manifest
    // is told apart.
    if (manifest.is_null()) manifest = Manifest(id, version);
    Write(folder + "/manifest.json", manifest.dump());
    // The version goes into the program's text, so two versions of a module differ in their
    // program and not just in their manifest.
    Write(folder + "/bin/run", "#!/bin/sh\n# " + version + "\n");
    std::ostringstream out;
    EXPECT_TRUE(repo::Pack(folder, out).has_value());
    return out.str();
  }

  // The hooks read checks, crash_at and free when they are called, not when the store is built. A
  // test can therefore change them while the store is open.
  Options Opts() {
    return {.data_dir = dir.path(),
            .log = logging::NewWith(logging::StreamSink(logs), "json", nullptr, nullptr),
            .build = [this](const external::Definition& def, const std::string& bin, external::Options o) {
              auto r = std::make_shared<FakeRunner>(def, bin, std::move(o));
              // The result is looked up by version at each check. A version with no entry passes,
              // so a test names only the versions that must fail.
              r->check = [this](const std::string& version) -> Status {
                auto it = checks.find(version);
                return it == checks.end() ? Ok() : it->second;
              };
              // Runners are kept in build order: built.back() is the last version the store
              // brought up.
              built.push_back(r);
              return r;
            },
            .step = [this](std::string_view s) {
              // The exception leaves the store in the middle of its work, so no later step of that
              // operation runs and the disk keeps what was written so far.
              if (s == crash_at) throw Crash{};
            },
            .free_bytes = [this](std::string_view) { return free; }};
  }
  // Load comes before SetCatalog, so whatever Load finds on disk is handled without the catalogue.
  std::shared_ptr<Store> Open(bool with_catalog = true) {
    std::shared_ptr<Store> s = New(Opts()).value();
    s->Load({});
    if (with_catalog) s->SetCatalog(catalog);
    return s;
  }
  // Stages an archive and installs it by its token.
  Status InstallBytes(Store& s, const std::string& bytes, bool risk = true) {
    // The install passes back the digest that the offer itself carried, so the capabilities check
    // agrees here. A refusal while staging comes back as the same kind of Status as a refusal of
    // the install.
    std::istringstream in(bytes);
    Result<Offer> offer = s.StageFile(in);
    if (!offer) return Fail(offer.error());
    return s.InstallFile(Context(), offer->token, offer->capabilities_digest, risk);
  }
  // Reads the state file from disk rather than the store's memory, so it shows what a restart
  // would find.
  Install Record(const std::string& id) { return DecodeState(Read(Modules() + "/.store/state.json")).value().installed[id]; }
  std::string Data(const std::string& id) const { return ModuleDir(id) + "/data"; }
  // Whether two folders hold the same tree (diff -r, links compared as links).
  static bool Same(const std::string& a, const std::string& b) {
    // diff exits with 0 only when it finds no difference. With --no-dereference a link replaced by
    // a copy of its target counts as a difference.
    return std::system(("diff -r --no-dereference " + a + " " + b + " >/dev/null 2>&1").c_str()) == 0;
  }

  // Declared first, so it is destroyed last, after the runners and the catalogue below.
  testing::TempDir dir;
  std::ostringstream logs;
  std::vector<std::shared_ptr<FakeRunner>> built;
  std::map<std::string, Status> checks;  // version -> check result
  std::shared_ptr<FakeCatalog> catalog = std::make_shared<FakeCatalog>();
  // Name of the step at which the step hook throws Crash.
  std::string crash_at;
  // What the free_bytes hook answers. With nullopt the store gets no figure, and updates still go
  // ahead.
  std::optional<uint64_t> free;
};

TEST_F(ModuleInstall, UpdatesGoBackWhenTheCheckFails) {
  std::shared_ptr<Store> s = Open();
  // FakeCatalog::Swap calls Check only for an enabled module. Without this line the failing check
  // below would never run.
  catalog->enabled.insert("x.demo");
  ASSERT_TRUE(InstallBytes(*s, Archive("x.demo", "1.0")).has_value());
  EXPECT_EQ(catalog->cleared, std::vector<std::string>{"x.demo"});
  EXPECT_FALSE(Record("x.demo").fresh);
  // The module's data, with a link it made.
  Write(Data("x.demo") + "/state/f", "before");
  // The link's target is relative, so it still resolves when the whole data folder is copied
  // elsewhere.
  fs::create_symlink("state/f", Data("x.demo") + "/link");
  // The reference copy lies outside the module's folder, where the store does not work, and
  // copy_symlinks keeps the link a link.
  fs::copy(Data("x.demo"), dir.Join("before"), fs::copy_options::recursive | fs::copy_options::copy_symlinks);

  // Only 2.0 fails. Version 1.0 has no entry, so its own check passes when the store goes back to
  // it.
  checks["2.0"] = Fail(quillmere::Error::New("le serveur ne répond pas"));
  const std::string v1 = Record("x.demo").current.dir;
  Status failed = InstallBytes(*s, Archive("x.demo", "2.0"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(ErrorCodeOf(failed.error()), "module_update_rolled_back");
  EXPECT_EQ(failed.error().Message(), "update failed its check: le serveur ne répond pas");
  // The error carries a typed RolledBack besides its code, so a caller can read which version
  // failed without parsing the message.
  const RolledBack* rb = As<RolledBack>(failed.error());
  ASSERT_NE(rb, nullptr);
  EXPECT_EQ(rb->version, "2.0");
  Install rec = Record("x.demo");
  EXPECT_EQ(rec.current.dir, v1);
  // A failed update must leave no previous version to roll back to, and no pending mark that the
  // next start would try to undo.
  EXPECT_FALSE(rec.previous.has_value());
  EXPECT_FALSE(rec.pending.has_value());
  EXPECT_TRUE(Same(Data("x.demo"), dir.Join("before")));
  EXPECT_TRUE(fs::is_symlink(Data("x.demo") + "/link"));
  std::vector<std::string> versions;
  // The names are rebuilt as "versions/<folder>", the form that current.dir has. The list must
  // equal v1 alone, which shows that the folder of 2.0 was removed.
  for (const auto& e : fs::directory_iterator(ModuleDir("x.demo") + "/versions")) versions.push_back("versions/" + e.path().filename().string());
  EXPECT_EQ(versions, std::vector<std::string>{v1});
  EXPECT_EQ(catalog->current["x.demo"]->Manifest().id, "x.demo");
  EXPECT_EQ(built.back()->def().version, "1.0");  // the old version runs again

  // Waiting for a setting is no failure.
  checks["2.0"] = Fail(NeedsSetup("Réglage requis"));
  // The module is still enabled, so the check does run and returns an error. A NeedsSetup error
  // lets the update stand, unlike the plain error above.
  ASSERT_TRUE(InstallBytes(*s, Archive("x.demo", "2.0")).has_value());
  rec = Record("x.demo");
  EXPECT_EQ(rec.current.text, "2.0");
  EXPECT_EQ(rec.previous->dir, v1);
  // data.previous holds the data as they were just before the update to 2.0, which is what a
  // rollback will need.
  EXPECT_TRUE(Same(ModuleDir("x.demo") + "/data.previous", dir.Join("before")));
  EXPECT_FALSE(fs::exists(ModuleDir("x.demo") + "/data.update"));

  // A disabled module updates without a check; one previous version is kept.
  catalog->enabled.clear();
  // This check would fail if it ran, so the success below shows that a disabled module is swapped
  // without one.
  checks["3.0"] = Fail(quillmere::Error::New("cassé"));
  // New content before the update to 3.0 tells the two copies apart: data.previous must now say
  // "in 2.0", not "before".
  Write(Data("x.demo") + "/state/f", "in 2.0");
  ASSERT_TRUE(InstallBytes(*s, Archive("x.demo", "3.0")).has_value());
  rec = Record("x.demo");
  EXPECT_EQ(rec.current.text, "3.0");
  EXPECT_EQ(rec.previous->text, "2.0");
  // After 1.0, 2.0 and 3.0 in turn, 2.0 is the previous version and the folder of 1.0 is deleted.
  EXPECT_FALSE(fs::exists(ModuleDir("x.demo") + "/" + v1));
  EXPECT_EQ(Read(ModuleDir("x.demo") + "/data.previous/state/f"), "in 2.0");

  // Rollback once, with the data from before the update; then nothing to go back to.
  Write(Data("x.demo") + "/state/f", "in 3.0");
  // Kept now because rec is read again after the rollback, when 3.0 is no longer recorded.
  const std::string v3 = rec.current.dir;
  // The rollback moves 2.0 from previous to current, deletes the folder of 3.0 and puts the copied
  // data back. What 3.0 wrote ("in 3.0") is lost.
  ASSERT_TRUE(s->Rollback(Context(), "x.demo").has_value());
  rec = Record("x.demo");
  EXPECT_EQ(rec.current.text, "2.0");
  EXPECT_FALSE(rec.previous.has_value());
  EXPECT_FALSE(fs::exists(ModuleDir("x.demo") + "/" + v3));
  EXPECT_EQ(Read(Data("x.demo") + "/state/f"), "in 2.0");
  EXPECT_TRUE(fs::is_symlink(Data("x.demo") + "/link"));
  EXPECT_EQ(s->Snapshot().auto_failed["x.demo"], 0u);
  // The first rollback used up the only previous version, so a second one is refused rather than
  // going forward to 3.0 again.
  Status again = s->Rollback(Context(), "x.demo");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(ErrorCodeOf(again.error()), "module_no_previous");
  Status none = s->Rollback(Context(), "x.none");
  EXPECT_EQ(none.error().Message(), "this module is not installed");
}

TEST_F(ModuleInstall, DataTooLargeToCopyKeepsTheCurrentVersion) {
  std::shared_ptr<Store> s = Open();
  ASSERT_TRUE(InstallBytes(*s, Archive("x.demo", "1.0")).has_value());
  // Five bytes of data. The free space set below, kDataMargin + 4, is one byte short of the data
  // plus the margin.
  Write(Data("x.demo") + "/small", "12345");
  // Free space below the data and the margin.
  free = kDataMargin + 4;
  size_t before = built.size();
  Status refused = InstallBytes(*s, Archive("x.demo", "2.0"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(ErrorCodeOf(refused.error()), "module_data_too_large");
  EXPECT_EQ(Record("x.demo").current.text, "1.0");
  // Just one runner was built during the refused update, and it is 1.0: the old version was
  // started again and 2.0 was never built.
  EXPECT_EQ(built.size(), before + 1);
  EXPECT_EQ(built.back()->def().version, "1.0");
  EXPECT_FALSE(fs::exists(ModuleDir("x.demo") + "/data.update"));
  // One entry under versions: the refused version's files were removed.
  EXPECT_EQ(std::distance(fs::directory_iterator(ModuleDir("x.demo") + "/versions"), fs::directory_iterator()), 1);
  // Above 8 GiB (a sparse file), whatever the free space.
  free = std::nullopt;
  {
    // The inner block closes the new empty file before it is resized.
    std::ofstream big(Data("x.demo") + "/big", std::ios::binary);
  }
  // The file "small" already counts for 5 bytes, so this size brings the total to kMaxDataCopy +
  // 1, one byte over the limit. The next line confirms that DataSize counts a sparse file at its
  // full length.
  fs::resize_file(Data("x.demo") + "/big", kMaxDataCopy - 5 + 1);
  EXPECT_EQ(DataSize(Data("x.demo")), kMaxDataCopy + 1);
  refused = InstallBytes(*s, Archive("x.demo", "2.0"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(ErrorCodeOf(refused.error()), "module_data_too_large");
  EXPECT_EQ(refused.error().Message(), "this module's data are too large to keep a copy of");
}

// A file of the module's data that the server cannot read refuses the update: a copy
// without it would lose it when the update goes back or is rolled back.
TEST_F(ModuleInstall, AFileTheServerCannotReadRefusesTheUpdate) {
  // Root can open a file whatever its mode, so the refusal could not be seen. The child process
  // runs as uid 65534, does not enter this branch, and so does not start another child.
  if (getuid() == 0) {
    // Every file reads for root: the same test runs again as nobody.
    char self[4096] = {};
    // readlink adds no terminating zero. The zeroed buffer and the size less one guarantee that
    // self ends with one.
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    Command c;
    c.path = "/usr/bin/setpriv";
    c.args = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", self,
              "--gtest_filter=ModuleInstall.AFileTheServerCannotReadRefusesTheUpdate"};
    // The child gets just these two variables, not the environment of root.
    c.env = std::vector<std::string>{"TMPDIR=/tmp", "PATH=/usr/bin:/bin"};
    Result<Collected> r = Collect(Context(), c, 1 << 20, true);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_TRUE(r->status.Success()) << r->out;
    // A successful exit is not enough: a filter that matches no test also succeeds. The output
    // must say that one test passed.
    EXPECT_NE(r->out.find("[  PASSED  ] 1 test"), std::string::npos) << r->out;
    return;
  }
  std::shared_ptr<Store> s = Open();
  ASSERT_TRUE(InstallBytes(*s, Archive("x.demo", "1.0")).has_value());
  Write(Data("x.demo") + "/ok", "kept");
  Write(Data("x.demo") + "/secret", "the module's own");
  // With no permission bits even the owner cannot open the file, though its folder can still be
  // listed and the file's existence checked.
  fs::permissions(Data("x.demo") + "/secret", fs::perms::none);
  Status refused = InstallBytes(*s, Archive("x.demo", "2.0"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "copying the module's data: open " + Data("x.demo") + "/secret: permission denied");
  EXPECT_EQ(Record("x.demo").current.text, "1.0");
  // The refusal comes once the update has begun, so the old version must be running again
  // afterwards.
  EXPECT_EQ(built.back()->def().version, "1.0");
  EXPECT_FALSE(fs::exists(ModuleDir("x.demo") + "/data.update"));
  // The copy had started when it met the unreadable file, and neither the finished name nor the
  // temporary one may remain.
  EXPECT_FALSE(fs::exists(ModuleDir("x.demo") + "/data.update.tmp"));
  EXPECT_TRUE(fs::exists(Data("x.demo") + "/secret"));
  EXPECT_EQ(std::distance(fs::directory_iterator(ModuleDir("x.demo") + "/versions"), fs::directory_iterator()), 1);
}

TEST_F(ModuleInstall, StagedFiles) {
  std::shared_ptr<Store> s = Open();
  const std::string bytes = Archive("x.demo", "1.0");
  std::vector<Offer> offers;
  // Five uploads of the same bytes give five separate offers. Four of them can wait at once.
  for (int i = 0; i < 5; i++) {
    std::istringstream in(bytes);
    offers.push_back(s->StageFile(in).value());
  }
  EXPECT_EQ(offers[0].source_name, "Fichier sans signature");
  EXPECT_EQ(offers[0].size, static_cast<int64_t>(bytes.size()));
  // The fifth file dropped the first.
  Status gone = s->InstallFile(Context(), offers[0].token, offers[0].capabilities_digest, true);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Message(), "this file is no longer waiting to be installed");
  // offers[1] is used for each refusal from here on. That it still installs in the end shows that
  // a refusal does not use up the token.
  Status risk = s->InstallFile(Context(), offers[1].token, offers[1].capabilities_digest, false);
  EXPECT_EQ(ErrorCodeOf(risk.error()), "module_risk_not_accepted");
  Status digest = s->InstallFile(Context(), offers[1].token, std::string(64, '0'), true);
  EXPECT_EQ(ErrorCodeOf(digest.error()), "module_capabilities_changed");
  // A refusal of the install keeps the token.
  catalog->taken.insert("x.demo");
  std::string id;
  // The id is filled in even when the install is refused, so the caller can name the module in
  // question.
  Status taken = s->InstallFile(Context(), offers[1].token, offers[1].capabilities_digest, true, &id);
  EXPECT_EQ(ErrorCodeOf(taken.error()), "module_id_taken");
  EXPECT_EQ(id, "x.demo");
  catalog->taken.clear();
  ASSERT_TRUE(s->InstallFile(Context(), offers[1].token, offers[1].capabilities_digest, true).has_value());
  // A successful install uses up the token, so the same one is then unknown.
  Status twice = s->InstallFile(Context(), offers[1].token, offers[1].capabilities_digest, true);
  EXPECT_EQ(ErrorCodeOf(twice.error()), "not_found");
  // Another staged file of the installed module shows what it is.
  std::istringstream in(Archive("x.demo", "2.0"));
  Offer update = s->StageFile(in).value();
  EXPECT_EQ(update.installed_version, "1.0");
  // Both manifests ask for no capabilities, so the update adds none.
  EXPECT_TRUE(update.added_capabilities.empty());
  // An empty upload.
  std::istringstream empty("");
  EXPECT_EQ(s->StageFile(empty).error().Message(), "empty file");
  // Unsigned files come only from outside the official repository.
  std::istringstream official(Archive("demo", "1.0"));
  // The id "demo" lacks the "x." prefix of the unsigned modules accepted above, and its unsigned
  // archive is refused at staging.
  Result<Offer> refused = s->StageFile(official);
  EXPECT_EQ(ErrorCodeOf(refused.error()), "module_refused");
  // A program that is a link.
  const std::string folder = dir.Join("linked");
  Write(folder + "/manifest.json", Manifest("x.link", "1.0").dump());
  Write(folder + "/target", "#!/bin/sh\n");
  fs::create_directories(folder + "/bin");
  fs::create_symlink("../target", folder + "/bin/run");
  // Made with tar rather than repo::Pack, so that the link reaches StageFile as it is. The target
  // file is not among the packed names.
  ASSERT_EQ(std::system(("tar -czf " + dir.Join("linked.tar.gz") + " -C " + folder + " manifest.json bin").c_str()), 0);
  std::ifstream linked(dir.Join("linked.tar.gz"), std::ios::binary);
  Result<Offer> link = s->StageFile(linked);
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(ErrorCodeOf(link.error()), "module_refused");
  // Nothing is left in the staging folder but the staged modules.
  for (const auto& e : fs::directory_iterator(Modules() + "/.store/staging"))
    EXPECT_TRUE(e.path().filename().string().starts_with("module-")) << e.path();
}

TEST_F(ModuleInstall, ABundleOfTheOfficialKeyInstallsWithoutTheOfficialAddress) {
  // The anchor signs only the root document. The release key, which root.json lists, signs the
  // releases.
  testing::Signer anchor(dir, "anchor"), rel(dir, "release");
  const std::string archive = Archive("demo", "1.0");
  const std::string unpacked = dir.Join("unpacked");
  fs::create_directories(unpacked);
  {
    std::istringstream in(archive);
    ASSERT_TRUE(repo::Unpack(in, unpacked).has_value());
  }
  // The signed tree digest is taken from the unpacked archive, that is, from the files as an
  // install lays them out.
  const std::string tree = repo::TreeDigest(unpacked).value();
  const std::string root = anchor.Envelope("root", {{"version", 2}, {"release_keys", {rel.text()}}, {"index_keys", {rel.text()}}});
  // Each call overwrites the same bundle folder. After the call for sequence 4, that folder holds
  // the older release, while demo.qmm keeps sequence 5.
  auto bundle = [&](uint64_t seq, const std::string& file) {
    const std::string release = rel.Envelope(
        "release", {{"id", "demo"}, {"sequence", seq}, {"version", "1.0"}, {"definition", Manifest("demo", "1.0")},
                    {"platforms", {{"linux/amd64", {{"size", archive.size()}, {"sha256", repo::Sha256Hex(archive)}, {"tree", tree}}}}}});
    const std::string b = dir.Join("bundle");
    Write(b + "/root.json", root);
    Write(b + "/release.json", release);
    Write(b + "/module.tar.gz", archive);
    EXPECT_EQ(std::system(("tar -cf " + dir.Join(file) + " -C " + b + " root.json release.json module.tar.gz").c_str()), 0);
    return release;
  };
  const std::string release = bundle(5, "demo.qmm");
  bundle(4, "older.qmm");
  const std::string b = dir.Join("bundle");
  Options o = Opts();
  // The anchor's public key is the only addition to the options. It is enough to recognise the
  // bundle as official.
  o.official_key = anchor.key();
  std::shared_ptr<Store> s = New(o).value();
  s->Load({});
  s->SetCatalog(catalog);
  std::ifstream in(dir.Join("demo.qmm"), std::ios::binary);
  Offer offer = s->StageFile(in).value();
  EXPECT_TRUE(offer.official);
  EXPECT_EQ(offer.source, "official");
  EXPECT_EQ(offer.sequence, 5u);
  // The risk is not accepted here, yet the install goes through, because the module is signed by
  // the official source. An unsigned file was refused in the same case.
  ASSERT_TRUE(s->InstallFile(Context(), offer.token, offer.capabilities_digest, false).has_value());
  Install rec = Record("demo");
  EXPECT_EQ(rec.source, "official");
  EXPECT_EQ(rec.current.sequence, 5u);
  // The release envelope is stored exactly as signed, so that it can be verified again later.
  EXPECT_EQ(rec.current.release, release);
  State st = s->Snapshot();
  // The root version (2) and the module's sequence (5) are saved with the state. The sequence is
  // what an older release is measured against below.
  EXPECT_EQ(st.root_versions["official"], 2u);
  EXPECT_EQ(st.sequences["official/demo"], 5u);
  // Its documents verify before each start.
  EXPECT_TRUE(s->VerifyFiles("demo", rec.current).has_value());
  // An older release of it, signed all the same.
  std::ifstream older_in(dir.Join("older.qmm"), std::ios::binary);
  Offer older = s->StageFile(older_in).value();
  // Staging accepts sequence 4, since its signature is good. The install refuses it because 5 was
  // already installed.
  Status downgrade = s->InstallFile(Context(), older.token, older.capabilities_digest, false);
  ASSERT_FALSE(downgrade.has_value());
  EXPECT_EQ(ErrorCodeOf(downgrade.error()), "module_downgrade");
  EXPECT_EQ(downgrade.error().Message(), "this is older than a version already installed");
  // The same bundle with another archive is refused.
  Write(b + "/module.tar.gz", Archive("demo", "1.0", [] {
          ordered_json m = Manifest("demo", "1.0");
          m["name"] = "Autre";
          return m;
        }()));
  // Only the name in the manifest differs, but that changes the archive's bytes. The signed
  // release still describes the first archive, so staging refuses the bundle.
  ASSERT_EQ(std::system(("tar -cf " + dir.Join("other.qmm") + " -C " + b + " root.json release.json module.tar.gz").c_str()), 0);
  std::ifstream other(dir.Join("other.qmm"), std::ios::binary);
  EXPECT_EQ(s->StageFile(other).error().Message(), "the archive is not the one that was signed");
}

// Each point where a crash can stop an install, an update or a rollback, then a new start.
TEST_F(ModuleInstall, ACrashAtEachStepIsFinishedOrUndoneAtTheNextStart) {
  // The saved state decides which way recovery goes. An update stopped at "pending saved" is
  // undone and reported, while one stopped at "switched" keeps 2.0 with no event. A rollback whose
  // mark was saved is carried through to 1.0. A crash before the pending mark leaves 1.0 in place
  // with nothing to report.
  struct Case {
    std::string step;
    bool update;        // the crash hits an update of 1.0 to 2.0 (else the first install)
    bool rollback;      // the crash hits a rollback of 2.0 to 1.0
    std::string runs;   // the version that runs after the restart ("" : not installed)
    std::string data;   // what data/f holds then
    std::string event;  // the recovery's event, if any
  } cases[] = {
      {"placed", false, false, "", "", ""},
      {"installed saved", false, false, "1.0", "", ""},
      {"copying", true, false, "1.0", "1.0 data", ""},
      {"data copied", true, false, "1.0", "1.0 data", ""},
      {"pending saved", true, false, "1.0", "1.0 data", "update"},
      {"switched", true, false, "2.0", "1.0 data", ""},
      {"data restored", true, false, "1.0", "1.0 data", "update"},
      {"rolling back saved", false, true, "1.0", "1.0 data", "rollback"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    // Each row starts from no modules at all, since the rows share one fixture and one folder.
    fs::remove_all(Modules());
    crash_at.clear();
    checks.clear();
    std::shared_ptr<Store> s = Open();
    if (c.update || c.rollback) {
      ASSERT_TRUE(InstallBytes(*s, Archive("x.demo", "1.0")).has_value());
      Write(Data("x.demo") + "/f", "1.0 data");
    }
    if (c.rollback) {
      ASSERT_TRUE(InstallBytes(*s, Archive("x.demo", "2.0")).has_value());
      Write(Data("x.demo") + "/f", "2.0 data");
    }
    // This step is reached only when an update goes back, so the module must be enabled and 2.0
    // must fail its check.
    if (c.step == "data restored") {
      catalog->enabled.insert("x.demo");
      checks["2.0"] = Fail(quillmere::Error::New("cassé"));
    }
    // Set only now, because the installs that prepare the row pass through the same steps and
    // would stop there.
    crash_at = c.step;
    if (c.rollback) {
      EXPECT_THROW((void)s->Rollback(Context(), "x.demo"), Crash);
    } else {
      const std::string version = c.update ? "2.0" : "1.0";
      EXPECT_THROW((void)InstallBytes(*s, Archive("x.demo", version)), Crash);
      // Changes the data as a started 2.0 might have done. Recovery must then bring back "1.0
      // data" from the copy, not just leave the folder alone.
      if (c.step == "pending saved") Write(Data("x.demo") + "/f", "changed by 2.0");
    }
    catalog->enabled.clear();
    // Cleared before the restart, or recovery could crash again at the same step.
    crash_at.clear();
    s.reset();
    // Leaves only the runners of the restart to count, so a size of 1 below means that just one
    // version was built.
    built.clear();
    // The new store gets no catalogue, so Load alone must finish or undo the work.
    std::shared_ptr<Store> again = New(Opts()).value();
    std::vector<std::shared_ptr<modules::Module>> loaded = again->Load({});
    if (c.runs.empty()) {
      EXPECT_TRUE(loaded.empty());
      // The crash came after the files were placed but before the state named them. The module
      // counts as not installed, and its one version folder is still there after Load.
      EXPECT_EQ(std::distance(fs::directory_iterator(ModuleDir("x.demo") + "/versions"), fs::directory_iterator()), 1);
      continue;
    }
    ASSERT_EQ(loaded.size(), 1u);
    ASSERT_EQ(built.size(), 1u);
    EXPECT_EQ(built[0]->def().version, c.runs);
    State st = again->Snapshot();
    EXPECT_FALSE(st.installed["x.demo"].pending.has_value());
    EXPECT_FALSE(st.installed["x.demo"].rolling_back);
    // The first install writes no data, so its row has no file to read.
    if (!c.data.empty()) {
      EXPECT_EQ(Read(Data("x.demo") + "/f"), c.data);
    }
    EXPECT_FALSE(fs::exists(ModuleDir("x.demo") + "/data.update"));
    EXPECT_FALSE(fs::exists(ModuleDir("x.demo") + "/data.update.tmp"));
    // Recovery removes the whole staging folder, so files staged before the crash do not survive a
    // restart.
    EXPECT_FALSE(fs::exists(Modules() + "/.store/staging"));
    std::vector<Event> events = again->DrainEvents();
    if (c.event.empty()) {
      EXPECT_TRUE(events.empty());
    } else {
      ASSERT_EQ(events.size(), 1u);
      // The event says which operation was interrupted, "update" or "rollback", and there is just
      // one per recovery.
      EXPECT_EQ(events[0].details["interrupted"], c.event);
    }
  }
}

}  // namespace
}  // namespace quillmere::modules::store
