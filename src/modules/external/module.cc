/*
 * Runs a module's program under a supervisor and carries the server's calls to it. Configure
 * starts or stops a run; each start of the program reaches Attach, which opens a channel, and the
 * accepted greeting publishes that channel as peer_, where WaitReady finds it for Call and Check.
 * mu_ guards the state these paths share (settings_, stop_, run_, peer_, failure_, refused_) and
 * is released before waiting on the program. Work that may block goes through Go, whose threads
 * Close joins. Data may be removed only once the run has ended, which Purge checks.
 */
#include "modules/external/module.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "modules/external/broker.h"
#include "modules/sandbox/landlock.h"
#include "modules/sandbox/supervisor.h"

namespace quillmere::modules::external {

namespace {

using namespace std::chrono_literals;

constexpr Duration kHello = 10s;
constexpr Duration kReady = 20s;
constexpr Duration kSettings = 10s;
constexpr Duration kForget = 10s;
constexpr Duration kCheckCall = 10s;
constexpr Duration kStopWait = 15s;
// How often the waiting loops look again at their context, which does not wake a condition
// variable by itself.
constexpr Duration kTick = 20ms;

constexpr std::string_view kDisabled = "le module est désactivé";
constexpr std::string_view kNotStarting = "le module ne démarre pas";
constexpr std::string_view kNoEngine =
    "le moteur des modules décrits (engine.blueprint) n'est pas installé : installez-le depuis le dépôt officiel";
// A described module's engine holds one graph: it gets half a program's memory.
constexpr uint64_t kProgramMiB = 1024;
constexpr uint64_t kDescribedMiB = 512;

// The system files a program with raw network access reads to resolve names and trust
// certificates.
constexpr std::string_view kNetworkFiles[] = {"/etc/resolv.conf", "/etc/hosts", "/etc/nsswitch.conf",
                                              "/etc/ssl/certs"};

// The code of a failed call for a log line: the module's own, or "connection".
std::string CodeOf(const quillmere::Error& err) {
  if (const protocol::Error* e = As<protocol::Error>(err)) return e->code;
  return "connection";
}

}  // namespace

// One run of the program, from Begin to the end of its supervisor.
struct Module::Run {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  void Finish() {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  }
  // Waits for the end of the run, at most d or until ctx ends; true when it ended.
  bool WaitFor(const Context& ctx, Duration d) {
    auto end = std::chrono::steady_clock::now() + d;
    std::unique_lock lock(mu);
    while (!done) {
      if (ctx.Done() || std::chrono::steady_clock::now() >= end) return false;
      cv.wait_for(lock, kTick);
    }
    return true;
  }
};

// data_dir_ is built from def_.id because def has already been moved from, and from o.data_dir,
// which must be read before o is moved into o_. This relies on the order in which the class
// declares its members, as that, not this list, sets the order of initialization.
Module::Module(std::string exec_dir, Definition def, Options o)
    : def_(std::move(def)),
      exec_dir_(std::move(exec_dir)),
      data_dir_(path::JoinPath(path::JoinPath(path::JoinPath(o.data_dir, "modules"), def_.id), "data")),
      o_(std::move(o)),
      log_(o_.log.With(logging::String("module", def_.id))) {
  BuildClients();
}

Module::~Module() { Close(); }

std::shared_ptr<Module> New(std::string exec_dir, Definition def, Options o) {
  return std::make_shared<Module>(std::move(exec_dir), std::move(def), std::move(o));
}

modules::Manifest Module::Manifest() const {
  modules::Manifest m = def_.Manifest(data_dir_);
  if (o_.development || !o_.unofficial.empty()) m.support = "experimental";
  return m;
}

std::optional<Engine> Module::FindEngine() const {
  if (!def_.IsDescribed() || !o_.engines) return std::nullopt;
  return o_.engines(def_.engine->id, def_.engine->format);
}

// A described module has no program of its own: folder and program both come from its engine. The
// engine's check runs before the module's own hook, and its failure keeps that hook from running.
// With neither present the hook stays empty.
Result<Launch> Module::Program() const {
  if (!def_.IsDescribed()) return Launch{exec_dir_, path::JoinPath(exec_dir_, def_.program), o_.before_start};
  std::optional<Engine> e = FindEngine();
  if (!e) return Fail(quillmere::Error::New(std::string(kNoEngine)));
  std::function<Status()> verify = e->verify, own = o_.before_start;
  std::function<Status()> before;
  if (verify || own) {
    before = [verify, own]() -> Status {
      if (verify) {
        if (Status v = verify(); !v) return Fail(Errorf("moteur : %w", v.error()));
      }
      return own ? own() : Ok();
    };
  }
  return Launch{e->exec_dir, path::JoinPath(e->exec_dir, e->program), std::move(before)};
}

std::string Module::Unavailable() const {
  // The engine is looked up on every call and before taking mu_, so one installed later is noticed
  // and the lookup never runs under the lock.
  if (def_.IsDescribed() && !FindEngine()) return std::string(kNoEngine);
  std::lock_guard lock(mu_);
  return refused_;
}

std::vector<Notice> Module::Notices() const {
  std::vector<Notice> out;
  if (o_.development) out.push_back({.code = "development"});
  if (!o_.unofficial.empty()) out.push_back({.code = "unofficial", .detail = o_.unofficial});
  auto [ok, reason] = o_.confinement ? o_.confinement() : sandbox::Current();
  if (!ok) out.push_back({.code = "no_confinement", .detail = reason});
  return out;
}

// Runs fn on a thread of its own. The flag is set after fn returns, so joining a flagged thread
// here waits only for its exit. A task may itself call Go, since it does not hold tasks_mu_ while
// it runs.
void Module::Go(std::function<void()> fn) {
  std::lock_guard lock(tasks_mu_);
  // Finished tasks are joined as new ones start.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->second->load()) {
      it->first.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.emplace_back(std::thread([fn = std::move(fn), done] {
                        fn();
                        done->store(true);
                      }),
                      done);
}

void Module::Changed() {
  if (o_.changed) o_.changed(def_.id);
}

// Keeps the settings in any case, then starts, stops or updates the program. When a run is wanted
// but its program has not greeted yet, nothing is pushed: the greeting sends whatever settings_
// holds by then. stop_ stays set after a run has failed, so another start takes a disable first.
void Module::Configure(const Context&, bool enabled, const Values& settings) {
  std::lock_guard lock(mu_);
  if (closed_ || def_.IsEngine()) return;
  settings_ = settings;
  Offer(enabled && refused_.empty());
  bool wanted = static_cast<bool>(stop_);
  if (enabled && !wanted && refused_.empty()) {
    Begin();
  } else if (!enabled) {
    if (stop_) stop_();
    stop_ = nullptr;
    peer_.reset();
  } else if (peer_) {
    Go([this] { SendSettings(); });
  }
}

// Called with mu_ held. The new run replaces run_ at once, but its task first waits for the
// previous one.
void Module::Begin() {
  auto [ctx, cancel] = WithCancel(Context());
  stop_ = cancel;
  std::shared_ptr<Run> previous = run_;
  auto run = std::make_shared<Run>();
  run_ = run;
  failure_.clear();
  Go([this, ctx, previous, run] {
    // Marks the run as finished on every way out, including the early return; without it the next
    // run, Purge and Close would wait out their full limits.
    struct Fire {
      Run& r;
      ~Fire() { r.Finish(); }
    } fire{*run};
    // Two runs of one module never overlap.
    if (previous) previous->WaitFor(Context(), std::chrono::hours(24 * 365));
    if (ctx.Done()) return;
    {
      std::lock_guard lock(mu_);
      // Cleared a second time because the previous run may have written its own failure after
      // Begin cleared the field.
      failure_.clear();
    }
    std::string failure = RunProgram(ctx, run);
    {
      std::lock_guard lock(mu_);
      failure_ = failure;
    }
    if (!failure.empty()) {
      log_.Warn("module stopped", logging::String("reason", failure));
      Changed();
    }
  });
}

// Blocks until the supervisor gives up or ctx ends. An empty result means a requested stop; any
// other text is the reason WaitReady later gives to callers.
std::string Module::RunProgram(const Context& ctx, const std::shared_ptr<Run>& run) {
  if (Status made = MkdirAll(data_dir_, 0700); !made) return Sprintf("dossier de données : %v", made.error());
  Result<Launch> launch = Program();
  if (!launch) return launch.error().Message();
  sandbox::Supervisor sup;
  sup.launcher = o_.launcher;
  sup.prefix = o_.launcher_args;
  sup.program = launch->program;
  sup.policy = {.exec_dir = launch->exec_dir,
                .data_dir = data_dir_,
                .memory_mib = def_.IsDescribed() ? kDescribedMiB : kProgramMiB};
  if (def_.capabilities.network_raw) {
    sup.policy.network = true;
    for (std::string_view f : kNetworkFiles) {
      // Only files present on this machine are added to the policy, as not every system has all of
      // them.
      if (access(std::string(f).c_str(), F_OK) == 0) sup.policy.read_only.emplace_back(f);
    }
  }
  sup.min_backoff = o_.min_backoff;
  sup.max_backoff = o_.max_backoff;
  sup.before_start = launch->before_start;
  sup.on_start = [this, ctx, run](int fd) { Attach(ctx, run, fd); };
  sup.Run(ctx);
  sandbox::Standing st = sup.Status();
  std::string reason = protocol::Text(st.reason);
  if (st.state == sandbox::kStopped) return "";
  if (st.state == sandbox::kUnavailable) return "le module ne peut pas démarrer : " + reason;
  return "le module s'arrête sans cesse : " + reason;
}

// Called at each start of the program with its end of the channel. Two tasks serve it: one runs
// the channel until it closes, the other closes it if no greeting comes within kHello.
void Module::Attach(const Context& ctx, const std::shared_ptr<Run>&, int fd) {
  struct Start {
    std::atomic<bool> greeted{false};
    std::function<void()> end_watch;
    // Weak because the peer holds the broker, whose callbacks hold this record; a strong pointer
    // would close the circle and none of them would be freed.
    std::weak_ptr<protocol::Peer> peer;
  };
  auto start = std::make_shared<Start>();
  auto [watch_ctx, end_watch] = WithTimeout(ctx, kHello);
  start->end_watch = end_watch;
  auto broker = std::make_shared<Broker>(
      *this,
      [this, start] {
        // Set before the watch is ended, so the watchdog woken by end_watch sees the greeting and
        // leaves the channel open.
        start->greeted = true;
        start->end_watch();
        std::shared_ptr<protocol::Peer> p = start->peer.lock();
        if (!p) return;
        {
          std::lock_guard lock(mu_);
          // The channel may end while its greeting is handled. Its task clears peer_ under the
          // same lock, so either that happens after the assignment below or the end is seen here;
          // a dead peer does not stay published.
          if (p->Done()) return;
          peer_ = p;
        }
        // Settings go first, then the accounts to forget, in one task because both wait for
        // answers from the program.
        Go([this, p] {
          SendSettings();
          Forget(p);
        });
        Go([this] { Changed(); });
      },
      [start] {
        if (std::shared_ptr<protocol::Peer> p = start->peer.lock()) p->AllowBinary();
      });
  std::shared_ptr<protocol::Peer> peer = protocol::NewServerPeer(
      fd, [broker](const Context& c, std::string_view method, const nlohmann::json& params) {
        return broker->Handle(c, method, params);
      });
  start->peer = peer;
  Go([this, ctx, peer] {
    if (Status s = peer->Run(ctx); !s) log_.Warn("module broke the protocol", logging::Err(s.error()));
    std::lock_guard lock(mu_);
    // A later start may already have published its own peer, which must not be cleared by the end
    // of this one.
    if (peer_ == peer) peer_.reset();
  });
  Go([this, ctx, watch_ctx, start, peer] {
    // Three ways to leave the channel alone: it already ended, the program greeted, or the run is
    // being stopped.
    if (peer->WaitDone(watch_ctx) || start->greeted || ctx.Done()) return;
    log_.Warn("module did not say hello");
    (void)peer->Close();
  });
}

void Module::SendSettings() {
  // Taken before the settings are read, so pushes go out one at a time and each carries the values
  // of its own moment; an older copy cannot arrive after a newer one. Lock order is send_mu_, then
  // mu_.
  std::lock_guard send(send_mu_);
  std::shared_ptr<protocol::Peer> peer;
  nlohmann::json settings = nlohmann::json::object();
  {
    std::lock_guard lock(mu_);
    peer = peer_;
    for (const auto& [k, v] : settings_) settings[k] = v;
  }
  if (!peer) return;
  auto [ctx, cancel] = WithTimeout(Context(), kSettings);
  protocol::Configure c;
  c.settings = std::move(settings);
  if (Status st = peer->Call(ctx, "module.configure", c.ToJSON()); !st)
    log_.Warn("module refused its settings", logging::String("code", CodeOf(st.error())));
}

// Relays the pending accounts one by one, stopping at the first failure. Those already done are
// still recorded and the rest stay pending.
void Module::Forget(const std::shared_ptr<protocol::Peer>& peer) {
  if (!o_.forgets) return;
  std::lock_guard forget(forget_mu_);
  auto [ctx, cancel] = WithTimeout(Context(), kForget);
  // Read before the list: an account added between the two calls belongs to a later round, so
  // forgot_round_ never claims more than was relayed.
  uint64_t round = o_.forgets->Round();
  Result<std::vector<std::string>> pending = o_.forgets->Pending(ctx, def_.id);
  if (!pending) return;
  std::vector<std::string> done;
  bool all = true;
  for (const std::string& subject : *pending) {
    protocol::SubjectForget f{.subject = subject};
    Status st = peer->Call(ctx, "subject.forget", f.ToJSON());
    if (st || protocol::IsCode(st.error(), protocol::kUnknown)) {
      done.push_back(subject);
      continue;
    }
    log_.Warn("module did not forget an account", logging::String("code", CodeOf(st.error())));
    all = false;
    break;
  }
  if (all) forgot_round_.store(round);
  if (!done.empty()) {
    // The time limit may have run out during the calls; without its cancellation the accounts
    // already forgotten can still be recorded.
    if (Status st = o_.forgets->Forgotten(WithoutCancel(ctx), def_.id, done); !st)
      log_.Warn("forgotten accounts not recorded", logging::Err(st.error()));
  }
}

// Looks every 20 ms until there is a channel or a reason why none will come. A refusal or failure
// is reported with its own text, and only a module without either counts as disabled. If ctx ends
// first, the module is said not to start.
Result<std::shared_ptr<protocol::Peer>> Module::WaitReady(const Context& ctx) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (!stop_ && refused_.empty() && failure_.empty()) return Fail(quillmere::Error::New(std::string(kDisabled)));
      if (peer_) return peer_;
      if (!refused_.empty()) return Fail(quillmere::Error::New(refused_));
      if (!failure_.empty()) return Fail(quillmere::Error::New(failure_));
    }
    if (ctx.WaitFor(kTick)) return Fail(quillmere::Error::New(std::string(kNotStarting)));
  }
}

Status Module::Call(const Context& ctx, std::string_view method, const nlohmann::json& params,
                    protocol::Answer* answer) {
  std::shared_ptr<protocol::Peer> peer;
  {
    // kReady limits only the wait for the channel; the call itself runs under the caller's ctx.
    auto [wait, cancel] = WithTimeout(ctx, kReady);
    peer = TRY(WaitReady(wait));
  }
  return peer->Call(ctx, method, params, answer);
}

Status CallJSON(Program& program, const Context& ctx, std::string_view method, const nlohmann::json& params,
                nlohmann::json& result) {
  protocol::Answer answer;
  TRY(program.Call(ctx, method, params, &answer));
  // An answer without a result is an error here, and result is then left unchanged.
  if (!answer.has_result) return Fail(protocol::kErrWrongShape);
  result = std::move(answer.result);
  return Ok();
}

JSONCall CallerOf(const std::shared_ptr<Program>& program) {
  // The returned function does not keep the program alive; once it is gone, calls fail with
  // kErrClosed.
  return [weak = std::weak_ptr<Program>(program)](const Context& ctx, std::string_view method,
                                                  const nlohmann::json& params, nlohmann::json& result) -> Status {
    std::shared_ptr<Program> p = weak.lock();
    if (!p) return Fail(protocol::kErrClosed);
    return CallJSON(*p, ctx, method, params, result);
  };
}

Status Module::Check(const Context& ctx) {
  if (def_.IsEngine()) return Ok();
  auto [wait, cancel] = WithTimeout(ctx, kReady);
  std::shared_ptr<protocol::Peer> peer = TRY(WaitReady(wait));
  // Pushed again so that the check judges the current settings. A refusal is only logged, and the
  // check still goes ahead.
  SendSettings();
  // Nested in the 20 s of wait: if 15 s are already spent, the call has 5 s left, not its full 10.
  auto [call, cancel_call] = WithTimeout(wait, kCheckCall);
  protocol::CheckResult r;
  if (Status st = peer->Call(call, "module.check", nlohmann::json::object(), r); !st)
    return Fail(quillmere::Error::New("le module ne répond pas"));
  std::string message = protocol::Text(r.message);
  if (r.state == "ok") return Ok();
  // An empty message gets a default text. Any state other than "ok" and "setup_needed" is treated
  // as an error.
  if (r.state == "setup_needed") return Fail(NeedsSetup(message.empty() ? "Ce module attend un réglage" : message));
  return Fail(quillmere::Error::New(message.empty() ? "Le module signale une erreur" : message));
}

void Module::Serve(std::string method, protocol::Handler handler) {
  // Taking one of these names is a mistake in the server's own code, so it ends the process at
  // once. Registering any other method again replaces its handler.
  if (method == "module.hello" || method == "log.write" || method == "net.fetch") {
    std::fprintf(stderr, "fatal error: external: %s is the broker's\n", method.c_str());
    std::abort();
  }
  std::lock_guard lock(mu_);
  served_[std::move(method)] = std::move(handler);
}

protocol::Handler Module::HandlerOf(std::string_view method) {
  std::lock_guard lock(mu_);
  auto it = served_.find(method);
  // Returns a copy, so the handler runs without mu_; an unknown method gives an empty one.
  return it == served_.end() ? protocol::Handler() : it->second;
}

void Module::Refuse(const std::string& reason) {
  {
    std::lock_guard lock(mu_);
    // While this text is set, Configure starts no run, even when the module is enabled again.
    refused_ = reason;
    if (stop_) stop_();
    stop_ = nullptr;
  }
  Go([this] { Changed(); });
}

Status Module::Purge(const Context& ctx) {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mu_);
    // A set stop_ means a run is still wanted, so the module must be disabled first. The wait
    // below then makes sure the program is gone before its files are.
    if (stop_) return Fail(quillmere::Error::New("external: the module is still enabled"));
    Offer(false);
    run = run_;
  }
  if (run && !run->WaitFor(ctx, kStopWait)) {
    if (ctx.Done()) return Fail(ctx.Err());
    return Fail(quillmere::Error::New("external: the module did not stop"));
  }
  TRY_WRAP(RemoveData(data_dir_), "external: %w");
  return Ok();
}

void Module::Close() {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mu_);
    // Set under mu_, so a Configure that comes later cannot start a run nobody would wait for.
    closed_ = true;
    Offer(false);
    if (stop_) stop_();
    stop_ = nullptr;
    run = run_;
  }
  if (run) run->WaitFor(Context(), kStopWait);
  // Every task of the module ends with its run (the channel and its watchdog), within its
  // own limit (a push of settings, a relay of forgotten accounts) or with the service's
  // check; none is left behind.
  for (;;) {
    std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> tasks;
    {
      std::lock_guard lock(tasks_mu_);
      // Swapped out and joined without the lock, because a running task may call Go and add
      // another; the loop repeats until none was added.
      tasks.swap(tasks_);
    }
    if (tasks.empty()) break;
    for (auto& [t, done] : tasks) t.join();
  }
}

Status RemoveData(const std::string& dir) {
  // The plain removal is usually enough, and a folder that does not exist counts as removed.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (!ec) return Ok();
  // A program may have made its folders read-only, or closed them entirely. Each folder is
  // opened without following a link and made the owner's again through that descriptor
  // (std::filesystem::permissions would follow a link the program left), then listed.
  std::vector<std::string> folders = {dir};
  while (!folders.empty()) {
    std::string f = std::move(folders.back());
    folders.pop_back();
    int fd = open(f.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // A descriptor opened with O_PATH needs no read permission on the folder but is refused by
    // fchmod, hence the change through its /proc entry. A failure is ignored, as the second
    // removal reports whatever is still in the way.
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    (void)chmod(self.c_str(), 0700);
    close(fd);
    std::error_code list_ec;
    for (const auto& e : std::filesystem::directory_iterator(f, list_ec)) {
      std::error_code type_ec;
      // is_directory follows links, so links are dropped first; otherwise the walk could leave the
      // module's folder.
      if (e.is_symlink(type_ec)) continue;
      if (e.is_directory(type_ec)) folders.push_back(e.path().string());
    }
  }
  std::filesystem::remove_all(dir, ec);
  if (ec) return Fail(quillmere::Error::PathErrno("remove", dir, ec.value()));
  return Ok();
}

}  // namespace quillmere::modules::external
