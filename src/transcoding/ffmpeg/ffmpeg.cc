#include "transcoding/ffmpeg/ffmpeg.h"

#include <sstream>

#include "base/format.h"
#include "base/process.h"

namespace quillmere::ffmpeg {

const Error kErrNoPath = Error::Fixed("ffmpeg: no path");
const Error kErrUnexpectedVersion = Error::Fixed("ffmpeg: unexpected -version output");

Result<std::string> ParseVersion(std::string_view output) {
  std::string_view first = output.substr(0, output.find('\n'));
  std::istringstream in{std::string(first)};
  std::string name, word, version;
  if (in >> name >> word >> version && word == "version") return version;
  return Fail(kErrUnexpectedVersion);
}

Result<std::string> Engine::Version(const Context& ctx) const {
  if (path.empty()) return Fail(kErrNoPath);
  auto [run_ctx, cancel] = WithTimeout(ctx, seconds(10));
  Result<std::string> out = Output(run_ctx, path, {"-hide_banner", "-version"});
  cancel();
  if (!out) return Fail(out.error());
  return ParseVersion(*out);
}

Result<std::string> Output(const Context& ctx, const std::string& program, const std::vector<std::string>& args) {
  Command cmd;
  cmd.path = program;
  cmd.args.push_back(program);
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  return quillmere::Output(ctx, std::move(cmd));
}

}  // namespace quillmere::ffmpeg
