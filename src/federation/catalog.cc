#include "federation/catalog.h"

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
  j["age_min"] = it.age_min ? nlohmann::ordered_json(*it.age_min) : nlohmann::ordered_json();
  j["genres"] = it.genres;
  j["added_at"] = it.added_at;
  if (!it.level.empty()) j["level"] = it.level;
  if (!it.ids.empty()) {
    nlohmann::ordered_json ids = nlohmann::ordered_json::object();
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

std::vector<std::vector<CatalogItem>> CutPages(std::vector<CatalogItem> items) {
  std::vector<std::vector<CatalogItem>> pages(1);
  for (CatalogItem& it : items) {
    if (it.parent.empty() && pages.back().size() >= kPageItems) pages.emplace_back();
    pages.back().push_back(std::move(it));
  }
  return pages;
}

}  // namespace quillmere::federation
