// Subtitle files found beside a video by their names. The input is a folder listing cut at
// NUL bytes: the video's name without its ".mkv", then the names beside it ("Subs/" puts
// one in the subtitle folder); the target makes those empty files in a folder of its own and asks for the
// video's sidecars. Whatever the names, at most 32 come back, each a file of the folder,
// with an index of the sidecars' range used once, a known language or none, and a title of
// at most 64 characters.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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

// Makes the folder hold exactly the empty files `wanted` (names, or "Subs/" and a name) and
// gives those made. Consecutive inputs share most names, so only the difference with the
// last input's folder is unlinked and created; a name "Subs" beside the subtitle folder
// (one of the two cannot be made) empties the folder and makes the names in order.
const std::set<std::string>& Make(const std::vector<std::string>& wanted) {
  static std::set<std::string> made;
  const std::string& top = Scratch();
  std::error_code ec;
  const std::set<std::string> want(wanted.begin(), wanted.end());
  const bool subs = std::any_of(wanted.begin(), wanted.end(), [](const std::string& w) { return w.starts_with("Subs/"); });
  if (want.contains("Subs") || made.contains("Subs")) {
    for (const fs::directory_entry& e : fs::directory_iterator(top, ec)) fs::remove_all(e.path(), ec);
    made.clear();
    for (const std::string& rel : wanted) {
      if (rel.starts_with("Subs/")) fs::create_directory(top + "/Subs", ec);
      if (Create(top + "/" + rel)) made.insert(rel);
    }
    return made;
  }
  for (auto it = made.begin(); it != made.end();) {
    if (want.contains(*it)) {
      ++it;
      continue;
    }
    unlink((top + "/" + *it).c_str());
    it = made.erase(it);
  }
  if (subs) {
    fs::create_directory(top + "/Subs", ec);
  } else {
    rmdir((top + "/Subs").c_str());
  }
  for (const std::string& rel : want) {
    if (!made.contains(rel) && Create(top + "/" + rel)) made.insert(rel);
  }
  return made;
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
  const std::set<std::string>& made = Make(wanted);
  Result<storage::Root> root = storage::OpenRoot(Scratch());
  if (!root) return 0;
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
