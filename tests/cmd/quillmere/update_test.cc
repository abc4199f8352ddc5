// The installation commands as the program runs them: update-apply's refusals, and launch
// in a private mount namespace whose /opt is a fresh tmpfs (so the machine's own /opt is
// never read or written).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "cmd/quillmere/program.h"
#include "testing/eventually.h"
#include "testing/httpclient.h"
#include "testing/test_server.h"

namespace quillmere::cmd {
namespace {

namespace fs = std::filesystem;

// Runs a command of the program as the nobody account: its status and standard error.
std::pair<int, std::string> AsNobody(const testing::TempDir& tmp, const std::string& command) {
  std::string err_path = tmp.Join("err");
  int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  Command c{.path = "/usr/bin/setpriv",
            .args = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", QM_BINARY_DIR "/quillmere", command},
            .env = std::vector<std::string>{"QUILLMERE_LOG_LEVEL=loud", "PATH=/usr/bin:/bin"},
            .stderr_fd = err_fd};
  Result<Process> p = Start(c);
  close(err_fd);
  EXPECT_TRUE(p) << p.error().Message();
  if (!p) return {-1, ""};
  return {p->Wait().value().code, Slurp(err_path)};
}

TEST(UpdateApply, RefusesOtherUsersAndForeignInstallations) {
  testing::TempDir tmp;
  // Another user: refused before the configuration (invalid here) is read.
  EXPECT_EQ(AsNobody(tmp, "update-apply"),
            (std::pair<int, std::string>{2, "update-apply: root only, through quillmere-update.service\n"}));

  // Root, but a program outside the installation paths.
  Ran r = RunProgram({"update-apply"}, tmp.Join("data"), tmp);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "update-apply: updates: this installation is not one this service can replace\n");
}

TEST(UpdateAgent, RefusesOtherUsers) {
  testing::TempDir tmp;
  EXPECT_EQ(AsNobody(tmp, "update-agent"),
            (std::pair<int, std::string>{2, "update-agent: root only, in the updater container\n"}));
}

class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Command probe{.path = "/usr/bin/unshare", .args = {"unshare", "-m", "sh", "-c", "mount -t tmpfs tmpfs /opt"}};
    Result<Process> p = Start(probe);
    if (!p || !p->Wait().value().Success()) GTEST_SKIP() << "no private mount namespace here (unshare -m refused)";
  }
  // Starts `quillmere launch args` in a namespace of its own, after the shell setup.
  Process Launch(const std::string& setup, const std::vector<std::string>& args) {
    std::string script = "mount -t tmpfs tmpfs /opt && mkdir -p /opt/quillmere/app && " + setup +
                         " exec \"$0\" launch \"$@\"";
    Command c{.path = "/usr/bin/unshare", .args = {"unshare", "-m", "--propagation", "private", "sh", "-c", script,
                                                   QM_BINARY_DIR "/quillmere"}};
    c.args.insert(c.args.end(), args.begin(), args.end());
    c.env = std::vector<std::string>{"QUILLMERE_DATA_DIR=" + tmp_.Join("data"),
                                     "QUILLMERE_HTTP_ADDR=127.0.0.1:" + std::to_string(port_), "TMPDIR=" + tmp_.path(),
                                     "PATH=/usr/bin:/bin"};
    log_fd_ = open(tmp_.Join("log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    c.stderr_fd = log_fd_;
    c.stdout_fd = log_fd_;
    Result<Process> p = Start(c);
    close(log_fd_);
    EXPECT_TRUE(p);
    return *p;
  }
  bool Live() {
    Result<testing::HttpResponse> r = testing::Do("127.0.0.1:" + std::to_string(port_), "GET", "/livez");
    return r && r->status == 200;
  }

  testing::TempDir tmp_;
  int port_ = testing::FreePort();
  int log_fd_ = -1;
};

TEST_F(LaunchTest, RunsServeStepsAsideForAHoldAndEndsWithIt) {
  Process p = Launch("", {});
  ASSERT_TRUE(testing::Eventually([&] { return Live(); })) << Slurp(tmp_.Join("log"));
  std::string hold = "/proc/" + std::to_string(p.pid()) + "/root/opt/quillmere/app/hold";
  std::string held = tmp_.Join("data/updates/held");
  std::ofstream(hold).close();
  ASSERT_TRUE(testing::Eventually([&] { return fs::exists(held); })) << Slurp(tmp_.Join("log"));
  EXPECT_FALSE(Live());
  fs::remove(hold);
  ASSERT_TRUE(testing::Eventually([&] { return Live(); })) << Slurp(tmp_.Join("log"));
  EXPECT_FALSE(fs::exists(held));
  ASSERT_TRUE(p.Signal(SIGTERM));
  EXPECT_EQ(p.Wait().value().code, 0);
  std::string log = Slurp(tmp_.Join("log"));
  EXPECT_NE(log.find("launch: held for an update"), std::string::npos) << log;
  EXPECT_NE(log.find(", from the image"), std::string::npos) << log;
}

TEST_F(LaunchTest, ANewerAppVolumeReleaseRunsWithItsArguments) {
  std::string ran = tmp_.Join("ran");
  std::string setup =
      "r=/opt/quillmere/app/release && mkdir -p $r/web && printf '{\"version\":\"999.0.0\"}' > $r/release.json && "
      "printf '#!/bin/sh\\necho \"$*|$QUILLMERE_WEB_DIR|$QUILLMERE_CLIENTS_DIR\" > " + ran +
      "\\nexit 3\\n' > $r/quillmere && chmod 755 $r/quillmere &&";
  Process p = Launch(setup, {"serve", "-roles", "api"});
  EXPECT_EQ(p.Wait().value().code, 3) << Slurp(tmp_.Join("log"));
  EXPECT_EQ(Slurp(ran), "serve -roles api|/opt/quillmere/app/release/web|\n");
  EXPECT_NE(Slurp(tmp_.Join("log")).find("launch: version 999.0.0, from the app volume"), std::string::npos);
}

// The updater container's agent beside a launcher left holding by an interrupted run, both
// in the launcher's namespace: the agent lifts the hold at once (the launcher then starts its
// server), takes a request within about 5 seconds, leaves its refusal in result.json for the
// server's account 1000:1000, and ends with 0 on SIGTERM.
TEST_F(LaunchTest, TheAgentLiftsAnOldHoldAndAnswersARequest) {
  Process launch = Launch("touch /opt/quillmere/app/hold &&", {});
  std::string held = tmp_.Join("data/updates/held");
  ASSERT_TRUE(testing::Eventually([&] { return fs::exists(held); })) << Slurp(tmp_.Join("log"));
  EXPECT_FALSE(Live());

  std::string agent_log = tmp_.Join("agent.log");
  int log = open(agent_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  Command c{.path = "/usr/bin/nsenter",
            .args = {"nsenter", "-t", std::to_string(launch.pid()), "-m", "--", QM_BINARY_DIR "/quillmere",
                     "update-agent"},
            .env = std::vector<std::string>{"QUILLMERE_DATA_DIR=" + tmp_.Join("data"), "TMPDIR=" + tmp_.path(),
                                            "QUILLMERE_UPDATE_HEALTH_URL=", "PATH=/usr/bin:/bin"},
            .stdout_fd = log,
            .stderr_fd = log};
  Result<Process> agent = Start(c);
  close(log);
  ASSERT_TRUE(agent) << agent.error().Message();
  ASSERT_TRUE(testing::Eventually([&] { return Slurp(agent_log).find("waiting for requests") != std::string::npos; }))
      << Slurp(agent_log);
  EXPECT_NE(Slurp(agent_log).find("update-agent: version 1.1.0, waiting for requests"), std::string::npos);
  EXPECT_EQ(Slurp(agent_log).find("Docker"), std::string::npos);  // no socket: nothing said of it
  ASSERT_TRUE(testing::Eventually([&] { return Live(); })) << Slurp(tmp_.Join("log"));

  // A request signed by nobody this build trusts.
  std::string request = tmp_.Join("data/updates/request.json");
  std::ofstream(request + ".tmp") << R"({"manifest":"e30=","signature":"eA=="})";
  fs::rename(request + ".tmp", request);
  std::string result = tmp_.Join("data/updates/result.json");
  ASSERT_TRUE(testing::Eventually([&] { return fs::exists(result); })) << Slurp(agent_log);
  EXPECT_FALSE(fs::exists(request));
  nlohmann::json r = nlohmann::json::parse(Slurp(result));
  EXPECT_EQ(r["from"], "1.1.0");
  EXPECT_EQ(r["to"], "");
  EXPECT_EQ(r["ok"], false);
  EXPECT_FALSE(r.value("error", "").empty());
  struct stat st {};
  ASSERT_EQ(::stat(result.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_gid, 1000u);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_TRUE(testing::Eventually([&] { return Slurp(agent_log).find("update: ") != std::string::npos; }));
  EXPECT_TRUE(Live());

  ASSERT_TRUE(agent->Signal(SIGTERM));
  EXPECT_EQ(agent->Wait().value().code, 0) << Slurp(agent_log);
  ASSERT_TRUE(launch.Signal(SIGTERM));
  EXPECT_EQ(launch.Wait().value().code, 0);
}

}  // namespace
}  // namespace quillmere::cmd
