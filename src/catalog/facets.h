// Facets: how many works each genre, year and quality would give beside a browse list. The
// counts of one facet ignore that facet's own filter but keep the other two.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillmere::catalog {

struct Query;

template <class T>
struct FacetCount {
  T value;
  int64_t count = 0;
};

struct Facets {
  int64_t total = 0;
  std::vector<FacetCount<std::string>> genres;  // by count, then genre key
  std::vector<FacetCount<int64_t>> years;       // newest first
  std::vector<FacetCount<std::string>> qualities;  // "2160p", then "hdr", when above 0
};
// {"total", "genres", "years", "qualities"}, lists never null, items {"value", "count"}.
nlohmann::ordered_json ToJSON(const Facets& f);

// One visible work as counted.
struct FacetRow {
  std::optional<int64_t> year;
  std::vector<std::string> genres;
  bool uhd = false;
  bool hdr = false;
};

// What a completed query selects, as one text: the libraries, the hidden twins and every
// filter, without the sort, cursor and limit. Equal texts select the same works.
std::string FilterKey(const Query& q);

// A genre's key: ASCII capitals lowered, everything else kept (Drame = DRAME, Été ≠ été).
std::string GenreKey(std::string_view genre);
// The filters of the query on one row (an empty or zero field is no filter).
bool MatchesGenre(const Query& q, const FacetRow& r);
bool MatchesYear(const Query& q, const FacetRow& r);
bool MatchesQuality(const Query& q, const FacetRow& r);
// The counts of the rows under the query's genre, year and quality filters.
Facets CountFacets(const Query& q, const std::vector<FacetRow>& rows);

}  // namespace quillmere::catalog
