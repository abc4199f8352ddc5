// The update service against a release server on loopback: checks and their refusals, the
// download and the hand-over of a release, the wait for playback, the withdrawal of a request
// nobody takes, the keys-only request and the automatic policy. Passes of the loop run one at
// a time through ServicePeer.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "base/base64.h"
#include "base/strings.h"
#include "modules/repo/repo.h"
#include "testing/eventually.h"
#include "testing/signer.h"
#include "testing/tempdir.h"
#include "testing/test_server.h"
#include "updates/service.h"

namespace quillmere::updates {

class ServicePeer {
 public:
  static void Tick(Service& s, const Context& ctx) { s.Tick(ctx); }
};

namespace {

using json = nlohmann::ordered_json;

Key KeyOf(const testing::Signer& s) {
  modules::repo::PublicKey k = s.key();
  return Key(k.begin(), k.end());
}

// Today at a local hour and 30 minutes.
Time LocalAt(int hour) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  tm.tm_hour = hour;
  tm.tm_min = 30;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return Clock::from_time_t(std::mktime(&tm));
}

std::string Decode(const json& v) {
  std::vector<uint8_t> b = DecodeBase64(v.get<std::string>()).value();
  return std::string(b.begin(), b.end());
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    artifact_ = std::string(5000, 'q') + "end";
    keys_doc_ = KeysDoc(1);
    Publish(ManifestOf("1.2.0"));
  }

  // The release server: the files published, 404 for anything else.
  testing::Reply Serve(const testing::SeenRequest& r) {
    std::lock_guard lock(mu_);
    if (r.target == "/stable/keys.json" && !keys_doc_.empty()) return {.body = keys_doc_};
    if (r.target == "/files/q.tar.gz" && !body_.empty()) return {.body = body_};
    if (auto it = files_.find(r.target); it != files_.end()) return {.body = it->second};
    return {.status = 404, .body = "not here"};
  }
  std::string KeysDoc(uint64_t version) {
    return root_.Envelope("server-keys",
                          json{{"version", version}, {"keys", {release_.text()}}, {"revoked", json::array()}});
  }
  json ManifestOf(const std::string& version) {
    return {{"version", version},
            {"released_at", "2026-12-01T10:00:00Z"},
            {"notes", "Notes de version"},
            {"artifacts",
             {{"tar-amd64",
               {{"url", server_.URL("/files/q.tar.gz")}, {"sha256", modules::repo::Sha256Hex(artifact_)},
                {"size", artifact_.size()}}}}},
            {"expires", FormatRFC3339(now_ + hours(24 * 30))}};
  }
  // The manifest's bytes signed by signer (the release key by default).
  std::string Publish(const json& m, const testing::Signer* signer = nullptr) {
    std::string bytes = m.dump();
    std::lock_guard lock(mu_);
    files_["/stable/latest.json"] = bytes;
    files_["/stable/latest.json.sig"] = (signer ? *signer : release_).SignBytes(std::string(kSignedPrefix) + bytes);
    return bytes;
  }
  void SetKeysDoc(std::string doc) {
    std::lock_guard lock(mu_);
    keys_doc_ = std::move(doc);
  }
  void SetBody(std::string body) {
    std::lock_guard lock(mu_);
    body_ = std::move(body);
  }

  // A service of the fixture's folder that has already accepted the first keys document
  // (unless fresh), so that its checks leave no keys-only request behind.
  std::shared_ptr<Service> New(std::string layout = "tar", bool fresh = false) {
    if (!fresh) {
      std::filesystem::create_directories(dir_.Join("updates"));
      std::ofstream(File("keys-version")) << "1\n";
    }
    auto s = std::make_shared<Service>(Options{.dir = dir_.Join("updates"),
                                               .version = "1.1.0",
                                               .root = KeyOf(root_),
                                               .layout = layout,
                                               .now = [this] {
                                                 std::lock_guard lock(clock_mu_);
                                                 return now_;
                                               },
                                               .allow_local = true,
                                               .free_bytes = [this](std::string_view) -> std::optional<uint64_t> {
                                                 int64_t f = free_.load();
                                                 if (f < 0) return std::nullopt;
                                                 return f;
                                               }});
    s->Configure(On());
    return s;
  }
  Settings On(std::string policy = "notify", int start = 3, int end = 6) {
    return {.enabled = true, .url = server_.URL("/stable/latest.json"), .policy = policy, .window_start = start,
            .window_end = end};
  }
  void Advance(Duration d) {
    std::lock_guard lock(clock_mu_);
    now_ += d;
  }
  void Tick(Service& s) { ServicePeer::Tick(s, ctx_); }
  // A service that found 1.2.0, downloaded it and wrote its request.
  std::shared_ptr<Service> Applying() {
    SetBody(artifact_);
    std::shared_ptr<Service> s = New();
    EXPECT_FALSE(s->Check(ctx_).error);
    EXPECT_FALSE(s->Apply(false).error);
    Tick(*s);
    return s;
  }
  std::string File(const std::string& name) { return dir_.Join("updates/" + name); }
  bool Exists(const std::string& name) { return std::filesystem::exists(File(name)); }
  std::string Code(const Answer& a) { return a.error ? std::string(ErrorCodeOf(*a.error)) : ""; }

  testing::TempDir dir_;
  testing::Signer release_{dir_, "release"};
  testing::Signer root_{dir_, "root"};
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::string keys_doc_, body_, artifact_;
  std::mutex clock_mu_;
  Time now_ = LocalAt(12);
  std::atomic<int64_t> free_{-1};  // -1: the free space is not known
  testing::TestServer server_{[this](const testing::SeenRequest& r) { return Serve(r); }};
  Context ctx_;
};

TEST_F(ServiceTest, ACheckFindsANewerSignedReleaseAndForgetsItWhenNothingIsNewer) {
  std::shared_ptr<Service> s = New();
  json before = s->Status().ToJSON();
  EXPECT_EQ(before["state"], "idle");
  EXPECT_TRUE(before["latest"].is_null());
  EXPECT_TRUE(before["last_check"].is_null());
  EXPECT_TRUE(before["last_result"].is_null());
  EXPECT_EQ(before["managed"], true);

  Answer a = s->Check(ctx_);
  ASSERT_FALSE(a.error) << a.error->Message() << " " << a.status.last_error;
  json st = a.status.ToJSON();
  EXPECT_EQ(st["state"], "available");
  EXPECT_EQ(st["latest"], (json{{"version", "1.2.0"}, {"released_at", "2026-12-01T10:00:00Z"},
                                {"notes", "Notes de version"}, {"size_bytes", artifact_.size()}}));
  EXPECT_EQ(st["last_check"], FormatRFC3339(now_));
  EXPECT_FALSE(st.contains("last_error"));
  std::vector<testing::SeenRequest> seen = server_.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "/stable/latest.json");
  EXPECT_EQ(seen[1].target, "/stable/latest.json.sig");
  EXPECT_EQ(seen[2].target, "/stable/keys.json");
  for (const auto& r : seen) {
    EXPECT_EQ(r.header.Get("Cache-Control"), "no-cache");
    EXPECT_EQ(r.header.Get("User-Agent"), "Quillmere/1.1.0");
  }

  Publish(ManifestOf("v1.1.0"));
  a = s->Check(ctx_);
  ASSERT_FALSE(a.error);
  EXPECT_EQ(a.status.state, "idle");
  EXPECT_FALSE(a.status.latest);
}

TEST_F(ServiceTest, RefusedSourcesKeepTheirReasonAndLeaveTheKnownReleaseAlone) {
  SetKeysDoc(KeysDoc(2));
  std::shared_ptr<Service> s = New();
  ASSERT_FALSE(s->Check(ctx_).error);
  json expired = ManifestOf("1.3.0");
  expired["expires"] = FormatRFC3339(now_);
  json no_expiry = ManifestOf("1.3.0");
  no_expiry.erase("expires");
  struct Case {
    const char* name;
    std::function<void()> publish;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"signed by another key", [&] { Publish(ManifestOf("1.3.0"), &root_); }, "updates: the signature does not match"},
      {"re-encoded",
       [&] {
         Publish(ManifestOf("1.3.0"));
         std::lock_guard lock(mu_);
         files_["/stable/latest.json"] = ManifestOf("1.3.0").dump(1);
       },
       "updates: the signature does not match"},
      {"expired", [&] { Publish(expired); }, "updates: the update manifest is out of date: it expired on"},
      {"without expiry", [&] { Publish(no_expiry); }, "it carries no expiry date"},
      {"an older keys document",
       [&] {
         Publish(ManifestOf("1.3.0"));
         SetKeysDoc(KeysDoc(1));
       },
       "repo: older than what this server has already seen"},
      {"no keys document after one was accepted", [&] { SetKeysDoc(""); }, "updates: the list of release keys is missing"},
      {"no signature",
       [&] {
         SetKeysDoc(KeysDoc(2));
         std::lock_guard lock(mu_);
         files_.erase("/stable/latest.json.sig");
       },
       "signature: HTTP 404"},
  };
  for (const Case& c : cases) {
    c.publish();
    Answer a = s->Check(ctx_);
    ASSERT_TRUE(a.error) << c.name;
    EXPECT_EQ(ErrorCodeOf(*a.error), "update_source_failed") << c.name;
    EXPECT_EQ(a.error->Message(), "the update source did not answer properly");
    EXPECT_NE(a.status.last_error.find(c.reason), std::string::npos) << c.name << ": " << a.status.last_error;
    ASSERT_TRUE(a.status.latest) << c.name;
    EXPECT_EQ(a.status.latest->version, "1.2.0") << c.name;
    EXPECT_EQ(a.status.state, "available") << c.name;
  }
}

TEST_F(ServiceTest, WhatCannotRunAnswersUpdateDisabledWithoutTouchingTheLastCheck) {
  std::shared_ptr<Service> s = New();
  s->Configure({.enabled = false, .url = server_.URL("/stable/latest.json")});
  EXPECT_EQ(Code(s->Check(ctx_)), "update_disabled");
  EXPECT_EQ(Code(s->Apply(false)), "update_disabled");
  s->Configure({.enabled = true});
  EXPECT_EQ(Code(s->Check(ctx_)), "update_disabled");
  EXPECT_FALSE(s->Status().last_check);
  s->Configure(On());
  Answer none = s->Apply(true);
  EXPECT_EQ(Code(none), "update_none");
  EXPECT_EQ(none.error->Message(), "no newer release is known");

  // No key at all, then a key but a layout nobody can replace.
  Service keyless(Options{.dir = dir_.Join("u2"), .version = "1.1.0", .layout = "tar"});
  keyless.Configure(On());
  EXPECT_EQ(keyless.Unavailable(),
            "Cette version n'a pas de clé de signature : elle ne peut pas vérifier une mise à jour.");
  EXPECT_EQ(Code(keyless.Check(ctx_)), "update_disabled");
  EXPECT_FALSE(keyless.Status().managed);
  Service manual(Options{.dir = dir_.Join("u3"), .version = "1.1.0", .root = KeyOf(root_)});
  manual.Configure(On());
  EXPECT_TRUE(manual.Unavailable().starts_with("Cette installation est gérée autrement"));
  EXPECT_EQ(Code(manual.Check(ctx_)), "update_disabled");
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(ServiceTest, AReleaseWithNothingForThisMachineIsNotOffered) {
  json images_only = ManifestOf("1.2.0");
  images_only.erase("artifacts");
  images_only["images"] = {{"amd64", {{"ref", "registry.example.org/quillmere/server"},
                                      {"digest", "sha256:" + std::string(64, 'c')}}}};
  Publish(images_only);
  Answer host = New("tar")->Check(ctx_);
  EXPECT_EQ(Code(host), "update_no_artifact");
  EXPECT_EQ(host.status.last_error, "this release has nothing for this machine");
  EXPECT_FALSE(host.status.latest);
  std::shared_ptr<Service> docker = New("docker");
  EXPECT_EQ(Code(docker->Check(ctx_)), "update_needs_socket");

  // With the agent able to replace images nothing is downloaded: the request goes at once.
  std::filesystem::create_directories(dir_.Join("updates"));
  std::ofstream(File("agent.json")) << R"({"images":true})";
  ASSERT_FALSE(docker->Check(ctx_).error);
  ASSERT_FALSE(docker->Apply(false).error);
  Tick(*docker);
  EXPECT_EQ(docker->Status().state, "applying");
  EXPECT_TRUE(Exists("request.json"));
  EXPECT_FALSE(Exists("download.bin"));
}

TEST_F(ServiceTest, ApplyDownloadsTheReleaseAndHandsItOver) {
  std::string bytes = Publish(ManifestOf("1.2.0"));
  std::shared_ptr<Service> s = New();
  ASSERT_FALSE(s->Check(ctx_).error);
  SetBody(artifact_);
  Answer asked = s->Apply(false);
  ASSERT_FALSE(asked.error);
  EXPECT_EQ(asked.status.state, "available");  // the loop does the work
  Tick(*s);
  updates::Status st = s->Status();
  EXPECT_EQ(st.state, "applying") << st.last_error;
  EXPECT_EQ(st.progress, 1.0);
  EXPECT_EQ(testing::ReadWholeFile(File("download.bin")), artifact_);
  EXPECT_FALSE(Exists("download.bin.part"));
  EXPECT_FALSE(Exists("request.json.tmp"));
  struct stat info{};
  ASSERT_EQ(stat(File("request.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  json req = json::parse(testing::ReadWholeFile(File("request.json")));
  EXPECT_EQ(Decode(req["manifest"]), bytes);
  EXPECT_EQ(Decode(req["signature"]).size(), 64u);
  EXPECT_EQ(Decode(req["keys"]), keys_doc_);
  EXPECT_EQ(Code(s->Apply(true)), "update_in_progress");

  // The applier leaves its result; the status shows it.
  std::ofstream(File("result.json")) << R"({"from":"1.0.0","to":"1.1.0","ok":true,"rolled_back":false,"finished_at":"2026-12-01T10:00:00Z"})";
  EXPECT_EQ(s->Status().ToJSON()["last_result"]["to"], "1.1.0");
}

TEST_F(ServiceTest, ADownloadThatIsNotTheAnnouncedFileLeavesNothing) {
  json upper = ManifestOf("1.2.0");
  upper["artifacts"]["tar-amd64"]["sha256"] = strings::ToUpper(modules::repo::Sha256Hex(artifact_));
  struct Case {
    const char* name;
    json manifest;
    std::string body;
    std::string error;
  };
  std::vector<Case> cases = {
      {"one byte short", ManifestOf("1.2.0"), artifact_.substr(1), "download: the file is not what the release announces"},
      {"one byte long", ManifestOf("1.2.0"), artifact_ + "x", "download: the file is not what the release announces"},
      {"digest in upper case", upper, artifact_, "download: the file is not what the release announces"},
      {"missing", ManifestOf("1.2.0"), "", "download: HTTP 404"},
  };
  for (const Case& c : cases) {
    Publish(c.manifest);
    SetBody(c.body);
    std::filesystem::remove_all(dir_.Join("updates"));
    std::shared_ptr<Service> s = New();
    ASSERT_FALSE(s->Check(ctx_).error) << c.name;
    ASSERT_FALSE(s->Apply(true).error) << c.name;
    Tick(*s);
    updates::Status st = s->Status();
    EXPECT_EQ(st.state, "available") << c.name;
    EXPECT_EQ(st.last_error, c.error) << c.name;
    EXPECT_EQ(st.progress, 0) << c.name;
    EXPECT_FALSE(Exists("download.bin")) << c.name;
    EXPECT_FALSE(Exists("download.bin.part")) << c.name;
    EXPECT_FALSE(Exists("request.json")) << c.name;
    // The wanted mark went with the failure: another pass does nothing.
    Tick(*s);
    EXPECT_EQ(s->Status().state, "available") << c.name;
  }
}

TEST_F(ServiceTest, TheDownloadNeedsTheReleaseSizeAndTwoHundredMebibytesFree) {
  SetBody(artifact_);
  std::shared_ptr<Service> s = New();
  ASSERT_FALSE(s->Check(ctx_).error);
  free_ = artifact_.size() + kSpareBytes - 1;
  ASSERT_FALSE(s->Apply(true).error);
  Tick(*s);
  EXPECT_EQ(s->Status().last_error, "not enough free disk space for this release");
  EXPECT_EQ(s->Status().state, "available");
  free_ = artifact_.size() + kSpareBytes;
  ASSERT_FALSE(s->Apply(true).error);
  Tick(*s);
  EXPECT_EQ(s->Status().state, "applying");
}

TEST_F(ServiceTest, WaitsForPlaybackUnlessForcedAndDownloadsOnce) {
  SetBody(artifact_);
  std::shared_ptr<Service> s = New();
  int asked = 0;
  s->SetBusy([&](const Context&) -> quillmere::Result<bool> {
    ++asked;
    return true;
  });
  ASSERT_FALSE(s->Check(ctx_).error);
  ASSERT_FALSE(s->Apply(false).error);
  Tick(*s);
  EXPECT_EQ(s->Status().state, "waiting_for_playback");
  EXPECT_TRUE(Exists("download.bin"));
  EXPECT_FALSE(Exists("request.json"));
  Tick(*s);
  EXPECT_EQ(s->Status().state, "waiting_for_playback");
  EXPECT_EQ(asked, 2);
  size_t downloads = 0;
  for (const auto& r : server_.Requests()) downloads += r.target == "/files/q.tar.gz";
  EXPECT_EQ(downloads, 1u);

  // Forced: the next pass writes the request although playback goes on.
  ASSERT_FALSE(s->Apply(true).error);
  ASSERT_FALSE(s->Apply(false).error);  // a later request without force keeps it forced
  Tick(*s);
  EXPECT_EQ(s->Status().state, "applying");
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(Exists("request.json"));
}

TEST_F(ServiceTest, ARequestNobodyTakesIsWithdrawnAfterThreeMinutes) {
  std::shared_ptr<Service> s = Applying();
  ASSERT_EQ(s->Status().state, "applying");
  Advance(minutes(3) - seconds(1));
  Tick(*s);
  EXPECT_EQ(s->Status().state, "applying");
  EXPECT_TRUE(Exists("request.json"));
  Advance(seconds(1));
  Tick(*s);
  updates::Status st = s->Status();
  EXPECT_EQ(st.state, "available");
  EXPECT_EQ(st.last_error, "the installer did not answer: is quillmere-update.path active?");
  EXPECT_FALSE(Exists("request.json"));
  EXPECT_TRUE(st.latest);
}

TEST_F(ServiceTest, ARequestTakenThenRefusedBringsTheReleaseBack) {
  std::shared_ptr<Service> s = Applying();
  ASSERT_EQ(s->Status().state, "applying");
  std::filesystem::remove(File("request.json"));  // taken by the applier
  // A result from before this request, then a success, change nothing.
  auto result = [&](bool ok, Time at) {
    std::ofstream(File("result.json"))
        << json{{"from", "1.1.0"}, {"to", "1.2.0"}, {"ok", ok}, {"rolled_back", false},
                {"error", ok ? "" : "updates: the download does not match the signed release"},
                {"finished_at", FormatRFC3339(at)}}
               .dump();
  };
  result(false, now_ - seconds(1));
  Tick(*s);
  EXPECT_EQ(s->Status().state, "applying");
  result(true, now_ + seconds(5));
  Tick(*s);
  EXPECT_EQ(s->Status().state, "applying");
  result(false, now_ + seconds(5));
  Tick(*s);
  updates::Status st = s->Status();
  EXPECT_EQ(st.state, "available");
  EXPECT_EQ(st.last_error, "updates: the download does not match the signed release");
  ASSERT_TRUE(st.last_result);
  EXPECT_FALSE(st.last_result->ok);
  EXPECT_FALSE(s->Apply(false).error);
}

TEST_F(ServiceTest, ANewerKeysDocumentGoesToTheRootServiceUnlessARequestIsPending) {
  std::shared_ptr<Service> s = New("tar", true);
  ASSERT_FALSE(s->Check(ctx_).error);
  json req = json::parse(testing::ReadWholeFile(File("request.json")));
  EXPECT_TRUE(req["manifest"].is_null());
  EXPECT_TRUE(req["signature"].is_null());
  EXPECT_EQ(Decode(req["keys"]), keys_doc_);
  EXPECT_EQ(testing::ReadWholeFile(File("keys-version")), "1\n");
  struct stat info{};
  ASSERT_EQ(stat(dir_.Join("updates").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0750u);
  ASSERT_EQ(stat(File("request.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  // The same document again: nothing new to pass on.
  std::filesystem::remove(File("request.json"));
  ASSERT_FALSE(s->Check(ctx_).error);
  EXPECT_FALSE(Exists("request.json"));
  // A newer one while a request waits: the pending request keeps its place.
  std::ofstream(File("request.json")) << "pending";
  SetKeysDoc(KeysDoc(2));
  ASSERT_FALSE(s->Check(ctx_).error);
  EXPECT_EQ(testing::ReadWholeFile(File("request.json")), "pending");
  EXPECT_EQ(testing::ReadWholeFile(File("keys-version")), "2\n");
}

TEST_F(ServiceTest, TheAutomaticPolicyInstallsWithinItsHoursAndNeverANewMajorOrAFailedVersion) {
  SetBody(artifact_);
  struct Case {
    const char* name;
    std::string version;
    int start, end;
    std::string failed;  // "to" of a failed result.json
    bool installs;
  };
  // The clock is at 12:30 local time.
  std::vector<Case> cases = {
      {"inside", "1.2.0", 12, 13, "", true},
      {"window passing midnight", "1.2.0", 22, 13, "", true},
      {"outside", "1.2.0", 13, 12, "", false},
      {"empty window", "1.2.0", 12, 12, "", false},
      {"new major", "2.0.0", 12, 13, "", false},
      {"failed before", "1.2.0", 12, 13, "1.2.0", false},
      {"a newer one after a failure", "1.3.0", 12, 13, "1.2.0", true},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir_.Join("updates"));
    if (!c.failed.empty()) {
      std::filesystem::create_directories(dir_.Join("updates"));
      std::ofstream(File("result.json"))
          << json{{"from", "1.1.0"}, {"to", c.failed}, {"ok", false}, {"rolled_back", true}, {"finished_at", FormatRFC3339(now_)}}.dump();
    }
    Publish(ManifestOf(c.version));
    std::shared_ptr<Service> s = New();
    s->Configure(On("auto", c.start, c.end));
    Tick(*s);  // checks (never checked yet), then installs when due
    EXPECT_EQ(s->Status().state, c.installs ? "applying" : "available") << c.name;
    EXPECT_EQ(Exists("request.json"), c.installs) << c.name;
    if (c.installs) continue;
    // An administrator's request installs what the policy would not.
    ASSERT_FALSE(s->Apply(false).error) << c.name;
    Tick(*s);
    EXPECT_EQ(s->Status().state, "applying") << c.name;
  }
}

TEST_F(ServiceTest, TheModulePolicyFollowsTheSwitchThePolicyAndTheHours) {
  std::shared_ptr<Service> s = New();
  struct Case {
    Settings settings;
    bool enabled, due;
  };
  for (const Case& c : std::vector<Case>{{{.enabled = false, .policy = "auto", .window_start = 12, .window_end = 13}, false, false},
                                         {{.enabled = true, .policy = "notify", .window_start = 12, .window_end = 13}, true, false},
                                         {{.enabled = true, .policy = "auto", .window_start = 12, .window_end = 13}, true, true},
                                         {{.enabled = true, .policy = "auto", .window_start = 3, .window_end = 6}, true, false}}) {
    s->Configure(c.settings);
    ModuleDue d = s->ModulePolicy();
    EXPECT_EQ(d.enabled, c.enabled);
    EXPECT_EQ(d.due, c.due);
  }
}

TEST_F(ServiceTest, TheLoopChecksAtOnceAndAnApplyWakesIt) {
  SetBody(artifact_);
  std::shared_ptr<Service> s = New();
  auto [ctx, cancel] = WithCancel(Context{});
  std::thread loop([&, c = ctx] { s->Run(c); });
  EXPECT_TRUE(testing::Eventually([&] { return s->Status().state == "available"; }));
  ASSERT_FALSE(s->Apply(false).error);
  EXPECT_TRUE(testing::Eventually([&] { return s->Status().state == "applying"; }));
  cancel();
  loop.join();
}

TEST_F(ServiceTest, TheModuleTakesItsSettingsAndDeclaresItsSources) {
  std::shared_ptr<Service> s = New();
  Module m(s, "https://releases.example.org/stable/latest.json", "");
  modules::Manifest man = m.Manifest();
  EXPECT_EQ(man.id, "system.updates");
  EXPECT_TRUE(man.core);
  ASSERT_EQ(man.network.size(), 1u);
  EXPECT_EQ(man.network[0].host, "releases.example.org");
  EXPECT_EQ(Module(s, "", "https://modules.example.org").Manifest().network.size(), 2u);
  EXPECT_EQ(Module(s, "", "").Manifest().network[0].host, "la source réglée ci-dessous");
  ASSERT_EQ(man.settings.size(), 4u);
  EXPECT_EQ(man.settings[3].default_value, json("https://releases.example.org/stable/latest.json"));

  m.Configure(ctx_, true, {{"policy", "auto"}, {"window_start", 22.7}, {"window_end", 2}, {"url", ""}});
  updates::Status st = s->Status();
  EXPECT_TRUE(st.enabled);
  EXPECT_EQ(st.policy, "auto");
  m.Configure(ctx_, true, {{"policy", "auto"}, {"window_start", 12.9}, {"window_end", 13}});
  EXPECT_TRUE(s->ModulePolicy().due);
  // The module's check is a check of the source.
  m.Configure(ctx_, true, {{"url", server_.URL("/stable/latest.json")}});
  ASSERT_TRUE(m.Check(ctx_));
  EXPECT_EQ(s->Status().state, "available");
  m.Configure(ctx_, false, {});
  quillmere::Status off = m.Check(ctx_);
  ASSERT_FALSE(off);
  EXPECT_EQ(ErrorCodeOf(off.error()), "update_disabled");
}

}  // namespace
}  // namespace quillmere::updates
