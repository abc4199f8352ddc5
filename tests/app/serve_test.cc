// `quillmere serve` as a process: started in a temporary data directory on free ports,
// probed over loopback, stopped by signal.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/process.h"
#include "base/strings.h"
#include "blueprint/build/build.h"
#include "blueprint/examples/examples.h"
#include "catalog/artwork.h"
#include "errorreport/report.h"
#include "federation/code.h"
#include "migration/fake_source.h"
#include "modules/repo/builtin.h"
#include "modules/repo/repo.h"
#include "modules/sqlstore/sqlstore.h"
#include "modules/store/store.h"
#include "modules/subject/subject.h"
#include "platform/id/id.h"
#include "platform/secretbox/secretbox.h"
#include "livetv/fakebox.h"
#include "livetv/livetv.h"
#include "livetv/sqlstore/sqlstore.h"
#include "sqlitedb/sqlitedb.h"
#include "testing/meeting_point.h"
#include "testing/ffmpeg.h"
#include "testing/httpclient.h"
#include "testing/http_sink.h"
#include "testing/fake_engine.h"
#include "testing/fake_hosts.h"
#include "testing/gzip.h"
#include "testing/images.h"
#include "testing/migrated_db.h"
#include "testing/netns.h"
#include "testing/nginx.h"
#include "testing/official_store.h"
#include "testing/shell.h"
#include "testing/signer.h"
#include "testing/starter.h"
#include "testing/tls_server.h"
#include "testing/tempdir.h"
#include "testing/test_server.h"
#include "testing/testengine.h"

namespace quillmere::app {
namespace {

using namespace std::chrono_literals;

// The wait of a test for the server's background work (scans, identification, analysis,
// conversions): generous, since a loaded machine runs it slowly; a passing test ends its wait
// as soon as what it waits for is there.
class Patience {
 public:
  bool More() const { return std::chrono::steady_clock::now() < end_; }

 private:
  std::chrono::steady_clock::time_point end_ = std::chrono::steady_clock::now() + 180s;
};

struct Answer {
  int status = 0;  // 0: no answer
  std::string body;
};

Answer Get(int port, const std::string& path, const std::vector<std::string>& headers = {}) {
  Result<testing::HttpResponse> r = testing::Do("127.0.0.1:" + std::to_string(port), "GET", path, headers);
  if (!r) return {};
  return {r->status, r->body};
}

class ServerProcess {
 public:
  // With a hosts file, the server runs in a mount namespace of its own where that file is
  // /etc/hosts (names the test maps to its loopback peers; root only). With netns (the path
  // of a network namespace), it runs in that namespace.
  ServerProcess(const std::string& log_path, std::vector<std::string> args, std::map<std::string, std::string> env,
                const std::string& hosts = "", const std::string& netns = "")
      : log_path_(log_path) {
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a test process that died
      if (!netns.empty()) {
        int ns = open(netns.c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(126);
        close(ns);
      }
      if (!hosts.empty() && (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                             mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0))
        _exit(126);
      int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(fd, 2);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      clearenv();
      setenv("PATH", "/usr/bin:/bin", 1);
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> argv;
      std::string bin = QM_BINARY_DIR "/quillmere";
      argv.push_back(bin.data());
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(bin.c_str(), argv.data());
      _exit(127);
    }
  }
  ~ServerProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  void Signal(int sig) { kill(pid_, sig); }
  // The exit status, or -1 when still running after the wait (then killed).
  int Wait(std::chrono::seconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  bool Running() {
    int st = 0;
    if (exited_) return false;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      exited_ = true;
      return false;
    }
    return true;
  }
  std::string Log() const {
    std::ifstream in(log_path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Waits until the log holds text (or the process ended).
  bool WaitLog(const std::string& text, std::chrono::seconds limit = 120s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Log().find(text) != std::string::npos) return true;
      if (!Running()) return Log().find(text) != std::string::npos;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  std::string log_path_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

// The messages of the JSON log lines, in order.
std::vector<std::string> Messages(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("msg")) out.push_back(j["msg"]);
  }
  return out;
}

size_t IndexOf(const std::vector<std::string>& v, const std::string& s) {
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i] == s) return i;
  return std::string::npos;
}

class Serve : public ::testing::Test {
 protected:
  // An engine that answers nothing: serve keeps it, and its detection finds no encode chain
  // at once, where the real engine would be timed by every test (seconds of processor each).
  // ffprobe is still found on the search path. Tests of conversions name the real engine.
  std::string NoEngine() {
    const std::string path = dir.Join("silent-ffmpeg");
    if (access(path.c_str(), X_OK) != 0) {
      std::ofstream(path) << "#!/bin/sh\nexit 1\n";
      std::filesystem::permissions(path, std::filesystem::perms(0755));
    }
    return path;
  }
  std::map<std::string, std::string> Env(int port) {
    return {{"QUILLMERE_DATA_DIR", dir.Join("data")},
            {"QUILLMERE_HTTP_ADDR", "127.0.0.1:" + std::to_string(port)},
            {"QUILLMERE_FFMPEG_PATH", NoEngine()},
            {"TMPDIR", dir.path()}};  // the media scratch folder stays inside the test's folder
  }
  // serve on a free port (addr_) with a setup code and the more variables in env, once it
  // listens.
  std::unique_ptr<ServerProcess> StartWithSetupCode(std::map<std::string, std::string>& env,
                                                    const std::map<std::string, std::string>& more = {}) {
    int port = testing::FreePort();
    env = Env(port);
    env["QUILLMERE_SETUP_TOKEN"] = "k7qz3mpa-setup-code-for-tests";
    for (const auto& [k, v] : more) env[k] = v;
    auto p = std::make_unique<ServerProcess>(dir.Join("log"), std::vector<std::string>{"serve"}, env);
    addr_ = "127.0.0.1:" + std::to_string(port);
    EXPECT_TRUE(p->WaitLog("http listening")) << p->Log();
    return p;
  }
  // The setup request of the first administrator ("Zoé", owner@example.org, token mode).
  static nlohmann::json OwnerSetup(std::map<std::string, std::string>& env) {
    return {{"setup_token", env["QUILLMERE_SETUP_TOKEN"]},
            {"email", "owner@example.org"},
            {"password", "Kx9#mPq2vL-owner"},
            {"display_name", "Zoé"},
            {"device", {{"client", "web"}}},
            {"session_mode", "token"}};
  }
  // A JSON request to the running server at addr_, as the owner once SignInOwner has run:
  // the status (0 without an answer) and the body read as JSON.
  std::pair<int, nlohmann::json> Call(const std::string& method, const std::string& target,
                                      const std::string& body = "") {
    testing::HttpResponse r = Raw(method, target, body);
    if (r.status == 0) return {0, nlohmann::json()};
    return {r.status, nlohmann::json::parse(r.body, nullptr, false)};
  }
  // The same request with more headers, and its whole answer (status 0 without one).
  testing::HttpResponse Raw(const std::string& method, const std::string& target, const std::string& body = "",
                            const std::vector<std::string>& more = {}) {
    std::vector<std::string> headers = {"Content-Type: application/json", "Origin: http://" + addr_};
    if (!bearer_.empty()) headers.push_back(bearer_);
    headers.insert(headers.end(), more.begin(), more.end());
    std::optional<testing::HttpResponse> r = Send(method, target, headers, body);
    return r ? *r : testing::HttpResponse{};
  }
  // The request to addr_, from the network namespace of the server in use when it has one;
  // none without an answer.
  std::optional<testing::HttpResponse> Send(const std::string& method, const std::string& target,
                                            const std::vector<std::string>& headers, const std::string& body) {
    std::optional<testing::HttpResponse> out;
    auto send = [&] {
      if (Result<testing::HttpResponse> r = testing::Do(addr_, method, target, headers, body)) out = *r;
    };
    if (netns_ == nullptr) {
      send();
    } else {
      EXPECT_TRUE(netns_->In(send)) << "the test could not enter the server's network namespace";
    }
    return out;
  }
  // The same request as sent from a page at origin (the address by which the user reached
  // the server), and its JSON answer.
  std::pair<int, nlohmann::json> CallFrom(const std::string& origin, const std::string& method,
                                          const std::string& target, const std::string& body) {
    std::vector<std::string> headers = {"Content-Type: application/json", "Origin: " + origin};
    if (!bearer_.empty()) headers.push_back(bearer_);
    std::optional<testing::HttpResponse> r = Send(method, target, headers, body);
    if (!r) return {0, nlohmann::json()};
    return {r->status, nlohmann::json::parse(r->body, nullptr, false)};
  }
  // The state of a link of this server once it is the one awaited, or the last one read.
  std::string WaitLinkState(const std::string& link, const std::string& want) {
    std::string state;
    for (Patience wait; wait.More() && state != want;) {
      state = Call("GET", "/api/v1/federation/links/" + link).second.value("state", "");
      if (state != want) std::this_thread::sleep_for(20ms);
    }
    return state;
  }
  // A library of kind named name over folder, made by the owner.
  void AddLibrary(const std::string& name, const std::string& kind, const std::string& folder) {
    nlohmann::json lib =
        Call("POST", "/api/v1/libraries", nlohmann::json{{"name", name}, {"kind", kind}, {"paths", {folder}}}.dump())
            .second;
    EXPECT_TRUE(lib.contains("id")) << lib.dump();
  }
  // A film library over folder; its titles by title once n of them are analysed (what it
  // has after a generous wait otherwise).
  nlohmann::json FilmsLibrary(const std::string& folder, size_t n) {
    AddLibrary("Films", "movies", folder);
    nlohmann::json items;
    for (Patience wait; wait.More();) {
      items = Call("GET", "/api/v1/items?sort=title_asc").second["items"];
      bool analysed = items.size() == n;
      // A film shows its duration once its file is analysed (small test films earn no badge).
      for (const auto& it : items) analysed = analysed && it.value("duration_ms", 0) > 0;
      if (analysed) break;
      std::this_thread::sleep_for(20ms);
    }
    return items;
  }
  // The first administrator ("Zoé", owner@example.org) made with the setup code of env and
  // signed in with a token; the setup's answer.
  nlohmann::json SignInOwner(std::map<std::string, std::string>& env) {
    nlohmann::json owner = Call("POST", "/api/v1/setup", OwnerSetup(env).dump()).second;
    bearer_ = "Authorization: Bearer " + owner.value("token", "");
    return owner;
  }
  // Léa (lea@example.org), invited as an adult by whoever is signed in, joins with a token
  // and becomes the caller.
  void SignInMember() {
    testing::HttpResponse inv = Raw("POST", "/api/v1/invitations", R"({"role":"adult"})");
    ASSERT_EQ(inv.status, 201) << inv.body;
    nlohmann::json member = {{"email", "lea@example.org"},
                             {"password", "Kx9#mPq2vL-lea"},
                             {"display_name", "Léa"},
                             {"device", {{"client", "web"}}},
                             {"session_mode", "token"}};
    bearer_.clear();
    testing::HttpResponse accepted = Raw(
        "POST", "/api/v1/invitations/by-code/" + nlohmann::json::parse(inv.body)["code"].get<std::string>() + "/accept",
        member.dump());
    ASSERT_EQ(accepted.status, 201) << accepted.body;
    bearer_ = "Authorization: Bearer " + nlohmann::json::parse(accepted.body)["token"].get<std::string>();
  }
  // The view of the module at target (an admin route)'s view once its state is want (the last one read after a generous wait).
  nlohmann::json StateOf(const std::string& target, const std::string& want) {
    nlohmann::json v;
    for (Patience wait; wait.More();) {
      v = Call("GET", target).second;
      if (v["state"] == want) break;
      std::this_thread::sleep_for(50ms);
    }
    return v;
  }
  // Signed in as the owner, a films library over <dir>/films and the downloads module on:
  // the library's id ("" when something failed).
  std::string DownloadsIntoFilms(std::map<std::string, std::string>& env) {
    SignInOwner(env);
    std::filesystem::create_directories(dir.Join("films"));
    nlohmann::json created =
        Call("POST", "/api/v1/libraries",
             nlohmann::json{{"name", "Films"}, {"kind", "movies"}, {"paths", {dir.Join("films")}}}.dump())
            .second;
    EXPECT_TRUE(created.contains("id")) << created.dump();
    auto [on, module] = Call("PATCH", "/api/v1/admin/modules/downloads",
                             R"({"enabled": true, "settings": {"min_free_gib": 1}})");
    EXPECT_EQ(on, 200) << module.dump();
    return on == 200 ? created.value("id", "") : "";
  }
  // With the real engine and a setup token, for the tests of conversions.
  std::map<std::string, std::string> EngineEnv(int port) {
    auto env = Env(port);
    env["QUILLMERE_FFMPEG_PATH"] = "/usr/bin/ffmpeg";
    env["QUILLMERE_TRANSCODE_DIR"] = dir.Join("transcode");
    env["QUILLMERE_SETUP_TOKEN"] = "k7qz3mpa-setup-code-for-tests";
    return env;
  }
  // One of two linked servers, each with its own data folder, federation over loopback.
  struct Side {
    std::unique_ptr<ServerProcess> p;
    std::string addr, bearer, owner, key_hex;
    id::ID link = id::New();
    std::map<std::string, std::string> env;
    std::string name;
    const testing::NetNamespace* netns = nullptr;
  };
  // engine: FFmpeg converts on that side; netns: the side runs in that network namespace.
  void StartSide(const std::string& name, Side& s, bool engine = false, const testing::NetNamespace* netns = nullptr) {
    std::map<std::string, std::string> env;
    int port = testing::FreePort();
    env = Env(port);
    env["QUILLMERE_DATA_DIR"] = dir.Join(name);
    env["QUILLMERE_SETUP_TOKEN"] = "k7qz3mpa-setup-code-for-tests";
    env["QUILLMERE_FEDERATION_LOOPBACK"] = "true";
    if (engine) {
      env["QUILLMERE_FFMPEG_PATH"] = "/usr/bin/ffmpeg";
      env["QUILLMERE_TRANSCODE_DIR"] = dir.Join(name + "-transcode");
    }
    s.env = env;
    s.name = name;
    s.netns = netns_ = netns;
    s.p = std::make_unique<ServerProcess>(dir.Join(name + ".log"), std::vector<std::string>{"serve"}, env, "",
                                          netns ? netns->Path() : "");
    addr_ = s.addr = "127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(s.p->WaitLog("http listening")) << s.p->Log();
    bearer_.clear();
    nlohmann::json owner = SignInOwner(env);
    s.bearer = bearer_;
    s.owner = owner["account"]["id"];
    nlohmann::json info = Call("GET", "/api/v1/server/info").second;
    std::string key = info["key"].get<std::string>().substr(8);
    auto raw = DecodeBase64(key).value();
    for (uint8_t b : raw) s.key_hex += Sprintf("%02x", b);
  }
  // The side stopped and started again on its data folder and address.
  void RestartSide(Side& s) {
    s.p->Signal(SIGTERM);
    EXPECT_EQ(s.p->Wait(), 0) << s.p->Log();
    s.p = std::make_unique<ServerProcess>(dir.Join(s.name + "-again.log"), std::vector<std::string>{"serve"}, s.env, "",
                                          s.netns ? s.netns->Path() : "");
    ASSERT_TRUE(s.p->WaitLog("http listening")) << s.p->Log();
  }
  // Calls go to that server, as its owner.
  void Use(const Side& s) {
    addr_ = s.addr;
    bearer_ = s.bearer;
    netns_ = s.netns;
  }
  // b accepts an invitation of a (labelled "Bruno" there, "Alice" here): the link's id on a,
  // then on b; empty ids when linking failed.
  std::pair<std::string, std::string> LinkSides(const Side& a, const Side& b) {
    Use(a);
    const nlohmann::json invite = Call("POST", "/api/v1/federation/invites", R"({"label": "Bruno"})").second;
    Use(b);
    auto [status, linked] = Call("POST", "/api/v1/federation/links",
                                 nlohmann::json{{"code", invite.value("code", "")}, {"label", "Alice"}}.dump());
    EXPECT_EQ(status, 201) << linked.dump();
    if (status != 201) return {};
    Use(a);
    const nlohmann::json links = Call("GET", "/api/v1/federation/links").second;
    return {links[0]["id"], linked["id"]};
  }

  // a shares the library at level on its link, and b syncs its side of the link.
  void ShareLibrary(const Side& a, const Side& b, const std::string& a_link, const std::string& b_link,
                    const std::string& library, const std::string& level) {
    Use(a);
    ASSERT_EQ(Call("PUT", "/api/v1/federation/links/" + a_link + "/grants",
                   nlohmann::json::array({{{"scope", "library"}, {"target_id", library}, {"level", level}}}).dump())
                  .first,
              200);
    Use(b);
    ASSERT_EQ(Call("POST", "/api/v1/federation/links/" + b_link + "/sync").first, 200);
  }

  // Neither server can be called: both switch the meeting point mp on, b links by a's code
  // over the connection punched through it, and the link's requests go the same way: b's
  // sync, and a's undoing of the link. Both sides are stopped at the end.
  void LinkThroughTheMeetingPoint(testing::TestMeetingPoint& mp, Side& a, Side& b) {
    Use(a);
    auto [made_status, made] =
        CallFrom("http://127.0.0.1:1", "POST", "/api/v1/federation/invites", R"({"label": "Bruno"})");
    ASSERT_EQ(made_status, 201) << made.dump();
    const nlohmann::json on = {{"enabled", true}, {"settings", {{"address", mp.Address()}}}};
    for (Side* s : {&a, &b}) {
      Use(*s);
      ASSERT_EQ(Call("PATCH", "/api/v1/federation/meet", on.dump()).first, 200);
    }
    Use(a);
    for (Patience wait; wait.More();) {
      if (Call("GET", "/api/v1/federation/meet").second.contains("seen")) break;
      std::this_thread::sleep_for(20ms);
    }
    Use(b);
    auto [linked_status, linked] = CallFrom("http://127.0.0.1:2", "POST", "/api/v1/federation/links",
                                            nlohmann::json{{"code", made["code"]}, {"label", "Alice"}}.dump());
    ASSERT_EQ(linked_status, 201) << linked.dump() << b.p->Log();
    const std::string b_link = linked["id"];
    auto [sync_status, synced] = Call("POST", "/api/v1/federation/links/" + b_link + "/sync");
    EXPECT_EQ(sync_status, 200) << synced.dump();
    nlohmann::json route = Call("GET", "/api/v1/federation/links/" + b_link).second["route"];
    EXPECT_EQ(route["via"], "punched") << route.dump();
    EXPECT_EQ(route["back"], false) << "no tunnel";
    Use(a);
    const std::string a_link = Call("GET", "/api/v1/federation/links").second[0]["id"];
    EXPECT_EQ(Call("GET", "/api/v1/federation/links/" + a_link).second["route"]["back"], false);
    ASSERT_EQ(Raw("DELETE", "/api/v1/federation/links/" + a_link).status, 204);
    Use(b);
    EXPECT_EQ(WaitLinkState(b_link, "revoked_by_peer"), "revoked_by_peer");
    for (Side* s : {&a, &b}) {
      s->p->Signal(SIGTERM);
      EXPECT_EQ(s->p->Wait(), 0) << s->p->Log();
    }
  }

  testing::TempDir dir;
  std::string addr_;
  std::string bearer_;
  const testing::NetNamespace* netns_ = nullptr;  // of the server at addr_, when it has one
};

TEST_F(Serve, AnswersLivezAndStopsCleanlyOnSIGTERM) {
  int port = testing::FreePort(), admin = testing::FreePort();
  auto env = Env(port);
  env["QUILLMERE_ADMIN_ADDR"] = "127.0.0.1:" + std::to_string(admin);
  ServerProcess p(dir.Join("log"), {"serve"}, env);
  ASSERT_TRUE(p.WaitLog("http listening")) << p.Log();
  ASSERT_TRUE(p.WaitLog("admin listening")) << p.Log();
  Answer live = Get(port, "/livez");
  EXPECT_EQ(live.status, 200) << p.Log();

  // /metrics: the build gauge, the process figures, and a text promtool accepts.
  Answer metrics = Get(admin, "/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_NE(metrics.body.find("quillmere_build_info{version=\""), std::string::npos) << metrics.body;
  EXPECT_NE(metrics.body.find("process_resident_memory_bytes "), std::string::npos);
  EXPECT_NE(metrics.body.find("process_open_fds "), std::string::npos);
  EXPECT_NE(metrics.body.find("# TYPE quillmere_db_write_wait_seconds histogram"), std::string::npos);
  EXPECT_NE(metrics.body.find("quillmere_db_write_duration_seconds_count "), std::string::npos);
  for (const char* jobs : {"# TYPE quillmere_jobs_finished_total counter", "# TYPE quillmere_jobs_live gauge",
                           "# TYPE quillmere_jobs_oldest_ready_age_seconds gauge"}) {
    EXPECT_NE(metrics.body.find(jobs), std::string::npos) << metrics.body;
  }
  if (access("/usr/bin/promtool", X_OK) == 0) {
    std::ofstream(dir.Join("metrics.txt")) << metrics.body;
    std::string cmd = "/usr/bin/promtool check metrics < " + dir.Join("metrics.txt") + " > " + dir.Join("lint") + " 2>&1";
    int rc = std::system(cmd.c_str());
    std::ifstream lint(dir.Join("lint"));
    std::stringstream ls;
    ls << lint.rdbuf();
    EXPECT_EQ(rc, 0) << ls.str();
  }
  EXPECT_EQ(Get(admin, "/debug/pprof/threads").status, 200);

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Log();
  std::vector<std::string> msgs = Messages(p.Log());
  // The stop steps come after the roles: the database closes after "quillmere stopped".
  size_t stopped = IndexOf(msgs, "quillmere stopped");
  EXPECT_NE(stopped, std::string::npos) << p.Log();
  EXPECT_LT(IndexOf(msgs, "database ready"), IndexOf(msgs, "http listening"));
  EXPECT_LT(IndexOf(msgs, "quillmere starting"), IndexOf(msgs, "http listening"));
}

TEST_F(Serve, ASecondServeOnTheSameDataDirectoryMeetsTheLock) {
  int port = testing::FreePort();
  ServerProcess first(dir.Join("log1"), {"serve"}, Env(port));
  ASSERT_TRUE(first.WaitLog("http listening")) << first.Log();
  ServerProcess second(dir.Join("log2"), {"serve"}, Env(testing::FreePort()));
  EXPECT_EQ(second.Wait(), 1) << second.Log();
  EXPECT_NE(second.Log().find("another quillmere process is using this data directory"), std::string::npos)
      << second.Log();
  EXPECT_EQ(Get(port, "/livez").status, 200);  // the first one is untouched
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0) << first.Log();
}

TEST_F(Serve, ARequestStillInProgressAtStopIsClosedAfterTheShutdownTime) {
  int port = testing::FreePort();
  auto env = Env(port);
  env["QUILLMERE_SHUTDOWN_TIMEOUT"] = "1s";
  ServerProcess p(dir.Join("log"), {"serve"}, env);
  ASSERT_TRUE(p.WaitLog("http listening")) << p.Log();
  // A request whose header never ends keeps the server draining.
  int fd = testing::Dial("127.0.0.1:" + std::to_string(port));
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(testing::SendRaw(fd, "GET /livez HTTP/1.1\r\nHost: x\r\n"));
  std::this_thread::sleep_for(100ms);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Log();  // the stop was asked for: still a clean end
  EXPECT_NE(p.Log().find("http shutdown incomplete, closing connections"), std::string::npos) << p.Log();
  EXPECT_TRUE(testing::PeerClosed(fd, 1000));
  close(fd);
}

TEST_F(Serve, RolesWithoutAPIRunNoHTTPAndStopOnSIGINT) {
  int port = testing::FreePort(), admin = testing::FreePort();
  auto env = Env(port);
  env["QUILLMERE_ADMIN_ADDR"] = "127.0.0.1:" + std::to_string(admin);  // admin runs without api
  ServerProcess p(dir.Join("log"), {"serve", "-roles", "worker,scanner"}, env);
  ASSERT_TRUE(p.WaitLog("role started, no handler registered")) << p.Log();
  ASSERT_TRUE(p.WaitLog("\"role\":\"scanner\"")) << p.Log();
  EXPECT_EQ(Get(port, "/livez").status, 0);
  EXPECT_FALSE(std::filesystem::exists(dir.Join("data/quillmere.db")));  // no database without api
  ASSERT_TRUE(p.WaitLog("admin listening")) << p.Log();
  EXPECT_EQ(Get(admin, "/metrics").status, 200);
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 0) << p.Log();
  EXPECT_NE(p.Log().find("role stopped"), std::string::npos);
}

TEST_F(Serve, SaysHowMediaEnginesRun) {
  // Something listening where a media service would, closed to other accounts or not.
  auto listening = [&](const std::string& path, mode_t mode) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd, 8), 0);
    chmod(path.c_str(), mode);
    return fd;
  };
  int closed = listening(dir.Join("closed.sock"), 0660);
  int open_to_all = listening(dir.Join("open.sock"), 0666);
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> want;  // in this order
    std::string absent;
  };
  const Case cases[] = {
      {{}, {"media engines confined"}, "not confined"},
      {{{"QUILLMERE_ISOLATE_MEDIA", "false"}},
       {"media engines not confined: a flaw in a decoder would reach the database and the secrets key"},
       "media engines confined"},
      {{{"QUILLMERE_ISOLATE_MEDIA", "no"}}, {"media engines confined"}, "not confined"},
      {{{"QUILLMERE_MEDIA_SERVICE", dir.Join("nobody.sock")}},
       {"media service unreachable: engines run here, confined as this machine allows", "media engines confined"},
       "media service's account"},
      {{{"QUILLMERE_MEDIA_SERVICE", dir.Join("closed.sock")}}, {"media engines run under the media service's account"},
       "media engines confined"},
      {{{"QUILLMERE_MEDIA_SERVICE", dir.Join("open.sock")}},
       {"media service not used: engines run here, confined as this machine allows", "media engines confined"},
       "media service's account"},
  };
  int n = 0;
  for (const Case& c : cases) {
    auto env = Env(testing::FreePort());
    env.insert(c.env.begin(), c.env.end());
    ServerProcess p(dir.Join("log" + std::to_string(++n)), {"serve", "-roles", "worker"}, env);
    ASSERT_TRUE(p.WaitLog("\"role\":\"worker\"")) << p.Log();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0) << p.Log();
    std::vector<std::string> msgs = Messages(p.Log());
    size_t last = 0;
    for (const std::string& want : c.want) {
      size_t at = std::string::npos;
      for (size_t i = last; i < msgs.size() && at == std::string::npos; ++i) {
        if (msgs[i].starts_with(want)) at = i;
      }
      EXPECT_NE(at, std::string::npos) << want << "\n" << p.Log();
      if (at != std::string::npos) last = at + 1;
    }
    EXPECT_EQ(p.Log().find(c.absent), std::string::npos) << p.Log();
  }
  close(closed);
  close(open_to_all);
}

TEST_F(Serve, AnEngineTooOldIsSetAside) {
  const std::string old = dir.Join("old-ffmpeg");
  std::ofstream(old) << "#!/bin/sh\necho 'ffmpeg version 5.0.3 Copyright (c) 2000-2022 the FFmpeg developers'\n";
  std::filesystem::permissions(old, std::filesystem::perms(0755));
  const std::string broken = dir.Join("broken-ffmpeg");
  std::ofstream(broken) << "not a program";
  struct Case {
    std::string ffmpeg, ffprobe;
    int errors;  // "media engine too old" lines
  };
  std::vector<Case> cases = {{old, "/usr/bin/ffprobe", 1}, {broken, "", 0}};
  if (access("/usr/bin/ffmpeg", X_OK) == 0) cases.push_back({"/usr/bin/ffmpeg", "/usr/bin/ffprobe", 0});
  int n = 0;
  for (const Case& c : cases) {
    auto env = Env(testing::FreePort());
    env["QUILLMERE_FFMPEG_PATH"] = c.ffmpeg;
    if (!c.ffprobe.empty()) env["QUILLMERE_FFPROBE_PATH"] = c.ffprobe;
    ServerProcess p(dir.Join("gate" + std::to_string(++n)), {"serve", "-roles", "worker"}, env);
    ASSERT_TRUE(p.WaitLog("\"role\":\"worker\"")) << p.Log();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0) << p.Log();
    int errors = 0;
    std::istringstream in(p.Log());
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_object() || j.value("msg", "") != "media engine too old: nothing is analysed or converted until it is updated") {
        continue;
      }
      ++errors;
      EXPECT_EQ(j.value("level", ""), "ERROR");
      EXPECT_EQ(j.value("tool", ""), "ffmpeg");
      EXPECT_EQ(j.value("version", ""), "5.0");
      EXPECT_EQ(j.value("minimum", ""), "5.1");
      EXPECT_EQ(j.value("path", ""), c.ffmpeg);
    }
    EXPECT_EQ(errors, c.errors) << c.ffmpeg << "\n" << p.Log();
  }
}

// The "encoding" block of the administrator's server report, for a fresh server at port.
nlohmann::json EncodingReport(int port, const std::string& setup_token) {
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  std::vector<std::string> headers = {"Content-Type: application/json", "Origin: http://" + addr};
  nlohmann::json setup = {{"setup_token", setup_token},           {"email", "owner@example.org"},
                          {"password", "Kx9#mPq2vL-owner"},       {"display_name", "Zoé"},
                          {"device", {{"client", "web"}}},        {"session_mode", "token"}};
  // A failure answers what went wrong, for the test's message.
  Result<testing::HttpResponse> signed_in = testing::Do(addr, "POST", "/api/v1/setup", headers, setup.dump());
  if (!signed_in) return "setup: " + signed_in.error().Message();
  nlohmann::json token = nlohmann::json::parse(signed_in->body, nullptr, false);
  if (!token.contains("token")) return "setup: " + signed_in->body;
  headers.push_back("Authorization: Bearer " + token["token"].get<std::string>());
  Result<testing::HttpResponse> report = testing::Do(addr, "GET", "/api/v1/admin/server", headers, "");
  if (!report) return "report: " + report.error().Message();
  if (report->status != 200) return "report: " + report->body;
  return nlohmann::json::parse(report->body, nullptr, false).value("encoding", nlohmann::json());
}

TEST_F(Serve, AnalysesMediaWithFFprobeOrSaysWhyNot) {
  const std::string silent = dir.Join("silent-ffprobe");
  std::ofstream(silent) << "#!/bin/sh\nexit 1\n";
  std::filesystem::permissions(silent, std::filesystem::perms(0755));
  struct Case {
    std::string name, ffprobe, path, want, attr;  // attr: the attribute the line carries
    bool analysis;                                 // media.analyze among the runner's types
  };
  std::vector<Case> cases = {
      {"none", "", dir.path(), "ffprobe not found: files are indexed but not analysed (set QUILLMERE_FFPROBE_PATH)",
       "", false},
      {"silent", silent, "/usr/bin:/bin", "ffprobe did not answer -version: media analysis disabled", "path", false},
  };
  if (access("/usr/bin/ffprobe", X_OK) == 0) {
    cases.push_back({"real", "/usr/bin/ffprobe", "/usr/bin:/bin", "media analysis engine", "engine", true});
  }
  for (const Case& c : cases) {
    auto env = Env(testing::FreePort());
    env["PATH"] = c.path;
    if (!c.ffprobe.empty()) env["QUILLMERE_FFPROBE_PATH"] = c.ffprobe;
    ServerProcess p(dir.Join("analysis-" + c.name), {"serve"}, env);
    ASSERT_TRUE(p.WaitLog("job runner started")) << p.Log();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0) << p.Log();
    nlohmann::json line, runner;
    std::istringstream in(p.Log());
    for (std::string l; std::getline(in, l);) {
      auto j = nlohmann::json::parse(l, nullptr, false);
      if (!j.is_object()) continue;
      if (j.value("msg", "") == c.want) line = j;
      if (j.value("msg", "") == "job runner started") runner = j;
    }
    ASSERT_TRUE(line.is_object()) << c.name << "\n" << p.Log();
    EXPECT_EQ(line["level"], c.analysis ? "INFO" : "WARN") << c.name;
    if (c.attr == "path") {
      EXPECT_EQ(line["path"], c.ffprobe);
    } else if (c.attr == "engine") {
      EXPECT_TRUE(line["engine"].get<std::string>().starts_with("ffprobe 5.")) << line;
    }
    bool listed = runner["types"].dump().find("media.analyze") != std::string::npos;
    EXPECT_EQ(listed, c.analysis) << c.name << ": " << runner.dump();
  }
}

TEST_F(Serve, DetectsWhatItEncodesWithOrSaysWhyNot) {
  const std::string token = "k7qz3mpa-setup-code-for-tests";
  {  // No engine found on the search path: the warning, and nothing converted.
    const int port = testing::FreePort();
    auto env = Env(port);
    env["PATH"] = dir.path();
    env["QUILLMERE_FFMPEG_PATH"] = "";  // searched for, and not found
    env["QUILLMERE_SETUP_TOKEN"] = token;
    ServerProcess p(dir.Join("none"), {"serve"}, env);
    ASSERT_TRUE(p.WaitLog("http listening")) << p.Log();
    EXPECT_NE(p.Log().find(
                  "ffmpeg not found: only files playable as they are will play (set QUILLMERE_FFMPEG_PATH)"),
              std::string::npos)
        << p.Log();
    EXPECT_EQ(EncodingReport(port, token), nlohmann::json({{"software", "no_engine"}})) << p.Log();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0) << p.Log();
  }
  if (access("/usr/bin/ffmpeg", X_OK) != 0) GTEST_SKIP() << "ffmpeg is not installed";
  const int port = testing::FreePort();
  auto env = Env(port);
  env["QUILLMERE_DATA_DIR"] = dir.Join("data-engine");  // a server without administrator again
  env["QUILLMERE_FFMPEG_PATH"] = "/usr/bin/ffmpeg";
  env["QUILLMERE_TRANSCODE_DIR"] = dir.Join("transcode");
  env["QUILLMERE_SETUP_TOKEN"] = token;
  std::filesystem::create_directories(dir.Join("transcode/0190c3f2-8a4b-7c3d-9e2f-0123456789ab/1"));
  ServerProcess p(dir.Join("engine"), {"serve"}, env);
  ASSERT_TRUE(p.WaitLog("transcoding: software encoder timed", 90s)) << p.Log();
  // The processor is no hardware encoder. (The report waits for the detection, which can
  // take longer than the test client waits for an answer on a loaded machine.)
  EXPECT_EQ(EncodingReport(port, token), nlohmann::json({{"software", "available"}})) << p.Log();
  EXPECT_FALSE(std::filesystem::exists(dir.Join("transcode/0190c3f2-8a4b-7c3d-9e2f-0123456789ab")))
      << "a session folder left by an earlier process";
  std::istringstream in(p.Log());
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object() || j.value("msg", "") != "transcoding: software encoder timed") continue;
    EXPECT_EQ(j.value("component", ""), "transcoding");
    EXPECT_GT(j.value("max_height", 0), 0);
    for (const char* rate : {"encode_mpx_s", "encode_faster1_mpx_s", "encode_faster2_mpx_s", "decode_h264_mpx_s",
                             "decode_hevc_mpx_s", "decode_hevc8_mpx_s", "scale_mpx_s", "tone_mpx_s"}) {
      EXPECT_TRUE(j.contains(rate) && j[rate].is_number()) << rate << ": " << line;
    }
    EXPECT_GT(j.value("encode_mpx_s", 0.0), 0.0);
  }
  // The processor is not a card chain.
  EXPECT_EQ(p.Log().find("transcoding: chain found"), std::string::npos) << p.Log();
  EXPECT_EQ(p.Log().find("transcoding: hardware chain"), std::string::npos) << p.Log();
  EXPECT_EQ(p.Log().find("ffmpeg not found"), std::string::npos) << p.Log();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Log();
}

TEST_F(Serve, FindsAnNvidiaCardAndReportsItsEncoder) {
  // A fake engine that passes every NVIDIA check and the driver's nvidia-smi.
  const std::string bin = dir.Join("bin"), engine_dir = dir.Join("engine");
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(engine_dir);
  testing::WriteFakeSMI(bin, "NVIDIA GeForce RTX 3070", 8192, 512, "8.6");
  const std::string engine = testing::WriteFakeEngine(
      engine_dir, {{0, "ffmpeg version 7.1 Copyright (c) 2000-2024 the FFmpeg developers", "-version"}, {0, "", ""}});
  const std::string token = "k7qz3mpa-setup-code-for-tests";
  const int port = testing::FreePort();
  auto env = Env(port);
  env["PATH"] = bin + ":/usr/bin:/bin";
  env["QUILLMERE_FFMPEG_PATH"] = engine;
  env["QUILLMERE_ISOLATE_MEDIA"] = "false";  // the fake is a shell script
  env["QUILLMERE_SETUP_TOKEN"] = token;
  ServerProcess p(dir.Join("nvidia"), {"serve"}, env);
  ASSERT_TRUE(p.WaitLog("http listening")) << p.Log();
  nlohmann::json encoding = EncodingReport(port, token);
  EXPECT_EQ(encoding.value("hardware", ""), "h264_nvenc") << encoding << "\n" << p.Log();
  ASSERT_TRUE(p.WaitLog("transcoding: chain found")) << p.Log();
  nlohmann::json first;
  std::istringstream in(p.Log());
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("msg", "") == "transcoding: chain found") {
      first = j;
      break;
    }
  }
  EXPECT_EQ(first.value("name", ""), "nvidia") << first;
  EXPECT_EQ(first.value("max_encodes", 0), 8) << first;
  EXPECT_EQ(first.value("label", ""), "NVIDIA GeForce RTX 3070") << first;
  EXPECT_EQ(first.value("memory_budget_mb", 0), 7280) << first;
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Log();
}

TEST_F(Serve, UnknownRoleIsAUsageError) {
  ServerProcess flag(dir.Join("log1"), {"serve", "-roles", "api,cook"}, Env(testing::FreePort()));
  EXPECT_EQ(flag.Wait(), 2);
  EXPECT_EQ(flag.Log().rfind("-roles: ", 0), 0u) << flag.Log();
  auto env = Env(testing::FreePort());
  env["QUILLMERE_ROLES"] = "cook";
  ServerProcess var(dir.Join("log2"), {"serve"}, env);
  EXPECT_EQ(var.Wait(), 2);
  EXPECT_EQ(var.Log().rfind("invalid configuration:\n", 0), 0u) << var.Log();
}

TEST_F(Serve, TakenPortEndsTheRunWithTheRoleError) {
  testing::HTTPSink taken;  // holds a port
  ServerProcess p(dir.Join("log"), {"serve"}, Env(taken.port()));
  EXPECT_EQ(p.Wait(), 1) << p.Log();
  std::string log = p.Log();
  EXPECT_NE(log.find("quillmere exited with error"), std::string::npos) << log;
  EXPECT_NE(log.find("role api: listen 127.0.0.1:" + std::to_string(taken.port())), std::string::npos) << log;
}

TEST_F(Serve, RequestSpansReachTheCollectorUnlessUnsampled) {
  testing::HTTPSink collector;
  int port = testing::FreePort();
  auto env = Env(port);
  env["QUILLMERE_OTLP_ENDPOINT"] = collector.URL();
  env["QUILLMERE_TRUSTED_PROXIES"] = "127.0.0.1";
  ServerProcess p(dir.Join("log"), {"serve"}, env);
  ASSERT_TRUE(p.WaitLog("http listening")) << p.Log();
  EXPECT_NE(p.Log().find("trace export enabled"), std::string::npos);
  const std::string trace = "4bf92f3577b34da6a3ce929d0e0e4736";
  Get(port, "/api/v1/sampled", {"traceparent: 00-" + trace + "-00f067aa0ba902b7-01"});
  Get(port, "/api/v1/unsampled", {"traceparent: 00-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa-00f067aa0ba902b7-00"});
  p.Signal(SIGTERM);  // the batch goes out at shutdown
  ASSERT_EQ(p.Wait(), 0) << p.Log();
  std::string all;
  for (const auto& r : collector.Requests()) {
    EXPECT_EQ(r.path, "/v1/traces");
    all += r.body;
  }
  EXPECT_NE(all.find(trace), std::string::npos) << all;
  EXPECT_EQ(all.find("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"), std::string::npos) << all;
}

TEST_F(Serve, RunsTheDailyMaintenanceJobAndPlansTheNext) {
  int port = testing::FreePort(), admin = testing::FreePort();
  auto env = Env(port);
  env["QUILLMERE_ADMIN_ADDR"] = "127.0.0.1:" + std::to_string(admin);
  ServerProcess p(dir.Join("log"), {"serve"}, env);
  ASSERT_TRUE(p.WaitLog("job runner started")) << p.Log();
  // media.analyze when ffprobe is found on the search path, seek previews and season markers
  // when ffmpeg is; offline conversions whenever an engine path is set.
  std::string analyze = access("/usr/bin/ffprobe", X_OK) == 0 ? ",\"media.analyze\"" : "";
  if (access("/usr/bin/ffmpeg", X_OK) == 0) analyze += ",\"media.markers\",\"media.previews\"";
  EXPECT_NE(p.Log().find("\"types\":[\"catalog.identify\",\"downloads.fetch\",\"guardian.checksum\",\"guardian.disks\",\"library.probe_sources\","
                         "\"library.scan\",\"library.scan_all\",\"livetv.channels_refresh\",\"livetv.epg_refresh\","
                         "\"maintenance.purge_jobs\"" +
                              analyze + ",\"metadata.match\",\"metadata.match_all\",\"offline.convert\"]"),
            std::string::npos)
      << p.Log();
  EXPECT_NE(p.Log().find("\"worker\":\"local-"), std::string::npos) << p.Log();
  // The jobs run at once (the full metadata pass too, without a TMDB key); their ends are
  // counted on /metrics.
  for (std::string type : {"maintenance.purge_jobs", "metadata.match_all"}) {
    const std::string done = "quillmere_jobs_finished_total{state=\"succeeded\",type=\"" + type + "\"} 1";
    bool counted = false;
    for (Patience wait; wait.More() && !counted;) {
      counted = Get(admin, "/metrics").body.find(done) != std::string::npos;
      if (!counted) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(counted) << Get(admin, "/metrics").body;
  }
  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(), 0) << p.Log();

  // The next run is planned 24 h after the end of this one.
  Context ctx;
  auto db = sqlitedb::DB::Open(ctx, dir.Join("data/quillmere.db")).value();
  using Row = std::tuple<std::string, std::string, int64_t, std::optional<int64_t>, std::string>;
  auto rows_of = [&](const std::string& type) {
    return sqlitedb::QueryMany<Row>(ctx, db->Reader(),
                                    "SELECT state, label, run_at, finished_at, coalesce(result, '') FROM jobs "
                                    "WHERE type = ? ORDER BY created_at",
                                    {type},
                                    [](sqlitedb::Rows& r, auto& t) {
                                      return r.Scan(std::get<0>(t), std::get<1>(t), std::get<2>(t), std::get<3>(t),
                                                    std::get<4>(t));
                                    })
        .value();
  };
  std::vector<Row> rows = rows_of("maintenance.purge_jobs");
  ASSERT_EQ(rows.size(), 2u);
  auto& [state, label, run_at, finished, result] = rows[0];
  EXPECT_EQ(state, "succeeded");
  EXPECT_EQ(label, "Nettoyage de l'historique des tâches");
  EXPECT_EQ(nlohmann::json::parse(result)["purged"], 0);
  EXPECT_EQ(std::get<0>(rows[1]), "queued");
  EXPECT_EQ(std::get<2>(rows[1]), *finished + 24 * 3600 * 1000);
  // The full metadata pass found no provider: no library asked for, the next pass a day on.
  std::vector<Row> passes = rows_of("metadata.match_all");
  ASSERT_EQ(passes.size(), 2u);
  EXPECT_EQ(std::get<1>(passes[0]), "Recherche des fiches TMDB");
  EXPECT_EQ(std::get<4>(passes[0]), R"({"libraries":0})");
  EXPECT_EQ(std::get<0>(passes[1]), "queued");
  EXPECT_EQ(std::get<2>(passes[1]), *std::get<3>(passes[0]) + 24 * 3600 * 1000);
  (void)db->Close();
}

TEST_F(Serve, RewritesTheSortKeysOnce) {
  auto setting = [&] {
    Context ctx;
    auto db = sqlitedb::DB::Open(ctx, dir.Join("data/quillmere.db")).value();
    std::string row = sqlitedb::QueryOne<std::string>(
                          ctx, db->Reader(),
                          "SELECT value || '|' || updated_at FROM settings WHERE key = 'catalog.sort_key_version'", {},
                          [](sqlitedb::Rows& r, std::string& v) { return r.Scan(v); })
                          .value_or("<none>");
    (void)db->Close();
    return row;
  };
  auto serve_once = [&](const std::string& log) {
    ServerProcess p(dir.Join(log), {"serve"}, Env(testing::FreePort()));
    ASSERT_TRUE(p.WaitLog("http listening")) << p.Log();
    p.Signal(SIGTERM);
    ASSERT_EQ(p.Wait(), 0) << p.Log();
  };
  serve_once("log1");
  std::string first = setting();
  EXPECT_TRUE(first.starts_with("2|")) << first;
  serve_once("log2");
  EXPECT_EQ(setting(), first);
}

// Film titles an older build took raw from file names are read again once, in the
// background of the first start that knows how; later starts only read the setting.
TEST_F(Serve, ReadsRawFileNameTitlesAgainOnce) {
  // The run's log once it has written the line and stopped.
  auto serve_until = [&](const std::string& log, const std::string& line) {
    ServerProcess p(dir.Join(log), {"serve"}, Env(testing::FreePort()));
    EXPECT_TRUE(p.WaitLog(line)) << p.Log();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0) << p.Log();
    return p.Log();
  };
  serve_until("log1", "http listening");  // a migrated database

  // What an older build left, seeded while no server runs: raw titles, no repair recorded.
  struct Film {
    id::ID id;
    std::string stored, rel_path;
    bool identified;
  };
  std::vector<Film> films = {{id::New(), "the-matrix-1999", "the-matrix-1999/the-matrix-1999.mkv", false},
                             {id::New(), "amelie", "amelie.2001.mkv", true},
                             {id::New(), "Amelie", "x/amelie.2001.mkv", false}};
  auto sql = [&](auto&& body) {
    Context ctx;
    auto db = sqlitedb::DB::Open(ctx, dir.Join("data/quillmere.db")).value();
    body(ctx, *db);
    (void)db->Close();
  };
  sql([&](Context& ctx, sqlitedb::DB& db) {
    auto exec = [&](const std::string& q, const sqlitedb::Args& args) {
      ASSERT_TRUE(sqlitedb::Exec(ctx, db.Writer(), q, args)) << q;
    };
    id::ID lib = id::New(), src = id::New();
    exec("DELETE FROM settings WHERE key = 'catalog.retitle_version'", {});
    exec("INSERT INTO libraries (id, name, kind, created_at, updated_at) VALUES (?, 'Films', 'movies', 1, 1)",
         {lib.Bytes()});
    exec("INSERT INTO library_sources (id, library_id, root_path, state, state_since, created_at) "
         "VALUES (?, ?, ?, 'online', 1, 1)",
         {src.Bytes(), lib.Bytes(), dir.Join("films")});
    for (const Film& f : films) {
      id::ID ed = id::New(), ver = id::New();
      exec("INSERT INTO media_items (id, library_id, kind, root_id, match_key, title, sort_title, match_state, "
           "provider_checked_at, added_at, created_at, updated_at) VALUES (?, ?, 'movie', ?, ?, ?, ?, 'unmatched', "
           "7, 1, 1, 1)",
           {f.id.Bytes(), lib.Bytes(), f.id.Bytes(), f.stored, f.stored, f.stored});
      exec("INSERT INTO editions (id, item_id, label, created_at) VALUES (?, ?, '', 1)", {ed.Bytes(), f.id.Bytes()});
      exec("INSERT INTO media_versions (id, edition_id, created_at) VALUES (?, ?, 1)", {ver.Bytes(), ed.Bytes()});
      exec("INSERT INTO media_files (id, source_id, rel_path, size_bytes, mtime, presence, presence_since, "
           "first_seen_at, last_seen_at, created_at, updated_at, version_id, identify_state) "
           "VALUES (?, ?, ?, 1, 1, 'present', 1, 1, 1, 1, 1, ?, 'linked')",
           {id::New().Bytes(), src.Bytes(), f.rel_path, ver.Bytes()});
      exec("INSERT INTO metadata_values (item_id, field, source, value, collected_at) "
           "VALUES (?, 'title', 'filename', json_quote(?), 1)",
           {f.id.Bytes(), f.stored});
      if (f.identified) {
        exec("INSERT INTO external_ids (item_id, library_id, provider, external_id) VALUES (?, ?, 'tmdb', '194')",
             {f.id.Bytes(), lib.Bytes()});
      }
    }
  });
  std::string log2 = serve_until("log2", "catalog: titles from file names read again");
  EXPECT_NE(log2.find("\"films\":2"), std::string::npos) << log2;

  auto state = [&] {
    std::string out;
    sql([&](Context& ctx, sqlitedb::DB& db) {
      for (const Film& f : films) {
        out += sqlitedb::QueryOne<std::string>(
                   ctx, db.Reader(), "SELECT title || '|' || coalesce(provider_checked_at, 'NULL') FROM media_items "
                                     "WHERE id = ?",
                   {f.id.Bytes()}, [](sqlitedb::Rows& r, std::string& v) { return r.Scan(v); })
                   .value_or("<none>") +
               "\n";
      }
      out += sqlitedb::QueryOne<std::string>(
                 ctx, db.Reader(),
                 "SELECT value || '|' || updated_at FROM settings WHERE key = 'catalog.retitle_version'", {},
                 [](sqlitedb::Rows& r, std::string& v) { return r.Scan(v); })
                 .value_or("<none>");
    });
    return out;
  };
  std::string after = state();
  // The unidentified film is offered to matching again; the identified one keeps its ask.
  EXPECT_TRUE(after.starts_with("The matrix|NULL\nAmelie|7\nAmelie|7\n1|")) << after;

  // A raw title seeded since is not looked at again.
  sql([&](Context& ctx, sqlitedb::DB& db) {
    ASSERT_TRUE(sqlitedb::Exec(ctx, db.Writer(),
                               "UPDATE metadata_values SET value = '\"amelie\"' WHERE item_id = ? AND field = 'title'",
                               {films[2].id.Bytes()}));
  });
  std::string log3 = serve_until("log3", "http listening");
  EXPECT_EQ(state(), after);
  EXPECT_EQ(log3.find("titles from file names"), std::string::npos) << log3;
}

// The first-start setup code: a file while the server waits for its first administrator,
// a new code at each start, nothing once set up or when the code is configured.
TEST_F(Serve, WritesTheSetupCodeUntilTheFirstAdministratorExists) {
  const std::string file = dir.Join("data/setup-code");
  auto code_of = [&] {
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  auto start = [&](const std::string& log, std::map<std::string, std::string> extra = {}) {
    int port = testing::FreePort();
    auto env = Env(port);
    for (const auto& [k, v] : extra) env[k] = v;
    auto p = std::make_unique<ServerProcess>(dir.Join(log), std::vector<std::string>{"serve"}, env);
    EXPECT_TRUE(p->WaitLog("http listening")) << p->Log();
    return std::make_pair(std::move(p), port);
  };

  auto [first, port1] = start("log1");
  std::string code = code_of();
  ASSERT_EQ(code.size(), 10u) << code;
  EXPECT_EQ(code[4], '-');
  EXPECT_EQ(code.back(), '\n');
  EXPECT_EQ(code.substr(0, 9).find_first_of("01ILOU"), std::string::npos) << code;
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(first->Log().find("\"setup_code_file\":\"" + file + "\""), std::string::npos) << first->Log();
  first->Signal(SIGTERM);
  ASSERT_EQ(first->Wait(), 0) << first->Log();

  auto [second, port2] = start("log2");  // a restart before setup: a new code
  std::string code2 = code_of();
  EXPECT_EQ(code2.size(), 10u);
  EXPECT_NE(code2, code);
  std::string lower = code2.substr(0, 4) + code2.substr(5, 4);
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  nlohmann::json body = {{"setup_token", lower},  {"email", "owner@example.org"},  {"password", "Kx9#mPq2vL-owner"},
                         {"display_name", "Zoé"}, {"device", {{"client", "web"}}}, {"server_name", "Chez nous"}};
  std::string host = "127.0.0.1:" + std::to_string(port2);
  Result<testing::HttpResponse> setup = testing::Do(host, "POST", "/api/v1/setup",
                                                    {"Origin: http://" + host, "Content-Type: application/json"},
                                                    body.dump());
  ASSERT_TRUE(setup);
  EXPECT_EQ(setup->status, 201) << setup->body;
  EXPECT_NE(access(file.c_str(), F_OK), 0);  // removed by the setup
  nlohmann::json info = nlohmann::json::parse(Get(port2, "/api/v1/server/info").body);
  EXPECT_EQ(info["setup_required"], false);
  EXPECT_EQ(info["name"], "Chez nous");
  second->Signal(SIGTERM);
  ASSERT_EQ(second->Wait(), 0) << second->Log();

  auto [third, port3] = start("log3");  // set up: no code, no file
  EXPECT_NE(access(file.c_str(), F_OK), 0);
  EXPECT_EQ(third->Log().find("no account yet"), std::string::npos);
  third->Signal(SIGTERM);
  ASSERT_EQ(third->Wait(), 0);
}

TEST_F(Serve, AConfiguredSetupCodeIsNeitherLoggedNorWritten) {
  int port = testing::FreePort();
  auto env = Env(port);
  env["QUILLMERE_SETUP_TOKEN"] = "my-own-setup-code-1234";
  ServerProcess p(dir.Join("log"), {"serve"}, env);
  ASSERT_TRUE(p.WaitLog("http listening")) << p.Log();
  EXPECT_NE(p.Log().find("with the code set in QUILLMERE_SETUP_TOKEN"), std::string::npos) << p.Log();
  EXPECT_EQ(p.Log().find("my-own-setup-code"), std::string::npos);
  EXPECT_NE(access(dir.Join("data/setup-code").c_str(), F_OK), 0);
  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(), 0);
}

// An administrator creates a library over two folders: each source is online and is
// scanned at once; a scan request answers the jobs, which end with the files counted; the
// source probe runs at start and finds nothing to change.
TEST_F(Serve, LibrariesOverHTTP) {
  int port = testing::FreePort();
  auto env = Env(port);
  env["QUILLMERE_SETUP_TOKEN"] = "k7qz3mpa-setup-code-for-tests";
  ServerProcess p(dir.Join("log"), {"serve"}, env);
  ASSERT_TRUE(p.WaitLog("http listening")) << p.Log();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  auto call = [&](std::string method, std::string target, std::string body, std::vector<std::string> headers) {
    headers.push_back("Content-Type: application/json");
    headers.push_back("Origin: http://" + addr);
    Result<testing::HttpResponse> r = testing::Do(addr, method, target, headers, body);
    return r ? *r : testing::HttpResponse{};
  };
  auto json_of = [](const testing::HttpResponse& r) { return nlohmann::json::parse(r.body, nullptr, false); };
  // Polls until cond holds for the answer of a GET.
  auto wait_for = [&](const std::string& target, const std::string& bearer, auto cond) {
    nlohmann::json j;
    for (Patience wait; wait.More();) {
      j = json_of(call("GET", target, "", {bearer}));
      if (cond(j)) return j;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << target << ": " << j.dump();
    return j;
  };
  nlohmann::json setup = OwnerSetup(env);
  testing::HttpResponse signed_in = call("POST", "/api/v1/setup", setup.dump(), {});
  ASSERT_EQ(signed_in.status, 201) << signed_in.body;
  const std::string bearer = "Authorization: Bearer " + json_of(signed_in)["token"].get<std::string>();

  // Three small films dated an hour back (settled), and an empty folder.
  std::filesystem::create_directories(dir.Join("media/films"));
  std::filesystem::create_directories(dir.Join("media/series"));
  for (std::string name : {"a.mkv", "b.mp4", "c.avi"}) {
    std::string path = dir.Join("media/films/" + name);
    std::ofstream(path) << std::string(1000, 'x');
    struct timespec ts[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
  }
  nlohmann::json create = {{"name", "Films"}, {"kind", "movies"},
                           {"paths", {dir.Join("media/films"), dir.Join("media/series")}}};
  testing::HttpResponse created = call("POST", "/api/v1/libraries", create.dump(), {bearer});
  ASSERT_EQ(created.status, 201) << created.body;
  nlohmann::json lib = json_of(created);
  for (const auto& s : lib["admin"]["sources"]) EXPECT_EQ(s["state"], "online");
  nlohmann::json scans = json_of(call("GET", "/api/v1/jobs?type=library.scan", "", {bearer}))["items"];
  ASSERT_GE(scans.size(), 2u);
  EXPECT_EQ(scans[0]["label_key"], "library.scan.full");
  const std::string lib_path = "/api/v1/libraries/" + lib["id"].get<std::string>();
  nlohmann::json view = wait_for(lib_path, bearer, [](const nlohmann::json& j) {
    return j.is_object() && j["admin"]["file_count"] == 3;
  });
  EXPECT_EQ(view["admin"]["size_bytes"], 3000);

  // A scan request: one job per source, which ends succeeded.
  testing::HttpResponse asked = call("POST", lib_path + "/scan", "", {bearer});
  ASSERT_EQ(asked.status, 202) << asked.body;
  nlohmann::json ids = json_of(asked)["job_ids"];
  ASSERT_EQ(ids.size(), 2u);
  for (const auto& id : ids) {
    wait_for("/api/v1/jobs/" + id.get<std::string>(), bearer,
             [](const nlohmann::json& j) { return j.is_object() && j["state"] == "succeeded"; });
  }
  // The catalogue answers within the caller's libraries.
  nlohmann::json items = json_of(call("GET", "/api/v1/items?library_id=" + lib["id"].get<std::string>(), "", {bearer}));
  EXPECT_TRUE(items["items"].is_array()) << items;
  EXPECT_TRUE(items["total"].is_number()) << items;
  // The source probe runs at start.
  wait_for("/api/v1/jobs?type=library.probe_sources&state=succeeded", bearer,
           [](const nlohmann::json& j) { return j.is_object() && !j["items"].empty(); });
  // Remote control is wired: the owner's device announces itself as a TV, and is never
  // listed to itself.
  EXPECT_EQ(call("PUT", "/api/v1/remote/devices/current", R"({"can_launch":true})", {bearer}).status, 204);
  EXPECT_EQ(call("GET", "/api/v1/remote/devices", "", {bearer}).body, "[]\n");
  // An app's event stream is open: the stop ends it at once instead of waiting out the
  // shutdown time.
  int stream = testing::Dial(addr);
  ASSERT_GE(stream, 0);
  ASSERT_TRUE(testing::SendRaw(stream, "GET /api/v1/events HTTP/1.1\r\nHost: " + addr + "\r\n" + bearer + "\r\n\r\n"));
  Result<testing::HttpResponse> head = testing::ReadResponse(stream, true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(), 0) << p.Log();
  close(stream);
  EXPECT_EQ(p.Log().find("http shutdown incomplete"), std::string::npos) << p.Log();

  Context ctx;
  auto db = sqlitedb::DB::Open(ctx, dir.Join("data/quillmere.db")).value();
  auto result = [&](std::string type, std::string state) {
    return sqlitedb::QueryOne<std::string>(ctx, db->Reader(),
                                           "SELECT result FROM jobs WHERE type = ? AND state = ? "
                                           "ORDER BY created_at LIMIT 1",
                                           {type, state}, [](sqlitedb::Rows& r, std::string& v) { return r.Scan(v); })
        .value_or("<none>");
  };
  EXPECT_EQ(result("library.probe_sources", "succeeded"), "{\"changed\":0}");
  // The first scan of the films folder found the three files.
  nlohmann::json first = nlohmann::json::parse(result("library.scan", "succeeded"));
  EXPECT_TRUE(first["run"].get<std::string>().starts_with("job_"));
  int64_t seen = sqlitedb::QueryOne<int64_t>(ctx, db->Reader(),
                                             "SELECT sum(files_new) FROM scan_runs WHERE state = 'completed'", {},
                                             [](sqlitedb::Rows& r, int64_t& v) { return r.Scan(v); })
                     .value_or(-1);
  EXPECT_EQ(seen, 3);
  (void)db->Close();
}

// A household moving from a Jellyfin server: its films, series and what its users watched are
// matched to the scanned catalogue by path, ids and name, and written for the owner.
TEST_F(Serve, ImportsWatchStateFromAJellyfinServer) {
  using migration::testing::FakeSource;
  using nlohmann::json;
  std::map<std::string, std::string> env;
  std::unique_ptr<ServerProcess> proc = StartWithSetupCode(env);
  ASSERT_FALSE(HasFailure());
  ServerProcess& p = *proc;
  auto call = [this](std::string method, std::string target, std::string body = "") {
    return Call(method, target, body);
  };
  json owner = SignInOwner(env);

  // Heat carries its TMDB id in its NFO file; files dated an hour back, so the scan takes them.
  for (std::string rel : {"films/Amelie (2001)/Amelie (2001).mkv", "films/Heat (1995).mkv", "films/Heat (1995).nfo",
                          "films/Alien (1979).mkv", "series/Kaamelott/Saison 1/Kaamelott S01E01.mkv",
                          "series/Kaamelott/Saison 1/Kaamelott S01E02.mkv"}) {
    std::string path = dir.Join("media/" + rel);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    if (rel.ends_with(".nfo")) {
      std::ofstream(path) << "<movie><title>Heat</title><year>1995</year><tmdbid>949</tmdbid></movie>";
    } else {
      std::ofstream(path) << std::string(1000, 'x');
    }
    struct timespec ts[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
  }
  for (auto [name, kind, folder] : {std::tuple{"Films", "movies", "films"}, std::tuple{"Séries", "series", "series"}}) {
    json lib = call("POST", "/api/v1/libraries",
                    json{{"name", name}, {"kind", kind}, {"paths", {dir.Join(std::string("media/") + folder)}}}.dump())
                   .second;
    ASSERT_TRUE(lib.contains("id")) << lib.dump();
  }
  json page;
  for (Patience wait; wait.More();) {
    page = call("GET", "/api/v1/items?sort=title_asc").second;
    if (page["items"].size() == 4) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(page["items"].size(), 4u) << page.dump();

  // The source: its films under D:\Media\Films (mapped by itself onto the local "films"), its
  // series under /tv (mapped by the request).
  FakeSource src;
  src.users = json::array({{{"Id", "u1"}, {"Name", "zoé"}, {"Policy", {{"IsAdministrator", true}}}},
                           {{"Id", "u2"}, {"Name", "Bob"}}});
  src.folders = json::array({{{"Name", "Films"}, {"Locations", {"D:\\Media\\Films"}}, {"CollectionType", "movies"}},
                             {{"Name", "Séries"}, {"Locations", {"/tv"}}, {"CollectionType", "tvshows"}}});
  json amelie = FakeSource::Item("m1", "Movie", "Amélie", "D:\\Media\\Films\\Amelie (2001)\\Amelie (2001).mkv");
  json heat = FakeSource::Item("m2", "Movie", "Heat", "D:\\Old\\heat.mkv");
  heat["ProviderIds"] = {{"Tmdb", "949"}};
  heat["RunTimeTicks"] = int64_t{102'000'000'000};
  json alien = FakeSource::Item("m3", "Movie", "Alien", "E:\\Films\\Alien (1979).mkv");
  json unknown = FakeSource::Item("m4", "Movie", "Inconnu", "/nowhere/Inconnu.mkv");
  unknown["ProductionYear"] = 1999;
  json series = FakeSource::Item("s1", "Series", "Kaamelott", "/tv/Kaamelott");
  json e1 = FakeSource::Item("e1", "Episode", "Heat", "/tv/Kaamelott/Saison 1/Kaamelott S01E01.mkv");
  json e2 = FakeSource::Item("e2", "Episode", "Le Dialogue de paix", "/tv/Kaamelott/S1/e2.mkv");
  for (auto [ep, n] : {std::pair{&e1, 1}, std::pair{&e2, 2}}) {
    (*ep)["SeriesId"] = "s1";
    (*ep)["ParentIndexNumber"] = 1;
    (*ep)["IndexNumber"] = n;
  }
  src.items = {alien, amelie, heat, unknown, series, e1, e2};
  json march = {{"Played", true}, {"LastPlayedDate", "2024-03-01T20:00:00.0000000Z"}, {"IsFavorite", true}};
  src.states["u1"]["IsPlayed"] = {FakeSource::WithUserData(amelie, march),
                                  FakeSource::WithUserData(e1, {{"Played", true}})};
  src.states["u1"]["IsResumable"] = {
      FakeSource::WithUserData(heat, {{"Played", false}, {"PlaybackPositionTicks", 600'000'000}})};
  src.states["u1"]["IsFavorite"] = {FakeSource::WithUserData(amelie, march),
                                    FakeSource::WithUserData(series, {{"IsFavorite", true}}),
                                    FakeSource::WithUserData(e2, {{"IsFavorite", true}})};
  src.states["u2"]["IsPlayed"] = {FakeSource::WithUserData(amelie, {{"Played", true}})};
  src.Start();

  json body = {{"source", "jellyfin"},
               {"url", src.URL("/")},
               {"api_key", src.key},
               {"path_map", {{{"from", "/tv"}, {"to", dir.Join("media/series")}}, {{"from", " "}, {"to", "/x"}}}},
               {"users", {{"u2", ""}}}};
  auto [status, preview] = call("POST", "/api/v1/admin/migration/preview", body.dump());
  ASSERT_EQ(status, 200) << preview.dump();
  EXPECT_EQ(preview["dry_run"], true);
  EXPECT_EQ(preview["path_map"],
            (json{{{"from", "/tv"}, {"to", dir.Join("media/series")}},
                  {{"from", "D:\\Media\\Films"}, {"to", dir.Join("media/films")}, {"auto", true}}}));
  EXPECT_EQ(preview["items"],
            (json{{"total", 7}, {"by_path", 3}, {"by_ids", 2}, {"by_name", 1}, {"unmatched", 1}}));
  EXPECT_EQ(preview["unmatched"], (json{{{"kind", "movie"}, {"title", "Inconnu"}, {"year", 1999},
                                         {"path", "/nowhere/Inconnu.mkv"}, {"tried", "/nowhere/Inconnu.mkv"}}}));
  EXPECT_EQ(preview["unmatched_total"], 1);
  EXPECT_EQ(preview["users"][0]["account_id"], owner["account"]["id"]);
  EXPECT_EQ(preview["users"][0]["auto"], true);
  EXPECT_EQ(preview["users"][0]["favorites"], (json{{"total", 3}, {"matched", 2}, {"not_taken", 1}}));
  EXPECT_FALSE(preview["users"][1].contains("account_id"));
  EXPECT_EQ(preview["users"][1]["played"], (json{{"total", 1}, {"matched", 1}}));
  EXPECT_EQ(preview["written"], (json{{"progress", 0}, {"history", 0}, {"list", 0}, {"kept", 0}}));
  EXPECT_EQ(call("GET", "/api/v1/me/list").second["items"], json::array());

  auto [st1, first] = call("POST", "/api/v1/admin/migration/import", body.dump());
  ASSERT_EQ(st1, 200) << first.dump();
  EXPECT_EQ(first["written"], (json{{"progress", 3}, {"history", 1}, {"list", 2}, {"kept", 0}}));
  EXPECT_EQ(first["items"], preview["items"]);
  auto [st2, second] = call("POST", "/api/v1/admin/migration/import", body.dump());
  ASSERT_EQ(st2, 200) << second.dump();
  EXPECT_EQ(second["written"], (json{{"progress", 0}, {"history", 0}, {"list", 0}, {"kept", 6}}));
  // Every authenticated request carried the key the Jellyfin way.
  for (const auto& r : src.Requests())
    if (!r.target.starts_with("/System/Info/Public")) { EXPECT_EQ(r.header.Get("Authorization"), src.Authorization()); }

  // What the owner sees now: the history, the list and the started film.
  json history = call("GET", "/api/v1/me/history").second;
  ASSERT_EQ(history["items"].size(), 1u) << history.dump();
  EXPECT_EQ(history["items"][0]["item"]["title"], "Amelie") << history.dump();
  json listed = call("GET", "/api/v1/me/list").second;
  ASSERT_EQ(listed["items"].size(), 2u) << listed.dump();
  std::set<std::string> titles = {listed["items"][0]["title"], listed["items"][1]["title"]};
  EXPECT_EQ(titles, (std::set<std::string>{"Amelie", "Kaamelott"}));
  json films = call("GET", "/api/v1/items?sort=title_asc").second;
  EXPECT_EQ(films["items"][2]["title"], "Heat");
  EXPECT_EQ(films["items"][2]["progress"], (json{{"position_ms", 60000}, {"completed", false}})) << films.dump();
  EXPECT_EQ(films["items"][1]["progress"], (json{{"position_ms", 0}, {"completed", true}})) << films.dump();
  EXPECT_TRUE(films["items"][0]["progress"].is_null()) << films.dump();  // Alien: nobody's state
  EXPECT_EQ(p.Log().find(src.key), std::string::npos);
  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(), 0) << p.Log();

  Context ctx;
  auto db = sqlitedb::DB::Open(ctx, dir.Join("data/quillmere.db")).value();
  std::vector<std::string> audits =
      sqlitedb::QueryMany<std::string>(ctx, db->Reader(),
                                       "SELECT details FROM audit_events WHERE action = 'migration.imported' ORDER BY at, rowid",
                                       {}, [](sqlitedb::Rows& r, std::string& s) { return r.Scan(s); })
          .value();
  ASSERT_EQ(audits.size(), 2u);
  EXPECT_EQ(json::parse(audits[0]), (json{{"failed", false}, {"history", 1}, {"list", 2}, {"progress", 3},
                                           {"server", "Salon"}, {"source", "jellyfin"}, {"version", "10.8.13"}}));
  (void)db->Close();
}

}  // namespace
}  // namespace quillmere::app

namespace quillmere::app {
namespace {

// The road of a file up to the apps: folders scanned, files identified, titles browsed.
// Playback end to end with the real engine: a film played as it is by byte ranges, one
// converted to HLS that ffmpeg reads back, seeking, subtitles beside and inside the file,
// the administrators' view and stop, and the conversions that a restart ends.
TEST_F(Serve, PlaysFilmsByTokenAndConvertsWhatTheBrowserCannotPlay) {
  if (access("/usr/bin/ffmpeg", X_OK) != 0) GTEST_SKIP() << "ffmpeg is not installed";
  const int port = testing::FreePort();
  auto env = EngineEnv(port);
  const std::string films = dir.Join("media/films");
  std::filesystem::create_directories(films);
  auto make = [&](const std::string& args) {
    ASSERT_EQ(std::system(("/usr/bin/ffmpeg -v error -y " + args).c_str()), 0) << args;
  };
  std::ofstream(dir.Join("a.srt")) << "1\n00:00:00,500 --> 00:00:01,500\nun\n";
  std::ofstream(dir.Join("b.srt")) << "1\n00:00:01,000 --> 00:00:02,000\ndeux\n";
  make("-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=d=4 -t 4 -c:v libx264 -preset ultrafast "
       "-c:a aac '" + films + "/Premier (2001).mp4'");
  make("-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=d=6 -i " + dir.Join("a.srt") + " -i " +
       dir.Join("b.srt") + " -map 0 -map 1 -map 2 -map 3 -t 6 -c:v libx265 -preset ultrafast -x265-params log-level=none "
       "-c:a ac3 -c:s srt '" + films + "/Second (2002).mkv'");
  std::ofstream(films + "/Second (2002).fr.srt", std::ios::binary) << "1\n00:00:01,000 --> 00:00:03,000\nL\xE0 o\xF9\n";
  for (const auto& e : std::filesystem::directory_iterator(films)) {
    struct timespec ts[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, e.path().c_str(), ts, 0), 0);
  }
  std::string mp4;
  {
    std::ifstream f(films + "/Premier (2001).mp4", std::ios::binary);
    mp4.assign(std::istreambuf_iterator<char>(f), {});
  }

  auto p = std::make_unique<ServerProcess>(dir.Join("log"), std::vector<std::string>{"serve"}, env);
  ASSERT_TRUE(p->WaitLog("http listening")) << p->Log();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  addr_ = addr;
  auto raw = [&](std::string method, std::string target, std::string body = "", std::vector<std::string> more = {}) {
    return Raw(method, target, body, more);
  };
  auto call = [&](std::string method, std::string target, std::string body = "") {
    return Call(method, target, body).second;
  };
  SignInOwner(env);
  nlohmann::json items = FilmsLibrary(films, 2);
  ASSERT_EQ(items.size(), 2u) << items.dump();
  const std::string first = items[0]["id"], second = items[1]["id"];
  auto start = [&](const std::string& item, std::string more = "") {
    return raw("POST", "/api/v1/playback/sessions",
               R"({"item_id": ")" + item + R"(", "capabilities": {"profile": "web-chromium"})" + more + "}");
  };

  // Direct play: the file by byte ranges, without sign-in.
  auto direct = start(first, R"(, "start_position_ms": 999999999)");
  ASSERT_EQ(direct.status, 201) << direct.body;
  nlohmann::json dv = nlohmann::json::parse(direct.body);
  EXPECT_EQ(dv["mode"], "direct_play");
  EXPECT_EQ(dv["position_ms"], dv["duration_ms"]);
  const std::string file_url = dv["delivery"]["url"];
  Result<testing::HttpResponse> part = testing::Do(addr, "GET", file_url, {"Range: bytes=100-199"});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, mp4.substr(100, 100));
  EXPECT_EQ(testing::Do(addr, "GET", file_url, {"If-None-Match: " + part->header.Get("ETag")})->status, 304);

  // A conversion: HEVC and AC-3 in Matroska become HLS that the engine reads back whole.
  auto converted = start(second);
  ASSERT_EQ(converted.status, 201) << converted.body << p->Log();
  nlohmann::json cv = nlohmann::json::parse(converted.body);
  EXPECT_EQ(cv["mode"], "transcode");
  std::string hls = cv["delivery"]["url"];
  ASSERT_TRUE(hls.ends_with("/hls/index.m3u8")) << hls;
  Result<testing::HttpResponse> list = testing::Do(addr, "GET", hls, {});
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 200);
  EXPECT_EQ(list->header.Get("Content-Type"), "application/vnd.apple.mpegurl");
  EXPECT_EQ(std::system(("/usr/bin/ffmpeg -v error -i 'http://" + addr + hls + "' -f null - 2>" + dir.Join("decode.log"))
                            .c_str()),
            0);
  std::string base = hls.substr(0, hls.size() - std::string("index.m3u8").size());
  for (std::string bad : {"seg1234567.m4s", "index.m3u", "..%2Findex.m3u8", "index.m3u8%0A", "%2e%2e", "INDEX.M3U8",
                          "index.m3u8%00", "init1234.mp4"}) {
    EXPECT_EQ(testing::Do(addr, "GET", base + bad, {})->status, 404) << bad;
  }
  // Subtitles: the sidecar in Windows-1252 as UTF-8, the embedded ones from one engine run.
  std::string sidecar, embedded;
  for (const auto& s : cv["delivery"]["subtitles"]) {
    if (s.value("external", false)) sidecar = s["url"];
    else if (embedded.empty()) embedded = s["url"];
  }
  ASSERT_FALSE(sidecar.empty()) << cv.dump();
  ASSERT_FALSE(embedded.empty()) << cv.dump();
  Result<testing::HttpResponse> side = testing::Do(addr, "GET", sidecar, {});
  EXPECT_EQ(side->header.Get("X-Subtitles-Complete"), "true");
  EXPECT_NE(side->body.find("Là où"), std::string::npos) << side->body;
  std::string whole;
  for (Patience wait; wait.More();) {
    Result<testing::HttpResponse> e = testing::Do(addr, "GET", embedded, {});
    if (e && e->header.Get("X-Subtitles-Complete") == "true") {
      whole = e->body;
      break;
    }
    if (e) { EXPECT_EQ(e->header.Get("Retry-After"), "5"); }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(whole.find("\nun\n"), std::string::npos) << whole;
  size_t vtts = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.Join("data/cache/subtitles"))) {
    vtts += e.path().extension() == ".vtt";
  }
  EXPECT_EQ(vtts, 2u);

  // Seeking restarts the conversion; a direct play seeks by itself.
  const std::string cid = cv["id"], did = dv["id"];
  EXPECT_EQ(raw("PATCH", "/api/v1/playback/sessions/" + cid, "{}").status, 400);
  auto seek = raw("PATCH", "/api/v1/playback/sessions/" + cid, R"({"position_ms": 2000})");
  ASSERT_EQ(seek.status, 200) << seek.body;
  EXPECT_NE(nlohmann::json::parse(seek.body)["delivery"]["url"], hls);
  auto direct_seek = raw("PATCH", "/api/v1/playback/sessions/" + did, R"({"position_ms": 2000})");
  EXPECT_EQ(direct_seek.status, 422);
  EXPECT_EQ(nlohmann::json::parse(direct_seek.body)["title"],
            "this session plays the file directly: the player seeks by itself");
  EXPECT_EQ(raw("PATCH", "/api/v1/playback/sessions/" + cid, R"({"position_ms": 999999999})").status, 422);

  // Progress, and the administrators' view of what plays.
  auto progress = raw("PUT", "/api/v1/playback/sessions/" + did + "/progress",
                      R"({"position_ms": 1000, "state": "paused", "seq": 1, "client_event_at": ")" +
                          FormatRFC3339(Now()) + "\"}");
  EXPECT_EQ(progress.status, 204) << progress.body;
  // The resume row shows where the player paused.
  nlohmann::json resume = call("GET", "/api/v1/me/continue");
  ASSERT_EQ(resume.size(), 1u) << resume.dump();
  EXPECT_NE(resume.dump().find(first), std::string::npos) << resume.dump();
  EXPECT_NE(resume.dump().find("\"position_ms\":1000"), std::string::npos) << resume.dump();
  nlohmann::json live = call("GET", "/api/v1/admin/sessions");
  ASSERT_EQ(live.size(), 2u) << live.dump();
  for (const auto& s : live) {
    if (s["id"] != cid) continue;
    EXPECT_EQ(s["encoder"], "libx264") << s.dump();
    EXPECT_EQ(s["source"]["video"]["codec"], "hevc") << s.dump();
  }

  // A restart ends the conversion that was live, not the direct play.
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->Log();
  p = std::make_unique<ServerProcess>(dir.Join("log2"), std::vector<std::string>{"serve"}, env);
  ASSERT_TRUE(p->WaitLog("http listening")) << p->Log();
  EXPECT_NE(p->Log().find("playback: conversions of the previous run ended"), std::string::npos) << p->Log();
  nlohmann::json history = call("GET", "/api/v1/admin/sessions/history");
  ASSERT_EQ(history["items"].size(), 1u) << history.dump();
  EXPECT_EQ(history["items"][0]["id"], cid);
  EXPECT_EQ(history["items"][0]["state"], "failed");
  EXPECT_EQ(history["items"][0]["end_reason"], "server_restarted");
  // The administrator stops the direct play: its player is told so.
  EXPECT_EQ(raw("DELETE", "/api/v1/admin/sessions/" + did).status, 204);
  Result<testing::HttpResponse> stopped = testing::Do(addr, "GET", file_url, {});
  EXPECT_EQ(stopped->status, 409);
  EXPECT_NE(stopped->body.find("session_stopped"), std::string::npos);
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->Log();
}

// A music library of files made with ffmpeg: scanned, analysed with ffprobe and identified
// into albums, tracks and artists from their tags, else from their folders.
TEST_F(Serve, IdentifiesMusicFromTagsAndFolders) {
  if (access("/usr/bin/ffmpeg", X_OK) != 0 || access("/usr/bin/ffprobe", X_OK) != 0)
    GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
  std::map<std::string, std::string> env;
  std::unique_ptr<ServerProcess> proc = StartWithSetupCode(env);
  ASSERT_FALSE(HasFailure());
  SignInOwner(env);

  struct Song {
    std::string rel;
    std::vector<std::pair<std::string, std::string>> tags;
  };
  std::vector<Song> songs = {
      // A tagged album under its album artist.
      {"Zaz/Recto/01.flac",
       {{"title", "Les Passants"}, {"artist", "Zaz"}, {"album_artist", "Zaz"}, {"album", "Recto"},
        {"track", "03/12"}, {"disc", "1/2"}, {"date", "2010-05-10"}, {"genre", "Chanson; Pop"}}},
      {"Zaz/Recto/02.mp3",
       {{"title", "Éblouie"}, {"artist", "Zaz feat. M"}, {"album_artist", "Zaz"}, {"album", "Recto"}, {"track", "4"}}},
      // One folder, one album tag, two artists, no album artist: a compilation.
      {"Mix/a.mp3", {{"title", "Un"}, {"artist", "B"}, {"album", "Été"}}},
      {"Mix/b.mp3", {{"title", "Deux"}, {"artist", "C"}, {"album", "Été"}}},
      // Marked a compilation, no album artist.
      {"Hits/01.flac", {{"title", "Tube"}, {"artist", "D"}, {"album", "Hits"}, {"compilation", "1"}}},
      // No tags at all: the path says it.
      {"Artist/Album (1999)/CD 2/03 - Title.flac", {}},
      {"Orch/01.mp3", {{"title", "Ouverture"}, {"album_artist", "The Orchestra"}, {"album", "Symphonie"},
                       {"date", "1990"}, {"genre", "Classique"}}},
  };
  for (const Song& song : songs) {
    std::string path = dir.Join("music/" + song.rel);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::string cmd = "/usr/bin/ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=1 -map_metadata -1";
    for (const auto& [k, v] : song.tags) cmd += " -metadata '" + k + "=" + v + "'";
    cmd += " '" + path + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    struct timespec ts[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
  }
  AddLibrary("Musique", "music", dir.Join("music"));

  auto db = [&] {
    Context ctx;
    return sqlitedb::DB::Open(ctx, dir.Join("data/quillmere.db")).value();
  }();
  Context ctx;
  auto one = [&](const std::string& sql) {
    Result<std::string> r = sqlitedb::QueryOne<std::string>(
        ctx, db->Reader(), sql, {}, [](sqlitedb::Rows& rows, std::string& s) { return rows.Scan(s); });
    return r ? *r : "error: " + r.error().Message();
  };
  for (Patience wait; wait.More();) {
    if (one("SELECT CAST(count(*) AS TEXT) FROM media_items WHERE kind = 'track'") == "7" &&
        one("SELECT CAST(count(*) AS TEXT) FROM jobs WHERE type = 'catalog.identify' AND state NOT IN "
            "('succeeded', 'failed', 'canceled')") == "0")
      break;
    std::this_thread::sleep_for(50ms);
  }
  auto album = [&](const std::string& title) {
    return one("SELECT a.title || '|' || r.name || '|' || m.artist_tagged || '|' || m.compilation || '|' || "
               "ifnull(a.age_min, 'NULL') || '|' || ifnull(a.year, 0) || '|' || a.genres || '|' || "
               "(SELECT count(*) FROM media_items t WHERE t.parent_id = a.id) FROM media_items a "
               "JOIN music_albums m ON m.item_id = a.id JOIN music_artists r ON r.id = m.artist_id "
               "WHERE a.kind = 'album' AND a.title = '" + title + "'");
  };
  EXPECT_EQ(album("Recto"), "Recto|Zaz|1|0|0|2010|[\"Chanson\",\"Pop\"]|2") << proc->Log();
  EXPECT_EQ(album("Été"), "Été|Artistes variés|0|1|0|0|[]|2");
  EXPECT_EQ(album("Hits"), "Hits|Artistes variés|1|1|0|0|[]|1");
  EXPECT_EQ(album("Album"), "Album|Artist|0|0|0|1999|[]|1");
  EXPECT_EQ(one("SELECT group_concat(name, ',') FROM (SELECT name FROM music_artists ORDER BY name)"),
            "Artist,Artistes variés,B,C,The Orchestra,Zaz");
  EXPECT_EQ(one("SELECT group_concat(x, ',') FROM (SELECT t.title || ':' || m.disc || '/' || m.number || '/' || "
                "m.artist AS x FROM music_tracks m JOIN media_items t ON t.id = m.item_id ORDER BY t.title)"),
            "Deux:1/0/C,Les Passants:1/3/Zaz,Ouverture:1/0/The Orchestra,Title:2/3/Artist,Tube:1/0/D,Un:1/0/B,"
            "Éblouie:1/4/Zaz feat. M");
  EXPECT_EQ(one("SELECT CAST(count(*) AS TEXT) FROM media_items WHERE kind = 'album' AND age_min IS NOT 0"), "0");
  EXPECT_EQ(one("SELECT CAST(sum(json_extract(result, '$.linked')) AS TEXT) FROM jobs "
                "WHERE type = 'catalog.identify' AND state = 'succeeded'"),
            "7");

  // The music screens over HTTP: pages followed to the end give every album once.
  auto get = [&](const std::string& target) {
    auto [status, body] = Call("GET", target);
    EXPECT_EQ(status, 200) << target << ": " << body.dump();
    return body;
  };
  nlohmann::json first = get("/api/v1/music/albums?limit=1");
  EXPECT_EQ(first["items"].size(), 1u);
  EXPECT_EQ(first["next_cursor"], "1");
  EXPECT_EQ(first["total"], 5);
  std::set<std::string> seen;
  for (std::string cursor = ""; seen.size() < 6;) {
    nlohmann::json page = get("/api/v1/music/albums?limit=2&cursor=" + cursor);
    for (const auto& a : page["items"]) EXPECT_TRUE(seen.insert(a["title"].get<std::string>()).second) << a.dump();
    if (!page.contains("next_cursor")) break;
    cursor = page["next_cursor"];
  }
  EXPECT_EQ(seen, (std::set<std::string>{"Album", "Hits", "Recto", "Symphonie", "Été"}));
  auto titles = [&](const std::string& query) {
    std::string out;
    nlohmann::json page = get("/api/v1/music/albums?" + query);
    for (const auto& a : page["items"]) out += a["title"].get<std::string>() + ",";
    return out;
  };
  // Sort keys fold accents: "Été" sorts as "ete".
  EXPECT_EQ(titles("sort=year"), "Recto,Album,Symphonie,Été,Hits,");
  EXPECT_EQ(titles("sort=title"), "Album,Été,Hits,Recto,Symphonie,");
  EXPECT_EQ(titles("sort=artist"), "Album,Été,Hits,Symphonie,Recto,");
  EXPECT_EQ(titles("genre=pop"), "Recto,");

  // An album with its tracks by disc, numbered first, and their format.
  std::string recto_id, ete_id;
  nlohmann::json by_title = get("/api/v1/music/albums?sort=title");
  for (const auto& a : by_title["items"]) {
    if (a["title"] == "Recto") recto_id = a["id"];
    if (a["title"] == "Été") ete_id = a["id"];
  }
  nlohmann::json recto = get("/api/v1/music/albums/" + recto_id);
  ASSERT_EQ(recto["tracks"].size(), 2u) << recto.dump();
  EXPECT_EQ(recto["tracks"][0]["title"], "Les Passants");
  EXPECT_EQ(recto["tracks"][0]["format"]["codec"], "flac");
  EXPECT_EQ(recto["tracks"][0]["format"]["bit_depth"], 16) << recto.dump();
  EXPECT_EQ(recto["tracks"][0]["format"]["lossless"], true);
  EXPECT_EQ(recto["tracks"][0]["format"]["hi_res"], false);
  EXPECT_EQ(recto["tracks"][0]["available"], true);
  EXPECT_EQ(recto["tracks"][1]["format"]["codec"], "mp3");
  EXPECT_EQ(recto["format"]["codec"], "flac");
  EXPECT_EQ(recto["artist"]["name"], "Zaz");
  nlohmann::json ete = get("/api/v1/music/albums/" + ete_id);
  EXPECT_EQ(ete["artist"]["various"], true);
  EXPECT_EQ(ete["tracks"][0]["number"], 0);
  EXPECT_EQ(Call("GET", "/api/v1/music/albums/" + recto["tracks"][0]["id"].get<std::string>()).first, 404);

  // The artists of albums (not B, C or D, who only sing tracks) with their counts and
  // covers; the search keeps the article it is given.
  nlohmann::json artists = get("/api/v1/music/artists");
  EXPECT_EQ(artists["total"], 4);
  for (const auto& a : artists["items"]) {
    if (a["name"] == "Artistes variés") {
      EXPECT_EQ(a["album_count"], 2);
      EXPECT_EQ(a["various"], true);
    }
    if (a["name"] == "Zaz") {
      EXPECT_EQ(a["cover_url"], "/api/v1/music/albums/" + recto_id + "/cover");
      EXPECT_EQ(get("/api/v1/music/artists/" + a["id"].get<std::string>())["albums"].size(), 1u);
    }
  }
  EXPECT_EQ(get("/api/v1/music/search?q=orchestra")["artists"].size(), 1u);
  EXPECT_EQ(get("/api/v1/music/search?q=the%20orchestra")["artists"].size(), 0u);
  EXPECT_EQ(get("/api/v1/music/search?q=ouvert")["tracks"][0]["album_title"], "Symphonie");

  // The albums played last: progress saved on tracks of two albums.
  EXPECT_EQ(get("/api/v1/music/recent"), nlohmann::json::parse(R"({"items":[]})"));
  ASSERT_TRUE(sqlitedb::Exec(ctx, db->Writer(),
                             "INSERT INTO playback_progress (account_id, item_id, position_ms, client_event_at, "
                             "updated_at) SELECT a.id, t.id, 1000, 1, CASE t.title WHEN 'Un' THEN 20 ELSE 10 END "
                             "FROM accounts a, media_items t WHERE t.title IN ('Un', 'Les Passants')",
                             {}));
  nlohmann::json recent = get("/api/v1/music/recent");
  ASSERT_EQ(recent["items"].size(), 2u) << recent.dump();
  EXPECT_EQ(recent["items"][0]["title"], "Été");
  EXPECT_EQ(recent["items"][1]["title"], "Recto");

  // A playlist of the owner's, with one track twice.
  auto [made_status, made] = Call("POST", "/api/v1/music/playlists", R"({"name":" Été "})");
  ASSERT_EQ(made_status, 201) << made.dump();
  const std::string song = recto["tracks"][0]["id"];
  auto [added_status, added] =
      Call("POST", "/api/v1/music/playlists/" + made["id"].get<std::string>() + "/tracks",
           nlohmann::json{{"track_ids", {song, song}}}.dump());
  ASSERT_EQ(added_status, 200) << added.dump();
  EXPECT_EQ(added["name"], "Été");
  EXPECT_EQ(added["track_count"], 2);
  EXPECT_EQ(added["cover_url"], "/api/v1/music/albums/" + recto_id + "/cover");
  EXPECT_EQ(get("/api/v1/music/playlists")["items"].size(), 1u);

  // The music player plays the album on the owner's device, and its playlist (the same track
  // twice), from the real catalogue.
  EXPECT_EQ(Call("GET", "/api/v1/music/queue").first, 204);
  auto [started_status, started] =
      Call("POST", "/api/v1/music/queue", nlohmann::json{{"context", {{"kind", "album"}, {"id", recto_id}}}}.dump());
  ASSERT_EQ(started_status, 200) << started.dump();
  EXPECT_EQ(started["version"], 1);
  EXPECT_EQ(started["context"]["title"], "Recto");
  EXPECT_EQ(started["current"]["track_id"], recto["tracks"][0]["id"]);
  EXPECT_EQ(started["current"]["cover_url"], "/api/v1/music/albums/" + recto_id + "/cover");
  EXPECT_EQ(started["current"]["format"]["codec"], "flac");
  EXPECT_EQ(started["upcoming"].size(), 1u);
  auto [listed_status, listed] =
      Call("POST", "/api/v1/music/queue",
           nlohmann::json{{"context", {{"kind", "playlist"}, {"id", made["id"]}}}}.dump());
  ASSERT_EQ(listed_status, 200) << listed.dump();
  EXPECT_EQ(listed["version"], 2);
  EXPECT_EQ(listed["context"]["radio"], false);
  EXPECT_EQ(listed["counts"]["context"], 1);
  EXPECT_EQ(get("/api/v1/music/queues")["items"][0]["this_device"], true);
  // A radio of the album's first song, a like and the liked songs.
  nlohmann::json radio = get("/api/v1/music/radio?seed=" + recto["tracks"][0]["id"].get<std::string>());
  EXPECT_EQ(radio["seed"]["id"], "seed");
  ASSERT_FALSE(radio["items"].empty()) << radio.dump();
  EXPECT_EQ(radio["items"][0]["part"], "auto");
  auto [liked_status, liked_body] =
      Call("POST", "/api/v1/music/feedback", nlohmann::json{{"action", "like"}, {"track_id", song}}.dump());
  EXPECT_EQ(liked_status, 204) << liked_body.dump();
  EXPECT_EQ(get("/api/v1/music/liked")["items"][0]["track_id"], song);
  EXPECT_EQ(get("/api/v1/me/music-settings")["repeat"], "off");
  (void)db->Close();
  proc->Signal(SIGTERM);
  ASSERT_EQ(proc->Wait(), 0) << proc->Log();
}

TEST_F(Serve, ScannedFilesAreBrowsed) {
  std::map<std::string, std::string> env;
  std::unique_ptr<ServerProcess> proc = StartWithSetupCode(env);
  ASSERT_FALSE(HasFailure());
  ServerProcess& p = *proc;
  const std::string& addr = addr_;
  const std::string& bearer = bearer_;
  auto call = [this](std::string method, std::string target, std::string body = "") {
    return Call(method, target, body).second;
  };
  SignInOwner(env);

  // Files dated an hour back, so that the scan takes them as settled.
  for (std::string rel : {"films/Amelie (2001)/Amelie (2001).mkv", "films/Heat (1995).mkv",
                          "films/Amelie (2001)/Amelie (2001)-trailer.mkv", "films/Amelie (2001)/Amelie (2001).fr.srt",
                          "series/Kaamelott/Saison 1/Kaamelott S01E01.mkv",
                          "series/Kaamelott/Saison 1/Kaamelott S01E02.mkv"}) {
    std::string path = dir.Join("media/" + rel);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << std::string(1000, 'x');
    // One real film, so that its analysis shows on its summary.
    if (rel == "films/Heat (1995).mkv" && access("/usr/bin/ffmpeg", X_OK) == 0) {
      std::string cmd = "/usr/bin/ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v 2 "
                        "-c:v libx264 -preset ultrafast '" + path + "'";
      ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    struct timespec ts[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
  }
  // Posters beside the films: one named after the film, the folder's generic one, a series
  // poster; made with ffmpeg (the encoder of the tests when it is not installed).
  for (auto [rel, colour] : {std::pair{"films/Amelie (2001)/Amelie (2001)-poster.jpg", "red"},
                             std::pair{"films/Amelie (2001)/poster.jpg", "blue"},
                             std::pair{"series/Kaamelott/poster.jpg", "green"}}) {
    std::string path = dir.Join(std::string("media/") + rel);
    if (access("/usr/bin/ffmpeg", X_OK) == 0) {
      std::string cmd = "/usr/bin/ffmpeg -loglevel error -f lavfi -i color=c=" + std::string(colour) +
                        ":s=40x60 -frames:v 1 -y '" + path + "'";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    } else {
      std::ofstream(path, std::ios::binary) << testing::JPEG(40, 60, testing::Solid({255, 0, 0}));
    }
    struct timespec ts[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
  }
  for (auto [name, kind, folder] : {std::tuple{"Films", "movies", "films"}, std::tuple{"Séries", "series", "series"}}) {
    nlohmann::json lib = call("POST", "/api/v1/libraries",
                              nlohmann::json{{"name", name}, {"kind", kind}, {"paths", {dir.Join(std::string("media/") + folder)}}}
                                  .dump());
    ASSERT_TRUE(lib.contains("id")) << lib.dump();
  }

  // The scans queue the identification; the titles appear once both have run.
  nlohmann::json page;
  for (Patience wait; wait.More();) {
    page = call("GET", "/api/v1/items?sort=title_asc");
    // Images beside the media are linked at the end of each identification run.
    if (page["items"].size() == 3 && !page["items"][0]["artwork"].empty() && !page["items"][2]["artwork"].empty())
      break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(page["items"].size(), 3u) << page.dump();
  EXPECT_EQ(page["total"], 3);
  EXPECT_EQ(page["items"][0]["title"], "Amelie");
  EXPECT_EQ(page["items"][0]["year"], 2001);
  EXPECT_EQ(page["items"][0]["availability"], "available");
  EXPECT_EQ(page["items"][2]["kind"], "series");
  EXPECT_EQ(call("GET", "/api/v1/items?kind=series")["items"].size(), 1u);
  // The scans also queue the analysis: the real film gets its badge.
  if (access("/usr/bin/ffmpeg", X_OK) == 0) {
    nlohmann::json heat;
    for (Patience wait; wait.More();) {
      heat = call("GET", "/api/v1/items?sort=title_asc")["items"][1];
      if (!heat["badges"].empty()) break;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(heat["title"], "Heat");
    EXPECT_EQ(heat["badges"], nlohmann::json::array({"1080p"})) << heat.dump();
  }

  // Amélie's poster is the one named after the film, copied into the cache when served.
  const nlohmann::json& art = page["items"][0]["artwork"];
  ASSERT_EQ(art.size(), 1u) << page.dump();
  EXPECT_EQ(art[0]["kind"], "poster");
  const std::string url = art[0]["url"];
  Result<testing::HttpResponse> img = testing::Do(addr, "GET", url + "?w=720", {bearer});
  ASSERT_TRUE(img);
  EXPECT_EQ(img->status, 200) << img->body;
  EXPECT_EQ(img->header.Get("Content-Type"), "image/jpeg");
  EXPECT_EQ(img->header.Get("Cache-Control"), "private, max-age=604800, immutable");
  EXPECT_EQ(img->header.Get("Content-Security-Policy"), "default-src 'none'");
  std::ifstream named(dir.Join("media/films/Amelie (2001)/Amelie (2001)-poster.jpg"), std::ios::binary);
  EXPECT_EQ(img->body, std::string(std::istreambuf_iterator<char>(named), {}));
  Result<id::ID> art_id = id::Decode("art", url.substr(url.rfind('/') + 1));
  ASSERT_TRUE(art_id);
  EXPECT_TRUE(std::filesystem::exists(dir.Join("data/cache/artwork/" + catalog::CacheHex(*art_id) + "-local.jpg")));
  Result<testing::HttpResponse> same = testing::Do(
      addr, "GET", url + "?w=720", {bearer, "If-Modified-Since: " + img->header.Get("Last-Modified")});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->status, 304);
  Result<testing::HttpResponse> part = testing::Do(addr, "GET", url, {bearer, "Range: bytes=0-9"});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, img->body.substr(0, 10));
  Result<testing::HttpResponse> head = testing::Do(addr, "HEAD", url + "?w=720", {bearer});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(head->header.Get("Content-Length"), std::to_string(img->body.size()));
  // The tone was recorded on the way: the next list carries it.
  nlohmann::json again = call("GET", "/api/v1/items?sort=title_asc");
  EXPECT_TRUE(again["items"][0]["artwork"][0].contains("dominant_color")) << again.dump();
  EXPECT_TRUE(again["items"][0]["artwork"][0].contains("focus_x")) << again.dump();
  EXPECT_EQ(call("GET", "/api/v1/items?sort=title_asc")["items"][2]["artwork"][0]["kind"], "poster");

  nlohmann::json seasons = call("GET", "/api/v1/items/" + page["items"][2]["id"].get<std::string>() + "/children");
  ASSERT_EQ(seasons["items"].size(), 1u) << seasons.dump();
  EXPECT_EQ(seasons["items"][0]["index_number"], 1);
  EXPECT_EQ(seasons["items"][0]["child_count"], 2);
  nlohmann::json episodes =
      call("GET", "/api/v1/items/" + seasons["items"][0]["id"].get<std::string>() + "/children");
  ASSERT_EQ(episodes["items"].size(), 2u) << episodes.dump();
  EXPECT_EQ(episodes["items"][1]["index_number"], 2);
  EXPECT_EQ(episodes["items"][1]["availability"], "available");

  // The detail pages: Amélie's subtitle file and trailer beside it, the series' next episode.
  nlohmann::json amelie = call("GET", "/api/v1/items/" + page["items"][0]["id"].get<std::string>());
  ASSERT_EQ(amelie["editions"].size(), 1u) << amelie.dump();
  const nlohmann::json& version = amelie["editions"][0]["versions"][0];
  EXPECT_EQ(version["availability"], "available");
  ASSERT_EQ(version["subtitles"].size(), 1u) << version.dump();
  EXPECT_EQ(version["subtitles"][0]["language"], "fre");
  EXPECT_EQ(version["subtitles"][0]["external"], true);
  ASSERT_EQ(amelie["trailers"].size(), 1u) << amelie.dump();
  EXPECT_EQ(amelie["trailers"][0]["name"], "Bande-annonce");
  Result<testing::HttpResponse> trailer =
      testing::Do(addr, "GET", amelie["trailers"][0]["stream_url"].get<std::string>(), {bearer});
  ASSERT_TRUE(trailer);
  EXPECT_EQ(trailer->status, 200);
  EXPECT_EQ(trailer->body, std::string(1000, 'x'));
  EXPECT_FALSE(trailer->header.Get("ETag").empty());
  nlohmann::json kaamelott = call("GET", "/api/v1/items/" + page["items"][2]["id"].get<std::string>());
  EXPECT_EQ(kaamelott["next_episode_id"], episodes["items"][0]["id"]) << kaamelott.dump();

  // The owner's own views through the running server.
  for (int k : {0, 2}) call("PUT", "/api/v1/me/list/" + page["items"][k]["id"].get<std::string>());
  nlohmann::json listed = call("GET", "/api/v1/me/list");
  ASSERT_EQ(listed["items"].size(), 2u) << listed.dump();
  std::set<std::string> titles = {listed["items"][0]["title"], listed["items"][1]["title"]};
  EXPECT_EQ(titles, (std::set<std::string>{"Amelie", "Kaamelott"}));
  EXPECT_EQ(call("GET", "/api/v1/me/continue"), nlohmann::json::array());
  EXPECT_EQ(call("GET", "/api/v1/me/history")["items"], nlohmann::json::array());
  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(), 0) << p.Log();

  // The next start works out the tones of the images already in the cache.
  {
    Context ctx;
    auto db = sqlitedb::DB::Open(ctx, dir.Join("data/quillmere.db")).value();
    ASSERT_TRUE(sqlitedb::Exec(ctx, db->Writer(),
                               "UPDATE artwork_assets SET analyzed_at = NULL, dominant_color = '', focus_x = NULL", {}));
    // A position saved for the owner in Amelie.
    ASSERT_TRUE(sqlitedb::Exec(ctx, db->Writer(),
                               "INSERT INTO playback_progress (account_id, item_id, position_ms, duration_ms, "
                               "completed, client_event_at, updated_at) SELECT a.id, i.id, 60000, 5400000, 0, 1, 1 "
                               "FROM accounts a, media_items i WHERE i.title = 'Amelie'",
                               {}));
    (void)db->Close();
  }
  ServerProcess second(dir.Join("log2"), {"serve"}, env);
  ASSERT_TRUE(second.WaitLog("artwork: tones of cached images")) << second.Log();
  EXPECT_NE(second.Log().find("\"images\":1"), std::string::npos) << second.Log();
  nlohmann::json toned = call("GET", "/api/v1/items?sort=title_asc");
  EXPECT_TRUE(toned["items"][0]["artwork"][0].contains("dominant_color")) << toned.dump();
  // The saved position shows on the film's summary; a film without one has none.
  EXPECT_EQ(toned["items"][0]["progress"], (nlohmann::json{{"position_ms", 60000}, {"completed", false}}))
      << toned.dump();
  EXPECT_TRUE(toned["items"][1]["progress"].is_null()) << toned.dump();
  second.Signal(SIGTERM);
  ASSERT_EQ(second.Wait(), 0) << second.Log();
}

// What identification and analysis make of files that ffmpeg made, as the owner browses them:
// a film named by the NFO beside it, with two identical copies, a smaller encode and a
// director's cut; a series with its specials; a personal video; and for every version its
// resolution label, badges, picture size and audio channels.
TEST_F(Serve, BrowsesEditionsSpecialsAndPersonalVideosWithEachVersion) {
  if (access("/usr/bin/ffmpeg", X_OK) != 0) GTEST_SKIP() << "ffmpeg is not installed";
  std::map<std::string, std::string> env;
  std::unique_ptr<ServerProcess> p = StartWithSetupCode(env);
  ASSERT_FALSE(HasFailure());
  SignInOwner(env);

  const std::string media = dir.Join("media");
  // A clip of 0.4 s: a picture of size and silence in layout.
  auto clip = [&](const std::string& rel, const std::string& size, const std::string& layout) {
    const std::string path = media + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    const std::string cmd = "/usr/bin/ffmpeg -v error -y -f lavfi -i color=c=navy:s=" + size +
                            ":r=5:d=0.4 -f lavfi -i anullsrc=channel_layout=" + layout +
                            ":sample_rate=48000 -t 0.4 -c:v libx264 -preset ultrafast -c:a aac '" + path + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  };
  clip("films/Amelie (2001)/Amelie (2001).mkv", "1920x800", "5.1");
  clip("films/Amelie (2001)/Amelie (2001) 576p.mkv", "720x576", "stereo");
  clip("films/Amelie (2001)/Amelie (2001) Directors Cut.mkv", "3840x1600", "7.1");
  clip("series/Kaamelott/Season 00/Kaamelott S00E01.mkv", "720x576", "stereo");
  clip("series/Kaamelott/Season 01/Kaamelott S01E01.mkv", "720x576", "5.1");
  clip("videos/Noël 2019/Sapin.mp4", "1280x534", "stereo");
  ASSERT_FALSE(HasFailure());
  std::filesystem::create_directories(media + "/films/Amelie (2001)/copie");
  std::filesystem::copy_file(media + "/films/Amelie (2001)/Amelie (2001).mkv",
                             media + "/films/Amelie (2001)/copie/Amelie (2001).mkv");
  std::ofstream(media + "/films/Amelie (2001)/Amelie (2001).nfo")
      << "<movie><title>Le Fabuleux Destin d'Amélie Poulain</title><plot>Une serveuse de Montmartre.</plot></movie>";
  // Dated an hour back, so that the scans take them as settled.
  for (const auto& e : std::filesystem::recursive_directory_iterator(media)) {
    if (!e.is_regular_file()) continue;
    struct timespec ts[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, e.path().c_str(), ts, 0), 0);
  }
  AddLibrary("Films", "movies", media + "/films");
  AddLibrary("Séries", "series", media + "/series");
  AddLibrary("Vidéos", "personal", media + "/videos");

  // Every title, season and episode by its path of titles ("Kaamelott/Saison 1"): its
  // detail page, and the titles of its children in the order listed.
  std::map<std::string, nlohmann::json> pages;
  std::map<std::string, std::vector<std::string>> children;
  std::function<void(const std::string&, const nlohmann::json&)> walk = [&](const std::string& parent,
                                                                              const nlohmann::json& items) {
    for (const auto& it : items) {
      const std::string id = it.value("id", ""), title = it.value("title", "");
      const std::string path = parent.empty() ? title : parent + "/" + title;
      children[parent].push_back(title);
      pages[path] = Call("GET", "/api/v1/items/" + id).second;
      if (it.contains("child_count")) walk(path, Call("GET", "/api/v1/items/" + id + "/children").second["items"]);
    }
  };
  // The scans queue identification and analysis; all is there once seven pages show and no
  // version waits for its analysis.
  for (Patience wait; wait.More();) {
    pages.clear();
    children.clear();
    walk("", Call("GET", "/api/v1/items?sort=title_asc").second["items"]);
    if (pages.size() == 7 && nlohmann::json(pages).dump().find("Analyse en attente") == std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }
  const std::string amelie = "Le Fabuleux Destin d'Amélie Poulain";
  std::set<std::string> paths;
  for (const auto& [path, page] : pages) paths.insert(path);
  EXPECT_EQ(paths, (std::set<std::string>{amelie, "Kaamelott", "Kaamelott/Épisodes spéciaux",
                                          "Kaamelott/Épisodes spéciaux/Épisode 1", "Kaamelott/Saison 1",
                                          "Kaamelott/Saison 1/Épisode 1", "Sapin"}))
      << nlohmann::json(pages).dump();

  // The NFO names the film and tells its story; the year stays the file name's.
  EXPECT_EQ(pages[amelie]["kind"], "movie");
  EXPECT_EQ(pages[amelie]["year"], 2001);
  EXPECT_EQ(pages[amelie]["synopsis"], "Une serveuse de Montmartre.");
  // The specials come first as season 0, under their own name.
  EXPECT_EQ(children["Kaamelott"], (std::vector<std::string>{"Épisodes spéciaux", "Saison 1"}));
  EXPECT_EQ(pages["Kaamelott/Épisodes spéciaux"]["index_number"], 0);
  EXPECT_EQ(pages["Kaamelott/Épisodes spéciaux"]["kind"], "season");
  EXPECT_EQ(pages["Kaamelott/Épisodes spéciaux/Épisode 1"]["index_number"], 1);
  EXPECT_EQ(pages["Sapin"]["kind"], "personal_video");
  EXPECT_FALSE(pages["Sapin"].contains("year")) << pages["Sapin"].dump();

  // A summary carries the badges of its best version, over every edition and episode.
  struct Badges {
    std::string path;
    nlohmann::json want;
  };
  for (const Badges& b : {Badges{amelie, {"2160p", "7.1"}}, Badges{"Kaamelott/Saison 1", {"5.1"}},
                          Badges{"Kaamelott/Épisodes spéciaux", nlohmann::json::array()},
                          Badges{"Sapin", nlohmann::json::array()}}) {
    EXPECT_EQ(pages[b.path]["badges"], b.want) << b.path;
  }
  // Each version as "edition|label|badges|width x height|channels": the unlabelled edition
  // first, its versions best first; the two identical copies are one version.
  auto versions = [&](const std::string& path) {
    std::vector<std::string> out;
    for (const auto& ed : pages[path]["editions"]) {
      for (const auto& v : ed["versions"]) {
        std::string badges;
        for (const auto& b : v["badges"]) badges += (badges.empty() ? "" : ",") + b.get<std::string>();
        const nlohmann::json video = v["video"].empty() ? nlohmann::json::object() : v["video"][0];
        const nlohmann::json audio = v["audio"].empty() ? nlohmann::json::object() : v["audio"][0];
        out.push_back((ed["label"].is_null() ? "-" : ed["label"].get<std::string>()) + "|" + v.value("label", "") +
                      "|" + badges + "|" + std::to_string(video.value("width", 0)) + "x" +
                      std::to_string(video.value("height", 0)) + "|" + std::to_string(audio.value("channels", 0)));
      }
    }
    return out;
  };
  struct Versions {
    std::string path;
    std::vector<std::string> want;
  };
  for (const Versions& c : {
           Versions{amelie,
                    {"-|1080p|1080p,5.1|1920x800|6", "-|SD||720x576|2", "Director's Cut|4K|2160p,7.1|3840x1600|8"}},
           Versions{"Kaamelott/Épisodes spéciaux/Épisode 1", {"-|SD||720x576|2"}},
           Versions{"Kaamelott/Saison 1/Épisode 1", {"-|SD|5.1|720x576|6"}},
           Versions{"Sapin", {"-|720p||1280x534|2"}},
       }) {
    EXPECT_EQ(versions(c.path), c.want) << c.path << "\n" << pages[c.path].dump();
  }
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->Log();
}

// The administrator's conversion settings over the running program: the first start saves the
// balanced power mode (custom with hybrid decoding switched on by the environment), presets
// and placements change it, and a server without an engine refuses the power mode only.
TEST_F(Serve, PowerModesAndPlacementOverHTTP) {
  auto serve = [&](const std::string& name, std::map<std::string, std::string> more) {
    const int port = testing::FreePort();
    auto env = Env(port);
    env["QUILLMERE_DATA_DIR"] = dir.Join("data-" + name);
    env["QUILLMERE_SETUP_TOKEN"] = "k7qz3mpa-setup-code-for-tests";
    for (const auto& [k, v] : more) env[k] = v;
    auto p = std::make_unique<ServerProcess>(dir.Join("log-" + name), std::vector<std::string>{"serve"}, env);
    EXPECT_TRUE(p->WaitLog("http listening")) << p->Log();
    addr_ = "127.0.0.1:" + std::to_string(port);
    bearer_.clear();
    SignInOwner(env);
    return p;
  };
  {  // Hybrid decoding switched on by the environment: the first saved mode is custom.
    auto p = serve("hybrid", {{"QUILLMERE_TRANSCODE_HYBRID", "true"}});
    auto [status, v] = Call("GET", "/api/v1/admin/transcoding/policy");
    ASSERT_EQ(status, 200) << v.dump() << p->Log();
    EXPECT_EQ(v["settings"]["mode"], "custom");
    EXPECT_EQ(v["settings"]["hybrid"], true);
    EXPECT_NE(p->Log().find("transcoding: power mode set from the older settings"), std::string::npos);
  }
  {  // No engine on the search path: the power mode is refused, the other views answer.
    auto p = serve("none", {{"PATH", dir.path()}, {"QUILLMERE_FFMPEG_PATH", ""}});
    auto [status, v] = Call("GET", "/api/v1/admin/transcoding/policy");
    EXPECT_EQ(status, 503) << v.dump();
    EXPECT_EQ(v["title"], "no conversions on this server");
    EXPECT_EQ(Call("PUT", "/api/v1/admin/transcoding/policy", R"({"mode": "eco"})").first, 503);
    auto [pstatus, place] = Call("GET", "/api/v1/admin/transcoding/placement");
    EXPECT_EQ(pstatus, 200);
    EXPECT_EQ(place["chains"], nlohmann::json::array());
    auto [tstatus, t] = Call("GET", "/api/v1/admin/server/transcoding");
    EXPECT_EQ(tstatus, 200);
    EXPECT_EQ(t["release_ahead_minutes"], 10);
    EXPECT_EQ(t["when_too_slow"], "best_quality");
  }
  if (access("/usr/bin/ffmpeg", X_OK) != 0) GTEST_SKIP() << "ffmpeg is not installed";
  // The real engine, the processor alone.
  auto p = serve("real", {{"QUILLMERE_FFMPEG_PATH", "/usr/bin/ffmpeg"},
                          {"QUILLMERE_TRANSCODE_DIR", dir.Join("transcode")}});
  auto [status, v] = Call("GET", "/api/v1/admin/transcoding/policy");
  ASSERT_EQ(status, 200) << v.dump() << p->Log();
  EXPECT_EQ(v["settings"], nlohmann::json::parse(R"({"mode": "balanced", "all_cards": false, "disabled": [],
      "order": [], "max_encodes": {}, "reserve": true, "processor": true, "hybrid": false, "release": true,
      "release_ahead_minutes": 10})"));
  EXPECT_EQ(v["estimate"]["limits"], nlohmann::json::array({"cpu"}));
  EXPECT_EQ(v["estimate"]["watts_busy"], 45.0);
  EXPECT_EQ(v["estimate"]["measured"], false);
  ASSERT_EQ(v["modes"].size(), 3u);
  EXPECT_EQ(v["modes"][0]["mode"], "eco");
  EXPECT_TRUE(v["bench_at"].is_null());
  EXPECT_TRUE(v["chains"].is_array());

  auto [estatus, eco] = Call("PUT", "/api/v1/admin/transcoding/policy", R"({"mode": "eco"})");
  EXPECT_EQ(estatus, 200) << eco.dump();
  EXPECT_EQ(Call("GET", "/api/v1/admin/transcoding/policy").second["settings"]["mode"], "eco");
  EXPECT_EQ(Call("PUT", "/api/v1/admin/transcoding/policy", R"({"mode": "Eco"})").first, 422);
  // Changing only what to do when too slow keeps the mode; a new placement makes it custom.
  EXPECT_EQ(Call("PUT", "/api/v1/admin/server/transcoding", R"({"when_too_slow": "never_pause"})").first, 200);
  EXPECT_EQ(Call("GET", "/api/v1/admin/transcoding/policy").second["settings"]["mode"], "eco");
  auto [plstatus, placed] = Call("PUT", "/api/v1/admin/transcoding/placement", R"({"processor": true})");
  EXPECT_EQ(plstatus, 200) << placed.dump();
  EXPECT_EQ(Call("GET", "/api/v1/admin/transcoding/policy").second["settings"]["mode"], "custom");
  EXPECT_NE(p->Log().find("transcoding: power mode changed"), std::string::npos);

  // The playback doctor: a module off until switched on.
  auto [mstatus, mod] = Call("PATCH", "/api/v1/admin/modules/playback.doctor", R"({"enabled": true})");
  EXPECT_EQ(mstatus, 200) << mod.dump();
  EXPECT_EQ(Call("GET", "/api/v1/modules").second.dump().find("playback.doctor") != std::string::npos, true);
}

TEST_F(Serve, KeepsOfflineCopiesConvertedByTheRealEngine) {
  if (access("/usr/bin/ffmpeg", X_OK) != 0 || access("/usr/bin/ffprobe", X_OK) != 0) {
    GTEST_SKIP() << "ffmpeg is not installed";
  }
  const int port = testing::FreePort();
  auto env = EngineEnv(port);
  const std::string films = dir.Join("media/films");
  std::filesystem::create_directories(films);
  auto make = [&](const std::string& args) {
    ASSERT_EQ(std::system(("/usr/bin/ffmpeg -v error -y " + args).c_str()), 0) << args;
  };
  make("-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=d=3 -t 3 -c:v libx264 -preset ultrafast "
       "-c:a aac '" + films + "/Premier (2001).mp4'");
  make("-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=d=3 -t 3 -c:v libx265 -preset ultrafast "
       "-x265-params log-level=none -c:a ac3 '" + films + "/Second (2002).mkv'");
  for (const auto& e : std::filesystem::directory_iterator(films)) {
    struct timespec ts[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, e.path().c_str(), ts, 0), 0);
  }
  auto p = std::make_unique<ServerProcess>(dir.Join("log"), std::vector<std::string>{"serve"}, env);
  ASSERT_TRUE(p->WaitLog("http listening")) << p->Log();
  addr_ = "127.0.0.1:" + std::to_string(port);
  SignInOwner(env);
  nlohmann::json items = FilmsLibrary(films, 2);
  ASSERT_EQ(items.size(), 2u) << items.dump();
  const std::string first = items[0]["id"], second = items[1]["id"];
  auto ask = [&](const std::string& item, const std::string& quality) {
    return Raw("POST", "/api/v1/me/offline",
               nlohmann::json{{"item_id", item}, {"quality", quality}, {"capabilities", {{"profile", "web-chromium"}}}}
                   .dump());
  };

  // The MP4 plays in the browser as it is: kept as the original, ready at once.
  auto kept = ask(first, "");
  ASSERT_EQ(kept.status, 200) << kept.body;
  nlohmann::json kv = nlohmann::json::parse(kept.body);
  EXPECT_EQ(kv["mode"], "original");
  EXPECT_EQ(kv["state"], "ready");

  // The HEVC Matroska film does not: asked at original, it becomes a conversion at high.
  auto asked = ask(second, "original");
  ASSERT_EQ(asked.status, 200) << asked.body;
  nlohmann::json v = nlohmann::json::parse(asked.body);
  EXPECT_EQ(v["mode"], "converted");
  EXPECT_EQ(v["quality"], "high");
  const std::string copy = v["id"];
  EXPECT_EQ(nlohmann::json::parse(ask(second, "high").body)["id"], copy);
  for (Patience wait; wait.More() && v["state"] == "preparing";) {
    std::this_thread::sleep_for(100ms);
    v = Call("GET", "/api/v1/me/offline/" + copy).second;
  }
  ASSERT_EQ(v["state"], "ready") << v.dump() << p->Log();
  const int64_t size = v["size_bytes"];

  const std::string file = "/api/v1/me/offline/" + copy + "/file";
  auto part = Raw("GET", file, "", {"Range: bytes=0-99"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body.size(), 100u);
  auto whole = Raw("GET", file);
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(static_cast<int64_t>(whole.body.size()), size);
  EXPECT_EQ(whole.header.Get("Content-Disposition"), "attachment; filename=" + copy + ".mp4");
  EXPECT_EQ(copy.size(), 30u);
  // Faststart: the index before the media data.
  size_t moov = whole.body.find("moov"), mdat = whole.body.find("mdat");
  ASSERT_NE(moov, std::string::npos);
  ASSERT_NE(mdat, std::string::npos);
  EXPECT_LT(moov, mdat);
  std::ofstream(dir.Join("copy.mp4"), std::ios::binary) << whole.body;
  std::string probe = dir.Join("probe.json");
  ASSERT_EQ(std::system(("/usr/bin/ffprobe -v error -show_streams -of json " + dir.Join("copy.mp4") + " > " + probe)
                            .c_str()),
            0);
  std::ifstream pin(probe);
  nlohmann::json streams = nlohmann::json::parse(pin)["streams"];
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0]["codec_name"], "h264");
  EXPECT_EQ(streams[1]["codec_name"], "aac");

  // Removing it deletes its file.
  const std::string stored = dir.Join("data/cache/offline/" + copy + ".mp4");
  EXPECT_TRUE(std::filesystem::exists(stored));
  EXPECT_EQ(Raw("DELETE", "/api/v1/me/offline/" + copy).status, 204);
  EXPECT_FALSE(std::filesystem::exists(stored));
}


// The bytes of every file under a folder (the database, its journal, the secret box...), one
// after another.
std::string FilesUnder(const std::string& folder) {
  std::string all;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return all;
}

// TMDB as an administrator sets it up on the running server: a metadata source and never a
// module, nothing asked of TMDB without the administrator's own key (there is none built in),
// and that key, once given, kept sealed and shown back nowhere: not in any answer (a change
// refused for its body or for another setting included), the log, the recent problems, or
// any file of the data directory.
TEST_F(Serve, TMDBTakesTheAdministratorsOwnKeyAndShowsItNowhere) {
  const std::string key = "5f1c0de9a7b24e6c8d3f90a1b2c4e6f8";
  const std::string source = "/api/v1/admin/metadata-sources/metadata.tmdb";
  std::map<std::string, std::string> env;
  std::unique_ptr<ServerProcess> p = StartWithSetupCode(env);
  SignInOwner(env);
  std::vector<std::string> answers;  // every answer that followed the key
  auto call = [&](const std::string& method, const std::string& target, const std::string& body = "") {
    testing::HttpResponse r = Raw(method, target, body);
    answers.push_back(target + " " + r.body);
    return std::pair<int, nlohmann::json>{r.status, nlohmann::json::parse(r.body, nullptr, false)};
  };
  auto key_setting = [](const nlohmann::json& view) {
    for (const nlohmann::json& s : view["settings"])
      if (s["key"] == "api_key") return s;
    return nlohmann::json();
  };

  auto [lstatus, list] = call("GET", "/api/v1/admin/metadata-sources");
  ASSERT_EQ(lstatus, 200) << list.dump() << p->Log();
  nlohmann::json tmdb;
  for (const nlohmann::json& s : list["items"])
    if (s["id"] == "metadata.tmdb") tmdb = s;
  ASSERT_TRUE(tmdb.is_object()) << list.dump();
  EXPECT_EQ(tmdb["name"], "TMDB (films et séries)");
  EXPECT_EQ(tmdb["state"], "disabled");
  ASSERT_EQ(tmdb["settings"].size(), 3u);
  EXPECT_EQ(tmdb["settings"][1]["choices"].size(), 7u);
  nlohmann::json none = key_setting(tmdb);
  ASSERT_TRUE(none.is_object()) << tmdb.dump();
  EXPECT_EQ(none["type"], "secret");
  EXPECT_FALSE(none.contains("value"));
  EXPECT_FALSE(none.contains("default"));
  EXPECT_NE(none.value("has_value", false), true);

  auto [mstatus, module] = call("GET", "/api/v1/admin/modules/metadata.tmdb");
  EXPECT_EQ(mstatus, 404);
  EXPECT_EQ(module["title"], "Resource not found");
  EXPECT_EQ(call("GET", "/api/v1/admin/modules").second.dump().find("metadata.tmdb"), std::string::npos);

  // Switched on without a key: set-up is asked for and nothing is checked.
  auto [estatus, needs] = call("PATCH", source, R"({"enabled": true})");
  ASSERT_EQ(estatus, 200) << needs.dump();
  EXPECT_EQ(needs["state"], "needs_setup");
  EXPECT_EQ(needs["state_detail"], "Réglage requis : Clé API TMDB");
  ASSERT_EQ(call("PATCH", source, R"({"enabled": false})").first, 200);

  // Changes refused before anything is kept, with the key in them.
  const std::string open_string = R"({"settings": {"api_key": ")" + key;
  const std::string raw_tab = R"({"settings": {"api_key": ")" + key + "\t\"}}";
  const std::string bad_language = R"({"settings": {"api_key": ")" + key + R"(", "language": "xx-XX"}})";
  for (const std::string& body : {open_string, raw_tab, bad_language}) {
    auto [status, problem] = call("PATCH", source, body);
    EXPECT_TRUE(status == 400 || status == 422) << status << " " << problem.dump();
  }
  EXPECT_NE(key_setting(call("GET", "/api/v1/admin/metadata-sources").second["items"][0]).value("has_value", false),
            true);

  // Saved while switched off: kept, shown only as present.
  auto [sstatus, saved] = call("PATCH", source, nlohmann::json{{"settings", {{"api_key", " " + key + " "}}}}.dump());
  ASSERT_EQ(sstatus, 200) << saved.dump();
  EXPECT_EQ(saved["state"], "disabled");
  EXPECT_EQ(key_setting(saved)["has_value"], true);
  EXPECT_EQ(key_setting(call("GET", "/api/v1/admin/metadata-sources").second["items"][0])["has_value"], true);
  call("GET", "/api/v1/modules");
  // The daily full pass, run at start: its view and result.
  auto [jstatus, passes] = call("GET", "/api/v1/jobs?type=metadata.match_all");
  ASSERT_EQ(jstatus, 200) << passes.dump();
  for (const nlohmann::json& job : passes["items"]) call("GET", "/api/v1/jobs/" + job["id"].get<std::string>());
  auto [rstatus, problems] = call("GET", "/api/v1/admin/errors");
  ASSERT_EQ(rstatus, 200) << problems.dump();

  for (const std::string& a : answers) EXPECT_EQ(a.find(key), std::string::npos) << a;
  EXPECT_EQ(p->Log().find(key), std::string::npos) << p->Log();
  const std::string files = FilesUnder(dir.Join("data"));
  EXPECT_NE(files.find("module.metadata.tmdb.api_key"), std::string::npos);  // the sealed row is there
  EXPECT_EQ(files.find(key), std::string::npos);
  p->Signal(SIGTERM);
  ASSERT_EQ(p->Wait(), 0) << p->Log();
  EXPECT_EQ(FilesUnder(dir.Join("data")).find(key), std::string::npos);
  EXPECT_EQ(p->Log().find(key), std::string::npos);
}

// An administrator asks for a verification over a library of generated files (odd names
// included): one checksum job for repeated asks, every file hashed, and a SHA256SUMS that
// sha256sum checks in the folder; the overview shows the volume under the library and the
// data directory, and a SMART report for this machine's disk raises and resolves its alert; a
// private library's folder is refused without an attachment. With checksums off the request
// is refused and no pass recurs.
TEST_F(Serve, VerifiesLibraryFilesAndListsTheirSums) {
  if (access("/usr/bin/sha256sum", X_OK) != 0) GTEST_SKIP() << "sha256sum is not installed";
  const std::string films = dir.Join("media/films");
  std::filesystem::create_directories(films);
  const std::vector<std::string> names = {"Plain (2001).mkv", "Back\\slash (2002).mkv", "Line\nfeed (2003).mkv"};
  for (size_t i = 0; i < names.size(); ++i) {
    std::string path = films + "/" + names[i];
    // A bit over a MiB each at 1 MiB/s: the pass lasts a few seconds.
    std::ofstream(path, std::ios::binary) << std::string((1 << 20) + 1000 * i, static_cast<char>('a' + i));
    struct timespec ts[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
  }
  std::map<std::string, std::string> env;
  {
    int port = testing::FreePort();
    env = Env(port);
    env["QUILLMERE_SETUP_TOKEN"] = "k7qz3mpa-setup-code-for-tests";
    env["QUILLMERE_GUARDIAN_RATE_MIB"] = "1";
    env["QUILLMERE_SMART_DIR"] = dir.Join("smart");
    std::filesystem::create_directories(env["QUILLMERE_SMART_DIR"]);
    addr_ = "127.0.0.1:" + std::to_string(port);
  }
  auto p = std::make_unique<ServerProcess>(dir.Join("log"), std::vector<std::string>{"serve"}, env);
  ASSERT_TRUE(p->WaitLog("http listening")) << p->Log();
  nlohmann::json owner = SignInOwner(env);
  auto [created, lib] = Call("POST", "/api/v1/libraries",
                             nlohmann::json{{"name", "Films"}, {"kind", "movies"}, {"paths", {films}}}.dump());
  ASSERT_EQ(created, 201) << lib.dump();
  const std::string source = lib["admin"]["sources"][0]["id"];
  for (Patience wait; wait.More();) {
    if (Call("GET", "/api/v1/libraries/" + lib["id"].get<std::string>()).second["admin"]["file_count"] == 3) break;
    std::this_thread::sleep_for(20ms);
  }
  auto [asked, job] = Call("POST", "/api/v1/admin/guardian/verify");
  ASSERT_EQ(asked, 202) << job.dump();
  auto [again, same] = Call("POST", "/api/v1/admin/guardian/verify");
  EXPECT_EQ(again, 202);
  EXPECT_EQ(same, job);
  const std::string job_id = job["job_id"];
  nlohmann::json view;
  for (Patience wait; wait.More();) {
    view = Call("GET", "/api/v1/jobs/" + job_id).second;
    if (view["state"] == "succeeded" || view["state"] == "failed") break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(view["state"], "succeeded") << view.dump();
  EXPECT_FALSE(view.contains("result"));

  testing::HttpResponse sums = Raw("GET", "/api/v1/admin/guardian/sources/" + source + "/sha256sums");
  EXPECT_EQ(sums.status, 200) << sums.body;
  EXPECT_EQ(sums.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(sums.header.Get("Content-Disposition"), "attachment; filename=\"SHA256SUMS\"");
  EXPECT_EQ(std::count(sums.body.begin(), sums.body.end(), '\n'), 3) << sums.body;
  std::ofstream(dir.Join("SHA256SUMS"), std::ios::binary) << sums.body;
  EXPECT_EQ(std::system(("cd '" + films + "' && sha256sum --quiet -c '" + dir.Join("SHA256SUMS") + "'").c_str()), 0)
      << sums.body;

  // The overview shows the volume of this machine that holds the library and the data
  // directory, as findmnt and df see it, with the checksum counts.
  auto output = [](const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[256];
      while (size_t n = fread(buf, 1, sizeof(buf), p)) out.append(buf, n);
      ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    while (!out.empty() && out.front() == ' ') out.erase(0, 1);
    return out;
  };
  const std::string mount = output("findmnt -n -o TARGET -T '" + films + "'");
  const std::string size = output("df -B1 --output=size '" + films + "' | tail -1");
  nlohmann::json overview, disk;
  for (Patience wait; wait.More() && disk.is_null();) {
    overview = Call("GET", "/api/v1/admin/guardian").second;
    for (const auto& d : overview["disks"]) {
      for (const auto& s : d["sources"]) {
        if (s == source) disk = d;
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(disk.is_null()) << overview.dump();
  bool on_mount = false;
  for (const auto& v : disk["health"]["volumes"]) {
    if (v["mount_point"] != mount) continue;
    on_mount = true;
    EXPECT_EQ(std::to_string(v.value("total_bytes", int64_t{-1})), size) << v.dump();
  }
  EXPECT_TRUE(on_mount) << mount << " " << disk.dump();
  EXPECT_EQ(disk["server_data"], true) << disk.dump();
  EXPECT_EQ(disk["state"], "present");
  EXPECT_EQ(overview["checksums"]["hashed"], 3);
  EXPECT_EQ(overview["checksums"]["pass"]["running"], false);
  EXPECT_EQ(overview["smart_dir"], env["QUILLMERE_SMART_DIR"]);
  EXPECT_EQ(Call("GET", "/api/v1/admin/guardian/files").second, nlohmann::json({{"items", nlohmann::json::array()}}));
  // A SMART report for this machine's disk, laid where smartctl would: failing raises an
  // alert at the next probe, passing resolves it.
  if (disk["kind"] == "disk" && disk["health"].contains("name")) {
    const std::string name = disk["health"]["name"];
    auto smart = [&](bool passed) {
      std::ofstream(env["QUILLMERE_SMART_DIR"] + "/" + name + ".json")
          << nlohmann::json{{"device", {{"name", "/dev/" + name}}}, {"smart_status", {{"passed", passed}}}}.dump();
    };
    auto failing = [&] {
      nlohmann::json alerts = Call("GET", "/api/v1/admin/guardian").second["alerts"];
      for (const auto& a : alerts) {
        if (a["kind"] == "smart_failing" && a["disk_id"] == disk["id"]) return true;
      }
      return false;
    };
    // Asked again until a probe that read the folder has run (a request while the earlier
    // jobs are live returns those).
    auto until = [&](bool want) {
      for (Patience wait; wait.More();) {
        if (failing() == want) return true;
        EXPECT_EQ(Call("POST", "/api/v1/admin/guardian/verify").first, 202);
        std::this_thread::sleep_for(300ms);
      }
      return false;
    };
    smart(false);
    EXPECT_TRUE(until(true)) << p->Log();
    smart(true);
    EXPECT_TRUE(until(false)) << p->Log();
  }

  // A private library's folder, written beside the running server.
  Context ctx;
  {
    auto db = sqlitedb::DB::Open(ctx, dir.Join("data/quillmere.db")).value();
    id::ID account = id::Decode("acc", owner["account"]["id"].get<std::string>()).value();
    id::ID plib = id::New(), psrc = id::New();
    ASSERT_TRUE(sqlitedb::Exec(ctx, db->Writer(),
                               "INSERT INTO libraries (id, name, kind, owner_account_id, created_at, updated_at) "
                               "VALUES (?, 'private:owner', 'private', ?, 1, 1)",
                               {plib.Bytes(), account.Bytes()}));
    ASSERT_TRUE(sqlitedb::Exec(ctx, db->Writer(),
                               "INSERT INTO library_sources (id, library_id, root_path, state, state_since, "
                               "created_at) VALUES (?, ?, ?, 'online', 1, 1)",
                               {psrc.Bytes(), plib.Bytes(), dir.Join("private")}));
    (void)db->Close();
    testing::HttpResponse refused =
        Raw("GET", "/api/v1/admin/guardian/sources/" + id::Encode("src", psrc) + "/sha256sums");
    EXPECT_EQ(refused.status, 404) << refused.body;
    EXPECT_EQ(refused.header.Get("Content-Type"), "application/problem+json");
    EXPECT_EQ(refused.header.Get("Content-Disposition"), "");
  }
  p->Signal(SIGTERM);
  ASSERT_EQ(p->Wait(), 0) << p->Log();
  {
    auto db = sqlitedb::DB::Open(ctx, dir.Join("data/quillmere.db")).value();
    std::string result = sqlitedb::QueryOne<std::string>(ctx, db->Reader(), "SELECT result FROM jobs WHERE id = ?",
                                                         {id::Decode("job", job_id).value().Bytes()},
                                                         [](sqlitedb::Rows& r, std::string& v) { return r.Scan(v); })
                             .value_or("<none>");
    nlohmann::json counts = nlohmann::json::parse(result, nullptr, false);
    EXPECT_EQ(counts["hashed"], 3) << result;
    (void)db->Close();
  }

  // Checksums off: refused, and nothing recurs.
  env["QUILLMERE_GUARDIAN_RATE_MIB"] = "0";
  std::filesystem::remove_all(dir.Join("data"));
  std::filesystem::remove(dir.Join("log"));
  p = std::make_unique<ServerProcess>(dir.Join("log"), std::vector<std::string>{"serve"}, env);
  ASSERT_TRUE(p->WaitLog("http listening")) << p->Log();
  SignInOwner(env);
  auto [off, problem] = Call("POST", "/api/v1/admin/guardian/verify");
  EXPECT_EQ(off, 409);
  EXPECT_EQ(problem["code"], "guardian_disabled");
  nlohmann::json listed = Call("GET", "/api/v1/jobs?type=guardian.checksum").second;
  EXPECT_TRUE(listed["items"].empty()) << listed.dump();
  p->Signal(SIGTERM);
  ASSERT_EQ(p->Wait(), 0) << p->Log();
}

// Live TV on a server that an older version left with a clear playlist address and a
// clear channel: both are sealed at the first start (the password gone from the database
// file and its journal), a second start finds nothing clear, the two TV modules show their
// setup state, erasing the IPTV data keeps the Freebox row, and both refresh jobs run at
// start.
TEST_F(Serve, LiveTVSealsAnOlderServersAddressesAndShowsItsModules) {
  const std::string password = "Pw-7h3x9q-abonne";
  const std::string data = dir.Join("data");
  std::filesystem::create_directories(data);
  std::filesystem::permissions(data, std::filesystem::perms::owner_all);
  std::filesystem::create_directories(dir.Join("data/cache/tv-images/ab"));
  std::ofstream(dir.Join("data/cache/tv-images/ab/prg.jpg")) << "jpeg";
  // The key the Freebox's token was sealed with (the server refuses to start without it).
  std::ofstream(dir.Join("data/quillmere.key")) << std::string(32, 'k');
  std::filesystem::permissions(dir.Join("data/quillmere.key"), std::filesystem::perms::owner_read |
                                                                   std::filesystem::perms::owner_write);
  const id::ID list = id::New(), box = id::New(), channel = id::New();
  {
    Context ctx;
    std::unique_ptr<sqlitedb::DB> db = testing::OpenMigrated(ctx, dir.Join("data/quillmere.db"));
    ASSERT_TRUE(sqlitedb::Exec(ctx, db->Writer(),
                               "INSERT INTO tv_sources (id, kind, name, url, state, max_streams, created_at, updated_at) "
                               "VALUES (?, 'm3u', 'Abonnement', ?, 'active', 0, 1, 1)",
                               {list.Bytes(), "http://abonne:" + password + "@iptv.example.net/get.php?password=" + password}));
    ASSERT_TRUE(sqlitedb::Exec(ctx, db->Writer(),
                               "INSERT INTO tv_sources (id, kind, host, state, app_token_sealed, created_at, updated_at) "
                               "VALUES (?, 'freebox', 'mafreebox.freebox.fr', 'denied', x'01', 2, 2)",
                               {box.Bytes()}));
    ASSERT_TRUE(sqlitedb::Exec(ctx, db->Writer(),
                               "INSERT INTO tv_channels (id, source_id, number, name, variants, updated_at) "
                               "VALUES (?, ?, 1, 'Une', ?, 1)",
                               {channel.Bytes(), list.Bytes(),
                                R"([{"quality":"hd","url":"http://iptv.example.net/live/abonne/)" + password + R"(/1.ts"}])"}));
    ASSERT_TRUE(db->Close());
  }
  // The log line that counts the sealed sources and channels; null when there is none.
  auto sealed_line = [](const std::string& log) {
    std::istringstream in(log);
    for (std::string l; std::getline(in, l);)
      if (l.find("\"live tv: addresses sealed\"") != std::string::npos) return nlohmann::json::parse(l);
    return nlohmann::json();
  };
  {
    ServerProcess first(dir.Join("log1"), {"serve"}, Env(testing::FreePort()));
    ASSERT_TRUE(first.WaitLog("http listening")) << first.Log();
    nlohmann::json line = sealed_line(first.Log());
    EXPECT_EQ(line["sources"], 1) << first.Log();
    EXPECT_EQ(line["channels"], 1);
    // The password is in neither the database file nor its journal while the server runs.
    EXPECT_EQ(FilesUnder(data).find(password), std::string::npos);
    first.Signal(SIGTERM);
    ASSERT_EQ(first.Wait(), 0) << first.Log();
  }
  {
    Context ctx;
    auto db = sqlitedb::DB::Open(ctx, dir.Join("data/quillmere.db")).value();
    using Row = std::tuple<std::string, std::optional<sqlitedb::Bytes>, std::string>;
    Row row = sqlitedb::QueryOne<Row>(ctx, db->Reader(),
                                      "SELECT s.url, s.url_sealed, c.variants FROM tv_sources s JOIN tv_channels c "
                                      "ON c.source_id = s.id",
                                      {}, [](sqlitedb::Rows& r, Row& t) {
                                        return r.Scan(std::get<0>(t), std::get<1>(t), std::get<2>(t));
                                      })
                  .value();
    EXPECT_EQ(std::get<0>(row), "http://iptv.example.net/…");
    EXPECT_TRUE(std::get<1>(row).has_value());
    EXPECT_TRUE(std::get<2>(row).starts_with("\"sealed:")) << std::get<2>(row);
    ASSERT_TRUE(db->Close());
  }

  // The second start seals nothing more.
  std::map<std::string, std::string> env;
  std::unique_ptr<ServerProcess> p = StartWithSetupCode(env);
  EXPECT_TRUE(sealed_line(p->Log()).is_null()) << p->Log();
  SignInOwner(env);

  // The modules' state once their checks have run.
  auto state = [&](const std::string& id, const std::string& want) {
    nlohmann::json v;
    for (Patience wait; wait.More();) {
      v = Call("GET", "/api/v1/admin/modules/" + id).second;
      if (v.value("state", "") == want) break;
      std::this_thread::sleep_for(20ms);
    }
    return v;
  };
  auto [fstatus, fb] = Call("PATCH", "/api/v1/admin/modules/livetv.freebox", R"({"enabled": true})");
  ASSERT_EQ(fstatus, 200) << fb.dump();
  fb = state("livetv.freebox", "needs_setup");
  EXPECT_EQ(fb["state"], "needs_setup") << fb.dump();
  EXPECT_EQ(fb["state_detail"], "Aucune Freebox associée");
  EXPECT_EQ(fb["name"], "TV Freebox");
  EXPECT_NE(fb["description"].get<std::string>().find("sur l’écran de la Freebox"), std::string::npos);
  ASSERT_EQ(Call("PATCH", "/api/v1/admin/modules/livetv.iptv", R"({"enabled": true})").first, 200);
  nlohmann::json iptv = state("livetv.iptv", "enabled");
  EXPECT_EQ(iptv["state"], "enabled") << iptv.dump();
  EXPECT_EQ(iptv["name"], "Listes IPTV");

  // Erasing the IPTV data: off first, then with the confirmation.
  ASSERT_EQ(Call("PATCH", "/api/v1/admin/modules/livetv.iptv", R"({"enabled": false})").first, 200);
  testing::HttpResponse purged =
      Raw("POST", "/api/v1/admin/modules/livetv.iptv/purge", "", {"X-Confirm-Purge: livetv.iptv"});
  EXPECT_LT(purged.status, 300) << purged.status << " " << purged.body;
  EXPECT_TRUE(std::filesystem::is_empty(dir.Join("data/cache/tv-images")));
  ASSERT_EQ(Call("PATCH", "/api/v1/admin/modules/livetv.iptv", R"({"enabled": true})").first, 200);
  iptv = state("livetv.iptv", "needs_setup");
  EXPECT_EQ(iptv["state_detail"], "Aucune liste ajoutée") << iptv.dump();

  // Both refreshes are listed with their labels and ran at start.
  std::map<std::string, std::string> labels;
  for (Patience wait; wait.More() && labels.size() < 2;) {
    nlohmann::json jobs = Call("GET", "/api/v1/jobs?state=succeeded&limit=200").second;
    for (const nlohmann::json& j : jobs["items"])
      if (j["type"].get<std::string>().starts_with("livetv.")) labels[j["type"]] = j["label"];
    if (labels.size() < 2) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(labels["livetv.channels_refresh"], "Chaînes de la Freebox");
  EXPECT_EQ(labels["livetv.epg_refresh"], "Guide des programmes TV");
  p->Signal(SIGTERM);
  ASSERT_EQ(p->Wait(), 0) << p->Log();
  EXPECT_EQ(FilesUnder(data).find(password), std::string::npos);

  Context ctx;
  auto db = sqlitedb::DB::Open(ctx, dir.Join("data/quillmere.db")).value();
  std::vector<std::string> kinds =
      sqlitedb::QueryMany<std::string>(ctx, db->Reader(), "SELECT kind FROM tv_sources", {},
                                       [](sqlitedb::Rows& r, std::string& k) { return r.Scan(k); })
          .value();
  EXPECT_EQ(kinds, std::vector<std::string>{"freebox"});  // the playlist went with the IPTV data
  for (const char* type : {"livetv.channels_refresh", "livetv.epg_refresh"}) {
    Result<std::string> result = sqlitedb::QueryOne<std::string>(
        ctx, db->Reader(), "SELECT coalesce(result, '') FROM jobs WHERE type = ? AND state = 'succeeded' LIMIT 1",
        {std::string(type)}, [](sqlitedb::Rows& r, std::string& v) { return r.Scan(v); });
    EXPECT_EQ(result.value_or("none"), R"({"done":true})") << type;
  }
  (void)db->Close();
}

// IPTV through the running server: the administrator switches the lists on, adds one served
// on the home network, and the channels and their logo come to the apps.
TEST_F(Serve, AddsAnIPTVListAndShowsItsChannels) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(32, 'p');
  std::atomic<int> list_fetches{0};
  testing::TestServer lists([&](const testing::SeenRequest& r) {
    if (r.target == "/logo.png") return testing::Reply{.body = png};
    if (r.target != "/tv.m3u") return testing::Reply{.status = 404};
    list_fetches++;
    return testing::Reply{.body = "#EXTM3U url-tvg=\"https://guide.example.org/tv.xml\"\n"
                                  "#EXTINF:-1 tvg-chno=\"5\" group-title=\"Info\" tvg-logo=\"" +
                                  lists.URL("/logo.png") + "\",Info 24\nhttp://streams.example/info.ts\n"
                                  "#EXTINF:-1,Cinéma\nhttp://streams.example/cine.ts\n"};
  });
  std::map<std::string, std::string> env;
  std::unique_ptr<ServerProcess> p = StartWithSetupCode(env);
  SignInOwner(env);
  EXPECT_EQ(Call("GET", "/api/v1/tv/channels").second.value("code", ""), "module_disabled");
  ASSERT_EQ(Call("PATCH", "/api/v1/admin/modules/livetv.iptv", R"({"enabled": true})").first, 200);
  nlohmann::json body = {{"name", "Box du salon"}, {"url", lists.URL("/tv.m3u")}, {"allow_local", true}};
  auto [status, added] = Call("POST", "/api/v1/tv/playlists", body.dump());
  ASSERT_EQ(status, 201) << added.dump();
  EXPECT_EQ(added["channels"], 2);
  EXPECT_EQ(added["xmltv_url"], "https://guide.example.org/tv.xml");
  auto [cstatus, channels] = Call("GET", "/api/v1/tv/channels");
  ASSERT_EQ(cstatus, 200) << channels.dump();
  ASSERT_EQ(channels.size(), 2u);
  EXPECT_EQ(channels[0]["name"], "Cinéma");
  EXPECT_EQ(channels[0]["number"], 2);  // its place in the list
  EXPECT_EQ(channels[1]["name"], "Info 24");
  EXPECT_EQ(channels[1]["source_name"], "Box du salon");
  testing::HttpResponse logo = Raw("GET", channels[1]["logo"]);
  EXPECT_EQ(logo.status, 200);
  EXPECT_EQ(logo.header.Get("Content-Type"), "image/png");
  EXPECT_EQ(logo.body, png);
  // A refresh reads the list again.
  auto [rstatus, refreshed] = Call("POST", "/api/v1/tv/playlists/" + added["id"].get<std::string>() + "/refresh");
  EXPECT_EQ(rstatus, 200) << refreshed.dump();
  EXPECT_EQ(list_fetches.load(), 2);
  p->Signal(SIGTERM);
  ASSERT_EQ(p->Wait(), 0) << p->Log();
}

// A time as XMLTV writes it, in UTC.
std::string GuideTime(Time t) {
  std::string s = FormatRFC3339(t);
  return s.substr(0, 4) + s.substr(5, 2) + s.substr(8, 2) + s.substr(11, 2) + s.substr(14, 2) + s.substr(17, 2) +
         " +0000";
}

// A list whose header names a gzip guide in ISO-8859-1: the guide comes in the background
// after the list is added, the guide and the channel list show it with its accents, the
// programme's image is served from the cache folder, and a guide that turns unreadable
// (KOI8-R) is reported on the list while the stored one stays.
TEST_F(Serve, ImportsAPlaylistsGuideInTheBackground) {
  const Time now = Now();
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40, 'j');
  std::mutex mu;
  std::string charset = "ISO-8859-1";
  testing::TestServer lists([&](const testing::SeenRequest& r) {
    if (r.target == "/tv.m3u")
      return testing::Reply{.body = "#EXTM3U url-tvg=\"" + lists.URL("/guide.xml.gz") +
                                    "\"\n#EXTINF:-1 tvg-id=\"info.fr\",Info 24\nhttp://streams.example/info.ts\n"};
    if (r.target == "/journal.png") return testing::Reply{.body = png};
    if (r.target != "/guide.xml.gz") return testing::Reply{.status = 404};
    std::lock_guard lock(mu);
    std::string doc = "<?xml version=\"1.0\" encoding=\"" + charset + "\"?>\n<tv><channel id=\"info.fr\">"
                      "<display-name>Info 24</display-name></channel>"
                      "<programme start=\"" + GuideTime(now - minutes(10)) + "\" stop=\"" +
                      GuideTime(now + minutes(20)) + "\" channel=\"info.fr\"><title>Le journal de l'\xE9t\xE9</title>"
                      "<icon src=\"" + lists.URL("/journal.png") + "\"/></programme>"
                      "<programme start=\"" + GuideTime(now + minutes(20)) + "\" stop=\"" +
                      GuideTime(now + minutes(80)) + "\" channel=\"info.fr\"><title>M\xE9t\xE9o</title></programme></tv>\n";
    return testing::Reply{.body = testing::Gzip(doc)};
  });
  std::map<std::string, std::string> env;
  std::unique_ptr<ServerProcess> p = StartWithSetupCode(env);
  SignInOwner(env);
  ASSERT_EQ(Call("PATCH", "/api/v1/admin/modules/livetv.iptv", R"({"enabled": true})").first, 200);
  nlohmann::json body = {{"name", "Salon"}, {"url", lists.URL("/tv.m3u")}, {"allow_local", true}};
  auto [status, added] = Call("POST", "/api/v1/tv/playlists", body.dump());
  ASSERT_EQ(status, 201) << added.dump();
  EXPECT_EQ(added["xmltv_url"], lists.URL("/guide.xml.gz"));

  nlohmann::json guide;
  for (Patience wait; wait.More() && guide.size() < 2;) {
    guide = Call("GET", "/api/v1/tv/guide?from=" + FormatRFC3339(now - minutes(30))).second;
    if (guide.size() < 2) std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(guide.size(), 2u) << guide.dump() << p->Log();
  EXPECT_EQ(guide[0]["title"], "Le journal de l'été");
  EXPECT_EQ(guide[1]["title"], "Météo");
  nlohmann::json channels = Call("GET", "/api/v1/tv/channels").second;
  ASSERT_EQ(channels.size(), 1u);
  EXPECT_EQ(channels[0]["now"]["title"], "Le journal de l'été");
  EXPECT_EQ(channels[0]["now"]["image"], "/api/v1/tv/programmes/" + channels[0]["now"]["id"].get<std::string>() + "/image");
  EXPECT_EQ(channels[0]["next"]["title"], "Météo");
  EXPECT_FALSE(channels[0]["next"].contains("image"));
  // The programme's image, fetched once and kept in the cache folder.
  for (int i = 0; i < 2; i++) {
    testing::HttpResponse img = Raw("GET", channels[0]["now"]["image"]);
    ASSERT_EQ(img.status, 200) << img.body;
    EXPECT_EQ(img.body, png);
    EXPECT_EQ(img.header.Get("Content-Type"), "image/png");
    EXPECT_EQ(img.header.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(img.header.Get("Content-Security-Policy"), "default-src 'none'; sandbox");
    EXPECT_EQ(img.header.Get("Cache-Control"), "private, max-age=43200");
  }
  int fetched = 0;
  for (const testing::SeenRequest& r : lists.Requests()) fetched += r.target == "/journal.png" ? 1 : 0;
  EXPECT_EQ(fetched, 1);
  std::vector<std::string> kept;
  for (const auto& e : std::filesystem::directory_iterator(dir.Join("data/cache/tv-images")))
    kept.push_back(e.path().filename());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].size(), 36u);  // 32 hexadecimal characters and ".png"
  EXPECT_TRUE(kept[0].ends_with(".png"));
  EXPECT_EQ(Raw("GET", "/api/v1/tv/programmes/prg_unknown/image").status, 404);

  {
    std::lock_guard lock(mu);
    charset = "KOI8-R";
  }
  const std::string id = added["id"];
  auto [rstatus, refreshed] = Call("POST", "/api/v1/tv/playlists/" + id + "/refresh");
  ASSERT_EQ(rstatus, 200) << refreshed.dump();
  EXPECT_EQ(refreshed["last_error"], "le guide XMLTV est mal formé");
  EXPECT_EQ(Call("GET", "/api/v1/tv/guide?from=" + FormatRFC3339(now - minutes(30))).second, guide);
  p->Signal(SIGTERM);
  ASSERT_EQ(p->Wait(), 0) << p->Log();
}

// The processes of FFmpeg writing into the server's live folder.
int LiveEncoders(const std::string& live) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::error_code ec2;
    std::filesystem::path cwd = std::filesystem::read_symlink(e.path() / "cwd", ec2);
    if (ec2 || !cwd.string().starts_with(live)) continue;
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    n += name == "ffmpeg" ? 1 : 0;
  }
  return n;
}

// A channel of a list played in the running server: a live MPEG-TS served over HTTP by
// FFmpeg on loopback is fetched by the server, relayed as HLS through the API and read there
// by ffprobe; a second viewer joins the one encoder; disabling the list stops it. Without
// FFmpeg the channel is listed but not played.
TEST_F(Serve, WatchesAnIPTVChannelAsHLS) {
  if (access("/usr/bin/ffmpeg", X_OK) != 0 || access("/usr/bin/ffprobe", X_OK) != 0)
    GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
  const int source_port = testing::FreePort();
  const std::string source = "http://127.0.0.1:" + std::to_string(source_port) + "/live.ts";
  Command src;
  src.path = "/usr/bin/ffmpeg";
  src.args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
              "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
              "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-c:a", "aac", "-f", "mpegts", "-listen", "1",
              source};
  src.kill_with_parent = true;
  Process source_proc = Start(src).value();
  testing::TestServer lists([&](const testing::SeenRequest&) {
    return testing::Reply{.body = "#EXTM3U\n#EXTINF:-1,Mire\n" + source + "\n"};
  });
  auto serve = [&](const std::string& name, const std::string& ffmpeg) {
    const int port = testing::FreePort();
    auto env = Env(port);
    env["QUILLMERE_DATA_DIR"] = dir.Join("data-" + name);
    env["QUILLMERE_FFMPEG_PATH"] = ffmpeg;
    if (ffmpeg.empty()) env["PATH"] = dir.path();
    env["QUILLMERE_SETUP_TOKEN"] = "k7qz3mpa-setup-code-for-tests";
    auto p = std::make_unique<ServerProcess>(dir.Join("log-" + name), std::vector<std::string>{"serve"}, env);
    EXPECT_TRUE(p->WaitLog("http listening")) << p->Log();
    addr_ = "127.0.0.1:" + std::to_string(port);
    bearer_.clear();
    SignInOwner(env);
    EXPECT_EQ(Call("PATCH", "/api/v1/admin/modules/livetv.iptv", R"({"enabled": true})").first, 200);
    nlohmann::json body = {{"name", "Mire"}, {"url", lists.URL("/tv.m3u")}, {"allow_local", true}};
    auto [status, added] = Call("POST", "/api/v1/tv/playlists", body.dump());
    EXPECT_EQ(status, 201) << added.dump();
    return std::make_pair(std::move(p), added["id"].get<std::string>());
  };

  {  // Without FFmpeg: listed, not played.
    auto [p, list] = serve("none", "");
    EXPECT_NE(p->Log().find("ffmpeg not found: live TV can list channels but not play them"), std::string::npos);
    nlohmann::json channels = Call("GET", "/api/v1/tv/channels").second;
    ASSERT_EQ(channels.size(), 1u) << channels.dump();
    auto [status, refused] = Call("POST", "/api/v1/tv/channels/" + channels[0]["id"].get<std::string>() + "/watch");
    EXPECT_EQ(status, 503);
    EXPECT_EQ(refused["code"], "tv_unavailable");
    p->Signal(SIGTERM);
    ASSERT_EQ(p->Wait(), 0) << p->Log();
  }

  auto [p, list] = serve("real", "/usr/bin/ffmpeg");
  nlohmann::json encoder;
  const std::string log = p->Log();
  for (std::string_view line : strings::Split(log, "\n")) {
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("msg", "") == "live tv encoder") encoder = j;
  }
  EXPECT_EQ(encoder.value("encoder", ""), "libx264") << p->Log();
  const std::string channel = Call("GET", "/api/v1/tv/channels").second[0]["id"];
  auto [status, watch] = Call("POST", "/api/v1/tv/channels/" + channel + "/watch");
  ASSERT_EQ(status, 200) << watch.dump() << p->Log();
  const std::string playlist = "/api/v1/tv/streams/" + channel + "-auto/index.m3u8";
  EXPECT_EQ(watch, nlohmann::json({{"channel_id", channel}, {"playlist", playlist}, {"quality", "auto"}}));

  testing::HttpResponse index = Raw("GET", playlist);
  ASSERT_EQ(index.status, 200) << index.body;
  EXPECT_EQ(index.header.Get("Content-Type"), "application/vnd.apple.mpegurl");
  EXPECT_EQ(index.header.Get("Cache-Control"), "no-store");
  EXPECT_TRUE(index.header.Get("Last-Modified").empty());
  std::string segment;
  for (std::string_view line : strings::Split(index.body, "\n"))
    if (!line.empty() && line[0] != '#') segment = std::string(strings::TrimSpace(line));
  ASSERT_FALSE(segment.empty()) << index.body;
  const std::string base = "/api/v1/tv/streams/" + channel + "-auto/";
  testing::HttpResponse seg = Raw("GET", base + segment);
  ASSERT_EQ(seg.status, 200);
  EXPECT_EQ(seg.header.Get("Content-Type"), "video/mp2t");
  EXPECT_EQ(seg.header.Get("Cache-Control"), "private, max-age=60");
  testing::HttpResponse part = Raw("GET", base + segment, "", {"Range: bytes=0-99"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body.size(), 100u);
  for (const char* bad : {"seg1234567.ts", "seg1.mp4", "index.m3u"})
    EXPECT_EQ(Raw("GET", base + bad).status, 404) << bad;
  std::string lower = channel;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(Raw("GET", "/api/v1/tv/streams/" + lower + "-auto/index.m3u8").status, 404);

  // What a player finds there, through the API with the bearer header.
  Command probe;
  probe.path = "/usr/bin/ffprobe";
  probe.args = {"ffprobe", "-v", "error", "-headers", bearer_ + "\r\n", "-show_streams", "-of", "json",
                "http://" + addr_ + playlist};
  Result<std::string> probed = Output(Context(), probe);
  ASSERT_TRUE(probed) << probed.error().Message();
  std::set<std::string> codecs;
  const nlohmann::json streams = nlohmann::json::parse(*probed)["streams"];
  for (const nlohmann::json& st : streams) {
    codecs.insert(st.value("codec_name", ""));
    if (st.value("codec_type", "") == "audio") {
      EXPECT_EQ(st.value("channels", 0), 2);
    }
  }
  EXPECT_EQ(codecs, (std::set<std::string>{"h264", "aac"})) << *probed;

  // A second viewer joins the running stream.
  EXPECT_EQ(Call("POST", "/api/v1/tv/channels/" + channel + "/watch").second["playlist"], playlist);
  const std::string live = dir.Join("data-real/live");
  EXPECT_EQ(LiveEncoders(live), 1);

  // The list disabled: the stream stops and its files are gone.
  ASSERT_EQ(Call("PATCH", "/api/v1/tv/playlists/" + list, R"({"enabled": false})").first, 200);
  EXPECT_EQ(Raw("GET", playlist).status, 404);
  for (Patience wait; wait.More() && LiveEncoders(live) > 0;) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(LiveEncoders(live), 0);

  // Enabled again with a fresh source: a server killed outright leaves no encoder behind.
  (void)source_proc.Signal(SIGKILL);
  (void)source_proc.Wait();
  source_proc = Start(src).value();
  ASSERT_EQ(Call("PATCH", "/api/v1/tv/playlists/" + list, R"({"enabled": true})").first, 200);
  int watched = 0;
  for (Patience wait; wait.More() && watched != 200;) {
    watched = Call("POST", "/api/v1/tv/channels/" + channel + "/watch").first;
    if (watched != 200) std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(watched, 200) << p->Log();
  EXPECT_EQ(LiveEncoders(live), 1);
  p->Signal(SIGKILL);
  (void)p->Wait();
  for (Patience wait; wait.More() && LiveEncoders(live) > 0;) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(LiveEncoders(live), 0);
  (void)source_proc.Signal(SIGKILL);
  (void)source_proc.Wait();
}

// The household's Freebox linked to the running server and one of its channels played: the
// box (simulated on a loopback address of the test's own, port 80) answers under its
// well-known name, which a private mount namespace maps there; its channel is an RTSP
// stream that VLC serves from an interlaced MPEG-TS. Pairing is confirmed on the box's
// second poll, the channel is imported, watched, re-encoded with libx264 and read by
// ffprobe through the API; unpairing forgets the box.
TEST_F(Serve, PairsAFreeboxAndWatchesOneOfItsChannels) {
  for (const char* tool : {"/usr/bin/ffmpeg", "/usr/bin/ffprobe", "/usr/bin/cvlc", "/usr/bin/setpriv"})
    if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
  if (geteuid() != 0) GTEST_SKIP() << "the mount namespace of the box's name needs root";
  // An address of this test process's own, so that parallel tests do not share port 80.
  const std::string ip = "127." + std::to_string(1 + getpid() % 250) + "." + std::to_string(1 + getpid() / 250 % 250) + ".2";
  std::unique_ptr<livetv::FakeBox> box;
  try {
    box = std::make_unique<livetv::FakeBox>(ip, 80);
  } catch (const std::exception&) {
    GTEST_SKIP() << "port 80 of " << ip << " is taken";
  }
  box->Edit([](livetv::FakeBox::Script& s) {
    s.bouquet = nlohmann::json::array({{{"number", 2},
                                        {"sub_number", 0},
                                        {"uuid", "u2"},
                                        {"pub_service", true},
                                        {"available", true},
                                        {"streams", {{{"rtsp", "rtsp://mafreebox.freebox.fr:8554/live.sdp"},
                                                      {"quality", "hd"}}}}}});
    s.channels = {{"u2", {{"name", "France 2"}}}};
  });
  std::ofstream(dir.Join("hosts")) << "127.0.0.1 localhost\n::1 localhost\n" << ip << " mafreebox.freebox.fr\n";

  // VLC refuses root and reads its file as nobody: a folder everyone may read.
  char folder[] = "/tmp/qm-vlc-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  chmod(folder, 0755);
  const std::string ts = std::string(folder) + "/interlaced.ts";
  Command make;
  make.path = "/usr/bin/ffmpeg";
  make.args = {"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=720x576:rate=25", "-f",
               "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "20", "-vf", "interlace", "-c:v",
               "mpeg2video", "-flags", "+ildct+ilme", "-b:v", "3M", "-c:a", "mp2", "-ac", "2", "-f", "mpegts", ts};
  ASSERT_TRUE(Output(Context(), make)) << "ffmpeg could not make the box's stream";
  chmod(ts.c_str(), 0644);
  Command vlc;
  vlc.path = "/usr/bin/setpriv";
  vlc.args = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/cvlc", "-I", "dummy",
              "--no-dbus", "--loop", ts, "--sout", "#rtp{sdp=rtsp://" + ip + ":8554/live.sdp}"};
  vlc.kill_with_parent = true;
  Process vlc_proc = Start(vlc).value();
  struct Cleanup {
    Process& vlc;
    std::string folder;
    ~Cleanup() {
      (void)vlc.Signal(SIGKILL);
      (void)vlc.Wait();
      std::filesystem::remove_all(folder);
    }
  } cleanup{vlc_proc, folder};

  const int port = testing::FreePort();
  auto env = Env(port);
  env["QUILLMERE_DATA_DIR"] = dir.Join("data-box");
  env["QUILLMERE_FFMPEG_PATH"] = "/usr/bin/ffmpeg";
  env["QUILLMERE_SETUP_TOKEN"] = "k7qz3mpa-setup-code-for-tests";
  auto p = std::make_unique<ServerProcess>(dir.Join("log-box"), std::vector<std::string>{"serve"}, env,
                                           dir.Join("hosts"));
  ASSERT_TRUE(p->WaitLog("http listening")) << p->Log();
  addr_ = "127.0.0.1:" + std::to_string(port);
  SignInOwner(env);
  ASSERT_EQ(Call("PATCH", "/api/v1/admin/modules/livetv.freebox", R"({"enabled": true})").first, 200);
  auto [sstatus, detected] = Call("GET", "/api/v1/tv/freebox");
  ASSERT_EQ(sstatus, 200) << detected.dump();
  EXPECT_EQ(detected["state"], "detected") << detected.dump() << p->Log();
  EXPECT_EQ(detected["host"], "mafreebox.freebox.fr");

  auto [pstatus, pending] = Call("POST", "/api/v1/tv/freebox/pairing");
  ASSERT_EQ(pstatus, 202) << pending.dump();
  EXPECT_EQ(pending["state"], "pending");
  EXPECT_EQ(box->Authorized().value("app_id", ""), "org.quillmere.server");
  nlohmann::json st;
  for (Patience wait; wait.More();) {
    st = Call("GET", "/api/v1/tv/freebox").second;
    if (st.value("state", "") != "pending") break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(st["state"], "linked") << st.dump() << p->Log();
  EXPECT_EQ(st["channels_all"], 1);

  nlohmann::json channels = Call("GET", "/api/v1/tv/channels").second;
  ASSERT_EQ(channels.size(), 1u) << channels.dump();
  EXPECT_EQ(channels[0]["name"], "France 2");
  EXPECT_EQ(channels[0]["source"], "freebox");
  EXPECT_EQ(channels[0]["category"], "tnt");
  const std::string channel = channels[0]["id"];
  auto [wstatus, watch] = Call("POST", "/api/v1/tv/channels/" + channel + "/watch");
  ASSERT_EQ(wstatus, 200) << watch.dump() << p->Log();
  EXPECT_EQ(watch["quality"], "hd");
  Command probe;
  probe.path = "/usr/bin/ffprobe";
  probe.args = {"ffprobe", "-v", "error", "-headers", bearer_ + "\r\n", "-show_streams", "-of", "json",
                "http://" + addr_ + watch["playlist"].get<std::string>()};
  Result<std::string> probed = Output(Context(), probe);
  ASSERT_TRUE(probed) << probed.error().Message();
  std::set<std::string> codecs;
  const nlohmann::json streams = nlohmann::json::parse(*probed)["streams"];
  for (const nlohmann::json& s : streams) {
    codecs.insert(s.value("codec_name", ""));
    if (s.value("codec_type", "") == "audio") {
      EXPECT_EQ(s.value("channels", 0), 2);
    }
  }
  EXPECT_EQ(codecs, (std::set<std::string>{"h264", "aac"})) << *probed;

  EXPECT_EQ(Call("DELETE", "/api/v1/tv/freebox").first, 204);
  EXPECT_EQ(Call("GET", "/api/v1/tv/channels").second, nlohmann::json::array());
  EXPECT_EQ(box->Count("/api/v8/login/logout/"), 1);
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->Log();
}

// A channel whose address is an HLS source made by FFmpeg on loopback: a live window whose
// old segments are deleted, encrypted with AES-128 and an IV. The server follows the
// playlist itself, decrypts the segments and relays them; ffprobe reads the result through
// the API.
TEST_F(Serve, WatchesAnHLSSource) {
  if (access("/usr/bin/ffmpeg", X_OK) != 0 || access("/usr/bin/ffprobe", X_OK) != 0)
    GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
  const std::string hls = dir.Join("hls");
  std::filesystem::create_directories(hls);
  testing::TestServer files([&](const testing::SeenRequest& r) {
    std::string_view name = r.target;
    if (!name.starts_with("/hls/") || name.find("..") != std::string_view::npos) return testing::Reply{.status = 404};
    std::ifstream f(hls + "/" + std::string(name.substr(5)), std::ios::binary);
    if (!f) return testing::Reply{.status = 404};
    std::string body((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return testing::Reply{.body = std::move(body)};
  });
  std::ofstream(hls + "/k.key", std::ios::binary) << std::string("0123456789abcdef");
  std::ofstream(dir.Join("keyinfo")) << files.URL("/hls/k.key") << "\n" << hls << "/k.key\n"
                                     << "000102030405060708090a0b0c0d0e0f\n";
  Command src;
  src.path = "/usr/bin/ffmpeg";
  src.args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
              "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
              "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-c:a", "aac", "-f", "hls", "-hls_time", "1",
              "-hls_list_size", "6", "-hls_flags", "delete_segments", "-hls_key_info_file", dir.Join("keyinfo"),
              hls + "/index.m3u8"};
  src.kill_with_parent = true;
  Process source_proc = Start(src).value();
  for (Patience wait; wait.More() && access((hls + "/index.m3u8").c_str(), F_OK) != 0;)
    std::this_thread::sleep_for(50ms);

  const int port = testing::FreePort();
  auto env = Env(port);
  env["QUILLMERE_DATA_DIR"] = dir.Join("data-hls");
  env["QUILLMERE_FFMPEG_PATH"] = "/usr/bin/ffmpeg";
  env["QUILLMERE_SETUP_TOKEN"] = "k7qz3mpa-setup-code-for-tests";
  auto p = std::make_unique<ServerProcess>(dir.Join("log-hls"), std::vector<std::string>{"serve"}, env);
  ASSERT_TRUE(p->WaitLog("http listening")) << p->Log();
  addr_ = "127.0.0.1:" + std::to_string(port);
  SignInOwner(env);
  ASSERT_EQ(Call("PATCH", "/api/v1/admin/modules/livetv.iptv", R"({"enabled": true})").first, 200);
  testing::TestServer lists([&](const testing::SeenRequest&) {
    return testing::Reply{.body = "#EXTM3U\n#EXTINF:-1,Mire HLS\n" + files.URL("/hls/index.m3u8") + "\n"};
  });
  nlohmann::json body = {{"name", "HLS"}, {"url", lists.URL("/tv.m3u")}, {"allow_local", true}};
  auto [status, added] = Call("POST", "/api/v1/tv/playlists", body.dump());
  ASSERT_EQ(status, 201) << added.dump();
  const std::string channel = Call("GET", "/api/v1/tv/channels").second[0]["id"];
  auto [wstatus, watch] = Call("POST", "/api/v1/tv/channels/" + channel + "/watch");
  ASSERT_EQ(wstatus, 200) << watch.dump() << p->Log();

  Command probe;
  probe.path = "/usr/bin/ffprobe";
  probe.args = {"ffprobe", "-v", "error", "-headers", bearer_ + "\r\n", "-show_streams", "-of", "json",
                "http://" + addr_ + watch["playlist"].get<std::string>()};
  Result<std::string> probed = Output(Context(), probe);
  ASSERT_TRUE(probed) << probed.error().Message() << p->Log();
  std::set<std::string> codecs;
  const nlohmann::json streams = nlohmann::json::parse(*probed)["streams"];
  for (const nlohmann::json& st : streams) codecs.insert(st.value("codec_name", ""));
  EXPECT_EQ(codecs, (std::set<std::string>{"h264", "aac"})) << *probed;
  // The key was fetched by the server, once.
  int keys = 0;
  for (const testing::SeenRequest& r : files.Requests()) keys += r.target == "/hls/k.key" ? 1 : 0;
  EXPECT_EQ(keys, 1);
  p->Signal(SIGTERM);
  ASSERT_EQ(p->Wait(), 0) << p->Log();
  (void)source_proc.Signal(SIGKILL);
  (void)source_proc.Wait();
}

// HLS sources of every shape FFmpeg makes, live on loopback, each a channel of one list:
// AES-128 without an IV (the sequence number is the IV), one single file read by byte
// ranges, fMP4 segments with their initialisation section, and a master whose first
// variant is audio only. Each plays through the API and ffprobe finds its video there.
TEST_F(Serve, WatchesHLSSourcesOfEveryShape) {
  if (access("/usr/bin/ffmpeg", X_OK) != 0 || access("/usr/bin/ffprobe", X_OK) != 0)
    GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
  const std::string root = dir.Join("shapes");
  // The "noiv" source is FFmpeg's clear segments encrypted here by `openssl enc` with the
  // sequence number as IV, under a key line that names no IV.
  const std::string key_hex = "66656463626139383736353433323130";  // "fedcba9876543210"
  testing::TestServer files([&](const testing::SeenRequest& r) {
    std::string name = r.target;
    if (name.find("..") != std::string::npos) return testing::Reply{.status = 404};
    if (name == "/noiv/k.key") return testing::Reply{.body = "fedcba9876543210"};
    std::ifstream f(root + name, std::ios::binary);
    if (!f) return testing::Reply{.status = 404};
    std::string body((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (name == "/noiv/index.m3u8") {
      const size_t at = body.find("#EXTINF");
      if (at != std::string::npos) body.insert(at, "#EXT-X-KEY:METHOD=AES-128,URI=\"k.key\"\n");
    } else if (name.starts_with("/noiv/index") && name.ends_with(".ts")) {
      const uint64_t seq = std::stoull(name.substr(11, name.size() - 14));
      body = testing::Shell("openssl enc -aes-128-cbc -K " + key_hex + " -iv " + Sprintf("%032x", seq) + " -in " + root +
                            name);
    }
    return testing::Reply{.body = std::move(body)};
  });
  for (const char* d : {"noiv", "single", "fmp4", "master"}) std::filesystem::create_directories(root + "/" + d);
  const std::vector<std::string> input = {"-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                                          "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i",
                                          "sine=frequency=440:sample_rate=48000"};
  const std::vector<std::string> codecs = {"-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-c:a", "aac"};
  struct Shape {
    std::string name, playlist;
    std::vector<std::string> args;
  } shapes[] = {
      {"noiv", "/noiv/index.m3u8",
       {"-f", "hls", "-hls_time", "1", "-hls_list_size", "6", "-hls_flags", "delete_segments",
        root + "/noiv/index.m3u8"}},
      // Every segment kept: FFmpeg's single file does not move its media sequence on when it
      // drops segments from a window.
      {"single", "/single/index.m3u8",
       {"-f", "hls", "-hls_time", "1", "-hls_list_size", "0", "-hls_flags", "single_file", root + "/single/index.m3u8"}},
      {"fmp4", "/fmp4/index.m3u8",
       {"-f", "hls", "-hls_time", "1", "-hls_list_size", "6", "-hls_flags", "delete_segments", "-hls_segment_type",
        "fmp4", root + "/fmp4/index.m3u8"}},
      {"master", "/master/master.m3u8",
       {"-map", "1:a", "-map", "0:v", "-map", "1:a", "-f", "hls", "-hls_time", "1", "-hls_list_size", "6", "-hls_flags",
        "delete_segments", "-var_stream_map", "a:0 v:0,a:1", "-master_pl_name", "master.m3u8",
        root + "/master/v%v/index.m3u8"}},
  };
  std::vector<Process> sources;
  std::string list = "#EXTM3U\n";
  for (const Shape& sh : shapes) {
    Command c;
    c.path = "/usr/bin/ffmpeg";
    c.args = {"ffmpeg"};
    c.args.insert(c.args.end(), input.begin(), input.end());
    c.args.insert(c.args.end(), codecs.begin(), codecs.end());
    c.args.insert(c.args.end(), sh.args.begin(), sh.args.end());
    c.kill_with_parent = true;
    sources.push_back(Start(c).value());
    list += "#EXTINF:-1," + sh.name + "\n" + files.URL(sh.playlist) + "\n";
  }
  struct Stop {
    std::vector<Process>& p;
    ~Stop() {
      for (Process& s : p) {
        (void)s.Signal(SIGKILL);
        (void)s.Wait();
      }
    }
  } stop{sources};
  for (const Shape& sh : shapes) {
    const std::string first = sh.name == "master" ? root + "/master/v1/index.m3u8" : root + sh.playlist;
    for (Patience wait; wait.More() && access(first.c_str(), F_OK) != 0;) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(access(first.c_str(), F_OK), 0) << sh.name;
  }
  EXPECT_NE(testing::ReadWholeFile(root + "/fmp4/index.m3u8").find("#EXT-X-MAP"), std::string::npos);
  EXPECT_NE(testing::ReadWholeFile(root + "/single/index.m3u8").find("#EXT-X-BYTERANGE"), std::string::npos);

  const int port = testing::FreePort();
  auto env = Env(port);
  env["QUILLMERE_DATA_DIR"] = dir.Join("data-shapes");
  env["QUILLMERE_FFMPEG_PATH"] = "/usr/bin/ffmpeg";
  env["QUILLMERE_SETUP_TOKEN"] = "k7qz3mpa-setup-code-for-tests";
  auto p = std::make_unique<ServerProcess>(dir.Join("log-shapes"), std::vector<std::string>{"serve"}, env);
  ASSERT_TRUE(p->WaitLog("http listening")) << p->Log();
  addr_ = "127.0.0.1:" + std::to_string(port);
  SignInOwner(env);
  ASSERT_EQ(Call("PATCH", "/api/v1/admin/modules/livetv.iptv", R"({"enabled": true})").first, 200);
  testing::TestServer lists([&](const testing::SeenRequest&) { return testing::Reply{.body = list}; });
  nlohmann::json body = {{"name", "Formes"}, {"url", lists.URL("/tv.m3u")}, {"allow_local", true}};
  auto [status, added] = Call("POST", "/api/v1/tv/playlists", body.dump());
  ASSERT_EQ(status, 201) << added.dump();
  const nlohmann::json channels = Call("GET", "/api/v1/tv/channels").second;
  ASSERT_EQ(channels.size(), 4u) << channels.dump();
  for (const nlohmann::json& ch : channels) {
    SCOPED_TRACE(ch["name"].get<std::string>());
    auto [wstatus, watch] = Call("POST", "/api/v1/tv/channels/" + ch["id"].get<std::string>() + "/watch");
    ASSERT_EQ(wstatus, 200) << watch.dump() << p->Log();
    Command probe;
    probe.path = "/usr/bin/ffprobe";
    probe.args = {"ffprobe", "-v", "error", "-headers", bearer_ + "\r\n", "-show_streams", "-of", "json",
                  "http://" + addr_ + watch["playlist"].get<std::string>()};
    Result<std::string> probed = Output(Context(), probe);
    ASSERT_TRUE(probed) << probed.error().Message() << p->Log();
    std::set<std::string> found;
    const nlohmann::json streams = nlohmann::json::parse(*probed)["streams"];
    for (const nlohmann::json& st : streams) found.insert(st.value("codec_name", ""));
    EXPECT_EQ(found, (std::set<std::string>{"h264", "aac"})) << *probed;
  }
  // The master's audio variant was never followed.
  for (const testing::SeenRequest& r : files.Requests()) EXPECT_FALSE(r.target.starts_with("/master/v0/")) << r.target;
  p->Signal(SIGTERM);
  ASSERT_EQ(p->Wait(), 0) << p->Log();
}

// Counts and facets follow the catalogue at once: the first answer after a scan made a film
// missing, after it made it present again, and after the administrator deleted a film, is the
// new one (the earlier answers were kept). A server killed while it takes films in answers,
// once restarted, the same counts as a count of every page.
TEST_F(Serve, CountsAndFacetsFollowTheCatalogueAtOnce) {
  std::map<std::string, std::string> env;
  std::unique_ptr<ServerProcess> proc = StartWithSetupCode(env);
  ASSERT_FALSE(HasFailure());
  SignInOwner(env);
  auto settled = [](const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << std::string(1000, 'x');
    struct timespec ts[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
  };
  for (std::string name : {"Alien (1979).mkv", "Brazil (1985).mkv", "Heat (1995).mkv"}) settled(dir.Join("media/films/" + name));
  nlohmann::json lib = Call("POST", "/api/v1/libraries",
                            nlohmann::json{{"name", "Films"}, {"kind", "movies"}, {"paths", {dir.Join("media/films")}}}.dump())
                           .second;
  ASSERT_TRUE(lib.contains("id")) << lib.dump();
  const std::string scan = "/api/v1/libraries/" + lib["id"].get<std::string>() + "/scan";
  auto total = [&] { return Call("GET", "/api/v1/items?kind=movie").second.value("total", -1); };
  auto facets = [&] { return Call("GET", "/api/v1/items/facets?kind=movie").second.value("total", -1); };
  // A count read from the database beside the server.
  auto db_count = [&](const std::string& sql) {
    Context ctx;
    auto db = sqlitedb::DB::Open(ctx, dir.Join("data/quillmere.db")).value();
    int64_t n = sqlitedb::QueryOne<int64_t>(ctx, db->Reader(), sql, {}, [](sqlitedb::Rows& r, int64_t& v) {
                  return r.Scan(v);
                }).value_or(-1);
    (void)db->Close();
    return n;
  };
  auto wait_db = [&](const std::string& sql, int64_t want) {
    for (Patience wait; wait.More();) {
      if (db_count(sql) == want) return;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << sql << " never gave " << want;
  };
  for (Patience wait; wait.More() && (total() != 3 || facets() != 3);) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(total(), 3);
  ASSERT_EQ(facets(), 3);

  const std::string heat_present =
      "SELECT count(*) FROM media_files WHERE rel_path = 'Heat (1995).mkv' AND presence = 'present' "
      "AND version_id IS NOT NULL";
  std::filesystem::create_directories(dir.Join("elsewhere"));
  std::filesystem::rename(dir.Join("media/films/Heat (1995).mkv"), dir.Join("elsewhere/Heat (1995).mkv"));
  EXPECT_EQ(Call("POST", scan, R"({"kind":"full"})").first, 202);
  wait_db(heat_present, 0);
  EXPECT_EQ(total(), 2);
  EXPECT_EQ(facets(), 2);

  std::filesystem::rename(dir.Join("elsewhere/Heat (1995).mkv"), dir.Join("media/films/Heat (1995).mkv"));
  EXPECT_EQ(Call("POST", scan, R"({"kind":"full"})").first, 202);
  wait_db(heat_present, 1);
  EXPECT_EQ(total(), 3);
  EXPECT_EQ(facets(), 3);

  std::string heat;
  const nlohmann::json listed = Call("GET", "/api/v1/items?sort=title_asc").second;
  for (const auto& it : listed["items"]) {
    if (it["title"] == "Heat") heat = it["id"];
  }
  ASSERT_FALSE(heat.empty()) << listed.dump();
  EXPECT_EQ(Raw("DELETE", "/api/v1/admin/items/" + heat, "", {"X-Confirm-Delete: item"}).status, 204);
  EXPECT_EQ(total(), 2);
  EXPECT_EQ(facets(), 2);

  // Many films, and the server killed while it takes them in (scan, identification).
  for (int k = 0; k < 1500; k++) settled(dir.Join(Sprintf("media/more/Film %d (%d).mkv", k, 1950 + k % 70)));
  ASSERT_EQ(Call("POST", "/api/v1/libraries",
                 nlohmann::json{{"name", "Plus"}, {"kind", "movies"}, {"paths", {dir.Join("media/more")}}}.dump())
                .first,
            201);
  wait_db("SELECT count(*) > 0 FROM media_files WHERE rel_path LIKE 'Film %'", 1);
  proc->Signal(SIGKILL);
  proc->Wait();
  // Restarted without the roles that scan and identify, so that nothing moves meanwhile.
  int port = testing::FreePort();
  env["QUILLMERE_HTTP_ADDR"] = "127.0.0.1:" + std::to_string(port);
  addr_ = "127.0.0.1:" + std::to_string(port);
  ServerProcess again(dir.Join("log2"), {"serve", "-roles", "api"}, env);
  ASSERT_TRUE(again.WaitLog("http listening")) << again.Log();
  int64_t walked = 0;
  std::string cursor;
  for (int guard = 0; guard < 100; guard++) {
    nlohmann::json page = Call("GET", "/api/v1/items?kind=movie&limit=200" + (cursor.empty() ? "" : "&cursor=" + cursor)).second;
    walked += static_cast<int64_t>(page["items"].size());
    if (page["next_cursor"].is_null()) break;
    cursor = page["next_cursor"];
  }
  EXPECT_GE(walked, 2);
  EXPECT_EQ(total(), walked);
  EXPECT_EQ(facets(), walked);
  again.Signal(SIGTERM);
  EXPECT_EQ(again.Wait(), 0) << again.Log();
}

}  // namespace
}  // namespace quillmere::app

namespace quillmere::app {
namespace {

TEST_F(Serve, ADeletedAccountIsForgottenByTheModulesThatKnowItsPseudonym) {
  std::map<std::string, std::string> env;
  std::unique_ptr<ServerProcess> p = StartWithSetupCode(env);
  SignInOwner(env);
  testing::HttpResponse inv = Raw("POST", "/api/v1/invitations", R"({"role":"adult"})");
  ASSERT_EQ(inv.status, 201) << inv.body;
  const std::string code = nlohmann::json::parse(inv.body)["code"];
  nlohmann::json member = {{"email", "lea@example.org"},
                           {"password", "Kx9#mPq2vL-lea"},
                           {"display_name", "Léa"},
                           {"device", {{"client", "web"}}},
                           {"session_mode", "token"}};
  testing::HttpResponse accepted = Raw("POST", "/api/v1/invitations/by-code/" + code + "/accept", member.dump());
  ASSERT_EQ(accepted.status, 201) << accepted.body;
  const std::string public_id = nlohmann::json::parse(accepted.body)["account"]["id"];
  const id::ID account = id::Decode("acc", public_id).value();

  // A module met Léa: its key is made by the server's own box, beside the running server.
  Context ctx;
  auto db = sqlitedb::DB::Open(ctx, dir.Join("data/quillmere.db")).value();
  auto box = secretbox::Box::New(secretbox::LoadOrCreateKey(dir.Join("data")).value().key).value();
  auto keys = modules::subject::NewKeys(modules::sqlstore::New(*db), box);
  const std::string pseudonym = keys->Of(ctx, "x.sample", account).value();

  testing::HttpResponse refused = Raw("DELETE", "/api/v1/accounts/" + public_id);
  EXPECT_EQ(refused.status, 428) << refused.body;
  EXPECT_TRUE(keys->Pending(ctx, "x.sample").value().empty());
  testing::HttpResponse deleted = Raw("DELETE", "/api/v1/accounts/" + public_id, "", {"X-Confirm-Delete: " + public_id});
  EXPECT_EQ(deleted.status, 204) << deleted.body << p->Log();
  EXPECT_EQ(keys->Pending(ctx, "x.sample").value(), std::vector<std::string>{pseudonym});
}

// An account with a private quota uploads a clip in two parts across a restart of the
// server; the filed clip becomes a title only its owner sees, and the account answers count
// its bytes.
TEST_F(Serve, PrivateUploadsResumeAcrossARestartAndStayPrivate) {
  if (access("/usr/bin/ffmpeg", X_OK) != 0) GTEST_SKIP() << "ffmpeg is not installed";
  const std::string clip = dir.Join("Vacances au ski.mkv");
  const std::string make = "/usr/bin/ffmpeg -v error -y -f lavfi -i color=c=navy:s=320x240:r=5:d=0.4 -f lavfi -i "
                           "anullsrc=channel_layout=stereo:sample_rate=48000 -t 0.4 -c:v libx264 -preset ultrafast "
                           "-c:a aac '" + clip + "'";
  ASSERT_EQ(std::system(make.c_str()), 0) << make;
  std::ifstream in(clip, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  ASSERT_GT(bytes.size(), 100u);

  std::map<std::string, std::string> env;
  std::unique_ptr<ServerProcess> p = StartWithSetupCode(env);
  ASSERT_FALSE(HasFailure());
  const std::string owner = SignInOwner(env)["account"].value("id", "");
  // The owner gives itself a quota of 1 GiB.
  nlohmann::json policy = Call("GET", "/api/v1/accounts/" + owner + "/policy").second;
  policy["private_quota_bytes"] = int64_t{1} << 30;
  ASSERT_EQ(Call("PUT", "/api/v1/accounts/" + owner + "/policy", policy.dump()).first, 200) << policy.dump();

  testing::HttpResponse r = Raw("POST", "/api/v1/me/library/uploads",
                                nlohmann::json{{"filename", "Vacances au ski.mkv"}, {"size_bytes", bytes.size()}}.dump());
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string at = r.header.Get("Location");
  EXPECT_EQ(r.header.Get("Upload-Offset"), "0");
  EXPECT_EQ(r.header.Get("Upload-Length"), std::to_string(bytes.size()));
  EXPECT_EQ(r.header.Get("Cache-Control"), "no-store");
  const size_t half = bytes.size() / 2;
  auto patch = [&](size_t from, std::string_view part) {
    Result<testing::HttpResponse> a =
        testing::Do(addr_, "PATCH", at,
                    {"Origin: http://" + addr_, bearer_, "Content-Type: application/offset+octet-stream",
                     "Upload-Offset: " + std::to_string(from)},
                    part);
    return a ? *a : testing::HttpResponse{};
  };
  r = patch(0, std::string_view(bytes).substr(0, half));
  ASSERT_EQ(r.status, 204) << r.body;

  // The server stops and starts again: the upload resumes where its stored data ends.
  p->Signal(SIGTERM);
  ASSERT_EQ(p->Wait(), 0) << p->Log();
  p.reset();
  int port = testing::FreePort();
  std::map<std::string, std::string> again = Env(port);
  p = std::make_unique<ServerProcess>(dir.Join("log2"), std::vector<std::string>{"serve"}, again);
  addr_ = "127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(p->WaitLog("http listening")) << p->Log();
  r = Raw("HEAD", at);
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.header.Get("Upload-Offset"), std::to_string(half));
  r = patch(half, std::string_view(bytes).substr(half));
  ASSERT_EQ(r.status, 204) << r.body << p->Log();
  EXPECT_EQ(r.header.Get("Upload-Complete"), "1");
  EXPECT_EQ(Raw("HEAD", at).status, 404);

  // The file lies in the account's folder, dated ten minutes back.
  std::string hex;
  const auto owner_id = id::Decode("acc", owner).value();  // kept: the loop reads its bytes
  for (uint8_t b : owner_id.Raw()) hex += Sprintf("%02x", b);
  const std::string filed = dir.Join("data") + "/private/" + hex + "/Vacances au ski.mkv";
  struct stat st {};
  ASSERT_EQ(::stat(filed.c_str(), &st), 0) << filed;
  EXPECT_EQ(static_cast<size_t>(st.st_size), bytes.size());
  EXPECT_NEAR(static_cast<double>(st.st_mtime), static_cast<double>(time(nullptr) - 600), 120);

  // After the scan, the title shows to its owner alone, in the private library asked for
  // by its id (general browsing never mixes it in).
  nlohmann::json space = Call("GET", "/api/v1/me/library").second;
  EXPECT_EQ(space["used_bytes"], bytes.size());
  const std::string library = space.value("library_id", "");
  ASSERT_TRUE(library.starts_with("lib_")) << space.dump();
  nlohmann::json items;
  for (Patience wait; wait.More();) {
    items = Call("GET", "/api/v1/items?library_id=" + library).second["items"];
    if (items.size() == 1) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(items.size(), 1u) << p->Log();
  EXPECT_EQ(items[0]["title"], "Vacances au ski");
  const std::string item = items[0].value("id", "");
  EXPECT_EQ(Call("GET", "/api/v1/items/" + item).first, 200);
  EXPECT_EQ(Call("GET", "/api/v1/me").second["private_usage_bytes"], bytes.size());

  nlohmann::json inv = Call("POST", "/api/v1/invitations", R"({"role": "adult"})").second;
  const std::string owner_bearer = bearer_;
  bearer_.clear();
  nlohmann::json member = Call("POST", "/api/v1/invitations/by-code/" + inv.value("code", "") + "/accept",
                               nlohmann::json{{"email", "ines@example.org"},
                                              {"password", "Kx9#mPq2vL-ines"},
                                              {"display_name", "Inès"},
                                              {"device", {{"client", "web"}}},
                                              {"session_mode", "token"}}
                                   .dump())
                              .second;
  bearer_ = "Authorization: Bearer " + member.value("token", "");
  EXPECT_EQ(Call("GET", "/api/v1/items/" + item).first, 404);
  EXPECT_TRUE(Call("GET", "/api/v1/items?library_id=" + library).second["items"].empty());
  EXPECT_EQ(Call("GET", "/api/v1/me/library").second["quota_bytes"], 0);
  bearer_ = owner_bearer;

  // A deleted account takes its space along: its unfinished upload and its folder.
  const std::string member_id = member["account"].value("id", "");
  nlohmann::json member_policy = Call("GET", "/api/v1/accounts/" + member_id + "/policy").second;
  member_policy["private_quota_bytes"] = 1000;
  ASSERT_EQ(Call("PUT", "/api/v1/accounts/" + member_id + "/policy", member_policy.dump()).first, 200);
  bearer_ = "Authorization: Bearer " + member.value("token", "");
  r = Raw("POST", "/api/v1/me/library/uploads", R"({"filename": "a.mkv", "size_bytes": 10})");
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string member_at = r.header.Get("Location");
  ASSERT_EQ(testing::Do(addr_, "PATCH", member_at,
                        {"Origin: http://" + addr_, bearer_, "Content-Type: application/offset+octet-stream",
                         "Upload-Offset: 0"},
                        "abc")
                ->status,
            204);
  bearer_ = owner_bearer;
  const std::string incoming = dir.Join("data") + "/private/.incoming";
  EXPECT_FALSE(std::filesystem::is_empty(incoming));
  EXPECT_EQ(Raw("DELETE", "/api/v1/accounts/" + member_id, "", {"X-Confirm-Delete: " + member_id}).status, 204);
  EXPECT_TRUE(std::filesystem::is_empty(incoming));
  EXPECT_TRUE(std::filesystem::exists(filed)) << "the owner's space stays";

  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->Log();
}

// Photos through the running server, with the engines confined as serve confines them: a
// tagged JPEG measured by ffprobe and thumbnailed by ffmpeg, a HEIC measured and thumbnailed
// by the server's own libheif child.
TEST_F(Serve, PrivatePhotosAreFiledListedAndThumbnailed) {
  for (const char* tool : {"/usr/bin/ffmpeg", "/usr/bin/exiftool", "/usr/bin/heif-enc"}) {
    if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
  }
  const std::string jpeg = dir.Join("tagged.jpg"), png = dir.Join("p.png"), heic = dir.Join("p.heic");
  const std::string make =
      "/usr/bin/ffmpeg -v error -y -f lavfi -i testsrc=size=800x600 -frames:v 1 '" + jpeg + "' && "
      "/usr/bin/exiftool -q -overwrite_original '-DateTimeOriginal=2021:07:14 18:32:05' -Make=Apple "
      "'-Model=iPhone 12' '" + jpeg + "' && /usr/bin/ffmpeg -v error -y -f lavfi -i testsrc=size=640x480 "
      "-frames:v 1 '" + png + "' && /usr/bin/heif-enc -q 30 '" + png + "' -o '" + heic + "' > /dev/null";
  ASSERT_EQ(std::system(make.c_str()), 0) << make;

  int port = testing::FreePort();
  std::map<std::string, std::string> env = EngineEnv(port);
  auto p = std::make_unique<ServerProcess>(dir.Join("log"), std::vector<std::string>{"serve"}, env);
  addr_ = "127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(p->WaitLog("http listening")) << p->Log();
  const std::string owner = SignInOwner(env)["account"].value("id", "");
  nlohmann::json policy = Call("GET", "/api/v1/accounts/" + owner + "/policy").second;
  policy["private_quota_bytes"] = int64_t{1} << 30;
  ASSERT_EQ(Call("PUT", "/api/v1/accounts/" + owner + "/policy", policy.dump()).first, 200);

  for (auto [file, name] : {std::pair{jpeg, "IMG_1.jpg"}, std::pair{heic, "IMG_2.heic"}}) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    testing::HttpResponse r =
        Raw("POST", "/api/v1/me/library/uploads", nlohmann::json{{"filename", name}, {"size_bytes", bytes.size()}}.dump());
    ASSERT_EQ(r.status, 201) << r.body;
    Result<testing::HttpResponse> a = testing::Do(
        addr_, "PATCH", r.header.Get("Location"),
        {"Origin: http://" + addr_, bearer_, "Content-Type: application/offset+octet-stream", "Upload-Offset: 0"},
        bytes);
    ASSERT_TRUE(a);
    ASSERT_EQ(a->status, 204) << name << ": " << a->body << p->Log();
  }
  nlohmann::json page = Call("GET", "/api/v1/me/library/photos").second;
  ASSERT_EQ(page["items"].size(), 2u) << page.dump();
  std::map<std::string, nlohmann::json> by_name;
  for (const nlohmann::json& ph : page["items"]) by_name[ph.value("name", "")] = ph;
  EXPECT_EQ(by_name["IMG_1.jpg"]["width"], 800);
  EXPECT_EQ(by_name["IMG_1.jpg"]["taken_at"], "2021-07-14T18:32:05");
  EXPECT_EQ(by_name["IMG_1.jpg"]["camera"], "Apple iPhone 12");
  EXPECT_EQ(by_name["IMG_2.heic"]["content_type"], "image/heic");
  EXPECT_EQ(by_name["IMG_2.heic"]["width"], 640);
  EXPECT_EQ(by_name["IMG_2.heic"]["height"], 480);
  for (const char* name : {"IMG_1.jpg", "IMG_2.heic"}) {
    testing::HttpResponse t = Raw("GET", by_name[name].value("thumbnail_url", ""));
    EXPECT_EQ(t.status, 200) << name << ": " << t.body << p->Log();
    EXPECT_TRUE(t.body.starts_with("\xFF\xD8")) << name;
    EXPECT_EQ(t.header.Get("Cache-Control"), "private, max-age=86400");
  }

  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->Log();
}

TEST_F(Serve, TheScreensaverShowsTheLibrarysBackdropsOnceSwitchedOn) {
  std::map<std::string, std::string> env;
  std::unique_ptr<ServerProcess> p = StartWithSetupCode(env);
  ASSERT_FALSE(HasFailure());
  SignInOwner(env);

  auto [off, problem] = Call("GET", "/api/v1/screensaver/scene?client=tv");
  EXPECT_EQ(off, 404);
  EXPECT_EQ(problem["code"], "module_disabled") << problem.dump();
  EXPECT_EQ(problem["title"], "the screensaver module is off");
  for (const char* query : {"", "?client=TV", "?client=tv&blocks=0"}) {
    auto [status, bad] = Call("GET", std::string("/api/v1/screensaver/scene") + query);
    EXPECT_EQ(status, 400) << query;
    EXPECT_EQ(bad["detail"], std::string(query).find("blocks") == std::string::npos ? "client: \"tv\", \"web\" or \"mobile\""
                                                                                  : "blocks: a version from 1")
        << query;
  }

  // Two films in their folders, each with a backdrop beside it.
  for (std::string rel : {"Amelie (2001)/Amelie (2001).mkv", "Heat (1995)/Heat (1995).mkv", "Amelie (2001)/fanart.jpg",
                          "Heat (1995)/Heat (1995)-fanart.jpg"}) {
    std::string path = dir.Join("films/" + rel);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    if (rel.ends_with(".jpg")) {
      std::ofstream(path, std::ios::binary) << testing::JPEG(64, 36, testing::Solid({20, 40, 200}));
    } else {
      std::ofstream(path) << std::string(1000, 'x');
    }
    struct timespec ts[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
  }
  AddLibrary("Films", "movies", dir.Join("films"));
  nlohmann::json items;
  for (Patience wait; wait.More();) {
    items = Call("GET", "/api/v1/items?sort=title_asc").second["items"];
    if (items.size() == 2 && !items[0]["artwork"].empty() && !items[1]["artwork"].empty()) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(items.size(), 2u) << items.dump();

  auto [on, module] = Call("PATCH", "/api/v1/admin/modules/screensaver", R"({"enabled": true})");
  ASSERT_EQ(on, 200) << module.dump();
  EXPECT_EQ(module["name"], "Économiseur d’écran");
  testing::HttpResponse answer = Raw("GET", "/api/v1/screensaver/scene?client=tv&blocks=2");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.header.Get("Cache-Control"), "no-store");
  EXPECT_TRUE(answer.body.starts_with(R"({"version":1,"refresh_s":300,"settings":{"idle_min":5,"seconds":true,)"
                                      R"("slide_s":40,"night":{"from":"23:00","to":"07:00"}},"backdrops":[)"))
      << answer.body;
  nlohmann::json scene = nlohmann::json::parse(answer.body);
  ASSERT_EQ(scene["backdrops"].size(), 2u) << scene.dump();
  std::set<std::string> titles;
  for (const nlohmann::json& b : scene["backdrops"]) {
    EXPECT_EQ(b["source"], "library");
    EXPECT_TRUE(b["url"].get<std::string>().starts_with("/api/v1/artwork/art_")) << b.dump();
    titles.insert(b["title"].get<std::string>());
    EXPECT_EQ(Raw("GET", b["url"].get<std::string>()).status, 200) << b.dump();
  }
  EXPECT_EQ(titles, (std::set<std::string>{"Amelie", "Heat"}));
  // Nothing watched yet: the tonight card holds the newest arrivals only.
  ASSERT_EQ(scene["cards"].size(), 1u) << scene.dump();
  EXPECT_EQ(scene["cards"][0]["kind"], "tonight");
  EXPECT_FALSE(scene["cards"][0].contains("next"));
  EXPECT_EQ(scene["cards"][0]["new"].size(), 2u);

  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->Log();
}

}  // namespace
}  // namespace quillmere::app

namespace quillmere::app {
namespace {

// The processes whose parent is pid and whose command name is comm.
std::vector<pid_t> ChildrenNamed(pid_t pid, const std::string& comm) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid && stat.substr(open + 1, close - open - 1) == comm && state != 'Z') out.push_back(std::stoi(name));
  }
  return out;
}

// A status line of /proc/<pid>/status ("Seccomp:\t2" gives "2").
std::string StatusField(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) {
      std::string v = line.substr(field.size() + 1);
      return v.substr(v.find_first_not_of(" \t"));
    }
  }
  return "";
}

TEST_F(Serve, RunsTheModuleProgramsOfTheDevelopmentFolder) {
  // The folder: the fixture program, a manifest of another protocol, a folder named after
  // another id, and one that takes a built-in module's id.
  const std::string dev = dir.Join("dev");
  auto module = [&](const std::string& folder, nlohmann::json manifest) {
    std::filesystem::create_directories(dev + "/" + folder + "/bin");
    std::ofstream(dev + "/" + folder + "/manifest.json") << manifest.dump();
  };
  nlohmann::json manifest = {
      {"protocol", 1}, {"id", "x.fixture"}, {"name", "Module d'essai"}, {"category", "metadata"},
      {"support", "validated"}, {"program", "fixture"},
      {"capabilities", {{"network_configured", {{"setting", "url"}, {"why", "votre serveur"}}}}},
      {"settings", {{{"key", "url"}, {"label", "Adresse"}, {"type", "text"}, {"required", true}}}}};
  module("x.fixture", manifest);
  std::filesystem::copy_file(QM_FIXTURE, dev + "/x.fixture/bin/fixture");
  std::ofstream(dev + "/x.fixture/bin/fixture.json")
      << R"({"log": "fixture ready", "check_fetch": "url", "readonly": "locked"})";
  nlohmann::json broken = manifest;
  broken["protocol"] = 2;
  module("broken", broken);
  nlohmann::json other = manifest;
  other["id"] = "x.other";
  module("x.misnamed", other);
  nlohmann::json welcome = manifest;
  welcome["id"] = "welcome";
  module("welcome", welcome);

  std::map<std::string, std::string> env;
  int port = testing::FreePort();
  env = Env(port);
  env["QUILLMERE_SETUP_TOKEN"] = "k7qz3mpa-setup-code-for-tests";
  env["QUILLMERE_MODULES_DEV_DIR"] = dev;
  ServerProcess p(dir.Join("log"), {"serve"}, env);
  addr_ = "127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(p.WaitLog("http listening")) << p.Log();
  std::vector<std::string> left_out;
  bool loading = false;
  {
    std::istringstream in(p.Log());
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_object()) continue;
      if (j.value("msg", "") == "modules: loading unsigned modules for development") loading = j.value("folder", "") == dev;
      if (j.value("msg", "") == "modules: left out") left_out.push_back(j.value("error", ""));
    }
  }
  EXPECT_TRUE(loading) << p.Log();
  EXPECT_EQ(left_out, (std::vector<std::string>{"module broken: manifest: protocol 2, this server speaks 1",
                                                "module x.misnamed: the folder must be named after the id \"x.other\"",
                                                "module welcome: the id is already taken"}));
  SignInOwner(env);
  const std::string target = "/api/v1/admin/modules/x.fixture";
  auto [status, view] = Call("GET", target);
  ASSERT_EQ(status, 200) << view.dump();
  EXPECT_EQ(view["state"], "disabled");
  EXPECT_EQ(view["support"], "experimental");
  EXPECT_EQ(view["notices"][0]["code"], "development") << view.dump();
  auto state = [&](const std::string& want) { return StateOf(target, want); };

  // Switched on: it runs confined as a child of the server, and waits for its address.
  ASSERT_EQ(Call("PATCH", target, R"({"enabled": true})").first, 200);
  EXPECT_EQ(state("needs_setup")["state"], "needs_setup");
  ASSERT_TRUE(p.WaitLog("module: fixture ready")) << p.Log();
  EXPECT_NE(p.Log().find("\"module\":\"x.fixture\""), std::string::npos);
  const std::string data = dir.Join("data/modules/x.fixture/data");
  struct stat st {};
  ASSERT_EQ(stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::vector<pid_t> programs = ChildrenNamed(p.pid(), "fixture");
  ASSERT_EQ(programs.size(), 1u);
  EXPECT_EQ(StatusField(programs[0], "Seccomp"), "2");
  EXPECT_EQ(StatusField(programs[0], "NoNewPrivs"), "1");

  // Its check fetches the address it is given: a loopback server is refused until the
  // administrator says it is on the local network.
  testing::TestServer nas([](const testing::SeenRequest&) { return testing::Reply{.status = 200, .body = "ok"}; });
  ASSERT_EQ(Call("PATCH", target, nlohmann::json{{"settings", {{"url", nas.URL("/")}}}}.dump()).first, 200);
  nlohmann::json failing = state("error");
  EXPECT_EQ(failing["state_detail"], "host_refused") << failing.dump();
  ASSERT_EQ(Call("PATCH", target, R"({"settings": {"local_network": true}})").first, 200);
  EXPECT_EQ(state("enabled")["state"], "enabled");
  EXPECT_GE(nas.Requests().size(), 1u);

  // Switched off, its process group is gone; purged, its data folder too.
  ASSERT_EQ(Call("PATCH", target, R"({"enabled": false})").first, 200);
  bool gone = false;
  for (Patience wait; wait.More() && !gone;) {
    gone = kill(-programs[0], 0) != 0 && errno == ESRCH;
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone);
  ASSERT_TRUE(std::filesystem::exists(data + "/locked/inner/file"));
  testing::HttpResponse purged = Raw("POST", target + "/purge", "", {"X-Confirm-Purge: x.fixture"});
  EXPECT_LT(purged.status, 300) << purged.body;
  EXPECT_FALSE(std::filesystem::exists(data));

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Log();

  // A development folder that cannot be read leaves the modules out; the server runs on.
  env["QUILLMERE_MODULES_DEV_DIR"] = dir.Join("missing");
  ServerProcess again(dir.Join("log2"), {"serve"}, env);
  ASSERT_TRUE(again.WaitLog("http listening")) << again.Log();
  EXPECT_NE(again.Log().find("modules folder: "), std::string::npos) << again.Log();
}

// A development module contributes a page to the web app: listed, read (conditional by its
// tag), acted upon within the limit per minute, switched off by an administrator (audited),
// and its images served only as the images they are.
TEST_F(Serve, ModulePagesOverHTTP) {
  const std::string dev = dir.Join("dev");
  const std::string folder = dev + "/x.fixture";
  std::filesystem::create_directories(folder + "/bin");
  std::filesystem::create_directories(folder + "/assets");
  nlohmann::json surface = {{"name", "etat"},     {"placement", "nav"}, {"clients", {{"web", true}}},
                            {"audience", "admins"}, {"refresh_s", 0},     {"label", {{"fr", "État"}, {"en", "State"}}},
                            {"icon", "film"},     {"since", 0}};
  nlohmann::json manifest = {{"protocol", 1},         {"id", "x.fixture"},      {"name", "Module d'essai"},
                             {"category", "metadata"}, {"support", "validated"}, {"program", "fixture"},
                             {"surfaces", {surface}}};
  std::ofstream(folder + "/manifest.json") << manifest.dump();
  std::filesystem::copy_file(QM_FIXTURE, folder + "/bin/fixture");
  std::ofstream(folder + "/bin/fixture.json")
      << nlohmann::json{{"pages", {{"etat", {{"title", "État"}, {"blocks", {{{"type", "text"}, {"text", "Tout va bien"}}}}}}}},
                        {"actions", {{"ping", {{"type", "toast"}, {"text", "pong"}}}}}}
             .dump();
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "picture";
  std::ofstream(folder + "/assets/logo.png") << png;
  std::ofstream(folder + "/assets/anim.png") << "GIF89a....";
  std::ofstream(dir.Join("secret.png")) << png;
  std::filesystem::create_symlink(dir.Join("secret.png"), folder + "/assets/out.png");

  int port = testing::FreePort();
  std::map<std::string, std::string> env = Env(port);
  env["QUILLMERE_SETUP_TOKEN"] = "k7qz3mpa-setup-code-for-tests";
  env["QUILLMERE_MODULES_DEV_DIR"] = dev;
  ServerProcess p(dir.Join("log"), {"serve"}, env);
  addr_ = "127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(p.WaitLog("http listening")) << p.Log();
  SignInOwner(env);
  const std::string owner_bearer = bearer_;
  EXPECT_TRUE(Call("GET", "/api/v1/surfaces?client=web").second["surfaces"].empty()) << "a disabled module shows none";
  ASSERT_EQ(Call("PATCH", "/api/v1/admin/modules/x.fixture", R"({"enabled": true})").first, 200);
  nlohmann::json listed;
  for (Patience wait; wait.More();) {
    listed = Call("GET", "/api/v1/surfaces?client=web").second;
    if (!listed["surfaces"].empty()) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(listed["surfaces"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["surfaces"][0]["name"], "etat");
  EXPECT_EQ(listed["surfaces"][0]["module_name"], "Module d'essai");
  EXPECT_TRUE(Call("GET", "/api/v1/surfaces?client=tv").second["surfaces"].empty());
  EXPECT_EQ(Call("GET", "/api/v1/surfaces?client=TV").first, 400);

  // The page, then the same page again by its tag.
  const std::string page = "/api/v1/surfaces/x.fixture/etat?client=web";
  testing::HttpResponse read;
  for (Patience wait; wait.More();) {
    read = Raw("GET", page);
    if (read.status == 200 && read.body.find("Tout va bien") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(read.status, 200) << read.body << p.Log();
  EXPECT_EQ(nlohmann::json::parse(read.body)["blocks"][0]["text"], "Tout va bien") << read.body;
  EXPECT_EQ(read.header.Get("Cache-Control"), "private, no-cache");
  const std::string etag = read.header.Get("ETag");
  EXPECT_EQ(Raw("GET", page, "", {"If-None-Match: " + etag}).status, 304);
  EXPECT_EQ(Raw("GET", page, "", {"If-None-Match: W/" + etag}).status, 200);
  EXPECT_EQ(Raw("GET", page, "", {"If-None-Match: " + etag.substr(1, etag.size() - 2)}).status, 200);
  // The module knew the person by a pseudonym only.
  std::ifstream calls(dir.Join("data/modules/x.fixture/data/calls.jsonl"));
  std::string first;
  ASSERT_TRUE(std::getline(calls, first));
  EXPECT_EQ(nlohmann::json::parse(first)["params"]["subject"].get<std::string>().size(), 32u) << first;

  // Actions: thirty a minute.
  const std::string action = "/api/v1/surfaces/x.fixture/etat/actions/ping?client=web";
  auto [status, toast] = Call("POST", action, "{}");
  ASSERT_EQ(status, 200) << toast.dump();
  EXPECT_EQ(toast["text"], "pong");
  for (int i = 1; i < 30; i++) ASSERT_EQ(Call("POST", action, "{}").first, 200) << i;
  auto [limited, why] = Call("POST", action, "{}");
  EXPECT_EQ(limited, 429);
  EXPECT_EQ(why["title"], "too many actions: wait a minute");
  int fd = testing::Dial(addr_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(testing::SendRaw(fd, "POST " + action + " HTTP/1.1\r\nHost: x\r\n" + owner_bearer +
                                       "\r\nContent-Type: application/json\r\nContent-Length: 3145729\r\n\r\n"));
  Result<testing::HttpResponse> too_large = testing::ReadResponse(fd);
  close(fd);
  ASSERT_TRUE(too_large);
  EXPECT_EQ(too_large->status, 413);

  // Images: a PNG with its four headers; a GIF named .png and a link out of the folder are
  // not found.
  testing::HttpResponse logo = Raw("GET", "/api/v1/surface-assets/x.fixture/logo.png");
  ASSERT_EQ(logo.status, 200) << logo.body;
  EXPECT_EQ(logo.body, png);
  EXPECT_EQ(logo.header.Get("Content-Type"), "image/png");
  EXPECT_EQ(logo.header.Get("Cache-Control"), "private, max-age=3600");
  EXPECT_EQ(logo.header.Get("Content-Security-Policy"), "default-src 'none'");
  EXPECT_EQ(logo.header.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(Raw("GET", "/api/v1/surface-assets/x.fixture/anim.png").status, 404);
  EXPECT_EQ(Raw("GET", "/api/v1/surface-assets/x.fixture/out.png").status, 404);

  // A member sees none of the module's surfaces, nor its images.
  ASSERT_NO_FATAL_FAILURE(SignInMember());
  EXPECT_TRUE(Call("GET", "/api/v1/surfaces?client=web").second["surfaces"].empty());
  EXPECT_EQ(Raw("GET", "/api/v1/surface-assets/x.fixture/logo.png").status, 404);
  EXPECT_EQ(Raw("GET", page).status, 404);

  // Switched off for the web app by the owner: hidden, and audited.
  bearer_ = owner_bearer;
  auto [chosen, view] = Call("PATCH", "/api/v1/admin/surfaces/x.fixture/etat", R"({"client":"web","enabled":false})");
  ASSERT_EQ(chosen, 200) << view.dump();
  EXPECT_EQ(view["clients"]["web"]["enabled"], false);
  EXPECT_EQ(Raw("GET", page).status, 404);
  EXPECT_TRUE(Call("GET", "/api/v1/surfaces?client=web").second["surfaces"].empty());
  Context ctx;
  auto db = sqlitedb::DB::Open(ctx, dir.Join("data/quillmere.db")).value();
  int64_t audited = sqlitedb::QueryOne<int64_t>(ctx, db->Reader(),
                                                "SELECT count(*) FROM audit_events WHERE action = 'surface.chosen'", {},
                                                [](sqlitedb::Rows& r, int64_t& n) { return r.Scan(n); })
                        .value();
  EXPECT_EQ(audited, 1);

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Log();
}

}  // namespace
}  // namespace quillmere::app

namespace quillmere::app {
namespace {

// The "modules: left out" errors of a server's log, in order.
std::vector<std::string> LeftOut(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("msg", "") == "modules: left out") out.push_back(j.value("error", ""));
  }
  return out;
}

std::string Sha256Of(const std::string& file) {
  FILE* f = popen(("sha256sum '" + file + "'").c_str(), "r");
  if (f == nullptr) return "";
  char buf[65] = {};
  size_t n = fread(buf, 1, 64, f);
  pclose(f);
  return std::string(buf, n);
}

// Described modules in the development folder: a broken graph and a dishonest manifest are
// left out with the checker's words; a good one waits for an engine, and runs through the
// folder's own engine once there is one.
TEST_F(Serve, RunsTheDescribedModulesOfTheDevelopmentFolder) {
  const std::string dev = dir.Join("dev");
  auto module = [&](const std::string& id, nlohmann::json manifest, const std::string& graph) {
    std::filesystem::create_directories(dev + "/" + id);
    manifest["protocol"] = 1;
    manifest["id"] = id;
    manifest["name"] = "Module " + id;
    manifest["category"] = "metadata";
    manifest["support"] = "experimental";
    std::ofstream(dev + "/" + id + "/manifest.json") << manifest.dump();
    // Written compact with sorted keys: the graph travels to the engine as that JSON value.
    if (!graph.empty()) std::ofstream(dev + "/" + id + "/graph.json") << nlohmann::json::parse(graph).dump();
  };
  const nlohmann::json engine1 = {{"engine", {{"id", "engine.blueprint"}, {"format", 1}}}};
  const std::string checks = R"({"format": 1, "nodes": [{"id": "e", "card": "event.check"},
      {"id": "r", "card": "return.check", "config": {"state": "ok"}}], "links": [{"from": "e.then", "to": "r.exec"}]})";
  module("x.broken", engine1, R"({"format": 1, "nodes": [{"id": "say", "card": "log.write", "config": {"level": "info"}}]})");
  nlohmann::json liar = engine1;
  liar["capabilities"] = {{"network_hosts", {{{"host", "api.example.org"}, {"why", "the catalogue"}}}}};
  module("x.liar", liar, checks);
  module("x.demo", engine1, checks);
  nlohmann::json engine2 = engine1;
  engine2["engine"]["format"] = 2;
  module("x.two", engine2, checks);

  std::map<std::string, std::string> env;
  int port = testing::FreePort();
  env = Env(port);
  env["QUILLMERE_SETUP_TOKEN"] = "k7qz3mpa-setup-code-for-tests";
  env["QUILLMERE_MODULES_DEV_DIR"] = dev;
  addr_ = "127.0.0.1:" + std::to_string(port);
  const std::string no_engine =
      "le moteur des modules décrits (engine.blueprint) n'est pas installé : installez-le depuis le dépôt officiel";
  const std::string target = "/api/v1/admin/modules/x.demo";
  {
    ServerProcess p(dir.Join("log"), {"serve"}, env);
    ASSERT_TRUE(p.WaitLog("http listening")) << p.Log();
    EXPECT_EQ(LeftOut(p.Log()),
              (std::vector<std::string>{
                  "module x.broken: graph: card say: input \"message\" needs a link or a value",
                  "module x.liar: the manifest does not say what the graph does: network_hosts declares "
                  "api.example.org, which the graph never calls"}));
    SignInOwner(env);
    auto [status, view] = Call("GET", target);
    ASSERT_EQ(status, 200) << view.dump();
    EXPECT_EQ(view["state"], "unavailable") << view.dump();
    EXPECT_EQ(view["state_detail"], no_engine);
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0) << p.Log();
  }

  // The fixture program, taught to greet as the engine, reads formats 1 and 2.
  auto engine = [&](std::vector<int> formats) {
    std::filesystem::create_directories(dev + "/engine.blueprint/bin");
    std::ofstream(dev + "/engine.blueprint/manifest.json")
        << nlohmann::json{{"protocol", 1},         {"id", "engine.blueprint"}, {"version", "1.0"},
                          {"name", "Moteur"},      {"category", "metadata"},   {"support", "experimental"},
                          {"kind", "engine"},      {"program", "fixture"},      {"formats", formats}}
               .dump();
    std::filesystem::copy_file(QM_FIXTURE, dev + "/engine.blueprint/bin/fixture",
                               std::filesystem::copy_options::overwrite_existing);
    std::ofstream(dev + "/engine.blueprint/bin/fixture.json") << R"({"engine": "engine.blueprint"})";
  };
  engine({1, 2});
  {
    ServerProcess p(dir.Join("log2"), {"serve"}, env);
    ASSERT_TRUE(p.WaitLog("http listening")) << p.Log();
    EXPECT_EQ(LeftOut(p.Log()).size(), 2u) << p.Log();
    EXPECT_EQ(Call("GET", target).second["state"], "disabled");
    EXPECT_EQ(Call("GET", "/api/v1/admin/modules/x.two").second["state"], "disabled");
    ASSERT_EQ(Call("PATCH", target, R"({"enabled": true})").first, 200);
    EXPECT_EQ(StateOf(target, "enabled")["state"], "enabled") << p.Log();
    const std::string hash = dir.Join("data/modules/x.demo/data/graph.sha256");
    for (Patience wait; wait.More() && !std::filesystem::exists(hash);) std::this_thread::sleep_for(50ms);
    std::ifstream in(hash);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, Sha256Of(dev + "/x.demo/graph.json"));
    EXPECT_EQ(ChildrenNamed(p.pid(), "fixture").size(), 1u);
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0) << p.Log();
  }

  // An engine of format 1 alone cannot run a graph that asks format 2.
  engine({1});
  {
    ServerProcess p(dir.Join("log3"), {"serve"}, env);
    ASSERT_TRUE(p.WaitLog("http listening")) << p.Log();
    EXPECT_EQ(Call("PATCH", "/api/v1/admin/modules/x.two", R"({"enabled": true})").first, 409);
    nlohmann::json two = Call("GET", "/api/v1/admin/modules/x.two").second;
    EXPECT_EQ(two["state"], "unavailable") << two.dump();
    EXPECT_EQ(two["state_detail"], no_engine);
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0) << p.Log();
  }
}


// A described module run by the server as a user meets it, under the test engine in the
// development folder: a child of the server through module-exec, its network, log lines and
// sealed secrets only through the broker, its page and actions through the surface routes.
class DescribedModuleEndToEnd : public Serve {
 protected:
  // The text of the counter page for whoever calls.
  std::string Counter(const std::string& page) {
    testing::HttpResponse r = Raw("GET", page);
    if (r.status != 200) return "status " + std::to_string(r.status) + ": " + r.body;
    nlohmann::json j = nlohmann::json::parse(r.body, nullptr, false);
    if (!j.is_object() || !j["blocks"].is_array() || j["blocks"].empty()) return r.body;
    return j["blocks"][0].value("text", r.body);
  }
};

TEST_F(DescribedModuleEndToEnd, ADevelopmentModuleRunsUnderTheTestEngine) {
  TEST_ENGINE_OR_SKIP();
  const std::string dev = dir.Join("dev");
  testing::WriteTestEngine(dev + "/engine.blueprint");
  testing::WriteDemoModule(dev + "/x.demo");
  const std::string secret = "s3cret-kept-4711";
  testing::TestServer nas([](const testing::SeenRequest&) { return testing::Reply{.status = 200, .body = "ok"}; });

  std::map<std::string, std::string> env;
  std::unique_ptr<ServerProcess> server = StartWithSetupCode(env, {{"QUILLMERE_MODULES_DEV_DIR", dev}});
  ServerProcess& p = *server;
  ASSERT_TRUE(p.Running()) << p.Log();
  EXPECT_TRUE(LeftOut(p.Log()).empty()) << p.Log();
  SignInOwner(env);
  const std::string owner_bearer = bearer_;
  const std::string target = "/api/v1/admin/modules/x.demo";
  ASSERT_EQ(Call("PATCH", target,
                 nlohmann::json{{"settings", {{"url", nas.URL("/")}, {"password", secret}, {"name", "Compteur"}}}}.dump())
                .first,
            200);

  // Switched on: the engine runs confined as a child of the server; the check fetches the
  // loopback address, which the broker refuses until the address is said to be local.
  ASSERT_EQ(Call("PATCH", target, R"({"enabled": true})").first, 200);
  nlohmann::json failing = StateOf(target, "error");
  EXPECT_NE(failing.dump().find("host_refused"), std::string::npos) << failing.dump() << p.Log();
  std::vector<pid_t> engines = ChildrenNamed(p.pid(), "blueprint_test_");
  ASSERT_EQ(engines.size(), 1u) << p.Log();
  EXPECT_EQ(StatusField(engines[0], "Seccomp"), "2");
  EXPECT_TRUE(nas.Requests().empty());
  ASSERT_EQ(Call("PATCH", target, R"({"settings": {"local_network": true}})").first, 200);
  EXPECT_EQ(StateOf(target, "enabled")["state"], "enabled") << p.Log();
  std::vector<testing::SeenRequest> seen = nas.Requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().target, "/check");
  EXPECT_EQ(seen.back().header.Get("User-Agent"), "Quillmere-module/x.demo");
  EXPECT_EQ(seen.back().header.Get("Authorization"), secret);

  // The graph's log line, in the server's log under the module's id.
  ASSERT_TRUE(p.WaitLog("module: checked 200 ok")) << p.Log();
  bool logged = false;
  {
    std::istringstream in(p.Log());
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("msg", "") == "module: checked 200 ok") logged = j.value("module", "") == "x.demo";
    }
  }
  EXPECT_TRUE(logged) << p.Log();

  // The kept secret is sealed by the server: no byte of it in clear in the data folder.
  const std::string data = dir.Join("data/modules/x.demo/data");
  auto clear_in_data = [&] {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::recursive_directory_iterator(data)) {
      if (e.is_regular_file() && testing::ReadWholeFile(e.path().string()).find(secret) != std::string::npos)
        found.push_back(e.path().string());
    }
    return found;
  };
  ASSERT_TRUE(std::filesystem::exists(data + "/blueprint/module.json"));
  EXPECT_TRUE(clear_in_data().empty());

  // The page, switched on for the web app: the action counts per person.
  auto [chosen, view] = Call("PATCH", "/api/v1/admin/surfaces/x.demo/compteur", R"({"client":"web","enabled":true})");
  ASSERT_EQ(chosen, 200) << view.dump();
  const std::string page = "/api/v1/surfaces/x.demo/compteur?client=web";
  const std::string add = "/api/v1/surfaces/x.demo/compteur/actions/add?client=web";
  EXPECT_EQ(Counter(page), "Compteur:0");
  for (int i = 0; i < 2; i++) {
    auto [status, toast] = Call("POST", add, "{}");
    ASSERT_EQ(status, 200) << toast.dump();
    EXPECT_EQ(toast["text"], "ok");
  }
  EXPECT_EQ(Counter(page), "Compteur:2");
  ASSERT_NO_FATAL_FAILURE(SignInMember());
  EXPECT_EQ(Counter(page), "Compteur:0");

  // Switched off, its secret setting emptied, and on again: a new engine reads the kept
  // values back, the kept secret opened by the server for it.
  bearer_ = owner_bearer;
  ASSERT_EQ(Call("PATCH", target, R"({"enabled": false})").first, 200);
  bool gone = false;
  for (Patience wait; wait.More() && !gone;) {
    gone = kill(-engines[0], 0) != 0 && errno == ESRCH;
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(gone);
  ASSERT_EQ(Call("PATCH", target, R"({"settings": {"password": null}})").first, 200);
  const size_t before = nas.Requests().size();
  ASSERT_EQ(Call("PATCH", target, R"({"enabled": true})").first, 200);
  EXPECT_EQ(StateOf(target, "enabled")["state"], "enabled") << p.Log();
  seen = nas.Requests();
  ASSERT_GT(seen.size(), before);
  EXPECT_EQ(seen.back().header.Get("Authorization"), secret);
  EXPECT_EQ(Counter(page), "Compteur:2");
  EXPECT_TRUE(clear_in_data().empty());

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Log();
}


// Through the official store of the test process: the engine installs as official from a
// bundle signed with the test's key; x.demo installed from its file runs under it, and again
// after a new start; in a store without the engine it cannot run.
TEST_F(DescribedModuleEndToEnd, AnInstalledModuleRunsUnderTheOfficialEngine) {
  TEST_ENGINE_OR_SKIP();
  const std::string no_engine =
      "le moteur des modules décrits (engine.blueprint) n'est pas installé : installez-le depuis le dépôt officiel";
  testing::WriteTestEngine(dir.Join("engine"));
  testing::WriteDemoModule(dir.Join("demo"));
  testing::TestServer nas([](const testing::SeenRequest&) { return testing::Reply{.status = 200, .body = "ok"}; });
  const std::map<std::string, std::string> settings = {{"url", nlohmann::json(nas.URL("/")).dump()},
                                                       {"local_network", "true"},
                                                       {"password", "\"s3cret-kept-4711\""}};

  {
    SCOPED_TRACE("a store without the engine");
    testing::TempDir other;
    testing::OfficialStore bare(other);
    ASSERT_TRUE(bare.InstallFile(dir.Join("demo")));
    Result<modules::View> refused = bare.Update("x.demo", true, settings);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), no_engine);
    Result<modules::View> v = bare.View("x.demo");
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(v->state, "unavailable");
    EXPECT_EQ(v->state_detail, no_engine);
  }

  testing::OfficialStore st(dir);
  Status engine = st.InstallEngine(dir.Join("engine"));
  ASSERT_TRUE(engine) << engine.error().Message();
  Status demo = st.InstallFile(dir.Join("demo"));
  ASSERT_TRUE(demo) << demo.error().Message();
  modules::store::State state = st.store->Snapshot();
  EXPECT_EQ(state.installed["engine.blueprint"].source, "official");
  EXPECT_EQ(state.installed["x.demo"].source, "file");

  Result<modules::View> v = st.Update("x.demo", true, settings);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->state, "enabled") << v->state_detail.value_or("");
  ASSERT_FALSE(nas.Requests().empty());
  EXPECT_EQ(nas.Requests().back().target, "/check");
  EXPECT_EQ(nas.Requests().back().header.Get("Authorization"), "s3cret-kept-4711");

  // At the next start the store builds it again with the engine its lookup finds.
  const size_t before = nas.Requests().size();
  st.Open();
  v = st.View("x.demo");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->state, "enabled") << v->state_detail.value_or("");
  EXPECT_GT(nas.Requests().size(), before) << "checked at the start";
}

// A live TV hub that records what it opens and serves nothing.
class Opens final : public livetv::Hub {
 public:
  void SetMax(int) override {}
  Status OpenSpec(const Context&, const std::string& key, const std::string&, int,
                  const livetv::StreamSpec& spec) override {
    std::lock_guard lock(mu);
    opened.push_back(key + " " + spec.input_url + (spec.allow_local ? " local" : ""));
    return Ok();
  }
  Result<storage::File> File(const std::string&, const std::string&) override { return Fail(livetv::kErrNotFound); }
  void StopWhere(const std::function<bool(std::string_view)>&) override {}
  void StopKey(const std::string&) override {}
  void StopAll() override {}
  int Active() override { return 0; }
  std::mutex mu;
  std::vector<std::string> opened;
};

// A described TV module as a user installs it (from its file, the digest and the risk
// accepted) and switches it on, under the official engine: its graph answers the three
// calls of a TV source with literal records; the store binds it to live TV, which imports
// its channels, watches one under its local-network setting, lists its recording and relays
// that recording's bytes from nginx with a range; switched off it is hidden, purged it is
// gone.
TEST_F(DescribedModuleEndToEnd, AnInstalledTVModuleIsALiveTVSource) {
  TEST_ENGINE_OR_SKIP();
  testing::WriteTestEngine(dir.Join("engine"));
  // nginx's worker reads the files as nobody: a folder everyone may read.
  char www[] = "/tmp/qm-recordings-XXXXXX";
  ASSERT_NE(mkdtemp(www), nullptr);
  struct Gone {
    std::string path;
    ~Gone() { std::filesystem::remove_all(path); }
  } gone{www};
  chmod(www, 0755);
  std::ofstream(std::string(www) + "/rec.ts", std::ios::binary) << std::string(1000, 'r');
  chmod((std::string(www) + "/rec.ts").c_str(), 0644);
  testing::Nginx nginx(dir.path(), "server { listen 127.0.0.1:%PORT%; root " + std::string(www) + "; }");
  ASSERT_TRUE(nginx.up());

  // The module: its check calls its configured address; the channels, the recordings and
  // one recording's address are literal records.
  const std::string folder = dir.Join("x.tv");
  std::filesystem::create_directories(folder);
  nlohmann::json manifest = {
      {"protocol", 1},
      {"id", "x.tv"},
      {"version", "1.0.0"},
      {"name", "TV décrite"},
      {"category", "live_tv"},
      {"support", "experimental"},
      {"engine", {{"id", testing::kTestEngineID}, {"format", 1}}},
      {"roles", {"recordings", "tv"}},
      {"capabilities", {{"network_configured", {{"setting", "url"}, {"why", "vos enregistrements"}}}}},
      {"settings", {{{"key", "url"}, {"label", "Adresse"}, {"type", "text"}, {"required", true}}}}};
  std::ofstream(folder + "/manifest.json") << manifest.dump(2);
  auto records = [](blueprint::build::B& b, const std::string& id, const std::string& json_array) {
    b.N(id + "o", "json.parse", {}, {{"text", R"({"l":)" + json_array + "}"}});
    b.N(id + "c", "convert.to", {{"to", "record"}}, {{"value", "←" + id + "o.json"}});
    b.N(id + "l", "record.get", {{"field", "l"}, {"type", "list<record>"}}, {{"record", "←" + id + "c.value"}});
  };
  blueprint::build::B b;
  b.N("ck", "event.check");
  b.N("f", "http.request", {{"method", "GET"}, {"setting", "url"}, {"path", "/"}});
  b.N("ok", "return.check", {{"state", "ok"}});
  b.Then({"ck", "f", "ok"});
  b.N("ch", "event.tv_channels");
  records(b, "c",
          R"([{"name":"Mire","number":1,"url":"http://127.0.0.1:9/plain.ts","variants":[)"
          R"({"quality":"HD","url":"http://127.0.0.1:9/hd.ts"},{"quality":"uhd","url":"http://127.0.0.1:9/uhd.ts"}]},)"
          R"({"name":"Ailleurs","url":"ftp://files.example/x.ts"}])");
  b.N("chans", "return.tv_channels", {}, {{"channels", "←cl.value"}});
  b.Then({"ch", "chans"});
  b.N("rs", "event.tv_recordings");
  records(b, "r", R"([{"id":"own-1","title":"Le film","channel":"Mire","size":1000,"state":"finished"}])");
  b.N("recs", "return.tv_recordings", {}, {{"recordings", "←rl.value"}});
  b.Then({"rs", "recs"});
  b.N("one", "event.tv_recording");
  b.N("u", "settings.get", {{"key", "url"}});
  b.N("fmt", "text.format", {{"template", "{url}/rec.ts"}}, {{"url", "←u.value"}});
  b.N("ret", "return.tv_recording", {}, {{"url", "←fmt.text"}});
  b.Then({"one", "ret"});
  std::ofstream(folder + "/graph.json") << b.JSON();

  // Live TV over a database of its own, with a hub that records what it opens.
  Context ctx;
  std::unique_ptr<sqlitedb::DB> tvdb = testing::OpenMigrated(ctx, dir.Join("tv.db"));
  auto hub = std::make_shared<Opens>();
  auto tv = std::make_shared<livetv::Service>(livetv::Config{
      .store = livetv::sqlstore::New(*tvdb, secretbox::Box::New(std::vector<uint8_t>(32, 7)).value()), .hub = hub});
  identity::Principal viewer;
  viewer.role = identity::kRoleAdult;
  viewer.policy.live_tv_allowed = true;
  viewer.network = std::string(identity::kNetworkLocal);

  testing::OfficialStore st(dir);
  st.tv = tv;
  st.Open();
  Status engine = st.InstallEngine(dir.Join("engine"));
  ASSERT_TRUE(engine) << engine.error().Message();
  Status installed = st.InstallFile(folder);
  ASSERT_TRUE(installed) << installed.error().Message();
  Result<modules::View> v = st.Update("x.tv", true, {{"url", nlohmann::json("http://" + nginx.addr()).dump()},
                                                     {"local_network", "true"}});
  ASSERT_TRUE(v) << v.error().Message();
  ASSERT_EQ(v->state, "enabled") << v->state_detail.value_or("");

  std::vector<livetv::ChannelView> channels;
  for (Patience wait; wait.More() && channels.empty();) {
    Result<std::vector<livetv::ChannelView>> got = tv->Channels(ctx, viewer);
    if (got) channels = *got;
    if (channels.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(channels.size(), 1u);  // the ftp one skipped
  EXPECT_EQ(channels[0].name, "Mire");
  EXPECT_EQ(channels[0].quality, "uhd");
  EXPECT_EQ(channels[0].source, "m3u");
  EXPECT_EQ(channels[0].source_name, "TV décrite");
  Result<livetv::WatchInfo> w = tv->Watch(ctx, channels[0].id, viewer);
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ(hub->opened, std::vector<std::string>{channels[0].id + "-uhd http://127.0.0.1:9/uhd.ts local"});

  std::vector<livetv::RecordingView> recs = tv->Recordings(ctx, viewer).value();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].title, "Le film");
  Result<livetv::RecordingFile> f = tv->OpenRecording(ctx, viewer, recs[0].id, "bytes=0-99");
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->status, 206);
  EXPECT_EQ(f->header.Get("Content-Range"), "bytes 0-99/1000");
  EXPECT_EQ(f->header.Get("Content-Type"), "video/mp2t");
  f->body->Close();

  // Switched off: hidden; erased: its source goes.
  ASSERT_TRUE(st.Update("x.tv", false));
  EXPECT_TRUE(Is(tv->Channels(ctx, viewer).error(), livetv::kErrModuleDisabled));
  Status purged = st.service->Purge(ctx, "x.tv", "x.tv", std::nullopt);
  ASSERT_TRUE(purged) << purged.error().Message();
  EXPECT_TRUE(tv->config().store->Sources(ctx).value().empty());
}

// The MusicBrainz starter as a user installs it: packaged from the starter's files, it runs
// under the official engine (its check, which asks nothing, answers at once) and is the
// server's music source.
TEST_F(DescribedModuleEndToEnd, TheMusicBrainzStarterRunsUnderTheOfficialEngine) {
  TEST_ENGINE_OR_SKIP();
  testing::WriteTestEngine(dir.Join("engine"));
  std::optional<blueprint::examples::Files> mb = blueprint::examples::Starter("albums-musicbrainz");
  ASSERT_TRUE(mb);
  std::filesystem::create_directories(dir.Join("mb"));
  std::ofstream(dir.Join("mb/manifest.json"), std::ios::binary) << mb->manifest;
  std::ofstream(dir.Join("mb/graph.json"), std::ios::binary) << mb->graph;
  testing::OfficialStore st(dir);
  Status engine = st.InstallEngine(dir.Join("engine"));
  ASSERT_TRUE(engine) << engine.error().Message();
  Status installed = st.InstallFile(dir.Join("mb"));
  ASSERT_TRUE(installed) << installed.error().Message();
  Result<modules::View> v = st.Update("x.albums_musicbrainz", true);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->state, "enabled") << v->state_detail.value_or("");
  // The server's music source is now the module's: a cover it cannot ask for is refused by
  // the graph itself, without a request, and the server reads the refusal as not found.
  std::shared_ptr<const metadata::MusicSource> music = st.parts().MusicSource();
  ASSERT_TRUE(music);
  Result<std::string> cover = music->Cover(Context(), "release", "B8B7F8A5-1D2C-4E0B-9D6C-1F6A2B3C4D5E");
  ASSERT_FALSE(cover);
  EXPECT_EQ(cover.error().Message(), "metadata: not found at the provider");
}


// A household's fakes on loopback for the starters that run as modules: a feed, a playlist,
// a Torznab indexer, a Transmission, a qBittorrent and a Freebox's version.
testing::Reply HouseholdPeer(const testing::SeenRequest& r) {
  const std::string path = r.target.substr(0, r.target.find('?'));
  if (path == "/feed.xml")
    return testing::Reply{.body = "<rss version=\"2.0\"><channel><title>Le quartier</title>"
                                  "<item><title>Marché</title><guid>m</guid></item></channel></rss>"};
  if (path == "/list.m3u")
    return testing::Reply{.body = "#EXTM3U\n#EXTINF:-1 group-title=\"Sport\",Sport 1\nhttp://streams.example/s1.ts\n"};
  if (path == "/torznab") return testing::Reply{.body = "<caps><server title=\"indexeur\"/></caps>"};
  if (path == "/transmission/rpc")
    return testing::Reply{.body = R"({"result": "success", "arguments": {"version": "3.00"}})"};
  if (path == "/api/v2/auth/login") return testing::Reply{.headers = {{"Set-Cookie", "SID=abc; path=/"}}, .body = "Ok."};
  if (path == "/api_version") return testing::Reply{.body = R"({"api_version": "8.0"})"};
  return testing::Reply{.status = 404};
}

// The starters that run without the Internet, with the settings that point them at the
// household's fakes.
struct RunningStarter {
  std::string key, id;
  nlohmann::json settings;
  bool local = true;  // it reaches an address the administrator sets
  bool downloads = false;  // it requires the download manager
};
std::vector<RunningStarter> RunningStarters(const testing::TestServer& household, const testing::TempDir& dir) {
  return {
      {"rss-accueil", "x.rss_accueil", {{"feed_url", household.URL("/feed.xml")}, {"count", 5}}},
      {"exemple-surfaces", "exemple.decrit", nlohmann::json::object(), false},
      {"tv-iptv", "x.tv_iptv", {{"playlist", household.URL("/list.m3u")}}},
      {"tv-freebox", "x.tv_freebox", {{"box", household.URL("/")}}},
      {"sous-titres-opensubtitles", "x.sous_titres_opensubtitles", {{"api_key", "clef"}}, false},
      {"debrid-megadebrid", "x.debrid_megadebrid", nlohmann::json::object(), false, true},
      {"recherche-torznab", "x.recherche_torznab", {{"indexers", household.URL("/torznab")}}, true, true},
      {"client-transmission", "x.client_transmission", {{"url", household.URL("/")}, {"local_folder", dir.Join("t")}},
       true, true},
      {"client-qbittorrent", "x.client_qbittorrent",
       {{"url", household.URL("/")}, {"username", "admin"}, {"password", "pw"}, {"local_folder", dir.Join("q")}}, true,
       true},
  };
}

using testing::WriteStarter;

// The built-in starters as modules of the development folder under the test engine,
// switched on with the household's addresses: the RSS row and the showcase page reach the
// apps, and the others check against the fakes.
TEST_F(DescribedModuleEndToEnd, TheStartersRunAsModules) {
  TEST_ENGINE_OR_SKIP();
  const std::string dev = dir.Join("dev");
  testing::WriteTestEngine(dev + "/engine.blueprint");
  testing::TestServer household(HouseholdPeer);
  const std::vector<RunningStarter> starters = RunningStarters(household, dir);
  for (const RunningStarter& s : starters) WriteStarter(s.key, dev + "/" + s.id);
  std::map<std::string, std::string> env;
  std::unique_ptr<ServerProcess> server = StartWithSetupCode(env, {{"QUILLMERE_MODULES_DEV_DIR", dev}});
  ServerProcess& p = *server;
  ASSERT_TRUE(p.Running()) << p.Log();
  EXPECT_TRUE(LeftOut(p.Log()).empty()) << p.Log();
  SignInOwner(env);
  auto [dstatus, downloads] =
      Call("PATCH", "/api/v1/admin/modules/downloads", R"({"enabled": true, "settings": {"min_free_gib": 1}})");
  ASSERT_EQ(dstatus, 200) << downloads.dump();
  for (const RunningStarter& s : starters) {
    SCOPED_TRACE(s.key);
    const std::string target = "/api/v1/admin/modules/" + s.id;
    nlohmann::json settings = s.settings;
    if (s.local) settings["local_network"] = true;
    auto [ustatus, updated] = Call("PATCH", target, nlohmann::json{{"settings", settings}}.dump());
    ASSERT_EQ(ustatus, 200) << updated.dump();
    auto [estatus, enabled] = Call("PATCH", target, R"({"enabled": true})");
    ASSERT_EQ(estatus, 200) << enabled.dump() << p.Log();
    nlohmann::json v = StateOf(target, "enabled");
    EXPECT_EQ(v["state"], "enabled") << v.dump() << p.Log();
  }

  // The RSS row and the showcase page, switched on for the web app.
  for (const std::string surface : {"x.rss_accueil/row", "exemple.decrit/page"}) {
    auto [chosen, view] = Call("PATCH", "/api/v1/admin/surfaces/" + surface, R"({"client":"web","enabled":true})");
    ASSERT_EQ(chosen, 200) << view.dump();
  }
  nlohmann::json row = Call("GET", "/api/v1/surfaces/x.rss_accueil/row?client=web").second;
  EXPECT_EQ(row["blocks"][0]["items"][0]["title"], "Marché") << row.dump();
  auto [astatus, counted] = Call("POST", "/api/v1/surfaces/exemple.decrit/page/actions/count?client=web", "{}");
  ASSERT_EQ(astatus, 200) << counted.dump();
  EXPECT_EQ(counted["text"], "Compteur : 1") << counted.dump();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Log();
}

// The same starters packaged from their files and installed through the official store of
// the test process: each runs under the official engine and checks clean (those that need
// the download manager, which this store lacks, wait switched off, not unavailable).
TEST_F(DescribedModuleEndToEnd, TheInstalledStartersRunUnderTheOfficialEngine) {
  TEST_ENGINE_OR_SKIP();
  testing::WriteTestEngine(dir.Join("engine"));
  testing::TestServer household(HouseholdPeer);
  testing::OfficialStore st(dir);
  Status engine = st.InstallEngine(dir.Join("engine"));
  ASSERT_TRUE(engine) << engine.error().Message();
  for (const RunningStarter& s : RunningStarters(household, dir)) {
    SCOPED_TRACE(s.key);
    // Only the official repository's modules have ids outside "x.".
    const std::string id = s.id.starts_with("x.") ? s.id : "x." + s.key.substr(0, s.key.find('-'));
    WriteStarter(s.key, dir.Join("starter-" + id), id);
    Status installed = st.InstallFile(dir.Join("starter-" + id));
    ASSERT_TRUE(installed) << installed.error().Message();
    std::map<std::string, std::string> settings;
    if (s.local) settings["local_network"] = "true";
    for (const auto& [k, v] : s.settings.items()) settings[k] = v.dump();
    // The store of the test has no download manager to switch on first: those wait.
    Result<modules::View> v = st.Update(id, !s.downloads, settings);
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(v->state, s.downloads ? "disabled" : "enabled") << v->state_detail.value_or("");
  }
}

// The IPTV and Freebox starters installed through the official store of the test process,
// under the official engine and bound to live TV: the household's playlist and the box's
// lineup (fakes on loopback) become the TV list.
TEST_F(DescribedModuleEndToEnd, TheTVStartersAreLiveTVSources) {
  TEST_ENGINE_OR_SKIP();
  testing::WriteTestEngine(dir.Join("engine"));
  auto envelope = [](const nlohmann::json& result) { return nlohmann::json{{"success", true}, {"result", result}}.dump(); };
  testing::TestServer household([&](const testing::SeenRequest& r) {
    if (r.target == "/list.m3u")
      return testing::Reply{.body = "#EXTM3U\n#EXTINF:-1 group-title=\"Sport\",Sport 1\nhttp://127.0.0.1:9/s1.ts\n"};
    if (r.target == "/api_version") return testing::Reply{.body = R"({"api_version": "8.0"})"};
    if (r.target == "/api/v8/tv/bouquets/freeboxtv/channels/")
      return testing::Reply{.body = envelope({{{"uuid", "u1"}, {"number", 1}, {"available", true}, {"pub_service", true},
                                               {"streams", {{{"quality", "hd"}, {"rtsp", "rtsp://127.0.0.1/1"}}}}}})};
    if (r.target == "/api/v8/tv/channels/") return testing::Reply{.body = envelope({{"u1", {{"name", "Une"}}}})};
    return testing::Reply{.status = 404};
  });
  Context ctx;
  std::unique_ptr<sqlitedb::DB> tvdb = testing::OpenMigrated(ctx, dir.Join("tv.db"));
  auto tv = std::make_shared<livetv::Service>(livetv::Config{
      .store = livetv::sqlstore::New(*tvdb, secretbox::Box::New(std::vector<uint8_t>(32, 7)).value()),
      .hub = std::make_shared<Opens>()});
  identity::Principal viewer;
  viewer.role = identity::kRoleAdult;
  viewer.policy.live_tv_allowed = true;
  viewer.network = std::string(identity::kNetworkLocal);
  testing::OfficialStore st(dir);
  st.tv = tv;
  st.Open();
  Status engine = st.InstallEngine(dir.Join("engine"));
  ASSERT_TRUE(engine) << engine.error().Message();
  const std::vector<RunningStarter> starters = {
      {"tv-iptv", "x.tv_iptv", {{"playlist", household.URL("/list.m3u")}}},
      {"tv-freebox", "x.tv_freebox", {{"box", household.URL("/")}}},
  };
  for (const RunningStarter& s : starters) {
    SCOPED_TRACE(s.key);
    WriteStarter(s.key, dir.Join("starter-" + s.id));
    Status installed = st.InstallFile(dir.Join("starter-" + s.id));
    ASSERT_TRUE(installed) << installed.error().Message();
    std::map<std::string, std::string> settings = {{"local_network", "true"}};
    for (const auto& [k, v] : s.settings.items()) settings[k] = v.dump();
    Result<modules::View> v = st.Update(s.id, true, settings);
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(v->state, "enabled") << v->state_detail.value_or("");
  }
  // Each source is imported when its module is bound; on a loaded machine a first import may
  // fail, which the refresh job would mend: the test asks the sources again as it does.
  std::vector<std::string> names;
  for (Patience wait; wait.More() && names.size() < 2;) {
    names.clear();
    Result<std::vector<livetv::ChannelView>> got = tv->Channels(ctx, viewer);
    if (got)
      for (const livetv::ChannelView& c : *got) names.push_back(c.name + " (" + c.source_name + ")");
    if (names.size() < 2) {
      std::this_thread::sleep_for(200ms);
      (void)tv->RefreshPlaylists(ctx, false);
    }
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Sport 1 (Listes IPTV)", "Une (Freebox (TV))"}));
}

// The TMDB starter installed through the official store of the test process, its requests
// sent to a fake of TMDB's two public hosts on loopback: switched on with a key, it is the
// provider the server's lookup gives the catalogue, and the server reads each of its answers
// (search, identifiers, details, a season, the images and one image, the trailers) as it reads
// the built-in client's; a refused key reaches the server as the provider's refusal.
TEST_F(DescribedModuleEndToEnd, TheTMDBStarterIsTheServersMetadataSource) {
  TEST_ENGINE_OR_SKIP();
  if (!testing::FakeHosts::Available()) GTEST_SKIP() << "nginx or openssl is not installed";
  testing::WriteTestEngine(dir.Join("engine"));
  const std::string key = "0123456789abcdef0123456789abcdef";
  std::atomic<bool> refuse{false};
  auto json = [](const nlohmann::json& body) {
    return testing::Reply{.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = body.dump()};
  };
  testing::FakeHosts tmdb(dir.path(), {std::string(blueprint::examples::kTMDBAPIHost),
                                       std::string(blueprint::examples::kTMDBImageHost)},
                          [&](const testing::SeenRequest& r) -> testing::Reply {
    const std::string path = r.target.substr(0, r.target.find('?'));
    if (r.header.Get("Host") == blueprint::examples::kTMDBImageHost) {
      if (path == "/t/p/w500/poster.jpg")
        return testing::Reply{.status = 200, .headers = {{"Content-Type", "image/jpeg"}}, .body = "\xFF\xD8\xFFJPEG"};
      return testing::Reply{.status = 404};
    }
    if (refuse) return testing::Reply{.status = 401, .body = R"({"status_code": 7})"};
    if (path == "/3/configuration") return json({{"images", {{"base_url", "http://image.tmdb.org/t/p/"}}}});
    if (path == "/3/search/movie")
      return json({{"results",
                    {{{"id", 194}, {"title", "Le Fabuleux Destin d'Amélie Poulain"}, {"original_title", "Amélie"},
                      {"release_date", "2001-04-25"}, {"overview", "Amélie."}, {"poster_path", "/poster.jpg"},
                      {"popularity", 30}}}}});
    if (path == "/3/find/tt0211915") return json({{"movie_results", {{{"id", 194}}}}, {"tv_results", nlohmann::json::array()}});
    if (path == "/3/movie/194")
      return json({{"id", 194},
                   {"title", "Le Fabuleux Destin d'Amélie Poulain"},
                   {"original_title", "Amélie"},
                   {"release_date", "2001-04-25"},
                   {"overview", "Amélie, une jeune serveuse."},
                   {"poster_path", "/poster.jpg"},
                   {"genres", {{{"id", 35}, {"name", "Comédie"}}}},
                   {"external_ids", {{"imdb_id", "tt0211915"}}},
                   {"release_dates", {{"results", {{{"iso_3166_1", "FR"}, {"release_dates", {{{"certification", "U"}}}}}}}}},
                   {"credits",
                    {{"crew", {{{"id", 1}, {"name", "Jean-Pierre Jeunet"}, {"job", "Director"}}}},
                     {"cast", {{{"id", 2}, {"name", "Audrey Tautou"}, {"character", "Amélie Poulain"}}}}}}});
    if (path == "/3/movie/194/images")
      return json({{"posters", {{{"file_path", "/poster.jpg"}, {"iso_639_1", "fr"}}}},
                   {"backdrops", {{{"file_path", "/fond.jpg"}, {"iso_639_1", nullptr}}}},
                   {"logos", nlohmann::json::array()}});
    if (path == "/3/movie/194/videos")
      return json({{"results", {{{"key", "abc123"}, {"type", "Trailer"}, {"official", true}, {"site", "YouTube"},
                                 {"name", "Bande-annonce"}, {"iso_639_1", "fr"}}}}});
    if (path == "/3/tv/1399/season/1")
      return json({{"name", "Saison 1"}, {"overview", "O"}, {"poster_path", "/s.jpg"},
                   {"episodes", {{{"episode_number", 1}, {"name", "L'hiver vient"}, {"still_path", "/e.jpg"}}}}});
    return testing::Reply{.status = 404, .body = R"({"status_code": 34})"};
  });
  ASSERT_TRUE(tmdb.up());
  testing::OfficialStore st(dir);
  const std::string id = "x.fiches_tmdb";
  st.fetch_clients.insert_or_assign(id, tmdb.Maker()({.hosts = {std::string(blueprint::examples::kTMDBAPIHost),
                                                        std::string(blueprint::examples::kTMDBImageHost)},
                                              .timeout = 30s}));
  st.Open();
  Status engine = st.InstallEngine(dir.Join("engine"));
  ASSERT_TRUE(engine) << engine.error().Message();
  WriteStarter("fiches-tmdb", dir.Join("starter"));
  Status installed = st.InstallFile(dir.Join("starter"));
  ASSERT_TRUE(installed) << installed.error().Message();
  EXPECT_FALSE(st.parts().Provider("provider:tmdb")) << "no provider before it is switched on";
  Result<modules::View> v = st.Update(id, true, {{"api_key", nlohmann::json(key).dump()}});
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->state, "enabled") << v->state_detail.value_or("");
  ASSERT_FALSE(tmdb.Requests().empty());
  EXPECT_EQ(tmdb.Requests().back().target, "/3/configuration?api_key=" + key);

  std::shared_ptr<const metadata::Provider> p = st.parts().Lookup()("provider:tmdb");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Name(), "tmdb");
  const Context ctx;
  Result<std::vector<metadata::Candidate>> found = p->Search(ctx, "movie", "Amélie", 2001);
  ASSERT_TRUE(found) << found.error().Message();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].id, "194");
  EXPECT_EQ((*found)[0].title, "Le Fabuleux Destin d'Amélie Poulain");
  EXPECT_EQ((*found)[0].year, 2001);
  EXPECT_EQ(tmdb.Requests().back().target,
            "/3/search/movie?include_adult=false&language=fr-FR&query=Am%C3%A9lie&year=2001&api_key=" + key);

  Result<std::string> by_imdb = p->FindByExternal(ctx, "movie", "imdb", "tt0211915");
  ASSERT_TRUE(by_imdb) << by_imdb.error().Message();
  EXPECT_EQ(*by_imdb, "194");

  Result<metadata::Details> d = p->Details(ctx, "movie", "194");
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->title, "Le Fabuleux Destin d'Amélie Poulain");
  EXPECT_EQ(d->original_title, "Amélie");
  EXPECT_EQ(d->year, 2001);
  EXPECT_EQ(d->genres, std::vector<std::string>{"Comédie"});
  EXPECT_EQ(d->age_min, 0) << "tous publics in France";
  EXPECT_EQ(d->ids, (std::map<std::string, std::string>{{"imdb", "tt0211915"}}));
  ASSERT_EQ(d->credits.size(), 2u);
  EXPECT_EQ(d->credits[0].name, "Jean-Pierre Jeunet");
  EXPECT_EQ(d->credits[1].character, "Amélie Poulain");

  Result<metadata::SeasonDetails> season = p->Season(ctx, "1399", 1);
  ASSERT_TRUE(season) << season.error().Message();
  EXPECT_EQ(season->title, "Saison 1");
  ASSERT_EQ(season->episodes.size(), 1u);
  EXPECT_EQ(season->episodes[0].title, "L'hiver vient");

  Result<std::vector<metadata::Image>> images = p->Images(ctx, "movie", "194");
  ASSERT_TRUE(images) << images.error().Message();
  ASSERT_EQ(images->size(), 2u);
  EXPECT_EQ((*images)[0].path, "/poster.jpg");
  EXPECT_EQ((*images)[1].path, "/fond.jpg");
  Result<metadata::ImageData> image = p->Image(ctx, "/poster.jpg", "w500");
  ASSERT_TRUE(image) << image.error().Message();
  EXPECT_EQ(image->content_type, "image/jpeg");
  EXPECT_EQ(image->bytes, "\xFF\xD8\xFFJPEG");
  EXPECT_EQ(tmdb.Requests().back().target, "/t/p/w500/poster.jpg") << "no key to the image host";
  EXPECT_FALSE(tmdb.Requests().back().header.Has("Authorization"));

  auto videos = dynamic_cast<const metadata::VideoProvider*>(p.get());
  ASSERT_NE(videos, nullptr);
  Result<std::vector<metadata::Video>> trailers = videos->Videos(ctx, "movie", "194");
  ASSERT_TRUE(trailers) << trailers.error().Message();
  ASSERT_FALSE(trailers->empty());
  EXPECT_EQ((*trailers)[0].key, "abc123");

  // What the graph refuses, the server reads as the provider's errors.
  Result<metadata::Details> unknown = p->Details(ctx, "movie", "60a");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(Is(unknown.error(), metadata::kErrNotFound)) << unknown.error().Message();
  refuse = true;
  Result<std::vector<metadata::Candidate>> refused = p->Search(ctx, "movie", "Amélie", 2001);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), metadata::kErrRefused)) << refused.error().Message();
}

// The Freebox starter installed through the official store of the test process and bound to
// live TV, against the fake box on loopback: its page, read and acted on as the surface
// routes do, pairs it on the box's screen; the module then logs in with the app token (the
// box checks the HMAC of its challenge), and the box's finished recording shows in the
// server's list and plays through the address and header the graph gives.
TEST_F(DescribedModuleEndToEnd, TheFreeboxStarterPairsAndPlaysTheBoxsRecordings) {
  TEST_ENGINE_OR_SKIP();
  testing::WriteTestEngine(dir.Join("engine"));
  const std::string path = "Enregistrements/Le film = 1.ts";
  const std::string bytes = std::string(600, 'a') + std::string(400, 'b');
  livetv::FakeBox box("127.0.0.1");
  box.Edit([&](livetv::FakeBox::Script& s) {
    s.app_id = "org.quillmere.module.freebox";
    s.statuses = {"pending", "granted"};
    s.bouquet = {{{"uuid", "u1"}, {"number", 1}, {"available", true}, {"pub_service", true},
                  {"streams", {{{"quality", "hd"}, {"rtsp", "rtsp://127.0.0.1/1"}}}}}};
    s.channels = {{"u1", {{"name", "Une"}}}};
    s.recordings = {{{"id", 42}, {"name", "Le film"}, {"subname", "Inédit"}, {"channel_name", "Une"},
                     {"state", "finished"}, {"start", 1700000000}, {"end", 1700003600}, {"byte_size", 1000},
                     {"path", path}}};
    s.files[path] = bytes;
  });
  Context ctx;
  std::unique_ptr<sqlitedb::DB> tvdb = testing::OpenMigrated(ctx, dir.Join("tv.db"));
  auto tv = std::make_shared<livetv::Service>(livetv::Config{
      .store = livetv::sqlstore::New(*tvdb, secretbox::Box::New(std::vector<uint8_t>(32, 7)).value()),
      .hub = std::make_shared<Opens>()});
  identity::Principal viewer;
  viewer.role = identity::kRoleAdult;
  viewer.policy.live_tv_allowed = true;
  viewer.network = std::string(identity::kNetworkLocal);
  identity::Principal admin;
  admin.account_id = id::New();
  admin.role = identity::kRoleAdmin;
  testing::OfficialStore st(dir);
  st.tv = tv;
  st.Open();
  Status engine = st.InstallEngine(dir.Join("engine"));
  ASSERT_TRUE(engine) << engine.error().Message();
  const std::string id = "x.tv_freebox";
  WriteStarter("tv-freebox", dir.Join("starter"));
  Status installed = st.InstallFile(dir.Join("starter"));
  ASSERT_TRUE(installed) << installed.error().Message();

  // Switched on with its recordings before any pairing: the check says what is missing.
  Result<modules::View> v = st.Update(id, true, {{"box", nlohmann::json("http://" + box.Host()).dump()},
                                                 {"local_network", "true"},
                                                 {"recordings", "true"}});
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->state, "needs_setup");
  EXPECT_EQ(v->state_detail.value_or(""),
            "associez la Freebox depuis la page du module pour lire ses enregistrements");

  // The pairing page that check sends the administrator to, shown while the module waits,
  // as the apps read it; its buttons pressed by an administrator.
  const surfaces::Ask page{.client = "web", .module = id, .surface = "pairing"};
  auto tone = [&]() -> std::string {
    Result<surfaces::Served> s = st.surfaces->Read(ctx, page, admin);
    if (!s) return "error: " + s.error().Message();
    for (const nlohmann::json& b : s->page.blocks)
      if (b.value("type", "") == "notice") return b.value("tone", "") + (s->page.stale ? " (stale)" : "");
    return "no notice in " + s->page.ToJSON().dump();
  };
  EXPECT_EQ(tone(), "neutral");
  Result<nlohmann::json> acted = st.surfaces->Act(ctx, page, admin, "pair", nlohmann::json::object());
  ASSERT_TRUE(acted) << acted.error().Message();
  EXPECT_EQ(acted->value("type", ""), "refresh") << acted->dump();
  EXPECT_EQ(box.Authorized().value("app_id", ""), "org.quillmere.module.freebox") << box.Authorized().dump();
  EXPECT_EQ(tone(), "warning");
  acted = st.surfaces->Act(ctx, page, admin, "check_pairing", nlohmann::json::object());
  ASSERT_TRUE(acted) << acted.error().Message();
  EXPECT_EQ(acted->value("tone", ""), "warning") << "the box still waits: " << acted->dump();
  acted = st.surfaces->Act(ctx, page, admin, "check_pairing", nlohmann::json::object());
  ASSERT_TRUE(acted) << acted.error().Message();
  EXPECT_EQ(acted->value("type", ""), "refresh") << acted->dump();
  EXPECT_EQ(tone(), "ok");
  // The app token is kept sealed in the module's data.
  const std::string token = "dyNYgfK0Ya6FWGqq83sBHa7TwzWo";
  for (const auto& e : std::filesystem::recursive_directory_iterator(st.DataOf(id))) {
    if (e.is_regular_file()) {
      EXPECT_EQ(testing::ReadWholeFile(e.path().string()).find(token), std::string::npos) << e.path();
    }
  }

  // Paired, the module checks clean.
  v = st.Update(id, true);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->state, "enabled") << v->state_detail.value_or("");

  // The server's list of recordings holds the box's, under one session the box opened for
  // the app token's password.
  std::vector<livetv::RecordingView> recs;
  for (Patience wait; wait.More() && recs.empty();) {
    Result<std::vector<livetv::RecordingView>> got = tv->Recordings(ctx, viewer);
    ASSERT_TRUE(got) << got.error().Message();
    recs = *got;
    if (recs.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].title, "Le film");
  EXPECT_EQ(recs[0].subtitle, "Inédit");
  EXPECT_EQ(recs[0].channel, "Une");
  EXPECT_EQ(recs[0].size, 1000);
  EXPECT_EQ(FormatRFC3339(recs[0].start), "2023-11-14T22:13:20Z");
  EXPECT_EQ(box.Sessions(), 1);

  // Played with a range: the box's file under the session, its path escaped once.
  Result<livetv::RecordingFile> f = tv->OpenRecording(ctx, viewer, recs[0].id, "bytes=590-609");
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->status, 206);
  EXPECT_EQ(f->header.Get("Content-Range"), "bytes 590-609/1000");
  std::string got;
  char buf[256];
  for (Result<size_t> n = f->body->Read(buf); n && *n > 0; n = f->body->Read(buf)) got.append(buf, *n);
  f->body->Close();
  EXPECT_EQ(got, bytes.substr(590, 20));
  EXPECT_EQ(box.Paths(), std::vector<std::string>{path});
  EXPECT_EQ(box.Sessions(), 1) << "the session is kept between calls";
}

// Federation as a new user meets it: the peer prefix answers hello with the fingerprint of
// the key the server information shows; an invitation's code carries the key's pin, the
// invitation's id and the addresses (read back in Python, as another implementation would).
TEST_F(Serve, FederationHelloAndInvitations) {
  std::map<std::string, std::string> env;
  auto p = StartWithSetupCode(env);
  Result<testing::HttpResponse> hello = testing::Do(addr_, "GET", "/api/v1/federation/peer/hello", {});
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->status, 200);
  EXPECT_EQ(hello->header.Get("Cache-Control"), "no-store");
  nlohmann::json h = nlohmann::json::parse(hello->body);
  EXPECT_EQ(h["version"], 1);
  nlohmann::json info = nlohmann::json::parse(Get(std::stoi(addr_.substr(addr_.find(':') + 1)), "/api/v1/server/info").body);
  std::string key = info["key"].get<std::string>().substr(std::string("ed25519:").size());
  std::ofstream(dir.Join("key.b64")) << key;
  std::string b32 = testing::Shell("base64 -d " + dir.Join("key.b64") + " | sha256sum | cut -c1-64 | xxd -r -p | head -c 10 | base32");
  ASSERT_EQ(b32.size(), 17u) << b32;
  EXPECT_EQ(h["fingerprint"],
            b32.substr(0, 4) + "-" + b32.substr(4, 4) + "-" + b32.substr(8, 4) + "-" + b32.substr(12, 4));
  EXPECT_EQ(Raw("GET", "/api/v1/federation/peer/catalog").status, 401);  // unsigned

  SignInOwner(env);
  auto [status, made] = Call("POST", "/api/v1/federation/invites",
                             nlohmann::json{{"label", "Léa"}, {"addresses", {" 100.101.102.103:8097 "}}}.dump());
  ASSERT_EQ(status, 201) << made.dump();
  std::ofstream(dir.Join("code")) << made["code"].get<std::string>();
  std::ofstream(dir.Join("key.b64")) << key;
  std::string decoded = testing::Shell("python3 -c '\n"
                              "import base64, hashlib, sys\n"
                              "code = open(sys.argv[1]).read().strip()\n"
                              "raw = code[5:]\n"
                              "b = base64.urlsafe_b64decode(raw + \"=\" * (-len(raw) % 4))\n"
                              "key = base64.b64decode(open(sys.argv[2]).read())\n"
                              "n = b[49]; at = 50; out = []\n"
                              "for _ in range(n):\n"
                              "  l = b[at]; out.append(b[at+1:at+1+l].decode()); at += 1 + l\n"
                              "print(b[0], b[1:17] == hashlib.sha256(key).digest()[:16], b[33:49].hex(), \" \".join(out))\n"
                              "' " + dir.Join("code") + " " + dir.Join("key.b64"));
  std::string invite_hex;
  const id::ID invite = id::Decode("lin", made["invite"]["id"].get<std::string>()).value();
  for (uint8_t b : invite.Raw()) invite_hex += Sprintf("%02x", b);
  // The loopback origin is handed out only when nothing else is.
  EXPECT_EQ(decoded, "2 True " + invite_hex + " http://100.101.102.103:8097\n");
  auto [alone_status, alone] = Call("POST", "/api/v1/federation/invites", "{}");
  ASSERT_EQ(alone_status, 201);
  EXPECT_EQ(federation::ParseCode(alone["code"].get<std::string>()).value().addresses,
            std::vector<std::string>{"http://" + addr_});
  auto [list_status, list] = Call("GET", "/api/v1/federation/invites");
  EXPECT_EQ(list_status, 200);
  EXPECT_EQ(list.dump().find("qml1."), std::string::npos);
  p->Signal(SIGTERM);
  ASSERT_EQ(p->Wait(), 0) << p->Log();
}

// The peer API as another implementation calls it: a link seeded with sqlite3 whose peer key
// is a test key, requests signed in Python (cryptography), every answer judged there too.
TEST_F(Serve, PeerRequestsSignedInPython) {
  if (testing::Shell("python3 -c 'import cryptography' && echo ok") != "ok\n")
    GTEST_SKIP() << "python3 cryptography is not installed";
  Side a;
  StartSide("a", a);
  const std::string peer_pub =
      testing::Shell("python3 -c 'from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey as K\n"
                     "from cryptography.hazmat.primitives import serialization as s\n"
                     "k = K.from_private_bytes(bytes([9]) * 32)\n"
                     "print(k.public_key().public_bytes(s.Encoding.Raw, s.PublicFormat.Raw).hex())'");
  ASSERT_EQ(peer_pub.size(), 65u) << peer_pub;
  const id::ID peer_link = id::New();
  std::ofstream(dir.Join("seed.sql")) << Sprintf(
      "INSERT INTO federation_links (id, account_id, peer_key, peer_link_id, peer_name, peer_addresses, state, "
      "created_at, updated_at) VALUES (x'%x', x'%x', x'%s', x'%x', 'Pyth', '[]', 'active', 1, 1);",
      a.link.Bytes(), id::Decode("acc", a.owner).value().Bytes(), peer_pub.substr(0, 64), peer_link.Bytes());
  ASSERT_EQ(testing::Shell("sqlite3 " + dir.Join("a/quillmere.db") + " < " + dir.Join("seed.sql") + " && echo ok"),
            "ok\n");
  const std::string server_key = Call("GET", "/api/v1/server/info").second["key"].get<std::string>().substr(8);
  std::ofstream(dir.Join("peer.py")) << R"PY(
import base64, hashlib, json, os, sys, time, urllib.request, urllib.error
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
base, link, server_key, step = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
key = Ed25519PrivateKey.from_private_bytes(bytes([9]) * 32)
pub = key.public_key().public_bytes_raw() if hasattr(key.public_key(), 'public_bytes_raw') else None
from cryptography.hazmat.primitives import serialization as s
pub = key.public_key().public_bytes(s.Encoding.Raw, s.PublicFormat.Raw)
spub = Ed25519PublicKey.from_public_bytes(base64.b64decode(server_key))
b64 = lambda b: base64.urlsafe_b64encode(b).rstrip(b'=').decode()
unb64 = lambda t: base64.urlsafe_b64decode(t + '=' * (-len(t) % 4))
def signed(method, path, body, link=link, skew=0, nonce=None):
    nonce = nonce or b64(os.urandom(16))
    date = str(int(time.time()) + skew)
    msg = '\n'.join(['quillmere-peer-v1', method, path, link, date, nonce, hashlib.sha256(body).hexdigest()])
    return {'Quillmere-Key': b64(pub), 'Quillmere-Link': link, 'Quillmere-Date': date, 'Quillmere-Nonce': nonce,
            'Quillmere-Signature': b64(key.sign(msg.encode()))}
def send(method, path, body=b'', headers=None):
    req = urllib.request.Request(base + path, data=body if method != 'GET' else None, method=method, headers=headers or {})
    try:
        r = urllib.request.urlopen(req)
    except urllib.error.HTTPError as e:
        r = e
    data = r.read()
    h = dict(r.headers)
    sig = (headers or {}).get('Quillmere-Signature', '')
    answer_signed = False
    if 'Quillmere-Signature' in h:
        try:
            spub.verify(unb64(h['Quillmere-Signature']),
                        ('quillmere-peer-answer-v2\n' + sig + '\n' + hashlib.sha256(data).hexdigest()).encode())
            answer_signed = True
        except Exception:
            pass
    code = ''
    try:
        code = json.loads(data).get('code', '') or json.loads(data).get('title', '')
    except Exception:
        pass
    return {'status': r.status, 'code': code, 'signed': answer_signed, 'type': h.get('Content-Type', ''),
            'body': data.decode(errors='replace')[:400], 'key': h.get('Quillmere-Key', '')}
out = []
P = '/api/v1/federation/peer/'
if step == 'frame':
    out.append(send('POST', P + 'changed', b'{}'))
    h = signed('POST', P + 'changed', b'{}')
    out.append(send('POST', P + 'changed', b'{}', h))
    out.append(send('POST', P + 'changed', b'{}', h))
    out.append(send('POST', P + 'changed', b'{}', signed('POST', P + 'changed', b'{}', skew=360)))
    out.append(send('POST', P + 'changed', b'{ }', signed('POST', P + 'changed', b'{}')))
    other = signed('POST', P + 'changed', b'{}'); other['Quillmere-Link'] = 'lnk_' + '0' * 26
    out.append(send('POST', P + 'changed', b'{}', other))
    k2 = signed('POST', P + 'changed', b'{}'); k2['Quillmere-Key'] = b64(bytes(32))
    out.append(send('POST', P + 'changed', b'{}', k2))
    big = b'x' * 1048577
    out.append(send('POST', P + 'changed', big, signed('POST', P + 'changed', big)))
    out.append(send('GET', P + 'nothing-here', b'', signed('GET', P + 'nothing-here', b'')))
else:
    for method, route in [('POST', 'changed'), ('GET', 'catalog'), ('DELETE', 'link'), ('DELETE', 'link')]:
        out.append(send(method, P + route, b'{}' if method == 'POST' else b'', signed(method, P + route, b'{}' if method == 'POST' else b'')))
print(json.dumps(out))
)PY";
  auto run = [&](const std::string& step) {
    return nlohmann::json::parse(testing::Shell("python3 " + dir.Join("peer.py") + " http://" + a.addr + " " +
                                                id::Encode("lnk", a.link) + " " + server_key + " " + step));
  };
  nlohmann::json f = run("frame");
  ASSERT_EQ(f.size(), 9u) << f.dump();
  struct Want {
    int status;
    std::string code;
    int is_signed;  // -1: either
  };
  const std::vector<Want> want = {{401, "peer_unknown", 0}, {200, "", 1},          {401, "replayed", 1},
                                  {401, "clock_skew", 1},    {401, "peer_unknown", 0}, {401, "peer_unknown", 0},
                                  {401, "peer_unknown", 0}, {422, "validation_failed", -1},
                                  {404, "", 1}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(f[i]["status"], want[i].status) << i << " " << f[i].dump();
    if (!want[i].code.empty()) { EXPECT_EQ(f[i]["code"], want[i].code) << i << " " << f[i].dump(); }
    if (want[i].is_signed >= 0) { EXPECT_EQ(f[i]["signed"], want[i].is_signed == 1) << i << " " << f[i].dump(); }
  }
  EXPECT_NE(f[7]["body"].get<std::string>().find("request too large"), std::string::npos) << f[7].dump();
  EXPECT_EQ(f[0]["type"], "application/problem+json");
  EXPECT_EQ(f[1]["body"], "{\"ok\":true}");
  EXPECT_FALSE(f[3]["key"].get<std::string>().empty()) << "a clock_skew refusal carries the server's key";
  // Suspended: every wrapped route refuses, the undo too.
  auto db = [&](const std::string& sql) {
    std::ofstream(dir.Join("change.sql")) << sql;
    return testing::Shell("sqlite3 " + dir.Join("a/quillmere.db") + " < " + dir.Join("change.sql") + " && echo ok");
  };
  ASSERT_EQ(db(Sprintf("UPDATE federation_links SET state = 'suspended' WHERE id = x'%x';", a.link.Bytes())), "ok\n");
  nlohmann::json s = run("routes");
  for (const auto& r : s) {
    EXPECT_EQ(r["status"], 403) << r.dump();
    EXPECT_EQ(r["code"], "link_suspended") << r.dump();
  }
  // Active again, the owner disabled: only the undo passes, then the link is unknown.
  ASSERT_EQ(db(Sprintf("UPDATE federation_links SET state = 'active' WHERE id = x'%x'; UPDATE accounts SET state = "
                       "'disabled' WHERE id = x'%x';",
                       a.link.Bytes(), id::Decode("acc", a.owner).value().Bytes())),
            "ok\n");
  nlohmann::json d = run("routes");
  ASSERT_EQ(d.size(), 4u);
  EXPECT_EQ(d[0]["status"], 403) << d.dump();
  EXPECT_EQ(d[1]["status"], 403) << d.dump();
  EXPECT_EQ(d[2]["status"], 200) << d.dump();
  EXPECT_EQ(d[2]["body"], "{\"ok\":true}");
  EXPECT_TRUE(d[2]["signed"]);
  EXPECT_EQ(d[3]["status"], 401) << d.dump();
  EXPECT_EQ(d[3]["code"], "peer_unknown");
  EXPECT_EQ(testing::Shell("sqlite3 " + dir.Join("a/quillmere.db") +
                           Sprintf(" \"SELECT state FROM federation_links WHERE id = x'%x'\"", a.link.Bytes())),
            "revoked_by_peer\n");
  a.p->Signal(SIGTERM);
  EXPECT_EQ(a.p->Wait(), 0) << a.p->Log();
}

// Two servers linked to each other, their links seeded in both databases: deleting the link
// on one tells the other, which marks its side undone. Then a notice to a server that never
// answers does not hold up the stop.
TEST_F(Serve, LinkedServersTellEachOtherOfAnUndoneLink) {
  auto hex = [](const id::ID& i) {
    std::string h;
    for (uint8_t b : i.Raw()) h += Sprintf("%02x", b);
    return h;
  };
  // The link of `of` towards `to`, written with the sqlite3 tool while the server runs.
  auto seed = [&](const std::string& name, const Side& of, const Side& to, const std::string& addresses) {
    std::string sql = Sprintf(
        "INSERT INTO federation_links (id, account_id, peer_key, peer_link_id, peer_name, peer_addresses, state, "
        "created_at, updated_at) VALUES (x'%s', x'%s', x'%s', x'%s', 'Chez l''autre', '%s', 'active', 1, 1);",
        hex(of.link), hex(id::Decode("acc", of.owner).value()), to.key_hex, hex(to.link), addresses);
    std::ofstream(dir.Join(name + ".sql")) << sql;
    ASSERT_EQ(testing::Shell("sqlite3 " + dir.Join(name + "/quillmere.db") + " < " + dir.Join(name + ".sql") +
                             " && echo ok"),
              "ok\n");
  };
  Side a, b;
  StartSide("a", a);
  StartSide("b", b);
  seed("a", a, b, "[\"http://" + b.addr + "\"]");
  seed("b", b, a, "[\"http://" + a.addr + "\"]");

  addr_ = a.addr;
  bearer_ = a.bearer;
  EXPECT_EQ(Raw("DELETE", "/api/v1/federation/links/" + id::Encode("lnk", a.link)).status, 204);
  addr_ = b.addr;
  bearer_ = b.bearer;
  std::string state;
  for (Patience wait; wait.More() && state != "revoked_by_peer";) {
    state = Call("GET", "/api/v1/federation/links/" + id::Encode("lnk", b.link)).second.value("state", "");
    if (state != "revoked_by_peer") std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(state, "revoked_by_peer");

  // B's link now points at a server that takes the connection and never answers.
  auto [silent, silent_port] = testing::SilentListener();
  ASSERT_GE(silent, 0);
  id::ID other = id::New();
  std::ofstream(dir.Join("b2.sql")) << Sprintf(
      "INSERT INTO federation_links (id, account_id, peer_key, peer_link_id, peer_name, peer_addresses, state, "
      "created_at, updated_at) VALUES (x'%s', x'%s', x'%s', x'%s', 'Muet', '[\"http://127.0.0.1:%d\"]', 'active', "
      "1, 1);",
      hex(other), hex(id::Decode("acc", b.owner).value()), a.key_hex, hex(id::New()), silent_port);
  ASSERT_EQ(testing::Shell("sqlite3 " + dir.Join("b/quillmere.db") + " < " + dir.Join("b2.sql") + " && echo ok"),
            "ok\n");
  EXPECT_EQ(Raw("DELETE", "/api/v1/federation/links/" + id::Encode("lnk", other)).status, 204);
  int conn = -1;
  for (Patience wait; wait.More() && conn < 0;) {
    conn = accept4(silent, nullptr, nullptr, SOCK_NONBLOCK);
    if (conn < 0) std::this_thread::sleep_for(20ms);
  }
  ASSERT_GE(conn, 0);  // the notice is waiting for its answer
  auto began = std::chrono::steady_clock::now();
  b.p->Signal(SIGTERM);
  EXPECT_EQ(b.p->Wait(), 0) << b.p->Log();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);
  close(conn);
  close(silent);
  a.p->Signal(SIGTERM);
  EXPECT_EQ(a.p->Wait(), 0) << a.p->Log();
}

// B can call A, A cannot call B (B accepted with an address that answers nothing): B holds
// connections open to A, through which A's requests reach B all the same.
TEST_F(Serve, ReachesALinkedServerThroughTheConnectionsItHolds) {
  Side a, b;
  StartSide("a", a);
  StartSide("b", b);
  Use(a);
  auto [made_status, made] = Call("POST", "/api/v1/federation/invites", R"({"label": "Bruno"})");
  ASSERT_EQ(made_status, 201) << made.dump();
  Use(b);
  auto [linked_status, linked] = CallFrom("http://127.0.0.1:1", "POST", "/api/v1/federation/links",
                                          nlohmann::json{{"code", made["code"]}, {"label", "Alice"}}.dump());
  ASSERT_EQ(linked_status, 201) << linked.dump() << b.p->Log();
  const std::string b_link = linked["id"];
  Use(a);
  nlohmann::json a_links = Call("GET", "/api/v1/federation/links").second;
  ASSERT_EQ(a_links.size(), 1u);
  const std::string a_link = a_links[0]["id"];
  // B holds its spare connections to A.
  Use(b);
  for (Patience wait; wait.More();) {
    if (Call("GET", "/api/v1/federation/links/" + b_link).second["route"]["back"] == true) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(Call("GET", "/api/v1/federation/links/" + b_link).second["route"]["back"], true);
  auto synced_at = [&] { return Call("GET", "/api/v1/federation/links/" + b_link).second["synced_at"]; };
  // A's sync, A's share change and A's undoing all reach B.
  Use(a);
  auto [sync_status, synced] = Call("POST", "/api/v1/federation/links/" + a_link + "/sync");
  EXPECT_EQ(sync_status, 200) << synced.dump() << a.p->Log();
  EXPECT_EQ(synced["sync_error"], "");
  nlohmann::json route = Call("GET", "/api/v1/federation/links/" + a_link).second["route"];
  EXPECT_EQ(route["via"], "reverse") << route.dump();
  Use(b);
  nlohmann::json before = synced_at();
  Use(a);
  ASSERT_EQ(Call("PUT", "/api/v1/federation/links/" + a_link + "/grants", "[]").first, 200);
  Use(b);
  for (Patience wait; wait.More() && synced_at() == before;) std::this_thread::sleep_for(20ms);
  EXPECT_NE(synced_at(), before) << "B synced on A's notice";
  Use(a);
  ASSERT_EQ(Raw("DELETE", "/api/v1/federation/links/" + a_link).status, 204);
  Use(b);
  EXPECT_EQ(WaitLinkState(b_link, "revoked_by_peer"), "revoked_by_peer");
  for (Side* s : {&a, &b}) {
    s->p->Signal(SIGTERM);
    EXPECT_EQ(s->p->Wait(), 0) << s->p->Log();
  }
}

// Neither server can be called: both switch the meeting point on, B links by A's code over
// the connection punched through it, and the link's requests go the same way.
TEST_F(Serve, LinksThroughTheMeetingPoint) {
  testing::TestMeetingPoint mp;
  Side a, b;
  StartSide("a", a);
  StartSide("b", b);
  LinkThroughTheMeetingPoint(mp, a, b);
}

// The same between two homes behind routers that masquerade them, with no route from one
// home to the other and the meeting point at their provider: the connection goes through the
// holes the two routers keep open for the punch packets.
TEST_F(Serve, LinksThroughTwoHomeRouters) {
  testing::TwoHomes homes;
  if (!homes.Error().empty()) GTEST_SKIP() << "no homes behind routers here: " << homes.Error();
  int fd = -1;
  ASSERT_TRUE(homes.Provider().In([&] { fd = testing::BoundUDP(testing::TwoHomes::kMeetIP).first; }));
  ASSERT_GE(fd, 0) << "no socket for the meeting point";
  testing::TestMeetingPoint mp(fd);
  Side a, b;
  StartSide("a", a, false, &homes.Home(1));
  StartSide("b", b, false, &homes.Home(2));
  // Neither home can call the other: a home's router drops what it did not ask for.
  {
    int in = -1, port = 0;
    ASSERT_TRUE(homes.Home(1).In([&] { std::tie(in, port) = testing::BoundUDP("0.0.0.0"); }));
    ASSERT_TRUE(homes.Home(2).In([&] {
      int out = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{.sin_family = AF_INET, .sin_port = htons(static_cast<uint16_t>(port))};
      inet_pton(AF_INET, testing::TwoHomes::Uplink(1).c_str(), &to.sin_addr);
      sendto(out, "hello", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      close(out);
    }));
    pollfd p{in, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 500), 0) << "a datagram from the other home came in";
    close(in);
  }
  LinkThroughTheMeetingPoint(mp, a, b);
  // The meeting point saw each server at its router.
  std::set<std::string> seen;
  for (const std::string& r : mp.Registrants()) seen.insert(r.substr(0, r.find(':')));
  EXPECT_EQ(seen, (std::set<std::string>{testing::TwoHomes::Uplink(1), testing::TwoHomes::Uplink(2)}));
}

// Two servers link as their administrators would: one makes an invitation, the other pastes
// its code; each then holds the link pinned to the other's key. Shares and viewers are set
// over the API, and undoing the link on one side reaches the other.
TEST_F(Serve, ServersLinkByInvitation) {
  Side a, b;
  StartSide("a", a);
  StartSide("b", b);
  Use(a);
  ASSERT_EQ(Call("PUT", "/api/v1/admin/server/name", R"({"name": "Chez Alice"})").first, 200);
  auto [made_status, made] = Call("POST", "/api/v1/federation/invites", R"({"label": "Bruno"})");
  ASSERT_EQ(made_status, 201) << made.dump();
  const std::string code = made["code"];
  const std::string a_print = Call("GET", "/api/v1/federation/peer/hello").second["fingerprint"];
  Use(b);
  const std::string b_print = Call("GET", "/api/v1/federation/peer/hello").second["fingerprint"];

  auto [linked_status, linked] =
      Call("POST", "/api/v1/federation/links",
           nlohmann::json{{"code", "Voici le code : " + code + " (valable une semaine)"}, {"label", "Alice"}}.dump());
  ASSERT_EQ(linked_status, 201) << linked.dump() << b.p->Log();
  EXPECT_EQ(linked["peer_fingerprint"], a_print);
  EXPECT_EQ(linked["peer_name"], "Chez Alice");
  EXPECT_EQ(linked["peer_account"], "Zoé");
  EXPECT_EQ(linked["state"], "active");
  EXPECT_EQ(linked["max_streams"], 2);
  EXPECT_EQ(linked["transcode_allowed"], true);
  const std::string b_link = linked["id"];
  // The same code again, and texts that are no code.
  auto [again_status, again] = Call("POST", "/api/v1/federation/links", nlohmann::json{{"code", code}}.dump());
  EXPECT_EQ(again_status, 409);
  EXPECT_EQ(again["code"], "invite_unusable");
  auto [hello_status, hello] = Call("POST", "/api/v1/federation/links", R"({"code": "hello"})");
  EXPECT_EQ(hello_status, 422);
  EXPECT_EQ(hello["code"], "bad_invitation_code");
  EXPECT_EQ(Call("GET", "/api/v1/federation/links").second.size(), 1u);

  Use(a);
  nlohmann::json a_links = Call("GET", "/api/v1/federation/links").second;
  ASSERT_EQ(a_links.size(), 1u) << a_links.dump();
  EXPECT_EQ(a_links[0]["peer_fingerprint"], b_print);
  EXPECT_EQ(a_links[0]["peer_account"], "Zoé");
  const std::string a_link = a_links[0]["id"];
  nlohmann::json invites = Call("GET", "/api/v1/federation/invites").second;
  EXPECT_FALSE(invites[0]["used_at"].is_null()) << invites.dump();
  EXPECT_EQ(invites[0]["link_id"], a_link);

  // Shares and viewers: the API's own refusals, an empty set, a title that is not linked.
  const std::string grants = "/api/v1/federation/links/" + a_link + "/grants";
  auto [item_status, item_scope] = Call("PUT", grants, R"([{"scope": "Item", "target_id": "x", "level": "view"}])");
  EXPECT_EQ(item_status, 400);
  EXPECT_EQ(item_scope["detail"], "scope: library or item");
  auto [lib_status, lib_as_item] =
      Call("PUT", grants, nlohmann::json::array({{{"scope", "item"}, {"target_id", id::Encode("lib", id::New())},
                                                  {"level", "view"}}}).dump());
  EXPECT_EQ(lib_status, 400);
  EXPECT_EQ(lib_as_item["detail"], "target_id: not a item id");
  auto [watch_status, watch] =
      Call("PUT", grants, nlohmann::json::array({{{"scope", "library"}, {"target_id", id::Encode("lib", id::New())},
                                                  {"level", "watch"}}}).dump());
  EXPECT_EQ(watch_status, 422);
  EXPECT_EQ(watch["code"], "validation_failed");
  auto [none_status, none] = Call("PUT", grants, "[]");
  EXPECT_EQ(none_status, 200);
  EXPECT_EQ(none, nlohmann::json::array());
  auto [viewers_status, viewers] = Call("PUT", "/api/v1/federation/links/" + a_link + "/viewers",
                                        nlohmann::json{{"account_ids", {a_link}}}.dump());
  EXPECT_EQ(viewers_status, 400);
  EXPECT_EQ(viewers["detail"], "account_ids: not account ids");
  EXPECT_EQ(Call("GET", "/api/v1/federation/links/" + a_link + "/received").second, nlohmann::json::array());
  EXPECT_EQ(Call("GET", "/api/v1/federation/items/" + id::Encode("itm", id::New())).second,
            (nlohmann::json{{"linked", false}}));
  // 2,000 films shared one by one fit in one request (about 150 KB of shares).
  std::filesystem::create_directories(dir.Join("films"));
  AddLibrary("Films", "movies", dir.Join("films"));
  {
    std::ofstream sql(dir.Join("films.sql"));
    sql << "INSERT INTO media_items (id, library_id, kind, root_id, match_key, title, sort_title, match_state, "
           "added_at, created_at, updated_at) VALUES ";
    for (int i = 1; i <= 2000; ++i) {
      sql << Sprintf("%s(x'%032x', (SELECT id FROM libraries WHERE name = 'Films'), 'movie', x'%032x', 'film %d', "
                     "'Film %d', 'film %d', 'unmatched', 1, 1, 1)",
                     i == 1 ? "" : ", ", i, i, i, i, i);
    }
    sql << ";";
  }
  ASSERT_EQ(testing::Shell("sqlite3 " + dir.Join("a/quillmere.db") + " < " + dir.Join("films.sql") + " && echo ok"),
            "ok\n");
  nlohmann::json films = nlohmann::json::array();
  for (int i = 1; i <= 2000; ++i) {
    std::array<uint8_t, 16> raw{};
    raw[14] = static_cast<uint8_t>(i >> 8);
    raw[15] = static_cast<uint8_t>(i);
    films.push_back({{"scope", "item"}, {"target_id", id::Encode("itm", id::ID(raw))}, {"level", "play"}});
  }
  ASSERT_GT(films.dump().size(), 64u * 1024);
  auto [films_status, shared] = Call("PUT", grants, films.dump());
  EXPECT_EQ(films_status, 200) << shared.dump().substr(0, 300);
  EXPECT_EQ(shared.size(), 2000u);
  films.push_back({{"scope", "item"}, {"target_id", films[0]["target_id"]}, {"level", "view"}});
  auto [over_status, over] = Call("PUT", grants, films.dump());
  EXPECT_EQ(over_status, 422);
  EXPECT_EQ(over["title"], "too many shares on one link");

  // The shares changed: the other server was told, a signed request of this link.
  Use(b);
  nlohmann::json seen;
  for (Patience wait; wait.More();) {
    seen = Call("GET", "/api/v1/federation/links/" + b_link).second["last_seen_at"];
    if (!seen.is_null()) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(seen.is_null());

  // Undone on one side, the other learns it.
  EXPECT_EQ(Raw("DELETE", "/api/v1/federation/links/" + b_link).status, 204);
  Use(a);
  std::string state;
  for (Patience wait; wait.More() && state != "revoked_by_peer";) {
    state = Call("GET", "/api/v1/federation/links/" + a_link).second.value("state", "");
    if (state != "revoked_by_peer") std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(state, "revoked_by_peer");
  EXPECT_EQ(Call("PATCH", "/api/v1/federation/links/" + a_link, R"({"suspended": true})").first, 422);
  EXPECT_EQ(Raw("DELETE", "/api/v1/federation/links/" + a_link).status, 204);
  for (Side* s : {&a, &b}) {
    s->p->Signal(SIGTERM);
    EXPECT_EQ(s->p->Wait(), 0) << s->p->Log();
  }
}

// Two linked servers: A shares a film library at play and one series by title at view; B
// syncs over the API, then browses, searches and opens what A shares, each title with its
// origin. An unchanged catalogue is not written again; a share taken back goes at the next
// sync with all that hangs on it.
TEST_F(Serve, LinkedServersSyncWhatTheyShare) {
  if (access("/usr/bin/ffmpeg", X_OK) != 0) GTEST_SKIP() << "ffmpeg is not installed";
  if (testing::Shell("command -v sqlite3 >/dev/null && echo ok") != "ok\n") GTEST_SKIP() << "sqlite3 is not installed";
  Side a, b;
  StartSide("a", a);
  StartSide("b", b);
  ASSERT_FALSE(HasFailure());
  Use(a);
  ASSERT_EQ(Call("PUT", "/api/v1/admin/server/name", R"({"name": "Chez Alice"})").first, 200);
  const auto [a_link, b_link] = LinkSides(a, b);
  ASSERT_FALSE(a_link.empty() || b_link.empty());
  Use(a);

  const std::string media = dir.Join("media");
  auto clip = [&](const std::string& rel) {
    const std::string path = media + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    const std::string cmd = "/usr/bin/ffmpeg -v error -y -f lavfi -i color=c=navy:s=320x240:r=5:d=0.4 -f lavfi -i "
                            "anullsrc=channel_layout=stereo:sample_rate=48000 -t 0.4 -c:v libx264 -preset ultrafast "
                            "-c:a aac '" + path + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  };
  for (const char* rel : {"films/Amelie (2001)/Amelie (2001).mp4", "films/Heat (1995)/Heat (1995).mkv",
                          "series/Kaamelott/Season 01/Kaamelott S01E01.mkv",
                          "series/Kaamelott/Season 01/Kaamelott S01E02.mkv",
                          "series/Kaamelott/Season 02/Kaamelott S02E01.mkv",
                          "series/Kaamelott/Season 02/Kaamelott S02E02.mkv"})
    clip(rel);
  // Amélie's poster lies beside its file.
  const std::string poster = media + "/films/Amelie (2001)/poster.png";
  const std::string draw = "/usr/bin/ffmpeg -v error -y -f lavfi -i color=c=red:s=40x60 -frames:v 1 '" + poster + "'";
  ASSERT_EQ(std::system(draw.c_str()), 0);
  ASSERT_FALSE(HasFailure());
  for (const auto& e : std::filesystem::recursive_directory_iterator(media)) {
    if (!e.is_regular_file()) continue;
    struct timespec ts[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, e.path().c_str(), ts, 0), 0);
  }
  AddLibrary("Films", "movies", media + "/films");
  AddLibrary("Séries", "series", media + "/series");
  nlohmann::json titles;
  for (Patience wait; wait.More();) {
    titles = Call("GET", "/api/v1/items?sort=title_asc").second["items"];
    bool analysed = titles.size() == 3;
    for (const auto& it : titles) {
      analysed = analysed && (it["kind"] == "series" || it.value("duration_ms", 0) > 0);
      if (it["title"] == "Amelie") analysed = analysed && !it["artwork"].empty();
    }
    if (analysed) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(titles.size(), 3u) << titles.dump();
  // Episodes are shared with their files once these are analysed.
  for (Patience wait; wait.More();) {
    if (testing::Shell("sqlite3 " + dir.Join("a/quillmere.db") +
                       " \"SELECT count(*) FROM media_analyses WHERE status = 'ok'\"") == "6\n")
      break;
    std::this_thread::sleep_for(20ms);
  }
  std::string films_lib, series_id;
  for (const auto& it : titles) {
    if (it["kind"] == "series") series_id = it["id"];
  }
  for (const auto& l : Call("GET", "/api/v1/libraries").second) {
    if (l["name"] == "Films") films_lib = l["id"];
  }
  ASSERT_FALSE(series_id.empty() || films_lib.empty());
  const std::string grants = "/api/v1/federation/links/" + a_link + "/grants";
  const nlohmann::json both = {{{"scope", "library"}, {"target_id", films_lib}, {"level", "play"}},
                               {{"scope", "item"}, {"target_id", series_id}, {"level", "view"}}};
  ASSERT_EQ(Call("PUT", grants, both.dump()).first, 200);

  Use(b);
  const std::string sync = "/api/v1/federation/links/" + b_link + "/sync";
  auto [synced_status, synced] = Call("POST", sync);
  ASSERT_EQ(synced_status, 200) << synced.dump() << b.p->Log();
  EXPECT_FALSE(synced["synced_at"].is_null());
  EXPECT_EQ(synced["sync_error"], "");
  nlohmann::json received = Call("GET", "/api/v1/items?sort=title_asc").second["items"];
  ASSERT_EQ(received.size(), 3u) << received.dump();
  std::string film_id, kaamelott_id;
  for (const auto& it : received) {
    EXPECT_EQ(it["origin"]["link_id"], b_link) << it.dump();
    EXPECT_EQ(it["origin"]["peer_name"], "Alice");
    EXPECT_EQ(it["origin"]["server"], "Chez Alice");
    if (it["kind"] == "movie") film_id = it["id"];
    if (it["kind"] == "series") kaamelott_id = it["id"];
  }
  nlohmann::json found = Call("GET", "/api/v1/search?q=kaamelott").second["items"];
  ASSERT_EQ(found.size(), 1u) << found.dump();
  EXPECT_EQ(found[0]["id"], kaamelott_id);
  nlohmann::json seasons = Call("GET", "/api/v1/items/" + kaamelott_id + "/children").second["items"];
  ASSERT_EQ(seasons.size(), 2u) << seasons.dump();
  EXPECT_EQ(Call("GET", "/api/v1/items/" + seasons[1]["id"].get<std::string>() + "/children").second["items"].size(),
            2u);
  nlohmann::json libs = Call("GET", "/api/v1/federation/links/" + b_link + "/received").second;
  ASSERT_EQ(libs.size(), 2u) << libs.dump();
  std::set<std::string> shown;
  for (const auto& l : libs) shown.insert(l["name"].get<std::string>() + ":" + l["level"].get<std::string>() + ":" +
                                          std::to_string(l["item_count"].get<int>()));
  EXPECT_EQ(shown, (std::set<std::string>{"Films:play:2", "Séries:view:1"}));
  auto [refused_status, refused] = Call("DELETE", "/api/v1/admin/items/" + film_id);
  EXPECT_EQ(refused_status, 409);
  EXPECT_EQ(refused["code"], "shared_by_link");
  // Amélie's poster comes from A through the link, as A holds it.
  std::string poster_url;
  for (const auto& it : received)
    if (it["title"] == "Amelie" && !it["artwork"].empty()) poster_url = it["artwork"][0]["url"];
  ASSERT_FALSE(poster_url.empty()) << received.dump();
  std::ifstream poster_file(poster, std::ios::binary);
  const std::string poster_bytes((std::istreambuf_iterator<char>(poster_file)), std::istreambuf_iterator<char>());
  testing::HttpResponse picture = Raw("GET", poster_url + "?w=360");
  ASSERT_EQ(picture.status, 200) << picture.body.substr(0, 300) << b.p->Log();
  EXPECT_EQ(picture.header.Get("Content-Type"), "image/png");
  EXPECT_TRUE(picture.body == poster_bytes) << picture.body.size() << " " << poster_bytes.size();

  // Unchanged: nothing is written again, the time of the sync is recorded.
  auto written = [&] {
    return testing::Shell("sqlite3 " + dir.Join("b/quillmere.db") +
                          " 'SELECT max(updated_at), count(*) FROM media_items; SELECT max(updated_at), count(*) FROM "
                          "media_files; SELECT count(*) FROM search_keys'");
  };
  const std::string before = written();
  std::this_thread::sleep_for(5ms);
  auto [again_status, again] = Call("POST", sync);
  ASSERT_EQ(again_status, 200) << again.dump();
  EXPECT_EQ(again["sync_error"], "");
  EXPECT_NE(again["synced_at"], synced["synced_at"]);
  EXPECT_EQ(written(), before);

  // Films shared at copy: an offline copy of the MP4 is kept as it is, its bytes read from A
  // through the link; shared at play, no copy.
  Use(a);
  nlohmann::json at_copy = both;
  at_copy[0]["level"] = "copy";
  ASSERT_EQ(Call("PUT", grants, at_copy.dump()).first, 200);
  Use(b);
  ASSERT_EQ(Call("POST", sync).first, 200);
  std::string amelie_id;
  for (const auto& it : received)
    if (it["title"] == "Amelie") amelie_id = it["id"];
  auto ask = [&] {
    return Raw("POST", "/api/v1/me/offline",
               nlohmann::json{{"item_id", amelie_id}, {"capabilities", {{"profile", "web-chromium"}}}}.dump());
  };
  testing::HttpResponse kept = ask();
  ASSERT_EQ(kept.status, 200) << kept.body;
  nlohmann::json copy = nlohmann::json::parse(kept.body);
  EXPECT_EQ(copy["mode"], "original");
  EXPECT_EQ(copy["state"], "ready");
  const std::string copy_file = "/api/v1/me/offline/" + copy["id"].get<std::string>() + "/file";
  std::ifstream original(media + "/films/Amelie (2001)/Amelie (2001).mp4", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(original)), std::istreambuf_iterator<char>());
  testing::HttpResponse whole = Raw("GET", copy_file);
  ASSERT_EQ(whole.status, 200) << whole.body.substr(0, 300);
  EXPECT_TRUE(whole.body == bytes) << whole.body.size() << " " << bytes.size();
  testing::HttpResponse part = Raw("GET", copy_file, "", {"Range: bytes=100-199"});
  EXPECT_EQ(part.status, 206);
  EXPECT_TRUE(part.body == bytes.substr(100, 100));
  EXPECT_EQ(Raw("DELETE", "/api/v1/me/offline/" + copy["id"].get<std::string>()).status, 204);
  Use(a);
  ASSERT_EQ(Call("PUT", grants, both.dump()).first, 200);
  Use(b);
  ASSERT_EQ(Call("POST", sync).first, 200);
  testing::HttpResponse denied = ask();
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(nlohmann::json::parse(denied.body, nullptr, false).value("code", ""), "federation_copy_denied");

  // The series taken back: gone at the next sync with its seasons, episodes, files and
  // search rows.
  Use(a);
  ASSERT_EQ(Call("PUT", grants, nlohmann::json::array({both[0]}).dump()).first, 200);
  Use(b);
  ASSERT_EQ(Call("POST", sync).first, 200);
  EXPECT_EQ(Call("GET", "/api/v1/items").second["items"].size(), 2u);
  EXPECT_EQ(testing::Shell("sqlite3 " + dir.Join("b/quillmere.db") +
                           " 'SELECT count(*) FROM media_items; SELECT count(*) FROM media_files; SELECT count(*) FROM "
                           "search_keys; SELECT count(*) FROM search_words; SELECT count(*) FROM federation_libraries'"),
            "2\n2\n2\n2\n1\n");
  for (Side* s : {&a, &b}) {
    s->p->Signal(SIGTERM);
    EXPECT_EQ(s->p->Wait(), 0) << s->p->Log();
  }
}

// A linked server's films played through it: the MP4 plays directly by ranges relayed from
// A, the Matroska film is converted on A and relayed as HLS, seeks and progress are passed
// on, and the end and every refusal of A reach B's players.
TEST_F(Serve, PlaysALinkedServersFilmsThroughIt) {
  if (access("/usr/bin/ffmpeg", X_OK) != 0) GTEST_SKIP() << "ffmpeg is not installed";
  if (testing::Shell("command -v sqlite3 >/dev/null && echo ok") != "ok\n") GTEST_SKIP() << "sqlite3 is not installed";
  Side a, b;
  StartSide("a", a, /*engine=*/true);
  StartSide("b", b);
  ASSERT_FALSE(HasFailure());
  const auto [a_link, b_link] = LinkSides(a, b);
  ASSERT_FALSE(a_link.empty() || b_link.empty());

  const std::string films = dir.Join("media/films");
  auto make = [&](const std::string& args) {
    ASSERT_EQ(std::system(("/usr/bin/ffmpeg -v error -y " + args).c_str()), 0) << args;
  };
  std::filesystem::create_directories(films + "/Amelie (2001)");
  std::filesystem::create_directories(films + "/Heat (1995)");
  const std::string mp4_path = films + "/Amelie (2001)/Amelie (2001).mp4";
  make("-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=d=4 -t 4 -c:v libx264 -preset ultrafast "
       "-c:a aac '" + mp4_path + "'");
  make("-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=d=6 -t 6 -c:v libx265 -preset ultrafast "
       "-x265-params log-level=none -c:a ac3 '" + films + "/Heat (1995)/Heat (1995).mkv'");
  std::ofstream(films + "/Heat (1995)/Heat (1995).fr.srt") << "1\n00:00:01,000 --> 00:00:03,000\nbonjour\n";
  for (const auto& e : std::filesystem::recursive_directory_iterator(films)) {
    struct timespec ts[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, e.path().c_str(), ts, 0), 0);
  }
  std::string mp4;
  {
    std::ifstream f(mp4_path, std::ios::binary);
    mp4.assign(std::istreambuf_iterator<char>(f), {});
  }
  nlohmann::json titles = FilmsLibrary(films, 2);
  ASSERT_EQ(titles.size(), 2u) << titles.dump();
  std::string films_lib;
  for (const auto& l : Call("GET", "/api/v1/libraries").second)
    if (l["name"] == "Films") films_lib = l["id"];
  const std::string grants = "/api/v1/federation/links/" + a_link + "/grants";
  auto share = [&](const std::string& level) { ShareLibrary(a, b, a_link, b_link, films_lib, level); };
  share("play");
  ASSERT_FALSE(HasFailure());
  Use(b);
  std::string amelie, heat;
  const nlohmann::json received = Call("GET", "/api/v1/items?sort=title_asc").second["items"];
  for (const auto& it : received) {
    if (it["title"] == "Amelie") amelie = it["id"];
    if (it["title"] == "Heat") heat = it["id"];
  }
  ASSERT_FALSE(amelie.empty() || heat.empty()) << received.dump();
  auto start = [&](const std::string& item) {
    return Raw("POST", "/api/v1/playback/sessions",
               R"({"item_id": ")" + item + R"(", "capabilities": {"profile": "web-chromium"}})");
  };
  auto a_sessions = [&] {
    Use(a);
    nlohmann::json live = Call("GET", "/api/v1/admin/sessions").second;
    Use(b);
    return live;
  };

  // Direct play: B's file address gives A's bytes by ranges; A runs the session as the
  // link's owner.
  testing::HttpResponse direct = start(amelie);
  ASSERT_EQ(direct.status, 201) << direct.body << b.p->Log();
  nlohmann::json dv = nlohmann::json::parse(direct.body);
  EXPECT_EQ(dv["mode"], "direct_play");
  const std::string file_url = dv["delivery"]["url"];
  Result<testing::HttpResponse> part = testing::Do(b.addr, "GET", file_url, {"Range: bytes=100-199"});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206) << part->body;
  EXPECT_TRUE(part->body == mp4.substr(100, 100));
  nlohmann::json live = a_sessions();
  ASSERT_EQ(live.size(), 1u) << live.dump();
  EXPECT_EQ(live[0]["account"]["id"], a.owner);
  EXPECT_EQ(live[0]["mode"], "direct_play");

  // A conversion on A, relayed as HLS that the engine reads back whole; the sidecar's name
  // stays on A.
  testing::HttpResponse converted = start(heat);
  ASSERT_EQ(converted.status, 201) << converted.body << b.p->Log() << a.p->Log();
  nlohmann::json cv = nlohmann::json::parse(converted.body);
  EXPECT_NE(cv["mode"], "direct_play");
  const std::string hls = cv["delivery"]["url"];
  ASSERT_TRUE(hls.ends_with("/hls/index.m3u8")) << hls;
  EXPECT_EQ(std::system(("/usr/bin/ffmpeg -v error -i 'http://" + b.addr + hls + "' -f null - 2>" +
                         dir.Join("decode.log"))
                            .c_str()),
            0)
      << testing::Shell("cat " + dir.Join("decode.log"));
  std::string sidecar;
  for (const auto& sub : cv["delivery"]["subtitles"])
    if (sub.value("external", false)) sidecar = sub["url"];
  ASSERT_FALSE(sidecar.empty()) << cv.dump();
  Result<testing::HttpResponse> vtt = testing::Do(b.addr, "GET", sidecar, {});
  ASSERT_TRUE(vtt);
  EXPECT_NE(vtt->body.find("bonjour"), std::string::npos) << vtt->body;
  EXPECT_EQ(testing::Shell("sqlite3 " + dir.Join("b/quillmere.db") +
                           " \"SELECT count(*) FROM playback_sessions WHERE plan LIKE '%fr.srt%'\""),
            "0\n");
  const std::string hls_base = hls.substr(0, hls.size() - std::string("index.m3u8").size());
  for (std::string bad : {"..%2Fx", "seg1234567.m4s", "index.m3u8%0A", "INDEX.M3U8"}) {
    Result<testing::HttpResponse> refused = testing::Do(b.addr, "GET", hls_base + bad, {});
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->status == 404 || refused->status == 409) << bad << " " << refused->status;
  }
  EXPECT_EQ(testing::Do(b.addr, "GET", hls_base.substr(0, hls_base.size() - 4) + "subtitles/S1.vtt", {})->status, 404);

  // A seek restarts A's conversion; B's view shows where it starts.
  const std::string heat_session = "/api/v1/playback/sessions/" + cv["id"].get<std::string>();
  auto [seek_status, seeked] = Call("PATCH", heat_session, R"({"position_ms": 3000})");
  ASSERT_EQ(seek_status, 200) << seeked.dump();
  EXPECT_GT(seeked["timeline_offset_ms"].get<int64_t>(), 0) << seeked.dump();
  std::string a_heat;
  for (const auto& s : a_sessions())
    if (s["mode"] != "direct_play") a_heat = s["id"];
  ASSERT_FALSE(a_heat.empty());

  // Progress: two reports while playing reach A once, a pause at once.
  auto report = [&](int seq, const std::string& state) {
    nlohmann::json ev = {{"position_ms", 3500 + seq}, {"state", state}, {"seq", seq},
                         {"client_event_at", "2030-01-01T00:00:00Z"}};
    EXPECT_EQ(Raw("PUT", heat_session + "/progress", ev.dump()).status, 204) << seq;
  };
  report(1, "playing");
  report(2, "playing");
  report(3, "paused");
  auto kinds = [&] {
    Use(a);
    std::map<std::string, int> n;
    const nlohmann::json events = Call("GET", "/api/v1/admin/sessions/" + a_heat + "/events").second["items"];
    for (const auto& e : events) n[e["kind"]]++;
    Use(b);
    return n;
  };
  std::map<std::string, int> seen;
  for (Patience wait; wait.More(); std::this_thread::sleep_for(20ms)) {
    seen = kinds();
    if (seen["paused"] > 0) break;
  }
  EXPECT_EQ(seen["paused"], 1);
  EXPECT_EQ(seen["playing"], 1);

  // Refusals of A through B.
  auto change = [&](const nlohmann::json& c) {
    Use(a);
    EXPECT_EQ(Call("PATCH", "/api/v1/federation/links/" + a_link, c.dump()).first, 200);
    Use(b);
  };
  auto code_of = [](const testing::HttpResponse& r) {
    return nlohmann::json::parse(r.body, nullptr, false).value("code", "");
  };
  change({{"max_streams", 1}});
  testing::HttpResponse third = start(amelie);
  EXPECT_EQ(third.status, 429);
  EXPECT_EQ(code_of(third), "too_many_streams");
  EXPECT_EQ(Raw("DELETE", heat_session).status, 204);
  for (Patience wait; wait.More() && a_sessions().size() != 1;) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(a_sessions().size(), 1u);
  change({{"max_streams", 5}, {"transcode_allowed", false}});
  testing::HttpResponse no_conversion = start(heat);
  EXPECT_EQ(no_conversion.status, 409);
  EXPECT_EQ(code_of(no_conversion), "transcode_not_allowed");
  testing::HttpResponse second = start(amelie);
  ASSERT_EQ(second.status, 201) << second.body;
  const std::string second_file = nlohmann::json::parse(second.body)["delivery"]["url"];

  // Shared at view now: the next media request stops A's session, then it is unknown; a new
  // play is refused once B knows the new level.
  Use(a);
  ASSERT_EQ(Call("PUT", grants,
                 nlohmann::json::array({{{"scope", "library"}, {"target_id", films_lib}, {"level", "view"}}}).dump())
                .first,
            200);
  Use(b);
  Result<testing::HttpResponse> lowered = testing::Do(b.addr, "GET", file_url, {"Range: bytes=0-9"});
  EXPECT_EQ(lowered->status, 403) << lowered->body;
  EXPECT_EQ(code_of(*lowered), "not_shared");
  Result<testing::HttpResponse> after = testing::Do(b.addr, "GET", file_url, {"Range: bytes=0-9"});
  EXPECT_EQ(after->status, 404) << after->body;
  ASSERT_EQ(Call("POST", "/api/v1/federation/links/" + b_link + "/sync").first, 200);
  testing::HttpResponse view_only = start(amelie);
  EXPECT_EQ(view_only.status, 403);
  EXPECT_EQ(code_of(view_only), "federation_play_denied");

  // A restarted forgets the sessions of linked servers.
  share("play");
  testing::HttpResponse third_play = start(amelie);
  ASSERT_EQ(third_play.status, 201) << third_play.body;
  const std::string third_file = nlohmann::json::parse(third_play.body)["delivery"]["url"];
  RestartSide(a);
  Result<testing::HttpResponse> forgotten = testing::Do(b.addr, "GET", third_file, {"Range: bytes=0-9"});
  EXPECT_EQ(forgotten->status, 404) << forgotten->body;
  EXPECT_EQ(code_of(*forgotten), "not_found");
  (void)second_file;
  for (Side* s : {&a, &b}) {
    s->p->Signal(SIGTERM);
    EXPECT_EQ(s->p->Wait(), 0) << s->p->Log();
  }
}

// A linked server's film copied into a local library: refused while shared at play, then
// queued, fetched byte for byte with the holding server's times (two versions of one file
// name kept apart), and scanned into a local title.
TEST_F(Serve, CopiesALinkedServersFilmIntoALocalLibrary) {
  if (access("/usr/bin/ffmpeg", X_OK) != 0) GTEST_SKIP() << "ffmpeg is not installed";
  Side a, b;
  StartSide("a", a);
  StartSide("b", b);
  ASSERT_FALSE(HasFailure());
  const auto [a_link, b_link] = LinkSides(a, b);
  ASSERT_FALSE(a_link.empty() || b_link.empty());

  const std::string films = dir.Join("media/films");
  const std::string base = films + "/Amelie (2001)";
  for (const char* v : {"v1", "v2"}) std::filesystem::create_directories(base + "/" + v);
  const std::string v1 = base + "/v1/Amelie (2001).mp4", v2 = base + "/v2/Amelie (2001).mp4";
  for (const auto& [path, seconds] : {std::pair{v1, 2}, std::pair{v2, 3}}) {
    const std::string d = std::to_string(seconds);
    ASSERT_EQ(std::system(("/usr/bin/ffmpeg -v error -y -f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i sine=d=" +
                           d + " -t " + d + " -c:v libx264 -preset ultrafast -c:a aac '" + path + "'")
                              .c_str()),
              0);
  }
  const time_t old = time(nullptr) - 7200;
  for (const auto& e : std::filesystem::recursive_directory_iterator(films)) {
    struct timespec ts[2] = {{old, 0}, {old, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, e.path().c_str(), ts, 0), 0);
  }
  Use(a);
  nlohmann::json titles = FilmsLibrary(films, 1);
  ASSERT_EQ(titles.size(), 1u) << titles.dump();
  std::string films_lib;
  for (const auto& l : Call("GET", "/api/v1/libraries").second)
    if (l["name"] == "Films") films_lib = l["id"];
  auto share = [&](const std::string& level) { ShareLibrary(a, b, a_link, b_link, films_lib, level); };
  share("play");
  ASSERT_FALSE(HasFailure());
  Use(b);
  const std::string copies = dir.Join("b-media/films");
  std::filesystem::create_directories(copies);
  AddLibrary("Copies", "movies", copies);
  std::string copies_lib, amelie;
  for (const auto& l : Call("GET", "/api/v1/libraries").second)
    if (l["name"] == "Copies") copies_lib = l["id"];
  const nlohmann::json received = Call("GET", "/api/v1/items?sort=title_asc").second["items"];
  for (const auto& it : received)
    if (it["title"] == "Amelie") amelie = it["id"];
  ASSERT_FALSE(copies_lib.empty() || amelie.empty()) << received.dump();
  const std::string ask = nlohmann::json{{"item_id", amelie}, {"library_id", copies_lib}}.dump();

  testing::HttpResponse denied = Raw("POST", "/api/v1/federation/copies", ask);
  EXPECT_EQ(denied.status, 403) << denied.body;
  EXPECT_EQ(nlohmann::json::parse(denied.body, nullptr, false).value("code", ""), "federation_copy_denied");
  nlohmann::json mine = Call("GET", "/api/v1/federation/copies").second;
  ASSERT_EQ(mine.size(), 1u) << mine.dump();
  EXPECT_EQ(mine[0]["state"], "refused");
  EXPECT_EQ(mine[0]["title"], "—");
  EXPECT_EQ(Raw("POST", "/api/v1/federation/copies",
                nlohmann::json{{"item_id", copies_lib}, {"library_id", copies_lib}}.dump())
                .status,
            400);

  // B's owner watched 40 minutes of the federated film, and once to the end before.
  const bool tool = testing::Shell("command -v sqlite3 >/dev/null && echo ok") == "ok\n";
  if (tool) {
    std::ofstream(dir.Join("watched.sql"))
        << "INSERT INTO playback_progress (account_id, item_id, position_ms, duration_ms, completed, client_event_at, "
           "updated_at) SELECT (SELECT id FROM accounts LIMIT 1), id, 2400000, 6000000, 0, 1000, 1000 FROM media_items "
           "WHERE title = 'Amelie';\n"
           "INSERT INTO watch_history (id, account_id, item_id, watched_at) SELECT randomblob(16), "
           "(SELECT id FROM accounts LIMIT 1), id, w FROM media_items, (SELECT 500 AS w UNION SELECT 900) "
           "WHERE title = 'Amelie';\n";
    ASSERT_EQ(testing::Shell("sqlite3 " + dir.Join("b/quillmere.db") + " < " + dir.Join("watched.sql") + " && echo ok"),
              "ok\n");
  }
  share("copy");
  auto [status, queued] = Call("POST", "/api/v1/federation/copies", ask);
  ASSERT_EQ(status, 202) << queued.dump() << b.p->Log();
  EXPECT_EQ(queued["state"], "queued");
  EXPECT_EQ(queued["title"], "Amelie");
  EXPECT_EQ(queued["bytes_total"], std::filesystem::file_size(v1) + std::filesystem::file_size(v2));
  nlohmann::json copy;
  for (Patience wait; wait.More(); std::this_thread::sleep_for(20ms)) {
    copy = Call("GET", "/api/v1/federation/links/" + b_link + "/copies").second[0];
    if (copy["state"] != "queued" && copy["state"] != "running") break;
  }
  ASSERT_EQ(copy["state"], "done") << copy.dump() << b.p->Log();
  EXPECT_EQ(copy["bytes_done"], copy["bytes_total"]);
  const std::string placed = copies + "/Amelie (2001)";
  // Each version's file once, whichever the holding server lists first.
  auto same = [](const std::string& x, const std::string& y) {
    return std::system(("cmp -s '" + x + "' '" + y + "'").c_str()) == 0;
  };
  const std::string first = placed + "/Amelie (2001).mp4", second = placed + "/Amelie (2001) (1).mp4";
  EXPECT_TRUE((same(first, v1) && same(second, v2)) || (same(first, v2) && same(second, v1)))
      << testing::Shell("ls -laR '" + placed + "'");
  for (const std::string& path : {first, second}) {
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mtim.tv_sec, old) << path;
  }
  // The scan that follows makes the copy a local title of the library.
  size_t local = 0;
  std::string copied;
  for (Patience wait; wait.More() && local == 0; std::this_thread::sleep_for(50ms)) {
    local = 0;
    const nlohmann::json items = Call("GET", "/api/v1/items?sort=title_asc").second["items"];
    for (const auto& it : items) {
      if (it["title"] != "Amelie" || it["id"] == amelie) continue;
      ++local;
      copied = it["id"];
    }
  }
  EXPECT_EQ(local, 1u);
  // The resume point and the history moved to the copy (the history once).
  if (tool && !copied.empty()) {
    std::string resumed;
    for (Patience wait; wait.More(); std::this_thread::sleep_for(100ms)) {
      resumed = Call("GET", "/api/v1/me/continue").second.dump();
      if (resumed.find(copied) != std::string::npos) break;
    }
    EXPECT_NE(resumed.find(copied), std::string::npos) << resumed << b.p->Log();
    EXPECT_NE(resumed.find("2400000"), std::string::npos) << resumed;
    EXPECT_EQ(testing::Shell("sqlite3 " + dir.Join("b/quillmere.db") +
                             " \"SELECT count(*), max(watched_at) FROM watch_history h JOIN media_items i ON i.id = "
                             "h.item_id JOIN library_sources s ON s.library_id = i.library_id WHERE s.root_path = '" +
                             copies + "'\""),
              "1|900\n");
  }
  for (Side* s : {&a, &b}) {
    s->p->Signal(SIGTERM);
    EXPECT_EQ(s->p->Wait(), 0) << s->p->Log();
  }
}

// Saved subtitles in serve on a generated film: refused without a module or a right, a file
// saved in the film's folder of saved subtitles shown on the detail page and played as
// WebVTT, then removed by its track id only.
TEST_F(Serve, SavedSubtitlesShowPlayAndGoByTheirTrackID) {
  if (access("/usr/bin/ffmpeg", X_OK) != 0 || access("/usr/bin/ffprobe", X_OK) != 0)
    GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
  const std::string films = dir.Join("media/films");
  std::filesystem::create_directories(films);
  ASSERT_EQ(std::system(("/usr/bin/ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=d=2 "
                         "-t 2 -c:v libx264 -preset ultrafast -c:a aac '" + films + "/Film (2001).mp4'")
                            .c_str()),
            0);
  // An hour old: the scanner takes it as settled at once.
  struct timespec ts[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (films + "/Film (2001).mp4").c_str(), ts, 0), 0);
  std::map<std::string, std::string> env;
  std::unique_ptr<ServerProcess> p = StartWithSetupCode(env);
  ASSERT_FALSE(HasFailure());
  SignInOwner(env);
  AddLibrary("Films", "movies", films);
  // The film once analysed (its version no longer waits for its analysis).
  std::string item;
  for (Patience wait; wait.More() && item.empty();) {
    nlohmann::json items = Call("GET", "/api/v1/items").second["items"];
    if (items.size() == 1) {
      nlohmann::json d = Call("GET", "/api/v1/items/" + items[0].value("id", "")).second;
      if (d.dump().find("analyzed_at") != std::string::npos) item = items[0]["id"];
    }
    if (item.empty()) std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(item.empty()) << p->Log();
  const std::string base = "/api/v1/items/" + item + "/subtitles";

  auto [status, body] = Call("POST", base + "/search", R"({"languages": ["fr"]})");
  EXPECT_EQ(status, 409) << body;
  EXPECT_EQ(body["code"], "subtitles_unavailable");
  EXPECT_EQ(body["title"], "no subtitle module is enabled");
  auto [bad, bad_body] = Call("POST", base + "/search", R"({"version_id": "x", "languages": ["fr"]})");
  EXPECT_EQ(bad, 400);
  EXPECT_EQ(bad_body["detail"], "version_id: malformed");

  // The film's file, as the database knows it.
  std::string file_id;
  {
    Context ctx;
    auto db = sqlitedb::DB::Open(ctx, dir.Join("data/quillmere.db")).value();
    sqlitedb::Bytes raw = sqlitedb::QueryOne<sqlitedb::Bytes>(ctx, db->Reader(), "SELECT id FROM media_files", {},
                                                              [](sqlitedb::Rows& r, sqlitedb::Bytes& v) {
                                                                return r.Scan(v);
                                                              })
                              .value();
    file_id = id::FromBytes(raw).value().String();
    (void)db->Close();
  }
  const std::string saved = dir.Join("data/subtitles/" + file_id);
  std::filesystem::create_directories(saved);
  std::ofstream(saved + "/1.fre.srt") << "1\n00:00:00,500 --> 00:00:01,500\nBonjour\n";
  std::ofstream(saved + "/.from-1") << "subtitles.opensubtitles:42";

  nlohmann::json detail = Call("GET", "/api/v1/items/" + item).second;
  nlohmann::json track;
  for (const auto& t : detail["editions"][0]["versions"][0]["subtitles"])
    if (t.value("saved", false)) track = t;
  ASSERT_TRUE(track.is_object()) << detail.dump();
  const std::string track_id = track["id"];
  EXPECT_TRUE(track_id.starts_with("s9") && track_id.size() == 7) << track_id;
  EXPECT_EQ(track["label"], "OpenSubtitles");
  EXPECT_EQ(track["language"], "fre");
  EXPECT_EQ(track["external"], true);

  testing::HttpResponse start = Raw("POST", "/api/v1/playback/sessions",
                                    R"({"item_id": ")" + item +
                                        R"(", "subtitle_track_id": ")" + track_id +
                                        R"(", "capabilities": {"profile": "web-chromium"}})");
  ASSERT_EQ(start.status, 201) << start.body;
  std::string vtt_url;
  nlohmann::json view = nlohmann::json::parse(start.body);
  for (const auto& s : view["delivery"]["subtitles"])
    if (s.value("track_id", "") == track_id) vtt_url = s.value("url", "");
  ASSERT_FALSE(vtt_url.empty()) << track_id << " " << start.body;
  Result<testing::HttpResponse> vtt = testing::Do(addr_, "GET", vtt_url, {});
  ASSERT_TRUE(vtt);
  EXPECT_EQ(vtt->status, 200);
  EXPECT_TRUE(vtt->body.starts_with("WEBVTT")) << vtt->body;
  EXPECT_NE(vtt->body.find("Bonjour"), std::string::npos) << vtt->body;

  // A member without the right to download is refused on all three routes.
  nlohmann::json inv = Call("POST", "/api/v1/invitations", R"({"role": "adult"})").second;
  const std::string owner_bearer = bearer_;
  bearer_.clear();
  nlohmann::json member = Call("POST", "/api/v1/invitations/by-code/" + inv.value("code", "") + "/accept",
                               nlohmann::json{{"email", "ines@example.org"},
                                              {"password", "Kx9#mPq2vL-ines"},
                                              {"display_name", "Inès"},
                                              {"device", {{"client", "web"}}},
                                              {"session_mode", "token"}}
                                   .dump())
                              .second;
  bearer_ = "Authorization: Bearer " + member.value("token", "");
  EXPECT_EQ(Call("POST", base + "/search", R"({"languages": ["fr"]})").first, 403);
  EXPECT_EQ(Call("POST", base, R"({"result_id": "1", "language": "fr"})").first, 403);
  EXPECT_EQ(Call("DELETE", base + "/" + track_id).first, 403);
  bearer_ = owner_bearer;

  for (const std::string bad_track : {"s12", "12", "a3"}) {
    auto [code, refused] = Call("DELETE", base + "/" + bad_track);
    EXPECT_EQ(code, 404) << bad_track;
    EXPECT_EQ(refused["title"], "no such saved subtitle") << bad_track;
  }
  EXPECT_EQ(Raw("DELETE", base + "/" + track_id).status, 204);
  EXPECT_FALSE(std::filesystem::exists(saved + "/1.fre.srt"));
  EXPECT_FALSE(std::filesystem::exists(saved + "/.from-1"));
  detail = Call("GET", "/api/v1/items/" + item).second;
  EXPECT_EQ(detail.dump().find("\"saved\":true"), std::string::npos) << detail.dump();
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->Log();
}

// The blueprint studio as an administrator reaches it: the catalogues, a draft saved and
// listed, an image made by ffmpeg stored and served back, and a body nested three million
// levels deep refused while the server keeps serving.
TEST_F(Serve, TheStudioKeepsDraftsAndImages) {
  std::map<std::string, std::string> env;
  auto p = StartWithSetupCode(env);
  SignInOwner(env);
  auto [cstatus, cards] = Call("GET", "/api/v1/admin/blueprints/cards");
  ASSERT_EQ(cstatus, 200) << p->Log();
  EXPECT_EQ(cards["format"], 2);
  EXPECT_EQ(cards["widgets"].size(), 15u);

  const std::string drafts = "/api/v1/admin/blueprints/drafts";
  auto [pstatus, draft] = Call("PUT", drafts + "/x.demo", R"({"manifest": {"name": "Démo"}, "graph": {"format": 2}})");
  ASSERT_EQ(pstatus, 200) << draft.dump();
  EXPECT_TRUE(draft.contains("updated_at"));
  auto [lstatus, list] = Call("GET", drafts);
  ASSERT_EQ(list["drafts"].size(), 1u) << list.dump();
  EXPECT_EQ(list["drafts"][0]["name"], "Démo");
  EXPECT_EQ(list["can_install"], true);  // serve has its module store
  struct stat st;
  ASSERT_EQ(::stat(dir.Join("data/blueprints").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  if (access("/usr/bin/ffmpeg", X_OK) == 0) {
    const std::string png = dir.Join("logo.png");
    std::string cmd = "/usr/bin/ffmpeg -v quiet -f lavfi -i color=c=red:s=8x8 -frames:v 1 -y " + png;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(png, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An image is sent as bytes, with no other content type.
    Result<testing::HttpResponse> sent =
        testing::Do(addr_, "PUT", drafts + "/x.demo/assets/logo.png",
                    {"Content-Type: application/octet-stream", "Origin: http://" + addr_, bearer_}, bytes);
    ASSERT_TRUE(sent);
    testing::HttpResponse put = *sent;
    EXPECT_EQ(put.status, 204) << put.body;
    testing::HttpResponse got = Raw("GET", drafts + "/x.demo/assets/logo.png");
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, bytes);
    EXPECT_EQ(got.header.Get("Content-Type"), "image/png");
  }

  testing::HttpResponse deep = Raw("PUT", drafts + "/x.demo", R"({"manifest": {}, "graph": )" + std::string(3000000, '['));
  EXPECT_EQ(deep.status, 400);
  EXPECT_EQ(nlohmann::json::parse(deep.body, nullptr, false).value("detail", ""),
            "invalid JSON body: nested deeper than 512 levels");
  EXPECT_EQ(Call("GET", drafts).first, 200);
  EXPECT_EQ(Raw("DELETE", drafts + "/x.demo").status, 204);
  EXPECT_EQ(Call("GET", drafts).second["drafts"].size(), 0u);
}

// A studio trial in the running server: a draft's check reaches a server of the household
// through its configured address, and a request to a host the draft never declared is
// refused without its query (and the key in it) reaching the answer.
TEST_F(Serve, TheStudioTriesADraft) {
  testing::TestServer household([](const testing::SeenRequest& r) {
    return testing::Reply{.status = 200, .headers = {}, .body = "pong " + r.target};
  });
  std::map<std::string, std::string> env;
  auto p = StartWithSetupCode(env);
  SignInOwner(env);
  const std::string drafts = "/api/v1/admin/blueprints/drafts";
  ASSERT_EQ(Call("PUT", drafts + "/x.demo", R"({"manifest": {}, "graph": {"format": 2}})").first, 200) << p->Log();

  nlohmann::json manifest = {{"protocol", 1},  {"id", "x.demo"},         {"version", "1.0"},           {"name", "Demo"},
                             {"description", ""}, {"category", "metadata"}, {"support", "experimental"},
                             {"requires", nlohmann::json::array()},
                             {"engine", {{"id", "engine.blueprint"}, {"format", 1}}},
                             {"capabilities", {{"network_configured", {{"setting", "url"}, {"why", "votre serveur"}}}}},
                             {"settings", {{{"key", "url"}, {"label", "Adresse"}, {"type", "text"}, {"required", true}}}},
                             {"surfaces", nlohmann::json::array()}};
  blueprint::build::B b;
  b.N("c", "event.check");
  b.N("x", "http.request", {{"method", "GET"}, {"setting", "url"}, {"path", "/p/{name}?q=1"}}, {{"name", "a b"}});
  b.N("r", "return.check", {{"state", "ok"}}, {{"message", "←x.body"}});
  b.Then({"c", "x", "r"});
  nlohmann::json body = {{"draft", "x.demo"},
                         {"manifest", manifest},
                         {"graph", nlohmann::json::parse(b.JSON())},
                         {"event", "check"},
                         {"settings", {{"url", "http://127.0.0.1:" + std::to_string(household.port())}}}};
  auto [status, res] = Call("POST", "/api/v1/admin/blueprints/trial", body.dump());
  ASSERT_EQ(status, 200) << res.dump() << p->Log();
  EXPECT_EQ(res["result"]["state"], "ok") << res.dump();
  EXPECT_EQ(res["result"]["message"], "pong /p/a%20b?q=1");
  ASSERT_EQ(res["requests"].size(), 1u) << res.dump();
  EXPECT_EQ(res["requests"][0]["status"], 200);

  blueprint::build::B pub;
  pub.N("c", "event.check");
  pub.N("x", "http.public", {{"method", "GET"}}, {{"url", "https://example.org/p?api_key=s3cret"}});
  pub.N("r", "return.check", {{"state", "ok"}});
  pub.Then({"c", "x", "r"});
  manifest["capabilities"] = nlohmann::json::object();
  manifest["settings"] = nlohmann::json::array();
  body["manifest"] = manifest;
  body["graph"] = nlohmann::json::parse(pub.JSON());
  body.erase("settings");
  testing::HttpResponse refused = Raw("POST", "/api/v1/admin/blueprints/trial", body.dump());
  ASSERT_EQ(refused.status, 200) << refused.body;
  EXPECT_EQ(refused.body.find("s3cret"), std::string::npos) << refused.body;
  EXPECT_EQ(nlohmann::json::parse(refused.body)["requests"][0]["error"], "host_refused") << refused.body;
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->Log();
}

// The TMDB and OpenSubtitles starters are offered in the starter table's order, drafts
// started from them check (TMDB's clean; the manifest's promises the OpenSubtitles graph does
// not keep yet told apart), and an administrator tries their functions from harnesses of the
// drafts' graphs, and TMDB's details flow itself.
TEST_F(Serve, TheTMDBAndOpenSubtitlesStartersAreOffered) {
  std::map<std::string, std::string> env;
  auto p = StartWithSetupCode(env);
  SignInOwner(env);
  const std::string base = "/api/v1/admin/blueprints";
  auto [estatus, ex] = Call("GET", base + "/examples");
  ASSERT_EQ(estatus, 200) << p->Log();
  std::vector<std::string> keys;
  for (const nlohmann::json& e : ex["examples"]) keys.push_back(e["key"]);
  auto tmdb = std::ranges::find(keys, "fiches-tmdb");
  ASSERT_NE(tmdb, keys.end()) << ex.dump();
  EXPECT_LT(tmdb, std::ranges::find(keys, "routes-telechargements"));
  const nlohmann::json& e = ex["examples"][tmdb - keys.begin()];
  EXPECT_EQ(e["name"], "TMDB (films et séries)");
  EXPECT_GT(e["cards"].get<int>(), 100);

  auto [sstatus, draft] = Call("POST", base + "/drafts/x.tmdb/start", R"({"example": "fiches-tmdb", "name": ""})");
  ASSERT_EQ(sstatus, 201) << draft.dump();
  EXPECT_EQ(draft["manifest"]["id"], "x.tmdb");
  EXPECT_EQ(draft["manifest"]["settings"][0]["key"], "api_key");
  nlohmann::json check = {{"manifest", draft["manifest"]}, {"graph", draft["graph"]}, {"draft", "x.tmdb"}};
  auto [cstatus, checked] = Call("POST", base + "/check", check.dump());
  ASSERT_EQ(cstatus, 200);
  EXPECT_FALSE(checked.contains("error") || checked.contains("manifest_error") ||
               checked.contains("capabilities_error"))
      << checked.dump();

  // The draft's functions tried in the studio: its check replaced by calls with literal
  // documents, as an administrator tries a function before using it.
  EXPECT_EQ(draft["graph"]["functions"].size(), 14u);
  blueprint::build::B h;
  h.N("ev", "event.check");
  h.N("cert", "function.call", {{"function", "cert"}},
      {{"country", "FR"},
       {"doc", {{"release_dates", {{"results", {{{"iso_3166_1", "FR"}, {"release_dates", {{{"certification", "12"}}}}}}}}}}}});
  h.N("genre", "function.call", {{"function", "genre"}}, {{"french", true}, {"name", "Kids"}});
  h.N("role", "function.call", {{"function", "role"}}, {{"character", "Narrator (voice)"}, {"french", true}});
  h.N("pick", "function.call", {{"function", "pick"}},
      {{"kind", "poster"}, {"lang", "fr"}, {"list", {{{"file_path", "/p.jpg"}, {"iso_639_1", "fr"}}}}, {"own", ""}});
  h.N("path", "record.get", {{"field", "path"}, {"type", "text"}}, {{"record", "←first.item"}});
  h.N("first", "list.get", {{"type", "record"}}, {{"index", 0}, {"list", "←pick.images"}});
  h.N("out", "text.format", {{"template", "{c}|{g}|{r}|{p}"}},
      {{"c", "←cert.cert"}, {"g", "←genre.name"}, {"p", "←path.value"}, {"r", "←role.character"}});
  h.N("ret", "return.check", {{"state", "ok"}}, {{"message", "←out.text"}});
  h.Then({"ev", "cert", "genre", "role", "pick", "ret"});
  // The check of a draft's graph whose main unit is h, as the trial route answers it.
  auto try_harness = [&](const std::string& id, const nlohmann::json& d, const blueprint::build::B& main) {
    nlohmann::json harness = nlohmann::json::parse(main.JSON());
    nlohmann::json graph = d["graph"];
    graph["nodes"] = harness["nodes"];
    graph["links"] = harness["links"];
    nlohmann::json trial = {{"draft", id}, {"manifest", d["manifest"]}, {"graph", graph}, {"event", "check"}};
    auto [tstatus, tried] = Call("POST", base + "/trial", trial.dump());
    EXPECT_EQ(tstatus, 200) << tried.dump();
    return tried;
  };
  nlohmann::json tried = try_harness("x.tmdb", draft, h);
  EXPECT_EQ(tried["result"], (nlohmann::json{{"state", "ok"}, {"message", "12|Enfants|Narrator (voix)|/p.jpg"}}))
      << tried.dump() << p->Log();
  // The draft's own details flow refuses an id that is not TMDB's, without a request.
  nlohmann::json details = {{"draft", "x.tmdb"},
                            {"manifest", draft["manifest"]},
                            {"graph", draft["graph"]},
                            {"event", "metadata_details"},
                            {"inputs", {{"kind", "movie"}, {"id", "603/credits"}}},
                            {"settings", {{"api_key", "0123456789abcdef0123456789abcdef"}}}};
  tried = Call("POST", base + "/trial", details.dump()).second;
  EXPECT_EQ(tried["error"], "metadata_not_found: TMDB ne connaît pas cette fiche") << tried.dump();
  EXPECT_EQ(tried["requests"], nlohmann::json::array()) << tried.dump();

  // The OpenSubtitles starter comes before it, and its draft checks likewise.
  auto os = std::ranges::find(keys, "sous-titres-opensubtitles");
  ASSERT_NE(os, keys.end()) << ex.dump();
  EXPECT_LT(os, std::ranges::find(keys, "fiches-tmdb"));
  EXPECT_EQ(ex["examples"][os - keys.begin()]["name"], "OpenSubtitles");
  std::tie(sstatus, draft) =
      Call("POST", base + "/drafts/x.os/start", R"({"example": "sous-titres-opensubtitles", "name": ""})");
  ASSERT_EQ(sstatus, 201) << draft.dump();
  EXPECT_EQ(draft["manifest"]["capabilities"]["network_hosts"][0]["host"], "api.opensubtitles.com");
  check = {{"manifest", draft["manifest"]}, {"graph", draft["graph"]}, {"draft", "x.os"}};
  std::tie(cstatus, checked) = Call("POST", base + "/check", check.dump());
  ASSERT_EQ(cstatus, 200);
  EXPECT_FALSE(checked.contains("error") || checked.contains("manifest_error")) << checked.dump();
  // What refusal makes of an HTTP 403 without a word of explanation.
  blueprint::build::B r;
  r.N("ev", "event.check");
  r.N("call", "function.call", {{"function", "refusal"}}, {{"body", ""}, {"status", 403}});
  r.N("ret", "return.check", {{"state", "ok"}}, {{"message", "←call.message"}});
  r.Then({"ev", "call", "ret"});
  tried = try_harness("x.os", draft, r);
  EXPECT_EQ(tried["result"],
            (nlohmann::json{{"state", "ok"}, {"message", "OpenSubtitles : OpenSubtitles refuse (HTTP 403)."}}))
      << tried.dump();
  // The draft's own check: the key asked for, then, with a key and no account, nothing to
  // ask OpenSubtitles.
  EXPECT_EQ(draft["graph"]["functions"].size(), 20u);
  nlohmann::json own = {{"draft", "x.os"}, {"manifest", draft["manifest"]}, {"graph", draft["graph"]}, {"event", "check"}};
  tried = Call("POST", base + "/trial", own.dump()).second;
  EXPECT_EQ(tried["result"],
            (nlohmann::json{{"state", "setup_needed"},
                            {"message", "Renseignez la clé d'application OpenSubtitles dans les réglages du module."}}))
      << tried.dump();
  own["settings"] = {{"api_key", "clef"}};
  tried = Call("POST", base + "/trial", own.dump()).second;
  EXPECT_EQ(tried["result"], (nlohmann::json{{"state", "ok"}, {"message", ""}})) << tried.dump();
  EXPECT_EQ(tried["requests"], nlohmann::json::array()) << tried.dump();
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->Log();
}

// A draft started from the download routes starter, checked, packed as a module archive,
// staged and installed; the installed module is then a starting point of its own.
TEST_F(Serve, AStarterBecomesAnInstalledModule) {
  std::map<std::string, std::string> env;
  auto p = StartWithSetupCode(env);
  SignInOwner(env);
  const std::string base = "/api/v1/admin/blueprints";
  auto [estatus, ex] = Call("GET", base + "/examples");
  ASSERT_EQ(estatus, 200) << p->Log();
  EXPECT_EQ(ex["installed"], nlohmann::json::array());
  nlohmann::json routes;
  for (const nlohmann::json& e : ex["examples"])
    if (e["key"] == "routes-telechargements") routes = e;
  EXPECT_EQ(routes["cards"], 24) << ex.dump();

  auto [sstatus, draft] = Call("POST", base + "/drafts/x.routes/start",
                               R"({"example": "routes-telechargements", "name": "  Mes routes "})");
  ASSERT_EQ(sstatus, 201) << draft.dump();
  EXPECT_EQ(draft["manifest"]["name"], "Mes routes");
  nlohmann::json check = {{"manifest", draft["manifest"]}, {"graph", draft["graph"]}, {"draft", "x.routes"}};
  auto [cstatus, checked] = Call("POST", base + "/check", check.dump());
  ASSERT_EQ(cstatus, 200);
  EXPECT_FALSE(checked.contains("error") || checked.contains("manifest_error") || checked.contains("capabilities_error"))
      << checked.dump();

  // The review of the packed draft, as the community catalogue would see it.
  auto [rstatus, reviewed] = Call("POST", base + "/drafts/x.routes/review");
  ASSERT_EQ(rstatus, 200) << reviewed.dump() << p->Log();
  EXPECT_EQ(reviewed["report"]["passed"], true) << reviewed.dump();
  EXPECT_EQ(reviewed["report"]["findings"][0]["rule"], "content") << reviewed.dump();
  EXPECT_EQ(reviewed["report"]["findings"][0]["level"], "warn");
  EXPECT_TRUE(reviewed["sheet"].get<std::string>().starts_with(
      "# Relecture : Mes routes\n\n`x.routes` version 1.0.0\n\n"
      "**Vérification automatique : passée.** La décision reste au relecteur.\n"))
      << reviewed["sheet"];
  nlohmann::json broken = {{"manifest", {{"id", "x.broken"}}}, {"graph", draft["graph"]}};
  ASSERT_EQ(Call("PUT", base + "/drafts/x.broken", broken.dump()).first, 200);
  auto [bstatus, refused] = Call("POST", base + "/drafts/x.broken/review");
  ASSERT_EQ(bstatus, 200) << refused.dump();
  ASSERT_EQ(refused["report"]["findings"].size(), 1u) << refused.dump();
  EXPECT_EQ(refused["report"]["findings"][0]["rule"], "package");
  EXPECT_EQ(refused["report"]["passed"], false);
  EXPECT_EQ(refused["sheet"].get<std::string>().find("## Ce que fait"), std::string::npos);

  // The archive: the module's two files, the same bytes each time, nothing left behind.
  testing::HttpResponse pkg = Raw("GET", base + "/drafts/x.routes/package");
  ASSERT_EQ(pkg.status, 200) << pkg.body;
  EXPECT_EQ(pkg.header.Get("Content-Disposition"), R"(attachment; filename="x.routes.qmmod")");
  EXPECT_EQ(Raw("GET", base + "/drafts/x.routes/package").body, pkg.body);
  const std::string archive = dir.Join("x.routes.qmmod");
  std::ofstream(archive, std::ios::binary) << pkg.body;
  if (access("/usr/bin/tar", X_OK) == 0) {
    std::string listed;
    FILE* f = popen(("/usr/bin/tar -tzf " + archive).c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[256];
    while (size_t n = fread(buf, 1, sizeof buf, f)) listed.append(buf, n);
    EXPECT_EQ(pclose(f), 0);
    EXPECT_EQ(listed, "graph.json\nmanifest.json\n");
  }
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("qmmod-")) << e.path();

  auto [gstatus, offer] = Call("POST", base + "/drafts/x.routes/stage");
  ASSERT_EQ(gstatus, 200) << offer.dump();
  EXPECT_EQ(offer["source"], "file");
  ASSERT_TRUE(offer.contains("token")) << offer.dump();
  nlohmann::json install = {{"capabilities_digest", offer["capabilities_digest"]}, {"accept_risk", true}};
  auto [istatus, installed] =
      Call("POST", "/api/v1/admin/module-store/files/" + offer["token"].get<std::string>() + "/install", install.dump());
  ASSERT_LT(istatus, 300) << installed.dump() << p->Log();

  ex = Call("GET", base + "/examples").second;
  ASSERT_EQ(ex["installed"].size(), 1u) << ex.dump();
  EXPECT_EQ(ex["installed"][0]["key"], "module:x.routes");
  EXPECT_EQ(ex["installed"][0]["name"], "Mes routes");
  EXPECT_EQ(ex["installed"][0]["cards"], 24);
  auto [fstatus, copy] = Call("POST", base + "/drafts/x.copy/start", R"({"example": "module:x.routes", "name": ""})");
  ASSERT_EQ(fstatus, 201) << copy.dump();
  EXPECT_EQ(copy["manifest"]["id"], "x.copy");
  EXPECT_EQ(copy["manifest"]["name"], "Mes routes");
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->Log();
}

// The built-in starters as an administrator finds them in the studio: listed in the table's
// order, each starting a draft that checks clean. A draft of the IPTV starter is tried against
// a playlist of the household, one of the MusicBrainz starter refuses a cover it cannot ask
// for; the drafts are installed, where they wait for the engine of described modules.
TEST_F(Serve, TheStudioOffersTheBuiltInStarters) {
  testing::TestServer household([](const testing::SeenRequest& r) {
    if (r.target == "/feed.xml")
      return testing::Reply{.status = 200,
                            .headers = {},
                            .body = "<rss version=\"2.0\"><channel><title>Le quartier</title>"
                                    "<item><title>Marché</title><guid>m</guid></item></channel></rss>"};
    if (r.target != "/list.m3u") return testing::Reply{.status = 404, .headers = {}, .body = ""};
    return testing::Reply{.status = 200,
                          .headers = {},
                          .body = "#EXTM3U url-tvg=\"http://guide.example/epg.xml\"\n"
                                  "#EXTINF:-1 group-title=\"Sport\",Sport 1\nhttp://streams.example/s1.ts\n"
                                  "#EXTINF:-1 group-title=\"Info\",Info\nhttps://streams.example/info.ts\n"
                                  "#EXTINF:-1,Caméra\nrtsp://cams.example/1\n"};
  });
  std::map<std::string, std::string> env;
  auto p = StartWithSetupCode(env);
  SignInOwner(env);
  const std::string base = "/api/v1/admin/blueprints";
  auto [estatus, ex] = Call("GET", base + "/examples");
  ASSERT_EQ(estatus, 200) << p->Log();
  std::vector<std::string> keys;
  std::map<std::string, nlohmann::json> by_key;
  for (const nlohmann::json& e : ex["examples"]) {
    keys.push_back(e["key"]);
    by_key[e["key"]] = e;
  }
  struct Listed {
    std::string key, id;
    int cards;
    std::string placement;  // of the screen shown in the list; empty: no screen
  };
  const std::vector<Listed> listed = {
      {"rss-accueil", "x.rss", 50, "home"},
      {"exemple-surfaces", "x.demo", 113, "nav"},
      {"recherche-torznab", "x.torznab", 116, ""},
      {"client-transmission", "x.transmission", 160, ""},
      {"client-qbittorrent", "x.qbittorrent", 211, ""},
      {"debrid-megadebrid", "x.megadebrid", 134, ""},
      {"sous-titres-opensubtitles", "x.opensubtitles", 492, ""},
      {"fiches-tmdb", "x.fiches", 638, ""},
      {"routes-telechargements", "x.routes", 24, ""},
      {"albums-musicbrainz", "x.albums", 85, ""},
      {"tv-iptv", "x.iptv", 51, ""},
      {"tv-freebox", "x.freebox", 331, ""},
  };
  // Every starter, in the table's order.
  std::vector<std::string> want;
  for (const Listed& l : listed) want.push_back(l.key);
  EXPECT_EQ(keys, want) << ex.dump();
  for (const Listed& l : listed) {
    const nlohmann::json& e = by_key[l.key];
    EXPECT_EQ(e["cards"], l.cards) << l.key;
    EXPECT_EQ(e.contains("screen"), !l.placement.empty()) << e.dump();
    if (!l.placement.empty()) { EXPECT_EQ(e["placement"], l.placement) << l.key; }
    nlohmann::json start = {{"example", l.key}, {"name", ""}};
    auto [sstatus, draft] = Call("POST", base + "/drafts/" + l.id + "/start", start.dump());
    ASSERT_EQ(sstatus, 201) << draft.dump();
    nlohmann::json check = {{"manifest", draft["manifest"]}, {"graph", draft["graph"]}, {"draft", l.id}};
    auto [cstatus, checked] = Call("POST", base + "/check", check.dump());
    ASSERT_EQ(cstatus, 200);
    EXPECT_FALSE(checked.contains("error") || checked.contains("manifest_error") ||
                 checked.contains("capabilities_error"))
        << l.key << " " << checked.dump();
  }

  // The IPTV draft tried as it will run: the household's playlist, one group kept.
  nlohmann::json draft = Call("GET", base + "/drafts/x.iptv").second;
  nlohmann::json trial = {{"draft", "x.iptv"},
                          {"manifest", draft["manifest"]},
                          {"graph", draft["graph"]},
                          {"event", "tv_channels"},
                          {"settings", {{"playlist", household.URL("/list.m3u")}, {"groups", " sport "}}}};
  auto [tstatus, tried] = Call("POST", base + "/trial", trial.dump());
  ASSERT_EQ(tstatus, 200) << tried.dump();
  ASSERT_EQ(tried["result"]["channels"].size(), 1u) << tried.dump();
  EXPECT_EQ(tried["result"]["channels"][0]["name"], "Sport 1");
  EXPECT_EQ(tried["result"]["guide_url"], "http://guide.example/epg.xml");
  trial["event"] = "check";
  trial["settings"]["playlist"] = household.URL("/gone.m3u");
  tried = Call("POST", base + "/trial", trial.dump()).second;
  EXPECT_EQ(tried["result"]["state"], "setup_needed") << tried.dump();
  EXPECT_EQ(tried["result"]["message"], "la liste M3U répond HTTP 404");

  // The RSS draft's home row, drawn as the apps would receive it.
  draft = Call("GET", base + "/drafts/x.rss").second;
  trial = {{"draft", "x.rss"},
           {"manifest", draft["manifest"]},
           {"graph", draft["graph"]},
           {"event", "surface_render"},
           {"surface", "row"},
           {"settings", {{"feed_url", household.URL("/feed.xml")}, {"count", 10}}}};
  tried = Call("POST", base + "/trial", trial.dump()).second;
  ASSERT_TRUE(tried.contains("preview")) << tried.dump();
  EXPECT_EQ(tried["preview"]["blocks"][0]["items"][0]["title"], "Marché") << tried.dump();
  EXPECT_EQ(tried["preview"]["blocks"][0]["items"][0]["subtitle"], "Le quartier");

  // The showcase draft has its two images, which its page shows; its counter is kept in the
  // draft's trial folder from one trial to the next.
  auto [astatus, assets] = Call("GET", base + "/drafts/x.demo/assets");
  ASSERT_EQ(astatus, 200) << assets.dump();
  ASSERT_EQ(assets["assets"].size(), 2u) << assets.dump();
  EXPECT_EQ(assets["assets"][0]["name"], "logo.png");
  EXPECT_EQ(assets["assets"][1]["name"], "note.png");
  draft = Call("GET", base + "/drafts/x.demo").second;
  trial = {{"draft", "x.demo"},
           {"manifest", draft["manifest"]},
           {"graph", draft["graph"]},
           {"event", "surface_action"},
           {"surface", "page"},
           {"action", "count"}};
  Call("POST", base + "/trial", trial.dump());
  tried = Call("POST", base + "/trial", trial.dump()).second;
  EXPECT_EQ(tried["result"]["text"], "Compteur : 2") << tried.dump();
  trial["event"] = "surface_render";
  trial.erase("action");
  tried = Call("POST", base + "/trial", trial.dump()).second;
  ASSERT_TRUE(tried.contains("preview")) << tried.dump();
  EXPECT_EQ(tried["preview"]["blocks"][0]["items"][0]["value"], "2") << tried.dump();
  EXPECT_NE(tried["preview"]["blocks"][5]["blocks"][0]["items"][0]["image"].dump().find("logo.png"), std::string::npos)
      << tried.dump();

  // The MusicBrainz draft refuses a cover it cannot ask for, without a request.
  draft = Call("GET", base + "/drafts/x.albums").second;
  trial = {{"draft", "x.albums"},
           {"manifest", draft["manifest"]},
           {"graph", draft["graph"]},
           {"event", "music_cover"},
           {"inputs", {{"kind", "album"}, {"id", "b8b7f8a5-1d2c-4e0b-9d6c-1f6a2b3c4d5e"}}}};
  tried = Call("POST", base + "/trial", trial.dump()).second;
  EXPECT_EQ(tried["error"], "metadata_not_found: pas de pochette") << tried.dump();
  EXPECT_EQ(tried["requests"], nlohmann::json::array()) << tried.dump();

  // Installed, the modules wait for the engine of described modules.
  for (const std::string id : {"x.iptv", "x.albums", "x.fiches", "x.opensubtitles", "x.torznab", "x.transmission",
                               "x.qbittorrent", "x.megadebrid", "x.rss", "x.demo", "x.freebox"}) {
    auto [gstatus, offer] = Call("POST", base + "/drafts/" + id + "/stage");
    ASSERT_EQ(gstatus, 200) << offer.dump();
    nlohmann::json install = {{"capabilities_digest", offer["capabilities_digest"]}, {"accept_risk", true}};
    auto [istatus, installed] = Call(
        "POST", "/api/v1/admin/module-store/files/" + offer["token"].get<std::string>() + "/install", install.dump());
    ASSERT_LT(istatus, 300) << installed.dump() << p->Log();
    auto [mstatus, module] = Call("GET", "/api/v1/admin/modules/" + id);
    ASSERT_EQ(mstatus, 200) << module.dump();
    EXPECT_EQ(module["state"], "unavailable") << module.dump();
    EXPECT_EQ(module["state_detail"],
              "le moteur des modules décrits (engine.blueprint) n'est pas installé : installez-le depuis le dépôt "
              "officiel");
  }
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->Log();
}


}  // namespace
}  // namespace quillmere::app

namespace quillmere::app {
namespace {

// Modules installed under data/modules load at start with their installation record; an
// interrupted update is undone and told to the audit log; a module whose files changed, or
// whose signing key a later root revoked, never starts.
TEST_F(Serve, LoadsTheModulesInstalledUnderTheDataFolder) {
  namespace fs = std::filesystem;
  using modules::store::Install;
  using modules::store::Version;
  const std::string mods = dir.Join("data/modules");
  auto version = [&](const std::string& id, const std::string& name, const std::string& text) {
    Version v{.dir = "versions/0-" + name, .text = text};
    const std::string folder = mods + "/" + id + "/" + v.dir;
    fs::create_directories(folder + "/bin");
    nlohmann::ordered_json manifest = {
        {"protocol", 1}, {"id", id}, {"version", text}, {"name", "Module " + id}, {"category", "metadata"},
        {"support", "validated"}, {"program", "fixture"}, {"capabilities", nlohmann::json::object()},
        {"settings", nlohmann::json::array()}, {"surfaces", nlohmann::json::array()}};
    std::ofstream(folder + "/manifest.json") << manifest.dump();
    fs::copy_file(QM_FIXTURE, folder + "/bin/fixture");
    std::ofstream(folder + "/bin/fixture.json") << R"({"log": "fixture ready"})";
    v.tree = modules::repo::TreeDigest(folder).value();
    return v;
  };
  modules::store::State st;
  Install demo{.id = "x.demo", .source = "file", .source_name = "Fichier sans signature",
               .current = version("x.demo", "a", "1.0")};
  demo.pending = version("x.demo", "b", "2.0");
  st.installed["x.demo"] = demo;
  // A module from an added source, signed by a key that a later root of the source revoked.
  testing::Signer anchor(dir, "anchor"), rel(dir, "release");
  Version signed_v = version("x.signed", "a", "1.0");
  signed_v.sequence = 3;
  signed_v.root = anchor.Envelope("root", {{"version", 1}, {"release_keys", {rel.text()}}, {"index_keys", {rel.text()}}});
  signed_v.release = rel.Envelope(
      "release", {{"id", "x.signed"}, {"sequence", 3}, {"version", "1.0"}, {"definition", {{"id", "x.signed"}}},
                  {"platforms", {{"linux/amd64", {{"size", 1}, {"sha256", std::string(64, 'c')}, {"tree", signed_v.tree}}},
                                 {"linux/arm64", {{"size", 1}, {"sha256", std::string(64, 'c')}, {"tree", signed_v.tree}}}}}});
  const std::string source = "src_" + anchor.id();
  st.installed["x.signed"] = {.id = "x.signed", .source = source, .source_name = "Mes modules", .key = anchor.text(),
                              .current = signed_v};
  st.revoked[source] = {rel.id()};
  fs::create_directories(mods + "/.store");
  std::ofstream(mods + "/.store/state.json") << st.Encode();

  std::map<std::string, std::string> env;
  std::unique_ptr<ServerProcess> p = StartWithSetupCode(env);
  ASSERT_FALSE(HasFailure());
  SignInOwner(env);
  auto [status, view] = Call("GET", "/api/v1/admin/modules/x.demo");
  ASSERT_EQ(status, 200) << view.dump() << p->Log();
  EXPECT_EQ(view["installation"], (nlohmann::json{{"version", "1.0"}, {"source", "file"},
                                                  {"source_name", "Fichier sans signature"}, {"official", false}}));
  EXPECT_EQ(view["state"], "disabled");
  EXPECT_FALSE(fs::exists(mods + "/x.demo/versions/0-b"));
  EXPECT_NE(p->Log().find("modules: going back on an interrupted update"), std::string::npos);
  EXPECT_EQ(Call("GET", "/api/v1/admin/modules/x.signed").second["notices"][0],
            (nlohmann::json{{"code", "unofficial"}, {"detail", "Mes modules"}}));

  auto unavailable = [&](const std::string& id) {
    nlohmann::json v;
    for (Patience wait; wait.More();) {
      v = Call("GET", "/api/v1/admin/modules/" + id).second;
      if (v["state"] == "unavailable") break;
      std::this_thread::sleep_for(50ms);
    }
    return v;
  };
  // One byte of the program changes: enabled, it never starts.
  const std::string program = mods + "/x.demo/versions/0-a/bin/fixture";
  {
    std::fstream f(program, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    f.put('\x7f');
  }
  ASSERT_EQ(Call("PATCH", "/api/v1/admin/modules/x.demo", R"({"enabled": true})").first, 200);
  nlohmann::json changed = unavailable("x.demo");
  EXPECT_EQ(changed["state"], "unavailable") << changed.dump();
  EXPECT_EQ(changed["state_detail"], "les fichiers du module ont changé depuis son installation : installez-le de nouveau");
  ASSERT_EQ(Call("PATCH", "/api/v1/admin/modules/x.signed", R"({"enabled": true})").first, 200);
  nlohmann::json revoked = unavailable("x.signed");
  EXPECT_EQ(revoked["state_detail"], "la clé qui a signé cette version a été révoquée") << revoked.dump();
  EXPECT_EQ(p->Log().find("fixture ready"), std::string::npos);

  // The undone update is in the audit log, as an act of the server.
  std::string audited;
  {
    Context ctx;
    auto db = sqlitedb::DB::Open(ctx, dir.Join("data/quillmere.db")).value();
    audited = sqlitedb::QueryOne<std::string>(
                  ctx, db->Reader(),
                  "SELECT details FROM audit_events WHERE action = 'module.recovered' AND target_type = 'module' "
                  "AND actor_account_id IS NULL",
                  {}, [](sqlitedb::Rows& r, std::string& v) { return r.Scan(v); })
                  .value_or("");
  }
  EXPECT_EQ(nlohmann::json::parse(audited, nullptr, false),
            (nlohmann::json{{"module", "x.demo"}, {"source", "file"}, {"official", false}, {"version", "1.0"},
                            {"interrupted", "update"}}));
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->Log();
  EXPECT_TRUE(modules::store::DecodeState(testing::ReadWholeFile(mods + "/.store/state.json")).value().events.empty());
}

}  // namespace
}  // namespace quillmere::app

namespace quillmere::app {
namespace {

// The module store's page and routes over serve, as a new administrator tries them.
TEST_F(Serve, TheModuleStoreOverHTTP) {
  std::map<std::string, std::string> env;
  std::unique_ptr<ServerProcess> p = StartWithSetupCode(env);
  ASSERT_FALSE(HasFailure());
  SignInOwner(env);
  auto [status, page] = Call("GET", "/api/v1/admin/module-store");
  ASSERT_EQ(status, 200) << page.dump();
  EXPECT_TRUE(page["confinement"]["files"].is_boolean());
  EXPECT_EQ(page["sources"], nlohmann::json::array());
  EXPECT_EQ(page["offers"], nlohmann::json::array());
  EXPECT_TRUE(page["checked_at"].is_null());

  // A module file packed by the test, uploaded as it is.
  const std::string folder = dir.Join("x.store");
  std::filesystem::create_directories(folder + "/bin");
  std::ofstream(folder + "/manifest.json")
      << nlohmann::ordered_json{{"protocol", 1}, {"id", "x.store"}, {"version", "1.0"}, {"name", "Boutique"},
                                {"category", "metadata"}, {"support", "experimental"}, {"program", "fixture"},
                                {"capabilities", nlohmann::json::object()}, {"settings", nlohmann::json::array()},
                                {"surfaces", nlohmann::json::array()}}
             .dump();
  std::filesystem::copy_file(QM_FIXTURE, folder + "/bin/fixture");
  ASSERT_EQ(std::system(("tar -czf " + dir.Join("x.store.tar.gz") + " -C " + folder + " manifest.json bin").c_str()), 0);
  const std::string archive = testing::ReadWholeFile(dir.Join("x.store.tar.gz"));
  auto upload = [&](const std::string& type, const std::string& body) {
    return testing::Do(addr_, "POST", "/api/v1/admin/module-store/files",
                       {"Content-Type: " + type, "Origin: http://" + addr_, bearer_}, body)
        .value();
  };
  EXPECT_EQ(upload("application/octet-stream; x=1", archive).status, 400);
  testing::HttpResponse empty = upload("application/octet-stream", "");
  EXPECT_EQ(empty.status, 422);
  EXPECT_EQ(nlohmann::json::parse(empty.body)["title"], "empty file");
  testing::HttpResponse up = upload("application/octet-stream", archive);
  ASSERT_EQ(up.status, 200) << up.body;
  nlohmann::json offer = nlohmann::json::parse(up.body);
  EXPECT_EQ(offer["source"], "file");
  EXPECT_EQ(offer["source_name"], "Fichier sans signature");
  const std::string install = "/api/v1/admin/module-store/files/" + offer["token"].get<std::string>() + "/install";
  const std::string approve =
      nlohmann::json{{"capabilities_digest", offer["capabilities_digest"]}, {"accept_risk", true}}.dump();
  auto [istatus, view] = Call("POST", install, approve);
  ASSERT_EQ(istatus, 200) << view.dump();
  EXPECT_EQ(view["installation"]["source"], "file");
  auto [again, gone] = Call("POST", install, approve);
  EXPECT_EQ(again, 404);
  EXPECT_EQ(gone["title"], "this file is no longer waiting to be installed");
  auto [rstatus, rollback] = Call("POST", "/api/v1/admin/modules/x.store/rollback");
  EXPECT_EQ(rstatus, 409);
  EXPECT_EQ(rollback["code"], "module_no_previous");

  // Sources: the risk first; the official one is never removed here; a loopback address
  // cannot be read.
  nlohmann::json source = {{"name", "Chez moi"}, {"url", "https://127.0.0.1:1"},
                           {"public_key", "ed25519:" + EncodeBase64(std::string(32, 'k'))}};
  EXPECT_EQ(Call("POST", "/api/v1/admin/module-store/sources", source.dump()).first, 428);
  source["accept_risk"] = true;
  EXPECT_EQ(Call("POST", "/api/v1/admin/module-store/sources", source.dump()).first, 201);
  auto [ostatus, official] = Call("DELETE", "/api/v1/admin/module-store/sources/official");
  EXPECT_EQ(ostatus, 404);
  EXPECT_EQ(official["title"], "not found");
  auto [cstatus, checked] = Call("POST", "/api/v1/admin/module-store/check");
  ASSERT_EQ(cstatus, 200) << checked.dump();
  EXPECT_NE(checked["sources"][0]["error"], "");
  EXPECT_FALSE(checked["checked_at"].is_null());

  std::string audited;
  {
    Context ctx;
    auto db = sqlitedb::DB::Open(ctx, dir.Join("data/quillmere.db")).value();
    audited = sqlitedb::QueryOne<std::string>(
                  ctx, db->Reader(),
                  "SELECT group_concat(action, ' ') FROM (SELECT action FROM audit_events WHERE target_type = 'module' "
                  "ORDER BY at, rowid)",
                  {}, [](sqlitedb::Rows& r, std::string& v) { return r.Scan(v); })
                  .value_or("");
  }
  EXPECT_EQ(audited, "module.installed module.source_added");
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->Log();
}

// The self-update status in the standard build, whose release keys come from the build: the
// service reports why it cannot update this installation, and every check or install request
// is refused without a call to the release service nor an audit row.
TEST_F(Serve, TheUpdateStatusOverHTTP) {
  std::map<std::string, std::string> env;
  int port = testing::FreePort();
  env = Env(port);
  env["QUILLMERE_SETUP_TOKEN"] = "k7qz3mpa-setup-code-for-tests";
  env["QUILLMERE_SELF_UPDATE"] = "1";
  env["QUILLMERE_CONTAINER"] = "1";
  auto p = std::make_unique<ServerProcess>(dir.Join("log"), std::vector<std::string>{"serve"}, env);
  addr_ = "127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(p->WaitLog("http listening")) << p->Log();
  SignInOwner(env);
  auto [status, st] = Call("GET", "/api/v1/admin/updates");
  ASSERT_EQ(status, 200) << st.dump();
  EXPECT_EQ(st["current_version"], "1.1.0");
  EXPECT_EQ(st["state"], "idle");
  EXPECT_EQ(st["enabled"], false);
  EXPECT_EQ(st["policy"], "notify");
  EXPECT_TRUE(st["latest"].is_null());
  EXPECT_TRUE(st["last_check"].is_null());
  EXPECT_TRUE(st["last_result"].is_null());
  EXPECT_EQ(st["feature"]["id"], "system.updates");
  EXPECT_EQ(st["feature"]["name"], "Mises à jour");
  const bool keyed = modules::repo::ParseKey(modules::repo::BuiltinOfficialKeyText()).has_value();
  EXPECT_EQ(st["managed"], keyed);
  if (!keyed) {
    EXPECT_EQ(st["feature"]["state"], "unavailable");
    EXPECT_EQ(st["feature"]["state_detail"],
              "Cette version n'a pas de clé de signature : elle ne peut pas vérifier une mise à jour.");
    auto [on, refused] = Call("PATCH", "/api/v1/admin/updates", nlohmann::json{{"enabled", true}}.dump());
    EXPECT_EQ(on, 409);
    EXPECT_EQ(refused["code"], "module_unavailable");
  }
  auto [cstatus, checked] = Call("POST", "/api/v1/admin/updates/check");
  EXPECT_EQ(cstatus, 409);
  EXPECT_EQ(checked["code"], "update_disabled");
  auto [astatus, applied] = Call("POST", "/api/v1/admin/updates/apply", nlohmann::json{{"force", true}}.dump());
  EXPECT_EQ(astatus, 409);
  EXPECT_EQ(applied["code"], "update_disabled");
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->Log();
  Context ctx;
  auto db = sqlitedb::DB::Open(ctx, dir.Join("data/quillmere.db")).value();
  EXPECT_EQ(sqlitedb::QueryOne<int64_t>(ctx, db->Reader(), "SELECT count(*) FROM audit_events WHERE action = 'update.requested'",
                                        {}, [](sqlitedb::Rows& r, int64_t& v) { return r.Scan(v); })
                .value(),
            0);
  EXPECT_EQ(p->Log().find("updates: check failed"), std::string::npos);
}

// Album covers in serve over a music library made with ffmpeg: a folder picture, a picture
// embedded in an MP3 pulled out by the real engine, and an album with neither; and the
// MusicBrainz source among the metadata sources.
TEST_F(Serve, AlbumCoversFromFoldersAndTracks) {
  if (access("/usr/bin/ffmpeg", X_OK) != 0 || access("/usr/bin/ffprobe", X_OK) != 0)
    GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
  const std::string music = dir.Join("music");
  auto run = [&](const std::string& args) {
    ASSERT_EQ(std::system(("/usr/bin/ffmpeg -v error -y " + args).c_str()), 0) << args;
  };
  const std::string png = dir.Join("front.png");
  run("-f lavfi -i color=c=red:s=16x16 -frames:v 1 '" + png + "'");
  for (const char* album : {"Un", "Deux", "Trois"}) {
    std::string folder = music + "/Artiste/" + album;
    std::filesystem::create_directories(folder);
    std::string tags = std::string(" -metadata album=") + album + " -metadata album_artist=Artiste -metadata title=Piste";
    if (std::string(album) == "Deux") {
      run("-f lavfi -i sine=duration=1 -i '" + png + "' -map 0 -map 1 -c:a libmp3lame -c:v copy "
          "-disposition:v attached_pic -id3v2_version 3" + tags + " '" + folder + "/01.mp3'");
    } else {
      run("-f lavfi -i sine=duration=1 -map_metadata -1" + tags + " '" + folder + "/01.mp3'");
    }
  }
  const std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "folder picture";
  std::ofstream(music + "/Artiste/Un/folder.jpg", std::ios::binary) << jpeg;
  for (const auto& e : std::filesystem::recursive_directory_iterator(music)) {
    struct timespec ts[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, e.path().c_str(), ts, 0), 0);
  }
  std::string embedded;
  {
    std::ifstream f(png, std::ios::binary);
    embedded.assign(std::istreambuf_iterator<char>(f), {});
  }
  const int port = testing::FreePort();
  auto env = EngineEnv(port);
  auto p = std::make_unique<ServerProcess>(dir.Join("log"), std::vector<std::string>{"serve"}, env);
  ASSERT_TRUE(p->WaitLog("http listening")) << p->Log();
  addr_ = "127.0.0.1:" + std::to_string(port);
  SignInOwner(env);
  AddLibrary("Musique", "music", music);
  std::map<std::string, std::string> albums;
  for (Patience wait; wait.More() && albums.size() < 3;) {
    albums.clear();
    nlohmann::json page = Call("GET", "/api/v1/music/albums").second;
    for (const auto& a : page["items"]) albums[a.value("title", "")] = a.value("cover_url", "");
    if (albums.size() < 3) std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(albums.size(), 3u) << p->Log();

  testing::HttpResponse own = Raw("GET", albums["Un"]);
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.body, jpeg);
  EXPECT_EQ(own.header.Get("Content-Type"), "image/jpeg");
  EXPECT_EQ(own.header.Get("Cache-Control"), "private, max-age=604800, immutable");
  EXPECT_EQ(Raw("GET", albums["Un"], "", {"If-Modified-Since: " + own.header.Get("Last-Modified")}).status, 304);
  testing::HttpResponse inside = Raw("GET", albums["Deux"]);
  EXPECT_EQ(inside.status, 200) << inside.body << p->Log();
  EXPECT_EQ(inside.header.Get("Content-Type"), "image/png");
  EXPECT_TRUE(inside.body == embedded) << "the PNG byte for byte";
  testing::HttpResponse none = Raw("GET", albums["Trois"]);
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(nlohmann::json::parse(none.body, nullptr, false)["title"], "item not found");
  std::map<std::string, int> kinds;
  for (const auto& e : std::filesystem::directory_iterator(dir.Join("data/cache/covers"))) {
    std::string name = e.path().filename().string();
    EXPECT_EQ(name.find('.'), 24u) << name;
    kinds[e.path().extension().string()]++;
  }
  EXPECT_EQ(kinds, (std::map<std::string, int>{{".jpg", 1}, {".none", 1}, {".png", 1}}));

  nlohmann::json sources = Call("GET", "/api/v1/admin/metadata-sources").second;
  nlohmann::json brainz;
  for (const auto& s : sources["items"])
    if (s["id"] == "metadata.musicbrainz") brainz = s;
  ASSERT_TRUE(brainz.is_object()) << sources.dump();
  EXPECT_EQ(brainz["name"], "MusicBrainz (musique)");
  ASSERT_EQ(brainz["settings"].size(), 1u);
  EXPECT_EQ(brainz["settings"][0]["key"], "contact");
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->Log();
}


// YouTube Music in serve through the module program of the development folder: the home
// cleaned, a song passed on demand (an opus file made by ffmpeg, taken from the module's
// folder and checked by ffprobe) and served by ranges, and a queue of a YouTube page.
TEST_F(Serve, YouTubeMusicThroughItsModule) {
  if (access("/usr/bin/ffmpeg", X_OK) != 0 || access("/usr/bin/ffprobe", X_OK) != 0)
    GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
  const std::string song = dir.Join("song.opus");
  ASSERT_EQ(std::system(("/usr/bin/ffmpeg -v error -y -f lavfi -i sine=duration=1 -c:a libopus -metadata title=Chanson "
                         "-metadata artist=Groupe '" + song + "'").c_str()),
            0);
  const int64_t size = static_cast<int64_t>(std::filesystem::file_size(song));
  const std::string video = "dQw4w9WgXcQ";
  nlohmann::json track = {{"kind", "track"}, {"id", video}, {"title", "Chanson"}, {"artist", "Groupe"}, {"seconds", 1}};
  nlohmann::json unsafe = track;
  unsafe["image"] = "http://i.ytimg.com/vi/x/hq.jpg";
  nlohmann::json answers = {
      {"ytmusic.home",
       {{"result", {{"account", false}, {"shelves", {{{"id", "s"}, {"title", "Pour vous"}, {"items", {unsafe}}}}}}}}},
      {"ytmusic.page", {{"result", {{"kind", "album"}, {"id", "MPREalbum"}, {"title", "Un album"}, {"tracks", {track}}}}}},
      {"ytmusic.radio", {{"result", {{"video", video}, {"items", nlohmann::json::array()}}}}},
      {"ytmusic.add",
       {{"result",
         {{"ref", "r1"}, {"size", size}, {"done", size}, {"complete", true},
          {"files", {{{"path", "song.opus"}, {"size", size}}}}}}}},
      {"ytmusic.stop", {{"result", nlohmann::json::object()}}}};
  const std::string dev = dir.Join("dev");
  const std::string folder = dev + "/downloads.ytmusic";
  std::filesystem::create_directories(folder + "/bin");
  std::ofstream(folder + "/manifest.json") << nlohmann::json{{"protocol", 1},
                                                             {"id", "downloads.ytmusic"},
                                                             {"name", "YouTube Music"},
                                                             {"category", "acquisition"},
                                                             {"support", "validated"},
                                                             {"program", "fixture"},
                                                             {"settings", nlohmann::json::array()}}
                                                  .dump();
  std::filesystem::copy_file(QM_FIXTURE, folder + "/bin/fixture");
  std::ofstream(folder + "/bin/fixture.json") << nlohmann::json{{"module", "downloads.ytmusic"}, {"answers", answers}}.dump();
  const int port = testing::FreePort();
  auto env = EngineEnv(port);
  env["QUILLMERE_MODULES_DEV_DIR"] = dev;
  auto p = std::make_unique<ServerProcess>(dir.Join("log"), std::vector<std::string>{"serve"}, env);
  ASSERT_TRUE(p->WaitLog("http listening")) << p->Log();
  addr_ = "127.0.0.1:" + std::to_string(port);
  SignInOwner(env);
  EXPECT_EQ(Call("GET", "/api/v1/music/youtube").first, 409) << "no module switched on";
  ASSERT_EQ(Call("PATCH", "/api/v1/admin/modules/downloads.ytmusic", R"({"enabled": true})").first, 200);
  EXPECT_EQ(StateOf("/api/v1/admin/modules/downloads.ytmusic", "enabled")["state"], "enabled");

  auto [status, home] = Call("GET", "/api/v1/music/youtube");
  ASSERT_EQ(status, 200) << home.dump() << p->Log();
  EXPECT_EQ(home["shelves"][0]["items"][0]["id"], video);
  EXPECT_FALSE(home["shelves"][0]["items"][0].contains("image"));

  // The module leaves the song in its own folder; the server takes it from there.
  const std::string data = dir.Join("data/modules/downloads.ytmusic/data/ytmusic");
  std::filesystem::create_directories(data);
  std::filesystem::copy_file(song, data + "/song.opus");
  nlohmann::json passage;
  for (Patience wait; wait.More();) {
    passage = Call("POST", "/api/v1/music/youtube/passing/" + video).second;
    if (passage.value("state", "") != "coming") break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(passage["state"], "ready") << passage.dump() << p->Log();
  testing::HttpResponse part =
      Raw("GET", "/api/v1/music/youtube/passing/" + video + "/audio", "", {"Range: bytes=0-99"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.header.Get("Content-Type"), "audio/ogg");
  EXPECT_EQ(part.body.size(), 100u);
  EXPECT_FALSE(std::filesystem::exists(data + "/song.opus"));

  // A queue of the YouTube page: its song, ready, with its audio address.
  auto [qs, queue] = Call("POST", "/api/v1/music/queue", R"({"context": {"kind": "album", "id": "MPREalbum"}})");
  ASSERT_EQ(qs, 200) << queue.dump();
  EXPECT_EQ(queue["context"]["title"], "Un album");
  EXPECT_EQ(queue["current"]["video_id"], video);
  EXPECT_EQ(queue["current"]["ready"], true);
  EXPECT_EQ(queue["current"]["audio_url"], "/api/v1/music/youtube/passing/" + video + "/audio");
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->Log();
}


// A link added over HTTP is fetched by the worker's downloads.fetch job; the server's own
// transfer client refuses a link to the machine itself, and the download says why.
TEST_F(Serve, FetchesAddedLinksAndRefusesLocalOnes) {
  std::map<std::string, std::string> env;
  auto p = StartWithSetupCode(env);
  std::string lib = DownloadsIntoFilms(env);
  ASSERT_FALSE(lib.empty());

  testing::TestServer local([](const testing::SeenRequest&) { return testing::Reply{.body = "film"}; });
  nlohmann::json add = {{"source", {{"kind", "url"}, {"url", local.URL("/Film.2019.1080p.mkv")}}},
                        {"destination_library_id", lib}};
  auto [status, added] = Call("POST", "/api/v1/downloads", add.dump());
  ASSERT_EQ(status, 201) << added.dump();
  nlohmann::json got;
  for (Patience wait; wait.More();) {
    for (const nlohmann::json& d : Call("GET", "/api/v1/downloads").second)
      if (d["id"] == added["id"]) got = d;
    if (got.value("state", "") == "failed") break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(got["state"], "failed") << got.dump() << p->Log();
  EXPECT_EQ(got["error"]["code"], "link_refused") << got.dump();
  EXPECT_TRUE(local.Requests().empty());
}


// The downloads screen is the apps' queue once the administrator switches it on; an account's
// deletion takes the files of its downloads along.
TEST_F(Serve, TheDownloadsScreenAndTheFilesOfADeletedAccount) {
  std::map<std::string, std::string> env;
  auto p = StartWithSetupCode(env);
  std::string lib = DownloadsIntoFilms(env);
  ASSERT_FALSE(lib.empty());
  const std::string owner_bearer = bearer_;
  ASSERT_EQ(Call("PATCH", "/api/v1/libraries/" + lib, R"({"accepts_downloads": true})").first, 200);
  auto [chosen, view] = Call("PATCH", "/api/v1/admin/surfaces/downloads/queue", R"({"client":"web","enabled":true})");
  ASSERT_EQ(chosen, 200) << view.dump();
  auto [shown, page] = Call("GET", "/api/v1/surfaces/downloads/queue?client=web");
  ASSERT_EQ(shown, 200) << page.dump();
  EXPECT_EQ(page["title"], "Téléchargements");

  // Léa, allowed to download, begins a drop she never finishes.
  testing::HttpResponse inv = Raw("POST", "/api/v1/invitations", R"({"role":"adult"})");
  ASSERT_EQ(inv.status, 201) << inv.body;
  nlohmann::json member = {{"email", "lea@example.org"}, {"password", "Kx9#mPq2vL-lea"}, {"display_name", "Léa"},
                           {"device", {{"client", "web"}}}, {"session_mode", "token"}};
  testing::HttpResponse accepted = Raw(
      "POST", "/api/v1/invitations/by-code/" + nlohmann::json::parse(inv.body)["code"].get<std::string>() + "/accept",
      member.dump());
  ASSERT_EQ(accepted.status, 201) << accepted.body;
  const std::string lea = nlohmann::json::parse(accepted.body)["account"]["id"];
  nlohmann::json policy = Call("GET", "/api/v1/accounts/" + lea + "/policy").second;
  policy["downloads_allowed"] = true;
  ASSERT_EQ(Call("PUT", "/api/v1/accounts/" + lea + "/policy", policy.dump()).first, 200);
  bearer_ = "Authorization: Bearer " + nlohmann::json::parse(accepted.body)["token"].get<std::string>();
  nlohmann::json announce = {{"destination_library_id", lib}, {"files", {{{"path", "Film (2019).mkv"}, {"size_bytes", 10}}}}};
  testing::HttpResponse made = Raw("POST", "/api/v1/downloads/uploads", announce.dump());
  ASSERT_EQ(made.status, 201) << made.body;
  std::string drop = nlohmann::json::parse(made.body)["download"]["id"];
  ASSERT_EQ(testing::Do(addr_, "PATCH", "/api/v1/downloads/" + drop + "/files/0",
                        {"Origin: http://" + addr_, bearer_, "Content-Type: application/offset+octet-stream",
                         "Upload-Offset: 0"},
                        "abc")
                ->status,
            204);
  const std::string partial =
      dir.Join("films/.quillmere/" + id::Decode("dwn", drop).value().String() + ".0.up.part");
  EXPECT_TRUE(std::filesystem::exists(partial));

  bearer_ = owner_bearer;
  EXPECT_EQ(Raw("DELETE", "/api/v1/accounts/" + lea, "", {"X-Confirm-Delete: " + lea}).status, 204) << p->Log();
  EXPECT_FALSE(std::filesystem::exists(partial)) << "the drop's bytes go with the account";
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->Log();
}

std::string WholeFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A drop over HTTP: announced, sent in pieces at the server's offset (one cut by the client,
// which leaves no error group), completed, and placed in its library by the fetch job.
TEST_F(Serve, DropsFilesSentInResumablePieces) {
  if (access("/usr/bin/ffmpeg", X_OK) != 0) GTEST_SKIP() << "ffmpeg is needed for a real film";
  std::string film = dir.Join("made.mkv");
  ASSERT_TRUE(testing::MakeMedia(Context::Background(), "/usr/bin/ffmpeg",
                                 {"-f", "lavfi", "-i", "testsrc=d=1:s=64x48:r=5", "-c:v", "mpeg4"}, film));
  std::string bytes = WholeFile(film);
  ASSERT_GT(bytes.size(), 100u);

  std::map<std::string, std::string> env;
  auto p = StartWithSetupCode(env);
  std::string lib = DownloadsIntoFilms(env);
  ASSERT_FALSE(lib.empty());

  nlohmann::json unsafe = {{"destination_library_id", lib}, {"files", {{{"path", "../x.mkv"}, {"size_bytes", 1}}}}};
  auto [refused, why] = Call("POST", "/api/v1/downloads/uploads", unsafe.dump());
  EXPECT_EQ(refused, 422);
  EXPECT_EQ(why["code"], "upload_unsafe") << why.dump();
  EXPECT_EQ(Call("POST", "/api/v1/downloads/uploads", R"({"destination": "auto", "files": []})").first, 400);

  std::string size = std::to_string(bytes.size());
  nlohmann::json announce = {{"destination_library_id", lib},
                             {"files", {{{"path", "Le Film (2019).mkv"}, {"size_bytes", bytes.size()}}}}};
  testing::HttpResponse made = Raw("POST", "/api/v1/downloads/uploads", announce.dump());
  ASSERT_EQ(made.status, 201) << made.body;
  nlohmann::json drop = nlohmann::json::parse(made.body);
  std::string id = drop["download"]["id"];
  EXPECT_EQ(made.header.Get("Location"), "/api/v1/downloads/" + id + "/files");
  EXPECT_EQ(made.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(drop["download"]["state"], "downloading");
  EXPECT_EQ(drop["files"][0]["offset_bytes"], 0);
  std::string file = "/api/v1/downloads/" + id + "/files/0";

  auto patch = [&](const std::string& target, const std::string& offset, const std::string& body,
                   const std::string& type = "application/offset+octet-stream") {
    Result<testing::HttpResponse> r =
        testing::Do(addr_, "PATCH", target,
                    {"Content-Type: " + type, "Origin: http://" + addr_, bearer_, "Upload-Offset: " + offset}, body);
    return r ? *r : testing::HttpResponse{};
  };
  auto head = [&]() {
    Result<testing::HttpResponse> r = testing::Do(addr_, "HEAD", file, {bearer_}, "");
    return r ? *r : testing::HttpResponse{};
  };
  EXPECT_EQ(patch(file, "0", "x", "application/offset+octet-stream; charset=utf-8").status, 400);
  EXPECT_EQ(patch(file, "-1", "x").status, 400);
  EXPECT_EQ(patch(file, "12a", "x").status, 400);
  testing::HttpResponse abc = patch("/api/v1/downloads/" + id + "/files/abc", "0", "x");
  EXPECT_EQ(abc.status, 404);
  EXPECT_EQ(nlohmann::json::parse(abc.body, nullptr, false)["title"], "Resource not found");
  testing::HttpResponse past = patch("/api/v1/downloads/" + id + "/files/1", "0", "x");
  EXPECT_EQ(past.status, 404);
  EXPECT_EQ(nlohmann::json::parse(past.body, nullptr, false)["title"], "no such file in this drop");

  // The first half, then a wrong offset.
  size_t half = bytes.size() / 2;
  testing::HttpResponse first = patch(file, "0", bytes.substr(0, half));
  ASSERT_EQ(first.status, 204) << first.body;
  EXPECT_EQ(first.header.Get("Upload-Offset"), std::to_string(half));
  EXPECT_EQ(first.header.Get("Upload-Length"), size);
  EXPECT_EQ(first.header.Get("Upload-Complete"), "");
  testing::HttpResponse wrong = patch(file, "+" + std::to_string(half - 1), "x");
  EXPECT_EQ(wrong.status, 409);
  EXPECT_EQ(wrong.header.Get("Upload-Offset"), std::to_string(half));

  // A client that goes away mid-piece: its bytes stay, logged at info level only.
  auto [errs_before, before] = Call("GET", "/api/v1/admin/errors");
  ASSERT_EQ(errs_before, 200) << before.dump();
  int fd = testing::Dial(addr_);
  ASSERT_GE(fd, 0);
  std::string piece = bytes.substr(half, 10);
  ASSERT_TRUE(testing::SendRaw(fd, "PATCH " + file + " HTTP/1.1\r\nHost: " + addr_ + "\r\nOrigin: http://" + addr_ +
                                       "\r\n" + bearer_ + "\r\nContent-Type: application/offset+octet-stream\r\n" +
                                       "Upload-Offset: " + std::to_string(half) + "\r\nContent-Length: " +
                                       std::to_string(bytes.size() - half) + "\r\n\r\n" + piece));
  std::string now_at = std::to_string(half + 10);
  for (Patience wait; wait.More() && head().header.Get("Upload-Offset") != now_at;) std::this_thread::sleep_for(20ms);
  ::close(fd);
  ASSERT_TRUE(p->WaitLog("drop piece cut")) << p->Log();
  testing::HttpResponse where = head();
  EXPECT_EQ(where.status, 204);
  EXPECT_EQ(where.header.Get("Upload-Offset"), now_at);
  EXPECT_EQ(where.header.Get("Cache-Control"), "no-store");
  auto [errs_after, after] = Call("GET", "/api/v1/admin/errors");
  EXPECT_EQ(after.dump(), before.dump()) << "a cut client is no server error";

  // The rest completes the drop, which the job places like a fetched film.
  testing::HttpResponse rest = patch(file, now_at, bytes.substr(half + 10));
  ASSERT_EQ(rest.status, 204) << rest.body;
  EXPECT_EQ(rest.header.Get("Upload-Complete"), "1");
  nlohmann::json got;
  for (Patience wait; wait.More();) {
    for (const nlohmann::json& d : Call("GET", "/api/v1/downloads").second)
      if (d["id"] == id) got = d;
    if (got.value("state", "") == "completed" || got.value("state", "") == "failed") break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(got["state"], "completed") << got.dump() << p->Log();
  std::string placed = dir.Join("films/" + got.value("imported_as", "?"));
  EXPECT_TRUE(WholeFile(placed) == bytes) << placed;
  testing::HttpResponse whole = head();
  EXPECT_EQ(whole.header.Get("Upload-Offset"), size);
  auto [listed_status, listed] = Call("GET", "/api/v1/downloads/" + id + "/files");
  EXPECT_EQ(listed_status, 200);
  EXPECT_EQ(listed["files"][0]["offset_bytes"], bytes.size());
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->Log();
}

// Notifications as a new user meets them: a phone registers for push, a scan of a library
// whose folder is gone fails its job, the administrators' inbox shows it, and a fake relay
// (in Python, as another implementation would read it) checks the request's signature, opens
// the payload with the device's key and finds the same notification.
TEST_F(Serve, AFailedJobReachesTheInboxAndThePhone) {
  const int relay_port = testing::FreePort();
  const std::string out = dir.Join("relay.jsonl");
  std::vector<uint8_t> device_key(32);
  for (size_t i = 0; i < device_key.size(); ++i) device_key[i] = static_cast<uint8_t>(i * 7 + 1);
  Command relay_cmd{.path = "/usr/bin/python3",
                    .args = {"python3", QM_SOURCE_DIR "/tests/app/push_relay.py", std::to_string(relay_port), out,
                             EncodeBase64(device_key)},
                    .stderr_fd = Command::kInherit,
                    .kill_with_parent = true};
  Result<Process> relay = Start(relay_cmd);
  ASSERT_TRUE(relay) << relay.error().Message();
  struct Stop {
    Process& p;
    ~Stop() {
      (void)p.Signal(SIGKILL);
      (void)p.Wait();
    }
  } stop{*relay};
  for (Patience wait; wait.More() && !std::filesystem::exists(out + ".ready");) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(std::filesystem::exists(out + ".ready"));

  std::map<std::string, std::string> env;
  auto p = StartWithSetupCode(env, {{"QUILLMERE_PUSH_RELAY", "http://127.0.0.1:" + std::to_string(relay_port)}});
  ASSERT_TRUE(p->WaitLog("push through the relay")) << p->Log();
  SignInOwner(env);
  testing::HttpResponse put = Raw("PUT", "/api/v1/me/devices/current/push",
                                  nlohmann::json{{"handle", "phone-handle-1"}, {"key", EncodeBase64(device_key)}}.dump());
  ASSERT_EQ(put.status, 204) << put.body;
  // The inbox may already hold what the guardian found of this machine's disks.
  auto [listed, inbox] = Call("GET", "/api/v1/me/notifications");
  EXPECT_EQ(listed, 200);
  EXPECT_TRUE(inbox["items"].is_array()) << inbox.dump();

  // A library whose folder is gone: its scan fails.
  std::filesystem::create_directories(dir.Join("media/gone"));
  nlohmann::json lib = Call("POST", "/api/v1/libraries",
                            nlohmann::json{{"name", "Films"}, {"kind", "movies"}, {"paths", {dir.Join("media/gone")}}}.dump())
                           .second;
  ASSERT_TRUE(lib.contains("id")) << lib.dump();
  std::filesystem::remove_all(dir.Join("media/gone"));
  Raw("POST", "/api/v1/libraries/" + lib["id"].get<std::string>() + "/scan");

  // The failed scans in the inbox (the library's first scan fails too); the phone hears of
  // the first job.failed, the next within 10 minutes waits in the inbox.
  // Another failed job (the identification of the gone folder) may reach the inbox first:
  // the wait is for the scan's failure too.
  std::vector<nlohmann::json> failed;
  nlohmann::json seen;
  auto scan_failed = [&] {
    for (const nlohmann::json& f : failed)
      if (f["params"].value("label", "").starts_with("Scan ")) return true;
    return false;
  };
  for (Patience wait; wait.More() && (seen.is_null() || !scan_failed());) {
    failed.clear();
    nlohmann::json inbox = Call("GET", "/api/v1/me/notifications").second;
    for (const auto& it : inbox["items"]) {
      if (it["kind"] == "job.failed") failed.push_back(it);
    }
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);) {
      nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
      ASSERT_TRUE(j.is_object() && !j.contains("error")) << line;
      for (const nlohmann::json& f : failed) {
        if (j["view"] == f) seen = j;
      }
    }
    if (seen.is_null() || !scan_failed()) std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(failed.empty()) << p->Log();
  EXPECT_TRUE(scan_failed()) << failed[0].dump();
  ASSERT_FALSE(seen.is_null()) << p->Log();
  EXPECT_EQ(seen["verified"], true);
  EXPECT_EQ(seen["handle"], "phone-handle-1");
  EXPECT_EQ(seen["view"]["kind"], "job.failed");
}

// A report as the project's reception reads it back from its JSON.
errorreport::Report ReportOf(const nlohmann::json& j) {
  errorreport::Report r;
  r.schema = j.value("schema", 0);
  r.fingerprint = j.value("fingerprint", "");
  const nlohmann::json sw = j.value("software", nlohmann::json::object());
  r.software = {sw.value("version", ""), sw.value("commit", ""), sw.value("os", ""), sw.value("arch", "")};
  if (j.contains("engine")) {
    const nlohmann::json& e = j["engine"];
    r.engine = errorreport::Engine{e.value("name", ""), e.value("version", ""), e.value("hardware", "")};
  }
  r.level = j.value("level", "");
  r.component = j.value("component", "");
  r.message = j.value("message", "");
  r.source = j.value("source", "");
  r.error_types = j.value("error_types", "");
  r.error_class = j.value("error_class", "");
  if (j.contains("ffmpeg")) {
    const nlohmann::json& f = j["ffmpeg"];
    r.ffmpeg = errorreport::FFmpegIn{f.value("command", ""), f.value("exit_code", int64_t{0}),
                                      f.value("stderr", std::vector<std::string>{})};
  }
  r.count = j.value("count", int64_t{0});
  r.first_day = j.value("first_day", "");
  r.last_day = j.value("last_day", "");
  return r;
}

// Error reports as an administrator meets them: an app's fatal failure becomes an error
// group offered in mode "ask" and announced once on the event stream; sending switched on,
// it goes to the reception as a report the reception can check, and the choice survives a
// restart.
TEST_F(Serve, AnAppsFatalErrorBecomesAReportThatIsSent) {
  std::atomic<int> status{202};
  testing::TestServer reception([&](const testing::SeenRequest&) { return testing::Reply{.status = status.load()}; });
  std::map<std::string, std::string> env;
  auto p = StartWithSetupCode(env, {{"QUILLMERE_ERROR_REPORTS_URL", reception.URL("/r")}});
  SignInOwner(env);

  int stream = testing::Dial(addr_);
  ASSERT_GE(stream, 0);
  ASSERT_TRUE(testing::SendRaw(stream, "GET /api/v1/events HTTP/1.1\r\nHost: " + addr_ + "\r\n" + bearer_ + "\r\n\r\n"));
  ASSERT_EQ(testing::ReadResponse(stream, true).value().status, 200);
  std::string events;
  auto read_events = [&](std::chrono::milliseconds wait) {
    for (auto end = std::chrono::steady_clock::now() + wait; std::chrono::steady_clock::now() < end;) {
      char buf[4096];
      ssize_t n = recv(stream, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) events.append(buf, static_cast<size_t>(n));
      else std::this_thread::sleep_for(20ms);
    }
  };
  auto pending_events = [&] {
    size_t count = 0;
    for (size_t at = 0; (at = events.find("event: error_report.pending", at)) != std::string::npos; ++at) ++count;
    return count;
  };

  auto fail = [&](const std::string& kind) {
    testing::HttpResponse r = Raw("POST", "/api/v1/me/client-errors",
                                  nlohmann::json{{"client", "web"}, {"version", "2.0.1"}, {"kind", kind},
                                                 {"message", "boom"}, {"where", "/films/{x}"}, {"fatal", true}}
                                      .dump());
    ASSERT_EQ(r.status, 204) << r.body;
  };
  fail("TypeError");
  auto [listed, overview] = Call("GET", "/api/v1/admin/error-reports");
  ASSERT_EQ(listed, 200) << overview.dump();
  EXPECT_EQ(overview["mode"], "ask");
  EXPECT_EQ(overview["sending"], "copy");
  EXPECT_EQ(overview["reception"], "127.0.0.1:" + std::to_string(reception.port()));
  ASSERT_EQ(overview["pending"].size(), 1u) << overview.dump();
  nlohmann::json item = overview["pending"][0];
  EXPECT_EQ(item["component"], "app.web");
  EXPECT_EQ(item["message"], "app error: TypeError");
  EXPECT_EQ(item["report"]["schema"], 1);
  EXPECT_EQ(item["report"]["fingerprint"], item["id"]);
  EXPECT_EQ(item["report"]["software"]["version"], "1.1.0");
  EXPECT_EQ(item["report"]["source"], "/films/{x} (app/web:0)");
  const std::string id = item["id"];
  read_events(1s);
  EXPECT_EQ(pending_events(), 1u) << events;
  fail("RangeError");  // a second group within 10 minutes: not announced again
  read_events(1s);
  EXPECT_EQ(pending_events(), 1u) << events;
  close(stream);

  ASSERT_EQ(Call("PUT", "/api/v1/admin/error-reports/settings", R"({"sending":true})").first, 200);
  auto [sent_status, sent] = Call("POST", "/api/v1/admin/error-reports/send", nlohmann::json{{"group_ids", {id}}}.dump());
  EXPECT_EQ(sent_status, 200);
  EXPECT_EQ(sent, (nlohmann::json{{"sent", 1}}));
  std::vector<testing::SeenRequest> got = reception.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header.Get("User-Agent"), "Quillmere/1.1.0");
  errorreport::Report r = ReportOf(nlohmann::json::parse(got[0].body));
  quillmere::Status valid = errorreport::Validate(r);
  EXPECT_TRUE(valid) << (valid ? "" : valid.error().Message()) << got[0].body;
  EXPECT_EQ(r.fingerprint, id);
  overview = Call("GET", "/api/v1/admin/error-reports").second;
  ASSERT_EQ(overview["pending"].size(), 1u);
  EXPECT_NE(overview["pending"][0]["id"], id);

  // A reception that fails: nothing sent.
  status = 500;
  std::string other = overview["pending"][0]["id"];
  auto [refused, problem] = Call("POST", "/api/v1/admin/error-reports/send", nlohmann::json{{"group_ids", {other}}}.dump());
  EXPECT_EQ(refused, 502);
  EXPECT_EQ(problem["code"], "report_not_sent");

  p->Signal(SIGTERM);
  ASSERT_EQ(p->Wait(), 0) << p->Log();
  const std::string state = dir.Join("data/error-reports.json");
  struct stat st {};
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  p = std::make_unique<ServerProcess>(dir.Join("log2"), std::vector<std::string>{"serve"}, env);
  ASSERT_TRUE(p->WaitLog("http listening")) << p->Log();
  overview = Call("GET", "/api/v1/admin/error-reports").second;
  EXPECT_EQ(overview["mode"], "ask");
  EXPECT_EQ(overview["sending"], "send");
  EXPECT_EQ(overview["sending_enabled"], true);
  nlohmann::json saved = nlohmann::json::parse(std::ifstream(state));
  EXPECT_EQ(saved["answers"], (nlohmann::json{{id, "sent"}}));
  EXPECT_EQ(saved["sending"], true);
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->Log();
}

}  // namespace
}  // namespace quillmere::app
