// A trial: one event of a draft run inside the server, as the engine will run it once the
// module is installed, with what happened — the result, every card run with its outputs as
// bounded previews, the module's log lines, the requests it sent, the time taken and, for a
// surface, the page as the apps would receive it. Its requests reach only the graph's
// declared hosts (https, port 443, public addresses) and the addresses of its configured
// setting.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/result.h"
#include "blueprint/engine/engine.h"
#include "platform/outbound/outbound.h"

namespace quillmere::blueprint::studio {

struct TrialRequest {
  std::string manifest;  // raw JSON
  std::string graph;     // raw JSON
  std::string event;     // check, timer, search, surface_render, surface_action, settings_changed, or a role event
  std::string node;      // timer: the event.timer node
  std::string surface;
  std::string action;
  std::map<std::string, std::string> params;
  nlohmann::json values = nlohmann::json::object();
  std::string item_id;
  int64_t position_ms = 0;
  std::string locale;    // "fr" when empty
  std::string audience;  // "admin" when empty
  nlohmann::json settings = nlohmann::json::object();
  std::string query;
  std::map<std::string, std::string> inputs;  // role events: the event's outputs as texts
};

// What a trial answers, as its JSON.
using TrialResult = nlohmann::ordered_json;

// The address of one of the draft's images.
using AssetPathFunc = std::function<std::string(std::string_view name)>;

// Makes the client that carries a trial's requests to the graph's declared hosts from its
// options: outbound::New in the server; tests bring one that reaches fakes of those hosts.
using ClientMaker = std::function<outbound::Client(outbound::Options)>;

// Runs one event of a manifest and graph. Errors are the studio's coded 422s (a manifest or
// graph that cannot be read, an unknown event or timer) or a file-system failure of the
// trial folder; everything that happens in the run is in the result.
Result<TrialResult> Trial(const Context& ctx, const std::shared_ptr<engine::LocalSealer>& sealer,
                          const std::string& trial_dir, const std::string& files_dir, const AssetPathFunc& asset_path,
                          const TrialRequest& req, const ClientMaker& declared_client = nullptr);

// The preview of a value in a trace: bounded nesting, lists and texts; secrets as "••••".
nlohmann::ordered_json PreviewValue(const Value& v, int level = 0);

}  // namespace quillmere::blueprint::studio
