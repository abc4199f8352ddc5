// The welcome module's measurements in the welcome_checks table.
#pragma once

#include <memory>

#include "sqlitedb/sqlitedb.h"
#include "welcome/welcome.h"

namespace quillmere::welcome::sqlstore {

// Reads on the reader pool; each write is one transaction.
class Store final : public welcome::Store {
 public:
  explicit Store(sqlitedb::DB& db) : db_(db) {}
  Status Record(const Context& ctx, const Measure& m, int keep) override;
  Result<std::vector<Measure>> Latest(const Context& ctx) override;
  Status Purge(const Context& ctx) override;

 private:
  sqlitedb::DB& db_;
};

std::shared_ptr<Store> New(sqlitedb::DB& db);

}  // namespace quillmere::welcome::sqlstore
