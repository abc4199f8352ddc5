// A database migrated with the embedded files, for tests of queries and stores (link the
// test with qm_sqlitedb_migrations).
#pragma once

#include <memory>
#include <string>

#include "sqlitedb/migrations/migrations.h"
#include "sqlitedb/sqlitedb.h"

namespace quillmere::testing {

// readers 0: as many readers as the server would open.
inline std::unique_ptr<sqlitedb::DB> OpenMigrated(const Context& ctx, const std::string& path, int readers = 2) {
  auto m = sqlitedb::Migrator::New(path, migrations::Files()).value();
  if (!m->Up(ctx) || !m->Close()) std::abort();
  return sqlitedb::DB::Open(ctx, path, readers, Duration(0), telemetry::MeterProvider::New()).value();
}

}  // namespace quillmere::testing
