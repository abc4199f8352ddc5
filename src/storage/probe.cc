/*
 * Reduces the condition of a source folder to a state and the error behind it. Probe runs stat,
 * filesystem detection, opening and a partial listing in that order, and a failure in any step but
 * detection ends it through Classify, which goes mainly by the errno. Detection comes before
 * opening, so a folder that exists but cannot be listed still reports its filesystem.
 */
#include "storage/probe.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/format.h"

namespace quillmere::storage {

namespace {

const Error kErrNotADirectory = Error::Fixed("not a directory");

constexpr int kSample = 50;

}  // namespace

State Classify(const Error& err) {
  if (err.IsNone()) return State(kStateOnline);
  int no = ErrnoOf(err);
  if (no == ENOENT || no == ENOTDIR || Is(err, kErrNotADirectory)) return State(kStateUnavailable);
  if (no == EACCES || no == EPERM) return State(kStatePermissionDenied);
  return State(kStateIOError);
}

Check Probe(std::string_view folder) {
  std::string p(folder);
  Check c;
  auto failed = [&](Error err) {
    c.state = Classify(err);
    c.err = std::move(err);
    return c;
  };
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return failed(Error::PathErrno("stat", p, errno));
  if (!S_ISDIR(st.st_mode)) return failed(Errorf("%s: %w", p, kErrNotADirectory));

  c.state = State(kStateOnline);
  if (Result<fsinfo::Info> info = fsinfo::Detect(p)) {
    c.filesystem = *info;
  } else {
    c.filesystem = fsinfo::Info{fsinfo::Kind::kUncertain, "", ""};
  }

  DIR* d = ::opendir(p.c_str());
  if (d == nullptr) return failed(Error::PathErrno("open", p, errno));
  int n = 0;
  for (;;) {
    if (n >= kSample) break;
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) {
        // Saved first, since closedir may overwrite errno.
        int err = errno;
        ::closedir(d);
        return failed(Error::PathErrno("readdir", p, err));
      }
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    ++n;
  }
  ::closedir(d);
  c.sampled = n;
  return c;
}

}  // namespace quillmere::storage
