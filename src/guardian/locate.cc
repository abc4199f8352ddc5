// Where a folder lies: its mounted volume from the mount table and statfs, and the physical
// disks under that volume from the sysfs block tree, each keyed by its most stable name
// (/dev/disk/by-id, then the world-wide id or the serial, the kernel name last). Reads what
// Linux publishes and writes nothing.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "guardian/guardian.h"

namespace quillmere::guardian {

namespace {

// Bounds the memory one mount table line can take; MountOf fails on a longer one instead of
// cutting it short.
constexpr size_t kMaxMountLine = size_t{1} << 20;
// Stops the recursion in Resolve: depths 0 to 8 are followed, and a deeper layer yields an empty
// result.
constexpr int kMaxDepth = 8;

// The whole type name must match, so a FUSE type counts only with its listed subtype; a bare
// "fuse" does not.
bool IsNetworkFS(std::string_view fs) {
  static constexpr std::string_view kNetwork[] = {"nfs",  "nfs4",      "cifs",           "smb3", "smbfs",
                                                  "fuse.sshfs", "ceph", "glusterfs", "fuse.glusterfs", "9p",
                                                  "afs",  "davfs",     "fuse.rclone"};
  return std::find(std::begin(kNetwork), std::end(kNetwork), fs) != std::end(kNetwork);
}

std::string RealPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return "";
  return buf;
}

// Uses lstat, so a link counts as present even when its target is missing.
bool Exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// The rank of a by-id name: lower is more stable.
int Rank(std::string_view name) {
  if (name.starts_with("ata-")) return 0;
  // Must come before the shorter "nvme-" test, which these names also match; otherwise they would
  // rank 1 instead of 7.
  if (name.starts_with("nvme-eui.")) return 7;
  if (name.starts_with("nvme-")) return 1;
  if (name.starts_with("usb-")) return 2;
  if (name.starts_with("scsi-")) return 3;
  if (name.starts_with("mmc-")) return 4;
  if (name.starts_with("virtio-")) return 5;
  if (name.starts_with("wwn-")) return 6;
  return 9;
}

// What Resolve finds below a block device. The disks are kernel names without duplicates, and an
// empty list means that none could be reached. level and degraded come from the same array.
struct Resolved {
  std::vector<std::string> disks;
  bool redundant = false;
  std::string level;
  int degraded = 0;
};

// The system under a root prefix: "/" on a server, a fake tree in tests.
class System {
 public:
  explicit System(std::string root) : root_(std::move(root)) {}

  std::string At(std::string_view p) const { return path::JoinPath(root_, std::string(p)); }

  // The file's content trimmed of white space, empty when it cannot be read.
  std::string ReadSys(const std::string& p) const {
    std::ifstream in(p, std::ios::binary);
    if (!in) return "";
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return std::string(strings::TrimSpace(s));
  }

  struct Mount {
    std::string point, fs_type, source;
    bool read_only = false;
  };

  // Several mounts can share one device number, so the longest mount point that contains abs wins:
  // for /srv/media/films, /srv/media beats /srv.
  Result<Mount> MountOf(const std::string& abs, unsigned major, unsigned minor) const {
    const std::string file = At("proc/self/mountinfo");
    std::ifstream in(file, std::ios::binary);
    if (!in) return Fail(Error::PathErrno("open", file, errno));
    const std::string wanted = Sprintf("%d:%d", major, minor);
    std::optional<Mount> best;
    std::string line;
    while (true) {
      line.clear();
      // Tells an empty line from the end of the file, and lets a last line without a newline still
      // be parsed.
      bool got = false;
      char c;
      while (in.get(c)) {
        got = true;
        if (c == '\n') break;
        line += c;
        if (line.size() > kMaxMountLine) return Fail(Errorf("guardian: %s: a line longer than 1 MiB", file));
      }
      if (!got) break;
      std::vector<std::string_view> f = strings::Fields(line);
      size_t sep = 0;
      while (sep < f.size() && f[sep] != "-") ++sep;
      // Optional fields before the "-" vary in number, so later fields are counted from it. In "29
      // 1 8:2 / /srv rw shared:1 - ext4 /dev/sda2 rw" sep is 7, the type is f[8] and the source
      // f[9]. Short lines are skipped before those indexes are used.
      if (sep >= f.size() || sep < 6 || f.size() < sep + 4 || f[2] != wanted) continue;
      // Unescaped only after the split, because a space inside a mount point would otherwise break
      // it into two fields.
      std::string point = detail::UnescapeMount(f[4]);
      std::string prefix = point;
      if (prefix.size() > 1 && prefix.ends_with('/')) prefix.pop_back();
      // The added slash keeps /srv/media from matching a folder under /srv/media2.
      bool match = point == "/" || abs == point || abs.starts_with(prefix + "/");
      if (!match) continue;
      if (best && point.size() <= best->point.size()) continue;
      best = Mount{point, std::string(f[sep + 1]), detail::UnescapeMount(f[sep + 2]), detail::HasOpt(f[sep + 3], "ro")};
    }
    // The read loop ends the same way on a read error as at the end of the file, so a partial
    // table has to be told apart here.
    if (in.bad()) return Fail(Error::PathErrno("read", file, EIO));
    if (!best) return Fail(Errorf("guardian: no mount for %s", wanted));
    return *best;
  }

  // The kernel name of the block device major:minor.
  Result<std::string> BlockName(const std::string& dev) const {
    // The sysfs entry is a link to the device's directory, whose last component is the kernel
    // name, such as sda1 for 8:1.
    std::string real = RealPath(At("sys/dev/block/" + dev));
    if (real.empty()) return Fail(Errorf("guardian: no block device %s", dev));
    return path::Base(real);
  }

  // Walks down until a device has no slaves: a partition passes to its disk, a stacked device to
  // each slave. With dm-0 on md0 over sda1 and sdb1, the calls reach sda and sdb at depth 3 and
  // return both.
  Resolved Resolve(const std::string& name, int depth) const {
    if (depth > kMaxDepth) return {};
    const std::string dir = At("sys/class/block/" + name);
    if (Exists(dir + "/partition")) {
      std::string real = RealPath(dir);
      if (real.empty()) return {};
      // A partition's real directory lies inside that of its disk, so the parent of .../sda/sda1
      // names sda.
      return Resolve(path::Base(path::Dir(real)), depth + 1);
    }
    std::vector<std::string> slaves;
    std::error_code ec;
    // With the error code, a missing slaves directory gives an empty loop, and the device then
    // counts as a disk itself.
    for (const auto& e : std::filesystem::directory_iterator(dir + "/slaves", ec)) {
      slaves.push_back(e.path().filename().string());
    }
    // Directory order is arbitrary. LocateUnder takes the volume's key from the first disk, so the
    // order must not vary between runs.
    std::sort(slaves.begin(), slaves.end());
    if (slaves.empty()) return {.disks = {name}};
    Resolved out;
    out.level = ReadSys(dir + "/md/level");
    if (!out.level.empty()) {
      int64_t n = 0;
      std::string d = ReadSys(dir + "/md/degraded");
      // Only digits, and at most nine of them, reach stoll, so it cannot throw and the value fits
      // an int.
      if (!d.empty() && std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; }) && d.size() < 10) {
        n = std::stoll(d);
      }
      out.degraded = static_cast<int>(n);
    }
    bool all_redundant = true;
    for (const std::string& s : slaves) {
      Resolved r = Resolve(s, depth + 1);
      // An array at this layer keeps its own level; otherwise the first slave that reports one
      // supplies both level and degraded.
      if (out.level.empty() && !r.level.empty()) {
        out.level = r.level;
        out.degraded = r.degraded;
      }
      for (const std::string& d : r.disks) {
        // Two slaves may be partitions of one disk, which must be listed once.
        if (std::find(out.disks.begin(), out.disks.end(), d) == out.disks.end()) out.disks.push_back(d);
      }
      all_redundant = all_redundant && r.redundant;
    }
    // A layer without its own redundancy is redundant only if each slave is. A span over a mirror
    // and a plain disk is not, since the plain disk reports false.
    out.redundant = all_redundant || RedundantRaid(ReadSys(dir + "/md/level"));
    return out;
  }

  // Turns the by-id links around, from kernel name to sorted link names. Only the last component
  // of a target such as ../../sda is used, so links need not resolve under a test root.
  std::map<std::string, std::vector<std::string>> ByIDNames() const {
    std::map<std::string, std::vector<std::string>> out;
    std::vector<std::string> names;
    std::error_code ec;
    const std::string dir = At("dev/disk/by-id");
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
      if (n.find("-part") != std::string::npos) continue;
      char buf[PATH_MAX];
      // readlink adds no terminator, so the length bounds the string. Entries that are not links
      // fail here and are skipped.
      ssize_t len = ::readlink((dir + "/" + n).c_str(), buf, sizeof(buf) - 1);
      if (len <= 0) continue;
      out[path::Base(std::string(buf, static_cast<size_t>(len)))].push_back(n);
    }
    return out;
  }

  // Attributes that cannot be read come back empty and leave their fields empty, false or at the
  // default.
  Disk DiskInfo(const std::string& name, const std::map<std::string, std::vector<std::string>>& by_id) const {
    const std::string dir = At("sys/class/block/" + name);
    auto read = [&](const char* rel) { return ReadSys(dir + "/" + rel); };
    Disk d{.name = name};
    std::string vendor = read("device/vendor"), model = read("device/model");
    d.model = std::string(strings::TrimSpace(vendor + " " + model));
    // A vendor of "ATA" names the interface rather than a maker, so it is dropped: "ATA" and
    // "X100" give "X100".
    if (d.model.empty() || strings::ToUpper(d.model.substr(0, 4)) == "ATA ") d.model = model;
    d.serial = read("device/serial");
    std::string size = read("size");
    if (!size.empty() && size.size() < 19 && std::all_of(size.begin(), size.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      // sysfs counts 512-byte units whatever the disk's own block size: 2000 becomes 1024000
      // bytes.
      d.size_bytes = std::stoll(size) * 512;
    }
    d.rotational = read("queue/rotational") == "1";
    d.removable = read("removable") == "1";
    d.read_only = read("ro") == "1";
    std::string ioerr = read("device/ioerr_cnt");
    if (!ioerr.empty()) {
      if (ioerr.starts_with("0x") || ioerr.starts_with("0X")) ioerr = ioerr.substr(2);
      char* end = nullptr;
      errno = 0;
      // The counter is hexadecimal, so "0x1f" gives 31. errno is cleared first because strtoull
      // sets it only on failure, and end must reach the terminator so that trailing text is
      // rejected.
      unsigned long long v = std::strtoull(ioerr.c_str(), &end, 16);
      if (!ioerr.empty() && errno == 0 && end && *end == '\0' && v <= static_cast<unsigned long long>(INT64_MAX)) {
        d.io_errors = static_cast<int64_t>(v);
      }
    }
    auto it = by_id.find(name);
    static const std::vector<std::string> kNone;
    d.key = detail::DiskKey(name, it == by_id.end() ? kNone : it->second, detail::CleanWWID(read("wwid")),
                            detail::CleanWWID(read("device/wwid")), d.model, d.serial);
    return d;
  }

 private:
  std::string root_;
};

}  // namespace

namespace detail {

// Undoes the octal escapes of the mount table: "\040" gives 0*64 + 4*8 + 0 = 32, a space. A
// backslash without three octal digits after it is copied as it stands.
std::string UnescapeMount(std::string_view s) {
  if (s.find('\\') == std::string_view::npos) return std::string(s);
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      std::string_view d = s.substr(i + 1, 3);
      if (d.size() == 3 && std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        int v = (d[0] - '0') * 64 + (d[1] - '0') * 8 + (d[2] - '0');
        // Three octal digits reach 511, but a byte ends at 255; larger values stay as literal
        // text.
        if (v <= 255) {
          out += static_cast<char>(v);
          i += 3;
          continue;
        }
      }
    }
    out += s[i];
  }
  return out;
}

// Compares whole options, so "ro" is not found in "errors=remount-ro".
bool HasOpt(std::string_view opts, std::string_view opt) {
  for (std::string_view o : strings::Split(opts, ",")) {
    if (o == opt) return true;
  }
  return false;
}

// Each backslash and zero pair becomes a space, then runs of white space shrink to one, so padding
// does not alter the key.
std::string CleanWWID(std::string_view s) {
  std::string t;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '0') {
      t += ' ';
      ++i;
      continue;
    }
    t += s[i];
  }
  return strings::Join(strings::Fields(t), " ");
}

// Takes the first identity available, and the prefix keeps the kinds of key apart. The kernel name
// comes last because it can change between boots.
std::string DiskKey(const std::string& name, const std::vector<std::string>& by_id, const std::string& wwid,
                    const std::string& device_wwid, const std::string& model, const std::string& serial) {
  if (!by_id.empty()) {
    const std::string* best = nullptr;
    for (const std::string& n : by_id) {
      // Equal ranks go to the smaller name, so the choice does not depend on the order of the
      // list. An "ata-" name beats a "wwn-" one, 0 against 6.
      if (!best || Rank(n) < Rank(*best) || (Rank(n) == Rank(*best) && n < *best)) best = &n;
    }
    return "id:" + *best;
  }
  if (!wwid.empty()) return "wwid:" + wwid;
  if (!device_wwid.empty()) return "wwid:" + device_wwid;
  if (!serial.empty()) return "serial:" + model + ":" + serial;
  return "dev:" + name;
}

// Fails only when the folder cannot be statted or its mount is not found. Later lookups that fail
// leave the space unknown or fall back to a "volume" key.
Result<Volume> LocateUnder(const std::string& root, const std::string& folder) {
  System sys(root);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return Fail(Error::PathErrno("stat", folder, errno));
  unsigned major = ::major(st.st_dev), minor = ::minor(st.st_dev);
  // Mount points are matched against the folder's real path: the device above was found
  // through its links, so a library behind a link lies on the link target's mount.
  std::string abs = RealPath(folder);
  if (abs.empty()) abs = path::Clean(path::Abs(folder).value_or(folder));
  System::Mount m = TRY(sys.MountOf(abs, major, minor));
  Volume v{.mount_point = m.point, .fs_type = m.fs_type, .device = m.source, .read_only = m.read_only};
  struct statfs sf {};
  if (::statfs(folder.c_str(), &sf) == 0) {
    // statfs counts blocks in fragment units; the block size stands in when no fragment size is
    // given.
    int64_t block = sf.f_frsize > 0 ? static_cast<int64_t>(sf.f_frsize) : static_cast<int64_t>(sf.f_bsize);
    // f_bavail leaves out blocks reserved for privileged users, unlike f_bfree.
    v.free = static_cast<int64_t>(sf.f_bavail) * block;
    v.total = static_cast<int64_t>(sf.f_blocks) * block;
    v.space_known = true;
  }
  // Returns before the sysfs lookups, since a network source has no local block device to resolve.
  if (IsNetworkFS(v.fs_type)) {
    v.kind = "network";
    v.key = "net:" + v.device;
    return v;
  }
  std::string dev = Sprintf("%d:%d", major, minor);
  if (!Exists(sys.At("sys/dev/block/" + dev)) && v.device.starts_with("/dev/")) {
    // File systems with an anonymous device number (btrfs) are found through their source.
    struct stat src {};
    // st_rdev is the number of the device the node stands for; st_dev would be that of the file
    // system holding the node.
    if (::stat(sys.At(v.device).c_str(), &src) == 0 && S_ISBLK(src.st_mode)) {
      dev = Sprintf("%d:%d", ::major(src.st_rdev), ::minor(src.st_rdev));
    }
  }
  const std::string volume_key = "vol:" + v.fs_type + ":" + v.device;
  Result<std::string> name = sys.BlockName(dev);
  if (!name) {
    v.kind = "volume";
    v.key = volume_key;
    return v;
  }
  std::map<std::string, std::vector<std::string>> by_id = sys.ByIDNames();
  Resolved r = sys.Resolve(*name, 0);
  v.redundant = r.redundant;
  v.raid_level = r.level;
  v.degraded = r.degraded;
  v.kind = "disk";
  for (const std::string& d : r.disks) v.disks.push_back(sys.DiskInfo(d, by_id));
  if (v.disks.empty()) {
    v.kind = "volume";
    v.key = volume_key;
  } else {
    // A volume over several disks is known by the key of the first one.
    v.key = v.disks[0].key;
  }
  return v;
}

}  // namespace detail

Result<Volume> LocateSystem(const std::string& path) { return detail::LocateUnder("/", path); }

}  // namespace quillmere::guardian
