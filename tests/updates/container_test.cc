// The container applier over an app volume held by a real `quillmere launch`: the launcher
// runs in a private mount namespace whose /opt is a fresh tmpfs (the machine's own /opt is
// never read or written), and the test reaches its app volume through /proc/<pid>/root.
// Releases are archives made here whose "quillmere" is a small server answering the server
// information route in its own version.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/process.h"
#include "modules/repo/repo.h"
#include "testing/eventually.h"
#include "testing/httpclient.h"
#include "testing/signer.h"
#include "testing/tempdir.h"
#include "testing/test_server.h"
#include "updates/applier.h"
#include "archive.h"
#include "updates/launcher.h"

namespace quillmere::updates {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A program that serves {"version": v} at every path on QUILLMERE_HTTP_ADDR until SIGTERM.
std::string FakeServer(const std::string& version) {
  return "#!/bin/sh\nexec /usr/bin/python3 -c '\n"
         "import http.server, json, os, signal, sys\n"
         "host, port = os.environ[\"QUILLMERE_HTTP_ADDR\"].rsplit(\":\", 1)\n"
         "class H(http.server.BaseHTTPRequestHandler):\n"
         "    def do_GET(self):\n"
         "        b = json.dumps({\"version\": \"" + version + "\"}).encode()\n"
         "        self.send_response(200)\n"
         "        self.send_header(\"Content-Length\", str(len(b)))\n"
         "        self.end_headers()\n"
         "        self.wfile.write(b)\n"
         "    def log_message(self, *a):\n"
         "        pass\n"
         "signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))\n"
         "http.server.HTTPServer.allow_reuse_address = True\n"
         "http.server.HTTPServer((host, int(port)), H).serve_forever()\n"
         "'\n";
}

// The archive's bytes.
std::string TarBytes(const std::string& path, const std::vector<Entry>& entries) {
  Tar(path, entries);
  return testing::ReadWholeFile(path);
}

class ContainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Command probe{.path = "/usr/bin/unshare", .args = {"unshare", "-m", "sh", "-c", "mount -t tmpfs tmpfs /opt"}};
    quillmere::Result<Process> p = Start(probe);
    if (!p || !p->Wait().value().Success()) GTEST_SKIP() << "no private mount namespace here (unshare -m refused)";
    if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is not installed";
    fs::create_directories(tmp_.Join("data"));
  }
  void TearDown() override {
    if (launcher_) {
      (void)launcher_->Signal(SIGTERM);
      (void)launcher_->Wait();
    }
  }
  // Starts `quillmere launch` in its namespace; the app volume as the test reaches it.
  void Launch() {
    std::string script = "mount -t tmpfs tmpfs /opt && mkdir -p /opt/quillmere/app && exec \"$0\" launch";
    Command c{.path = "/usr/bin/unshare",
              .args = {"unshare", "-m", "--propagation", "private", "sh", "-c", script, QM_BINARY_DIR "/quillmere"}};
    // An engine that answers nothing: the server skips the long detection of a real one.
    std::ofstream(tmp_.Join("silent-ffmpeg")) << "#!/bin/sh\nexit 1\n";
    fs::permissions(tmp_.Join("silent-ffmpeg"), fs::perms(0755));
    c.env = std::vector<std::string>{"QUILLMERE_DATA_DIR=" + tmp_.Join("data"),
                                     "QUILLMERE_FFMPEG_PATH=" + tmp_.Join("silent-ffmpeg"),
                                     "QUILLMERE_HTTP_ADDR=127.0.0.1:" + std::to_string(port_), "TMPDIR=" + tmp_.path(),
                                     "PATH=/usr/bin:/bin"};
    int log = open(tmp_.Join("log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    c.stderr_fd = c.stdout_fd = log;
    quillmere::Result<Process> p = Start(c);
    close(log);
    ASSERT_TRUE(p) << p.error().Message();
    launcher_ = *p;
    app_ = "/proc/" + std::to_string(launcher_->pid()) + "/root/opt/quillmere/app";
    ASSERT_TRUE(testing::Eventually([&] { return fs::exists(app_); }));
    ASSERT_TRUE(WaitFor("1.1.0", 120s)) << testing::ReadWholeFile(tmp_.Join("log"));
  }
  // Waits until the server answers in the version.
  bool WaitFor(const std::string& version, Duration limit) {
    Applier l;
    l.health_limit = limit;
    return static_cast<bool>(l.WaitHealthyURL(Context(), URL(), version));
  }
  std::string URL() { return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/server/info"; }
  Applier Make() {
    Applier a = NewContainerApplierIn(app_, tmp_.Join("data"), "1.1.0", {});
    a.work = tmp_.Join("work");
    a.owner = nullptr;
    a.healthy = [this](const Context& ctx, const std::string& v) {
      Applier l;
      l.health_limit = v == "1.1.0" ? Duration(120s) : health_limit_;
      return l.WaitHealthyURL(ctx, URL(), v);
    };
    return a;
  }
  // Installs the archive as the release of version through the applier's install.
  quillmere::Status Install(Applier& a, const std::string& version, const std::vector<Entry>& entries) {
    std::string bytes = TarBytes(tmp_.Join("release.tar.gz"), entries);
    std::ofstream(tmp_.Join("data/updates/download.bin"), std::ios::binary) << bytes;
    Manifest m;
    m.version = version;
    m.artifacts["tar-amd64"] = Artifact{.url = "https://releases.example/q.tar.gz",
                                        .sha256 = modules::repo::Sha256Hex(bytes),
                                        .size = static_cast<int64_t>(bytes.size())};
    result_ = Result{};
    quillmere::Status s = a.Install(Context(), result_, m);
    fs::remove_all(a.work);
    a.version = a.Current();
    return s;
  }
  std::vector<Entry> Release(const std::string& version, const std::string& answers) {
    std::string top = "quillmere-" + version + "/";
    return {{.name = top, .type = AE_IFDIR, .perm = 0755},
            {.name = top + "quillmere", .body = FakeServer(answers), .perm = 0755},
            {.name = top + "web/index.html", .body = "web " + version},
            {.name = top + "install.sh", .body = "#!/bin/sh\nexit 1\n", .perm = 0755}};
  }

  testing::TempDir tmp_;
  int port_ = testing::FreePort();
  std::optional<Process> launcher_;
  std::string app_;
  Duration health_limit_ = 60s;
  Result result_;
};

TEST_F(ContainerTest, ReleasesGoIntoTheAppVolumeUnderAHoldAndFailuresComeBack) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  fs::create_directories(tmp_.Join("data/updates"));
  Applier a = Make();
  ASSERT_EQ(a.version, "1.1.0");

  // From the image: a release answering in another version is rolled back by emptying the
  // volume, and the image's server answers again.
  health_limit_ = 5s;
  quillmere::Status s = Install(a, "1.2.0", Release("1.2.0", "1.2.1"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "server not healthy: answers in version 1.2.1");
  EXPECT_TRUE(result_.rolled_back);
  EXPECT_FALSE(fs::exists(app_ + "/release"));
  EXPECT_FALSE(fs::exists(app_ + "/hold"));
  EXPECT_EQ(a.version, "1.1.0");

  // A good release is swapped in and runs.
  health_limit_ = 60s;
  ASSERT_TRUE(Install(a, "1.2.0", Release("1.2.0", "1.2.0"))) << testing::ReadWholeFile(tmp_.Join("log"));
  EXPECT_EQ(ReadRelease(app_), "1.2.0");
  EXPECT_EQ(testing::ReadWholeFile(app_ + "/release/web/index.html"), "web 1.2.0");
  EXPECT_FALSE(fs::exists(app_ + "/release/install.sh"));
  EXPECT_FALSE(fs::exists(app_ + "/release.next"));
  EXPECT_FALSE(fs::exists(app_ + "/release.old"));
  EXPECT_FALSE(fs::exists(tmp_.Join("data/updates/held")));
  EXPECT_EQ(a.version, "1.2.0");
  EXPECT_NE(testing::ReadWholeFile(tmp_.Join("log")).find("launch: version 1.2.0, from the app volume"), std::string::npos);

  // Failures once the server is held come back at once: the hold in force is kept, the
  // previous release stays or is put back, and it answers again.
  struct Case {
    std::string name;
    std::vector<Entry> entries;
    std::string want;
  } cases[] = {
      {"a link in the archive",
       {{.name = "q/", .type = AE_IFDIR, .perm = 0755},
        {.name = "q/quillmere", .body = FakeServer("1.3.0"), .perm = 0755},
        {.name = "q/web", .type = AE_IFLNK, .link = "/etc"}},
       "updates: archive holds \"q/web\", neither a file nor a folder"},
      {"no server", {{.name = "q/", .type = AE_IFDIR, .perm = 0755}, {.name = "q/web/index.html", .body = "x"}},
       "updates: the archive holds no server"},
      {"an engine folder",
       {{.name = "q/", .type = AE_IFDIR, .perm = 0755},
        {.name = "q/quillmere", .body = FakeServer("1.3.0"), .perm = 0755},
        {.name = "q/quillmere-engine/", .type = AE_IFDIR, .perm = 0755}},
       "updates: the archive's engine launcher is not a plain file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Time began = Now();
    s = Install(a, "1.3.0", c.entries);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), c.want);
    EXPECT_TRUE(result_.rolled_back);
    EXPECT_LT(Now() - began, a.hold_limit / 2);  // no second wait for an acknowledgement
    EXPECT_EQ(ReadRelease(app_), "1.2.0");
    EXPECT_EQ(testing::ReadWholeFile(app_ + "/release/web/index.html"), "web 1.2.0");
    EXPECT_FALSE(fs::exists(app_ + "/hold"));
    EXPECT_TRUE(WaitFor("1.2.0", 30s));
  }
}

TEST(ContainerApplier, AHoldNobodyAcknowledgesLiftsItself) {
  testing::TempDir tmp;
  fs::create_directories(tmp.Join("data/updates"));
  fs::create_directories(tmp.Join("app"));
  std::ofstream(tmp.Join("data/updates/held")).close();  // left from an earlier hold: never counts
  Applier a = NewContainerApplierIn(tmp.Join("app"), tmp.Join("data"), "1.1.0", {});
  a.hold_limit = 2s;
  Time began = Now();
  quillmere::Status s = a.Hold(Context());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "updates: the server did not stop");
  EXPECT_GE(Now() - began, 2s);
  EXPECT_FALSE(fs::exists(tmp.Join("app/hold")));
  EXPECT_FALSE(fs::exists(tmp.Join("data/updates/held")));

  // Acknowledged: the hold holds; asked again while in force, it is kept at once.
  std::thread launcher([&] {
    testing::Eventually([&] { return fs::exists(tmp.Join("app/hold")); });
    std::ofstream(tmp.Join("data/updates/held")).close();
  });
  ASSERT_TRUE(a.Hold(Context()));
  launcher.join();
  began = Now();
  ASSERT_TRUE(a.Hold(Context()));
  EXPECT_LT(Now() - began, 1s);
  EXPECT_TRUE(fs::exists(tmp.Join("data/updates/held")));
  ASSERT_TRUE(a.Lift());
  EXPECT_FALSE(fs::exists(tmp.Join("app/hold")));
}

TEST(ContainerApplier, VersionsSaveAndRestore) {
  testing::TempDir tmp;
  std::string app = tmp.Join("app");
  fs::create_directories(app);
  struct Case {
    std::string release;  // "" for none
    std::string running;
  } cases[] = {{"", "1.1.0"}, {"1.2.0", "1.2.0"}, {"1.1.0", "1.1.0"}, {"1.0.9", "1.1.0"}, {"bogus", "1.1.0"}};
  for (const Case& c : cases) {
    fs::remove_all(app + "/release");
    if (!c.release.empty()) {
      fs::create_directories(app + "/release");
      ASSERT_TRUE(WriteRelease(app + "/release", c.release));
    }
    Applier a = NewContainerApplierIn(app, tmp.Join("data"), "1.1.0", {});
    EXPECT_EQ(a.version, c.running) << c.release;
    EXPECT_EQ(a.Current(), c.running) << c.release;
    EXPECT_EQ(a.AppDir(), app);
    EXPECT_EQ(a.state, app + "/keys-version");
  }

  // The image's version runs: saving writes the marker, restoring empties the volume.
  fs::remove_all(app + "/release");
  fs::create_directories(app + "/release.old");
  Applier a = NewContainerApplierIn(app, tmp.Join("data"), "1.1.0", {});
  a.work = tmp.Join("work");
  fs::create_directories(a.Saved(""));
  ASSERT_TRUE(a.SaveApp());
  struct stat st {};
  ASSERT_EQ(::stat(a.Saved("image").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  fs::create_directories(app + "/release/web");
  ASSERT_TRUE(a.RestoreApp());
  EXPECT_FALSE(fs::exists(app + "/release"));
  EXPECT_FALSE(fs::exists(app + "/release.old"));

  // The volume's version runs: saving copies it, restoring swaps the copy back.
  fs::remove_all(a.work);
  fs::create_directories(a.Saved(""));
  fs::create_directories(app + "/release/web");
  std::ofstream(app + "/release/quillmere") << "program";
  ASSERT_TRUE(WriteRelease(app + "/release", "1.2.0"));
  a.version = a.Current();
  ASSERT_TRUE(a.SaveApp());
  EXPECT_FALSE(fs::exists(a.Saved("image")));
  fs::remove_all(app + "/release");
  ASSERT_TRUE(a.RestoreApp());
  EXPECT_EQ(ReadRelease(app), "1.2.0");
  ASSERT_EQ(::stat((app + "/release/quillmere").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(fs::exists(app + "/release.next"));
}

}  // namespace
}  // namespace quillmere::updates
