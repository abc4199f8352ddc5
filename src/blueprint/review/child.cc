// The trial of one surface in a child process: the server's own program started with the
// first argument "__review-trial", under a data-size limit and a time limit, with none of
// the server's environment but the temporary-folder variables. One JSON request goes to its
// standard input, one JSON answer comes back on its standard output.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/process.h"
#include "blueprint/check.h"
#include "blueprint/graph.h"
#include "blueprint/review/review.h"

namespace quillmere::blueprint::review {

namespace {

using namespace std::chrono_literals;

// An answer longer than this is not parsed; the trial then counts as having given none.
constexpr size_t kMaxAnswer = 1048576;
constexpr size_t kMaxRequest = 4194304;
constexpr rlim_t kMaxData = 536870912;
// The parent waits five seconds longer than the run limit below, which leaves the child time to
// start, check the graph and write its answer before it is stopped.
constexpr Duration kChildLimit = 25s;
constexpr Duration kRunLimit = 20s;

// Guards the two values below. An empty path means the running program itself, and a zero limit
// means kChildLimit.
std::mutex g_mu;
std::string g_exe;
Duration g_limit{};

// The keys written here must stay those EnvOf reads, since the two run at opposite ends of the
// pipe.
nlohmann::json EnvJSON(const Env& env) {
  nlohmann::json j = {{"Settings", nlohmann::json::object()},
                      {"Surfaces", nlohmann::json::object()},
                      {"Assets", nlohmann::json::array()}};
  for (const auto& [k, v] : env.settings) j["Settings"][k] = v;
  for (const auto& [k, v] : env.surfaces) j["Surfaces"][k] = v;
  if (env.assets) j["Assets"] = *env.assets;
  return j;
}

// Rebuilds the Env on the child's side. A member that is absent or null keeps its default, while
// one of the wrong JSON type throws inside and comes back as an error.
Result<Env> EnvOf(const nlohmann::json& j) {
  Env env;
  if (!j.is_object()) return Fail(quillmere::Error::New("env is not an object"));
  try {
    if (auto it = j.find("Settings"); it != j.end() && !it->is_null())
      for (const auto& [k, v] : it->items()) env.settings[k] = v.get<std::string>();
    if (auto it = j.find("Surfaces"); it != j.end() && !it->is_null())
      for (const auto& [k, v] : it->items()) env.surfaces[k] = v.get<std::string>();
    if (auto it = j.find("Assets"); it != j.end() && !it->is_null()) env.assets = it->get<std::vector<std::string>>();
  } catch (const nlohmann::json::exception& e) {
    return Fail(quillmere::Error::New(std::string("env: ") + e.what()));
  }
  return env;
}

// Writes all of data to fd, then closes it; a reader that went away ends the writing.
void Feed(int fd, std::string data) {
  // A write to a pipe nobody reads fails with EPIPE here, not with a signal to the server.
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  // The mask belongs to the calling thread alone, so it needs no restoring: the thread started for
  // Feed ends with it.
  pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
  size_t off = 0;
  while (off < data.size()) {
    // A pipe may take only part of the data, so the loop resumes at the offset reached; an
    // interrupted call is simply tried again.
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  // Closing gives the child its end of file. RunChild asks for more bytes than an accepted request
  // holds, so it would wait forever without it.
  close(fd);
}

}  // namespace

namespace detail {
void SetChildExecutable(std::string path) {
  std::lock_guard l(g_mu);
  g_exe = std::move(path);
}
void SetChildTimeLimit(Duration d) {
  std::lock_guard l(g_mu);
  g_limit = d;
}
}  // namespace detail

// Returns the child's own line when it answers properly. Otherwise the result is a line naming the
// surface with its error set, and a blocking finding has gone to add.
TrialLine TrialInChild(const Context& ctx, const AddFunc& add, const std::string& module, std::string_view graph,
                       const Env& env, const nlohmann::json& settings, const std::string& surface) {
  TrialLine line{.surface = surface};
  auto failed = [&](std::string detail) {
    add("trial", "block", Sprintf("surface %s: the trial went over its memory or its time (%s)", surface, detail));
    line.error = std::move(detail);
    return line;
  };
  std::string exe;
  Duration limit;
  {
    // Copies both settings so that the lock is not held while the child runs.
    std::lock_guard l(g_mu);
    exe = g_exe;
    limit = g_limit == Duration{} ? kChildLimit : g_limit;
  }
  if (exe.empty()) {
    Result<std::string> self = OwnExecutable();
    if (!self) return failed(self.error().Message());
    exe = *self;
  }
  std::string request;
  try {
    nlohmann::json in = {{"id", module},
                         {"graph", nlohmann::json::parse(graph)},
                         {"env", EnvJSON(env)},
                         {"settings", settings.is_object() ? settings : nlohmann::json::object()},
                         {"surface", surface}};
    request = in.dump();
  } catch (const nlohmann::json::exception& e) {
    return failed(e.what());
  }

  Command cmd;
  cmd.path = exe;
  cmd.args = {exe, std::string(kChildArg)};
  std::vector<std::string> vars;
  for (const char* name : {"TMPDIR", "TEMP", "TMP", "SYSTEMROOT"}) {
    if (const char* v = getenv(name)) vars.push_back(std::string(name) + "=" + v);
  }
  cmd.env = std::move(vars);
  cmd.kill_with_parent = true;
  int in[2];
  // Close-on-exec keeps the write end out of started processes: a copy left open there would hide
  // the end of file from the child.
  if (pipe2(in, O_CLOEXEC) != 0) return failed(quillmere::Error::Errno(errno).Message());
  cmd.stdin_fd = in[0];
  // A request can be larger than the pipe holds, so it is written from another thread while
  // Collect runs the child; writing it first on this thread could block with nobody reading.
  std::thread feeder(Feed, in[1], std::move(request));
  auto [bounded, cancel] = WithTimeout(ctx, limit);
  Result<Collected> run = Collect(bounded, std::move(cmd), kMaxAnswer);
  cancel();
  // This must come before the join: with the last read end gone, a feeder still blocked on a child
  // that stopped reading gets EPIPE and ends.
  close(in[0]);
  feeder.join();
  if (!run) return failed(run.error().Message());
  if (run->status.signal != 0) return failed(Sprintf("killed by signal %d", run->status.signal));
  if (run->status.code != 0) return failed(Sprintf("exit status %d", run->status.code));
  // Parsing without exceptions yields a discarded value on bad text. That value, like the null
  // used for an oversized answer, is not an object, so one test below refuses both.
  nlohmann::json out = run->over ? nlohmann::json() : nlohmann::json::parse(run->out, nullptr, false);
  if (!out.is_object() || !out.contains("line") || !out["line"].is_object()) return failed("no answer from the trial");
  TrialLine got;
  try {
    got = TrialLine::FromJSON(out["line"]);
    if (auto f = out.find("findings"); f != out.end() && f->is_array()) {
      // An element that is not an object, or a field that is not a string, throws and turns the
      // whole answer into a failure.
      for (const nlohmann::json& x : *f)
        add(x.value("rule", ""), x.value("level", ""), x.value("message", ""));
    }
  } catch (const nlohmann::json::exception&) {
    return failed("no answer from the trial");
  }
  return got;
}

// The child's side of TrialInChild. It returns 0 once the answer is written and 2 on a refusal,
// with the reason on err; the parent takes any status but 0 as a failed trial.
int RunChild(std::istream& in, std::ostream& out, std::ostream& err) {
  // Set before the request is read, so that parsing, checking and running all happen under the
  // limit.
  rlimit data{kMaxData, kMaxData};
  (void)setrlimit(RLIMIT_DATA, &data);
  auto refuse = [&err](std::string_view why) {
    err << "review trial: " << why << "\n";
    err.flush();
    return 2;
  };
  // One byte more than allowed is asked for, to tell a full request from an oversized one: 4194304
  // bytes pass, 4194305 are refused.
  std::string request(kMaxRequest + 1, '\0');
  in.read(request.data(), static_cast<std::streamsize>(request.size()));
  request.resize(static_cast<size_t>(in.gcount()));
  if (request.size() > kMaxRequest) return refuse(Sprintf("a request of more than %d bytes", kMaxRequest));
  nlohmann::json req = nlohmann::json::parse(request, nullptr, false);
  if (!req.is_object()) return refuse("the request is not a JSON object");
  std::string module, surface, graph;
  nlohmann::json settings;
  Result<Env> env = Env{};
  try {
    module = req.value("id", "");
    surface = req.value("surface", "");
    // Turned back into text because ParseBytes takes the graph as text.
    graph = req.contains("graph") ? req["graph"].dump() : "";
    settings = req.value("settings", nlohmann::json::object());
    env = EnvOf(req.value("env", nlohmann::json::object()));
  } catch (const nlohmann::json::exception& e) {
    return refuse(e.what());
  }
  if (!env) return refuse(env.error().Message());
  Result<Graph> g = ParseBytes(graph);
  if (!g) return refuse(g.error().Message());
  // The program is checked again here because its cards are linked by pointers, which mean nothing
  // in another process.
  Result<Program> prog = Check(*g, *env);
  if (!prog) return refuse(prog.error().Message());
  auto shared = std::make_shared<const Program>(std::move(*prog));

  nlohmann::json findings = nlohmann::json::array();
  auto [ctx, cancel] = WithTimeout(Context(), kRunLimit);
  TrialLine line = TrialOf(ctx, module, settings, shared, surface,
                           [&findings](std::string rule, std::string level, std::string message) {
                             findings.push_back({{"rule", rule}, {"level", level}, {"message", message}});
                           });
  cancel();
  // These two keys are the ones TrialInChild looks for; without "line" it discards the answer.
  out << nlohmann::json{{"line", nlohmann::json::parse(line.ToJSON().dump())}, {"findings", findings}}.dump() << "\n";
  out.flush();
  // A failed write or flush leaves the stream in error, and the status then tells the parent not
  // to rely on the output.
  return out ? 0 : 2;
}

}  // namespace quillmere::blueprint::review
