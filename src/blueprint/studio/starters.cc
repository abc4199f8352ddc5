/*
 * Supplies the starting points for drafts, checks a manifest together with its graph, and packs
 * the two into an archive. Start looks up a built-in starter and hands it to StartFrom, which
 * stores the draft and then its images. Two ways of reading JSON are used: listings and fallbacks
 * read leniently and count what they cannot read as absent, while Check and Package rely on the
 * strict module parsers. Check gathers problems in its result, whereas Package stops at the first
 * one.
 */
#include "blueprint/studio/starters.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "blueprint/examples/examples.h"
#include "blueprint/graph.h"
#include "blueprint/studio/studio.h"
#include "modules/external/external.h"
#include "modules/repo/repo.h"

namespace quillmere::blueprint::studio {

namespace {

namespace fs = std::filesystem;

Error Coded(std::string code, int status, std::string msg) {
  return NewCodedError("studio.Error", std::move(code), status, std::move(msg));
}

// A JSON text read leniently: null when it is not JSON.
nlohmann::ordered_json Lenient(std::string_view raw) {
  // With exceptions turned off, a failed parse gives nlohmann's discarded value. It is not an
  // object, so TextOf and ListOf find nothing in it and callers need no separate test.
  return nlohmann::ordered_json::parse(raw, nullptr, false);
}

// A text member of an object; empty when absent or of another kind.
std::string TextOf(const nlohmann::ordered_json& j, std::string_view key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// The elements of an array member; none when absent or of another kind.
const nlohmann::ordered_json& ListOf(const nlohmann::ordered_json& j, std::string_view key) {
  // The result is a reference, either to this shared empty array or into j. Pass a named value,
  // not a temporary, or a loop over the result would read a destroyed object.
  static const nlohmann::ordered_json kEmpty = nlohmann::ordered_json::array();
  if (!j.is_object()) return kEmpty;
  auto it = j.find(key);
  return it != j.end() && it->is_array() ? *it : kEmpty;
}

Result<std::string> ReadAll(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Fail(Error::PathErrno("open", file, errno));
  std::ostringstream s;
  // An empty file sets the fail bit on s, not on in, so it is returned as an empty string and not
  // as an error.
  s << in.rdbuf();
  if (in.bad()) return Fail(Error::PathErrno("read", file, EIO));
  return s.str();
}

// The manifest as a module manifest, or why it is not one.
Result<modules::external::Definition> DefinitionOf(std::string_view manifest) {
  return modules::external::ParseDefinitionBytes(manifest);
}

// Copies the images of from/assets (named as a draft's images are) to to/assets.
Status CopyAssets(const std::string& from, const std::string& to) {
  if (from.empty()) return Ok();
  const std::string src = path::JoinPath(from, "assets");
  std::error_code ec;
  fs::directory_iterator it(src, ec);
  if (ec) {
    // A module without an assets folder is normal and copies nothing; a folder that exists but
    // cannot be opened is an error.
    if (ec == std::errc::no_such_file_or_directory) return Ok();
    return Fail(Error::PathErrno("open", src, ec.value()));
  }
  const std::string dst = path::JoinPath(to, "assets");
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Fail(Error::PathErrno("readdir", src, ec.value()));
    const std::string name = it->path().filename().string();
    std::error_code type_ec;
    // symlink_status does not follow links, so a link is not a regular file and is skipped. This
    // keeps files outside the assets folder from being copied through one.
    if (!fs::is_regular_file(it->symlink_status(type_ec)) || !IsImageName(name)) continue;
    std::string bytes = TRY(ReadAll(it->path().string()));
    // Made inside the loop so that the target gets an assets folder only when there is an image to
    // put in it.
    TRY(MkdirAll(dst, 0755));
    TRY(WriteFileAtomic(path::JoinPath(dst, name), bytes, 0644));
  }
  return Ok();
}

}  // namespace

nlohmann::ordered_json Example::ToJSON() const {
  nlohmann::ordered_json j{{"key", key}, {"name", name}, {"description", description}, {"cards", cards}};
  if (!screen.is_null()) j["screen"] = screen;
  if (!placement.empty()) j["placement"] = placement;
  return j;
}

std::vector<Example> Examples() {
  std::vector<Example> out;
  for (std::string_view key : examples::StarterKeys()) {
    std::optional<examples::Files> s = examples::Starter(key);
    if (!s) continue;
    nlohmann::ordered_json manifest = Lenient(s->manifest);
    Example e{.key = std::string(key), .name = TextOf(manifest, "name"), .description = TextOf(manifest, "description")};
    e.cards = CountCards(s->graph);
    std::tie(e.screen, e.placement) = FirstScreen(s->manifest, s->graph);
    out.push_back(std::move(e));
  }
  return out;
}

std::pair<nlohmann::ordered_json, std::string> FirstScreen(std::string_view manifest, std::string_view graph) {
  nlohmann::ordered_json m = Lenient(manifest);
  nlohmann::ordered_json g = Lenient(graph);
  const nlohmann::ordered_json* screens = nullptr;
  if (g.is_object()) {
    auto it = g.find("screens");
    if (it != g.end() && it->is_object()) screens = &*it;
  }
  if (!screens) return {nullptr, ""};
  // The manifest's order decides, not the order of the graph's screens. With surfaces a and b and
  // a screen only for b, the result is b's screen and b's placement. The screen is copied, since g
  // ends with this call.
  for (const nlohmann::ordered_json& surface : ListOf(m, "surfaces")) {
    auto it = screens->find(TextOf(surface, "name"));
    if (it != screens->end()) return {*it, TextOf(surface, "placement")};
  }
  return {nullptr, ""};
}

int64_t CountCards(std::string_view graph) {
  nlohmann::ordered_json g = Lenient(graph);
  // Three nodes in the main unit and functions of two and four nodes give 9. Text that is not JSON
  // gives 0.
  int64_t n = static_cast<int64_t>(ListOf(g, "nodes").size());
  for (const nlohmann::ordered_json& f : ListOf(g, "functions")) n += static_cast<int64_t>(ListOf(f, "nodes").size());
  return n;
}

Result<ModuleFiles> ReadModuleFiles(const std::string& folder) {
  ModuleFiles out;
  out.manifest = TRY(ReadAll(path::JoinPath(folder, "manifest.json")));
  out.graph = TRY(ReadAll(path::JoinPath(folder, "graph.json")));
  std::error_code ec;
  fs::directory_iterator it(path::JoinPath(folder, "assets"), ec);
  if (ec) return out;  // no images
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (!fs::is_regular_file(it->symlink_status(type_ec))) continue;
    // An image that cannot be read is left out, while an unreadable manifest or graph above fails
    // the whole call.
    Result<std::string> bytes = ReadAll(it->path().string());
    if (bytes) out.images[it->path().filename().string()] = std::move(*bytes);
  }
  return out;
}

Result<Draft> Studio::Start(std::string_view id, std::string_view name, std::string_view key) {
  std::optional<examples::Files> s = examples::Starter(key);
  if (!s) return Fail(Coded("blueprint_invalid", 422, "no such example"));
  return StartFrom(id, name, s->manifest, s->assets, s->graph);
}

Result<Draft> Studio::StartFrom(std::string_view id, std::string_view name, std::string_view manifest,
                                const std::map<std::string, std::string>& images, std::string_view graph) {
  // Any failure to read a draft of this id lets the start go on: saving says what is wrong.
  if (Get(id)) return Fail(Coded("exists", 409, "a draft already has this id"));
  nlohmann::json m = nlohmann::json::parse(manifest, nullptr, false);
  if (!m.is_object()) return Fail(Error::New("studio: the manifest is not a JSON object"));
  // The requested id replaces the one in the manifest. The name is replaced only when it is more
  // than white space, so a blank name keeps the starter's own.
  m["id"] = std::string(id);
  if (std::string_view trimmed = strings::TrimSpace(name); !trimmed.empty()) m["name"] = std::string(trimmed);
  // nlohmann::json keeps every object's keys in sorted order.
  Draft d = TRY(Put(Draft{.id = std::string(id), .manifest = m.dump(), .graph = std::string(graph)}));
  for (const auto& [image, bytes] : images) {
    // The callback hands over at most max bytes: 25 bytes with a max of 10 give the first 10. It
    // holds a reference into images, which must outlive its use.
    TRY(PutAsset(id, image, [&bytes](size_t max) -> Result<std::string> { return bytes.substr(0, max); }));
  }
  return d;
}

nlohmann::ordered_json CheckResult::ToJSON() const {
  nlohmann::ordered_json j = blueprint::ToJSON(description);
  if (!manifest_error.empty()) j["manifest_error"] = manifest_error;
  if (!capabilities_error.empty()) j["capabilities_error"] = capabilities_error;
  return j;
}

CheckResult Check(std::string_view manifest, std::string_view graph, const std::string& files_dir) {
  CheckResult out;
  Env env;
  Result<modules::external::Definition> def = DefinitionOf(manifest);
  if (!def) {
    out.manifest_error = def.error().Message();
    // What the graph may refer to, read leniently from what there is.
    nlohmann::ordered_json m = Lenient(manifest);
    // Fills the same map that settings.get reads, so a graph using a declared setting is not also
    // reported for an unknown one just because the manifest failed to parse.
    for (const nlohmann::ordered_json& s : ListOf(m, "settings")) env.settings[TextOf(s, "key")] = TextOf(s, "type");
    for (const nlohmann::ordered_json& s : ListOf(m, "surfaces"))
      env.surfaces[TextOf(s, "name")] = TextOf(s, "placement");
  } else {
    if (!def->engine)
      out.manifest_error = R"(the manifest names the engine: "engine": {"id": "engine.blueprint", "format": 1})";
    env = modules::external::BlueprintEnv(*def, files_dir);
  }

  Result<Graph> g = ParseBytes(graph);
  if (!g) {
    // Without a parsed graph there is nothing to describe or compare, but any manifest error found
    // above is still returned along with this one.
    out.description.error = CheckErrorOf(g.error());
    return out;
  }
  out.description = Describe(*g, env);
  // Only a manifest format below the graph's is a problem: engine format 1 with a graph of format
  // 2 is reported, while 2 with 1 passes.
  if (def && def->engine && def->engine->format < g->format && out.manifest_error.empty())
    out.manifest_error = Sprintf("the graph is format %d: the manifest's engine format must be %d", g->format, g->format);
  // Capabilities are compared only when the manifest has no error and the graph was analysed, so
  // one mistake does not show up as a second message.
  if (def && out.description.analysis && out.manifest_error.empty()) {
    if (Status same = modules::external::Matches(*def, *out.description.analysis); !same)
      out.capabilities_error = same.error().Message();
  }
  return out;
}

Status Package(std::string_view manifest, std::string_view graph, const std::string& files_dir, std::ostream& out) {
  // Must stay in scope until Pack returns, because Pack reads from this folder.
  TempFolder work = TRY(TempFolder::Make("qmmod-"));
  TRY(WriteFileAtomic(path::JoinPath(work.path(), "manifest.json"), manifest, 0644));
  TRY(WriteFileAtomic(path::JoinPath(work.path(), "graph.json"), graph, 0644));
  TRY(CopyAssets(files_dir, work.path()));
  // Reads the module back from the files just written, so the check covers exactly what will be
  // packed. Both refusals come before Pack, so a rejected module writes nothing to out.
  Result<modules::external::Definition> def = modules::external::ReadModule(work.path());
  if (!def) return Fail(Coded("blueprint_invalid", 422, def.error().Message()));
  if (!IsDraftID(def->id)) return Fail(Coded("blueprint_invalid", 422, "a module made here has an id starting with x."));
  return modules::repo::Pack(work.path(), out);
}

}  // namespace quillmere::blueprint::studio
