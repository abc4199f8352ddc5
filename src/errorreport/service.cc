// The error-report service and its HTTP sender. The new-group callback runs inside logging
// calls: it takes mu_ only to read the state, and nothing here logs while mu_ is held.
#include "errorreport/service.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/timer.h"
#include "base/url.h"

namespace quillmere::errorreport {

// kErrNotAvailable means the options gave no send function, so no setting can help; kErrSendingOff
// means there is one but the stored switch is off.
const Error kErrNotAvailable = Error::Fixed("errorreport: sending not available on this server");
const Error kErrSendingOff = Error::Fixed("errorreport: sending to the project is switched off");
const Error kErrUnknownValue = Error::Fixed("errorreport: unknown value");

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr Duration kDefaultEvery = std::chrono::minutes(10);
constexpr Duration kDefaultAutoEvery = std::chrono::hours(1);
constexpr Duration kEnvFor = std::chrono::seconds(300);
constexpr Duration kAutoLimit = std::chrono::seconds(60);

// Guards both ways into the answers map: a decision read from the state file and one passed to
// Answer.
bool Decision(std::string_view d) { return d == "copied" || d == "declined" || d == "sent"; }

}  // namespace

// Start runs only once a shared_ptr owns the object, because it calls weak_from_this, which gives
// an empty pointer inside the constructor.
std::shared_ptr<Service> New(Options o) {
  std::shared_ptr<Service> s(new Service(std::move(o)));
  s->Start();
  return s;
}

// Fills in defaults so that later code can call publish, env, now and after without testing them.
// send and recent stay as given: when empty they mean no sending and no collector, and are tested
// at each use.
Service::Service(Options o) : o_(std::move(o)) {
  if (!o_.publish) o_.publish = [] {};
  if (o_.every <= Duration::zero()) o_.every = kDefaultEvery;
  if (o_.auto_every <= Duration::zero()) o_.auto_every = kDefaultAutoEvery;
  if (!o_.env) o_.env = [v = o_.version](const Context&) { return Env{.version = v}; };
  if (!o_.now) o_.now = [] { return Now(); };
  if (!o_.after) {
    o_.after = [](Duration d, std::function<void()> f) -> std::function<void()> {
      // std::function needs a copyable callable, so the timer sits behind a shared_ptr that the
      // returned cancel function keeps.
      auto t = std::make_shared<Timer>(AfterFunc(d, std::move(f)));
      return [t] { t->Stop(); };
    };
  }
  st_.version = o_.version;
}

Service::~Service() {
  std::lock_guard lock(mu_);
  if (timer_) timer_();
  if (auto_timer_) auto_timer_();
}

void Service::Start() {
  if (!o_.state_path.empty()) {
    std::ifstream in(o_.state_path, std::ios::binary);
    if (!in) {
      if (errno != ENOENT)
        o_.logger.Warn("error reports: state not read", logging::Err(Error::PathErrno("open", o_.state_path, errno)));
    } else {
      std::stringstream text;
      text << in.rdbuf();
      json j = json::parse(text.str(), nullptr, false);
      // Text that does not parse gives a discarded value, not an exception; it is no object, so
      // the defaults stay.
      if (j.is_object()) {
        bool schema1 = j.contains("schema") && j["schema"].is_number_integer() && j["schema"].get<int64_t>() == 1;
        bool on = j.contains("sending") && j["sending"].is_boolean() && j["sending"].get<bool>();
        std::string mode = j.contains("mode") && j["mode"].is_string() ? j["mode"].get<std::string>() : "";
        // "ask" and "never" are taken as stored, but "auto" needs schema 1, the switch on and a
        // send function; failing one of these, the default mode remains.
        if (mode == "ask" || mode == "never") st_.mode = mode;
        else if (mode == "auto" && schema1 && on && o_.send) st_.mode = mode;
        st_.sending = on && schema1 && o_.send;
        std::string version = j.contains("version") && j["version"].is_string() ? j["version"].get<std::string>() : "";
        // Answers count only for the version that stored them, so after an update the same groups
        // are open again.
        if (version == o_.version && j.contains("answers") && j["answers"].is_object()) {
          for (auto it = j["answers"].begin(); it != j["answers"].end(); ++it) {
            if (it.value().is_string() && Decision(it.value().get<std::string>()) && !it.key().empty() &&
                it.key().size() <= kMaxFingerprint)
              st_.answers[it.key()] = it.value().get<std::string>();
          }
        }
      }
    }
  }
  // The callback is registered after the state is loaded, since the loading above writes st_
  // without the lock. It holds a weak pointer, so the collector does not keep the service alive.
  if (o_.recent) {
    std::weak_ptr<Service> weak = weak_from_this();
    o_.recent->OnNew([weak](const logging::Group& g) {
      if (auto s = weak.lock()) s->OnNewGroup(g);
    });
    std::lock_guard lock(mu_);
    if (st_.mode == "auto") ScheduleAutoLocked();
  }
}

std::string Service::Mode() const {
  std::lock_guard lock(mu_);
  return st_.mode;
}

std::string Service::Sending() const {
  std::lock_guard lock(mu_);
  return o_.send && st_.sending ? "send" : "copy";
}

std::pair<std::string, bool> Service::Reception() const {
  if (!o_.send) return {"", false};
  std::lock_guard lock(mu_);
  return {o_.reception, st_.sending};
}

// May run in the middle of any logging call, so it only checks the state and hands the work on to
// a timer or worker.
void Service::OnNewGroup(const logging::Group& g) {
  if (g.level != "ERROR") return;
  std::lock_guard lock(mu_);
  if (st_.answers.contains(g.id)) return;
  if (st_.mode == "ask") AnnounceLocked();
  else if (st_.mode == "auto") ScheduleAutoLocked();
}

// Spaces publishes at least o_.every apart and merges what comes between. With 10 minutes and a
// publish at 12:00, a group at 12:03 sets a timer for 7 minutes, one at 12:05 finds it set and
// returns, and a single publish follows at 12:10. The caller holds mu_.
void Service::AnnounceLocked() {
  Time now = o_.now();
  if (last_publish_ != Time{} && now - last_publish_ < o_.every) {
    if (timer_) return;
    std::weak_ptr<Service> weak = weak_from_this();
    // The function given to after must not run inside this call: it locks mu_, which is already
    // held here.
    timer_ = o_.after(o_.every - (now - last_publish_), [weak] {
      auto s = weak.lock();
      if (!s) return;
      {
        std::lock_guard lock(s->mu_);
        s->timer_ = nullptr;
        s->last_publish_ = s->o_.now();
      }
      // Called with mu_ released, so that publish may call back into the service.
      s->o_.publish();
    });
    return;
  }
  last_publish_ = now;
  (void)workers_.TrySubmit([this] { o_.publish(); });
}

// Keeps at most one run waiting. The first is due at once, later ones auto_every after the last
// run began: with one hour and a run at 10:00, a group at 10:20 waits 40 minutes, while one at
// 11:30 gives minus 30 minutes, raised to zero.
void Service::ScheduleAutoLocked() {
  if (auto_timer_ || st_.mode != "auto") return;
  Duration delay = Duration::zero();
  if (auto_ran_) delay = std::max(Duration::zero(), o_.auto_every - (o_.now() - last_auto_));
  std::weak_ptr<Service> weak = weak_from_this();
  auto_timer_ = o_.after(delay, [weak] {
    if (auto s = weak.lock()) (void)s->workers_.TrySubmit([raw = s.get()] { raw->AutoSend(); });
  });
}

void Service::AutoSend() {
  {
    std::lock_guard lock(mu_);
    // Cleared before the sending starts, so that a group arriving meanwhile can schedule the next
    // run. The start time is noted even when there turns out to be nothing to send.
    auto_timer_ = nullptr;
    last_auto_ = o_.now();
    auto_ran_ = true;
    // The mode may have changed while the run was waiting.
    if (st_.mode != "auto") return;
  }
  std::vector<logging::Group> groups = Unanswered();
  if (groups.empty()) return;
  std::vector<std::string> ids;
  for (const logging::Group& g : groups) ids.push_back(g.id);
  // One limit for the whole batch, not for each report.
  auto [ctx, cancel] = WithTimeout(Context(), kAutoLimit);
  auto [sent, err] = SendGroups(ctx, ids);
  cancel();
  if (err) o_.logger.Warn("error reports: automatic sending incomplete", logging::Int("sent", sent), logging::Err(err));
}

// Copies the answers and lets go of mu_ before asking the collector, whose new-group callback
// needs that lock.
std::vector<logging::Group> Service::Unanswered() const {
  if (!o_.recent) return {};
  std::map<std::string, std::string> answered;
  {
    std::lock_guard lock(mu_);
    answered = st_.answers;
  }
  std::vector<logging::Group> out;
  for (logging::Group& g : o_.recent->Snapshot(logging::kError).groups) {
    if (g.level == "ERROR" && !answered.contains(g.id)) out.push_back(std::move(g));
  }
  return out;
}

std::vector<logging::Group> Service::Pending() const {
  if (Mode() != "ask") return {};
  return Unanswered();
}

errorreport::Report Service::Report(const Context& ctx, const logging::Group& g) {
  Env env;
  {
    // The environment is asked for again only when older than 300 seconds. Its own mutex makes
    // concurrent callers share one lookup without holding up the logging callback, which takes
    // mu_.
    std::lock_guard lock(env_mu_);
    Time now = o_.now();
    if (!env_ || now - env_at_ > kEnvFor) {
      env_ = o_.env(ctx);
      env_at_ = now;
    }
    env = *env_;
  }
  return Build(g, env);
}

// An unknown decision refuses the whole call, but an empty or overlong fingerprint is just
// skipped. Answering a fingerprint again overwrites its earlier decision.
quillmere::Status Service::Answer(const std::vector<std::string>& fingerprints, const std::string& decision) {
  if (!Decision(decision)) return Fail(kErrUnknownValue);
  std::lock_guard lock(mu_);
  for (const std::string& f : fingerprints) {
    if (f.empty() || f.size() > kMaxFingerprint) continue;
    st_.answers[f] = decision;
  }
  // The map is in ascending byte order: the smallest fingerprints go first.
  while (st_.answers.size() > kMaxAnswers) st_.answers.erase(st_.answers.begin());
  return SaveLocked();
}

quillmere::Status Service::SetSending(bool on) {
  if (!o_.send) return Fail(kErrNotAvailable);
  std::lock_guard lock(mu_);
  st_.sending = on;
  st_.schema = 1;
  // Automatic mode cannot stand without sending, so it falls back to asking.
  if (!on && st_.mode == "auto") st_.mode = "ask";
  return SaveLocked();
}

// "auto" is accepted only while sending is on, so SetSending(true) has to come first. The new mode
// is saved before anything is announced or scheduled.
quillmere::Status Service::SetMode(const std::string& mode) {
  if (mode == "auto") {
    if (!o_.send) return Fail(kErrNotAvailable);
    std::lock_guard lock(mu_);
    if (!st_.sending) return Fail(kErrSendingOff);
  } else if (mode != "ask" && mode != "never") {
    return Fail(kErrUnknownValue);
  }
  std::lock_guard lock(mu_);
  st_.mode = mode;
  st_.schema = 1;
  TRY(SaveLocked());
  if (mode == "ask") AnnounceLocked();
  else if (mode == "auto") ScheduleAutoLocked();
  return Ok();
}

// Returns how many reports went out and the first error, and both can be set: one failed report
// does not stop the others. Fingerprints the collector no longer holds are passed over without an
// error.
std::pair<int, Error> Service::SendGroups(const Context& ctx, const std::vector<std::string>& fingerprints) {
  if (!o_.send) return {0, kErrNotAvailable};
  {
    std::lock_guard lock(mu_);
    if (!st_.sending) return {0, kErrSendingOff};
  }
  Error first;
  std::vector<std::string> sent;
  for (const std::string& f : fingerprints) {
    std::optional<logging::Group> g = o_.recent ? o_.recent->Get(f) : std::nullopt;
    if (!g) continue;
    quillmere::Status s = o_.send(ctx, Report(ctx, *g));
    if (!s) {
      if (!first) first = s.error();
      continue;
    }
    sent.push_back(f);
  }
  if (!sent.empty()) {
    // Only delivered groups are marked, so failed ones stay unanswered. Answer locks mu_ itself
    // and must be called without it.
    quillmere::Status a = Answer(sent, "sent");
    if (!a && !first) first = a.error();
  }
  return {static_cast<int>(sent.size()), first};
}

// The caller holds mu_. With no state path the state lives in memory only and saving succeeds. The
// folder and file are made for the owner alone.
quillmere::Status Service::SaveLocked() const {
  if (o_.state_path.empty()) return Ok();
  ojson j;
  j["mode"] = st_.mode;
  j["sending"] = st_.sending;
  j["schema"] = st_.schema;
  j["version"] = st_.version;
  j["answers"] = st_.answers;
  TRY(MkdirAll(path::Dir(o_.state_path), 0700));
  return WriteFileAtomic(o_.state_path, j.dump(), 0600);
}

// --- The HTTP sender ---

quillmere::Result<HTTPSender> NewHTTPSender(std::string_view address, std::string_view version, bool allow_plain) {
  Error refused = Errorf("errorreport: the reception address must be https://host/path, got %q", address);
  quillmere::Result<Url> u = ParseURL(address);
  if (!u) return Fail(refused);
  std::string name = u->Hostname();
  // Plain http to the machine itself is accepted without the caller's leave; any other host needs
  // https or allow_plain. The flag also opens private addresses in the client below.
  if (u->scheme == "http" && (name == "localhost" || name == "127.0.0.1" || name == "::1")) allow_plain = true;
  if (name.empty() || !(u->scheme == "https" || (u->scheme == "http" && allow_plain)) || u->has_user ||
      u->has_query)
    return Fail(refused);
  // The client is given the one host of the address and follows no redirects, so a report goes
  // nowhere else.
  outbound::Options o{
      .hosts = {name},
      .allow_private = allow_plain,
      .allow_http = allow_plain,
      .timeout = std::chrono::seconds(15),
      .max_body = 4096,
      .user_agent = "Quillmere/" + std::string(version),
      .no_redirects = true,
  };
  return HTTPSender(outbound::New(std::move(o)), u->String(), u->host);
}

quillmere::Status HTTPSender::Send(const Context& ctx, const errorreport::Report& r) const {
  // Checks the report again before it leaves. A group whose message named a path is refused here,
  // as its reduced message is empty.
  TRY(Validate(r));
  http::Header h;
  h.Set("Content-Type", "application/json");
  outbound::Response resp = TRY(client_.Post(ctx, url_, h, ToJSON(r).dump()));
  // Only 202 counts as received; even a 200 is an error, and SendGroups then leaves the group
  // unanswered.
  if (resp.status != 202) return Fail(Errorf("errorreport: the reception answered %d", resp.status));
  return Ok();
}

}  // namespace quillmere::errorreport
