// The library store over the shared SQLite database: libraries and their sources, and what
// the library service asks of other tables (libraries received from linked servers, file
// statistics, item counts, whether a source still has files).
#pragma once

#include <memory>

#include "dbgen/libraries.h"
#include "library/library.h"
#include "sqlitedb/sqlitedb.h"

namespace quillmere::library::sqlstore {

// Reads run on the reader pool and each write alone on the writer, unless the store is
// bound to a transaction by Atomic: then everything runs in it. Holds no mutable state.
class Store final : public library::Store {
 public:
  Result<std::vector<Source>> AllSources(const Context& ctx) override;
  Status Atomic(const Context& ctx, const std::function<Status(library::Store&)>& fn) override;
  Result<int64_t> CountLibraries(const Context& ctx, const std::vector<id::ID>& ids) override;
  Status CreateLibrary(const Context& ctx, const Library& l) override;
  Status CreatePrivateLibrary(const Context& ctx, const Library& l, const id::ID& owner) override;
  Status CreateSource(const Context& ctx, const Source& s, Time created) override;
  Result<bool> DeleteLibrary(const Context& ctx, const id::ID& library) override;
  Result<bool> DeleteSource(const Context& ctx, const id::ID& library, const id::ID& source) override;
  Result<std::vector<id::ID>> FederatedVisible(const Context& ctx, const id::ID& account) override;
  Result<std::unordered_map<id::ID, Stats>> FileStats(const Context& ctx) override;
  Result<Library> GetLibrary(const Context& ctx, const id::ID& library) override;
  Result<std::unordered_map<id::ID, Counts>> ItemCounts(const Context& ctx, int64_t age_limit) override;
  Result<Library> LibraryForJobs(const Context& ctx, const id::ID& library) override;
  Result<std::vector<Library>> ListLibraries(const Context& ctx) override;
  Result<std::optional<id::ID>> OwnerOf(const Context& ctx, const id::ID& library) override;
  Result<Library> PrivateLibrary(const Context& ctx, const id::ID& account) override;
  Result<bool> RenameLibrary(const Context& ctx, const id::ID& library, std::string_view name, Time at) override;
  Result<bool> SetAcceptsDownloads(const Context& ctx, const id::ID& library, bool on, Time at) override;
  Result<bool> SetPreviewsEnabled(const Context& ctx, const id::ID& library, bool on, Time at) override;
  Result<bool> SourceHasFiles(const Context& ctx, const id::ID& source) override;
  Status UpdateSourceState(const Context& ctx, const Source& s) override;

 private:
  friend std::shared_ptr<Store> New(sqlitedb::DB& db);
  explicit Store(sqlitedb::DB& db) : db_(&db) {}

  sqlitedb::DBTX& r() const { return tx_ ? static_cast<sqlitedb::DBTX&>(*tx_) : db_->Reader(); }
  sqlitedb::DBTX& w() const { return tx_ ? static_cast<sqlitedb::DBTX&>(*tx_) : db_->Writer(); }
  // The ids of the libraries received from linked servers, read afresh.
  Result<std::vector<id::ID>> Federated(const Context& ctx);
  // A library row with its sources.
  Result<Library> WithSources(const Context& ctx, const dbgen::Library& row);

  sqlitedb::DB* db_;
  sqlitedb::Tx* tx_ = nullptr;
};

std::shared_ptr<Store> New(sqlitedb::DB& db);

// A stored id that is not 16 bytes: the database is corrupt.
extern const quillmere::Error kErrCorruptID;  // "library sqlstore: corrupt id"

}  // namespace quillmere::library::sqlstore
