// The disk probe: the volume and disks under every online source and the data directory,
// one record per disk with its health and the SMART report smartctl left for it, the links
// between sources and disks, and the disk alerts raised or resolved after each probe.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "base/format.h"
#include "base/strings.h"
#include "guardian/guardian.h"

namespace quillmere::guardian {

namespace {

// The limit is 4,194,304 bytes. ReadSmart skips only larger files, so one of exactly this size is
// still read.
constexpr int64_t kMaxSmartBytes = int64_t{4} << 20;
constexpr Duration kStale = hours(48);

// A whole number of the report, read as unsigned 64 bits; absent when it is not one.
std::optional<uint64_t> Unsigned(const nlohmann::json& j, std::initializer_list<const char*> keys) {
  // Walks one object level per key. A missing key, or a step that is not an object, gives an
  // absent value rather than an exception, so callers can pass unchecked parts of a report.
  const nlohmann::json* at = &j;
  for (const char* k : keys) {
    if (!at->is_object()) return std::nullopt;
    auto it = at->find(k);
    if (it == at->end()) return std::nullopt;
    at = &*it;
  }
  if (at->is_number_unsigned()) return at->get<uint64_t>();
  // The JSON parser stores non-negative integers as unsigned, so a signed one is usually negative
  // and ends up absent. A fraction such as 5.0 is absent too.
  if (at->is_number_integer() && at->get<int64_t>() >= 0) return static_cast<uint64_t>(at->get<int64_t>());
  return std::nullopt;
}

// Clamps instead of wrapping: 2^64-1 becomes INT64_MAX, where a plain cast would give -1 and upset
// the comparisons in Degrading.
std::optional<int64_t> Signed(std::optional<uint64_t> v) {
  if (!v) return std::nullopt;
  return static_cast<int64_t>(std::min<uint64_t>(*v, static_cast<uint64_t>(INT64_MAX)));
}

// The share free of the fullest volume whose space is known.
struct Fullest {
  const VolumeHealth* volume = nullptr;
  double share = 0;
};
// Picks the smallest free share, not the fewest free bytes: 50 of 1000 free (0.05) beats 20 of 100
// (0.2). Volumes with a missing or non-positive total are skipped, which also avoids dividing by
// zero. The pointer refers into h and lives no longer than it; it is null when no volume
// qualifies.
Fullest FullestVolume(const Health& h) {
  Fullest out;
  for (const VolumeHealth& v : h.volumes) {
    if (!v.free_bytes || !v.total_bytes || *v.total_bytes <= 0) continue;
    double share = static_cast<double>(*v.free_bytes) / static_cast<double>(*v.total_bytes);
    if (!out.volume || share < out.share) out = {&v, share};
  }
  return out;
}

}  // namespace

std::string Stamp(Time t) { return FormatRFC3339(std::chrono::floor<seconds>(t)); }

nlohmann::ordered_json ToJSON(const DiskResult& r) {
  return {{"disks", r.disks}, {"absent", r.absent}, {"sources_located", r.located}};
}

std::optional<Smart> ParseSmart(std::string_view data, Time mtime) {
  // With exceptions turned off, malformed text comes back as a discarded value, tested on the next
  // line.
  nlohmann::json j = nlohmann::json::parse(data, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto dev = j.find("device");
  if (dev == j.end() || !dev->is_object()) return std::nullopt;
  auto name = dev->find("name");
  if (name == dev->end() || !name->is_string() || name->get<std::string>().empty()) return std::nullopt;
  Smart s;
  s.device = name->get<std::string>();
  // Trimmed because FindSmart compares serials exactly or looks for them inside the disk key,
  // where padding would spoil the match.
  if (auto serial = j.find("serial_number"); serial != j.end() && serial->is_string()) {
    s.serial = std::string(strings::TrimSpace(serial->get<std::string>()));
  }
  s.at = mtime;
  // The report's own time replaces mtime only between 1 and 2^33-1 seconds. Values in that range
  // also fit a signed 64-bit count of nanoseconds (about 8.59e18 against 9.22e18).
  if (std::optional<uint64_t> t = Unsigned(j, {"local_time", "time_t"}); t && *t > 0 && *t < (uint64_t{1} << 33)) {
    s.at = Time(seconds(static_cast<int64_t>(*t)));
  }
  // Three outcomes: a boolean verdict sets passed; a status without one leaves both passed and
  // unavailable unset; no status at all fills unavailable with a reason.
  if (auto status = j.find("smart_status"); status != j.end()) {
    if (status->is_object()) {
      if (auto passed = status->find("passed"); passed != status->end() && passed->is_boolean()) {
        s.passed = passed->get<bool>();
      }
    }
  } else {
    // Fallback text, replaced by the first non-empty message of severity "error" if the report has
    // one.
    s.unavailable = "no SMART answer";
    if (auto sc = j.find("smartctl"); sc != j.end() && sc->is_object()) {
      if (auto msgs = sc->find("messages"); msgs != sc->end() && msgs->is_array()) {
        for (const nlohmann::json& m : *msgs) {
          if (!m.is_object()) continue;
          auto sev = m.find("severity"), text = m.find("string");
          if (sev == m.end() || text == m.end() || !sev->is_string() || !text->is_string()) continue;
          if (sev->get<std::string>() != "error" || text->get<std::string>().empty()) continue;
          s.unavailable = text->get<std::string>();
          break;
        }
      }
    }
  }
  s.temperature_c = Signed(Unsigned(j, {"temperature", "current"}));
  s.power_on_hours = Signed(Unsigned(j, {"power_on_time", "hours"}));
  if (auto attrs = j.find("ata_smart_attributes"); attrs != j.end() && attrs->is_object()) {
    if (auto table = attrs->find("table"); table != attrs->end() && table->is_array()) {
      for (const nlohmann::json& row : *table) {
        std::optional<uint64_t> id = Unsigned(row, {"id"});
        std::optional<uint64_t> raw = Unsigned(row, {"raw", "value"});
        if (!id || !raw) continue;
        // The low 32 bits: vendors pack other counters into the high ones.
        int64_t low = static_cast<int64_t>(*raw & 0xffffffffu);
        // A raw value of 0x500000003 is kept as 3. Should an id occur twice, the later row wins.
        if (*id == 5) s.reallocated = low;
        if (*id == 197) s.pending = low;
        if (*id == 198) s.uncorrectable = low;
      }
    }
  }
  // These counters are taken whole and clamped only at INT64_MAX, unlike the ATA raw values above,
  // which are cut to 32 bits.
  if (j.contains("nvme_smart_health_information_log")) {
    s.media_errors = Signed(Unsigned(j, {"nvme_smart_health_information_log", "media_errors"}));
    s.percent_used = Signed(Unsigned(j, {"nvme_smart_health_information_log", "percentage_used"}));
  }
  return s;
}

std::vector<Smart> ReadSmart(const std::string& dir) {
  std::vector<Smart> out;
  if (dir.empty()) return out;
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code passed in, a folder that cannot be opened yields no entries, so the probe
  // goes on without reports.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string n = e.path().filename().string();
    // The length test leaves out a file named just ".json".
    if (n.size() > 5 && n.ends_with(".json")) names.push_back(n);
  }
  // Directory order is unspecified. Sorting makes FindSmart, which takes the first match, choose
  // the same report on every probe.
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    const std::string p = dir + "/" + n;
    struct stat st {};
    // Checked before opening, since opening something like a named pipe could block. stat follows
    // symbolic links, so a link to a regular file is accepted.
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxSmartBytes) continue;
    std::ifstream in(p, std::ios::binary);
    if (!in) continue;
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) continue;
    Time mtime = Time(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec));
    if (std::optional<Smart> s = ParseSmart(data, mtime)) out.push_back(std::move(*s));
  }
  return out;
}

// Two full passes, so a serial match in a later report beats a name match in an earlier one. The
// result points into reports, which must outlive it.
const Smart* FindSmart(const std::vector<Smart>& reports, const Disk& d) {
  for (const Smart& s : reports) {
    // The empty test matters: searching for an empty string succeeds in any key, so a report
    // without a serial would match every disk.
    if (!s.serial.empty() && (s.serial == d.serial || d.key.find(s.serial) != std::string::npos)) return &s;
  }
  if (d.name.empty()) return nullptr;
  for (const Smart& s : reports) {
    // Name "sda" matches the devices "sda" and "/dev/sda"; the slash keeps out "/dev/xsda".
    if (s.device == d.name || s.device.ends_with("/" + d.name)) return &s;
  }
  return nullptr;
}

// Counters of 2 then 4 reallocated, with media errors at 1 both times, give "reallocated: 2 → 4,
// media errors: 1" and true. A counter that fell, or has no earlier value, is listed without
// counting as growth.
std::pair<std::string, bool> Degrading(const std::optional<Smart>& cur, const std::optional<Smart>& prev) {
  if (!cur) return {"", false};
  struct Counter {
    const char* name;
    std::optional<int64_t> Smart::*field;
  };
  static constexpr Counter kCounters[] = {{"reallocated", &Smart::reallocated},
                                          {"pending", &Smart::pending},
                                          {"uncorrectable", &Smart::uncorrectable},
                                          {"media errors", &Smart::media_errors}};
  std::vector<std::string> parts;
  bool grew = false;
  for (const Counter& c : kCounters) {
    const std::optional<int64_t>& now = (*cur).*c.field;
    // Zero counters are left out, so an empty text with a report present means no wear, which
    // Evaluate relies on to resolve the alert.
    if (!now || *now == 0) continue;
    if (prev && ((*prev).*c.field) && *((*prev).*c.field) < *now) {
      parts.push_back(Sprintf("%s: %d → %d", c.name, *((*prev).*c.field), *now));
      grew = true;
    } else {
      parts.push_back(Sprintf("%s: %d", c.name, *now));
    }
  }
  return {strings::Join(parts, ", "), grew};
}

// A false condition resolves whatever is open. A true one raises an event, unless one of the same
// severity is open. When the severity changes, say low space going from warning to critical, the
// old event is resolved first, so the two do not stay open together.
Status Service::Condition(const Context& ctx, std::string_view kind, std::string_view severity, const id::ID& disk,
                          bool active, const std::string& detail) {
  std::optional<Event> open = TRY(o_.store->OpenEvent(ctx, kind, std::nullopt, disk));
  std::vector<std::string> kinds = {std::string(kind)};
  if (!active) {
    if (open) TRY(o_.store->Resolve(ctx, kinds, std::nullopt, disk, NowMs()));
    return Ok();
  }
  // The open event keeps its first detail. Acknowledged events count as open too, so an
  // acknowledged alert is not raised again while the condition lasts.
  if (open && open->severity == severity) return Ok();
  if (open) TRY(o_.store->Resolve(ctx, kinds, std::nullopt, disk, NowMs()));
  if (severity == kSeverityCritical) {
    log_.Warn(ctx, "guardian: disk alert", logging::String("kind", std::string(kind)),
              logging::String("detail", detail));
  }
  return AddEvent(ctx, kind, severity, std::nullopt, disk, detail);
}

Status Service::Evaluate(const Context& ctx, bool present, Time at, const DiskRecord& d, const DiskRecord& prev) {
  // An absent disk has only its stored, older health, so the other alerts are left as they were
  // instead of being judged on it.
  if (!present) {
    return Condition(ctx, kKindDiskAbsent, kSeverityCritical, d.id, true, "last seen " + Stamp(d.last_seen));
  }
  TRY(Condition(ctx, kKindDiskAbsent, kSeverityCritical, d.id, false, ""));

  std::string ro_detail;
  // Either the disk's own flag or any of its volumes is enough. The detail names the last
  // read-only volume, and stays empty when only the disk is flagged.
  bool read_only = d.health.read_only;
  for (const VolumeHealth& v : d.health.volumes) {
    if (!v.read_only) continue;
    read_only = true;
    ro_detail = v.mount_point;
  }
  TRY(Condition(ctx, kKindReadOnly, kSeverityCritical, d.id, read_only, ro_detail));

  Fullest full = FullestVolume(d.health);
  std::string_view space_severity;
  // Both bounds are strict: a free share of exactly 0.03 is a warning, and exactly 0.1 raises
  // nothing.
  if (full.volume && full.share < 0.03) {
    space_severity = kSeverityCritical;
  } else if (full.volume && full.share < 0.1) {
    space_severity = kSeverityWarning;
  }
  // An empty severity means the condition is false. The warning passed in its place is unused,
  // because Condition ignores severity when it resolves.
  TRY(Condition(ctx, kKindLowSpace, space_severity.empty() ? kSeverityWarning : space_severity, d.id,
                !space_severity.empty(),
                full.volume ? Sprintf("%s: %.1f %% free", full.volume->mount_point, full.share * 100) : ""));

  // Added directly rather than through Condition, so each growth gets its own event, such as "4 →
  // 7". A first sighting has no earlier count, and a counter that went down raises nothing.
  if (d.health.io_errors && prev.health.io_errors && *prev.health.io_errors < *d.health.io_errors) {
    TRY(AddEvent(ctx, kKindIOErrors, kSeverityWarning, std::nullopt, d.id,
                 Sprintf("%d → %d", *prev.health.io_errors, *d.health.io_errors)));
    log_.Warn(ctx, "guardian: a disk reports new I/O errors", logging::String("disk", d.label),
              logging::Int64("errors", *d.health.io_errors));
  }

  const std::optional<Smart>& smart = d.health.smart;
  // Only an explicit false verdict raises this; a missing report or verdict counts as not failing.
  TRY(Condition(ctx, kKindSmartFailing, kSeverityCritical, d.id, smart && smart->passed && !*smart->passed,
                "SMART overall assessment: failed"));
  // A report dated in the future gives a negative age and is not stale; an unset time is not
  // judged.
  bool stale = smart && smart->at != Time{} && at - smart->at > kStale;
  TRY(Condition(ctx, kKindSmartStale, kSeverityWarning, d.id, stale,
                smart ? "report of " + Stamp(smart->at) : std::string()));

  auto [text, grew] = Degrading(smart, prev.health.smart);
  if (grew) {
    // Each growth is announced again, even while an earlier one is open.
    TRY(o_.store->Resolve(ctx, {std::string(kKindSmartDegrading)}, std::nullopt, d.id, at));
    TRY(AddEvent(ctx, kKindSmartDegrading, kSeverityWarning, std::nullopt, d.id, text));
  } else if (!text.empty()) {
    // Wear without growth is raised once and then left alone while that event is open.
    TRY(Condition(ctx, kKindSmartDegrading, kSeverityWarning, d.id, true, text));
  } else if (smart) {
    // Resolved only when a report is there and shows no wear. Without a report nothing changes, as
    // its absence says nothing about the counters.
    TRY(Condition(ctx, kKindSmartDegrading, kSeverityWarning, d.id, false, ""));
  }
  return Ok();
}

Result<DiskResult> Service::ProbeDisks(const Context& ctx) {
  // Taken once for the whole probe: SaveDisks receives it, and a saved disk counts as present when
  // its last_seen equals it. A second clock reading would break that comparison.
  const Time at = NowMs();
  std::vector<SourceRef> sources;
  if (o_.sources) sources = TRY(o_.sources(ctx));
  // Must be read before SaveDisks, because Evaluate finds growth by comparing with the health
  // stored by the earlier probe.
  std::vector<DiskRecord> stored = TRY(o_.store->Disks(ctx));
  std::map<std::string, DiskRecord> previous;
  for (DiskRecord& d : stored) previous[d.key] = std::move(d);
  std::vector<Smart> reports = ReadSmart(o_.smart_dir);

  std::map<std::string, DiskRecord> records;
  // Keeps the order in which disks were first met, since the map sorts by key.
  std::vector<std::string> order;
  // Adds a volume's disks (or the volume itself) to the records; the keys to link.
  auto add = [&](const Volume& v, bool server) {
    VolumeHealth vh{.mount_point = v.mount_point,
                    .fs_type = v.fs_type,
                    .device = v.device,
                    .read_only = v.read_only,
                    .redundant = v.redundant,
                    .raid_level = v.raid_level,
                    .degraded = v.degraded};
    if (v.space_known) {
      vh.free_bytes = v.free;
      vh.total_bytes = v.total;
    }
    auto place = [&](DiskRecord fresh) {
      auto it = records.find(fresh.key);
      // A key already recorded keeps its first record, and only the server mark and a new mount
      // point are merged in. Two sources on the same mount of one disk thus give one record with
      // one volume.
      if (it == records.end()) {
        order.push_back(fresh.key);
        it = records.emplace(fresh.key, std::move(fresh)).first;
      }
      DiskRecord& r = it->second;
      // Only ever set, so a disk shared by a source and the data directory keeps the mark.
      if (server) r.server_data = true;
      bool known = std::any_of(r.health.volumes.begin(), r.health.volumes.end(),
                               [&](const VolumeHealth& x) { return x.mount_point == vh.mount_point; });
      if (!known) r.health.volumes.push_back(vh);
      return r.key;
    };
    std::vector<std::string> keys;
    // When no disks are known under the volume, it stands in as a single record under its own key.
    if (v.disks.empty()) {
      keys.push_back(place({.key = v.key, .kind = v.kind, .label = v.device.empty() ? v.mount_point : v.device}));
      return keys;
    }
    for (const Disk& d : v.disks) {
      const Smart* s = FindSmart(reports, d);
      Health h{.name = d.name,
               .model = d.model,
               .serial = d.serial,
               .size_bytes = d.size_bytes,
               .rotational = d.rotational,
               .removable = d.removable,
               .read_only = d.read_only,
               .io_errors = d.io_errors};
      if (s) h.smart = *s;
      keys.push_back(place({.key = d.key, .kind = "disk", .label = d.model.empty() ? d.name : d.model, .health = h}));
    }
    return keys;
  };

  const auto& locate = o_.locate;
  DiskResult out;
  std::vector<SourceLink> links;
  std::vector<id::ID> located;
  for (const SourceRef& s : sources) {
    if (!s.online) continue;
    Result<Volume> v = locate(s.root);
    // A source that cannot be located is logged and skipped; the others are still probed.
    if (!v) {
      log_.Debug(ctx, "guardian: source not located", logging::String("source", id::Encode("src", s.id)),
                 logging::Err(v.error()));
      continue;
    }
    located.push_back(s.id);
    // A volume over two disks gives two links, both with the volume's redundant flag. They name
    // the disk by key, as these fresh records carry no id yet.
    for (const std::string& key : add(*v, false)) {
      links.push_back({.source_id = s.id, .disk_key = key, .redundant = v->redundant});
    }
    ++out.located;
  }
  // The data directory marks its disks as holding server data, but adds no link and is not counted
  // as a located source.
  if (!o_.data_dir.empty()) {
    if (Result<Volume> v = locate(o_.data_dir)) add(*v, true);
  }
  std::vector<DiskRecord> fresh;
  fresh.reserve(order.size());
  // Each key is in order once, so no record is moved from twice.
  for (const std::string& k : order) fresh.push_back(std::move(records[k]));
  std::vector<DiskRecord> saved = TRY(o_.store->SaveDisks(ctx, fresh, links, located, at));
  for (const DiskRecord& d : saved) {
    bool present = d.last_seen == at;
    auto prev = previous.find(d.key);
    // A disk met for the first time is compared with an empty record, so its existing counters do
    // not count as growth.
    TRY(Evaluate(ctx, present, at, d, prev == previous.end() ? DiskRecord{} : prev->second));
    ++out.disks;
    if (!present) ++out.absent;
  }
  Publish();
  return out;
}

}  // namespace quillmere::guardian
