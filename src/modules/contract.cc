/*
 * Builds the errors and the JSON of the modules API. Refusals carry a code and a status, and Is
 * finds them again by code even when other errors wrap them. The ToJSON methods use ordered_json,
 * so keys come out in the order in which they are added here. View and Feature are put together
 * from the smaller types through shared helpers, which gives the keys they have in common the same
 * form in both.
 */
#include "base/format.h"
#include "modules/service.h"

namespace quillmere::modules {

using nlohmann::ordered_json;

// Wraps SetupNeeded, a type of its own, instead of going through Coded, so no code or status is
// chosen here.
quillmere::Error NeedsSetup(std::string text) { return quillmere::Error::Make(SetupNeeded(std::move(text))); }

namespace {
quillmere::Error Coded(std::string code, int status, std::string msg) {
  return quillmere::Error::Make(Error(std::move(code), status, std::move(msg)));
}
}  // namespace

quillmere::Error ErrNotFound() { return Coded("not_found", 404, "module not found"); }
quillmere::Error ErrValidation(std::string msg) { return Coded("validation_failed", 422, std::move(msg)); }
// This error shares status 409 with the next two, so a client has to tell them apart by code. The
// reason becomes the message as it is.
quillmere::Error ErrUnavailable(std::string reason) { return Coded("module_unavailable", 409, std::move(reason)); }
quillmere::Error ErrDependency() { return Coded("module_dependency", 409, "a required module is not enabled"); }
quillmere::Error ErrEnabled() { return Coded("module_enabled", 409, "disable this module before erasing its data"); }
// Status 428 says that a precondition is missing: the same request can be sent again with the
// confirmation.
quillmere::Error ErrConfirmationRequired() {
  return Coded("confirmation_required", 428, "erasing a module's data must be confirmed");
}
quillmere::Error ErrDisabled() { return Coded("module_disabled", 403, "this module is disabled"); }

bool Is(const quillmere::Error& err, std::string_view code) {
  bool found = false;
  error_detail::Walk(err, [&](const quillmere::Error& e) {
    // The cast gives null for errors of other types, which then count as no match.
    auto* m = dynamic_cast<const Error*>(e.Value());
    found = m != nullptr && m->ErrorCode() == code;
    // Returning found lets the walk end at the first match. Each visited error overwrites found,
    // so going on would lose the match.
    return found;
  });
  return found;
}

ordered_json Use::ToJSON() const {
  ordered_json j = ordered_json::object();
  if (!host.empty()) j["host"] = host;
  if (!port.empty()) j["port"] = port;
  // Written even when empty, unlike the other three keys.
  j["why"] = why;
  if (!receives.empty()) j["receives"] = receives;
  return j;
}

ordered_json Notice::ToJSON() const {
  ordered_json j = {{"code", code}};
  if (!detail.empty()) j["detail"] = detail;
  return j;
}

ordered_json Installation::ToJSON() const {
  ordered_json j = {{"version", version}, {"source", source}, {"source_name", source_name}, {"official", official}};
  if (!previous_version.empty()) j["previous_version"] = previous_version;
  return j;
}

namespace {

ordered_json Uses(const std::vector<Use>& uses) {
  // Starting from array() keeps an empty list as [] where a default value would be null.
  ordered_json a = ordered_json::array();
  for (const Use& u : uses) a.push_back(u.ToJSON());
  return a;
}

ordered_json Texts(const std::vector<std::string>& v) {
  ordered_json a = ordered_json::array();
  for (const std::string& s : v) a.push_back(s);
  return a;
}

ordered_json SettingsJSON(const std::vector<SettingView>& settings) {
  ordered_json a = ordered_json::array();
  for (const SettingView& s : settings) a.push_back(s.ToJSON());
  return a;
}

void AddNotices(ordered_json& j, const std::vector<Notice>& notices) {
  // With no notices the key is left out altogether, unlike the lists built by Uses and Texts.
  if (notices.empty()) return;
  ordered_json a = ordered_json::array();
  for (const Notice& n : notices) a.push_back(n.ToJSON());
  j["notices"] = std::move(a);
}

// The key stays in the object and holds null when there is no detail, so it differs from an empty
// text.
ordered_json Detail(const std::optional<std::string>& d) { return d ? ordered_json(*d) : ordered_json(nullptr); }

// Dynamic values keep their JSON form; ordered_json only changes how objects are kept.
ordered_json Ordered(const nlohmann::json& v) { return ordered_json::parse(v.dump()); }

}  // namespace

ordered_json Capabilities::ToJSON() const {
  return {{"network", Uses(network)}, {"listens", Uses(listens)}, {"processes", Texts(processes)}, {"storage", Texts(storage)}};
}

ordered_json SettingView::ToJSON() const {
  ordered_json j = {{"key", key}, {"label", label}};
  if (!help.empty()) j["help"] = help;
  j["type"] = type;
  // Tests whether a value is there, not what it holds, so a value of false or 0 is still written.
  // The same goes for the default, min and max below.
  if (value) j["value"] = Ordered(*value);
  // Has three states: a missing key says nothing about a value, while true and false do.
  if (has_value) j["has_value"] = *has_value;
  if (default_value) j["default"] = Ordered(*default_value);
  if (min) j["min"] = *min;
  if (max) j["max"] = *max;
  if (!choices.empty()) {
    ordered_json a = ordered_json::array();
    for (const ChoiceOption& c : choices) a.push_back({{"value", c.value}, {"label", c.label}});
    j["choices"] = std::move(a);
  }
  return j;
}

ordered_json View::ToJSON() const {
  // The member is called requires_ because requires is a C++ keyword; the JSON key has no
  // underscore.
  ordered_json j = {{"id", id},
                    {"name", name},
                    {"description", description},
                    {"category", category},
                    {"support", support},
                    {"state", state},
                    {"state_detail", Detail(state_detail)},
                    {"requires", Texts(requires_)},
                    {"required_by", Texts(required_by)},
                    {"capabilities", capabilities.ToJSON()},
                    {"settings", SettingsJSON(settings)}};
  // Added after the fixed keys because both this and the installation may be missing.
  AddNotices(j, notices);
  if (installation) j["installation"] = installation->ToJSON();
  return j;
}

// Leaves out what only View has, such as category, support, requirements and installation.
ordered_json Feature::ToJSON() const {
  ordered_json j = {{"id", id},
                    {"name", name},
                    {"description", description},
                    {"state", state},
                    {"state_detail", Detail(state_detail)},
                    {"capabilities", capabilities.ToJSON()},
                    {"settings", SettingsJSON(settings)}};
  AddNotices(j, notices);
  return j;
}

}  // namespace quillmere::modules
