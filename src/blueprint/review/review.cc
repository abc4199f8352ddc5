// The review of a module package: the rules, the sheet, the images and the cards no event
// runs; the trials are in trial.cc and child.cc, the outlines in outline.cc.
#include "blueprint/review/review.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "base/files.h"
#include "base/format.h"
#include "base/http/http.h"
#include "base/path.h"
#include "base/strings.h"
#include "blueprint/check.h"
#include "blueprint/graph.h"
#include "modules/external/external.h"
#include "modules/repo/repo.h"

namespace quillmere::blueprint::review {

namespace {

namespace fs = std::filesystem;
namespace external = modules::external;

constexpr int64_t kMaxArchive = 8388609;  // 8 MiB and one byte: a larger archive arrives cut
// Exactly 32 entries pass and a 33rd blocks. Likewise an image of exactly 524288 bytes passes,
// since both tests are strict.
constexpr int kMaxImages = 32;
constexpr int64_t kMaxImageBytes = 524288;

template <class T>
nlohmann::ordered_json List(const std::vector<T>& items) {
  // Starting from array() makes an empty vector come out as [] and not as null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const T& i : items) out.push_back(i.ToJSON());
  return out;
}

// Reads at most n bytes of a stream.
class Bounded final : public std::streambuf {
 public:
  // Keeps a reference to the stream, which must outlive this buffer. left_ is the number of bytes
  // that may still be taken from it.
  Bounded(std::istream& in, int64_t n) : in_(in), left_(n) {}

 protected:
  int_type underflow() override {
    // underflow may be called while bytes are still buffered: it must return the current one
    // without consuming it or reading more.
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (left_ <= 0) return traits_type::eof();
    // With the archive limit of 8388609 and a stream that fills every read, this makes 128 reads
    // of 65536 bytes, then one of a single byte; after that left_ is 0 and the stream ends.
    in_.read(buf_, std::min<int64_t>(sizeof buf_, left_));
    std::streamsize n = in_.gcount();
    // A short read sets the stream's fail state, but gcount still tells how many bytes came. The
    // last partial block is therefore served before the end is reported.
    if (n <= 0) return traits_type::eof();
    left_ -= n;
    setg(buf_, buf_, buf_ + n);
    // The conversion through to_int_type keeps a 0xFF byte distinct from eof; a plain char could
    // compare equal to it and cut the archive short.
    return traits_type::to_int_type(*gptr());
  }

 private:
  std::istream& in_;
  int64_t left_;
  char buf_[65536];
};

// Adds to shown the asset name of each image widget, going down through the children at any depth.
// The set only grows, so one set can gather the names of several screens.
void Collect(const std::vector<Widget>& widgets, std::set<std::string>& shown) {
  for (const Widget& w : widgets) {
    if (auto it = w.props.find("image"); it != w.props.end()) {
      // Props hold JSON text. With exceptions off, malformed text gives a discarded value that is
      // not an object, so it is skipped like an image without an asset.
      nlohmann::json img = nlohmann::json::parse(it->second, nullptr, false);
      if (img.is_object() && img.contains("asset") && img["asset"].is_string() &&
          !img["asset"].get<std::string>().empty())
        shown.insert(img["asset"].get<std::string>());
    }
    Collect(w.children, shown);
  }
}

// Does for graph nodes what Collect does for widgets. The config value is JSON text as well, so
// the name counts only when it parses to a string; a missing or malformed one marks no image as
// shown.
void ShownByCards(const std::vector<Node>& nodes, std::set<std::string>& shown) {
  for (const Node& n : nodes) {
    if (n.card != "ui.image_asset") continue;
    auto it = n.config.find("name");
    if (it == n.config.end()) continue;
    nlohmann::json name = nlohmann::json::parse(it->second, nullptr, false);
    if (name.is_string()) shown.insert(name.get<std::string>());
  }
}

// The image lines of the package and their findings.
void Images(const std::string& folder, Sheet& sheet, const AddFunc& add, const Graph& g) {
  // All entries are gathered before any is examined, so that they can be counted and sorted first.
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  // A package without an assets folder sets ec at once: the loop does not run and no finding is
  // made. The increment also reports through ec and does not throw.
  for (fs::directory_iterator it(path::JoinPath(folder, "assets"), ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    entries.push_back(*it);
  // Directory order is unspecified; sorting by file name gives the same findings and sheet lines
  // for the same package.
  std::ranges::sort(entries, {}, [](const fs::directory_entry& e) { return e.path().filename().string(); });
  // Too many images give one finding, and each entry is still examined below.
  if (entries.size() > static_cast<size_t>(kMaxImages)) add("images", "block", Sprintf("%d images at most", kMaxImages));

  // An image counts as shown when a card of the main graph or of a function, or a widget of a
  // screen, names it. The comparison is with the exact file name, extension and case included.
  std::set<std::string> shown;
  ShownByCards(g.nodes, shown);
  for (const Function& f : g.functions) ShownByCards(f.nodes, shown);
  for (const auto& [name, screen] : g.screens) Collect(screen.blocks, shown);

  for (const fs::directory_entry& e : entries) {
    const std::string name = e.path().filename().string();
    std::error_code type_ec;
    // symlink_status does not follow links: a symbolic link is refused here like a folder, before
    // anything is opened through it.
    fs::file_status st = e.symlink_status(type_ec);
    if (type_ec || !fs::is_regular_file(st)) {
      add("images", "block", Sprintf("%s is not a plain file", name));
      continue;
    }
    std::ifstream in(e.path(), std::ios::binary);
    // Only the first 512 bytes are read, to sniff the type. The resize to gcount drops the zero
    // padding of a shorter file, which would otherwise be sniffed as content.
    std::string head(512, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<size_t>(in.gcount()));
    const int64_t size = static_cast<int64_t>(e.file_size(type_ec));
    ImageLine line{.name = name, .size = size, .type = http::DetectContentType(head)};
    // Recorded before the checks, so that a refused image still appears on the sheet with its size
    // and type.
    sheet.images.push_back(line);
    // The tests form one chain, so a file gets at most one of these findings: size first, then
    // type, then use. An oversized file of the wrong type is reported for its size alone.
    if (size > kMaxImageBytes) {
      add("images", "block", Sprintf("%s is over %d bytes", name, kMaxImageBytes));
    } else if (line.type != "image/png" && line.type != "image/jpeg" && line.type != "image/webp") {
      add("images", "block", Sprintf("%s is not a PNG, JPEG or WebP image by its content", name));
    } else if (!shown.contains(name)) {
      add("images", "warn", Sprintf("%s is in the package but no card shows it", name));
    }
  }
}

// The cards that are not pure and that no event of their unit runs.
void Unreached(const Program& prog, Report& r) {
  // The main graph and each function are walked separately. The pointers lead into prog, which
  // must stay alive during the walk.
  std::vector<const Unit*> units = {&prog.main};
  for (const auto& [name, unit] : prog.functions) units.push_back(&unit);
  for (const Unit* u : units) {
    // Holds the cards already visited in this unit. It also ends the walk on a loop, and keeps a
    // card reached by two paths from being walked twice.
    std::set<const CNode*> reached;
    std::function<void(const CNode*)> walk = [&](const CNode* n) {
      // An entry of next may be null, so the null test comes before the card is looked up or
      // followed.
      if (!n || reached.contains(n)) return;
      reached.insert(n);
      for (const CNode* next : n->next) walk(next);
    };
    for (const auto& n : u->nodes) {
      // Each event card starts a walk and is itself put in reached, so it is never reported below.
      if (n->card->event) walk(n.get());
    }
    for (const auto& n : u->nodes) {
      // Pure cards are left out, because next is the only link followed here and a pure card
      // missing from the walk is no finding.
      if (n->card->pure || reached.contains(n.get())) continue;
      r.findings.push_back(Finding{.rule = "unreached",
                                   .level = "warn",
                                   .message = Sprintf("card %s (%s) is run by no event", n->id, n->card->kind),
                                   .function = u->name,
                                   .node = n->id});
    }
  }
}

bool Resolves(const Context& ctx, const Resolver& resolver, const std::string& host) {
  if (!resolver) return false;
  // Each lookup gets its own five seconds under the caller's context, so ten hosts checked one
  // after the other may take up to about fifty.
  auto [bounded, cancel] = WithTimeout(ctx, std::chrono::seconds(5));
  Result<std::vector<std::string>> got = resolver(bounded, host);
  cancel();
  // A failed lookup and an empty address list both count as not resolving.
  return got && !got->empty();
}

// Only the block level refuses a module; warnings, information or no findings at all let it pass.
// It must run after the last finding is added, hence the call just before each return of a report.
void SetPassed(Report& r) {
  r.passed = std::ranges::none_of(r.findings, [](const Finding& f) { return f.level == "block"; });
}

}  // namespace

// The keys function and node are left out when empty, as for a finding about the whole package.
// ordered_json keeps the keys in the order written here.
nlohmann::ordered_json Finding::ToJSON() const {
  nlohmann::ordered_json j{{"rule", rule}, {"level", level}, {"message", message}};
  if (!function.empty()) j["function"] = function;
  if (!node.empty()) j["node"] = node;
  return j;
}

nlohmann::ordered_json Contact::ToJSON() const {
  nlohmann::ordered_json j{{"host", host}, {"why", why}};
  if (configured) j["configured"] = true;
  // Three states: no key when hosts were not checked, otherwise true or false. Testing the value
  // in place of the optional would lose the false answers.
  if (resolves) j["resolves"] = *resolves;
  if (!receives.empty()) j["receives"] = receives;
  return j;
}

nlohmann::ordered_json SettingLine::ToJSON() const {
  nlohmann::ordered_json j{{"key", key}, {"label", label}, {"type", type}};
  if (required) j["required"] = true;
  return j;
}

nlohmann::ordered_json SurfaceLine::ToJSON() const {
  nlohmann::ordered_json j{{"name", name}, {"placement", placement}, {"audience", audience}};
  // Created before the loop so that a surface with no clients still gives an empty object.
  j["clients"] = nlohmann::ordered_json::object();
  for (const auto& [c, on] : clients) j["clients"][c] = on;
  j["label"] = label;
  if (!actions.empty()) j["actions"] = actions;
  return j;
}

nlohmann::ordered_json ImageLine::ToJSON() const { return {{"name", name}, {"size", size}, {"type", type}}; }

nlohmann::ordered_json EventOutline::ToJSON() const {
  return {{"event", event}, {"kind", kind}, {"steps", steps}};
}

nlohmann::ordered_json ScreenOutline::ToJSON() const {
  return {{"surface", surface}, {"values", values}, {"lines", lines}};
}

nlohmann::ordered_json TrialLine::ToJSON() const {
  nlohmann::ordered_json j{{"surface", surface}, {"shown", shown}};
  if (offline) j["offline"] = true;
  j["steps"] = steps;
  if (!error.empty()) j["error"] = error;
  return j;
}

// Reads back what ToJSON writes: the keys it leaves out, offline and error, take their defaults
// here. A j that is not an object, or a key with a value of the wrong type, makes value() throw.
TrialLine TrialLine::FromJSON(const nlohmann::json& j) {
  return TrialLine{.surface = j.value("surface", ""),
                   .shown = j.value("shown", false),
                   .offline = j.value("offline", false),
                   .steps = j.value("steps", int64_t{0}),
                   .error = j.value("error", "")};
}

nlohmann::ordered_json Sheet::ToJSON() const {
  nlohmann::ordered_json j{{"description", description}, {"category", category}, {"contacts", List(contacts)},
                           {"secrets", secrets},         {"settings", List(settings)}, {"surfaces", List(surfaces)},
                           {"storage", storage}};
  // A timer of 0 means none and is left out, as are empty screens; the other lists are written
  // even when empty.
  if (timer_min != 0) j["timer_min"] = timer_min;
  j["images"] = List(images);
  j["outline"] = List(outline);
  if (!screens.empty()) j["screens"] = List(screens);
  j["cards"] = cards;
  j["functions"] = functions;
  j["trials"] = List(trials);
  return j;
}

nlohmann::ordered_json Report::ToJSON() const {
  nlohmann::ordered_json j{{"module", module}, {"version", version}, {"name", name}, {"passed", passed},
                           {"findings", List(findings)}};
  // A report that stopped early, on a bad package or a module that is not described, has no sheet
  // key.
  if (sheet) j["sheet"] = sheet->ToJSON();
  return j;
}

Result<Report> Archive(const Context& ctx, std::istream& archive, bool check_hosts, const Resolver& resolver) {
  // work stays in scope until Dir has returned, because Dir reads the unpacked files from it.
  TempFolder work = TRY(TempFolder::Make("qmmod-review-"));
  Bounded cut(archive, kMaxArchive);
  std::istream in(&cut);
  // An archive that cannot be unpacked is a fault of the package: the caller gets a report with
  // one blocking finding, not an error. The module's id, version and name are then empty.
  if (Status unpacked = modules::repo::Unpack(in, work.path()); !unpacked) {
    Report r;
    r.findings.push_back(Finding{.rule = "package", .level = "block", .message = unpacked.error().Message()});
    SetPassed(r);
    return r;
  }
  return Dir(ctx, work.path(), check_hosts, resolver);
}

Result<Report> Dir(const Context& ctx, const std::string& folder, bool check_hosts, const Resolver& resolver) {
  Report r;
  // Holds r by reference and so must not outlive this call. It sets neither function nor node;
  // findings that name a card are built directly.
  AddFunc add = [&r](std::string rule, std::string level, std::string message) {
    r.findings.push_back(Finding{.rule = std::move(rule), .level = std::move(level), .message = std::move(message)});
  };
  struct stat st;
  // lstat succeeds on a file, a folder or a link named bin, even a link that leads nowhere. The
  // review goes on, so the other problems are listed too.
  if (::lstat(path::JoinPath(folder, "bin").c_str(), &st) == 0)
    add("program", "block", "a described module carries no program: bin/ must not be in the package");

  Result<external::Definition> def = external::ReadModule(folder);
  if (!def) {
    Finding f{.rule = "format", .level = "block", .message = def.error().Message()};
    // An error of the graph carries its own code and place: a code of abc gives the rule
    // graph.abc, with the function and card it names. Other errors keep the rule format.
    if (const blueprint::Error* ce = As<blueprint::Error>(def.error())) {
      f.rule = "graph." + ce->code;
      f.message = ce->message;
      f.function = ce->function;
      f.node = ce->node;
    }
    r.findings.push_back(std::move(f));
    SetPassed(r);
    return r;
  }
  // Filled before the next check, so that a module refused for not being described is still named
  // in its report.
  r.module = def->id;
  r.version = def->version;
  r.name = def->name;
  if (!def->IsDescribed()) {
    add("described", "block", "only a described module, made of cards, goes to the community catalogue");
    SetPassed(r);
    return r;
  }
  // This and the checks below do not return: one review lists as many problems as it can find.
  if (!def->id.starts_with("x.")) add("id", "block", "a community module has an id starting with x.: never an official one");
  if (strings::TrimSpace(def->description).empty())
    add("texts", "warn", "the module has no description: the administrator would not know what it does");
  if (def->category == "acquisition")
    add("content", "warn",
        "a module to acquire works: admitted only if the publisher validates it himself (ADR 0038, decision 6)");

  // Read as raw bytes and kept as text, because a trial in a child process is sent the text while
  // a trial here uses the checked program. From here on a failure is returned as an error and not
  // as a finding.
  const std::string graph_file = path::JoinPath(folder, "graph.json");
  std::ifstream gin(graph_file, std::ios::binary);
  if (!gin) return Fail(quillmere::Error::PathErrno("open", graph_file, errno));
  std::ostringstream gbytes;
  gbytes << gin.rdbuf();
  const std::string graph = gbytes.str();
  Graph g = TRY(ParseBytes(graph));
  const Env env = external::BlueprintEnv(*def, folder);
  // Shared, since the trials in this process take the program by shared pointer. The analysis
  // below is a reference into it.
  auto prog = std::make_shared<const Program>(TRY(Check(g, env)));
  const Analysis& a = prog->analysis;

  Sheet s;
  s.description = def->description;
  s.category = def->category;
  s.storage = a.storage;
  s.timer_min = a.timer_min;
  s.secrets = a.secrets;
  s.cards = a.nodes;
  s.functions = static_cast<int64_t>(g.functions.size());
  for (const modules::Use& u : def->capabilities.network_hosts) {
    Contact c{.host = u.host, .why = u.why, .configured = false, .resolves = std::nullopt, .receives = u.receives};
    if (check_hosts) {
      c.resolves = Resolves(ctx, resolver, u.host);
      if (!*c.resolves) add("hosts", "warn", Sprintf("%s does not resolve: the module could not reach it", u.host));
    }
    s.contacts.push_back(std::move(c));
  }
  if (const auto& cfg = def->capabilities.network_configured) {
    // The address is known only once an administrator sets it, so this contact is never looked up,
    // even when check_hosts is on.
    s.contacts.push_back(Contact{.host = cfg->setting, .why = cfg->why, .configured = true, .resolves = std::nullopt,
                                 .receives = cfg->receives});
    add("network", "info",
        Sprintf("it calls the address the administrator sets in %s, on the local network only if he ticks it",
                cfg->setting));
  }
  for (const external::SettingDef& d : def->settings)
    s.settings.push_back(SettingLine{.key = d.key, .label = d.label, .type = d.type, .required = d.required});
  if (!a.viewing.empty())
    add("viewing", "info",
        Sprintf("what people watch may leave for %s: check that the description says so", strings::Join(a.viewing, ", ")));
  if (!a.secrets.empty())
    add("secrets", "info",
        Sprintf("it reads the secrets %s: they can only go into a request's header or body", strings::Join(a.secrets, ", ")));
  for (const external::SurfaceDef& d : def->surfaces) {
    SurfaceLine line{.name = d.name, .placement = d.placement, .audience = d.audience, .clients = d.clients,
                     .label = "", .actions = {}};
    // Only the French label goes on the sheet; without one it stays empty.
    if (auto it = d.label.find("fr"); it != d.label.end()) line.label = it->second;
    for (const std::string& act : a.actions) {
      // Actions are named surface.action and split at the first dot: home.list.add belongs to
      // surface home as list.add. A name without a dot belongs to no surface here.
      size_t dot = act.find('.');
      if (dot != std::string::npos && act.substr(0, dot) == d.name) line.actions.push_back(act.substr(dot + 1));
    }
    s.surfaces.push_back(std::move(line));
  }
  // Images reports through add, while Unreached takes the report itself because its findings name
  // the card and its function.
  Images(folder, s, add, g);
  Unreached(*prog, r);
  s.outline = Outline(*prog);
  s.screens = ScreensOf(*prog);

  nlohmann::json settings = nlohmann::json::object();
  for (const external::SettingDef& d : def->settings) {
    // A setting without a default is left out of the object, so the trial runs as if nobody had
    // filled it in.
    if (!d.HasDefault()) continue;
    settings[d.key] = nlohmann::json::parse(d.default_json, nullptr, false);
  }
  for (const external::SurfaceDef& d : def->surfaces) {
    // Both ways give the same kind of line. The child cannot share prog, so it gets the graph's
    // text and env. Either may add findings, even blocking ones, which is why SetPassed comes
    // after this loop.
    s.trials.push_back(TrialsInChild() ? TrialInChild(ctx, add, def->id, graph, env, settings, d.name)
                                       : TrialOf(ctx, def->id, settings, prog, d.name, add));
  }
  r.sheet = std::move(s);
  SetPassed(r);
  return r;
}

}  // namespace quillmere::blueprint::review
