// Remote control's grants in the remote_grants table, and device names from devices.
#pragma once

#include <memory>

#include "remote/remote.h"
#include "sqlitedb/sqlitedb.h"

namespace quillmere::remote::sqlstore {

// Reads on the reader pool; each write is one transaction.
class Store final : public remote::Store {
 public:
  explicit Store(sqlitedb::DB& db) : db_(db) {}
  Result<std::string> DeviceName(const Context& ctx, const id::ID& device) override;
  Result<std::vector<id::ID>> Granted(const Context& ctx, const id::ID& device, const id::ID& granted_by) override;
  Result<std::vector<remote::Grant>> Grants(const Context& ctx, const id::ID& device,
                                            const id::ID& granted_by) override;
  Status Grant(const Context& ctx, const id::ID& device, const id::ID& account, const id::ID& granted_by,
               Time at) override;
  Result<bool> Revoke(const Context& ctx, const id::ID& device, const id::ID& account,
                      const id::ID& granted_by) override;

 private:
  sqlitedb::DB& db_;
};

std::shared_ptr<Store> New(sqlitedb::DB& db);

}  // namespace quillmere::remote::sqlstore
