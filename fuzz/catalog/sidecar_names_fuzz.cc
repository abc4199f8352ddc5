// Subtitle files found beside a video by their names. The input is a folder listing cut at
// NUL bytes: the video's name without its ".mkv", then the names beside it ("Subs/" puts
// one in the subtitle folder); the target makes those empty files in a folder of its own and asks for the
// video's sidecars. Whatever the names, at most 32 come back, each a file of the folder,
// with an index of the sidecars' range used once, a known language or none, and a title of
// at most 64 characters.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/strings.h"
#include "catalog/sidecars.h"
#include "fuzz/fuzz.h"
#include "storage/root.h"

namespace {

namespace fs = std::filesystem;
using namespace quillmere;

// A folder of its own on a memory file system where there is one, removed at the end.
struct Folder {
  std::string path;
  Folder() {
    std::string base = fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string();
    path = base + "/qm-sidecars-XXXXXX";
    if (mkdtemp(path.data()) == nullptr) std::abort();
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

const std::string& Scratch() {
  static const Folder dir;
  return dir.path;
}

bool Name(std::string_view s) { return !s.empty() && s.size() <= 255 && s != "." && s != ".." && s.find('/') == s.npos; }

bool Create(const std::string& path) {
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// The names in the folder now. Its slots keep their storage from one input to the next: a
// set whose nodes outlived an input would count as memory not given back, and libFuzzer then
// runs a leak check on that input (a tenth of the target's time).
class Names {
 public:
  Names() {
    for (std::string& s : slots_) s.reserve(256 + 5);
  }
  bool contains(std::string_view name) const { return find(name) < n_; }
  void insert(std::string_view name) {
    if (n_ < slots_.size() && !contains(name)) slots_[n_++].assign(name);
  }
  void clear() { n_ = 0; }
  // Drops every name `keep` says no to (the slots' order does not matter).
  template <class Keep>
  void retain(Keep keep) {
    for (size_t i = 0; i < n_;) {
      if (keep(slots_[i])) {
        i++;
        continue;
      }
      std::swap(slots_[i], slots_[n_ - 1]);
      n_--;
    }
  }

 private:
  size_t find(std::string_view name) const {
    size_t i = 0;
    while (i < n_ && slots_[i] != name) i++;
    return i;
  }
  std::array<std::string, 41> slots_;
  size_t n_ = 0;
};

// Makes the folder hold exactly the empty files `wanted` (names, or "Subs/" and a name) and
// gives those made. Consecutive inputs share most names, so only the difference with the
// last input's folder is unlinked and created; a name "Subs" beside the subtitle folder
// (one of the two cannot be made) empties the folder and makes the names in order.
const Names& Make(const std::vector<std::string>& wanted) {
  static Names made;
  const std::string& top = Scratch();
  std::error_code ec;
  auto wants = [&](std::string_view name) { return std::find(wanted.begin(), wanted.end(), name) != wanted.end(); };
  const bool subs = std::any_of(wanted.begin(), wanted.end(), [](const std::string& w) { return w.starts_with("Subs/"); });
  if (wants("Subs") || made.contains("Subs")) {
    for (const fs::directory_entry& e : fs::directory_iterator(top, ec)) fs::remove_all(e.path(), ec);
    made.clear();
    for (const std::string& rel : wanted) {
      if (rel.starts_with("Subs/")) fs::create_directory(top + "/Subs", ec);
      if (!made.contains(rel) && Create(top + "/" + rel)) made.insert(rel);
    }
    return made;
  }
  made.retain([&](const std::string& name) {
    if (wants(name)) return true;
    unlink((top + "/" + name).c_str());
    return false;
  });
  if (subs) {
    fs::create_directory(top + "/Subs", ec);
  } else {
    rmdir((top + "/Subs").c_str());
  }
  for (const std::string& rel : wanted) {
    if (!made.contains(rel) && Create(top + "/" + rel)) made.insert(rel);
  }
  return made;
}

// The folder stays open from one input to the next, as a library's folder does.
const storage::Root* Opened() {
  static Result<storage::Root> root = storage::OpenRoot(Scratch());
  return root ? &*root : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::Text(data, size);
  std::vector<std::string_view> parts;
  while (parts.size() < 40) {
    auto [part, rest] = fuzz::Split(in);
    parts.push_back(part);
    if (rest.empty() && in.find('\0') == std::string_view::npos) break;
    in = rest;
  }
  if (parts.empty() || !Name(std::string(parts[0]) + ".mkv")) return 0;
  const std::string video = std::string(parts[0]) + ".mkv";
  parts[0] = video;
  std::vector<std::string> wanted;  // in the input's order, a name given twice made once
  for (size_t i = 0; i < parts.size(); i++) {
    std::string_view name = parts[i];
    if ((i > 0 && name.starts_with("Subs/") && Name(name.substr(5))) || Name(name)) wanted.emplace_back(name);
  }
  const Names& made = Make(wanted);
  const storage::Root* root = Opened();
  if (root == nullptr) return 0;
  std::vector<catalog::Sidecar> found = catalog::FindSidecars(*root, video);
  fuzz::Check(found.size() <= catalog::kMaxSidecars, "more sidecars than the limit");
  std::set<int64_t> indexes;
  for (const catalog::Sidecar& s : found) {
    fuzz::Check(made.contains(s.rel_path) && s.rel_path != video, "a sidecar that is no subtitle file made",
                s.rel_path);
    fuzz::Check(s.stream.index >= catalog::kSidecarIndexFirst && s.stream.index <= catalog::kSidecarIndexLast &&
                    indexes.insert(s.stream.index).second,
                "a sidecar index out of range or used twice", s.rel_path);
    fuzz::Check(s.stream.language.empty() || s.stream.language.size() == 3, "a language that is no code",
                s.stream.language);
    fuzz::Check(strings::RuneCount(s.stream.title) <= 64, "a title over 64 characters", s.stream.title);
    fuzz::Check(catalog::SplitSavedRef(s.Ref()).ok == false, "a file beside the video read as a saved one");
  }
  return 0;
}
