/*
 * Searches items and people, reads a person's credits and stores the details of people and the
 * parts of sagas. The searches, the credits and the saga parts take the allowed libraries as a
 * JSON array of hex ids together with an age limit, and join in kOnDisk as a further condition.
 * Their placeholders are numbered, so one value can serve several places in the joined text, and
 * the bound list must follow those numbers. To replace a saga's parts, delete the old ones before
 * inserting, because the insert skips rows that conflict.
 */
#include "dbgen/people.h"

#include "dbgen/pieces.h"

namespace quillmere::dbgen {

using sqlitedb::Rows;

namespace {

// The columns of kItemColumns must stay in the order in which ScanMediaItem reads them.
Status ScanItem(Rows& rows, MediaItem& m) { return ScanMediaItem(rows, m); }

}  // namespace

// An FTS5 table is only read when its query is not empty (an empty MATCH is an error): the
// CROSS JOIN with a guard row that exists only then keeps the guard as the outer loop.
constexpr std::string_view kSearchHead = R"sql(-- name: SearchItems :many
WITH hits(item_id, grp, rank) AS MATERIALIZED (
  SELECT search_words.item_id, 0, bm25(search_words, 0, 10.0, 5.0, 1.0, 2.0)
  FROM (SELECT 1 WHERE ?1 <> '') AS gw CROSS JOIN search_words WHERE search_words MATCH ?1
  UNION ALL
  SELECT search_trigrams.item_id, 1, 0.0
  FROM (SELECT 1 WHERE ?2 <> '') AS gt CROSS JOIN search_trigrams WHERE search_trigrams MATCH ?2
),
best(item_id, grp, rank) AS (SELECT item_id, min(grp), min(rank) FROM hits GROUP BY item_id))sql";
// A limit of 99 or more lifts the age check. Below that an item without an age is left out: with
// limit 12, an age_min of 12 passes, while 16 and NULL do not. Entries of ?5 must be valid hex,
// because unhex turns others into NULL and NOT IN over a list holding NULL is never true, which
// would empty the result.
constexpr std::string_view kSearchFrom = R"sql(
FROM best b JOIN media_items i ON i.id = b.item_id
WHERE i.library_id IN (SELECT unhex(value) FROM json_each(?3))
  AND (?4 >= 99 OR (i.age_min IS NOT NULL AND i.age_min <= ?4))
  AND i.root_id NOT IN (SELECT unhex(value) FROM json_each(?5)))sql";
// Word hits (group 0) come before items found only by trigrams (group 1). bm25 gives better
// matches smaller numbers, so ascending order is right: an item with a word rank of -3.2 and a
// trigram hit sorts as group 0, rank -3.2. The id settles ties, which keeps pages from overlapping
// while the data stays the same.
constexpr std::string_view kSearchOrder = R"sql(
ORDER BY b.grp, b.rank, i.sort_title, i.id
LIMIT ?7 OFFSET ?6)sql";
constexpr std::string_view kSearchItems = Joined<kSearchHead, kItemColumns, kSearchFrom, kOnDisk, kSearchOrder>::kText;

// When both fts and trigram are empty, neither index is read and the result is an empty list.
Result<std::vector<MediaItem>> SearchItems(const Context& ctx, sqlitedb::DBTX& db, const SearchItemsParams& p) {
  return sqlitedb::QueryMany<MediaItem>(ctx, db, kSearchItems,
                                        {p.fts, p.trigram, p.libs, p.age_limit, p.hidden, p.offset, p.lim}, ScanItem);
}

// There is no guard row here, so fts must not be empty. The cut to the 200 best matches comes
// before the library and age checks, so fewer than the limit may remain. DISTINCT counts a film
// once for someone who both wrote and directed it.
constexpr std::string_view kPeopleHead = R"sql(-- name: SearchPeople :many
WITH matched(person_id, rank) AS MATERIALIZED (
  SELECT person_id, rank FROM people_words WHERE people_words MATCH ?1 ORDER BY rank LIMIT 200
)
SELECT p.id, p.name, p.source, p.photo_path, count(DISTINCT i.id) AS works, min(m.rank) AS best
FROM matched m
JOIN people p ON p.id = m.person_id
JOIN item_credits c ON c.person_id = p.id
JOIN media_items i ON i.id = c.item_id
WHERE i.library_id IN (SELECT unhex(value) FROM json_each(?2))
  AND (?3 >= 99 OR (i.age_min IS NOT NULL AND i.age_min <= ?3)))sql";
constexpr std::string_view kPeopleOrder = R"sql(
GROUP BY p.id
ORDER BY works DESC, best, p.name, p.id
LIMIT ?4)sql";
constexpr std::string_view kSearchPeople = Joined<kPeopleHead, kOnDisk, kPeopleOrder>::kText;

Result<std::vector<SearchPeopleRow>> SearchPeople(const Context& ctx, sqlitedb::DBTX& db, const SearchPeopleParams& p) {
  return sqlitedb::QueryMany<SearchPeopleRow>(
      ctx, db, kSearchPeople, {p.fts, p.libs, p.age_limit, p.lim}, [](Rows& rows, SearchPeopleRow& r) {
        // best is selected for the ordering only; it is read into a local and dropped.
        double best = 0;
        return rows.Scan(r.id, r.name, r.source, r.photo_path, r.works, best);
      });
}

constexpr std::string_view kCreditsHead = R"sql(-- name: PersonCredits :many
SELECT c.item_id, c.role, c.character
FROM item_credits c JOIN media_items i ON i.id = c.item_id
WHERE c.person_id = ?1
  AND i.library_id IN (SELECT unhex(value) FROM json_each(?2))
  AND (?3 >= 99 OR (i.age_min IS NOT NULL AND i.age_min <= ?3)))sql";
// Rows of one item stay together, the leading role first: a person who directed and acted in a
// film gets the director row before the other.
constexpr std::string_view kCreditsOrder = R"sql(
ORDER BY c.item_id, CASE c.role WHEN 'creator' THEN 0 WHEN 'director' THEN 1 WHEN 'writer' THEN 2 ELSE 3 END)sql";
constexpr std::string_view kPersonCredits = Joined<kCreditsHead, kOnDisk, kCreditsOrder>::kText;

Result<std::vector<PersonCreditsRow>> PersonCredits(const Context& ctx, sqlitedb::DBTX& db,
                                                    const PersonCreditsParams& p) {
  return sqlitedb::QueryMany<PersonCreditsRow>(
      ctx, db, kPersonCredits, {p.person_id, p.libs, p.age_limit},
      [](Rows& rows, PersonCreditsRow& r) { return rows.Scan(r.item_id, r.role, r.character); });
}

constexpr std::string_view kSetPersonDetails = R"sql(-- name: SetPersonDetails :exec
UPDATE people SET biography = ?, birthday = ?, deathday = ?, birthplace = ?, details_at = ? WHERE id = ?)sql";

Status SetPersonDetails(const Context& ctx, sqlitedb::DBTX& db, const SetPersonDetailsParams& p) {
  return sqlitedb::Exec(ctx, db, kSetPersonDetails,
                        {p.biography, p.birthday, p.deathday, p.birthplace, p.details_at, p.id});
}

// Moves the time alone and leaves the stored biography, dates and birthplace as they are.
constexpr std::string_view kSetPersonAsked = R"sql(-- name: SetPersonAsked :exec
UPDATE people SET details_at = ? WHERE id = ?)sql";

Status SetPersonAsked(const Context& ctx, sqlitedb::DBTX& db, int64_t details_at, const Bytes& id) {
  return sqlitedb::Exec(ctx, db, kSetPersonAsked, {details_at, id});
}

constexpr std::string_view kSagaInfo = R"sql(-- name: SagaInfo :one
SELECT external_id, parts_at FROM collections WHERE id = ?)sql";

Result<SagaInfoRow> SagaInfo(const Context& ctx, sqlitedb::DBTX& db, const Bytes& id) {
  return sqlitedb::QueryOne<SagaInfoRow>(ctx, db, kSagaInfo, {id},
                                         [](Rows& rows, SagaInfoRow& r) { return rows.Scan(r.external_id, r.parts_at); });
}

constexpr std::string_view kDeleteCollectionParts = R"sql(-- name: DeleteCollectionParts :exec
DELETE FROM collection_parts WHERE collection_id = ?)sql";

Status DeleteCollectionParts(const Context& ctx, sqlitedb::DBTX& db, const Bytes& collection_id) {
  return sqlitedb::Exec(ctx, db, kDeleteCollectionParts, {collection_id});
}

// A row that breaks a uniqueness or NOT NULL constraint is skipped without an error, so success
// does not prove that the part was stored.
constexpr std::string_view kInsertCollectionPart = R"sql(-- name: InsertCollectionPart :exec
INSERT OR IGNORE INTO collection_parts (collection_id, external_id, title, year, poster_path, position)
VALUES (?, ?, ?, ?, ?, ?))sql";

Status InsertCollectionPart(const Context& ctx, sqlitedb::DBTX& db, const InsertCollectionPartParams& p) {
  return sqlitedb::Exec(ctx, db, kInsertCollectionPart,
                        {p.collection_id, p.external_id, p.title, p.year, p.poster_path, p.position});
}

// The time is written apart from the parts, so a caller that needs both to agree must run the
// calls in one transaction.
constexpr std::string_view kSetCollectionPartsAt = R"sql(-- name: SetCollectionPartsAt :exec
UPDATE collections SET parts_at = ? WHERE id = ?)sql";

Status SetCollectionPartsAt(const Context& ctx, sqlitedb::DBTX& db, int64_t parts_at, const Bytes& id) {
  return sqlitedb::Exec(ctx, db, kSetCollectionPartsAt, {parts_at, id});
}

// The subselect looks for the account's own film for each part and gives NULL when there is none,
// so the part is still listed. The prefix 'provider:' has nine characters, so substr starts at 10:
// 'provider:abc' becomes 'abc', and a source without the prefix is used whole.
constexpr std::string_view kPartsHead = R"sql(-- name: SagaParts :many
SELECT cp.external_id, cp.title, coalesce(cp.year, 0), cp.poster_path,
       (SELECT i.id FROM external_ids x JOIN media_items i ON i.id = x.item_id
        WHERE x.provider = (SELECT CASE WHEN source LIKE 'provider:%' THEN substr(source, 10) ELSE source END
                            FROM collections WHERE id = ?1)
          AND x.external_id = cp.external_id AND i.parent_id IS NULL AND i.kind = 'movie'
          AND i.library_id IN (SELECT unhex(value) FROM json_each(?2))
          AND (?3 >= 99 OR (i.age_min IS NOT NULL AND i.age_min <= ?3)))sql";
// IN yields 0 or 1, so a film not in the hidden list wins over one that is, and a hidden one is
// used only when nothing else matches. The lowest id settles ties.
constexpr std::string_view kPartsTail = R"sql(
        ORDER BY i.id IN (SELECT unhex(value) FROM json_each(?4)), i.id LIMIT 1)
FROM collection_parts cp WHERE cp.collection_id = ?1
ORDER BY cp.position)sql";
constexpr std::string_view kSagaParts = Joined<kPartsHead, kOnDisk, kPartsTail>::kText;

Result<std::vector<SagaPartsRow>> SagaParts(const Context& ctx, sqlitedb::DBTX& db, const SagaPartsParams& p) {
  return sqlitedb::QueryMany<SagaPartsRow>(
      ctx, db, kSagaParts, {p.collection_id, p.libs, p.age_limit, p.hidden},
      [](Rows& rows, SagaPartsRow& r) { return rows.Scan(r.external_id, r.title, r.year, r.poster_path, r.item_id); });
}

constexpr std::string_view kTwinRowsHead = "-- name: TwinRows :many";
constexpr std::string_view kTwinRows = Joined<kTwinRowsHead, kTwinKeys>::kText;

// The scan reads by position, so kTwinKeys has to select item, library, key and episodes in this
// order.
Result<std::vector<TwinRowsRow>> TwinRows(const Context& ctx, sqlitedb::DBTX& db, const std::string& libs) {
  return sqlitedb::QueryMany<TwinRowsRow>(ctx, db, kTwinRows, {libs}, [](Rows& rows, TwinRowsRow& r) {
    return rows.Scan(r.item_id, r.library_id, r.key, r.episodes);
  });
}

}  // namespace quillmere::dbgen
