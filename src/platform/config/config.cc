/*
 * Reads the program's settings from named variables, checks them and fills in defaults. Load takes
 * a lookup function, so the source can be the environment (Getenv) or something else, and asks it
 * through a Reader that trims values and gathers problems. Each step sets a default or a checked
 * value, and later steps build on earlier ones: the cache folder on the data folder, the ffprobe
 * search on the ffmpeg path. Load returns a Config only if no step recorded a problem; otherwise
 * it returns all of them joined. Redacted then gives a printable selection of the result.
 */
#include "platform/config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>

#include "base/format.h"
#include "base/path.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/url.h"

namespace quillmere::config {

namespace {

constexpr std::string_view kPrefix = "QUILLMERE_";

std::vector<net::Prefix> MakeDefaultLocalNetworks() {
  std::vector<net::Prefix> out;
  for (const char* s : {"127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16",
                        "::1/128", "fc00::/7", "fe80::/10"}) {
    // The parse result is dereferenced unchecked, so every literal in the list has to be a valid
    // prefix.
    out.push_back(*net::Prefix::Parse(s));
  }
  return out;
}

// A decimal integer: an optional sign and digits, nothing else.
bool ParseInt(std::string_view s, int64_t& out) {
  // from_chars accepts a leading minus but no plus, so the plus is removed here. Without the
  // second check "+-5" would then be read as -5.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return false;
  }
  if (s.empty()) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text must be used up: "12x" stops at the x and is refused, as is a number that
  // overflows int64_t.
  return ec == std::errc() && ptr == s.data() + s.size();
}

// On: 1 t T TRUE true True; off: 0 f F FALSE false False; anything else is refused.
bool ParseBool(std::string_view s, bool& out) {
  // The comma expression assigns out and then returns true. On a refused word out is left
  // untouched, so the caller's default survives.
  for (std::string_view w : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == w) return out = true, true;
  for (std::string_view w : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == w) return out = false, true;
  return false;
}

// Any stat failure counts as absent, a denied permission included. is_dir is written only on
// success.
bool Exists(const std::string& p, bool& is_dir) {
  struct stat st;
  if (stat(p.c_str(), &st) != 0) return false;
  is_dir = S_ISDIR(st.st_mode);
  return true;
}

// Everything that exists and is not a folder passes, symbolic links to files included, because
// stat follows them.
bool IsFile(const std::string& p) {
  bool dir = false;
  return Exists(p, dir) && !dir;
}

std::string OwnFFmpeg() {
  char buf[4096];
  // readlink writes no terminating zero, so the string below is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) {
    std::string exe(buf, static_cast<size_t>(n));
    std::string resolved = exe;
    if (char* real = realpath(exe.c_str(), nullptr)) {
      resolved = real;
      free(real);
    }
    std::string dir = path::Dir(resolved);
    // For a program at /opt/q/bin/server this tries /opt/q/bin/ffmpeg/bin/ffmpeg, then
    // /opt/q/lib/quillmere/ffmpeg/bin/ffmpeg. The fixed system path comes last.
    for (const std::string& c : {path::JoinPath(dir, "ffmpeg/bin/ffmpeg"),
                                 path::JoinPath(dir, "..", "lib", "quillmere", "ffmpeg", "bin", "ffmpeg")}) {
      if (IsFile(c)) return path::Clean(c);
    }
  }
  if (IsFile("/usr/lib/quillmere/ffmpeg/bin/ffmpeg")) return "/usr/lib/quillmere/ffmpeg/bin/ffmpeg";
  return "";
}

std::string FindFFmpeg() {
  // A copy shipped with the program is preferred to whatever the search path offers.
  std::string own = OwnFFmpeg();
  if (!own.empty()) return own;
  return LookPath("ffmpeg");
}

// Looks beside the chosen ffmpeg first, so that both tools come from the same folder:
// /opt/x/ffmpeg leads to /opt/x/ffprobe. An .exe ending is carried over. With an empty path, or no
// such neighbour, the search path decides.
std::string FindFFprobe(const std::string& ffmpeg) {
  if (!ffmpeg.empty()) {
    std::string name = "ffprobe";
    if (strings::EqualFold(path::Ext(ffmpeg), ".exe")) name += ".exe";
    std::string candidate = path::JoinPath(path::Dir(ffmpeg), name);
    if (IsFile(candidate)) return candidate;
  }
  return LookPath("ffprobe");
}

// Whether a holds b, lexically, both made absolute against the working folder.
bool Holds(std::string_view a, std::string_view b) {
  Result<std::string> aa = path::Abs(a);
  Result<std::string> bb = path::Abs(b);
  if (!aa || !bb) return false;
  Result<std::string> rel = path::Rel(*aa, *bb);
  if (!rel) return false;
  // A folder holds itself (the relative path is ".") and everything below it. Testing for ".." and
  // "../" separately keeps a child named "..cache" from being taken for a way out.
  return *rel != ".." && !rel->starts_with("../");
}

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  // No name other than "localhost" is resolved; text that is not an address is simply not
  // loopback.
  Result<net::Addr> a = net::Addr::Parse(host);
  if (!a) return false;
  net::Addr u = a->Unmap();
  if (u.Is4()) return u.As4()[0] == 127;
  return u.IsLoopback();
}

// The text of a JSON-free list of prefixes.
std::string JoinPrefixes(const std::vector<net::Prefix>& list) {
  std::vector<std::string> parts;
  for (const auto& p : list) parts.push_back(p.String());
  return strings::Join(parts, ",");
}

std::string OrUnset(const std::string& s) { return s.empty() ? "(disabled)" : s; }

// Couples the lookup with a list of problems, so that Load can go on after a bad value and report
// everything in one run. It keeps only a reference to the lookup, which must outlive it.
class Reader {
 public:
  explicit Reader(const Lookup& lookup) : lookup_(lookup) {}

  // The trimmed value when the variable counts (set and not blank).
  bool Get(std::string_view suffix, std::string& value) {
    // A blank variable is treated like an unset one, so an empty entry leaves the default in
    // force. The value is meaningful only when true is returned.
    LookupResult r = lookup_(std::string(kPrefix) + std::string(suffix));
    if (!r.set) return false;
    value = std::string(strings::TrimSpace(r.value));
    return !value.empty();
  }

  void Problem(Error e) { problems_.push_back(std::move(e)); }
  std::vector<Error>& problems() { return problems_; }

 private:
  const Lookup& lookup_;
  std::vector<Error> problems_;
};

// Empty elements are dropped, so "a, ,b," gives a and b, and "," gives an empty list.
std::vector<std::string> ListElements(std::string_view v) {
  std::vector<std::string> out;
  for (std::string_view e : strings::Split(v, ",")) {
    std::string_view t = strings::TrimSpace(e);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

}  // namespace

// The order here is the order in which ParseRoles returns roles, whatever order the text had.
const std::vector<Role>& RoleTable() {
  static const std::vector<Role> table = {Role(kRoleAPI), Role(kRoleWorker), Role(kRoleScanner)};
  return table;
}

const std::vector<net::Prefix>& DefaultLocalNetworks() {
  static const std::vector<net::Prefix> nets = MakeDefaultLocalNetworks();
  return nets;
}

LookupResult Getenv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  // An unset variable gives a result with set false, which differs from one set to an empty text.
  if (!v) return {};
  return {v, true};
}

Result<std::vector<Role>> ParseRoles(std::string_view text) {
  // One flag per table entry removes duplicates and fixes the order: "scanner,API,api" sets two
  // flags and yields api, scanner.
  std::vector<bool> named(RoleTable().size(), false);
  for (std::string_view e : strings::Split(text, ",")) {
    std::string r = strings::ToLower(strings::TrimSpace(e));
    if (r.empty()) continue;
    auto it = std::find(RoleTable().begin(), RoleTable().end(), r);
    // The names in this message are written out by hand and have to be kept in step with
    // RoleTable.
    if (it == RoleTable().end()) return Fail(Errorf("unknown role %q (known: api, worker, scanner)", r));
    named[static_cast<size_t>(it - RoleTable().begin())] = true;
  }
  std::vector<Role> out;
  for (size_t i = 0; i < named.size(); ++i)
    if (named[i]) out.push_back(RoleTable()[i]);
  if (out.empty()) return Fail(Error::New("at least one role is required"));
  return out;
}

// Names a level by the nearest named level at or below it, plus the distance: 4 is "WARN" and 6 is
// "WARN+2". Below -4 the distance from DEBUG is negative and brings its own sign, so -6 gives
// "DEBUG-2".
std::string LevelName(int level) {
  struct Named {
    int level;
    const char* name;
  };
  static constexpr Named kNames[] = {{8, "ERROR"}, {4, "WARN"}, {0, "INFO"}, {-4, "DEBUG"}};
  for (const Named& n : kNames) {
    if (level >= n.level) {
      if (level == n.level) return n.name;
      return Sprintf("%s+%d", n.name, level - n.level);
    }
  }
  return Sprintf("DEBUG%d", level + 4);
}

// Reads back what LevelName writes, in any letter case: "warn+2" splits at the sign into 4 and +2
// and gives 6.
Result<int> ParseLevel(std::string_view text) {
  std::string_view name = text;
  int64_t offset = 0;
  if (size_t i = text.find_first_of("+-"); i != std::string_view::npos) {
    name = text.substr(0, i);
    std::string_view num = text.substr(i);
    std::string_view digits = num.substr(1);
    // A sign without digits, as in "info+", is refused. Limiting the offset to half the int range
    // keeps the later addition of the base from overflowing.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos ||
        !ParseInt(num, offset) || offset > INT_MAX / 2 || offset < INT_MIN / 2) {
      return Fail(Errorf("slog: level string %q: bad offset", text));
    }
  }
  int base;
  std::string lower = strings::ToLower(name);
  if (lower == "debug") base = -4;
  else if (lower == "info") base = 0;
  else if (lower == "warn") base = 4;
  else if (lower == "error") base = 8;
  else return Fail(Errorf("slog: level string %q: unknown name", text));
  return base + static_cast<int>(offset);
}

// User info is removed and a non-empty query is replaced as a whole, so "?k=v" becomes "?xxxxx";
// host and path stay readable. Text that does not parse is not echoed.
std::string RedactURL(std::string_view text) {
  if (text.empty()) return "";
  Result<Url> u = ParseURL(text);
  if (!u) return "(invalid)";
  u->has_user = false;
  u->user_info.clear();
  if (u->has_query && !u->raw_query.empty()) u->raw_query = "xxxxx";
  return u->String();
}

Result<Config> Load(const Lookup& lookup) {
  Reader r(lookup);
  Config c;
  // Shared by all steps and by the lambdas below, so it holds the latest value read and must be
  // used before the next Get.
  std::string v;

  // 1
  c.http_addr = "127.0.0.1:8096";
  if (r.Get("HTTP_ADDR", v)) {
    Result<net::HostPort> hp = net::SplitHostPort(v);
    // Only the port has to be non-empty; the host part is not checked further.
    if (!hp || hp->port.empty()) r.Problem(Errorf("%sHTTP_ADDR %q: expected host:port", kPrefix, v));
    else c.http_addr = v;
  }
  // 2
  c.data_dir = "data";
  if (r.Get("DATA_DIR", v)) c.data_dir = v;
  c.data_dir = path::Clean(c.data_dir);
  // 3
  c.cache_dir = r.Get("CACHE_DIR", v) ? path::Clean(v) : path::JoinPath(c.data_dir, "cache");
  // 4
  c.transcode_dir = path::JoinPath(c.cache_dir, "transcode");
  if (r.Get("TRANSCODE_DIR", v)) {
    std::string t = path::Clean(v);
    // The folder may lie inside the data or cache folder, as the default does, but may not equal
    // or enclose either. With data in "data", "." is refused and "data/tmp" is accepted.
    if (Holds(t, c.data_dir) || Holds(t, c.cache_dir)) {
      r.Problem(Errorf("%sTRANSCODE_DIR %q: must not be or contain the data or cache folder", kPrefix, v));
    } else {
      c.transcode_dir = t;
    }
  }
  // 5
  c.private_dir = r.Get("PRIVATE_DIR", v) ? path::Clean(v) : path::JoinPath(c.data_dir, "private");
  // 6, 7
  auto ranged = [&](std::string_view name, int def, int64_t lo, int64_t hi, int& into, std::string_view message) {
    // The default goes in first, so a refused value leaves a usable number behind. Both bounds are
    // inclusive, and n is looked at only after ParseInt has succeeded.
    into = def;
    if (!r.Get(name, v)) return;
    int64_t n;
    if (!ParseInt(v, n) || n < lo || n > hi) r.Problem(Errorf("%s%s", kPrefix, message));
    else into = static_cast<int>(n);
  };
  ranged("GUARDIAN_RATE_MIB", 25, 0, 4096, c.guardian_rate_mib,
         "GUARDIAN_RATE_MIB: a number of MiB/s between 0 and 4096 is expected");
  ranged("GUARDIAN_VERIFY_DAYS", 90, 1, 3650, c.guardian_verify_days,
         "GUARDIAN_VERIFY_DAYS: a number of days between 1 and 3650 is expected");
  // 8
  c.smart_dir = r.Get("SMART_DIR", v) ? path::Clean(v) : path::JoinPath(c.data_dir, "smart");
  // 9
  if (r.Get("PUSH_RELAY", v)) {
    Result<Url> u = ParseURL(v);
    // Plain http is accepted only for a loopback host. The message leaves the value out, unlike
    // most others here.
    bool ok = u && !u->host.empty() && !u->Hostname().empty() &&
              (u->scheme == "https" || (u->scheme == "http" && IsLoopbackHost(u->Hostname())));
    if (!ok) {
      r.Problem(Errorf("%sPUSH_RELAY: an https:// address is expected (http:// only on this machine)", kPrefix));
    } else {
      c.push_relay = std::string(strings::TrimRight(v, "/"));
    }
  }
  // 10
  if (r.Get("PRIVATE_MAX_GIB", v)) {
    int64_t n;
    // The upper bound also protects the shift: 2147483647 << 30 stays below 2^61 and fits int64_t,
    // and 1 GiB becomes 1073741824 bytes.
    if (!ParseInt(v, n) || n < 0 || n > 2147483647) r.Problem(Errorf("%sPRIVATE_MAX_GIB: a number of GiB is expected", kPrefix));
    else c.private_max_bytes = n << 30;
  }
  // 11
  if (r.Get("SETUP_TOKEN", v)) {
    // The problem text does not repeat the token, since it may end up in a log.
    if (v.size() < 16) {
      r.Problem(Errorf("%sSETUP_TOKEN: 16 characters at least (or leave it empty: the server makes one at each start)",
                       kPrefix));
    } else {
      c.setup_token = v;
    }
  }
  // 12
  if (r.Get("MEDIA_SERVICE", v)) c.media_service = path::Clean(v);
  // 13
  c.isolate_media = true;
  // Exactly "0" or "false" switches isolation off; other text leaves it on and records no problem.
  if (r.Get("ISOLATE_MEDIA", v) && (v == "0" || v == "false")) c.isolate_media = false;
  // 14, 15
  if (r.Get("SELF_UPDATE", v)) c.self_update = v == "1" || v == "true";
  if (r.Get("CONTAINER", v)) c.container = v == "1" || v == "true";
  // 16, 17
  if (r.Get("WEB_DIR", v)) c.web_dir = v;
  if (r.Get("CLIENTS_DIR", v)) {
    c.clients_dir = v;
  } else if (!c.web_dir.empty()) {
    // Without its own variable the clients folder is a sibling of the web folder: /srv/web/ gives
    // /srv/clients. Clean removes the trailing slash before Dir takes the parent.
    c.clients_dir = path::JoinPath(path::Dir(path::Clean(c.web_dir)), "clients");
  }
  // 18
  if (r.Get("MODULES_DEV_DIR", v)) {
    if (!path::IsAbs(v)) r.Problem(Errorf("%sMODULES_DEV_DIR %q: an absolute path is expected", kPrefix, v));
    else c.modules_dev_dir = path::Clean(v);
  }
  // 19
  if (r.Get("DISCOVERY", v) && strings::EqualFold(v, "off")) c.discovery_off = true;
  // 20, 21
  auto program = [&](std::string_view name, std::string& into) -> bool {
    // The return value tells whether the variable was set, not whether it was good. A refused path
    // therefore does not trigger the automatic search below.
    if (!r.Get(name, v)) return false;
    if (!path::IsAbs(v)) {
      r.Problem(Errorf("%s%s %q: an absolute path is expected", kPrefix, name, v));
      return true;
    }
    if (!IsFile(v)) {
      r.Problem(Errorf("%s%s %q: no such file", kPrefix, name, v));
      return true;
    }
    into = path::Clean(v);
    return true;
  };
  if (!program("FFMPEG_PATH", c.ffmpeg_path)) c.ffmpeg_path = FindFFmpeg();
  // Must follow the ffmpeg step, because the search starts from the path settled there.
  if (!program("FFPROBE_PATH", c.ffprobe_path)) c.ffprobe_path = FindFFprobe(c.ffmpeg_path);
  // 22
  c.read_ahead_mib = 256;
  if (r.Get("READAHEAD_MIB", v)) {
    int64_t n;
    // 0 is a value of its own meaning off, so 1 to 31 are refused rather than rounded.
    if (!ParseInt(v, n) || !(n == 0 || (n >= 32 && n <= 4096))) {
      r.Problem(Errorf("%sREADAHEAD_MIB: 0 (off) or a number of MiB between 32 and 4096 is expected", kPrefix));
    } else {
      c.read_ahead_mib = static_cast<int>(n);
    }
  }
  // 23
  c.playback_experimental = true;
  if (r.Get("PLAYBACK_EXPERIMENTAL", v)) {
    std::string l = strings::ToLower(v);
    if (l == "1" || l == "yes" || l == "true") c.playback_experimental = true;
    else if (l == "0" || l == "no" || l == "false") c.playback_experimental = false;
    else r.Problem(Errorf("%sPLAYBACK_EXPERIMENTAL %q: true or false expected", kPrefix, v));
  }
  // 24
  if (r.Get("LOG_FORMAT", v)) {
    if (v == "json" || v == "text") c.log_format = v;
    else r.Problem(Errorf("%sLOG_FORMAT %q: expected json or text", kPrefix, v));
  }
  // 25
  if (r.Get("LOG_LEVEL", v)) {
    Result<int> l = ParseLevel(v);
    if (!l) r.Problem(Errorf("%sLOG_LEVEL %q: expected debug, info, warn or error", kPrefix, v));
    else c.log_level = *l;
  }
  // 26
  c.roles = RoleTable();
  if (r.Get("ROLES", v)) {
    Result<std::vector<Role>> roles = ParseRoles(v);
    if (!roles) r.Problem(Errorf("%sROLES: %w", kPrefix, roles.error()));
    else c.roles = *roles;
  }
  // 27, 32
  auto prefixes = [&](std::string_view name, std::vector<net::Prefix>& into) {
    // True means that the variable was set, even if some elements were refused. Each bad element
    // adds its own problem.
    if (!r.Get(name, v)) return false;
    into.clear();
    for (const std::string& e : ListElements(v)) {
      Result<net::Prefix> p = net::Prefix::ParseLenient(e);
      if (!p) r.Problem(Errorf("%s%s %q: expected an IP or CIDR", kPrefix, name, e));
      else into.push_back(*p);
    }
    return true;
  };
  prefixes("TRUSTED_PROXIES", c.trusted_proxies);
  // 28
  c.shutdown_timeout = seconds(15);
  if (r.Get("SHUTDOWN_TIMEOUT", v)) {
    Result<Duration> d = ParseDuration(v);
    // Zero and negative durations are refused; exactly 5m is still accepted.
    if (!d || *d <= Duration(0) || *d > minutes(5)) {
      r.Problem(Errorf("%sSHUTDOWN_TIMEOUT %q: expected a duration between 0 and 5m", kPrefix, v));
    } else {
      c.shutdown_timeout = *d;
    }
  }
  // 29
  if (r.Get("ADMIN_ADDR", v)) {
    Result<net::HostPort> hp = net::SplitHostPort(v);
    if (!hp || hp->port.empty()) r.Problem(Errorf("%sADMIN_ADDR %q: expected host:port", kPrefix, v));
    else c.admin_addr = v;
  }
  // 30
  if (r.Get("OTLP_ENDPOINT", v)) {
    Result<Url> u = ParseURL(v);
    if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) {
      r.Problem(Errorf("%sOTLP_ENDPOINT %q: expected http(s)://host:port", kPrefix, v));
    } else {
      c.otlp_endpoint = v;
    }
  }
  // 31
  c.error_reports_url = std::string(kDefaultErrorReportsURL);
  if (r.Get("ERROR_REPORTS_URL", v)) {
    if (v == "off" || v == "none") {
      c.error_reports_url.clear();
    } else {
      Result<Url> u = ParseURL(v);
      // User info and a query are refused here, and Redacted relies on that: it prints this
      // address without passing it through RedactURL.
      bool ok = u && !u->host.empty() && !u->has_user && !(u->has_query && !u->raw_query.empty());
      if (ok) {
        std::string h = u->Hostname();
        ok = u->scheme == "https" || (u->scheme == "http" && (h == "localhost" || h == "127.0.0.1" || h == "::1"));
      }
      if (!ok) r.Problem(Errorf("%sERROR_REPORTS_URL %q: expected https://host/path", kPrefix, v));
      else c.error_reports_url = v;
    }
  }
  // 32
  if (!prefixes("LOCAL_NETWORKS", c.local_networks)) c.local_networks = DefaultLocalNetworks();
  // 33
  if (r.Get("ALLOWED_ORIGINS", v)) {
    for (const std::string& e : ListElements(v)) {
      Result<Url> u = ParseURL(e);
      if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty() ||
          !(u->path.empty() || u->path == "/")) {
        r.Problem(Errorf("%sALLOWED_ORIGINS %q: expected scheme://host[:port]", kPrefix, e));
      } else {
        // Rebuilt from scheme and host, which drops a trailing slash; the Origin header that
        // browsers send has none.
        c.allowed_origins.push_back(u->scheme + "://" + u->host);
      }
    }
  }
  // 34-36
  auto boolean = [&](std::string_view name, bool& into) {
    if (!r.Get(name, v)) return;
    // On a refused word the field keeps the default it has in Config.
    if (!ParseBool(v, into)) r.Problem(Errorf("%s%s %q: expected true or false", kPrefix, name, v));
  };
  boolean("FEDERATION_LOOPBACK", c.federation_loopback);
  boolean("TRANSCODE_HYBRID", c.transcode_hybrid);
  boolean("AUTO_MIGRATE", c.auto_migrate);

  if (!r.problems().empty()) return Fail(Join(std::move(r.problems())));
  return c;
}

std::string Config::DatabasePath() const { return path::JoinPath(data_dir, "quillmere.db"); }

std::string Config::BackupDir() const { return path::JoinPath(data_dir, "backups"); }

bool Config::HasRole(std::string_view role) const {
  // Compares exactly, so the role must be given in the lower-case form that ParseRoles produces.
  return std::find(roles.begin(), roles.end(), role) != roles.end();
}

// The keys are chosen by hand, so a new setting appears only once it is added here. The setup
// token and the push relay have no entry; keep secrets out in the same way.
std::map<std::string, std::string> Config::Redacted() const {
  std::map<std::string, std::string> m;
  std::vector<std::string> origins = allowed_origins;
  m["http_addr"] = http_addr;
  m["database_path"] = DatabasePath();
  m["auto_migrate"] = auto_migrate ? "true" : "false";
  m["local_networks"] = JoinPrefixes(local_networks);
  m["allowed_origins"] = strings::Join(origins, ",");
  m["admin_addr"] = OrUnset(admin_addr);
  // Redaction comes first: an empty address stays empty through RedactURL and is then shown as
  // "(disabled)".
  m["otlp_endpoint"] = OrUnset(RedactURL(otlp_endpoint));
  m["error_reports_url"] = OrUnset(error_reports_url);
  m["data_dir"] = data_dir;
  m["cache_dir"] = cache_dir;
  m["transcode_dir"] = transcode_dir;
  m["playback_experimental"] = playback_experimental ? "true" : "false";
  m["transcode_hybrid"] = transcode_hybrid ? "true" : "false";
  m["readahead_mib"] = std::to_string(read_ahead_mib);
  m["log_level"] = LevelName(log_level);
  m["log_format"] = OrUnset(log_format);
  m["roles"] = strings::Join(roles, ",");
  m["trusted_proxies"] = JoinPrefixes(trusted_proxies);
  m["shutdown_timeout"] = FormatDuration(shutdown_timeout);
  m["ffmpeg_path"] = OrUnset(ffmpeg_path);
  m["ffprobe_path"] = OrUnset(ffprobe_path);
  m["modules_dev_dir"] = OrUnset(modules_dev_dir);
  return m;
}

}  // namespace quillmere::config
