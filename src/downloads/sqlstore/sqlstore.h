// The downloads store: the download queue and the linked debrid account in the server's
// database. It never sees a secret in clear: sources and tokens come and go sealed.
#pragma once

#include <memory>

#include "downloads/downloads.h"
#include "sqlitedb/sqlitedb.h"

namespace quillmere::downloads::sqlstore {

// Reads on the reader pool; every write one statement on the writer. Nothing in memory.
class Store final : public downloads::Store {
 public:
  explicit Store(sqlitedb::DB& db) : db_(db) {}
  Result<std::pair<Account, std::vector<uint8_t>>> GetAccount(const Context& ctx, std::string_view provider) override;
  Status Delete(const Context& ctx, const id::ID& id) override;
  Status DeleteAccount(const Context& ctx, std::string_view provider) override;
  Result<std::pair<Download, std::vector<uint8_t>>> Get(const Context& ctx, const id::ID& id) override;
  Status Insert(const Context& ctx, const Download& d, const std::vector<uint8_t>& sealed_source) override;
  Result<std::vector<Download>> List(const Context& ctx, std::optional<id::ID> owner) override;
  Result<std::vector<Download>> ListAll(const Context& ctx, std::optional<id::ID> owner) override;
  Status PutAccount(const Context& ctx, const Account& a, const std::vector<uint8_t>& sealed_token, Time now) override;
  Status Update(const Context& ctx, const Download& d) override;

 private:
  sqlitedb::DB& db_;
};

std::shared_ptr<Store> New(sqlitedb::DB& db);

}  // namespace quillmere::downloads::sqlstore
