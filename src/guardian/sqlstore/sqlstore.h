// The guardian's store over the server's database (file_checksums, guardian_disks,
// guardian_source_disks, guardian_events): reads on the reader pool, each write one
// transaction, nothing in memory.
#pragma once

#include <memory>

#include "guardian/guardian.h"
#include "sqlitedb/sqlitedb.h"

namespace quillmere::guardian::sqlstore {

// Missing rows are reported in three ways: Checksum and OpenEvent give an empty optional, FileOf
// and SourceSums fail with kErrNotFound, and Acknowledge returns false.
class Store final : public guardian::Store {
 public:
  explicit Store(sqlitedb::DB& db) : db_(db) {}
  Result<std::vector<Candidate>> Candidates(const Context& ctx, Time now, int limit) override;
  Status SaveChecksum(const Context& ctx, const guardian::Checksum& c) override;
  Result<std::optional<guardian::Checksum>> Checksum(const Context& ctx, const id::ID& file) override;
  Result<std::pair<id::ID, std::string>> FileOf(const Context& ctx, const id::ID& file) override;
  Result<guardian::Counts> Counts(const Context& ctx, Time now) override;
  Result<std::vector<ProblemFile>> ProblemFiles(const Context& ctx, int limit) override;
  Result<std::vector<SumLine>> SourceSums(const Context& ctx, const id::ID& source) override;
  Status AddEvent(const Context& ctx, const Event& e) override;
  Result<std::optional<Event>> OpenEvent(const Context& ctx, std::string_view kind, const std::optional<id::ID>& file,
                                         const std::optional<id::ID>& disk) override;
  // Returns how many events the update reported as resolved; an empty kinds list gives 0.
  Result<int64_t> Resolve(const Context& ctx, const std::vector<std::string>& kinds, const std::optional<id::ID>& file,
                          const std::optional<id::ID>& disk, Time at) override;
  Result<bool> Acknowledge(const Context& ctx, const id::ID& event, Time at) override;
  Result<std::vector<Event>> Alerts(const Context& ctx, int limit) override;
  Result<std::vector<Event>> RecentEvents(const Context& ctx, int limit) override;
  Result<std::vector<DiskRecord>> Disks(const Context& ctx) override;
  // Links refer to disks by disk_key. A source must be listed in probed for its outdated links to
  // be removed; leave out a source that could not be examined, and its links survive.
  Result<std::vector<DiskRecord>> SaveDisks(const Context& ctx, const std::vector<DiskRecord>& disks,
                                            const std::vector<SourceLink>& links, const std::vector<id::ID>& probed,
                                            Time at) override;
  Result<std::vector<SourceLink>> Links(const Context& ctx) override;
  Result<std::vector<LossFile>> LossFiles(const Context& ctx) override;

 private:
  // Not owned: the database must outlive this store and every shared_ptr that New hands out.
  sqlitedb::DB& db_;
};

// Each call makes a separate store; several over one database share their data through it.
std::shared_ptr<Store> New(sqlitedb::DB& db);

}  // namespace quillmere::guardian::sqlstore
