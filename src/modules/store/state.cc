// The state file: what the store knows, written whole at every change.
#include <string>

#include "base/base64.h"
#include "base/format.h"
#include "modules/store/store.h"

namespace quillmere::modules::store {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// release and root are raw bytes, which a JSON string cannot hold as they are, so they go in as
// base64. Empty ones are left out, and Reader leaves the empty value for a missing key.
ordered_json VersionJSON(const Version& v) {
  ordered_json j = {{"dir", v.dir}, {"text", v.text}, {"sequence", v.sequence}, {"tree", v.tree}};
  if (!v.release.empty()) j["release"] = EncodeBase64(v.release);
  if (!v.root.empty()) j["root"] = EncodeBase64(v.root);
  return j;
}

// The optional versions and the two flags appear only when set; ReadInstall leaves the default for
// those it does not find.
ordered_json InstallJSON(const Install& r) {
  ordered_json j = {{"id", r.id}, {"source", r.source}, {"source_name", r.source_name}};
  if (!r.key.empty()) j["key"] = r.key;
  j["current"] = VersionJSON(r.current);
  if (r.previous) j["previous"] = VersionJSON(*r.previous);
  if (r.pending) j["pending"] = VersionJSON(*r.pending);
  if (r.rolling_back) j["rolling_back"] = true;
  if (r.fresh) j["fresh"] = true;
  return j;
}

// Starting from object() makes an empty map {} and not null. Keys come out in the map's own order,
// since ordered_json keeps the order of insertion.
template <class M, class F>
ordered_json MapJSON(const M& m, F f) {
  ordered_json j = ordered_json::object();
  for (const auto& [k, v] : m) j[k] = f(v);
  return j;
}

auto Same = [](const auto& v) { return ordered_json(v); };

// Reading: the file is ours, so a value of the wrong type is a broken file; keys the state
// does not declare are ignored, and null leaves the empty value.
struct Reader {
  // Holds the first error only: reading goes on after it, and DecodeState refuses the whole state
  // at the end if anything is here.
  std::string err;

  // The pointer leads into obj, so it lasts only as long as the parsed document.
  const json* Field(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
  }
  bool Want(const json&, bool ok, std::string_view what) {
    if (!ok && err.empty()) err = Sprintf("%s: wrong type", what);
    return ok;
  }
  void Text(const json& obj, const char* key, std::string& out) {
    if (const json* v = Field(obj, key); v && Want(*v, v->is_string(), key)) out = v->get<std::string>();
  }
  void Bytes(const json& obj, const char* key, std::string& out) {
    const json* v = Field(obj, key);
    if (!v || !Want(*v, v->is_string(), key)) return;
    Result<std::vector<uint8_t>> b = DecodeBase64(v->get_ref<const std::string&>());
    if (!b) {
      if (err.empty()) err = Sprintf("%s: %v", key, b.error());
      return;
    }
    out.assign(b->begin(), b->end());
  }
  // A signed integer is taken too when it is not negative: 7 is accepted, while -1 and 7.0 are
  // wrong types.
  void Uint(const json& v, std::string_view what, uint64_t& out) {
    if (Want(v, v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0), what)) out = v.get<uint64_t>();
  }
  void Flag(const json& obj, const char* key, bool& out) {
    if (const json* v = Field(obj, key); v && Want(*v, v->is_boolean(), key)) out = v->get<bool>();
  }
  template <class T, class F>
  void Map(const json& obj, const char* key, std::map<std::string, T>& out, F each) {
    const json* v = Field(obj, key);
    if (!v || !Want(*v, v->is_object(), key)) return;
    // out[k] makes the entry before each reads it, so an item of the wrong type leaves an empty
    // value; the error it records discards the state anyway.
    for (const auto& [k, item] : v->items()) each(item, out[k]);
  }
  template <class T, class F>
  void List(const json& obj, const char* key, std::vector<T>& out, F each) {
    const json* v = Field(obj, key);
    if (!v || !Want(*v, v->is_array(), key)) return;
    for (const json& item : *v) {
      out.emplace_back();
      each(item, out.back());
    }
  }
  void ReadVersion(const json& v, Version& out) {
    if (!Want(v, v.is_object(), "version")) return;
    Text(v, "dir", out.dir);
    Text(v, "text", out.text);
    if (const json* s = Field(v, "sequence")) Uint(*s, "sequence", out.sequence);
    Text(v, "tree", out.tree);
    Bytes(v, "release", out.release);
    Bytes(v, "root", out.root);
  }
  // emplace comes before the reading, so an object with no known key still gives a version that is
  // set, while a missing or null key leaves none.
  void OptionalVersion(const json& obj, const char* key, std::optional<Version>& out) {
    if (const json* v = Field(obj, key)) ReadVersion(*v, out.emplace());
  }
  void ReadInstall(const json& v, Install& r) {
    if (!Want(v, v.is_object(), "install")) return;
    Text(v, "id", r.id);
    Text(v, "source", r.source);
    Text(v, "source_name", r.source_name);
    Text(v, "key", r.key);
    if (const json* c = Field(v, "current")) ReadVersion(*c, r.current);
    OptionalVersion(v, "previous", r.previous);
    OptionalVersion(v, "pending", r.pending);
    Flag(v, "rolling_back", r.rolling_back);
    Flag(v, "fresh", r.fresh);
  }
};

}  // namespace

// Keys are written in a fixed order, so equal states give the same text. sources keeps two cases
// apart: null when there is no list, and [] when there is a list with nothing in it.
std::string State::Encode() const {
  ordered_json j = ordered_json::object();
  if (sources) {
    ordered_json list = ordered_json::array();
    for (const Source& s : *sources)
      list.push_back({{"id", s.id}, {"name", s.name}, {"url", s.url}, {"public_key", s.public_key}});
    j["sources"] = std::move(list);
  } else {
    j["sources"] = nullptr;
  }
  j["installed"] = MapJSON(installed, InstallJSON);
  j["roots"] = MapJSON(roots, [](const std::string& b) { return ordered_json(EncodeBase64(b)); });
  j["root_versions"] = MapJSON(root_versions, Same);
  j["indexes"] = MapJSON(indexes, Same);
  j["sequences"] = MapJSON(sequences, Same);
  j["index_keys"] = MapJSON(index_keys, Same);
  j["sequence_keys"] = MapJSON(sequence_keys, Same);
  // Left out when empty, like events and auto_failed below, whereas the maps above are written
  // even as {}.
  if (!sequences_by_key.empty())
    j["sequences_by_key"] = MapJSON(sequences_by_key, [](const auto& m) { return MapJSON(m, Same); });
  j["revoked"] = MapJSON(revoked, Same);
  if (!events.empty()) {
    ordered_json list = ordered_json::array();
    for (const Event& e : events) list.push_back({{"action", e.action}, {"details", ordered_json(e.details)}});
    j["events"] = std::move(list);
  }
  if (!auto_failed.empty()) j["auto_failed"] = MapJSON(auto_failed, Same);
  return j.dump(2) + "\n";
}

// Gives back a whole state or an error, not a part of one. Parsing can throw, so that is turned
// into a Fail here; wrong types are gathered in r.err and looked at once, after the last key.
Result<State> DecodeState(std::string_view text) {
  json j;
  try {
    j = json::parse(text);
  } catch (const json::exception& e) {
    return Fail(Errorf("modules state: %s", e.what()));
  }
  if (!j.is_object()) return Fail(Errorf("modules state: %s", "not an object"));
  State st;
  Reader r;
  if (const json* v = r.Field(j, "sources"); v && r.Want(*v, v->is_array(), "sources")) {
    // Set before the loop so that [] gives an empty list and not a missing one, which is the
    // difference Encode writes down.
    st.sources.emplace();
    for (const json& s : *v) {
      if (!r.Want(s, s.is_object(), "source")) break;
      Source src;
      r.Text(s, "id", src.id);
      r.Text(s, "name", src.name);
      r.Text(s, "url", src.url);
      r.Text(s, "public_key", src.public_key);
      st.sources->push_back(std::move(src));
    }
  }
  r.Map(j, "installed", st.installed, [&](const json& v, Install& rec) { r.ReadInstall(v, rec); });
  // Reader::Bytes looks up a key of an object, while here the item itself is the base64 text, so
  // it is decoded in place.
  r.Map(j, "roots", st.roots, [&](const json& v, std::string& out) {
    if (!r.Want(v, v.is_string(), "roots")) return;
    Result<std::vector<uint8_t>> b = DecodeBase64(v.get_ref<const std::string&>());
    if (b) out.assign(b->begin(), b->end());
    else if (r.err.empty()) r.err = Sprintf("roots: %v", b.error());
  });
  auto uint = [&](const json& v, uint64_t& out) { r.Uint(v, "number", out); };
  auto str = [&](const json& v, std::string& out) {
    if (r.Want(v, v.is_string(), "text")) out = v.get<std::string>();
  };
  r.Map(j, "root_versions", st.root_versions, uint);
  r.Map(j, "indexes", st.indexes, uint);
  r.Map(j, "sequences", st.sequences, uint);
  r.Map(j, "index_keys", st.index_keys, str);
  r.Map(j, "sequence_keys", st.sequence_keys, str);
  // Two levels, a map of maps: {"a": {"k": 5}} gives sequences_by_key["a"]["k"] = 5.
  r.Map(j, "sequences_by_key", st.sequences_by_key, [&](const json& v, std::map<std::string, uint64_t>& out) {
    if (!r.Want(v, v.is_object(), "sequences_by_key")) return;
    for (const auto& [k, n] : v.items()) uint(n, out[k]);
  });
  r.Map(j, "revoked", st.revoked, [&](const json& v, std::vector<std::string>& out) {
    if (!r.Want(v, v.is_array(), "revoked")) return;
    for (const json& id : v) {
      if (r.Want(id, id.is_string(), "revoked")) out.push_back(id.get<std::string>());
    }
  });
  r.List(j, "events", st.events, [&](const json& v, Event& e) {
    if (!r.Want(v, v.is_object(), "event")) return;
    r.Text(v, "action", e.action);
    if (const json* d = r.Field(v, "details"); d && r.Want(*d, d->is_object(), "details")) e.details = *d;
  });
  r.Map(j, "auto_failed", st.auto_failed, uint);
  if (!r.err.empty()) return Fail(Errorf("modules state: %s", r.err));
  // The file names each record's id through its key.
  for (auto& [id, rec] : st.installed) rec.id = id;
  return st;
}

}  // namespace quillmere::modules::store
