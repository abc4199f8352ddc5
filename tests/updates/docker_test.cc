// The Docker Engine client and the image replacement against a fake daemon: an HTTP server
// on a unix socket made by the test, whose containers and images the test scripts.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/url.h"
#include "testing/eventually.h"
#include "testing/signer.h"
#include "testing/tempdir.h"
#include "testing/test_server.h"
#include "updates/applier.h"
#include "updates/launcher.h"

namespace quillmere::updates {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::Reply;
using testing::SeenRequest;

// Makes the missing parent folders first, so a test can name app/release/release.json although no
// app folder exists yet. An existing file is replaced whole, never appended to.
void Write(const std::string& p, std::string_view body) {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << body;
}

Reply JSONReply(int status, const json& body) {
  return Reply{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = body.dump()};
}

// A scripted Docker daemon: containers by id (inspection JSON), images by reference.
class FakeDocker {
 public:
  explicit FakeDocker(const std::string& socket)
      : server_([this](const SeenRequest& r) { return Handle(r); }, socket) {}

  // The answer to /version; a status other than 200 answers that status.
  json version = {{"ApiVersion", "1.47"}, {"MinAPIVersion", "1.24"}};
  int version_status = 200;
  // Joined with newlines into the body of a pull, which is answered with status 200 whatever the
  // lines say. A test scripts a failed pull by putting an error line here.
  std::vector<std::string> pull_lines = {R"({"status":"Pulling"})", R"({"status":"Digest: sha256:..."})"};
  // Called when a container starts: the test changes its state (running, restarting...).
  std::function<void(json& container)> on_start = [](json& c) { c["State"]["Running"] = true; };

  // Handle holds this for a whole request, the call of on_start included. A callback may therefore
  // change the container it is given, but must not call Calls() or Container(), which lock the
  // same non-recursive mutex. For the same reason a test must release it before asking the applier
  // for anything that reaches the daemon.
  std::mutex mu;
  // Keyed by the full id. The name is kept inside the JSON with a leading slash, as Docker's
  // inspection gives it, so a rename leaves the key alone.
  std::map<std::string, json> containers;
  std::map<std::string, json> images;
  std::vector<std::string> calls;  // "METHOD path" without version prefix or query
  // Numbers the containers created, which makes their ids predictable: the first is
  // new10123456789abcdef, the second new20123456789abcdef. Tests look containers up by these ids
  // and compare the count to see whether a second one was created.
  int made = 0;

  std::vector<SeenRequest> Requests() { return server_.Requests(); }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  // Returns a copy, so the test can read it without the lock while requests go on. An unknown id
  // throws std::out_of_range and fails the test there.
  json Container(const std::string& id) {
    std::lock_guard lock(mu);
    return containers.at(id);
  }

 private:
  // The container named by an id or a name.
  json* Find(const std::string& key) {
    // Scans instead of looking the key up because a caller may pass a name: "proj-server-1"
    // matches the stored "/proj-server-1". It takes no lock itself; the caller holds mu, and the
    // pointer is good until that container is erased.
    for (auto& [id, c] : containers) {
      if (id == key || c["Name"] == "/" + key) return &c;
    }
    return nullptr;
  }

  // Answers one request from the scripted state and updates that state as the daemon would. The
  // order of the branches matters: /containers/json and /containers/create must be tested before
  // the general /containers/ branch, which would otherwise take "json" or "create" for a
  // container's name.
  Reply Handle(const SeenRequest& r) {
    std::lock_guard lock(mu);
    // The request target is only a path and query, so a placeholder host is put in front to make
    // it a complete URL.
    Url u = *ParseURL("http://docker" + r.target);
    // The whole path is unescaped at once, so an escaped slash in a name becomes a real one:
    // "a%20b%2Fc/json" is later split into the key "a b" and the operation "c/json", and is
    // answered with 404. Tests of escaping therefore look at the raw target in Requests().
    std::string path = *PathUnescape(u.path);
    // The version question is the one path without a version prefix, so it is answered before the
    // prefix is cut. It is not recorded in calls.
    if (path == "/version") {
      if (version_status != 200) return Reply{.status = version_status, .body = "no"};
      return JSONReply(200, version);
    }
    // Searching from index 1 skips the leading slash and finds the end of the prefix: in
    // "/v1.41/containers/json" that is index 6, which leaves "/containers/json". The path must
    // have a second slash.
    size_t slash = path.find('/', 1);
    std::string rest = path.substr(slash);  // after "/v1.xx"
    calls.push_back(r.method + " " + rest);
    auto missing = [] { return JSONReply(404, {{"message", "No such container"}}); };
    if (rest == "/_ping") return Reply{.body = "OK"};
    if (rest == "/containers/json") {
      json filters = json::parse(u.Query("filters"));
      json out = json::array();
      for (auto& [id, c] : containers) {
        // A container is listed only if every label filter matches. With no label filter the loop
        // has nothing to check and each container is listed, running or not.
        bool all = true;
        for (const json& f : filters["label"]) {
          std::string want = f.get<std::string>();
          size_t eq = want.find('=');
          json labels = c["Config"].value("Labels", json::object());
          // A filter such as "com.docker.compose.service=server" is split at its first equals
          // sign. The odd default stands for a label the container lacks, so that a missing label
          // differs even from a filter that asks for an empty value.
          if (labels.value(want.substr(0, eq), std::string("\x01")) != want.substr(eq + 1)) all = false;
        }
        if (all) out.push_back({{"Id", id}});
      }
      return JSONReply(200, out);
    }
    if (rest == "/images/create") {
      std::string body;
      for (const std::string& l : pull_lines) body += l + "\n";
      return Reply{.body = body};
    }
    if (rest.starts_with("/images/") && rest.ends_with("/json")) {
      // An image reference may hold slashes itself, so it is cut out by the lengths of "/images/"
      // (8) and "/json" (5) and not by searching for a slash. "/images/sha256:oldimg/json" has 26
      // characters, and the 13 from index 8 are "sha256:oldimg".
      std::string ref = rest.substr(8, rest.size() - 8 - 5);
      if (!images.contains(ref)) return JSONReply(404, {{"message", "No such image: " + ref}});
      return JSONReply(200, images[ref]);
    }
    if (rest.starts_with("/images/") && rest.ends_with("/tag")) return Reply{.status = 201};
    if (rest == "/containers/create") {
      // A create request carries the container's settings at the top level with HostConfig and
      // NetworkingConfig among them, while an inspection shows them apart. The two are moved to
      // their own places and erased, and what remains becomes Config, so a created container can
      // be inspected and copied like a scripted one.
      json cfg = json::parse(r.body);
      std::string id = "new" + std::to_string(++made) + "0123456789abcdef";
      json c = {{"Id", id}, {"Name", "/" + u.Query("name")}, {"Image", "sha256:made"},
                {"HostConfig", cfg["HostConfig"]}, {"State", {{"Running", false}, {"Restarting", false}}},
                {"RestartCount", 0}};
      json networks = json::object();
      if (cfg.contains("NetworkingConfig")) networks = cfg["NetworkingConfig"]["EndpointsConfig"];
      c["NetworkSettings"] = {{"Networks", networks}};
      cfg.erase("HostConfig");
      cfg.erase("NetworkingConfig");
      c["Config"] = cfg;
      containers[id] = c;
      return JSONReply(201, {{"Id", id}, {"Warnings", json::array()}});
    }
    if (rest.starts_with("/networks/") && rest.ends_with("/connect")) {
      json body = json::parse(r.body);
      // The network's name lies between "/networks/" (10 characters) and "/connect" (8), so
      // "/networks/proj_media/connect" gives "proj_media".
      std::string net = rest.substr(10, rest.size() - 10 - 8);
      json* c = Find(body["Container"]);
      if (!c) return missing();
      (*c)["NetworkSettings"]["Networks"][net] = body["EndpointConfig"];
      return Reply{};
    }
    if (rest.starts_with("/containers/")) {
      std::string tail = rest.substr(12);
      // "srv0123456789ab/stop" splits into the key and the operation "stop". Without a slash the
      // whole tail is the key and the operation is empty, which is the form a DELETE takes.
      size_t s = tail.find('/');
      std::string key = tail.substr(0, s);
      std::string op = s == std::string::npos ? "" : tail.substr(s + 1);
      json* c = Find(key);
      if (!c) return missing();
      if (op == "json") return JSONReply(200, *c);
      if (op == "start") {
        on_start(*c);
        return Reply{.status = 204};
      }
      if (op == "stop") {
        (*c)["State"]["Running"] = false;
        return Reply{.status = 204};
      }
      if (op == "rename") {
        (*c)["Name"] = "/" + u.Query("name");
        return Reply{.status = 204};
      }
      if (r.method == "DELETE" && op.empty()) {
        // Erases by the stored id because the request may have named the container by its name,
        // which is not a key of the map. The pointer c must not be used after this.
        containers.erase((*c)["Id"].get<std::string>());
        return Reply{.status = 204};
      }
    }
    // A request the fake does not know fails loudly, with the method and path in the message, so a
    // new call made by the client shows up in the test's output.
    return JSONReply(500, {{"message", "unexpected " + r.method + " " + rest}});
  }

  // Declared last so that it is built after the state its handler uses and destroyed before it.
  // Moved higher, the server could still be answering when the mutex or the maps are gone.
  testing::TestServer server_;
};

// --- The client ---

TEST(DockerAPI, NegotiatesTheVersionOnceAndRetriesAnUnreachableDaemon) {
  // The client speaks 1.41 unless the daemon's minimum is higher and within its range: a minimum
  // of 1.44 under 1.47 gives 1.44. A failed answer, a missing minimum or an inverted range all
  // fall back to 1.41.
  struct Case {
    json answer;
    int status;
    std::string want;
  } cases[] = {
      {{{"ApiVersion", "1.47"}, {"MinAPIVersion", "1.44"}}, 200, "1.44"},
      {{{"ApiVersion", "1.47"}, {"MinAPIVersion", "1.24"}}, 200, "1.41"},
      {{}, 500, "1.41"},
      {{{"ApiVersion", "1.47"}}, 200, "1.41"},
      {{{"ApiVersion", "1.42"}, {"MinAPIVersion", "1.43"}}, 200, "1.41"},  // an inverted range
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.dump() + " " + std::to_string(c.status));
    testing::TempDir tmp;
    FakeDocker d(tmp.Join("docker.sock"));
    d.version = c.answer;
    d.version_status = c.status;
    DockerAPI api(tmp.Join("docker.sock"));
    ASSERT_TRUE(api.Ping(Context()));
    ASSERT_TRUE(api.Ping(Context()));
    std::vector<SeenRequest> seen = d.Requests();
    // Two pings make three requests: one for the version, then the pings themselves. A fourth
    // would mean that the negotiated version was not kept.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].target, "/version");
    EXPECT_EQ(seen[1].target, "/v" + c.want + "/_ping");
    EXPECT_EQ(seen[2].target, "/v" + c.want + "/_ping");
  }

  testing::TempDir tmp;
  // The client is made before anything listens on the socket. Its failed attempts must not settle
  // on the fallback 1.41: once the daemon appears, the same client has to ask again and arrive at
  // 1.44.
  DockerAPI api(tmp.Join("docker.sock"));
  EXPECT_FALSE(api.Ping(Context()));
  EXPECT_FALSE(api.Version(Context()));
  FakeDocker d(tmp.Join("docker.sock"));
  d.version = {{"ApiVersion", "1.47"}, {"MinAPIVersion", "1.44"}};
  EXPECT_TRUE(api.Ping(Context()));
  EXPECT_EQ(api.Version(Context()).value(), "1.44");
}

TEST(DockerAPI, AnswersAndErrors) {
  testing::TempDir tmp;
  FakeDocker d(tmp.Join("docker.sock"));
  DockerAPI api(tmp.Join("docker.sock"));

  // A pull whose stream reports an error fails although the status was 200.
  d.pull_lines = {R"({"status":"Pulling"})", R"({"errorDetail":{"message":"denied"},"error":"denied: no access"})"};
  quillmere::Status pulled = api.Pull(Context(), "registry.example/quillmere", "sha256:abc");
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error().Message(), "docker: pull: denied: no access");
  // A progress line that is not JSON and an error field that is empty are both passed over;
  // neither makes the pull fail.
  d.pull_lines = {R"({"status":"Pulling"})", "not json", R"({"error":""})"};
  EXPECT_TRUE(api.Pull(Context(), "registry.example/quillmere", "sha256:abc"));

  // A container that is gone counts as removed; another failure does not.
  EXPECT_TRUE(api.Remove(Context(), "gone"));
  EXPECT_EQ(d.Requests().back().method, "DELETE");
  EXPECT_EQ(d.Requests().back().target, "/v1.41/containers/gone?force=1");
  quillmere::Result<Container> missing = api.Inspect(Context(), "gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "docker: HTTP 404: No such container");
  // The status stays available as a number on the error, so callers can tell a missing container
  // from other failures without reading the message.
  ASSERT_NE(As<DockerError>(missing.error()), nullptr);
  EXPECT_EQ(As<DockerError>(missing.error())->Status(), 404);

  // Names are one escaped path segment; an image reference goes in unchanged; queries are
  // in the order of their keys; only bodies carry a content type.
  (void)api.Inspect(Context(), "a b/c");
  EXPECT_EQ(d.Requests().back().target, "/v1.41/containers/a%20b%2Fc/json");
  std::string ref = "registry.example:5000/org/quillmere@sha256:" + std::string(64, 'a');
  (void)api.Image(Context(), ref);
  EXPECT_EQ(d.Requests().back().target, "/v1.41/images/" + ref + "/json");
  (void)api.Find(Context(), "proj", "server");
  SeenRequest find = d.Requests().back();
  EXPECT_TRUE(find.target.starts_with("/v1.41/containers/json?all=1&filters=")) << find.target;
  EXPECT_FALSE(find.header.Has("Content-Type"));
  (void)api.Create(Context(), "x", json{{"Image", "i"}});
  SeenRequest create = d.Requests().back();
  EXPECT_EQ(create.target, "/v1.41/containers/create?name=x");
  EXPECT_EQ(create.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(json::parse(create.body), (json{{"Image", "i"}}));
  (void)api.Stop(Context(), "x", std::chrono::milliseconds(60'900));
  // Docker takes the stop timeout in whole seconds, and the fraction is cut off: 60,900 ms becomes
  // 60.
  EXPECT_EQ(d.Requests().back().target, "/v1.41/containers/x/stop?t=60");
  EXPECT_FALSE(d.Requests().back().header.Has("Content-Type"));
}

TEST(DockerAPI, AnErrorAnswerBecomesADockerError) {
  // The message is the JSON "message" field when it holds text. Otherwise it is the body with the
  // surrounding white space trimmed, so an empty "message" shows the raw JSON and an empty body
  // leaves nothing after the colon.
  struct Case {
    Reply reply;
    std::string want;
  } cases[] = {
      {Reply{.status = 500}, "docker: HTTP 500: "},
      {Reply{.status = 409, .body = R"({"message":"name in use"})"}, "docker: HTTP 409: name in use"},
      {Reply{.status = 500, .body = "  plain failure \n"}, "docker: HTTP 500: plain failure"},
      {Reply{.status = 400, .body = R"({"message":""})"}, R"(docker: HTTP 400: {"message":""})"},
  };
  for (const Case& c : cases) {
    testing::TempDir tmp;
    testing::TestServer s(
        [&](const SeenRequest& r) {
          // Refusing the version question makes the client fall back to its default version, so
          // the scripted reply reaches the call under test and not the negotiation.
          if (r.target == "/version") return Reply{.status = 404};
          return c.reply;
        },
        tmp.Join("docker.sock"));
    DockerAPI api(tmp.Join("docker.sock"));
    quillmere::Status st = api.Start(Context(), "x");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
  }
}

TEST(DockerAPI, AnAnswerNestedTooDeepIsRefusedBeforeItIsBuilt) {
  // Builds a well-formed container whose Config is arrays nested to the given depth, so the
  // refusal of the deep one is owed to its depth and not to bad syntax. The accepted 500 and the
  // refused 100000 are the bounds the test sets; the exact limit between them is left open.
  auto nested = [](int depth) {
    return R"({"Id":"x","Config":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  EXPECT_TRUE(ParseContainer(nested(500)));
  EXPECT_FALSE(ParseContainer(nested(100000)));
  EXPECT_FALSE(ParseImage(R"({"Config":)" + std::string(100000, '[') + "}"));
}

// --- What a replacement carries over ---

TEST(ImageReplacement, KeepOwnEndpointAndTags) {
  // The config of a running container mixes the user's settings with those inherited from its
  // image. KeepOwn drops what equals the image's value, so that a new image can bring its own
  // defaults. Here Cmd, Entrypoint, Healthcheck, PATH and org.version go, while User, TZ and the
  // label "kept" differ from the image and stay, as does WorkingDir, which the image does not set.
  json config = {{"Cmd", {"serve"}},
                 {"Entrypoint", {"/usr/bin/quillmere", "launch"}},
                 {"User", "1000:1000"},
                 {"WorkingDir", "/"},
                 {"Healthcheck", {{"Test", {"CMD", "true"}}, {"Interval", 1}}},
                 {"Env", {"PATH=/usr/bin", "QUILLMERE_DATA_DIR=/data", "TZ=Europe/Paris"}},
                 {"Labels", {{"org.version", "1.1.0"}, {"com.docker.compose.project", "p"}, {"kept", "mine"}}}};
  json image = {{"Cmd", {"serve"}},
                {"Entrypoint", {"/usr/bin/quillmere", "launch"}},
                {"User", "0"},
                {"Healthcheck", {{"Interval", 1}, {"Test", {"CMD", "true"}}}},  // other key order
                {"Env", {"PATH=/usr/bin", "TZ=UTC"}},
                {"Labels", {{"org.version", "1.1.0"}, {"kept", "image's"}}}};
  KeepOwn(config, image);
  EXPECT_EQ(config, (json{{"User", "1000:1000"},
                          {"WorkingDir", "/"},
                          {"Env", {"QUILLMERE_DATA_DIR=/data", "TZ=Europe/Paris"}},
                          {"Labels", {{"com.docker.compose.project", "p"}, {"kept", "mine"}}}}));

  // Only what was configured survives: the null IPAMConfig, the NetworkID and the IPAddress are
  // dropped. Aliases that are a beginning of the container's id go too, here "0123456789ab" and
  // "01234", since they would name the old container. The empty alias is a beginning of any id,
  // yet it is kept.
  json ep = Endpoint(R"({"IPAMConfig":null,"Links":["a:b"],"DriverOpts":{"x":"y"},"NetworkID":"n",
                        "Aliases":["server","0123456789ab","","01234"],"IPAddress":"172.18.0.2"})",
                     "0123456789abcdef");
  EXPECT_EQ(ep, (json{{"Links", {"a:b"}}, {"DriverOpts", {{"x", "y"}}}, {"Aliases", {"server", ""}}}));
  EXPECT_EQ(Endpoint("not json", "x"), json::object());

  EXPECT_EQ(ConfigImage(R"({"Image":"quillmere/server:stable"})"), "quillmere/server:stable");
  EXPECT_EQ(ConfigImage("{"), "");

  // A colon marks a tag only after the last slash, so the 5000 in
  // "registry.example:5000/quillmere" is a port and the tag defaults to "latest". A reference by
  // digest, a bare image id and an empty name have no tag that could be moved.
  struct Tagged {
    std::string name;
    std::optional<std::pair<std::string, std::string>> want;
  } tags[] = {
      {"quillmere/server:stable", std::pair{"quillmere/server", "stable"}},
      {"quillmere/server", std::pair{"quillmere/server", "latest"}},
      {"registry.example:5000/quillmere", std::pair{"registry.example:5000/quillmere", "latest"}},
      {"registry.example:5000/quillmere:1.2", std::pair{"registry.example:5000/quillmere", "1.2"}},
      {"quillmere/server@sha256:" + std::string(64, 'a'), std::nullopt},
      {"sha256:" + std::string(64, 'a'), std::nullopt},
      {"", std::nullopt},
  };
  for (const Tagged& t : tags) EXPECT_EQ(TagOf(t.name), t.want) << t.name;
}

// --- The probe and the replacement against the fake daemon ---

const std::string kDigest = "sha256:" + std::string(64, 'e');
const std::string kRepo = "registry.example/quillmere";
const std::string kPinned = kRepo + "@" + kDigest;

// A compose project of two containers, the server and the agent that a_ acts for, both made from
// the "stable" tag. The new image is scripted under its pinned reference, and the database files
// hold known text so that a rollback can be checked by reading them.
class ReplacementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Write(Data("quillmere.db"), "old database");
    Write(Data("quillmere.db-wal"), "old wal");
    fs::create_directories(Data("updates"));
    {
      std::lock_guard lock(docker_.mu);
      // The agent carries a QUILLMERE_AGENT_REPLACES left from an earlier handover. Its successor
      // must receive the new value instead of this one.
      docker_.containers["agent0123456789"] = {
          {"Id", "agent0123456789"}, {"Name", "/proj-updater-1"}, {"Image", "sha256:agentimg"},
          {"Config", {{"Image", "registry.example/quillmere:stable"},
                      {"Hostname", "agent0123456"},
                      {"Env", {"PATH=/usr/bin", "QUILLMERE_AGENT_REPLACES=older"}},
                      {"Cmd", {"update-agent"}},
                      {"Labels", {{"com.docker.compose.project", "proj"}, {"com.docker.compose.service", "updater"}}}}},
          {"HostConfig", {{"NetworkMode", "proj_default"}}},
          {"NetworkSettings", {{"Networks", {{"proj_default", {{"Aliases", {"updater"}}}}}}}},
          {"State", {{"Running", true}}}};
      // The Hostname and the first alias are the first 12 characters of the id, the short id
      // Docker uses as a default host name. They belong to this container alone, so the
      // replacement must carry over neither.
      docker_.containers["srv0123456789ab"] = {
          {"Id", "srv0123456789ab"}, {"Name", "/proj-server-1"}, {"Image", "sha256:oldimg"},
          {"Config", {{"Image", "registry.example/quillmere:stable"},
                      {"Hostname", "srv012345678"},
                      {"Env", {"PATH=/usr/bin", "QUILLMERE_HTTP_ADDR=0.0.0.0:8097"}},
                      {"Cmd", {"launch"}},
                      {"Labels", {{"com.docker.compose.project", "proj"},
                                  {"com.docker.compose.service", "server"},
                                  {"org.version", "1.1.0"}}}}},
          {"HostConfig", {{"NetworkMode", "proj_default"}, {"RestartPolicy", {{"Name", "unless-stopped"}}}}},
          {"NetworkSettings", {{"Networks", {{"proj_default", {{"Aliases", {"server", "srv012345678"}}, {"NetworkID", "n1"}}},
                                             {"proj_media", {{"Aliases", {"media-server"}}, {"IPAMConfig", {{"IPv4Address", "10.0.0.9"}}}}}}}}},
          {"State", {{"Running", true}}}};
      docker_.images["sha256:oldimg"] = {
          {"Id", "sha256:oldimg"},
          {"Config", {{"Cmd", {"launch"}}, {"Env", {"PATH=/usr/bin"}}, {"Labels", {{"org.version", "1.1.0"}}}}}};
      // The same settings under another id. As the agent's image is not the new one, a successful
      // replacement goes on to replace the agent too.
      docker_.images["sha256:agentimg"] = docker_.images["sha256:oldimg"];
      docker_.images["sha256:agentimg"]["Id"] = "sha256:agentimg";
      // RepoDigests is what the pulled image is checked against: it must list the repository with
      // the signed digest.
      docker_.images[kPinned] = {{"Id", "sha256:newimg"}, {"RepoDigests", {kPinned}}, {"Config", json::object()}};
    }
    a_ = NewContainerApplierIn(dir_.Join("app"), dir_.Join("data"), "1.1.0", {});
    a_.work = dir_.Join("work");
    a_.owner = nullptr;
    a_.UseDocker(dir_.Join("docker.sock"), "agent0123456789");
    // Stands in for the health check and records the version asked for. The version in a_.version,
    // asked for after a rollback, is healthy at once. A new server that is not healthy blocks
    // until the context ends, so such a test finishes early only if the replacement ends the wait
    // on seeing the container restart.
    a_.healthy = [this](const Context& ctx, const std::string& v) -> quillmere::Status {
      healthy_asked_.push_back(v);
      if (v == a_.version) return Ok();
      if (new_healthy_) return Ok();
      ctx.Wait();  // the new server never answers
      return Fail(Errorf("server not healthy: %w", ctx.Err()));
    };
    manifest_.version = "1.2.0";
  }

  std::string Data(const std::string& rel) { return dir_.Join("data/" + rel); }
  std::vector<std::string> Calls(std::string_view prefix) {
    std::vector<std::string> out;
    for (const std::string& c : docker_.Calls())
      if (c.starts_with(prefix)) out.push_back(c);
    return out;
  }

  testing::TempDir dir_;
  // Needs dir_ to be declared before it, since its socket lies in that folder.
  FakeDocker docker_{dir_.Join("docker.sock")};
  Applier a_;
  Manifest manifest_;
  Result result_;
  bool new_healthy_ = true;
  std::vector<std::string> healthy_asked_;
};

TEST_F(ReplacementTest, TheProbeLeavesAgentJSONOnlyInAComposeProject) {
  Applier::Readiness r = a_.ImagesReady(Context());
  EXPECT_TRUE(r.ready);
  EXPECT_EQ(testing::ReadWholeFile(Data("updates/agent.json")), R"({"images":true})");
  EXPECT_TRUE(ImagesByAgent(Data("updates")));

  {
    std::lock_guard lock(docker_.mu);
    docker_.containers["agent0123456789"]["Config"]["Labels"].erase("com.docker.compose.project");
  }
  // The same probe again: the agent.json left by the successful one has to be removed, or the
  // server would go on believing that the agent can replace images.
  r = a_.ImagesReady(Context());
  EXPECT_FALSE(r.ready);
  EXPECT_EQ(r.error.Message(), "this container is not in a compose project");
  EXPECT_FALSE(fs::exists(Data("updates/agent.json")));

  a_.self = "nobody";
  r = a_.ImagesReady(Context());
  EXPECT_EQ(r.error.Message(), "this container (nobody): docker: HTTP 404: No such container");

  // An applier never given a Docker socket is not ready, but reports no error: having no Docker is
  // not a failure.
  Applier none = NewContainerApplierIn(dir_.Join("app"), dir_.Join("data"), "1.1.0", {});
  r = none.ImagesReady(Context());
  EXPECT_FALSE(r.ready);
  EXPECT_FALSE(r.error);
}

TEST_F(ReplacementTest, AMissingHandOffFolderIsMadeForTheServer) {
  fs::remove_all(Data("updates"));
  // Giving the folder to another account takes root, so this test must run as root; the owner 0
  // expected at its end rests on that too.
  a_.owner = [] { return quillmere::Result<Account>(Account{4321, 4322}); };
  EXPECT_TRUE(a_.ImagesReady(Context()).ready);
  struct stat st {};
  ASSERT_EQ(::lstat(Data("updates").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask takes in the setuid, setgid and sticky bits, so the test also fails if one of them is
  // set.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
  EXPECT_TRUE(fs::exists(Data("updates/agent.json")));

  // A name that is not a folder is left alone.
  fs::remove_all(Data("updates"));
  // The name is now a link to a folder of the test's own. If the probe followed it, the target
  // would end up owned by 4321.
  fs::create_directory_symlink(dir_.Join("elsewhere"), Data("updates"));
  fs::create_directories(dir_.Join("elsewhere"));
  (void)a_.ImagesReady(Context());
  ASSERT_EQ(::lstat(dir_.Join("elsewhere").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(ReplacementTest, ReplacesTheServerContainerAndThenItself) {
  // Written after SetUp made the applier, so a_.version is still 1.1.0. Release 1.1.5 is older
  // than the image's 1.2.0 and must go; a newer one stays, as a later test shows.
  Write(dir_.Join("app/release/release.json"), R"({"version":"1.1.5"})");
  ASSERT_TRUE(a_.InstallImage(Context(), kRepo, kDigest, result_, manifest_));
  EXPECT_FALSE(result_.rolled_back);

  // The old container stopped, renamed, then removed; a new one made and connected.
  EXPECT_EQ(Calls("POST /containers/srv0123456789ab/"),
            (std::vector<std::string>{"POST /containers/srv0123456789ab/stop", "POST /containers/srv0123456789ab/rename"}));
  EXPECT_EQ(Calls("DELETE "), (std::vector<std::string>{"DELETE /containers/srv0123456789ab"}));
  // Ids follow the order of creation, so this also checks that the server was made first and the
  // agent's successor second.
  json server = docker_.Container("new10123456789abcdef");
  EXPECT_EQ(server["Name"], "/proj-server-1");
  json cfg = server["Config"];
  EXPECT_EQ(cfg["Image"], kPinned);
  EXPECT_FALSE(cfg.contains("Hostname"));
  EXPECT_FALSE(cfg.contains("Cmd"));  // the image's default
  EXPECT_EQ(cfg["Env"], (json{"QUILLMERE_HTTP_ADDR=0.0.0.0:8097"}));
  EXPECT_EQ(cfg["Labels"], (json{{"com.docker.compose.project", "proj"}, {"com.docker.compose.service", "server"}}));
  EXPECT_EQ(server["HostConfig"]["RestartPolicy"]["Name"], "unless-stopped");
  json nets = server["NetworkSettings"]["Networks"];
  EXPECT_EQ(nets["proj_default"], (json{{"Aliases", {"server"}}}));  // the old id's alias dropped
  EXPECT_EQ(nets["proj_media"], (json{{"Aliases", {"media-server"}}, {"IPAMConfig", {{"IPv4Address", "10.0.0.9"}}}}));
  EXPECT_EQ(server["State"]["Running"], true);

  // The project's image name now points to the new image.
  std::vector<SeenRequest> seen = docker_.Requests();
  // Searches the raw requests because Calls() leaves out the query, which holds the repository and
  // the tag.
  auto tag = std::find_if(seen.begin(), seen.end(), [](const SeenRequest& r) { return r.target.find("/tag?") != std::string::npos; });
  ASSERT_NE(tag, seen.end());
  EXPECT_EQ(tag->target, "/v1.41/images/sha256:newimg/tag?repo=registry.example%2Fquillmere&tag=stable");
  // An older release of the app volume no longer shadows the image.
  EXPECT_FALSE(fs::exists(dir_.Join("app/release")));
  EXPECT_EQ(testing::ReadWholeFile(Data("quillmere.db")), "old database");

  // The agent's successor, from the new image, told whom it replaces.
  json next = docker_.Container("new20123456789abcdef");
  // The old agent still runs under its own name, so the successor starts under a temporary one and
  // takes the real name in TakeOver.
  EXPECT_EQ(next["Name"], "/proj-updater-1-next");
  EXPECT_EQ(next["Config"]["Env"], (json{"QUILLMERE_AGENT_REPLACES=agent0123456789"}));
  EXPECT_EQ(next["Config"]["Cmd"], (json{"update-agent"}));
  EXPECT_EQ(next["State"]["Running"], true);
  EXPECT_EQ(healthy_asked_, (std::vector<std::string>{"1.2.0"}));
}

TEST_F(ReplacementTest, RefusalsBeforeTheStop) {
  // Each change breaks one condition of the replacement. All of them must be noticed while the old
  // server still runs, so no stop may have been sent.
  struct Case {
    std::string name;
    std::function<void(FakeDocker&)> change;
    std::string want;
  } cases[] = {
      {"two servers",
       [](FakeDocker& d) {
         d.containers["srv2"] = d.containers["srv0123456789ab"];
         d.containers["srv2"]["Id"] = "srv2";
       },
       "updates: 2 server containers in project proj"},
      {"no server", [](FakeDocker& d) { d.containers.erase("srv0123456789ab"); },
       "updates: 0 server containers in project proj"},
      {"another digest", [](FakeDocker& d) { d.images[kPinned]["RepoDigests"] = {kRepo + "@sha256:" + std::string(64, 'f')}; },
       "updates: the image pulled is not the signed one"},
      {"no own container", [](FakeDocker& d) { d.containers.erase("agent0123456789"); },
       "updates: this container: docker: HTTP 404: No such container"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, json> saved;
    {
      // The lock is confined to this block: the fake needs it to answer the requests InstallImage
      // makes, and holding it longer would deadlock.
      std::lock_guard lock(docker_.mu);
      saved = docker_.containers;
      c.change(docker_);
    }
    quillmere::Status s = a_.InstallImage(Context(), kRepo, kDigest, result_, manifest_);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), c.want);
    EXPECT_TRUE(Calls("POST /containers/srv0123456789ab/stop").empty());
    // Taken only after Calls() above, which locks the same mutex. The containers and the digest
    // are then put back, so each case starts from the same project.
    std::lock_guard lock(docker_.mu);
    docker_.containers = saved;
    docker_.images[kPinned]["RepoDigests"] = {kPinned};
  }
}

TEST_F(ReplacementTest, ANewContainerThatRestartsIsRolledBack) {
  new_healthy_ = false;
  // Runs with the fake's mutex held, so it touches only the container it is given and files on
  // disk. The old container must start normally, because the rollback starts it again.
  docker_.on_start = [this](json& c) {
    if (c["Id"] == "srv0123456789ab") {
      c["State"]["Running"] = true;
      return;
    }
    // The new server damages the database, then crashes in a loop.
    Write(Data("quillmere.db"), "written by the new server");
    // There was no such file before the update. Restoring the saved files is not enough; the
    // rollback must also delete this one, which would not belong to the old database.
    Write(Data("quillmere.db-shm"), "new shm");
    c["State"]["Running"] = true;
    c["State"]["Restarting"] = true;
    c["RestartCount"] = 1;
  };
  Time began = Now();
  quillmere::Status s = a_.InstallImage(Context(), kRepo, kDigest, result_, manifest_);
  ASSERT_FALSE(s);
  // The error names the stopped container and not the health check's end, which shows that the
  // restart was what ended the wait.
  EXPECT_TRUE(Is(s.error(), kErrContainerStopped)) << s.error().Message();
  EXPECT_TRUE(result_.rolled_back);
  EXPECT_LT(Now() - began, std::chrono::seconds(30));  // long before the health limit

  std::lock_guard lock(docker_.mu);
  EXPECT_FALSE(docker_.containers.contains("new10123456789abcdef"));
  EXPECT_EQ(docker_.containers["srv0123456789ab"]["Name"], "/proj-server-1");
  EXPECT_EQ(docker_.containers["srv0123456789ab"]["State"]["Running"], true);
  EXPECT_EQ(testing::ReadWholeFile(Data("quillmere.db")), "old database");
  EXPECT_EQ(testing::ReadWholeFile(Data("quillmere.db-wal")), "old wal");
  EXPECT_FALSE(fs::exists(Data("quillmere.db-shm")));
  EXPECT_EQ(healthy_asked_, (std::vector<std::string>{"1.2.0", "1.1.0"}));
  EXPECT_EQ(docker_.made, 1);  // the agent does not replace itself
}

TEST_F(ReplacementTest, ANewerAppVolumeReleaseStaysADigestIsNotRetaggedAndTheAgentOnTheNewImageStays) {
  Write(dir_.Join("app/release/release.json"), R"({"version":"1.3.0"})");
  {
    std::lock_guard lock(docker_.mu);
    // The agent already runs the new image, so it needs no successor and the server is the only
    // container created.
    docker_.containers["agent0123456789"]["Image"] = "sha256:newimg";
    // A server started by digest has no tag to move to the new image, so no tag request may be
    // sent.
    docker_.containers["srv0123456789ab"]["Config"]["Image"] = kRepo + "@sha256:" + std::string(64, '0');
  }
  // SetUp read the version before the release was written, so it is read again here.
  a_.version = a_.Current();
  ASSERT_EQ(a_.version, "1.3.0");
  ASSERT_TRUE(a_.InstallImage(Context(), kRepo, kDigest, result_, manifest_));
  // The volume's 1.3.0 is newer than the image's 1.2.0: it stays, and the launcher runs it.
  EXPECT_EQ(ReadRelease(dir_.Join("app")), "1.3.0");
  EXPECT_EQ(docker_.made, 1);
  for (const SeenRequest& r : docker_.Requests()) EXPECT_EQ(r.target.find("/tag?"), std::string::npos) << r.target;
}

TEST_F(ReplacementTest, TheSuccessorTakesOver) {
  {
    std::lock_guard lock(docker_.mu);
    // The copy's Env still names "older", but that has no effect: TakeOver goes by the environment
    // of this process, which the test sets and clears.
    docker_.containers["next0123456789"] = docker_.containers["agent0123456789"];
    docker_.containers["next0123456789"]["Id"] = "next0123456789";
    docker_.containers["next0123456789"]["Name"] = "/proj-updater-1-next";
  }
  a_.self = "next0123456789";
  std::vector<std::string> logged;
  // Collects what TakeOver reports; it must still be empty after a takeover that succeeds.
  auto logf = [&](const std::string& l) { logged.push_back(l); };

  // Without the variable nothing happens.
  ::unsetenv("QUILLMERE_AGENT_REPLACES");
  a_.TakeOver(Context(), logf);
  EXPECT_TRUE(docker_.Calls().empty());

  ::setenv("QUILLMERE_AGENT_REPLACES", "agent0123456789", 1);
  a_.TakeOver(Context(), logf);
  {
    std::lock_guard lock(docker_.mu);
    EXPECT_FALSE(docker_.containers.contains("agent0123456789"));
    EXPECT_EQ(docker_.containers["next0123456789"]["Name"], "/proj-updater-1");
  }
  EXPECT_TRUE(logged.empty());

  // Once renamed it no longer ends in "-next": the variable is ignored; a successor whose
  // predecessor is gone just takes the name.
  size_t calls = docker_.Calls().size();
  a_.TakeOver(Context(), logf);
  EXPECT_EQ(docker_.Calls().size(), calls + 1);  // the inspection of itself
  {
    std::lock_guard lock(docker_.mu);
    docker_.containers["next0123456789"]["Name"] = "/proj-updater-1-next";
  }
  // The variable is still set and the name ends in "-next" again, but the old agent is already
  // gone. Removing a missing container counts as done, so the rename still follows.
  a_.TakeOver(Context(), logf);
  EXPECT_EQ(docker_.Container("next0123456789")["Name"], "/proj-updater-1");
  ::unsetenv("QUILLMERE_AGENT_REPLACES");
}

}  // namespace
}  // namespace quillmere::updates
