// The private space's uploads in private_uploads, and the reads and deletion marks of the
// media files of an account's own library.
#pragma once

#include <memory>

#include "privatespace/privatespace.h"
#include "sqlitedb/sqlitedb.h"

namespace quillmere::privatespace::sqlstore {

// Reads on the reader pool; each write is one statement in one transaction. Nothing in
// memory.
class Store final : public privatespace::Store {
 public:
  explicit Store(sqlitedb::DB& db) : db_(db) {}
  Status CreateUpload(const Context& ctx, const Upload& u) override;
  Result<Upload> GetUpload(const Context& ctx, const id::ID& upload) override;
  Result<std::vector<Upload>> Uploads(const Context& ctx, const id::ID& account) override;
  Result<std::vector<Upload>> ExpiredUploads(const Context& ctx, Time before) override;
  Status TouchUpload(const Context& ctx, const id::ID& upload, Time at) override;
  Status DeleteUpload(const Context& ctx, const id::ID& upload) override;
  Result<std::vector<OwnFile>> OwnFiles(const Context& ctx, const id::ID& account, const id::ID& item) override;
  Status MarkDeleted(const Context& ctx, const std::vector<id::ID>& files, Time at) override;
  Status CreatePhoto(const Context& ctx, const Photo& p) override;
  Result<std::pair<std::vector<Photo>, int64_t>> Photos(const Context& ctx, const id::ID& account, int64_t offset,
                                                        int64_t limit) override;
  Result<Photo> GetPhoto(const Context& ctx, const id::ID& account, const id::ID& photo) override;
  Status DeletePhoto(const Context& ctx, const id::ID& account, const id::ID& photo) override;

 private:
  sqlitedb::DB& db_;
};

std::shared_ptr<Store> New(sqlitedb::DB& db);

}  // namespace quillmere::privatespace::sqlstore
