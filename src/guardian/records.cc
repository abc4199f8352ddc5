// The guardian's records: their fixed tables, JSON forms and the sums line format.
#include "base/format.h"
#include "guardian/guardian.h"

namespace quillmere::guardian {

// Holds the fixed answers and text forms the rest of the guardian relies on: coded errors,
// severity ranks, problem kinds, JSON for disk health and passes, and checksum lines. Disk health
// goes both ways: ToJSON leaves out most values that are empty, false or unknown, and
// HealthFromJSON keeps a field's default when its key is missing, so the two must change together.
// Pass states and results are only written, not read back.
const Error kErrNotFound = NewCodedError("guardian.Error", "not_found", 404, "guardian: not found");
const Error kErrNothingToAccept =
    NewCodedError("guardian.Error", "nothing_to_accept", 409, "guardian: nothing to accept");

// ResolveFile hands this list to the store to close a file's open events. A new kind of file alert
// must be added here, or a later good read will not close it; replaced, recovered and accepted are
// mere notes and stay out.
std::vector<std::string> FileProblemKinds() {
  return {std::string(kKindCorrupted), std::string(kKindUnstable), std::string(kKindUnreadable),
          std::string(kKindRewritten)};
}

// Lower is more severe. An unknown text gets 3, outside the known range, so that a caller can tell
// it apart and decide, as Overview does.
int SeverityRank(std::string_view severity) {
  if (severity == kSeverityCritical) return 0;
  if (severity == kSeverityWarning) return 1;
  if (severity == kSeverityInfo) return 2;
  return 3;
}

// Compares exact lower-case names; any other text, such as raid0 or an empty level, counts as not
// redundant.
bool RedundantRaid(std::string_view level) {
  return level == "raid1" || level == "raid4" || level == "raid5" || level == "raid6" || level == "raid10";
}

// The pass uses this text for its current file and in its log lines, so a private file's path does
// not show there.
std::string Candidate::Shown() const { return is_private ? "(espace privé)" : rel_path; }

namespace {

nlohmann::ordered_json VolumeJSON(const VolumeHealth& v) {
  nlohmann::ordered_json j;
  j["mount_point"] = v.mount_point;
  if (!v.fs_type.empty()) j["fs_type"] = v.fs_type;
  if (!v.device.empty()) j["device"] = v.device;
  if (v.read_only) j["read_only"] = true;
  // Tests whether the value is known, not whether it is zero: a full volume still reports 0 free
  // bytes.
  if (v.free_bytes) j["free_bytes"] = *v.free_bytes;
  if (v.total_bytes) j["total_bytes"] = *v.total_bytes;
  if (v.redundant) j["redundant"] = true;
  if (!v.raid_level.empty()) j["raid_level"] = v.raid_level;
  if (v.degraded != 0) j["degraded"] = v.degraded;
  return j;
}

nlohmann::ordered_json SmartJSON(const Smart& s) {
  nlohmann::ordered_json j;
  j["at"] = FormatRFC3339(s.at);
  if (s.passed) j["passed"] = *s.passed;
  // A missing key means the disk gave no such value, while a 0 is a real reading and is written.
  auto num = [&](const char* key, const std::optional<int64_t>& v) {
    if (v) j[key] = *v;
  };
  num("temperature_c", s.temperature_c);
  num("power_on_hours", s.power_on_hours);
  num("reallocated", s.reallocated);
  num("pending", s.pending);
  num("uncorrectable", s.uncorrectable);
  num("media_errors", s.media_errors);
  num("percent_used", s.percent_used);
  if (!s.unavailable.empty()) j["unavailable"] = s.unavailable;
  return j;
}

// The stored JSON was written by ToJSON; anything else in it is read as far as it makes sense.
template <class T>
Status Read(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  // Leaves out untouched, so the caller's default stands; a null is treated like a missing key.
  if (it == j.end() || it->is_null()) return Ok();
  // A value of the wrong type, such as a text under size_bytes, throws inside the JSON library; it
  // becomes an error naming the key.
  try {
    out = it->get<T>();
  } catch (const nlohmann::json::exception& e) {
    return Fail(Errorf("%s: %s", key, e.what()));
  }
  return Ok();
}

// Looks for the key itself, because Read also succeeds when it is missing: without this test an
// unknown value would turn into a known 0.
template <class T>
Status ReadOpt(const nlohmann::json& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Ok();
  T v{};
  TRY(Read(j, key, v));
  out = v;
  return Ok();
}

}  // namespace

nlohmann::ordered_json ToJSON(const Health& h) {
  nlohmann::ordered_json j;
  if (!h.name.empty()) j["name"] = h.name;
  if (!h.model.empty()) j["model"] = h.model;
  if (!h.serial.empty()) j["serial"] = h.serial;
  if (h.size_bytes != 0) j["size_bytes"] = h.size_bytes;
  if (h.rotational) j["rotational"] = true;
  if (h.removable) j["removable"] = true;
  if (h.read_only) j["read_only"] = true;
  if (h.io_errors) j["io_errors"] = *h.io_errors;
  j["volumes"] = nlohmann::ordered_json::array();
  for (const VolumeHealth& v : h.volumes) j["volumes"].push_back(VolumeJSON(v));
  if (h.smart) j["smart"] = SmartJSON(*h.smart);
  return j;
}

Result<Health> HealthFromJSON(std::string_view text) {
  // With exceptions turned off, broken text gives a discarded value, which the next line refuses
  // along with arrays and plain values.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail(Error::New("not a JSON object"));
  Health h;
  TRY(Read(j, "name", h.name));
  TRY(Read(j, "model", h.model));
  TRY(Read(j, "serial", h.serial));
  TRY(Read(j, "size_bytes", h.size_bytes));
  TRY(Read(j, "rotational", h.rotational));
  TRY(Read(j, "removable", h.removable));
  TRY(Read(j, "read_only", h.read_only));
  TRY(ReadOpt(j, "io_errors", h.io_errors));
  // Volumes that are missing or not an array are passed over, but one element that is not an
  // object fails the whole record.
  if (auto vols = j.find("volumes"); vols != j.end() && vols->is_array()) {
    for (const nlohmann::json& vj : *vols) {
      if (!vj.is_object()) return Fail(Error::New("volumes: not an object"));
      VolumeHealth v;
      TRY(Read(vj, "mount_point", v.mount_point));
      TRY(Read(vj, "fs_type", v.fs_type));
      TRY(Read(vj, "device", v.device));
      TRY(Read(vj, "read_only", v.read_only));
      TRY(ReadOpt(vj, "free_bytes", v.free_bytes));
      TRY(ReadOpt(vj, "total_bytes", v.total_bytes));
      TRY(Read(vj, "redundant", v.redundant));
      TRY(Read(vj, "raid_level", v.raid_level));
      TRY(Read(vj, "degraded", v.degraded));
      h.volumes.push_back(std::move(v));
    }
  }
  if (auto sj = j.find("smart"); sj != j.end() && sj->is_object()) {
    Smart s;
    std::string at;
    TRY(Read(*sj, "at", at));
    // An empty time keeps the default; a malformed one fails the whole record.
    if (!at.empty()) s.at = TRY_WRAP(ParseRFC3339(at), "smart at: %w");
    TRY(ReadOpt(*sj, "passed", s.passed));
    TRY(ReadOpt(*sj, "temperature_c", s.temperature_c));
    TRY(ReadOpt(*sj, "power_on_hours", s.power_on_hours));
    TRY(ReadOpt(*sj, "reallocated", s.reallocated));
    TRY(ReadOpt(*sj, "pending", s.pending));
    TRY(ReadOpt(*sj, "uncorrectable", s.uncorrectable));
    TRY(ReadOpt(*sj, "media_errors", s.media_errors));
    TRY(ReadOpt(*sj, "percent_used", s.percent_used));
    TRY(Read(*sj, "unavailable", s.unavailable));
    h.smart = std::move(s);
  }
  return h;
}

nlohmann::ordered_json ToJSON(const PassState& s) {
  nlohmann::ordered_json j;
  j["running"] = s.running;
  j["paused"] = s.paused;
  if (s.started_at) j["started_at"] = FormatRFC3339(*s.started_at);
  j["read_bytes"] = s.read_bytes;
  return j;
}

// The counts without a test are written even at 0; for the others, a missing key means 0.
nlohmann::ordered_json ToJSON(const PassResult& r) {
  nlohmann::ordered_json j;
  j["hashed"] = r.hashed;
  j["verified"] = r.verified;
  j["replaced"] = r.replaced;
  if (r.rewritten != 0) j["rewritten"] = r.rewritten;
  if (r.corrupted != 0) j["corrupted"] = r.corrupted;
  if (r.unreadable != 0) j["unreadable"] = r.unreadable;
  if (r.skipped != 0) j["skipped"] = r.skipped;
  j["bytes"] = r.bytes;
  j["left"] = r.left;
  if (r.paused_ms != 0) j["paused_ms"] = r.paused_ms;
  return j;
}

// Works in one pass over the original bytes, so a backslash it adds is never escaped again. A name
// made of a, a newline, b, a backslash and c becomes a\nb\\c.
std::string EscapeName(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 8);
  for (char c : name) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out;
}

std::string SumsLine(const SumLine& l) {
  std::string hex = Sprintf("%x", std::string(l.digest.begin(), l.digest.end()));
  // sha256sum -c reads a line that starts with a backslash as an escaped name, and unescapes
  // only these two sequences; every other name is written as it is.
  bool escape = l.rel_path.find_first_of("\\\n") != std::string::npos;
  // The leading backslash and the escaped name go together: the name a\b gives a line that starts
  // with a backslash and ends in a\\b. With only one of the two, the reader would look for another
  // name.
  return Sprintf("%s%s  %s\n", escape ? "\\" : "", hex, escape ? EscapeName(l.rel_path) : l.rel_path);
}

}  // namespace quillmere::guardian
