// Module archives and module files as administrators upload them and sources serve them. The
// first byte picks the reading: the rest unpacked (a gzip tar) into a folder of the target's
// own, or read as a module file (a signed bundle or a bare archive). What is unpacked is
// plain files and folders under that folder, each at an accepted path; the folder is emptied
// after every input. A small input may declare a sparse file of up to 2 GiB: files written
// here are held to 64 MiB (a longer write fails, and the unpacking with it).
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fuzz/fuzz.h"
#include "modules/repo/repo.h"

namespace {

namespace fs = std::filesystem;

// The target's folder, removed when the process ends.
struct WorkDir {
  std::string path;
  ~WorkDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

const std::string& Work() {
  static const WorkDir dir = [] {
    // In memory where the machine has it: every input creates and removes files.
    const std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : fs::temp_directory_path().string();
    std::string t = base + "/fuzz-archive-XXXXXX";
    if (mkdtemp(t.data()) == nullptr) quillmere::fuzz::Broken("mkdtemp");
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {64 << 20, 64 << 20};
    setrlimit(RLIMIT_FSIZE, &lim);
    return WorkDir{t};
  }();
  return dir.path;
}

void Empty(const std::string& dir) {
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) fs::remove_all(e.path(), ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmere;
  if (size == 0) return 0;
  const std::string_view bytes = fuzz::Text(data + 1, size - 1);
  const std::string dest = Work() + "/dest", tmp = Work() + "/tmp";
  fs::create_directories(dest);
  fs::create_directories(tmp);
  if (data[0] % 2 == 0) {
    std::istringstream in{std::string(bytes)};
    Status s = modules::repo::Unpack(in, dest);
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dest, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const fs::file_status st = it->symlink_status();
      const std::string rel = fs::relative(it->path(), dest).string();
      fuzz::Check(fs::is_regular_file(st) || fs::is_directory(st), "an unpacked entry that is no file", rel);
      fuzz::Check(fs::is_directory(st) || modules::repo::ValidEntry(rel), "a file unpacked at a refused path", rel);
    }
    if (s) fuzz::Check(fs::exists(dest + "/manifest.json"), "unpacked without a manifest");
  } else {
    const std::string file = Work() + "/upload";
    std::ofstream(file, std::ios::binary) << bytes;
    Result<modules::repo::Bundle> b = modules::repo::ReadBundle(file, tmp);
    if (b) {
      fuzz::Check(b->unsigned_file || (!b->root.empty() && !b->release.empty()), "a signed bundle without documents");
      fuzz::Check(b->archive_path.starts_with(tmp + "/"), "the archive copied outside its folder", b->archive_path);
      ::unlink(b->archive_path.c_str());
    }
    fuzz::Check(fs::is_empty(tmp), "a module file left a copy behind");
  }
  Empty(dest);
  Empty(tmp);
  return 0;
}
