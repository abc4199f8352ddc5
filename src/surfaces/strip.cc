// Cutting a checked page down for one app, and the page's live form: the patches that carry
// the current values of its live elements and the shape that tells whether they suffice.
// Everything here is a pure function of its arguments: the cached page it reads is shared by
// concurrent readers and never written.
#include <array>
#include <string>

#include "surfaces/surfaces.h"

namespace quillmere::surfaces {

using json = nlohmann::json;

namespace {

// Also the order of keys in a patch. The list must agree with IsLiveField: a field left out here
// but skipped by ShapeOf could change without either a patch or a reload.
constexpr std::array<std::string_view, 7> kLiveOrder = {"progress", "progress_label", "value", "detail",
                                                        "tone",     "badge",          "points"};
// What block version 2 added to the pieces of version-1 blocks.
constexpr std::array<std::string_view, 5> kNewerItemFields = {"progress_label", "meta", "media", "actions", "live"};
constexpr std::array<std::string_view, 2> kNewerStatFields = {"id", "live"};
constexpr std::array<std::string_view, 3> kNewerFormFields = {"placeholder", "accept", "max_bytes"};

const json& UpdateNotice() {
  static const json notice = {
      {"type", "notice"}, {"tone", "warning"}, {"text", "Mettez l'application à jour pour voir ceci."}};
  return notice;
}

}  // namespace

// A missing or malformed list admits each client, an empty array admits none. Mobile is admitted
// by "web", but web is not by "mobile".
bool ForClient(const json& object, std::string_view client) {
  auto it = object.find("clients");
  if (it == object.end() || !it->is_array()) return true;
  for (const json& c : *it) {
    if (!c.is_string()) continue;
    const std::string& name = c.get_ref<const std::string&>();
    if (name == client || (client == "mobile" && name == "web")) return true;
  }
  return false;
}

namespace {

template <size_t N>
json Shallow(const json& object, const std::array<std::string_view, N>& keys) {
  // Copies first, so the cached object is not touched; keys are removed at the top level alone,
  // and an absent key is no error.
  json out = object;
  for (std::string_view k : keys) out.erase(std::string(k));
  return out;
}

json Shallow(const json& object, std::string_view key) {
  json out = object;
  out.erase(std::string(key));
  return out;
}

const json& AsList(const json& v) {
  static const json empty = json::array();
  return v.is_array() ? v : empty;
}

// Elements that are not objects are dropped, and a missing or non-array list becomes [].
template <class F>
json Each(const json& list, F change) {
  json out = json::array();
  for (const json& e : AsList(list)) {
    if (e.is_object()) out.push_back(change(e));
  }
  return out;
}

// Whether a member is the boolean true.
bool Flag(const json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

const json& Member(const json& object, std::string_view key) {
  // A static null gives the returned reference something lasting to point to when the key is
  // absent.
  static const json none;
  auto it = object.find(key);
  return it == object.end() ? none : *it;
}

std::string TypeOf(const json& object) {
  auto it = object.find("type");
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::vector<json> Strip(const std::vector<json>& blocks, std::string_view client, int version) {
  std::vector<json> out;
  for (const json& b : blocks) {
    if (!b.is_object()) continue;
    if (!ForClient(b, client)) continue;
    const std::string type = TypeOf(b);
    int needs = 1;
    // A type missing from the table counts as version 1.
    if (auto v = BlockVersions().find(type); v != BlockVersions().end()) needs = v->second;
    if (version < needs) {
      // The client test came first, so the notice reaches just those clients the block was meant
      // for.
      if (Flag(b, "essential")) out.push_back(UpdateNotice());
      continue;
    }
    json copy = Shallow(b, "clients");
    if ((type == "list" || type == "cards") && version < 2) {
      copy["items"] = Each(Member(b, "items"), [](const json& i) { return Shallow(i, kNewerItemFields); });
    } else if (type == "stats" && version < 2) {
      copy["items"] = Each(Member(b, "items"), [](const json& i) { return Shallow(i, kNewerStatFields); });
    } else if (type == "form") {
      json fields = json::array();
      for (const json& f : AsList(Member(b, "fields"))) {
        if (!f.is_object() || !ForClient(f, client)) continue;
        json kept = Shallow(f, "clients");
        if (version < 2) {
          if (TypeOf(f) == "file") continue;
          kept = Shallow(kept, kNewerFormFields);
        }
        fields.push_back(std::move(kept));
      }
      // A form with no field left for this client is dropped, not sent empty.
      if (fields.empty()) continue;
      copy["fields"] = std::move(fields);
    } else if (type == "input") {
      const json& field = Member(b, "field");
      if (field.is_object()) {
        // A field not meant for this client drops the whole block, while an unsuitable choice
        // below is simply removed from it.
        if (!ForClient(field, client)) continue;
        copy["field"] = Shallow(field, "clients");
      }
      const json& choice = Member(b, "choice");
      if (choice.is_object()) {
        if (ForClient(choice, client)) {
          copy["choice"] = Shallow(choice, "clients");
        } else {
          copy.erase("choice");
        }
      }
    } else if (type == "section") {
      // The same rules apply at each depth. A section whose blocks are all removed is kept with an
      // empty list.
      std::vector<json> inner;
      for (const json& e : AsList(Member(b, "blocks"))) inner.push_back(e);
      copy["blocks"] = Strip(inner, client, version);
    }
    out.push_back(std::move(copy));
  }
  return out;
}

Page Page::For(std::string_view client, int version) const {
  Page p;
  p.title = title;
  p.refresh_s = refresh_s;
  p.stale = stale;
  // Set to 0 for version 1, since Registry::Live refuses that version.
  p.live_s = version < 2 ? 0 : live_s;
  p.blocks = Strip(blocks, client, version);
  return p;
}

// Visits the pieces whose live flag Patches honours: items, header stats, and feature and chart
// blocks themselves. Sections are entered; a block of another type is passed over, even if flagged
// live.
void Walk(const std::vector<json>& blocks, const std::function<void(const json&)>& visit) {
  for (const json& b : blocks) {
    if (!b.is_object()) continue;
    const std::string type = TypeOf(b);
    if (type == "section") {
      std::vector<json> inner;
      for (const json& e : AsList(Member(b, "blocks"))) inner.push_back(e);
      Walk(inner, visit);
    } else if (type == "list" || type == "cards" || type == "stats") {
      for (const json& i : AsList(Member(b, "items")))
        if (i.is_object()) visit(i);
    } else if (type == "header") {
      for (const json& s : AsList(Member(b, "stats")))
        if (s.is_object()) visit(s);
    } else if (type == "feature" || type == "chart") {
      visit(b);
    }
  }
}

// Expects blocks already cut for the client, as in Registry::Live, so that a patch does not carry
// an element the app lacks. Current values are sent even if unchanged, in the fixed order of
// kLiveOrder.
std::vector<nlohmann::ordered_json> Patches(const std::vector<json>& blocks) {
  std::vector<nlohmann::ordered_json> out;
  Walk(blocks, [&out](const json& e) {
    if (!Flag(e, "live")) return;
    nlohmann::ordered_json p = nlohmann::ordered_json::object();
    p["id"] = Member(e, "id");
    for (std::string_view k : kLiveOrder) {
      if (auto it = e.find(k); it != e.end()) p[std::string(k)] = nlohmann::ordered_json(*it);
    }
    out.push_back(std::move(p));
  });
  return out;
}

namespace {

void ShapeOf(const json& v, std::string& out);

void ShapeOfList(const json& list, std::string& out) {
  for (const json& e : list) {
    if (e.is_object()) ShapeOf(e, out);
  }
}

void TextOf(const json& v, std::string& out) {
  if (v.is_object()) {
    ShapeOf(v, out);
  } else if (v.is_array()) {
    out += "[";
    ShapeOfList(v, out);
    out += "]";
  } else {
    std::string text = v.is_string() ? v.get<std::string>() : v.dump();
    // Text values cannot add a closing brace to the shape, where it marks the end of an object.
    for (char c : text)
      if (c != '}') out += c;
  }
}

// An object: its keys in byte order (nlohmann's objects are kept sorted), the live fields of
// a live element left out.
void ShapeOf(const json& v, std::string& out) {
  const bool live = Flag(v, "live");
  out += "{";
  for (auto it = v.begin(); it != v.end(); ++it) {
    // With value as a live field, {"id":"a","live":true,"value":"5"} gives "{id:a;live:true;}",
    // and so does value "6", hence a patch suffices. With live false the value is part of the
    // shape, and a change to it leads to a reload. Nested objects are judged by their own flag.
    if (live && IsLiveField(it.key())) continue;
    out += it.key();
    out += ":";
    TextOf(it.value(), out);
    out += ";";
  }
  out += "}";
}

}  // namespace

// Blocks are taken in order, so adding, removing or swapping differing blocks changes the string
// that Registry::Live compares with the one Read stored.
std::string Shape(const std::vector<json>& blocks) {
  std::string out;
  for (const json& b : blocks)
    if (b.is_object()) ShapeOf(b, out);
  return out;
}

}  // namespace quillmere::surfaces
