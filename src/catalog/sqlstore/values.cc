// Shown values: resolution of an item inside a write, manual values, and the one-time
// rewrite of sort keys after their rule changed.
#include <nlohmann/json.hpp>

#include "catalog/sqlstore/internal.h"
#include "catalog/sqlstore/store.h"
#include "catalog/values.h"
#include "dbgen/settings.h"

namespace quillmere::catalog::sqlstore {
namespace {

// Settings key holding the version of the rule the stored sort keys were built with, as JSON text.
constexpr std::string_view kSortKeyVersion = "catalog.sort_key_version";
// The sort-key rule now in force.
constexpr int64_t kCurrentSortKeyVersion = 2;

}  // namespace

// Works out an item's shown values from all its collected ones and writes them to its row. It runs
// in the caller's transaction, so it sees values the caller has just changed there.
Status ResolveItem(const Context& ctx, sqlitedb::Tx& tx, const id::ID& item_id, std::string_view fallback_title,
                   Time now) {
  std::vector<dbgen::ItemMetadataValuesRow> rows = TRY(dbgen::ItemMetadataValues(ctx, tx, IdBytes(item_id)));
  std::vector<Value> values;
  values.reserve(rows.size());
  for (auto& r : rows) {
    values.push_back(Value{.field = std::move(r.field),
                           .source = std::move(r.source),
                           .value = std::move(r.value),
                           .locked = r.is_locked,
                           .collected_at = FromUnixMilli(r.collected_at)});
  }
  // One external id is enough for the item to count as matched.
  bool matched = TRY(dbgen::CountExternalIDs(ctx, tx, IdBytes(item_id))) > 0;
  Resolved res = Resolve(values, fallback_title, matched);
  // An item is never stored without a title. The sort title is replaced along with it, so that the
  // two agree.
  if (res.title.empty()) {
    res.title = "?";
    res.sort_title = "?";
  }
  // Stored as a compact JSON array with non-ASCII letters left as they are. The replace handler
  // puts U+FFFD for invalid UTF-8, where the default would throw.
  nlohmann::json genres = res.genres;
  TRY(dbgen::UpdateItemResolved(
      ctx, tx,
      dbgen::UpdateItemResolvedParams{
          .title = res.title,
          .sort_title = res.sort_title,
          .original_title = res.original_title,
          .year = res.year,
          .synopsis = res.synopsis,
          .age_min = res.age_min,
          .genres = genres.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
          .match_state = std::string(Name(res.state)),
          .now = UnixMilli(now),
          .id = IdBytes(item_id),
      }));
  // Must follow the update: it gets only the id, so it has to read the new values through the same
  // transaction.
  return IndexItem(ctx, tx, item_id);
}

Status Store::SetManual(const Context& ctx, const id::ID& item_id,
                        const std::map<std::string, std::optional<std::string>>& values, Time now) const {
  return db_->WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    // Read before the changes, both to answer not found and to have the current title as the
    // fallback for ResolveItem.
    Result<dbgen::MediaItem> item = dbgen::GetItem(ctx, tx, IdBytes(item_id));
    if (!item) return Fail(Is(item.error(), sqlitedb::kErrNoRows) ? kErrNotFound : item.error());
    for (const auto& [field, value] : values) {
      // A string sets the manual value, even an empty one; nullopt removes it.
      Status st = value ? dbgen::UpsertManualValue(ctx, tx,
                                                   dbgen::UpsertManualValueParams{.item_id = IdBytes(item_id),
                                                                                  .field = field,
                                                                                  .value = *value,
                                                                                  .collected_at = UnixMilli(now)})
                        : dbgen::DeleteManualValue(ctx, tx, {.item_id = IdBytes(item_id), .field = field});
      if (!st) return Fail(Wrap("manual " + field, st.error()));
    }
    // Once, after the last field, so that the item is resolved with all the changes together.
    return ResolveItem(ctx, tx, item_id, item->title, now);
  });
}

Result<int64_t> Store::RefreshSortKeys(const Context& ctx) const {
  int64_t version = 0;
  Result<dbgen::Setting> setting = dbgen::GetSetting(ctx, db_->Reader(), kSortKeyVersion);
  if (setting) {
    // Parsing without exceptions: unreadable text is no integer, so the version stays 0, as with a
    // missing setting, and the keys are rewritten.
    nlohmann::json j = nlohmann::json::parse(setting->value, nullptr, false);
    if (j.is_number_integer()) version = j.get<int64_t>();
  } else if (!Is(setting.error(), sqlitedb::kErrNoRows)) {
    return Fail(setting.error());
  }
  // Versions 0 and 1 go on to the rewrite. The bound is a literal, so raising
  // kCurrentSortKeyVersion alone starts no new one.
  if (version > 1) return 0;

  int64_t count = 0;
  // Keys and version are written in one transaction, so that the version is not recorded for a
  // rewrite that failed halfway.
  TRY(db_->WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    std::vector<dbgen::ItemSortSourcesRow> rows = TRY(dbgen::ItemSortSources(ctx, tx));
    for (const auto& r : rows) {
      std::string chosen;
      // The chosen sort value is JSON; if it is missing, not a string or empty, the title is used.
      if (r.sort_value) {
        nlohmann::json j = nlohmann::json::parse(*r.sort_value, nullptr, false);
        if (j.is_string()) chosen = j.get<std::string>();
      }
      std::string key = SortKey(chosen.empty() ? r.title : chosen);
      TRY(dbgen::UpdateSortTitle(ctx, tx, {.sort_title = key, .id = r.id}));
      count++;
    }
    // to_string gives "2", which the parse above reads back as an integer.
    return dbgen::UpsertSetting(ctx, tx,
                                {.key = std::string(kSortKeyVersion),
                                 .value = std::to_string(kCurrentSortKeyVersion),
                                 .updated_at = UnixMilli(Now()),
                                 .updated_by = std::nullopt});
  }));
  return count;
}

}  // namespace quillmere::catalog::sqlstore
