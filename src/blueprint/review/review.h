// The review of a module package before it goes to the community catalogue: fixed rules
// whose findings block, warn or inform, a sheet that tells a reviewer what the module is and
// does (whom it calls and what it sends, what it asks, shows and keeps, its logic and its
// screens), and an offline render of each of its surfaces — in a child process of the server
// (`quillmere __review-trial`) once TrialsInChild is on, so that a hostile graph can neither
// exhaust the server nor read its environment.
//
//   Result<Report> r = review::Archive(ctx, in, /*check_hosts=*/false, nullptr);
//   std::string sheet = review::Markdown(*r);  // French, for the reviewer
#pragma once

#include <functional>
#include <istream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/result.h"
#include "blueprint/cards.h"
#include "blueprint/program.h"

namespace quillmere::blueprint::review {

struct Finding {
  std::string rule;
  std::string level;  // block, warn or info
  std::string message;
  std::string function;
  std::string node;
  nlohmann::ordered_json ToJSON() const;
};

struct Contact {
  std::string host;  // the configured address: the key of the setting that holds it
  std::string why;
  bool configured = false;
  std::optional<bool> resolves;  // absent when hosts were not checked
  std::vector<std::string> receives;
  nlohmann::ordered_json ToJSON() const;
};

struct SettingLine {
  std::string key, label, type;
  bool required = false;
  nlohmann::ordered_json ToJSON() const;
};

struct SurfaceLine {
  std::string name, placement, audience;
  std::map<std::string, bool> clients;
  std::string label;  // French
  std::vector<std::string> actions;
  nlohmann::ordered_json ToJSON() const;
};

struct ImageLine {
  std::string name;
  int64_t size = 0;
  std::string type;  // sniffed from the content
  nlohmann::ordered_json ToJSON() const;
};

// The logic started by one event: one line per card reached or branch taken.
struct EventOutline {
  std::string event;
  std::string kind;
  std::vector<std::string> steps;
  nlohmann::ordered_json ToJSON() const;
};

// One declarative screen: its values and one line per widget.
struct ScreenOutline {
  std::string surface;
  std::vector<std::string> values;
  std::vector<std::string> lines;
  nlohmann::ordered_json ToJSON() const;
};

// The outcome of one surface's offline trial.
struct TrialLine {
  std::string surface;
  bool shown = false;    // a page came out and the server would accept it
  bool offline = false;  // the render needs the network or its settings
  int64_t steps = 0;
  std::string error;
  nlohmann::ordered_json ToJSON() const;
  static TrialLine FromJSON(const nlohmann::json& j);
};

struct Sheet {
  std::string description, category;
  std::vector<Contact> contacts;
  std::vector<std::string> secrets;
  std::vector<SettingLine> settings;
  std::vector<SurfaceLine> surfaces;
  bool storage = false;
  int64_t timer_min = 0;
  std::vector<ImageLine> images;
  std::vector<EventOutline> outline;
  std::vector<ScreenOutline> screens;
  int64_t cards = 0;
  int64_t functions = 0;
  std::vector<TrialLine> trials;
  nlohmann::ordered_json ToJSON() const;
};

struct Report {
  std::string module, version, name;
  bool passed = false;
  std::vector<Finding> findings;
  std::optional<Sheet> sheet;
  nlohmann::ordered_json ToJSON() const;
};

// Resolves a host name to its addresses (text form); the system's resolver when none.
using Resolver = std::function<Result<std::vector<std::string>>(const Context& ctx, const std::string& host)>;

// Reviews a module archive (gzip-compressed tar), reading at most 8 MiB and one byte of it.
// Errors only when no temporary folder can be made or the graph cannot be read or checked
// once the module was read; every problem of the package is a finding.
Result<Report> Archive(const Context& ctx, std::istream& archive, bool check_hosts, const Resolver& resolver);
// Reviews a package unpacked in a folder.
Result<Report> Dir(const Context& ctx, const std::string& folder, bool check_hosts, const Resolver& resolver);

// The review sheet of a report, in French Markdown.
std::string Markdown(const Report& r);

// The logic outlines of a checked program, ordered by kind, and its screens by surface.
std::vector<EventOutline> Outline(const Program& prog);
std::vector<ScreenOutline> ScreensOf(const Program& prog);

// --- Trials ---

// Records one finding: rule, level and message.
using AddFunc = std::function<void(std::string rule, std::string level, std::string message)>;

// Whether trials run in a child process (`quillmere __review-trial`); off by default, turned
// on once by the server's entry before any command runs.
void SetTrialsInChild(bool on);
bool TrialsInChild();

// The first argument that makes the server program a review trial's child.
inline constexpr std::string_view kChildArg = "__review-trial";

// Renders one surface offline in this process, with the settings' default values.
TrialLine TrialOf(const Context& ctx, const std::string& module, const nlohmann::json& settings,
                  const std::shared_ptr<const Program>& prog, const std::string& surface, const AddFunc& add);
// The same trial in a child process of this program.
TrialLine TrialInChild(const Context& ctx, const AddFunc& add, const std::string& module, std::string_view graph,
                       const Env& env, const nlohmann::json& settings, const std::string& surface);
// The child's side: one request read from in, one answer written to out; 0, or 2 (with a
// "review trial: …" line on err) when the request cannot be read or its graph not checked.
int RunChild(std::istream& in, std::ostream& out, std::ostream& err);

namespace detail {
// Test seams: the executable trials start (the running program when empty) and their time
// limit (25 s when zero).
void SetChildExecutable(std::string path);
void SetChildTimeLimit(Duration d);
}  // namespace detail

}  // namespace quillmere::blueprint::review
