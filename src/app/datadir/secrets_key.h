// The start-up check of the secrets key: a server whose key file is gone while the database
// still holds values sealed with it refuses to start, rather than make a new key under
// which none of them would open again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "platform/config/config.h"
#include "sqlitedb/sqlitedb.h"

namespace quillmere::datadir {

// The refusal of CheckSecretsKey.
extern const Error kErrSecretsKeyMissing;  // "the secrets key is missing"
// Through this variable the administrator asks for a new key; only "1" counts.
inline constexpr std::string_view kNewSecretsKeyVar = "QUILLMERE_NEW_SECRETS_KEY";

// A column of the schema that holds sealed values.
struct SealedColumn {
  std::string table;
  std::string column;
};
// The sealed values found: how many, and the columns (table.column) that hold at least one.
struct Sealed {
  int64_t count = 0;
  std::vector<std::string> columns;
};

// Every column whose name ends in "_sealed", in every table, as the schema lists them now.
Result<std::vector<SealedColumn>> SealedColumns(const Context& ctx, sqlitedb::DBTX& readers);
// Counts the non-empty values of the sealed columns, then the channel variants sealed in
// place (tv_channels.variants texts beginning "\"sealed:"), in that order.
Result<Sealed> SealedValues(const Context& ctx, sqlitedb::DB& db);

// Fails with kErrSecretsKeyMissing when the data directory's "quillmere.key" does not exist,
// the database holds sealed values and QUILLMERE_NEW_SECRETS_KEY is not "1" in the process
// environment. Creates and changes nothing.
Status CheckSecretsKey(const Context& ctx, const std::string& data_dir, sqlitedb::DB& db);
// The same with the environment read through env.
Status CheckSecretsKeyWith(const Context& ctx, const std::string& data_dir, sqlitedb::DB& db,
                           const config::Lookup& env);

}  // namespace quillmere::datadir
