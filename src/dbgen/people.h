// Named queries of finding works: the search of works by words and title parts, the people
// search and a person's visible credits, the details asked of the provider, a saga's parts
// and their visible films, and the copies of one work across libraries (twins).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "dbgen/catalog.h"
#include "sqlitedb/conn.h"

namespace quillmere::dbgen {

struct SearchItemsParams {
  std::string fts;      // word query; empty: no word hits
  std::string trigram;  // trigram query; empty: no trigram hits
  std::string libs;     // JSON array of library ids
  int64_t age_limit = 0;
  std::string hidden;  // JSON array of item ids
  int64_t offset = 0;
  int64_t lim = 0;
};
// Visible works matching the words (group 0, by bm25) or a title part (group 1), one row
// per work; by group, rank, sort title, id.
Result<std::vector<MediaItem>> SearchItems(const Context& ctx, sqlitedb::DBTX& db, const SearchItemsParams& p);

struct SearchPeopleParams {
  std::string fts;
  std::string libs;
  int64_t age_limit = 0;
  int64_t lim = 0;
};
struct SearchPeopleRow {
  Bytes id;
  std::string name;
  std::string source;
  std::string photo_path;
  int64_t works = 0;  // visible works credited
};
// Among the 200 best name matches, the people with a visible work; by works (most first),
// rank, name, id.
Result<std::vector<SearchPeopleRow>> SearchPeople(const Context& ctx, sqlitedb::DBTX& db, const SearchPeopleParams& p);

struct PersonCreditsParams {
  Bytes person_id;
  std::string libs;
  int64_t age_limit = 0;
};
struct PersonCreditsRow {
  Bytes item_id;
  std::string role;
  std::string character;
};
// The person's credits on visible works; by item, then creator, director, writer, others.
Result<std::vector<PersonCreditsRow>> PersonCredits(const Context& ctx, sqlitedb::DBTX& db,
                                                    const PersonCreditsParams& p);

struct SetPersonDetailsParams {
  std::string biography;
  std::string birthday;
  std::string deathday;
  std::string birthplace;
  int64_t details_at = 0;
  Bytes id;
};
Status SetPersonDetails(const Context& ctx, sqlitedb::DBTX& db, const SetPersonDetailsParams& p);
// Only the time of the question.
Status SetPersonAsked(const Context& ctx, sqlitedb::DBTX& db, int64_t details_at, const Bytes& id);

struct SagaInfoRow {
  std::string external_id;
  std::optional<int64_t> parts_at;
};
// sqlitedb::kErrNoRows for an unknown saga.
Result<SagaInfoRow> SagaInfo(const Context& ctx, sqlitedb::DBTX& db, const Bytes& id);
Status DeleteCollectionParts(const Context& ctx, sqlitedb::DBTX& db, const Bytes& collection_id);
struct InsertCollectionPartParams {
  Bytes collection_id;
  std::string external_id;
  std::string title;
  std::optional<int64_t> year;
  std::string poster_path;
  int64_t position = 0;
};
// A second part with the same provider id is skipped.
Status InsertCollectionPart(const Context& ctx, sqlitedb::DBTX& db, const InsertCollectionPartParams& p);
Status SetCollectionPartsAt(const Context& ctx, sqlitedb::DBTX& db, int64_t parts_at, const Bytes& id);

struct SagaPartsParams {
  Bytes collection_id;
  std::string libs;
  int64_t age_limit = 0;
  std::string hidden;  // films preferred when not listed here
};
struct SagaPartsRow {
  std::string external_id;
  std::string title;
  int64_t year = 0;  // 0 when unknown
  std::string poster_path;
  std::optional<Bytes> item_id;  // the visible film holding the part
};
// By position. A part's film has an external id of the saga's provider (its source
// without "provider:") equal to the part's.
Result<std::vector<SagaPartsRow>> SagaParts(const Context& ctx, sqlitedb::DBTX& db, const SagaPartsParams& p);

struct TwinRowsRow {
  Bytes item_id;
  Bytes library_id;
  std::string key;
  int64_t episodes = 0;
};
// The keys of the top-level films and series of the libraries (JSON array): "tmdb:<id>",
// "imdb:<id>", and "idtitle:"/"title:" + kind:lower(trim(title)):year; no order.
Result<std::vector<TwinRowsRow>> TwinRows(const Context& ctx, sqlitedb::DBTX& db, const std::string& libs);

}  // namespace quillmere::dbgen
