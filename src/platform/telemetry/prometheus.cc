/*
 * Builds metric families from several sources and writes them in the Prometheus text format.
 * Registry::Gather runs the registered collectors, adds target_info for the resource and then the
 * families that FamiliesOf makes from the meters' data; Text passes the result to WriteText. Names
 * and labels are made valid while families are built, whereas escaping and number formatting wait
 * until the text is written. ProcessFamilies and RuntimeFamilies read /proc and the allocator's
 * statistics, and a /proc source that cannot be read just leaves its families out.
 */
#include "platform/telemetry/prometheus.h"

#include <dirent.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/format.h"
#include "base/strings.h"

namespace quillmere::telemetry {

namespace {

bool NameChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':') return true;
  return !first && c >= '0' && c <= '9';
}

// Works byte by byte and keeps the length: "http.server" becomes "http_server", a leading digit
// becomes "_", and a two-byte UTF-8 character becomes two underscores.
std::string Sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) out += NameChar(s[i], i == 0) ? s[i] : '_';
  return out;
}

// The word a unit adds to the name; empty for none, for annotations in braces, and for
// units it does not know (those are left out rather than guessed).
std::string UnitWord(std::string_view unit) {
  // std::less<> lets find take the string_view without building a string first.
  static const std::map<std::string, std::string, std::less<>> kUnits = {
      {"s", "seconds"}, {"ms", "milliseconds"}, {"us", "microseconds"}, {"ns", "nanoseconds"},
      {"min", "minutes"}, {"h", "hours"}, {"d", "days"}, {"By", "bytes"}, {"KiBy", "kibibytes"},
      {"MiBy", "mebibytes"}, {"GiBy", "gibibytes"}, {"KBy", "kilobytes"}, {"MBy", "megabytes"},
      {"GBy", "gigabytes"}, {"By/s", "bytes_per_second"}, {"%", "percent"}, {"Hz", "hertz"},
      {"Cel", "celsius"}, {"m", "meters"}, {"V", "volts"}, {"W", "watts"}, {"A", "amperes"},
  };
  if (unit.empty() || unit.front() == '{') return "";
  auto it = kUnits.find(unit);
  return it == kUnits.end() ? "" : it->second;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string FormatValue(double v) {
  // to_chars would write "nan" and "inf", so the spellings of the text format are given here.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Without a precision, to_chars gives the shortest text that reads back as the same double,
  // whatever the locale: 0.1 is "0.1" and 5.0 is "5". That always fits in buf.
  auto res = std::to_chars(buf, buf + sizeof(buf), v);
  return std::string(buf, res.ptr);
}

// Quotes stay as they are, because help text is not quoted in the output; label values are, so
// EscapeLabel handles them too.
std::string EscapeHelp(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string EscapeLabel(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '"') out += "\\\"";
    else out += c;
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> Labels(const Attributes& attrs) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Attribute& a : attrs) out.emplace_back(PromLabelName(a.key), a.value);
  return out;
}

// Integers beyond 2 to the 53rd may be rounded by the conversion. AddPoints handles histograms
// itself and never sends one here.
double Number(const std::variant<int64_t, double, HistogramPoint>& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&v)) return *d;
  return 0;
}

void AddPoints(PromFamily& f, const MetricData& m) {
  for (const DataPoint& p : m.points) {
    auto labels = Labels(p.attributes);
    if (const auto* h = std::get_if<HistogramPoint>(&p.value)) {
      uint64_t cumulative = 0;
      for (size_t i = 0; i < h->counts.size(); ++i) {
        // The points hold a count per bucket, but Prometheus wants running totals: bounds {1, 5}
        // with counts {2, 3, 1} give le="1" 2, le="5" 5 and le="+Inf" 6. The last bucket has no
        // bound of its own, so counts is expected to be one longer than bounds.
        cumulative += h->counts[i];
        auto bucket = labels;
        bucket.emplace_back("le", i < h->bounds.size() ? FormatValue(h->bounds[i]) : "+Inf");
        f.samples.push_back({"_bucket", std::move(bucket), static_cast<double>(cumulative)});
      }
      f.samples.push_back({"_sum", labels, h->sum});
      f.samples.push_back({"_count", labels, static_cast<double>(h->count)});
    } else {
      f.samples.push_back({"", std::move(labels), Number(p.value)});
    }
  }
}

std::string_view TypeOf(InstrumentKind kind) {
  switch (kind) {
    case InstrumentKind::kCounter:
    case InstrumentKind::kObservedCounter: return "counter";
    case InstrumentKind::kHistogram: return "histogram";
    case InstrumentKind::kObservedGauge: return "gauge";
  }
  // Reached only by a value outside the enumerators handled above.
  return "untyped";
}

// A file that cannot be opened reads as empty, which callers treat as a source with nothing to
// report. Streaming to the end matters for /proc, where files report a size of 0.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return "";
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The words of a text separated by white space.
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  std::istringstream in{std::string(s)};
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

PromFamily Gauge(std::string name, std::string help, double value) {
  return PromFamily{std::move(name), std::move(help), "gauge", {{"", {}, value}}};
}

}  // namespace

// The unit word goes before "_total", and neither is added twice in a row: a counter "io.read" in
// "By" becomes "io_read_bytes_total", and a gauge "wait_seconds" in "s" keeps its name.
std::string PromName(const MetricData& m) {
  std::string name = Sanitize(m.name);
  std::string word = UnitWord(m.unit);
  if (!word.empty() && !EndsWith(name, "_" + word)) name += "_" + word;
  bool monotonic = m.kind == InstrumentKind::kCounter || m.kind == InstrumentKind::kObservedCounter;
  if (monotonic && !EndsWith(name, "_total")) name += "_total";
  return name;
}

std::string PromLabelName(std::string_view key) {
  std::string out = Sanitize(key);
  // Sanitize would turn a leading digit into "_" and lose it. Putting "_" in front moves the digit
  // to second place, where it is allowed, and substr removes the helper again: "1st" becomes
  // "key_1st".
  if (!key.empty() && key[0] >= '0' && key[0] <= '9') out = "key_" + Sanitize(std::string("_") + std::string(key)).substr(1);
  if (out.empty()) out = "_";
  return out;
}

std::vector<PromFamily> FamiliesOf(const std::vector<MetricData>& data) {
  std::vector<PromFamily> out;
  // Holds positions rather than pointers, since out moves its elements as it grows.
  std::map<std::string, size_t> index;
  for (const MetricData& m : data) {
    std::string name = PromName(m);
    std::string type(TypeOf(m.kind));
    auto it = index.find(name);
    if (it != index.end()) {
      // A name can have only one type in the output, so points of a different type are left out.
      // Points of the same type join the first family, whose help text stays.
      if (out[it->second].type == type) AddPoints(out[it->second], m);
      continue;
    }
    index.emplace(name, out.size());
    PromFamily f{name, m.description, type, {}};
    AddPoints(f, m);
    out.push_back(std::move(f));
  }
  return out;
}

PromFamily TargetInfo(const SpanAttributes& resource) {
  // The value is a constant 1; the information is in the labels.
  PromSample s{"", {}, 1};
  for (const SpanAttribute& a : resource) {
    std::string value;
    // Labels hold only text, so a list of strings becomes its JSON form, such as ["a","b"], and
    // the other types their usual spelling.
    if (const auto* str = std::get_if<std::string>(&a.value)) value = *str;
    else if (const auto* list = std::get_if<std::vector<std::string>>(&a.value)) value = nlohmann::json(*list).dump();
    else if (const auto* i = std::get_if<int64_t>(&a.value)) value = std::to_string(*i);
    else if (const auto* d = std::get_if<double>(&a.value)) value = FormatValue(*d);
    else if (const auto* b = std::get_if<bool>(&a.value)) value = *b ? "true" : "false";
    s.labels.emplace_back(PromLabelName(a.key), value);
  }
  return PromFamily{"target_info", "Target metadata", "gauge", {std::move(s)}};
}

std::string WriteText(const std::vector<PromFamily>& families) {
  std::string out;
  for (const PromFamily& f : families) {
    if (!f.help.empty()) out += "# HELP " + f.name + " " + EscapeHelp(f.help) + "\n";
    out += "# TYPE " + f.name + " " + f.type + "\n";
    for (const PromSample& s : f.samples) {
      out += f.name;
      // Histogram samples share one family name and differ by suffix, so the TYPE line names the
      // family without "_bucket", "_sum" or "_count".
      out += s.suffix;
      if (!s.labels.empty()) {
        out += '{';
        for (size_t i = 0; i < s.labels.size(); ++i) {
          if (i > 0) out += ',';
          out += s.labels[i].first + "=\"" + EscapeLabel(s.labels[i].second) + "\"";
        }
        out += '}';
      }
      out += ' ';
      out += FormatValue(s.value);
      out += '\n';
    }
  }
  return out;
}

std::vector<PromFamily> ProcessFamilies(const std::string& proc_dir, const std::string& proc_root) {
  std::vector<PromFamily> out;
  long ticks = sysconf(_SC_CLK_TCK);
  long page = sysconf(_SC_PAGESIZE);
  // /proc/<pid>/stat: the command may hold spaces and parentheses, so fields are counted
  // from the last ")".
  std::string stat = ReadFile(proc_dir + "/stat");
  size_t close = stat.rfind(')');
  // ticks is a divisor below, so without a positive value none of these families is made.
  if (close != std::string::npos && ticks > 0) {
    std::vector<std::string> f = Fields(std::string_view(stat).substr(close + 1));
    // f[0] is field 3 (state): utime is field 14, stime 15, num_threads 20, starttime 22,
    // vsize 23, rss 24.
    auto field = [&](size_t n) -> double {
      // Turns the field number of the proc manual into an index: field 14 is f[11], and field 24
      // is f[21], which is why at least 22 entries are required below.
      size_t i = n - 3;
      return i < f.size() ? std::strtod(f[i].c_str(), nullptr) : 0;
    };
    if (f.size() >= 22) {
      out.push_back(PromFamily{"process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                               "counter", {{"", {}, (field(14) + field(15)) / static_cast<double>(ticks)}}});
      // rss is counted in pages and needs the page size; vsize is already in bytes.
      out.push_back(Gauge("process_resident_memory_bytes", "Resident memory size in bytes.", field(24) * page));
      out.push_back(Gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.", field(23)));
      // Start time: boot time (from /proc/stat) plus the start in clock ticks after boot.
      std::string sys = ReadFile(proc_root + "/stat");
      // The newline ties the match to the start of a line. The pattern is 7 characters long, hence
      // the 7 added to reach the number.
      size_t at = sys.find("\nbtime ");
      if (at != std::string::npos) {
        double boot = std::strtod(sys.c_str() + at + 7, nullptr);
        out.push_back(Gauge("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                            boot + field(22) / static_cast<double>(ticks)));
      }
      out.push_back(Gauge("process_threads", "Number of OS threads in the process.", field(20)));
    }
  }
  // Open descriptors: the entries of fd/, less "." and "..".
  if (DIR* d = opendir((proc_dir + "/fd").c_str())) {
    int n = 0;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    // The directory handle itself was one of them while it was read.
    if (proc_dir == "/proc/self") --n;
    out.push_back(Gauge("process_open_fds", "Number of open file descriptors.", n));
  }
  std::string limits = ReadFile(proc_dir + "/limits");
  size_t at = limits.find("Max open files");
  if (at != std::string::npos) {
    // Skips the 14 characters of the label and takes the rest of the line, whose first word is the
    // soft limit. With no newline the length is huge and substr stops at the end of the text.
    std::vector<std::string> f = Fields(std::string_view(limits).substr(at + 14, limits.find('\n', at) - at - 14));
    if (!f.empty()) {
      // An unlimited value is written as "+Inf", while the address space below uses a finite
      // number for it.
      double v = f[0] == "unlimited" ? INFINITY : std::strtod(f[0].c_str(), nullptr);
      out.push_back(Gauge("process_max_fds", "Maximum number of open file descriptors.", v));
    }
  }
  at = limits.find("Max address space");
  if (at != std::string::npos) {
    std::vector<std::string> f = Fields(std::string_view(limits).substr(at + 17, limits.find('\n', at) - at - 17));
    if (!f.empty()) {
      double v = f[0] == "unlimited" ? 1.8446744073709552e19 : std::strtod(f[0].c_str(), nullptr);
      out.push_back(Gauge("process_virtual_memory_max_bytes",
                          "Maximum amount of virtual memory available in bytes.", v));
    }
  }
  return out;
}

std::vector<PromFamily> RuntimeFamilies() {
  // mallinfo2 has size_t fields, where the int fields of mallinfo wrap on large heaps. Chunks
  // mapped on their own (hblkhd) are not part of the arena totals, so they are added to the sums
  // below.
  struct mallinfo2 mi = mallinfo2();
  std::vector<PromFamily> out;
  out.push_back(Gauge("runtime_heap_in_use_bytes",
                      "Bytes of allocated heap objects (in the main arena, other arenas and mapped chunks).",
                      static_cast<double>(mi.uordblks + mi.hblkhd)));
  out.push_back(Gauge("runtime_heap_free_bytes", "Bytes held by the allocator but free for reuse.",
                      static_cast<double>(mi.fordblks)));
  out.push_back(Gauge("runtime_heap_obtained_bytes", "Bytes of heap obtained from the system (arenas and mapped chunks).",
                      static_cast<double>(mi.arena + mi.hblkhd)));
  out.push_back(Gauge("runtime_heap_mapped_bytes", "Bytes in chunks the allocator mapped on their own.",
                      static_cast<double>(mi.hblkhd)));
  return out;
}

Status Registry::Register(std::string name, Collector collector) {
  std::lock_guard lock(mu_);
  // Names are compared only here; Gather ignores them and runs the collectors in the order they
  // were registered.
  for (const auto& [n, _] : collectors_) {
    if (n == name) return Fail(Errorf("telemetry: collector %q already registered", name));
  }
  collectors_.emplace_back(std::move(name), std::move(collector));
  return Ok();
}

std::vector<PromFamily> Registry::Gather() const {
  std::vector<PromFamily> out;
  {
    // Held while the collectors run, so a slow one delays Register and other gathers. The meters
    // are collected after it is released.
    std::lock_guard lock(mu_);
    for (const auto& [_, c] : collectors_) {
      for (PromFamily& f : c()) out.push_back(std::move(f));
    }
  }
  if (!resource_.empty()) out.push_back(TargetInfo(resource_));
  if (meters_) {
    for (PromFamily& f : FamiliesOf(meters_->Collect())) {
      bool taken = false;
      // A family already present wins over a meter's family of the same name, so the meters cannot
      // repeat a name a collector has used.
      for (const PromFamily& g : out) taken = taken || g.name == f.name;
      if (!taken) out.push_back(std::move(f));
    }
  }
  return out;
}

std::string Registry::Text() const { return WriteText(Gather()); }

}  // namespace quillmere::telemetry
