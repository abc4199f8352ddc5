// The playback doctor: its measures, its diagnosis and its module.
#include "playback/doctor.h"

#include <cmath>

#include "playback/service.h"

namespace quillmere::playback {

// Keeps running sums of a session's progress reports and turns them, with the session's events and
// plan, into findings and a verdict. Observe seeds a session from its saved row, adds the report
// under mu_ and copies the sums out, so that Save runs once the lock is released; Flush takes the
// entry out of live_ and saves what is still unsaved. Diagnose and its helpers work from their
// arguments alone and touch no shared state. The module's Configure drives SetOn, and on_ gates
// both Observe and the save in Flush.
const quillmere::Error kErrDoctorOff = NewError("module_disabled", 403, "the playback doctor module is off");

namespace {

constexpr Duration kSaveEvery = seconds(60);
constexpr Duration kEvictIdle = minutes(5);

double Round2(double v) { return std::round(v * 100) / 100; }

Finding Make(std::string code, std::string cause, std::string severity, std::string fix = "") {
  return Finding{.code = std::move(code), .cause = std::move(cause), .severity = std::move(severity),
                 .fix = std::move(fix)};
}

// Strings are taken as they are because dump would put quotes around them; the number 1080 becomes
// the text 1080.
std::string TextOf(const nlohmann::ordered_json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

bool OneOf(std::string_view code, std::initializer_list<std::string_view> list) {
  for (std::string_view c : list) {
    if (c == code) return true;
  }
  return false;
}

}  // namespace

nlohmann::ordered_json ToJSON(const Finding& f) {
  nlohmann::ordered_json j;
  j["code"] = f.code;
  j["cause"] = f.cause;
  j["severity"] = f.severity;
  if (!f.fix.empty()) j["fix"] = f.fix;
  if (!f.params.empty()) j["params"] = f.params;
  return j;
}

nlohmann::ordered_json MeasuresJSON(const std::optional<Health>& m) {
  nlohmann::ordered_json j;
  Health h = m.value_or(Health{});
  j["samples"] = h.samples;
  // ordered_json keeps insertion order, so laying down the nulls first fixes the key order; the
  // later assignments replace values in place.
  j["throughput_min_bps"] = nullptr;
  j["throughput_avg_bps"] = nullptr;
  j["needed_bps"] = nullptr;
  j["buffer_min_ms"] = nullptr;
  j["speed_min"] = nullptr;
  j["speed_avg"] = nullptr;
  if (!m) return j;
  if (h.tp_n > 0) {
    j["throughput_min_bps"] = h.tp_min;
    j["throughput_avg_bps"] = h.tp_sum / h.tp_n;
  }
  if (h.needed_bps > 0) j["needed_bps"] = h.needed_bps;
  // A negative minimum means no reading yet, while 0 is a real reading of an empty buffer and is
  // reported.
  if (h.buffer_min >= 0) j["buffer_min_ms"] = h.buffer_min;
  if (h.speed_n > 0) {
    j["speed_min"] = Round2(h.speed_min);
    j["speed_avg"] = Round2(h.speed_sum / static_cast<double>(h.speed_n));
  }
  return j;
}

nlohmann::ordered_json ToJSON(const Diagnosis& d) {
  nlohmann::ordered_json j;
  j["session_id"] = d.session_id;
  j["live"] = d.live;
  j["mode"] = d.mode;
  j["network"] = d.network;
  j["verdict"] = d.verdict;
  j["stalls"] = d.stalls;
  j["stall_ms"] = d.stall_ms;
  j["software_fallback"] = d.software_fallback;
  j["findings"] = nlohmann::ordered_json::array();
  for (const Finding& f : d.findings) j["findings"].push_back(ToJSON(f));
  j["measures"] = MeasuresJSON(d.measures);
  return j;
}

// Events started, playing, buffering at 10.0 s, playing at 12.5 s give one stall of 2500 ms. The
// loop begins at 1 since the kind before decides, so a first event does not count.
Stalls StallCount(const std::vector<SessionEvent>& events, Time now, bool live) {
  Stalls s;
  for (size_t i = 1; i < events.size(); ++i) {
    const SessionEvent& e = events[i];
    const std::string& before = events[i - 1].kind;
    if (e.kind != "buffering" || before == "started" || before == "seek" || before == "buffering") continue;
    // A stall ends at the next event, whatever its kind. Without one, a finished session uses
    // e.at, which counts the stall but adds 0 ms.
    Time end = i + 1 < events.size() ? events[i + 1].at : (live ? now : e.at);
    ++s.count;
    int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - e.at).count();
    if (ms > 0) s.ms += ms;
  }
  return s;
}

std::optional<Finding> ReasonFinding(const Reason& r, bool server_too_slow) {
  const std::string& c = r.code;
  if (c == "subtitle_converted" || c == "audio_track_selection") return std::nullopt;
  Finding f = Make("plan." + c, "file", "info");
  if (OneOf(c, {"hdr_tone_mapped", "hdr_tonemap_unavailable"})) {
    f.cause = "client";
  } else if (OneOf(c, {"hdr_unsupported", "container_unsupported", "video_codec_unsupported",
                       "audio_codec_unsupported", "client_profile_fallback", "video_profile_unsupported",
                       "audio_channels_unsupported", "video_resolution_exceeds_limit"})) {
    f.cause = "client";
    f.fix = "device_cannot_read";
  } else if (c == "server_too_slow") {
    f.cause = "server";
    f.severity = "warning";
  } else if (c == "output_limited_by_server") {
    f.cause = "server";
  } else if (c == "user_policy_limit") {
    f.cause = "settings";
    f.fix = "account_limit";
  } else if (OneOf(c, {"bitrate_exceeds_limit", "user_requested_quality"})) {
    f.cause = "settings";
    f.fix = "quality_choice";
  } else if (c == "subtitle_burn_in_required") {
    f.severity = server_too_slow ? "warning" : "info";
    f.fix = "pick_text_subtitles";
  }
  if (r.params.is_object()) {
    for (auto it = r.params.begin(); it != r.params.end(); ++it) f.params[it.key()] = TextOf(it.value());
  }
  return f;
}

Diagnosis Diagnose(const Plan& plan, std::string_view network, const std::vector<SessionEvent>& events,
                   const std::optional<Health>& m, Time now, bool live) {
  Diagnosis d;
  d.mode = plan.mode;
  d.network = std::string(network);
  d.live = live;
  Stalls st = StallCount(events, now, live);
  d.stalls = st.count;
  d.stall_ms = st.ms;
  std::vector<std::string> errors;
  for (const SessionEvent& e : events) {
    if (e.kind == "client_error") errors.push_back(e.detail);
    if (e.kind == "software_fallback") d.software_fallback = true;
  }
  d.measures = m;
  // Needs three throughput readings and 30 % of them low: 1 of 3 is enough, 2 of 10 is not.
  const bool net_slow = m && m->tp_n >= 3 && static_cast<double>(m->tp_low) >= 0.3 * static_cast<double>(m->tp_n);
  // At least half the waits must find the conversion behind: 1 of 2 passes, 1 of 3 does not. The
  // test above 0 matters with no waits, where 0 >= 0 would hold.
  const bool server_slow =
      m && m->waits_behind > 0 && static_cast<double>(m->waits_behind) >= 0.5 * static_cast<double>(m->waits);
  // Slowness is reported as a problem just when playback stalled; the network and server findings
  // can appear together.
  if (d.stalls > 0) {
    if (net_slow) {
      Finding f = Make("network_too_slow", "network", "problem",
                       network == "remote" ? "lower_quality_remote" : "lower_quality_or_move_closer");
      f.params["throughput_bps"] = std::to_string(m->tp_min);
      if (m->needed_bps > 0) f.params["needed_bps"] = std::to_string(m->needed_bps);
      d.findings.push_back(std::move(f));
    }
    if (server_slow) {
      Finding f = Make("server_too_slow", "server", "problem",
                       plan.mode == kTranscode ? "enable_hardware_or_direct_play" : "server_busy");
      f.params["waits_behind"] = std::to_string(m->waits_behind);
      d.findings.push_back(std::move(f));
    }
    // Blames the device by elimination, and just when there were throughput readings or conversion
    // waits to rule the other two out.
    if (!net_slow && !server_slow && m && (m->tp_n > 0 || m->waits > 0)) {
      d.findings.push_back(Make("device_struggles", "client", "warning", "restart_or_other_device"));
    }
  }
  if (d.software_fallback) {
    d.findings.push_back(Make("hardware_gave_way", "server", "warning", "check_hardware_acceleration"));
  }
  if (plan.placement && OneOf(plan.placement->reason, {"best_chain_full", "cards_full_hybrid", "cards_full_processor"})) {
    Finding f = Make("chain_busy", "server", "info", "server_busy");
    f.params["chain"] = plan.placement->label.empty() ? plan.placement->chain : plan.placement->label;
    f.params["reason"] = plan.placement->reason;
    d.findings.push_back(std::move(f));
  }
  std::vector<std::string> seen;
  // Repeats are dropped on the whole text. A detail of "decode: bad frame" becomes error "decode"
  // and detail "bad frame"; without a colon and space the whole text is the error.
  for (const std::string& detail : errors) {
    if (std::find(seen.begin(), seen.end(), detail) != seen.end()) continue;
    seen.push_back(detail);
    Finding f = Make("client_error", "client", "problem");
    size_t cut = detail.find(": ");
    f.params["error"] = cut == std::string::npos ? detail : detail.substr(0, cut);
    if (cut != std::string::npos && cut + 2 < detail.size()) f.params["detail"] = detail.substr(cut + 2);
    d.findings.push_back(std::move(f));
  }
  for (const Reason& r : plan.reasons) {
    if (std::optional<Finding> f = ReasonFinding(r, server_slow)) d.findings.push_back(std::move(*f));
  }
  if (d.stalls >= 1) {
    d.verdict = "stalled";
  } else if (m && m->samples >= 2) {
    d.verdict = "smooth";
  } else {
    d.verdict = "unknown";
  }
  return d;
}

void Doctor::SetOn(bool on) {
  // Lowered before the map is cleared, so that reports starting afterwards return early and do not
  // fill it again.
  on_.store(on);
  if (!on) {
    std::lock_guard lk(mu_);
    live_.clear();
  }
}

void Doctor::Observe(const Context& ctx, const logging::Logger& log, const std::optional<ConversionState>& conv,
                     Time now, const Record& r, const ProgressEvent& ev) {
  if (!On() || !store_) return;
  Health copy;
  bool save = false;
  {
    std::lock_guard lk(mu_);
    auto it = live_.find(r.id);
    if (it == live_.end()) {
      LiveHealth fresh;
      // Read under the lock so that two first reports cannot both build an entry. Carrying on from
      // the saved row keeps the sums going after an eviction or a restart.
      Result<std::optional<Health>> saved = store_->Health(ctx, r.id);
      if (saved && *saved) fresh.h = **saved;
      // Idle entries are looked for once the map holds kMaxLive sessions. If none has been idle
      // for five minutes, the new one is still added.
      if (live_.size() >= kMaxLive) {
        std::erase_if(live_, [&](const auto& kv) { return kv.second.h.updated_at < now - kEvictIdle; });
      }
      it = live_.emplace(r.id, std::move(fresh)).first;
    }
    Health& h = it->second.h;
    ++h.samples;
    int64_t needed = r.plan.media_bitrate;
    for (const Track& t : r.plan.tracks) {
      if (t.kind == "video" && t.action == "transcode") {
        needed = t.out_bitrate;
        break;
      }
    }
    if (needed > 0) h.needed_bps = needed;
    if (ev.throughput_bps > 0 && ev.state != "paused") {
      if (h.tp_n == 0 || ev.throughput_bps < h.tp_min) h.tp_min = ev.throughput_bps;
      ++h.tp_n;
      h.tp_sum += ev.throughput_bps;
      // Low means under 110 % of what is needed: with 8000000 needed, 8700000 counts as low and
      // 8900000 does not.
      if (needed > 0 && 1.1 * static_cast<double>(needed) > static_cast<double>(ev.throughput_bps)) ++h.tp_low;
    }
    // A paused or buffering player says nothing about how full the buffer stays in play, so those
    // reports are left out.
    if (ev.buffer_ms && ev.state == "playing" && (h.buffer_min < 0 || *ev.buffer_ms < h.buffer_min)) {
      h.buffer_min = *ev.buffer_ms;
    }
    if (conv) {
      if (conv->speed > 0 && ev.state == "playing") {
        if (h.speed_n == 0 || conv->speed < h.speed_min) h.speed_min = conv->speed;
        ++h.speed_n;
        h.speed_sum += conv->speed;
      }
      if (ev.state == "buffering") {
        ++h.waits;
        // Behind means less than 4 s produced past the player's position: at 60000 ms, 62 s
        // produced is behind and 70 s is not. Otherwise the wait is counted in waits alone.
        if (conv->produced < milliseconds(ev.position_ms) + seconds(4)) ++h.waits_behind;
      }
    }
    h.updated_at = now;
    it->second.unsaved = true;
    // Buffering saves at once, without waiting for the interval, so the stored row holds the
    // moment of the trouble.
    if (now - it->second.written >= kSaveEvery || ev.state == "buffering") {
      it->second.written = now;
      it->second.unsaved = false;
      copy = h;
      save = true;
    }
  }
  if (save) Save(ctx, log, r.id, copy);
}

void Doctor::Flush(const Context& ctx, const logging::Logger& log, const id::ID& session) {
  std::optional<LiveHealth> entry;
  {
    std::lock_guard lk(mu_);
    auto it = live_.find(session);
    if (it == live_.end()) return;
    // Taken out first, so a second Flush for the same session finds nothing, and the store call
    // runs outside the lock.
    entry = std::move(it->second);
    live_.erase(it);
  }
  if (On() && store_ && entry->unsaved) Save(ctx, log, session, entry->h);
}

std::optional<Health> Doctor::Live(const id::ID& session) const {
  std::lock_guard lk(mu_);
  auto it = live_.find(session);
  if (it == live_.end()) return std::nullopt;
  return it->second.h;
}

void Doctor::Save(const Context& ctx, const logging::Logger& log, const id::ID& session, const Health& h) {
  // WithoutCancel lets the write go on when the request that carried the report has been
  // cancelled. A failure is logged and not passed on, so playback is not disturbed.
  Status st = store_->SaveHealth(WithoutCancel(ctx), session, h);
  if (!st) log.Warn(ctx, "playback measures not kept", logging::Err(st.error()));
}

std::shared_ptr<modules::Module> Doctor::Module() { return std::make_shared<DoctorModule>(shared_from_this()); }

void DoctorModule::Configure(const Context&, bool enabled, const modules::Values&) { d_->SetOn(enabled); }

modules::Manifest DoctorModule::Manifest() const {
  return modules::Manifest{
      .id = "playback.doctor",
      .name = "Docteur de lecture",
      .description = "Répond à « pourquoi ça saccade ? » : il croise ce que mesurent l’appareil, le réseau et le "
                     "serveur pendant chaque lecture, puis dit d’où vient le problème et quoi faire. Les mesures "
                     "sont gardées avec l’historique des lectures.",
      .category = "system",
      .support = "experimental",
      .storage = {"la base : un résumé des mesures de chaque lecture"},
  };
}

Status DoctorModule::Purge(const Context& ctx) {
  // Deletes saved rows and leaves live_ alone; without a store there is nothing to delete.
  if (HealthStore* s = d_->Store()) return s->PurgeHealth(ctx);
  return Ok();
}

}  // namespace quillmere::playback
