// The module settings store: the Store of the module service over the shared settings
// table. It reads every key under a prefix and writes a batch in one transaction; it knows
// nothing of modules, keys or sealing (the surfaces registry uses it for its own keys).
#pragma once

#include <memory>

#include "modules/modules.h"
#include "sqlitedb/sqlitedb.h"

namespace quillmere::modules::sqlstore {

class Store final : public modules::Store {
 public:
  explicit Store(sqlitedb::DB& db) : db_(db) {}

  // Every row whose key begins with prefix (exact, case-sensitive), read on the readers.
  Result<std::map<std::string, std::string>> Settings(const Context& ctx, std::string_view prefix) override;
  // One write transaction: a value is upserted with updated_at = at and updated_by = by (or
  // NULL), an absent value deletes its key. The first failing statement (a key over 128
  // characters, a value that is not JSON) rolls the whole batch back.
  Status Put(const Context& ctx, const std::map<std::string, std::optional<std::string>>& values,
             std::optional<id::ID> by, Time at) override;

 private:
  sqlitedb::DB& db_;
};

std::shared_ptr<Store> New(sqlitedb::DB& db);

}  // namespace quillmere::modules::sqlstore
