// Where the temporary files of a download lie: in the hidden ".quillmere" folder at the root
// of its destination source, so that the finished file is already on the disk it is
// imported into, else in the working folder. Every file carries the download's id, so
// downloads never touch each other's files and no lock is needed.
#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/path.h"
#include "downloads/downloads.h"
#include "downloads/internal.h"
#include "library/library.h"
#include "storage/root.h"

namespace quillmere::downloads {

namespace {

constexpr std::string_view kStaging = ".quillmere";
constexpr std::string_view kExtractSuffix = ".x.part";

// A folder path inside a glob pattern is taken literally (a library folder may well be
// called "Films [4K]").
std::string GlobQuote(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

bool IsRegular(const std::string& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

void RemoveGlob(const std::string& pattern) {
  glob_t g{};
  if (glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g) == 0)
    for (size_t i = 0; i < g.gl_pathc; ++i) std::remove(g.gl_pathv[i]);
  globfree(&g);
}

std::string Service::ExtractPath(const id::ID& id) const {
  return path::JoinPath(o_.incoming, id.String() + std::string(kExtractSuffix));
}

std::string Service::StagePath(const Context& ctx, const Download& d, std::string_view name) {
  std::string fallback = ExtractPath(d.id);
  Download target = d;
  if (d.destination_auto) {
    Result<id::ID> lib = LibraryFor(ctx, d, name);
    if (!lib) return fallback;
    target.library = *lib;
  }
  Result<bool> priv = IsPrivate(ctx, target.library);
  if (!priv) return fallback;
  Result<std::optional<std::pair<library::Source, std::string>>> dest = DestinationKind(ctx, target, *priv);
  if (!dest || !*dest) return fallback;
  const std::string& root = (*dest)->first.root;
  Result<storage::Root> r = storage::OpenRoot(root);
  if (!r) return fallback;
  const std::string staging(kStaging);
  // Made once per source; a folder another task has just made is as good. Only a real
  // folder is used: a link or a file of that name could lead the files elsewhere.
  if (mkdirat(r->Fd(), staging.c_str(), 0750) != 0 && errno != EEXIST) return fallback;
  struct stat st {};
  if (fstatat(r->Fd(), staging.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return fallback;
  return path::JoinPath(root, staging, d.id.String() + std::string(kExtractSuffix));
}

std::string Service::NewPart(const Context& ctx, const Download& d) {
  std::string p = StagePath(ctx, d, d.name);
  return p.substr(0, p.size() - kExtractSuffix.size()) + ".part";
}

std::vector<std::string> Service::StagingDirs(const Context& ctx, const id::ID& owner) {
  std::vector<std::string> out;
  if (!o_.libraries) return out;
  // Clean-up after a cancelled job must still find its folders.
  Context c = WithoutCancel(ctx);
  if (Result<std::vector<library::Library>> libs = o_.libraries->All(c); libs)
    for (const library::Library& l : *libs)
      for (const library::Source& s : l.sources) out.push_back(path::JoinPath(s.root, kStaging));
  if (!owner.IsZero())
    if (Result<library::Service::Private> own = o_.libraries->PrivateOf(c, owner); own && own->found)
      out.push_back(path::JoinPath(own->source.root, kStaging));
  return out;
}

std::string Service::FindPart(const Context& ctx, const Download& d) {
  std::string arrival = PartPath(d.id);
  struct stat st {};
  if (lstat(arrival.c_str(), &st) == 0) return arrival;
  for (const std::string& dir : StagingDirs(ctx, d.owner)) {
    std::string p = path::JoinPath(dir, d.id.String() + ".part");
    if (IsRegular(p)) return p;
  }
  return "";
}

void Service::DropParts(const Context& ctx, const Download& d) {
  std::remove(PartPath(d.id).c_str());
  for (const std::string& dir : StagingDirs(ctx, d.owner)) {
    std::remove(path::JoinPath(dir, d.id.String() + ".part").c_str());
    rmdir(dir.c_str());
  }
}

void Service::DropExtracted(const Context& ctx, const Download& d) {
  const std::string id = d.id.String();
  std::remove(ExtractPath(d.id).c_str());
  RemoveGlob(GlobQuote(o_.incoming) + "/" + id + ".x*.part");
  for (const std::string& dir : StagingDirs(ctx, d.owner)) {
    std::remove(path::JoinPath(dir, id + std::string(kExtractSuffix)).c_str());
    RemoveGlob(GlobQuote(dir) + "/" + id + ".x*.part");
    rmdir(dir.c_str());
  }
}

void Service::DropStaged(const Context& ctx, const Download& d) {
  DropParts(ctx, d);
  DropExtracted(ctx, d);
}

void Service::DropOrphans(const Context& ctx, const std::set<std::string>& known, Time since) {
  for (const std::string& dir : StagingDirs(ctx, id::ID())) {
    Result<storage::Root> r = storage::OpenRoot(dir);
    if (!r) continue;
    Result<std::vector<storage::DirEntry>> entries = r->GetFS().ReadDir(".");
    if (!entries) continue;
    for (const storage::DirEntry& e : *entries) {
      if (!e.IsRegular() || !e.name.ends_with(".part")) continue;
      if (known.contains(e.name.substr(0, e.name.find('.')))) continue;
      // A file written since the rows were read belongs to a download begun meanwhile.
      if (Result<struct stat> st = r->Lstat(e.name); !st || ModTime(*st) >= since) continue;
      (void)r->Remove(e.name);
    }
    (void)r->Close();
    rmdir(dir.c_str());
  }
}

}  // namespace quillmere::downloads
