// Offline copies in the composition root: the conversion handler of "offline.convert" (only
// with an engine) over the offline store, the offline folder and the FFmpeg engine.
#include "app/jobs.h"
#include "base/path.h"
#include "offline/offline.h"
#include "offline/sqlstore/sqlstore.h"
#include "transcoding/ffmpeg/ffmpeg.h"

namespace quillmere::app {

namespace {

// The engine's whole-file conversion as the offline converter.
class EngineConverter final : public offline::Converter {
 public:
  explicit EngineConverter(std::string path) : engine_{std::move(path)} {}
  Status Convert(const Context& ctx, const transcoding::ConvertSpec& spec, const std::string& folder,
                 const std::string& name, const std::function<void(double)>& progress) const override {
    return engine_.Convert(ctx, spec, folder, name, progress);
  }

 private:
  ffmpeg::Engine engine_;  // no read-ahead: the engine reads the whole file once
};

}  // namespace

std::string OfflineDir(const std::string& cache_dir) { return path::JoinPath(cache_dir, "offline"); }

std::vector<jobs::HandlerSpec> OfflineHandlers(const HandlerInputs& in) {
  if (in.ffmpeg_path.empty() || !in.db || in.cache_dir.empty()) return {};
  jobs::Handler h = offline::Handler(offline::sqlstore::New(*in.db), OfflineDir(in.cache_dir),
                                     std::make_shared<EngineConverter>(in.ffmpeg_path), [] { return Now(); });
  return {{.type = std::string(offline::kConvertType), .handler = std::move(h), .timeout = hours(12), .local_only = true}};
}

}  // namespace quillmere::app
