// The notification inbox in the notifications table and the push targets in push_targets,
// whose device keys are sealed with the server's box, bound to their row's device.
#pragma once

#include <memory>

#include "notify/notify.h"
#include "platform/secretbox/secretbox.h"
#include "sqlitedb/sqlitedb.h"

namespace quillmere::notify::sqlstore {

// Reads on the reader pool; each write is one transaction.
class Store final : public notify::Store {
 public:
  explicit Store(sqlitedb::DB& db) : db_(db) {}
  Result<bool> Add(const Context& ctx, const Notification& n) override;
  Result<std::vector<Notification>> List(const Context& ctx, const id::ID& account, bool admin, const id::ID& after,
                                         int limit) override;
  Result<int64_t> Purge(const Context& ctx, Time before) override;

 private:
  sqlitedb::DB& db_;
};

class Targets final : public notify::Targets {
 public:
  Targets(sqlitedb::DB& db, std::shared_ptr<const secretbox::Box> box) : db_(db), box_(std::move(box)) {}
  Result<std::vector<Target>> For(const Context& ctx, const std::optional<id::ID>& account) override;
  Status Put(const Context& ctx, const Target& t) override;
  Status Remove(const Context& ctx, const id::ID& device) override;

 private:
  sqlitedb::DB& db_;
  std::shared_ptr<const secretbox::Box> box_;
};

std::shared_ptr<Store> New(sqlitedb::DB& db);
std::shared_ptr<Targets> NewTargets(sqlitedb::DB& db, std::shared_ptr<const secretbox::Box> box);

// The associated data of a device key: "push_targets/key_sealed/" and the device's 16 bytes.
secretbox::Bytes KeyAD(const id::ID& device);

}  // namespace quillmere::notify::sqlstore
