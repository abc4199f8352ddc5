// The files of the hand-off folder that the server, the applier and the update agent share,
// and the installation kinds of a host.
#include <limits.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "base/base64.h"
#include "base/files.h"
#include "base/path.h"
#include "base/strings.h"
#include "updates/updates.h"

namespace quillmere::updates {

namespace {

using ojson = nlohmann::ordered_json;

// Reads and writes the small JSON files of an update and maps an executable's path to its kind of
// installation. The readers share one pattern: ReadSmall loads the file, a non-throwing parse
// follows, and Member finds fields by name. They differ in how they treat bad input: ReadResult
// returns an error, while ImagesByAgent and ReadRelease fall back to false and an empty string.
std::optional<std::string> ReadSmall(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  // An empty file sets the fail bit on s, not on in, so it comes back as "" and is turned down
  // later by the JSON parse.
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

// The value of the last member named key (letter case ignored), or none.
const ojson* Member(const ojson& obj, std::string_view key) {
  const ojson* found = nullptr;
  // Walks on after a match so the last one wins: {"OK":false,"ok":true} yields true. This relies
  // on ordered_json keeping the file's order.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (strings::EqualFold(it.key(), key)) found = &it.value();
  }
  return found;
}

}  // namespace

std::string Request::Encode() const {
  ojson j;
  // Null marks a value that was not given, distinct from one given but empty, which encodes as "".
  // Empty keys are left out altogether.
  j["manifest"] = manifest ? ojson(EncodeBase64(*manifest)) : ojson(nullptr);
  j["signature"] = signature ? ojson(EncodeBase64(*signature)) : ojson(nullptr);
  if (!keys.empty()) j["keys"] = EncodeBase64(keys);
  return j.dump();
}

nlohmann::ordered_json Result::ToJSON() const {
  ojson j;
  j["from"] = from;
  j["to"] = to;
  j["ok"] = ok;
  j["rolled_back"] = rolled_back;
  if (!error.empty()) j["error"] = error;
  j["finished_at"] = FormatRFC3339(finished_at);
  return j;
}

quillmere::Result<Result> ReadResult(const std::string& dir) {
  std::optional<std::string> bytes = ReadSmall(path::JoinPath(dir, std::string(kResultFile)));
  if (!bytes) return Fail(Error::New("updates: no result"));
  ojson j = ojson::parse(*bytes, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail(Error::New("updates: the result is not a JSON object"));
  Result r;
  // A missing or null member keeps the default in out and counts as fine; false is returned just
  // for a wrong type, which makes the whole result unreadable.
  auto text = [&](std::string_view key, std::string& out) -> bool {
    const ojson* v = Member(j, key);
    if (!v || v->is_null()) return true;
    if (!v->is_string()) return false;
    out = v->get<std::string>();
    return true;
  };
  auto flag = [&](std::string_view key, bool& out) -> bool {
    const ojson* v = Member(j, key);
    if (!v || v->is_null()) return true;
    if (!v->is_boolean()) return false;
    out = v->get<bool>();
    return true;
  };
  std::string finished;
  if (!text("from", r.from) || !text("to", r.to) || !flag("ok", r.ok) || !flag("rolled_back", r.rolled_back) ||
      !text("error", r.error) || !text("finished_at", finished))
    return Fail(Error::New("updates: the result is unreadable"));
  // A result without a finishing time is accepted, but a time that does not parse is not.
  if (!finished.empty()) {
    quillmere::Result<Time> t = ParseRFC3339(finished);
    if (!t) return Fail(Error::New("updates: the result is unreadable"));
    r.finished_at = *t;
  }
  return r;
}

bool ImagesByAgent(const std::string& dir) {
  std::optional<std::string> bytes = ReadSmall(path::JoinPath(dir, std::string(kAgentFile)));
  if (!bytes) return false;
  ojson j = ojson::parse(*bytes, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  const ojson* v = Member(j, "images");
  // Needs a real JSON true; the string "true" or the number 1 counts as false.
  return v && v->is_boolean() && v->get<bool>();
}

std::string ReadRelease(const std::string& app_dir) {
  std::optional<std::string> bytes = ReadSmall(path::JoinPath(app_dir, "release/release.json"));
  if (!bytes) return "";
  ojson j = ojson::parse(*bytes, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return "";
  const ojson* v = Member(j, "version");
  return v && v->is_string() ? v->get<std::string>() : "";
}

quillmere::Status WriteRelease(const std::string& dir, std::string_view version) {
  // Writes straight into dir, whereas ReadRelease looks in "release" under its argument, so dir
  // must be that subfolder for the two to meet.
  return WriteFileAtomic(path::JoinPath(dir, "release.json"), ojson{{"version", version}}.dump(), 0644);
}

const std::map<std::string, Paths>& Layouts() {
  // Built once on first use and kept until the program ends, so the returned reference stays
  // valid.
  static const std::map<std::string, Paths> table = {
      {"deb", {"/usr/bin/quillmere", "/usr/share/quillmere/web", "/usr/lib/quillmere/ffmpeg"}},
      {"tar", {"/usr/local/bin/quillmere", "/usr/local/share/quillmere/web", "/usr/local/lib/quillmere/ffmpeg"}},
  };
  return table;
}

std::string LayoutOf(const std::string& executable) {
  std::string resolved = executable;
  char buf[PATH_MAX];
  // Follows symbolic links, so a link to /usr/bin/quillmere is recognised as "deb". If the path
  // cannot be resolved, it is compared as given.
  if (realpath(executable.c_str(), buf) != nullptr) resolved = buf;
  for (const auto& [name, paths] : Layouts()) {
    if (paths.binary == resolved) return name;
  }
  return "";
}

}  // namespace quillmere::updates
