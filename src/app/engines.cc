// The start-up check that keeps an outdated media engine from being used.
#include "app/internal.h"
#include "transcoding/ffmpeg/ffmpeg.h"

namespace quillmere::app {

config::Config WithoutOldEngines(const Context& ctx, const logging::Logger& log, config::Config cfg) {
  struct Tool {
    const char* name;
    std::string* path;
  };
  for (Tool t : {Tool{"ffmpeg", &cfg.ffmpeg_path}, Tool{"ffprobe", &cfg.ffprobe_path}}) {
    if (t.path->empty()) continue;
    // An engine that does not answer within 10 s cannot be questioned: it is kept.
    auto [ask, cancel] = WithTimeout(ctx, seconds(10));
    ffmpeg::Age age = ffmpeg::TooOld(ask, *t.path);
    cancel();
    if (!age.old) continue;
    log.Error("media engine too old: nothing is analysed or converted until it is updated",
              logging::String("tool", t.name), logging::String("version", age.version),
              logging::String("minimum", "5.1"), logging::String("path", *t.path));
    t.path->clear();
  }
  return cfg;
}

}  // namespace quillmere::app
