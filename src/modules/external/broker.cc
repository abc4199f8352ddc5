// The broker answers what a module program asks of the server over its channel: the
// greeting, log lines, guarded web requests and the sealing of its own secrets; any other
// method goes to a handler the server registered for the module. It is where the manifest's
// capabilities become limits.
#include "modules/external/broker.h"

#include <algorithm>
#include <array>

#include "base/http/http.h"
#include "base/strings.h"
#include "base/url.h"
#include "modules/external/module.h"
#include "platform/secretbox/secretbox.h"

namespace quillmere::modules::external {

namespace {

using namespace std::chrono_literals;
using protocol::Errorf;

constexpr int kLogsPerSecond = 20;
// Both log limits are applied in Log, and a line has to fit within each of them.
constexpr int64_t kLogBytesPerMinute = 65536;
constexpr int kFetchesAtOnce = 4;
constexpr size_t kMaxRequestBody = 1048576;
constexpr size_t kMaxRequestHeaders = 65536;
constexpr size_t kMaxAnswerBody = 8388608;
constexpr Duration kFetchTime = 30s;
// 64 bytes above kMaxSecret (4096 + 64 = 4160), as sealed data is longer than the secret inside
// it. If sealing came to add more than that, the longest secrets could be sealed but not opened
// again.
constexpr size_t kMaxSealed = 4160;
constexpr size_t kMaxSecret = 4096;

// Compared exactly, so "get" in small letters is refused.
constexpr std::array<std::string_view, 6> kMethods = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE"};
// Names must be listed in canonical form, "Te" and not "TE", because RefusedHeader compares them
// letter for letter.
constexpr std::array<std::string_view, 19> kRefusedHeaders = {
    "Host", "Connection", "Content-Length", "Transfer-Encoding", "Upgrade", "Te", "Trailer",
    "Proxy-Authorization", "Proxy-Connection", "Forwarded", "X-Forwarded-For", "X-Forwarded-Host",
    "X-Forwarded-Proto", "X-Forwarded-Port", "X-Real-Ip", "X-Client-Ip", "True-Client-Ip", "Cf-Connecting-Ip",
    "X-Original-Forwarded-For"};

bool RefusedHeader(std::string_view canonical) {
  return canonical.starts_with("Proxy-") ||
         std::find(kRefusedHeaders.begin(), kRefusedHeaders.end(), canonical) != kRefusedHeaders.end();
}

// A fetched answer whose body may travel beside its JSON.
class FetchAnswer final : public protocol::Attached {
 public:
  explicit FetchAnswer(protocol::FetchResponse r) : r_(std::move(r)) {}
  std::pair<nlohmann::json, protocol::Bytes> Detach() const override {
    // Works on a copy because the answer is const and shared: Whole can still give the body
    // afterwards.
    protocol::FetchResponse head = r_;
    head.body.clear();
    return {head.ToJSON(), r_.body};
  }
  nlohmann::json Whole() const override { return r_.ToJSON(); }

 private:
  protocol::FetchResponse r_;
};

}  // namespace

Result<protocol::Reply> Broker::Handle(const Context& ctx, std::string_view method, const nlohmann::json& params) {
  // Comes before the greeting check, since Hello is what sets greeted_.
  if (method == "module.hello") return Hello(params);
  {
    // The block releases mu_ before the dispatch, because Log and Fetch lock it themselves.
    std::lock_guard lock(mu_);
    if (!greeted_) return Fail(Errorf(std::string(protocol::kNotReady), "say hello first"));
  }
  if (method == "log.write") return Log(params);
  if (method == "net.fetch") return Fetch(ctx, params);
  if (method == "secret.seal" || method == "secret.open") return Secret(method == "secret.seal", params);
  // Looked up after the built-in names, so a registered handler cannot take the place of one of
  // them.
  if (protocol::Handler h = m_.HandlerOf(method)) return h(ctx, method, params);
  return Fail(Errorf(std::string(protocol::kUnknown), "no method %s", protocol::Text(method)));
}

Result<protocol::Reply> Broker::Hello(const nlohmann::json& params) {
  Result<protocol::Hello> h = protocol::Hello::FromJSON(params);
  if (!h) return Fail(Errorf(std::string(protocol::kBadRequest), "hello"));
  const Definition& d = m_.definition();
  if (h->protocol != protocol::kVersion) {
    m_.Refuse("ce module parle une autre version du protocole");
    return Fail(Errorf(std::string(protocol::kIncompatible), "this server speaks protocol %d", protocol::kVersion));
  }
  if (d.IsDescribed()) {
    // An engine must name itself but may leave the module empty, since it learns the module from
    // the answer; a module it does name has to be the right one.
    if (h->engine != d.engine->id || (!h->module.empty() && h->module != d.id)) {
      m_.Refuse("ce programme ne se présente pas comme le moteur attendu");
      return Fail(Errorf(std::string(protocol::kBadRequest), "this is engine %s", d.engine->id));
    }
  } else if (h->module != d.id || !h->engine.empty()) {
    // A module with its own program is held to the reverse: it names itself exactly and gives no
    // engine.
    m_.Refuse("ce programme ne se présente pas comme le module attendu");
    return Fail(Errorf(std::string(protocol::kBadRequest), "this is module %s", d.id));
  }
  bool before = false;
  {
    // Reached only when all checks above have passed, so a refused hello leaves the other methods
    // closed. The old value is kept to recognize a repeated hello.
    std::lock_guard lock(mu_);
    before = greeted_;
    greeted_ = true;
  }
  // Called at each accepted hello that asks for binary, while on_hello_ runs at the first one
  // only. Both run with mu_ released.
  if (h->binary && binary_) binary_();
  if (!before && on_hello_) on_hello_();
  protocol::Welcome w;
  w.protocol = protocol::kVersion;
  if (!d.capabilities.network_hosts.empty()) w.capabilities.push_back("network.hosts");
  if (d.capabilities.network_raw) w.capabilities.push_back("network.raw");
  if (d.capabilities.network_configured) w.capabilities.push_back("network.configured");
  w.binary = true;
  if (d.IsDescribed()) {
    // The engine learns which graph to run only from here.
    protocol::Described desc;
    desc.module = d.id;
    desc.version = d.version;
    desc.graph = nlohmann::json::parse(d.graph, nullptr, /*allow_exceptions=*/false);
    // With exceptions off, a graph that does not parse gives a discarded value, which is no valid
    // JSON to send; null takes its place.
    if (desc.graph.is_discarded()) desc.graph = nullptr;
    // The engine is told the type of each setting here, not its value.
    for (const SettingDef& s : d.settings) desc.settings[s.key] = s.type;
    for (const SurfaceDef& s : d.surfaces) desc.surfaces[s.name] = s.placement;
    w.described = std::move(desc);
  }
  return protocol::Reply(w.ToJSON());
}

Result<protocol::Reply> Broker::Log(const nlohmann::json& params) {
  Result<protocol::LogEntry> e = protocol::LogEntry::FromJSON(params);
  if (!e) return Fail(Errorf(std::string(protocol::kBadRequest), "log entry"));
  std::string text = protocol::Text(e->message);
  bool write = false;
  {
    std::lock_guard lock(mu_);
    auto now = std::chrono::steady_clock::now();
    // A fixed window, not a sliding one: of 25 short lines within one second the first 20 are
    // written and 5 dropped, and the first line a second or more after the start opens a new
    // window.
    if (!log_started_ || now - log_at_ >= 1s) {
      log_at_ = now;
      logs_ = 0;
    }
    if (!log_started_ || now - byte_at_ >= 60s) {
      byte_at_ = now;
      bytes_ = 0;
    }
    // Set after both tests, since each of them uses it to start its window at the first line.
    log_started_ = true;
    logs_++;
    // Dropped lines count too. A single line of 70000 bytes exceeds 65536, is dropped and keeps
    // the log shut until its minute is over.
    bytes_ += static_cast<int64_t>(text.size());
    write = logs_ <= kLogsPerSecond && bytes_ <= kLogBytesPerMinute;
  }
  if (write) {
    const logging::Logger& log = m_.log();
    std::string msg = "module: " + text;
    if (e->level == "debug") {
      log.Debug(msg);
    } else if (e->level == "warn") {
      log.Warn(msg);
    } else if (e->level == "error") {
      log.Error(msg);
    } else {
      // Takes "info" and any level that is not named above.
      log.Info(msg);
    }
  }
  // A dropped line gets the same empty answer, so the module does not learn of the limit.
  return protocol::Reply(nlohmann::json::object());
}

Result<protocol::Reply> Broker::Fetch(const Context& ctx, const nlohmann::json& params) {
  // This first test only asks whether the module may use the network at all; the host is judged
  // further down, once the URL is parsed.
  const Capabilities& c = m_.definition().capabilities;
  // A module that declared only public addresses may fetch them too: the capability would
  // otherwise mean nothing.
  if (c.network_hosts.empty() && !c.network_configured && !c.network_public && !m_.HasFetchClient())
    return Fail(Errorf("forbidden", "this module has not declared any host"));
  {
    std::lock_guard lock(mu_);
    // A fifth call at the same time is turned away at once instead of waiting for a slot.
    if (fetches_ >= kFetchesAtOnce)
      return Fail(Errorf(std::string(protocol::kBusy), "%d calls to the network at once at most", kFetchesAtOnce));
    fetches_++;
  }
  // Returns the slot on every way out below. It must stand after the increment, or a call refused
  // as busy would give back a slot it never took.
  struct GiveBack {
    Broker* b;
    ~GiveBack() {
      std::lock_guard lock(b->mu_);
      b->fetches_--;
    }
  } give_back{this};

  Result<protocol::FetchRequest> req = protocol::FetchRequest::FromJSON(params);
  if (!req) return Fail(Errorf(std::string(protocol::kBadRequest), "fetch request"));
  if (std::find(kMethods.begin(), kMethods.end(), req->method) == kMethods.end())
    return Fail(Errorf(std::string(protocol::kBadRequest), "method refused"));
  if (req->body.size() > kMaxRequestBody)
    return Fail(Errorf(std::string(protocol::kTooLarge), "request body over %d bytes", kMaxRequestBody));
  auto [fctx, cancel] = WithTimeout(ctx, kFetchTime);
  Result<Url> url = ParseURL(req->url);
  if (!url || !url->has_authority || url->Hostname().empty())
    return Fail(Errorf(std::string(protocol::kBadRequest), "bad url"));
  auto [client, port_rule] = m_.FetchClient(*url);
  if (!client) return Fail(Errorf("host_refused", "host refused"));
  // Under the port rule a URL may leave the port out or name 443; 8443 is refused.
  if (port_rule && !url->Port().empty() && url->Port() != "443") return Fail(Errorf("host_refused", "port refused"));
  outbound::Request out;
  out.method = req->method;
  out.url = req->url;
  if (!req->body.empty()) out.body = std::string(req->body.begin(), req->body.end());
  size_t sum = 0;
  for (const auto& [name, values] : req->headers) {
    // Made canonical before the check, so that "x-real-ip" is caught as "X-Real-Ip".
    std::string canonical = http::CanonicalKey(name);
    if (RefusedHeader(canonical))
      return Fail(Errorf(std::string(protocol::kBadRequest), "header %s refused", protocol::Text(canonical)));
    for (const std::string& v : values) {
      out.header.Add(canonical, v);
      // The name counts once for each value: "Accept" with two values of 10 bytes adds 2 * (6 +
      // 10) = 32.
      sum += name.size() + v.size();
    }
  }
  if (sum > kMaxRequestHeaders) return Fail(Errorf(std::string(protocol::kTooLarge), "headers too large"));
  Result<outbound::StreamResponse> resp = client->Do(fctx, std::move(out));
  if (!resp) {
    // A refusal by the client looks the same to the module as a host without a client; other
    // failures are all reported as unreachable.
    if (Is(resp.error(), outbound::kErrHostNotAllowed) || Is(resp.error(), outbound::kErrPrivateAddress))
      return Fail(Errorf("host_refused", "host refused"));
    return Fail(Errorf(std::string(protocol::kUnavailable), "the host could not be reached"));
  }
  // Closes the body on each return below. Being declared after resp it is destroyed first, while
  // the pointer still holds.
  struct CloseBody {
    outbound::Body* b;
    ~CloseBody() {
      if (b) b->Close();
    }
  } close_body{resp->body.get()};
  protocol::FetchResponse answer;
  answer.status = resp->status;
  for (const auto& [k, v] : resp->header.Entries()) answer.headers[k].push_back(v);
  if (resp->body) {
    char buf[65536];
    // Reads up to one byte past the limit to tell a full answer from one that is too long. At
    // 8388608 bytes room is 1: if the read gives 0 the answer is accepted, if it gives 1 the size
    // is 8388609 and the answer is refused.
    while (answer.body.size() <= kMaxAnswerBody) {
      size_t room = std::min(sizeof buf, kMaxAnswerBody + 1 - answer.body.size());
      Result<size_t> n = resp->body->Read(std::span<char>(buf, room));
      if (!n) return Fail(Errorf(std::string(protocol::kUnavailable), "the response could not be read"));
      if (*n == 0) break;
      answer.body.insert(answer.body.end(), buf, buf + *n);
    }
    if (answer.body.size() > kMaxAnswerBody)
      return Fail(Errorf(std::string(protocol::kTooLarge), "response over %d bytes", kMaxAnswerBody));
  }
  // Handed over as an object and not as JSON, so that the body can be sent apart from it through
  // Detach.
  return protocol::Reply(std::make_shared<const FetchAnswer>(std::move(answer)));
}

Result<protocol::Reply> Broker::Secret(bool seal, const nlohmann::json& params) {
  Result<protocol::Sealed> s = protocol::Sealed::FromJSON(params);
  // The wider limit covers both directions; sealing has a tighter one below. 4120 bytes may thus
  // be opened but not sealed.
  if (!s || s->data.empty() || s->data.size() > kMaxSealed)
    return Fail(Errorf(std::string(protocol::kBadRequest), "a secret of 1 to %d bytes", kMaxSecret));
  const std::shared_ptr<const secretbox::Box>& box = m_.sealer();
  if (!box) return Fail(Errorf(std::string(protocol::kUnavailable), "this server keeps no secret for modules"));
  // Bound to the sealed data as associated data, so what one module sealed does not open under
  // another module's ID. Changing this text would make secrets sealed earlier unreadable.
  std::string ad = "modules/kept_secret/" + m_.definition().id;
  protocol::Sealed out;
  if (seal) {
    if (s->data.size() > kMaxSecret)
      return Fail(Errorf(std::string(protocol::kBadRequest), "a secret of %d bytes at most", kMaxSecret));
    Result<secretbox::Bytes> sealed = box->Seal(s->data, secretbox::AsBytes(ad));
    if (!sealed) return Fail(Errorf(std::string(protocol::kBadRequest), "this secret cannot be opened"));
    out.data = std::move(*sealed);
  } else {
    Result<secretbox::Bytes> plain = box->Open(s->data, secretbox::AsBytes(ad));
    if (!plain) return Fail(Errorf(std::string(protocol::kBadRequest), "this secret cannot be opened"));
    out.data = std::move(*plain);
  }
  return protocol::Reply(out.ToJSON());
}

}  // namespace quillmere::modules::external
