#include "modules/sandbox/entry.h"
#include "platform/mediaexec/service.h"

namespace quillmere::sandbox {

int MediaRun(const std::vector<std::string>& args, std::ostream& err) {
  Result<MediaRunArgs> parsed = ParseMediaRun(args, err);
  if (!parsed) return kExitUsage;
  // Only the server writes this line: a line without its two values gets no message.
  if (parsed->socket.empty() || parsed->program.empty()) return kExitUsage;
  return mediaexec::RunVia(parsed->socket, parsed->program, parsed->engine_args, err);
}

}  // namespace quillmere::sandbox
