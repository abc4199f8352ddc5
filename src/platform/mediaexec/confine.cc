/*
 * Prepares commands that run media engines under confinement. Configure gathers the scratch
 * folder, launcher, read-only paths and devices into one configuration and publishes it;
 * UseService replaces it with a copy that names a media service. Confine then rewrites a command
 * in place, either to pass the work to that service or to run the program here under the launcher
 * with explicit paths, devices and limits. Configure has to come first: without a configuration
 * Confine returns false and UseService changes nothing.
 */
#include "platform/mediaexec/confine.h"

#include <fcntl.h>
#include <glob.h>
#include <linux/videodev2.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <mutex>
#include <set>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "platform/buildinfo/buildinfo.h"

namespace quillmere::mediaexec {

namespace {

// Allocated once and not destroyed, so threads still running at exit can load from it.
std::atomic<std::shared_ptr<const ConfineConfig>>& Published() {
  static auto* p = new std::atomic<std::shared_ptr<const ConfineConfig>>();
  return *p;
}

struct FactsHolder {
  std::mutex mu;
  detail::MachineFacts facts;
};

FactsHolder& Facts() {
  static auto* f = new FactsHolder();
  return *f;
}

std::optional<uint64_t> RealTotalRAM() {
  struct sysinfo si {};
  if (sysinfo(&si) != 0) return std::nullopt;
  return static_cast<uint64_t>(si.totalram) * si.mem_unit;
}

std::optional<uint64_t> RealFreeBytes(const std::string& folder) {
  struct statfs st {};
  if (statfs(folder.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_bsize);
}

std::optional<std::string> Resolve(const std::string& p) {
  char* r = realpath(p.c_str(), nullptr);
  if (r == nullptr) return std::nullopt;
  std::string out(r);
  free(r);
  return out;
}

bool Exists(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0;
}

bool IsDir(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The paths a pattern names, in lexical order; a pattern without wildcards names itself
// when it exists.
std::vector<std::string> Expand(const std::string& pattern) {
  std::vector<std::string> out;
  glob_t g{};
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  return out;
}

const char* const kReadOnlyCandidates[] = {
    "/usr",           "/lib",          "/lib64",          "/etc/ld.so.cache",  "/etc/ld.so.conf",
    "/etc/ld.so.conf.d", "/etc/fonts", "/etc/ssl",        "/etc/ca-certificates", "/etc/resolv.conf",
    "/etc/hosts",     "/etc/nsswitch.conf", "/etc/gai.conf", "/etc/localtime",   "/var/cache/fontconfig",
    "/sys/devices",   "/sys/dev",      "/sys/class/drm",  "/proc/driver/nvidia"};

const char* const kDevicePatterns[] = {"/dev/dri", "/dev/dma_heap", "/dev/video*", "/dev/media*",
                                       "/dev/g2d", "/dev/fimg2d",   "/dev/bigocean", "/dev/mali*",
                                       "/dev/nvidia*", "/dev/kfd",  "/dev/mpp_service", "/dev/rga"};

}  // namespace

const Error kErrServiceOpen = Error::Fixed(
    "mediaexec: the media service's socket is open to every account, and working folders are shared with its "
    "group only");

std::shared_ptr<const ConfineConfig> Current() { return Published().load(); }

bool Service() {
  auto cfg = Current();
  return cfg && !cfg->service.empty();
}

// Builds the whole configuration before publishing it, so a failure to make the scratch folder
// leaves the earlier one in force. Candidate paths that do not exist on this machine are left out.
Status Configure(const std::string& self) {
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  std::string tmpl = (tmp / "quillmere-media-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    return Fail(Errorf("mediaexec: scratch folder: %w", Error::PathErrno("mkdir", tmpl, errno)));
  }
  auto cfg = std::make_shared<ConfineConfig>();
  cfg->scratch = tmpl;
  cfg->launcher = EngineLauncher(self);
  for (const char* p : kReadOnlyCandidates) {
    if (Exists(p)) cfg->read_only.emplace_back(p);
  }
  std::vector<std::string> devices;
  for (const char* pattern : kDevicePatterns) {
    for (std::string& p : Expand(pattern)) devices.push_back(std::move(p));
  }
  cfg->devices = VideoDevices(devices, "/sys", IsM2M);
  cfg->own_proc = Exists("/dev/nvidiactl");
  Published().store(std::move(cfg));
  return Ok();
}

// Gives -1 when the socket cannot be examined or grants any permission to others: mode 0660 gives
// its group, 0666 gives -1.
int SocketGroup(const std::string& socket) {
  struct stat st {};
  if (stat(socket.c_str(), &st) != 0 || (st.st_mode & 0007) != 0) return -1;
  return static_cast<int>(st.st_gid);
}

Status UseService(const std::string& socket, std::function<void(const Error&)> on_local) {
  auto cfg = Current();
  if (!cfg) return Ok();
  int gid = SocketGroup(socket);
  if (gid < 0) return Fail(kErrServiceOpen);
  // The published object is shared and constant, so the service is added to a copy.
  auto next = std::make_shared<ConfineConfig>(*cfg);
  next->service = socket;
  next->service_gid = gid;
  next->on_local = std::move(on_local);
  Published().store(std::move(next));
  return Ok();
}

Status ShareFolder(const std::string& folder, int gid) {
  // A folder open to every account would let any of them plant files and links where the
  // server later reads the engine's output: only the service's own group is let in.
  if (gid < 0) return Fail(kErrServiceOpen);
  int rc;
  do {
    // The group changes before the mode does: with 0770 set first, the folder's previous group
    // would get access for a moment. A user of -1 leaves the owner as it is.
    rc = chown(folder.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(gid));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Fail(Error::PathErrno("chown", folder, errno));
  if (chmod(folder.c_str(), 0770) != 0) return Fail(Error::PathErrno("chmod", folder, errno));
  return Ok();
}

namespace detail {

void SetMachineFacts(MachineFacts facts) {
  std::lock_guard lock(Facts().mu);
  Facts().facts = std::move(facts);
}

void Publish(std::shared_ptr<const ConfineConfig> config) { Published().store(std::move(config)); }

}  // namespace detail

// Gives the launcher's options for memory and file size, both in MiB; a fact that cannot be read
// leaves out its option. With 8 GiB of memory, the shift by 21 gives --mem 4096, while 1 GiB gives
// 512, raised to 1024. With 100 GiB free, 102400 / 10 * 9 gives --fsize 92160; 100 MiB gives 90,
// raised to 256.
std::vector<std::string> EngineLimits(const std::string& folder, bool own_proc) {
  detail::MachineFacts facts;
  {
    std::lock_guard lock(Facts().mu);
    facts = Facts().facts;
  }
  if (!facts.total_ram) facts.total_ram = RealTotalRAM;
  if (!facts.free_bytes) facts.free_bytes = RealFreeBytes;
  std::vector<std::string> out;
  if (!own_proc) {
    // CUDA maps far more than it writes: no memory cap where the NVIDIA device is.
    if (std::optional<uint64_t> ram = facts.total_ram()) {
      uint64_t mib = std::max<uint64_t>(*ram >> 21, 1024);  // half the memory
      out.insert(out.end(), {"--mem", std::to_string(mib)});
    }
  }
  if (std::optional<uint64_t> avail = facts.free_bytes(folder)) {
    uint64_t mib = std::max<uint64_t>((*avail >> 20) / 10 * 9, 256);  // 90 % of the free space
    out.insert(out.end(), {"--fsize", std::to_string(mib)});
  }
  return out;
}

Result<uint32_t> QueryCaps(const std::string& node) {
  int fd = open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(Error::PathErrno("open", node, errno));
  v4l2_capability caps{};
  int rc = ioctl(fd, VIDIOC_QUERYCAP, &caps);
  // close may change errno, so the value left by ioctl is saved first.
  int err = errno;
  close(fd);
  if (rc != 0) return Fail(Error::PathErrno("query", node, err));
  // With this flag set, device_caps describes the opened node, while capabilities covers the whole
  // physical device.
  if (caps.capabilities & V4L2_CAP_DEVICE_CAPS) return caps.device_caps;
  return caps.capabilities;
}

bool IsM2M(const std::string& node) {
  Result<uint32_t> caps = QueryCaps(node);
  return caps && (*caps & (V4L2_CAP_VIDEO_M2M_MPLANE | V4L2_CAP_VIDEO_M2M)) != 0;
}

// Keeps the video nodes that m2m accepts and puts them first. A media node stays only when its
// sysfs device resolves to the same path as that of a kept video node, which takes a second pass
// because it may come earlier in paths. If video0 is accepted and media0 shares its device, both
// stay, while the media1 of a rejected camera goes.
std::vector<std::string> VideoDevices(const std::vector<std::string>& paths, const std::string& sysfs_root,
                                      const std::function<bool(const std::string&)>& m2m) {
  std::vector<std::string> video, others;
  std::set<std::string> codec_devices;
  for (const std::string& p : paths) {
    std::string name = path::Base(p);
    if (!name.starts_with("video") || !m2m(p)) continue;
    video.push_back(p);
    if (auto dev = Resolve(path::JoinPath(sysfs_root, "class", "video4linux", name, "device"))) {
      codec_devices.insert(*dev);
    }
  }
  for (const std::string& p : paths) {
    std::string name = path::Base(p);
    if (name.starts_with("video")) continue;
    if (name.starts_with("media")) {
      auto dev = Resolve(path::JoinPath(sysfs_root, "class", "media", name, "device"));
      if (!dev || !codec_devices.contains(*dev)) continue;
    }
    others.push_back(p);
  }
  video.insert(video.end(), others.begin(), others.end());
  return video;
}

// Returns self unless the file beside it passes each test: a regular file, executable, not
// writable by group or others, with the same owner as self, and printing the same build
// information. The last test runs it with a five-second timeout and keeps a launcher of another
// build from being used.
std::string EngineLauncher(const std::string& self) {
  const std::string candidate = path::JoinPath(path::Dir(self), "quillmere-engine");
  struct stat st {}, own {};
  if (stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return self;
  if ((st.st_mode & 0111) == 0 || (st.st_mode & 0022) != 0) return self;
  if (stat(self.c_str(), &own) != 0 || own.st_uid != st.st_uid) return self;
  Command cmd;
  cmd.path = candidate;
  cmd.args = {candidate, "version"};
  cmd.env = std::vector<std::string>{};
  auto [ctx, cancel] = WithTimeout(Context(), seconds(5));
  Result<std::string> out = Output(ctx, cmd, 64 << 10);
  cancel();
  if (!out || strings::TrimSpace(*out) != buildinfo::CompactJSON(buildinfo::Get())) return self;
  return candidate;
}

// Rewrites cmd to start the launcher and returns true. False means there is no configuration or
// the program's path does not resolve; cmd is then unchanged, so the caller must not take it as
// confined.
bool Confine(Command& cmd, bool network, int data_fd, bool here) {
  std::shared_ptr<const ConfineConfig> cfg = Current();
  if (!cfg) return false;
  std::optional<std::string> program = Resolve(cmd.path);
  if (!program) return false;
  std::string dir = cmd.dir.empty() ? cfg->scratch : cmd.dir;
  if (Result<std::string> abs = path::Abs(dir)) dir = *abs;
  std::vector<std::string> engine_args;
  if (cmd.args.size() > 1) engine_args.assign(cmd.args.begin() + 1, cmd.args.end());

  // The service is used only for a command without network, without a passed data descriptor and
  // with here false. If sharing the folder fails, on_local is told and the local route below takes
  // over.
  if (!cfg->service.empty() && !network && data_fd < 0 && !here) {
    Status shared = ShareFolder(dir, cfg->service_gid);
    if (shared) {
      std::vector<std::string> line = {cfg->launcher, "media-run", "--socket", cfg->service,
                                       "--program", path::Base(*program), "--"};
      line.insert(line.end(), engine_args.begin(), engine_args.end());
      cmd.path = cfg->launcher;
      cmd.args = std::move(line);
      cmd.dir = dir;
      return true;
    }
    // Never opened to every account: the engine runs here, confined.
    if (cfg->on_local) cfg->on_local(Errorf("mediaexec: working folder not shared with the media service: %w", shared.error()));
  }

  std::vector<std::string> line = {cfg->launcher, "module-exec", "--engine", "--exec-dir", path::Dir(*program)};
  std::string measured;
  if (data_fd >= 0) {
    // The file is added before its number is worked out: as the first extra file it becomes 2 + 1
    // = 3, after the three standard descriptors; as the second, 4.
    cmd.extra_files.push_back(data_fd);
    line.insert(line.end(), {"--data-fd", std::to_string(2 + cmd.extra_files.size())});
    // The free space is measured in this process, so the path uses data_fd itself and not the
    // number passed to the launcher.
    measured = Sprintf("/proc/self/fd/%d", data_fd);
  } else {
    line.insert(line.end(), {"--data", dir});
    measured = dir;
  }
  for (const std::string& p : cfg->read_only) line.insert(line.end(), {"--ro", p});
  // For /opt/media/bin/tool this is /opt/media/lib.
  const std::string lib = path::JoinPath(path::Dir(path::Dir(*program)), "lib");
  if (IsDir(lib)) line.insert(line.end(), {"--ro", lib});
  for (const std::string& d : cfg->devices) line.insert(line.end(), {"--dev", d});
  if (network) line.push_back("--net");
  if (cfg->own_proc) line.push_back("--own-proc");
  for (std::string& a : EngineLimits(measured, cfg->own_proc)) line.push_back(std::move(a));
  // Separates the launcher's options from the program, so an engine argument such as --net is not
  // mixed with them.
  line.push_back("--");
  line.push_back(*program);
  line.insert(line.end(), engine_args.begin(), engine_args.end());
  cmd.path = cfg->launcher;
  cmd.args = std::move(line);
  return true;
}

}  // namespace quillmere::mediaexec
