// Facets: the counts beside a browse list, from one small row per visible work, counted in
// one pass in memory.
#include "catalog/facets.h"

#include <algorithm>
#include <map>
#include <set>

#include "catalog/service.h"

namespace quillmere::catalog {

// Works byte by byte without a locale. The bytes of a multi-byte UTF-8 character all lie outside A
// to Z, so accented letters pass through whole.
std::string GenreKey(std::string_view genre) {
  std::string key(genre);
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return key;
}

// Each list starts with its length and each text with its size in bytes, so neighbouring fields
// cannot run together: genre "ab" with quality "c" gives "2:ab;1:c;", while "a" with "bc" gives
// "1:a;2:bc;". A new filter in Query must be added here too, or two different selections would
// share one kept answer.
std::string FilterKey(const Query& q) {
  std::string key;
  auto ids = [&](const std::vector<id::ID>& list) {
    key += std::to_string(list.size()) + ':';
    for (const id::ID& i : list) key += i.String() + ',';
  };
  ids(q.libraries);
  ids(q.hidden);
  auto text = [&](std::string_view t) { key += std::to_string(t.size()) + ':' + std::string(t) + ';'; };
  text(q.kind);
  text(q.genre);
  text(q.quality);
  text(q.person ? q.person->String() : "");
  text(q.saga ? q.saga->String() : "");
  key += std::to_string(q.year_min) + ';' + std::to_string(q.year_max) + ';' + std::to_string(q.age_limit);
  return key;
}

bool MatchesGenre(const Query& q, const FacetRow& r) {
  if (q.genre.empty()) return true;
  std::string want = GenreKey(q.genre);
  return std::any_of(r.genres.begin(), r.genres.end(), [&](const std::string& g) { return GenreKey(g) == want; });
}

// Both bounds are inclusive and a zero bound is open. A work without a year passes only when
// neither bound is set.
bool MatchesYear(const Query& q, const FacetRow& r) {
  if (q.year_min == 0 && q.year_max == 0) return true;
  if (!r.year) return false;
  if (q.year_min > 0 && *r.year < q.year_min) return false;
  if (q.year_max > 0 && *r.year > q.year_max) return false;
  return true;
}

// A quality other than these two words filters nothing.
bool MatchesQuality(const Query& q, const FacetRow& r) {
  if (q.quality == "hdr") return r.hdr;
  if (q.quality == "2160p") return r.uhd;
  return true;
}

// Each row is tested once against the three filters, and each facet then looks only at the other
// two results. With genre "Drame" chosen, an HDR comedy of 2001 still adds one to its own genre,
// but nothing to the total, the years or the qualities.
Facets CountFacets(const Query& q, const std::vector<FacetRow>& rows) {
  Facets f;
  std::map<std::string, FacetCount<std::string>> genres;  // by key
  std::map<int64_t, int64_t> years;
  int64_t uhd = 0, hdr = 0;
  for (const FacetRow& r : rows) {
    bool g = MatchesGenre(q, r), y = MatchesYear(q, r), qu = MatchesQuality(q, r);
    if (g && y && qu) f.total++;
    if (y && qu) {
      // A work tagged both "Drame" and "DRAME" counts once, as both have the key "drame".
      std::set<std::string> seen;
      for (const std::string& genre : r.genres) {
        std::string key = GenreKey(genre);
        if (!seen.insert(key).second) continue;
        // The first spelling met for a key becomes the one shown; later spellings only raise its
        // count.
        auto it = genres.try_emplace(key, FacetCount<std::string>{genre, 0}).first;
        it->second.count++;
      }
    }
    if (g && qu && r.year) years[*r.year]++;
    if (g && y) {
      // The flags add 0 or 1, and a row with both counts under both qualities.
      uhd += r.uhd;
      hdr += r.hdr;
    }
  }
  std::vector<std::pair<std::string, FacetCount<std::string>>> by_key(genres.begin(), genres.end());
  // The map hands over the genres in key order, and the stable sort keeps that order between equal
  // counts.
  std::stable_sort(by_key.begin(), by_key.end(),
                   [](const auto& a, const auto& b) { return a.second.count > b.second.count; });
  for (auto& [_, c] : by_key) f.genres.push_back(std::move(c));
  for (auto it = years.rbegin(); it != years.rend(); ++it) f.years.push_back({it->first, it->second});
  if (uhd > 0) f.qualities.push_back({"2160p", uhd});
  if (hdr > 0) f.qualities.push_back({"hdr", hdr});
  return f;
}

nlohmann::ordered_json ToJSON(const Facets& f) {
  auto list = [](const auto& counts) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const auto& c : counts) a.push_back({{"value", c.value}, {"count", c.count}});
    return a;
  };
  return {{"total", f.total}, {"genres", list(f.genres)}, {"years", list(f.years)}, {"qualities", list(f.qualities)}};
}

Result<catalog::Facets> Service::Facets(const Context& ctx, const identity::Principal& p, Query q) const {
  Query scoped = TRY(Scoped(ctx, p, std::move(q)));
  if (scoped.libraries.empty()) return catalog::Facets{};
  auto count = [&]() -> Result<catalog::Facets> {
    std::vector<FacetRow> rows = TRY(store_->FacetRows(ctx, scoped));
    return CountFacets(scoped, rows);
  };
  // The generation is read before the rows. Get reads it again after the count and keeps the
  // answer only if it has not moved, so rows read across a change are never kept as current.
  std::optional<int64_t> gen = TRY(store_->Generation(ctx));
  if (!gen) return count();
  // The key comes from the scoped query, not the one asked, so callers share an answer only when
  // their libraries and hidden works agree as well.
  return facets_.Get(*gen, FilterKey(scoped), count, [&] { return GenerationNow(ctx); });
}

}  // namespace quillmere::catalog
