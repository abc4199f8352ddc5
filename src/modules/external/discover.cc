// The development folder: one sub-folder per module, named after its id, read at start.
#include <algorithm>
#include <filesystem>
#include <map>

#include "base/format.h"
#include "base/path.h"
#include "modules/external/module.h"

namespace quillmere::modules::external {

// Works in two passes: the first reads every folder and sets the engines aside, the second creates
// the modules. A described module can therefore use an engine whose folder sorts after its own. A
// bad folder adds an error and the others still load; only an unreadable dir ends the search.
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
  // Directory order is arbitrary; sorting gives the same modules and errors in the same order at
  // each start.
  std::sort(names.begin(), names.end());
  struct Kept {
    std::string folder;
    Definition def;
  };
  std::vector<Kept> kept;
  std::map<std::string, Engine> engines;
  for (const std::string& name : names) {
    std::string folder = path::JoinPath(dir, name);
    Result<Definition> d = ReadModule(folder);
    if (d && d->id != name) d = Fail(Errorf("the folder must be named after the id %q", d->id));
    if (!d) {
      out.errors.push_back(Errorf("module %s: %w", name, d.error()));
      continue;
    }
    // An engine is no module of its own: it runs the folder's described modules.
    if (d->IsEngine()) {
      std::string id = d->id;
      engines.insert_or_assign(id, Engine{.id = id,
                                          .version = d->version,
                                          .exec_dir = path::JoinPath(folder, "bin"),
                                          .program = d->program,
                                          .formats = d->formats});
      continue;
    }
    kept.push_back({folder, std::move(*d)});
  }
  Options opts = o;
  if (!engines.empty()) {
    // The folder's own engines come first; a format they lack is asked of the given lookup.
    opts.engines = [engines, fallback = o.engines](const std::string& id, int64_t format) -> std::optional<Engine> {
      auto it = engines.find(id);
      if (it != engines.end() && std::ranges::find(it->second.formats, format) != it->second.formats.end())
        return it->second;
      if (fallback) return fallback(id, format);
      return std::nullopt;
    };
  }
  // Ids in taken win over the folder: a module that reuses one is reported and never created.
  std::vector<std::string> ids = taken;
  for (Kept& k : kept) {
    if (std::find(ids.begin(), ids.end(), k.def.id) != ids.end()) {
      out.errors.push_back(Errorf("module %s: the id is already taken", k.def.id));
      continue;
    }
    ids.push_back(k.def.id);
    out.modules.push_back(New(path::JoinPath(k.folder, "bin"), std::move(k.def), opts));
  }
  return out;
}

}  // namespace quillmere::modules::external
