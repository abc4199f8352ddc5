// Named queries of the settings table: one row per dotted key with a JSON value.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sqlitedb/conn.h"

namespace quillmere::dbgen {

// A row of settings.
struct Setting {
  std::string key;
  std::string value;  // JSON text
  int64_t updated_at = 0;
  std::optional<sqlitedb::Bytes> updated_by;  // the account that wrote last; none: no account
};
Status ScanSetting(sqlitedb::Rows& rows, Setting& s);

struct ListSettingsWithPrefixRow {
  std::string key;
  std::string value;
};

struct UpsertSettingParams {
  std::string key;
  std::string value;
  int64_t updated_at = 0;
  std::optional<sqlitedb::Bytes> updated_by;
};

Result<Setting> GetSetting(const Context& ctx, sqlitedb::DBTX& db, std::string_view key);
Result<std::vector<Setting>> ListSettings(const Context& ctx, sqlitedb::DBTX& db);
// Keys that begin with the prefix, compared as plain text ("%" and "_" are ordinary
// characters, case counts); an empty prefix lists every key, a NULL prefix none.
Result<std::vector<ListSettingsWithPrefixRow>> ListSettingsWithPrefix(const Context& ctx, sqlitedb::DBTX& db,
                                                                      const sqlitedb::Arg& prefix);
Status UpsertSetting(const Context& ctx, sqlitedb::DBTX& db, const UpsertSettingParams& p);
Status DeleteSetting(const Context& ctx, sqlitedb::DBTX& db, std::string_view key);

}  // namespace quillmere::dbgen
