// Offline copies in the offline_copies table, and the positions watched offline written to
// the account's progress and history through playback's own statements.
#pragma once

#include <memory>

#include "offline/offline.h"
#include "sqlitedb/sqlitedb.h"

namespace quillmere::offline::sqlstore {

// Reads on the reader pool; each write is one transaction. Nothing in memory.
class Store final : public offline::Store {
 public:
  explicit Store(sqlitedb::DB& db) : db_(db) {}
  Result<std::pair<Copy, bool>> Add(const Context& ctx, const Copy& c) override;
  Result<int64_t> Count(const Context& ctx, const id::ID& account) override;
  Status Delete(const Context& ctx, const id::ID& copy, const id::ID& account) override;
  Result<bool> Exists(const Context& ctx, const id::ID& copy) override;
  Result<Copy> Get(const Context& ctx, const id::ID& account, const id::ID& copy) override;
  Result<std::unordered_set<id::ID>> IDs(const Context& ctx) override;
  Result<std::vector<Copy>> List(const Context& ctx, const id::ID& account) override;
  Status MarkFailed(const Context& ctx, const id::ID& copy, std::string_view error) override;
  Status MarkReady(const Context& ctx, const id::ID& copy, int64_t size, Time at) override;
  Status SaveProgress(const Context& ctx, const id::ID& account, const std::vector<ProgressEntry>& entries,
                      Time now) override;
  Status SetJob(const Context& ctx, const id::ID& copy, const id::ID& job) override;
  Result<int> FailAbandoned(const Context& ctx, Time created_before) override;

 private:
  sqlitedb::DB& db_;
};

std::shared_ptr<Store> New(sqlitedb::DB& db);

}  // namespace quillmere::offline::sqlstore
