// The root applier run against folders of the test: an installation under a temporary
// folder, a server whose stop, start and health are hooks, release archives written here,
// requests signed with keys made by the openssl program. Nothing of the machine's own
// packages, services or /opt is touched.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "modules/repo/repo.h"
#include "testing/signer.h"
#include "testing/tempdir.h"
#include "testing/test_server.h"
#include "updates/applier.h"
#include "archive.h"

namespace quillmere::updates {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing::ReadWholeFile;

// Copies the signer's public key into the applier's own key type, so the tests can make a
// generated key the accepted release or root key.
Key KeyOf(const testing::Signer& s) {
  modules::repo::PublicKey k = s.key();
  return Key(k.begin(), k.end());
}

// The stream is a temporary that closes at the end of its statement, so the body is on disk before
// the mode is set. The explicit chmod makes the mode exact whatever the umask, and also changes it
// on a file that was already there.
void Write(const std::string& p, std::string_view body, mode_t mode = 0644) {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << body;
  ::chmod(p.c_str(), mode);
}

// A program that prints the build information of a version, as the server's "version" does.
std::string Program(std::string_view version) {
  return "#!/bin/sh\necho '{\"version\": \"" + std::string(version) + "\", \"toolchain\": \"t\"}'\n";
}


// Fixture with an installation under inst/, the server's data under data/ and a server that exists
// only as hooks. The stop and start hooks log to events_. running_ is the version the server
// answers in; while it is empty, the health hook reads the file "running" instead, which a
// release's install.sh writes as its last step. The expected owner 4321 and the expected uid 0 of
// files made here mean the tests have to run as root.
class ApplierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Write(Inst("bin/quillmere"), Program("1.2.0"), 0755);
    Write(Inst("bin/quillmere-engine"), "old engine", 0755);
    Write(Inst("web/index.html"), "old web");
    Write(Inst("ffmpeg/ffmpeg"), "old ffmpeg", 0755);
    Write(Data("quillmere.db"), std::string(3000, 'd'), 0600);
    Write(Data("quillmere.db-wal"), "old wal", 0600);
    fs::create_directories(Data("updates"));

    a_.work = dir_.Join("work");
    a_.data_dir = dir_.Join("data");
    a_.version = "1.2.0";
    // Only the release key is accepted for manifests; the root key is set by the one test that
    // sends a key document.
    a_.keys = {KeyOf(release_)};
    a_.state = dir_.Join("state/keys-version");
    a_.layout = "tar";
    a_.binary = Inst("bin/quillmere");
    a_.engine = EngineBeside(a_.binary);
    a_.web = Inst("web");
    a_.ffmpeg = Inst("ffmpeg");
    // The run hook is the one a new applier comes with, so a release's install.sh is really
    // executed; tests that need another outcome replace it.
    a_.run = NewApplier("", "", {}, "", "").run;
    // Copied into a local that the hook captures by value, so the hook does not depend on the
    // applier object, which one test copies and assigns back.
    std::string binary = a_.binary;
    a_.installed = [binary](const Context& ctx) { return BinaryVersion(ctx, binary); };
    // Ids that differ from the test process's own, so a file that carries them was really handed
    // over to this account.
    a_.owner = [] { return quillmere::Result<Account>(Account{4321, 4322}); };
    a_.stop = [this](const Context& ctx) -> Status {
      // An ended context makes the hook fail before it logs anything, and start does the same. A
      // rollback that ran under a cancelled context would therefore leave no "start" among the
      // events.
      if (ctx.Done()) return Fail(ctx.Err());
      events_.push_back("stop");
      // From here the health hook looks at the "running" file, so the server counts as answering
      // again only once an install script has written it or start has been called.
      running_.clear();
      return Ok();
    };
    a_.start = [this](const Context& ctx) -> Status {
      if (ctx.Done()) return Fail(ctx.Err());
      events_.push_back("start");
      // The version comes from the program now on disk, so after a rollback it shows what was
      // really put back: "1.2.0" once the old program is in place, "?" if it cannot be run.
      running_ = BinaryVersion(ctx, a_.binary).value_or("?");
      return Ok();
    };
    // Compares once and does not wait. The applier asks for the new version after an install and
    // for the old one after going back, so the same hook serves both.
    a_.healthy = [this](const Context&, const std::string& v) -> Status {
      std::string now = running_.empty() ? ReadWholeFile(dir_.Join("running")) : running_;
      if (now == v) return Ok();
      return Fail(Errorf("server not healthy: %w", Errorf("answers in version %s", now)));
    };
  }

  std::string Inst(const std::string& rel) { return dir_.Join("inst/" + rel); }
  std::string Data(const std::string& rel) { return dir_.Join("data/" + rel); }

  // Hash and size are taken from artifact_ at the time of the call, so Release has to come first;
  // a manifest made earlier would describe the previous artifact.
  json ManifestOf(const std::string& version, const std::string& artifact_name = "tar-amd64") {
    return {{"version", version},
            {"artifacts",
             {{artifact_name,
               {{"url", "https://releases.example/q.tar.gz"},
                {"sha256", modules::repo::Sha256Hex(artifact_)},
                {"size", artifact_.size()}}}}},
            {"expires", FormatRFC3339(Now() + hours(24 * 30))}};
  }
  // Publishes the artifact as download.bin and a request for the manifest.
  void Request(const json& m, std::string keys = "") {
    // Written to match the manifest. A test that wants a wrong download overwrites this file after
    // calling Request.
    Write(Data("updates/download.bin"), artifact_, 0640);
    std::string bytes = m.dump();
    // The manifest is dumped once, and the same bytes go into the request and, behind
    // kSignedPrefix, under the signature. Dumping it a second time in another form would break the
    // signature.
    updates::Request r{.manifest = bytes,
                       .signature = release_.SignBytes(std::string(kSignedPrefix) + bytes),
                       .keys = std::move(keys)};
    Write(Data("updates/request.json"), r.Encode(), 0640);
  }
  // A release archive whose install.sh installs version (program, web, optionally an engine)
  // and "starts" it; extra entries are added as given.
  void Release(const std::string& version, bool with_engine, std::vector<Entry> extra = {},
               std::string more_script = "") {
    // set -e ends the script at the first command that fails, so "running" is written only when
    // all earlier steps worked, more_script included. printf adds no newline, as the health hook
    // compares the file's whole content with the version.
    std::string script = "set -e\nd=$(dirname \"$0\")\n"
                         "cp \"$d/quillmere\" '" + Inst("bin/quillmere") + "'\n"
                         "rm -rf '" + Inst("web") + "'\ncp -r \"$d/web\" '" + Inst("web") + "'\n" +
                         (with_engine ? "cp \"$d/quillmere-engine\" '" + Inst("bin/quillmere-engine") + "'\n" : "") +
                         more_script + "printf '%s' '" + version + "' > '" + dir_.Join("running") + "'\n";
    // The release lives in one top folder, which unpacking strips; the note beside that folder
    // belongs to no release folder and is left out.
    std::vector<Entry> entries = {
        {.name = "quillmere-" + version + "/", .type = AE_IFDIR, .perm = 0755},
        {.name = "quillmere-" + version + "/install.sh", .body = script, .perm = 0755},
        {.name = "quillmere-" + version + "/quillmere", .body = Program(version), .perm = 04755},
        {.name = "quillmere-" + version + "/web/index.html", .body = "new web"},
        {.name = "top-level-note.txt", .body = "ignored"},
    };
    // Goes together with the script's copy line for the engine: with the line but without this
    // entry, cp would fail and end the script.
    if (with_engine) entries.push_back({.name = "quillmere-" + version + "/quillmere-engine", .body = "new engine", .perm = 0755});
    // Extra entries come last, so the regular files stand in the archive before a bad one.
    for (Entry& e : extra) entries.push_back(std::move(e));
    std::string p = dir_.Join("release.tar.gz");
    Tar(p, entries);
    // Makes the archive the artifact that the next ManifestOf describes and the next Request
    // publishes.
    artifact_ = ReadWholeFile(p);
  }
  json ResultJSON() { return json::parse(ReadWholeFile(Data("updates/result.json"))); }

  // Declared before the signers because they are constructed from it, and members are initialized
  // in the order of declaration.
  testing::TempDir dir_;
  testing::Signer release_{dir_, "release"};
  testing::Signer root_{dir_, "root"};
  // No archive, just 4000 bytes, which is enough for runs that are refused before unpacking or
  // that replace the run hook.
  std::string artifact_ = std::string(4000, 'q');
  Applier a_;
  std::vector<std::string> events_;
  std::string running_ = "1.2.0";
};

// No request file and no updates folder at all both count as success with nothing to do, and no
// result is left behind.
TEST_F(ApplierTest, WithoutARequestNothingIsWritten) {
  EXPECT_TRUE(a_.Main(Context()));
  fs::remove_all(Data("updates"));
  EXPECT_TRUE(a_.Main(Context()));
  EXPECT_FALSE(fs::exists(Data("updates/result.json")));
  EXPECT_TRUE(events_.empty());

  // An installation of unknown layout is refused before the request is consumed, so the request
  // file is still there afterwards.
  a_.layout = "";
  Request(ManifestOf("1.3.0"));
  quillmere::Status s = a_.Main(Context());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "updates: this installation is not one this service can replace");
  EXPECT_TRUE(fs::exists(Data("updates/request.json")));
}

// The second round needs the path free, since mkfifo fails on an existing name; it is free because
// the first run removed the link. A plain blocking open of the fifo would hang, as nobody writes
// to it.
TEST_F(ApplierTest, ARequestThatIsNoPlainFileIsRemovedUnread) {
  for (std::string kind : {"symlink", "fifo"}) {
    SCOPED_TRACE(kind);
    std::string req = Data("updates/request.json");
    Write(dir_.Join("elsewhere.json"), "{}");
    if (kind == "symlink") fs::create_symlink(dir_.Join("elsewhere.json"), req);
    else ASSERT_EQ(::mkfifo(req.c_str(), 0600), 0);
    quillmere::Status s = a_.Main(Context());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "updates: request.json is not a plain file");
    // symlink_status looks at the name itself. Plain exists would follow the link and tell about
    // its target instead.
    EXPECT_FALSE(fs::exists(fs::symlink_status(req)));
    json r = ResultJSON();
    EXPECT_EQ(r["from"], "1.2.0");
    // The request was not read, so there is no target version to report.
    EXPECT_EQ(r["to"], "");
    EXPECT_EQ(r["error"], "updates: request.json is not a plain file");
    EXPECT_TRUE(events_.empty());
  }
}

// The highest key version seen is kept in the state file: 3 is stored, and the later document with
// version 2 leaves it at 3. Both requests are used up without a result and without touching the
// server.
TEST_F(ApplierTest, AKeysOnlyRequestOnlyGrowsTheKeyVersion) {
  a_.root = KeyOf(root_);
  auto keys_doc = [&](int v) {
    // The empty list has to be json::array(), since a bare pair of braces would become null.
    return root_.Envelope("server-keys", json{{"version", v}, {"keys", {release_.text()}}, {"revoked", json::array()}});
  };
  updates::Request r{.keys = keys_doc(3)};
  Write(Data("updates/request.json"), r.Encode());
  ASSERT_TRUE(a_.Main(Context()));
  EXPECT_EQ(Trust{.state = a_.state}.Seen(), 3u);
  r.keys = keys_doc(2);
  Write(Data("updates/request.json"), r.Encode());
  (void)a_.Main(Context());
  EXPECT_EQ(Trust{.state = a_.state}.Seen(), 3u);
  EXPECT_FALSE(fs::exists(Data("updates/request.json")));
  EXPECT_FALSE(fs::exists(Data("updates/result.json")));
  EXPECT_TRUE(events_.empty());
}

// Refusals before anything is stopped: the server keeps running untouched.
TEST_F(ApplierTest, RefusalsLeaveTheServerUntouched) {
  // An empty download keeps the one that matches the manifest. The 4000 'x' have the announced
  // size but another hash, while "short" has 5 bytes and already fails on the size, hence the two
  // different messages.
  struct Case {
    std::string name, layout, version, artifact, download, error;
  } cases[] = {
      {"running version", "tar", "1.2.0", "tar-amd64", "", "updates: version 1.2.0 is not newer than 1.2.0"},
      {"other content", "tar", "1.3.0", "tar-amd64", std::string(4000, 'x'),
       "updates: the download does not match the signed release"},
      {"other size", "tar", "1.3.0", "tar-amd64", "short", "updates: the download is not the announced file"},
      {"nothing for deb", "deb", "1.3.0", "tar-amd64", "", "this release has nothing for this machine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    a_.layout = c.layout;
    Request(ManifestOf(c.version, c.artifact));
    // Replaces the download after the manifest was signed over the good one.
    if (!c.download.empty()) Write(Data("updates/download.bin"), c.download);
    quillmere::Status s = a_.Main(Context());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), c.error);
    json r = ResultJSON();
    EXPECT_EQ(r["error"], c.error);
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["rolled_back"], false);
    // A request refused as not newer does not get as far as naming its target, so "to" stays
    // empty; the later refusals do name it.
    EXPECT_EQ(r["to"], c.version == "1.2.0" ? "" : c.version);
    EXPECT_TRUE(events_.empty());
    EXPECT_EQ(ReadWholeFile(Inst("bin/quillmere")), Program("1.2.0"));
    // A request refused at its checks leaves the download; a refused install removes it.
    EXPECT_EQ(fs::exists(Data("updates/download.bin")), c.version == "1.2.0");
  }
}

TEST_F(ApplierTest, ADebReleaseGoesThroughTheRunHook) {
  a_.layout = "deb";
  std::vector<std::string> ran;
  // Stands in for the package manager: it records the command, then leaves what a successful
  // installation would, the new program and a server answering 1.3.0.
  a_.run = [&](const Context&, const std::string& p, const std::vector<std::string>& args) -> Status {
    ran.push_back(p);
    for (const auto& x : args) ran.push_back(x);
    Write(Inst("bin/quillmere"), Program("1.3.0"), 0755);
    Write(dir_.Join("running"), "1.3.0");
    // An empty running_ sends the health hook to the file just written, whether or not the stop
    // hook ran before.
    running_.clear();
    return Ok();
  };
  Request(ManifestOf("1.3.0", "deb-amd64"));
  ASSERT_TRUE(a_.Main(Context()));
  // The program name and six arguments; the package file comes last and is taken from the work
  // folder.
  ASSERT_EQ(ran.size(), 7u);
  EXPECT_EQ(ran[0], "apt-get");
  EXPECT_EQ(ran[5], "Dpkg::Options::=--force-confold");
  EXPECT_EQ(ran[6], dir_.Join("work/release.deb"));
  EXPECT_EQ(ResultJSON()["ok"], true);
}

TEST_F(ApplierTest, ATarReleaseInstallsThroughItsScript) {
  Release("1.3.0", false);
  running_.clear();
  Request(ManifestOf("1.3.0"));
  ASSERT_TRUE(a_.Main(Context()));
  // No "start" is expected: the install script starts the server itself, and the start hook is for
  // going back.
  EXPECT_EQ(events_, std::vector<std::string>{"stop"});
  EXPECT_EQ(BinaryVersion(Context(), a_.binary).value(), "1.3.0");
  EXPECT_EQ(ReadWholeFile(Inst("web/index.html")), "new web");
  // A release without an engine launcher takes the installed one away.
  EXPECT_FALSE(fs::exists(Inst("bin/quillmere-engine")));
  EXPECT_FALSE(fs::exists(a_.work));
  EXPECT_FALSE(fs::exists(Data("updates/download.bin")));

  std::string raw = ReadWholeFile(Data("updates/result.json"));
  // The result is a single line without even a trailing newline.
  EXPECT_EQ(raw.find('\n'), std::string::npos);
  json r = json::parse(raw);
  EXPECT_EQ(r["from"], "1.2.0");
  EXPECT_EQ(r["to"], "1.3.0");
  EXPECT_EQ(r["ok"], true);
  EXPECT_FALSE(r.contains("error"));
  struct stat st {};
  ASSERT_EQ(::stat(Data("updates/result.json").c_str(), &st), 0);
  // The mask 07777 covers the setuid, setgid and sticky bits too, so none of them may be set.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
}

// Archives that cannot be unpacked fail after the stop, and everything is put back.
TEST_F(ApplierTest, BadArchivesAreRolledBack) {
  struct Case {
    std::string name;
    Entry entry;
    std::string error;
  } cases[] = {
      {"climbs out", {.name = "q/../../escaped", .body = "x"}, ""},
      {"absolute", {.name = "/q/escaped", .body = "x"}, "updates: archive holds \"/q/escaped\", a name outside the release"},
      {"symlink", {.name = "q/link", .type = AE_IFLNK, .link = "/etc/passwd"},
       "updates: archive holds \"q/link\", neither a file nor a folder"},
      {"hard link", {.name = "q/hard", .link = "q/install.sh"},
       "updates: archive holds \"q/hard\", neither a file nor a folder"},
      {"device", {.name = "q/dev", .type = AE_IFCHR}, "updates: archive holds \"q/dev\", neither a file nor a folder"},
  };
  // The cases share one installation, so each starts from what the rollback before it put back,
  // and a leftover of one would show in the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    Release("1.3.0", true, {c.entry});
    Request(ManifestOf("1.3.0"));
    quillmere::Status s = a_.Main(Context());
    ASSERT_FALSE(s);
    // An empty error means that only the failure itself is checked, not its wording.
    if (!c.error.empty()) {
      EXPECT_EQ(s.error().Message(), c.error);
    }
    json r = ResultJSON();
    EXPECT_EQ(r["rolled_back"], true);
    EXPECT_EQ(r["ok"], false);
    // The first stop comes before the install; the second stop and the start belong to the
    // rollback, which stops the server again because a failed install may have started it.
    EXPECT_EQ(events_, (std::vector<std::string>{"stop", "stop", "start"}));
    EXPECT_EQ(ReadWholeFile(Inst("bin/quillmere")), Program("1.2.0"));
    EXPECT_EQ(ReadWholeFile(Inst("bin/quillmere-engine")), "old engine");
    EXPECT_EQ(ReadWholeFile(Inst("web/index.html")), "old web");
    EXPECT_FALSE(fs::exists(dir_.Join("escaped")));
    EXPECT_FALSE(fs::exists(dir_.Join("work")));
  }
}

TEST_F(ApplierTest, TheUnpackedSizeLimitCountsRegularFiles) {
  // The release files hold 5 + 3 = 8 bytes, and the 2 bytes of "top" lie outside a release folder.
  // A limit of 8 passes only because those are not counted, and 7 is one too few.
  Tar(dir_.Join("a.tar.gz"), {{.name = "q/a", .body = "12345"}, {.name = "q/b", .body = "678"}, {.name = "top", .body = "zz"}});
  a_.max_unpacked = 8;
  EXPECT_TRUE(a_.ExtractTar(dir_.Join("a.tar.gz"), dir_.Join("x")));
  EXPECT_EQ(ReadWholeFile(dir_.Join("x/a")), "12345");
  EXPECT_FALSE(fs::exists(dir_.Join("x/top")));
  a_.max_unpacked = 7;
  quillmere::Status s = a_.ExtractTar(dir_.Join("a.tar.gz"), dir_.Join("y"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "updates: archive too large");

  // Through a run: a release beyond the limit is rolled back.
  Release("1.3.0", true);
  // The install script alone is longer than 64 bytes, so this release cannot fit.
  a_.max_unpacked = 64;
  Request(ManifestOf("1.3.0"));
  s = a_.Main(Context());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "updates: archive too large");
  EXPECT_EQ(ResultJSON()["rolled_back"], true);
}

// A new server that keeps answering in the old version: the database comes back byte for
// byte, and the write-ahead log the new server made is gone.
TEST_F(ApplierTest, AServerInTheOldVersionIsRolledBackWithItsDatabase) {
  // The state before the update has a -shm file and no -wal. The rollback thus has to restore the
  // one and remove the other, which the install script creates.
  Write(Data("quillmere.db-shm"), std::string(100, 's'), 0600);
  fs::remove(Data("quillmere.db-wal"));
  fs::copy(dir_.Join("data"), dir_.Join("before"), fs::copy_options::recursive);
  // The answer is 1.2.0 to every request, so the check for 1.3.0 cannot succeed, while the check
  // for the old version after going back does.
  testing::TestServer server([](const testing::SeenRequest&) { return testing::Reply{.body = R"({"version":"1.2.0"})"}; });
  a_.health_limit = std::chrono::seconds(2);
  a_.healthy = [&](const Context& ctx, const std::string& v) {
    return a_.WaitHealthyURL(ctx, server.URL("/api/v1/server/info"), v);
  };
  // The two extra script lines play the new server's writes: they overwrite the database and leave
  // a write-ahead log.
  Release("1.3.0", true, {},
          "printf new > '" + Data("quillmere.db") + "'\nprintf wal > '" + Data("quillmere.db-wal") + "'\n");
  Request(ManifestOf("1.3.0"));
  quillmere::Status s = a_.Main(Context());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "server not healthy: answers in version 1.2.0");
  EXPECT_EQ(ResultJSON()["rolled_back"], true);
  for (std::string f : {"quillmere.db", "quillmere.db-shm"}) {
    // The first argument is the program's own name, as in argv. cmp exits with 0 only if the files
    // are equal byte for byte.
    Command cmp{.path = "/usr/bin/cmp", .args = {"cmp", dir_.Join("before/" + f), Data(f)}};
    EXPECT_TRUE(Output(Context(), cmp)) << f;
    struct stat st {};
    ASSERT_EQ(::stat(Data(f).c_str(), &st), 0);
    // The test created these files under its own uid, so 4321 shows that restored files are given
    // to the server's account, with their mode kept at 0600.
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_FALSE(fs::exists(Data("quillmere.db-wal")));
  EXPECT_EQ(ReadWholeFile(Inst("bin/quillmere-engine")), "old engine");
}

// The stop and start hooks refuse an ended context, so a logged "start" and a running 1.2.0 show
// that going back does not depend on the cancelled one.
TEST_F(ApplierTest, ACancelledRunStillRollsBack) {
  auto [ctx, cancel] = WithCancel(Context());
  Release("1.3.0", true);
  Request(ManifestOf("1.3.0"));
  std::string db = ReadWholeFile(Data("quillmere.db"));
  Write(Data("quillmere.db"), db);
  // A copy of the original hook, which answers the check for the old version once this one has
  // taken its place.
  auto fake = a_.healthy;
  a_.healthy = [&, cancel = cancel](const Context& c, const std::string& v) -> Status {
    if (v == "1.3.0") {
      cancel();  // SIGTERM during the health wait
      Write(Data("quillmere.db"), "changed by the new server");
      // Fails in either case: with the context's own error if it has ended, otherwise with a
      // made-up one.
      return Fail(c.Err().IsNone() ? Error::New("canceled") : c.Err());
    }
    return fake(c, v);
  };
  quillmere::Status s = a_.Main(ctx);
  ASSERT_FALSE(s);
  EXPECT_EQ(ResultJSON()["rolled_back"], true);
  EXPECT_EQ(ReadWholeFile(Data("quillmere.db")), db);
  EXPECT_EQ(events_.back(), "start");
  EXPECT_EQ(running_, "1.2.0");
}

TEST_F(ApplierTest, TheResultIsGivenThroughItsDescriptor) {
  std::string root_file = Data("root-owned");
  Write(root_file, "secret", 0600);
  // Runs once the temporary result file is written and puts a hard link to another file under its
  // name. Changing owner or mode by path would then hit root-owned; through the open descriptor it
  // reaches only the file that was written.
  a_.after_result_write = [&](const std::string& tmp) {
    fs::remove(tmp);
    fs::create_hard_link(root_file, tmp);
  };
  // A version that is not newer is refused, which is enough to get a result written without an
  // install.
  Request(ManifestOf("1.2.0"));
  (void)a_.Main(Context());
  struct stat st {};
  ASSERT_EQ(::stat(root_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Failures of the install itself, from the stop to a rollback that fails too.
TEST_F(ApplierTest, InstallFailuresSayHowFarTheyGot) {
  // A failed stop or a failed copy means nothing was replaced, so rolled_back is false, and after
  // the failed copy the server is only started again. Failures after that go through stop and
  // start once more. In the last case the old version is put back but never answers, so
  // rolled_back is false there as well, and the message joins both errors.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;  // the whole message, or its beginning when it ends with "..."
    std::vector<std::string> events;
    bool rolled_back;
  } cases[] = {
      {"stop fails",
       [&] { a_.stop = [](const Context&) -> Status { return Fail(Error::New("systemctl: exit status 1: boom")); }; },
       "systemctl: exit status 1: boom", {}, false},
      {"copy fails", [&] { fs::remove_all(Inst("web")); },
       "updates: nothing changed, the copy of the current state failed: ...", {"stop", "start"}, false},
      {"old program still there",
       [&] { a_.run = [](const Context&, const std::string&, const std::vector<std::string>&) { return Ok(); }; },
       "updates: 1.2.0 still in place after installing 1.3.0", {"stop", "stop", "start"}, true},
      {"new program mute",
       [&] { a_.installed = [](const Context&) -> quillmere::Result<std::string> { return Fail(Error::New("gone")); }; },
       "updates: the new server does not run: gone", {"stop", "stop", "start"}, true},
      {"going back fails too",
       [&] { a_.healthy = [](const Context&, const std::string&) -> Status { return Fail(Error::New("no answer")); }; },
       "no answer; going back also failed: no answer", {"stop", "stop", "start"}, false},
  };
  // The copied hooks still point at this fixture, so they log to the same events_ after the
  // applier is assigned back.
  Applier pristine = a_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    a_ = pristine;
    events_.clear();
    // Needed after the case that removes the web folder, because the copy of the current state
    // would fail in all later cases too.
    Write(Inst("web/index.html"), "old web");
    Release("1.3.0", true);
    Request(ManifestOf("1.3.0"));
    // Has to come after the web folder is rewritten and the applier is reset, or its changes would
    // be undone.
    c.arrange();
    quillmere::Status s = a_.Main(Context());
    ASSERT_FALSE(s);
    if (c.error.ends_with("...")) {
      // Cuts off the three dots and compares only the beginning, since the rest of the message
      // depends on the system's error.
      EXPECT_TRUE(s.error().Message().starts_with(c.error.substr(0, c.error.size() - 3))) << s.error().Message();
    } else {
      EXPECT_EQ(s.error().Message(), c.error);
    }
    EXPECT_EQ(events_, c.events);
    json r = ResultJSON();
    EXPECT_EQ(r["rolled_back"], c.rolled_back);
    EXPECT_EQ(r["error"], s.error().Message());
    EXPECT_FALSE(fs::exists(a_.work));
    EXPECT_FALSE(fs::exists(Data("updates/download.bin")));
  }
}

// A result that cannot be written changes nothing of what the run reports.
TEST_F(ApplierTest, AnUnwritableResultKeepsTheOutcome) {
  // Without an account the result cannot be handed over, so none is left. The reason goes to
  // stderr, and the run still returns its own outcome, first a refusal and then a success.
  a_.owner = [] { return quillmere::Result<Account>(Fail(Error::New("no such account"))); };
  Request(ManifestOf("1.2.0"));
  ::testing::internal::CaptureStderr();
  quillmere::Status s = a_.Main(Context());
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "updates: version 1.2.0 is not newer than 1.2.0");
  EXPECT_EQ(err, "updates: result: no such account\n");
  EXPECT_FALSE(fs::exists(Data("updates/result.json")));

  Release("1.3.0", false);
  running_.clear();
  Request(ManifestOf("1.3.0"));
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(a_.Main(Context()));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("updates: result:"), std::string::npos);
}

TEST(HealthURL, UnspecifiedHostsBecomeLoopback) {
  struct {
    std::string addr, url;
  } cases[] = {
      {":8097", "http://127.0.0.1:8097/api/v1/server/info"},
      {"0.0.0.0:8097", "http://127.0.0.1:8097/api/v1/server/info"},
      {"[::]:8097", "http://127.0.0.1:8097/api/v1/server/info"},
      {"[::1]:8097", "http://[::1]:8097/api/v1/server/info"},
      {"192.168.1.4:80", "http://192.168.1.4:80/api/v1/server/info"},
  };
  for (const auto& c : cases) EXPECT_EQ(HealthURL(c.addr).value(), c.url) << c.addr;
  // An address without a port is an error; no default port is filled in.
  EXPECT_FALSE(HealthURL("no port"));
}

// Trailing blank lines and surrounding spaces are dropped before the last line is picked, and a
// line of 400 characters is cut to 300.
TEST(LastLine, KeepsTheEndOfTheOutput) {
  EXPECT_EQ(LastLine("  first\nsecond\nE: broken package \n\n"), "E: broken package");
  EXPECT_EQ(LastLine("one"), "one");
  EXPECT_EQ(LastLine(std::string(400, 'x')).size(), 300u);
}

}  // namespace
}  // namespace quillmere::updates
