// The container applier and the update agent: releases into the app volume while the
// launcher holds the server, and the replacement of the server's container from a signed
// image through the Docker Engine, with its rollback and the agent's own replacement.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "updates/applier.h"
#include "updates/launcher.h"

namespace quillmere::updates {

namespace fs = std::filesystem;
using json = nlohmann::json;

// A fixed error, so HealthyWhileRunning can recognise it with Is after it has travelled through
// the context as the cancellation cause.
const Error kErrContainerStopped = Error::Fixed("updates: the new server's container stopped");

namespace {

constexpr std::string_view kProjectLabel = "com.docker.compose.project";
// Carries the id of the old updater container into its successor's environment: ReplaceSelf sets
// it, TakeOver reads it.
constexpr std::string_view kReplacesVar = "QUILLMERE_AGENT_REPLACES";
constexpr Duration kStopGrace = std::chrono::seconds(60);

// A path that does not exist counts as removed, so callers can clear leftovers without looking
// first.
quillmere::Status RemoveAll(const std::string& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec) return Fail(Error::PathErrno("remove", p, ec.value()));
  return Ok();
}

bool IsRegularNoFollow(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Docker reports container names with a leading slash, "/app-server-1", while a new name is given
// without it.
std::string WithoutSlash(std::string_view name) {
  if (name.starts_with("/")) name.remove_prefix(1);
  return std::string(name);
}

// Parsing does not throw here: malformed text, like valid JSON of another type, gives an empty
// object, so lookups simply find nothing.
json ParseObject(std::string_view raw) {
  json j = json::parse(raw, nullptr, false);
  return j.is_object() ? j : json::object();
}

}  // namespace

// --- The app volume ---

Applier NewContainerApplierIn(const std::string& app_dir, const std::string& data_dir,
                              const std::string& image_version, std::vector<Key> keys) {
  std::string release = ReadRelease(app_dir);
  // With image 1.4.0, a volume release 1.5.0 is what runs; a release 1.3.0 or none leaves 1.4.0
  // running. Current() applies the same rule later.
  std::string running = !release.empty() && Newer(release, image_version) ? release : image_version;
  Applier a = NewApplier(data_dir, running, std::move(keys), "", "");
  a.layout = "docker";
  a.image_version = image_version;
  a.work = std::string(kWorkDir);
  // Kept in the app folder rather than in the container's own file system, so it outlives a
  // re-created container.
  a.state = path::JoinPath(app_dir, "keys-version");
  a.binary = path::JoinPath(app_dir, "release/quillmere");
  a.web = path::JoinPath(app_dir, "release/web");
  a.engine.clear();
  a.ffmpeg.clear();
  a.installed = nullptr;
  a.owner = [] { return quillmere::Result<Account>(Account{kContainerUID, kContainerGID}); };
  // Fails until a real check is set, so an applier without a health address can never report a new
  // server as healthy.
  a.healthy = [](const Context&, const std::string&) -> quillmere::Status {
    return Fail(Error::New("updates: no health address"));
  };
  return a;
}

Applier NewContainerApplier(const std::string& data_dir, const std::string& image_version, std::vector<Key> keys,
                            const std::string& health_url) {
  Applier a = NewContainerApplierIn(std::string(kAppDir), data_dir, image_version, std::move(keys));
  // Captures the address and the limit by value, not the applier, which is returned from here. A
  // health_limit changed later on the applier therefore does not reach this check.
  a.healthy = [health_url, limit = a.health_limit](const Context& ctx, const std::string& want) {
    Applier limits;
    limits.health_limit = limit;
    return limits.WaitHealthyURL(ctx, health_url, want);
  };
  return a;
}

void Applier::UseDocker(const std::string& socket, const std::string& own_container) {
  docker = std::make_shared<DockerAPI>(socket);
  self = own_container;
}

// Relies on the binary lying at "<app>/release/quillmere": the first Dir gives the release folder,
// the second the app folder.
std::string Applier::AppDir() const { return path::Dir(path::Dir(binary)); }

std::string Applier::Current() const {
  if (image_version.empty()) return version;
  std::string release = ReadRelease(AppDir());
  if (!release.empty() && Newer(release, image_version)) return release;
  return image_version;
}

// The handshake has two files: the marker in the app folder asks for the hold, and the launcher's
// answer appears in the hand-off folder. A wait that times out or is cancelled withdraws the
// marker again, so the server is not left held.
quillmere::Status Applier::Hold(const Context& ctx) const {
  auto [data, dir] = TRY(OpenDir());
  std::string marker = path::JoinPath(AppDir(), std::string(kHoldFile));
  auto acknowledged = [&dir] {
    quillmere::Result<struct stat> st = dir.Lstat(kHeldFile);
    return st && S_ISREG(st->st_mode);
  };
  // A hold already in force and acknowledged (a rollback after a failure while the server
  // was held): the launcher writes its acknowledgement only on entering a hold, so asking
  // again would wait for nothing.
  struct stat st {};
  if (::lstat(marker.c_str(), &st) == 0 && acknowledged()) return Ok();
  (void)dir.Remove(kHeldFile);
  // Created only after the old acknowledgement was removed; in the other order a fresh answer
  // could be deleted, or a stale one taken for it.
  int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(Error::PathErrno("open", marker, errno));
  ::close(fd);
  Time until = Now() + hold_limit;
  for (;;) {
    if (acknowledged()) return Ok();
    Duration left = until - Now();
    // Sleeps one second at most, less near the deadline, and also stops when the context ends. The
    // acknowledgement is looked at before the deadline, so even a zero limit gets one look.
    if (left <= Duration::zero() || ctx.WaitFor(std::min<Duration>(left, std::chrono::seconds(1)))) break;
  }
  (void)Lift();
  return Fail(Error::New("updates: the server did not stop"));
}

quillmere::Status Applier::Lift() const {
  std::string marker = path::JoinPath(AppDir(), std::string(kHoldFile));
  if (::unlink(marker.c_str()) != 0 && errno != ENOENT) return Fail(Error::PathErrno("remove", marker, errno));
  return Ok();
}

// Records one of two ways back for RestoreApp: a copy of the release when the volume's release is
// the running one, otherwise an empty file "image", meaning that the image's own program ran.
quillmere::Status Applier::SaveApp() const {
  if (ReadRelease(AppDir()) == version) return CopyTree(path::JoinPath(AppDir(), "release"), Saved("app"));
  int fd = ::open(Saved("image").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::PathErrno("open", Saved("image"), errno));
  ::close(fd);
  return Ok();
}

// With no release in the volume, Current() falls back to the image's program. The two side folders
// go as well, as they may remain from an interrupted swap.
quillmere::Status Applier::EmptyApp() const {
  for (const char* name : {"release", "release.next", "release.old"}) TRY(RemoveAll(path::JoinPath(AppDir(), name)));
  return Ok();
}

// Puts a complete folder in place with two renames, which needs next to be on the same file system
// as "release". A missing "release" is fine: that is the first install into an empty volume.
quillmere::Status Applier::SwapIn(const std::string& next) const {
  std::string release = path::JoinPath(AppDir(), "release");
  std::string old = path::JoinPath(AppDir(), "release.old");
  // A rename onto a folder that is not empty fails, so a leftover must go first.
  TRY(RemoveAll(old));
  if (::rename(release.c_str(), old.c_str()) != 0 && errno != ENOENT)
    return Fail(Error::PathErrno("rename", release, errno));
  if (::rename(next.c_str(), release.c_str()) != 0) {
    // Kept before the rename back, which may overwrite errno.
    int err = errno;
    (void)::rename(old.c_str(), release.c_str());
    return Fail(Error::PathErrno("rename", next, err));
  }
  return RemoveAll(old);
}

quillmere::Status Applier::RestoreApp() const {
  struct stat st {};
  // The "image" file wins: the volume had no part in what ran before, so going back means emptying
  // it.
  if (::lstat(Saved("image").c_str(), &st) == 0) return EmptyApp();
  std::string next = path::JoinPath(AppDir(), "release.next");
  TRY(RemoveAll(next));
  // Copied rather than moved, so the saved release stays in the work folder.
  TRY(CopyTree(Saved("app"), next));
  for (const char* program : {"quillmere", "quillmere-engine"}) {
    std::string p = path::JoinPath(next, program);
    // A saved release may have no engine launcher, so a missing program is passed over.
    if (::chmod(p.c_str(), 0755) != 0 && errno != ENOENT) return Fail(Error::PathErrno("chmod", p, errno));
  }
  return SwapIn(next);
}

// Builds the whole release in "release.next" and swaps it in as the last step; a failure before
// that leaves the current release untouched.
quillmere::Status Applier::InstallApp(const std::string& unpacked) const {
  if (!IsRegularNoFollow(path::JoinPath(unpacked, "quillmere"))) return Fail(Error::New("updates: the archive holds no server"));
  std::string next = path::JoinPath(AppDir(), "release.next");
  TRY(RemoveAll(next));
  TRY(MkdirAll(next, 0755));
  TRY(CopyFile(path::JoinPath(unpacked, "quillmere"), path::JoinPath(next, "quillmere"), 0755));
  std::string engine_in = path::JoinPath(unpacked, "quillmere-engine");
  struct stat st {};
  // The launcher is optional, but when the name exists it must be a regular file; lstat sees a
  // link as a link and so refuses it.
  if (::lstat(engine_in.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return Fail(Error::New("updates: the archive's engine launcher is not a plain file"));
    TRY(InstallExecutable(engine_in, path::JoinPath(next, "quillmere-engine")));
  }
  for (const char* folder : {"web", "clients", "ffmpeg"}) {
    std::string from = path::JoinPath(unpacked, folder);
    if (::stat(from.c_str(), &st) == 0) TRY(CopyTree(from, path::JoinPath(next, folder)));
  }
  // Written before the swap, so the version and the files it describes take their place in the
  // same rename.
  TRY(WriteRelease(next, installing));
  return SwapIn(next);
}

// --- The agent ---

quillmere::Status Applier::Agent(const Context& ctx, const std::function<void(const std::string&)>& logf) {
  // The marker outlives the agent, so one left by an interrupted run would keep the server held.
  TRY(Lift());
  TakeOver(ctx, logf);
  // Either "ok", the last error's text, or empty. Comparing against it logs a lasting state once
  // instead of on every probe.
  std::string last;  // the state last logged
  Time probed{};
  auto probe = [&] {
    Readiness r = ImagesReady(ctx);
    if (r.ready) {
      if (last != "ok") logf("update-agent: the Docker socket answers: releases replace the image");
      last = "ok";
    } else {
      std::string text = r.error ? r.error.Message() : "";
      if (!text.empty() && text != last)
        logf(Sprintf("update-agent: the Docker socket is given but not usable, releases go into the app volume: %v",
                     r.error));
      last = text;
    }
    probed = Now();
  };
  probe();
  std::string updates = path::JoinPath(data_dir, "updates");
  std::string request = path::JoinPath(updates, std::string(kRequestFile));
  for (;;) {
    Duration since = Now() - probed;
    // A probe is repeated after a minute. While ImagesByAgent says no for the folder and a Docker
    // client is set, five seconds are enough, so a folder that appears later is noticed soon.
    if (since > std::chrono::seconds(60)) probe();
    else if (!ImagesByAgent(updates) && docker && since > std::chrono::seconds(5)) probe();
    struct stat st {};
    if (::lstat(request.c_str(), &st) == 0) {
      quillmere::Status s = Main(ctx);
      // A failed run is only logged; the loop goes on and can take the next request.
      logf(s ? std::string("update: done") : Sprintf("update: %v", s.error()));
      // The run may have changed the volume's release, and the next run saves and goes back to
      // whatever version says.
      version = Current();
    }
    if (ctx.WaitFor(agent_poll)) return Ok();
  }
}

// --- Image replacement ---

Applier::Readiness Applier::ImagesReady(const Context& ctx) const {
  // Without a client the answer is "not ready" with no error, which the agent does not log.
  if (!docker) return {};
  Readiness r;
  // The checks build on each other: the engine answers, it knows this container, and the container
  // carries the compose project label that InstallImage needs to find the server.
  if (quillmere::Status p = docker->Ping(ctx); !p) {
    r.error = p.error();
  } else if (quillmere::Result<Container> c = docker->Inspect(ctx, self); !c) {
    r.error = Errorf("this container (%s): %w", self, c.error());
  } else if (!c->Labels().contains(std::string(kProjectLabel))) {
    r.error = Error::New("this container is not in a compose project");
  } else {
    r.ready = true;
    MakeFolder();
  }
  quillmere::Result<std::pair<storage::Root, storage::Root>> dirs = OpenDir();
  // Only the announcement depends on the folder; the answer itself stands without it.
  if (!dirs) return r;
  storage::Root& dir = dirs->second;
  if (!r.ready) {
    (void)dir.Remove(kAgentFile);
    return r;
  }
  // A temporary file left by an interrupted write would make the exclusive creation below fail.
  std::string tmp = std::string(kAgentFile) + ".tmp";
  (void)dir.Remove(tmp);
  if (quillmere::Result<storage::File> f = dir.CreateExclusive(tmp, 0644); f) {
    std::string body = json{{"images", true}}.dump();
    quillmere::Status w = f->WriteAll(body.data(), body.size());
    quillmere::Status closed = f->Close();
    // Renamed only after a full write and close, so a reader finds either the earlier file or a
    // complete one.
    if (w && closed) (void)dir.Rename(tmp, kAgentFile);
  }
  return r;
}

void Applier::MakeFolder() const {
  quillmere::Result<storage::Root> data = storage::OpenRoot(data_dir);
  if (!data) return;
  quillmere::Result<struct stat> st = data->Lstat("updates");
  // Goes on only when the name is truly absent; an existing entry of whatever type, or another
  // error, is left alone.
  if (st || ErrnoOf(st.error()) != ENOENT) return;
  if (::mkdirat(data->Fd(), "updates", 0750) != 0) return;
  // Given to the server's account through its descriptor: the data directory is the
  // server's, and the name could meanwhile lead elsewhere.
  int fd = ::openat(data->Fd(), "updates", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  // With no owner function, or when it fails, the folder keeps the agent's account.
  if (owner) {
    if (quillmere::Result<Account> acct = owner(); acct) (void)::fchown(fd, acct->uid, acct->gid);
  }
  ::close(fd);
}

// Everything that can fail without touching the server comes first: finding it, pulling, comparing
// digests. From the stop until the rename, a failure just starts the old container again; after
// the rename, BackToContainer undoes the change. The old container is kept until the new one is
// healthy.
quillmere::Status Applier::InstallImage(const Context& ctx, const std::string& repository, const std::string& digest,
                                        Result& result, const Manifest& m) {
  Container own = TRY_WRAP(docker->Inspect(ctx, self), "updates: this container: %w");
  std::map<std::string, std::string> labels = own.Labels();
  std::string project = labels.contains(std::string(kProjectLabel)) ? labels[std::string(kProjectLabel)] : "";
  std::vector<std::string> ids = TRY(docker->Find(ctx, project, "server"));
  // With none there is nothing to replace, and with several the choice would be a guess.
  if (ids.size() != 1) return Fail(Errorf("updates: %d server containers in project %s", ids.size(), project));
  Container old = TRY(docker->Inspect(ctx, ids[0]));
  TRY(docker->Pull(ctx, repository, digest));
  std::string pinned = repository + "@" + digest;
  DockerImage next = TRY(docker->Image(ctx, pinned));
  // The engine must list exactly "repository@digest" for the pulled image; otherwise the run ends
  // while the server is still running.
  if (std::find(next.repo_digests.begin(), next.repo_digests.end(), pinned) == next.repo_digests.end())
    return Fail(Error::New("updates: the image pulled is not the signed one"));
  // Needed by Remake to tell the old image's defaults from settings made for this container.
  DockerImage old_image = TRY(docker->Image(ctx, old.image));
  installing = m.version;
  // Emptied so that going back cannot pick up copies from an earlier run.
  TRY(RemoveAll(work));
  TRY(MkdirAll(Saved("db"), 0700));
  // Stopped before the copy, so the database and its side files do not change while they are read.
  TRY(docker->Stop(ctx, old.id, kStopGrace));
  if (quillmere::Status saved = SaveDB(); !saved) {
    (void)docker->Start(ctx, old.id);
    return Fail(Errorf("updates: nothing changed, the copy of the database failed: %w", saved.error()));
  }
  std::string name = WithoutSlash(old.name);
  // Container names are unique, so the old one must give up its name first: "app-server-1" becomes
  // "app-server-1-previous".
  if (quillmere::Status renamed = docker->Rename(ctx, old.id, name + "-previous"); !renamed) {
    (void)docker->Start(ctx, old.id);
    return renamed;
  }
  // Stays empty when Remake fails, which tells BackToContainer that there is no new container to
  // remove.
  std::string made;
  // A lambda, so that TRY leaves only these steps and the way back below still runs.
  quillmere::Status done = [&]() -> quillmere::Status {
    made = TRY(Remake(ctx, pinned, name, old, old_image, {}));
    TRY(docker->Start(ctx, made));
    return HealthyWhileRunning(ctx, made, m.version);
  }();
  if (done) {
    (void)docker->Remove(ctx, old.id);
    // Moves the tag the old container was created from to the new image, so creating the server
    // from that name again does not bring back the old one.
    if (auto tag = TagOf(ConfigImage(old.config))) (void)docker->Tag(ctx, next.id, tag->first, tag->second);
    std::string release = ReadRelease(AppDir());
    // With 1.6.0 installed, a volume release 1.5.0 or 1.6.0 is dropped, while 1.7.0 stays because
    // it is newer than the image.
    if (!release.empty() && !Newer(release, m.version)) (void)EmptyApp();
    // Comes last and reports nothing: the server's update stands whether or not the agent can
    // renew itself.
    ReplaceSelf(ctx, pinned, own, next);
    return Ok();
  }
  // Going back must not die with the run, as for an install on a host.
  auto [back_ctx, cancel] = WithTimeout(WithoutCancel(ctx), health_limit + 2 * kStopGrace);
  // At the default limits this context lasts 300 + 2 * 60 = 420 seconds, leaving time for the stop
  // besides the health wait.
  quillmere::Status back = BackToContainer(back_ctx, old.id, made, name);
  cancel();
  if (back) {
    result.rolled_back = true;
    // Still a failure after a good return: the caller gets the reason the update failed, and
    // rolled_back says the old server is back.
    return done;
  }
  return Fail(Errorf("%w; going back also failed: %v", done.error(), back.error()));
}

// The order matters: the new container must be gone before the old one can have its name back and
// before the database files are replaced, and those must be in place before the old server opens
// them.
quillmere::Status Applier::BackToContainer(const Context& ctx, const std::string& old_id, const std::string& new_id,
                                           const std::string& name) const {
  if (!new_id.empty()) {
    (void)docker->Stop(ctx, new_id, kStopGrace);
    TRY(docker->Remove(ctx, new_id));
  }
  TRY(docker->Rename(ctx, old_id, name));
  TRY(RestoreDB());
  TRY(docker->Start(ctx, old_id));
  // Checks for the version that ran before, not the one being installed.
  return healthy(ctx, version);
}

// Starts a successor beside this agent, which TakeOver in the successor then completes. A
// container cannot remove itself and carry on, so the old agent is removed from the new one.
void Applier::ReplaceSelf(const Context& ctx, const std::string& pinned, const Container& own,
                          const DockerImage& next) const {
  // The agent already runs from this image, so there is nothing to replace.
  if (own.image == next.id) return;
  quillmere::Result<DockerImage> current = docker->Image(ctx, own.image);
  if (!current) return;
  std::string name = WithoutSlash(own.name) + "-next";
  quillmere::Result<std::string> made =
      Remake(ctx, pinned, name, own, *current, {std::string(kReplacesVar) + "=" + own.id});
  if (!made) return;
  // A successor that does not start is removed, which frees the "-next" name for another try.
  if (!docker->Start(ctx, *made)) (void)docker->Remove(ctx, *made);
}

void Applier::TakeOver(const Context& ctx, const std::function<void(const std::string&)>& logf) const {
  const char* replaces = std::getenv(std::string(kReplacesVar).c_str());
  if (replaces == nullptr || *replaces == '\0' || !docker) return;
  quillmere::Result<Container> own = docker->Inspect(ctx, self);
  // The variable stays in the environment for good, so the name is what tells an unfinished
  // takeover from a finished one: after the rename, a restart ends here.
  if (!own || !own->name.ends_with("-next")) return;
  quillmere::Result<Container> previous = docker->Inspect(ctx, replaces);
  // The old agent may already be gone if an earlier takeover stopped halfway; then only the rename
  // is left to do.
  if (previous && previous->id != own->id) {
    (void)docker->Stop(ctx, previous->id, std::chrono::seconds(10));
    if (quillmere::Status r = docker->Remove(ctx, previous->id); !r) {
      logf(Sprintf("update-agent: the previous updater stays: %v", r.error()));
      // The old container still holds the name, so the rename could not succeed.
      return;
    }
  }
  std::string name = WithoutSlash(own->name);
  // "updater-next" has 12 characters; less the 5 of "-next", 7 remain: "updater".
  name.resize(name.size() - std::string_view("-next").size());
  if (quillmere::Status r = docker->Rename(ctx, own->id, name); !r) logf(Sprintf("update-agent: %v", r.error()));
}

// Starts from the old container's raw configuration, takes out what came from the old image, and
// adds the host settings and networks. The container is created but not started.
quillmere::Result<std::string> Applier::Remake(const Context& ctx, const std::string& pinned, const std::string& name,
                                               const Container& c, const DockerImage& old_image,
                                               const std::vector<std::string>& extra_env) const {
  json config = json::parse(c.config, nullptr, false);
  if (!config.is_object()) return Fail(Error::New("updates: the container's configuration is not a JSON object"));
  // Defaults copied from the old image would override those of the new one, such as a changed
  // start command.
  KeepOwn(config, ParseObject(old_image.config));
  // Docker fills this with the container's short id by default; without it the new container gets
  // its own.
  config.erase("Hostname");
  config["Image"] = pinned;
  json env = json::array();
  if (auto it = config.find("Env"); it != config.end() && it->is_array()) {
    for (const json& e : *it) {
      // An agent made by an earlier replacement carries this entry already; kept, it would name a
      // container long replaced.
      if (e.is_string() && e.get<std::string>().starts_with(std::string(kReplacesVar) + "=")) continue;
      env.push_back(e);
    }
  }
  for (const std::string& e : extra_env) env.push_back(e);
  config["Env"] = env;
  json host = json::parse(c.host_config, nullptr, false);
  if (!host.is_object()) return Fail(Error::New("updates: the container's host configuration is not a JSON object"));
  config["HostConfig"] = host;
  std::string mode;
  // The network named by the mode is given at creation, with its endpoint settings. A mode that is
  // not among the container's networks leaves this empty, and the loop below connects them all.
  if (auto it = host.find("NetworkMode"); it != host.end() && it->is_string() && c.networks.contains(it->get<std::string>()))
    mode = it->get<std::string>();
  if (!mode.empty())
    config["NetworkingConfig"] = {{"EndpointsConfig", {{mode, Endpoint(c.networks.at(mode), c.id)}}}};
  std::string id = TRY(docker->Create(ctx, name, config));
  for (const auto& [network, raw] : c.networks) {
    if (network == mode) continue;
    if (quillmere::Status s = docker->Connect(ctx, network, id, Endpoint(raw, c.id)); !s) {
      (void)docker->Remove(ctx, id);
      return Fail(s.error());
    }
  }
  return id;
}

// Runs the health check and a watcher side by side on one cancellable context, so a container that
// crashes at once ends the wait early instead of using up the whole health limit.
quillmere::Status Applier::HealthyWhileRunning(const Context& ctx, const std::string& id,
                                               const std::string& version) const {
  auto [watched, cancel] = WithCancelCause(ctx);
  TaskGroup watcher(watched);
  watcher.Go([this, id, cancel = cancel](const Context& c) -> quillmere::Status {
    int bad = 0;
    // Two bad looks in a row are needed, so with two seconds between looks a single odd answer
    // does not end the wait.
    while (bad < 2) {
      if (c.Done() || c.WaitFor(watch_every)) return Ok();
      quillmere::Result<Container> st = docker->Inspect(c, id);
      // An inspection that fails counts as good, as it says nothing about the container. A restart
      // count above 0 counts as bad on every look, so a crash loop is caught even while the
      // container happens to be up.
      if (!st || (st->running && !st->restarting && st->restart_count <= 0)) bad = 0;
      else ++bad;
    }
    cancel(kErrContainerStopped);
    return Ok();
  });
  quillmere::Status h = healthy(watched, version);
  // Read before the cancel below, which ends the watcher's wait and would otherwise supply a cause
  // of its own.
  Error cause = watched.Cause();
  cancel(kCanceled);
  (void)watcher.Wait();
  // Only a failed check takes over the watcher's reason; an answer in the right version counts
  // even if the watcher has given up.
  if (!h && cause && Is(cause, kErrContainerStopped)) return Fail(cause);
  return h;
}

// --- What a replacement carries over ---

bool JSONEqual(const json& a, const json& b) {
  // dump throws on strings that are not valid UTF-8; such values count as different, so KeepOwn
  // keeps them.
  try {
    return a.dump() == b.dump();
  } catch (const json::exception&) {
    return false;
  }
}

void KeepOwn(json& config, const json& image_config) {
  // A key the image lacks reads as null, so a null in the container's configuration equals it and
  // is dropped too.
  auto of_image = [&](const char* key) -> json {
    if (!image_config.is_object()) return nullptr;
    auto it = image_config.find(key);
    return it == image_config.end() ? json(nullptr) : *it;
  };
  for (const char* key : {"Cmd", "Entrypoint", "WorkingDir", "User", "Healthcheck", "StopSignal", "Shell", "OnBuild"}) {
    auto it = config.find(key);
    if (it != config.end() && JSONEqual(*it, of_image(key))) config.erase(it);
  }
  if (auto env = config.find("Env"); env != config.end() && env->is_array()) {
    json defaults = of_image("Env");
    json kept = json::array();
    for (const json& e : *env) {
      // Entries are compared whole: with "LANG=C" in the image, "LANG=C" goes but "LANG=C.UTF-8"
      // stays as the container's own.
      bool same = defaults.is_array() && std::find(defaults.begin(), defaults.end(), e) != defaults.end();
      if (!same) kept.push_back(e);
    }
    *env = kept;
  }
  if (auto labels = config.find("Labels"); labels != config.end() && labels->is_object()) {
    json defaults = of_image("Labels");
    if (defaults.is_object()) {
      for (auto it = labels->begin(); it != labels->end();) {
        auto d = defaults.find(it.key());
        // erase returns the next element, so the iterator moves on by itself only when the label
        // is kept.
        if (d != defaults.end() && *d == it.value()) it = labels->erase(it);
        else ++it;
      }
    }
  }
}

// Copies just the configured settings; values the engine assigned to the old endpoint, such as its
// address, are left behind for the new one to get afresh.
json Endpoint(std::string_view raw, std::string_view old_id) {
  json j = ParseObject(raw);
  json out = json::object();
  for (const char* key : {"IPAMConfig", "Links", "DriverOpts"}) {
    if (auto it = j.find(key); it != j.end() && !it->is_null()) out[key] = *it;
  }
  if (auto it = j.find("Aliases"); it != j.end() && it->is_array()) {
    json kept = json::array();
    for (const json& a : *it) {
      // For old id "3fa9c1d27b60e4", the alias "3fa9c1d27b60" goes and "server" stays. The test
      // for empty is needed because every id starts with an empty string.
      if (a.is_string() && !a.get<std::string>().empty() && old_id.starts_with(a.get<std::string>())) continue;
      kept.push_back(a);
    }
    out["Aliases"] = kept;
  }
  return out;
}

// Gives an empty string when the name is absent or not a string, for which TagOf returns none.
std::string ConfigImage(std::string_view raw_config) {
  json j = ParseObject(raw_config);
  auto it = j.find("Image");
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

std::optional<std::pair<std::string, std::string>> TagOf(std::string_view name) {
  // These names fix one particular image, so there is no tag that could be moved.
  if (name.empty() || name.find('@') != std::string_view::npos || name.starts_with("sha256:")) return std::nullopt;
  size_t colon = name.rfind(':');
  // A colon with a slash after it belongs to a registry port: "host:5000/app" has no tag and gets
  // "latest" below, while "host:5000/app:1.4" splits into "host:5000/app" and "1.4".
  if (colon != std::string_view::npos && name.find('/', colon) == std::string_view::npos)
    return std::pair{std::string(name.substr(0, colon)), std::string(name.substr(colon + 1))};
  return std::pair{std::string(name), std::string("latest")};
}

}  // namespace quillmere::updates
