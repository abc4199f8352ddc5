// The real FFmpeg engine's runs with its detection answered at once: the processor, untimed,
// able to encode. Tests of conversions need not wait while the encoder is timed.
#pragma once

#include <memory>
#include <string>

#include "transcoding/ffmpeg/ffmpeg.h"
#include "transcoding/transcoding.h"

namespace quillmere::testing {

class QuickEngine final : public transcoding::Engine {
 public:
  explicit QuickEngine(std::string path) : engine_(std::move(path)) {}
  Result<transcoding::Hardware> Hardware(const Context&) const override { return transcoding::Hardware{}; }
  Status SelfTest(const Context&) const override { return Ok(); }
  Result<std::shared_ptr<transcoding::Run>> Start(const Context& ctx, const transcoding::Spec& spec,
                                                  const std::string& folder) const override {
    return engine_.Start(ctx, spec, folder);
  }

 private:
  ffmpeg::Engine engine_;
};

}  // namespace quillmere::testing
