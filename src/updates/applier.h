// The privileged half of the self-update on a host: one run of `quillmere update-apply` (as
// root) takes the server's request from the hand-off folder, which the server's account can
// write and so is only ever reached through confined roots, checks the signed release and the
// download again, stops the server, saves what it replaces, installs, waits until the new
// server answers in the new version, puts everything back when it does not, and leaves
// "result.json" for the server.
//
//   Applier a = NewApplier(cfg.data_dir, version, keys, executable, cfg.http_addr);
//   a.root = root_key;
//   TRY(a.Main(ctx));
//
// In a container installation the same run happens inside the update agent (`quillmere
// update-agent`, root in the updater container): the container applier installs a release
// into the app volume while the launcher holds the server, or, when the agent may drive the
// Docker Engine, re-creates the server's container from the signed image.
//
//   Applier a = NewContainerApplier(cfg.data_dir, version, keys, health_url);
//   a.UseDocker(std::string(kDockerSocket), hostname);
//   TRY(a.Agent(ctx, logf));
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "storage/root.h"
#include "updates/docker.h"
#include "updates/updates.h"

namespace quillmere::updates {

// The work folder of every host layout and the key-version memory of the privileged side.
inline constexpr std::string_view kWorkDir = "/var/cache/quillmere-update";
inline constexpr std::string_view kStateFile = "/var/lib/quillmere-update/keys-version";
// The most a request may hold, the most of a health answer read, the most all regular files
// of a release archive may unpack to.
inline constexpr int64_t kMaxRequest = int64_t{2} << 20;
inline constexpr int64_t kMaxHealthBody = 64 << 10;
inline constexpr int64_t kMaxUnpacked = int64_t{4} << 30;
inline constexpr Duration kHealthLimit = std::chrono::seconds(300);
// How long a hold waits for the launcher's acknowledgement; how often the agent looks for a
// request.
inline constexpr Duration kHoldLimit = std::chrono::seconds(120);
inline constexpr Duration kAgentPoll = std::chrono::seconds(5);
// The account of the server container, which owns what the container applier writes for it.
inline constexpr uid_t kContainerUID = 1000;
inline constexpr gid_t kContainerGID = 1000;
// The default health address of the update agent: the compose service "server".
inline constexpr std::string_view kAgentHealthURL = "http://server:8097/api/v1/server/info";

// A new server container that stops or restarts while its health is awaited.
extern const Error kErrContainerStopped;  // "updates: the new server's container stopped"

// The database files, in the order they are saved and put back.
inline constexpr std::string_view kDatabaseFiles[] = {"quillmere.db", "quillmere.db-wal", "quillmere.db-shm"};

// The engine launcher beside a program: the program's folder and "quillmere-engine"; empty
// for an empty path.
std::string EngineBeside(std::string_view program);
// The last line of a command's output, blanks around removed, at most 300 bytes.
std::string LastLine(std::string_view output);
// The server information address for the listen address: an empty or unspecified host is
// checked at 127.0.0.1, an IPv6 host between brackets.
quillmere::Result<std::string> HealthURL(std::string_view listen_addr);

// A user and group id.
struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
};
// The system account "quillmere".
quillmere::Result<Account> ServerAccount();

struct Applier {
  std::string work;
  std::string data_dir;
  std::string version;  // the release that runs now
  std::vector<Key> keys;
  Key root;
  std::string state;
  std::string layout;  // "deb", "tar", "docker" or empty (nothing this service can replace)
  std::string arch = "amd64";
  std::string binary;
  std::string engine;  // empty: none
  std::string web;
  std::string ffmpeg;  // empty: none

  // Runs a command; "%s: %w: %s" (name, error, last output line) when it fails.
  std::function<quillmere::Status(const Context&, const std::string& program, const std::vector<std::string>& args)>
      run;
  // Waits until the server answers in the version.
  std::function<quillmere::Status(const Context&, const std::string& version)> healthy;
  // The installed program's version; none: not asked.
  std::function<quillmere::Result<std::string>(const Context&)> installed;
  // The account that owns what the applier writes for the server; none: owners unchanged.
  std::function<quillmere::Result<Account>()> owner;
  std::function<Time()> now = [] { return Now(); };
  // Stop and start the server; none: the systemd unit "quillmere.service".
  std::function<quillmere::Status(const Context&)> stop, start;

  // Limits, lowered by tests: the unpacked archive, and the health wait (which also bounds
  // the rollback after a cancelled run).
  int64_t max_unpacked = kMaxUnpacked;
  Duration health_limit = kHealthLimit;
  // Tests: called with the temporary result's name right after it was written.
  std::function<void(const std::string& path)> after_result_write;

  std::string installing;  // the version being installed

  // --- Container installations ---
  std::string image_version;           // the program built into the image
  std::shared_ptr<DockerAPI> docker;  // set by UseDocker
  std::string self;                    // the agent's own container
  // Limits, lowered by tests: the hold's wait for its acknowledgement, the agent's pass, the
  // time between two looks at a new container.
  Duration hold_limit = kHoldLimit;
  Duration agent_poll = kAgentPoll;
  Duration watch_every = std::chrono::seconds(2);

  // One run. An empty layout fails at once and nothing is read.
  quillmere::Status Main(const Context& ctx);

  // --- The steps, in the order a run takes them ---
  // The hand-off folder: the data directory and its "updates", both confined roots.
  quillmere::Result<std::pair<storage::Root, storage::Root>> OpenDir() const;
  // Reads the request and removes it before anything is done with it.
  quillmere::Result<Request> TakeRequest() const;
  // Copies "download.bin" to dest and checks its size and SHA-256 against the artifact.
  quillmere::Status TakeArtifact(const Artifact& artifact, const std::string& dest) const;
  quillmere::Status Install(const Context& ctx, Result& result, const Manifest& m);
  quillmere::Status Replace(const Context& ctx, const std::string& release_file);
  quillmere::Status SaveCurrent() const;
  quillmere::Status SaveDB() const;
  quillmere::Status RollBack(const Context& ctx);
  quillmere::Status RestoreEngine() const;
  quillmere::Status RestoreDB() const;
  quillmere::Status WriteResult(const Result& r) const;
  quillmere::Status Stop(const Context& ctx) const;
  quillmere::Status Start(const Context& ctx) const;
  // Unpacks a gzip-compressed tar archive into a folder, dropping its top folder.
  quillmere::Status ExtractTar(const std::string& archive, const std::string& dir) const;
  // Waits until the address answers in the version (health_limit at most).
  quillmere::Status WaitHealthyURL(const Context& ctx, const std::string& url, const std::string& version) const;

  // --- The container applier: the app volume and the hold handshake with the launcher ---
  void UseDocker(const std::string& socket, const std::string& own_container);
  // The app folder: two levels above the program.
  std::string AppDir() const;
  // The running version: the app volume's release when newer than the image's program.
  std::string Current() const;
  // Sets the hold marker and waits for the launcher's acknowledgement; a hold already in
  // force and acknowledged is kept as it is.
  quillmere::Status Hold(const Context& ctx) const;
  quillmere::Status Lift() const;
  quillmere::Status SaveApp() const;
  quillmere::Status RestoreApp() const;
  quillmere::Status InstallApp(const std::string& unpacked) const;
  quillmere::Status SwapIn(const std::string& next) const;
  quillmere::Status EmptyApp() const;
  // The update agent's loop, until ctx ends; fails only when a hold cannot be lifted.
  quillmere::Status Agent(const Context& ctx, const std::function<void(const std::string&)>& logf);

  // --- Image replacement ---
  struct Readiness {
    bool ready = false;
    Error error;  // why not, when a Docker client is set
  };
  // The probe: whether releases may replace the image; leaves or removes "agent.json".
  Readiness ImagesReady(const Context& ctx) const;
  quillmere::Status InstallImage(const Context& ctx, const std::string& repository, const std::string& digest,
                                 Result& result, const Manifest& m);
  quillmere::Status BackToContainer(const Context& ctx, const std::string& old_id, const std::string& new_id,
                                    const std::string& name) const;
  void ReplaceSelf(const Context& ctx, const std::string& pinned, const Container& own, const DockerImage& next) const;
  void TakeOver(const Context& ctx, const std::function<void(const std::string&)>& logf) const;
  // A container made like c from the pinned image, under the name; its id.
  quillmere::Result<std::string> Remake(const Context& ctx, const std::string& pinned, const std::string& name,
                                        const Container& c, const DockerImage& old_image,
                                        const std::vector<std::string>& extra_env) const;
  // Creates the hand-off folder for the server's account when it is missing.
  void MakeFolder() const;
  // The health check, ended early when the container stops or restarts twice in a row.
  quillmere::Status HealthyWhileRunning(const Context& ctx, const std::string& id, const std::string& version) const;

  std::string Saved(std::string_view name) const;
  // Opens a regular file of a root: anything else is "updates: %s is not a plain file".
  static quillmere::Result<std::pair<storage::File, struct stat>> OpenRegular(const storage::Root& root,
                                                                             std::string_view name);
};

// The applier of this host: the layout of the running program, its installed paths, the
// command runner, the health check at the listen address, the account "quillmere".
Applier NewApplier(const std::string& data_dir, const std::string& version, std::vector<Key> keys,
                   const std::string& executable, const std::string& http_addr);

// The applier of the update agent over the app volume "/opt/quillmere/app", its health
// check at the address; NewContainerApplierIn takes any app folder (no health check set).
Applier NewContainerApplier(const std::string& data_dir, const std::string& image_version, std::vector<Key> keys,
                            const std::string& health_url);
Applier NewContainerApplierIn(const std::string& app_dir, const std::string& data_dir,
                              const std::string& image_version, std::vector<Key> keys);

// What a replacement keeps of the old container: only what differs from the old image's
// defaults (the listed keys, "Env" entries, "Labels").
void KeepOwn(nlohmann::json& config, const nlohmann::json& image_config);
// Equal JSON encodings (object keys sorted).
bool JSONEqual(const nlohmann::json& a, const nlohmann::json& b);
// The endpoint settings carried over to a new container; aliases that begin the old id go.
nlohmann::json Endpoint(std::string_view raw, std::string_view old_id);
// The image name a container was created with ("Image" of its raw configuration).
std::string ConfigImage(std::string_view raw_config);
// Repository and tag of an image name; none for a digest or an image id.
std::optional<std::pair<std::string, std::string>> TagOf(std::string_view name);

// The version a program prints with the single argument "version" (30 seconds at most).
quillmere::Result<std::string> BinaryVersion(const Context& ctx, const std::string& program);

// Copying trees and files the way the applier saves and restores them.
quillmere::Status CopyFile(const std::string& from, const std::string& to, mode_t mode);
quillmere::Status CopyTree(const std::string& from, const std::string& to);
// Copies a program beside the destination and renames it over it (mode 0755).
quillmere::Status InstallExecutable(const std::string& from, const std::string& to);

}  // namespace quillmere::updates
