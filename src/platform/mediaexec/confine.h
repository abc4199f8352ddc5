// Confinement of media engines. The server prepares one process-wide configuration at
// start (Configure, then UseService when a media service answers); every engine command is
// then prepared as if it ran directly and handed to Confine just before it starts, which
// rewrites it to run through the launcher: locally ("module-exec") or in the media service
// ("media-run").
//
// A caller's sequence:
//
//   Command cmd;
//   cmd.path = engine;                                  // ffmpeg or ffprobe
//   cmd.args = {engine, "-v", "error", ...};            // program name first
//   auto in = mediaexec::InputArgs(engine);             // input = descriptor 3
//   cmd.args.insert(cmd.args.end(), in.begin(), in.end());
//   cmd.extra_files = {input_fd};                       // first extra: descriptor 3
//   cmd.dir = work_folder;                              // or none: the scratch folder
//   cmd.own_process_group = cmd.kill_with_parent = true;
//   mediaexec::Confine(cmd);                            // false: runs as it is
//   Result<Process> p = mediaexec::StartOn(cmd, cpus);  // or Start(cmd)
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/result.h"

namespace quillmere::mediaexec {

// A media service whose socket any account may open cannot be given working folders.
extern const Error kErrServiceOpen;

// The published configuration, replaced whole and never changed in place.
struct ConfineConfig {
  std::string launcher;                 // the launcher program
  std::string service;                  // socket of the media service; empty: engines run here
  int service_gid = -1;                 // group of the service's socket; -1: open to every account
  std::string scratch;                  // private folder, the working folder of engines without one
  std::vector<std::string> read_only;   // system paths engines may read and execute from
  std::vector<std::string> devices;     // device nodes and folders granted to engines
  bool own_proc = false;                // the NVIDIA control device exists
  // Told when an engine that should go to the media service runs here instead (its
  // working folder could not be shared with the service's group alone).
  std::function<void(const Error&)> on_local;
};

// Prepares and publishes the configuration; self is the server's own executable. Fails
// only when the scratch folder cannot be created (nothing is published then).
Status Configure(const std::string& self);
// From now on engines that need neither the network nor a handed data folder run through
// the media service at socket. on_local hears of each engine run here instead. Nothing
// happens before Configure. A socket open to every account is refused (engines keep
// running here): working folders are shared with the service's group only, never with
// every account.
Status UseService(const std::string& socket, std::function<void(const Error&)> on_local = nullptr);
// Whether engines are sent to the media service.
bool Service();
// The published configuration, or none.
std::shared_ptr<const ConfineConfig> Current();

// Rewrites a prepared command (program path, argument list with the program name first,
// working folder, extra descriptors with the input first) to run through the launcher.
// data_fd, when 0 or more, is a descriptor of the engine's writable folder to hand over in
// place of the working folder. Returns false, with the command untouched, when nothing is
// configured or the program cannot be resolved. The command's process attributes are left
// alone.
// here keeps the command on this machine even when engines go to the media service (a
// program the service does not run).
bool Confine(Command& cmd, bool network = false, int data_fd = -1, bool here = false);

// The --mem and --fsize pairs for an engine whose writable folder is folder.
std::vector<std::string> EngineLimits(const std::string& folder, bool own_proc);
// The video device filter: /dev/video* nodes kept when m2m says they are memory-to-memory
// codecs, /dev/media* nodes only when they belong to a kept video node's device (found
// under sysfs_root), every other path kept.
std::vector<std::string> VideoDevices(const std::vector<std::string>& paths, const std::string& sysfs_root,
                                      const std::function<bool(const std::string&)>& m2m);
// Whether a V4L2 node is a memory-to-memory codec (false when it cannot be asked).
bool IsM2M(const std::string& node);
// The node's V4L2 device capabilities.
Result<uint32_t> QueryCaps(const std::string& node);
// The launcher to use: quillmere-engine beside the server when it is safe and of the same
// build, else the server itself.
std::string EngineLauncher(const std::string& self);
// Lets the media service's group (and only it) use a folder: group gid, mode 0770. Fails
// without a group (gid < 0) or when the folder's group cannot be changed.
Status ShareFolder(const std::string& folder, int gid);
// The group of a socket that is closed to other accounts, else -1.
int SocketGroup(const std::string& socket);

namespace detail {
// Machine facts read by EngineLimits; tests replace them.
struct MachineFacts {
  std::function<std::optional<uint64_t>()> total_ram;                             // bytes
  std::function<std::optional<uint64_t>(const std::string& folder)> free_bytes;  // available to users
};
void SetMachineFacts(MachineFacts facts);  // empty functions: the real ones
// Publishes a configuration as it is (tests), or removes it (nullptr).
void Publish(std::shared_ptr<const ConfineConfig> config);
}  // namespace detail

}  // namespace quillmere::mediaexec
