// The engine and its entry points: which event card answers each event, what a role
// method's input becomes, and how the outcome of a run reaches the caller.
#include "blueprint/engine/engine.h"

#include "base/format.h"
#include "blueprint/engine/internal.h"
#include "blueprint/roles.h"

namespace quillmere::blueprint::engine {

const quillmere::Error kErrNoAddress = quillmere::Error::Fixed("engine: a setting holds no address");

namespace {

// The longest text a role method's input may hand a pin, and the most texts of a list pin.
constexpr size_t kMaxInputText = 16384;
constexpr size_t kMaxInputList = 64;

quillmere::Error ProtocolError(std::string code, std::string message) {
  return quillmere::Error::Make(protocol::Error(std::move(code), std::move(message)));
}

std::string CfgText(const CNode& card, std::string_view name) { return card.cfg.Str(name); }

}  // namespace

// True only when every limit is zero. The constructor swaps in the defaults on that condition
// alone, so a caller who sets a single limit must set the others too: they stay zero.
bool Limits::IsZero() const {
  return steps == 0 && alloc == 0 && requests == 0 && text == 0 && list == 0 && render == Duration{} &&
         check == Duration{} && timer == Duration{} && search == Duration{} && role == Duration{};
}

Limits Limits::Defaults() {
  return Limits{.steps = 10000,
                .alloc = 33554432,
                .requests = 20,
                .text = 4194304,
                .list = 10000,
                .render = std::chrono::milliseconds(1800),
                .check = std::chrono::seconds(8),
                .timer = std::chrono::seconds(30),
                .search = std::chrono::seconds(45),
                .role = std::chrono::seconds(60)};
}

// An error tied to a node names the node and its card before the text; one without a node is the
// bare text.
std::string Error::Message() const {
  if (node.empty()) return msg;
  return Sprintf("%s (%s): %s", node, card, msg);
}

nlohmann::ordered_json Error::ToJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // Empty or false parts are left out; the message is the one key that is always written.
  if (!node.empty()) j["node"] = node;
  if (!card.empty()) j["card"] = card;
  if (budget) j["budget"] = true;
  j["message"] = msg;
  return j;
}

Engine::Engine(std::shared_ptr<const Program> prog, Options o)
    : prog_(std::move(prog)), o_(std::move(o)), store_(std::make_unique<detail::Store>()) {
  // Unset options are filled in before the store copies its directory and size caps from them, so
  // the store sees the final values.
  if (!o_.now) o_.now = [] { return Now(); };
  if (o_.limits.IsZero()) o_.limits = Limits::Defaults();
  if (o_.subject_bytes == 0) o_.subject_bytes = 1048576;
  if (o_.module_bytes == 0) o_.module_bytes = 4194304;
  store_->dir = o_.dir;
  store_->subject_max = o_.subject_bytes;
  store_->module_max = o_.module_bytes;
  // Starting with an empty map keeps the pointer non-null, which Setting relies on when it
  // searches without a test.
  settings_ = std::make_shared<const Settings>();
}

Engine::~Engine() = default;

std::unique_ptr<Engine> New(std::shared_ptr<const Program> prog, Options o) {
  return std::make_unique<Engine>(std::move(prog), std::move(o));
}

void Engine::SetSettings(std::shared_ptr<const Settings> settings) {
  // Null means no settings. It becomes an empty map so that settings_ stays non-null.
  if (!settings) settings = std::make_shared<const Settings>();
  std::lock_guard lock(mu_);
  settings_ = std::move(settings);
}

std::optional<nlohmann::json> Engine::Setting(std::string_view key) const {
  std::shared_ptr<const Settings> s;
  {
    // The lock covers only the copy of the pointer. The map behind it is const and SetSettings
    // swaps the pointer instead of editing the map, so the search can run unlocked.
    std::lock_guard lock(mu_);
    s = settings_;
  }
  auto it = s->find(key);
  if (it == s->end()) return std::nullopt;
  return it->second;
}

std::optional<Value> Engine::SessionValue(const std::string& name) const {
  // Held for the whole lookup, unlike in Setting, because SetSessionValue changes this map in
  // place. The caller gets a copy.
  std::lock_guard lock(mu_);
  if (!session_) return std::nullopt;
  auto it = session_->find(name);
  if (it == session_->end()) return std::nullopt;
  return it->second;
}

void Engine::SetSessionValue(const std::string& name, Value v) {
  std::lock_guard lock(mu_);
  // The map is made on the first write; until then SessionValue finds nothing.
  if (!session_) session_ = std::make_unique<std::map<std::string, Value>>();
  (*session_)[name] = std::move(v);
}

Status Engine::Configure(const Context& ctx, std::shared_ptr<const Settings> settings) {
  // Stored before the events run, so their runs pick up the new settings. The first event that
  // fails stops the rest, and the new settings stay in force even then.
  SetSettings(std::move(settings));
  for (const CNode* event : prog_->Events("event.settings_changed")) {
    Result<Answer> r = Start(ctx, event, nullptr, o_.limits.check);
    if (!r) return Fail(r.error());
  }
  return Ok();
}

Result<Answer> Engine::Render(const Context& ctx, const protocol::SurfaceRequest& req) {
  for (const CNode* event : prog_->Events("event.surface_render")) {
    // The first event card configured for this surface answers, and later ones for the same
    // surface are not reached.
    if (CfgText(*event, "surface") != req.surface) continue;
    Request r{.surface = req, .values = nullptr, .inputs = {}, .role = {}};
    return Start(ctx, event, &r, o_.limits.render);
  }
  return Fail(ProtocolError("bad_request", Sprintf("no surface %s", req.surface)));
}

Result<Answer> Engine::Action(const Context& ctx, const protocol::SurfaceRequest& req, std::string_view action,
                              const nlohmann::json& values) {
  for (const CNode* event : prog_->Events("event.surface_action")) {
    // Both surface and action must match. The run gets the submitted values and the same time
    // limit as a render.
    if (CfgText(*event, "surface") != req.surface || CfgText(*event, "action") != action) continue;
    Request r{.surface = req, .values = values, .inputs = {}, .role = {}};
    return Start(ctx, event, &r, o_.limits.render);
  }
  return Fail(ProtocolError("bad_request", Sprintf("no action %s on %s", action, req.surface)));
}

protocol::CheckResult Engine::Check(const Context& ctx) {
  std::vector<const CNode*> events = prog_->Events("event.check");
  // A module with no check event counts as healthy. If there are several, only the first runs.
  if (events.empty()) return {"ok", ""};
  Result<Answer> r = Start(ctx, events.front(), nullptr, o_.limits.check);
  if (!r) return {"error", r.error().Message()};
  auto text = [&](const char* key) -> std::string {
    // The answer may be something other than an object, and a missing or non-text key reads as
    // empty.
    if (!r->is_object()) return "";
    auto it = r->find(key);
    return it != r->end() && it->is_string() ? it->get<std::string>() : "";
  };
  return {text("state"), text("message")};
}

Result<Answer> Engine::Search(const Context& ctx, std::string_view query) {
  nlohmann::json input = {{"query", std::string(query)}};
  // A query is arbitrary bytes, and dump() throws on invalid UTF-8 by default; the replace handler
  // substitutes those bytes instead.
  return Call(ctx, "search.query", input.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Finds the method's row, then the first event card for it, and builds the inputs from that card's
// output pins before starting the run. No row or no card gives "unknown"; input that is not a JSON
// object gives "bad_request".
Result<Answer> Engine::Call(const Context& ctx, std::string_view method, std::string_view input) {
  const RoleMethod* row = RoleByMethod(method);
  if (row == nullptr) return Fail(ProtocolError("unknown", Sprintf("no method %s", method)));
  std::vector<const CNode*> events = prog_->Events(row->event);
  if (events.empty()) return Fail(ProtocolError("unknown", Sprintf("this module does not answer %s", method)));

  // With exceptions turned off, bad JSON comes back as a discarded value, tested on the next line.
  nlohmann::json in = nlohmann::json::parse(input, nullptr, false);
  if (in.is_discarded() || !in.is_object()) return Fail(ProtocolError("bad_request", std::string(method)));

  const CNode* event = events.front();
  Request req;
  req.role = std::string(row->role);
  // The pins drive the loop, so input keys without a pin are ignored and each pin gets a value. A
  // missing or mistyped one becomes 0, false, an empty list or empty text.
  for (const Pin& pin : event->outs) {
    auto it = in.find(pin.name);
    const nlohmann::json* v = it != in.end() ? &*it : nullptr;
    if (pin.type == kNumber) {
      req.inputs[pin.name] = v != nullptr && v->is_number() ? v->get<double>() : 0.0;
    } else if (pin.type == kBool) {
      req.inputs[pin.name] = v != nullptr && v->is_boolean() && v->get<bool>();
    } else if (pin.type.IsList()) {
      List texts;
      if (v != nullptr && v->is_array()) {
        for (const nlohmann::json& e : *v) {
          // Counts the texts kept, so skipped entries do not use up the cap. An overlong text in a
          // list is passed over, whereas an overlong single text below refuses the whole call.
          if (texts.size() == kMaxInputList) break;
          if (e.is_string() && e.get_ref<const std::string&>().size() <= kMaxInputText)
            texts.emplace_back(e.get<std::string>());
        }
      }
      req.inputs[pin.name] = std::move(texts);
    } else {
      std::string text = v != nullptr && v->is_string() ? v->get<std::string>() : "";
      if (text.size() > kMaxInputText)
        return Fail(ProtocolError("bad_request", Sprintf("%s: %s is too long", method, pin.name)));
      // The length test comes first, so it covers secrets as well; its message names the pin and
      // not the text.
      if (pin.type == kSecret) {
        req.inputs[pin.name] = SecretValue(std::move(text));
      } else {
        req.inputs[pin.name] = std::move(text);
      }
    }
  }
  Duration budget = event->card->kind == "event.search" ? o_.limits.search : o_.limits.role;
  return Start(ctx, event, &req, budget);
}

Result<Answer> Engine::RunEvent(const Context& ctx, const CNode* event) {
  // The node must be an event card, because Start publishes its outputs and begins with the card
  // after it.
  if (event == nullptr || event->card == nullptr || !event->card->event)
    return Fail(ProtocolError("bad_request", "no event to run"));
  return Start(ctx, event, nullptr, o_.limits.timer);
}

// Runs one event to its end: sets up the run under a timeout, follows the chain from the event,
// commits, and turns the result into an answer or an error. The request may be null, for events
// that have none; it is borrowed and must last until the call returns.
Result<Answer> Engine::Start(const Context& ctx, const CNode* event, const Request* req, Duration budget) {
  auto [run_ctx, cancel] = WithTimeout(ctx, budget);
  detail::Run r;
  r.e = this;
  r.ctx = run_ctx;
  r.now = o_.now();
  r.lim = o_.limits;
  r.req = req;
  if (req != nullptr) {
    // The limits were copied into the run, so the larger step budget touches this run only. With
    // the defaults a role method gets 50000 steps instead of 10000.
    if (!req->role.empty()) r.lim.steps *= 5;
    r.locale = req->surface.locale;
    r.subject = req->surface.subject;
  }
  {
    // The run holds its own pointer to the settings, so it sees one consistent set even if
    // SetSettings is called while it works.
    std::lock_guard lock(mu_);
    r.settings = settings_;
  }

  detail::Frame main;
  main.unit = &prog_->main;
  // The event's outputs are stored before the chain starts, so that cards further on can read
  // them. The event itself is not a step: the chain begins at the card that follows it, or at null
  // when there is none.
  main.outs[event] = r.EventOutputs(*event);
  const CNode* first = event->next.empty() ? nullptr : event->next.front();
  Status done = r.Chain(main, first);

  auto warn = [&](const std::string& text) {
    if (o_.host) o_.host->Log("warn", Sprintf("%s: %s", event->id, text));
  };
  // The stop signal travels as an error but marks a normal end, so such a run goes on to commit.
  if (!done && !done.error().SameAs(detail::kStopSignal)) {
    // A failed run is released without a commit. Both this path and the one below release the run
    // before cancelling its context.
    r.Release();
    cancel();
    const Error* e = detail::EngineError(done.error());
    std::string text = e != nullptr ? e->Message() : done.error().Message();
    warn(text);
    // The run's own failure stays in the chain: a caller may tell a budget or a refused
    // request apart by the error itself, never by its words.
    return Fail(quillmere::Error::Make(protocol::Error("unavailable", protocol::Text(text)), {done.error()}));
  }
  // Commit comes before Release, and a commit that fails makes the whole run fail, even when an
  // answer is ready.
  Status kept = r.Commit();
  r.Release();
  cancel();
  if (!kept) {
    warn(kept.error().Message());
    return Fail(ProtocolError("unavailable", kept.error().Message()));
  }

  const std::string& kind = event->card->kind;
  const RoleMethod* role = RoleByEvent(kind);
  if (r.result.is_object()) {
    auto type = r.result.find("type");
    // A refusal built by an answer card reaches the caller as an error, not as an answer. This
    // happens after the commit, so a run that refuses still keeps what it stored.
    if (type != r.result.end() && type->is_string() && type->get_ref<const std::string&>() == "refusal") {
      auto text = [&](const char* key) -> std::string {
        auto it = r.result.find(key);
        return it == r.result.end() ? "" : detail::TextOf(FromJSON(nlohmann::json(*it)));
      };
      Value wait;
      // Only a numeric wait is taken; otherwise the value stays as default-constructed.
      if (auto it = r.result.find("retry_after"); it != r.result.end() && it->is_number()) wait = it->get<double>();
      std::string kind_text = text("kind");
      return Fail(quillmere::Error::Make(
          Refusal(req != nullptr ? std::string_view(req->role) : std::string_view(), kind_text, text("message"), wait)));
    }
  }
  // What a missing answer means depends on the event: role methods, surface events and searches
  // must answer, a check without one is "ok", and for other events the null result is returned as
  // it is.
  if (r.result.is_null()) {
    if (role != nullptr || kind == "event.surface_action" || kind == "event.surface_render" ||
        kind == "event.search") {
      return Fail(ProtocolError("unavailable", Sprintf("%s ended without an answer", event->id)));
    }
    if (kind == "event.check") return Answer{{"state", "ok"}};
  }
  return std::move(r.result);
}

}  // namespace quillmere::blueprint::engine
