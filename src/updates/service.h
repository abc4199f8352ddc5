// The update service inside the server: once a day, or when an administrator asks, it
// fetches the signed release manifest of its source and remembers a newer release; when asked
// (or by itself within the installation hours under the automatic policy) it downloads the
// release file for this installation, waits while something plays unless forced, and hands
// the release over by writing "request.json" into its folder, where the privileged side takes
// it. It never installs anything itself. It is also the core module "system.updates".
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "modules/modules.h"
#include "platform/logging/logger.h"
#include "updates/updates.h"

namespace quillmere::updates {

inline constexpr std::string_view kModuleID = "system.updates";

// The service's errors, answered by the administrators' API with their status.
extern const Error kErrDisabled;      // update_disabled 409
extern const Error kErrNone;          // update_none 409
extern const Error kErrInProgress;    // update_in_progress 409
extern const Error kErrNoArtifact;    // update_no_artifact 409
extern const Error kErrNeedsSocket;   // update_needs_socket 409
extern const Error kErrNoSpace;       // update_no_space 507
extern const Error kErrSourceFailed;  // update_source_failed 502

// The text given when nobody took a request within 3 minutes.
inline constexpr std::string_view kNotTaken = "the installer did not answer: is quillmere-update.path active?";
// Room required beyond the artifact's size before a download starts.
inline constexpr int64_t kSpareBytes = 200 * 1024 * 1024;

struct Options {
  std::string dir;       // the update folder (<data>/updates)
  std::string version;   // the running version
  std::vector<Key> keys; // built-in release keys
  Key root;              // the project's root key, empty when none
  std::string layout;    // "deb", "tar", "docker" or empty (cannot be updated here)
  std::string arch = "amd64";
  logging::Logger log;
  std::function<Time()> now;  // the wall clock when absent
  bool allow_local = false;   // the source may be plain http and on private addresses
  // The free bytes of the file system holding a path; storage::FreeBytes when absent.
  std::function<std::optional<uint64_t>(std::string_view)> free_bytes;
};

// The module's settings as the service keeps them.
struct Settings {
  bool enabled = false;
  std::string url;
  std::string policy = "notify";  // or "auto"
  int window_start = 3;
  int window_end = 6;
};

// A newer release as the administrators see it.
struct Release {
  std::string version;
  std::optional<Time> released_at;
  std::string notes;
  int64_t size_bytes = 0;  // of this installation's artifact, 0 when it has none
  nlohmann::ordered_json ToJSON() const;
};

// The service's state as the administrators' API answers it.
struct Status {
  std::string current_version;
  bool managed = false;
  bool enabled = false;
  std::string policy;
  std::string state;
  std::optional<Release> latest;
  double progress = 0;
  std::optional<Time> last_check;
  std::string last_error;
  std::optional<Result> last_result;
  nlohmann::ordered_json ToJSON() const;
};

// A status with the error of the operation that produced it, when it failed.
struct Answer {
  updates::Status status;
  std::optional<Error> error;
};

// What the module store's automatic updates may do now.
struct ModuleDue {
  bool enabled = false;  // the updates module is on: sources may be checked
  bool due = false;      // automatic policy and inside the installation hours: install
};

// Whether a local hour lies in the window [start, end), which may pass midnight; start ==
// end is empty.
bool InWindow(int hour, int start, int end);

class Service {
 public:
  // Busy: whether something plays now (the wait before an install).
  using Busy = std::function<quillmere::Result<bool>(const Context&)>;

  explicit Service(Options o);

  // Called once before Run.
  void SetBusy(Busy busy);
  // Replaces the settings and wakes the loop.
  void Configure(Settings s);
  ModuleDue ModulePolicy() const;
  // Why updates cannot work on this installation (French); empty when they can.
  std::string Unavailable() const;
  updates::Status Status() const;
  // Checks the source now; update_in_progress while another check or a pass runs.
  Answer Check(const Context& ctx);
  // Asks for the installation of the latest release; the loop carries it out.
  Answer Apply(bool force);
  // The loop: a pass at once, then every 60 s or when woken, until ctx ends.
  void Run(const Context& ctx);

 private:
  friend class ServicePeer;  // tests run single passes of the loop
  Time Clock() const;
  int LocalHour() const;
  Trust TrustOf() const;
  std::string ArtifactName() const;
  std::string File(std::string_view name) const;
  updates::Status StatusLocked() const;
  void Nudge();
  void SetState(std::string state);

  struct Fetched {
    Manifest manifest;
    std::string raw, sig, list;
  };
  quillmere::Result<Fetched> FetchManifest(const Context& ctx, const std::string& url);
  void PassKeys(const std::string& list);
  std::optional<Error> CheckNow(const Context& ctx);
  void Tick(const Context& ctx);
  bool AutoDueLocked() const;
  std::optional<Error> MissingLocked(const Manifest& m) const;
  bool ByImage(const Manifest& m) const;
  quillmere::Status Install(const Context& ctx, const Manifest& m, const std::string& raw, bool force,
                            const std::string& sig);
  quillmere::Status Download(const Context& ctx, const Artifact& a);
  void WatchApplying();

  const Options o_;
  std::mutex wake_mu_;
  std::condition_variable wake_cv_;
  bool woken_ = false;
  std::mutex op_;  // one check or one pass at a time; only ever tried

  mutable std::mutex mu_;
  Busy busy_;
  Settings settings_;
  std::string state_ = "idle";
  std::optional<Manifest> latest_;
  std::string raw_, sig_, list_;
  double progress_ = 0;
  std::optional<Time> last_check_;
  std::string last_err_;
  Time asked_{};
  bool wanted_ = false;
  bool force_ = false;
};

// The core module "system.updates" over the service.
class Module final : public modules::Module {
 public:
  // default_url: the release manifest's address; modules_url: the official module
  // repository's, or empty.
  Module(std::shared_ptr<Service> s, std::string default_url, std::string modules_url)
      : s_(std::move(s)), default_url_(std::move(default_url)), modules_url_(std::move(modules_url)) {}
  modules::Manifest Manifest() const override;
  void Configure(const Context& ctx, bool enabled, const modules::Values& settings) override;
  quillmere::Status Check(const Context& ctx) override;
  std::string Unavailable() const override { return s_->Unavailable(); }

 private:
  std::shared_ptr<Service> s_;
  std::string default_url_, modules_url_;
};

}  // namespace quillmere::updates
