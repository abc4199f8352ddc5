// The error-report service: the administrator's choice about the server's own errors (never
// report them, offer each new one for a decision, or send them by themselves to the
// project's reception), the decisions kept per report fingerprint in a small state file,
// the announcement that reports wait (at most once every 10 minutes), and the HTTP sender.
//
//   auto svc = errorreport::New({.recent = recent, .state_path = data + "/error-reports.json",
//                                .version = version, .publish = announce, .send = sender.Send...});
//   for (const logging::Group& g : svc->Pending()) show(svc->Report(ctx, g));
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "base/workers.h"
#include "errorreport/report.h"
#include "platform/logging/logger.h"
#include "platform/logging/recent.h"
#include "platform/outbound/outbound.h"

namespace quillmere::errorreport {

extern const Error kErrNotAvailable;  // "errorreport: sending not available on this server"
extern const Error kErrSendingOff;    // "errorreport: sending to the project is switched off"
extern const Error kErrUnknownValue;  // "errorreport: unknown value"

inline constexpr size_t kMaxAnswers = 2000;
inline constexpr size_t kMaxFingerprint = 64;

struct Options {
  // Source of groups; none: nothing is ever pending or announced.
  std::shared_ptr<logging::Recent> recent;
  // The state file; empty: nothing is kept.
  std::string state_path;
  std::string version;
  // Announces that reports wait.
  std::function<void()> publish;
  // Least time between two announcements; default 10 minutes.
  Duration every{0};
  // The environment of reports; default: the version alone.
  std::function<Env(const Context&)> env;
  // Sends one report; none: sending is not available on this server.
  std::function<quillmere::Status(const Context&, const Report&)> send;
  // Where reports go, as shown to the administrator.
  std::string reception;
  // Least time between two automatic sendings; default 1 hour.
  Duration auto_every{0};
  logging::Logger logger;
  std::function<Time()> now;
  // One-shot timers: runs f once after d and returns what cancels it (default AfterFunc).
  std::function<std::function<void()>(Duration, std::function<void()>)> after;
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  ~Service();

  std::string Mode() const;
  quillmere::Status SetMode(const std::string& mode);
  quillmere::Status SetSending(bool on);
  // "send" when a sender exists and sending is on, else "copy".
  std::string Sending() const;
  // With a sender, the reception and whether sending is on; without, empty and false.
  std::pair<std::string, bool> Reception() const;
  bool HasSender() const { return static_cast<bool>(o_.send); }
  errorreport::Report Report(const Context& ctx, const logging::Group& g);
  // In mode "ask", the error groups not answered yet, most recently updated first.
  std::vector<logging::Group> Pending() const;
  quillmere::Status Answer(const std::vector<std::string>& fingerprints, const std::string& decision);
  // The number sent, and the first failure.
  std::pair<int, Error> SendGroups(const Context& ctx, const std::vector<std::string>& fingerprints);

  // The new-group callback of the collector.
  void OnNewGroup(const logging::Group& g);

 private:
  friend std::shared_ptr<Service> New(Options o);
  explicit Service(Options o);
  void Start();

  struct State {
    std::string mode = "ask";
    bool sending = false;
    int schema = 1;
    std::string version;
    std::map<std::string, std::string> answers;
  };

  // Each is called with mu_ held.
  quillmere::Status SaveLocked() const;
  void AnnounceLocked();
  void ScheduleAutoLocked();
  std::vector<logging::Group> Unanswered() const;
  void AutoSend();

  Options o_;
  mutable std::mutex mu_;
  State st_;
  Time last_publish_{};
  std::function<void()> timer_;       // the pending delayed announcement
  std::function<void()> auto_timer_;  // the pending automatic sending
  Time last_auto_{};
  bool auto_ran_ = false;

  std::mutex env_mu_;
  std::optional<Env> env_;
  Time env_at_{};

  // Publishing and automatic sendings run here, never on the logging or timer thread; joined
  // first when the service goes.
  Workers workers_{1, 8};
};

std::shared_ptr<Service> New(Options o);

// Sends reports to the reception: https only, but plain http to this machine.
class HTTPSender {
 public:
  quillmere::Status Send(const Context& ctx, const errorreport::Report& r) const;
  // The reception's host, with its port when it has one.
  const std::string& Host() const { return host_; }

 private:
  friend quillmere::Result<HTTPSender> NewHTTPSender(std::string_view address, std::string_view version,
                                                     bool allow_plain);
  HTTPSender(outbound::Client c, std::string url, std::string host)
      : client_(std::move(c)), url_(std::move(url)), host_(std::move(host)) {}
  outbound::Client client_;
  std::string url_;
  std::string host_;
};

quillmere::Result<HTTPSender> NewHTTPSender(std::string_view address, std::string_view version, bool allow_plain);

}  // namespace quillmere::errorreport
