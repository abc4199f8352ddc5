/*
 * Runs the reads and writes of the settings table through sqlitedb: a read hands over its SQL, its
 * arguments and a row scanner, a write its SQL and arguments. Values bind by position, so a brace
 * list must follow the order of the placeholders and a scanner the order of the selected columns.
 * Nothing here opens a transaction, so grouping calls is up to the caller.
 */
#include "dbgen/settings.h"

namespace quillmere::dbgen {

using sqlitedb::Rows;

// Shared by GetSetting and ListSettings, so both SELECT lists must keep these four columns in this
// order.
Status ScanSetting(Rows& rows, Setting& s) { return rows.Scan(s.key, s.value, s.updated_at, s.updated_by); }

constexpr std::string_view kGetSetting = R"sql(-- name: GetSetting :one
SELECT key, value, updated_at, updated_by FROM settings WHERE key = ?)sql";

Result<Setting> GetSetting(const Context& ctx, sqlitedb::DBTX& db, std::string_view key) {
  return sqlitedb::QueryOne<Setting>(ctx, db, kGetSetting, {key}, ScanSetting);
}

constexpr std::string_view kListSettings = R"sql(-- name: ListSettings :many
SELECT key, value, updated_at, updated_by FROM settings ORDER BY key)sql";

Result<std::vector<Setting>> ListSettings(const Context& ctx, sqlitedb::DBTX& db) {
  return sqlitedb::QueryMany<Setting>(ctx, db, kListSettings, {}, ScanSetting);
}

// With the prefix "ui." the first three characters of a key are compared: "ui.theme" matches,
// "gui.x" does not. A key shorter than the prefix comes out of substr whole and cannot equal it.
constexpr std::string_view kListSettingsWithPrefix = R"sql(-- name: ListSettingsWithPrefix :many
SELECT key, value FROM settings WHERE substr(key, 1, length(?1)) = ?1 ORDER BY key)sql";

Result<std::vector<ListSettingsWithPrefixRow>> ListSettingsWithPrefix(const Context& ctx, sqlitedb::DBTX& db,
                                                                      const sqlitedb::Arg& prefix) {
  return sqlitedb::QueryMany<ListSettingsWithPrefixRow>(
      ctx, db, kListSettingsWithPrefix, {prefix},
      [](Rows& rows, ListSettingsWithPrefixRow& r) { return rows.Scan(r.key, r.value); });
}

// excluded is the row the INSERT proposed, so writing a key again replaces its other three columns
// in place.
constexpr std::string_view kUpsertSetting = R"sql(-- name: UpsertSetting :exec
INSERT INTO settings (key, value, updated_at, updated_by) VALUES (?, ?, ?, ?)
ON CONFLICT (key) DO UPDATE SET
  value = excluded.value, updated_at = excluded.updated_at, updated_by = excluded.updated_by)sql";

Status UpsertSetting(const Context& ctx, sqlitedb::DBTX& db, const UpsertSettingParams& p) {
  return sqlitedb::Exec(ctx, db, kUpsertSetting, {p.key, p.value, p.updated_at, p.updated_by});
}

constexpr std::string_view kDeleteSetting = R"sql(-- name: DeleteSetting :exec
DELETE FROM settings WHERE key = ?)sql";

Status DeleteSetting(const Context& ctx, sqlitedb::DBTX& db, std::string_view key) {
  return sqlitedb::Exec(ctx, db, kDeleteSetting, {key});
}

}  // namespace quillmere::dbgen
