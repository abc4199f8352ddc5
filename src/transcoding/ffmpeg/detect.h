// Pieces shared by the detection checks of the engine driver (included only by its files).
#pragma once

#include <fcntl.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/path.h"
#include "storage/file.h"
#include "transcoding/ffmpeg/cards.h"

namespace quillmere::ffmpeg {

// The output of a check whose output is discarded.
inline const std::vector<std::string> kNullOutput = {"-f", "null", "-"};

// The texts by which the engine's showinfo shows an HDR10 stream, all four required.
inline const std::vector<std::string> kHDR10Marks = {"color_trc:smpte2084", "color_primaries:bt2020",
                                                     "Mastering display", "MaxCLL"};

// The head of a tone-mapping check's filter chain: the sample, which carries no colour
// marks of its own, is taken as PQ / BT.2020.
inline constexpr std::string_view kPQMarking =
    "setparams=color_trc=smpte2084:color_primaries=bt2020:colorspace=bt2020nc,";

// The processor-made HDR10 sample "hdr10.mkv" (12 frames of 640x360, 10 bits, mastering
// display and light levels): the arguments of its run.
inline const std::vector<std::string> kHDR10SampleInput = {
    "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=24", "-frames:v", "12", "-vf", "format=yuv420p10le", "-c:v",
    "libx265", "-preset", "ultrafast", "-x265-params",
    "log-level=error:colorprim=bt2020:transfer=smpte2084:colormatrix=bt2020nc:master-display="
    "G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1):max-cll=1000,400"};

inline std::vector<std::string> JoinArgs(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Writes a stored clip into a check's folder with mode 0600 (never over an existing file).
inline bool WriteStoredClip(const std::string& folder, const std::string& clip) {
  const std::string_view bytes = cards::StoredClip(clip);
  const std::string file = path::JoinPath(folder, clip);
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  storage::File out(fd, file);
  return !bytes.empty() && out.WriteAll(bytes.data(), bytes.size()) && out.Close();
}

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
