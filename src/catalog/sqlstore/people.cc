// Finding works: the search of works, the facet rows, credits and people, sagas and their
// parts, the copies of works across libraries, and the purge of unused people and sagas.
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "catalog/sqlstore/internal.h"
#include "catalog/sqlstore/store.h"
#include "dbgen/browse.h"
#include "dbgen/people.h"

namespace quillmere::catalog::sqlstore {

namespace {

// Limits the names of people and sagas, and also characters, birthplaces and part titles. It
// counts code points, so the stored text can take more bytes than this.
constexpr size_t kMaxName = 300;
constexpr size_t kMaxBiography = 20000;
// A number of parts, not of characters: parts beyond it are left out when a saga is stored.
constexpr size_t kMaxParts = 100;

// The first n characters (code points) of a text.
std::string Cut(std::string_view s, size_t n) {
  // Counts characters in one variable and bytes in the other; the byte position is what cuts the
  // text at the end.
  size_t count = 0, i = 0;
  while (i < s.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte of a UTF-8 character tells its length, so the cut falls between characters.
    // For "año" and n = 2, the a takes 1 byte and the ñ, starting with 0xC3, takes 2, so 3 bytes
    // are kept: "añ".
    size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // A text that ends in the middle of a character would push the position past its end; the
    // minimum holds it there.
    i = std::min(s.size(), i + len);
    count++;
  }
  return std::string(s.substr(0, i));
}

// Unlike a plain wrap, a missing row becomes the catalog's not-found error, which callers can test
// for; everything else gets the name of the operation.
quillmere::Error NotFoundOr(const quillmere::Error& err, std::string_view op) {
  if (Is(err, sqlitedb::kErrNoRows)) return catalog::kErrNotFound;
  return Wrap(op, err);
}

}  // namespace

// Replaces all credits of a work and its saga with those given. It opens no transaction of its
// own: ApplyMatch calls it within its transaction, so the deletes and inserts stand or fall with
// the rest of the match. People and sagas that lose their last use are not removed here;
// PurgeUnusedCredits does that.
Status ReplaceCredits(const Context& ctx, sqlitedb::Tx& tx, const id::ID& item, std::string_view source,
                      const std::vector<metadata::Credit>& credits, const std::optional<metadata::CollectionRef>& saga) {
  const sqlitedb::Bytes item_b = IdBytes(item);
  TRY(dbgen::DeleteItemCredits(ctx, tx, item_b));
  for (size_t pos = 0; pos < credits.size(); pos++) {
    const metadata::Credit& c = credits[pos];
    std::string_view name = strings::TrimSpace(c.name);
    // A credit needs both an external id and a name that is not blank. Skipped ones still use up
    // their position: if the second of three is blank, the others are stored at 0 and 2, which
    // keeps their order.
    if (c.id.empty() || name.empty()) continue;
    // The new id is only an offer. The credit below must use the id the upsert returns, since the
    // person may already be stored under another one.
    sqlitedb::Bytes person = TRY(dbgen::UpsertPerson(ctx, tx,
                                                     {.id = id::New().Bytes(),
                                                      .source = std::string(source),
                                                      .external_id = c.id,
                                                      .name = Cut(name, kMaxName),
                                                      .photo_path = c.photo_path}));
    TRY(dbgen::InsertCredit(ctx, tx,
                            {.item_id = item_b,
                             .person_id = person,
                             .role = c.role,
                             .character = Cut(c.character, kMaxName),
                             .position = static_cast<int64_t>(pos)}));
  }
  TRY(dbgen::DeleteItemCollection(ctx, tx, item_b));
  // The old link is already gone at this point, so a missing saga, or one without an id or name,
  // leaves the work in no saga.
  if (!saga || saga->id.empty() || strings::TrimSpace(saga->name).empty()) return Ok();
  sqlitedb::Bytes col = TRY(dbgen::UpsertCollection(ctx, tx,
                                                    {.id = id::New().Bytes(),
                                                     .source = std::string(source),
                                                     .external_id = saga->id,
                                                     .name = Cut(strings::TrimSpace(saga->name), kMaxName),
                                                     .poster_path = saga->poster_path,
                                                     .backdrop_path = saga->backdrop_path}));
  return dbgen::InsertItemCollection(ctx, tx, {.item_id = item_b, .collection_id = col});
}

// Builds two search texts from the same input, one for words and one for trigrams, and returns a
// page with a flag that says whether more follows. Libraries, age limit and hidden ids are applied
// within the query, so the offset counts only visible works.
Result<catalog::ReadStore::SearchHits> Store::Search(const Context& ctx, const catalog::Query& q,
                                                     std::string_view text, int64_t offset) const {
  SearchHits out;
  std::string fts = FtsQuery(text), trigram = TrigramQuery(text);
  // The query is skipped only when neither form has anything to search for; one of them is enough
  // to go on.
  if (fts.empty() && trigram.empty()) return out;
  std::vector<dbgen::MediaItem> rows = TRY_WRAP(dbgen::SearchItems(ctx, db_->Reader(),
                                                                   {.fts = fts,
                                                                    .trigram = trigram,
                                                                    .libs = LibsArg(q.libraries),
                                                                    .age_limit = q.age_limit,
                                                                    .hidden = LibsArg(q.hidden),
                                                                    .offset = offset,
                                                                    .lim = q.limit + 1}),
                                                "catalog store: search: %w");
  // One row more than the limit was asked for, just to learn whether another page exists. With a
  // limit of 20, a 21st row sets the flag and is dropped; exactly 20 rows mean the end, without a
  // separate count.
  if (static_cast<int64_t>(rows.size()) > q.limit) {
    out.more = true;
    rows.resize(q.limit);
  }
  out.items = TRY(ToItems(rows));
  return out;
}

// Returns one row per work, with its year, picture flags and genres, and leaves the counting to
// the caller. There is no limit, so the result grows with the number of works in the libraries.
Result<std::vector<catalog::FacetRow>> Store::FacetRows(const Context& ctx, const catalog::Query& q) const {
  std::vector<dbgen::FacetItemsRow> rows = TRY_WRAP(dbgen::FacetItems(ctx, db_->Reader(),
                                                                      {.libs = LibsArg(q.libraries),
                                                                       .hidden = LibsArg(q.hidden),
                                                                       .kind = Narg(q.kind),
                                                                       .person = Nid(q.person),
                                                                       .collection = Nid(q.saga),
                                                                       .age_limit = q.age_limit}),
                                                    "catalog store: facets: %w");
  std::vector<catalog::FacetRow> out;
  out.reserve(rows.size());
  for (const dbgen::FacetItemsRow& r : rows) {
    catalog::FacetRow f{.year = r.year, .uhd = r.uhd != 0, .hdr = r.hdr != 0};
    nlohmann::json g = nlohmann::json::parse(r.genres, nullptr, false);
    // Stricter than GenresOf in the music store: a genre list that is not a JSON list of strings
    // fails the whole call instead of being skipped. Bad JSON also lands here, since parsing
    // without exceptions gives a value that is not an array.
    if (!g.is_array()) return Fail(Errorf("catalog store: facets: genres of a work are not a JSON list"));
    for (const auto& v : g) {
      if (!v.is_string()) return Fail(Errorf("catalog store: facets: genres of a work are not texts"));
      f.genres.push_back(v.get<std::string>());
    }
    out.push_back(std::move(f));
  }
  return out;
}

// Gives the credits in the order of the query and does not check who may see the work; that is up
// to the caller.
Result<std::vector<catalog::Credit>> Store::Credits(const Context& ctx, const id::ID& item) const {
  std::vector<dbgen::ItemCreditsRow> rows =
      TRY_WRAP(dbgen::ItemCredits(ctx, db_->Reader(), IdBytes(item)), "catalog store: credits: %w");
  std::vector<catalog::Credit> out;
  for (const dbgen::ItemCreditsRow& r : rows)
    out.push_back({.person_id = TRY(id::FromBytes(r.person_id)),
                   .name = r.name,
                   .role = r.role,
                   .character = r.character,
                   .source = r.source,
                   .photo_path = r.photo_path});
  return out;
}

// Sets only the id and name of the saga. A work outside any saga is normal and gives an empty
// optional, not an error.
Result<std::optional<catalog::Collection>> Store::CollectionOf(const Context& ctx, const id::ID& item) const {
  Result<dbgen::ItemCollectionRow> row = dbgen::ItemCollection(ctx, db_->Reader(), IdBytes(item));
  if (!row) {
    if (Is(row.error(), sqlitedb::kErrNoRows)) return std::optional<catalog::Collection>();
    return Fail(Wrap("saga", row.error()));
  }
  return std::optional<catalog::Collection>(catalog::Collection{.id = TRY(id::FromBytes(row->id)), .name = row->name});
}

// The libraries and age limit are part of the lookup, so a person with nothing visible to this
// query gives the same not-found error as an unknown id.
Result<catalog::Person> Store::VisiblePerson(const Context& ctx, const id::ID& person, const catalog::Query& q) const {
  Result<dbgen::VisiblePersonRow> row = dbgen::VisiblePerson(
      ctx, db_->Reader(), {.id = IdBytes(person), .libs = LibsArg(q.libraries), .age_limit = q.age_limit});
  if (!row) return Fail(NotFoundOr(row.error(), "person"));
  return catalog::Person{.id = person,
                         .name = row->name,
                         .source = row->source,
                         .photo_path = row->photo_path,
                         .external_id = row->external_id,
                         .biography = row->biography,
                         .birthday = row->birthday,
                         .deathday = row->deathday,
                         .birthplace = row->birthplace,
                         .details_at = MsTime(row->details_at)};
}

Result<std::vector<catalog::Person>> Store::SearchPeople(const Context& ctx, const catalog::Query& q,
                                                         std::string_view text, int64_t limit) const {
  std::vector<catalog::Person> out;
  std::string fts = FtsQuery(text);
  // A text that yields no search words gives an empty list at once, without a query. No trigram
  // search backs it up here, unlike the search of works.
  if (fts.empty()) return out;
  std::vector<dbgen::SearchPeopleRow> rows = TRY_WRAP(
      dbgen::SearchPeople(ctx, db_->Reader(),
                          {.fts = fts, .libs = LibsArg(q.libraries), .age_limit = q.age_limit, .lim = limit}),
      "catalog store: people: %w");
  for (const dbgen::SearchPeopleRow& r : rows)
    out.push_back({.id = TRY(id::FromBytes(r.id)),
                   .name = r.name,
                   .source = r.source,
                   .photo_path = r.photo_path,
                   .works = r.works});
  return out;
}

// Returns work ids with role and character, not the works themselves. A person with several roles
// in a work can appear with the same work id more than once.
Result<std::vector<catalog::PersonCredit>> Store::PersonCredits(const Context& ctx, const id::ID& person,
                                                                const catalog::Query& q) const {
  std::vector<dbgen::PersonCreditsRow> rows = TRY_WRAP(
      dbgen::PersonCredits(ctx, db_->Reader(),
                           {.person_id = IdBytes(person), .libs = LibsArg(q.libraries), .age_limit = q.age_limit}),
      "catalog store: person credits: %w");
  std::vector<catalog::PersonCredit> out;
  for (const dbgen::PersonCreditsRow& r : rows)
    out.push_back({.item_id = TRY(id::FromBytes(r.item_id)), .role = r.role, .character = r.character});
  return out;
}

Status Store::SetPersonDetails(const Context& ctx, const id::ID& person,
                               const std::optional<metadata::PersonDetails>& details, Time at) const {
  // Without details, only the time of the ask is stored, through a statement that takes nothing
  // else, so a fruitless ask is still on record. Either way it is a single statement, which needs
  // no transaction.
  Status s = details ? dbgen::SetPersonDetails(ctx, db_->Writer(),
                                               {.biography = Cut(details->biography, kMaxBiography),
                                                .birthday = details->birthday,
                                                .deathday = details->deathday,
                                                .birthplace = Cut(details->birthplace, kMaxName),
                                                .details_at = UnixMilli(at),
                                                .id = IdBytes(person)})
                     : dbgen::SetPersonAsked(ctx, db_->Writer(), UnixMilli(at), IdBytes(person));
  if (!s) return Fail(Wrap("person details", s.error()));
  return Ok();
}

namespace {

// Shared conversion for the list of sagas, and so also for the lookup of a single one, which
// searches that list.
Result<catalog::Collection> ToCollection(const dbgen::VisibleCollectionsRow& r) {
  return catalog::Collection{.id = TRY(id::FromBytes(r.id)),
                             .name = r.name,
                             .source = r.source,
                             .poster_path = r.poster_path,
                             .backdrop_path = r.backdrop_path,
                             .items = r.items};
}

}  // namespace

Result<std::vector<catalog::Collection>> Store::Collections(const Context& ctx, const catalog::Query& q) const {
  std::vector<dbgen::VisibleCollectionsRow> rows = TRY_WRAP(
      dbgen::VisibleCollections(ctx, db_->Reader(), {.libs = LibsArg(q.libraries), .age_limit = q.age_limit}),
      "catalog store: sagas: %w");
  std::vector<catalog::Collection> out;
  for (const dbgen::VisibleCollectionsRow& r : rows) out.push_back(TRY(ToCollection(r)));
  return out;
}

// Reads all visible sagas and picks one, so that the list and the single lookup agree on what is
// visible. Its cost grows with the number of sagas, and a saga that is hidden from the query is
// simply not found.
Result<catalog::Collection> Store::VisibleCollection(const Context& ctx, const id::ID& saga,
                                                     const catalog::Query& q) const {
  for (catalog::Collection& c : TRY(Collections(ctx, q)))
    if (c.id == saga) return std::move(c);
  return Fail(catalog::kErrNotFound);
}

// Takes no query and applies no visibility, unlike VisibleCollection; a caller acting for a user
// has to check that first.
Result<catalog::SagaInfo> Store::SagaInfo(const Context& ctx, const id::ID& saga) const {
  Result<dbgen::SagaInfoRow> row = dbgen::SagaInfo(ctx, db_->Reader(), IdBytes(saga));
  if (!row) return Fail(NotFoundOr(row.error(), "saga"));
  return catalog::SagaInfo{.external_id = row->external_id, .parts_at = MsTime(row->parts_at)};
}

// Replaces the saga's stored parts and stamps the time in one transaction, so no reader sees the
// new time with the old parts. A missing list is treated like an empty one: the old parts go and
// the time is still set.
Status Store::SetSagaParts(const Context& ctx, const id::ID& saga,
                           const std::optional<std::vector<metadata::SagaPart>>& parts, Time at) const {
  const sqlitedb::Bytes id = IdBytes(saga);
  Status s = db_->WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    TRY(dbgen::DeleteCollectionParts(ctx, tx, id));
    if (parts) {
      // The position is the index in the list given, and the second test ends the loop at the cap:
      // of 130 parts, those at 0 to 99 are stored.
      for (size_t i = 0; i < parts->size() && i < kMaxParts; i++) {
        // A year of 0 or less is stored as null below, so an unknown year is not kept as a number.
        const metadata::SagaPart& p = (*parts)[i];
        TRY(dbgen::InsertCollectionPart(
            ctx, tx,
            {.collection_id = id,
             .external_id = p.id,
             .title = Cut(p.title, kMaxName),
             .year = p.year > 0 ? std::optional<int64_t>(p.year) : std::nullopt,
             .poster_path = p.poster_path,
             .position = static_cast<int64_t>(i)}));
      }
    }
    return dbgen::SetCollectionPartsAt(ctx, tx, UnixMilli(at), id);
  });
  if (!s) return Fail(Wrap("saga parts", s.error()));
  return Ok();
}

// Lists the stored parts, each with the matching work where the query finds one. Libraries, age
// limit and hidden ids go into the query along with the saga.
Result<std::vector<catalog::SagaPart>> Store::SagaParts(const Context& ctx, const id::ID& saga,
                                                        const catalog::Query& q) const {
  std::vector<dbgen::SagaPartsRow> rows = TRY_WRAP(dbgen::SagaParts(ctx, db_->Reader(),
                                                                    {.collection_id = IdBytes(saga),
                                                                     .libs = LibsArg(q.libraries),
                                                                     .age_limit = q.age_limit,
                                                                     .hidden = LibsArg(q.hidden)}),
                                                   "catalog store: saga parts: %w");
  std::vector<catalog::SagaPart> out;
  for (const dbgen::SagaPartsRow& r : rows) {
    catalog::SagaPart part{.external_id = r.external_id, .title = r.title, .poster_path = r.poster_path,
                           .year = r.year};
    // A part without a matching work stays in the list with its id unset, so callers must test for
    // it before using it.
    if (r.item_id) part.item_id = TRY(id::FromBytes(*r.item_id));
    out.push_back(std::move(part));
  }
  return out;
}

// Returns flat rows of work, library, key and episode count; nothing is grouped or compared here,
// so pairing the copies is left to the caller.
Result<std::vector<catalog::Twin>> Store::TwinRows(const Context& ctx, const std::vector<id::ID>& libraries) const {
  std::vector<dbgen::TwinRowsRow> rows =
      TRY_WRAP(dbgen::TwinRows(ctx, db_->Reader(), LibsArg(libraries)), "catalog store: twins: %w");
  std::vector<catalog::Twin> out;
  out.reserve(rows.size());
  for (const dbgen::TwinRowsRow& r : rows)
    out.push_back({.item_id = TRY(id::FromBytes(r.item_id)),
                   .library_id = TRY(id::FromBytes(r.library_id)),
                   .key = r.key,
                   .episodes = r.episodes});
  return out;
}

// Runs both purges in one transaction, so a failure in the second also gives up the first.
// ReplaceCredits only removes links, which makes this the step that clears the people and sagas
// left behind.
Status Store::PurgeUnusedCredits(const Context& ctx) const {
  Status s = db_->WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    TRY(dbgen::PurgeUnusedPeople(ctx, tx));
    return dbgen::PurgeUnusedCollections(ctx, tx);
  });
  if (!s) return Fail(Wrap("purge", s.error()));
  return Ok();
}

}  // namespace quillmere::catalog::sqlstore
