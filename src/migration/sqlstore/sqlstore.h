// The import's Store over the database: the local index and the accounts read on the reader
// pool, each account's writes in one transaction.
#pragma once

#include <functional>
#include <memory>

#include "migration/migration.h"
#include "sqlitedb/sqlitedb.h"

namespace quillmere::migration::sqlstore {

class Store final : public migration::Store {
 public:
  // now: the clock of the times written when the source gives none (Now when empty).
  explicit Store(sqlitedb::DB& db, std::function<Time()> now = {});
  Result<migration::Index> Index(const Context& ctx) override;
  Result<std::vector<Account>> Accounts(const Context& ctx) override;
  Result<Written> Apply(const Context& ctx, const id::ID& account, const std::vector<Write>& writes) override;

 private:
  sqlitedb::DB& db_;
  std::function<Time()> now_;
};

std::shared_ptr<Store> New(sqlitedb::DB& db, std::function<Time()> now = {});

}  // namespace quillmere::migration::sqlstore
