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
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "storage/root.h"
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

  std::string Saved(std::string_view name) const;
  // Opens a regular file of a root: anything else is "updates: %s is not a plain file".
  static quillmere::Result<std::pair<storage::File, struct stat>> OpenRegular(const storage::Root& root,
                                                                             std::string_view name);
};

// The applier of this host: the layout of the running program, its installed paths, the
// command runner, the health check at the listen address, the account "quillmere".
Applier NewApplier(const std::string& data_dir, const std::string& version, std::vector<Key> keys,
                   const std::string& executable, const std::string& http_addr);

// The version a program prints with the single argument "version" (30 seconds at most).
quillmere::Result<std::string> BinaryVersion(const Context& ctx, const std::string& program);

// Copying trees and files the way the applier saves and restores them.
quillmere::Status CopyFile(const std::string& from, const std::string& to, mode_t mode);
quillmere::Status CopyTree(const std::string& from, const std::string& to);
// Copies a program beside the destination and renames it over it (mode 0755).
quillmere::Status InstallExecutable(const std::string& from, const std::string& to);

}  // namespace quillmere::updates
