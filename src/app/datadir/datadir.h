// The data directory and the server's coordinator database: the directory is checked (made
// 0700, writable, on a local disk), the instance lock taken, the schema compared with the
// embedded migrations and migrated when allowed (after a backup), the database opened and
// the server instance row written. Also MigrateUp and MigrationStatus of `migrate`.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/datadir/secrets_key.h"
#include "base/context.h"
#include "base/result.h"
#include "platform/config/config.h"
#include "platform/id/id.h"
#include "platform/logging/logger.h"
#include "sqlitedb/migrations/migrations.h"
#include "sqlitedb/migrator.h"
#include "sqlitedb/sqlitedb.h"

namespace quillmere::datadir {

// Migrations are pending on a database that is not new while automatic migration is off.
extern const Error kErrSchemaOutOfDate;  // "database schema is out of date"

using Files = std::vector<sqlitedb::MigrationFile>;

// What a migration run did.
struct MigrationOutcome {
  int64_t from = 0;    // current version before
  int64_t to = 0;      // current version after
  std::string backup;  // the pre-migration backup, empty when none was taken
  std::vector<sqlitedb::MigrationState> applied;
  Error error;
};

// The secrets-key check run once the database is open: CheckSecretsKey unless a test of the
// other steps passes none.
using SecretsKeyCheck = std::function<Status(const Context& ctx, const std::string& data_dir, sqlitedb::DB& db)>;

// The opened database of the server and the instance lock held with it.
class CoordinatorDB {
 public:
  ~CoordinatorDB() { (void)Close(); }
  sqlitedb::DB& db() { return *db_; }
  const id::ID& instance() const { return instance_; }
  // Closes the database, then releases the lock; both failures joined.
  Status Close();

 private:
  friend Result<std::unique_ptr<CoordinatorDB>> OpenCoordinatorDB(const Context&, const logging::Logger&,
                                                                  const config::Config&, const SecretsKeyCheck&,
                                                                  const Files&);
  std::unique_ptr<sqlitedb::DB> db_;
  std::unique_ptr<sqlitedb::InstanceLock> lock_;
  id::ID instance_;
};

Result<std::unique_ptr<CoordinatorDB>> OpenCoordinatorDB(const Context& ctx, const logging::Logger& log,
                                                         const config::Config& cfg,
                                                         const SecretsKeyCheck& check_secrets_key = CheckSecretsKey,
                                                         const Files& files = migrations::Files());

// Checks the data directory, takes the instance lock, backs up and migrates.
MigrationOutcome MigrateUp(const Context& ctx, const logging::Logger& log, const config::Config& cfg,
                           const Files& files = migrations::Files());
// Every migration with its state; takes no lock and leaves no file behind when there is no
// database yet.
Result<std::vector<sqlitedb::MigrationState>> MigrationStatus(const Context& ctx, const config::Config& cfg,
                                                              const Files& files = migrations::Files());

// The steps, each usable alone.
Status PrepareDataDir(const logging::Logger& log, const config::Config& cfg);
struct SchemaVersions {
  int64_t current = 0;
  int64_t target = 0;
  bool pending = false;
};
Result<SchemaVersions> ReadSchemaVersions(const Context& ctx, const config::Config& cfg, const Files& files);
// The caller holds the instance lock.
MigrationOutcome MigrateLocked(const Context& ctx, const logging::Logger& log, const config::Config& cfg,
                               const Files& files);
// Removes all but the keep newest "pre-migrate-v*.db" files of dir; the removed paths.
std::vector<std::string> PruneMigrationBackups(const std::string& dir, size_t keep);
// Reads or creates the server instance row in one transaction; the instance identifier.
Result<id::ID> EnsureInstance(const Context& ctx, sqlitedb::DB& db);

}  // namespace quillmere::datadir
