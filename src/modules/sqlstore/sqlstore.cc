/*
 * Reads and writes rows of the settings table through generated queries: lookups by prefix go to
 * the reader side of the database, and a batch of writes shares one transaction.
 */
#include "modules/sqlstore/sqlstore.h"

#include "dbgen/settings.h"

namespace quillmere::modules::sqlstore {

std::shared_ptr<Store> New(sqlitedb::DB& db) { return std::make_shared<Store>(db); }

Result<std::map<std::string, std::string>> Store::Settings(const Context& ctx, std::string_view prefix) {
  std::vector<dbgen::ListSettingsWithPrefixRow> rows =
      TRY(dbgen::ListSettingsWithPrefix(ctx, db_.Reader(), sqlitedb::Arg(prefix)));
  std::map<std::string, std::string> out;
  for (auto& r : rows) out.emplace(std::move(r.key), std::move(r.value));
  return out;
}

Status Store::Put(const Context& ctx, const std::map<std::string, std::optional<std::string>>& values,
                  std::optional<id::ID> by, Time at) {
  // Stays empty when no author is given; otherwise each upserted row gets the same raw identifier
  // bytes.
  std::optional<sqlitedb::Bytes> author;
  if (by) author = sqlitedb::Bytes(by->Raw().begin(), by->Raw().end());
  int64_t at_ms = UnixMilli(at);
  return db_.WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    for (const auto& [key, value] : values) {
      // An empty string still counts as a value and is upserted; only a missing optional deletes
      // the key.
      if (value) {
        TRY(dbgen::UpsertSetting(ctx, tx, {key, *value, at_ms, author}));
      } else {
        TRY(dbgen::DeleteSetting(ctx, tx, key));
      }
    }
    return Ok();
  });
}

}  // namespace quillmere::modules::sqlstore
