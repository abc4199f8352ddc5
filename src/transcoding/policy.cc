#include "transcoding/policy.h"

#include "base/format.h"
#include "transcoding/jsonfield.h"

namespace quillmere::transcoding {

using detail::Field;

nlohmann::ordered_json ToJSON(const Policy& p) {
  nlohmann::ordered_json j;
  j["mode"] = p.mode;
  nlohmann::ordered_json placement = ToJSON(p.placement);
  for (auto it = placement.begin(); it != placement.end(); ++it) j[it.key()] = *it;
  j["hybrid"] = p.hybrid;
  j["release"] = p.release;
  j["release_ahead"] = p.release_ahead.count();
  return j;
}

Result<Policy> PolicyFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(quillmere::Error::New("transcoding: a policy is an object"));
  Policy p;
  TRY(Field(j, "policy", "mode", p.mode));
  p.placement = TRY(PlacementFromJSON(j));
  TRY(Field(j, "policy", "hybrid", p.hybrid));
  TRY(Field(j, "policy", "release", p.release));
  int64_t ns = 0;
  TRY(Field(j, "policy", "release_ahead", ns));
  p.release_ahead = Duration(ns);
  return p;
}

nlohmann::ordered_json ToJSON(const ChainBench& b) {
  nlohmann::ordered_json j;
  j["viewers_4k"] = b.viewers_4k;
  j["viewers_1080"] = b.viewers_1080;
  if (b.hybrid_4k != 0) j["hybrid_4k"] = b.hybrid_4k;
  j["watts_idle"] = b.watts_idle;
  j["watts_busy"] = b.watts_busy;
  j["watts_measured"] = b.watts_measured;
  j["cpu_share"] = b.cpu_share;
  if (!b.limits.empty()) j["limits"] = b.limits;
  return j;
}

namespace {

Result<ChainBench> ChainBenchFromJSON(const nlohmann::json& j, const std::string& name) {
  if (!j.is_object()) return Fail(Errorf("transcoding: bench: chain %q is not an object", name));
  ChainBench b;
  TRY(Field(j, "bench", "viewers_4k", b.viewers_4k));
  TRY(Field(j, "bench", "viewers_1080", b.viewers_1080));
  TRY(Field(j, "bench", "hybrid_4k", b.hybrid_4k));
  TRY(Field(j, "bench", "watts_idle", b.watts_idle));
  TRY(Field(j, "bench", "watts_busy", b.watts_busy));
  TRY(Field(j, "bench", "watts_measured", b.watts_measured));
  TRY(Field(j, "bench", "cpu_share", b.cpu_share));
  TRY(Field(j, "bench", "limits", b.limits));
  return b;
}

}  // namespace

nlohmann::ordered_json ToJSON(const Bench& b) {
  nlohmann::ordered_json j;
  j["fingerprint"] = b.fingerprint;
  j["at"] = FormatRFC3339(b.at);
  if (b.chains.empty()) {
    j["chains"] = nullptr;
  } else {
    nlohmann::ordered_json chains = nlohmann::ordered_json::object();
    for (const auto& [name, c] : b.chains) chains[name] = ToJSON(c);
    j["chains"] = std::move(chains);
  }
  return j;
}

Result<Bench> BenchFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(quillmere::Error::New("transcoding: a bench is an object"));
  Bench b;
  TRY(Field(j, "bench", "fingerprint", b.fingerprint));
  std::string at;
  TRY(Field(j, "bench", "at", at));
  if (!at.empty()) b.at = TRY_WRAP(ParseRFC3339(at), "transcoding: bench: \"at\": %w");
  auto chains = j.find("chains");
  if (chains != j.end() && !chains->is_null()) {
    if (!chains->is_object()) return Fail(quillmere::Error::New("transcoding: bench: \"chains\" has the wrong type"));
    for (auto it = chains->begin(); it != chains->end(); ++it)
      b.chains.emplace(it.key(), TRY(ChainBenchFromJSON(it.value(), it.key())));
  }
  return b;
}

}  // namespace quillmere::transcoding
