// The schema migration files built into the program, from src/sqlitedb/migrations/*.sql.
#pragma once

#include <vector>

#include "sqlitedb/migrator.h"

namespace quillmere::migrations {

// Every embedded file, in name order (which is version order).
const std::vector<sqlitedb::MigrationFile>& Files();

}  // namespace quillmere::migrations
