// A small HTTP/1.1 client over loopback for tests: raw requests in, parsed answers out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/http/http.h"
#include "base/result.h"

namespace quillmere::testing {

struct HttpResponse {
  int status = 0;
  http::Header header;
  std::string body;  // de-chunked
};

// A connected socket to "host:port" (from the given local IP address when not empty);
// -1 on failure.
int Dial(std::string_view addr, std::string_view source = "");
// Sends raw bytes.
bool SendRaw(int fd, std::string_view data);
// Reads one answer from the connection (for a HEAD request pass head = true).
Result<HttpResponse> ReadResponse(int fd, bool head = false);
// Whether the peer closed the connection (EOF or reset) within timeout_ms, no data read.
bool PeerClosed(int fd, int timeout_ms);

// One request on a new connection: method, target, extra header lines ("K: v"), body.
Result<HttpResponse> Do(std::string_view addr, std::string_view method, std::string_view target,
                        const std::vector<std::string>& headers = {}, std::string_view body = "");

}  // namespace quillmere::testing
