// The media service's protocol and its client. Messages over a stream unix socket are a
// 4-byte big-endian length (at most 262144) and one JSON object; descriptors travel with the
// message bytes as one SCM_RIGHTS control message. The client (the launcher's media-run)
// sends a request with its standard streams, its current folder and the input file, then
// forwards signals until the service answers with the engine's outcome. The service itself
// is in platform/mediaservice.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace quillmere::mediaexec {

inline constexpr size_t kMaxMessage = 262144;
// Most descriptors a message may carry.
inline constexpr int kMaxFiles = 8;
// The launcher's status when the media service cannot be used at all.
inline constexpr int kExitServiceUnusable = 125;

// Client to service, with the descriptors 0, 1, 2, the folder, then `extra` more.
struct Request {
  std::string program;            // a key of the service's program table
  std::vector<std::string> args;  // the engine's arguments, without its name
  int extra = 0;                  // descriptors after the first four
  std::string va_drivers;         // the client's LIBVA_DRIVERS_PATH
};
nlohmann::ordered_json ToJSON(const Request& r);
Result<Request> RequestFromJSON(const nlohmann::json& j);

// Service to client: how the engine ended, or why it never ran.
struct Outcome {
  int exit = 0;
  int signal = 0;
  std::string error;
};
nlohmann::ordered_json ToJSON(const Outcome& o);
Result<Outcome> OutcomeFromJSON(const nlohmann::json& j);

// Sends one message with the descriptors (none: no control message).
Status WriteMessage(int conn, const nlohmann::ordered_json& value, const std::vector<int>& fds = {});
// Receives one message and at most max_fds descriptors (close-on-exec, the caller's to
// close). Errors: "media service: too many descriptors", "media service: message too large",
// the read's or the decoding's own; descriptors received are closed on every error.
struct Message {
  nlohmann::json value;
  std::vector<int> fds;
};
Result<Message> ReadMessage(int conn, int max_fds);

// The client: hands the run to the service at socket and returns the launcher's exit
// status (the engine's, 128 + n when a signal n ended it, 1 when the service refused, 125
// when the service could not be used). Messages go to err.
int RunVia(const std::string& socket, const std::string& program, const std::vector<std::string>& args,
           std::ostream& err);

}  // namespace quillmere::mediaexec
