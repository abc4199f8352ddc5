/*
 * Asks a module for torrents and turns its loosely typed JSON reply into a bounded, checked
 * Answer. Remote::Query makes the call under its own time limit, then filters, clamps and copies
 * the reply field by field; ToJSON writes the Answer out again. A reply without usable lists gives
 * an empty Answer, not an error.
 */
#include "indexsearch/indexsearch.h"

#include <set>

#include "modules/protocol/protocol.h"

namespace quillmere::indexsearch {

using nlohmann::json;

namespace {
constexpr size_t kMaxResults = 100, kMaxFailed = 32;
}  // namespace

bool ValidMagnet(std::string_view text) {
  return text.size() <= 8192 && text.starts_with("magnet:?") && text.find("xt=urn:btih:") != std::string_view::npos;
}

nlohmann::ordered_json Answer::ToJSON() const {
  nlohmann::ordered_json j;
  j["results"] = nlohmann::ordered_json::array();
  for (const indexsearch::Result& r : results)
    j["results"].push_back(
        {{"title", r.title}, {"size", r.size}, {"seeders", r.seeders}, {"magnet", r.magnet}, {"source", r.source}});
  // "results" is written even when empty, "failed" only when an index is named.
  if (!failed.empty()) j["failed"] = failed;
  return j;
}

quillmere::Result<Answer> Remote::Query(const Context& ctx, std::string_view query) const {
  auto [c, cancel] = WithTimeout(ctx, limit_);
  json r;
  quillmere::Status s = call_(c, "search.query", json{{"query", query}}, r);
  cancel();
  if (!s) {
    // The test is on the caller's ctx, not on c: a caller that gave up gets its own error back,
    // while a passed limit or a failed call gives the general message.
    if (ctx.Done()) return Fail(ctx.Err());
    return Fail(Error::New("le module de recherche ne répond pas"));
  }
  Answer out;
  std::set<std::string> seen;
  if (const json* list = protocol::Field(r, "results"); list && list->is_array()) {
    for (const json& one : *list) {
      if (out.results.size() == kMaxResults) break;
      std::string magnet = protocol::StringField(one, "magnet");
      // Rejected and repeated entries do not use up the 100 places. The set keeps its own copy, so
      // magnet can be moved from below.
      if (!ValidMagnet(magnet) || !seen.insert(magnet).second) continue;
      int64_t size = protocol::IntField(one, "size"), seeders = protocol::IntField(one, "seeders");
      // Negative numbers become 0, and seeders are capped before narrowing to int: 3000000000
      // becomes 2147483647.
      out.results.push_back(indexsearch::Result{.title = protocol::Text(protocol::StringField(one, "title")),
                                                .size = size < 0 ? 0 : size,
                                                .seeders = seeders < 0 ? 0 : static_cast<int>(std::min<int64_t>(seeders, INT32_MAX)),
                                                .magnet = std::move(magnet),
                                                .source = protocol::Text(protocol::StringField(one, "source"))});
    }
  }
  if (const json* failed = protocol::Field(r, "failed"); failed && failed->is_array()) {
    for (const json& f : *failed) {
      if (out.failed.size() == kMaxFailed) break;
      if (f.is_string()) out.failed.push_back(protocol::Text(f.get<std::string>()));
    }
  }
  return out;
}

}  // namespace quillmere::indexsearch
