// Described modules: a folder whose manifest.json names an engine and whose graph.json the
// engine runs. The graph is read, checked against the manifest's settings, surfaces and
// images, and what it really does is compared with what the manifest declares, in both
// directions: a module never does more, or claims less, than its administrator was shown.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include <re2/re2.h>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "blueprint/check.h"
#include "blueprint/graph.h"
#include "modules/external/external.h"

namespace quillmere::modules::external {

namespace {

// An open descriptor closed on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

enum class Look { kOk, kMissing, kNotPlain, kFailed };

// Opens a file of the module folder without following a link, and checks that what was
// opened is a plain file: the look and the read see the same file.
Look OpenPlain(const std::string& file, Fd& out, int& err) {
  // O_NONBLOCK keeps a named pipe left in the folder from blocking the open until a writer
  // appears. With O_NOFOLLOW a link as the last path component fails with ELOOP, reported below as
  // not plain rather than as a failure.
  out.fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (out.fd < 0) {
    err = errno;
    if (err == ENOENT || err == ENOTDIR) return Look::kMissing;
    if (err == ELOOP) return Look::kNotPlain;
    return Look::kFailed;
  }
  struct stat st {};
  if (fstat(out.fd, &st) != 0) {
    err = errno;
    return Look::kFailed;
  }
  // A folder, pipe or device ends here with err untouched, so callers may only use err after
  // kMissing or kFailed.
  return S_ISREG(st.st_mode) ? Look::kOk : Look::kNotPlain;
}

// Reads at most limit bytes of fd.
Result<std::string> ReadAtMost(int fd, const std::string& file, size_t limit) {
  std::string data;
  char buf[65536];
  while (data.size() < limit) {
    // The request shrinks to what is left under the limit, so data never grows past it. Fewer
    // bytes than the limit means the end of the file was reached.
    ssize_t n = read(fd, buf, std::min(sizeof buf, limit - data.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(quillmere::Error::PathErrno("read", file, errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

// Unlike LoadGraph, a missing manifest is reported as the plain open error, with its path and
// errno.
Result<Definition> ReadManifest(const std::string& folder) {
  std::string file = path::JoinPath(folder, "manifest.json");
  Fd fd;
  int err = 0;
  switch (OpenPlain(file, fd, err)) {
    case Look::kOk:
      break;
    case Look::kNotPlain:
      return Fail(quillmere::Error::New("the manifest must be a plain file"));
    case Look::kMissing:
    case Look::kFailed:
      return Fail(quillmere::Error::PathErrno("open", file, err));
  }
  // One byte more than allowed is asked for: a file of 300000 bytes yields 262145, which the
  // parser can refuse as too large. Reading exactly the limit would cut the file short and hide
  // its real size.
  std::string data = TRY(ReadAtMost(fd.fd, file, kMaxManifest + 1));
  return ParseDefinitionBytes(data);
}

// "[a b]": a list as its words between square brackets.
std::string Words(const std::vector<std::string>& list) { return "[" + strings::Join(list, " ") + "]"; }

// Turns the keys used by MatchesFlows into words for the administrator: "setting:" is 8 characters
// long, so "setting:server" becomes "the address of setting server". Anything else is a host name
// and stays as it is.
std::string Destination(const std::string& d) {
  if (d == "public") return "any public address";
  if (d.starts_with("setting:")) return "the address of setting " + d.substr(8);
  return d;
}

const char* Bool(bool b) { return b ? "true" : "false"; }

}  // namespace

Result<Definition> ReadModule(const std::string& folder) {
  Definition def = TRY(ReadManifest(folder));
  TRY(LoadGraph(def, folder));
  return def;
}

// Each step guards the next: open, bounded read, parse, format, check against the settings,
// surfaces and images, then comparison with the manifest. def is written only after the last one
// succeeds, so a failure leaves its graph and analysis as they were.
Status LoadGraph(Definition& def, const std::string& folder) {
  if (!def.IsDescribed()) return Ok();
  std::string file = path::JoinPath(folder, "graph.json");
  Fd fd;
  int err = 0;
  switch (OpenPlain(file, fd, err)) {
    case Look::kOk:
      break;
    case Look::kMissing:
      return Fail(Errorf("described module: %s is missing", "graph.json"));
    case Look::kNotPlain:
      return Fail(Errorf("described module: %s must be a plain file", "graph.json"));
    case Look::kFailed:
      return Fail(quillmere::Error::PathErrno("open", file, err));
  }
  std::string bytes = TRY(ReadAtMost(fd.fd, file, blueprint::kMaxDocument + 1));
  Result<blueprint::Graph> g = blueprint::ParseBytes(bytes);
  if (!g) return Fail(Errorf("graph: %w", g.error()));
  // An engine of a newer format may run an older graph, not the reverse: graph 1 with engine 2
  // passes, graph 2 with engine 1 is refused.
  if (g->format > def.engine->format)
    return Fail(Errorf("graph: format %d, but the manifest asks an engine of format %d", g->format, def.engine->format));
  blueprint::Env env = BlueprintEnv(def, folder);
  Result<blueprint::Program> prog = blueprint::Check(*g, env);
  if (!prog) return Fail(Errorf("graph: %w", prog.error()));
  TRY(Matches(def, prog->analysis));
  // The exact bytes that were checked are kept, so later use needs no second read of a file that
  // may have changed since.
  def.graph = std::move(bytes);
  def.analysis = std::move(prog->analysis);
  return Ok();
}

blueprint::Env BlueprintEnv(const Definition& def, const std::string& folder) {
  blueprint::Env env;
  for (const SettingDef& s : def.settings) env.settings[s.key] = s.type;
  for (const SurfaceDef& s : def.surfaces) env.surfaces[s.name] = s.placement;
  if (!folder.empty()) env.assets = ListAssets(folder);
  return env;
}

// A missing or unreadable folder gives an empty list rather than an error. A name counts only in
// lower case, with a stem of 1 to 64 characters and one of the four extensions: "logo-2.png" is
// listed, "Logo.png" and "logo.svg" are not. Sorting removes the dependence on the order in which
// the file system returns entries.
std::vector<std::string> ListAssets(const std::string& folder) {
  static const RE2 kAsset(R"(^[a-z0-9][a-z0-9_-]{0,63}\.(png|jpg|jpeg|webp)$)");
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(path::JoinPath(folder, "assets"), ec);
  if (ec) return names;
  for (const auto& e : it) {
    std::error_code type_ec;
    // symlink_status: a link is skipped even when it points at an image.
    if (!std::filesystem::is_regular_file(e.symlink_status(type_ec))) continue;
    std::string name = e.path().filename().string();
    if (RE2::FullMatch(name, kAsset)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Builds two maps from destination to labels, what the graph sends and what the manifest declares,
// and reports the difference each way. If the graph sends "viewing" to a host for which the
// manifest lists "account", two lines come out: one for the undeclared "viewing", one for the
// "account" never sent. Both sides must use the same keys, namely a host, "public" or "setting:"
// and the key, and the same labels, or equal flows would look different.
std::vector<std::string> MatchesFlows(const Definition& def, const blueprint::Analysis& a) {
  std::map<std::string, std::set<std::string>> sent, declared;
  for (const auto& [key, dests] : a.secret_hosts) {
    for (const std::string& d : dests) sent[d].insert("secret:" + key);
  }
  for (const std::string& d : a.viewing) sent[d].insert("viewing");
  for (const std::string& d : a.account) sent[d].insert("account");
  const Capabilities& c = def.capabilities;
  for (const Use& u : c.network_hosts) declared[u.host].insert(u.receives.begin(), u.receives.end());
  if (c.network_configured)
    declared["setting:" + c.network_configured->setting].insert(c.network_configured->receives.begin(),
                                                                c.network_configured->receives.end());
  if (c.network_public) declared["public"].insert(c.network_public->receives.begin(), c.network_public->receives.end());

  std::vector<std::string> out;
  for (const auto& [dest, labels] : sent) {
    // Indexing adds an empty set for a destination the manifest does not name, so all its labels
    // are reported. The second loop then meets that entry, finds no labels in it and adds nothing.
    const std::set<std::string>& said = declared[dest];
    for (const std::string& l : labels) {
      if (!said.contains(l))
        out.push_back(Sprintf("the graph may send %s to %s, which the manifest does not say", l, Destination(dest)));
    }
  }
  for (const auto& [dest, labels] : declared) {
    const std::set<std::string>& got = sent[dest];
    for (const std::string& l : labels) {
      if (!got.contains(l))
        out.push_back(Sprintf("the manifest says %s receives %s, which the graph never sends", Destination(dest), l));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Collects every difference before failing, so an administrator or module author sees them in one
// message instead of one per attempt. Hosts, storage, timers and the other capabilities must be
// equal on both sides: declaring too much fails just as declaring too little does.
Status Matches(const Definition& def, const blueprint::Analysis& a) {
  const Capabilities& c = def.capabilities;
  std::vector<std::string> diffs;
  auto declares = [&](const std::string& host) {
    return std::ranges::any_of(c.network_hosts, [&](const Use& u) { return u.host == host; });
  };
  for (const std::string& h : a.hosts) {
    if (!declares(h)) diffs.push_back("the graph calls " + h + ", which network_hosts does not declare");
  }
  for (const Use& u : c.network_hosts) {
    if (std::ranges::find(a.hosts, u.host) == a.hosts.end())
      diffs.push_back("network_hosts declares " + u.host + ", which the graph never calls");
  }
  for (std::string& d : MatchesFlows(def, a)) diffs.push_back(std::move(d));
  // The lists are compared in order, so the same roles written in another order count as a
  // difference.
  if (def.roles != a.roles && (!def.roles.empty() || !a.roles.empty()))
    diffs.push_back(Sprintf("roles says %s, the graph answers %s", Words(def.roles), Words(a.roles)));
  if (c.network_public.has_value() != a.is_public)
    diffs.push_back(Sprintf("network_public says %s, the graph %s", Bool(c.network_public.has_value()), Bool(a.is_public)));
  if (c.storage != a.storage) diffs.push_back(Sprintf("storage says %s, the graph %s", Bool(c.storage), Bool(a.storage)));
  if (c.timer_min != a.timer_min)
    diffs.push_back(Sprintf("timer_min says %d, the graph's shortest timer is %d", c.timer_min, a.timer_min));
  // At most one of these two messages appears. A graph that calls no configured address has an
  // empty configured_setting, so a manifest that declares one falls into the second case, as does
  // one that names another setting.
  if (!c.network_configured && !a.configured_setting.empty()) {
    diffs.push_back("the graph calls the address of setting " + a.configured_setting +
                    ", which network_configured does not declare");
  } else if (c.network_configured && c.network_configured->setting != a.configured_setting) {
    diffs.push_back("network_configured names setting " + c.network_configured->setting +
                    ", which the graph does not call");
  }
  if (diffs.empty()) return Ok();
  return Fail(blueprint::NewError(blueprint::kCodeManifest,
                                  "the manifest does not say what the graph does: " + strings::Join(diffs, "; ")));
}

}  // namespace quillmere::modules::external
