// Subtitle files found beside a video by their names. The input is a folder listing cut at
// NUL bytes: the video's name without its ".mkv", then the names beside it ("Subs/" puts
// one in the subtitle folder); the target makes those empty files in a folder of its own and asks for the
// video's sidecars. Whatever the names, at most 32 come back, each a file of the folder,
// with an index of the sidecars' range used once, a known language or none, and a title of
// at most 64 characters.
#include <fcntl.h>
#include <unistd.h>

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
  const std::string& top = Scratch();
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(top, ec)) fs::remove_all(e.path(), ec);
  if (parts.empty() || !Name(std::string(parts[0]) + ".mkv")) return 0;
  const std::string video = std::string(parts[0]) + ".mkv";
  parts[0] = video;
  std::set<std::string> made;
  for (size_t i = 0; i < parts.size(); i++) {
    std::string_view name = parts[i];
    std::string rel;
    if (i > 0 && name.starts_with("Subs/") && Name(name.substr(5))) {
      fs::create_directory(top + "/Subs", ec);
      rel = std::string(name);
    } else if (Name(name)) {
      rel = std::string(name);
    } else {
      continue;
    }
    int fd = open((top + "/" + rel).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) {
      close(fd);
      made.insert(rel);
    }
  }
  Result<storage::Root> root = storage::OpenRoot(top);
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
