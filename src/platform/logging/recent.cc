/*
 * Collects problem records into groups and turns them into JSON. Add flattens the attributes into
 * one sample, builds a grouping key and then, under the lock, updates the matching group or makes
 * a new one, dropping the least recently updated group when the collector is full. Get and
 * Snapshot hand out copies, so callers read them without the lock. A callback set with OnNew runs
 * after the lock is released.
 */
#include "platform/logging/recent.h"

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "base/url.h"

namespace quillmere::logging {

namespace recent_detail {

// Looks only at the part after the last dot, in lower case, and matches a word anywhere in it:
// "auth.Session_Token" gives session_token, which contains token.
bool SecretKey(std::string_view key) {
  std::string lower = strings::ToLower(key);
  std::string_view last = lower;
  if (size_t dot = last.rfind('.'); dot != std::string_view::npos) last = last.substr(dot + 1);
  static constexpr std::string_view kWords[] = {"token",    "secret",  "password", "passwd",       "setup_code",
                                                "api_key",  "apikey",  "cookie",   "authorization"};
  for (std::string_view w : kWords) {
    if (last.find(w) != std::string_view::npos) return true;
  }
  return false;
}

namespace {
// Drops every invalid byte sequence (a character split by a cut among them).
std::string DropInvalidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    strings::Rune r = strings::DecodeRune(s.substr(i));
    if (r.rune == strings::kRuneError && r.size == 1) {
      ++i;
      continue;
    }
    out.append(s.substr(i, r.size));
    i += r.size;
  }
  return out;
}
}  // namespace

// Keeps the last 4096 bytes when the key contains stderr and the first 4096 otherwise. The
// ellipsis comes on top of that, so a cut value can reach 4099 bytes.
std::string Cut(std::string_view key, std::string_view text) {
  if (text.size() <= kMaxValueBytes) return std::string(text);
  constexpr std::string_view kEllipsis = "\u2026";
  if (key.find("stderr") != std::string_view::npos) {
    return std::string(kEllipsis) + DropInvalidUTF8(text.substr(text.size() - kMaxValueBytes));
  }
  return DropInvalidUTF8(text.substr(0, kMaxValueBytes)) + std::string(kEllipsis);
}

std::string SourceText(const Value& v) {
  if (v.kind() != Value::Kind::kGroup) return v.Text();
  std::string function, file, line;
  for (const Attr& m : v.Group()) {
    if (m.key == "function") function = m.value.Resolve().Text();
    if (m.key == "file") file = m.value.Resolve().Text();
    if (m.key == "line") line = m.value.Resolve().Text();
  }
  return function + " (" + file + ":" + line + ")";
}

}  // namespace recent_detail

namespace {

using recent_detail::Cut;
using Step = std::function<void(const std::string& key, const Value& v)>;

// Walks nested groups and passes step the full dotted key: under the prefix "db.", a group pool
// holding size=4 gives "db.pool.size". A group without a name adds nothing to the path, and a
// plain value without a key is skipped.
void Flatten(const std::string& prefix, const Attr& a, const Step& step) {
  Value v = a.value.Resolve();
  if (v.kind() == Value::Kind::kGroup) {
    // A top-level source group stays whole, so that SourceText can turn its members into one
    // string.
    if (a.key == "source" && prefix.empty()) {
      step("source", v);
      return;
    }
    std::string inner = a.key.empty() ? prefix : prefix + a.key + ".";
    for (const Attr& m : v.Group()) Flatten(inner, m, step);
    return;
  }
  if (a.key.empty()) return;
  step(prefix + a.key, v);
}

std::string ValueText(const Value& v) {
  std::string text = v.Text();
  if (text.find("://") == std::string::npos) return text;
  return MaskURLSecrets(text);
}

uint64_t Fnv1a64(std::string_view s) {
  uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

Group CopyGroup(const Group& g) { return g; }

}  // namespace

// now_ is declared before started_ in the class, so the clock is ready when the start time is
// read.
Recent::Recent(int max_groups, int max_samples, std::function<quillmere::Time()> now)
    : now_(now ? std::move(now) : std::function<quillmere::Time()>(Now)),
      max_(static_cast<size_t>(max_groups < 1 ? kDefaultRecentGroups : max_groups)),
      samples_(static_cast<size_t>(max_samples < 1 ? kDefaultRecentSamples : max_samples)),
      started_(now_()) {}

std::shared_ptr<Recent> NewRecent(int max_groups, int max_samples) {
  return std::make_shared<Recent>(max_groups, max_samples);
}

void Recent::Add(const std::vector<Attr>& handler_attrs, std::string_view prefix, const Record& r,
                 const std::vector<Attr>& extras) {
  Sample sample;
  sample.time = IsZero(r.time) ? now_() : r.time;
  std::string component, source;
  // Runs for the handler's attributes, then the record's, then the extras, so a later value
  // replaces an earlier one under the same key. After 40 distinct attributes new keys are ignored,
  // but known ones are still updated.
  Step step = [&](const std::string& key, const Value& v) {
    if (key == "error") {
      sample.error = Cut(key, ValueText(v));
    } else if (key == "source") {
      source = recent_detail::SourceText(v);
    } else if (key == "component") {
      component = v.Text();
    } else if (key == "correlation_id") {
      sample.correlation_id = v.Text();
    } else if (auto it = sample.attrs.find(key); it != sample.attrs.end()) {
      it->second = recent_detail::SecretKey(key) ? "[masked]" : Cut(key, ValueText(v));
    } else if (sample.attrs.size() < kMaxSampleAttrs) {
      sample.attrs.emplace(key, recent_detail::SecretKey(key) ? "[masked]" : Cut(key, ValueText(v)));
    }
  };
  for (const Attr& a : handler_attrs) Flatten("", a, step);
  std::string group_prefix(prefix);
  for (const Attr& a : r.attrs) Flatten(group_prefix, a, step);
  for (const Attr& a : extras) Flatten(group_prefix, a, step);

  std::string level = LevelName(r.level);
  // Masking comes before the key is built, so messages that differ only in a masked part share one
  // group.
  std::string message = r.message.find("://") == std::string::npos ? r.message : MaskURLSecrets(r.message);
  std::string key = level;
  // The zero byte keeps the parts apart: component "ab" with message "c" must not give the same
  // key as "a" with "bc".
  key += '\0';
  key += component;
  key += '\0';
  key += message;
  key += '\0';
  key += source;

  // Both are filled under the lock and used after it, so the callback may call Get or Snapshot
  // without blocking on a mutex its own thread holds.
  std::function<void(const Group&)> notify;
  std::optional<Group> fresh;
  {
    std::unique_lock lock(mu_);
    auto it = groups_.find(key);
    bool is_new = it == groups_.end();
    if (is_new) {
      if (groups_.size() >= max_) {
        // The lowest seq marks the group whose latest occurrence lies furthest back, even if
        // others were first seen earlier. Removing it before the insertion keeps the map within
        // max_.
        auto oldest = std::min_element(groups_.begin(), groups_.end(),
                                       [](const auto& a, const auto& b) { return a.second.seq < b.second.seq; });
        groups_.erase(oldest);
        ++dropped_;
      }
      Group g;
      g.id = Sprintf("%016x", Fnv1a64(key));
      g.level = level;
      g.component = component;
      g.message = message;
      g.source = source;
      g.first_seen = sample.time;
      it = groups_.emplace(key, std::move(g)).first;
    }
    Group& g = it->second;
    ++g.count;
    g.last_seen = sample.time;
    g.seq = ++seq_;
    // The move empties the sample, so its time has to be read before this line. The newest sample
    // goes in front, and the resize then cuts off the oldest.
    g.samples.insert(g.samples.begin(), std::move(sample));
    if (g.samples.size() > samples_) g.samples.resize(samples_);
    if (is_new && on_new_) {
      fresh = CopyGroup(g);
      notify = on_new_;
    }
  }
  if (notify && fresh) notify(*fresh);
}

void Recent::OnNew(std::function<void(const Group&)> f) {
  std::unique_lock lock(mu_);
  on_new_ = std::move(f);
}

std::optional<Group> Recent::Get(std::string_view id) const {
  std::unique_lock lock(mu_);
  for (const auto& [key, g] : groups_) {
    if (g.id == id) return g;
  }
  return std::nullopt;
}

logging::Snapshot Recent::Snapshot(int lowest_level) const {
  logging::Snapshot s;
  {
    std::unique_lock lock(mu_);
    s.since = started_;
    s.dropped = dropped_;
    for (const auto& [key, g] : groups_) {
      Result<int> level = ParseLevel(g.level);
      if (level && *level < lowest_level) continue;
      s.groups.push_back(g);
    }
  }
  std::sort(s.groups.begin(), s.groups.end(), [](const Group& a, const Group& b) { return a.seq > b.seq; });
  return s;
}

// A problem that comes back after this counts as new again and reaches the OnNew callback once
// more. seq_ goes on counting.
void Recent::Clear() {
  std::unique_lock lock(mu_);
  groups_.clear();
  dropped_ = 0;
  started_ = now_();
}

// Empty optional fields are left out, and ordered_json keeps the members in the order written
// here.
nlohmann::ordered_json ToJSON(const Sample& s) {
  nlohmann::ordered_json j;
  j["time"] = FormatRFC3339Local(s.time);
  if (!s.correlation_id.empty()) j["correlation_id"] = s.correlation_id;
  if (!s.error.empty()) j["error"] = s.error;
  if (!s.attrs.empty()) {
    nlohmann::ordered_json attrs = nlohmann::ordered_json::object();
    for (const auto& [k, v] : s.attrs) attrs[k] = v;
    j["attrs"] = std::move(attrs);
  }
  return j;
}

nlohmann::ordered_json ToJSON(const Group& g) {
  nlohmann::ordered_json j;
  j["id"] = g.id;
  j["level"] = g.level;
  if (!g.component.empty()) j["component"] = g.component;
  j["message"] = g.message;
  if (!g.source.empty()) j["source"] = g.source;
  j["count"] = g.count;
  j["first_seen"] = FormatRFC3339Local(g.first_seen);
  j["last_seen"] = FormatRFC3339Local(g.last_seen);
  nlohmann::ordered_json samples = nlohmann::ordered_json::array();
  for (const Sample& s : g.samples) samples.push_back(ToJSON(s));
  j["samples"] = std::move(samples);
  return j;
}

nlohmann::ordered_json ToJSON(const Snapshot& s) {
  nlohmann::ordered_json j;
  j["since"] = FormatRFC3339Local(s.since);
  j["dropped"] = s.dropped;
  nlohmann::ordered_json groups = nlohmann::ordered_json::array();
  for (const Group& g : s.groups) groups.push_back(ToJSON(g));
  j["groups"] = std::move(groups);
  return j;
}

}  // namespace quillmere::logging
