// People of the catalogue: their views, a person's page with the details asked once of the
// provider, their photos, the people of a search, and the memory of failed questions that
// sagas share.
#include "catalog/people.h"

#include <mutex>
#include <unordered_map>

#include "catalog/service.h"

namespace quillmere::catalog {

namespace {

// Holds after an answer with details and after a not-found answer alike; other failures wait only
// kAfterFailure.
constexpr Duration kAskAgainAfter = std::chrono::hours(24 * 30);
constexpr Duration kAfterFailure = std::chrono::minutes(10);
// GetPerson waits for the provider's answer, so this bounds how long a slow provider holds up a
// person's page.
constexpr Duration kAskLimit = std::chrono::seconds(5);

// An empty string leaves the key out altogether, whereas OrNull keeps the key and gives it null.
template <class J>
void SetIf(J& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
nlohmann::ordered_json OrNull(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json ToJSON(const CreditView& v) {
  nlohmann::ordered_json j{{"person_id", v.person_id}, {"name", v.name}, {"role", v.role}};
  // ordered_json writes keys in the order they were added, so the optional character must go in
  // before photo_url to keep its place.
  SetIf(j, "character", v.character);
  j["photo_url"] = OrNull(v.photo_url);
  return j;
}

nlohmann::ordered_json ToJSON(const PersonCreditView& v) {
  nlohmann::ordered_json j{{"item_id", v.item_id}, {"role", v.role}};
  SetIf(j, "character", v.character);
  return j;
}

nlohmann::ordered_json ToJSON(const PersonView& v) {
  nlohmann::ordered_json j{{"id", v.id}, {"name", v.name}, {"photo_url", OrNull(v.photo_url)}};
  // GetPerson leaves the count at 0, so a person's page lacks this key; PeopleOf fills it for a
  // search.
  if (v.work_count != 0) j["work_count"] = v.work_count;
  SetIf(j, "biography", v.biography);
  SetIf(j, "birthday", v.birthday);
  SetIf(j, "deathday", v.deathday);
  SetIf(j, "birthplace", v.birthplace);
  if (!v.credits.empty()) {
    nlohmann::ordered_json credits = nlohmann::ordered_json::array();
    for (const PersonCreditView& c : v.credits) credits.push_back(ToJSON(c));
    j["credits"] = std::move(credits);
  }
  return j;
}

nlohmann::ordered_json ToJSON(const SagaPartView& v) {
  // The library turns a braced list of pairs, each starting with a string, into an object. Both
  // arms of the year's conditional are wrapped because a number and nullptr share no common type.
  return {{"title", v.title},
          {"year", v.year ? nlohmann::ordered_json(*v.year) : nlohmann::ordered_json(nullptr)},
          {"poster_url", OrNull(v.poster_url)},
          {"item_id", OrNull(v.item_id)}};
}

nlohmann::ordered_json ToJSON(const CollectionView& v) {
  nlohmann::ordered_json j{{"id", v.id},
                           {"name", v.name},
                           {"poster_url", OrNull(v.poster_url)},
                           {"backdrop_url", OrNull(v.backdrop_url)},
                           {"item_count", v.item_count}};
  if (!v.parts.empty()) {
    nlohmann::ordered_json parts = nlohmann::ordered_json::array();
    for (const SagaPartView& p : v.parts) parts.push_back(ToJSON(p));
    j["parts"] = std::move(parts);
  }
  return j;
}

nlohmann::ordered_json ToJSON(const CollectionRef& v) { return {{"id", v.id}, {"name", v.name}}; }

// The path only decides whether there is an address and does not appear in it; PersonPhoto reads
// it from the store again when the photo is asked for.
std::optional<std::string> PhotoURL(std::string_view photo_path, const id::ID& person) {
  if (photo_path.empty()) return std::nullopt;
  return "/api/v1/people/" + id::Encode(kPersonPrefix, person) + "/photo";
}

std::optional<std::string> CollectionArtURL(std::string_view kind, std::string_view path, const id::ID& saga) {
  if (path.empty()) return std::nullopt;
  return "/api/v1/collections/" + id::Encode(kCollectionPrefix, saga) + "/artwork/" + std::string(kind);
}

std::optional<std::string> PartPosterURL(std::string_view part, std::string_view poster_path, const id::ID& saga) {
  if (poster_path.empty()) return std::nullopt;
  return "/api/v1/collections/" + id::Encode(kCollectionPrefix, saga) + "/parts/" + std::string(part) + "/poster";
}

// The parts stay empty, so ToJSON omits them unless the caller adds some.
CollectionView ViewOf(const Collection& c) {
  return CollectionView{.id = id::Encode(kCollectionPrefix, c.id),
                        .name = c.name,
                        .poster_url = CollectionArtURL("poster", c.poster_path, c.id),
                        .backdrop_url = CollectionArtURL("backdrop", c.backdrop_path, c.id),
                        .item_count = c.items};
}

// --- The service's side.

struct Service::Failed {
  // Must be held for every use of the map below, which MayAsk reads and NoteFailed writes.
  std::mutex mu;
  // From a question's key, such as "person:" and the id, to its latest failure. It lives in memory
  // only, so a restart forgets it.
  std::unordered_map<std::string, Time> at;
};

std::shared_ptr<Service::Failed> Service::NewFailed() { return std::make_shared<Failed>(); }

// Two gates must both be open: the stored time of the last answer, at least 30 days old or absent,
// and the remembered failure, at least 10 minutes old or absent. A question that failed at 12:00
// is refused at 12:09 and allowed at 12:10.
bool Service::MayAsk(const std::string& key, const std::optional<Time>& last) const {
  Time now = now_();
  if (last && now - *last < kAskAgainAfter) return false;
  std::lock_guard l(failed_->mu);
  auto it = failed_->at.find(key);
  return it == failed_->at.end() || now - it->second >= kAfterFailure;
}

void Service::NoteFailed(const std::string& key) const {
  std::lock_guard l(failed_->mu);
  failed_->at[key] = now_();
}

std::shared_ptr<const metadata::Provider> Service::Source(std::string_view name) const {
  return lookup_ ? lookup_(name) : nullptr;
}

// Fills in the details in place and reports nothing: whatever goes wrong, the person stays as the
// store gave it and the page can still be built.
void Service::AskPerson(const Context& ctx, Person& person) const {
  // The prefix keeps people apart from other kinds of question in the shared memory of failures.
  const std::string key = "person:" + person.id.String();
  if (person.external_id.empty() || !MayAsk(key, person.details_at)) return;
  std::shared_ptr<const metadata::Provider> provider = Source(person.source);
  // dynamic_cast passes null through, so the one test below covers both an unknown source and a
  // provider that has no details of people. The shared pointer above must stay alive while this
  // raw one is used.
  const auto* people = dynamic_cast<const metadata::PersonSource*>(provider.get());
  if (!people) return;
  // Only the provider's call runs under the limit; the store is written with the caller's own
  // context, so time spent waiting does not count against it.
  auto [asking, release] = WithTimeout(ctx, kAskLimit);
  Result<metadata::PersonDetails> got = people->Person(asking, person.external_id);
  release();
  if (!got) {
    // Not found is an answer, stored with its time and no details. Anything else, a timeout
    // included, is only noted in memory and may be tried again sooner.
    if (Is(got.error(), metadata::kErrNotFound)) {
      (void)store_->SetPersonDetails(ctx, person.id, std::nullopt, now_());
    } else {
      NoteFailed(key);
    }
    return;
  }
  // The caller's copy changes only once the store has accepted the details, so the page does not
  // show what was not saved.
  if (store_->SetPersonDetails(ctx, person.id, *got, now_())) {
    person.biography = got->biography;
    person.birthday = got->birthday;
    person.deathday = got->deathday;
    person.birthplace = got->birthplace;
  }
}

// A caller whose scope holds no library gets the same error as for something that does not exist.
Result<Query> Service::ScopeOrNotFound(const Context& ctx, const identity::Principal& p) const {
  Query q = TRY(Scoped(ctx, p, Query{}));
  if (q.libraries.empty()) return Fail(kErrNotFound);
  return q;
}

Result<Person> Service::VisiblePersonOf(const Context& ctx, const identity::Principal& p, const id::ID& person) const {
  Query q = TRY(ScopeOrNotFound(ctx, p));
  return store_->VisiblePerson(ctx, person, q);
}

Result<PersonView> Service::GetPerson(const Context& ctx, const identity::Principal& p, const id::ID& person) const {
  Query q = TRY(ScopeOrNotFound(ctx, p));
  // Visibility is settled before AskPerson, so a person hidden from the caller causes no question
  // to the provider.
  Person who = TRY(store_->VisiblePerson(ctx, person, q));
  AskPerson(ctx, who);
  // The same query as the visibility check, so the credits are read within the caller's own scope.
  std::vector<PersonCredit> credits = TRY(store_->PersonCredits(ctx, person, q));
  PersonView v{.id = id::Encode(kPersonPrefix, who.id),
               .name = who.name,
               .photo_url = PhotoURL(who.photo_path, who.id),
               .biography = who.biography,
               .birthday = who.birthday,
               .deathday = who.deathday,
               .birthplace = who.birthplace};
  for (const PersonCredit& c : credits)
    v.credits.push_back({.item_id = id::Encode(kItemPrefix, c.item_id), .role = c.role, .character = c.character});
  return v;
}

Result<Image> Service::PersonPhoto(const Context& ctx, const identity::Principal& p, const ArtworkCache* cache,
                                   const id::ID& person, int width) const {
  // Checked before the cache is looked at, so a cached photo does not bypass the caller's rights.
  Person who = TRY(VisiblePersonOf(ctx, p, person));
  if (!cache) return Fail(kErrNotFound);
  return cache->Remote(ctx, who.source, who.photo_path, "profile", width);
}

// Takes a query already made by the caller and asks the store for at most 8 people. No provider is
// asked, and the details stay empty, so ToJSON leaves them out.
Result<std::vector<PersonView>> Service::PeopleOf(const Context& ctx, std::string_view text, const Query& q) const {
  std::vector<Person> people = TRY(store_->SearchPeople(ctx, q, text, 8));
  std::vector<PersonView> out;
  for (const Person& who : people)
    out.push_back({.id = id::Encode(kPersonPrefix, who.id),
                   .name = who.name,
                   .photo_url = PhotoURL(who.photo_path, who.id),
                   .work_count = who.works});
  return out;
}

}  // namespace quillmere::catalog
