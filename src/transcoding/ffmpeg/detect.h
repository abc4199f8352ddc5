// Pieces shared by the detection checks of the engine driver (included only by its files).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace quillmere::ffmpeg {

// Runs the functions concurrently and returns when all have returned.
inline void Together(const std::vector<std::function<void()>>& fns) {
  std::vector<std::thread> threads;
  threads.reserve(fns.size());
  for (const auto& f : fns) threads.emplace_back(f);
  for (std::thread& t : threads) t.join();
}

// A folder of the system's temporary folder named with a prefix, made when it is not
// kept (empty path on failure).
inline std::string MakeTempFolder(const std::string& prefix) {
  std::error_code ec;
  std::string tmpl = (std::filesystem::temp_directory_path(ec) / (prefix + "XXXXXX")).string();
  if (ec || mkdtemp(tmpl.data()) == nullptr) return "";
  return tmpl;
}

// A temporary folder that is removed with what it holds.
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix) : path_(MakeTempFolder(prefix)) {}
  ~TempFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace quillmere::ffmpeg
