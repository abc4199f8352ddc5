// Media files made by the real ffmpeg for tests: "ffmpeg -v error -y <args> <out>".
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/process.h"
#include "base/result.h"

namespace quillmere::testing {

// Runs ffmpeg to write out; a failure carries what ffmpeg said.
inline Status MakeMedia(const Context& ctx, const std::string& ffmpeg, const std::vector<std::string>& args,
                        const std::string& out) {
  Command cmd;
  cmd.path = ffmpeg;
  cmd.args = {ffmpeg, "-v", "error", "-y"};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.args.push_back(out);
  Collected r = TRY(Collect(ctx, cmd, 1 << 16, true));
  if (!r.status.Success()) return Fail(Errorf("ffmpeg %s: %s", out, r.out));
  return Ok();
}

}  // namespace quillmere::testing
