/*
 * Decides at start-up whether the server may go on without its key file. CheckSecretsKeyWith looks
 * for the file first, and queries the database only when the file is absent. SealedValues then
 * gets the column list from SealedColumns, and AddCount adds each column's count to one shared
 * total. That total, and last of all the environment variable, settle between success and a
 * refusal naming the columns concerned.
 */
#include "app/datadir/secrets_key.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "platform/secretbox/secretbox.h"

namespace quillmere::datadir {

const Error kErrSecretsKeyMissing = Error::Fixed("the secrets key is missing");

namespace {

// A name as an SQL identifier in double quotes.
std::string QuoteIdent(std::string_view name) {
  // An identifier cannot be bound as a query parameter, so the name goes into the SQL text with
  // its inner quotes doubled: a"b becomes "a""b".
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// Runs one count query; a count above 0 is added to the total under name.
Status AddCount(const Context& ctx, sqlitedb::DBTX& readers, const std::string& sql, std::string name, Sealed& out) {
  sqlitedb::Rows row = TRY(readers.QueryRowContext(ctx, sql));
  int64_t n = 0;
  TRY(row.Scan(n));
  TRY(row.Close());
  // Columns without a sealed value stay out of the list, so the refusal names only places where
  // something would be lost.
  if (n > 0) {
    out.count += n;
    out.columns.push_back(std::move(name));
  }
  return Ok();
}

}  // namespace

Result<std::vector<SealedColumn>> SealedColumns(const Context& ctx, sqlitedb::DBTX& readers) {
  std::vector<SealedColumn> cols;
  // The underscore is a LIKE wildcard, hence the escape: "token_sealed" matches and "unsealed"
  // does not.
  sqlitedb::Rows rows = TRY(readers.QueryContext(
      ctx,
      "SELECT m.name, p.name FROM sqlite_schema AS m JOIN pragma_table_info(m.name) AS p "
      "WHERE m.type = 'table' AND p.name LIKE '%\\_sealed' ESCAPE '\\'"));
  while (TRY(rows.Next())) {
    SealedColumn c;
    TRY(rows.Scan(c.table, c.column));
    cols.push_back(std::move(c));
  }
  TRY(rows.Close());
  return cols;
}

Result<Sealed> SealedValues(const Context& ctx, sqlitedb::DB& db) {
  sqlitedb::DBTX& readers = db.Reader();
  Sealed out;
  for (const SealedColumn& c : TRY(SealedColumns(ctx, readers))) {
    std::string col = QuoteIdent(c.column);
    TRY(AddCount(ctx, readers,
                 Sprintf("SELECT count(*) FROM %s WHERE %s IS NOT NULL AND length(%s) > 0", QuoteIdent(c.table), col, col),
                 c.table + "." + c.column, out));
  }
  // These values sit in a column without the suffix, so the schema search misses them. The table
  // is named outright and must exist, or the whole check fails.
  TRY(AddCount(ctx, readers, "SELECT count(*) FROM tv_channels WHERE variants LIKE '\"sealed:%'",
               "tv_channels.variants", out));
  return out;
}

Status CheckSecretsKeyWith(const Context& ctx, const std::string& data_dir, sqlitedb::DB& db,
                           const config::Lookup& env) {
  std::string key_path = path::JoinPath(data_dir, secretbox::kKeyFileName);
  struct stat st {};
  // A key file that exists, or that cannot even be looked at, is for the key's loading to judge.
  if (::stat(key_path.c_str(), &st) == 0 || errno != ENOENT) return Ok();

  Sealed sealed = TRY(SealedValues(ctx, db));
  if (sealed.count == 0) return Ok();
  if (env(kNewSecretsKeyVar).value == "1") return Ok();
  return Fail(Errorf(
      "%w: %s is gone, and the database holds %d secrets sealed with it (%s). Put the key back from the backup it "
      "was saved with, then start again. To start with a new key and enter those secrets again, set %s=1",
      kErrSecretsKeyMissing, key_path, sealed.count, strings::Join(sealed.columns, ", "), kNewSecretsKeyVar));
}

Status CheckSecretsKey(const Context& ctx, const std::string& data_dir, sqlitedb::DB& db) {
  return CheckSecretsKeyWith(ctx, data_dir, db, config::Getenv);
}

}  // namespace quillmere::datadir
