/*
 * Writes catalogs as JSON for other servers, cuts item lists into pages and reads a peer's answer
 * back. Writing leaves out most empty optional fields. Reading is lenient about single fields,
 * where a missing or mistyped value becomes empty, but strict about the frame: without both lists
 * the answer is refused. ParseAnswer comes before CatalogFromJSON, which refuses its discarded
 * value like any other non-object.
 */
#include "federation/catalog.h"

#include <algorithm>

#include "base/jsoncursor.h"
#include "federation/errors.h"

namespace quillmere::federation {

nlohmann::ordered_json ToJSON(const CatalogItem& it) {
  nlohmann::ordered_json j = {{"id", it.id}, {"library", it.library}, {"kind", it.kind}};
  if (!it.parent.empty()) j["parent"] = it.parent;
  if (it.index) j["index"] = *it.index;
  j["title"] = it.title;
  j["sort_title"] = it.sort_title;
  if (!it.original_title.empty()) j["original_title"] = it.original_title;
  if (it.year) j["year"] = *it.year;
  if (!it.synopsis.empty()) j["synopsis"] = it.synopsis;
  // Unlike year or index, an unknown age_min is written as null, so the key is present in each
  // item.
  j["age_min"] = it.age_min ? nlohmann::ordered_json(*it.age_min) : nlohmann::ordered_json();
  j["genres"] = it.genres;
  j["added_at"] = it.added_at;
  if (!it.level.empty()) j["level"] = it.level;
  if (!it.ids.empty()) {
    nlohmann::ordered_json ids = nlohmann::ordered_json::object();
    // Assigned key by key so that ids is an object even with a single provider.
    for (const auto& [provider, id] : it.ids) ids[provider] = id;
    j["ids"] = std::move(ids);
  }
  if (!it.artwork.empty()) {
    nlohmann::ordered_json art = nlohmann::ordered_json::array();
    for (const CatalogArtwork& a : it.artwork) art.push_back({{"id", a.id}, {"kind", a.kind}});
    j["artwork"] = std::move(art);
  }
  if (!it.files.empty()) j["files"] = it.files;
  return j;
}

nlohmann::ordered_json ToJSON(const Catalog& c) {
  nlohmann::ordered_json libs = nlohmann::ordered_json::array();
  for (const CatalogLibrary& l : c.libraries)
    libs.push_back({{"id", l.id}, {"name", l.name}, {"kind", l.kind}, {"level", l.level}});
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const CatalogItem& it : c.items) items.push_back(ToJSON(it));
  nlohmann::ordered_json j = {{"version", c.version},
                              {"libraries", std::move(libs)},
                              {"items", std::move(items)},
                              {"page", c.page},
                              {"pages", c.pages}};
  if (!c.name.empty()) j["name"] = c.name;
  return j;
}

// A page may only break before an item without a parent, so children stay with their top-level
// item as long as the input lists them right after it. Pages can therefore exceed kPageItems: with
// a limit of 3, A, a1, a2, a3, B gives one page of four and one holding B. An empty input gives
// one empty page.
std::vector<std::vector<CatalogItem>> CutPages(std::vector<CatalogItem> items) {
  std::vector<std::vector<CatalogItem>> pages(1);
  for (CatalogItem& it : items) {
    if (it.parent.empty() && pages.back().size() >= kPageItems) pages.emplace_back();
    pages.back().push_back(std::move(it));
  }
  return pages;
}

namespace {

// A missing key, a null and a value of another type all read as empty text, so a peer's odd field
// does not throw.
std::string TextOf(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

CatalogItem ItemOf(const nlohmann::json& j) {
  CatalogItem it;
  // A non-object becomes a blank item instead of being skipped, so the item count matches what the
  // peer sent.
  if (!j.is_object()) return it;
  it.id = TextOf(j, "id");
  it.library = TextOf(j, "library");
  it.kind = TextOf(j, "kind");
  it.parent = TextOf(j, "parent");
  it.index = WholeNumber(j, "index");
  it.title = TextOf(j, "title");
  it.sort_title = TextOf(j, "sort_title");
  it.original_title = TextOf(j, "original_title");
  it.year = WholeNumber(j, "year");
  it.synopsis = TextOf(j, "synopsis");
  it.age_min = WholeNumber(j, "age_min");
  if (auto g = j.find("genres"); g != j.end() && g->is_array()) {
    for (const nlohmann::json& v : *g)
      if (v.is_string()) it.genres.push_back(v.get<std::string>());
  }
  it.added_at = WholeNumber(j, "added_at").value_or(0);
  it.level = TextOf(j, "level");
  if (auto ids = j.find("ids"); ids != j.end() && ids->is_object()) {
    for (const auto& [provider, v] : ids->items())
      if (v.is_string()) it.ids[provider] = v.get<std::string>();
  }
  if (auto art = j.find("artwork"); art != j.end() && art->is_array()) {
    for (const nlohmann::json& a : *art) {
      if (a.is_object()) it.artwork.push_back({.id = TextOf(a, "id"), .kind = TextOf(a, "kind")});
    }
  }
  if (auto files = j.find("files"); files != j.end() && files->is_array()) {
    for (const nlohmann::json& f : *files) {
      // Goes through text to turn json into ordered_json. The replace handler matters: by default
      // dump throws on invalid UTF-8, and this text comes from a peer.
      if (f.is_object()) it.files.push_back(nlohmann::ordered_json::parse(f.dump(-1, ' ', false,
                                                                                 nlohmann::json::error_handler_t::replace)));
    }
  }
  return it;
}

}  // namespace

nlohmann::json ParseAnswer(std::string_view text) {
  // The check, with its depth limit, runs before the full parse, so nesting that is too deep never
  // reaches the parser. Both ways of failing return a discarded value, not an exception.
  if (!OneValueProblem(text, "not JSON", kMaxAnswerDepth).empty()) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(text, nullptr, false);
}

Result<Catalog> CatalogFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(kErrPeerRefused);
  auto libs = j.find("libraries");
  auto items = j.find("items");
  // Empty lists are accepted; absent ones or other types are not.
  if (libs == j.end() || !libs->is_array() || items == j.end() || !items->is_array()) return Fail(kErrPeerRefused);
  Catalog c;
  // Clamped before the cast so that it fits an int: 5000000000 becomes 1048576 and -3 becomes 0.
  c.version = static_cast<int>(std::clamp<int64_t>(WholeNumber(j, "version").value_or(0), 0, 1 << 20));
  // An absent page reads as -1, which keeps it distinct from a page numbered 0.
  c.page = WholeNumber(j, "page").value_or(-1);
  c.pages = WholeNumber(j, "pages").value_or(0);
  c.name = TextOf(j, "name");
  c.libraries.reserve(libs->size());
  for (const nlohmann::json& l : *libs) {
    if (!l.is_object()) {
      // A blank entry holds the place of a malformed library, so the count stays that of the
      // answer.
      c.libraries.emplace_back();
      continue;
    }
    c.libraries.push_back(
        {.id = TextOf(l, "id"), .name = TextOf(l, "name"), .kind = TextOf(l, "kind"), .level = TextOf(l, "level")});
  }
  c.items.reserve(items->size());
  for (const nlohmann::json& it : *items) c.items.push_back(ItemOf(it));
  return c;
}

}  // namespace quillmere::federation
