// The scanner's store over the shared SQLite database: the file rows of media_files and the
// runs of scan_runs.
#pragma once

#include <memory>

#include "scanner/scanner.h"
#include "sqlitedb/sqlitedb.h"

namespace quillmere::scanner::sqlstore {

class Store final : public scanner::Store {
 public:
  explicit Store(sqlitedb::DB& db) : db_(&db) {}

  Status StartRun(const Context& ctx, const Run& run) override;
  // Read on the reader pool; an id that is not 16 bytes fails with "scanner store: %w".
  Result<std::vector<Known>> LiveFiles(const Context& ctx, const id::ID& source) override;
  // One transaction; the first failing statement rolls the batch back ("scanner store: %s:
  // %w" with the operation's path).
  Status Apply(const Context& ctx, const id::ID& source, const std::vector<Op>& ops, Time t) override;
  Status SetFullScan(const Context& ctx, const id::ID& source, Time t) override;
  Status FinishRun(const Context& ctx, const Run& run) override;

 private:
  sqlitedb::DB* db_;
};

std::shared_ptr<Store> New(sqlitedb::DB& db);

}  // namespace quillmere::scanner::sqlstore
