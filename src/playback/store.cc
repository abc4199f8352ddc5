/*
 * Builds the package's coded errors and turns plans, episodes, source tracks, resume points and
 * session events into JSON. MarshalPlan and UnmarshalPlan are a pair around the stored plan text:
 * both report bad input through their return value, an empty text or an error, and not by a JSON
 * exception.
 */
#include "playback/store.h"

#include "base/format.h"

namespace quillmere::playback {

quillmere::Error NewError(std::string code, int status, std::string msg) {
  return quillmere::Error::Make(Error(std::move(code), status, std::move(msg)));
}

const quillmere::Error kErrNotFound = NewError("not_found", 404, "playback session not found");

std::string MarshalPlan(const Plan& p) {
  try {
    return ToJSON(p).dump();
  } catch (const nlohmann::json::exception&) {
    // Text that is not UTF-8 cannot be written; the empty text then fails the insert.
    return std::string();
  }
}

quillmere::Result<Plan> UnmarshalPlan(std::string_view text) {
  // The third argument turns parse exceptions off, so bad text comes back as a discarded value. An
  // empty text is refused here too.
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(text, nullptr, false);
  if (j.is_discarded()) return quillmere::Fail(quillmere::Error::New("playback: plan: not valid JSON"));
  return PlanFromJSON(j);
}

nlohmann::ordered_json ToJSON(const EpisodeRef& e) {
  // ordered_json writes keys in the order they are assigned, so moving these lines changes the
  // output.
  nlohmann::ordered_json j;
  if (e.season != 0) j["season"] = e.season;
  j["number"] = e.number;
  j["title"] = e.title;
  if (e.untitled) j["untitled"] = true;
  return j;
}

nlohmann::ordered_json ToJSON(const SourceTrack& t) {
  nlohmann::ordered_json j;
  j["codec"] = t.codec;
  // The helpers skip empty and zero values: codec "aac" with 2 channels gives just "codec" and
  // "channels".
  auto text = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  auto number = [&](const char* k, int v) {
    if (v != 0) j[k] = v;
  };
  text("profile", t.profile);
  number("width", t.width);
  number("height", t.height);
  number("bit_depth", t.bit_depth);
  text("hdr", t.hdr);
  number("channels", t.channels);
  text("channel_layout", t.channel_layout);
  text("language", t.language);
  return j;
}

nlohmann::ordered_json ToJSON(const Resume& r) {
  nlohmann::ordered_json j;
  j["position_ms"] = r.position_ms;
  if (r.duration_ms != 0) j["duration_ms"] = r.duration_ms;
  j["completed"] = r.completed;
  return j;
}

nlohmann::ordered_json ToJSON(const SessionEvent& e) {
  nlohmann::ordered_json j;
  j["at"] = FormatRFC3339(e.at);
  j["kind"] = e.kind;
  j["position_ms"] = e.position_ms;
  if (!e.detail.empty()) j["detail"] = e.detail;
  return j;
}

}  // namespace quillmere::playback
