// Files() is defined in the source generated from the migration files at build time.
#include "sqlitedb/migrations/migrations.h"
