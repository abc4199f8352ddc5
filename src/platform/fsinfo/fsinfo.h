// What holds a path: the kind of filesystem (local, a network share, or one that may be
// either) and, for a local one, the kind of drive under it. Nothing is cached: each call
// asks the kernel and the block-device tree under /sys again.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quillmere::fsinfo {

enum class Kind : int {
  kLocal = 0,      // "local": any filesystem not known as network or uncertain
  kNetwork = 1,    // "network"
  kUncertain = 2,  // "uncertain": FUSE, 9P (may be local or remote)
};
// "local", "network" or "uncertain" (also for any other value).
std::string_view String(Kind kind);

// The storage under a local filesystem: "ssd", "hdd", "usb", or empty when unknown.
using Drive = std::string;
inline constexpr std::string_view kDriveSSD = "ssd";
inline constexpr std::string_view kDriveHDD = "hdd";
inline constexpr std::string_view kDriveUSB = "usb";
// True for "hdd" and "usb" only.
bool Slow(std::string_view drive);

struct Info {
  Kind kind = Kind::kLocal;
  std::string name;  // the known filesystem's name ("nfs", "fuse"); empty for local ones
  Drive drive;       // local filesystems only
};

// Examines the filesystem that holds path. The error is that of statfs; with it the Info
// is the zero value, which is not a statement that the path is local.
Result<Info> Detect(const std::string& path);

namespace detail {
// The Info a filesystem type (the magic number of statfs, cut to 32 bits) gives before the
// drive is looked at: a known network or uncertain filesystem, or local.
Info FromMagic(uint32_t magic);
// The drive of the block device major:minor under the sysfs tree at root.
Drive DriveFromSys(const std::string& root, unsigned major, unsigned minor);
// The drive of a device directory of the sysfs tree, following at most five levels.
Drive DriveOfDevice(const std::string& root, const std::string& dir, int depth);
// The drive under path, read from the sysfs tree at root.
Drive DriveOf(const std::string& path, const std::string& root = "/sys");
}  // namespace detail

}  // namespace quillmere::fsinfo
