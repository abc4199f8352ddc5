// The client of a Freebox's local HTTP API: version discovery, the application token asked
// at pairing (the request is confirmed on the box's own screen), login sessions opened with
// that token and renewed once when the box forgets them, finished recordings and their
// bytes, and the box's TV offer: its bouquet with the channel table (merged by Lineup), its
// multiposte playlist (ParsePlaylist) and its channel logos. Every request goes to the one
// box host the client was made for, never follows a redirect and is answered within 10 s.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/netaddr.h"
#include "base/result.h"
#include "base/time.h"
#include "base/url.h"
#include "platform/outbound/outbound.h"

namespace quillmere::livetv::freebox {

// The name under which a Freebox answers on its own household network, and the id this
// server asks its token under (the same at authorization and at every session).
inline constexpr std::string_view kWellKnownHost = "mafreebox.freebox.fr";
inline constexpr std::string_view kAppID = "org.quillmere.server";
inline constexpr Duration kDefaultTimeout = seconds(10);

// Caps of what is read of an answer.
inline constexpr size_t kMaxJSON = 1u << 20;
inline constexpr size_t kMaxPlaylist = 4u << 20;
inline constexpr size_t kMaxPlaylistLine = 64u << 10;
inline constexpr size_t kMaxLogo = 256u << 10;

// What the box says of itself at /api_version (unknown keys ignored).
struct Info {
  std::string uid;
  std::string device_name;
  std::string api_version;
  std::string api_base_url;
  std::string device_type;
  std::string api_domain;
  bool https_available = false;
  int64_t https_port = 0;
  // "Freebox Server 7" for FreeboxServer7,1; else the device name; else "Freebox".
  std::string Model() const;
};

// What the box shows on its screen when asked to authorize the server.
struct AppInfo {
  std::string app_name;
  std::string app_version;
  std::string device_name;
};

using Permissions = std::map<std::string, bool>;

// An identifier the box sends as a JSON string or number, kept as text (the number as
// written).
std::string FlexID(const nlohmann::json& v);

// One finished recording of the box.
struct Recording {
  std::string id;
  std::string media;
  std::string path;  // in the box's own encoding, handed back to Download
  std::string filename;
  int64_t byte_size = 0;
  std::string state;
  std::string error;
  std::string channel_uuid;
  std::string channel_name;
  std::string channel_quality;
  std::string name;     // the title
  std::string subname;  // the episode or subtitle
  int64_t start = 0;    // Unix seconds
  int64_t end = 0;
  bool secure = false;
};

// One element of the box's bouquet.
struct BouquetStream {
  std::string rtsp;
  std::string quality;
};
struct BouquetEntry {
  int64_t number = 0;
  int64_t sub_number = 0;
  std::string uuid;
  bool pub_service = false;
  bool available = false;
  std::vector<BouquetStream> streams;
};

// One channel of the box's channel table; only the name is used.
struct TVChannel {
  std::string uuid;
  std::string name;
  std::string short_name;
  std::string logo_url;
  bool available = false;
};

// A stream of a channel at one quality.
struct Variant {
  std::string quality;  // lower case
  std::string url;
  friend bool operator==(const Variant&, const Variant&) = default;
};

// A channel the server can relay, from the bouquet or the playlist.
struct Channel {
  int64_t number = 0;
  std::string name;
  std::string service;  // the "service" value of its stream address
  std::vector<Variant> variants;
};

// ---- Errors ----

// The box answered success false: "freebox: <code>: <msg>".
class APIError final : public ErrorValue {
 public:
  APIError(std::string code, std::string msg) : code_(std::move(code)), msg_(std::move(msg)) {}
  std::string Message() const override { return "freebox: " + code_ + ": " + msg_; }
  std::string_view TypeName() const override { return "freebox.APIError"; }
  const std::string& Code() const { return code_; }
  const std::string& Msg() const { return msg_; }

 private:
  std::string code_, msg_;
};

// The request could not be carried out: "freebox: unreachable: <cause>"; the cause is its
// wrapped error.
class UnreachableError final : public ErrorValue {
 public:
  explicit UnreachableError(std::string cause) : cause_(std::move(cause)) {}
  std::string Message() const override { return "freebox: unreachable: " + cause_; }
  std::string_view TypeName() const override { return "freebox.UnreachableError"; }

 private:
  std::string cause_;
};

extern const Error kErrNotPaired;           // "freebox: not paired"
extern const Error kErrUnexpectedRedirect;  // "freebox: unexpected redirect"
extern const Error kErrNoLogo;              // "freebox: no logo"

Error NewAPIError(std::string code, std::string msg);
// Whether the chain holds an APIError whose code is one of codes.
bool IsAPIError(const Error& err, std::initializer_list<std::string_view> codes);

// ---- Pure helpers ----

// The well-known name (any case), or an IP literal (brackets trimmed) that is private,
// loopback or link-local.
bool AllowedHost(std::string_view host);
// HMAC-SHA1 of the challenge keyed by the app token, in lower-case hex.
std::string Password(std::string_view app_token, std::string_view challenge);
// The path prefix of versioned calls ("/api/v8/").
Result<std::string> APIPrefix(const Info& info);
// The stream address parsed when it is an rtsp address, without user information, of the
// well-known name or of host (compared without regard to case).
std::optional<Url> BoxStream(std::string_view address, std::string_view host);

// The multiposte title "3 - News (HD)": number, name and quality ("" when none).
struct Title {
  int64_t number = 0;
  std::string name;
  std::string quality;
};
Title ParseTitle(std::string_view title);

// The bouquet merged with the channel table: the channels by number, and the names of
// those the box lists but does not stream, by number, each once.
struct Lineup {
  std::vector<Channel> channels;
  std::vector<std::string> not_multiposte;
};
Lineup MakeLineup(const std::vector<BouquetEntry>& entries, const std::map<std::string, TVChannel>& table,
                  std::string_view host);
// The box's multiposte playlist read into channels by number; a line over 64 KiB fails.
Result<std::vector<Channel>> ParsePlaylist(std::string_view text, std::string_view host);

// The box's answers decoded; exposed for the fuzz target. DecodeEnvelope gives the result
// (null when absent) or the box's APIError.
Result<nlohmann::json> DecodeEnvelope(std::string_view body, int status);
Result<Info> DecodeInfo(std::string_view body);
Result<std::vector<BouquetEntry>> DecodeBouquet(const nlohmann::json& result);
Result<std::map<std::string, TVChannel>> DecodeChannels(const nlohmann::json& result);
Result<std::vector<Recording>> DecodeRecordings(const nlohmann::json& result);

namespace detail {
// At most max bytes of a body, which is closed: a read error is returned (with what came
// before it in *got when given).
Result<std::string> ReadBody(outbound::Body* body, size_t max, std::string* got = nullptr);
}  // namespace detail

// ---- The client ----

struct ClientOptions {
  std::string host;    // empty: the well-known name
  std::string scheme;  // empty: http
  std::string app_id;
  Duration timeout{0};  // zero or less: 10 s
  // Replaces the HTTP transport (tests); none: the platform's, with its TLS trust.
  std::shared_ptr<outbound::RoundTripper> transport;
};

class Client {
 public:
  // "freebox: scheme %q not supported", "freebox: host must be mafreebox.freebox.fr or a
  // private address", "freebox: app id required".
  static Result<std::shared_ptr<Client>> New(ClientOptions o);

  // The box host, port included.
  const std::string& Host() const { return host_; }
  // The host without port and brackets.
  std::string HostName() const;
  // A new token forgets the session; the same token changes nothing.
  void SetAppToken(std::string token);
  bool Paired() const;
  // The API prefix learnt by Discover; empty before.
  std::string Prefix() const;

  Result<Info> Discover(const Context& ctx);
  // The app token and the track id of the request the box now shows.
  Result<std::pair<std::string, int64_t>> RequestAuthorization(const Context& ctx, const AppInfo& app);
  // "pending", "granted", "denied", "timeout" or "unknown".
  Result<std::string> AuthorizationStatus(const Context& ctx, int64_t track_id);
  Result<Permissions> OpenSession(const Context& ctx);
  Status Logout(const Context& ctx);
  Result<std::vector<Recording>> FinishedRecordings(const Context& ctx);
  // The box's answer (200 or 206) with its body open; the caller reads and closes it.
  Result<outbound::StreamResponse> Download(const Context& ctx, std::string_view path, std::string_view range);

  Result<std::vector<BouquetEntry>> Bouquet(const Context& ctx);
  Result<std::map<std::string, TVChannel>> TVChannels(const Context& ctx);
  Result<std::vector<Channel>> Playlist(const Context& ctx);
  // The PNG logo of a channel uuid ("uuid-webtv-" and 1 to 8 digits); kErrNoLogo when the
  // box has none.
  Result<std::string> Logo(const Context& ctx, std::string_view uuid);

 private:
  Client(std::string scheme, std::string host, std::string app_id, outbound::Client http)
      : scheme_(std::move(scheme)), host_(std::move(host)), app_id_(std::move(app_id)), http_(std::move(http)) {}

  std::string APIPath(std::string_view path) const;
  // One request to the box: a transport failure is the caller's context error or an
  // UnreachableError; a 3xx kErrUnexpectedRedirect (body closed).
  Result<outbound::StreamResponse> Send(const Context& ctx, std::string method, const std::string& path,
                                        http::Header headers, std::optional<std::string> body) const;
  // A versioned call; its result (null when absent). With session, the session header, and
  // one new session after "auth_required" or "invalid_session".
  Result<nlohmann::json> Call(const Context& ctx, std::string method, std::string_view path,
                              const std::optional<nlohmann::json>& body, bool session);
  Result<std::string> AuthHeader(const Context& ctx);
  void DropSession();

  const std::string scheme_, host_, app_id_;
  const outbound::Client http_;
  mutable std::mutex mu_;
  std::string prefix_;
  std::string app_token_;
  std::string session_;
};

}  // namespace quillmere::livetv::freebox

namespace quillmere::livetv::freebox {

// ---- The box's own address on the household network ----

// Finds the box on the local network: its IPv4 address when one answers.
using BoxFinder = std::function<std::optional<net::Addr>(const Context& ctx)>;

// An rtsp input naming the box by its well-known name (any case, no port) with that name
// replaced by the address the finder gives; every other input unchanged.
std::string LocalBoxInput(const Context& ctx, std::string_view input, const BoxFinder& find);
// The default gateway of the kernel's routing table (/proc/net/route) when it is a private
// IPv4 address that answers as a box.
std::optional<net::Addr> FindLocalBox(const Context& ctx);
// The default route's gateway of routing-table text, the lowest metric first.
std::optional<net::Addr> GatewayIn(std::string_view table);
// Whether a box answers at the address: /api_version within 2 s, status 200, a JSON object
// whose "box_model" begins with "fbx". The transport may be replaced (tests).
bool AnswersAsBox(const Context& ctx, const net::Addr& addr,
                  std::shared_ptr<outbound::RoundTripper> transport = nullptr);

}  // namespace quillmere::livetv::freebox
