// The stream feeder: fetches an HTTP(S) channel source inside the server, through the
// guarded client of stream sources, and writes its bytes into FFmpeg's standard input, so
// that FFmpeg itself reads nothing from the network. Every request is guarded against
// stalls; a progressive source that breaks is asked again with back-off.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "livetv/clients.h"

namespace quillmere::livetv {

struct FeedLimits {
  Duration stall = seconds(20);  // for the headers, and for each read of a body
  Duration segment = seconds(120);
  Duration no_progress = seconds(30);
  // The waits before the reconnections in a row of a progressive source.
  std::vector<Duration> retry = {seconds(1), seconds(2), seconds(4), seconds(5), seconds(5)};
  // How a wait is made (default: ctx.Sleep); tests record the waits instead.
  std::function<Status(const Context&, Duration)> sleep;
  // The clock of an HLS source's no-progress limit (default: Now).
  std::function<Time()> now;
};

// A copied stream delivering this much, or lasting this long, starts the count of
// reconnections again.
inline constexpr int64_t kFeedResetBytes = 1 << 20;
inline constexpr Duration kFeedResetTime = seconds(60);

extern const Error kErrSendsNothing;    // "livetv: the source sends nothing"
extern const Error kErrInvalidSource;   // "livetv: invalid source address"
// A body longer than a fetch's maximum: "livetv: the source sent more than allowed".
extern const Error kErrTooMuch;

// An answer outside 200-299: "livetv: the source answered HTTP %d".
class StatusError final : public ErrorValue {
 public:
  explicit StatusError(int code) : code_(code) {}
  std::string Message() const override;
  std::string_view TypeName() const override { return "livetv.StatusError"; }
  int code() const { return code_; }

 private:
  int code_;
};
// Writing into FFmpeg's input failed: "livetv: ffmpeg's input closed: " and the cause (which
// it wraps).
class PipeError final : public ErrorValue {
 public:
  explicit PipeError(std::string cause) : cause_(std::move(cause)) {}
  std::string Message() const override { return "livetv: ffmpeg's input closed: " + cause_; }
  std::string_view TypeName() const override { return "livetv.PipeError"; }

 private:
  std::string cause_;
};

// Where the bytes go: all of them, or an error.
using Sink = std::function<Status(std::string_view)>;

struct ByteRange {
  int64_t offset = 0;
  int64_t length = 0;
};

// An answer of a guarded request; its body's reads are guarded too.
struct Answer {
  int status = 0;
  http::Header header;
  std::string url;  // the address that answered, after redirects
  std::unique_ptr<outbound::Body> body;
};

class Feeder {
 public:
  Feeder(std::shared_ptr<HTTPClient> client, FeedLimits limits = {});

  // Feeds one stream until the source ends (no error), the context ends (its error) or an
  // error stops it.
  Status Run(const Context& ctx, const std::string& url, const Sink& out) const;
  // One GET whose headers, and each read of whose body, must come within stall.
  Result<Answer> Get(const Context& ctx, const std::string& url, std::optional<ByteRange> range,
                     Duration stall) const;
  // A guarded GET read whole (max bytes at most) within limit; a range the server ignored is
  // cut out of the whole resource.
  // The address that answered (after redirects) goes to answered when given.
  Result<std::string> Fetch(const Context& ctx, const std::string& url, std::optional<ByteRange> range, size_t max,
                            Duration limit, std::string* answered = nullptr) const;

  // An HLS source (hls.cc): followed from its first playlist (source address, the address
  // that answered, its bytes) until it ends, fails or the context ends.
  Status HLS(const Context& ctx, const std::string& source, const std::string& base, std::string_view bytes,
             const Sink& out) const;
  // A playlist read again within the stall time.
  Result<struct HLSPlaylist> Playlist(const Context& ctx, const std::string& url) const;
  Status Follow(const Context& ctx, const std::string& address, struct HLSPlaylist first, const Sink& out) const;

 private:
  struct HLSState;
  Status Segment(const Context& ctx, HLSState& state, const struct HLSSegment& s, const Sink& out) const;
  Result<std::string> FetchOnce(const Context& ctx, const std::string& url, std::optional<ByteRange> range,
                                size_t max) const;
  Result<std::string> Decrypt(const Context& ctx, HLSState& state, const struct HLSKey& key, uint64_t seq,
                              std::string_view data) const;
  Status Progressive(const Context& ctx, const std::string& url, Answer first, std::string head,
                     const Sink& out) const;
  Status Sleep(const Context& ctx, Duration d) const;

  std::shared_ptr<HTTPClient> client_;
  FeedLimits limits_;
};

// Reads a whole body of at most max bytes (kErrTooMuch beyond).
Result<std::string> ReadBounded(outbound::Body& body, size_t max);
// A playlist's reference made absolute against its base: "livetv: invalid address in the
// playlist", "livetv: the playlist names an address that is not http(s)".
Result<std::string> ResolvePlaylistURL(std::string_view base, std::string_view ref);

// An HLS playlist by its content type or its first bytes.
bool IsHLS(std::string_view content_type, std::string_view first);
// Copies a body into the sink through buf: the bytes copied and, for a failed write, a
// PipeError; the end of the body is no error.
std::pair<int64_t, Error> CopyStream(const Sink& out, outbound::Body& in, std::span<char> buf);

}  // namespace quillmere::livetv
