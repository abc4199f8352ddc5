// The module store on temporary folders: its state file, the load that finishes or undoes
// what a crash interrupted, the file check before each start, sources, events and the
// capability digest.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "modules/store/store.h"
#include "fixture.h"
#include "testing/signer.h"
#include "testing/tempdir.h"

namespace quillmere::modules::store {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Most tests prepare the disk by hand: AddVersion writes a version folder, SaveState writes the
// state file, then Open and Load show what the store makes of them. The data folder is the
// temporary folder itself, so modules lie directly below it.
class ModuleStore : public ::testing::Test {
 public:
  std::string Modules() const { return dir.Join("modules"); }
  std::string ModuleDir(const std::string& id) const { return Modules() + "/" + id; }

  // Writes a version folder of id and returns its record.
  Version AddVersion(const std::string& id, const std::string& name, const std::string& text = "1.0",
                     uint64_t seq = 0) {
    // The folder name joins sequence and name: with the default sequence 0 and the name a it is
    // versions/0-a, the path the tests look for later.
    Version v{.dir = "versions/" + std::to_string(seq) + "-" + name, .text = text, .sequence = seq};
    std::string folder = ModuleDir(id) + "/" + v.dir;
    Write(folder + "/manifest.json", Manifest(id, text).dump());
    // The name goes into the program, so two versions with the same version text still have
    // different trees.
    Write(folder + "/bin/run", "#!/bin/sh\nexit 0\n" + name);
    // Taken once both files are written. A test that changes a file afterwards gets a folder that
    // no longer matches its record.
    v.tree = repo::TreeDigest(folder).value();
    return v;
  }
  // The record of a module installed without a signature: it has no key, and the versions put in
  // it here carry neither a release nor a root document.
  Install FileInstall(const std::string& id, Version v) {
    return {.id = id, .source = "file", .source_name = std::string(kSourceFileName), .current = std::move(v)};
  }
  // Writes past the store, straight to disk. It has to come before Open, because New is what reads
  // the file.
  void SaveState(const State& st) { Write(Modules() + "/.store/state.json", st.Encode()); }

  Options Opts() {
    return {.data_dir = dir.path(),
            .log = logging::NewWith(logging::StreamSink(logs), "json", nullptr, nullptr),
            .purged = [this](const Context&, const std::string& id) -> Status {
              purged.push_back(id);
              return Ok();
            },
            .build = [this](const external::Definition& def, const std::string& bin, external::Options o) {
              auto r = std::make_shared<FakeRunner>(def, bin, std::move(o));
              built.push_back(r);
              return r;
            },
            .trace = [this](std::string_view step, const std::string& path) {
              // Gathers each step with its path in the order it happens, for example "rename"
              // followed by the state file's path, so a test can compare the exact sequence.
              steps.push_back(std::string(step) + " " + path);
            }};
  }
  // Stops before Load, unlike a full start. A test can change the disk or set a catalogue in
  // between, and several never load at all.
  std::shared_ptr<Store> Open() { return New(Opts()).value(); }

  // The log lines of a message, as JSON.
  std::vector<nlohmann::json> Lines(std::string_view msg) const {
    std::vector<nlohmann::json> out;
    std::istringstream in(logs.str());
    for (std::string line; std::getline(in, line);) {
      // Parsing without exceptions turns a line that is not JSON into a discarded value. is_object
      // is false for it, so such a line is skipped.
      nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("msg", "") == msg) out.push_back(j);
    }
    return out;
  }

  testing::TempDir dir;
  // The callbacks in Opts keep a pointer to the fixture and write into these members. The stores
  // are local to the test bodies and end before the fixture does.
  std::ostringstream logs;
  std::vector<std::shared_ptr<FakeRunner>> built;
  std::vector<std::string> purged;
  std::vector<std::string> steps;
};

TEST_F(ModuleStore, NoModulesFolderIsAnEmptyStoreAndCreatesNothing) {
  std::shared_ptr<Store> st = Open();
  EXPECT_TRUE(st->Load({}).empty());
  EXPECT_TRUE(st->DrainEvents().empty());
  // Loading and draining are reads here. A server without modules should not find a new folder
  // after starting.
  EXPECT_FALSE(fs::exists(Modules()));
  st->Close();
}

TEST_F(ModuleStore, BrokenStateFileFailsNew) {
  // Four ways to be broken: cut-off JSON, an array where an object belongs, a number as a source
  // id, and a root that is not base64. Each has to fail New, since going on with an empty state
  // would lose track of what is installed.
  for (std::string text : {"{", R"({"installed": []})", R"({"sources": [{"id": 4}]})",
                           R"({"roots": {"official": "not base64!"}})"}) {
    Write(Modules() + "/.store/state.json", text);
    Result<std::shared_ptr<Store>> st = New(Opts());
    ASSERT_FALSE(st.has_value()) << text;
    EXPECT_TRUE(st.error().Message().starts_with("modules state: ")) << st.error().Message();
  }
  // Keys the state does not declare are ignored.
  Write(Modules() + "/.store/state.json", R"({"future": 1, "installed": {}})");
  EXPECT_TRUE(New(Opts()).has_value());
}

TEST_F(ModuleStore, StateFileFormat) {
  State st;
  // The control byte in the release shows why documents are stored as base64: they are bytes, not
  // text.
  Version v{.dir = "versions/3-0011223344556677", .text = "1.2", .sequence = 3, .tree = std::string(64, 'a'),
            .release = "rel\x01", .root = "root"};
  st.installed["x.b"] = {.id = "x.b", .source = "src_1", .source_name = "Mes modules", .key = "ed25519:k",
                         .current = v, .previous = v, .rolling_back = true};
  // Added after x.b on purpose of order: the encoded file has to list x.a first whatever the order
  // of insertion.
  st.installed["x.a"] = FileInstall("x.a", {.dir = "versions/0-aa", .text = "0.1"});
  st.installed["x.a"].fresh = true;
  st.roots["src_1"] = "doc";
  st.sequences["src_1/x.b"] = 3;
  st.revoked["src_1"] = {"abcd"};
  st.events.push_back({"module.recovered", {{"module", "x.b"}, {"official", false}}});
  std::string text = st.Encode();
  ordered_json j = ordered_json::parse(text);
  std::vector<std::string> keys;
  // ordered_json keeps the keys as they stand in the text, so this compares their written order
  // and not only their presence.
  for (const auto& [k, _] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"sources", "installed", "roots", "root_versions", "indexes", "sequences",
                                            "index_keys", "sequence_keys", "revoked", "events"}));
  // A source list that was never set is written as null, which keeps it apart from a list that is
  // empty.
  EXPECT_TRUE(j["sources"].is_null());
  EXPECT_EQ(j["installed"].begin().key(), "x.a");
  // The bytes of "rel" encode to cmVs and the single byte 1 to AQ==.
  EXPECT_EQ(j["installed"]["x.b"]["current"]["release"], "cmVsAQ==");
  EXPECT_EQ(j["installed"]["x.b"]["rolling_back"], true);
  // Empty fields are left out of a record: a file install has no key, and its version has no
  // release.
  EXPECT_FALSE(j["installed"]["x.a"].contains("key"));
  EXPECT_FALSE(j["installed"]["x.a"]["current"].contains("release"));
  EXPECT_EQ(j["roots"]["src_1"], "ZG9j");
  EXPECT_NE(text.find("\n  \"installed\": {\n    \"x.a\": {\n      \"id\": \"x.a\""), std::string::npos) << text;
  // What is written reads back the same.
  State back = DecodeState(text).value();
  // Comparing the second encoding with the first covers every written field at once, without a
  // comparison operator on State. It works because the encoding depends on the content alone.
  EXPECT_EQ(back.Encode(), text);
}

// Every save syncs the store's folder after the rename, so that a power cut cannot bring the
// old state back.
TEST_F(ModuleStore, EverySaveSyncsTheFolderAfterItsRename) {
  std::shared_ptr<Store> st = Open();
  testing::Signer key(dir, "k");
  ASSERT_TRUE(st->AddSource("Mes modules", "https://modules.example.org/", key.text()).has_value());
  ASSERT_TRUE(st->RemoveSource("src_" + key.id()).has_value());
  const std::string state = Modules() + "/.store/state.json", folder = Modules() + "/.store";
  // Two changes give two full pairs. A sync placed before its rename, or one sync shared by both
  // changes, would give another list. The full paths also show that the folder is synced, not the
  // file.
  EXPECT_EQ(steps, (std::vector<std::string>{"rename " + state, "sync " + folder, "rename " + state, "sync " + folder}));
  struct stat s {};
  ASSERT_EQ(stat(folder.c_str(), &s), 0);
  // The mask removes the file type bits from st_mode. The folder is open to its owner alone, and
  // so is the state file below.
  EXPECT_EQ(s.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(state.c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0600u);
  // No temporary file is left.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"state.json"});
}

// One fixture per point a crash can stop an install, an update or a rollback.
TEST_F(ModuleStore, LoadFinishesOrUndoesInterruptedOperations) {
  // The outcome depends on two things: what the record says (pending, rolling_back or neither) and
  // which data folders exist. Each case builds one such pair and lists the version, folders and
  // data that must be there after Load.
  struct Case {
    std::string name;
    // The fixture is passed in, so these functions can use its helpers without capturing it.
    std::function<Install(ModuleStore&)> set;  // writes the folders, returns the record
    std::string current;                     // the version text that runs after
    std::vector<std::string> present, absent;  // paths below the module's folder
    std::map<std::string, std::string> data;   // file -> content below the module's folder
    std::string interrupted;                   // the event, when one is made
  };
  // Three folders matter: data is the live one, data.update the copy taken before a new version
  // runs, and data.previous the copy kept for going back.
  auto data = [](ModuleStore& t, const std::string& folder, const std::string& content) {
    Write(t.ModuleDir("x.demo") + "/" + folder + "/f", content);
  };
  // 1.0 runs while 2.0 is being installed.
  auto updating = [](ModuleStore& t) {
    Install r = t.FileInstall("x.demo", t.AddVersion("x.demo", "a"));
    // A pending version means the switch was not saved. The current version is still the old one,
    // and Load has to return to it.
    r.pending = t.AddVersion("x.demo", "b", "2.0");
    return r;
  };
  // 2.0 runs and goes back to 1.0.
  auto rolling_back = [](ModuleStore& t) {
    Install r = t.FileInstall("x.demo", t.AddVersion("x.demo", "b", "2.0"));
    r.previous = t.AddVersion("x.demo", "a");
    // previous names the version to return to. The flag says the decision was already saved, so
    // Load completes the rollback and does not cancel it.
    r.rolling_back = true;
    return r;
  };
  std::vector<Case> cases = {
      {"first install saved",
       [](ModuleStore& t) { return t.FileInstall("x.demo", t.AddVersion("x.demo", "a")); },
       "1.0", {"versions/0-a"}, {}, {}, ""},
      {"copy started",
       [&](ModuleStore& t) {
         Install r = t.FileInstall("x.demo", t.AddVersion("x.demo", "a"));
         // A version folder that no record names. Load leaves it in place and removes the
         // half-made data copy alone.
         t.AddVersion("x.demo", "unnamed", "2.0");
         data(t, "data", "old");
         data(t, "data.update.tmp", "half");
         return r;
       },
       "1.0", {"versions/0-unnamed"}, {"data.update.tmp"}, {{"data/f", "old"}}, ""},
      {"copy renamed, pending not saved",
       [&](ModuleStore& t) {
         // The copy is complete but no pending version is recorded. Load moves data.update over
         // data.previous, so "older" is replaced by "copy" while the live data stays as it was.
         Install r = t.FileInstall("x.demo", t.AddVersion("x.demo", "a"));
         data(t, "data", "old");
         data(t, "data.update", "copy");
         data(t, "data.previous", "older");
         return r;
       },
       "1.0", {}, {"data.update"}, {{"data/f", "old"}, {"data.previous/f", "copy"}}, ""},
      {"pending saved, switch not saved",
       [&](ModuleStore& t) {
         // The new version may already have changed the live data. With pending set, data.update
         // is the state before that and goes back over data: "changed by 2.0" becomes "before".
         // The folder of 2.0 is removed.
         Install r = updating(t);
         data(t, "data", "changed by 2.0");
         data(t, "data.update", "before");
         return r;
       },
       "1.0", {"versions/0-a"}, {"versions/0-b", "data.update"}, {{"data/f", "before"}}, "update"},
      {"switch saved",
       [&](ModuleStore& t) {
         // No version is pending and 2.0 is current, so the update counts as done. Here
         // data.update becomes data.previous and the live data stays, the opposite direction from
         // the case before.
         Install r = t.FileInstall("x.demo", t.AddVersion("x.demo", "b", "2.0"));
         r.previous = t.AddVersion("x.demo", "a");
         t.AddVersion("x.demo", "older", "0.9");
         data(t, "data", "new");
         data(t, "data.update", "before");
         return r;
       },
       "2.0", {"versions/0-a", "versions/0-older"}, {"data.update"}, {{"data/f", "new"}, {"data.previous/f", "before"}},
       ""},
      {"backed out, pending not cleared",
       [&](ModuleStore& t) {
         // The data was already restored, which shows in data.update being gone. What is left is
         // to drop 2.0 and clear pending; the live data must not be touched.
         Install r = updating(t);
         data(t, "data", "restored");
         return r;
       },
       "1.0", {"versions/0-a"}, {"versions/0-b"}, {{"data/f", "restored"}}, "update"},
      {"rollback saved",
       [&](ModuleStore& t) {
         // The decision is saved but nothing has moved. The kept copy replaces the live data and
         // 2.0 is removed.
         Install r = rolling_back(t);
         data(t, "data", "new");
         data(t, "data.previous", "before");
         return r;
       },
       "1.0", {"versions/0-a"}, {"versions/0-b", "data.previous"}, {{"data/f", "before"}}, "rollback"},
      {"rollback, data already moved",
       [&](ModuleStore& t) {
         // A missing data.previous means the move was already made. Load must take that as
         // progress and not as an error, and keep the data it finds.
         Install r = rolling_back(t);
         data(t, "data", "before");
         return r;
       },
       "1.0", {"versions/0-a"}, {"versions/0-b"}, {{"data/f", "before"}}, "rollback"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an empty modules folder and an empty runner list. The log is not reset,
    // which the count after the loop relies on.
    fs::remove_all(Modules());
    built.clear();
    State st;
    st.installed["x.demo"] = c.set(*this);
    SaveState(st);
    // Leftovers of an unpacking. No record refers to them, so Load can remove the whole staging
    // folder in every case.
    Write(Modules() + "/.store/staging/module-1/manifest.json", "{}");
    std::shared_ptr<Store> s = Open();
    std::vector<std::shared_ptr<modules::Module>> mods = s->Load({});
    ASSERT_EQ(mods.size(), 1u);
    EXPECT_EQ(mods[0]->Unavailable(), "");
    EXPECT_EQ(dynamic_cast<Installed&>(*mods[0]).Installation().version, c.current);
    // One runner only: the version that was given up must not be built, not even for a moment.
    ASSERT_EQ(built.size(), 1u);
    EXPECT_EQ(built[0]->bin(), ModuleDir("x.demo") + "/" + s->Snapshot().installed["x.demo"].current.dir + "/bin");
    EXPECT_FALSE(fs::exists(Modules() + "/.store/staging"));
    for (const std::string& p : c.present) EXPECT_TRUE(fs::exists(ModuleDir("x.demo") + "/" + p)) << p;
    for (const std::string& p : c.absent) EXPECT_FALSE(fs::exists(ModuleDir("x.demo") + "/" + p)) << p;
    for (const auto& [f, content] : c.data) EXPECT_EQ(Read(ModuleDir("x.demo") + "/" + f), content) << f;
    // What the file says now is what was done.
    State after = DecodeState(Read(Modules() + "/.store/state.json")).value();
    const Install& rec = after.installed["x.demo"];
    EXPECT_FALSE(rec.pending.has_value());
    EXPECT_FALSE(rec.rolling_back);
    std::vector<Event> events = s->DrainEvents();
    if (c.interrupted.empty()) {
      // These cases end where an ordinary install would have ended, so there is nothing to report.
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].action, "module.recovered");
    // The version is the one that runs after the recovery. For an interrupted update that is 1.0,
    // not the 2.0 that was given up.
    EXPECT_EQ(events[0].details, (nlohmann::json{{"module", "x.demo"}, {"source", "file"}, {"official", false},
                                                 {"version", c.current}, {"interrupted", c.interrupted}}));
    if (c.interrupted == "rollback") {
      // The previous version has become the current one, and 2.0 is gone, so there is nothing left
      // to go back to.
      EXPECT_FALSE(rec.previous.has_value());
    }
  }
  // Two of the cases have a pending version: "pending saved, switch not saved" and "backed out,
  // pending not cleared".
  EXPECT_EQ(Lines("modules: going back on an interrupted update").size(), 2u);
}

TEST_F(ModuleStore, AnInterruptedOperationThatCannotBeFinishedIsAPlaceholder) {
  State st;
  Install r = FileInstall("x.demo", AddVersion("x.demo", "b", "2.0"));
  r.previous = AddVersion("x.demo", "a");
  r.rolling_back = true;
  st.installed["x.demo"] = r;
  SaveState(st);
  // Opened while the state file is still readable. Blocking the folder any earlier would make New
  // deal with it, and not the rollback.
  std::shared_ptr<Store> s = Open();
  // The state can no longer be saved: the rollback cannot be finished.
  fs::remove_all(Modules() + "/.store");
  // An ordinary file now has the folder's name, so nothing can be created below it and each
  // attempt to save fails.
  Write(Modules() + "/.store", "in the way");
  std::vector<std::shared_ptr<modules::Module>> mods = s->Load({});
  ASSERT_EQ(mods.size(), 1u);
  // The module stays in the list with a reason, so that an administrator can see it and not find
  // it missing.
  EXPECT_EQ(mods[0]->Unavailable(), kReasonInterrupted);
  EXPECT_EQ(mods[0]->Manifest().id, "x.demo");
  // The description is the source name held in the install record.
  EXPECT_EQ(mods[0]->Manifest().support, "experimental");
  EXPECT_EQ(mods[0]->Manifest().description, kSourceFileName);
  Status check = mods[0]->Check(Context());
  ASSERT_FALSE(check.has_value());
  EXPECT_EQ(check.error().Message(), kReasonInterrupted);
  ASSERT_EQ(Lines("modules: finishing a rollback").size(), 1u);
  EXPECT_EQ(Lines("modules: finishing a rollback")[0]["module"], "x.demo");
  // With the rollback unfinished, neither 2.0 nor 1.0 may run: one was given up, and the other may
  // not have its data yet.
  EXPECT_TRUE(built.empty());
}

TEST_F(ModuleStore, ATakenIdIsLeftOutButStillRecovered) {
  State st;
  Install a = FileInstall("welcome", AddVersion("welcome", "a"));
  a.pending = AddVersion("welcome", "b", "2.0");
  st.installed["welcome"] = a;
  st.installed["x.z"] = FileInstall("x.z", AddVersion("x.z", "a"));
  st.installed["x.m"] = FileInstall("x.m", AddVersion("x.m", "a"));
  SaveState(st);
  std::shared_ptr<Store> s = Open();
  // The argument holds the ids already in use elsewhere. welcome is one of them and also has an
  // interrupted update.
  std::vector<std::shared_ptr<modules::Module>> mods = s->Load({"welcome"});
  ASSERT_EQ(mods.size(), 2u);
  // Modules come back sorted by id, although x.z was recorded before x.m.
  EXPECT_EQ(mods[0]->Manifest().id, "x.m");
  EXPECT_EQ(mods[1]->Manifest().id, "x.z");
  std::vector<nlohmann::json> warned = Lines("modules: left out, the id is taken");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["module"], "welcome");
  // Being left out of the list does not skip the recovery. The pending version is cleared and its
  // folder removed, as for a module that runs.
  EXPECT_FALSE(s->Snapshot().installed["welcome"].pending.has_value());
  EXPECT_FALSE(fs::exists(ModuleDir("welcome") + "/versions/0-b"));
  EXPECT_TRUE(fs::exists(ModuleDir("welcome") + "/versions/0-a"));
  EXPECT_EQ(s->DrainEvents().size(), 1u);
  // Close stops every running version (the registrations stay).
  s->Close();
  for (const auto& r : built) EXPECT_TRUE(r->closed);
}

TEST_F(ModuleStore, AMissingManifestGivesABrokenModuleThatPurges) {
  State st;
  Version v = AddVersion("x.demo", "a");
  // The record stays whole while the file it depends on is gone, so the failure comes from reading
  // the manifest and not from the state.
  fs::remove(ModuleDir("x.demo") + "/" + v.dir + "/manifest.json");
  // Data of the module, so that the purge has something to remove beyond the version folder.
  Write(ModuleDir("x.demo") + "/data/f", "kept");
  st.installed["x.demo"] = FileInstall("x.demo", v);
  SaveState(st);
  std::shared_ptr<Store> s = Open();
  std::vector<std::shared_ptr<modules::Module>> mods = s->Load({});
  ASSERT_EQ(mods.size(), 1u);
  // The reason carries the full path and the cause. Check and Unavailable must both return this
  // same text.
  const std::string want = "ce module ne peut pas être lu : open " + ModuleDir("x.demo") + "/" + v.dir +
                           "/manifest.json: no such file or directory";
  Status check = mods[0]->Check(Context());
  ASSERT_FALSE(check.has_value());
  EXPECT_EQ(check.error().Message(), want);
  EXPECT_EQ(mods[0]->Unavailable(), want);
  EXPECT_EQ(Lines("modules: unavailable").size(), 1u);
  // A module that cannot be read must still be removable. The purge takes its folder, its record
  // in memory and on disk, and calls the purged callback with the id.
  ASSERT_TRUE(dynamic_cast<Purger&>(*mods[0]).Purge(Context()).has_value());
  EXPECT_FALSE(fs::exists(ModuleDir("x.demo")));
  EXPECT_TRUE(s->Snapshot().installed.empty());
  EXPECT_TRUE(DecodeState(Read(Modules() + "/.store/state.json")).value().installed.empty());
  EXPECT_EQ(purged, std::vector<std::string>{"x.demo"});
  // The caller still holds the module object after the purge. Asking it for its installation must
  // work without a record and gives an empty version.
  EXPECT_EQ(dynamic_cast<Installed&>(*mods[0]).Installation().version, "");
}

// The check before each start: an unsigned file's own digest, a signed version's documents
// opened again with what the store knows now.
TEST_F(ModuleStore, FilesAreCheckedBeforeEachStart) {
  // anchor signs the root and rel signs the releases. rel is also listed as the index key, which
  // has no effect here because no index is read.
  testing::Signer anchor(dir, "anchor"), rel(dir, "release");
  Version file = AddVersion("x.file", "a");
  Version signed_v = AddVersion("x.signed", "a", "1.0", 4);
  // The definition is that of x.signed whatever id is passed. The envelope is properly signed in
  // each case, so a refusal comes from what the document says.
  auto release = [&](std::string id, std::string platform) {
    return rel.Envelope("release", {{"id", std::move(id)}, {"sequence", 4}, {"version", "1.0"},
                                    {"definition", Manifest("x.signed")},
                                    {"platforms", {{platform, {{"size", 10}, {"sha256", std::string(64, 'b')},
                                                               {"tree", signed_v.tree}}}}}});
  };
  // Set before the copies below are made, so that other and arm carry the same root.
  signed_v.root = anchor.Envelope("root", {{"version", 1}, {"release_keys", {rel.text()}}, {"index_keys", {rel.text()}}});
  signed_v.release = release("x.signed", "linux/amd64");
  State st;
  st.installed["x.file"] = FileInstall("x.file", file);
  st.installed["x.signed"] = {.id = "x.signed", .source = "src_" + anchor.id(), .source_name = "Mes modules",
                              .key = anchor.text(), .current = signed_v};
  Version other = signed_v;
  // A valid release of another module, x.else, under a record for x.signed. A good signature alone
  // must not be enough.
  other.release = release("x.else", "linux/amd64");
  st.installed["x.other"] = {.id = "x.signed", .source = "src_" + anchor.id(), .source_name = "Mes modules",
                             .key = anchor.text(), .current = other};
  Version arm = signed_v;
  // The tree is right but is announced for linux/arm64, so the release has no entry for this
  // machine.
  arm.release = release("x.signed", "linux/arm64");
  st.installed["x.arm"] = st.installed["x.signed"];
  st.installed["x.arm"].current = arm;
  st.installed["x.official"] = st.installed["x.signed"];
  st.installed["x.official"].source = "official";
  for (std::string id : {"x.other", "x.arm", "x.official"}) {
    fs::create_directories(ModuleDir(id) + "/versions");
    // The files are exact copies and match the signed tree. What gets these modules refused is
    // their documents alone.
    fs::copy(ModuleDir("x.signed") + "/" + signed_v.dir, ModuleDir(id) + "/" + signed_v.dir, fs::copy_options::recursive);
  }
  SaveState(st);
  std::shared_ptr<Store> s = Open();
  std::vector<std::shared_ptr<modules::Module>> mods = s->Load({});
  // All five are built, the ones with unacceptable documents included. The check belongs to the
  // start of a program and not to Load.
  ASSERT_EQ(built.size(), 5u);
  auto verify = [&](const std::string& id, const Version& v) -> std::string {
    Status r = s->VerifyFiles(id, v);
    return r ? "" : r.error().Message();
  };
  EXPECT_EQ(verify("x.file", file), "");
  EXPECT_EQ(verify("x.signed", signed_v), "");
  EXPECT_EQ(verify("x.other", other), kReasonSignature);
  EXPECT_EQ(verify("x.arm", arm), kReasonSignature);
  EXPECT_EQ(verify("x.official", signed_v), kReasonSignature);  // no official key here
  // No such id in the state, so there is nothing to check against. The version passed in does not
  // help.
  EXPECT_EQ(verify("x.gone", file), kReasonGone);

  // One byte of the program changes: the module's next start fails, and the module says so
  // until its files are right again.
  const std::string program = ModuleDir("x.file") + "/" + file.dir + "/bin/run";
  std::string bytes = Read(program);
  // The length stays the same, so the change can be seen in the content alone.
  bytes[0] = '?';
  Write(program, bytes);
  std::shared_ptr<modules::Module> x_file;
  for (auto& m : mods) {
    // Matching on the manifest's id works for x.file. The other four were written with the
    // manifest of x.signed.
    if (m->Manifest().id == "x.file") x_file = m;
  }
  ASSERT_TRUE(x_file);
  // The file has already changed, but nothing looks at it between starts, so the module still
  // counts as available.
  EXPECT_EQ(x_file->Unavailable(), "");
  std::shared_ptr<FakeRunner> runner;
  for (auto& r : built) {
    if (r->bin().find("/x.file/") != std::string::npos) runner = r;
  }
  ASSERT_TRUE(runner);
  // Calls the check the store attached to this runner, as a real start would.
  Status before = runner->BeforeStart();
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().Message(), kReasonChanged);
  EXPECT_EQ(x_file->Unavailable(), kReasonChanged);
  bytes[0] = '#';
  Write(program, bytes);
  // The check reads the files anew at each start. A successful one also clears the reason the
  // failed one left behind.
  EXPECT_TRUE(runner->BeforeStart().has_value());
  EXPECT_EQ(x_file->Unavailable(), "");
  // Files that cannot be read give another reason than files that changed, followed by the cause.
  fs::remove_all(ModuleDir("x.file") + "/" + file.dir);
  EXPECT_TRUE(verify("x.file", file).starts_with("les fichiers du module ne se lisent pas : ")) << verify("x.file", file);
  // A later root of the source revoked the key that signed the version.
  fs::remove(Modules() + "/.store/state.json");
  // Revoked keys are kept per source, by key id. The signed documents themselves do not change.
  st.revoked["src_" + anchor.id()] = {rel.id()};
  SaveState(st);
  built.clear();
  s = Open();
  s->Load({});
  // The same version passed before. A document signed by a key that was good at install time is
  // refused once the store knows of the revocation.
  EXPECT_EQ(verify("x.signed", signed_v), kReasonRevoked);
  // Programs from another source than the official one say where they come from.
  for (auto& r : built) {
    std::string want = r->bin().find("/x.official/") != std::string::npos ? "" : "Mes modules";
    // x.file is left out of this comparison, which is about the modules that have signed
    // documents.
    if (r->bin().find("/x.file/") == std::string::npos) {
      EXPECT_EQ(r->options().unofficial, want) << r->bin();
    }
  }
}

TEST_F(ModuleStore, InstallationAndFreshSettings) {
  State st;
  Install a = FileInstall("x.a", AddVersion("x.a", "b", "2.0"));
  a.previous = AddVersion("x.a", "a", "1.0");
  // The flag marks settings left from an earlier module of that id, which still have to be cleared
  // once a catalogue is there.
  a.fresh = true;
  st.installed["x.a"] = a;
  Install b = FileInstall("x.b", AddVersion("x.b", "a"));
  b.fresh = true;
  st.installed["x.b"] = b;
  SaveState(st);
  std::shared_ptr<Store> s = Open();
  std::vector<std::shared_ptr<modules::Module>> mods = s->Load({});
  Installation in = dynamic_cast<Installed&>(*mods[0]).Installation();
  // The text is compared as a whole, so the order of the keys counts too. previous_version comes
  // from the record's previous entry.
  EXPECT_EQ(in.ToJSON().dump(),
            R"({"version":"2.0","source":"file","source_name":"Fichier sans signature","official":false,"previous_version":"1.0"})");
  auto cat = std::make_shared<FakeCatalog>();
  // The first failure must not stop the second module from being tried. Both ids are attempted and
  // both are logged.
  cat->fail = true;
  s->SetCatalog(cat);
  EXPECT_EQ(cat->cleared, (std::vector<std::string>{"x.a", "x.b"}));
  EXPECT_EQ(Lines("modules: clearing old settings").size(), 2u);
  // The flag survives a failed clearing, so the next catalogue gets another attempt and old
  // settings are not taken for new ones.
  EXPECT_TRUE(s->Snapshot().installed["x.a"].fresh);
  auto ok = std::make_shared<FakeCatalog>();
  s->SetCatalog(ok);
  EXPECT_EQ(ok->cleared, (std::vector<std::string>{"x.a", "x.b"}));
  // Read from the file, so that a restart after a successful clearing does not wipe settings
  // entered since.
  State saved = DecodeState(Read(Modules() + "/.store/state.json")).value();
  EXPECT_FALSE(saved.installed["x.a"].fresh);
  EXPECT_FALSE(saved.installed["x.b"].fresh);
}

TEST_F(ModuleStore, AddSourceRefusals) {
  testing::Signer official(dir, "official"), key(dir, "key");
  Options o = Opts();
  // With an official key configured, the last row can try to add that key as an ordinary source.
  o.official_key = official.key();
  std::shared_ptr<Store> s = New(o).value();
  const std::string good = "https://modules.example.org";
  struct Case {
    std::string name, url, key;
  } refused[] = {
      {"Mes modules", "http://modules.example.org", key.text()},
      {"Mes modules", good + "/?x=1", key.text()},
      {"Mes modules", good + "/#top", key.text()},
      {"Mes modules", "https://me:pw@modules.example.org", key.text()},
      {"Mes modules", "https:///nohost", key.text()},
      {"  ", good, key.text()},
      {std::string(81, 'n'), good, key.text()},
      {"Mes modules", good + "/" + std::string(500 - good.size(), 'p'), key.text()},
      {"Mes modules", good, "ed25519:short"},
      {"Mes modules", good, official.text()},
  };
  // Each row has one wrong part. The long address is worked out from the good one: 27 characters,
  // a slash and 473 letters make 501. The long name has 81 characters, one more than the name
  // accepted further down.
  for (const Case& c : refused) {
    Result<Source> r = s->AddSource(c.name, c.url, c.key);
    ASSERT_FALSE(r.has_value()) << c.name << " " << c.url;
    EXPECT_EQ(ErrorCodeOf(r.error()), "validation_failed") << c.url;
    EXPECT_EQ(r.error().Message(), "a source needs a name, an https address and a public key");
  }
  // A refused source must not even create the modules folder.
  EXPECT_FALSE(fs::exists(Modules()));
  // Spaces around all three values are removed before they are checked, so the name counts as 80
  // characters and is accepted. The slashes at the end of the address go too: "/depot//" is kept
  // as "/depot".
  Result<Source> added = s->AddSource(" " + std::string(80, 'n') + " ", " " + good + "/depot//  ", " " + key.text());
  ASSERT_TRUE(added.has_value()) << added.error().Message();
  EXPECT_EQ(added->id, "src_" + key.id());
  EXPECT_EQ(added->url, good + "/depot");
  EXPECT_EQ(added->public_key, key.text());
  // The same key again.
  Result<Source> again = s->AddSource("Autre", "https://other.example.org", key.text());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(ErrorCodeOf(again.error()), "validation_failed");
  // Up to 16 sources.
  std::vector<std::unique_ptr<testing::Signer>> keys;
  // With the source added above these 15 make 16. They share one address, which is allowed since
  // the key tells sources apart.
  for (int i = 0; i < 15; i++) {
    keys.push_back(std::make_unique<testing::Signer>(dir, "k" + std::to_string(i)));
    ASSERT_TRUE(s->AddSource("S" + std::to_string(i), good, keys.back()->text()).has_value()) << i;
  }
  testing::Signer last(dir, "last");
  Result<Source> seventeenth = s->AddSource("Trop", good, last.text());
  ASSERT_FALSE(seventeenth.has_value());
  // The limit has its own code, unlike the malformed values above, so a caller can tell the two
  // apart.
  EXPECT_EQ(ErrorCodeOf(seventeenth.error()), "module_too_many_sources");
  EXPECT_EQ(seventeenth.error().Message(), "too many sources");
  EXPECT_EQ(DecodeState(Read(Modules() + "/.store/state.json")).value().sources->size(), 16u);

  // The official source is configured by its key and is not in this list, so it cannot be removed
  // this way.
  Status gone = s->RemoveSource("official");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(ErrorCodeOf(gone.error()), "not_found");
  ASSERT_TRUE(s->RemoveSource(added->id).has_value());
  std::vector<Source> left = s->Sources();
  ASSERT_EQ(left.size(), 15u);
  // Removing the first entry keeps the others in the order they were added.
  EXPECT_EQ(left[0].name, "S0");
  EXPECT_EQ(left[14].name, "S14");
}

TEST_F(ModuleStore, EventsWaitInTheStateFile) {
  std::shared_ptr<Store> s = Open();
  EXPECT_TRUE(s->DrainEvents().empty());
  EXPECT_TRUE(steps.empty());  // nothing to drain writes nothing
  // Events put back are saved at once. The store opened next has nothing but the file to learn
  // them from.
  s->PutBackEvents({{"module.revoked", {{"module", "x.a"}}}, {"module.revoked", {{"module", "x.b"}}}});
  // A restart keeps them.
  s = Open();
  std::vector<std::string> recorded;
  int fail_at = 1;
  auto record = [&](const Context&, std::string_view, const nlohmann::json& d) -> Status {
    // Fails when fail_at events are already recorded. With 1 the first call succeeds and the
    // second fails; with -1 none fails, since the count is not negative.
    if (static_cast<int>(recorded.size()) == fail_at) return Fail(quillmere::Error::New("audit: down"));
    recorded.push_back(d["module"].get<std::string>());
    return Ok();
  };
  // x.a is written and x.b fails. The written event must not come again and the failed one must
  // not be lost, so x.b alone goes back to the store.
  Status w = WriteModuleEvents(Context(), *s, record);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(recorded, std::vector<std::string>{"x.a"});
  s->PutBackEvents({{"module.recovered", {{"module", "x.c"}}}});
  std::vector<Event> waiting = s->DrainEvents();
  ASSERT_EQ(waiting.size(), 2u);
  // Put-back events go before those already waiting: x.c, put back last, comes out ahead of x.b.
  EXPECT_EQ(waiting[0].details["module"], "x.c");
  EXPECT_EQ(waiting[1].details["module"], "x.b");
  fail_at = -1;
  s->PutBackEvents(waiting);
  ASSERT_TRUE(WriteModuleEvents(Context(), *s, record).has_value());
  // Over all calls each event is recorded exactly once, despite the failure in between.
  EXPECT_EQ(recorded, (std::vector<std::string>{"x.a", "x.c", "x.b"}));
  EXPECT_FALSE(DecodeState(Read(Modules() + "/.store/state.json")).value().events.size());
}

TEST_F(ModuleStore, CapabilityDigest) {
  auto def = [](ordered_json j) { return external::ParseDefinitionBytes(j.dump()).value(); };
  ordered_json base = Manifest("x.demo");
  // One host to begin with, so the case that adds a host changes a list that is not empty.
  base["capabilities"] = {{"network_hosts", {{{"host", "api.example.org"}, {"why", "the catalogue"}}}}};
  const std::string digest = CapabilityDigest(def(base));
  EXPECT_EQ(digest.size(), 64u);
  // 64 lower-case hexadecimal digits, the text form of a 256-bit digest.
  EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
  using Edit = std::function<void(ordered_json&)>;
  // Texts, version, settings and icons may change without a new approval. What the module may
  // reach, what it requires and where it appears may not: any of these changes the digest an
  // administrator accepted.
  struct Case {
    std::string name;
    Edit edit;
    bool same;
  } cases[] = {
      {"name", [](ordered_json& j) { j["name"] = "Autre"; }, true},
      {"description", [](ordered_json& j) { j["description"] = "Un autre texte"; }, true},
      {"version", [](ordered_json& j) { j["version"] = "9.9"; }, true},
      {"settings",
       [](ordered_json& j) {
         j["settings"] = {{{"key", "k"}, {"label", "K"}, {"help", ""}, {"type", "text"}, {"required", false}}};
       },
       true},
      {"icons", [](ordered_json& j) { j["icons"] = {{"star", {"M0 0L1 1"}}}; }, true},
      {"a host", [](ordered_json& j) { j["capabilities"]["network_hosts"].push_back({{"host", "b.example.org"}, {"why", "b"}}); }, false},
      {"raw network", [](ordered_json& j) { j["capabilities"]["network_raw"] = {{"why", "p2p"}}; }, false},
      {"requires", [](ordered_json& j) { j["requires"] = {"metadata.tmdb"}; }, false},
      {"a surface",
       [](ordered_json& j) {
         j["surfaces"] = {{{"name", "page"}, {"placement", "nav"}, {"clients", {{"web", true}}}, {"audience", "everyone"},
                           {"refresh_s", 0}, {"label", {{"fr", "Page"}, {"en", "Page"}}}, {"icon", "film"}, {"since", 0}}};
       },
       false},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so that one edit does not show in the next digest.
    ordered_json j = base;
    c.edit(j);
    EXPECT_EQ(CapabilityDigest(def(j)) == digest, c.same) << c.name;
  }
}

// The studio's installed starting points: described modules only, by name, each with its
// current version folder; a program module and a version without its manifest are skipped.
TEST_F(ModuleStore, DescribedModulesAreListedByName) {
  auto described = [&](const std::string& id, const std::string& name, const std::string& folder) {
    ordered_json m = Manifest(id);
    // A described module has an engine entry in place of a program, which is what sets it apart
    // from x.c below.
    m.erase("program");
    m["name"] = name;
    m["description"] = "Décrit " + id;
    m["engine"] = {{"id", "engine.blueprint"}, {"format", 2}};
    Write(ModuleDir(id) + "/versions/0-" + folder + "/manifest.json", m.dump());
    // No tree is recorded. Load is not called in this test, so no start ever compares one.
    return FileInstall(id, {.dir = "versions/0-" + folder, .text = "1.0"});
  };
  State st;
  // Name and id sort in opposite directions here, Zèbre for x.a and Alpha for x.b, so a list
  // sorted by id would fail the test.
  st.installed["x.a"] = described("x.a", "Zèbre", "a1");
  st.installed["x.b"] = described("x.b", "Alpha", "b1");
  st.installed["x.c"] = FileInstall("x.c", AddVersion("x.c", "c1"));
  st.installed["x.d"] = described("x.d", "Bêta", "d1");
  // The record of x.d stays. A single unreadable module must not fail the whole list.
  fs::remove(ModuleDir("x.d") + "/versions/0-d1/manifest.json");
  SaveState(st);
  std::shared_ptr<Store> s = Open();
  std::vector<Described> got = s->DescribedModules();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, "x.b");
  EXPECT_EQ(got[0].name, "Alpha");
  EXPECT_EQ(got[0].description, "Décrit x.b");
  EXPECT_EQ(got[0].dir, ModuleDir("x.b") + "/versions/0-b1");
  EXPECT_EQ(got[1].id, "x.a");
  EXPECT_EQ(got[1].name, "Zèbre");
}

// What a new version may do beyond the installed one, in the order administrators read it.
TEST(AddedCapabilities, EdgeList) {
  // Starts from an empty definition, so each case sets no more than the fields it compares.
  auto def = [](std::function<void(external::Definition&)> edit) {
    external::Definition d;
    edit(d);
    return d;
  };
  auto hosts = [](std::vector<std::pair<std::string, std::vector<std::string>>> hs) {
    std::vector<Use> out;
    // The port stays empty here. The first case sets one afterwards to show that it makes no
    // difference.
    for (auto& [h, r] : hs) out.push_back({.host = h, .why = "w", .receives = r});
    return out;
  };
  auto surface = [](std::string name, std::string placement, std::string audience) {
    external::SurfaceDef s;
    s.name = std::move(name);
    s.placement = std::move(placement);
    s.audience = std::move(audience);
    return s;
  };
  // For timers a smaller minimum is the wider permission: going from 60 to 30 lists "timer", while
  // 30 to 60 or to no timer lists nothing. A surface that moved is listed with its new placement
  // and audience, as in "surface:page ← home/admins"; a new one is listed by name alone.
  struct Case {
    std::string name;
    external::Definition old_def, new_def;
    std::vector<std::string> added;
  } cases[] = {
      {"hosts: ports are not compared",
       def([&](auto& d) { d.capabilities.network_hosts = hosts({{"a.example.org", {}}, {"b.example.org", {}}}); }),
       def([&](auto& d) {
         d.capabilities.network_hosts = hosts({{"b.example.org", {}}, {"c.example.org", {}}});
         d.capabilities.network_hosts[0].port = "8443";
       }),
       {"c.example.org"}},
      {"timer 30 over 60", def([](auto& d) { d.capabilities.timer_min = 60; }),
       def([](auto& d) { d.capabilities.timer_min = 30; }), {"timer"}},
      {"timer 60 over 30", def([](auto& d) { d.capabilities.timer_min = 30; }),
       def([](auto& d) { d.capabilities.timer_min = 60; }), {}},
      {"no timer over 30", def([](auto& d) { d.capabilities.timer_min = 30; }), def([](auto&) {}), {}},
      {"a surface moved", def([&](auto& d) { d.surfaces = {surface("page", "nav", "admins")}; }),
       def([&](auto& d) { d.surfaces = {surface("page", "home", "admins"), surface("more", "nav", "everyone")}; }),
       {"surface:page ← home/admins", "surface:more"}},
      {"everything new, in order", def([](auto&) {}),
       def([&](auto& d) {
         // The fields are set in the order they must be listed. A new host that receives something
         // is still listed by its bare name.
         d.capabilities.network_hosts = hosts({{"a.example.org", {"viewing"}}});
         d.capabilities.network_raw = external::RawUse{"p2p"};
         d.capabilities.network_configured = external::ConfiguredUse{"url", "nas", {"account"}};
         d.roles = {"metadata"};
         d.capabilities.network_public = external::PublicUse{"web", {"viewing"}};
         d.capabilities.storage = true;
         d.capabilities.timer_min = 5;
       }),
       {"a.example.org", "network.raw", "network.configured", "role:metadata", "network.public", "storage", "timer"}},
      {"new receives of what was there",
       def([&](auto& d) {
         // Host, setting and public access exist on both sides and differ in what they receive.
         // The entry then names the addition after the arrow, so a.example.org gives
         // "a.example.org ← viewing".
         d.capabilities.network_hosts = hosts({{"a.example.org", {}}});
         d.capabilities.network_configured = external::ConfiguredUse{"url", "nas", {}};
         d.capabilities.network_public = external::PublicUse{"web", {}};
       }),
       def([&](auto& d) {
         d.capabilities.network_hosts = hosts({{"a.example.org", {"viewing"}}});
         d.capabilities.network_configured = external::ConfiguredUse{"url", "nas", {"secret:key"}};
         d.capabilities.network_public = external::PublicUse{"web", {"account"}};
       }),
       {"a.example.org ← viewing", "network.configured ← secret:key", "network.public ← account"}},
      {"another configured setting", def([](auto& d) { d.capabilities.network_configured = external::ConfiguredUse{"url", "", {}}; }),
       def([](auto& d) { d.capabilities.network_configured = external::ConfiguredUse{"server", "", {}}; }),
       {"network.configured"}},
  };
  // The order is part of the comparison, since both sides are plain lists of strings.
  for (const Case& c : cases) EXPECT_EQ(AddedCapabilities(c.old_def, c.new_def), c.added) << c.name;
}

TEST_F(ModuleStore, RandomNamesAndReplaceDir) {
  std::string a = RandomName(), b = RandomName();
  // 16 hexadecimal digits stand for 8 bytes.
  EXPECT_EQ(a.size(), 16u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  Write(dir.Join("dest/old"), "old");
  Write(dir.Join("src/new"), "new");
  // The first folder is replaced by the second and not merged with it: the old file is gone, the
  // new one is in its place, and the source folder no longer exists.
  ASSERT_TRUE(ReplaceDir(dir.Join("dest"), dir.Join("src")).has_value());
  EXPECT_FALSE(fs::exists(dir.Join("dest/old")));
  EXPECT_EQ(Read(dir.Join("dest/new")), "new");
  EXPECT_FALSE(fs::exists(dir.Join("src")));
}

}  // namespace
}  // namespace quillmere::modules::store
