// People and sagas of the catalogue: the records the store reads (credits, a person with
// the details asked of the provider, a saga with its parts) and the views the apps get. A
// person and a saga are shared by every library; rights always go through their works.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/time.h"
#include "platform/id/id.h"

namespace quillmere::catalog {

inline constexpr std::string_view kItemPrefix = "itm";
inline constexpr std::string_view kPersonPrefix = "per";
inline constexpr std::string_view kCollectionPrefix = "col";

// One credit of a work with its person.
struct Credit {
  id::ID person_id;
  std::string name;
  std::string role;  // actor, director, writer, creator
  std::string character;
  std::string source;  // the person's: "provider:<name>"
  std::string photo_path;
};

struct Person {
  id::ID id;
  std::string name;
  std::string source;
  std::string photo_path;
  std::string external_id;
  std::string biography;
  std::string birthday;  // YYYY-MM-DD or empty
  std::string deathday;
  std::string birthplace;
  std::optional<Time> details_at;  // when the provider was last asked; none: never
  int64_t works = 0;               // visible works; filled by the people search only
};

// One credit of a person.
struct PersonCredit {
  id::ID item_id;
  std::string role;
  std::string character;
};

// A saga (also the saga of a work, with only its id and name).
struct Collection {
  id::ID id;
  std::string name;
  std::string source;
  std::string poster_path;
  std::string backdrop_path;
  int64_t items = 0;  // visible works linked to it
};

// What the store knows of asking the provider for a saga's parts.
struct SagaInfo {
  std::string external_id;
  std::optional<Time> parts_at;  // none: never asked
};

// One part of a saga as the provider lists it, with the film the caller can open.
struct SagaPart {
  std::string external_id;
  std::string title;
  std::string poster_path;
  int64_t year = 0;  // 0 when unknown
  std::optional<id::ID> item_id;
};

// --- Views -----------------------------------------------------------------------------------

struct CreditView {
  std::string person_id;  // "per_..."
  std::string name;
  std::string role;
  std::string character;
  std::optional<std::string> photo_url;
};
// {"person_id", "name", "role", "character"?, "photo_url" (null without photo)}
nlohmann::ordered_json ToJSON(const CreditView& v);

struct PersonCreditView {
  std::string item_id;  // "itm_..."
  std::string role;
  std::string character;
};
// {"item_id", "role", "character"?}
nlohmann::ordered_json ToJSON(const PersonCreditView& v);

struct PersonView {
  std::string id;  // "per_..."
  std::string name;
  std::optional<std::string> photo_url;
  int64_t work_count = 0;
  std::string biography, birthday, deathday, birthplace;
  std::vector<PersonCreditView> credits;
};
// {"id", "name", "photo_url", "work_count"? (not 0), "biography"?, "birthday"?,
// "deathday"?, "birthplace"? (not empty), "credits"? (not empty)}
nlohmann::ordered_json ToJSON(const PersonView& v);

struct SagaPartView {
  std::string title;
  std::optional<int64_t> year;
  std::optional<std::string> poster_url;
  std::optional<std::string> item_id;  // "itm_..."; null without a visible film
};
// {"title", "year", "poster_url", "item_id"}
nlohmann::ordered_json ToJSON(const SagaPartView& v);

struct CollectionView {
  std::string id;  // "col_..."
  std::string name;
  std::optional<std::string> poster_url;
  std::optional<std::string> backdrop_url;
  int64_t item_count = 0;
  std::vector<SagaPartView> parts;
};
// {"id", "name", "poster_url", "backdrop_url", "item_count", "parts"? (not empty)}
nlohmann::ordered_json ToJSON(const CollectionView& v);

// The saga of a work on its detail page: {"id", "name"}.
struct CollectionRef {
  std::string id;
  std::string name;
};
nlohmann::ordered_json ToJSON(const CollectionRef& v);

// "/api/v1/people/per_.../photo"; none without a photo path.
std::optional<std::string> PhotoURL(std::string_view photo_path, const id::ID& person);
// "/api/v1/collections/col_.../artwork/<kind>"; none without an image path.
std::optional<std::string> CollectionArtURL(std::string_view kind, std::string_view path, const id::ID& saga);
// "/api/v1/collections/col_.../parts/<part id>/poster"; none without a poster path.
std::optional<std::string> PartPosterURL(std::string_view part, std::string_view poster_path, const id::ID& saga);
CollectionView ViewOf(const Collection& c);

}  // namespace quillmere::catalog
