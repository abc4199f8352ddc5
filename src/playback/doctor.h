// The playback doctor: answers "why does this playback stutter?". While its built-in module
// "playback.doctor" is on, it sums up for each session what the player, the network and the
// conversion measured (Health), keeps the sums in memory, saves them with the session at
// most once a minute (and at every buffering report), and turns them, the session's events
// and its plan into a Diagnosis: a verdict and findings saying where the trouble comes from
// (device, network, server, file, settings) and what to do.
//
//   auto doc = std::make_shared<playback::Doctor>(health_store);
//   modules.push_back(doc->Module());           // "playback.doctor", off until enabled
//   popts.doctor = doc;                         // the playback service feeds and asks it
//
// Locks: one lock over the live measures; no store call runs under it but the first read of
// a session's saved row.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/time.h"
#include "modules/modules.h"
#include "platform/id/id.h"
#include "platform/logging/logger.h"
#include "playback/plan.h"
#include "playback/store.h"

namespace quillmere::playback {

struct ProgressEvent;

// module_disabled 403 "the playback doctor module is off".
extern const quillmere::Error kErrDoctorOff;

// One thing the doctor found.
struct Finding {
  std::string code;
  std::string cause;     // "client", "network", "server", "file", "settings"
  std::string severity;  // "info", "warning", "problem"
  std::string fix;       // a code for the apps; empty: none
  std::map<std::string, std::string> params;
  bool operator==(const Finding&) const = default;
};
// {"code", "cause", "severity", "fix" (left out when empty), "params" (left out when empty)}.
nlohmann::ordered_json ToJSON(const Finding& f);

// {"samples", "throughput_min_bps", "throughput_avg_bps", "needed_bps", "buffer_min_ms",
// "speed_min", "speed_avg"}: every value but samples null when not measured; without
// measures, samples 0 and the rest null.
nlohmann::ordered_json MeasuresJSON(const std::optional<Health>& h);

struct Diagnosis {
  std::string session_id;  // "ses_..."
  bool live = false;
  std::string mode;
  std::string network;  // "local" or "remote"
  std::string verdict;  // "stalled", "smooth", "unknown"
  int stalls = 0;
  int64_t stall_ms = 0;
  bool software_fallback = false;
  std::vector<Finding> findings;
  std::optional<Health> measures;
};
nlohmann::ordered_json ToJSON(const Diagnosis& d);

struct Stalls {
  int count = 0;
  int64_t ms = 0;
};
// The stalls among a session's events (in the order written): buffering that does not follow
// the start, a seek or another buffering. The last one lasts until now while the session is
// live, else nothing.
Stalls StallCount(const std::vector<SessionEvent>& events, Time now, bool live);
// The finding of one plan reason; none for reasons that explain nothing about a stutter.
std::optional<Finding> ReasonFinding(const Reason& r, bool server_too_slow);
// The diagnosis of a session (without its id). Never fails.
Diagnosis Diagnose(const Plan& plan, std::string_view network, const std::vector<SessionEvent>& events,
                   const std::optional<Health>& measures, Time now, bool live);

// What a running conversion tells of itself at a progress report.
struct ConversionState {
  double speed = 0;       // times real time
  Duration produced{0};   // media time produced so far
};

class Doctor : public std::enable_shared_from_this<Doctor> {
 public:
  // Without a store the doctor never measures.
  explicit Doctor(std::shared_ptr<HealthStore> store = nullptr) : store_(std::move(store)) {}

  bool On() const { return on_.load(); }
  // Switching off forgets every live measure (saved rows stay).
  void SetOn(bool on);
  // Adds one accepted progress report to the session's measures.
  void Observe(const Context& ctx, const logging::Logger& log, const std::optional<ConversionState>& conv, Time now,
               const Record& session, const ProgressEvent& ev);
  // Closes the session's measures, saving what was not saved yet.
  void Flush(const Context& ctx, const logging::Logger& log, const id::ID& session);
  // A copy of the session's live measures, when it has some.
  std::optional<Health> Live(const id::ID& session) const;
  HealthStore* Store() const { return store_.get(); }
  // The module "playback.doctor" over this doctor.
  std::shared_ptr<modules::Module> Module();

  // The most sessions kept before idle ones are evicted, and the idle time that evicts.
  static constexpr size_t kMaxLive = 2000;

 private:
  struct LiveHealth {
    Health h;
    Time written{};
    bool unsaved = false;  // reports came since the last save (two may share a millisecond)
  };
  void Save(const Context& ctx, const logging::Logger& log, const id::ID& session, const Health& h);

  std::atomic<bool> on_{false};
  std::shared_ptr<HealthStore> store_;
  mutable std::mutex mu_;
  std::unordered_map<id::ID, LiveHealth> live_;
};

// The built-in module "playback.doctor" (Docteur de lecture).
class DoctorModule final : public modules::Module, public modules::Purger {
 public:
  explicit DoctorModule(std::shared_ptr<Doctor> d) : d_(std::move(d)) {}
  Status Check(const Context&) override { return Ok(); }
  void Configure(const Context& ctx, bool enabled, const modules::Values& settings) override;
  modules::Manifest Manifest() const override;
  std::string Unavailable() const override { return ""; }
  Status Purge(const Context& ctx) override;

 private:
  std::shared_ptr<Doctor> d_;
};

}  // namespace quillmere::playback
