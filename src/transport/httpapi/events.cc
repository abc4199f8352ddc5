// The live event stream: one long server-sent events answer per app, carrying every change
// the caller may see (and asked for) as it is published on the bus, with the missed ones
// replayed on reconnection or a resync when they are gone.
#include <charconv>
#include <map>
#include <mutex>

#include "base/strings.h"
#include "events/bus.h"
#include "identity/service.h"
#include "transport/httpapi/httpapi.h"
#include "transport/httpapi/internal.h"

namespace quillmere::httpapi {

namespace {

constexpr int kMaxStreams = 1024;
constexpr int kMaxStreamsPerAccount = 16;

// The open streams, in all and per account.
class StreamCount {
 public:
  // A release to run once, or none when no slot is free.
  std::optional<std::function<void()>> Take(const id::ID& account) {
    std::lock_guard lk(mu_);
    if (total_ >= kMaxStreams) return std::nullopt;
    int& mine = by_account_[account];
    if (mine >= kMaxStreamsPerAccount) {
      if (mine == 0) by_account_.erase(account);
      return std::nullopt;
    }
    ++mine;
    ++total_;
    return [this, account] {
      std::lock_guard lk2(mu_);
      --total_;
      auto it = by_account_.find(account);
      if (it != by_account_.end() && --it->second <= 0) by_account_.erase(it);
    };
  }

 private:
  std::mutex mu_;
  int total_ = 0;
  std::map<id::ID, int> by_account_;
};

// A decimal unsigned 64-bit integer, nothing else.
std::optional<uint64_t> ParseSeq(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  return v;
}

class EventsAPI {
 public:
  EventsAPI(const AuthAPI& auth, std::shared_ptr<events::Bus> bus, Context stop, Duration ping, Duration lifetime)
      : auth_(auth), bus_(std::move(bus)), stop_(std::move(stop)), ping_(ping), lifetime_(lifetime) {}

  void Stream(http::ResponseWriter& w, http::Request& r, identity::Principal p) {
    // 1.
    std::set<std::string> topics;
    const std::string query = r.Query("topics");
    for (std::string_view t : strings::Split(query, ",")) {
      t = strings::TrimSpace(t);
      if (!t.empty()) topics.insert(std::string(t));
    }
    // 2.
    std::string last = r.header.Get("Last-Event-ID");
    if (last.empty()) last = r.Query("last_event_id");
    uint64_t after = 0;
    if (!last.empty()) {
      std::optional<uint64_t> seq = ParseSeq(last);
      if (!seq) return WriteProblem(w, r, BadRequest("Last-Event-ID: expected an integer"));
      after = *seq;
    }
    // 3.
    std::optional<std::function<void()>> release = streams_.Take(p.account_id);
    if (!release) {
      w.Headers().Set("Retry-After", "30");
      return WriteProblem(w, r, apierror::New(429, "rate_limited", "Too many event streams open"));
    }
    struct Release {
      std::function<void()> f;
      ~Release() { f(); }
    } released{std::move(*release)};
    // 4. The credential, for the re-checks.
    BearerToken bearer = BearerTokenOf(r);
    const std::string credential = bearer.present ? bearer.token : auth_.ReadCookie(r, kSessionCookie);
    // 5.
    w.Headers().Set("Content-Type", "text/event-stream");
    w.Headers().Set("Cache-Control", "no-store");
    w.Headers().Set("X-Accel-Buffering", "no");
    w.WriteHeader(200);
    // The stream ends with the request, and with the server's run: a graceful stop must
    // not wait for open streams.
    auto [ctx, cancel] = WithCancel(r.ctx);
    auto on_stop = stop_.OnDone([cancel] { cancel(); });
    // 6.
    events::Subscribed s = bus_->Subscribe(after);
    struct Unsubscribe {
      events::Subscription& sub;
      ~Unsubscribe() { sub.Close(); }
    } unsubscribe{*s.sub};
    // 7.
    std::string head = "retry: 3000\n\n";
    if (s.resync) head += "event: resync\ndata: {}\n\n";
    if (!w.Write(head)) return;
    // 8 and 9.
    for (const events::Event& ev : s.replay) {
      if (!Emit(w, topics, p, ev)) return;
    }
    w.Flush();
    // 10 and 11.
    const Time end = Now() + lifetime_;
    Time next_ping = Now() + ping_;
    while (!ctx.Done()) {
      Time now = Now();
      if (now >= end) return;
      if (now >= next_ping) {
        Result<identity::Principal> fresh = auth_.Identity()->Authenticate(ctx, credential, auth_.Meta(r));
        if (!fresh) return;
        p = std::move(*fresh);
        if (!w.Write(": ping\n\n")) return;
        w.Flush();
        next_ping = now + ping_;
        continue;
      }
      std::optional<events::Event> ev = s.sub->Next(ctx, std::min(end, next_ping) - now);
      if (ev) {
        if (!Emit(w, topics, p, *ev)) return;
      } else if (s.sub->Ended()) {
        return;  // fell behind: the bus dropped it
      }
    }
  }

 private:
  // Writes one event when the caller asked for its topic and may see it; false when the
  // stream must end.
  static bool Emit(http::ResponseWriter& w, const std::set<std::string>& topics, const identity::Principal& p,
                   const events::Event& ev) {
    if (!topics.empty() && !topics.contains(ev.topic)) return true;
    if (!Allowed(ev.audience, p)) return true;
    std::string data;
    try {
      data = ev.data ? ev.data->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) : "null";
    } catch (const nlohmann::json::exception&) {
      return true;
    }
    std::string frame = "id: " + std::to_string(ev.seq) + "\nevent: " + ev.topic + "." + ev.type + "\ndata: " + data +
                        "\n\n";
    if (!w.Write(frame)) return false;
    w.Flush();
    return true;
  }

  const AuthAPI& auth_;
  std::shared_ptr<events::Bus> bus_;
  Context stop_;
  Duration ping_, lifetime_;
  StreamCount streams_;
};

}  // namespace

bool Allowed(const events::Audience& a, const identity::Principal& p) {
  if (a.account_and_device) {
    return a.account && a.device && *a.account == p.account_id && *a.device == p.device_id;
  }
  if (a.everyone) return true;
  if (a.admins && p.IsAdmin()) return true;
  if (a.account && *a.account == p.account_id) return true;
  if (a.library) {
    if (p.IsAdmin() || p.policy.all_libraries) return true;
    for (const id::ID& l : p.policy.library_ids) {
      if (l == *a.library) return true;
    }
  }
  return a.device && *a.device == p.device_id;
}

void RegisterEvents(http::ServeMux& mux, const AuthAPI& auth, std::shared_ptr<events::Bus> bus, Context stop,
                    Duration ping, Duration lifetime) {
  if (ping <= Duration{0}) ping = seconds(25);
  if (lifetime <= Duration{0}) lifetime = minutes(15);
  auto api = std::make_shared<EventsAPI>(auth, std::move(bus), std::move(stop), ping, lifetime);
  mux.Handle("GET /api/v1/events",
             auth.Authed([api](http::ResponseWriter& w, http::Request& r, const identity::Principal& p) {
               api->Stream(w, r, p);
             }));
}

}  // namespace quillmere::httpapi
