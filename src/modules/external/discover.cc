// The development folder: one sub-folder per module, named after its id, read at start.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/format.h"
#include "base/path.h"
#include "modules/external/module.h"

namespace quillmere::modules::external {

namespace {

Result<Definition> ReadFolder(const std::string& folder) {
  std::ifstream in(path::JoinPath(folder, "manifest.json"), std::ios::binary);
  if (!in) return Fail(quillmere::Error::PathErrno("open", path::JoinPath(folder, "manifest.json"), errno));
  Definition d = TRY(ParseDefinition(in));
  // Described modules need the engine module, which this server cannot run yet.
  if (d.IsDescribed()) return Fail(quillmere::Error::New("described modules cannot run on this server yet"));
  return d;
}

}  // namespace

Discovered Discover(const std::string& dir, const std::vector<std::string>& taken, const Options& o) {
  Discovered out;
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    out.errors.push_back(Errorf("modules folder: %w", quillmere::Error::PathErrno("open", dir, ec.value())));
    return out;
  }
  for (const auto& e : it) {
    std::string name = e.path().filename().string();
    std::error_code type_ec;
    if (name.starts_with(".") || !e.is_directory(type_ec)) continue;
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  struct Kept {
    std::string folder;
    Definition def;
  };
  std::vector<Kept> kept;
  for (const std::string& name : names) {
    std::string folder = path::JoinPath(dir, name);
    Result<Definition> d = ReadFolder(folder);
    if (d && d->id != name) d = Fail(Errorf("the folder must be named after the id %q", d->id));
    if (!d) {
      out.errors.push_back(Errorf("module %s: %w", name, d.error()));
      continue;
    }
    // An engine serves described modules, which this server does not run yet.
    if (d->IsEngine()) continue;
    kept.push_back({folder, std::move(*d)});
  }
  std::vector<std::string> ids = taken;
  for (Kept& k : kept) {
    if (std::find(ids.begin(), ids.end(), k.def.id) != ids.end()) {
      out.errors.push_back(Errorf("module %s: the id is already taken", k.def.id));
      continue;
    }
    ids.push_back(k.def.id);
    out.modules.push_back(New(path::JoinPath(k.folder, "bin"), std::move(k.def), o));
  }
  return out;
}

}  // namespace quillmere::modules::external
