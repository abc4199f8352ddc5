// The schema migrator: numbered SQL files applied in order of version (lower numbers
// missing from the database applied late), each in a transaction with the recording of its
// version unless the file asks to run outside one. The version table is schema_migrations.
// File format: docs/conventions.md, "Migration files".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "platform/logging/logger.h"
#include "sqlitedb/pool.h"

namespace quillmere::sqlitedb {

// One migration file: its name ("00001_init.sql") and its text.
struct MigrationFile {
  std::string name;
  std::string_view sql;
};

struct MigrationState {
  int64_t version = 0;
  std::string name;
  bool applied = false;
  Time applied_at{};  // zero when not reported
};

class Migrator {
 public:
  // A migrator on the database at path over the given files; fails with "migrations: %w"
  // when the files are refused (no version in a name, two files with one version, a file
  // without its sections). The logger (none: silent) logs under component "migrations".
  static Result<std::unique_ptr<Migrator>> New(const std::string& path, const std::vector<MigrationFile>& files,
                                               const logging::Logger& logger = logging::Logger());
  ~Migrator();

  // (current, target): the highest version applied (0 when none) and the highest file.
  Result<std::pair<int64_t, int64_t>> Versions(const Context& ctx);
  // Whether Up would apply at least one migration.
  Result<bool> Pending(const Context& ctx);
  // Applies every pending migration in ascending order; the states applied.
  Result<std::vector<MigrationState>> Up(const Context& ctx);
  // Every file in ascending order with its state.
  Result<std::vector<MigrationState>> Status(const Context& ctx);
  const std::string& Path() const { return path_; }
  ::quillmere::Status Close();

 private:
  struct Parsed {
    int64_t version;
    std::string name;
    bool no_transaction = false;
    std::vector<std::string> statements;
  };
  struct AppliedRow {
    int64_t version;
    int64_t at_ms;
  };
  Migrator() = default;
  ::quillmere::Status Ensure(const Context& ctx, Conn& c);
  Result<std::vector<AppliedRow>> Applied(const Context& ctx, Conn& c);
  ::quillmere::Status Apply(const Context& ctx, Conn& c, const Parsed& m);

  std::string path_;
  std::shared_ptr<Pool> db_;
  logging::Logger log_;
  std::vector<Parsed> files_;  // ascending by version
};

namespace detail {
// The statements of a file's up section and whether it runs outside a transaction.
struct ParsedMigration {
  std::vector<std::string> statements;
  bool no_transaction = false;
};
Result<ParsedMigration> ParseMigration(std::string_view name, std::string_view sql);
}  // namespace detail

}  // namespace quillmere::sqlitedb
