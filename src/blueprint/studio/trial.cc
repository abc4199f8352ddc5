/*
 * Runs one event of an unsaved or saved module once and reports what happened. Trial parses the
 * manifest and graph, checks them, chooses the event, then runs an engine whose outside calls go
 * through a TrialHost. The engine reports each step to a trace callback, while the host collects
 * log and request lines; all three end up in the one JSON result. Bad input fails the call, but a
 * coded check error or a failed run is part of a successful result, so that the caller can show
 * it. Locks guard the collected lines.
 */
#include "blueprint/studio/trial.h"

#include <chrono>
#include <mutex>
#include <sstream>

#include "base/files.h"
#include "base/format.h"
#include "base/http/http.h"
#include "base/strings.h"
#include "base/url.h"
#include "blueprint/check.h"
#include "blueprint/graph.h"
#include "blueprint/roles.h"
#include "blueprint/studio/studio.h"
#include "modules/external/external.h"
#include "modules/protocol/protocol.h"
#include "platform/outbound/outbound.h"
#include "surfaces/validate.h"

namespace quillmere::blueprint::studio {
namespace {

constexpr size_t kMaxSteps = 2000;
constexpr size_t kMaxLogs = 200;
// 8 MiB, given to the client as its own limit and checked again in Send while the body is read.
constexpr int64_t kMaxBody = 8388608;
constexpr std::string_view kUserAgent = "Quillmere-studio";
constexpr std::string_view kSubject = "studio-trial-person";

Error Invalid(std::string msg) { return NewCodedError("studio.Error", "blueprint_invalid", 422, std::move(msg)); }

// scheme://host:port of an http(s) address (IPv6 hosts in brackets); empty otherwise.
std::string AddressKey(const Url& u) {
  if (u.scheme != "http" && u.scheme != "https") return "";
  std::string port = u.Port();
  if (port.empty()) port = u.scheme == "http" ? "80" : "443";
  std::string host = strings::ToLower(u.Hostname());
  if (host.empty()) return "";
  // A colon in a bare host name means IPv6; without brackets it would run together with the port.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return u.scheme + "://" + host + ":" + port;
}

outbound::Options ClientOptions(std::vector<std::string> hosts) {
  // Shared by both kinds of client. Streaming lets Send read the body piece by piece and stop at
  // the limit; Send widens these options only for addresses found in the settings.
  outbound::Options o;
  o.hosts = std::move(hosts);
  o.stream = true;
  o.timeout = std::chrono::seconds(30);
  o.max_body = kMaxBody;
  o.user_agent = std::string(kUserAgent);
  return o;
}

// The trial's host: requests under the trial's network rules, log and request lines kept.
class TrialHost final : public engine::Host, public engine::Sealer {
 public:
  TrialHost(std::shared_ptr<engine::LocalSealer> sealer, const Analysis& a, nlohmann::json settings,
            const ClientMaker& declared_client)
      : sealer_(std::move(sealer)), configured_(a.configured_setting), settings_(std::move(settings)) {
    // Without declared hosts declared_ stays empty, and Send then refuses whatever the configured
    // setting does not allow.
    if (!a.hosts.empty()) {
      declared_ = declared_client ? declared_client(ClientOptions(a.hosts)) : outbound::New(ClientOptions(a.hosts));
    }
  }

  Result<std::string> Open(const Context& ctx, std::string_view sealed) override { return sealer_->Open(ctx, sealed); }
  Result<std::string> Seal(const Context& ctx, std::string_view plain) override { return sealer_->Seal(ctx, plain); }

  void Log(std::string_view level, std::string_view message) override {
    std::lock_guard lock(mu_);
    // Lines after the first 200 are dropped, and nothing in the result marks it.
    if (logs_.size() < kMaxLogs) logs_.push_back({{"level", level}, {"message", protocol::Text(message)}});
  }

  Result<engine::Response> Fetch(const Context& ctx, const std::string& method, const std::string& address,
                                 const engine::Headers& headers, std::string_view body) override {
    Result<Url> u = ParseURL(address);
    // An address that cannot be parsed returns here and leaves no request line, as there is no
    // host or path to show.
    if (!u) return Fail(Error::New("bad address"));
    Result<engine::Response> got = Send(ctx, *u, method, address, headers, body);
    // Refused and failed requests get a line too, with the error in place of the status. Headers
    // and bodies are not kept in it.
    nlohmann::ordered_json line{{"method", method}, {"host", u->host}, {"path", u->DecodedPath()}};
    if (got) {
      line["status"] = got->status;
    } else {
      line["error"] = got.error().Message();
    }
    // The lock is taken only after the request has finished, so a slow one does not hold up other
    // lines; the lines therefore stand in order of completion.
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(line));
    return got;
  }

  nlohmann::ordered_json Logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }
  nlohmann::ordered_json Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  Result<engine::Response> Send(const Context& ctx, const Url& u, const std::string& method, const std::string& address,
                                const engine::Headers& headers, std::string_view body) {
    const std::string key = AddressKey(u);
    std::optional<outbound::Client> client;
    // First way out: an address the administrator entered in the setting that the graph names for
    // this. It is tried before the declared hosts.
    if (!configured_.empty() && !key.empty()) {
      auto it = settings_.find(configured_);
      std::string text = it != settings_.end() && it->is_string() ? it->get<std::string>() : "";
      std::vector<std::string> hosts;
      bool match = false;
      // The setting may hold several addresses separated by white space. Words that are not http
      // or https addresses are skipped.
      for (std::string_view w : strings::Fields(text)) {
        Result<Url> c = ParseURL(w);
        if (!c) continue;
        std::string k = AddressKey(*c);
        if (k.empty()) continue;
        hosts.push_back(strings::ToLower(c->host));
        match = match || k == key;
      }
      if (match) {
        outbound::Options o = ClientOptions(std::move(hosts));
        // Only an entered address gets plain http and the local network. Redirects are off, so the
        // address that was matched is the one that answers.
        o.allow_http = true;
        o.local_network = true;
        o.no_redirects = true;
        client = outbound::New(std::move(o));
      }
    }
    if (!client) {
      if (!declared_) return Fail(Error::New("host_refused"));
      // Second way out: the declared hosts, reached on port 443 or with no port written. Which
      // hosts are allowed is left to the client made in the constructor.
      if (!u.Port().empty() && u.Port() != "443") return Fail(Error::New("host_refused"));
      client = *declared_;
    }
    outbound::Request req;
    req.method = method;
    req.url = address;
    if (!body.empty()) req.body = std::string(body);
    for (const auto& [name, values] : headers) {
      // The canonical spelling makes the test below independent of case, so "content-length" is
      // caught as "Content-Length". These headers concern the connection or the framing of the
      // message; one of them refuses the whole request.
      const std::string canonical = http::CanonicalKey(name);
      static constexpr std::string_view kRefused[] = {"Host", "Connection", "Content-Length", "Transfer-Encoding",
                                                      "Upgrade", "Te", "Trailer"};
      if (std::ranges::find(kRefused, canonical) != std::end(kRefused) || canonical.starts_with("Proxy-"))
        return Fail(Error::New("bad_request"));
      for (const std::string& v : values) {
        // A line break inside a value would end the header and start another one.
        if (v.find_first_of("\r\n") != std::string::npos) return Fail(Error::New("bad_request"));
        req.header.Add(canonical, v);
      }
    }
    Result<outbound::StreamResponse> resp = client->Do(ctx, std::move(req));
    if (!resp) {
      // The graph sees a short fixed set of words: a host or private address that the client turns
      // down reads the same as a refusal made here, and other failures become "unavailable".
      if (Is(resp.error(), outbound::kErrHostNotAllowed) || Is(resp.error(), outbound::kErrPrivateAddress))
        return Fail(Error::New("host_refused"));
      return Fail(Error::New("unavailable"));
    }
    engine::Response out;
    out.status = resp->status;
    // A header that comes several times keeps its values, in order, in one list.
    for (const auto& [k, v] : resp->header.Entries()) out.headers[k].push_back(v);
    char buf[65536];
    bool failed = false;
    while (resp->body) {
      Result<size_t> n = resp->body->Read(std::span<char>(buf, sizeof buf));
      if (!n) {
        failed = true;
        break;
      }
      if (*n == 0) break;
      out.body.append(buf, *n);
      // A body of exactly 8388608 bytes passes; one byte more fails the fetch, and the part
      // already read is not returned.
      if (static_cast<int64_t>(out.body.size()) > kMaxBody) {
        failed = true;
        break;
      }
    }
    // Reached on success and on failure alike, so the stream is closed before either return.
    if (resp->body) resp->body->Close();
    if (failed) return Fail(Error::New("too_large"));
    return out;
  }

  std::shared_ptr<engine::LocalSealer> sealer_;
  std::string configured_;
  nlohmann::json settings_;
  std::optional<outbound::Client> declared_;
  // Guards logs_ and requests_ only. The other fields are set in the constructor and not changed
  // afterwards.
  std::mutex mu_;
  nlohmann::ordered_json logs_ = nlohmann::ordered_json::array();
  nlohmann::ordered_json requests_ = nlohmann::ordered_json::array();
};

// A role event's parameters from the texts given for its outputs.
nlohmann::json RoleInputs(const Program& prog, std::string_view card, const std::map<std::string, std::string>& inputs) {
  nlohmann::json out = nlohmann::json::object();
  // The pins come from the first event card of this kind; with none in the graph the parameters
  // are an empty object. Each pin gets a value, even when no text was given for it.
  std::vector<const CNode*> events = prog.Events(card);
  if (events.empty()) return out;
  for (const Pin& pin : events.front()->outs) {
    auto it = inputs.find(pin.name);
    const std::string text = it != inputs.end() ? it->second : "";
    const std::string trimmed(strings::TrimSpace(text));
    if (pin.type == kNumber) {
      double d = 0;
      char* end = nullptr;
      d = std::strtod(trimmed.c_str(), &end);
      // The whole trimmed text must be a finite number: " 12 " gives 12, while "12a", "1e999" and
      // an empty text give 0.
      out[pin.name] = (end != trimmed.c_str() && *end == '\0' && std::isfinite(d)) ? d : 0.0;
    } else if (pin.type == kBool) {
      std::string w = strings::ToLower(trimmed);
      // Case is ignored, so "Oui" is true; words outside this list, and an empty text, are false.
      out[pin.name] = w == "true" || w == "1" || w == "oui" || w == "yes";
    } else if (pin.type.IsList()) {
      nlohmann::json list = nlohmann::json::array();
      // Empty pieces are dropped: "a, ,b" gives two entries, "a" and "b".
      for (std::string_view piece : strings::Split(text, ",")) {
        std::string_view p = strings::TrimSpace(piece);
        if (!p.empty()) list.push_back(std::string(p));
      }
      out[pin.name] = std::move(list);
    } else {
      // Other types get the text as typed, with its outer spaces.
      out[pin.name] = text;
    }
  }
  return out;
}

}  // namespace

nlohmann::ordered_json PreviewValue(const Value& v, int level) {
  // Levels up to 4 are shown and anything nested deeper becomes one mark, which bounds the
  // recursion.
  if (level > 4) return "…";
  return std::visit(
      [&](const auto& x) -> nlohmann::ordered_json {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<X, JSONValue>) {
          // Unwrapping is not nesting, so the level stays the same.
          return PreviewValue(FromJSON(x.v), level);
        } else if constexpr (std::is_same_v<X, ItemID>) {
          return x.id;
        } else if constexpr (std::is_same_v<X, List>) {
          nlohmann::ordered_json out = nlohmann::ordered_json::array();
          for (size_t i = 0; i < x.size() && i < 50; i++) out.push_back(PreviewValue(x[i], level + 1));
          // A list of 51 or more shows 50 entries and this mark, 51 in all; a list of exactly 50
          // has no mark.
          if (x.size() > 50) out.push_back("…");
          return out;
        } else if constexpr (std::is_same_v<X, Rec>) {
          nlohmann::ordered_json out = nlohmann::ordered_json::object();
          for (const auto& [k, e] : x) out[k] = PreviewValue(e, level + 1);
          return out;
        } else if constexpr (std::is_same_v<X, BlockList>) {
          nlohmann::ordered_json out = nlohmann::ordered_json::array();
          for (size_t i = 0; i < x.size() && i < 50; i++) out.push_back(nlohmann::ordered_json(x[i]));
          if (x.size() > 50) out.push_back("…");
          return out;
        } else if constexpr (std::is_same_v<X, SecretValue>) {
          // A secret is replaced by a fixed text, so not even its length shows.
          return "••••";
        } else if constexpr (std::is_same_v<X, std::string>) {
          if (x.size() <= 500) return x;
          // The limit is in bytes and may fall inside a character, so the cut moves back until the
          // kept part is valid UTF-8. A two-byte letter filling the 500th and 501st bytes gives a
          // cut at 499.
          size_t cut = 500;
          while (cut > 0 && !strings::ValidUTF8(std::string_view(x).substr(0, cut))) cut--;
          return x.substr(0, cut) + "…";
        } else if constexpr (std::is_same_v<X, Date>) {
          return Date{x.seconds, 0}.String();
        } else if constexpr (std::is_same_v<X, I18n>) {
          return I18nJSON(x);
        } else {
          return x;
        }
      },
      static_cast<const Value::variant&>(v));
}

Result<TrialResult> Trial(const Context& ctx, const std::shared_ptr<engine::LocalSealer>& sealer,
                          const std::string& trial_dir, const std::string& files_dir, const AssetPathFunc& asset_path,
                          const TrialRequest& req, const ClientMaker& declared_client) {
  TrialResult out = TrialResult::object();
  auto finish = [&](nlohmann::ordered_json steps, nlohmann::ordered_json logs, nlohmann::ordered_json requests) {
    out["steps"] = std::move(steps);
    out["logs"] = std::move(logs);
    out["requests"] = std::move(requests);
  };
  Result<modules::external::Definition> def = modules::external::ParseDefinitionBytes(req.manifest);
  if (!def) {
    const std::string why = def.error().Message();
    // The prefix is added only when the message lacks it, to avoid "manifest: manifest".
    return Fail(Invalid(why.starts_with("manifest") ? why : "manifest: " + why));
  }
  Result<Graph> g = ParseBytes(req.graph);
  if (!g) return Fail(Invalid(g.error().Message()));
  const Env env = modules::external::BlueprintEnv(*def, files_dir);
  Result<Program> checked = Check(*g, env);
  if (!checked) {
    // A coded check error is about the graph being tried, so it is returned as a result with empty
    // steps, logs and requests. Other errors fail the call.
    const auto* ce = As<blueprint::Error>(checked.error());
    if (ce == nullptr) return Fail(checked.error());
    finish(nlohmann::ordered_json::array(), nlohmann::ordered_json::array(), nlohmann::ordered_json::array());
    out["duration_ms"] = 0;
    out["check_error"] = ce->ToJSON();
    return out;
  }
  // The timer and role lookups below work on this program, and timer points into it, so it has to
  // live until the run is over.
  auto prog = std::make_shared<const Program>(std::move(*checked));

  // What runs, decided before anything runs.
  const CNode* timer = nullptr;
  const RoleMethod* role = nullptr;
  static constexpr std::string_view kBuiltIn[] = {"check", "timer", "search", "surface_render", "surface_action",
                                                  "settings_changed"};
  if (req.event == "timer") {
    // A graph may hold several timers; the requested node id selects one.
    for (const CNode* n : prog->Events("event.timer"))
      if (n->id == req.node) timer = n;
    if (timer == nullptr) return Fail(Invalid(Sprintf("no timer %q", req.node)));
  } else if (std::ranges::find(kBuiltIn, req.event) == std::end(kBuiltIn)) {
    // Names that are not built in must belong to a role. For built-in events role stays null, and
    // the branches below do not use it.
    role = RoleByEvent("event." + req.event);
    if (role == nullptr) return Fail(Invalid(Sprintf("unknown event %q", req.event)));
  }

  // Settings that are not an object count as none. The engine gets this copy, and the host gets
  // its own to look up the configured address.
  auto settings = std::make_shared<engine::Settings>();
  if (req.settings.is_object())
    for (const auto& [k, v] : req.settings.items()) (*settings)[k] = v;
  auto host = std::make_shared<TrialHost>(sealer, prog->analysis,
                                          req.settings.is_object() ? req.settings : nlohmann::json::object(),
                                          declared_client);
  // Made only after the request has been accepted, so a bad graph or an unknown event leaves no
  // folder behind.
  TRY(MkdirAll(trial_dir, 0700));

  // The trace callback holds references to these locals. The engine is declared after them and so
  // is destroyed first.
  std::mutex steps_mu;
  nlohmann::ordered_json steps = nlohmann::ordered_json::array();
  bool truncated = false;
  std::string answered_by;  // the answer card that ran, traced when it failed or ended the run
  engine::Options o;
  o.host = host;
  o.dir = trial_dir;
  o.trace = [&](const engine::Step& s) {
    std::lock_guard lock(steps_mu);
    // Noted before the limit below, so the answer card is known even when it runs after step 2000.
    // Steps inside a function are passed over, since the id is later looked up in the main graph.
    if (s.function.empty() && s.card.starts_with("return.")) answered_by = s.node;
    if (steps.size() >= kMaxSteps) {
      truncated = true;
      return;
    }
    nlohmann::ordered_json step = nlohmann::ordered_json::object();
    if (!s.function.empty()) step["function"] = s.function;
    step["node"] = s.node;
    step["card"] = s.card;
    if (s.outputs && !s.outputs->empty()) {
      nlohmann::ordered_json outs = nlohmann::ordered_json::object();
      // Going through PreviewValue shortens long values and hides secrets in the trace.
      for (const auto& [k, v] : *s.outputs) outs[k] = PreviewValue(v);
      step["outputs"] = std::move(outs);
    }
    if (s.err) {
      const auto* e = As<engine::Error>(s.err);
      step["error"] = e != nullptr ? e->Message() : s.err.Message();
    }
    steps.push_back(std::move(step));
  };
  std::unique_ptr<engine::Engine> e = engine::New(prog, std::move(o));

  protocol::SurfaceRequest surface;
  surface.surface = req.surface;
  surface.params = req.params;
  surface.context.item_id = req.item_id;
  surface.context.position_ms = req.position_ms;
  // An empty locale or audience falls back to French and the admin view.
  surface.locale = req.locale.empty() ? "fr" : req.locale;
  surface.audience = req.audience.empty() ? "admin" : req.audience;
  surface.subject = std::string(kSubject);

  const auto start = std::chrono::steady_clock::now();
  // Starts as an empty success, which is what settings_changed keeps when Configure succeeds.
  Result<engine::Answer> result = engine::Answer();
  // Configure receives the settings itself in that branch, so they are not set beforehand.
  if (req.event != "settings_changed") e->SetSettings(settings);
  if (req.event == "check") {
    protocol::CheckResult c = e->Check(ctx);
    // A check that reports a bad state is still a result, not an error of the run.
    result = engine::Answer{{"state", c.state}, {"message", c.message}};
  } else if (req.event == "timer") {
    result = e->RunEvent(ctx, timer);
  } else if (req.event == "search") {
    result = e->Search(ctx, req.query);
  } else if (req.event == "surface_render") {
    result = e->Render(ctx, surface);
  } else if (req.event == "surface_action") {
    result = e->Action(ctx, surface, req.action, req.values.is_object() ? req.values : nlohmann::json::object());
  } else if (req.event == "settings_changed") {
    Status st = e->Configure(ctx, settings);
    if (!st) result = Fail(st.error());
  } else {
    // The role cannot be null here: unknown events were refused above and each built-in one has
    // its own branch.
    result = e->Call(ctx, role->method, RoleInputs(*prog, role->event, req.inputs).dump());
  }
  // Measures the engine's work only; parsing, checking and building the engine are left out.
  out["duration_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();

  if (!result) {
    // A failed run does not fail the call, so the steps, logs and requests that led to it still
    // reach the caller.
    out["error"] = result.error().Message();
  } else if (req.event != "settings_changed") {
    // A role answer carries its secret pins in clear for the server; the trial shows them
    // as its trace does.
    engine::Answer shown = *result;
    // The card that answered tells which fields are secret: an input pin of that type hides the
    // field of the same name. When no main-graph answer card was traced, the answer is shown
    // unchanged.
    if (auto n = prog->main.by_id.find(answered_by); n != prog->main.by_id.end() && shown.is_object()) {
      for (const Input& in : n->second->ins) {
        if (in.type == kSecret && shown.contains(in.name)) shown[in.name] = "••••";
      }
    }
    out["result"] = std::move(shown);
    if (req.event == "surface_render" || req.event == "surface_action") {
      Result<nlohmann::ordered_json> preview = surfaces::Preview(def->id, result->dump(), req.event == "surface_action",
                                                                 asset_path, nullptr);
      if (preview) {
        out["preview"] = std::move(*preview);
      } else {
        // A surface that cannot be previewed leaves the result in place and only adds this
        // message.
        out["preview_error"] = preview.error().Message();
      }
    }
  }
  // The callback writes steps and truncated under this lock, so it is held while they are read and
  // moved out.
  std::lock_guard lock(steps_mu);
  if (truncated) out["truncated"] = true;
  finish(std::move(steps), host->Logs(), host->Requests());
  return out;
}

}  // namespace quillmere::blueprint::studio
