// Validation of library folders and of the folders the browser may show.

#include <sys/statvfs.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/path.h"
#include "base/strings.h"
#include "storage/storage.h"

namespace quillmere::storage {

const Error kErrInvalidLibraryPath = Error::Fixed("storage: invalid library path");

const std::vector<std::string>& SystemFolders() {
  static const std::vector<std::string> kFolders{
      "/proc", "/sys",  "/dev",     "/etc",     "/boot",    "/run",     "/bin",     "/sbin",  "/lib",
      "/lib32", "/lib64", "/usr/bin", "/usr/sbin", "/usr/lib", "/var/lib", "/var/run", "/root",
  };
  return kFolders;
}

namespace {

Error Refuse(std::string code, std::string detail) {
  return Error::Make(PathError(std::move(code), std::move(detail)), {kErrInvalidLibraryPath});
}

// Whether p is folder or lies inside it, comparing cleaned paths element-wise (so that
// /media/tv2 is not inside /media/tv).
bool SameOrUnder(std::string_view p, std::string_view folder) {
  std::string a = path::Clean(p);
  std::string b = path::Clean(folder);
  if (a == b) return true;
  if (b == "/") return a.starts_with('/');
  return a.size() > b.size() && a.starts_with(b) && a[b.size()] == '/';
}

// The path with every symbolic link resolved, or none when it cannot be resolved.
std::optional<std::string> Resolve(const std::string& p) {
  std::unique_ptr<char, decltype(&free)> r(::realpath(p.c_str(), nullptr), &free);
  if (!r) return std::nullopt;
  return std::string(r.get());
}

Status CheckRootPath(const std::string& p, std::string_view data_dir) {
  if (p == "/") return Fail(Refuse("whole_drive", "a whole drive cannot be a library"));
  for (const std::string& sys : SystemFolders()) {
    if (SameOrUnder(p, sys)) return Fail(Refuse("system_folder", "system directory " + sys));
  }
  if (!data_dir.empty()) {
    if (Result<std::string> abs = path::Abs(data_dir)) {
      std::optional<std::string> resolved = Resolve(*abs);
      if ((resolved && Overlaps(p, *resolved)) || Overlaps(p, *abs)) {
        return Fail(Refuse("data_directory", "overlaps the server's data directory"));
      }
    }
  }
  return Ok();
}

}  // namespace

bool Overlaps(std::string_view a, std::string_view b) { return SameOrUnder(a, b) || SameOrUnder(b, a); }

Result<std::string> NormalizeRoot(std::string_view candidate, std::string_view data_dir) {
  std::string_view t = strings::TrimSpace(candidate);
  if (!t.starts_with('/')) return Fail(Refuse("relative_path", "an absolute path is required"));
  std::string cleaned = path::Clean(t);
  TRY(CheckRootPath(cleaned, data_dir));
  // A link may lead somewhere refused; a folder that does not exist yet passes as written.
  if (std::optional<std::string> resolved = Resolve(cleaned); resolved && *resolved != cleaned) {
    TRY(CheckRootPath(*resolved, data_dir));
  }
  return cleaned;
}

bool BrowseAllowed(std::string_view p, std::string_view data_dir) {
  std::string cleaned = path::Clean(p);
  for (const std::string& sys : SystemFolders()) {
    if (SameOrUnder(cleaned, sys)) return false;
  }
  if (!data_dir.empty()) {
    if (Result<std::string> abs = path::Abs(data_dir); abs && SameOrUnder(cleaned, *abs)) return false;
  }
  return true;
}

std::optional<uint64_t> FreeBytes(std::string_view p) {
  struct statvfs st {};
  if (::statvfs(std::string(p).c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

}  // namespace quillmere::storage
