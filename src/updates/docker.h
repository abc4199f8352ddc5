// A small client of the Docker Engine API over the daemon's unix socket: exactly the calls
// the update agent of a container installation needs to learn about its own container and
// to replace the server's container with one made from a newer image.
//
//   auto d = std::make_shared<DockerAPI>("/var/run/docker.sock");
//   Container c = TRY(d->Inspect(ctx, id));
//   TRY(d->Pull(ctx, "registry.example/quillmere", "sha256:..."));
//
// Every call negotiates the API version once (1.41 unless the daemon no longer accepts it)
// and turns an error answer into a DockerError ("docker: HTTP %d: %s").
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "platform/outbound/outbound.h"

namespace quillmere::updates {

// The daemon's socket in a container that is allowed to drive it.
inline constexpr std::string_view kDockerSocket = "/var/run/docker.sock";
// The API version spoken unless the daemon no longer accepts it.
inline constexpr std::string_view kDockerVersion = "1.41";

// The error of an answer with a failing status.
class DockerError final : public ErrorValue {
 public:
  DockerError(int status, std::string message) : status_(status), message_(std::move(message)) {}
  std::string Message() const override;
  std::string_view TypeName() const override { return "updates.DockerError"; }
  int Status() const { return status_; }
  const std::string& Detail() const { return message_; }

 private:
  int status_;
  std::string message_;
};

// A container as inspected; "Config" and "HostConfig" and each network's endpoint are kept
// as their raw JSON text, so a replacement is made from exactly what the Engine gave.
struct Container {
  std::string id;
  std::string name;   // with the Engine's leading "/"
  std::string image;  // the id of the image it runs
  std::string config;       // raw JSON
  std::string host_config;  // raw JSON
  std::map<std::string, std::string> networks;  // name to raw endpoint JSON
  bool running = false;
  bool restarting = false;
  int64_t restart_count = 0;

  // The "Labels" of the configuration; none when missing or unreadable.
  std::map<std::string, std::string> Labels() const;
};

// An image as inspected.
struct DockerImage {
  std::string id;
  std::vector<std::string> repo_digests;
  std::string config;  // raw JSON
};

// Reads an inspection answer leniently (unknown keys ignored).
quillmere::Result<Container> ParseContainer(std::string_view body);
quillmere::Result<DockerImage> ParseImage(std::string_view body);

// The version to speak given the daemon's oldest and newest.
std::string ChooseVersion(std::string_view min, std::string_view max);
// Whether a is below b; false when either is no "major.minor" of decimal numbers.
bool APIVersionLess(std::string_view a, std::string_view b);

class DockerAPI {
 public:
  // Every connection goes to the socket (at most 2 idle ones kept); no time limit but the
  // caller's context, except where a call sets one.
  explicit DockerAPI(std::string socket_path);

  quillmere::Status Ping(const Context& ctx);
  quillmere::Result<Container> Inspect(const Context& ctx, std::string_view container);
  // The ids of every container (stopped ones included) of the compose project's service.
  quillmere::Result<std::vector<std::string>> Find(const Context& ctx, std::string_view project,
                                                   std::string_view service);
  // Pulls an image; an "error" line of the progress stream fails it ("docker: pull: %s").
  quillmere::Status Pull(const Context& ctx, std::string_view image, std::string_view tag);
  // The reference goes into the path unchanged, so a repository's slashes stay.
  quillmere::Result<DockerImage> Image(const Context& ctx, std::string_view reference);
  quillmere::Status Tag(const Context& ctx, std::string_view image, std::string_view repository,
                        std::string_view tag);
  quillmere::Result<std::string> Create(const Context& ctx, std::string_view name, const nlohmann::json& config);
  quillmere::Status Connect(const Context& ctx, std::string_view network, std::string_view container,
                            const nlohmann::json& endpoint);
  quillmere::Status Start(const Context& ctx, std::string_view container);
  // Stops with a grace time in whole seconds; the call is bounded by the grace plus 30 s.
  quillmere::Status Stop(const Context& ctx, std::string_view container, Duration grace);
  quillmere::Status Rename(const Context& ctx, std::string_view container, std::string_view name);
  // Removes by force; a container that no longer exists counts as removed.
  quillmere::Status Remove(const Context& ctx, std::string_view container);

  // The negotiated version (asked once; a failure to reach the daemon is not remembered).
  quillmere::Result<std::string> Version(const Context& ctx);

 private:
  // One request under the version prefix; the decoded answer when want_body.
  quillmere::Result<std::string> Do(const Context& ctx, std::string_view method, const std::string& path,
                                    const outbound::FormValues& query, const nlohmann::json* body, bool want_body);
  quillmere::Result<std::string> Address(const Context& ctx, const std::string& path,
                                         const outbound::FormValues& query);

  outbound::Client hc_;
  std::mutex mu_;
  std::string ver_;
};

}  // namespace quillmere::updates
