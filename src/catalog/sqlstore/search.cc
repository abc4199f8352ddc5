// The full-text index of the works: one row per work in search_words (unicode61, accents
// removed) and in search_trigrams (any part of a title), both reached only by rowid, the
// work's number in search_keys. Reaching a row by its unindexed item_id column would read
// the whole index.
#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "catalog/sqlstore/internal.h"

namespace quillmere::catalog::sqlstore {

namespace {

// Keeps the two full-text tables in step with a work, and turns typed text into match expressions
// for them. IndexItem works in the caller's transaction: it finds or makes the work's number,
// drops the old rows and writes new ones under that number in both tables. FtsQuery and
// TrigramQuery touch no database and return an empty string when the text gives nothing to search
// for.
constexpr size_t kMaxWords = 12;

constexpr std::string_view kSearchKeyOf = "SELECT rid FROM search_keys WHERE item_id = ?";
constexpr std::string_view kDeleteSearchWords = "DELETE FROM search_words WHERE rowid = ?";
constexpr std::string_view kDeleteSearchTrigrams = "DELETE FROM search_trigrams WHERE rowid = ?";
// The ignore lets IndexItem run this for a work that already has its number, which it then keeps.
constexpr std::string_view kInsertSearchKey = "INSERT OR IGNORE INTO search_keys (item_id) VALUES (?)";
constexpr std::string_view kInsertSearchWords =
    "INSERT INTO search_words (rowid, item_id, title, original_title, genres, credits) VALUES (?, ?, ?, ?, ?, ?)";
constexpr std::string_view kInsertSearchTrigrams =
    "INSERT INTO search_trigrams (rowid, item_id, titles) VALUES (?, ?, ?)";

// A work not indexed yet is a normal case and gives an empty optional, not an error.
Result<std::optional<int64_t>> SearchKeyOf(const Context& ctx, sqlitedb::Tx& tx, const sqlitedb::Bytes& item) {
  Result<int64_t> rid = sqlitedb::QueryOne<int64_t>(ctx, tx, kSearchKeyOf, {item},
                                                    [](sqlitedb::Rows& r, int64_t& v) { return r.Scan(v); });
  if (!rid) {
    if (Is(rid.error(), sqlitedb::kErrNoRows)) return std::optional<int64_t>();
    return Fail(rid.error());
  }
  return std::optional<int64_t>(*rid);
}

}  // namespace

Status IndexItem(const Context& ctx, sqlitedb::Tx& tx, const id::ID& item_id) {
  sqlitedb::Bytes item = IdBytes(item_id);
  dbgen::MediaItem row = TRY(dbgen::GetItem(ctx, tx, item));
  // Items with a parent, and albums, are not indexed; this returns before anything is written.
  if (row.parent_id || row.kind == "album") return Ok();

  std::vector<std::string> genres;
  // Parsing is told not to throw: broken JSON gives a value that is no array, and the work is
  // indexed without genres.
  nlohmann::json g = nlohmann::json::parse(row.genres, nullptr, false);
  if (g.is_array()) {
    for (const auto& v : g)
      if (v.is_string()) genres.push_back(v.get<std::string>());
  }

  std::optional<int64_t> rid = TRY(SearchKeyOf(ctx, tx, item));
  // The old rows must go before the inserts below, which reuse the same rowid.
  if (rid) {
    TRY(sqlitedb::Exec(ctx, tx, kDeleteSearchWords, {*rid}));
    TRY(sqlitedb::Exec(ctx, tx, kDeleteSearchTrigrams, {*rid}));
  }
  sqlitedb::ExecResult key = TRY(tx.ExecContext(ctx, kInsertSearchKey, {item}));
  // The insert id is used only for a new key. After an ignored insert SQLite still reports the id
  // of some earlier one, which would attach the words to the wrong work.
  if (!rid) {
    if (key.rows_affected != 1) return Fail(Errorf("catalog store: search key of %s not written", item_id.String()));
    rid = key.last_insert_id;
  }

  std::string credits = TRY(dbgen::ItemCreditWords(ctx, tx, item));
  TRY(sqlitedb::Exec(ctx, tx, kInsertSearchWords,
                     {*rid, item, row.title, row.original_title, strings::Join(genres, " "), credits}));
  TRY(sqlitedb::Exec(ctx, tx, kInsertSearchTrigrams, {*rid, item, row.title + " " + row.original_title}));
  return Ok();
}

std::string FtsQuery(std::string_view text) {
  // Anything but letters and decimal digits separates words, so don't becomes don and t, and no
  // quote can get into a phrase.
  static const RE2 kWord("([\\p{L}\\p{Nd}]+)");
  re2::StringPiece in(text.data(), text.size());
  std::string word;
  std::vector<std::string> phrases;
  while (phrases.size() < kMaxWords && RE2::FindAndConsume(&in, kWord, &word)) phrases.push_back('"' + word + '"');
  if (phrases.empty()) return "";
  // The star makes the last word a prefix, as it may still be half typed: star wa becomes "star"
  // "wa"*, and both must match.
  phrases.back() += '*';
  return strings::Join(phrases, " ");
}

std::string TrigramQuery(std::string_view text) {
  std::string_view t = strings::TrimSpace(text);
  size_t runes = 0;
  // Counts code points, not bytes, and stops at three, since a trigram index cannot match anything
  // shorter.
  for (std::string_view rest = t; !rest.empty() && runes < 3; runes++)
    rest.remove_prefix(strings::DecodeRune(rest).size);
  if (runes < 3) return "";
  std::string out = "\"";
  for (char c : t) {
    // A quote inside the phrase is doubled, so that it does not end the phrase: 12" becomes
    // "12""".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace quillmere::catalog::sqlstore
