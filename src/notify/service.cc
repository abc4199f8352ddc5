/*
 * Turns events, guardian alerts and update states into inbox entries, and serves the inbox and the
 * push registration. Run drives the background side: it follows the bus, runs the timed checks
 * between events and passes what it finds through Keep to Add. Add stores the entry and pushes it
 * only if the store reports it as new. Since the dedupe keys are built from the source's own ids,
 * the same alert or update can be checked again and again without being told twice.
 */
#include "notify/notify.h"

#include "base/format.h"
#include "notify/push.h"

namespace quillmere::notify {

const Error kErrKindAndKey = Error::Fixed("notify: a notification needs a kind and a key");
const Error kErrBadAfter = Error::Fixed("notify: after is not a notification id");
const Error kErrPushOff = Error::Fixed("notify: push is off on this server");
const Error kErrNoDevice = Error::Fixed("notify: this session is tied to no device");
const Error kErrBadTarget = Error::Fixed("notify: a handle and a 32-byte key are needed");

namespace {

constexpr Duration kPushLimit = seconds(60);
constexpr int kDefaultLimit = 50;

// A text member of an event's data, empty when missing or of another type.
std::string Text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

nlohmann::ordered_json ToView(const Notification& n) {
  nlohmann::ordered_json v;
  v["id"] = id::Encode(kPrefix, n.id);
  v["kind"] = n.kind;
  // Set explicitly so that a notification without parameters shows an empty object and not null.
  v["params"] = nlohmann::ordered_json::object();
  for (const auto& [k, val] : n.params) v["params"][k] = val;
  v["at"] = FormatRFC3339(n.at);
  return v;
}

// The logger is taken from o_, since o has already been moved from; this relies on o_ being
// declared before log_.
Service::Service(Options o) : o_(std::move(o)), log_(o_.logger) {}

Time Service::Clock() const { return o_.now ? o_.now() : Now(); }

Status Service::Add(const Context& ctx, Notification n) {
  // 1.
  if (n.kind.empty() || n.key.empty()) return Fail(kErrKindAndKey);
  // 2. Kept to the millisecond, as stored: the pushed view is the one the inbox lists.
  n.at = FromUnixMilli(UnixMilli(Clock()));
  n.id = id::NewAt(n.at);
  // 3.
  bool inserted = TRY(o_.store->Add(ctx, n));
  // 4. The push outlives the caller's context, bounded by its own limit.
  if (inserted && o_.pusher) {
    // The task holds its own copies of the pusher pointer and the notification, and does not
    // capture this, so it may outlast both the caller and the service.
    auto push = [pusher = o_.pusher, n](const Context& c) {
      auto [pctx, cancel] = WithTimeout(c, kPushLimit);
      pusher->Push(pctx, n);
      cancel();
    };
    if (o_.go) {
      o_.go("notification push", std::move(push));
    } else {
      // Without go, Add returns only once the push has ended, which may take up to the limit. A
      // caller that gives up does not cut the push short.
      push(WithoutCancel(ctx));
    }
  }
  // 5.
  return Ok();
}

// Add for the loop's own findings: a failure becomes a warning, so one entry that cannot be stored
// does not stop the rest. The kind is copied first because n is moved into Add.
void Service::Keep(const Context& ctx, Notification n) {
  std::string kind = n.kind;
  if (Status st = Add(ctx, std::move(n)); !st) {
    log_.Warn(ctx, "notify: not kept", logging::String("kind", kind), logging::Err(st.error()));
  }
}

Result<std::vector<nlohmann::ordered_json>> Service::List(const Context& ctx, const identity::Principal& p,
                                                          std::string_view after, int64_t limit) {
  // 1.
  id::ID cursor;
  if (!after.empty()) {
    Result<id::ID> got = id::Decode(kPrefix, after);
    if (!got) return Fail(kErrBadAfter);
    cursor = *got;
  }
  // 2. 3.
  const bool admin = p.IsAdmin();
  // A limit out of range is replaced, not clamped: 500 gives 50, not 100.
  const int n = limit >= 1 && limit <= 100 ? static_cast<int>(limit) : kDefaultLimit;
  // 4. 5.
  std::vector<Notification> rows = TRY(o_.store->List(ctx, p.account_id, admin, cursor, n));
  std::vector<nlohmann::ordered_json> out;
  out.reserve(rows.size());
  for (const Notification& row : rows) out.push_back(ToView(row));
  return out;
}

Status Service::Register(const Context& ctx, const identity::Principal& p, const std::string& handle,
                         const std::vector<uint8_t>& key) {
  // The order decides which refusal is given when several apply: the server's setting first, then
  // the session, then the values sent.
  if (!o_.targets) return Fail(kErrPushOff);
  if (p.device_id.IsZero()) return Fail(kErrNoDevice);
  if (handle.size() < 8 || handle.size() > 200 || key.size() != 32) return Fail(kErrBadTarget);
  return o_.targets->Put(ctx, Target{.device = p.device_id, .account = p.account_id, .handle = handle, .key = key});
}

Status Service::Unregister(const Context& ctx, const identity::Principal& p) {
  // Unlike Register, having no push or no device is a success here, as there is nothing to remove.
  if (!o_.targets || p.device_id.IsZero()) return Ok();
  return o_.targets->Remove(ctx, p.device_id);
}

void Service::Run(const Context& ctx) {
  // 1. The ticks run on the steady clock from the start of the loop.
  using Steady = std::chrono::steady_clock;
  // Being steady, this clock is not moved by changes to the system time. The first purge comes a
  // full period after the start, while the update check also runs once right away.
  Steady::time_point next_update = Steady::now() + update_every_;
  Steady::time_point next_purge = Steady::now() + purge_every_;
  // Runs whatever is due and returns the time left until the next tick. Periods count from t,
  // taken before the work: an update check at minute 10 that takes 3 seconds is next due at minute
  // 20, and 9 minutes 57 seconds are returned. The result can be negative after slow work, which
  // is why the callers guard against it.
  auto ticks = [&](const Context& c) {
    Steady::time_point t = Steady::now();
    if (t >= next_purge) {
      Purge(c);
      next_purge = t + purge_every_;
    }
    if (t >= next_update) {
      CheckUpdate(c);
      next_update = t + update_every_;
    }
    return std::min(next_purge, next_update) - Steady::now();
  };
  // 2.
  CheckUpdate(ctx);
  CheckGuardian(ctx);
  // 3.
  while (!ctx.Done()) {
    if (o_.bus) {
      std::shared_ptr<events::Subscription> sub = o_.bus->Subscribe(0).sub;
      // Follows until the subscription is dropped or ctx ends, the ticks between events.
      while (!ctx.Done()) {
        Duration wait = std::chrono::duration_cast<Duration>(ticks(ctx));
        std::optional<events::Event> ev = sub->Next(ctx, std::max(wait, Duration(0)));
        // Ended is looked at only when Next returns nothing, so events it still delivers are
        // handled before the subscription is given up. A plain timeout goes round again and runs
        // the ticks.
        if (ev) {
          Handle(ctx, *ev);
          continue;
        }
        if (sub->Ended()) break;
      }
      sub->Close();
      if (ctx.Done()) return;
      // Alerts raised while no subscription listened are caught here.
      CheckGuardian(ctx);
      // Waits a second before subscribing again, so that a subscription that keeps being dropped
      // does not make the loop spin. The ticks go on meanwhile.
      Steady::time_point resume = Steady::now() + seconds(1);
      while (Steady::now() < resume && !ctx.Done()) {
        Duration wait = std::chrono::duration_cast<Duration>(std::min(resume - Steady::now(), ticks(ctx)));
        if (wait > Duration(0)) ctx.Sleep(wait);
      }
    } else {
      Duration wait = std::chrono::duration_cast<Duration>(ticks(ctx));
      if (wait > Duration(0) && !ctx.Sleep(wait)) return;
    }
  }
}

void Service::Handle(const Context& ctx, const events::Event& ev) {
  if (ev.type != "updated" || !ev.data || !ev.data->is_object()) return;
  const nlohmann::json& d = *ev.data;
  if (ev.topic == "jobs") {
    const std::string state = Text(d, "state");
    // A failed fetch is left out because the downloads topic below reports it to the account;
    // otherwise it would be told twice.
    if ((state != "failed" && state != "dead_letter") || Text(d, "type") == "downloads.fetch") return;
    std::optional<id::ID> to;
    // Administrators take precedence when the event names both audiences. An event with neither is
    // dropped, because an absent account would address every administrator.
    if (ev.audience.admins) {
      to = std::nullopt;
    } else if (ev.audience.account) {
      to = ev.audience.account;
    } else {
      return;
    }
    auto attempts = d.find("attempts");
    int64_t n = attempts != d.end() && attempts->is_number_integer() ? attempts->get<int64_t>() : 0;
    // The attempt count is part of the key, so job 7 failing at attempt 3 ("job:7:3") is told
    // once, and a later failure at attempt 4 is told again.
    Keep(ctx, Notification{.account = to,
                           .kind = "job.failed",
                           .params = {{"label", Text(d, "label")}},
                           .key = Sprintf("job:%s:%d", Text(d, "id"), n)});
  } else if (ev.topic == "downloads") {
    // Without this check, a download of no account would go to every administrator.
    if (!ev.audience.account) return;
    const std::string state = Text(d, "state");
    const std::string id = Text(d, "id");
    if (state == "failed") {
      std::string code;
      if (auto err = d.find("error"); err != d.end() && err->is_object()) code = Text(*err, "code");
      // Failure and completion have separate keys, so a download that fails and later completes is
      // told both times, while a second failure adds nothing as long as the first is stored.
      Keep(ctx, Notification{.account = ev.audience.account,
                             .kind = "download.failed",
                             .params = {{"name", Text(d, "name")}, {"code", code}},
                             .key = "download:" + id + ":failed"});
    } else if (state == "completed") {
      Keep(ctx, Notification{.account = ev.audience.account,
                             .kind = "download.done",
                             .params = {{"name", Text(d, "name")}},
                             .key = "download:" + id + ":done"});
    }
  } else if (ev.topic == "guardian") {
    // The event is only a signal: its data is not read, and the whole list of current alerts is
    // fetched again.
    CheckGuardian(ctx);
  }
}

void Service::CheckGuardian(const Context& ctx) {
  if (!o_.guardian) return;
  Result<std::vector<Alert>> alerts = o_.guardian(ctx);
  if (!alerts) {
    log_.Warn(ctx, "notify: guardian alerts unread", logging::Err(alerts.error()));
    return;
  }
  for (const Alert& a : *alerts) {
    // Other severities stay out of the inbox. Those kept have no account and so go to every
    // administrator.
    if (a.severity != "warning" && a.severity != "critical") continue;
    Keep(ctx, Notification{.kind = "guardian.alert",
                           .params = {{"kind", a.kind}, {"severity", a.severity}},
                           .key = "guardian:" + a.id});
  }
}

void Service::CheckUpdate(const Context& ctx) {
  if (!o_.update) return;
  auto [state, version] = o_.update();
  if (state != "available" || version.empty()) return;
  // With the version in the key, the repeated checks tell of each release once.
  Keep(ctx, Notification{.kind = "update.available", .params = {{"version", version}}, .key = "update:" + version});
}

void Service::Purge(const Context& ctx) {
  // On 31 March at 12:00 this removes what was added before 1 March at 12:00. If it fails, the
  // next daily purge covers the same entries.
  Result<int64_t> removed = o_.store->Purge(ctx, Clock() - kKeep);
  if (!removed) {
    log_.Warn(ctx, "notify: purge failed", logging::Err(removed.error()));
    return;
  }
  if (*removed > 0) log_.Info(ctx, "notify: old notifications forgotten", logging::Int64("count", *removed));
}

}  // namespace quillmere::notify
