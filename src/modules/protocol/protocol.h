// The wire protocol between the server and module programs: length-prefixed JSON frames on
// one stream socket, calls and notifications in both directions, answers matched by number
// and carrying an optional block of raw bytes beside their JSON.
//
//   frame:      4-byte big-endian length N (1..limit), then N bytes of one JSON object
//   attachment: when the message's "bin" is B > 0, a 4-byte big-endian B, then B raw bytes
//   message:    {"id", "method", "params", "result", "error", "bin"}, keys read ignoring case
//
//   auto peer = protocol::NewServerPeer(fd, handler);
//   tasks.Go(ctx, "module", [&](const Context& c) { peer->Run(c); });
//   TRY(peer->Call(ctx, "module.check", nlohmann::json::object(), result));
#pragma once

#include <atomic>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/format.h"
#include "base/result.h"

namespace quillmere::protocol {

using Bytes = std::vector<uint8_t>;

inline constexpr int kVersion = 1;
// Largest message and largest attachment read by the server's end.
inline constexpr size_t kReadLimit = 2097152;
// Largest message written (its JSON), largest attachment written.
inline constexpr size_t kMaxMessage = 16777216;
inline constexpr size_t kMaxAttachment = 16777216;
// Largest result in an answer: room is left for the rest of the message.
inline constexpr size_t kMaxResult = kMaxMessage - 64;
// Deepest nesting of a message read: deeper than anything a method carries (a described
// module's graph, itself at most 512 levels, rides in its welcome). Copying or writing a
// decoded value recurses once per level, so a deeper frame is refused before it is decoded.
inline constexpr int kMaxNesting = 1024;
// Incoming calls running at once.
inline constexpr int kSlots = 32;
inline constexpr Duration kWriteTimeout = std::chrono::seconds(10);

// The error record that travels in answers. Its text is the code, ": " and the message.
class Error final : public ErrorValue {
 public:
  Error() = default;
  Error(std::string code, std::string message, std::string reason = {}, int64_t retry_after = 0)
      : code(std::move(code)), message(std::move(message)), reason(std::move(reason)), retry_after(retry_after) {}

  std::string code;
  std::string message;
  std::string reason;       // a word naming the kind of refusal ("quota", "busy", "login")
  int64_t retry_after = 0;  // seconds; 0 when the answer does not say

  std::string Message() const override { return code + ": " + message; }
  std::string_view TypeName() const override { return "protocol.Error"; }

  nlohmann::json ToJSON() const;
  static Result<Error> FromJSON(const nlohmann::json& j);
};

// An error with that code and the formatted message.
template <class... A>
quillmere::Error Errorf(std::string code, std::string_view format, const A&... args) {
  return quillmere::Error::Make(Error(std::move(code), Sprintf(format, args...)));
}
// True when err is, or wraps, a protocol Error of that code.
bool IsCode(const quillmere::Error& err, std::string_view code);

// The peer's own error codes and the ones with a fixed meaning between the two ends.
inline constexpr std::string_view kBusy = "busy";
inline constexpr std::string_view kUnavailable = "unavailable";
inline constexpr std::string_view kTooLarge = "too_large";
inline constexpr std::string_view kUnknown = "unknown";
inline constexpr std::string_view kBadRequest = "bad_request";
inline constexpr std::string_view kNotReady = "not_ready";
inline constexpr std::string_view kIncompatible = "incompatible";

// A call made on a peer that has ended, or whose connection closed while it waited.
extern const quillmere::Error kErrClosed;  // "protocol: use of closed connection"
// The answer's result did not decode into the caller's record.
extern const quillmere::Error kErrWrongShape;  // "protocol: the answer has the wrong shape"

// A result whose bytes may travel beside its JSON when the other end accepts attachments.
class Attached {
 public:
  virtual ~Attached() = default;
  // The value without its bytes, and the bytes.
  virtual std::pair<nlohmann::json, Bytes> Detach() const = 0;
  // The value whole, its bytes inside the JSON as Base64 text.
  virtual nlohmann::json Whole() const = 0;
};

// What a handler answers: a JSON value, or an Attached value.
struct Reply {
  Reply() = default;
  Reply(nlohmann::json v) : value(std::move(v)) {}  // NOLINT: a JSON value is a reply
  Reply(std::shared_ptr<const Attached> a) : attached(std::move(a)) {}  // NOLINT
  nlohmann::json value;
  std::shared_ptr<const Attached> attached;
};

// Answers incoming calls (and notifications, whose reply is dropped). An error that is, or
// wraps, a protocol Error is answered as it is; any other as "unavailable".
using Handler = std::function<Result<Reply>(const Context& ctx, std::string_view method, const nlohmann::json& params)>;

// The answer to a call: its result (null when it had none) and the bytes attached to it.
struct Answer {
  nlohmann::json result;
  bool has_result = false;
  Bytes bytes;
};

// A record decoded from a call's result: `static Result<T> FromJSON(const nlohmann::json&)`.
template <class T>
concept Decodable = requires(const nlohmann::json& j) {
  { T::FromJSON(j) } -> std::same_as<Result<T>>;
};
// A result holder that takes the bytes attached to the answer.
template <class T>
concept Attaching = requires(T& t, Bytes b) { t.Attach(std::move(b)); };

struct PeerOptions {
  size_t read_limit = kReadLimit;  // largest message and attachment read
};

// One end of a module connection. Any thread may Call and Notify; Run reads on its own
// thread; incoming calls run on at most 32 handler threads of the peer.
class Peer : public std::enable_shared_from_this<Peer> {
 public:
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Reads the connection until it ends. Nothing when the other end closed it between two
  // frames or Close was called; otherwise the reason (a protocol violation, a read error).
  // Runs once per peer; returns after every handler it started has returned.
  Status Run(const Context& ctx);

  // Sends a call and waits for its answer (or the end of ctx, or of the peer). An error
  // answer comes back as its protocol Error; when answer is given, the answer must carry a
  // result (kErrWrongShape otherwise).
  Status Call(const Context& ctx, std::string_view method, const nlohmann::json& params, Answer* answer = nullptr);
  // The same, decoding the result into a record (and handing it the attached bytes).
  template <Decodable T>
  Status Call(const Context& ctx, std::string_view method, const nlohmann::json& params, T& result) {
    Answer a;
    TRY(Call(ctx, method, params, &a));
    Result<T> decoded = T::FromJSON(a.result);
    if (!decoded) return Fail(kErrWrongShape);
    result = std::move(*decoded);
    if constexpr (Attaching<T>) {
      if (!a.bytes.empty()) result.Attach(std::move(a.bytes));
    }
    return Ok();
  }
  // Sends a notification; nothing comes back.
  Status Notify(std::string_view method, const nlohmann::json& params);

  // From now on, the bytes of Attached results leave as attachments.
  void AllowBinary() { binary_.store(true); }
  // Closes the connection; Run then ends without error.
  Status Close();
  // True once the peer has ended (Run's reading is over).
  bool Done() const;
  // Waits until the peer has ended or ctx ends; true when the peer has ended.
  bool WaitDone(const Context& ctx) const;

 private:
  friend std::shared_ptr<Peer> NewPeer(int fd, Handler handler, PeerOptions opts);
  struct Incoming;
  struct Mailbox;
  struct Workers;
  Peer(int fd, Handler handler, PeerOptions opts);

  Status ReadLoop(const Context& ctx);
  void Dispatch(const Context& ctx, Incoming msg);
  void Serve(const Context& ctx, Incoming& msg);
  // Writes one frame (and its attachment) in one write under write_mu_.
  Status WriteMessage(const std::string& json, const Bytes* bytes);
  // Shuts the socket down so that the reading and every write end.
  void Shutdown();
  void Forget(uint64_t id);

  int fd_;
  Handler handler_;
  PeerOptions opts_;
  std::mutex write_mu_;  // held for a whole frame's write
  std::mutex fd_mu_;     // held to shut the socket down or close it
  bool fd_closed_ = false;  // written under both locks
  mutable std::mutex mu_;
  mutable std::condition_variable done_cv_;
  uint64_t next_id_ = 0;
  std::map<uint64_t, std::shared_ptr<Mailbox>> pending_;
  bool ended_ = false;
  std::atomic<bool> closing_{false};
  std::atomic<bool> binary_{false};
  std::atomic<int> running_{0};
  std::unique_ptr<Workers> workers_;
};

// A peer over a connected stream socket, which it owns (closed when the peer has ended).
std::shared_ptr<Peer> NewPeer(int fd, Handler handler, PeerOptions opts = {});
// The server's end: read limit 2 MiB, 32 call slots, no attachments sent yet.
std::shared_ptr<Peer> NewServerPeer(int fd, Handler handler);

// The cleaning of every text taken from a module: the first 1000 bytes, invalid UTF-8
// removed, control and format characters replaced by a space, and "…" after a cut.
std::string Text(std::string_view s);
// The same cleaning within another byte limit and with nothing appended after a cut: texts
// kept whole up to that size (a synopsis), where a mark would be taken for the text's own.
std::string TextWithin(std::string_view s, size_t limit);

// The value of a JSON object's key, matched without regard to ASCII letter case (an exact
// match first); null when absent or when j is not an object.
const nlohmann::json* Field(const nlohmann::json& j, std::string_view key);
// Lenient readers of a role method's answer, where every member may be missing: the value
// of the key when it has the type asked for, else the empty text, 0 or false (an integer
// outside 64 bits, or a real taken as an integer outside them, is 0).
std::string StringField(const nlohmann::json& j, std::string_view key);
int64_t IntField(const nlohmann::json& j, std::string_view key);
double RealField(const nlohmann::json& j, std::string_view key);
bool BoolField(const nlohmann::json& j, std::string_view key);

// Records of the protocol's own methods. ToJSON writes the keys exactly as listed and
// leaves out the empty ones where the protocol says so; FromJSON reads keys ignoring case,
// takes an absent key (or null) as the zero value and ignores unknown keys.

struct Hello {  // params of "module.hello"
  int64_t protocol = 0;
  std::string module;
  std::string engine;
  std::string version;
  bool binary = false;
  nlohmann::json ToJSON() const;
  static Result<Hello> FromJSON(const nlohmann::json& j);
};

struct Described {  // the described module an engine program is to run
  std::string module;
  std::string version;
  nlohmann::json graph;
  std::map<std::string, std::string> settings;   // setting key -> setting type
  std::map<std::string, nlohmann::json> surfaces;  // surface name -> placement
  std::vector<std::string> assets;
  nlohmann::json ToJSON() const;
  static Result<Described> FromJSON(const nlohmann::json& j);
};

struct Welcome {  // result of "module.hello"
  int64_t protocol = 0;
  std::vector<std::string> capabilities;  // "network.hosts", "network.raw", "network.configured"
  bool binary = false;
  std::optional<Described> described;
  nlohmann::json ToJSON() const;
  static Result<Welcome> FromJSON(const nlohmann::json& j);
};

struct Configure {  // params of "module.configure"
  nlohmann::json settings = nlohmann::json::object();
  nlohmann::json ToJSON() const;
  static Result<Configure> FromJSON(const nlohmann::json& j);
};

struct CheckResult {  // result of "module.check"
  std::string state;  // "ok", "setup_needed", anything else: failing
  std::string message;
  nlohmann::json ToJSON() const;
  static Result<CheckResult> FromJSON(const nlohmann::json& j);
};

using HeaderMap = std::map<std::string, std::vector<std::string>>;

struct FetchRequest {  // params of "net.fetch"
  std::string method;
  std::string url;
  HeaderMap headers;
  Bytes body;
  nlohmann::json ToJSON() const;
  static Result<FetchRequest> FromJSON(const nlohmann::json& j);
};

struct FetchResponse {  // result of "net.fetch"
  int64_t status = 0;
  HeaderMap headers;
  Bytes body;
  nlohmann::json ToJSON() const;
  static Result<FetchResponse> FromJSON(const nlohmann::json& j);
};

struct LogEntry {  // params of "log.write"
  std::string level;  // "debug", "info", "warn", "error"
  std::string message;
  nlohmann::json ToJSON() const;
  static Result<LogEntry> FromJSON(const nlohmann::json& j);
};

struct Sealed {  // params and result of "secret.seal" and "secret.open"
  Bytes data;
  nlohmann::json ToJSON() const;
  static Result<Sealed> FromJSON(const nlohmann::json& j);
};

struct SubjectForget {  // params of "subject.forget"
  std::string subject;
  nlohmann::json ToJSON() const;
  static Result<SubjectForget> FromJSON(const nlohmann::json& j);
};

struct SurfaceContext {
  std::string item_id;
  int64_t position_ms = 0;
  nlohmann::json ToJSON() const;
  static Result<SurfaceContext> FromJSON(const nlohmann::json& j);
};

struct SurfaceRequest {  // params of "surface.render"
  std::string surface;
  std::map<std::string, std::string> params;
  SurfaceContext context;
  std::string locale;
  std::string audience;  // "everyone" or "admins"
  std::string subject;
  nlohmann::json ToJSON() const;
  static Result<SurfaceRequest> FromJSON(const nlohmann::json& j);
};

struct SurfaceActionRequest {  // params of "surface.action"
  SurfaceRequest request;  // its keys at the same level
  std::string action;
  nlohmann::json values = nlohmann::json::object();
  nlohmann::json ToJSON() const;
  static Result<SurfaceActionRequest> FromJSON(const nlohmann::json& j);
};

}  // namespace quillmere::protocol
