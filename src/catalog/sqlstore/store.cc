/*
 * Turns rows of the generated catalogue queries into catalogue values, and prepares the values
 * that go the other way: id lists, nullable arguments, LIKE patterns, sort clauses and page
 * cursors. The item reads run on the database's reader and pass through ToItem, where a bad id,
 * kind or match state fails the call instead of yielding a partial item. A page cursor is made by
 * EncodeCursor and comes back through DecodeCursor, which must be given the same sort. Nothing
 * here keeps state between calls apart from the compiled tag-name pattern.
 */
#include "catalog/sqlstore/store.h"

#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/format.h"
#include "catalog/sqlstore/internal.h"

namespace quillmere::catalog::sqlstore {

// An empty error stays empty, so a step's outcome can be passed in unchecked. With op "trailer" a
// failure reads "catalog store: trailer: <cause>", and %w keeps the cause in the chain.
quillmere::Error Wrap(std::string_view op, const quillmere::Error& err) {
  if (!err) return {};
  return Errorf("catalog store: %s: %w", op, err);
}

std::shared_ptr<Store> New(sqlitedb::DB& db) { return std::make_shared<Store>(db); }

// --- Items.

Result<catalog::Item> Store::Item(const Context& ctx, const id::ID& id) const {
  Result<dbgen::MediaItem> row = dbgen::GetItem(ctx, db_->Reader(), IdBytes(id));
  if (!row) {
    // Only the absence of a row becomes kErrNotFound; other database errors pass through
    // unchanged, so a failed read is not mistaken for an unknown item.
    if (Is(row.error(), sqlitedb::kErrNoRows)) return Fail(kErrNotFound);
    return Fail(row.error());
  }
  return ToItem(*row);
}

Result<std::vector<catalog::Item>> Store::Children(const Context& ctx, const id::ID& id) const {
  std::vector<dbgen::MediaItem> rows = TRY(dbgen::ChildItems(ctx, db_->Reader(), IdBytes(id)));
  return ToItems(rows);
}

Result<std::unordered_map<id::ID, int64_t>> Store::ChildCounts(const Context& ctx,
                                                               const std::vector<id::ID>& ids) const {
  std::unordered_map<id::ID, int64_t> out;
  if (ids.empty()) return out;
  std::vector<dbgen::ChildCountsRow> rows = TRY(dbgen::ChildCounts(ctx, db_->Reader(), IdsBytes(ids)));
  for (const auto& r : rows) out[TRY(id::FromBytes(r.parent_id))] = r.n;
  return out;
}

// --- Cursors.

std::string EncodeCursor(std::string_view sort, int64_t n, std::string_view t, const id::ID& after) {
  nlohmann::ordered_json j;
  j["s"] = sort;
  // Zero and empty positions are left out, and DecodeCursor accepts a cursor without them.
  if (n != 0) j["n"] = n;
  if (!t.empty()) j["t"] = t;
  j["i"] = EncodeBase64(after.Raw());
  // By default dump throws on invalid UTF-8; the replace handler substitutes U+FFFD instead.
  return EncodeBase64URL(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Result<std::optional<Cursor>> DecodeCursor(std::string_view text, std::string_view sort) {
  if (text.empty()) return std::optional<Cursor>();
  auto refused = [] { return Errorf("%w: cursor", kErrBadRequest); };
  Result<std::vector<uint8_t>> raw = DecodeBase64URL(text);
  if (!raw) return Fail(refused());
  // With exceptions off, malformed JSON gives a discarded value, which the object check below
  // refuses.
  nlohmann::json j = nlohmann::json::parse(raw->begin(), raw->end(), nullptr, false);
  if (!j.is_object()) return Fail(refused());
  Cursor c;
  auto s = j.find("s");
  if (s == j.end() || !s->is_string()) return Fail(refused());
  c.sort = s->get<std::string>();
  // A position is meaningful only in the order that produced it: a "title" cursor sent with sort
  // "year" is refused.
  if (c.sort != sort) return Fail(refused());
  if (auto n = j.find("n"); n != j.end()) {
    if (!n->is_number_integer()) return Fail(refused());
    c.n = n->get<int64_t>();
  }
  if (auto t = j.find("t"); t != j.end()) {
    if (!t->is_string()) return Fail(refused());
    c.t = t->get<std::string>();
  }
  auto i = j.find("i");
  if (i == j.end() || !i->is_string()) return Fail(refused());
  Result<std::vector<uint8_t>> after = DecodeBase64(i->get<std::string>());
  if (!after || after->size() != 16) return Fail(refused());
  c.after = TRY(id::FromBytes(*after));
  return std::optional<Cursor>(std::move(c));
}

// --- Arguments.

std::string LibsArg(const std::vector<id::ID>& ids) { return id::HexList(ids); }

// Empty text, a missing id and year 0 each become the default Arg, not a stored value of their
// own.
sqlitedb::Arg Narg(std::string_view s) { return s.empty() ? sqlitedb::Arg() : sqlitedb::Arg(s); }
sqlitedb::Arg Nid(const std::optional<id::ID>& id) { return id ? sqlitedb::Arg(id->Bytes()) : sqlitedb::Arg(); }
sqlitedb::Arg Nyear(int64_t year) { return year == 0 ? sqlitedb::Arg() : sqlitedb::Arg(year); }

std::vector<sqlitedb::Bytes> IdsBytes(const std::vector<id::ID>& ids) {
  std::vector<sqlitedb::Bytes> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(id.Bytes());
  return out;
}

// --- Rows.

std::optional<Time> MsTime(const std::optional<int64_t>& ms) {
  if (!ms) return std::nullopt;
  return FromUnixMilli(*ms);
}

Result<catalog::Item> ToItem(const dbgen::MediaItem& row) {
  catalog::Item it;
  it.id = TRY(id::FromBytes(row.id));
  it.library_id = TRY(id::FromBytes(row.library_id));
  it.root_id = TRY(id::FromBytes(row.root_id));
  it.kind = TRY(ParseKind(row.kind));
  // An empty parent blob counts as no parent, like NULL.
  if (row.parent_id && !row.parent_id->empty()) it.parent_id = TRY(id::FromBytes(*row.parent_id));
  it.index = row.index_number;
  it.title = row.title;
  it.original_title = row.original_title;
  it.synopsis = row.synopsis;
  it.year = row.year;
  it.age_min = row.age_min;
  // Genres are read leniently: malformed JSON gives none, and ["Drama", 3] gives only Drama.
  nlohmann::json genres = nlohmann::json::parse(row.genres, nullptr, false);
  if (genres.is_array()) {
    for (const auto& g : genres)
      if (g.is_string()) it.genres.push_back(g.get<std::string>());
  }
  it.match_state = TRY(ParseMatchState(row.match_state));
  it.added_at = FromUnixMilli(row.added_at);
  return it;
}

Result<std::vector<catalog::Item>> ToItems(const std::vector<dbgen::MediaItem>& rows) {
  std::vector<catalog::Item> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(TRY(ToItem(r)));
  return out;
}

// --- Package tables of the music catalogue.

std::optional<std::string_view> AlbumOrder(std::string_view sort) {
  // Each order ends in the unique id, so rows with equal keys keep a fixed sequence.
  if (sort.empty() || sort == "recent") return "i.added_at DESC, i.id DESC";
  if (sort == "title") return "i.sort_title, i.id";
  if (sort == "artist") return "a.sort_name, i.year, i.sort_title, i.id";
  // IS NULL yields 0 for dated albums and 1 for undated ones, which puts the undated last.
  if (sort == "year") return "i.year IS NULL, i.year DESC, i.sort_title, i.id";
  return std::nullopt;
}

std::string LikeText(std::string_view text) {
  std::string out = "%";
  for (char c : text) {
    // Escapes the wildcards so they match literally: 5%_a becomes %5\%\_a%. SQLite has no default
    // escape character, so the query must declare ESCAPE '\'.
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out + "%";
}

bool ValidTagName(std::string_view name) {
  static const RE2 kTagName("^[a-z_]{1,40}$");
  return RE2::FullMatch(name, kTagName);
}

}  // namespace quillmere::catalog::sqlstore
