// The administrator's folder browser: the usual mount places, or the subfolders of one
// folder, each with whether it may be opened, whether it could become a source, and a
// quick count of the media files directly inside (2 s of counting in all per request).
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/path.h"
#include "base/strings.h"
#include "library/library.h"
#include "storage/storage.h"

namespace quillmere::library {

namespace {

using Deadline = std::chrono::steady_clock::time_point;

// Lets a unique_ptr close the directory on each way out, the early error returns included.
struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, CloseDir>;

// A listing holds at most 2000 subfolders, of which the first 200 may be counted. One count stops
// after 500 names, and kBudget is shared by all counts of a request.
constexpr size_t kMaxEntries = 2000;
constexpr size_t kCounted = 200;
constexpr int64_t kMaxNames = 500;
constexpr int64_t kNamesPerRead = 100;
constexpr auto kBudget = std::chrono::seconds(2);

// Names the picker never shows.
bool SkipBrowse(std::string_view name) {
  static const std::string_view kHidden[] = {"@eaDir", "#recycle", "@Recycle", "#snapshot", "lost+found",
                                             "$RECYCLE.BIN", "@Recently-Snapshot", "System Volume Information"};
  // Hides dot folders; the names in the table must match exactly, case included.
  if (name.starts_with('.')) return true;
  return std::find(std::begin(kHidden), std::end(kHidden), name) != std::end(kHidden);
}

bool IsFolder(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A folder, or a symbolic link whose target (followed through the parent) is a folder.
bool IsDir(const std::string& parent, const dirent& e) {
  if (e.d_type == DT_DIR) return true;
  // Some file systems leave the type unknown, so those entries are looked up with stat, just like
  // links.
  if (e.d_type != DT_LNK && e.d_type != DT_UNKNOWN) return false;
  return IsFolder(path::JoinPath(parent, e.d_name));
}

std::optional<std::string> Resolve(const std::string& p, int* err = nullptr) {
  // realpath allocates the string with malloc, hence free as the deleter. The error is written
  // only on failure.
  std::unique_ptr<char, decltype(&free)> r(::realpath(p.c_str(), nullptr), &free);
  if (!r) {
    if (err) *err = errno;
    return std::nullopt;
  }
  return std::string(r.get());
}

// No n means the folder could not be opened, which Entry treats as unreadable; capped means there
// may be more than n.
struct Count {
  std::optional<int64_t> n;
  bool capped = false;
};

// The media files among the first 500 names of a folder, 100 names at a time, until the
// deadline; none when the folder cannot be opened.
Count CountMedia(const std::string& p, Deadline deadline, const std::function<bool(std::string_view)>& is_media) {
  DIR* d = ::opendir(p.c_str());
  if (d == nullptr) return {};
  Dir hold(d);
  int64_t count = 0, names = 0;
  for (;;) {
    // The limits are checked only between batches, so a batch once begun is read through. A folder
    // of 250 names takes batches of 100, 100 and 50 and gives an exact count; one of exactly 500
    // is reported as capped, because its end was not seen.
    if (names >= kMaxNames || std::chrono::steady_clock::now() >= deadline) return {count, true};
    int64_t got = 0;
    bool failed = false, exhausted = false;
    while (got < kNamesPerRead) {
      // readdir returns null both at the end and on an error; only an errno cleared beforehand
      // tells them apart.
      errno = 0;
      dirent* e = ::readdir(d);
      if (e == nullptr) {
        if (errno != 0) failed = true;
        else exhausted = true;
        break;
      }
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      ++got;
      if (is_media(n)) ++count;
    }
    names += got;
    if (exhausted || got == 0) return {count, false};
    // An error partway through a batch keeps what was counted so far and marks it as capped.
    if (failed) return {count, true};
  }
}

}  // namespace

nlohmann::ordered_json BrowseEntry::ToJSON() const {
  nlohmann::ordered_json j = {{"name", name}, {"path", path}, {"refused", refused}};
  // Empty reasons, a missing count and an uncapped hint are left out rather than written as null
  // or false.
  if (!reason.empty()) j["reason"] = reason;
  if (!reason_code.empty()) j["reason_code"] = reason_code;
  j["browsable"] = browsable;
  if (media_hint) j["media_hint"] = *media_hint;
  if (hint_capped) j["hint_capped"] = true;
  return j;
}

// Here parent and current are written as null when absent: both for the starting places, parent
// alone for the root folder.
nlohmann::ordered_json Listing::ToJSON() const {
  nlohmann::ordered_json entries_json = nlohmann::ordered_json::array();
  for (const BrowseEntry& e : entries) entries_json.push_back(e.ToJSON());
  return {{"path", path},
          {"parent", parent ? nlohmann::ordered_json(*parent) : nlohmann::ordered_json(nullptr)},
          {"current", current ? current->ToJSON() : nlohmann::ordered_json(nullptr)},
          {"entries", std::move(entries_json)},
          {"truncated", truncated}};
}

// Gives two separate verdicts: browsable says whether the folder may be opened, refused whether it
// is barred as a source. A folder can be both, such as one that overlaps an existing source.
// Without a deadline it counts nothing and so does not test whether the folder can be read.
BrowseEntry Service::Entry(std::string name, std::string p, const std::vector<Source>& sources,
                           std::optional<Deadline> deadline) const {
  BrowseEntry e{.name = std::move(name), .path = std::move(p)};
  // Path and link target are both checked, since a link in a permitted place may lead elsewhere. A
  // path that does not resolve stands in for its own target.
  std::string target = Resolve(e.path).value_or(e.path);
  e.browsable = storage::BrowseAllowed(e.path, opts_.data_dir) && storage::BrowseAllowed(target, opts_.data_dir);
  for (const std::string& candidate : {e.path, target}) {
    Result<std::string> norm = storage::NormalizeRoot(candidate, opts_.data_dir);
    if (norm) continue;
    e.refused = true;
    if (const storage::PathError* pe = As<storage::PathError>(norm.error())) {
      e.reason_code = pe->Code();
      e.reason = pe->Detail();
    } else {
      e.reason_code = "invalid_path";
      e.reason = norm.error().Message();
    }
    // The first refusal stands, so a reason found for the path itself goes before one for its
    // target.
    break;
  }
  // Overlap is tested only for a folder not refused yet, which keeps the earlier reason.
  if (!e.refused) {
    for (const Source& s : sources) {
      if (storage::Overlaps(e.path, s.root) || storage::Overlaps(target, s.root)) {
        e.refused = true;
        e.reason_code = "overlaps_source";
        e.reason = "this folder overlaps a source already used by a library";
        break;
      }
    }
  }
  if (e.browsable && deadline && std::chrono::steady_clock::now() < *deadline && opts_.is_media) {
    Count c = CountMedia(e.path, *deadline, opts_.is_media);
    if (c.n) {
      e.media_hint = c.n;
      e.hint_capped = c.capped;
    } else {
      // Being unreadable overrides the earlier verdicts, so an overlap reason set above is
      // replaced.
      e.browsable = false;
      e.refused = true;
      e.reason_code = "permission_denied";
      e.reason = "the server's account cannot read this folder";
    }
  }
  return e;
}

Result<Listing> Service::Browse(const Context& ctx, const identity::Principal& p, std::string_view path) {
  // 1 and 2.
  if (!p.IsAdmin()) return Fail(kErrForbidden);
  std::vector<Source> sources = TRY(store_->AllSources(ctx));
  // One deadline for the whole request: time spent counting the current folder is gone for its
  // subfolders.
  const Deadline deadline = std::chrono::steady_clock::now() + kBudget;
  // 3. The starting places, never counted.
  if (strings::TrimSpace(path).empty()) {
    Listing out;
    // The root is offered without a check; the others only when they exist as folders. HOME may
    // repeat a candidate, and the search in places drops the second.
    std::vector<std::string> places = {"/"};
    std::vector<std::string> candidates = {"/mnt", "/media", "/srv", "/data", "/volume1", "/share", "/nas", "/home"};
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') candidates.push_back(home);
    for (const std::string& c : candidates) {
      if (IsFolder(c) && std::find(places.begin(), places.end(), c) == places.end()) places.push_back(c);
    }
    for (const std::string& place : places) out.entries.push_back(Entry(place, place, sources, std::nullopt));
    return out;
  }
  // 4 to 6.
  if (!path.starts_with('/')) return Fail(kErrAbsolutePath);
  const std::string cleaned = path::Clean(path);
  int err = 0;
  std::optional<std::string> target = Resolve(cleaned, &err);
  if (!target) return Fail(err == EACCES || err == EPERM ? kErrFolderPermission : kErrNoSuchFolder);
  // Checked before the folder is opened, for the path and for where its links lead.
  if (!storage::BrowseAllowed(cleaned, opts_.data_dir) || !storage::BrowseAllowed(*target, opts_.data_dir)) {
    return Fail(kErrNotBrowsable);
  }
  // 7.
  DIR* d = ::opendir(cleaned.c_str());
  // A path that resolves to a plain file fails here and is answered as no such folder.
  if (d == nullptr) return Fail(errno == EACCES || errno == EPERM ? kErrFolderPermission : kErrNoSuchFolder);
  Dir hold(d);
  struct Named {
    std::string name;
    bool dir;
  };
  std::vector<Named> names;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      // An error midway fails the request instead of passing off a partial list as complete.
      if (errno != 0) return Fail(errno == EACCES || errno == EPERM ? kErrFolderPermission : kErrNoSuchFolder);
      break;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == ".." || SkipBrowse(n)) continue;
    names.push_back({std::string(n), IsDir(cleaned, *e)});
  }
  // readdir gives no useful order, so sorting first makes it predictable which folders fall within
  // the 2000 listed and the 200 counted.
  std::sort(names.begin(), names.end(), [](const Named& a, const Named& b) { return a.name < b.name; });
  // 8.
  Listing out{.path = cleaned};
  out.current = Entry(cleaned == "/" ? "/" : path::Base(cleaned), cleaned, sources, deadline);
  if (std::string up = path::Dir(cleaned); up != cleaned) out.parent = up;
  // 9.
  for (const Named& n : names) {
    if (!n.dir) continue;
    // Checked only when another folder is waiting, so exactly 2000 subfolders are not marked as
    // truncated.
    if (out.entries.size() >= kMaxEntries) {
      out.truncated = true;
      break;
    }
    std::optional<Deadline> budget;
    if (out.entries.size() < kCounted) budget = deadline;
    out.entries.push_back(Entry(n.name, path::JoinPath(cleaned, n.name), sources, budget));
  }
  // 10. By lowered name, equal ones in their order.
  std::stable_sort(out.entries.begin(), out.entries.end(), [](const BrowseEntry& a, const BrowseEntry& b) {
    return strings::ToLower(a.name) < strings::ToLower(b.name);
  });
  return out;
}

}  // namespace quillmere::library
