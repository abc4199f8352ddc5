// The box's requests: version discovery, authorization, sessions, recordings and their
// bytes. Answers are read within fixed caps and decoded from the box's envelope.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <charconv>

#include "base/format.h"
#include "base/netaddr.h"
#include "base/strings.h"
#include "livetv/freebox/freebox.h"

namespace quillmere::livetv::freebox {

const Error kErrNotPaired = Error::Fixed("freebox: not paired");
const Error kErrUnexpectedRedirect = Error::Fixed("freebox: unexpected redirect");
const Error kErrNoLogo = Error::Fixed("freebox: no logo");

namespace {

const Error kErrHostRefused =
    Error::Fixed("freebox: host must be " + std::string(kWellKnownHost) + " or a private address");

// The bytes of a body up to max, closing it; a read that fails ends what was read (an
// answer cut short then fails to decode).
std::string ReadUpTo(outbound::Body* body, size_t max) {
  std::string out;
  (void)detail::ReadBody(body, max, &out);
  return out;
}

// The words of a transport failure without the outbound client's "outbound: host: " and
// "METHOD "address": " in front.
std::string TransportCause(const Error& err, std::string_view method) {
  std::string_view text = err.Message();
  if (text.starts_with("outbound: ")) {
    // The search starts behind the first prefix, so the colon found is the one ending the host. A
    // port does not end it early, because its colon has no space after it.
    size_t colon = text.find(": ", std::string_view("outbound: ").size());
    if (colon != std::string_view::npos) text.remove_prefix(colon + 2);
  }
  // Asking for the caller's own method and an opening quote keeps a cause that merely contains a
  // quoted text from being cut.
  if (text.starts_with(std::string(method) + " \"")) {
    size_t end = text.find("\": ");
    if (end != std::string_view::npos) text.remove_prefix(end + 3);
  }
  return std::string(text);
}

// A missing key and a value of another kind both read as "", so callers that need the value test
// for empty.
std::string Text(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

// Only a JSON true counts: 1, "true" and a missing key all read as false.
bool Bool(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

// A whole number, also when the box sends it as text or with a fraction; 0 otherwise.
int64_t Int(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  }
  return 0;
}

// A value of the wrong kind where the caller expects a record.
Error Unexpected(std::string_view why) { return Errorf("freebox: unexpected result: %s", why); }

// Reads a JSON text; a discarded value when it is not exactly one value.
nlohmann::json Parse(std::string_view text) { return nlohmann::json::parse(text, nullptr, false); }

}  // namespace

namespace detail {

// Collects the body in pieces until it ends, fails or reaches max. Reaching max is no error, so a
// longer body is cut without notice; a caller that must tell the two apart has to ask for one byte
// more than it accepts. A null body gives an empty result and leaves *got untouched.
Result<std::string> ReadBody(outbound::Body* body, size_t max, std::string* got) {
  std::string out;
  if (!body) return out;
  char buf[32 * 1024];
  Error failed;
  while (out.size() < max) {
    // Each read asks for no more than the room left, so out never passes max. With 40000 bytes
    // allowed and full reads, the first asks for 32768 and the second for 7232.
    Result<size_t> n = body->Read(std::span<char>(buf, std::min(sizeof(buf), max - out.size())));
    if (!n) {
      failed = n.error();
      break;
    }
    if (*n == 0) break;
    out.append(buf, *n);
  }
  // The body is closed on every way out of the loop, also after a failed read, so callers must not
  // read on.
  body->Close();
  // Filled before the error is returned; ReadUpTo relies on this to keep the part that arrived.
  if (got) *got = out;
  if (failed) return Fail(failed);
  return out;
}

}  // namespace detail

Error NewAPIError(std::string code, std::string msg) { return Error::Make(APIError(std::move(code), std::move(msg))); }

// Any other kind of error gives false, so a transport failure never counts as a lost session in
// Call or Download. The codes DecodeEnvelope makes up, such as "http_404", can be matched too.
bool IsAPIError(const Error& err, std::initializer_list<std::string_view> codes) {
  const APIError* a = As<APIError>(err);
  if (!a) return false;
  for (std::string_view c : codes)
    if (a->Code() == c) return true;
  return false;
}

std::string Info::Model() const {
  if (device_type.starts_with("FreeboxServer")) {
    std::string_view rest = std::string_view(device_type).substr(std::string_view("FreeboxServer").size());
    // Keeps what stands before the comma: "7,1" becomes "7". Without a comma the whole rest stays,
    // and an empty rest falls through to the device name.
    rest = rest.substr(0, rest.find(','));
    if (!rest.empty()) return "Freebox Server " + std::string(rest);
  }
  if (!device_name.empty()) return device_name;
  return "Freebox";
}

// A string is trimmed and a number becomes its JSON text, so 12 and " 12 " both give "12". Other
// kinds give "", which the caller sees as no identifier.
std::string FlexID(const nlohmann::json& v) {
  if (v.is_string()) return std::string(strings::TrimSpace(v.get<std::string>()));
  if (v.is_number()) return v.dump();
  return "";
}

// Names are not looked up: apart from the well-known one, only a literal address can pass, so what
// a name resolves to plays no part here.
bool AllowedHost(std::string_view host) {
  if (strings::EqualFold(host, kWellKnownHost)) return true;
  std::string_view bare = strings::Trim(host, "[]");
  Result<net::Addr> a = net::Addr::Parse(bare);
  if (!a) return false;
  net::Addr ip = a->Unmap();
  return ip.IsPrivate() || ip.IsLoopback() || ip.IsLinkLocalUnicast();
}

std::string Password(std::string_view app_token, std::string_view challenge) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  static const unsigned char kEmpty = 0;
  // The data pointer of an empty view may be null, so an empty key or challenge is passed as a
  // real address with length zero.
  HMAC(EVP_sha1(), app_token.empty() ? static_cast<const void*>(&kEmpty) : app_token.data(),
       static_cast<int>(app_token.size()),
       challenge.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size(),
       mac.data(), &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; i++) {
    // High half first, always two digits a byte: 0x0a gives "0a". The 20 bytes of SHA-1 make 40
    // characters.
    out += kHex[mac[i] >> 4];
    out += kHex[mac[i] & 15];
  }
  return out;
}

// Joins the base path and the major version: "/api/" and "8.2" give "/api/v8/". An empty base
// counts as "/api/". The result ends in a slash because APIPath appends relative paths to it
// directly.
Result<std::string> APIPrefix(const Info& info) {
  std::string base = info.api_base_url.empty() ? "/api/" : info.api_base_url;
  // The base comes from the box's answer and is put into every later request, so it must be an
  // absolute path that cannot climb upwards or start a query or fragment.
  if (!base.starts_with("/") || base.find("..") != std::string::npos || base.find_first_of("?#") != std::string::npos)
    return Fail(Error::New("freebox: unexpected api_base_url"));
  if (!base.ends_with("/")) base += "/";
  std::string_view major = info.api_version;
  major = major.substr(0, major.find('.'));
  int v = 0;
  auto [end, ec] = std::from_chars(major.data(), major.data() + major.size(), v);
  // The digits must fill the whole part before the first dot: "8x.0" stops the parse early and is
  // refused, as are an empty version, 0 and 100.
  if (major.empty() || ec != std::errc() || end != major.data() + major.size() || v < 1 || v > 99)
    return Fail(Errorf("freebox: unexpected api_version %q", info.api_version));
  if (v <= 3) return Fail(Errorf("freebox: API v%d too old (v4 or later required)", v));
  return base + "v" + std::to_string(v) + "/";
}

// ---- Decoding ----

Result<nlohmann::json> DecodeEnvelope(std::string_view body, int status) {
  // The HTTP status does not decide success here; the envelope's "success" does. The status only
  // serves the error texts and the fallback code.
  nlohmann::json env = Parse(body);
  if (env.is_discarded() || !env.is_object())
    return Fail(Errorf("freebox: HTTP %d: undecodable response", status));
  // A "success" that is present but not a boolean makes the answer undecodable, while a missing
  // one is handled as a refusal below.
  auto success = env.find("success");
  if (success != env.end() && !success->is_boolean())
    return Fail(Errorf("freebox: HTTP %d: undecodable response", status));
  if (success != env.end() && success->get<bool>()) {
    auto r = env.find("result");
    if (r == env.end()) return nlohmann::json();
    return std::move(*r);
  }
  std::string code = Text(env, "error_code");
  // A refusal without a code still gets one to test for: {} with status 500 becomes the code
  // "http_500".
  if (code.empty()) code = "http_" + std::to_string(status);
  return Fail(NewAPIError(std::move(code), Text(env, "msg")));
}

Result<Info> DecodeInfo(std::string_view body) {
  nlohmann::json j = Parse(body);
  if (j.is_discarded()) return Fail(Error::New("not one JSON value"));
  if (!j.is_object()) return Fail(Error::New("not a JSON object"));
  Info info{.uid = Text(j, "uid"),
            .device_name = Text(j, "device_name"),
            .api_version = Text(j, "api_version"),
            .api_base_url = Text(j, "api_base_url"),
            .device_type = Text(j, "device_type"),
            .api_domain = Text(j, "api_domain"),
            .https_available = Bool(j, "https_available"),
            .https_port = Int(j, "https_port")};
  return info;
}

// A null result, which DecodeEnvelope also gives for an absent one, is an empty bouquet. One entry
// that is not an object fails the whole list, whereas a malformed stream inside an entry is only
// skipped.
Result<std::vector<BouquetEntry>> DecodeBouquet(const nlohmann::json& result) {
  std::vector<BouquetEntry> out;
  if (result.is_null()) return out;
  if (!result.is_array()) return Fail(Unexpected("the bouquet is not a list"));
  for (const nlohmann::json& e : result) {
    if (!e.is_object()) return Fail(Unexpected("a bouquet entry is not an object"));
    BouquetEntry b{.number = Int(e, "number"),
                   .sub_number = Int(e, "sub_number"),
                   .uuid = Text(e, "uuid"),
                   .pub_service = Bool(e, "pub_service"),
                   .available = Bool(e, "available")};
    // A "streams" that is missing or not a list leaves the entry in place with no streams.
    if (auto s = e.find("streams"); s != e.end() && s->is_array()) {
      for (const nlohmann::json& st : *s) {
        if (!st.is_object()) continue;
        b.streams.push_back(BouquetStream{.rtsp = Text(st, "rtsp"), .quality = Text(st, "quality")});
      }
    }
    out.push_back(std::move(b));
  }
  return out;
}

Result<std::map<std::string, TVChannel>> DecodeChannels(const nlohmann::json& result) {
  std::map<std::string, TVChannel> out;
  if (result.is_null()) return out;
  if (!result.is_object()) return Fail(Unexpected("the channel table is not an object"));
  for (const auto& [uuid, c] : result.items()) {
    // Unlike a bouquet entry, a malformed channel is left out and the rest of the table is kept.
    if (!c.is_object()) continue;
    // The map is keyed by the table's own key; the "uuid" field inside the record is stored but
    // not compared with it.
    out[uuid] = TVChannel{.uuid = Text(c, "uuid"),
                          .name = Text(c, "name"),
                          .short_name = Text(c, "short_name"),
                          .logo_url = Text(c, "logo_url"),
                          .available = Bool(c, "available")};
  }
  return out;
}

Result<std::vector<Recording>> DecodeRecordings(const nlohmann::json& result) {
  std::vector<Recording> out;
  if (result.is_null()) return out;
  if (!result.is_array()) return Fail(Unexpected("the recordings are not a list"));
  for (const nlohmann::json& r : result) {
    if (!r.is_object()) return Fail(Unexpected("a recording is not an object"));
    // Looked up by hand because the id may be a string or a number, and Text would turn a number
    // into "".
    auto id = r.find("id");
    out.push_back(Recording{.id = id != r.end() ? FlexID(*id) : "",
                            .media = Text(r, "media"),
                            .path = Text(r, "path"),
                            .filename = Text(r, "filename"),
                            .byte_size = Int(r, "byte_size"),
                            .state = Text(r, "state"),
                            .error = Text(r, "error"),
                            .channel_uuid = Text(r, "channel_uuid"),
                            .channel_name = Text(r, "channel_name"),
                            .channel_quality = Text(r, "channel_quality"),
                            .name = Text(r, "name"),
                            .subname = Text(r, "subname"),
                            .start = Int(r, "start"),
                            .end = Int(r, "end"),
                            .secure = Bool(r, "secure")});
  }
  return out;
}

// ---- The client ----

Result<std::shared_ptr<Client>> Client::New(ClientOptions o) {
  std::string host = o.host.empty() ? std::string(kWellKnownHost) : o.host;
  std::string scheme = o.scheme.empty() ? "http" : o.scheme;
  if (scheme != "http" && scheme != "https") return Fail(Errorf("freebox: scheme %q not supported", scheme));
  Result<Url> u = ParseURL(scheme + "://" + host + "/");
  const std::string name = u ? u->Hostname() : host;
  if (!u || u->has_user || !u->path.starts_with("/") || u->path != "/" || !AllowedHost(name))
    return Fail(kErrHostRefused);
  if (o.app_id.empty()) return Fail(Error::New("freebox: app id required"));
  outbound::Options opts;
  // Both spellings are listed, with and without the port, since requests carry host while the
  // address check was made on name.
  opts.hosts = {host, name};
  opts.allow_private = true;
  opts.allow_http = true;
  // A 3xx answer has to come back as it is, for Send to turn it into kErrUnexpectedRedirect.
  opts.no_redirects = true;
  opts.timeout = o.timeout > Duration::zero() ? o.timeout : kDefaultTimeout;
  opts.round_tripper = std::move(o.transport);
  // The constructor is private, so std::make_shared could not reach it.
  return std::shared_ptr<Client>(new Client(std::move(scheme), std::move(host), std::move(o.app_id),
                                            outbound::New(std::move(opts))));
}

std::string Client::HostName() const {
  Result<Url> u = ParseURL(scheme_ + "://" + host_ + "/");
  return u ? u->Hostname() : host_;
}

// A session belongs to the token that opened it, so both change under one lock. Setting the same
// token again keeps the session and saves a login.
void Client::SetAppToken(std::string token) {
  std::lock_guard lock(mu_);
  if (token == app_token_) return;
  app_token_ = std::move(token);
  session_.clear();
}

// Tells only that a token is set, not that the box still accepts it or that a session is open.
bool Client::Paired() const {
  std::lock_guard lock(mu_);
  return !app_token_.empty();
}

std::string Client::Prefix() const {
  std::lock_guard lock(mu_);
  return prefix_;
}

std::string Client::APIPath(std::string_view path) const {
  std::lock_guard lock(mu_);
  // Until Discover has succeeded, calls go to version 4, the lowest APIPrefix accepts. The path is
  // given without a leading slash: "login/" becomes "/api/v4/login/".
  return (prefix_.empty() ? std::string("/api/v4/") : prefix_) + std::string(path);
}

void Client::DropSession() {
  std::lock_guard lock(mu_);
  session_.clear();
}

// Success means only that an answer outside 300-399 came: a 404 or 500 is returned too, with its
// body open, and the caller must judge the status and close the body.
Result<outbound::StreamResponse> Client::Send(const Context& ctx, std::string method, const std::string& path,
                                              http::Header headers, std::optional<std::string> body) const {
  headers.Set("Accept", "application/json");
  outbound::Request req{.method = method, .url = scheme_ + "://" + host_ + path, .header = std::move(headers),
                        .body = std::move(body)};
  Result<outbound::StreamResponse> r = http_.Do(ctx, std::move(req));
  if (!r) {
    // Tested first so that a cancelled or expired context is reported as such and not as an
    // unreachable box.
    if (ctx.Done()) return Fail(ctx.Err());
    return Fail(Error::Make(UnreachableError(TransportCause(r.error(), method)), {r.error()}));
  }
  if (r->status >= 300 && r->status <= 399) {
    if (r->body) r->body->Close();
    return Fail(kErrUnexpectedRedirect);
  }
  return r;
}

Result<nlohmann::json> Client::Call(const Context& ctx, std::string method, std::string_view path,
                                    const std::optional<nlohmann::json>& body, bool session) {
  std::optional<std::string> encoded;
  if (body) encoded = body->dump();
  // At most two rounds. The second happens only for a session call whose first answer says the
  // session is gone; its outcome is returned whatever it is.
  for (int attempt = 0;; attempt++) {
    // Built anew in each round, because Send takes the headers over and the second round needs a
    // new session token.
    http::Header h;
    if (encoded) h.Set("Content-Type", "application/json");
    if (session) h.Set("X-Fbx-App-Auth", TRY(AuthHeader(ctx)));
    outbound::StreamResponse resp = TRY(Send(ctx, method, APIPath(path), std::move(h), encoded));
    const std::string text = ReadUpTo(resp.body.get(), kMaxJSON);
    Result<nlohmann::json> out = DecodeEnvelope(text, resp.status);
    if (session && attempt == 0 && !out && IsAPIError(out.error(), {"auth_required", "invalid_session"})) {
      // With the stored session cleared, AuthHeader logs in again in the next round instead of
      // handing back the refused token.
      DropSession();
      continue;
    }
    return out;
  }
}

// Gives the stored session token, logging in first when there is none. The lock is released before
// OpenSession, which takes the same mutex itself and waits on the network.
Result<std::string> Client::AuthHeader(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (!session_.empty()) return session_;
  }
  TRY(OpenSession(ctx));
  std::lock_guard lock(mu_);
  // OpenSession can succeed without storing a session when the token was replaced during the
  // login, so the field is checked again.
  if (session_.empty()) return Fail(kErrNotPaired);
  return session_;
}

Result<Info> Client::Discover(const Context& ctx) {
  // Asked at the root and not through APIPath, since the versioned prefix is what this answer
  // provides.
  outbound::StreamResponse resp = TRY(Send(ctx, "GET", "/api_version", {}, std::nullopt));
  if (resp.status != 200) {
    if (resp.body) resp.body->Close();
    return Fail(Errorf("freebox: api_version: HTTP %d", resp.status));
  }
  Info info = TRY_WRAP(DecodeInfo(ReadUpTo(resp.body.get(), kMaxJSON)), "freebox: api_version: %w");
  std::string prefix = TRY(APIPrefix(info));
  // The prefix is stored only after the whole answer has been checked, so a failed discovery
  // leaves the earlier one in use.
  std::lock_guard lock(mu_);
  prefix_ = std::move(prefix);
  return info;
}

// The token is returned but not kept: the client stays unpaired until the caller hands it to
// SetAppToken. The track id is what AuthorizationStatus asks with.
Result<std::pair<std::string, int64_t>> Client::RequestAuthorization(const Context& ctx, const AppInfo& app) {
  nlohmann::json body = {{"app_id", app_id_},
                         {"app_name", app.app_name},
                         {"app_version", app.app_version},
                         {"device_name", app.device_name}};
  nlohmann::json r = TRY(Call(ctx, "POST", "login/authorize/", body, false));
  if (!r.is_null() && !r.is_object()) return Fail(Unexpected("the authorization is not an object"));
  std::string token = r.is_object() ? Text(r, "app_token") : "";
  if (token.empty()) return Fail(Error::New("freebox: authorize: empty app token"));
  return std::pair<std::string, int64_t>{std::move(token), Int(r, "track_id")};
}

Result<std::string> Client::AuthorizationStatus(const Context& ctx, int64_t track_id) {
  nlohmann::json r = TRY(Call(ctx, "GET", "login/authorize/" + std::to_string(track_id), std::nullopt, false));
  const std::string status = r.is_object() ? Text(r, "status") : "";
  // Only these words reach the caller, who can compare against them alone; a missing status reads
  // as "" and fails.
  for (std::string_view known : {"pending", "granted", "denied", "timeout", "unknown"})
    if (status == known) return status;
  return Fail(Errorf("freebox: unexpected authorization status %q", status));
}

// Logs in by challenge and response: the box's challenge is keyed with the app token by Password,
// so the token itself is not sent. The lock is held only to copy the token and to store the
// session, never across a request.
Result<Permissions> Client::OpenSession(const Context& ctx) {
  std::string token;
  {
    std::lock_guard lock(mu_);
    token = app_token_;
  }
  if (token.empty()) return Fail(kErrNotPaired);
  // Both login calls pass false for session. With true, Call would ask AuthHeader, which would
  // come back here without end.
  nlohmann::json login = TRY(Call(ctx, "GET", "login/", std::nullopt, false));
  const std::string challenge = login.is_object() ? Text(login, "challenge") : "";
  nlohmann::json body = {{"app_id", app_id_}, {"password", Password(token, challenge)}};
  nlohmann::json r = TRY(Call(ctx, "POST", "login/session/", body, false));
  std::string session = r.is_object() ? Text(r, "session_token") : "";
  if (session.empty()) return Fail(Error::New("freebox: login: empty session token"));
  Permissions perms;
  if (auto p = r.find("permissions"); p != r.end() && p->is_object()) {
    // A permission whose value is not a boolean is kept under its name as not granted.
    for (const auto& [k, v] : p->items()) perms[k] = v.is_boolean() && v.get<bool>();
  }
  std::lock_guard lock(mu_);
  // A token replaced meanwhile leaves no session.
  if (app_token_ == token) session_ = std::move(session);
  return perms;
}

// Ends the session but keeps the app token, so the next session call logs in again.
Status Client::Logout(const Context& ctx) {
  std::string session;
  {
    std::lock_guard lock(mu_);
    session = session_;
  }
  if (session.empty()) return Ok();
  http::Header h;
  h.Set("X-Fbx-App-Auth", session);
  // Sent directly and not through Call, which would renew a lost session just to close it.
  Result<outbound::StreamResponse> resp = Send(ctx, "POST", APIPath("login/logout/"), std::move(h), std::nullopt);
  // Forgotten before the outcome is looked at, so the local session is gone even when the request
  // fails or the box refuses.
  DropSession();
  if (!resp) return Fail(resp.error());
  TRY(DecodeEnvelope(ReadUpTo(resp->body.get(), kMaxJSON), resp->status));
  return Ok();
}

Result<std::vector<Recording>> Client::FinishedRecordings(const Context& ctx) {
  nlohmann::json r = TRY(Call(ctx, "GET", "pvr/finished/", std::nullopt, true));
  return DecodeRecordings(r);
}

Result<outbound::StreamResponse> Client::Download(const Context& ctx, std::string_view path, std::string_view range) {
  auto base64ish = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=' || c == '-' || c == '_';
  };
  // A path with one of these characters must consist wholly of base64-like ones: "L2E/Yg=="
  // passes, "a?b" does not. A path with none of them, such as "my film.ts", is accepted as it is.
  const bool special = path.find_first_of("/?#\\") != std::string_view::npos;
  const bool plain = std::all_of(path.begin(), path.end(), base64ish);
  if (path.empty() || (special && !plain)) return Fail(Error::New("freebox: invalid file path"));
  // One escape, as one path segment: a "/" of the path reaches the box as %2F.
  const std::string escaped = PathEscape(path);
  // The same single renewal as in Call, written out here because a successful answer is a stream
  // to hand over and not an envelope to decode.
  for (int attempt = 0;; attempt++) {
    http::Header h;
    if (!range.empty()) h.Set("Range", range);
    h.Set("X-Fbx-App-Auth", TRY(AuthHeader(ctx)));
    outbound::StreamResponse resp = TRY(Send(ctx, "GET", APIPath("dl/" + escaped), std::move(h), std::nullopt));
    // Returned unread, so kMaxJSON bounds only the error answers below and not the recording. A
    // 200 to a range request means the whole file came, which the caller must check.
    if (resp.status == 200 || resp.status == 206) return resp;
    const int status = resp.status;
    Result<nlohmann::json> env = DecodeEnvelope(ReadUpTo(resp.body.get(), kMaxJSON), status);
    // An envelope that reports success under another status is still no file, so it becomes a
    // plain HTTP error.
    Error err = env ? Errorf("freebox: HTTP %d", status) : env.error();
    if (attempt == 0 && IsAPIError(err, {"auth_required", "invalid_session"})) {
      DropSession();
      continue;
    }
    return Fail(err);
  }
}

}  // namespace quillmere::livetv::freebox
