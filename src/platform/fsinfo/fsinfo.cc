/*
 * Detect asks statfs for the type of the filesystem that holds a path. A type listed in
 * KnownFilesystems settles the answer at once, with a name and no drive. Any other type counts as
 * local, and the search goes on from the path's device number to its directory in the sysfs tree
 * and down through stacked volumes to the disks below. Only a failed statfs is an error; a drive
 * that can't be determined is an empty string.
 */
#include "platform/fsinfo/fsinfo.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"

namespace quillmere::fsinfo {

namespace {

struct Known {
  std::string_view name;
  Kind kind;
};

// Filesystems that are not plainly local, by the low 32 bits of their statfs type.
const std::map<uint32_t, Known>& KnownFilesystems() {
  // Each entry needs a non-empty name, because Detect takes an empty one as the sign of a local
  // filesystem.
  static const std::map<uint32_t, Known> table = {
      {0x6969, {"nfs", Kind::kNetwork}},
      {0x517B, {"smb", Kind::kNetwork}},
      {0xFF534D42, {"cifs", Kind::kNetwork}},
      {0xFE534D42, {"smb2", Kind::kNetwork}},
      {0x73757245, {"coda", Kind::kNetwork}},
      {0x5346414F, {"afs", Kind::kNetwork}},
      {0x00C36400, {"ceph", Kind::kNetwork}},
      {0x013111A8, {"ibrix", Kind::kNetwork}},
      {0x47504653, {"gpfs", Kind::kNetwork}},
      {0x65735546, {"fuse", Kind::kUncertain}},
      {0x01021997, {"9p", Kind::kUncertain}},
  };
  return table;
}

// The real path of p with every link resolved; empty on failure.
std::string RealPath(const std::string& p) {
  char buf[PATH_MAX];
  if (realpath(p.c_str(), buf) == nullptr) return "";
  return buf;
}

bool Exists(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

}  // namespace

std::string_view String(Kind kind) {
  switch (kind) {
    case Kind::kLocal:
      return "local";
    case Kind::kNetwork:
      return "network";
    default:
      return "uncertain";
  }
}

bool Slow(std::string_view drive) { return drive == kDriveHDD || drive == kDriveUSB; }

namespace detail {

Info FromMagic(uint32_t magic) {
  const auto& table = KnownFilesystems();
  auto it = table.find(magic);
  if (it == table.end()) return Info{};
  return Info{it->second.kind, std::string(it->second.name), ""};
}

Drive DriveOfDevice(const std::string& root, const std::string& dir_in, int depth) {
  // Depths 0 to 4 are examined. Beyond that the answer is unknown, which makes the volumes above
  // unknown too.
  if (depth > 4) return "";
  std::string dir = dir_in;
  // A partition is judged by its whole disk, its parent directory.
  if (Exists(path::JoinPath(dir, "partition"))) dir = path::Dir(dir);

  std::vector<std::string> members;
  std::error_code ec;
  std::string slaves = path::JoinPath(dir, "slaves");
  // A missing slaves directory sets ec and leaves members empty, so the device is then judged as a
  // disk.
  for (std::filesystem::directory_iterator it(slaves, ec), end; !ec && it != end; it.increment(ec)) {
    members.push_back(it->path().filename().string());
  }
  std::sort(members.begin(), members.end());
  if (members.empty()) {
    // The resolved path names the buses on the way to the disk. This test comes before the
    // rotational one, so a USB disk is "usb" whether it spins or not.
    if (dir.find("/usb") != std::string::npos) return std::string(kDriveUSB);
    std::ifstream f(path::JoinPath(dir, "queue", "rotational"));
    if (!f) return "";
    std::stringstream ss;
    ss << f.rdbuf();
    if (f.bad()) return "";
    return strings::TrimSpace(ss.str()) == "1" ? std::string(kDriveHDD) : std::string(kDriveSSD);
  }
  // A volume over other devices (device mapper, software RAID): the slowest member decides.
  Drive result(kDriveSSD);
  // USB outranks HDD and HDD outranks SSD: ssd, hdd, ssd give "hdd", and hdd, usb, hdd give "usb".
  // One unknown member makes the whole volume unknown.
  for (const std::string& m : members) {
    // The entries are links. Unresolved, a partition's parent would be the slaves directory and
    // not its disk.
    std::string member_dir = RealPath(path::JoinPath(slaves, m));
    if (member_dir.empty()) return "";
    Drive d = DriveOfDevice(root, member_dir, depth + 1);
    if (d.empty()) return "";
    if (d == kDriveUSB) {
      result = kDriveUSB;
    } else if (d == kDriveHDD && result != kDriveUSB) {
      result = kDriveHDD;
    }
  }
  return result;
}

Drive DriveFromSys(const std::string& root, unsigned major, unsigned minor) {
  // Major 8, minor 1 is looked up as dev/block/8:1 under root.
  std::string dir = RealPath(path::JoinPath(root, "dev", "block", Sprintf("%d:%d", major, minor)));
  if (dir.empty()) return "";
  return DriveOfDevice(root, dir, 0);
}

Drive DriveOf(const std::string& path, const std::string& root) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return "";
  unsigned maj = major(st.st_dev);
  unsigned min = minor(st.st_dev);
  // No block device under tmpfs, overlays, btrfs subvolumes or ZFS.
  if (maj == 0) return "";
  return DriveFromSys(root, maj, min);
}

}  // namespace detail

Result<Info> Detect(const std::string& path) {
  struct statfs sfs;
  if (statfs(path.c_str(), &sfs) != 0) return Fail(Error::PathErrno("statfs", path, errno));
  Info info = detail::FromMagic(static_cast<uint32_t>(sfs.f_type));
  if (!info.name.empty()) return info;
  info.drive = detail::DriveOf(path);
  return info;
}

}  // namespace quillmere::fsinfo
